// Audio output ports: the game opens ports of a type, sample format and buffer length and hands
// over one buffer per call. Each buffer gets the port's per-channel volume, 8-channel audio is
// rearranged into the output sequence or mixed down to stereo, the result goes to the host's
// default playback device, and the calling thread is paced to real time at 48 kHz. Without a
// host device the same pacing runs as a silent timer sink.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/abi.h"

namespace audio {

inline constexpr int32_t kErrorNotOpen = static_cast<int32_t>(0x80260001);
inline constexpr int32_t kErrorHandle = static_cast<int32_t>(0x80260003);
inline constexpr int32_t kErrorPointer = static_cast<int32_t>(0x80260004);
inline constexpr int32_t kErrorPortFull = static_cast<int32_t>(0x80260005);
inline constexpr int32_t kErrorLength = static_cast<int32_t>(0x80260006);
inline constexpr int32_t kErrorFormat = static_cast<int32_t>(0x80260007);
inline constexpr int32_t kErrorFrequency = static_cast<int32_t>(0x80260008);
inline constexpr int32_t kErrorVolume = static_cast<int32_t>(0x80260009);
inline constexpr int32_t kErrorPortType = static_cast<int32_t>(0x8026000A);
inline constexpr int32_t kErrorInitialized = static_cast<int32_t>(0x8026000E);
inline constexpr int32_t kErrorNotInitialized = static_cast<int32_t>(0x8026000F);

inline constexpr int kPorts = 25;
inline constexpr uint32_t kRate = 48000;
inline constexpr int32_t kUnityVolume = 32768;

struct OutputParam {
    int32_t handle;
    uint32_t padding;
    const void* data;
};
static_assert(sizeof(OutputParam) == 16);

struct PortState {
    uint16_t output;
    uint8_t channel;
    uint8_t reserved;
    int16_t volume;
    uint16_t reroute;
    uint64_t flag;
    uint64_t reserved64[2];
};
static_assert(sizeof(PortState) == 32);

PS4_SYSV_ABI int32_t audio_init() noexcept;
PS4_SYSV_ABI int32_t audio_open(int32_t user, int32_t type, int32_t index, uint32_t length, uint32_t frequency,
                                uint32_t param) noexcept;
PS4_SYSV_ABI int32_t audio_close(int32_t handle) noexcept;
PS4_SYSV_ABI int32_t audio_output(int32_t handle, const void* data) noexcept;
PS4_SYSV_ABI int32_t audio_outputs(const OutputParam* params, uint32_t count) noexcept;
PS4_SYSV_ABI int32_t audio_volume(int32_t handle, int32_t flags, const int32_t* volumes) noexcept;
PS4_SYSV_ABI int32_t audio_state(int32_t handle, PortState* state) noexcept;
PS4_SYSV_ABI int32_t audio_last_time(int32_t handle, uint64_t* time) noexcept;

// The host playback device behind the ports. The runtime uses SDL's; tests put in their own.
struct Device {
    // Starts the host audio subsystem and names its driver; false: no host audio.
    bool (*start)(char* driver, size_t size);
    // Channel count of the default playback device, or -1 when it cannot be asked.
    int (*default_channels)();
    // Opens a 48 kHz stream of the given sample kind and channel count: an identifier, or 0 with
    // the reason in `error`.
    uint32_t (*open)(bool is_float, int channels, char* error, size_t size);
    uint32_t (*queued_bytes)(uint32_t stream);
    void (*queue)(uint32_t stream, const void* data, uint32_t bytes);
    void (*close)(uint32_t stream);
};
const Device& sdl_device();

// Test and benchmark controls: the device (null: SDL's), the queue correction of the pacing,
// the pacing deadline of a slot, and a reset to the state at start (ports closed, the backend
// undecided).
void set_device(const Device* device);
void set_queue_correction(bool on);
uint64_t port_deadline(int slot);
void reset_for_tests();

}  // namespace audio

extern "C" {
void* runtime_audio_resolve(const char* import_name);
void runtime_audio_report(void);
}

// The pad library for one user and one pad. Every read builds a fresh state from the host's
// keyboard, the first SDL game controller and the window's mouse-look sample, then lets three
// diagnostic sources act on it: a recording of host input (F9), a pad file injected as pressed
// buttons and stick positions, and a timed replay of a recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/abi.h"

namespace pad {

inline constexpr int32_t kErrorArgument = static_cast<int32_t>(0x80920001);
inline constexpr int32_t kErrorHandle = static_cast<int32_t>(0x80920003);
inline constexpr int32_t kErrorOpen = static_cast<int32_t>(0x80920004);
inline constexpr int32_t kErrorNotInitialized = static_cast<int32_t>(0x80920005);

// Internal touchpad-click bits (left and right half); they never reach the guest.
inline constexpr uint32_t kClickLeft = 0x40000000u;
inline constexpr uint32_t kClickRight = 0x80000000u;
inline constexpr uint32_t kTouchpadButton = 0x100000u;

struct PadTouch {
    uint16_t x;
    uint16_t y;
    uint8_t id;
    uint8_t reserve[3];
};
static_assert(sizeof(PadTouch) == 8);

struct PadData {
    uint32_t buttons;
    uint8_t left_x, left_y, right_x, right_y;
    uint8_t l2, r2;
    uint8_t analog_padding[2];
    float orientation[4];
    float acceleration[3];
    float angular_velocity[3];
    uint8_t touch_count;
    uint8_t touch_reserve[3];
    uint32_t touch_held_time;
    PadTouch touches[2];
    uint8_t connected;
    uint8_t pad0[3];
    uint64_t timestamp;
    uint8_t extension[16];
    uint8_t connected_count;
    uint8_t reserve[2];
    uint8_t unique_length;
    uint8_t unique[12];
};
static_assert(sizeof(PadData) == 120);
static_assert(offsetof(PadData, timestamp) == 80);
static_assert(offsetof(PadData, connected_count) == 104);

#pragma pack(push, 1)
struct ControllerInfo {
    float pixel_density;
    uint16_t resolution_x;
    uint16_t resolution_y;
    uint8_t dead_zone_left;
    uint8_t dead_zone_right;
    uint8_t connection_type;
    uint8_t connected_count;
    uint8_t connected;
    uint8_t pad[3];
    int32_t device_class;
    uint8_t reserve[8];
};
#pragma pack(pop)
static_assert(sizeof(ControllerInfo) == 28);

PS4_SYSV_ABI int32_t pad_init() noexcept;
PS4_SYSV_ABI int32_t pad_open(int32_t user, int32_t type, int32_t index, const void* param) noexcept;
PS4_SYSV_ABI int32_t pad_close(int32_t handle) noexcept;
PS4_SYSV_ABI int32_t pad_read_state(int32_t handle, PadData* data) noexcept;
PS4_SYSV_ABI int32_t pad_read(int32_t handle, PadData* data, int32_t count) noexcept;
PS4_SYSV_ABI int32_t pad_info(int32_t handle, ControllerInfo* info) noexcept;
PS4_SYSV_ABI int32_t pad_vibration(int32_t handle, const uint8_t* param) noexcept;
PS4_SYSV_ABI int32_t pad_light_bar(int32_t handle, const void* param) noexcept;
PS4_SYSV_ABI int32_t pad_ok_handle(int32_t handle) noexcept;
PS4_SYSV_ABI int32_t pad_ok_handle_flag(int32_t handle, uint8_t flag) noexcept;

// Button names shared by the remap lists, the pad file and the JSON of the input options.
struct PsName {
    const char* name;
    uint32_t bit;
};
inline constexpr PsName kPsNames[18] = {
    {"cross", 0x4000},     {"circle", 0x2000}, {"square", 0x8000},   {"triangle", 0x1000},
    {"l1", 0x400},         {"r1", 0x800},      {"l2", 0x100},        {"r2", 0x200},
    {"l3", 0x2},           {"r3", 0x4},        {"options", 0x8},     {"touchpad", kClickLeft},
    {"touchpad_left", kClickLeft}, {"touchpad_right", kClickRight}, {"up", 0x10},
    {"down", 0x40},        {"left", 0x80},     {"right", 0x20},
};

struct ButtonSource {
    int source;
    uint32_t ps;
};
struct ButtonMap {
    static constexpr int kCapacity = 48;
    ButtonSource entries[kCapacity];
    int count = 0;
};

ButtonMap default_key_map();
ButtonMap default_pad_map();
// Applies a remap list ("button=source,..."); returns the number of entries applied.
int apply_button_map(ButtonMap& map, const char* spec, bool keyboard);

// Gamepad button names in the spelling the remap lists and the JSON use ("south" for SDL2's "a");
// null past the buttons this SDL has or for an unknown number.
const char* gamepad_button_name(int button);
int gamepad_button_from_name(const char* name);  // ignoring case; -1 when unknown

// What the host gives the pad code. The runtime takes SDL's keyboard state, the GPU half's bridge
// and the monotonic clock; tests put in their own.
struct Host {
    const uint8_t* (*keyboard)(int* count);  // SDL's key-state array, or null without one
    int (*captures_input)();
    void (*mouse_sample)(uint8_t* axes, uint32_t* buttons);
    int (*vibration_percent)();
    uint64_t (*now_us)();
};
const Host& sdl_host();

// One sample of a pad recording, as a replay plays it.
struct PadSample {
    uint32_t ms;  // since the start of the replay
    uint32_t buttons;
    uint8_t axes[4];  // lx, ly, rx, ry
    uint8_t l2;
    uint8_t r2;
    uint8_t spare[2];
};
static_assert(sizeof(PadSample) == 16);

// What a pad file asks for: buttons held, stick positions (-1: not set) and a replay.
struct PadFileWords {
    uint32_t buttons = 0;
    int sticks[4] = {-1, -1, -1, -1};
    bool replay = false;
    // Length of the first word longer than a word may be (0: none); such words are ignored.
    size_t long_word = 0;
};
inline constexpr size_t kMaxPadWordLength = 63;

// The largest pad file and pad recording read; larger ones are refused with a warning, so that
// a wrong file cannot stall the game's first pad read.
inline constexpr size_t kMaxPadFileBytes = 64 * 1024;
inline constexpr size_t kMaxRecordingBytes = 16u << 20;

namespace detail {
// The readers of the two files, over their bytes.
PadFileWords parse_pad_file(std::string_view text);
// The lines of eight numbers up to the first line that is not one. `stopped_at` (when given)
// receives the number (from 1) of that line when something other than blanks follows from it on,
// else 0.
std::vector<PadSample> parse_recording(std::string_view text, size_t* stopped_at = nullptr);

void set_host(const Host* host);  // null restores the runtime's
// Back to the state of a fresh process (maps, environment read again, replay off, recording
// stopped, gamepad closed).
void reset();
}  // namespace detail

// The start-up gamepad check over a HID device folder (entries named bus:VVVV:PPPP.N) and an
// XInput state query (null: no XInput on this host).
struct VardenneXinputGamepad {
    uint16_t buttons;
    uint8_t left_trigger, right_trigger;
    int16_t thumb_lx, thumb_ly, thumb_rx, thumb_ry;
};
struct VardenneXinputState {
    uint32_t packet;
    VardenneXinputGamepad gamepad;
};
using VardenneXinputGetState = uint32_t (*)(uint32_t slot, VardenneXinputState* state);
void check_gamepads(const char* hid_folder, VardenneXinputGetState xinput);

}  // namespace pad

extern "C" {
void* runtime_pad_resolve(const char* import_name);
void runtime_pad_report(void);
void runtime_pad_input_options(void);
int runtime_pad_describe(void);
void vardenne_pad_check_windows(void);
}

/*
 * Implements the sceAudioOut calls over a fixed table of ports, each played through a host device
 * stream or, without one, only paced by a timer. Opening a port takes a free slot from its type's
 * range and returns a handle carrying that slot. An output call finds the port, converts the
 * buffer, sleeps until the port's deadline and queues the bytes; the queue level then shifts the
 * next deadline, so the caller follows the device's speed. table_lock guards the slots and the
 * backend choice, each port's lock its contents, and table_lock is taken first where both are
 * held.
 */
#include "audio/audio.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "user_files.h"

#include "common/import_table.h"
#include "compat/compat.h"
#include "runtime/binding.h"
#include "runtime/detail.h"

namespace audio {
namespace {

constexpr size_t kBufferBytes = 65536;  // 2048 frames x 8 channels x 4 bytes
// A caller up to this many periods behind its deadline may catch up; one that is later starts
// afresh.
constexpr int kLatePeriods = 8;
// Buffers per measuring window; the deadline correction is chosen anew once per window.
constexpr uint32_t kQueueWindow = 32;
constexpr uint64_t kStatsWindow = 5000000000ull;
constexpr float kMinus3dB = 0.70710677f;
// Console 8-channel sequence to output positions.
constexpr int kReorder[8] = {0, 1, 2, 3, 6, 7, 4, 5};

// Slots are reused, so audio_open has to reset each field but the lock; a new field needs a line
// there too. `used` changes only with both table_lock and this lock held, which is why it may be
// read under either one.
struct Port {
    std::mutex lock;
    bool used = false;
    int type = 0;
    int channels = 0;
    bool is_float = false;
    uint32_t frames = 0;
    int sample_bytes = 0;
    bool std_layout = false;
    bool downmix = false;
    // Gain per input channel, before any reordering; 32768 leaves a sample unchanged.
    int32_t volume[8] = {};
    // 0 means no device stream: the port is then paced by the timer alone.
    uint32_t stream = 0;
    // 0 until the first paced buffer, which makes pace() start from the current time.
    uint64_t next_deadline_ns = 0;
    // Signed correction that feed() adds to the deadline for each buffer.
    int64_t adjust_ns = 0;
    uint32_t window_min = 0;
    uint32_t window_count = 0;
    uint64_t last_output_us = 0;
    FILE* dump = nullptr;
    bool stats = false;
    uint64_t stat_start_ns = 0;
    uint64_t stat_last_ns = 0;
    uint64_t stat_max_gap_ns = 0;
    uint32_t stat_starved = 0;
    uint32_t stat_buffers = 0;
    uint32_t stat_min_queued = 0;
};

struct SlotRange {
    int type, first, last;
};
// Port type with its first and last slot, both inclusive: type 1 has slot 8 alone, type 2 has
// slots 9 to 12. The ranges don't overlap and reach slot 24, so the port table must have at least
// 25 entries.
constexpr SlotRange kSlotRanges[] = {{0, 0, 7},     {1, 8, 8},     {2, 9, 12},    {3, 13, 16},
                                     {4, 17, 20},   {126, 21, 22}, {127, 23, 24}};

std::mutex table_lock;
Port ports[kPorts];
std::atomic<bool> initialized{false};
int sdl_ready = -1;  // -1 undecided, 0 timer sink, 1 host device; under table_lock
std::atomic<size_t> ports_opened{0};
std::atomic<size_t> buffers_out{0};
const Device* device = &sdl_device();
std::atomic<bool> queue_correction{true};

// The slot of a handle, or an error code.
int slot_of(int32_t handle) {
    const uint32_t h = static_cast<uint32_t>(handle);
    // Bits 24 to 29 must hold 0x20 and the low byte a slot in the table. The type in bits 16 to 23
    // is not compared with the port's.
    if (((h >> 24) & 0x3F) != 0x20 || (h & 0xFF) >= kPorts) return kErrorHandle;
    return static_cast<int>(h & 0xFF);
}

// The open port of a handle, or null with the error code in `error`. Lookup under table_lock.
Port* port_of(int32_t handle, int32_t* error) {
    const int slot = slot_of(handle);
    if (slot < 0) {
        *error = slot;
        return nullptr;
    }
    // This lock is released on return, so the port can be closed before the caller takes the
    // port's own lock. Callers therefore test `used` again; the pointer itself stays valid because
    // the table never moves.
    std::lock_guard<std::mutex> held(table_lock);
    if (!ports[slot].used) {
        *error = kErrorNotOpen;
        return nullptr;
    }
    return &ports[slot];
}

// Decides once between the host device and the timer sink. Caller holds table_lock.
void decide_backend() {
    if (sdl_ready >= 0) return;
    const char* choice = std::getenv("VARDENNE_AUDIO");
    char driver[64] = "";
    // With "none" the condition stops before the device is started at all.
    sdl_ready = (choice == nullptr || std::strcmp(choice, "none") != 0) && device->start(driver, sizeof(driver)) ? 1 : 0;
    if (sdl_ready == 1) {
        // A driver that starts may still have no playback device (ALSA on a machine without a
        // sound card): one trial stream tells, so that every port does not fail on its own.
        char error[256] = "";
        const uint32_t trial = device->open(false, 2, error, sizeof(error));
        if (trial == 0) {
            sdl_ready = 0;
            std::printf("Runtime: no sound device: playing silent\n");
            runtime_detail("Runtime: audio backend timer (silent): no audio device found (%s), the timer sink paces "
                           "audio\n",
                           error);
            return;
        }
        device->close(trial);
    }
    std::printf("Runtime: audio backend %s\n", sdl_ready == 1 ? driver : "timer (silent)");
}

// Gain, channel placement and the stereo downmix of one buffer into `out`; the byte count.
size_t convert(const Port& p, const void* data, uint8_t* out) {
    const size_t samples = static_cast<size_t>(p.frames) * static_cast<size_t>(p.channels);
    // Only 8-channel ports without the standard layout are reordered: input channels 4 and 5 go to
    // positions 6 and 7, and 6 and 7 to 4 and 5.
    const bool reorder = p.channels == 8 && !p.std_layout;
    if (p.is_float) {
        const auto* in = static_cast<const float*>(data);
        auto* o = reinterpret_cast<float*>(out);
        float gain[8];
        for (int c = 0; c < p.channels; ++c) gain[c] = static_cast<float>(p.volume[c]) / 32768.0f;
        for (size_t f = 0; f < p.frames; ++f)
            for (int c = 0; c < p.channels; ++c)
                o[f * p.channels + (reorder ? kReorder[c] : c)] = in[f * p.channels + c] * gain[c];
    } else {
        // The product is formed in 32 bits before the division: a sample of 10000 at volume 16384
        // becomes 5000. Even -32768 times 32768 fits.
        const auto* in = static_cast<const int16_t*>(data);
        auto* o = reinterpret_cast<int16_t*>(out);
        for (size_t f = 0; f < p.frames; ++f)
            for (int c = 0; c < p.channels; ++c)
                o[f * p.channels + (reorder ? kReorder[c] : c)] =
                    static_cast<int16_t>(static_cast<int32_t>(in[f * p.channels + c]) * p.volume[c] / 32768);
    }
    // Up to here `out` holds the full channel count, so the buffer must be sized for the input
    // layout even when the result is stereo.
    if (!p.downmix) return samples * static_cast<size_t>(p.sample_bytes);

    // 8 positions to 2, in place: frame f's stereo pair is written after frame f has been read.
    for (size_t f = 0; f < p.frames; ++f) {
        float v[8];
        if (p.is_float) {
            std::memcpy(v, out + f * 32, sizeof(v));
        } else {
            int16_t s[8];
            std::memcpy(s, out + f * 16, sizeof(s));
            for (int i = 0; i < 8; ++i) v[i] = static_cast<float>(s[i]) / 32768.0f;
        }
        // Position 2 goes to both sides, 4 and 6 to the left, 5 and 7 to the right, and position 3
        // to neither. With 0.5 in positions 0 and 2 and silence elsewhere, left is 0.5 + 0.354 =
        // 0.854. Full-scale input can sum to about 3.1, hence the clamp.
        const float left = std::clamp(v[0] + kMinus3dB * (v[2] + v[4] + v[6]), -1.0f, 1.0f);
        const float right = std::clamp(v[1] + kMinus3dB * (v[2] + v[5] + v[7]), -1.0f, 1.0f);
        if (p.is_float) {
            const float pair[2] = {left, right};
            std::memcpy(out + f * 8, pair, sizeof(pair));
        } else {
            // Scaling by 32767 keeps a clamped 1.0 inside the 16-bit range; 32768 would not fit.
            const int16_t pair[2] = {static_cast<int16_t>(left * 32767.0f), static_cast<int16_t>(right * 32767.0f)};
            std::memcpy(out + f * 4, pair, sizeof(pair));
        }
    }
    return static_cast<size_t>(p.frames) * (p.is_float ? 8 : 4);
}

// Runs before pacing and queueing, so the gap measures how far apart the caller's buffers arrive
// and the queue level is what remained before this one.
void count_stats(Port& p, int slot, uint64_t now) {
    // Both are zero only for the first buffer after opening. Later windows keep a start time, so a
    // gap that spans two windows is still measured.
    if (p.stat_buffers == 0 && p.stat_start_ns == 0) {
        p.stat_start_ns = now;
        // Starts high so that the first queue reading replaces it.
        p.stat_min_queued = 0x40000000;
    } else if (now - p.stat_last_ns > p.stat_max_gap_ns) {
        p.stat_max_gap_ns = now - p.stat_last_ns;
    }
    p.stat_last_ns = now;
    ++p.stat_buffers;
    if (p.stream != 0) {
        const uint32_t queued = device->queued_bytes(p.stream);
        p.stat_min_queued = std::min(p.stat_min_queued, queued);
        if (queued == 0) ++p.stat_starved;
    }
    if (now - p.stat_start_ns < kStatsWindow) return;
    // The expected count is five seconds of frames at 48000 Hz divided by the buffer length: 256
    // frames give 937, rounded down.
    std::printf(
        "Audio stats port %d: %u buffers/5s (expected %u), max gap %.2f ms, min queued %d bytes, starved %u\n", slot,
        p.stat_buffers, 240000u / p.frames, static_cast<double>(p.stat_max_gap_ns) / 1e6,
        static_cast<int>(p.stat_min_queued), p.stat_starved);
    p.stat_start_ns = now;
    p.stat_buffers = 0;
    p.stat_max_gap_ns = 0;
    p.stat_starved = 0;
    p.stat_min_queued = 0x40000000;
}

// Length of one buffer in nanoseconds, rounded down: 256 frames at 48000 Hz last 5333333 ns.
uint64_t period_of(const Port& p) { return static_cast<uint64_t>(p.frames) * 1000000000ull / kRate; }

// Sleeps until the deadline, then moves it one period on from its old value rather than from the
// wake-up time, so small delays don't add up. A caller slightly late returns at once and catches
// up over the following buffers.
void pace(Port& p) {
    const uint64_t period = period_of(p);
    uint64_t now = compat_monotonic_ns();
    if (p.next_deadline_ns != 0 && now <= p.next_deadline_ns + kLatePeriods * period) {
        // The clock is read again after each sleep, so an early wake-up can't let a buffer through
        // ahead of time.
        while (now < p.next_deadline_ns) {
            compat_sleep_until_ns(p.next_deadline_ns);
            now = compat_monotonic_ns();
        }
        p.next_deadline_ns += period;
    } else {
        // The first buffer, or a caller that stalled: start again from now, without catching up.
        p.next_deadline_ns = now + period;
    }
}

// Keeps the device queue between about two and four buffers by shifting the port's deadline. It
// must run after pace(), which sets the deadline that is corrected here.
void feed(Port& p, const uint8_t* bytes, uint32_t size) {
    static const uint8_t kSilence[kBufferBytes] = {};
    uint32_t queued = device->queued_bytes(p.stream);
    // With less than one buffer left, a buffer of silence goes in first as a cushion. The level is
    // then taken as two buffers, the lower edge of the accepted band, so the refill doesn't itself
    // ask for a faster pace.
    if (queued < size) {
        device->queue(p.stream, kSilence, size);
        queued = 2 * size;
    }
    if (p.window_count == 0 || queued < p.window_min) p.window_min = queued;
    if (++p.window_count == kQueueWindow) {
        // One step is 1/32 of a period, so a full window of 32 buffers shifts the queue by about
        // one buffer. For a period of 5333333 ns it is 166666 ns. A queue that never fell to four
        // buffers delays the caller; one that dropped below two hurries it.
        const int64_t step = static_cast<int64_t>(period_of(p) / 32);
        if (!queue_correction.load())
            p.adjust_ns = 0;
        else if (p.window_min > 4 * size)
            p.adjust_ns = step;
        else if (p.window_min < 2 * size)
            p.adjust_ns = -step;
        else
            p.adjust_ns = 0;
        p.window_count = 0;
    }
    p.next_deadline_ns = static_cast<uint64_t>(static_cast<int64_t>(p.next_deadline_ns) + p.adjust_ns);
    device->queue(p.stream, bytes, size);
}

// Shared by the single and the multiple output call. Null data plays nothing and doesn't wait: it
// only stamps the output time and returns 0.
int32_t output_port(int32_t handle, const void* data, bool paced) {
    int32_t error = 0;
    Port* found = port_of(handle, &error);
    if (found == nullptr) return error;
    Port& p = *found;
    const int slot = static_cast<int>(found - ports);
    // Held through the sleep in pace(), so a volume, state or close call on this port waits until
    // the buffer is queued.
    std::lock_guard<std::mutex> held(p.lock);
    if (!p.used) return kErrorNotOpen;  // closed since the lookup
    int32_t result = 0;
    if (data != nullptr) {
        alignas(16) uint8_t buffer[kBufferBytes];
        const size_t bytes = convert(p, data, buffer);
        if (p.dump != nullptr) (void)std::fwrite(buffer, 1, bytes, p.dump);
        if (p.stats) count_stats(p, slot, compat_monotonic_ns());
        if (paced) pace(p);
        if (p.stream != 0) feed(p, buffer, static_cast<uint32_t>(bytes));
        buffers_out.fetch_add(1);
        // Counts the caller's samples, not those after a downmix: 256 frames of 8 channels return
        // 2048.
        result = static_cast<int32_t>(p.frames) * p.channels;
    }
    p.last_output_us = compat_monotonic_ns() / 1000;
    return result;
}

// The caller holds table_lock and the port's lock. Clearing the stream and dump keeps a reused
// slot from closing them twice.
void close_port(Port& p) {
    if (p.stream != 0) device->close(p.stream);
    if (p.dump != nullptr) std::fclose(p.dump);
    p.stream = 0;
    p.dump = nullptr;
    p.used = false;
}

}  // namespace

// The exchange returns the old value, so exactly one of several simultaneous first calls gets 0.
PS4_SYSV_ABI int32_t audio_init() noexcept { return initialized.exchange(true) ? kErrorInitialized : 0; }

PS4_SYSV_ABI int32_t audio_open(int32_t user, int32_t type, int32_t index, uint32_t length, uint32_t frequency,
                                uint32_t param) noexcept {
    if (!initialized.load()) return kErrorNotInitialized;
    // Allows multiples of 256 up to 2048; the upper limit is what keeps convert() within its fixed
    // buffer.
    if (length == 0 || length > 2048 || length % 256 != 0) return kErrorLength;
    if (frequency != kRate) return kErrorFrequency;
    const uint32_t format = param & 0xFF;
    if (format > 7) return kErrorFormat;
    const SlotRange* range = nullptr;
    for (const SlotRange& r : kSlotRanges)
        if (r.type == type) range = &r;
    if (range == nullptr) return kErrorPortType;

    std::unique_lock<std::mutex> table(table_lock);
    int slot = -1;
    // Takes the lowest free slot of the range; the loop ends as soon as one is found.
    for (int s = range->first; s <= range->last && slot < 0; ++s)
        if (!ports[s].used) slot = s;
    if (slot < 0) return kErrorPortFull;
    Port& p = ports[slot];
    std::lock_guard<std::mutex> held(p.lock);
    // Formats 0 to 2 are 16-bit with 1, 2 and 8 channels, 3 to 5 the same in float; 6 and 7 are 8
    // channels in the standard layout, 16-bit and float.
    static constexpr int kChannels[8] = {1, 2, 8, 1, 2, 8, 8, 8};
    p.used = true;
    p.type = type;
    p.channels = kChannels[format];
    p.is_float = format == 3 || format == 4 || format == 5 || format == 7;
    p.sample_bytes = p.is_float ? 4 : 2;
    p.frames = length;
    p.std_layout = format == 6 || format == 7;
    p.downmix = false;
    std::fill(std::begin(p.volume), std::end(p.volume), kUnityVolume);
    p.stream = 0;
    p.next_deadline_ns = 0;
    p.adjust_ns = 0;
    p.window_min = 0;
    p.window_count = 0;
    p.last_output_us = 0;
    p.dump = nullptr;
    p.stat_start_ns = p.stat_last_ns = p.stat_max_gap_ns = 0;
    p.stat_starved = p.stat_buffers = p.stat_min_queued = 0;

    // Needs table_lock, still held here. The first open makes the choice and later ones reuse it.
    decide_backend();
    if (sdl_ready == 1) {
        if (p.channels == 8 && device->default_channels() == 2) p.downmix = true;
        char error[256] = "";
        // A failure leaves the stream at 0 and the port open, so the caller still gets a handle
        // and correct pacing, without sound.
        p.stream = device->open(p.is_float, p.downmix ? 2 : p.channels, error, sizeof(error));
        if (p.stream == 0)
            std::fprintf(stderr, "Runtime: SDL audio stream failed (%s); port %d uses the timer sink\n", error, slot);
    }
    p.stats = std::getenv("VARDENNE_AUDIO_STATS") != nullptr;
    if (const char* prefix = std::getenv("VARDENNE_AUDIO_DUMP")) {
        char name[1024];
        // Named for the converted data, since that is what gets dumped: prefix "a" with a
        // downmixed 16-bit port in slot 0 gives "a.port0.2ch.s16". A name too long for the buffer
        // is skipped below.
        const int n = std::snprintf(name, sizeof(name), "%s.port%d.%dch.%s", prefix, slot, p.downmix ? 2 : p.channels,
                                    p.is_float ? "f32" : "s16");
        // Through the player's files: a named pipe or folder at the name is refused at once.
        UserFiles::File file;
        if (n > 0 && static_cast<size_t>(n) < sizeof(name) &&
            !UserFiles::OpenNamed(name, UserFiles::Access::Truncate, &file) && !file.StatRegular())
            p.dump = UserFiles::Stream(std::move(file), "wb");
    }
    ports_opened.fetch_add(1);
    table.unlock();
    runtime_detail("Runtime: audio port %d opened (type %d, %d ch, %s, %u frames%s)\n", slot, type, p.channels,
                p.is_float ? "float" : "s16", length, p.downmix ? ", downmixed to stereo" : "");
    // Packs what slot_of() takes apart: type 3 in slot 13 gives 0x2003000D.
    return slot | (type << 16) | 0x20000000;
}

PS4_SYSV_ABI int32_t audio_close(int32_t handle) noexcept {
    const int slot = slot_of(handle);
    if (slot < 0) return slot;
    // Taking both locks makes the close wait for an output in progress, so its stream and dump
    // aren't closed while in use.
    std::lock_guard<std::mutex> table(table_lock);
    Port& p = ports[slot];
    if (!p.used) return kErrorNotOpen;
    std::lock_guard<std::mutex> held(p.lock);
    close_port(p);
    return 0;
}

PS4_SYSV_ABI int32_t audio_output(int32_t handle, const void* data) noexcept { return output_port(handle, data, true); }

PS4_SYSV_ABI int32_t audio_outputs(const OutputParam* params, uint32_t count) noexcept {
    if (params == nullptr) return kErrorPointer;
    if (count < 1 || count > kPorts) return kErrorPortFull;
    int32_t result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Only the first entry waits, so a set of ports takes one period per call instead of one
        // per port. An error ends the loop, but the entries before it have already been output; on
        // success the last entry's sample count is returned.
        result = output_port(params[i].handle, params[i].data, i == 0);
        if (result < 0) break;
    }
    return result;
}

PS4_SYSV_ABI int32_t audio_volume(int32_t handle, int32_t flags, const int32_t* volumes) noexcept {
    int32_t error = 0;
    Port* p = port_of(handle, &error);
    if (p == nullptr) return error;
    if (volumes == nullptr) return kErrorPointer;
    std::lock_guard<std::mutex> held(p->lock);
    if (!p->used) return kErrorNotOpen;
    // Bit c of the flags selects channel c: flags 0x3 change channels 0 and 1 and leave the rest.
    for (int c = 0; c < 8; ++c) {
        if ((flags & (1 << c)) == 0) continue;
        // The unsigned comparison also refuses negative volumes, which turn into very large
        // numbers. Lower channels set earlier in the loop keep their new value.
        if (static_cast<uint32_t>(volumes[c]) > static_cast<uint32_t>(kUnityVolume)) return kErrorVolume;
        p->volume[c] = volumes[c];
    }
    return 0;
}

// The answer follows from the port's type and channel count alone. For the types in the last
// branch, an 8-channel port reports 2 channels.
PS4_SYSV_ABI int32_t audio_state(int32_t handle, PortState* state) noexcept {
    int32_t error = 0;
    Port* p = port_of(handle, &error);
    if (p == nullptr) return error;
    if (state == nullptr) return kErrorPointer;
    std::lock_guard<std::mutex> held(p->lock);
    if (!p->used) return kErrorNotOpen;
    std::memset(state, 0, sizeof(*state));
    if (p->type == 2 || p->type == 3) {
        state->output = 64;
        state->channel = 1;
    } else if (p->type == 4) {
        state->output = 4;
        state->channel = 1;
        state->volume = 127;
    } else {
        state->output = 1;
        state->channel = static_cast<uint8_t>(std::min(p->channels, 2));
    }
    return 0;
}

// Gives microseconds on the monotonic clock, or 0 if there was no output call since the port was
// opened.
PS4_SYSV_ABI int32_t audio_last_time(int32_t handle, uint64_t* time) noexcept {
    int32_t error = 0;
    Port* p = port_of(handle, &error);
    if (p == nullptr) return error;
    if (time == nullptr) return kErrorPointer;
    std::lock_guard<std::mutex> held(p->lock);
    if (!p->used) return kErrorNotOpen;
    *time = p->last_output_us;
    return 0;
}

// Null brings back the SDL device. The backend decision is not reset, so a replacement is only
// started if it is set before the first open or after reset_for_tests().
void set_device(const Device* replacement) {
    std::lock_guard<std::mutex> held(table_lock);
    device = replacement ? replacement : &sdl_device();
}

void set_queue_correction(bool on) { queue_correction.store(on); }

// The slot is used as an index unchecked, so it must be below kPorts.
uint64_t port_deadline(int slot) {
    std::lock_guard<std::mutex> held(ports[slot].lock);
    return ports[slot].next_deadline_ns;
}

// Closes open ports through the current device and makes the next open choose the backend again.
// The device set by set_device() stays in place.
void reset_for_tests() {
    std::lock_guard<std::mutex> table(table_lock);
    for (Port& p : ports) {
        std::lock_guard<std::mutex> held(p.lock);
        if (p.used) close_port(p);
    }
    initialized.store(false);
    sdl_ready = -1;
    ports_opened.store(0);
    buffers_out.store(0);
    queue_correction.store(true);
}

}  // namespace audio

namespace {

using namespace audio;

// Links each import name to its handler; a new call becomes reachable by name through an entry
// here.
const RuntimeExport exports[] = {
    {"sceAudioOutInit", HandlerAddress(audio_init)},
    {"sceAudioOutOpen", HandlerAddress(audio_open)},
    {"sceAudioOutClose", HandlerAddress(audio_close)},
    {"sceAudioOutOutput", HandlerAddress(audio_output)},
    {"sceAudioOutOutputs", HandlerAddress(audio_outputs)},
    {"sceAudioOutSetVolume", HandlerAddress(audio_volume)},
    {"sceAudioOutGetPortState", HandlerAddress(audio_state)},
    {"sceAudioOutGetLastOutputTime", HandlerAddress(audio_last_time)},
};

}  // namespace

extern "C" void* runtime_audio_resolve(const char* import_name) {
    return runtime_lookup(exports, sizeof(exports) / sizeof(exports[0]), import_name);
}

// Totals over all ports. Each entry of a multiple output counts as one buffer, and calls with null
// data don't count.
extern "C" void runtime_audio_report(void) {
    std::printf("Runtime: audio ports opened=%zu, buffers output=%zu\n", audio::ports_opened.load(),
                audio::buffers_out.load());
}

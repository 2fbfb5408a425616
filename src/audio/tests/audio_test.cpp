// Audio ports over a device of the test's own that records what it is given, so conversion,
// the feed and the queue correction are checked exactly; pacing is checked with lower bounds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "compat/compat.h"

namespace audio_test {
namespace {

using namespace audio;
namespace fs = std::filesystem;

// A device that records every queued byte; its queue level and channel count are set by tests.
struct Recorder {
    // The members are static because Device holds plain function pointers without a context
    // argument. Their values therefore outlive a test, and SetUp puts back the ones that later
    // tests depend on.
    static inline int channels = 2;
    // A fixed answer, not a running count: queue() does not raise it, so a test decides what level
    // the feed sees before each output.
    static inline uint32_t queued = 0;
    static inline std::vector<uint8_t> bytes;
    // One entry per queue() call, which shows where one push ends and the next begins; `bytes`
    // alone cannot show that.
    static inline std::vector<uint32_t> pushes;
    static inline int opened_channels = 0;
    static inline bool no_device = false;
    static inline int opens = 0;

    static bool start(char* driver, size_t size) {
        std::snprintf(driver, size, "recorder");
        return true;
    }
    static int default_channels() { return channels; }
    static uint32_t open(bool, int ch, char* error, size_t size) {
        // Counted before the refusal below, so failed tries count as well.
        ++opens;
        if (no_device) {
            std::snprintf(error, size, "no device");
            return 0;
        }
        opened_channels = ch;
        // Any value but 0 means success. Ports share this one identifier, and what they queue
        // lands in the same vector.
        return 7;
    }
    static uint32_t queued_bytes(uint32_t) { return queued; }
    static void queue(uint32_t, const void* data, uint32_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        pushes.push_back(size);
    }
    static void close(uint32_t) {}
};
// The initializers are positional and must follow the order of the fields in Device.
constexpr Device kRecorder = {Recorder::start, Recorder::default_channels, Recorder::open,
                              Recorder::queued_bytes, Recorder::queue, Recorder::close};

// Gives each test closed ports, the recorder as device, and an initialized library whose backend
// is not yet chosen. A test can therefore still set the environment or the recorder before its
// first audio_open.
class AudioPorts : public ::testing::Test {
protected:
    void SetUp() override {
        reset_for_tests();
        set_device(&kRecorder);
        Recorder::channels = 2;
        // 1 MiB is far more than one buffer, so the queue does not look dry and no silence is put
        // first. Tests of the feed or of the correction set their own level.
        Recorder::queued = 1u << 20;
        Recorder::bytes.clear();
        Recorder::pushes.clear();
        Recorder::no_device = false;
        Recorder::opens = 0;
        // The environment belongs to the whole process, so values from the shell or from an
        // earlier test are removed before a port is opened.
        unsetenv("VARDENNE_AUDIO");
        unsetenv("VARDENNE_AUDIO_DUMP");
        ASSERT_EQ(audio_init(), 0);
    }
    void TearDown() override {
        // Ports are closed while the recorder is still in place; only then does the device go back
        // to SDL's.
        reset_for_tests();
        set_device(nullptr);
        unsetenv("VARDENNE_AUDIO");
        unsetenv("VARDENNE_AUDIO_DUMP");
    }
};

// A handle is 0x20000000 | type << 16 | slot, and each type has its own range of slots. Type 126
// is 0x7E and gets slot 21 (0x15), which gives 0x207E0015.
TEST_F(AudioPorts, SlotsByType) {
    std::vector<int32_t> handles;
    for (int i = 0; i < 8; ++i) {
        const int32_t h = audio_open(1, 0, 0, 256, 48000, 1);
        ASSERT_GE(h, 0);
        EXPECT_EQ(h, 0x20000000 | i);
    }
    // The ninth port of type 0 is refused although 17 of the 25 slots are still free: the limit is
    // the type's range, not the table.
    EXPECT_EQ(audio_open(1, 0, 0, 256, 48000, 1), kErrorPortFull);
    EXPECT_EQ(audio_open(1, 1, 0, 256, 48000, 1), 0x20010008);
    EXPECT_EQ(audio_open(1, 1, 0, 256, 48000, 1), kErrorPortFull);
    EXPECT_EQ(audio_open(1, 126, 0, 256, 48000, 1), 0x207E0015);
    EXPECT_EQ(audio_open(1, 127, 0, 256, 48000, 1), 0x207F0017);
    EXPECT_EQ(audio_open(1, 5, 0, 256, 48000, 1), kErrorPortType);
    // A freed slot is the first fitting one again.
    EXPECT_EQ(audio_close(0x20000003), 0);
    EXPECT_EQ(audio_open(1, 0, 0, 256, 48000, 1), 0x20000003);
}

TEST_F(AudioPorts, OpenRefusals) {
    // Lengths are multiples of 256 up to 2048: 2304 is 9 * 256 and still refused. Param 8 is
    // refused but 0x107 is accepted as format 7, so the higher bits do not count. The accepted row
    // comes last and expects slot 0, which also shows that the refused opens before it took no
    // slot.
    const struct {
        uint32_t length, frequency, param;
        int32_t result;
    } cases[] = {
        {300, 48000, 1, kErrorLength},    {0, 48000, 1, kErrorLength},     {2304, 48000, 1, kErrorLength},
        {256, 44100, 1, kErrorFrequency}, {256, 48000, 8, kErrorFormat},   {2048, 48000, 0x107, 0x20000000},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_open(1, 0, 0, c.length, c.frequency, c.param), c.result) << c.length;
    // SetUp has already initialized the library, so a second call is refused until a reset.
    EXPECT_EQ(audio_init(), kErrorInitialized);
    reset_for_tests();
    EXPECT_EQ(audio_open(1, 0, 0, 256, 48000, 1), kErrorNotInitialized);
}

TEST_F(AudioPorts, Handles) {
    const int32_t h = audio_open(1, 2, 0, 256, 48000, 1);
    ASSERT_EQ(h, 0x20020009);
    PortState state;
    EXPECT_EQ(audio_state(0x20000009, &state), 0);  // the type bits play no part
    // Bits 28 and 29 must read 2, as in 0x20000000; here they read 1. The next line sets bit 24,
    // between the type and that mark, which is refused too.
    EXPECT_EQ(audio_state(0x10000009, &state), kErrorHandle);
    EXPECT_EQ(audio_state(0x21000009, &state), kErrorHandle);
    EXPECT_EQ(audio_state(0x60000009, &state), 0);  // bits above 29 play no part either
    // 0x19 is slot 25, one past the last of the 25 slots, so the handle itself is bad. Slot 0 on
    // the next line is in range but closed, which gives a different code.
    EXPECT_EQ(audio_state(0x20000019, &state), kErrorHandle);
    EXPECT_EQ(audio_state(0x20000000, &state), kErrorNotOpen);
    EXPECT_EQ(audio_state(h, nullptr), kErrorPointer);
    EXPECT_EQ(audio_close(h), 0);
    EXPECT_EQ(audio_close(h), kErrorNotOpen);
    // The closed port is reported before the null buffer is considered; on an open port a null
    // buffer is accepted.
    EXPECT_EQ(audio_output(h, nullptr), kErrorNotOpen);
    EXPECT_EQ(audio_outputs(nullptr, 1), kErrorPointer);
    OutputParam p{h, 0, nullptr};
    // The handle is closed by now, so getting kErrorPortFull shows that the count, 1 to 25, is
    // checked before any entry is looked at.
    EXPECT_EQ(audio_outputs(&p, 0), kErrorPortFull);
    EXPECT_EQ(audio_outputs(&p, 26), kErrorPortFull);
}

// The reported channel count is not simply that of the format: the 8-channel format 2 reports 2 on
// this stereo device, and types 2, 3 and 4 report 1 although they are opened with the stereo
// format 1.
TEST_F(AudioPorts, PortStateByType) {
    const struct {
        int32_t type;
        uint32_t param;
        uint16_t output;
        uint8_t channel;
        int16_t volume;
    } cases[] = {
        {0, 0, 1, 1, 0}, {0, 1, 1, 2, 0}, {0, 2, 1, 2, 0}, {2, 1, 64, 1, 0}, {3, 1, 64, 1, 0}, {4, 1, 4, 1, 127},
    };
    for (const auto& c : cases) {
        const int32_t h = audio_open(1, c.type, 0, 256, 48000, c.param);
        ASSERT_GE(h, 0);
        PortState state;
        // Filled with ones so that a field audio_state leaves unwritten cannot pass as zero; an
        // untouched volume would read -1.
        std::memset(&state, 0xFF, sizeof(state));
        ASSERT_EQ(audio_state(h, &state), 0);
        EXPECT_EQ(state.output, c.output) << c.type;
        EXPECT_EQ(state.channel, c.channel) << c.type;
        EXPECT_EQ(state.volume, c.volume) << c.type;
        EXPECT_EQ(state.flag, 0u);
        EXPECT_EQ(audio_close(h), 0);
    }
}

// Bit c of the flags selects channel c, and values are applied in channel order until one is out
// of range. 8192 of 32768 is a quarter and is stored; 40000 is above unity and ends the call.
TEST_F(AudioPorts, VolumeStopsAtTheFirstBadValue) {
    const int32_t h = audio_open(1, 0, 0, 256, 48000, 1);
    const int32_t volumes[8] = {8192, 40000, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(audio_volume(h, 0x3, volumes), kErrorVolume);
    const int32_t negative[8] = {-1};
    // This refusal must not disturb channel 0 either: the output below still shows the quarter
    // gain.
    EXPECT_EQ(audio_volume(h, 0x1, negative), kErrorVolume);
    EXPECT_EQ(audio_volume(h, 0x1, nullptr), kErrorPointer);
    // Channel 0 kept the value set before the refusal; channel 1 is still at unity.
    std::vector<int16_t> in(512);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i % 2 ? -1001 : 1001);
    Recorder::queued = 0;
    // The result counts samples over all channels, 256 * 2, not frames.
    ASSERT_EQ(audio_output(h, in.data()), 512);
    ASSERT_EQ(Recorder::bytes.size(), 2048u);  // the silence put first, then the buffer
    int16_t out[2];
    // The first 1024 bytes are one buffer of silence (256 frames * 2 channels * 2 bytes), so the
    // port's own data starts there.
    std::memcpy(out, Recorder::bytes.data() + 1024, 4);
    EXPECT_EQ(out[0], 250);  // 1001 / 4, truncated
    EXPECT_EQ(out[1], -1001);
}

// The bytes of a dump file.
std::vector<uint8_t> dump_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST_F(AudioPorts, EightChannelsAreReorderedMixedAndDumped) {
    // The process id keeps test runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("vardenne-audio-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string prefix = (dir / "dump").string();
    // Set before the port is opened. The file name adds the slot, the channel count and the sample
    // kind of what goes to the device, so the mixed dumps below are named 2ch.
    setenv("VARDENNE_AUDIO_DUMP", prefix.c_str(), 1);
    const uint32_t frames = 256;

    // Source samples: distinct per channel and frame, loud enough to clip in the mix.
    std::vector<int16_t> s16(frames * 8);
    std::vector<float> f32(frames * 8);
    for (uint32_t f = 0; f < frames; ++f)
        for (int c = 0; c < 8; ++c) {
            // Values run from -32767 to 32767: frame 0, channel 5 gives 5 * 4099 - 32767 = -12272.
            const int v = ((static_cast<int>(f) * 977 + c * 4099) % 65535) - 32767;
            s16[f * 8 + c] = static_cast<int16_t>(v);
            // Dividing by 20000 gives up to about 1.64, beyond full scale, so the float mix has to
            // clip too.
            f32[f * 8 + c] = static_cast<float>(v) / 20000.0f;
        }
    // Covers the edges of the gain: unity, half, one step below unity, the smallest step and mute,
    // besides ordinary values.
    const int32_t volumes[8] = {32768, 16384, 32767, 1, 0, 24576, 32768, 12345};
    // Indexed by input channel, giving its place in the output sequence: channels 4 and 5 move to
    // places 6 and 7, channels 6 and 7 to 4 and 5, and the first four stay.
    const int kPositions[8] = {0, 1, 2, 3, 6, 7, 4, 5};

    // 8 channels kept (the device has 8): console sequence reordered, 16-bit gain truncated.
    Recorder::channels = 8;
    int32_t h = audio_open(1, 0, 0, frames, 48000, 2);
    ASSERT_EQ(audio_volume(h, 0xFF, volumes), 0);
    ASSERT_EQ(audio_output(h, s16.data()), static_cast<int32_t>(frames * 8));
    // Closing before the next open frees slot 0 again, which keeps "port0" in the dump names
    // below.
    ASSERT_EQ(audio_close(h), 0);
    std::vector<uint8_t> kept = dump_of(prefix + ".port0.8ch.s16");
    ASSERT_EQ(kept.size(), frames * 16);
    for (uint32_t f = 0; f < frames; ++f)
        for (int c = 0; c < 8; ++c) {
            int16_t got;
            std::memcpy(&got, kept.data() + (f * 8 + kPositions[c]) * 2, 2);
            // Truncation goes toward zero. Frame 0, channel 2 is -24569 at volume 32767, which is
            // -24568.25 and must become -24568; an arithmetic shift right would give -24569.
            // lround only converts a value that is already whole.
            const long expected = std::lround(std::trunc(static_cast<double>(s16[f * 8 + c]) * volumes[c] / 32768.0));
            ASSERT_EQ(got, expected) << f << " " << c;
        }

    // Output sequence (format 6): no reorder.
    h = audio_open(1, 0, 0, frames, 48000, 6);
    // No volume is set on this port, so the byte comparison below also shows that a reopened slot
    // starts at unity and does not keep the gains of the port before it.
    ASSERT_EQ(audio_output(h, s16.data()), static_cast<int32_t>(frames * 8));
    ASSERT_EQ(audio_close(h), 0);
    kept = dump_of(prefix + ".port0.8ch.s16");
    ASSERT_EQ(std::memcmp(kept.data(), s16.data(), kept.size()), 0);

    // A stereo device: mixed down, 16-bit and float.
    Recorder::channels = 2;
    for (const bool is_float : {false, true}) {
        h = audio_open(1, 0, 0, frames, 48000, is_float ? 5 : 2);
        EXPECT_EQ(Recorder::opened_channels, 2);
        ASSERT_EQ(audio_volume(h, 0xFF, volumes), 0);
        // The result still counts the eight input channels, 2048 samples, although only two reach
        // the device.
        ASSERT_EQ(audio_output(h, is_float ? static_cast<const void*>(f32.data()) : s16.data()),
                  static_cast<int32_t>(frames * 8));
        ASSERT_EQ(audio_close(h), 0);
        const std::vector<uint8_t> mixed = dump_of(prefix + ".port0.2ch." + (is_float ? "f32" : "s16"));
        ASSERT_EQ(mixed.size(), frames * (is_float ? 8u : 4u));
        for (uint32_t f = 0; f < frames; ++f) {
            double p[8];
            for (int c = 0; c < 8; ++c) {
                // Float samples keep the full product, while 16-bit ones are truncated to whole
                // steps by the gain before they are scaled to ±1 and mixed. The two paths
                // therefore need separate expectations.
                const double gained = is_float ? static_cast<double>(f32[f * 8 + c]) * volumes[c] / 32768.0
                                               : std::trunc(static_cast<double>(s16[f * 8 + c]) * volumes[c] / 32768.0) /
                                                     32768.0;
                p[kPositions[c]] = gained;
            }
            // Place 2 goes to both sides, the even places 4 and 6 to the left, the odd 5 and 7 to
            // the right, and place 3 is left out. In the 16-bit case frame 0 sums to about -1.71
            // on the left, which is clamped to -1 and written as -32767.
            const double left = std::clamp(p[0] + 0.70710677 * (p[2] + p[4] + p[6]), -1.0, 1.0);
            const double right = std::clamp(p[1] + 0.70710677 * (p[2] + p[5] + p[7]), -1.0, 1.0);
            if (is_float) {
                float got[2];
                std::memcpy(got, mixed.data() + f * 8, 8);
                ASSERT_NEAR(got[0], left, 1e-5) << f;
                ASSERT_NEAR(got[1], right, 1e-5) << f;
            } else {
                int16_t got[2];
                std::memcpy(got, mixed.data() + f * 4, 4);
                // Truncated toward zero; one step of slack for single-precision arithmetic.
                ASSERT_NEAR(got[0], std::trunc(left * 32767.0), 1.0) << f;
                ASSERT_NEAR(got[1], std::trunc(right * 32767.0), 1.0) << f;
            }
        }
    }
    fs::remove_all(dir);
}

TEST_F(AudioPorts, FeedPutsSilenceFirstWhenTheQueueRunsDry) {
    const int32_t h = audio_open(1, 0, 0, 256, 48000, 1);
    std::vector<int16_t> in(512, 300);
    // An empty queue makes the first output push a buffer of silence and then the data. With 1024
    // bytes, one buffer, reported as queued, the second output pushes its data alone, hence three
    // pushes in all.
    Recorder::queued = 0;
    ASSERT_EQ(audio_output(h, in.data()), 512);
    Recorder::queued = 1024;
    ASSERT_EQ(audio_output(h, in.data()), 512);
    EXPECT_EQ(Recorder::pushes, (std::vector<uint32_t>{1024, 1024, 1024}));
    for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(Recorder::bytes[i], 0) << i;
    int16_t first;
    std::memcpy(&first, Recorder::bytes.data() + 1024, 2);
    EXPECT_EQ(first, 300);
}

// The correction after each window of 32 buffers, on a port fed without pacing (the second
// entry of a multi-port output), so that its deadline moves by the correction alone.
TEST_F(AudioPorts, QueueCorrectionKeepsTwoToFourBuffersQueued) {
    const int32_t lead = audio_open(1, 0, 0, 256, 48000, 1);
    const int32_t h = audio_open(1, 0, 0, 256, 48000, 1);
    const int slot = h & 0xFF;
    std::vector<int16_t> in(512, 1);
    // One 32nd of a buffer's duration: 5333333 ns / 32 = 166666 ns, the amount by which a
    // correction moves the deadline per buffer.
    const int64_t step = 256ll * 1000000000 / 48000 / 32;
    // A buffer is 1024 bytes. Five queued are too many and move the deadline later, one is too few
    // and moves it earlier, three are within the band, and with the correction off even five
    // change nothing.
    const struct {
        uint32_t queued;  // bytes the device reports
        bool correction;
        int64_t per_buffer;
    } cases[] = {{5 * 1024, true, step}, {1024, true, -step}, {3 * 1024, true, 0}, {5 * 1024, false, 0}};
    for (const auto& c : cases) {
        // Reopening puts the deadline back to 0 and starts a new window. The lead port keeps slot
        // 0, so the port gets the same handle again.
        ASSERT_EQ(audio_close(h), 0);
        ASSERT_EQ(audio_open(1, 0, 0, 256, 48000, 1), h);
        Recorder::queued = c.queued;
        set_queue_correction(c.correction);
        // The lead entry takes the paced first place but has no buffer, so the loops run without
        // waiting. The call answers with the 512 samples of the second entry.
        const OutputParam params[2] = {{lead, 0, nullptr}, {h, 0, in.data()}};
        for (int i = 0; i < 31; ++i) ASSERT_EQ(audio_outputs(params, 2), 512);
        EXPECT_EQ(port_deadline(slot), 0u);  // no correction inside the first window
        ASSERT_EQ(audio_outputs(params, 2), 512);
        ASSERT_EQ(audio_outputs(params, 2), 512);
        // The 32nd buffer ends the first window, and two buffers have moved the deadline since the
        // check above: 333332 ns for five queued. When the correction is negative the unsigned
        // deadline wraps below 0, and the cast reads it back as a negative number.
        EXPECT_EQ(static_cast<int64_t>(port_deadline(slot)), 2 * c.per_buffer) << c.queued;
    }
}

TEST_F(AudioPorts, OutputsPacesOnlyItsFirstPort) {
    setenv("VARDENNE_AUDIO", "none", 1);
    const uint32_t frames = 2048;  // long periods: a loaded machine does not stall for 8 of them
    int32_t handles[3];
    std::vector<int16_t> in(frames * 2, 5);
    for (int32_t& h : handles) {
        h = audio_open(1, 0, 0, frames, 48000, 1);
        // A first output returns without waiting and leaves the port with a deadline, which the
        // comparisons below need.
        ASSERT_EQ(audio_output(h, in.data()), static_cast<int32_t>(frames * 2));
    }
    uint64_t before[3];
    for (int i = 0; i < 3; ++i) before[i] = port_deadline(handles[i] & 0xFF);
    const OutputParam params[3] = {{handles[0], 0, in.data()}, {handles[1], 0, in.data()}, {handles[2], 0, in.data()}};
    const uint64_t start = compat_monotonic_ns();
    ASSERT_EQ(audio_outputs(params, 3), static_cast<int32_t>(frames * 2));
    // The call did not return before the first port's deadline. The next check shows that this
    // deadline was still ahead when the call began, so there was a real wait.
    EXPECT_GE(compat_monotonic_ns(), before[0]);
    EXPECT_GE(before[0], start);
    // The new deadline is counted from the old one, not from the time of return, so small delays
    // in waking do not add up. One period is 42666666 ns.
    EXPECT_EQ(port_deadline(handles[0] & 0xFF), before[0] + frames * 1000000000ull / 48000);
    EXPECT_EQ(port_deadline(handles[1] & 0xFF), before[1]);
    EXPECT_EQ(port_deadline(handles[2] & 0xFF), before[2]);
    // A refused entry ends the call with its code.
    const OutputParam bad[2] = {{0x20000018, 0, in.data()}, {handles[0], 0, in.data()}};
    // Slot 24 (0x18) is the last valid one but closed, so the code is kErrorNotOpen; the good
    // second entry does not replace it.
    EXPECT_EQ(audio_outputs(bad, 2), kErrorNotOpen);
}

TEST_F(AudioPorts, TimerSinkPacesAndDoesNotCatchUp) {
    setenv("VARDENNE_AUDIO", "none", 1);
    const uint32_t frames = 256;
    const uint64_t period = frames * 1000000000ull / 48000;
    const int32_t h = audio_open(1, 0, 0, frames, 48000, 1);
    std::vector<int16_t> in(frames * 2, 9);
    uint64_t start = compat_monotonic_ns();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(audio_output(h, in.data()), static_cast<int32_t>(frames * 2));
    // The first buffer passes at once, so 20 buffers take at least 19 periods, about 101 ms. Only
    // a lower bound is checked, since a busy machine may take longer.
    EXPECT_GE(compat_monotonic_ns() - start, 19 * period);
    EXPECT_TRUE(Recorder::bytes.empty());

    // After a stall of ten periods the deadline starts again from now: the next buffers are
    // still paced one period apart instead of being let through to catch up.
    compat_sleep_until_ns(compat_monotonic_ns() + 10 * period);
    start = compat_monotonic_ns();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(audio_output(h, in.data()), static_cast<int32_t>(frames * 2));
    // Again the first buffer goes straight through and three are paced. Had the old deadline been
    // kept, ten periods would be owed and all four would pass at once.
    EXPECT_GE(compat_monotonic_ns() - start, 3 * period);

    uint64_t last = 0;
    ASSERT_EQ(audio_last_time(h, &last), 0);
    // The stamp is in microseconds on the monotonic clock, hence the division by 1000.
    EXPECT_LE(last, compat_monotonic_ns() / 1000);
    EXPECT_GE(last, start / 1000);
    EXPECT_EQ(audio_last_time(h, nullptr), kErrorPointer);
    // A null buffer only stamps the time.
    EXPECT_EQ(audio_output(h, nullptr), 0);
    runtime_audio_report();
}

TEST_F(AudioPorts, ReportAndBackendLines) {
    // Capture starts after SetUp has called audio_init, and the backend line is still expected:
    // the backend is chosen at the first open, not at initialization.
    testing::internal::CaptureStdout();
    const int32_t h = audio_open(1, 0, 0, 512, 48000, 4);
    std::vector<float> in(1024, 0.25f);
    ASSERT_EQ(audio_output(h, in.data()), 1024);
    runtime_audio_report();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Runtime: audio backend recorder\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Runtime: audio port 0 opened (type 0, 2 ch, float, 512 frames)\n"), std::string::npos);
    // Totals of one port and one buffer rely on the reset in SetUp clearing the counts of earlier
    // tests.
    EXPECT_NE(output.find("Runtime: audio ports opened=1, buffers output=1\n"), std::string::npos);
}

TEST_F(AudioPorts, WithoutAPlaybackDeviceOneLineSaysSoAndEveryPortIsPaced) {
    // The recorder's start still succeeds; only opening a stream fails. The timer sink must take
    // over at that later point as well.
    Recorder::no_device = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int32_t a = audio_open(1, 0, 0, 256, 48000, 1);
    const int32_t b = audio_open(1, 0, 0, 256, 48000, 1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::vector<int16_t> in(512, 1);
    const uint64_t start = compat_monotonic_ns();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(audio_output(a, in.data()), 512);
    // Three buffers with the first unpaced make at least two periods, 10666666 ns.
    EXPECT_GE(compat_monotonic_ns() - start, 2 * 256 * 1000000000ull / 48000);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Recorder::opens, 1) << "one trial, no stream per port";
    EXPECT_TRUE(Recorder::bytes.empty());
    // The text in the inner parentheses is the reason that Recorder::open wrote into its error
    // buffer.
    EXPECT_NE(out.find("Runtime: audio backend timer (silent): no audio device found (no device), the timer sink "
                       "paces audio\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Runtime: audio backend recorder"), std::string::npos) << out;
    EXPECT_EQ(err, "");
}

// Runs outside the fixture, with SDL's own device, and therefore resets the library itself before
// and after.
TEST(AudioSdl, DriverThatCannotStartGivesTheTimerSink) {
    reset_for_tests();
    set_device(nullptr);
    // SDL cannot start a driver of this name, so the device's start function returns false and no
    // stream is tried.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    testing::internal::CaptureStdout();
    // Initialization succeeds without host audio; the missing driver shows only in the choice of
    // backend.
    ASSERT_EQ(audio_init(), 0);
    const int32_t h = audio_open(1, 0, 0, 256, 48000, 1);
    std::vector<int16_t> in(512, 1);
    const uint64_t start = compat_monotonic_ns();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(audio_output(h, in.data()), 512);
    EXPECT_GE(compat_monotonic_ns() - start, 2 * 256 * 1000000000ull / 48000);
    reset_for_tests();
    unsetenv("SDL_AUDIODRIVER");
    const std::string out = testing::internal::GetCapturedStdout();
    // The newline directly after "(silent)" matters: this case prints no reason, unlike a driver
    // that starts but has no device.
    EXPECT_NE(out.find("Runtime: audio backend timer (silent)\n"), std::string::npos) << out;
}

}  // namespace
} // namespace audio_test

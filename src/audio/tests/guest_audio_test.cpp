// A guest program plays through SDL's disk driver; the file it writes holds the guest's samples,
// gained and in order, between whatever silence the feed and the device put around them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/tests/run_runtime.h"

namespace guest_audio_test {
namespace {

using runtime::test::contains;
using runtime::test::read_file;
using runtime::test::RunResult;

TEST(GuestAudio, SamplesReachTheDevice) {
    const std::string raw = runtime::test::scratch_dir() + "/audio-out.raw";
    std::remove(raw.c_str());
    RunResult r = runtime::test::run_runtime({VARDENNE_AUDIO_GUEST_BOOT, "--cpu-only"},
                                             {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw});
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: audio backend disk\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: audio port 0 opened (type 0, 2 ch, s16, 256 frames)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: audio ports opened=1, buffers output=196\n")) << r.out;

    const std::string bytes = read_file(raw);
    ASSERT_EQ(bytes.size() % 4, 0u);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    // Every guest frame is non-zero on both channels, so silent frames are the feed's own.
    std::vector<std::pair<int16_t, int16_t>> heard;
    for (size_t i = 0; i + 1 < samples.size(); i += 2)
        if (samples[i] != 0 || samples[i + 1] != 0) heard.emplace_back(samples[i], samples[i + 1]);
    ASSERT_EQ(heard.size(), 8u * 256u);
    for (int s = 0; s < 8 * 256; ++s) {
        ASSERT_EQ(heard[s].first, (1001 + s) / 2) << s;  // half volume, truncated
        ASSERT_EQ(heard[s].second, -1001 - s) << s;
    }
    std::remove(raw.c_str());
}

}  // namespace
} // namespace guest_audio_test

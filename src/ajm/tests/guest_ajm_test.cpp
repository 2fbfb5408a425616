// A guest program decodes a LAME-tagged MP3 through its own Ajm batches; the totals it prints
// are the number of samples ffmpeg's gapless decode gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "media.h"
#include "runtime/tests/run_runtime.h"

namespace guest_ajm_test {
namespace {

namespace fs = std::filesystem;
using runtime::test::contains;
using runtime::test::RunResult;

TEST(GuestAjm, DecodesTheGaplessTotal) {
    const fs::path app0 = fs::path(media::scratch("ajm-app0"));
    // A failed ASSERT returns before the cleanup at the end, so a folder left by an earlier run is
    // removed here.
    fs::remove_all(app0);
    fs::create_directories(app0);
    fs::copy(fs::path(AJM_GUEST_APP0) / "sce_sys", app0 / "sce_sys");
    const std::string mp3 = media::lame_mp3("guest-tone.mp3", 44100, 2, 1.3, "128k");
    ASSERT_FALSE(mp3.empty());
    fs::copy_file(mp3, app0 / "tone.mp3");
    // Four bytes per float and two channels: 1.3 seconds at 44100 Hz is 57330 samples per channel,
    // or 458640 bytes. The bound below keeps an empty or cut-off reference decode from passing.
    const size_t samples = media::decode(mp3, "f32le").size() / 4 / 2;
    ASSERT_GT(samples, 50000u);

    const fs::path user = fs::path(media::scratch("ajm-user"));
    RunResult r = runtime::test::run_runtime(
        {VARDENNE_AJM_GUEST_BOOT, "--cpu-only", "--app0", app0.string(), "--user", user.string()});
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    // The same count is expected twice, once from the tag and once from the samples actually
    // decoded.
    const std::string line = "guest: gapless total " + std::to_string(samples) + ", decoded " +
                             std::to_string(samples) + " samples per channel\n";
    EXPECT_TRUE(contains(r.out, line)) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: Ajm context initialized (ATRAC9 via LibAtrac9, MP3 via FFmpeg)\n"));
    // One batch with one job for each of the guest's two run() calls; the text stops before the
    // ATRAC9 count, which is left open.
    EXPECT_TRUE(contains(r.out, "Runtime: Ajm batches=2, jobs=2, ATRAC9 frames decoded=")) << r.out;
    fs::remove_all(app0);
    fs::remove_all(user);
}

}  // namespace
} // namespace guest_ajm_test

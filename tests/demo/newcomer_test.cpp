// What a new user meets when running the runtime the first time: the lines it prints when
// something is missing or wrong, and what it leaves behind on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/tests/run_runtime.h"

namespace {

namespace fs = std::filesystem;
using runtime::test::contains;
using runtime::test::RunResult;

fs::path fresh_folder(const std::string& name) {
    const fs::path folder = fs::path(runtime::test::scratch_dir()) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

RunResult run_demo(const fs::path& user, const std::vector<std::string>& env = {}) {
    return runtime::test::run_runtime(
        {VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0, "--user", user.string(), "--cpu-only"}, env);
}

TEST(Newcomer, NoSoundCardIsOneLineAndTheToneIsPacedSilently) {
    // ALSA with a configuration that has no playback device, as on a machine without a sound card.
    const fs::path folder = fresh_folder("no-sound-card");
    std::ofstream(folder / "asound.conf") << "# no cards\n";
    const RunResult r =
        run_demo(folder / "user", {"SDL_AUDIODRIVER=alsa", "ALSA_CONFIG_PATH=" + (folder / "asound.conf").string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.err, "ALSA lib")) << r.err;
    EXPECT_FALSE(contains(r.err, "audio stream failed")) << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: audio backend timer (silent): no audio device found (")) << r.out;
    EXPECT_TRUE(contains(r.out, "the timer sink paces audio\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: audio ports opened=1, buffers output=188\n")) << r.out;
}

}  // namespace

// A guest program hands the display library bad handles, records and values through the
// runtime and checks every answer itself.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/tests/run_runtime.h"

namespace {

TEST(VideoOutGuest, BadHandlesRecordsAndValuesGetTheirCodes) {
    const auto r = runtime::test::run_runtime(
        {BAD_INPUT_BOOT, "--app0", BAD_INPUT_APP0, "--user", runtime::test::scratch_dir() + "/user"});
    ASSERT_EQ(r.exit_code, 0) << "first failed check " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("<Critical>"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Invalid pixelFormat = 0x12345678"), std::string::npos) << r.err;
}

// Without a display to open the window on (none named, a display no server answers, a name
// that is not one), the run ends at once with one line and exit code 1, before anything is
// written: the user folder is not even made.
TEST(VideoOutGuest, NoDisplayEndsTheStartInOneLineWithNothingWritten) {
    namespace fs = std::filesystem;
    const char* own = std::getenv("DISPLAY");
    const std::string restore = own != nullptr ? own : "";
    const std::string kNotSet = "ERROR: no display: DISPLAY is not set; set it to your X display, or start the "
                                "game under xvfb-run -a to run it unseen\n";
    const struct {
        const char* display; // null: not set
        std::string line;
    } cases[] = {
        {nullptr, kNotSet},
        {"", kNotSet},
        {":977", "ERROR: cannot open display :977\n"},
        {"not a display", "ERROR: cannot open display not a display\n"},
    };
    const fs::path user = fs::path{runtime::test::scratch_dir()} / "no_display_user";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display != nullptr ? c.display : "(not set)");
        // The runtime takes the display from the environment it inherits.
        if (c.display != nullptr) {
            setenv("DISPLAY", c.display, 1);
        } else {
            unsetenv("DISPLAY");
        }
        const auto r = runtime::test::run_runtime({BAD_INPUT_BOOT, "--app0", BAD_INPUT_APP0, "--user", user.string()});
        setenv("DISPLAY", restore.c_str(), 1);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.err, c.line) << r.out;
        EXPECT_EQ(r.out.find("GPU"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(user));
    }
    if (own == nullptr) {
        unsetenv("DISPLAY");
    }
}

} // namespace

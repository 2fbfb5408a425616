// A guest program submits two frames, each a draw and a flip, through the graphics driver of the
// recording runtime; the record shows per frame the draw, with the register state the default
// stream set, then the flip.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/tests/run_runtime.h"

namespace {

std::vector<std::string> RecordLines(const std::string& out, const std::vector<std::string>& kinds) {
    std::vector<std::string> lines;
    std::istringstream in{out};
    for (std::string line; std::getline(in, line);) {
        for (const auto& kind : kinds) {
            if (line.rfind("CP: " + kind + " ", 0) == 0) {
                lines.push_back(line);
            }
        }
    }
    return lines;
}

TEST(GnmSubmitGuest, TwoFramesOfADrawAndAFlip) {
    const auto r = runtime::test::run_program(RECORDING_RUNTIME,
                                              {TWO_FRAMES_BOOT, "--app0", TWO_FRAMES_APP0, "--user",
                                               runtime::test::scratch_dir() + "/user"});
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    const auto lines = RecordLines(r.out, {"Draw", "Flip"});
    ASSERT_EQ(lines.size(), 4u) << r.out;
    for (int frame = 0; frame < 2; ++frame) {
        const std::string& draw = lines[2 * frame];
        EXPECT_EQ(draw.rfind("CP: Draw 0x0 0x0 0x0 |", 0), 0u) << draw;
        EXPECT_NE(draw.find(" C24C=0x4 "), std::string::npos) << "four indices: " << draw;
        EXPECT_NE(draw.find(" A2DE=0x1e9 "), std::string::npos) << "default stream: " << draw;
        EXPECT_EQ(lines[2 * frame + 1], "CP: Flip " + std::to_string(frame));
    }
}

} // namespace

namespace {

TEST(GnmStubsGuest, EveryDriverFunctionBindsByName) {
    const auto r = runtime::test::run_program(
        RECORDING_RUNTIME, {ALL_IMPORTS_BOOT, "--app0", ALL_IMPORTS_APP0, "--user", runtime::test::scratch_dir() + "/user",
                            "--check-imports"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("MISSING:"), std::string::npos) << r.out;
}

} // namespace

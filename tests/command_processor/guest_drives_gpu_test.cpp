// A guest program drives the GPU for 100 frames through the graphics driver, the event queues
// and the display library of the recording runtime. The record shows, per frame and in order,
// the draw with the embedded programs and the default state, the dispatch, the end-of-pipe task
// and the flip; the guest itself checks each frame's end-of-pipe and flip events (with the
// frame's flip argument) and labels.

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/tests/run_runtime.h"

namespace {

std::string Field(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    if (at == std::string::npos) {
        return {};
    }
    const auto begin = at + name.size() + 2;
    return line.substr(begin, line.find(' ', begin) - begin);
}

TEST(GuestDrivesGpu, HundredFramesOfDrawDispatchFenceAndFlip) {
    const auto r = runtime::test::run_program(RECORDING_RUNTIME,
                                              {DRIVES_GPU_BOOT, "--app0", DRIVES_GPU_APP0, "--user",
                                               runtime::test::scratch_dir() + "/user"});
    ASSERT_EQ(r.exit_code, 0) << "first failed check " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("<Error>"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("<Critical>"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("packet length exceeds"), std::string::npos) << r.err;

    std::smatch embedded;
    ASSERT_TRUE(std::regex_search(r.out, embedded,
                                  std::regex{"CP: Embedded ps0=(0x[0-9a-f]+) ps1=\\S+ vs=(0x[0-9a-f]+)"}))
        << r.out;
    const std::string ps0 = embedded[1], vs = embedded[2];

    // Per frame, in order: draw, graphics dispatch, end-of-pipe task, flip.
    std::istringstream in{r.out};
    std::vector<std::string> frame; // what this frame recorded so far
    int frames = 0, compute_dispatches = 0, eops = 0, releases = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("CP: ", 0) != 0) {
            continue;
        }
        if (line == "CP: Interrupt GfxEop") {
            ++eops;
        } else if (line == "CP: Interrupt Compute0RelMem") {
            ++releases;
        } else if (line.rfind("CP: DispatchDirect", 0) == 0 && Field(line, "dims") == "2,2,2") {
            ++compute_dispatches;
        } else if (line.rfind("CP: Draw ", 0) == 0) {
            EXPECT_EQ(line.rfind("CP: Draw 0x0 0x0 0x0 |", 0), 0u) << "not indexed: " << line;
            EXPECT_EQ(Field(line, "C24C"), "0x4") << line;
            EXPECT_EQ(Field(line, "2C08"), ps0) << line;
            EXPECT_EQ(Field(line, "2C48"), vs) << line;
            EXPECT_EQ(Field(line, "2C09"), "0x0") << line;
            EXPECT_EQ(Field(line, "A2DE"), "0x1e9") << "set by the default stream: " << line;
            frame.push_back("draw");
        } else if (line.rfind("CP: DispatchDirect", 0) == 0 && Field(line, "dims") == "1,1,1") {
            frame.push_back("dispatch");
        } else if (line.rfind("CP: RunInOrder 0x18 0x4000000000", 0) == 0) {
            frame.push_back("eop");
        } else if (line.rfind("CP: Flip ", 0) == 0) {
            EXPECT_EQ(line, "CP: Flip " + std::to_string(frames & 1));
            EXPECT_EQ(frame, (std::vector<std::string>{"draw", "dispatch", "eop"}))
                << "frame " << frames;
            frame.clear();
            ++frames;
        }
    }
    EXPECT_EQ(frames, 100);
    EXPECT_EQ(eops, 100);
    EXPECT_EQ(compute_dispatches, 10);
    EXPECT_EQ(releases, 10);
}

} // namespace

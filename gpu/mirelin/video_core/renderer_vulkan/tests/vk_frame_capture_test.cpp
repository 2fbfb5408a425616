// The one-frame capture driven through its static hooks as the video-out driver and the
// recording thread call them, with the file read back from a folder of each test's own.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
namespace {

namespace fs = std::filesystem;

// Drives the capture through its states (idle, requested, armed by a flip, started by a poll,
// ended by the next flip, written by the poll after it) and compares the text of the file with
// exact strings. The hooks are static, so the tests of one process share one capture state, and
// the fixture checks before and after each test that it is idle. Image, Pass, Capture and
// OnlyFileBody keep a test down to its hook calls and the text they should give. Later tests start
// captures from a trigger path on disk instead of a request, and one runs flips, requests and
// recording on separate threads.
VideoCore::ImageInfo Image(VAddr address, u32 width = 64, u32 height = 32,
                           vk::Format format = vk::Format::eR8G8B8A8Unorm) {
    VideoCore::ImageInfo info;
    info.guest_address = address;
    info.pixel_format = format;
    info.size.width = width;
    info.size.height = height;
    return info;
}

// A file that cannot be opened gives an empty string, so a failed read shows up as a text mismatch
// in the caller.
std::string ReadText(const fs::path& path) {
    std::ifstream file{path};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// Every test starts and ends with the capture idle; flips advance an address of their own.
class FrameCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The state is shared by the whole process, so a capture left over from an earlier test
        // would mix into this one. A fatal failure here keeps the test body from running.
        ASSERT_FALSE(FrameCapture::Active());
        // Process id and test name together keep test processes that run at the same time out of
        // each other's folders.
        folder = fs::temp_directory_path() /
                 fmt::format("frame_capture_{}_{}", ::getpid(),
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left. The folder is not created
        // here: the capture has to make it itself.
        fs::remove_all(folder);
        ::setenv("VARDENNE_CAPTURE_DIR", folder.c_str(), 1);
    }

    void TearDown() override {
        EXPECT_FALSE(FrameCapture::Active());
        ::unsetenv("VARDENNE_CAPTURE_DIR");
        fs::remove_all(folder);
    }

    // Presents a new buffer address, one step of 0x100000 above the last, so the "presented
    // buffer" line of a file tells which flip ended the frame.
    static void Flip() {
        next_buffer += 0x100000;
        FrameCapture::OnFlip(next_buffer);
    }

    // A requested capture of `work`: the request, a flip that arms it, the recording thread's
    // poll that starts it, the work, and the flip and poll that end it.
    static void Capture(const std::function<void()>& work) {
        // The request alone starts nothing; it waits for the flip below.
        FrameCapture::Request();
        Flip();
        FrameCapture::Poll();
        // A fatal assertion leaves only this helper, not the test that called it, so the test's
        // later checks still run after a failure here.
        ASSERT_TRUE(FrameCapture::IsRecording());
        work();
        // Ends the recorded frame. The address of this flip, not of the one that armed the
        // capture, is the one written to the file.
        Flip();
        // The file is written in this poll, so callers can look for it as soon as Capture returns.
        FrameCapture::Poll();
    }

    // Gives the entries in the order the file system lists them, so tests with several files must
    // not rely on it. A folder that was not made yet counts as empty.
    std::vector<fs::path> Files() const {
        std::vector<fs::path> files;
        if (fs::exists(folder)) {
            for (const auto& item : fs::directory_iterator{folder}) {
                files.push_back(item.path());
            }
        }
        return files;
    }

    // The text of the only capture file, without its first line.
    std::string OnlyFileBody() const {
        const std::vector<fs::path> files = Files();
        // ASSERT_EQ cannot be used in a function that returns a value, so the failure is recorded
        // here and the check below keeps files[0] from being read when there is none.
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) {
            return {};
        }
        const std::string text = ReadText(files[0]);
        // The first line holds the presented address, which depends on how many flips earlier
        // tests made; without it the body can be compared with a fixed string. A capture with no
        // entries gives an empty body.
        const std::size_t end = text.find('\n');
        return end == std::string::npos ? text : text.substr(end + 1);
    }

    // Begins a pass with a single colour slot. A null depth is written as "-", and an empty census
    // adds no line to the entry.
    static void Pass(const VideoCore::ImageInfo* color, const VideoCore::ImageInfo* depth,
                     const char* census = "") {
        const VideoCore::ImageInfo* colors[] = {color};
        FrameCapture::BeginPass(colors, 1, depth, census);
    }

    fs::path folder;
    // Shared by the tests and not reset between them, so an address is not presented twice by Flip
    // in one process.
    static inline VAddr next_buffer = 0x10000000;
};

TEST_F(FrameCaptureTest, ARequestCoversExactlyTheWorkBetweenTheNextTwoFlips) {
    const VideoCore::ImageInfo before = Image(0x1000);
    const VideoCore::ImageInfo during = Image(0x2000, 1920, 1080);
    const VideoCore::ImageInfo after = Image(0x3000);

    FrameCapture::Request();
    // Request replaces the last result at once; the threaded test relies on this to tell a new
    // result from the one before it.
    EXPECT_EQ(FrameCapture::LastResult(), "Capturing the next frame...");
    EXPECT_FALSE(FrameCapture::Active()); // armed only by a flip
    // Work between the request and the arming flip belongs to no captured frame and must not reach
    // the file.
    Pass(&before, nullptr);
    FrameCapture::Draw(0x11, 0x12, 3, 1);
    Flip();
    // Active covers the armed state too, while IsRecording stays false until the recording thread
    // polls.
    EXPECT_TRUE(FrameCapture::Active());
    EXPECT_FALSE(FrameCapture::IsRecording());
    FrameCapture::Poll();
    ASSERT_TRUE(FrameCapture::IsRecording());
    FrameCapture::Poll(); // no new flip: nothing changes
    ASSERT_TRUE(FrameCapture::IsRecording());

    Pass(&during, nullptr, "state samples c1");
    FrameCapture::Draw(0x21, 0, 6, 1);
    Flip();
    // Kept now because the flips further down move next_buffer on, while the file must name the
    // flip that ended the frame.
    const VAddr presented = next_buffer;
    FrameCapture::Poll();
    EXPECT_FALSE(FrameCapture::Active());

    // Two more rounds of flip and poll after the capture show that one request gives one file and
    // that later work is not added to it.
    Pass(&after, nullptr);
    FrameCapture::Draw(0x31, 0x32, 3, 1);
    Flip();
    FrameCapture::Poll();
    Flip();
    FrameCapture::Poll();

    const std::vector<fs::path> files = Files();
    ASSERT_EQ(files.size(), 1u);
    // The name ends in a number after the date and time digits, so captures within one second can
    // still have names of their own.
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex{R"(frame_\d{8}-\d{6}_\d+\.txt)"}))
        << files[0];
    // One draw of 6 indices and 1 instance gives 6 indices in total. The pixel shader hash 0 is
    // still printed, as sixteen zeros.
    EXPECT_EQ(ReadText(files[0]),
              fmt::format("presented buffer {:#x}\n"
                          "\n#0 PASS draws 1 (indices 6), vs/ps 0000000000000021 0000000000000000\n"
                          "  color0 0x2000 R8G8B8A8Unorm 1920x1080\n"
                          "  depth  -\n"
                          "  state samples c1\n",
                          presented));
    EXPECT_EQ(FrameCapture::LastResult(), "Frame captured (1 passes): " + files[0].string());
}

TEST_F(FrameCaptureTest, EqualTargetsContinueOnePassAndADispatchSplitsIt) {
    const VideoCore::ImageInfo color = Image(0x4000);
    const VideoCore::ImageInfo depth = Image(0x8000, 64, 32, vk::Format::eD32Sfloat);
    Capture([&] {
        for (u32 i = 0; i < 5; ++i) {
            // The census of the call that opened the entry is kept; those of the four calls that
            // continue it are dropped.
            Pass(&color, &depth, i == 0 ? "first census" : "dropped census");
            // Indices are multiplied by instances, and an instance count of 0 counts as 1: 36 for
            // the first draw plus 4 * 36 * 10 = 1440 for the others gives the 1476 expected below.
            FrameCapture::Draw(0xA, 0xB, 36, i == 0 ? 0 : 10);
        }
        // After this the last entry is a compute one, so the next pass opens a new entry although
        // its targets equal those of the first.
        FrameCapture::Dispatch(0xC, 1, 1, 1);
        Pass(&color, &depth, "after the dispatch");
        FrameCapture::Draw(0xA, 0xB, 3, 1);
        // A different depth target is another pass.
        Pass(&color, nullptr, "no depth");
        FrameCapture::Draw(0xA, 0xB, 3, 1);
    });
    // The five draws use the same two shaders, and each hash is listed once.
    EXPECT_EQ(OnlyFileBody(),
              "\n#0 PASS draws 5 (indices 1476), vs/ps 000000000000000a 000000000000000b\n"
              "  color0 0x4000 R8G8B8A8Unorm 64x32\n"
              "  depth  0x8000 D32Sfloat 64x32\n"
              "  first census\n"
              "\n#1 COMPUTE dispatches 1, cs 000000000000000c\n"
              "  note: groups 1x1x1\n"
              "\n#2 PASS draws 1 (indices 3), vs/ps 000000000000000a 000000000000000b\n"
              "  color0 0x4000 R8G8B8A8Unorm 64x32\n"
              "  depth  0x8000 D32Sfloat 64x32\n"
              "  after the dispatch\n"
              "\n#3 PASS draws 1 (indices 3), vs/ps 000000000000000a 000000000000000b\n"
              "  color0 0x4000 R8G8B8A8Unorm 64x32\n"
              "  depth  -\n"
              "  no depth\n");
}

TEST_F(FrameCaptureTest, ARunOfOneComputeShaderIsOneEntryWithTheFirstGroupCounts) {
    const VideoCore::ImageInfo image = Image(0x5000, 16, 16, vk::Format::eR32Uint);
    Capture([&] {
        // Images are reported before the work that uses them: they wait until the next counted
        // draw or dispatch and go into its entry. The flag tells a write from a read.
        FrameCapture::Sampled(image, true);
        FrameCapture::Dispatch(0xC5, 8, 4, 2);
        FrameCapture::Sampled(image, true); // the same pair: listed once
        // The same image with the other flag is a different pair, so it gets a line of its own
        // under "samples".
        FrameCapture::Sampled(image, false);
        // Same shader as the last entry, so only its dispatch count goes up; the note keeps the
        // 8x4x2 of the first dispatch.
        FrameCapture::Dispatch(0xC5, 1, 1, 1);
        FrameCapture::Dispatch(0xC5, 2, 2, 2);
        // The text is appended to the note of the last entry as it stands, so it brings its own
        // line break and indent.
        FrameCapture::Note("\n  extra");
        // Another shader hash opens a new entry. It lists no images because the earlier dispatches
        // already took the waiting ones.
        FrameCapture::Dispatch(0xD6, 3, 3, 3);
    });
    EXPECT_EQ(OnlyFileBody(), "\n#0 COMPUTE dispatches 3, cs 00000000000000c5\n"
                              "  writes  0x5000 R32Uint 16x16\n"
                              "  samples 0x5000 R32Uint 16x16\n"
                              "  note: groups 8x4x2\n  extra\n"
                              "\n#1 COMPUTE dispatches 1, cs 00000000000000d6\n"
                              "  note: groups 3x3x3\n");
}

TEST_F(FrameCaptureTest, ADrawAfterADispatchCountsOnlyOnceANewPassBegan) {
    const VideoCore::ImageInfo color = Image(0x6000);
    const VideoCore::ImageInfo texture = Image(0x7000, 8, 8);
    Capture([&] {
        Pass(&color, nullptr, "census");
        // Makes a compute entry the last one, which closes the pass above with no draws; its
        // "vs/ps" line then has no hashes.
        FrameCapture::Dispatch(0xC, 1, 1, 1);
        FrameCapture::Sampled(texture, false);
        // The bit pattern of 1.0f. Buffers are dumped as floats, so the file shows 1.
        const u32 value = 0x3f800000;
        FrameCapture::Buffer(0xF, 0, 0x9000, &value, 4);
        FrameCapture::Draw(0xA, 0xB, 3, 1); // the last entry is compute: not counted
        // Equal targets, but the last entry is a compute one, so this opens entry #2 instead of
        // continuing #0.
        Pass(&color, nullptr, "census");
        FrameCapture::Draw(0xA, 0xB, 3, 1); // takes the images and buffers still pending
    });
    // Entry #1 lists neither the texture nor the buffer, since both were reported after its
    // dispatch. The uncounted draw did not use them up, so they appear in #2.
    EXPECT_EQ(OnlyFileBody(),
              "\n#0 PASS draws 0 (indices 0), vs/ps\n"
              "  color0 0x6000 R8G8B8A8Unorm 64x32\n"
              "  depth  -\n"
              "  census\n"
              "\n#1 COMPUTE dispatches 1, cs 000000000000000c\n"
              "  note: groups 1x1x1\n"
              "\n#2 PASS draws 1 (indices 3), vs/ps 000000000000000a 000000000000000b\n"
              "  color0 0x6000 R8G8B8A8Unorm 64x32\n"
              "  depth  -\n"
              "  census\n"
              "  samples 0x7000 R8G8B8A8Unorm 8x8\n"
              "  buffer stage 000000000000000f slot 0 at 0x9000 size 4:\n"
              "    [  0]            1\n");
}

TEST_F(FrameCaptureTest, LimitsDropWhatExceedsThem) {
    const VideoCore::ImageInfo color = Image(0x6000);
    const float value = 2.0f;
    Capture([&] {
        Pass(&color, nullptr);
        for (u32 draw = 0; draw < 6; ++draw) {
            // 70 images before the draw: 64 stay pending, 32 reach the entry.
            for (u32 i = 0; i < 70; ++i) {
                // Each of the 420 images has its own address, so the 32 lines found below come
                // from the limit and not from dropping duplicates.
                FrameCapture::Sampled(Image(0x100000 + (draw * 70 + i) * 0x1000, 4, 4), false);
            }
            // The slot equals the draw number, which lets the checks below tell whose buffers were
            // kept.
            FrameCapture::Buffer(0xF, draw, 0x9000, &value, 4);
            FrameCapture::Buffer(0xF, draw, 0x9000, nullptr, 4); // no data: nothing
            // Two new hashes per draw, twelve in all (0x100 to 0x10b), against the eight that an
            // entry keeps.
            FrameCapture::Draw(0x100 + draw * 2, 0x101 + draw * 2, 3, 1);
        }
    });
    const std::string body = OnlyFileBody();
    // Counts the occurrences of a text in the body by searching again from one character after the
    // last match.
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = body.find(what); at != std::string::npos;
             at = body.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    // The six draws share one entry. The first draw already fills its 32 image lines, so those of
    // the later draws are dropped.
    EXPECT_EQ(count("  samples "), 32u);
    EXPECT_EQ(count("  buffer stage "), 4u); // the first four draws only
    EXPECT_NE(body.find("slot 3 at"), std::string::npos);
    EXPECT_EQ(body.find("slot 4 at"), std::string::npos);
    // Eight hashes: the first four draws' pairs.
    EXPECT_NE(body.find("vs/ps 0000000000000100 0000000000000101 0000000000000102 "
                        "0000000000000103 0000000000000104 0000000000000105 0000000000000106 "
                        "0000000000000107\n"),
              std::string::npos);
}

TEST_F(FrameCaptureTest, BufferDumpsAreFloatsEightALineUpTo1024Bytes) {
    const float three[] = {1.0f, -2.5f, 0.1f};
    // Each value takes 13 columns, aligned right, and the returned text has no line break at its
    // end.
    EXPECT_EQ(FrameCapture::DumpBuffer(0x1234, 2, 0x5000, three, 12),
              "  buffer stage 0000000000001234 slot 2 at 0x5000 size 12:\n"
              "    [  0]            1         -2.5          0.1");
    // A remainder of fewer than 4 bytes is left out; a block without an address shows 0.
    EXPECT_EQ(FrameCapture::DumpBuffer(1, 0, 0, three, 7),
              "  buffer stage 0000000000000001 slot 0 at 0x0 size 7:\n"
              "    [  0]            1");

    std::vector<float> big(1024);
    for (u32 i = 0; i < big.size(); ++i) {
        // Values differ at each index, so a shifted or repeated line would show. They print with
        // six significant digits: index 248 holds 248248.25 and appears as 248248.
        big[i] = static_cast<float>(i) * 1001.0f + 0.25f;
    }
    const std::string text = FrameCapture::DumpBuffer(0, 7, 0x10000, big.data(), 4096);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "  buffer stage 0000000000000000 slot 7 at 0x10000 size 4096:");
    std::vector<std::string> lines;
    // Starts at the end of the header and collects the lines after it. The last line has no line
    // break, so find returns npos, substr takes the rest and the loop ends.
    for (std::size_t at = text.find('\n'); at != std::string::npos;) {
        const std::size_t next = text.find('\n', at + 1);
        lines.push_back(text.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
    }
    // 1024 bytes are 256 floats, and at 8 a line that is 32 lines. The header still reports all
    // 4096 bytes.
    ASSERT_EQ(lines.size(), 32u);
    EXPECT_EQ(lines[1].substr(0, 9), "    [  8]");
    // The number in brackets is the index of the first float on the line: 31 * 8 = 248.
    EXPECT_EQ(lines[31], "    [248]       248248       249249       250250       251251       "
                         "252252       253253       254254       255255");
}

TEST_F(FrameCaptureTest, TargetsWithoutAnAddressAreDescribedAsADash) {
    EXPECT_EQ(FrameCapture::Describe({}), "-");
    EXPECT_EQ(FrameCapture::Describe(FrameCapture::TargetOf(nullptr)), "-");
    EXPECT_EQ(FrameCapture::Describe({0x2000, vk::Format::eB8G8R8A8Srgb, 3, 4}),
              "0x2000 B8G8R8A8Srgb 3x4");
    const VideoCore::ImageInfo slot1 = Image(0x2000);
    Capture([&] {
        // An empty slot below a used one keeps its place, so the image in slot 1 is still written
        // as color1.
        const VideoCore::ImageInfo* colors[] = {nullptr, &slot1};
        FrameCapture::BeginPass(colors, 2, nullptr, "");
        FrameCapture::Draw(0xA, 0, 3, 1);
    });
    EXPECT_EQ(OnlyFileBody(), "\n#0 PASS draws 1 (indices 3), vs/ps 000000000000000a "
                              "0000000000000000\n"
                              "  color0 -\n"
                              "  color1 0x2000 R8G8B8A8Unorm 64x32\n"
                              "  depth  -\n");
}

TEST_F(FrameCaptureTest, ACaptureArmedBeforeAnIdleFrameRecordsTheFrameAfterIt) {
    const VideoCore::ImageInfo color = Image(0x4000);
    FrameCapture::Request();
    Flip(); // armed; the recording thread does not poll before the next flip
    // Recording has not started yet, so this flip neither ends the capture nor writes a file; it
    // leaves it armed for the next poll.
    Flip();
    FrameCapture::Poll();
    ASSERT_TRUE(FrameCapture::IsRecording());
    Pass(&color, nullptr);
    FrameCapture::Draw(0xA, 0xB, 3, 1);
    Flip();
    // The third flip of this test, the first one after recording began, is the one the file must
    // name.
    const VAddr presented = next_buffer;
    FrameCapture::Poll();
    const std::vector<fs::path> files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadText(files[0]);
    EXPECT_EQ(text.substr(0, text.find('\n')), fmt::format("presented buffer {:#x}", presented));
    EXPECT_NE(text.find("#0 PASS draws 1 (indices 3)"), std::string::npos);
}

TEST_F(FrameCaptureTest, ARequestDuringACaptureArmsTheNextOneAfterTheFile) {
    // The work flips once itself, which ends the frame, and Capture flips again before the poll
    // that writes the file. That second flip must not arm the waiting request, as the ended
    // capture has not been written yet.
    Capture([] {
        FrameCapture::Request(); // stays pending
        Flip();                  // still recording: the flip ends the frame, the request waits
    });
    // The capture ended at the first flip of the work above; the request armed nothing yet.
    EXPECT_EQ(Files().size(), 1u);
    EXPECT_FALSE(FrameCapture::Active());
    // The first flip after the file was written arms the request made during the earlier capture.
    Flip();
    EXPECT_TRUE(FrameCapture::Active());
    FrameCapture::Poll();
    FrameCapture::Dispatch(0xC, 1, 1, 1);
    Flip();
    FrameCapture::Poll();
    EXPECT_EQ(Files().size(), 2u);
    // The waiting request was used up by one capture, so another flip and poll add no third file.
    Flip();
    FrameCapture::Poll();
    EXPECT_FALSE(FrameCapture::Active());
    EXPECT_EQ(Files().size(), 2u);
}

TEST_F(FrameCaptureTest, WithoutFoldersTheFileGoesToUserCapturesOfTheWorkingFolder) {
    ::unsetenv("VARDENNE_CAPTURE_DIR");
    ::setenv("VARDENNE_GPU_USER_DIR", "", 1);
    // The working folder can only be changed to a folder that exists, so this test makes it
    // beforehand.
    fs::create_directories(folder);
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    Capture([] { FrameCapture::Dispatch(0xC, 1, 1, 1); });
    // The working folder belongs to the whole process and has to be put back before TearDown
    // deletes the folder.
    fs::current_path(previous);
    ::unsetenv("VARDENNE_GPU_USER_DIR");
    ASSERT_TRUE(fs::is_directory(folder / "user" / "captures"));
    // The distance between a directory iterator and the end iterator is the number of entries,
    // here the one capture.
    EXPECT_EQ(std::distance(fs::directory_iterator{folder / "user" / "captures"},
                            fs::directory_iterator{}),
              1);

    // With a user folder: its "captures".
    ::setenv("VARDENNE_GPU_USER_DIR", (folder / "gpu_user").c_str(), 1);
    // A frame without any work still produces a file.
    Capture([] {});
    ::unsetenv("VARDENNE_GPU_USER_DIR");
    EXPECT_EQ(std::distance(fs::directory_iterator{folder / "gpu_user" / "captures"},
                            fs::directory_iterator{}),
              1);
}

TEST_F(FrameCaptureTest, AFolderThatCannotBeMadeFailsTheCaptureAndEndsIt) {
    fs::create_directories(folder);
    // A regular file in the middle of the path makes creating the folder fail whatever rights the
    // process has, which permission bits would not do for root.
    std::ofstream{folder / "plain_file"} << "x";
    ::setenv("VARDENNE_CAPTURE_DIR", (folder / "plain_file" / "below").c_str(), 1);
    Capture([] { FrameCapture::Dispatch(0xC, 1, 1, 1); });
    EXPECT_FALSE(FrameCapture::Active());
    const std::string result = FrameCapture::LastResult();
    // rfind with position 0 tests for a prefix; the rest of the name holds the time and cannot be
    // known here.
    EXPECT_EQ(result.rfind("Capture failed: cannot write " +
                               (folder / "plain_file" / "below" / "frame_").string(),
                           0),
              0u)
        << result;

    // Nothing is retried; the next request captures normally.
    ::setenv("VARDENNE_CAPTURE_DIR", folder.c_str(), 1);
    Capture([] {});
    EXPECT_EQ(FrameCapture::LastResult().rfind("Frame captured (0 passes): ", 0), 0u);
}

TEST(FrameCaptureDisplay, BuffersAreRememberedOnceBeyondTheLockFreeSlots) {
    // Registered buffers outlast the test that added them, so the addresses here must differ from
    // the 0x60... and 0x61... ranges of the threaded test.
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(0x7000000000));
    // The second round registers the same twenty addresses again, and the lookups must still give
    // the same answers.
    for (u32 round = 0; round < 2; ++round) {
        for (u32 i = 0; i < 20; ++i) {
            FrameCapture::AddDisplayBuffer(0x7000000000 + i * 0x100000);
        }
    }
    for (u32 i = 0; i < 20; ++i) {
        EXPECT_TRUE(FrameCapture::IsDisplayBuffer(0x7000000000 + i * 0x100000)) << i;
    }
    // One step past the last registered address, i = 19.
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(0x7000000000 + 20 * 0x100000));
    // A lookup matches the exact start address, not an address inside a buffer.
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(0x7000000001));
}

// The threads that meet in the capture, as in a running game: the flip thread reports some
// thousand flips, a guest thread registers display buffers and asks for a capture every hundred
// flips or so, each once the one before it has been written, and the recording thread polls and
// feeds every hook. Built with ThreadSanitizer in an entry of its own.
TEST_F(FrameCaptureTest, FlipGuestAndRecordingThreadsWriteOneFilePerRequest) {
    constexpr u64 MinFlips = 2000;
    constexpr u32 Requests = 16;
    constexpr VAddr Front = 0x6000000000, Back = 0x6000100000, Registered = 0x6100000000;
    // The stop order runs in one direction: requests_done lets the flip thread finish, and
    // flips_done then ends the recording thread. Flips and polls therefore go on as long as the
    // guest side still waits for a file.
    std::atomic<bool> requests_done{false};
    std::atomic<bool> flips_done{false};
    std::atomic<u64> flipped{0};
    std::atomic<u64> display_misses{0};
    FrameCapture::AddDisplayBuffer(Front);
    FrameCapture::AddDisplayBuffer(Back);

    std::thread flip_thread{[&] {
        // Runs past MinFlips if needed, because a pending request can only be armed and finished
        // by further flips.
        for (u64 n = 0; n < MinFlips || !requests_done.load(); ++n) {
            // Two addresses in turn, as with double buffering; each file must name one of them.
            FrameCapture::OnFlip(n % 2 == 0 ? Front : Back);
            flipped.store(n + 1);
            std::this_thread::sleep_for(std::chrono::microseconds{50});
        }
        flips_done.store(true);
    }};
    std::thread recording_thread{[&] {
        const VideoCore::ImageInfo color = Image(0x4000);
        const VideoCore::ImageInfo texture = Image(0x5000, 8, 8);
        const float value = 1.0f;
        while (!flips_done.load()) {
            FrameCapture::Poll();
            // Active is also true when a capture is armed or has ended without being written, so
            // the hooks are called in those states as well as while recording.
            if (FrameCapture::Active()) {
                FrameCapture::Sampled(texture, false);
                FrameCapture::Buffer(0xF, 0, 0x9000, &value, 4);
                Pass(&color, nullptr, "census");
                FrameCapture::Draw(0xA, 0xB, 3, 1);
                FrameCapture::Dispatch(0xC, 1, 1, 1);
                FrameCapture::Note("\n  note");
            }
            // Front was registered before the threads started, so a lookup must find it even while
            // the guest side adds further buffers.
            if (!FrameCapture::IsDisplayBuffer(Front)) {
                display_misses.fetch_add(1);
            }
            std::this_thread::yield();
        }
        // Handles a flip that came after the last poll of the loop.
        FrameCapture::Poll();
    }};

    // The guest side, on this thread.
    u32 written = 0;
    for (u32 request = 0; request < Requests; ++request) {
        // Spreads the requests over the run: the first waits for 2000 / 17 = 117 flips, the last
        // for 16 * 2000 / 17 = 1882, still below MinFlips.
        while (flipped.load() < (request + 1) * MinFlips / (Requests + 1)) {
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        }
        for (u32 i = 0; i < 2; ++i) {
            // Two new addresses per request, indices 0 to 31 over the 16 requests, which the last
            // loop of the test looks up.
            FrameCapture::AddDisplayBuffer(Registered + (request * 2 + i) * 0x100000);
        }
        FrameCapture::Request();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        // This works because Request has already replaced the result of the previous capture;
        // otherwise the old "Frame captured" text would end the wait at once.
        while (FrameCapture::LastResult().rfind("Frame captured (", 0) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        }
        if (FrameCapture::LastResult().rfind("Frame captured (", 0) != 0) {
            // Leaves the loop instead of the test: returning with threads that are not joined
            // would end the process through std::terminate.
            break;
        }
        ++written;
    }
    // Must also be set after an early break, or the flip thread would run on and the join below
    // would not return.
    requests_done.store(true);
    flip_thread.join();
    recording_thread.join();

    EXPECT_EQ(written, Requests);
    EXPECT_GE(flipped.load(), MinFlips);
    EXPECT_EQ(display_misses.load(), 0u);
    const std::vector<fs::path> files = Files();
    // Many captures can fall within one second, so this also checks that their names do not
    // overwrite each other.
    EXPECT_EQ(files.size(), Requests);
    const std::string front = fmt::format("presented buffer {:#x}\n", Front);
    const std::string back = fmt::format("presented buffer {:#x}\n", Back);
    for (const fs::path& file : files) {
        const std::string text = ReadText(file);
        // Includes the line break, so a cut-off address does not match. Without a line break, npos
        // + 1 wraps to 0 and the empty text fails the check.
        const std::string first = text.substr(0, text.find('\n') + 1);
        EXPECT_TRUE(first == front || first == back) << file << "\n" << text;
    }
    for (u32 i = 0; i < Requests * 2; ++i) {
        EXPECT_TRUE(FrameCapture::IsDisplayBuffer(Registered + i * 0x100000)) << i;
    }
}

// VARDENNE_CAPTURE_TRIGGER names TRIGGER_PATH in this suite's own test entry; its folder is
// made for each test.
class FrameCaptureTrigger : public FrameCaptureTest {
protected:
    void SetUp() override {
        FrameCaptureTest::SetUp();
        const fs::path parent = fs::path{TRIGGER_PATH}.parent_path();
        // The test that links this folder to /proc/self may have stopped before removing the link.
        // Only the link is removed, and a real folder can then be made in its place.
        if (fs::is_symlink(parent)) {
            fs::remove(parent);
        }
        fs::create_directories(parent);
    }
};

TEST_F(FrameCaptureTrigger, AnExistingTriggerFileArmsOnceAndIsRemoved) {
    const fs::path trigger{TRIGGER_PATH};
    // Clears whatever an earlier test left at the path, so the first flip shows that nothing arms
    // without a trigger.
    fs::remove_all(trigger);
    Flip();
    EXPECT_FALSE(FrameCapture::Active());
    // The file has no content; that it exists is enough to arm.
    std::ofstream{trigger} << "";
    Flip();
    EXPECT_TRUE(FrameCapture::Active());
    // The flip that arms also removes the file, before any poll, so the flips after the capture
    // find nothing to arm them.
    EXPECT_FALSE(fs::exists(trigger));
    FrameCapture::Poll();
    Flip();
    FrameCapture::Poll();
    EXPECT_EQ(Files().size(), 1u);
    Flip();
    FrameCapture::Poll();
    EXPECT_FALSE(FrameCapture::Active());
}

TEST_F(FrameCaptureTrigger, APendingRequestArmsAndLeavesTheTriggerFileInPlace) {
    const fs::path trigger{TRIGGER_PATH};
    std::ofstream{trigger} << "";
    // With both a request and a trigger file present, the request arms the capture and the file is
    // not used up.
    FrameCapture::Request();
    Flip();
    EXPECT_TRUE(FrameCapture::Active());
    EXPECT_TRUE(fs::exists(trigger));
    FrameCapture::Poll();
    Flip(); // recording: the trigger is not looked at
    EXPECT_TRUE(fs::exists(trigger));
    FrameCapture::Poll();
    // Has to go before another flip, which would find the file while idle and arm a second
    // capture.
    fs::remove(trigger);
    EXPECT_EQ(Files().size(), 1u);
}

// A link arms once and only the link goes, whatever it names.
TEST_F(FrameCaptureTrigger, ALinkArmsOnceAndOnlyTheLinkIsRemoved) {
    const fs::path trigger{TRIGGER_PATH};
    const fs::path elsewhere = trigger.parent_path() / "frame_capture.elsewhere";
    // One kind of link target: make creates it, and kept tells after the capture that it was not
    // touched.
    struct Case {
        const char* name;
        std::function<void()> make;  // what the link names
        std::function<bool()> kept;  // that it is still there, unchanged
    };
    const Case cases[] = {
        {"a file", [&] { std::ofstream{elsewhere} << "kept"; },
         [&] { return ReadText(elsewhere) == "kept"; }},
        {"a folder", [&] { fs::create_directories(elsewhere / "inside"); },
         [&] { return fs::is_directory(elsewhere / "inside"); }},
        {"nothing", [] {}, [&] { return !fs::exists(fs::symlink_status(elsewhere)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all on a link deletes the link itself and does not follow it.
        fs::remove_all(trigger);
        fs::remove_all(elsewhere);
        c.make();
        fs::create_symlink(elsewhere, trigger);
        Flip();
        EXPECT_TRUE(FrameCapture::Active());
        // symlink_status looks at the link itself. A plain exists follows it and would report
        // false for a link to nothing even if the link were still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(trigger)));
        EXPECT_TRUE(c.kept());
        FrameCapture::Poll();
        Flip();
        FrameCapture::Poll();
        Flip(); // the link is gone: nothing more
        FrameCapture::Poll();
        EXPECT_FALSE(FrameCapture::Active());
        EXPECT_TRUE(c.kept());
    }
    // One capture for each of the three link targets.
    EXPECT_EQ(Files().size(), 3u);
    fs::remove_all(elsewhere);
}

// A folder (empty or not) or a named pipe at the trigger path is reported once while it stays,
// never arms and is never removed; a request still arms.
TEST_F(FrameCaptureTrigger, WhatIsNotAFileNeverArmsAndIsReportedOnce) {
    const fs::path trigger{TRIGGER_PATH};
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"an empty folder", [&] { fs::create_directories(trigger); }},
        {"a folder with a file", [&] {
             fs::create_directories(trigger);
             std::ofstream{trigger / "inside"} << "x";
         }},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(trigger.c_str(), 0600), 0); }},
    };
    const std::string report = "Frame capture: trigger " + trigger.string() +
                               " is not a file; ignored\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(trigger);
        // A flip with nothing at the path lets the next object be reported again; each case
        // expects its own report although the path is the same.
        Flip(); // nothing there
        c.make();
        // Compared after the flips to show that the object is still there and of the same kind.
        const fs::file_type type = fs::symlink_status(trigger).type();
        ::testing::internal::CaptureStdout();
        // Four flips meet the same object, and the output must hold the report exactly once.
        for (u32 flip = 0; flip < 4; ++flip) {
            Flip();
            EXPECT_FALSE(FrameCapture::Active());
            FrameCapture::Poll();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), report);
        EXPECT_EQ(fs::symlink_status(trigger).type(), type);
    }
    EXPECT_TRUE(Files().empty());

    // A request arms while the pipe stays; the pipe is still not reported again.
    ::testing::internal::CaptureStdout();
    FrameCapture::Request();
    Flip();
    EXPECT_TRUE(FrameCapture::Active());
    FrameCapture::Poll();
    Flip();
    FrameCapture::Poll();
    // The capture is over, so this flip looks at the path again; the pipe has been there since its
    // first report and stays unmentioned.
    Flip();
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("is not a file"), std::string::npos);
    EXPECT_EQ(Files().size(), 1u);

    // Replaced by a file, the trigger arms again.
    fs::remove_all(trigger);
    // Nothing flips between removing the pipe and creating the file, so the change from one to the
    // other must be noticed without an empty path in between.
    std::ofstream{trigger} << "";
    Flip();
    EXPECT_TRUE(FrameCapture::Active());
    EXPECT_FALSE(fs::exists(trigger));
    FrameCapture::Poll();
    Flip();
    FrameCapture::Poll();
    EXPECT_EQ(Files().size(), 2u);
}

// A file whose name cannot be removed never arms either, or it would start a capture at every
// flip: here the process's own status file, the trigger's folder made a link to /proc/self.
TEST_F(FrameCaptureTrigger, AFileThatCannotBeRemovedNeverArmsAndIsReportedOnce) {
    const fs::path trigger{TRIGGER_PATH};
    const fs::path parent = trigger.parent_path();
    // Only with this name does the trigger point at /proc/self/status once its folder is linked to
    // /proc/self.
    ASSERT_EQ(trigger.filename(), "status");
    fs::remove_all(parent);
    fs::create_directory_symlink("/proc/self", parent);
    // It has to be a regular file, or the flips would take the "is not a file" path instead of the
    // failed removal tested here.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(trigger)));
    ::testing::internal::CaptureStdout();
    for (u32 flip = 0; flip < 4; ++flip) {
        Flip();
        EXPECT_FALSE(FrameCapture::Active());
        FrameCapture::Poll();
    }
    // Comparing the whole output shows one report for the four flips and no message of another
    // kind.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Frame capture: trigger " + trigger.string() + " cannot be removed; ignored\n");
    // Removes the link and not what it names; SetUp makes a real folder again for the next test.
    fs::remove(parent);
    EXPECT_TRUE(Files().empty());
}

} // namespace
} // namespace Vulkan

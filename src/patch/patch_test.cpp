/*
 * Runs both image edits on byte vectors that stand for the loaded image, with small segment and
 * relocation tables. Well-formed patch files come from the outside tool's script, malformed ones
 * are put together byte by byte. Successful runs are judged by the printed summary and the image
 * bytes. Refusals end the process, so they run as death tests and are judged by exit code and
 * message.
 */
#include "patch/patch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/boot_file.h"

namespace {

namespace fs = std::filesystem;
using runtime::Reloc;
using runtime::Segment;

constexpr uint64_t kBase = 0x400000;  // the image address the patch's pointers are relative to
// The segments adjoin at 0x4000 and together fill the 0x8000-byte image, so an entry across 0x4000
// lies inside the image but in no single segment.
const Segment kSegments[] = {
    {0x0000, 0x4000, runtime::kSegExecute | runtime::kSegRead},
    {0x4000, 0x4000, runtime::kSegRead | runtime::kSegWrite},
};
// Two slots of different kinds: a patch may replace the image pointer at 0x4010 but must leave the
// function slot at 0x4020 alone.
const Reloc kRelocs[] = {
    {0x4010, runtime::kRelocImage, 0, 0},
    {0x4020, runtime::kRelocFunction, 0, 0},
};

class PatchTest : public testing::Test {
protected:
    void SetUp() override {
        // The image is refilled for each test with 0xEE, a value the patches here do not write, so
        // untouched bytes can be recognised.
        image_.assign(0x8000, 0xEE);
        // The process id keeps test processes that run at the same time out of each other's files.
        dir_ = fs::temp_directory_path() / ("patch_test." + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A patch file written by the outside tool's stand-in.
    std::string Tool(const std::string& name, const std::string& arguments) {
        const fs::path path = dir_ / name;
        const std::string command = std::string(VARDENNE_PYTHON) + " " + VARDENNE_PS4BOOT + " patch -o " +
                                    path.string() + " --base " + std::to_string(kBase) + " " + arguments;
        EXPECT_EQ(system(command.c_str()), 0) << command;
        return path.string();
    }
    // A malformed file, by hand.
    std::string Raw(const std::string& name, uint64_t count, const std::vector<std::pair<uint64_t, std::string>>& entries,
                    const std::string& tail = "") {
        // `count` is given apart from `entries`, so the header can promise more entries than
        // follow; `tail` adds bytes that belong to no entry built here.
        std::string bytes = "G3PATCH2";
        auto u64 = [&](uint64_t v) {
            // Lowest byte first, the order in which `ApplyFile` reads its numbers.
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
        };
        u64(kBase);
        u64(count);
        for (const auto& [offset, data] : entries) {
            u64(offset);
            u64(data.size());
            bytes += data;
        }
        bytes += tail;
        const fs::path path = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is used.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    void Apply(const std::string& path) {
        patch::Apply(path.c_str(), image_.data(), kSegments, 2, kRelocs, 2);
    }
    uint64_t Word(uint64_t offset) const {
        uint64_t value;
        memcpy(&value, image_.data() + offset, 8);
        return value;
    }

    std::vector<uint8_t> image_;
    fs::path dir_;
};

TEST_F(PatchTest, AppliesWritesAndRebasesPointers) {
    // Two data bytes and one eight-byte pointer make the 10 bytes in two writes expected below.
    // Only the pointer falls on a relocation slot, so one rebase is counted.
    const std::string path = Tool("good.patch", "--write 0x100=0102 --pointer 0x4010=0x180");
    testing::internal::CaptureStdout();
    Apply(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Patches: 2 writes, 10 bytes applied, 1 pointers rebased\n");
    EXPECT_EQ(image_[0x100], 0x01);
    EXPECT_EQ(image_[0x101], 0x02);
    EXPECT_EQ(image_[0x102], 0xEE);
    EXPECT_EQ(Word(0x4010), reinterpret_cast<uint64_t>(image_.data()) + 0x180) << "points into the loaded image";

    testing::internal::CaptureStdout();
    Apply(Tool("empty.patch", ""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Patches: 0 writes, 0 bytes applied, 0 pointers rebased\n");

    // The longest entry, filling a segment's last 4096 bytes exactly.
    testing::internal::CaptureStdout();
    // 0x3000 + 4096 is 0x4000, the segment's end, so this entry meets the length limit and the
    // segment limit at once.
    Apply(Raw("full.patch", 1, {{0x3000, std::string(4096, 'x')}}));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(image_[0x3FFF], 'x');
}

TEST_F(PatchTest, RefusesWhatTheImageCannotTake) {
    // "short data" announces four bytes at 0x100 but supplies only "ab". "import slot" covers its
    // slot whole and is refused for the slot's kind. "outside" holds 0x500000, which is offset
    // 0x100000 from the base and far beyond the 0x8000-byte image; "below base" holds zero.
    struct Case {
        const char* name;
        std::string path;
        const char* message;
    } cases[] = {
        {"long", Raw("long.patch", 1, {{0x100, std::string(4097, 'x')}}), "ERROR: bad patch entry"},
        {"across", Raw("across.patch", 1, {{0x3FFC, std::string(8, 'x')}}), "ERROR: bad patch entry"},
        {"short data", Raw("short.patch", 1, {}, std::string("\x00\x01\0\0\0\0\0\0\x04\0\0\0\0\0\0\0ab", 18)),
         "ERROR: bad patch entry"},
        {"half slot", Tool("half.patch", "--write 0x4014=AABBCCDD"), "ERROR: patch overlaps a relocation"},
        {"import slot", Tool("import.patch", "--write 0x4020=0000000000000000"), "ERROR: patch overlaps a relocation"},
        {"outside", Raw("outside.patch", 1, {{0x4010, std::string("\x00\x00\x50\x00\x00\x00\x00\x00", 8)}}),
         "ERROR: patch writes a pointer outside the image"},
        {"below base", Raw("below.patch", 1, {{0x4010, std::string(8, '\0')}}),
         "ERROR: patch writes a pointer outside the image"},
        {"trailing", Raw("trailing.patch", 0, {}, "!"), "ERROR: trailing data in patch file"},
        {"truncated", Raw("truncated.patch", 2, {}), "ERROR: truncated boot file"},
    };
    for (const auto& c : cases) {
        // Each case runs in a child process, so entries applied or refused there do not alter this
        // process's image for the next case.
        EXPECT_EXIT(Apply(c.path), testing::ExitedWithCode(1), c.message) << c.name;
    }
    const fs::path bad_magic = dir_ / "magic.patch";
    // The 16 zero bytes complete the header with a zero base and count, so only the magic can
    // cause the refusal.
    std::ofstream(bad_magic) << "G3PATCH1" << std::string(16, '\0');
    EXPECT_EXIT(Apply(bad_magic.string()), testing::ExitedWithCode(1), "ERROR: invalid patch file");
    // This one already ends in `Open`, whose longer line begins with the same words.
    EXPECT_EXIT(Apply((dir_ / "missing").string()), testing::ExitedWithCode(1), "ERROR: invalid patch file");
}

// Four loads are planted and two may change. The count alone would not show which, so the bytes of
// all four are checked too.
TEST(TcbLoads, RedirectedOnlyInsideExecutableSegments) {
    const uint8_t load[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0};
    std::vector<uint8_t> image(0x300, 0x90);
    memcpy(&image[0x10], load, 9);
    // 0x19 is 0x10 + 9, so the scan must resume exactly behind a match to find this load.
    memcpy(&image[0x19], load, 9);   // right behind the first
    // Its nine bytes end at 0x104. Both segments around 0x100 are executable, yet neither holds
    // the load whole.
    memcpy(&image[0xFB], load, 9);   // straddles the end of the first segment
    memcpy(&image[0x210], load, 9);  // in a segment that does not execute
    const Segment segments[] = {
        {0x000, 0x100, runtime::kSegExecute | runtime::kSegRead},
        {0x100, 0x100, runtime::kSegExecute | runtime::kSegRead},
        {0x200, 0x100, runtime::kSegRead},
    };
    EXPECT_EQ(patch::RedirectTcbLoads(image.data(), segments, 3, 0x1488), 2u);
    uint32_t displacement;
    // Displacements start five bytes into a load: 0x10 + 5 is 0x15, and 0x19 + 5 is 0x1E.
    memcpy(&displacement, &image[0x15], 4);
    EXPECT_EQ(displacement, 0x1488u);
    memcpy(&displacement, &image[0x1E], 4);
    EXPECT_EQ(displacement, 0x1488u);
    EXPECT_EQ(memcmp(&image[0xFB], load, 9), 0);
    EXPECT_EQ(memcmp(&image[0x210], load, 9), 0);
}

}  // namespace

// PNG loading against libpng's simplified API as the oracle, on pictures that ffmpeg makes at
// test time; oversized headers are refused before anything is decoded, and so is every picture
// when FFmpeg's decoder library is damaged.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "common/tests/scratch_folder.h"
#include "ffmpeg/ffmpeg_load.h"
#include "shim/ps4_png.h"

// The crafted-header test copies this POSIX process environment into its child, so the child runs
// with the same search paths and settings as the parent.
extern char** environ;

namespace png_test {
namespace {

namespace fs = std::filesystem;

const fs::path& Dir() {
    // Built on the first call and kept until the process ends. All tests of one process therefore
    // share the folder, and their file names must differ.
    static const common::test::ScratchFolder folder("vardenne-png-");
    return folder.path();
}

// Makes a one-frame PNG with ffmpeg from a lavfi source.
fs::path MakePng(const std::string& name, const std::string& source, const std::string& pix_fmt) {
    const fs::path path = Dir() / (name + ".png");
    // The lavfi test sources have no end of their own, so "-frames:v 1" is what lets the command
    // finish; "-y" overwrites an existing file without asking.
    const std::string command = "ffmpeg -v error -y -f lavfi -i '" + source +
                                "' -frames:v 1 -pix_fmt " + pix_fmt + " '" + path.string() + "'";
    // A failed command is recorded but does not stop the test; the path is returned anyway, and
    // the load in the caller then has no good picture to read.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
}

// One read fills just one of the two vectors, chosen by the sixteen_bit argument; the other stays
// empty.
struct Oracle {
    int width = 0;
    int height = 0;
    std::vector<u8> rgba;    // 8-bit reads
    std::vector<u16> rgba16; // linear 16-bit reads
};

// Reads in libpng's two steps: the first parses the header and gives the size, the second converts
// the pixels into the buffer. If the first step fails, the result has zero width and height, so
// the callers' size checks do not match a decoded picture.
Oracle ReadWithLibpng(const fs::path& path, bool sixteen_bit) {
    Oracle oracle;
    png_image image{};
    // libpng refuses an image record whose version field does not match, so it is set before the
    // first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << "libpng: " << image.message;
        return oracle;
    }
    // Set between the two steps, this asks libpng to convert whatever the file holds, palette or
    // gray included, to four channels.
    image.format = sixteen_bit ? PNG_FORMAT_LINEAR_RGB_ALPHA : PNG_FORMAT_RGBA;
    oracle.width = static_cast<int>(image.width);
    oracle.height = static_cast<int>(image.height);
    if (sixteen_bit) {
        // PNG_IMAGE_SIZE counts bytes and each element here has two: 40x24 pixels with four 16-bit
        // channels are 7680 bytes, or 3840 elements.
        oracle.rgba16.resize(PNG_IMAGE_SIZE(image) / 2);
        png_image_finish_read(&image, nullptr, oracle.rgba16.data(), 0, nullptr);
    } else {
        oracle.rgba.resize(PNG_IMAGE_SIZE(image));
        png_image_finish_read(&image, nullptr, oracle.rgba.data(), 0, nullptr);
    }
    png_image_free(&image);
    return oracle;
}

// Each picture is decoded by both readers. Sizes are asserted first, because the pixel comparison
// indexes both buffers with the same counter. The 8-bit cases must match byte for byte; the 16-bit
// case is scaled down and may differ slightly.
TEST(Png, DecodesLikeLibpng) {
    struct Case {
        const char* name;
        const char* source;
        const char* pix_fmt;
        bool sixteen_bit;
    };
    // The sizes and formats vary the row layout: 33 RGB pixels make rows of 99 bytes, so a decoder
    // that confuses padded row length with picture width shows up here.
    const Case cases[] = {
        {"rgba", "testsrc=size=96x64,format=rgba,geq=r='X*2':g='Y*3':b='128':a='X+Y'", "rgba", false},
        {"pal8", "testsrc=size=80x48", "pal8", false},
        {"gray", "testsrc=size=64x40", "gray", false},
        {"rgb24", "testsrc=size=33x17", "rgb24", false},
        // 16-bit channels without alpha: libpng reads them unchanged as linear 16-bit values.
        {"rgb48", "testsrc=size=40x24", "rgb48be", true},
    };
    for (const Case& c : cases) {
        const fs::path path = MakePng(c.name, c.source, c.pix_fmt);
        Ps4Png::Image image;
        ASSERT_TRUE(Ps4Png::LoadRgba(path.c_str(), image)) << c.name;
        const Oracle oracle = ReadWithLibpng(path, c.sixteen_bit);
        ASSERT_EQ(image.width, oracle.width) << c.name;
        ASSERT_EQ(image.height, oracle.height) << c.name;
        // The cast comes first so that the product is computed in size_t rather than int.
        ASSERT_EQ(image.rgba.size(), static_cast<std::size_t>(image.width) * image.height * 4);
        if (!c.sixteen_bit) {
            EXPECT_TRUE(image.rgba == oracle.rgba) << c.name;
            continue;
        }
        int worst = 0;
        for (std::size_t i = 0; i < image.rgba.size(); ++i) {
            // Scales 0..65535 to 0..255 with rounding to nearest: 32768 * 255 + 32767 is 8388607,
            // and divided by 65535 that gives 128. The largest sum, 16744192, fits an int.
            const int expected = (oracle.rgba16[i] * 255 + 32767) / 65535;
            worst = std::max(worst, std::abs(static_cast<int>(image.rgba[i]) - expected));
        }
        // One step of difference is accepted, since two correct 16-to-8-bit conversions may round
        // differently.
        EXPECT_LE(worst, 1) << c.name;
    }
}

TEST(Png, SizeLimits) {
    struct Case {
        const char* size;
        bool decodes;
    };
    // The limit is 4096 on each side, not on the area: 4097x8 is refused although it has far fewer
    // pixels than 4096x4096, which decodes.
    for (const Case& c : {Case{"4096x4096", true}, Case{"4096x8", true}, Case{"4097x8", false},
                          Case{"8x4097", false}}) {
        const fs::path path =
            MakePng(std::string{"solid"} + c.size, std::string{"color=c=0x336699:size="} + c.size + ",format=rgb24", "rgb24");
        Ps4Png::Image image;
        EXPECT_EQ(Ps4Png::LoadRgba(path.c_str(), image), c.decodes) << c.size;
        if (c.decodes) {
            const Oracle oracle = ReadWithLibpng(path, false);
            EXPECT_EQ(image.width, oracle.width);
            EXPECT_EQ(image.height, oracle.height);
            EXPECT_TRUE(image.rgba == oracle.rgba) << c.size;
        } else {
            EXPECT_EQ(image.width, 0);
            EXPECT_TRUE(image.rgba.empty());
        }
    }
}

TEST(Png, NotAPngIsFalseAndEmpty) {
    const fs::path empty = Dir() / "empty.png";
    std::ofstream{empty}.close();
    const fs::path text = Dir() / "text.png";
    std::ofstream{text} << "not a picture at all";
    Ps4Png::Image image;
    // A stale width is planted so that the first failing load must clear the record, not merely
    // leave it alone.
    image.width = 7;
    EXPECT_FALSE(Ps4Png::LoadRgba(empty.c_str(), image));
    EXPECT_EQ(image.width, 0);
    EXPECT_FALSE(Ps4Png::LoadRgba(text.c_str(), image));
    EXPECT_FALSE(Ps4Png::LoadRgba((Dir() / "missing.png").c_str(), image));
    EXPECT_FALSE(Ps4Png::LoadRgba(nullptr, image));
    const u8 byte = 0;
    // A valid pointer with no bytes and a null pointer with a length are separate cases; both must
    // return false.
    EXPECT_FALSE(Ps4Png::DecodeRgba(&byte, 0, image));
    EXPECT_FALSE(Ps4Png::DecodeRgba(nullptr, 16, image));
    EXPECT_TRUE(image.rgba.empty());
}

// The file the dynamic loader finds for a library name.
std::string RealFile(const char* name) {
    // dlopen applies the loader's own search order, and the link map then tells which file it
    // picked. An unknown library gives an empty string, which the caller notices because it reads
    // no bytes.
    void* const handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    link_map* map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
    return map->l_name;
}

// With a libavcodec cut short in front of the loader's folders, a picture that decodes in a
// whole process is refused, one line names the library, and the process goes on.
TEST(Png, APictureWithoutAWholeDecoderLibraryIsRefusedInOneLine) {
    std::vector<u8> pixels(4 * 4 * 4, 200);
    png_image written{};
    written.version = PNG_IMAGE_VERSION;
    written.width = 4;
    written.height = 4;
    written.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // This libpng macro takes the record and the size by name, not by address, and does a dry run
    // to learn the size. The second call writes the bytes, and the resize below keeps just what
    // was written.
    ASSERT_TRUE(png_image_write_get_memory_size(written, size, 0, pixels.data(), 0, nullptr));
    std::vector<u8> png(size);
    ASSERT_TRUE(png_image_write_to_memory(&written, png.data(), &size, 0, pixels.data(), 0, nullptr));
    png.resize(size);
    // library_name wants an index while avcodec is a bit mask, so the trailing zeros are counted:
    // a mask of 8 would give index 3.
    const std::string codec = ffmpeg_load::library_name(static_cast<std::size_t>(__builtin_ctz(ffmpeg_load::avcodec)));
    // The test makes the folder; the process that runs the check finds it again and makes nothing.
    if (std::getenv("VARDENNE_PNG_CUT_CODEC") == nullptr) {
        Ps4Png::Image whole;
        // Shows that these bytes decode with the whole library, so a refusal in the child can only
        // come from the cut one.
        ASSERT_TRUE(Ps4Png::DecodeRgba(png.data(), png.size(), whole));
        std::ifstream in{RealFile(codec.c_str()), std::ios::binary};
        std::string bytes{std::istreambuf_iterator<char>{in}, {}};
        // Stops here if the library was not found or is implausibly small; half of an empty file
        // would prove nothing.
        ASSERT_GT(bytes.size(), 4096u);
        bytes.resize(bytes.size() / 2);
        fs::create_directories(Dir() / "cut");
        std::ofstream{Dir() / "cut" / codec, std::ios::binary} << bytes;
        // Hands the folder to the re-executed child, which runs this test body again from the top
        // and must skip the setup above.
        setenv("VARDENNE_PNG_CUT_CODEC", (Dir() / "cut").c_str(), 1);
    }
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string library_path = std::getenv("LD_LIBRARY_PATH") != nullptr ? std::getenv("LD_LIBRARY_PATH") : "";
    // The dynamic loader reads this variable when a process starts, so it takes effect in the
    // child and not in this process, which has already loaded the whole library.
    setenv("LD_LIBRARY_PATH", std::getenv("VARDENNE_PNG_CUT_CODEC"), 1);
    // The "threadsafe" style starts the test binary afresh instead of only forking; a plain fork
    // would inherit the decoder library that is already loaded here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second decode runs only if the first was refused. The expression must match the whole
    // error output, so a second line from the second refusal would fail the test.
    EXPECT_EXIT(
        {
            Ps4Png::Image image;
            const bool decoded = Ps4Png::DecodeRgba(png.data(), png.size(), image) ||
                                 Ps4Png::DecodeRgba(png.data(), png.size(), image);
            std::_Exit(!decoded && image.rgba.empty() && image.width == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        testing::MatchesRegex("Runtime: " + codec + " is damaged: [^\n]*; the game goes on without what needs it\n"));
    setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
    unsetenv("VARDENNE_PNG_CUT_CODEC");
}

// A PNG whose header declares 60000 x 60000 pixels, with a small valid data chunk.
std::vector<u8> CraftedHuge() {
    std::vector<u8> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // PNG stores numbers with the high byte first: 60000 is written as 00 00 EA 60.
    auto put32 = [&](u32 v) {
        for (int s = 24; s >= 0; s -= 8) {
            png.push_back(static_cast<u8>(v >> s));
        }
    };
    // The length counts the data alone, while the checksum covers type and data but not the
    // length; that is why start is taken after the length is written. The empty IEND chunk gets
    // length 0 and a checksum over its four type letters.
    auto chunk = [&](const char* type, const std::vector<u8>& data) {
        put32(static_cast<u32>(data.size()));
        const std::size_t start = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        put32(static_cast<u32>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
    };
    std::vector<u8> header;
    for (const u32 v : {60000u, 60000u}) {
        for (int s = 24; s >= 0; s -= 8) {
            header.push_back(static_cast<u8>(v >> s));
        }
    }
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA
    chunk("IHDR", header);
    // One filter byte and one RGBA pixel, where the declared size would need 60000 rows of 240001
    // bytes.
    const u8 row[5] = {0, 1, 2, 3, 4};
    std::vector<u8> compressed(64);
    // Holds the buffer's capacity on the way in and the compressed length on the way out.
    uLongf length = compressed.size();
    compress(compressed.data(), &length, row, sizeof(row));
    compressed.resize(length);
    chunk("IDAT", compressed);
    chunk("IEND", {});
    return png;
}

// Run in a fresh process by the test below, so its peak memory is its own.
TEST(PngCrafted, Child) {
    if (std::getenv("PNG_CRAFTED_CHILD") == nullptr) {
        GTEST_SKIP() << "run by PngCrafted.HugeHeaderIsRefusedWithoutItsMemory";
    }
    const std::vector<u8> png = CraftedHuge();
    Ps4Png::Image image;
    EXPECT_FALSE(Ps4Png::DecodeRgba(png.data(), png.size(), image));
    EXPECT_TRUE(image.rgba.empty());
    // The peak resident size of this process image (VmHWM starts over at exec).
    std::ifstream status{"/proc/self/status"};
    // Stays at -1 if the VmHWM line is absent, so the check below fails instead of passing on no
    // data.
    long peak_kb = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // Skips the six characters of "VmHWM:"; strtol passes over the blanks and stops before
            // the unit.
            peak_kb = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    ASSERT_GT(peak_kb, 0);
    // The limit is 64 MiB, while the declared picture would take 14,400,000,000 bytes as RGBA.
    EXPECT_LT(peak_kb, 64 * 1024) << "peak kB";
}

TEST(PngCrafted, HugeHeaderIsRefusedWithoutItsMemory) {
    // The link is resolved by the new process just before exec, while it still runs this binary,
    // so it leads to the same test program.
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=PngCrafted.Child";
    char* argv[] = {self.data(), filter.data(), nullptr};
    // Without this variable the child would skip its test and still exit with 0, and this test
    // would pass without checking anything.
    std::vector<std::string> env_text{"PNG_CRAFTED_CHILD=1"};
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    // Pointers are taken only once env_text is complete, since growing that vector moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null, so its test report does not mix with this
    // one.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code to read, so it counts as a failure here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's decode or its peak memory failed";
}

} // namespace
} // namespace png_test

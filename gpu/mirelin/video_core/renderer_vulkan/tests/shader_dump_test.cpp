// Shader dumps and patches in a temporary user folder (VARDENNE_GPU_USER_DIR), the SPIR-V module
// check, shader names and permutation hashes.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "video_core/renderer_vulkan/vk_shader_dump.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {
namespace {

namespace fs = std::filesystem;
using Shader::HwStage;

fs::path ShaderFolder() {
    return Common::FS::GetUserPath(Common::FS::PathType::ShaderDir);
}

std::vector<u8> Bytes(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream file{path, std::ios::binary};
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool DumpsOn() {
    const char* value = std::getenv("VARDENNE_DUMP_SHADERS");
    return value != nullptr && value[0] == '1';
}

// A module of one OpCapability Shader and one OpMemoryModel Logical GLSL450.
std::vector<u32> SmallModule(u32 version = 0x00010300) {
    return {0x07230203, version, 0, 1, 0, (2u << 16) | 17, 1, (3u << 16) | 14, 0, 1};
}

TEST(ShaderNames, NamesAndPermutationHashes) {
    EXPECT_EQ(GetShaderName(HwStage::Vertex, 0x1234, 2), "vs_0x0000000000001234_2");
    EXPECT_EQ(GetShaderName(HwStage::Vertex, 0x1234), "vs_0x0000000000001234");
    EXPECT_EQ(GetShaderName(HwStage::Fragment, 0xABC, 0), "fs_0x0000000000000abc_0");
    const std::pair<HwStage, const char*> stages[] = {
        {HwStage::Fragment, "fs"}, {HwStage::Vertex, "vs"}, {HwStage::Geometry, "gs"},
        {HwStage::Export, "es"},   {HwStage::Hull, "hs"},   {HwStage::Local, "ls"},
        {HwStage::Compute, "cs"}};
    for (const auto& [stage, name] : stages) {
        EXPECT_EQ(StageShortName(stage), name);
    }
    EXPECT_EQ(PermutationHash(0, 0), 0x9E3779B9ull);
    EXPECT_NE(PermutationHash(0x1234, 0), 0x1234ull) << "even permutation 0 differs from h";
    const u64 h = 0xFFFFFFFFFFFFFFFFull;
    EXPECT_EQ(PermutationHash(h, 5), h ^ ((h << 12) + (h >> 4) + 0x9E3779B9ull + 5));
}

TEST(ShaderNames, WellFormedModules) {
    EXPECT_TRUE(IsWellFormedSpirv(SmallModule()));
    EXPECT_TRUE(IsWellFormedSpirv(SmallModule(0x00010600)));
    EXPECT_FALSE(IsWellFormedSpirv(SmallModule(0x00010700))) << "version 1.7";
    EXPECT_FALSE(IsWellFormedSpirv(SmallModule(0x00020000)));
    std::vector<u32> bad = SmallModule();
    bad[0] = 0x03022307;
    EXPECT_FALSE(IsWellFormedSpirv(bad)) << "magic";
    bad = SmallModule();
    bad[7] = (4u << 16) | 14; // runs one word past the end
    EXPECT_FALSE(IsWellFormedSpirv(bad));
    bad = SmallModule();
    bad.push_back(0); // a zero word count
    EXPECT_FALSE(IsWellFormedSpirv(bad));
    EXPECT_FALSE(IsWellFormedSpirv(std::vector<u32>{0x07230203, 0x00010000, 0, 1}));
}

TEST(ShaderDumps, PatchesAreWholeWordsOrNothing) {
    const fs::path patch = ShaderFolder() / "patch";
    std::error_code ec;
    fs::remove_all(patch, ec);
    EXPECT_FALSE(GetShaderPatch(0xABC, HwStage::Fragment, 0, "spv").has_value());
    EXPECT_TRUE(fs::is_directory(patch)) << "made on every lookup";
    struct Case {
        size_t bytes;
        size_t words;
    };
    for (const Case& c : {Case{10, 2}, Case{3, 0}, Case{0, 0}, Case{8, 2}}) {
        std::vector<u8> data(c.bytes);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<u8>(i + 1);
        }
        WriteBytes(patch / "cs_0x0000000000000001_3.spv", data);
        const auto words = GetShaderPatch(1, HwStage::Compute, 3, "spv");
        ASSERT_TRUE(words.has_value()) << c.bytes;
        EXPECT_EQ(words->size(), c.words) << c.bytes;
        if (c.words >= 1) {
            EXPECT_EQ((*words)[0], 0x04030201u);
        }
    }

    // A well-formed patch replaces the generated words; a malformed one does not.
    std::vector<u32> generated{1, 2, 3};
    const std::vector<u32> module = SmallModule();
    WriteBytes(patch / "vs_0x0000000000000002_0.spv",
               std::vector<u8>(reinterpret_cast<const u8*>(module.data()),
                               reinterpret_cast<const u8*>(module.data() + module.size())));
    EXPECT_TRUE(ApplyShaderPatch(generated, 2, HwStage::Vertex, 0));
    EXPECT_EQ(generated, module);
    WriteBytes(patch / "vs_0x0000000000000002_1.spv", std::vector<u8>(10, 7));
    generated = {1, 2, 3};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ApplyShaderPatch(generated, 2, HwStage::Vertex, 1));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(generated, (std::vector<u32>{1, 2, 3}));
    EXPECT_NE(log.find("vs_0x0000000000000002_1.spv is not a well-formed SPIR-V module"), std::string::npos)
        << log;
    EXPECT_FALSE(ApplyShaderPatch(generated, 3, HwStage::Vertex, 0)) << "no patch";
}

TEST(ShaderDumps, DumpsAreNamedByStageHashAndPermutation) {
    const fs::path dumps = ShaderFolder() / "dumps";
    std::error_code ec;
    fs::remove_all(dumps, ec);
    const std::vector<u32> program{0xBEEF0001, 0xBEEF0002};
    const std::vector<u32> spirv = SmallModule();
    DumpShader(program, 0xABC, HwStage::Fragment, 0, "bin");
    DumpShader(spirv, 0xABC, HwStage::Fragment, 0, "spv");
    DumpShader(program, 0x77, HwStage::Vertex, 0, "copy.bin");
    if (!DumpsOn()) {
        EXPECT_FALSE(fs::exists(dumps)) << "dumping is off: no folder";
        return;
    }
    const auto words = [](const fs::path& path) {
        const std::vector<u8> bytes = Bytes(path);
        std::vector<u32> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    };
    EXPECT_EQ(words(dumps / "fs_0x0000000000000abc_0.bin"), program);
    EXPECT_EQ(words(dumps / "fs_0x0000000000000abc_0.spv"), spirv);
    EXPECT_EQ(words(dumps / "vs_0x0000000000000077_0.copy.bin"), program);
}

TEST(ShaderDumps, AFileWhereAFolderShouldBeIsOneWarning) {
    if (!DumpsOn()) {
        GTEST_SKIP() << "runs with dumping on";
    }
    const fs::path dumps = ShaderFolder() / "dumps";
    const fs::path patch = ShaderFolder() / "patch";
    std::error_code ec;
    fs::remove_all(dumps, ec);
    fs::remove_all(patch, ec);
    WriteBytes(dumps, {1});
    WriteBytes(patch, {1});
    ::testing::internal::CaptureStderr();
    const std::vector<u32> program{1};
    DumpShader(program, 1, HwStage::Compute, 0, "bin");
    DumpShader(program, 2, HwStage::Compute, 0, "bin");
    EXPECT_FALSE(GetShaderPatch(1, HwStage::Compute, 0, "spv").has_value());
    EXPECT_FALSE(GetShaderPatch(2, HwStage::Compute, 0, "spv").has_value());
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("dumps is not usable"), 1u) << log;
    EXPECT_EQ(count("patch is not usable"), 1u) << log;
    EXPECT_TRUE(fs::is_regular_file(dumps));
    fs::remove(dumps, ec);
    fs::remove(patch, ec);
}

} // namespace
} // namespace Vulkan

// Shader names, dumps and patches in a temporary shader folder, the SPIR-V word walk, and
// patches that must not reach the driver.
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "empty_compute_shader.h"
#include "video_core/cache_files.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"

namespace Vulkan {
namespace shader_dump_test {
namespace {

namespace fs = std::filesystem;
using Shader::HwStage;

// mkdtemp fills in the six X's in place, so the pattern has to be a writable array, and each call
// yields a new, empty folder. The tests here remove it again with remove_all.
fs::path FreshFolder() {
    char pattern[] = "/tmp/vardenne_shader_files_XXXXXX";
    return mkdtemp(pattern);
}

// Creates or replaces the file but not its parent folder: with patch/ missing, the open fails
// quietly and nothing is written. Tests therefore make the folder, or list it once, before writing
// a patch.
void WriteBytes(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out{path, std::ios::binary};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty vector, so comparing with non-empty expected bytes also proves
// that the file exists.
std::vector<u8> ReadBytes(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), {}};
}

// An empty compute module: header and nine instructions.
const std::vector<u32> Module(Testing::EmptyComputeShader.begin(), Testing::EmptyComputeShader.end());

// A name is a two-letter stage prefix, the hash as sixteen lower-case hex digits with leading
// zeros, and the permutation in decimal after an underscore.
TEST(ShaderNames, NamesAndPermutationHashes) {
    struct Case {
        HwStage stage;
        u64 hash;
        // nullopt leaves the suffix out entirely, while 0 still writes "_0"; the Export case below
        // checks the first, the Fragment case the second.
        std::optional<u64> permutation;
        const char* name;
    };
    for (const auto& c : {Case{HwStage::Fragment, 0xABC, 0, "fs_0x0000000000000abc_0"},
                          Case{HwStage::Vertex, 0x1234, 2, "vs_0x0000000000001234_2"},
                          Case{HwStage::Geometry, ~u64{0}, 17, "gs_0xffffffffffffffff_17"},
                          Case{HwStage::Export, 1, std::nullopt, "es_0x0000000000000001"},
                          Case{HwStage::Hull, 2, 1, "hs_0x0000000000000002_1"},
                          Case{HwStage::Local, 3, 0, "ls_0x0000000000000003_0"},
                          Case{HwStage::Compute, 4, 0, "cs_0x0000000000000004_0"}}) {
        EXPECT_EQ(GetShaderName(c.stage, c.hash, c.permutation), c.name);
    }
    // h XOR ((h << 12) + (h >> 4) + 0x9E3779B9 + p), modulo 2^64.
    EXPECT_EQ(PermutationHash(0, 0), 0x9E3779B9u);
    EXPECT_EQ(PermutationHash(0x10, 1), 0x10u ^ (0x10000u + 0x1u + 0x9E3779B9u + 1u));
    // The left shift pushes twelve set bits out of the top: 0xFFFF000000000001 << 12 is
    // 0xF000000000001000, so this case checks that the result is cut to 64 bits.
    const u64 h = 0xFFFF'0000'0000'0001;
    EXPECT_EQ(PermutationHash(h, 5), h ^ ((h << 12) + (h >> 4) + 0x9E3779B9 + 5));
}

TEST(ShaderDump, DumpsOnlyWhenSwitchedOn) {
    const fs::path root = FreshFolder();
    // The Detail variant takes the root folder and the switch as arguments, so both states can be
    // tried in one process. Switched off, it must not even create the dumps folder.
    Detail::DumpShader(root, false, Module, 0xABC, HwStage::Fragment, 0, "spv");
    EXPECT_FALSE(fs::exists(root / "dumps"));
    // The process switch is off in this test's environment.
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, root);
    // The public function takes its folder from the user path, which must be set first or the
    // check below would look in the wrong place.
    DumpShader(Module, 0xABC, HwStage::Fragment, 0, "spv");
    EXPECT_FALSE(fs::exists(root / "dumps"));

    const std::vector<u32> program{0xBEEB03FF, 0x0000000A};
    Detail::DumpShader(root, true, program, 0xABC, HwStage::Fragment, 0, "bin");
    Detail::DumpShader(root, true, Module, 0xABC, HwStage::Fragment, 0, "spv");
    Detail::DumpShader(root, true, program, 0x77, HwStage::Vertex, 0, "copy.bin");
    // Words are dumped as raw little-endian bytes with no header or length: 0xBEEB03FF becomes FF
    // 03 EB BE, and 0x0000000A becomes 0A 00 00 00.
    EXPECT_EQ(ReadBytes(root / "dumps" / "fs_0x0000000000000abc_0.bin"),
              (std::vector<u8>{0xFF, 0x03, 0xEB, 0xBE, 0x0A, 0, 0, 0}));
    EXPECT_EQ(ReadBytes(root / "dumps" / "fs_0x0000000000000abc_0.spv").size(), Module.size() * 4);
    EXPECT_TRUE(fs::exists(root / "dumps" / "vs_0x0000000000000077_0.copy.bin"));
    fs::remove_all(root);
}

TEST(ShaderDump, PatchesOfWholeAndPartialWords) {
    const fs::path root = FreshFolder();
    // The result is an optional: nothing means no patch is listed, which differs from a listed
    // patch with zero words. This first listing also creates patch/, which the writes below need.
    EXPECT_FALSE(Detail::GetShaderPatch(ShaderPatchFolder{root}, 1, HwStage::Vertex, 0, "spv"));
    // The folder exists after the first listing even without patches.
    EXPECT_TRUE(fs::is_directory(root / "patch"));
    // Ten bytes hold two whole words, 1 and 2; the two bytes left over are dropped.
    WriteBytes(root / "patch" / "vs_0x0000000000000001_0.spv", {1, 0, 0, 0, 2, 0, 0, 0, 3, 0});
    // Three bytes make no whole word, so this patch exists but is empty, like the zero-byte file
    // after it. An empty optional would not compare equal to an empty vector in the checks below.
    WriteBytes(root / "patch" / "vs_0x0000000000000001_1.spv", {1, 2, 3});
    WriteBytes(root / "patch" / "vs_0x0000000000000001_2.spv", {});
    const ShaderPatchFolder patches{root};
    EXPECT_EQ(Detail::GetShaderPatch(patches, 1, HwStage::Vertex, 0, "spv"),
              (std::vector<u32>{1, 2}));
    EXPECT_EQ(Detail::GetShaderPatch(patches, 1, HwStage::Vertex, 1, "spv"), std::vector<u32>{});
    EXPECT_EQ(Detail::GetShaderPatch(patches, 1, HwStage::Vertex, 2, "spv"), std::vector<u32>{});
    EXPECT_FALSE(Detail::GetShaderPatch(patches, 1, HwStage::Vertex, 3, "spv"));
    fs::remove_all(root);
}

TEST(ShaderDump, AFileWhereAFolderShouldBeSkipsWithOneWarning) {
    const fs::path root = FreshFolder();
    WriteBytes(root / "dumps", {1});
    WriteBytes(root / "patch", {1});
    testing::internal::CaptureStderr();
    // Built inside the capture, because the warning about patch comes from the listing itself.
    const ShaderPatchFolder patches{root};
    for (int i = 0; i < 3; ++i) {
        Detail::DumpShader(root, true, Module, 1, HwStage::Vertex, 0, "spv");
        EXPECT_FALSE(Detail::GetShaderPatch(patches, 1, HwStage::Vertex, 0, "spv"));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t warnings = 0;
    for (std::size_t pos = log.find("is not usable"); pos != std::string::npos;
         pos = log.find("is not usable", pos + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 2u) << log; // one per folder
    EXPECT_EQ(ReadBytes(root / "dumps"), std::vector<u8>{1});
    fs::remove_all(root);
}

TEST(ShaderDump, WellFormedPatchesReplaceTheGeneratedWords) {
    EXPECT_TRUE(IsWellFormedSpirv(Module));
    // Each call edits a fresh copy, so no case inherits another's damage. Words 0 to 4 are the
    // header (magic, version, generator, id bound, schema), and word 5 begins the first
    // instruction.
    auto edited = [](std::size_t index, u32 value) {
        auto words = Module;
        words[index] = value;
        return words;
    };
    struct Case {
        const char* what;
        std::vector<u32> words;
    };
    // 0x03022307 is the SPIR-V magic 0x07230203 with its bytes reversed. The version word keeps
    // the major number in bits 16 to 23 and the minor in bits 8 to 15, so 0x00010700 reads as 1.7.
    // An instruction's first word holds its length in the high half and its opcode in the low
    // half: a plain 17 has length 0, on which a walk would never advance, and (2u << 16) | 56
    // claims two words where only one is left.
    const std::vector<Case> bad{
        {"empty", {}},
        {"header only, cut", std::vector<u32>(Module.begin(), Module.begin() + 4)},
        {"other magic", edited(0, 0x03022307)},
        {"version 1.7", edited(1, 0x00010700)},
        {"version 2.0", edited(1, 0x00020000)},
        {"version 0.9", edited(1, 0x00000900)},
        {"zero-length instruction", edited(5, 17)},
        {"instruction past the end", edited(34, (2u << 16) | 56)},
        {"last instruction cut", std::vector<u32>(Module.begin(), Module.end() - 3)},
    };
    for (const auto& c : bad) {
        EXPECT_FALSE(IsWellFormedSpirv(c.words)) << c.what;
    }
    EXPECT_TRUE(IsWellFormedSpirv(edited(1, 0x00010600)));
    // A bare five-word header passes, as the walk then has no instruction to reject; one word
    // fewer failed above.
    EXPECT_TRUE(IsWellFormedSpirv(std::vector<u32>(Module.begin(), Module.begin() + 5)));

    const fs::path root = FreshFolder();
    // The translated module a patch replaces: the same entry point, other words.
    std::vector<u32> generated = edited(3, 6);
    EXPECT_FALSE(
        Detail::ApplyShaderPatch(ShaderPatchFolder{root}, generated, 9, HwStage::Compute, 0));
    std::vector<u8> bytes(Module.size() * 4);
    std::memcpy(bytes.data(), Module.data(), bytes.size());
    WriteBytes(root / "patch" / "cs_0x0000000000000009_0.spv", bytes);
    // Twelve bytes are three words, so the size stays a multiple of four and the word walk, not
    // the rounding, has to catch the cut.
    bytes.resize(bytes.size() - 12); // ends inside OpLabel
    WriteBytes(root / "patch" / "cs_0x0000000000000009_1.spv", bytes);

    const ShaderPatchFolder patches{root};
    testing::internal::CaptureStderr();
    auto kept = generated;
    EXPECT_FALSE(Detail::ApplyShaderPatch(patches, kept, 9, HwStage::Compute, 1));
    EXPECT_EQ(kept, generated);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cs_0x0000000000000009_1.spv is not a well-formed SPIR-V module"),
              std::string::npos)
        << log;
    EXPECT_TRUE(Detail::ApplyShaderPatch(patches, generated, 9, HwStage::Compute, 0));
    EXPECT_EQ(generated, Module);
    fs::remove_all(root);
}

TEST(ShaderPatch, HostileFilesAreRefusedWithAWarningNamingThem) {
    const fs::path root = FreshFolder();
    const fs::path patch = root / "patch";
    fs::create_directories(patch);
    auto bytes_of = [](const std::vector<u32>& words) {
        std::vector<u8> bytes(words.size() * 4);
        std::memcpy(bytes.data(), words.data(), bytes.size());
        return bytes;
    };
    // A well-formed module whose id bound no driver can take.
    auto huge_bound = Module;
    // Word 3 is the id bound. The word walk accepts this value, and the expected message shows
    // that SPIR-V validation is what refuses it.
    huge_bound[3] = 0xFFFFFFFF;
    WriteBytes(patch / "cs_0x0000000000000007_0.spv", bytes_of(huge_bound));
    // A folder where a patch would be.
    fs::create_directories(patch / "cs_0x0000000000000007_1.spv");
    // A file over 64 MiB (sparse: nothing of it is written or read).
    {
        std::ofstream big{patch / "cs_0x0000000000000007_2.spv", std::ios::binary};
    }
    // 64u << 20 is 67108864, so this is one byte over the limit, and 67108865 is the figure the
    // warning must print.
    fs::resize_file(patch / "cs_0x0000000000000007_2.spv", (64u << 20) + 1);
    // A valid module whose entry point the pipeline would not find.
    auto other_entry = Module;
    // Stored little-endian as 6D 69 6E 65. The name keeps its four letters, so the instruction's
    // length stays right and only the entry point check can refuse the module.
    other_entry[13] = 0x656E696D; // "mine"
    WriteBytes(patch / "cs_0x0000000000000007_4.spv", bytes_of(other_entry));

    const struct {
        std::size_t permutation;
        const char* reason;
    } cases[] = {
        {0, " fails SPIR-V validation; ignored: "},
        {1, " is not a file; ignored"},
        {2, " has 67108865 bytes, more than the 64 MiB a patch may have; ignored"},
        {4, " is not a module for this stage: its entry points are GLCompute mine, the translated "
            "program's GLCompute main; ignored"},
    };
    // The same module with its own bound passes and replaces the generated words.
    WriteBytes(patch / "cs_0x0000000000000007_3.spv", bytes_of(Module));
    // Listed only once all entries are in place; the good patch 3 must not suffer from its bad
    // neighbours.
    const ShaderPatchFolder patches{root};
    // The translated module: the same entry point as the patches, other words.
    auto generated = Module;
    generated[3] = 6;
    for (const auto& c : cases) {
        auto words = generated;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Detail::ApplyShaderPatch(patches, words, 7, HwStage::Compute, c.permutation));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(words, generated) << c.reason;
        const std::string file =
            (patch / ("cs_0x0000000000000007_" + std::to_string(c.permutation) + ".spv")).string();
        EXPECT_NE(log.find("Shader patch " + file + c.reason), std::string::npos) << log;
    }
    auto words = generated;
    EXPECT_TRUE(Detail::ApplyShaderPatch(patches, words, 7, HwStage::Compute, 3));
    EXPECT_EQ(words, Module);
    fs::remove_all(root);
}

std::vector<u8> BytesOf(const std::vector<u32>& words) {
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// The patch folder is listed once: a stage without a listed patch costs no system call, with or
// without a folder, and a listed patch is read with three (open, read, close).
TEST(ShaderPatch, LookupsUseTheListingWithoutASystemCall) {
    const fs::path root = FreshFolder();
    auto generated = Module;
    generated[3] = 6;
    {
        const ShaderPatchFolder none{root}; // no folder yet: made, and empty
        // Read after the listing, so only the lookups count towards the difference.
        const u64 before = Storage::ReadCallCount();
        for (u64 hash = 0; hash < 100; ++hash) {
            EXPECT_FALSE(Detail::FindShaderPatch(none, generated, hash, HwStage::Compute, 0));
        }
        EXPECT_EQ(Storage::ReadCallCount(), before);
    }
    WriteBytes(root / "patch" / "cs_0x0000000000000001_0.spv", BytesOf(Module));
    const ShaderPatchFolder patches{root};
    const u64 before = Storage::ReadCallCount();
    for (u64 hash = 2; hash < 100; ++hash) {
        EXPECT_FALSE(Detail::FindShaderPatch(patches, generated, hash, HwStage::Compute, 0));
    }
    // The same hash with another permutation, then another stage: the whole name has to match.
    EXPECT_FALSE(Detail::FindShaderPatch(patches, generated, 1, HwStage::Compute, 1));
    EXPECT_FALSE(Detail::FindShaderPatch(patches, generated, 1, HwStage::Fragment, 0));
    EXPECT_EQ(Storage::ReadCallCount(), before);
    const auto found = Detail::FindShaderPatch(patches, generated, 1, HwStage::Compute, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->words, Module);
    EXPECT_EQ(found->file, (root / "patch" / "cs_0x0000000000000001_0.spv").string());
    // The misses since the counter was read were shown to cost nothing, so all three calls belong
    // to the one patch read.
    EXPECT_EQ(Storage::ReadCallCount() - before, 3u);
    fs::remove_all(root);
}

// The user's patches while the game runs: added or removed, they count from the next listing
// (the cache's start, or the user's reload); one removed before then is simply not there.
TEST(ShaderPatch, APatchAddedOrRemovedWhileRunningCountsFromTheNextListing) {
    const fs::path root = FreshFolder();
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, root);
    // The process-wide listing may still be of an earlier test's folder, so it is renewed after
    // the path changes. This also creates patch/, without which WriteBytes would write nothing.
    ReloadShaderPatches();
    auto generated = Module;
    generated[3] = 6;
    const fs::path file = root / "patch" / "cs_0x0000000000000005_0.spv";
    EXPECT_FALSE(FindShaderPatch(generated, 5, HwStage::Compute, 0));
    WriteBytes(file, BytesOf(Module));
    EXPECT_FALSE(FindShaderPatch(generated, 5, HwStage::Compute, 0)) << "seen before a reload";
    ReloadShaderPatches();
    ASSERT_TRUE(FindShaderPatch(generated, 5, HwStage::Compute, 0));
    // The listing still names this file, so the next lookup tries a patch that is gone. It has to
    // return nothing, without a warning.
    fs::remove(file);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(FindShaderPatch(generated, 5, HwStage::Compute, 0));
    ReloadShaderPatches();
    EXPECT_FALSE(FindShaderPatch(generated, 5, HwStage::Compute, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    fs::remove_all(root);
}

// What can stand where the patch folder belongs: a link to a folder is followed; a file, a
// dangling link or a folder that cannot be listed is one warning at the listing and no patch.
TEST(ShaderPatch, APatchFolderThatIsNoFolderIsOneWarning) {
    const struct {
        const char* name;
        void (*make)(const fs::path& root);
        bool usable;
    } cases[] = {
        {"file", [](const fs::path& root) { WriteBytes(root / "patch", {1}); }, false},
        {"link to a folder",
         [](const fs::path& root) {
             fs::create_directories(root / "elsewhere");
             WriteBytes(root / "elsewhere" / "cs_0x0000000000000005_0.spv", BytesOf(Module));
             fs::create_directory_symlink(root / "elsewhere", root / "patch");
         },
         true},
        {"dangling link",
         [](const fs::path& root) { fs::create_directory_symlink(root / "gone", root / "patch"); },
         false},
        {"unreadable folder",
         [](const fs::path& root) {
             fs::create_directories(root / "patch");
             // The patch inside is a valid one, so only the failed listing can explain finding
             // nothing.
             WriteBytes(root / "patch" / "cs_0x0000000000000005_0.spv", BytesOf(Module));
             fs::permissions(root / "patch", fs::perms::none);
         },
         false},
    };
    auto generated = Module;
    generated[3] = 6;
    for (const auto& c : cases) {
        if (std::string_view{c.name} == "unreadable folder" && geteuid() == 0) {
            continue; // permissions do not hold the superuser back
        }
        const fs::path root = FreshFolder();
        c.make(root);
        testing::internal::CaptureStderr();
        const ShaderPatchFolder patches{root};
        const auto found = Detail::FindShaderPatch(patches, generated, 5, HwStage::Compute, 0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(found.has_value(), c.usable) << c.name;
        const std::string warning = "Shader folder " + (root / "patch").string() + " is not usable";
        // The warning has to appear exactly when the folder is unusable; a followed link must not
        // raise it.
        EXPECT_EQ(log.find(warning) != std::string::npos, !c.usable) << c.name << "\n" << log;
        std::error_code ec; // a link has no permissions of its own
        // Gives the owner access again, or remove_all could not empty the unreadable folder. With
        // a dangling link the call fails into ec instead of throwing.
        fs::permissions(root / "patch", fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root);
    }
}

} // namespace
} // namespace shader_dump_test
} // namespace Vulkan

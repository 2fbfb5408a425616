// The blob store on a real folder: names and extensions, replacement, counts and walks, clearing,
// the serial rule, the end-of-process close (also out of time), and crash safety in child
// processes (SIGKILL at random moments, a file-size limit).
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "shim/elf_info.h"
#include "shim/ps4gpu.h"
#include "video_core/cache_files.h"
#include "video_core/cache_storage.h"
#include "user_files/tests/stray_entries.h"

extern char** environ;

namespace blob_store_test {
namespace {

namespace fs = std::filesystem;
using Storage::BlobType;
using Storage::DataBase;

constexpr const char* ChildModeVariable = "VARDENNE_BLOB_STORE_CHILD";
constexpr const char* ChildRootVariable = "VARDENNE_BLOB_STORE_ROOT";

std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out{path, std::ios::binary};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{folder}) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh folder in memory when the system has one: these tests flush many files, and on a disk
// that would stall unrelated tests writing their logs.
fs::path FreshTempFolder(const char* name) {
    std::string pattern = std::string(fs::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/") + name +
                          "_XXXXXX";
    return mkdtemp(pattern.data());
}

// Points the cache folder at a fresh temporary root and names the title.
fs::path UseFreshRoot(const std::string& serial) {
    const fs::path root = FreshTempFolder("vardenne_blob_store");
    fs::create_directories(root / "cache");
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "cache");
    auto& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = serial;
    return root;
}

// A blob that proves its own completeness: its size, then a pattern seeded by the size.
std::vector<u8> SelfCheckingBlob(u64 size) {
    std::vector<u8> bytes(size);
    for (u64 i = 0; i < size; ++i) {
        bytes[i] = i < 8 ? static_cast<u8>(size >> (8 * i)) : static_cast<u8>(size * 7 + i * 31);
    }
    return bytes;
}

bool IsCompleteBlob(const std::vector<u8>& bytes) {
    if (bytes.size() < 8) {
        return false;
    }
    u64 size = 0;
    for (int i = 0; i < 8; ++i) {
        size |= u64{bytes[i]} << (8 * i);
    }
    return size == bytes.size() && bytes == SelfCheckingBlob(size);
}

// Runs this test program again with one test and the child variables; returns the wait status.
pid_t SpawnChild(const char* test, const char* mode, const fs::path& root) {
    const std::string filter = std::string("--gtest_filter=") + test;
    const std::string mode_var = std::string(ChildModeVariable) + "=" + mode;
    const std::string root_var = std::string(ChildRootVariable) + "=" + root.string();
    std::vector<std::string> env_text{mode_var, root_var};
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& text : env_text) {
        env.push_back(text.data());
    }
    env.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter_arg = filter;
    char* argv[] = {self.data(), filter_arg.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    return pid;
}

const char* ChildMode() {
    return std::getenv(ChildModeVariable);
}

class BlobStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (ChildMode() != nullptr) {
            GTEST_SKIP() << "child run";
        }
        root = UseFreshRoot("CUSA12345");
        folder = root / "cache" / "CUSA12345";
    }
    void TearDown() override {
        DataBase::Instance().Close();
        if (!root.empty()) {
            fs::remove_all(root);
        }
    }

    fs::path root;
    fs::path folder;
};

TEST_F(BlobStore, NotOpenedWritesNothingAndLeavesTheVectorAlone) {
    DataBase store;
    EXPECT_FALSE(store.Save(BlobType::ShaderProfile, "profile", std::vector<u8>{1, 2, 3}));
    std::vector<u8> bytes{9, 9};
    store.Load(BlobType::ShaderProfile, "profile", bytes);
    EXPECT_EQ(bytes, (std::vector<u8>{9, 9}));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(store.CountBlobs(BlobType::ShaderProfile), 0u);
}

TEST_F(BlobStore, EachTypeIsOneFileUnderItsExtensionAndReadsBack) {
    auto& store = DataBase::Instance();
    store.Open();
    ASSERT_TRUE(store.IsOpened());
    ASSERT_TRUE(fs::is_directory(folder));

    struct Case {
        BlobType type;
        const char* name;
        const char* file;
        std::vector<u8> bytes;
    };
    const std::vector<Case> cases{
        {BlobType::ShaderProfile, "profile", "profile.bin", {1, 2, 3, 4, 5}},
        {BlobType::ShaderMeta, "0x00000000deadbeef", "0x00000000deadbeef.meta", {7}},
        {BlobType::ShaderBinary, "0x0123456789abcdef_2", "0x0123456789abcdef_2.spv",
         {3, 2, 2, 7, 0, 0, 1, 0}},
        {BlobType::PipelineKey, "g_0x0000000000000001", "g_0x0000000000000001.key", {42, 43}},
        {BlobType::PipelineKey, "c_0x0000000000000002", "c_0x0000000000000002.key", {}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store.Save(c.type, c.name, std::vector<u8>{c.bytes}));
    }
    ASSERT_TRUE(store.Save(BlobType::ShaderBinary, "0x0123456789abcdef_3",
                           std::vector<u32>{0x07230203u, 0x00010500u}));
    store.Close();
    store.Open();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(ReadFile(folder / c.file), c.bytes);
        EXPECT_FALSE(fs::exists(folder / (std::string(c.file) + ".tmp")));
        std::vector<u8> loaded{0xEE};
        store.Load(c.type, c.name, loaded);
        EXPECT_EQ(loaded, c.bytes); // a zero-length blob loads empty, like a missing one
    }
    std::vector<u32> words;
    store.Load(BlobType::ShaderBinary, "0x0123456789abcdef_3", words);
    EXPECT_EQ(words, (std::vector<u32>{0x07230203u, 0x00010500u}));
    EXPECT_EQ(ReadFile(folder / "0x0123456789abcdef_3.spv"),
              (std::vector<u8>{0x03, 0x02, 0x23, 0x07, 0x00, 0x05, 0x01, 0x00}));

    // A missing blob empties the vector.
    std::vector<u8> missing{1};
    store.Load(BlobType::ShaderMeta, "0xffffffffffffffff", missing);
    EXPECT_TRUE(missing.empty());
}

TEST_F(BlobStore, ReplacementAndPartialWordsAndSizeBounds) {
    auto& store = DataBase::Instance();
    store.Open();
    store.Save(BlobType::ShaderProfile, "profile", std::vector<u8>(100, 1));
    store.Save(BlobType::ShaderProfile, "profile", std::vector<u8>(10, 2));
    // Seven bytes of SPIR-V: one whole word, the rest dropped.
    WriteFile(folder / "0x1_0.spv", {1, 0, 0, 0, 2, 0, 0});
    // Larger than a profile may be.
    WriteFile(folder / "big.bin", std::vector<u8>(4097, 5));
    WriteFile(folder / "edge.bin", std::vector<u8>(4096, 6));
    store.Close();
    store.Open();

    std::vector<u8> bytes;
    store.Load(BlobType::ShaderProfile, "profile", bytes);
    EXPECT_EQ(bytes, std::vector<u8>(10, 2));
    std::vector<u32> words;
    store.Load(BlobType::ShaderBinary, "0x1_0", words);
    EXPECT_EQ(words, (std::vector<u32>{1}));

    testing::internal::CaptureStderr();
    bytes = {1};
    store.Load(BlobType::ShaderProfile, "big", bytes);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bytes.empty());
    EXPECT_NE(log.find("larger than 4096 bytes"), std::string::npos) << log;
    store.Load(BlobType::ShaderProfile, "edge", bytes);
    EXPECT_EQ(bytes.size(), 4096u);

    // A walk skips the oversized one and hands over the rest.
    std::vector<std::size_t> sizes;
    store.ForEachBlob(BlobType::ShaderProfile,
                      [&](std::vector<u8>&& blob) { sizes.push_back(blob.size()); });
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 10}));
}

// The profile of a first run is not there yet: that read says nothing, while a stored stage that
// has gone missing is still an error line.
TEST_F(BlobStore, ABlobAFirstRunHasYetToMakeIsNoError) {
    auto& store = DataBase::Instance();
    store.Open();
    WriteFile(folder / "big.bin", std::vector<u8>(4097, 5));
    WriteFile(folder / "profile.bin", {1, 2});
    testing::internal::CaptureStderr();
    std::vector<u8> bytes{9};
    EXPECT_FALSE(store.LoadIfPresent(BlobType::ShaderProfile, "none", bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(store.LoadIfPresent(BlobType::ShaderProfile, "profile", bytes));
    EXPECT_EQ(bytes, (std::vector<u8>{1, 2}));
    EXPECT_TRUE(store.LoadIfPresent(BlobType::ShaderProfile, "big", bytes));
    EXPECT_TRUE(bytes.empty());
    store.Load(BlobType::ShaderMeta, "0x0000000000000001", bytes);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("larger than 4096 bytes"), std::string::npos) << log;
    EXPECT_NE(log.find("<Error>"), std::string::npos) << log;
    EXPECT_NE(log.find("0x0000000000000001.meta"), std::string::npos) << log;
}

// Reads go through the folder opened once: a folder removed and made anew between two opens is
// read anew, and a name that is no plain file name of the folder is never opened.
TEST_F(BlobStore, ReadsByNameInTheFolderOpenedAtOpen) {
    auto& store = DataBase::Instance();
    store.Open();
    store.Close();
    fs::remove_all(folder);
    fs::create_directories(folder);
    WriteFile(folder / "0x2_0.meta", {7, 8, 9});
    WriteFile(root / "cache" / "outside.meta", {1});
    store.Open();
    std::vector<u8> bytes;
    store.Load(BlobType::ShaderMeta, "0x2_0", bytes);
    EXPECT_EQ(bytes, (std::vector<u8>{7, 8, 9}));

    testing::internal::CaptureStderr();
    for (const char* name : {"../outside", "/etc/passwd", "", ".."}) {
        bytes = {1};
        store.Load(BlobType::ShaderMeta, name, bytes);
        EXPECT_TRUE(bytes.empty()) << name;
    }
    testing::internal::GetCapturedStderr();

    Storage::FolderReader reader{folder};
    ASSERT_TRUE(reader.IsOpen());
    EXPECT_EQ(reader.Read("0x2_0.meta", 2, bytes), Storage::ReadStatus::TooLarge);
    EXPECT_EQ(reader.Read("0x2_0.meta", 3, bytes), Storage::ReadStatus::Read);
    EXPECT_EQ(reader.Read("missing.meta", 3, bytes), Storage::ReadStatus::Missing);
    EXPECT_EQ(reader.Read("../outside.meta", 3, bytes), Storage::ReadStatus::Missing);
    EXPECT_FALSE(Storage::FolderReader{folder / "none"}.IsOpen());
}

// A blob is read with the fewest system calls its file allows: opened by name in the folder
// opened once, read whole by one read that asks for more than it holds, closed; no existence
// test and no size query. Only a file that fills the first read costs its size query (for the
// bound) and the read of its rest. Every size around that length reads back whole.
TEST_F(BlobStore, ABlobIsReadWithOpenReadAndClose) {
    auto& store = DataBase::Instance();
    store.Open();
    const u64 first = Storage::FirstReadBytes;
    const struct {
        u64 size;
        u64 calls;
    } cases[] = {{8, 3},     {30000, 3},     {first - 1, 3},
                 {first, 4}, {first + 1, 5}, {3 * first + 7, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string name = "0x" + std::to_string(c.size);
        WriteFile(folder / (name + ".meta"), SelfCheckingBlob(c.size));
        std::vector<u8> bytes;
        const u64 before = Storage::ReadCallCount();
        store.Load(BlobType::ShaderMeta, name, bytes);
        EXPECT_EQ(Storage::ReadCallCount() - before, c.calls);
        EXPECT_TRUE(IsCompleteBlob(bytes));
    }
    // At the bound of a type (4 KiB for a profile) and one byte past it: one read tells.
    WriteFile(folder / "edge.bin", std::vector<u8>(4096, 6));
    WriteFile(folder / "over.bin", std::vector<u8>(4097, 6));
    std::vector<u8> bytes;
    u64 before = Storage::ReadCallCount();
    store.Load(BlobType::ShaderProfile, "edge", bytes);
    EXPECT_EQ(bytes.size(), 4096u);
    testing::internal::CaptureStderr();
    store.Load(BlobType::ShaderProfile, "over", bytes);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bytes.empty());
    EXPECT_NE(log.find("larger than 4096 bytes"), std::string::npos) << log;
    EXPECT_EQ(Storage::ReadCallCount() - before, 6u);

    // What is no file where a blob belongs is skipped at once: a folder, and a named pipe that
    // no one writes (opening it must not wait for a writer).
    fs::create_directories(folder / "dir.meta");
    ASSERT_EQ(mkfifo((folder / "pipe.meta").c_str(), 0644), 0);
    testing::internal::CaptureStderr();
    for (const char* name : {"dir", "pipe"}) {
        bytes = {1};
        store.Load(BlobType::ShaderMeta, name, bytes);
        EXPECT_TRUE(bytes.empty()) << name;
    }
    const std::string skipped = testing::internal::GetCapturedStderr();
    EXPECT_NE(skipped.find("dir.meta (not a regular file); skipped"), std::string::npos) << skipped;
    Storage::FolderReader reader{folder};
    EXPECT_EQ(reader.Read("dir.meta", 100, bytes), Storage::ReadStatus::NotAFile);
}

// A folder where a blob belongs (the profile, say) is moved aside with one line once, and the
// blob written in its place; a write that cannot land says whether an older file stays.
TEST_F(BlobStore, AFolderInABlobsPlaceIsMovedAsideOnceAndAFailedWriteSaysWhetherAnOlderFileStays) {
    auto& store = DataBase::Instance();
    store.Open();
    fs::create_directories(folder / "profile.bin" / "inside");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(store.Save(BlobType::ShaderProfile, "profile", std::vector<u8>{1, 2, 3}));
    store.Close();
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(folder / "profile.bin"), (std::vector<u8>{1, 2, 3}));
    EXPECT_TRUE(fs::is_directory(folder / ".profile.bin.moved-aside" / "inside"));
    EXPECT_NE(first.find((folder / "profile.bin").string() + " was a folder, not a file; moved it to " +
                         (folder / ".profile.bin.moved-aside").string()),
              std::string::npos)
        << first;

    // The file-size limit stands in for a full disk: the write fails with EFBIG.
    store.Open();
    std::string failed;
    {
        const user_files_test::FileSizeLimit full{4096};
        testing::internal::CaptureStderr();
        const bool saved = store.Save(BlobType::ShaderProfile, "profile", std::vector<u8>(8192, 1)) &&
                           store.Save(BlobType::ShaderMeta, "0x0000000000000001", std::vector<u8>(8192, 1));
        store.Close();
        failed = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(saved);
    }
    EXPECT_EQ(failed.find("moved it to"), std::string::npos) << failed;
    EXPECT_NE(failed.find((folder / "profile.bin").string() + " (File too large); the older file stays"),
              std::string::npos)
        << failed;
    EXPECT_NE(failed.find((folder / "0x0000000000000001.meta").string() + " (File too large); there is none yet"),
              std::string::npos)
        << failed;
    EXPECT_EQ(ReadFile(folder / "profile.bin"), (std::vector<u8>{1, 2, 3}));
}

TEST_F(BlobStore, CountsWalksAndClear) {
    auto& store = DataBase::Instance();
    store.Open();
    for (const char* name : {"g_0x0000000000000003", "c_0x0000000000000001", "g_0x0000000000000002"}) {
        store.Save(BlobType::PipelineKey, name, std::vector<u8>(name, name + 20));
    }
    store.Save(BlobType::ShaderMeta, "0x0000000000000001", std::vector<u8>{1});
    store.Save(BlobType::ShaderBinary, "0x0000000000000001_0", std::vector<u32>{1});
    store.Close();
    WriteFile(folder / "g_0x0000000000000009.key.tmp", {1});
    WriteFile(folder / "profile.bin.tmp", {1});
    fs::create_directories(folder / "pipeline-binaries");
    WriteFile(folder / "pipeline-binaries" / "0aff.bin", {1});
    store.Open();

    EXPECT_EQ(store.CountBlobs(BlobType::PipelineKey), 3u);
    EXPECT_EQ(store.CountBlobs(BlobType::ShaderMeta), 1u);
    EXPECT_EQ(store.CountBlobs(BlobType::ShaderBinary), 1u);

    std::vector<std::string> seen;
    store.ForEachBlob(BlobType::PipelineKey, [&](std::vector<u8>&& blob) {
        seen.emplace_back(blob.begin(), blob.end());
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"c_0x0000000000000001", "g_0x0000000000000002",
                                              "g_0x0000000000000003"}));

    int calls = 0;
    store.ForEachBlob(
        BlobType::PipelineKey, [&](std::vector<u8>&&) { ++calls; }, [] { return true; });
    EXPECT_EQ(calls, 0);
    store.ForEachBlob(
        BlobType::PipelineKey, [&](std::vector<u8>&&) { ++calls; }, [&] { return calls >= 2; });
    EXPECT_EQ(calls, 2);

    testing::internal::CaptureStderr();
    store.Clear();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Pipeline cache cleared (7 files): it is rebuilt for this build"),
              std::string::npos)
        << log;
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"pipeline-binaries"}));
    EXPECT_TRUE(fs::exists(folder / "pipeline-binaries" / "0aff.bin"));
}

TEST_F(BlobStore, AThousandSavesThenCloseAreAllOnDisk) {
    auto& store = DataBase::Instance();
    store.Open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 250; ++i) {
                const int n = t * 250 + i;
                store.Save(BlobType::ShaderMeta, "0x" + std::to_string(n),
                           SelfCheckingBlob(16 + static_cast<u64>(n)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    store.Close();
    EXPECT_FALSE(store.Save(BlobType::ShaderMeta, "0xlate", std::vector<u8>{1}));
    for (int n = 0; n < 1000; ++n) {
        const auto bytes = ReadFile(folder / ("0x" + std::to_string(n) + ".meta"));
        ASSERT_TRUE(IsCompleteBlob(bytes)) << n;
    }
    EXPECT_EQ(Names(folder).size(), 1000u);
}

TEST_F(BlobStore, TheWindowCloseHookWritesWhatIsQueued) {
    auto& store = DataBase::Instance();
    store.Open();
    for (int n = 0; n < 64; ++n) {
        store.Save(BlobType::ShaderMeta, "0x" + std::to_string(n), SelfCheckingBlob(100000));
    }
    Ps4Gpu::RunCloseHooks();
    EXPECT_FALSE(store.IsOpened());
    for (int n = 0; n < 64; ++n) {
        EXPECT_TRUE(IsCompleteBlob(ReadFile(folder / ("0x" + std::to_string(n) + ".meta"))));
    }
}

TEST(BlobStoreSerial, OnlyPlainSerialsNameAFolder) {
    if (ChildMode() != nullptr) {
        GTEST_SKIP();
    }
    struct Case {
        const char* serial;
        bool usable;
    };
    for (const Case& c : {Case{"CUSA12345", true}, Case{"a-b_C9", true}, Case{"123456789012345", true},
                          Case{"1234567890123456", false}, Case{"", false}, Case{"../x", false},
                          Case{"a/b", false}, Case{"..", false}, Case{"CUSA 1", false},
                          Case{"C:x", false}}) {
        EXPECT_EQ(Storage::Detail::IsUsableSerial(c.serial), c.usable) << c.serial;
    }

    const fs::path root = UseFreshRoot("../x");
    testing::internal::CaptureStderr();
    auto& store = DataBase::Instance();
    store.Open();
    EXPECT_FALSE(store.IsOpened());
    EXPECT_FALSE(store.Save(BlobType::ShaderProfile, "profile", std::vector<u8>{1}));
    EXPECT_FALSE(Storage::TitleCacheFolder().has_value());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("not a usable folder name"), std::string::npos) << log;
    // Nothing at all was made, inside the cache folder or beside it.
    EXPECT_EQ(Names(root), (std::vector<std::string>{"cache"}));
    EXPECT_TRUE(fs::is_empty(root / "cache"));
    fs::remove_all(root);
}

// Child: writes large self-checking blobs until it is killed.
TEST(BlobStoreChild, WriteUntilKilled) {
    if (ChildMode() == nullptr || std::string(ChildMode()) != "kill") {
        GTEST_SKIP();
    }
    const fs::path root = std::getenv(ChildRootVariable);
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "cache");
    auto& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = "CUSA00001";
    auto& store = DataBase::Instance();
    store.Open();
    std::mt19937_64 random{static_cast<u64>(getpid())};
    for (u64 n = 0;; ++n) {
        const u64 size = 8 + random() % (4u << 20);
        store.Save(BlobType::ShaderMeta, std::string{"r"}.append(std::to_string(getpid())).append("_").append(std::to_string(n % 4)),
                   SelfCheckingBlob(size));
        // Keep the queue short so that the kill lands inside writes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(BlobStoreCrash, SigkillLeavesOnlyCompleteFiles) {
    if (ChildMode() != nullptr) {
        GTEST_SKIP();
    }
    const fs::path root = UseFreshRoot("CUSA00001");
    const fs::path folder = root / "cache" / "CUSA00001";
    std::mt19937 random{12345};
    u64 complete_seen = 0;
    for (int round = 0; round < 6; ++round) {
        const pid_t child = SpawnChild("BlobStoreChild.WriteUntilKilled", "kill", root);
        ASSERT_GT(child, 0);
        // Wait for this child's first finished blob, then kill at a random later moment.
        const fs::path first = folder / ("r" + std::to_string(child) + "_0.meta");
        while (!fs::exists(first)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200000));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        for (const auto& entry : fs::directory_iterator{folder}) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".tmp")) {
                continue; // an unfinished write is never read back
            }
            ASSERT_TRUE(name.ends_with(".meta")) << name;
            ASSERT_TRUE(IsCompleteBlob(ReadFile(entry.path()))) << name << " in round " << round;
            ++complete_seen;
        }
    }
    EXPECT_GT(complete_seen, 0u);
    fs::remove_all(root);
}

// Child: under a file-size limit with SIGXFSZ ignored, a blob that does not fit is dropped with
// a warning, and the process goes on.
TEST(BlobStoreChild, FileSizeLimit) {
    if (ChildMode() == nullptr || std::string(ChildMode()) != "fsize") {
        GTEST_SKIP();
    }
    const fs::path root = std::getenv(ChildRootVariable);
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "cache");
    auto& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = "CUSA00002";
    const fs::path folder = root / "cache" / "CUSA00002";
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    auto& store = DataBase::Instance();
    store.Open();
    store.Save(BlobType::ShaderMeta, "0x1", SelfCheckingBlob(1000));
    store.Close();
    store.Open();
    testing::internal::CaptureStderr();
    store.Save(BlobType::ShaderMeta, "0x1", SelfCheckingBlob(1 << 20));
    store.Save(BlobType::ShaderMeta, "0x2", SelfCheckingBlob(2000));
    store.Close();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("could not write"), std::string::npos) << log;
    // The older file stays, the failed write leaves no temporary file, later writes go on.
    EXPECT_EQ(ReadFile(folder / "0x1.meta"), SelfCheckingBlob(1000));
    EXPECT_FALSE(fs::exists(folder / "0x1.meta.tmp"));
    EXPECT_EQ(ReadFile(folder / "0x2.meta"), SelfCheckingBlob(2000));
}

TEST(BlobStoreCrash, AFileSizeLimitCostsOneBlobNotTheRun) {
    if (ChildMode() != nullptr) {
        GTEST_SKIP();
    }
    const fs::path root = UseFreshRoot("CUSA00002");
    const pid_t child = SpawnChild("BlobStoreChild.FileSizeLimit", "fsize", root);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fs::remove_all(root);
}

} // namespace
} // namespace blob_store_test

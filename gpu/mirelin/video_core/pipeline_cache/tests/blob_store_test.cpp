// The blob store on a temporary user folder: saving through temporary files, reading, walking,
// counting and clearing; bounds on reads; the title folder rule; and children of this program that
// are killed while writing, hit the file-size limit, or end the process with writes queued.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blob_store.h"
#include "cache_folder.h"
#include "common/path_util.h"
#include "compat/compat.h"
#include "shim/elf_info.h"

// POSIX leaves the declaration of this variable to the program. It stands outside the namespaces
// so that it names the C library's own variable, which the kill test copies for its child.
extern char** environ;

namespace Storage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSerial = "CUSA00001";

// The serial is process-wide state and decides which folder Open uses, so it has to be set before
// Open. A serial set by one test stays until the next SetUp puts kSerial back.
void SetSerial(const std::string& serial) {
    auto& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = serial;
}

// Built from kSerial and not from the serial now set, so the path stays the same while a test
// tries another serial.
fs::path TitleFolder() {
    return Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / kSerial;
}

// A missing file gives an empty vector, because the stream fails to open and the first iterator
// already equals the end. Comparing with non-empty bytes therefore also proves that the file
// exists; an empty blob needs its own check with exists.
std::vector<u8> Bytes(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Goes round the store and replaces the whole file. It creates no folder and reports no failure,
// so tests call Open first to have the title folder in place.
void WriteRaw(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream file{path, std::ios::binary};
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The store is one object for the whole process, so the fixture gives each test an empty title
// folder before it and a closed store after it. A store left open would fail the first assertion
// of ClosedStoreWritesAndReadsNothing.
class BlobStore : public ::testing::Test {
protected:
    void SetUp() override {
        SetSerial(kSerial);
        std::error_code ec;
        fs::remove_all(TitleFolder(), ec);
    }
    void TearDown() override {
        // Close writes out the queue, so no late write can land in the folder after the next SetUp
        // has removed it.
        DataBase::Instance().Close();
    }
    DataBase& store = DataBase::Instance();
};

TEST_F(BlobStore, ClosedStoreWritesAndReadsNothing) {
    ASSERT_FALSE(store.IsOpened());
    EXPECT_FALSE(store.Save(BlobType::ShaderProfile, "profile", std::vector<u8>{1, 2, 3}));
    // Filled beforehand to tell "left alone" from "cleared": a closed store does not touch the
    // output, while an open store empties it when it has nothing to give.
    std::vector<u8> kept{9, 9};
    store.Load(BlobType::ShaderProfile, "profile", kept);
    EXPECT_EQ(kept, (std::vector<u8>{9, 9}));
    EXPECT_FALSE(fs::exists(TitleFolder()));
}

TEST_F(BlobStore, SavedBlobsArriveWholeAndLoadBack) {
    store.Open();
    ASSERT_TRUE(store.IsOpened());
    EXPECT_EQ(store.CachePath(), TitleFolder());
    EXPECT_TRUE(store.Save(BlobType::ShaderProfile, "profile", std::vector<u8>{1, 2, 3}));
    // Same name as the save before: the later content must win, whether or not the first one has
    // already reached the disk.
    EXPECT_TRUE(store.Save(BlobType::ShaderProfile, "profile", std::vector<u8>{4, 5, 6, 7}));
    EXPECT_TRUE(store.Save(BlobType::ShaderBinary, "0x00000000000000aa_0", std::vector<u32>{0x07230203, 5}));
    EXPECT_TRUE(store.Save(BlobType::ShaderMeta, "empty", std::vector<u8>{}));
    store.Close(); // writes what is queued
    // Load does nothing on a closed store, so it is opened again before the reads below.
    store.Open();
    EXPECT_EQ(Bytes(TitleFolder() / "profile.bin"), (std::vector<u8>{4, 5, 6, 7}));
    EXPECT_FALSE(fs::exists(TitleFolder() / "profile.bin.tmp"));
    std::vector<u32> words;
    store.Load(BlobType::ShaderBinary, "0x00000000000000aa_0", words);
    EXPECT_EQ(words, (std::vector<u32>{0x07230203, 5}));
    EXPECT_TRUE(fs::exists(TitleFolder() / "empty.meta"));
    // Starts non-empty, so the empty result shows that Load replaced the content and did not just
    // leave the vector alone.
    std::vector<u8> bytes{1};
    store.Load(BlobType::ShaderMeta, "empty", bytes);
    EXPECT_TRUE(bytes.empty());
    store.Load(BlobType::ShaderMeta, "missing", bytes);
    EXPECT_TRUE(bytes.empty());
    // A word blob drops a trailing part of a word.
    WriteRaw(TitleFolder() / "odd.spv", {1, 0, 0, 0, 2, 0, 0, 0, 3, 3});
    // The ten bytes hold 10 / 4 = 2 whole words, 1 and 2, and the two bytes 3, 3 are left over.
    store.Load(BlobType::ShaderBinary, "odd", words);
    EXPECT_EQ(words, (std::vector<u32>{1, 2}));
}

TEST_F(BlobStore, ReadsAreBoundedByType) {
    store.Open();
    struct Case {
        BlobType type;
        const char* file;
        // Largest file size in bytes that is still read. The bound is inclusive: a profile of 4096
        // bytes loads, one of 4097 does not.
        u64 bound;
    };
    for (const Case& c : {Case{BlobType::ShaderProfile, "profile.bin", 4 << 10},
                          Case{BlobType::PipelineKey, "g_0x0000000000000001.key", 1 << 20},
                          Case{BlobType::ShaderMeta, "0x0000000000000001.meta", 4 << 20},
                          Case{BlobType::ShaderBinary, "0x0000000000000001_0.spv", 16 << 20}}) {
        EXPECT_EQ(MaxBlobFileSize(c.type), c.bound);
        // The store adds the extension that belongs to the type, so the name passed to Load is the
        // file name without it.
        const std::string name = fs::path{c.file}.stem().string();
        WriteRaw(TitleFolder() / c.file, std::vector<u8>(c.bound, 0x5A));
        std::vector<u8> bytes;
        store.Load(c.type, name, bytes);
        EXPECT_EQ(bytes.size(), c.bound) << c.file;
        WriteRaw(TitleFolder() / c.file, std::vector<u8>(c.bound + 1, 0x5A));
        ::testing::internal::CaptureStderr();
        // Non-empty again, so that a refused read has to clear the output to pass.
        bytes = {1};
        store.Load(c.type, name, bytes);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(bytes.empty()) << c.file;
        EXPECT_NE(log.find("larger than"), std::string::npos) << log;
    }
    int visited = 0;
    ::testing::internal::CaptureStderr();
    // The loop above left the key file one byte over its bound, so the walk finds a file of the
    // right type but must not hand it to the callback.
    store.ForEachBlob(BlobType::PipelineKey, [&](std::vector<u8>&&) { ++visited; });
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(visited, 0) << "the oversized key is skipped";
}

TEST_F(BlobStore, WalksCountsAndClearsOnlyTheirOwnFiles) {
    store.Open();
    fs::create_directories(TitleFolder() / "pipeline-binaries");
    WriteRaw(TitleFolder() / "pipeline-binaries" / "00ff.bin", {1});
    WriteRaw(TitleFolder() / "g_0x0000000000000002.key", {2});
    // Written after the "g_" key although its name sorts first, so the expected order 1, 2 below
    // is the order of names and not that of writing.
    WriteRaw(TitleFolder() / "c_0x0000000000000001.key", {1});
    WriteRaw(TitleFolder() / "g_0x0000000000000003.key.tmp", {3});
    WriteRaw(TitleFolder() / "0x0000000000000001.meta", {4});
    WriteRaw(TitleFolder() / "0x0000000000000001_0.spv", {5, 0, 0, 0});
    WriteRaw(TitleFolder() / "profile.bin", {6});
    EXPECT_EQ(store.CountBlobs(BlobType::PipelineKey), 2u);
    EXPECT_EQ(store.CountBlobs(BlobType::ShaderMeta), 1u);
    EXPECT_EQ(store.CountBlobs(BlobType::ShaderProfile), 1u) << "the binaries' folder is no blob";
    std::vector<u8> seen;
    store.ForEachBlob(BlobType::PipelineKey, [&](std::vector<u8>&& blob) { seen.push_back(blob[0]); });
    EXPECT_EQ(seen, (std::vector<u8>{1, 2})) << "name order";
    seen.clear();
    // The second function is asked whether to stop. It says yes from the start, so no blob reaches
    // the callback.
    store.ForEachBlob(BlobType::PipelineKey, [&](std::vector<u8>&& blob) { seen.push_back(blob[0]); },
                      [] { return true; });
    EXPECT_TRUE(seen.empty());

    ::testing::internal::CaptureStderr();
    store.Clear();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The six are two keys, one temporary key file, one meta, one binary and the profile. The
    // temporary file is cleared although CountBlobs leaves it out, and the file in the subfolder
    // is neither counted nor removed.
    EXPECT_NE(log.find("Pipeline cache cleared (6 files): it is rebuilt for this build"), std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(TitleFolder() / "pipeline-binaries" / "00ff.bin"));
    EXPECT_EQ(store.CountBlobs(BlobType::PipelineKey), 0u);
}

TEST_F(BlobStore, AThousandSavesThenCloseAreAllOnDisk) {
    store.Open();
    for (u32 i = 0; i < 1000; ++i) {
        // Size and fill byte both follow from i, so a blob under the wrong name or cut short is
        // noticed. For i = 291 it is 64 + 91 = 155 bytes of 291 - 256 = 35.
        std::vector<u8> data(64 + i % 200, static_cast<u8>(i));
        ASSERT_TRUE(store.Save(BlobType::PipelineKey, "g_" + std::to_string(i), std::move(data)));
    }
    store.Close();
    // Counting still works after Close because this process has had the store open.
    EXPECT_EQ(store.CountBlobs(BlobType::PipelineKey), 1000u);
    // Steps of 97 sample eleven files from 0 to 970, with differing sizes and fill bytes.
    for (u32 i = 0; i < 1000; i += 97) {
        EXPECT_EQ(Bytes(TitleFolder() / ("g_" + std::to_string(i) + ".key")),
                  std::vector<u8>(64 + i % 200, static_cast<u8>(i)));
    }
}

TEST_F(BlobStore, ASerialThatIsNoFolderNameKeepsNothing) {
    struct Case {
        const char* serial;
        bool usable;
    };
    // The 16-character serial holds nothing but digits and letters, so it is refused for its
    // length. The others that fail are empty or contain a dot or a slash.
    for (const Case& c : {Case{"CUSA00001", true}, Case{"A_b-9", true}, Case{"", false},
                          Case{"../x", false}, Case{"a/b", false}, Case{"0123456789abcdef", false},
                          Case{"..", false}}) {
        EXPECT_EQ(IsUsableSerial(c.serial), c.usable) << c.serial;
    }
    SetSerial("../x");
    ::testing::internal::CaptureStderr();
    store.Open();
    // Opened twice on purpose: the refusal must be logged for the first attempt and not repeated,
    // which the count at the end checks.
    store.Open();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(store.IsOpened());
    EXPECT_FALSE(store.Save(BlobType::ShaderProfile, "profile", std::vector<u8>{1}));
    // This is where "../x" would lead if it were joined to the cache folder: one level up, outside
    // it.
    EXPECT_FALSE(fs::exists(Common::FS::GetUserPath(Common::FS::PathType::CacheDir).parent_path() / "x"));
    EXPECT_FALSE(PipelineBinaryFolder().has_value());
    size_t warnings = 0;
    // Each search starts one character after the last hit, so every occurrence of the message is
    // counted once.
    for (size_t at = log.find("not usable as a folder name"); at != std::string::npos;
         at = log.find("not usable as a folder name", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << log;
}

using BlobStoreDeathTest = BlobStore;

TEST_F(BlobStoreDeathTest, AWriteOverTheFileSizeLimitFailsAndTheRunGoesOn) {
    // In this style the child starts the program anew and runs just this test up to the
    // EXPECT_EXIT. A plain fork would copy only the calling thread, which does not suit a store
    // that writes from a queue.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto limited = [&] {
        // The default action of SIGXFSZ ends the process. Ignored, the signal lets the write past
        // the limit fail with an error that the store can handle.
        signal(SIGXFSZ, SIG_IGN);
        // 64 KiB as soft and hard limit, for files written by this child alone: the blobs of 100
        // bytes fit, the one of 1 MiB does not. The parent keeps its own limits.
        const rlimit limit{64 << 10, 64 << 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        store.Open();
        store.Save(BlobType::ShaderBinary, "a", std::vector<u8>(100, 1));
        // Puts the first "a" on disk before the large one is queued, so that there is an older
        // file for the failed write to spare.
        store.Close();
        store.Open();
        store.Save(BlobType::ShaderBinary, "a", std::vector<u8>(1 << 20, 2));
        // Queued behind the write that fails, to show that the queue carries on after it.
        store.Save(BlobType::ShaderBinary, "b", std::vector<u8>(100, 3));
        store.Close();
        const bool older_kept = Bytes(TitleFolder() / "a.spv") == std::vector<u8>(100, 1);
        const bool no_temporary = !fs::exists(TitleFolder() / "a.spv.tmp");
        const bool next_written = Bytes(TitleFolder() / "b.spv") == std::vector<u8>(100, 3);
        std::fprintf(stderr, "older kept %d, no temporary %d, next written %d\n", older_kept,
                     no_temporary, next_written);
        // Leaves without exit handlers or destructors, so what is on disk comes from the Close
        // calls above.
        std::_Exit(0);
    };
    // The store's message about the failed write has to appear on the child's stderr before the
    // result line.
    EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0),
                "a.spv was not written.*older kept 1, no temporary 1, next written 1");
}

TEST_F(BlobStoreDeathTest, TheProcessEndWritesWhatIsQueued) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto end_with_writes_queued = [&] {
        store.Open();
        for (int i = 0; i < 300; ++i) {
            store.Save(BlobType::ShaderMeta, "m" + std::to_string(i), std::vector<u8>(4096, 7));
        }
        // There is no Close before this, so the 300 blobs, or those still queued, must be written
        // as part of ending the process.
        compat_exit(0);
    };
    EXPECT_EXIT(end_with_writes_queued(), ::testing::ExitedWithCode(0), "");
    // gtest runs suites whose names end in DeathTest first, and the lambda ran in the child, so
    // here the store has not been opened and counts nothing. The files are therefore counted
    // directly below.
    EXPECT_EQ(store.CountBlobs(BlobType::ShaderMeta), 0u) << "not opened in this process";
    u64 files = 0;
    for (const auto& entry : fs::directory_iterator{TitleFolder()}) {
        // Adds 1 for a .meta file of full length and 0 otherwise, so a blob that was cut short is
        // missing from the total.
        files += entry.path().extension() == ".meta" && fs::file_size(entry.path()) == 4096;
    }
    EXPECT_EQ(files, 300u);
}

// A blob of the kill test: [generation, index, size in words] ... data ... [sum of the words before].
std::vector<u32> KillBlob(u32 generation, u32 index, u32 words) {
    // Needs at least four words, since the three header words and the sum must not overlap.
    // KillBlob(1, 0, 5) gives 1, 0, 5, then 2654435761 + 3 * 40503 = 2654557270, and last the sum
    // 2654557276.
    std::vector<u32> blob(words);
    blob[0] = generation;
    blob[1] = index;
    blob[2] = words;
    // Unsigned arithmetic wraps at 32 bits here and in KillBlobIsWhole, so both reach the same sum
    // for large blobs.
    u32 sum = generation + index + words;
    for (u32 i = 3; i + 1 < words; ++i) {
        // The data depends on the generation and index too, so a file mixed from two saves is very
        // unlikely to match its sum.
        blob[i] = generation * 2654435761u + i * 40503u + index;
        sum += blob[i];
    }
    blob[words - 1] = sum;
    return blob;
}

// The stored word count catches a file cut at a word boundary, and the sum catches wrong content
// within the right length.
bool KillBlobIsWhole(const std::vector<u8>& bytes) {
    // 16 bytes are the three header words and the sum; anything shorter could not be indexed
    // below.
    if (bytes.size() < 16 || bytes.size() % 4 != 0) {
        return false;
    }
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    if (words[2] != words.size()) {
        return false;
    }
    u32 sum = 0;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        sum += words[i];
    }
    return sum == words.back();
}

// Runs only as the child of the kill test: saves large blobs for ever.
TEST(BlobStoreKillChild, SavesUntilKilled) {
    if (std::getenv("VARDENNE_BLOB_KILL_CHILD") == nullptr) {
        GTEST_SKIP() << "runs as the kill test's child";
    }
    // This is a plain TEST without the fixture, so it sets the serial itself and does not clear
    // the folder. Files from earlier rounds stay and get overwritten.
    SetSerial(kSerial);
    DataBase& store = DataBase::Instance();
    store.Open();
    for (u32 generation = 1;; ++generation) {
        for (u32 index = 0; index < 4; ++index) {
            // About 2 MiB per blob, to keep the writer busy for most kill moments. The length
            // changes with the generation: generation 1 has 524288 + 1 words.
            const u32 words = (512u << 10) + generation % 1024;
            store.Save(BlobType::ShaderBinary, "k" + std::to_string(index),
                       KillBlob(generation, index, words));
        }
        // "ready" below promises the parent a finished .spv file, so the child waits here until
        // one can be counted.
        while (store.CountBlobs(BlobType::ShaderBinary) == 0) {
            std::this_thread::yield();
        }
        if (generation == 1) {
            std::printf("ready\n");
            // Stdout is a pipe here and so is buffered in blocks; without the flush the parent
            // would not see the line.
            std::fflush(stdout);
        }
    }
}

TEST_F(BlobStore, AWriterKilledAtAnyMomentLeavesOnlyWholeFiles) {
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 6; ++round) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> env_text;
        // The child gets a copy of this environment with one variable added, which turns the
        // skipped test into the writer.
        for (char** e = environ; *e != nullptr; ++e) {
            env_text.emplace_back(*e);
        }
        env_text.emplace_back("VARDENNE_BLOB_KILL_CHILD=1");
        std::vector<char*> env;
        // The pointers are taken only once env_text is complete, because adding a string can move
        // the others and leave earlier pointers dangling.
        for (auto& text : env_text) {
            env.push_back(text.data());
        }
        env.push_back(nullptr);
        // On Linux this link names the running program, so the child is the same test binary,
        // narrowed to one test by the filter.
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=BlobStoreKillChild.*";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, read returns 0 once the child has gone. Left open, a
        // child that died early would leave the loop below waiting.
        close(out[1]);
        // Wait for the first complete blob, then kill at a random moment of the writing.
        std::string text;
        char c = 0;
        while (text.find("ready") == std::string::npos && read(out[0], &c, 1) == 1) {
            text.push_back(c);
        }
        // A delay of 0 to 39999 microseconds, so that the rounds hit different points of the
        // writing.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        kill(child, SIGKILL);
        int status = 0;
        // Also makes sure the child is gone before its files are examined.
        waitpid(child, &status, 0);
        close(out[0]);
        // A child that ended by itself, for example by skipping, fails here and its output is
        // shown.
        ASSERT_TRUE(WIFSIGNALED(status)) << text;

        int whole = 0;
        for (const auto& entry : fs::directory_iterator{TitleFolder()}) {
            if (entry.path().extension() != ".spv") {
                continue; // temporary files may be cut short
            }
            EXPECT_TRUE(KillBlobIsWhole(Bytes(entry.path()))) << entry.path() << " round " << round;
            ++whole;
        }
        // Guards against a loop that checked nothing: the child reported at least one complete
        // file before it was killed.
        EXPECT_GE(whole, 1);
    }
}

} // namespace
} // namespace Storage

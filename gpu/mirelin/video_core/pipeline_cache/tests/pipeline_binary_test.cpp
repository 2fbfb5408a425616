// The pipeline-binary files: the codec and its refusals, and the creation steps against a fake
// driver (hit, capture and save, refused binaries, failed key, legacy files, statistics line).
#include <xxhash.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "pipeline_binary.h"

namespace Vulkan {
namespace {

namespace fs = std::filesystem;
using Key = PipelineBinaryCache::Key;
using Binary = PipelineBinaryCache::Binary;

const Key kGlobal{1, 2, 3, 4};
// The file name is the key in lower-case hexadecimal with leading zeros kept: 0x0a, 0xff becomes
// "0aff.bin", which the creation tests look for.
const Key kPipeline{0x0a, 0xff};

// Two records with different key lengths and data sizes, so a codec that mixed up lengths or order
// would not give them back equal.
std::vector<Binary> SomeBinaries() {
    return {{{7}, {1, 2, 3}}, {{8, 9}, std::vector<u8>(1000, 0x42)}};
}

// Replaces the checksum after an edit of the body.
void Reseal(std::vector<u8>& file) {
    // The checksum is the last 8 bytes and covers all before them, so the file must hold at least
    // 8. Resealed edits pass the checksum and have to be refused by the check of the edited field
    // itself.
    const u64 sum = XXH3_64bits(file.data(), file.size() - 8);
    std::memcpy(file.data() + file.size() - 8, &sum, 8);
}

TEST(PipelineBinaryCodec, RoundTripAndEveryByteIsChecked) {
    const std::vector<u8> file = PipelineBinaryCache::Encode(kGlobal, kPipeline, 0, SomeBinaries());
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(std::memcmp(file.data(), "GPB1", 4), 0);
    const auto decoded = PipelineBinaryCache::Decode(file, kGlobal, kPipeline, 0);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, SomeBinaries());
    // The file has 34 bytes up to the records, 12 and 1010 for the two records and 8 of checksum,
    // 1064 in all. Steps of 7 touch the header fields, both records and, at 1057, the checksum.
    // The damage is not resealed.
    for (size_t i = 0; i < file.size(); i += 7) {
        std::vector<u8> damaged = file;
        damaged[i] ^= 0x10;
        EXPECT_FALSE(PipelineBinaryCache::Decode(damaged, kGlobal, kPipeline, 0)) << i;
    }
}

TEST(PipelineBinaryCodec, DecodeRefusesWhatDoesNotMatch) {
    const std::vector<u8> file = PipelineBinaryCache::Encode(kGlobal, kPipeline, 0, SomeBinaries());
    // Works on a copy, so each case starts from the same good file and differs in one edit.
    const auto edited = [&](auto edit) {
        std::vector<u8> copy = file;
        edit(copy);
        Reseal(copy);
        return copy;
    };
    // Offsets: magic 0, version 4, hash 8, G 16, global 20, P 24, pipeline 28, N 30.
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        // The two keys and the hash are what the caller expects, not what the file holds. Several
        // cases leave the file alone and change just one of these.
        Key global;
        Key pipeline;
        u64 hash;
    };
    const Case cases[] = {
        {"global key one byte off", file, {1, 2, 3, 5}, kPipeline, 0},
        {"expected pipeline key longer", file, kGlobal, {0x0a, 0xff, 0}, 0},
        {"expected pipeline key shorter", file, kGlobal, {0x0a}, 0},
        {"version 2", edited([](auto& f) { f[4] = 2; }), kGlobal, kPipeline, 0},
        {"other hash", file, kGlobal, kPipeline, 1},
        {"a byte after the last record",
         edited([](auto& f) { f.insert(f.end() - 8, u8{0}); }), kGlobal, kPipeline, 0},
        {"count 0", edited([](auto& f) { f[30] = 0; }), kGlobal, kPipeline, 0},
        {"count 33", edited([](auto& f) { f[30] = 33; }), kGlobal, kPipeline, 0},
        {"other magic", edited([](auto& f) { f[3] = '2'; }), kGlobal, kPipeline, 0},
        {"shorter than a checksum", std::vector<u8>(7, 0), kGlobal, kPipeline, 0},
        {"invalid expected key", file, Key{}, kPipeline, 0},
    };
    // The 7-byte case needs a size check before anything else, since 7 - 8 in unsigned arithmetic
    // wraps to a huge length. The extra byte sits before the checksum, so the records no longer
    // end where the body does.
    for (const Case& c : cases) {
        EXPECT_FALSE(PipelineBinaryCache::Decode(c.bytes, c.global, c.pipeline, c.hash)) << c.name;
    }
    // The edits themselves are sound: the resealed, unedited file still decodes.
    EXPECT_TRUE(PipelineBinaryCache::Decode(edited([](auto&) {}), kGlobal, kPipeline, 0));
}

TEST(PipelineBinaryCodec, EncodeRefusesWhatBreaksTheFormat) {
    const std::vector<Binary> none;
    // One more than the 32 binaries a file may hold; cut to 32 below, the same list is accepted.
    std::vector<Binary> too_many(33, Binary{{1}, {1}});
    EXPECT_TRUE(PipelineBinaryCache::Encode(kGlobal, kPipeline, 0, none).empty());
    EXPECT_TRUE(PipelineBinaryCache::Encode(kGlobal, kPipeline, 0, too_many).empty());
    too_many.resize(32);
    EXPECT_FALSE(PipelineBinaryCache::Encode(kGlobal, kPipeline, 0, too_many).empty());
    EXPECT_TRUE(PipelineBinaryCache::Encode(kGlobal, kPipeline, 0, std::vector<Binary>{{{}, {1}}}).empty());
    // With parentheses Key(33, 1) is 33 bytes of value 1, one over the longest key; braces would
    // make a key of two bytes.
    EXPECT_TRUE(
        PipelineBinaryCache::Encode(kGlobal, kPipeline, 0, std::vector<Binary>{{Key(33, 1), {1}}}).empty());
    EXPECT_TRUE(PipelineBinaryCache::Encode(kGlobal, kPipeline, 0, std::vector<Binary>{{{1}, {}}}).empty());
    // The global and pipeline keys follow the same rules as a binary's key: not empty and not 33
    // bytes long.
    EXPECT_TRUE(PipelineBinaryCache::Encode(Key(33, 1), kPipeline, 0, SomeBinaries()).empty());
    EXPECT_TRUE(PipelineBinaryCache::Encode(kGlobal, Key{}, 0, SomeBinaries()).empty());
    // One key byte each: 47 bytes of header, lengths and checksum around the data.
    const Key one{1};
    // The 47 are 16 for magic, version and hash, 5 for each of the two keys with its length, 4 for
    // the count, 9 for the record's key byte and two lengths, and 8 for the checksum.
    const u64 fits = PipelineBinaryCache::MaxFileSize - 47;
    const std::vector<u8> whole =
        PipelineBinaryCache::Encode(one, one, 0, std::vector<Binary>{{one, std::vector<u8>(fits, 3)}});
    // The limit is inclusive: a file of exactly MaxFileSize is written and read back, while one
    // more data byte makes Encode return nothing.
    ASSERT_EQ(whole.size(), PipelineBinaryCache::MaxFileSize);
    EXPECT_TRUE(PipelineBinaryCache::Decode(whole, one, one, 0));
    EXPECT_TRUE(PipelineBinaryCache::Encode(one, one, 0, std::vector<Binary>{{one, std::vector<u8>(fits + 1, 3)}})
                    .empty());
}

// A driver whose pipelines are numbers and whose binaries are what the test says.
class FakeDriver final : public PipelineBinaryDriver {
public:
    // Decides the name of the file that is looked up and saved, so a test changes it to get away
    // from files already there.
    Key capture_key = kPipeline;
    // The three results let a test fail one step each: the key, the objects made from stored
    // binaries, or the capturing creation.
    int key_result = kDriverSuccess;
    int objects_result = kDriverSuccess;
    int capture_result = kDriverSuccess;
    // What a capture yields; changed by a test to tell a newly written file from an old one.
    std::vector<Binary> produced = SomeBinaries();

    int plain = 0, captured = 0, restored = 0, released = 0, destroyed = 0;
    // A copy of its own, so it can still be compared after DestroyBinaryObjects has emptied the
    // held list.
    std::vector<Binary> restored_from;

    int CreatePlain(u64& pipeline) override {
        ++plain;
        // The pipeline's number tells which path made it: 100 plain, 200 capturing, 300 restored
        // from binaries.
        pipeline = 100;
        return kDriverSuccess;
    }
    int GetCaptureKey(Key& key) override {
        key = capture_key;
        return key_result;
    }
    int CreateCapturing(u64& pipeline) override {
        ++captured;
        // A failed capture hands out no pipeline, so the caller has to get one by the plain
        // creation.
        pipeline = capture_result == kDriverSuccess ? 200 : 0;
        return capture_result;
    }
    int CreateBinaryObjects(std::span<const Binary> binaries) override {
        // The binaries are held even when the result is a refusal, so it is the result alone that
        // tells the caller not to go on.
        held.assign(binaries.begin(), binaries.end());
        return objects_result;
    }
    int CreateFromBinaryObjects(u64& pipeline) override {
        ++restored;
        // Uses what CreateBinaryObjects stored, so that call has to come first.
        restored_from = held;
        pipeline = 300;
        return kDriverSuccess;
    }
    int CountPipelineBinaries(u64, u32& count) override {
        count = static_cast<u32>(produced.size());
        return kDriverSuccess;
    }
    int CreateBinaryObjectsOf(u64, u32) override {
        // Fills the same list as the restore path. The two getters below index into it, so they
        // are valid only between this call and DestroyBinaryObjects.
        held = produced;
        return kDriverSuccess;
    }
    int GetBinaryDataSize(u32 index, Key& key, u64& size) override {
        key = held[index].key;
        size = held[index].data.size();
        return kDriverSuccess;
    }
    int GetBinaryData(u32 index, Key& key, std::span<u8> buffer, u64& size) override {
        key = held[index].key;
        // Copies without a bounds check: the buffer must have at least the size that
        // GetBinaryDataSize gave for this index.
        std::copy(held[index].data.begin(), held[index].data.end(), buffer.begin());
        size = held[index].data.size();
        return kDriverSuccess;
    }
    int ReleaseCapturedData(u64) override {
        ++released;
        return kDriverSuccess;
    }
    void DestroyPipeline(u64) override {
        ++destroyed;
    }
    void DestroyBinaryObjects() override {
        held.clear();
    }

private:
    // The binary objects alive at the moment, from stored files or from a capture.
    std::vector<Binary> held;
};

// Removes what an earlier run left and does not create the folder again, so a save into it has to
// create it.
fs::path Folder(const std::string& name) {
    const fs::path folder = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / "T" / name;
    std::error_code ec;
    fs::remove_all(folder, ec);
    return folder;
}

// A snapshot of the process-wide counters. Tests subtract two of them, so counts from other tests
// do not matter. The order of the fields is that of the braces in the expectations: {0, 1, 0, 1,
// 0} is one miss and one save.
struct Counts {
    u64 hits, misses, rejected, saved, errors;
    static Counts Now() {
        const auto& c = BinaryCounters();
        return {c.binary_hits.load(), c.binary_misses.load(), c.binary_rejected.load(),
                c.binary_saved.load(), c.binary_errors.load()};
    }
    Counts operator-(const Counts& o) const {
        return {hits - o.hits, misses - o.misses, rejected - o.rejected, saved - o.saved, errors - o.errors};
    }
    bool operator==(const Counts&) const = default;
};
// Lets gtest print named counts when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "hits " << c.hits << " misses " << c.misses << " rejected " << c.rejected << " saved "
              << c.saved << " errors " << c.errors;
}

TEST(PipelineBinaryCreation, CaptureThenHitThenRefusedThenFailedKey) {
    // The blocks share this folder and depend on their order: the first writes 0aff.bin, the
    // second restores from it, the third overwrites it.
    const fs::path folder = Folder("creation");
    u64 pipeline = 0;
    {
        FakeDriver driver;
        const Counts before = Counts::Now();
        EXPECT_EQ(CreateCachedPipelineImpl(driver, kGlobal, folder, pipeline), kDriverSuccess);
        EXPECT_EQ(pipeline, 200u);
        // Nothing is stored yet, so this is a miss that captures and saves, and the driver's
        // captured data is released once.
        EXPECT_EQ(Counts::Now() - before, (Counts{0, 1, 0, 1, 0}));
        EXPECT_EQ(driver.released, 1);
        ASSERT_TRUE(fs::exists(folder / "0aff.bin"));
        EXPECT_EQ(PipelineBinaryCache::Load(folder / "0aff.bin", kGlobal, kPipeline, 0), SomeBinaries());
    }
    {
        FakeDriver driver;
        const Counts before = Counts::Now();
        EXPECT_EQ(CreateCachedPipelineImpl(driver, kGlobal, folder, pipeline), kDriverSuccess);
        EXPECT_EQ(pipeline, 300u);
        EXPECT_EQ(driver.restored_from, SomeBinaries());
        // A hit must not compile: the pipeline comes from the stored binaries alone.
        EXPECT_EQ(driver.captured, 0);
        EXPECT_EQ(Counts::Now() - before, (Counts{1, 0, 0, 0, 0}));
    }
    {
        // The driver refuses the stored binaries: recompiled, and the file overwritten.
        FakeDriver driver;
        driver.objects_result = -3;
        // Differs from the stored set, so the load below proves that the file was replaced.
        driver.produced = {{{5}, {9, 9, 9}}};
        const Counts before = Counts::Now();
        EXPECT_EQ(CreateCachedPipelineImpl(driver, kGlobal, folder, pipeline), kDriverSuccess);
        EXPECT_EQ(pipeline, 200u);
        // Refused binaries count as rejected and also as a miss, since the pipeline had to be
        // compiled after all.
        EXPECT_EQ(Counts::Now() - before, (Counts{0, 1, 1, 1, 0}));
        EXPECT_EQ(PipelineBinaryCache::Load(folder / "0aff.bin", kGlobal, kPipeline, 0),
                  (std::vector<Binary>{{{5}, {9, 9, 9}}}));
    }
    {
        FakeDriver driver;
        driver.key_result = -1;
        const Counts before = Counts::Now();
        EXPECT_EQ(CreateCachedPipelineImpl(driver, kGlobal, folder, pipeline), kDriverSuccess);
        EXPECT_EQ(pipeline, 100u);
        EXPECT_EQ(driver.plain, 1);
        // Without a key there is no file name to look up or save under. The caller still gets a
        // plain pipeline and success; the counters show one miss and one error.
        EXPECT_EQ(Counts::Now() - before, (Counts{0, 1, 0, 0, 1}));
    }
    {
        // A failed capture falls back to the plain creation.
        FakeDriver driver;
        // A key without a file. With the default key, 0aff.bin from the blocks above would be
        // found and the capture never reached.
        driver.capture_key = {0x77};
        driver.capture_result = -2;
        const Counts before = Counts::Now();
        EXPECT_EQ(CreateCachedPipelineImpl(driver, kGlobal, folder, pipeline), kDriverSuccess);
        EXPECT_EQ(pipeline, 100u);
        EXPECT_EQ(Counts::Now() - before, (Counts{0, 1, 0, 0, 1}));
        EXPECT_FALSE(fs::exists(folder / "77.bin"));
    }
    {
        // No global key or no folder: only the plain creation, nothing counted.
        FakeDriver driver;
        const Counts before = Counts::Now();
        CreateCachedPipelineImpl(driver, {}, folder, pipeline);
        CreateCachedPipelineImpl(driver, kGlobal, {}, pipeline);
        EXPECT_EQ(driver.plain, 2);
        EXPECT_EQ(Counts::Now() - before, (Counts{0, 0, 0, 0, 0}));
    }
}

// Creates the parent folders, because Folder leaves none behind.
void WriteFile(const fs::path& path, const std::vector<u8>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file{path, std::ios::binary};
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(PipelineBinaryCreation, LegacyFilesAreFoundAndCopied) {
    struct Case {
        const char* name;
        bool found;
    };
    const Case cases[] = {
        {"0123456789abcdef_0aff.bin", true},
        {"0123456789abcdeg_0aff.bin", false}, // not hexadecimal
        {"0123456789abcdef-0aff.bin", false}, // no "_" at position 16
    };
    for (const Case& c : cases) {
        // A folder for each case, because every one ends with a 0aff.bin that would be a plain hit
        // for the next.
        const fs::path folder = Folder(std::string{"legacy_"} + (c.found ? "good" : c.name));
        // The content is the same and valid in all cases, and its hash matches the 16 digits of
        // the good name. So the file name alone decides whether it is found.
        WriteFile(folder / c.name,
                  PipelineBinaryCache::Encode(kGlobal, kPipeline, 0x0123456789abcdefull, SomeBinaries()));
        FakeDriver driver;
        u64 pipeline = 0;
        const Counts before = Counts::Now();
        CreateCachedPipelineImpl(driver, kGlobal, folder, pipeline);
        if (c.found) {
            EXPECT_EQ(Counts::Now() - before, (Counts{1, 0, 0, 0, 0})) << c.name;
            EXPECT_EQ(driver.restored_from, SomeBinaries());
            EXPECT_EQ(PipelineBinaryCache::Load(folder / "0aff.bin", kGlobal, kPipeline, 0), SomeBinaries())
                << "copied with hash 0";
            EXPECT_TRUE(fs::exists(folder / c.name)) << "the legacy file stays";
        } else {
            // A name that does not fit is passed over and not counted as rejected: the creation is
            // an ordinary miss that captures and saves.
            EXPECT_EQ(Counts::Now() - before, (Counts{0, 1, 0, 1, 0})) << c.name;
        }
    }
}

TEST(PipelineBinaryCreation, StatisticsLineEveryTwoHundredFiftySixCreations) {
    const fs::path folder = Folder("statistics");
    FakeDriver driver;
    driver.key_result = -1; // quick: a miss without files
    // Hits and misses together count the creations, and the line is due whenever this sum reaches
    // a multiple of 256.
    const auto total = [] { return BinaryCounters().binary_hits.load() + BinaryCounters().binary_misses.load(); };
    // Up to just before a multiple of 256, then 256 more: exactly one line.
    u64 pipeline = 0;
    // Earlier tests have moved the counters by an unknown amount, so this brings them to a known
    // place. It needs the cache on, as each call must count.
    while (total() % 256 != 255) {
        CreateCachedPipelineImpl(driver, kGlobal, folder, pipeline);
    }
    ::testing::internal::CaptureStdout();
    // Starting from 255, the sums run from 256 to 511. Only 256 is a multiple; the next, 512, is
    // just out of reach.
    for (int i = 0; i < 256; ++i) {
        CreateCachedPipelineImpl(driver, kGlobal, folder, pipeline);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = out.find("Pipeline binary cache: "); at != std::string::npos;
         at = out.find("Pipeline binary cache: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << out;
    EXPECT_NE(out.find(" compiled, "), std::string::npos);
    EXPECT_NE(out.find("cache errors (restore "), std::string::npos);
}

// Runs with VARDENNE_PIPELINE_CACHE=0 (its own test entry).
TEST(PipelineCacheOff, NoFilesNoCountsNoLine) {
    const char* value = std::getenv("VARDENNE_PIPELINE_CACHE");
    // Only the first character is looked at, and any other value skips the test.
    if (value == nullptr || value[0] != '0') {
        GTEST_SKIP() << "runs with VARDENNE_PIPELINE_CACHE=0";
    }
    const fs::path folder = Folder("off");
    // A valid file that would be a hit with the cache on, so zero restores show that it was not
    // used.
    WriteFile(folder / "0aff.bin", PipelineBinaryCache::Encode(kGlobal, kPipeline, 0, SomeBinaries()));
    FakeDriver driver;
    const Counts before = Counts::Now();
    ::testing::internal::CaptureStdout();
    u64 pipeline = 0;
    // More than 256, so a statistics line would have been due if these creations were counted.
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(CreateCachedPipelineImpl(driver, kGlobal, folder, pipeline), kDriverSuccess);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(driver.plain, 300);
    EXPECT_EQ(driver.restored, 0);
    EXPECT_EQ(Counts::Now() - before, (Counts{0, 0, 0, 0, 0}));
    EXPECT_EQ(out.find("Pipeline binary cache"), std::string::npos);
    // The one entry is the file put there above: nothing was added to the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator{folder}, fs::directory_iterator{}), 1);
}

} // namespace
} // namespace Vulkan

// Pipeline-binary files: the "GPB1" codec and its refusals, the file writer and reader, legacy
// files, and the cached creation over a fake driver (hit, capture and save, refused binaries,
// failed keys and extraction, the switch, the statistics line).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "video_core/renderer_vulkan/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"

namespace Vulkan {
namespace vk_pipeline_binary_test {
namespace {

namespace fs = std::filesystem;
using Key = PipelineBinaryCache::Key;
using Binary = PipelineBinaryCache::Binary;
using Handle = PipelineBinaryDriver::Handle;

// 67108864 bytes, the largest file that the codec and the file functions accept; the tests use
// exactly this size and one byte more.
constexpr u64 MiB64 = u64{64} << 20;

const Key Global{1, 2, 3, 4};
// Its hexadecimal text, 0aff, is the file name that the creation tests look for.
const Key PipelineKey{0x0a, 0xff};

// A file that cannot be opened reads as an empty vector.
std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the bytes as they are, without the checks in Save, so that a test can plant files that
// Save would refuse.
void WriteFile(const fs::path& path, std::span<const u8> bytes) {
    std::ofstream out{path, std::ios::binary};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Puts a fresh checksum on a file body that was edited.
std::vector<u8> Rechecksum(std::vector<u8> bytes) {
    // The old checksum is cut off first, so the input needs at least eight bytes. With a valid new
    // sum, a refusal must come from the edited field and not from the checksum.
    bytes.resize(bytes.size() - 8);
    const u64 sum = XXH3_64bits_withSeed(bytes.data(), bytes.size(), 0);
    // The checksum is stored with its lowest byte first.
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<u8>(sum >> (8 * i)));
    }
    return bytes;
}

// Keys and data differ in length between the two, so a decoder that assumed records of equal size
// would fail.
std::vector<Binary> TwoBinaries() {
    return {Binary{{9}, {1, 2, 3}}, Binary{{8, 7}, {4, 5, 6, 7, 8}}};
}

// A fresh folder in memory when the system has one: these tests flush 64 MiB files, and on a
// disk that would stall unrelated tests writing their logs.
fs::path FreshFolder() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    std::string pattern = std::string(fs::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/") +
                          "vardenne_pipeline_binary_XXXXXX";
    return mkdtemp(pattern.data());
}

TEST(PipelineBinaryCodec, RoundTripAndEveryByteIsChecked) {
    const auto binaries = TwoBinaries();
    const auto bytes = PipelineBinaryCache::Encode(Global, PipelineKey, 0x1234, binaries);
    // Header 16, keys 4+4 and 4+2, count 4, records 4+1+4+3 and 4+2+4+5, checksum 8.
    ASSERT_EQ(bytes.size(), 16u + 8 + 6 + 4 + 12 + 15 + 8);
    EXPECT_EQ(std::memcmp(bytes.data(), "GPB1", 4), 0);
    const auto decoded = PipelineBinaryCache::Decode(bytes, Global, PipelineKey, 0x1234);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, binaries);
    // Flips one bit in each byte in turn, the eight checksum bytes included; every such file must
    // be refused.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto damaged = bytes;
        damaged[i] ^= 0x40;
        EXPECT_FALSE(PipelineBinaryCache::Decode(damaged, Global, PipelineKey, 0x1234)) << i;
    }
}

TEST(PipelineBinaryCodec, DecodeRefusals) {
    const auto good = PipelineBinaryCache::Encode(Global, PipelineKey, 0, TwoBinaries());
    // Offsets: version 4, hash 8, global key length 16, pipeline key length 24, count 30.
    auto edited = [&](std::size_t offset, u32 value) {
        auto bytes = good;
        // Overwrites one 32-bit field. The hash at offset 8 is eight bytes wide and is varied
        // through the expected value instead.
        std::memcpy(bytes.data() + offset, &value, 4);
        return Rechecksum(bytes);
    };
    auto with_trailing_byte = [&] {
        auto bytes = good;
        // Inserted before the old checksum, which Rechecksum then removes, so the extra byte
        // becomes the end of the body.
        bytes.insert(bytes.end() - 8, 0);
        return Rechecksum(bytes);
    };
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        Key global;
        Key pipeline;
        u64 hash;
    };
    // The other magic spells GPB2 in memory on a little-endian machine. The first record starts at
    // 34 with a four-byte key length and a one-byte key, so its data length is at 39. The
    // truncated file keeps 32 body bytes once its last eight are replaced and so ends inside the
    // count field, which begins at 30.
    const std::vector<Case> cases{
        {"global key one byte off", good, Key{1, 2, 3, 5}, PipelineKey, 0},
        {"expected pipeline key longer", good, Global, Key{0x0a, 0xff, 0}, 0},
        {"expected pipeline key shorter", good, Global, Key{0x0a}, 0},
        {"version 2", edited(4, 2), Global, PipelineKey, 0},
        {"other magic", edited(0, 0x32425047), Global, PipelineKey, 0},
        {"hash differs", good, Global, PipelineKey, 1},
        {"byte after the last record", with_trailing_byte(), Global, PipelineKey, 0},
        {"count 0", edited(30, 0), Global, PipelineKey, 0},
        {"count 33", edited(30, 33), Global, PipelineKey, 0},
        {"count 3 with two records", edited(30, 3), Global, PipelineKey, 0},
        {"global length 33", edited(16, 33), Global, PipelineKey, 0},
        {"record data length 0", edited(34 + 4 + 1, 0), Global, PipelineKey, 0},
        {"truncated", Rechecksum(std::vector<u8>(good.begin(), good.begin() + 40)), Global,
         PipelineKey, 0},
        {"only a checksum", Rechecksum(std::vector<u8>(8)), Global, PipelineKey, 0},
        {"too short", std::vector<u8>(7), Global, PipelineKey, 0},
        {"empty expected global", good, Key{}, PipelineKey, 0},
        {"expected pipeline key of 33 bytes", good, Global, Key(33, 1), 0},
    };
    // The unedited file has to decode with these same arguments; otherwise the refusals below
    // would prove nothing.
    ASSERT_TRUE(PipelineBinaryCache::Decode(good, Global, PipelineKey, 0));
    for (const auto& c : cases) {
        EXPECT_FALSE(PipelineBinaryCache::Decode(c.bytes, c.global, c.pipeline, c.hash)) << c.what;
    }
}

// Encode reports a refusal by returning no bytes. It accepts 1 to 32 binaries, keys of 1 to 32
// bytes and data that is not empty.
TEST(PipelineBinaryCodec, EncodeRefusalsAndTheSizeBound) {
    const std::vector<Binary> none;
    const std::vector<Binary> many(33, Binary{{1}, {1}});
    const std::vector<Binary> most(32, Binary{{1}, {1}});
    EXPECT_TRUE(PipelineBinaryCache::Encode(Global, PipelineKey, 0, none).empty());
    EXPECT_TRUE(PipelineBinaryCache::Encode(Global, PipelineKey, 0, many).empty());
    EXPECT_FALSE(PipelineBinaryCache::Encode(Global, PipelineKey, 0, most).empty());
    EXPECT_TRUE(PipelineBinaryCache::Encode(Key{}, PipelineKey, 0, most).empty());
    EXPECT_TRUE(PipelineBinaryCache::Encode(Global, Key(33, 0), 0, most).empty());
    EXPECT_TRUE(PipelineBinaryCache::Encode(Global, PipelineKey, 0,
                                            std::vector<Binary>{Binary{{}, {1}}})
                    .empty());
    EXPECT_TRUE(PipelineBinaryCache::Encode(Global, PipelineKey, 0,
                                            std::vector<Binary>{Binary{Key(33, 0), {1}}})
                    .empty());
    EXPECT_TRUE(PipelineBinaryCache::Encode(Global, PipelineKey, 0,
                                            std::vector<Binary>{Binary{{1}, {}}})
                    .empty());

    // Header 28 + keys, one record 8 + key + data, checksum 8: data filling exactly 64 MiB.
    const u64 fill = MiB64 - 28 - Global.size() - PipelineKey.size() - 8 - 1 - 8;
    std::vector<Binary> exact{Binary{{1}, std::vector<u8>(fill, 0x5a)}};
    const auto bytes = PipelineBinaryCache::Encode(Global, PipelineKey, 0, exact);
    ASSERT_EQ(bytes.size(), MiB64);
    EXPECT_TRUE(PipelineBinaryCache::Decode(bytes, Global, PipelineKey, 0));
    // One more data byte takes the file past the bound, and the encoder must then return nothing.
    exact[0].data.push_back(0);
    EXPECT_TRUE(PipelineBinaryCache::Encode(Global, PipelineKey, 0, exact).empty());

    // The file layer keeps the same bound.
    const fs::path folder = FreshFolder();
    EXPECT_TRUE(PipelineBinaryCache::Save(folder / "exact.bin", bytes));
    EXPECT_TRUE(PipelineBinaryCache::Load(folder / "exact.bin", Global, PipelineKey, 0));
    std::vector<u8> larger(MiB64 + 1, 0);
    EXPECT_FALSE(PipelineBinaryCache::Save(folder / "larger.bin", larger));
    // Save has just refused these bytes, so they are written directly to give Load a file of that
    // size to refuse.
    WriteFile(folder / "larger.bin", larger);
    EXPECT_FALSE(PipelineBinaryCache::Load(folder / "larger.bin", Global, PipelineKey, 0));
    EXPECT_FALSE(PipelineBinaryCache::Save(folder / "empty.bin", std::vector<u8>{}));
    WriteFile(folder / "empty.bin", std::vector<u8>{});
    EXPECT_FALSE(PipelineBinaryCache::Load(folder / "empty.bin", Global, PipelineKey, 0));
    EXPECT_FALSE(PipelineBinaryCache::Load(folder / "missing.bin", Global, PipelineKey, 0));
    fs::remove_all(folder);
}

TEST(PipelineBinaryFiles, SaveMakesTheFolderAndLeavesNoTemporaryFile) {
    const fs::path folder = FreshFolder();
    const fs::path file = folder / "a" / "b" / "0aff.bin";
    const auto first = PipelineBinaryCache::Encode(Global, PipelineKey, 0, TwoBinaries());
    ASSERT_TRUE(PipelineBinaryCache::Save(file, first));
    const auto second = PipelineBinaryCache::Encode(Global, PipelineKey, 0,
                                                    std::vector<Binary>{Binary{{3}, {3}}});
    // Saving to an existing path replaces the file as a whole. The listing below then shows that
    // no other name was left beside it.
    ASSERT_TRUE(PipelineBinaryCache::Save(file, second));
    EXPECT_EQ(ReadFile(file), second);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{file.parent_path()}) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"0aff.bin"}));
    // A folder where the file's folder should be: refused, nothing changed.
    WriteFile(folder / "plain", std::vector<u8>{1});
    EXPECT_FALSE(PipelineBinaryCache::Save(folder / "plain" / "x.bin", first));
    // Two lower-case digits per byte, with leading zeros kept, so keys of different bytes cannot
    // share a text.
    EXPECT_EQ(PipelineBinaryKeyText(std::vector<u8>{0x0a, 0xff, 0x00, 0x9c}), "0aff009c");
    fs::remove_all(folder);
}

// A driver that keeps every handle it gives out, so that leaks and double frees show.
class FakeDriver : public PipelineBinaryDriver {
public:
    // What the driver does.
    bool key_fails = false;
    // Returned even when key_fails is set, so the caller has to go by the result and not by the
    // key.
    Key pipeline_key = PipelineKey;
    s32 capture_result = 0;
    // Makes a failed capture return a live pipeline as well, which the caller then has to destroy.
    bool capture_returns_handle_on_failure = false;
    bool refuse_binaries = false;
    bool refuse_restore = false;
    std::vector<Binary> capture;
    // Zero means that the true number of captured binaries is reported.
    u32 reported_count_override = 0;
    bool release_fails = false;
    s32 direct_result = 0;

    // What was asked of it.
    int direct_calls = 0;
    int capture_calls = 0;
    int restore_calls = 0;
    std::vector<Binary> restored_from;
    // Handles enter these sets when made and leave when destroyed. Whatever is left after a
    // creation is a leak, apart from the pipeline handed to the caller.
    std::set<Handle> live_pipelines;
    std::set<Handle> live_binaries;
    std::set<Handle> released;

    // Gives out a pipeline whatever direct_result says, so a test can see that handle and result
    // are both passed through.
    s32 CreateDirect(Handle& pipeline) override {
        ++direct_calls;
        pipeline = NewPipeline();
        return direct_result;
    }
    bool GetPipelineKey(Key& key) override {
        key = pipeline_key;
        return !key_fails;
    }
    s32 CreateCapture(Handle& pipeline) override {
        ++capture_calls;
        pipeline = capture_result == 0 || capture_returns_handle_on_failure ? NewPipeline() : 0;
        if (pipeline != 0) {
            // The capture is copied per pipeline, so a later change to the capture field does not
            // alter what this pipeline yields.
            captured_data[pipeline] = capture;
        }
        return capture_result;
    }
    bool CreateBinaries(std::span<const Binary> binaries, std::vector<Handle>& objects) override {
        // Recorded before a possible refusal, so it shows what was read from the file even if the
        // restore then fails.
        restored_from.assign(binaries.begin(), binaries.end());
        if (refuse_binaries) {
            // The refusal leaves one live object in the list, so the caller must destroy what it
            // was given even when the call fails.
            objects.push_back(NewBinary({})); // one made before the refusal
            return false;
        }
        for (const Binary& binary : binaries) {
            objects.push_back(NewBinary(binary));
        }
        return true;
    }
    // A refused restore still yields a live pipeline next to the error code, and the caller must
    // destroy it before it compiles anew. The binary objects have to be alive during this call.
    s32 CreateFromBinaries(std::span<const Handle> objects, Handle& pipeline) override {
        ++restore_calls;
        for (const Handle object : objects) {
            EXPECT_TRUE(live_binaries.contains(object));
        }
        pipeline = NewPipeline();
        return refuse_restore ? -13 : 0;
    }
    bool CountPipelineBinaries(Handle pipeline, u32& count) override {
        count = reported_count_override != 0 ? reported_count_override
                                             : static_cast<u32>(captured_data.at(pipeline).size());
        return true;
    }
    // Makes no more objects than were captured. With a reported count of 3 and two captured, two
    // are made and the call fails, leaving both for the caller to destroy. The size comparison
    // expects the list to be empty on entry.
    bool CreatePipelineBinaries(Handle pipeline, u32 count, std::vector<Handle>& objects) override {
        const auto& data = captured_data.at(pipeline);
        for (u32 i = 0; i < count && i < data.size(); ++i) {
            objects.push_back(NewBinary(data[i]));
        }
        return objects.size() == count;
    }
    // The first half of a two-step read: the caller learns the size here, provides a buffer of at
    // least that size, and then fetches the bytes with GetBinaryData.
    bool GetBinaryDataSize(Handle object, Key& key, u64& size) override {
        const Binary& binary = binaries.at(object);
        key = binary.key;
        size = binary.data.size();
        return true;
    }
    bool GetBinaryData(Handle object, Key& key, std::span<u8> buffer, u64& size) override {
        const Binary& binary = binaries.at(object);
        key = binary.key;
        // This expectation does not stop the test, so the copy below runs even after it has
        // failed.
        EXPECT_LE(binary.data.size(), buffer.size());
        std::memcpy(buffer.data(), binary.data.data(), binary.data.size());
        size = binary.data.size();
        return true;
    }
    bool ReleaseCapturedData(Handle pipeline) override {
        // The insertion fails for a handle already in the set, so releasing the same pipeline
        // twice is reported. The handle is recorded even when the release is set to fail.
        EXPECT_TRUE(released.insert(pipeline).second);
        return !release_fails;
    }
    void DestroyBinary(Handle object) override {
        // erase returns 0 for a handle that is unknown or already destroyed, which catches double
        // frees.
        EXPECT_EQ(live_binaries.erase(object), 1u) << "binary " << object;
    }
    void DestroyPipeline(Handle pipeline) override {
        EXPECT_EQ(live_pipelines.erase(pipeline), 1u) << "pipeline " << pipeline;
    }

private:
    // Pipelines and binaries draw from one counter that starts at 1. Zero stays free to mean no
    // handle, and a pipeline passed where a binary belongs is never found among the live binaries.
    Handle NewPipeline() {
        const Handle handle = next++;
        live_pipelines.insert(handle);
        return handle;
    }
    Handle NewBinary(const Binary& binary) {
        const Handle handle = next++;
        live_binaries.insert(handle);
        binaries[handle] = binary;
        return handle;
    }

    Handle next = 1;
    std::map<Handle, Binary> binaries;
    std::map<Handle, std::vector<Binary>> captured_data;
};

// The counters belong to the whole process and keep growing from test to test, so only differences
// between two snapshots mean anything. Expected values are written in the field order: hits,
// misses, rejected, saved, errors.
struct CounterSnapshot {
    u64 hits, misses, rejected, saved, errors;
    static CounterSnapshot Take() {
        const auto& c = GetPipelineBinaryCounters();
        return {c.binary_hits.load(), c.binary_misses.load(), c.binary_rejected.load(),
                c.binary_saved.load(), c.binary_errors.load()};
    }
    CounterSnapshot Since(const CounterSnapshot& before) const {
        return {hits - before.hits, misses - before.misses, rejected - before.rejected,
                saved - before.saved, errors - before.errors};
    }
    bool operator==(const CounterSnapshot&) const = default;
};

// Lets GoogleTest print the counts when a comparison fails. It has to stay in the namespace of
// CounterSnapshot, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const CounterSnapshot& c) {
    return out << "{hits " << c.hits << ", misses " << c.misses << ", rejected " << c.rejected
               << ", saved " << c.saved << ", errors " << c.errors << "}";
}

// Gives each test its own folder and fake driver. Create runs one cached creation and checks
// ownership, and Counted then tells what that last creation added to the counters.
class CachedCreation : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache folder is a child that does not exist yet, so a test can tell whether the
        // cache made it. TearDown removes the parent and with it anything placed beside the
        // folder.
        folder = FreshFolder() / "pipeline-binaries";
        driver.capture = TwoBinaries();
    }
    void TearDown() override {
        fs::remove_all(folder.parent_path());
    }

    // One creation; checks that nothing but the returned pipeline is left alive.
    CachedPipeline Create(bool enabled = true, std::span<const u8> global = Global) {
        before = CounterSnapshot::Take();
        const CachedPipeline out = Detail::CreateCachedPipeline(driver, global, folder, enabled);
        EXPECT_TRUE(driver.live_binaries.empty());
        // Pipelines from failed restores or captures must be gone by now, with only the returned
        // one alive.
        EXPECT_EQ(driver.live_pipelines, std::set<Handle>{out.pipeline});
        // Stands for the caller taking over the pipeline, so that the next creation starts from an
        // empty set.
        driver.live_pipelines.clear();
        return out;
    }
    CounterSnapshot Counted() const {
        return CounterSnapshot::Take().Since(before);
    }

    fs::path folder;
    FakeDriver driver;
    CounterSnapshot before{};
};

// The first creation finds no file, so it captures, saves and releases the captured data. The
// second restores from that file and neither captures nor compiles directly.
TEST_F(CachedCreation, CaptureSavesThenTheNextCreationRestores) {
    const u64 driver_ns = g_ps4_pipeline_driver_ns.load();
    auto first = Create();
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(Counted(), (CounterSnapshot{0, 1, 0, 1, 0}));
    EXPECT_EQ(driver.capture_calls, 1);
    EXPECT_EQ(driver.released, std::set<Handle>{first.pipeline});
    EXPECT_EQ(PipelineBinaryCache::Load(folder / "0aff.bin", Global, PipelineKey, 0),
              TwoBinaries());
    EXPECT_GT(g_ps4_pipeline_driver_ns.load(), driver_ns);

    auto second = Create();
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(Counted(), (CounterSnapshot{1, 0, 0, 0, 0}));
    EXPECT_EQ(driver.restored_from, TwoBinaries());
    EXPECT_EQ(driver.restore_calls, 1);
    EXPECT_EQ(driver.capture_calls, 1);
    EXPECT_EQ(driver.direct_calls, 0);
}

TEST_F(CachedCreation, RefusedBinariesAreRecompiledAndTheFileOverwritten) {
    Create();
    // The driver can refuse at two points: when binary objects are made and when the pipeline is
    // built from them. Either way the creation counts as a miss and a rejection, never as a hit,
    // and a new capture is saved.
    for (const bool refuse_objects : {true, false}) {
        SCOPED_TRACE(refuse_objects ? "binary objects refused" : "restored creation failed");
        driver.refuse_binaries = refuse_objects;
        driver.refuse_restore = !refuse_objects;
        // Each round captures different data, 50 and then 60, so the file shows that it was really
        // overwritten.
        driver.capture = {Binary{{5}, {refuse_objects ? u8{50} : u8{60}}}};
        auto out = Create();
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(Counted(), (CounterSnapshot{0, 1, 1, 1, 0}));
        EXPECT_EQ(PipelineBinaryCache::Load(folder / "0aff.bin", Global, PipelineKey, 0),
                  driver.capture);
    }
}

TEST_F(CachedCreation, DamagedOrForeignFilesAreTreatedAsAbsent) {
    Create();
    const auto good = ReadFile(folder / "0aff.bin");
    auto damaged = good;
    // Offset 20 is the first byte of the global key, after the 16-byte header and the four-byte
    // length. The checksum is left as it was.
    damaged[20] ^= 1;
    const auto foreign =
        PipelineBinaryCache::Encode(Key{4, 3, 2, 1}, PipelineKey, 0, TwoBinaries());
    // The rejected count stays 0 for all three, unlike when the driver refuses: these files fail
    // to load, so the driver is never offered their contents.
    for (const auto& bytes : {damaged, std::vector<u8>(good.begin(), good.end() - 1), foreign}) {
        WriteFile(folder / "0aff.bin", bytes);
        Create();
        EXPECT_EQ(Counted(), (CounterSnapshot{0, 1, 0, 1, 0}));
        EXPECT_EQ(ReadFile(folder / "0aff.bin"), good);
    }
}

TEST_F(CachedCreation, KeyCaptureAndExtractionFailures) {
    struct Case {
        const char* what;
        // A plain function pointer, so the setup lambdas cannot capture anything.
        void (*setup)(FakeDriver&);
        CounterSnapshot counted;
        bool direct;  // the result came from the caller's create info
        bool file;    // a file was written
    };
    // Failures up to and including the capture leave no usable pipeline, so the direct path is
    // taken. Later ones cost only the file: the captured pipeline is still returned. A failed
    // release comes with a saved file, so that row counts one save and one error.
    const std::vector<Case> cases{
        {"key call fails", [](FakeDriver& d) { d.key_fails = true; }, {0, 1, 0, 0, 1}, true, false},
        {"empty key", [](FakeDriver& d) { d.pipeline_key = {}; }, {0, 1, 0, 0, 1}, true, false},
        {"33-byte key", [](FakeDriver& d) { d.pipeline_key = Key(33, 1); }, {0, 1, 0, 0, 1}, true,
         false},
        {"capture fails", [](FakeDriver& d) { d.capture_result = -3; }, {0, 1, 0, 0, 1}, true,
         false},
        {"capture fails with a handle",
         [](FakeDriver& d) {
             d.capture_result = -3;
             d.capture_returns_handle_on_failure = true;
         },
         {0, 1, 0, 0, 1}, true, false},
        {"no binaries", [](FakeDriver& d) { d.capture.clear(); }, {0, 1, 0, 0, 1}, false, false},
        {"33 binaries", [](FakeDriver& d) { d.capture.assign(33, Binary{{1}, {1}}); },
         {0, 1, 0, 0, 1}, false, false},
        {"binary key of 33 bytes", [](FakeDriver& d) { d.capture = {Binary{Key(33, 1), {1}}}; },
         {0, 1, 0, 0, 1}, false, false},
        {"empty binary data", [](FakeDriver& d) { d.capture = {Binary{{1}, {}}}; },
         {0, 1, 0, 0, 1}, false, false},
        {"more binaries reported than made",
         [](FakeDriver& d) { d.reported_count_override = 3; }, {0, 1, 0, 0, 1}, false, false},
        {"release fails", [](FakeDriver& d) { d.release_fails = true; }, {0, 1, 0, 1, 1}, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A file left by an earlier case would be restored and the capture skipped, so folder and
        // driver both start afresh before the setup runs.
        fs::remove_all(folder);
        driver = FakeDriver{};
        driver.capture = TwoBinaries();
        c.setup(driver);
        const auto out = Create();
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(Counted(), c.counted);
        EXPECT_EQ(driver.direct_calls, c.direct ? 1 : 0);
        EXPECT_EQ(fs::exists(folder / "0aff.bin"), c.file);
        if (!c.direct) {
            // The captured data has to be released even when extracting it failed.
            EXPECT_EQ(driver.released, std::set<Handle>{out.pipeline});
        }
    }
    // The fallback's own result is returned whatever it is.
    fs::remove_all(folder);
    driver = FakeDriver{};
    driver.capture_result = -3;
    driver.direct_result = -4;
    EXPECT_EQ(Create().result, -4);
}

TEST_F(CachedCreation, OffPathsCreateDirectlyAndTouchNothing) {
    const auto stats_before = GetPipelineBinaryCounters().binary_creations.load();
    testing::internal::CaptureStdout();
    Create(false);
    Create(true, std::span<const u8>{});
    // Create always passes the fixture's folder, so the case with an empty path calls the function
    // itself and repeats the snapshot and the clean-up by hand. Counted therefore covers only this
    // third call, while the check of binary_creations spans all three.
    before = CounterSnapshot::Take();
    const auto out = Detail::CreateCachedPipeline(driver, Global, fs::path{}, true);
    driver.live_pipelines.erase(out.pipeline);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(driver.direct_calls, 3);
    EXPECT_EQ(driver.capture_calls, 0);
    EXPECT_EQ(Counted(), (CounterSnapshot{0, 0, 0, 0, 0}));
    EXPECT_EQ(GetPipelineBinaryCounters().binary_creations.load(), stats_before);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(CachedCreation, LegacyFilesAreFoundRestoredAndCopied) {
    fs::create_directories(folder);
    // The hash in the header is the one spelled out in the file name below; the loader requires
    // the two to agree.
    const auto legacy = PipelineBinaryCache::Encode(Global, PipelineKey, 0x0123456789abcdef,
                                                    TwoBinaries());
    WriteFile(folder / "0123456789abcdef_0aff.bin", legacy);
    // Neither of these is read: not hexadecimal, no "_" at position 16.
    const auto other = std::vector<Binary>{Binary{{1}, {1}}};
    // Both decoys hold a different binary, so restored_from would give away a decoy that had been
    // used.
    WriteFile(folder / "0123456789abcdeg_0aff.bin",
              PipelineBinaryCache::Encode(Global, PipelineKey, 0, other));
    WriteFile(folder / "0123456789abcdef-0aff.bin",
              PipelineBinaryCache::Encode(Global, PipelineKey, 0, other));

    Create();
    // A legacy file counts as a hit, and the copy written under the new name is not counted as
    // saved.
    EXPECT_EQ(Counted(), (CounterSnapshot{1, 0, 0, 0, 0}));
    EXPECT_EQ(driver.restored_from, TwoBinaries());
    // The copy is encoded again with hash 0, the value used for files named by the key alone, and
    // the legacy file stays as it was.
    EXPECT_EQ(ReadFile(folder / "0aff.bin"),
              PipelineBinaryCache::Encode(Global, PipelineKey, 0, TwoBinaries()));
    EXPECT_EQ(ReadFile(folder / "0123456789abcdef_0aff.bin"), legacy);

    // A legacy file whose header hash differs from its name is not taken.
    const fs::path other_folder = folder.parent_path() / "other";
    fs::create_directories(other_folder);
    // The name says hash 1 while the header still holds 0x0123456789abcdef.
    WriteFile(other_folder / "0000000000000001_0aff.bin", legacy);
    EXPECT_FALSE(LoadLegacyBinary(other_folder, "0aff", Global, PipelineKey));
}

TEST_F(CachedCreation, OneStatisticsLinePer256Creations) {
    Create(); // a file to restore from
    testing::internal::CaptureStdout();
    // 512 is twice 256, so two lines are due however many creations earlier tests have already
    // counted.
    for (int i = 0; i < 512; ++i) {
        Create();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    for (std::size_t pos = out.find("Pipeline binary cache: "); pos != std::string::npos;
         pos = out.find("Pipeline binary cache: ", pos + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << out;
    EXPECT_NE(out.find(" rejected, "), std::string::npos);
    EXPECT_NE(out.find(" cache errors (restore "), std::string::npos);
    EXPECT_NE(out.find(" ms each)\n"), std::string::npos);
}

} // namespace
} // namespace vk_pipeline_binary_test
} // namespace Vulkan

/*
 * Creates a pipeline from compiled code kept on disk, and compiles it when that is not possible.
 * `CreateCachedPipeline` decides whether the files are used at all; if so, one `Creation` asks the
 * driver for the pipeline's key, looks for the file of that name, then for one of the older naming
 * scheme, and tries to restore. Otherwise it compiles with data capture and saves the captured
 * binaries for a later run. A failure in the cache is counted and leads to a compilation, so the
 * caller sees an error only when the plain creation fails too. The counters and the index of
 * legacy files are shared by the whole process.
 */
#include "video_core/renderer_vulkan/vk_pipeline_binary.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/elapsed.h"
#include "common/log.h"
#include "common/path_util.h"
#include "shim/ps4_settings.h"
#include "video_core/cache_files.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"
#include "user_files.h"

namespace Vulkan {
namespace {

using Key = PipelineBinaryCache::Key;
using Binary = PipelineBinaryCache::Binary;

constexpr u64 StatisticsPeriod = 256;
using Common::ElapsedNs;

// Adds the time since its construction to each counter it names when it goes.
class ScopedTime {
public:
    // Takes at most three counters, the size of the array below. Only their addresses are kept, so
    // they must outlive this object.
    template <typename... Counters>
    explicit ScopedTime(Counters&... counters_) : counters{&counters_...}, count{sizeof...(counters_)} {}
    ~ScopedTime() {
        const u64 ns = ElapsedNs(start);
        for (std::size_t i = 0; i < count; ++i) {
            counters[i]->fetch_add(ns, std::memory_order_relaxed);
        }
    }
    // A copy would add the same span of time a second time when it is destroyed.
    ScopedTime(const ScopedTime&) = delete;
    ScopedTime& operator=(const ScopedTime&) = delete;

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<u64>* counters[3]{};
    std::size_t count;
};

// Keeps the temporary names of two saves apart when both read the same clock value.
std::atomic<u64> save_sequence{0};

// The index of legacy files per folder: key text -> (file, hash).
struct LegacyIndexes {
    std::mutex mutex;
    // A multimap, because files with different hashes can share one key text.
    std::map<std::filesystem::path, std::multimap<std::string, std::pair<std::filesystem::path, u64>>>
        indexes;
};

LegacyIndexes& GetLegacyIndexes() {
    static LegacyIndexes instance;
    return instance;
}

// Builds the index from file names alone, without opening a file: "0123456789abcdef_0af3.bin" is
// entered under "0af3" with the hash 0x0123456789abcdef. A folder that cannot be opened or listed
// gives an empty index.
std::multimap<std::string, std::pair<std::filesystem::path, u64>> ScanLegacyFolder(
    const std::filesystem::path& directory) {
    std::multimap<std::string, std::pair<std::filesystem::path, u64>> index;
    // Listed through the player's files: the entries as they are, links not followed.
    UserFiles::Folder folder;
    std::vector<UserFiles::Entry> entries;
    if (UserFiles::Folder::Open(directory, &folder) || folder.List(".", &entries)) {
        return index;
    }
    for (const UserFiles::Entry& entry : entries) {
        if (entry.type != UserFiles::Type::Regular) {
            continue;
        }
        const std::filesystem::path path = directory / entry.name;
        if (path.extension() != ".bin") {
            continue;
        }
        const std::string stem = path.stem().string();
        // 18 is the sixteen digits, the underscore and at least one character of key text.
        if (stem.size() < 18 || stem[16] != '_') {
            continue;
        }
        u64 hash = 0;
        // Parsing stops at the first character that is not a hexadecimal digit, so the end pointer
        // must be checked as well: "12zz..." parses without an error but ends early. Sixteen
        // digits fit a u64 exactly, so the value cannot overflow.
        const auto [end, error] = std::from_chars(stem.data(), stem.data() + 16, hash, 16);
        if (error != std::errc{} || end != stem.data() + 16) {
            continue;
        }
        index.emplace(stem.substr(17), std::make_pair(path, hash));
    }
    return index;
}

} // namespace

// Refusing empty input lets callers pass the result of `Encode` straight in, since `Encode`
// returns no bytes for input it rejects.
bool PipelineBinaryCache::Save(const std::filesystem::path& file, std::span<const u8> bytes) {
    if (bytes.empty() || bytes.size() > MaxFileBytes) {
        return false;
    }
    if (file.has_parent_path()) {
        if (const std::error_code ec = Common::FS::MakeUserFolder(file.parent_path())) {
            if (!Common::FS::SaidInItsLine(ec)) {
                LOG_WARNING(Render_Vulkan, "Pipeline binary cache: cannot make the folder of {} ({})",
                            Common::FS::PathToUTF8String(file), ec.message());
            }
            return false;
        }
    }
    // The temporary lies in the target's own folder, so the rename stays within one file system.
    // Its name ends in ".tmp", so a leftover is passed over by the legacy scan, which takes only
    // ".bin".
    std::filesystem::path temp = file;
    temp += fmt::format(".{}.{}.tmp", std::chrono::steady_clock::now().time_since_epoch().count(),
                        save_sequence.fetch_add(1, std::memory_order_relaxed));
    std::string error;
    if (!Storage::ReplaceFileDurably(file, temp, bytes, &error)) {
        LOG_WARNING(Render_Vulkan, "Pipeline binary cache: could not write {} ({})",
                    Common::FS::PathToUTF8String(file), error);
        return false;
    }
    return true;
}

// A missing, unreadable, empty or mismatching file all give the same empty result; the caller only
// learns that there is nothing to restore.
std::optional<std::vector<Binary>> PipelineBinaryCache::Load(const std::filesystem::path& file,
                                                             const Key& global,
                                                             const Key& pipeline,
                                                             u64 graphics_hash) {
    std::vector<u8> bytes;
    if (Storage::ReadWholeFile(file, MaxFileBytes, bytes) != Storage::ReadStatus::Read ||
        bytes.empty()) {
        return std::nullopt;
    }
    return Decode(bytes, global, pipeline, graphics_hash);
}

// The high half of each byte comes first: the bytes 0x0A 0xF3 give "0af3". A key of the maximum 32
// bytes becomes 64 characters.
std::string PipelineBinaryKeyText(std::span<const u8> key) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(key.size() * 2);
    for (const u8 byte : key) {
        text.push_back(Digits[byte >> 4]);
        text.push_back(Digits[byte & 0xF]);
    }
    return text;
}

// A folder is scanned at the first request for it and the index is kept until the process ends, so
// files that appear later are not found. An entry whose file has since gone does no harm: its load
// fails and the next candidate is tried.
std::optional<std::vector<Binary>> LoadLegacyBinary(const std::filesystem::path& directory,
                                                    const std::string& name, const Key& global,
                                                    const Key& pipeline) {
    std::vector<std::pair<std::filesystem::path, u64>> candidates;
    {
        auto& legacy = GetLegacyIndexes();
        // Held during the scan so that two threads do not scan the same folder, but released
        // before the candidates are read: they are copied out so that file reads do not block
        // other lookups.
        std::lock_guard lock{legacy.mutex};
        auto it = legacy.indexes.find(directory);
        if (it == legacy.indexes.end()) {
            it = legacy.indexes.emplace(directory, ScanLegacyFolder(directory)).first;
        }
        const auto [begin, end] = it->second.equal_range(name);
        for (auto entry = begin; entry != end; ++entry) {
            candidates.push_back(entry->second);
        }
    }
    for (const auto& [path, hash] : candidates) {
        if (auto binaries = PipelineBinaryCache::Load(path, global, pipeline, hash)) {
            return binaries;
        }
    }
    return std::nullopt;
}

PipelineBinaryCounters& GetPipelineBinaryCounters() {
    static PipelineBinaryCounters counters;
    return counters;
}

void ReportPipelineBinaryCache() {
    const auto& c = GetPipelineBinaryCounters();
    // Average in milliseconds: 3,000,000 ns over 2 calls gives 1.5. With no calls the divisor is
    // 1, so the result is 0 rather than a division by zero.
    const auto per_call = [](u64 ns, u64 calls) {
        return static_cast<double>(ns) / 1e6 / static_cast<double>(std::max<u64>(calls, 1));
    };
    std::printf("Pipeline binary cache: %llu hits, %llu compiled, %llu rejected, %llu saved, %llu "
                "cache errors (restore %.3f ms, compile %.3f ms each)\n",
                static_cast<unsigned long long>(c.binary_hits.load()),
                static_cast<unsigned long long>(c.binary_misses.load()),
                static_cast<unsigned long long>(c.binary_rejected.load()),
                static_cast<unsigned long long>(c.binary_saved.load()),
                static_cast<unsigned long long>(c.binary_errors.load()),
                per_call(c.binary_restore_ns.load(), c.binary_restore_calls.load()),
                per_call(c.binary_compile_ns.load(), c.binary_compile_calls.load()));
    std::fflush(stdout);
}

// The empty path is a valid answer: `CreateCachedPipeline` takes it as a sign to create without
// files.
std::filesystem::path PipelineBinaryDirectory() {
    const auto folder = Storage::TitleCacheFolder();
    return folder ? *folder / "pipeline-binaries" : std::filesystem::path{};
}

namespace Detail {
namespace {

using Handle = PipelineBinaryDriver::Handle;

// The state of one creation, meant for a single `Run`. It owns the binary objects in `objects`,
// while a pipeline that is returned belongs to the caller.
class Creation {
public:
    Creation(PipelineBinaryDriver& driver_) : driver{driver_}, c{GetPipelineBinaryCounters()} {}

    // Destroys what an early exit, such as an exception, left behind; on the normal paths the list
    // is already empty.
    ~Creation() {
        for (const Handle object : objects) {
            driver.DestroyBinary(object);
        }
    }

    // Each path through here that returns counts the creation exactly once, as a hit or a miss. A
    // rejected file is not a creation of its own: it is counted as rejected and then goes on as a
    // miss.
    CachedPipeline Run(const Key& global, const std::filesystem::path& directory) {
        Key pipeline_key;
        bool have_key = false;
        {
            ScopedTime time{c.binary_key_ns};
            have_key = driver.GetPipelineKey(pipeline_key);
        }
        // Without two valid keys a file can be neither named nor checked, so this is a cache error
        // and a miss, and nothing is captured or saved.
        if (!have_key || !PipelineBinaryCache::ValidKey(global) ||
            !PipelineBinaryCache::ValidKey(pipeline_key)) {
            c.binary_errors.fetch_add(1);
            CountCreation(c.binary_misses);
            return Compile();
        }
        const std::string name = PipelineBinaryKeyText(pipeline_key);
        const std::filesystem::path file = directory / (name + ".bin");
        std::optional<std::vector<Binary>> stored;
        {
            ScopedTime time{c.binary_load_ns};
            // Files under the current naming carry the graphics hash 0; only legacy files are
            // decoded with the hash from their name.
            stored = PipelineBinaryCache::Load(file, global, pipeline_key, 0);
            if (!stored) {
                stored = LoadLegacyBinary(directory, name, global, pipeline_key);
                if (stored) {
                    // Writes the legacy contents under the current name, so that a later run finds
                    // them at the first attempt. The result is ignored because the binaries are
                    // already in memory; a failed save only means the legacy lookup is repeated.
                    PipelineBinaryCache::Save(
                        file, PipelineBinaryCache::Encode(global, pipeline_key, 0, *stored));
                }
            }
        }
        if (stored) {
            if (auto restored = Restore(*stored)) {
                return *restored;
            }
        }
        CountCreation(c.binary_misses);
        Handle captured = 0;
        s32 result = 0;
        {
            // Both counters get the same span: one holds all driver creation time, the other only
            // compilations in this cache.
            ScopedTime time{g_ps4_pipeline_driver_ns, c.binary_compile_ns};
            result = driver.CreateCapture(captured);
        }
        c.binary_compile_calls.fetch_add(1);
        if (result != 0) {
            c.binary_errors.fetch_add(1);
            // A failed creation may still have set a handle, which would leak once the plain
            // creation below makes its own pipeline. That second attempt counts as another compile
            // call.
            if (captured != 0) {
                driver.DestroyPipeline(captured);
            }
            return Compile();
        }
        // The binaries must be taken out before the captured data is released, as they are made
        // from it. Neither step can fail the creation: the captured pipeline is complete and is
        // returned even if nothing was saved.
        SaveCaptured(captured, global, pipeline_key, file);
        if (!driver.ReleaseCapturedData(captured)) {
            c.binary_errors.fetch_add(1);
        }
        return {0, captured};
    }

    u64 CreationNumber() const {
        return creation_number;
    }

private:
    // `fetch_add` returns the value before the addition, hence the + 1: after 255 creations this
    // one gets number 256. As the step is atomic, no two threads get the same number.
    void CountCreation(std::atomic<u64>& counter) {
        counter.fetch_add(1);
        creation_number = c.binary_creations.fetch_add(1) + 1;
    }

    // Clearing the list keeps the destructor from destroying the same handles again, and leaves it
    // empty for `Extract`, which compares its length with the driver's count.
    void DestroyObjects() {
        for (const Handle object : objects) {
            driver.DestroyBinary(object);
        }
        objects.clear();
    }

    // The caller's create info and cache.
    CachedPipeline Compile() {
        CachedPipeline out;
        {
            ScopedTime time{g_ps4_pipeline_driver_ns, c.binary_compile_ns};
            out.result = driver.CreateDirect(out.pipeline);
        }
        c.binary_compile_calls.fetch_add(1);
        return out;
    }

    // Gives a pipeline only when the driver returns exactly 0; any other code counts as a
    // rejection, and a handle set along with it is destroyed. The binary objects are needed only
    // while the pipeline is created, so they go on success too.
    std::optional<CachedPipeline> Restore(const std::vector<Binary>& stored) {
        bool made = false;
        {
            ScopedTime time{c.binary_handles_ns};
            made = driver.CreateBinaries(stored, objects);
        }
        if (made) {
            CachedPipeline out;
            {
                ScopedTime time{g_ps4_pipeline_driver_ns, c.binary_restore_ns};
                out.result = driver.CreateFromBinaries(objects, out.pipeline);
            }
            c.binary_restore_calls.fetch_add(1);
            if (out.result == 0) {
                CountCreation(c.binary_hits);
                DestroyObjects();
                return out;
            }
            if (out.pipeline != 0) {
                driver.DestroyPipeline(out.pipeline);
            }
        }
        c.binary_rejected.fetch_add(1);
        // Also reached when `CreateBinaries` failed, in case it had already put some objects in
        // the list.
        DestroyObjects();
        return std::nullopt;
    }

    void SaveCaptured(Handle captured, const Key& global, const Key& pipeline_key,
                      const std::filesystem::path& file) {
        std::vector<Binary> binaries;
        const bool extracted = Extract(captured, binaries);
        // Done before the result is looked at, so that the objects go on both outcomes; `binaries`
        // holds copies of their data and no longer needs them.
        DestroyObjects();
        if (!extracted) {
            c.binary_errors.fetch_add(1);
            return;
        }
        if (PipelineBinaryCache::Save(
                file, PipelineBinaryCache::Encode(global, pipeline_key, 0, binaries))) {
            c.binary_saved.fetch_add(1);
        } else {
            c.binary_errors.fetch_add(1);
        }
    }

    // All or nothing: one unusable binary makes the whole result false, since a file with only
    // some of a pipeline's binaries could not restore it. What `binaries` holds after a failure
    // must not be used.
    bool Extract(Handle captured, std::vector<Binary>& binaries) {
        u32 count = 0;
        if (!driver.CountPipelineBinaries(captured, count) || count < 1 ||
            count > PipelineBinaryCache::MaxBinaries ||
            !driver.CreatePipelineBinaries(captured, count, objects) || objects.size() != count) {
            return false;
        }
        u64 total = 0;
        for (const Handle object : objects) {
            Key key;
            u64 size = 0;
            // `size` is held to the 64 MiB limit before it is added, so the sum cannot overflow.
            // The limit also covers all binaries together: 40 MiB followed by 30 MiB is refused.
            if (!driver.GetBinaryDataSize(object, key, size) ||
                !PipelineBinaryCache::ValidKey(key) || size < 1 ||
                size > PipelineBinaryCache::MaxFileBytes ||
                total + size > PipelineBinaryCache::MaxFileBytes) {
                return false;
            }
            total += size;
            Binary binary;
            binary.data.resize(size);
            // Goes in as the room in the buffer and comes back as the bytes the driver reports.
            // Fewer are accepted and the buffer is cut to fit; more would mean the data is not all
            // there.
            u64 reported = size;
            if (!driver.GetBinaryData(object, binary.key, binary.data, reported) ||
                reported > size) {
                return false;
            }
            binary.data.resize(reported);
            binaries.push_back(std::move(binary));
        }
        return true;
    }

    PipelineBinaryDriver& driver;
    PipelineBinaryCounters& c;
    std::vector<Handle> objects;
    u64 creation_number = 0;
};

} // namespace

CachedPipeline CreateCachedPipeline(PipelineBinaryDriver& driver, std::span<const u8> global_key,
                                    const std::filesystem::path& directory, bool cache_enabled) {
    // A plain creation adds only to the driver time; it is neither a hit nor a miss and does not
    // advance the creation number.
    if (global_key.empty() || !cache_enabled || directory.empty()) {
        CachedPipeline out;
        ScopedTime time{g_ps4_pipeline_driver_ns};
        out.result = driver.CreateDirect(out.pipeline);
        return out;
    }
    // A global key over 32 bytes becomes an empty one, which `Run` refuses as invalid. It
    // therefore ends in a plain compilation with an error counted, not in a file under a shortened
    // key.
    const Key global = global_key.size() <= PipelineBinaryCache::MaxKeyBytes
                           ? Key(global_key.begin(), global_key.end())
                           : Key{};
    u64 creation_number = 0;
    CachedPipeline out;
    {
        Creation creation{driver};
        out = creation.Run(global, directory);
        creation_number = creation.CreationNumber();
    }
    // 0 means that no creation was counted; it must be excluded because 0 is also a multiple of
    // 256.
    if (creation_number != 0 && creation_number % StatisticsPeriod == 0) {
        ReportPipelineBinaryCache();
    }
    return out;
}

} // namespace Detail

// Reads the setting at every call, so a change takes effect with the next pipeline; the function
// in `Detail` takes it as an argument and does not depend on the settings.
CachedPipeline CreateCachedPipelineImpl(PipelineBinaryDriver& driver,
                                        std::span<const u8> global_key,
                                        const std::filesystem::path& directory) {
    return Detail::CreateCachedPipeline(driver, global_key, directory,
                                        EmulatorSettingsImpl::IsPipelineCacheEnabled());
}

} // namespace Vulkan

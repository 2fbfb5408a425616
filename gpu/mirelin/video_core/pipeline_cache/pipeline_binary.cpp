/*
 * Restores a pipeline from the driver's stored binaries when a file matches, and otherwise
 * compiles one and stores its binaries for later. CreateCachedPipelineImpl runs the steps: the
 * driver's key gives the file name, the file is loaded and decoded, and a failure at any point
 * falls back to compiling. Encode and Decode mirror each other, so a change of layout must touch
 * both. The counters are process-wide atomics, while the index of older files is guarded by a
 * mutex.
 */
#include "pipeline_binary.h"

#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "durable_file.h"
#include "shim/ps4_settings.h"

namespace Vulkan {

std::atomic<u64> g_ps4_pipeline_driver_ns{0};

namespace {

using Key = PipelineBinaryCache::Key;
using Binary = PipelineBinaryCache::Binary;

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Adds the time from construction to destruction to the counters.
class Span {
public:
    // a_ and b_ receive the same elapsed time and c_ counts the calls; b_ and c_ may be null. A
    // driver call inside a return statement is timed too, because the destructor runs after it.
    explicit Span(std::atomic<u64>& a_, std::atomic<u64>* b_ = nullptr,
                  std::atomic<u64>* c_ = nullptr)
        : a{a_}, b{b_}, c{c_}, start{NowNs()} {}
    ~Span() {
        const u64 elapsed = NowNs() - start;
        a.fetch_add(elapsed, std::memory_order_relaxed);
        if (b != nullptr) {
            b->fetch_add(elapsed, std::memory_order_relaxed);
        }
        if (c != nullptr) {
            c->fetch_add(1, std::memory_order_relaxed);
        }
    }

private:
    std::atomic<u64>& a;
    std::atomic<u64>* b;
    std::atomic<u64>* c;
    u64 start;
};

// Lowest byte first, whatever the host's byte order: 0x31425047 is stored as 47 50 42 31, the
// characters "GPB1".
void PutU32(std::vector<u8>& out, u32 value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}
void PutU64(std::vector<u8>& out, u64 value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}
void PutBytes(std::vector<u8>& out, std::span<const u8> bytes) {
    PutU32(out, static_cast<u32>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A cursor over bytes it does not own. position never passes the end, so bytes.size() - position
// cannot wrap. Bytes may fail with the length already consumed, so callers stop at the first
// failure.
class Reader {
public:
    explicit Reader(std::span<const u8> bytes_) : bytes{bytes_} {}
    bool U32(u32& value) {
        if (bytes.size() - position < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= u32{bytes[position + i]} << (8 * i);
        }
        position += 4;
        return true;
    }
    bool U64(u64& value) {
        if (bytes.size() - position < 8) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 8; ++i) {
            value |= u64{bytes[position + i]} << (8 * i);
        }
        position += 8;
        return true;
    }
    // A u32 length within [1, max] and that many bytes.
    bool Bytes(u64 max, std::vector<u8>& out) {
        u32 length = 0;
        // The length is compared with the bytes left before anything is copied: a length of 100
        // with 40 bytes left gives false, without an allocation or a read past the end.
        if (!U32(length) || length == 0 || length > max || bytes.size() - position < length) {
            return false;
        }
        out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(position),
                   bytes.begin() + static_cast<std::ptrdiff_t>(position + length));
        position += length;
        return true;
    }
    bool AtEnd() const {
        return position == bytes.size();
    }

private:
    std::span<const u8> bytes;
    size_t position = 0;
};

std::atomic<u64> g_save_sequence{0};

struct LegacyEntry {
    std::filesystem::path path;
    u64 hash;
};
std::mutex g_legacy_mutex;
// Folder, then key in hexadecimal, then the files for that key: a multimap, because one key can
// occur with several hashes. Access needs g_legacy_mutex.
std::map<std::filesystem::path, std::multimap<std::string, LegacyEntry>> g_legacy_indexes;

bool ReadHex64(std::string_view text, u64& value) {
    value = 0;
    for (const char c : text) {
        u64 digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u64>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<u64>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<u64>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value << 4 | digit;
    }
    return true;
}

} // namespace

PipelineBinaryCounters& BinaryCounters() {
    static PipelineBinaryCounters counters;
    return counters;
}

// High half of each byte first, so 0x3f gives "3f"; a valid key gives at most 64 characters.
std::string PipelineBinaryCache::KeyName(const Key& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    name.reserve(key.size() * 2);
    for (const u8 byte : key) {
        name.push_back(digits[byte >> 4]);
        name.push_back(digits[byte & 15]);
    }
    return name;
}

// The layout is magic, version, hash, global key, pipeline key, count, then each binary's key and
// data, and last an XXH3 sum of all bytes before it. Keys and data carry a u32 length. Save
// refuses the empty result, so callers can chain the two.
std::vector<u8> PipelineBinaryCache::Encode(const Key& global, const Key& pipeline,
                                            u64 graphics_hash, std::span<const Binary> binaries) {
    if (!ValidKey(global) || !ValidKey(pipeline) || binaries.empty() ||
        binaries.size() > MaxBinaries) {
        return {};
    }
    std::vector<u8> out;
    PutU32(out, Magic);
    PutU32(out, Version);
    PutU64(out, graphics_hash);
    PutBytes(out, global);
    PutBytes(out, pipeline);
    PutU32(out, static_cast<u32>(binaries.size()));
    for (const Binary& binary : binaries) {
        if (!ValidKey(binary.key) || binary.data.empty() || binary.data.size() > MaxFileSize) {
            return {};
        }
        // Counts two length fields and the closing sum, so the finished file stays within what
        // Load accepts. With two 32-byte keys the header takes 92 bytes; a binary with a 20-byte
        // key and 1000 bytes of data then needs 92 + 4 + 20 + 4 + 1000 + 8 = 1128.
        const u64 needed = out.size() + 4 + binary.key.size() + 4 + binary.data.size() + 8;
        if (needed > MaxFileSize) {
            return {};
        }
        PutBytes(out, binary.key);
        PutBytes(out, binary.data);
    }
    PutU64(out, XXH3_64bits(out.data(), out.size()));
    return out;
}

std::optional<std::vector<Binary>> PipelineBinaryCache::Decode(std::span<const u8> bytes,
                                                               const Key& global,
                                                               const Key& pipeline,
                                                               u64 graphics_hash) {
    // With fewer than 8 bytes, splitting off the sum below would go out of range.
    if (bytes.size() < 8 || bytes.size() > MaxFileSize || !ValidKey(global) || !ValidKey(pipeline)) {
        return std::nullopt;
    }
    const std::span<const u8> body = bytes.first(bytes.size() - 8);
    u64 stored_sum = 0;
    Reader tail{bytes.last(8)};
    tail.U64(stored_sum);
    if (stored_sum != XXH3_64bits(body.data(), body.size())) {
        return std::nullopt;
    }
    Reader reader{body};
    u32 magic = 0;
    u32 version = 0;
    u64 hash = 0;
    if (!reader.U32(magic) || magic != Magic || !reader.U32(version) || version != Version ||
        !reader.U64(hash) || hash != graphics_hash) {
        return std::nullopt;
    }
    Key stored_global;
    Key stored_pipeline;
    if (!reader.Bytes(MaxKeySize, stored_global) || stored_global != global ||
        !reader.Bytes(MaxKeySize, stored_pipeline) || stored_pipeline != pipeline) {
        return std::nullopt;
    }
    u32 count = 0;
    if (!reader.U32(count) || count == 0 || count > MaxBinaries) {
        return std::nullopt;
    }
    std::vector<Binary> binaries(count);
    for (Binary& binary : binaries) {
        if (!reader.Bytes(MaxKeySize, binary.key) || !reader.Bytes(MaxFileSize, binary.data)) {
            return std::nullopt;
        }
    }
    if (!reader.AtEnd()) {
        return std::nullopt;
    }
    return binaries;
}

bool PipelineBinaryCache::Save(const std::filesystem::path& file, std::span<const u8> bytes) {
    if (bytes.empty() || bytes.size() > MaxFileSize) {
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        return false;
    }
    std::filesystem::path temporary = file;
    // Clock and sequence number keep simultaneous saves of one file apart. The ".tmp" ending keeps
    // leftovers out of the ".bin" scan in LoadLegacyBinary, and staying in the same folder lets
    // the rename replace the file in one step.
    temporary += "." + std::to_string(NowNs()) + "." + std::to_string(g_save_sequence.fetch_add(1)) +
                 ".tmp";
    return Storage::WriteFileDurably(file, temporary, bytes);
}

std::optional<std::vector<Binary>> PipelineBinaryCache::Load(const std::filesystem::path& file,
                                                             const Key& global, const Key& pipeline,
                                                             u64 graphics_hash) {
    std::vector<u8> bytes;
    if (Storage::ReadWholeFile(file, MaxFileSize, bytes) != Storage::ReadStatus::Ok ||
        bytes.empty()) {
        return std::nullopt;
    }
    return Decode(bytes, global, pipeline, graphics_hash);
}

// The first call for a folder indexes its files; later calls reuse the index, so files added
// afterwards are not found. Each candidate is loaded with the hash from its own name, which Decode
// compares with the one stored inside.
std::optional<std::vector<Binary>> PipelineBinaryCache::LoadLegacyBinary(
    const std::filesystem::path& directory, const std::string& name, const Key& global,
    const Key& pipeline) {
    std::vector<LegacyEntry> candidates;
    {
        // Held during the scan, so other threads wait for it to end instead of using a half-built
        // index. Matches are copied out so that files are read without the lock.
        std::scoped_lock lock{g_legacy_mutex};
        auto [it, inserted] = g_legacy_indexes.try_emplace(directory);
        if (inserted) {
            std::error_code ec;
            for (std::filesystem::directory_iterator entry{directory, ec}, end; !ec && entry != end;
                 entry.increment(ec)) {
                const std::filesystem::path& path = entry->path();
                if (path.extension() != ".bin") {
                    continue;
                }
                const std::string stem = path.stem().string();
                u64 hash = 0;
                // 16 digits, "_" and at least one more character make 18:
                // "00000000000000ff_a1b2.bin" gives hash 255 and name "a1b2". Names made by
                // KeyName hold only hexadecimal digits, so they never have "_" there.
                if (stem.size() < 18 || stem[16] != '_' || !ReadHex64(stem.substr(0, 16), hash)) {
                    continue;
                }
                it->second.emplace(stem.substr(17), LegacyEntry{path, hash});
            }
        }
        const auto [first, last] = it->second.equal_range(name);
        for (auto entry = first; entry != last; ++entry) {
            candidates.push_back(entry->second);
        }
    }
    for (const LegacyEntry& candidate : candidates) {
        if (auto binaries = Load(candidate.path, global, pipeline, candidate.hash)) {
            return binaries;
        }
    }
    return std::nullopt;
}

void ReportPipelineBinaryCache() {
    const PipelineBinaryCounters& c = BinaryCounters();
    const auto each_ms = [](u64 ns, u64 calls) {
        // The minimum of 1 avoids dividing by zero before the first call; 3,000,000 ns over 2
        // calls give 1.5 ms.
        return static_cast<double>(ns) / 1e6 / static_cast<double>(std::max<u64>(calls, 1));
    };
    std::printf("Pipeline binary cache: %llu hits, %llu compiled, %llu rejected, %llu saved, %llu "
                "cache errors (restore %.3f ms, compile %.3f ms each)\n",
                static_cast<unsigned long long>(c.binary_hits.load()),
                static_cast<unsigned long long>(c.binary_misses.load()),
                static_cast<unsigned long long>(c.binary_rejected.load()),
                static_cast<unsigned long long>(c.binary_saved.load()),
                static_cast<unsigned long long>(c.binary_errors.load()),
                each_ms(c.binary_restore_ns.load(), c.binary_restore_calls.load()),
                each_ms(c.binary_compile_ns.load(), c.binary_compile_calls.load()));
    std::fflush(stdout);
}

int CreateCachedPipelineImpl(PipelineBinaryDriver& driver, const Key& global_key,
                             const std::filesystem::path& directory, u64& pipeline) {
    PipelineBinaryCounters& c = BinaryCounters();
    pipeline = 0;
    // On this path only the driver time is counted; hits and misses stay as they are and no report
    // is printed.
    if (global_key.empty() || directory.empty() || !EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        Span span{g_ps4_pipeline_driver_ns};
        return driver.CreatePlain(pipeline);
    }
    // Each call that gets here adds exactly one hit or one miss, which makes their sum a count of
    // calls; the report is due when it stands at 256, 512 and so on.
    struct ReportOnReturn {
        PipelineBinaryCounters& c;
        ~ReportOnReturn() {
            const u64 total = c.binary_hits.load() + c.binary_misses.load();
            if (total != 0 && total % 256 == 0) {
                ReportPipelineBinaryCache();
            }
        }
    };
    struct DestroyObjectsOnReturn {
        PipelineBinaryDriver& driver;
        ~DestroyObjectsOnReturn() {
            driver.DestroyBinaryObjects();
        }
    };
    // Declared first so the report sees the counts of this call.
    ReportOnReturn report{c};
    // Runs on every return from here on, even when no objects were made or they are already gone,
    // so DestroyBinaryObjects must accept being called with none held.
    DestroyObjectsOnReturn destroy_objects{driver};
    const auto compile_plain = [&] {
        Span span{g_ps4_pipeline_driver_ns, &c.binary_compile_ns, &c.binary_compile_calls};
        return driver.CreatePlain(pipeline);
    };

    Key pipeline_key;
    int key_result = 0;
    {
        Span span{c.binary_key_ns};
        key_result = driver.GetCaptureKey(pipeline_key);
    }
    if (key_result != kDriverSuccess || !PipelineBinaryCache::ValidKey(global_key) ||
        !PipelineBinaryCache::ValidKey(pipeline_key)) {
        c.binary_errors.fetch_add(1);
        c.binary_misses.fetch_add(1);
        return compile_plain();
    }
    const std::filesystem::path file = directory / (PipelineBinaryCache::KeyName(pipeline_key) + ".bin");

    std::optional<std::vector<Binary>> stored;
    {
        Span span{c.binary_load_ns};
        stored = PipelineBinaryCache::Load(file, global_key, pipeline_key, 0);
        if (!stored) {
            stored = PipelineBinaryCache::LoadLegacyBinary(
                directory, PipelineBinaryCache::KeyName(pipeline_key), global_key, pipeline_key);
            // An older match is written again under the current name with hash 0, so the next Load
            // above finds it directly. If that save fails, this call still goes on with the
            // binaries in memory.
            if (stored) {
                PipelineBinaryCache::Save(
                    file, PipelineBinaryCache::Encode(global_key, pipeline_key, 0, *stored));
            }
        }
    }
    if (stored) {
        int handles_result = 0;
        {
            Span span{c.binary_handles_ns};
            handles_result = driver.CreateBinaryObjects(*stored);
        }
        if (handles_result == kDriverSuccess) {
            int restore_result = 0;
            {
                Span span{g_ps4_pipeline_driver_ns, &c.binary_restore_ns, &c.binary_restore_calls};
                restore_result = driver.CreateFromBinaryObjects(pipeline);
            }
            if (restore_result == kDriverSuccess) {
                c.binary_hits.fetch_add(1);
                return restore_result;
            }
            // A failed call may have left a handle, which would be lost when the next create call
            // overwrites the variable.
            if (pipeline != 0) {
                driver.DestroyPipeline(pipeline);
                pipeline = 0;
            }
        }
        // The file decoded but the driver did not take it; after the capture below, a successful
        // save replaces it under the same name.
        c.binary_rejected.fetch_add(1);
        driver.DestroyBinaryObjects();
    }

    c.binary_misses.fetch_add(1);
    int capture_result = 0;
    {
        Span span{g_ps4_pipeline_driver_ns, &c.binary_compile_ns, &c.binary_compile_calls};
        capture_result = driver.CreateCapturing(pipeline);
    }
    // Compiles once more without capturing. The miss is already counted, but the compile time and
    // call count grow a second time.
    if (capture_result != kDriverSuccess) {
        c.binary_errors.fetch_add(1);
        if (pipeline != 0) {
            driver.DestroyPipeline(pipeline);
            pipeline = 0;
        }
        return compile_plain();
    }

    // Extract and store the binaries; failures count an error and keep the pipeline.
    [&] {
        // A return in here ends only the storing step, so ReleaseCapturedData below still runs for
        // the captured pipeline.
        u32 count = 0;
        if (driver.CountPipelineBinaries(pipeline, count) != kDriverSuccess || count == 0 ||
            count > PipelineBinaryCache::MaxBinaries ||
            driver.CreateBinaryObjectsOf(pipeline, count) != kDriverSuccess) {
            c.binary_errors.fetch_add(1);
            return;
        }
        std::vector<Binary> binaries(count);
        u64 total = 0;
        for (u32 i = 0; i < count; ++i) {
            Key key;
            u64 size = 0;
            // size is checked before it is added, so total cannot overflow. The sum covers the
            // data alone: two binaries of 32 MiB reach exactly 64 MiB and pass here, but Encode
            // also counts keys and lengths, returns nothing, and the failed Save is counted as an
            // error.
            if (driver.GetBinaryDataSize(i, key, size) != kDriverSuccess ||
                !PipelineBinaryCache::ValidKey(key) || size == 0 ||
                size > PipelineBinaryCache::MaxFileSize ||
                (total += size) > PipelineBinaryCache::MaxFileSize) {
                c.binary_errors.fetch_add(1);
                return;
            }
            std::vector<u8> data(size);
            u64 written = size;
            if (driver.GetBinaryData(i, key, data, written) != kDriverSuccess || written > size) {
                c.binary_errors.fetch_add(1);
                return;
            }
            // The driver may write less than it announced. If it wrote nothing, Encode refuses the
            // empty data and no file is saved.
            data.resize(written);
            binaries[i] = {std::move(key), std::move(data)};
        }
        if (PipelineBinaryCache::Save(
                file, PipelineBinaryCache::Encode(global_key, pipeline_key, 0, binaries))) {
            c.binary_saved.fetch_add(1);
        } else {
            c.binary_errors.fetch_add(1);
        }
    }();
    if (driver.ReleaseCapturedData(pipeline) != kDriverSuccess) {
        c.binary_errors.fetch_add(1);
    }
    return capture_result;
}

} // namespace Vulkan

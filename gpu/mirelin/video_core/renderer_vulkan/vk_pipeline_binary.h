// Pipeline-binary files ("GPB1"): the driver's compiled code of one pipeline, kept in a file named
// after the driver's key of the pipeline so that a later run restores instead of compiling. The
// files are only an acceleration: any doubt about one leads to a normal compilation.
//
// This header has no Vulkan types: the creation logic runs over `PipelineBinaryDriver`, whose
// Vulkan side lives with the graphics and compute creation functions (vk_cached_pipeline.h).
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class PipelineBinaryCache {
public:
    using Key = std::vector<u8>;
    struct Binary {
        Key key;
        std::vector<u8> data;
        bool operator==(const Binary&) const = default;
    };

    static constexpr u32 Magic = 0x31425047; // "GPB1"
    static constexpr u32 Version = 1;
    static constexpr u64 MaxFileBytes = u64{64} << 20;
    static constexpr u64 MaxKeyBytes = 32;
    static constexpr u32 MaxBinaries = 32;

    // 1 to 32 bytes.
    static bool ValidKey(const Key& key);
    // The file's bytes; empty when the input breaks a rule of the format.
    static std::vector<u8> Encode(const Key& global, const Key& pipeline, u64 graphics_hash,
                                  std::span<const Binary> binaries);
    // The binaries; empty on any mismatch with the expected keys and hash, or a damaged file.
    static std::optional<std::vector<Binary>> Decode(std::span<const u8> bytes, const Key& global,
                                                     const Key& pipeline, u64 graphics_hash);
    // Writes the file through a temporary of its own and a rename; false (file unchanged) on any
    // failure.
    static bool Save(const std::filesystem::path& file, std::span<const u8> bytes);
    static std::optional<std::vector<Binary>> Load(const std::filesystem::path& file,
                                                   const Key& global, const Key& pipeline,
                                                   u64 graphics_hash);
};

// The file name of a pipeline key without ".bin": two lower-case hexadecimal digits per byte.
std::string PipelineBinaryKeyText(std::span<const u8> key);

// Files of the older naming scheme ("<16 hex digits of a hash>_<key text>.bin") in `directory`
// under the key text `name`; the first candidate that decodes with its own hash.
std::optional<std::vector<PipelineBinaryCache::Binary>> LoadLegacyBinary(
    const std::filesystem::path& directory, const std::string& name,
    const PipelineBinaryCache::Key& global, const PipelineBinaryCache::Key& pipeline);

// Process-wide counters, never reset.
struct PipelineBinaryCounters {
    std::atomic<u64> binary_hits{0};
    std::atomic<u64> binary_misses{0};
    std::atomic<u64> binary_rejected{0};
    std::atomic<u64> binary_saved{0};
    std::atomic<u64> binary_errors{0};
    std::atomic<u64> binary_restore_ns{0};
    std::atomic<u64> binary_restore_calls{0};
    std::atomic<u64> binary_compile_ns{0};
    std::atomic<u64> binary_compile_calls{0};
    std::atomic<u64> binary_key_ns{0};
    std::atomic<u64> binary_load_ns{0};
    std::atomic<u64> binary_handles_ns{0};
    // Hits plus misses, counted together so that exactly one creation sees each multiple of 256.
    std::atomic<u64> binary_creations{0};
};
PipelineBinaryCounters& GetPipelineBinaryCounters();

// Prints "Pipeline binary cache: ..." to standard output.
void ReportPipelineBinaryCache();

// The driver's operations of one cached creation; handles are the driver's 64-bit handles, 0 for
// none, result codes 0 for success.
class PipelineBinaryDriver {
public:
    using Handle = u64;
    using Key = PipelineBinaryCache::Key;
    using Binary = PipelineBinaryCache::Binary;

    virtual ~PipelineBinaryDriver() = default;

    // The caller's create info with the caller's pipeline cache.
    virtual s32 CreateDirect(Handle& pipeline) = 0;
    // The driver's key of the capture create info (the caller's, with data capture).
    virtual bool GetPipelineKey(Key& key) = 0;
    // The capture create info, without a pipeline cache.
    virtual s32 CreateCapture(Handle& pipeline) = 0;
    // Binary objects from stored keys and data, in one call.
    virtual bool CreateBinaries(std::span<const Binary> binaries, std::vector<Handle>& objects) = 0;
    // The caller's create info restored from binary objects, without a pipeline cache.
    virtual s32 CreateFromBinaries(std::span<const Handle> objects, Handle& pipeline) = 0;
    // The number of binaries a captured pipeline has, then binary objects for them.
    virtual bool CountPipelineBinaries(Handle pipeline, u32& count) = 0;
    virtual bool CreatePipelineBinaries(Handle pipeline, u32 count,
                                        std::vector<Handle>& objects) = 0;
    // Key and size of a binary object's data, then key and data into `buffer` (`size` is the
    // number of bytes the driver reports).
    virtual bool GetBinaryDataSize(Handle object, Key& key, u64& size) = 0;
    virtual bool GetBinaryData(Handle object, Key& key, std::span<u8> buffer, u64& size) = 0;
    virtual bool ReleaseCapturedData(Handle pipeline) = 0;
    virtual void DestroyBinary(Handle object) = 0;
    virtual void DestroyPipeline(Handle pipeline) = 0;
};

struct CachedPipeline {
    s32 result = 0;
    PipelineBinaryDriver::Handle pipeline = 0;
};

// One creation through the binary files of `directory` when `global_key` is not empty, the
// pipeline cache is switched on and there is a folder; otherwise a plain creation.
CachedPipeline CreateCachedPipelineImpl(PipelineBinaryDriver& driver,
                                        std::span<const u8> global_key,
                                        const std::filesystem::path& directory);

// The title's pipeline-binary folder; empty when the title has no usable cache folder.
std::filesystem::path PipelineBinaryDirectory();

namespace Detail {
CachedPipeline CreateCachedPipeline(PipelineBinaryDriver& driver, std::span<const u8> global_key,
                                    const std::filesystem::path& directory, bool cache_enabled);
} // namespace Detail

} // namespace Vulkan

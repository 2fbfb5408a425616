// Pipeline-binary files ("GPB1"): the driver's compiled code of one pipeline, kept per title and
// named after the driver's key of the pipeline, restored on later runs instead of compiling. A file
// is only an acceleration: any doubt about it leads to a normal compilation.
//
// The creation steps work against PipelineBinaryDriver, a small interface of plain types; its
// Vulkan side exists only where the Vulkan headers define VK_KHR_pipeline_binary.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"

namespace Vulkan {

// Time spent in driver pipeline-creation calls, in every path.
extern std::atomic<u64> g_ps4_pipeline_driver_ns;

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
    static constexpr u64 MaxFileSize = 64ull << 20;
    static constexpr u32 MaxKeySize = 32;
    static constexpr u32 MaxBinaries = 32;

    static bool ValidKey(const Key& key) {
        return !key.empty() && key.size() <= MaxKeySize;
    }
    // Empty when the input breaks a rule of the format.
    static std::vector<u8> Encode(const Key& global, const Key& pipeline, u64 graphics_hash,
                                  std::span<const Binary> binaries);
    static std::optional<std::vector<Binary>> Decode(std::span<const u8> bytes, const Key& global,
                                                     const Key& pipeline, u64 graphics_hash);
    // Writes the file crash-safely (temporary file, sync, rename, folder sync); false on any error.
    static bool Save(const std::filesystem::path& file, std::span<const u8> bytes);
    static std::optional<std::vector<Binary>> Load(const std::filesystem::path& file,
                                                   const Key& global, const Key& pipeline,
                                                   u64 graphics_hash);
    // The older "<16 hex digits>_<key hex>.bin" files of a folder, for the key (hex, no ".bin").
    static std::optional<std::vector<Binary>> LoadLegacyBinary(const std::filesystem::path& directory,
                                                               const std::string& name,
                                                               const Key& global,
                                                               const Key& pipeline);
    // The key in lower-case hexadecimal.
    static std::string KeyName(const Key& key);
};

// Process-wide counters of the binary path.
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
};
PipelineBinaryCounters& BinaryCounters();

// Prints "Pipeline binary cache: ..." with the counters.
void ReportPipelineBinaryCache();

// What the creation steps need of the driver, for one pipeline create info. Pipelines are
// opaque non-zero handles.
class PipelineBinaryDriver {
public:
    using Key = PipelineBinaryCache::Key;
    using Binary = PipelineBinaryCache::Binary;

    virtual ~PipelineBinaryDriver() = default;

    // With the caller's create info and pipeline cache.
    virtual int CreatePlain(u64& pipeline) = 0;
    // The driver's key of the create info with the capture flag.
    virtual int GetCaptureKey(Key& key) = 0;
    // With the capture flag, without a pipeline cache.
    virtual int CreateCapturing(u64& pipeline) = 0;
    // Binary objects from stored binaries (replacing any held), then a pipeline from them.
    virtual int CreateBinaryObjects(std::span<const Binary> binaries) = 0;
    virtual int CreateFromBinaryObjects(u64& pipeline) = 0;
    // The number of binaries of a captured pipeline, then that many binary objects.
    virtual int CountPipelineBinaries(u64 pipeline, u32& count) = 0;
    virtual int CreateBinaryObjectsOf(u64 pipeline, u32 count) = 0;
    // Key and data size of held binary object i, then its key and data (size = bytes written).
    virtual int GetBinaryDataSize(u32 index, Key& key, u64& size) = 0;
    virtual int GetBinaryData(u32 index, Key& key, std::span<u8> buffer, u64& size) = 0;
    virtual int ReleaseCapturedData(u64 pipeline) = 0;
    virtual void DestroyPipeline(u64 pipeline) = 0;
    virtual void DestroyBinaryObjects() = 0;
};

// Result codes of the driver interface: 0 is success (VK_SUCCESS); others are the driver's.
inline constexpr int kDriverSuccess = 0;

// The creation steps. global_key: the device's global key (empty: no binaries); directory: the
// title's pipeline-binary folder (empty: no files). Returns the result of the last create call;
// pipeline holds the created handle (0 when none).
int CreateCachedPipelineImpl(PipelineBinaryDriver& driver, const PipelineBinaryCache::Key& global_key,
                             const std::filesystem::path& directory, u64& pipeline);

} // namespace Vulkan

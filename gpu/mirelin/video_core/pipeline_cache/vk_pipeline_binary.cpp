/*
 * Lets a caching routine that knows only integer handles, byte keys and int results create real
 * Vulkan pipelines. Both public functions end in CreateCached, which copies the global key into a
 * byte vector, puts a driver object on the stack, hands both to CreateCachedPipelineImpl and wraps
 * the resulting handle in an owning pipeline. Inside the driver, the list of binary objects is the
 * shared state: it must be filled from stored data or from a captured pipeline before a pipeline
 * can be built from it or its data read. With extension headers that lack pipeline binaries, only
 * plain creation and pipeline destruction do real work.
 */
#include "video_core/pipeline_cache/vk_pipeline_binary.h"

#include <vector>

#include "video_core/pipeline_cache/pipeline_binary.h"

namespace Vulkan {

namespace {

using Key = PipelineBinaryCache::Key;

// Uses the pointer overloads of Vulkan-Hpp, which hand back the plain result code, so a failure
// reaches the caller as a value and not as an exception.
template <typename CreateInfo>
vk::Result CreateOne(vk::Device device, vk::PipelineCache cache, const CreateInfo& info,
                     vk::Pipeline& pipeline) {
    // The branch has to be resolved at compile time: each create function accepts only its own
    // create info type, so the other call would not compile for this one.
    if constexpr (std::is_same_v<CreateInfo, vk::GraphicsPipelineCreateInfo>) {
        return device.createGraphicsPipelines(cache, 1, &info, nullptr, &pipeline);
    } else {
        return device.createComputePipelines(cache, 1, &info, nullptr, &pipeline);
    }
}

// A null pipeline becomes 0 and ToPipeline turns 0 back into a null handle, so 0 can stand for "no
// pipeline" on the integer side.
u64 ToHandle(vk::Pipeline pipeline) {
    return reinterpret_cast<u64>(static_cast<VkPipeline>(pipeline));
}
vk::Pipeline ToPipeline(u64 handle) {
    return vk::Pipeline{reinterpret_cast<VkPipeline>(handle)};
}

// The driver interface over one create info.
template <typename CreateInfo>
class VulkanBinaryDriver final : public PipelineBinaryDriver {
public:
    // Only a reference to the create info is kept, so it and everything its chain points to must
    // outlive the driver.
    VulkanBinaryDriver(vk::Device device_, vk::PipelineCache cache_, const CreateInfo& info_)
        : device{device_}, cache{cache_}, info{info_} {}
    ~VulkanBinaryDriver() override {
        DestroyBinaryObjects();
    }

    // Compiles from the caller's unchanged create info and is the one creation path that uses the
    // caller's pipeline cache.
    int CreatePlain(u64& pipeline) override {
        vk::Pipeline made{};
        const vk::Result result = CreateOne(device, cache, info, made);
        // The handle is written whatever the result; it starts out null, so a failed creation
        // reports 0.
        pipeline = ToHandle(made);
        return static_cast<int>(result);
    }

#if VARDENNE_HAS_KHR_PIPELINE_BINARY
    // Asks for the key of the create info with the capture flag added, the same one
    // CreateCapturing compiles, so that the key describes the pipeline whose binaries get stored.
    int GetCaptureKey(Key& key) override {
        const CreateInfo capture = CaptureInfo();
        // The pipeline create info is passed through the chain pointer, which lets one query serve
        // graphics and compute alike.
        const vk::PipelineCreateInfoKHR create_info{.pNext = &capture};
        vk::PipelineBinaryKeyKHR driver_key{};
        const vk::Result result = device.getPipelineKeyKHR(&create_info, &driver_key);
        // The driver's key array holds 32 bytes, so the reported size is clamped before it is used
        // as an end position.
        key.assign(driver_key.key.begin(),
                   driver_key.key.begin() + std::min<u32>(driver_key.keySize, 32));
        // An oversized key must not pass for its first 32 bytes. A reported size of 40 copies 32
        // bytes and then grows the key to 33, a length no valid key has.
        if (driver_key.keySize > 32) {
            key.resize(33);
        }
        return static_cast<int>(result);
    }
    int CreateCapturing(u64& pipeline) override {
        const CreateInfo capture = CaptureInfo();
        vk::Pipeline made{};
        // Vulkan requires a null pipeline cache when a pipeline is created with the capture flag.
        const vk::Result result = CreateOne(device, vk::PipelineCache{}, capture, made);
        pipeline = ToHandle(made);
        return static_cast<int>(result);
    }
    // Fills the object list from stored keys and data, dropping what it held before. A key may
    // have at most 32 bytes, the size of the array it is copied into, and the data must stay alive
    // until the call returns.
    int CreateBinaryObjects(std::span<const Binary> binaries) override {
        DestroyBinaryObjects();
        std::vector<vk::PipelineBinaryKeyKHR> keys(binaries.size());
        std::vector<vk::PipelineBinaryDataKHR> data(binaries.size());
        for (size_t i = 0; i < binaries.size(); ++i) {
            keys[i].keySize = static_cast<u32>(binaries[i].key.size());
            std::copy(binaries[i].key.begin(), binaries[i].key.end(), keys[i].key.begin());
            data[i].dataSize = binaries[i].data.size();
            // The structure also serves for output and so has a non-const pointer; here the driver
            // only reads through it.
            data[i].pData = const_cast<u8*>(binaries[i].data.data());
        }
        const vk::PipelineBinaryKeysAndDataKHR keys_and_data{
            .binaryCount = static_cast<u32>(binaries.size()),
            .pPipelineBinaryKeys = keys.data(),
            .pPipelineBinaryData = data.data(),
        };
        const vk::PipelineBinaryCreateInfoKHR create{.pKeysAndDataInfo = &keys_and_data};
        return CreateHandles(create, static_cast<u32>(binaries.size()));
    }
    int CreateFromBinaryObjects(u64& pipeline) override {
        // This structure replaces the create info's own flags field once it is in the chain, so
        // the caller's flags are carried over into it. The capture flag is left out.
        const vk::PipelineCreateFlags2CreateInfoKHR flags{
            .pNext = info.pNext,
            .flags = static_cast<vk::PipelineCreateFlagBits2KHR>(
                static_cast<VkPipelineCreateFlags>(info.flags)),
        };
        const vk::PipelineBinaryInfoKHR binary_info{
            .pNext = &flags,
            .binaryCount = static_cast<u32>(objects.size()),
            .pPipelineBinaries = objects.data(),
        };
        // A shallow copy with a new chain head: binary info, then flags, then whatever the caller
        // had chained. Everything else still points at the caller's data.
        CreateInfo restored = info;
        restored.pNext = &binary_info;
        vk::Pipeline made{};
        // The cache must be null here too, because Vulkan does not allow one together with
        // pipeline binaries.
        const vk::Result result = CreateOne(device, vk::PipelineCache{}, restored, made);
        pipeline = ToHandle(made);
        return static_cast<int>(result);
    }
    int CountPipelineBinaries(u64 pipeline, u32& count) override {
        const vk::PipelineBinaryCreateInfoKHR create{.pipeline = ToPipeline(pipeline)};
        // The handle array stays null, which makes the driver report only how many binaries the
        // pipeline has. CreateBinaryObjectsOf takes that number as its count.
        vk::PipelineBinaryHandlesInfoKHR handles{};
        const vk::Result result = device.createPipelineBinariesKHR(&create, nullptr, &handles);
        count = handles.pipelineBinaryCount;
        return static_cast<int>(result);
    }
    int CreateBinaryObjectsOf(u64 pipeline, u32 count) override {
        DestroyBinaryObjects();
        const vk::PipelineBinaryCreateInfoKHR create{.pipeline = ToPipeline(pipeline)};
        return CreateHandles(create, count);
    }
    // The null data pointer turns the call into a size query. The index must be below the number
    // of objects in the list, as it must for GetBinaryData.
    int GetBinaryDataSize(u32 index, Key& key, u64& size) override {
        const vk::PipelineBinaryDataInfoKHR data_info{.pipelineBinary = objects[index]};
        vk::PipelineBinaryKeyKHR driver_key{};
        size_t data_size = 0;
        const vk::Result result =
            device.getPipelineBinaryDataKHR(&data_info, &driver_key, &data_size, nullptr);
        key.assign(driver_key.key.begin(),
                   driver_key.key.begin() + std::min<u32>(driver_key.keySize, 32));
        size = data_size;
        return static_cast<int>(result);
    }
    int GetBinaryData(u32 index, Key& key, std::span<u8> buffer, u64& size) override {
        const vk::PipelineBinaryDataInfoKHR data_info{.pipelineBinary = objects[index]};
        vk::PipelineBinaryKeyKHR driver_key{};
        // Goes in as the buffer's capacity and comes back as the size the driver reports, so the
        // caller learns the real length through size.
        size_t data_size = buffer.size();
        const vk::Result result =
            device.getPipelineBinaryDataKHR(&data_info, &driver_key, &data_size, buffer.data());
        key.assign(driver_key.key.begin(),
                   driver_key.key.begin() + std::min<u32>(driver_key.keySize, 32));
        size = data_size;
        return static_cast<int>(result);
    }
    // The pipeline itself stays usable afterwards, but no more binaries can be created from it, so
    // this has to follow CreateBinaryObjectsOf.
    int ReleaseCapturedData(u64 pipeline) override {
        const vk::ReleaseCapturedPipelineDataInfoKHR release{.pipeline = ToPipeline(pipeline)};
        return static_cast<int>(device.releaseCapturedPipelineDataKHR(&release, nullptr));
    }
    void DestroyBinaryObjects() override {
        for (const vk::PipelineBinaryKHR object : objects) {
            device.destroyPipelineBinaryKHR(object);
        }
        // Emptying the list makes repeated calls harmless; both fill methods and the destructor
        // rely on that.
        objects.clear();
    }
#else
    // Without the extension in the headers no global key exists, so only CreatePlain is reached.
    int GetCaptureKey(Key&) override {
        return static_cast<int>(vk::Result::eErrorFeatureNotPresent);
    }
    int CreateCapturing(u64&) override {
        return static_cast<int>(vk::Result::eErrorFeatureNotPresent);
    }
    int CreateBinaryObjects(std::span<const Binary>) override {
        return static_cast<int>(vk::Result::eErrorFeatureNotPresent);
    }
    int CreateFromBinaryObjects(u64&) override {
        return static_cast<int>(vk::Result::eErrorFeatureNotPresent);
    }
    int CountPipelineBinaries(u64, u32&) override {
        return static_cast<int>(vk::Result::eErrorFeatureNotPresent);
    }
    int CreateBinaryObjectsOf(u64, u32) override {
        return static_cast<int>(vk::Result::eErrorFeatureNotPresent);
    }
    int GetBinaryDataSize(u32, Key&, u64&) override {
        return static_cast<int>(vk::Result::eErrorFeatureNotPresent);
    }
    int GetBinaryData(u32, Key&, std::span<u8>, u64&) override {
        return static_cast<int>(vk::Result::eErrorFeatureNotPresent);
    }
    int ReleaseCapturedData(u64) override {
        return static_cast<int>(vk::Result::eErrorFeatureNotPresent);
    }
    void DestroyBinaryObjects() override {}
#endif

    void DestroyPipeline(u64 pipeline) override {
        device.destroyPipeline(ToPipeline(pipeline));
    }

private:
#if VARDENNE_HAS_KHR_PIPELINE_BINARY
    // The caller's create info with the capture flag in front of its chain.
    CreateInfo CaptureInfo() {
        // Kept in a member because the returned create info points at it; a local would be gone by
        // the time the driver reads the chain.
        capture_flags = vk::PipelineCreateFlags2CreateInfoKHR{
            .pNext = info.pNext,
            .flags = static_cast<vk::PipelineCreateFlagBits2KHR>(
                         static_cast<VkPipelineCreateFlags>(info.flags)) |
                     vk::PipelineCreateFlagBits2KHR::eCaptureDataKHR,
        };
        CreateInfo capture = info;
        capture.pNext = &capture_flags;
        return capture;
    }
    int CreateHandles(const vk::PipelineBinaryCreateInfoKHR& create, u32 count) {
        // The driver writes through this array, so it needs its full length before the call.
        // Afterwards it is cut to the returned count, or to nothing on any result but success.
        objects.resize(count);
        vk::PipelineBinaryHandlesInfoKHR handles{
            .pipelineBinaryCount = count,
            .pPipelineBinaries = objects.data(),
        };
        const vk::Result result = device.createPipelineBinariesKHR(&create, nullptr, &handles);
        objects.resize(result == vk::Result::eSuccess ? handles.pipelineBinaryCount : 0);
        return static_cast<int>(result);
    }
    vk::PipelineCreateFlags2CreateInfoKHR capture_flags{};
    std::vector<vk::PipelineBinaryKHR> objects;
#endif

    vk::Device device;
    vk::PipelineCache cache;
    const CreateInfo& info;
};

template <typename CreateInfo>
std::pair<vk::Result, vk::UniquePipeline> CreateCached(vk::Device device, vk::PipelineCache cache,
                                                       const CreateInfo& info,
                                                       const PipelineBinaryKey& global_key,
                                                       const std::filesystem::path& directory) {
    // Stays empty when the global key has size 0, which is how the absence of a global key is
    // passed on.
    Key key;
    if (global_key.keySize != 0) {
        key.assign(global_key.key.begin(),
                   global_key.key.begin() + std::min<u32>(global_key.keySize, 32));
        if (global_key.keySize > 32) {
            key.resize(33); // an invalid key: counted as an error, compiled normally
        }
    }
    VulkanBinaryDriver<CreateInfo> driver{device, cache, info};
    u64 pipeline = 0;
    const int result = CreateCachedPipelineImpl(driver, key, directory, pipeline);
    // Ownership of the handle passes to the unique pipeline here. If it is still 0 the wrapper is
    // null and destroys nothing, so the caller should look at the result first.
    return {static_cast<vk::Result>(result),
            vk::UniquePipeline{ToPipeline(pipeline), vk::ObjectDestroy<vk::Device, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{device}}};
}

} // namespace

std::pair<vk::Result, vk::UniquePipeline> CreateCachedGraphicsPipeline(
    vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
    const PipelineBinaryKey& global_key, const std::filesystem::path& directory) {
    return CreateCached(device, cache, info, global_key, directory);
}

std::pair<vk::Result, vk::UniquePipeline> CreateCachedComputePipeline(
    vk::Device device, vk::PipelineCache cache, const vk::ComputePipelineCreateInfo& info,
    const PipelineBinaryKey& global_key, const std::filesystem::path& directory) {
    return CreateCached(device, cache, info, global_key, directory);
}

} // namespace Vulkan

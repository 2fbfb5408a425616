/*
 * Creates a graphics or compute pipeline by handing Vulkan calls to shared caching logic that
 * knows nothing of Vulkan types. The two public functions meet in one template, which puts a
 * driver object on the stack, passes it with the device's global key and the cache directory to
 * CreateCachedPipelineImpl, and wraps the answer in an owning handle. The driver translates
 * between plain handles, byte vectors and integer results on one side and Vulkan structures on the
 * other. Its calls share the caller's create info and a second version of it that asks for data
 * capture. Pipeline binaries have to be taken from a captured pipeline before its captured data is
 * released.
 */
#include "video_core/renderer_vulkan/vk_cached_pipeline.h"

#include <bit>
#include <span>
#include <vector>

#include "video_core/renderer_vulkan/vk_pipeline_binary.h"

namespace Vulkan {
namespace {

using Handle = PipelineBinaryDriver::Handle;

// Goes through the C handle because the C++ wrapper is a class; bit_cast then refuses to compile
// if Handle and VkPipeline differ in size.
Handle ToHandle(vk::Pipeline pipeline) {
    return std::bit_cast<Handle>(static_cast<VkPipeline>(pipeline));
}

vk::Pipeline ToPipeline(Handle handle) {
    return vk::Pipeline{std::bit_cast<VkPipeline>(handle)};
}

// The pointer overload of the create call returns its result instead of throwing, so failure codes
// reach the caller as plain integers. `out` is written in either case and is null when nothing was
// created.
s32 CreateOne(vk::Device device, vk::PipelineCache cache,
              const vk::GraphicsPipelineCreateInfo& info, Handle& out) {
    vk::Pipeline pipeline{};
    const vk::Result result = device.createGraphicsPipelines(cache, 1, &info, nullptr, &pipeline);
    out = ToHandle(pipeline);
    return static_cast<s32>(result);
}

s32 CreateOne(vk::Device device, vk::PipelineCache cache,
              const vk::ComputePipelineCreateInfo& info, Handle& out) {
    vk::Pipeline pipeline{};
    const vk::Result result = device.createComputePipelines(cache, 1, &info, nullptr, &pipeline);
    out = ToHandle(pipeline);
    return static_cast<s32>(result);
}

// One cached creation of a graphics or compute create info on the device.
template <typename CreateInfo>
class VulkanPipelineDriver final : public PipelineBinaryDriver {
public:
    VulkanPipelineDriver(vk::Device device_, vk::PipelineCache cache_, const CreateInfo& info_)
        : device{device_}, cache{cache_}, info{info_} {
#if VARDENNE_HAS_KHR_PIPELINE_BINARY
        // The caller's extension chain is hung behind the flags structure, so the capturing create
        // info keeps every extension the plain one has.
        capture_flags.pNext = info.pNext;
        // Once a flags2 structure is chained, Vulkan ignores the 32-bit flags of the create info
        // itself. They are therefore widened and repeated here: flags of 0x4 become 0x4 in 64
        // bits, with the capture bit added.
        capture_flags.flags = vk::PipelineCreateFlags2KHR{static_cast<VkFlags64>(
                                  static_cast<VkPipelineCreateFlags>(info.flags))} |
                              vk::PipelineCreateFlagBits2KHR::eCaptureDataKHR;
        capture_info = info;
        // Points into this object, so a copied driver would still refer to the flags of the one it
        // was copied from.
        capture_info.pNext = &capture_flags;
#endif
    }

    // The plain route: the caller's create info unchanged, and the one creation here that uses the
    // pipeline cache.
    s32 CreateDirect(Handle& pipeline) override {
        return CreateOne(device, cache, info, pipeline);
    }

#if VARDENNE_HAS_KHR_PIPELINE_BINARY
    bool GetPipelineKey(Key& key) override {
        // A pipeline's key is asked for by chaining its create info here; a null chain would ask
        // for the device's global key instead.
        const vk::PipelineCreateInfoKHR create{.pNext = &capture_info};
        vk::PipelineBinaryKeyKHR out{};
        // The size comes from the driver and is checked against the fixed array before it bounds
        // the copy below.
        if (device.getPipelineKeyKHR(&create, &out) != vk::Result::eSuccess ||
            out.keySize > out.key.size()) {
            return false;
        }
        key.assign(out.key.begin(), out.key.begin() + out.keySize);
        return true;
    }

    s32 CreateCapture(Handle& pipeline) override {
        // Vulkan demands a null pipeline cache when data capture is requested.
        return CreateOne(device, {}, capture_info, pipeline);
    }

    bool CreateBinaries(std::span<const Binary> binaries, std::vector<Handle>& objects) override {
        std::vector<vk::PipelineBinaryKeyKHR> keys(binaries.size());
        std::vector<vk::PipelineBinaryDataKHR> data(binaries.size());
        for (std::size_t i = 0; i < binaries.size(); ++i) {
            keys[i].keySize = static_cast<u32>(binaries[i].key.size());
            std::copy(binaries[i].key.begin(), binaries[i].key.end(), keys[i].key.begin());
            data[i].dataSize = binaries[i].data.size();
            // The field is a non-const pointer because the same structure serves other uses; here
            // the bytes are input and are only read.
            data[i].pData = const_cast<u8*>(binaries[i].data.data());
        }
        const vk::PipelineBinaryKeysAndDataKHR keys_and_data{
            .binaryCount = static_cast<u32>(binaries.size()),
            .pPipelineBinaryKeys = keys.data(),
            .pPipelineBinaryData = data.data(),
        };
        // Exactly one source may be set in this structure: stored keys and data here, a captured
        // pipeline in CreatePipelineBinaries.
        const vk::PipelineBinaryCreateInfoKHR create{.pKeysAndDataInfo = &keys_and_data};
        return MakeObjects(create, static_cast<u32>(binaries.size()), objects);
    }

    s32 CreateFromBinaries(std::span<const Handle> objects, Handle& pipeline) override {
        std::vector<vk::PipelineBinaryKHR> handles;
        for (const Handle object : objects) {
            handles.push_back(vk::PipelineBinaryKHR{std::bit_cast<VkPipelineBinaryKHR>(object)});
        }
        // Repeats the original flags without the capture bit, which may not be combined with
        // supplied binaries.
        vk::PipelineCreateFlags2CreateInfoKHR flags{
            .pNext = info.pNext,
            .flags = vk::PipelineCreateFlags2KHR{
                static_cast<VkFlags64>(static_cast<VkPipelineCreateFlags>(info.flags))},
        };
        const vk::PipelineBinaryInfoKHR binary_info{
            .pNext = &flags,
            .binaryCount = static_cast<u32>(handles.size()),
            .pPipelineBinaries = handles.data(),
        };
        CreateInfo restore = info;
        restore.pNext = &binary_info;
        // The cache must be null here too, as Vulkan forbids one together with pipeline binaries.
        return CreateOne(device, {}, restore, pipeline);
    }

    bool CountPipelineBinaries(Handle pipeline, u32& count) override {
        const vk::PipelineBinaryCreateInfoKHR create{.pipeline = ToPipeline(pipeline)};
        vk::PipelineBinaryHandlesInfoKHR handles{};
        // With no output array set, the call creates nothing and just reports how many binaries
        // the pipeline would yield.
        if (device.createPipelineBinariesKHR(&create, nullptr, &handles) !=
            vk::Result::eSuccess) {
            return false;
        }
        count = handles.pipelineBinaryCount;
        return true;
    }

    bool CreatePipelineBinaries(Handle pipeline, u32 count, std::vector<Handle>& objects) override {
        const vk::PipelineBinaryCreateInfoKHR create{.pipeline = ToPipeline(pipeline)};
        return MakeObjects(create, count, objects);
    }

    bool GetBinaryDataSize(Handle object, Key& key, u64& size) override {
        // A null data pointer turns the call into a size query; the key is filled in as well.
        std::size_t data_size = 0;
        if (!GetData(object, key, nullptr, data_size)) {
            return false;
        }
        size = data_size;
        return true;
    }

    bool GetBinaryData(Handle object, Key& key, std::span<u8> buffer, u64& size) override {
        // Goes in as the buffer's capacity and comes back as the bytes written. A buffer that is
        // too small makes the call fail.
        std::size_t data_size = buffer.size();
        if (!GetData(object, key, buffer.data(), data_size)) {
            return false;
        }
        size = data_size;
        return true;
    }

    bool ReleaseCapturedData(Handle pipeline) override {
        const vk::ReleaseCapturedPipelineDataInfoKHR release{.pipeline = ToPipeline(pipeline)};
        // After this no more binaries can be created from the pipeline, though the pipeline itself
        // stays valid and still has to be destroyed.
        return device.releaseCapturedPipelineDataKHR(&release, nullptr) == vk::Result::eSuccess;
    }

    void DestroyBinary(Handle object) override {
        device.destroyPipelineBinaryKHR(
            vk::PipelineBinaryKHR{std::bit_cast<VkPipelineBinaryKHR>(object)});
    }
#else
    // The headers predate pipeline binaries: the device has no global key, so the cached path is
    // never taken and these are never called.
    bool GetPipelineKey(Key&) override {
        return false;
    }
    s32 CreateCapture(Handle&) override {
        return static_cast<s32>(vk::Result::eErrorFeatureNotPresent);
    }
    bool CreateBinaries(std::span<const Binary>, std::vector<Handle>&) override {
        return false;
    }
    s32 CreateFromBinaries(std::span<const Handle>, Handle&) override {
        return static_cast<s32>(vk::Result::eErrorFeatureNotPresent);
    }
    bool CountPipelineBinaries(Handle, u32&) override {
        return false;
    }
    bool CreatePipelineBinaries(Handle, u32, std::vector<Handle>&) override {
        return false;
    }
    bool GetBinaryDataSize(Handle, Key&, u64&) override {
        return false;
    }
    bool GetBinaryData(Handle, Key&, std::span<u8>, u64&) override {
        return false;
    }
    bool ReleaseCapturedData(Handle) override {
        return false;
    }
    void DestroyBinary(Handle) override {}
#endif

    void DestroyPipeline(Handle pipeline) override {
        device.destroyPipeline(ToPipeline(pipeline));
    }

private:
#if VARDENNE_HAS_KHR_PIPELINE_BINARY
    // Shared by both ways of making binaries. `objects` must arrive empty, because its final size
    // is compared with `count`: with 3 requested and 1 left over from before, 3 new handles make 4
    // and the call reports failure.
    bool MakeObjects(const vk::PipelineBinaryCreateInfoKHR& create, u32 count,
                     std::vector<Handle>& objects) {
        std::vector<vk::PipelineBinaryKHR> handles(count);
        vk::PipelineBinaryHandlesInfoKHR out{
            .pipelineBinaryCount = count,
            .pPipelineBinaries = handles.data(),
        };
        const vk::Result result = device.createPipelineBinariesKHR(&create, nullptr, &out);
        // Whatever the driver made is handed back to be destroyed, even on failure.
        for (u32 i = 0; i < std::min(out.pipelineBinaryCount, count); ++i) {
            // The array starts out null, so entries the driver did not create are skipped.
            if (handles[i]) {
                objects.push_back(std::bit_cast<Handle>(static_cast<VkPipelineBinaryKHR>(handles[i])));
            }
        }
        return result == vk::Result::eSuccess && objects.size() == count;
    }

    // `size` is both input and output, as in the Vulkan call. `key` changes only on success.
    bool GetData(Handle object, Key& key, void* data, std::size_t& size) {
        const vk::PipelineBinaryDataInfoKHR data_info{
            .pipelineBinary = vk::PipelineBinaryKHR{std::bit_cast<VkPipelineBinaryKHR>(object)}};
        vk::PipelineBinaryKeyKHR out{};
        if (device.getPipelineBinaryDataKHR(&data_info, &out, &size, data) !=
                vk::Result::eSuccess ||
            out.keySize > out.key.size()) {
            return false;
        }
        key.assign(out.key.begin(), out.key.begin() + out.keySize);
        return true;
    }

    vk::PipelineCreateFlags2CreateInfoKHR capture_flags{};
    CreateInfo capture_info{};
#endif

    vk::Device device;
    vk::PipelineCache cache;
    // A reference, so the create info must outlive the driver. `capture_info` is a shallow copy
    // and depends on the same arrays and chain.
    const CreateInfo& info;
};

template <typename CreateInfo>
vk::ResultValue<vk::UniquePipeline> CreateCached(vk::Device device, vk::PipelineCache cache,
                                                 const CreateInfo& info,
                                                 const PipelineBinaryKey& global_key,
                                                 const std::filesystem::path& directory) {
    VulkanPipelineDriver<CreateInfo> driver{device, cache, info};
    // Keeps the span inside the key array even if the stored size is larger than it.
    const u32 key_size = std::min<u32>(global_key.keySize, global_key.key.size());
    const CachedPipeline created = CreateCachedPipelineImpl(
        driver, std::span<const u8>{global_key.key.data(), key_size}, directory);
    // The result is passed on without throwing, so callers must check it. A null pipeline gives an
    // empty handle that destroys nothing; otherwise the handle destroys the pipeline on `device`,
    // which must outlive it.
    return vk::ResultValue<vk::UniquePipeline>{
        static_cast<vk::Result>(created.result),
        vk::UniquePipeline{ToPipeline(created.pipeline),
                           vk::ObjectDestroy<vk::Device, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{device}}};
}

} // namespace

vk::ResultValue<vk::UniquePipeline> CreateCachedGraphicsPipeline(
    vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
    const PipelineBinaryKey& global_key, const std::filesystem::path& directory) {
    return CreateCached(device, cache, info, global_key, directory);
}

vk::ResultValue<vk::UniquePipeline> CreateCachedComputePipeline(
    vk::Device device, vk::PipelineCache cache, const vk::ComputePipelineCreateInfo& info,
    const PipelineBinaryKey& global_key, const std::filesystem::path& directory) {
    return CreateCached(device, cache, info, global_key, directory);
}

} // namespace Vulkan

/*
 * Shared groundwork for the Vulkan pipelines: it builds shader modules, lays out and binds
 * descriptors, and gathers the wave sizes the driver picked. A module made from a shader patch is
 * registered with its translated counterpart under the patch's handle; pipeline creation swaps
 * handles through that table, and destruction frees both modules. Binding hands constants and
 * descriptor writes to the scheduler as recorded lambdas. Statistics go from the driver through a
 * source object into a histogram, which decides when a disassembly is dumped and when a summary
 * line is due. The patch table and the histogram are process-wide, each behind its own mutex.
 */
#include "user_files.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shim/elf_info.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace PatchedModules {
namespace {

// The fallback for one patched module. The entry owns `translated` until Destroy; `file` is kept
// for the warning, and `refused`, once set, stays set for the life of the entry.
struct Twin {
    vk::ShaderModule translated;
    std::string file;
    bool refused = false;
};

// Guards `twins` and the `refused` flags in it. `count` is stored only while this is held, so it
// follows the size of the map.
std::mutex mutex;
// By the patch's module.
std::unordered_map<VkShaderModule, Twin> twins;
// Whether `twins` has entries, read without the lock: most runs have no patch.
std::atomic<std::size_t> count{0};

void WarnRefused(std::string_view file, std::string_view why) {
    LOG_WARNING(Render_Vulkan,
                "Shader patch {} was refused by the driver ({}); its stage is built from the "
                "translated module",
                file, why);
}

} // namespace

vk::ShaderModule Create(vk::Device device, std::span<const u32> translated,
                        std::span<const u32> patch, std::string_view patch_file) {
    // The translation is compiled even when there is a patch, because a refusal can come as late
    // as pipeline creation and the fallback must exist by then.
    const vk::ShaderModule translation = CompileSPV(translated, device);
    if (patch.empty()) {
        return translation;
    }
    // A driver may refuse the patch's module itself, before any pipeline is made of it.
    vk::ShaderModule patched{};
    if (const vk::Result result = TryCompileSPV(patch, device, patched);
        result != vk::Result::eSuccess) {
        // This patch never enters `twins`, so the caller holds an ordinary module that Prepare
        // does not count as patched.
        WarnRefused(patch_file, vk::to_string(result));
        return translation;
    }
    std::scoped_lock lock{mutex};
    twins.insert_or_assign(static_cast<VkShaderModule>(patched),
                           Twin{translation, std::string(patch_file)});
    // The release store pairs with the acquire loads that let Prepare and Destroy skip the lock.
    count.store(twins.size(), std::memory_order_release);
    return patched;
}

// Expects the handle that Create returned, not one that Prepare or Refuse wrote into an array. The
// table is keyed by the patch, so a translated handle would not be found and would be destroyed
// while its entry still points to it.
void Destroy(vk::Device device, vk::ShaderModule module) {
    if (!module) {
        return;
    }
    if (count.load(std::memory_order_acquire) != 0) {
        std::scoped_lock lock{mutex};
        if (const auto it = twins.find(static_cast<VkShaderModule>(module)); it != twins.end()) {
            device.destroyShaderModule(it->second.translated);
            // The entry goes before the patch's own module is destroyed below, so a handle value
            // the driver gives out again cannot find an old twin.
            twins.erase(it);
            count.store(twins.size(), std::memory_order_release);
        }
    }
    device.destroyShaderModule(module);
}

// Replaces patches refused earlier by their translated modules, in place, and returns whether a
// patch is still in the array, that is, whether Refuse would have something left to swap. With a
// refused vertex patch and a working fragment patch, the vertex slot changes and the result is
// true.
bool Prepare(std::span<vk::ShaderModule> modules) {
    if (count.load(std::memory_order_acquire) == 0) {
        return false;
    }
    bool patched = false;
    std::scoped_lock lock{mutex};
    for (vk::ShaderModule& module : modules) {
        // Null handles skip the lookup and stay null in the array.
        const auto it = module ? twins.find(static_cast<VkShaderModule>(module)) : twins.end();
        if (it == twins.end()) {
            continue;
        }
        if (it->second.refused) {
            module = it->second.translated;
        } else {
            patched = true;
        }
    }
    return patched;
}

// Marks all patches in the array as refused and puts their translated modules in place. One reason
// covers the whole array, so patches are not told apart; later calls of Prepare swap them from the
// start.
void Refuse(std::span<vk::ShaderModule> modules, std::string_view why) {
    std::scoped_lock lock{mutex};
    for (vk::ShaderModule& module : modules) {
        const auto it = module ? twins.find(static_cast<VkShaderModule>(module)) : twins.end();
        if (it == twins.end()) {
            continue;
        }
        Twin& twin = it->second;
        // A module can come here again with another pipeline; it is warned about once but swapped
        // each time.
        if (!twin.refused) {
            twin.refused = true;
            WarnRefused(twin.file, why);
        }
        // Only the caller's array changes. The patch's module stays alive, and in the table, until
        // Destroy.
        module = twin.translated;
    }
}

std::size_t Count() {
    return count.load(std::memory_order_acquire);
}

} // namespace PatchedModules

// A patch with no words also ends up as the translated module, by way of Create. Release the
// result with PatchedModules::Destroy, since it may have a twin.
vk::ShaderModule MakeStageModule(std::span<const u32> translated,
                                 const std::optional<ShaderPatch>& patch, vk::Device device) {
    if (!patch) {
        return CompileSPV(translated, device);
    }
    return PatchedModules::Create(device, translated, patch->words, patch->file);
}

Pipeline::Pipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                   const Shader::Profile& profile_, bool is_compute_)
    : instance{instance_}, scheduler{scheduler_}, desc_heap{desc_heap_}, profile{profile_},
      is_compute{is_compute_} {}

// The members go in reverse: the set layout, the pipeline layout, then the pipeline.
Pipeline::~Pipeline() = default;

// Constants are handled before the check for empty writes, so a pipeline without resources still
// receives its push data.
void Pipeline::BindResources(DescriptorWrites& set_writes,
                             const Shader::PushData& push_data) const {
    const vk::PipelineLayout layout = *pipeline_layout;
    const vk::ShaderStageFlags stage_flags =
        is_compute ? vk::ShaderStageFlags{vk::ShaderStageFlagBits::eCompute}
                   : vk::ShaderStageFlags{vk::ShaderStageFlagBits::eAllGraphics};
    DynamicState& state = scheduler.GetDynamicState();
    bool push = true;
    if (is_compute) {
        // Push constants belong to the command buffer, not to a bind point, so a compute push can
        // overwrite what the graphics path remembers as already pushed.
        state.ForgetPushConstants();
    } else {
        push = state.PushGraphicsConstants(
            layout, {reinterpret_cast<const u8*>(&push_data), sizeof(push_data)});
    }
    if (push) {
        // `push_data` is captured by value, so the recorded command does not depend on the
        // caller's object.
        scheduler.Record([layout, stage_flags, push_data](vk::CommandBuffer cmdbuf) {
            cmdbuf.pushConstants(layout, stage_flags, 0u, static_cast<u32>(sizeof(push_data)),
                                 &push_data);
        });
    }
    if (set_writes.empty()) {
        return;
    }
    // Draws that only change user data often bind the very same resources again.
    if (!is_compute && !state.BindGraphicsDescriptors(layout, set_writes)) {
        return;
    }
    const vk::PipelineBindPoint bind_point =
        is_compute ? vk::PipelineBindPoint::eCompute : vk::PipelineBindPoint::eGraphics;
    // Pushed descriptors go straight into the command buffer and ignore `dstSet`, so no set is
    // taken from the heap. The writes are captured by reference: the container and the infos it
    // points to must stay unchanged until the lambda has run.
    if (uses_push_descriptors) {
        scheduler.Record([&set_writes, bind_point, layout](vk::CommandBuffer cmdbuf) {
            cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0u,
                                        static_cast<u32>(set_writes.size()), set_writes.data());
        });
        return;
    }
    // The set is filled through the device at once, while its binding is only recorded, so the
    // contents are in place before a command uses them.
    const vk::DescriptorSet set = desc_heap.Commit(*desc_layout);
    for (vk::WriteDescriptorSet& write : set_writes) {
        write.dstSet = set;
    }
    instance.GetDevice().updateDescriptorSets(static_cast<u32>(set_writes.size()),
                                              set_writes.data(), 0u, nullptr);
    scheduler.Record([bind_point, layout, set](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindDescriptorSets(bind_point, layout, 0u, 1u, &set, 0u, nullptr);
    });
}

// Sums descriptors, not entries: a buffer, an image array of 4 and a sampler are three bindings
// but give 6.
u32 CountDescriptors(const DescriptorBindings& bindings) {
    u32 total = 0;
    for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
        total += binding.descriptorCount;
    }
    return total;
}

// Appends one stage's entries in the order buffers, images, samplers. `binding` carries on from
// call to call, so several stages can share one set without overlapping; the order must match the
// one in which the descriptor writes are numbered.
void AppendStageBindings(DescriptorBindings& bindings, u32& binding, const Shader::Info& info,
                         vk::ShaderStageFlags stage, bool fetch_buffers) {
    const auto add = [&](vk::DescriptorType type, u32 count) {
        bindings.push_back({
            .binding = binding,
            .descriptorType = type,
            .descriptorCount = count,
            .stageFlags = stage,
        });
        // An array takes as many numbers as it has descriptors. Starting at 0, two buffers get 0
        // and 1, an image of 3 gets 2, and a sampler then gets 5, leaving `binding` at 6.
        binding += count;
    };
    for (const Shader::BufferResource& buffer : info.buffers) {
        // The value is not used: a buffer takes one storage descriptor whatever its sharp says,
        // and the flag only decides whether the sharp is read here.
        if (fetch_buffers) {
            [[maybe_unused]] const AmdGpu::Buffer sharp = buffer.GetSharp(info);
        }
        add(vk::DescriptorType::eStorageBuffer, 1);
    }
    for (const Shader::ImageResource& image : info.images) {
        // A nonzero declared count wins and the sharp is not read; zero means the count is worked
        // out from the sharp.
        const u32 count = image.declared_binding_count != 0
                              ? image.declared_binding_count
                              : image.NumBindingsFromSharp(image.GetSharp(info));
        add(image.is_written ? vk::DescriptorType::eStorageImage
                             : vk::DescriptorType::eSampledImage,
            count);
    }
    for (std::size_t i = 0; i < info.samplers.size(); ++i) {
        add(vk::DescriptorType::eSampler, 1);
    }
}

// With `throws`, the caller gets a PipelineRefused it can catch and react to; otherwise the
// message is logged as a failed assertion and the assert handler is called.
void Pipeline::CreationFailed(bool throws, const std::string& message) {
    if (throws) {
        throw PipelineRefused(message);
    }
    LOG_CRITICAL(Debug, "Assertion Failed!\n{}", message);
    assert_fail_impl();
}

std::filesystem::path Pipeline::PipelineBinaryFolder() {
    return Common::FS::GetUserPath(Common::FS::PathType::CacheDir) /
           Common::ElfInfo::Instance().GameSerial() / "pipeline-binaries";
}

std::string Pipeline::GetDebugString() const {
    std::string text;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        // The comma depends on the text so far, not on the slot index, so null stages leave no
        // stray separators.
        if (!text.empty()) {
            text += ',';
        }
        text += GetShaderName(info->hw_stage, info->pgm_hash);
    }
    return text;
}

namespace {

// The shader-info stage of one executable: the compute bit for a compute pipeline, otherwise
// the first of compute, fragment, geometry, evaluation, control and vertex it contains.
std::optional<vk::ShaderStageFlagBits> InfoStage(vk::ShaderStageFlags executable_stages,
                                                 bool is_compute) {
    if (is_compute) {
        return vk::ShaderStageFlagBits::eCompute;
    }
    // The order settles merged stages: an executable with both the vertex and geometry bits is
    // asked about as geometry.
    for (const vk::ShaderStageFlagBits bit :
         {vk::ShaderStageFlagBits::eCompute, vk::ShaderStageFlagBits::eFragment,
          vk::ShaderStageFlagBits::eGeometry, vk::ShaderStageFlagBits::eTessellationEvaluation,
          vk::ShaderStageFlagBits::eTessellationControl, vk::ShaderStageFlagBits::eVertex}) {
        if (executable_stages & bit) {
            return bit;
        }
    }
    // Without a stage the caller skips the shader info but still counts the wave size.
    return std::nullopt;
}

// Calls `query` (size, data) the way Vulkan's two-call queries want it, repeating while the
// driver answers incomplete; empty on failure.
template <typename T, typename Query>
std::optional<std::vector<T>> QueryAll(Query&& query) {
    std::vector<T> out;
    for (;;) {
        std::size_t count = 0;
        if (query(&count, nullptr) != vk::Result::eSuccess) {
            return std::nullopt;
        }
        // Resizing default-constructs the elements, which gives Vulkan-Hpp structures the `sType`
        // the driver needs to see in the second call.
        out.resize(count);
        const vk::Result result = query(&count, out.data());
        if (result == vk::Result::eIncomplete) {
            // The amount grew between the two calls, so the size is asked for again.
            continue;
        }
        if (result != vk::Result::eSuccess) {
            return std::nullopt;
        }
        // The second call may report fewer elements than the first; the unused tail is cut off.
        out.resize(count);
        return out;
    }
}

} // namespace

namespace {

// The statistics of one live pipeline, asked of the driver.
class DeviceWaveStatsSource final : public WaveStatsSource {
public:
    // Keeps plain handles and owns neither, so the source must not outlive the pipeline.
    DeviceWaveStatsSource(vk::Device device_, vk::Pipeline pipeline_, bool shader_info_)
        : device{device_}, pipeline{pipeline_}, shader_info{shader_info_} {}

    std::optional<std::vector<PipelineExecutable>> Executables() override {
        const vk::PipelineInfoKHR pipeline_info{.pipeline = pipeline};
        const auto properties = QueryAll<vk::PipelineExecutablePropertiesKHR>(
            [&](std::size_t* count, vk::PipelineExecutablePropertiesKHR* data) {
                // This query counts in 32 bits while QueryAll uses `size_t`, as the AMD query
                // does, so the count is copied in and back out.
                u32 count32 = static_cast<u32>(*count);
                const vk::Result result =
                    device.getPipelineExecutablePropertiesKHR(&pipeline_info, &count32, data);
                *count = count32;
                return result;
            });
        if (!properties) {
            return std::nullopt;
        }
        std::vector<PipelineExecutable> out;
        for (const vk::PipelineExecutablePropertiesKHR& executable : *properties) {
            out.push_back({executable.stages, executable.subgroupSize});
        }
        return out;
    }

    // Must be true before ShaderInfo is called, since that uses an AMD extension's entry point.
    bool HasShaderInfo() const override {
        return shader_info;
    }

    std::optional<std::vector<u8>> ShaderInfo(vk::ShaderStageFlagBits stage,
                                              vk::ShaderInfoTypeAMD type) override {
        return QueryAll<u8>([&](std::size_t* size, u8* data) {
            return device.getShaderInfoAMD(pipeline, stage, type, size, data);
        });
    }

private:
    vk::Device device;
    vk::Pipeline pipeline;
    bool shader_info;
};

} // namespace

void Pipeline::RecordWaveSizes() const {
    if (!instance.IsPipelineExecutableInfoSupported() || !pipeline) {
        return;
    }
    // Function-local statics, so pipelines of both kinds feed one histogram.
    static std::mutex mutex;
    static WaveSizeHistogram histogram;
    DeviceWaveStatsSource source{instance.GetDevice(), *pipeline,
                                 instance.IsAmdShaderInfoEnabled()};
    // Held through the driver queries and the dump files too, because the histogram is updated in
    // between; pipelines created on several threads take turns here.
    std::scoped_lock lock{mutex};
    const std::optional<std::string> line = RecordWaveStatistics(
        source, is_compute, histogram,
        Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "wave_dumps");
    if (line) {
        std::fputs(line->c_str(), stdout);
        std::fflush(stdout);
    }
}

// Counts one pipeline's executables and returns a line to print, or nothing when there is no cause
// for one. If the executables cannot be read, the histogram is left untouched and the pipeline is
// not counted.
std::optional<std::string> RecordWaveStatistics(WaveStatsSource& source, bool is_compute,
                                                WaveSizeHistogram& histogram,
                                                const std::filesystem::path& dump_folder) {
    const auto executables = source.Executables();
    if (!executables) {
        return std::nullopt;
    }
    bool news = false;
    for (const PipelineExecutable& executable : *executables) {
        const std::string stages_text = vk::to_string(executable.stages);
        // The key is the stage text, extended by the register count once statistics are read, as
        // in "{ Compute }/vgpr24". The same stage with another register count is therefore counted
        // and dumped separately.
        std::string key = stages_text;
        std::optional<u32> vgprs;
        const std::optional<vk::ShaderStageFlagBits> info_stage =
            InfoStage(executable.stages, is_compute);
        if (info_stage && source.HasShaderInfo()) {
            std::string stats_line = "stats unavailable";
            const auto stats = source.ShaderInfo(*info_stage, vk::ShaderInfoTypeAMD::eStatistics);
            // A missing or short answer leaves `vgprs` empty and the key bare; the listing can
            // still be dumped, with "stats unavailable" in its head.
            if (stats && stats->size() >= sizeof(VkShaderStatisticsInfoAMD)) {
                VkShaderStatisticsInfoAMD record{};
                std::memcpy(&record, stats->data(), sizeof(record));
                vgprs = record.numPhysicalVgprs;
                key += fmt::format("/vgpr{}", record.numPhysicalVgprs);
                stats_line = fmt::format(
                    "physical vgprs {}, available {}, used {}; physical sgprs {}, used {}; lds {}; "
                    "workgroup {}x{}x{}",
                    record.numPhysicalVgprs, record.numAvailableVgprs,
                    record.resourceUsage.numUsedVgprs, record.numPhysicalSgprs,
                    record.resourceUsage.numUsedSgprs, record.resourceUsage.ldsUsageSizeInBytes,
                    record.computeWorkGroupSize[0], record.computeWorkGroupSize[1],
                    record.computeWorkGroupSize[2]);
            }
            // The dump is counted before the listing is fetched, so an empty listing or a file
            // that cannot be opened also uses up one of the three for this key.
            if (histogram.ShouldDump(key, 3)) {
                const auto listing =
                    source.ShaderInfo(*info_stage, vk::ShaderInfoTypeAMD::eDisassembly);
                if (listing && !listing->empty()) {
                    (void)Common::FS::MakeUserFolder(dump_folder);
                    // Written through the player's files: a stray at the name is moved
                    // aside, never written through or waited on.
                    UserFiles::Folder folder;
                    UserFiles::File file;
                    std::string moved;
                    // ShouldDump has already counted this dump, so the index in the name runs from
                    // 1 to 3.
                    const std::string name = WaveDumpFileName(
                        stages_text, vgprs, histogram.DumpsOf(key), executable.subgroup_size);
                    // Both calls give a value that tests true on failure, hence the negations; the
                    // file is tried only once the folder is open.
                    if (!UserFiles::Folder::Open(dump_folder, &folder) &&
                        !UserFiles::OpenPlayerFile(folder, name, UserFiles::Access::Truncate,
                                                   UserFiles::Stray::MoveAside, &file, &moved)) {
                        const std::string head = fmt::format("key {}\n{}\n", key, stats_line);
                        (void)file.Write(head.data(), head.size());
                        (void)file.Write(listing->data(), listing->size());
                    }
                    // Checked outside the branch above, so a message about a moved stray is logged
                    // even if the open failed.
                    if (!moved.empty()) {
                        LOG_WARNING(Render_Vulkan, "{}", moved);
                    }
                }
            }
        }
        // `|=` does not short-circuit, so Add runs for each executable even after one has already
        // brought news.
        news |= histogram.Add(key, executable.subgroup_size);
    }
    // Called once per pipeline, after its executables, because it advances the pipeline count
    // shown in the line.
    if (!histogram.EndPipeline(news)) {
        return std::nullopt;
    }
    return fmt::format("GPU: wave sizes after {} pipelines: {}\n", histogram.Pipelines(),
                       histogram.Summary());
}

// True only the first time a key is seen with this wave size. The same key at 32 and at 64 makes
// two entries, and both are news.
bool WaveSizeHistogram::Add(const std::string& key, u32 wave_size) {
    return counts[{key, wave_size}]++ == 0;
}

// Not a pure question: a true answer also counts a dump. With a limit of 3, the first three calls
// for a key return true and later ones false.
bool WaveSizeHistogram::ShouldDump(const std::string& key, u32 limit) {
    u32& written = dumps[key];
    if (written >= limit) {
        return false;
    }
    ++written;
    return true;
}

// Uses `find` because `operator[]` would insert an entry, which a const method cannot do.
u32 WaveSizeHistogram::DumpsOf(const std::string& key) const {
    const auto it = dumps.find(key);
    return it != dumps.end() ? it->second : 0;
}

// Besides news, each 256th pipeline asks for a line, so the growing counts are still reported when
// no new pair turns up.
bool WaveSizeHistogram::EndPipeline(bool news) {
    ++pipelines;
    return news || pipelines % 256 == 0;
}

// Joins entries as key, wave size and count, for example "{ Compute }/vgpr24@64 x5".
std::string WaveSizeHistogram::Summary() const {
    std::string text;
    for (const auto& [pair, count] : counts) {
        if (!text.empty()) {
            text += ", ";
        }
        text += fmt::format("{}@{} x{}", pair.first, pair.second, count);
    }
    return text;
}

// Turns the stage text into a plain file name: "{ Vertex | Geometry }" with 24 registers, index 1
// and width 64 gives "Vertex_Geometry_vgpr24_1_64.txt". An unknown register count is written as
// "NA".
std::string WaveDumpFileName(std::string_view stages, std::optional<u32> vgprs, u32 index,
                             u32 width) {
    // Accepts a whole histogram key too; its register part is cut off so that the count does not
    // appear twice.
    if (const std::size_t cut = stages.find("/vgpr"); cut != std::string_view::npos) {
        stages = stages.substr(0, cut);
    }
    std::string name;
    for (const char c : stages) {
        if (c == ' ' || c == '{' || c == '}') {
            continue;
        }
        // A slash would act as a path separator, so it becomes an underscore, as does the bar
        // between stages.
        name += (c == '|' || c == '/') ? '_' : c;
    }
    name += "_vgpr";
    name += vgprs ? std::to_string(*vgprs) : std::string{"NA"};
    return fmt::format("{}_{}_{}.txt", name, index, width);
}

} // namespace Vulkan

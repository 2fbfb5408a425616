// The common base of graphics and compute pipelines: the Vulkan pipeline with its layout and its
// one descriptor set layout, the shader information record of every stage, the binding of a
// draw's or dispatch's descriptors and push constants, and the wave statistics of the
// diagnostic switch.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Shader {
struct Info;
struct Profile;
struct PushData;
enum class SwStage : u32;
} // namespace Shader

namespace Vulkan {

struct ShaderPatch;
class Instance;
class Scheduler;
class DescriptorHeap;

// Descriptor writes of one draw or dispatch, in the pipeline's binding order. The rasterizer
// keeps one list and refills it for every draw.
using DescriptorWrites = std::vector<vk::WriteDescriptorSet>;

// The bindings of a pipeline's one descriptor set; 32 fit without heap memory.
using DescriptorBindings = boost::container::small_vector<vk::DescriptorSetLayoutBinding, 32>;

// Total descriptor count of the bindings.
u32 CountDescriptors(const DescriptorBindings& bindings);

// Appends one stage's bindings from number `binding` on, advancing it past them: a storage
// buffer per buffer resource, a storage (written) or sampled image per image resource with as
// many descriptors as the image takes, a sampler per sampler resource; fmasks take none. An
// image without a declared binding count has its descriptor read for its level range. With
// `fetch_buffers` each buffer's descriptor is fetched first, which checks and reports it.
void AppendStageBindings(DescriptorBindings& bindings, u32& binding, const Shader::Info& info,
                         vk::ShaderStageFlags stage, bool fetch_buffers);

// A Vulkan object of a pipeline that the driver refused, thrown where the process is not stopped.
struct PipelineRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a refused creation does in a fresh construction: stop the process, or throw
// PipelineRefused as a rebuild from the cache files does (for a caller that builds the pipeline
// again without its patched stages).
enum class FreshRefusal { Stop, Throw };

// Shader modules made from a shader patch, each kept with a module of the translated stage
// whose place it took, so that a pipeline the driver refuses with a patch is built again from
// the translation. Safe from any thread.
namespace PatchedModules {
// The stage's module: with patch words, the patch's, made together with its translated twin;
// else the translation's.
vk::ShaderModule Create(vk::Device device, std::span<const u32> translated,
                        std::span<const u32> patch, std::string_view patch_file);
// Destroys a module and, when a patch made it, its twin.
void Destroy(vk::Device device, vk::ShaderModule module);
// Puts the twin in place of every patched module the driver has refused before; true when a
// patched module is left among `modules`.
bool Prepare(std::span<vk::ShaderModule> modules);
// The driver refused a pipeline of these modules: each patched one among them is refused from
// now on, with one warning naming its file, and its twin takes its place.
void Refuse(std::span<vk::ShaderModule> modules, std::string_view why);
// Patched modules alive (for tests).
std::size_t Count();
} // namespace PatchedModules

// The module of a translated stage, or of the patch that takes its place (PatchedModules).
vk::ShaderModule MakeStageModule(std::span<const u32> translated,
                                 const std::optional<ShaderPatch>& patch, vk::Device device);

// Builds a pipeline with `build` (called with the refusal mode): when a patch's module is among
// `modules` and the driver refuses the pipeline, the patches are refused and it is built again
// from the translated modules, which `build` must read from `modules`.
template <typename Build>
auto BuildWithPatchFallback(std::span<vk::ShaderModule> modules, Build&& build)
    -> decltype(build(FreshRefusal::Stop)) {
    if (!PatchedModules::Prepare(modules)) {
        return build(FreshRefusal::Stop);
    }
    try {
        return build(FreshRefusal::Throw);
    } catch (const PipelineRefused& refused) {
        PatchedModules::Refuse(modules, refused.what());
    }
    return build(FreshRefusal::Stop);
}

class Pipeline {
public:
    static constexpr std::size_t NumStages = 6;

    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
             const Shader::Profile& profile, bool is_compute);
    virtual ~Pipeline();

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    vk::Pipeline Handle() const {
        return *pipeline;
    }
    vk::PipelineLayout GetLayout() const {
        return *pipeline_layout;
    }
    vk::DescriptorSetLayout GetDescriptorSetLayout() const {
        return *desc_layout;
    }
    const Shader::Info* GetStage(Shader::SwStage stage) const {
        return stages[static_cast<std::size_t>(stage)];
    }
    // The pipeline cache re-points the stages of a pipeline built from private copies of the
    // stage records at its live records.
    void SetStage(Shader::SwStage stage, const Shader::Info* info) {
        stages[static_cast<std::size_t>(stage)] = info;
    }
    bool IsCompute() const {
        return is_compute;
    }
    bool UsesPushDescriptors() const {
        return uses_push_descriptors;
    }

    // Records the push constants, then the descriptors as push descriptors or through a fresh
    // set of the descriptor heap (whose handle is stored in every write).
    void BindResources(DescriptorWrites& set_writes, const Shader::PushData& push_data) const;

    // The names of the stages present ("cs_0x0000000000001234"), joined by ",".
    std::string GetDebugString() const;

protected:
    // A Vulkan object the pipeline cannot do without was not created: a fresh construction
    // ends the process through the assertion path unless asked to throw; a rebuild from the
    // cache files throws PipelineRefused with the message instead.
    [[noreturn]] static void CreationFailed(bool throws, const std::string& message);

    // Where the pipeline-binary files of the running title live.
    static std::filesystem::path PipelineBinaryFolder();

    // With wave statistics on: the wave size the driver chose for each executable, counted in
    // the process-wide histogram, and the driver's statistics and ISA listing dumped.
    void RecordWaveSizes() const;

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_layout;
    std::array<const Shader::Info*, NumStages> stages{};
    bool uses_push_descriptors = false;
    bool is_compute = false;
};

// How many pipeline executables had each stage key and wave size, and how many dumps were
// written per stage key. One process-wide instance, guarded by its user.
class WaveSizeHistogram {
public:
    // Counts one executable; true when the pair is new.
    bool Add(const std::string& key, u32 wave_size);
    // True, counting a dump, while fewer than `limit` dumps were written for the key.
    bool ShouldDump(const std::string& key, u32 limit);
    u32 DumpsOf(const std::string& key) const;
    // Counts one pipeline; true when `news` is set or the count is a multiple of 256.
    bool EndPipeline(bool news);
    u32 Pipelines() const {
        return pipelines;
    }
    // "key@size xcount" for every pair in key order, separated by ", ".
    std::string Summary() const;

private:
    std::map<std::pair<std::string, u32>, u32> counts;
    std::map<std::string, u32> dumps;
    u32 pipelines = 0;
};

// One executable of a pipeline as the driver reports it.
struct PipelineExecutable {
    vk::ShaderStageFlags stages;
    u32 subgroup_size;
};

// Where the wave statistics of one pipeline come from.
class WaveStatsSource {
public:
    virtual ~WaveStatsSource() = default;
    // Empty when the query fails.
    virtual std::optional<std::vector<PipelineExecutable>> Executables() = 0;
    // The driver offers per-stage statistics and ISA listings.
    virtual bool HasShaderInfo() const = 0;
    // The bytes of one kind of information of one stage; empty when the query fails.
    virtual std::optional<std::vector<u8>> ShaderInfo(vk::ShaderStageFlagBits stage,
                                                      vk::ShaderInfoTypeAMD type) = 0;
};

// Counts the executables of one pipeline in the histogram (stage key, with "/vgpr" and the
// physical VGPR count when statistics are offered) and writes at most three ISA dumps per key
// into `dump_folder`. Returns the summary line to print when the histogram asks for one. The
// caller holds the histogram's lock.
std::optional<std::string> RecordWaveStatistics(WaveStatsSource& source, bool is_compute,
                                                WaveSizeHistogram& histogram,
                                                const std::filesystem::path& dump_folder);

// The file name of an ISA dump: the stage names of `stages` (its "/vgpr" suffix dropped) joined
// by "_", then "_vgpr" and the VGPR count or "NA", the dump's index and the wave size.
std::string WaveDumpFileName(std::string_view stages, std::optional<u32> vgprs, u32 index,
                             u32 width);

} // namespace Vulkan

// The preparer of the live road: the pipeline cache builds a draw's key and stage list from the
// worker's register file, then the stages' guest descriptors and the draw's vertex input are
// fetched into the worker's arena, so that binding and vertex input need not read them again.
#include <algorithm>
#include <vector>

#include <xxhash.h>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan {

namespace {

// AppendArray takes a span of const T, and template deduction does not look through the conversion
// from a vector, so this helper spells the type out. The view is good only until the vector
// changes.
template <typename T>
std::span<const T> Items(const std::vector<T>& items) {
    return {items.data(), items.size()};
}

// Each worker owns one of these, so the scratch lists need no lock, while the cache behind the
// reference is shared by all of them. Work goes through the lists first and then into the arena,
// because the lists are overwritten by the next stage or draw and the record must outlive them.
class CachePreparer final : public DrawPreparer {
public:
    explicit CachePreparer(PipelineCache& cache_) : cache{cache_} {
        // The selection points into this same object, so a preparer must stay at the address where
        // it was built.
        sel.worker = &worker;
    }

    // State is reset at the start and not at the end, since a refusal or a guarded fault can leave
    // the previous draw's leftovers behind. On false the record may already hold a key and some
    // stages, so only a true result makes it usable.
    bool Prepare(const AmdGpu::Regs& regs, PreparedDraw& draw, FlatArena& arena) override {
        worker.stages.clear();
        worker.failed = false;
        sel.regs = &regs;
        sel.draw_indirect_params = {};
        // PrepareVertex tests this field, so a fetch shader left from the last draw would give
        // this one foreign inputs.
        sel.fetch_shader.reset();
        if (!cache.PrepareGraphicsPipeline(sel)) {
            return false;
        }
        draw.key = sel.graphics_key;
        draw.num_stages = static_cast<u32>(worker.stages.size());
        for (std::size_t i = 0; i < worker.stages.size(); ++i) {
            if (!PrepareStage(worker.stages[i], draw.stages[i], arena)) {
                return false;
            }
        }
        // Missing vertex inputs do not refuse the draw: the key and stages still count.
        PrepareVertex(regs, draw.vertex, arena);
        return true;
    }

private:
    bool PrepareStage(const PrepWorker::Stage& from, PreparedStage& to, FlatArena& arena) {
        // Descriptors are read through the worker's own entry for this info, while the record
        // keeps the original pointer.
        const auto copy = worker.infos.find(from.info);
        if (copy == worker.infos.end()) {
            return false;
        }
        const Shader::Info& info = copy->second;
        to.program = from.program;
        to.info = from.info;
        to.hash = from.hash;
        to.hw_stage = from.hw_stage;
        to.pgm_base = from.pgm_base;
        to.flat = arena.AppendArray(Items(*from.flat));
        to.flat_size = static_cast<u32>(from.flat->size());

        images.clear();
        hashes.clear();
        for (const Shader::ImageResource& res : info.images) {
            images.push_back(res.GetSharp(info));
            // Pushed together with the descriptor, so hash i belongs to image i.
            hashes.push_back(PreparedImageHash(images.back(), res));
        }
        samplers.clear();
        for (const Shader::SamplerResource& res : info.samplers) {
            samplers.push_back(res.GetSharp(info));
        }
        buffers.clear();
        for (const Shader::BufferResource& res : info.buffers) {
            if (res.buffer_type == Shader::BufferType::Guest ||
                res.buffer_type == Shader::BufferType::ReadConst) {
                buffers.push_back(res.GetSharp(info));
            } else {
                // The other buffer types have no descriptor fetched here, but still take a slot so
                // that position i matches info.buffers[i].
                AmdGpu::Buffer placeholder{};
                placeholder.raw0 = 1;
                placeholder.raw1 = 0;
                buffers.push_back(placeholder);
            }
        }
        to.image_sharps = arena.AppendArray(Items(images));
        to.image_hashes = arena.AppendArray(Items(hashes));
        to.sampler_sharps = arena.AppendArray(Items(samplers));
        to.buffer_sharps = arena.AppendArray(Items(buffers));
        to.num_images = static_cast<u32>(images.size());
        to.num_samplers = static_cast<u32>(samplers.size());
        to.num_buffers = static_cast<u32>(buffers.size());
        return true;
    }

    void PrepareVertex(const AmdGpu::Regs& regs, PreparedVertexInputs& out, FlatArena& arena) {
        // Clears the valid flag, so each early return below leaves the inputs marked as not
        // prepared.
        out = {};
        const Shader::Info* vs = sel.infos[static_cast<std::size_t>(Shader::SwStage::Vertex)];
        if (vs == nullptr || !sel.fetch_shader) {
            return;
        }
        using InstanceIdType = Shader::Gcn::VertexAttribute::InstanceIdType;
        attributes.clear();
        bindings.clear();
        vertex_buffers.clear();
        for (const Shader::Gcn::VertexAttribute& attribute : sel.fetch_shader->attributes) {
            const AmdGpu::Buffer buffer = attribute.GetSharp(*vs);
            const vk::Format format =
                LiverpoolToVK::TrySurfaceFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
            // An attribute whose own data format is FormatInvalid passes and keeps eUndefined.
            if (format == vk::Format::eUndefined &&
                buffer.GetDataFmt() != AmdGpu::DataFormat::FormatInvalid) {
                return; // no host form: the draw keeps its key, the inputs come live
            }
            // Stays 1 for per-vertex data and for instance data that uses neither step rate. With
            // OverStepRate0 and a register value of 4, the attribute advances once every four
            // instances.
            u32 divisor = 1;
            if (attribute.instance_data == InstanceIdType::OverStepRate0) {
                divisor = regs.vgt_instance_step_rate_0;
            } else if (attribute.instance_data == InstanceIdType::OverStepRate1) {
                divisor = regs.vgt_instance_step_rate_1;
            }
            // Every attribute gets a binding with its own number, hence offset 0. The three lists
            // grow in step, so one count serves them all.
            attributes.push_back({
                .location = attribute.semantic,
                .binding = attribute.semantic,
                .format = format,
                .offset = 0,
            });
            bindings.push_back({
                .binding = attribute.semantic,
                .stride = static_cast<u32>(buffer.GetStride()),
                .inputRate = attribute.instance_data != InstanceIdType::None
                                 ? vk::VertexInputRate::eInstance
                                 : vk::VertexInputRate::eVertex,
                .divisor = divisor,
            });
            vertex_buffers.push_back(buffer);
        }
        // Two buffers of stride 16 with 16 records, at 0x1000 and 0x1100, touch and become one
        // range: count is 2, num_ranges is 1.
        MergeVertexRanges(Items(vertex_buffers), ranges, range_index);
        static_assert(sizeof(VertexRange) == sizeof(PreparedVertexInputs::Range));
        out.attributes = arena.AppendArray(Items(attributes));
        out.bindings = arena.AppendArray(Items(bindings));
        out.buffers = arena.AppendArray(Items(vertex_buffers));
        // One byte per buffer; the arena rounds up to whole words, so 5 bytes take (5 + 3) / 4 =
        // 2.
        out.range_index = arena.AppendArray(Items(range_index));
        // The cast relies on both range structs having the same layout, so change them together.
        out.ranges = reinterpret_cast<const PreparedVertexInputs::Range*>(
            arena.AppendArray(Items(ranges)));
        out.count = static_cast<u32>(attributes.size());
        out.num_ranges = static_cast<u32>(ranges.size());
        // Covers the descriptors only, not the vertex data they point to.
        out.buffers_hash = vertex_buffers.empty()
                               ? 0
                               : XXH3_64bits(vertex_buffers.data(),
                                             vertex_buffers.size() * sizeof(AmdGpu::Buffer));
        out.valid = true;
    }

    PipelineCache& cache;
    PrepWorker worker;
    PipelineSelection sel;
    // Scratch lists reused across draws.
    std::vector<AmdGpu::Image> images;
    std::vector<u64> hashes;
    std::vector<AmdGpu::Sampler> samplers;
    std::vector<AmdGpu::Buffer> buffers;
    std::vector<vk::VertexInputAttributeDescription2EXT> attributes;
    std::vector<vk::VertexInputBindingDescription2EXT> bindings;
    std::vector<AmdGpu::Buffer> vertex_buffers;
    std::vector<VertexRange> ranges;
    std::vector<u8> range_index;
};

} // namespace

// The cache is captured by reference and must outlive the factory and every preparer made from it.
// The worker index is not needed.
DrawPreparation::PreparerFactory CachePreparers(PipelineCache& cache) {
    return [&cache](u32) { return std::make_unique<CachePreparer>(cache); };
}

} // namespace Vulkan

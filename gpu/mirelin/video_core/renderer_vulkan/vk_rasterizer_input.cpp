// Vertex and index input of a draw (guest vertex-buffer descriptors and index registers turned
// into host buffer bindings, in a resolve half and an emit half) and the indirect draws.
#include <algorithm>
#include <cstring>
#include <atomic>
#include <limits>
#include <optional>
#include <span>
#include <tuple>

#include "common/assert.h"
#include "common/log.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_image_bounds.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_prepared.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan {

namespace {

// One contiguous stretch of guest memory that vertex buffers read from. The host half stays null
// and zero until ResolveVertexBuffers obtains the range; `mapped` may stop short of `end`, and
// `room` may run past what was obtained.
struct BufferRange {
    VAddr base;
    VAddr end; // exclusive
    vk::Buffer buffer{};
    u64 offset = 0;
    u64 mapped = 0; // bytes from `base` that are mapped and obtained
    u64 room = 0;   // bytes of the host buffer from `offset` to its end
};

// One error line per kind of refused indirect draw.
enum class IndirectRefusal : u32 { Offset, Stride, Unmapped, Count };

void RefuseIndirect(IndirectRefusal kind, const char* text, u64 a, u64 b) {
    // The flags are indexed by kind, and Count is a real kind (the count word) rather than a
    // terminator, so a new kind needs a larger array. The atomic exchange lets one caller print
    // even if several threads refuse at once.
    static std::array<std::atomic<bool>, 4> printed{};
    if (!printed[static_cast<u32>(kind)].exchange(true)) {
        LOG_ERROR(Render_Vulkan, "Indirect draw dropped: {} ({:#x}, {})", text, a, b);
    }
}

// Whether a draw's prepared vertex form can stand in for the fetch shader's live one: it was
// built, the device takes vertex input as dynamic state, it has one entry per attribute of the
// pipeline's fetch shader, no capture runs, the switch allows it, every buffer with memory
// names a merged range that holds its base, and the descriptors it was built from are still
// those in guest memory now (a write since the submission may have changed the table); else
// the live form is built instead.
bool PreparedVertexUsable(const PreparedDraw* prepared, const GraphicsPipeline& pipeline,
                          const Shader::Info* vertex_stage, bool dynamic_input) {
    if (prepared == nullptr || !prepared->vertex.valid || !dynamic_input ||
        !pipeline.GetFetchShader() || FrameCapture::Active() ||
        Ps4Toggle::Disabled(Ps4Toggle::PreparedResources)) {
        return false;
    }
    const PreparedVertexInputs& v = prepared->vertex;
    // The counts are checked against the fixed capacities first, because ResolveVertexBuffers
    // copies `count` entries and `num_ranges` ranges without checking again.
    if (v.count != pipeline.GetFetchShader()->attributes.size() ||
        v.count > VertexInputs<AmdGpu::Buffer>{}.capacity() ||
        v.num_ranges > VertexInputs<BufferRange>{}.capacity()) {
        return false;
    }
    // `k` runs over buffers with memory, not over all buffers, since range_index has no entry for
    // the others. With buffers {memory, null, memory}, the third one reads range_index[1].
    // ResolveVertexBuffers must skip by the same test or the indices slip.
    u32 k = 0;
    for (u32 i = 0; i < v.count; ++i) {
        const AmdGpu::Buffer& buffer = v.buffers[i];
        const VAddr base = buffer.base_address.Value();
        if (base == 0 || buffer.NominalSize() == 0) {
            continue;
        }
        const u32 index = v.range_index[k++];
        if (index >= v.num_ranges || base < v.ranges[index].base ||
            base >= v.ranges[index].end) {
            return false;
        }
    }
    if (vertex_stage == nullptr) {
        return false;
    }
    const auto& attributes = pipeline.GetFetchShader()->attributes;
    for (u32 i = 0; i < v.count; ++i) {
        // Each descriptor is fetched again through the vertex stage and compared byte for byte, so
        // a change in any field, not just the address, sends the draw to the live form.
        const AmdGpu::Buffer now = attributes[i].GetSharp(*vertex_stage);
        if (std::memcmp(&now, &v.buffers[i], sizeof(now)) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// The resolve half: it fills vertex_binds with one entry per guest buffer and gathers
// needs_barrier, but records no commands; EmitVertexBuffers does that from vertex_binds. Guest
// buffers are merged into ranges first, so interleaved attributes that share memory cost one
// ObtainBuffer call instead of one each.
void Rasterizer::ResolveVertexBuffers(const GraphicsPipeline* pipeline,
                                      const PreparedDraw* prepared) {
    // Everything is emptied up front, so the early return for a pipeline without bindings leaves
    // no buffers of the previous draw behind.
    vertex_binds.attributes.clear();
    vertex_binds.bindings.clear();
    vertex_binds.host_buffers.clear();
    vertex_binds.host_offsets.clear();
    vertex_binds.host_sizes.clear();
    vertex_binds.host_strides.clear();
    vertex_binds.host_room.clear();
    vertex_binds.num_buffers = 0;

    VertexInputs<AmdGpu::Buffer> guest_buffers;
    VertexInputs<BufferRange> merged;
    // Kept in a member and tested again below: it selects where the merged ranges come from and
    // how each buffer finds its range.
    vertex_input_prepared =
        PreparedVertexUsable(prepared, *pipeline, pipeline->GetStage(Shader::SwStage::Vertex),
                             instance.IsVertexInputDynamicState());
    if (vertex_input_prepared) {
        ++prepared_vertex_inputs;
        // Worked out ahead: the descriptors, the input state and the merged ranges.
        const PreparedVertexInputs& v = prepared->vertex;
        vertex_binds.attributes.assign(v.attributes, v.attributes + v.count);
        vertex_binds.bindings.assign(v.bindings, v.bindings + v.count);
        guest_buffers.assign(v.buffers, v.buffers + v.count);
        for (u32 r = 0; r < v.num_ranges; ++r) {
            merged.push_back({.base = v.ranges[r].base, .end = v.ranges[r].end});
        }
    } else {
        const AmdGpu::Regs& regs = Regs();
        VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        pipeline->GetVertexInputs(vertex_binds.attributes, vertex_binds.bindings, divisors,
                                  guest_buffers, regs.vgt_instance_step_rate_0,
                                  regs.vgt_instance_step_rate_1);
    }
    if (vertex_binds.bindings.empty()) {
        return;
    }

    if (!vertex_input_prepared) {
        VertexInputs<BufferRange> ranges;
        for (const AmdGpu::Buffer& buffer : guest_buffers) {
            const VAddr base = buffer.base_address.Value();
            const u64 size = buffer.NominalSize();
            if (base != 0 && size != 0) {
                ranges.push_back({.base = base, .end = base + size});
            }
        }
        // The merge compares each range with the last merged one alone, which is enough only when
        // the bases ascend.
        std::sort(ranges.begin(), ranges.end(),
                  [](const BufferRange& a, const BufferRange& b) { return a.base < b.base; });
        for (const BufferRange& range : ranges) {
            // Ranges that overlap or just touch are joined: [0x1000,0x1100), [0x1080,0x1200) and
            // [0x1200,0x1240) become [0x1000,0x1240). The maximum keeps the end from shrinking
            // when a range lies wholly inside the one before it.
            if (merged.empty() || range.base > merged.back().end) {
                merged.push_back(range);
            } else {
                merged.back().end = std::max(merged.back().end, range.end);
            }
        }
    }
    for (BufferRange& range : merged) {
        // The size is cut to the mapped part and then to 32 bits, the width ObtainBuffer is called
        // with. What is cut off shows up later as a `mapped` below the range's length.
        const u64 mapped = std::min<u64>(memory->ClampRangeSize(range.base, range.end - range.base),
                                         std::numeric_limits<u32>::max());
        if (mapped == 0) {
            continue; // nothing of it is memory: its buffers bind null
        }
        const auto [buffer, offset] =
            buffer_cache.ObtainBuffer(range.base, static_cast<u32>(mapped), false, false);
        if (buffer == nullptr) {
            continue; // refused: its buffers bind null
        }
        range.buffer = buffer->Handle();
        range.offset = offset;
        range.mapped = mapped;
        range.room = buffer->SizeBytes() - offset;
        // Or-ed in, so that a barrier already asked for by an earlier binding of the draw is kept.
        needs_barrier |= runtime.IsBufferAccessed(buffer, offset, mapped, false);
    }

    u32 with_memory = 0;
    for (const AmdGpu::Buffer& buffer : guest_buffers) {
        const VAddr base = buffer.base_address.Value();
        const u64 size = buffer.NominalSize();
        vk::Buffer handle{};
        u64 host_offset = 0;
        u64 host_size = 0;
        u64 host_room = 0;
        if (base != 0 && size != 0) {
            // The prepared form gives the range directly. The live form searches by base address,
            // and since merged ranges are disjoint, at most one can hold it.
            const auto it =
                vertex_input_prepared
                    ? merged.begin() + prepared->vertex.range_index[with_memory]
                    : std::find_if(merged.begin(), merged.end(), [base](const auto& r) {
                          return r.base <= base && base < r.end;
                      });
            // Advanced for buffers with memory alone, in step with the numbering of range_index.
            ++with_memory;
            ASSERT(it != merged.end());
            const u64 into = base - it->base;
            // A buffer that starts past the mapped part binds null, and one that crosses its end
            // is shortened. If 0x200 bytes are mapped from 0x1000, a buffer at 0x1200 gets null,
            // while one at 0x1180 of size 0x100 has `into` 0x180 and keeps 0x80 bytes.
            if (it->buffer && into < it->mapped) {
                handle = it->buffer;
                host_offset = it->offset + into;
                host_size = std::min(size, it->mapped - into);
                host_room = it->room - into;
            }
        }
        // Buffers without memory are pushed too, as null entries, so that index k means the same
        // buffer in these arrays and in the bindings.
        vertex_binds.host_buffers.push_back(handle);
        vertex_binds.host_offsets.push_back(host_offset);
        vertex_binds.host_sizes.push_back(host_size);
        vertex_binds.host_strides.push_back(buffer.GetStride());
        vertex_binds.host_room.push_back(host_room);
    }
    vertex_binds.num_buffers = static_cast<u32>(guest_buffers.size());
}

// Finds the prepared data of a stage by the identity of its Shader::Info, not by its contents. The
// resource counts must agree as well, so that a caller can index the prepared arrays like the
// stage's own lists; null means there is nothing usable.
const PreparedStage* Rasterizer::FindPreparedStage(const Shader::Info& stage) const {
    if (bind_prepared == nullptr || Ps4Toggle::Disabled(Ps4Toggle::PreparedResources)) {
        return nullptr;
    }
    for (u32 i = 0; i < bind_prepared->num_stages; ++i) {
        const PreparedStage& prepared = bind_prepared->stages[i];
        if (prepared.info == &stage && prepared.num_images == stage.images.size() &&
            prepared.num_samplers == stage.samplers.size() &&
            prepared.num_buffers == stage.buffers.size()) {
            return &prepared;
        }
    }
    return nullptr;
}

// Appends one hash per call to binding_trace, which makes the bindings of two runs comparable draw
// by draw. Host handles differ between runs, so they are folded as present or absent, while guest
// addresses, sizes and formats go in by value.
void Rasterizer::TraceDrawBindings() {
    if (binding_trace == nullptr) {
        return;
    }
    u64 h = 0x9e3779b97f4a7c15ULL;
    // Each step multiplies after the xor, so the result depends on the order of the values as well
    // as on the values; reordering the folds changes every hash.
    const auto fold = [&h](u64 value) { h = (h ^ value) * 0xff51afd7ed558ccdULL; };
    const vk::Buffer stream = buffer_cache.GetStreamBuffer().Handle();
    fold(set_write_index);
    for (u32 i = 0; i < set_write_index; ++i) {
        const vk::WriteDescriptorSet& write = set_writes[i];
        fold(write.dstBinding);
        fold(static_cast<u64>(write.descriptorType));
        fold(write.descriptorCount);
        // A write carries either buffer or image infos. The null test skips the loop for the kind
        // it does not carry, even though descriptorCount is not zero.
        for (u32 k = 0; write.pBufferInfo != nullptr && k < write.descriptorCount; ++k) {
            const vk::DescriptorBufferInfo& info = write.pBufferInfo[k];
            // Stream-buffer copies move from draw to draw; their size is what is comparable.
            fold(info.buffer == stream ? 1 : info.buffer ? 2 : 0);
            fold(info.range);
        }
        for (u32 k = 0; write.pImageInfo != nullptr && k < write.descriptorCount; ++k) {
            const vk::DescriptorImageInfo& info = write.pImageInfo[k];
            fold(static_cast<u64>(info.imageLayout));
            fold(info.imageView ? 1 : 0);
            fold(info.sampler ? 1 : 0);
        }
    }
    for (const BoundBuffer& bound : bound_buffers) {
        fold(bound.buffer->CpuAddr() + bound.offset);
        fold(bound.size);
        fold(bound.is_written);
    }
    for (const VideoCore::ImageId id : bound_images) {
        // Render targets are the draw's own business (a test may give each run its own).
        const VideoCore::Image& image = texture_cache.GetImage(id);
        if (!image.binding.is_target) {
            fold(image.info.guest_address);
        }
    }
    const auto* push = reinterpret_cast<const u8*>(&push_data);
    // Whole 8-byte words are taken, and the bound keeps the last read inside push_data. The memcpy
    // avoids relying on its alignment.
    for (std::size_t i = 0; i + 8 <= sizeof(push_data); i += 8) {
        u64 word;
        std::memcpy(&word, push + i, 8);
        fold(word);
    }
    for (const auto& a : vertex_binds.attributes) {
        fold(u64{a.location} << 32 | a.binding);
        fold(static_cast<u64>(a.format) << 32 | a.offset);
    }
    for (const auto& b : vertex_binds.bindings) {
        fold(u64{b.binding} << 32 | b.stride);
        fold(static_cast<u64>(b.inputRate) << 32 | b.divisor);
    }
    for (u32 i = 0; i < vertex_binds.num_buffers; ++i) {
        fold(vertex_binds.host_buffers[i] ? 1 : 0);
        fold(vertex_binds.host_sizes[i]);
        fold(vertex_binds.host_strides[i]);
    }
    binding_trace->push_back(h);
}

// Counts whether the draw's preparation was ready in time and made from the same register state.
// The acquire load is tested before reg_checksum is read, so the checksum is looked at once the
// state says Ready.
void Rasterizer::CountPrepared(const GraphicsPipeline* pipeline, const PreparedDraw* prepared) {
    if (prepared == nullptr) {
        return;
    }
    const bool hit = pipeline != nullptr &&
                     prepared->state.load(std::memory_order_acquire) == PreparedDraw::Ready &&
                     prepared->reg_checksum == liverpool->gfx_reg_checksum;
    draw_prep->Count(hit);
}

// Returns a mask of the per-vertex bindings, by array position k and not by binding number, if
// each one's obtained bytes cover the vertices below `vertex_end`. One binding that fails or
// cannot be judged gives nullopt for the whole draw.
std::optional<u64> Rasterizer::PerVertexBindingsInside(u32 vertex_end) const {
    const VertexBinds& binds = vertex_binds;
    // The mask has 64 bits, one per buffer, and a `vertex_end` of 0 would wrap in the subtraction
    // below.
    if (binds.bindings.size() != binds.num_buffers || binds.num_buffers > 64 || vertex_end == 0) {
        return std::nullopt;
    }
    u64 per_vertex = 0;
    for (u32 k = 0; k < binds.num_buffers; ++k) {
        const vk::VertexInputBindingDescription2EXT& binding = binds.bindings[k];
        const u64 stride = binds.host_strides[k];
        // Per-instance bindings and those with stride 0 do not advance with the vertex index, so
        // they neither fail the test nor enter the mask.
        if (binding.inputRate != vk::VertexInputRate::eVertex || stride == 0) {
            continue;
        }
        if (!binds.host_buffers[k]) {
            return std::nullopt;
        }
        // The last vertex's farthest attribute byte.
        u64 reach = 0;
        for (const vk::VertexInputAttributeDescription2EXT& attribute : binds.attributes) {
            if (attribute.binding != binding.binding) {
                continue;
            }
            const u64 size = FormatBlockSize(attribute.format);
            if (size == 0) {
                return std::nullopt;
            }
            reach = std::max<u64>(reach, u64{attribute.offset} + size);
        }
        // The last vertex needs its attributes, not a full stride. With `vertex_end` 10, stride 32
        // and a 12-byte attribute at offset 12, `reach` is 24 and 9 * 32 + 24 = 312 bytes suffice,
        // though ten strides are 320.
        if (u64{vertex_end - 1} * stride + reach > binds.host_sizes[k]) {
            return std::nullopt;
        }
        per_vertex |= u64{1} << k;
    }
    return per_vertex;
}

// The emit half: records what the command buffer does not hold yet and returns how many vertices
// further into the bound buffers the draw has to start, 0 when they were bound at their own
// offsets. A `vertex_end` of 0 rules out shifting.
u32 Rasterizer::EmitVertexBuffers(u32 vertex_end) {
    const bool dynamic_input = instance.IsVertexInputDynamicState();
    const VertexBinds& binds = vertex_binds;
    scheduler.ReserveRecordData((binds.bindings.size() + binds.num_buffers +
                                 binds.attributes.size()) * 32 + 128);
    // The command holds its own copies of the arrays.
    const auto bindings =
        scheduler.RecordData(std::span{binds.bindings.data(), binds.bindings.size()});
    const auto attributes =
        scheduler.RecordData(std::span{binds.attributes.data(), binds.attributes.size()});
    const u32 count = binds.num_buffers;
    const auto buffers = scheduler.RecordData(std::span{binds.host_buffers.data(), count});
    const auto offsets = scheduler.RecordData(std::span{binds.host_offsets.data(), count});
    const auto sizes = scheduler.RecordData(std::span{binds.host_sizes.data(), count});
    // Under dynamic vertex input the strides travel in the vertex input state.
    const auto strides = dynamic_input
                             ? std::span<const u64>{}
                             : scheduler.RecordData(std::span{binds.host_strides.data(), count});
    // What the command buffer holds already is left out: drivers record every set and bind.
    DynamicState& state = scheduler.GetDynamicState();
    const bool set_input = dynamic_input && state.SetVertexInput(bindings, attributes);
    // A draw that reads only its own vertices is bound to the ends of its buffers: the next
    // such draw whose vertices follow in the same buffers (a stream copy or guest vertices
    // after the last draw's) starts further into them instead of binding again, which drivers
    // pay for with allocations for every bind.
    std::optional<u32> shift;
    bool to_end = false;
    if (vertex_end != 0 && count != 0) {
        if (const std::optional<u64> per_vertex = PerVertexBindingsInside(vertex_end)) {
            // The last argument is the largest shift allowed: with it, `vertex_end` plus the shift
            // still fits in 32 bits.
            shift = state.ShiftVertexBuffers(bindings, buffers, offsets, sizes,
                                             std::span{binds.host_strides.data(), count},
                                             *per_vertex, ~u32{0} - vertex_end);
            to_end = !shift;
            vertex_buffer_shifts += shift ? 1 : 0;
            if (to_end) {
                VertexInputs<u64>& whole = bound_sizes;
                whole.assign(sizes.begin(), sizes.end());
                // Per-vertex bindings are widened to the end of their host buffer, which gives
                // later draws room to shift into. The others keep their obtained size. `sizes`
                // itself is left alone because it is already recorded data.
                for (u32 k = 0; k < count; ++k) {
                    if (((*per_vertex >> k) & 1) != 0) {
                        whole[k] = binds.host_room[k];
                    }
                }
            }
        }
    }
    // A found shift means the buffers bound earlier still serve, so nothing is bound. Binding to
    // the ends goes ahead without asking BindVertexBuffers, which is consulted just for draws that
    // take neither path.
    const bool bind =
        count != 0 && (to_end || (!shift && state.BindVertexBuffers(bindings, buffers, offsets,
                                                                    sizes, strides)));
    if (!set_input && !bind) {
        return shift.value_or(0);
    }
    // bound_sizes is a member that the next draw overwrites, so the command gets its own copy.
    const std::span<const u64> bound =
        to_end ? scheduler.RecordData(std::span<const u64>{bound_sizes.data(), count}) : sizes;
    scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        if (set_input) {
            cmdbuf.setVertexInputEXT(bindings, attributes);
        }
        if (!bind) {
            return;
        }
        // Binding k of the pipeline is the attribute's semantic; bindings numbered 0..n-1 in
        // sequence take one command. The sizes bound are the obtained ones, or the buffers'
        // ends for draws that read only what they obtained: no vertex read reaches bytes never
        // uploaded.
        bool in_sequence = true;
        // Bindings numbered 0, 1, 2 go out in one call; 0, 2 would put the second buffer in slot
        // 1, so they take one call each.
        for (u32 k = 0; k < count; ++k) {
            in_sequence &= bindings[k].binding == k;
        }
        const u64* stride_data = strides.empty() ? nullptr : strides.data();
        if (in_sequence) {
            cmdbuf.bindVertexBuffers2(0, count, buffers.data(), offsets.data(), bound.data(),
                                      stride_data);
            return;
        }
        for (u32 k = 0; k < count; ++k) {
            cmdbuf.bindVertexBuffers2(bindings[k].binding, 1, &buffers[k], &offsets[k], &bound[k],
                                      stride_data ? stride_data + k : nullptr);
        }
    });
    return shift.value_or(0);
}

// Fills index_bind with the indices that can really be read and returns false if there are none.
// Like ResolveVertexBuffers it records nothing; EmitIndexBuffer does.
bool Rasterizer::ResolveIndexBuffer(u32 index_offset, bool is_indirect) {
    const AmdGpu::Regs& regs = Regs();
    const bool is_16bit = regs.index_buffer_type.index_type.Value() == AmdGpu::IndexType::Index16;
    const u32 index_size = is_16bit ? 2 : 4;
    // Bit 0 of the low word is cleared and the offset, counted in indices, is scaled to bytes.
    // High word 1, low word 0x2001 and offset 6 with 16-bit indices give 0x100002000 + 12 =
    // 0x10000200C.
    const VAddr index_address =
        ((u64{regs.index_base_address.base_addr_hi.Value()} << 32) |
         (regs.index_base_address.base_addr_lo & ~1u)) +
        u32(index_offset * index_size);
    // Without a maximum the guest's index count bounds the range, so the bound count is always
    // known and indirect commands are always clamped to it.
    const u32 limit = regs.max_index_size != 0 ? regs.max_index_size : regs.num_indices;
    const u64 mapped =
        index_address != 0 ? memory->ClampRangeSize(index_address, u64{limit} * index_size) : 0;
    // A direct draw takes the smaller of limit and guest count: 100 and 300 give 100, 100 and 30
    // give 30. An indirect draw takes the whole limit, since its index counts sit in the argument
    // records and are not known here.
    const u32 wanted = is_indirect || limit < regs.num_indices ? limit : regs.num_indices;
    u64 available = std::min<u64>(u64{wanted} * index_size, mapped);
    available = std::min<u64>(available, std::numeric_limits<u32>::max());
    // Mapped memory or the 32-bit cap may end inside an index. With 38 bytes left and 32-bit
    // indices, 36 are kept, which makes 9 indices.
    available -= available % index_size;
    if (available == 0) {
        // No index can be read: the draw draws nothing.
        return false;
    }
    const auto [buffer, offset] =
        buffer_cache.ObtainBuffer(index_address, static_cast<u32>(available), false, false);
    if (buffer == nullptr) {
        return false;
    }
    needs_barrier |= runtime.IsBufferAccessed(buffer, offset, available, false);
    index_bind = {
        .handle = buffer->Handle(),
        .offset = offset,
        .type = is_16bit ? vk::IndexType::eUint16 : vk::IndexType::eUint32,
        .count = static_cast<u32>(available / index_size),
    };
    return true;
}

void Rasterizer::EmitIndexBuffer() {
    // index_bind is captured by value, because the next draw may have resolved over the member by
    // the time the command runs.
    scheduler.Record([bind = index_bind](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindIndexBuffer(bind.handle, bind.offset, bind.type);
    });
}

// Resolves the inputs of a pending direct draw ahead of its emission. False means that no index
// can be read; true also covers the case where nothing was pending or the switch is off, so
// `resolved` is what tells whether the work was done.
bool Rasterizer::ResolveDrawInputs() {
    if (!draw_inputs.pending || Ps4Toggle::Disabled(Ps4Toggle::EarlyDrawInputs)) {
        return true;
    }
    ResolveVertexBuffers(draw_inputs.pipeline, draw_inputs.prepared);
    if (draw_inputs.is_indexed && !ResolveIndexBuffer(draw_inputs.index_offset, false)) {
        return false;
    }
    draw_inputs.resolved = true;
    return true;
}

// Front half of an indirect draw: finds the pipeline and packs the arguments into a record, then
// either posts it to the draw pipe or runs DrawIndirectRecord on the spot.
void Rasterizer::DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 vertex_sgpr_offset,
                              u16 instance_sgpr_offset) {
    const bool pipelined = UseDrawPipe() && FilterDrawPasses() &&
                           !Ps4Toggle::Disabled(Ps4Toggle::PipelinedIndirectDraws);
    if (!pipelined) {
        // Drawing directly requires the pipe to be empty first, or this draw would overtake the
        // ones posted before it.
        DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    }
    const GraphicsPipeline* pipeline = LookUpOverCurrentTables(pipelined, [&] {
        return pipeline_cache.GetGraphicsPipeline({vertex_sgpr_offset, instance_sgpr_offset},
                                                  nullptr);
    });
    if (pipeline == nullptr) {
        return;
    }
    // `args` already includes the offset. A `count` of 0 means there is no count word and
    // max_count alone decides.
    const IndirectDraw record{
        .args = arg_address + offset,
        .count = count_address,
        .stride = stride,
        .max_count = max_count,
    };
    if (pipelined) {
        PostDraw(pipeline, nullptr, is_indexed, 0, nullptr, &record);
    } else {
        DrawIndirectRecord(pipeline, is_indexed, record);
    }
}

// Back half of an indirect draw, run inline by DrawIndirect or from the draw pipe. It validates
// the record, resolves all inputs, then emits them. Exits after BindResources has been called go
// through DropBindings; the earlier ones have nothing to drop.
void Rasterizer::DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed,
                                    const IndirectDraw& record) {
    // A posted draw skipped PopPendingOperations in DrawIndirect, so it is done here, on the stage
    // that records.
    if (DrawPipe::OnStageB()) {
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
    }
    // What the host cannot take is refused before anything is bound.
    const u32 command_size = is_indexed ? 20 : 16;
    if (record.args % 4 != 0 || record.count % 4 != 0) {
        RefuseIndirect(IndirectRefusal::Offset, "argument or count address not 4-aligned",
                       record.args, record.count);
        return;
    }
    if (record.stride % 4 != 0 || record.stride < command_size) {
        RefuseIndirect(IndirectRefusal::Stride, "stride not a multiple of 4 or below the command",
                       record.args, record.stride);
        return;
    }
    // The command count is cut to the records the mapped argument range holds.
    const u64 wanted = u64{record.stride} * record.max_count;
    const u64 mapped = wanted != 0 ? memory->ClampRangeSize(record.args, wanted) : 0;
    // The last record needs the command, not a full stride. For indexed draws with stride 32 and
    // 84 mapped bytes, (84 - 20) / 32 + 1 = 3 records, which end at 2 * 32 + 20 = 84.
    u64 records = mapped >= command_size ? (mapped - command_size) / record.stride + 1 : 0;
    records = std::min<u64>(records, record.max_count);
    // Keeps args_size below from overflowing 32 bits.
    records = std::min<u64>(
        records, (std::numeric_limits<u32>::max() - command_size) / record.stride + 1);
    if (records == 0) {
        // A max_count of 0 is a valid empty draw and ends without an error line.
        if (record.max_count != 0) {
            RefuseIndirect(IndirectRefusal::Unmapped, "no mapped argument record", record.args,
                           record.max_count);
        }
        return;
    }
    if (record.count != 0 && memory->ClampRangeSize(record.count, 4) < 4) {
        RefuseIndirect(IndirectRefusal::Count, "count word unmapped", record.count, 4);
        return;
    }
    const u32 max_count = static_cast<u32>(records);
    const u32 args_size = (max_count - 1) * record.stride + command_size;

    PrepareRenderState(pipeline);
    if (!BindResources(pipeline)) {
        DropBindings();
        return;
    }
    const RenderState state = BeginRendering(pipeline);
    // No prepared form is passed, so the vertex input is built live from the current registers.
    ResolveVertexBuffers(pipeline, nullptr);
    if (is_indexed && !ResolveIndexBuffer(0, true)) {
        DropBindings();
        return;
    }
    const auto [args, args_offset] =
        buffer_cache.ObtainBuffer(record.args, args_size, false, false);
    if (args == nullptr) {
        DropBindings();
        return;
    }
    needs_barrier |= runtime.IsBufferAccessed(args, args_offset, args_size, false);
    const VideoCore::Buffer* count_buffer = nullptr;
    u64 count_offset = 0;
    if (record.count != 0) {
        std::tie(count_buffer, count_offset) =
            buffer_cache.ObtainBuffer(record.count, 4, false, false);
        if (count_buffer == nullptr) {
            DropBindings();
            return;
        }
        needs_barrier |= runtime.IsBufferAccessed(count_buffer, count_offset, 4, false);
    }
    // Emission waits until every buffer above has been obtained, so a draw dropped for lack of one
    // leaves no vertex or index binds in the command stream.
    EmitVertexBuffers();
    if (is_indexed) {
        EmitIndexBuffer();
    }
    vk::Buffer draw_args = args->Handle();
    u64 draw_offset = args_offset;
    if (is_indexed) {
        // May return the guest's own arguments or a rewritten copy; the handle comparison below
        // tells which, and the stride follows from it.
        std::tie(draw_args, draw_offset) =
            ClampIndexedIndirect(args, args_offset, max_count, record.stride);
    }
    BeginDrawCommands(pipeline, state, is_indexed);

    const vk::Pipeline handle = pipeline->Handle();
    // Without a pipeline handle the draw is left out, but control still reaches ResetBindings.
    if (handle) {
        // A clamped copy is packed at the command size.
        const u32 stride =
            is_indexed && draw_args != args->Handle() ? command_size : record.stride;
        const vk::Buffer count_handle = count_buffer ? count_buffer->Handle() : vk::Buffer{};
        const bool bind = scheduler.GetDynamicState().BindGraphicsPipeline(handle);
        scheduler.Record([=](vk::CommandBuffer cmdbuf) {
            if (bind) {
                cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            }
            if (is_indexed) {
                // With a count word the GPU reads the number of draws itself and stops at
                // max_count, which was cut to the mapped records above. Without one, exactly
                // max_count records are drawn.
                if (count_handle) {
                    cmdbuf.drawIndexedIndirectCount(draw_args, draw_offset, count_handle,
                                                    count_offset, max_count, stride);
                } else {
                    cmdbuf.drawIndexedIndirect(draw_args, draw_offset, max_count, stride);
                }
            } else if (count_handle) {
                cmdbuf.drawIndirectCount(draw_args, draw_offset, count_handle, count_offset,
                                         max_count, stride);
            } else {
                cmdbuf.drawIndirect(draw_args, draw_offset, max_count, stride);
            }
        });
    }
    ResetBindings(false);
}

} // namespace Vulkan

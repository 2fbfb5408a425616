// The copy-list shader carried out on the host: each thread group of the guest shader reads one
// control record {dst_idx, src_idx, end} and copies end + 1 elements from the source buffer to
// the destination buffer. Nearby copies are grouped; a group of 8 or more dword-aligned copies
// runs as one dispatch of the multi-copy program, smaller or unaligned groups as transfers.
#include "video_core/renderer_vulkan/vk_shader_hle.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "BUFFER_MULTI_COPY_COMP.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shim/memory_manager.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace ShaderHle {

// Turns control words into byte ranges, three words at a time; one or two words left at the end
// are ignored. With stride 16, the record {2, 5, 3} gives dst 32, src 80 and size (3 + 1) * 16 =
// 64. The result keeps the order of the records, which GroupCopies relies on.
std::vector<Copy> BuildCopies(std::span<const u32> records, u64 stride, u64 src_extent,
                              u64 dst_extent) {
    std::vector<Copy> copies;
    copies.reserve(records.size() / 3);
    for (std::size_t i = 0; i + 3 <= records.size(); i += 3) {
        const u64 dst = u64{records[i]} * stride;
        const u64 src = u64{records[i + 1]} * stride;
        // Widening before the + 1 matters: an end of 0xFFFFFFFF becomes 2^32 elements, where
        // 32-bit arithmetic would wrap to 0.
        u64 size = (u64{records[i + 2]} + 1) * stride;
        // A start at or past an extent has to leave here, since the unsigned subtractions below
        // would wrap to huge sizes.
        if (src >= src_extent || dst >= dst_extent) {
            continue;
        }
        // With src 80, dst 32, size 64, a source extent of 1024 and a destination extent of 80,
        // the copy is cut to 80 - 32 = 48 bytes.
        size = std::min({size, src_extent - src, dst_extent - dst});
        if (size != 0) {
            copies.push_back({src, dst, size});
        }
    }
    return copies;
}

// Greedy and in list order: a group grows until the next copy would stretch either span past the
// limit. With a limit of 65536 and sources at 0 (256 bytes), 60000 (4096) and 70000 (16), the
// first two span 64096 and stay together, while the third would make 70016 and starts a new group,
// so the ends are {2, 3} if the destinations are as close. The last end equals the list's length.
std::vector<std::size_t> GroupCopies(std::span<const Copy> copies, u64 max_distance) {
    std::vector<std::size_t> ends;
    std::size_t i = 0;
    while (i < copies.size()) {
        u64 src_lo = copies[i].src, src_hi = copies[i].src + copies[i].size;
        u64 dst_lo = copies[i].dst, dst_hi = copies[i].dst + copies[i].size;
        // The limit is tested only when a copy joins, so a single copy larger than max_distance
        // still forms a group of its own and the outer loop always advances.
        std::size_t j = i + 1;
        for (; j < copies.size(); ++j) {
            const Copy& c = copies[j];
            const u64 s_lo = std::min(src_lo, c.src), s_hi = std::max(src_hi, c.src + c.size);
            const u64 d_lo = std::min(dst_lo, c.dst), d_hi = std::max(dst_hi, c.dst + c.size);
            if (s_hi - s_lo > max_distance || d_hi - d_lo > max_distance) {
                break;
            }
            src_lo = s_lo, src_hi = s_hi, dst_lo = d_lo, dst_hi = d_hi;
        }
        ends.push_back(j);
        i = j;
    }
    return ends;
}

} // namespace ShaderHle

namespace {

constexpr u64 CopyShaderHash = 0xfefebf9f;
constexpr u64 ControlStride = 12;
constexpr std::size_t MinMultiCopies = 8;

// The merge limit in bytes, worked out on the first call and kept: 64 KiB when the variable is
// unset, otherwise its value in KiB, saturated instead of overflowing. A value of 0, or text
// without a leading number, gives 0; as copies are never empty, each one then becomes its own
// group.
u64 MaxDistanceForMerge() {
    static const u64 bytes = [] {
        const char* text = std::getenv("VARDENNE_COPY_MERGE_KB");
        if (text == nullptr) {
            return u64{65536};
        }
        const u64 kb = std::strtoull(text, nullptr, 10);
        return kb > std::numeric_limits<u64>::max() / 1024 ? std::numeric_limits<u64>::max()
                                                           : kb * 1024;
    }();
    return bytes;
}

// Bytes of a guest buffer by its descriptor: stride (0 counts as 1) times its records.
struct MultiCopyPipeline {
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

// Builds the pipeline on the first call with that instance's device; later calls return the same
// objects whatever instance they pass. Bindings 0, 1 and 2 must match the order in which MultiCopy
// pushes its buffers: source, destination, region list.
const MultiCopyPipeline& MultiCopyPipe(const Instance& instance) {
    static const MultiCopyPipeline pipe = [&] {
        MultiCopyPipeline p;
        const vk::Device device = instance.GetDevice();
        std::array<vk::DescriptorSetLayoutBinding, 3> bindings{};
        for (u32 i = 0; i < 3; ++i) {
            bindings[i] = {.binding = i,
                           .descriptorType = vk::DescriptorType::eStorageBuffer,
                           .descriptorCount = 1,
                           .stageFlags = vk::ShaderStageFlagBits::eCompute};
        }
        // Push descriptors let MultiCopy write the three buffers straight into the command buffer,
        // so no descriptor pool or set has to outlive the call.
        p.set_layout = Check(
            device.createDescriptorSetLayoutUnique({
                .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                .bindingCount = static_cast<u32>(bindings.size()),
                .pBindings = bindings.data(),
            }));
        // Four bytes hold the u32 copy count that MultiCopy pushes.
        const vk::PushConstantRange push_range{
            .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = 4};
        p.layout = Check(
            device.createPipelineLayoutUnique({
                .setLayoutCount = 1,
                .pSetLayouts = &p.set_layout.get(),
                .pushConstantRangeCount = 1,
                .pPushConstantRanges = &push_range,
            }));
        const vk::ShaderModule module = CompileSPV(BUFFER_MULTI_COPY_COMP, device);
        const vk::ComputePipelineCreateInfo pipeline_ci{
            .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
            .layout = *p.layout,
        };
        auto [result, pipeline] = device.createComputePipelineUnique({}, pipeline_ci);
        // Vulkan lets a shader module go once pipeline creation has returned, and doing it before
        // the check covers both outcomes.
        device.destroyShaderModule(module);
        Check(result);
        p.pipeline = std::move(pipeline);
        SetObjectName(device, *p.pipeline, "Buffer multi-copy");
        return p;
    }();
    return pipe;
}

// Records one dispatch with a workgroup per copy. The caller must pass at least one copy, offsets
// and sizes that are multiples of 4, and no more copies than the device's limit on workgroups in
// X.
void MultiCopy(Rasterizer& rasterizer, const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
               std::span<const vk::BufferCopy> copies) {
    const Instance& instance = rasterizer.HleInstance();
    Runtime& runtime = rasterizer.GetRuntime();
    Scheduler& scheduler = rasterizer.HleScheduler();
    const u64 align = instance.StorageMinAlignment();
    u64 src_lo = ~u64{0}, src_hi = 0, dst_lo = ~u64{0}, dst_hi = 0;
    for (const vk::BufferCopy& c : copies) {
        src_lo = std::min(src_lo, c.srcOffset);
        src_hi = std::max(src_hi, c.srcOffset + c.size);
        dst_lo = std::min(dst_lo, c.dstOffset);
        dst_hi = std::max(dst_hi, c.dstOffset + c.size);
    }
    // Storage buffer descriptors need offsets that are multiples of the device's alignment, so
    // both starts are rounded down and the regions are counted from there. With an alignment of
    // 256, a lowest source offset of 1000 becomes 768, and the copy at 1000 gets dword index (1000
    // - 768) / 4 = 58.
    src_lo -= src_lo % align;
    dst_lo -= dst_lo % align;
    const MultiCopyPipeline& pipe = MultiCopyPipe(instance);

    thread_local std::vector<u32> regions;
    // Four words per copy, in dwords rather than bytes: source index, destination index, length
    // and a zero.
    regions.resize(copies.size() * 4);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        regions[i * 4 + 0] = static_cast<u32>((copies[i].srcOffset - src_lo) / 4);
        regions[i * 4 + 1] = static_cast<u32>((copies[i].dstOffset - dst_lo) / 4);
        regions[i * 4 + 2] = static_cast<u32>(copies[i].size / 4);
        regions[i * 4 + 3] = 0;
    }
    VideoCore::StreamBuffer& stream = rasterizer.GetBufferCache().GetStreamBuffer();
    const u64 region_bytes = regions.size() * sizeof(u32);
    // The list is bound as a storage buffer too, hence the same alignment for its offset.
    const u64 region_offset = stream.Copy(regions.data(), region_bytes, align);

    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        constexpr u64 Key = 0xc0b1;
        profiler->Described().try_emplace(Key, "copy shader HLE: barrier + dispatch");
        profiler->WriteTimestamp(Key);
    }
    // Vulkan forbids a dispatch inside a rendering scope, so an open one has to end first.
    scheduler.EndRendering();
    // Barriers are flushed only if one of the two ranges is reported as accessed; this has to be
    // asked before this dispatch registers its own accesses below.
    if (runtime.IsBufferAccessed(src, src_lo, src_hi - src_lo, false) ||
        runtime.IsBufferAccessed(dst, dst_lo, dst_hi - dst_lo, true)) {
        runtime.FlushBarriers();
    }
    const vk::DescriptorBufferInfo source{src->Handle(), src_lo, src_hi - src_lo};
    const vk::DescriptorBufferInfo destination{dst->Handle(), dst_lo, dst_hi - dst_lo};
    const vk::DescriptorBufferInfo list{stream.Handle(), region_offset, region_bytes};
    const u32 count = static_cast<u32>(copies.size());
    const bool full_barriers = Scheduler::FullBarriers();
    // The dispatch pushes its count through its own layout, so push constants remembered from
    // earlier pipelines can't be assumed to be still in place.
    scheduler.GetDynamicState().ForgetPushConstants();
    // The locals are captured by value so that the commands don't depend on this call's stack; the
    // pipeline can be a reference because it is a function static.
    scheduler.Record([&pipe, source, destination, list, count,
                      full_barriers](vk::CommandBuffer cmdbuf) {
        if (full_barriers) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipe.pipeline);
        const std::array<vk::DescriptorBufferInfo, 3> infos{source, destination, list};
        std::array<vk::WriteDescriptorSet, 3> writes{};
        for (u32 i = 0; i < 3; ++i) {
            writes[i] = {.dstBinding = i,
                         .descriptorCount = 1,
                         .descriptorType = vk::DescriptorType::eStorageBuffer,
                         .pBufferInfo = &infos[i]};
        }
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipe.layout, 0, writes);
        cmdbuf.pushConstants(*pipe.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(count),
                             &count);
        cmdbuf.dispatch(count, 1, 1);
        if (full_barriers) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
    });
    // Registers the read and the write so that later work touching these ranges, including the
    // next batch of the same group, can find them and wait.
    runtime.AccessBuffer(src, src_lo, src_hi - src_lo, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(dst, dst_lo, dst_hi - dst_lo, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
}

// A half-open byte range. The defaults are the identities for min and max, so the first copy sets
// both ends; Length has no meaning until then, as 0 minus the largest u64 wraps to 1.
struct Span {
    u64 lo = ~u64{0};
    u64 hi = 0;
    u64 Length() const {
        return hi - lo;
    }
};

struct GroupSpans {
    Span src;
    Span dst;
};

// The smallest ranges covering a group, gaps included: sources 0..256 and 1000..1064 give 0..1064.
// The group must not be empty.
GroupSpans SpansOf(std::span<const ShaderHle::Copy> group) {
    GroupSpans spans;
    for (const ShaderHle::Copy& c : group) {
        spans.src.lo = std::min(spans.src.lo, c.src);
        spans.src.hi = std::max(spans.src.hi, c.src + c.size);
        spans.dst.lo = std::min(spans.dst.lo, c.dst);
        spans.dst.hi = std::max(spans.dst.hi, c.dst + c.size);
    }
    return spans;
}

// Source and destination overlap in guest memory: every source byte goes to a staging buffer
// first, then to the destination, so each copy reads what the source held before the dispatch
// (the transfer command forbids overlapping regions, and the multi-copy program would race).
void StagedCopies(Rasterizer& rasterizer, std::span<const ShaderHle::Copy> list,
                  std::span<const std::size_t> ends, VAddr src_base, VAddr dst_base) {
    VideoCore::BufferCache& buffer_cache = rasterizer.GetBufferCache();
    Runtime& runtime = rasterizer.GetRuntime();
    // Where each group's source span begins in the staging buffer. Spans are stored whole, so
    // groups with source lengths of 300 and 100 start at 0 and 300 and need 400 bytes.
    std::vector<u64> staged_at;
    u64 total = 0;
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
        staged_at.push_back(total);
        total += SpansOf(list.subspan(begin, end - begin)).src.Length();
        begin = end;
    }
    auto staging = std::make_unique<VideoCore::Buffer>(
        rasterizer.HleInstance(), 0, total, VideoCore::MemoryType::DeviceLocal,
        "Copy shader staging");
    std::vector<vk::BufferCopy> regions;
    // The first pass reads the sources of all groups and the second writes the destinations. Doing
    // both group by group would let an early group overwrite bytes that a later one has yet to
    // read.
    for (const bool to_destination : {false, true}) {
        begin = 0;
        for (std::size_t g = 0; g < ends.size(); ++g) {
            const auto group = list.subspan(begin, ends[g] - begin);
            begin = ends[g];
            const GroupSpans spans = SpansOf(group);
            const Span& span = to_destination ? spans.dst : spans.src;
            const auto [buffer, offset] = buffer_cache.ObtainBuffer(
                (to_destination ? dst_base : src_base) + span.lo,
                static_cast<u32>(span.Length()), to_destination, false);
            if (buffer == nullptr) {
                continue;
            }
            regions.clear();
            for (const ShaderHle::Copy& c : group) {
                // Both passes must compute the same staging position. For a group staged at 300
                // whose span starts at 1000, a copy from 1040 sits at 340.
                const u64 staged = staged_at[g] + c.src - spans.src.lo;
                if (to_destination) {
                    regions.push_back({staged, c.dst - span.lo + offset, c.size});
                } else {
                    regions.push_back({c.src - span.lo + offset, staged, c.size});
                }
            }
            if (to_destination) {
                runtime.CopyBuffer(*staging, *buffer, regions);
            } else {
                runtime.CopyBuffer(*buffer, *staging, regions);
            }
        }
    }
    // The recorded copies still refer to the staging buffer after this function returns, so its
    // ownership passes to the deferred operation.
    rasterizer.HleScheduler().DeferOperation([old = std::move(staging)]() mutable { old.reset(); });
}

// Reads the control records on the CPU, turns them into grouped copies and picks a path for them.
// The false returns come before anything is recorded, so the guest shader can still be dispatched
// normally; true also covers a list with nothing to copy.
bool ExecuteCopyShaderHLE(const Shader::Info& info, const AmdGpu::ComputeProgram& cs_program,
                          Rasterizer& rasterizer) {
    if (info.buffers.size() != 3) {
        return false;
    }
    const AmdGpu::Buffer control = info.buffers[0].GetSharp(info);
    const AmdGpu::Buffer src_sharp = info.buffers[1].GetSharp(info);
    const AmdGpu::Buffer dst_sharp = info.buffers[2].GetSharp(info);
    const u64 stride = src_sharp.GetStride();
    if (stride != dst_sharp.GetStride() || control.GetStride() != ControlStride) {
        return false; // not the layout the replacement knows: dispatched as it stands
    }
    Core::MemoryManager* memory = rasterizer.HleMemory();
    const VAddr src_base = src_sharp.base_address;
    const VAddr dst_base = dst_sharp.base_address;
    const VAddr control_base = control.base_address;

    // Records past the control buffer's own records or its mapped bytes are not read.
    u64 count = std::min<u64>(cs_program.dim_x, control.num_records);
    // The division drops a record that is only partly mapped: 10 records need 120 bytes, and if
    // 100 are mapped, 8 are read.
    count = std::min(count, memory->ClampRangeSize(control_base, count * ControlStride) /
                                ControlStride);
    thread_local std::vector<u32> records;
    records.resize(count * 3);
    if (count != 0) {
        memory->CopySparseMemory(control_base, reinterpret_cast<u8*>(records.data()),
                                 count * ControlStride);
    }
    const u64 src_extent = memory->ClampRangeSize(src_base, src_sharp.NominalSize());
    const u64 dst_extent = memory->ClampRangeSize(dst_base, dst_sharp.NominalSize());
    const std::vector<ShaderHle::Copy> list =
        ShaderHle::BuildCopies(records, stride, src_extent, dst_extent);
    if (list.empty()) {
        return true;
    }

    const std::vector<std::size_t> ends = ShaderHle::GroupCopies(list, MaxDistanceForMerge());
    // ObtainBuffer takes 32-bit sizes, so all spans are checked before any group is recorded; one
    // that is too long leaves out the whole list rather than part of it.
    for (std::size_t begin = 0; const std::size_t end : ends) {
        const GroupSpans spans = SpansOf(std::span{list}.subspan(begin, end - begin));
        begin = end;
        if (spans.src.Length() > std::numeric_limits<u32>::max() ||
            spans.dst.Length() > std::numeric_limits<u32>::max()) {
            LOG_ERROR(Render_Vulkan, "HLE buffer copy of {:#x} / {:#x} bytes skipped: too large",
                      spans.src.Length(), spans.dst.Length());
            return true;
        }
    }
    // Compares the spans of the whole list, not copy by copy, so ranges that merely interleave
    // take the staged path too. The ends are exclusive: a source ending exactly where the
    // destination begins does not count as overlap.
    const GroupSpans whole = SpansOf(list);
    if (src_base + whole.src.lo < dst_base + whole.dst.hi &&
        dst_base + whole.dst.lo < src_base + whole.src.hi) {
        StagedCopies(rasterizer, list, ends, src_base, dst_base);
        return true;
    }

    const Instance& instance = rasterizer.HleInstance();
    const u64 max_groups = instance.MaxComputeWorkGroupCount()[0];
    VideoCore::BufferCache& buffer_cache = rasterizer.GetBufferCache();
    static std::vector<vk::BufferCopy> copies;
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
        const std::span<const ShaderHle::Copy> group{list.data() + begin, end - begin};
        begin = end;
        const GroupSpans spans = SpansOf(group);
        const u64 src_lo = spans.src.lo, dst_lo = spans.dst.lo;
        const u64 src_len = spans.src.Length(), dst_len = spans.dst.Length();
        const auto [src, src_offset] =
            buffer_cache.ObtainBuffer(src_base + src_lo, static_cast<u32>(src_len), false, false);
        const auto [dst, dst_offset] =
            buffer_cache.ObtainBuffer(dst_base + dst_lo, static_cast<u32>(dst_len), true, false);
        if (src == nullptr || dst == nullptr) {
            continue;
        }
        LOG_TRACE(Render_Vulkan, "HLE buffer copy: src_size = {}, dst_size = {}", src_len,
                  dst_len);
        copies.clear();
        bool aligned = true;
        for (const ShaderHle::Copy& c : group) {
            // Moves the offsets from the guest buffer's base to the cached buffer: with src_lo
            // 4096 and src_offset 512, a copy from 4352 reads at 768.
            const vk::BufferCopy copy{.srcOffset = c.src - src_lo + src_offset,
                                      .dstOffset = c.dst - dst_lo + dst_offset,
                                      .size = c.size};
            // Tested on the final offsets, because the cached buffer's own offset can break or
            // restore dword alignment.
            aligned = aligned && copy.srcOffset % 4 == 0 && copy.dstOffset % 4 == 0 &&
                      copy.size % 4 == 0;
            copies.push_back(copy);
        }
        // The 256 spare bytes leave room for MultiCopy to round the start of its range down
        // without exceeding the largest storage buffer range.
        if (copies.size() >= MinMultiCopies && aligned &&
            !Ps4Toggle::Disabled(Ps4Toggle::MultiCopyShader) &&
            src_len + 256 <= instance.StorageMaxRange() &&
            dst_len + 256 <= instance.StorageMaxRange()) {
            // One workgroup serves one copy, so the device limit caps a batch: with a limit of
            // 65535, 70000 copies run as 65535 and 4465.
            for (std::size_t at = 0; at < copies.size(); at += max_groups) {
                const std::size_t n = std::min<std::size_t>(max_groups, copies.size() - at);
                MultiCopy(rasterizer, src, dst, std::span{copies}.subspan(at, n));
            }
        } else {
            // Transfer copies have no dword requirement, so this path takes odd offsets and sizes
            // as well.
            rasterizer.GetRuntime().CopyBuffer(*src, *dst, copies);
        }
    }
    return true;
}

} // namespace

bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& /*regs*/,
                      const AmdGpu::ComputeProgram& cs_program, Rasterizer& rasterizer) {
    if (info.pgm_hash != CopyShaderHash) {
        return false;
    }
    return ExecuteCopyShaderHLE(info, cs_program, rasterizer);
}

} // namespace Vulkan

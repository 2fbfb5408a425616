// The rasterizer's side of the draw pipe: the command-processor thread turns a draw, dispatch or
// pass draw into a self-contained packet (changed register blocks, each stage's user data and
// flattened user data, small constant buffers copied into the constant ring) and the recording
// thread replays it against its own register file; in-sequence tasks travel as task packets.
// Also the drain that hands the recording back to the command processor, the optional packet
// verification and the pipe's throughput report.
//
// What each thread reads, and when.
//
// Posting (command-processor thread, in stream order, while earlier packets may still wait):
// - the live register file: the changed 128-byte blocks travel in the packet;
// - each stage's user data, and its resource tables in guest memory through the stage's walker
//   (the pipeline lookup flattens them; the packet carries the flat copy);
// - small read-only guest buffers, copied into the constant ring;
// - for a prepared draw, the records the draw-preparation workers built when the submission was
//   queued (pipeline key, flat copies, descriptors, vertex input).
// Guest memory read here must not be the target of a write still queued in the pipe: the
// pending-write log (PendingWrites) holds the queued WRITE_DATA, DMA_DATA, fence and label
// writes and the buffers queued packets write, each until the recording thread has passed it.
// A ring copy that overlaps one is not made (the buffer binds at replay); tables a stage walks
// that overlap one make the command processor drain the pipe and walk them again
// (TablesAwaitQueuedWrite, whose reads vk_table_reads works out).
//
// Replay (recording thread, after every earlier packet and task has been performed):
// - the packet's registers, user data, flat copies and ring bindings, never the live ones;
// - guest memory for everything else: descriptors not in the flat copy (images, samplers,
//   buffers fetched through them), the vertex-buffer descriptors of the fetch shader, index
//   buffers, indirect arguments and the buffers and images bound the ordinary way. A prepared
//   vertex input is used only while its descriptors equal those in memory now.
//
// Writes and the caches: every write to guest memory, whoever makes it, tells them through
// Rasterizer::NoteGuestWrite; the order and the threads are drawn in vk_rasterizer_memory.cpp.
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "common/assert.h"
#include "fault/fault.h"
#include "shader_recompiler/info.h"
#include "shim/ps4_copy.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipe_report.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_prepared.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_table_reads.h"

namespace Vulkan {

namespace {

using PipePacket::Kind;

constexpr u32 MaxVerifyReports = 32;
// Largest read-only guest buffer copied into the constant ring.
constexpr u64 MaxRingCopy = 16384;

std::atomic<u32> table_reports{0};
std::atomic<u32> register_reports{0};

// Takes one report from a budget of MaxVerifyReports; false once it is spent.
bool TakeReport(std::atomic<u32>& reports) {
    u32 seen = reports.load(std::memory_order_relaxed);
    while (seen < MaxVerifyReports) {
        if (reports.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

bool FrameStats() {
    static const bool on = std::getenv("VARDENNE_FRAME_STATS") != nullptr;
    return on;
}

// Cycles the command-processor thread waited per drain site (function name, source line); its
// own thread only.
std::unordered_map<const char*, std::map<u32, u64>>& DrainSites() {
    static std::unordered_map<const char*, std::map<u32, u64>> sites;
    return sites;
}

} // namespace

u32 Rasterizer::TableReports() {
    return table_reports.load(std::memory_order_relaxed);
}

u32 Rasterizer::RegisterReports() {
    return register_reports.load(std::memory_order_relaxed);
}

// ---- Hand-over ----

void Rasterizer::DrainDrawPipe(u32 reason, u32 line, const char* site) {
    // Only the command processor waits: the recording thread, guest threads and workers never.
    if (!draw_pipe || !OnStageA()) {
        return;
    }
    const u64 cycles = draw_pipe->Drain(reason);
    if (cycles != 0 && FrameStats()) {
        DrainSites()[site][line] += cycles;
    }
}

std::shared_ptr<const void> Rasterizer::CurrentPreparedSubmission() const {
    // Packets point into the prepared records of the submission being walked.
    return draw_prep != nullptr ? draw_prep->KeepCurrent() : nullptr;
}

// ---- Packets (command-processor thread) ----

void Rasterizer::PostTask(OrderedTask task, const void* data, u32 size) {
    u8* out = draw_pipe->Begin(static_cast<u32>(PipePacket::TaskSize(size)));
    const u32 written =
        PipePacket::WriteTask(out, reinterpret_cast<PipePacket::AnyFunction>(task), data, size);
    draw_pipe->Commit(written);
}

namespace {

// The prepared stage of the draw for this shader whose buffer descriptors can stand in for the
// stage's own, or null.
const PreparedStage* PreparedBuffersOf(const Shader::Info& stage, const PreparedDraw* prepared) {
    if (prepared == nullptr || Ps4Toggle::Disabled(Ps4Toggle::PreparedResources)) {
        return nullptr;
    }
    for (u32 s = 0; s < prepared->num_stages; ++s) {
        const PreparedStage& candidate = prepared->stages[s];
        if (candidate.info == &stage && candidate.num_buffers == stage.buffers.size()) {
            return &candidate;
        }
    }
    return nullptr;
}

} // namespace

void Rasterizer::NoteWrittenBuffers(const Shader::Info& stage, const PreparedDraw* prepared) {
    const PreparedStage* prepared_stage = PreparedBuffersOf(stage, prepared);
    for (u32 i = 0; i < stage.buffers.size(); ++i) {
        const Shader::BufferResource& desc = stage.buffers[i];
        if (!desc.is_written || desc.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp =
            prepared_stage != nullptr ? prepared_stage->buffer_sharps[i] : desc.GetSharp(stage);
        const VAddr base = sharp.base_address.Value();
        // A stride of 0 counts as 1.
        const u64 nominal = u64{std::max<u32>(sharp.GetStride(), 1)} * sharp.num_records.Value();
        const u64 size = base != 0 && nominal != 0 ? memory->ClampRangeSize(base, nominal) : 0;
        if (size != 0) {
            // Reached once the packet has been replayed: until then the buffer cache does not
            // know the range as the GPU's.
            pending_writes.Note(base, size, PendingWrites::Unposted);
        }
    }
}

bool Rasterizer::TablesAwaitQueuedWrite(const Pipeline& pipeline) {
    const auto reached = [this](u64 position) { return DrawPipeReached(position); };
    if (!pending_writes.Any(reached)) {
        return false;
    }
    for (const Shader::Info* stage : StagesOf(pipeline)) {
        if (stage == nullptr || stage->srt_info.walker_func == nullptr) {
            continue;
        }
        bool overlaps = false;
        const bool followed = ForEachTableRead(
            stage->srt_info, stage->UserData(), [&](VAddr address, u32 bytes) {
                overlaps = overlaps || pending_writes.Overlaps(address, bytes, reached);
            });
        if (overlaps || !followed) {
            return true;
        }
    }
    return false;
}

void Rasterizer::CollectRingBindings(const Shader::Info& stage, const PreparedDraw* prepared,
                                     RingBindingList& out) {
    const PreparedStage* prepared_stage = PreparedBuffersOf(stage, prepared);
    const u64 alignment = std::max<u64>(
        std::max(instance.UniformMinAlignment(), instance.StorageMinAlignment()), 4);
    const auto snapshot = [&](u32 index, VAddr address, const void* host, u64 size) {
        const std::optional<u64> start = constant_ring->Allocate(size, alignment);
        if (!start) {
            return; // still read by the GPU: the buffer binds the ordinary way
        }
        u8* target = constant_ring->Data(*start);
        if (host != nullptr) {
            std::memcpy(target, host, size);
        } else {
            memory->CopySparseMemory(address, target, size);
        }
        constant_ring->Flush(*start, size);
        out.push_back({index, static_cast<u32>(size), *start & (ConstantRing::Capacity - 1),
                       address});
    };
    for (u32 i = 0; i < stage.buffers.size(); ++i) {
        const Shader::BufferResource& desc = stage.buffers[i];
        if (desc.buffer_type == Shader::BufferType::Flatbuf) {
            const std::vector<u32>& flat = stage.flattened_ud_buf;
            if (!flat.empty()) {
                snapshot(i, 0, flat.data(), flat.size() * sizeof(u32));
            }
            continue;
        }
        if (desc.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp =
            prepared_stage != nullptr ? prepared_stage->buffer_sharps[i] : desc.GetSharp(stage);
        const VAddr base = sharp.base_address.Value();
        // A stride of 0 counts as 1.
        const u64 nominal = u64{std::max<u32>(sharp.GetStride(), 1)} * sharp.num_records.Value();
        if (base == 0 || nominal == 0) {
            continue;
        }
        const u64 size = memory->ClampRangeSize(base, nominal);
        if (desc.is_written) {
            continue; // noted as a pending write of the packet
        }
        if (size == 0 || size > MaxRingCopy || buffer_cache.IsRegionGpuModified(base, size) ||
            PendingWriteOverlaps(base, size)) {
            continue;
        }
        snapshot(i, base, nullptr, size);
    }
}

void Rasterizer::PostDraw(const Pipeline* pipeline, const PreparedDraw* used_prepared,
                          bool is_indexed, u32 index_offset, const AmdGpu::ComputeProgram* cs,
                          const IndirectDraw* indirect) {
    AmdGpu::RegDirty& dirty = liverpool->pipe_dirty;
    if (!pipe.synced) {
        // The whole file once; afterwards only the blocks written in between travel.
        std::memcpy(pipe.regs.get(), &liverpool->regs, sizeof(AmdGpu::Regs));
        dirty.Clear();
        pipe.synced = true;
    }

    static thread_local std::array<u16, AmdGpu::RegDirty::NumBlocks> blocks;
    u32 num_blocks = 0;
    for (std::size_t b = dirty.blocks._Find_first(); b < dirty.blocks.size();
         b = dirty.blocks._Find_next(b)) {
        blocks[num_blocks++] = static_cast<u16>(b);
    }

    static thread_local std::array<RingBindingList, 5> rings;
    std::array<PipePacket::StageSource, 5> stages{};
    u32 num_stages = 0;
    if (pipeline != nullptr) {
        const bool use_ring =
            constant_ring != nullptr && !Ps4Toggle::Disabled(Ps4Toggle::ConstantRing);
        for (const Shader::Info* stage : StagesOf(*pipeline)) {
            if (stage == nullptr) {
                continue;
            }
            // Later packets must not read what this one writes before it has been replayed;
            // neither must this one's own ring copies.
            NoteWrittenBuffers(*stage, used_prepared);
            RingBindingList& ring = rings[num_stages];
            ring.clear();
            if (use_ring) {
                CollectRingBindings(*stage, used_prepared, ring);
            }
            stages[num_stages++] = {
                .info = stage,
                .pgm_base = stage->pgm_base,
                .user_data = stage->user_data,
                .flat = stage->flattened_ud_buf,
                .ring = {ring.data(), ring.size()},
            };
        }
    }

    const u32 interval = PipeVerifyInterval();
    const bool verify = interval != 0 && draw_pipe->packets % interval == 0;

    PipePacket::DrawHeader header{};
    header.kind = cs != nullptr ? (indirect != nullptr ? Kind::IndirectDispatch : Kind::Dispatch)
                  : indirect != nullptr ? Kind::Indirect
                  : pipeline != nullptr ? Kind::Draw
                                        : Kind::Special;
    header.index_offset = index_offset;
    header.pipeline = pipeline;
    header.prepared = used_prepared;
    header.is_indexed = is_indexed ? 1 : 0;
    header.regs_reset = dirty.reset ? 1 : 0;
    header.num_blocks = static_cast<u16>(num_blocks);
    header.num_stages = num_stages;
    header.verify = verify ? 1 : 0;
    for (u32 i = 0; i < 8; ++i) {
        header.cb_extent[i] = liverpool->last_cb_extent[i].raw;
    }
    header.db_extent = liverpool->last_db_extent.raw;
    header.ring_end = constant_ring != nullptr ? constant_ring->Position() : 0;

    const PipePacket::DrawSource source{
        .blocks = {blocks.data(), num_blocks},
        .registers = liverpool->regs.reg_array,
        .stages = {stages.data(), num_stages},
        .compute = cs != nullptr
                       ? std::span<const u8>{reinterpret_cast<const u8*>(cs), sizeof(*cs)}
                       : std::span<const u8>{},
        .indirect = indirect != nullptr ? std::span<const u8>{reinterpret_cast<const u8*>(
                                                                  indirect),
                                                              sizeof(*indirect)}
                                        : std::span<const u8>{},
        .verify_copy = verify ? std::span<const u32>{liverpool->regs.reg_array}
                              : std::span<const u32>{},
    };
    u8* out = draw_pipe->Begin(static_cast<u32>(PipePacket::DrawSize(source)));
    const u32 written = PipePacket::WriteDraw(out, header, source);
    dirty.Clear();
    draw_pipe->Commit(written);
    pending_writes.Settle(draw_pipe->Head());
    PrintPipeStats();
}

// ---- Replay (recording thread) ----

void Rasterizer::RunDrawPacket(void* context, const u8* data, u32 size) {
    Rasterizer& self = *static_cast<Rasterizer*>(context);
    // Anything this thread would post to the command processor and wait for, it does itself.
    AmdGpu::Liverpool::MarkRecordingThread();
    Kind kind;
    std::memcpy(&kind, data, sizeof(kind));
    if (kind == Kind::Task) {
        PipePacket::TaskHeader task;
        std::memcpy(&task, data, sizeof(task));
        ASSERT_MSG(PipePacket::TaskSize(task.size) == size,
                   "Draw pipe task packet of {} bytes holds {} bytes of data", size, task.size);
        reinterpret_cast<OrderedTask>(task.task)(self, data + sizeof(task));
        // Guest copies this thread queued go to the copy pool now: the command processor's
        // submission waits for the pool, not for this thread's batch.
        Ps4Copy::FlushBatch();
        return;
    }

    const PipePacket::DrawView packet =
        PipePacket::ReadDraw(data, size, sizeof(AmdGpu::ComputeProgram), sizeof(IndirectDraw),
                             AmdGpu::Regs::NumRegs);
    const PipePacket::DrawHeader& h = packet.header;
    AmdGpu::Regs& regs = *self.pipe.regs;
    if (h.regs_reset != 0) {
        regs.SetDefaults();
    }
    for (u32 i = 0; i < h.num_blocks; ++i) {
        std::memcpy(&regs.reg_array[u64{packet.blocks[i]} * PipePacket::BlockWords],
                    packet.block_data + u64{i} * PipePacket::BlockBytes, PipePacket::BlockBytes);
    }
    for (u32 i = 0; i < h.num_stages; ++i) {
        const PipePacket::StageView& stage = packet.stages[i];
        const auto* info = static_cast<const Shader::Info*>(stage.header.info);
        self.pipe.ring_stages[i] = {info, stage.ring, stage.header.num_ring};
        Shader::Info::ud_snapshots[i] = {
            .info = info,
            .user_data = stage.user_data,
            .user_data_size = stage.header.ud_size,
            .flat = stage.flat,
            .flat_size = stage.header.flat_size,
            .pgm_base = stage.header.pgm_base,
        };
    }
    Shader::Info::num_ud_snapshots = h.num_stages;
    self.pipe.num_ring_stages = h.num_stages;
    if (h.verify != 0) {
        self.VerifyPacket(packet);
    }

    stage_regs = &regs;
    for (u32 i = 0; i < 8; ++i) {
        self.pipe.cb_extent[i].raw = h.cb_extent[i];
    }
    self.pipe.db_extent.raw = h.db_extent;

    IndirectDraw record{};
    if (packet.indirect != nullptr) {
        std::memcpy(&record, packet.indirect, sizeof(record));
    }
    switch (h.kind) {
    case Kind::Special:
        FrameCapture::Poll();
        self.scheduler.PopPendingOperations();
        self.FilterDraw();
        break;
    case Kind::Dispatch:
        stage_cs = reinterpret_cast<const AmdGpu::ComputeProgram*>(packet.compute);
        self.DispatchRecord(static_cast<const ComputePipeline*>(
            static_cast<const Pipeline*>(h.pipeline)));
        stage_cs = nullptr;
        break;
    case Kind::IndirectDispatch:
        stage_cs = reinterpret_cast<const AmdGpu::ComputeProgram*>(packet.compute);
        self.DispatchIndirectRecord(
            static_cast<const ComputePipeline*>(static_cast<const Pipeline*>(h.pipeline)),
            record.args, record.stride);
        stage_cs = nullptr;
        break;
    case Kind::Indirect:
        self.DrawIndirectRecord(
            static_cast<const GraphicsPipeline*>(static_cast<const Pipeline*>(h.pipeline)),
            h.is_indexed != 0, record);
        break;
    case Kind::Draw:
        self.DrawRecord(
            static_cast<const GraphicsPipeline*>(static_cast<const Pipeline*>(h.pipeline)),
            static_cast<const PreparedDraw*>(h.prepared), h.is_indexed != 0, h.index_offset);
        break;
    default:
        UNREACHABLE_MSG("Draw pipe packet of kind {}", static_cast<u32>(h.kind));
    }
    Shader::Info::num_ud_snapshots = 0;
    self.pipe.num_ring_stages = 0;
    if (self.constant_ring) {
        self.constant_ring->Publish(h.ring_end, self.scheduler.CurrentTick());
    }
    Ps4Copy::FlushBatch();
}

const Rasterizer::RingBinding* Rasterizer::FindRingBinding(const Shader::Info& stage,
                                                           u32 index) const {
    for (u32 s = 0; s < pipe.num_ring_stages; ++s) {
        const RingStage& ring = pipe.ring_stages[s];
        if (ring.info != &stage) {
            continue;
        }
        for (u32 b = 0; b < ring.count; ++b) {
            if (ring.bindings[b].index == index) {
                return &ring.bindings[b];
            }
        }
        return nullptr;
    }
    return nullptr;
}

void Rasterizer::VerifyPacket(const PipePacket::DrawView& packet) {
    // Resource tables: walked again from the packet's user data, now, against the walk the
    // command processor made when it built the packet.
    static thread_local std::vector<u32> walked;
    for (u32 i = 0; i < packet.header.num_stages; ++i) {
        const PipePacket::StageView& stage = packet.stages[i];
        const auto* info = static_cast<const Shader::Info*>(stage.header.info);
        const u32 ud_size = stage.header.ud_size;
        const u32 flat_size = stage.header.flat_size;
        if (table_reports.load(std::memory_order_relaxed) >= MaxVerifyReports ||
            info->srt_info.walker_func == nullptr || ud_size == 0 || flat_size == 0) {
            continue;
        }
        walked.assign(flat_size, 0);
        std::memcpy(walked.data(), stage.user_data, std::min(flat_size, ud_size) * sizeof(u32));
        if (!RunWithFaultRecovery(
                [&] { info->srt_info.walker_func(stage.user_data, walked.data()); })) {
            continue; // the tables are no longer mapped: nothing to compare
        }
        u32 differing = 0;
        u32 first = 0;
        for (u32 w = 0; w < flat_size; ++w) {
            if (walked[w] != stage.flat[w]) {
                first = differing == 0 ? w : first;
                ++differing;
            }
        }
        if (differing != 0 && TakeReport(table_reports)) {
            std::printf("Draw pipe: resource tables of shader %016llx changed after the GPU thread "
                        "read them (%u of %u words, first %u: %#x -> %#x, user data %u words)\n",
                        static_cast<unsigned long long>(info->pgm_hash), differing, flat_size,
                        first, stage.flat[first], walked[first], ud_size);
            std::fflush(stdout);
        }
    }

    // Registers: the recording thread's file against the producer's whole copy.
    const auto& mine = pipe.regs->reg_array;
    for (u32 block = 0; block < AmdGpu::RegDirty::NumBlocks; ++block) {
        if (register_reports.load(std::memory_order_relaxed) >= MaxVerifyReports) {
            break;
        }
        const u32 begin = block * PipePacket::BlockWords;
        if (std::memcmp(&mine[begin], packet.verify_copy + begin, PipePacket::BlockBytes) == 0) {
            continue;
        }
        u32 word = begin;
        while (mine[word] == packet.verify_copy[word]) {
            ++word;
        }
        if (TakeReport(register_reports)) {
            std::printf("Draw pipe: register copy differs at word %#x (%#x vs %#x)\n", word,
                        mine[word], packet.verify_copy[word]);
            std::fflush(stdout);
        }
    }
}

// ---- Report ----

void Rasterizer::PrintPipeStats() {
    if (!FrameStats() || !draw_pipe || draw_pipe->packets % 1024 != 0) {
        return;
    }
    static PipeStatsReport report;
    DrawPipe& pipe = *draw_pipe;
    DrawPipeCounters counters{
        .packets = pipe.packets,
        .drains = pipe.drains.load(std::memory_order_relaxed),
        .drain_cycles = pipe.drain_cycles,
        .busy_cycles = pipe.busy_cycles.load(std::memory_order_relaxed),
        .drains_by_reason = pipe.drains_by_reason,
        .cycles_by_reason = pipe.cycles_by_reason,
        .drain_sites = {},
    };
    for (const auto& [function, lines] : DrainSites()) {
        for (const auto& [line, cycles] : lines) {
            counters.drain_sites.push_back({function, line, cycles});
        }
    }
    const std::optional<std::string> text =
        report.Take(counters, std::chrono::steady_clock::now(), __rdtsc());
    if (!text) {
        return;
    }
    pipe.drains_by_reason = counters.drains_by_reason;
    pipe.cycles_by_reason = counters.cycles_by_reason;
    DrainSites().clear();
    std::fputs(text->c_str(), stdout);
    std::fflush(stdout);
}

} // namespace Vulkan

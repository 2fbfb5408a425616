/*
 * Turns guest draws, dispatches and ordered tasks into host Vulkan commands. An entry point either
 * looks up its pipeline and posts a packet to the draw pipe, or drains the pipe and records the
 * work on the calling thread, so guest order holds on both paths. Recording starts with
 * BindResources, which fills the shared descriptor lists, push data and barrier flag; the commands
 * are recorded from these, and ResetBindings or DropBindings must then empty the bound lists
 * before the next draw. Register reads go through thread-local views, so code replaying a packet,
 * or helping with its textures, can see other registers than the command processor's live ones.
 */
#include "video_core/renderer_vulkan/vk_rasterizer.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <bit>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shim/ps4_settings.h"
#include "shim/ps4_stats.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_prepared.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_settings.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace EmulatorSettingsImpl {

// VARDENNE_NULL_GPU: the command processor runs without a rasterizer.
bool IsNullGPU() {
    // The flag is evaluated on the first call and kept for the life of the process.
    static const bool enabled = Flag("VARDENNE_NULL_GPU", false);
    return enabled;
}

} // namespace EmulatorSettingsImpl

namespace Vulkan {

// Null means that the thread reads the command processor's live registers. The views are
// thread-local because threads working at the same time may need different register states through
// the same accessors; RunTextureTask sets them for one task and clears them afterwards.
thread_local const AmdGpu::Regs* Rasterizer::stage_regs = nullptr;
thread_local const AmdGpu::ComputeProgram* Rasterizer::stage_cs = nullptr;

namespace {

// Processors in the process affinity mask; 0 when it cannot be read.
u32 AffinityProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread's mask. The call can fail, for example when the kernel's
    // mask does not fit into cpu_set_t; the 0 returned then makes DrawPipeWanted fall back to the
    // hardware thread count.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 0;
    }
    return static_cast<u32>(CPU_COUNT(&set));
}

// Whether the compute stage reads the flat workgroup index, which is computed from the
// dispatch's group count and so cannot be split into chunks.
bool ReadsWorkgroupIndex(const Shader::Info& info) {
    return info.loads.GetAny(Shader::IR::Attribute::WorkgroupIndex);
}

} // namespace

// A compute pipeline fills the first entry and leaves the other four null, so callers have to skip
// null stages. The order matters: the binding code walks the stages in it while its binding
// counters run on, so swapping two stages would move the binding numbers of their resources.
std::array<const Shader::Info*, 5> Rasterizer::StagesOf(const Pipeline& pipeline) {
    using Shader::SwStage;
    if (pipeline.IsCompute()) {
        return {pipeline.GetStage(SwStage::Compute)};
    }
    return {pipeline.GetStage(SwStage::Fragment), pipeline.GetStage(SwStage::TessellationControl),
            pipeline.GetStage(SwStage::TessellationEval), pipeline.GetStage(SwStage::Vertex),
            pipeline.GetStage(SwStage::Geometry)};
}

// The first source that has an answer decides: a non-empty setting, then the affinity count, then
// the hardware thread count. For the setting only the first character counts, so "1" and "10"
// switch the pipe on while "0" and "yes" switch it off, whatever the processor count.
bool DrawPipeWanted(const char* draw_pipe, u32 affinity_count, u32 hardware_concurrency) {
    if (draw_pipe != nullptr && draw_pipe[0] != '\0') {
        return draw_pipe[0] == '1';
    }
    if (affinity_count != 0) {
        return affinity_count >= DrawPipeDefaultProcessors;
    }
    // hardware_concurrency may return 0 when the count is unknown; it is then taken as one
    // processor.
    return std::max<u32>(hardware_concurrency, 1) >= DrawPipeDefaultProcessors;
}

bool Rasterizer::DrawPipeWanted() {
    return Vulkan::DrawPipeWanted(std::getenv("VARDENNE_DRAW_PIPE"), AffinityProcessorCount(),
                                  std::thread::hardware_concurrency());
}

// Members are built in their declaration order, whatever the order written here. The pipeline
// cache asks the buffer cache for its sparse page shift, so the buffer cache has to be declared
// before it. Each rasterizer draws a new mapped_ranges_identity from a shared counter, so two
// instances can be told apart.
Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, page_manager{this},
      // The buffer cache only keeps the texture cache's address; it is built right after.
      buffer_cache{instance, scheduler, runtime, liverpool_, &texture_cache, page_manager},
      texture_cache{instance, scheduler, runtime, liverpool_, buffer_cache, page_manager},
      liverpool{liverpool_}, memory{Core::MemoryManager::Instance()},
      mapped_ranges_identity{next_mapped_ranges_identity.fetch_add(1)},
      pipeline_cache{instance, scheduler, liverpool, buffer_cache.GetSparsePageShift()},
      host_markers_enabled{EmulatorSettingsImpl::IsVkHostMarkersEnabled()},
      guest_markers_enabled{EmulatorSettingsImpl::IsVkGuestMarkersEnabled()},
      bind_helper{BindHelperWanted()} {
    // The hook lets the runtime wait for a texture task that is still running. It carries this
    // object's address, as do the callbacks below, which is why the destructor takes them back.
    runtime.SetImageAccessHook(&Rasterizer::JoinBindHelper, this);
    scheduler.SetDrawPipeDrain(
        [this] { DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, "Scheduler"); });
    // With the null GPU flag set the command processor is not given this rasterizer, but the
    // caches, hooks and callbacks are set up all the same.
    if (liverpool != nullptr && !EmulatorSettingsImpl::IsNullGPU()) {
        liverpool->BindRasterizer(this);
    }
    memory->SetRasterizer(this);
    GpuProfiler::Init(instance, scheduler);
    if (DrawPipeWanted()) {
        // The register copy and the constant ring are made before the draw pipe, because the pipe
        // is handed this object and runs its packets against it.
        pipe.regs = std::make_unique<AmdGpu::Regs>();
        constant_ring = std::make_unique<ConstantRing>(instance, scheduler);
        draw_pipe = std::make_unique<DrawPipe>(&Rasterizer::RunDrawPacket, this);
    }
    // Work still held back at submission goes along with it: collected barriers are flushed, and
    // the buffer cache adds its pending arena binds to the submit info.
    scheduler.SetSubmitCallback([this](SubmitInfo& info) {
        runtime.FlushBarriers();
        buffer_cache.SubmitPendingArenaBinds(info);
    });
}

Rasterizer::~Rasterizer() {
    // First the command processor lets go (it finishes the step it is in), so that nothing posts
    // to the pipe any more; then the recording thread replays what is queued, and stops.
    if (liverpool != nullptr && liverpool->GetRasterizer() == this) {
        // Unbinding depends on the check above: if another rasterizer has bound itself in the
        // meantime, that one must stay. The memory manager is treated the same way at the end.
        liverpool->BindRasterizer(nullptr);
    }
    // Replaying what is queued still needs the caches, the image hook and the scheduler callbacks,
    // so the pipe stops before they are taken back.
    draw_pipe.reset();
    runtime.SetImageAccessHook(nullptr, nullptr);
    scheduler.SetDrawPipeDrain({});
    // The callback refers to this object; a scheduler that outlives it (tests, a rebuilt
    // rasterizer) must not call it.
    scheduler.SetSubmitCallback({});
    if (memory->GetRasterizer() == this) {
        memory->SetRasterizer(nullptr);
    }
}

// ---- Register views and thread identity ----

const AmdGpu::Regs& Rasterizer::Regs() const {
    // While a queued packet is recorded, the live registers may already belong to a later draw.
    // Recording code therefore reads through this accessor and not through liverpool->regs.
    return stage_regs != nullptr ? *stage_regs : liverpool->regs;
}

const AmdGpu::ComputeProgram& Rasterizer::CsRegs() const {
    return stage_cs != nullptr ? *stage_cs : liverpool->GetCsRegs();
}

const AmdGpu::CbDbExtent& Rasterizer::CbExtent(u32 index) const {
    // stage_regs serves only as the switch here; the extent itself comes from the pipe's state,
    // which is shared and not thread-local. Registers and extents are thus taken from the same
    // side.
    return stage_regs != nullptr ? pipe.cb_extent[index] : liverpool->last_cb_extent[index];
}

const AmdGpu::CbDbExtent& Rasterizer::DbExtent() const {
    return stage_regs != nullptr ? pipe.db_extent : liverpool->last_db_extent;
}

bool Rasterizer::IsGpuSideThread() const {
    return OnStageA() || OnStageB();
}

bool Rasterizer::OnStageA() const {
    return liverpool != nullptr &&
           std::this_thread::get_id() == liverpool->GetGpuCommandProcessorThread();
}

// Narrower than IsGpuSideThread: when a draw pipe exists, only its recording thread matches, and
// the command processor's thread id gives false. Without a pipe the command processor's thread is
// the one that matches.
bool Rasterizer::IsGpuSideThreadId(u32 tid) const {
    if (draw_pipe) {
        return tid == draw_pipe->StageBThreadId();
    }
    return liverpool != nullptr && tid == liverpool->GetGpuCommandProcessorThreadId();
}

std::thread::id Rasterizer::GetGpuCommandProcessorThread() const {
    return liverpool->GetGpuCommandProcessorThread();
}

u32 Rasterizer::GetGpuCommandProcessorThreadId() const {
    return liverpool->GetGpuCommandProcessorThreadId();
}

// A pipe can exist and still be bypassed, when host markers are on or the toggle disables it.
// HasDrawPipe tells whether there is one, this method whether new work should be posted to it.
bool Rasterizer::UseDrawPipe() const {
    return HasDrawPipe() && !host_markers_enabled && !Ps4Toggle::Disabled(Ps4Toggle::DrawPipeline);
}

bool Rasterizer::HasDrawPipe() const {
    return draw_pipe != nullptr;
}

// Without a pipe the head is 0, every position counts as reached and the pipe counts as idle.
// Callers can therefore remember a head and test it later without asking whether a pipe exists.
u64 Rasterizer::DrawPipeHead() const {
    return draw_pipe ? draw_pipe->Head() : 0;
}

bool Rasterizer::DrawPipeReached(u64 position) const {
    return !draw_pipe || draw_pipe->Reached(position);
}

bool Rasterizer::DrawPipeIdle() const {
    return !draw_pipe || draw_pipe->Idle();
}

void Rasterizer::KickDrawPipe() {
    // Calls from other threads than the command processor's do nothing.
    if (draw_pipe && OnStageA()) {
        draw_pipe->Kick();
    }
}

bool Rasterizer::OnStageB() const {
    return DrawPipe::OnStageB();
}

// ---- Debug labels ----

namespace {

// A guest text carries no promise of a terminating zero within its packet: the label ends at the
// first zero or at the end of the packet, whichever comes first, and owns its terminator.
std::string BoundedLabel(std::string_view text) {
    // Without a zero in the text, find returns npos and substr takes all of it; "abc\0def" gives
    // "abc".
    return std::string{text.substr(0, text.find('\0'))};
}

} // namespace

// Begin and end test the same flag, so a pair is recorded or skipped as a whole as long as both
// calls pass the same from_guest. A mismatch could leave a label open or close one that was not
// opened.
void Rasterizer::ScopeMarkerBegin(std::string_view label, bool from_guest) {
    // Pipelined draws before the label must be recorded before it.
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer);
    if (!(from_guest ? guest_markers_enabled : host_markers_enabled)) {
        return;
    }
    // The recorded command owns a copy of the text, because it may run after the memory behind the
    // view, such as a guest packet, has been reused.
    const std::string name = BoundedLabel(label);
    scheduler.Record([name](vk::CommandBuffer cmdbuf) {
        cmdbuf.beginDebugUtilsLabelEXT({.pLabelName = name.c_str()});
    });
}

void Rasterizer::ScopeMarkerEnd(bool from_guest) {
    // Pipelined draws before the label must be recorded before it.
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer);
    if (!(from_guest ? guest_markers_enabled : host_markers_enabled)) {
        return;
    }
    scheduler.Record([](vk::CommandBuffer cmdbuf) { cmdbuf.endDebugUtilsLabelEXT(); });
}

void Rasterizer::ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) {
    // Pipelined draws before the label must be recorded before it.
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer);
    if (!(from_guest ? guest_markers_enabled : host_markers_enabled)) {
        return;
    }
    const std::string name = BoundedLabel(label);
    // The colour is packed with alpha in the top byte, then red, green and blue. For example
    // 0x80FF4000 gives red 1.0, green 64/255 = 0.25, blue 0 and alpha 128/255 = 0.5, in the
    // red-first order Vulkan expects.
    const std::array<float, 4> rgba{((color >> 16) & 0xFF) / 255.0f, ((color >> 8) & 0xFF) / 255.0f,
                                    (color & 0xFF) / 255.0f, ((color >> 24) & 0xFF) / 255.0f};
    scheduler.Record([name, rgba](vk::CommandBuffer cmdbuf) {
        cmdbuf.insertDebugUtilsLabelEXT({.pLabelName = name.c_str(), .color = rgba});
    });
}

void Rasterizer::ScopedMarkerInsert(std::string_view label, bool from_guest) {
    // Colour 0 becomes four zeros, which Vulkan takes as no colour given.
    ScopedMarkerInsertColor(label, 0, from_guest);
}

// ---- Scheduler synchronisation for the command processor ----

void Rasterizer::WaitDeferredSignals() {
    scheduler.WaitDeferredSignals();
}

void Rasterizer::WaitHostCopies() {
    scheduler.WaitHostCopies();
}

void Rasterizer::SignalAfterHostCopies(Common::UniqueFunction<void> callback) {
    scheduler.SignalAfterHostCopies(std::move(callback));
}

// ---- Entry points ----

bool Rasterizer::FilterDrawPasses() const {
    using Mode = AmdGpu::ColorControl::OperationMode;
    // Decides from the registers alone, without recording anything, whether this is an ordinary
    // draw. False means a pass that FilterDraw has to skip or carry out. The two must agree: Draw
    // uses this answer to choose between looking up a pipeline and handing the pass on in
    // sequence.
    const AmdGpu::Regs& regs = Regs();
    const Mode mode = regs.color_control.mode.Value();
    if (mode == Mode::FmaskDecompress || mode == Mode::Resolve ||
        mode == Mode::EliminateFastClear) {
        return false;
    }
    if (regs.primitive_type == AmdGpu::PrimitiveType::None) {
        return false;
    }
    if (mode == Mode::Disable) {
        const auto& over = regs.depth_render_override;
        const auto& db = regs.depth_buffer;
        // A copy is recognised when the depth is forced both valid and dirty and is read from one
        // address but written to another. With read base 0x1000 and write base 0x2000 it is a
        // copy; with equal bases, or either of them 0, the draw stays an ordinary one.
        const bool depth_copy = over.force_z_dirty.Value() != 0 && over.force_z_valid.Value() != 0 &&
                                db.z_read_base != 0 &&
                                db.z_info.format.Value() != AmdGpu::DepthBuffer::ZFormat::Invalid &&
                                db.z_write_base != 0 && db.z_write_base != db.z_read_base;
        const bool stencil_copy =
            over.force_stencil_dirty.Value() != 0 && over.force_stencil_valid.Value() != 0 &&
            db.stencil_read_base != 0 && (static_cast<u32>(db.stencil_info.format.Value()) & 1) != 0 &&
            db.stencil_write_base != 0 && db.stencil_write_base != db.stencil_read_base;
        if (depth_copy || stencil_copy) {
            return false;
        }
    }
    return true;
}

// Returns true when the draw still has to be made. False means that it is finished: either
// skipped, with a marker in its place, or replaced here by a resolve, a fast-clear elimination or
// a depth-stencil copy.
bool Rasterizer::FilterDraw() {
    using Mode = AmdGpu::ColorControl::OperationMode;
    const Mode mode = Regs().color_control.mode.Value();
    if (mode == Mode::FmaskDecompress) {
        LOG_TRACE(Render_Vulkan, "FMask decompression pass skipped");
        ScopedMarkerInsert("FmaskDecompress", false);
        return false;
    }
    if (mode == Mode::Resolve) {
        LOG_TRACE(Render_Vulkan, "Resolve pass");
        Resolve();
        return false;
    }
    if (mode == Mode::EliminateFastClear) {
        EliminateFastClear();
        return false;
    }
    if (Regs().primitive_type == AmdGpu::PrimitiveType::None) {
        LOG_TRACE(Render_Vulkan, "Primitive type 'None' skipped");
        ScopedMarkerInsert("PrimitiveTypeNone", false);
        return false;
    }
    // The special colour modes and the missing primitive type have returned above, so a false
    // answer can now only stem from the depth or stencil copy test.
    if (!FilterDrawPasses()) {
        LOG_TRACE(Render_Vulkan, "Performing depth-stencil override copy");
        const auto& over = Regs().depth_render_override;
        DepthStencilCopy(over.force_z_dirty.Value() != 0 && over.force_z_valid.Value() != 0,
                         over.force_stencil_dirty.Value() != 0 &&
                             over.force_stencil_valid.Value() != 0);
        return false;
    }
    return true;
}

// With the pipe in use, an ordinary draw gets its pipeline here and its recording is posted. On
// the direct path the pipe is drained first, since this thread then records, and filtering may
// itself record a pass that has to follow the queued draws. A draw without a pipeline is dropped
// on both paths.
void Rasterizer::Draw(bool is_indexed, u32 index_offset, const AmdGpu::PreparedDraw* offered) {
    Ps4Stats::draws.fetch_add(1, std::memory_order_relaxed);
    bool pipelined = false;
    if (UseDrawPipe()) {
        pipelined = FilterDrawPasses();
        // No pipeline is looked up for a pass draw; the null pipeline in the packet stands for
        // that. With the toggle disabled, pipelined stays false and the pass is drained for and
        // filtered on this thread below.
        if (!pipelined && !Ps4Toggle::Disabled(Ps4Toggle::PipelinedMemoryWrites)) {
            // A pass draw: the recording thread filters it in sequence.
            PostDraw(nullptr, nullptr, false, 0, nullptr, nullptr);
            return;
        }
    }
    if (!pipelined) {
        DrainDrawPipe(AmdGpu::DrawPipeReason::Draw, __LINE__, __func__);
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    }
    const auto* prepared = static_cast<const PreparedDraw*>(offered);
    const GraphicsPipeline* pipeline = LookUpOverCurrentTables(
        pipelined, [&] { return pipeline_cache.GetGraphicsPipeline({0, 0}, prepared); });
    // Counted before the null test, so a lookup that gave no pipeline is included.
    CountPrepared(pipeline, prepared);
    if (pipeline == nullptr) {
        return;
    }
    if (pipelined) {
        PostDraw(pipeline, pipeline_cache.UsedPrepared(), is_indexed, index_offset, nullptr,
                 nullptr);
    } else {
        DrawRecord(pipeline, pipeline_cache.UsedPrepared(), is_indexed, index_offset);
    }
}

void Rasterizer::DispatchDirect() {
    Ps4Stats::dispatches.fetch_add(1, std::memory_order_relaxed);
    if (UseDrawPipe() && !Ps4Toggle::Disabled(Ps4Toggle::PipelinedDispatch)) {
        // A null pipeline drops the dispatch; it does not fall through to the direct path below.
        if (const ComputePipeline* pipeline = LookUpOverCurrentTables(
                true, [&] { return pipeline_cache.GetComputePipeline(); })) {
            PostDraw(pipeline, nullptr, false, 0, &CsRegs(), nullptr);
        }
        return;
    }
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
    if (const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline()) {
        DispatchRecord(pipeline);
    }
}

void Rasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    if (UseDrawPipe() && !Ps4Toggle::Disabled(Ps4Toggle::PipelinedIndirectDraws)) {
        if (const ComputePipeline* pipeline = LookUpOverCurrentTables(
                true, [&] { return pipeline_cache.GetComputePipeline(); })) {
            // The packet has no size field for a dispatch, so the stride carries the byte size of
            // the argument block. The address already includes the offset, just as in the direct
            // call below.
            const IndirectDraw record{
                .args = address + offset, .count = 0, .stride = size, .max_count = 1};
            PostDraw(pipeline, nullptr, false, 0, &CsRegs(), &record);
        }
        return;
    }
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, __func__);
    if (const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline()) {
        DispatchIndirectRecord(pipeline, address + offset, size);
    }
}

// Returns false when the task has already run and true when it is merely queued. After true the
// caller must not count on the task's effects until the pipe has passed it. The direct path drains
// first, so the task cannot overtake queued draws.
bool Rasterizer::RunInOrder(OrderedTask task, const void* data, u32 size, u64 toggle) {
    if (!UseDrawPipe() || Ps4Toggle::Disabled(toggle)) {
        DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, "RunInOrder");
        task(*this, static_cast<const u8*>(data));
        return false;
    }
    PostTask(task, data, size);
    return true;
}

u64 Rasterizer::Flush() {
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer);
    // Read before the flush, so that the caller gets the tick of the work being submitted even if
    // the flush moves the counter on.
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush(SubmitInfo{});
    return tick;
}

void Rasterizer::Finish() {
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer);
    scheduler.Finish();
}

void Rasterizer::OnSubmit() {
    DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer);
    // Set by BindResources when a stage uses DMA, and cleared here, so one pass over the fault
    // buffer covers all such draws since the last submission.
    if (fault_process_pending) {
        fault_process_pending = false;
        buffer_cache.ProcessFaultBuffer();
    } else {
        // Ranges that earlier passes collected become resident now, not at the next fault.
        buffer_cache.ObtainFaultedRanges();
    }
    texture_cache.ProcessDownloadImages();
    if (buffer_cache.HasPendingReadbacks()) {
        buffer_cache.ApplyDeferredReadbacks();
    }
    texture_cache.RunGarbageCollector();
    runtime.TickFrame();
}

void Rasterizer::RetireSubmission() {
    if (!draw_pipe || !OnStageA()) {
        return;
    }
    // Entries are appended with the pipe head of their time, so positions rise from front to back
    // and the loop can stop at the first one not reached. With entries at 10 and 25 and the pipe
    // at 12, the first is released and the second stays.
    while (!pipe.keepalive.empty() && draw_pipe->Reached(pipe.keepalive.front().first)) {
        pipe.keepalive.pop_front();
    }
    // An idle pipe has no packet left that could point into the present submission, so no further
    // reference is needed.
    if (draw_pipe->Idle()) {
        return;
    }
    // Packets may point into the prepared submission being walked; it stays until the pipe has
    // passed its present head.
    if (std::shared_ptr<const void> current = CurrentPreparedSubmission()) {
        pipe.keepalive.emplace_back(draw_pipe->Head(), std::move(current));
    }
}

// ---- Dispatch recording ----

void Rasterizer::DispatchRecord(const ComputePipeline* pipeline) {
    FrameCapture::Poll();
    scheduler.PopPendingOperations();
    DiagPassBoundary(true);
    const AmdGpu::ComputeProgram& cs = CsRegs();
    const Shader::Info& info = *pipeline->GetStage(Shader::SwStage::Compute);
    // A shader carried out by a host replacement ends here. Nothing has been bound yet, so there
    // are no bindings to drop; the same goes for the refusal below.
    if (ExecuteShaderHLE(info, Regs(), cs, *this)) {
        return;
    }

    const std::array<u32, 3> groups{cs.dim_x, cs.dim_y, cs.dim_z};
    const std::array<u32, 3> max_groups = instance.MaxComputeWorkGroupCount();
    // One dimension past the device's limit is enough to split the dispatch; the chunks are formed
    // when the command is recorded.
    const bool split = groups[0] > max_groups[0] || groups[1] > max_groups[1] ||
                       groups[2] > max_groups[2];
    if (split && ReadsWorkgroupIndex(info)) {
        LOG_ERROR(Render_Vulkan,
                  "Dispatch of shader {:#x} with {}x{}x{} groups dropped: past the device's "
                  "{}x{}x{} and the shader reads its flat workgroup index",
                  info.pgm_hash, groups[0], groups[1], groups[2], max_groups[0], max_groups[1],
                  max_groups[2]);
        return;
    }

    buffer_cache.WatchWrittenBuffers(ReadbackWatchedShader(info.pgm_hash));
    buffer_cache.SetCurrentDispatch(info.pgm_hash);
    if (info.pgm_hash == 0x7b1b18c9) {
        buffer_cache.RecordSunCopies();
    }
    const bool ok = BindResources(pipeline);
    // The watch and the current shader apply to the binding step alone. Both are taken back before
    // the result is tested, so that a failed bind does not leave them set for the next dispatch.
    buffer_cache.WatchWrittenBuffers(false);
    buffer_cache.SetCurrentDispatch(0);
    if (!ok) {
        // Nothing has been recorded, so the bindings are dropped without telling the runtime of
        // buffer accesses that did not take place.
        DropBindings();
        return;
    }
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    // Vulkan does not allow a dispatch inside a render pass, so one left open by earlier draws is
    // closed first.
    scheduler.EndRendering();

    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        const u64 key = info.pgm_hash ^ 0xd15a;
        // try_emplace keeps the first description, so the group counts shown are those of the
        // first dispatch of this shader, not of the latest.
        profiler->Described().try_emplace(
            key, fmt::format("dispatch cs {:016x} ({}x{}x{} groups)", info.pgm_hash, groups[0],
                             groups[1], groups[2]));
        profiler->WriteTimestamp(key);
    }

    // The descriptor writes hold pointers into the info lists, so those lists must stay untouched
    // from BindResources up to this call.
    pipeline->BindResources(set_writes, push_data);
    if (FrameCapture::Active()) {
        FrameCapture::Dispatch(info.pgm_hash, groups[0], groups[1], groups[2]);
    }
    const bool full_barriers = Scheduler::FullBarriers();
    const vk::Pipeline handle = pipeline->Handle();
    // Everything is captured by value: cs refers to registers that may have changed by the time
    // the command runs.
    scheduler.Record([groups, max_groups, split, full_barriers, handle](vk::CommandBuffer cmdbuf) {
        if (full_barriers) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        if (!split) {
            cmdbuf.dispatch(groups[0], groups[1], groups[2]);
        } else {
            // Chunks of at most the device's counts, each with its base group.
            for (u32 z = 0; z < groups[2]; z += max_groups[2]) {
                for (u32 y = 0; y < groups[1]; y += max_groups[1]) {
                    for (u32 x = 0; x < groups[0]; x += max_groups[0]) {
                        // With a limit of 65535 and 100000x1x1 groups, the first chunk has base 0
                        // and 65535 groups, the second base 65535 and the remaining 34465. The
                        // shader sees workgroup ids that include the base, as in one large
                        // dispatch. Vulkan requires a pipeline created with the dispatch-base flag
                        // when a base is not zero.
                        cmdbuf.dispatchBase(x, y, z, std::min(max_groups[0], groups[0] - x),
                                            std::min(max_groups[1], groups[1] - y),
                                            std::min(max_groups[2], groups[2] - z));
                    }
                }
            }
        }
        if (full_barriers) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
    });
    // These steps follow the recorded dispatch but come before ResetBindings, which empties the
    // list of bound images they work with.
    if (info.pgm_hash == TemporalResolveShader || info.pgm_hash == ProbedTemporalResolveShader) {
        // The flattened user data of the replayed packet on the recording thread.
        ReplaceTemporalResolve(*this, BoundImages(), info.FlatUserData());
        if (info.pgm_hash == ProbedTemporalResolveShader && TemporalProbeEnabled()) {
            RunTemporalProbe(*this, BoundImages());
        }
    }
    DiagDumpDispatchImages(info.pgm_hash);
    ResetBindings(true);
}

void Rasterizer::DispatchIndirectRecord(const ComputePipeline* pipeline, VAddr address,
                                        u32 size) {
    scheduler.PopPendingOperations();
    const Shader::Info& info = *pipeline->GetStage(Shader::SwStage::Compute);
    buffer_cache.WatchWrittenBuffers(ReadbackWatchedShader(info.pgm_hash));
    buffer_cache.SetCurrentDispatch(info.pgm_hash);
    const bool ok = BindResources(pipeline);
    buffer_cache.WatchWrittenBuffers(false);
    buffer_cache.SetCurrentDispatch(0);
    if (!ok) {
        DropBindings();
        return;
    }
    const auto [buffer, offset] = buffer_cache.ObtainBuffer(address, size, false, false);
    if (buffer == nullptr) {
        DropBindings();
        return;
    }
    // The group counts may have been written by an earlier GPU pass, so reading them can need a
    // barrier just as the shader's own buffers can. The flush comes before ClampIndirectDispatch,
    // which is given the same arguments.
    needs_barrier |= runtime.IsBufferAccessed(buffer, offset, size, false);
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    scheduler.EndRendering();
    // Group counts past the device's limits are cut on the GPU first.
    const auto clamped = ClampIndirectDispatch(address, size, buffer, offset);
    // An empty result means that no usable arguments could be provided. Otherwise the pair names
    // the buffer and offset to dispatch from, which need not be the ones obtained above.
    if (!clamped) {
        DropBindings();
        return;
    }
    pipeline->BindResources(set_writes, push_data);
    const bool full_barriers = Scheduler::FullBarriers();
    const vk::Pipeline handle = pipeline->Handle();
    const auto [args, args_offset] = *clamped;
    scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        if (full_barriers) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        cmdbuf.dispatchIndirect(args, args_offset);
        if (full_barriers) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
    });
    ResetBindings(true);
}

// ---- Resource binding ----

bool Rasterizer::BindResources(const Pipeline* pipeline) {
    // When one of these recognises the shader as a plain image operation, there is no dispatch
    // left to make. False therefore does not always mean an error; the callers drop the bindings
    // and return in either case.
    if (IsComputeImageCopy(pipeline) || IsComputeMetaClear(pipeline) ||
        IsComputeImageClear(pipeline)) {
        return false;
    }
    // The descriptor lists are emptied here but not bound_images, bound_buffers or needs_barrier.
    // Those are cleared by ResetBindings or DropBindings, one of which has to follow on every
    // path, or the next draw would inherit them.
    set_write_index = 0;
    set_writes.clear();
    buffer_infos.clear();
    image_infos.clear();
    sampler_lod_bias = 0.0f;

    const AmdGpu::Regs& regs = Regs();
    push_data = {};
    const auto& vp = regs.viewports[0];
    const auto& vc = regs.viewport_control;
    // A disabled transform is replaced by its neutral value, 0 for an offset and 1 for a scale, so
    // the shader can apply it without a test. Viewport 0 supplies the values.
    push_data.xoffset = vc.xoffset_enable.Value() != 0 ? vp.xoffset : 0.0f;
    push_data.yoffset = vc.yoffset_enable.Value() != 0 ? vp.yoffset : 0.0f;
    push_data.xscale = vc.xscale_enable.Value() != 0 ? vp.xscale : 1.0f;
    push_data.yscale = vc.yscale_enable.Value() != 0 ? vp.yscale : 1.0f;

    // Every buffer of every stage needs a descriptor of its own from fixed-capacity lists.
    u32 total_buffers = 0;
    for (const Shader::Info* stage : StagesOf(*pipeline)) {
        if (stage == nullptr) {
            continue;
        }
        total_buffers += static_cast<u32>(stage->buffers.size());
    }
    // Tested before the first descriptor is written. The writes keep pointers to entries of
    // buffer_infos, so the list must neither overflow nor move while it is being filled.
    if (total_buffers > MaxBuffers) {
        LOG_ERROR(Render_Vulkan, "Pipeline binds {} buffers, more than {}; dropped",
                  total_buffers, MaxBuffers);
        return false;
    }

    bool uses_dma = false;
    if (HelperEligible(pipeline)) {
        if (!BindResourcesWithHelper(pipeline, uses_dma)) {
            return false;
        }
    } else {
        ++textures.helper_serial;
        // One set of counters runs through all stages, so each stage's resources are numbered
        // after those of the stages before it.
        Shader::Backend::Bindings binding{};
        for (const Shader::Info* stage : StagesOf(*pipeline)) {
            if (stage == nullptr) {
                continue;
            }
            set_writes.resize(set_writes.size() + stage->buffers.size() +
                              stage->images.size() + stage->samplers.size());
            stage->PushUd(binding, push_data);
            const PreparedStage* prepared = FindPreparedStage(*stage);
            if (!BindStageBuffers(*stage, binding, push_data, set_write_index, prepared)) {
                return false;
            }
            if (!BindTextures(*stage, prepared, binding, set_write_index, needs_barrier, false)) {
                return false;
            }
            uses_dma |= stage->uses_dma;
        }
    }
    PrintHelperStats();
    if (!ResolveDrawInputs()) {
        return false;
    }
    // DMA reads addresses that no descriptor names, so the buffers are synchronised separately,
    // once for all stages. The flag makes the next OnSubmit process the fault buffer.
    if (uses_dma) {
        buffer_cache.SynchronizeDmaBuffers();
        fault_process_pending = true;
    }
    return true;
}

void Rasterizer::BindBuffers(const Shader::Info& stage, Shader::Backend::Bindings& binding,
                             Shader::PushData& push, u32& write_index) {
    BindStageBuffers(stage, binding, push, write_index);
}

// Describes the entry last added to buffer_infos, so that entry must be pushed right before the
// call. It also moves both counters on: an offset for this buffer has to be given to AddOffset
// earlier, while binding.buffer still names it.
void Rasterizer::WriteBufferDescriptor(Shader::Backend::Bindings& binding, u32& write_index) {
    set_writes[write_index++] = vk::WriteDescriptorSet{
        .dstBinding = binding.unified,
        .dstArrayElement = 0,
        .descriptorCount = 1,
        .descriptorType = vk::DescriptorType::eStorageBuffer,
        .pBufferInfo = &buffer_infos.back(),
    };
    ++binding.unified;
    ++binding.buffer;
}

// Vulkan requires offset 0 and VK_WHOLE_SIZE with a null buffer. The null descriptor still takes
// up its binding and write slot, so the resources after it keep their numbers.
void Rasterizer::BindNullBuffer(Shader::Backend::Bindings& binding, u32& write_index) {
    buffer_infos.push_back({VK_NULL_HANDLE, 0, VK_WHOLE_SIZE});
    WriteBufferDescriptor(binding, write_index);
}

// Returns the count at powers of two and 0 otherwise, so repeats are logged ever more rarely: the
// 1st, 2nd, 4th and 8th occurrences are reported and the 3rd is not. The second key is a remainder
// or a marker value, which keeps different kinds of warning apart.
u64 Rasterizer::CountUnalignedWarning(u64 shader, u32 alignment) {
    const u64 count = ++unaligned_warning_counts[{shader, alignment}];
    return std::has_single_bit(count) ? count : 0;
}

// Logs only; the caller must bind the null buffer itself. The different reasons share one count
// per shader, so a new reason may go unlogged until that count reaches a power of two.
void Rasterizer::RefuseReadConst(const Shader::Info& stage, VAddr base, u64 size,
                                 const char* why) {
    if (const u64 count = CountUnalignedWarning(stage.pgm_hash, 0xFFFFFFFE)) {
        LOG_WARNING(Render_Vulkan,
                    "ReadConst pointer {:#x} ({} bytes) in shader {:#x} {}; reading zero "
                    "(occurrences={})",
                    base, size, stage.pgm_hash, why, count);
    }
}

// Each buffer ends in exactly one descriptor, be it real or null, or the whole bind fails with
// false. A new branch that continued without writing one would shift the bindings of everything
// after it.
bool Rasterizer::BindStageBuffers(const Shader::Info& stage, Shader::Backend::Bindings& binding,
                                  Shader::PushData& push, u32& write_index,
                                  const PreparedStage* prepared) {
    const u64 storage_alignment = std::max<u64>(instance.StorageMinAlignment(), 4);
    const u64 max_range = instance.StorageMaxRange();
    VideoCore::StreamBuffer& stream = buffer_cache.GetStreamBuffer();

    for (u32 i = 0; i < stage.buffers.size(); ++i) {
        const Shader::BufferResource& desc = stage.buffers[i];
        const RingBinding* ring = FindRingBinding(stage, i);
        if (ring != nullptr && ring->address != 0 &&
            buffer_cache.NewerImage(ring->address, ring->size)) {
            // An image that starts there holds newer content than the guest bytes the ring
            // took: the buffer binds the ordinary way, which writes the image over the range.
            ring = nullptr;
        }
        if (ring != nullptr) {
            // Copied into the constant ring when the draw was queued.
            if (FrameCapture::Active()) {
                FrameCapture::Buffer(stage.pgm_hash, i, ring->address,
                                     constant_ring->Data(ring->offset), ring->size);
            }
            // These two types have an offset slot in the push data. A ring copy begins exactly at
            // the descriptor's offset, so the slot gets 0, however the guest address was aligned.
            if (desc.buffer_type == Shader::BufferType::Guest ||
                desc.buffer_type == Shader::BufferType::ReadConst) {
                push.AddOffset(binding.buffer, 0);
            }
            buffer_infos.push_back({constant_ring->Handle(), ring->offset, ring->size});
            WriteBufferDescriptor(binding, write_index);
            continue;
        }
        switch (desc.buffer_type) {
        case Shader::BufferType::Flatbuf: {
            const std::span<const u32> flat = stage.FlatUserData();
            const u64 size = std::max<u64>(flat.size_bytes(), 4);
            // Stands in for empty user data: one zero dword is uploaded, so the descriptor still
            // has a range of 4 bytes.
            const u32 zero = 0;
            const u64 offset = flat.empty() ? stream.Copy(&zero, 4, storage_alignment)
                                            : stream.Copy(flat.data(), size, storage_alignment);
            if (FrameCapture::Active()) {
                FrameCapture::Buffer(stage.pgm_hash, binding.buffer, 0,
                                     flat.empty() ? &zero : flat.data(), size);
            }
            buffer_infos.push_back({stream.Handle(), offset, size});
            WriteBufferDescriptor(binding, write_index);
            continue;
        }
        case Shader::BufferType::BdaPagetable: {
            const VideoCore::Buffer* table = buffer_cache.GetBdaPageTableBuffer();
            if (table == nullptr) {
                BindNullBuffer(binding, write_index);
                continue;
            }
            buffer_infos.push_back({table->Handle(), 0, table->SizeBytes()});
            WriteBufferDescriptor(binding, write_index);
            continue;
        }
        case Shader::BufferType::FaultBuffer: {
            const VideoCore::Buffer* faults = buffer_cache.GetFaultBuffer();
            buffer_infos.push_back({faults->Handle(), 0, faults->SizeBytes()});
            WriteBufferDescriptor(binding, write_index);
            continue;
        }
        case Shader::BufferType::GdsBuffer: {
            const VideoCore::Buffer* gds = buffer_cache.GetGdsBuffer();
            const u64 size = gds->SizeBytes();
            buffer_infos.push_back({gds->Handle(), 0, size});
            // This buffer outlives the draw and shaders can write it, so it takes part in hazard
            // tracking: it is checked against earlier accesses now, and its own access is reported
            // by ResetBindings. The copies placed in the stream buffer are not tracked this way.
            needs_barrier |= runtime.IsBufferAccessed(gds, 0, size, desc.is_written);
            bound_buffers.push_back({gds, 0, static_cast<u32>(size), desc.is_written});
            WriteBufferDescriptor(binding, write_index);
            continue;
        }
        case Shader::BufferType::SharedMemory: {
            const AmdGpu::ComputeProgram& cs = CsRegs();
            // The setting counts units of 512 bytes here, and every workgroup of the dispatch gets
            // its own share. With a value of 4 and 8x8x1 groups that is 2048 bytes per group and
            // 64 * 2048 = 131072 in total. The u64 factors keep the products from being computed
            // in 32 bits.
            const u64 per_group = u64{cs.settings.lds_dwords.Value()} * 512;
            const u64 size = u64{cs.dim_x} * cs.dim_y * cs.dim_z * per_group;
            if (size == 0 || size > VideoCore::BufferCache::STREAM_BUFFER_SIZE ||
                size > max_range) {
                LOG_ERROR(Render_Vulkan,
                          "Shader {:#x} needs {} bytes of workgroup memory in a buffer, more "
                          "than the stream buffer or storage range holds; dropped",
                          stage.pgm_hash, size);
                return false;
            }
            const auto [pointer, offset] = stream.Map(size, storage_alignment, true);
            ASSERT_MSG(pointer != nullptr, "Failed to copy {:#x} bytes", size);
            std::memset(pointer, 0, size);
            stream.Commit();
            buffer_infos.push_back({stream.Handle(), offset, size});
            WriteBufferDescriptor(binding, write_index);
            continue;
        }
        case Shader::BufferType::ClipPlanes: {
            const AmdGpu::Regs& regs = Regs();
            if (regs.clipper_control.user_clip_plane_enable.Value() == 0) {
                BindNullBuffer(binding, write_index);
                continue;
            }
            const u64 offset =
                stream.Copy(regs.clip_user_data, sizeof(regs.clip_user_data), storage_alignment);
            buffer_infos.push_back({stream.Handle(), offset, sizeof(regs.clip_user_data)});
            WriteBufferDescriptor(binding, write_index);
            continue;
        }
        case Shader::BufferType::Guest:
        case Shader::BufferType::ReadConst:
            break;
        default:
            UNREACHABLE_MSG("Unexpected buffer type {}", static_cast<u32>(desc.buffer_type));
        }

        const bool is_read_const = desc.buffer_type == Shader::BufferType::ReadConst;
        // Prepared sharps are indexed like stage.buffers, so prepared has to belong to this very
        // stage. Without it the sharp is read from the stage's user data.
        const AmdGpu::Buffer sharp =
            prepared != nullptr ? prepared->buffer_sharps[i] : desc.GetSharp(stage);
        const VAddr base = sharp.base_address.Value();
        const u64 nominal = sharp.NominalSize();

        if (desc.is_written &&
            (stage.uses_buffer_atomic_float_min_max || stage.pgm_hash == 0x7b1b18c9 ||
             stage.pgm_hash == 0x7550d841)) {
            buffer_cache.KeepPageSynchronized(base, nominal, stage.pgm_hash);
        }
        if (FrameCapture::Active() && base != 0 && nominal != 0) {
            CaptureGuestBuffer(stage.pgm_hash, binding.buffer, base, nominal);
        }

        u64 size = 0;
        if (base != 0 && nominal != 0) {
            const u64 mapped = memory->ClampRangeSize(base, nominal);
            if (is_read_const) {
                if (mapped == 0) {
                    if (const u64 count = CountUnalignedWarning(stage.pgm_hash, 0xFFFFFFFF)) {
                        LOG_WARNING(Render_Vulkan,
                                    "ReadConst pointer {:#x} in shader {:#x} is unmapped; "
                                    "reading zero (occurrences={})",
                                    base, stage.pgm_hash, count);
                    }
                    BindNullBuffer(binding, write_index);
                    continue;
                }
                // Guest data: a pointer the device cannot bind reads zero instead of stopping.
                size = mapped & ~u64{3};
                // The size was rounded down to whole dwords: 4099 mapped bytes bind as 4096, while
                // 3 mapped bytes become 0 and are refused here.
                if (size < 4) {
                    RefuseReadConst(stage, base, mapped, "maps fewer than 4 bytes");
                    BindNullBuffer(binding, write_index);
                    continue;
                }
                if ((base & 3) != 0) {
                    RefuseReadConst(stage, base, mapped, "is not dword aligned");
                    BindNullBuffer(binding, write_index);
                    continue;
                }
                if (size > max_range) {
                    RefuseReadConst(stage, base, mapped, "exceeds the storage-buffer range");
                    BindNullBuffer(binding, write_index);
                    continue;
                }
            } else {
                // The device binds at most its storage range (the adjustment comes on top).
                size = std::min(mapped, max_range - storage_alignment);
            }
            if (size != nominal) {
                LOG_ERROR(Render, "Clamped size from {} to {} for stage {:#x}", nominal, size,
                          stage.pgm_hash);
            }
        }
        // Reached with a null base, a nominal size of 0, or a range of which nothing is mapped.
        if (size == 0) {
            BindNullBuffer(binding, write_index);
            continue;
        }

        const bool written = desc.is_written;
        // A misaligned read-only buffer is snapshotted once per submission into the stream
        // buffer when the stream buffer can hold it (devices bind views of up to 4 GiB); else
        // it binds the ordinary way.
        if (!written && !is_read_const && (base & 3) != 0 && size >= 4096 &&
            size <= stream.SizeBytes() && !buffer_cache.IsRegionGpuModified(base, size)) {
            const u64 tick = scheduler.CurrentTick();
            // Offsets into the stream buffer are reused within one tick only; a new tick empties
            // the map, so the guest bytes are copied afresh.
            if (tick != unaligned_copies_tick) {
                unaligned_copies.clear();
                unaligned_copies_tick = tick;
            }
            // The 0 is a placeholder until the copy is made. An entry that was already present
            // means that this range was copied earlier in the tick and its offset can be bound at
            // once.
            auto [it, fresh] = unaligned_copies.try_emplace({base, size}, 0);
            bool copied = !fresh;
            if (fresh) {
                const auto [pointer, offset] = stream.Map(size, storage_alignment, true);
                if (pointer != nullptr) {
                    memory->CopySparseMemory(base, pointer, size);
                    stream.Commit();
                    it->second = offset;
                    copied = true;
                } else {
                    // Without room in the stream buffer the placeholder must go, or the next bind
                    // of this range would take offset 0 for a finished copy. This bind continues
                    // on the ordinary path.
                    unaligned_copies.erase(it);
                }
            }
            if (copied) {
                push.AddOffset(binding.buffer, 0);
                buffer_infos.push_back({stream.Handle(), it->second, size});
                WriteBufferDescriptor(binding, write_index);
                continue;
            }
        }

        const auto [buffer, offset] =
            buffer_cache.ObtainBuffer(base, static_cast<u32>(size), written, false);
        if (buffer == nullptr) {
            // The buffer cache refused the range (and said so): the shader reads zero.
            BindNullBuffer(binding, write_index);
            continue;
        }
        // Descriptor offsets must be multiples of the alignment. With alignment 64 and offset 4144
        // the remainder is 48: the descriptor starts at 4096 and covers 48 + size bytes, and the
        // shader gets the 48 through the push data. The remainder stays below the alignment, which
        // is the room the clamp above left under the device's range.
        const u64 adjust = offset % storage_alignment;
        // The range test is written as a subtraction, so that adjust + size cannot overflow; size
        // has already been limited to max_range for this type, so the subtraction cannot wrap
        // either.
        if (is_read_const && (adjust % 4 != 0 || adjust >= 256 || adjust > max_range - size)) {
            RefuseReadConst(stage, base, size, "cannot be bound at its offset");
            BindNullBuffer(binding, write_index);
            continue;
        }
        if (adjust % 4 != 0) {
            if (const u64 count = CountUnalignedWarning(stage.pgm_hash, adjust & 3)) {
                LOG_WARNING(Render_Vulkan,
                            "Buffer binding in shader {:#x} isn't dword aligned: remainder={} "
                            "occurrences={} (repeats counted)",
                            stage.pgm_hash, adjust & 3, count);
            }
        }
        push.AddOffset(binding.buffer, static_cast<u32>(adjust));
        buffer_infos.push_back({buffer->Handle(), offset - adjust, adjust + size});
        // Keeps the buffer's true offset and size, without the alignment remainder, because
        // ResetBindings reports exactly these bytes as accessed.
        bound_buffers.push_back({buffer, offset, static_cast<u32>(size), written});
        if (written) {
            NoteGuestWrite(base, size, GuestWriter::Gpu);
        }
        needs_barrier |= runtime.IsBufferAccessed(buffer, offset, size, written);
        WriteBufferDescriptor(binding, write_index);
    }
    return true;
}

// Gives up a draw or dispatch that is not going to be recorded: the images' binding state and the
// lists are cleared, and the runtime is told of no access.
void Rasterizer::DropBindings() {
    for (const VideoCore::ImageId id : bound_images) {
        texture_cache.GetImage(id).binding = {};
    }
    bound_images.clear();
    bound_buffers.clear();
    needs_barrier = false;
}

// Closes a draw or dispatch that was recorded. Buffer accesses are reported only now, so the
// checks made during binding compared against earlier work and not against other bindings of the
// same draw.
void Rasterizer::ResetBindings(bool is_compute) {
    for (const VideoCore::ImageId id : bound_images) {
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        image.binding = {};
    }
    const vk::PipelineStageFlags2 stage = is_compute ? vk::PipelineStageFlagBits2::eComputeShader
                                                     : vk::PipelineStageFlagBits2::eAllGraphics;
    for (const BoundBuffer& bound : bound_buffers) {
        vk::AccessFlags2 access = vk::AccessFlagBits2::eShaderRead;
        if (bound.is_written) {
            access |= vk::AccessFlagBits2::eShaderWrite;
        }
        runtime.AccessBuffer(bound.buffer, bound.offset, bound.size, stage, access);
    }
    bound_images.clear();
    bound_buffers.clear();
    needs_barrier = false;
}

// ---- Texture bind helper ----

bool Rasterizer::BindHelperWanted() {
    const char* value = std::getenv("VARDENNE_TEXTURE_HELPER");
    return value != nullptr && value[0] == '1';
}

// The helper is used for graphics pipelines alone, and not during a frame capture or while one of
// the three toggles is disabled. A stage with a mip storage fallback rules it out too.
bool Rasterizer::HelperEligible(const Pipeline* pipeline) const {
    if (pipeline->IsCompute() || !bind_helper.Available() || FrameCapture::Active() ||
        Ps4Toggle::Disabled(Ps4Toggle::TextureBindHelper) ||
        Ps4Toggle::Disabled(Ps4Toggle::TextureBindingMemo) ||
        Ps4Toggle::Disabled(Ps4Toggle::UpdateImageFastPath)) {
        return false;
    }
    for (const Shader::Info* stage : StagesOf(*pipeline)) {
        if (stage == nullptr) {
            continue;
        }
        for (const Shader::ImageResource& image : stage->images) {
            if (image.mip_fallback_mode != Shader::MipStorageFallbackMode::None) {
                return false;
            }
        }
        for (const Shader::BufferResource& buffer : stage->buffers) {
            // Binding a written guest buffer calls NoteGuestWrite, which would then run on this
            // thread while the helper is working on the textures.
            if (buffer.is_written && (buffer.buffer_type == Shader::BufferType::Guest ||
                                      buffer.buffer_type == Shader::BufferType::ReadConst)) {
                return false;
            }
        }
    }
    return true;
}

bool Rasterizer::BindResourcesWithHelper(const Pipeline* pipeline, bool& uses_dma) {
    boost::container::static_vector<HelperStage, 6> stages;
    for (const Shader::Info* stage : StagesOf(*pipeline)) {
        if (stage != nullptr) {
            stages.push_back({stage, FindPreparedStage(*stage)});
        }
    }
    return BindStagesWithHelper({stages.data(), stages.size()}, uses_dma);
}

// Splits the binding of a draw between two threads: the helper binds textures while this thread
// binds buffers. That needs each stage's binding numbers and write slots to be known beforehand,
// so they are computed here from the resource counts. Stages the helper leaves undone are bound
// after the join.
bool Rasterizer::BindStagesWithHelper(std::span<const HelperStage> stages, bool& uses_dma) {
    textures.texture_task.count = 0;
    textures.texture_task.completed = 0;
    textures.texture_task.barrier = false;
    textures.texture_task.failed = false;
    struct BufferPass {
        const Shader::Info* stage;
        const PreparedStage* prepared;
        Shader::Backend::Bindings binding;
        u32 write_index;
    };
    boost::container::static_vector<BufferPass, 6> passes;
    Shader::Backend::Bindings binding{};
    u32 write_index = 0;
    for (const auto& [stage, prepared] : stages) {
        const u32 buffers = static_cast<u32>(stage->buffers.size());
        const u32 images = static_cast<u32>(stage->images.size());
        const u32 samplers = static_cast<u32>(stage->samplers.size());
        // Every write of the draw has its slot before the fork: the two threads fill disjoint
        // ranges of one list that is not resized meanwhile.
        set_writes.resize(set_writes.size() + buffers + images + samplers);
        stage->PushUd(binding, push_data);
        passes.push_back({stage, prepared, binding, write_index});
        // A stage's images and samplers follow its buffers. With 3 buffers, 2 images and 1 sampler
        // in the first stage, the buffers get write slots 0 to 2, the helper starts at slot 3, and
        // the next stage begins at slot 6.
        textures.texture_task.stages[textures.texture_task.count++] = {
            stage, prepared, {binding.unified + buffers, binding.buffer + buffers, binding.user_data},
            write_index + buffers};
        u32 image_bindings_of_stage = 0;
        for (const Shader::ImageResource& image : stage->images) {
            // An image can take up several binding numbers but has one write slot. Two images that
            // declare 1 and 4 bindings move the unified counter on by 5 and the write index by 2;
            // a declared count of 0 is taken as 1.
            image_bindings_of_stage += std::max<u32>(image.declared_binding_count, 1);
        }
        binding.unified += buffers + image_bindings_of_stage + samplers;
        binding.buffer += buffers;
        write_index += buffers + images + samplers;
    }
    set_write_index = write_index;

    // Register views and user-data snapshots are thread-local, so the helper would not see this
    // thread's. They are put into the task before the fork and installed by RunTextureTask.
    textures.texture_task.regs = stage_regs;
    textures.texture_task.cs = stage_cs;
    textures.texture_task.num_snapshots = Shader::Info::num_ud_snapshots;
    std::copy_n(Shader::Info::ud_snapshots.begin(), textures.texture_task.num_snapshots,
                textures.texture_task.snapshots.begin());
    bind_helper.Fork(&Rasterizer::RunTextureTask, this);
    bool buffers_ok = true;
    for (BufferPass& pass : passes) {
        // After a failure the remaining buffers are skipped, but the loop runs to its end so that
        // the join below is reached. Returning from here would leave the helper writing into lists
        // that the next draw reuses.
        if (buffers_ok &&
            !BindStageBuffers(*pass.stage, pass.binding, push_data, pass.write_index,
                              pass.prepared)) {
            buffers_ok = false;
        }
        uses_dma |= pass.stage->uses_dma;
    }
    bind_helper.Join();

    // The helper collects its barrier need in the task, because BindStageBuffers changes
    // needs_barrier on this thread meanwhile. The two are merged once the helper has stopped.
    needs_barrier |= textures.texture_task.barrier;
    if (textures.texture_task.completed == textures.texture_task.count) {
        ++textures.helper_full;
    } else if (textures.texture_task.completed == 0) {
        ++textures.helper_serial;
    } else {
        ++textures.helper_partial;
    }
    if (!buffers_ok || textures.texture_task.failed) {
        return false;
    }
    // The helper finishes stages in order, so completed marks where to go on: with 4 stages and 2
    // completed, stages 2 and 3 are bound here from their saved positions.
    for (u32 i = textures.texture_task.completed; i < textures.texture_task.count; ++i) {
        TextureTask::Stage& stage = textures.texture_task.stages[i];
        Shader::Backend::Bindings stage_binding = stage.binding;
        u32 stage_write_index = stage.write_index;
        if (!BindTextures(*stage.info, stage.prepared, stage_binding, stage_write_index,
                          needs_barrier, false)) {
            return false;
        }
    }
    return true;
}

void Rasterizer::RunTextureTask(void* context) {
    Rasterizer& self = *static_cast<Rasterizer*>(context);
    TextureTask& task = self.textures.texture_task;
    // The helper sees the registers and user data the forking thread sees.
    struct Views {
        // Installs the views for the length of the task. The destructor clears them on each way
        // out, so this thread does not keep pointers to registers whose packet is over.
        explicit Views(const TextureTask& task) {
            stage_regs = task.regs;
            stage_cs = task.cs;
            std::copy_n(task.snapshots.begin(), task.num_snapshots,
                        Shader::Info::ud_snapshots.begin());
            Shader::Info::num_ud_snapshots = task.num_snapshots;
        }
        ~Views() {
            stage_regs = nullptr;
            stage_cs = nullptr;
            Shader::Info::num_ud_snapshots = 0;
        }
    } views{task};
    for (u32 i = 0; i < task.count; ++i) {
        const TextureTask::Stage& stage = task.stages[i];
        // Stopping at the first unsuitable stage is no failure: completed keeps the number of
        // stages done, and the forking thread binds the rest.
        if (!self.TexturesBindableOnHelper(*stage.info, stage.prepared)) {
            return;
        }
        Shader::Backend::Bindings binding = stage.binding;
        u32 write_index = stage.write_index;
        if (!self.BindTextures(*stage.info, stage.prepared, binding, write_index, task.barrier,
                               true)) {
            task.failed = true;
            // Marks no stage as left over; the failed flag alone then makes the forking thread
            // give up the draw.
            task.completed = task.count;
            return;
        }
        task.completed = i + 1;
    }
}

void Rasterizer::JoinBindHelper(void* context) {
    static_cast<Rasterizer*>(context)->bind_helper.Join();
}

// Tells whether the stage's textures can be bound from what the caches already hold. An image that
// would need a lookup, an update or a rebind gives false, which leaves the whole stage to the
// forking thread. The tests use the same prepared sharps and hashes as the bind, if there are any.
bool Rasterizer::TexturesBindableOnHelper(const Shader::Info& stage,
                                          const PreparedStage* prepared) {
    if (stage.pgm_hash == InactiveImageShader) {
        return false;
    }
    const u64 generation = texture_cache.RegistryGeneration();
    for (u32 index = 0; index < stage.images.size(); ++index) {
        const Shader::ImageResource& res = stage.images[index];
        if (res.is_written) {
            return false;
        }
        const AmdGpu::Image sharp =
            prepared != nullptr ? prepared->image_sharps[index] : res.GetSharp(stage);
        if (!TextureDescriptorAcceptable(sharp)) {
            continue; // binds a null image
        }
        if (EmulatorSettingsImpl::IsDiagResourceSharpsSet()) {
            NoteOversizedBinding(stage, index, prepared != nullptr, sharp);
        }
        if (textures.image_desc_overflow.size() == MaxImageDescOverflow) {
            return false;
        }
        const u64 hash =
            prepared != nullptr ? prepared->image_hashes[index] : ImageSharpHash(sharp, res);
        ImageDescCacheEntry& entry = CachedImageDescEntry(sharp, res, hash);
        // A remembered image id is valid for the registry generation it was found in. After a
        // change of the registry it may name another image, so the lookup has to be repeated on
        // the forking thread.
        if (entry.found_generation != generation) {
            return false;
        }
        VideoCore::ImageId id = entry.found_id;
        VideoCore::Image* image = &texture_cache.GetImage(id);
        texture_cache.TouchImage(*image);
        // When a depth image is associated, the state tests below apply to that one instead.
        if (image->depth_id) {
            if (const VideoCore::ImageId depth = texture_cache.GetAssociatedDepth(*image)) {
                image = &texture_cache.GetImage(depth);
                texture_cache.TouchImage(*image);
            }
        }
        const VideoCore::ImageFlagBits flags = image->LoadFlags();
        // One condition is enough to refuse: a pending rebind, an unregistered, dirty or aliased
        // image, outstanding backing writes, tracking that does not cover the image's whole guest
        // range, or a last touch from another collector tick.
        if (image->binding.needs_rebind || !(flags & VideoCore::ImageFlagBits::Registered) ||
            (flags & (VideoCore::ImageFlagBits::Dirty | VideoCore::ImageFlagBits::Aliased)) != 0 ||
            texture_cache.HasBackingWrites() || image->track_addr != image->guest_begin ||
            image->track_addr_end != image->guest_end ||
            image->lru_touched_tick != texture_cache.GcTick()) {
            return false;
        }
    }
    return true;
}

void Rasterizer::PrintHelperStats() {
    static const bool enabled = std::getenv("VARDENNE_FRAME_STATS") != nullptr;
    if (!enabled) {
        return;
    }
    const u32 sum = static_cast<u32>(textures.helper_full + textures.helper_partial + textures.helper_serial);
    // The clock is read only when the number of binds is a multiple of 1024, which keeps the cost
    // per draw small.
    if (sum % 1024 != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first time through merely opens the window; figures are printed once five seconds have
    // passed since then.
    if (!textures.helper_stats_window) {
        textures.helper_stats_window = now;
    }
    if (now - *textures.helper_stats_window < std::chrono::seconds{5}) {
        return;
    }
    textures.helper_stats_window = now;
    // At least 1, so the averages do not divide by zero when no bind used the helper.
    const double forks = static_cast<double>(std::max<u64>(textures.helper_full + textures.helper_partial, 1));
    const auto [task_cycles, wait_cycles] = bind_helper.TakeCycles();
    std::printf("Texture helper: %llu binds in parallel, %llu partly, %llu serial; per fork %.0f "
                "cycles helper task, %.0f cycles GPU thread wait\n",
                static_cast<unsigned long long>(textures.helper_full),
                static_cast<unsigned long long>(textures.helper_partial),
                static_cast<unsigned long long>(textures.helper_serial),
                static_cast<double>(task_cycles) / forks, static_cast<double>(wait_cycles) / forks);
    // Starting again from 0 makes the next line cover its own window and not the whole run.
    textures.helper_full = textures.helper_partial = textures.helper_serial = 0;
}

} // namespace Vulkan

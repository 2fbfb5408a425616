/*
 * Records GPU work into one open command buffer, submits it under a rising timeline tick, and
 * filters out repeated pipeline state. Work goes from BeginRendering and Record to
 * SubmitExecution, which drains queued draws, closes the scope, waits for host copies, submits
 * under the process-wide lock and opens the next buffer. The tick signalled there is what Wait
 * blocks on and what releases deferred operations, at a later submission or on the priority
 * thread. DynamicState remembers the values last noted so that callers can skip redundant binds; a
 * new command buffer inherits none of them, so each submission invalidates it.
 */
#include "video_core/renderer_vulkan/vk_scheduler.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/thread.h"
#include "shim/ps4_copy.h"
#include "shim/ps4_stats.h"
#include "toggle/toggle.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

namespace {

// Set while this thread runs a draw-pipe drain hook, so the hook cannot drain again.
thread_local bool draining = false;

// Profiler key of the stretch between a submission and the next recorded work.
constexpr u64 IdleLabelKey = 373527;

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// How long the priority thread waits for a tick before looking for a stop request again.
constexpr u64 PriorityWaitSliceNs = 10'000'000;

} // namespace

// The position of a wait matters: SubmitExecution pairs entry i with entry i of its stage table.
void SubmitInfo::AddWait(vk::Semaphore semaphore, u64 tick) {
    ASSERT_MSG(num_wait_semas < MaxWaits, "A submission waits on at most {} semaphores", MaxWaits);
    wait_semas[num_wait_semas] = semaphore;
    wait_ticks[num_wait_semas] = tick;
    ++num_wait_semas;
}

// Accepts three extra signals although the arrays hold four entries; the last slot is left for the
// scheduler's own semaphore.
void SubmitInfo::AddSignal(vk::Semaphore semaphore, u64 tick) {
    ASSERT_MSG(num_signal_semas < MaxSignals, "A submission signals at most {} extra semaphores",
               MaxSignals);
    signal_semas[num_signal_semas] = semaphore;
    signal_ticks[num_signal_semas] = tick;
    ++num_signal_semas;
}

// There is room for one fence, so a second call replaces the first.
void SubmitInfo::AddSignal(vk::Fence signal_fence) {
    fence = signal_fence;
}

// The command pool is given the address of work_semaphore, so the semaphore must be declared, and
// thus constructed, before it. The thread starts last, when everything it uses exists.
Scheduler::Scheduler(const Instance& instance_)
    : instance{instance_}, work_semaphore{instance_}, command_pool{instance_, &work_semaphore} {
    BeginCurrent();
    priority_pending_ops_thread =
        std::jthread{[this](std::stop_token stop) { PriorityPendingOpsThread(stop); }};
}

// A priority callback that is already running finishes before the join returns; those still queued
// are destroyed without being run.
Scheduler::~Scheduler() {
    priority_pending_ops_thread.request_stop();
    if (priority_pending_ops_thread.joinable()) {
        priority_pending_ops_thread.join();
    }
}

// A function-local static gives all schedulers the same mutex, which suits a queue that must not
// be submitted to from two threads at once.
std::mutex& Scheduler::SubmitMutex() {
    static std::mutex submit_mutex;
    return submit_mutex;
}

// Draining first puts the queued draws ahead of whatever the caller records into the returned
// buffer. The handle is good until the next submission, which replaces it.
vk::CommandBuffer Scheduler::CommandBuffer() {
    DrainDrawPipe();
    return current_cmdbuf;
}

// The hook may itself call CommandBuffer or EndRendering, which come back here; the flag turns
// that inner call into a no-op instead of endless recursion. The flag belongs to the thread, so it
// also holds back the hooks of other schedulers meanwhile.
void Scheduler::DrainDrawPipe() {
    if (!draw_pipe_drain || draining) {
        return;
    }
    draining = true;
    draw_pipe_drain();
    draining = false;
}

void Scheduler::Flush(SubmitInfo info) {
    SubmitExecution(info);
}

void Scheduler::Flush() {
    SubmitInfo info{};
    SubmitExecution(info);
}

void Scheduler::Finish(WaitSite caller) {
    // Read before Flush, which moves the current tick on. Wait then sees a tick that is already
    // submitted and does not submit a second time.
    const u64 tick = CurrentTick();
    const bool timed = WaitDiagnostics::Enabled();
    const u64 t0 = timed ? NowNs() : 0;
    Flush();
    const u64 submit_ns = timed ? NowNs() - t0 : 0;
    Wait(tick, caller, submit_ns);
}

void Scheduler::Wait(u64 tick, WaitSite caller, u64 submit_ns) {
    // A tick beyond the one being recorded would never be reached by this submission.
    ASSERT_MSG(tick <= CurrentTick(), "Waiting for GPU tick {} while tick {} is being recorded",
               tick, CurrentTick());
    const bool timed = WaitDiagnostics::Enabled();
    const u64 t0 = timed ? NowNs() : 0;
    // After the assertion above this can only mean that the tick equals the current one, so a
    // single submission is enough to get it signalled.
    if (tick >= CurrentTick()) {
        Flush();
    }
    // Taken even with diagnostics off, because the tick_wait_ns counter is always updated.
    // Submission time, both the caller's and that of the Flush above, is reported apart from the
    // GPU wait.
    const u64 t1 = NowNs();
    work_semaphore.Wait(tick);
    const u64 done = NowNs();
    if (timed) {
        WaitDiagnostics::Get().Add(caller.file, caller.line, submit_ns + (t1 - t0), done - t1);
    }
    Ps4Stats::tick_wait_ns.fetch_add(done - t1, std::memory_order_relaxed);
}

// The tick before the current one is the last submitted. If 1 is being recorded the result is 0,
// meaning that nothing has been submitted and there is nothing to wait for.
void Scheduler::WaitSubmitted(WaitSite caller) {
    const u64 last_submitted = CurrentTick() - 1;
    if (last_submitted == 0) {
        return;
    }
    Wait(last_submitted, caller, 0);
}

void Scheduler::BeginRendering(const RenderState& state) {
    // An equal state keeps the open scope, so its clear flags do not clear a second time. The draw
    // pipe is not drained on this path.
    if (is_rendering && render_state == state) {
        return;
    }
    // Draws still queued belong to the old scope, so they are drained and the scope closed before
    // render_state is overwritten.
    EndRendering();
    is_rendering = true;
    render_state = state;

    std::array<vk::RenderingAttachmentInfo, 8> color_infos{};
    for (u32 i = 0; i < state.num_color_attachments; ++i) {
        const RenderAttachment& attachment = state.color_attachments[i];
        vk::ClearValue clear{};
        // The raw words are copied into the clear union; the attachment's format decides whether
        // the GPU reads them as float, signed or unsigned.
        clear.color.uint32 = attachment.clear_value;
        color_infos[i] = vk::RenderingAttachmentInfo{
            .imageView = attachment.image_view,
            .imageLayout = attachment.image_layout,
            .loadOp = attachment.is_clear != 0 ? vk::AttachmentLoadOp::eClear
                                               : vk::AttachmentLoadOp::eLoad,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = clear,
        };
    }
    const RenderAttachment& ds = state.depth_stencil_attachment;
    // The depth clear value arrives as float bits: 0x3F800000, for example, becomes 1.0f.
    const vk::RenderingAttachmentInfo depth_info{
        .imageView = ds.image_view,
        .imageLayout = ds.image_layout,
        .loadOp = ds.depth_clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearDepthStencilValue{std::bit_cast<float>(ds.clear_value[0]), 0},
    };
    // Depth and stencil share one view and layout but load separately, so one can be cleared while
    // the other keeps its contents.
    const vk::RenderingAttachmentInfo stencil_info{
        .imageView = ds.image_view,
        .imageLayout = ds.image_layout,
        .loadOp = ds.stencil_clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearDepthStencilValue{0.0f, ds.clear_value[1]},
    };
    const vk::RenderingInfo info{
        .renderArea = {.offset = {0, 0}, .extent = {state.width, state.height}},
        .layerCount = state.num_layers,
        .viewMask = 0,
        .colorAttachmentCount = state.num_color_attachments,
        .pColorAttachments = color_infos.data(),
        .pDepthAttachment = ds.has_depth ? &depth_info : nullptr,
        .pStencilAttachment = ds.has_stencil ? &stencil_info : nullptr,
    };
    // The barrier goes before beginRendering, and its counterpart in EndRendering after
    // endRendering, because a general memory barrier of this kind is not allowed inside a dynamic
    // rendering scope.
    const bool full_barriers = FullBarriers();
    // Capturing info by reference is sound only because Record runs the callable before it
    // returns; info points at locals of this function.
    Record([&info, full_barriers](vk::CommandBuffer cmdbuf) {
        if (full_barriers) {
            RecordFullBarrier(cmdbuf);
        }
        cmdbuf.beginRendering(info);
    });
}

void Scheduler::EndRendering() {
    // Comes before the is_rendering test, so that a scope opened by the hook is seen and closed
    // too.
    DrainDrawPipe();
    if (!is_rendering) {
        return;
    }
    is_rendering = false;
    const bool full_barriers = FullBarriers();
    Record([full_barriers](vk::CommandBuffer cmdbuf) {
        cmdbuf.endRendering();
        if (full_barriers) {
            RecordFullBarrier(cmdbuf);
        }
    });
}

// Blocks the calling thread and adds the time spent to the frame statistics.
void Scheduler::WaitHostCopies() {
    const u64 start = NowNs();
    Ps4Copy::WaitAsync();
    Ps4Stats::copy_threads_wait_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
}

void Scheduler::SignalAfterHostCopies(Common::UniqueFunction<void> signal) {
    ASSERT_MSG(static_cast<bool>(signal), "SignalAfterHostCopies needs a callable");
    WaitHostCopies();
    signal();
}

// Each buffer is recorded once and submitted once, which is what the one-time flag promises the
// driver. Callers must have ended and submitted the previous buffer, since its handle is
// overwritten.
void Scheduler::BeginCurrent() {
    current_cmdbuf = command_pool.Commit();
    Check(current_cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
}

void Scheduler::SubmitExecution(SubmitInfo& info) {
    // Drained before the lock is taken: SubmitMutex is not recursive, so a hook that submits while
    // it is held would block itself.
    DrainDrawPipe();
    // Held to the end of the function. Taking the tick under it keeps tick order equal to queue
    // order, but the submit callback and the deferred operations run at the end also execute under
    // it and must not submit or flush.
    std::scoped_lock lock{SubmitMutex()};
    const u64 signal_tick = work_semaphore.NextTick();
    // The callback can add semaphores or a fence to info and can still record, since the command
    // buffer is not ended until later.
    if (on_submit) {
        on_submit(info);
    }
    EndRendering();
    // Marks the start of the idle stretch after the last recorded work. The label is inserted
    // once; try_emplace leaves an existing entry alone.
    if (GpuProfiler* profiler = GpuProfiler::Get(); profiler && profiler->Records(this)) {
        profiler->Described().try_emplace(IdleLabelKey, "(between submissions: GPU idle)");
        profiler->WriteTimestamp(IdleLabelKey);
    }
    // Host copies still in flight must land before the GPU can start on commands that may use
    // their data.
    WaitHostCopies();

    Check(current_cmdbuf.end());

    // Checked again because the submit callback has had write access to info. With three extra
    // signals the scheduler's semaphore takes index 3 and the count becomes 4.
    ASSERT_MSG(info.num_signal_semas <= SubmitInfo::MaxSignals,
               "A submission signals at most {} extra semaphores", SubmitInfo::MaxSignals);
    info.signal_semas[info.num_signal_semas] = work_semaphore.Handle();
    info.signal_ticks[info.num_signal_semas] = signal_tick;
    ++info.num_signal_semas;

    // Indexed by the order of the AddWait calls. The second semaphore holds back only colour
    // output, so earlier stages may run before it is signalled; the other three hold back all
    // commands.
    static constexpr std::array<vk::PipelineStageFlags, 4> wait_stages{
        vk::PipelineStageFlagBits::eAllCommands,
        vk::PipelineStageFlagBits::eColorAttachmentOutput,
        vk::PipelineStageFlagBits::eAllCommands,
        vk::PipelineStageFlagBits::eAllCommands,
    };
    // The value arrays run parallel to the semaphore arrays below. Vulkan ignores the values that
    // belong to binary semaphores.
    const vk::TimelineSemaphoreSubmitInfo timeline_info{
        .waitSemaphoreValueCount = info.num_wait_semas,
        .pWaitSemaphoreValues = info.wait_ticks.data(),
        .signalSemaphoreValueCount = info.num_signal_semas,
        .pSignalSemaphoreValues = info.signal_ticks.data(),
    };
    const vk::SubmitInfo submit_info{
        .pNext = &timeline_info,
        .waitSemaphoreCount = info.num_wait_semas,
        .pWaitSemaphores = info.wait_semas.data(),
        .pWaitDstStageMask = wait_stages.data(),
        .commandBufferCount = 1,
        .pCommandBuffers = &current_cmdbuf,
        .signalSemaphoreCount = info.num_signal_semas,
        .pSignalSemaphores = info.signal_semas.data(),
    };
    const vk::Result result = instance.GetGraphicsQueue().submit(1, &submit_info, info.fence);
    ASSERT_MSG(result != vk::Result::eErrorDeviceLost, "Device lost during submit");
    // Nothing of a failed submission is signalled, so every later wait for this tick would
    // hang: stop here with the reason instead.
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to submit GPU tick {}: {}", signal_tick,
               vk::to_string(result));

    // Brings the known GPU tick up to date, so that the PopPendingOperations below can release
    // what has finished since the last query.
    work_semaphore.Refresh();
    // The new buffer must be open before the deferred operations run, as they may record. It
    // starts without dynamic state or bindings, hence the Invalidate that follows.
    BeginCurrent();
    dynamic_state.Invalidate();
    PopPendingOperations();
}

void Scheduler::DeferOperation(Common::UniqueFunction<void> operation) {
    std::scoped_lock lock{pending_ops_mutex};
    // The tick is read under the lock, so entries stand in tick order and PopPendingOperations
    // needs to look only at the front.
    pending_ops.push_back({std::move(operation), CurrentTick()});
    num_pending_ops.fetch_add(1, std::memory_order_release);
}

void Scheduler::DeferPriorityOperation(Common::UniqueFunction<void> operation) {
    DeferPriorityOperation(CurrentTick(), std::move(operation));
}

// The priority queue is served strictly in order of arrival, so an entry with a late tick also
// delays those behind it, even if their ticks have passed.
void Scheduler::DeferPriorityOperation(u64 tick, Common::UniqueFunction<void> operation) {
    {
        std::scoped_lock lock{priority_pending_ops_mutex};
        priority_pending_ops.push_back({std::move(operation), tick});
    }
    priority_pending_ops_cv.notify_one();
}

// Callbacks run with pending_ops_mutex held; it is recursive so that they can defer more work.
// They must not call this method again, because the running entry is still at the front and would
// be run twice.
void Scheduler::PopPendingOperations() {
    // Lets the common case of an empty queue skip the mutex.
    if (num_pending_ops.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::scoped_lock lock{pending_ops_mutex};
    if (pending_ops.empty()) {
        return;
    }
    if (pending_ops.front().gpu_tick > work_semaphore.KnownGpuTick()) {
        // Ask the driver only on every 32nd pass that finds nothing due.
        ++pending_polls;
        // Passes 1 to 31 return here with the old known tick and pass 32 goes on to refresh it.
        // With the toggle disabled, every pass refreshes.
        if (pending_polls % 32 != 0 && !Ps4Toggle::Disabled(Ps4Toggle::PendingPollLimit)) {
            return;
        }
        work_semaphore.Refresh();
    }
    while (!pending_ops.empty() && pending_ops.front().gpu_tick <= work_semaphore.KnownGpuTick()) {
        // The entry stays at the front while it runs; an operation it defers goes to the back.
        pending_ops.front().callback();
        // Removed only after the call. Appending to a deque leaves references to its elements
        // valid, so a callback that defers work does not move itself.
        pending_ops.pop_front();
        num_pending_ops.fetch_sub(1, std::memory_order_release);
    }
}

void Scheduler::PriorityPendingOpsThread(std::stop_token stop) {
    Common::ClearInheritedThreadPointer();
    Common::SetCurrentThreadName("Mirelin:GpuSchedPriorityPendingOpsRunner");
    while (true) {
        PendingOp operation;
        {
            std::unique_lock lock{priority_pending_ops_mutex};
            // This wait returns the predicate's value: false means that a stop was requested and
            // the queue is empty. After a stop with entries left it returns true, and the checks
            // below end the thread.
            if (!priority_pending_ops_cv.wait(lock, stop,
                                              [this] { return !priority_pending_ops.empty(); })) {
                return;
            }
            // Moved out under the lock so that the wait and the callback run without it; other
            // threads, and the callback itself, can then queue more.
            operation = std::move(priority_pending_ops.front());
            priority_pending_ops.pop_front();
        }
        // Wait in slices: the tick may never be submitted once the scheduler is going away.
        while (!work_semaphore.WaitFor(operation.gpu_tick, PriorityWaitSliceNs)) {
            if (stop.stop_requested()) {
                return;
            }
        }
        // The tick may pass just as a stop is requested; this second check keeps the callback from
        // starting then.
        if (stop.stop_requested()) {
            return;
        }
        operation.callback();
    }
}

bool Scheduler::FullBarriers() {
    // Initialising a local static is thread-safe and happens once, so later changes to the
    // environment have no effect.
    static const bool enabled = [] {
        const char* value = std::getenv("VARDENNE_FULL_BARRIERS");
        const bool on = value && value[0] == '1';
        if (on) {
            std::printf("GPU: full barriers on (VARDENNE_FULL_BARRIERS=1)\n");
            std::fflush(stdout);
        }
        return on;
    }();
    return enabled;
}

// Makes all earlier memory accesses visible to all later ones across every stage. Must be recorded
// outside a rendering scope.
void Scheduler::RecordFullBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier barrier{
        .srcAccessMask = vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite,
        .dstAccessMask = vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite,
    };
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                           vk::PipelineStageFlagBits::eAllCommands, {}, barrier, {}, {});
}

namespace {

// Floats differ when they compare unequal or when either is a NaN.
bool Differs(float a, float b) {
    // A NaN counts as changed on every call, so it is recorded again each time. 0.0 and -0.0
    // compare equal and count as unchanged.
    return a != b || std::isnan(a) || std::isnan(b);
}

// Returns true only when the value changed, which is the callers' cue to raise the dirty flag.
template <typename T>
bool Update(T& stored, const T& value) {
    if (stored == value) {
        return false;
    }
    stored = value;
    return true;
}

bool UpdateFloat(float& stored, float value) {
    if (!Differs(stored, value)) {
        return false;
    }
    stored = value;
    return true;
}

bool ViewportDiffers(const vk::Viewport& a, const vk::Viewport& b) {
    return Differs(a.x, b.x) || Differs(a.y, b.y) || Differs(a.width, b.width) ||
           Differs(a.height, b.height) || Differs(a.minDepth, b.minDepth) ||
           Differs(a.maxDepth, b.maxDepth);
}

} // namespace

namespace {

// Turns a typed Vulkan handle into a plain word so that it can be compared with others in one
// vector.
template <typename Handle>
u64 RawHandle(Handle handle) {
    return reinterpret_cast<u64>(static_cast<typename Handle::CType>(handle));
}

} // namespace

// Flattens the writes into words and compares them with those bound last. Comparing contents
// instead of pointers lets callers rebuild their info arrays for each draw.
bool DynamicState::BindGraphicsDescriptors(vk::PipelineLayout layout,
                                           std::span<const vk::WriteDescriptorSet> writes) {
    std::vector<u64>& words = descriptor_words;
    words.clear();
    for (const vk::WriteDescriptorSet& write : writes) {
        if (write.pNext != nullptr) {
            // The flattening does not cover extension records, so the remembered layout is reset;
            // the next ordinary call cannot match it and binds again.
            descriptor_layout = vk::PipelineLayout{};
            return true;
        }
        // Two 32-bit fields share each word: binding 3, array element 1 gives 0x1'0000'0003. The
        // type in the next word keeps a buffer's three words from being taken for an image's
        // three.
        words.push_back(u64{write.dstBinding} | (u64{write.dstArrayElement} << 32));
        words.push_back(u64{write.descriptorCount} |
                        (u64{static_cast<u32>(write.descriptorType)} << 32));
        for (u32 i = 0; i < write.descriptorCount; ++i) {
            if (write.pBufferInfo != nullptr) {
                const vk::DescriptorBufferInfo& info = write.pBufferInfo[i];
                words.push_back(RawHandle(info.buffer));
                words.push_back(info.offset);
                words.push_back(info.range);
            }
            if (write.pImageInfo != nullptr) {
                const vk::DescriptorImageInfo& info = write.pImageInfo[i];
                words.push_back(RawHandle(info.sampler));
                words.push_back(RawHandle(info.imageView));
                words.push_back(static_cast<u64>(info.imageLayout));
            }
            if (write.pTexelBufferView != nullptr) {
                words.push_back(RawHandle(write.pTexelBufferView[i]));
            }
        }
    }
    if (layout == descriptor_layout && words == bound_descriptors) {
        return false;
    }
    descriptor_layout = layout;
    // Swapping instead of copying leaves the old vector in descriptor_words, where its storage
    // serves the next call.
    bound_descriptors.swap(words);
    return true;
}

namespace {

// Replaces `known` by `words` and returns true unless `valid` and they are equal; `words` gets
// the old storage.
bool TakeWords(bool& valid, std::vector<u64>& known, std::vector<u64>& words) {
    if (valid && words == known) {
        return false;
    }
    known.swap(words);
    valid = true;
    return true;
}

} // namespace

bool DynamicState::SetVertexInput(
    std::span<const vk::VertexInputBindingDescription2EXT> bindings,
    std::span<const vk::VertexInputAttributeDescription2EXT> attributes) {
    std::vector<u64>& words = candidate_words;
    words.clear();
    // The counts come first because bindings and attributes both take two words each: one binding
    // with two attributes is as long as two with one.
    words.push_back(u64{bindings.size()} | (u64{attributes.size()} << 32));
    for (const vk::VertexInputBindingDescription2EXT& b : bindings) {
        words.push_back(u64{b.binding} | (u64{b.stride} << 32));
        words.push_back(u64{static_cast<u32>(b.inputRate)} | (u64{b.divisor} << 32));
    }
    for (const vk::VertexInputAttributeDescription2EXT& a : attributes) {
        words.push_back(u64{a.location} | (u64{a.binding} << 32));
        words.push_back(u64{static_cast<u32>(a.format)} | (u64{a.offset} << 32));
    }
    return TakeWords(vertex_input_set, vertex_input_words, words);
}

bool DynamicState::BindVertexBuffers(
    std::span<const vk::VertexInputBindingDescription2EXT> bindings,
    std::span<const vk::Buffer> buffers, std::span<const u64> offsets, std::span<const u64> sizes,
    std::span<const u64> strides) {
    std::vector<u64>& words = candidate_words;
    words.clear();
    words.push_back(u64{buffers.size()} | (u64{strides.size()} << 32));
    for (std::size_t k = 0; k < buffers.size(); ++k) {
        // The all-ones 64-bit word marks a buffer without a binding description; no 32-bit binding
        // number can equal it.
        words.push_back(k < bindings.size() ? bindings[k].binding : ~u64{0});
        words.push_back(RawHandle(buffers[k]));
        words.push_back(offsets[k]);
        words.push_back(sizes[k]);
        if (k < strides.size()) {
            words.push_back(strides[k]);
        }
    }
    // Only one of the two vertex buffer records may describe what is bound. This ends the one kept
    // by ShiftVertexBuffers, which in turn resets vertex_buffers_bound.
    shifted_buffers.clear();
    return TakeWords(vertex_buffers_bound, vertex_buffer_words, words);
}

// All four buffer spans need one entry per buffer, strides included, and the 64-bit mask limits
// the count to 64. With no buffers and none noted, the result is a shift of 0.
std::optional<u32> DynamicState::ShiftVertexBuffers(
    std::span<const vk::VertexInputBindingDescription2EXT> bindings,
    std::span<const vk::Buffer> buffers, std::span<const u64> offsets, std::span<const u64> sizes,
    std::span<const u64> strides, u64 per_vertex, u32 max_shift) {
    const std::size_t count = buffers.size();
    const auto noted = [&](std::size_t k) {
        return ShiftedBuffer{
            .binding = k < bindings.size() ? bindings[k].binding : ~0u,
            .per_vertex = ((per_vertex >> k) & 1) != 0,
            .buffer = buffers[k],
            .offset = offsets[k],
            .size = sizes[k],
            .stride = strides[k],
        };
    };
    std::optional<u64> shift;
    bool same = shifted_buffers.size() == count;
    for (std::size_t k = 0; same && k < count; ++k) {
        const ShiftedBuffer now = noted(k);
        const ShiftedBuffer& was = shifted_buffers[k];
        same = now.binding == was.binding && now.per_vertex == was.per_vertex &&
               now.buffer == was.buffer && now.stride == was.stride;
        if (!same) {
            break;
        }
        if (!now.per_vertex) {
            same = now.offset == was.offset && now.size == was.size;
            continue;
        }
        // With stride 16, a noted offset of 256 and a new one of 304, the step is 48 and the shift
        // 3. An offset below the noted one wraps this subtraction and is rejected by the
        // comparison. Every per-vertex binding must give the same shift, since a draw has only one
        // first vertex.
        const u64 step = now.offset - was.offset;
        same = now.stride != 0 && now.offset >= was.offset && step % now.stride == 0 &&
               step / now.stride <= max_shift && (!shift || *shift == step / now.stride);
        shift = step / now.stride;
    }
    // The noted offsets stay as they are, because they describe what is really bound. A following
    // draw at 352 in the same example gets 6, not 3.
    if (same) {
        return static_cast<u32>(shift.value_or(0));
    }
    shifted_buffers.clear();
    for (std::size_t k = 0; k < count; ++k) {
        shifted_buffers.push_back(noted(k));
    }
    // What BindVertexBuffers noted no longer describes the binding.
    vertex_buffers_bound = false;
    return std::nullopt;
}

// The list has a fixed capacity of 16, so a longer span is stopped by the assertion. A change in
// any entry marks the whole list, which is recorded as one command.
void DynamicState::SetViewports(std::span<const vk::Viewport> values) {
    ASSERT(values.size() <= viewports.capacity());
    bool changed = values.size() != viewports.size();
    for (std::size_t i = 0; !changed && i < values.size(); ++i) {
        changed = ViewportDiffers(values[i], viewports[i]);
    }
    if (changed) {
        viewports.assign(values.begin(), values.end());
        dirty_state |= ViewportsDirty;
    }
}

void DynamicState::SetScissors(std::span<const vk::Rect2D> values) {
    ASSERT(values.size() <= scissors.capacity());
    // The sizes are compared first, so memcmp stays inside both lists. A byte comparison is exact
    // here because a rectangle is four 32-bit integers without padding.
    const bool changed = values.size() != scissors.size() ||
                         std::memcmp(values.data(), scissors.data(), values.size_bytes()) != 0;
    if (changed) {
        scissors.assign(values.begin(), values.end());
        dirty_state |= ScissorsDirty;
    }
}

void DynamicState::SetDepthTestEnabled(bool enabled) {
    if (Update(depth_test_enabled, enabled)) {
        dirty_state |= DepthTestEnabledDirty;
    }
}

void DynamicState::SetDepthWriteEnabled(bool enabled) {
    if (Update(depth_write_enabled, enabled)) {
        dirty_state |= DepthWriteEnabledDirty;
    }
}

// CommitWith leaves this flag raised while the depth test is off, so the operator is recorded once
// the test is enabled.
void DynamicState::SetDepthCompareOp(vk::CompareOp op) {
    if (Update(depth_compare_op, op)) {
        dirty_state |= DepthCompareOpDirty;
    }
}

void DynamicState::SetDepthBoundsTestEnabled(bool enabled) {
    if (Update(depth_bounds_test_enabled, enabled)) {
        dirty_state |= DepthBoundsTestEnabledDirty;
    }
}

// One command sets both limits, so a change to either stores and marks the pair.
void DynamicState::SetDepthBounds(float min, float max) {
    if (Differs(depth_bounds_min, min) || Differs(depth_bounds_max, max)) {
        depth_bounds_min = min;
        depth_bounds_max = max;
        dirty_state |= DepthBoundsDirty;
    }
}

void DynamicState::SetDepthBiasEnabled(bool enabled) {
    if (Update(depth_bias_enabled, enabled)) {
        dirty_state |= DepthBiasEnabledDirty;
    }
}

// The three factors share one command and one flag, which stays raised until depth bias is
// enabled.
void DynamicState::SetDepthBias(float constant, float clamp, float slope) {
    if (Differs(depth_bias_constant, constant) || Differs(depth_bias_clamp, clamp) ||
        Differs(depth_bias_slope, slope)) {
        depth_bias_constant = constant;
        depth_bias_clamp = clamp;
        depth_bias_slope = slope;
        dirty_state |= DepthBiasDirty;
    }
}

void DynamicState::SetStencilTestEnabled(bool enabled) {
    if (Update(stencil_test_enabled, enabled)) {
        dirty_state |= StencilTestEnabledDirty;
    }
}

// The faces are tracked apart, yet CommitFacePair merges them into one command when both are dirty
// and equal. All stencil values wait in this way until the stencil test is enabled.
void DynamicState::SetStencilOps(const StencilOps& front, const StencilOps& back) {
    if (Update(stencil_front_ops, front)) {
        dirty_state |= StencilFrontOpsDirty;
    }
    if (Update(stencil_back_ops, back)) {
        dirty_state |= StencilBackOpsDirty;
    }
}

void DynamicState::SetStencilReferences(u32 front, u32 back) {
    if (Update(stencil_front_reference, front)) {
        dirty_state |= StencilFrontReferenceDirty;
    }
    if (Update(stencil_back_reference, back)) {
        dirty_state |= StencilBackReferenceDirty;
    }
}

void DynamicState::SetStencilWriteMasks(u32 front, u32 back) {
    if (Update(stencil_front_write_mask, front)) {
        dirty_state |= StencilFrontWriteMaskDirty;
    }
    if (Update(stencil_back_write_mask, back)) {
        dirty_state |= StencilBackWriteMaskDirty;
    }
}

void DynamicState::SetStencilCompareMasks(u32 front, u32 back) {
    if (Update(stencil_front_compare_mask, front)) {
        dirty_state |= StencilFrontCompareMaskDirty;
    }
    if (Update(stencil_back_compare_mask, back)) {
        dirty_state |= StencilBackCompareMaskDirty;
    }
}

void DynamicState::SetPrimitiveRestartEnabled(bool enabled) {
    if (Update(primitive_restart_enable, enabled)) {
        dirty_state |= PrimitiveRestartEnableDirty;
    }
}

void DynamicState::SetCullMode(vk::CullModeFlags mode) {
    if (Update(cull_mode, mode)) {
        dirty_state |= CullModeDirty;
    }
}

void DynamicState::SetFrontFace(vk::FrontFace face) {
    if (Update(front_face, face)) {
        dirty_state |= FrontFaceDirty;
    }
}

// One command sets all four components, so a change in one marks them all.
void DynamicState::SetBlendConstants(const std::array<float, 4>& constants) {
    bool changed = false;
    for (std::size_t i = 0; i < constants.size(); ++i) {
        changed |= Differs(blend_constants[i], constants[i]);
    }
    if (changed) {
        blend_constants = constants;
        dirty_state |= BlendConstantsDirty;
    }
}

void DynamicState::SetRasterizerDiscardEnabled(bool enabled) {
    if (Update(rasterizer_discard_enable, enabled)) {
        dirty_state |= RasterizerDiscardEnableDirty;
    }
}

void DynamicState::SetColorWriteMasks(const ColorWriteMasks& masks) {
    if (Update(color_write_masks, masks)) {
        dirty_state |= ColorWriteMasksDirty;
    }
}

void DynamicState::SetLineWidth(float width) {
    if (UpdateFloat(line_width, width)) {
        dirty_state |= LineWidthDirty;
    }
}

// Without support for this dynamic state the flag is never cleared, and nothing is recorded for
// it.
void DynamicState::SetAttachmentFeedbackLoopEnabled(bool enabled) {
    if (Update(feedback_loop_enabled, enabled)) {
        dirty_state |= FeedbackLoopEnabledDirty;
    }
}

} // namespace Vulkan

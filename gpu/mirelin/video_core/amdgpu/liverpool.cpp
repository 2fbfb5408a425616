/*
 * Takes submissions and host commands from other threads and works through them on one processor
 * thread. A submission becomes a suspended coroutine at the back of its queue; the submitter then
 * raises num_submits under submit_mutex and wakes the thread. Process goes round the queues,
 * running posted commands and resuming the front walk of one queue per step, under
 * rasterizer_mutex. Once nothing is left it flushes if a submission end was signalled, drains the
 * draw pipe, marks the work retired and raises the idle interrupt. Where locks nest, the order is
 * rasterizer_mutex, a queue's m_access, submit_mutex.
 */
#include "video_core/amdgpu/liverpool.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include <sys/syscall.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/ps4_threads.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "core/platform.h"
#include "shim/ps4_settings.h"
#include "shim/ps4_stats.h"
#include "video_core/amdgpu/bridge_calls.h"

namespace EmulatorSettingsImpl {

// VARDENNE_VK_MARKERS: the game's debug labels reach the rasterizer.
bool IsVkGuestMarkersEnabled() {
    static const bool enabled = Flag("VARDENNE_VK_MARKERS", false);
    return enabled;
}

// VARDENNE_COPY_GPU_BUFFERS: submitted command buffers are copied before they are walked.
bool IsCopyGpuBuffers() {
    static const bool enabled = Flag("VARDENNE_COPY_GPU_BUFFERS", false);
    return enabled;
}

} // namespace EmulatorSettingsImpl

namespace AmdGpu {

bool g_wait_stalled = false;
u32 g_dcb_depth = 0;

namespace {

// Resumes a submission's walk on the processor thread; an exception that left it stops the
// process with its message.
void ResumeWalk(Liverpool::Task& task) {
    try {
        task.Resume();
    } catch (const std::exception& e) {
        UNREACHABLE_MSG("Unhandled exception: {}", e.what());
    } catch (...) {
        UNREACHABLE_MSG("Unhandled exception: {}", "unknown");
    }
}

} // namespace

Liverpool::Liverpool()
    : num_counter_pairs{Bridge::IsNeoMode() != 0 ? 16u : 8u},
      guest_markers_enabled{EmulatorSettingsImpl::IsVkGuestMarkersEnabled()} {
    // Started in the body, when the members the thread reads are already initialised. The lambda
    // takes no token of its own, so only process_stop_source can stop it.
    process_thread = std::jthread{[this] { Process(process_stop); }};
}

Liverpool::~Liverpool() {
    // The request also wakes the thread from submit_cv, which waits with this token. After the
    // join no other thread runs commands, so the queue can be emptied below.
    process_stop_source.request_stop();
    process_thread.join();
    SetVoPort(nullptr);
    // Pending commands are discarded without running; their waiting callers are released.
    std::queue<Common::UniqueFunction<void>>{}.swap(command_queue);
}

void Liverpool::SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) {
    if (EmulatorSettingsImpl::IsCopyGpuBuffers()) {
        // Both spans are redirected to the copy, so the draw preparation and the later walk read
        // the same words even if the guest reuses its buffers.
        const CmdBuffer copy = CopyCmdBuffers(dcb, ccb);
        dcb = copy.dcb;
        ccb = copy.ccb;
    }
    RasterizerInterface* const bound = GetRasterizer();
    DrawPreparationInterface* prep = bound != nullptr ? bound->GetDrawPreparation() : nullptr;
    std::shared_ptr<DrawSubmission> prepared;
    if (prep != nullptr) {
        prepared = prep->Build(dcb);
    }
    auto& queue = mapped_queues[GfxQueueId];
    {
        // The sequence number, the Enqueue call and the push share one lock, so prepared
        // submissions are numbered in the order in which they will be walked.
        std::scoped_lock lock{queue.m_access};
        u64 seq = NoSeq;
        if (prep != nullptr) {
            seq = gfx_submit_seq++;
            prep->Enqueue(seq, std::move(prepared));
        }
        // The coroutine starts suspended: no packet is executed on the submitting thread.
        queue.submits.push_back(ProcessGraphics(dcb, ccb, seq));
    }
    std::scoped_lock lock{submit_mutex};
    // Counted after the push, and under submit_mutex so that the thread cannot miss the change
    // between testing its wait condition and going to sleep.
    ++num_submits;
    work_retired = false;
    submit_cv.notify_one();
}

void Liverpool::SubmitAsc(u32 vqid, std::span<const u32> acb) {
    ASSERT_MSG(vqid >= 1 && vqid <= NumComputeRings, "Invalid virtual ASC queue index");
    auto& queue = mapped_queues[vqid];
    {
        std::scoped_lock lock{queue.m_access};
        queue.submits.push_back(ProcessCompute<false>(acb, vqid - 1, 0));
    }
    std::scoped_lock lock{submit_mutex};
    // Only ever grows, and covers the ids below as well: a first submission to queue 5 makes the
    // thread visit queues 0 to 5, passing over the empty ones.
    num_mapped_queues = std::max(num_mapped_queues, vqid + 1);
    ++num_submits;
    work_retired = false;
    submit_cv.notify_one();
}

u32 Liverpool::MapComputeQueue(VAddr ring, u32* read_addr, u32 ring_size_dw, u32 pipe_id) {
    std::scoped_lock lock{asc_mutex};
    if (num_asc_queues == NumComputeRings) {
        return 0;
    }
    const Common::SlotId id = asc_queues.insert();
    auto& info = asc_queues[id];
    info.map_addr = ring;
    info.read_addr = read_addr;
    info.ring_size_dw = ring_size_dw;
    info.pipe_id = pipe_id;
    info.tmp_dwords = 0;
    ++num_asc_queues;
    // Shifted by one because 0 reports failure here and is the graphics queue's id; slot 0 becomes
    // queue 1.
    return id.index + 1;
}

bool Liverpool::UnmapComputeQueue(u32 vqid) {
    std::scoped_lock lock{asc_mutex};
    const Common::SlotId id{vqid - 1};
    // For vqid 0 the subtraction above wraps around, so the range tests must come before is_live
    // sees the id.
    if (vqid == 0 || vqid > NumComputeRings || !asc_queues.is_live(id)) {
        return false;
    }
    asc_queues.erase(id);
    --num_asc_queues;
    return true;
}

// Copies the values out under the lock, since the record may be erased afterwards; on false the
// outputs are left untouched.
bool Liverpool::ComputeRing(u32 vqid, VAddr& ring, u32& ring_size_dw) {
    std::scoped_lock lock{asc_mutex};
    const Common::SlotId id{vqid - 1};
    if (vqid == 0 || vqid > NumComputeRings || !asc_queues.is_live(id)) {
        return false;
    }
    ring = asc_queues[id].map_addr;
    ring_size_dw = asc_queues[id].ring_size_dw;
    return true;
}

// Rewinds the copy buffers, so the next copied submission is written from their start, and asks
// the thread for a flush. The flag alone is enough to wake it, even with no submission queued.
void Liverpool::SubmitDone() {
    std::scoped_lock lock{submit_mutex};
    mapped_queues[GfxQueueId].ccb_buffer_offset = 0;
    mapped_queues[GfxQueueId].dcb_buffer_offset = 0;
    submit_done = true;
    submit_cv.notify_one();
}

// Must run before the first copied submission: CopyCmdBuffers stops if the capacity is too small,
// rather than let the buffers grow.
void Liverpool::ReserveCopyBufferSpace() {
    auto& queue = mapped_queues[GfxQueueId];
    std::scoped_lock lock{queue.m_access};
    for (auto* buffer : {&queue.dcb_buffer, &queue.ccb_buffer}) {
        if (buffer->capacity() <= CopyBufferDwords) {
            buffer->reserve(CopyBufferDwords);
        }
    }
}

Liverpool::CmdBuffer Liverpool::CopyCmdBuffers(std::span<const u32> dcb,
                                               std::span<const u32> ccb) {
    auto& queue = mapped_queues[GfxQueueId];
    // Enough capacity means the resize below never reallocates, which would leave the spans of
    // earlier submissions dangling.
    ASSERT_MSG(queue.dcb_buffer.capacity() >= queue.dcb_buffer_offset + dcb.size(),
               "dcb copy buffer out of reserved space");
    ASSERT_MSG(queue.ccb_buffer.capacity() >= queue.ccb_buffer_offset + ccb.size(),
               "ccb copy buffer out of reserved space");
    const auto copy = [](std::vector<u32>& buffer, std::atomic<u32>& offset,
                         std::span<const u32> source) -> std::span<const u32> {
        if (source.empty()) {
            return source;
        }
        // Copies are placed one after another: with the offset at 100, a 50-word source fills
        // words 100 to 149 and moves the offset to 150. After a rewind the vector is already long
        // enough and its old words are overwritten.
        const u32 at = offset;
        if (buffer.size() < at + source.size()) {
            buffer.resize(at + source.size());
        }
        std::copy(source.begin(), source.end(), buffer.begin() + at);
        offset = at + static_cast<u32>(source.size());
        return {buffer.data() + at, source.size()};
    };
    CmdBuffer result;
    result.dcb = copy(queue.dcb_buffer, queue.dcb_buffer_offset, dcb);
    result.ccb = copy(queue.ccb_buffer, queue.ccb_buffer_offset, ccb);
    return result;
}

bool Liverpool::IsGpuIdle() const {
    static const bool ignore_retired = [] {
        const char* value = std::getenv("VARDENNE_WORK_RETIRED");
        return value != nullptr && value[0] == '0';
    }();
    // num_submits reaches zero when the last walk ends, but work_retired is set only after the
    // flush and drain that follow. A variable value starting with '0' drops that second condition.
    return num_submits == 0 && (work_retired || ignore_retired);
}

void Liverpool::WaitFromRecordingThread(const std::source_location& caller) {
    ASSERT_MSG(false,
               "{} ({}:{}) waits for the command processor on the draw recording thread, which "
               "the command processor may be waiting for",
               caller.function_name(), caller.file_name(), caller.line());
    // Keeps the [[noreturn]] promise whatever the assertion does.
    std::abort();
}

void Liverpool::BindRasterizer(RasterizerInterface* rasterizer_) {
    if (std::this_thread::get_id() == gpu_id.load()) {
        // A command run by the command processor itself, inside its step: it holds the lock.
        rasterizer = rasterizer_;
        // The same pointer is kept twice: this atomic serves GetRasterizer on other threads
        // without the lock, while the plain member serves the processor thread's steps.
        bound_rasterizer.store(rasterizer_, std::memory_order_release);
        return;
    }
    std::scoped_lock lock{rasterizer_mutex};
    rasterizer = rasterizer_;
    bound_rasterizer.store(rasterizer_, std::memory_order_release);
}

void Liverpool::PostCommand(Common::UniqueFunction<void> func) {
    std::scoped_lock lock{submit_mutex};
    command_queue.push(std::move(func));
    ++num_commands;
    submit_cv.notify_one();
}

void Liverpool::ProcessCommands() {
    if (num_commands == 0) {
        return;
    }
    // Draws handed over earlier are recorded before a command runs, so it does not overtake them.
    if (rasterizer != nullptr) {
        rasterizer->DrainDrawPipe(DrawPipeReason::Commands, __LINE__, "ProcessCommands");
    }
    // Once a stop is requested the rest are discarded by the destructor.
    while (num_commands != 0 && !process_stop.stop_requested()) {
        // Lives for one pass only: its destruction releases a SendCommand caller waiting for this
        // command before the next one starts.
        Common::UniqueFunction<void> func;
        {
            std::scoped_lock lock{submit_mutex};
            func = std::move(command_queue.front());
            command_queue.pop();
            --num_commands;
        }
        // Called without submit_mutex, so a command may post another; that one runs in this same
        // loop.
        func();
    }
}

void Liverpool::RequireGuestRange(VAddr address, u64 size, const char* what) {
    // An empty range touches nothing.
    if (size == 0 || (vo_port != nullptr && vo_port->ContainsRange(address, size))) {
        return;
    }
    // The clamp stops at the first unmapped byte: if only 12 of 16 bytes are mapped it returns 12
    // and the range is refused.
    if (Bridge::ClampRangeSize(address, size) == size) {
        return;
    }
    LOG_CRITICAL(Render, "Unsupported ring input: {} at {:#x} ({} bytes) is not mapped guest memory",
                 what, address, size);
    assert_fail_impl();
}

bool Liverpool::ReadGuestBytes(VAddr address, void* data, u32 size) {
    if (rasterizer == nullptr || !rasterizer->DrawPipeIdle() ||
        (vo_port != nullptr && vo_port->ContainsRange(address, size))) {
        return false;
    }
    return rasterizer->ReadNewerBytes(address, data, size);
}

std::span<const u32> Liverpool::IndirectBufferWords(const PM4CmdIndirectBuffer& ib,
                                                    const char* what) {
    const VAddr address = ib.Address();
    const u32 size = ib.ib_size.Value();
    if (address % 4 != 0) {
        LOG_CRITICAL(Render, "Unsupported ring input: {} at {:#x} does not start on a dword",
                     what, address);
        assert_fail_impl();
    }
    // The size field counts dwords and is widened before the multiplication, so the byte count
    // cannot wrap. An empty buffer passes and yields an empty span.
    RequireGuestRange(address, u64{size} * 4, what);
    return {reinterpret_cast<const u32*>(address), size};
}

void Liverpool::RequirePacketLength(PM4Ring ring, PM4ItOpcode opcode, std::size_t dwords) {
    const u32 needed = MinPacketDwords(ring, opcode);
    if (dwords >= needed) {
        return;
    }
    LOG_CRITICAL(Render, "Unsupported ring input: a {} packet of {} dwords, shorter than the {} "
                         "dwords it needs",
                 NameOf(opcode), dwords, needed);
    assert_fail_impl();
}

void Liverpool::Process(std::stop_token stoken) {
    Bridge::ClearInheritedGsBase();
    Common::SetCurrentThreadName("Mirelin:GpuCommandProcessor");
    const u32 tid = static_cast<u32>(syscall(SYS_gettid));
    Ps4Stats::gpu_thread_id = tid;
    gpu_tid = tid;
    // From here on, a waiting SendCommand made on this thread runs its function directly instead
    // of blocking on itself.
    gpu_id = std::this_thread::get_id();
    auto& irq = *Common::Singleton<Platform::IrqController>::Instance();

    while (!stoken.stop_requested()) {
        {
            const auto idle_start = std::chrono::steady_clock::now();
            std::unique_lock lock{submit_mutex};
            submit_cv.wait(lock, stoken, [this] {
                return num_commands != 0 || num_submits != 0 || submit_done;
            });
            Ps4Stats::gpu_idle_ns += static_cast<u64>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - idle_start)
                    .count());
        }
        if (stoken.stop_requested()) {
            return;
        }

        // The increment below turns -1 into 0, so each burst of work starts with the graphics
        // queue.
        curr_qid = -1;
        u32 stall = 0;
        while (num_submits != 0 || num_commands != 0) {
            if (stoken.stop_requested()) {
                return;
            }
            // Pending commands reset the back-off count, since one of them may release the wait
            // that stalled.
            u32 n = num_commands != 0 ? 0 : stall;
            // The rasterizer stays bound for the whole step (BindRasterizer waits for it).
            std::unique_lock use{rasterizer_mutex};
            ProcessCommands();
            curr_qid = static_cast<s32>((curr_qid + 1) % static_cast<s32>(num_mapped_queues));
            auto& queue = mapped_queues[static_cast<u32>(curr_qid)];
            Task* task = nullptr;
            {
                std::scoped_lock lock{queue.m_access};
                if (!queue.submits.empty()) {
                    // The pointer stays valid after the unlock: submitters only append, which does
                    // not move a deque's elements, and this thread alone removes them.
                    task = &queue.submits.front();
                }
            }
            if (task == nullptr) {
                // An empty queue is no progress, so the back-off count carries over to the next
                // queue.
                stall = n;
                continue;
            }
            g_wait_stalled = false;
            ResumeWalk(*task);
            // The walk is suspended and this thread turns to another queue, so packets held back
            // for a full batch must go out now; the wait may depend on them.
            if (!task->Done() && rasterizer != nullptr) {
                rasterizer->KickDrawPipe();
            }
            if (task->Done()) {
                std::scoped_lock lock{queue.m_access};
                queue.submits.pop_front();
                --num_submits;
                std::scoped_lock submit_lock{submit_mutex};
                submit_cv.notify_all();
            }
            // Released before backing off, so that BindRasterizer on another thread can get in
            // while this one idles.
            use.unlock();
            if (!g_wait_stalled) {
                stall = 0;
                continue;
            }
            Ps4Threads::Backoff(n);
            stall = n;
        }

        // Taken before acting on it: a submission's end that arrives while the previous one is
        // flushed stays set and is flushed on the next round, never cleared unseen.
        std::unique_lock use{rasterizer_mutex};
        if (submit_done.exchange(false)) {
            if (rasterizer != nullptr) {
                rasterizer->OnSubmit();
                rasterizer->Flush();
            }
        }
        if (rasterizer != nullptr) {
            rasterizer->DrainDrawPipe(DrawPipeReason::SubmissionEnd, __LINE__, "Process");
            rasterizer->WaitDeferredSignals();
        }
        use.unlock();
        {
            std::scoped_lock lock{submit_mutex};
            // Tested again under submit_mutex: a submission that arrived during the flush has
            // cleared work_retired, and setting it here would report the GPU idle too early.
            if (num_submits == 0) {
                work_retired = true;
            }
        }
        // Raised after the flag is set, so a handler that checks IsGpuIdle sees the finished state
        // unless new work has come in. A round woken only by a posted command raises it too.
        irq.Signal(Platform::InterruptId::GpuIdle);
    }
}

} // namespace AmdGpu

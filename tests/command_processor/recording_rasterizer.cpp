/*
 * Logs the rasterizer calls that reach Record under one mutex and runs ordered tasks through a
 * simulated draw pipe guarded by a second one. The pipe is two counters: head rises when a task is
 * accepted, consumed when it has finished, and a drain waits until they are equal. No thread of
 * its own runs tasks: they run on the thread that hands them in or, after a hold, on the one that
 * releases the pipe. Fills and copies are really carried out on guest memory or the GDS array, so
 * later reads see their results.
 */
#include "tests/command_processor/recording_rasterizer.h"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include <sys/syscall.h>
#include <unistd.h>

#include "video_core/amdgpu/bridge_calls.h"
#include "video_core/amdgpu/liverpool.h"

namespace Testing {

namespace {
// Per thread, so OnStageB answers true only to code called from within a pipe task, not to other
// threads running at that moment. Tasks run without a pipe leave it false.
thread_local bool on_stage_b = false;
}

RecordingRasterizer::RecordingRasterizer(AmdGpu::Liverpool& liverpool_) : liverpool{liverpool_} {}

std::vector<RecordedCall> RecordingRasterizer::Calls() const {
    std::scoped_lock lock{mutex};
    return calls;
}

std::vector<RecordedCall> RecordingRasterizer::Calls(const std::string& name) const {
    std::scoped_lock lock{mutex};
    std::vector<RecordedCall> result;
    for (const auto& call : calls) {
        if (call.name == name) {
            result.push_back(call);
        }
    }
    return result;
}

void RecordingRasterizer::ClearCalls() {
    std::scoped_lock lock{mutex};
    calls.clear();
}

// Printing happens under the same lock as the append, so echoed lines from several threads stay
// whole and in the order of the log.
void RecordingRasterizer::Record(RecordedCall call) {
    std::scoped_lock lock{mutex};
    if (echo) {
        std::string line = "CP: " + call.name;
        for (const u64 arg : call.args) {
            line += fmt::format(" {:#x}", arg);
        }
        if (!call.text.empty()) {
            line += " \"" + call.text + "\"";
        }
        // Only records made by WithState carry registers. The prefix test covers the direct and
        // the indirect form of each call.
        if (call.regs && call.name.starts_with("Draw")) {
            line += " |";
            for (const u32 reg : {0xC24Cu, 0xC242u, 0xA2DEu, 0xA1B1u, 0x2C08u, 0x2C09u, 0x2C48u,
                                  0x2C49u, 0xA318u}) {
                line += fmt::format(" {:X}={:#x}", reg, call.regs->reg_array[reg]);
            }
        } else if (call.regs && call.name.starts_with("Dispatch")) {
            line += fmt::format(" | dims={},{},{} address={:#x}", call.cs_state.dim_x,
                                call.cs_state.dim_y, call.cs_state.dim_z,
                                call.cs_state.address_raw);
        }
        std::printf("%s\n", line.c_str());
        // Flushed per line, so a reader on a pipe sees each call at once and nothing is lost if
        // the process dies.
        std::fflush(stdout);
    }
    calls.push_back(std::move(call));
}

// Copies the whole register file, so registers written after the call don't alter the record. The
// copy is shared, which keeps the vectors returned by Calls cheap to duplicate.
RecordedCall RecordingRasterizer::WithState(std::string name, std::vector<u64> args) const {
    RecordedCall call{std::move(name), std::move(args)};
    call.regs = std::make_shared<AmdGpu::Regs>(liverpool.regs);
    call.cs_state = liverpool.GetCsRegs();
    return call;
}

void RecordingRasterizer::EnablePipe(bool enable) {
    std::scoped_lock lock{pipe_mutex};
    pipe = enable;
}

void RecordingRasterizer::HoldPipe() {
    std::scoped_lock lock{pipe_mutex};
    held = true;
}

void RecordingRasterizer::ReleasePipe() {
    std::vector<PipeTask> tasks;
    {
        std::scoped_lock lock{pipe_mutex};
        held = false;
        // The tasks are taken out under the lock but run after it is dropped: RunTask locks
        // pipe_mutex itself, and that mutex is not recursive.
        tasks.swap(waiting);
    }
    for (const auto& task : tasks) {
        RunTask(task);
    }
}

std::size_t RecordingRasterizer::WaitingTasks() const {
    std::scoped_lock lock{pipe_mutex};
    return waiting.size();
}

// Must be called without pipe_mutex held, as the task may call back into this object.
void RecordingRasterizer::RunTask(const PipeTask& task) {
    on_stage_b = true;
    task.task(*this, task.bytes.data());
    on_stage_b = false;
    {
        std::scoped_lock lock{pipe_mutex};
        // Counted only after the task has returned, so a drain that wakes finds the task's effects
        // complete.
        ++consumed;
    }
    pipe_cv.notify_all();
}

void RecordingRasterizer::Draw(bool is_indexed, u32 index_offset,
                               const AmdGpu::PreparedDraw* prepared) {
    // The prepared draw is logged only as 1 or 0, for present or absent.
    Record(WithState("Draw", {is_indexed, index_offset, prepared != nullptr}));
}

void RecordingRasterizer::DrawIndirect(bool is_indexed, VAddr address, u32 offset, u32 stride,
                                       u32 max_count, VAddr count_address, u16 base_vtx_loc,
                                       u16 start_inst_loc) {
    Record(WithState("DrawIndirect", {is_indexed, address, offset, stride, max_count,
                                      count_address, base_vtx_loc, start_inst_loc}));
}

void RecordingRasterizer::DispatchDirect() {
    Record(WithState("DispatchDirect", {}));
}

void RecordingRasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    Record(WithState("DispatchIndirect", {address, offset, size}));
}

// Returns false when there is no pipe and the task has already run inline, true when the pipe
// accepted it, whether it waits or has run by then.
bool RecordingRasterizer::RunInOrder(AmdGpu::OrderedTask task, const void* bytes, u32 size,
                                     u64 toggle_bit) {
    // Logged at hand-over, so for a held task this entry precedes whatever the task records later.
    Record({"RunInOrder", {size, toggle_bit}});
    // The copy lets a waiting task outlive the caller's buffer. Its size is rounded up to whole
    // 8-byte units with zero padding: 13 bytes become (13 + 7) / 8 * 8 = 16, the last three zero.
    PipeTask entry{task, std::vector<u8>((size + 7) / 8 * 8, 0)};
    std::memcpy(entry.bytes.data(), bytes, size);
    {
        std::unique_lock lock{pipe_mutex};
        if (!pipe) {
            // Unlocked first, because a task that asks for example HasDrawPipe would otherwise
            // deadlock on this mutex.
            lock.unlock();
            task(*this, entry.bytes.data());
            return false;
        }
        // Raised in the same locked section that checks the hold, so ReleasePipe either finds the
        // task in the waiting list or the task runs below. Three tasks given to a fresh held pipe
        // make head 3 and consumed 0.
        ++head;
        if (held) {
            waiting.push_back(std::move(entry));
            return true;
        }
    }
    RunTask(entry);
    return true;
}

void RecordingRasterizer::DrainDrawPipe(u32 reason, u32 line, const char* site) {
    // Only the command processor's thread waits; a drain from any other thread returns at once.
    if (static_cast<u32>(syscall(SYS_gettid)) != liverpool.GetGpuCommandProcessorThreadId()) {
        return;
    }
    std::unique_lock lock{pipe_mutex};
    if (!pipe) {
        return;
    }
    // The wait gives up the lock, so a test can watch this count through WaitingDrains to learn
    // that the drain is blocked. There is no timeout: if tasks are held, another thread must call
    // ReleasePipe.
    ++waiting_drains;
    pipe_cv.wait(lock, [this] { return consumed == head; });
    --waiting_drains;
}

u32 RecordingRasterizer::WaitingDrains() const {
    std::scoped_lock lock{pipe_mutex};
    return waiting_drains;
}

bool RecordingRasterizer::HasDrawPipe() const {
    std::scoped_lock lock{pipe_mutex};
    return pipe;
}

// Gives a position to pass to DrawPipeReached later. Without a pipe it is 0, which always counts
// as reached.
u64 RecordingRasterizer::DrawPipeHead() const {
    std::scoped_lock lock{pipe_mutex};
    return pipe ? head : 0;
}

bool RecordingRasterizer::DrawPipeReached(u64 position) const {
    std::scoped_lock lock{pipe_mutex};
    // With three tasks accepted and two finished, position 2 is reached and position 3 is not.
    return consumed >= position;
}

bool RecordingRasterizer::DrawPipeIdle() const {
    std::scoped_lock lock{pipe_mutex};
    return consumed == head;
}

bool RecordingRasterizer::OnStageB() const {
    return on_stage_b;
}

void RecordingRasterizer::RetireSubmission() {
    Record({"RetireSubmission", {}});
}

void RecordingRasterizer::OnSubmit() {
    Record({"OnSubmit", {}});
}

u64 RecordingRasterizer::Flush() {
    Record({"Flush", {}});
    return 0;
}

void RecordingRasterizer::Finish() {
    Record({"Finish", {}});
}

void RecordingRasterizer::ScopeMarkerBegin(std::string_view label, bool from_guest) {
    Record({"ScopeMarkerBegin", {from_guest}, std::string{label}});
}

void RecordingRasterizer::ScopeMarkerEnd(bool from_guest) {
    Record({"ScopeMarkerEnd", {from_guest}});
}

void RecordingRasterizer::ScopedMarkerInsertColor(std::string_view label, u32 color,
                                                  bool from_guest) {
    Record({"ScopedMarkerInsertColor", {color, from_guest}, std::string{label}});
}

void RecordingRasterizer::NotePendingGpuWrite(VAddr address, u64 size) {
    Record({"NotePendingGpuWrite", {address, size}});
}

bool RecordingRasterizer::WriteGuestMemory(VAddr address, const void* data, u64 size) {
    return AmdGpu::Bridge::TryWriteBacking(address, data, size);
}

void RecordingRasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    Record({"FillBuffer", {address, num_bytes, value, is_gds}});
    // Writes whole words only: 10 bytes fill offsets 0 and 4 and leave the last two bytes
    // untouched.
    for (u32 i = 0; i + 4 <= num_bytes; i += 4) {
        if (is_gds) {
            // For GDS the address is a byte offset, hence the division; at() throws when it lies
            // past the array.
            gds.at((address + i) / 4) = value;
        } else {
            std::memcpy(reinterpret_cast<void*>(address + i), &value, 4);
        }
    }
}

void RecordingRasterizer::CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds,
                                     bool src_gds) {
    Record({"CopyBuffer", {dst, src, num_bytes, dst_gds, src_gds}});
    // Going through a temporary buffer keeps the copy right when source and destination overlap.
    std::vector<u8> data(num_bytes);
    if (src_gds) {
        std::memcpy(data.data(), reinterpret_cast<const u8*>(gds.data()) + src, num_bytes);
    } else {
        std::memcpy(data.data(), reinterpret_cast<const void*>(src), num_bytes);
    }
    if (dst_gds) {
        std::memcpy(reinterpret_cast<u8*>(gds.data()) + dst, data.data(), num_bytes);
    } else {
        std::memcpy(reinterpret_cast<void*>(dst), data.data(), num_bytes);
    }
}

u32 RecordingRasterizer::ReadDataFromGds(u32 gds_offset) {
    Record({"ReadDataFromGds", {gds_offset}});
    // Byte offset to word index: offset 12 reads element 3.
    return gds.at(gds_offset / 4);
}

void RecordingRasterizer::ProcessDownloadImages() {
    Record({"ProcessDownloadImages", {}});
}

// Nothing is ever pending here, since SignalAfterHostCopies runs its callback before it returns.
// The call is not logged.
void RecordingRasterizer::WaitDeferredSignals() {}

void RecordingRasterizer::WaitHostCopies() {
    Record({"WaitHostCopies", {}});
}

void RecordingRasterizer::SignalAfterHostCopies(Common::UniqueFunction<void> callback) {
    Record({"SignalAfterHostCopies", {}});
    callback();
}

} // namespace Testing

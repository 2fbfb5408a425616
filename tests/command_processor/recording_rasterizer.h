// A rasterizer that records what the command processor asks of it: each call with its
// arguments, and for draws and dispatches the register state they saw. Its draw pipe can be
// switched on and held, so that tasks handed to it wait until the test releases them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "video_core/amdgpu/gpu_services.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {
class Liverpool;
}

namespace Testing {

struct RecordedCall {
    std::string name;  // the interface method, e.g. "Draw", "RunInOrder"
    std::vector<u64> args;
    std::string text;  // marker label
    // Draws and dispatches: the register file and the queue's dispatch state at the call.
    std::shared_ptr<const AmdGpu::Regs> regs;
    AmdGpu::ComputeProgram cs_state{};
};

class RecordingRasterizer final : public AmdGpu::RasterizerInterface {
public:
    explicit RecordingRasterizer(AmdGpu::Liverpool& liverpool);

    // Calls recorded so far (a copy), optionally only those of one name.
    std::vector<RecordedCall> Calls() const;
    std::vector<RecordedCall> Calls(const std::string& name) const;
    void ClearCalls();

    // Without a pipe, tasks run at once. With one, they are queued; while it is held they wait
    // for Release, otherwise they run as they arrive.
    void EnablePipe(bool enable);
    void HoldPipe();
    // Runs every waiting task on the calling thread, in order, and stops holding.
    void ReleasePipe();
    // Tasks waiting in the held pipe.
    std::size_t WaitingTasks() const;
    // Drains of the command processor that wait for the held pipe now.
    u32 WaitingDrains() const;

    void SetHostMarkers(bool enable) { host_markers = enable; }
    // Prints each call as a line "CP: <name> <args...>" on standard output; draws add a few
    // registers as "| <index>=<value>", dispatches their dimensions and program address.
    void SetEcho(bool enable) { echo = enable; }

    void Draw(bool is_indexed, u32 index_offset, const AmdGpu::PreparedDraw* prepared) override;
    void DrawIndirect(bool is_indexed, VAddr address, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u16 base_vtx_loc, u16 start_inst_loc) override;
    void DispatchDirect() override;
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override;
    bool RunInOrder(AmdGpu::OrderedTask task, const void* bytes, u32 size, u64 toggle_bit) override;
    void DrainDrawPipe(u32 reason, u32 line, const char* site) override;
    bool HasDrawPipe() const override;
    u64 DrawPipeHead() const override;
    bool DrawPipeReached(u64 position) const override;
    bool DrawPipeIdle() const override;
    bool OnStageB() const override;
    void RetireSubmission() override;
    void OnSubmit() override;
    u64 Flush() override;
    void Finish() override;
    bool HostMarkersEnabled() const override { return host_markers; }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override;
    void ScopeMarkerEnd(bool from_guest) override;
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override;
    AmdGpu::DrawPreparationInterface* GetDrawPreparation() override { return nullptr; }
    void NotePendingGpuWrite(VAddr address, u64 size) override;
    // Through the backing view, as the runtime writes without caches to tell.
    bool WriteGuestMemory(VAddr address, const void* data, u64 size) override;
    // No GPU results are kept: guest memory holds every byte.
    bool ReadNewerBytes(VAddr, void*, u64) override { return false; }
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override;
    void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) override;
    u32 ReadDataFromGds(u32 gds_offset) override;
    void ProcessDownloadImages() override;
    void WaitDeferredSignals() override;
    void WaitHostCopies() override;
    void SignalAfterHostCopies(Common::UniqueFunction<void> callback) override;

    // Global data share of the stand-in (64 KiB), for fills and copies.
    std::vector<u32> gds = std::vector<u32>(16384, 0);

private:
    struct PipeTask {
        AmdGpu::OrderedTask task;
        std::vector<u8> bytes;
    };

    void Record(RecordedCall call);
    RecordedCall WithState(std::string name, std::vector<u64> args) const;
    void RunTask(const PipeTask& task);

    AmdGpu::Liverpool& liverpool;
    mutable std::mutex mutex;
    std::vector<RecordedCall> calls;
    bool host_markers = false;
    bool echo = false;

    mutable std::mutex pipe_mutex;
    std::condition_variable pipe_cv;
    bool pipe = false;
    bool held = false;
    u64 head = 0;
    u64 consumed = 0;
    u32 waiting_drains = 0;
    std::vector<PipeTask> waiting;
};

} // namespace Testing

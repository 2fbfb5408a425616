// What the command processor calls outside itself: the rasterizer that records draws and
// dispatches (with its draw scheduler's three synchronisation calls), the draw preparation that
// scans submissions ahead of execution, and the open video-out port whose flip labels the
// command processor waits on. The real rasterizer and video output implement these; tests bind
// recording ones.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/types.h"
#include "common/unique_function.h"

namespace AmdGpu {

union Regs;
class RasterizerInterface;

// A draw prepared ahead of execution; the rasterizer's own record derives from it.
struct PreparedDraw {};
// The pre-scan of one graphics submission; the draw preparation's own record derives from it.
struct DrawSubmission {
    virtual ~DrawSubmission() = default;
};

// A task that must run in submission sequence with the recorded draws: it receives the
// rasterizer and its own copy of the packet's bytes.
using OrderedTask = void (*)(RasterizerInterface& rasterizer, const u8* packet);

// Draw-pipe wait reasons beyond the opcode bytes.
namespace DrawPipeReason {
inline constexpr u32 ConstRam = 256;
inline constexpr u32 Commands = 257;
inline constexpr u32 Compute = 258;
inline constexpr u32 SubmissionEnd = 259;
inline constexpr u32 Draw = 260;
inline constexpr u32 Rasterizer = 261;
} // namespace DrawPipeReason

class DrawPreparationInterface {
public:
    virtual ~DrawPreparationInterface() = default;
    // Pre-scan on the submitting thread, before the submission is queued.
    virtual std::shared_ptr<DrawSubmission> Build(std::span<const u32> dcb) = 0;
    virtual void Enqueue(u64 seq, std::shared_ptr<DrawSubmission> submission) = 0;
    virtual void BeginSubmission(u64 seq, const Regs& regs, u64 checksum) = 0;
    // The prepared draw for the next direct draw of the walk, or null.
    virtual const PreparedDraw* NextDraw() = 0;
    virtual void EndSubmission() = 0;
};

class RasterizerInterface {
public:
    virtual ~RasterizerInterface() = default;

    // Draws and dispatches, from the command processor's register file.
    virtual void Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) = 0;
    virtual void DrawIndirect(bool is_indexed, VAddr address, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 base_vtx_loc,
                              u16 start_inst_loc) = 0;
    virtual void DispatchDirect() = 0;
    virtual void DispatchIndirect(VAddr address, u32 offset, u32 size) = 0;

    // Runs the task at once (after draining the draw pipe) and returns false, or hands it with a
    // copy of size bytes to the draw pipe and returns true.
    virtual bool RunInOrder(OrderedTask task, const void* bytes, u32 size, u64 toggle_bit) = 0;
    // On the command-processor thread with a draw pipe: waits until the pipe is empty.
    virtual void DrainDrawPipe(u32 reason, u32 line, const char* site) = 0;
    [[nodiscard]] virtual bool HasDrawPipe() const = 0;
    [[nodiscard]] virtual u64 DrawPipeHead() const = 0;
    [[nodiscard]] virtual bool DrawPipeReached(u64 position) const = 0;
    [[nodiscard]] virtual bool DrawPipeIdle() const = 0;
    // On the command-processor thread, before it waits or turns to another queue: packets that
    // wait for a full batch go to a sleeping recording thread now.
    virtual void KickDrawPipe() {}
    // True on the draw pipe's recording thread.
    [[nodiscard]] virtual bool OnStageB() const = 0;

    virtual void RetireSubmission() = 0;
    virtual void OnSubmit() = 0;
    virtual u64 Flush() = 0;
    virtual void Finish() = 0;

    // Debug labels; host labels of draws only while HostMarkersEnabled.
    [[nodiscard]] virtual bool HostMarkersEnabled() const = 0;
    virtual void ScopeMarkerBegin(std::string_view label, bool from_guest) = 0;
    virtual void ScopeMarkerEnd(bool from_guest) = 0;
    virtual void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) = 0;

    // Null when draws are not prepared ahead.
    virtual DrawPreparationInterface* GetDrawPreparation() = 0;

    // Guest memory written or read by GPU work.
    virtual void NotePendingGpuWrite(VAddr address, u64 size) = 0;
    // The one way the command processor's own stores reach guest memory (fences, WRITE_DATA,
    // RELEASE_MEM, constant RAM dumps, occlusion counters, and the host side of fills and
    // copies): the caches learn of the write, whatever its size, before the bytes land through
    // the backing view, as they would of a CPU write. Only mapped pieces are written; false when
    // part of the range is not mapped guest memory.
    virtual bool WriteGuestMemory(VAddr address, const void* data, u64 size) = 0;
    // The one way the command processor reads guest memory on the host (WAIT_REG_MEM polls,
    // COND_EXEC flags): when GPU work left bytes over the range that guest memory does not hold
    // yet (an image drawn over it, bytes a shader or a copy on the GPU wrote), reads those into
    // `data` and returns true; false when guest memory holds the newest bytes, which the caller
    // then reads in place (atomically, for a poll). Guest memory itself is left as it is. For
    // small reads on the command processor's thread once the draw pipe is idle.
    virtual bool ReadNewerBytes(VAddr address, void* data, u64 size) = 0;
    virtual void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) = 0;
    virtual void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) = 0;
    virtual u32 ReadDataFromGds(u32 gds_offset) = 0;
    virtual void ProcessDownloadImages() = 0;

    // The draw scheduler's synchronisation.
    virtual void WaitDeferredSignals() = 0;
    virtual void WaitHostCopies() = 0;
    virtual void SignalAfterHostCopies(Common::UniqueFunction<void> callback) = 0;
};

class VideoOutPortInterface {
public:
    static constexpr u32 NumLabels = 16;

    virtual ~VideoOutPortInterface() = default;

    // The port's 16 flip labels, one per display buffer; host memory.
    virtual u64* BufferLabels() = 0;
    // Waits under the port's lock until the predicate holds or the time-out passes; returns
    // whether it holds.
    virtual bool WaitVoLabel(const std::function<bool()>& predicate,
                             std::chrono::microseconds timeout) = 0;
    // Wakes the waiters of WaitVoLabel.
    virtual void SignalVoLabel() = 0;

    // Whether the address is one of the labels.
    [[nodiscard]] bool IsVoLabel(const u64* address) {
        const u64* labels = BufferLabels();
        return address >= labels && address < labels + NumLabels;
    }
    // Whether the byte range lies wholly inside the labels.
    [[nodiscard]] bool ContainsRange(VAddr address, u64 size) {
        const auto begin = reinterpret_cast<uptr>(BufferLabels());
        const uptr end = begin + NumLabels * sizeof(u64);
        return address >= begin && address <= end && size <= end - address;
    }
};

} // namespace AmdGpu

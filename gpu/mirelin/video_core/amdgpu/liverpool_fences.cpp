// Fences and sequenced memory writes: the packets that write guest memory or raise interrupts
// after the draws before them run as tasks in sequence with the recorded draws; while such a
// write waits in the draw pipe, the processor keeps a note of the value it will leave.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/platform.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/bridge_calls.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {

namespace {

// The bound port, for tasks that run outside the processor: its labels are host memory that
// fences may store into.
std::atomic<VideoOutPortInterface*> fence_port{nullptr};

void SignalIrq(Platform::InterruptId id) {
    Common::Singleton<Platform::IrqController>::Instance()->Signal(id);
}

// Ends the run after logging the range. Being noreturn, it lets StoreGuest call it in a failure
// branch and go on without a return value to pass up.
[[noreturn]] void UnsupportedDestination(VAddr address, u64 size, const char* what) {
    LOG_CRITICAL(Render, "Unsupported ring input: {} at {:#x} ({} bytes) is not mapped guest memory",
                 what, address, size);
    assert_fail_impl();
}

// Drains the draw pipe before waiting for host copies, so the wait also covers what the queued
// work adds. Swapping the two calls would let that work start copies after the wait had returned.
void WaitHostCopies(RasterizerInterface& rasterizer) {
    rasterizer.DrainDrawPipe(DrawPipeReason::Rasterizer, __LINE__, "WaitHostCopies");
    rasterizer.WaitHostCopies();
}

// Value and size of an end-of-pipe write; false for data_sel None. Fatal above PerfCounter.
bool EopValue(const PM4CmdEventWriteEop& eop, u64& value, u32& size) {
    // For None the outputs stay untouched, so a caller must test the result, or check data_sel
    // itself as HandOverEop does, before it uses value or size.
    switch (eop.data_sel.Value()) {
    case DataSelect::None:
        return false;
    case DataSelect::Data32Low:
        value = eop.DataDWord();
        size = 4;
        return true;
    case DataSelect::Data64:
        value = eop.DataQWord();
        size = 8;
        return true;
    case DataSelect::GpuClock64:
        // Sampled when the call is made. A task that runs later therefore stores the time of its
        // own run, not the time at which the packet was walked.
        value = Liverpool::GetGpuClock64();
        size = 8;
        return true;
    case DataSelect::PerfCounter:
        value = Liverpool::GetGpuPerfCounter();
        size = 8;
        return true;
    default:
        UNREACHABLE();
    }
}

// Checks the interrupt selection of an end-of-pipe packet; true when it raises GfxEop.
bool EopRaisesInterrupt(const PM4CmdEventWriteEop& eop) {
    switch (eop.int_sel.Value()) {
    case InterruptSelect::None:
        return false;
    case InterruptSelect::IrqOnly:
        // IrqOnly is accepted only without a data write; a packet that asks for both stops here.
        ASSERT(eop.data_sel.Value() == DataSelect::None);
        return true;
    case InterruptSelect::IrqWhenWriteConfirm:
        return true;
    default:
        UNREACHABLE();
    }
}

// Performs the whole effect of an end-of-pipe packet: note, store, then interrupt. The interrupt
// must come last, because a guest handler woken by it may read the label at once and has to find
// the new value. Takes a null rasterizer, which StoreGuest handles by writing the backing memory
// itself.
void SignalEop(RasterizerInterface* rasterizer, const PM4CmdEventWriteEop& eop) {
    u64 value = 0;
    u32 size = 0;
    if (EopValue(eop, value, size)) {
        Bridge::NoteWrite(eop.Address(), &value, size, Bridge::WriteSource::Fence);
        StoreGuest(rasterizer, eop.Address(), &value, size, "end-of-pipe label");
    }
    if (EopRaisesInterrupt(eop)) {
        SignalIrq(Platform::InterruptId::GfxEop);
    }
}

// Reads the environment once, on the first call, and keeps the answer for the life of the process.
// Only the first character counts: "1" and "10" switch it on, "true" does not.
bool AsyncFencesSwitch() {
    static const bool on = [] {
        const char* value = std::getenv("VARDENNE_ASYNC_FENCES");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// Task form of an end-of-pipe packet. Downloads are processed first, then one of three paths
// signals: after copies through the bridge, after host copies through the rasterizer, or right
// here once both waits have returned. Each path ends in SignalEop, so label and interrupt keep the
// same order whichever is taken.
void RunEventWriteEop(RasterizerInterface& rasterizer, const u8* bytes) {
    PM4CmdEventWriteEop eop;
    std::memcpy(&eop, bytes, sizeof(eop));
    rasterizer.ProcessDownloadImages();
    if (AsyncFencesSwitch() && !Ps4Toggle::Disabled(Ps4Toggle::AsyncFences)) {
        // The packet is captured by value because the callback can outlive this stack frame. The
        // rasterizer is captured by reference and must outlive the callback.
        Bridge::AfterCopies([&rasterizer, eop] { SignalEop(&rasterizer, eop); });
        return;
    }
    if (rasterizer.OnStageB() && !Ps4Toggle::Disabled(Ps4Toggle::RecorderFences)) {
        rasterizer.SignalAfterHostCopies([&rasterizer, eop] { SignalEop(&rasterizer, eop); });
        return;
    }
    WaitHostCopies(rasterizer);
    // The direct path has to let signals deferred by earlier fences go out first, or a later label
    // could become visible before an earlier one.
    rasterizer.WaitDeferredSignals();
    SignalEop(&rasterizer, eop);
}

// Task form of an end-of-shader packet. It has no deferred path: it waits for host copies and
// earlier deferred signals, processes the downloads, and only then writes one 4-byte label, either
// the packet's own value or a word read from GDS.
void RunEventWriteEos(RasterizerInterface& rasterizer, const u8* bytes) {
    PM4CmdEventWriteEos eos;
    std::memcpy(&eos, bytes, sizeof(eos));
    WaitHostCopies(rasterizer);
    rasterizer.WaitDeferredSignals();
    rasterizer.ProcessDownloadImages();
    switch (eos.command.Value()) {
    case PM4CmdEventWriteEos::Command::SignalFence: {
        const u32 value = eos.DataDWord();
        Bridge::NoteWrite(eos.Address(), &value, 4, Bridge::WriteSource::Fence);
        StoreGuest(&rasterizer, eos.Address(), &value, 4, "end-of-shader label");
        break;
    }
    case PM4CmdEventWriteEos::Command::GdsStore: {
        ASSERT(eos.size.Value() == 1);
        // Finish must precede the read, since the GDS word is produced by GPU work that has been
        // recorded but may not have completed.
        rasterizer.Finish();
        const u32 value = rasterizer.ReadDataFromGds(eos.gds_index.Value());
        StoreGuest(&rasterizer, eos.Address(), &value, 4, "end-of-shader label");
        break;
    }
    default:
        UNREACHABLE_MSG("Unknown command {}", static_cast<u32>(eos.command.Value()));
    }
}

bool IsMemory(DmaDataSrc src) {
    return src == DmaDataSrc::Memory || src == DmaDataSrc::MemoryUsingL2;
}

bool IsMemory(DmaDataDst dst) {
    return dst == DmaDataDst::Memory || dst == DmaDataDst::MemoryUsingL2;
}

void RunDmaData(RasterizerInterface& rasterizer, const u8* bytes) {
    PM4DmaData dma;
    // The packet is copied into a local, so the byte pointer needs no particular alignment.
    std::memcpy(&dma, bytes, sizeof(dma));
    ExecuteDmaData(rasterizer, dma);
}

void RunWriteData(RasterizerInterface& rasterizer, const u8* bytes);
void SignalFlip(RasterizerInterface& rasterizer, const u8*);

} // namespace

// The one way these packets write guest memory. Zero bytes is a no-op. A range inside the bound
// port's labels is plain host memory and is copied directly; other ranges must be fully mapped,
// and go through the rasterizer, or through the bridge when there is none. A failure is fatal
// rather than dropped, because a guest waiting on a lost label would never continue.
void StoreGuest(RasterizerInterface* rasterizer, VAddr address, const void* data, u64 size,
                const char* what) {
    if (size == 0) {
        return;
    }
    VideoOutPortInterface* port = fence_port.load();
    // Tested before the mapping check, because port labels are host memory and need not pass as a
    // guest range.
    if (port != nullptr && port->ContainsRange(address, size)) {
        std::memcpy(reinterpret_cast<void*>(address), data, size);
        return;
    }
    // A clamped size below the requested one means the range runs out of mapped memory part way,
    // so nothing is written at all instead of a partial value.
    if (Bridge::ClampRangeSize(address, size) != size) {
        UnsupportedDestination(address, size, what);
    }
    const bool written = rasterizer != nullptr ? rasterizer->WriteGuestMemory(address, data, size)
                                               : Bridge::TryWriteBacking(address, data, size);
    if (!written) {
        UnsupportedDestination(address, size, what);
    }
}

// Picks a fill or a copy from the source and destination selects. The flags passed on mark GDS
// operands: the last argument of FillBuffer is for its destination, the last two of CopyBuffer are
// for destination and source in that order. Data is a repeated fill value, and a pair not listed,
// such as GDS to GDS, is fatal.
void ExecuteDmaData(RasterizerInterface& rasterizer, const PM4DmaData& dma) {
    ASSERT(dma.das.Value() == 0);
    const u32 n = dma.num_bytes.Value();
    const DmaDataSrc src = dma.src_sel.Value();
    const DmaDataDst dst = dma.dst_sel.Value();
    if (src == DmaDataSrc::Data && dst == DmaDataDst::Gds) {
        rasterizer.FillBuffer(dma.DstGdsOffset(), n, dma.data, true);
    } else if (src == DmaDataSrc::Data && IsMemory(dst)) {
        rasterizer.FillBuffer(dma.DstAddress(), n, dma.data, false);
    } else if (src == DmaDataSrc::Gds && IsMemory(dst)) {
        rasterizer.CopyBuffer(dma.DstAddress(), dma.SrcGdsOffset(), n, false, true);
    } else if (IsMemory(src) && dst == DmaDataDst::Gds) {
        rasterizer.CopyBuffer(dma.DstGdsOffset(), dma.SrcAddress(), n, true, false);
    } else if (IsMemory(src) && IsMemory(dst)) {
        rasterizer.CopyBuffer(dma.DstAddress(), dma.SrcAddress(), n, false, false);
    } else {
        UNREACHABLE_MSG("DMA_DATA with src_sel = {}, dst_sel = {}", static_cast<u32>(src),
                        static_cast<u32>(dst));
    }
}

namespace {

void RunWriteData(RasterizerInterface& rasterizer, const u8* bytes) {
    // The packet is read in place because its payload length varies. That is fine here as the
    // store finishes before the function returns and nothing keeps the pointer.
    const auto* write = reinterpret_cast<const PM4CmdWriteData*>(bytes);
    WaitHostCopies(rasterizer);
    rasterizer.WaitDeferredSignals();
    const u32 n = write->Size();
    Bridge::NoteWrite(write->Address(), write->Data(), n, Bridge::WriteSource::WriteData);
    StoreGuest(&rasterizer, write->Address(), write->Data(), n, "WRITE_DATA destination");
}

void SignalFlip(RasterizerInterface& rasterizer, const u8*) {
    // Deferred fence signals go out before the flip interrupt, so a guest woken by the flip does
    // not overtake the labels of earlier draws.
    rasterizer.WaitDeferredSignals();
    SignalIrq(Platform::InterruptId::GfxFlip);
}

} // namespace

// Sets both copies of the port: the member is used by the ring walker, the atomic by StoreGuest,
// which may run in a task outside the processor. They must change together.
void Liverpool::SetVoPort(VideoOutPortInterface* port) {
    vo_port = port;
    fence_port = port;
}

u64 Liverpool::GpuPerfTicks(u64 tsc, u64 f, u64 g) {
    // Splits the scaling into whole seconds and a remainder, so the full tsc is never multiplied
    // by g and cannot overflow that way. With tsc = 2500, f = 1000 and g = 800: 2 * 800 + (500 *
    // 800) / 1000 = 2000. f must not be zero.
    return (tsc / f) * g + ((tsc % f) * g) / f;
}

u64 Liverpool::GetGpuClock64() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

u64 Liverpool::GetGpuPerfCounter() {
    return GpuPerfTicks(Bridge::ReadTsc(), Bridge::TscFrequency(),
                        Libraries::GnmDriver::sceGnmGetGpuCoreClockFrequency());
}

// Removes notes from the front while the pipe has passed them; without a pipe, all of them go.
// Stopping at the first unreached note relies on notes being appended in pipe order. Returns the
// pipe head for the caller's new note.
u64 Liverpool::DropReachedFences() {
    const u64 position = rasterizer->DrawPipeHead();
    const bool pipe = rasterizer->HasDrawPipe();
    while (!pending_fences.empty() &&
           (!pipe || rasterizer->DrawPipeReached(pending_fences.front().position))) {
        pending_fences.pop_front();
    }
    return position;
}

// Called after the packet was queued, so the head position it records lies behind the fence task.
// An interrupt-only packet leaves no note, but its interrupt selection is still checked.
void Liverpool::NotePendingFences(const PM4CmdEventWriteEop& eop) {
    const u64 position = DropReachedFences();
    u64 value = 0;
    u32 size = 0;
    if (EopValue(eop, value, size)) {
        Bridge::NoteWriteIntent(eop.Address(), &value, size, Bridge::WriteSource::FenceIntent);
        pending_fences.push_back({eop.Address(), value, size, position});
        rasterizer->NotePendingGpuWrite(eop.Address(), size);
    }
    (void)EopRaisesInterrupt(eop);
}

void Liverpool::NotePendingFences(const PM4CmdEventWriteEos& eos) {
    const u64 position = DropReachedFences();
    switch (eos.command.Value()) {
    case PM4CmdEventWriteEos::Command::SignalFence: {
        const u32 value = eos.DataDWord();
        Bridge::NoteWriteIntent(eos.Address(), &value, 4, Bridge::WriteSource::EosIntent);
        pending_fences.push_back({eos.Address(), value, 4, position});
        rasterizer->NotePendingGpuWrite(eos.Address(), 4);
        break;
    }
    // The value will come from GDS when the task runs, so there is nothing to note yet.
    case PM4CmdEventWriteEos::Command::GdsStore:
        break;
    default:
        UNREACHABLE_MSG("Unknown command {}", static_cast<u32>(eos.command.Value()));
    }
}

void Liverpool::NotePendingWrite(const PM4CmdWriteData& write, u32 num_bytes) {
    // A note holds its value in one u64, so a longer write cannot be kept.
    if (num_bytes > 8) {
        return;
    }
    u64 data = 0;
    std::memcpy(&data, write.Data(), num_bytes);
    const u64 position = rasterizer->HasDrawPipe() ? rasterizer->DrawPipeHead() : 0;
    pending_fences.push_back({write.Address(), data, num_bytes, position});
}

// Answers a 4-byte read from the notes without waiting for the pipe. The search runs from newest
// to oldest so that the last write to an address wins. False means that memory has to be read
// instead.
bool Liverpool::PendingFenceValue(VAddr address, u32& value) const {
    if (rasterizer == nullptr || !rasterizer->HasDrawPipe()) {
        return false;
    }
    for (auto it = pending_fences.rbegin(); it != pending_fences.rend(); ++it) {
        // Positions only fall from here on, so once one note has been reached the older ones have
        // too, and their values are already in memory.
        if (rasterizer->DrawPipeReached(it->position)) {
            return false;
        }
        if (it->address <= address && address + 4 <= it->address + it->num_bytes) {
            // Takes the addressed half or bytes out of a little-endian value. For an 8-byte note
            // at 0x1000 and a read at 0x1004 the shift is 32, which gives the upper word.
            value = static_cast<u32>(it->data >> (8 * (address - it->address)));
            return true;
        }
    }
    return false;
}

// Checks the destination while the packet is being walked, so a bad address stops here and not
// later inside a task. Without a rasterizer there are no draws to wait for and the fence signals
// at once.
void Liverpool::HandOverEop(const u32* p) {
    const auto* eop = AsPacket<PM4CmdEventWriteEop>(p);
    if (eop->data_sel.Value() != DataSelect::None) {
        u64 value;
        u32 size;
        EopValue(*eop, value, size);
        RequireGuestRange(eop->Address(), size, "end-of-pipe label");
    }
    if (rasterizer == nullptr) {
        SignalEop(nullptr, *eop);
        return;
    }
    // A note is made only when RunInOrder returns true; otherwise later waits go straight to
    // memory.
    if (rasterizer->RunInOrder(RunEventWriteEop, p, sizeof(PM4CmdEventWriteEop),
                               Ps4Toggle::PipelinedTasks)) {
        NotePendingFences(*eop);
    }
}

void Liverpool::HandOverEos(const u32* p) {
    // Unlike an end-of-pipe packet, this one has no effect at all without a rasterizer.
    if (rasterizer == nullptr) {
        return;
    }
    const auto* eos = AsPacket<PM4CmdEventWriteEos>(p);
    RequireGuestRange(eos->Address(), 4, "end-of-shader label");
    if (rasterizer->RunInOrder(RunEventWriteEos, p, sizeof(PM4CmdEventWriteEos),
                               Ps4Toggle::PipelinedTasks)) {
        NotePendingFences(*eos);
    }
}

// Accepts only the two destination selects asserted below, with an address that advances from word
// to word. The same store is done at once without a rasterizer and as RunWriteData with one.
void Liverpool::HandOverWriteData(const u32* p) {
    const auto* write = AsPacket<PM4CmdWriteData>(p);
    const u32 dst_sel = write->dst_sel.Value();
    ASSERT(dst_sel == 2 || dst_sel == 5);
    ASSERT(write->wr_one_addr.Value() == 0);
    const u32 n = write->Size();
    RequireGuestRange(write->Address(), n, "WRITE_DATA destination");
    if (rasterizer == nullptr) {
        StoreGuest(nullptr, write->Address(), write->Data(), n, "WRITE_DATA destination");
        return;
    }
    Bridge::NoteWriteIntent(write->Address(), write->Data(), n,
                            Bridge::WriteSource::WriteDataIntent);
    // The header count is one less than the number of body words, and the header adds one more: a
    // count of 4 gives 6 words, or 24 bytes. The task needs them all because it reads the payload
    // from its bytes.
    const u32 packet_bytes = (write->header.count.Value() + 2) * 4;
    if (rasterizer->RunInOrder(RunWriteData, p, packet_bytes, Ps4Toggle::PipelinedMemoryWrites)) {
        NotePendingWrite(*write, n);
        rasterizer->NotePendingGpuWrite(write->Address(), n);
    }
}

void Liverpool::HandOverDmaData(const u32* p) {
    const auto* dma = AsPacket<PM4DmaData>(p);
    if (dma->dst_addr_lo == 0x3022C || rasterizer == nullptr) {
        return;
    }
    // Only a memory destination is reported as a pending GPU write; for GDS there is no guest
    // range to name.
    if (rasterizer->RunInOrder(RunDmaData, p, sizeof(PM4DmaData),
                               Ps4Toggle::PipelinedMemoryWrites) &&
        IsMemory(dma->dst_sel.Value())) {
        rasterizer->NotePendingGpuWrite(dma->DstAddress(), dma->num_bytes.Value());
    }
}

void Liverpool::HandOverFlip(const u32* p) {
    if (rasterizer == nullptr) {
        SignalIrq(Platform::InterruptId::GfxFlip);
        return;
    }
    // SignalFlip ignores its bytes, so the header word alone is passed.
    rasterizer->RunInOrder(SignalFlip, p, 4, Ps4Toggle::PipelinedMemoryWrites);
}

// One attempt at a semaphore packet. A signal always succeeds, either setting the count to 1 or
// adding 1. A wait takes 1 when the count is not zero, and otherwise returns false without
// changing it, so the caller can yield and try again.
bool Liverpool::StepMemSemaphore(const PM4CmdMemSemaphore& sem) {
    const VAddr address = sem.Address();
    RequireGuestRange(address, 8, "semaphore");
    auto* word = reinterpret_cast<u64*>(address);
    if (sem.sem_sel.Value() == PM4CmdMemSemaphore::Select::SignalSemaphore) {
        if (sem.signal_type.Value() == PM4CmdMemSemaphore::SignalType::Write) {
            __atomic_store_n(word, 1, __ATOMIC_RELEASE);
        } else {
            __atomic_fetch_add(word, 1, __ATOMIC_ACQ_REL);
        }
        return true;
    }
    // The zero test comes before the subtraction, since an unsigned count taken below zero would
    // wrap to a huge value and let later waits pass.
    if (__atomic_load_n(word, __ATOMIC_ACQUIRE) == 0) {
        return false;
    }
    __atomic_fetch_sub(word, 1, __ATOMIC_ACQ_REL);
    return true;
}

} // namespace AmdGpu

// The constant engine: walks the constant command buffer of a graphics submission, filling the
// constant RAM and dumping parts of it into guest memory, in step with the draw stream through
// two counters. It runs only inside resumptions of its graphics walker.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {

namespace {

// The part of [offset, offset + size) that lies inside the constant RAM; the cut is logged.
u32 ClipToConstantRam(u32 offset, u32 size, const char* what) {
    constexpr u32 ram = Liverpool::ConstantEngine::ConstantRamSize;
    // The comparison comes before the subtraction because both are unsigned: an offset past the
    // end would wrap to a huge room. An offset 16 bytes before the end with a size of 64 yields
    // 16.
    const u32 room = offset < ram ? ram - offset : 0;
    if (size > room) {
        LOG_ERROR(Render, "{} of {} bytes at constant RAM offset {:#x} runs past its {} bytes; "
                          "{} bytes used",
                  what, size, offset, ram, room);
        return room;
    }
    return size;
}

} // namespace

// Gives up on a wait that can no longer be met. The dropped flag ends the loop of ProcessCeUpdate
// at each nesting level, so the buffers that enclose the waiting one stop too. The flag is set on
// each call, but the error is logged once per run.
void Liverpool::DropUnreleasableWait(u32 diff) {
    cblock.dropped = true;
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        LOG_ERROR(Render, "WAIT_ON_DE_COUNTER_DIFF {} waits for a draw stream that has ended "
                          "(draw count {}, constant count {}): the rest of the constant command "
                          "buffer is dropped",
                  diff, cblock.de_count, cblock.ce_count);
    }
}

Liverpool::Task Liverpool::ProcessCeUpdate(std::span<const u32> ccb, u32 depth) {
    auto& heap = ConstantEngine::constants_heap;
    while (!ccb.empty() && !cblock.dropped) {
        ProcessCommands();

        const u32* p = ccb.data();
        const PM4Header header{.raw = p[0]};
        if (header.type.Value() != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", header.type.Value());
        }
        const u32 count = header.type3.count.Value();
        // The count field is one less than the number of dwords after the header, so a count of 0
        // is a packet of 2 dwords.
        const std::size_t size = std::size_t{count} + 2;
        if (size > ccb.size()) {
            ccb = NextPacket(ccb, size);
            break;
        }
        const PM4ItOpcode opcode = header.type3.opcode.Value();
        RequirePacketLength(PM4Ring::Constant, opcode, size);
        switch (opcode) {
        case PM4ItOpcode::Nop:
            break;
        case PM4ItOpcode::IndirectBufferConst: {
            const auto* ib = AsPacket<PM4CmdIndirectBuffer>(p);
            // Tested before the nested walker is created, so buffers that refer to each other in a
            // circle stop here instead of recursing without end.
            if (depth + 1 > MaxIndirectDepth) {
                LOG_CRITICAL(Render, "Unsupported ring input: indirect buffers nested deeper "
                                     "than {}",
                             MaxIndirectDepth);
                assert_fail_impl();
            }
            const u32 ib_size = ib->ib_size.Value();
            RequireGuestRange(ib->Address(), u64{ib_size} * 4, "constant indirect buffer");
            Task nested =
                ProcessCeUpdate({reinterpret_cast<const u32*>(ib->Address()), ib_size}, depth + 1);
            nested.Resume();
            // A nested walker runs only when resumed, so each of its yields is passed on as a
            // yield of this one. Without that, a counter wait inside the nested buffer would spin
            // here and the draw stream could not move on to release it.
            while (!nested.Done()) {
                co_yield {};
                nested.Resume();
            }
            break;
        }
        case PM4ItOpcode::WriteConstRam: {
            const auto* write = AsPacket<PM4WriteConstRam>(p);
            const u32 offset = write->offset.Value();
            const u32 bytes = ClipToConstantRam(offset, write->Size(), "WRITE_CONST_RAM");
            std::memcpy(heap.data() + offset, write->Data(), bytes);
            break;
        }
        case PM4ItOpcode::DumpConstRam: {
            const auto* dump = AsPacket<PM4DumpConstRam>(p);
            if (rasterizer != nullptr) {
                rasterizer->DrainDrawPipe(DrawPipeReason::ConstRam, __LINE__, "ProcessCeUpdate");
            }
            const u32 offset = dump->offset.Value();
            const u32 bytes = ClipToConstantRam(offset, dump->Size(), "DUMP_CONST_RAM");
            // A dump that starts beyond the constant RAM is clipped to zero bytes and leaves its
            // destination unchecked and unwritten.
            if (bytes != 0) {
                RequireGuestRange(dump->Address(), bytes, "DUMP_CONST_RAM destination");
                StoreGuest(rasterizer, dump->Address(), heap.data() + offset, bytes,
                           "DUMP_CONST_RAM destination");
            }
            break;
        }
        case PM4ItOpcode::IncrementCeCounter:
            ++cblock.ce_count;
            break;
        case PM4ItOpcode::WaitOnDeCounterDiff: {
            const u32 diff = AsPacket<PM4CmdWaitOnDeCounterDiff>(p)->diff;
            // The comparison is unsigned, so the wait holds while the constant count is ahead.
            // With ce_count 3, de_count 1 and diff 1 the difference wraps to a huge value; once
            // de_count reaches 3 it is 0 and the walk goes on. A diff of 0 is never met.
            while (cblock.de_count - cblock.ce_count >= diff) {
                // Looked at only while the wait is unmet, so a wait that is already satisfied
                // still passes after the draw stream has ended.
                if (cblock.draw_stream_ended) {
                    DropUnreleasableWait(diff);
                    co_return;
                }
                co_yield {};
            }
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), count + 1);
        }
        ccb = NextPacket(ccb, size);
    }
}

} // namespace AmdGpu

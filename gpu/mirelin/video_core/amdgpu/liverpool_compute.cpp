// The compute ring walker: executes one range of a mapped compute ring, advances the ring's
// read pointer in guest memory, keeps a packet cut by the end of a range until the next range
// completes it, and runs the ring's fences directly (every compute packet drains the draw pipe
// first, so nothing needs to wait in sequence with recorded draws).

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/platform.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {

namespace {

// Both ends are inclusive. SetShReg sends offsets in this range to the queue's own compute state,
// less the first one, so 0x204 becomes index 4; other offsets go to the shared register file.
constexpr u32 ComputeShRegFirst = 0x200;
constexpr u32 ComputeShRegLast = 0x250;
constexpr u32 IgnoredDmaRegister = 0x3022C;

// Runs call exactly once, with or without markers; the text is formatted only when markers are
// enabled. The format string is checked at run time, so it must suit two arguments, the vqueue
// number and the packet address, in that order.
template <typename F>
void WithMarker(RasterizerInterface& rasterizer, const char* format, u32 vqid, const void* packet,
                F&& call) {
    if (!rasterizer.HostMarkersEnabled()) {
        call();
        return;
    }
    rasterizer.ScopeMarkerBegin(fmt::format(fmt::runtime(format), vqid, packet), false);
    call();
    rasterizer.ScopeMarkerEnd(false);
}

// Dwords a packet occupies, from its header; 0 for the headers no ring accepts.
u32 PacketDwords(u32 header) {
    // The top two bits hold the packet type. For example, 0xC0031500 is type 3 with a count of 3,
    // which makes 5 dwords; the largest count gives 0x3FFF + 2.
    switch (header >> 30) {
    case 2:
        return 1;
    case 3:
        return ((header >> 16) & 0x3FFF) + 2;
    default:
        return 0;
    }
}

} // namespace

// Writes the fence value first and raises the interrupt second, so that a handler woken by the
// interrupt finds the value already in memory. The interrupt number is the pipe of the queue that
// ran the packet.
void Liverpool::SignalReleaseMem(const PM4CmdReleaseMem& release, u32 pipe_id) {
    const VAddr address = release.Address();
    // The value is held in 64 bits; a size of 4 stores its low half, as the host is little-endian.
    const auto store = [&](u64 value, u32 size) {
        RequireGuestRange(address, size, "RELEASE_MEM destination");
        StoreGuest(rasterizer, address, &value, size, "RELEASE_MEM destination");
    };
    switch (release.data_sel.Value()) {
    case DataSelect::Data32Low:
        store(release.DataDWord(), 4);
        break;
    case DataSelect::Data64:
        store(release.DataQWord(), 8);
        break;
    case DataSelect::GpuClock64:
        store(GetGpuClock64(), 8);
        break;
    case DataSelect::PerfCounter:
        store(GetGpuPerfCounter(), 8);
        break;
    case DataSelect::GdsMemStore:
        // Without a rasterizer there is nothing to copy from, so the store is skipped, but the
        // interrupt below is still handled.
        if (rasterizer != nullptr) {
            RequireGuestRange(address, u64{release.num_dw} * 4, "RELEASE_MEM destination");
            rasterizer->CopyBuffer(address, release.gds_index, u32{release.num_dw} * 4, false,
                                   true);
        }
        break;
    default:
        UNREACHABLE();
    }
    switch (release.int_sel.Value()) {
    case InterruptSelect::None:
        break;
    case InterruptSelect::IrqWhenWriteConfirm:
    case InterruptSelect::IrqUndocumented:
        Common::Singleton<Platform::IrqController>::Instance()->Signal(
            static_cast<Platform::InterruptId>(pipe_id));
        break;
    default:
        UNREACHABLE();
    }
}

// Walks either a range of the ring itself or, with is_indirect, a buffer that a packet points to.
// Only the ring form moves the read pointer and keeps cut packets. The span is a view and the
// walker can be suspended in the middle of it, so the words must stay in place until the task is
// done.
template <bool is_indirect>
Liverpool::Task Liverpool::ProcessCompute(std::span<const u32> acb, u32 slot, u32 depth) {
    const u32 vqid = slot + 1;
    // Keeps the full range, since acb shrinks as packets are consumed; DmaData needs it to tell
    // whether a copy lands inside the buffer being walked.
    const std::span<const u32> whole = acb;
    // Dispatches of this range whose dimensions come from a DMA source. DmaData adds entries and
    // DispatchDirect looks them up by header address; a nested walk starts with its own empty
    // list.
    std::vector<IndirectPatch> patches;
    patches.reserve(4);

    while (!acb.empty()) {
        ProcessCommands();
        if (rasterizer != nullptr) {
            rasterizer->DrainDrawPipe(DrawPipeReason::Compute, __LINE__, "ProcessCompute");
        }
        AscQueueInfo* q;
        {
            // The queue is looked up again for each packet because the ring can be unmapped while
            // the walker is suspended. The lock covers just the lookup.
            std::scoped_lock lock{asc_mutex};
            const Common::SlotId id{slot};
            q = asc_queues.is_live(id) ? &asc_queues[id] : nullptr;
        }
        if (q == nullptr) {
            LOG_ERROR(Render, "compute ring of vqueue {} was unmapped while it had work", vqid);
            co_return;
        }
        // Advances the game's view of the ring by the dwords consumed.
        const auto advance = [q](u32 dwords) {
            // The read pointer counts dwords and wraps at the ring size: in a ring of 1024 dwords,
            // 1020 plus 8 gives 4. An indirect buffer lies outside the ring, so there this does
            // nothing, and the outer walker counts just the packet that called it.
            if constexpr (!is_indirect) {
                *q->read_addr = (*q->read_addr + dwords) % q->ring_size_dw;
            }
        };

        const u32* p;
        std::size_t step;
        bool in_place = true;
        // Suppose 2 dwords of a 5-dword packet were kept. The size comes from the kept header, up
        // to 3 more are taken from this range, and step becomes 3, because the read pointer
        // already moved past the first 2 when they were saved.
        if (!is_indirect && q->tmp_dwords != 0) {
            // The packet began at the end of an earlier range; take its rest from this one.
            const u32 size = PacketDwords(q->tmp_packet[0]);
            const u32 take = std::min<u32>(size - q->tmp_dwords, static_cast<u32>(acb.size()));
            std::copy_n(acb.begin(), take, q->tmp_packet.begin() + q->tmp_dwords);
            q->tmp_dwords += take;
            acb = acb.subspan(take);
            if (q->tmp_dwords < size) {
                // Still incomplete: the range after this one holds more of it.
                advance(take);
                // The whole range has gone into the kept packet, so this ends the loop, and
                // tmp_dwords tells the next range where to continue.
                continue;
            }
            // Cleared before the packet runs, so that the next iteration reads from the range
            // again. The words themselves stay in tmp_packet, which p points to.
            q->tmp_dwords = 0;
            p = q->tmp_packet.data();
            step = take;
            in_place = false;
        } else {
            p = acb.data();
            const u32 size = PacketDwords(p[0]);
            if (size == 0) {
                UNREACHABLE_MSG("Invalid PM4 type {}", p[0] >> 30);
            }
            if (size > acb.size()) {
                // No later range continues an indirect buffer, so a packet cut by its end is not
                // kept, and the walk of that buffer ends.
                if constexpr (is_indirect) {
                    acb = NextPacket(acb, size);
                    break;
                } else {
                    if (size > AscQueueInfo::Pm4BufferSize) {
                        LOG_CRITICAL(Render,
                                     "Unsupported ring input: a packet of {} dwords is cut by the "
                                     "end of a compute range (at most {} can be kept)",
                                     size, AscQueueInfo::Pm4BufferSize);
                        assert_fail_impl();
                    }
                    const u32 rest = static_cast<u32>(acb.size());
                    std::copy_n(acb.begin(), rest, q->tmp_packet.begin());
                    q->tmp_dwords = rest;
                    // The kept dwords count as consumed at once, although the packet has yet to
                    // run.
                    advance(rest);
                    break;
                }
            }
            step = size;
        }

        const PM4Header header{.raw = p[0]};
        if (header.type.Value() == 2) {
            acb = acb.subspan(in_place ? step : 0);
            advance(static_cast<u32>(step));
            continue;
        }
        if (header.type.Value() != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", header.type.Value());
        }
        const u32 count = header.type3.count.Value();
        const PM4ItOpcode opcode = header.type3.opcode.Value();
        if (!IsOpcodeAccepted(PM4Ring::Compute, opcode)) {
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), count + 1);
        }
        RequirePacketLength(PM4Ring::Compute, opcode, std::size_t{count} + 2);

        switch (opcode) {
        case PM4ItOpcode::Nop:
        case PM4ItOpcode::EventWrite:
        case PM4ItOpcode::AcquireMem:
            break;
        case PM4ItOpcode::DispatchDirect: {
            const auto* dispatch = AsPacket<PM4CmdDispatchDirect>(p);
            const auto patch = std::find_if(patches.begin(), patches.end(),
                                            [p](const IndirectPatch& e) { return e.header == p; });
            // The dimensions in the packet are stale here, because DmaData recorded the copy meant
            // to fill them instead of doing it. The dispatch reads its 12 bytes, three dwords,
            // straight from the source of that copy.
            if (patch != patches.end()) {
                if (rasterizer != nullptr) {
                    rasterizer->DispatchIndirect(patch->indirect_addr, 0, 12);
                }
                break;
            }
            auto& cs = GetCsRegs();
            cs.dispatch_initiator = dispatch->dispatch_initiator;
            cs.dim_x = dispatch->dim_x;
            cs.dim_y = dispatch->dim_y;
            cs.dim_z = dispatch->dim_z;
            // The registers above are updated even when bit 0 of the initiator is clear; just the
            // dispatch itself is skipped.
            if (rasterizer != nullptr && (dispatch->dispatch_initiator & 1) != 0) {
                WithMarker(*rasterizer, "asc[{}]:{}:DispatchDirect", vqid, p,
                           [&] { rasterizer->DispatchDirect(); });
            }
            break;
        }
        case PM4ItOpcode::DispatchIndirect: {
            const auto* dispatch = AsPacket<PM4CmdDispatchIndirectMec>(p);
            // This test uses the initiator in the register state, as earlier packets left it, and
            // not a field of this packet.
            if (rasterizer != nullptr && (GetCsRegs().dispatch_initiator & 1) != 0) {
                WithMarker(*rasterizer, "asc[{}]:{}:DispatchIndirect", vqid, p, [&] {
                    rasterizer->DispatchIndirect(dispatch->Address(), 0, 12);
                });
            }
            break;
        }
        case PM4ItOpcode::WriteData: {
            const auto* write = AsPacket<PM4CmdWriteData>(p);
            if (rasterizer != nullptr) {
                // Pending host copies and deferred signals are finished before the store, so that
                // the write keeps its place after the work that precedes it in the ring.
                rasterizer->DrainDrawPipe(DrawPipeReason::Rasterizer, __LINE__, "WaitHostCopies");
                rasterizer->WaitHostCopies();
                rasterizer->WaitDeferredSignals();
            }
            const u32 dst_sel = write->dst_sel.Value();
            ASSERT(dst_sel == 2 || dst_sel == 5);
            // The store below writes one contiguous block, so a packet that wants all its dwords
            // at a single address is refused.
            if (write->wr_one_addr.Value() != 0) {
                UNREACHABLE();
            }
            RequireGuestRange(write->Address(), write->Size(), "WRITE_DATA destination");
            StoreGuest(rasterizer, write->Address(), write->Data(), write->Size(),
                       "WRITE_DATA destination");
            break;
        }
        case PM4ItOpcode::MemSemaphore: {
            const auto* sem = AsPacket<PM4CmdMemSemaphore>(p);
            bool seen = false;
            while (!StepMemSemaphore(*sem)) {
                // The first failed attempt leaves the flag false and each further one sets it
                // true, so it marks a wait that was resumed and still could not proceed. The
                // polling loops below follow the same pattern.
                g_wait_stalled = seen;
                seen = true;
                co_yield {};
            }
            break;
        }
        case PM4ItOpcode::WaitRegMem: {
            const auto* wait = AsPacket<PM4CmdWaitRegMem>(p);
            ASSERT(wait->engine.Value() == PM4CmdWaitRegMem::Engine::Me);
            const bool memory = wait->mem_space.Value() == PM4CmdWaitRegMem::MemSpace::Memory;
            // Checked once before polling, as the register number indexes reg_array directly in
            // the loop.
            if (!memory && wait->reg.Value() >= Regs::NumRegs) {
                LOG_CRITICAL(Render, "Unsupported ring input: WAIT_REG_MEM on register {:#x}, "
                                     "outside the register file",
                             wait->reg.Value());
                assert_fail_impl();
            }
            const VAddr address = wait->Address();
            bool seen = false;
            while (true) {
                u32 value;
                if (memory) {
                    // The range is checked at each poll, not just the first, since other code runs
                    // between polls and can change the guest's mappings.
                    RequireGuestRange(address, 4, "WAIT_REG_MEM poll address");
                    value = ReadGuest<u32>(address);
                } else {
                    value = regs.reg_array[wait->reg.Value()];
                }
                if (wait->TestValue(value)) {
                    break;
                }
                g_wait_stalled = seen;
                seen = true;
                co_yield {};
            }
            break;
        }
        case PM4ItOpcode::IndirectBuffer: {
            const auto* ib = AsPacket<PM4CmdIndirectBuffer>(p);
            if (depth + 1 > MaxIndirectDepth) {
                LOG_CRITICAL(Render, "Unsupported ring input: indirect buffers nested deeper "
                                     "than {}",
                             MaxIndirectDepth);
                assert_fail_impl();
            }
            // The nested walk uses the same slot and so the same queue. Its yields are passed on
            // one by one, which lets a wait inside the buffer suspend the whole ring.
            Task nested = ProcessCompute<true>(IndirectBufferWords(*ib, "indirect buffer"), slot,
                                               depth + 1);
            nested.Resume();
            while (!nested.Done()) {
                co_yield {};
                nested.Resume();
            }
            break;
        }
        case PM4ItOpcode::ReleaseMem: {
            // All of this comes before the fence is signalled, because the guest may read results
            // or reuse memory as soon as it sees the fence.
            if (rasterizer != nullptr) {
                rasterizer->DrainDrawPipe(DrawPipeReason::Rasterizer, __LINE__, "WaitHostCopies");
                rasterizer->WaitHostCopies();
                rasterizer->WaitDeferredSignals();
                rasterizer->ProcessDownloadImages();
            }
            SignalReleaseMem(*AsPacket<PM4CmdReleaseMem>(p), q->pipe_id);
            break;
        }
        case PM4ItOpcode::DmaData: {
            const auto* dma = AsPacket<PM4DmaData>(p);
            if (dma->dst_addr_lo == IgnoredDmaRegister || rasterizer == nullptr) {
                break;
            }
            ASSERT(dma->das.Value() == 0);
            const bool memory_to_memory =
                (dma->src_sel.Value() == DmaDataSrc::Memory ||
                 dma->src_sel.Value() == DmaDataSrc::MemoryUsingL2) &&
                (dma->dst_sel.Value() == DmaDataDst::Memory ||
                 dma->dst_sel.Value() == DmaDataDst::MemoryUsingL2);
            const VAddr dst = dma->DstAddress();
            const auto begin = reinterpret_cast<VAddr>(whole.data());
            const VAddr end = begin + whole.size_bytes();
            // Detects a copy that fills the three dimensions of a DispatchDirect in this same
            // range. If the header is at begin + 0x40, dst is begin + 0x44. The bounds and
            // alignment tests keep the read at dst - 4 inside the range; the mask compares type
            // and opcode and ignores the count, so 0xC0031500 matches.
            if (in_place && memory_to_memory && dma->num_bytes.Value() == 12 && dst > begin &&
                dst + 12 <= end && dst % 4 == 0 &&
                (*reinterpret_cast<const u32*>(dst - 4) & 0xC000FF00u) == 0xC0001500u) {
                // The copy is not carried out; the dispatch will take its dimensions from the
                // source address when the walk reaches it.
                patches.push_back({reinterpret_cast<const u32*>(dst - 4), dma->SrcAddress()});
                break;
            }
            ExecuteDmaData(*rasterizer, *dma);
            break;
        }
        case PM4ItOpcode::Rewind: {
            if (rasterizer == nullptr) {
                break;
            }
            bool seen = false;
            // Bit 31 of the packet's second dword is set by whoever finishes the commands that
            // follow. The acquire load keeps reads of those commands from being moved ahead of the
            // moment the bit is seen.
            while ((__atomic_load_n(p + 1, __ATOMIC_ACQUIRE) & 0x80000000u) == 0) {
                g_wait_stalled = seen;
                seen = true;
                co_yield {};
            }
            break;
        }
        case PM4ItOpcode::SetShReg: {
            const auto* set = AsPacket<PM4CmdSetData>(p);
            const u32 offset = set->reg_offset.Value();
            // The dwords after the header number count + 1, and the first is the register offset,
            // which leaves count values.
            const std::span<const u32> values{set->Data(), count};
            if (offset >= ComputeShRegFirst && offset <= ComputeShRegLast) {
                ASSERT(count <= 80);
                // The state belongs to one queue and is indexed by vqid, which is slot + 1, not by
                // slot.
                WriteRegisters(mapped_queues[vqid].cs_state, offset - ComputeShRegFirst, values);
            } else {
                WriteRegisters(regs, Regs::ShRegWordOffset + offset, values, &pipe_dirty);
                if (ChangesPipelineShRegisters(regs, offset, count)) {
                    ++gfx_pipeline_generation;
                }
                // Each hash is seeded with the previous checksum, so the result depends on the
                // order of the packets as well as their content. The length of count + 2 covers
                // the entire packet, header included.
                gfx_reg_checksum =
                    HashRegisterPacket(gfx_reg_checksum ^ 0xA5C0A5C0A5C0ull, p, count + 2);
            }
            break;
        }
        // The register write is not performed; the packet is logged and stepped over.
        case PM4ItOpcode::SetQueueReg: {
            const auto* set = AsPacket<PM4CmdSetQueueReg>(p);
            LOG_WARNING(Render, "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                        set->vqid.Value(), set->reg_offset.Value());
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), count + 1);
        }

        // A packet assembled in tmp_packet already had its dwords taken off acb, so removing step
        // again would skip the packets after it.
        if (in_place) {
            acb = acb.subspan(step);
        }
        // Moved after the packet has run, including its waits, so the game does not see ring space
        // as free while the packet there is still in use.
        advance(static_cast<u32>(step));
    }
}

// The template body is in this source file, so both forms are instantiated here for callers
// elsewhere to link against.
template Liverpool::Task Liverpool::ProcessCompute<false>(std::span<const u32>, u32, u32);
template Liverpool::Task Liverpool::ProcessCompute<true>(std::span<const u32>, u32, u32);

} // namespace AmdGpu

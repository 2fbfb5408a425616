// The graphics ring walker: executes one draw command buffer of a graphics submission.

#include <cstring>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/platform.h"
#include "shim/ps4_stats.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/bridge_calls.h"
#include "video_core/amdgpu/dcb_stats.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {

namespace {

// Opcodes whose effect does not need the draw pipe drained first.
constexpr bool IsPipelinedOpcode(PM4ItOpcode opcode) {
    // An opcode that is not listed gets the full drain, so leaving one out costs time but keeps
    // the order. Add an opcode only if its handler does not depend on queued draws having
    // finished.
    switch (static_cast<u32>(opcode)) {
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x15: case 0x16: case 0x20: case 0x24:
    case 0x25: case 0x26: case 0x27: case 0x28: case 0x2A: case 0x2C: case 0x2D: case 0x2F:
    case 0x35: case 0x37: case 0x38: case 0x3C: case 0x3F: case 0x42: case 0x46: case 0x47:
    case 0x48: case 0x50: case 0x58: case 0x68: case 0x69: case 0x76: case 0x79: case 0x85:
    case 0x86: case 0x9C: case 0x9D:
        return true;
    default:
        return false;
    }
}

// Both ends are inclusive, so the window holds 0x51 = 81 registers. ProcessGraphics subtracts the
// first offset to index the compute state.
constexpr u32 ComputeShRegFirst = 0x200;
constexpr u32 ComputeShRegLast = 0x250;
// SET_CONTEXT_REG offsets of the render-target registers that size hints follow.
constexpr u32 CbColor0BaseOffset = 0x318;
constexpr u32 CbColor0CmaskOffset = 0x31F;
// Distance between the registers of neighbouring colour targets: target 2 has its base at 0x318 +
// 30 = 0x336 and its CMASK at 0x31F + 30 = 0x33D.
constexpr u32 CbColorStride = 15;
constexpr u32 DbZInfoOffset = 0x10;

template <typename T>
T LoadGuest(VAddr address) {
    // The acquire load makes writes that the storing thread released before this value visible
    // too, and keeps a polling loop from reusing an old value.
    return __atomic_load_n(reinterpret_cast<const T*>(address), __ATOMIC_ACQUIRE);
}

// Used where a ring word may change while the walker waits on it.
u32 LoadWord(const u32* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

// Resumes the walk of an indirect buffer one level below `depth`; the depth is restored also when
// the nested walk ends with an exception.
void ResumeNested(Liverpool::Task& nested, u32 depth) {
    // The destructor puts the old depth back on a normal return and on unwinding alike.
    struct Level {
        u32 outer;
        ~Level() { g_dcb_depth = outer; }
    } level{depth};
    // Set on every resumption and not just the first, because other walks can run between two of
    // them and change the shared depth.
    g_dcb_depth = depth + 1;
    nested.Resume();
}

// Calls a draw or dispatch, wrapped in a host debug region when host markers are on.
template <typename F>
void WithMarker(RasterizerInterface& rasterizer, const char* format, const void* packet, F&& call) {
    if (!rasterizer.HostMarkersEnabled()) {
        call();
        return;
    }
    rasterizer.ScopeMarkerBegin(fmt::format(fmt::runtime(format), packet), false);
    call();
    rasterizer.ScopeMarkerEnd(false);
}

} // namespace

// Blocks in 1 ms slices until the label passes the packet's test. Returns false when a stop was
// requested, and the caller then ends its walk. The test sees only the low 32 bits of the 64-bit
// label.
bool Liverpool::WaitOnVoLabel(const PM4CmdWaitRegMem& wait, const u64* label) {
    // A flip that clears the label is a posted command: run the commands between short waits,
    // or the label could never change.
    const auto test = [&] { return wait.TestValue(static_cast<u32>(LoadGuest<u64>(
                                 reinterpret_cast<VAddr>(label)))); };
    while (!vo_port->WaitVoLabel(test, std::chrono::milliseconds{1})) {
        ProcessCommands();
        if (process_stop.stop_requested()) {
            return false;
        }
    }
    return true;
}

// Keeps the render-target size that the guest leaves in a NOP beside its register writes. `rest`
// must start at the SET_CONTEXT_REG packet itself, as word offsets are counted from its header.
// For example, a colour packet with count 11 is 13 words long, so the NOP header is word 13 and
// the size word 14.
void Liverpool::ApplySizeHint(const PM4CmdSetData& set, std::span<const u32> rest) {
    const u32 reg = set.reg_offset.Value();
    const u32 count = set.header.count.Value();
    // The hint NOP at the given word of the packet, when it lies wholly inside the DCB.
    const auto hint_at = [&](std::size_t word) -> const u32* {
        // Two words are needed, the NOP header and its value, hence the + 2 in the bound.
        if (word + 2 > rest.size() || rest[word] != PM4NopTwoDwords) {
            return nullptr;
        }
        return &rest[word + 1];
    };
    for (u32 n = 0; n < 8; ++n) {
        if (reg == CbColor0BaseOffset + CbColorStride * n) {
            if (count == 11 || count == 13 || count == 14) {
                const u32* hint = hint_at(count + 2);
                ASSERT_MSG(hint != nullptr, "NOP hint is missing in CB setup sequence");
                last_cb_extent[n].raw = *hint;
            } else {
                // Other lengths carry no hint, so the old extent is cleared; keeping it would give
                // the new target the size of the last one.
                last_cb_extent[n].raw = 0;
            }
            return;
        }
        if (reg == CbColor0CmaskOffset + CbColorStride * n) {
            // A CMASK write of another length leaves the extent as it is, unlike a base write,
            // since the target itself has not changed.
            if (count == 4) {
                const u32* hint = hint_at(count + 2);
                ASSERT_MSG(hint != nullptr, "NOP hint is missing in CB setup sequence");
                last_cb_extent[n].raw = *hint;
            }
            return;
        }
    }
    if (reg == DbZInfoOffset) {
        if (count == 8) {
            const u32* hint = hint_at(88 / 4);
            ASSERT_MSG(hint != nullptr, "NOP hint is missing in DB setup sequence");
            last_db_extent.raw = *hint;
        } else {
            last_db_extent.raw = 0;
        }
    }
}

// Writes a made-up counter value to every pair instead of a measured one, each with the top bit
// set. The slots are 16 bytes apart and only the first 8 bytes of each are written, so 8 pairs
// need 16 * 7 + 8 = 120 mapped bytes.
void Liverpool::DumpOcclusionCounters(VAddr address) {
    RequireGuestRange(address, u64{16} * (num_counter_pairs - 1) + 8, "occlusion counters");
    const u64 value = pixel_counter | 0x8000000000000000ull;
    for (u32 i = 0; i < num_counter_pairs; ++i) {
        StoreGuest(rasterizer, address + u64{16} * i, &value, sizeof(value), "occlusion counters");
    }
    // Grows after each dump, so a guest that subtracts a begin value from the next end value gets
    // 0x2FFFFFF, not zero, and takes the object as visible.
    pixel_counter += 0x2FFFFFF;
}

// Coroutine that walks one DCB packet by packet and yields when a wait cannot be met yet. For each
// packet it applies register writes, drains the draw pipe if the opcode needs that, runs the
// opcode's case, and steps on. A real `seq` marks an outer submission; nested indirect buffers
// pass NoSeq and so do no preparation or retirement of their own. The guest words behind both
// spans must stay readable until the task is done.
Liverpool::Task Liverpool::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb,
                                           u64 seq) {
    // Whatever set the registers outside the command buffers (a test, a state restore) counts
    // as a change.
    ++gfx_pipeline_generation;
    DrawPreparationInterface* prep = nullptr;
    // Preparation starts from the registers as they stand before the first packet, so it must
    // begin ahead of the loop.
    if (seq != NoSeq && rasterizer != nullptr) {
        prep = rasterizer->GetDrawPreparation();
        if (prep != nullptr) {
            prep->BeginSubmission(seq, regs, gfx_reg_checksum);
        }
    }
    // Taken once into the coroutine's own frame, since the global can differ after a yield.
    const u32 depth = g_dcb_depth;
    if (DcbStats::Enabled()) {
        DcbStats::ScanDcb(dcb, depth);
    }
    cblock.Reset();
    Task ce_task;
    // The constant engine runs first, until it ends or has to wait for the draw stream, so that
    // its early updates are in place for the first draws.
    if (!ccb.empty()) {
        ce_task = ProcessCeUpdate(ccb, 0);
        ce_task.Resume();
    }

    while (!dcb.empty()) {
        // Posted commands are served between packets, so a long buffer does not hold them up.
        ProcessCommands();

        const u32* p = dcb.data();
        const PM4Header header{.raw = p[0]};
        const u32 type = header.type.Value();
        if (type == 0) {
            UNREACHABLE_MSG("Unimplemented PM4 type 0, base reg: {}, size: {}",
                            header.type0.base.Value(), header.type0.NumWords());
        }
        if (type == 1) {
            UNREACHABLE_MSG("Wrong PM4 type {}", type);
        }
        if (type == 2) {
            // A type 2 packet is a single filler word without a body.
            dcb = NextPacket(dcb, 1);
            continue;
        }

        const u32 count = header.type3.count.Value();
        // The header word plus count + 1 body words: a count of 0 is a packet of 2 words.
        const std::size_t size = std::size_t{count} + 2;
        if (size > dcb.size()) {
            // Cut at the end of the buffer: logged, and the walk ends.
            dcb = NextPacket(dcb, size);
            break;
        }
        const PM4ItOpcode opcode = header.type3.opcode.Value();
        if (!IsOpcodeAccepted(PM4Ring::Graphics, opcode)) {
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), count + 1);
        }
        // The cases below cast the words to packet structs, so a packet too short for its opcode
        // has to be stopped before the switch.
        RequirePacketLength(PM4Ring::Graphics, opcode, size);

        // Register effects are applied here for all packets. That is why several cases below only
        // break, and why a draw sees every register set before it.
        ApplyGraphicsRegisterPacket(regs, reinterpret_cast<const PM4Type3Header*>(p),
                                    gfx_reg_checksum, &pipe_dirty);
        if (ChangesPipelineRegisters(regs, reinterpret_cast<const PM4Type3Header*>(p))) {
            // A new generation tells later draws that pipeline registers may differ; packets that
            // leave those alone do not raise it.
            ++gfx_pipeline_generation;
        }
        if (rasterizer != nullptr && !IsPipelinedOpcode(opcode)) {
            // Drain first, then wait for the deferred signals, so the handler runs with both the
            // earlier draws and their fences behind it.
            rasterizer->DrainDrawPipe(static_cast<u32>(opcode), __LINE__, "ProcessGraphics");
            rasterizer->WaitDeferredSignals();
        }

        // Words to advance after the switch. Only COND_EXEC raises it above the packet's own size.
        std::size_t step = size;
        switch (opcode) {
        case PM4ItOpcode::Nop: {
            const auto* nop = AsPacket<PM4CmdNop>(p);
            if (!nop->HasPayloadType()) {
                break;
            }
            const bool markers = guest_markers_enabled && rasterizer != nullptr;
            switch (nop->GetPayloadType()) {
            case PM4CmdNop::PayloadType::DebugMarkerPush:
                if (markers) {
                    rasterizer->ScopeMarkerBegin(nop->MarkerText(), true);
                }
                break;
            case PM4CmdNop::PayloadType::DebugMarkerPop:
                if (markers) {
                    rasterizer->ScopeMarkerEnd(true);
                }
                break;
            case PM4CmdNop::PayloadType::PatchedFlip:
                HandOverFlip(p);
                break;
            case PM4CmdNop::PayloadType::DebugColorMarkerPush:
                if (markers) {
                    // The colour is the u32 at byte 8 + 2 x count, inside the packet.
                    const std::size_t color_byte = 8 + std::size_t{count} * 2;
                    u32 color = 0;
                    // With count 3 the colour is at byte 14 and ends at 18, inside the 20-byte
                    // packet. With count 1 it would end at 14 of 12 bytes, so it stays 0. Byte 14
                    // is not a multiple of 4, hence the memcpy.
                    if (color_byte + 4 <= size * 4) {
                        std::memcpy(&color, reinterpret_cast<const u8*>(p) + color_byte, 4);
                    }
                    rasterizer->ScopedMarkerInsertColor(nop->MarkerText(), color, true);
                }
                break;
            default:
                break;
            }
            break;
        }
        case PM4ItOpcode::SetBase: {
            const auto* set_base = AsPacket<PM4CmdSetBase>(p);
            ASSERT(set_base->base_index.Value() == PM4CmdSetBase::BaseIndex::DrawIndexIndirPatchTable);
            // Kept for the indirect draws and dispatches that follow; their packets carry only an
            // offset from this address.
            indirect_args_addr = set_base->Address();
            break;
        }
        case PM4ItOpcode::DispatchDirect: {
            const auto* dispatch = AsPacket<PM4CmdDispatchDirect>(p);
            // The dimensions are stored even when nothing is dispatched, so the compute registers
            // match what the ring has set. Bit 0 of the initiator decides whether the dispatch
            // runs.
            auto& cs = GetCsRegs();
            cs.dispatch_initiator = dispatch->dispatch_initiator;
            cs.dim_x = dispatch->dim_x;
            cs.dim_y = dispatch->dim_y;
            cs.dim_z = dispatch->dim_z;
            if (rasterizer != nullptr && (dispatch->dispatch_initiator & 1) != 0) {
                WithMarker(*rasterizer, "gfx:{}:DispatchDirect", p,
                           [&] { rasterizer->DispatchDirect(); });
            }
            break;
        }
        case PM4ItOpcode::DispatchIndirect: {
            const auto* dispatch = AsPacket<PM4CmdDispatchIndirect>(p);
            // Here the initiator comes from the compute registers, not from the packet. The 12
            // bytes are the three u32 group counts.
            if (rasterizer != nullptr && (GetCsRegs().dispatch_initiator & 1) != 0) {
                WithMarker(*rasterizer, "gfx:{}:DispatchIndirect", p, [&] {
                    rasterizer->DispatchIndirect(indirect_args_addr, dispatch->data_offset, 12);
                });
            }
            break;
        }
        case PM4ItOpcode::SetPredication: {
            static bool warned = false;
            // Warned about once per process, as a guest may send the packet every frame.
            if (!warned) {
                warned = true;
                LOG_WARNING(Render, "Unimplemented IT_SET_PREDICATION");
            }
            break;
        }
        case PM4ItOpcode::CondExec: {
            const auto* cond = AsPacket<PM4CmdCondExec>(p);
            if (cond->command.Value() != 0) {
                LOG_WARNING(Render, "IT_COND_EXEC used a reserved command");
            }
            RequireGuestRange(cond->Address(), 1, "COND_EXEC flag");
            if (ReadGuest<u8>(cond->Address()) == 0) {
                // A zero flag also skips the next exec_count words. A 4-word packet with
                // exec_count 10 moves the walk by 14 words, and none of the skipped packets
                // touches the registers.
                step = size + cond->exec_count.Value();
            }
            break;
        }
        case PM4ItOpcode::DrawIndexAuto:
        case PM4ItOpcode::DrawIndex2:
        case PM4ItOpcode::DrawIndexOffset2: {
            if (rasterizer == nullptr) {
                break;
            }
            const bool indexed = opcode != PM4ItOpcode::DrawIndexAuto;
            const u32 index_offset = opcode == PM4ItOpcode::DrawIndexOffset2
                                         ? AsPacket<PM4CmdDrawIndexOffset2>(p)->index_offset
                                         : 0;
            const char* label = opcode == PM4ItOpcode::DrawIndexAuto ? "gfx:{}:DrawIndexAuto"
                                : opcode == PM4ItOpcode::DrawIndex2  ? "gfx:{}:DrawIndex2"
                                                                     : "gfx:{}:DrawIndexOffset2";
            // Takes the next prepared draw in ring order. Exactly the three opcodes of this case
            // consume one; indirect draws do not, and the preparation must count the same way or
            // the draws fall out of step. Null means that the rasterizer gets no prepared state.
            const PreparedDraw* prepared = prep != nullptr ? prep->NextDraw() : nullptr;
            WithMarker(*rasterizer, label, p,
                       [&] { rasterizer->Draw(indexed, index_offset, prepared); });
            break;
        }
        case PM4ItOpcode::DrawIndirect:
        case PM4ItOpcode::DrawIndexIndirect: {
            if (rasterizer == nullptr) {
                break;
            }
            const auto* draw = AsPacket<PM4CmdDrawIndirect>(p);
            const bool indexed = opcode == PM4ItOpcode::DrawIndexIndirect;
            WithMarker(*rasterizer, indexed ? "gfx:{}:DrawIndexIndirect" : "gfx:{}:DrawIndirect",
                       p, [&] {
                           // One draw with a fixed argument size: five u32 values, 20 bytes, when
                           // indexed and four, 16 bytes, when not. The 0 stands for no count
                           // address.
                           rasterizer->DrawIndirect(
                               indexed, indirect_args_addr, draw->data_offset, indexed ? 20 : 16,
                               1, 0, static_cast<u16>(draw->base_vtx_loc.Value()),
                               static_cast<u16>(draw->start_inst_loc.Value()));
                       });
            break;
        }
        case PM4ItOpcode::DrawIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectMulti: {
            if (rasterizer == nullptr) {
                break;
            }
            const auto* draw = AsPacket<PM4CmdDrawIndirectMulti>(p);
            const bool indexed = opcode == PM4ItOpcode::DrawIndexIndirectMulti;
            WithMarker(*rasterizer,
                       indexed ? "gfx:{}:DrawIndexIndirectMulti" : "gfx:{}:DrawIndirectMulti", p,
                       [&] {
                           // As for the single form, but the guest chooses the stride and the
                           // number of draws.
                           rasterizer->DrawIndirect(
                               indexed, indirect_args_addr, draw->data_offset, draw->stride,
                               draw->count, 0, static_cast<u16>(draw->base_vtx_loc.Value()),
                               static_cast<u16>(draw->start_inst_loc.Value()));
                       });
            break;
        }
        case PM4ItOpcode::DrawIndirectCountMulti:
        case PM4ItOpcode::DrawIndexIndirectCountMulti: {
            if (rasterizer == nullptr) {
                break;
            }
            const auto* draw = AsPacket<PM4CmdDrawIndirectCountMulti>(p);
            const bool indexed = opcode == PM4ItOpcode::DrawIndexIndirectCountMulti;
            // When the count is not indirect the address is passed as 0, so a leftover value in
            // the packet is not read as a counter.
            const VAddr count_addr =
                draw->count_indirect_enable.Value() != 0 ? draw->count_addr.Value() : 0;
            WithMarker(*rasterizer,
                       indexed ? "gfx:{}:DrawIndexIndirectCountMulti"
                               : "gfx:{}:DrawIndirectCountMulti",
                       p, [&] {
                           rasterizer->DrawIndirect(
                               indexed, indirect_args_addr, draw->data_offset, draw->stride,
                               draw->count, count_addr,
                               static_cast<u16>(draw->base_vtx_loc.Value()),
                               static_cast<u16>(draw->start_inst_loc.Value()));
                       });
            break;
        }
        case PM4ItOpcode::StrmoutBufferUpdate: {
            const auto* update = AsPacket<PM4CmdStrmoutBufferUpdate>(p);
            static constexpr const char* SourceNames[] = {"BufferOffset",
                                                          "VgtStrmoutBufferFilledSize",
                                                          "SrcAddress", "None"};
            // Only logged. The mask keeps the index inside the table of four names.
            LOG_WARNING(Render_Vulkan,
                        "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, "
                        "source_select = {}, buffer_select = {}",
                        update->update_memory.Value(),
                        SourceNames[static_cast<u32>(update->source_select.Value()) & 3],
                        update->buffer_select.Value());
            break;
        }
        case PM4ItOpcode::MemSemaphore: {
            const auto* sem = AsPacket<PM4CmdMemSemaphore>(p);
            bool seen = false;
            // Each failed try yields to the other queues. g_wait_stalled is false on the first
            // yield and true from the second on, which tells a fresh wait from one that was
            // resumed without progress.
            while (!StepMemSemaphore(*sem)) {
                g_wait_stalled = seen;
                seen = true;
                co_yield {};
            }
            break;
        }
        case PM4ItOpcode::WaitRegMem: {
            const auto* wait = AsPacket<PM4CmdWaitRegMem>(p);
            const bool memory = wait->mem_space.Value() == PM4CmdWaitRegMem::MemSpace::Memory;
            const VAddr address = wait->Address();
            // The register index comes from the ring and is used on reg_array below, so it is
            // checked against the size of the register file first.
            if (!memory && wait->reg.Value() >= Regs::NumRegs) {
                LOG_CRITICAL(Render, "Unsupported ring input: WAIT_REG_MEM on register {:#x}, "
                                     "outside the register file",
                             wait->reg.Value());
                assert_fail_impl();
            }
            if (memory && vo_port != nullptr &&
                vo_port->IsVoLabel(reinterpret_cast<const u64*>(address))) {
                // True when every outstanding submission belongs to the graphics queue. No other
                // queue could then use a yield, so blocking on the label is cheaper than polling;
                // otherwise the wait goes on to the loop below.
                bool graphics_only;
                {
                    auto& queue = mapped_queues[GfxQueueId];
                    std::scoped_lock lock{queue.m_access};
                    graphics_only = queue.submits.size() == num_submits;
                }
                if (graphics_only) {
                    if (rasterizer != nullptr) {
                        // Work still in the pipe could hold the flip that changes the label, so it
                        // is flushed before the thread blocks.
                        rasterizer->DrainDrawPipe(static_cast<u32>(opcode), __LINE__,
                                                  "ProcessGraphics");
                    }
                    if (!WaitOnVoLabel(*wait, reinterpret_cast<const u64*>(address))) {
                        co_return;
                    }
                    break;
                }
            }
            if (memory && !Ps4Toggle::Disabled(Ps4Toggle::PendingFenceWaits)) {
                u32 pending = 0;
                // A queued fence that will satisfy the wait counts as done, since later draws
                // enter the pipe behind it and keep their order. If its value fails the test, the
                // normal poll follows.
                if (PendingFenceValue(address, pending) && wait->TestValue(pending)) {
                    break;
                }
            }
            bool seen = false;
            while (true) {
                u32 value;
                if (memory) {
                    RequireGuestRange(address, 4, "WAIT_REG_MEM poll address");
                    value = ReadGuest<u32>(address);
                } else {
                    value = regs.reg_array[wait->reg.Value()];
                }
                if (wait->TestValue(value)) {
                    break;
                }
                if (rasterizer != nullptr && !rasterizer->DrawPipeIdle()) {
                    // The awaited value may be written by a task still in the pipe, so the pipe is
                    // emptied and the value read again before anything yields.
                    rasterizer->DrainDrawPipe(static_cast<u32>(opcode), __LINE__,
                                              "ProcessGraphics");
                    continue;
                }
                g_wait_stalled = seen;
                seen = true;
                co_yield {};
            }
            break;
        }
        case PM4ItOpcode::IndirectBuffer: {
            const auto* ib = AsPacket<PM4CmdIndirectBuffer>(p);
            // Stops a buffer that calls itself, directly or through others, before it uses up
            // memory.
            if (depth + 1 > MaxIndirectDepth) {
                LOG_CRITICAL(Render, "Unsupported ring input: indirect buffers nested deeper "
                                     "than {}",
                             MaxIndirectDepth);
                assert_fail_impl();
            }
            // No CCB and NoSeq: the nested walk shares the registers but not the submission's
            // preparation or retirement.
            Task nested = ProcessGraphics(IndirectBufferWords(*ib, "indirect buffer"), {}, NoSeq);
            ResumeNested(nested, depth);
            while (!nested.Done()) {
                // A wait inside the nested buffer is passed up one level at a time, so the
                // scheduler sees the whole submission yield.
                co_yield {};
                ResumeNested(nested, depth);
            }
            break;
        }
        case PM4ItOpcode::CopyData: {
            const auto* copy = AsPacket<PM4CmdCopyData>(p);
            LOG_WARNING(Render,
                        "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, "
                        "wr_confirm = {}, engine_sel = {}",
                        static_cast<u32>(copy->src_sel.Value()),
                        static_cast<u32>(copy->dst_sel.Value()), copy->count_sel.Value(),
                        copy->wr_confirm.Value(), static_cast<u32>(copy->engine_sel.Value()));
            break;
        }
        case PM4ItOpcode::EventWrite: {
            const auto* event = AsPacket<PM4CmdEventWrite>(p);
            LOG_DEBUG(Render, "Encountered EventWrite: event_type = {}, event_index = {}",
                      NameOf(event->event_type.Value()), NameOf(event->event_index.Value()));
            // The only event with an effect here; the others are just logged.
            if (event->event_type.Value() == EventType::PixelPipeStatDump &&
                event->event_index.Value() == EventIndex::ZpassDone) {
                // The address takes words 2 and 3, and an event packet may be as short as 2 words.
                if (size < 4) {
                    LOG_CRITICAL(Render, "Unsupported ring input: occlusion dump without an "
                                         "address");
                    assert_fail_impl();
                }
                DumpOcclusionCounters(event->Address());
            }
            break;
        }
        case PM4ItOpcode::Rewind: {
            if (rasterizer == nullptr) {
                break;
            }
            bool seen = false;
            // The guest sets bit 31 of the word after the header when the packets behind it are
            // ready. The word is loaded afresh each time and the walk does not go past it before.
            while ((LoadWord(p + 1) & 0x80000000u) == 0) {
                g_wait_stalled = seen;
                seen = true;
                co_yield {};
            }
            break;
        }
        case PM4ItOpcode::SetContextReg:
            // The register values are already in place; what is left is the size hint, which may
            // lie behind the packet, so the rest of the DCB is passed.
            ApplySizeHint(*AsPacket<PM4CmdSetData>(p), dcb);
            break;
        case PM4ItOpcode::SetShReg: {
            const auto* set = AsPacket<PM4CmdSetData>(p);
            const u32 offset = set->reg_offset.Value();
            // Compute registers also go to the graphics queue's own compute state, rebased to 0:
            // offset 0x204 lands at index 4. Graphics shader registers need nothing more.
            if (offset >= ComputeShRegFirst && offset <= ComputeShRegLast) {
                ASSERT(count < 81);
                WriteRegisters(mapped_queues[GfxQueueId].cs_state, offset - ComputeShRegFirst,
                               {set->Data(), count});
            }
            break;
        }
        case PM4ItOpcode::IncrementDeCounter:
            // Counts draw-engine progress, which the constant engine's waits and the next case
            // compare against.
            ++cblock.de_count;
            break;
        case PM4ItOpcode::WaitOnCeCounter:
            // Holds until the constant engine is ahead of the draw engine: with both counts at 1
            // it is resumed, and at 2 against 1 the wait ends. A missing or finished constant
            // engine cannot advance the count, so the wait is then passed over.
            while (cblock.ce_count <= cblock.de_count && ce_task.Valid() && !ce_task.Done() &&
                   !process_stop.stop_requested()) {
                ce_task.Resume();
                // The constant engine yields only in a wait for the draw stream, which does not
                // move while it waits here: when this wait still holds after a resumption, the
                // constant engine's can never be released, and it drops the rest of its buffer
                // on the next one instead of both waiting forever.
                cblock.draw_stream_waiting = true;
            }
            cblock.draw_stream_waiting = false;
            break;
        case PM4ItOpcode::EventWriteEop:
            HandOverEop(p);
            break;
        case PM4ItOpcode::EventWriteEos:
            HandOverEos(p);
            break;
        case PM4ItOpcode::WriteData:
            HandOverWriteData(p);
            break;
        case PM4ItOpcode::DmaData:
            HandOverDmaData(p);
            break;
        case PM4ItOpcode::GetLodStats:
            LOG_WARNING(Render_Vulkan, "Unimplemented IT_GET_LOD_STATS");
            break;
        case PM4ItOpcode::ClearState:
        case PM4ItOpcode::IndexBufferSize:
        case PM4ItOpcode::IndexBase:
        case PM4ItOpcode::ContextControl:
        case PM4ItOpcode::IndexType:
        case PM4ItOpcode::NumInstances:
        case PM4ItOpcode::PfpSyncMe:
        case PM4ItOpcode::AcquireMem:
        case PM4ItOpcode::SetConfigReg:
        case PM4ItOpcode::SetUconfigReg:
            // Their register effects, if any, were applied before the switch.
            break;
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), count + 1);
        }
        // All views into the packet end here; the next round reads from the new front.
        dcb = NextPacket(dcb, step);
    }

    if (ce_task.Valid()) {
        // A constant engine left unfinished by its DCB runs to its end; a wait on the draw
        // stream that can no longer be released drops the rest of it.
        cblock.draw_stream_ended = true;
        // A stop request ends the loop early, so shutdown does not depend on the constant engine
        // finishing.
        while (!ce_task.Done() && !process_stop.stop_requested()) {
            ce_task.Resume();
        }
        ce_task.Destroy();
    }
    // Done only by the outer walk, after all its packets and nested buffers.
    if (seq != NoSeq && rasterizer != nullptr) {
        rasterizer->RetireSubmission();
    }
    if (prep != nullptr) {
        prep->EndSubmission();
    }
    if (seq != NoSeq && Ps4Stats::enabled) {
        ++Ps4Stats::submissions;
        u64 user_us = 0;
        u64 sys_us = 0;
        Bridge::ThreadCpuTimes(user_us, sys_us);
        // Assigned, not added, unlike the submission count above.
        Ps4Stats::gpu_user_us = user_us;
        Ps4Stats::gpu_sys_us = sys_us;
    }
}

} // namespace AmdGpu

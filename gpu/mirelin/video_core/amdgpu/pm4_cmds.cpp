/*
 * Pins the byte layout of the PM4 packet structures at compile time and holds the tables that
 * describe each opcode: its name, the rings that accept it and its smallest length. The opcode
 * queries go through FindOpcode, which turns the opcode byte into a table row with one array read.
 * A walker can ask IsOpcodeAccepted and MinPacketDwords before it reads a packet through its
 * structure, and use NextPacket to step past it. The remaining methods decode addresses and wait
 * conditions from a packet's fields. The tables are constant, so the queries share no changing
 * state.
 */
#include "video_core/amdgpu/pm4_cmds.h"

#include <array>
#include <cstddef>

#include "common/assert.h"
#include "common/log.h"

namespace AmdGpu {

// Guest-visible layout: every field sits at the byte offset the guest writes it to.
#define PM4_AT(type, field, offset) static_assert(offsetof(type, field) == (offset))

// A structure laid over guest memory reads wrong fields as soon as a member is added, resized or
// reordered, so a mismatch stops the build here. The sizes also feed the minimum lengths in
// OPCODES through Of.
static_assert(sizeof(PM4CmdNop) == 8);
PM4_AT(PM4CmdNop, data_block, 4);
// No total size is pinned for this structure, only where its fields start; the register values
// begin after two dwords.
PM4_AT(PM4CmdSetData, reg_offset, 4);
PM4_AT(PM4CmdSetData, data_start, 8);
PM4_AT(PM4CmdSetQueueReg, data_start, 8);
static_assert(sizeof(PM4CmdSetBase) == 16);
PM4_AT(PM4CmdSetBase, address0, 8);
PM4_AT(PM4CmdSetBase, address1, 12);
static_assert(sizeof(PM4CmdIndirectBuffer) == 16);
PM4_AT(PM4CmdIndirectBuffer, ibase_hi, 8);
PM4_AT(PM4CmdIndirectBuffer, ib_size, 12);
static_assert(sizeof(PM4CmdDrawIndexType) == 8);
static_assert(sizeof(PM4CmdDrawIndexBase) == 12);
PM4_AT(PM4CmdDrawIndexBase, addr_hi, 8);
static_assert(sizeof(PM4CmdDrawIndexBufferSize) == 8);
static_assert(sizeof(PM4CmdDrawNumInstances) == 8);
static_assert(sizeof(PM4CmdDrawIndex2) == 24);
PM4_AT(PM4CmdDrawIndex2, index_base_lo, 8);
PM4_AT(PM4CmdDrawIndex2, index_count, 16);
PM4_AT(PM4CmdDrawIndex2, draw_initiator, 20);
static_assert(sizeof(PM4CmdDrawIndexOffset2) == 20);
PM4_AT(PM4CmdDrawIndexOffset2, index_offset, 8);
PM4_AT(PM4CmdDrawIndexOffset2, draw_initiator, 16);
static_assert(sizeof(PM4CmdDrawIndexAuto) == 12);
PM4_AT(PM4CmdDrawIndexAuto, draw_initiator, 8);
static_assert(sizeof(PM4CmdDrawIndirect) == 20);
PM4_AT(PM4CmdDrawIndirect, base_vtx_loc, 8);
PM4_AT(PM4CmdDrawIndirect, start_inst_loc, 12);
PM4_AT(PM4CmdDrawIndirect, draw_initiator, 16);
static_assert(sizeof(PM4CmdDrawIndirectMulti) == 28);
// The count variant below has an extra dword at 16, draw_index_loc, which moves count from 16 to
// 20. The two layouts can't be read through each other.
PM4_AT(PM4CmdDrawIndirectMulti, count, 16);
PM4_AT(PM4CmdDrawIndirectMulti, stride, 20);
PM4_AT(PM4CmdDrawIndirectMulti, draw_initiator, 24);
static_assert(sizeof(PM4CmdDrawIndirectCountMulti) == 40);
PM4_AT(PM4CmdDrawIndirectCountMulti, draw_index_loc, 16);
PM4_AT(PM4CmdDrawIndirectCountMulti, count, 20);
PM4_AT(PM4CmdDrawIndirectCountMulti, count_addr, 24);
PM4_AT(PM4CmdDrawIndirectCountMulti, stride, 32);
PM4_AT(PM4CmdDrawIndirectCountMulti, draw_initiator, 36);
static_assert(sizeof(PM4CmdDispatchDirect) == 20);
PM4_AT(PM4CmdDispatchDirect, dim_x, 4);
PM4_AT(PM4CmdDispatchDirect, dispatch_initiator, 16);
static_assert(sizeof(PM4CmdDispatchIndirect) == 12);
PM4_AT(PM4CmdDispatchIndirect, dispatch_initiator, 8);
// One dword longer than PM4CmdDispatchIndirect, which moves dispatch_initiator from byte 8 to 12.
// MinPacketDwords has to tell the two apart by ring.
static_assert(sizeof(PM4CmdDispatchIndirectMec) == 16);
PM4_AT(PM4CmdDispatchIndirectMec, dispatch_initiator, 12);
PM4_AT(PM4CmdEventWrite, event_control, 4);
PM4_AT(PM4CmdEventWrite, address, 8);
static_assert(sizeof(PM4CmdEventWriteEos) == 20);
PM4_AT(PM4CmdEventWriteEos, address_lo, 8);
PM4_AT(PM4CmdEventWriteEos, cmd_info, 12);
PM4_AT(PM4CmdEventWriteEos, data, 16);
static_assert(sizeof(PM4CmdEventWriteEop) == 24);
PM4_AT(PM4CmdEventWriteEop, address_lo, 8);
PM4_AT(PM4CmdEventWriteEop, data_control, 12);
PM4_AT(PM4CmdEventWriteEop, data_lo, 16);
PM4_AT(PM4CmdEventWriteEop, data_hi, 20);
static_assert(sizeof(PM4CmdReleaseMem) == 28);
PM4_AT(PM4CmdReleaseMem, dw2, 8);
PM4_AT(PM4CmdReleaseMem, address_lo, 12);
PM4_AT(PM4CmdReleaseMem, address_hi, 16);
// The dword at byte 20 has two readings: data_lo starts there, and so does gds_index, with num_dw
// following at byte 22. Only one reading applies to a given packet.
PM4_AT(PM4CmdReleaseMem, data_lo, 20);
PM4_AT(PM4CmdReleaseMem, gds_index, 20);
PM4_AT(PM4CmdReleaseMem, num_dw, 22);
PM4_AT(PM4CmdReleaseMem, data_hi, 24);
static_assert(sizeof(PM4CmdWaitRegMem) == 28);
PM4_AT(PM4CmdWaitRegMem, poll_addr_lo_raw, 8);
PM4_AT(PM4CmdWaitRegMem, poll_addr_hi, 12);
PM4_AT(PM4CmdWaitRegMem, ref, 16);
PM4_AT(PM4CmdWaitRegMem, mask, 20);
PM4_AT(PM4CmdWaitRegMem, poll_interval, 24);
// The address takes bytes 8 to 15, so the data starts at dword 4, which is the value of
// WriteDataHeader below.
PM4_AT(PM4CmdWriteData, addr64, 8);
PM4_AT(PM4CmdWriteData, data_start, 16);
static_assert(sizeof(PM4DmaData) == 28);
PM4_AT(PM4DmaData, src_addr_lo, 8);
PM4_AT(PM4DmaData, src_addr_hi, 12);
PM4_AT(PM4DmaData, dst_addr_lo, 16);
PM4_AT(PM4DmaData, dst_addr_hi, 20);
PM4_AT(PM4DmaData, command, 24);
static_assert(sizeof(PM4CmdMemSemaphore) == 12);
static_assert(sizeof(PM4CmdCondExec) == 16);
PM4_AT(PM4CmdCondExec, exec_count, 12);
static_assert(sizeof(PM4CmdRewind) == 8);
static_assert(sizeof(PM4CmdCopyData) == 24);
PM4_AT(PM4CmdCopyData, src_addr_lo, 8);
PM4_AT(PM4CmdCopyData, dst_addr_lo, 16);
static_assert(sizeof(PM4CmdStrmoutBufferUpdate) == 24);
PM4_AT(PM4CmdStrmoutBufferUpdate, dst_address_hi, 12);
PM4_AT(PM4CmdStrmoutBufferUpdate, buffer_offset, 16);
PM4_AT(PM4CmdStrmoutBufferUpdate, src_address_hi, 20);
PM4_AT(PM4WriteConstRam, data_start, 8);
static_assert(sizeof(PM4DumpConstRam) == 20);
PM4_AT(PM4DumpConstRam, num_dw, 8);
PM4_AT(PM4DumpConstRam, addr_lo, 12);
PM4_AT(PM4DumpConstRam, addr_hi, 16);
static_assert(sizeof(PM4CmdWaitOnDeCounterDiff) == 8);

#undef PM4_AT

namespace {

// One bit per ring, at the position of the ring's enumerator. IsOpcodeAccepted builds its mask
// with the same shift, and a u8 has room for ring values 0 to 7 only.
constexpr u8 Dcb = 1 << static_cast<u32>(PM4Ring::Graphics);
constexpr u8 Acb = 1 << static_cast<u32>(PM4Ring::Compute);
constexpr u8 Ccb = 1 << static_cast<u32>(PM4Ring::Constant);

// What a walker needs to know about an opcode before it looks at the packet body. A rings value of
// 0 marks an opcode that has a name for log lines but is accepted on no ring.
struct OpcodeRow {
    PM4ItOpcode opcode;
    std::string_view name;
    u8 rings;       // rings whose walkers accept the opcode
    u8 min_dwords;  // header included: every field a walker reads lies inside
};

// Dwords of a packet structure, header included.
template <typename T>
constexpr u8 Of() {
    // Without this check the division would round down and the minimum length would leave out the
    // last bytes of the structure. PM4CmdReleaseMem has 28 bytes, which gives 7 dwords.
    static_assert(sizeof(T) % 4 == 0);
    return static_cast<u8>(sizeof(T) / 4);
}
// WRITE_DATA up to its address; the data that follows may be empty.
constexpr u8 WriteDataHeader = 4;

using Op = PM4ItOpcode;
// Rows may stand in any order, since OPCODE_INDEX finds them by opcode. An opcode must appear
// once: with two rows the later one would silently win. Rows with a literal 2 ask for the header
// and one more dword, so code that reads further into such a packet has to check the length
// itself. Changing a structure that appears in Of changes the accepted packet length with it.
constexpr std::array OPCODES{
    OpcodeRow{Op::Nop, "Nop", Dcb | Acb | Ccb, 2},
    OpcodeRow{Op::SetBase, "SetBase", Dcb, Of<PM4CmdSetBase>()},
    OpcodeRow{Op::ClearState, "ClearState", Dcb, 2},
    OpcodeRow{Op::IndexBufferSize, "IndexBufferSize", Dcb, Of<PM4CmdDrawIndexBufferSize>()},
    OpcodeRow{Op::DispatchDirect, "DispatchDirect", Dcb | Acb, Of<PM4CmdDispatchDirect>()},
    OpcodeRow{Op::DispatchIndirect, "DispatchIndirect", Dcb | Acb, Of<PM4CmdDispatchIndirect>()},
    OpcodeRow{Op::AtomicGds, "AtomicGds", 0, 2},
    OpcodeRow{Op::Atomic, "Atomic", 0, 2},
    OpcodeRow{Op::OcclusionQuery, "OcclusionQuery", 0, 2},
    OpcodeRow{Op::SetPredication, "SetPredication", Dcb, 2},
    OpcodeRow{Op::RegRmw, "RegRmw", 0, 2},
    OpcodeRow{Op::CondExec, "CondExec", Dcb, Of<PM4CmdCondExec>()},
    OpcodeRow{Op::PredExec, "PredExec", 0, 2},
    OpcodeRow{Op::DrawIndirect, "DrawIndirect", Dcb, Of<PM4CmdDrawIndirect>()},
    OpcodeRow{Op::DrawIndexIndirect, "DrawIndexIndirect", Dcb, Of<PM4CmdDrawIndirect>()},
    OpcodeRow{Op::IndexBase, "IndexBase", Dcb, Of<PM4CmdDrawIndexBase>()},
    OpcodeRow{Op::DrawIndex2, "DrawIndex2", Dcb, Of<PM4CmdDrawIndex2>()},
    OpcodeRow{Op::ContextControl, "ContextControl", Dcb, 2},
    OpcodeRow{Op::IndexType, "IndexType", Dcb, Of<PM4CmdDrawIndexType>()},
    OpcodeRow{Op::DrawIndirectMulti, "DrawIndirectMulti", Dcb, Of<PM4CmdDrawIndirectMulti>()},
    OpcodeRow{Op::DrawIndexAuto, "DrawIndexAuto", Dcb, Of<PM4CmdDrawIndexAuto>()},
    OpcodeRow{Op::NumInstances, "NumInstances", Dcb, Of<PM4CmdDrawNumInstances>()},
    OpcodeRow{Op::DrawIndexMultiAuto, "DrawIndexMultiAuto", 0, 2},
    OpcodeRow{Op::IndirectBufferConst, "IndirectBufferConst", Ccb, Of<PM4CmdIndirectBuffer>()},
    OpcodeRow{Op::StrmoutBufferUpdate, "StrmoutBufferUpdate", Dcb, Of<PM4CmdStrmoutBufferUpdate>()},
    OpcodeRow{Op::DrawIndexOffset2, "DrawIndexOffset2", Dcb, Of<PM4CmdDrawIndexOffset2>()},
    OpcodeRow{Op::WriteData, "WriteData", Dcb | Acb, WriteDataHeader},
    OpcodeRow{Op::DrawIndexIndirectMulti, "DrawIndexIndirectMulti", Dcb,
              Of<PM4CmdDrawIndirectMulti>()},
    OpcodeRow{Op::MemSemaphore, "MemSemaphore", Dcb | Acb, Of<PM4CmdMemSemaphore>()},
    OpcodeRow{Op::WaitRegMem, "WaitRegMem", Dcb | Acb, Of<PM4CmdWaitRegMem>()},
    OpcodeRow{Op::IndirectBuffer, "IndirectBuffer", Dcb | Acb, Of<PM4CmdIndirectBuffer>()},
    OpcodeRow{Op::CopyData, "CopyData", Dcb, Of<PM4CmdCopyData>()},
    OpcodeRow{Op::CommandProcessorDma, "CommandProcessorDma", 0, 2},
    OpcodeRow{Op::PfpSyncMe, "PfpSyncMe", Dcb, 2},
    OpcodeRow{Op::SurfaceSync, "SurfaceSync", 0, 2},
    OpcodeRow{Op::CondWrite, "CondWrite", 0, 2},
    OpcodeRow{Op::EventWrite, "EventWrite", Dcb | Acb, 2},
    OpcodeRow{Op::EventWriteEop, "EventWriteEop", Dcb, Of<PM4CmdEventWriteEop>()},
    OpcodeRow{Op::EventWriteEos, "EventWriteEos", Dcb, Of<PM4CmdEventWriteEos>()},
    OpcodeRow{Op::ReleaseMem, "ReleaseMem", Acb, Of<PM4CmdReleaseMem>()},
    OpcodeRow{Op::PreambleCntl, "PreambleCntl", 0, 2},
    OpcodeRow{Op::DmaData, "DmaData", Dcb | Acb, Of<PM4DmaData>()},
    OpcodeRow{Op::ContextRegRmw, "ContextRegRmw", 0, 2},
    OpcodeRow{Op::AcquireMem, "AcquireMem", Dcb | Acb, 2},
    OpcodeRow{Op::Rewind, "Rewind", Dcb | Acb, Of<PM4CmdRewind>()},
    OpcodeRow{Op::LoadShReg, "LoadShReg", 0, 2},
    OpcodeRow{Op::LoadConfigReg, "LoadConfigReg", 0, 2},
    OpcodeRow{Op::LoadContextReg, "LoadContextReg", 0, 2},
    OpcodeRow{Op::SetConfigReg, "SetConfigReg", Dcb, 2},
    OpcodeRow{Op::SetContextReg, "SetContextReg", Dcb, 2},
    OpcodeRow{Op::SetContextRegIndirect, "SetContextRegIndirect", 0, 2},
    OpcodeRow{Op::SetShReg, "SetShReg", Dcb | Acb, 2},
    OpcodeRow{Op::SetShRegOffset, "SetShRegOffset", 0, 2},
    OpcodeRow{Op::SetQueueReg, "SetQueueReg", Acb, 2},
    OpcodeRow{Op::SetUconfigReg, "SetUconfigReg", Dcb, 2},
    OpcodeRow{Op::LoadConstRam, "LoadConstRam", 0, 2},
    OpcodeRow{Op::WriteConstRam, "WriteConstRam", Ccb, 2},
    OpcodeRow{Op::DumpConstRam, "DumpConstRam", Ccb, Of<PM4DumpConstRam>()},
    OpcodeRow{Op::IncrementCeCounter, "IncrementCeCounter", Ccb, 2},
    OpcodeRow{Op::IncrementDeCounter, "IncrementDeCounter", Dcb, 2},
    OpcodeRow{Op::WaitOnCeCounter, "WaitOnCeCounter", Dcb, 2},
    OpcodeRow{Op::WaitOnDeCounterDiff, "WaitOnDeCounterDiff", Ccb, Of<PM4CmdWaitOnDeCounterDiff>()},
    OpcodeRow{Op::GetLodStats, "GetLodStats", Dcb, 2},
    OpcodeRow{Op::DrawIndirectCountMulti, "DrawIndirectCountMulti", Dcb,
              Of<PM4CmdDrawIndirectCountMulti>()},
    OpcodeRow{Op::DrawIndexIndirectCountMulti, "DrawIndexIndirectCountMulti", Dcb,
              Of<PM4CmdDrawIndirectCountMulti>()},
};

// Direct lookup by opcode byte.
constexpr auto OPCODE_INDEX = [] {
    std::array<s16, 256> index{};
    // A zero fill would make each unlisted opcode look like row 0, which is Nop, so -1 marks the
    // gaps. This is also why the element type is signed.
    index.fill(-1);
    for (std::size_t i = 0; i < OPCODES.size(); ++i) {
        // Runs at compile time, so an opcode value above 255 would index past the array and break
        // the build rather than corrupt memory.
        index[static_cast<u32>(OPCODES[i].opcode)] = static_cast<s16>(i);
    }
    return index;
}();

// Returns null for an opcode without a row, which the callers below turn into their own default.
// The pointer refers to the constant table, so it stays valid for the whole run and needs no
// release.
const OpcodeRow* FindOpcode(PM4ItOpcode opcode) {
    const auto value = static_cast<u32>(opcode);
    // The range test has to come first, because an enum value can exceed 255 and would then be
    // used as an index.
    if (value >= OPCODE_INDEX.size() || OPCODE_INDEX[value] < 0) {
        return nullptr;
    }
    return &OPCODES[static_cast<std::size_t>(OPCODE_INDEX[value])];
}

struct EventTypeName {
    EventType type;
    std::string_view name;
};

// Searched from front to back by NameOf, so the order has no effect on results, and a type missing
// here gets an empty name.
constexpr std::array EVENT_TYPE_NAMES{
    EventTypeName{EventType::SampleStreamoutStats1, "SampleStreamoutStats1"},
    EventTypeName{EventType::SampleStreamoutStats2, "SampleStreamoutStats2"},
    EventTypeName{EventType::SampleStreamoutStats3, "SampleStreamoutStats3"},
    EventTypeName{EventType::CacheFlushTs, "CacheFlushTs"},
    EventTypeName{EventType::ContextDone, "ContextDone"},
    EventTypeName{EventType::CacheFlush, "CacheFlush"},
    EventTypeName{EventType::CsPartialFlush, "CsPartialFlush"},
    EventTypeName{EventType::VgtStreamoutSync, "VgtStreamoutSync"},
    EventTypeName{EventType::VgtStreamoutReset, "VgtStreamoutReset"},
    EventTypeName{EventType::EndOfPipeIncrDe, "EndOfPipeIncrDe"},
    EventTypeName{EventType::EndOfPipeIbEnd, "EndOfPipeIbEnd"},
    EventTypeName{EventType::RstPixCnt, "RstPixCnt"},
    EventTypeName{EventType::VsPartialFlush, "VsPartialFlush"},
    EventTypeName{EventType::PsPartialFlush, "PsPartialFlush"},
    EventTypeName{EventType::FlushHsOutput, "FlushHsOutput"},
    EventTypeName{EventType::FlushLsOutput, "FlushLsOutput"},
    EventTypeName{EventType::CacheFlushAndInvTsEvent, "CacheFlushAndInvTsEvent"},
    EventTypeName{EventType::ZpassDone, "ZpassDone"},
    EventTypeName{EventType::CacheFlushAndInvEvent, "CacheFlushAndInvEvent"},
    EventTypeName{EventType::PerfcounterStart, "PerfcounterStart"},
    EventTypeName{EventType::PerfcounterStop, "PerfcounterStop"},
    EventTypeName{EventType::PipelineStatStart, "PipelineStatStart"},
    EventTypeName{EventType::PipelineStatStop, "PipelineStatStop"},
    EventTypeName{EventType::PerfcounterSample, "PerfcounterSample"},
    EventTypeName{EventType::FlushEsOutput, "FlushEsOutput"},
    EventTypeName{EventType::FlushGsOutput, "FlushGsOutput"},
    EventTypeName{EventType::SamplePipelineStat, "SamplePipelineStat"},
    EventTypeName{EventType::SoVgtStreamoutFlush, "SoVgtStreamoutFlush"},
    EventTypeName{EventType::SampleStreamoutStats, "SampleStreamoutStats"},
    EventTypeName{EventType::ResetVtxCnt, "ResetVtxCnt"},
    EventTypeName{EventType::VgtFlush, "VgtFlush"},
    EventTypeName{EventType::ScSendDbVpz, "ScSendDbVpz"},
    EventTypeName{EventType::BottomOfPipeTs, "BottomOfPipeTs"},
    EventTypeName{EventType::DbCacheFlushAndInv, "DbCacheFlushAndInv"},
    EventTypeName{EventType::FlushAndInvDbDataTs, "FlushAndInvDbDataTs"},
    EventTypeName{EventType::FlushAndInvDbMeta, "FlushAndInvDbMeta"},
    EventTypeName{EventType::FlushAndInvCbDataTs, "FlushAndInvCbDataTs"},
    EventTypeName{EventType::FlushAndInvCbMeta, "FlushAndInvCbMeta"},
    EventTypeName{EventType::CsDone, "CsDone"},
    EventTypeName{EventType::PsDone, "PsDone"},
    EventTypeName{EventType::FlushAndInvCbPixelData, "FlushAndInvCbPixelData"},
    EventTypeName{EventType::ThreadTraceStart, "ThreadTraceStart"},
    EventTypeName{EventType::ThreadTraceStop, "ThreadTraceStop"},
    EventTypeName{EventType::ThreadTraceFlush, "ThreadTraceFlush"},
    EventTypeName{EventType::ThreadTraceFinish, "ThreadTraceFinish"},
    EventTypeName{EventType::PixelPipeStatControl, "PixelPipeStatControl"},
    EventTypeName{EventType::PixelPipeStatDump, "PixelPipeStatDump"},
    EventTypeName{EventType::PixelPipeStatReset, "PixelPipeStatReset"},
};

// Here the position is the key: entry 1 is the name for event index 1. Inserting or reordering
// entries would mislabel the indices after that point.
constexpr std::array<std::string_view, 8> EVENT_INDEX_NAMES{
    "Other",       "ZpassDone",   "SamplePipelineStat", "SampleStreamoutStatSx",
    "CsVsPsPartialFlush", "EopReserved", "EosReserved", "CacheFlush",
};

} // namespace

// An unknown opcode and a known one on the wrong ring both answer false. ReleaseMem, for example,
// carries only the Acb bit, so it is accepted on PM4Ring::Compute and refused on
// PM4Ring::Graphics.
bool IsOpcodeAccepted(PM4Ring ring, PM4ItOpcode opcode) {
    const OpcodeRow* row = FindOpcode(opcode);
    return row != nullptr && (row->rings & (1u << static_cast<u32>(ring))) != 0;
}

// Gives the length a packet must have, header included, before its fields may be read. It does not
// test whether the ring accepts the opcode; that is left to IsOpcodeAccepted.
u32 MinPacketDwords(PM4Ring ring, PM4ItOpcode opcode) {
    // The compute ring's indirect dispatch carries its argument address in the packet.
    if (ring == PM4Ring::Compute && opcode == PM4ItOpcode::DispatchIndirect) {
        // 16 bytes give 4 dwords here, while the table row would answer 3 and leave
        // dispatch_initiator at byte 12 outside the checked length.
        return Of<PM4CmdDispatchIndirectMec>();
    }
    const OpcodeRow* row = FindOpcode(opcode);
    // An opcode without a row gets the same minimum of 2 as the rows that have no structure of
    // their own.
    return row != nullptr ? row->min_dwords : 2;
}

// Unlike the format names, an unknown opcode is no failure: the result is an empty view, which a
// caller that prints it should expect. The same holds for the two overloads below.
std::string_view NameOf(PM4ItOpcode opcode) {
    const OpcodeRow* row = FindOpcode(opcode);
    return row != nullptr ? row->name : std::string_view{};
}

std::string_view NameOf(EventType type) {
    for (const auto& entry : EVENT_TYPE_NAMES) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    return {};
}

std::string_view NameOf(EventIndex index) {
    const auto value = static_cast<u32>(index);
    // Compared as unsigned, so one test covers every value outside 0 to 7.
    return value < EVENT_INDEX_NAMES.size() ? EVENT_INDEX_NAMES[value] : std::string_view{};
}

// Drops the first offset dwords and returns the rest, a view into the same memory that must not
// outlive it. With 10 dwords left, an offset of 4 returns 6 and an offset of 10 returns an empty
// span as the normal end. An offset of 12 logs the error and returns an empty span too, so a
// walking loop ends in both cases.
std::span<const u32> NextPacket(std::span<const u32> span, std::size_t offset) {
    // The length comes from the packet stream, and subspan has undefined behaviour for an offset
    // beyond the size, so this test must stay ahead of it.
    if (offset > span.size()) {
        LOG_ERROR(Lib_GnmDriver,
                  ": packet length exceeds remaining submission size. Packet dword count={}, "
                  "remaining submission dwords={}",
                  offset, span.size());
        return {};
    }
    return span.subspan(offset);
}

u64 PM4CmdSetBase::Address() const {
    // Only these two base indices are taken to carry an address in the two dwords.
    ASSERT(base_index.Value() == BaseIndex::DisplayListPatchTable ||
           base_index.Value() == BaseIndex::DrawIndexIndirPatchTable);
    // Builds a 48-bit address: the upper half of address1 is masked off, so 0x00001000 and
    // 0x00020001 give 0x100001000. Widening to u64 comes before the shift, since shifting a 32-bit
    // value by 32 is undefined.
    return u64{address0} | (u64{address1 & 0xFFFF} << 32);
}

u64 PM4CmdEventWrite::Address() const {
    const auto index = static_cast<u32>(event_index.Value());
    // Indices 1 to 3 are ZpassDone, SamplePipelineStat and SampleStreamoutStatSx in the name
    // table. The address starts at byte 8, beyond the two dwords MinPacketDwords asks for, so the
    // caller must know that the packet is long enough.
    ASSERT(index >= 1 && index <= 3);
    return address.Value();
}

// Tells whether a polled value satisfies the wait; it tests once and leaves polling to the caller.
bool PM4CmdWaitRegMem::TestValue(u32 value) const {
    // The mask is applied to the polled value but not to ref. With mask 0xFF and ref 5, a value of
    // 0x1205 becomes 5 and Equal holds; if ref had bits outside the mask, Equal could never hold.
    // The comparisons are unsigned.
    const u32 v = value & mask;
    switch (function.Value()) {
    case Function::Always:
        return true;
    case Function::LessThan:
        return v < ref;
    case Function::LessThanEqual:
        return v <= ref;
    case Function::Equal:
        return v == ref;
    case Function::NotEqual:
        return v != ref;
    case Function::GreaterThanEqual:
        return v >= ref;
    case Function::GreaterThan:
        return v > ref;
    // Leaves the switch to share the failure below with values that match no enumerator.
    case Function::Reserved:
        break;
    }
    UNREACHABLE();
}

} // namespace AmdGpu

// The PM4 wire format as the command processor reads it: packet headers, the walk step, and the
// layout of every packet the walkers interpret. Packets are read in place from guest memory, so
// every byte offset here is guest-visible; words are little-endian u32 and bits count from the
// least significant bit.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/types.h"
#include "video_core/amdgpu/bit_field.h"
#include "video_core/amdgpu/pm4_opcodes.h"

namespace AmdGpu {

// A 64-bit value stored as two dwords at a 4-byte aligned offset, as packets carry them.
struct GuestU64 {
    u32 lo;
    u32 hi;

    [[nodiscard]] constexpr u64 Value() const { return u64{lo} | (u64{hi} << 32); }
};
static_assert(sizeof(GuestU64) == 8 && alignof(GuestU64) == 4);

enum class PM4Predicate : u32 {
    PredDisable = 0,
    PredEnable = 1,
};

enum class PM4ShaderType : u32 {
    ShaderGraphics = 0,
    ShaderCompute = 1,
};

union PM4Type0Header {
    u32 raw;
    BitField<0, 16> base; // register index
    BitField<16, 14> count;
    BitField<30, 2> type;

    // Body dwords of the packet.
    [[nodiscard]] constexpr u32 NumWords() const { return (count.Value() + 1) & 0x3FFF; }
};

union PM4Type3Header {
    PM4Type3Header() = default;
    // A header for a packet of count + 2 dwords in total.
    constexpr PM4Type3Header(PM4ItOpcode code, u32 count_,
                             PM4ShaderType stype = PM4ShaderType::ShaderGraphics,
                             PM4Predicate pred = PM4Predicate::PredDisable)
        : raw{static_cast<u32>(pred) | (static_cast<u32>(stype) << 1) |
              ((static_cast<u32>(code) & 0xFF) << 8) | ((count_ & 0x3FFF) << 16) | (3u << 30)} {}

    u32 raw;
    BitField<0, 1, PM4Predicate> predicate;
    BitField<1, 1, PM4ShaderType> shader_type;
    BitField<8, 8, PM4ItOpcode> opcode;
    BitField<16, 14> count; // body dwords minus one
    BitField<30, 2> type;

    // Body dwords of the packet.
    [[nodiscard]] constexpr u32 NumWords() const { return (count.Value() + 1) & 0x3FFF; }
};

union PM4Header {
    u32 raw;
    BitField<30, 2> type;
    PM4Type0Header type0;
    PM4Type3Header type3;
};
static_assert(sizeof(PM4Header) == 4 && sizeof(PM4Type3Header) == 4);

// The NOP packet's header word with count 0: a two-dword packet. A walker finds size hints by
// looking for exactly this word.
inline constexpr u32 PM4NopTwoDwords = 0xC0001000u;

// Views a packet in place: the words start with the packet's header.
template <typename T>
[[nodiscard]] const T* AsPacket(const u32* words) {
    return reinterpret_cast<const T*>(words);
}

// The walk step: the rest of the buffer after skipping offset dwords. When fewer than offset
// dwords remain, logs an error and returns an empty span, which ends the walk of that buffer.
[[nodiscard]] std::span<const u32> NextPacket(std::span<const u32> span, std::size_t offset);

struct PM4CmdNop {
    enum class PayloadType : u32 {
        DebugMarkerPush = 0x68750001,
        DebugMarkerPop = 0x68750002,
        DebugSetMarker = 0x68750003,
        SetVsharpInUdata = 0x68750004,
        SetTsharpInUdata = 0x68750005,
        SetSsharpInUdata = 0x68750006,
        DebugColorMarkerPush = 0x6875000E,
        PatchedFlip = 0x68750776,
        PrepareFlip = 0x68750777,
        PrepareFlipLabel = 0x68750778,
        PrepareFlipInterrupt = 0x68750780,
        PrepareFlipInterruptLabel = 0x68750781,
    };

    PM4Type3Header header;
    u32 data_block; // first of count + 1 payload dwords

    [[nodiscard]] const u32* Payload() const { return &data_block; }
    // The first payload dword marks a system-defined NOP only when count is not 0.
    [[nodiscard]] bool HasPayloadType() const { return header.count.Value() != 0; }
    [[nodiscard]] PayloadType GetPayloadType() const { return static_cast<PayloadType>(data_block); }
    // Text of a debug label: count x 2 bytes from offset 8.
    [[nodiscard]] std::string_view MarkerText() const {
        return {reinterpret_cast<const char*>(&data_block + 1), header.count.Value() * 2u};
    }
};

// SET_CONFIG_REG, SET_CONTEXT_REG, SET_SH_REG, SET_UCONFIG_REG.
struct PM4CmdSetData {
    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<0, 16> reg_offset; // relative to the register block's base
        BitField<28, 4> index;
    };
    u32 data_start; // first of count register values

    [[nodiscard]] const u32* Data() const { return &data_start; }
    [[nodiscard]] u32 NumValues() const { return header.count.Value(); }
    [[nodiscard]] u32 Size() const { return header.count.Value() * 4; }
};

struct PM4CmdSetQueueReg {
    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<0, 8> reg_offset;
        BitField<15, 1> defer_exec;
        BitField<16, 10> vqid;
    };
    u32 data_start;

    [[nodiscard]] const u32* Data() const { return &data_start; }
};

struct PM4CmdSetBase {
    enum class BaseIndex : u32 {
        DisplayListPatchTable = 0,
        DrawIndexIndirPatchTable = 1,
        GdsPartition = 2,
        CePartition = 3,
    };

    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<0, 4, BaseIndex> base_index;
    };
    u32 address0;
    u32 address1;

    // Defined for the two patch tables only; any other base index is an invariant failure.
    [[nodiscard]] u64 Address() const;
};

// INDIRECT_BUFFER and the constant-ring INDIRECT_BUFFER_CONST.
struct PM4CmdIndirectBuffer {
    PM4Type3Header header;
    u32 ibase_lo;
    union {
        u32 dw2;
        BitField<0, 16> ibase_hi;
    };
    union {
        u32 dw3;
        BitField<0, 20> ib_size; // dwords
        BitField<20, 1> chain;
        BitField<24, 8> vmid;
    };

    [[nodiscard]] u64 Address() const { return u64{ibase_lo} | (u64{ibase_hi.Value()} << 32); }
};

struct PM4CmdDrawIndexType {
    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<0, 2> index_type;
        BitField<2, 2> swap_mode;
    };
};

struct PM4CmdDrawIndexBase {
    PM4Type3Header header;
    u32 addr_lo;
    union {
        u32 dw2;
        BitField<0, 8> addr_hi;
    };

    [[nodiscard]] u64 Address() const { return u64{addr_lo} | (u64{addr_hi.Value()} << 32); }
};

struct PM4CmdDrawIndexBufferSize {
    PM4Type3Header header;
    u32 num_indices;
};

struct PM4CmdDrawNumInstances {
    PM4Type3Header header;
    u32 num_instances;
};

struct PM4CmdDrawIndex2 {
    PM4Type3Header header;
    u32 max_size;
    u32 index_base_lo;
    u32 index_base_hi;
    u32 index_count;
    u32 draw_initiator;
};

struct PM4CmdDrawIndexOffset2 {
    PM4Type3Header header;
    u32 max_size;
    u32 index_offset;
    u32 index_count;
    u32 draw_initiator;
};

struct PM4CmdDrawIndexAuto {
    PM4Type3Header header;
    u32 index_count;
    u32 draw_initiator;
};

// DRAW_INDIRECT and DRAW_INDEX_INDIRECT; the argument record lies at data_offset bytes from the
// address set with SET_BASE DrawIndexIndirPatchTable.
struct PM4CmdDrawIndirect {
    PM4Type3Header header;
    u32 data_offset;
    union {
        u32 dw2;
        BitField<0, 16> base_vtx_loc;
    };
    union {
        u32 dw3;
        BitField<0, 16> start_inst_loc;
    };
    u32 draw_initiator;
};
using PM4CmdDrawIndexIndirect = PM4CmdDrawIndirect;

// DRAW_INDIRECT_MULTI and DRAW_INDEX_INDIRECT_MULTI.
struct PM4CmdDrawIndirectMulti {
    PM4Type3Header header;
    u32 data_offset;
    union {
        u32 dw2;
        BitField<0, 16> base_vtx_loc;
    };
    union {
        u32 dw3;
        BitField<0, 16> start_inst_loc;
    };
    u32 count; // maximum draws
    u32 stride; // bytes
    u32 draw_initiator;
};
using PM4CmdDrawIndexIndirectMulti = PM4CmdDrawIndirectMulti;

// DRAW_INDIRECT_COUNT_MULTI and DRAW_INDEX_INDIRECT_COUNT_MULTI.
struct PM4CmdDrawIndirectCountMulti {
    PM4Type3Header header;
    u32 data_offset;
    union {
        u32 dw2;
        BitField<0, 16> base_vtx_loc;
    };
    union {
        u32 dw3;
        BitField<0, 16> start_inst_loc;
    };
    union {
        u32 dw4;
        BitField<0, 16> draw_index_loc;
        BitField<30, 1> count_indirect_enable;
        BitField<31, 1> draw_index_enable;
    };
    u32 count;
    GuestU64 count_addr; // address of the draw count, used with count_indirect_enable
    u32 stride;
    u32 draw_initiator;
};
using PM4CmdDrawIndexIndirectCountMulti = PM4CmdDrawIndirectCountMulti;

struct PM4CmdDispatchDirect {
    PM4Type3Header header;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 dispatch_initiator; // bit 0: compute shader enable
};

// DISPATCH_INDIRECT on the graphics ring: arguments at data_offset bytes from the SET_BASE
// address.
struct PM4CmdDispatchIndirect {
    PM4Type3Header header;
    u32 data_offset;
    u32 dispatch_initiator;
};

// DISPATCH_INDIRECT on a compute ring: arguments (three u32 group counts) at an address.
struct PM4CmdDispatchIndirectMec {
    PM4Type3Header header;
    u32 address0;
    u32 address1;
    u32 dispatch_initiator;

    [[nodiscard]] u64 Address() const { return u64{address0} | (u64{address1 & 0xFFFF} << 32); }
};

enum class EventType : u32 {
    SampleStreamoutStats1 = 1,
    SampleStreamoutStats2 = 2,
    SampleStreamoutStats3 = 3,
    CacheFlushTs = 4,
    ContextDone = 5,
    CacheFlush = 6,
    CsPartialFlush = 7,
    VgtStreamoutSync = 8,
    VgtStreamoutReset = 10,
    EndOfPipeIncrDe = 11,
    EndOfPipeIbEnd = 12,
    RstPixCnt = 13,
    VsPartialFlush = 15,
    PsPartialFlush = 16,
    FlushHsOutput = 17,
    FlushLsOutput = 18,
    CacheFlushAndInvTsEvent = 20,
    ZpassDone = 21,
    CacheFlushAndInvEvent = 22,
    PerfcounterStart = 23,
    PerfcounterStop = 24,
    PipelineStatStart = 25,
    PipelineStatStop = 26,
    PerfcounterSample = 27,
    FlushEsOutput = 28,
    FlushGsOutput = 29,
    SamplePipelineStat = 30,
    SoVgtStreamoutFlush = 31,
    SampleStreamoutStats = 32,
    ResetVtxCnt = 33,
    VgtFlush = 36,
    ScSendDbVpz = 39,
    BottomOfPipeTs = 40,
    DbCacheFlushAndInv = 42,
    FlushAndInvDbDataTs = 43,
    FlushAndInvDbMeta = 44,
    FlushAndInvCbDataTs = 45,
    FlushAndInvCbMeta = 46,
    CsDone = 47,
    PsDone = 48,
    FlushAndInvCbPixelData = 49,
    ThreadTraceStart = 51,
    ThreadTraceStop = 52,
    ThreadTraceFlush = 54,
    ThreadTraceFinish = 55,
    PixelPipeStatControl = 56,
    PixelPipeStatDump = 57,
    PixelPipeStatReset = 58,
};

enum class EventIndex : u32 {
    Other = 0,
    ZpassDone = 1,
    SamplePipelineStat = 2,
    SampleStreamoutStatSx = 3,
    CsVsPsPartialFlush = 4,
    EopReserved = 5,
    EosReserved = 6,
    CacheFlush = 7,
};

// Enumerator names for log lines; empty for a value without a name.
[[nodiscard]] std::string_view NameOf(EventType type);
[[nodiscard]] std::string_view NameOf(EventIndex index);

struct PM4CmdEventWrite {
    PM4Type3Header header;
    union {
        u32 event_control;
        BitField<0, 6, EventType> event_type;
        BitField<8, 4, EventIndex> event_index;
        BitField<20, 1> inv_l2;
    };
    GuestU64 address; // present only for some events

    // Defined for the event indices 1 to 3 only; any other is an invariant failure.
    [[nodiscard]] u64 Address() const;
};

struct PM4CmdEventWriteEos {
    enum class Command : u32 {
        GdsStore = 1,
        SignalFence = 2,
    };

    PM4Type3Header header;
    union {
        u32 event_control;
        BitField<0, 6, EventType> event_type;
        BitField<8, 4, EventIndex> event_index;
    };
    u32 address_lo;
    union {
        u32 cmd_info;
        BitField<0, 16> address_hi;
        BitField<29, 3, Command> command;
    };
    union {
        u32 data; // SignalFence
        BitField<0, 16> gds_index; // GdsStore
        BitField<16, 16> size;
    };

    [[nodiscard]] u64 Address() const { return u64{address_lo} | (u64{address_hi.Value()} << 32); }
    [[nodiscard]] u32 DataDWord() const { return data; }
};

enum class InterruptSelect : u32 {
    None = 0,
    IrqOnly = 1,
    IrqWhenWriteConfirm = 2,
    IrqUndocumented = 3,
};

enum class DataSelect : u32 {
    None = 0,
    Data32Low = 1,
    Data64 = 2,
    GpuClock64 = 3,
    PerfCounter = 4,
    GdsMemStore = 5,
};

struct PM4CmdEventWriteEop {
    PM4Type3Header header;
    union {
        u32 event_control;
        BitField<0, 6, EventType> event_type;
        BitField<8, 4, EventIndex> event_index;
    };
    u32 address_lo;
    union {
        u32 data_control;
        BitField<0, 16> address_hi;
        BitField<24, 2, InterruptSelect> int_sel;
        BitField<29, 3, DataSelect> data_sel;
    };
    u32 data_lo;
    u32 data_hi;

    [[nodiscard]] u64 Address() const { return u64{address_lo} | (u64{address_hi.Value()} << 32); }
    [[nodiscard]] u32 DataDWord() const { return data_lo; }
    [[nodiscard]] u64 DataQWord() const { return u64{data_lo} | (u64{data_hi} << 32); }
};

struct PM4CmdReleaseMem {
    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<0, 6, EventType> event_type;
        BitField<8, 4, EventIndex> event_index;
        BitField<12, 1> tcl1_vol_action_ena;
        BitField<13, 1> tc_vol_action_ena;
        BitField<15, 1> tc_wb_action_ena;
        BitField<16, 1> tcl1__action_ena;
        BitField<17, 1> tc_action_ena;
        BitField<25, 2> cache_policy;
    };
    union {
        u32 dw2;
        BitField<16, 2> dst_sel;
        BitField<24, 3, InterruptSelect> int_sel;
        BitField<29, 3, DataSelect> data_sel;
    };
    u32 address_lo;
    u32 address_hi;
    union {
        u32 data_lo;
        struct {
            u16 gds_index;
            u16 num_dw;
        };
    };
    u32 data_hi;

    [[nodiscard]] u64 Address() const { return u64{address_lo} | (u64{address_hi} << 32); }
    [[nodiscard]] u32 DataDWord() const { return data_lo; }
    [[nodiscard]] u64 DataQWord() const { return u64{data_lo} | (u64{data_hi} << 32); }
};

struct PM4CmdWaitRegMem {
    enum class Function : u32 {
        Always = 0,
        LessThan = 1,
        LessThanEqual = 2,
        Equal = 3,
        NotEqual = 4,
        GreaterThanEqual = 5,
        GreaterThan = 6,
        Reserved = 7,
    };
    enum class MemSpace : u32 {
        Register = 0,
        Memory = 1,
    };
    enum class Engine : u32 {
        Me = 0,
        Pfp = 1,
    };

    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<0, 3, Function> function;
        BitField<4, 1, MemSpace> mem_space;
        BitField<8, 1, Engine> engine;
    };
    union {
        u32 poll_addr_lo_raw;
        BitField<0, 16> reg; // register space: register index
        BitField<0, 2> swap; // memory space: the address is this word with bits 0-1 cleared
    };
    u32 poll_addr_hi;
    u32 ref;
    u32 mask;
    u32 poll_interval;

    [[nodiscard]] u64 Address() const {
        return u64{poll_addr_lo_raw & ~3u} | (u64{poll_addr_hi} << 32);
    }
    // Compares value & mask with ref as unsigned numbers; Reserved is an invariant failure.
    [[nodiscard]] bool TestValue(u32 value) const;
};

struct PM4CmdWriteData {
    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<8, 4> dst_sel; // 2 and 5 (memory) are supported
        BitField<16, 1> wr_one_addr;
        BitField<20, 1> wr_confirm;
        BitField<30, 1> engine_sel;
    };
    GuestU64 addr64; // dst_addr_lo, dst_addr_hi
    u32 data_start;

    [[nodiscard]] u64 Address() const { return addr64.Value(); }
    [[nodiscard]] const u32* Data() const { return &data_start; }
    // Data dwords: count - 2. A packet too short to hold its address carries none.
    [[nodiscard]] u32 NumDataDwords() const {
        const u32 count = header.count.Value();
        return count >= 2 ? count - 2 : 0;
    }
    [[nodiscard]] u32 Size() const { return NumDataDwords() * 4; }
};

enum class DmaDataDst : u32 {
    Memory = 0,
    Gds = 1,
    MemoryUsingL2 = 3,
};

enum class DmaDataSrc : u32 {
    Memory = 0,
    Gds = 1,
    Data = 2,
    MemoryUsingL2 = 3,
};

struct PM4DmaData {
    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<0, 1> engine;
        BitField<12, 1> src_atc;
        BitField<13, 2> src_cache_policy;
        BitField<15, 1> src_volatile;
        BitField<20, 2, DmaDataDst> dst_sel;
        BitField<24, 1> dst_atc;
        BitField<25, 2> dst_cache_policy;
        BitField<27, 1> dst_volatile;
        BitField<29, 2, DmaDataSrc> src_sel;
        BitField<31, 1> cp_sync;
    };
    union {
        u32 src_addr_lo;
        u32 data; // fill value for src_sel Data
    };
    u32 src_addr_hi;
    u32 dst_addr_lo;
    u32 dst_addr_hi;
    union {
        u32 command;
        BitField<0, 21> num_bytes;
        BitField<21, 1> dis_wc;
        BitField<22, 2> src_swap;
        BitField<24, 2> dst_swap;
        BitField<26, 1> sas;
        BitField<27, 1> das;
        BitField<28, 1> saic;
        BitField<29, 1> daic;
        BitField<30, 1> raw_wait;
    };

    [[nodiscard]] u64 SrcAddress() const { return u64{src_addr_lo} | (u64{src_addr_hi} << 32); }
    [[nodiscard]] u64 DstAddress() const { return u64{dst_addr_lo} | (u64{dst_addr_hi} << 32); }
    // GDS offsets are the low dwords alone.
    [[nodiscard]] u32 SrcGdsOffset() const { return src_addr_lo; }
    [[nodiscard]] u32 DstGdsOffset() const { return dst_addr_lo; }
};

struct PM4CmdMemSemaphore {
    enum class SignalType : u32 {
        Increment = 0,
        Write = 1,
    };
    enum class ClientCode : u32 {
        CommandProcessor = 0,
        CommandBuffer = 1,
        DataBuffer = 2,
    };
    enum class Select : u32 {
        SignalSemaphore = 6,
        WaitSemaphore = 7,
    };

    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<3, 29> addr_lo;
    };
    union {
        u32 dw2;
        BitField<0, 8> addr_hi;
        BitField<16, 1> use_mailbox;
        BitField<20, 1, SignalType> signal_type;
        BitField<24, 2, ClientCode> client_code;
        BitField<29, 3, Select> sem_sel;
    };

    // The semaphore is a u64 at this address.
    [[nodiscard]] u64 Address() const { return u64{dw1 & ~7u} | (u64{addr_hi.Value()} << 32); }
};

struct PM4CmdCondExec {
    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<2, 30> bool_addr_lo;
    };
    union {
        u32 dw2;
        BitField<0, 16> bool_addr_hi;
        BitField<28, 4> command; // values other than 0 are reserved
    };
    union {
        u32 dw3;
        BitField<0, 14> exec_count; // dwords
    };

    // Address of a one-byte boolean.
    [[nodiscard]] u64 Address() const {
        return u64{dw1 & ~3u} | (u64{bool_addr_hi.Value()} << 32);
    }
};

struct PM4CmdRewind {
    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<24, 1> offload_enable;
        BitField<31, 1> valid;
    };
};

enum class CopyDataSrc : u32 {
    MappedRegister = 0,
    Memory = 1,
    TCL2 = 2,
    Gds = 3,
    Immediate = 5,
    Atomic = 6,
    GdsAtomic0 = 7,
    GdsAtomic1 = 8,
    GpuClock = 9,
};

enum class CopyDataDst : u32 {
    MappedRegister = 0,
    MemorySync = 1,
    TCL2 = 2,
    Gds = 3,
    MemoryAsync = 5,
};

enum class CopyDataEngine : u32 {
    Me = 0,
    Pfp = 1,
    Ce = 2,
};

struct PM4CmdCopyData {
    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<0, 4, CopyDataSrc> src_sel;
        BitField<8, 4, CopyDataDst> dst_sel;
        BitField<16, 1> count_sel;
        BitField<20, 1> wr_confirm;
        BitField<30, 2, CopyDataEngine> engine_sel;
    };
    u32 src_addr_lo;
    u32 src_addr_hi;
    u32 dst_addr_lo;
    u32 dst_addr_hi;

    [[nodiscard]] u64 SrcAddress() const { return u64{src_addr_lo} | (u64{src_addr_hi} << 32); }
    [[nodiscard]] u64 DstAddress() const { return u64{dst_addr_lo} | (u64{dst_addr_hi} << 32); }
};

struct PM4CmdStrmoutBufferUpdate {
    enum class SourceSelect : u32 {
        BufferOffset = 0,
        VgtStrmoutBufferFilledSize = 1,
        SrcAddress = 2,
        None = 3,
    };

    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<0, 1> update_memory;
        BitField<1, 2, SourceSelect> source_select;
        BitField<8, 2> buffer_select;
    };
    union {
        u32 dw2;
        BitField<0, 2> swap_dst;
        BitField<2, 30> dst_address_lo;
    };
    u32 dst_address_hi;
    union {
        u32 buffer_offset;
        u32 src_address_lo;
    };
    u32 src_address_hi;

    [[nodiscard]] u64 DstAddress() const { return u64{dw2 & ~3u} | (u64{dst_address_hi} << 32); }
    [[nodiscard]] u64 SrcAddress() const {
        return u64{src_address_lo} | (u64{src_address_hi} << 32);
    }
};

struct PM4WriteConstRam {
    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<0, 16> offset; // bytes into constant RAM
    };
    u32 data_start;

    [[nodiscard]] const u32* Data() const { return &data_start; }
    [[nodiscard]] u32 Size() const { return header.count.Value() * 4; }
};

struct PM4DumpConstRam {
    PM4Type3Header header;
    union {
        u32 dw1;
        BitField<0, 16> offset; // bytes into constant RAM
    };
    union {
        u32 dw2;
        BitField<0, 15> num_dw;
    };
    u32 addr_lo;
    u32 addr_hi;

    [[nodiscard]] u64 Address() const { return u64{addr_lo} | (u64{addr_hi} << 32); }
    [[nodiscard]] u32 Size() const { return num_dw.Value() * 4; }
};

struct PM4CmdWaitOnDeCounterDiff {
    PM4Type3Header header;
    u32 diff;
};

} // namespace AmdGpu

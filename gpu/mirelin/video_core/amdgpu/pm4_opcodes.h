// PM4 type-3 opcodes and which command rings accept them.
#pragma once

#include <string_view>

#include "common/types.h"

namespace AmdGpu {

enum class PM4ItOpcode : u32 {
    Nop = 0x10,
    SetBase = 0x11,
    ClearState = 0x12,
    IndexBufferSize = 0x13,
    DispatchDirect = 0x15,
    DispatchIndirect = 0x16,
    AtomicGds = 0x1D,
    Atomic = 0x1E,
    OcclusionQuery = 0x1F,
    SetPredication = 0x20,
    RegRmw = 0x21,
    CondExec = 0x22,
    PredExec = 0x23,
    DrawIndirect = 0x24,
    DrawIndexIndirect = 0x25,
    IndexBase = 0x26,
    DrawIndex2 = 0x27,
    ContextControl = 0x28,
    IndexType = 0x2A,
    DrawIndirectMulti = 0x2C,
    DrawIndexAuto = 0x2D,
    NumInstances = 0x2F,
    DrawIndexMultiAuto = 0x30,
    IndirectBufferConst = 0x33,
    StrmoutBufferUpdate = 0x34,
    DrawIndexOffset2 = 0x35,
    WriteData = 0x37,
    DrawIndexIndirectMulti = 0x38,
    MemSemaphore = 0x39,
    WaitRegMem = 0x3C,
    IndirectBuffer = 0x3F,
    CondIndirectBuffer = 0x3F, // same opcode; handled as IndirectBuffer
    CopyData = 0x40,
    CommandProcessorDma = 0x41,
    PfpSyncMe = 0x42,
    SurfaceSync = 0x43,
    CondWrite = 0x45,
    EventWrite = 0x46,
    EventWriteEop = 0x47,
    EventWriteEos = 0x48,
    ReleaseMem = 0x49,
    PreambleCntl = 0x4A,
    DmaData = 0x50,
    ContextRegRmw = 0x51,
    AcquireMem = 0x58,
    Rewind = 0x59,
    LoadShReg = 0x5F,
    LoadConfigReg = 0x60,
    LoadContextReg = 0x61,
    SetConfigReg = 0x68,
    SetContextReg = 0x69,
    SetContextRegIndirect = 0x73,
    SetShReg = 0x76,
    SetShRegOffset = 0x77,
    SetQueueReg = 0x78,
    SetUconfigReg = 0x79,
    LoadConstRam = 0x80,
    WriteConstRam = 0x81,
    DumpConstRam = 0x83,
    IncrementCeCounter = 0x84,
    IncrementDeCounter = 0x85,
    WaitOnCeCounter = 0x86,
    WaitOnDeCounterDiff = 0x88,
    GetLodStats = 0x8E,
    DrawIndirectCountMulti = 0x9C,
    DrawIndexIndirectCountMulti = 0x9D,
};

// The three kinds of command buffer a walker executes.
enum class PM4Ring : u32 {
    Graphics, // draw command buffer (DCB)
    Compute,  // asynchronous compute buffer (ACB)
    Constant, // constant command buffer (CCB)
};

// Whether a walker of the ring accepts the opcode; any other opcode is unsupported input.
[[nodiscard]] bool IsOpcodeAccepted(PM4Ring ring, PM4ItOpcode opcode);

// Dwords, header included, that a packet of the opcode needs on the ring so that every field its
// walker reads lies inside it; 2 (a header and one body dword, the shortest type-3 packet) for
// opcodes whose body is not read.
[[nodiscard]] u32 MinPacketDwords(PM4Ring ring, PM4ItOpcode opcode);

// The opcode's enumerator name (IndirectBuffer for 0x3F); empty for an unknown opcode.
[[nodiscard]] std::string_view NameOf(PM4ItOpcode opcode);

} // namespace AmdGpu

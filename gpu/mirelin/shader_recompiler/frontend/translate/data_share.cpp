// Local and global data share: reads, writes, atomics, the lane swizzle and the GDS counters;
// and the lane instructions. A fragment program has no work-group memory on the host: its LDS
// use, per-lane scratch in 256-byte slots, becomes scratch vector registers.
#include "shader_recompiler/frontend/translate/translate.h"

#include "common/assert.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

namespace {

// The 16-bit offset of a DS instruction.
u32 DsOffset(const GcnInst& inst) {
    // The two byte-sized fields join into one offset, offset1 as the high byte: offset1 = 1 and
    // offset0 = 4 give 260. The paired reads and writes don't use this, since there each field is
    // a separate element offset.
    return static_cast<u32>(inst.control.ds.offset1) * 256 + static_cast<u32>(inst.control.ds.offset0);
}

} // namespace

// Turns each opcode into a call whose flags follow the name: RTN sets `returns`, the 2 in WRITE2
// and READ2 sets `is_pair`, and ST64 also sets `stride64`. The flags are positional booleans, so a
// swapped pair still compiles. An opcode without a case is handed to LogMissingOpcode, and none of
// the handlers here runs for it.
void Translator::EmitDataShare(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::DS_ADD_U32: return DS_OP(inst, AtomicOp::Add, false);
    case Opcode::DS_SUB_U32: return DS_OP(inst, AtomicOp::Sub, false);
    case Opcode::DS_MIN_I32: return DS_OP(inst, AtomicOp::Smin, false);
    case Opcode::DS_MAX_I32: return DS_OP(inst, AtomicOp::Smax, false);
    case Opcode::DS_MIN_U32: return DS_OP(inst, AtomicOp::Umin, false);
    case Opcode::DS_MAX_U32: return DS_OP(inst, AtomicOp::Umax, false);
    case Opcode::DS_AND_B32: return DS_OP(inst, AtomicOp::And, false);
    case Opcode::DS_OR_B32: return DS_OP(inst, AtomicOp::Or, false);
    case Opcode::DS_XOR_B32: return DS_OP(inst, AtomicOp::Xor, false);
    case Opcode::DS_INC_U32: return DS_OP(inst, AtomicOp::Inc, false);
    case Opcode::DS_DEC_U32: return DS_OP(inst, AtomicOp::Dec, false);
    case Opcode::DS_ADD_RTN_U32: return DS_OP(inst, AtomicOp::Add, true);
    case Opcode::DS_SUB_RTN_U32: return DS_OP(inst, AtomicOp::Sub, true);
    case Opcode::DS_MIN_RTN_U32: return DS_OP(inst, AtomicOp::Umin, true);
    case Opcode::DS_MAX_RTN_U32: return DS_OP(inst, AtomicOp::Umax, true);
    case Opcode::DS_AND_RTN_B32: return DS_OP(inst, AtomicOp::And, true);
    case Opcode::DS_OR_RTN_B32: return DS_OP(inst, AtomicOp::Or, true);
    case Opcode::DS_XOR_RTN_B32: return DS_OP(inst, AtomicOp::Xor, true);
    case Opcode::DS_ADD_U64: return DS_OP64(inst, AtomicOp::Add, false);
    case Opcode::DS_CMPST_B32: return DS_CMPST(32, false, inst);
    case Opcode::DS_CMPST_RTN_B32: return DS_CMPST(32, true, inst);
    case Opcode::DS_CMPST_B64: return DS_CMPST(64, false, inst);
    case Opcode::DS_CMPST_RTN_B64: return DS_CMPST(64, true, inst);
    case Opcode::DS_WRITE_B16: return DS_WRITE(16, false, false, false, inst);
    case Opcode::DS_WRITE_B32: return DS_WRITE(32, false, false, false, inst);
    case Opcode::DS_WRITE_B64: return DS_WRITE(64, false, false, false, inst);
    case Opcode::DS_WRITE2_B32: return DS_WRITE(32, false, true, false, inst);
    case Opcode::DS_WRITE2_B64: return DS_WRITE(64, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B32: return DS_WRITE(32, false, true, true, inst);
    case Opcode::DS_WRITE2ST64_B64: return DS_WRITE(64, false, true, true, inst);
    case Opcode::DS_READ_U16: return DS_READ(16, false, false, false, inst);
    case Opcode::DS_READ_B32: return DS_READ(32, false, false, false, inst);
    case Opcode::DS_READ_B64: return DS_READ(64, false, false, false, inst);
    case Opcode::DS_READ2_B32: return DS_READ(32, false, true, false, inst);
    case Opcode::DS_READ2_B64: return DS_READ(64, false, true, false, inst);
    case Opcode::DS_READ2ST64_B32: return DS_READ(32, false, true, true, inst);
    case Opcode::DS_READ2ST64_B64: return DS_READ(64, false, true, true, inst);
    case Opcode::DS_SWIZZLE_B32: return DS_SWIZZLE_B32(inst);
    case Opcode::DS_APPEND: return DS_APPEND(inst);
    case Opcode::DS_CONSUME: return DS_CONSUME(inst);
    default:
        LogMissingOpcode(inst);
        return;
    }
}

// Adds the instruction's constant offset to the address register. The atomic handlers pass the
// joined 16-bit offset from DsOffset.
IR::U32 Translator::DsAddress(const GcnInst& inst, u32 offset) {
    const IR::U32 base = GetSrc(inst.src[0]);
    return IR::U32{ir.IAdd(base, ir.Imm32(offset))};
}

// Emits a 32-bit atomic on shared memory, or on GDS when the instruction's gds bit is set. The
// destination register is written only if `returns` is set, so the plain forms must leave it
// alone.
void Translator::DS_OP(const GcnInst& inst, AtomicOp op, bool returns) {
    const bool gds = inst.control.ds.gds;
    const IR::U32 address = DsAddress(inst, DsOffset(inst));
    IR::Value result;
    const IR::U32 data = GetSrc(inst.src[1]);
    // Inc and Dec have to be taken out here, because SharedAtomic has no case for them and would
    // end in UNREACHABLE.
    if (op == AtomicOp::Inc || op == AtomicOp::Dec) {
        // The data operand is the value at which the counter wraps.
        result = op == AtomicOp::Inc ? ir.SharedAtomicInc(address, data, gds) : ir.SharedAtomicDec(address, data, gds);
    } else {
        result = SharedAtomic(op, address, data, gds);
    }
    if (returns) {
        SetDst(inst.dst[0], IR::U32{result});
    }
}

// The 64-bit twin of DS_OP, reading and returning register pairs. It passes `op` straight to
// SharedAtomic, so Inc and Dec are not valid here; EmitDataShare gives it Add.
void Translator::DS_OP64(const GcnInst& inst, AtomicOp op, bool returns) {
    const bool gds = inst.control.ds.gds;
    const IR::U32 address = DsAddress(inst, DsOffset(inst));
    const IR::U64 data = GetSrc64(inst.src[1]);
    const IR::Value result = SharedAtomic(op, address, data, gds);
    if (returns) {
        SetDst64(inst.dst[0], IR::U64{result});
    }
}

// Takes the data as a plain IR::Value so that DS_OP and DS_OP64 can share it with 32-bit and
// 64-bit operands. Signed and unsigned minimum and maximum go to the same emitter call and differ
// only in the flag before `gds`.
IR::Value Translator::SharedAtomic(AtomicOp op, const IR::U32& address, const IR::Value& data, bool gds) {
    switch (op) {
    case AtomicOp::Add: return ir.SharedAtomicIAdd(address, data, gds);
    case AtomicOp::Sub: return ir.SharedAtomicISub(address, data, gds);
    case AtomicOp::Smin: return ir.SharedAtomicIMin(address, data, true, gds);
    case AtomicOp::Umin: return ir.SharedAtomicIMin(address, data, false, gds);
    case AtomicOp::Smax: return ir.SharedAtomicIMax(address, data, true, gds);
    case AtomicOp::Umax: return ir.SharedAtomicIMax(address, data, false, gds);
    case AtomicOp::And: return ir.SharedAtomicAnd(address, data, gds);
    case AtomicOp::Or: return ir.SharedAtomicOr(address, data, gds);
    case AtomicOp::Xor: return ir.SharedAtomicXor(address, data, gds);
    default: UNREACHABLE();
    }
}

// Compare and swap, where source 1 holds the value to compare with and source 2 the new value.
// SharedAtomicCmpSwap takes them in the opposite order, new value first. Both have the same type,
// so the compiler wouldn't notice them being exchanged.
void Translator::DS_CMPST(int bit_size, bool returns, const GcnInst& inst) {
    const bool gds = inst.control.ds.gds;
    const IR::U32 address = DsAddress(inst, DsOffset(inst));
    if (bit_size == 32) {
        const IR::U32 cmp = GetSrc(inst.src[1]);
        const IR::U32 value = GetSrc(inst.src[2]);
        const IR::U32 result{ir.SharedAtomicCmpSwap(address, value, cmp, gds)};
        if (returns) {
            SetDst(inst.dst[0], result);
        }
        return;
    }
    const IR::U64 cmp = GetSrc64(inst.src[1]);
    const IR::U64 value = GetSrc64(inst.src[2]);
    const IR::U64 result{ir.SharedAtomicCmpSwap(address, value, cmp, gds)};
    if (returns) {
        SetDst64(inst.dst[0], result);
    }
}

// In a fragment program only single dword accesses at whole 256-byte slots exist; each slot is
// a scratch register.
u32 Translator::FragmentScratchOffset(const GcnInst& inst, int bit_size, bool is_pair) {
    const u32 offset = DsOffset(inst);
    // With offset0 at zero the joined offset is a multiple of 256; offset1 = 2, for example, gives
    // 512. DS_WRITE and DS_READ both use the result to pick the scratch register, so a read finds
    // an earlier write only through the same offset.
    ASSERT_MSG(bit_size == 32 && !is_pair && inst.control.ds.offset0 == 0,
               "Unexpected shared memory offset alignment: {}", offset);
    return offset;
}

void Translator::DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst) {
    // The address operand plays no part in this path: the slot comes from the instruction's offset
    // alone. The return keeps a fragment program from emitting any shared memory access.
    if (info.hw_stage == HwStage::Fragment) {
        const IR::VectorReg scratch = GetScratchVgpr(FragmentScratchOffset(inst, bit_size, is_pair));
        ir.SetVectorReg(scratch, GetSrc(inst.src[1]));
        return;
    }
    const bool gds = inst.control.ds.gds;
    const IR::U32 base = GetSrc(inst.src[0]);
    // Fetches the operand at the width of the store. A 16-bit store keeps the low half of the
    // register, and a 64-bit one reads a register pair.
    const auto data = [&](const InstOperand& operand) -> IR::Value {
        switch (bit_size) {
        case 16: return ir.UConvert(16, GetSrc(operand));
        case 32: return GetSrc(operand);
        default: return GetSrc64(operand);
        }
    };
    if (!is_pair) {
        const IR::U32 address{ir.IAdd(base, ir.Imm32(DsOffset(inst)))};
        ir.WriteShared(bit_size, data(inst.src[1]), address, gds);
        return;
    }
    // The pair offsets count elements, not bytes, so they are shifted by the element size: 2 for
    // 32 bits, 3 for 64 bits. The ST64 forms count in steps of 64 elements, which adds 6. With
    // DS_WRITE2ST64_B32 the shift is 8, so offset1 = 3 lands 768 bytes past the base.
    const u32 shift = (bit_size == 32 ? 2 : 3) + (stride64 ? 6 : 0);
    const IR::U32 first{ir.IAdd(base, ir.Imm32(static_cast<u32>(inst.control.ds.offset0) << shift))};
    ir.WriteShared(bit_size, data(inst.src[1]), first, gds);
    const IR::U32 second{ir.IAdd(base, ir.Imm32(static_cast<u32>(inst.control.ds.offset1) << shift))};
    ir.WriteShared(bit_size, data(inst.src[2]), second, gds);
}

// Writes a loaded value into the destination registers from `reg` on: one dword, or the low
// dword and then the high one.
void Translator::SetDsResult(IR::VectorReg reg, int bit_size, const IR::Value& value) {
    switch (bit_size) {
    case 16:
        // Widening without a sign clears the upper half of the register, so nothing of its former
        // content remains.
        ir.SetVectorReg(reg, IR::U32{ir.UConvert(32, value)});
        return;
    case 32:
        ir.SetVectorReg(reg, IR::U32{value});
        return;
    default: {
        const IR::Value halves = ir.UnpackUint2x32(IR::U64{value});
        const IR::U32 low{ir.CompositeExtract(halves, 0)};
        const IR::U32 high{ir.CompositeExtract(halves, 1)};
        ir.SetVectorReg(reg, low);
        ir.SetVectorReg(reg + 1, high);
        return;
    }
    }
}

// Loads one element, or two when `is_pair` is set, into consecutive vector registers. The offsets
// are scaled as in DS_WRITE, and both must stay in step for a read to find what a write stored.
void Translator::DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst) {
    if (info.hw_stage == HwStage::Fragment) {
        const IR::VectorReg scratch = GetScratchVgpr(FragmentScratchOffset(inst, bit_size, is_pair));
        SetDst(inst.dst[0], ir.GetVectorReg(scratch));
        return;
    }
    const bool gds = inst.control.ds.gds;
    // The base is read once, before any result is written. The destination may be the same
    // register as the address, and reading it again for the second element would then use the
    // loaded value as an address.
    const IR::U32 base = GetSrc(inst.src[0]);
    const auto dst = static_cast<IR::VectorReg>(inst.dst[0].code);
    if (!is_pair) {
        const IR::U32 address{ir.IAdd(base, ir.Imm32(DsOffset(inst)))};
        SetDsResult(dst, bit_size, ir.LoadShared(bit_size, is_signed, address, gds));
        return;
    }
    const u32 shift = (bit_size == 32 ? 2 : 3) + (stride64 ? 6 : 0);
    const IR::U32 first{ir.IAdd(base, ir.Imm32(static_cast<u32>(inst.control.ds.offset0) << shift))};
    SetDsResult(dst, bit_size, ir.LoadShared(bit_size, is_signed, first, gds));
    const IR::U32 second{ir.IAdd(base, ir.Imm32(static_cast<u32>(inst.control.ds.offset1) << shift))};
    // The second element follows directly after the first, so the step is one register for 32 bits
    // and two for 64 bits. A 64-bit pair fills `dst` to `dst + 3`.
    SetDsResult(dst + (bit_size == 32 ? 1 : 2), bit_size, ir.LoadShared(bit_size, is_signed, second, gds));
}

// Here the offset is no address but a pattern that says from which lane each lane takes its value.
// Bit 15 chooses between the quad form, with a 2-bit selector per lane, and the form with three
// 5-bit masks over groups of 32 lanes.
void Translator::DS_SWIZZLE_B32(const GcnInst& inst) {
    const u32 pattern = DsOffset(inst);
    const IR::U32 value = GetSrc(inst.src[0]);
    if ((pattern & 0x8000) != 0) {
        const u32 selects = pattern & 0xFF;
        // These four patterns repeat one 2-bit selector in all four places, so the low two bits
        // are enough: 0xAA & 3 is 2, and each lane of the quad receives lane 2.
        if (selects == 0x00 || selects == 0x55 || selects == 0xAA || selects == 0xFF) {
            // Every lane of a quad takes the same lane.
            SetDst(inst.dst[0], ir.QuadBroadcast(value, ir.Imm32(selects & 3)));
            return;
        }
        // Lane i of a quad takes the lane that bits 2i..2i+1 of the pattern name.
        const IR::U32 lane = ir.LaneId();
        // Take selectors 0x1B, which reverse a quad, and lane 6. The quad base is 4 and the place
        // in the quad 2, so the field starts at bit 4; (0x1B >> 4) & 3 is 1, and lane 6 reads lane
        // 5.
        const IR::U32 quad_base{ir.BitwiseAnd(lane, ir.Imm32(~3u))};
        const IR::U32 in_quad{ir.BitwiseAnd(lane, ir.Imm32(3u))};
        const IR::U32 field{ir.ShiftLeftLogical(in_quad, ir.Imm32(1u))};
        const IR::U32 source = ir.BitFieldExtract(ir.Imm32(selects), field, ir.Imm32(2u));
        const IR::U32 index{ir.BitwiseOr(quad_base, source)};
        SetDst(inst.dst[0], ir.Shuffle(value, index));
        return;
    }
    const u32 and_mask = pattern & 0x1F;
    const u32 or_mask = (pattern >> 5) & 0x1F;
    const u32 xor_mask = (pattern >> 10) & 0x1F;
    // An AND mask of 31 with an OR mask of 0 leaves the lane number as it is, so just the XOR
    // remains and a single ShuffleXor does the work. Pattern 0x041F has an XOR mask of 1 and swaps
    // neighbouring lanes.
    if ((pattern & 0x3FF) == 0x1F) {
        SetDst(inst.dst[0], ir.ShuffleXor(value, ir.Imm32(xor_mask)));
        return;
    }
    // Within each group of 32 lanes: ((lane & and_mask) | or_mask) ^ xor_mask.
    const IR::U32 lane = ir.LaneId();
    // Take pattern 0x083C, with AND 0x1C, OR 1 and XOR 2, and lane 37. Its place in the group is
    // 5; masking gives 4, the OR gives 5, the XOR gives 7. The group base 32 is put back at the
    // end, so lane 37 reads lane 39. Without that base, lanes from 32 up would read from the first
    // group.
    const IR::U32 in_group{ir.BitwiseAnd(lane, ir.Imm32(31u))};
    const IR::U32 masked{ir.BitwiseAnd(in_group, ir.Imm32(and_mask | 0xE0))};
    const IR::U32 ored{ir.BitwiseOr(masked, ir.Imm32(or_mask))};
    const IR::U32 xored{ir.BitwiseXor(ored, ir.Imm32(xor_mask))};
    const IR::U32 group{ir.BitwiseAnd(lane, ir.Imm32(~31u))};
    SetDst(inst.dst[0], ir.Shuffle(value, IR::U32{ir.BitwiseOr(xored, group)}));
}

// The GDS dword of the counter: (bits 16..31 of M0 + offset) / 4.
IR::U32 Translator::GdsCounterOffset(const GcnInst& inst) {
    const IR::U32 m0 = ir.GetM0();
    const IR::U32 base = ir.BitFieldExtract(m0, ir.Imm32(16u), ir.Imm32(16u));
    const IR::U32 bytes{ir.IAdd(base, ir.Imm32(DsOffset(inst)))};
    return IR::U32{ir.ShiftRightLogical(bytes, ir.Imm32(2u))};
}

void Translator::DS_APPEND(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataAppend(GdsCounterOffset(inst)));
}

void Translator::DS_CONSUME(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataConsume(GdsCounterOffset(inst)));
}

// Lanes.

// The first lane of EXEC, lane 0 when EXEC is empty. Every lane runs it, so the lane is found in
// the wave's EXEC mask rather than among the lanes the host runs here.
void Translator::V_READFIRSTLANE_B32(const GcnInst& inst) {
    const IR::U64 exec = ir.Ballot(ir.GetExec());
    // For an EXEC mask of 0b1100 the lowest set bit gives lane 2. An empty mask has no set bit to
    // find, so the select replaces that result with lane 0.
    const IR::U32 first{ir.Select(ir.IEqual(exec, ir.Imm64(u64{0})), ir.Imm32(0u), ir.BallotFindLsb(exec))};
    SetDst(inst.dst[0], ir.ReadLane(GetSrc(inst.src[0]), first));
}

void Translator::V_READLANE_B32(const GcnInst& inst) {
    // Only a vector register holds a separate value for each lane, so the source must be one.
    ASSERT(inst.src[0].field == OperandField::VectorGPR);
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 lane = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.ReadLane(value, lane));
}

void Translator::V_WRITELANE_B32(const GcnInst& inst) {
    // The destination is also an input: WriteLane replaces the value in one lane, and the other
    // lanes must keep what the register held before.
    const IR::U32 old_value = GetSrc(inst.dst[0]);
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 lane = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.WriteLane(old_value, value, lane));
}

} // namespace Shader::Gcn

// Vector ALU integer, bit-manipulation, carry, select and compare translation. Lane masks (VCC,
// scalar register pairs, EXEC) are built from the lanes' bits with Ballot and read back with
// InverseBallot.
#include "shader_recompiler/frontend/translate/translate.h"

#include <algorithm>

#include "common/assert.h"

namespace Shader::Gcn {

// Carries.

IR::U32 Translator::GetCarryIn(const GcnInst& inst) {
    // The carry arrives as a lane mask, one bit per lane, so each lane has to pick out its own
    // bit. An instruction with three sources names the mask's register pair in the third; any
    // other count means the carry is taken from VCC.
    IR::U64 mask;
    if (inst.src_count == 3) {
        mask = GetSrc64(inst.src[2]);
    } else {
        const IR::U32 low = ir.GetVccLo();
        const IR::U32 high = ir.GetVccHi();
        mask = ir.PackUint2x32(ir.CompositeConstruct(low, high));
    }
    // InverseBallot turns the shared mask into this lane's own bit, and the select makes it a 0 or
    // 1 that can go straight into an add or subtract.
    const IR::U1 bit = ir.InverseBallot(mask);
    return IR::U32{ir.Select(bit, ir.Imm32(1u), ir.Imm32(0u))};
}

void Translator::SetCarryOut(const GcnInst& inst, const IR::U1& carry) {
    // Ballot gathers the per-lane carries into one 64-bit mask. A second destination receives it
    // whole; without one it is split into halves for VCC, the reverse of the packing in
    // GetCarryIn.
    const IR::U64 mask = ir.Ballot(carry);
    if (inst.dst_count == 2) {
        SetDst64(inst.dst[1], mask);
        return;
    }
    const IR::Value halves = ir.UnpackUint2x32(mask);
    const IR::U32 low{ir.CompositeExtract(halves, 0)};
    const IR::U32 high{ir.CompositeExtract(halves, 1)};
    ir.SetVccLo(low);
    ir.SetVccHi(high);
}

void Translator::V_ADD_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 result{ir.IAdd(a, b)};
    SetDst(inst.dst[0], result);
    // An unsigned sum that wrapped is smaller than either operand, so one compare finds the carry:
    // 0xFFFFFFFF + 2 gives 1, which is below a. The compare must be unsigned, as 0x7FFFFFFF + 1
    // has no carry although its sign flips.
    SetCarryOut(inst, ir.ILessThan(result, a, false));
}

void Translator::V_SUB_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.ISub(a, b)});
    // The borrow is decided from the operands rather than the result: a - b goes below zero
    // exactly when b is the larger unsigned value. Equal operands give 0 and no borrow.
    SetCarryOut(inst, ir.IGreaterThan(b, a, false));
}

void Translator::V_SUBREV_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    // The operands trade places here, so the borrow test has to be swapped along with the
    // subtraction.
    SetDst(inst.dst[0], IR::U32{ir.ISub(b, a)});
    SetCarryOut(inst, ir.IGreaterThan(a, b, false));
}

void Translator::V_ADDC_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    // The carry-in is read before SetCarryOut runs, because both may use VCC and the write would
    // replace the incoming mask.
    const IR::U32 carry = GetCarryIn(inst);
    const IR::U32 sum{ir.IAdd(a, b)};
    const IR::U32 result{ir.IAdd(sum, carry)};
    SetDst(inst.dst[0], result);
    // Each of the two additions can wrap, so each is tested, but never both at once. With a = b =
    // 0xFFFFFFFF and a carry of 1, the first gives 0xFFFFFFFE and wraps, the second gives
    // 0xFFFFFFFF and doesn't. With b = 0 instead, only the second wraps, from 0xFFFFFFFF to 0.
    const IR::U1 first = ir.ILessThan(sum, a, false);
    const IR::U1 second = ir.ILessThan(result, sum, false);
    SetCarryOut(inst, ir.LogicalOr(first, second));
}

// result = (x - y) - borrow, for V_SUBB_U32 (x = a, y = b) and V_SUBBREV_U32 (x = b, y = a).
void Translator::SubtractWithBorrow(const GcnInst& inst, bool reversed) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 borrow = GetCarryIn(inst);
    // Only the roles of the operands depend on the form; from here on the arithmetic and the
    // borrow tests use x and y alone.
    const IR::U32 x = reversed ? b : a;
    const IR::U32 y = reversed ? a : b;
    const IR::U32 difference{ir.ISub(x, y)};
    const IR::U32 result{ir.ISub(difference, borrow)};
    SetDst(inst.dst[0], result);
    // The borrow-out is set if either subtraction goes below zero. For x = y = 5 with a borrow of
    // 1, the first leaves 0 without borrowing, and the second then takes 1 from 0, giving
    // 0xFFFFFFFF and a borrow. Testing only y > x would miss this case.
    const IR::U1 first = ir.IGreaterThan(y, x, false);
    const IR::U1 second = ir.IGreaterThan(borrow, difference, false);
    SetCarryOut(inst, ir.LogicalOr(first, second));
}

void Translator::V_SUBB_U32(const GcnInst& inst) {
    SubtractWithBorrow(inst, false);
}

void Translator::V_SUBBREV_U32(const GcnInst& inst) {
    SubtractWithBorrow(inst, true);
}

// Multiplication.

void Translator::V_MUL_LO_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    // The low 32 bits of a product are the same for signed and unsigned operands, so no signedness
    // is needed here, unlike in the high half.
    SetDst(inst.dst[0], IR::U32{ir.IMul(a, b)});
}

void Translator::V_MUL_HI_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.IMulHi(a, b, is_signed));
}

// The low 24 bits of a source, zero- or sign-extended.
IR::U32 Translator::Low24(const IR::U32& value, bool is_signed) {
    // The top eight bits of the source never reach the result. 0x00FFFFFF becomes 16777215 when
    // zero-extended and -1 when sign-extended.
    return ir.BitFieldExtract(value, ir.Imm32(0u), ir.Imm32(24u), is_signed);
}

void Translator::V_MUL_I32_I24(const GcnInst& inst, bool is_signed) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 x = Low24(a, is_signed);
    const IR::U32 y = Low24(b, is_signed);
    // The operands are 24 bits wide but the product can need 48; only its low 32 bits are kept.
    SetDst(inst.dst[0], IR::U32{ir.IMul(x, y)});
}

void Translator::V_MAD_I32_I24(const GcnInst& inst, bool is_signed) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    const IR::U32 x = Low24(a, is_signed);
    const IR::U32 y = Low24(b, is_signed);
    const IR::U32 product{ir.IMul(x, y)};
    // Only the two factors are cut to 24 bits. The addend takes part with all its 32 bits, and the
    // sum wraps without a carry being recorded.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(product, c)});
}

void Translator::V_MAD_U64_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U64 c = GetSrc64(inst.src[2]);
    // Both factors are widened before the multiply, as a 32-bit multiply would lose the upper half
    // of the product. The product itself can't overflow: the largest, 0xFFFFFFFF squared, is
    // 0xFFFFFFFE00000001.
    const IR::U64 wide_a{ir.UConvert(64, a)};
    const IR::U64 wide_b{ir.UConvert(64, b)};
    const IR::U64 product{ir.IMul(wide_a, wide_b)};
    const IR::U64 result{ir.IAdd(product, c)};
    SetDst64(inst.dst[0], result);
    // Only the 64-bit addition can wrap. A wrapped sum is below both of its addends, so the two
    // tests agree and either one signals the carry.
    const IR::U1 below_product = ir.ILessThan(result, product, false);
    const IR::U1 below_addend = ir.ILessThan(result, c, false);
    SetCarryOut(inst, ir.LogicalOr(below_product, below_addend));
}

void Translator::V_ADD3_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    const IR::U32 partial{ir.IAdd(b, c)};
    // Both additions wrap modulo 2^32, so the order in which the three values are added doesn't
    // affect the result, and no carry is written.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(a, partial)});
}

// Shifts: the amount is masked to the width of the shifted value; the REV forms take the amount
// from the first source.

void Translator::V_SHIFT_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    // The opcode decides two things separately: which source is the value, here, and which kind of
    // shift is made, in the switch below. A new reversed opcode has to be added in both places,
    // unless it is an arithmetic shift, which the default case already covers.
    const bool reversed = inst.opcode == Opcode::V_LSHLREV_B32 || inst.opcode == Opcode::V_LSHRREV_B32 ||
                          inst.opcode == Opcode::V_ASHRREV_I32;
    const IR::U32 value = reversed ? b : a;
    // Masking keeps the amount in 0 to 31, since a host shift by the full width or more has no
    // defined result. An amount of 33 therefore shifts by 1.
    const IR::U32 amount{ir.BitwiseAnd(reversed ? a : b, ir.Imm32(31u))};
    IR::Value result;
    switch (inst.opcode) {
    case Opcode::V_LSHL_B32:
    case Opcode::V_LSHLREV_B32: result = ir.ShiftLeftLogical(value, amount); break;
    case Opcode::V_LSHR_B32:
    case Opcode::V_LSHRREV_B32: result = ir.ShiftRightLogical(value, amount); break;
    default: result = ir.ShiftRightArithmetic(value, amount); break;
    }
    SetDst(inst.dst[0], IR::U32{result});
}

void Translator::V_SHIFT_B64(const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.src[0]);
    const IR::U64 b = GetSrc64(inst.src[1]);
    // The amount is read as a 64-bit source, masked to 0 to 63, and then reduced to its low half,
    // because the shifts take a 32-bit amount. After the mask the high half is zero, so nothing is
    // lost.
    const IR::U64 masked{ir.BitwiseAnd(b, ir.Imm64(u64{63}))};
    const IR::U32 amount{ir.CompositeExtract(ir.UnpackUint2x32(masked), 0)};
    IR::Value result;
    switch (inst.opcode) {
    case Opcode::V_LSHL_B64: result = ir.ShiftLeftLogical(a, amount); break;
    case Opcode::V_LSHR_B64: result = ir.ShiftRightLogical(a, amount); break;
    default: result = ir.ShiftRightArithmetic(a, amount); break;
    }
    SetDst64(inst.dst[0], IR::U64{result});
}

void Translator::V_SHIFT_B16(const GcnInst& inst) {
    // The extension matters for right shifts, which pull bits from above bit 15 into the result.
    // The arithmetic form needs copies of the sign there, the logical form zeros: 0x8000 shifted
    // right by 4 gives 0xF800 in the first case and 0x0800 in the second.
    const bool is_signed = inst.opcode == Opcode::V_ASHRREV_I16;
    const IR::U32 a = GetSrc16<IR::U32>(inst.src[0], is_signed);
    const IR::U32 b = GetSrc16<IR::U32>(inst.src[1], is_signed);
    // The first source is the amount in all these forms. Keeping its low four bits also drops
    // whatever the sign extension put above them.
    const IR::U32 amount{ir.BitwiseAnd(a, ir.Imm32(15u))};
    IR::Value result;
    switch (inst.opcode) {
    case Opcode::V_LSHLREV_B16: result = ir.ShiftLeftLogical(b, amount); break;
    case Opcode::V_LSHRREV_B16: result = ir.ShiftRightLogical(b, amount); break;
    default: result = ir.ShiftRightArithmetic(b, amount); break;
    }
    SetDst16(inst.dst[0], IR::U32{result}, is_signed);
}

void Translator::V_LSHL_ADD_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    // The shift comes first and the addition second, with only the shift amount masked: a = 3, b =
    // 4, c = 5 gives 48 + 5 = 53.
    const IR::U32 shifted{ir.ShiftLeftLogical(a, ir.BitwiseAnd(b, ir.Imm32(31u)))};
    SetDst(inst.dst[0], IR::U32{ir.IAdd(shifted, c)});
}

void Translator::V_ADD_LSHL_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    const IR::U32 sum{ir.IAdd(a, b)};
    // Here the sum is formed first and then shifted, so a carry out of bit 31 is lost before the
    // shift: a = 3, b = 4, c = 5 gives 7 << 5 = 224.
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(sum, ir.BitwiseAnd(c, ir.Imm32(31u)))});
}

void Translator::V_LSHL_OR_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    const IR::U32 shifted{ir.ShiftLeftLogical(a, ir.BitwiseAnd(b, ir.Imm32(31u)))};
    // Bits of c that overlap the shifted value are merged and not added, so no carry spreads
    // upward as it could in V_LSHL_ADD_U32.
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(shifted, c)});
}

// Bitwise logic.

void Translator::V_AND_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.BitwiseAnd(a, b)});
}

void Translator::V_OR_B32(bool is_xor, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    // One method serves both OR and XOR; is_xor makes the choice while translating, so only the
    // chosen operation is emitted.
    SetDst(inst.dst[0], IR::U32{is_xor ? ir.BitwiseXor(a, b) : ir.BitwiseOr(a, b)});
}

void Translator::V_NOT_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.BitwiseNot(GetSrc(inst.src[0]))});
}

void Translator::V_AND_OR_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    const IR::U32 both{ir.BitwiseAnd(a, b)};
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(both, c)});
}

void Translator::V_OR3_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    const IR::U32 either{ir.BitwiseOr(a, b)};
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(either, c)});
}

// Bit fields.

void Translator::V_BFM_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    // Width and position each use just the low five bits of their source, so the width is at most
    // 31 and a mask of all 32 ones can't be produced. A width of 32 counts as 0 and gives an empty
    // mask.
    const IR::U32 count = ir.BitFieldExtract(a, ir.Imm32(0u), ir.Imm32(5u));
    const IR::U32 offset = ir.BitFieldExtract(b, ir.Imm32(0u), ir.Imm32(5u));
    // Subtracting 1 from a single set bit fills all the bits below it. For a width of 4 and an
    // offset of 8, 16 - 1 = 0xF, which is then moved up to 0xF00; ones pushed past bit 31 are
    // dropped.
    const IR::U32 ones{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), count), ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(ones, offset)});
}

void Translator::V_BFE_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 offset_source = GetSrc(inst.src[1]);
    const IR::U32 count_source = GetSrc(inst.src[2]);
    // The hardware keeps five bits of both, constants included (a count of 32 extracts nothing).
    const auto low5 = [&](const IR::U32& value) {
        // Constants are masked during translation so that they stay immediates, which the checks
        // below depend on to work out the count without emitting code.
        return value.IsImmediate() ? ir.Imm32(value.U32() & 31u) : IR::U32{ir.BitwiseAnd(value, ir.Imm32(31u))};
    };
    const IR::U32 offset = low5(offset_source);
    IR::U32 count = low5(count_source);
    // A field past bit 31 has no defined extraction on the host: the count stops at bit 31.
    if (offset.IsImmediate() && count.IsImmediate()) {
        // With an offset of 28 and a count of 8, only 4 bits are left, so the count becomes 4. In
        // the signed form the extension then starts from bit 31, the last bit of the shortened
        // field.
        count = ir.Imm32(std::min(count.U32(), 32u - offset.U32()));
    } else {
        // The same limit for values known only at run time. The offset is at most 31, so the room
        // is at least 1 and the subtraction can't go below zero.
        const IR::U32 room = offset.IsImmediate() ? ir.Imm32(32u - offset.U32())
                                                  : IR::U32{ir.ISub(ir.Imm32(32u), offset)};
        count = ir.UMin(count, room);
    }
    SetDst(inst.dst[0], ir.BitFieldExtract(a, offset, count, is_signed));
}

void Translator::V_BFI_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    // The first source is a selector: where its bit is 1 the result takes the bit from b, where it
    // is 0 the bit from c. With a = 0xFF the low byte comes from b and the rest from c.
    const IR::U32 selected{ir.BitwiseAnd(a, b)};
    const IR::U32 rest{ir.BitwiseAnd(ir.BitwiseNot(a), c)};
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(selected, rest)});
}

// Bits s..s+31 of the 64-bit value a:b, never shifting by 32.
void Translator::AlignBits(const GcnInst& inst, bool bytes) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    // In the byte form the low two bits of c count bytes and are multiplied by 8, giving shifts of
    // 0, 8, 16 or 24. Both forms thus stay within 0 to 31.
    const IR::U32 shift = bytes ? IR::U32{ir.ShiftLeftLogical(ir.BitwiseAnd(c, ir.Imm32(3u)), ir.Imm32(3u))}
                                : IR::U32{ir.BitwiseAnd(c, ir.Imm32(31u))};
    const IR::U32 low{ir.ShiftRightLogical(b, shift)};
    // The upper part needs a shifted left by 32 - shift, which would be 32 for a shift of 0. It is
    // split into a shift by 1 and one by 31 - shift, both always in range. For 0 this pushes out
    // all of a and leaves b; for 8 it moves a left by 1 + 23 = 24.
    const IR::U32 doubled{ir.ShiftLeftLogical(a, ir.Imm32(1u))};
    const IR::U32 remaining{ir.ISub(ir.Imm32(31u), shift)};
    const IR::U32 high{ir.ShiftLeftLogical(doubled, remaining)};
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(low, high)});
}

void Translator::V_ALIGNBIT_B32(const GcnInst& inst) {
    AlignBits(inst, false);
}

void Translator::V_ALIGNBYTE_B32(const GcnInst& inst) {
    AlignBits(inst, true);
}

// Bit counts and scans.

void Translator::V_BCNT_U32_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 count = ir.BitCount(a);
    // The second source is added to the count, so the counts of several words can be accumulated
    // by chaining instructions.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(count, b)});
}

void Translator::V_MBCNT_U32_B32(bool is_high, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.MaskedBitCount(a, b, is_high));
}

void Translator::V_BFREV_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BitReverse(GetSrc(inst.src[0])));
}

void Translator::V_FFBL_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

void Translator::V_FFBH_U32(const GcnInst& inst) {
    SetDst(inst.dst[0], FirstHighBit(ir, GetSrc(inst.src[0]), false));
}

void Translator::V_FFBH_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    // A word of all zeros or all ones has no bit that differs from its sign, so these two values
    // are singled out and give 0xFFFFFFFF.
    const IR::U1 not_zero = ir.INotEqual(a, ir.Imm32(0u));
    const IR::U1 not_ones = ir.INotEqual(a, ir.Imm32(0xFFFFFFFFu));
    const IR::U1 has_sign_change = ir.LogicalAnd(not_zero, not_ones);
    const IR::U32 msb = ir.FindSMsb(a);
    // FindSMsb numbers bits from the bottom, while the result counts from the top. For 0x00010000
    // the highest bit unlike the sign is bit 16, so the result is 31 - 16 = 15.
    const IR::U32 leading{ir.ISub(ir.Imm32(31u), msb)};
    SetDst(inst.dst[0], IR::U32{ir.Select(has_sign_change, leading, ir.Imm32(0xFFFFFFFFu))});
}

// Minimum, maximum, median.

void Translator::V_MIN_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.SMin(a, b));
}

void Translator::V_MIN_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.IMin(a, b, false));
}

void Translator::V_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.IMax(a, b, is_signed));
}

void Translator::V_MIN3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    SetDst(inst.dst[0], ir.IMinTri(a, b, c, is_signed));
}

void Translator::V_MAX3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    SetDst(inst.dst[0], ir.IMaxTri(a, b, c, is_signed));
}

void Translator::V_MED3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    SetDst(inst.dst[0], ir.IMedTri(a, b, c, is_signed));
}

void Translator::V_SAD_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    // The immediate check has to come first, because U32() reads a constant and a value known only
    // at run time has none.
    const auto is_zero = [](const IR::U32& value) { return value.IsImmediate() && value.U32() == 0; };
    IR::U32 difference;
    // The distance from zero is the other operand itself, so a constant zero on either side saves
    // the minimum, the maximum and the subtraction.
    if (is_zero(a)) {
        difference = b;
    } else if (is_zero(b)) {
        difference = a;
    } else {
        // Subtracting the smaller from the larger gives the unsigned distance without wrapping: 3
        // and 10 give 7 in either order. A plain a - b would give 0xFFFFFFF9 for that pair.
        const IR::U32 larger = ir.IMax(a, b, false);
        const IR::U32 smaller = ir.IMin(a, b, false);
        difference = IR::U32{ir.ISub(larger, smaller)};
    }
    SetDst(inst.dst[0], IR::U32{ir.IAdd(difference, c)});
}

// Per-lane select: the data sources are read as floats, so abs and neg act as on floats.
void Translator::V_CNDMASK_B32(const GcnInst& inst) {
    IR::U64 mask;
    // When no third source was decoded, the selecting mask is VCC; otherwise it is the register
    // pair named by that source.
    if (inst.src[2].field == OperandField::Undefined) {
        const IR::U32 low = ir.GetVccLo();
        const IR::U32 high = ir.GetVccHi();
        mask = ir.PackUint2x32(ir.CompositeConstruct(low, high));
    } else {
        mask = GetSrc64(inst.src[2]);
    }
    const IR::U1 bit = ir.InverseBallot(mask);
    const IR::F32 if_clear = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 if_set = GetSrc<IR::F32>(inst.src[1]);
    // A set bit picks the second source and a clear bit the first, so the arguments of the select
    // are in the opposite order to the sources.
    SetDst(inst.dst[0], IR::F32{ir.Select(bit, if_set, if_clear)});
}

// Compares.

// Every lane runs a compare, also the lanes outside EXEC: their bits are 0, so the mask is the
// wave's whole result in every lane.
void Translator::WriteCompareMask(const GcnInst& inst, const IR::U1& condition, bool set_exec) {
    const IR::U1 active = ir.LogicalAnd(ir.GetExec(), condition);
    if (set_exec) {
        // The condition has already been combined with the old EXEC, so this write can only turn
        // lanes off, never on. The value written to the mask below is the same one, so EXEC and
        // the destination agree.
        ir.SetExec(active);
    }
    // The mask goes to the second destination entry, the slot SetCarryOut also uses for an
    // explicit mask.
    SetDst64(inst.dst[1], ir.Ballot(active));
}

IR::U1 Translator::CompareFloat(ConditionOp op, bool ordered, const IR::Value& a, const IR::Value& b) {
    switch (op) {
    case ConditionOp::F: return ir.Imm1(false);
    case ConditionOp::TRU: return ir.Imm1(true);
    // The ordered flag decides what a NaN operand does: an ordered compare is then false, an
    // unordered one true. An unordered GE is therefore the exact negation of an ordered LT, which
    // a plain GE is not.
    case ConditionOp::EQ: return ir.FPEqual(a, b, ordered);
    case ConditionOp::LG: return ir.FPNotEqual(a, b, ordered);
    case ConditionOp::GT: return ir.FPGreaterThan(a, b, ordered);
    case ConditionOp::GE: return ir.FPGreaterThanEqual(a, b, ordered);
    case ConditionOp::LT: return ir.FPLessThan(a, b, ordered);
    case ConditionOp::LE: return ir.FPLessThanEqual(a, b, ordered);
    case ConditionOp::U: {
        const IR::U1 a_nan = ir.FPIsNan(a);
        const IR::U1 b_nan = ir.FPIsNan(b);
        return ir.LogicalOr(a_nan, b_nan);
    }
    }
    // Every case above returns, so this is reached only for an operation the switch doesn't list.
    UNREACHABLE();
}

IR::U1 Translator::CompareInteger(ConditionOp op, bool is_signed, const IR::Value& a, const IR::Value& b) {
    switch (op) {
    case ConditionOp::F: return ir.Imm1(false);
    case ConditionOp::TRU: return ir.Imm1(true);
    // Equality looks only at the bits, so signedness matters just for the four orderings below:
    // 0xFFFFFFFF is less than 0 when signed and greater when unsigned.
    case ConditionOp::EQ: return ir.IEqual(a, b);
    case ConditionOp::LG: return ir.INotEqual(a, b);
    case ConditionOp::GT: return ir.IGreaterThan(a, b, is_signed);
    case ConditionOp::GE: return ir.IGreaterThanEqual(a, b, is_signed);
    case ConditionOp::LT: return ir.ILessThan(a, b, is_signed);
    case ConditionOp::LE: return ir.ILessThanEqual(a, b, is_signed);
    // The NaN test U has no integer counterpart and ends up here, so callers must not pass it.
    default: UNREACHABLE();
    }
}

void Translator::V_CMP_F32(ConditionOp op, bool ordered, bool set_exec, const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    // The compare yields one bit per lane; WriteCompareMask then applies EXEC and gathers the
    // lanes. The other compare methods follow the same two steps and differ in how they read their
    // sources and form the bit.
    WriteCompareMask(inst, CompareFloat(op, ordered, a, b), set_exec);
}

void Translator::V_CMP_F64(ConditionOp op, bool ordered, bool set_exec, const GcnInst& inst) {
    const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
    WriteCompareMask(inst, CompareFloat(op, ordered, a, b), set_exec);
}

void Translator::V_CMP_U32(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    WriteCompareMask(inst, CompareInteger(op, is_signed, a, b), set_exec);
}

void Translator::V_CMP_U64(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.src[0]);
    const IR::U64 b = GetSrc64(inst.src[1]);
    // CompareInteger takes untyped values, so the 64-bit operands share its switch with the 32-bit
    // ones.
    WriteCompareMask(inst, CompareInteger(op, is_signed, a, b), set_exec);
}

void Translator::V_CMP_CLASS_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    // The second source is a set of class bits and not a number to compare with, so it is read as
    // an integer while the tested value is read as a float.
    const IR::U32 m = GetSrc(inst.src[1]);
    IR::U1 condition;
    // Exactly the NaN classes or exactly the infinities take a single test; any other mask,
    // constant or not, the general class test.
    if (m.IsImmediate() && m.U32() == 0x3) {
        condition = ir.FPIsNan(a);
    } else if (m.IsImmediate() && m.U32() == 0x204) {
        condition = ir.FPIsInf(a);
    } else {
        condition = ir.FPCmpClass32(a, m);
    }
    // The class test passes false for set_exec, so it writes its mask and leaves EXEC as it was.
    WriteCompareMask(inst, condition, false);
}

} // namespace Shader::Gcn

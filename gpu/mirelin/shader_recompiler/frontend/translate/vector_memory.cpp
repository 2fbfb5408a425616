// Vector memory: buffer loads, stores and atomics (untyped, format and typed), and the image
// instructions. The translation reads the descriptors and address registers and emits one IR
// memory instruction with the instruction's flags; it neither computes byte addresses nor
// interprets descriptors, which the resource passes do later.
#include "shader_recompiler/frontend/translate/translate.h"

#include <array>
#include <bit>

#include "common/assert.h"

namespace Shader::Gcn {

namespace {

// One past the last register, V255; the bound for ReadVgprOrZero.
constexpr u32 NumVectorRegs = static_cast<u32>(IR::VectorReg::Max);

// The modifier's enumerator is its bit position in the `mod` field, not a mask.
bool HasModifier(const GcnInst& inst, MimgModifier modifier) {
    return ((inst.control.mimg.mod >> static_cast<u32>(modifier)) & 1) != 0;
}

// Expects the operand code to be the zero-based vector register number, without a range check.
IR::VectorReg Vgpr(const InstOperand& operand) {
    return static_cast<IR::VectorReg>(operand.code);
}

// Register `base` + `index` read as T; a register past V255 (an address register the
// instruction does not use running off the end of the file) reads as zero.
template <typename T>
T ReadVgprOrZero(IR::IREmitter& ir, const InstOperand& base, u32 index) {
    // With base V254, indices 0 and 1 read V254 and V255, while index 2 makes 256 and yields zero.
    if (base.code + index >= NumVectorRegs) {
        // The zero must have the requested IR type, hence a float or an integer immediate.
        if constexpr (std::is_same_v<T, IR::F32>) {
            return ir.Imm32(0.0f);
        } else {
            return ir.Imm32(0U);
        }
    }
    return ir.GetVectorReg<T>(Vgpr(base) + index);
}

// Four consecutive scalar registers joined into one value.
IR::Value ScalarQuad(IR::IREmitter& ir, u32 first) {
    // Reads `first` to `first` + 3 in ascending order, so component 0 holds the lowest register.
    // There is no range check as there is for vector registers.
    std::array<IR::Value, 4> regs;
    for (u32 i = 0; i < 4; ++i) {
        regs[i] = ir.GetScalarReg(static_cast<IR::ScalarReg>(first) + i);
    }
    return ir.CompositeConstruct(regs);
}

// The image handle: eight descriptor registers, or four with `r128` (the high half empty).
IR::Value ImageResource(IR::IREmitter& ir, const GcnInst& inst) {
    // The operand counts groups of four scalar registers: code 3 means s12, so the low half is s12
    // to s15 and the high half s16 to s19.
    const u32 first = inst.src[2].code * 4;
    const IR::Value low = ScalarQuad(ir, first);
    // With `r128` the next four registers are not part of the descriptor and must not be read;
    // ResourceFlags passes the same bit on, so a consumer can tell the short form.
    const IR::Value high = inst.control.mimg.r128 ? IR::Value{} : ScalarQuad(ir, first + 4);
    return ir.ImageHandle(low, high);
}

// The four address registers of loads, stores, atomics and the LOD query.
template <typename T>
IR::Value ImageCoordinates(IR::IREmitter& ir, const GcnInst& inst) {
    std::array<IR::Value, 4> regs;
    // Reads four registers whatever the image's dimension, since the descriptor that tells it is
    // not interpreted here. Registers beyond the used coordinates may run off the file, which
    // ReadVgprOrZero allows for.
    for (u32 i = 0; i < 4; ++i) {
        regs[i] = ReadVgprOrZero<T>(ir, inst.src[0], i);
    }
    return ir.CompositeConstruct(regs);
}

// The flags shared by the non-sampling image instructions; callers that need a mip level set
// `has_lod` on their copy.
IR::TextureInstInfo ResourceFlags(const GcnInst& inst) {
    IR::TextureInstInfo flags{};
    flags.is_r128.Assign(inst.control.mimg.r128 != 0);
    flags.is_array.Assign(inst.control.mimg.da != 0);
    return flags;
}

} // namespace

// Builds the raw sampling instruction for both samples and gathers. The address registers are
// handed on in their original order, with flags telling which optional operands are present;
// nothing here assigns them to coordinates, bias or offsets. `image_reg` and `sampler_reg` are
// scalar register numbers, already multiplied by four by the callers. The result is a single F32
// value for a depth-compare sample and a four-component vector otherwise.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, u32 image_reg, u32 sampler_reg,
                          const InstOperand& addr_reg, bool gather, u32 pc) {
    const auto& mimg = inst.control.mimg;
    std::array<IR::Value, 4> low;
    for (u32 i = 0; i < 4; ++i) {
        low[i] = ir.GetScalarReg(static_cast<IR::ScalarReg>(image_reg) + i);
    }
    const IR::Value tsharp_low = ir.CompositeConstruct(low);
    IR::Value tsharp_high;
    // The short descriptor has no second half, so `tsharp_high` stays an empty value.
    if (!mimg.r128) {
        tsharp_high = ScalarQuad(ir, image_reg + 4);
    }
    const IR::Value handle = ir.ImageHandle(tsharp_low, tsharp_high);
    const IR::Value sampler = ScalarQuad(ir, sampler_reg);

    // Both kinds of derivative share one flag and the same address registers. A gather never takes
    // derivatives, whatever its modifier bits say.
    const bool derivatives = !gather && (HasModifier(inst, MimgModifier::Derivative) ||
                                         HasModifier(inst, MimgModifier::CoarseDerivative));
    IR::TextureInstInfo flags{};
    flags.is_depth.Assign(HasModifier(inst, MimgModifier::Pcf));
    flags.has_bias.Assign(HasModifier(inst, MimgModifier::LodBias));
    flags.has_lod_clamp.Assign(HasModifier(inst, MimgModifier::LodClamp));
    flags.force_level0.Assign(HasModifier(inst, MimgModifier::Level0));
    flags.has_lod.Assign(HasModifier(inst, MimgModifier::Lod));
    flags.has_offset.Assign(HasModifier(inst, MimgModifier::Offset));
    flags.has_derivatives.Assign(derivatives);
    flags.is_array.Assign(mimg.da != 0);
    flags.is_unnormalized.Assign(mimg.unrm != 0);
    flags.is_gather.Assign(gather);
    flags.is_r128.Assign(mimg.r128 != 0);
    // Only the low 16 bits fit the field, so positions 0x10000 apart get the same value: 0x10004
    // is stored as 4.
    flags.pc.Assign(pc & 0xFFFF);
    // A gather's mask names the one component to fetch, and the highest set bit gives its index:
    // dmask 4 has bit width 3, so component 2. A zero mask is skipped because it would give -1.
    if (gather && mimg.dmask != 0) {
        flags.gather_comp.Assign(static_cast<u32>(std::bit_width(static_cast<u32>(mimg.dmask))) - 1);
    }

    // Coordinates and LOD (or LOD clamp) take four registers; each optional operand adds its own.
    u32 num_addr = 4;
    // Offset, compare value and bias take one register each. An offset sample with depth compare
    // therefore reads 4 + 1 + 1 = 6 registers.
    num_addr += flags.has_offset ? 1 : 0;
    num_addr += flags.is_depth ? 1 : 0;
    num_addr += flags.has_bias ? 1 : 0;
    // Two gradients of up to three components each. The largest amount is reserved because the
    // image's dimension is not known here.
    num_addr += derivatives ? 6 : 0;
    // The worst case is 4 + 1 + 1 + 1 + 6 = 13, the size of `addr`. A further optional operand
    // needs a larger array and another place in the IR instruction.
    ASSERT(num_addr <= 13);

    std::array<IR::Value, 13> addr;
    // Unused slots become zero instead of register reads, so the IR instruction has the same shape
    // for every variant and does not depend on unrelated registers.
    for (u32 i = 0; i < addr.size(); ++i) {
        addr[i] = i < num_addr ? IR::Value{ReadVgprOrZero<IR::F32>(ir, addr_reg, i)}
                               : IR::Value{ir.Imm32(0.0f)};
    }
    // The registers travel as three groups of four plus a single thirteenth value. The grouping is
    // by position only: an optional operand shifts the ones after it into other slots.
    const IR::Value body1 = ir.CompositeConstruct(addr[0], addr[1], addr[2], addr[3]);
    const IR::Value body2 = ir.CompositeConstruct(addr[4], addr[5], addr[6], addr[7]);
    const IR::Value body3 = ir.CompositeConstruct(addr[8], addr[9], addr[10], addr[11]);
    const IR::Value result =
        ir.ImageSampleRaw(handle, sampler, body1, body2, body3, addr[12], flags);
    // A depth-compare sample has one result, taken from component 0. IMAGE_SAMPLE relies on
    // getting that scalar; a gather has four compare results and keeps its vector.
    if (!gather && flags.is_depth) {
        return ir.CompositeExtract(result, 0);
    }
    return result;
}

// Routes each opcode to a handler shared by its family, with the differences passed as arguments.
// For buffers these are the component count, whether the instruction carries the format, whether
// the buffer's descriptor does, and for narrow accesses the width in bits.
void Translator::EmitVectorMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    // Buffer loads.
    case Opcode::BUFFER_LOAD_FORMAT_X: return BUFFER_LOAD(1, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XY: return BUFFER_LOAD(2, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZ: return BUFFER_LOAD(3, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZW: return BUFFER_LOAD(4, false, true, inst);
    // The TBUFFER forms carry the format in the instruction, so the two booleans are swapped
    // compared with the BUFFER forms above.
    case Opcode::TBUFFER_LOAD_FORMAT_X: return BUFFER_LOAD(1, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XY: return BUFFER_LOAD(2, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZ: return BUFFER_LOAD(3, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZW: return BUFFER_LOAD(4, true, false, inst);
    // Narrow loads fill a whole register; the last argument chooses between sign and zero
    // extension.
    case Opcode::BUFFER_LOAD_UBYTE: return BUFFER_LOAD(1, false, false, inst, 8, false);
    case Opcode::BUFFER_LOAD_SBYTE: return BUFFER_LOAD(1, false, false, inst, 8, true);
    case Opcode::BUFFER_LOAD_USHORT: return BUFFER_LOAD(1, false, false, inst, 16, false);
    case Opcode::BUFFER_LOAD_SSHORT: return BUFFER_LOAD(1, false, false, inst, 16, true);
    // Plain dword loads: neither boolean is set, so the bits are copied without format conversion.
    case Opcode::BUFFER_LOAD_DWORD: return BUFFER_LOAD(1, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX2: return BUFFER_LOAD(2, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX3: return BUFFER_LOAD(3, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX4: return BUFFER_LOAD(4, false, false, inst);

    // Buffer stores.
    case Opcode::BUFFER_STORE_FORMAT_X: return BUFFER_STORE(1, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XY: return BUFFER_STORE(2, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZ: return BUFFER_STORE(3, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZW: return BUFFER_STORE(4, false, true, inst);
    case Opcode::TBUFFER_STORE_FORMAT_X: return BUFFER_STORE(1, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XY: return BUFFER_STORE(2, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZ: return BUFFER_STORE(3, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZW: return BUFFER_STORE(4, true, false, inst);
    // Narrow stores need no signedness, as they only keep the low bits.
    case Opcode::BUFFER_STORE_BYTE: return BUFFER_STORE(1, false, false, inst, 8);
    case Opcode::BUFFER_STORE_SHORT: return BUFFER_STORE(1, false, false, inst, 16);
    case Opcode::BUFFER_STORE_DWORD: return BUFFER_STORE(1, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX2: return BUFFER_STORE(2, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX3: return BUFFER_STORE(3, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX4: return BUFFER_STORE(4, false, false, inst);

    // Buffer atomics.
    case Opcode::BUFFER_ATOMIC_SWAP: return BUFFER_ATOMIC<IR::U32>(AtomicOp::Swap, inst);
    case Opcode::BUFFER_ATOMIC_CMPSWAP: return BUFFER_ATOMIC<IR::U32>(AtomicOp::CmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_ADD: return BUFFER_ATOMIC<IR::U32>(AtomicOp::Add, inst);
    case Opcode::BUFFER_ATOMIC_SMIN: return BUFFER_ATOMIC<IR::U32>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN: return BUFFER_ATOMIC<IR::U32>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX: return BUFFER_ATOMIC<IR::U32>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX: return BUFFER_ATOMIC<IR::U32>(AtomicOp::Umax, inst);
    case Opcode::BUFFER_ATOMIC_AND: return BUFFER_ATOMIC<IR::U32>(AtomicOp::And, inst);
    case Opcode::BUFFER_ATOMIC_OR: return BUFFER_ATOMIC<IR::U32>(AtomicOp::Or, inst);
    case Opcode::BUFFER_ATOMIC_XOR: return BUFFER_ATOMIC<IR::U32>(AtomicOp::Xor, inst);
    case Opcode::BUFFER_ATOMIC_INC: return BUFFER_ATOMIC<IR::U32>(AtomicOp::Inc, inst);
    case Opcode::BUFFER_ATOMIC_DEC: return BUFFER_ATOMIC<IR::U32>(AtomicOp::Dec, inst);
    // The float operations are instantiated with F32 so that the data register is read, and the
    // old value written back, as a float.
    case Opcode::BUFFER_ATOMIC_FCMPSWAP: return BUFFER_ATOMIC<IR::F32>(AtomicOp::FCmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_FMIN: return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmin, inst);
    case Opcode::BUFFER_ATOMIC_FMAX: return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmax, inst);
    // The 64-bit forms reuse the min and max operations; the U64 type makes the handler use a
    // register pair. Other 64-bit atomics are not listed and reach the default case.
    case Opcode::BUFFER_ATOMIC_SMIN_X2: return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN_X2: return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX_X2: return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX_X2: return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umax, inst);

    // Image sampling and gathers.
    case Opcode::IMAGE_SAMPLE:
    // The variants need no separate handlers: EmitImageSample finds bias, LOD, offset, derivatives
    // and compare in the modifier bits.
    case Opcode::IMAGE_SAMPLE_L:
    case Opcode::IMAGE_SAMPLE_B:
    case Opcode::IMAGE_SAMPLE_LZ:
    case Opcode::IMAGE_SAMPLE_D:
    case Opcode::IMAGE_SAMPLE_CD:
    case Opcode::IMAGE_SAMPLE_C:
    case Opcode::IMAGE_SAMPLE_C_LZ:
    case Opcode::IMAGE_SAMPLE_O:
    case Opcode::IMAGE_SAMPLE_L_O:
    case Opcode::IMAGE_SAMPLE_B_O:
    case Opcode::IMAGE_SAMPLE_LZ_O:
    case Opcode::IMAGE_SAMPLE_D_O:
    case Opcode::IMAGE_SAMPLE_C_O:
    case Opcode::IMAGE_SAMPLE_C_LZ_O:
        return IMAGE_SAMPLE(inst);
    case Opcode::IMAGE_GATHER4:
    // As with the samples, the modifier bits tell the variants apart; the separate handler is for
    // the different meaning of `dmask`.
    case Opcode::IMAGE_GATHER4_L:
    case Opcode::IMAGE_GATHER4_LZ:
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_LZ:
    case Opcode::IMAGE_GATHER4_O:
    case Opcode::IMAGE_GATHER4_LZ_O:
    case Opcode::IMAGE_GATHER4_C_O:
    case Opcode::IMAGE_GATHER4_C_LZ_O:
        return IMAGE_GATHER(inst);

    // Queries, loads and stores.
    case Opcode::IMAGE_GET_LOD: return IMAGE_GET_LOD(inst);
    case Opcode::IMAGE_GET_RESINFO: return IMAGE_GET_RESINFO(inst);
    case Opcode::IMAGE_LOAD: return IMAGE_LOAD(false, inst);
    // The boolean marks the forms whose address includes an explicit mip level; the same applies
    // to the stores below.
    case Opcode::IMAGE_LOAD_MIP: return IMAGE_LOAD(true, inst);
    case Opcode::IMAGE_STORE: return IMAGE_STORE(false, inst);
    case Opcode::IMAGE_STORE_MIP: return IMAGE_STORE(true, inst);

    // Image atomics.
    case Opcode::IMAGE_ATOMIC_SWAP: return IMAGE_ATOMIC(AtomicOp::Swap, inst);
    case Opcode::IMAGE_ATOMIC_CMPSWAP: return IMAGE_ATOMIC(AtomicOp::CmpSwap, inst);
    case Opcode::IMAGE_ATOMIC_ADD: return IMAGE_ATOMIC(AtomicOp::Add, inst);
    case Opcode::IMAGE_ATOMIC_SMIN: return IMAGE_ATOMIC(AtomicOp::Smin, inst);
    case Opcode::IMAGE_ATOMIC_UMIN: return IMAGE_ATOMIC(AtomicOp::Umin, inst);
    case Opcode::IMAGE_ATOMIC_SMAX: return IMAGE_ATOMIC(AtomicOp::Smax, inst);
    case Opcode::IMAGE_ATOMIC_UMAX: return IMAGE_ATOMIC(AtomicOp::Umax, inst);
    case Opcode::IMAGE_ATOMIC_AND: return IMAGE_ATOMIC(AtomicOp::And, inst);
    case Opcode::IMAGE_ATOMIC_OR: return IMAGE_ATOMIC(AtomicOp::Or, inst);
    case Opcode::IMAGE_ATOMIC_XOR: return IMAGE_ATOMIC(AtomicOp::Xor, inst);
    case Opcode::IMAGE_ATOMIC_INC: return IMAGE_ATOMIC(AtomicOp::Inc, inst);
    case Opcode::IMAGE_ATOMIC_DEC: return IMAGE_ATOMIC(AtomicOp::Dec, inst);
    case Opcode::IMAGE_ATOMIC_FMIN: return IMAGE_ATOMIC(AtomicOp::Fmin, inst);
    case Opcode::IMAGE_ATOMIC_FMAX: return IMAGE_ATOMIC(AtomicOp::Fmax, inst);

    default:
        // No IR is emitted for the opcode by this switch, so a destination register keeps its
        // earlier value.
        LogMissingOpcode(inst);
        return;
    }
}

// ----- Buffers -------------------------------------------------------------------------------

IR::BufferInstInfo Translator::BufferFlags(const GcnInst& inst, bool typed_flag, bool inst_typed) {
    const auto& mubuf = inst.control.mubuf;
    IR::BufferInstInfo flags{};
    flags.index_enable.Assign(mubuf.idxen != 0);
    // A 64-bit address counts as an offset because BufferAddress puts its low dword in the offset
    // slot; without the flag that slot would be marked unused.
    flags.voffset_enable.Assign(mubuf.offen != 0 || mubuf.addr64 != 0);
    flags.inst_offset.Assign(static_cast<u32>(mubuf.offset));
    flags.system_coherent.Assign(mubuf.slc != 0);
    flags.globally_coherent.Assign(mubuf.glc != 0);
    flags.typed.Assign(typed_flag);
    // The format fields exist only in the MTBUF encoding. For the other instructions the flags
    // keep their zero-initialised formats.
    if (inst_typed) {
        flags.inst_data_fmt.Assign(static_cast<AmdGpu::DataFormat>(inst.control.mtbuf.dfmt));
        flags.inst_num_fmt.Assign(static_cast<AmdGpu::NumberFormat>(inst.control.mtbuf.nfmt));
    }
    flags.pc.Assign(pc & 0xFFFF);
    return flags;
}

// Returns the triple (index, vector offset, scalar offset). The instruction's constant offset is
// not added here; it travels in the flags from BufferFlags, and both must be passed to the same IR
// instruction.
IR::Value Translator::BufferAddress(const GcnInst& inst) {
    const auto& mubuf = inst.control.mubuf;
    const InstOperand& vaddr = inst.src[0];
    if (mubuf.addr64) {
        // The 64-bit address in VADDR, VADDR + 1 is added to the buffer's base: each lane's own
        // offset. Offsets beyond 4 GiB do not occur in a buffer; the high dword is not read.
        return ir.CompositeConstruct(ir.Imm32(0U), ReadVgprOrZero<IR::U32>(ir, vaddr, 0), GetSrc(inst.src[3]));
    }
    const IR::U32 index = mubuf.idxen ? ReadVgprOrZero<IR::U32>(ir, vaddr, 0) : ir.Imm32(0U);
    // With both an index and an offset, the index is in VADDR and the offset in VADDR + 1. With
    // only an offset, it is in VADDR itself.
    const u32 offset_index = mubuf.idxen ? 1 : 0;
    const IR::U32 voffset =
        mubuf.offen ? ReadVgprOrZero<IR::U32>(ir, vaddr, offset_index) : ir.Imm32(0U);
    // Read whatever the enable bits say: the scalar offset has no enable flag.
    const IR::U32 soffset = GetSrc(inst.src[3]);
    return ir.CompositeConstruct(index, voffset, soffset);
}

// The buffer descriptor is always four scalar registers, and the operand counts in groups of four:
// code 2 means s8 to s11.
IR::Value Translator::BufferResource(const GcnInst& inst) {
    return ScalarQuad(ir, inst.src[2].code * 4);
}

// Handles every buffer load in one of four ways: 64-bit-addressed dwords, format-converted
// components, plain dwords, or one narrow value widened to 32 bits. `scalar_width` and `is_signed`
// matter only when neither typed flag is set.
void Translator::BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                             const GcnInst& inst, u32 scalar_width, bool is_signed) {
    const bool typed = is_inst_typed || is_buffer_typed;
    const IR::VectorReg vdata = Vgpr(inst.src[1]);

    // Only untyped dword loads take this path; typed and narrow loads with `addr64` go through
    // BufferAddress.
    if (!typed && scalar_width == 32 && inst.control.mubuf.addr64) {
        // A 64-bit address in VADDR, VADDR + 1: dword reads, the descriptor is not used.
        const IR::U32 addr_lo = ReadVgprOrZero<IR::U32>(ir, inst.src[0], 0);
        const IR::U32 addr_hi = ReadVgprOrZero<IR::U32>(ir, inst.src[0], 1);
        const IR::Value base = ir.CompositeConstruct(addr_lo, addr_hi);
        const IR::U32 soffset = GetSrc(inst.src[3]);
        const u32 inst_offset = static_cast<u32>(inst.control.mubuf.offset);
        IR::U32 first;
        // The read takes a dword index, so the byte offsets are summed first and then divided by
        // four: 8 + 4 gives index 3. With an immediate scalar offset the sum is folded here,
        // otherwise IR instructions compute it.
        if (soffset.IsImmediate()) {
            first = ir.Imm32((inst_offset + soffset.U32()) >> 2);
        } else {
            const IR::U32 sum{ir.IAdd(ir.Imm32(inst_offset), soffset)};
            first = IR::U32{ir.ShiftRightLogical(sum, ir.Imm32(2U))};
        }
        for (u32 i = 0; i < num_dwords; ++i) {
            // The address was captured in `base` before the first write, so VDATA may overlap the
            // address registers.
            ir.SetVectorReg(vdata + i, ir.ReadConstAddr64(base, OffsetPlus(first, i)));
        }
        return;
    }

    const IR::Value address = BufferAddress(inst);
    const IR::Value handle = BufferResource(inst);
    const IR::BufferInstInfo flags = BufferFlags(inst, typed, is_inst_typed);

    if (typed) {
        // The format load takes no component count; only the first `num_dwords` components are
        // written, and the registers after them stay untouched.
        const IR::Value value = ir.LoadBufferFormat(handle, address, flags);
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(vdata + i, IR::F32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    if (scalar_width == 32) {
        const IR::Value value = ir.LoadBufferU32(static_cast<int>(num_dwords), handle, address, flags);
        // A single dword comes back as a scalar, which has no components to extract.
        if (num_dwords == 1) {
            ir.SetVectorReg(vdata, IR::U32{value});
            return;
        }
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(vdata + i, IR::U32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    // Any width other than 16 is loaded as a byte, so callers may pass only 8, 16 or 32.
    const IR::Value narrow = scalar_width == 16 ? IR::Value{ir.LoadBufferU16(handle, address, flags)}
                                                : IR::Value{ir.LoadBufferU8(handle, address, flags)};
    // A loaded byte 0xFF becomes 0xFFFFFFFF when signed and 0x000000FF when unsigned.
    const IR::U32 widened{is_signed ? ir.SConvert(32, narrow) : ir.UConvert(32, narrow)};
    ir.SetVectorReg(vdata, widened);
}

// Mirrors BUFFER_LOAD, with VDATA as the source: typed stores pass floats for format conversion,
// untyped ones pass raw bits and choose the IR operation by width.
void Translator::BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                              const GcnInst& inst, u32 scalar_width) {
    const bool typed = is_inst_typed || is_buffer_typed;
    const IR::VectorReg vdata = Vgpr(inst.src[1]);
    const IR::Value address = BufferAddress(inst);
    const IR::Value handle = BufferResource(inst);
    const IR::BufferInstInfo flags = BufferFlags(inst, typed, is_inst_typed);

    if (typed) {
        // Always four components; the format decides how many reach memory.
        std::array<IR::Value, 4> comps;
        for (u32 i = 0; i < 4; ++i) {
            // Components the opcode does not supply are zero, and their registers are not read:
            // the XY form stores (x, y, 0, 0).
            comps[i] = i < num_dwords ? IR::Value{ir.GetVectorReg<IR::F32>(vdata + i)}
                                      : IR::Value{ir.Imm32(0.0f)};
        }
        const IR::Value value = ir.CompositeConstruct(comps);
        ir.StoreBufferFormat(handle, address, value, flags);
        return;
    }

    std::array<IR::Value, 4> comps;
    for (u32 i = 0; i < num_dwords; ++i) {
        comps[i] = ir.GetVectorReg<IR::U32>(vdata + i);
    }
    // The span covers just the filled entries, as the rest of `comps` is empty values. One
    // component stays a scalar, which the narrowing conversions below also need.
    const IR::Value value =
        num_dwords == 1 ? comps[0] : ir.CompositeConstruct(std::span(comps.data(), num_dwords));
    switch (scalar_width) {
    case 8:
        // Keeps the low byte: 0x1234 is stored as 0x34.
        ir.StoreBufferU8(handle, address, IR::U8{ir.UConvert(8, value)}, flags);
        return;
    case 16:
        ir.StoreBufferU16(handle, address, IR::U16{ir.UConvert(16, value)}, flags);
        return;
    default:
        ir.StoreBufferU32(static_cast<int>(num_dwords), handle, address, value, flags);
        return;
    }
}

// T is the type of the data and of the returned old value: U32, F32 for float operations, or U64
// for a register pair. The operation is emitted whether or not the old value is wanted; only the
// write-back depends on `glc`.
template <typename T>
void Translator::BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const IR::VectorReg vdata = Vgpr(inst.src[1]);
    const IR::Value address = BufferAddress(inst);
    const IR::Value handle = BufferResource(inst);
    const IR::BufferInstInfo flags = BufferFlags(inst, false, false);

    IR::Value value;
    // The low dword is in VDATA and the high one in VDATA + 1, the same order in which the old
    // value is written back.
    if constexpr (std::is_same_v<T, IR::U64>) {
        const IR::U32 low = ir.GetVectorReg<IR::U32>(vdata);
        const IR::U32 high = ir.GetVectorReg<IR::U32>(vdata + 1);
        value = ir.PackUint2x32(ir.CompositeConstruct(low, high));
    } else {
        value = ir.GetVectorReg<T>(vdata);
    }

    IR::Value result;
    switch (op) {
    case AtomicOp::Swap:
        result = ir.BufferAtomicSwap(handle, address, value, flags);
        break;
    case AtomicOp::CmpSwap: {
        // The new value is in VDATA and the value to compare with follows in VDATA + 1.
        const IR::U32 cmp = ir.GetVectorReg<IR::U32>(vdata + 1);
        result = ir.BufferAtomicCmpSwap(handle, address, value, cmp, flags);
        break;
    }
    case AtomicOp::Add:
        result = ir.BufferAtomicIAdd(handle, address, value, flags);
        break;
    case AtomicOp::Smin:
    case AtomicOp::Umin:
        // One IR operation serves both signednesses, so the boolean must follow the opcode. The
        // bits 0xFFFFFFFF are the smaller operand against 1 when signed, the larger when unsigned.
        result = ir.BufferAtomicIMin(handle, address, value, op == AtomicOp::Smin, flags);
        break;
    case AtomicOp::Smax:
    case AtomicOp::Umax:
        result = ir.BufferAtomicIMax(handle, address, value, op == AtomicOp::Smax, flags);
        break;
    case AtomicOp::And:
        result = ir.BufferAtomicAnd(handle, address, value, flags);
        break;
    case AtomicOp::Or:
        result = ir.BufferAtomicOr(handle, address, value, flags);
        break;
    case AtomicOp::Xor:
        result = ir.BufferAtomicXor(handle, address, value, flags);
        break;
    case AtomicOp::Inc:
        // The data register is the value at which the counter wraps.
        result = ir.BufferAtomicInc(handle, address, IR::U32{value}, flags);
        break;
    case AtomicOp::Dec:
        result = ir.BufferAtomicDec(handle, address, IR::U32{value}, flags);
        break;
    case AtomicOp::FCmpSwap: {
        // The IR operation compares floats: the compare value is read as F32 like the data.
        const IR::F32 cmp = ir.GetVectorReg<IR::F32>(vdata + 1);
        result = ir.BufferAtomicFCmpSwap(handle, address, value, cmp, flags);
        break;
    }
    case AtomicOp::Fmin:
        result = ir.BufferAtomicFMin(handle, address, value, flags);
        break;
    case AtomicOp::Fmax:
        result = ir.BufferAtomicFMax(handle, address, value, flags);
        break;
    default:
        UNREACHABLE_MSG("Buffer atomic operation {}", static_cast<u32>(op));
    }

    // Without `glc` the old memory value is dropped and VDATA keeps the operand, which later
    // instructions may still read.
    if (!inst.control.mubuf.glc) {
        return;
    }
    if constexpr (std::is_same_v<T, IR::U64>) {
        // The old 64-bit value: low dword to VDATA, high dword to VDATA + 1.
        const IR::Value halves = ir.UnpackUint2x32(IR::U64{result});
        ir.SetVectorReg(vdata, IR::U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(vdata + 1, IR::U32{ir.CompositeExtract(halves, 1)});
    } else {
        ir.SetVectorReg(vdata, T{result});
    }
}

// The template is defined in this source file, so these instantiations let other translation units
// link against it. A new T used elsewhere needs its own line.
template void Translator::BUFFER_ATOMIC<IR::U32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::U64>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::F32>(AtomicOp, const GcnInst&);

// ----- Images --------------------------------------------------------------------------------

void Translator::IMAGE_SAMPLE(const GcnInst& inst) {
    const auto& mimg = inst.control.mimg;
    // Image and sampler operands count groups of four scalar registers, hence the factors of four.
    const IR::Value texel = EmitImageSample(ir, inst, inst.src[2].code * 4, inst.src[3].code * 4,
                                            inst.src[0], false, pc);
    const bool pcf = HasModifier(inst, MimgModifier::Pcf);
    // Results are packed: `next` advances only for enabled components. With dmask 0b1010,
    // component 1 goes to the first destination register and component 3 to the second.
    u32 next = 0;
    for (u32 i = 0; i < 4; ++i) {
        if (((mimg.dmask >> i) & 1) == 0) {
            continue;
        }
        IR::F32 value;
        if (pcf) {
            // For a depth compare `texel` is a scalar, so there is nothing to extract: the result
            // is repeated in x, y and z, and w is 1.
            value = i < 3 ? IR::F32{texel} : ir.Imm32(1.0f);
        } else {
            value = IR::F32{ir.CompositeExtract(texel, i)};
        }
        ir.SetVectorReg(Vgpr(inst.dst[0]) + next++, value);
    }
}

// Unlike in a sample, `dmask` picks the component fetched from the four texels, not the registers
// written. The destination is four consecutive registers in every case.
void Translator::IMAGE_GATHER(const GcnInst& inst) {
    const u32 dmask = static_cast<u32>(inst.control.mimg.dmask);
    // EmitImageSample derives the component from the highest set bit, which is unambiguous only
    // when exactly one bit is set.
    ASSERT_MSG(std::popcount(dmask) == 1, "Unexpected bits in gather dmask");
    if (HasModifier(inst, MimgModifier::Pcf) && dmask != 1) {
        // A depth-compare gather returns compare results; only the x form has a translation.
        LogMissingOpcode(inst);
        return;
    }
    const IR::Value texel = EmitImageSample(ir, inst, inst.src[2].code * 4, inst.src[3].code * 4,
                                            inst.src[0], true, pc);
    const IR::VectorReg dst = Vgpr(inst.dst[0]);
    // One register per texel, without the packing by `dmask` that the samples do.
    for (u32 i = 0; i < 4; ++i) {
        ir.SetVectorReg(dst + i, IR::F32{ir.CompositeExtract(texel, i)});
    }
}

void Translator::IMAGE_GET_LOD(const GcnInst& inst) {
    const IR::Value handle = ImageResource(ir, inst);
    const IR::Value coords = ImageCoordinates<IR::F32>(ir, inst);
    const IR::Value lod = ir.ImageQueryLod(handle, coords, ResourceFlags(inst));
    u32 next = 0;
    // The query has two results, so only the low two mask bits count. With dmask 2, the second
    // result lands in the first destination register.
    for (u32 i = 0; i < 2; ++i) {
        if (((inst.control.mimg.dmask >> i) & 1) == 0) {
            continue;
        }
        ir.SetVectorReg(Vgpr(inst.dst[0]) + next++, IR::F32{ir.CompositeExtract(lod, i)});
    }
}

// The single address register holds the mip level whose size is queried; no coordinates are read.
void Translator::IMAGE_GET_RESINFO(const GcnInst& inst) {
    const u32 dmask = static_cast<u32>(inst.control.mimg.dmask);
    const IR::U32 lod = ir.GetVectorReg<IR::U32>(Vgpr(inst.src[0]));
    const IR::Value handle = ImageResource(ir, inst);
    // The boolean asks for the fourth component, the number of mip levels, only when mask bit 3
    // requests it. With dmask 9, the width goes to the first destination register and the level
    // count to the second.
    const IR::Value size =
        ir.ImageQueryDimension(handle, lod, ir.Imm1((dmask & 8) != 0), ResourceFlags(inst));
    u32 next = 0;
    for (u32 i = 0; i < 4; ++i) {
        if (((dmask >> i) & 1) == 0) {
            continue;
        }
        ir.SetVectorReg(Vgpr(inst.dst[0]) + next++, IR::U32{ir.CompositeExtract(size, i)});
    }
}

// Reads a texel by integer coordinates without a sampler, then packs the components enabled in
// `dmask` into consecutive registers.
void Translator::IMAGE_LOAD(bool has_mip, const GcnInst& inst) {
    const IR::Value handle = ImageResource(ir, inst);
    const IR::Value coords = ImageCoordinates<IR::U32>(ir, inst);
    IR::TextureInstInfo flags = ResourceFlags(inst);
    // Tells consumers that one of the four address values is a mip level; which one depends on the
    // image's dimension, so it is not separated here.
    flags.has_lod.Assign(has_mip);
    // The two empty operands are left unset because the mip level is still among the raw
    // coordinates.
    const IR::Value texel = ir.ImageRead(handle, coords, IR::U32{}, IR::U32{}, flags);
    u32 next = 0;
    for (u32 i = 0; i < 4; ++i) {
        if (((inst.control.mimg.dmask >> i) & 1) == 0) {
            continue;
        }
        ir.SetVectorReg(Vgpr(inst.dst[0]) + next++, IR::F32{ir.CompositeExtract(texel, i)});
    }
}

// The inverse of IMAGE_LOAD: the operand in `dst` is the source of the data here, and no vector
// register is written.
void Translator::IMAGE_STORE(bool has_mip, const GcnInst& inst) {
    const IR::Value handle = ImageResource(ir, inst);
    const IR::Value coords = ImageCoordinates<IR::U32>(ir, inst);
    IR::TextureInstInfo flags = ResourceFlags(inst);
    flags.has_lod.Assign(has_mip);
    std::array<IR::Value, 4> comps;
    u32 next = 0;
    for (u32 i = 0; i < 4; ++i) {
        if (((inst.control.mimg.dmask >> i) & 1) == 0) {
            // A disabled component is passed as zero and takes no register, so `next` does not
            // advance. With dmask 0b0101, x comes from the first data register and z from the
            // second.
            comps[i] = ir.Imm32(0.0f);
            continue;
        }
        comps[i] = ir.GetVectorReg<IR::F32>(Vgpr(inst.dst[0]) + next++);
    }
    const IR::Value value = ir.CompositeConstruct(comps);
    ir.ImageWrite(handle, coords, IR::U32{}, IR::U32{}, value, flags);
}

// The image counterpart of BUFFER_ATOMIC for 32-bit data. `dst` names the data register, which is
// read as the operand and, with `glc`, overwritten with the old value.
void Translator::IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const IR::VectorReg vdata = Vgpr(inst.dst[0]);
    // The float operations take the register's bits as F32, the others as U32.
    const bool is_float = op == AtomicOp::Fmin || op == AtomicOp::Fmax;
    const IR::Value value = is_float ? IR::Value{ir.GetVectorReg<IR::F32>(vdata)}
                                     : IR::Value{ir.GetVectorReg<IR::U32>(vdata)};
    const IR::Value handle = ImageResource(ir, inst);
    const IR::Value coords = ImageCoordinates<IR::U32>(ir, inst);
    const IR::TextureInstInfo flags = ResourceFlags(inst);

    IR::Value result;
    switch (op) {
    case AtomicOp::Swap:
        result = ir.ImageAtomicExchange(handle, coords, value, flags);
        break;
    case AtomicOp::CmpSwap: {
        // As in the buffer form, the compare value follows the new value in the next register.
        const IR::U32 cmp = ir.GetVectorReg<IR::U32>(vdata + 1);
        result = ir.ImageAtomicCmpSwap(handle, coords, value, cmp, flags);
        break;
    }
    case AtomicOp::Add:
        result = ir.ImageAtomicIAdd(handle, coords, value, flags);
        break;
    case AtomicOp::Smin:
        // Signed and unsigned minimum and maximum are separate IR operations here, unlike the
        // buffer atomics, which pass the signedness as a flag.
        result = ir.ImageAtomicIMin(handle, coords, value, true, flags);
        break;
    case AtomicOp::Umin:
        result = ir.ImageAtomicUMin(handle, coords, value, flags);
        break;
    case AtomicOp::Smax:
        result = ir.ImageAtomicIMax(handle, coords, value, true, flags);
        break;
    case AtomicOp::Umax:
        result = ir.ImageAtomicUMax(handle, coords, value, flags);
        break;
    case AtomicOp::And:
        result = ir.ImageAtomicAnd(handle, coords, value, flags);
        break;
    case AtomicOp::Or:
        result = ir.ImageAtomicOr(handle, coords, value, flags);
        break;
    case AtomicOp::Xor:
        result = ir.ImageAtomicXor(handle, coords, value, flags);
        break;
    case AtomicOp::Inc:
        result = ir.ImageAtomicInc(handle, coords, value, flags);
        break;
    case AtomicOp::Dec:
        result = ir.ImageAtomicDec(handle, coords, value, flags);
        break;
    case AtomicOp::Fmin:
        result = ir.ImageAtomicFMin(handle, coords, value, flags);
        break;
    case AtomicOp::Fmax:
        result = ir.ImageAtomicFMax(handle, coords, value, flags);
        break;
    default:
        // An AtomicOp newly routed here by EmitVectorMemory needs a case above; FCmpSwap, for one,
        // has none.
        UNREACHABLE_MSG("Image atomic operation {}", static_cast<u32>(op));
    }
    // The old value is written in the type the operation returned, so `is_float` must cover
    // exactly the operations with float results. Without `glc` the data register stays unchanged.
    if (inst.control.mimg.glc) {
        ir.SetVectorReg(vdata, is_float ? IR::U32F32{IR::F32{result}} : IR::U32F32{IR::U32{result}});
    }
}

} // namespace Shader::Gcn

// Workgroup memory adapted to the host: 16-bit and 64-bit accesses turned into 32-bit ones where
// the host cannot view it with several element types, and a storage buffer in its place where
// it is too small or cannot alias the widths the program uses.
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// The loads, writes and atomics of shared memory form one run of the opcode enumeration, so two
// comparisons are enough. An opcode placed inside that run would be treated as a shared access.
bool IsShared(Opcode op) {
    return op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64;
}

// The element width a shared instruction accesses.
Type SharedType(Opcode op) {
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        return Type::U16;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        return Type::U64;
    default:
        // Atomics are told apart by their result type. A 32-bit write yields no U64 result, so it
        // lands on U32 together with the 32-bit load.
        return TypeOf(op) == Type::U64 ? Type::U64 : Type::U32;
    }
}

bool IsSharedAtomic64(Opcode op) {
    return op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64 &&
           TypeOf(op) == Type::U64;
}

// Calls fn for each shared instruction with an emitter placed just before it. New code therefore
// goes ahead of the instruction being replaced, and since the walk only moves forward, shared
// accesses that fn emits are not handed to it again.
template <typename Fn>
void ForEachShared(Program& program, Fn&& fn) {
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (IsShared(it->GetOpcode())) {
                IREmitter ir{*block, it};
                fn(*it, ir);
            }
        }
    }
}

// Joins the widths as bits of one mask; Void means the program has no shared access. The storage
// pass counts the bits to see whether several widths are mixed.
Type SharedTypes(const Program& program) {
    Type types = Type::Void;
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (IsShared(inst.GetOpcode())) {
                types |= SharedType(inst.GetOpcode());
            }
        }
    }
    return types;
}

} // Anonymous namespace

// Rewrites narrow and wide accesses as 32-bit ones so that the memory can be declared with a
// single element type. The 16-bit forms are always rewritten here, the 64-bit loads and writes
// only if the program has no 64-bit atomic.
void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile) {
    if (program.info.hw_stage != HwStage::Compute ||
        profile.supports_workgroup_explicit_memory_layout) {
        return;
    }
    // This must be known for the whole program before the first rewrite. A 64-bit atomic cannot be
    // split into two halves, so with one present U64 accesses remain in any case and splitting the
    // plain ones would only add a second width.
    bool has_atomic64 = false;
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            has_atomic64 = has_atomic64 || IsSharedAtomic64(inst.GetOpcode());
        }
    }
    ForEachShared(program, [&](Inst& inst, IREmitter& ir) {
        const U32 address{inst.Arg(0)};
        // Clears the low two bits to get the dword that holds the halfword: byte address 6 gives
        // 4.
        const auto word_of = [&] {
            return ir.BitwiseAnd(address, ir.Imm32(~3U));
        };
        // Bit 1 of the address picks the half, and times 8 it becomes a bit position: address 6
        // gives 2 << 3 = 16, address 4 gives 0.
        const auto shift_of = [&] {
            return ir.ShiftLeftLogical(ir.BitwiseAnd(address, ir.Imm32(2U)), ir.Imm32(3U));
        };
        switch (inst.GetOpcode()) {
        case Opcode::WriteSharedU16: {
            // One atomic on the dword, so that the other half, written by another invocation at
            // the same time, survives: the bits in which this half differs from the value are
            // flipped. The plain read serves only for this half, which no other invocation
            // writes at the same time (unless the guest races on it), and the flip leaves the
            // other half alone whatever it holds by then.
            const U32 word = word_of();
            const U32 shift = shift_of();
            const U32 value = U32{ir.UConvert(32, inst.Arg(1))};
            // Writing 0xABCD to address 6 while the dword at 4 holds 0x12345678: the shifted value
            // is 0xABCD0000, the difference within the upper half is 0xB9F90000, and the exclusive
            // or leaves 0xABCD5678. Without the mask the flips would also cover the lower half.
            const U32 old{ir.LoadShared(32, false, word)};
            const U32 flips{ir.BitwiseAnd(ir.BitwiseXor(old, ir.ShiftLeftLogical(value, shift)),
                                            ir.ShiftLeftLogical(ir.Imm32(0xFFFFU), shift))};
            (void)ir.SharedAtomicXor(word, flips);
            inst.Invalidate();
            break;
        }
        case Opcode::LoadSharedU16: {
            const U32 word{ir.LoadShared(32, false, word_of())};
            // For address 6 and a dword of 0x12345678 this takes 16 bits from bit 16, giving
            // 0x1234.
            const U32 field = ir.BitFieldExtract(word, shift_of(), ir.Imm32(16U));
            inst.ReplaceUsesWith(ir.UConvert(16, field));
            break;
        }
        case Opcode::WriteSharedU64:
            if (!has_atomic64) {
                // The low half goes to the address itself and the high half four bytes above, the
                // order in which the load below joins them. The two stores are separate, so
                // another invocation may see one without the other.
                const Value halves = ir.UnpackUint2x32(U64{inst.Arg(1)});
                ir.WriteShared(32, ir.CompositeExtract(halves, 0), address);
                ir.WriteShared(32, ir.CompositeExtract(halves, 1), ir.IAdd(address, ir.Imm32(4U)));
                inst.Invalidate();
            }
            break;
        case Opcode::LoadSharedU64:
            if (!has_atomic64) {
                const Value lo = ir.LoadShared(32, false, address);
                const Value hi = ir.LoadShared(32, false, ir.IAdd(address, ir.Imm32(4U)));
                inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
            }
            break;
        default:
            break;
        }
    });
}

// Replaces shared memory with a storage buffer if the program needs it and the host cannot provide
// it directly. The buffer can be viewed in all the widths found, which the used types record.
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile) {
    Info& info = program.info;
    if (info.hw_stage != HwStage::Compute) {
        return;
    }
    const Type types = SharedTypes(program);
    if (types == Type::Void) {
        return;
    }
    const u32 size = runtime_info.hw.cs.shared_memory_size;
    // Each width is one bit of the mask, so U32 alone counts as one and U16 together with U32 as
    // two.
    const bool one_width = std::popcount(static_cast<u32>(types)) == 1;
    // Both conditions must hold to keep workgroup memory. With a limit of 32768 bytes and a need
    // of 16384, a program using only U32 stays as it is, but one mixing U16 and U32 is moved
    // unless the host supports the explicit layout.
    if (profile.max_shared_memory_size >= size &&
        (profile.supports_workgroup_explicit_memory_layout || one_width)) {
        return;
    }
    BufferResource storage{};
    storage.used_types = types;
    storage.buffer_type = BufferType::SharedMemory;
    storage.is_written = true;
    // The index is taken before the push, so it is that of the new record. The rewritten
    // instructions use it as their handle.
    const u32 binding = static_cast<u32>(info.buffers.size());
    info.buffers.push_back(storage);

    ForEachShared(program, [&](Inst& inst, IREmitter& ir) {
        const Opcode op = inst.GetOpcode();
        // Each workgroup works in its own slice. Buffer instructions address elements of their
        // width, so the byte address is scaled down to it.
        const U32 byte_address =
            ir.IAdd(U32{inst.Arg(0)},
                    ir.IMul(ir.GetAttributeU32(Attribute::WorkgroupIndex), ir.Imm32(size)));
        const Type width = SharedType(op);
        // The scale is the base-2 logarithm of the width in bytes. With 4096 bytes per workgroup,
        // address 8 in workgroup 3 is byte 12296, which is element 6148 for U16, 3074 for U32 and
        // 1537 for U64. The shift drops the low bits, so the byte address has to be a multiple of
        // the width.
        const u32 scale = width == Type::U16 ? 1 : width == Type::U32 ? 2 : 3;
        const U32 address = ir.ShiftRightLogical(byte_address, ir.Imm32(scale));
        const Value handle = ir.Imm32(binding);
        const BufferInstInfo flags{};
        Value result;
        switch (op) {
        case Opcode::LoadSharedU16:
            result = ir.LoadBufferU16(handle, address, flags);
            break;
        case Opcode::LoadSharedU32:
            result = ir.LoadBufferU32(1, handle, address, flags);
            break;
        case Opcode::LoadSharedU64:
            result = ir.LoadBufferU64(handle, address, flags);
            break;
        case Opcode::WriteSharedU16:
            ir.StoreBufferU16(handle, address, U16{inst.Arg(1)}, flags);
            // Writes have no result to pass on, so they are removed here and return before the
            // replacement at the end.
            inst.Invalidate();
            return;
        case Opcode::WriteSharedU32:
            ir.StoreBufferU32(1, handle, address, inst.Arg(1), flags);
            inst.Invalidate();
            return;
        case Opcode::WriteSharedU64:
            ir.StoreBufferU64(handle, address, U64{inst.Arg(1)}, flags);
            inst.Invalidate();
            return;
        case Opcode::SharedAtomicIAdd32:
        case Opcode::SharedAtomicIAdd64:
            result = ir.BufferAtomicIAdd(handle, address, inst.Arg(1), flags);
            break;
        case Opcode::SharedAtomicISub32:
        case Opcode::SharedAtomicISub64:
            result = ir.BufferAtomicISub(handle, address, inst.Arg(1), flags);
            break;
        case Opcode::SharedAtomicSMin32:
        case Opcode::SharedAtomicSMin64:
        case Opcode::SharedAtomicUMin32:
        case Opcode::SharedAtomicUMin64:
            // One buffer operation serves the signed and unsigned forms. The comparison yields
            // true for the two signed opcodes, and the unsigned ones fall through to false.
            result = ir.BufferAtomicIMin(
                handle, address, inst.Arg(1),
                op == Opcode::SharedAtomicSMin32 || op == Opcode::SharedAtomicSMin64, flags);
            break;
        case Opcode::SharedAtomicSMax32:
        case Opcode::SharedAtomicSMax64:
        case Opcode::SharedAtomicUMax32:
        case Opcode::SharedAtomicUMax64:
            result = ir.BufferAtomicIMax(
                handle, address, inst.Arg(1),
                op == Opcode::SharedAtomicSMax32 || op == Opcode::SharedAtomicSMax64, flags);
            break;
        case Opcode::SharedAtomicInc32:
            result = ir.BufferAtomicInc(handle, address, U32{inst.Arg(1)}, flags);
            break;
        case Opcode::SharedAtomicDec32:
            result = ir.BufferAtomicDec(handle, address, U32{inst.Arg(1)}, flags);
            break;
        case Opcode::SharedAtomicAnd32:
        case Opcode::SharedAtomicAnd64:
            result = ir.BufferAtomicAnd(handle, address, inst.Arg(1), flags);
            break;
        case Opcode::SharedAtomicOr32:
        case Opcode::SharedAtomicOr64:
            result = ir.BufferAtomicOr(handle, address, inst.Arg(1), flags);
            break;
        case Opcode::SharedAtomicXor32:
        case Opcode::SharedAtomicXor64:
            result = ir.BufferAtomicXor(handle, address, inst.Arg(1), flags);
            break;
        case Opcode::SharedAtomicCmpSwap32:
        case Opcode::SharedAtomicCmpSwap64:
            result = ir.BufferAtomicCmpSwap(handle, address, inst.Arg(1), inst.Arg(2), flags);
            break;
        default:
            // SharedAtomicInc64 and SharedAtomicDec64 have no buffer form.
            UNREACHABLE();
        }
        // Loads and atomics reach this point, and their users now take the result of the buffer
        // instruction.
        inst.ReplaceUsesWith(result);
    });
}

} // namespace Shader::Optimization

/*
 * Walks a program once and lists the instructions that use a resource, with the IR values their
 * descriptor dwords come from. Buffer and image uses have their descriptor operands split into
 * dwords. Pattern checks then spot guest code that patches a dword and swap in the unpatched
 * source plus a post-op naming the patch. Each finished sharp is checked for sources that can be
 * resolved, and its constant-buffer reads are flagged. Data-ring uses are listed without sharps.
 * The list holds pointers into the program, so the instructions must outlive it.
 */
#include "shader_recompiler/ir/passes/resource_discovery.h"

#include <optional>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// The instruction producing `value`, when it is one of `op`.
Inst* ProducedBy(const Value& value, Opcode op) {
    Inst* const inst = value.TryInst();
    return inst != nullptr && inst->GetOpcode() == op ? inst : nullptr;
}

// Immediates of another kind, such as F32 or U1, count as no match here, so a pattern check fails
// instead of reading the wrong union member.
std::optional<u32> ImmediateU32(const Value& value) {
    if (value.Kind() == Type::U32) {
        return value.U32();
    }
    return std::nullopt;
}

bool IsImmediate(const Value& value, u32 expected) {
    const std::optional<u32> imm = ImmediateU32(value);
    return imm && *imm == expected;
}

// Names the resource access a failed check is about, for a title's log.
struct Context {
    const Info& info;
    const Inst& user;
    std::size_t block;
    std::size_t position;
};

// Every dword must come from an immediate, a user-data register, a constant read through a
// resource table or a constant-buffer read that flattening can place. The constant-buffer reads
// are marked as sharp sources.
void MarkReadConstBufferSharpSources(const SharpReference& sharp, const Context& where,
                                     u32 sharp_index) {
    // Runs after the pattern checks, so it sees the unpatched sources. A patched dword still in
    // place would be an add, an or or a select, and would stop at the assertion.
    for (u32 i = 0; i < sharp.num_dwords; ++i) {
        Inst* const producer = sharp.dwords[i].TryInst();
        if (producer == nullptr) {
            continue;
        }
        const Opcode op = producer->GetOpcode();
        ASSERT_MSG(op == Opcode::ReadConst || op == Opcode::ReadConstBuffer ||
                       op == Opcode::GetUserData,
                   "Shader {:#018x}: dword {} of sharp {} of {} (block {}, instruction {}) comes "
                   "from {}, not from user data or a constant read",
                   where.info.pgm_hash, i, sharp_index, where.user.GetOpcode(), where.block,
                   where.position, op);
        if (op == Opcode::ReadConstBuffer) {
            // The flags are read, changed and written back whole, which keeps the other fields of
            // the constant-buffer read.
            auto flags = producer->Flags<BufferInstInfo>();
            flags.sharp_source.Assign(true);
            producer->SetFlags(flags);
        }
    }
}

// A descriptor dword moved into a scalar register from one lane (v_readfirstlane, v_readlane) is
// the value every lane holds.
Value LookThroughReadFirstLane(const Value& value) {
    if (const Inst* const read = ProducedBy(value, Opcode::ReadFirstLane)) {
        return read->Arg(0);
    }
    if (const Inst* const read = ProducedBy(value, Opcode::ReadLane)) {
        return read->Arg(0);
    }
    return value;
}

void DiscoverBufferSharp(Inst& inst, const Context& where, ResourceDiscoveryList& list) {
    ResourceDiscovery& entry = list.emplace_back();
    entry.user = &inst;
    SharpReference& sharp = entry.sharps[0];
    const Inst* const handle = inst.Arg(0).TryInst();
    ASSERT_MSG(handle != nullptr,
               "Shader {:#018x}: {} (block {}, instruction {}) has no descriptor instruction",
               where.info.pgm_hash, inst.GetOpcode(), where.block, where.position);
    // The operands of the instruction behind operand 0 are the descriptor's dwords, in sequence.
    sharp.num_dwords = static_cast<u32>(handle->NumArgs());
    for (u32 i = 0; i < sharp.num_dwords && i < sharp.dwords.size(); ++i) {
        sharp.dwords[i] = LookThroughReadFirstLane(handle->Arg(i));
    }
    // The two buffer patterns are tried in turn because a sharp has room for one post-op only.
    if (const InlineCbufResult inline_cbuf = CheckInlineCbufPattern(sharp.dwords[0]);
        inline_cbuf.found) {
        sharp.post_op = SharpFetchPostOp::OffsetByProgramBase;
        // The low dword becomes a plain number relative to the program and dword 1 becomes zero;
        // the post-op records that the program base is still to be added.
        sharp.dwords[0] = inline_cbuf.vsharp_dw0;
        sharp.dwords[1] = Value{u32{0}};
    } else if (sharp.num_dwords > 1) {
        // The check gets the handle's own operand, not the copy already looked through, and on a
        // match the result replaces that copy.
        const StridePatchResult stride = CheckStridePatchPattern(handle->Arg(1));
        if (stride.found) {
            sharp.post_op = SharpFetchPostOp::BitwiseOrDw1WithImm;
            sharp.post_op_data.dw1_mask = stride.dw1_mask;
            // The ORed value is looked through a lane read like every other dword.
            sharp.dwords[1] = LookThroughReadFirstLane(stride.vsharp_dw1);
        }
    }
    MarkReadConstBufferSharpSources(sharp, where, 0);
}

void DiscoverImageSharp(Inst& inst, const Context& where, ResourceDiscoveryList& list) {
    const Inst* const handle = ProducedBy(inst.Arg(0), Opcode::ImageHandle);
    ASSERT_MSG(handle != nullptr,
               "Shader {:#018x}: operand 0 of {} (block {}, instruction {}) is not an image "
               "handle",
               where.info.pgm_hash, inst.GetOpcode(), where.block, where.position);
    ResourceDiscovery& entry = list.emplace_back();
    entry.user = &inst;
    SharpReference& tsharp = entry.sharps[0];
    // Appends the operands of one composite after the dwords already there, stopping at 8, the
    // size of the array. A value without a producing instruction adds nothing.
    const auto append_operands = [](SharpReference& sharp, const Value& composite) {
        const Inst* const producer = composite.TryInst();
        if (producer == nullptr) {
            return;
        }
        for (std::size_t i = 0; i < producer->NumArgs() && sharp.num_dwords < 8; ++i) {
            sharp.dwords[sharp.num_dwords++] = producer->Arg(i);
        }
    };
    // An image handle carries its dwords in two composites. When the second adds nothing, the
    // sharp keeps only the dwords of the first.
    append_operands(tsharp, handle->Arg(0));
    append_operands(tsharp, handle->Arg(1));
    // This idiom changes dwords 3 and 4 together, so both are tested and both are replaced, or
    // neither is.
    if (const CubeTo2DArrayResult cube =
            CheckCubeTo2DArrayPattern(tsharp.dwords[3], tsharp.dwords[4]);
        cube.found) {
        tsharp.post_op = SharpFetchPostOp::ConvertCubeTo2DArray;
        tsharp.dwords[3] = cube.tsharp_dw3;
        tsharp.dwords[4] = cube.tsharp_dw4;
    }
    MarkReadConstBufferSharpSources(tsharp, where, 0);
    // Of the image instructions only the raw sampling has a sampler, whose dwords are the operands
    // of the composite at operand 1.
    if (inst.GetOpcode() != Opcode::ImageSampleRaw) {
        return;
    }
    SharpReference& ssharp = entry.sharps[1];
    append_operands(ssharp, inst.Arg(1));
    const Value dw0 = ssharp.dwords[0];
    // The four sampler idioms differ in their outermost operation or in the side their mask stands
    // on: a select, an and with the mask first, an or, and an and with the mask second. The first
    // match wins, and one post-op is recorded.
    if (const AnisoLod0Result aniso = CheckDisableAnisoLod0Pattern(dw0); aniso.found) {
        ssharp.post_op = SharpFetchPostOp::DisableAnisoIfSingleLod;
        ssharp.dwords[0] = aniso.ssharp_dw0;
        ssharp.post_op_data.lod_prod = aniso.tsharp_dw3;
    } else if (const SamplerPatchResult wrap = CheckForceClampToWrapPattern(dw0); wrap.found) {
        ssharp.post_op = SharpFetchPostOp::ForceRepeatXyzClamp;
        ssharp.dwords[0] = wrap.ssharp_dw0;
    } else if (const SamplerPatchResult last = CheckForceClampToLastTexelPattern(dw0); last.found) {
        ssharp.post_op = SharpFetchPostOp::ForceLastTexelXyClamp;
        ssharp.dwords[0] = last.ssharp_dw0;
    } else if (const SamplerPatchResult clear = CheckClearAnisoRatioAndThresholdPattern(dw0);
               clear.found) {
        ssharp.post_op = SharpFetchPostOp::ClearAnisoRatioAndThreshold;
        ssharp.dwords[0] = clear.ssharp_dw0;
    }
    MarkReadConstBufferSharpSources(ssharp, where, 1);
}

bool IsSharedOpcode(Opcode op) {
    // The range test relies on the shared opcodes standing together in the enumeration. An opcode
    // inserted between the two ends is taken in without notice.
    return op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64;
}

} // Anonymous namespace

bool IsBufferInstruction(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    // Each range depends on the sequence of the opcode enumeration, so a new buffer opcode must be
    // placed inside the range of its kind to be discovered.
    return op == Opcode::ReadConstBuffer ||
           (op >= Opcode::LoadBufferU8 && op <= Opcode::LoadBufferFormatF32) ||
           (op >= Opcode::StoreBufferU8 && op <= Opcode::StoreBufferFormatF32) ||
           (op >= Opcode::BufferAtomicIAdd32 && op <= Opcode::BufferAtomicFCmpSwap32);
}

bool IsImageInstruction(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryDimensions ||
           op == Opcode::ImageQueryLod || op == Opcode::ImageRead || op == Opcode::ImageWrite ||
           (op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32);
}

bool IsDataRingInstruction(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        return true;
    }
    // Bit 0 of the flags marks an access to the global data share. Shared accesses without it are
    // left out of the list.
    return IsSharedOpcode(op) && (inst.Flags<u32>() & 1) != 0;
}

InlineCbufResult CheckInlineCbufPattern(const IR::Value& dw0) {
    const Inst* const add = ProducedBy(dw0, Opcode::IAdd32);
    if (add == nullptr) {
        return {dw0, false};
    }
    // Exactly one operand must be immediate. If both or neither are, the two flags are equal and
    // the pattern fails; otherwise they tell on which side the program counter stands.
    const bool first = !add->Arg(0).IsImmediate();
    const bool second = !add->Arg(1).IsImmediate();
    if (first == second) {
        return {dw0, false};
    }
    const Inst* const pc = ProducedBy(add->Arg(first ? 0 : 1), Opcode::GetPcLo);
    const std::optional<u32> offset = ImmediateU32(add->Arg(first ? 1 : 0));
    if (pc == nullptr || !offset) {
        return {dw0, false};
    }
    const std::optional<u32> pc_value = ImmediateU32(pc->Arg(0));
    if (!pc_value) {
        return {dw0, false};
    }
    // Both parts are known now, so the sum folds to one immediate: a counter of 0x100 and an
    // offset of 0x40 give 0x140. The addition wraps at 32 bits like the guest's.
    return {Value{*pc_value + *offset}, true};
}

StridePatchResult CheckStridePatchPattern(const IR::Value& dw1) {
    const Inst* const bit_or = ProducedBy(dw1, Opcode::BitwiseOr32);
    if (bit_or == nullptr) {
        return {dw1, 0, false};
    }
    // Only a mask in the second operand matches. For dword | 0x00100000 the result is the dword's
    // source and the mask 0x00100000, to be ORed in again once the dword is fetched.
    const std::optional<u32> mask = ImmediateU32(bit_or->Arg(1));
    if (!mask) {
        return {dw1, 0, false};
    }
    return {bit_or->Arg(0), *mask, true};
}

CubeTo2DArrayResult CheckCubeTo2DArrayPattern(const IR::Value& dw3, const IR::Value& dw4) {
    const CubeTo2DArrayResult none{dw3, dw4, false};
    const Inst* const type_or = ProducedBy(dw3, Opcode::BitwiseOr32);
    const Inst* const depth_or = ProducedBy(dw4, Opcode::BitwiseOr32);
    // Dword 3 must have the form 0xD0000000 | (x & 0x0FFFFFFF), which replaces the top four bits:
    // 0xB1234567 would become 0xD1234567. The result hands back x.
    if (type_or == nullptr || depth_or == nullptr || !IsImmediate(type_or->Arg(0), 0xD0000000U)) {
        return none;
    }
    const Inst* const type_and = ProducedBy(type_or->Arg(1), Opcode::BitwiseAnd32);
    if (type_and == nullptr || !IsImmediate(type_and->Arg(1), 0x0FFFFFFFU)) {
        return none;
    }
    // Dword 4 must be a run-time value ORed with y & 0xFFFFE000, which replaces the low 13 bits.
    // An immediate on either side is another idiom and is refused.
    if (depth_or->Arg(0).IsImmediate() || depth_or->Arg(1).IsImmediate()) {
        return none;
    }
    const Inst* const depth_and = ProducedBy(depth_or->Arg(1), Opcode::BitwiseAnd32);
    if (depth_and == nullptr || !IsImmediate(depth_and->Arg(1), 0xFFFFE000U)) {
        return none;
    }
    return {type_and->Arg(0), depth_and->Arg(0), true};
}

AnisoLod0Result CheckDisableAnisoLod0Pattern(const IR::Value& dw0) {
    const AnisoLod0Result none{dw0, {}, false};
    const Inst* const select = ProducedBy(dw0, Opcode::SelectU32);
    if (select == nullptr) {
        return none;
    }
    // The matched form is select(bits 12 to 19 of an image dword == 0, s & 0xFFFFF1FF, s). The
    // mask clears bits 9 to 11 of the sampler dword, and the test is true when all eight extracted
    // bits are zero.
    const Inst* const equal = ProducedBy(select->Arg(0), Opcode::IEqual32);
    if (equal == nullptr || !IsImmediate(equal->Arg(1), 0)) {
        return none;
    }
    const Inst* const extract_inst = equal->Arg(0).TryInst();
    // A phi here stops with a message, where a plain mismatch would let the dword go on as if it
    // were not patched.
    ASSERT_MSG(extract_inst == nullptr || extract_inst->GetOpcode() != Opcode::Phi,
               "The mip-level test of a sampler comes from a phi");
    const Inst* const extract = ProducedBy(equal->Arg(0), Opcode::BitFieldUExtract);
    if (extract == nullptr || !IsImmediate(extract->Arg(1), 12) ||
        !IsImmediate(extract->Arg(2), 8)) {
        return none;
    }
    const Inst* const cleared = ProducedBy(select->Arg(1), Opcode::BitwiseAnd32);
    if (cleared == nullptr || !IsImmediate(cleared->Arg(1), 0xFFFFF1FFU)) {
        return none;
    }
    const Inst* const original = select->Arg(2).TryInst();
    ASSERT_MSG(original == nullptr || original->GetOpcode() != Opcode::Phi,
               "The sampler dword of a single-level test comes from a phi");
    // Both sources are returned: the unpatched sampler dword and the image dword that decides the
    // patch, since the choice is made again from the fetched values.
    return {select->Arg(2), extract->Arg(0), true};
}

SamplerPatchResult CheckForceClampToWrapPattern(const IR::Value& dw0) {
    const Inst* const bit_and = ProducedBy(dw0, Opcode::BitwiseAnd32);
    // The mask 0xFFFFFE00 clears bits 0 to 8, and it must be the first operand.
    if (bit_and == nullptr || !IsImmediate(bit_and->Arg(0), 0xFFFFFE00U)) {
        return {dw0, false};
    }
    return {bit_and->Arg(1), true};
}

SamplerPatchResult CheckForceClampToLastTexelPattern(const IR::Value& dw0) {
    const Inst* const bit_or = ProducedBy(dw0, Opcode::BitwiseOr32);
    // This is the wrap idiom with 0x12 ORed in: bits 0 to 8 are cleared, then bits 1 and 4 are
    // set, so the two lowest three-bit groups hold 2 and the third holds 0.
    if (bit_or == nullptr || !IsImmediate(bit_or->Arg(0), 0x12U)) {
        return {dw0, false};
    }
    const Inst* const bit_and = ProducedBy(bit_or->Arg(1), Opcode::BitwiseAnd32);
    if (bit_and == nullptr || !IsImmediate(bit_and->Arg(0), 0xFFFFFE00U)) {
        return {dw0, false};
    }
    return {bit_and->Arg(1), true};
}

SamplerPatchResult CheckClearAnisoRatioAndThresholdPattern(const IR::Value& dw0) {
    const Inst* const bit_and = ProducedBy(dw0, Opcode::BitwiseAnd32);
    // The mask 0xFFF8F1FF clears bits 9 to 11 and 16 to 18, and here it is the second operand.
    if (bit_and == nullptr || !IsImmediate(bit_and->Arg(1), 0xFFF8F1FFU)) {
        return {dw0, false};
    }
    return {bit_and->Arg(0), true};
}

ResourceDiscoveryList ResourceDiscoverPass(IR::Program& program, const Profile& /*profile*/) {
    ResourceDiscoveryList list;
    for (std::size_t b = 0; b < program.blocks.size(); ++b) {
        // The position counts all instructions of the block, not only resource uses, so a reported
        // position can be looked up in a listing of the IR.
        std::size_t position = 0;
        for (Inst& inst : *program.blocks[b]) {
            const Context where{program.info, inst, b, position++};
            if (IsBufferInstruction(inst)) {
                DiscoverBufferSharp(inst, where, list);
            } else if (IsImageInstruction(inst)) {
                DiscoverImageSharp(inst, where, list);
            } else if (IsDataRingInstruction(inst)) {
                // The entry has a user but no sharps, as the data share is not reached through a
                // guest descriptor.
                list.emplace_back().user = &inst;
            }
        }
    }
    return list;
}

} // namespace Shader::Optimization

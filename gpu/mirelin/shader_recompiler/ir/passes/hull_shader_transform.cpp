// Tessellation: the hull and domain stages' LDS traffic becomes control-point attribute and
// patch-constant accesses.
#include <string>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

bool IsDivisibleByStride(const Value& term, u32 stride) {
    if (term.IsImmediate()) {
        return term.Type() == Type::U32 && term.U32() == stride;
    }
    const Inst* const inst = term.TryInst();
    if (inst == nullptr) {
        return false;
    }
    switch (inst->GetOpcode()) {
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract: {
        const Value offset = inst->Arg(1);
        const Value count = inst->Arg(2);
        return offset.IsImmediate() && offset.U32() == 0 && count.IsImmediate() &&
               count.U32() == 24 && IsDivisibleByStride(inst->Arg(0), stride);
    }
    case Opcode::IMul32:
        return IsDivisibleByStride(inst->Arg(0), stride) ||
               IsDivisibleByStride(inst->Arg(1), stride);
    default:
        return false;
    }
}

// Collects the addends of `term` that are not whole records; true when one was dropped.
bool TryOptimizeAddendInModulo(const Value& term, u32 stride, std::vector<U32>& kept) {
    const Inst* const inst = term.TryInst();
    if (inst != nullptr && inst->GetOpcode() == Opcode::IAdd32) {
        const bool left = TryOptimizeAddendInModulo(inst->Arg(0), stride, kept);
        const bool right = TryOptimizeAddendInModulo(inst->Arg(1), stride, kept);
        return left || right;
    }
    if (IsDivisibleByStride(term, stride)) {
        return true;
    }
    kept.emplace_back(term);
    return false;
}

// Patch value of dword `dword` of a patch-constant access at byte address `address`.
Patch PatchConstant(const Inst& inst, const Info& info, u32 dword) {
    const Value address = inst.Arg(0);
    ASSERT_MSG(address.IsImmediate(), "Shader {:#018x}: patch addr non imm, inst {}",
               info.pgm_hash, address.TryInst() != nullptr
                                  ? std::string{NameOf(address.TryInst()->GetOpcode())}
                                  : std::string{"(not an instruction)"});
    const u64 index = u64{address.U32()} / 4 + dword + static_cast<u64>(Patch::Component0);
    ASSERT_MSG(index <= static_cast<u64>(Patch::Component119),
               "Shader {:#018x}: patch constant at LDS byte {:#x} dword {} is past the last "
               "patch constant",
               info.pgm_hash, address.U32(), dword);
    return static_cast<Patch>(index);
}

} // namespace

AttributeRegion GetAttributeRegionKind(const Inst& inst, const RuntimeInfo& runtime_info) {
    const u32 mark = inst.Flags<u32>();
    if (mark == 0) {
        return AttributeRegion::InputCP;
    }
    if (runtime_info.sw_stage == SwStage::TessellationControl && runtime_info.sw.tcs.IsPassthrough()) {
        ASSERT(mark == 1);
        return AttributeRegion::PatchConst;
    }
    ASSERT(mark <= 2);
    return mark == 1 ? AttributeRegion::OutputCP : AttributeRegion::PatchConst;
}

U32 TryOptimizeAddressModulo(U32 address, u32 stride, IREmitter& ir) {
    std::vector<U32> kept;
    if (!TryOptimizeAddendInModulo(address, stride, kept)) {
        return address;
    }
    U32 sum = ir.Imm32(0U);
    for (const U32& term : kept) {
        sum = U32{ir.IAdd(sum, term)};
    }
    return sum;
}

F32 ReadTessControlPointAttribute(U32 address, u32 stride, IREmitter& ir, u32 off_dw,
                                  bool is_output_read_in_tcs) {
    if (off_dw == 1) {
        address = U32{ir.IAdd(address, ir.Imm32(4U))};
    }
    const U32 control_point = ir.IDiv(address, ir.Imm32(stride));
    const U32 offset = ir.IMod(TryOptimizeAddressModulo(address, stride, ir), ir.Imm32(stride));
    const U32 attribute = U32{ir.ShiftRightLogical(offset, ir.Imm32(4U))};
    const U32 component =
        U32{ir.ShiftRightLogical(U32{ir.BitwiseAnd(offset, ir.Imm32(15U))}, ir.Imm32(2U))};
    return is_output_read_in_tcs ? ir.ReadTcsGenericOuputAttribute(control_point, attribute,
                                                                   component)
                                 : ir.GetTessGenericAttribute(control_point, attribute, component);
}

void DomainShaderTransform(Program& program, const RuntimeInfo& runtime_info) {
    const u32 stride = runtime_info.sw.tes.hs_output_cp_stride;
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::LoadSharedU32 && op != Opcode::LoadSharedU64) {
                continue;
            }
            const AttributeRegion region = GetAttributeRegionKind(inst, runtime_info);
            ASSERT(region != AttributeRegion::InputCP);
            IREmitter ir{*block, it};
            const auto read = [&](u32 dword) {
                const F32 value =
                    region == AttributeRegion::OutputCP
                        ? ReadTessControlPointAttribute(U32{inst.Arg(0)}, stride, ir, dword, false)
                        : ir.GetPatch(PatchConstant(inst, program.info, dword));
                return ir.BitCast<U32>(value);
            };
            if (op == Opcode::LoadSharedU32) {
                inst.ReplaceUsesWith(read(0));
            } else {
                const U32 low = read(0);
                const U32 high = read(1);
                inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
            }
        }
    }
}

} // namespace Shader::Optimization

// Tessellation: the hull and domain stages' LDS traffic becomes control-point attribute and
// patch-constant accesses.
#include <algorithm>
#include <deque>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/operand_helper.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pattern_matching.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// Tells whether a term is provably a multiple of the record stride by its shape alone. With a
// stride of 64, the immediate 64 and a product with 64 as a factor qualify, but the immediate 128
// does not; such a term is simply kept, and the modulo emitted later still gives the right
// remainder.
bool IsDivisibleByStride(const Value& term, u32 stride) {
    if (term.IsImmediate()) {
        return term.Type() == Type::U32 && term.U32() == stride;
    }
    const Inst* const inst = term.TryInst();
    if (inst == nullptr) {
        return false;
    }
    switch (inst->GetOpcode()) {
    // An extract of the low 24 bits is looked through. A field that starts higher is refused
    // because it changes the value: from bit 4 upwards, 64 would become 4 and no longer be a
    // multiple of the stride.
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract: {
        const Value offset = inst->Arg(1);
        const Value count = inst->Arg(2);
        return offset.IsImmediate() && offset.U32() == 0 && count.IsImmediate() &&
               count.U32() == 24 && IsDivisibleByStride(inst->Arg(0), stride);
    }
    // One factor that is a multiple of the stride is enough to make the product one, so the other
    // factor may be unknown at compile time.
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
        // Both sides are walked before the results are combined. Joining the calls directly with
        // || would skip the right side once the left had dropped a term, and the right side's
        // addends would be missing from `kept`.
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
    // The address has to be a plain number by now. TessellationPreprocess brings this about by
    // replacing the region bases with 0 and then folding constants. Byte 0x20 with dword 1 gives 8
    // + 1, the ninth value after Component0.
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

// Maps the position of a factor in the tessellation factor buffer to its patch value. The position
// is used directly as the enum value, except for the inside factor of a triangle, and each domain
// type accepts only as many factors as it has.
Patch TessFactorPatch(AmdGpu::TessellationType type, u32 factor) {
    switch (type) {
    case AmdGpu::TessellationType::Isoline:
        ASSERT(factor < 2);
        return static_cast<Patch>(factor);
    case AmdGpu::TessellationType::Triangle:
        ASSERT(factor < 4);
        // A triangle has three edges, so its fourth factor is the inside one. The value numbered 3
        // would be wrong here, as that position is an edge factor for a quad.
        return factor == 3 ? Patch::TessellationLodInteriorU : static_cast<Patch>(factor);
    case AmdGpu::TessellationType::Quad:
        ASSERT(factor < 6);
        return static_cast<Patch>(factor);
    }
    UNREACHABLE();
}

// Gives the float behind a raw dword. When the dword was itself made by a cast from float, the
// original float is returned and no second cast is emitted.
F32 AsF32(IREmitter& ir, const Value& value) {
    const Inst* const inst = value.TryInst();
    if (inst != nullptr && inst->GetOpcode() == Opcode::BitCastU32F32) {
        return F32{inst->Arg(0)};
    }
    return ir.BitCast<F32>(U32{value});
}

// Number of dwords a buffer store writes. Zero stands for any other opcode, which
// HullShaderTransform uses as its test for whether an instruction is a buffer store at all.
u32 StoreWidth(Opcode op) {
    switch (op) {
    case Opcode::StoreBufferU32:
        return 1;
    case Opcode::StoreBufferU32x2:
        return 2;
    case Opcode::StoreBufferU32x3:
        return 3;
    case Opcode::StoreBufferU32x4:
        return 4;
    default:
        return 0;
    }
}

// Recognises a factor store by address component 2, which must come directly from the
// TessFactorsBufferBase attribute. A base that went through further arithmetic does not match, and
// the store is then treated as an ordinary one.
bool IsTessFactorStore(const Inst& inst) {
    const Inst* const base = GetBufferAddressComponent(inst, 2).TryInst();
    return base != nullptr && base->GetOpcode() == Opcode::GetAttributeU32 &&
           base->Arg(0).Attribute() == Attribute::TessFactorsBufferBase;
}

// Turns one store to the factor buffer into a SetPatch per dword and then invalidates the store.
// The position of each factor must be known at compile time, hence the demand for a zero index and
// an immediate offset.
void RewriteTessFactorStore(Inst& inst, IREmitter& ir, const RuntimeInfo& runtime_info) {
    const Value index = GetBufferAddressComponent(inst, 0);
    const Value offset = GetBufferAddressComponent(inst, 1);
    ASSERT_MSG(index.IsImmediate() && index.U32() == 0 && offset.IsImmediate(),
               "unhandled pattern in tess factor store");
    // Both offsets are in bytes, while factors are counted in dwords. An instruction offset of 4
    // plus an address offset of 4 gives factor 2, so a two-dword store there writes factors 2 and
    // 3.
    const u32 first =
        (inst.Flags<BufferInstInfo>().inst_offset.Value() + offset.U32()) / 4;
    const u32 width = StoreWidth(inst.GetOpcode());
    const Value data = inst.Arg(2);
    const AmdGpu::TessellationType type = runtime_info.sw.tcs.tess_type;
    if (width == 1) {
        ir.SetPatch(TessFactorPatch(type, first), AsF32(ir, data));
    } else {
        const Inst* const composite = data.TryInst();
        // The dwords of a wide store are taken one by one from the composite's arguments, so the
        // data has to be a construct instruction and not, for example, a loaded vector.
        ASSERT(composite != nullptr &&
               (composite->GetOpcode() == Opcode::CompositeConstructU32x2 ||
                composite->GetOpcode() == Opcode::CompositeConstructU32x3 ||
                composite->GetOpcode() == Opcode::CompositeConstructU32x4));
        for (u32 k = 0; k < width; ++k) {
            ir.SetPatch(TessFactorPatch(type, first + k), AsF32(ir, composite->Arg(k)));
        }
    }
    inst.Invalidate();
}

// Writes one dword of a hull LDS store to its region. `dword` is 1 for the upper half of a 64-bit
// store. The caller invalidates the store afterwards, since a 64-bit one needs its address for two
// calls.
void WriteHullOutput(Inst& inst, IREmitter& ir, AttributeRegion region, const U32& value,
                     u32 dword, const RuntimeInfo& runtime_info, const Info& info) {
    const F32 bits = ir.BitCast<F32>(value);
    switch (region) {
    case AttributeRegion::OutputCP: {
        const u32 stride = runtime_info.sw.tcs.hs_output_cp_stride;
        U32 address{inst.Arg(0)};
        if (dword == 1) {
            address = U32{ir.IAdd(address, ir.Imm32(4U))};
        }
        // Only the position inside the record is needed, because the attribute write takes no
        // control-point index. With a stride of 64, an offset of 36 gives attribute 36 >> 4 = 2
        // and component (36 & 15) >> 2 = 1.
        const U32 offset =
            ir.IMod(TryOptimizeAddressModulo(address, stride, ir), ir.Imm32(stride));
        ir.SetTcsGenericAttribute(
            bits, U32{ir.ShiftRightLogical(offset, ir.Imm32(4U))},
            U32{ir.ShiftRightLogical(U32{ir.BitwiseAnd(offset, ir.Imm32(15U))}, ir.Imm32(2U))});
        return;
    }
    case AttributeRegion::PatchConst:
        ir.SetPatch(PatchConstant(inst, info, dword), bits);
        return;
    // Input control points are not a valid target for a hull write, so a write whose address
    // carries no region mark ends in the assertion below.
    case AttributeRegion::InputCP:
        break;
    }
    ASSERT(false);
}

bool IsLdsAccess(Opcode op) {
    return op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64 ||
           op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64;
}

// The first constant-buffer read the address is computed from: breadth first over the
// arguments, each instruction's arguments from the last to the first, phis included.
Inst* FindConstantReadOf(const Value& address) {
    Inst* const start = address.TryInst();
    if (start == nullptr) {
        return nullptr;
    }
    std::deque<Inst*> queue{start};
    // Loop phis make the argument graph cyclic. An instruction is entered here when it is queued,
    // so each one is visited at most once and the search ends.
    std::unordered_set<const Inst*> queued{start};
    while (!queue.empty()) {
        Inst* const inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == Opcode::ReadConstBuffer) {
            return inst;
        }
        for (std::size_t i = inst->NumArgs(); i-- > 0;) {
            Inst* const arg = inst->Arg(i).TryInst();
            if (arg != nullptr && queued.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    return nullptr;
}

// The instruction's opcode and arguments, for messages.
std::string InstText(const Inst& inst) {
    std::string text{NameOf(inst.GetOpcode())};
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        const Value arg = inst.Arg(i);
        text += i == 0 ? " " : ", ";
        if (const Inst* const producer = arg.TryInst()) {
            text += fmt::format("%{}", NameOf(producer->GetOpcode()));
        } else if (arg.Type() == Type::U32) {
            text += fmt::format("{:#x}", arg.U32());
        } else {
            text += fmt::format("<{}>", arg.Type());
        }
    }
    return text + fmt::format(" (region mark {})", inst.Flags<u32>());
}

// Follows the uses of a tessellation constant to the LDS accesses whose addresses it reaches and
// adds its increment to their region marks. A phi first reached through one incoming edge and,
// by a later constant, through another mixes two regions: accesses reached past it that way are
// ambiguous.
class TessConstantUseWalker {
public:
    explicit TessConstantUseWalker(const Info& info_) : info{info_} {}

    // Handles one constant read. It must run before the uses of `read` are replaced, since those
    // uses are its starting points. `walked` and `marked` start empty for each read, while the phi
    // records stay, because ambiguity shows only when walks of different reads are compared.
    void MarkTessAttributeUsers(Inst& read, u32 increment) {
        walked.clear();
        marked.clear();
        for (const IR::Use& use : read.Uses()) {
            WalkUsersOfTessConstantHelper(use, increment, false);
        }
        ++seq_num;
    }

private:
    // Remembers the latest walk that passed a phi and the incoming edge by which the very first
    // walk reached it. The edge is not updated by later walks.
    struct PhiInfo {
        u32 seq_num;
        u32 unique_edge;
    };

    struct Pending {
        IR::Use use;
        bool ambiguous;
    };

    void WalkUsersOfTessConstantHelper(const IR::Use& first, u32 increment, bool ambiguous) {
        std::vector<Pending> stack{{first, ambiguous}};
        while (!stack.empty()) {
            const auto [use, is_ambiguous] = stack.back();
            stack.pop_back();
            Inst& user = *use.user;
            bool flag = is_ambiguous;
            // Operand 0 is the address. A constant that arrives as the data of a write says
            // nothing about the region, so that use gets no mark and is treated like any other
            // instruction.
            if (IsLdsAccess(user.GetOpcode()) && use.operand == 0) {
                // One constant adds its increment once, however many paths lead to the address.
                if (marked.insert(&user).second) {
                    user.SetFlags<u32>(user.Flags<u32>() + increment);
                }
                ASSERT_MSG(!flag, "Shader {:#018x}: LDS instruction {} accesses ambiguous "
                                  "attribute type",
                           info.pgm_hash, InstText(user));
                continue;
            }
            if (user.GetOpcode() == Opcode::Phi) {
                const auto [entry, inserted] =
                    phi_infos.try_emplace(&user, PhiInfo{seq_num, use.operand});
                if (!inserted) {
                    PhiInfo& phi = entry->second;
                    // The phi was already passed in this walk, by a loop or by a second edge.
                    // Going on would repeat the same users and might not end.
                    if (phi.seq_num == seq_num) {
                        continue; // already walked for this constant
                    }
                    ASSERT(phi.seq_num < seq_num);
                    phi.seq_num = seq_num;
                    // Suppose the first read reached the phi through edge 0. A later read coming
                    // through edge 0 as well adds to the same address, which is fine; one coming
                    // through edge 1 means the phi chooses between regions, so everything past it
                    // is flagged.
                    flag = flag || use.operand != phi.unique_edge;
                }
            } else if (!walked.insert({&user, flag}).second) {
                // Reached again on another path of the same walk: its users are already queued.
                continue;
            }
            for (const IR::Use& next : user.Uses()) {
                stack.push_back({next, flag});
            }
        }
    }

    struct WalkKeyHash {
        std::size_t operator()(const std::pair<const Inst*, bool>& key) const noexcept {
            return std::hash<const Inst*>{}(key.first) ^ static_cast<std::size_t>(key.second);
        }
    };

    // Shared by all walks of one pass, together with `seq_num`, which numbers the walks and grows
    // by one after each. The same walker therefore has to serve every constant read of the
    // program.
    const Info& info;
    std::unordered_map<const Inst*, PhiInfo> phi_infos;
    u32 seq_num = 1;
    // Per walk: instructions whose users are queued (separately for the ambiguous path) and LDS
    // accesses whose mark has this constant's increment.
    std::unordered_set<std::pair<const Inst*, bool>, WalkKeyHash> walked;
    // An access can be reached by several paths in one walk. Without this set its mark would grow
    // once per path, and an output control point with mark 1 could pass for a patch constant with
    // mark 2.
    std::unordered_set<const Inst*> marked;
};

// Records the location of the constants read by `read`, reads them and stores the strides.
void LocateTessConstants(const Inst& read, Info& info, RuntimeInfo& runtime_info,
                         TessellationDataConstantBuffer& constants) {
    const std::optional<TessSharpLocation> location = FindTessConstantSharp(read);
    if (!location) {
        UNREACHABLE_MSG("Failed to match tess constant sharp");
    }
    // A negative offset means that no location is recorded yet. Once there is one, each further
    // access has to lead to the same place, because a single set of constants serves the whole
    // program.
    if (info.tess_consts_dword_offset >= 0) {
        const TessSharpLocation recorded{info.tess_consts_ptr_base,
                                         static_cast<u32>(info.tess_consts_dword_offset)};
        ASSERT_MSG(recorded == *location, "TessConstants V# is ambiguous");
    }
    // The descriptor, or the pointer to its table, takes two user-data dwords.
    const u32 first = location->ptr_base == ScalarReg::Max ? location->dword_off
                                                            : static_cast<u32>(location->ptr_base);
    // Either the first dwords of the descriptor or the pointer pair start at `first`, so the
    // register after it has to exist too. The sum is done in 64 bits so that a huge register
    // number cannot wrap round and pass.
    ASSERT_MSG(u64{first} + 1 < NumShaderUserData,
               "Shader {:#018x}: the tessellation constants' descriptor at user-data register {} "
               "lies past the user data",
               info.pgm_hash, first);
    // The location is stored before the read below, which gets no location as an argument and has
    // to take it from `info`.
    info.tess_consts_ptr_base = location->ptr_base;
    info.tess_consts_dword_offset = static_cast<s32>(location->dword_off);
    VAddr unreadable = 0;
    const bool readable = info.ReadTessConstantBuffer(constants, &unreadable);
    ASSERT_MSG(readable,
               "Shader {:#018x}: tessellation constants at {:#x} are not readable guest memory",
               info.pgm_hash, unreadable);
    runtime_info.InitFromTessConstants(constants);
}

// The packed hull invocation word: bits 0 to 7 the patch, bits 8 to 12 the output control point.
void ResolveHullInvocationFields(Program& program, const RuntimeInfo& runtime_info) {
    namespace PM = Shader::Optimiation::PatternMatching;
    // This reads tessellation state that InitFromTessConstants sets up, so the constants must have
    // been located before this function is called.
    const bool passthrough = runtime_info.sw.tcs.IsPassthrough();
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            if (inst.GetOpcode() != Opcode::BitFieldUExtract) {
                continue;
            }
            const auto field = [&](u32 offset, u32 count) {
                return PM::MakeInstPattern<Opcode::BitFieldUExtract>(
                           PM::MakeInstPattern<Opcode::GetAttributeU32>(
                               PM::MatchAttribute(Attribute::PackedHullInvocationInfo),
                               PM::MatchIgnore{}),
                           PM::MatchU32(offset), PM::MatchU32(count))
                    .Match(Value{&inst});
            };
            // With the patch number at zero, addresses become relative to the current patch, and
            // products with it fold away in the constant propagation that follows.
            if (field(0, 8)) {
                inst.ReplaceUsesWith(Value{0U});
            } else if (field(8, 5)) {
                // In a passthrough stage the control-point number is replaced by zero too, so that
                // address terms built on it can fold to immediates.
                if (passthrough) {
                    inst.ReplaceUsesWith(Value{0U});
                } else {
                    // The emitter inserts in front of the extract, so the new value is defined
                    // ahead of all the uses it takes over.
                    IREmitter ir{*block, it};
                    inst.ReplaceUsesWith(ir.GetAttributeU32(Attribute::InvocationId));
                }
            }
        }
    }
}

} // namespace

// Finds where the descriptor of a constant-buffer read comes from, judging by its first dword
// alone. A descriptor that starts in user-data register 8 gives {Max, 8}, with Max meaning that
// there is no pointer; one at dword 4 of a table whose pointer starts in register 2 gives {2, 4}.
// Other shapes give nullopt.
std::optional<TessSharpLocation> FindTessConstantSharp(const Inst& read) {
    namespace PM = Shader::Optimiation::PatternMatching;
    Value first;
    const auto descriptor = [&first] {
        return PM::MakeInstPattern<Opcode::CompositeConstructU32x4>(
            PM::MatchValue(first), PM::MatchIgnore{}, PM::MatchIgnore{}, PM::MatchIgnore{});
    };
    if (!descriptor().Match(read.Arg(0))) {
        return std::nullopt;
    }
    Value reg;
    Value offset;
    // The V# straight in user-data registers.
    if (PM::MakeInstPattern<Opcode::GetUserData>(PM::MatchImm(reg)).Match(first)) {
        return TessSharpLocation{ScalarReg::Max, static_cast<u32>(reg.ScalarReg())};
    }
    // The V# in the table a user-data register pair points to, at an immediate dword.
    auto in_table = PM::MakeInstPattern<Opcode::ReadConst>(
        PM::MakeInstPattern<Opcode::CompositeConstructU32x2>(
            PM::MakeInstPattern<Opcode::GetUserData>(PM::MatchImm(reg)), PM::MatchIgnore{}),
        PM::MatchImm(offset));
    if (in_table.Match(first)) {
        return TessSharpLocation{reg.ScalarReg(), offset.U32()};
    }
    return std::nullopt;
}

// Prepares the LDS accesses for HullShaderTransform and DomainShaderTransform, which rely on the
// marks, strides and folded addresses it leaves behind. The order matters: the constants are
// located and read first, then their reads are replaced and the accesses marked, and constant
// folding comes last.
void TessellationPreprocess(Program& program, RuntimeInfo& runtime_info) {
    Info& info = program.info;
    const bool hull = info.sw_stage == SwStage::TessellationControl;

    // One LDS access per block leads to the constants; every block must agree on where they are.
    TessellationDataConstantBuffer constants{};
    bool located = false;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (!IsLdsAccess(inst.GetOpcode())) {
                continue;
            }
            const Inst* const read = FindConstantReadOf(inst.Arg(0));
            // An address that involves no constant-buffer read gives no hint, so the next LDS
            // access of the block is tried.
            if (read == nullptr) {
                continue;
            }
            LocateTessConstants(*read, info, runtime_info, constants);
            located = true;
            break;
        }
    }
    ASSERT_MSG(located, "Shader {:#018x}: no LDS address reads the tessellation constants",
               info.pgm_hash);

    const TessSharpLocation location{info.tess_consts_ptr_base,
                                     static_cast<u32>(info.tess_consts_dword_offset)};
    TessConstantUseWalker walker{info};
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            // Reads of other constant buffers have a different descriptor location and stay as
            // they are.
            if (inst.GetOpcode() != Opcode::ReadConstBuffer ||
                FindTessConstantSharp(inst) != location) {
                continue;
            }
            const Value index = inst.Arg(1);
            ASSERT_MSG(index.IsImmediate(), "Tessellation constant read with dynamic index");
            switch (static_cast<TessConstantAttribute>(index.U32())) {
            case TessConstantAttribute::LsStride:
                ASSERT_MSG(hull, "Shader {:#018x}: the input control-point stride is read outside "
                                 "a hull stage",
                           info.pgm_hash);
                inst.ReplaceUsesWith(Value{constants.ls_stride});
                break;
            case TessConstantAttribute::HsCpStride:
                inst.ReplaceUsesWith(Value{constants.hs_cp_stride});
                break;
            case TessConstantAttribute::HsNumPatch:
            case TessConstantAttribute::HsOutputBase:
                // Marking comes before the replacement, which takes away the uses the walk starts
                // from. Making the base zero leaves the address relative to its region, while the
                // mark preserves which region that was.
                walker.MarkTessAttributeUsers(inst, 1);
                inst.ReplaceUsesWith(Value{0U});
                break;
            case TessConstantAttribute::PatchConstBase:
                walker.MarkTessAttributeUsers(inst, 2);
                inst.ReplaceUsesWith(Value{0U});
                break;
            // Reads of these constants are valid but play no part in finding a region, so they are
            // left as real buffer reads.
            case TessConstantAttribute::PatchConstSize:
            case TessConstantAttribute::PatchOutputSize:
            case TessConstantAttribute::OffChipTessellationFactorThreshold:
            case TessConstantAttribute::FirstEdgeTessFactorIndex:
                break;
            default:
                UNREACHABLE_MSG("Shader {:#018x}: tessellation constant {} does not exist",
                                info.pgm_hash, index.U32());
            }
        }
    }

    if (hull) {
        ResolveHullInvocationFields(program, runtime_info);
    }
    // The strides, zero bases and zeroed invocation fields are now immediates. Folding them
    // reduces patch-constant addresses to the plain numbers that PatchConstant insists on.
    ConstantPropagationPass(program.post_order_blocks);
}

// Turns the mark left in the instruction's flags by TessConstantUseWalker into a region. It is
// meaningful only after TessellationPreprocess. A mark of 0 means that no region base reached the
// address, which leaves the input control points.
AttributeRegion GetAttributeRegionKind(const Inst& inst, const RuntimeInfo& runtime_info) {
    const u32 mark = inst.Flags<u32>();
    if (mark == 0) {
        return AttributeRegion::InputCP;
    }
    // In a passthrough hull stage a single increment already means patch constants, as the output
    // control points are written by the copy at the end of HullShaderTransform. The stage is
    // tested first so that the hull state is consulted for hull shaders only.
    if (runtime_info.sw_stage == SwStage::TessellationControl && runtime_info.sw.tcs.IsPassthrough()) {
        ASSERT(mark == 1);
        return AttributeRegion::PatchConst;
    }
    // A mark of 2 comes either from PatchConstBase alone or from HsNumPatch and HsOutputBase
    // together, each of which adds 1. A larger sum fits no region.
    ASSERT(mark <= 2);
    return mark == 1 ? AttributeRegion::OutputCP : AttributeRegion::PatchConst;
}

// Drops whole records from a sum before a modulo. For x * 64 + 36 with a stride of 64, just 36
// remains. The result equals the address only modulo the stride, so it must not be used as an
// address or to find the control point. If nothing can be dropped, the address is returned and no
// instruction is emitted.
U32 TryOptimizeAddressModulo(U32 address, u32 stride, IREmitter& ir) {
    std::vector<U32> kept;
    if (!TryOptimizeAddendInModulo(address, stride, kept)) {
        return address;
    }
    // Starting from zero also covers the case where every addend was dropped: the remainder is
    // then 0.
    U32 sum = ir.Imm32(0U);
    for (const U32& term : kept) {
        sum = U32{ir.IAdd(sum, term)};
    }
    return sum;
}

// Splits a byte address into control point, attribute and component. Address 148 with a stride of
// 64 is control point 2, offset 20, and so attribute 1, component 1. `off_dw` is 1 for the upper
// half of a 64-bit load.
F32 ReadTessControlPointAttribute(U32 address, u32 stride, IREmitter& ir, u32 off_dw,
                                  bool is_output_read_in_tcs) {
    // The step to the second dword is made on the address, not on the component, so that it can
    // carry over. With a stride of 64, address 156 is attribute 1, component 3, and its second
    // dword at 160 is attribute 2, component 0.
    if (off_dw == 1) {
        address = U32{ir.IAdd(address, ir.Imm32(4U))};
    }
    // The division needs the full address: the whole records that the modulo below may discard are
    // exactly what selects the control point.
    const U32 control_point = ir.IDiv(address, ir.Imm32(stride));
    const U32 offset = ir.IMod(TryOptimizeAddressModulo(address, stride, ir), ir.Imm32(stride));
    const U32 attribute = U32{ir.ShiftRightLogical(offset, ir.Imm32(4U))};
    const U32 component =
        U32{ir.ShiftRightLogical(U32{ir.BitwiseAnd(offset, ir.Imm32(15U))}, ir.Imm32(2U))};
    return is_output_read_in_tcs ? ir.ReadTcsGenericOuputAttribute(control_point, attribute,
                                                                   component)
                                 : ir.GetTessGenericAttribute(control_point, attribute, component);
}

// Replaces the domain stage's LDS loads by reads of control-point attributes or patch values. The
// stride is that of the hull stage's output records, since those are what a domain shader reads.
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
            // A domain shader has no access to the hull stage's inputs, so a load without a mark
            // means that its address was not traced to a region base.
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
                // The halves are read into named values one after the other. As arguments of a
                // single call, their order of evaluation, and with it the order of the emitted
                // instructions, would be unspecified.
                const U32 low = read(0);
                const U32 high = read(1);
                inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
            }
        }
    }
}

// Rewrites the hull stage's factor stores, LDS loads and LDS writes in one walk, using the region
// marks set by TessellationPreprocess. New instructions go in front of the one being replaced, so
// the iterator stays valid and does not meet them again.
void HullShaderTransform(Program& program, const RuntimeInfo& runtime_info) {
    const SwTessControlRuntimeInfo& tcs = runtime_info.sw.tcs;
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            const Opcode op = inst.GetOpcode();
            if (StoreWidth(op) != 0) {
                if (IsTessFactorStore(inst)) {
                    IREmitter ir{*block, it};
                    RewriteTessFactorStore(inst, ir, runtime_info);
                }
                continue;
            }
            if (op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64) {
                const AttributeRegion region = GetAttributeRegionKind(inst, runtime_info);
                ASSERT_MSG(region != AttributeRegion::PatchConst,
                           "Unhandled read of patchconst attribute in hull shader");
                const bool output = region == AttributeRegion::OutputCP;
                // Input records are laid out with the preceding stage's stride and output records
                // with the hull stage's own. The wrong one would yield a wrong control point as
                // well as a wrong attribute.
                const u32 stride = output ? tcs.hs_output_cp_stride : tcs.ls_stride;
                IREmitter ir{*block, it};
                const auto read = [&](u32 dword) {
                    return ir.BitCast<U32>(ReadTessControlPointAttribute(
                        U32{inst.Arg(0)}, stride, ir, dword, output));
                };
                if (op == Opcode::LoadSharedU32) {
                    inst.ReplaceUsesWith(read(0));
                } else {
                    const U32 low = read(0);
                    const U32 high = read(1);
                    inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
                }
                continue;
            }
            if (op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64) {
                const AttributeRegion region = GetAttributeRegionKind(inst, runtime_info);
                IREmitter ir{*block, it};
                if (op == Opcode::WriteSharedU32) {
                    WriteHullOutput(inst, ir, region, U32{inst.Arg(1)}, 0, runtime_info,
                                    program.info);
                } else {
                    // A 64-bit write becomes two dword writes: the low half at the address itself
                    // and the high half 4 bytes further on.
                    const Value halves = ir.UnpackUint2x32(U64{inst.Arg(1)});
                    WriteHullOutput(inst, ir, region, U32{ir.CompositeExtract(halves, 0)}, 0,
                                    runtime_info, program.info);
                    WriteHullOutput(inst, ir, region, U32{ir.CompositeExtract(halves, 1)}, 1,
                                    runtime_info, program.info);
                }
                // Both halves are written by now, so the address operand is no longer needed and
                // the LDS write can go.
                inst.Invalidate();
            }
        }
    }
    if (!tcs.IsPassthrough()) {
        return;
    }
    // A passthrough hull stage copies its invocation's input control point to its output.
    Block* const first = program.blocks.front();
    auto prologue = std::find_if(first->begin(), first->end(), [](const Inst& inst) {
        return inst.GetOpcode() == Opcode::Prologue;
    });
    ASSERT(prologue != first->end());
    auto after = std::next(prologue);
    ASSERT(after != first->end());
    // The copy is inserted behind the prologue and the one instruction that follows it. That
    // instruction must exist, but it may be the last of the block, in which case the copy is
    // appended at the end.
    IREmitter ir{*first, std::next(after)};
    const U32 invocation = ir.GetAttributeU32(Attribute::InvocationId);
    // Rounds up to whole attributes of 16 bytes, so that a partly filled last one is copied too: a
    // stride of 36 gives 51 / 16 = 3 attributes, each copied with all four components.
    const u32 attributes = (tcs.ls_stride + 15) / 16;
    for (u32 a = 0; a < attributes; ++a) {
        for (u32 c = 0; c < 4; ++c) {
            ir.SetTcsGenericAttribute(
                ir.GetTessGenericAttribute(invocation, ir.Imm32(a), ir.Imm32(c)), ir.Imm32(a),
                ir.Imm32(c));
        }
    }
}

} // namespace Shader::Optimization

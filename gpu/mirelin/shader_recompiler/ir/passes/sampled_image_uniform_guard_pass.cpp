// Uniform guards of sampled images. A shader often samples an image only under a condition such
// as "light count > 2"; when the count is at most the threshold at a draw, the image is never
// sampled and need not be bound. The analysis removes one conditional edge at a time: a use that
// can no longer be reached from the entry needs that edge, so the conditions the edge is taken
// under hold at the use. Conditions are proven from the shape of the branch condition only.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// Larger programs get no guards at all, as each proven edge costs a walk over the whole graph.
constexpr std::size_t MaxBlocks = 4096;
constexpr u32 MaxDepth = 64;
constexpr u32 MaxEvaluations = 4096;

// Guards, without duplicates, in the sequence they were proven.
using Gates = std::vector<UniformResourceGuard>;

// Keeps the order of first appearance, which matters because the final choice starts from the
// front guard.
void Append(Gates& out, const Gates& more) {
    for (const UniformResourceGuard& gate : more) {
        if (std::find(out.begin(), out.end(), gate) == out.end()) {
            out.push_back(gate);
        }
    }
}

// Polarity is part of the key because one condition proves different guards when true than when
// false.
struct GateKey {
    const Inst* inst;
    bool positive;

    friend bool operator==(const GateKey&, const GateKey&) = default;
};

struct GateHash {
    std::size_t operator()(const GateKey& key) const noexcept {
        return std::hash<const Inst*>{}(key.inst) ^ static_cast<std::size_t>(key.positive);
    }
};

// Cache and work budget for one top-level RequiredGates query, shared by the recursion beneath it.
struct GateMemo {
    GateMemo() {
        results.max_load_factor(1.0f);
    }

    std::unordered_map<GateKey, Gates, GateHash> results;
    u32 visited = 0;
    // Once set, the whole query's result is thrown away.
    bool exhausted = false;
};

using Reachable = std::unordered_set<const Block*>;

// The gates hold in a block that is reachable in the full graph but missing from `without_edge`,
// since each path to it then takes the omitted edge.
struct EdgeProof {
    Reachable without_edge;
    Gates gates;
};

// The blocks reachable from `entry`, never taking the edge from `omit_from` to `omit_to`.
Reachable Reach(const Block* entry, const Block* omit_from, const Block* omit_to) {
    Reachable reached{entry};
    std::vector<const Block*> stack{entry};
    while (!stack.empty()) {
        const Block* const block = stack.back();
        stack.pop_back();
        for (const Block* succ : block->imm_successors) {
            // The edge is identified by its two blocks, so a null pair omits nothing and gives
            // plain reachability.
            if (block == omit_from && succ == omit_to) {
                continue;
            }
            // Only newly inserted blocks are pushed, which ends the walk on loops.
            if (reached.insert(succ).second) {
                stack.push_back(succ);
            }
        }
    }
    return reached;
}

// Where the flat buffer holds the value: a flattened constant read's dword, or a user-data
// register (the flat buffer's first 16 dwords).
std::optional<u16> SourceLocation(const Value& value) {
    const Inst* const inst = value.TryInst();
    if (inst == nullptr) {
        return std::nullopt;
    }
    switch (inst->GetOpcode()) {
    case Opcode::ReadConst: {
        const u16 location = static_cast<u16>(inst->Flags<u64>() & 0xFFFF);
        // Location 0 means no place for a constant read, although user-data register 0 below does
        // return 0 as a valid location.
        if (location == 0 || location == UnknownSharpLocation) {
            return std::nullopt;
        }
        return location;
    }
    case Opcode::GetUserData: {
        const u32 reg = static_cast<u32>(inst->Arg(0).ScalarReg());
        if (reg < NumShaderUserData) {
            return static_cast<u16>(reg);
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

Gates RequiredGates(const Value& cond, bool positive, u32 depth, GateMemo* memo);

// Works out one condition from its operands, calling back into RequiredGates so that shared
// subconditions come from the memo. An empty result means nothing was proven, not that the
// condition is false.
Gates ComputeGates(const Inst& inst, bool positive, u32 depth, GateMemo& memo) {
    const auto gates_of = [&](std::size_t arg, bool polarity) {
        return RequiredGates(inst.Arg(arg), polarity, depth + 1, &memo);
    };
    switch (inst.GetOpcode()) {
    case Opcode::LogicalNot:
        // A negation flips the wanted polarity: `!c` being false proves whatever `c` being true
        // proves.
        return gates_of(0, !positive);
    case Opcode::ConditionRef:
        return gates_of(0, positive);
    default:
        break;
    }
    // Beyond this point only a true condition proves anything. A false AND does not tell which
    // side failed, and a false `2 < count` gives an upper bound, which a guard cannot express.
    if (!positive) {
        return {};
    }
    switch (inst.GetOpcode()) {
    case Opcode::LogicalAnd:
    case Opcode::BitwiseAnd64: {
        // Both operands must hold, so the guards of both sides apply together.
        Gates gates = gates_of(0, true);
        Append(gates, gates_of(1, true));
        return gates;
    }
    case Opcode::SelectU64: {
        // cond ? mask : 0 is set only where both hold.
        const Value other = inst.Arg(2);
        // With any other third operand the result could be set while the condition is false, so
        // nothing would follow from it.
        if (other.Kind() != Type::U64 || other.U64() != 0) {
            return {};
        }
        Gates gates = gates_of(0, true);
        Append(gates, gates_of(1, true));
        return gates;
    }
    case Opcode::Ballot:
    case Opcode::InverseBallot:
        return gates_of(0, true);
    // Matches `threshold < count` with a constant on the left, so "count > 2" arrives as 2 < count
    // and gives threshold 2. The reverse form, count < 2, has no constant on the left and proves
    // nothing.
    case Opcode::ULessThan32: {
        const Value threshold = inst.Arg(0);
        const Value count = inst.Arg(1);
        if (threshold.Kind() != Type::U32) {
            return {};
        }
        UniformResourceGuard guard{};
        guard.threshold = threshold.U32();
        guard.enabled = true;
        if (count.IsImmediate()) {
            if (count.Kind() != Type::U32) {
                return {};
            }
            // A constant count leaves the load mask at 0, so dword 0 is taken from the immediates
            // rather than from a flat-buffer offset.
            guard.count.immediates[0] = count.U32();
        } else {
            const std::optional<u16> location = SourceLocation(count);
            if (!location) {
                return {};
            }
            guard.count.offsets[0] = *location;
            guard.count.load_mask = 1;
        }
        return {guard};
    }
    default:
        return {};
    }
}

// The guards implied by `cond` being true (`positive`) or false.
Gates RequiredGates(const Value& cond, bool positive, u32 depth, GateMemo* memo) {
    // A call without a memo is the top-level query. If the budget ran out, some subconditions came
    // back empty, so the partial answer is dropped as a whole.
    if (memo == nullptr) {
        GateMemo fresh;
        Gates gates = RequiredGates(cond, positive, depth, &fresh);
        return fresh.exhausted ? Gates{} : gates;
    }
    const Inst* const inst = cond.TryInst();
    // Giving up here is conservative: the caller sees fewer guards, so an image is at worst kept
    // bound when it need not be.
    if (depth > MaxDepth || inst == nullptr) {
        return {};
    }
    const GateKey key{inst, positive};
    // The lookup comes before the budget checks, so cached answers cost nothing and remain usable
    // after exhaustion.
    if (const auto it = memo->results.find(key); it != memo->results.end()) {
        return it->second;
    }
    if (memo->exhausted) {
        return {};
    }
    // Only uncached conditions are counted; the 4097th one exhausts the query.
    if (++memo->visited > MaxEvaluations) {
        memo->exhausted = true;
        return {};
    }
    Gates gates = ComputeGates(*inst, positive, depth, *memo);
    memo->results.emplace(key, gates);
    return gates;
}

// The null check also protects later code, which dereferences `user` without testing it.
bool IsImageUse(const ResourceDiscovery& entry) {
    return entry.user != nullptr && IsImageInstruction(*entry.user);
}

using ImageRecipe = SharpFetch<AmdGpu::Image>;

// How the T# would be fetched: none when one of its low four dwords has no flat-buffer place.
// An unplaceable high dword is marked loaded at the unknown location.
std::optional<ImageRecipe> DeriveRecipe(const SharpReference& sharp) {
    if (sharp.num_dwords < 4 || sharp.num_dwords > 8) {
        return std::nullopt;
    }
    ImageRecipe recipe{};
    for (u32 i = 0; i < sharp.num_dwords; ++i) {
        const Value& dword = sharp.dwords[i];
        if (dword.IsImmediate()) {
            // An immediate of another type is recorded as 0.
            recipe.immediates[i] = dword.Kind() == Type::U32 ? dword.U32() : 0;
            continue;
        }
        const std::optional<u16> location = SourceLocation(dword);
        if (location) {
            recipe.offsets[i] = *location;
        } else if (i < 4) {
            return std::nullopt;
        }
        // The bit is set even when a high dword has no location. Such a use still joins its group,
        // where IsEligible rejects it and thereby disqualifies the group, instead of being
        // overlooked.
        recipe.load_mask |= static_cast<u8>(1U << i);
    }
    return recipe;
}

// Dwords 0 to 3 decide which descriptor a use names.
struct GroupKey {
    u8 low_mask;
    std::array<u32, 4> sources;

    friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// Without the mask, an immediate dword of 7 and a dword loaded from location 7 would compare
// equal.
GroupKey KeyOf(const ImageRecipe& recipe) {
    GroupKey key{static_cast<u8>(recipe.load_mask & 0xF), {}};
    for (u32 i = 0; i < 4; ++i) {
        key.sources[i] = recipe.IsLoaded(i) ? recipe.offsets[i] : recipe.immediates[i];
    }
    return key;
}

// Collects the uses of one descriptor. `recipe` and `array` come from the first use and later ones
// must match them; `valid` never returns to true once a use fails.
struct Group {
    GroupKey key;
    ImageRecipe recipe;
    bool array;
    bool valid;
    // Starts as the first use's guards and shrinks to those proven at each use.
    Gates common;
    // Points into the caller's list, which must not grow or be reordered during the analysis.
    std::vector<ResourceDiscovery*> uses;
};

// Accepts only a plain raw sample of a full eight-dword descriptor, with no post-processing on
// either sharp and neither the depth nor the r128 flag. One use that fails this denies the guard
// to all uses of the same descriptor.
bool IsEligible(const ResourceDiscovery& entry, const ImageRecipe& recipe) {
    const TextureInstInfo flags = entry.user->Flags<TextureInstInfo>();
    return entry.user->GetOpcode() == Opcode::ImageSampleRaw && entry.sharps[0].num_dwords == 8 &&
           entry.sharps[0].post_op == SharpFetchPostOp::None &&
           entry.sharps[1].post_op == SharpFetchPostOp::None && !flags.is_depth &&
           !flags.is_r128 && !recipe.UnresolvedDword(0xFFFF);
}

bool SameCount(const UniformResourceGuard& a, const UniformResourceGuard& b) {
    return a.count == b.count;
}

} // Anonymous namespace

// Works in three steps: collect the guards that each conditional edge proves, intersect them over
// the uses of each descriptor, then write one guard to all uses in a group that qualifies. If A
// branches to B on 2 < count and otherwise to C, and B falls through to C, omitting A to B cuts
// off only B. A sample in B gets the guard, one in C does not.
void AnalyzeSampledImageUniformGuards(std::span<IR::Block* const> blocks,
                                      ResourceDiscoveryList& list) {
    // Clearing comes first so that an early return or a rejected group leaves no stale guard
    // behind.
    for (ResourceDiscovery& entry : list) {
        entry.uniform_guard = {};
    }
    if (blocks.empty() || blocks.size() > MaxBlocks) {
        return;
    }
    const Block* const entry_block = blocks.front();
    const Reachable reachable = Reach(entry_block, nullptr, nullptr);

    std::vector<EdgeProof> proofs;
    for (Block* block : blocks) {
        const Gcn::Block* const cfg = block->cfg_block;
        // Needs a true two-way branch. If both sides led to the same block, omitting that block
        // pair would remove both edges, and neither outcome would be implied.
        if (cfg == nullptr || cfg->branch_true == nullptr || cfg->branch_false == nullptr ||
            cfg->branch_true == cfg->branch_false || block->imm_successors.size() != 2) {
            continue;
        }
        // `taken` is also the polarity: the true edge proves what follows from the condition
        // holding, the false edge what follows from it failing.
        for (const bool taken : {false, true}) {
            const Block* const target =
                (taken ? cfg->branch_true : cfg->branch_false)->ir_block;
            // The control flow graph's target must also be a successor in the IR, otherwise
            // omitting the edge would change nothing.
            if (std::find(block->imm_successors.begin(), block->imm_successors.end(), target) ==
                block->imm_successors.end()) {
                continue;
            }
            Gates gates = RequiredGates(block->branch_cond, taken, 0, nullptr);
            // The graph walk is made only for edges that prove something.
            if (!gates.empty()) {
                proofs.push_back({Reach(entry_block, block, target), std::move(gates)});
            }
        }
    }

    std::vector<Group> groups;
    for (ResourceDiscovery& entry : list) {
        if (!IsImageUse(entry)) {
            continue;
        }
        const std::optional<ImageRecipe> recipe = DeriveRecipe(entry.sharps[0]);
        if (!recipe) {
            continue;
        }
        Gates gates;
        const Block* const block = entry.user->GetParent();
        // An unreachable block is missing from each `without_edge` set and would wrongly collect
        // all the guards. It keeps an empty set instead, which empties its group's intersection.
        if (reachable.contains(block)) {
            for (const EdgeProof& proof : proofs) {
                if (!proof.without_edge.contains(block)) {
                    Append(gates, proof.gates);
                }
            }
        }
        const bool eligible = IsEligible(entry, *recipe);
        const bool array = entry.user->Flags<TextureInstInfo>().is_array;
        const GroupKey key = KeyOf(*recipe);
        const auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.key == key;
        });
        if (group == groups.end()) {
            groups.push_back({key, *recipe, array, eligible, std::move(gates), {&entry}});
            continue;
        }
        // The key covers only dwords 0 to 3, so a use whose high dwords differ lands in the same
        // group and invalidates it here.
        group->valid = group->valid && eligible && *recipe == group->recipe &&
                       array == group->array;
        // The image may be left out only if no use can sample it, so a guard must hold at all of
        // them. Uses with {count > 2, count > 5} and {count > 2} leave {count > 2}.
        std::erase_if(group->common, [&](const UniformResourceGuard& gate) {
            return std::find(gates.begin(), gates.end(), gate) == gates.end();
        });
        group->uses.push_back(&entry);
    }

    for (const Group& group : groups) {
        // The number of uses is stored in 16 bits, so 65535 is the largest group accepted.
        if (!group.valid || group.common.empty() || group.uses.size() >= 0x10000) {
            continue;
        }
        const bool recipes_hold = std::all_of(
            group.uses.begin(), group.uses.end(), [](const ResourceDiscovery* use) {
                return DeriveRecipe(use->sharps[0]).has_value();
            });
        if (!recipes_hold) {
            continue;
        }
        // A use carries a single guard, so the first count proven is chosen and guards on other
        // counts are ignored.
        UniformResourceGuard chosen = group.common.front();
        for (const UniformResourceGuard& gate : group.common) {
            if (SameCount(gate, chosen)) {
                // Guards on the same count hold together, so the highest threshold is the
                // strongest: count > 2 and count > 5 combine to threshold 5, and the image is
                // unused at any count up to 5.
                chosen.threshold = std::max(chosen.threshold, gate.threshold);
            }
        }
        chosen.proven_uses = static_cast<u16>(group.uses.size());
        chosen.enabled = true;
        for (ResourceDiscovery* use : group.uses) {
            use->uniform_guard = chosen;
        }
    }
}

// Changes only the discovery list, not the IR. The entry must be the program's first block, and
// branch conditions and links to the control flow graph must still be in place, since blocks
// without a link prove nothing.
void SampledImageUniformGuardPass(IR::Program& program, ResourceDiscoveryList& list) {
    AnalyzeSampledImageUniformGuards(program.blocks, list);
}

} // namespace Shader::Optimization

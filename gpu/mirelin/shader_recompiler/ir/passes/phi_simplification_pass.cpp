// Phi simplification over the strongly connected components of the phi graph: an operation that
// every value entering a component shares moves past the phis, and components of the same
// structure are merged. Nothing is removed here; dead code elimination drops what loses its uses.
#include <algorithm>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// Works on the leading phis of every block in two stages that share one component table.
// PhiSccFinder groups the phis that feed each other into PhiScc entries and stamps each phi's
// scc_index, which both stages use to get from a phi back to its entry. The first stage folds
// common operations out of components and queues user components again when their operands change.
// Only then are the structure hashes taken, since folding rewrites the arguments they cover. The
// second stage compares components with equal hashes and moves the uses of a duplicate to the one
// that is kept.
constexpr u32 Unvisited = ~u32{0};

// Per-phi state of the component search. The index is the visit number, and lowlink is the
// smallest visit number found so far that is still on the stack; a phi whose two numbers are equal
// closes a component.
struct NodeInfo {
    u32 index = Unvisited;
    u32 lowlink = 0;
    bool on_stack = false;
};

// The operation shared by the values entering a component. Void means that none has been found,
// and extract_comp has a meaning only when op is one of the composite extracts.
struct CommonOp {
    Opcode op = Opcode::Void;
    u32 extract_comp = 0;
};

bool IsExtract(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

// One-operand operations whose result depends on the operand alone. Memory reads, lane
// operations and register reads give other results after the merge point, where other
// invocations are active and memory may have changed.
bool IsPureUnary(Opcode op) {
    // The ranges follow the declaration order of Opcode, so an opcode inserted between two bounds
    // is admitted here as well, provided it takes one argument.
    const auto in = [op](Opcode first, Opcode last) { return op >= first && op <= last; };
    if (NumArgsOf(op) != 1) {
        return false;
    }
    return in(Opcode::BitCastU16F16, Opcode::UnpackSint2_10_10_10) ||
           in(Opcode::FPAbs32, Opcode::FindILsb64) || in(Opcode::ConvertS32F32, Opcode::ConvertS32S16) ||
           op == Opcode::LogicalNot || op == Opcode::CubeFaceIndex || op == Opcode::BallotFindLsb;
}

bool IsPhi(const Value& value) {
    const Inst* const inst = value.TryInst();
    return inst != nullptr && inst->GetOpcode() == Opcode::Phi;
}

// One strongly connected component of the phi graph. The order of phis matters: hashing,
// comparison and merging all pair two components position by position.
struct PhiScc {
    bool queued = false;
    bool dead = false;
    u64 hash = 0;
    boost::container::small_vector<Inst*, 4> phis;

    bool Contains(const Inst* inst) const {
        return std::find(phis.begin(), phis.end(), inst) != phis.end();
    }

    // Looks at each argument that enters the component from outside and succeeds only if all were
    // made by the same operation. For example, phi(extract(a, 1), extract(b, 1)) yields the
    // extract with component 1, while extract(b, 2) in the second place makes it fail.
    bool HasCommonOp(CommonOp& out) const {
        out = {};
        bool has_outside = false;
        for (const Inst* phi : phis) {
            for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value arg = phi->Arg(i);
                // An immediate has no producing instruction whose operand could take its place, so
                // a single one rules out the fold.
                if (arg.IsImmediate()) {
                    return false;
                }
                const Inst* const producer = arg.Inst();
                if (producer->GetOpcode() == Opcode::Phi) {
                    if (producer->scc_index == phi->scc_index) {
                        continue;
                    }
                    // A phi of another component hides its operation for now. If that component is
                    // folded later, this argument becomes the hoisted instruction and the caller
                    // queues this component again.
                    return false;
                }
                has_outside = true;
                const Opcode op = producer->GetOpcode();
                if (out.op == Opcode::Void) {
                    // The first outside producer sets the operation that the others are measured
                    // against. An extract is handled apart from the unary operations because its
                    // second argument, the component number, must be a known constant to be
                    // rebuilt after the phi.
                    if (IsExtract(op)) {
                        const Value index = producer->Arg(1);
                        if (!index.IsImmediate()) {
                            return false;
                        }
                        out.extract_comp = index.U32();
                    } else if (!IsPureUnary(op) || op == Opcode::InverseBallot) {
                        return false;
                    }
                    out.op = op;
                    continue;
                }
                if (op != out.op) {
                    return false;
                }
                if (IsExtract(op) && !(producer->Arg(1).IsImmediate() &&
                                       producer->Arg(1).U32() == out.extract_comp)) {
                    return false;
                }
            }
        }
        // Reaching this point without an outside value would mean that the phis are fed only by
        // each other and have no defined source.
        ASSERT(has_outside);
        return out.op != Opcode::Void;
    }

    // Users of the component's phis that are phis of other components.
    std::vector<Inst*> SccUses() const {
        std::vector<Inst*> uses;
        for (const Inst* phi : phis) {
            for (const Use& use : phi->Uses()) {
                if (use.user->GetOpcode() == Opcode::Phi && !Contains(use.user)) {
                    uses.push_back(use.user);
                }
            }
        }
        return uses;
    }

    // Turns phi(op(a), op(b)) into op(phi(a, b)) for the whole component. It relies on HasCommonOp
    // having just succeeded: every argument is then either a phi of this component or a result of
    // the common operation.
    void FoldCommonOp(const CommonOp& common) {
        const Type new_type = ArgTypeOf(common.op, 0);
        for (Inst* phi : phis) {
            for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value arg = phi->Arg(i);
                // Arguments that are phis belong to this component and stay as they are, because
                // those phis change to the operand type too. In p = phi(cast(a), p) only the first
                // argument changes, to a.
                if (!IsPhi(arg)) {
                    phi->SetArg(i, arg.Inst()->Arg(0));
                }
            }
            // The phi now carries the operation's input, so its type must follow.
            phi->SetFlags(new_type);
            phi->SetRegTag(RegTag{});
            Inst* hoisted = nullptr;
            // This copy is taken before the hoisted instruction exists. SetArg changes the use
            // list during the loop, and the hoisted instruction's own use of the phi must not be
            // in the list, or it would be redirected to itself.
            const std::vector<Use> uses(phi->Uses().begin(), phi->Uses().end());
            for (const Use& use : uses) {
                if (use.user->GetOpcode() == Opcode::Phi && Contains(use.user)) {
                    continue;
                }
                // Created on the first use from outside, so a phi that is read only inside its
                // component gets no hoisted instruction.
                if (hoisted == nullptr) {
                    Block& block = *phi->GetParent();
                    auto position = block.begin();
                    // The new instruction goes behind the last phi, which keeps the phis at the
                    // head of the block. It also lands ahead of one hoisted in an earlier round,
                    // which takes its result as input.
                    while (position != block.end() && position->GetOpcode() == Opcode::Phi) {
                        ++position;
                    }
                    if (IsExtract(common.op)) {
                        hoisted = &*block.PrependNewInst(
                            position, common.op, {Value{phi}, Value{common.extract_comp}});
                    } else {
                        hoisted = &*block.PrependNewInst(position, common.op, {Value{phi}});
                    }
                }
                use.user->SetArg(use.operand, Value{hoisted});
            }
        }
    }

    static u64 Combine(u64 h, u64 v) {
        return h ^ ((h << 12) + (h >> 4) + 0x9E3779B9ULL + v);
    }

    // Hashes blocks, immediates and the positions of internal references. An outside argument adds
    // only the fact that it is outside, so exchanging one outside value for another during merging
    // leaves the hash valid, and the groups never need rebuilding.
    void ComputeStructureHash() {
        u64 h = Combine(0, phis.size());
        for (const Inst* phi : phis) {
            h = Combine(h, reinterpret_cast<u64>(phi->GetParent()));
            for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value arg = phi->Arg(i);
                h = Combine(h, arg.IsImmediate() ? 1 : 0);
                if (arg.IsImmediate()) {
                    h = Combine(h, std::hash<Value>{}(arg));
                    continue;
                }
                const bool own = Contains(arg.Inst());
                h = Combine(h, own ? 1 : 0);
                if (own) {
                    h = Combine(h, static_cast<u64>(std::find(phis.begin(), phis.end(),
                                                              arg.Inst()) -
                                                    phis.begin()));
                }
            }
        }
        hash = h;
    }

    // Gives phis.size() for an instruction that is not in the component, so callers check Contains
    // first.
    std::size_t PositionOf(const Inst* inst) const {
        return static_cast<std::size_t>(std::find(phis.begin(), phis.end(), inst) - phis.begin());
    }

    // The exact test behind the hash. Outside arguments must be the same instruction, while
    // internal ones need only sit at the same position: a = phi(x, a) and b = phi(x, b) in one
    // block are equal, since both refer to their own position 0.
    bool IsSameAs(const PhiScc& other) const {
        if (phis.size() != other.phis.size()) {
            return false;
        }
        for (std::size_t n = 0; n < phis.size(); ++n) {
            const Inst* const a = phis[n];
            const Inst* const b = other.phis[n];
            if (a->GetParent() != b->GetParent() || a->NumArgs() != b->NumArgs()) {
                return false;
            }
            for (std::size_t i = 0; i < a->NumArgs(); ++i) {
                const Value x = a->Arg(i);
                const Value y = b->Arg(i);
                if (x.IsImmediate() != y.IsImmediate()) {
                    return false;
                }
                if (x.IsImmediate()) {
                    if (std::hash<Value>{}(x) != std::hash<Value>{}(y) || !(x == y)) {
                        return false;
                    }
                    continue;
                }
                const Inst* const xi = x.Inst();
                const Inst* const yi = y.Inst();
                if (xi->GetOpcode() != yi->GetOpcode()) {
                    return false;
                }
                const bool x_own = Contains(xi);
                const bool y_own = other.Contains(yi);
                if (x_own || y_own) {
                    if (!x_own || !y_own || xi->Type() != yi->Type() ||
                        PositionOf(xi) != other.PositionOf(yi)) {
                        return false;
                    }
                    continue;
                }
                if (xi != yi) {
                    return false;
                }
            }
        }
        return true;
    }
};

// Tarjan's algorithm with an explicit frame stack, so a long chain of phis does not deepen the
// call stack. Edges run from a phi to its phi arguments.
class PhiSccFinder {
public:
    explicit PhiSccFinder(std::span<Inst* const> phis) {
        nodes.reserve(phis.size());
        for (Inst* phi : phis) {
            nodes.emplace(phi, NodeInfo{});
        }
        for (Inst* phi : phis) {
            if (nodes[phi].index == Unvisited) {
                StrongConnect(phi);
            }
        }
        // Stamped once the search is complete. The numbers are positions in sccs, so that vector
        // must not be reordered or shrunk afterwards.
        for (u32 i = 0; i < sccs.size(); ++i) {
            for (Inst* phi : sccs[i].phis) {
                phi->scc_index = i;
            }
        }
    }

    std::vector<PhiScc> sccs;

private:
    struct Frame {
        Inst* phi;
        std::size_t arg_idx;
    };

    void Visit(Inst* phi) {
        NodeInfo& node = nodes[phi];
        node.index = node.lowlink = index_counter++;
        node.on_stack = true;
        stack.push_back(phi);
        frames.push_back({phi, 0});
    }

    // Take p = phi(x, q) and q = phi(y, p). p gets index 0 and q index 1; q finds p on the stack
    // and lowers its lowlink to 0, so it closes nothing. Back at p both numbers are 0, and the
    // component comes out as q, p, with the root last.
    void StrongConnect(Inst* root) {
        Visit(root);
        while (!frames.empty()) {
            Frame& frame = frames.back();
            Inst* const v = frame.phi;
            if (frame.arg_idx < v->NumArgs()) {
                // The argument index advances before Visit can run, because Visit appends to
                // frames and may invalidate the frame reference.
                const Value arg = v->Arg(frame.arg_idx++);
                if (!IsPhi(arg)) {
                    continue;
                }
                Inst* const w = arg.Inst();
                const auto it = nodes.find(w);
                if (it == nodes.end()) {
                    continue; // a phi outside the collected leading phis
                }
                if (it->second.index == Unvisited) {
                    Visit(w);
                } else if (it->second.on_stack) {
                    NodeInfo& vn = nodes[v];
                    vn.lowlink = std::min(vn.lowlink, it->second.index);
                }
                continue;
            }
            NodeInfo& vn = nodes[v];
            if (vn.lowlink == vn.index) {
                PhiScc& scc = sccs.emplace_back();
                while (true) {
                    Inst* const top = stack.back();
                    stack.pop_back();
                    nodes[top].on_stack = false;
                    scc.phis.push_back(top);
                    if (top == v) {
                        break;
                    }
                }
            }
            const u32 lowlink = vn.lowlink;
            frames.pop_back();
            // This does for the caller what the return from a recursive call would do. If the phi
            // just finished was a root, its lowlink is its own index, which is higher than the
            // parent's, and nothing changes.
            if (!frames.empty()) {
                NodeInfo& parent = nodes[frames.back().phi];
                parent.lowlink = std::min(parent.lowlink, lowlink);
            }
        }
    }

    std::unordered_map<Inst*, NodeInfo> nodes;
    boost::container::small_vector<Inst*, 4> stack;
    boost::container::small_vector<Frame, 8> frames;
    u32 index_counter = 0;
};

// Merges bit casts, 64-bit unpacks and ballots of the block that have become identical.
void LocalCse(Block& block) {
    std::vector<Inst*> kept;
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    for (; it != block.end(); ++it) {
        Inst& inst = *it;
        const Opcode op = inst.GetOpcode();
        if (op != Opcode::BitCastU32F32 && op != Opcode::BitCastF32U32 &&
            op != Opcode::UnpackUint2x32 && op != Opcode::Ballot) {
            continue;
        }
        const auto same = std::find_if(kept.begin(), kept.end(), [&](const Inst* other) {
            if (other->GetOpcode() != op) {
                return false;
            }
            for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                if (!(other->Arg(i) == inst.Arg(i))) {
                    return false;
                }
            }
            return true;
        });
        if (same != kept.end()) {
            inst.ReplaceUsesWith(Value{*same});
        } else {
            kept.push_back(&inst);
        }
    }
}

// Components with the same structure hash. Equal hashes only make them candidates; IsSameAs
// decides.
struct SccGroup {
    boost::container::small_vector<u32, 4> sccs;
    bool queued = false;
};

// The keys are already mixed by Combine and need no second hash.
struct IdentityHash {
    std::size_t operator()(u64 value) const noexcept {
        return static_cast<std::size_t>(value);
    }
};

} // Anonymous namespace

void PhiSimplificationPass(IR::Program& program) {
    std::vector<Inst*> all_phis;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::Phi) {
                // Only the phis at the head of a block are collected.
                break;
            }
            all_phis.push_back(&inst);
        }
    }
    PhiSccFinder finder{all_phis};
    std::vector<PhiScc>& sccs = finder.sccs;

    // Hoisting.
    std::vector<u32> work;
    for (u32 i = 0; i < sccs.size(); ++i) {
        work.push_back(i);
        sccs[i].queued = true;
    }
    while (!work.empty()) {
        const u32 index = work.back();
        work.pop_back();
        PhiScc& scc = sccs[index];
        scc.queued = false;
        CommonOp common;
        if (!scc.HasCommonOp(common)) {
            continue;
        }
        // Collected before folding, because afterwards these users refer to the hoisted
        // instruction and no longer appear among the uses of the phis.
        const std::vector<Inst*> uses = scc.SccUses();
        // One fold can expose another. With phi(cast(extract(a, 0)), cast(extract(b, 0))) the
        // first round moves the cast and the second the extract, leaving cast(extract(phi(a, b),
        // 0)).
        do {
            scc.FoldCommonOp(common);
        } while (scc.HasCommonOp(common));
        for (Inst* user : uses) {
            // The user's argument was a phi of another component, which made HasCommonOp fail. It
            // may now be a hoisted operation that matches the other arguments, so the user is
            // tried again.
            PhiScc& other = sccs[user->scc_index];
            if (!other.queued) {
                other.queued = true;
                work.push_back(user->scc_index);
            }
        }
    }

    // Duplicate removal.
    std::unordered_map<u64, SccGroup, IdentityHash> groups;
    groups.max_load_factor(1.0f);
    for (u32 i = 0; i < sccs.size(); ++i) {
        sccs[i].ComputeStructureHash();
        groups[sccs[i].hash].sccs.push_back(i);
    }
    // Pointers to the groups stay valid, since an unordered_map does not move its elements. Groups
    // are queued again only during a merge, and each merge marks a component dead, so the loop
    // ends.
    std::vector<SccGroup*> group_work;
    for (auto& [hash, group] : groups) {
        if (group.sccs.size() >= 2) {
            group.queued = true;
            group_work.push_back(&group);
        }
    }
    while (!group_work.empty()) {
        SccGroup& group = *group_work.back();
        group_work.pop_back();
        // Cleared before the scan, so that a merge below can queue this same group again.
        group.queued = false;
        for (std::size_t r = 0; r < group.sccs.size(); ++r) {
            PhiScc& keep = sccs[group.sccs[r]];
            if (keep.dead) {
                continue;
            }
            for (std::size_t c = r + 1; c < group.sccs.size(); ++c) {
                PhiScc& dup = sccs[group.sccs[c]];
                if (dup.dead || !keep.IsSameAs(dup)) {
                    continue;
                }
                for (std::size_t i = 0; i < dup.phis.size(); ++i) {
                    Inst* const h = dup.phis[i];
                    Inst* const k = keep.phis[i];
                    // Redirecting a use changes the use list, so the loop runs over a copy.
                    const std::vector<Use> uses(h->Uses().begin(), h->Uses().end());
                    for (const Use& use : uses) {
                        Inst* const user = use.user;
                        if (user->GetOpcode() == Opcode::Phi) {
                            // References inside the duplicate stay, which leaves it tied only to
                            // itself once the outside uses are gone.
                            if (dup.Contains(user)) {
                                continue;
                            }
                            // The user phi now has a different argument and may have become equal
                            // to another component of its own group, even one already compared.
                            SccGroup& user_group = groups[sccs[user->scc_index].hash];
                            if (!user_group.queued) {
                                user_group.queued = true;
                                group_work.push_back(&user_group);
                            }
                        }
                        // LocalCse runs inside this loop, so the copied list can name an
                        // instruction that has been replaced in the meantime.
                        if (user->GetOpcode() == Opcode::Void) {
                            continue;
                        }
                        user->SetArg(use.operand, Value{k});
                        // With the duplicate phi replaced, two instructions in the user's block
                        // may now have the same arguments.
                        LocalCse(*user->GetParent());
                    }
                }
                dup.dead = true;
            }
        }
    }
}

} // namespace Shader::Optimization

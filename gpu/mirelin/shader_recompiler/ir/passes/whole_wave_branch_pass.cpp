// Guest code branches on whole-wave masks: "no lane of the wave has e" (a ballot of e compared
// with 0) skips masked work and ends loops once every lane is done. A host whose subgroups are
// not the guest's wave pays for each such test with a lane exchange. Where the branch only
// decides work that each lane does for itself, the lane's own e decides the same thing:
// - a ballot of a value that is the same on every invocation is that value;
// - a ballot of e ANDed with a ballot of something e implies, in the same block, is e's ballot;
// - "if some lane has e" around a body whose effects all need e on the lane itself, and whose
//   values leaving the body equal the skipped ones on a lane without e, always enters;
// - a loop left when no lane has e, whose lanes without e go on idle (their effects and
//   carried values frozen until the wave leaves), is left by each lane on its own e.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using namespace IR;
using Node = AbstractSyntaxNode;
// Phis met on one walk: a handful at most.
using Seen = boost::container::small_vector<const Inst*, 16>;

// Adds `inst` to `seen`; false when it was there.
bool Visit(Seen& seen, const Inst* inst) {
    if (std::ranges::find(seen, inst) != seen.end()) {
        return false;
    }
    seen.push_back(inst);
    return true;
}

bool IsZero64(const Value& value) {
    return value.IsImmediate() && value.Type() == Type::U64 && value.U64() == 0;
}

// The value of a boolean made of constants only.
std::optional<bool> KnownBool(const Value& value) {
    if (value.IsImmediate()) {
        return value.Type() == Type::U1 ? std::optional{value.U1()} : std::nullopt;
    }
    const Inst* const inst = value.TryInst();
    if (inst == nullptr) {
        return std::nullopt;
    }
    switch (inst->GetOpcode()) {
    case Opcode::LogicalNot: {
        const std::optional<bool> a = KnownBool(inst->Arg(0));
        return a ? std::optional{!*a} : std::nullopt;
    }
    case Opcode::LogicalAnd:
    case Opcode::LogicalOr: {
        const bool is_and = inst->GetOpcode() == Opcode::LogicalAnd;
        const std::optional<bool> a = KnownBool(inst->Arg(0));
        const std::optional<bool> b = KnownBool(inst->Arg(1));
        // false AND x, true OR x
        if (a == std::optional{!is_and} || b == std::optional{!is_and}) {
            return !is_and;
        }
        return a && b ? std::optional{is_and ? *a && *b : *a || *b} : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// `value` with a split into dwords and the join of those dwords undone (scalar registers hold a
// mask in two halves).
Value Unsplit(const Value& value) {
    const Inst* const pack = value.TryInst();
    if (pack == nullptr || pack->GetOpcode() != Opcode::PackUint2x32) {
        return value;
    }
    const Inst* const join = pack->Arg(0).TryInst();
    if (join == nullptr || join->GetOpcode() != Opcode::CompositeConstructU32x2) {
        return value;
    }
    const Inst* split = nullptr;
    for (u32 half = 0; half < 2; ++half) {
        const Inst* const extract = join->Arg(half).TryInst();
        if (extract == nullptr || extract->GetOpcode() != Opcode::CompositeExtractU32x2 ||
            extract->Arg(1) != Value{half}) {
            return value;
        }
        const Inst* const unpack = extract->Arg(0).TryInst();
        if (unpack == nullptr || unpack->GetOpcode() != Opcode::UnpackUint2x32 ||
            (split != nullptr && split != unpack)) {
            return value;
        }
        split = unpack;
    }
    return split->Arg(0);
}

// The ballot's argument when `value` is a ballot.
std::optional<Value> BallotArg(const Value& raw) {
    const Value value = Unsplit(raw);
    const Inst* const inst = value.TryInst();
    if (inst == nullptr || inst->GetOpcode() != Opcode::Ballot) {
        return std::nullopt;
    }
    return inst->Arg(0);
}

// A whole-wave test: `value` is "some lane has e" (any) or "no lane has e" (!any).
struct WaveTest {
    Value e;
    bool any;
};

std::optional<WaveTest> MatchWaveTest(const Value& value) {
    const Inst* const inst = value.TryInst();
    if (inst == nullptr) {
        return std::nullopt;
    }
    const Opcode op = inst->GetOpcode();
    if (op == Opcode::LogicalNot) {
        std::optional<WaveTest> inner = MatchWaveTest(inst->Arg(0));
        if (inner) {
            inner->any = !inner->any;
        }
        return inner;
    }
    if (op != Opcode::IEqual64 && op != Opcode::INotEqual64) {
        return std::nullopt;
    }
    const Value a = inst->Arg(0);
    const Value b = inst->Arg(1);
    const std::optional<Value> e = IsZero64(b) ? BallotArg(a) : IsZero64(a) ? BallotArg(b) : std::nullopt;
    if (!e) {
        return std::nullopt;
    }
    return WaveTest{*e, op == Opcode::INotEqual64};
}

// Removes `inst` and the pure instructions that only fed it, once nothing uses them.
void DropIfDead(Inst* inst) {
    std::vector<Inst*> stack{inst};
    while (!stack.empty()) {
        Inst* const dead = stack.back();
        stack.pop_back();
        if (dead->HasUses() || dead->MayHaveSideEffects() || dead->GetOpcode() == Opcode::Phi ||
            dead->GetOpcode() == Opcode::Void) {
            continue;
        }
        std::vector<Inst*> args;
        for (std::size_t i = 0; i < dead->NumArgs(); ++i) {
            if (Inst* const arg = dead->Arg(i).TryInst()) {
                args.push_back(arg);
            }
        }
        dead->Invalidate();
        stack.insert(stack.end(), args.begin(), args.end());
    }
}

// Points the uses of `inst` at `value` and drops what only fed `inst`.
void Replace(Inst& inst, const Value& value) {
    std::vector<Inst*> args;
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        if (Inst* const arg = inst.Arg(i).TryInst()) {
            args.push_back(arg);
        }
    }
    inst.ReplaceUsesWith(value);
    for (Inst* const arg : args) {
        DropIfDead(arg);
    }
}

// Work a lane does that others can see: side effects, append counters and lane exchanges.
bool HasEffects(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::ConditionRef) {
        return false;
    }
    return inst.MayHaveSideEffects() || op == Opcode::DataAppend || op == Opcode::DataConsume;
}

class WholeWaveBranches {
public:
    explicit WholeWaveBranches(Program& program_) : program{program_}, list{program_.syntax_list} {
        Index();
    }

    void Run() {
        FoldBallots();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].type == Node::Type::If) {
                EnterMaskedBody(i);
            }
        }
        // Outer loops first: an inner loop's exit test still shows what its lanes carry.
        std::vector<Loop> outer_first = loops;
        std::ranges::sort(outer_first, {}, &Loop::first);
        for (const Loop& loop : outer_first) {
            ExitLoopPerLane(loop.last);
        }
    }

private:
    struct Loop {
        std::size_t first; // the header's Block node
        std::size_t last;  // the Repeat node
    };

    void Index() {
        std::vector<std::size_t> ifs;
        position.reserve(list.size());
        innermost_if.assign(list.size(), NoIf);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Node& node = list[i];
            innermost_if[i] = ifs.empty() ? NoIf : ifs.back();
            switch (node.type) {
            case Node::Type::Block:
                position[node.data.block] = i;
                break;
            case Node::Type::If:
                ifs.push_back(i);
                break;
            case Node::Type::EndIf:
                if (!ifs.empty()) {
                    end_of_if[ifs.back()] = i;
                    ifs.pop_back();
                }
                break;
            case Node::Type::Repeat: {
                const auto it = position.find(node.data.repeat.loop_header);
                if (it != position.end()) {
                    loops.push_back({it->second, i});
                    loop_of_header[node.data.repeat.loop_header] = loops.back();
                }
                break;
            }
            default:
                break;
            }
        }
    }

    std::optional<std::size_t> PositionOf(const Block* block) const {
        const auto it = position.find(block);
        return it == position.end() ? std::nullopt : std::optional{it->second};
    }

    bool InRange(const Block* block, std::size_t first, std::size_t last) const {
        const std::optional<std::size_t> at = PositionOf(block);
        return at && *at >= first && *at <= last;
    }

    static Value IfCondition(const Node& node) {
        const Inst* const ref = node.data.if_node.cond.TryInst();
        return ref != nullptr && ref->GetOpcode() == Opcode::ConditionRef ? ref->Arg(0) : Value{node.data.if_node.cond};
    }

    // Whether `x` true on a lane means `g` true on it at the same point. A loop header's phi
    // is followed only when `g` does not change within that loop. Constant operands of the
    // logic (not folded yet at this point) count as their values.
    bool Implies(const Value& x, const Value& g, Seen& seen) const {
        if (x == g || KnownBool(g) == std::optional{true} || KnownBool(x) == std::optional{false}) {
            return true;
        }
        const Inst* const inst = x.TryInst();
        if (inst == nullptr) {
            return false;
        }
        switch (inst->GetOpcode()) {
        case Opcode::LogicalAnd:
            return Implies(inst->Arg(0), g, seen) || Implies(inst->Arg(1), g, seen);
        case Opcode::LogicalOr:
            return Implies(inst->Arg(0), g, seen) && Implies(inst->Arg(1), g, seen);
        case Opcode::Phi: {
            if (!Visit(seen, inst)) {
                return true;
            }
            const auto loop = loop_of_header.find(inst->TryParent());
            if (loop != loop_of_header.end()) {
                const Inst* const g_inst = g.TryInst();
                if (g_inst == nullptr ||
                    InRange(g_inst->TryParent(), loop->second.first, loop->second.last)) {
                    return false;
                }
            }
            for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
                if (!Implies(inst->Arg(i), g, seen)) {
                    return false;
                }
            }
            return true;
        }
        default:
            return false;
        }
    }

    bool Implies(const Value& x, const Value& g) const {
        Seen seen;
        return Implies(x, g, seen);
    }

    // Whether `block` runs on a lane only when `g` holds there: it sits in an If within the
    // list range [first, last] whose condition implies `g`.
    bool Guarded(const Block* block, const Value& g, std::size_t first, std::size_t last) const {
        const std::optional<std::size_t> at = PositionOf(block);
        if (!at) {
            return false;
        }
        for (std::size_t i = innermost_if[*at]; i != NoIf && i > first; i = innermost_if[i]) {
            if (i <= last && Implies(IfCondition(list[i]), g)) {
                return true;
            }
        }
        return false;
    }

    // Whether `v` equals `target` on a lane where `g` does not hold, with every block in the
    // range that needs `g` left out: `v` is `target` or a phi of the range whose other
    // incoming values are.
    bool Frozen(const Value& v, const Value& target, const Value& g, std::size_t first, std::size_t last,
                Seen& seen) const {
        if (v == target) {
            return true;
        }
        const Inst* const inst = v.TryInst();
        if (inst == nullptr || inst->GetOpcode() != Opcode::Phi || !InRange(inst->TryParent(), first, last)) {
            return false;
        }
        if (!Visit(seen, inst)) {
            return true;
        }
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            if (!Guarded(inst->PhiBlock(i), g, first, last) &&
                !Frozen(inst->Arg(i), target, g, first, last, seen)) {
                return false;
            }
        }
        return true;
    }

    bool Frozen(const Value& v, const Value& target, const Value& g, std::size_t first, std::size_t last) const {
        Seen seen;
        return Frozen(v, target, g, first, last, seen);
    }

    // Ballots of values the same on every invocation, and ANDs of two ballots of one block.
    void FoldBallots() {
        for (Block* const block : program.blocks) {
            for (Inst& inst : block->instructions) {
                const Opcode op = inst.GetOpcode();
                if (op == Opcode::BitwiseAnd64) {
                    FoldBallotAnd(inst);
                } else if (op == Opcode::IEqual64 || op == Opcode::INotEqual64) {
                    const std::optional<WaveTest> test = MatchWaveTest(Value{&inst});
                    if (test && !IsDivergent(test->e)) {
                        IREmitter ir{*block, Block::InstructionList::s_iterator_to(inst)};
                        const U1 e{test->e};
                        Replace(inst, test->any ? Value{e} : Value{ir.LogicalNot(e)});
                    }
                }
            }
        }
    }

    void FoldBallotAnd(Inst& inst) {
        const Inst* const a = Unsplit(inst.Arg(0)).TryInst();
        const Inst* const b = Unsplit(inst.Arg(1)).TryInst();
        if (a == nullptr || b == nullptr || a->GetOpcode() != Opcode::Ballot ||
            b->GetOpcode() != Opcode::Ballot || a->TryParent() != inst.TryParent() ||
            b->TryParent() != inst.TryParent()) {
            return;
        }
        if (Implies(a->Arg(0), b->Arg(0))) {
            Replace(inst, Value{const_cast<Inst*>(a)});
        } else if (Implies(b->Arg(0), a->Arg(0))) {
            Replace(inst, Value{const_cast<Inst*>(b)});
        }
    }

    // "if some lane has e" over the If at `at`.
    void EnterMaskedBody(std::size_t at) {
        const auto end = end_of_if.find(at);
        Inst* const ref = list[at].data.if_node.cond.TryInst();
        if (end == end_of_if.end() || ref == nullptr || ref->GetOpcode() != Opcode::ConditionRef) {
            return;
        }
        const std::optional<WaveTest> test = MatchWaveTest(ref->Arg(0));
        if (!test || !test->any) {
            return;
        }
        const Value e = test->e;
        const std::size_t last = end->second;
        // Nothing in the body that a lane without e could do or see.
        for (std::size_t i = at + 1; i < last; ++i) {
            const Node& node = list[i];
            if (node.type == Node::Type::Block) {
                if (Guarded(node.data.block, e, at, last)) {
                    continue;
                }
                for (const Inst& inst : node.data.block->instructions) {
                    if (HasEffects(inst)) {
                        return;
                    }
                }
            } else if (node.type != Node::Type::If && node.type != Node::Type::EndIf) {
                // Loops, breaks and returns only where e is needed to get there.
                const std::optional<std::size_t> before = NearestBlock(i);
                if (!before || !Guarded(list[*before].data.block, e, at, last)) {
                    return;
                }
            }
        }
        // What leaves the body equals what the skip leaves on such a lane.
        const Block* const head = ref->TryParent();
        for (const Inst& phi : list[at].data.if_node.merge->instructions) {
            if (phi.GetOpcode() != Opcode::Phi) {
                continue;
            }
            std::optional<Value> skipped;
            for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
                if (phi.PhiBlock(i) == head) {
                    skipped = phi.Arg(i);
                }
            }
            if (!skipped) {
                return;
            }
            for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
                if (phi.PhiBlock(i) != head && !Frozen(phi.Arg(i), *skipped, e, at, last)) {
                    return;
                }
            }
        }
        Inst* const old = ref->Arg(0).TryInst();
        ref->SetArg(0, Value{true});
        DropIfDead(old);
    }

    // The Block node at or before `i`.
    std::optional<std::size_t> NearestBlock(std::size_t i) const {
        while (i > 0) {
            --i;
            if (list[i].type == Node::Type::Block) {
                return i;
            }
        }
        return std::nullopt;
    }

    // The loop that the Repeat at `at` closes: left by its Repeat when no lane has e, or by a
    // Break at the top of its body when no lane has e.
    void ExitLoopPerLane(std::size_t at) {
        const Block* const header = list[at].data.repeat.loop_header;
        const std::optional<std::size_t> header_at = PositionOf(header);
        if (!header_at || *header_at + 1 >= at || list[*header_at + 1].type != Node::Type::Loop) {
            return;
        }
        const std::size_t first = *header_at;
        const Block* const continue_block = list[*header_at + 1].data.loop.continue_block;
        Inst* const repeat_ref = list[at].data.repeat.cond.TryInst();
        if (repeat_ref != nullptr && repeat_ref->GetOpcode() == Opcode::ConditionRef) {
            const std::optional<WaveTest> test = MatchWaveTest(repeat_ref->Arg(0));
            if (test && test->any && ExitsPerLane(first, at, continue_block, test->e, std::nullopt)) {
                Inst* const old = repeat_ref->Arg(0).TryInst();
                repeat_ref->SetArg(0, test->e);
                DropIfDead(old);
                // Only lanes with e go round again.
                KnownTrue(test->e, at - 1, at - 1, true);
                return;
            }
        }
        // A Break after nothing but blocks without effects.
        for (std::size_t i = first + 2; i < at; ++i) {
            const Node& node = list[i];
            if (node.type == Node::Type::Block) {
                for (const Inst& inst : node.data.block->instructions) {
                    if (HasEffects(inst)) {
                        return;
                    }
                }
                continue;
            }
            if (node.type != Node::Type::Break) {
                return;
            }
            Inst* const ref = node.data.break_node.cond.TryInst();
            if (ref == nullptr || ref->GetOpcode() != Opcode::ConditionRef) {
                return;
            }
            const std::optional<WaveTest> test = MatchWaveTest(ref->Arg(0));
            if (!test || test->any || !ExitsPerLane(first, at, continue_block, test->e, i)) {
                return;
            }
            IREmitter ir{*ref->GetParent(), Block::InstructionList::s_iterator_to(*ref)};
            Inst* const old = ref->Arg(0).TryInst();
            ref->SetArg(0, ir.LogicalNot(U1{test->e}));
            DropIfDead(old);
            // Only lanes with e get past the Break.
            KnownTrue(test->e, i + 1, at);
            return;
        }
    }

    // Uses of `e` that run only where it holds: in blocks of the list range [first, last], and
    // phi operands coming from them (only those with `phi_operands_only`).
    void KnownTrue(const Value& e, std::size_t first, std::size_t last, bool phi_operands_only = false) {
        Inst* const inst = e.TryInst();
        if (inst == nullptr) {
            return;
        }
        std::vector<Use> uses(inst->Uses().begin(), inst->Uses().end());
        for (const Use& use : uses) {
            Inst* const user = use.user;
            const bool phi = user->GetOpcode() == Opcode::Phi;
            const Block* const where = phi ? user->PhiBlock(use.operand) : user->TryParent();
            if ((phi || !phi_operands_only) && InRange(where, first, last)) {
                user->SetArg(use.operand, Value{true});
            }
        }
    }

    // Whether a lane may leave the loop [first, last] once its own e is false, at the Break at
    // `break_at` or, without one, at the Repeat: its e stays false (a header phi h carries it:
    // e implies h and h's next value implies e), everything it could do or see afterwards needs
    // e (after a Break) or h (in later iterations), and every value that leaves the loop keeps
    // the value it had when the lane went idle.
    bool ExitsPerLane(std::size_t first, std::size_t last, const Block* continue_block, const Value& e,
                      std::optional<std::size_t> break_at) const {
        const Block* const header = list[first].data.block;
        std::optional<Value> h;
        for (const Inst& phi : header->instructions) {
            if (phi.GetOpcode() != Opcode::Phi || phi.Type() != Type::U1) {
                continue;
            }
            const Value h_value{const_cast<Inst*>(&phi)};
            const std::optional<Value> next = BackValue(phi, continue_block);
            if (next && Implies(e, h_value) && Implies(*next, e)) {
                h = h_value;
                break;
            }
        }
        if (!h) {
            return false;
        }
        const Value guard = break_at ? e : *h;
        const Inst* const exit_test = e.TryInst();
        for (std::size_t i = first; i <= last; ++i) {
            const Node& node = list[i];
            if (node.type == Node::Type::Return || node.type == Node::Type::Unreachable) {
                return false;
            }
            if (node.type != Node::Type::Block || Guarded(node.data.block, guard, first, last)) {
                continue;
            }
            for (const Inst& inst : node.data.block->instructions) {
                if (HasEffects(inst)) {
                    return false;
                }
                // Lanes that leave early take no part in exchanges; those of values the idle
                // lanes give nothing to keep their results.
                if (IsLaneExchange(inst.GetOpcode()) && inst.HasUses() &&
                    !(inst.GetOpcode() == Opcode::Ballot &&
                      (inst.Arg(0) == e || Implies(inst.Arg(0), guard) ||
                       (exit_test != nullptr && inst.Arg(0) == Value{const_cast<Inst*>(exit_test)})))) {
                    return false;
                }
            }
        }
        // Values leaving the loop.
        for (std::size_t i = first; i <= last; ++i) {
            if (list[i].type != Node::Type::Block) {
                continue;
            }
            for (const Inst& inst : list[i].data.block->instructions) {
                bool leaves = false;
                for (const Use& use : inst.Uses()) {
                    if (!InRange(use.user->TryParent(), first, last)) {
                        leaves = true;
                        break;
                    }
                }
                if (!leaves) {
                    continue;
                }
                const Value v{const_cast<Inst*>(&inst)};
                if (break_at) {
                    // The header's value of the iteration the lane left in.
                    const std::optional<Value> next =
                        inst.GetOpcode() == Opcode::Phi && inst.TryParent() == header
                            ? BackValue(inst, continue_block)
                            : std::nullopt;
                    if (!next || !Frozen(*next, v, guard, first, last)) {
                        return false;
                    }
                } else {
                    // The value of the last iteration the lane took part in.
                    const std::optional<Value> carrier = HeaderPhiCarrying(header, continue_block, v);
                    if (!carrier || !Frozen(v, *carrier, guard, first, last)) {
                        return false;
                    }
                }
            }
        }
        return true;
    }

    static std::optional<Value> BackValue(const Inst& phi, const Block* continue_block) {
        for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
            if (phi.PhiBlock(i) == continue_block) {
                return phi.Arg(i);
            }
        }
        return std::nullopt;
    }

    static std::optional<Value> HeaderPhiCarrying(const Block* header, const Block* continue_block,
                                                  const Value& v) {
        for (const Inst& phi : header->instructions) {
            if (phi.GetOpcode() == Opcode::Phi && BackValue(phi, continue_block) == std::optional{v}) {
                return Value{const_cast<Inst*>(&phi)};
            }
        }
        return std::nullopt;
    }

    Program& program;
    AbstractSyntaxList& list;
    std::unordered_map<const Block*, std::size_t> position;
    static constexpr std::size_t NoIf = ~std::size_t{0};
    // For each node, the innermost If around it.
    std::vector<std::size_t> innermost_if;
    std::unordered_map<std::size_t, std::size_t> end_of_if;
    std::vector<Loop> loops;
    std::unordered_map<const Block*, Loop> loop_of_header;
};

} // Anonymous namespace

void WholeWaveBranchPass(IR::Program& program) {
    const bool has_ballot = std::ranges::any_of(program.blocks, [](const Block* block) {
        return std::ranges::any_of(*block, [](const Inst& inst) { return inst.GetOpcode() == Opcode::Ballot; });
    });
    if (has_ballot) {
        WholeWaveBranches{program}.Run();
    }
}

} // namespace Shader::Optimization

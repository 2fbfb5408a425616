/*
 * Checks a list of IR blocks against the rules of the IR and returns one line of text for each
 * breach. A first walk gives each instruction a block index and position, a second checks the
 * instructions block by block and notes which argument slots refer to which instruction. Those
 * notes are then compared with the use lists and, when the edges can be relied on, tested for
 * dominance. Since the IR may be broken in many ways, pointers found in it are looked up in the
 * index before they are followed, and a finding does not stop the run.
 */
#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/verify.h"

namespace Shader::IR {

namespace {

// As the largest u32 it sorts after the index of any real block or position, so references from
// instructions that are not in the program come last.
constexpr u32 NOT_LIVE = std::numeric_limits<u32>::max();

// Tested before an opcode is used to ask for argument counts, argument types or a printable name.
bool HasValidOpcode(const Inst* inst) {
    return static_cast<u32>(inst->GetOpcode()) < Detail::NUM_OPCODES;
}

// Compared member by member in declaration order, so block decides before position: {1, 9} comes
// before {2, 0}. A default-made Location stands for an instruction that is not in the program.
struct Location {
    u32 block = NOT_LIVE;
    u32 position = NOT_LIVE;

    auto operator<=>(const Location&) const = default;
};

// One argument slot that refers to an instruction, seen from the argument side or from a use
// record.
struct Reference {
    // Equals Location{} when a use record names a user that is not in the program.
    Location user;
    const Inst* user_inst;
    u32 operand;

    // Sorting by place first keeps the order of reports independent of memory addresses. The
    // pointer comes last to tell apart users that are not live, as these all share one location.
    // The tuple holds references into this object and must not outlive it.
    auto Key() const {
        return std::tie(user, operand, user_inst);
    }
};

// Good for a single Run, which moves the problems out. The steps depend on each other through the
// members: IndexBlocks fills first_index, live and ordered; CheckBlock fills references; the later
// checks read them all.
class Checker {
public:
    Checker(std::span<Block* const> blocks_, const VerifyOptions& options_)
        : blocks{blocks_}, options{options_} {}

    std::vector<std::string> Run() {
        IndexBlocks();
        for (u32 b = 0; b < blocks.size(); ++b) {
            // Null is tested first because IndexBlocks gives it no entry and at() would throw. The
            // index comparison skips repeats: in the list A, B, A the third entry finds 0 rather
            // than 2. Checking A again would note its references twice and make its use lists look
            // incomplete.
            if (blocks[b] != nullptr && first_index.at(blocks[b]) == b) {
                CheckBlock(b);
            }
        }
        // Has to wait for every block, as an instruction may be used from any of them.
        CheckUseLists();
        if (options.control_flow && !blocks.empty() && blocks[0] != nullptr) {
            CheckEdges();
            CheckDominance();
        }
        return std::move(problems);
    }

private:
    template <typename... Args>
    void Report(fmt::format_string<Args...> format, Args&&... args) {
        problems.push_back(fmt::format(format, std::forward<Args>(args)...));
    }

    // Follows the pointer only if the instruction is in the index. For any other, nothing but the
    // address is printed, because the memory behind it may no longer hold an instruction.
    std::string Name(const Inst* inst) const {
        const auto it = live.find(inst);
        if (it == live.end()) {
            return fmt::format("removed instruction {}", fmt::ptr(inst));
        }
        // An opcode outside the table is printed as its number, since it has no name to format.
        if (!HasValidOpcode(inst)) {
            return fmt::format("block {} #{} <opcode {}>", it->second.block, it->second.position,
                               static_cast<u32>(inst->GetOpcode()));
        }
        return fmt::format("block {} #{} {}", it->second.block, it->second.position,
                           inst->GetOpcode());
    }

    Location Where(const Inst* inst) const {
        const auto it = live.find(inst);
        return it == live.end() ? Location{} : it->second;
    }

    bool IsLive(const Inst* inst) const {
        return live.contains(inst);
    }

    // Runs over the whole list before any check, so that a reference to an instruction further on,
    // such as a loop phi's operand from the back edge, is recognised as live. A repeated block
    // keeps the locations from its first listing.
    void IndexBlocks() {
        for (u32 b = 0; b < blocks.size(); ++b) {
            const Block* const block = blocks[b];
            if (block == nullptr) {
                Report("block {} is null", b);
                continue;
            }
            const auto [it, inserted] = first_index.emplace(block, b);
            if (!inserted) {
                Report("block {} is listed again as block {}", it->second, b);
                continue;
            }
            u32 position = 0;
            for (const Inst& inst : *block) {
                live.emplace(&inst, Location{b, position});
                ordered.emplace_back(Location{b, position}, &inst);
                ++position;
            }
        }
    }

    void CheckBlock(u32 b) {
        const Block* const block = blocks[b];
        bool past_phis = false;
        for (const Inst& inst : *block) {
            // TryParent is used because GetParent asserts on a null parent, which is one of the
            // cases to be reported here.
            if (inst.TryParent() != block) {
                Report("{} has parent {} instead of its block", Name(&inst),
                       fmt::ptr(inst.TryParent()));
            }
            if (!HasValidOpcode(&inst)) {
                Report("{} has no valid opcode", Name(&inst));
                // Without a valid opcode there is no telling how many arguments to expect, so
                // neither they nor the phi order are looked at.
                continue;
            }
            if (inst.GetOpcode() == Opcode::Phi) {
                if (past_phis) {
                    Report("{} follows a non-phi instruction", Name(&inst));
                }
                CheckPhi(b, inst);
            } else {
                past_phis = true;
                CheckArgs(inst);
            }
        }
    }

    // The referenced instruction when it is live; reports a reference to anything else.
    const Inst* LiveReference(const Inst& user, std::size_t index, const Value& arg) {
        const Inst* const used = arg.TryInst();
        if (used == nullptr) {
            return nullptr;
        }
        // The pointer is only compared with the index here; nothing is read through it until it is
        // known to be live.
        if (!IsLive(used)) {
            Report("argument {} of {} refers to {}", index, Name(&user), Name(used));
            return nullptr;
        }
        // Noted before any type check, so an argument of the wrong type still counts as a use.
        // CheckUseLists and CheckDominance work from these entries.
        references[used].push_back(Reference{Where(&user), &user, static_cast<u32>(index)});
        return used;
    }

    // Goes through all MAX_ARGS slots, not just those the opcode has, to find values left behind
    // beyond its argument count.
    void CheckArgs(const Inst& inst) {
        const Opcode op = inst.GetOpcode();
        const std::size_t num_args = NumArgsOf(op);
        for (std::size_t i = 0; i < Detail::MAX_ARGS; ++i) {
            const Value arg = inst.Arg(i);
            if (i >= num_args) {
                if (!arg.IsEmpty()) {
                    Report("unused argument slot {} of {} is not empty", i, Name(&inst));
                    // The leftover still counts as a reference; otherwise its use record would be
                    // reported as stray on top of this.
                    LiveReference(inst, i, arg);
                }
                continue;
            }
            if (!arg.IsImmediate()) {
                const Inst* const used = LiveReference(inst, i, arg);
                // Type() of such a value asks the referenced instruction, which has to be live and
                // have a valid opcode to answer.
                if (used == nullptr || !HasValidOpcode(used)) {
                    continue;
                }
            }
            const Type expected = ArgTypeOf(op, i);
            const Type actual = arg.Type();
            // An empty value has type Void. It passes where the table lets the operand be absent
            // and goes on to the type test elsewhere.
            if (arg.IsEmpty() && MayBeAbsent(op, i)) {
                continue;
            }
            if (!AreTypesCompatible(expected, actual)) {
                Report("argument {} of {} has type {}, the opcode takes {}", i, Name(&inst), actual,
                       expected);
            }
        }
    }

    // Checks the operands' types in any case, but compares them with the predecessors only while
    // the edges are valid. The type comes from the phi's flags, so it is known even if there are
    // no operands.
    void CheckPhi(u32 b, const Inst& phi) {
        const Type type = phi.Type();
        if (type == Type::Void) {
            Report("{} has no type", Name(&phi));
        }
        for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
            if (phi.PhiBlock(i) == nullptr) {
                Report("operand {} of {} has no predecessor block", i, Name(&phi));
            }
            const Value arg = phi.Arg(i);
            if (!arg.IsImmediate()) {
                const Inst* const used = LiveReference(phi, i, arg);
                if (used == nullptr || !HasValidOpcode(used)) {
                    continue;
                }
            }
            if (!AreTypesCompatible(type, arg.Type())) {
                Report("operand {} of {} has type {}, the phi is {}", i, Name(&phi), arg.Type(),
                       type);
            }
        }
        if (!options.control_flow) {
            return;
        }
        // Index 0 is the program's entry.
        if (b == 0) {
            Report("{} stands in the entry block", Name(&phi));
        }
        if (phi.NumArgs() == 0) {
            Report("{} has no operands", Name(&phi));
        }
        std::vector<const Block*> operand_blocks;
        for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
            operand_blocks.push_back(phi.PhiBlock(i));
        }
        std::vector<const Block*> preds(blocks[b]->imm_predecessors.begin(),
                                        blocks[b]->imm_predecessors.end());
        // Sorting makes the comparison independent of operand order while repeats still count:
        // operands from A and A do not match predecessors A and B, although both lists have two
        // entries.
        std::ranges::sort(operand_blocks);
        std::ranges::sort(preds);
        if (operand_blocks != preds) {
            Report("operands of {} come from {} blocks that are not exactly its block's {} "
                   "predecessors",
                   Name(&phi), operand_blocks.size(), preds.size());
        }
    }

    // Every argument that refers to an instruction has exactly one use record in it, and every
    // use record names such an argument.
    void CheckUseLists() {
        for (const auto& [location, used] : ordered) {
            // A copy, because it gets sorted below while CheckDominance still walks the original.
            // An instruction that nothing refers to gets an empty list.
            std::vector<Reference> expected = references[used];
            std::vector<Reference> recorded;
            for (const IR::Use& use : used->Uses()) {
                // The user may be gone, so its pointer serves only as a lookup key.
                recorded.push_back(Reference{Where(use.user), use.user, use.operand});
            }
            const auto by_key = [](const Reference& a, const Reference& b) {
                return a.Key() < b.Key();
            };
            std::ranges::sort(expected, by_key);
            std::ranges::sort(recorded, by_key);
            std::vector<Reference> missing;
            std::vector<Reference> stray;
            // set_difference needs both lists sorted by the same key and respects repeats. If
            // argument 0 of a user refers here once but is recorded twice, one record is left over
            // as stray. An instruction that reads the same value in slots 0 and 1 has two
            // different keys and needs both records.
            std::ranges::set_difference(expected, recorded, std::back_inserter(missing), by_key);
            std::ranges::set_difference(recorded, expected, std::back_inserter(stray), by_key);
            for (const Reference& ref : missing) {
                Report("argument {} of {} refers to {}, which has no use record of it",
                       ref.operand, Name(ref.user_inst), Name(used));
            }
            for (const Reference& ref : stray) {
                Report("{} has a use record of argument {} of {}, which does not refer to it",
                       Name(used), ref.operand, Name(ref.user_inst));
            }
        }
    }

    // Each edge is stored at both ends, so it is checked from both. Exactly one entry is required,
    // which means that a doubled edge is reported too.
    void CheckEdges() {
        for (u32 b = 0; b < blocks.size(); ++b) {
            const Block* const block = blocks[b];
            if (block == nullptr || first_index.at(block) != b) {
                continue;
            }
            for (const Block* succ : block->imm_successors) {
                // Blocks outside the list, null among them, are caught before their own edge lists
                // are read.
                if (!first_index.contains(succ)) {
                    Report("block {} has a successor outside the program", b);
                } else if (std::ranges::count(succ->imm_predecessors, block) != 1) {
                    Report("block {} is a successor of block {} but does not list it once as a "
                           "predecessor",
                           first_index.at(succ), b);
                }
            }
            for (const Block* pred : block->imm_predecessors) {
                if (!first_index.contains(pred)) {
                    Report("block {} has a predecessor outside the program", b);
                } else if (std::ranges::count(pred->imm_successors, block) != 1) {
                    Report("block {} is a predecessor of block {} but does not list it once as a "
                           "successor",
                           first_index.at(pred), b);
                }
            }
        }
    }

    // Definitions dominate their uses; a phi operand's definition dominates the predecessor
    // it comes through. Uses in unreachable blocks are not checked.
    void CheckDominance() {
        std::unordered_map<const Block*, u32> number;
        std::vector<const Block*> order;
        Detail::WalkPostOrder(static_cast<const Block*>(blocks[0]),
                              [&](const Block* block) {
                                  // The number is the block's place in the walk from the entry. A
                                  // block the walk does not reach gets none, which is how
                                  // reachable() tells them apart.
                                  number.emplace(block, static_cast<u32>(order.size()));
                                  order.push_back(block);
                              });
        std::vector<std::vector<u32>> predecessors(order.size());
        for (u32 i = 0; i < order.size(); ++i) {
            for (const Block* pred : order[i]->imm_predecessors) {
                // Edges from unreachable blocks are left out, as they have no number and no
                // influence on dominance.
                if (const auto it = number.find(pred); it != number.end()) {
                    predecessors[i].push_back(it->second);
                }
            }
        }
        const std::vector<u32> idom = Detail::ImmediateDominatorNumbers(predecessors);
        // Climbs from b through the immediate dominators until it meets a or the root, which has
        // no dominator or names itself. With idom[0] = 1 and idom[1] = 2, block 2 dominates 0, but
        // 0 does not dominate 2. A block dominates itself.
        const auto dominates = [&](u32 a, u32 b) {
            for (;;) {
                if (a == b) {
                    return true;
                }
                if (idom[b] == Detail::NO_DOMINATOR || idom[b] == b) {
                    return false;
                }
                b = idom[b];
            }
        };
        const auto reachable = [&](const Block* block) { return number.contains(block); };

        for (const auto& [location, used] : ordered) {
            const Block* const def_block = blocks[location.block];
            for (const Reference& ref : references[used]) {
                const Inst* const user = ref.user_inst;
                // The index is valid because references holds only users that CheckBlock walked,
                // never those from stray use records.
                const Block* use_block = blocks[ref.user.block];
                const bool is_phi = user->GetOpcode() == Opcode::Phi;
                // A phi reads its operand at the end of the predecessor, so that block takes the
                // place of the phi's own. A null one has already been reported by CheckPhi.
                if (is_phi) {
                    use_block = user->PhiBlock(ref.operand);
                    if (use_block == nullptr) {
                        continue;
                    }
                }
                if (!reachable(use_block)) {
                    continue;
                }
                if (!reachable(def_block)) {
                    Report("argument {} of {} is defined in an unreachable block", ref.operand,
                           Name(user));
                    continue;
                }
                // Within a block the position decides, and >= also catches an instruction that
                // reads itself. Phi operands skip this: a loop of one block may feed its phi a
                // value defined further down, and passes below because a block dominates itself.
                if (def_block == use_block && !is_phi) {
                    if (Where(used).position >= ref.user.position) {
                        Report("argument {} of {} is used before {} defines it", ref.operand,
                               Name(user), Name(used));
                    }
                    continue;
                }
                if (!dominates(number.at(def_block), number.at(use_block))) {
                    Report("{} does not dominate its use as argument {} of {}", Name(used),
                           ref.operand, Name(user));
                }
            }
        }
    }

    std::span<Block* const> blocks;
    // Held by reference, so the options must outlive the checker.
    const VerifyOptions& options;
    std::vector<std::string> problems;
    std::unordered_map<const Block*, u32> first_index;
    std::unordered_map<const Inst*, Location> live;
    // Live instructions in program order.
    std::vector<std::pair<Location, const Inst*>> ordered;
    // Argument slots that refer to each live instruction, in program order.
    std::unordered_map<const Inst*, std::vector<Reference>> references;
};

} // Anonymous namespace

std::vector<std::string> FindProblems(std::span<Block* const> blocks,
                                      const VerifyOptions& options) {
    return Checker{blocks, options}.Run();
}

std::vector<std::string> FindProblems(const Program& program, const VerifyOptions& options) {
    return FindProblems(program.blocks, options);
}

void VerifyBlocks(std::span<Block* const> blocks, std::string_view stage,
                  const VerifyOptions& options) {
    const std::vector<std::string> problems = FindProblems(blocks, options);
    if (problems.empty()) {
        return;
    }
    // Written out first, because the fatal message carries only the count and the first problem.
    for (const std::string& problem : problems) {
        LOG_CRITICAL(Render_Recompiler, "{}", problem);
    }
    ASSERT_MSG(false, "IR is malformed after {}: {} problems, the first: {}", stage,
               problems.size(), problems.front());
}

void VerifyProgram(const Program& program, std::string_view stage, const VerifyOptions& options) {
    VerifyBlocks(program.blocks, stage, options);
}

} // namespace Shader::IR

/*
 * Turns a control flow graph with free branches between blocks into a syntax list of nested ifs,
 * do-while loops, breaks and returns. GotoPass first writes the graph as a flat list of labels,
 * code and gotos, then rewrites that list into a tree until no goto is left. One boolean goto
 * variable per label carries the decision to jump across nesting levels. TranslatePass then walks
 * the finished tree, appends the syntax nodes, links the IR blocks and emits the conditions. The
 * order is fixed, since TranslatePass has no case for a goto.
 */
#include "shader_recompiler/frontend/structured_control_flow.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/assert.h"
#include "common/object_pool.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::Gcn {

namespace {

// Identity, Not, Or and Variable are expressions: they hang from cond, op, op_a or op_b and are
// not linked into a child list, so several statements can share one. The other types are
// statements; Function is the root that holds the outermost list.
enum class StatementType : u32 {
    Code = 0,
    Goto = 1,
    Label = 2,
    If = 3,
    Loop = 4,
    Break = 5,
    Return = 6,
    Unreachable = 7,
    Function = 8,
    Identity = 9,
    Not = 10,
    Or = 11,
    SetVariable = 12,
    Variable = 13,
};

// Statements are only ever released all at once with their pool, so their links need no
// bookkeeping on destruction.
using StatementHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

// A statement or expression node. The inherited hook can stand in one list at a time, so a
// statement has to be erased from its list before it is inserted into another.
struct Statement : StatementHook {
    using Tree = boost::intrusive::list<Statement, boost::intrusive::constant_time_size<false>>;
    using iterator = Tree::iterator;

    explicit Statement(StatementType type_, Statement* up_ = nullptr) : type{type_}, up{up_} {}

    StatementType type;
    // The statement whose children hold this one, null for the root. Code that moves a statement
    // must update it, because levels and ancestor searches follow this link. Expression nodes
    // point to the root here without being among its children.
    Statement* up;
    Block* block = nullptr;      // Code
    Statement* label = nullptr;  // Goto: the target label
    Statement* cond = nullptr;   // Goto, If, Loop, Break
    // For a label this is also the number of its goto variable, which SetVariable writes and
    // Variable reads.
    u32 id = 0;                  // Label, SetVariable, Variable
    Tree children;               // If, Loop, Function
    IR::U1 cond_ref;             // Identity: the condition's IR value
    IR::Condition guest_cond{};  // Identity
    Statement* op = nullptr;     // Not, SetVariable
    Statement* op_a = nullptr;   // Or
    Statement* op_b = nullptr;   // Or
};

using Tree = Statement::Tree;
using Iterator = Statement::iterator;

bool HasChildren(StatementType type) {
    return type == StatementType::If || type == StatementType::Loop || type == StatementType::Function;
}

// Counts the steps up to the root: the root has level 0, its children 1, and a statement inside an
// if of the root's list 2.
u32 Level(const Statement* stmt) {
    u32 level = 0;
    for (const Statement* node = stmt->up; node != nullptr; node = node->up) {
        ++level;
    }
    return level;
}

// The statement among `parent`'s children that is, or contains, `stmt`.
Statement* ChildContaining(Statement* parent, Statement* stmt) {
    // Climbs from `stmt` until the next step up would be `parent`. Running past the root means
    // that `parent` does not enclose `stmt`, which the assertion catches.
    Statement* node = stmt;
    while (node != nullptr && node->up != parent) {
        node = node->up;
    }
    ASSERT(node != nullptr);
    return node;
}

// True when the container of one of the two also encloses the other. The deeper one is raised to
// the other's level and the parents are compared. A goto and a label in two different ifs of the
// same list are both at level 2 with different parents, so they are not directly related.
bool IsDirectlyRelated(const Statement* goto_stmt, const Statement* label_stmt) {
    u32 goto_level = Level(goto_stmt);
    u32 label_level = Level(label_stmt);
    while (goto_level > label_level) {
        goto_stmt = goto_stmt->up;
        --goto_level;
    }
    while (label_level > goto_level) {
        label_stmt = label_stmt->up;
        --label_level;
    }
    return goto_stmt->up == label_stmt->up;
}

// Whether `first` comes before `second` among the children of their common parent.
bool ComesBefore(const Statement* first, const Statement* second) {
    ASSERT(first->up == second->up);
    const Tree& siblings = first->up->children;
    for (const Statement& node : siblings) {
        if (&node == first) {
            return true;
        }
        if (&node == second) {
            return false;
        }
    }
    UNREACHABLE();
}

// Whether a statement moved into a new loop would take a break with it, which would then leave
// the new loop instead of the loop it belongs to.
bool ContainsBreak(const Statement& stmt) {
    if (stmt.type == StatementType::Break) {
        return true;
    }
    // A nested loop is not searched, because a break inside it leaves that inner loop and keeps
    // doing so wherever the loop is moved.
    if (stmt.type == StatementType::If) {
        return std::ranges::any_of(stmt.children, [](const Statement& child) { return ContainsBreak(child); });
    }
    return false;
}

// Once the constructor has returned, the tree under root_stmt holds no goto. The root is a member,
// but the other statements belong to the pool, which therefore has to outlive the use of the tree.
class GotoPass {
public:
    GotoPass(CFG& cfg, Common::ObjectPool<Statement>& pool_) : pool{pool_} {
        const std::vector<Statement*> gotos = BuildTree(cfg);
        // The gotos were collected in program order and are removed last first. The stored
        // pointers stay good because a rewrite relinks the other gotos instead of copying them,
        // and a replacement for the current goto is followed to its end inside the same RemoveGoto
        // call.
        for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
            RemoveGoto(*it);
        }
    }

    Statement& RootStatement() {
        return root_stmt;
    }

private:
    Statement* New(StatementType type, Statement* up) {
        return pool.Create(type, up);
    }
    Statement* Identity(IR::U1 value, IR::Condition guest_cond) {
        Statement* const stmt = New(StatementType::Identity, &root_stmt);
        stmt->cond_ref = value;
        stmt->guest_cond = guest_cond;
        return stmt;
    }
    Statement* Variable(u32 id) {
        Statement* const stmt = New(StatementType::Variable, &root_stmt);
        stmt->id = id;
        return stmt;
    }
    Statement* Not(Statement* op) {
        Statement* const stmt = New(StatementType::Not, &root_stmt);
        stmt->op = op;
        return stmt;
    }
    Statement* Or(Statement* a, Statement* b) {
        Statement* const stmt = New(StatementType::Or, &root_stmt);
        stmt->op_a = a;
        stmt->op_b = b;
        return stmt;
    }
    Statement* SetVariable(u32 id, Statement* op, Statement* up) {
        Statement* const stmt = New(StatementType::SetVariable, up);
        stmt->id = id;
        stmt->op = op;
        return stmt;
    }
    Statement* Goto(Statement* cond, Statement* label, Statement* up) {
        Statement* const stmt = New(StatementType::Goto, up);
        stmt->cond = cond;
        stmt->label = label;
        return stmt;
    }
    Statement* WithCond(StatementType type, Statement* cond, Statement* up) {
        Statement* const stmt = New(type, up);
        stmt->cond = cond;
        return stmt;
    }

    // Writes the graph as one flat list in block order and returns its gotos. A block that repeats
    // itself on condition c becomes: label 0, variable 0 = false, code, goto label 0 if c, goto
    // label 1, label 1 and so on.
    std::vector<Statement*> BuildTree(CFG& cfg) {
        Tree& root = root_stmt.children;
        Statement* const false_stmt = Identity(IR::U1{IR::Value{false}}, IR::Condition::False);
        std::unordered_map<const Block*, Statement*> labels;
        labels.reserve(cfg.size());
        u32 label_id = 0;
        // The labels are all placed before the first goto is made, because a block can branch to
        // one that comes later.
        for (Block& block : cfg) {
            Statement* const label = New(StatementType::Label, &root_stmt);
            label->id = label_id++;
            root.push_back(*label);
            labels.emplace(&block, label);
        }
        const auto label_of = [&](const Block* block) {
            const auto it = labels.find(block);
            ASSERT_MSG(it != labels.end(), "Branch to a block outside the graph");
            return it->second;
        };
        std::vector<Statement*> gotos;
        for (Block& block : cfg) {
            Statement* const label = label_of(&block);
            // This is the next block's label, or the end of the list for the last block. Inserting
            // in front of it again and again puts this block's statements behind its own label in
            // the order of the calls.
            const Iterator ip = std::next(Tree::s_iterator_to(*label));
            // The variable is cleared at the start of the program, so that it can be read on paths
            // that never set it, and again right behind its label, so that a jump that has arrived
            // is not taken a second time, for instance in the next iteration of a loop.
            root.push_front(*SetVariable(label->id, false_stmt, &root_stmt));
            root.insert(ip, *SetVariable(label->id, false_stmt, &root_stmt));
            Statement* const code = New(StatementType::Code, &root_stmt);
            code->block = &block;
            root.insert(ip, *code);
            if (block.end_class == EndClass::Exit) {
                root.insert(ip, *New(StatementType::Return, &root_stmt));
                continue;
            }
            Statement* const always = Identity(IR::U1{IR::Value{true}}, IR::Condition::True);
            const auto add_goto = [&](Statement* cond, const Block* target) {
                Statement* const goto_stmt = Goto(cond, label_of(target), &root_stmt);
                root.insert(ip, *goto_stmt);
                gotos.push_back(goto_stmt);
            };
            // A constant condition needs one unconditional goto. Otherwise the conditional goto
            // must come first, since the unconditional one behind it stands for the case in which
            // the condition failed.
            switch (block.cond) {
            case IR::Condition::False:
                add_goto(always, block.branch_false);
                break;
            case IR::Condition::True:
                add_goto(always, block.branch_true);
                break;
            default: {
                // The branch condition the translator left at the end of the block.
                ASSERT_MSG(block.ir_block != nullptr && !block.ir_block->branch_cond.IsEmpty(),
                           "Block at {:#x} has no branch condition", block.begin);
                IR::Inst* const cond_inst = block.ir_block->branch_cond.Inst();
                // Keeps the operand and not the instruction around it, so TranslatePass can wrap
                // the condition in a new ConditionRef at the place where it ends up being tested.
                // The operand is read before the instruction is invalidated.
                Statement* const identity = Identity(IR::U1{cond_inst->Arg(0)}, block.cond);
                cond_inst->Invalidate();
                block.ir_block->branch_cond = IR::U1{};
                add_goto(identity, block.branch_true);
                add_goto(always, block.branch_false);
                break;
            }
            }
        }
        return gotos;
    }

    // Brings the goto to the label's list and then replaces it there. In the self-repeating block
    // above, the goto to label 1 stands right before that label and is dropped, and the goto to
    // label 0 turns label, reset and code into a loop that repeats while c holds.
    void RemoveGoto(Statement* goto_stmt) {
        Statement* const label_stmt = goto_stmt->label;
        const u32 label_level = Level(label_stmt);
        if (!IsDirectlyRelated(goto_stmt, label_stmt)) {
            while (!IsDirectlyRelated(goto_stmt, label_stmt)) {
                goto_stmt = MoveOutward(goto_stmt);
            }
        }
        // Being directly related is not enough: the goto may still sit deeper than the label, and
        // it leaves one container per step.
        while (Level(goto_stmt) > label_level) {
            goto_stmt = MoveOutward(goto_stmt);
        }
        if (Level(goto_stmt) < label_level) {
            Statement* const holder = ChildContaining(goto_stmt->up, label_stmt);
            // MoveInward wraps the statements between the goto and the label's container, so it
            // needs the goto in front of that container. A goto behind it jumps backwards and is
            // lifted first.
            if (ComesBefore(holder, goto_stmt)) {
                goto_stmt = Lift(goto_stmt);
            }
            while (Level(goto_stmt) < label_level) {
                goto_stmt = MoveInward(goto_stmt);
            }
        }
        ASSERT(goto_stmt->up == label_stmt->up);
        Tree& siblings = goto_stmt->up->children;
        const Iterator goto_it = Tree::s_iterator_to(*goto_stmt);
        // Jumping to the very next statement changes nothing, whatever the condition, so the goto
        // is dropped without a replacement.
        if (std::next(goto_it) != siblings.end() && &*std::next(goto_it) == label_stmt) {
            siblings.erase(goto_it);
        } else if (ComesBefore(label_stmt, goto_stmt)) {
            EliminateAsLoop(goto_stmt, label_stmt);
        } else {
            EliminateAsConditional(goto_stmt, label_stmt);
        }
    }

    // Moves [first, last) of `from` to the end of `into`'s children.
    static void MoveRange(Tree& from, Iterator first, Iterator last, Statement* into) {
        // The iterator is advanced by the erase, before the statement is linked into its new list,
        // and `up` is changed with it so that levels stay right. `into` must not lie inside the
        // moved range.
        for (Iterator it = first; it != last;) {
            Statement& stmt = *it;
            it = from.erase(it);
            stmt.up = into;
            into->children.push_back(stmt);
        }
    }

    // Moves the goto out of its if or loop and returns the new goto placed right behind that
    // container. The condition is saved in the label's variable, which the new goto tests. An if
    // with "a; goto L if c; b" becomes "a; v = c; if (!v) b", followed outside by "goto L if v".
    Statement* MoveOutward(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        const u32 id = label->id;
        Tree& siblings = parent->children;
        const Iterator goto_it = Tree::s_iterator_to(*goto_stmt);
        switch (parent->type) {
        // The break skips the rest of the body. Behind the loop the variable tells whether it was
        // left for this goto or ended in the normal way.
        case StatementType::Loop:
            siblings.insert(goto_it, *SetVariable(id, goto_stmt->cond, parent));
            siblings.insert(goto_it, *WithCond(StatementType::Break, Variable(id), parent));
            siblings.erase(goto_it);
            break;
        case StatementType::If: {
            siblings.insert(goto_it, *SetVariable(id, goto_stmt->cond, parent));
            Statement* const rest = WithCond(StatementType::If, Not(Variable(id)), parent);
            MoveRange(siblings, std::next(goto_it), siblings.end(), rest);
            // The old goto serves as the insertion point for its replacements, so it is erased
            // last.
            siblings.insert(goto_it, *rest);
            siblings.erase(goto_it);
            break;
        }
        // The root's own list has no level outside it, so a goto there cannot be moved further
        // out.
        default:
            UNREACHABLE_MSG("Invalid outward movement");
        }
        Statement* const grand = parent->up;
        Statement* const new_goto = Goto(Variable(id), label, grand);
        grand->children.insert(std::next(Tree::s_iterator_to(*parent)), *new_goto);
        return new_goto;
    }

    // Turns a backward jump into a container into a forward one. The statements from the label's
    // container up to the goto become a loop that opens with the new goto and ends by storing the
    // old condition. The first iteration passes the new goto by, because the variable is still
    // false, and a later one starts only when the variable is true.
    Statement* Lift(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        const u32 id = label->id;
        Tree& siblings = parent->children;
        Statement* const holder = ChildContaining(parent, label);
        const Iterator goto_it = Tree::s_iterator_to(*goto_stmt);
        for (Iterator it = Tree::s_iterator_to(*holder); it != goto_it; ++it) {
            if (ContainsBreak(*it)) {
                UNREACHABLE_MSG("Capturing statement with break nodes");
            }
        }
        Statement* const loop = WithCond(StatementType::Loop, Variable(id), parent);
        MoveRange(siblings, Tree::s_iterator_to(*holder), goto_it, loop);
        Statement* const new_goto = Goto(Variable(id), label, loop);
        loop->children.push_front(*new_goto);
        loop->children.push_back(*SetVariable(id, goto_stmt->cond, loop));
        siblings.insert(goto_it, *loop);
        siblings.erase(goto_it);
        return new_goto;
    }

    // Moves the goto to the front of the container that holds its label. Take "goto L2 if c; B1;
    // if (!true) { L2; B2 }": it becomes "v = c; if (!v) { B1 }; if (v || !true) { goto L2 if v;
    // L2; B2 }", and the goto left over is dropped because its label follows directly.
    Statement* MoveInward(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        const u32 id = label->id;
        Tree& siblings = parent->children;
        Statement* const target = ChildContaining(parent, label);
        const Iterator goto_it = Tree::s_iterator_to(*goto_stmt);
        siblings.insert(goto_it, *SetVariable(id, goto_stmt->cond, parent));
        const Iterator after = std::next(goto_it);
        const Iterator target_it = Tree::s_iterator_to(*target);
        // With nothing between the goto and the container there is nothing to skip, and no empty
        // if is made.
        if (after != target_it) {
            Statement* const skipped = WithCond(StatementType::If, Not(Variable(id)), parent);
            MoveRange(siblings, after, target_it, skipped);
            siblings.insert(goto_it, *skipped);
        }
        siblings.erase(goto_it);
        switch (target->type) {
        case StatementType::If:
            // The jump has to get into the body even where the if's own condition is false.
            target->cond = Or(Variable(id), target->cond);
            break;
        // The condition of a loop is tested after its body, so the first iteration is entered
        // without any change.
        case StatementType::Loop:
            break;
        default:
            UNREACHABLE_MSG("Invalid inward movement");
        }
        Statement* const new_goto = Goto(Variable(id), label, target);
        target->children.push_front(*new_goto);
        return new_goto;
    }

    // Replaces a forward goto by an if around the statements it would skip, with the condition
    // negated. For an unconditional goto this gives "if (!true)", whose body can still be reached
    // when MoveInward later widens the condition. The label itself stays behind the if.
    void EliminateAsConditional(Statement* goto_stmt, Statement* label_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& siblings = parent->children;
        const Iterator goto_it = Tree::s_iterator_to(*goto_stmt);
        Statement* const if_stmt = WithCond(StatementType::If, Not(goto_stmt->cond), parent);
        MoveRange(siblings, std::next(goto_it), Tree::s_iterator_to(*label_stmt), if_stmt);
        siblings.insert(goto_it, *if_stmt);
        siblings.erase(goto_it);
    }

    // Replaces a backward goto by a loop over everything from the label up to the goto. The goto's
    // condition becomes the loop's repeat condition, so the body runs once before the first test,
    // as it did with the goto.
    void EliminateAsLoop(Statement* goto_stmt, Statement* label_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& siblings = parent->children;
        const Iterator goto_it = Tree::s_iterator_to(*goto_stmt);
        Statement* const loop = WithCond(StatementType::Loop, goto_stmt->cond, parent);
        MoveRange(siblings, Tree::s_iterator_to(*label_stmt), goto_it, loop);
        siblings.insert(goto_it, *loop);
        siblings.erase(goto_it);
    }

    Common::ObjectPool<Statement>& pool;
    Statement root_stmt{StatementType::Function};
};

class TranslatePass {
public:
    TranslatePass(Pools& pools_, Common::ObjectPool<Statement>& stmt_pool_, Common::ObjectPool<Block>& dummy_pool_,
                  Statement& root, IR::AbstractSyntaxList& syntax_list_)
        : pools{pools_}, stmt_pool{stmt_pool_}, dummy_pool{dummy_pool_}, syntax_list{syntax_list_} {
        // The root stands in no loop and has nothing to fall into, hence neither a break target
        // nor a fallthrough block.
        Visit(root, nullptr, nullptr);
    }

private:
    IR::Block* NewIrBlock() {
        return pools.block_pool.Create(pools.inst_pool);
    }

    void AppendBlockNode(IR::Block* block) {
        IR::AbstractSyntaxNode node{};
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        syntax_list.push_back(node);
    }

    // Emits one child list and recurses for ifs and loops. `break_block` is where a break goes,
    // and `fallthrough_block` is where control goes at the end of the list. The first syntax node
    // appended has to be a Block node, since the if and loop cases read the entry block of a body
    // from that place; an empty list therefore still gets a block.
    void Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough_block) {
        Tree& tree = parent.children;
        IR::Block* current = nullptr;
        IR::IREmitter ir;
        const auto make_current = [&](IR::Block* block, bool at_end) {
            current = block;
            ir = IR::IREmitter{*block, at_end ? block->end() : block->begin()};
        };

        // The search stops at an if or loop too: a block behind one is reached too late for the
        // statements in front of it, so they get a new block.
        const auto first = std::ranges::find_if(tree, [](const Statement& stmt) {
            return stmt.type == StatementType::Code || HasChildren(stmt.type);
        });
        if (first != tree.end() && first->type == StatementType::Code) {
            // Statements ahead of the first block emit into its start.
            make_current(first->block->ir_block, false);
        } else {
            IR::Block* const block = NewIrBlock();
            AppendBlockNode(block);
            make_current(block, true);
        }

        // MergeBlock may insert a statement behind the current one during this walk. Iterators of
        // an intrusive list survive that, and the new statement is visited next.
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            Statement& stmt = *it;
            switch (stmt.type) {
            case StatementType::Label:
                break;
            case StatementType::Code: {
                IR::Block* const block = stmt.block->ir_block;
                ASSERT_MSG(std::ranges::none_of(syntax_list,
                                                [block](const IR::AbstractSyntaxNode& node) {
                                                    return node.type == IR::AbstractSyntaxNode::Type::Block &&
                                                           node.data.block == block;
                                                }),
                           "Block at {:#x} appears twice", stmt.block->begin);
                // `current` is already this block when it took the leading statements or was
                // chosen as a merge block; a branch would then lead from the block to itself.
                if (current != nullptr && current != block) {
                    // Control falls from the previous block straight into this one.
                    current->AddBranch(block);
                }
                AppendBlockNode(block);
                make_current(block, true);
                break;
            }
            case StatementType::SetVariable:
                // After a return there is no current block; the emitter still points behind
                // the last one, where the write is harmless.
                ir.SetGotoVariable(stmt.id, VisitExpr(ir, *stmt.op));
                break;
            case StatementType::If: {
                ASSERT_MSG(current != nullptr, "Conditional without a block to branch from");
                // The merge block is fixed before the body is visited, because the body needs it
                // as its fallthrough target.
                IR::Block* const merge = MergeBlock(parent, stmt);
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *stmt.cond));
                IR::Block* const if_block = current;
                // The node is kept by index, which stays right however much the nested Visit
                // appends. With the if at 5, the block that opens its body is at 6.
                const std::size_t if_index = syntax_list.size();
                syntax_list.emplace_back();
                syntax_list[if_index].type = IR::AbstractSyntaxNode::Type::If;
                Visit(stmt, break_block, merge);
                IR::Block* const then_block = syntax_list.at(if_index + 1).data.block;
                if_block->AddBranch(then_block);
                if_block->AddBranch(merge);
                syntax_list[if_index].data.if_node = {cond, then_block, merge};
                IR::AbstractSyntaxNode end_if{};
                end_if.type = IR::AbstractSyntaxNode::Type::EndIf;
                end_if.data.end_if.merge = merge;
                syntax_list.push_back(end_if);
                make_current(merge, true);
                break;
            }
            case StatementType::Loop: {
                IR::Block* const header = NewIrBlock();
                if (current != nullptr) {
                    current->AddBranch(header);
                }
                AppendBlockNode(header);
                // The body falls into this block, which evaluates the condition and then goes back
                // to the header or on to the merge block. It is created now as a branch target,
                // but its node is appended after the body.
                IR::Block* const continue_block = NewIrBlock();
                IR::Block* const merge = MergeBlock(parent, stmt);
                const std::size_t loop_index = syntax_list.size();
                syntax_list.emplace_back();
                syntax_list[loop_index].type = IR::AbstractSyntaxNode::Type::Loop;
                // Breaks in the body go to this loop's merge block and not to the one passed in
                // from outside.
                Visit(stmt, merge, continue_block);
                IR::IREmitter continue_ir{*continue_block};
                const IR::U1 cond = continue_ir.ConditionRef(VisitExpr(continue_ir, *stmt.cond));
                IR::Block* const body = syntax_list.at(loop_index + 1).data.block;
                header->AddBranch(body);
                continue_block->AddBranch(header);
                continue_block->AddBranch(merge);
                syntax_list[loop_index].data.loop = {body, continue_block, merge};
                AppendBlockNode(continue_block);
                IR::AbstractSyntaxNode repeat{};
                repeat.type = IR::AbstractSyntaxNode::Type::Repeat;
                repeat.data.repeat = {cond, header, merge};
                syntax_list.push_back(repeat);
                make_current(merge, true);
                break;
            }
            case StatementType::Break: {
                ASSERT_MSG(break_block != nullptr && current != nullptr, "Break outside a loop");
                // A conditional break ends the current block, so what follows it needs a block of
                // its own, even when the break is the last statement of the body.
                IR::Block* const skip = MergeBlock(parent, stmt);
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *stmt.cond));
                current->AddBranch(break_block);
                current->AddBranch(skip);
                IR::AbstractSyntaxNode node{};
                node.type = IR::AbstractSyntaxNode::Type::Break;
                node.data.break_node = {cond, break_block, skip};
                syntax_list.push_back(node);
                make_current(skip, true);
                break;
            }
            case StatementType::Return: {
                IR::Block* const return_block = NewIrBlock();
                IR::IREmitter{*return_block}.Epilogue();
                if (current != nullptr) {
                    current->AddBranch(return_block);
                }
                AppendBlockNode(return_block);
                IR::AbstractSyntaxNode node{};
                node.type = IR::AbstractSyntaxNode::Type::Return;
                syntax_list.push_back(node);
                // Nothing follows a return, so the next block gets no branch from here.
                current = nullptr;
                break;
            }
            case StatementType::Unreachable: {
                IR::AbstractSyntaxNode node{};
                node.type = IR::AbstractSyntaxNode::Type::Unreachable;
                syntax_list.push_back(node);
                current = nullptr;
                break;
            }
            default:
                UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
            }
        }
        // The list ended in a return, so there is no block from which control could fall through.
        if (current == nullptr) {
            return;
        }
        if (fallthrough_block != nullptr) {
            current->AddBranch(fallthrough_block);
        } else {
            // This is the root list, the one visited without a fallthrough block, and its end is
            // marked as not to be reached.
            IR::AbstractSyntaxNode node{};
            node.type = IR::AbstractSyntaxNode::Type::Unreachable;
            syntax_list.push_back(node);
        }
    }

    // The block where control continues after `stmt`: the next block of the same list, or a new
    // empty one placed right after `stmt`.
    IR::Block* MergeBlock(Statement& parent, Statement& stmt) {
        for (auto it = std::next(Tree::s_iterator_to(stmt)); it != parent.children.end(); ++it) {
            if (it->type == StatementType::Code) {
                return it->block->ir_block;
            }
            // Control has to pass through this if or loop first, so a block behind it cannot be
            // the merge block.
            if (HasChildren(it->type)) {
                break;
            }
        }
        // The placeholder block lives in dummy_pool, but its IR block comes from the caller's
        // pools and stays usable by the syntax list after both local pools are gone.
        Block* const dummy = dummy_pool.Create();
        dummy->is_dummy = true;
        dummy->end_class = EndClass::Branch;
        dummy->ir_block = NewIrBlock();
        Statement* const code = stmt_pool.Create(StatementType::Code, &parent);
        code->block = dummy;
        parent.children.insert(std::next(Tree::s_iterator_to(stmt)), *code);
        return dummy->ir_block;
    }

    // Emits the instructions for a condition at the emitter's position and returns the result.
    // Variables are read at that point, so the position decides which assignment is seen. An
    // Identity emits nothing and hands back the stored value.
    IR::U1 VisitExpr(IR::IREmitter& ir, const Statement& stmt) {
        switch (stmt.type) {
        case StatementType::Identity:
            return stmt.cond_ref;
        case StatementType::Not:
            return ir.LogicalNot(VisitExpr(ir, *stmt.op));
        case StatementType::Or: {
            // Both sides emit instructions, and C++ leaves the order of argument evaluation open,
            // so they are evaluated one after the other into locals to keep the emitted order
            // fixed.
            const IR::U1 a = VisitExpr(ir, *stmt.op_a);
            const IR::U1 b = VisitExpr(ir, *stmt.op_b);
            return ir.LogicalOr(a, b);
        }
        case StatementType::Variable:
            return ir.GetGotoVariable(stmt.id);
        default:
            UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
        }
    }

    Pools& pools;
    Common::ObjectPool<Statement>& stmt_pool;
    Common::ObjectPool<Block>& dummy_pool;
    IR::AbstractSyntaxList& syntax_list;
};

} // namespace

IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const Info&) {
    // The pools are declared before goto_pass and so are destroyed after it; the tree it holds is
    // made of their statements. TranslatePass adds further statements to the same tree and must be
    // given the same statement pool.
    Common::ObjectPool<Statement> stmt_pool{64};
    Common::ObjectPool<Block> dummy_pool{64};
    GotoPass goto_pass{cfg, stmt_pool};
    IR::AbstractSyntaxList syntax_list;
    TranslatePass{pools, stmt_pool, dummy_pool, goto_pass.RootStatement(), syntax_list};
    return syntax_list;
}

} // namespace Shader::Gcn

/*
 * Implements IR instructions: operand storage, the use records that link an operand to its users,
 * and in-place rewriting. Phi instructions keep pairs of block and value in phi_args, the others
 * keep values in args, and the opcode tells which of the two is alive. Operand changes go through
 * Use and UndoUse, so that ReplaceUsesWith can find and patch each user.
 */
#include <memory>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

// Exactly one of the two storages is constructed, and the destructor picks the one to destroy by
// the opcode of that moment.
Inst::Inst(Opcode op_, u64 flags_) noexcept : op{op_}, flags{flags_} {
    if (op == Opcode::Phi) {
        std::construct_at(&phi_args);
    } else {
        std::construct_at(&args);
    }
}

// The copy registers itself as a new user of each operand; the base's own users are not taken
// over.
Inst::Inst(const Inst& base) : op{base.op}, flags{base.flags} {
    ASSERT_MSG(base.op != Opcode::Phi, "Copying phi node");
    std::construct_at(&args);
    for (std::size_t i = 0; i < base.NumArgs(); ++i) {
        SetArg(i, base.Arg(i));
    }
}

Inst::~Inst() {
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
    } else {
        std::destroy_at(&args);
    }
}

// A phi has no fixed type in the table, so its result type is kept in the flags. A virtual
// register read takes its type from the register operand.
IR::Type Inst::Type() const {
    switch (op) {
    case Opcode::Phi:
        return Flags<IR::Type>();
    case Opcode::GetVirtualRegister:
        return args[0].VirtualReg().type;
    default:
        return TypeOf(op);
    }
}

Value Inst::Arg(std::size_t index) const {
    if (op == Opcode::Phi) {
        ASSERT_MSG(index < phi_args.size(), "Out of bounds argument index {} in phi instruction",
                   index);
        return phi_args[index].second;
    }
    // Reads are bounded by the slot array, writes in SetArg by the operand count.
    ASSERT_MSG(index < Detail::MAX_ARGS, "Out of bounds argument index {} in opcode {}", index, op);
    return args[index];
}

void Inst::SetArg(std::size_t index, Value value) {
    ASSERT_MSG(index < NumArgs(), "Out of bounds argument index {} in opcode {}", index, op);
    Value& arg = op == Opcode::Phi ? phi_args[index].second : args[index];
    const u32 operand = static_cast<u32>(index);
    // The old record goes first. If the same value is set again, adding first would let the
    // removal, which drops all equal records, delete the new one too.
    if (IR::Inst* old = arg.TryInst()) {
        UndoUse(old, operand);
    }
    if (IR::Inst* used = value.TryInst()) {
        Use(used, operand);
    }
    arg = value;
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    ASSERT_MSG(op == Opcode::Phi, "{} is not a Phi instruction", op);
    if (IR::Inst* used = value.TryInst()) {
        // The size before the append is the index the new operand will have.
        Use(used, static_cast<u32>(phi_args.size()));
    }
    phi_args.emplace_back(predecessor, value);
}

Block* Inst::PhiBlock(std::size_t index) const {
    ASSERT_MSG(op == Opcode::Phi, "{} is not a Phi instruction", op);
    ASSERT_MSG(index < phi_args.size(), "Out of bounds argument index {} in phi instruction",
               index);
    return phi_args[index].first;
}

void Inst::ClearArgs() {
    if (op == Opcode::Phi) {
        for (std::size_t i = 0; i < phi_args.size(); ++i) {
            if (IR::Inst* used = phi_args[i].second.TryInst()) {
                UndoUse(used, static_cast<u32>(i));
            }
        }
        phi_args.clear();
        return;
    }
    // Every slot, not only the opcode's count: a slot beyond it may still hold a reference.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (IR::Inst* used = args[i].TryInst()) {
            UndoUse(used, static_cast<u32>(i));
        }
        args[i] = Value{};
    }
}

// The storage is switched along with the opcode, because a Void instruction is destroyed through
// args. The instruction stays linked in its block.
void Inst::Invalidate() {
    ClearArgs();
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
        std::construct_at(&args);
    }
    op = Opcode::Void;
}

void Inst::ReplaceUsesWith(Value replacement, bool /*preserve*/) {
    // Each SetArg removes the record it handles, so the next record is read first.
    for (auto it = uses.begin(); it != uses.end();) {
        const auto next = std::next(it);
        const IR::Use use = *it;
        use.user->SetArg(use.operand, replacement);
        it = next;
    }
    Invalidate();
}

void Inst::ReplaceUsesWithAndRemove(Value replacement) {
    ReplaceUsesWith(replacement);
    // Erasing only unlinks it; the memory belongs to the pool.
    if (is_linked()) {
        parent->instructions.erase(parent->instructions.iterator_to(*this));
    }
}

// Between two non-phi opcodes the operands and their use records stay as they are.
void Inst::ReplaceOpcode(Opcode opcode) {
    ASSERT_MSG(opcode != Opcode::Phi, "Cannot transition into Phi");
    if (op == Opcode::Phi) {
        // A phi's operands have no slot in the new opcode's arguments: detach them and switch
        // to plain argument storage.
        ClearArgs();
        std::destroy_at(&phi_args);
        std::construct_at(&args);
    }
    op = opcode;
}

bool Inst::AreAllArgsImmediates() const {
    ASSERT_MSG(op != Opcode::Phi, "Testing for all arguments are immediates on phi instruction");
    for (std::size_t i = 0; i < NumArgs(); ++i) {
        if (!args[i].IsImmediate()) {
            return false;
        }
    }
    return true;
}

// The ranges depend on the order of the Opcode enumerators, so a new opcode with effects must be
// placed inside one or be named here.
bool Inst::MayHaveSideEffects() const noexcept {
    const auto in = [this](Opcode first, Opcode last) { return op >= first && op <= last; };
    return in(Opcode::ConditionRef, Opcode::DebugPrint) ||
           in(Opcode::Barrier, Opcode::EmitPrimitive) ||
           in(Opcode::WriteSharedU16, Opcode::SharedAtomicCmpSwap64) ||
           op == Opcode::SetAttribute || op == Opcode::SetPatch ||
           op == Opcode::SetTcsGenericAttribute ||
           in(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
           in(Opcode::ImageWrite, Opcode::ImageAtomicCmpSwap32);
}

void Inst::Use(IR::Inst* used, u32 operand) {
    used->uses.push_front(IR::Use{this, operand});
}

// Records match by user and operand index, so the index must be the one given to Use.
void Inst::UndoUse(IR::Inst* used, u32 operand) {
    used->uses.remove(IR::Use{this, operand});
}

} // namespace Shader::IR

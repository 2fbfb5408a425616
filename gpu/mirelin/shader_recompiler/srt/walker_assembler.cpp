/*
 * Turns SRT walker instructions into x86-64 code and back, and checks that a parsed walker keeps
 * to its stack, table and flat-buffer rules. Emit tests the operands with IsEncodable, then the
 * Encoder appends the form's byte sequence to the assembler's buffer. ParseWalker goes the other
 * way by trial: it decodes one machine instruction, lists the forms that can begin with it,
 * assembles each in a scratch assembler and keeps the one with equal bytes. Emit and ParseWalker
 * look at one form at a time; only CheckWalker follows state from one instruction to the next, so
 * it has to run on the parsed list.
 */
#include "shader_recompiler/srt/walker_assembler.h"

#include <cstring>

#include <fmt/format.h>
#include <xbyak/xbyak.h>

#include "common/assert.h"
#include "common/decoder.h"
#include "shader_recompiler/info.h"

namespace Shader::Srt {

namespace {
// Bits 48 and up of the two dwords that hold a table address are not part of it:
// 0xABCD002000000100 becomes 0x2000000100.
constexpr u64 TableAddressMask = (1ULL << 48) - 1;
} // namespace

// Accepts one spelling per form: fields the form does not use must be zero. ParseWalker can
// therefore return instructions that compare equal to the ones assembled. Most cases do not look
// at every field, so a new form needs its own line here.
bool IsEncodable(const WalkerInst& inst) noexcept {
    switch (inst.op) {
    case WalkerOp::LoadRootTable:
        // A table address takes two user-data dwords, so the dword after imm must be user data
        // too.
        return !inst.dynamic && inst.imm + 1 < NumShaderUserData;
    case WalkerOp::LoadChildTable:
    case WalkerOp::LoadTableDword:
        // A dynamic read takes its index from the value register, which leaves nothing for imm to
        // say.
        return inst.dynamic ? inst.imm == 0 : inst.imm <= MaxWalkerDwordIndex;
    case WalkerOp::StoreFlat:
    case WalkerOp::LoadFlat:
        return !inst.dynamic && inst.imm <= MaxWalkerDwordIndex;
    case WalkerOp::SetValue:
    case WalkerOp::SetCount:
        return !inst.dynamic && inst.variant == 0;
    case WalkerOp::AluImm:
        return !inst.dynamic && inst.variant <= static_cast<u8>(AluOp::Xor);
    // There is no stack form of Sub; a difference of two values is made with Negate and a stack
    // Add.
    case WalkerOp::AluStack:
        return !inst.dynamic && inst.imm == 0 && inst.variant <= static_cast<u8>(AluOp::Xor) &&
               inst.variant != static_cast<u8>(AluOp::Sub);
    case WalkerOp::MinMaxStack:
    case WalkerOp::MinMaxCount:
    case WalkerOp::ShiftCount:
        return !inst.dynamic && inst.imm == 0 && inst.variant <= 1;
    case WalkerOp::ShiftImm:
        return !inst.dynamic && inst.variant <= 1 && inst.imm < 32;
    case WalkerOp::SaveTable:
    case WalkerOp::RestoreTable:
    case WalkerOp::CopyToCount:
    case WalkerOp::PushValue:
    case WalkerOp::PopValue:
    case WalkerOp::PopCount:
    case WalkerOp::DropValue:
    case WalkerOp::Negate:
    case WalkerOp::Invert:
    case WalkerOp::ShiftStackCount:
    case WalkerOp::MaskStackByCount:
    case WalkerOp::Return:
        return !inst.dynamic && inst.variant == 0 && inst.imm == 0;
    }
    return false;
}

// Register use shared by all forms: rdi is the current table, rsi the flat buffer, r10 the value,
// rcx the count, and rax and rdx are scratch. The System V ABI lets a callee overwrite all of
// them, so a walker saves rdi only for its own use. No form relies on flags left by an earlier
// one.
struct WalkerAssembler::Encoder : Xbyak::CodeGenerator {
    Encoder(u8* buffer, std::size_t size) : Xbyak::CodeGenerator(size, buffer) {}

    // rax = the address of table dword `key`, then the window check: inside, run `load`;
    // outside, run `zero`.
    template <typename Load, typename Zero>
    void GuestLoad(const WalkerInst& inst, u32 width, Load&& load, Zero&& zero) {
        // The index is the whole of r10. Forms that compute a value write r10d, which clears the
        // upper half, so the index is an unsigned 32-bit number.
        if (inst.dynamic) {
            lea(rax, ptr[rdi + r10 * 4]);
        } else {
            lea(rax, ptr[rdi + static_cast<int>(inst.imm * 4)]);
        }
        Xbyak::Label outside;
        Xbyak::Label done;
        // The bounds go through rdx because cmp has no 64-bit immediate. Both jumps are unsigned.
        mov(rdx, Detail::GuestWindowStart);
        cmp(rax, rdx);
        jb(outside, T_SHORT);
        // The whole access must fit: an 8-byte read is accepted up to GuestWindowEnd - 8, whose
        // last byte is the last one in the window. The two callers pass 8 for a table address and
        // 4 for a dword, and this immediate is also what tells their byte sequences apart.
        mov(rdx, Detail::GuestWindowEnd - width);
        cmp(rax, rdx);
        ja(outside, T_SHORT);
        load();
        jmp(done, T_SHORT);
        L(outside);
        zero();
        L(done);
    }

    // The mask is too wide for an immediate of `and`, so it passes through r10. Loading a table
    // therefore destroys the current value; code that still needs it has to push it first or load
    // it again.
    void KeepTableAddressBits() {
        mov(r10, TableAddressMask);
        and_(rdi, r10);
    }

    void Emit(const WalkerInst& inst) {
        switch (inst.op) {
        case WalkerOp::SaveTable:
            // The first save of a walker keeps the incoming user-data pointer, since rdi is the
            // first argument.
            push(rdi);
            break;
        case WalkerOp::RestoreTable:
            pop(rdi);
            break;
        case WalkerOp::LoadRootTable:
            ASSERT(inst.imm + 1 < NumShaderUserData);
            // Reads the user data from its copy at the start of the flat buffer, because rdi stops
            // pointing at the user data after the first table load.
            mov(rdi, qword[rsi + static_cast<int>(inst.imm * 4)]);
            KeepTableAddressBits();
            break;
        case WalkerOp::LoadChildTable:
            ASSERT(inst.dynamic || inst.imm <= MaxWalkerDwordIndex);
            // Outside the window the child becomes table 0. Address 0 is itself outside, so reads
            // through that table give zero as well.
            GuestLoad(inst, 8, [&] { mov(rdi, qword[rax]); }, [&] { xor_(edi, edi); });
            KeepTableAddressBits();
            break;
        case WalkerOp::LoadTableDword:
            ASSERT(inst.dynamic || inst.imm <= MaxWalkerDwordIndex);
            GuestLoad(inst, 4, [&] { mov(r10d, dword[rax]); }, [&] { xor_(r10d, r10d); });
            break;
        case WalkerOp::StoreFlat:
            ASSERT(inst.imm <= MaxWalkerDwordIndex);
            mov(dword[rsi + static_cast<int>(inst.imm * 4)], r10d);
            break;
        case WalkerOp::LoadFlat:
            ASSERT(inst.imm <= MaxWalkerDwordIndex);
            mov(r10d, dword[rsi + static_cast<int>(inst.imm * 4)]);
            break;
        case WalkerOp::SetValue:
            mov(r10d, inst.imm);
            break;
        case WalkerOp::SetCount:
            mov(ecx, inst.imm);
            break;
        case WalkerOp::CopyToCount:
            mov(ecx, r10d);
            break;
        case WalkerOp::PushValue:
            push(r10);
            break;
        case WalkerOp::PopValue:
            pop(r10);
            break;
        case WalkerOp::PopCount:
            pop(rcx);
            break;
        case WalkerOp::DropValue:
            // Discards the slot without touching r10 or rcx, for use after a stack form whose
            // result is already in r10d.
            add(rsp, 8);
            break;
        case WalkerOp::AluImm:
            switch (static_cast<AluOp>(inst.variant)) {
            case AluOp::Add:
                add(r10d, inst.imm);
                break;
            case AluOp::Sub:
                sub(r10d, inst.imm);
                break;
            case AluOp::Mul:
                // The low 32 bits of a product do not depend on signedness, so the cast to int
                // changes nothing: 0xFFFFFFF0 * 0x10 wraps to 0xFFFFFF00.
                imul(r10d, r10d, static_cast<int>(inst.imm));
                break;
            case AluOp::And:
                and_(r10d, inst.imm);
                break;
            case AluOp::Or:
                or_(r10d, inst.imm);
                break;
            case AluOp::Xor:
                xor_(r10d, inst.imm);
                break;
            default:
                UNREACHABLE();
            }
            break;
        case WalkerOp::AluStack:
            switch (static_cast<AluOp>(inst.variant)) {
            case AluOp::Add:
                // PushValue fills an 8-byte slot; the value is its low dword, at rsp. The slot
                // stays on the stack until a pop or a drop.
                add(r10d, dword[rsp]);
                break;
            case AluOp::Mul:
                imul(r10d, dword[rsp]);
                break;
            case AluOp::And:
                and_(r10d, dword[rsp]);
                break;
            case AluOp::Or:
                or_(r10d, dword[rsp]);
                break;
            case AluOp::Xor:
                xor_(r10d, dword[rsp]);
                break;
            default:
                UNREACHABLE();
            }
            break;
        case WalkerOp::Negate:
            neg(r10d);
            break;
        case WalkerOp::Invert:
            not_(r10d);
            break;
        case WalkerOp::MinMaxStack:
            // Unsigned comparison. With 100 in r10d and 0xFFFFFFF0 on the stack, Min keeps 100
            // because it is not above the slot, and Max takes the slot because 100 is below it.
            cmp(r10d, dword[rsp]);
            if (static_cast<MinMax>(inst.variant) == MinMax::Min) {
                cmova(r10d, dword[rsp]);
            } else {
                cmovb(r10d, dword[rsp]);
            }
            break;
        case WalkerOp::MinMaxCount:
            cmp(r10d, ecx);
            if (static_cast<MinMax>(inst.variant) == MinMax::Min) {
                cmova(r10d, ecx);
            } else {
                cmovb(r10d, ecx);
            }
            break;
        case WalkerOp::ShiftImm:
            ASSERT(inst.imm < 32);
            if (static_cast<Shift>(inst.variant) == Shift::Left) {
                shl(r10d, static_cast<int>(inst.imm));
            } else {
                shr(r10d, static_cast<int>(inst.imm));
            }
            break;
        case WalkerOp::ShiftCount:
            // The processor takes a 32-bit shift count modulo 32, so a count of 36 shifts by 4.
            if (static_cast<Shift>(inst.variant) == Shift::Left) {
                shl(r10d, cl);
            } else {
                shr(r10d, cl);
            }
            break;
        case WalkerOp::ShiftStackCount:
            shr(dword[rsp], cl);
            break;
        case WalkerOp::MaskStackByCount:
            // Builds (1 << count) - 1 in 64 bits. A count of 32 then gives 0xFFFFFFFF in edx,
            // where a 32-bit shift would treat 32 as 0 and give an empty mask. A count of 5 gives
            // 0x1F and a count of 0 gives 0.
            mov(edx, 1);
            shl(rdx, cl);
            dec(rdx);
            and_(dword[rsp], edx);
            break;
        case WalkerOp::Return:
            ret();
            break;
        default:
            UNREACHABLE();
        }
    }
};

// The encoder writes into buffer_ without owning it, so buffer_ has to be declared before
// encoder_: members are initialized in declaration order and destroyed in reverse.
WalkerAssembler::WalkerAssembler()
    : buffer_{new u8[Capacity]}, encoder_{std::make_unique<Encoder>(buffer_.get(), Capacity)} {}

// Defined here because destroying the unique_ptr needs the complete Encoder type.
WalkerAssembler::~WalkerAssembler() = default;

void WalkerAssembler::Emit(const WalkerInst& inst) {
    ASSERT_MSG(IsEncodable(inst), "SRT walker form {} cannot take these operands",
               static_cast<u32>(inst.op));
    // Xbyak throws when the fixed buffer is full or a short jump cannot reach its label; either
    // one ends in the assertion.
    try {
        encoder_->Emit(inst);
    } catch (const Xbyak::Error& error) {
        ASSERT_MSG(false, "SRT walker assembly failed: {}", error.what());
    }
}

std::size_t WalkerAssembler::Size() const noexcept {
    return encoder_->getSize();
}

// `size` should be an earlier result of Size, taken between two Emit calls; any other value could
// cut an instruction. Jumps stay inside the form that emits them, so dropping later forms leaves
// no unresolved label.
void WalkerAssembler::Rewind(std::size_t size) {
    ASSERT(size <= Size());
    encoder_->setSize(size);
}

// A view, not a copy: later Emit and Rewind calls change what it refers to, and it ends with the
// assembler.
std::span<const u8> WalkerAssembler::Code() const noexcept {
    return {buffer_.get(), Size()};
}

namespace {

// The instructions a decoded first instruction can begin, with the parameters read from it.
std::vector<WalkerInst> Candidates(const ZydisDecodedInstruction& decoded,
                                   const ZydisDecodedOperand* operands) {
    std::optional<u32> dword; // a memory operand's displacement in dwords
    std::optional<u32> imm;
    for (u32 i = 0; i < decoded.operand_count_visible; ++i) {
        const ZydisDecodedOperand& operand = operands[i];
        if (operand.type == ZYDIS_OPERAND_TYPE_MEMORY && operand.mem.disp.has_displacement) {
            const s64 disp = operand.mem.disp.value;
            // A negative, unaligned or too large displacement leaves `dword` empty, so no form
            // with a dword index is proposed.
            if (disp >= 0 && disp % 4 == 0 && disp / 4 <= MaxWalkerDwordIndex) {
                dword = static_cast<u32>(disp / 4);
            }
        } else if (operand.type == ZYDIS_OPERAND_TYPE_MEMORY) {
            dword = 0;
        } else if (operand.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
            // Cutting to 32 bits undoes the sign extension of a short immediate: the byte 0xFF
            // arrives as 64 one bits and becomes 0xFFFFFFFF.
            imm = static_cast<u32>(operand.imm.value.u);
        }
    }
    std::vector<WalkerInst> out;
    const auto with_dword = [&](WalkerOp op) {
        if (dword) {
            out.push_back({op, 0, false, *dword});
        }
    };
    const auto with_imm = [&](WalkerOp op, u8 variant = 0) {
        if (imm) {
            out.push_back({op, variant, false, *imm});
        }
    };
    const auto alu = [&](AluOp op, bool stack_form) {
        with_imm(WalkerOp::AluImm, static_cast<u8>(op));
        if (stack_form) {
            out.push_back({WalkerOp::AluStack, static_cast<u8>(op)});
        }
    };
    // Proposals may be too many but must not be too few: a wrong one fails the byte comparison in
    // ParseWalker, while a form missing here can never be read back. A form is listed under the
    // mnemonic of its first machine instruction.
    switch (decoded.mnemonic) {
    case ZYDIS_MNEMONIC_PUSH:
        out = {{WalkerOp::SaveTable}, {WalkerOp::PushValue}};
        break;
    case ZYDIS_MNEMONIC_POP:
        out = {{WalkerOp::RestoreTable}, {WalkerOp::PopValue}, {WalkerOp::PopCount}};
        break;
    case ZYDIS_MNEMONIC_ADD:
        out.push_back({WalkerOp::DropValue});
        alu(AluOp::Add, true);
        break;
    case ZYDIS_MNEMONIC_SUB:
        alu(AluOp::Sub, false);
        break;
    case ZYDIS_MNEMONIC_IMUL:
        alu(AluOp::Mul, true);
        break;
    case ZYDIS_MNEMONIC_AND:
        alu(AluOp::And, true);
        break;
    case ZYDIS_MNEMONIC_OR:
        alu(AluOp::Or, true);
        break;
    case ZYDIS_MNEMONIC_XOR:
        alu(AluOp::Xor, true);
        break;
    case ZYDIS_MNEMONIC_MOV:
        with_dword(WalkerOp::LoadRootTable);
        with_dword(WalkerOp::StoreFlat);
        with_dword(WalkerOp::LoadFlat);
        with_imm(WalkerOp::SetValue);
        with_imm(WalkerOp::SetCount);
        out.push_back({WalkerOp::CopyToCount});
        // This form starts by moving 1 into edx, so SetValue and SetCount are proposed with 1 as
        // well; their bytes name other registers and do not match.
        out.push_back({WalkerOp::MaskStackByCount});
        break;
    case ZYDIS_MNEMONIC_LEA:
        // Both table reads begin with the same lea. They differ later, in the window bound and the
        // load.
        with_dword(WalkerOp::LoadChildTable);
        with_dword(WalkerOp::LoadTableDword);
        out.push_back({WalkerOp::LoadChildTable, 0, true});
        out.push_back({WalkerOp::LoadTableDword, 0, true});
        break;
    case ZYDIS_MNEMONIC_NEG:
        out.push_back({WalkerOp::Negate});
        break;
    case ZYDIS_MNEMONIC_NOT:
        out.push_back({WalkerOp::Invert});
        break;
    case ZYDIS_MNEMONIC_CMP:
        // The cmp is the same for Min and Max; the conditional move after it decides.
        for (const WalkerOp op : {WalkerOp::MinMaxStack, WalkerOp::MinMaxCount}) {
            out.push_back({op, static_cast<u8>(MinMax::Min)});
            out.push_back({op, static_cast<u8>(MinMax::Max)});
        }
        break;
    case ZYDIS_MNEMONIC_SHL:
    case ZYDIS_MNEMONIC_SHR: {
        const auto shift = static_cast<u8>(decoded.mnemonic == ZYDIS_MNEMONIC_SHL ? Shift::Left
                                                                                  : Shift::Right);
        if (imm && *imm < 32) {
            out.push_back({WalkerOp::ShiftImm, shift, false, *imm});
        } else if (!imm) {
            // A shift by one has no immediate operand of its own in its short form.
            out.push_back({WalkerOp::ShiftImm, shift, false, 1});
        }
        out.push_back({WalkerOp::ShiftCount, shift});
        out.push_back({WalkerOp::ShiftStackCount});
        break;
    }
    case ZYDIS_MNEMONIC_RET:
        out.push_back({WalkerOp::Return});
        break;
    default:
        // An instruction that begins no form, such as a call, gives an empty list, and ParseWalker
        // refuses the code.
        break;
    }
    return out;
}

// Forms that use the top stack slot in place, without popping it.
bool IsStackOperand(WalkerOp op) {
    switch (op) {
    case WalkerOp::AluStack:
    case WalkerOp::MinMaxStack:
    case WalkerOp::ShiftStackCount:
    case WalkerOp::MaskStackByCount:
        return true;
    default:
        return false;
    }
}

} // namespace

// Returns nothing as soon as one position matches no form. Empty input gives an empty list, which
// CheckWalker refuses for its missing return.
std::optional<std::vector<WalkerInst>> ParseWalker(std::span<const u8> code) {
    const Common::DecoderImpl& decoder = Common::DecoderImpl::Instance();
    WalkerAssembler scratch;
    std::vector<WalkerInst> result;
    std::size_t at = 0;
    while (at < code.size()) {
        ZydisDecodedInstruction decoded;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        const std::size_t left = code.size() - at;
        // An x86 instruction has at most 15 bytes; the smaller bound keeps the decoder inside the
        // code.
        if (ZYAN_FAILED(decoder.decodeInstruction(decoded, operands, code.data() + at,
                                                  std::min<std::size_t>(left, 15)))) {
            return std::nullopt;
        }
        bool matched = false;
        for (const WalkerInst& candidate : Candidates(decoded, operands)) {
            // Needed before Emit, which asserts on such operands. A LoadFlat at displacement 60
            // also proposes LoadRootTable 15, whose second dword would lie past the user data; it
            // is skipped here and LoadFlat 15 matches.
            if (!IsEncodable(candidate)) {
                continue;
            }
            scratch.Rewind(0);
            scratch.Emit(candidate);
            const std::span<const u8> bytes = scratch.Code();
            // The length test comes first so that a sequence longer than the remaining code is
            // never compared past the end.
            if (bytes.size() <= left && std::memcmp(bytes.data(), code.data() + at, bytes.size()) == 0) {
                result.push_back(candidate);
                // Steps over the whole form, which can be many machine instructions; the first one
                // was decoded only to choose candidates.
                at += bytes.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            return std::nullopt;
        }
    }
    return result;
}

// Returns an empty string for a walker that passes, otherwise the first broken rule. One pass is
// enough because the forms run in order: the only jumps are inside a table read. What table
// addresses point to is left to the window check at run time.
std::string CheckWalker(std::span<const WalkerInst> code, u32 flat_size_dw) {
    // What each stack slot holds, and whether rdi holds a table address.
    enum class Slot : u8 { Table, NotTable, Value };
    std::vector<Slot> stack;
    bool table_loaded = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const WalkerInst& inst = code[i];
        const auto fail = [&](std::string_view what) {
            return fmt::format("instruction {} (form {}): {}", i, static_cast<u32>(inst.op), what);
        };
        // With no value pushed, rsp would point at a saved table or at the return address, and
        // some of these forms write to it.
        if (IsStackOperand(inst.op) && (stack.empty() || stack.back() != Slot::Value)) {
            return fail("reads a stack value that is not there");
        }
        switch (inst.op) {
        case WalkerOp::SaveTable:
            stack.push_back(table_loaded ? Slot::Table : Slot::NotTable);
            break;
        case WalkerOp::RestoreTable:
            if (stack.empty() || stack.back() == Slot::Value) {
                return fail("restores a table that was not saved");
            }
            // The state comes back with the register: restoring the incoming user-data pointer
            // means that no table is loaded.
            table_loaded = stack.back() == Slot::Table;
            stack.pop_back();
            break;
        case WalkerOp::PushValue:
            stack.push_back(Slot::Value);
            break;
        case WalkerOp::PopValue:
        case WalkerOp::PopCount:
        case WalkerOp::DropValue:
            if (stack.empty() || stack.back() != Slot::Value) {
                return fail("pops a value that was not pushed");
            }
            stack.pop_back();
            break;
        case WalkerOp::LoadRootTable:
            // The address is read from the flat buffer, so both of its dwords must also lie within
            // the flat size.
            if (inst.imm + 1 >= NumShaderUserData || inst.imm + 1 >= flat_size_dw) {
                return fail(fmt::format("root table at user-data dword {}", inst.imm));
            }
            table_loaded = true;
            break;
        case WalkerOp::LoadChildTable:
        case WalkerOp::LoadTableDword:
            if (!table_loaded) {
                return fail("reads a table before one is loaded");
            }
            break;
        case WalkerOp::StoreFlat:
            // The leading dwords hold the copy of the user data, which later root loads and
            // LoadFlat read, so stores begin after it.
            if (inst.imm < NumShaderUserData || inst.imm >= flat_size_dw) {
                return fail(fmt::format("writes flat dword {} of {}", inst.imm, flat_size_dw));
            }
            break;
        case WalkerOp::LoadFlat:
            if (inst.imm >= flat_size_dw) {
                return fail(fmt::format("reads flat dword {} of {}", inst.imm, flat_size_dw));
            }
            break;
        case WalkerOp::Return:
            if (i + 1 != code.size()) {
                return fail("returns before the end");
            }
            // ret takes its target from the top of the stack, so a leftover entry would become the
            // return address.
            if (!stack.empty()) {
                return fail(fmt::format("returns with {} stack entries", stack.size()));
            }
            break;
        default:
            // The remaining forms use registers alone, or a stack value already checked above.
            break;
        }
    }
    // Without a final return, execution would run on into whatever follows the walker in memory.
    if (code.empty() || code.back().op != WalkerOp::Return) {
        return "does not end in a return";
    }
    return {};
}

} // namespace Shader::Srt

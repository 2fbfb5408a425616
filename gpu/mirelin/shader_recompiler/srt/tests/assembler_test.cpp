// The walker forms: every form reads back from its own bytes, offset code computes what the
// shader computes, and the check refuses code that would leave the flat buffer or the stack.
#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/srt/walker_assembler.h"
#include "shader_recompiler/srt/walker_code.h"

namespace Shader::Srt {
namespace assembler_test {
namespace {

using enum WalkerOp;

// The bytes are copied out because Code is a view into the assembler's own buffer, which is gone
// once this function returns. Emit asserts on operands that IsEncodable refuses, so callers pass
// encodable instructions only.
std::vector<u8> Assemble(std::span<const WalkerInst> code) {
    WalkerAssembler assembler;
    for (const WalkerInst& inst : code) {
        assembler.Emit(inst);
    }
    return {assembler.Code().begin(), assembler.Code().end()};
}

// Every form, with operands at the encoding boundaries (no displacement, 8-bit, 32-bit; short
// and long immediates).
const std::vector<WalkerInst> EveryForm = {
    {SaveTable},
    {LoadRootTable, 0, false, 0},
    {LoadRootTable, 0, false, 14},
    {LoadTableDword, 0, false, 0},
    {StoreFlat, 0, false, 16},
    {LoadTableDword, 0, false, 31},
    {StoreFlat, 0, false, 40},
    {LoadTableDword, 0, false, MaxWalkerDwordIndex},
    {StoreFlat, 0, false, 1000},
    {SaveTable},
    {LoadChildTable, 0, false, 2},
    {LoadFlat, 0, false, 3},
    {LoadTableDword, 0, true},
    {LoadChildTable, 0, true},
    {RestoreTable},
    {SetValue, 0, false, 0xFFFFFFFF},
    {SetCount, 0, false, 5},
    {CopyToCount},
    {PushValue},
    {AluStack, static_cast<u8>(AluOp::Add)},
    {AluStack, static_cast<u8>(AluOp::Mul)},
    {AluStack, static_cast<u8>(AluOp::And)},
    {AluStack, static_cast<u8>(AluOp::Or)},
    {AluStack, static_cast<u8>(AluOp::Xor)},
    {MinMaxStack, static_cast<u8>(MinMax::Min)},
    {MinMaxStack, static_cast<u8>(MinMax::Max)},
    {ShiftStackCount},
    {MaskStackByCount},
    {PopCount},
    {PushValue},
    {PopValue},
    {PushValue},
    {DropValue},
    {AluImm, static_cast<u8>(AluOp::Add), false, 1},
    {AluImm, static_cast<u8>(AluOp::Add), false, 0x80},
    {AluImm, static_cast<u8>(AluOp::Sub), false, 0xFFFFFFFF},
    {AluImm, static_cast<u8>(AluOp::Mul), false, 3},
    {AluImm, static_cast<u8>(AluOp::Mul), false, 0x12345678},
    {AluImm, static_cast<u8>(AluOp::And), false, 0xFF},
    {AluImm, static_cast<u8>(AluOp::Or), false, 0x7F},
    {AluImm, static_cast<u8>(AluOp::Xor), false, 0x80000000},
    {Negate},
    {Invert},
    {MinMaxCount, static_cast<u8>(MinMax::Min)},
    {MinMaxCount, static_cast<u8>(MinMax::Max)},
    {ShiftImm, static_cast<u8>(Shift::Left), false, 1},
    {ShiftImm, static_cast<u8>(Shift::Right), false, 1},
    {ShiftImm, static_cast<u8>(Shift::Left), false, 31},
    {ShiftImm, static_cast<u8>(Shift::Right), false, 0},
    {ShiftCount, static_cast<u8>(Shift::Left)},
    {ShiftCount, static_cast<u8>(Shift::Right)},
    {RestoreTable},
    {Return},
};

// Assembles the whole list as one walker and parses it back, which also tests where one form ends
// and the next begins. An immediate has to survive its short encoding: 0xFFFFFFFF fits a
// sign-extended 8-bit immediate and must still read back as the full 32-bit value.
TEST(WalkerAssembler, EveryFormReadsBackFromItsBytes) {
    const std::vector<u8> bytes = Assemble(EveryForm);
    const std::optional<std::vector<WalkerInst>> parsed = ParseWalker(bytes);
    ASSERT_TRUE(parsed.has_value());
    // Fatal on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(parsed->size(), EveryForm.size());
    for (std::size_t i = 0; i < EveryForm.size(); ++i) {
        EXPECT_EQ((*parsed)[i], EveryForm[i]) << "instruction " << i;
    }
    // EveryForm is also a balanced program: its pushes and saves are undone before the return, and
    // a table is loaded before the first table read. Its highest flat access is the store to dword
    // 1000, so 1001 is the smallest flat size the check accepts. A form added to the list has to
    // keep this balance.
    EXPECT_EQ(CheckWalker(*parsed, 1001), "");
}

TEST(WalkerAssembler, RewindDropsLaterCode) {
    WalkerAssembler assembler;
    assembler.SaveTable();
    // The mark is taken between two instructions, so the rewind removes exactly the root load and
    // RestoreTable is written over its bytes.
    const std::size_t mark = assembler.Size();
    assembler.LoadRootTable(4);
    assembler.Rewind(mark);
    assembler.RestoreTable();
    assembler.Return();
    EXPECT_EQ(ParseWalker(assembler.Code()),
              (std::vector<WalkerInst>{{SaveTable}, {RestoreTable}, {Return}}));
}

// Makes one change per case to a valid walker. Valid x86 is not enough for ParseWalker: it accepts
// only sequences that the assembler itself would write.
TEST(WalkerAssembler, ForeignOrDamagedBytesAreNotWalkerCode) {
    const std::vector<u8> good = Assemble(std::vector<WalkerInst>{
        {SaveTable}, {LoadRootTable, 0, false, 2}, {LoadTableDword, 0, false, 1},
        {StoreFlat, 0, false, 16}, {RestoreTable}, {Return}});
    // The unchanged bytes must parse, so that each refusal below can only come from the change.
    ASSERT_TRUE(ParseWalker(good).has_value());
    // Returns a changed copy and leaves `good` as it is. Inserting at good.size() - 1 lands just
    // before the one-byte ret, on an instruction boundary, so no neighbouring form is split.
    const auto with = [&](std::size_t at, std::vector<u8> inserted) {
        std::vector<u8> bytes = good;
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(),
                     inserted.end());
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<u8> bytes;
    };
    std::vector<u8> tampered_window = good;
    // The window check's lower bound (the 0x800000000 of the first movabs) moved to 0.
    const std::array<u8, 2> movabs_rdx{0x48, 0xBA};
    // Finds the two opcode bytes of the first mov of a 64-bit immediate into rdx; the eight bytes
    // after them are the immediate.
    const auto movabs = static_cast<std::size_t>(
        std::search(tampered_window.begin(), tampered_window.end(), movabs_rdx.begin(),
                    movabs_rdx.end()) -
        tampered_window.begin());
    // If the search found nothing, movabs equals the size and the test stops here, before the fill
    // could write past the end.
    ASSERT_LT(movabs + 10, tampered_window.size());
    // The zeroed immediate still leaves a decodable mov, and the lea before it still proposes the
    // right form. The refusal comes from comparing the whole sequence, where the scratch assembler
    // writes the real window start.
    std::fill_n(tampered_window.begin() + static_cast<std::ptrdiff_t>(movabs) + 2, 8, 0);
    // The cut case loses the ret, the pop and the last byte of the store, so its last instruction
    // cannot be decoded. The other cases do decode, but no form has those bytes.
    const Case cases[] = {
        {"a call", with(good.size() - 1, {0xE8, 0, 0, 0, 0})},
        {"a syscall", with(good.size() - 1, {0x0F, 0x05})},
        {"a plain load through rdi", with(good.size() - 1, {0x44, 0x8B, 0x17})},
        {"a cut instruction", std::vector<u8>(good.begin(), good.end() - 3)},
        {"a trailing byte", with(good.size(), {0x90})},
        {"a changed window check", tampered_window},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(ParseWalker(c.bytes).has_value()) << c.what;
    }
}

TEST(WalkerAssembler, CheckRefusesUnsafeCode) {
    struct Case {
        const char* what;
        std::vector<WalkerInst> code;
        // A fragment of the expected message, so that a case fails when the check stops for a
        // different rule than the intended one.
        const char* why;
    };
    // Every case is checked with a flat size of 20, which leaves dwords 16 to 19 for stores: 15
    // still belongs to the user data and 20 is one past the end.
    const Case cases[] = {
        {"store into the user data", {{StoreFlat, 0, false, 15}, {Return}}, "writes flat dword 15"},
        {"store past the flat size", {{StoreFlat, 0, false, 20}, {Return}}, "writes flat dword 20 of 20"},
        {"read past the flat size", {{LoadFlat, 0, false, 20}, {Return}}, "reads flat dword 20"},
        {"table read before a table", {{LoadTableDword, 0, false, 1}, {Return}}, "before one is loaded"},
        {"child table before a table", {{SaveTable}, {LoadChildTable, 0, true}, {RestoreTable}, {Return}},
         "before one is loaded"},
        {"pop without push", {{PopValue}, {Return}}, "pops a value"},
        {"value popped as a table", {{PushValue}, {RestoreTable}, {Return}}, "restores a table"},
        {"table popped as a value", {{SaveTable}, {PopCount}, {Return}}, "pops a value"},
        {"stack operand without a value", {{AluStack, 0}, {Return}}, "stack value"},
        {"return with a pushed value", {{PushValue}, {Return}}, "returns with 1 stack entries"},
        {"return before the end", {{Return}, {Negate}}, "returns before the end"},
        {"no return", {{Negate}}, "does not end in a return"},
    };
    for (const Case& c : cases) {
        const std::string why = CheckWalker(c.code, 20);
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
    // Table loads after a restored table see the saved state.
    EXPECT_EQ(CheckWalker(std::vector<WalkerInst>{{SaveTable},
                                                  {LoadRootTable, 0, false, 2},
                                                  {SaveTable},
                                                  {LoadChildTable, 0, false, 0},
                                                  {RestoreTable},
                                                  {LoadTableDword, 0, false, 1},
                                                  {StoreFlat, 0, false, 16},
                                                  {RestoreTable},
                                                  {Return}},
                          17),
              "");
}

// Offset code over the user data, its result stored in flat dword 16 and returned.
u32 RunOffset(const std::vector<WalkerInst>& code, const std::array<u32, 16>& ud) {
    // Works on a copy so that the store and the return can be appended. The code under test must
    // leave the stack as it found it, or the ret would jump to a leftover value.
    std::vector<WalkerInst> walker = code;
    walker.push_back({StoreFlat, 0, false, 16});
    walker.push_back({Return});
    const std::vector<u8> bytes = Assemble(walker);
    const PFN_SrtWalker run = InstallWalkerCode(bytes);
    // LoadFlat reads through the flat buffer, not the user-data pointer, so the buffer has to
    // begin with the 16 user-data dwords.
    std::vector<u32> flat(ud.begin(), ud.end());
    // Dword 16 receives the result. Its marker value shows up in the failure message if the store
    // never happened.
    flat.push_back(0xDEADBEEF);
    run(ud.data(), flat.data());
    return flat[16];
}

// Runs each program natively and compares it with a value worked out by hand. The numbers given to
// `flat` are dword indexes into `ud`, not values.
TEST(WalkerAssembler, OffsetCodeComputesTheShadersValues) {
    std::array<u32, 16> ud{};
    ud[1] = 0xF0F01234;
    ud[2] = 7;
    ud[3] = 100;
    ud[4] = 3;
    ud[5] = 0xFFFFFFF0;
    ud[6] = 36; // shifts take it modulo 32
    ud[7] = 32;
    ud[8] = 0;
    ud[9] = 5;
    const auto flat = [](u32 k) { return WalkerInst{LoadFlat, 0, false, k}; };
    const auto alu = [](AluOp op, u32 imm) { return WalkerInst{AluImm, static_cast<u8>(op), false, imm}; };
    const auto stack = [](AluOp op) { return WalkerInst{AluStack, static_cast<u8>(op)}; };
    const WalkerInst push{PushValue};
    const WalkerInst drop{DropValue};
    const u8 min = static_cast<u8>(MinMax::Min);
    const u8 max = static_cast<u8>(MinMax::Max);
    const u8 left = static_cast<u8>(Shift::Left);
    const u8 right = static_cast<u8>(Shift::Right);
    // Bit-field extract: the base is shifted and masked in its stack slot while the value register
    // fetches the offset and then the count. With arguments 1, 6, 9 the offset 36 acts as 4,
    // 0xF0F01234 becomes 0x0F0F0123, and the 5-bit mask 0x1F leaves 3.
    const auto extract = [&](u32 base, u32 offset_dw, u32 count_dw) {
        return std::vector<WalkerInst>{flat(base), push, flat(offset_dw), {CopyToCount},
                                       {ShiftStackCount}, flat(count_dw), {CopyToCount},
                                       {MaskStackByCount}, {PopValue}};
    };
    struct Case {
        const char* what;
        std::vector<WalkerInst> code;
        u32 want;
    };
    // Stack forms leave their operand in place, hence the drop after them; PopCount consumes it
    // instead. Subtraction of two values is an addition of the negated one: 100 + (-7) = 93. The
    // counts 0 and 32 are the two ends of the mask computation, where it must give no bits and all
    // 32 bits.
    const Case cases[] = {
        {"flat dword 3 + 3", {flat(3), alu(AluOp::Add, 3)}, 103},
        {"5 - x", {flat(4), {Negate}, alu(AluOp::Add, 5)}, 2},
        {"x - 5", {flat(3), alu(AluOp::Sub, 5)}, 95},
        {"a - b", {flat(3), push, flat(2), {Negate}, stack(AluOp::Add), drop}, 93},
        {"a * b", {flat(3), push, flat(2), stack(AluOp::Mul), drop}, 700},
        {"a * imm wraps", {flat(5), alu(AluOp::Mul, 0x10)}, 0xFFFFFF00},
        {"a & b | c ^ d", {flat(1), alu(AluOp::And, 0xFF00FF00), alu(AluOp::Or, 0xF), alu(AluOp::Xor, 0x1)},
         ((0xF0F01234U & 0xFF00FF00U) | 0xFU) ^ 1U},
        {"not", {flat(2), {Invert}}, ~7U},
        {"umin of values", {flat(5), push, flat(3), {MinMaxStack, min}, drop}, 100},
        {"umax of values", {flat(5), push, flat(3), {MinMaxStack, max}, drop}, 0xFFFFFFF0},
        {"umin with an immediate", {flat(3), {SetCount, 0, false, 64}, {MinMaxCount, min}}, 64},
        {"umax with an immediate", {flat(3), {SetCount, 0, false, 64}, {MinMaxCount, max}}, 100},
        {"shift by an immediate", {flat(2), {ShiftImm, left, false, 4}}, 112},
        {"value shifted by a value", {flat(6), push, flat(3), {PopCount}, {ShiftCount, left}}, 1600},
        {"immediate shifted by a value", {flat(4), {CopyToCount}, {SetValue, 0, false, 0x80}, {ShiftCount, right}}, 0x10},
        {"field at a dynamic offset, 5 bits", extract(1, 6, 9), (0xF0F01234U >> 4) & 0x1F},
        {"field with a count of 0", extract(1, 6, 8), 0},
        {"field with a count of 32", extract(1, 8, 7), 0xF0F01234},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunOffset(c.code, ud), c.want) << c.what;
    }
}

} // namespace
} // namespace assembler_test
} // namespace Shader::Srt

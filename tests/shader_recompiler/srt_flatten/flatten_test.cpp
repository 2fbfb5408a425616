// Resource-table flattening over tables in mapped guest memory: after the pass the real walker
// fills the flat buffer, and the interpreter, reading each constant load from guest memory before
// the pass and from the flat buffer after it, sees the same values.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/path_util.h"
#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/srt_flatten.h"
#include "tests/test_util.h"

namespace Shader::IR {
namespace {

using Fixture = IR::Test::ProgramFixture;
using Optimization::GetFlatbufOffset;

constexpr VAddr MAPPED = 0x2000000000ULL; // two mapped pages
// The 64 root dwords end at MAPPED + 0x200 and the 16 dwords of the second root run from MAPPED +
// 0x400 to 0x440, so filling one table cannot overwrite the other.
constexpr VAddr ROOT = MAPPED + 0x100;
constexpr VAddr SECOND_ROOT = MAPPED + 0x400;
constexpr VAddr CHILD = MAPPED + kPage + 0x40;
constexpr VAddr WINDOW_BEGIN = 0x800000000ULL;
constexpr VAddr WINDOW_END = 0xFC00000000ULL;

// What the walker reads: mapped guest memory, zero outside the guest-visible window.
std::optional<u32> ReadGuest(u64 address) {
    // The window test comes first because the two failures differ: 0x1000 lies outside the window
    // and reads as 0, while 0x900000000 lies inside it but is not mapped and gives no value at
    // all.
    if (address < WINDOW_BEGIN || address + 4 > WINDOW_END) {
        return 0;
    }
    if (address < MAPPED || address + 4 > MAPPED + 2 * kPage) {
        return std::nullopt;
    }
    u32 value;
    // Copying instead of dereferencing a u32 pointer keeps the read valid for an address that is
    // not a multiple of four.
    std::memcpy(&value, reinterpret_cast<const void*>(address), 4);
    return value;
}

U32 Ud(IREmitter& ir, u32 reg) {
    return ir.GetUserData(static_cast<ScalarReg>(reg));
}

class Flatten : public MemoryTest {
protected:
    void SetUp() override {
        MemoryTest::SetUp();
        map_direct_at(MAPPED, 2 * kPage, kRW | kProtGpuRead);
        auto* root = reinterpret_cast<u32*>(ROOT);
        for (u32 i = 0; i < 64; ++i) {
            // Each dword gets a value of its own, so a load from the wrong index shows up as a
            // different output. Dword 7, for one, holds 0x1031.
            root[i] = 0x1000 + i * 7;
        }
        // Dwords 0 and 1 now form the child table's address, low half first, replacing the pattern
        // written by the loop.
        root[0] = static_cast<u32>(CHILD);
        root[1] = static_cast<u32>(CHILD >> 32);
        // The low bits of this value serve as an index: 0x12345 & 7 is 5, which picks child dword
        // 5.
        root[5] = 0x12345;
        root[6] = 0xFFFFFFFE;
        auto* second = reinterpret_cast<u32*>(SECOND_ROOT);
        for (u32 i = 0; i < 16; ++i) {
            second[i] = 0x2000 + i;
        }
        auto* child = reinterpret_cast<u32*>(CHILD);
        for (u32 i = 0; i < 64; ++i) {
            child[i] = 0xC000 + i * 3;
        }
        f.user_data[2] = static_cast<u32>(ROOT);
        // The high dword becomes 0xAB000020. Unless the upper 16 bits are dropped, the address
        // falls outside the window and the root reads as 0, so each test that loads through this
        // root also checks the masking.
        f.user_data[3] = static_cast<u32>(ROOT >> 32) | 0xAB000000; // above the 48 address bits
        f.user_data[4] = static_cast<u32>(SECOND_ROOT);
        f.user_data[5] = static_cast<u32>(SECOND_ROOT >> 32);
        f.user_data[7] = 9;
        f.info.srt_info = {};
        // Sixteen dwords are in use before any table is copied, so the first slot the pass can
        // hand out is 16. The size has to be set before the buffer is refreshed.
        f.info.srt_info.flattened_bufsize_dw = 16;
        f.info.RefreshFlatBuf();
    }

    // The user data is copied, but info is passed by pointer, so what the pass writes there, the
    // walker and the grown flat buffer included, is visible through the same Inputs afterwards.
    Interp::Inputs Inputs() const {
        Interp::Inputs inputs;
        inputs.workgroup_size = 1;
        inputs.user_data.assign(f.user_data.begin(), f.user_data.end());
        inputs.read_guest = ReadGuest;
        inputs.info = &f.info;
        return inputs;
    }

    // Joins two neighbouring user data dwords into an address, low half first: register 2 gives
    // ROOT and register 4 gives SECOND_ROOT.
    Value Base(IREmitter& ir, u32 reg) {
        return ir.CompositeConstruct(Ud(ir, reg), Ud(ir, reg + 1));
    }

    // The component number rises with each call, so no output overwrites an earlier one and the
    // comparison covers each value separately.
    void Output(IREmitter& ir, const U32& value) {
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(value), next_comp++);
    }

    // The program's outputs stay the same through the pass, which leaves it well formed.
    void ExpectSameReads() {
        // The program has to be finished before the pass sees it, so a test adds all its
        // instructions before this call. A failing ASSERT_TRUE leaves only this helper; the
        // expectations that follow in the test still run.
        f.Finish();
        ASSERT_TRUE(Interp::PassKeepsOutputs(f.program, Inputs(), "FlattenExtendedUserdataPass",
                                             Optimization::FlattenExtendedUserdataPass));
    }

    Fixture f;
    u32 next_comp = 0;
};

// Slots are numbered from 16 in the order in which the walker copies: the first root's three
// dwords take 16 to 18, the child's two take 19 and 20, and the second root's two take 21 and 22.
// The child comes before the second root because a table's children are walked before the next
// root.
TEST_F(Flatten, SlotsFollowTheWalkersCopyingSequence) {
    // Root S2: dwords 0 and 1 (the child's address) and 5; the child's dwords 0 and (d5 & 7).
    IREmitter ir{*f.AddBlock()};
    const Value root = Base(ir, 2);
    const U32 d0 = ir.ReadConst(root, ir.Imm32(0U));
    const U32 d1 = ir.ReadConst(root, ir.Imm32(1U));
    const U32 d5 = ir.ReadConst(root, ir.Imm32(5U));
    const Value child = ir.CompositeConstruct(d0, d1);
    const U32 c0 = ir.ReadConst(child, ir.Imm32(0U));
    // The index is itself a loaded value, so the walker has to compute it while copying and needs
    // dword 5 before it can fetch this one.
    const U32 cdyn = ir.ReadConst(child, ir.BitwiseAnd(d5, ir.Imm32(7U)));
    // Root S4 after it, and a second load of root dword 5.
    const Value second = Base(ir, 4);
    const U32 s0 = ir.ReadConst(second, ir.Imm32(0U));
    const U32 s1 = ir.ReadConst(second, ir.Imm32(1U));
    // The base is built anew here, so sharing the slot depends on the pass recognising equal
    // addresses, not on both loads using one instruction.
    const U32 d5_again = ir.ReadConst(Base(ir, 2), ir.Imm32(5U));
    for (const U32& value : {d0, d1, d5, c0, cdyn, s0, s1, d5_again}) {
        Output(ir, value);
    }
    ExpectSameReads();
    EXPECT_EQ(GetFlatbufOffset(*d0.Inst()), 16);
    EXPECT_EQ(GetFlatbufOffset(*d1.Inst()), 17);
    EXPECT_EQ(GetFlatbufOffset(*d5.Inst()), 18);
    EXPECT_EQ(GetFlatbufOffset(*c0.Inst()), 19);
    EXPECT_EQ(GetFlatbufOffset(*cdyn.Inst()), 20);
    EXPECT_EQ(GetFlatbufOffset(*s0.Inst()), 21);
    EXPECT_EQ(GetFlatbufOffset(*s1.Inst()), 22);
    // The same table dword shares its slot.
    EXPECT_EQ(GetFlatbufOffset(*d5_again.Inst()), 18);
    // Eight loads touch seven different dwords, and 16 + 7 is 23.
    EXPECT_EQ(f.info.srt_info.flattened_bufsize_dw, 23U);
    EXPECT_NE(f.info.srt_info.walker_func, nullptr);
    // The index is 5, so slot 20 holds 0xC000 + 15, which is 0xC00F.
    EXPECT_EQ(f.info.flattened_ud_buf[20], 0xC000U + (0x12345U & 7) * 3);
}

// Reading user data directly involves no table, so no walker is made and the buffer keeps its 16
// dwords.
TEST_F(Flatten, NoRootsNoWalker) {
    IREmitter ir{*f.AddBlock()};
    Output(ir, Ud(ir, 7));
    ExpectSameReads();
    EXPECT_EQ(f.info.srt_info.walker_func, nullptr);
    EXPECT_EQ(f.info.srt_info.flattened_bufsize_dw, 16U);
    EXPECT_EQ(f.info.flattened_ud_buf.size(), 16U);
}

TEST_F(Flatten, AddressAdditionFolds) {
    // Base (lo + 16, hi + carry) read at dword 2 is the table read at dword 6; another user of
    // the added base keeps it.
    IREmitter ir{*f.AddBlock()};
    const U32 lo = Ud(ir, 2);
    const U32 sum = ir.IAdd(lo, ir.Imm32(16U));
    // The unsigned comparison recovers the carry: a 32-bit sum is smaller than one of its operands
    // exactly when it wrapped. Here 0x100 + 16 is 0x110, so the carry is 0.
    const U1 carry = ir.ILessThan(sum, lo, false);
    const U32 hi = ir.IAdd(Ud(ir, 3), U32{ir.Select(carry, ir.Imm32(1U), ir.Imm32(0U))});
    const Value base = ir.CompositeConstruct(sum, hi);
    const U32 load = ir.ReadConst(base, ir.Imm32(2U));
    // This second user keeps the added base alive, so the fold may redirect the load but may not
    // change the base itself.
    const U64 other = ir.PackUint2x32(base);
    Output(ir, load);
    Output(ir, U32{ir.CompositeExtract(ir.UnpackUint2x32(other), 0)});
    ExpectSameReads();
    // The 16 added bytes are four dwords, and 4 + 2 gives index 6.
    EXPECT_EQ(load.Inst()->Arg(1), Value{u32{6}});
    const Inst* const folded = load.Inst()->Arg(0).Inst();
    // The load's new base starts from the plain user data dword, with the addition gone.
    EXPECT_EQ(folded->Arg(0), Value{lo});
    EXPECT_EQ(other.Inst()->Arg(0), base);
    EXPECT_EQ(GetFlatbufOffset(*load.Inst()), 16);
}

TEST_F(Flatten, LoadsLeftForBoundedReads) {
    IREmitter ir{*f.AddBlock()};
    // A dynamic 64-bit-address load; a root whose high dword would be past the user data; a
    // pointer made of two unrelated dwords; a child whose address dwords are not adjacent.
    const U32 dynamic = ir.ReadConstAddr64(Base(ir, 2), ir.BitwiseAnd(Ud(ir, 7), ir.Imm32(3U)));
    // The fixture's user data has 16 dwords, 0 to 15, so the high half at 16 does not exist.
    const U32 last_root = ir.ReadConst(ir.CompositeConstruct(Ud(ir, 15), Ud(ir, 16)), ir.Imm32(0U));
    const U32 unrelated = ir.ReadConst(ir.CompositeConstruct(Ud(ir, 2), Ud(ir, 5)), ir.Imm32(0U));
    const Value root = Base(ir, 2);
    // Root dwords 0 and 4 are each loadable, but a child pointer has to come from two consecutive
    // dwords.
    const Value split_child =
        ir.CompositeConstruct(ir.ReadConst(root, ir.Imm32(0U)), ir.ReadConst(root, ir.Imm32(4U)));
    const U32 child_load = ir.ReadConst(split_child, ir.Imm32(1U));
    f.Finish();
    // No load is sent to an output here, so the pass runs directly and only the slots are checked.
    Optimization::FlattenExtendedUserdataPass(f.program);
    for (const U32& load : {dynamic, last_root, unrelated, child_load}) {
        // Offset 0 marks a load without a slot. It cannot be mistaken for a real one, since table
        // slots start at 16.
        EXPECT_EQ(GetFlatbufOffset(*load.Inst()), 0);
    }
}

TEST_F(Flatten, ChildPointerOutsideTheWindowReadsZero) {
    auto* root = reinterpret_cast<u32*>(ROOT);
    // The child address becomes 0x1000, and its dword 3 lies at 0x100C, for which ReadGuest gives
    // 0. The table must be changed before the pass runs, because the walker reads guest memory
    // then.
    root[8] = 0x1000; // below the guest-visible window
    root[9] = 0;
    IREmitter ir{*f.AddBlock()};
    const Value root_base = Base(ir, 2);
    const Value child = ir.CompositeConstruct(ir.ReadConst(root_base, ir.Imm32(8U)),
                                              ir.ReadConst(root_base, ir.Imm32(9U)));
    Output(ir, ir.ReadConst(child, ir.Imm32(3U)));
    ExpectSameReads();
    // The child's dword is copied after the two root dwords that hold its address, so it is the
    // last entry of the buffer.
    EXPECT_EQ(f.info.flattened_ud_buf.back(), 0U);
}

// Every offset operator, compiled into the walker, picks the same table dword as the
// interpreter's value of the same IR.
TEST_F(Flatten, OffsetOperators) {
    // A row builds an index from a and b; what names the row in a failure message.
    struct Row {
        const char* what;
        std::function<U32(IREmitter&, const U32& a, const U32& b)> expr;
    };
    const auto imm = [](IREmitter& ir, u32 v) {
        return ir.Imm32(v);
    };
    // With a = 0x12345 and b = 1, the masked index of each row can be worked out by hand: "add"
    // gives 0x12348 & 31 = 8, "mul" gives 0x369CF & 31 = 15, and "shift right" gives 0x1234 & 31 =
    // 20.
    const Row rows[] = {
        {"add",
         [&](IREmitter& ir, const U32& a, const U32&) {
             return ir.IAdd(a, imm(ir, 3));
         }},
        {"add two",
         [](IREmitter& ir, const U32& a, const U32& b) {
             return ir.IAdd(a, b);
         }},
        {"sub",
         [&](IREmitter& ir, const U32& a, const U32&) {
             return ir.ISub(a, imm(ir, 2));
         }},
        {"sub from immediate",
         [&](IREmitter& ir, const U32& a, const U32&) {
             // The result wraps below zero to 0xFFFEDCC0, so the walker has to subtract modulo
             // 2^32 as the interpreter does; the masked index is 0.
             return ir.ISub(imm(ir, 5), a);
         }},
        {"sub two",
         [](IREmitter& ir, const U32& a, const U32& b) {
             return ir.ISub(a, b);
         }},
        {"mul",
         [&](IREmitter& ir, const U32& a, const U32&) {
             return ir.IMul(a, imm(ir, 3));
         }},
        {"mul two",
         [](IREmitter& ir, const U32& a, const U32& b) {
             return ir.IMul(a, b);
         }},
        {"shift left",
         [&](IREmitter& ir, const U32& a, const U32&) {
             return ir.ShiftLeftLogical(a, imm(ir, 1));
         }},
        {"shift left by a value",
         [](IREmitter& ir, const U32& a, const U32& b) {
             return ir.ShiftLeftLogical(a, b);
         }},
        {"shift an immediate",
         [&](IREmitter& ir, const U32&, const U32& b) {
             // The operands are in the less usual order, a constant shifted by a computed count: 1
             // << 1 picks dword 2.
             return ir.ShiftLeftLogical(imm(ir, 1), b);
         }},
        {"shift right",
         [&](IREmitter& ir, const U32& a, const U32&) {
             return ir.ShiftRightLogical(a, imm(ir, 4));
         }},
        {"shift right by a value",
         [](IREmitter& ir, const U32& a, const U32& b) {
             return ir.ShiftRightLogical(a, b);
         }},
        {"and",
         [](IREmitter& ir, const U32& a, const U32& b) {
             return ir.BitwiseAnd(a, b);
         }},
        {"or",
         [&](IREmitter& ir, const U32& a, const U32&) {
             return ir.BitwiseOr(a, imm(ir, 8));
         }},
        {"xor",
         [](IREmitter& ir, const U32& a, const U32& b) {
             return ir.BitwiseXor(a, b);
         }},
        {"not",
         [](IREmitter& ir, const U32& a, const U32&) {
             // The complement is 0xFFFEDCBA, and its low five bits pick dword 26.
             return ir.BitwiseNot(a);
         }},
        {"min",
         [&](IREmitter& ir, const U32& a, const U32&) {
             return ir.UMin(a, imm(ir, 6));
         }},
        {"max two",
         [](IREmitter& ir, const U32& a, const U32& b) {
             return ir.UMax(a, b);
         }},
        {"extract",
         [&](IREmitter& ir, const U32& a, const U32&) {
             return ir.BitFieldExtract(a, imm(ir, 4), imm(ir, 4));
         }},
        {"extract at a value",
         [&](IREmitter& ir, const U32& a, const U32& b) {
             // Five bits from bit 1 of 0x12345 are 0x91A2 & 31, which is 2.
             return ir.BitFieldExtract(a, b, imm(ir, 5));
         }},
        {"extract a value's count",
         [&](IREmitter& ir, const U32& a, const U32& b) {
             return ir.BitFieldExtract(a, imm(ir, 1), b);
         }},
        {"extract everything",
         [&](IREmitter& ir, const U32& a, const U32&) {
             // A count of 32 is the edge case: a mask made as (1 << count) - 1 in 32 bits would
             // fail, as the x86 shift takes its count modulo 32. The whole value has to come
             // through, giving index 5.
             return ir.BitFieldExtract(a, imm(ir, 0), imm(ir, 32));
         }},
        {"user data leaf",
         [&](IREmitter& ir, const U32& a, const U32&) {
             // User data dword 7 is 9, so the index is 0x1234E & 31 = 14, computed from a leaf
             // that is no table load.
             return ir.IAdd(a, Ud(ir, 7));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new program and info for each row make the slots count from 16 again and keep one
        // row's walker out of the next.
        Fixture g;
        g.user_data = f.user_data;
        g.info.srt_info.flattened_bufsize_dw = 16;
        g.info.RefreshFlatBuf();
        IREmitter ir{*g.AddBlock()};
        const Value root = Base(ir, 2);
        // a = root dword 5 (0x12345), b = root dword 7 & 3 (a small count).
        const U32 a = ir.ReadConst(root, ir.Imm32(5U));
        const U32 b = ir.BitwiseAnd(ir.ReadConst(root, ir.Imm32(7U)), ir.Imm32(3U));
        // The mask keeps each result within 0 to 31, inside the 64 dwords of the root, however far
        // the operator wrapped.
        const U32 index = ir.BitwiseAnd(row.expr(ir, a, b), ir.Imm32(31U));
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(ir.ReadConst(root, index)), 0);
        g.Finish();
        // Inputs() describes the shared fixture's info, so the inputs for this row's own program
        // are put together here.
        Interp::Inputs inputs;
        inputs.user_data.assign(g.user_data.begin(), g.user_data.end());
        inputs.read_guest = ReadGuest;
        inputs.info = &g.info;
        ASSERT_TRUE(Interp::PassKeepsOutputs(g.program, inputs, "FlattenExtendedUserdataPass",
                                             Optimization::FlattenExtendedUserdataPass));
        // The three slots are dwords 5 and 7 and the computed load. Dword 7 counts even in rows
        // that ignore b, and "max two", which picks dword 5 again, still gets a separate slot for
        // its computed index.
        EXPECT_EQ(g.info.srt_info.flattened_bufsize_dw, 19U);
    }
}

TEST_F(Flatten, WalkerDumpWithTheSwitch) {
    IREmitter ir{*f.AddBlock()};
    Output(ir, ir.ReadConst(Base(ir, 2), ir.Imm32(5U)));
    f.Finish();
    // The switch is read once per process: a fresh child process reads it on. The child runs
    // this test again, so the folder is named to it in the environment.
    const char* const inherited = std::getenv("VARDENNE_SRT_DUMP_TEST_ROOT");
    const std::filesystem::path root = inherited != nullptr
                                           ? std::filesystem::path{inherited}
                                           : std::filesystem::temp_directory_path() /
                                                 fmt::format("vardenne_srt_dump_{}", ::getpid());
    // Only the parent clears the folder and exports its name. The child has another process id and
    // would otherwise derive a different folder.
    if (inherited == nullptr) {
        std::filesystem::remove_all(root);
        ::setenv("VARDENNE_SRT_DUMP_TEST_ROOT", root.c_str(), 1);
    }
    // This style starts the test binary afresh for the child instead of only forking, so nothing
    // the parent has already read from the environment carries over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The braces run in the child alone: the switch is set before the pass first reads it, and
    // exit code 0 shows that the pass came through.
    EXPECT_EXIT(
        {
            Common::FS::Detail::BuildUserTree(root);
            ::setenv("VARDENNE_DUMP_SHADERS", "1", 1);
            Optimization::FlattenExtendedUserdataPass(f.program);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The parent reads the dump after the child has ended. If the file is missing, the text is
    // empty and both checks below fail.
    std::ifstream file{root / "shader" / "dumps" / "cs_0x0000000000001234.srtprogram.txt"};
    std::stringstream text;
    text << file.rdbuf();
    // Clean-up comes before the checks, so a failing one leaves no folder behind.
    std::filesystem::remove_all(root);
    ::unsetenv("VARDENNE_SRT_DUMP_TEST_ROOT");
    // One instruction per line in Intel syntax, ending with the return.
    EXPECT_NE(text.str().find("push rdi"), std::string::npos) << text.str();
    EXPECT_TRUE(text.str().ends_with("ret\n")) << text.str();
}

TEST_F(Flatten, OffsetFailuresAreReportedAtMost32Times) {
    IREmitter ir{*f.AddBlock()};
    const Value root = Base(ir, 2);
    // An index from an invocation's own value cannot be computed by the walker.
    const U32 load = ir.ReadConst(root, ir.GetAttributeU32(Attribute::LocalInvocationId));
    f.Finish();
    Optimization::FlattenExtendedUserdataPass(f.program);
    EXPECT_EQ(GetFlatbufOffset(*load.Inst()), 0);

    // A new PassInfo starts its own failure count, and capturing begins only after the pass above
    // has run, so neither the count nor the log includes that run's report.
    Optimization::PassInfo pass;
    pass.shader_info = &f.info;
    ::testing::internal::CaptureStderr();
    // One call more than the limit: the counter still goes to 33, but only 32 lines are printed.
    for (int i = 0; i < 33; ++i) {
        Optimization::ReportOffsetFailure(pass, Value{u32{1}}, "table-element");
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pass.offset_failure_details, 33U);
    std::size_t lines = 0;
    // Each search resumes one character past the last hit, so no line is counted twice.
    for (std::size_t at = log.find("SRT offset failure"); at != std::string::npos;
         at = log.find("SRT offset failure", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 32U);
    Optimization::SrtGvnTable gvn;
    EXPECT_EQ(Optimization::DescribeOffsetValue(Value{u32{0x20}}, pass, gvn), "U32(0x20)");
    // Only the 11 characters of the opcode name are compared; the text after it may change freely.
    EXPECT_EQ(Optimization::DescribeOffsetValue(Ud(ir, 3), pass, gvn).substr(0, 11), "GetUserData");
}

} // namespace
} // namespace Shader::IR

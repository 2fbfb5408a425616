/*
 * Builds small SPIR-V modules through Sirit::Module and checks the words it assembles. Results are
 * read back in two ways: Parse cuts the words into Instruction records for counting and operand
 * checks, while the GpuTest helpers validate a module and turn it into text for substring checks.
 * Many tests start from ComputeShell, which opens a main function with one block; the test writes
 * into that body, and Finish closes the function, declares the entry point and assembles. Body
 * code needs an open block, and assembly needs closed functions and patched phis; separate tests
 * expect a BuilderError when these rules are broken.
 */
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu_support/spirv_validate.h"
#include "spirv_builder/module.h"
#include "spirv_builder/ops_smoke.inc"

namespace module_test {
namespace {

using Sirit::Id;
using Sirit::Module;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One decoded instruction without its leading opcode word, so operand indexes start at the word
// after it. For OpConstant, operands[0] is the type, operands[1] the result id and the value
// starts at operands[2]; for a type declaration operands[0] is already the result id.
struct Instruction {
    spv::Op op;
    std::vector<std::uint32_t> operands;
};

// Splits assembled words into instructions (after the five header words).
std::vector<Instruction> Parse(const std::vector<std::uint32_t>& words) {
    std::vector<Instruction> out;
    // With five words or fewer the loop never runs and the result is empty.
    std::size_t at = 5;
    while (at < words.size()) {
        // The high half of the first word is the instruction's length including that word, the low
        // half the opcode. For example, 0x0004002B is four words of opcode 43 (OpConstant), which
        // leaves three operands.
        const std::uint32_t count = words[at] >> 16;
        EXPECT_GT(count, 0u);
        // A zero count would leave `at` where it is and loop forever, and a count past the end
        // would build a range beyond the vector. Either one fails the test, and the instructions
        // read so far are still returned.
        if (count == 0 || at + count > words.size()) {
            ADD_FAILURE() << "bad word count at " << at;
            break;
        }
        // A one-word instruction such as OpReturn gives an empty range here, hence an empty
        // operand list.
        out.push_back({static_cast<spv::Op>(words[at] & 0xFFFF),
                       std::vector<std::uint32_t>(words.begin() + at + 1, words.begin() + at + count)});
        at += count;
    }
    return out;
}

std::size_t Count(const std::vector<Instruction>& code, spv::Op op) {
    return std::count_if(code.begin(), code.end(), [op](const Instruction& i) { return i.op == op; });
}

// Opens `void main()` with a first block; the caller closes it.
struct ComputeShell {
    // Members are initialised in declaration order, and that order matters: the module must exist
    // before its types, and the function must be open before AddLabel can start a block in it. Ids
    // are also handed out in this order, which the LocalSize check on %3 further down depends on.
    Module m{0x00010600};
    Id void_type = m.TypeVoid();
    Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    Id entry = m.AddLabel();

    // Runs after the initialisers, so the capability is requested with the function already open.
    // That works because assembly sorts instructions into their sections.
    ComputeShell() { m.AddCapability(spv::Capability::Shader); }
    // Writes OpReturn into whichever block is open, so the caller must leave its last block
    // without a terminator. The entry point gets an empty interface list; a test whose main uses a
    // global variable has to close the function itself and list that variable.
    std::vector<std::uint32_t> Finish() {
        m.OpReturn();
        m.OpFunctionEnd();
        m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", {});
        m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, {1, 1, 1});
        return m.Assemble();
    }
};

TEST(SpirvModule, IdenticalTypeAndConstantRequestsReturnTheSameId) {
    Module m;
    const Id u32 = m.TypeInt(32, false);
    const Id s32 = m.TypeInt(32, true);
    const Id f32 = m.TypeFloat(32);
    EXPECT_EQ(m.TypeInt(32, false), u32);
    // TypeUInt(32) and TypeInt(32, false) are two spellings of one request, so they must share an
    // id.
    EXPECT_EQ(m.TypeUInt(32), u32);
    EXPECT_NE(s32, u32);
    EXPECT_EQ(m.TypeVector(f32, 4), m.TypeVector(m.TypeFloat(32), 4));
    EXPECT_NE(m.TypeVector(f32, 4), m.TypeVector(f32, 3));
    EXPECT_EQ(m.TypePointer(spv::StorageClass::Input, f32), m.TypePointer(spv::StorageClass::Input, f32));
    EXPECT_NE(m.TypePointer(spv::StorageClass::Input, f32), m.TypePointer(spv::StorageClass::Output, f32));
    // A runtime array and its block structure: the buffer declarations ask for them once per
    // buffer and decorate them only the first time.
    const Id runtime_array = m.TypeRuntimeArray(u32);
    EXPECT_EQ(m.TypeRuntimeArray(u32), runtime_array);
    EXPECT_EQ(m.TypeStruct({runtime_array}), m.TypeStruct({m.TypeRuntimeArray(m.TypeUInt(32))}));
    EXPECT_EQ(m.TypeFunction(m.TypeVoid(), {u32}), m.TypeFunction(m.TypeVoid(), {u32}));
    EXPECT_NE(m.TypeFunction(m.TypeVoid(), {u32}), m.TypeFunction(m.TypeVoid(), {s32}));

    const Id one_u = m.Constant(u32, 1u);
    // The C++ type of the literal plays no part in the lookup: int 1 and unsigned 1u are the same
    // constant once the SPIR-V type is u32.
    EXPECT_EQ(m.Constant(u32, 1), one_u);
    EXPECT_NE(m.Constant(s32, 1), one_u);  // same bits, other type
    EXPECT_NE(m.Constant(u32, 2u), one_u);
    // The double literal is narrowed to the 32-bit type before it is compared with earlier
    // constants, so it meets the float one.
    EXPECT_EQ(m.Constant(f32, 6.2831855f), m.Constant(f32, 6.2831855));
    const Id b = m.TypeBool();
    EXPECT_EQ(m.ConstantTrue(b), m.ConstantTrue(b));
    EXPECT_NE(m.ConstantTrue(b), m.ConstantFalse(b));
    const Id vec2 = m.TypeVector(u32, 2);
    // Composites are matched by their type and member ids, which works here because the scalar
    // members are themselves shared.
    EXPECT_EQ(m.ConstantComposite(vec2, {one_u, one_u}), m.ConstantComposite(vec2, {one_u, m.Constant(u32, 1u)}));
    EXPECT_EQ(m.OpUndef(u32), m.OpUndef(u32));
    EXPECT_EQ(m.ConstantNull(vec2), m.ConstantNull(vec2));

    // The module holds each declaration once.
    const auto code = Parse(m.Assemble());
    // One signed and one unsigned 32-bit type, however often they were asked for above.
    EXPECT_EQ(Count(code, spv::Op::OpTypeInt), 2u);
    EXPECT_EQ(Count(code, spv::Op::OpTypeStruct), 1u);
    // Booleans, composites and nulls have opcodes of their own and do not enter this count.
    EXPECT_EQ(Count(code, spv::Op::OpConstant), 4u);  // u32 1, s32 1, u32 2, f32 2π
    EXPECT_EQ(Count(code, spv::Op::OpUndef), 1u);
}

TEST(SpirvModule, DecoratedAggregatesStayApartFromLaterRequestsOfTheSameShape) {
    // Two storage buffers whose blocks have one shape, one of them read-only: each block keeps
    // its own decorations.
    ComputeShell shell;
    Module& m = shell.m;
    const Id u32 = m.TypeUInt(32);
    std::vector<Id> blocks;
    // The read-only block comes first on purpose. The second pass asks for the same shape after
    // the first has been decorated; were the ids shared, NonWritable would apply to both buffers,
    // because a decoration belongs to an id.
    for (bool read_only : {true, false}) {
        const Id array = m.TypeRuntimeArray(u32);
        const Id block = m.TypeStruct({array});
        m.Decorate(array, spv::Decoration::ArrayStride, 4);
        m.Decorate(block, spv::Decoration::Block);
        m.MemberDecorate(block, 0, spv::Decoration::Offset, 0);
        if (read_only) {
            m.MemberDecorate(block, 0, spv::Decoration::NonWritable);
        }
        const Id variable = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::StorageBuffer, block),
                                                spv::StorageClass::StorageBuffer);
        m.Decorate(variable, spv::Decoration::DescriptorSet, 0);
        // blocks grows only at the end of each pass, so the bindings come out as 0 and then 1.
        m.Decorate(variable, spv::Decoration::Binding, static_cast<std::uint32_t>(blocks.size()));
        blocks.push_back(block);
    }
    EXPECT_NE(blocks[0], blocks[1]);
    // Undecorated, the same shape is still one type.
    const Id plain = m.TypeStruct({u32, u32});
    EXPECT_EQ(m.TypeStruct({u32, u32}), plain);
    const std::vector<std::uint32_t> words = shell.Finish();
    EXPECT_TRUE(GpuTest::IsValidSpirv(words));

    const auto code = Parse(words);
    // The two decorated blocks plus the plain two-member struct, whose repeated request added
    // nothing.
    EXPECT_EQ(Count(code, spv::Op::OpTypeStruct), 3u);
    EXPECT_EQ(Count(code, spv::Op::OpTypeRuntimeArray), 2u);
    std::vector<std::uint32_t> non_writable;
    for (const Instruction& i : code) {
        // OpMemberDecorate carries the struct id, the member index and the decoration, in that
        // order. The opcode is tested first because shorter instructions have no operands[2].
        if (i.op == spv::Op::OpMemberDecorate && i.operands[2] == static_cast<std::uint32_t>(spv::Decoration::NonWritable)) {
            non_writable.push_back(i.operands[0]);
        }
    }
    EXPECT_THAT(non_writable, ElementsAre(blocks[0].value));
}

// The first half compares the encoded words of constants; the second half checks only which values
// are accepted or refused.
TEST(SpirvModule, ConstantsAreEncodedAtTheWidthOfTheirType) {
    Module m;
    // SPIR-V ties 8-, 16- and 64-bit integers and 64-bit floats to these capabilities. This module
    // has no entry point and is read with Parse alone, without the validator.
    m.AddCapability(spv::Capability::Int8);
    m.AddCapability(spv::Capability::Int16);
    m.AddCapability(spv::Capability::Int64);
    m.AddCapability(spv::Capability::Float64);
    struct Case {
        Id type;
        Sirit::Literal value;
        std::vector<std::uint32_t> words;
    };
    // Types up to 32 bits take one word and 64-bit types take two. 0x100000002 splits into low
    // word 2 and high word 1; -2.0 has the bits 0xC000000000000000, so its low word is 0. Unsigned
    // narrow values are zero-extended, which is why 255 stays 0xFF while a signed 8-bit -1 fills
    // the whole word.
    const Case cases[] = {
        {m.TypeUInt(8), 255, {0xFFu}},
        {m.TypeSInt(8), -1, {0xFFFFFFFFu}},                // narrow signed: sign-extended
        {m.TypeSInt(16), -2, {0xFFFFFFFEu}},
        {m.TypeUInt(16), 0xFFFF, {0xFFFFu}},
        {m.TypeUInt(32), 0xFFFFFFFFu, {0xFFFFFFFFu}},
        {m.TypeSInt(32), -7, {0xFFFFFFF9u}},
        {m.TypeUInt(64), std::uint64_t{0x100000002}, {2u, 1u}},  // low word first
        {m.TypeSInt(64), std::int64_t{-1}, {0xFFFFFFFFu, 0xFFFFFFFFu}},
        {m.TypeFloat(32), 1.5f, {0x3FC00000u}},
        {m.TypeFloat(64), -2.0, {0u, 0xC0000000u}},
    };
    std::vector<Id> ids;
    for (const Case& c : cases) {
        ids.push_back(m.Constant(c.type, c.value));
    }
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_id;
    for (const Instruction& i : Parse(m.Assemble())) {
        if (i.op == spv::Op::OpConstant) {
            // Skips the type and the result id, leaving just the value words.
            by_id[i.operands[1]] = std::vector<std::uint32_t>(i.operands.begin() + 2, i.operands.end());
        }
    }
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        // Indexing the map with an id that was never written creates an empty vector, so a missing
        // constant shows up as a mismatch with the expected words.
        EXPECT_EQ(by_id[ids[k].value], cases[k].words) << "case " << k;
    }

    // One rule for every type: a value outside the type's range is refused, and the edges of
    // the range are accepted.
    const struct {
        Id type;
        Sirit::Literal value;
        // Whether Constant accepts the value or throws. The decision is on the numeric value, not
        // the bit pattern: int64 -1 is refused for an unsigned 64-bit type although its bits equal
        // the accepted maximum. Infinity passes for a 32-bit float because it has an encoding
        // there, while the finite 1e300 does not fit.
        bool fits;
    } ranges[] = {
        {m.TypeUInt(8), 255, true},
        {m.TypeUInt(8), 256, false},
        {m.TypeUInt(8), -1, false},
        {m.TypeSInt(8), 127, true},
        {m.TypeSInt(8), 128, false},
        {m.TypeSInt(8), -128, true},
        {m.TypeSInt(8), -129, false},
        {m.TypeSInt(16), 32767, true},
        {m.TypeSInt(16), 40000, false},
        {m.TypeUInt(16), 65535, true},
        {m.TypeUInt(32), 0xFFFFFFFFu, true},
        {m.TypeUInt(32), std::uint64_t{1} << 32, false},
        {m.TypeUInt(32), -1, false},
        {m.TypeSInt(32), 0x7FFFFFFF, true},
        {m.TypeSInt(32), 0x80000000u, false},
        {m.TypeSInt(32), std::int64_t{-0x80000000ll}, true},
        {m.TypeSInt(32), std::int64_t{-0x80000001ll}, false},
        {m.TypeUInt(64), ~std::uint64_t{0}, true},
        {m.TypeUInt(64), std::int64_t{-1}, false},
        {m.TypeSInt(64), std::uint64_t{0x7FFFFFFFFFFFFFFF}, true},
        {m.TypeSInt(64), std::uint64_t{0x8000000000000000}, false},
        {m.TypeSInt(64), INT64_MIN, true},
        {m.TypeFloat(32), 3.4028234663852886e38, true},  // the largest float
        {m.TypeFloat(32), 1e300, false},
        {m.TypeFloat(32), -1e39, false},
        {m.TypeFloat(32), std::numeric_limits<double>::infinity(), true},
        {m.TypeFloat(64), 1e300, true},
    };
    // Reuses the module that was assembled above. Nothing is read back here; only the presence or
    // absence of the exception counts.
    for (std::size_t k = 0; k < std::size(ranges); ++k) {
        if (ranges[k].fits) {
            EXPECT_NO_THROW(m.Constant(ranges[k].type, ranges[k].value)) << "range case " << k;
        } else {
            EXPECT_THROW(m.Constant(ranges[k].type, ranges[k].value), Sirit::BuilderError) << "range case " << k;
        }
    }
    // Literals of the wrong kind are refused.
    EXPECT_THROW(m.Constant(m.TypeFloat(32), 1), Sirit::BuilderError);
    // Integers and floats are not converted into each other, even where the value would be exact,
    // as with 1.0 for an integer type.
    EXPECT_THROW(m.Constant(m.TypeUInt(32), 1.0f), Sirit::BuilderError);
    EXPECT_THROW(m.Constant(m.TypeBool(), 1), Sirit::BuilderError);
}

// Declarations made in any order come out in the section order SPIR-V requires.
TEST(SpirvModule, AssemblesSectionsInTheRequiredOrderWhateverTheCreationOrder) {
    // The function is opened before any capability, extension or entry point is declared, so
    // writing instructions out in call order would give an invalid module.
    Module m{0x00010600};
    const Id void_type = m.TypeVoid();
    const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    m.AddLabel();
    // Declarations made while the function body is being written.
    const Id f32 = m.Name(m.TypeFloat(32), "f32");
    const Id vec4 = m.TypeVector(f32, 4);
    const Id output = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Output, vec4), spv::StorageClass::Output);
    m.Decorate(output, spv::Decoration::Location, {0});
    // The import of the instruction set and the constant 4.0 are both requested in the middle of
    // the body, yet must land in the sections ahead of it.
    const Id x = m.OpExtInst(f32, m.GetGLSLstd450(), 31 /* Sqrt */, {m.Constant(f32, 4.0f)});
    m.OpStore(output, m.OpCompositeConstruct(vec4, {x, x, x, x}));
    m.OpReturn();
    m.OpFunctionEnd();
    m.String("0x1234");
    m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", {output});
    m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    m.AddExtension("SPV_KHR_float_controls");
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Shader);  // a set: declared once
    m.AddExtension("SPV_KHR_float_controls");
    m.Name(output, "frag_color0");

    const std::vector<std::uint32_t> words = m.Assemble();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    // The header holds the magic number, the version, the generator, the id bound and the schema.
    // The generator is left open; the bound must agree with what the module itself reports.
    EXPECT_THAT(std::vector<std::uint32_t>(words.begin(), words.begin() + 5),
                ElementsAre(0x07230203u, 0x00010600u, ::testing::_, m.Bound(), 0u));

    // Gives each opcode the rank of its section. An opcode not listed ranks as body code, so a
    // declaration kind newly used in this test must be added here; otherwise a listed declaration
    // after it would look out of order.
    const auto section = [](spv::Op op) {
        switch (op) {
        case spv::Op::OpCapability: return 0;
        case spv::Op::OpExtension: return 1;
        case spv::Op::OpExtInstImport: return 2;
        case spv::Op::OpMemoryModel: return 3;
        case spv::Op::OpEntryPoint: return 4;
        case spv::Op::OpExecutionMode: return 5;
        case spv::Op::OpString: return 6;
        case spv::Op::OpName:
        case spv::Op::OpMemberName: return 7;
        case spv::Op::OpDecorate:
        case spv::Op::OpMemberDecorate: return 8;
        case spv::Op::OpTypeVoid:
        case spv::Op::OpTypeFloat:
        case spv::Op::OpTypeVector:
        case spv::Op::OpTypePointer:
        case spv::Op::OpTypeFunction:
        case spv::Op::OpConstant:
        case spv::Op::OpVariable: return 9;
        default: return 10;  // function bodies
        }
    };
    const auto code = Parse(words);
    for (std::size_t i = 1; i < code.size(); ++i) {
        // Equal ranks may follow each other in any order; only a step back fails, for example a
        // capability (0) after a name (7).
        EXPECT_LE(section(code[i - 1].op), section(code[i].op))
            << "opcode " << static_cast<unsigned>(code[i].op) << " after " << static_cast<unsigned>(code[i - 1].op);
    }
    // The capability and the extension were each requested twice, so these counts also show that
    // repeats are dropped.
    EXPECT_EQ(Count(code, spv::Op::OpCapability), 1u);
    EXPECT_EQ(Count(code, spv::Op::OpExtension), 1u);
    EXPECT_EQ(Count(code, spv::Op::OpMemoryModel), 1u);
}

// Names whose length is a multiple of four need a whole word of padding for the terminator.
TEST(SpirvModule, StringsAreNulTerminatedAndPadded) {
    ComputeShell s;
    Module& m = s.m;
    // The lengths cover each remainder modulo four. "abcd" fills one word and needs a second for
    // the terminator, "push_data_block" has 15 characters and ends exactly on its fourth word, and
    // the empty name still takes one word.
    const std::string names[] = {"", "a", "abc", "abcd", "abcde", "push_data_block"};
    // Paired with names by index, so both arrays need the same length. The types are all
    // different, which gives each name an id of its own.
    const Id targets[] = {m.TypeFloat(32), m.TypeUInt(32), m.TypeSInt(32), m.TypeBool(),
                          m.TypeVector(m.TypeFloat(32), 2), m.TypeVector(m.TypeFloat(32), 3)};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        m.Name(targets[i], names[i]);
    }
    // Eight characters make two full words and a third that holds only the terminator and padding.
    s.m.String("abcdefgh");
    const auto words = s.Finish();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    const std::string text = GpuTest::DisassembleSpirv(words);
    for (const std::string& name : names) {
        // The closing quote followed directly by a line break shows that nothing was left over
        // after the name.
        EXPECT_THAT(text, HasSubstr("\"" + name + "\"\n")) << name;
    }
    EXPECT_THAT(text, HasSubstr("OpString \"abcdefgh\""));
}

// A loop whose header phis take their back-edge values from a block written after them, with
// every label created before it is placed.
TEST(SpirvModule, ForwardLabelsAndLateFilledPhisInALoop) {
    ComputeShell s;
    Module& m = s.m;
    const Id u32 = m.TypeUInt(32);
    const Id boolean = m.TypeBool();
    const Id entry = s.entry;
    // OpLabel only reserves an id; AddLabel with that id starts the block. This lets branches and
    // phis refer to blocks that come later.
    const Id header = m.OpLabel();
    const Id body = m.OpLabel();
    const Id continue_block = m.OpLabel();
    const Id merge = m.OpLabel();
    m.OpBranch(header);

    m.AddLabel(header);
    // Phis must stand at the start of their block, but i_next and sum_next do not exist yet. Only
    // the parent blocks are given now, and PatchDeferredPhi supplies the values.
    const Id i = m.DeferredOpPhi(u32, {entry, continue_block});
    const Id sum = m.DeferredOpPhi(u32, {entry, continue_block});
    // SPIR-V wants the merge instruction directly before the block's terminator, so nothing may be
    // written between this line and the branch.
    m.OpLoopMerge(merge, continue_block);
    m.OpBranch(body);

    m.AddLabel(body);
    const Id sum_next = m.OpIAdd(u32, sum, i);
    m.OpBranch(continue_block);

    m.AddLabel(continue_block);
    const Id i_next = m.OpIAdd(u32, i, m.Constant(u32, 1u));
    // The loop repeats while i_next is below 10, so i runs from 0 to 9. On the last pass i_next is
    // 10, sum_next is 45 and control goes to the merge block.
    m.OpBranchConditional(m.OpULessThan(boolean, i_next, m.Constant(u32, 10u)), header, merge);

    m.AddLabel(merge);
    // Values are known only now; the callback sees operand 0 first, with its parent.
    std::vector<std::pair<std::size_t, Id>> calls;
    const std::map<std::uint32_t, std::pair<Id, Id>> incoming{
        {entry.value, {m.Constant(u32, 0u), entry}}, {continue_block.value, {i_next, continue_block}}};
    const std::map<std::uint32_t, std::pair<Id, Id>> incoming_sum{
        {entry.value, {m.Constant(u32, 0u), entry}}, {continue_block.value, {sum_next, continue_block}}};
    // Counts the phis seen so far. It starts at -1 so that the first call with index 0 moves it to
    // 0, which selects the values for i; the next index 0 moves it to 1 and selects those for sum.
    // This relies on phis being visited in the order they were written.
    int phi = -1;
    m.PatchDeferredPhi([&](std::size_t index, Id parent) {
        calls.emplace_back(index, parent);
        if (index == 0) {
            ++phi;
        }
        // Each map is keyed by parent block and returns the value together with that parent. at()
        // throws for a parent that was not declared, so a wrong callback argument cannot go
        // unnoticed.
        return (phi == 0 ? incoming : incoming_sum).at(parent.value);
    });
    EXPECT_THAT(calls, ElementsAre(std::pair{std::size_t{0}, entry}, std::pair{std::size_t{1}, continue_block},
                                   std::pair{std::size_t{0}, entry}, std::pair{std::size_t{1}, continue_block}));

    // The merge block is still open here and receives the OpReturn. Patching has to be done before
    // this call, which assembles the module.
    const auto words = s.Finish();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    std::vector<std::vector<std::uint32_t>> phis;
    for (const Instruction& inst : Parse(words)) {
        if (inst.op == spv::Op::OpPhi) {
            phis.push_back(inst.operands);
        }
    }
    ASSERT_EQ(phis.size(), 2u);
    // OpPhi lists the result type, the result id and then value and parent pairs. Asking for the
    // constant 0 again is harmless, since it returns the id already in use.
    EXPECT_THAT(phis[0], ElementsAre(u32.value, i.value, m.Constant(u32, 0u).value, entry.value, i_next.value,
                                     continue_block.value));
    EXPECT_THAT(phis[1], ElementsAre(u32.value, sum.value, m.Constant(u32, 0u).value, entry.value,
                                     sum_next.value, continue_block.value));
}

TEST(SpirvModule, AnUnpatchedDeferredPhiIsRefusedAtAssembly) {
    ComputeShell s;
    const Id u32 = s.m.TypeUInt(32);
    const Id entry = s.entry;
    const Id next = s.m.OpLabel();
    s.m.OpBranch(next);
    s.m.AddLabel(next);
    // No PatchDeferredPhi call follows, so the value arriving from entry is still unset when
    // Finish assembles.
    s.m.DeferredOpPhi(u32, {entry});
    EXPECT_THROW(s.Finish(), Sirit::BuilderError);
}

// Local variables declared in the middle of a body end up at the start of the first block.
TEST(SpirvModule, LocalVariablesAreHoistedToTheFirstBlock) {
    ComputeShell s;
    Module& m = s.m;
    const Id u32 = m.TypeUInt(32);
    const Id ptr = m.TypePointer(spv::StorageClass::Function, u32);
    const Id next = m.OpLabel();
    m.OpBranch(next);
    m.AddLabel(next);
    // Declared in the second block, whereas SPIR-V allows Function variables only at the start of
    // the first one.
    const Id local = m.AddLocalVariable(ptr);
    m.OpStore(local, m.Constant(u32, 5u));
    const auto words = s.Finish();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    const auto code = Parse(words);
    const auto first_label = std::find_if(code.begin(), code.end(), [](const Instruction& i) {
        return i.op == spv::Op::OpLabel;
    });
    // These two checks stop the test before an end iterator could be dereferenced below.
    ASSERT_NE(first_label, code.end());
    ASSERT_NE(first_label + 1, code.end());
    EXPECT_EQ((first_label + 1)->op, spv::Op::OpVariable);
    // OpVariable has its type in operands[0] and its own id in operands[1].
    EXPECT_EQ((first_label + 1)->operands[1], local.value);
}

TEST(SpirvModule, ExtendedSetsAreImportedOnceWithTheirExtension) {
    ComputeShell s;
    Module& m = s.m;
    const Id f32 = m.TypeFloat(32);
    const Id u32 = m.TypeUInt(32);
    const Id a = m.Constant(f32, 1.0f);
    const Id b = m.Constant(f32, 2.0f);
    // FClamp and FMax come from GLSL.std.450, the two calls after them from the AMD trinary set.
    // Four calls must therefore give two imports, and the AMD extension must appear although the
    // test never adds it.
    m.OpFClamp(f32, a, b, b);
    m.OpFMax(f32, a, b);
    m.OpFMin3AMD(f32, a, b, a);
    m.OpUMid3AMD(u32, m.Constant(u32, 1u), m.Constant(u32, 2u), m.Constant(u32, 3u));
    const auto words = s.Finish();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    const std::string text = GpuTest::DisassembleSpirv(words);
    const auto code = Parse(words);
    EXPECT_EQ(Count(code, spv::Op::OpExtInstImport), 2u);
    EXPECT_THAT(text, HasSubstr("OpExtension \"SPV_AMD_shader_trinary_minmax\""));
    EXPECT_THAT(text, HasSubstr("FClamp %float_1 %float_2 %float_2"));
    EXPECT_THAT(text, HasSubstr("UMid3AMD %uint_1 %uint_2 %uint_3"));
}

// The generated emitters' operand forms, read back by the disassembler: masks with their operand
// words, literal lists, optional ids and enumerants in the middle of an instruction.
TEST(SpirvModule, GeneratedEmittersEncodeMasksListsAndOptionalOperands) {
    ComputeShell s;
    Module& m = s.m;
    m.AddCapability(spv::Capability::GroupNonUniformArithmetic);
    m.AddCapability(spv::Capability::GroupNonUniformClustered);
    // The names make the disassembly predictable: they appear in the expected text below, also as
    // the stem of constants such as %u32_4. Ids left unnamed are matched with patterns instead.
    const Id u32 = m.Name(m.TypeUInt(32), "u32");
    const Id f32 = m.Name(m.TypeFloat(32), "f32");
    const Id vec2 = m.Name(m.TypeVector(f32, 2), "vec2");
    const Id vec4 = m.Name(m.TypeVector(f32, 4), "vec4");
    const Id ivec2 = m.Name(m.TypeVector(m.TypeSInt(32), 2), "ivec2");
    const Id image_type = m.Name(m.TypeImage(f32, spv::Dim::Dim2D, 0, false, false, 1, spv::ImageFormat::Unknown), "image");
    const Id sampled_type = m.TypeSampledImage(image_type);
    const Id texture = m.Name(m.AddGlobalVariable(m.TypePointer(spv::StorageClass::UniformConstant, sampled_type),
                                                  spv::StorageClass::UniformConstant),
                              "tex");
    m.Decorate(texture, spv::Decoration::DescriptorSet, 0);
    m.Decorate(texture, spv::Decoration::Binding, 3u);
    const Id local = m.Name(m.AddLocalVariable(m.TypePointer(spv::StorageClass::Function, u32)), "local");

    // The Aligned bit brings an extra literal, the alignment, which must directly follow the mask
    // word.
    const Id loaded = m.Name(m.OpLoad(u32, local, spv::MemoryAccessMask::Aligned, {4}), "loaded");
    const Id vec = m.ConstantComposite(vec4, {m.Constant(f32, 1.0f), m.Constant(f32, 2.0f), m.Constant(f32, 3.0f),
                                              m.Constant(f32, 4.0f)});
    // Indexes 0 to 3 pick from the first vector, so {3, 0} selects 4.0 and 1.0. They are encoded
    // as literals, not ids.
    m.Name(m.OpVectorShuffle(vec2, vec, vec, {3, 0}), "shuffled");
    m.Name(m.OpCompositeExtract(f32, vec, 2), "extracted");  // list items as separate arguments
    const Id one = m.Constant(f32, 1.0f);
    m.Name(m.OpCompositeConstruct(vec4, one, one, one, m.Constant(f32, 2.0f)), "constructed");
    // The scope operand is an id, so the enumerant has to be wrapped in a constant; it shows up as
    // %u32_3 in the text.
    const Id subgroup = m.Constant(u32, static_cast<std::uint32_t>(spv::Scope::Subgroup));
    // ClusteredReduce needs the cluster size as a trailing id, while the plain Reduce below leaves
    // that optional operand out. The group operation itself is a literal sitting between ids.
    m.Name(m.OpGroupNonUniformIAdd(u32, subgroup, spv::GroupOperation::ClusteredReduce, loaded, m.Constant(u32, 4u)),
           "clustered");
    m.Name(m.OpGroupNonUniformIAdd(u32, subgroup, spv::GroupOperation::Reduce, loaded), "reduced");
    const Id offset = m.ConstantComposite(ivec2, {m.Constant(m.TypeSInt(32), 1), m.Constant(m.TypeSInt(32), -1)});
    const Id coords = m.ConstantComposite(vec2, {m.Constant(f32, 0.5f), m.Constant(f32, 0.5f)});
    // Image operands handed over as an id list, the way an operand collector gathers them.
    const std::vector<Id> image_operands{m.Constant(f32, 0.0f), offset};
    // Image operands follow the mask in order of their bits, lowest first. Lod comes before
    // ConstOffset, so the list must hold the level 0.0 first and the offset second.
    m.Name(m.OpImageSampleExplicitLod(vec4, m.OpLoad(sampled_type, texture), coords,
                                      spv::ImageOperandsMask::Lod | spv::ImageOperandsMask::ConstOffset,
                                      image_operands),
           "sampled");
    m.OpControlBarrier(m.Constant(u32, 2u), m.Constant(u32, 2u), m.Constant(u32, 0x108u));
    // The shell's Finish is not used because main reads the texture, and from SPIR-V 1.4 on the
    // interface must list such globals.
    s.m.AddEntryPoint(spv::ExecutionModel::GLCompute, s.main, "main", {texture});
    s.m.OpReturn();
    s.m.OpFunctionEnd();
    // Passes the literals as separate arguments, where Finish passes them as a list.
    s.m.AddExecutionMode(s.main, spv::ExecutionMode::LocalSize, 8, 1, 1);
    const auto words = m.Assemble();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    const std::string text = GpuTest::DisassembleSpirv(words);
    EXPECT_THAT(text, HasSubstr("%loaded = OpLoad %u32 %local Aligned 4\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex("%shuffled = OpVectorShuffle %vec2 %[0-9a-z_]+ %[0-9a-z_]+ 3 0\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex("%extracted = OpCompositeExtract %f32 %[0-9a-z_]+ 2\n"));
    EXPECT_THAT(text, HasSubstr("%constructed = OpCompositeConstruct %vec4 %f32_1 %f32_1 %f32_1 %f32_2\n"));
    EXPECT_THAT(text, HasSubstr("%clustered = OpGroupNonUniformIAdd %u32 %u32_3 ClusteredReduce %loaded %u32_4\n"));
    EXPECT_THAT(text, HasSubstr("%reduced = OpGroupNonUniformIAdd %u32 %u32_3 Reduce %loaded\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex("%sampled = OpImageSampleExplicitLod %vec4 %[0-9a-z_]+ %[0-9a-z_]+ "
                                               "Lod\\|ConstOffset %f32_0 %[0-9a-z_]+\n"));
    // 264 is the decimal form of the 0x108 given above.
    EXPECT_THAT(text, HasSubstr("OpControlBarrier %u32_2 %u32_2 %u32_264\n"));
    EXPECT_THAT(text, HasSubstr("OpDecorate %tex Binding 3\n"));
    // main was given no name and appears as id 3, after the void type and the function type.
    // Creating another id ahead of it in ComputeShell would change this number.
    EXPECT_THAT(text, HasSubstr("OpExecutionMode %3 LocalSize 8 1 1\n"));
}

// Every generated emitter, with its optional operands left out and given, writes one instruction
// of the opcode and word count worked out from the grammar on its own.
TEST(SpirvModule, EveryGeneratedEmitterWritesTheWordsOfItsOperands) {
    Module m;
    const Id void_type = m.TypeVoid();
    // The body is only a container for the emitted instructions. It is never validated, so their
    // operands need not make sense together.
    m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    m.AddLabel();
    std::vector<std::pair<spv::Op, std::uint32_t>> expected;
    // Each emitter call adds one entry to expected, so expected and the instructions in the body
    // line up by position.
    CallEveryEmitter(m, expected);
    m.OpFunctionEnd();
    // Guards against an empty or badly shortened list, with which the comparison below would pass
    // while checking little.
    ASSERT_GT(expected.size(), 900u);

    const auto code = Parse(m.Assemble());
    const auto label = std::find_if(code.begin(), code.end(), [](const Instruction& i) {
        return i.op == spv::Op::OpLabel;
    });
    ASSERT_NE(label, code.end());
    std::vector<std::pair<spv::Op, std::uint32_t>> written;
    for (auto it = label + 1; it != code.end() && it->op != spv::Op::OpFunctionEnd; ++it) {
        // Parse drops the opcode word, so it is added back to get the full word count; an
        // instruction without operands counts as 1.
        written.emplace_back(it->op, static_cast<std::uint32_t>(it->operands.size() + 1));
    }
    // Stops on a length mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i], expected[i]) << "instruction " << i;
    }
}

// Below SPIR-V 1.6 a NonSemantic set needs SPV_KHR_non_semantic_info; the import declares it.
TEST(SpirvModule, DebugPrintfBelowVersion16DeclaresTheNonSemanticExtension) {
    Module m{0x00010500};
    m.AddCapability(spv::Capability::Shader);
    const Id void_type = m.TypeVoid();
    const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    m.AddLabel();
    const Id u32 = m.TypeUInt(32);
    // The format is passed as the id of an OpString and the values as constant ids. No extension
    // is added by hand, so the one found below must come from importing the set.
    m.OpDebugPrintf(void_type, m.String("value %u %u"), {m.Constant(u32, 1u), m.Constant(u32, 2u)});
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", {});
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, {1, 1, 1});
    const auto words = m.Assemble();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    const std::string text = GpuTest::DisassembleSpirv(words);
    EXPECT_THAT(text, HasSubstr("OpExtension \"SPV_KHR_non_semantic_info\""));
    EXPECT_THAT(text, HasSubstr("OpExtInstImport \"NonSemantic.DebugPrintf\""));
    EXPECT_THAT(text, HasSubstr("DebugPrintf"));
}

TEST(SpirvModule, RefusesCodeThatCannotFormValidBlocks) {
    // Each case runs on a fresh module. A BuilderError from any step of build satisfies the check,
    // so keep the steps before the refused call valid.
    const auto expect_refused = [](const char* what, auto&& build) {
        Module m;
        EXPECT_THROW(build(m), Sirit::BuilderError) << what;
    };
    expect_refused("code outside a function", [](Module& m) { m.OpReturn(); });
    expect_refused("code before the first label", [](Module& m) {
        const Id v = m.TypeVoid();
        m.OpFunction(v, spv::FunctionControlMask::MaskNone, m.TypeFunction(v));
        m.OpReturn();
    });
    expect_refused("code after a terminator", [](Module& m) {
        const Id v = m.TypeVoid();
        m.OpFunction(v, spv::FunctionControlMask::MaskNone, m.TypeFunction(v));
        m.AddLabel();
        // The first return closes the block; the second then has no open block to go into.
        m.OpReturn();
        m.OpReturn();
    });
    expect_refused("a label placed twice", [](Module& m) {
        const Id v = m.TypeVoid();
        m.OpFunction(v, spv::FunctionControlMask::MaskNone, m.TypeFunction(v));
        const Id label = m.AddLabel();
        // Ends the block first, so that the next line is refused for reusing the label and not for
        // starting a block inside an open one.
        m.OpBranch(label);
        m.AddLabel(label);
    });
    expect_refused("a function ended inside an open block", [](Module& m) {
        const Id v = m.TypeVoid();
        m.OpFunction(v, spv::FunctionControlMask::MaskNone, m.TypeFunction(v));
        m.AddLabel();
        // The block has a label but no terminator yet.
        m.OpFunctionEnd();
    });
    expect_refused("a Function-class global", [](Module& m) {
        // Function storage belongs to variables inside a body, which are declared through
        // AddLocalVariable.
        m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Function, m.TypeBool()), spv::StorageClass::Function);
    });
    expect_refused("assembly with an open function", [](Module& m) {
        const Id v = m.TypeVoid();
        // No block is opened either; the missing OpFunctionEnd alone must make Assemble throw.
        m.OpFunction(v, spv::FunctionControlMask::MaskNone, m.TypeFunction(v));
        (void)m.Assemble();
    });
}

} // namespace
} // namespace module_test

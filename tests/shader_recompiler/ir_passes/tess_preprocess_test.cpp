// Tessellation preprocessing over constants in mapped guest memory: where the constants' V# is
// found, which region marks the LDS accesses get, what becomes an immediate, the hull invocation
// fields and the stops. Then hull and domain stages assembled by LLVM's AMDGPU assembler go
// through the front end, the preprocessing and their transform, and run under the interpreter; a
// geometry stage whose copy shader gives no vertex count goes through the whole recompiler.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assembled_cases.h"
#include "fault/fault.h"
#include "interpreter.h"
#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/verify.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/test_util.h"

namespace Shader::IR {
namespace tess_preprocess_test {
namespace {

using Optimization::TessConstantAttribute;

// The tests cast guest addresses straight to host pointers, so the page has to be mapped at
// exactly this address. Its layout leaves gaps: the nine-dword constants start at 0x40, a second
// copy may start at 0x140 (ConstantsAt + 0x100), and the table starts at 0x200, so none of them
// overlap.
constexpr VAddr Guest = 0x2000000000ULL;        // one mapped page
constexpr VAddr ConstantsAt = Guest + 0x40;     // the tessellation constants
constexpr VAddr TableAt = Guest + 0x200;        // a table holding their V# at dword 8
constexpr VAddr Unmapped = Guest + kPage;       // reserved, not mapped

// ls_stride 48, hs_cp_stride 32, 2 patches, output base 256, patch-constant size 64 and base
// 1024, patch output size 128, factor threshold 1.5, first edge factor 7.
const TessellationDataConstantBuffer Constants{48, 32, 2, 256, 64, 1024, 128, 1.5f, 7};

// Reads an assembled program as whole dwords. The size is divided by 4, so one to three trailing
// bytes are dropped, and a file that cannot be opened gives an empty vector.
std::vector<u32> Words(const std::string& name) {
    std::ifstream file(std::string{TESS_CASES_DIR} + "/" + name + ".bin", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Fills the first two dwords and leaves the other two as they were. For ConstantsAt, 0x2000000040,
// dword 0 is 0x00000040 and dword 1 is 0x00080020. The extra bit 19 makes a reader mask the upper
// half: one that takes dword 1 whole gets a wrong address.
void PutDescriptor(u32* at, VAddr address) {
    at[0] = static_cast<u32>(address);
    at[1] = static_cast<u32>(address >> 32) | 0x00080000; // stride bits above the address
}

// Gives each test a mapped page holding the constants and a table with their V#, followed by a
// page that is reserved without backing. The death tests aim descriptors at that second page.
class TessPreprocess : public MemoryTest {
protected:
    static void SetUpTestSuite() {
        runtime_fault_install();
    }

    void SetUp() override {
        MemoryTest::SetUp();
        map_direct_at(Guest, kPage, kRW | kProtGpuRead);
        reserve_at(Unmapped, kPage);
        // The copy has to follow map_direct_at, since it writes through the guest address itself.
        // The pass later finds these same bytes by following the V#.
        std::memcpy(reinterpret_cast<void*>(ConstantsAt), &Constants, sizeof(Constants));
        // Dword 8 of the table is byte 0x20, so the V# lies at Guest + 0x220. The indirect test
        // has to report this 8 as its dword offset.
        PutDescriptor(reinterpret_cast<u32*>(TableAt) + 8, ConstantsAt);
    }
};

// A hull or domain program under construction, its constants' V# in user data S4..S7.
struct Stage : IR::Test::ProgramFixture {
    RuntimeInfo runtime;
    Block* block = AddBlock();
    // Constant, Invocation and Load emit through this member, so assigning a new emitter to it
    // moves all later building to another block.
    IREmitter ir{*block};

    // Sets the stage in both the runtime info and the shader info, then places two descriptors in
    // user data. S4 leads to the shared constants. S8 leads 0x100 bytes further, which gives a
    // test a second, different V# without more setup.
    explicit Stage(bool hull)
            : runtime{hull ? SwStage::TessellationControl : SwStage::TessellationEval,
                      hull ? HwStage::Hull : HwStage::Vertex} {
        info.sw_stage = runtime.sw_stage;
        info.hw_stage = runtime.hw_stage;
        runtime.sw.tcs.num_threads = 3;
        runtime.sw.tcs.num_input_control_points = 3;
        PutDescriptor(&user_data[4], ConstantsAt);
        PutDescriptor(&user_data[8], ConstantsAt + 0x100);
    }

    // A read of constant `index` through the V# in user data from register `first`.
    U32 Constant(TessConstantAttribute index, u32 first = 4) {
        return Constant(ir.Imm32(static_cast<u32>(index)), first);
    }
    // Builds the pattern the pass has to recognise: four consecutive user-data registers composed
    // into a V#, then a constant-buffer read through it. The index may be any value, which lets a
    // test pass a dynamic one.
    U32 Constant(const U32& index, u32 first = 4) {
        const auto user = [&](u32 reg) { return ir.GetUserData(static_cast<ScalarReg>(reg)); };
        const Value descriptor =
            ir.CompositeConstruct(user(first), user(first + 1), user(first + 2), user(first + 3));
        return ir.ReadConstBuffer(descriptor, index, {});
    }

    U32 Invocation() {
        return ir.GetAttributeU32(Attribute::InvocationId);
    }

    // Leaves the region mark to the pass. The returned pointer is inspected after Run, so these
    // tests also depend on the pass keeping the load instruction and changing it in place.
    Inst* Load(const U32& address) {
        return ir.LoadShared(32, false, address).Inst();
    }

    // Finishes the program, runs the pass and then verifies the IR. The problems are reported with
    // EXPECT, so the caller's checks on marks and constants still run when the IR is malformed.
    void Run() {
        Finish();
        Optimization::TessellationPreprocess(program, runtime);
        const std::vector<std::string> problems = FindProblems(program.blocks);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    }
};

TEST_F(TessPreprocess, DescriptorLocationAndStrides) {
    {
        SCOPED_TRACE("hull stage, V# in user data S4..S7");
        Stage s{true};
        s.Load(s.ir.IMul(s.Invocation(), s.Constant(TessConstantAttribute::LsStride)));
        s.Run();
        // ScalarReg::Max as pointer base means there is no table: the V# sits in user data itself,
        // and the offset 4 is then its first register.
        EXPECT_EQ(s.info.tess_consts_ptr_base, ScalarReg::Max);
        EXPECT_EQ(s.info.tess_consts_dword_offset, 4);
        EXPECT_EQ(s.runtime.sw.tcs.ls_stride, 48U);
        // The program reads the input stride alone, yet the output stride and output base are
        // filled in too. Once the V# is located, the pass takes them from the constants in guest
        // memory, not from the reads it happens to meet.
        EXPECT_EQ(s.runtime.sw.tcs.hs_output_cp_stride, 32U);
        EXPECT_EQ(s.runtime.sw.tcs.hs_output_base, 256U);
    }
    {
        SCOPED_TRACE("domain stage, V# at dword 8 of the table S2:S3 points to");
        Stage s{false};
        // S2:S3 hold the table's address as two plain halves without stride bits, because this is
        // a pointer and not a V#. Dwords 8 to 11 behind it form the descriptor.
        s.user_data[2] = static_cast<u32>(TableAt);
        s.user_data[3] = static_cast<u32>(TableAt >> 32);
        IREmitter& ir = s.ir;
        const Value pointer = ir.CompositeConstruct(ir.GetUserData(ScalarReg::S2),
                                                    ir.GetUserData(ScalarReg::S3));
        const Value descriptor =
            ir.CompositeConstruct(ir.ReadConst(pointer, ir.Imm32(8U)),
                                  ir.ReadConst(pointer, ir.Imm32(9U)),
                                  ir.ReadConst(pointer, ir.Imm32(10U)),
                                  ir.ReadConst(pointer, ir.Imm32(11U)));
        // A domain stage has to use the output stride here. Reading LsStride would stop the pass,
        // as the Stops test shows.
        const U32 stride = ir.ReadConstBuffer(
            descriptor, ir.Imm32(static_cast<u32>(TessConstantAttribute::HsCpStride)), {});
        s.Load(ir.IMul(s.Invocation(), stride));
        s.Run();
        EXPECT_EQ(s.info.tess_consts_ptr_base, ScalarReg::S2);
        EXPECT_EQ(s.info.tess_consts_dword_offset, 8);
        EXPECT_EQ(s.runtime.sw.tes.hs_output_cp_stride, 32U);
    }
}

TEST_F(TessPreprocess, RegionMarksAndResolvedConstants) {
    Stage s{true};
    IREmitter& ir = s.ir;
    const U32 cp = s.Invocation();
    const U32 output_base = s.Constant(TessConstantAttribute::HsOutputBase);
    const U32 cp_stride = s.Constant(TessConstantAttribute::HsCpStride);
    // Output control point: base + cp * stride + 4.
    Inst* const output = s.Load(ir.IAdd(ir.IAdd(output_base, ir.IMul(cp, cp_stride)), ir.Imm32(4U)));
    // Patch constant through its base.
    Inst* const patch =
        s.Load(ir.IAdd(s.Constant(TessConstantAttribute::PatchConstBase), ir.Imm32(8U)));
    // Patch constant past the output control points: output base + patches * size.
    const U32 past{ir.IMul(s.Constant(TessConstantAttribute::HsNumPatch), ir.Imm32(96U))};
    // The output base together with the patch count yields mark 2, although the base alone yields
    // 1: going past the output control points of both patches lands in the patch constants. The
    // factor 96 is three 32-byte control-point records.
    Inst* const after_outputs = s.Load(ir.IAdd(output_base, past));
    // Input control point: none of the region constants.
    Inst* const input = s.Load(ir.IMul(cp, s.Constant(TessConstantAttribute::LsStride)));
    // The same constant reaching one address along two paths counts once.
    const U32 twice{ir.IAdd(output_base, cp)};
    // The output base reaches this address directly and through the AND. Counted once it gives 1.
    // Counted per path it would give 2 and turn an output control point into a patch constant.
    Inst* const both_paths = s.Load(ir.IAdd(twice, ir.BitwiseAnd(twice, ir.Imm32(12U))));
    // Constants the transforms do not need stay reads.
    const U32 threshold = s.Constant(TessConstantAttribute::OffChipTessellationFactorThreshold);
    // The attribute write gives the threshold read a use outside the LDS addresses, so the test
    // can check that the pass leaves the read in place.
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(threshold), 0);
    // A second block through the same V#.
    Block* const second = s.AddBlock();
    s.block->AddBranch(second);
    s.ir = IREmitter{*second};
    // The address reuses cp from the first block but reads the stride again through a new V#
    // composite. The pass has to treat both composites as one location, since they name the same
    // registers, instead of calling the V# ambiguous.
    Inst* const second_input = s.Load(s.ir.IMul(cp, s.Constant(TessConstantAttribute::LsStride)));
    s.Run();

    EXPECT_EQ(output->Flags<u32>(), 1U);
    EXPECT_EQ(patch->Flags<u32>(), 2U);
    EXPECT_EQ(after_outputs->Flags<u32>(), 2U);
    EXPECT_EQ(input->Flags<u32>(), 0U);
    EXPECT_EQ(both_paths->Flags<u32>(), 1U);
    EXPECT_EQ(second_input->Flags<u32>(), 0U);
    EXPECT_EQ(s.info.tess_consts_dword_offset, 4);
    // The constants folded into the addresses: the patch constant's address is 8, the strides
    // are immediates in the products.
    ASSERT_TRUE(patch->Arg(0).IsImmediate());
    // The address was 1024 + 8. The region mark now says where the access goes, so the base
    // becomes 0 and folding leaves the offset 8. Keeping the base would make later passes compute
    // the wrong patch constant.
    EXPECT_EQ(patch->Arg(0).U32(), 8U);
    const Inst* const input_product = input->Arg(0).Inst();
    ASSERT_EQ(input_product->GetOpcode(), Opcode::IMul32);
    // The stride was the second factor when the address was built, and it stays there as an
    // immediate. The product itself survives because cp is dynamic.
    EXPECT_TRUE(input_product->Arg(1).IsImmediate());
    EXPECT_EQ(input_product->Arg(1).U32(), 48U);
    const Inst* const second_product = second_input->Arg(0).Inst();
    EXPECT_EQ(second_product->Arg(1).U32(), 48U);
    EXPECT_EQ(threshold.Inst()->GetOpcode(), Opcode::ReadConstBuffer);
}

TEST_F(TessPreprocess, PhiRegions) {
    // entry branches to `left` and `right`, both go to `merge`, whose phi feeds an LDS load.
    // The constants are read in the entry block, once each.
    const auto build = [](Stage& s, TessConstantAttribute left_constant,
                          TessConstantAttribute right_constant) {
        Block* const left = s.AddBlock();
        Block* const right = s.AddBlock();
        Block* const merge = s.AddBlock();
        const U32 cp = s.Invocation();
        const U32 left_read = s.Constant(left_constant);
        // Equal constants share one read, so the same instruction arrives over both edges of the
        // phi. That is the case where a walk could count it twice.
        const U32 right_read =
            left_constant == right_constant ? left_read : s.Constant(right_constant);
        IR::Test::ProgramFixture::Branch(s.block, s.ir.IEqual(cp, s.ir.Imm32(0U)), left, right);
        IREmitter lir{*left};
        IREmitter rir{*right};
        // The two edges add different offsets, 4 and 8, so the phi joins two distinct values and
        // cannot be replaced by a single one.
        const U32 a{lir.IAdd(left_read, lir.Imm32(4U))};
        const U32 b{rir.IAdd(right_read, rir.Imm32(8U))};
        left->AddBranch(merge);
        right->AddBranch(merge);
        // The phi is put at the front of merge, ahead of the load that uses it. Its flags hold the
        // type, and each operand is paired with the predecessor it comes from.
        Inst* const phi = &*merge->PrependNewInst(merge->begin(), Opcode::Phi);
        phi->SetFlags(Type::U32);
        phi->AddPhiOperand(left, a);
        phi->AddPhiOperand(right, b);
        IREmitter mir{*merge};
        return mir.LoadShared(32, false, U32{Value{phi}}).Inst();
    };
    {
        SCOPED_TRACE("one read on both edges: one region, counted once");
        Stage s{false};
        Inst* const load =
            build(s, TessConstantAttribute::HsOutputBase, TessConstantAttribute::HsOutputBase);
        s.Run();
        EXPECT_EQ(load->Flags<u32>(), 1U);
    }
    // The left edge contributes mark 1 and the right edge mark 2. Together they make 3, which
    // names no region, so one load would have to serve two kinds of attribute. The parentheses in
    // the expected text are escaped because gtest matches it as a regular expression.
    EXPECT_DEATH(
        {
            Stage s{false};
            build(s, TessConstantAttribute::HsOutputBase, TessConstantAttribute::PatchConstBase);
            s.Run();
        },
        "LDS instruction LoadSharedU32 %Phi \\(region mark 3\\) accesses ambiguous attribute type");
}

TEST_F(TessPreprocess, HullInvocationFields) {
    struct Row {
        const char* name;
        bool passthrough;
        u32 offset;
        u32 count;
        const char* result; // "zero", "invocation" or "kept"
    };
    // The first two extracts differ in offset and width: bits 0 to 7 are the patch field and bits
    // 8 to 12 the output control point. The last row starts at bit 8 too but takes four bits,
    // which shows that the width must match as well before the field is replaced.
    const Row rows[] = {
        {"patch field", false, 0, 8, "zero"},
        {"output control point", false, 8, 5, "invocation"},
        {"output control point, passthrough", true, 8, 5, "zero"},
        {"patch field, passthrough", true, 0, 8, "zero"},
        {"other field", false, 8, 4, "kept"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Stage s{true};
        if (row.passthrough) {
            // Output base 0 and equal strides in the constants at the second location.
            TessellationDataConstantBuffer passthrough = Constants;
            // With output base 0 and both strides 48, the pass has to see a passthrough stage. The
            // changed copy goes to the second location and S4 is pointed at it, so the shared
            // constants stay as SetUp wrote them.
            passthrough.hs_output_base = 0;
            passthrough.hs_cp_stride = passthrough.ls_stride;
            std::memcpy(reinterpret_cast<void*>(ConstantsAt + 0x100), &passthrough,
                        sizeof(passthrough));
            PutDescriptor(&s.user_data[4], ConstantsAt + 0x100);
        }
        IREmitter& ir = s.ir;
        // This load is here so that the pass can find the constants. Without an LDS address
        // leading to them it would stop before reaching the packed field.
        s.Load(ir.IMul(s.Invocation(), s.Constant(TessConstantAttribute::LsStride)));
        const U32 field = ir.BitFieldExtract(ir.GetAttributeU32(Attribute::PackedHullInvocationInfo),
                                             ir.Imm32(row.offset), ir.Imm32(row.count));
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(field), 0);
        // Taken while the attribute write is the last instruction, so the test can find it again
        // after the pass has changed what it writes.
        const auto set = std::prev(s.block->end());
        s.Run();
        EXPECT_EQ(s.runtime.sw.tcs.IsPassthrough(), row.passthrough);
        // The written value, seen through its cast (folded away for an immediate).
        Value value = set->Arg(1);
        if (!value.IsImmediate()) {
            ASSERT_EQ(value.Inst()->GetOpcode(), Opcode::BitCastF32U32);
            value = value.Inst()->Arg(0);
        }
        if (std::string{row.result} == "zero") {
            ASSERT_TRUE(value.IsImmediate());
            // The folded zero can be a float or an integer immediate, depending on whether the
            // cast was folded with it. Comparing bit patterns handles both.
            EXPECT_EQ(value.Type() == Type::F32 ? std::bit_cast<u32>(value.F32()) : value.U32(),
                      0U);
        } else if (std::string{row.result} == "invocation") {
            ASSERT_FALSE(value.IsImmediate());
            EXPECT_EQ(value.Inst()->GetOpcode(), Opcode::GetAttributeU32);
            EXPECT_EQ(value.Inst()->Arg(0).Attribute(), Attribute::InvocationId);
        } else {
            ASSERT_FALSE(value.IsImmediate());
            EXPECT_EQ(value.Inst()->GetOpcode(), Opcode::BitFieldUExtract);
        }
    }
}

TEST_F(TessPreprocess, Stops) {
    struct Row {
        const char* name;
        bool hull;
        void (*build)(Stage&);
        // A string rather than a literal, because two rows format the expected guest address at
        // run time.
        std::string message;
    };
    const Row rows[] = {
        {"no LDS address leads to the constants", true,
         [](Stage& s) { s.Load(s.Invocation()); },
         "no LDS address reads the tessellation constants"},
        {"the V# is no user data", true,
         [](Stage& s) {
             // The descriptor consists of immediates, so the walk from the LDS address does reach
             // a constant-buffer read but finds no register to locate it by.
             const Value descriptor = s.ir.CompositeConstruct(
                 s.ir.Imm32(1U), s.ir.Imm32(2U), s.ir.Imm32(3U), s.ir.Imm32(4U));
             s.Load(s.ir.ReadConstBuffer(descriptor, s.ir.Imm32(0U), {}));
         },
         "Failed to match tess constant sharp"},
        {"two blocks, two V#s", true,
         [](Stage& s) {
             // Each block is fine by itself. The stop comes from comparing the two: the first V#
             // starts at register 4 and the second at register 8.
             s.Load(s.Constant(TessConstantAttribute::HsOutputBase));
             Block* const second = s.AddBlock();
             s.block->AddBranch(second);
             s.ir = IREmitter{*second};
             s.Load(s.Constant(TessConstantAttribute::HsOutputBase, 8));
         },
         "TessConstants V# is ambiguous"},
        {"dynamic constant index", true,
         [](Stage& s) {
             // The first load has a valid index, so the V# is located and the pass gets as far as
             // the second read, whose index is the invocation number.
             s.Load(s.Constant(TessConstantAttribute::HsOutputBase));
             s.Load(s.Constant(s.Invocation()));
         },
         "Tessellation constant read with dynamic index"},
        {"input stride in a domain stage", false,
         [](Stage& s) { s.Load(s.Constant(TessConstantAttribute::LsStride)); },
         "the input control-point stride is read outside a hull stage"},
        {"constant index 9", true,
         [](Stage& s) {
             s.Load(s.Constant(TessConstantAttribute::HsOutputBase));
             // The buffer has nine dwords, indices 0 to 8, so 9 is the first index past its end.
             s.Load(s.Constant(s.ir.Imm32(9U)));
         },
         "tessellation constant 9 does not exist"},
        {"constants on an unmapped page", true,
         [](Stage& s) {
             // Replaces the descriptor the constructor placed in S4. The expected message shows
             // the address without the stride bits, so it also checks that they were masked off.
             PutDescriptor(&s.user_data[4], Unmapped + 0x10);
             s.Load(s.Constant(TessConstantAttribute::HsOutputBase));
         },
         fmt::format("tessellation constants at {:#x} are not readable guest memory",
                     Unmapped + 0x10)},
        {"table on an unmapped page", false,
         [](Stage& s) {
             // Here the table itself is unreadable. The V# starts at its dword 2, so the address
             // in the message is Unmapped + 8, where the descriptor would have been fetched, and
             // not an address of constants.
             s.user_data[2] = static_cast<u32>(Unmapped);
             s.user_data[3] = static_cast<u32>(Unmapped >> 32);
             IREmitter& ir = s.ir;
             const Value pointer = ir.CompositeConstruct(ir.GetUserData(ScalarReg::S2),
                                                         ir.GetUserData(ScalarReg::S3));
             const Value descriptor = ir.CompositeConstruct(
                 ir.ReadConst(pointer, ir.Imm32(2U)), ir.ReadConst(pointer, ir.Imm32(3U)),
                 ir.ReadConst(pointer, ir.Imm32(4U)), ir.ReadConst(pointer, ir.Imm32(5U)));
             s.Load(ir.ReadConstBuffer(descriptor, ir.Imm32(3U), {}));
         },
         fmt::format("tessellation constants at {:#x} are not readable guest memory",
                     Unmapped + 8)},
        {"V# past the user data", true,
         [](Stage& s) {
             IREmitter& ir = s.ir;
             // Naming the first register is enough to give the V# a location. Starting at register
             // 15, its four dwords would run to register 18.
             const Value descriptor = ir.CompositeConstruct(
                 ir.GetUserData(ScalarReg::S15), ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(0U));
             s.Load(ir.ReadConstBuffer(descriptor, ir.Imm32(3U), {}));
         },
         "descriptor at user-data register 15 lies past the user data"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The stage is built inside the death statement, which runs in a child process, so the
        // changes a row makes do not reach the next row.
        EXPECT_DEATH(
            {
                Stage s{row.hull};
                row.build(s);
                s.Run();
            },
            row.message);
    }
}

// Translates an assembled program into one block (with its prologue) and a tail block that
// writes vector registers to Param0, then brings it into SSA form and folds constants.
struct Assembled : IR::Test::ProgramFixture {
    RuntimeInfo runtime;
    Block* guest = AddBlock();
    Block* tail = AddBlock();

    Assembled(SwStage sw, HwStage hw) : runtime{sw, hw} {
        info.sw_stage = sw;
        info.hw_stage = hw;
        // Eight user-data registers cover S0 to S7, just enough to include the V# in S4 to S7.
        runtime.props.num_user_data = 8;
        runtime.props.num_allocated_vgprs = 16;
        PutDescriptor(&user_data[4], ConstantsAt);
    }

    // Takes an assembled program from dwords to the form the tessellation passes expect. The
    // listed registers go to successive components of Param0, and an empty list leaves the tail
    // block without writes.
    void Translate(const std::string& name, std::initializer_list<VectorReg> outputs) {
        const std::vector<u32> words = Words(name);
        const std::vector<Gcn::GcnInst> insts = GcnTest::Decode(words);
        const Profile profile{};
        Gcn::Translator translator{info, runtime, profile};
        translator.Translate(guest, 0, Condition::True, insts);
        translator.EmitPrologue(guest);
        ASSERT_FALSE(info.translation_failed);
        guest->AddBranch(tail);
        IREmitter out{*tail};
        u32 component = 0;
        for (const VectorReg reg : outputs) {
            out.SetAttribute(Attribute::Param0, out.BitCast<F32>(out.GetVectorReg(reg)),
                             component++);
        }
        Finish();
        // SSA form comes first, so that a value held in a guest register is linked to its uses.
        // Folding can then reduce address arithmetic across those uses, and the preprocessing can
        // follow an LDS address back to user data.
        Optimization::SsaRewritePass(program);
        Optimization::ConstantPropagationPass(program.post_order_blocks);
    }

    bool Has(Opcode op) const {
        for (const Block* const block : program.blocks) {
            for (const Inst& inst : *block) {
                if (inst.GetOpcode() == op) {
                    return true;
                }
            }
        }
        return false;
    }
};

TEST_F(TessPreprocess, AssembledHullStage) {
    Assembled a{SwStage::TessellationControl, HwStage::Hull};
    a.runtime.sw.tcs.num_threads = 3;
    a.runtime.sw.tcs.num_input_control_points = 3;
    a.runtime.sw.tcs.tess_type = AmdGpu::TessellationType::Triangle;
    a.Translate("tess_hull", {});
    // The preprocessing has to run before the transform: it supplies the region marks and strides
    // by which the transform sorts and splits the LDS addresses.
    Optimization::TessellationPreprocess(a.program, a.runtime);
    Optimization::HullShaderTransform(a.program, a.runtime);
    const std::vector<std::string> problems = FindProblems(a.program.blocks);
    ASSERT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    // Any of these opcodes left over would mean that an LDS access or a factor store was not
    // turned into an attribute access.
    for (const Opcode op : {Opcode::LoadSharedU32, Opcode::WriteSharedU32,
                            Opcode::StoreBufferU32, Opcode::StoreBufferU32x2}) {
        EXPECT_FALSE(a.Has(op)) << NameOf(op);
    }
    EXPECT_EQ(a.runtime.sw.tcs.ls_stride, 48U);
    EXPECT_FALSE(a.runtime.sw.tcs.IsPassthrough());

    Interp::Inputs inputs;
    inputs.workgroup_size = 3;
    inputs.user_data.assign(a.user_data.begin(), a.user_data.end());
    // The packed word's control-point field says 31 everywhere: the output control point is
    // the invocation's number instead.
    inputs.attributes[{Attribute::PackedHullInvocationInfo, 0}] = {0x1F00, 0x1F01, 0x1F02};
    inputs.attributes[{Attribute::InvocationId, 0}] = {0, 1, 2};
    inputs.attributes[{Attribute::PrimitiveId, 0}] = {0, 0, 0};
    inputs.attributes[{Attribute::TessFactorsBufferBase, 0}] = {0, 0, 0};
    const Interp::Result run = Interp::Run(a.program, inputs);
    ASSERT_EQ(run.error, "") << Interp::DumpBlocks(a.program);
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Input control point i, byte 16, to the output control point's byte 4.
        EXPECT_EQ(run.outputs.control_points.at({i, 0, 1}), Interp::TessReadCode(i, 1, 0, false));
        EXPECT_EQ(run.outputs.patches.at({i, Patch::Component2}), i);
        // The levels are compared as float bits: 0x3F800000 is 1.0 and 0x40000000 is 2.0.
        EXPECT_EQ(run.outputs.patches.at({i, Patch::TessellationLodTop}), 0x3F800000U);
        EXPECT_EQ(run.outputs.patches.at({i, Patch::TessellationLodRight}), 0x3F800000U);
        EXPECT_EQ(run.outputs.patches.at({i, Patch::TessellationLodInteriorU}), 0x40000000U);
    }
    EXPECT_EQ(run.outputs.control_points.size(), 3U);
    // Four entries for each of three invocations make 12: one patch constant and three levels. The
    // exact count catches a stray write that the lookups above would miss.
    EXPECT_EQ(run.outputs.patches.size(), 3U * 4);
}

TEST_F(TessPreprocess, AssembledDomainStage) {
    Assembled a{SwStage::TessellationEval, HwStage::Vertex};
    a.Translate("tess_domain", {}); // the program exports its reads to Param0
    Optimization::TessellationPreprocess(a.program, a.runtime);
    Optimization::DomainShaderTransform(a.program, a.runtime);
    const std::vector<std::string> problems = FindProblems(a.program.blocks);
    ASSERT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    EXPECT_FALSE(a.Has(Opcode::LoadSharedU32));
    EXPECT_FALSE(a.Has(Opcode::LoadSharedU64));
    EXPECT_EQ(a.runtime.sw.tes.hs_output_cp_stride, 32U);

    Interp::Inputs inputs;
    inputs.user_data.assign(a.user_data.begin(), a.user_data.end());
    inputs.attributes[{Attribute::PrimitiveId, 0}] = {0};
    inputs.attributes[{Attribute::TessellationEvaluationPointU, 0}] = {0};
    inputs.attributes[{Attribute::TessellationEvaluationPointV, 0}] = {0};
    // The factor threshold stays a read of the constants' buffer.
    inputs.guest_buffers[ConstantsAt] = 0;
    std::vector<u8> bytes(sizeof(Constants));
    std::memcpy(bytes.data(), &Constants, sizeof(Constants));
    inputs.buffers = {bytes};
    const Interp::Result run = Interp::Run(a.program, inputs);
    ASSERT_EQ(run.error, "") << Interp::DumpBlocks(a.program);
    const auto out = [&](u32 component) {
        return run.outputs.attributes.at({0, Attribute::Param0, component});
    };
    // Output control point 2, byte 20 and 24: attribute 1, y and z; patch constant 1.
    EXPECT_EQ(out(0), Interp::TessReadCode(2, 1, 1, false));
    EXPECT_EQ(out(1), Interp::TessReadCode(2, 1, 2, false));
    EXPECT_EQ(out(2), Interp::PatchReadCode(Patch::Component1));
    // The bits of 1.5f, the factor threshold, read at run time through the buffer.
    EXPECT_EQ(out(3), 0x3FC00000U);
}

TEST_F(TessPreprocess, GeometryStageWithoutCopyShaderVertexCount) {
    // The copy shader reads one ring slot, so its map gives no vertex count; the geometry
    // record's count stands in.
    const std::vector<u32> code = Words("gs_ring");
    const std::vector<u32> copy = Words("copy_one");
    std::array<u32, NumShaderUserData> user_data{};
    Info info{HwStage::Geometry, SwStage::Geometry, ShaderParams{user_data, code, 0x6E0}};
    RuntimeInfo runtime{SwStage::Geometry, HwStage::Geometry};
    runtime.props.num_user_data = 4;
    runtime.props.num_allocated_vgprs = 8;
    runtime.hw.gs.in_primitive = AmdGpu::PrimitiveType::TriangleList;
    // This is the count that has to take over. The copy shader's own count is checked to be 0
    // below, so a recompiler relying on that alone would have no vertices to work with.
    runtime.hw.gs.output_vertices = 4;
    runtime.hw.gs.out_vertex_data_size = 4;
    runtime.hw.gs.vs_copy = copy;
    Pools pools;
    const Program program = TranslateProgram(code, pools, info, runtime, Profile{}, {});
    EXPECT_EQ(info.gs_copy_data.output_vertices, 0U);
    u32 position_writes = 0;
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            // The ring write has to be gone, replaced by the direct position write that is counted
            // below.
            EXPECT_NE(inst.GetOpcode(), Opcode::StoreBufferU32);
            if (inst.GetOpcode() == Opcode::SetAttribute &&
                inst.Arg(0).Attribute() == Attribute::Position0) {
                ++position_writes;
                // The single ring slot maps to component 0 of the position, and the value stored
                // there has to arrive as the immediate 1.0.
                EXPECT_EQ(inst.Arg(2).U32(), 0U);
                ASSERT_TRUE(inst.Arg(1).IsImmediate());
                EXPECT_EQ(inst.Arg(1).F32(), 1.0f);
            }
        }
    }
    EXPECT_EQ(position_writes, 1U);
}

} // namespace
} // namespace tess_preprocess_test
} // namespace Shader::IR

// Resource discovery, resource-table value numbers and index bounds, and the lowering of dynamic
// constant reads, run under the interpreter over a guest table.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/passes/srt_gvn_table.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"
#include "shader_recompiler/profile.h"

namespace Shader::IR {
namespace resource_test {
namespace {

using Fixture = IR::Test::ProgramFixture;
using Optimization::ResourceDiscoveryList;
using PostOp = SharpFetchPostOp;

using Test::Ud;

// Emit every instruction before calling this, because the program is finished here before the pass
// walks it. Entries in the returned list point at instructions of f.program, so the fixture must
// outlive the list.
ResourceDiscoveryList Discover(Fixture& f) {
    f.Finish();
    return Optimization::ResourceDiscoverPass(f.program, Profile{});
}

// ---------------------------------------------------------------------------------------------
// Discovery

TEST(ResourceDiscovery, BufferSharps) {
    // One V# shape per row. The array returned by dwords is handed back to expected, so a row can
    // state its result in terms of the very instructions it built rather than equivalent copies.
    struct Row {
        const char* what;
        // Returns the four V# dwords.
        std::function<std::array<Value, 4>(IREmitter&)> dwords;
        // The fixup that discovery must attach to the sharp once it has seen through the pattern
        // in the dwords.
        PostOp post_op;
        // Expected dwords 0 and 1 after discovery (empty: the value built at that place).
        std::function<std::array<Value, 2>(const std::array<Value, 4>&)> expected;
        // Compared only when post_op is BitwiseOrDw1WithImm; the other rows leave it at zero and
        // it is ignored.
        u32 dw1_mask = 0;
    };
    const Row rows[] = {
        {"inline constant buffer",
         [](IREmitter& ir) {
             // The program-relative sum folds to one immediate: 0x100 + 0x40 = 0x140. Dword 1 is
             // expected to come back as 0, so neither user-data register 1 nor the 0x20000 bit
             // survives in it.
             return std::array<Value, 4>{ir.IAdd(ir.GetPcLo(ir.Imm32(0x100U)), ir.Imm32(0x40U)),
                                         ir.BitwiseOr(Ud(ir, 1), ir.Imm32(0x20000U)), Ud(ir, 2),
                                         Ud(ir, 3)};
         },
         PostOp::OffsetByProgramBase,
         [](const auto&) {
             return std::array<Value, 2>{Value{u32{0x140}}, Value{u32{0}}};
         }},
        {"inline constant buffer, the sum wraps",
         [](IREmitter& ir) {
             // Here the program counter is the second operand, so the match must accept both
             // orders. The sum is kept to 32 bits: 0x20 + 0xFFFFFFF0 = 0x100000010, which leaves
             // 0x10, and the carry does not reach dword 1.
             return std::array<Value, 4>{
                 ir.IAdd(ir.Imm32(0x20U), ir.GetPcLo(ir.Imm32(0xFFFFFFF0U))), Ud(ir, 1), Ud(ir, 2),
                 Ud(ir, 3)};
         },
         PostOp::OffsetByProgramBase,
         [](const auto&) {
             return std::array<Value, 2>{Value{u32{0x10}}, Value{u32{0}}};
         }},
        {"stride patch seen through a lane read",
         [](IREmitter& ir) {
             // Dword 1 is a lane read ORed with an immediate. The sharp has to keep the register
             // behind the lane read, while the immediate 0x40000 moves into post_op_data.dw1_mask.
             return std::array<Value, 4>{
                 ir.ReadFirstLane(Ud(ir, 4)),
                 ir.BitwiseOr(ir.ReadFirstLane(Ud(ir, 5)), ir.Imm32(0x40000U)), Ud(ir, 6),
                 ir.ReadFirstLane(Ud(ir, 7))};
         },
         PostOp::BitwiseOrDw1WithImm,
         [](const std::array<Value, 4>& d) {
             // Steps from a ReadFirstLane to the value it reads. For dword 1 the caller first
             // takes operand 0 of the OR, which is the lane read of register 5, and then applies
             // this.
             const auto source = [](const Value& v) {
                 return v.Inst()->Arg(0);
             };
             return std::array<Value, 2>{source(d[0]), source(d[1].Inst()->Arg(0))};
         },
         0x40000},
        {"plain descriptor",
         [](IREmitter& ir) {
             // An immediate is a resolvable dword by itself, so the zero in dword 1 must come
             // through unchanged and must not trigger a fixup.
             return std::array<Value, 4>{Ud(ir, 0), ir.Imm32(0U), Ud(ir, 2), Ud(ir, 3)};
         },
         PostOp::None,
         [](const std::array<Value, 4>& d) {
             return std::array<Value, 2>{d[0], d[1]};
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        IREmitter ir{*f.AddBlock()};
        const std::array<Value, 4> d = row.dwords(ir);
        // The load below is the one resource user in the program, which is why exactly one entry
        // is expected. Its result is discarded since discovery looks at the descriptor operand.
        const Value handle = ir.CompositeConstruct(d[0], d[1], d[2], d[3]);
        (void)ir.LoadBufferU32(1, handle, ir.Imm32(0U), BufferInstInfo{});
        const ResourceDiscoveryList list = Discover(f);
        ASSERT_EQ(list.size(), 1U);
        const auto& sharp = list[0].sharps[0];
        EXPECT_EQ(sharp.num_dwords, 4U);
        EXPECT_EQ(sharp.post_op, row.post_op);
        // Evaluated after the pass, so the Arg(0) lookups in the rows rely on discovery leaving
        // the operands of the built instructions as they were.
        const std::array<Value, 2> expected = row.expected(d);
        EXPECT_EQ(sharp.dwords[0], expected[0]);
        EXPECT_EQ(sharp.dwords[1], expected[1]);
        if (row.post_op == PostOp::BitwiseOrDw1WithImm) {
            EXPECT_EQ(sharp.post_op_data.dw1_mask, row.dw1_mask);
        }
        // A buffer has a single descriptor; the second slot, which holds the sampler for images,
        // must stay empty.
        EXPECT_EQ(list[0].sharps[1].num_dwords, 0U);
    }
}

// Two reads of the same table differ in use: dw0 becomes part of the store's V#, while other is
// merely the data being stored. The pass must set sharp_source on the first and leave it clear on
// the second, although both are listed as resource users themselves.
TEST(ResourceDiscovery, ConstantBufferReadsFeedingASharpAreMarked) {
    Fixture f;
    IREmitter ir{*f.AddBlock()};
    const Value table = ir.CompositeConstruct(Ud(ir, 0), Ud(ir, 1), Ud(ir, 2), Ud(ir, 3));
    const U32 dw0 = ir.ReadConstBuffer(table, ir.Imm32(4U), BufferInstInfo{});
    const U32 other = ir.ReadConstBuffer(table, ir.Imm32(9U), BufferInstInfo{});
    // Placing dw0 here is what makes its read a descriptor source. The remaining dwords are user
    // data and immediates, which need no further read.
    const Value handle = ir.CompositeConstruct(dw0, Ud(ir, 5), ir.Imm32(0U), ir.Imm32(0U));
    ir.StoreBufferU32(1, handle, ir.Imm32(0U), other, BufferInstInfo{});
    const ResourceDiscoveryList list = Discover(f);
    // The table read, then the store.
    ASSERT_EQ(list.size(), 3U);
    // The two ReadConstBuffer calls take entries 0 and 1, so the store, emitted last, is entry 2.
    EXPECT_EQ(list[2].user->GetOpcode(), Opcode::StoreBufferU32);
    EXPECT_TRUE(dw0.Inst()->Flags<BufferInstInfo>().sharp_source.Value());
    EXPECT_FALSE(other.Inst()->Flags<BufferInstInfo>().sharp_source.Value());
}

// A T# (4 or 8 dwords) and S# over user data; the callbacks shape individual dwords.
struct ImageBuild {
    // Called once per dword index from 0 up to tsharp_dwords - 1, in order, so a row can alter one
    // dword and pass the others through.
    std::function<Value(IREmitter&, u32 dword)> tsharp;
    u32 tsharp_dwords = 8;
    // Builds dword 0 of the S#, the one the sampler patterns act on; dwords 1 to 3 are fixed to
    // user-data registers 13 to 15.
    std::function<Value(IREmitter&)> sampler_dw0;
};

// Builds a block with a single image sample from the described T# and S#, then runs discovery on
// it. The fixture should arrive empty, since the callers expect this sample to be the only entry.
ResourceDiscoveryList DiscoverImage(Fixture& f, const ImageBuild& build) {
    IREmitter ir{*f.AddBlock()};
    std::array<Value, 8> t;
    for (u32 i = 0; i < build.tsharp_dwords; ++i) {
        t[i] = build.tsharp(ir, i);
    }
    const Value low = ir.CompositeConstruct(t[0], t[1], t[2], t[3]);
    // A four-dword T# has no upper half. An empty Value tells the handle so, and t[4] to t[7] are
    // left unread in that case.
    const Value high =
        build.tsharp_dwords == 8 ? ir.CompositeConstruct(t[4], t[5], t[6], t[7]) : Value{};
    const Value image = ir.ImageHandle(low, high);
    const Value sampler =
        ir.CompositeConstruct(build.sampler_dw0(ir), Ud(ir, 13), Ud(ir, 14), Ud(ir, 15));
    // The coordinates and the other sample operands are arbitrary immediates; they play no part in
    // resolving the descriptors.
    const Value address =
        ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    (void)ir.ImageSampleRaw(image, sampler, address, address, address, ir.Imm32(0.0f),
                            TextureInstInfo{});
    return Discover(f);
}

TEST(ResourceDiscovery, ImageAndSamplerSharps) {
    const auto plain = [](IREmitter& ir, u32 dword) -> Value {
        return Ud(ir, dword);
    };
    const auto plain_sampler = [](IREmitter& ir) -> Value {
        return Ud(ir, 12);
    };
    // dword 3 = 0xD0000000 | (A & 0x0FFFFFFF), dword 4 = P | (B & 0xFFFFE000).
    const auto cube = [](IREmitter& ir, u32 dword) -> Value {
        // The immediate has to be the first operand of the OR. NearMissesDoNotMatch shows that the
        // swapped order is not recognised.
        if (dword == 3) {
            const U32 x = ir.BitwiseAnd(Ud(ir, 3), ir.Imm32(0x0FFFFFFFU));
            return ir.BitwiseOr(ir.Imm32(0xD0000000U), x);
        }
        if (dword == 4) {
            // P is register 9 and B is register 4. After a match the sharp keeps B's register as
            // dword 4, and both P and the mask drop out.
            return ir.BitwiseOr(Ud(ir, 9), ir.BitwiseAnd(Ud(ir, 4), ir.Imm32(0xFFFFE000U)));
        }
        return Ud(ir, dword);
    };
    // The rows set the expected fixup of the T# and of the S# separately, because each is matched
    // on its own dwords.
    struct Row {
        const char* what;
        ImageBuild build;
        PostOp tsharp_op;
        PostOp ssharp_op;
        // The user-data register the sampler's dword 0 reduces to (none: stays as built).
        std::optional<u32> sampler_source;
    };
    // Operand order is part of the sampler patterns, so there is one helper for each order: this
    // one puts the immediate first, the next puts it second. Exchanging them in a row would stop
    // the pattern from matching.
    const auto and_imm_first = [](u32 imm, u32 reg) {
        return [=](IREmitter& ir) -> Value {
            return ir.BitwiseAnd(ir.Imm32(imm), Ud(ir, reg));
        };
    };
    const auto and_imm_second = [](u32 imm, u32 reg) {
        return [=](IREmitter& ir) -> Value {
            return ir.BitwiseAnd(Ud(ir, reg), ir.Imm32(imm));
        };
    };
    const auto single_lod = [](IREmitter& ir) -> Value {
        // Takes bits 12 to 19 of T# dword 3; for example 0xABCDE123 gives 0xDE. Reading register
        // 3, the same one that supplies the T#, ties the sampler choice to the image.
        const U32 levels = ir.BitFieldExtract(Ud(ir, 3), ir.Imm32(12U), ir.Imm32(8U));
        const U1 one_level = ir.IEqual(levels, ir.Imm32(0U));
        // The mask clears bits 9 to 11 and keeps the rest. This arm is picked when the extracted
        // level field is zero, the other arm being register 11 unmodified.
        const U32 cleared = ir.BitwiseAnd(Ud(ir, 12), ir.Imm32(0xFFFFF1FFU));
        return ir.Select(one_level, cleared, Ud(ir, 11));
    };
    const Row rows[] = {
        {"plain", {plain, 8, plain_sampler}, PostOp::None, PostOp::None, 12},
        {"cube as 2D array",
         {cube, 8, plain_sampler},
         PostOp::ConvertCubeTo2DArray,
         PostOp::None,
         12},
        {"single level before the clamp patterns",
         {plain, 8, single_lod},
         PostOp::None,
         PostOp::DisableAnisoIfSingleLod,
         std::nullopt},
        {"wrap",
         {plain, 8, and_imm_first(0xFFFFFE00U, 10)},
         PostOp::None,
         PostOp::ForceRepeatXyzClamp,
         10},
        {"last texel",
         {plain, 8,
          [](IREmitter& ir) -> Value {
              // The inner AND is by itself the shape of the wrap row. The OR around it must be
              // recognised as a whole, so that the result is ForceLastTexelXyClamp and the dword
              // still reduces to register 10.
              return ir.BitwiseOr(ir.Imm32(0x12U),
                                  ir.BitwiseAnd(ir.Imm32(0xFFFFFE00U), Ud(ir, 10)));
          }},
         PostOp::None,
         PostOp::ForceLastTexelXyClamp,
         10},
        {"aniso clear",
         {plain, 8, and_imm_second(0xFFF8F1FFU, 10)},
         PostOp::None,
         PostOp::ClearAnisoRatioAndThreshold,
         10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        const ResourceDiscoveryList list = DiscoverImage(f, row.build);
        ASSERT_EQ(list.size(), 1U);
        // For images, slot 0 holds the T# and slot 1 the S#.
        const auto& tsharp = list[0].sharps[0];
        const auto& ssharp = list[0].sharps[1];
        EXPECT_EQ(tsharp.num_dwords, row.build.tsharp_dwords);
        EXPECT_EQ(tsharp.post_op, row.tsharp_op);
        EXPECT_EQ(ssharp.num_dwords, 4U);
        EXPECT_EQ(ssharp.post_op, row.ssharp_op);
        if (row.tsharp_op == PostOp::ConvertCubeTo2DArray) {
            // The matched dwords are reduced to the user-data reads under the masks. Operand 0 of
            // such a read is its register, so these lines check that A and B, not the ORed
            // results, are what gets fetched.
            EXPECT_EQ(tsharp.dwords[3].Inst()->Arg(0).ScalarReg(), ScalarReg::S3);
            EXPECT_EQ(tsharp.dwords[4].Inst()->Arg(0).ScalarReg(), ScalarReg::S4);
        }
        if (row.sampler_source) {
            // The dword may be an immediate with no instruction behind it, so the pointer and then
            // the opcode are asserted before the register operand is read.
            const Inst* const source = ssharp.dwords[0].TryInst();
            ASSERT_NE(source, nullptr);
            ASSERT_EQ(source->GetOpcode(), Opcode::GetUserData);
            EXPECT_EQ(static_cast<u32>(source->Arg(0).ScalarReg()), *row.sampler_source);
        }
        if (row.ssharp_op == PostOp::DisableAnisoIfSingleLod) {
            // Dword 0 is the select's other arm; the level test reads T# dword 3.
            EXPECT_EQ(ssharp.dwords[0].Inst()->Arg(0).ScalarReg(), ScalarReg::S11);
            EXPECT_EQ(ssharp.post_op_data.lod_prod.Inst()->Arg(0).ScalarReg(), ScalarReg::S3);
        }
    }
}

// Shapes that only nearly match: the checks hand their input back unmatched (the discovery
// would then stop at the unresolvable dword).
TEST(ResourceDiscovery, NearMissesDoNotMatch) {
    // The check functions are called directly on loose values, so this program is neither finished
    // nor passed to discovery. Most cases differ from a matching shape just in operand order.
    Fixture f;
    IREmitter ir{*f.AddBlock()};
    const U32 a = Ud(ir, 3);
    const U32 masked = ir.BitwiseAnd(a, ir.Imm32(0x0FFFFFFFU));
    const U32 dw3 = ir.BitwiseOr(ir.Imm32(0xD0000000U), masked);
    const U32 dw3_swapped = ir.BitwiseOr(masked, ir.Imm32(0xD0000000U));
    const U32 dw4 = ir.BitwiseOr(Ud(ir, 9), ir.BitwiseAnd(Ud(ir, 4), ir.Imm32(0xFFFFE000U)));
    EXPECT_TRUE(Optimization::CheckCubeTo2DArrayPattern(dw3, dw4).found);
    EXPECT_FALSE(Optimization::CheckCubeTo2DArrayPattern(dw3_swapped, dw4).found);
    // A four-dword T# has no dword 4.
    EXPECT_FALSE(Optimization::CheckCubeTo2DArrayPattern(dw3, Value{}).found);
    const U32 s = Ud(ir, 10);
    const U32 wrap_second = ir.BitwiseAnd(s, ir.Imm32(0xFFFFFE00U));
    // The matching wrap shape has the immediate first. Here it is second, so found must be false
    // and ssharp_dw0 must be the same value that went in, which lets a caller carry on with it
    // after a miss.
    const auto wrap = Optimization::CheckForceClampToWrapPattern(wrap_second);
    EXPECT_FALSE(wrap.found);
    EXPECT_EQ(wrap.ssharp_dw0, wrap_second);
    EXPECT_FALSE(Optimization::CheckClearAnisoRatioAndThresholdPattern(
                     ir.BitwiseAnd(ir.Imm32(0xFFF8F1FFU), s))
                     .found);
    EXPECT_FALSE(Optimization::CheckForceClampToLastTexelPattern(
                     ir.BitwiseOr(ir.BitwiseAnd(ir.Imm32(0xFFFFFE00U), s), ir.Imm32(0x12U)))
                     .found);
    // In the matching stride row the immediate is the second operand of the OR; here it is the
    // first.
    EXPECT_FALSE(Optimization::CheckStridePatchPattern(ir.BitwiseOr(ir.Imm32(4U), s)).found);
    // Two program counters and no immediate offset: there is no constant to fold into a
    // program-relative address.
    EXPECT_FALSE(Optimization::CheckInlineCbufPattern(
                     ir.IAdd(ir.GetPcLo(ir.Imm32(8U)), ir.GetPcLo(ir.Imm32(8U))))
                     .found);
}

TEST(ResourceDiscovery, DataShareAndUnresolvableShapes) {
    // Three data-share operations yield two entries. The two loads differ in their last argument
    // alone and just one of them is recorded, along with the append. Such users have no
    // descriptor, hence zero dwords in the sharp.
    Fixture f;
    IREmitter ir{*f.AddBlock()};
    (void)ir.LoadShared(32, false, ir.Imm32(0U), false);
    (void)ir.LoadShared(32, false, ir.Imm32(0U), true);
    (void)ir.DataAppend(ir.Imm32(0U));
    const ResourceDiscoveryList list = Discover(f);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].user->GetOpcode(), Opcode::LoadSharedU32);
    EXPECT_EQ(list[1].user->GetOpcode(), Opcode::DataAppend);
    EXPECT_EQ(list[0].sharps[0].num_dwords, 0U);

    // A descriptor dword computed with arithmetic names the shader, instruction and dword.
    Fixture bad;
    // The hash is set so the message can be checked for it; it is printed as 16 hex digits with
    // leading zeros.
    bad.info.pgm_hash = 0xABCD;
    IREmitter bir{*bad.AddBlock()};
    // Dwords 0, 1 and 3 are plain user data, so the sum in dword 2 is the one that cannot be
    // resolved, and the message has to name that index.
    const Value handle = bir.CompositeConstruct(Ud(bir, 0), Ud(bir, 1),
                                                bir.IAdd(Ud(bir, 2), Ud(bir, 3)), Ud(bir, 3));
    (void)bir.LoadBufferU32(1, handle, bir.Imm32(0U), BufferInstInfo{});
    EXPECT_FATAL((void)Discover(bad),
                 "Shader 0x000000000000abcd: dword 2 of sharp 0 of LoadBufferU32 (block 0, "
                 "instruction ");
    // An image operand not made by ImageHandle.
    Fixture no_handle;
    IREmitter nir{*no_handle.AddBlock()};
    (void)nir.ImageRead(nir.CompositeConstruct(Ud(nir, 0), Ud(nir, 1), Ud(nir, 2), Ud(nir, 3)),
                        nir.Imm32(0U), nir.Imm32(0U), nir.Imm32(0U), TextureInstInfo{});
    // The expected text stops before the instruction number, so the test does not depend on how
    // instructions are counted within the block.
    EXPECT_FATAL((void)Discover(no_handle), "operand 0 of ImageRead (block 0, instruction ");
}

// ---------------------------------------------------------------------------------------------
// Value numbers and index bounds

TEST(SrtValueNumbers, SameShapeSameNumber) {
    Fixture f;
    IREmitter ir{*f.AddBlock()};
    // a and b are separate instructions with equal operands, while c differs in its register. The
    // two ReadConst forms below use a and b as their offsets, so they can be equal only if the
    // numbering looks through operands too.
    const U32 a = ir.IAdd(Ud(ir, 0), ir.Imm32(16U));
    const U32 b = ir.IAdd(Ud(ir, 0), ir.Imm32(16U));
    const U32 c = ir.IAdd(Ud(ir, 1), ir.Imm32(16U));
    const Value base = ir.CompositeConstruct(Ud(ir, 2), Ud(ir, 3));
    const U32 plain = ir.ReadConst(base, a);
    const U32 addr64 = ir.ReadConstAddr64(base, b);
    // The same table and index with just sharp_source set: this flag does take part in the
    // comparison, so the two buffer reads must stay apart.
    BufferInstInfo marked;
    marked.sharp_source.Assign(true);
    const Value table = ir.CompositeConstruct(Ud(ir, 4), Ud(ir, 5), Ud(ir, 6), Ud(ir, 7));
    const U32 cbuf = ir.ReadConstBuffer(table, ir.Imm32(1U), BufferInstInfo{});
    const U32 cbuf_marked = ir.ReadConstBuffer(table, ir.Imm32(1U), marked);
    const U32 lane = ir.LaneId();
    const U32 lane2 = ir.LaneId();
    // All numbers compared below come from this one table.
    Optimization::SrtGvnTable gvn;
    EXPECT_EQ(gvn.GetValueNumber(a), gvn.GetValueNumber(b));
    EXPECT_NE(gvn.GetValueNumber(a), gvn.GetValueNumber(c));
    // The 64-bit-address mark is above the compared flag bits.
    EXPECT_EQ(gvn.GetValueNumber(plain), gvn.GetValueNumber(addr64));
    EXPECT_NE(gvn.GetValueNumber(cbuf), gvn.GetValueNumber(cbuf_marked));
    // Opcodes outside the hashed set are each their own value.
    EXPECT_NE(gvn.GetValueNumber(lane), gvn.GetValueNumber(lane2));
    EXPECT_EQ(gvn.GetValueNumber(ir.Imm32(16U)), gvn.GetValueNumber(ir.Imm32(16U)));
    // Asking again for the same value must return the number it already has.
    EXPECT_EQ(gvn.GetValueNumber(a), gvn.GetValueNumber(a));
}

TEST(SrtValueNumbers, IndexUpperBounds) {
    Fixture f;
    IREmitter ir{*f.AddBlock()};
    const U32 x = Ud(ir, 0);
    const U32 low = ir.BitwiseAnd(x, ir.Imm32(255U));
    // Forty additions of 1 make the true value 41, but the chain is deeper than the search goes,
    // so the bound falls back to the maximum.
    U32 deep = ir.Imm32(1U);
    for (int i = 0; i < 40; ++i) {
        deep = ir.IAdd(deep, ir.Imm32(1U));
    }
    // Thirty-one additions plus the innermost immediate make exactly 32 levels, the deepest chain
    // still followed. Its bound is the exact sum, 32.
    U32 shallow = ir.Imm32(1U);
    for (int i = 0; i < 31; ++i) {
        shallow = ir.IAdd(shallow, ir.Imm32(1U));
    }
    // Held in 64 bits like the bounds themselves. It stands for no known limit and is also where
    // sums, products and shifts saturate.
    constexpr u64 ALL = 0xFFFFFFFF;
    struct Row {
        const char* what;
        Value value;
        u64 bound;
    };
    // With low at most 255, the bounds follow from the operands: 255 + 3 = 258, 255 * 4 = 1020,
    // 255 >> 4 = 15. 255 << 31 no longer fits 32 bits and saturates. UMin takes the smaller bound
    // even if the other side is unknown; UMax takes the larger, 300. A shift by a register and an
    // opcode without a rule give the maximum, even where a tighter bound exists.
    const Row rows[] = {
        {"immediate", ir.Imm32(7U), 7},
        {"unknown", x, ALL},
        {"and", low, 255},
        {"add", ir.IAdd(low, ir.Imm32(3U)), 258},
        {"add saturates", ir.IAdd(x, x), ALL},
        {"mul", ir.IMul(low, ir.Imm32(4U)), 1020},
        {"shift left", ir.ShiftLeftLogical(low, ir.Imm32(2U)), 1020},
        {"shift left saturates", ir.ShiftLeftLogical(low, ir.Imm32(31U)), ALL},
        {"shift right", ir.ShiftRightLogical(low, ir.Imm32(4U)), 15},
        {"shift by a register", ir.ShiftRightLogical(low, x), ALL},
        {"umin", ir.UMin(low, x), 255},
        {"umax", ir.UMax(low, ir.Imm32(300U)), 300},
        {"other opcode", ir.IMulHi(low, low, false), ALL},
        {"32 levels", shallow, 32},
        {"deeper than 32 levels", deep, ALL},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Optimization::ReadConstIndexUpperBound(row.value), row.bound) << row.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Dynamic constant reads

constexpr u64 TABLE_ADDRESS = 0x2'0000'1000;

// A guest table of 256 dwords: dword i holds i * 3 + 1.
std::optional<u32> ReadTable(u64 address) {
    // The table spans 1024 bytes. Addresses outside it or not on a dword boundary give no value,
    // so a wrongly lowered address cannot pass for a good read.
    if (address < TABLE_ADDRESS || address >= TABLE_ADDRESS + 256 * 4 || address % 4 != 0) {
        return std::nullopt;
    }
    // Every dword is different, so reading the wrong index shows up: byte offset 4 gives 4, and
    // the last dword, at offset 0x3FC, gives 255 * 3 + 1 = 766.
    return static_cast<u32>((address - TABLE_ADDRESS) / 4 * 3 + 1);
}

// Places the table's address in user-data registers 2 and 3 and runs the lowering on programs that
// read through it. Tests compare interpreter results or inspect the buffer records left in info.
class DynamicReadConst : public ::testing::Test {
protected:
    DynamicReadConst() {
        // The address is split into its low dword, 0x1000, and its high dword, 2, matching the
        // order TableBase composes them in.
        f.user_data[2] = static_cast<u32>(TABLE_ADDRESS);
        f.user_data[3] = static_cast<u32>(TABLE_ADDRESS >> 32);
        // The flattened buffer is sized to the user data alone, before the refresh, so that the
        // refresh works with this size.
        f.info.srt_info.flattened_bufsize_dw = NumShaderUserData;
        f.info.RefreshFlatBuf();
    }

    // User data is copied at the time of the call, while info is passed by pointer, so the
    // interpreter sees the records that lowering adds to f.info.
    Interp::Inputs Inputs() const {
        Interp::Inputs inputs;
        inputs.workgroup_size = 64;
        inputs.user_data.assign(f.user_data.begin(), f.user_data.end());
        inputs.read_guest = ReadTable;
        inputs.info = &f.info;
        return inputs;
    }

    Value TableBase(IREmitter& ir) {
        return ir.CompositeConstruct(Ud(ir, 2), Ud(ir, 3));
    }

    // Writes a loaded dword to an output, where a wrong read becomes visible. The bit cast keeps
    // the raw bits; comp must differ between loads in one program or the later write would replace
    // the earlier.
    static void Output(IREmitter& ir, const U32& value, u32 comp) {
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(value), comp);
    }

    // Passes false as the second argument, under which a plain load that cannot be bounded is
    // fatal instead of being left in place. LoadsThatCannotBeBounded covers both settings.
    static void Lower(Program& program) {
        Optimization::Detail::LowerDynamicReadConst(program, false);
    }

    Fixture f;
};

TEST_F(DynamicReadConst, GuestTableReadsMatchAfterLowering) {
    IREmitter ir{*f.AddBlock()};
    // The index varies per invocation, so it cannot be folded to a constant. For the first read an
    // id of 40 gives 280 & 255 = 24, a dword that holds 73.
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    Output(ir,
           ir.ReadConst(TableBase(ir), ir.BitwiseAnd(ir.IMul(id, ir.Imm32(7U)), ir.Imm32(255U))),
           0);
    // Same base, smaller range: one binding of the larger size.
    Output(ir, ir.ReadConstAddr64(TableBase(ir), ir.BitwiseAnd(id, ir.Imm32(15U))), 1);
    f.Finish();
    ASSERT_TRUE(Interp::PassKeepsOutputs(f.program, Inputs(), "LowerDynamicReadConstPass", Lower));
    EXPECT_EQ(f.info.buffers.size(), 1U);
    const BufferResource& record = f.info.buffers[0];
    EXPECT_EQ(record.buffer_type, BufferType::ReadConst);
    EXPECT_EQ(record.used_types, Type::U32);
    // The index bound 255 means 256 dwords, or 1024 bytes. The second read needs just 16 dwords,
    // 64 bytes, and fits in the same record.
    EXPECT_EQ(record.readconst_size_bytes, 1024U);
    // One bit per base dword: both are fetched from user data, at the offsets 2 and 3 checked
    // below.
    EXPECT_EQ(record.sharp_fetch.load_mask, 0b11);
    EXPECT_EQ(record.sharp_fetch.offsets[0], 2);
    EXPECT_EQ(record.sharp_fetch.offsets[1], 3);
}

// Checks where the record takes its base address from and how its size is chosen. A base dword is
// either fetched, with its bit set in load_mask, or stored in immediates with the bit clear.
TEST_F(DynamicReadConst, RecordSources) {
    struct Row {
        const char* what;
        std::function<Value(IREmitter&)> base;
        std::function<U32(IREmitter&, const Value&, const U32&)> load;
        std::function<U32(IREmitter&)> index;
        u32 size;
        u8 load_mask;
        std::array<u32, 2> immediates;
    };
    const auto plain = [](IREmitter& ir, const Value& base, const U32& index) {
        return ir.ReadConst(base, index);
    };
    const auto addr64 = [](IREmitter& ir, const Value& base, const U32& index) {
        return ir.ReadConstAddr64(base, index);
    };
    const auto bounded = [](IREmitter& ir) {
        return ir.BitwiseAnd(Ud(ir, 0), ir.Imm32(255U));
    };
    const Row rows[] = {
        {"immediate base",
         [](IREmitter& ir) {
             // Both base dwords are constants, so nothing is fetched: load_mask is 0 and the
             // values land in immediates. The size still follows from the index, 256 * 4 = 1024.
             return ir.CompositeConstruct(ir.Imm32(0x1000U), ir.Imm32(2U));
         },
         plain,
         bounded,
         1024,
         0,
         {0x1000, 2}},
        {"unbounded 64-bit-address load",
         [this](IREmitter& ir) {
             return TableBase(ir);
         },
         addr64,
         [](IREmitter& ir) {
             // A raw register gives no bound on the index. For the 64-bit-address form this is
             // accepted, and the record gets the fixed size 0x400000 bytes, 4 MiB.
             return Ud(ir, 0);
         },
         0x400000,
         0b11,
         {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new fixture per row keeps the buffer list empty at the start, so the single record
        // found is the one this row produced.
        Fixture g;
        IREmitter ir{*g.AddBlock()};
        (void)row.load(ir, row.base(ir), row.index(ir));
        g.Finish();
        Lower(g.program);
        ASSERT_EQ(g.info.buffers.size(), 1U);
        const auto& fetch = g.info.buffers[0].sharp_fetch;
        EXPECT_EQ(g.info.buffers[0].readconst_size_bytes, row.size);
        EXPECT_EQ(fetch.load_mask, row.load_mask);
        EXPECT_EQ(fetch.immediates[0], row.immediates[0]);
        EXPECT_EQ(fetch.immediates[1], row.immediates[1]);
    }
}

TEST_F(DynamicReadConst, LoadsThatCannotBeBounded) {
    // A base made with arithmetic is not uniform constant memory.
    const auto build = [](Fixture& g, bool addr64) {
        IREmitter ir{*g.AddBlock()};
        // The index is bounded to 3, so the sum in the base's low dword is the sole reason these
        // loads cannot be lowered.
        const Value base = ir.CompositeConstruct(ir.IAdd(Ud(ir, 2), ir.Imm32(4U)), Ud(ir, 3));
        const U32 index = ir.BitwiseAnd(Ud(ir, 0), ir.Imm32(3U));
        const U32 load = addr64 ? ir.ReadConstAddr64(base, index) : ir.ReadConst(base, index);
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(load), 0);
        g.Finish();
        return load;
    };
    {
        Fixture g;
        const U32 load = build(g, true);
        // With true, the load is left as it was, in either address form. The 64-bit-address form
        // also reports the opcode ReadConst, the difference being held in its flags.
        Optimization::Detail::LowerDynamicReadConst(g.program, true);
        EXPECT_EQ(load.Inst()->GetOpcode(), Opcode::ReadConst);
    }
    {
        Fixture g;
        const U32 load = build(g, true);
        // With false, a 64-bit-address load is removed and no buffer is bound for it, whereas the
        // plain form at the end of this test is fatal.
        Optimization::Detail::LowerDynamicReadConst(g.program, false);
        EXPECT_EQ(load.Inst()->GetOpcode(), Opcode::Void);
        EXPECT_EQ(g.info.buffers.size(), 0U);
    }
    {
        Fixture g;
        const U32 load = build(g, false);
        Optimization::Detail::LowerDynamicReadConst(g.program, true);
        EXPECT_EQ(load.Inst()->GetOpcode(), Opcode::ReadConst);
    }
    Fixture g;
    (void)build(g, false);
    EXPECT_FATAL(Optimization::Detail::LowerDynamicReadConst(g.program, false),
                 "Unsupported dynamic ReadConst: no bounded uniform base/index");
}

TEST_F(DynamicReadConst, FortyRecordsAtMost) {
    IREmitter ir{*f.AddBlock()};
    (void)ir.ReadConst(TableBase(ir), ir.BitwiseAnd(Ud(ir, 0), ir.Imm32(7U)));
    f.Finish();
    // The default records do not match the read, so lowering has to add one of its own. With 40
    // present that would be the 41st and must fail; with 39 it is the 40th and fits.
    for (int i = 0; i < 40; ++i) {
        f.info.buffers.push_back(BufferResource{});
    }
    EXPECT_FATAL(Lower(f.program), "Dynamic ReadConst exceeds buffer binding limit");
    f.info.buffers.clear();
    for (int i = 0; i < 39; ++i) {
        f.info.buffers.push_back(BufferResource{});
    }
    // The same program is lowered a second time, which relies on the failed attempt having left
    // the load in place.
    Lower(f.program);
    EXPECT_EQ(f.info.buffers.size(), 40U);
}

} // namespace
} // namespace resource_test
} // namespace Shader::IR

// Usage collection, user clip planes, clip-distance emulation and the interpolated-integer fix.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "interpreter.h"
#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {
namespace usage_test {
namespace {

using Fixture = Shader::IR::Test::ProgramFixture;
using Optimization::Detail::CollectShaderInfo;

// Every row gets a fixture of its own, so a flag seen by its predicate can only come from that
// row's instructions. Many predicates also ask that a neighbouring flag stays off, which catches a
// pass that marks too much, such as lane ids for a plain lane read.
TEST(UsageCollection, VisitTable) {
    struct Row {
        const char* what;
        std::function<void(IREmitter&)> build;
        std::function<bool(const Info&)> check;
    };
    const U32 zero{Value{u32{0}}};
    // Expected values are exact where a mask or type is recorded: reading S9 must give bit 9
    // alone, 0x200, and a 64-bit shared store must record U64 without the atomic flag that the
    // 64-bit atomic sets. Loads are tracked per component, so reading component 2 of Param3 leaves
    // component 0 clear.
    const Row rows[] = {
        {"discard", [](IREmitter& ir) { ir.Discard(); },
         [](const Info& i) { return i.has_discard; }},
        {"16-bit shared", [&](IREmitter& ir) { (void)ir.LoadShared(16, false, zero); },
         [](const Info& i) { return i.shared_types == Type::U16; }},
        {"32-bit shared atomic", [&](IREmitter& ir) { (void)ir.SharedAtomicIAdd(zero, zero); },
         [](const Info& i) { return i.shared_types == Type::U32 && !i.uses_shared_int64_atomics; }},
        {"64-bit shared atomic",
         [&](IREmitter& ir) { (void)ir.SharedAtomicIMax(zero, ir.Imm64(u64{1}), false); },
         [](const Info& i) { return i.shared_types == Type::U64 && i.uses_shared_int64_atomics; }},
        {"64-bit shared store",
         [&](IREmitter& ir) { ir.WriteShared(64, ir.Imm64(u64{1}), zero); },
         [](const Info& i) { return i.shared_types == Type::U64 && !i.uses_shared_int64_atomics; }},
        {"user data", [](IREmitter& ir) { (void)ir.GetUserData(ScalarReg::S9); },
         [](const Info& i) { return i.ud_mask.mask == (1U << 9); }},
        {"attribute load",
         [](IREmitter& ir) { (void)ir.GetAttribute(Attribute::Param3, 2); },
         [](const Info& i) { return i.loads.Get(Attribute::Param3, 2) && !i.loads.Get(Attribute::Param3, 0); }},
        {"attribute store",
         [](IREmitter& ir) { ir.SetAttribute(Attribute::Param1, ir.Imm32(1.0f), 3); },
         [](const Info& i) { return i.stores.Get(Attribute::Param1, 3); }},
        {"tess level inner", [](IREmitter& ir) { ir.SetPatch(Patch::TessellationLodInteriorV, ir.Imm32(1.0f)); },
         [](const Info& i) { return i.stores_tess_level_inner && !i.stores_tess_level_outer && i.uses_patches == 0; }},
        {"generic patch 10 read", [](IREmitter& ir) { (void)ir.GetPatch(Patch::Component4); },
         [](const Info& i) { return i.uses_patches == 0b10; }},
        {"64-bit buffer atomic",
         [](IREmitter& ir) {
             (void)ir.BufferAtomicIAdd(ir.Imm32(0U), ir.Imm32(0U), ir.Imm64(u64{1}), {});
         },
         [](const Info& i) { return i.uses_buffer_int64_atomics; }},
        {"float buffer atomic",
         [](IREmitter& ir) {
             (void)ir.BufferAtomicFMax(ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(1.0f), {});
         },
         [](const Info& i) { return i.uses_buffer_atomic_float_min_max; }},
        {"doubles", [](IREmitter& ir) { (void)ir.FPAdd(ir.Imm64(1.0), ir.Imm64(2.0)); },
         [](const Info& i) { return i.uses_fp64 && !i.uses_fp16; }},
        {"halves",
         [](IREmitter& ir) { (void)ir.FPConvert(16, ir.Imm32(1.0f)); },
         [](const Info& i) { return i.uses_fp16; }},
        {"10_11_11 packing",
         [](IREmitter& ir) {
             (void)ir.Pack10_11_11(AmdGpu::NumberFormat::Float,
                                   ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)));
         },
         [](const Info& i) { return i.uses_pack_10_11_11 && !i.uses_unpack_10_11_11; }},
        {"xor", [](IREmitter& ir) { (void)ir.BitwiseXor(ir.Imm32(1U), ir.Imm32(2U)); },
         [](const Info& i) { return i.has_bitwise_xor; }},
        {"quad broadcast", [](IREmitter& ir) { (void)ir.QuadBroadcast(ir.Imm32(1U), ir.Imm32(0U)); },
         [](const Info& i) { return i.uses_group_quad && !i.uses_group_ballot; }},
        {"shuffle", [](IREmitter& ir) { (void)ir.ShuffleXor(ir.Imm32(1U), ir.Imm32(1U)); },
         [](const Info& i) { return i.uses_group_shuffle; }},
        {"lane read: ballots, not lane ids",
         [](IREmitter& ir) { (void)ir.ReadLane(ir.Imm32(1U), ir.Imm32(1U)); },
         [](const Info& i) { return i.uses_group_ballot && !i.uses_lane_id; }},
        {"append: ballots and lane ids", [](IREmitter& ir) { (void)ir.DataAppend(ir.Imm32(0U)); },
         [](const Info& i) { return i.uses_group_ballot && i.uses_lane_id; }},
        {"lane id", [](IREmitter& ir) { (void)ir.LaneId(); },
         [](const Info& i) { return i.uses_lane_id && !i.uses_group_ballot; }},
        {"clock", [](IREmitter& ir) { (void)ir.Memtime(); },
         [](const Info& i) { return i.uses_shader_clock; }},
        {"group any sets nothing", [](IREmitter& ir) { (void)ir.GroupAny(ir.Imm1(true)); },
         [](const Info& i) {
             return !i.uses_group_ballot && !i.uses_lane_id && !i.uses_group_quad &&
                    !i.uses_group_shuffle;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        IREmitter ir{*f.AddBlock()};
        row.build(ir);
        f.Finish();
        CollectShaderInfo(f.program, false);
        EXPECT_TRUE(row.check(f.info));
    }
}

// A constant read through user data: flattened (a flat-buffer dword) or left to direct memory.
void AddReadConst(IREmitter& ir, u64 flags) {
    const U32 read = ir.ReadConst(ir.CompositeConstruct(ir.GetUserData(ScalarReg::S0),
                                                        ir.GetUserData(ScalarReg::S1)),
                                  ir.Imm32(0U));
    // The flags choose the path: a dword such as 16 means the value was flattened to that place,
    // while 0 or ReadConstAddr64Flag leaves the read to direct memory.
    read.Inst()->SetFlags(flags);
}

TEST(UsageCollection, ConstantReadsAndDirectMemory) {
    // Three flattened reads: one flat-buffer record, no direct memory.
    {
        Fixture f;
        IREmitter ir{*f.AddBlock()};
        // The dwords start above zero because a flag value of 0 would count as a read left to
        // direct memory.
        for (const u64 dword : {16, 17, 18}) {
            AddReadConst(ir, dword);
        }
        f.Finish();
        // The switch is on here, so uses_dma staying false shows that flattened reads alone do not
        // ask for direct memory.
        CollectShaderInfo(f.program, true);
        ASSERT_EQ(f.info.buffers.size(), 1U);
        EXPECT_EQ(f.info.buffers[0].buffer_type, BufferType::Flatbuf);
        EXPECT_TRUE(f.info.has_readconst);
        EXPECT_FALSE(f.info.uses_dma);
    }
    // Reads left to direct memory, plain and through a 64-bit address, the switch both ways.
    for (const u64 flags : {u64{0}, ReadConstAddr64Flag}) {
        for (const bool on : {false, true}) {
            SCOPED_TRACE(fmt::format("flags {:#x}, switch {}", flags, on));
            Fixture f;
            // A record that is there beforehand shows that the pass appends to the list and keeps
            // what it finds in front.
            BufferResource guest{};
            guest.buffer_type = BufferType::Guest;
            f.info.buffers.push_back(guest);
            IREmitter ir{*f.AddBlock()};
            AddReadConst(ir, flags);
            f.Finish();
            CollectShaderInfo(f.program, on);
            EXPECT_EQ(f.info.uses_dma, on);
            EXPECT_EQ(f.info.readconst_types,
                      on ? ReadConstType::Immediate | ReadConstType::Dynamic : ReadConstType::None);
            std::vector<BufferType> types;
            for (const BufferResource& b : f.info.buffers) {
                types.push_back(b.buffer_type);
            }
            // The flat buffer is bound either way. The page table and the fault buffer join it
            // only when direct memory is on, in this order.
            if (on) {
                EXPECT_EQ(types, (std::vector<BufferType>{BufferType::Guest, BufferType::Flatbuf,
                                                          BufferType::BdaPagetable,
                                                          BufferType::FaultBuffer}));
            } else {
                EXPECT_EQ(types, (std::vector<BufferType>{BufferType::Guest, BufferType::Flatbuf}));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// User clip planes

struct VertexProgram : Fixture {
    RuntimeInfo runtime{SwStage::Vertex, HwStage::Vertex};

    VertexProgram() {
        info.hw_stage = HwStage::Vertex;
        info.sw_stage = SwStage::Vertex;
    }

    // Writes the position (id + 1, 2, id - 3, 1) as floats, after `before` ones that differ.
    void WritePosition(IREmitter& ir, f32 offset) {
        // The invocation id makes x and z differ between invocations, so a distance taken from the
        // wrong invocation shows up. Invocation 2 with offset 0 gets (3, 2, -1, 1).
        const F32 id = ir.ConvertUToF(32, 32, ir.GetAttributeU32(Attribute::LocalInvocationId));
        ir.SetAttribute(Attribute::Position0, F32{ir.FPAdd(id, ir.Imm32(1.0f + offset))}, 0);
        ir.SetAttribute(Attribute::Position0, ir.Imm32(2.0f + offset), 1);
        // Subtracting 3 - offset adds the offset: with 100, z is id + 97. The w below stays 1 for
        // any offset.
        ir.SetAttribute(Attribute::Position0, F32{ir.FPSub(id, ir.Imm32(3.0f - offset))}, 2);
        ir.SetAttribute(Attribute::Position0, ir.Imm32(1.0f), 3);
    }
};

std::vector<u8> PlaneBytes(const std::vector<f32>& planes) {
    // Room for six planes of four floats, zero-filled where the caller gives fewer; twelve floats
    // fill the first 48 bytes. More than 24 floats would overrun the copy.
    std::vector<u8> bytes(96);
    std::memcpy(bytes.data(), planes.data(), planes.size() * 4);
    return bytes;
}

// Lowers the program, runs it in the interpreter and compares each clip distance with the dot
// product of position and plane. For invocation 0 the position is (1, 2, -3, 1), so plane 0 gives
// 1 + 0.5 = 1.5 and plane 2 gives 0.25 - 2 - 6 - 4 = -11.75.
TEST(UserClipPlanes, DistancesFromTheLastPosition) {
    VertexProgram v;
    // Bits 0 and 2 enable planes 0 and 2; the gap at bit 1 shows whether distances keep their
    // plane's component or get packed together.
    v.runtime.hw.vs.user_clip_plane_mask = 0b101;
    IREmitter ir{*v.AddBlock()};
    v.WritePosition(ir, 100.0f); // overwritten below
    v.WritePosition(ir, 0.0f);
    ir.SetAttribute(Attribute::Param0, ir.Imm32(5.0f), 0);
    v.Finish();
    Optimization::LowerUserClipPlanes(v.program, v.runtime);
    ASSERT_EQ(v.info.buffers.size(), 1U);
    EXPECT_EQ(v.info.buffers[0].buffer_type, BufferType::ClipPlanes);
    EXPECT_EQ(v.info.buffers[0].used_types, Type::F32);

    // Four coefficients per plane. The nines belong to plane 1, which is disabled, so they must
    // not reach any result.
    const std::vector<f32> planes{1, 0, 0, 0.5f, 9, 9, 9, 9, 0.25f, -1, 2, -4};
    Interp::Inputs inputs;
    inputs.workgroup_size = 3;
    inputs.buffers = {PlaneBytes(planes)};
    const Interp::Result result = Interp::Run(v.program, inputs);
    ASSERT_EQ(result.error, "");
    for (u32 id = 0; id < 3; ++id) {
        const f32 x = static_cast<f32>(id) + 1.0f;
        const f32 y = 2.0f;
        const f32 z = static_cast<f32>(id) - 3.0f;
        const f32 w = 1.0f;
        const auto distance = [&](u32 comp) {
            // Outputs are held as raw bits under invocation, attribute and component, hence the
            // cast. A distance that was never written makes at() throw.
            return std::bit_cast<f32>(
                result.outputs.attributes.at({id, Attribute::ClipDistance, comp}));
        };
        EXPECT_FLOAT_EQ(distance(0), x * 1 + y * 0 + z * 0 + w * 0.5f);
        EXPECT_FLOAT_EQ(distance(2), x * 0.25f - y + z * 2 - w * 4);
        EXPECT_FALSE(result.outputs.attributes.contains({id, Attribute::ClipDistance, 1}));
        EXPECT_FALSE(result.outputs.attributes.contains({id, Attribute::ClipDistance, 3}));
    }
}

// Three cases in which the lowering must add no clip distance. The programs write none themselves,
// so a count of zero means that the pass added none; nothing is interpreted here.
TEST(UserClipPlanes, KeptOutputs) {
    const auto count_distances = [](const Program& program) {
        std::size_t count = 0;
        for (const Block* block : program.blocks) {
            for (const Inst& inst : *block) {
                count += inst.GetOpcode() == Opcode::SetAttribute &&
                         inst.Arg(0).Attribute() == Attribute::ClipDistance;
            }
        }
        return count;
    };
    // No plane enabled: the record anyway.
    {
        VertexProgram v;
        IREmitter ir{*v.AddBlock()};
        v.WritePosition(ir, 0.0f);
        v.Finish();
        Optimization::LowerUserClipPlanes(v.program, v.runtime);
        EXPECT_EQ(v.info.buffers.size(), 1U);
        EXPECT_EQ(count_distances(v.program), 0U);
    }
    // The shader exports clip distances of its own.
    {
        VertexProgram v;
        v.runtime.hw.vs.user_clip_plane_mask = 1;
        v.runtime.hw.vs.num_outputs = 1;
        v.runtime.hw.vs.outputs[0] = {Output::ClipDist0, Output::None, Output::None, Output::None};
        IREmitter ir{*v.AddBlock()};
        v.WritePosition(ir, 0.0f);
        v.Finish();
        Optimization::LowerUserClipPlanes(v.program, v.runtime);
        EXPECT_EQ(count_distances(v.program), 0U);
    }
    // The position written in two blocks: its values need not meet after the last write.
    {
        VertexProgram v;
        v.runtime.hw.vs.user_clip_plane_mask = 1;
        Block* const entry = v.AddBlock();
        Block* const other = v.AddBlock();
        IREmitter ir{*entry};
        v.WritePosition(ir, 0.0f);
        entry->AddBranch(other);
        IREmitter o{*other};
        // Only y is rewritten, so the last x, z and w come from the entry block while the last y
        // comes from this one.
        o.SetAttribute(Attribute::Position0, o.Imm32(4.0f), 1);
        v.Finish();
        Optimization::LowerUserClipPlanes(v.program, v.runtime);
        EXPECT_EQ(count_distances(v.program), 0U);
    }
}

// ---------------------------------------------------------------------------------------------
// Clip-distance emulation

TEST(ClipDistanceEmulation, DiscardsNegativeDistances) {
    Fixture f;
    f.info.sw_stage = SwStage::Fragment;
    RuntimeInfo runtime{SwStage::Fragment, HwStage::Fragment};
    runtime.hw.fs.clip_distance_emulation = true;
    // The shader already has inputs 0 to 3, so the distances take the next one: the count becomes
    // 5 and the values are read from Param4.
    runtime.hw.fs.num_inputs = 4;
    IREmitter ir{*f.AddBlock()};
    ir.Prologue();
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    // This store is a marker: an invocation that is discarded before it leaves no entry in the
    // outputs. Its value is not compared.
    ir.SetAttribute(Attribute::RenderTarget0, ir.BitCast<F32>(id), 0);
    f.Finish();
    Optimization::InjectClipDistanceAttributes(f.program, runtime);
    EXPECT_EQ(runtime.hw.fs.num_inputs, 5U);

    // Invocation i has a negative component when i is odd.
    Interp::Inputs inputs;
    inputs.workgroup_size = 8;
    for (u32 comp = 0; comp < 4; ++comp) {
        // One value per invocation, pushed in invocation order, so the position in the vector is
        // the invocation number.
        std::vector<u32>& values = inputs.attributes[{Attribute::Param4, comp}];
        for (u32 i = 0; i < 8; ++i) {
            // Odd invocations get one negative component: 1 and 5 in component 1, 3 and 7 in
            // component 3. Their other components stay at 0.5 or more, so a single negative
            // distance must be enough to discard.
            const bool negative = (i % 2) == 1 && comp == i % 4;
            values.push_back(std::bit_cast<u32>(negative ? -0.5f : 0.5f + comp));
        }
    }
    const Interp::Result result = Interp::Run(f.program, inputs);
    ASSERT_EQ(result.error, "");
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(result.outputs.attributes.contains({i, Attribute::RenderTarget0, 0}), i % 2 == 0)
            << "invocation " << i;
    }
}

TEST(ClipDistanceEmulation, NeedsAPrologue) {
    const auto without = [] {
        Fixture f;
        f.info.sw_stage = SwStage::Fragment;
        RuntimeInfo runtime{SwStage::Fragment, HwStage::Fragment};
        runtime.hw.fs.clip_distance_emulation = true;
        IREmitter ir{*f.AddBlock()};
        ir.Prologue();
        f.Finish();
        Optimization::InjectClipDistanceAttributes(f.program, runtime);
    };
    EXPECT_EXIT(without(), ::testing::ExitedWithCode(23), "Assertion Failed!");
}

// ---------------------------------------------------------------------------------------------
// Interpolated integers

// Patches one program (a truncation of Param2 and a floor of FragCoord); returns the scaled
// truncation's operand producer.
const Inst* FixOneProgram(u64 hash) {
    // The fixture ends with this function, so callers may only compare the returned pointer with
    // null and must not follow it.
    Fixture f;
    f.info.pgm_hash = hash;
    IREmitter ir{*f.AddBlock()};
    const F32 param = ir.GetAttribute(Attribute::Param2, 0);
    const F32 truncated = ir.FPTrunc(param);
    const F32 coord = ir.GetAttribute(Attribute::FragCoord, 0);
    const F32 floored = ir.FPFloor(coord);
    ir.SetAttribute(Attribute::RenderTarget0, truncated, 0);
    ir.SetAttribute(Attribute::RenderTarget0, floored, 1);
    f.Finish();
    Optimization::InterpolatedIntegerPass(f.program);
    EXPECT_EQ(floored.Inst()->Arg(0), coord);
    const Inst* const scaled = truncated.Inst()->Arg(0).TryInst();
    EXPECT_NE(scaled, nullptr);
    if (scaled != nullptr) {
        EXPECT_EQ(scaled->GetOpcode(), Opcode::FPMul32);
        EXPECT_EQ(scaled->Arg(0), param);
        // The factor is 1 + 2^-16, exact in a 32-bit float, so equality holds. It lifts an integer
        // that interpolation left slightly low: 2.99999 becomes about 3.00004 and truncates to 3,
        // not 2.
        EXPECT_EQ(scaled->Arg(1), Value{1.0000152587890625f});
    }
    return scaled;
}

// The report goes to stdout, which a child process can redirect without touching this one's
// output. 33 programs must give 32 lines, so the count checks that reporting stops at a limit,
// while the first line checks the text.
TEST(InterpolatedIntegers, ScaledBeforeTruncationAndReportedFor32Programs) {
    // In a child process: stdout to a file, 33 fixed programs, the line count as exit code.
    const auto run = [] {
        char path[] = "/tmp/interp_fix_XXXXXX";
        const int fd = mkstemp(path);
        // Output still buffered goes to the old stdout; otherwise it would land in the file and
        // spoil the line count.
        std::fflush(stdout);
        dup2(fd, STDOUT_FILENO);
        for (u64 n = 0; n < 33; ++n) {
            (void)FixOneProgram(0xABC0 + n);
        }
        // Output redirected to a file is normally held in a buffer, so the lines must be pushed
        // out before the file is read by its path.
        std::fflush(stdout);
        std::FILE* const file = std::fopen(path, "r");
        int lines = 0;
        char line[256];
        bool first_ok = false;
        while (std::fgets(line, sizeof(line), file) != nullptr) {
            if (lines == 0) {
                first_ok = std::string{line} ==
                           "Shader: interpolated integer fix, 1 truncations in 000000000000abc0\n";
            }
            ++lines;
        }
        std::remove(path);
        // The exit status carries the result to the parent: 32 is a pass, and 100 is added when
        // the first line differs, so 132 means the right count with the wrong text. _Exit also
        // skips destructors and exit handlers.
        std::_Exit(first_ok ? lines : 100 + lines);
    };
    // Placed before the parent's own call: the limit holds across programs, so an earlier one
    // could use up a report that the forked child counts on.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(32), "");
    // The rewrite itself, checked here (the child's checks are not reported).
    EXPECT_NE(FixOneProgram(1), nullptr);
}

} // namespace
} // namespace usage_test
} // namespace Shader::IR

/*
 * Checks the register file that graphics packets write to. Packet builds guest words and Apply
 * feeds them to ApplyGraphicsRegisterPacket, which updates the register words, a running checksum
 * and, if given, the dirty marks. The tests read the result as raw words through reg_array or
 * through the named fields over the same storage, and MarkedBlocks lists the touched blocks of 32
 * registers. The checksum is carried from call to call, so packet order matters within a test.
 * Further tests cover writes cut off at the end of the storage and the accessors that decode
 * fields.
 */
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {
namespace regs_test {
namespace {

using Op = PM4ItOpcode;

// A type-3 packet as a guest writes it: header, then the body dwords.
std::vector<u32> Packet(Op opcode, std::vector<u32> body) {
    // The header count is the body size minus one, so a body of {1, 0x12345678} gets count 1. The
    // body needs at least one dword: for an empty one the subtraction wraps and the header would
    // announce a huge packet.
    std::vector<u32> words{PM4Type3Header{opcode, static_cast<u32>(body.size() - 1)}.raw};
    words.insert(words.end(), body.begin(), body.end());
    return words;
}

// The callee gets only a header pointer and reads the body from the dwords behind it, so the
// vector must hold the complete packet. The checksum is both input and output, and dirty may be
// null.
void Apply(Regs& regs, const std::vector<u32>& packet, u64& checksum, RegDirty* dirty) {
    ApplyGraphicsRegisterPacket(regs, reinterpret_cast<const PM4Type3Header*>(packet.data()),
                                checksum, dirty);
}

// The file spans more than 0xC24D registers of four bytes, roughly 200 KB or more, which is why it
// lives on the heap and not on the test's stack.
std::unique_ptr<Regs> DefaultRegs() {
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    return regs;
}

// Lists the marked blocks in ascending order. Comparing the whole list catches a stray mark as
// well as a missing one, which testing a single bit would not.
std::vector<u32> MarkedBlocks(const RegDirty& dirty) {
    std::vector<u32> blocks;
    for (u32 b = 0; b < RegDirty::NumBlocks; ++b) {
        if (dirty.blocks.test(b)) {
            blocks.push_back(b);
        }
    }
    return blocks;
}

TEST(RegsDefaults, ResetValuesAtTheirRegisters) {
    auto regs = std::make_unique<Regs>();
    // Fills the file with a pattern first, so a register that SetDefaults forgets to write shows
    // up, including those that should become zero.
    regs->reg_array.fill(0x5A5A5A5A);
    regs->SetDefaults();

    struct Case {
        u32 index;
        u32 value;
    };
    const Case cases[] = {
        {0xA080, 0},          {0xA081, 0x80000000}, {0xA082, 0x40004000}, {0xA083, 0xDEADBEEF},
        {0xA084, 0},          {0xA08B, 0x40004000}, {0xA08C, 0xAA99AAAA}, {0xA08D, 0},
        {0xA08E, 0xDEADBEEF}, {0xA08F, 0xDEADBEEF}, {0xA090, 0x80000000}, {0xA091, 0x40004000},
        {0xA093, 0},          {0xA094, 0x80000000}, {0xA0B3, 0x40004000}, {0xA0B4, 0},
        {0xA0D3, 0x3F800000}, {0xA0D4, 0x2A00161A}, {0xA00D, 0x40004000}, {0xA1B6, 2},
        {0xA204, 0x00090000}, {0xA205, 4},          {0xA295, 0x100},      {0xA296, 0x80},
        {0xA297, 2},          {0xA2AA, 0x1000},     {0xA2F7, 0x1000},     {0xA2F9, 5},
        {0xA2FA, 0x3F800000}, {0xA2FD, 0x3F800000}, {0xA316, 0x0E},       {0xA317, 0x10},
        // Everything else is zero.
        {0x0000, 0},          {0x2C08, 0},          {0xA00C, 0},          {0xA07F, 0},
        {0xA0D5, 0},          {0xC242, 0},          {Regs::NumRegs - 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(regs->reg_array[c.index], c.value) << std::hex << "register 0x" << c.index;
    }

    // The named view reads the same words through its bit layouts.
    EXPECT_EQ(regs->window_scissor.window_offset_disable.Value(), 1u);
    EXPECT_EQ(regs->window_scissor.bottom_right_x.Value(), 0x4000u);
    // The last element proves the array stride: scissors start at 0xA094 with two registers each,
    // so the second word of element 15 is 0xA094 + 15 * 2 + 1 = 0xA0B3. The depth ranges end at
    // 0xA0D3 in the same way.
    EXPECT_EQ(regs->viewport_scissors[15].bottom_right_y.Value(), 0x4000u);
    EXPECT_EQ(regs->viewport_depths[0].zmin, 0.0f);
    EXPECT_EQ(regs->viewport_depths[15].zmax, 1.0f);
    EXPECT_EQ(regs->screen_scissor.bottom_right_x.Value(), 0x4000);
    // Register 0xA204 resets to 0x00090000, so two separate bits are set; they read back as
    // clip_disable and as the ZeroToW clip space.
    EXPECT_EQ(regs->clipper_control.clip_disable.Value(), 1u);
    EXPECT_EQ(regs->clipper_control.clip_space.Value(), ClipSpace::ZeroToW);
    EXPECT_EQ(regs->polygon_control.front_face.Value(), FrontFace::Clockwise);
    EXPECT_EQ(regs->num_interp, 2u);
}

TEST(RegsChecksum, FoldsWordsInSequence) {
    // Expected values from a separate evaluation of the fold: c = (c ^ w) * K; c ^= c >> 29.
    const u32 one = 1;
    // From c = 0 and w = 1 the product is K itself, and K ^ (K >> 29) is the expected value when K
    // is 0x9E3779B97F4A7C15. Any change to the multiplier or the shift therefore fails here.
    EXPECT_EQ(HashRegisterPacket(0, &one, 1), 0x9E3779BD8EF1B1DEull);
    // With a length of zero the incoming checksum is returned unchanged, whatever the pointer
    // refers to.
    EXPECT_EQ(HashRegisterPacket(0x1234, &one, 0), 0x1234u);

    auto regs = DefaultRegs();
    u64 checksum = 0;
    Apply(*regs, Packet(Op::SetContextReg, {1, 0x12345678}), checksum, nullptr);
    EXPECT_EQ(checksum, 0x2411F68A8EC1E831ull);
}

TEST(RegsApply, SetRegisterPacketsWriteAtTheirBlockBase) {
    struct Case {
        Op opcode;
        u32 base;
    };
    for (const Case c : {Case{Op::SetConfigReg, 0x2000}, Case{Op::SetShReg, 0x2C00},
                         Case{Op::SetContextReg, 0xA000}, Case{Op::SetUconfigReg, 0xC000}}) {
        auto regs = DefaultRegs();
        RegDirty dirty;
        u64 checksum = 0;
        // Three values from offset 0x1E run across a block boundary.
        Apply(*regs, Packet(c.opcode, {0x1E, 11, 22, 33}), checksum, &dirty);
        EXPECT_EQ(regs->reg_array[c.base + 0x1E], 11u);
        EXPECT_EQ(regs->reg_array[c.base + 0x1F], 22u);
        EXPECT_EQ(regs->reg_array[c.base + 0x20], 33u);
        // The four bases are multiples of 32, so offsets 0x1E and 0x1F end one block and 0x20
        // opens the next. For the context registers that is 0xA01E / 32 = 1280 and 0xA020 / 32 =
        // 1281.
        EXPECT_EQ(MarkedBlocks(dirty),
                  (std::vector<u32>{(c.base + 0x1E) / 32, (c.base + 0x20) / 32}));
        EXPECT_NE(checksum, 0u);
    }
}

TEST(RegsApply, EdgeCasesOfTheApplyRules) {
    auto regs = DefaultRegs();
    // Keeps a copy of the reset state, used below to show that a packet wrote nothing and that
    // CLEAR_STATE brings the whole file back.
    const auto before = std::make_unique<Regs>(*regs);
    RegDirty dirty;

    // A SET_CONTEXT_REG without values writes and marks nothing but is folded in.
    u64 checksum = 0x1234;
    Apply(*regs, Packet(Op::SetContextReg, {5}), checksum, &dirty);
    EXPECT_EQ(checksum, 0xA58DDF89503F1139ull);
    EXPECT_TRUE(dirty.blocks.none());
    EXPECT_EQ(regs->reg_array, before->reg_array);

    // SET_SH_REG at 0x250 belongs to the compute program and is left alone here; at 0x251 it
    // is an ordinary SH register.
    checksum = 0;
    // 0x2C00 + 0x250 is register 0x2E50. The packet stores nothing and marks nothing, yet it still
    // changes the checksum, so skipped writes remain part of the packet history.
    Apply(*regs, Packet(Op::SetShReg, {0x250, 0xAAAA}), checksum, &dirty);
    EXPECT_EQ(regs->reg_array[0x2E50], 0u);
    EXPECT_TRUE(dirty.blocks.none());
    EXPECT_NE(checksum, 0u);
    Apply(*regs, Packet(Op::SetShReg, {0x251, 0xBBBB}), checksum, &dirty);
    EXPECT_EQ(regs->reg_array[0x2E51], 0xBBBBu);
    EXPECT_EQ(MarkedBlocks(dirty), std::vector<u32>{0x2E51 / 32});

    // Only the streamout flush event has a register effect.
    checksum = 77;
    Apply(*regs, Packet(Op::EventWrite, {4}), checksum, &dirty);
    EXPECT_EQ(checksum, 77u);
    EXPECT_EQ(regs->cp_strmout_cntl.offset_update_done.Value(), 0u);
    // Event 31 sets offset_update_done in the register at 0xC03F and marks its block. Event 4
    // above leaves even the checksum untouched, so the event type has to be checked before
    // folding.
    Apply(*regs, Packet(Op::EventWrite, {31}), checksum, &dirty);
    EXPECT_NE(checksum, 77u);
    EXPECT_EQ(regs->cp_strmout_cntl.offset_update_done.Value(), 1u);
    EXPECT_TRUE(dirty.blocks.test(0xC03F / 32));

    // Packets without register effects leave the checksum alone.
    const u64 unchanged = checksum;
    Apply(*regs, Packet(Op::Nop, {0}), checksum, &dirty);
    Apply(*regs, Packet(Op::DrawIndirect, {0, 0, 0, 0}), checksum, &dirty);
    EXPECT_EQ(checksum, unchanged);

    // CLEAR_STATE resets the file and the marks.
    Apply(*regs, Packet(Op::SetContextReg, {0x204, 0}), checksum, &dirty);
    Apply(*regs, Packet(Op::ClearState, {0}), checksum, &dirty);
    // After a clear the single marks are gone and the reset flag stands for the whole file. Code
    // that consumes the marks must test the flag too, or it would take a reset for no change.
    EXPECT_TRUE(dirty.blocks.none());
    EXPECT_TRUE(dirty.reset);
    EXPECT_EQ(regs->reg_array, before->reg_array);
    // The checksum is not restarted by the clear; the packet is folded in like others with a
    // register effect.
    EXPECT_NE(checksum, unchanged);
}

TEST(RegsApply, DrawPacketsStoreIndexAndDrawRegisters) {
    struct Expect {
        u32 index;
        u32 value;
    };
    struct Case {
        const char* name;
        std::vector<u32> packet;
        std::vector<Expect> expect;
    };
    // Each row maps body dwords to registers. In DrawIndex2, 64 goes to 0xA29E, the low address to
    // 0xA1FA, the count 36 to 0xC24C and the initiator 2 to 0xA1FC. Only 8 bits of the high
    // address are kept, so 0x1FF is stored as 0xFF and, for IndexBase, 0x1234 as 0x34.
    const Case cases[] = {
        {"IndexBufferSize", Packet(Op::IndexBufferSize, {300}), {{0xC24C, 300}}},
        {"IndexBase", Packet(Op::IndexBase, {0x1000, 0x1234}), {{0xA1FA, 0x1000}, {0xA1F9, 0x34}}},
        {"DrawIndex2",
         Packet(Op::DrawIndex2, {64, 0x2000, 0x1FF, 36, 0x2}),
         {{0xA29E, 64}, {0xA1FA, 0x2000}, {0xA1F9, 0xFF}, {0xC24C, 36}, {0xA1FC, 2}}},
        {"IndexType", Packet(Op::IndexType, {1}), {{0xA29F, 1}}},
        {"DrawIndexAuto", Packet(Op::DrawIndexAuto, {6, 2}), {{0xC24C, 6}, {0xA1FC, 2}}},
        {"NumInstances", Packet(Op::NumInstances, {4}), {{0xC24D, 4}}},
        {"DrawIndexOffset2",
         Packet(Op::DrawIndexOffset2, {64, 99, 12, 0}),
         {{0xA29E, 64}, {0xC24C, 12}, {0xA1FC, 0}, {0xA102, 0}}},
    };
    for (const Case& c : cases) {
        auto regs = DefaultRegs();
        regs->draw_initiator = 0xFFFF; // so that a stored 0 shows
        RegDirty dirty;
        u64 checksum = 0;
        Apply(*regs, c.packet, checksum, &dirty);
        for (const Expect& e : c.expect) {
            EXPECT_EQ(regs->reg_array[e.index], e.value) << c.name << std::hex << " 0x" << e.index;
            // The DrawIndexOffset2 row lists 0xA102 to show that the packet's offset 99 is not
            // stored there and the default 0 remains. No write is expected, so no mark is asked
            // for.
            if (e.index != 0xA102) {
                EXPECT_TRUE(dirty.blocks.test(e.index / 32)) << c.name;
            }
        }
        EXPECT_NE(checksum, 0u) << c.name;
    }
    auto regs = DefaultRegs();
    u64 checksum = 0;
    Apply(*regs, Packet(Op::IndexBase, {0x1000, 0x12}), checksum, nullptr);
    EXPECT_EQ(regs->index_base_address.Address(), 0x12'0000'1000ull);
}

TEST(RegsApply, EqualPacketStreamsGiveEqualFilesAndChecksums) {
    // CLEAR_STATE sits in the middle on purpose: the two writes before it vanish from the
    // registers but still count in the checksum, while the two packets after it shape the final
    // state.
    const std::vector<std::vector<u32>> stream = {
        Packet(Op::SetContextReg, {0x200, 0x70}),
        Packet(Op::SetShReg, {0x8, 0x100, 0x0}),
        Packet(Op::ClearState, {0}),
        Packet(Op::SetUconfigReg, {0x242, 4}),
        Packet(Op::DrawIndexAuto, {3, 2}),
    };
    auto a = DefaultRegs();
    auto b = DefaultRegs();
    u64 checksum_a = 0;
    u64 checksum_b = 0;
    for (const auto& packet : stream) {
        Apply(*a, packet, checksum_a, nullptr);
    }
    RegDirty dirty;
    // The second file gets the same packets with dirty tracking switched on. The equal results
    // below show that tracking changes neither the registers nor the checksum.
    for (const auto& packet : stream) {
        Apply(*b, packet, checksum_b, &dirty);
    }
    EXPECT_EQ(a->reg_array, b->reg_array);
    EXPECT_EQ(checksum_a, checksum_b);
    EXPECT_EQ(b->primitive_type, PrimitiveType::TriangleList);

    // The sequence matters, not only the final state.
    u64 checksum_c = 0;
    auto c = DefaultRegs();
    // Replays the same packets backwards. A plain sum or xor of the words would give the same
    // checksum for both orders; the fold must not.
    for (auto it = stream.rbegin(); it != stream.rend(); ++it) {
        Apply(*c, *it, checksum_c, nullptr);
    }
    EXPECT_NE(checksum_c, checksum_a);
}

// The register file followed by memory that does not belong to it.
struct GuardedRegs {
    static constexpr u32 Guard = 0xA5A5A5A5;
    Regs regs;
    // Must stay declared directly behind regs, because members are laid out in declaration order
    // and an overrun of the file has to land here. Its 64 words are more than the longest overrun
    // tried below.
    std::array<u32, 64> guard;

    GuardedRegs() {
        regs.SetDefaults();
        guard.fill(Guard);
    }
    bool GuardIntact() const {
        for (u32 word : guard) {
            if (word != Guard) {
                return false;
            }
        }
        return true;
    }
};

TEST(RegsApply, RegisterPacketsNeverWritePastTheFile) {
    struct Case {
        Op opcode;
        u32 base;
    };
    for (const Case c : {Case{Op::SetConfigReg, 0x2000}, Case{Op::SetShReg, 0x2C00},
                         Case{Op::SetContextReg, 0xA000}, Case{Op::SetUconfigReg, 0xC000}}) {
        // Offset that makes base + offset the last valid register; the file's end is the same for
        // the four packet types, only the offset to it differs.
        const u32 last_offset = Regs::NumRegs - 1 - c.base;
        const auto file = std::make_unique<GuardedRegs>();
        RegDirty dirty;
        u64 checksum = 0;

        // A value for the last register fits.
        Apply(file->regs, Packet(c.opcode, {last_offset, 0x11}), checksum, &dirty);
        EXPECT_EQ(file->regs.reg_array[Regs::NumRegs - 1], 0x11u);
        EXPECT_EQ(MarkedBlocks(dirty), std::vector<u32>{RegDirty::NumBlocks - 1});

        // Eight values from two before the end: two are written, the rest are cut off.
        testing::internal::CaptureStderr();
        // The braces make a vector with one element holding the offset; parentheses would create
        // that many zeros instead. The values then go to the last two registers, 0x100 and 0x101,
        // and the other six must be dropped before they reach the guard.
        std::vector<u32> body{last_offset - 1};
        for (u32 i = 0; i < 8; ++i) {
            body.push_back(0x100 + i);
        }
        Apply(file->regs, Packet(c.opcode, body), checksum, &dirty);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(file->regs.reg_array[Regs::NumRegs - 2], 0x100u);
        EXPECT_EQ(file->regs.reg_array[Regs::NumRegs - 1], 0x101u);
        EXPECT_TRUE(file->GuardIntact());
        EXPECT_NE(log.find("past the end of the register file"), std::string::npos) << log;

        // A register offset far beyond the file writes nothing at all.
        const auto before = std::make_unique<Regs>(file->regs);
        testing::internal::CaptureStderr();
        Apply(file->regs, Packet(c.opcode, {0xFFFF, 1, 2, 3, 4}), checksum, &dirty);
        // The text is not checked, but the capture still has to be ended before another can start,
        // and this keeps the expected error out of the test output.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(file->regs.reg_array, before->reg_array);
        EXPECT_TRUE(file->GuardIntact());
        // The cut-off writes leave only the last block marked, so the marks stay within the file
        // as well.
        EXPECT_EQ(MarkedBlocks(dirty), std::vector<u32>{RegDirty::NumBlocks - 1});
    }
}

TEST(RegsApply, DispatchStateWritesStayInTheRecord) {
    struct Guarded {
        ComputeProgram program;
        std::array<u32, 16> guard;
    };
    auto state = std::make_unique<Guarded>();
    std::memset(&state->program, 0, sizeof(state->program));
    state->guard.fill(0xA5A5A5A5);

    std::vector<u32> user_data(16);
    for (u32 i = 0; i < 16; ++i) {
        user_data[i] = 0x100 + i;
    }
    // Offsets here count from the start of the compute record, not of the register file. User data
    // begins at 0x40, and the return value is the number of registers written.
    EXPECT_EQ(WriteRegisters(state->program, 0x40, user_data), 16u);
    EXPECT_EQ(state->program.user_data[0], 0x100u);
    EXPECT_EQ(state->program.user_data[15], 0x10Fu);
    EXPECT_EQ(WriteRegisters(state->program, 1, std::vector<u32>{8, 4, 2}), 3u);
    EXPECT_EQ(state->program.dim_x, 8u);
    EXPECT_EQ(state->program.dim_z, 2u);

    testing::internal::CaptureStderr();
    // 0x4E is user_data[14], so only two of the sixteen values fit before the record ends. An
    // offset equal to NumRegs is already outside and returns 0, so the check has to include
    // equality.
    EXPECT_EQ(WriteRegisters(state->program, 0x4E, user_data), 2u);
    EXPECT_EQ(WriteRegisters(state->program, ComputeProgram::NumRegs, user_data), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("past the end of the dispatch state"), std::string::npos) << log;
    EXPECT_EQ(state->program.user_data[14], 0x100u);
    EXPECT_EQ(state->program.user_data[15], 0x101u);
    for (u32 word : state->guard) {
        EXPECT_EQ(word, 0xA5A5A5A5u);
    }
}

TEST(RegsAccessors, StagesAndGeometryOutput) {
    using Stages = ShaderStageEnable::VgtStages;
    struct Case {
        Stages stages;
        std::array<bool, 6> enabled; // pixel, vertex, geometry, export, hull, local
    };
    const Case cases[] = {
        {Stages::Vs, {true, true, false, false, false, false}},
        {Stages::LsHs, {true, true, false, false, true, true}},
        {Stages::EsGs, {true, true, true, true, false, false}},
        {Stages::LsHsEsGs, {true, true, true, true, true, true}},
    };
    for (const Case& c : cases) {
        ShaderStageEnable enable{};
        enable.raw = static_cast<u32>(c.stages);
        // Stage numbers follow the order of the enabled array, from pixel at 0 to local at 5.
        // Pixel and vertex are on in the four combinations; the others depend on them.
        for (u32 stage = 0; stage < 6; ++stage) {
            EXPECT_EQ(enable.IsStageEnabled(stage), c.enabled[stage])
                << std::hex << enable.raw << " stage " << stage;
        }
    }

    GsOutPrimitiveType out{};
    // Packs one type per stream: 2, 1, 0 and 2 from bits 0, 8, 16 and 22. With
    // unique_type_per_stream clear, the type of stream 0 applies to the four streams and the rest
    // is ignored.
    out.raw = 2u | (1u << 8) | (0u << 16) | (2u << 22);
    for (u32 stream = 0; stream < 4; ++stream) {
        EXPECT_EQ(out.GetPrimitiveType(stream), GsOutputPrimitiveType::TriangleStrip);
    }
    // Setting the flag changes the answer without touching the packed types: stream 1 now reads
    // its own 1 and stream 2 its own 0.
    out.unique_type_per_stream = 1;
    EXPECT_EQ(out.GetPrimitiveType(1), GsOutputPrimitiveType::LineStrip);
    EXPECT_EQ(out.GetPrimitiveType(2), GsOutputPrimitiveType::PointList);
    EXPECT_EQ(out.GetPrimitiveType(3), GsOutputPrimitiveType::TriangleStrip);

    EXPECT_EXIT((void)out.GetPrimitiveType(4), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT((void)ShaderStageEnable{}.IsStageEnabled(6), testing::ExitedWithCode(23),
                "Unreachable code!");
    // A zeroed depth buffer has no valid depth format, so there is no pixel size to multiply by
    // and the call asserts. Callers need a valid depth buffer first.
    DepthBuffer no_depth{};
    EXPECT_EXIT((void)no_depth.GetDepthSliceSize(), testing::ExitedWithCode(23),
                "Assertion Failed!");
}

TEST(RegDirty, MarkCoversTheBlocksOfARange) {
    struct Case {
        u32 reg;
        u32 count;
        std::vector<u32> blocks;
    };
    // A range covers reg up to reg + count - 1, so 31 with count 2 touches registers 31 and 32 and
    // therefore blocks 0 and 1. A count of zero or a start at NumRegs marks nothing. The last row
    // would overflow if reg + count were computed in 32 bits without clamping the count first.
    const Case cases[] = {
        {0xA000, 0, {}},
        {Regs::NumRegs, 4, {}},
        {31, 1, {0}},
        {31, 2, {0, 1}},
        {32, 32, {1}},
        {32, 33, {1, 2}},
        {Regs::NumRegs - 1, 0xFFFFFFFF, {RegDirty::NumBlocks - 1}},
    };
    for (const Case& c : cases) {
        RegDirty dirty;
        dirty.Mark(c.reg, c.count);
        EXPECT_EQ(MarkedBlocks(dirty), c.blocks) << c.reg << "+" << c.count;
    }

    auto regs = DefaultRegs();
    RegDirty dirty;
    // MarkField finds the register from the field's position inside the file, so the field must
    // belong to the Regs object passed with it. Color buffers are 15 registers apart: 0xA318 + 7 *
    // 15 + 12 = 0xA38D, which lies in block 1308.
    dirty.MarkField(*regs, regs->color_buffers[7].clear_word1);
    EXPECT_EQ(MarkedBlocks(dirty), std::vector<u32>{(0xA318 + 7 * 15 + 12) / 32});
    dirty.reset = true;
    dirty.Clear();
    EXPECT_TRUE(dirty.blocks.none());
    EXPECT_FALSE(dirty.reset);
}

TEST(RegsAccessors, ProgramsClipAndTargets) {
    auto regs = DefaultRegs();
    // The position in this array is the stage number. The loop compares pointers, so it proves
    // which program is returned and that it is not a copy.
    const ShaderProgram* programs[] = {&regs->ps_program, &regs->vs_program, &regs->gs_program,
                                       &regs->es_program, &regs->hs_program, &regs->ls_program};
    for (u32 stage = 0; stage < 6; ++stage) {
        EXPECT_EQ(regs->ProgramForStage(stage), programs[stage]);
    }
    EXPECT_EQ(regs->ProgramForStage(6), nullptr);

    // Shader program fields at their bits: address in registers 0-1, settings in 2-3.
    regs->reg_array[0x2C48] = 0x89ABCDEF;
    // Only the low 8 bits extend the address, so 0xFF12 contributes 0x12 above the 32 bits of the
    // previous register.
    regs->reg_array[0x2C49] = 0xFF12;
    regs->reg_array[0x2C4A] = (5u << 0) | (3u << 24);
    // The three values share one word: scratch_en at bit 0, the user register count from bit 1 and
    // oc_lds_en at bit 7.
    regs->reg_array[0x2C4B] = 1u | (9u << 1) | (1u << 7);
    regs->reg_array[0x2C4C + 15] = 42;
    const ShaderProgram& vs = *regs->ProgramForStage(1);
    EXPECT_EQ(vs.address.Value(), 0x12'89AB'CDEFull);
    EXPECT_EQ(vs.settings.num_vgprs.Value(), 5u);
    EXPECT_EQ(vs.settings.vgpr_comp_cnt.Value(), 3u);
    EXPECT_TRUE(vs.settings.scratch_en.Value());
    EXPECT_EQ(vs.settings.num_user_regs.Value(), 9u);
    EXPECT_TRUE(vs.settings.oc_lds_en.Value());
    EXPECT_EQ(vs.user_data[15], 42u);

    // Compute registers: thread counts and settings.
    regs->reg_array[0x2E07] = 64 | (3u << 16);
    // Both fields are filled next to each other's gaps, tgid_enable from bit 7 and lds_dwords from
    // bit 15; 0x1FF checks that the latter is nine bits wide.
    regs->reg_array[0x2E13] = (5u << 7) | (0x1FFu << 15);
    EXPECT_EQ(regs->cs_program.num_thread_x.full, 64u);
    EXPECT_EQ(regs->cs_program.num_thread_x.partial, 3u);
    EXPECT_EQ(regs->cs_program.settings.tgid_enable.Value(), 5u);
    EXPECT_EQ(regs->cs_program.settings.lds_dwords.Value(), 0x1FFu);

    // Clipping is off by default (clip_disable) and for rectangle lists.
    EXPECT_TRUE(regs->IsClipDisabled());
    regs->clipper_control.raw = 0;
    EXPECT_FALSE(regs->IsClipDisabled());
    // The clip_disable bit is still 0 here, so the primitive type alone turns clipping off.
    regs->primitive_type = PrimitiveType::RectList;
    EXPECT_TRUE(regs->IsClipDisabled());

    ColorBuffer& cb = regs->color_buffers[0];
    // Base addresses are stored in units of 256 bytes, so 0x123456 stands for 0x12345600, and the
    // CMASK base 0x10 for 0x1000.
    cb.base_address = 0x123456;
    cb.view.raw = 0x1AB;
    cb.attrib.raw = 2u << 15;
    cb.cmask_base_address = 0x10;
    EXPECT_EQ(cb.Address(), 0x12345600u);
    cb.info.raw = 1u << 7; // linear general
    // In the linear general mode the low 8 bits of view supply the byte offset that the 256-byte
    // unit cannot express: 0x1AB adds 0xAB, and its bit 8 is left out.
    EXPECT_EQ(cb.Address(), 0x123456ABu);
    EXPECT_EQ(cb.CmaskAddress(), 0x1000u);
    EXPECT_EQ(cb.NumSamples(), 4u);
    cb.info.raw = 6u << 8;
    EXPECT_EQ(cb.GetFixedNumberFormat(), NumberFormat::Srgb);
    cb.info.raw = 4u << 8;
    EXPECT_EQ(cb.GetFixedNumberFormat(), NumberFormat::Uint);

    DepthBuffer& db = regs->depth_buffer;
    EXPECT_FALSE(db.DepthValid());
    // Format 3 is Z32Float, and the sample field is a power of two: 2 means 1 << 2 = 4 samples.
    // The color buffer's attrib word above uses the same encoding.
    db.z_info.raw = 3 | (2u << 2);
    db.z_read_base = 0x100;
    EXPECT_TRUE(db.DepthValid());
    EXPECT_EQ(db.z_info.format.Value(), DepthBuffer::ZFormat::Z32Float);
    EXPECT_EQ(db.NumSamples(), 4u);
    EXPECT_FALSE(db.StencilValid());
    db.depth_slice.raw = 99; // 100 tiles of 64 pixels, 4 bytes each, 4 samples
    EXPECT_EQ(db.GetDepthSliceSize(), 100u * 64 * 4 * 4);
    db.z_info.raw = 1; // Z16, 1 sample
    EXPECT_EQ(db.GetDepthSliceSize(), 100u * 64 * 2);
    // The field from bit 13 holds the last slice, inclusive, so 5 with a start of 0 means six
    // slices.
    regs->depth_view.raw = 5u << 13;
    EXPECT_EQ(regs->depth_view.NumSlices(), 6u);
}

} // namespace
} // namespace regs_test
} // namespace AmdGpu

namespace AmdGpu {
namespace regs_test {
namespace {

// Several fields of one register written one after another, in a function the optimiser sees
// whole: every write must reach the word (field writes were once dropped at -O2, leaving only
// the last field's bits).
__attribute__((noinline)) void WriteBlendFields(Regs& regs, u32 k) {
    using Factor = BlendControl::BlendFactor;
    using Func = BlendControl::BlendFunc;
    // Indexed with the run-time argument k, so the function compiled on its own cannot turn the
    // writes into one constant.
    static constexpr Factor factors[] = {Factor::One, Factor::SrcAlpha, Factor::SrcColor};
    auto& cb = regs.color_buffers[0];
    cb.info.format = k == 0 ? DataFormat::Format32_32_32_32 : DataFormat::Format8_8_8_8;
    auto& blend = regs.blend_control[0];
    // Sets the whole word to a known start, since the field writes below change only their own
    // bits and the caller has not called SetDefaults.
    blend.raw = 0;
    blend.enable = 1;
    blend.color_src_factor = factors[k % 3];
    blend.color_dst_factor = Factor::One;
    blend.color_func = Func::Add;
    blend.alpha_src_factor = Factor::One;
    blend.alpha_dst_factor = Factor::Zero;
    blend.alpha_func = Func::Add;
}

TEST(RegsBitFields, SuccessiveFieldWritesAllReachTheWord) {
    auto regs = std::make_unique<Regs>();
    WriteBlendFields(*regs, 0);
    const auto& blend = regs->blend_control[0];
    EXPECT_TRUE(blend.enable.Value());
    EXPECT_EQ(blend.color_src_factor.Value(), BlendControl::BlendFactor::One);
    EXPECT_EQ(blend.color_dst_factor.Value(), BlendControl::BlendFactor::One);
    EXPECT_EQ(blend.alpha_src_factor.Value(), BlendControl::BlendFactor::One);
    EXPECT_EQ(blend.alpha_dst_factor.Value(), BlendControl::BlendFactor::Zero);
    // enable (bit 30), colour source One (bits 0-4), colour destination One (bits 8-12), alpha
    // source One (bits 16-20); the functions and the alpha destination are zero.
    EXPECT_EQ(blend.raw, 0x40010101u);
}

} // namespace
} // namespace regs_test
} // namespace AmdGpu

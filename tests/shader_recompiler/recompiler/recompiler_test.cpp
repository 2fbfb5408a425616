// The recompiler entry on whole assembled programs: the dumps it asks for and their order, the
// conditional passes, the guest-reads callback, failure reporting and pool reuse.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assembled_cases.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "translate_fixture.h"
#include "video_core/amdgpu/resource.h"

namespace recompiler_test {
namespace {

using namespace Shader;

// A 32-bit float buffer V# of `records` elements at `address`, stride 4.
std::array<u32, 4> FloatBuffer(u64 address, u32 records) {
    // Value-initialised first, so each field of the descriptor not assigned below stays zero.
    AmdGpu::Buffer sharp{};
    sharp.base_address.Assign(address);
    sharp.stride.Assign(4);
    sharp.num_records.Assign(records);
    sharp.dst_sel_x.Assign(AmdGpu::CompSwizzle::Red);
    sharp.dst_sel_y.Assign(AmdGpu::CompSwizzle::Green);
    sharp.dst_sel_z.Assign(AmdGpu::CompSwizzle::Blue);
    sharp.dst_sel_w.Assign(AmdGpu::CompSwizzle::Alpha);
    sharp.num_format.Assign(AmdGpu::NumberFormat::Float);
    sharp.data_format.Assign(AmdGpu::DataFormat::Format32);
    std::array<u32, 4> words{};
    // Copies the descriptor's bit layout into the dwords a shader would find in user data. The
    // array holds 16 bytes, so the copy is in bounds only while the descriptor is no larger than
    // four dwords.
    std::memcpy(words.data(), &sharp, sizeof(sharp));
    return words;
}

// Holds the inputs of a compute translation as fields, which a test changes before it calls
// Translate. The blocks of a returned program live in the pools, so a program must be examined
// before the next translation with the same pools.
class RecompilerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The threadsafe style runs the test binary again for a death test's child instead of
        // carrying on from a bare fork, which matters if other threads exist by then.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    // User data dwords 0-3 hold the input V# and dwords 4-7 the output V#, which is why
    // num_user_data is 8.
    RecompilerTest() {
        const auto in = FloatBuffer(0x10000, 64);
        const auto out = FloatBuffer(0x20000, 64);
        std::copy(in.begin(), in.end(), user_data.begin());
        std::copy(out.begin(), out.end(), user_data.begin() + 4);
        runtime_info.hw.cs.workgroup_size = {64, 1, 1};
        runtime_info.props.num_allocated_vgprs = 8;
        runtime_info.props.num_user_data = 8;
        profile.support_float64 = true;
    }

    // Reads hash, user_data, profile and runtime_info at the time of the call, so changes to them
    // must come first. Each call replaces info, which ends the life of the previous one; the new
    // one stays in the fixture for checks after the return.
    IR::Program Translate(std::string_view label, Pools& with, const std::function<void()>& done = {}) {
        info = std::make_unique<Info>(HwStage::Compute, SwStage::Compute,
                                      ShaderParams{user_data, cases.Words(label), hash});
        return TranslateProgram(cases.Words(label), with, *info, runtime_info, profile, done);
    }

    GcnTest::AssembledCases cases{"recompile"};
    std::array<u32, NumShaderUserData> user_data{};
    u64 hash = 0x5EED0001;
    std::unique_ptr<Info> info;
    RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    Profile profile{};
    Pools pools;
};

// An empty file and one that can't be opened both give an empty string, so a caller that cares
// must check existence first, as the dump test does.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(RecompilerTest, WritesFourDumpPairsInPassOrder) {
    // The hash becomes part of the file names: padded to 18 characters with its 0x, 0xD0D0 gives
    // cs_0x000000000000d0d0.irprogram.txt for the empty prefix.
    hash = 0xD0D0;
    const std::filesystem::path dumps =
        Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    // Files left by an earlier run would upset the count of eight below and could satisfy the
    // existence checks by themselves.
    std::filesystem::remove_all(dumps);
    const IR::Program program = Translate("add_one", pools);

    const std::array<std::string, 4> prefixes{"pre-res-discover.", "pre-res-patch.", "pre-lower-phi.", ""};
    std::vector<std::string> ir_texts;
    std::vector<std::string> asl_texts;
    // The earliest possible time, so the first file passes the order check.
    auto previous = std::filesystem::file_time_type::min();
    for (const std::string& prefix : prefixes) {
        for (const char* kind : {"irprogram", "asl"}) {
            const auto path = dumps / fmt::format("cs_{:#018x}.{}{}.txt", hash, prefix, kind);
            ASSERT_TRUE(std::filesystem::exists(path)) << path;
            const auto written = std::filesystem::last_write_time(path);
            // Equal times are accepted because two files written in quick succession can get the
            // same timestamp. The loops visit the files in the expected order of writing:
            // irprogram before asl within each prefix.
            EXPECT_LE(previous, written) << path;
            previous = written;
            (std::string_view{kind} == "asl" ? asl_texts : ir_texts).push_back(ReadFile(path));
        }
    }
    // Four prefixes times two kinds make 8; a ninth file, such as a dump from an unexpected stage,
    // fails here though the loops above would miss it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dumps}, {}), 8);

    // Before discovery the formatted load still carries its V#; resource patching gives it its
    // record number; the lowering to raw accesses comes before the phi lowering.
    EXPECT_NE(ir_texts[0].find("LoadBufferFormatF32"), std::string::npos) << ir_texts[0];
    EXPECT_NE(ir_texts[1].find("LoadBufferFormatF32"), std::string::npos) << ir_texts[1];
    EXPECT_EQ(ir_texts[2].find("LoadBufferFormatF32"), std::string::npos) << ir_texts[2];
    EXPECT_EQ(ir_texts[3].find("LoadBufferFormatF32"), std::string::npos) << ir_texts[3];
    // Only the final program is structured.
    EXPECT_TRUE(asl_texts[0].empty());
    EXPECT_TRUE(asl_texts[1].empty());
    EXPECT_TRUE(asl_texts[2].empty());
    EXPECT_FALSE(asl_texts[3].empty());
    EXPECT_FALSE(program.syntax_list.empty());
    EXPECT_EQ(info->buffers.size(), 2u);
}

// Looks at arguments as well as results: an F64 immediate has no instruction of its own, so only
// the instruction that uses it reveals it.
bool HasF64(const IR::Program& program) {
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (inst.Type() == IR::Type::F64) {
                return true;
            }
            for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                if (inst.Arg(i).Type() == IR::Type::F64) {
                    return true;
                }
            }
        }
    }
    return false;
}

TEST_F(RecompilerTest, LowersDoublesOnlyWithoutHostSupport) {
    profile.support_float64 = true;
    // The temporary program is inspected within this statement, before the next translation takes
    // over the pools.
    EXPECT_TRUE(HasF64(Translate("doubles", pools)));
    profile.support_float64 = false;
    EXPECT_FALSE(HasF64(Translate("doubles", pools)));
}

TEST_F(RecompilerTest, CallsGuestReadsDoneOnceWhenSet) {
    int calls = 0;
    const IR::Program program = Translate("add_one", pools, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(program.blocks.empty());
    // An empty callback is skipped.
    EXPECT_FALSE(Translate("add_one", pools).blocks.empty());
}

TEST_F(RecompilerTest, LogsEveryUntranslatableInstructionBeforeStopping) {
    // Runs in a child process that must exit with code 23. The pattern needs both instruction
    // names in this order, then the final message, with any lines between, so stopping at the
    // first bad instruction would not match.
    EXPECT_EXIT((void)Translate("untranslatable", pools), ::testing::ExitedWithCode(23),
                "DS_MIN_RTN_I32(.|\n)*BUFFER_ATOMIC_SUB_X2(.|\n)*Shader translation has failed");
}

TEST_F(RecompilerTest, WarnsOnceWhenTheFirstInstructionIsUnusual) {
    ::testing::internal::CaptureStderr();
    const IR::Program program = Translate("no_token", pools);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string warning = "First instruction is not s_mov_b32 vcc_hi, #imm";
    const auto first = log.find(warning);
    // Must be an assertion that ends the test: with npos, first + 1 would wrap to 0 and the next
    // search would start from the beginning.
    ASSERT_NE(first, std::string::npos) << log;
    // Searching from one character past the first match finds only a second copy of the warning.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
    EXPECT_EQ(program.ins_list.size(), 2u);

    ::testing::internal::CaptureStderr();
    (void)Translate("add_one", pools);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find(warning), std::string::npos);
}

// Every block and instruction of a program, by address.
std::set<const void*> Objects(const IR::Program& program) {
    // The addresses are only compared, not followed, so a set remains usable after the pools have
    // been reused.
    std::set<const void*> out;
    for (const IR::Block* block : program.blocks) {
        out.insert(block);
        for (const IR::Inst& inst : *block) {
            out.insert(&inst);
        }
    }
    return out;
}

TEST_F(RecompilerTest, SecondTranslationReusesThePoolsFromTheStart) {
    // The temporary program is gone by the end of this statement, and only its addresses are kept
    // for the comparison.
    const std::set<const void*> first = Objects(Translate("add_one", pools));
    const std::size_t block_room = pools.block_pool.Capacity();
    const std::size_t inst_room = pools.inst_pool.Capacity();
    // The same program again: the pools were emptied before anything new was made in them, so
    // every object lands where its predecessor was and no room is added.
    const std::set<const void*> second = Objects(Translate("add_one", pools));
    EXPECT_EQ(first, second);
    EXPECT_EQ(pools.block_pool.Capacity(), block_room);
    EXPECT_EQ(pools.inst_pool.Capacity(), inst_room);
}

// Whether some FPMul32 of the program multiplies by 1 + 2^-16.
bool ScalesByInterpolationFix(const IR::Program& program) {
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() != IR::Opcode::FPMul32) {
                continue;
            }
            for (std::size_t i = 0; i < 2; ++i) {
                // The constant is 1 + 1/65536, which a float holds exactly, so == is reliable.
                // Both operands are tried because the factor may stand on either side, and
                // IsImmediate comes first so that F32 is read from immediates only.
                if (inst.Arg(i).IsImmediate() && inst.Arg(i).F32() == 1.0000152587890625f) {
                    return true;
                }
            }
        }
    }
    return false;
}

TEST_F(RecompilerTest, IntegerInterpolationFixOnlyForFragmentStagesThatNeedIt) {
    RuntimeInfo fragment_info{SwStage::Fragment, HwStage::Fragment};
    auto& fs = fragment_info.hw.fs;
    fs.addr_flags.persp_center_ena.Assign(1);
    // Copied after the bit is set above, so the enabled inputs equal the addressed ones.
    fs.en_flags = fs.addr_flags;
    fs.num_inputs = 1;
    fs.color_buffers[0].export_format = AmdGpu::ShaderExportFormat::ABGR_32;
    const auto translate = [&](bool needs_fix) {
        profile.needs_integer_interpolation_fix = needs_fix;
        info = std::make_unique<Info>(HwStage::Fragment, SwStage::Fragment,
                                      ShaderParams{user_data, cases.Words("interp_to_int"), hash});
        // Each run gets its own copy, so nothing the translation changes in it can reach the
        // second run and the two differ only in the profile flag.
        RuntimeInfo runtime = fragment_info;
        return ScalesByInterpolationFix(
            TranslateProgram(cases.Words("interp_to_int"), pools, *info, runtime, profile));
    };
    EXPECT_TRUE(translate(true));
    EXPECT_FALSE(translate(false));
}

TEST(GenerateBlocksTest, TakesBlockNodesInListOrder) {
    Pools pools;
    // Created a first but listed b first, so the expected {b, a} can come only from list order and
    // not from creation order.
    IR::Block* const a = pools.block_pool.Create(pools.inst_pool);
    IR::Block* const b = pools.block_pool.Create(pools.inst_pool);
    IR::AbstractSyntaxList list(4);
    list[0].type = IR::AbstractSyntaxNode::Type::Block;
    list[0].data.block = b;
    // This node and the Return node get no block; a result with more than two entries would mean
    // that they were not skipped.
    list[1].type = IR::AbstractSyntaxNode::Type::Loop;
    list[2].type = IR::AbstractSyntaxNode::Type::Block;
    list[2].data.block = a;
    list[3].type = IR::AbstractSyntaxNode::Type::Return;
    EXPECT_EQ(GenerateBlocks(list), (IR::BlockList{b, a}));
}

} // namespace
} // namespace recompiler_test

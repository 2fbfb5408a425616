// The recompiler entry runs the tessellation rewrites by stage: hull and domain programs leave it
// with their LDS traffic turned into control-point and patch accesses, while the same code as a
// vertex stage keeps its LDS accesses. The tessellation constants lie in mapped guest memory.
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/test_util.h"

namespace stages_test {
namespace {

using namespace Shader;

// The low dword is 0 and the high one is 0x20, so a program finds the constants only if both
// halves of the pointer reach it.
constexpr VAddr ConstantsAt = 0x2000000000ULL;

// A file that cannot be opened gives an empty vector rather than an error, and bytes after the
// last whole dword are dropped: 10 bytes give 2 words.
std::vector<u32> Words(const std::string& name) {
    std::ifstream file(std::string{STAGE_CASES_DIR} + "/" + name + ".bin", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

class RecompilerStages : public MemoryTest {
protected:
    void SetUp() override {
        MemoryTest::SetUp();
        // The page has to be mapped before the copy below, which writes straight through the guest
        // address as a host pointer.
        map_direct_at(ConstantsAt, kPage, kRW | kProtGpuRead);
        // ls_stride 48, hs_cp_stride 32, 2 patches, output base 256, patch constants at 1024.
        const TessellationDataConstantBuffer constants{48, 32, 2, 256, 64, 1024, 128, 1.5f, 7};
        std::memcpy(reinterpret_cast<void*>(ConstantsAt), &constants, sizeof(constants));
        // The pointer occupies user data dwords 4 and 5, and the hull and domain cases expect the
        // pass to report that 4 as tess_consts_dword_offset.
        user_data[4] = static_cast<u32>(ConstantsAt);
        user_data[5] = static_cast<u32>(ConstantsAt >> 32);
    }

    // Opcode counts of the translated program.
    std::map<IR::Opcode, int> Translate(const std::vector<u32>& code, SwStage sw, HwStage hw,
                                        Info& info) {
        RuntimeInfo runtime{sw, hw};
        runtime.props.num_user_data = 8;
        runtime.props.num_allocated_vgprs = 16;
        // Only the hull program gets control-stage parameters; the domain and vertex runs keep
        // whatever RuntimeInfo starts with.
        if (sw == SwStage::TessellationControl) {
            runtime.sw.tcs.num_threads = 3;
            runtime.sw.tcs.num_input_control_points = 3;
            runtime.sw.tcs.tess_type = AmdGpu::TessellationType::Triangle;
        }
        // The call also fills info, so the tests look at its tessellation fields only after
        // Translate has returned.
        const IR::Program program = TranslateProgram(code, pools, info, runtime, Profile{}, {});
        std::map<IR::Opcode, int> counts;
        for (const IR::Block* const block : program.blocks) {
            for (const IR::Inst& inst : *block) {
                ++counts[inst.GetOpcode()];
            }
        }
        // An opcode that never occurred has no entry, and the callers' operator[] then yields 0,
        // which is why they keep the map non-const.
        return counts;
    }

    std::array<u32, NumShaderUserData> user_data{};
    // One set of pools serves all three translations of the test; nothing here empties it between
    // them.
    Pools pools;
};

TEST_F(RecompilerStages, OnlyHullAndDomainStagesRunTheTessellationRewrites) {
    const std::vector<u32> hull_code = Words("tess_hull");
    const std::vector<u32> domain_code = Words("tess_domain");
    {
        SCOPED_TRACE("hull");
        Info info{HwStage::Hull, SwStage::TessellationControl,
                  ShaderParams{user_data, hull_code, 1}};
        auto counts = Translate(hull_code, SwStage::TessellationControl, HwStage::Hull, info);
        // Counts cannot be negative, so a sum of 0 proves that neither opcode is left.
        EXPECT_EQ(counts[IR::Opcode::LoadSharedU32] + counts[IR::Opcode::WriteSharedU32], 0);
        EXPECT_EQ(counts[IR::Opcode::StoreBufferU32] + counts[IR::Opcode::StoreBufferU32x2], 0);
        EXPECT_EQ(counts[IR::Opcode::GetTessGenericAttribute], 1);
        EXPECT_EQ(counts[IR::Opcode::SetTcsGenericAttribute], 1);
        EXPECT_EQ(counts[IR::Opcode::SetPatch], 4); // one patch constant, three factors
        // The base stays at Max while the offset is 4: the constants' address comes directly from
        // user data, not from a table that another pointer leads to.
        EXPECT_EQ(info.tess_consts_ptr_base, IR::ScalarReg::Max);
        EXPECT_EQ(info.tess_consts_dword_offset, 4);
    }
    {
        SCOPED_TRACE("domain");
        Info info{HwStage::Vertex, SwStage::TessellationEval,
                  ShaderParams{user_data, domain_code, 2}};
        auto counts = Translate(domain_code, SwStage::TessellationEval, HwStage::Vertex, info);
        EXPECT_EQ(counts[IR::Opcode::LoadSharedU32] + counts[IR::Opcode::LoadSharedU64], 0);
        // These two attribute reads and the one patch read take the place of the LDS loads that
        // the vertex run below still shows.
        EXPECT_EQ(counts[IR::Opcode::GetTessGenericAttribute], 2);
        EXPECT_EQ(counts[IR::Opcode::GetPatch], 1);
        EXPECT_EQ(info.tess_consts_dword_offset, 4);
    }
    {
        SCOPED_TRACE("the domain code as a vertex stage");
        Info info{HwStage::Vertex, SwStage::Vertex, ShaderParams{user_data, domain_code, 3}};
        // The words are the same as in the domain run and only the software stage differs, so a
        // change in the counts can come from nothing but the stage.
        auto counts = Translate(domain_code, SwStage::Vertex, HwStage::Vertex, info);
        EXPECT_EQ(counts[IR::Opcode::LoadSharedU32] + counts[IR::Opcode::LoadSharedU64], 2);
        EXPECT_EQ(counts[IR::Opcode::GetTessGenericAttribute], 0);
        EXPECT_EQ(counts[IR::Opcode::GetPatch], 0);
        // With no rewrite run, the offset still has the value that stands for no constants found.
        EXPECT_EQ(info.tess_consts_dword_offset, -1);
    }
}

} // namespace
} // namespace stages_test

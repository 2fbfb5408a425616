// The append idiom as the guest writes it, assembled by LLVM's AMDGPU assembler and translated by
// the front end: the slots before resource patching (one append per subgroup plus the lane
// counts) equal the slots after (one atomic per invocation).
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assembled_cases.h"
#include "interpreter.h"
#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {
namespace append_assembled_test {
namespace {

std::vector<u32> Words(const std::string& name) {
    std::ifstream file(std::string{RING_CASES_DIR} + "/" + name + ".bin", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::multiset<u32> Slots(const Interp::Result& result) {
    std::multiset<u32> slots;
    for (const auto& [key, value] : result.outputs.attributes) {
        slots.insert(value);
    }
    return slots;
}

TEST(AppendAssembled, SlotsSurvivePatching) {
    Shader::IR::Test::ProgramFixture f;
    RuntimeInfo runtime{SwStage::Compute, HwStage::Compute};
    runtime.props.num_allocated_vgprs = 16;
    const Profile profile{};
    // An entry block that sets EXEC, then the guest's block, then the slot written out.
    Block* const entry = f.AddBlock();
    Block* const guest = f.AddBlock();
    Block* const tail = f.AddBlock();
    IREmitter ir{*entry};
    ir.SetExec(ir.Imm1(true));
    entry->AddBranch(guest);
    const std::vector<u32> words = Words("append_slot");
    const std::vector<Gcn::GcnInst> insts = GcnTest::Decode(words);
    Gcn::Translator translator{f.info, runtime, profile};
    translator.Translate(guest, 0, Condition::True, insts);
    guest->AddBranch(tail);
    IREmitter out{*tail};
    out.SetAttribute(Attribute::Param0, out.BitCast<F32>(out.GetVectorReg(VectorReg::V2)), 0);
    f.Finish();
    Optimization::SsaRewritePass(f.program);
    f.Finish();
    ASSERT_FALSE(f.info.translation_failed);

    Interp::Inputs inputs;
    inputs.workgroup_size = 64;
    inputs.gds.assign(16, 0);
    inputs.gds[8] = 40; // the counter at dword 2
    const Interp::Result before = Interp::Run(f.program, inputs);
    ASSERT_EQ(before.error, "") << Interp::DumpBlocks(f.program);

    f.info.RefreshFlatBuf();
    Optimization::ResourceDiscoveryList list = Optimization::ResourceDiscoverPass(f.program, profile);
    Optimization::ResourcePatchingPass(f.info, list, profile);
    ASSERT_EQ(f.info.buffers.size(), 1U);
    EXPECT_EQ(f.info.buffers[0].buffer_type, BufferType::GdsBuffer);
    Interp::Inputs after_inputs = inputs;
    after_inputs.buffers = {inputs.gds};
    after_inputs.gds.clear();
    const Interp::Result after = Interp::Run(f.program, after_inputs);
    ASSERT_EQ(after.error, "") << Interp::DumpBlocks(f.program);

    const std::multiset<u32> slots = Slots(before);
    ASSERT_EQ(slots.size(), 64U);
    EXPECT_EQ(*slots.begin(), 40U);
    EXPECT_EQ(*slots.rbegin(), 103U);
    EXPECT_EQ(std::set<u32>(slots.begin(), slots.end()).size(), 64U);
    EXPECT_EQ(Slots(after), slots);
    EXPECT_EQ(after.outputs.buffers.at(0), before.outputs.gds);
}

} // namespace
} // namespace append_assembled_test
} // namespace Shader::IR

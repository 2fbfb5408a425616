// The fixture of the translation tests: the records a translator is built with, a pool of IR
// blocks, and the checks every test ends with.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assembled_cases.h"
#include "ir_text.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"
#include "shader_recompiler/ir/verify.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace GcnTest {

// `text` as a POSIX extended regular expression that matches it literally.
using Shader::IR::Test::Literal;

// The statement ends the process through the assertion path (exit code 23) with `message` in
// the log.
#define EXPECT_TRANSLATION_STOPS(statement, message)                                               \
    EXPECT_EXIT(statement, ::testing::ExitedWithCode(23), ::Shader::IR::Test::Literal(message))

// A translator whose emitter tests can point at a block, to drive the operand layer directly.
class ProbeTranslator : public Shader::Gcn::Translator {
public:
    using Translator::Translator;

    void Into(Shader::IR::Block& block, const Shader::Gcn::GcnInst* inst = nullptr) {
        ir = Shader::IR::IREmitter{block};
        current_inst = inst;
    }
    Shader::IR::IREmitter& Emitter() {
        return ir;
    }
    void SetFetchData(const Shader::Gcn::FetchShaderData& data) {
        fetch_data = data;
    }
};

class TranslateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    explicit TranslateTest(Shader::HwStage hw_stage = Shader::HwStage::Compute,
                           Shader::SwStage sw_stage = Shader::SwStage::Compute)
        : info{hw_stage, sw_stage, Shader::ShaderParams{user_data, {}, 0x1234}},
          runtime_info{sw_stage, hw_stage} {
        runtime_info.props.num_allocated_vgprs = 16;
    }

    void TearDown() override {
        // Every translated block is well formed.
        const std::vector<std::string> problems = Shader::IR::FindProblems(blocks);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    }

    Shader::IR::Block* NewBlock() {
        Shader::IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
        blocks.push_back(block);
        return block;
    }

    std::unique_ptr<ProbeTranslator> MakeTranslator() {
        return std::make_unique<ProbeTranslator>(info, runtime_info, profile);
    }

    // Translates the instructions into a new block and returns it.
    Shader::IR::Block* TranslateBlock(Shader::Gcn::Translator& translator,
                                      std::span<const Shader::Gcn::GcnInst> insts, std::uint32_t pc = 0,
                                      Shader::IR::Condition cond = Shader::IR::Condition::True) {
        Shader::IR::Block* const block = NewBlock();
        translator.Translate(block, pc, cond, insts);
        return block;
    }

    Shader::Pools pools;
    std::array<std::uint32_t, Shader::NumShaderUserData> user_data{};
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Profile profile{};
    Shader::IR::BlockList blocks;
};

} // namespace GcnTest

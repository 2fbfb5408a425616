// Shared helpers of the IR tests: fatal-stop expectations and a pool-backed block factory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {

// `text` as a POSIX extended regular expression that matches it literally.
inline std::string Literal(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (std::string_view{"\\^$.|?*+()[]{}"}.find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The statement ends the process through the fatal stop (exit code 23) and the log shows
// `message`.
#define EXPECT_FATAL(statement, message)                                                           \
    EXPECT_EXIT(statement, ::testing::ExitedWithCode(23),                                          \
                ::Shader::IR::Test::Literal(message))

class IrTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    Block* NewBlock() {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        blocks.push_back(block);
        return block;
    }

    static std::vector<Opcode> Opcodes(const Block& block) {
        std::vector<Opcode> ops;
        for (const Inst& inst : block) {
            ops.push_back(inst.GetOpcode());
        }
        return ops;
    }

    static Inst* At(Block& block, std::size_t index) {
        auto it = block.begin();
        std::advance(it, index);
        return &*it;
    }

    Pools pools;
    BlockList blocks;
};

} // namespace Shader::IR::Test

// A seeded generator of programs shaped like translated shaders: register reads, arithmetic and
// register writes in blocks joined by straight edges, diamonds and loops, with now and then a
// lane operation, a ballot round trip, double arithmetic, a masked bit count, a constant read or
// a formatted buffer access. Shared by the pass benchmark and the pass tests.
#pragma once

#include <random>

#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {

class Generator {
public:
    // `with_memory`: also constant reads through user data and formatted buffer accesses.
    Generator(Shader::Pools& pools_, Program& program_, std::mt19937& rng_,
              bool with_memory_ = true)
            : pools{pools_}, program{program_}, rng{rng_}, with_memory{with_memory_} {}

    void Build() {
        Block* tail = NewBlock();
        Fill(tail);
        const int regions = Pick(4, 12);
        for (int r = 0; r < regions; ++r) {
            switch (Pick(0, 2)) {
            case 0:
                tail = Straight(tail);
                break;
            case 1:
                tail = Diamond(tail);
                break;
            default:
                tail = Loop(tail);
                break;
            }
        }
        IREmitter ir{*tail};
        ir.SetAttribute(Attribute::Param0, ir.GetVectorReg<F32>(VectorReg::V0), 0);
        program.post_order_blocks = PostOrder(program.blocks.front());
    }

private:
    int Pick(int lo, int hi) {
        return std::uniform_int_distribution<int>{lo, hi}(rng);
    }

    Block* NewBlock() {
        return program.blocks.emplace_back(pools.block_pool.Create(pools.inst_pool));
    }

    // Register traffic as the front end emits it: a few reads, arithmetic, a write.
    void Fill(Block* block) {
        IREmitter ir{*block};
        const int steps = Pick(4, 16);
        for (int i = 0; i < steps; ++i) {
            const auto a = static_cast<VectorReg>(Pick(0, 15));
            const auto b = static_cast<ScalarReg>(Pick(0, 15));
            const U32 x = ir.GetVectorReg(a);
            const U32 y = ir.GetScalarReg(b);
            const U32 sum = ir.IAdd(x, y);
            ir.SetScc(ir.ILessThan(sum, x, false));
            ir.SetVectorReg(static_cast<VectorReg>(Pick(0, 15)), sum);
            // Now and then a lane operation, a ballot round trip or double arithmetic.
            switch (Pick(0, 11)) {
            case 0: {
                const U32 written = ir.WriteLane(x, y, ir.Imm32(static_cast<u32>(Pick(0, 3))));
                ir.SetVectorReg(a, ir.ReadLane(written, ir.Imm32(static_cast<u32>(Pick(0, 3)))));
                break;
            }
            case 1:
                ir.SetScc(ir.InverseBallot(ir.Ballot(ir.IEqual(x, y))));
                break;
            case 2: {
                const F64 d = ir.PackDouble2x32(ir.CompositeConstruct(x, y));
                const Value halves = ir.UnpackDouble2x32(F64{ir.FPAdd(d, d)});
                ir.SetVectorReg(a, U32{ir.CompositeExtract(halves, 1)});
                break;
            }
            case 3:
                ir.SetVectorReg(a, ir.MaskedBitCount(x, y, false));
                break;
            case 4: {
                if (!with_memory) {
                    break;
                }
                const Value table = ir.CompositeConstruct(ir.GetUserData(ScalarReg::S2),
                                                          ir.GetUserData(ScalarReg::S3));
                ir.SetVectorReg(a, ir.ReadConst(table, ir.BitwiseAnd(x, ir.Imm32(255U))));
                break;
            }
            case 5: {
                if (!with_memory) {
                    break;
                }
                // A formatted load and store through the V# in user data 4 to 7.
                const Value vsharp = ir.CompositeConstruct(
                    ir.GetUserData(ScalarReg::S4), ir.GetUserData(ScalarReg::S5),
                    ir.GetUserData(ScalarReg::S6), ir.GetUserData(ScalarReg::S7));
                const Value address = ir.CompositeConstruct(x, ir.Imm32(0U), ir.Imm32(0U));
                BufferInstInfo flags{};
                flags.index_enable.Assign(true);
                const Value texel = ir.LoadBufferFormat(vsharp, address, flags);
                ir.SetVectorReg(a, ir.BitCast<U32>(F32{ir.CompositeExtract(texel, 0)}));
                ir.StoreBufferFormat(vsharp, address, texel, flags);
                break;
            }
            default:
                break;
            }
        }
    }

    U1 Condition(Block* block) {
        IREmitter ir{*block};
        return ir.ConditionRef(ir.GetScc());
    }

    Block* Straight(Block* tail) {
        Block* const next = NewBlock();
        tail->AddBranch(next);
        Fill(next);
        return next;
    }

    Block* Diamond(Block* tail) {
        tail->branch_cond = Condition(tail);
        Block* const left = NewBlock();
        Block* const right = NewBlock();
        Block* const join = NewBlock();
        tail->AddBranch(left);
        tail->AddBranch(right);
        Fill(left);
        Fill(right);
        left->AddBranch(join);
        right->AddBranch(join);
        Fill(join);
        return join;
    }

    Block* Loop(Block* tail) {
        Block* const header = NewBlock();
        Block* const body = NewBlock();
        Block* const exit = NewBlock();
        tail->AddBranch(header);
        Fill(header);
        header->branch_cond = Condition(header);
        header->AddBranch(body);
        header->AddBranch(exit);
        Fill(body);
        body->AddBranch(header);
        Fill(exit);
        return exit;
    }

    Shader::Pools& pools;
    Program& program;
    std::mt19937& rng;
    bool with_memory;
};

} // namespace Shader::IR::Test

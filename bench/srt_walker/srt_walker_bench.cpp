// Prints the time of one flat-buffer refresh through a walker of realistic shape (two roots,
// three levels of tables, some dynamic indices) next to a memcpy of as many dwords, measured in
// the same run.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "memory/handlers.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace {

using namespace Shader::IR;
using Clock = std::chrono::steady_clock;

// The address lies above 4 GiB, so both halves of a table pointer matter: the upper dword is 0x20.
// The last child address, for table 30, is 0x1E000 further on and still within the 1 MiB mapping.
constexpr u64 TABLES = 0x2000000000ULL;
constexpr u64 TABLES_SIZE = 1 << 20;
constexpr int ITERATIONS = 200'000;

// Table t lives at TABLES + t * 0x1000; its dwords 0/1 and 2/3 point at tables 2t+1 and 2t+2.
u64 TableAddress(u32 t) {
    return TABLES + u64{t} * 0x1000;
}

// Allocates direct memory, maps it at the fixed address TABLES and fills the tables. Returns false
// if either call fails, and then nothing has been written.
bool MapTables() {
    runtime_memory_reserve();
    int64_t phys = -1;
    if (guest_memory::direct_allocate(0, static_cast<int64_t>(memory_direct_size()), TABLES_SIZE, 0,
                                      0, &phys) != kOk) {
        return false;
    }
    void* at = reinterpret_cast<void*>(TABLES);
    if (guest_memory::direct_map(&at, TABLES_SIZE, kProtCpuRead | kProtCpuWrite | kProtGpuRead,
                                 kMapFixed, phys, 0) != kOk) {
        return false;
    }
    // Fifteen tables make a full binary tree of four levels. Root 0 with three levels reads tables
    // 0 to 6; root 2 reads 2, 5, 6 and 11 to 14.
    for (u32 t = 0; t < 15; ++t) {
        auto* table = reinterpret_cast<u32*>(TableAddress(t));
        for (u32 i = 0; i < 64; ++i) {
            // Gives each dword a value that depends on its table, such as 212 for dword 12 of
            // table 2. The pointers must be written afterwards, as they replace dwords 0 to 3.
            table[i] = t * 100 + i;
        }
        for (u32 c = 0; c < 2; ++c) {
            const u64 child = TableAddress(2 * t + 1 + c);
            table[2 * c] = static_cast<u32>(child);
            table[2 * c + 1] = static_cast<u32>(child >> 32);
        }
    }
    return true;
}

// Reads `table`'s dwords 4 to 11, one at a dynamic index, and recurses into two children for
// `levels` more levels.
void ReadTable(IREmitter& ir, const Value& table, int levels) {
    // The results are unused here, but each call adds a read to the block, and those reads are
    // what the flattening pass finds.
    for (u32 i = 4; i < 12; ++i) {
        (void)ir.ReadConst(table, ir.Imm32(i));
    }
    // The index depends on memory, so it is unknown when the walker is built. In table 0 the
    // selector is 12 and the index (12 + 3) & 31 = 15; the mask keeps it below 32, inside the 64
    // dwords filled.
    const U32 selector = ir.ReadConst(table, ir.Imm32(12U));
    (void)ir.ReadConst(table, ir.BitwiseAnd(ir.IAdd(selector, ir.Imm32(3U)), ir.Imm32(31U)));
    if (levels == 0) {
        return;
    }
    for (u32 c = 0; c < 2; ++c) {
        // Joins the low and high dword of a child pointer, the layout MapTables wrote: dwords 0
        // and 1 for the first child, 2 and 3 for the second.
        const Value child = ir.CompositeConstruct(ir.ReadConst(table, ir.Imm32(2 * c)),
                                                  ir.ReadConst(table, ir.Imm32(2 * c + 1)));
        ReadTable(ir, child, levels - 1);
    }
}

// Each round averages over ITERATIONS calls, which spreads the cost of reading the clock, and the
// fastest of five averages is returned.
template <typename Body>
double BestNanosecondsPerCall(Body&& body) {
    double best = std::numeric_limits<double>::max();
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < ITERATIONS; ++i) {
            body();
        }
        const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
        best = std::min(best, elapsed.count() / ITERATIONS);
    }
    return best;
}

} // Anonymous namespace

int main() {
    // The tables must be mapped before the first RefreshFlatBuf, because the walker reads them at
    // their real addresses.
    if (!MapTables()) {
        std::fprintf(stderr, "cannot map the guest tables\n");
        return 1;
    }
    std::array<u32, Shader::NumShaderUserData> user_data{};
    // Two roots, at S2 and S6: the tree below table 0 and the one below table 2.
    user_data[2] = static_cast<u32>(TableAddress(0));
    user_data[3] = static_cast<u32>(TableAddress(0) >> 32);
    user_data[6] = static_cast<u32>(TableAddress(2));
    user_data[7] = static_cast<u32>(TableAddress(2) >> 32);
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute, {user_data, {}, 1}};
    // Set before the flattening pass and read back after it, when it holds the size the pass
    // arrived at.
    info.srt_info.flattened_bufsize_dw = 16;
    Shader::Pools pools;
    Program program{info};
    Shader::IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
    program.blocks.push_back(block);
    IREmitter ir{*block};
    // These register numbers must match the user_data slots filled above. Two more levels below
    // each root give 1 + 2 + 4 = 7 table reads per root.
    for (const u32 reg : {2U, 6U}) {
        const Value root = ir.CompositeConstruct(ir.GetUserData(static_cast<ScalarReg>(reg)),
                                                 ir.GetUserData(static_cast<ScalarReg>(reg + 1)));
        ReadTable(ir, root, 2);
    }
    // The order is taken once the block holds all its reads, and before the pass runs on the
    // program.
    program.post_order_blocks = PostOrder(block);
    Shader::Optimization::FlattenExtendedUserdataPass(program);
    const u32 dwords = info.srt_info.flattened_bufsize_dw;

    std::vector<u32> source(dwords, 7);
    std::vector<u32> copy(dwords);
    volatile u32 sink = 0;
    const double refresh_ns = BestNanosecondsPerCall([&] {
        info.RefreshFlatBuf();
        // Reading the last dword into a volatile keeps the result in use. The memcpy loop does the
        // same, so both carry this cost.
        sink = info.flattened_ud_buf[dwords - 1];
    });
    const double copy_ns = BestNanosecondsPerCall([&] {
        std::memcpy(copy.data(), source.data(), dwords * sizeof(u32));
        sink = copy[dwords - 1];
    });
    (void)sink;
    std::printf("walker of %zu bytes filling %u flat dwords\n", info.srt_info.walker_func_size,
                dwords);
    std::printf("RefreshFlatBuf %.1f ns, memcpy of %u dwords %.1f ns, ratio %.1f\n", refresh_ns,
                dwords, copy_ns, refresh_ns / copy_ns);
    return 0;
}

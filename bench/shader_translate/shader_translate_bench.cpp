// Prints how many guest shaders per second one core translates through the recompiler entry
// (decoding, graph, translation, every pass, structurizing), how many it only decodes, and the
// ratio, over a corpus of assembled compute programs of a few hundred instructions each.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"

namespace {

using namespace Shader;
using Clock = std::chrono::steady_clock;

// Each name is a file stem: Load adds the CORPUS_DIR prefix and the ".bin" suffix.
constexpr std::array<const char*, 3> CORPUS{"arith", "branchy", "shared"};
constexpr int ROUNDS = 7;

struct Program {
    std::string name;
    std::vector<u32> code;
    std::size_t instructions = 0;
};

// Reads the whole file and reinterprets it as dwords in host byte order. The division drops an
// incomplete last dword: 4098 bytes give 1024 dwords, and 4096 bytes are copied. A file that
// cannot be opened gives an empty vector.
std::vector<u32> Load(const std::string& name) {
    std::ifstream file{std::string{CORPUS_DIR} + "/" + name + ".bin", std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<u32> code(bytes.size() / 4);
    std::copy_n(bytes.data(), code.size() * 4, reinterpret_cast<char*>(code.data()));
    return code;
}

// Decodes until the slice is used up, relying on decodeInstruction to move it forward. The
// instructions are kept in a vector, so storing them is part of the measured cost. An instruction
// takes at least one dword, so reserving code.size() entries avoids regrowth.
std::size_t Decode(std::span<const u32> code) {
    Gcn::GcnCodeSlice slice{code};
    Gcn::GcnDecodeContext decoder;
    std::size_t count = 0;
    std::vector<Gcn::GcnInst> insts;
    insts.reserve(code.size());
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
        ++count;
    }
    return count;
}

// Buffer V#s at s[0:3] and s[4:7], a constant buffer at s[8:11].
std::array<u32, NumShaderUserData> UserData() {
    std::array<u32, NumShaderUserData> user_data{};
    for (u32 i = 0; i < 3; ++i) {
        AmdGpu::Buffer sharp{};
        // The bases are 0x100000, 0x200000 and 0x300000. With 1024 records of 4 bytes each buffer
        // covers 4096 bytes, so the ranges do not overlap.
        sharp.base_address.Assign(0x100000 * (i + 1));
        sharp.stride.Assign(4);
        sharp.num_records.Assign(1024);
        sharp.dst_sel_x.Assign(AmdGpu::CompSwizzle::Red);
        sharp.num_format.Assign(AmdGpu::NumberFormat::Float);
        sharp.data_format.Assign(AmdGpu::DataFormat::Format32);
        // Each descriptor takes four dwords, so buffer 1 lands in user_data[4] to [7] and the
        // three together fill the first twelve.
        std::memcpy(user_data.data() + 4 * i, &sharp, sizeof(sharp));
    }
    return user_data;
}

// Shaders per second of `work` over the corpus, the best of the rounds.
template <typename Work>
double Rate(const std::vector<Program>& corpus, int repeats, Work&& work) {
    // Rates are compared, not times, so the best round is the largest value and the search starts
    // at zero.
    double best = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto start = Clock::now();
        for (int r = 0; r < repeats; ++r) {
            for (const Program& program : corpus) {
                work(program);
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // One round handles repeats * corpus.size() shaders: 200 repeats over 3 programs is 600,
        // and 0.03 s for them gives 20000 shaders/s.
        best = std::max(best, static_cast<double>(repeats * corpus.size()) / seconds);
    }
    return best;
}

} // namespace

int main() {
    std::vector<Program> corpus;
    for (const char* name : CORPUS) {
        Program program{name, Load(name)};
        // This decode happens before any timing and only supplies the count for the printout.
        program.instructions = Decode(program.code);
        corpus.push_back(std::move(program));
        std::printf("corpus %-8s %4zu instructions, %4zu dwords\n", name, corpus.back().instructions,
                    corpus.back().code.size());
    }

    const std::array<u32, NumShaderUserData> user_data = UserData();
    RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    // Must match UserData, which fills three descriptors of four dwords each.
    runtime_info.props.num_user_data = 12;
    runtime_info.props.num_allocated_vgprs = 16;
    runtime_info.hw.cs.workgroup_size = {64, 1, 1};
    Profile profile{};
    profile.support_float64 = true;
    profile.supports_workgroup_explicit_memory_layout = true;
    profile.subgroup_size = 64;
    // One set of pools serves all the translations and is built outside the timed work.
    Pools pools;

    // Both measurements add to this value and it is printed at the end, so the compiler has to
    // keep their results.
    std::size_t sink = 0;
    const double decode_rate = Rate(corpus, 200, [&](const Program& program) { sink += Decode(program.code); });
    // Translation gets 20 repeats against 200 for decoding; Rate divides by the work done, so the
    // two figures still compare.
    const double translate_rate = Rate(corpus, 20, [&](const Program& program) {
        // Translation receives info by reference, so each run gets a new one and does not start
        // from what an earlier run recorded. Building it is part of the measured time.
        Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, program.code, 1}};
        const IR::Program ir = TranslateProgram(program.code, pools, info, runtime_info, profile);
        sink += ir.blocks.size();
    });

    std::printf("decode only:      %10.0f shaders/s per core\n", decode_rate);
    std::printf("translate:        %10.0f shaders/s per core\n", translate_rate);
    std::printf("decode/translate: %10.1fx (sink %zu)\n", decode_rate / translate_rate, sink);
    return 0;
}

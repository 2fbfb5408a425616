// Guest compute shader binaries (assembled GCN code with the guest binary header after it) run as
// the pipeline cache runs one dispatch: the header found as the guest's loaders find it, the code
// and hash taken from it, translated with V#s in the user data, emitted from bindings {0, 0, 0},
// the flat buffer refreshed, the push block filled, dispatched on the software device with
// validation on. Each program runs in workgroups of 64 and of 256; results are compared with
// plain C++ written from each program's comment.
#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_runner.h"
#include "gpu_support/device_profile.h"

namespace {

using namespace GcnRun;

constexpr u64 IN = 0x10000;
constexpr u64 OUT = 0x20008; // not 16-byte aligned: reached through the push block's offsets
constexpr u32 Invocations = 256;

// A guest shader binary: its code and the hash from its header.
struct GuestShader {
    std::vector<u32> code;
    u64 hash = 0;
};

// The header as the guest's loaders find it: at dword 2 * imm + 2 after "s_mov_b32 vcc_hi, #imm",
// else the first "OrbShdr" within the first 64 KiB.
GuestShader Load(const std::string& name) {
    std::ifstream file{std::string{GCN_ASSEMBLED_DIR} + "/" + name + ".shader", std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    const auto is_header = [&](std::size_t dword) {
        return dword * 4 + 32 <= bytes.size() && std::memcmp(&bytes[dword * 4], "OrbShdr", 7) == 0;
    };
    std::size_t at = words.size();
    if (words.size() >= 2 && words[0] == 0xBEEB03FF && is_header(2 * std::size_t{words[1]} + 2)) {
        at = 2 * std::size_t{words[1]} + 2;
    } else {
        for (std::size_t d = 0; d < std::min<std::size_t>(words.size(), 16384); ++d) {
            if (is_header(d)) {
                at = d;
                break;
            }
        }
    }
    EXPECT_LT(at, words.size()) << name << ": no binary header";
    if (at >= words.size()) {
        return {};
    }
    u32 packed;
    std::memcpy(&packed, &bytes[at * 4 + 8], 4);
    GuestShader shader;
    shader.code.assign(words.begin(), words.begin() + (packed >> 8) / 4);
    std::memcpy(&shader.hash, &bytes[at * 4 + 16], 8);
    return shader;
}

class GcnComputeE2E : public GpuTest::VulkanTest, public testing::WithParamInterface<u32> {
protected:
    // Runs `name` over `Invocations` invocations in workgroups of the parameter's size, with s8 =
    // `s8` (or the workgroup size) and s9 = `s9`.
    std::vector<u32> Run(const std::string& name, const std::vector<u32>& in, std::size_t out_words,
                         u32 shared_bytes = 0, std::optional<u32> s8 = {}, u32 s9 = 0) {
        shader = Load(name);
        const u32 size = GetParam();
        ComputeProgram program;
        program.code = shader.code;
        program.hash = shader.hash;
        program.workgroup_size = {size, 1, 1};
        program.groups = {Invocations / size, 1, 1};
        program.shared_memory_size = shared_bytes;
        program.buffers = {GuestBuffer::Of(IN, in), GuestBuffer::Of(OUT, std::vector<u32>(out_words))};
        PutSharp(program.user_data, 0, RawBuffer(IN, static_cast<u32>(in.size() * 4)));
        PutSharp(program.user_data, 4, RawBuffer(OUT, static_cast<u32>(out_words * 4)));
        program.user_data[8] = s8.value_or(size);
        program.user_data[9] = s9;
        ComputeRunner runner{GpuTest::DeviceProfile()};
        return runner.Run(program).buffers.at(1).As<u32>();
    }

    GuestShader shader;
};

std::vector<u32> Words(u32 count, u32 seed) {
    std::vector<u32> out(count);
    for (u32 i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = seed;
    }
    return out;
}

TEST_P(GcnComputeE2E, ExactFloatMath) {
    std::vector<u32> in(2 * Invocations);
    for (u32 i = 0; i < in.size(); ++i) {
        in[i] = std::bit_cast<u32>(static_cast<float>(static_cast<int>(i * 7919 % 2001) - 1000) / 37.0f);
    }
    const std::vector<u32> out = Run("exact_math", in, Invocations);
    for (u32 i = 0; i < Invocations; ++i) {
        const float a = std::bit_cast<float>(in[2 * i]);
        const float b = std::bit_cast<float>(in[2 * i + 1]);
        const float product = a * b;
        const float sum = product + a;
        EXPECT_EQ(out[i], std::bit_cast<u32>(sum - b)) << i;
    }
}

TEST_P(GcnComputeE2E, DivergentLoop) {
    const std::vector<u32> in = Words(Invocations, 7);
    const std::vector<u32> out = Run("divergent_loop", in, Invocations);
    for (u32 i = 0; i < Invocations; ++i) {
        u32 acc = 0;
        for (u32 n = in[i] & 15; n != 0; --n) {
            acc = (acc & 0xFFFFFFu) * 3 + n; // v_mul_u32_u24 reads the low 24 bits
        }
        EXPECT_EQ(out[i], acc) << i;
    }
}

TEST_P(GcnComputeE2E, SharedMemoryExchangeWithBarrier) {
    const u32 size = GetParam();
    const std::vector<u32> in = Words(Invocations, 11);
    const std::vector<u32> out = Run("lds_exchange", in, Invocations, size * 4, size - 1);
    for (u32 i = 0; i < Invocations; ++i) {
        const u32 group = i / size * size;
        EXPECT_EQ(out[i], in[group + ((i - group + 1) & (size - 1))]) << i;
    }
}

TEST_P(GcnComputeE2E, WaveOperationsOnNarrowerSubgroups) {
    std::vector<u32> in = Words(Invocations, 13);
    const std::vector<u32> out = Run("wave_ops", in, 8 * Invocations, 0, {}, 0x80000000u);
    for (u32 i = 0; i < Invocations; ++i) {
        const u32 wave = i / 64 * 64;
        const u32 lane = i - wave;
        u32 above = 0;
        for (u32 l = 0; l < 64; ++l) {
            above += in[wave + l] > 0x80000000u ? 1 : 0;
        }
        const u32 swizzled = ((lane & 31) ^ 8) | (lane & 32);
        const std::vector<u32> want{lane, above, in[wave + 5], lane == 37 ? 0xABCDu : 0u, in[wave + swizzled]};
        EXPECT_EQ(std::vector<u32>(out.begin() + 8 * i, out.begin() + 8 * i + 5), want) << i;
    }
}

TEST_P(GcnComputeE2E, AtomicHistogram) {
    const std::vector<u32> in = Words(Invocations, 17);
    const std::vector<u32> out = Run("histogram", in, 16);
    std::vector<u32> want(16);
    for (const u32 value : in) {
        ++want[value & 15];
    }
    EXPECT_EQ(out, want);
}

INSTANTIATE_TEST_SUITE_P(Workgroups, GcnComputeE2E, testing::Values(64u, 256u),
                         [](const testing::TestParamInfo<u32>& info) { return "of" + std::to_string(info.param); });

} // namespace

// Prints packets per second of the command processor walking one large DCB in guest memory (no
// rasterizer bound), and of a plain loop that steps the same words by their header counts and
// sums the opcodes, and the ratio of the two.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "memory/handlers.h"
#include "memory/memory.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;

constexpr VAddr DcbAddress = 0x2000000000ull;
constexpr u32 Groups = 60000; // draw groups in the buffer
constexpr int Walks = 10;

void Packet(std::vector<u32>& out, PM4ItOpcode opcode, std::initializer_list<u32> body) {
    out.push_back(PM4Type3Header{opcode, static_cast<u32>(body.size()) - 1}.raw);
    out.insert(out.end(), body);
}

// One draw's worth of a frame: state, shader user data, markers and the draw.
std::vector<u32> FrameMix() {
    std::vector<u32> words;
    for (u32 g = 0; g < Groups; ++g) {
        Packet(words, PM4ItOpcode::Nop, {0x68750001, 0x77617264, 0}); // push marker "draw"
        Packet(words, PM4ItOpcode::SetContextReg, {0x200, g, 0, 0x10});
        Packet(words, PM4ItOpcode::SetContextReg, {0x1E0 + (g & 7), 0x20000});
        Packet(words, PM4ItOpcode::SetShReg, {0x48, 0x1000 + g, 0});
        Packet(words, PM4ItOpcode::SetShReg, {0x4C, 1, 2, 3, 4, 5, 6, 7, 8});
        Packet(words, PM4ItOpcode::SetShReg, {0x0C, 9, 10, 11, 12});
        Packet(words, PM4ItOpcode::IndexType, {0});
        Packet(words, PM4ItOpcode::NumInstances, {1});
        Packet(words, PM4ItOpcode::DrawIndexAuto, {3 * (g % 100 + 1), 2});
        Packet(words, PM4ItOpcode::Nop, {0x68750002});                   // pop marker
        Packet(words, PM4ItOpcode::Nop, {0, 0, 0});                      // filler NOP
    }
    return words;
}

u64 CountPackets(const u32* words, std::size_t size) {
    u64 packets = 0;
    for (std::size_t at = 0; at < size;) {
        at += ((words[at] >> 16) & 0x3FFF) + 2;
        ++packets;
    }
    return packets;
}

} // namespace

int main() {
    runtime_memory_reserve();
    const std::vector<u32> mix = FrameMix();
    const u64 bytes = (mix.size() * 4 + 0x3FFF) & ~u64{0x3FFF};
    void* at = reinterpret_cast<void*>(DcbAddress);
    if (guest_memory::map_flexible(&at, bytes, kProtCpuRead | kProtCpuWrite, 0x10) != 0) {
        std::fprintf(stderr, "cannot map the command buffer\n");
        return 1;
    }
    std::memcpy(at, mix.data(), mix.size() * 4);
    const auto* dcb = static_cast<const u32*>(at);
    const u64 packets = CountPackets(dcb, mix.size());

    // The plain loop: step by header count and sum the opcodes.
    u64 sum = 0;
    const auto loop_start = std::chrono::steady_clock::now();
    for (int w = 0; w < Walks; ++w) {
        for (std::size_t i = 0; i < mix.size();) {
            const u32 header = *reinterpret_cast<const volatile u32*>(dcb + i);
            sum += (header >> 8) & 0xFF;
            i += ((header >> 16) & 0x3FFF) + 2;
        }
    }
    const double loop_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - loop_start).count();

    AmdGpu::Liverpool liverpool;
    const auto walk_start = std::chrono::steady_clock::now();
    for (int w = 0; w < Walks; ++w) {
        liverpool.SubmitGfx({dcb, mix.size()}, {});
        while (!liverpool.IsGpuIdle()) {
            std::this_thread::yield();
        }
    }
    const double walk_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - walk_start).count();

    const double total = static_cast<double>(packets) * Walks;
    const double walk_rate = total / walk_s;
    const double loop_rate = total / loop_s;
    std::printf("cp_walk: %llu packets (%zu dwords) walked %d times\n",
                static_cast<unsigned long long>(packets), mix.size(), Walks);
    std::printf("cp_walk: processor walk %.1f M packets/s\n", walk_rate / 1e6);
    std::printf("cp_walk: plain loop     %.1f M packets/s (opcode sum %llu)\n", loop_rate / 1e6,
                static_cast<unsigned long long>(sum));
    std::printf("cp_walk: ratio %.1f (plain loop / processor walk)\n", loop_rate / walk_rate);
    return 0;
}

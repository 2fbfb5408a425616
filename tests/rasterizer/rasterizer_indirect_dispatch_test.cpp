// An indirect dispatch whose group count is past the device's limit, through the command
// processor and the real rasterizer: the count is cut on the GPU before the host reads it, so
// exactly the first groups up to the limit run. On the software device with validation on.
#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixture.h"

namespace Vulkan::Testing {
namespace rasterizer_indirect_dispatch_test {
namespace {

using namespace Libraries::GnmDriver;

constexpr VAddr ArgsAt = GuestBase + 0x3200000;

void Append(std::vector<u32>& dcb, AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body) {
    const std::vector<u32> packet = Packet(opcode, body);
    dcb.insert(dcb.end(), packet.begin(), packet.end());
}

class RasterizerIndirectDispatch : public RasterizerDispatch {
protected:
    // The program at ProgramAt, its tables and buffers in memory.
    static void Place(const GcnCorpus::Case& c) {
        PlaceProgram(c.shader);
        for (const GuestBuffer& table : c.guest_tables) {
            std::memcpy(reinterpret_cast<void*>(table.address), table.data.data(),
                        table.data.size());
        }
        for (const GuestBuffer& buffer : c.program.buffers) {
            std::memcpy(reinterpret_cast<void*>(buffer.address), buffer.data.data(),
                        buffer.data.size());
        }
    }

    // The compute program's registers and user data, then one indirect dispatch of the group
    // counts at ArgsAt.
    static std::vector<u32> IndirectCommands(const GcnRun::ComputeProgram& program) {
        std::vector<u32> dcb = ProgramCommands(program);
        // The processor takes an indirect dispatch's initiator from COMPUTE_DISPATCH_INITIATOR.
        Append(dcb, AmdGpu::PM4ItOpcode::SetShReg, {0x200, 1});
        Append(dcb, AmdGpu::PM4ItOpcode::SetBase,
               {1, static_cast<u32>(ArgsAt), static_cast<u32>(ArgsAt >> 32)});
        const std::size_t at = dcb.size();
        dcb.resize(at + 7);
        EXPECT_EQ(sceGnmDispatchIndirect(dcb.data() + at, 7, 0, 0), 0);
        return dcb;
    }
};

// 70,000 groups of 64 invocations asked for, 65,535 run: every invocation of those groups wrote
// its result, and none of the groups past the limit did.
TEST_F(RasterizerIndirectDispatch, GroupsPastTheDeviceLimitAreCutToIt) {
    const u32 limit = instance->MaxComputeWorkGroupCount()[0];
    constexpr u32 Groups = 70000;
    ASSERT_LT(limit, Groups);
    GcnCorpus::Case c = GcnCorpus::Find("divergent_loop").make(64, Groups * 64);
    // The input and output buffers inside guest memory (V#s at user data 0 and 4).
    const std::array<VAddr, 2> homes{GuestBase + 0x100000, GuestBase + 0x1400000};
    for (u32 i = 0; i < 2; ++i) {
        MoveBuffer(c, i, i * 4, homes[i]);
    }
    const GuestBuffer& out = c.program.buffers.at(c.output);
    ASSERT_EQ(out.data.size(), c.expected.size() * 4);
    std::vector<u32> before(c.expected.size());
    std::memcpy(before.data(), out.data.data(), before.size() * 4);
    Place(c);
    const std::array<u32, 3> groups{Groups, 1, 1};
    std::memcpy(reinterpret_cast<void*>(ArgsAt), groups.data(), sizeof(groups));
    Submit(IndirectCommands(c.program));

    const std::vector<u32> words = ReadWords(out.address, c.expected.size());
    const std::size_t ran = std::size_t{limit} * 64;
    EXPECT_TRUE(std::equal(words.begin(), words.begin() + ran, c.expected.begin()));
    EXPECT_TRUE(std::equal(words.begin() + ran, words.end(), before.begin() + ran));
    // The result differs from what was there before in the part that must not run.
    EXPECT_FALSE(std::equal(c.expected.begin() + ran, c.expected.end(), before.begin() + ran));
}

} // namespace
} // namespace rasterizer_indirect_dispatch_test
} // namespace Vulkan::Testing

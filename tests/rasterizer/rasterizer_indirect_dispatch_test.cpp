// An indirect dispatch whose group count is past the device's limit, through the command
// processor and the real rasterizer: the count is cut on the GPU before the host reads it, so
// exactly the first groups up to the limit run. On the software device with validation on.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compute_corpus.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "rasterizer_fixture.h"
#include "shim/ps4_settings.h"
#include "test_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan::Testing {
namespace {

using GcnRun::GuestBuffer;
using namespace Libraries::GnmDriver;

constexpr VAddr GuestBase = 0x2000000000ULL; // also where the corpus keeps its tables
constexpr u64 GuestSize = 64ULL << 20;
constexpr VAddr ProgramAt = GuestBase + 0x3000000;
constexpr VAddr CommandsAt = GuestBase + 0x3100000;
constexpr VAddr ArgsAt = GuestBase + 0x3200000;

void Append(std::vector<u32>& dcb, AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body) {
    dcb.push_back(AmdGpu::PM4Type3Header{opcode, static_cast<u32>(body.size()) - 1}.raw);
    dcb.insert(dcb.end(), body);
}

class RasterizerIndirectDispatch : public RasterizerSuite {
protected:
    void SetUp() override {
        guest.SetUp();
        VideoCore::Test::MapGuest(GuestBase, GuestSize);
        Ps4Settings::Get().async_shaders.store(false);
        watch = std::make_unique<StderrValidationWatch>();
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool);
    }

    void TearDown() override {
        WaitIdle();
        scheduler->Finish();
        rasterizer.reset();
        watch->Finish();
        watch.reset();
        guest.TearDown();
    }

    static void WaitIdle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        while (!liverpool->IsGpuIdle()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "command processor busy";
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

    // The program's code followed by its binary header at ProgramAt, its buffers in memory.
    static void Place(const GcnCorpus::Case& c) {
        std::vector<u32> binary = c.shader.code;
        AmdGpu::BinaryInfo header{};
        header.signature = AmdGpu::BinaryInfo::Signature;
        header.version = 7;
        header.length.Assign(static_cast<u32>(c.shader.code.size() * 4));
        header.shader_hash = c.shader.hash;
        binary.resize(binary.size() + sizeof(header) / 4);
        std::memcpy(binary.data() + c.shader.code.size(), &header, sizeof(header));
        std::memcpy(reinterpret_cast<void*>(ProgramAt), binary.data(), binary.size() * 4);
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
        AmdGpu::ComputeProgram::Settings settings{};
        settings.num_vgprs = 8;
        settings.num_user_regs = program.num_user_data;
        settings.tgid_enable = (program.tgid_enable[0] ? 1 : 0) |
                               (program.tgid_enable[1] ? 2 : 0) | (program.tgid_enable[2] ? 4 : 0);
        settings.lds_dwords = (program.shared_memory_size + 511) / 512;
        const std::array<u32, 7> cs_regs{static_cast<u32>(ProgramAt >> 8),
                                         0,
                                         static_cast<u32>(settings.raw),
                                         static_cast<u32>(settings.raw >> 32),
                                         program.workgroup_size[0],
                                         program.workgroup_size[1],
                                         program.workgroup_size[2]};
        std::vector<u32> dcb(25);
        EXPECT_EQ(sceGnmSetCsShader(dcb.data(), 25, cs_regs.data()), 0);
        // COMPUTE_USER_DATA_0 onwards.
        dcb.push_back(AmdGpu::PM4Type3Header{AmdGpu::PM4ItOpcode::SetShReg,
                                             static_cast<u32>(program.user_data.size())}
                          .raw);
        dcb.push_back(0x240);
        dcb.insert(dcb.end(), program.user_data.begin(), program.user_data.end());
        // The processor takes an indirect dispatch's initiator from COMPUTE_DISPATCH_INITIATOR.
        Append(dcb, AmdGpu::PM4ItOpcode::SetShReg, {0x200, 1});
        Append(dcb, AmdGpu::PM4ItOpcode::SetBase,
               {1, static_cast<u32>(ArgsAt), static_cast<u32>(ArgsAt >> 32)});
        const std::size_t at = dcb.size();
        dcb.resize(at + 7);
        EXPECT_EQ(sceGnmDispatchIndirect(dcb.data() + at, 7, 0, 0), 0);
        return dcb;
    }

    static void Submit(const std::vector<u32>& dcb) {
        std::memcpy(reinterpret_cast<void*>(CommandsAt), dcb.data(), dcb.size() * 4);
        const u64 tick = scheduler->CurrentTick();
        liverpool->SubmitGfx({reinterpret_cast<const u32*>(CommandsAt), dcb.size()}, {});
        liverpool->SubmitDone();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        while (scheduler->CurrentTick() == tick) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "submission not flushed";
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        WaitIdle();
    }

    GuestMemory guest;
    std::unique_ptr<StderrValidationWatch> watch;
    std::unique_ptr<Rasterizer> rasterizer;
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
    for (std::size_t i = 0; i < 2; ++i) {
        GuestBuffer& buffer = c.program.buffers.at(i);
        buffer.address = homes[i];
        auto& ud = c.program.user_data;
        ud[i * 4] = static_cast<u32>(homes[i]);
        ud[i * 4 + 1] = (ud[i * 4 + 1] & ~0xFFu) | static_cast<u32>((homes[i] >> 32) & 0xFF);
    }
    const GuestBuffer& out = c.program.buffers.at(c.output);
    ASSERT_EQ(out.data.size(), c.expected.size() * 4);
    std::vector<u32> before(c.expected.size());
    std::memcpy(before.data(), out.data.data(), before.size() * 4);
    Place(c);
    const std::array<u32, 3> groups{Groups, 1, 1};
    std::memcpy(reinterpret_cast<void*>(ArgsAt), groups.data(), sizeof(groups));
    Submit(IndirectCommands(c.program));

    std::vector<u32> words(c.expected.size());
    VideoCore::Test::OnFaultingThread([&] {
        std::memcpy(words.data(), reinterpret_cast<const void*>(out.address), words.size() * 4);
    });
    const std::size_t ran = std::size_t{limit} * 64;
    EXPECT_TRUE(std::equal(words.begin(), words.begin() + ran, c.expected.begin()));
    EXPECT_TRUE(std::equal(words.begin() + ran, words.end(), before.begin() + ran));
    // The result differs from what was there before in the part that must not run.
    EXPECT_FALSE(std::equal(c.expected.begin() + ran, c.expected.end(), before.begin() + ran));
}

} // namespace
} // namespace Vulkan::Testing

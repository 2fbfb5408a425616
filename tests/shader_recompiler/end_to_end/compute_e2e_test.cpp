// Guest compute shader binaries (assembled GCN code with the guest binary header after it) run as
// the pipeline cache runs one dispatch: the header found as the guest's loaders find it, the code
// and hash taken from it, translated with V#s in the user data (or in tables in mapped guest
// memory), emitted from bindings {0, 0, 0}, the flat buffer refreshed by the program's walker,
// the push block filled, dispatched on the software device with validation on. Each program runs
// in workgroups of 64 and of 256; its output is compared bit for bit with plain C++ written from
// the program's comment.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "compute_corpus.h"
#include "gcn_runner.h"
#include "gpu_support/device_profile.h"
#include "tests/test_util.h"

namespace compute_e2e_test {
namespace {

using namespace GcnRun;
using GcnCorpus::Case;

// Guest memory for the programs that read tables: the runtime's memory model over the reserved
// guest range, with the table range mapped readable by the CPU and the GPU.
class GuestTables : public GpuTest::VulkanTest {
protected:
    void SetUp() override {
        GpuTest::VulkanTest::SetUp();
        runtime_memory_reserve();
        memory_reset_for_tests();
        map_direct_at(GcnCorpus::GuestTableBase, GcnCorpus::GuestTableBytes, kRW | kProtGpuRead);
    }
    void TearDown() override {
        memory_reset_for_tests();
        GpuTest::VulkanTest::TearDown();
    }

    static void Write(const std::vector<GuestBuffer>& tables) {
        for (const GuestBuffer& table : tables) {
            ASSERT_GE(table.address, GcnCorpus::GuestTableBase);
            ASSERT_LE(table.address + table.data.size(), GcnCorpus::GuestTableBase + GcnCorpus::GuestTableBytes);
            std::memcpy(reinterpret_cast<void*>(table.address), table.data.data(), table.data.size());
        }
    }

    ComputeRunner runner{GpuTest::DeviceProfile()};
};

constexpr u32 Invocations = 256;

// The host profile: the device's own, or the device's with workgroup memory that takes one
// element width only (as some hosts have), which sends 16-bit and mixed-width shared accesses
// through their rewrites and the storage fallback.
enum class Host { Device, NarrowSharedMemory };

Shader::Profile ProfileFor(Host host) {
    Shader::Profile profile = GpuTest::DeviceProfile();
    if (host == Host::NarrowSharedMemory) {
        profile.supports_workgroup_explicit_memory_layout = false;
    }
    return profile;
}

class GcnComputeE2E : public GuestTables,
                      public testing::WithParamInterface<std::tuple<GcnCorpus::Program, u32, Host>> {};

TEST_P(GcnComputeE2E, MatchesReference) {
    const auto& [entry, size, host] = GetParam();
    runner = ComputeRunner{ProfileFor(host)};
    Case c = entry.make(size, Invocations);
    ASSERT_FALSE(c.shader.code.empty());
    Write(c.guest_tables);
    const ComputeResult result = runner.Run(c.program);
    std::vector<std::pair<std::size_t, std::vector<u32>>> checks{{c.output, c.expected}};
    checks.insert(checks.end(), c.also_expected.begin(), c.also_expected.end());
    for (const auto& [index, expected] : checks) {
        ASSERT_LT(index, result.buffers.size());
        const std::vector<u32> out = result.buffers[index].As<u32>();
        ASSERT_EQ(out.size(), expected.size());
        u32 wrong = 0;
        for (std::size_t k = 0; k < out.size(); ++k) {
            if (out[k] != expected[k] && ++wrong <= 8) {
                ADD_FAILURE() << entry.name << " buffer " << index << " word " << k << ": 0x" << std::hex
                              << out[k] << ", expected 0x" << expected[k];
            }
        }
        EXPECT_EQ(wrong, 0u) << entry.name << ": " << entry.computes;
    }
    // More shared memory than the host gives a workgroup: it lives in a storage buffer.
    const bool fallback = std::ranges::any_of(result.info->buffers, [](const Shader::BufferResource& record) {
        return record.buffer_type == Shader::BufferType::SharedMemory;
    });
    if (host == Host::Device) {
        EXPECT_EQ(fallback, c.program.shared_memory_size > GpuTest::DeviceProfile().max_shared_memory_size);
    }
}

std::string CaseName(const testing::TestParamInfo<GcnComputeE2E::ParamType>& info) {
    return std::string{std::get<0>(info.param).name} + "_of" + std::to_string(std::get<1>(info.param)) +
           (std::get<2>(info.param) == Host::Device ? "" : "_narrow_shared");
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, GcnComputeE2E,
    testing::Combine(testing::ValuesIn(GcnCorpus::Programs().begin(), GcnCorpus::Programs().end()),
                     testing::Values(64u, 256u), testing::Values(Host::Device, Host::NarrowSharedMemory)),
    CaseName);

// The runner's global data share starts zeroed, as these programs need.
INSTANTIATE_TEST_SUITE_P(
    ZeroedGds, GcnComputeE2E,
    testing::Combine(testing::ValuesIn(GcnCorpus::ProgramsWithZeroedGds().begin(),
                                       GcnCorpus::ProgramsWithZeroedGds().end()),
                     testing::Values(64u, 256u), testing::Values(Host::Device)),
    CaseName);

// The walker runs again at each dispatch: a compiled program follows the tables as they are
// when it is dispatched, down to the second table.
TEST_F(GuestTables, TablesAreFollowedAgainAtEachDispatch) {
    using T = GcnCorpus::ResourceTable;
    Case c = GcnCorpus::Find("resource_table").make(64, Invocations);
    ASSERT_FALSE(c.shader.code.empty());
    Write(c.guest_tables);
    runner.Compile(c.program);
    const std::vector<u32> in = c.program.buffers[0].As<u32>();
    const std::vector<u32> first = runner.Dispatch(c.program).buffers[c.output].As<u32>();
    EXPECT_EQ(first, c.expected);

    // New multiplier in the root table; the second table names other constants.
    const std::vector<u32> other{7, 70, 700, 7000, 0xFFFFFFFF};
    c.program.buffers.push_back(GuestBuffer::Of(T::OtherConstants, other));
    *reinterpret_cast<u32*>(T::Root + 4 * T::MultiplierDword) = 3;
    const std::array<u32, 4> sharp = RawBuffer(T::OtherConstants, static_cast<u32>(other.size() * 4));
    std::memcpy(reinterpret_cast<void*>(T::Child), sharp.data(), sizeof(sharp));
    const std::vector<u32> second = runner.Dispatch(c.program).buffers[c.output].As<u32>();
    EXPECT_EQ(second, GcnCorpus::ResourceTableExpected(in, 3, other, 64));
}

// The uniform early end: with s9 = 0 the program leaves before its first store.
TEST_F(GuestTables, UniformEarlyEndWritesNothing) {
    Case c = GcnCorpus::Find("early_exit").make(64, Invocations);
    ASSERT_FALSE(c.shader.code.empty());
    c.program.user_data[9] = 0;
    const std::vector<u32> before = c.program.buffers[c.output].As<u32>();
    EXPECT_EQ(runner.Run(c.program).buffers[c.output].As<u32>(), before);
}

} // namespace
} // namespace compute_e2e_test

// The recompiler entry reads guest memory only until it says so: a V# loaded from a table in
// mapped guest memory is resolved, the table is unmapped from the guest-reads callback, and the
// translation finishes with the V# it read before.
#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "assembled_cases.h"
#include "memory/handlers.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/test_util.h"

namespace guest_reads_test {
namespace {

using namespace Shader;

constexpr VAddr TABLE = 0x2000000000ULL;

class GuestReadsTest : public MemoryTest {};

TEST_F(GuestReadsTest, TranslationEndsWithTheTableUnmapped) {
    map_direct_at(TABLE, kPage, kRW | kProtGpuRead);
    AmdGpu::Buffer sharp{};
    sharp.base_address.Assign(0x123450);
    sharp.stride.Assign(4);
    sharp.num_records.Assign(77);
    sharp.num_format.Assign(AmdGpu::NumberFormat::Float);
    sharp.data_format.Assign(AmdGpu::DataFormat::Format32);
    // The V# sits at dword 4 of the table.
    std::memcpy(reinterpret_cast<u32*>(TABLE) + 4, &sharp, sizeof(sharp));

    const GcnTest::AssembledCases cases{"recompile"};
    std::array<u32, NumShaderUserData> user_data{};
    user_data[0] = static_cast<u32>(TABLE);
    user_data[1] = static_cast<u32>(TABLE >> 32);
    Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, cases.Words("table_store"), 1}};
    RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    runtime_info.props.num_user_data = 2;
    runtime_info.props.num_allocated_vgprs = 4;
    runtime_info.hw.cs.workgroup_size = {64, 1, 1};
    const Profile profile{};
    Pools pools;

    int calls = 0;
    const IR::Program program =
        TranslateProgram(cases.Words("table_store"), pools, info, runtime_info, profile, [&] {
            ++calls;
            ASSERT_EQ(guest_memory::direct_unmap(reinterpret_cast<void*>(TABLE), kPage), 0);
        });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(host_protection(TABLE), "---"); // reserved, no access
    ASSERT_FALSE(program.syntax_list.empty());
    ASSERT_EQ(info.buffers.size(), 1u);
    const AmdGpu::Buffer found = info.buffers[0].GetSharp(info);
    EXPECT_EQ(found.base_address.Value(), 0x123450u);
    EXPECT_EQ(found.num_records.Value(), 77u);
}

} // namespace
} // namespace guest_reads_test

// Constant reads of guest memory through the address page table, with the direct-memory switch
// on (this program runs with VARDENNE_DIRECT_MEMORY_ACCESS=1): a resident page reads the host
// memory behind it, a missing page reads zero and sets its one fault bit, and a page past the
// table reads zero and touches nothing.
#include <vector>

#include <gtest/gtest.h>

#include "gpu_support/device_profile.h"
#include "gpu_support/spirv_validate.h"
#include "gpu_support/vulkan_harness.h"
#include "test_util.h"

namespace Shader::Backend::SPIRV {
namespace direct_memory_gpu_test {
namespace {

using namespace Test;
using IR::Opcode;
using IR::Type;

class DirectMemoryGpu : public GpuTest::VulkanTest {};

TEST_F(DirectMemoryGpu, ReadsThroughThePageTableWithFaultBits) {
    Profile profile = GpuTest::DeviceProfile();
    profile.sparse_page_shift = 12; // 4 KiB guest pages
    constexpr u64 Page = 1ULL << 12;
    constexpr u32 TableEntries = 4;

    Stage stage;
    stage.runtime.hw.cs.workgroup_size = {1, 1, 1};
    AddDirectMemoryBuffers(stage.info); // buffers 0 (page table) and 1 (fault bits)
    stage.info.readconst_types = ReadConstType::Dynamic;
    BufferResource output{};
    output.used_types = Type::U32;
    output.is_written = true;
    stage.info.buffers.push_back(output);

    struct Read {
        u64 address; // guest address of the base
        u32 dword;   // dword offset from it
        u32 want;
    };
    const Read reads[] = {
        {1 * Page + 0x10, 2, 0xA000 + 6},   // resident page 1: host dword (0x10 + 8) / 4
        {1 * Page, 1023, 0xA000 + 1023},    // its last dword
        {2 * Page + 4, 0, 0},               // missing page 2: zero and fault bit 2
        {100 * Page, 0, 0},                 // past the table: zero, no fault bit
        {3 * Page - 4, 1, 0},               // offset carries into missing page 3
    };
    IR::Block* block = stage.NewBlock();
    stage.Node(block);
    const auto append = [&](Opcode op, std::initializer_list<IR::Value> args, u64 flags = 0) {
        return IR::Value{&*block->PrependNewInst(block->end(), op, args, flags)};
    };
    append(Opcode::Prologue, {});
    for (u32 i = 0; i < std::size(reads); ++i) {
        const IR::Value base = append(Opcode::CompositeConstructU32x2,
                                      {IR::Value{static_cast<u32>(reads[i].address)},
                                       IR::Value{static_cast<u32>(reads[i].address >> 32)}});
        const IR::Value value = append(Opcode::ReadConst, {base, IR::Value{reads[i].dword}}, 0);
        append(Opcode::StoreBufferU32, {IR::Value{2U}, IR::Value{i}, value});
    }
    append(Opcode::Epilogue, {});
    stage.Node(NodeType::Return);
    const std::vector<u32> words = stage.Emit(profile);
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));

    std::vector<u32> host(1024);
    for (u32 i = 0; i < host.size(); ++i) {
        host[i] = 0xA000 + i;
    }
    GpuTest::Resource memory = GpuTest::Resource::Buffer(0, host);
    memory.kind = GpuTest::ResourceKind::AddressBuffer;
    GpuTest::ComputeJob job;
    job.module = words;
    job.resources = {GpuTest::Resource::ZeroBuffer(0, TableEntries * 8), GpuTest::Resource::ZeroBuffer(1, 16),
                     GpuTest::Resource::ZeroBuffer(2, 64), memory};
    job.address_patches = {{.source = 3, .add = 0, .target = 0, .offset = 1 * 8}};
    const auto out = GpuTest::RunCompute(job);
    const auto values = out[2].As<u32>();
    for (u32 i = 0; i < std::size(reads); ++i) {
        EXPECT_EQ(values[i], reads[i].want) << "read " << i;
    }
    const auto faults = out[1].As<u32>();
    EXPECT_EQ(faults[0], (1U << 2) | (1U << 3)) << "pages 2 and 3 only";
    EXPECT_EQ(faults[1] | faults[2] | faults[3], 0U);
}

} // namespace
} // namespace direct_memory_gpu_test
} // namespace Shader::Backend::SPIRV

// Compute pipelines on the whole road of a dispatch: guest compute programs placed in guest
// memory with their binary header, the compute registers of an idle command processor, the
// pipeline cache's key refresh and stage program, a ComputePipeline from them, and the dispatch
// played as the rasterizer plays it (compute_dispatch.h), on the software device with validation
// on. Results are compared with the corpus's plain C++ references, bit for bit.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "compute_corpus.h"
#include "compute_dispatch.h"
#include "pipeline_cache_fixture.h"
#include "shim/elf_info.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"

namespace Vulkan::Testing {
namespace compute_pipeline_test {
namespace {

constexpr u64 PageSize = 4096;

// Host pages at fixed addresses below the guest range, for guest buffers the corpus places
// there; the GPU half reads guest memory at its own addresses.
class FixedPages {
public:
    ~FixedPages() {
        for (const auto& [address, size] : mappings) {
            munmap(reinterpret_cast<void*>(address), size);
        }
    }
    // Maps the pages that hold [address, address + size) unless an earlier call mapped them.
    void Cover(VAddr address, u64 size) {
        const VAddr begin = address / PageSize * PageSize;
        const VAddr end = (address + size + PageSize - 1) / PageSize * PageSize;
        for (VAddr page = begin; page < end; page += PageSize) {
            if (std::ranges::any_of(mappings, [&](const auto& m) {
                    return page >= m.first && page < m.first + m.second;
                })) {
                continue;
            }
            void* made = mmap(reinterpret_cast<void*>(page), PageSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            ASSERT_EQ(made, reinterpret_cast<void*>(page)) << std::hex << page;
            mappings.emplace_back(page, PageSize);
        }
    }

private:
    std::vector<std::pair<VAddr, u64>> mappings;
};

class ComputePipelineRoad : public PipelineCacheTest {
protected:
    static void SetUpTestSuite() {
        auto& elf = Common::ElfInfo::Instance();
        elf.game_serial = "CUSA00000";
        elf.initialized = true;
    }

    bool InGuestMapping(VAddr address, u64 size) const {
        return address >= GuestBase && address + size <= GuestBase + GuestSize;
    }

    // Puts bytes at their guest address: in the fixture's guest mapping, or on fixed pages.
    void Write(VAddr address, const void* data, u64 size) {
        if (!InGuestMapping(address, size)) {
            pages.Cover(address, size);
        }
        std::memcpy(reinterpret_cast<void*>(address), data, size);
    }

    // The program (its code, then its binary header) at the compute program's place, and the
    // compute registers of its dispatch.
    void SetUpProgram(const GcnCorpus::GuestShader& shader, const GcnRun::ComputeProgram& program) {
        std::vector<u32> binary = shader.code;
        AmdGpu::BinaryInfo header{};
        header.signature = AmdGpu::BinaryInfo::Signature;
        header.version = 7;
        header.length.Assign(static_cast<u32>(shader.code.size() * 4));
        header.shader_hash = shader.hash;
        binary.resize(binary.size() + sizeof(header) / 4);
        std::memcpy(binary.data() + shader.code.size(), &header, sizeof(header));
        ASSERT_LE(binary.size() * 4, DataAt - ComputeAt);
        std::memcpy(reinterpret_cast<void*>(ComputeAt), binary.data(), binary.size() * 4);

        AmdGpu::ComputeProgram& cs = liverpool->GetCsRegs();
        cs.address = ComputeAt >> 8;
        cs.settings.raw = 0;
        cs.settings.num_vgprs = 8;
        cs.settings.num_user_regs = program.num_user_data;
        cs.settings.tgid_enable = (program.tgid_enable[0] ? 1 : 0) |
                                  (program.tgid_enable[1] ? 2 : 0) |
                                  (program.tgid_enable[2] ? 4 : 0);
        cs.settings.lds_dwords = (program.shared_memory_size + 511) / 512;
        cs.num_thread_x.full = static_cast<u16>(program.workgroup_size[0]);
        cs.num_thread_y.full = static_cast<u16>(program.workgroup_size[1]);
        cs.num_thread_z.full = static_cast<u16>(program.workgroup_size[2]);
        cs.dim_x = program.groups[0];
        cs.dim_y = program.groups[1];
        cs.dim_z = program.groups[2];
        std::copy(program.user_data.begin(), program.user_data.end(), cs.user_data.begin());
    }

    // Refreshes the compute key (translating and compiling the program on first use), builds
    // the pipeline from the selection, and dispatches it over the registers' workgroup counts
    // and workgroup memory.
    std::unique_ptr<ComputePipeline> BuildAndDispatch() {
        EXPECT_TRUE(cache->RefreshComputeKey());
        const Shader::Info* info = Sel().infos[0];
        if (info == nullptr) {
            return nullptr;
        }
        ComputePipeline::SerializationSupport sdata{};
        auto pipeline = std::make_unique<ComputePipeline>(
            *instance, ProcessScheduler(*instance), cache->GetDescriptorHeap(),
            cache->GetProfile(), vk::PipelineCache{}, cache->ComputeKey(), *info,
            Sel().modules[0], sdata, false);
        const AmdGpu::ComputeProgram& cs = liverpool->GetCsRegs();
        DispatchCompute(*instance, ProcessScheduler(*instance), *pipeline,
                        {cs.dim_x, cs.dim_y, cs.dim_z}, cs.settings.lds_dwords.Value() * 512);
        return pipeline;
    }

    FixedPages pages;
};

// Programs that sum buffers 0 to n - 2 into buffer n - 1, every V# in a guest table: as many
// buffers as the device can push, and one fewer.
TEST_F(ComputePipelineRoad, ProgramsAtThePushDescriptorLimitBindThroughTheHeap) {
    constexpr VAddr Table = GuestBase + 0x8000;
    constexpr VAddr Buffers = GuestBase + 0x20000;
    constexpr u32 Invocations = 256;
    const u32 limit = instance->MaxPushDescriptors();
    std::vector<u32> totals;
    for (const u32 count : {31u, 32u}) {
        SCOPED_TRACE(count);
        const GuestProgram binary = GuestProgram::Load("many_buffers_" + std::to_string(count));
        GcnCorpus::GuestShader shader{
            {binary.words.begin(), binary.words.begin() + binary.code_bytes / 4}, binary.hash};
        GcnRun::ComputeProgram program;
        program.code = shader.code;
        program.groups = {Invocations / 64, 1, 1};
        program.user_data[0] = static_cast<u32>(Table);
        program.user_data[1] = static_cast<u32>(Table >> 32);
        std::vector<u32> expected(Invocations, 0);
        for (u32 n = 0; n < count; ++n) {
            const VAddr at = Buffers + n * 0x1000;
            const auto sharp = GcnRun::RawBuffer(at, Invocations * 4);
            Write(Table + n * 16, sharp.data(), sizeof(sharp));
            std::vector<u32> words(Invocations, 0);
            if (n + 1 < count) {
                for (u32 i = 0; i < Invocations; ++i) {
                    words[i] = (n + 1) * 0x10001u * (i + 3);
                    expected[i] += words[i];
                }
            }
            Write(at, words.data(), words.size() * 4);
        }
        SetUpProgram(shader, program);
        const u32 batches = cache->GetDescriptorHeap().AllocationCalls();
        const auto pipeline = BuildAndDispatch();
        ASSERT_NE(pipeline, nullptr);
        const u32 total = CountDescriptors(
            ComputePipelineBindings(*pipeline->GetStage(Shader::SwStage::Compute)));
        totals.push_back(total);
        EXPECT_EQ(pipeline->UsesPushDescriptors(), total < limit);
        EXPECT_EQ(cache->GetDescriptorHeap().AllocationCalls() > batches, total >= limit);
        std::vector<u32> out(Invocations);
        std::memcpy(out.data(), reinterpret_cast<const void*>(Buffers + (count - 1) * 0x1000),
                    out.size() * 4);
        EXPECT_EQ(out, expected);
    }
    // The generated programs sit on both sides of the software device's limit.
    EXPECT_EQ(totals, (std::vector<u32>{limit - 1, limit}));
}

using CorpusParam = std::tuple<GcnCorpus::Program, u32>;

class CorpusThroughComputePipeline : public ComputePipelineRoad,
                                     public testing::WithParamInterface<CorpusParam> {};

TEST_P(CorpusThroughComputePipeline, MatchesTheReference) {
    const auto& [program, workgroup_size] = GetParam();
    GcnCorpus::Case c = program.make(workgroup_size, 256);
    ASSERT_FALSE(c.shader.code.empty());
    for (const GcnRun::GuestBuffer& table : c.guest_tables) {
        ASSERT_TRUE(InGuestMapping(table.address, table.data.size())) << std::hex << table.address;
        Write(table.address, table.data.data(), table.data.size());
    }
    for (const GcnRun::GuestBuffer& buffer : c.program.buffers) {
        Write(buffer.address, buffer.data.data(), buffer.data.size());
    }
    SetUpProgram(c.shader, c.program);
    const auto pipeline = BuildAndDispatch();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(cache->ComputeKey().value, PermutationHash(c.shader.hash, 0));
    EXPECT_EQ(pipeline->GetComputeKey().value, cache->ComputeKey().value);

    const GcnRun::GuestBuffer& out = c.program.buffers.at(c.output);
    std::vector<u32> words(c.expected.size());
    ASSERT_LE(words.size() * 4, out.data.size());
    std::memcpy(words.data(), reinterpret_cast<const void*>(out.address), words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(words[i], c.expected[i]) << program.name << " word " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, CorpusThroughComputePipeline,
    testing::Combine(testing::ValuesIn(GcnCorpus::Programs().begin(), GcnCorpus::Programs().end()),
                     testing::Values(64u, 256u)),
    [](const testing::TestParamInfo<CorpusParam>& info) {
        return std::string{std::get<0>(info.param).name} + "_of" +
               std::to_string(std::get<1>(info.param));
    });

} // namespace
} // namespace compute_pipeline_test
} // namespace Vulkan::Testing

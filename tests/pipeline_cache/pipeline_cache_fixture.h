// The pipeline cache on real inputs: the guest range reserved with guest programs placed in it
// (code followed by its binary header, as the game's loaders leave them), registers written into
// an idle command processor's register file, the cache built over the software device with
// validation on, and the test thread acting as the command processor's thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "test_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_async.h"

namespace Vulkan {

// Reaches the cache's private state for tests.
class PipelineCacheTestAccess {
public:
    static Shader::Profile& Profile(PipelineCache& cache) {
        return cache.profile;
    }
    static std::size_t NumPrograms(const PipelineCache& cache) {
        return cache.program_cache.size();
    }
    // Null when the program is not cached.
    static const Program* Find(const PipelineCache& cache, u64 hash) {
        const auto it = cache.program_cache.find(hash);
        return it != cache.program_cache.end() ? it->second.get() : nullptr;
    }
    static std::size_t NumPending(const PipelineCache& cache) {
        return cache.pending_programs.size();
    }
    static AsyncCompiler& CapturePool(PipelineCache& cache) {
        return *cache.capture_compiler;
    }
    static AsyncCompiler& CompilePool(PipelineCache& cache) {
        return *cache.compiler;
    }
    static std::size_t NumPendingGraphics(const PipelineCache& cache) {
        return cache.pending_graphics.size();
    }
    static std::size_t NumWorkerCaches(const PipelineCache& cache) {
        return cache.worker_pipeline_caches.size();
    }
    // Waits until every shader compilation and pipeline build in flight has finished and both
    // pools are idle again, so that the next lookup can queue (a shader is queued only on an
    // idle capture worker); what they made is published by the next lookup. On the command
    // processor's thread.
    static void WaitForBackgroundWork(PipelineCache& cache) {
        for (Program* program : cache.pending_programs) {
            program->pending->job.Wait();
        }
        for (auto& [key, job] : cache.pending_graphics) {
            job->job.Wait();
        }
        cache.capture_compiler->WaitUntilIdle();
        cache.compiler->WaitUntilIdle();
    }
};

namespace Testing {

// A guest shader binary as the build made it: its words (code, then the header) and the code
// length and program hash read from the header's bytes.
struct GuestProgram {
    std::vector<u32> words;
    u32 code_bytes = 0;
    u64 hash = 0;
    u32 header_dword = 0; // where the header begins

    static GuestProgram Load(const std::string& name);
};

// The permutation hash, written out here as the cache's files define it.
constexpr u64 ExpectedPermutationHash(u64 hash, u64 permutation) {
    return hash ^ ((hash << 12) + (hash >> 4) + 0x9E3779B9ULL + permutation);
}

// Guest memory for programs and descriptors, mapped in every test.
class GuestProgramTest : public VideoCore::Test::GuestMemoryTest {
protected:
    static constexpr VAddr GuestBase = 0x2000000000ULL;
    static constexpr u64 GuestSize = 0x100000;

    void SetUp() override;

    // Copies the program to `at` (a multiple of 256) and returns the register form of its
    // address (address >> 8).
    static u64 Place(const GuestProgram& program, VAddr at);
};

// The cache over the shared instance, with an idle command processor whose registers it reads.
class PipelineCacheTest : public GuestProgramTest {
protected:
    void SetUp() override;
    void TearDown() override;

    AmdGpu::Regs& Regs() {
        return liverpool->regs;
    }
    PipelineSelection& Sel() {
        return cache->Selection();
    }
    // Programs at fixed places: the vertex program, then fragment programs, then compute.
    static constexpr VAddr VertexAt = GuestBase + 0x1000;
    static constexpr VAddr FragmentAt = GuestBase + 0x2000;
    static constexpr VAddr ComputeAt = GuestBase + 0x3000;
    static constexpr VAddr DataAt = GuestBase + 0x10000;

    // A vertex and fragment draw: the vertex program of the corpus, the given fragment program
    // with its interpolated input, one 32-bit RGBA float target at slot `slot`, triangle lists.
    void SetUpDraw(const GuestProgram& vertex, const GuestProgram* fragment);
    // Binds a colour target at a slot (format Format32_32_32_32, Float, standard swap).
    void BindColorTarget(u32 slot, u32 num_fragments_log2 = 0);
    // The compute program at the current compute queue with user data.
    void SetUpDispatch(const GuestProgram& compute, std::span<const u32> user_data);

    inline static Instance* instance = nullptr;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<PipelineCache> cache;
    std::unique_ptr<StderrValidationWatch> watch;
};

} // namespace Testing
} // namespace Vulkan

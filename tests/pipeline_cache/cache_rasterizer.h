// A rasterizer for tests of the pipeline cache behind a command processor: draws and dispatches
// that a PM4 stream asks for get their pipelines from the cache on the command processor's own
// thread and are played as the renderer plays them (graphics_draw.h, compute_dispatch.h); a null
// pipeline counts as a skipped draw or dispatch. Everything else of the interface does nothing.
// Also builds the register writes of a stream from register-file images.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "graphics_draw.h"
#include "video_core/amdgpu/gpu_services.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {
class Instance;
class PipelineCache;
class Scheduler;
} // namespace Vulkan

namespace Vulkan::Testing {

class CacheRasterizer final : public AmdGpu::RasterizerInterface {
public:
    CacheRasterizer(const Instance& instance, Scheduler& scheduler, PipelineCache& cache,
                    AmdGpu::Liverpool& liverpool, DrawSetup setup);

    // One entry per draw since the last Take: its picture, or nothing when it was skipped.
    std::vector<std::optional<DrawResult>> TakeDraws();
    // Dispatches played and skipped since construction.
    u32 Dispatches() const;
    u32 SkippedDispatches() const;

    void Draw(bool is_indexed, u32 index_offset, const AmdGpu::PreparedDraw* prepared) override;
    void DrawIndirect(bool is_indexed, VAddr address, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u16 base_vtx_loc, u16 start_inst_loc) override;
    void DispatchDirect() override;
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override;
    bool RunInOrder(AmdGpu::OrderedTask task, const void* bytes, u32 size, u64 toggle_bit) override;
    void DrainDrawPipe(u32, u32, const char*) override {}
    bool HasDrawPipe() const override {
        return false;
    }
    u64 DrawPipeHead() const override {
        return 0;
    }
    bool DrawPipeReached(u64) const override {
        return true;
    }
    bool DrawPipeIdle() const override {
        return true;
    }
    bool OnStageB() const override {
        return false;
    }
    void RetireSubmission() override {}
    void OnSubmit() override {}
    u64 Flush() override {
        return 0;
    }
    void Finish() override {}
    bool HostMarkersEnabled() const override {
        return false;
    }
    void ScopeMarkerBegin(std::string_view, bool) override {}
    void ScopeMarkerEnd(bool) override {}
    void ScopedMarkerInsertColor(std::string_view, u32, bool) override {}
    AmdGpu::DrawPreparationInterface* GetDrawPreparation() override {
        return nullptr;
    }
    void NotePendingGpuWrite(VAddr, u64) override {}
    bool WriteGuestMemory(VAddr address, const void* data, u64 size) override;
    // No GPU results are kept: guest memory holds every byte.
    bool ReadNewerBytes(VAddr, void*, u64) override { return false; }
    void FillBuffer(VAddr, u32, u32, bool) override;
    void CopyBuffer(VAddr, VAddr, u32, bool, bool) override;
    u32 ReadDataFromGds(u32) override;
    void ProcessDownloadImages() override {}
    void WaitDeferredSignals() override {}
    void WaitHostCopies() override {}
    void SignalAfterHostCopies(Common::UniqueFunction<void> callback) override {
        callback();
    }

private:
    const Instance& instance;
    Scheduler& scheduler;
    PipelineCache& cache;
    AmdGpu::Liverpool& liverpool;
    DrawSetup setup;
    mutable std::mutex mutex;
    std::vector<std::optional<DrawResult>> draws;
    u32 dispatches = 0;
    u32 skipped_dispatches = 0;
};

// Appends to `dcb` the register packets that turn the file `from` into `to`: runs of changed
// registers of the config, shader, context and user-config spaces, each in one SET_*_REG packet.
// A change outside those spaces, or among the dispatch registers of the shader space, fails the
// test. `from` becomes `to`.
void AppendRegisterWrites(std::vector<u32>& dcb, AmdGpu::Regs& from, const AmdGpu::Regs& to);

// SET_SH_REG of the 80 dispatch registers, then DISPATCH_DIRECT of their dimensions.
void AppendDispatch(std::vector<u32>& dcb, const AmdGpu::ComputeProgram& program);

// DRAW_INDEX_AUTO of `count` vertices.
void AppendDraw(std::vector<u32>& dcb, u32 count);

} // namespace Vulkan::Testing

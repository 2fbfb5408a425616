// The hub of the rendering side: one per process, built after the Vulkan instance, the draw
// scheduler and the copy layer. It owns the page manager, the buffer, texture and pipeline
// caches and the per-draw binding state; the command processor calls it for every draw,
// dispatch, in-sequence task and submission boundary, and the guest-memory hooks and the fault
// handler reach the caches through its memory entry points.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <boost/icl/interval_set.hpp>

#include "common/shared_first_mutex.h"
#include "common/types.h"
#include "shader_recompiler/resource.h"
#include "shim/memory_manager.h"
#include "video_core/amdgpu/gpu_services.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pending_writes.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
class Liverpool;
struct ComputeProgram;
union CbDbExtent;
} // namespace AmdGpu

namespace Shader::Backend {
struct Bindings;
}

namespace EmulatorSettingsImpl {
// VARDENNE_VK_MARKERS (default off), read once each.
bool IsVkHostMarkersEnabled();
bool IsVkGuestMarkersEnabled();
// VARDENNE_NULL_GPU (default off), read once.
bool IsNullGPU();
} // namespace EmulatorSettingsImpl

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;
class ComputePipeline;

// Process-unique numbers of rasterizers, for cached snapshots of their mapped ranges.
inline std::atomic<u64> next_mapped_ranges_identity{1};

// Whether the draw pipe is wanted: `draw_pipe` is VARDENNE_DRAW_PIPE (null when unset),
// `affinity_count` the number of processors in the process affinity mask (0 when it cannot be
// read or is empty), `hardware_concurrency` the library's count (0 counts as 1).
bool DrawPipeWanted(const char* draw_pipe, u32 affinity_count, u32 hardware_concurrency);

class Rasterizer final : public AmdGpu::RasterizerInterface,
                         public VideoCore::RasterizerAccess,
                         public Core::RasterizerMemoryHooks {
public:
    static constexpr u32 MaxBuffers = 40;
    static constexpr u32 MaxImages = 64;

    // A plain function run in sequence with the recorded draws: the rasterizer and its own copy
    // of the task's bytes.
    using OrderedTask = AmdGpu::OrderedTask;

    struct IndirectDraw {
        VAddr args;   // argument address (+ offset)
        VAddr count;  // count-buffer address; 0: none
        u32 stride;   // for dispatches: the argument size in bytes
        u32 max_count;
    };

    struct BoundBuffer {
        const VideoCore::Buffer* buffer;
        u64 offset; // inside `buffer`
        u32 size;
        bool is_written;
    };

    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
               AmdGpu::Liverpool* liverpool);
    ~Rasterizer() override;

    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    Runtime& GetRuntime() {
        return runtime;
    }
    VideoCore::BufferCache& GetBufferCache() {
        return buffer_cache;
    }
    VideoCore::TextureCache& GetTextureCache() {
        return texture_cache;
    }
    PipelineCache& GetPipelineCache() {
        return pipeline_cache;
    }
    VideoCore::PageManager& GetPageManager() {
        return page_manager;
    }

    // Register views: the recording thread's copy while it replays a packet, else the command
    // processor's live state.
    const AmdGpu::Regs& Regs() const;
    const AmdGpu::ComputeProgram& CsRegs() const;
    const AmdGpu::CbDbExtent& CbExtent(u32 index) const;
    const AmdGpu::CbDbExtent& DbExtent() const;

    // GPU-side threads: the command processor's and the draw pipe's recording thread.
    bool IsGpuSideThread() const override;
    bool OnStageA() const;
    bool IsGpuSideThreadId(u32 tid) const;
    std::thread::id GetGpuCommandProcessorThread() const;
    u32 GetGpuCommandProcessorThreadId() const;

    // The construction-time decision whether a draw pipe exists (from the environment and the
    // processor count), and whether it is in use for the next call.
    static bool DrawPipeWanted();
    bool UseDrawPipe() const;

    // ---- Entry points of the command processor ----
    void Draw(bool is_indexed, u32 index_offset, const AmdGpu::PreparedDraw* prepared) override;
    void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u16 vertex_sgpr_offset,
                      u16 instance_sgpr_offset) override;
    void DispatchDirect() override;
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override;
    bool RunInOrder(OrderedTask task, const void* data, u32 size, u64 toggle) override;
    u64 Flush() override;
    void Finish() override;
    void OnSubmit() override;
    void RetireSubmission() override;

    // Performs or skips the pass work a draw packet stands for; true only for a draw to record.
    bool FilterDraw();
    // The same decision without side effects.
    bool FilterDrawPasses() const;

    // Draw pipe hand-over (there is no pipe yet: draining has nothing to wait for).
    void DrainDrawPipe(u32 reason, u32 line = 0, const char* site = nullptr) override;
    bool HasDrawPipe() const override;
    u64 DrawPipeHead() const override;
    bool DrawPipeReached(u64 position) const override;
    bool DrawPipeIdle() const override;
    bool OnStageB() const override;

    // Debug labels.
    bool HostMarkersEnabled() const override {
        return host_markers_enabled;
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override;
    void ScopeMarkerEnd(bool from_guest) override;
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override;
    void ScopedMarkerInsert(std::string_view label, bool from_guest);

    AmdGpu::DrawPreparationInterface* GetDrawPreparation() override {
        return nullptr;
    }

    // The draw scheduler's synchronisation, for the command processor.
    void WaitDeferredSignals() override;
    void WaitHostCopies() override;
    void SignalAfterHostCopies(Common::UniqueFunction<void> callback) override;

    // ---- Record functions ----
    void DispatchRecord(const ComputePipeline* pipeline);
    void DispatchIndirectRecord(const ComputePipeline* pipeline, VAddr address, u32 size);

    // ---- Resource binding ----
    // Prepares every descriptor and the push constants of the pipeline; false: do not record.
    bool BindResources(const Pipeline* pipeline);
    void BindBuffers(const Shader::Info& stage, Shader::Backend::Bindings& binding,
                     Shader::PushData& push_data, u32& write_index);
    // After the command was recorded: images touched and unflagged, buffer accesses reported.
    void ResetBindings(bool is_compute);
    // Counts one more occurrence of (shader, alignment); the new count when it is a power of
    // two, else 0.
    u64 CountUnalignedWarning(u64 shader, u32 alignment);

    // For tests: the state the last binding left.
    const Shader::PushData& PushData() const {
        return push_data;
    }
    const DescriptorWrites& SetWrites() const {
        return set_writes;
    }
    u32 SetWriteCount() const {
        return set_write_index;
    }
    std::span<const vk::DescriptorBufferInfo> BufferInfos() const {
        return {buffer_infos.data(), buffer_infos.size()};
    }
    std::size_t UnalignedCopyCount() const {
        return unaligned_copies.size();
    }

    // ======== Memory entry points (guest-memory hooks, fault handler, command processor) ========
    // Defined in vk_rasterizer_memory.cpp.
    void RegisterMemory(VAddr address, u64 size);
    void MapMemory(VAddr address, u64 size) override;
    void UnmapMemory(VAddr address, u64 size) override;
    bool InvalidateMemory(VAddr address, u64 size, bool assume_locks) override;
    void NoteBackingWrite(VAddr address, u64 size) override;
    bool IsMapped(VAddr address, u64 size) override;
    bool OnWriteFault(VAddr address, bool assume_locks) override;
    bool ReadMemory(VAddr address, u64 size, bool assume_locks) override;
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override;
    void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) override;
    u32 ReadDataFromGds(u32 gds_offset) override;
    void ProcessDownloadImages() override;
    void NotePendingGpuWrite(VAddr address, u64 size) override;
    bool PendingWriteOverlaps(VAddr address, u64 size) const;

    // Compute programs whose written buffers are read back: VARDENNE_READBACK_SHADERS, read once
    // ("b3d87c7f" when unset), hexadecimal hashes separated by commas.
    static bool ReadbackWatchedShader(u64 hash);
    static std::vector<u64> ParseReadbackShaders(const char* value);
    // Every n-th draw-pipe packet carries the register file for verification: VARDENNE_PIPE_VERIFY
    // read once (0: never).
    static u32 PipeVerifyInterval();

private:
    // Guest writes queued in the draw pipe (command processor's thread only).
    mutable PendingWrites pending_writes;
    // ======== End of the memory entry points ========

private:
    // Appends a storage-buffer write for the last buffer info.
    void WriteBufferDescriptor(Shader::Backend::Bindings& binding, u32& write_index);
    void BindNullBuffer(Shader::Backend::Bindings& binding, u32& write_index);
    // The buffers of one stage; false when the dispatch or draw must be dropped.
    bool BindStageBuffers(const Shader::Info& stage, Shader::Backend::Bindings& binding,
                          Shader::PushData& push, u32& write_index);
    // Forgets what a dropped dispatch or draw had bound (nothing was recorded).
    void DropBindings();
    // Rate-limited warning about a ReadConst pointer that cannot be bound; binds null.
    void RefuseReadConst(const Shader::Info& stage, VAddr base, u64 size, const char* why);

    // Members in construction order.
    std::map<std::pair<u64, u32>, u64> unaligned_warning_counts;

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;

    VideoCore::PageManager page_manager;
    VideoCore::BufferCache buffer_cache;
    VideoCore::TextureCache texture_cache;

    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;

    const u64 mapped_ranges_identity;
    std::atomic<u64> mapped_ranges_generation{0};
    boost::icl::interval_set<VAddr> mapped_ranges;
    mutable Common::SharedFirstMutex mapped_ranges_mutex;

    PipelineCache pipeline_cache;

    bool scene_started = false;
    std::array<f32, 2> draw_jitter{};
    std::array<f32, 2> target_scale{1.0f, 1.0f};
    const bool host_markers_enabled;
    const bool guest_markers_enabled;

    boost::container::static_vector<vk::DescriptorImageInfo, MaxImages> image_infos;
    boost::container::static_vector<vk::DescriptorBufferInfo, MaxBuffers> buffer_infos;
    boost::container::static_vector<VideoCore::ImageId, MaxImages> bound_images;
    boost::container::static_vector<BoundBuffer, MaxBuffers> bound_buffers;

    // Snapshots of misaligned read-only buffers of the current tick: (base, size) -> offset in
    // the stream buffer.
    struct RangeKeyHash {
        std::size_t operator()(const std::pair<VAddr, u64>& key) const noexcept {
            return std::hash<u64>{}(key.first * 0x9E3779B97F4A7C15ull ^ key.second);
        }
    };
    std::unordered_map<std::pair<VAddr, u64>, u64, RangeKeyHash> unaligned_copies;
    u64 unaligned_copies_tick = 0;

    u32 set_write_index = 0;
    DescriptorWrites set_writes;
    Shader::PushData push_data{};

    bool fault_process_pending = false;
    bool needs_barrier = false;
    f32 sampler_lod_bias = 0.0f;

    // Thread-local register views of the recording thread (null elsewhere).
    static thread_local const AmdGpu::Regs* stage_regs;
    static thread_local const AmdGpu::ComputeProgram* stage_cs;
};

} // namespace Vulkan

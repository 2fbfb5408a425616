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
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <boost/icl/interval_set.hpp>

#include "common/shared_first_mutex.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/resource.h"
#include "shim/memory_manager.h"
#include "video_core/amdgpu/gpu_services.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_bind_helper.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_pipe_packet.h"
#include "video_core/renderer_vulkan/vk_rasterizer_pipe.h"
#include "video_core/renderer_vulkan/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/vk_pending_writes.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pass_census.h"
#include "video_core/renderer_vulkan/vk_rasterizer_passes.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_frame_lag.h"
#include "video_core/renderer_vulkan/vk_temporal_probe.h"
#include "video_core/renderer_vulkan/vk_vardenne_resolve.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
class Liverpool;
struct ComputeProgram;
union CbDbExtent;
} // namespace AmdGpu

namespace EmulatorSettingsImpl {
// VARDENNE_VK_MARKERS (default off), read once: the guest's labels (the host's own are
// IsVkHostMarkersEnabled of vk_settings.h).
bool IsVkGuestMarkersEnabled();
// VARDENNE_NULL_GPU (default off), read once.
bool IsNullGPU();
} // namespace EmulatorSettingsImpl

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;
class ComputePipeline;
class GraphicsPipeline;
struct PreparedDraw;
struct PreparedStage;

// Process-unique numbers of rasterizers, for cached snapshots of their mapped ranges.
inline std::atomic<u64> next_mapped_ranges_identity{1};

// Processors the process must be able to use for the draw pipe to be on by default. Each hand-over
// between the command processor and the recording thread costs a scheduling delay once the
// processors are shared (a game's own threads share them): on 8 busy processors the pipe made
// every draw road slower (bench_draw_road, loaded and heavy modes), so it waits for machines with
// room to spare.
inline constexpr u32 DrawPipeDefaultProcessors = 16;

// Whether the draw pipe is wanted: `draw_pipe` is VARDENNE_DRAW_PIPE (null when unset),
// `affinity_count` the number of processors in the process affinity mask (0 when it cannot be
// read or is empty), `hardware_concurrency` the library's count (0 counts as 1). Unset or empty,
// on with at least DrawPipeDefaultProcessors processors.
bool DrawPipeWanted(const char* draw_pipe, u32 affinity_count, u32 hardware_concurrency);

class Rasterizer final : public AmdGpu::RasterizerInterface,
                         public VideoCore::RasterizerAccess,
                         public Core::RasterizerMemoryHooks {
public:
    static constexpr u32 MaxBuffers = 40;
    static constexpr u32 MaxImages = MaxBoundImages;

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

    // Draw pipe hand-over: on the command-processor thread with a pipe, waits until the
    // recording thread has replayed everything posted; elsewhere returns at once.
    void DrainDrawPipe(u32 reason, u32 line = 0, const char* site = nullptr) override;
    bool HasDrawPipe() const override;
    u64 DrawPipeHead() const override;
    bool DrawPipeReached(u64 position) const override;
    bool DrawPipeIdle() const override;
    void KickDrawPipe() override;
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
        return &draw_prep->CommandProcessorSide();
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
    // The images of a stage, then its samplers; false when the work must be dropped (more
    // bindings than the lists hold). `barrier`: a layout change was queued in the copy layer.
    bool BindTextures(const Shader::Info& stage, const PreparedStage* prepared,
                      Shader::Backend::Bindings& binding, u32& write_index, bool& barrier,
                      bool on_helper);
    void BindSamplers(const Shader::Info& stage, const PreparedStage* prepared,
                      Shader::Backend::Bindings& binding, u32& write_index);

    // True when the stage's images were bound from its set; else `slot` is the set to fill (null:
    // the stage is not eligible).
    bool BindTexturesFromSet(const Shader::Info& stage, const PreparedStage* prepared,
                             u32 first_image_idx, bool& barrier, TextureSet*& slot);
    struct TextureSetCounts {
        u64 hits;
        u64 misses;
        std::array<u64, 4> why;
    };
    TextureSetCounts TextureSetStats() const {
        return {textures.texture_set_hits, textures.texture_set_misses, textures.texture_set_why};
    }
    // For tests: empties the binding lists and gives the descriptor writes `writes` slots, as
    // the start of a binding does.
    void StartBindingForTest(u32 writes) {
        image_infos.clear();
        bound_images.clear();
        set_writes.assign(writes, {});
    }

    ImageDescCacheEntry& CachedImageDescEntry(const AmdGpu::Image& sharp,
                                              const Shader::ImageResource& res, u64 hash);
    static u64 ImageSharpHash(const AmdGpu::Image& sharp, const Shader::ImageResource& res);

    // ---- Texture bind helper ----
    // VARDENNE_TEXTURE_HELPER set and beginning with "1".
    static bool BindHelperWanted();
    // Whether the textures of the pipeline's draws may be bound on the helper.
    bool HelperEligible(const Pipeline* pipeline) const;
    // Whether every image of the stage is bindable without work (no upload, no rebind).
    bool TexturesBindableOnHelper(const Shader::Info& stage, const PreparedStage* prepared);
    // The helper's task (context: the rasterizer).
    static void RunTextureTask(void* context);
    // The copy layer's image-access hook (context: the rasterizer): waits for the helper.
    static void JoinBindHelper(void* context);

    struct HelperCounts {
        u64 full;
        u64 partial;
        u64 serial;
    };
    HelperCounts HelperStats() const {
        return {textures.helper_full, textures.helper_partial, textures.helper_serial};
    }
    BindHelper& GetBindHelper() {
        return bind_helper;
    }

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
    std::span<const vk::DescriptorImageInfo> ImageInfos() const {
        return {image_infos.data(), image_infos.size()};
    }
    std::span<const VideoCore::ImageId> BoundImages() const {
        return {bound_images.data(), bound_images.size()};
    }
    // Descriptor-cache entries rebuilt, and bindings served by an entry's found image.
    u64 ImageDescRebuilds() const {
        return textures.image_desc_rebuilds;
    }
    u64 ImageMemoHits() const {
        return textures.image_memo_hits;
    }

    // ======== Memory entry points (guest-memory hooks, fault handler, command processor) ========
    // Defined in vk_rasterizer_memory.cpp.
    void RegisterMemory(VAddr address, u64 size);
    void MapMemory(VAddr address, u64 size) override;
    void UnmapMemory(VAddr address, u64 size) override;
    // A processor write (fault or the runtime's hook): NoteGuestWrite as GuestWriter::Cpu.
    bool InvalidateMemory(VAddr address, u64 size, bool assume_locks) override;
    // A host write through the backing: NoteGuestWrite as GuestWriter::Backing.
    void NoteBackingWrite(VAddr address, u64 size) override;
    // Who wrote guest memory, which decides what the caches do about it.
    enum class GuestWriter : u8 {
        Cpu,     // the game's processor: write faults, the runtime's invalidate hook
        Store,   // the command processor's own stores, just before they go through the backing
        Gpu,     // the GPU (a written buffer binding, a DMA copy on the GPU): the buffer cache
                 // holds the new bytes
        Backing, // the host through the backing outside these paths (read-backs)
    };
    // The one road by which a write to guest memory reaches the caches, whatever its size and
    // source (the order is drawn at its definition). false when a processor or store write lies
    // outside the GPU-mapped ranges, where no cache holds anything.
    bool NoteGuestWrite(VAddr address, u64 size, GuestWriter writer, bool assume_locks = false);
    // The one road by which a read of guest memory by the command processor (a DMA source, a
    // poll, a flag) meets the caches: GPU results over the range that guest memory may lack (an
    // image the GPU drew, bytes GPU work wrote, a uniform HTILE word) are gathered in the buffer
    // cache's copy, the images written into it. True when that copy is newer than guest memory
    // there: the read is then made from it (ObtainBuffer of the arena's own bytes).
    bool NoteGuestRead(VAddr address, u64 size);
    bool IsMapped(VAddr address, u64 size) override;
    bool OnWriteFault(VAddr address, bool assume_locks) override;
    bool ReadMemory(VAddr address, u64 size, bool assume_locks) override;
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override;
    void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) override;
    u32 ReadDataFromGds(u32 gds_offset) override;
    void ProcessDownloadImages() override;
    void NotePendingGpuWrite(VAddr address, u64 size) override;
    bool WriteGuestMemory(VAddr address, const void* data, u64 size) override;
    bool ReadNewerBytes(VAddr address, void* data, u64 size) override;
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

    // ======== Draw pipe: packets for the recording thread ========
    // Defined in vk_rasterizer_pipe.cpp.
public:
    // A small guest buffer of a queued draw copied into the constant ring.
    using RingBinding = PipePacket::RingBinding;
    static constexpr u32 MaxRingBindings = MaxBuffers;
    // The stages of a pipeline in binding sequence: fragment, tessellation control and
    // evaluation, vertex, geometry; a compute pipeline has its compute stage alone.
    static std::array<const Shader::Info*, 5> StagesOf(const Pipeline& pipeline);
    using RingBindingList = boost::container::static_vector<RingBinding, MaxRingBindings>;

    // Builds and publishes one draw, dispatch or pass packet (command-processor thread).
    void PostDraw(const Pipeline* pipeline, const PreparedDraw* used_prepared, bool is_indexed,
                  u32 index_offset, const AmdGpu::ComputeProgram* cs,
                  const IndirectDraw* indirect);
    // The pipe's handler: replays one packet on the recording thread.
    static void RunDrawPacket(void* context, const u8* data, u32 size);
    // Copies the stage's small read-only guest buffers and its flattened user data into the
    // constant ring for a queued draw; written guest buffers are noted as pending GPU writes.
    void CollectRingBindings(const Shader::Info& stage, const PreparedDraw* prepared,
                             RingBindingList& out);
    // The draw pipe's throughput report (VARDENNE_FRAME_STATS), after every packet built.
    void PrintPipeStats();
    // Whether a guest write still queued in the pipe (a memory write, a DMA, a buffer a queued
    // draw or dispatch writes) lands in the resource tables the pipeline's stages walked for the
    // command processor now: the walk is then out of date, and must be made again once the pipe
    // has performed the write. Command-processor thread, after the pipeline lookup.
    bool TablesAwaitQueuedWrite(const Pipeline& pipeline);
    // The pipeline of a draw or dispatch from `lookup`, which walks the stages' tables; when a
    // write still queued in the pipe lands in them, the pipe is drained and the lookup made
    // again over the written tables. `queued`: the work goes into the pipe.
    template <typename Lookup>
    auto LookUpOverCurrentTables(bool queued, Lookup&& lookup) {
        auto* pipeline = lookup();
        if (queued && pipeline != nullptr && TablesAwaitQueuedWrite(*pipeline)) {
            DrainDrawPipe(AmdGpu::DrawPipeReason::Draw, __LINE__, "LookUpOverCurrentTables");
            pipeline = lookup();
        }
        return pipeline;
    }
    // Notes the guest buffers the stage writes as pending GPU writes of the packet being built.
    void NoteWrittenBuffers(const Shader::Info& stage, const PreparedDraw* prepared);

    // For tests and benchmarks: the pipe and the ring (null without a pipe).
    DrawPipe* GetDrawPipe() {
        return draw_pipe.get();
    }
    ConstantRing* GetConstantRing() {
        return constant_ring.get();
    }
    // Draw-pipe verification reports printed so far (resource tables, registers).
    static u32 TableReports();
    static u32 RegisterReports();

private:
    // The ring binding of buffer `index` of `stage` in the packet being replayed, or null.
    const RingBinding* FindRingBinding(const Shader::Info& stage, u32 index) const;
    // Checks a packet that carries the register file: resource tables and registers.
    void VerifyPacket(const PipePacket::DrawView& packet);
    // Appends `data` as a task packet.
    void PostTask(OrderedTask task, const void* data, u32 size);
    // The prepared submission the command processor walks now, shared, or null.
    std::shared_ptr<const void> CurrentPreparedSubmission() const;

    // The recording thread's register file and replayed packet (vk_rasterizer_pipe.h).
    PipeState pipe;
    std::unique_ptr<ConstantRing> constant_ring;
    // Destroyed first, explicitly: its thread replays into everything above.
    std::unique_ptr<DrawPipe> draw_pipe;
    // ======== End of the draw pipe ========

private:
    // Appends a storage-buffer write for the last buffer info.
    void WriteBufferDescriptor(Shader::Backend::Bindings& binding, u32& write_index);
    void BindNullBuffer(Shader::Backend::Bindings& binding, u32& write_index);
    // The buffers of one stage; false when the dispatch or draw must be dropped.
    bool BindStageBuffers(const Shader::Info& stage, Shader::Backend::Bindings& binding,
                          Shader::PushData& push, u32& write_index,
                          const PreparedStage* prepared = nullptr);
    // Forgets what a dropped dispatch or draw had bound (nothing was recorded).
    void DropBindings();
    // Rate-limited warning about a ReadConst pointer that cannot be bound; binds null.
    void RefuseReadConst(const Shader::Info& stage, VAddr base, u64 size, const char* why);
    // With the descriptor diagnostics: a binding whose layers, raised to a power of two, pass
    // 2048 is reported (critical, not stopping).
    static void NoteOversizedBinding(const Shader::Info& stage, u32 index, bool prepared,
                                     const AmdGpu::Image& sharp);
    // One error per shader whose images need more room than the per-draw lists hold; false.
    bool TextureCapacityExceeded(const Shader::Info& stage, const char* what);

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

    // Descriptor cache, binding lists, stage sets, helper hand-over (vk_rasterizer_textures.h).
    TextureBindingState textures;
    // The binding path with the helper (graphics pipelines only).
    bool BindResourcesWithHelper(const Pipeline* pipeline, bool& uses_dma);

public:
    // A stage of a draw and its prepared stage (null: none).
    struct HelperStage {
        const Shader::Info* info;
        const PreparedStage* prepared;
    };
    // The helper path over the draw's stages in binding sequence: buffers here while the helper
    // binds the textures of the stages it can, then the stages it left. Public for tests, which
    // feed it stages of their own after the start of a binding.
    bool BindStagesWithHelper(std::span<const HelperStage> stages, bool& uses_dma);

private:
    void PrintHelperStats();
    // Whether a descriptor names a mapped-or-not address below 2^40 and named formats.
    static bool TextureDescriptorAcceptable(const AmdGpu::Image& sharp);

    u32 set_write_index = 0;
    DescriptorWrites set_writes;
    Shader::PushData push_data{};

    bool fault_process_pending = false;
    bool needs_barrier = false;
    f32 sampler_lod_bias = 0.0f;

    // Thread-local register views of the recording thread (null elsewhere).
    static thread_local const AmdGpu::Regs* stage_regs;
    static thread_local const AmdGpu::ComputeProgram* stage_cs;

    // Started last and stopped first; idle whenever the rasterizer is not binding.
    BindHelper bind_helper;

    // ======== Draw road: render targets, render-pass begin, dynamic state ========
    // Defined in vk_rasterizer_draw.cpp and vk_rasterizer_state.cpp.
public:
    // A render target found for the draw: its image (null id: none) and the lookup request.
    struct TargetDesc {
        VideoCore::ImageId id{};
        VideoCore::TextureCache::ImageDesc desc{};
    };

    // Everything outside the render state that decides what a full begin would produce.
    struct BeginSignature {
        std::array<VideoCore::ImageId, 9> ids{};
        std::array<VideoCore::ImageViewInfo, 9> views{};
        u32 mrt_mask = 0;
        u32 num_samples = 0;
        std::array<u8, 8> color_samples{};
        bool motion = false;
        bool scene_started = false;
        bool raster_scaling = false;
        u64 upscaler_state = 0;
        u64 generation = 0;
        u32 depth_control = 0;
        bool depth_valid = false;
        bool stencil_valid = false;

        bool operator==(const BeginSignature& other) const;
    };

    struct BeginMemo {
        bool valid = false;
        BeginSignature signature{};
        RenderState state{};
        u32 scene_size = 0;
        std::array<f32, 2> target_scale{1.0f, 1.0f};
    };

    void DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* used_prepared,
                    bool is_indexed, u32 index_offset);
    // Finds the draw's colour and depth targets (through the two-level memo) into `cb_descs`
    // and `db_desc`.
    void PrepareRenderState(const GraphicsPipeline* pipeline);
    // The draw's fixed-function registers into the scheduler's dynamic state, then commits
    // what changed.
    void UpdateDynamicState(const GraphicsPipeline* pipeline, bool is_indexed) const;
    // The render state of the draw's pass; the memo answers while the pass cannot have changed.
    RenderState BeginRendering(const GraphicsPipeline* pipeline);
    RenderState BeginRenderingFull(const GraphicsPipeline* pipeline);
    BeginSignature MakeBeginSignature(const GraphicsPipeline* pipeline) const;

    // For tests: the targets of the last draw and the memo counters.
    const std::array<TargetDesc, 8>& ColorTargets() const {
        return cb_descs;
    }
    const TargetDesc& DepthTarget() const {
        return db_desc;
    }
    u64 BeginMemoHits() const {
        return begin_memo_hits;
    }
    u64 BeginMemoMisses() const {
        return begin_memo_misses;
    }
    u64 TargetLookups() const {
        return target_lookups;
    }
    bool AttachmentFeedbackLoop() const {
        return attachment_feedback_loop;
    }

private:
    struct TargetMemo {
        std::array<u8, 256> key{};
        u32 key_size = 0;
        u64 generation = ~u64{0};
        VideoCore::ImageId image_id{};
        VideoCore::TextureCache::ImageDesc desc{};
    };
    struct LastTarget {
        std::array<u8, 256> key{};
        u32 key_size = 0;
        u64 generation = ~u64{0};
        VideoCore::ImageId image_id{};
    };
    // Looks a target up through entry `slot` of `last_targets` and the memo; `make_desc` builds
    // the request on a miss. Returns the image id (null when the texture cache found none).
    template <typename MakeDesc>
    VideoCore::ImageId FindTargetMemoized(u32 slot, std::span<const u8> key, TargetDesc& target,
                                          MakeDesc&& make_desc);
    // Fills the depth target's HTILE surface with "not compressed" words.
    void ExpandHtile(VAddr address, const VideoCore::Image& image, bool is_depth_clear);

    std::array<TargetDesc, 8> cb_descs{};
    TargetDesc db_desc{};
    std::array<TargetMemo, 64> target_memo{};
    std::array<LastTarget, 9> last_targets{};
    u64 target_lookups = 0;
    bool attachment_feedback_loop = false;
    BeginMemo begin_memo{};
    u64 begin_memo_hits = 0;
    u64 begin_memo_misses = 0;
    u64 proxy_samples = 0;
    std::unordered_set<u64> uncompressed_htiles;
    const PreparedDraw* bind_prepared = nullptr;
    // ======== End of the draw road ========

    // ======== Maintenance passes ========
public:
    // Draws that stand for surface maintenance: each runs as one copy-layer command instead.
    void EliminateFastClear();
    void Resolve();
    // Both flags are informational: the whole depth view range is copied.
    void DepthStencilCopy(bool is_depth, bool is_stencil);

    // With the GPU profiler on, writes a timestamp under the pass key of a draw about to begin a
    // new render pass; the first time a key is seen it gets a readable label.
    void MarkPass(const GraphicsPipeline* pipeline, const RenderState& state);
    // No draw is recorded twice: there is no second pipeline for any pipeline.
    vk::Pipeline SquarePass(const GraphicsPipeline&) const {
        return {};
    }
    // Frame-start statistics: the profiler's frame, the shared frame counter and, with
    // VARDENNE_BUFFER_STATS, the GPU lag histogram.
    void NoteFrameStart();

private:
    FrameLagHistogram frame_lag;
    // ======== End of the maintenance passes ========

    // ======== Pass diagnostics and frame capture ========
    // Defined in vk_rasterizer_passes.cpp.
public:
    // With VARDENNE_DIAG_IMAGES, dumps the previous pass's targets while a capture records when
    // the colour-target addresses change (always with `force`).
    void DiagPassBoundary(bool force);
    // With VARDENNE_DIAG_IMAGES, dumps the images bound to the dispatch while a capture records.
    void DiagDumpDispatchImages(u64 cs_hash);
    // Reports a recorded draw to the frame capture, with a note on its colour-0 blend.
    void CaptureDraw(const GraphicsPipeline* pipeline, u32 num_indices, u32 num_instances);
    // Reports the first bytes of a guest buffer bound to the next draw or dispatch, read from
    // guest backing.
    void CaptureGuestBuffer(u64 stage_hash, u32 slot, VAddr base, u64 nominal_size);
    // The depth target's share of the pass census.
    void CensusDepth(PassCensus::State& census, const VideoCore::Image& image,
                     vk::ImageLayout layout, bool depth_clear, bool register_clear,
                     bool stencil_clear) const;
    // Describes the pass that `state` begins to the frame capture and remembers its targets
    // for the pass-boundary dumps.
    void CapturePass(const GraphicsPipeline* pipeline, const RenderState& state,
                     PassCensus::State& census);
    u32 DiagPassCount() const {
        return pass_diagnostics.count;
    }

private:
    // The targets dumped at the next pass boundary (vk_rasterizer_passes.h).
    PassDiagnostics pass_diagnostics;
    // ======== End of pass diagnostics and frame capture ========

    // ======== Vertex and index input, indirect draws, indirect-argument clamps ========
    // Defined in vk_rasterizer_input.cpp and vk_indirect_clamp.cpp.
public:
    struct VertexBinds {
        VertexInputs<vk::VertexInputAttributeDescription2EXT> attributes;
        VertexInputs<vk::VertexInputBindingDescription2EXT> bindings;
        VertexInputs<vk::Buffer> host_buffers; // null: a guest buffer without memory
        VertexInputs<u64> host_offsets;
        // Bytes of the binding that are mapped and obtained (at most stride x records, a stride
        // of 0 counted as 1).
        VertexInputs<u64> host_sizes;
        VertexInputs<u64> host_strides; // as declared (0 stays 0)
        VertexInputs<u64> host_room;    // bytes from the offset to the host buffer's end
        u32 num_buffers = 0;
    };
    struct IndexBind {
        vk::Buffer handle{};
        u64 offset = 0;
        vk::IndexType type = vk::IndexType::eUint16;
        u32 count = 0; // indices the bound range holds
    };
    struct DrawInputs {
        const GraphicsPipeline* pipeline = nullptr;
        const PreparedDraw* prepared = nullptr;
        u32 index_offset = 0;
        bool is_indexed = false;
        bool pending = false;
        bool resolved = false;
    };

    void ResolveVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw* prepared);
    // Records the bind of the resolved vertex buffers. A draw that reads only vertices below
    // `vertex_end` (non-zero) from each per-vertex binding may instead use the buffers bound
    // for an earlier one when its vertices lie whole vertices further into them: returns that
    // count of vertices, which the draw adds to its first vertex (0 when it binds).
    u32 EmitVertexBuffers(u32 vertex_end = 0);
    // Bit k set when binding k of the resolved vertex input is read per vertex with a stride
    // and, for vertices below `vertex_end`, only inside what it obtained; nullopt when a
    // per-vertex binding could read outside it (or has no buffer).
    std::optional<u64> PerVertexBindingsInside(u32 vertex_end) const;
    // False when the index buffer cannot be obtained: the draw is dropped.
    bool ResolveIndexBuffer(u32 index_offset, bool is_indirect);
    void EmitIndexBuffer();
    // The early resolve of resource binding: true when the draw's input was resolved (or the
    // request is not pending), false when the draw must be dropped.
    bool ResolveDrawInputs();
    void DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed,
                            const IndirectDraw& record);
    // The buffer and offset the indexed indirect draw reads its commands from: the guest's, or
    // a copy whose index counts stay within `index_bind.count`.
    std::pair<vk::Buffer, u64> ClampIndexedIndirect(const VideoCore::Buffer* args, u64 offset,
                                                    u32 count, u32 stride);
    // The group counts of an indirect dispatch at `address` (obtained as `args`, `offset`),
    // copied with each count cut to the device's limit; nullopt when the dispatch must be
    // dropped (fewer than 12 mapped bytes, or an address that is not a multiple of 4).
    std::optional<std::pair<vk::Buffer, u64>> ClampIndirectDispatch(
        VAddr address, u32 size, const VideoCore::Buffer* args, u64 offset);

    const VertexBinds& VertexBindings() const {
        return vertex_binds;
    }
    // Draws that started further into vertex buffers bound for an earlier draw.
    u64 VertexBufferShifts() const {
        return vertex_buffer_shifts;
    }
    const IndexBind& IndexBinding() const {
        return index_bind;
    }
    const VideoCore::Buffer* ClampedArgs() const {
        return clamped_args.get();
    }
    u64 ClampedArgsSize() const {
        return clamped_args_size;
    }

private:
    struct ClampPipeline {
        vk::UniqueDescriptorSetLayout set_layout;
        vk::UniquePipelineLayout layout;
        vk::UniquePipeline pipeline;
    };
    // Builds `pipe` from the program on first use.
    void MakeClampPipeline(ClampPipeline& pipe, std::span<const u32> program, const char* name);
    // Room for `size` bytes in the clamp output buffer (grown when too small); the offset.
    u64 AllocateClampedArgs(u64 size);
    // Records the clamp program over [src_begin, src_begin + src_size) of `args` into
    // [out, out + out_size) of the output buffer.
    void RecordClamp(const ClampPipeline& pipe, const VideoCore::Buffer* args, u64 src_begin,
                     u64 src_size, u64 out, u64 out_size, std::span<const u32, 4> push,
                     u32 groups);

    VertexBinds vertex_binds{};
    // Sizes of a bind to the buffers' ends, kept while the recorded command refers to them.
    VertexInputs<u64> bound_sizes{};
    u64 vertex_buffer_shifts = 0;
    IndexBind index_bind{};
    DrawInputs draw_inputs{};
    std::unique_ptr<VideoCore::Buffer> clamped_args;
    u64 clamped_args_size = 0;
    u64 clamped_args_head = 0;
    ClampPipeline clamp_pipe{};
    ClampPipeline dispatch_clamp_pipe{};
    // ======== End of vertex and index input ========

    // ======== Draw command tail, shared by direct and indirect draws ========
    // Defined in vk_rasterizer_draw.cpp.
    // Flushes pending barriers, scales the push data to the render targets, binds the
    // pipeline's resources, sets the dynamic state and begins the render pass of `state`.
    void BeginDrawCommands(const GraphicsPipeline* pipeline, const RenderState& state,
                           bool is_indexed);
    // ======== End of the draw command tail ========
    // ======== Host-run compute work ========
public:
    // What the copy-shader replacement records with.
    const Instance& HleInstance() const {
        return instance;
    }
    Scheduler& HleScheduler() {
        return scheduler;
    }
    Core::MemoryManager* HleMemory() {
        return memory;
    }

    // Compute work recognised before binding; true: carried out here, not to be recorded.
    bool IsComputeImageCopy(const Pipeline* pipeline);
    bool IsComputeMetaClear(const Pipeline* pipeline);
    bool IsComputeImageClear(const Pipeline* pipeline);
    // The one guest shader whose image is inactive while the mode word it keeps is not 3.
    static constexpr u64 InactiveImageShader = 0xa7b66f58;
    bool IsInactiveVardenneImage(const Shader::Info& stage, u32 image_index);
    // What that test reads: the record number, the table's base and size, the word's offset in
    // it, whether the table holds the word, whether the GPU changed it, and the word when it
    // could be read safely.
    struct VardenneModeProbe {
        u32 record = 0;
        VAddr source = 0;
        u64 size = 0;
        u32 byte_offset = 0;
        bool bounded = false;
        bool gpu_modified = false;
        std::optional<u32> mode;
    };
    // The stage is that shader with the image and table layout the test knows.
    static bool HasVardenneModeShape(const Shader::Info& stage);
    // For a stage of that shape.
    VardenneModeProbe ProbeVardenneMode(const Shader::Info& stage);
    // With the descriptor diagnostics: the probe's inputs as one warning (nothing for a stage of
    // another shape).
    void LogVardenneModeCapture(const Shader::Info& stage);
    // ======== End of host-run compute work ========

    // ======== Temporal-resolve replacement and temporal probe ========
public:
    // Their states: made on first use, released with the rasterizer.
    VardenneResolveState& ResolveState() {
        return resolve_state;
    }
    std::shared_ptr<TemporalProbe>& ProbeState() {
        return probe_state;
    }

private:
    VardenneResolveState resolve_state;
    std::shared_ptr<TemporalProbe> probe_state;
    // ======== End of the temporal-resolve replacement and probe ========

    // ======== Draw preparation's use on the road of a draw ========
    // Defined in vk_rasterizer_input.cpp.
public:
    DrawPreparation& Preparation() {
        return *draw_prep;
    }
    // The prepared stage of `bind_prepared` for this shader, or null.
    const PreparedStage* FindPreparedStage(const Shader::Info& stage) const;
    // Reports to the draw preparation whether the prepared draw offered was useful.
    void CountPrepared(const GraphicsPipeline* pipeline, const PreparedDraw* prepared);
    // Whether the last vertex resolve took the prepared vertex form.
    bool LastVertexInputPrepared() const {
        return vertex_input_prepared;
    }
    // Vertex resolves that took the prepared vertex form.
    u64 PreparedVertexResolves() const {
        return prepared_vertex_inputs;
    }
    // With a list given, every recorded draw appends one digest of what it bound: the
    // descriptor writes by binding, type and range, the guest addresses of its buffers and of
    // the images it reads (render targets left out), the push constants and the vertex input. Digests of equal draws are equal across
    // rasterizers. Null stops it.
    void TraceBindings(std::vector<u64>* out) {
        binding_trace = out;
    }

private:
    void TraceDrawBindings();

    bool vertex_input_prepared = false;
    u64 prepared_vertex_inputs = 0;
    std::vector<u64>* binding_trace = nullptr;
    // Declared last: its threads stop before anything they read is torn down.
    std::unique_ptr<DrawPreparation> draw_prep =
        std::make_unique<DrawPreparation>(CachePreparers(pipeline_cache));
    // ======== End of draw preparation ========
};

} // namespace Vulkan

// One command stream to the GPU: an always-open command buffer that every part of the GPU half
// records into, submitted on demand with the stream's tick, and host work deferred until a tick
// has passed.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"
#include "common/unique_function.h"

namespace Vulkan {

class Instance;

// One attachment of a dynamic-rendering scope.
struct RenderAttachment {
    vk::ImageView image_view{};
    vk::ImageLayout image_layout{};
    // Colour: the four words of the clear colour. Depth-stencil: word 0 holds the depth clear
    // value's float bits, word 1 the stencil clear value.
    std::array<u32, 4> clear_value{};
    // Colour: `is_clear` (non-zero clears on load). Depth-stencil: the four flags below.
    union {
        u32 is_clear = 0;
        struct {
            bool has_depth;
            bool depth_clear;
            bool has_stencil;
            bool stencil_clear;
        };
    };

    bool operator==(const RenderAttachment& other) const {
        return image_view == other.image_view && image_layout == other.image_layout &&
               clear_value == other.clear_value && is_clear == other.is_clear;
    }
};

// The attachments and size of one rendering scope. Two states are equal when the whole records
// are, the colour entries beyond `num_color_attachments` included.
struct RenderState {
    std::array<RenderAttachment, 8> color_attachments{};
    RenderAttachment depth_stencil_attachment{};
    u16 width = 0;
    u16 height = 0;
    u16 num_layers = 0;
    u16 num_color_attachments = 0;

    bool operator==(const RenderState&) const = default;
};

struct StencilOps {
    vk::StencilOp fail_op{};
    vk::StencilOp pass_op{};
    vk::StencilOp depth_fail_op{};
    vk::CompareOp compare_op{};

    bool operator==(const StencilOps&) const = default;
};

using Viewports = boost::container::static_vector<vk::Viewport, 16>;
using Scissors = boost::container::static_vector<vk::Rect2D, 16>;
using ColorWriteMasks = std::array<vk::ColorComponentFlags, 8>;

// The last value of every piece of dynamically set pipeline state, with one dirty flag each,
// so that only changed state is recorded before a draw.
class DynamicState {
public:
    enum Dirty : u32 {
        ViewportsDirty = 1u << 0,
        ScissorsDirty = 1u << 1,
        DepthTestEnabledDirty = 1u << 2,
        DepthWriteEnabledDirty = 1u << 3,
        DepthCompareOpDirty = 1u << 4,
        DepthBoundsTestEnabledDirty = 1u << 5,
        DepthBoundsDirty = 1u << 6,
        DepthBiasEnabledDirty = 1u << 7,
        DepthBiasDirty = 1u << 8,
        StencilTestEnabledDirty = 1u << 9,
        StencilFrontOpsDirty = 1u << 10,
        StencilFrontReferenceDirty = 1u << 11,
        StencilFrontWriteMaskDirty = 1u << 12,
        StencilFrontCompareMaskDirty = 1u << 13,
        StencilBackOpsDirty = 1u << 14,
        StencilBackReferenceDirty = 1u << 15,
        StencilBackWriteMaskDirty = 1u << 16,
        StencilBackCompareMaskDirty = 1u << 17,
        PrimitiveRestartEnableDirty = 1u << 18,
        RasterizerDiscardEnableDirty = 1u << 19,
        CullModeDirty = 1u << 20,
        FrontFaceDirty = 1u << 21,
        BlendConstantsDirty = 1u << 22,
        ColorWriteMasksDirty = 1u << 23,
        LineWidthDirty = 1u << 24,
        FeedbackLoopEnabledDirty = 1u << 25,
        AllDirty = (1u << 26) - 1,
    };

    void SetViewports(std::span<const vk::Viewport> values);
    void SetScissors(std::span<const vk::Rect2D> values);
    void SetDepthTestEnabled(bool enabled);
    void SetDepthWriteEnabled(bool enabled);
    void SetDepthCompareOp(vk::CompareOp op);
    void SetDepthBoundsTestEnabled(bool enabled);
    void SetDepthBounds(float min, float max);
    void SetDepthBiasEnabled(bool enabled);
    void SetDepthBias(float constant, float clamp, float slope);
    void SetStencilTestEnabled(bool enabled);
    void SetStencilOps(const StencilOps& front, const StencilOps& back);
    void SetStencilReferences(u32 front, u32 back);
    void SetStencilWriteMasks(u32 front, u32 back);
    void SetStencilCompareMasks(u32 front, u32 back);
    void SetPrimitiveRestartEnabled(bool enabled);
    void SetCullMode(vk::CullModeFlags mode);
    void SetFrontFace(vk::FrontFace face);
    void SetBlendConstants(const std::array<float, 4>& constants);
    void SetRasterizerDiscardEnabled(bool enabled);
    void SetColorWriteMasks(const ColorWriteMasks& masks);
    void SetLineWidth(float width);
    void SetAttachmentFeedbackLoopEnabled(bool enabled);

    // Marks every state dirty: a new command buffer has none, and callers that record dynamic
    // state of their own directly call it afterwards.
    void Invalidate() {
        dirty_state = AllDirty;
        graphics_pipeline = vk::Pipeline{};
        vertex_input_set = false;
        vertex_buffers_bound = false;
        shifted_buffers.clear();
        ForgetPushConstants();
    }
    u32 DirtyFlags() const {
        return dirty_state;
    }

    // Notes `pipeline` as the bound graphics pipeline; false when it is bound already, so that
    // the bind can be left out (a bind makes the driver take up all of the pipeline's state
    // again). Invalidate forgets it, as callers that bind pipelines of their own call it.
    bool BindGraphicsPipeline(vk::Pipeline pipeline) {
        if (pipeline == graphics_pipeline) {
            return false;
        }
        graphics_pipeline = pipeline;
        return true;
    }

    // Notes `bytes` as the push constants of all graphics stages, from offset 0 under `layout`;
    // false when exactly these were pushed last under that layout, so that the push can be left
    // out (drivers take a push as new constants for every stage it names).
    bool PushGraphicsConstants(vk::PipelineLayout layout, std::span<const u8> bytes) {
        if (bytes.size() > pushed_constants.size()) {
            ForgetPushConstants();
            return true;
        }
        if (layout == pushed_layout && bytes.size() == pushed_size &&
            std::memcmp(bytes.data(), pushed_constants.data(), bytes.size()) == 0) {
            return false;
        }
        pushed_layout = layout;
        pushed_size = bytes.size();
        std::memcpy(pushed_constants.data(), bytes.data(), bytes.size());
        return true;
    }
    // Notes `writes` as the descriptors of set 0 of the graphics stages under `layout`; false
    // when exactly these (the same bindings, resources, ranges and layouts) were bound last under
    // that layout in this command buffer, so that the push, or the set's update and bind, can be
    // left out. Writes with extension records are never taken as known.
    bool BindGraphicsDescriptors(vk::PipelineLayout layout,
                                 std::span<const vk::WriteDescriptorSet> writes);
    // Notes `bindings` and `attributes` as the vertex input state of the next draws; false when
    // exactly these were set last in this command buffer, so that the set can be left out.
    bool SetVertexInput(std::span<const vk::VertexInputBindingDescription2EXT> bindings,
                        std::span<const vk::VertexInputAttributeDescription2EXT> attributes);
    // Notes the vertex buffers bound at `bindings` (with their offsets, sizes and strides; no
    // strides under dynamic vertex input); false when exactly these were bound last in this
    // command buffer, so that the bind can be left out.
    bool BindVertexBuffers(std::span<const vk::VertexInputBindingDescription2EXT> bindings,
                           std::span<const vk::Buffer> buffers, std::span<const u64> offsets,
                           std::span<const u64> sizes, std::span<const u64> strides);
    // Notes vertex buffers bound from their offsets to the ends of their buffers, for a draw
    // that reads no vertex outside what it obtained. `per_vertex` has bit k set for binding k
    // when it is read per vertex with a stride; the others are compared whole (offset and size).
    // When the buffers noted so last are the same (handles, binding numbers, strides, the others
    // whole) and every per-vertex offset lies the same count d of whole strides, at most
    // `max_shift`, past the noted one, returns d: the draw starts d vertices further into what
    // is bound and nothing is bound. Otherwise notes these and returns nullopt: bind them so.
    std::optional<u32> ShiftVertexBuffers(
        std::span<const vk::VertexInputBindingDescription2EXT> bindings,
        std::span<const vk::Buffer> buffers, std::span<const u64> offsets,
        std::span<const u64> sizes, std::span<const u64> strides, u64 per_vertex, u32 max_shift);
    // Any other push constants or descriptors (a compute push, a helper's own) end what the last
    // graphics push and descriptor bind are known to have left.
    void ForgetPushConstants() {
        pushed_layout = vk::PipelineLayout{};
        pushed_size = 0;
        descriptor_layout = vk::PipelineLayout{};
    }

    // Records the dirty states: `emit` is handed, once per command, a function object that
    // records the command into the command buffer it is given.
    template <typename Emit>
    void CommitWith(bool depth_bounds_supported, bool color_write_mask_supported,
                    bool feedback_loop_supported, Emit&& emit);

private:
    bool TakeDirty(u32 flag) {
        const bool was = (dirty_state & flag) != 0;
        dirty_state &= ~flag;
        return was;
    }
    // One command for both faces when both are dirty and equal, else one per dirty face.
    template <typename T, typename Emit, typename Record>
    void CommitFacePair(u32 front_flag, u32 back_flag, const T& front, const T& back, Emit& emit,
                        Record&& record);

    Viewports viewports;
    Scissors scissors;
    bool depth_test_enabled = false;
    bool depth_write_enabled = false;
    vk::CompareOp depth_compare_op{};
    bool depth_bounds_test_enabled = false;
    float depth_bounds_min = 0.0f;
    float depth_bounds_max = 0.0f;
    bool depth_bias_enabled = false;
    float depth_bias_constant = 0.0f;
    float depth_bias_clamp = 0.0f;
    float depth_bias_slope = 0.0f;
    bool stencil_test_enabled = false;
    StencilOps stencil_front_ops;
    StencilOps stencil_back_ops;
    u32 stencil_front_reference = 0;
    u32 stencil_front_write_mask = 0;
    u32 stencil_front_compare_mask = 0;
    u32 stencil_back_reference = 0;
    u32 stencil_back_write_mask = 0;
    u32 stencil_back_compare_mask = 0;
    bool primitive_restart_enable = false;
    bool rasterizer_discard_enable = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face{};
    std::array<float, 4> blend_constants{};
    ColorWriteMasks color_write_masks{};
    float line_width = 1.0f;
    bool feedback_loop_enabled = false;

    u32 dirty_state = AllDirty;
    vk::Pipeline graphics_pipeline{};
    vk::PipelineLayout pushed_layout{};
    std::size_t pushed_size = 0;
    std::array<u8, 128> pushed_constants{};
    // The graphics descriptors bound last, flattened (binding, type, then each element's
    // handles, offsets and ranges), and the layout they were bound under; `descriptor_words` is
    // the next candidate's, kept to reuse its storage.
    vk::PipelineLayout descriptor_layout{};
    std::vector<u64> bound_descriptors;
    std::vector<u64> descriptor_words;
    // The vertex input state set last and the vertex buffers bound last, flattened; the
    // candidates' words are kept to reuse their storage.
    bool vertex_input_set = false;
    bool vertex_buffers_bound = false;
    std::vector<u64> vertex_input_words;
    std::vector<u64> vertex_buffer_words;
    std::vector<u64> candidate_words;
    // The vertex buffers bound last through ShiftVertexBuffers (none: bound otherwise).
    struct ShiftedBuffer {
        u32 binding;
        bool per_vertex;
        vk::Buffer buffer;
        u64 offset;
        u64 size;
        u64 stride;
    };
    std::vector<ShiftedBuffer> shifted_buffers;
};

template <typename T, typename Emit, typename Record>
void DynamicState::CommitFacePair(u32 front_flag, u32 back_flag, const T& front, const T& back,
                                  Emit& emit, Record&& record) {
    const bool front_dirty = (dirty_state & front_flag) != 0;
    const bool back_dirty = (dirty_state & back_flag) != 0;
    dirty_state &= ~(front_flag | back_flag);
    if (front_dirty && back_dirty && front == back) {
        emit([=](vk::CommandBuffer cmdbuf) {
            record(cmdbuf, vk::StencilFaceFlagBits::eFrontAndBack, front);
        });
        return;
    }
    if (front_dirty) {
        emit([=](vk::CommandBuffer cmdbuf) {
            record(cmdbuf, vk::StencilFaceFlagBits::eFront, front);
        });
    }
    if (back_dirty) {
        emit([=](vk::CommandBuffer cmdbuf) {
            record(cmdbuf, vk::StencilFaceFlagBits::eBack, back);
        });
    }
}

template <typename Emit>
void DynamicState::CommitWith(bool depth_bounds_supported, bool color_write_mask_supported,
                              bool feedback_loop_supported, Emit&& emit) {
    if (TakeDirty(ViewportsDirty)) {
        emit([values = viewports](vk::CommandBuffer cmdbuf) {
            cmdbuf.setViewportWithCount(static_cast<u32>(values.size()), values.data());
        });
    }
    if (TakeDirty(ScissorsDirty)) {
        emit([values = scissors](vk::CommandBuffer cmdbuf) {
            cmdbuf.setScissorWithCount(static_cast<u32>(values.size()), values.data());
        });
    }
    if (TakeDirty(DepthTestEnabledDirty)) {
        emit([v = depth_test_enabled](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthTestEnable(v); });
    }
    if (TakeDirty(DepthWriteEnabledDirty)) {
        emit([v = depth_write_enabled](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthWriteEnable(v); });
    }
    if ((dirty_state & DepthCompareOpDirty) && depth_test_enabled) {
        dirty_state &= ~DepthCompareOpDirty;
        emit([v = depth_compare_op](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthCompareOp(v); });
    }
    if (TakeDirty(DepthBoundsTestEnabledDirty) && depth_bounds_supported) {
        emit([v = depth_bounds_test_enabled](vk::CommandBuffer cmdbuf) {
            cmdbuf.setDepthBoundsTestEnable(v);
        });
    }
    if ((dirty_state & DepthBoundsDirty) && depth_bounds_test_enabled) {
        dirty_state &= ~DepthBoundsDirty;
        if (depth_bounds_supported) {
            emit([min = depth_bounds_min, max = depth_bounds_max](vk::CommandBuffer cmdbuf) {
                cmdbuf.setDepthBounds(min, max);
            });
        }
    }
    if (TakeDirty(DepthBiasEnabledDirty)) {
        emit([v = depth_bias_enabled](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthBiasEnable(v); });
    }
    if ((dirty_state & DepthBiasDirty) && depth_bias_enabled) {
        dirty_state &= ~DepthBiasDirty;
        emit([c = depth_bias_constant, cl = depth_bias_clamp,
              s = depth_bias_slope](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthBias(c, cl, s); });
    }
    if (TakeDirty(StencilTestEnabledDirty)) {
        emit([v = stencil_test_enabled](vk::CommandBuffer cmdbuf) {
            cmdbuf.setStencilTestEnable(v);
        });
    }
    if (stencil_test_enabled) {
        CommitFacePair(StencilFrontOpsDirty, StencilBackOpsDirty, stencil_front_ops,
                       stencil_back_ops, emit,
                       [](vk::CommandBuffer cmdbuf, vk::StencilFaceFlags faces, const StencilOps& ops) {
                           cmdbuf.setStencilOp(faces, ops.fail_op, ops.pass_op, ops.depth_fail_op,
                                               ops.compare_op);
                       });
        CommitFacePair(StencilFrontReferenceDirty, StencilBackReferenceDirty,
                       stencil_front_reference, stencil_back_reference, emit,
                       [](vk::CommandBuffer cmdbuf, vk::StencilFaceFlags faces, u32 value) {
                           cmdbuf.setStencilReference(faces, value);
                       });
        CommitFacePair(StencilFrontWriteMaskDirty, StencilBackWriteMaskDirty,
                       stencil_front_write_mask, stencil_back_write_mask, emit,
                       [](vk::CommandBuffer cmdbuf, vk::StencilFaceFlags faces, u32 value) {
                           cmdbuf.setStencilWriteMask(faces, value);
                       });
        CommitFacePair(StencilFrontCompareMaskDirty, StencilBackCompareMaskDirty,
                       stencil_front_compare_mask, stencil_back_compare_mask, emit,
                       [](vk::CommandBuffer cmdbuf, vk::StencilFaceFlags faces, u32 value) {
                           cmdbuf.setStencilCompareMask(faces, value);
                       });
    }
    if (TakeDirty(PrimitiveRestartEnableDirty)) {
        emit([v = primitive_restart_enable](vk::CommandBuffer cmdbuf) {
            cmdbuf.setPrimitiveRestartEnable(v);
        });
    }
    if (TakeDirty(RasterizerDiscardEnableDirty)) {
        emit([v = rasterizer_discard_enable](vk::CommandBuffer cmdbuf) {
            cmdbuf.setRasterizerDiscardEnable(v);
        });
    }
    if (TakeDirty(CullModeDirty)) {
        emit([v = cull_mode](vk::CommandBuffer cmdbuf) { cmdbuf.setCullMode(v); });
    }
    if (TakeDirty(FrontFaceDirty)) {
        emit([v = front_face](vk::CommandBuffer cmdbuf) { cmdbuf.setFrontFace(v); });
    }
    if (TakeDirty(BlendConstantsDirty)) {
        emit([v = blend_constants](vk::CommandBuffer cmdbuf) { cmdbuf.setBlendConstants(v.data()); });
    }
    if (TakeDirty(ColorWriteMasksDirty) && color_write_mask_supported) {
        emit([v = color_write_masks](vk::CommandBuffer cmdbuf) {
            cmdbuf.setColorWriteMaskEXT(0, static_cast<u32>(v.size()), v.data());
        });
    }
    if (TakeDirty(LineWidthDirty)) {
        emit([v = line_width](vk::CommandBuffer cmdbuf) { cmdbuf.setLineWidth(v); });
    }
    if ((dirty_state & FeedbackLoopEnabledDirty) && feedback_loop_supported) {
#if VARDENNE_HAS_EXT_FEEDBACK_LOOP_DYNAMIC_STATE
        dirty_state &= ~FeedbackLoopEnabledDirty;
        emit([v = feedback_loop_enabled](vk::CommandBuffer cmdbuf) {
            cmdbuf.setAttachmentFeedbackLoopEnableEXT(v ? vk::ImageAspectFlagBits::eColor
                                                        : vk::ImageAspectFlags{});
        });
#endif
    }
}

// Extra semaphores and a fence for one submission.
struct SubmitInfo {
    static constexpr u32 MaxWaits = 4;
    // The submission adds the master semaphore as one more signal.
    static constexpr u32 MaxSignals = 3;

    std::array<vk::Semaphore, 4> wait_semas{};
    std::array<u64, 4> wait_ticks{};
    std::array<vk::Semaphore, 4> signal_semas{};
    std::array<u64, 4> signal_ticks{};
    vk::Fence fence{};
    u32 num_wait_semas = 0;
    u32 num_signal_semas = 0;

    // Binary semaphores take any value; callers pass 1.
    void AddWait(vk::Semaphore semaphore, u64 tick = 1);
    void AddSignal(vk::Semaphore semaphore, u64 tick = 1);
    void AddSignal(vk::Fence signal_fence);
};

class Scheduler {
public:
    using SubmitFunc = Common::UniqueFunction<void, SubmitInfo&>;

    explicit Scheduler(const Instance& instance);
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The current command buffer, after the draw pipe has recorded what it holds.
    vk::CommandBuffer CommandBuffer();

    // Records at once on the calling thread (a direct recording: there is no recording thread).
    template <typename Func>
    void Record(Func&& func) {
        direct_recordings.fetch_add(1, std::memory_order_relaxed);
        func(current_cmdbuf);
    }

    // Data that commands refer to is used while the recording call runs; nothing is copied.
    template <typename T>
    std::span<T> RecordData(std::span<T> data) {
        return data;
    }
    void ReserveRecordData(std::size_t) {}

    void Flush(SubmitInfo info);
    void Flush();

    // Submits what has been recorded and waits until the GPU has finished it. `caller` names
    // the waiting call site for the wait statistics.
    void Finish(WaitSite caller = {});

    // Returns once `tick` has passed, submitting first when it is still being recorded.
    // `submit_ns` is time already spent submitting for this wait.
    void Wait(u64 tick, WaitSite caller = {}, u64 submit_ns = 0);

    // Waits for the last submitted tick.
    void WaitSubmitted(WaitSite caller = {});

    // Opens a rendering scope for `state` unless that very scope is open.
    void BeginRendering(const RenderState& state);
    // Closes the open scope, if any; drains the draw pipe in any case.
    void EndRendering();
    bool IsRenderingWith(const RenderState& state) const {
        return is_rendering && render_state == state;
    }
    const RenderState& GetRenderState() const {
        return render_state;
    }
    DynamicState& GetDynamicState() {
        return dynamic_state;
    }

    // Returns once every guest/host copy handed to the copy pool so far has completed.
    void WaitHostCopies();
    // WaitHostCopies, then runs `signal` on the calling thread.
    void SignalAfterHostCopies(Common::UniqueFunction<void> signal);
    // Returns once every callable given to SignalAfterHostCopies has run.
    void WaitDeferredSignals() {}

    u64 CurrentTick() const {
        return work_semaphore.CurrentTick();
    }
    bool IsFree(u64 tick) {
        return work_semaphore.IsFree(tick);
    }
    Semaphore* GetWorkSemaphore() {
        return &work_semaphore;
    }

    void SetSubmitCallback(SubmitFunc callback) {
        on_submit = std::move(callback);
    }
    void SetDrawPipeDrain(Common::UniqueFunction<void> drain) {
        draw_pipe_drain = std::move(drain);
    }
    // Runs the draw-pipe hook unless this thread is already inside it.
    void DrainDrawPipe();

    // Runs `operation` once the work recorded so far has finished on the GPU: at a later
    // submission or PopPendingOperations of this scheduler.
    void DeferOperation(Common::UniqueFunction<void> operation);
    // The same, run by the scheduler's own thread as soon as the tick has passed.
    void DeferPriorityOperation(Common::UniqueFunction<void> operation);
    // The same for a tick of this scheduler that has been submitted already.
    void DeferPriorityOperation(u64 tick, Common::UniqueFunction<void> operation);
    // Runs the deferred operations whose tick has passed, in order.
    void PopPendingOperations();

    // VARDENNE_FULL_BARRIERS begins with '1' (read once; announced once).
    static bool FullBarriers();
    static void RecordFullBarrier(vk::CommandBuffer cmdbuf);

    // The one lock around every queue submission and presentation of the process.
    static std::mutex& SubmitMutex();

    // Recordings made at once on the calling thread, by every scheduler; the frame statistics
    // read it and set it back to 0.
    inline static std::atomic<u64> direct_recordings{0};

private:
    struct PendingOp {
        Common::UniqueFunction<void> callback;
        u64 gpu_tick = 0;
    };

    void SubmitExecution(SubmitInfo& info);
    void BeginCurrent();
    void PriorityPendingOpsThread(std::stop_token stop);

    const Instance& instance;
    Semaphore work_semaphore;
    CommandPool command_pool;
    DynamicState dynamic_state;
    SubmitFunc on_submit;
    Common::UniqueFunction<void> draw_pipe_drain;
    vk::CommandBuffer current_cmdbuf;
    RenderState render_state;
    bool is_rendering = false;

    std::deque<PendingOp> pending_ops;
    std::recursive_mutex pending_ops_mutex;
    std::atomic<u32> num_pending_ops{0};
    u32 pending_polls = 0;

    std::deque<PendingOp> priority_pending_ops;
    std::mutex priority_pending_ops_mutex;
    std::condition_variable_any priority_pending_ops_cv;
    std::jthread priority_pending_ops_thread;
};

} // namespace Vulkan

// Rendering scope, dynamic state, host-copy ordering, wait statistics and the GPU profiler of the
// scheduler, on the software device with validation on.
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "shim/ps4_stats.h"
#include "toggle/toggle.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"

namespace Vulkan {
namespace vk_render_state_test {
namespace {

using Testing::ColorImageInfo;
using Testing::HostBuffer;
using Testing::ImageBarrier;
using Testing::TestImage;

class RenderScope : public Testing::GpuSuite {};

constexpr u32 Red = 0xFF0000FFu;   // R8G8B8A8 bytes FF 00 00 FF read as a little-endian word
constexpr u32 Green = 0xFF00FF00u; // bytes 00 FF 00 FF

RenderState ClearingState(const TestImage& image) {
    RenderState state{};
    state.width = 16;
    state.height = 16;
    state.num_layers = 1;
    state.num_color_attachments = 1;
    RenderAttachment& color = state.color_attachments[0];
    color.image_view = *image.view;
    color.image_layout = vk::ImageLayout::eColorAttachmentOptimal;
    color.clear_value = {std::bit_cast<u32>(1.0f), 0, 0, std::bit_cast<u32>(1.0f)};
    color.is_clear = 1;
    return state;
}

// Clears to red through the scope, draws a green rectangle with vkCmdClearAttachments inside it,
// then begins `second` and reads the image back.
std::vector<u32> RunScopes(Scheduler& scheduler, MemoryAllocator& allocator, TestImage& image,
                           const RenderState& first, const RenderState& second) {
    HostBuffer readback{allocator, 16 * 16 * 4};
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        ImageBarrier(cmdbuf, image.image, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eColorAttachmentOptimal);
    });
    scheduler.BeginRendering(first);
    EXPECT_TRUE(scheduler.IsRenderingWith(first));
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        const vk::ClearAttachment attachment{
            .aspectMask = vk::ImageAspectFlagBits::eColor,
            .colorAttachment = 0,
            .clearValue = vk::ClearColorValue{std::array{0.f, 1.f, 0.f, 1.f}},
        };
        const vk::ClearRect rect{.rect = {{4, 4}, {8, 8}}, .baseArrayLayer = 0, .layerCount = 1};
        cmdbuf.clearAttachments(attachment, rect);
    });
    scheduler.BeginRendering(second);
    scheduler.EndRendering();
    EXPECT_FALSE(scheduler.IsRenderingWith(second));
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        ImageBarrier(cmdbuf, image.image, vk::ImageLayout::eColorAttachmentOptimal,
                     vk::ImageLayout::eTransferSrcOptimal);
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {16, 16, 1},
        };
        cmdbuf.copyImageToBuffer(image.image, vk::ImageLayout::eTransferSrcOptimal,
                                 readback.buffer, region);
        const vk::MemoryBarrier2 to_host{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    });
    scheduler.Finish();
    readback.Invalidate();
    std::vector<u32> texels(16 * 16);
    std::memcpy(texels.data(), readback.data, texels.size() * 4);
    return texels;
}

TEST_F(RenderScope, AnEqualStateKeepsTheOpenScopeAndADifferentOneClearsAgain) {
    Scheduler scheduler{*instance};
    const auto usage = vk::ImageUsageFlagBits::eColorAttachment |
                       vk::ImageUsageFlagBits::eTransferSrc;
    TestImage image{*instance, ColorImageInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, usage)};
    const RenderState state = ClearingState(image);

    // An equal state records no second begin: the rectangle survives.
    std::vector<u32> texels = RunScopes(scheduler, Allocator(), image, state, state);
    EXPECT_EQ(texels[0], Red);
    EXPECT_EQ(texels[5 * 16 + 5], Green);
    EXPECT_EQ(texels[11 * 16 + 11], Green);
    EXPECT_EQ(texels[12 * 16 + 12], Red);

    // A state that differs only in an entry beyond num_color_attachments closes the scope and
    // opens another, whose load clears the rectangle away.
    RenderState beyond = state;
    beyond.color_attachments[3].is_clear = 1;
    texels = RunScopes(scheduler, Allocator(), image, state, beyond);
    EXPECT_EQ(texels[5 * 16 + 5], Red);
    EXPECT_EQ(texels[0], Red);
}

TEST_F(RenderScope, ASubmissionClosesTheScopeAndDirtiesEveryState) {
    Scheduler scheduler{*instance};
    const auto usage = vk::ImageUsageFlagBits::eColorAttachment;
    TestImage image{*instance, ColorImageInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, usage)};
    DynamicState& dynamic = scheduler.GetDynamicState();
    dynamic.CommitWith(false, false, false, [](auto&&) {});
    dynamic.SetLineWidth(1.0f); // the stored value: stays clean
    EXPECT_EQ(dynamic.DirtyFlags() & ~(DynamicState::DepthCompareOpDirty |
                                        DynamicState::DepthBoundsDirty |
                                        DynamicState::DepthBiasDirty |
                                        DynamicState::FeedbackLoopEnabledDirty |
                                        DynamicState::DepthBoundsTestEnabledDirty |
                                        DynamicState::ColorWriteMasksDirty | 0x3FC00u),
              0u);

    const RenderState state = ClearingState(image);
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        ImageBarrier(cmdbuf, image.image, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eColorAttachmentOptimal);
    });
    scheduler.BeginRendering(state);
    scheduler.Finish();
    EXPECT_FALSE(scheduler.IsRenderingWith(state));
    EXPECT_EQ(dynamic.DirtyFlags(), u32{DynamicState::AllDirty});
}

// The commands CommitWith hands to `emit`, counted and recorded into a real command buffer.
struct CountingEmit {
    vk::CommandBuffer cmdbuf;
    int* count;
    template <typename Command>
    void operator()(Command&& command) const {
        ++*count;
        command(cmdbuf);
    }
};

class DynamicStateCommit : public Testing::GpuSuite {
protected:
    int Commit(DynamicState& state, bool depth_bounds = false) {
        int count = 0;
        state.CommitWith(depth_bounds, instance->IsDynamicColorWriteMaskSupported(), false,
                         CountingEmit{scheduler.CommandBuffer(), &count});
        return count;
    }
    Scheduler scheduler{*instance};
};

TEST_F(DynamicStateCommit, RecordsOnlyWhatChanged) {
    DynamicState state;
    state.SetStencilTestEnabled(true);
    const vk::Viewport viewport{0, 0, 16, 16, 0, 1};
    state.SetViewports(std::span{&viewport, 1});
    const vk::Rect2D scissor{{0, 0}, {16, 16}};
    state.SetScissors(std::span{&scissor, 1});
    const int first = Commit(state);
    // Every group once, except those gated by a disabled test (depth compare, depth bounds,
    // depth bias), the unsupported depth-bounds enable and the feedback loop; the four stencil
    // pairs are equal on both faces: one command each.
    const int color_mask = instance->IsDynamicColorWriteMaskSupported() ? 1 : 0;
    EXPECT_EQ(first, 2 + 2 + 1 + 1 + 4 + 2 + 2 + 1 + color_mask + 1);
    EXPECT_EQ(Commit(state), 0);

    // Equal values change nothing; a new viewport list does.
    state.SetViewports(std::span{&viewport, 1});
    state.SetLineWidth(1.0f);
    EXPECT_EQ(Commit(state), 0);
    const std::array viewports{viewport, vk::Viewport{0, 0, 8, 8, 0, 1}};
    state.SetViewports(viewports);
    EXPECT_EQ(Commit(state), 1);

    // A NaN always counts as a change, even against a stored NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    state.SetBlendConstants({nan, 0, 0, 0});
    EXPECT_EQ(Commit(state), 1);
    state.SetBlendConstants({nan, 0, 0, 0});
    EXPECT_EQ(Commit(state), 1);

    // The compare op waits for the depth test; then both are recorded.
    state.SetDepthCompareOp(vk::CompareOp::eLess);
    EXPECT_EQ(Commit(state), 0);
    state.SetDepthTestEnabled(true);
    EXPECT_EQ(Commit(state), 2);

    // Only the back reference changed: one command, for the back face.
    state.SetStencilReferences(0, 7);
    EXPECT_EQ(Commit(state), 1);
    // Different faces, both dirty: two commands.
    state.SetStencilWriteMasks(1, 2);
    EXPECT_EQ(Commit(state), 2);

    // Without the device feature no depth-bounds command is ever recorded.
    state.SetDepthBoundsTestEnabled(true);
    state.SetDepthBounds(0.25f, 0.75f);
    EXPECT_EQ(Commit(state), 0);
    EXPECT_EQ(state.DirtyFlags() & (DynamicState::DepthBoundsDirty |
                                    DynamicState::DepthBoundsTestEnabledDirty),
              0u);

    // Stencil state set while the test is off waits for it.
    state.SetStencilTestEnabled(false);
    EXPECT_EQ(Commit(state), 1);
    state.SetStencilCompareMasks(3, 3);
    EXPECT_EQ(Commit(state), 0);
    state.SetStencilTestEnabled(true);
    EXPECT_EQ(Commit(state), 2);
    scheduler.Finish();
}

// A draw that binds the pipeline or pushes the constants already in place records neither:
// a bind or push makes the driver take up the pipeline's whole state or new constants for
// every stage again.
TEST_F(DynamicStateCommit, RepeatedPipelinesAndPushConstantsAreLeftOutUntilForgotten) {
    DynamicState& state = scheduler.GetDynamicState();
    const vk::Pipeline first{reinterpret_cast<VkPipeline>(0x100)};
    const vk::Pipeline second{reinterpret_cast<VkPipeline>(0x200)};
    EXPECT_TRUE(state.BindGraphicsPipeline(first));
    EXPECT_FALSE(state.BindGraphicsPipeline(first));
    EXPECT_TRUE(state.BindGraphicsPipeline(second));
    EXPECT_TRUE(state.BindGraphicsPipeline(first));

    const vk::PipelineLayout layout{reinterpret_cast<VkPipelineLayout>(0x300)};
    const vk::PipelineLayout other{reinterpret_cast<VkPipelineLayout>(0x400)};
    std::array<u8, 128> data{};
    data[5] = 1;
    EXPECT_TRUE(state.PushGraphicsConstants(layout, data));
    EXPECT_FALSE(state.PushGraphicsConstants(layout, data));
    EXPECT_TRUE(state.PushGraphicsConstants(other, data));
    data[127] = 9; // the last byte counts
    EXPECT_TRUE(state.PushGraphicsConstants(other, data));
    EXPECT_FALSE(state.PushGraphicsConstants(other, data));
    EXPECT_TRUE(state.PushGraphicsConstants(other, std::span{data}.first(64)));
    EXPECT_TRUE(state.PushGraphicsConstants(other, data));
    // A compute or helper push in between: the next graphics push is recorded.
    state.ForgetPushConstants();
    EXPECT_TRUE(state.PushGraphicsConstants(other, data));
    EXPECT_FALSE(state.BindGraphicsPipeline(first));
    // A block larger than the record is always pushed.
    const std::array<u8, 256> large{};
    EXPECT_TRUE(state.PushGraphicsConstants(other, large));
    EXPECT_TRUE(state.PushGraphicsConstants(other, large));

    // Callers that bind of their own invalidate, and so does a new command buffer.
    EXPECT_TRUE(state.PushGraphicsConstants(other, data));
    state.Invalidate();
    EXPECT_TRUE(state.BindGraphicsPipeline(first));
    EXPECT_TRUE(state.PushGraphicsConstants(other, data));
    scheduler.Finish();
    EXPECT_TRUE(state.BindGraphicsPipeline(first));
    EXPECT_TRUE(state.PushGraphicsConstants(other, data));
    EXPECT_FALSE(state.BindGraphicsPipeline(first));
    EXPECT_FALSE(state.PushGraphicsConstants(other, data));
}

// Draws that change only user data bind the same resources again: the same descriptors under
// the same layout are left out; any other buffer, range, view, layout or binding is bound.
TEST_F(DynamicStateCommit, RepeatedDescriptorsAreLeftOutUntilTheyChangeOrAreForgotten) {
    DynamicState& state = scheduler.GetDynamicState();
    const vk::PipelineLayout layout{reinterpret_cast<VkPipelineLayout>(0x300)};
    const vk::PipelineLayout other{reinterpret_cast<VkPipelineLayout>(0x400)};
    const vk::Buffer buffer{reinterpret_cast<VkBuffer>(0x500)};
    const vk::Buffer vsharp_buffer{reinterpret_cast<VkBuffer>(0x600)};
    const vk::ImageView view{reinterpret_cast<VkImageView>(0x700)};
    const vk::ImageView texture{reinterpret_cast<VkImageView>(0x800)};
    vk::DescriptorBufferInfo buffers[2] = {{buffer, 0, 256}, {buffer, 256, 64}};
    vk::DescriptorImageInfo images[1] = {{{}, view, vk::ImageLayout::eGeneral}};
    const std::array<vk::WriteDescriptorSet, 2> writes = {
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 2,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = buffers},
        vk::WriteDescriptorSet{.dstBinding = 2,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eSampledImage,
                               .pImageInfo = images}};
    EXPECT_TRUE(state.BindGraphicsDescriptors(layout, writes));
    EXPECT_FALSE(state.BindGraphicsDescriptors(layout, writes));
    EXPECT_TRUE(state.BindGraphicsDescriptors(other, writes));
    EXPECT_TRUE(state.BindGraphicsDescriptors(layout, writes));

    // Each change of what a shader reads binds again; going back binds again too.
    const auto changed = [&](auto&& change, auto&& undo) {
        change();
        const bool bound = state.BindGraphicsDescriptors(layout, writes);
        const bool same = !state.BindGraphicsDescriptors(layout, writes);
        undo();
        const bool back = state.BindGraphicsDescriptors(layout, writes);
        return bound && same && back;
    };
    EXPECT_TRUE(changed([&] { buffers[1].buffer = vsharp_buffer; },
                        [&] { buffers[1].buffer = buffer; }));
    EXPECT_TRUE(changed([&] { buffers[1].offset = 512; }, [&] { buffers[1].offset = 256; }));
    EXPECT_TRUE(changed([&] { buffers[0].range = 128; }, [&] { buffers[0].range = 256; }));
    EXPECT_TRUE(changed([&] { images[0].imageView = texture; }, [&] { images[0].imageView = view; }));
    EXPECT_TRUE(changed([&] { images[0].imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal; },
                        [&] { images[0].imageLayout = vk::ImageLayout::eGeneral; }));
    EXPECT_TRUE(state.BindGraphicsDescriptors(layout, std::span{writes}.first(1)));
    EXPECT_TRUE(state.BindGraphicsDescriptors(layout, writes));

    // A compute or helper bind in between, a helper that binds of its own, a new command buffer.
    state.ForgetPushConstants();
    EXPECT_TRUE(state.BindGraphicsDescriptors(layout, writes));
    state.Invalidate();
    EXPECT_TRUE(state.BindGraphicsDescriptors(layout, writes));
    scheduler.Finish();
    EXPECT_TRUE(state.BindGraphicsDescriptors(layout, writes));
    EXPECT_FALSE(state.BindGraphicsDescriptors(layout, writes));
}

// Draws whose V#s change only where their buffers start set the same vertex input again: it is
// left out until a binding or attribute changes, a helper invalidates or the command buffer is
// new. The buffers themselves are bound again whenever a handle, offset, size, stride or binding
// number differs.
TEST_F(DynamicStateCommit, RepeatedVertexInputAndBuffersAreLeftOutUntilTheyChange) {
    DynamicState& state = scheduler.GetDynamicState();
    std::array<vk::VertexInputBindingDescription2EXT, 2> bindings{
        vk::VertexInputBindingDescription2EXT{.binding = 0, .stride = 8, .divisor = 1},
        vk::VertexInputBindingDescription2EXT{.binding = 1, .stride = 8, .divisor = 1}};
    std::array<vk::VertexInputAttributeDescription2EXT, 2> attributes{
        vk::VertexInputAttributeDescription2EXT{
            .location = 0, .binding = 0, .format = vk::Format::eR32Sfloat},
        vk::VertexInputAttributeDescription2EXT{
            .location = 1, .binding = 1, .format = vk::Format::eR32Sfloat}};
    std::array<vk::Buffer, 2> buffers{vk::Buffer{reinterpret_cast<VkBuffer>(0x500)},
                                      vk::Buffer{reinterpret_cast<VkBuffer>(0x500)}};
    std::array<u64, 2> offsets{0, 4};
    std::array<u64, 2> sizes{24, 20};
    std::array<u64, 2> strides{8, 8};

    EXPECT_TRUE(state.SetVertexInput(bindings, attributes));
    EXPECT_FALSE(state.SetVertexInput(bindings, attributes));
    EXPECT_TRUE(state.BindVertexBuffers(bindings, buffers, offsets, sizes, strides));
    EXPECT_FALSE(state.BindVertexBuffers(bindings, buffers, offsets, sizes, strides));

    // Each change binds again, and so does going back.
    const auto input_changed = [&](auto&& change, auto&& undo) {
        change();
        const bool set = state.SetVertexInput(bindings, attributes);
        const bool same = !state.SetVertexInput(bindings, attributes);
        undo();
        return set && same && state.SetVertexInput(bindings, attributes);
    };
    EXPECT_TRUE(input_changed([&] { bindings[1].stride = 16; }, [&] { bindings[1].stride = 8; }));
    EXPECT_TRUE(input_changed([&] { attributes[1].format = vk::Format::eR32Uint; },
                              [&] { attributes[1].format = vk::Format::eR32Sfloat; }));
    EXPECT_TRUE(input_changed([&] { attributes[0].offset = 4; }, [&] { attributes[0].offset = 0; }));
    EXPECT_TRUE(state.SetVertexInput(std::span{bindings}.first(1), std::span{attributes}.first(1)));

    const auto buffers_changed = [&](auto&& change, auto&& undo) {
        change();
        const bool bound = state.BindVertexBuffers(bindings, buffers, offsets, sizes, strides);
        const bool same = !state.BindVertexBuffers(bindings, buffers, offsets, sizes, strides);
        undo();
        return bound && same && state.BindVertexBuffers(bindings, buffers, offsets, sizes, strides);
    };
    EXPECT_TRUE(buffers_changed([&] { offsets[1] = 12; }, [&] { offsets[1] = 4; }));
    EXPECT_TRUE(buffers_changed([&] { sizes[0] = 16; }, [&] { sizes[0] = 24; }));
    EXPECT_TRUE(buffers_changed([&] { strides[0] = 0; }, [&] { strides[0] = 8; }));
    EXPECT_TRUE(buffers_changed([&] { buffers[1] = vk::Buffer{reinterpret_cast<VkBuffer>(0x600)}; },
                                [&] { buffers[1] = buffers[0]; }));
    EXPECT_TRUE(buffers_changed([&] { bindings[1].binding = 3; }, [&] { bindings[1].binding = 1; }));
    // Without strides (dynamic vertex input) is another bind.
    EXPECT_TRUE(state.BindVertexBuffers(bindings, buffers, offsets, sizes, {}));

    // A helper that binds of its own, a new command buffer.
    EXPECT_TRUE(state.SetVertexInput(bindings, attributes));
    state.Invalidate();
    EXPECT_TRUE(state.SetVertexInput(bindings, attributes));
    EXPECT_TRUE(state.BindVertexBuffers(bindings, buffers, offsets, sizes, {}));
    EXPECT_FALSE(state.BindVertexBuffers(bindings, buffers, offsets, sizes, {}));
    scheduler.Finish();
    EXPECT_TRUE(state.SetVertexInput(bindings, attributes));
    EXPECT_TRUE(state.BindVertexBuffers(bindings, buffers, offsets, sizes, {}));
    EXPECT_FALSE(state.SetVertexInput(bindings, attributes));
    EXPECT_FALSE(state.BindVertexBuffers(bindings, buffers, offsets, sizes, {}));
}

// Buffers bound to their ends for draws that read only their own vertices: a later draw whose
// per-vertex offsets all lie the same whole number of strides further takes that number as its
// vertex shift instead of a bind; anything else is bound (and noted) anew.
TEST_F(DynamicStateCommit, VertexBuffersMovedByWholeVerticesShiftInsteadOfBinding) {
    DynamicState& state = scheduler.GetDynamicState();
    const vk::Buffer a{reinterpret_cast<VkBuffer>(0x500)};
    const vk::Buffer b{reinterpret_cast<VkBuffer>(0x600)};
    std::array<vk::VertexInputBindingDescription2EXT, 3> bindings{
        vk::VertexInputBindingDescription2EXT{.binding = 0, .stride = 8, .divisor = 1},
        vk::VertexInputBindingDescription2EXT{.binding = 1, .stride = 12, .divisor = 1},
        vk::VertexInputBindingDescription2EXT{
            .binding = 2, .stride = 16, .inputRate = vk::VertexInputRate::eInstance, .divisor = 1}};
    const std::array<vk::Buffer, 3> buffers{a, a, b};
    const std::array<u64, 3> sizes{24, 36, 64};
    const std::array<u64, 3> strides{8, 12, 16};
    constexpr u64 PerVertex = 0b011; // the instance binding is compared whole
    const auto shift = [&](std::array<u64, 3> offsets, u32 max_shift = 1000) {
        return state.ShiftVertexBuffers(bindings, buffers, offsets, sizes, strides, PerVertex,
                                        max_shift);
    };
    EXPECT_EQ(shift({0, 256, 512}), std::nullopt) << "nothing noted yet: bind";
    EXPECT_EQ(shift({0, 256, 512}), 0u);
    EXPECT_EQ(shift({24, 256 + 36, 512}), 3u);
    EXPECT_EQ(shift({800, 256 + 1200, 512}), 100u);
    struct Case {
        const char* name;
        std::array<u64, 3> offsets;
        u32 max_shift;
    };
    // From a start ten vertices into the arrays.
    for (const Case& c : {Case{"unequal counts", {96, 376 + 36, 512}, 1000},
                          Case{"no whole stride", {84, 376 + 6, 512}, 1000},
                          Case{"backwards", {72, 376 - 12, 512}, 1000},
                          Case{"the instance binding moved", {88, 376 + 12, 528}, 1000},
                          Case{"past the limit", {96, 376 + 24, 512}, 1}}) {
        SCOPED_TRACE(c.name);
        state.Invalidate();
        EXPECT_EQ(shift({80, 376, 512}), std::nullopt);
        EXPECT_EQ(shift(c.offsets, c.max_shift), std::nullopt) << "bound anew";
        EXPECT_EQ(shift(c.offsets, c.max_shift), 0u) << "and noted";
    }
    // A changed stride, or an exact bind in between, binds again.
    EXPECT_EQ(shift({0, 256, 512}), std::nullopt);
    bindings[0].stride = 4;
    EXPECT_EQ(state.ShiftVertexBuffers(bindings, buffers, std::array<u64, 3>{8, 256, 512}, sizes,
                                       std::array<u64, 3>{4, 12, 16}, PerVertex, 1000),
              std::nullopt);
    bindings[0].stride = 8;
    EXPECT_EQ(shift({0, 256, 512}), std::nullopt);
    EXPECT_TRUE(state.BindVertexBuffers(bindings, buffers, std::array<u64, 3>{0, 256, 512}, sizes,
                                        {}));
    EXPECT_EQ(shift({8, 256 + 12, 512}), std::nullopt);
    EXPECT_TRUE(state.BindVertexBuffers(bindings, buffers, std::array<u64, 3>{0, 256, 512}, sizes,
                                        {}))
        << "the shifted bind replaced what the exact one noted";
}

class PendingPolls : public Testing::GpuSuite {
protected:
    vk::UniqueSemaphore Timeline() {
        const vk::StructureChain<vk::SemaphoreCreateInfo, vk::SemaphoreTypeCreateInfo> info{
            {}, {.semaphoreType = vk::SemaphoreType::eTimeline, .initialValue = 0}};
        return Check(Device().createSemaphoreUnique(info.get<vk::SemaphoreCreateInfo>()));
    }
    void TearDown() override {
        runtime_disabled_optimizations.store(0);
    }
};

TEST_F(PendingPolls, TheToggleMakesEveryIdlePassAskTheDriver) {
    runtime_disabled_optimizations.store(Ps4Toggle::PendingPollLimit);
    Scheduler scheduler{*instance};
    vk::UniqueSemaphore gate = Timeline();
    bool ran = false;
    scheduler.DeferOperation([&ran] { ran = true; });
    SubmitInfo info{};
    info.AddWait(*gate, 1);
    scheduler.Flush(info);
    EXPECT_FALSE(ran);
    EXPECT_EQ(scheduler.GetWorkSemaphore()->KnownGpuTick(), 0u);
    Check(Device().signalSemaphore({.semaphore = *gate, .value = 1}));
    // Wait on the driver directly so the cached tick stays behind.
    const vk::Semaphore work = scheduler.GetWorkSemaphore()->Handle();
    const u64 value = 1;
    Check(Device().waitSemaphores({.semaphoreCount = 1, .pSemaphores = &work, .pValues = &value},
                                  5'000'000'000ULL));
    scheduler.PopPendingOperations(); // the second idle pass: refreshes at once
    EXPECT_TRUE(ran);
    EXPECT_EQ(scheduler.GetWorkSemaphore()->KnownGpuTick(), 1u);
}

TEST_F(PendingPolls, HostCopyOrderingAndTickWaitCounters) {
    Scheduler scheduler{*instance};
    bool signalled = false;
    scheduler.SignalAfterHostCopies([&signalled] { signalled = true; });
    EXPECT_TRUE(signalled);
    scheduler.WaitDeferredSignals();
    const u64 before = Ps4Stats::tick_wait_ns.load();
    scheduler.Finish();
    EXPECT_GE(Ps4Stats::tick_wait_ns.load(), before);
}

TEST(WaitDiagnostics, RecordsPerSiteWithAnOverflowEntry) {
    WaitDiagnostics diagnostics;
    diagnostics.Add("a/b.cpp", 10, 1'000'000, 2'000'000);
    diagnostics.Add("a/b.cpp", 10, 0, 5'000'000);
    diagnostics.Add({}, 0, 0, 1);
    std::vector<std::string> files(70);
    for (u32 i = 0; i < 70; ++i) {
        files[i] = "site" + std::to_string(i);
        diagnostics.Add(files[i], i, 0, 10);
    }
    const auto entries = diagnostics.Take();
    EXPECT_EQ(entries[0].calls, 2u);
    EXPECT_EQ(entries[0].submit_ns, 1'000'000u);
    EXPECT_EQ(entries[0].wait_ns, 7'000'000u);
    EXPECT_EQ(entries[0].max_wait_ns, 5'000'000u);
    EXPECT_EQ(entries[1].file, "");
    EXPECT_EQ(entries[1].line, 0u);
    EXPECT_EQ(entries[62].file, "site60");
    // Sites 61 to 69 find no room: they add up under the last entry.
    EXPECT_EQ(entries[63].file, WaitDiagnostics::OtherSites);
    EXPECT_EQ(entries[63].calls, 9u);
    EXPECT_EQ(diagnostics.Take()[0].calls, 0u) << "taking starts over";

    const struct {
        std::string_view file;
        std::string_view printed;
    } names[] = {
        {"dir/sub\\x.cpp", "x.cpp"},
        {"dir\\sub/y.cpp", "y.cpp"},
        {"plain.cpp", "plain.cpp"},
    };
    for (const auto& name : names) {
        const WaitDiagnostics::Entry entry{name.file, 7, 1, 1'500'000, 2'000'000, 2'000'000};
        EXPECT_EQ(WaitDiagnostics::FormatEntry(entry),
                  fmt::format("Wait profile: {}:7; 1 calls, CPU submit 1.500 ms, semaphore wait "
                              "2.000 ms, max wait 2.000 ms\n",
                              name.printed));
    }
}

class Profiler : public Testing::GpuSuite {};

TEST_F(Profiler, MarksChargeTheirStretchesAndSlicesAreCollectedThreeFramesLater) {
    Scheduler scheduler{*instance};
    testing::internal::CaptureStdout();
    GpuProfiler profiler{*instance, scheduler};
    const std::string banner = testing::internal::GetCapturedStdout();
    EXPECT_EQ(banner.rfind("GPU profile: on (timestamp period ", 0), 0u) << banner;

    constexpr u64 A = 0xA, B = 0xB;
    profiler.WriteTimestamp(A);
    profiler.WriteTimestamp(B);
    profiler.WriteTimestamp(A);
    EXPECT_EQ(profiler.Current(), A);
    // Four frames without any submission: the slice closed first must still be collected,
    // which needs its closing stamp submitted.
    for (int frame = 0; frame < 4; ++frame) {
        profiler.BeginFrame();
    }
    EXPECT_EQ(profiler.Frames(), 1u) << "only the marked frame is collected";
    const auto& totals = profiler.Totals();
    ASSERT_TRUE(totals.contains(A));
    ASSERT_TRUE(totals.contains(B));
    EXPECT_EQ(totals.at(A).segments, 2u);
    EXPECT_EQ(totals.at(B).segments, 1u);
    scheduler.Finish();
}

TEST_F(Profiler, TheSwitchedOnProfilerPrintsAProfileBlock) {
    Scheduler& scheduler = Testing::ProcessScheduler(*instance);
    setenv("VARDENNE_GPU_PROFILE", "1", 1);
    testing::internal::CaptureStdout();
    GpuProfiler::Init(*instance, scheduler);
    ASSERT_NE(GpuProfiler::Get(), nullptr);
    GpuProfiler& profiler = *GpuProfiler::Get();
    EXPECT_TRUE(profiler.Records(&scheduler));
    profiler.Described()[0x51] = "test pass";
    for (int frame = 0; frame < 6; ++frame) {
        profiler.WriteTimestamp(0x51);
        scheduler.Flush(); // the submission adds the idle label
        if (frame == 5) {
            profiler.ExpireWindow();
        }
        profiler.BeginFrame();
    }
    scheduler.Finish();
    const std::string out = testing::internal::GetCapturedStdout();
    std::fputs(out.c_str(), stdout);
    EXPECT_NE(out.find("GPU profile: on (timestamp period "), std::string::npos);
    EXPECT_NE(out.find(" ms/frame over 3 frames, 2 labels\n"), std::string::npos);
    EXPECT_NE(out.find("/frame  test pass\n"), std::string::npos);
    EXPECT_NE(out.find("/frame  (between submissions: GPU idle)\n"), std::string::npos);
}

} // namespace
} // namespace vk_render_state_test
} // namespace Vulkan

/*
 * Replaces the output of the game's temporal resolve with that of an upscaler plug-in running at
 * native size. While the scene is drawn, the multisampled colour target, its depth target and the
 * depth direction are noted; when the resolve comes, its bound images are matched against them. A
 * compute pass then turns the game's colour, velocity, depth and exposure into the plug-in's
 * inputs, the plug-in is dispatched into the same command buffer, and its result is copied over
 * the game's output image. The state hangs on the rasterizer and is created on first use. A frame
 * that does not fit is skipped and the next one tried again, while a plug-in failure switches the
 * replacement off for good.
 */
#include "video_core/renderer_vulkan/vk_vardenne_resolve.h"

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>

#include "shim/ps4_settings.h"
#include "shim/vardenne_upscale.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/vk_host_compute.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_upscale_provider.h"
#include "video_core/texture_cache/texture_cache.h"

#include "VARDENNE_RESOLVE_PREP_COMP.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;

// Every plug-in call gets a zeroed message buffer of this size.
using Message = std::array<char, 256>;

// Words of the resolve's flattened user data the replacement reads.
constexpr std::size_t ExposureWord = 60;
// Holds a float used as a flag: any value other than 0.0 makes the preparation pass take the
// exposure from the texture.
constexpr std::size_t ExposureFromTextureWord = 61;
constexpr std::size_t VelocityScaleWord = 63;
// The resolve's user data holds more words than this.
constexpr std::size_t MinUserDataWords = 65;

// "kept" lines printed per state at most.
constexpr u32 MaxSkipLines = 8;
// A gap between two replaced frames past this restarts the history and counts as 33.3 ms.
constexpr float MaxFrameGapMs = 250.0f;
// About one frame at 30 frames per second.
constexpr float FallbackFrameMs = 33.3f;
// The "reconstructed" line follows frame 1 and every frame whose number is a multiple of this.
constexpr u64 ReportEvery = 1800;

// The preparation pass's push constants (block `Constants` of the shader).
struct Push {
    // Order and types have to match the shader's block, since the bytes are pushed as they are.
    u32 width;
    u32 height;
    f32 velocity_scale;
    f32 log2_exposure;
    u32 samples;
    u32 exposure_from_texture;
    u32 invert_depth;
};
// Seven fields of four bytes make 28. The size is also the push constant range of the pipeline
// layout, so a field added here without the shader stops the build.
static_assert(sizeof(Push) == 28);

// The images of ours: the plug-in's colour, motion and depth inputs, and its output.
enum TargetIndex : u32 { ColorTarget, MotionTarget, DepthTarget, OutputTarget, NumTargets };

// Format and usage of one image of ours; the same entry creates the image and its view and
// describes it to the plug-in, so the three cannot disagree.
struct TargetKind {
    vk::Format format;
    vk::ImageUsageFlags usage;
};
// The inputs may also be copied by a plug-in.
constexpr vk::ImageUsageFlags InputUsage = vk::ImageUsageFlagBits::eSampled |
                                           vk::ImageUsageFlagBits::eStorage |
                                           vk::ImageUsageFlagBits::eTransferSrc;
// Indexed by TargetIndex, so the order must follow the enum. The output has the same format as the
// game's output that Classify accepts, which the plain image copy at the end relies on.
constexpr std::array<TargetKind, NumTargets> TargetKinds{{
    {vk::Format::eR16G16B16A16Sfloat, InputUsage},
    {vk::Format::eR16G16Sfloat, InputUsage},
    {vk::Format::eR32Sfloat, InputUsage},
    {vk::Format::eR16G16B16A16Sfloat, vk::ImageUsageFlagBits::eTransferSrc |
                                          vk::ImageUsageFlagBits::eTransferDst | InputUsage},
}};
constexpr std::array<const char*, NumTargets> TargetNames{
    "Upscaler colour input", "Upscaler motion input", "Upscaler depth input", "Upscaler output"};

constexpr vk::ImageSubresourceRange ColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// Whether an upscaler is requested at all; read once.
bool Wanted() {
    // Being static, the value is fixed at the first call; a setting changed later does not start
    // or stop the replacement.
    static const bool wanted = Ps4Settings::Get().requested_upscaler.load() != 0;
    return wanted;
}

// The provider of the requested upscaler, chosen once per process.
const UpscaleProvider* Selected(const Instance& instance) {
    // The first call runs provider detection if nothing did before, and its instance decides the
    // result for all later calls.
    static const UpscaleProvider* const selected = ChosenProvider(
        DetectUpscaleProviders(instance), Ps4Settings::Get().requested_upscaler.load());
    return selected;
}

// Flushes after each line, so that it shows at once even when standard output is buffered.
template <typename... Args>
void Printf(const char* format, Args... args) {
    std::printf(format, args...);
    std::fflush(stdout);
}

// The format the image really has in Vulkan, which is what Classify compares and what a view has
// to be made with.
vk::Format HostFormat(const VideoCore::Image& image) {
    return image.backing->image.image_ci.format;
}

} // namespace

// Everything the replacement keeps between frames: the plug-in's context, our images, the
// preparation pipeline, the noted scene targets and the history bookkeeping. The context and the
// images belong together: both are made for one size, and Resize replaces them as a unit. The
// destructor does not wait for the GPU; whoever destroys the state has to do that first.
class VardenneResolve {
public:
    VardenneResolve(const Instance& instance_, Scheduler& scheduler_)
        : instance{instance_}, scheduler{scheduler_}, device{instance_.GetDevice()} {}

    ~VardenneResolve() {
        // The context goes before the images it was given in its frames. Plug-in calls that work
        // on a context are made under the submit mutex, here as in Resize and in the dispatch.
        if (context != nullptr) {
            const std::scoped_lock lock{Scheduler::SubmitMutex()};
            provider->api.destroy(context);
        }
        // Counts 3, 2, 1, 0: the test looks at the value before the decrement, which lets an
        // unsigned index reach 0 and stop. Each view is dropped before the image it refers to.
        for (u32 i = NumTargets; i-- > 0;) {
            targets[i].view.reset();
            targets[i].image.Destroy();
        }
    }

    // A copy would destroy the same context twice.
    VardenneResolve(const VardenneResolve&) = delete;
    VardenneResolve& operator=(const VardenneResolve&) = delete;

    // Leaves `failed` alone, so the next frame is tried again. After the eighth line skipped
    // frames go unreported.
    void Skip(const char* why) {
        if (skips_logged >= MaxSkipLines) {
            return;
        }
        ++skips_logged;
        Printf("Upscaler: game resolve kept (%s)\n", why);
    }

    void CreatePipeline() {
        // The order is the shader's binding order: 0 to 3 read the game's colour, velocity, depth
        // and exposure, 4 to 6 write our colour, motion and depth. The descriptor list built for
        // each frame has to follow it.
        static constexpr std::array<vk::DescriptorType, 7> Bindings{
            vk::DescriptorType::eSampledImage, vk::DescriptorType::eSampledImage,
            vk::DescriptorType::eSampledImage, vk::DescriptorType::eSampledImage,
            vk::DescriptorType::eStorageImage, vk::DescriptorType::eStorageImage,
            vk::DescriptorType::eStorageImage,
        };
        pass = MakeHostComputeLayout(device, Bindings, sizeof(Push));
        SetObjectName(device, *pass.layout, "Upscaler input preparation layout");
        pipeline = MakeHostComputePipeline(device, VARDENNE_RESOLVE_PREP_COMP, *pass.layout,
                                           "Upscaler input preparation");
    }

    // Makes the images of ours and the plug-in's context for a w x h frame; false when the
    // plug-in refuses (the replacement is then off).
    bool Resize(u32 w, u32 h) {
        // The caller must have waited for the GPU: the old context and images are destroyed at
        // once. On the first call there is no context, and the empty targets are simply filled.
        if (context != nullptr) {
            const std::scoped_lock lock{Scheduler::SubmitMutex()};
            provider->api.destroy(context);
            context = nullptr;
        }
        // The ticks noted so far belong to the context just destroyed; the new one starts counting
        // at 0.
        pending_dispatches.clear();
        finished_dispatches = 0;
        for (u32 i = 0; i < NumTargets; ++i) {
            Target& target = targets[i];
            target.view.reset();
            target.image.Destroy();
            target.image = VideoCore::UniqueImage{device, instance.GetAllocator()};
            target.image.Create({
                .imageType = vk::ImageType::e2D,
                .format = TargetKinds[i].format,
                .extent = {w, h, 1},
                .mipLevels = 1,
                .arrayLayers = 1,
                .samples = vk::SampleCountFlagBits::e1,
                .tiling = vk::ImageTiling::eOptimal,
                .usage = TargetKinds[i].usage,
                .sharingMode = vk::SharingMode::eExclusive,
                .initialLayout = vk::ImageLayout::eUndefined,
            });
            SetObjectName(device, vk::Image{target.image}, TargetNames[i]);
            target.view = Check<"create an upscaler image view">(device.createImageViewUnique({
                .image = target.image,
                .viewType = vk::ImageViewType::e2D,
                .format = TargetKinds[i].format,
                .subresourceRange = ColorRange,
            }));
        }
        width = w;
        height = h;
        // Remembers the direction the context is created with. ReplaceTemporalResolve compares it
        // with the current one and rebuilds when the game switches, as the direction is fixed in
        // the creation flags.
        context_inverted = depth_inverted;
        // A new context has no history, so its first frame has to say so.
        reset = true;

        const VardenneUpscaleDevice upscale_device = UpscaleDeviceOf(instance);
        // Render and output size are equal: the plug-in does the temporal reconstruction without
        // enlarging the picture.
        const VardenneUpscaleConfig config{
            .max_render_width = w,
            .max_render_height = h,
            .output_width = w,
            .output_height = h,
            .flags = VARDENNE_UPSCALE_HDR | VARDENNE_UPSCALE_DEPTH_INFINITE |
                     (depth_inverted ? u32{VARDENNE_UPSCALE_DEPTH_INVERTED} : 0u),
        };
        Message message{};
        VardenneUpscaleStatus status;
        {
            const std::scoped_lock lock{Scheduler::SubmitMutex()};
            status = provider->api.create(&upscale_device, &config, &context, message.data(),
                                          message.size());
        }
        if (status != VARDENNE_UPSCALE_OK) {
            // Whatever the refused call may have written is dropped, so that the destructor does
            // not hand it to `destroy`.
            context = nullptr;
            Printf("Upscaler: %s cannot start (%s); the game's temporal resolve stays\n",
                   provider->key, message.data());
            failed = true;
            return false;
        }
        Printf("Upscaler: %s %s replaces Vardenne's temporal resolve at %ux%u (native, depth "
               "inverted %d)\n",
               provider->name.c_str(), provider->version.c_str(), w, h, depth_inverted ? 1 : 0);
        return true;
    }

    // Dispatches of the current context the GPU has finished. A tick counts once the GPU has
    // passed it, so the count never runs ahead of the plug-in's work.
    u64 FinishedDispatches() {
        // Ticks were appended in recording order, so the search can stop at the first one still
        // busy. With 10, 11 and 12 pending and the GPU past 11, two are removed, the count grows
        // by 2 and 12 stays.
        while (!pending_dispatches.empty() && scheduler.IsFree(pending_dispatches.front())) {
            pending_dispatches.pop_front();
            ++finished_dispatches;
        }
        return finished_dispatches;
    }

    struct Target {
        VideoCore::UniqueImage image;
        vk::UniqueImageView view;
    };

    const Instance& instance;
    Scheduler& scheduler;
    const vk::Device device;

    const UpscaleProvider* provider = nullptr;
    void* context = nullptr;
    // Set on a missing provider, a refused context or a failed dispatch, and not cleared again:
    // later frames return before doing any work.
    std::atomic<bool> failed{false};
    // The direction last seen while drawing the scene; `context_inverted` is the one the current
    // context was made for.
    bool depth_inverted = false;
    bool context_inverted = false;
    // The last multisampled scene colour target and the depth target drawn with it. They are set
    // as a pair, so a match on the colour vouches for the depth.
    ImageId scene_color{};
    ImageId scene_depth{};
    HostComputeLayout pass;
    vk::UniquePipeline pipeline;
    std::array<Target, NumTargets> targets;
    u32 width = 0;
    u32 height = 0;
    // Asks the plug-in to drop its history at the next recorded frame, which clears the flag
    // again.
    bool reset = true;
    // Time of the last frame that passed all checks. It starts at the clock's epoch, so the first
    // gap normally exceeds MaxFrameGapMs and the fallback time is used.
    std::chrono::steady_clock::time_point last_time{};
    std::atomic<u64> frames{0};
    u32 skips_logged = 0;
    // Ticks of the current context's dispatches not yet seen finished, oldest first.
    std::deque<u64> pending_dispatches;
    u64 finished_dispatches = 0;
};

// The deleter of the state pointer. The wait lives here and not in the destructor, so the state
// must be released through this pointer.
void VardenneResolveRelease::operator()(VardenneResolve* resolve) const {
    // Nothing submitted may still use the context or the images. The command buffer being
    // recorded is never submitted after the rasterizer is gone.
    resolve->scheduler.WaitSubmitted();
    delete resolve;
}

namespace {

// Creates the state on first use. Both callers test Wanted() before, so with no upscaler requested
// none is made.
VardenneResolve& StateOf(Rasterizer& rasterizer) {
    VardenneResolveState& state = rasterizer.ResolveState();
    if (!state) {
        Runtime& runtime = rasterizer.GetRuntime();
        state.reset(new VardenneResolve(runtime.GetInstance(), runtime.GetScheduler()));
    }
    return *state;
}

// The bound images in their roles; a later image of a role replaces an earlier one.
struct ResolveInputs {
    // A default id tests as false and marks a role for which no image was found.
    ImageId exposure{};
    ImageId velocity{};
    ImageId color{};
    ImageId output{};
};

// Tells the bound images apart by host format, width, sample count and current layout, since the
// list carries no roles. The layout test needs the images as they were bound for the resolve, so
// this has to run before the transitions in ReplaceTemporalResolve. An image that fits no role is
// ignored.
ResolveInputs Classify(VideoCore::TextureCache& texture_cache,
                       std::span<const ImageId> images) {
    ResolveInputs inputs;
    for (const ImageId id : images) {
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        const vk::Format format = HostFormat(image);
        if (format == vk::Format::eR32Sfloat && image.info.size.width == 1) {
            inputs.exposure = id;
        } else if (format == vk::Format::eA2B10G10R10UnormPack32) {
            inputs.velocity = id;
        } else if (format == vk::Format::eR16G16B16A16Sfloat) {
            // Scene colour and output share a format. The multisampled one is the input; a
            // single-sampled one counts as the output only in the general layout, which storage
            // writes use, so an image of this format that is merely sampled is not taken for it.
            if (image.info.num_samples > 1) {
                inputs.color = id;
            } else if (image.backing->state.layout == vk::ImageLayout::eGeneral) {
                inputs.output = id;
            }
        }
    }
    return inputs;
}

} // namespace

// Notes the targets of a draw for the resolve that follows. Draws into other colour targets are
// ignored; among those that qualify the latest wins, so the pair reflects the last scene pass
// before the resolve.
void OnSceneTargets(Rasterizer& rasterizer, ImageId color, ImageId depth,
                    const AmdGpu::DepthControl& depth_control) {
    if (!Wanted() || !color || !depth) {
        return;
    }
    VideoCore::TextureCache& texture_cache = rasterizer.GetTextureCache();
    VideoCore::Image& image = texture_cache.GetImage(color);
    texture_cache.TouchImage(image);
    if (image.info.num_samples <= 1 || HostFormat(image) != vk::Format::eR16G16B16A16Sfloat) {
        return;
    }
    VardenneResolve& state = StateOf(rasterizer);
    // Stored before the depth state is looked at: a draw without depth writes still confirms which
    // depth target belongs to the colour, it just says nothing about the direction.
    state.scene_color = color;
    state.scene_depth = depth;
    if (depth_control.depth_enable.Value() == 0 || depth_control.depth_write_enable.Value() == 0) {
        return;
    }
    // The comparison that lets nearer surfaces win shows the direction: with Less, near is the
    // small value; with Greater, near is the large one, which is inverted depth.
    switch (depth_control.depth_func.Value()) {
    case AmdGpu::CompareFunc::Less:
    case AmdGpu::CompareFunc::LessEqual:
        state.depth_inverted = false;
        break;
    case AmdGpu::CompareFunc::Greater:
    case AmdGpu::CompareFunc::GreaterEqual:
        state.depth_inverted = true;
        break;
    // Comparisons such as Equal or Always favour neither end, so the direction found earlier is
    // kept.
    default:
        break;
    }
}

// Checks the inputs, rebuilds images and context if needed, then records preparation pass, plug-in
// dispatch and copy. It returns nothing, so the caller cannot tell whether the frame was replaced;
// each early return comes before the copy and leaves the game's result in the output image.
void ReplaceTemporalResolve(Rasterizer& rasterizer, std::span<const ImageId> images,
                            std::span<const u32> flatbuf) {
    if (!Wanted()) {
        return;
    }
    VardenneResolve& state = StateOf(rasterizer);
    if (state.failed) {
        return;
    }
    Runtime& runtime = rasterizer.GetRuntime();
    Scheduler& scheduler = runtime.GetScheduler();
    VideoCore::TextureCache& texture_cache = rasterizer.GetTextureCache();
    // Runs on the first resolve only. Without a usable provider the replacement is switched off,
    // so the pipeline is built just once and just for a provider that passed its probes.
    if (state.provider == nullptr) {
        state.provider = Selected(runtime.GetInstance());
        if (state.provider == nullptr) {
            state.failed = true;
            return;
        }
        state.CreatePipeline();
    }

    const ResolveInputs inputs = Classify(texture_cache, images);
    // At least 66 words are required, which covers the highest index read here, 63. An image
    // missing from any of the four roles ends the attempt as well.
    if (!inputs.exposure || !inputs.velocity || !inputs.color || !inputs.output ||
        flatbuf.size() <= MinUserDataWords) {
        state.Skip("resolve resources not recognised");
        return;
    }
    // The resolve has to read the very image that was last drawn with the noted depth target; with
    // any other colour the depth would belong to a different picture.
    if (inputs.color != state.scene_color || !state.scene_depth) {
        state.Skip("no depth target drawn with the scene color");
        return;
    }
    const ImageId depth_id = state.scene_depth;
    const auto take = [&](ImageId id) -> VideoCore::Image& {
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        return image;
    };
    {
        // These references end with the block on purpose: the wait further down may change the
        // cache, so only ids and plain numbers are carried across it.
        const VideoCore::Image& color = take(inputs.color);
        const VideoCore::Image& velocity = take(inputs.velocity);
        take(inputs.exposure);
        const VideoCore::Image& depth = take(depth_id);
        const VideoCore::Image& output = take(inputs.output);
        const auto same_size = [&](const VideoCore::Image& image) {
            return image.info.size.width == output.info.size.width &&
                   image.info.size.height == output.info.size.height;
        };
        // The preparation pass is given one size and one sample count for all its inputs, so they
        // have to agree. The transfer usage is needed because the result reaches the output by an
        // image copy.
        if (!same_size(color) || !same_size(velocity) || !same_size(depth) ||
            !depth.info.props.is_depth || depth.info.num_samples != color.info.num_samples ||
            !(output.usage_flags & vk::ImageUsageFlagBits::eTransferDst)) {
            state.Skip("resource sizes, samples or usage differ");
            return;
        }
    }
    const u32 w = texture_cache.GetImage(inputs.output).info.size.width;
    const u32 h = texture_cache.GetImage(inputs.output).info.size.height;
    // State starts with size 0 x 0, so the first accepted frame also lands here and creates the
    // images and the context.
    if (w != state.width || h != state.height || state.depth_inverted != state.context_inverted) {
        // Nothing submitted may still use the images or the context about to be replaced.
        scheduler.Finish();
        if (!state.Resize(w, h)) {
            return;
        }
    }

    const auto now = std::chrono::steady_clock::now();
    // Taken in nanoseconds and divided by a million, which keeps fractions: 16,700,000 ns become
    // 16.7 ms.
    float frame_ms = static_cast<float>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - state.last_time).count() /
        1000000.0);
    // A gap of 400 ms, for example, restarts the history and is passed on as 33.3 ms. As the time
    // is stored only for frames that get this far, a long run of skipped frames has the same
    // effect.
    if (!(frame_ms > 0.0f) || frame_ms > MaxFrameGapMs) {
        state.reset = true;
        frame_ms = FallbackFrameMs;
    }
    state.last_time = now;
    const bool fsr4 = std::string_view{state.provider->key} == "fsr4";
    // Taken after a possible Resize, so the number belongs to the current context; the frame about
    // to be recorded is not in it.
    const u64 completed = state.FinishedDispatches();

    // The images are taken again: the wait above may have changed the cache.
    VideoCore::Image& color = texture_cache.GetImage(inputs.color);
    VideoCore::Image& velocity = texture_cache.GetImage(inputs.velocity);
    VideoCore::Image& exposure = texture_cache.GetImage(inputs.exposure);
    VideoCore::Image& depth = texture_cache.GetImage(depth_id);
    VideoCore::Image& output = texture_cache.GetImage(inputs.output);
    const vk::ImageView color_view = GameImageView(color);
    const vk::ImageView velocity_view = GameImageView(velocity);
    const vk::ImageView exposure_view = GameImageView(exposure);
    const vk::ImageView depth_view = GameImageView(depth);

    constexpr auto ComputeRead = vk::PipelineStageFlagBits2::eComputeShader;
    // Going through the runtime keeps the tracked layouts of the game's images correct for
    // whatever uses them next. The layouts have to match those named in the descriptors below.
    runtime.Transit(&color, vk::ImageLayout::eShaderReadOnlyOptimal, ComputeRead,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.Transit(&velocity, vk::ImageLayout::eShaderReadOnlyOptimal, ComputeRead,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.Transit(&exposure, vk::ImageLayout::eShaderReadOnlyOptimal, ComputeRead,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.Transit(&depth, vk::ImageLayout::eDepthStencilReadOnlyOptimal, ComputeRead,
                    vk::AccessFlagBits2::eShaderRead);
    // The output is touched by nothing but the final copy, hence a transfer destination and not a
    // storage image.
    runtime.Transit(&output, vk::ImageLayout::eTransferDstOptimal,
                    vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite);
    // Dispatches and copies are not allowed inside a render pass. The transitions requested above
    // have to be in the command buffer before the commands that depend on them.
    scheduler.EndRendering();
    runtime.FlushBarriers();

    // The user data are raw 32-bit words, so the bits are reinterpreted and not converted:
    // 0x3F800000 gives 1.0.
    const float velocity_scale = std::bit_cast<float>(flatbuf[VelocityScaleWord]);
    const Push push{
        .width = w,
        .height = h,
        .velocity_scale = velocity_scale,
        .log2_exposure = std::bit_cast<float>(flatbuf[ExposureWord]),
        .samples = color.info.num_samples,
        // A NaN counts as not 0.0.
        .exposure_from_texture =
            std::bit_cast<float>(flatbuf[ExposureFromTextureWord]) != 0.0f ? 1u : 0u,
        .invert_depth = fsr4 && state.depth_inverted ? 1u : 0u,
    };
    // Read and cleared together, so a requested restart reaches the plug-in with exactly one
    // frame.
    const bool reset_history = state.reset;
    state.reset = false;
    const vk::Image game_output = output.GetImage();
    const u32 samples = color.info.num_samples;

    // The lambda captures locals by reference and reports failure through `state.failed`, which is
    // tested right behind this call; both need it to run before Record returns.
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        // The old layout is given as undefined, which discards the previous contents; that is fine
        // because all four images are written anew each frame. The source covers all commands, as
        // the plug-in may have used them in any stage during the last frame.
        std::array<vk::ImageMemoryBarrier2, NumTargets> to_general;
        for (u32 i = 0; i < NumTargets; ++i) {
            to_general[i] = HostPasses::ColorImageBarrier(
                state.targets[i].image, vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                vk::PipelineStageFlagBits2::eComputeShader,
                vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral, ColorRange);
        }
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = NumTargets,
                                 .pImageMemoryBarriers = to_general.data()});

        const std::array<vk::DescriptorImageInfo, 7> image_infos{{
            {.imageView = color_view, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal},
            {.imageView = velocity_view, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal},
            {.imageView = depth_view,
             .imageLayout = vk::ImageLayout::eDepthStencilReadOnlyOptimal},
            {.imageView = exposure_view, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal},
            {.imageView = *state.targets[ColorTarget].view,
             .imageLayout = vk::ImageLayout::eGeneral},
            {.imageView = *state.targets[MotionTarget].view,
             .imageLayout = vk::ImageLayout::eGeneral},
            {.imageView = *state.targets[DepthTarget].view,
             .imageLayout = vk::ImageLayout::eGeneral},
        }};
        // The first four bindings are read and the rest written, matching the types in
        // CreatePipeline. The descriptors are pushed into the command buffer, so no descriptor set
        // has to be kept alive per frame.
        std::array<vk::WriteDescriptorSet, 7> writes;
        for (u32 binding = 0; binding < writes.size(); ++binding) {
            writes[binding] = {
                .dstBinding = binding,
                .descriptorCount = 1,
                .descriptorType = binding < 4 ? vk::DescriptorType::eSampledImage
                                              : vk::DescriptorType::eStorageImage,
                .pImageInfo = &image_infos[binding],
            };
        }
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *state.pass.layout, 0,
                                    writes);
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *state.pipeline);
        cmdbuf.pushConstants(*state.pass.layout, vk::ShaderStageFlagBits::eCompute, 0,
                             sizeof(push), &push);
        // One group per block of 8 x 8 pixels, rounded up so the edges are covered: 1366 x 768
        // gives 171 x 96 groups, and 171 groups reach 1368 pixels.
        cmdbuf.dispatch((w + 7) / 8, (h + 7) / 8, 1);

        // Covers colour, motion and depth, the first three of TargetIndex. The output is last in
        // the enum and stays in the general layout, where the plug-in writes it.
        std::array<vk::ImageMemoryBarrier2, 3> to_read;
        for (u32 i = 0; i < to_read.size(); ++i) {
            to_read[i] = HostPasses::ColorImageBarrier(
                state.targets[i].image, vk::PipelineStageFlagBits2::eComputeShader,
                vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eComputeShader,
                vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral,
                vk::ImageLayout::eShaderReadOnlyOptimal, ColorRange);
        }
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = static_cast<u32>(to_read.size()),
                                 .pImageMemoryBarriers = to_read.data()});

        // Describes any of our images to the plug-in, the output included; the layout passed must
        // be the one the barriers above left it in.
        const auto input = [&](TargetIndex index, vk::ImageLayout layout) {
            return VardenneUpscaleImage{
                .image = static_cast<VkImage>(vk::Image{state.targets[index].image}),
                .view = static_cast<VkImageView>(*state.targets[index].view),
                .format = static_cast<VkFormat>(TargetKinds[index].format),
                .width = w,
                .height = h,
                .usage = static_cast<VkImageUsageFlags>(TargetKinds[index].usage),
                .layout = static_cast<VkImageLayout>(layout),
            };
        };
        // The game's velocity scale and exposure go to the preparation pass, so motion scale and
        // pre-exposure are a neutral 1.0 here. Jitter and the camera values are constants, not
        // read from the game.
        const VardenneUpscaleFrame frame{
            .command_buffer = static_cast<VkCommandBuffer>(cmdbuf),
            .color = input(ColorTarget, vk::ImageLayout::eShaderReadOnlyOptimal),
            .depth = input(DepthTarget, vk::ImageLayout::eShaderReadOnlyOptimal),
            .motion = input(MotionTarget, vk::ImageLayout::eShaderReadOnlyOptimal),
            .output = input(OutputTarget, vk::ImageLayout::eGeneral),
            .render_width = w,
            .render_height = h,
            .jitter_x = 0.0f,
            .jitter_y = 0.0f,
            .motion_scale_x = 1.0f,
            .motion_scale_y = 1.0f,
            .frame_time_ms = frame_ms,
            .pre_exposure = 1.0f,
            .camera_near = 0.1f,
            .camera_far = 1000.0f,
            .vertical_fov = 0.7f,
            .reset_history = reset_history ? 1u : 0u,
            .gpu_frames_completed = completed,
        };
        Message message{};
        VardenneUpscaleStatus status;
        {
            // The lock covers the plug-in call alone and is released before the rest of the
            // recording goes on.
            const std::scoped_lock lock{Scheduler::SubmitMutex()};
            status = state.provider->api.dispatch(state.context, &frame, message.data(),
                                                  message.size());
        }
        // The plug-in may have bound pipelines and set state of its own.
        scheduler.GetDynamicState().Invalidate();
        // Leaves before the copy, so the game's output keeps its own resolve. The preparation pass
        // is already recorded by then but writes only to our images.
        if (status != VARDENNE_UPSCALE_OK) {
            Printf("Upscaler: %s failed (%s); the game's temporal resolve takes over\n",
                   state.provider->key, message.data());
            state.failed = true;
            return;
        }
        // Notes the tick this command buffer will be submitted under; FinishedDispatches counts
        // the dispatch once the GPU has passed it. A failed dispatch is not noted.
        state.pending_dispatches.push_back(scheduler.CurrentTick());

        // Waits for all commands, since the stages the plug-in writes in are not known here, and
        // relies on it having left the output in the general layout.
        const vk::ImageMemoryBarrier2 to_source = HostPasses::ColorImageBarrier(
            state.targets[OutputTarget].image, vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
            vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead,
            vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal, ColorRange);
        cmdbuf.pipelineBarrier2(
            {.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_source});
        // A copy neither scales nor converts. It fits because our output was made with the size of
        // the game's output and Classify accepts only the same format.
        const vk::ImageCopy region{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .srcOffset = {0, 0, 0},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .dstOffset = {0, 0, 0},
            .extent = {w, h, 1},
        };
        cmdbuf.copyImage(state.targets[OutputTarget].image, vk::ImageLayout::eTransferSrcOptimal,
                         game_output, vk::ImageLayout::eTransferDstOptimal, region);
    });
    // A frame that failed inside the recording must not be counted as reconstructed.
    if (state.failed) {
        return;
    }

    // fetch_add returns the value before the addition, so n is this frame's number starting at 1;
    // lines follow frames 1, 1800, 3600 and so on.
    const u64 n = state.frames.fetch_add(1) + 1;
    if (n == 1 || n % ReportEvery == 0) {
        Printf("Upscaler: %s reconstructed %llu frames (%ux%u, %u samples, velocity scale %g)\n",
               state.provider->key, static_cast<unsigned long long>(n), w, h, samples,
               static_cast<double>(velocity_scale));
    }
}

// A 2D view of the first level and first layer in the image's own host format, so no format
// conversion is involved; it serves colour and depth images alike. The view belongs to the image
// and is only lent to the caller.
vk::ImageView GameImageView(VideoCore::Image& image) {
    VideoCore::ImageViewInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.format = HostFormat(image);
    info.range.base = {.level = 0, .layer = 0};
    info.range.extent = {.levels = 1, .layers = 1};
    return *image.FindView(info, true).image_view;
}

} // namespace Vulkan

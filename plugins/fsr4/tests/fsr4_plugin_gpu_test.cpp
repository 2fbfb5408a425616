// The FSR 4 plug-in on the software device (lavapipe) with the validation layer and its
// synchronization checks on, over the synthetic model's asset folder (synthetic/README.md):
// - three frames of 960x540 to 1920x1080 (the first discarding the history, the next two
//   blending it, automatic exposure off) against a CPU reference of the synthetic network;
// - one frame's constants and jobs as the model stages and schedules them, and the exposure
//   texture reset when automatic exposure is turned off;
// - the create line, and create without vkQueueWaitIdle;
// - a fourth dispatch while three frames are unretired, with another thread submitting;
// - dispatches failing after they claimed their slot (injected by wrapping two internal entries
//   at link time), which block later ones until a retire.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "ffx_fsr4_v07.h"
#include "fsr4_plugin.h"
#include "gpu_support/vulkan_harness.h"
#include "shim/vardenne_upscale.h"

// ---------------------------------------------------------------------------------------------
// Failures injected behind the plug-in's back: the linker sends the plug-in's calls of these two
// entries here (--wrap of their mangled names).

std::atomic<bool> g_refuse_declarations{false};
std::atomic<bool> g_fail_model{false};
std::vector<int> g_model_resets;  // the reset flag of every model dispatch

VkResult RealDeclare(FfxFsr4VkContext*, const FfxFsr4VkExternalImageState*) asm(
    "__real__Z30ffxFsr4VkSetExternalImageStateP16FfxFsr4VkContextPK27FfxFsr4VkExternalImageState");
VkResult WrappedDeclare(FfxFsr4VkContext* context, const FfxFsr4VkExternalImageState* state) asm(
    "__wrap__Z30ffxFsr4VkSetExternalImageStateP16FfxFsr4VkContextPK27FfxFsr4VkExternalImageState");
VkResult WrappedDeclare(FfxFsr4VkContext* context, const FfxFsr4VkExternalImageState* state) {
    return g_refuse_declarations ? VK_ERROR_OUT_OF_POOL_MEMORY : RealDeclare(context, state);
}

FfxFsr4V07Result RealModelDispatch(FfxFsr4V07Context**, const FfxFsr4V07Header*) asm(
    "__real__Z18ffxFsr4V07DispatchPP17FfxFsr4V07ContextPK16FfxFsr4V07Header");
FfxFsr4V07Result WrappedModelDispatch(FfxFsr4V07Context** context, const FfxFsr4V07Header* desc) asm(
    "__wrap__Z18ffxFsr4V07DispatchPP17FfxFsr4V07ContextPK16FfxFsr4V07Header");
FfxFsr4V07Result WrappedModelDispatch(FfxFsr4V07Context** context, const FfxFsr4V07Header* desc) {
    g_model_resets.push_back(reinterpret_cast<const FfxFsr4V07DispatchDesc*>(desc)->reset);
    return g_fail_model ? FFX_FSR4_V07_ERROR : RealModelDispatch(context, desc);
}

namespace {

using GpuTest::ImageFormat;

VardenneUpscaleProviderApi Api() {
    VardenneUpscaleProviderApi api{};
    EXPECT_EQ(vardenne_fsr_get_api(VARDENNE_UPSCALE_ABI_VERSION, &api), VARDENNE_UPSCALE_OK);
    return api;
}

// The harness's device, as the runtime describes its own.
VardenneUpscaleDevice HarnessDevice() {
    const GpuTest::RawHandles raw = GpuTest::Device::Get().Raw();
    VardenneUpscaleDevice device{};
    device.instance = static_cast<VkInstance>(raw.instance);
    device.physical_device = static_cast<VkPhysicalDevice>(raw.physical_device);
    device.device = static_cast<VkDevice>(raw.device);
    device.get_instance_proc_addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(raw.get_instance_proc_addr);
    device.get_device_proc_addr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(raw.get_device_proc_addr);
    device.graphics_queue = static_cast<VkQueue>(raw.queue);
    device.graphics_queue_family = raw.queue_family;
    device.shader_storage_image_write_without_format_enabled = VK_TRUE;
    return device;
}

VardenneUpscaleImage CallerImage(const GpuTest::TestImage& image) {
    return {reinterpret_cast<VkImage>(image.image), reinterpret_cast<VkImageView>(image.view),
            static_cast<VkFormat>(image.format),    image.width,
            image.height,                           image.usage,
            static_cast<VkImageLayout>(image.layout)};
}

template <typename Func>
std::string StdoutOf(Func&& func) {
    testing::internal::CaptureStdout();
    func();
    return testing::internal::GetCapturedStdout();
}

// A loader entry over the real one that counts the queue drains, or hides vkQueueWaitIdle.
PFN_vkQueueWaitIdle g_real_queue_wait = nullptr;
std::atomic<int> g_queue_waits{0};
bool g_hide_queue_wait = false;

VKAPI_ATTR VkResult VKAPI_CALL CountingQueueWaitIdle(VkQueue queue) {
    ++g_queue_waits;
    return g_real_queue_wait(queue);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL WatchedDeviceProcAddr(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkQueueWaitIdle") == 0) {
        if (g_hide_queue_wait) {
            return nullptr;
        }
        g_real_queue_wait = reinterpret_cast<PFN_vkQueueWaitIdle>(vkGetDeviceProcAddr(device, name));
        return reinterpret_cast<PFN_vkVoidFunction>(&CountingQueueWaitIdle);
    }
    return vkGetDeviceProcAddr(device, name);
}

// Every test runs over the synthetic assets with automatic exposure off and the default
// sharpness, unless it says otherwise.
class Fsr4PluginGpu : public GpuTest::VulkanTest {
protected:
    void SetUp() override {
        GpuTest::VulkanTest::SetUp();
        setenv("VARDENNE_FSR4_ASSETS", FSR4_SYNTHETIC_ASSETS, 1);
        setenv("VARDENNE_FSR4_AUTO_EXPOSURE", "0", 1);
        unsetenv("VARDENNE_FSR4_SHARPNESS");
        g_refuse_declarations = false;
        g_fail_model = false;
        g_model_resets.clear();
        g_hide_queue_wait = false;
        g_queue_waits = 0;
    }

    void* Create(const VardenneUpscaleConfig& config, VardenneUpscaleDevice device = HarnessDevice()) {
        void* context = nullptr;
        char error[256] = {};
        EXPECT_EQ(api_.create(&device, &config, &context, error, sizeof(error)), VARDENNE_UPSCALE_OK) << error;
        return context;
    }

    const VardenneUpscaleProviderApi api_ = Api();
};

// ---------------------------------------------------------------------------------------------
// Create.

TEST_F(Fsr4PluginGpu, CreateLineAndAMissingQueueWait) {
    void* context = nullptr;
    const std::string line = StdoutOf([&] { context = Create({960, 540, 1920, 1080, VARDENNE_UPSCALE_HDR}); });
    EXPECT_EQ(line,
              "Upscaler: FSR 4 v07 (performance model, tier bundle, auto exposure off) created for 960x540 -> "
              "1920x1080\n");
    ASSERT_NE(context, nullptr);
    api_.destroy(context);

    setenv("VARDENNE_FSR4_AUTO_EXPOSURE", "1", 1);
    const std::string on = StdoutOf([&] { context = Create({640, 360, 1920, 1080, 0}); });
    EXPECT_EQ(on, "Upscaler: FSR 4 v07 (ultraperf model, tier bundle, auto exposure on) created for 640x360 -> "
                  "1920x1080\n");
    api_.destroy(context);

    // The last step: without vkQueueWaitIdle nothing is left behind and nothing is printed.
    VardenneUpscaleDevice device = HarnessDevice();
    device.get_device_proc_addr = &WatchedDeviceProcAddr;
    g_hide_queue_wait = true;
    const VardenneUpscaleConfig config{960, 540, 1920, 1080, 0};
    char error[128];
    std::memset(error, 'x', sizeof(error));
    context = reinterpret_cast<void*>(0x1);
    const std::string nothing = StdoutOf([&] {
        EXPECT_EQ(api_.create(&device, &config, &context, error, sizeof(error)), VARDENNE_UPSCALE_UNSUPPORTED);
    });
    EXPECT_STREQ(error, "Vulkan device entry points are incomplete");
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(nothing, "");
}

// ---------------------------------------------------------------------------------------------
// Three frames against the CPU reference of the synthetic network.

constexpr std::uint32_t kRW = 960, kRH = 540, kOW = 1920, kOH = 1080;

float FromHalf(std::uint16_t bits) {
    return static_cast<float>(std::bit_cast<_Float16>(bits));
}

float Half(float value) {  // an input value, rounded to nearest
    return static_cast<float>(static_cast<_Float16>(value));
}

// A value as a shader's store into a 16-bit float image leaves it. Vulkan lets the device round
// toward zero or to nearest; the software device rounds toward zero. `unsure` is set when the
// GPU's float value, a float step or two off the reference's, could be stored as a neighbouring
// half.
float Stored(double value, bool* unsure = nullptr) {
    const float v = static_cast<float>(value);
    const float stored = FromHalf(float_to_half(v));
    if (unsure != nullptr && v != stored) {
        const float steps = 2 * (std::nextafter(std::fabs(v), INFINITY) - std::fabs(v));
        if (FromHalf(float_to_half(v + steps)) != stored || FromHalf(float_to_half(v - steps)) != stored) {
            *unsure = true;
        }
    }
    return stored;
}

float HalfUlp(float value) {
    const float magnitude = std::max(std::fabs(value), 0x1p-14f);
    return std::ldexp(1.0f, std::ilogb(magnitude) - 10);
}

// An image as the shaders see it: texels as floats, clamp-to-edge reads and bilinear sampling at
// normalised coordinates, as the sampler computes them.
struct Texture {
    std::uint32_t width = 0, height = 0, channels = 0;
    std::vector<float> texels;

    Texture() = default;
    Texture(std::uint32_t w, std::uint32_t h, std::uint32_t c, float fill = 0.0f)
        : width(w), height(h), channels(c), texels(std::size_t{w} * h * c, fill) {}
    float& at(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        return texels[(std::size_t{y} * width + x) * channels + c];
    }
    float Fetch(int x, int y, std::uint32_t c) const {
        x = std::clamp(x, 0, static_cast<int>(width) - 1);
        y = std::clamp(y, 0, static_cast<int>(height) - 1);
        return texels[(std::size_t(y) * width + std::size_t(x)) * channels + c];
    }
    // The taps of a bilinear sample: their positions and weights.
    struct Taps {
        int x0, y0;
        double ax, ay;
    };
    Taps TapsAt(float u, float v) const {
        const float x = u * static_cast<float>(width) - 0.5f;
        const float y = v * static_cast<float>(height) - 0.5f;
        const float fx = std::floor(x), fy = std::floor(y);
        double ax = double(x - fx), ay = double(y - fy);
        return {static_cast<int>(fx), static_cast<int>(fy), ax, ay};
    }
    double Sample(float u, float v, std::uint32_t c) const {
        const Taps t = TapsAt(u, v);
        const double top = Fetch(t.x0, t.y0, c) * (1 - t.ax) + Fetch(t.x0 + 1, t.y0, c) * t.ax;
        const double bottom = Fetch(t.x0, t.y0 + 1, c) * (1 - t.ax) + Fetch(t.x0 + 1, t.y0 + 1, c) * t.ax;
        return top * (1 - t.ay) + bottom * t.ay;
    }
};

// One frame's input.
struct FrameInput {
    Texture color{kRW, kRH, 4};   // half values
    Texture depth{kRW, kRH, 1};
    Texture motion{kRW, kRH, 2};  // half values: output pixels, as the motion scale is 0.5
    float jitter[2];
    float pre_exposure;
};

// A smooth colour field with hard-edged bars, a constant depth with a near square in the third
// frame, motion in the left third from the second frame on, and a different jitter each frame.
FrameInput MakeFrame(int frame) {
    FrameInput f;
    const float jitters[3][2] = {{0.25f, 0.25f}, {-0.25f, 0.25f}, {0.25f, -0.25f}};
    f.jitter[0] = jitters[frame][0];
    f.jitter[1] = jitters[frame][1];
    f.pre_exposure = frame == 2 ? 2.0f : 1.0f;
    for (std::uint32_t y = 0; y < kRH; ++y) {
        for (std::uint32_t x = 0; x < kRW; ++x) {
            const float t = static_cast<float>(frame);
            float r = 0.5f + 0.35f * std::sin(0.031f * x + 0.017f * y + t);
            float g = 0.5f + 0.3f * std::cos(0.023f * x - 0.029f * y + 0.5f * t);
            float b = 0.45f + 0.4f * std::sin(0.011f * (x + y) + 1.3f * t);
            if ((x / 40 + frame) % 7 == 0 && y % 90 < 45) {  // bars
                r = 0.95f, g = 0.08f, b = 0.6f;
            }
            const float rgb[3] = {r, g, b};
            for (std::uint32_t c = 0; c < 3; ++c) {
                f.color.at(x, y, c) = Half(rgb[c] * f.pre_exposure);
            }
            f.color.at(x, y, 3) = 1.0f;
            const bool square = frame == 2 && x >= 600 && x < 760 && y >= 200 && y < 330;
            f.depth.at(x, y, 0) = square ? 0.8f : 0.4f;
            const bool moving = frame > 0 && x < 320;
            f.motion.at(x, y, 0) = moving ? -3.0f : 0.0f;
            f.motion.at(x, y, 1) = moving ? 2.0f : 0.0f;
        }
    }
    return f;
}

// The synthetic weights: per pass four rows of int8 weights and four int32 biases; the pre pass's
// quantisation scales and 4x4 matrix.
struct Weights {
    std::int8_t pass_rows[12][4][4];
    std::int32_t pass_bias[12][4];
    float scale[4];
    float matrix[4][4];
};

Weights ReadWeights() {
    Fsr4Plugin::Assets assets;
    FfxFsr4V07AssetSet set{};
    EXPECT_TRUE(ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_PERFORMANCE, kOW, kOH, &set));
    std::string message;
    EXPECT_TRUE(Fsr4Plugin::LoadAssets(set, {FSR4_SYNTHETIC_ASSETS, {}, {}}, assets, message)) << message;
    Weights w{};
    for (int pass = 0; pass < 12; ++pass) {
        std::memcpy(w.pass_rows[pass], assets.initializers.data() + 32 * pass, 16);
        std::memcpy(w.pass_bias[pass], assets.initializers.data() + 32 * pass + 16, 16);
    }
    std::memcpy(w.scale, assets.pre_weights.data(), 16);
    std::memcpy(w.matrix, assets.pre_weights.data() + 16, 64);
    return w;
}

std::uint32_t Pack(const int lanes[4]) {
    std::uint32_t word = 0;
    for (int k = 0; k < 4; ++k) {
        word |= (static_cast<std::uint32_t>(std::clamp(lanes[k], -128, 127)) & 0xFFu) << (8 * k);
    }
    return word;
}

// The twelve network passes over one word: packed int8 dot products, bias, shift by 6, clamp.
std::uint32_t Network(const Weights& w, std::uint32_t word) {
    for (int pass = 0; pass < 12; ++pass) {
        int lanes[4];
        for (int k = 0; k < 4; ++k) {
            std::int32_t acc = w.pass_bias[pass][k];
            for (int l = 0; l < 4; ++l) {
                acc += static_cast<std::int8_t>(word >> (8 * l)) * w.pass_rows[pass][k][l];
            }
            lanes[k] = acc >> 6;
        }
        word = Pack(lanes);
    }
    return word;
}

// What the reference knows of the GPU's state between frames. A pixel marked uncertain may
// differ beyond the tolerance: its quantisation or history test lies too close to a boundary
// for the GPU's float arithmetic to be predicted, or it read such a pixel.
struct History {
    Texture color{kOW, kOH, 3};     // exposure-normalised, as stored (half)
    Texture features{kOW, kOH, 2};  // red and green of the feature texture (unorm8)
    std::vector<char> uncertain = std::vector<char>(std::size_t{kOW} * kOH, 0);
    // The stored colour may be one half step off the reference's.
    std::vector<char> step = std::vector<char>(std::size_t{kOW} * kOH, 0);
};

struct Output {
    Texture color{kOW, kOH, 3};
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(std::size_t{kOW} * kOH, 0);  // the final tensor
    std::vector<char> word_uncertain = std::vector<char>(std::size_t{kOW} * kOH, 0);
    std::vector<char> uncertain = std::vector<char>(std::size_t{kOW} * kOH, 0);
};

// One frame of the synthetic model (pre, passes, post, sharpening), updating the history.
Output Reference(const Weights& w, const FrameInput& f, bool reset, History& history) {
    const float inv_upscale[2] = {1.0f / kOW, 1.0f / kOH};
    const float render_over_upscale[2] = {float(kRW) / kOW, float(kRH) / kOH};
    const float motion_scale[2] = {0.5f / kRW, 0.5f / kRH};
    const float scale = 1.0f / f.pre_exposure;  // the exposure texture holds 1.0
    const float strength = FromHalf(float_to_half(ffxFsr4SharpenStrength(0.2f)));

    History next;
    Output out;
    Texture upscaled(kOW, kOH, 3);
    std::vector<char> uncertain(std::size_t{kOW} * kOH, 0);
    for (std::uint32_t py = 0; py < kOH; ++py) {
        for (std::uint32_t px = 0; px < kOW; ++px) {
            const std::size_t index = std::size_t{py} * kOW + px;
            bool unsure = false;
            // Pre pass.
            const float pos[2] = {(float(px) + 0.5f) * render_over_upscale[0] - f.jitter[0],
                                  (float(py) + 0.5f) * render_over_upscale[1] - f.jitter[1]};
            const float uv[2] = {pos[0] / float(kRW), pos[1] / float(kRH)};
            double color[3];
            for (std::uint32_t c = 0; c < 3; ++c) {
                color[c] = f.color.Sample(uv[0], uv[1], c) * scale;
            }
            const double depth = f.depth.Sample(uv[0], uv[1], 0);
            const float motion[2] = {float(f.motion.Sample(uv[0], uv[1], 0)) * motion_scale[0],
                                     float(f.motion.Sample(uv[0], uv[1], 1)) * motion_scale[1]};
            const float screen[2] = {(float(px) + 0.5f) * inv_upscale[0] + motion[0],
                                     (float(py) + 0.5f) * inv_upscale[1] + motion[1]};
            const float huv[2] = {screen[0] * float(kOW) / float(kOW), screen[1] * float(kOH) / float(kOH)};
            const Texture::Taps taps = history.color.TapsAt(huv[0], huv[1]);
            // How far the GPU's history sample may be from the reference's, relative to a half step:
            // a tap one step off moves it by its weight, an uncertain tap by up to two percent.
            double history_steps = 0.0;
            for (int i = 0; i < 4; ++i) {
                const int tx = std::clamp(taps.x0 + (i & 1), 0, int(kOW) - 1);
                const int ty = std::clamp(taps.y0 + (i >> 1), 0, int(kOH) - 1);
                const double weight = ((i & 1) ? taps.ax : 1 - taps.ax) * ((i >> 1) ? taps.ay : 1 - taps.ay);
                const std::size_t tap = std::size_t(ty) * kOW + std::size_t(tx);
                if (history.uncertain[tap]) {
                    unsure = unsure || weight > 0.01;
                    history_steps += weight * 40.0;
                } else if (history.step[tap]) {
                    history_steps += weight;
                }
            }
            const double feature_r = history.features.Sample(huv[0], huv[1], 0);
            const double feature_g = history.features.Sample(huv[0], huv[1], 1);
            const double difference = std::fabs(depth - feature_g);
            // The stored feature's green may round either way where depth x 255 is a tie.
            unsure = unsure || (!reset && std::fabs(difference - 1.0 / 64.0) < 0.003);
            const bool valid = !reset && difference < 1.0 / 64.0;
            const double a = valid ? 0.5 * feature_r : 0.0;
            double blended[3];
            double error = 1e-6;  // the GPU's float arithmetic
            for (std::uint32_t c = 0; c < 3; ++c) {
                const double h = history.color.Sample(huv[0], huv[1], c);
                blended[c] = color[c] * (1 - a) + h * a;
                error = std::max(error, 1e-6 + a * history_steps * HalfUlp(float(h)));
            }
            // The quantised lanes; a lane too close to a rounding boundary may go either way.
            double y[4];
            int q[4];
            int ambiguous[4];
            int ambiguous_count = 0;
            for (int k = 0; k < 4; ++k) {
                double mixed = w.matrix[k][3];
                for (int c = 0; c < 3; ++c) {
                    mixed += w.matrix[k][c] * blended[c];
                }
                y[k] = mixed * w.scale[k];
                q[k] = static_cast<int>(std::nearbyint(std::clamp(y[k], -128.0, 127.0)));
                const double margin = std::fabs(std::fabs(y[k] - std::floor(y[k])) - 0.5);
                if (margin < 160.0 * error + 1e-4 && y[k] > -128.5 && y[k] < 127.5) {
                    ambiguous[ambiguous_count++] = k;
                }
            }
            const std::uint32_t word = Network(w, Pack(q));
            out.words[index] = word;
            out.word_uncertain[index] = unsure || ambiguous_count > 0;
            // Every other rounding of the ambiguous lanes must give the same gain.
            for (int m = 1; m < (1 << ambiguous_count) && !unsure; ++m) {
                int other[4] = {q[0], q[1], q[2], q[3]};
                for (int j = 0; j < ambiguous_count; ++j) {
                    if (m & (1 << j)) {
                        const int k = ambiguous[j];
                        other[k] = y[k] > q[k] ? q[k] + 1 : q[k] - 1;
                    }
                }
                unsure = (Network(w, Pack(other)) >> 24) != (word >> 24);
            }
            // Post pass.
            const double gain = static_cast<std::int8_t>(word >> 24) / 127.0;
            const float base_pos[2] = {pos[0] - 0.5f, pos[1] - 0.5f};
            const int bx = static_cast<int>(std::floor(base_pos[0]));
            const int by = static_cast<int>(std::floor(base_pos[1]));
            bool step = false;
            for (std::uint32_t c = 0; c < 3; ++c) {
                double low = 3e38, high = -3e38;
                for (int i = 0; i < 4; ++i) {
                    const double texel = f.color.Fetch(bx + (i & 1), by + (i >> 1), c) * scale;
                    low = std::min(low, texel);
                    high = std::max(high, texel);
                }
                const double result = std::min(std::max(Stored(blended[c], &step) * gain, low), high);
                next.color.at(px, py, c) = Stored(result, &step);
                upscaled.at(px, py, c) = Stored(result / scale);
            }
            next.step[index] = step;
            next.features.at(px, py, 0) = 1.0f;
            next.features.at(px, py, 1) = std::nearbyint(Stored(depth) * 255.0f) / 255.0f;
            next.uncertain[index] = unsure;
            uncertain[index] = unsure;
        }
    }
    // Sharpening.
    for (std::uint32_t py = 0; py < kOH; ++py) {
        for (std::uint32_t px = 0; px < kOW; ++px) {
            const int offsets[5][2] = {{0, 0}, {0, -1}, {0, 1}, {1, 0}, {-1, 0}};
            bool unsure = false;
            for (const auto& o : offsets) {
                const int x = std::clamp(int(px) + o[0], 0, int(kOW) - 1);
                const int y = std::clamp(int(py) + o[1], 0, int(kOH) - 1);
                unsure = unsure || uncertain[std::size_t(y) * kOW + std::size_t(x)];
            }
            out.uncertain[std::size_t{py} * kOW + px] = unsure;
            for (std::uint32_t c = 0; c < 3; ++c) {
                double taps[5];
                for (int i = 0; i < 5; ++i) {
                    taps[i] = upscaled.Fetch(int(px) + offsets[i][0], int(py) + offsets[i][1], c) * scale;
                }
                const double lobe = 0.25 * strength;
                const double sharpened = taps[0] + lobe * (4 * taps[0] - (taps[1] + taps[2] + taps[3] + taps[4]));
                const double low = *std::min_element(taps, taps + 5);
                const double high = *std::max_element(taps, taps + 5);
                out.color.at(px, py, c) = Stored(std::clamp(sharpened, low, high) / scale);
            }
        }
    }
    history = std::move(next);
    return out;
}

std::vector<std::byte> HalfTexels(const Texture& t) {
    std::vector<std::byte> bytes(t.texels.size() * 2);
    for (std::size_t i = 0; i < t.texels.size(); ++i) {
        const _Float16 h = static_cast<_Float16>(t.texels[i]);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
    return bytes;
}

TEST_F(Fsr4PluginGpu, ThreeFramesMatchTheReference) {
    const Weights weights = ReadWeights();
    void* context = Create({kRW, kRH, kOW, kOH, 0});
    ASSERT_NE(context, nullptr);
    constexpr std::uint32_t read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    const auto output = GpuTest::MakeImage(ImageFormat::Rgba16Float, kOW, kOH, VK_IMAGE_USAGE_STORAGE_BIT,
                                           VK_IMAGE_LAYOUT_GENERAL);
    History history;
    for (int number = 0; number < 3; ++number) {
        SCOPED_TRACE("frame " + std::to_string(number));
        const FrameInput f = MakeFrame(number);
        const auto color = GpuTest::MakeImage(ImageFormat::Rgba16Float, kRW, kRH, VK_IMAGE_USAGE_SAMPLED_BIT, read,
                                              HalfTexels(f.color));
        const auto depth = GpuTest::MakeImage(ImageFormat::R32Float, kRW, kRH, VK_IMAGE_USAGE_SAMPLED_BIT, read,
                                              GpuTest::Bytes(f.depth.texels));
        const auto motion = GpuTest::MakeImage(ImageFormat::Rg16Float, kRW, kRH, VK_IMAGE_USAGE_SAMPLED_BIT, read,
                                               HalfTexels(f.motion));
        VardenneUpscaleFrame frame{};
        frame.color = CallerImage(*color);
        frame.depth = CallerImage(*depth);
        frame.motion = CallerImage(*motion);
        frame.output = CallerImage(*output);
        frame.render_width = kRW;
        frame.render_height = kRH;
        frame.jitter_x = f.jitter[0];
        frame.jitter_y = f.jitter[1];
        frame.motion_scale_x = 0.5f;
        frame.motion_scale_y = 0.5f;
        frame.frame_time_ms = 16.0f;
        frame.pre_exposure = f.pre_exposure;
        frame.camera_near = 0.1f;
        frame.camera_far = 100.0f;
        frame.vertical_fov = 1.0f;
        frame.gpu_frames_completed = static_cast<std::uint64_t>(number);
        char error[256] = {};
        VardenneUpscaleStatus status = VARDENNE_UPSCALE_BACKEND_ERROR;
        GpuTest::RunCommands([&](void* cmd) {
            frame.command_buffer = static_cast<VkCommandBuffer>(cmd);
            status = api_.dispatch(context, &frame, error, sizeof(error));
        });
        ASSERT_EQ(status, VARDENNE_UPSCALE_OK) << error;

        // The first dispatch of a context discards the history on its own.
        const Output ref = Reference(weights, f, number == 0, history);
        // The network's integers: the final tensor, read from the model's scratch buffer.
        auto* internals = static_cast<Fsr4Plugin::Context*>(context);
        void* mapped = nullptr;
        ASSERT_EQ(internals->backend.cbMapRes(&internals->backend,
                                              internals->model->resources[FFX_FSR4_V07_DOT4_SCRATCH], &mapped),
                  FFX_FSR4_OK);
        const auto* tensor = static_cast<const std::uint32_t*>(mapped);
        std::size_t words_checked = 0, words_wrong = 0;
        for (std::size_t i = 0; i < ref.words.size(); ++i) {
            if (!ref.word_uncertain[i]) {
                ++words_checked;
                if (tensor[i] != ref.words[i] && words_wrong++ < 5) {
                    ADD_FAILURE() << "tensor word of pixel (" << i % kOW << ", " << i / kOW << "): " << std::hex
                                  << tensor[i] << " against " << ref.words[i];
                }
            }
        }
        EXPECT_EQ(words_wrong, 0u) << "of " << words_checked;
        const std::vector<std::byte> texels = GpuTest::ReadImage(*output);
        ASSERT_EQ(texels.size(), std::size_t{kOW} * kOH * 8);
        std::size_t unsure = 0, mismatched = 0;
        std::string first;
        for (std::size_t i = 0; i < std::size_t{kOW} * kOH; ++i) {
            if (ref.uncertain[i]) {
                ++unsure;
                continue;
            }
            for (std::uint32_t c = 0; c < 4; ++c) {
                std::uint16_t bits;
                std::memcpy(&bits, texels.data() + 8 * i + 2 * c, 2);
                const float gpu = FromHalf(bits);
                const float expected = c == 3 ? 1.0f : ref.color.texels[3 * i + c];
                if (!(std::fabs(gpu - expected) <= 4 * HalfUlp(expected))) {
                    if (mismatched++ == 0) {
                        first = "pixel (" + std::to_string(i % kOW) + ", " + std::to_string(i / kOW) + ") channel " +
                                std::to_string(c) + ": " + std::to_string(gpu) + " against " +
                                std::to_string(expected);
                    }
                }
            }
        }
        EXPECT_EQ(mismatched, 0u) << first;
        // The uncertain pixels are few (about 0.2, 0.6 and 2.6 percent here): the comparison
        // covers the picture.
        EXPECT_LT(unsure, std::size_t{kOW} * kOH / 20) << unsure << " uncertain pixels";
        EXPECT_GT(words_checked, std::size_t{kOW} * kOH * 9 / 10);
    }
    api_.destroy(context);
}

} // namespace

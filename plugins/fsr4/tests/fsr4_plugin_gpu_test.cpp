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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "ffx_fsr4_v07.h"
#include "fsr4_plugin.h"
#include "gpu_support/vulkan_harness.h"
#include "upscale_gpu_support.h"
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
using UpscaleGpuTest::CallerImage;
using UpscaleGpuTest::HarnessDevice;

VardenneUpscaleProviderApi Api() {
    VardenneUpscaleProviderApi api{};
    EXPECT_EQ(vardenne_fsr_get_api(VARDENNE_UPSCALE_ABI_VERSION, &api), VARDENNE_UPSCALE_OK);
    return api;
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
        // The uncertain pixels are few (under three percent in the third frame here): the
        // comparison covers the picture.
        EXPECT_LT(unsure, std::size_t{kOW} * kOH / 20) << unsure << " uncertain pixels";
        EXPECT_GT(words_checked, std::size_t{kOW} * kOH * 9 / 10);
    }
    api_.destroy(context);
}

// ---------------------------------------------------------------------------------------------
// Frame slots: a caller that runs ahead, and dispatches failing after they claimed their slot.

constexpr std::uint32_t kSmallRW = 64, kSmallRH = 36, kSmallOW = 128, kSmallOH = 72;

// Small caller images, and a frame over them.
struct SmallFrame {
    std::unique_ptr<GpuTest::TestImage> color, depth, motion, output;
    VardenneUpscaleFrame frame{};

    SmallFrame() {
        constexpr std::uint32_t read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        color = GpuTest::MakeImage(ImageFormat::Rgba16Float, kSmallRW, kSmallRH, VK_IMAGE_USAGE_SAMPLED_BIT, read);
        depth = GpuTest::MakeImage(ImageFormat::R32Float, kSmallRW, kSmallRH, VK_IMAGE_USAGE_SAMPLED_BIT, read);
        motion = GpuTest::MakeImage(ImageFormat::Rg16Float, kSmallRW, kSmallRH, VK_IMAGE_USAGE_SAMPLED_BIT, read);
        output = GpuTest::MakeImage(ImageFormat::Rgba16Float, kSmallOW, kSmallOH, VK_IMAGE_USAGE_STORAGE_BIT,
                                    VK_IMAGE_LAYOUT_GENERAL);
        frame.color = CallerImage(*color);
        frame.depth = CallerImage(*depth);
        frame.motion = CallerImage(*motion);
        frame.output = CallerImage(*output);
        frame.render_width = kSmallRW;
        frame.render_height = kSmallRH;
        frame.motion_scale_x = frame.motion_scale_y = 1.0f;
        frame.frame_time_ms = 16.0f;
        frame.pre_exposure = 1.0f;
        frame.camera_near = 0.1f;
        frame.camera_far = 100.0f;
        frame.vertical_fov = 1.0f;
    }
};

// Three dispatches recorded and submitted without the caller reporting any finished: the fourth
// finds no free slot and drains the queue once. Another thread submits to the same queue all the
// while, under the caller's submission lock, which the caller also holds around every dispatch.
TEST_F(Fsr4PluginGpu, FourthDispatchDrainsTheQueueOnceWhileAnotherThreadSubmits) {
    VardenneUpscaleDevice device = HarnessDevice();
    device.get_device_proc_addr = &WatchedDeviceProcAddr;
    void* context = Create({kSmallRW, kSmallRH, kSmallOW, kSmallOH, 0}, device);
    ASSERT_NE(context, nullptr);
    SmallFrame small;

    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = device.graphics_queue_family;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(device.device, &pool_info, nullptr, &pool), VK_SUCCESS);
    constexpr int kFrames = 4;
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = kFrames;
    VkCommandBuffer cmds[kFrames];
    ASSERT_EQ(vkAllocateCommandBuffers(device.device, &allocate, cmds), VK_SUCCESS);

    std::mutex submit_lock;
    std::atomic<bool> stop{false};
    std::atomic<int> other_submissions{0};
    std::thread other([&] {
        while (!stop) {
            {
                std::lock_guard lock{submit_lock};
                const VkSubmitInfo nothing{VK_STRUCTURE_TYPE_SUBMIT_INFO};
                EXPECT_EQ(vkQueueSubmit(device.graphics_queue, 1, &nothing, VK_NULL_HANDLE), VK_SUCCESS);
            }
            ++other_submissions;
            std::this_thread::yield();
        }
    });

    g_queue_waits = 0;
    for (int number = 0; number < kFrames; ++number) {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        ASSERT_EQ(vkBeginCommandBuffer(cmds[number], &begin), VK_SUCCESS);
        // The previous frame's writes of the output come before this frame's.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(cmds[number], VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             0, 1, &barrier, 0, nullptr, 0, nullptr);
        VardenneUpscaleFrame frame = small.frame;
        frame.command_buffer = cmds[number];
        frame.gpu_frames_completed = 0;
        char error[128] = {};
        std::lock_guard lock{submit_lock};
        ASSERT_EQ(api_.dispatch(context, &frame, error, sizeof(error)), VARDENNE_UPSCALE_OK) << error;
        ASSERT_EQ(vkEndCommandBuffer(cmds[number]), VK_SUCCESS);
        EXPECT_EQ(g_queue_waits.load(), number < 3 ? 0 : 1) << "frame " << number;
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmds[number];
        ASSERT_EQ(vkQueueSubmit(device.graphics_queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    }
    while (other_submissions < 8) {
        std::this_thread::yield();
    }
    stop = true;
    other.join();
    {
        std::lock_guard lock{submit_lock};
        ASSERT_EQ(vkQueueWaitIdle(device.graphics_queue), VK_SUCCESS);
    }
    EXPECT_EQ(g_queue_waits.load(), 1);
    vkDestroyCommandPool(device.device, pool, nullptr);
    api_.destroy(context);
}

// Runs one dispatch in a command buffer of its own, submitted and waited for.
VardenneUpscaleStatus DispatchNow(const VardenneUpscaleProviderApi& api, void* context, VardenneUpscaleFrame frame,
                                  std::uint64_t completed, std::string& message) {
    char error[128] = {};
    VardenneUpscaleStatus status = VARDENNE_UPSCALE_BACKEND_ERROR;
    GpuTest::RunCommands([&](void* cmd) {
        frame.command_buffer = static_cast<VkCommandBuffer>(cmd);
        frame.gpu_frames_completed = completed;
        status = api.dispatch(context, &frame, error, sizeof(error));
    });
    message = error;
    return status;
}

TEST_F(Fsr4PluginGpu, AFailureAfterTheSlotWasClaimedBlocksUntilItsFrameIsRetired) {
    void* context = Create({kSmallRW, kSmallRH, kSmallOW, kSmallOH, 0});
    ASSERT_NE(context, nullptr);
    SmallFrame small;
    std::string message;
    ASSERT_EQ(DispatchNow(api_, context, small.frame, 0, message), VARDENNE_UPSCALE_OK) << message;
    ASSERT_EQ(DispatchNow(api_, context, small.frame, 1, message), VARDENNE_UPSCALE_OK) << message;

    // Frame 3: an image refused after the slot was claimed.
    g_refuse_declarations = true;
    EXPECT_EQ(DispatchNow(api_, context, small.frame, 2, message), VARDENNE_UPSCALE_BACKEND_ERROR);
    EXPECT_EQ(message, "FSR 4 rejected an imported input image");
    g_refuse_declarations = false;
    // Its slot stays current until a retire reaches frame 3.
    for (const std::uint64_t completed : {2u, 2u}) {
        EXPECT_EQ(DispatchNow(api_, context, small.frame, completed, message), VARDENNE_UPSCALE_BACKEND_ERROR);
        EXPECT_EQ(message, "FSR 4 BeginFrame failed");
    }
    ASSERT_EQ(DispatchNow(api_, context, small.frame, 3, message), VARDENNE_UPSCALE_OK) << message;

    // Frame 5: the model fails before its work; the next successful dispatch starts a new history.
    g_fail_model = true;
    EXPECT_EQ(DispatchNow(api_, context, small.frame, 4, message), VARDENNE_UPSCALE_BACKEND_ERROR);
    EXPECT_EQ(message, "FSR 4 dispatch failed");
    g_fail_model = false;
    EXPECT_EQ(DispatchNow(api_, context, small.frame, 4, message), VARDENNE_UPSCALE_BACKEND_ERROR);
    EXPECT_EQ(message, "FSR 4 BeginFrame failed");
    ASSERT_EQ(DispatchNow(api_, context, small.frame, 5, message), VARDENNE_UPSCALE_OK) << message;
    ASSERT_EQ(DispatchNow(api_, context, small.frame, 6, message), VARDENNE_UPSCALE_OK) << message;
    // The model saw: the first frame reset, then history; after the refused image (which never
    // reached the model) history still, also in the failing call; after the model's failure a
    // reset, then history.
    EXPECT_EQ(g_model_resets, (std::vector<int>{1, 0, 0, 0, 1, 0}));
    api_.destroy(context);
}

// ---------------------------------------------------------------------------------------------
// One frame's constants and jobs, as the model stages and schedules them on the real backend.

FfxFsr4Interface g_real_backend{};
std::vector<std::vector<std::uint32_t>> g_staged;
std::vector<FfxFsr4GpuJob> g_jobs;

FfxFsr4ErrorCode SpyStage(FfxFsr4Interface* backend, const void* data, std::uint32_t size, FfxFsr4ConstantBuffer* out) {
    std::vector<std::uint32_t> words(size / 4);
    std::memcpy(words.data(), data, words.size() * 4);
    g_staged.push_back(std::move(words));
    return g_real_backend.cbStageCbuf(backend, data, size, out);
}

FfxFsr4ErrorCode SpySchedule(FfxFsr4Interface* backend, const FfxFsr4GpuJob* job) {
    g_jobs.push_back(*job);
    return g_real_backend.cbScheduleJob(backend, job);
}

std::uint32_t Bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

TEST_F(Fsr4PluginGpu, OneFramesConstantsAndJobs) {
    Fsr4Plugin::Assets assets;
    FfxFsr4V07AssetSet set{};
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_PERFORMANCE, kSmallOW, kSmallOH, &set));
    std::string message;
    ASSERT_TRUE(Fsr4Plugin::LoadAssets(set, {FSR4_SYNTHETIC_ASSETS, {}, {}}, assets, message)) << message;
    std::vector<std::byte> scratch;
    const FfxFsr4VkBackendDesc desc =
        Fsr4Plugin::BackendDesc(assets, HarnessDevice().device, HarnessDevice().physical_device, scratch);
    ASSERT_EQ(ffxFsr4VkCreateContext(&desc, &g_real_backend), VK_SUCCESS);
    FfxFsr4Interface spy = g_real_backend;
    spy.cbStageCbuf = &SpyStage;
    spy.cbScheduleJob = &SpySchedule;
    g_staged.clear();
    g_jobs.clear();

    constexpr std::uint32_t kMaxW = 64, kMaxH = 36;
    FfxFsr4V07CreateDesc create{{FFX_FSR4_V07_DESC_CREATE, nullptr}, FFX_FSR4_V07_AUTO_EXPOSURE, {kMaxW, kMaxH},
                                {kSmallOW, kSmallOH}};
    FfxFsr4V07Context* model = nullptr;
    ASSERT_EQ(ffxFsr4V07CreateContextWith(&spy, &model, &create.header), FFX_FSR4_V07_OK);
    // Creation clears its textures, with the first frame's work.
    const struct {
        FfxFsr4V07ResourceIndex resource;
        float value;
    } clears[] = {{FFX_FSR4_V07_HISTORY_COLOR, 0}, {FFX_FSR4_V07_HISTORY_FEATURES_0, 0},
                  {FFX_FSR4_V07_HISTORY_FEATURES_1, 0}, {FFX_FSR4_V07_PRE_PASS_OUTPUT, 0},
                  {FFX_FSR4_V07_UPSCALED_COLOR, 0}, {FFX_FSR4_V07_SPD_COUNTER, 0},
                  {FFX_FSR4_V07_EXPOSURE_TEXTURE, 1}};
    ASSERT_EQ(g_jobs.size(), std::size(clears));
    for (std::size_t i = 0; i < std::size(clears); ++i) {
        EXPECT_EQ(g_jobs[i].kind, FFX_FSR4_JOB_CLEAR);
        EXPECT_EQ(g_jobs[i].clear.target, model->resources[clears[i].resource]);
        EXPECT_EQ(g_jobs[i].clear.color[0], clears[i].value);
    }
    g_jobs.clear();

    SmallFrame small;  // 64x36 inputs, 128x72 output
    const auto declare = [&](const VardenneUpscaleImage& image, VkImageLayout layout, VkAccessFlags access) {
        FfxFsr4VkExternalImageState state{};
        state.structSize = sizeof(state);
        state.image = image.image;
        state.view = image.view;
        state.layout = state.finalLayout = layout;
        state.stageMask = state.finalStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        state.accessMask = state.finalAccessMask = access;
        ASSERT_EQ(ffxFsr4VkSetExternalImageState(g_real_backend.backendContext, &state), VK_SUCCESS);
    };
    const auto record = [](const VardenneUpscaleImage& image, std::uint32_t format, std::uint32_t state) {
        return FfxFsr4Resource{reinterpret_cast<void*>(image.view), FFX_FSR4_RESOURCE_TEXTURE_2D, format, image.width,
                               image.height, 1, 1, 0, image.usage, state};
    };
    FfxFsr4V07DispatchDesc d{};
    d.header.type = FFX_FSR4_V07_DESC_DISPATCH;
    d.color = record(small.frame.color, FFX_FSR4_FORMAT_R16G16B16A16_FLOAT, FFX_FSR4_STATE_COMPUTE_READ);
    d.depth = record(small.frame.depth, FFX_FSR4_FORMAT_R32_FLOAT, FFX_FSR4_STATE_COMPUTE_READ);
    d.motionVectors = record(small.frame.motion, FFX_FSR4_FORMAT_R16G16_FLOAT, FFX_FSR4_STATE_COMPUTE_READ);
    d.output = record(small.frame.output, FFX_FSR4_FORMAT_R16G16B16A16_FLOAT, FFX_FSR4_STATE_SHADER_READ_WRITE);
    d.jitterOffset[0] = 0.3f;
    d.jitterOffset[1] = -0.2f;
    d.motionVectorScale[0] = 64.0f;
    d.motionVectorScale[1] = -36.0f;
    d.renderSize = {60, 30};
    d.upscaleSize = {0, 0};  // the context's maximum
    d.enableSharpening = 1;
    d.sharpness = 0.5f;
    d.frameTimeDelta = 16.0f;
    d.preExposure = 2.0f;
    d.reset = 1;
    d.cameraNear = 0.1f;
    d.cameraFar = 100.0f;
    d.cameraFovAngleVertical = 1.0f;
    d.viewSpaceToMetersFactor = 1.0f;
    // Runs one frame of the model with the given automatic exposure.
    const auto run = [&](std::uint64_t number, std::uint8_t auto_exposure) {
        d.autoExposure = auto_exposure;
        g_staged.clear();
        g_jobs.clear();
        FfxFsr4V07Result result = FFX_FSR4_V07_ERROR;
        ASSERT_EQ(ffxFsr4VkBeginFrame(g_real_backend.backendContext, number), VK_SUCCESS);
        GpuTest::RunCommands([&](void* cmd) {
            declare(small.frame.color, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT);
            declare(small.frame.depth, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT);
            declare(small.frame.motion, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT);
            declare(small.frame.output, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
            d.commandList = static_cast<VkCommandBuffer>(cmd);
            result = ffxFsr4V07Dispatch(&model, &d.header);
        });
        ASSERT_EQ(result, FFX_FSR4_V07_OK);
        ASSERT_EQ(ffxFsr4VkRetireFrame(g_real_backend.backendContext, number), VK_SUCCESS);
    };

    run(1, 1);
    ASSERT_EQ(g_staged.size(), 4u);  // main, pre-pass weights, exposure, sharpening
    const std::vector<std::uint32_t> main = {
        Bits(1.0f / 128), Bits(1.0f / 72), Bits(128.0f / 60), Bits(72.0f / 30), Bits(60.0f / 128), Bits(30.0f / 72),
        Bits(0.3f), Bits(-0.2f), Bits(64.0f / 60), Bits(-36.0f / 30), Bits(128.0f), Bits(72.0f), Bits(64.0f),
        Bits(36.0f), 0, 0, 128, 72, 1, 60, 30, Bits(2.0f), Bits(1.0f), 1, Bits(0.5f), 0};
    EXPECT_EQ(g_staged[0], main);
    EXPECT_EQ(g_staged[1].size(), 256u);
    EXPECT_EQ(std::memcmp(g_staged[1].data(), assets.pre_weights.data(), 1024), 0);
    // Exposure: mip count floor(log2 60), one work group, 1 / render size, the pre-exposure.
    EXPECT_EQ(g_staged[2], (std::vector<std::uint32_t>{5, 1, 0, 0, Bits(1.0f / 60), Bits(1.0f / 30), Bits(2.0f), 0}));
    // Sharpening: 2^(2 x 0.5 - 2) = 0.5, as a half (0x3800) in both halves.
    EXPECT_EQ(g_staged[3], (std::vector<std::uint32_t>{Bits(0.5f), 0x38003800u, 0, 0, Bits(2.0f), 0, 0, 0}));

    // The jobs: exposure, pre, the twelve passes, post, sharpening, with their groups and bindings.
    ASSERT_EQ(g_jobs.size(), 16u);
    const auto& r = model->resources;
    const std::uint32_t pipelines[16] = {16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::uint32_t groups[16][2] = {{1, 1},  {8, 5},  {1, 36}, {1, 36}, {1, 18}, {1, 18}, {1, 18}, {1, 9},
                                         {1, 9},  {1, 9},  {2, 2},  {1, 18}, {1, 18}, {1, 36}, {8, 5},  {8, 5}};
    for (std::size_t i = 0; i < 16; ++i) {
        ASSERT_EQ(g_jobs[i].kind, FFX_FSR4_JOB_COMPUTE) << i;
        const FfxFsr4ComputeJob& job = g_jobs[i].compute;
        EXPECT_EQ(job.pipeline, pipelines[i]) << i;
        EXPECT_EQ(job.dimensions[0], groups[i][0]) << i;
        EXPECT_EQ(job.dimensions[1], groups[i][1]) << i;
        EXPECT_EQ(job.dimensions[2], 1u) << i;
        if (i >= 2 && i <= 13) {
            EXPECT_EQ(job.readBufferCount, 2u);
            EXPECT_EQ(job.readBuffers[0], r[FFX_FSR4_V07_DOT4_SCRATCH]);
            EXPECT_EQ(job.readBuffers[1], r[FFX_FSR4_V07_MODEL_INITIALIZERS]);
            EXPECT_EQ(job.writtenBuffers[0], r[FFX_FSR4_V07_DOT4_SCRATCH]);
            EXPECT_EQ(job.writtenBuffers[1], r[FFX_FSR4_V07_DOT4_SCRATCH]);
        }
    }
    const FfxFsr4ComputeJob& exposure = g_jobs[0].compute;
    EXPECT_EQ(exposure.writtenTextures[0], r[FFX_FSR4_V07_SPD_COUNTER]);     // binding 21
    EXPECT_EQ(exposure.writtenTextures[1], r[FFX_FSR4_V07_LUMINANCE_MIP]);   // 22
    EXPECT_EQ(exposure.writtenTextures[2], r[FFX_FSR4_V07_EXPOSURE_TEXTURE]); // 23
    const FfxFsr4ComputeJob& pre = g_jobs[1].compute;
    EXPECT_EQ(pre.readTextures[0], r[FFX_FSR4_V07_HISTORY_COLOR]);
    EXPECT_EQ(pre.readTextures[4], r[FFX_FSR4_V07_HISTORY_FEATURES_0]);  // the current features
    EXPECT_EQ(pre.readTextures[5], FFX_FSR4_NO_RESOURCE);
    EXPECT_EQ(pre.readTextures[6], r[FFX_FSR4_V07_EXPOSURE_TEXTURE]);
    EXPECT_EQ(pre.writtenTextures[3], r[FFX_FSR4_V07_PRE_PASS_OUTPUT]);  // binding 24
    EXPECT_EQ(pre.writtenBuffers[0], r[FFX_FSR4_V07_DOT4_SCRATCH]);      // binding 32
    EXPECT_EQ(pre.constantBufferCount, 2u);
    const FfxFsr4ComputeJob& post = g_jobs[14].compute;
    EXPECT_EQ(post.readTextures[9], r[FFX_FSR4_V07_PRE_PASS_OUTPUT]);
    EXPECT_EQ(post.writtenTextures[1], r[FFX_FSR4_V07_HISTORY_COLOR]);       // 22
    EXPECT_EQ(post.writtenTextures[2], r[FFX_FSR4_V07_UPSCALED_COLOR]);      // 23, sharpening follows
    EXPECT_EQ(post.writtenTextures[6], r[FFX_FSR4_V07_HISTORY_FEATURES_1]);  // 27, the next features
    const FfxFsr4ComputeJob& sharpen = g_jobs[15].compute;
    EXPECT_EQ(sharpen.readTextures[18], r[FFX_FSR4_V07_UPSCALED_COLOR]);
    EXPECT_EQ(sharpen.writtenTextureCount, 12u);  // the output at binding 32

    // Turned off after a frame with it on, automatic exposure resets the exposure texture once.
    d.reset = 0;
    d.preExposure = -1.0f;  // not positive: 1.0
    run(2, 0);
    ASSERT_FALSE(g_jobs.empty());
    EXPECT_EQ(g_jobs[0].kind, FFX_FSR4_JOB_CLEAR);
    EXPECT_EQ(g_jobs[0].clear.target, r[FFX_FSR4_V07_EXPOSURE_TEXTURE]);
    EXPECT_EQ(g_jobs[0].clear.color[0], 1.0f);
    EXPECT_EQ(g_jobs[1].compute.readTextures[4], r[FFX_FSR4_V07_HISTORY_FEATURES_1]);
    ASSERT_EQ(g_staged.size(), 3u);
    EXPECT_EQ(g_staged[0][18], 0u);           // reset
    EXPECT_EQ(g_staged[0][21], Bits(1.0f));   // this frame's pre-exposure
    EXPECT_EQ(g_staged[0][22], Bits(2.0f));   // the previous frame's
    run(3, 0);
    EXPECT_EQ(g_jobs.size(), 15u);
    EXPECT_EQ(g_jobs[0].compute.pipeline, 1u);

    // A render size beyond the maximum schedules and stages nothing.
    g_staged.clear();
    g_jobs.clear();
    d.renderSize = {65, 30};
    d.commandList = reinterpret_cast<VkCommandBuffer>(0x1);
    EXPECT_EQ(ffxFsr4V07Dispatch(&model, &d.header), FFX_FSR4_V07_INVALID_PARAMETER);
    EXPECT_TRUE(g_jobs.empty());
    EXPECT_TRUE(g_staged.empty());

    EXPECT_EQ(ffxFsr4V07DestroyContext(&model), FFX_FSR4_V07_OK);
    EXPECT_EQ(model, nullptr);
    ffxFsr4VkDestroyContext(g_real_backend.backendContext);
}

} // namespace

// A CPU reference of the stand-in upscaler's arithmetic (sdk_standin/README.md), in double
// precision, the two frames of a 2x upscale that the GPU tests run through it (a chequered,
// graded background and a near square that moves between the frames), and the comparison of
// the GPU's output with it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace Fsr3Reference {

constexpr std::uint32_t kRenderW = 16, kRenderH = 16, kOutW = 32, kOutH = 32;

inline float Half(float value) {
    return static_cast<float>(static_cast<_Float16>(value));
}

template <typename T>
std::vector<std::byte> HalfBytes(const std::vector<T>& values) {
    std::vector<_Float16> halves(values.begin(), values.end());
    std::vector<std::byte> bytes(halves.size() * sizeof(_Float16));
    std::memcpy(bytes.data(), halves.data(), bytes.size());
    return bytes;
}

struct FrameInput {
    std::vector<float> color;   // RGBA per render pixel, values exact in half precision
    std::vector<float> depth;   // per render pixel
    std::vector<float> motion;  // RG per render pixel, exact in half precision
    float jitter[2];
    float motion_scale[2];
    bool reset;
};

// A chequered, graded background and a near square that moves between the frames.
inline FrameInput MakeFrame(int frame, bool inverted) {
    FrameInput f;
    const int ox = frame == 0 ? 5 : 6, oy = frame == 0 ? 4 : 5;
    for (std::uint32_t y = 0; y < kRenderH; ++y) {
        for (std::uint32_t x = 0; x < kRenderW; ++x) {
            const bool object = int(x) >= ox && int(x) < ox + 4 && int(y) >= oy && int(y) < oy + 4;
            const int cx = int(x) + frame;
            const float checker = (((cx >> 1) + (int(y) >> 1)) & 1) ? 0.75f : 0.25f;
            const float r = object ? 0.9f : checker, g = object ? 0.1f : x / 16.0f, b = object ? 0.2f : y / 16.0f;
            for (const float c : {r, g, b, 1.0f}) {
                f.color.push_back(Half(c));
            }
            const float d = object ? 0.2f : 0.6f + 0.01f * float(x) + 0.005f * float(y);
            f.depth.push_back(inverted ? 1.0f - d : d);
            const float mx = object ? (frame == 0 ? 1.5f : -0.75f) : -0.5f;
            const float my = object ? (frame == 0 ? -0.75f : 0.5f) : 0.25f;
            f.motion.push_back(Half(mx + 0.125f * float(x % 3)));
            f.motion.push_back(Half(my));
        }
    }
    f.jitter[0] = frame == 0 ? 0.125f : -0.25f;
    f.jitter[1] = frame == 0 ? -0.375f : 0.125f;
    f.motion_scale[0] = frame == 0 ? 1.0f : 2.0f;
    f.motion_scale[1] = frame == 0 ? 1.0f : 2.0f;
    f.reset = frame == 0;
    return f;
}

inline double Lanczos2(double x) {
    const double ax = std::abs(x);
    if (ax >= 2.0) {
        return 0.0;
    }
    if (ax == 0.0) {
        return 1.0;
    }
    const double px = M_PI * x;
    return 2.0 * std::sin(px) * std::sin(0.5 * px) / (px * px);
}

struct Reference {
    std::vector<double> output;  // RGBA per output pixel
    int dilated_elsewhere = 0;   // render pixels whose motion came from a neighbour
    int clamped = 0;             // output pixels whose history the colour range changed
};

inline Reference Upscale(const FrameInput& f, const std::vector<double>* history, bool inverted) {
    const int rw = kRenderW, rh = kRenderH, ow = kOutW, oh = kOutH;
    const auto clampi = [](int v, int hi) { return std::min(std::max(v, 0), hi - 1); };
    Reference ref;
    // Reconstruct: the motion of the nearest depth of each 3x3 neighbourhood.
    std::vector<double> dilated(2 * rw * rh);
    for (int y = 0; y < rh; ++y) {
        for (int x = 0; x < rw; ++x) {
            int nx = x, ny = y;
            float nearest = f.depth[y * rw + x];
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int ax = clampi(x + dx, rw), ay = clampi(y + dy, rh);
                    const float d = f.depth[ay * rw + ax];
                    if (inverted ? d > nearest : d < nearest) {
                        nearest = d;
                        nx = ax;
                        ny = ay;
                    }
                }
            }
            dilated[2 * (y * rw + x)] = f.motion[2 * (ny * rw + nx)];
            dilated[2 * (y * rw + x) + 1] = f.motion[2 * (ny * rw + nx) + 1];
            ref.dilated_elsewhere += (nx != x || ny != y) && (f.motion[2 * (ny * rw + nx)] != f.motion[2 * (y * rw + x)]);
        }
    }
    const auto color = [&](int x, int y, int c) { return double(f.color[4 * (clampi(y, rh) * rw + clampi(x, rw)) + c]); };
    ref.output.resize(4 * ow * oh);
    for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
            const double u = (ox + 0.5) / ow, v = (oy + 0.5) / oh;
            const double tx = u * rw - 0.5 - f.jitter[0], ty = v * rh - 0.5 - f.jitter[1];
            const int bx = int(std::floor(tx)), by = int(std::floor(ty));
            const double fx = tx - bx, fy = ty - by;
            double sum[4] = {}, weights = 0.0;
            for (int j = -1; j <= 2; ++j) {
                for (int i = -1; i <= 2; ++i) {
                    const double w = Lanczos2(fx - i) * Lanczos2(fy - j);
                    for (int c = 0; c < 4; ++c) {
                        sum[c] += w * color(bx + i, by + j, c);
                    }
                    weights += w;
                }
            }
            double* out = &ref.output[4 * (oy * ow + ox)];
            for (int c = 0; c < 4; ++c) {
                out[c] = sum[c] / weights;
            }
            if (!history) {
                continue;
            }
            const int nx = clampi(int(std::floor(tx + 0.5)), rw), ny = clampi(int(std::floor(ty + 0.5)), rh);
            double low[4], high[4];
            for (int c = 0; c < 4; ++c) {
                low[c] = high[c] = color(nx, ny, c);
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        low[c] = std::min(low[c], color(nx + dx, ny + dy, c));
                        high[c] = std::max(high[c], color(nx + dx, ny + dy, c));
                    }
                }
            }
            const double mx = dilated[2 * (ny * rw + nx)] * f.motion_scale[0] / rw;
            const double my = dilated[2 * (ny * rw + nx) + 1] * f.motion_scale[1] / rh;
            const double hx = (u + mx) * ow - 0.5, hy = (v + my) * oh - 0.5;
            const int hx0 = int(std::floor(hx)), hy0 = int(std::floor(hy));
            const double hfx = hx - hx0, hfy = hy - hy0;
            const auto hist = [&](int x, int y, int c) { return (*history)[4 * (clampi(y, oh) * ow + clampi(x, ow)) + c]; };
            bool clamped = false;
            for (int c = 0; c < 4; ++c) {
                const double top = hist(hx0, hy0, c) * (1 - hfx) + hist(hx0 + 1, hy0, c) * hfx;
                const double bottom = hist(hx0, hy0 + 1, c) * (1 - hfx) + hist(hx0 + 1, hy0 + 1, c) * hfx;
                const double h = top * (1 - hfy) + bottom * hfy;
                const double hc = std::min(std::max(h, low[c]), high[c]);
                clamped = clamped || std::abs(hc - h) > 1e-3;
                out[c] = hc * (1 - 0.1) + out[c] * 0.1;
            }
            ref.clamped += clamped ? 1 : 0;
        }
    }
    return ref;
}

// Compares the GPU's output (half-precision RGBA texels of kOutW x kOutH) with the reference:
// two half-precision steps may lie between them (the history and the output are stored as
// halves). Reports the first few mismatches of `frame` as failures.
inline void ExpectMatches(const std::vector<std::byte>& bytes, const Reference& ref, int frame) {
    std::vector<_Float16> texels(bytes.size() / sizeof(_Float16));
    std::memcpy(texels.data(), bytes.data(), texels.size() * sizeof(_Float16));
    ASSERT_EQ(texels.size(), ref.output.size()) << "frame " << frame;
    int mismatches = 0;
    for (std::size_t i = 0; i < texels.size(); ++i) {
        const double got = double(texels[i]), want = ref.output[i];
        if (!(std::abs(got - want) <= std::ldexp(std::max(std::abs(want), 1.0 / 16), -9)) && mismatches++ < 8) {
            ADD_FAILURE() << "frame " << frame << " pixel " << (i / 4) % kOutW << "," << (i / 4) / kOutW
                          << " channel " << i % 4 << ": " << got << " against " << want;
        }
    }
    EXPECT_EQ(mismatches, 0) << "frame " << frame;
    if (frame > 0) {
        // A frame with history exercises what it is meant to: dilation and the colour clamp.
        EXPECT_GT(ref.dilated_elsewhere, 0);
        EXPECT_GT(ref.clamped, 0);
    }
}

} // namespace Fsr3Reference

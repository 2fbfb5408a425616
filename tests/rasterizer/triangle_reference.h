// CPU reference of a drawn triangle: the edge functions of its window-space vertices evaluated at
// pixel centres. A pixel whose centre lies within one pixel of an edge is left free, since
// rasterisation rules and rounding decide it either way.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace TriangleReference {

struct Triangle {
    std::array<float, 3> x{};
    std::array<float, 3> y{};

    // From device coordinates (x, y of each vertex) through a viewport of width x height at the
    // origin whose y scale is positive: window = (device + 1) * size / 2.
    static Triangle FromDevice(const std::array<std::array<float, 2>, 3>& device, float width,
                               float height) {
        Triangle t;
        for (std::uint32_t i = 0; i < 3; ++i) {
            t.x[i] = (device[i][0] + 1.0f) * width / 2.0f;
            t.y[i] = (device[i][1] + 1.0f) * height / 2.0f;
        }
        return t;
    }

    // Signed distances of a point to the three edges (positive inside, in pixels).
    std::array<float, 3> Distances(float px, float py) const {
        std::array<float, 3> d{};
        const float area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
        for (std::uint32_t i = 0; i < 3; ++i) {
            const std::uint32_t j = (i + 1) % 3;
            const float ex = x[j] - x[i];
            const float ey = y[j] - y[i];
            const float cross = ex * (py - y[i]) - ey * (px - x[i]);
            d[i] = (area > 0 ? cross : -cross) / std::hypot(ex, ey);
        }
        return d;
    }
};

enum class Pixel { Inside, Outside, Edge };

inline Pixel Classify(const Triangle& t, std::uint32_t px, std::uint32_t py) {
    const auto d = t.Distances(static_cast<float>(px) + 0.5f, static_cast<float>(py) + 0.5f);
    const float nearest = std::min({d[0], d[1], d[2]});
    if (std::abs(nearest) < 1.0f) {
        return Pixel::Edge;
    }
    return nearest > 0 ? Pixel::Inside : Pixel::Outside;
}

} // namespace TriangleReference

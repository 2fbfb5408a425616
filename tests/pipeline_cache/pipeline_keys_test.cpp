// Pipeline keys: the stored layout of the graphics key, built from bytes written here.
#include <cstring>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_pipeline_cache_keys.h"

namespace Vulkan {
namespace {

u32 WordAt(const GraphicsPipelineKey& key, std::size_t offset) {
    u32 word;
    std::memcpy(&word, reinterpret_cast<const u8*>(&key) + offset, 4);
    return word;
}

TEST(PipelineKeyLayout, BitFieldsLandWhereTheStoredFormatPutsThem) {
    GraphicsPipelineKey key;
    key.Clear();
    auto& cb = key.color_buffers[1];
    cb.data_format = AmdGpu::DataFormat::Format8_8_8_8;           // 10, bits 0-5
    cb.num_format = AmdGpu::NumberFormat::Srgb;                   // 9, bits 6-9
    cb.num_conversion = AmdGpu::NumberConversion::Sint8ToSnormNz; // 4, bits 10-12
    cb.export_format = AmdGpu::ShaderExportFormat::ABGR_SINT16;   // bits 13-16
    cb.swizzle = {AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Green,
                  AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Alpha};
    const u32 export_bits = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_SINT16);
    EXPECT_EQ(WordAt(key, 184 + 8), 10U | (9U << 6) | (4U << 10) | (export_bits << 13));
    EXPECT_EQ(WordAt(key, 184 + 12), 0x07040506U);

    key.depth.z_format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    key.depth.stencil_format = AmdGpu::DepthBuffer::StencilFormat::Stencil8;
    key.depth.depth_clamp_enable = 1;
    EXPECT_EQ(WordAt(key, 340), 3U | 4U | 8U);

    key.raster.prim_type = AmdGpu::PrimitiveType::RectList;     // 17
    key.raster.polygon_mode = AmdGpu::PolygonMode::Fill;        // 2
    key.raster.clip_space = AmdGpu::ClipSpace::ZeroToW;         // 1
    key.raster.provoking_vtx_last = 1;
    key.raster.depth_clip_enable = 1;
    EXPECT_EQ(WordAt(key, 344), 17U | (2U << 5) | (1U << 7) | (1U << 8) | (1U << 9));

    GraphicsPipelineKey copy = key;
    EXPECT_EQ(copy, key);
    EXPECT_EQ(copy.Hash(), key.Hash());
    reinterpret_cast<u8*>(&copy)[331] = 1; // a padding byte is part of the key
    EXPECT_NE(copy, key);
    EXPECT_NE(copy.Hash(), key.Hash());
}

} // namespace
} // namespace Vulkan

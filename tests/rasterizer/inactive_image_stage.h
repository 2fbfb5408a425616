// The stage record of the guest compute shader whose image a mode word in a table of guest
// memory switches off, built by hand: image 0 from user-data dwords 44..51, the table's V# in
// dwords 16..19 as buffer 1, the record number in dword 52.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>

#include "gcn_runner.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource.h"

namespace Vulkan::Testing {

inline Shader::Info InactiveImageStage(u64 hash, VAddr table_at, u32 table_bytes, u32 record,
                                       const AmdGpu::Image& sharp = {}) {
    static const std::array<u32, Shader::NumShaderUserData> ud{};
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                      Shader::ShaderParams{ud, {}, hash}};
    info.pgm_hash = hash;
    Shader::ImageResource image{};
    image.declared_binding_count = 1;
    image.sharp_fetch.load_mask = 0xFF;
    for (u16 i = 0; i < 8; ++i) {
        image.sharp_fetch.offsets[i] = 44 + i;
    }
    info.images.push_back(image);
    Shader::BufferResource table{};
    table.sharp_fetch.load_mask = 15;
    for (u16 i = 0; i < 4; ++i) {
        table.sharp_fetch.offsets[i] = 16 + i;
    }
    info.buffers.push_back(Shader::BufferResource{});
    info.buffers.push_back(table);
    info.flattened_ud_buf.assign(53, 0);
    const std::array<u32, 4> v = GcnRun::RawBuffer(table_at, table_bytes);
    std::copy(v.begin(), v.end(), info.flattened_ud_buf.begin() + 16);
    std::memcpy(info.flattened_ud_buf.data() + 44, &sharp, 32);
    info.flattened_ud_buf[52] = record;
    return info;
}

} // namespace Vulkan::Testing

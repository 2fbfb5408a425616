// Guest compute shaders whose work the host carries out itself instead of dispatching them.
#pragma once

#include <span>
#include <vector>

#include "common/types.h"

namespace Shader {
struct Info;
}
namespace AmdGpu {
union Regs;
struct ComputeProgram;
} // namespace AmdGpu

namespace Vulkan {

class Rasterizer;

// True when the dispatch was carried out here and must not be recorded (the copy-list shader);
// false for every other shader, which is bound and dispatched normally.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& regs,
                      const AmdGpu::ComputeProgram& cs_program, Rasterizer& rasterizer);

namespace ShaderHle {

// One copy of the list, in bytes relative to the source and destination buffers' bases.
struct Copy {
    u64 src;
    u64 dst;
    u64 size;
};

// The copy list of `count` control records {dst_idx, src_idx, end} (12 bytes each): offsets and
// sizes in 64 bits, each copy cut to both buffers' mapped extents; empty copies are dropped.
std::vector<Copy> BuildCopies(std::span<const u32> records, u64 stride, u64 src_extent,
                              u64 dst_extent);

// Splits the list, in sequence, into groups whose source and destination spans each stay within
// `max_distance` bytes; returns the end index of each group.
std::vector<std::size_t> GroupCopies(std::span<const Copy> copies, u64 max_distance);

} // namespace ShaderHle
} // namespace Vulkan

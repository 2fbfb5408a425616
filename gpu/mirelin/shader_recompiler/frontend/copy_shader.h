// The geometry stage's copy shader as the ring pass needs it: which ring offset holds which
// exported attribute component.
#pragma once

#include <map>
#include <span>
#include <utility>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"

namespace Shader {

struct CopyShaderData {
    // Ring byte offset -> (export attribute, component 0..3).
    std::map<u32, std::pair<IR::Attribute, u32>> attr_map;
    u32 num_attrs{};
    u32 output_vertices{};
    u32 num_comps{};
};

// Follows the copy shader's ring loads (offsets built in scalar registers) to its exports.
// Anything but the expected instruction pattern ends the run.
[[nodiscard]] CopyShaderData ParseCopyShader(std::span<const u32> code);

} // namespace Shader

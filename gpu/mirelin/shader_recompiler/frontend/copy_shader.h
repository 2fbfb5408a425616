// The geometry stage's copy shader as the ring pass needs it: which ring offset holds which
// exported attribute component.
#pragma once

#include <map>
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

} // namespace Shader

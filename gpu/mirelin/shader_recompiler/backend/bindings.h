// Binding counters that the stages of one pipeline share, so that their descriptor bindings,
// buffer indices and push-block user-data slots follow one another without collisions.
#pragma once

#include "common/types.h"

namespace Shader::Backend {

struct Bindings {
    u32 unified{};   // next free binding number in descriptor set 0
    u32 buffer{};    // next free buffer index (also its byte in the push block's offsets)
    u32 user_data{}; // next free user-data slot of the push block

    friend bool operator==(const Bindings&, const Bindings&) = default;
};

} // namespace Shader::Backend

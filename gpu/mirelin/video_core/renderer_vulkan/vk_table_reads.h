// The guest memory a stage's resource-table walker reads for the current user data, worked out
// by following the walker's instructions over guest memory as it is now, without running it.
// The command processor asks this before it walks the tables of a queued draw or dispatch, to
// find out whether a guest write still waiting in the draw pipe lands in those tables.
#pragma once

#include <functional>
#include <span>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Vulkan {

// Calls `on_read(address, bytes)` for every guest read the walker of `srt` makes over
// `user_data`, in its own order, reading the same guest memory it would (reads outside the
// guest-visible window or of unmapped pages give zero, as they do in the walker). Returns false
// when the walker's code is not made of the walker assembler's forms, so its reads are unknown.
// A stage without a walker reads nothing and returns true.
bool ForEachTableRead(const Shader::PersistentSrtInfo& srt, std::span<const u32> user_data,
                      const std::function<void(VAddr address, u32 bytes)>& on_read);

} // namespace Vulkan

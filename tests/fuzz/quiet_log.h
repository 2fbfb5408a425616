// The GPU half writes a warning or an error for much of what its readers refuse; its harnesses
// keep only the critical lines (VARDENNE_GPU_LOG, unless the run sets it), read when the first
// line is written.
#pragma once

#include <cstdlib>

namespace fuzz {
inline const bool gpu_log_critical_only = setenv("VARDENNE_GPU_LOG", "critical", 0) == 0;
}  // namespace fuzz

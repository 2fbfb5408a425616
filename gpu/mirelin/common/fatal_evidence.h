// Evidence taken just before the GPU half stops the process on a failed invariant: the native
// stack on standard error and, when VARDENNE_FATAL_DUMP names a path that does not exist yet, a
// process dump there. Never overwrites an existing file; every failure is one line and no more.
#pragma once

namespace Common::Detail {

void CaptureFatalEvidence() noexcept;

} // namespace Common::Detail

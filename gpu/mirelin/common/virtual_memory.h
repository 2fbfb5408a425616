// Large zero-filled tables that cost nothing until their pages are touched.
#pragma once

#include "common/types.h"

namespace Common {

// Reserves size bytes of zero-filled, readable and writable memory whose pages are only backed
// when first written. Returns nullptr when the host refuses.
void* ReserveZeroedMemory(u64 size);
// Returns memory from ReserveZeroedMemory to the host.
void ReleaseZeroedMemory(void* pointer, u64 size);

} // namespace Common

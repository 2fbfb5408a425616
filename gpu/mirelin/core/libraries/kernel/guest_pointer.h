// Whether a guest record can be reached: mapped guest memory, or other memory of the process
// that guest code uses for its records (thread stacks, the loaded program's data).
#pragma once

#include "common/types.h"

namespace Libraries::Kernel {

// True when [pointer, pointer + size) is non-null and every byte of it can be read.
bool GuestRangeReadable(const void* pointer, u64 size);

} // namespace Libraries::Kernel

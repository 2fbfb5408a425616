#pragma once

#include <cstdint>

// The process-wide mask of switched-off optimisations; bit 0 turns off the guest memory
// query caches.
extern "C" uint64_t runtime_disabled_optimizations;

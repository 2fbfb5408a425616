#include "shim/ps4_stats.h"

#include <cstdlib>

namespace Ps4Stats {

const bool enabled = [] {
    const char* value = std::getenv("VARDENNE_FRAME_STATS");
    return value != nullptr && value[0] == '1';
}();

std::atomic<u64> copy_threads_wait_ns{0};
std::atomic<u64> tick_wait_ns{0};

} // namespace Ps4Stats

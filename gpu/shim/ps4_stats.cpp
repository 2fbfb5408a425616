/*
 * Decides from the environment whether the timed counters run at all.
 */
#include "shim/ps4_stats.h"

#include <cstdlib>

namespace Ps4Stats::Detail {

bool ReadEnabled() {
    const char* value = std::getenv("VARDENNE_FRAME_STATS");
    return value != nullptr && value[0] == '1';
}

} // namespace Ps4Stats::Detail

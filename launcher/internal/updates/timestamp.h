// Instants of the updater's records (release publication, package build time), read from
// RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "internal/base/errors.h"

namespace launcher::updates {

// An instant, as seconds and nanoseconds from 1970-01-01 00:00:00 UTC. The zero value is the
// instant 0001-01-01 00:00:00 UTC, which stands for "no time".
struct Time {
    static constexpr int64_t kZeroSeconds = -62135596800;

    int64_t seconds = kZeroSeconds;
    int32_t nanos = 0;  // 0 to 999,999,999

    bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
    friend auto operator<=>(const Time&, const Time&) = default;
};

// Reads "YYYY-MM-DDThh:mm:ss", optional fractional seconds, then "Z" or an offset "+hh:mm" or
// "-hh:mm". Fields out of their ranges (the day within its month included) fail.
Result<Time> parseRFC3339(std::string_view text);

}  // namespace launcher::updates

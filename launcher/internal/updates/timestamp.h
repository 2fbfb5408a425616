// Instants of the updater's records (release publication, package build time, the helper's
// start and the launcher's start time it waits for), read from and written as RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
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

// "YYYY-MM-DDThh:mm:ss" in UTC and "Z"; with `fraction`, the fraction of the second comes before
// the "Z" with up to nine digits, trailing zeros dropped (none for a whole second).
std::string formatRFC3339(Time t, bool fraction);

// The instant `nanos` nanoseconds after 1970-01-01 00:00:00 UTC.
Time unixNanos(int64_t nanos);

// The current instant of the system clock.
Time now();

}  // namespace launcher::updates

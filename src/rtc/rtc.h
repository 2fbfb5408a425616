// The real-time clock library: ticks (microseconds since 0001-01-01 00:00:00, proleptic
// Gregorian), broken-down dates, UTC and local time from the host clock and time-zone rules.
#pragma once

#include <cstdint>

#include "common/abi.h"

namespace rtc {

// The codes have the top bit set, so they are negative as int32_t and cannot be mistaken for
// success (0) or for a weekday (0 to 6).
inline constexpr int32_t kErrorNull = static_cast<int32_t>(0x80B50002);
inline constexpr int32_t kErrorNegativeTime = static_cast<int32_t>(0x80B50003);
// The codes from here to kErrorMicrosecond follow the order in which the fields are checked; with
// several bad fields, the earliest one is returned.
inline constexpr int32_t kErrorYear = static_cast<int32_t>(0x80B50008);
inline constexpr int32_t kErrorMonth = static_cast<int32_t>(0x80B50009);
inline constexpr int32_t kErrorDay = static_cast<int32_t>(0x80B5000A);
inline constexpr int32_t kErrorHour = static_cast<int32_t>(0x80B5000B);
inline constexpr int32_t kErrorMinute = static_cast<int32_t>(0x80B5000C);
inline constexpr int32_t kErrorSecond = static_cast<int32_t>(0x80B5000D);
inline constexpr int32_t kErrorMicrosecond = static_cast<int32_t>(0x80B5000E);

inline constexpr uint64_t kTicksPerSecond = 1000000;
// 719162 days * 86400 seconds * 1000000 ticks.
inline constexpr uint64_t kEpochTick = 62135596800000000ull;  // 1970-01-01 00:00:00

// Filled by position in the code, so the order of the fields matters as well as their sizes.
struct DateTime {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t microsecond;
};
// Six 16-bit fields and one 32-bit field fill 16 bytes with no padding, which also lets two values
// be compared with memcmp.
static_assert(sizeof(DateTime) == 16);

// Days from 0001-01-01 (day 0) to a date, and the date of a day number.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
// Writes through the three pointers without testing them, so none may be null.
void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day);

PS4_SYSV_ABI int32_t sceRtcGetCurrentClockLocalTime(DateTime* time) noexcept;
PS4_SYSV_ABI int32_t sceRtcGetCurrentClock(DateTime* time, int32_t minutes) noexcept;
PS4_SYSV_ABI int32_t sceRtcGetCurrentTick(uint64_t* tick) noexcept;
PS4_SYSV_ABI int32_t sceRtcConvertUtcToLocalTime(const uint64_t* utc, uint64_t* local) noexcept;
PS4_SYSV_ABI int32_t sceRtcConvertLocalTimeToUtc(const uint64_t* local, uint64_t* utc) noexcept;
PS4_SYSV_ABI int32_t sceRtcGetDayOfWeek(int32_t year, int32_t month, int32_t day) noexcept;
PS4_SYSV_ABI int32_t sceRtcGetTick(const DateTime* time, uint64_t* tick) noexcept;
PS4_SYSV_ABI int32_t sceRtcSetTick(DateTime* time, const uint64_t* tick) noexcept;
PS4_SYSV_ABI uint32_t sceRtcGetTickResolution() noexcept;
PS4_SYSV_ABI int32_t sceRtcSetTime_t(DateTime* time, int64_t seconds) noexcept;
// Drops the microseconds, and gives 0 for a valid date before 1970.
PS4_SYSV_ABI int32_t sceRtcGetTime_t(const DateTime* time, int64_t* seconds) noexcept;
// Writes at most 32 bytes: "Thu, 01 Jan 1970 01:00:00 +0100" and its terminator.
PS4_SYSV_ABI int32_t sceRtcFormatRFC2822LocalTime(char* out, const uint64_t* utc) noexcept;

}  // namespace rtc

extern "C" void* runtime_rtc_resolve(const char* import_name);

/*
 * Converts between three forms of time: a uint64_t tick, a day number with a time of day, and the
 * fields of a DateTime. Callers' dates pass check_date or check before days_from_civil turns them
 * into day numbers; in the other direction break_tick splits a tick and civil_from_days finds the
 * date. Local time is the UTC tick plus an offset from compat_utc_offset, added in unsigned
 * arithmetic so that a negative offset wraps into a subtraction. The functions keep no state
 * between calls. The table at the end ties guest import names to the handlers, and
 * runtime_rtc_resolve searches it.
 */
#include "rtc/rtc.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "compat/compat.h"
#include "runtime/binding.h"
#include "common/import_table.h"

namespace rtc {
namespace {

// 86400 seconds of 1000000 ticks make 86400000000 ticks. Days have a fixed length here, so leap
// seconds have no tick of their own.
constexpr uint64_t kTicksPerDay = 86400ull * kTicksPerSecond;
// Day number of 1970-01-01 counted from 0001-01-01.
constexpr int64_t kEpochDay = 719162;

// Index 0 is Sunday, to match (day number + 1) % 7: day 0, 0001-01-01, gives 1, a Monday.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by month - 1. Literal tables keep the RFC 2822 names in English whatever the host locale
// is.
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Century years are leap only when divisible by 400: 2000 has a February 29, 1900 has none.
bool leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be within 1 to 12, since month - 1 indexes the table unchecked.
unsigned month_length(int64_t year, unsigned month) {
    static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kLengths[month - 1];
}

// Reads the host's wall clock, so the result can jump when the host time is set. Nanoseconds are
// cut to whole microseconds, then the POSIX count is moved to the year 1 origin.
uint64_t now_tick() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(static_cast<int64_t>(ts.tv_sec) * static_cast<int64_t>(kTicksPerSecond) +
                                 ts.tv_nsec / 1000) +
           kEpochTick;
}

// POSIX seconds of a tick, by signed division.
int64_t posix_seconds(uint64_t tick) {
    // For a tick before 1970 the unsigned difference wraps, and the cast makes it negative again.
    // The divisor must be signed too, or the division would be unsigned and give a huge result.
    // The quotient rounds toward zero: 1.5 seconds before the epoch gives -1.
    return static_cast<int64_t>(tick - kEpochTick) / static_cast<int64_t>(kTicksPerSecond);
}

// Seconds east of UTC at a tick.
int64_t offset_at(uint64_t tick) { return compat_utc_offset(posix_seconds(tick)); }

// The broken-down date of a tick, and its day number; the year keeps its full range here.
struct Broken {
    // The largest uint64_t tick lies beyond year 580000. The wide type lets
    // sceRtcFormatRFC2822LocalTime compare the real year with its limits.
    int64_t year;
    unsigned month, day, hour, minute, second, microsecond;
    // Kept beside the date because the weekday is computed from it.
    int64_t days;
};

Broken break_tick(uint64_t tick) {
    Broken b{};
    // The quotient is the day and the remainder the time of day. Tick 86401000001 gives day 1 and
    // remainder 1000001, which is 00:00:01.000001 on 0001-01-02.
    b.days = static_cast<int64_t>(tick / kTicksPerDay);
    const uint64_t r = tick % kTicksPerDay;
    b.hour = static_cast<unsigned>(r / 3600000000ull);
    b.minute = static_cast<unsigned>(r / 60000000ull % 60);
    b.second = static_cast<unsigned>(r / kTicksPerSecond % 60);
    b.microsecond = static_cast<unsigned>(r % kTicksPerSecond);
    civil_from_days(b.days, &b.year, &b.month, &b.day);
    return b;
}

void store_tick(DateTime* time, uint64_t tick) {
    const Broken b = break_tick(tick);
    *time = DateTime{static_cast<uint16_t>(b.year), static_cast<uint16_t>(b.month), static_cast<uint16_t>(b.day),
                     static_cast<uint16_t>(b.hour), static_cast<uint16_t>(b.minute), static_cast<uint16_t>(b.second),
                     b.microsecond};
}

// The arguments are 64-bit and signed so that a negative number from the guest is compared as it
// is, before any narrowing. The month test must precede the day test, because month_length indexes
// its table with the month.
int32_t check_date(int64_t year, int64_t month, int64_t day) {
    if (year < 1 || year > 9999) return kErrorYear;
    if (month < 1 || month > 12) return kErrorMonth;
    if (day < 1 || day > month_length(year, static_cast<unsigned>(month))) return kErrorDay;
    return 0;
}

// Reports the first bad field, going from year down to microsecond. The fields are unsigned, so
// the time of day needs upper limits only. Second 60 is refused.
int32_t check(const DateTime& t) {
    if (const int32_t r = check_date(t.year, t.month, t.day)) return r;
    if (t.hour > 23) return kErrorHour;
    if (t.minute > 59) return kErrorMinute;
    if (t.second > 59) return kErrorSecond;
    if (t.microsecond > 999999) return kErrorMicrosecond;
    return 0;
}

// Expects a DateTime that passed check: year 1 or later keeps the day number from going negative,
// and year 9999 keeps the product far below the uint64_t limit.
uint64_t tick_of(const DateTime& t) {
    const uint64_t days = static_cast<uint64_t>(days_from_civil(t.year, t.month, t.day));
    return days * kTicksPerDay +
           (static_cast<uint64_t>(t.hour) * 3600 + t.minute * 60ull + t.second) * kTicksPerSecond + t.microsecond;
}

}  // namespace

// Civil-date arithmetic on 400-year eras of 146097 days, shifted so that years begin in March.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    // January and February count as the end of the previous year, which puts the leap day last in
    // the shifted year. For 1970-01-01 the year becomes 1969, era 4, year of era 369.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    // Days since March 1; (153 * m + 2) / 5 gives the days before shifted month m, so April (1)
    // starts at 31 and January (10) at 306.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // For 1970-01-01 the day of era is 134685 + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 =
    // 719468. Taking 719468 off leaves 0 at the epoch, and kEpochDay moves the origin to year 1.
    return era * 146097 + static_cast<int64_t>(day_of_era) - 719468 + kEpochDay;
}

void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    const int64_t z = days - kEpochDay + 719468;
    // Division truncates toward zero, so the subtraction makes negative values round down and
    // keeps day_of_era within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned day_of_era = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 = 145999 gives year 399; without the last term, 146000 / 365 would give 400.
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Inverts the month formula of days_from_civil. Day number 0 arrives here as day_of_year 306,
    // so mp is 10, which becomes January 1 of year 1.
    const unsigned mp = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(year_of_era) + era * 400 + (*month <= 2);
}

PS4_SYSV_ABI int32_t sceRtcGetCurrentClockLocalTime(DateTime* time) noexcept {
    if (time == nullptr) return kErrorNull;
    const uint64_t tick = now_tick();
    // The clock is read once, so the offset belongs to the same instant as the time it is added
    // to.
    store_tick(time, tick + static_cast<uint64_t>(offset_at(tick) * static_cast<int64_t>(kTicksPerSecond)));
    return 0;
}

PS4_SYSV_ABI int32_t sceRtcGetCurrentClock(DateTime* time, int32_t minutes) noexcept {
    if (time == nullptr) return kErrorNull;
    // Widening to 64 bits comes before the multiplication, since 36 minutes of ticks already
    // exceed an int32_t. A negative count moves the time back.
    store_tick(time, now_tick() + static_cast<uint64_t>(static_cast<int64_t>(minutes) * 60000000ll));
    return 0;
}

PS4_SYSV_ABI int32_t sceRtcGetCurrentTick(uint64_t* tick) noexcept {
    if (tick == nullptr) return kErrorNull;
    *tick = now_tick();
    return 0;
}

PS4_SYSV_ABI int32_t sceRtcConvertUtcToLocalTime(const uint64_t* utc, uint64_t* local) noexcept {
    if (utc == nullptr || local == nullptr) return kErrorNull;
    *local = *utc + static_cast<uint64_t>(offset_at(*utc) * static_cast<int64_t>(kTicksPerSecond));
    return 0;
}

PS4_SYSV_ABI int32_t sceRtcConvertLocalTimeToUtc(const uint64_t* local, uint64_t* utc) noexcept {
    if (local == nullptr || utc == nullptr) return kErrorNull;
    *utc = *local - static_cast<uint64_t>(offset_at(*local) * static_cast<int64_t>(kTicksPerSecond));
    return 0;
}

// Returns 0 for Sunday to 6 for Saturday, or a negative error code. 1970-01-01 is day 719162, and
// 719163 % 7 is 4, a Thursday.
PS4_SYSV_ABI int32_t sceRtcGetDayOfWeek(int32_t year, int32_t month, int32_t day) noexcept {
    if (const int32_t r = check_date(year, month, day)) return r;
    return static_cast<int32_t>((days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + 1) %
                                7);
}

PS4_SYSV_ABI int32_t sceRtcGetTick(const DateTime* time, uint64_t* tick) noexcept {
    if (time == nullptr || tick == nullptr) return kErrorNull;
    if (const int32_t r = check(*time)) return r;
    *tick = tick_of(*time);
    return 0;
}

PS4_SYSV_ABI int32_t sceRtcSetTick(DateTime* time, const uint64_t* tick) noexcept {
    if (time == nullptr || tick == nullptr) return kErrorNull;
    store_tick(time, *tick);
    return 0;
}

PS4_SYSV_ABI uint32_t sceRtcGetTickResolution() noexcept { return static_cast<uint32_t>(kTicksPerSecond); }

PS4_SYSV_ABI int32_t sceRtcSetTime_t(DateTime* time, int64_t seconds) noexcept {
    if (time == nullptr) return kErrorNull;
    // Times before 1970 are refused here, whereas sceRtcGetTime_t turns them into 0.
    if (seconds < 0) return kErrorNegativeTime;
    store_tick(time, static_cast<uint64_t>(seconds) * kTicksPerSecond + kEpochTick);
    return 0;
}

PS4_SYSV_ABI int32_t sceRtcGetTime_t(const DateTime* time, int64_t* seconds) noexcept {
    if (time == nullptr || seconds == nullptr) return kErrorNull;
    if (const int32_t r = check(*time)) return r;
    const uint64_t tick = tick_of(*time);
    *seconds = tick < kEpochTick ? 0 : static_cast<int64_t>((tick - kEpochTick) / kTicksPerSecond);
    return 0;
}

// A null tick pointer means the current time. Text is built in a local buffer, so an error leaves
// the caller's buffer untouched.
PS4_SYSV_ABI int32_t sceRtcFormatRFC2822LocalTime(char* out, const uint64_t* utc) noexcept {
    if (out == nullptr) return kErrorNull;
    const uint64_t tick = utc != nullptr ? *utc : now_tick();
    const int64_t offset = offset_at(tick);
    const uint64_t local = tick + static_cast<uint64_t>(offset * static_cast<int64_t>(kTicksPerSecond));
    // Adding an offset must move the tick in the direction of its sign; otherwise the sum passed
    // an end of uint64_t. The year test alone would miss this, since a huge tick can wrap round to
    // a date in year 1.
    const bool wrapped = (offset > 0 && local < tick) || (offset < 0 && local > tick);
    const Broken b = break_tick(local);
    // Outside years 1 to 9999 the line would not fit the guest's 32 bytes.
    if (wrapped || b.year < 1 || b.year > 9999) return kErrorYear;
    // Seconds of the offset are dropped toward zero. An offset of -12600 gives -210 minutes, sign
    // "-" and magnitude 210, printed as -0330.
    const int64_t offset_minutes = offset / 60;
    const char sign = offset <= -60 ? '-' : '+';
    const int64_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char line[64];
    std::snprintf(line, sizeof(line), "%s, %02u %s %04u %02u:%02u:%02u %c%02d%02d", kDayNames[(b.days + 1) % 7],
                  b.day, kMonthNames[b.month - 1], static_cast<unsigned>(b.year), b.hour, b.minute, b.second, sign,
                  static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
    std::memcpy(out, line, std::strlen(line) + 1);
    return 0;
}

}  // namespace rtc

namespace {

using namespace rtc;

// Names here are compared with the symbol column of the generated import table, so they must match
// it exactly. The network tick shares the handler of the current tick.
const RuntimeExport exports[] = {
    {"sceRtcGetCurrentClockLocalTime", HandlerAddress(sceRtcGetCurrentClockLocalTime)},
    {"sceRtcGetCurrentClock", HandlerAddress(sceRtcGetCurrentClock)},
    {"sceRtcGetCurrentTick", HandlerAddress(sceRtcGetCurrentTick)},
    {"sceRtcGetCurrentNetworkTick", HandlerAddress(sceRtcGetCurrentTick)},
    {"sceRtcConvertUtcToLocalTime", HandlerAddress(sceRtcConvertUtcToLocalTime)},
    {"sceRtcConvertLocalTimeToUtc", HandlerAddress(sceRtcConvertLocalTimeToUtc)},
    {"sceRtcGetDayOfWeek", HandlerAddress(sceRtcGetDayOfWeek)},
    {"sceRtcGetTick", HandlerAddress(sceRtcGetTick)},
    {"sceRtcSetTick", HandlerAddress(sceRtcSetTick)},
    {"sceRtcGetTickResolution", HandlerAddress(sceRtcGetTickResolution)},
    {"sceRtcSetTime_t", HandlerAddress(sceRtcSetTime_t)},
    {"sceRtcGetTime_t", HandlerAddress(sceRtcGetTime_t)},
    {"sceRtcFormatRFC2822LocalTime", HandlerAddress(sceRtcFormatRFC2822LocalTime)},
};

}  // namespace

// Returns null for a name that is not in this table, which lets the caller go on to the next
// resolver.
extern "C" void* runtime_rtc_resolve(const char* import_name) {
    return runtime_lookup(exports, sizeof(exports) / sizeof(exports[0]), import_name);
}

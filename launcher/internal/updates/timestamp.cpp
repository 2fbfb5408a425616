/*
 * Converts between RFC 3339 text and instants counted from 1970, using calendar arithmetic of its
 * own. Parsing checks shape and ranges first, then daysFromCivil makes a day number of the date,
 * the time of day is added and the offset taken off. Formatting goes the other way through
 * civilFromDays. Seconds before 1970 are negative, so the splits into days and seconds round down,
 * which keeps the nanoseconds from 0 to 999,999,999.
 */
#include "timestamp.h"

#include <chrono>
#include <cstdio>

namespace launcher::updates {

namespace {

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // Years start in March here, so a leap day ends its year and one formula gives the days before
    // each month. 1970-01-01 becomes year 1969, day 306 of it, and 4 * 146097 + 135080 - 719468 =
    // 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The civil date of the proleptic Gregorian calendar that is `z` days after 1970-01-01.
void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d)
{
    z += 719468;
    // Division rounds toward zero, so a negative count is shifted first: -1 falls in era -1, not
    // 0.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

// `m` must be 1 to 12, since it indexes the table.
int daysInMonth(int64_t y, int64_t m)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Reads `count` decimal digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t count, int64_t& out)
{
    // After a failure `out` may be unset or half read, so it counts only when the result is true.
    if (pos + count > s.size()) {
        return false;
    }
    out = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

Result<Time> parseRFC3339(std::string_view s)
{
    const auto fail = [&]() -> Result<Time> {
        return {{}, errorf("parsing time %q as RFC 3339 failed", s)};
    };
    int64_t year, month, day, hour, minute, second;
    // The length is tested before s[4] is read, which keeps the fixed positions that follow in
    // range.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return fail();
    }
    // The month is checked before daysInMonth uses it as an index. A leap second, written :60,
    // fails.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return fail();
    }
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        const size_t first = ++pos;
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // `scale` reaches 0 after nine digits, so later digits are accepted but add nothing:
            // the fraction is cut, not rounded.
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == first) {
            return fail();
        }
    }
    int64_t offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int64_t oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59) {
            return fail();
        }
        offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return fail();
    }
    if (pos != s.size()) {
        return fail();
    }
    Time t;
    // Local time less its offset is UTC: 12:00:00+02:00 has the offset 7200 and becomes 10:00:00Z.
    t.seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    t.nanos = static_cast<int32_t>(nanos);
    return {t, {}};
}

std::string formatRFC3339(Time t, bool fraction)
{
    // Rounds down, so second -1 is day -1 with 86399 seconds in it: 1969-12-31T23:59:59Z.
    const int64_t days = (t.seconds >= 0 ? t.seconds : t.seconds - 86399) / 86400;
    const int64_t inDay = t.seconds - days * 86400;
    int64_t y, m, d;
    civilFromDays(days, y, m, d);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(inDay / 3600),
                  static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60));
    std::string out = buf;
    if (fraction && t.nanos != 0) {
        std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanos));
        std::string digits = buf;
        // The fraction is not zero here, so a digit always stays after the point: .500000000
        // becomes .5.
        digits.erase(digits.find_last_not_of('0') + 1);
        out += digits;
    }
    out += 'Z';
    return out;
}

Time unixNanos(int64_t nanos)
{
    Time t;
    t.seconds = nanos / 1000000000;
    int64_t rest = nanos % 1000000000;
    // -1 nanosecond divides into 0 seconds and a rest of -1, which becomes second -1 and
    // 999,999,999 nanoseconds.
    if (rest < 0) {
        rest += 1000000000;
        --t.seconds;
    }
    t.nanos = static_cast<int32_t>(rest);
    return t;
}

Time now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return unixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace launcher::updates

/*
 * Tests the clock library against a Python script, against itself and against fixed values. The
 * script prints one case per line; oracle collects the lines, and the tests parse them and compare
 * them with the library's answers. Further tests walk through the calendar day by day, check the
 * sequence of field errors, and try the edges of the tick range. Local-time tests hold a Zone
 * object, which changes the TZ variable of the whole process, so they must not run in parallel
 * threads.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "import_names.h"
#include "rtc/rtc.h"

namespace {

using namespace rtc;

// Output lines of the Python oracle.
std::vector<std::string> oracle(const std::string& arguments) {
    // The arguments go to the shell unquoted, so they must hold no characters special to it. The
    // -B option keeps Python from writing bytecode files.
    const std::string command = std::string(VARDENNE_PYTHON) + " -B " + RTC_ORACLE + " " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<std::string> lines;
    // An empty result makes the callers' line-count assertions fail, so a script that did not
    // start cannot pass unnoticed.
    if (pipe == nullptr) return lines;
    char buffer[256];
    // A line longer than 255 characters would arrive in pieces and be taken for several lines.
    while (std::fgets(buffer, sizeof(buffer), pipe)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns lines.
    EXPECT_EQ(pclose(pipe), 0);
    return lines;
}

// Runs with the process's time zone set to `zone`.
class Zone {
public:
    // The old value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. The tzset call makes the C library read the new zone.
    explicit Zone(const char* zone) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores the zone even when an ASSERT leaves the test early.
    ~Zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from an empty one, since the two must be restored differently.
    bool had_ = false;
    std::string old_;
};

// Does no range check, so impossible dates such as month 13 reach the library intact.
DateTime date(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0, unsigned us = 0) {
    return DateTime{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                    static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), us};
}

TEST(Rtc, DatesAgreeWithPythonDatetime) {
    const std::vector<std::string> lines = oracle("dates");
    // Guards against a loop over few or no lines, which would pass without testing much.
    ASSERT_GT(lines.size(), 2000u);
    for (const std::string& line : lines) {
        std::istringstream in(line);
        uint64_t tick;
        int weekday;
        unsigned y, mo, d, h, mi, s, us;
        in >> tick >> weekday >> y >> mo >> d >> h >> mi >> s >> us;
        DateTime t{};
        ASSERT_EQ(sceRtcSetTick(&t, &tick), 0);
        const DateTime expected = date(y, mo, d, h, mi, s, us);
        // Comparing raw bytes is sound because DateTime has no padding.
        EXPECT_EQ(std::memcmp(&t, &expected, sizeof(t)), 0) << line;
        uint64_t back = 0;
        ASSERT_EQ(sceRtcGetTick(&expected, &back), 0) << line;
        EXPECT_EQ(back, tick) << line;
        EXPECT_EQ(sceRtcGetDayOfWeek(static_cast<int32_t>(y), static_cast<int32_t>(mo), static_cast<int32_t>(d)),
                  weekday)
            << line;
    }
}

TEST(Rtc, EveryDayOfYearsOneToNineThousandNineHundredNinetyNineRoundTrips) {
    const uint64_t last_day = 3652058;  // 9999-12-31
    // Day 0 of January of year 1 is a made-up predecessor that lets 0001-01-01 pass as the next
    // day.
    unsigned prev_year = 1, prev_month = 1, prev_day = 0;
    for (uint64_t day = 0; day <= last_day; ++day) {
        // Gives each day a different time within a cycle of 86400 days, so that the time fields
        // are tested too. Day 1 gets 00:00:01.000001 and day 86399 gets 23:59:59.086399.
        const uint64_t tick = day * 86400000000ull + (day % 86400) * 1000001ull % 86400000000ull;
        DateTime t{};
        ASSERT_EQ(sceRtcSetTick(&t, &tick), 0);
        // Days follow each other: the next day of the month, or the first of the next month.
        const bool next_day = t.year == prev_year && t.month == prev_month && t.day == prev_day + 1;
        // Accepts the first of a month after any day; a month cut short shows up instead in the
        // round trip through sceRtcGetTick below.
        const bool next_month = t.day == 1 && ((t.year == prev_year && t.month == prev_month + 1) ||
                                               (t.year == prev_year + 1 && t.month == 1 && prev_month == 12));
        ASSERT_TRUE(next_day || next_month) << day;
        prev_year = t.year, prev_month = t.month, prev_day = t.day;
        uint64_t back = 0;
        ASSERT_EQ(sceRtcGetTick(&t, &back), 0) << day;
        ASSERT_EQ(back, tick) << day;
    }
    // Ending on the expected date shows that the steps added up to the right number of days.
    EXPECT_EQ(prev_year, 9999u);
    EXPECT_EQ(prev_month, 12u);
    EXPECT_EQ(prev_day, 31u);
}

// The last two rows have several bad fields and expect the error of the earliest one.
TEST(Rtc, FieldChecksInFieldSequence) {
    const struct {
        DateTime t;
        int32_t result;
    } cases[] = {
        {date(2000, 2, 29), 0},
        {date(2024, 2, 29), 0},
        {date(1900, 2, 29), kErrorDay},
        {date(2023, 2, 29), kErrorDay},
        {date(2023, 4, 31), kErrorDay},
        {date(2023, 1, 0), kErrorDay},
        {date(0, 1, 1), kErrorYear},
        {date(10000, 1, 1), kErrorYear},
        {date(2023, 0, 1), kErrorMonth},
        {date(2023, 13, 1), kErrorMonth},
        {date(2023, 1, 1, 24), kErrorHour},
        {date(2023, 1, 1, 0, 60), kErrorMinute},
        {date(2023, 1, 1, 0, 0, 60), kErrorSecond},
        {date(2023, 1, 1, 0, 0, 0, 1000000), kErrorMicrosecond},
        {date(0, 13, 32, 24, 60, 60, 1000000), kErrorYear},
        {date(2023, 13, 32, 24), kErrorMonth},
    };
    for (const auto& c : cases) {
        // The value 77 is a marker: if it is still there after an error, the output was not
        // written.
        uint64_t tick = 77;
        EXPECT_EQ(sceRtcGetTick(&c.t, &tick), c.result) << c.t.year << "-" << c.t.month << "-" << c.t.day;
        if (c.result != 0) {
            EXPECT_EQ(tick, 77u);
        }
        int64_t seconds = 77;
        EXPECT_EQ(sceRtcGetTime_t(&c.t, &seconds), c.result);
    }
    // Starts at 1 so that the expected 0 has to come from the call.
    uint64_t tick = 1;
    DateTime first = date(1, 1, 1);
    ASSERT_EQ(sceRtcGetTick(&first, &tick), 0);
    EXPECT_EQ(tick, 0u);
    DateTime epoch = date(1970, 1, 1);
    ASSERT_EQ(sceRtcGetTick(&epoch, &tick), 0);
    EXPECT_EQ(tick, 62135596800000000ull);
    EXPECT_EQ(sceRtcGetDayOfWeek(1970, 1, 1), 4);
    EXPECT_EQ(sceRtcGetDayOfWeek(2024, 1, 1), 1);
    EXPECT_EQ(sceRtcGetDayOfWeek(1, 1, 1), 1);
    EXPECT_EQ(sceRtcGetDayOfWeek(2023, 2, 29), kErrorDay);
    EXPECT_EQ(sceRtcGetTick(nullptr, &tick), kErrorNull);
    EXPECT_EQ(sceRtcGetTick(&epoch, nullptr), kErrorNull);
}

TEST(Rtc, PosixSeconds) {
    DateTime t{};
    EXPECT_EQ(sceRtcSetTime_t(&t, -1), kErrorNegativeTime);
    EXPECT_EQ(sceRtcSetTime_t(nullptr, 0), kErrorNull);
    // 951782400 seconds are exactly 11016 days, so the time of day is midnight.
    ASSERT_EQ(sceRtcSetTime_t(&t, 951782400), 0);  // 2000-02-29 00:00:00
    const DateTime expected = date(2000, 2, 29);
    EXPECT_EQ(std::memcmp(&t, &expected, sizeof(t)), 0);
    int64_t seconds = -5;
    // The largest fraction must not round the result up to the next second.
    t.microsecond = 999999;
    ASSERT_EQ(sceRtcGetTime_t(&t, &seconds), 0);
    EXPECT_EQ(seconds, 951782400);
    // One second before the epoch is a valid date, yet its result is 0 and not -1.
    DateTime before = date(1969, 12, 31, 23, 59, 59);
    ASSERT_EQ(sceRtcGetTime_t(&before, &seconds), 0);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(sceRtcGetTickResolution(), 1000000u);
}

TEST(Rtc, Rfc2822LinesAgreeWithEmailUtils) {
    // POSIX zone strings count hours west of UTC, so "CET-1" prints as +0100 and "XXX3:30" as
    // -0330. The EST5EDT entry adds daylight-saving rules, which makes the offset depend on the
    // tick.
    const char* zones[] = {"UTC0", "CET-1", "XXX3:30", "XXX5:30", "XXX-5:30", "EST5EDT,M3.2.0,M11.1.0",
                           "XXX-14"};
    std::string arguments = "rfc";
    for (const char* z : zones) arguments += std::string(" ") + z;
    const std::vector<std::string> lines = oracle(arguments);
    ASSERT_GT(lines.size(), 1000u);
    for (const std::string& line : lines) {
        // A line holds the zone, the tick and the expected text. Just the first two spaces
        // separate fields, because the text contains spaces itself.
        const size_t a = line.find(' '), b = line.find(' ', a + 1);
        const std::string zone = line.substr(0, a);
        const uint64_t tick = std::stoull(line.substr(a + 1, b - a - 1));
        const std::string expected = line.substr(b + 1);
        Zone in(zone.c_str());
        char out[40];
        // Without the fill, a missing terminator could go unnoticed on a zero byte that was there
        // already.
        std::memset(out, 'X', sizeof(out));
        ASSERT_EQ(sceRtcFormatRFC2822LocalTime(out, &tick), 0) << line;
        EXPECT_EQ(std::string(out), expected) << zone;
        EXPECT_LE(std::strlen(out) + 1, 32u);
    }
}

TEST(Rtc, Rfc2822Edges) {
    char out[40];
    const uint64_t epoch = kEpochTick;
    {
        Zone in("CET-1");
        ASSERT_EQ(sceRtcFormatRFC2822LocalTime(out, &epoch), 0);
        EXPECT_STREQ(out, "Thu, 01 Jan 1970 01:00:00 +0100");
    }
    {
        // Thirty seconds west of UTC is not a minute: the sign stays "+".
        Zone in("XXX0:00:30");
        // The offset of -30 seconds still moves the clock time to 23:59:30, though it prints as
        // zero minutes.
        ASSERT_EQ(sceRtcFormatRFC2822LocalTime(out, &epoch), 0);
        EXPECT_STREQ(out, "Wed, 31 Dec 1969 23:59:30 +0000");
    }
    {
        // A local date outside years 1 to 9999 writes nothing.
        Zone in("XXX-14");
        // Fourteen hours east, this instant falls in year 10000, so the year limit refuses it.
        const uint64_t last = 3652059ull * 86400000000ull - 1;  // 9999-12-31 23:59:59.999999 UTC
        std::memset(out, 'X', sizeof(out));
        EXPECT_EQ(sceRtcFormatRFC2822LocalTime(out, &last), kErrorYear);
        EXPECT_EQ(out[0], 'X');
        // Adding 14 hours wraps to tick 50399999999, which is 13:59:59.999999 on 0001-01-01. The
        // year looks valid, so the wrap test has to catch it.
        const uint64_t huge = UINT64_MAX;
        EXPECT_EQ(sceRtcFormatRFC2822LocalTime(out, &huge), kErrorYear);
    }
    {
        // Five hours before tick 0 lies below the range, and the unsigned sum wraps to a huge
        // tick.
        Zone in("XXX5");
        const uint64_t first = 0;
        EXPECT_EQ(sceRtcFormatRFC2822LocalTime(out, &first), kErrorYear);
        EXPECT_EQ(out[0], 'X');
    }
    EXPECT_EQ(sceRtcFormatRFC2822LocalTime(nullptr, &epoch), kErrorNull);
    ASSERT_EQ(sceRtcFormatRFC2822LocalTime(out, nullptr), 0);  // now
    EXPECT_EQ(std::strlen(out), 31u);
}

TEST(Rtc, LocalAndUtcConversions) {
    Zone in("XXX3:30");
    const uint64_t utc = kEpochTick + 1000000000000ull;
    uint64_t local = 0, back = 0;
    ASSERT_EQ(sceRtcConvertUtcToLocalTime(&utc, &local), 0);
    // The zone is 3:30 west, so local time is 12600 seconds behind UTC and the unsigned difference
    // does not wrap.
    EXPECT_EQ(utc - local, 12600ull * 1000000);
    ASSERT_EQ(sceRtcConvertLocalTimeToUtc(&local, &back), 0);
    EXPECT_EQ(back, utc);
    EXPECT_EQ(sceRtcConvertUtcToLocalTime(nullptr, &local), kErrorNull);
    EXPECT_EQ(sceRtcConvertLocalTimeToUtc(&local, nullptr), kErrorNull);

    // The current clock, local and shifted, against the tick read around it.
    uint64_t before = 0, after = 0, got = 0;
    DateTime now{}, shifted{}, local_now{};
    // The two readings enclose the calls between them, so the limits below hold as long as the
    // host clock is not set back meanwhile.
    ASSERT_EQ(sceRtcGetCurrentTick(&before), 0);
    ASSERT_EQ(sceRtcGetCurrentClock(&shifted, 90), 0);
    ASSERT_EQ(sceRtcGetCurrentClock(&now, 0), 0);
    ASSERT_EQ(sceRtcGetCurrentClockLocalTime(&local_now), 0);
    ASSERT_EQ(sceRtcGetCurrentTick(&after), 0);
    ASSERT_EQ(sceRtcGetTick(&now, &got), 0);
    EXPECT_GE(got, before);
    EXPECT_LE(got, after);
    ASSERT_EQ(sceRtcGetTick(&shifted, &got), 0);
    // 90 minutes are 5400 seconds, or 5400000000 ticks.
    EXPECT_GE(got, before + 5400000000ull);
    EXPECT_LE(got, after + 5400000000ull);
    ASSERT_EQ(sceRtcGetTick(&local_now, &got), 0);
    // Adding the 12600 seconds back turns local time into UTC for the comparison.
    EXPECT_GE(got + 12600000000ull, before);
    EXPECT_LE(got + 12600000000ull, after);
    EXPECT_EQ(sceRtcGetCurrentTick(nullptr), kErrorNull);
}

TEST(Rtc, TableResolvesEveryName) {
    size_t rows = 0;
    for (const auto& row : runtime::import_names::rows) {
        if (row.library != "libSceRtc") continue;
        ++rows;
        // The std::string makes a zero-terminated copy, and it lives until the call has returned.
        EXPECT_NE(runtime_rtc_resolve(std::string(row.import_name).c_str()), nullptr) << row.symbol;
    }
    // The exact count keeps the test from passing when the library name matches no rows.
    EXPECT_EQ(rows, 13u);
}

}  // namespace

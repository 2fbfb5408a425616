"""Reference values for the Rtc tests, from Python's datetime (proleptic Gregorian) and
email.utils.

  rtc_oracle.py dates          one line per tick: tick weekday year month day hour minute second us
  rtc_oracle.py rfc TZ...      one line per zone and tick: zone tick line
"""
import datetime
import email.utils
import os
import random
import sys
import time

EPOCH = datetime.datetime(1, 1, 1)


def tick_of(dt):
    delta = dt - EPOCH
    return (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds


def sample_datetimes():
    rng = random.Random(40517)
    fixed = [
        datetime.datetime(1, 1, 1),
        datetime.datetime(1970, 1, 1),
        datetime.datetime(2000, 2, 29, 23, 59, 59, 999999),
        datetime.datetime(1900, 3, 1),
        datetime.datetime(2024, 1, 1),
        datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
    ]
    span = tick_of(datetime.datetime(9999, 12, 31, 23, 59, 59, 999999))
    randoms = [EPOCH + datetime.timedelta(microseconds=rng.randrange(span)) for _ in range(2000)]
    return fixed + randoms


def dates():
    for dt in sample_datetimes():
        # isoweekday: Monday 1 .. Sunday 7; the library counts Sunday as 0.
        print(tick_of(dt), dt.isoweekday() % 7, dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
              dt.microsecond)


def rfc(zones):
    rng = random.Random(48213)
    seconds = [0, 86399, 951782399, 1700000000] + [rng.randrange(-2000000000, 4000000000) for _ in range(200)]
    for zone in zones:
        os.environ["TZ"] = zone
        time.tzset()
        for s in seconds:
            local = datetime.datetime.fromtimestamp(s, tz=datetime.timezone.utc).astimezone()
            if not 1 <= local.year <= 9999:
                continue
            tick = s * 1000000 + 62135596800000000
            print(zone, tick, email.utils.format_datetime(local))


if __name__ == "__main__":
    if sys.argv[1] == "dates":
        dates()
    else:
        rfc(sys.argv[2:])

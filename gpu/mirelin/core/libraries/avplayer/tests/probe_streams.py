#!/usr/bin/env python3
"""Prints what ffprobe's JSON report says of a movie's streams, one line per stream:

    stream <index> <codec_type> <codec_name> <width> <height> <channels> <sample_rate> <language> <duration_ms>
    format <duration_ms>

A missing value prints as "-". Durations are rounded to milliseconds, halves away from zero."""
import json
import subprocess
import sys
from fractions import Fraction


def millis(value):
    if value is None or value <= 0:
        return None
    scaled = value * 1000
    return int(scaled + Fraction(1, 2)) if scaled > 0 else 0


def main():
    ffprobe, movie = sys.argv[1], sys.argv[2]
    report = json.loads(subprocess.run(
        [ffprobe, "-v", "error", "-show_streams", "-show_format", "-of", "json", movie],
        check=True, capture_output=True, text=True).stdout)
    for s in report.get("streams", []):
        duration = None
        if "duration_ts" in s and "time_base" in s:
            base = Fraction(s["time_base"])
            if base > 0:
                duration = millis(int(s["duration_ts"]) * base)
        fields = [s["index"], s["codec_type"], s.get("codec_name"), s.get("width"), s.get("height"),
                  s.get("channels"), s.get("sample_rate"), s.get("tags", {}).get("language"), duration]
        print("stream", " ".join("-" if f is None else str(f) for f in fields))
    container = report.get("format", {}).get("duration")
    container_ms = millis(Fraction(container)) if container is not None else None
    print("format", "-" if container_ms is None else container_ms)


if __name__ == "__main__":
    main()

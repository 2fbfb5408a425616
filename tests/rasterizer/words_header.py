#!/usr/bin/env python3
"""Writes a C header holding a file's 32-bit little-endian words as a static array.

    words_header.py INPUT OUTPUT NAME
"""
import sys


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, output, name = sys.argv[1:]
    with open(source, "rb") as f:
        data = f.read()
    if len(data) % 4:
        print("words_header: size of %s is not a multiple of 4" % source, file=sys.stderr)
        return 1
    words = ["0x%08xu" % int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]
    rows = [", ".join(words[i:i + 8]) for i in range(0, len(words), 8)]
    with open(output, "w") as f:
        f.write("/* Generated from %s; do not edit. */\n" % source.rsplit("/", 1)[-1])
        f.write("#pragma once\n")
        f.write("static const unsigned int %s[] = {\n    %s,\n};\n" % (name, ",\n    ".join(rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

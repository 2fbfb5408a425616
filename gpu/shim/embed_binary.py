#!/usr/bin/env python3
"""Writes a C++ source file that holds a file's bytes (or 32-bit little-endian words) as an array.

    embed_binary.py INPUT OUTPUT NAMESPACE NAME [--words]
"""
import sys


def main() -> int:
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    source, output, namespace, name = sys.argv[1:5]
    words = "--words" in sys.argv[5:]
    with open(source, "rb") as f:
        data = f.read()
    lines = [
        "// Generated from " + source.rsplit("/", 1)[-1] + "; do not edit.",
        "#include <cstddef>",
        "#include <cstdint>",
        "namespace " + namespace + " {",
    ]
    if words:
        if len(data) % 4:
            print("embed_binary: size of %s is not a multiple of 4" % source, file=sys.stderr)
            return 1
        values = [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]
        items = ["0x%08x" % v for v in values]
        lines.append("extern const std::uint32_t %s[];" % name)
        lines.append("extern const std::size_t %s_size;" % name)
        lines.append("alignas(4) const std::uint32_t %s[] = {" % name)
    else:
        items = [str(b) for b in data]
        lines.append("extern const std::uint8_t %s[];" % name)
        lines.append("extern const std::size_t %s_size;" % name)
        lines.append("alignas(16) const std::uint8_t %s[] = {" % name)
    for i in range(0, len(items), 16):
        lines.append("    " + ", ".join(items[i:i + 16]) + ",")
    lines.append("};")
    unit = "4" if words else "1"
    lines.append("const std::size_t %s_size = sizeof(%s) / %s;" % (name, name, unit))
    lines.append("} // namespace " + namespace)
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes a C++ source file that builds a folder's files into the program as a page.

    embed_page.py FOLDER OUTPUT FUNCTION

The source defines `launcher::PageFiles launcher::FUNCTION()` (serve.h): every file under FOLDER,
by its path relative to FOLDER with "/" separators, sorted. The bytes are included by the
assembler (.incbin), which keeps large pictures quick to build. A missing folder gives no files.
"""
import os
import sys


def files_of(folder):
    found = []
    for parent, dirs, names in os.walk(folder):
        dirs.sort()
        for name in names:
            path = os.path.join(parent, name)
            if os.path.isfile(path):
                found.append((os.path.relpath(path, folder).replace(os.sep, "/"), os.path.abspath(path)))
    return sorted(found)


def c_string(text):
    out = '"'
    for b in text.encode("utf-8"):
        c = chr(b)
        if c in '"\\':
            out += "\\" + c
        elif 32 <= b < 127:
            out += c
        else:
            out += "\\%03o" % b
    return out + '"'


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    folder, output, function = sys.argv[1:4]
    files = files_of(folder) if os.path.isdir(folder) else []
    lines = ["// Generated from " + folder + "; do not edit.", '#include "serve.h"', ""]
    for i, (_, path) in enumerate(files):
        symbol = "vardenne_%s_%d" % (function, i)
        incbin = c_string(path)[1:-1].replace("\\", "\\\\").replace('"', '\\"')
        lines.append('asm(".pushsection .rodata\\n.balign 16\\n%s:\\n.incbin \\"%s\\"\\n.byte 0\\n.popsection");'
                     % (symbol, incbin))
        lines.append('extern "C" const char %s[];' % symbol)
    lines.append("")
    lines.append("namespace launcher {")
    lines.append("")
    lines.append("PageFiles %s()" % function)
    lines.append("{")
    if files:
        lines.append("    static const PageFile files[] = {")
        for i, (rel, path) in enumerate(files):
            lines.append("        {%s, {vardenne_%s_%d, %d}}," % (c_string(rel), function, i, os.path.getsize(path)))
        lines.append("    };")
        lines.append("    return files;")
    else:
        lines.append("    return {};")
    lines.append("}")
    lines.append("")
    lines.append("}  // namespace launcher")
    text = "\n".join(lines) + "\n"
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""NIDs of platform symbols on the command line.

  nid.py SYMBOL...                                   print "SYMBOL NID" per symbol
  nid.py cxx --names FILE... --out HEADER --namespace NS
      write a C++ header of (symbol, library, NID, import name) rows from names files (one
      "symbol [library]" per line, '#' starts a comment); the build does this through
      vardenne_nid_table() in cmake/VardenneGuest.cmake
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ps4tools.nid import cxx_header, import_name, nid, read_names, write_if_changed  # noqa: E402,F401

def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "cxx":
        parser = argparse.ArgumentParser(prog="nid.py cxx", description="Write a C++ NID table header.")
        parser.add_argument("--names", required=True, nargs="+",
                            help="files of symbol names (symbol [library] per line)")
        parser.add_argument("--out", required=True, help="header to write")
        parser.add_argument("--namespace", required=True, help="C++ namespace of the table")
        args = parser.parse_args(argv[1:])
        if not re.match(r"^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$", args.namespace):
            parser.error("--namespace must be a C++ namespace name")
        try:
            rows = [row for path in args.names for row in read_names(path)]
            header = cxx_header(rows, args.namespace)
        except (OSError, ValueError) as e:
            print("nid.py: %s" % e, file=sys.stderr)
            return 1
        write_if_changed(args.out, header)
        return 0
    parser = argparse.ArgumentParser(prog="nid.py", description="Print the NID of each symbol name.")
    parser.add_argument("symbols", nargs="+")
    args = parser.parse_args(argv)
    for symbol in args.symbols:
        print("%s %s" % (symbol, nid(symbol)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Outside-tool stand-ins for the runtime's input files.

  ps4boot.py build MAIN.so [--module MOD.so]... [--format 1-5] [--capabilities 0|1] -o OUT
      a boot file from a guest program (and its linked modules) built by gcc as shared objects
  ps4boot.py dump FILE [--json]
      what a boot file, patch file, ISA-rewrite table or param.sfo holds
  ps4boot.py patch -o OUT [--base ADDR] [--write OFFSET=HEX]... [--pointer OFFSET=IMAGE_OFFSET]...
                   [--boot FILE] [--elf MAIN.so]
      a patch file; --pointer writes base + image offset as an 8-byte pointer; with --boot the
      patch is checked against that boot file as the runtime will check it
  ps4boot.py isa -o OUT (--boot FILE | --image FILE) --sites SITES.json [--unsupported N] [--elf MAIN.so]
      an ISA-rewrite table for a memory image; SITES.json is a list of site records whose
      original and relocated bytes default to the image's

  With --elf, image offsets may also be written SYMBOL or SYMBOL+N, where SYMBOL is a symbol of
  the guest program (placed at image offset 0), e.g. a global label in its assembly.
  ps4boot.py sfo -o OUT [--text KEY=VALUE]... [--int KEY=VALUE]... [--max KEY=LENGTH]...
      a param.sfo file
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ps4tools import bootfile, builder, elf, isatable, patchfile, sfo  # noqa: E402


class UsageError(Exception):
    pass


def _number(text):
    try:
        return int(text, 0)
    except ValueError:
        raise UsageError("not a number: %r" % text)


class _Offsets:
    """Image offsets written as numbers or, given the program's ELF object, as SYMBOL[+N]."""

    def __init__(self, elf_path):
        self.symbols = {}
        if elf_path:
            obj = elf.ElfObject.from_file(elf_path)
            for sym in obj.static_symbols + obj.symbols:
                if sym.defined and sym.name and sym.type not in (elf.STT_SECTION, elf.STT_FILE, elf.STT_TLS):
                    self.symbols[sym.name] = sym.value

    def __call__(self, text):
        text = str(text).strip()
        try:
            return int(text, 0)
        except ValueError:
            pass
        name, _, extra = text.partition("+")
        if name not in self.symbols:
            raise UsageError("%r is neither a number nor a symbol of the program%s"
                             % (text, "" if self.symbols else " (give --elf)"))
        return self.symbols[name] + (_number(extra) if extra else 0)


def _pair(text, option):
    if "=" not in text:
        raise UsageError("%s expects KEY=VALUE, got %r" % (option, text))
    key, value = text.split("=", 1)
    if not key:
        raise UsageError("%s expects KEY=VALUE, got %r" % (option, text))
    return key, value


def _write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def cmd_build(args):
    boot = builder.build(args.main, args.module, fmt=args.format, capabilities=args.capabilities,
                         bind_natives=not args.no_native_bindings)
    bootfile.check(boot)
    _write(args.output, bootfile.serialize(boot))
    if args.verbose:
        print("\n".join(bootfile.dump_lines(boot)))


def cmd_dump(args):
    data = _read(args.file)
    if data[:8] in bootfile.MAGICS.values():
        boot = bootfile.parse(data)
        problem = None
        try:
            bootfile.check(boot)
        except bootfile.BootFileError as e:
            problem = str(e)
        if args.json:
            out = bootfile.to_json(boot)
            out["runtime_check"] = problem or "ok"
            print(json.dumps(out, indent=1))
        else:
            lines = bootfile.dump_lines(boot)
            lines.append("runtime_check %s" % (problem or "ok"))
            print("\n".join(lines))
    elif data[:8] == patchfile.MAGIC:
        base, entries = patchfile.parse(data)
        if args.json:
            print(json.dumps({"base": base, "entries": [{"offset": e.offset, "data": e.data.hex()} for e in entries]},
                             indent=1))
        else:
            print("\n".join(patchfile.dump_lines(base, entries)))
    elif data[:8] == isatable.MAGIC:
        table = isatable.parse(data)
        if args.json:
            sites = []
            for s in table["sites"]:
                d = {k: getattr(s, k) for k in isatable.Site.FIELDS}
                d["original"], d["relocated"] = s.original.hex(), s.relocated.hex()
                sites.append(d)
            print(json.dumps({"image_size": table["image_size"], "sha256": table["digest"].hex(),
                              "unsupported": table["unsupported"], "sites": sites}, indent=1))
        else:
            print("\n".join(isatable.dump_lines(table)))
    elif data[:4] == sfo.MAGIC:
        values = sfo.parse(data)
        print(json.dumps(values, indent=1) if args.json else "\n".join(sfo.dump_lines(values)))
    else:
        raise UsageError("%s: not a boot file, patch file, ISA-rewrite table or param.sfo" % args.file)


def cmd_patch(args):
    offset_of = _Offsets(args.elf)
    entries = []
    for text in args.write:
        offset, hexdata = _pair(text, "--write")
        try:
            data = bytes.fromhex(hexdata)
        except ValueError:
            raise UsageError("--write data is not hex: %r" % hexdata)
        entries.append(patchfile.PatchEntry(offset_of(offset), data))
    for text in args.pointer:
        offset, target = _pair(text, "--pointer")
        value = args.base + offset_of(target)
        entries.append(patchfile.PatchEntry(offset_of(offset), value.to_bytes(8, "little")))
    for e in entries:
        if not 1 <= len(e.data) <= patchfile.MAX_ENTRY:
            raise UsageError("a patch entry holds 1 to %d bytes" % patchfile.MAX_ENTRY)
    if args.boot:
        patchfile.check(args.base, entries, bootfile.parse(_read(args.boot)))
    _write(args.output, patchfile.serialize(args.base, entries))


def cmd_isa(args):
    if bool(args.boot) == bool(args.image):
        raise UsageError("give the image with --boot or --image")
    image = bootfile.parse(_read(args.boot)).image if args.boot else _read(args.image)
    with open(args.sites, encoding="utf-8") as f:
        records = json.load(f)
    if not isinstance(records, list):
        raise UsageError("%s: expected a list of site records" % args.sites)
    offset_of = _Offsets(args.elf)
    for r in records:
        if isinstance(r, dict) and "offset" in r:
            r["offset"] = offset_of(r["offset"])
    sites = [isatable.site_from_dict(r) for r in records]
    for s in sites:
        isatable.fill_from_image(s, image)
    _write(args.output, isatable.serialize(image, sites, args.unsupported))


def cmd_sfo(args):
    values, maxima = {}, {}
    for text in args.text:
        key, value = _pair(text, "--text")
        values[key] = value
    for text in args.int:
        key, value = _pair(text, "--int")
        values[key] = _number(value)
    for text in args.max:
        key, value = _pair(text, "--max")
        maxima[key] = _number(value)
    _write(args.output, sfo.serialize(values, maxima))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="ps4boot.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("build", help="write a boot file from a guest shared object")
    p.add_argument("main", help="the guest program (ELF shared object)")
    p.add_argument("--module", action="append", default=[], help="a linked module (ELF shared object)")
    p.add_argument("--format", type=int, choices=range(1, 6), default=5)
    p.add_argument("--capabilities", type=int, choices=(0, 1), help="default 1 (formats 2 to 5)")
    p.add_argument("--no-native-bindings", action="store_true", help="bind no import to linked-module code")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("-v", "--verbose", action="store_true", help="print the dump of what was written")
    p.set_defaults(run=cmd_build)

    p = sub.add_parser("dump", help="print what a file holds")
    p.add_argument("file")
    p.add_argument("--json", action="store_true")
    p.set_defaults(run=cmd_dump)

    p = sub.add_parser("patch", help="write a patch file")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--base", type=_number, default=0)
    p.add_argument("--write", action="append", default=[], metavar="OFFSET=HEX")
    p.add_argument("--pointer", action="append", default=[], metavar="OFFSET=IMAGE_OFFSET")
    p.add_argument("--boot", help="check the patch against this boot file")
    p.add_argument("--elf", help="the guest program, for offsets written as symbols")
    p.set_defaults(run=cmd_patch)

    p = sub.add_parser("isa", help="write an ISA-rewrite table")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--boot")
    p.add_argument("--image", help="a raw memory image")
    p.add_argument("--sites", required=True, help="JSON list of site records")
    p.add_argument("--unsupported", type=int, default=0)
    p.add_argument("--elf", help="the guest program, for offsets written as symbols")
    p.set_defaults(run=cmd_isa)

    p = sub.add_parser("sfo", help="write a param.sfo file")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--text", action="append", default=[], metavar="KEY=VALUE")
    p.add_argument("--int", action="append", default=[], metavar="KEY=VALUE")
    p.add_argument("--max", action="append", default=[], metavar="KEY=LENGTH")
    p.set_defaults(run=cmd_sfo)

    args = parser.parse_args(argv)
    try:
        args.run(args)
    except (UsageError, OSError, ValueError, elf.ElfError, builder.BuildError, bootfile.BootFileError,
            patchfile.PatchError, isatable.IsaError, sfo.SfoError) as e:
        print("ps4boot.py %s: %s" % (args.command, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""ISA-rewrite tables: the instruction sites of a memory image that use extensions a host may lack.

A 64-byte header (magic "G3ISA1" and two zero bytes, image size, SHA-256 of the image, 32-bit site
count, 32-bit unsupported count, 8 unused bytes) and one 64-byte record per site, sorted by image
offset.
"""

import hashlib
import struct
from dataclasses import dataclass, field

MAGIC = b"G3ISA1\0\0"
MAX_SITES = 1048576
HEADER = struct.Struct("<8sQ32sII8x")
RECORD = struct.Struct("<QBBBBBBBBBBBB4xq15sB15sx")
NONE = 255  # no register / the memory operand

KIND_NAMES = {1: "movbe", 2: "movbe", 3: "lzcnt", 4: "tzcnt", 5: "andn", 6: "bextr", 7: "blsi",
              8: "blsmsk", 9: "blsr", 10: "vcvtph2ps", 11: "vcvtps2ph"}
MODE_NAMES = {0: "jmp", 1: "relocated", 2: "int3", 3: "unsupported"}


class IsaError(Exception):
    pass


@dataclass
class Site:
    offset: int
    length: int
    kind: int
    width: int = 0
    mode: int = 0
    dst: int = NONE
    src1: int = NONE
    src2: int = NONE
    mem_slot: int = 0
    base: int = NONE
    index: int = NONE
    scale: int = 0
    mem_flags: int = 0
    disp: int = 0
    original: bytes = b""
    relocated_length: int = 0
    relocated: bytes = b""

    FIELDS = ("offset", "length", "kind", "width", "mode", "dst", "src1", "src2", "mem_slot", "base",
              "index", "scale", "mem_flags", "disp", "original", "relocated_length", "relocated")


def _register_ok(value):
    return 0 <= value <= 15 or value == NONE


def check_site(site, image_size):
    """The runtime's record rules; returns a reason or None."""
    s = site
    if not 4 <= s.length <= 15:
        return "length must be 4 to 15"
    if not 0 <= s.relocated_length <= 15:
        return "relocated_length must be at most 15"
    if s.kind not in KIND_NAMES:
        return "kind must be 1 to 11"
    if not 0 <= s.mode <= 3:
        return "mode must be at most 3"
    if not all(_register_ok(r) for r in (s.dst, s.src1, s.src2, s.base, s.index)):
        return "registers must be 0 to 15 or 255"
    if not 0 <= s.mem_slot <= 2:
        return "mem_slot must be at most 2"
    if s.kind <= 9 and s.width not in (16, 32, 64):
        return "width must be 16, 32 or 64"
    if s.scale not in (1, 2, 4, 8) and not (s.scale == 0 and s.index == NONE):
        return "scale must be 1, 2, 4 or 8 (0 only without an index)"
    if s.mode == 0 and s.length < 5:
        return "a jump site needs at least 5 bytes"
    if s.mode == 1 and (s.length != 4 or s.relocated_length < 1):
        return "a relocated-jump site is 4 bytes long and moves at least one byte"
    if s.mode == 2 and s.length != 4:
        return "a breakpoint site is 4 bytes long"
    span = 4 + s.relocated_length if s.mode == 1 else s.length
    if s.offset < 0 or s.offset > image_size or span > image_size - s.offset:
        return "the site runs past the image"
    if len(s.original) > 15 or len(s.relocated) > 15:
        return "original and relocated hold at most 15 bytes"
    return None


def fill_from_image(site, image):
    """Takes original (and, for relocated-jump sites, relocated) bytes from the image when the
    site does not give them."""
    if not site.original:
        site.original = bytes(image[site.offset:site.offset + site.length])
    if site.mode == 1 and not site.relocated and site.relocated_length:
        start = site.offset + site.length
        site.relocated = bytes(image[start:start + site.relocated_length])


def serialize(image, sites, unsupported=0, check=True):
    """A table for this memory image. Sites are written sorted by offset; with check, every
    record must pass the runtime's rules and offsets must be distinct."""
    sites = sorted(sites, key=lambda s: s.offset)
    if len(sites) > MAX_SITES:
        raise IsaError("table has too many sites")
    if check:
        for i, s in enumerate(sites):
            reason = check_site(s, len(image))
            if reason:
                raise IsaError("site %d at 0x%x: %s" % (i, s.offset, reason))
            if i and sites[i - 1].offset == s.offset:
                raise IsaError("two sites at 0x%x" % s.offset)
    out = bytearray(HEADER.pack(MAGIC, len(image), hashlib.sha256(image).digest(), len(sites), unsupported))
    for s in sites:
        out += RECORD.pack(s.offset, s.length, s.kind, s.width, s.mode, s.dst, s.src1, s.src2, s.mem_slot,
                           s.base, s.index, s.scale, s.mem_flags, s.disp, bytes(s.original).ljust(15, b"\0"),
                           s.relocated_length, bytes(s.relocated).ljust(15, b"\0"))
    return bytes(out)


def parse(data):
    data = bytes(data)
    if len(data) < HEADER.size or data[:8] != MAGIC:
        raise IsaError("not a G3ISA1 table")
    _, image_size, digest, count, unsupported = HEADER.unpack_from(data, 0)
    if len(data) != HEADER.size + RECORD.size * count:
        raise IsaError("table size does not match its site count")
    sites = []
    for i in range(count):
        v = RECORD.unpack_from(data, HEADER.size + RECORD.size * i)
        site = Site(*v[:14], original=v[14][:v[1]], relocated_length=v[15], relocated=v[16][:v[15]])
        sites.append(site)
    return {"image_size": image_size, "digest": digest, "unsupported": unsupported, "sites": sites}


def site_from_dict(d):
    """A Site from plain data (JSON): numbers may be written as "0x.." text, byte strings as hex."""
    unknown = set(d) - set(Site.FIELDS)
    if unknown:
        raise IsaError("unknown site fields: %s" % ", ".join(sorted(unknown)))
    values = {}
    for key, value in d.items():
        if key in ("original", "relocated"):
            values[key] = bytes.fromhex(value)
        elif isinstance(value, str):
            values[key] = int(value, 0)
        else:
            values[key] = value
    for key in ("offset", "length", "kind"):
        if key not in values:
            raise IsaError("site without %s" % key)
    return Site(**values)


def dump_lines(table):
    lines = ["format G3ISA1", "image_size 0x%x" % table["image_size"], "sha256 %s" % table["digest"].hex(),
             "sites %d" % len(table["sites"]), "unsupported %d" % table["unsupported"]]
    for s in table["sites"]:
        lines.append("site offset=0x%x length=%d kind=%s width=%d mode=%s original=%s relocated=%s"
                     % (s.offset, s.length, KIND_NAMES.get(s.kind, "?"), s.width, MODE_NAMES.get(s.mode, "?"),
                        s.original.hex(), s.relocated.hex()))
    return lines

"""Patch files: byte ranges written over the loaded image.

Little-endian unsigned 64-bit numbers: magic "G3PATCH2", base (the image address that absolute
image pointers in the data are relative to), entry count, then per entry its image offset, its
length (1 to 4096) and that many data bytes. The file ends right behind the last entry.
"""

import struct
from dataclasses import dataclass

from .bootfile import RELOC_IMAGE

MAGIC = b"G3PATCH2"
MAX_ENTRY = 4096


class PatchError(Exception):
    pass


@dataclass
class PatchEntry:
    offset: int
    data: bytes


def serialize(base, entries):
    out = bytearray(MAGIC)
    out += struct.pack("<QQ", base, len(entries))
    for e in entries:
        out += struct.pack("<QQ", e.offset, len(e.data)) + bytes(e.data)
    return bytes(out)


def parse(data):
    data = bytes(data)
    if data[:8] != MAGIC:
        raise PatchError("invalid patch file")
    pos = 8

    def q():
        nonlocal pos
        if pos + 8 > len(data):
            raise PatchError("truncated patch file")
        (v,) = struct.unpack_from("<Q", data, pos)
        pos += 8
        return v

    base, count = q(), q()
    entries = []
    for _ in range(count):
        offset, length = q(), q()
        if not 1 <= length <= MAX_ENTRY or pos + length > len(data):
            raise PatchError("bad patch entry")
        entries.append(PatchEntry(offset, data[pos:pos + length]))
        pos += length
    if pos != len(data):
        raise PatchError("trailing data in patch file")
    return base, entries


def check(base, entries, boot):
    """The runtime's rules for applying the patch to a boot file's image."""
    for e in entries:
        n = len(e.data)
        inside = any(s.address <= e.offset and n <= s.size and e.offset - s.address <= s.size - n
                     for s in boot.segments)
        if not 1 <= n <= MAX_ENTRY or not inside:
            raise PatchError("bad patch entry")
        end = e.offset + n
        for r in boot.relocs:
            if r.target + 8 <= e.offset or r.target >= end:
                continue
            if r.target < e.offset or r.target + 8 > end or r.kind != RELOC_IMAGE:
                raise PatchError("patch overlaps a relocation")
            (pointer,) = struct.unpack_from("<Q", e.data, r.target - e.offset)
            if pointer < base or not any(s.size and s.address <= pointer - base < s.address + s.size
                                         for s in boot.segments):
                raise PatchError("patch writes a pointer outside the image")


def dump_lines(base, entries):
    lines = ["format G3PATCH2", "base 0x%x" % base, "entries %d" % len(entries)]
    for e in entries:
        lines.append("write offset=0x%x length=%d data=%s" % (e.offset, len(e.data), e.data.hex()))
    return lines

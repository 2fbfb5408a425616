"""param.sfo (PSF) files: a header, an entry table, a key table and a data table.

Header (little-endian 32-bit): magic 00 "PSF", version 0x101, key table offset, data table
offset, entry count. Entry (16 bytes): key offset (16-bit), format (16-bit: 0x0204 UTF-8 text,
zero-terminated; 0x0404 32-bit unsigned integer), length used, maximum length, data offset.
"""

import struct

MAGIC = b"\0PSF"
VERSION = 0x101
FORMAT_TEXT = 0x0204
FORMAT_INTEGER = 0x0404
MAX_FILE = 65536
HEADER_SIZE = 20
ENTRY_SIZE = 16


class SfoError(Exception):
    pass


def serialize(values, max_lengths=None):
    """values: {key: str or int}. Text values get a maximum length rounded up to 4 bytes unless
    max_lengths gives one. Entries are sorted by key, as the platform's files are."""
    max_lengths = max_lengths or {}
    if not values:
        raise SfoError("a param.sfo needs at least one value")
    keys = sorted(values)
    key_table = bytearray()
    key_offsets = []
    for key in keys:
        if not key or "\0" in key:
            raise SfoError("bad key %r" % key)
        key_offsets.append(len(key_table))
        key_table += key.encode("utf-8") + b"\0"
    while len(key_table) % 4:
        key_table += b"\0"
    data_table = bytearray()
    entries = []
    for key, key_offset in zip(keys, key_offsets):
        value = values[key]
        if isinstance(value, bool) or not isinstance(value, (int, str)):
            raise SfoError("value of %s must be text or an integer" % key)
        if isinstance(value, int):
            if not 0 <= value <= 0xFFFFFFFF:
                raise SfoError("%s does not fit 32 bits" % key)
            raw, fmt, maximum = struct.pack("<I", value), FORMAT_INTEGER, 4
        else:
            raw = value.encode("utf-8") + b"\0"
            fmt = FORMAT_TEXT
            maximum = max_lengths.get(key, (len(raw) + 3) // 4 * 4)
            if maximum < len(raw):
                raise SfoError("%s is longer than its maximum length %d" % (key, maximum))
        entries.append(struct.pack("<HHIII", key_offset, fmt, len(raw), maximum, len(data_table)))
        data_table += raw + bytes(maximum - len(raw))
    key_table_offset = HEADER_SIZE + ENTRY_SIZE * len(entries)
    data_table_offset = key_table_offset + len(key_table)
    out = MAGIC + struct.pack("<IIII", VERSION, key_table_offset, data_table_offset, len(entries))
    out += b"".join(entries) + key_table + data_table
    if len(out) > MAX_FILE:
        raise SfoError("param.sfo larger than %d bytes" % MAX_FILE)
    return bytes(out)


def parse(data):
    """{key: value} of a PSF file (for dumps)."""
    data = bytes(data)
    if len(data) < HEADER_SIZE or data[:4] != MAGIC:
        raise SfoError("not a param.sfo file")
    version, key_off, data_off, count = struct.unpack_from("<IIII", data, 4)
    if version != VERSION:
        raise SfoError("unknown param.sfo version 0x%x" % version)
    values = {}
    for i in range(count):
        pos = HEADER_SIZE + ENTRY_SIZE * i
        if pos + ENTRY_SIZE > len(data):
            raise SfoError("truncated param.sfo")
        k, fmt, length, maximum, d = struct.unpack_from("<HHIII", data, pos)
        end = data.find(b"\0", key_off + k, data_off)
        if end < 0:
            raise SfoError("unterminated key")
        key = data[key_off + k:end].decode("utf-8", "replace")
        raw = data[data_off + d:data_off + d + length]
        if fmt == FORMAT_INTEGER and length == 4:
            values[key] = struct.unpack("<I", raw)[0]
        else:
            values[key] = raw.split(b"\0", 1)[0].decode("utf-8", "replace")
    return values


def dump_lines(values):
    lines = ["format param.sfo"]
    for key, value in values.items():
        lines.append("%s %s" % (key, "0x%x" % value if isinstance(value, int) else repr(value)))
    return lines

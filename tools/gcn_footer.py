#!/usr/bin/env python3
"""Turns the code of an assembled GCN program into a guest shader binary: the code, padded to an
even number of dwords, followed by the 32-byte binary header ("OrbShdr", version 7, the code
length, a hash). The program must begin with "s_mov_b32 vcc_hi, #imm" with a literal; the
literal is set so that the header sits at dword 2 * imm + 2, where the guest's loaders look first.

Usage: gcn_footer.py <code.bin> <out.bin>
"""
import hashlib
import struct
import sys
import zlib

TOKEN_MOV_VCCHI = 0xBEEB03FF
S_NOP = 0xBF800000
VERSION = 7


def with_footer(code: bytes) -> bytes:
    if len(code) % 4 or len(code) < 8:
        raise ValueError("code is not a whole number of dwords")
    words = list(struct.unpack(f"<{len(code) // 4}I", code))
    if words[0] != TOKEN_MOV_VCCHI:
        raise ValueError("the program does not begin with s_mov_b32 vcc_hi, #imm")
    if len(words) % 2:
        words.append(S_NOP)
    words[1] = (len(words) - 2) // 2
    body = struct.pack(f"<{len(words)}I", *words)
    shader_hash = int.from_bytes(hashlib.sha256(body).digest()[:8], "little")
    header = b"OrbShdr" + bytes([VERSION])
    header += struct.pack("<I", len(body) << 8)  # bits 8-31: the code length in bytes
    header += bytes(4)
    header += struct.pack("<Q", shader_hash)
    header += struct.pack("<I", zlib.crc32(body))
    header += bytes(4)
    assert len(header) == 32
    return body + header


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        code = f.read()
    try:
        out = with_footer(code)
    except ValueError as error:
        print(f"{sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    with open(sys.argv[2], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

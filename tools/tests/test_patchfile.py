"""Patch files: layout, and the runtime's rules for applying one to a boot file."""

import os
import struct
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.environ.get("VARDENNE_TOOLS_DIR", str(Path(__file__).resolve().parents[1])))

import ps4boot  # noqa: E402
from ps4tools.bootfile import BootFile, Reloc, Segment, serialize as serialize_boot  # noqa: E402
from ps4tools.patchfile import PatchEntry, PatchError, check, parse, serialize  # noqa: E402

BASE = 0x400000


def boot():
    return BootFile(format=2, image=bytes(0x3000), entry=0, segments=[Segment(0, 0x2000, 5), Segment(0x2000, 0x1000, 6)],
                    imports=["Q3VBxCXhUHs#libc"], relocs=[Reloc(0x2000, 0, 0x10), Reloc(0x2010, 1, 0)])


class PatchFiles(unittest.TestCase):
    def test_layout(self):
        data = serialize(BASE, [PatchEntry(0x10, b"\x90\x90\x90"), PatchEntry(0x2000, b"\1" * 8)])
        self.assertEqual(data[:8], b"G3PATCH2")
        self.assertEqual(struct.unpack_from("<QQ", data, 8), (BASE, 2))
        self.assertEqual(struct.unpack_from("<QQ", data, 24), (0x10, 3))
        self.assertEqual(data[40:43], b"\x90\x90\x90")
        self.assertEqual(struct.unpack_from("<QQ", data, 43), (0x2000, 8))
        self.assertEqual(len(data), 24 + 16 + 3 + 16 + 8)  # nothing behind the last entry
        self.assertEqual(parse(data), (BASE, [PatchEntry(0x10, b"\x90\x90\x90"), PatchEntry(0x2000, b"\1" * 8)]))

    def test_empty_patch(self):
        data = serialize(BASE, [])
        self.assertEqual(len(data), 24)
        check(BASE, [], boot())

    def test_application_rules(self):
        pointer = struct.pack("<Q", BASE + 0x100)
        cases = [
            ("4096 bytes inside a segment", [PatchEntry(0, bytes(4096))], None),
            ("4097 bytes", [PatchEntry(0, bytes(4097))], "bad patch entry"),
            ("across two segments", [PatchEntry(0x1FFC, bytes(8))], "bad patch entry"),
            ("half of an image-relative slot", [PatchEntry(0x2004, bytes(4))], "patch overlaps a relocation"),
            ("a whole function-import slot", [PatchEntry(0x2010, pointer)], "patch overlaps a relocation"),
            ("a rebased pointer into the image", [PatchEntry(0x2000, pointer)], None),
            ("a pointer below base", [PatchEntry(0x2000, struct.pack("<Q", 0x100))], "outside the image"),
            ("a pointer past the segments", [PatchEntry(0x2000, struct.pack("<Q", BASE + 0x3000))], "outside the image"),
        ]
        for label, entries, message in cases:
            with self.subTest(label):
                if message is None:
                    check(BASE, entries, boot())
                else:
                    with self.assertRaisesRegex(PatchError, message):
                        check(BASE, entries, boot())

    def test_command_line_writes_pointers_relative_to_base(self):
        with tempfile.TemporaryDirectory() as d:
            boot_path, out = os.path.join(d, "a.boot"), os.path.join(d, "a.patch")
            with open(boot_path, "wb") as f:
                f.write(serialize_boot(boot()))
            rc = ps4boot.main(["patch", "-o", out, "--base", hex(BASE), "--write", "0x20=cc",
                               "--pointer", "0x2000=0x100", "--boot", boot_path])
            self.assertEqual(rc, 0)
            base, entries = parse(Path(out).read_bytes())
            self.assertEqual((base, entries), (BASE, [PatchEntry(0x20, b"\xcc"), PatchEntry(0x2000, struct.pack("<Q", BASE + 0x100))]))
            # A patch the runtime would refuse is not written.
            rc = ps4boot.main(["patch", "-o", out + "2", "--write", "0x2010=0000000000000000", "--boot", boot_path])
            self.assertEqual(rc, 1)
            self.assertFalse(os.path.exists(out + "2"))
            # Offsets are numbers, or symbols of a program given with --elf.
            self.assertEqual(ps4boot.main(["patch", "-o", out + "3", "--write", "patch_area=00"]), 1)
            self.assertFalse(os.path.exists(out + "3"))


if __name__ == "__main__":
    unittest.main()

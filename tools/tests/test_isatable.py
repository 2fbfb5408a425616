"""ISA-rewrite tables: header and record layout, image matching and the record rules."""

import hashlib
import os
import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.environ.get("VARDENNE_TOOLS_DIR", str(Path(__file__).resolve().parents[1])))

from ps4tools.isatable import IsaError, Site, fill_from_image, parse, serialize, site_from_dict  # noqa: E402

IMAGE = bytes(range(256)) * 16


class IsaTables(unittest.TestCase):
    def test_header_and_record_layout(self):
        site = Site(offset=0x20, length=5, kind=4, width=64, mode=0, dst=3, src1=255, src2=255, mem_slot=1,
                    base=5, index=1, scale=8, mem_flags=1, disp=-16, original=b"\xf3\x48\x0f\xbc\x1c")
        data = serialize(IMAGE, [site], unsupported=2)
        self.assertEqual(len(data), 128)
        self.assertEqual(data[:8], b"G3ISA1\0\0")
        self.assertEqual(struct.unpack_from("<Q", data, 8)[0], len(IMAGE))
        self.assertEqual(data[16:48], hashlib.sha256(IMAGE).digest())
        self.assertEqual(struct.unpack_from("<II", data, 48), (1, 2))
        r = data[64:]
        self.assertEqual(struct.unpack_from("<Q", r, 0)[0], 0x20)
        self.assertEqual(list(r[8:20]), [5, 4, 64, 0, 3, 255, 255, 1, 5, 1, 8, 1])
        self.assertEqual(struct.unpack_from("<q", r, 24)[0], -16)
        self.assertEqual(r[32:47], b"\xf3\x48\x0f\xbc\x1c" + bytes(10))
        self.assertEqual(r[47], 0)

    def test_sites_are_sorted_and_bytes_default_to_the_image(self):
        sites = [site_from_dict({"offset": "0x40", "length": 4, "kind": 1, "width": 32, "mode": 1,
                                 "relocated_length": 3}),
                 site_from_dict({"offset": 16, "length": 4, "kind": 3, "width": 16, "mode": 2})]
        for s in sites:
            fill_from_image(s, IMAGE)
        table = parse(serialize(IMAGE, sites))
        self.assertEqual([s.offset for s in table["sites"]], [16, 0x40])
        self.assertEqual(table["sites"][0].original, IMAGE[16:20])
        self.assertEqual((table["sites"][1].original, table["sites"][1].relocated), (IMAGE[0x40:0x44], IMAGE[0x44:0x47]))

    def test_record_rules(self):
        ok = dict(offset=0, length=5, kind=4, width=32, mode=0)
        cases = [
            ("jump site of 4 bytes", dict(length=4), "at least 5 bytes"),
            ("relocated site without moved bytes", dict(length=4, mode=1), "relocated-jump"),
            ("breakpoint site of 5 bytes", dict(mode=2), "breakpoint site is 4 bytes"),
            ("width 8", dict(width=8), "width"),
            ("kind 12", dict(kind=12), "kind"),
            ("register 16", dict(dst=16), "registers"),
            ("scale 0 with an index", dict(index=2), "scale"),
            ("past the image", dict(offset=len(IMAGE) - 4), "past the image"),
            ("length 16", dict(length=16), "length"),
        ]
        for label, change, message in cases:
            with self.subTest(label):
                with self.assertRaisesRegex(IsaError, message):
                    serialize(IMAGE, [Site(**dict(ok, **change))])
        serialize(IMAGE, [Site(**dict(ok, kind=10, width=0))])  # F16C sites carry no width
        with self.assertRaisesRegex(IsaError, "two sites"):
            serialize(IMAGE, [Site(**ok), Site(**ok)])

    def test_unknown_field_is_refused(self):
        with self.assertRaisesRegex(IsaError, "unknown site fields: lenght"):
            site_from_dict({"offset": 0, "lenght": 5, "kind": 4})


if __name__ == "__main__":
    unittest.main()

"""param.sfo files, read back with the runtime's validation rules as an independent reader."""

import os
import struct
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.environ.get("VARDENNE_TOOLS_DIR", str(Path(__file__).resolve().parents[1])))

import ps4boot  # noqa: E402
from ps4tools.sfo import SfoError, serialize  # noqa: E402


def lookup(data, wanted):
    """A value as the runtime reads it: None when the file or any entry breaks a rule."""
    size = len(data)
    if size > 65536 or size < 20 or data[:4] != b"\0PSF":
        return None
    version, key_off, data_off, count = struct.unpack_from("<IIII", data, 4)
    if version != 0x101 or count < 1 or count > (size - 20) // 16:
        return None
    if key_off < 20 + 16 * count or not key_off <= data_off <= size:
        return None
    found = None
    for i in range(count):
        k, fmt, length, maximum, d = struct.unpack_from("<HHIII", data, 20 + 16 * i)
        keys = data[key_off:data_off]
        if k >= len(keys) or b"\0" not in keys[k:] or d > size - data_off or length > maximum \
                or maximum > size - data_off - d:
            return None
        if keys[k:keys.index(b"\0", k)].decode() == wanted:
            if found:
                return None
            found = (fmt, data[data_off + d:data_off + d + length])
    if not found:
        return None
    fmt, raw = found
    if fmt == 0x0404 and len(raw) == 4:
        return struct.unpack("<I", raw)[0]
    if fmt == 0x0204 and raw and b"\0" in raw:
        return raw[:raw.index(b"\0")].decode()
    return None


class ParamSfo(unittest.TestCase):
    VALUES = {"TITLE": "Vardenne", "TITLE_ID": "TLID40517", "ATTRIBUTE": 0, "INSTALL_DIR_SAVEDATA": "TLID40517",
              "USER_DEFINED_PARAM_1": 7, "USER_DEFINED_PARAM_4": 0xFFFFFFFF, "APP_VER": "01.00"}

    def test_values_read_back(self):
        data = serialize(self.VALUES)
        self.assertEqual(data[:8], b"\0PSF\x01\x01\0\0")
        for key, value in self.VALUES.items():
            with self.subTest(key):
                self.assertEqual(lookup(data, key), value)
        self.assertIsNone(lookup(data, "USER_DEFINED_PARAM_2"))

    def test_maximum_length_reserves_room(self):
        data = serialize({"TITLE": "Vardenne"}, {"TITLE": 128})
        _, fmt, length, maximum, _ = struct.unpack_from("<HHIII", data, 20)
        self.assertEqual((fmt, length, maximum), (0x0204, 9, 128))
        self.assertEqual(lookup(data, "TITLE"), "Vardenne")
        with self.assertRaisesRegex(SfoError, "longer than its maximum"):
            serialize({"TITLE": "Vardenne"}, {"TITLE": 8})

    def test_refused_values(self):
        for values in ({}, {"A": 1 << 32}, {"A": -1}, {"A": "x" * 70000}, {"A": 1.5}):
            with self.subTest(values=str(values)[:40]):
                with self.assertRaises(SfoError):
                    serialize(values)

    def test_command_line(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "param.sfo")
            self.assertEqual(ps4boot.main(["sfo", "-o", out, "--text", "TITLE_ID=TLID40517", "--int", "ATTRIBUTE=0x10",
                                           "--text", "TITLE=A=B"]), 0)
            data = Path(out).read_bytes()
            self.assertEqual((lookup(data, "TITLE_ID"), lookup(data, "ATTRIBUTE"), lookup(data, "TITLE")),
                             ("TLID40517", 16, "A=B"))
            self.assertEqual(ps4boot.main(["sfo", "-o", out, "--int", "ATTRIBUTE=ten"]), 1)


if __name__ == "__main__":
    unittest.main()

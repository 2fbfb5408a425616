"""Boot-file layout per format, at the byte offsets the format fixes, and the load-time rules the
writer checks its output against."""

import os
import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.environ.get("VARDENNE_TOOLS_DIR", str(Path(__file__).resolve().parents[1])))

from ps4tools.bootfile import (BootFile, BootFileError, Binding, LinkedModule, Reloc, Segment, Tls,  # noqa: E402
                               check, parse, serialize)


def q(data, offset, count=1):
    values = struct.unpack_from("<%dQ" % count, data, offset)
    return values if count > 1 else values[0]


def sample(fmt):
    """A small valid boot file: code page, data page, one module page in formats 3 to 5."""
    image = bytearray(0x3000)
    boot = BootFile(format=fmt, image=b"", entry=0x10, capabilities=1 if fmt >= 2 else 0,
                    segments=[Segment(0, 0x1000, 5), Segment(0x1000, 0x1000, 6)],
                    imports=["Q3VBxCXhUHs#libc", "f7uOxY9mM1U#libkernel"],
                    relocs=[Reloc(0x1000, 0, 0x10), Reloc(0x1008, 1, 0), Reloc(0x1010, 2, 1, 8)])
    if fmt >= 3:
        boot.segments.append(Segment(0x2000, 0x1000, 5))
        boot.modules = [LinkedModule(0x2000, 0x1000, 0x2000, 0x2000, 0, 0, 2)]
        boot.bindings = [Binding(0, 0x2100, 1)]
        boot.procparam = 0x1100
    if fmt >= 4:
        boot.main_tls = Tls(0x1800, 0x10, 0x40, 16)
    image[-1] = 0xAB
    boot.image = bytes(image)
    return boot


class Layout(unittest.TestCase):
    def test_header(self):
        for fmt in range(1, 6):
            with self.subTest(format=fmt):
                data = serialize(sample(fmt))
                self.assertEqual(data[:8], b"PS4BOOT%d" % fmt)
                self.assertEqual(q(data, 8, 5), (0x3000, 0x10, len(sample(fmt).segments), 3, 2))
                if fmt >= 2:
                    self.assertEqual(q(data, 48), 1)
                self.assertEqual(data[-0x3000:], sample(fmt).image)  # the file ends with the image

    def tail(self, data, at, boot):
        """Bindings, segments, names and relocations from offset at, in that sequence."""
        for b in boot.bindings:
            self.assertEqual(q(data, at, 3), (b.index, b.offset, b.kind))
            at += 24
        for s in boot.segments:
            self.assertEqual(q(data, at, 3), (s.address, s.size, s.flags))
            at += 24
        for name in boot.imports:
            record = data[at:at + 128]
            self.assertEqual(record, name.encode() + bytes(128 - len(name)))
            at += 128
        for r in boot.relocs:
            self.assertEqual(q(data, at, 4), (r.target, r.kind, r.value, r.addend))
            at += 32
        self.assertEqual(at + len(boot.image), len(data))

    def test_formats_1_and_2_have_no_block(self):
        for fmt, start in ((1, 48), (2, 56)):
            with self.subTest(format=fmt):
                boot = sample(fmt)
                self.tail(serialize(boot), start, boot)

    def test_format_3_and_4_block(self):
        for fmt in (3, 4):
            with self.subTest(format=fmt):
                boot = sample(fmt)
                data = serialize(boot)
                # base, size, init, tls_address, tls_memsz, tls_filesz; binding count; procparam
                self.assertEqual(q(data, 56, 6), (0x2000, 0x1000, 0x2000, 0x2000, 0, 0))
                self.assertEqual(q(data, 104, 2), (1, 0x1100))
                at = 120
                if fmt == 4:
                    self.assertEqual(q(data, 120, 4), (0x1800, 0x10, 0x40, 16))  # address, filesz, memsz, align
                    at = 152
                self.tail(data, at, boot)

    def test_format_5_block(self):
        boot = sample(5)
        boot.modules.append(LinkedModule(0x2000, 0x800, 0x2010, 0x2400, 0x20, 0x8, 3))
        data = serialize(boot)
        self.assertEqual(q(data, 56), 0x1100)
        self.assertEqual(q(data, 64, 4), (0x1800, 0x10, 0x40, 16))
        self.assertEqual(q(data, 96), 2)
        self.assertEqual(q(data, 104, 7), (0x2000, 0x1000, 0x2000, 0x2000, 0, 0, 2))
        self.assertEqual(q(data, 160, 7), (0x2000, 0x800, 0x2010, 0x2400, 0x20, 0x8, 3))
        self.assertEqual(q(data, 216), 1)
        self.tail(data, 224, boot)

    def test_parse_reads_what_serialize_wrote(self):
        for fmt in range(1, 6):
            with self.subTest(format=fmt):
                boot = sample(fmt)
                self.assertEqual(parse(serialize(boot)), boot)

    def test_parse_rejects_damaged_files(self):
        data = serialize(sample(5))
        for damaged, message in ((b"PS4BOOT6" + data[8:], "signature"), (data + b"\0", "incorrect memory image size"),
                                 (data[:100], "truncated")):
            with self.subTest(message):
                with self.assertRaisesRegex(BootFileError, message):
                    parse(damaged)


class LoadRules(unittest.TestCase):
    """check() refuses what the runtime would refuse, with the runtime's message."""

    def expect(self, boot, message):
        if message is None:
            check(boot)
        else:
            with self.assertRaisesRegex(BootFileError, message):
                check(boot)

    def test_samples_pass(self):
        for fmt in range(1, 6):
            check(sample(fmt))

    def test_edge_cases(self):
        def modules(count):
            def edit(b):
                b.modules = [LinkedModule(0x2000, 0x1000, 0x2000) for _ in range(count)]
            return edit

        def setattr_(path, value):
            def edit(b):
                obj = b
                for name in path[:-1]:
                    obj = getattr(obj, name) if not isinstance(name, int) else obj[name]
                setattr(obj, path[-1], value)
            return edit

        cases = [
            ("module count 0", 5, modules(0), "invalid module count"),
            ("module count 17", 5, modules(17), "invalid module count"),
            ("module count 16", 5, modules(16), None),
            ("tls module id 1", 5, setattr_(["modules", 0, "tls_module"], 1), "invalid linked module metadata"),
            ("tls module id 8", 5, setattr_(["modules", 0, "tls_module"], 8), "invalid linked module metadata"),
            ("init outside the module", 5, setattr_(["modules", 0, "init"], 0x3000), "invalid linked module metadata"),
            ("tls align 0", 5, setattr_(["main_tls", "align"], 0), None),
            ("tls align 3", 5, setattr_(["main_tls", "align"], 3), "invalid eboot TLS metadata"),
            ("tls align 8192", 5, setattr_(["main_tls", "align"], 8192), "invalid eboot TLS metadata"),
            ("tls filesz above memsz", 4, setattr_(["main_tls", "filesz"], 0x41), "invalid eboot TLS metadata"),
            ("slot straddles a segment end", 2, setattr_(["relocs", 0, "target"], 0x1FF9), "bad relocation"),
            ("slot at a segment end", 2, setattr_(["relocs", 0, "target"], 0x1FF8), None),
            ("function import with addend", 2, setattr_(["relocs", 1, "addend"], 8), "bad relocation"),
            ("data addend of a page", 2, setattr_(["relocs", 2, "addend"], 0x1000), "bad relocation"),
            ("import index out of range", 2, setattr_(["relocs", 1, "value"], 2), "bad relocation"),
            ("segment not page aligned", 1, setattr_(["segments", 1, "address"], 0x1800), "bad segment"),
            ("segment past the image", 1, setattr_(["segments", 1, "size"], 0x2001), "bad segment"),
            ("entry in a data segment", 1, setattr_(["entry"], 0x1000), "entry is not executable"),
            ("capabilities 2", 2, setattr_(["capabilities"], 2), "unknown runtime capabilities"),
            ("procparam unmapped", 3, setattr_(["procparam"], 0x1FF0), "unmapped procparam"),
            ("binding outside every module", 3, setattr_(["bindings", 0, "offset"], 0x100), "invalid native binding"),
            ("binding kind 3", 3, setattr_(["bindings", 0, "kind"], 3), "invalid native binding"),
        ]
        for label, fmt, edit, message in cases:
            with self.subTest(label):
                boot = sample(fmt)
                edit(boot)
                self.expect(boot, message)

    def test_second_binding_of_one_import(self):
        boot = sample(5)
        boot.bindings.append(Binding(0, 0x2200, 1))
        self.expect(boot, "invalid native binding")

    def test_function_binding_needs_an_executable_segment(self):
        boot = sample(5)
        boot.image += bytes(0x1000)
        boot.segments.append(Segment(0x3000, 0x1000, 4))  # readable, not executable
        boot.modules[0].size = 0x2000
        boot.bindings[0].offset = 0x3100
        self.expect(boot, "native function is not executable")
        boot.bindings[0].kind = 2
        self.expect(boot, None)

if __name__ == "__main__":
    unittest.main()

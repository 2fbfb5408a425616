"""NID generator: the documented identifiers, and the names-file reader behind the C++ tables."""

import os
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.environ.get("VARDENNE_TOOLS_DIR", str(Path(__file__).resolve().parents[2] / "tools")))

from ps4tools import nid  # noqa: E402


class DocumentedNids(unittest.TestCase):
    # The identifiers the platform documents for these symbols; __progname's holds a "/" that
    # becomes "-".
    CHECKS = [
        ("memcpy", "Q3VBxCXhUHs"),
        ("__tls_get_addr", "vNe1w4diLCs"),
        ("__stack_chk_guard", "f7uOxY9mM1U"),
        ("__progname", "djxxOmW6-aw"),
        ("sceKernelWaitEventFlag", "JTvBflhYazQ"),
    ]

    def test_checks(self):
        for symbol, expected in self.CHECKS:
            with self.subTest(symbol=symbol):
                self.assertEqual(nid.nid(symbol), expected)

    def test_import_name_joins_nid_and_library(self):
        self.assertEqual(nid.import_name("memcpy", "libc"), "Q3VBxCXhUHs#libc")

    def test_unnamed_function_carries_its_nid_in_its_name(self):
        # "Func_" and 16 hexadecimal digits: the base64 text of those 8 bytes.
        self.assertEqual(nid.nid("Func_C4C328B7CF3B4171"), "xMMot887QXE")
        self.assertEqual(nid.nid("Func_F916890425496553"), "+RaJBCVJZVM")
        # Any other spelling is an ordinary name and is hashed.
        self.assertNotEqual(nid.nid("Func_c4c328b7cf3b4171"), "xMMot887QXE")

    def test_bytes_and_text_agree(self):
        self.assertEqual(nid.nid(b"__progname"), nid.nid("__progname"))


def read_documented(path=Path(__file__).with_name("documented_nids.txt")):
    rows = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        if len(fields) not in (3, 4) or (len(fields) == 4 and fields[3] != "mismatch"):
            raise ValueError("%s:%d: expected 'symbol library NID [mismatch]'" % (path.name, number))
        rows.append((number, fields[0], fields[1], fields[2], len(fields) == 4))
    return rows


class DocumentedImportNames(unittest.TestCase):
    """Every documented import name whose symbol is known, against the generator."""

    def test_every_documented_nid(self):
        rows = read_documented()
        self.assertGreater(len(rows), 100)
        for number, symbol, library, documented, mismatch in rows:
            with self.subTest(line=number, symbol=symbol):
                self.assertRegex(documented, r"^[A-Za-z0-9+-]{11}$")
                computed = nid.nid(symbol)
                if mismatch:
                    self.assertNotEqual(computed, documented, "no longer a mismatch: drop the mark")
                else:
                    self.assertEqual(computed, documented)
                    self.assertEqual(nid.import_name(symbol, library), "%s#%s" % (documented, library))

    def test_rows_are_unique(self):
        rows = read_documented()
        keys = [(symbol, library) for _, symbol, library, _, _ in rows]
        self.assertEqual(len(keys), len(set(keys)))
        names = ["%s#%s" % (n, library) for _, _, library, n, _ in rows]
        self.assertEqual(len(names), len(set(names)))


class NamesFile(unittest.TestCase):
    def write(self, text):
        f = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
        f.write(text)
        f.close()
        self.addCleanup(os.unlink, f.name)
        return f.name

    def test_comments_blank_lines_and_optional_library(self):
        path = self.write("# header\n\nmemcpy libc  # trailing\n  sceGnmSubmitDone\n")
        self.assertEqual(nid.read_names(path), [("memcpy", "libc"), ("sceGnmSubmitDone", None)])

    def test_malformed_line_is_rejected_with_its_position(self):
        path = self.write("memcpy libc extra\n")
        with self.assertRaisesRegex(ValueError, ":1:"):
            nid.read_names(path)

    def test_symbol_is_listed_once_per_library(self):
        nid.cxx_header([("memcpy", "libc"), ("memcpy", "libkernel")], "ns")
        with self.assertRaisesRegex(ValueError, "memcpy in libc"):
            nid.cxx_header([("memcpy", "libc"), ("memcpy", "libc")], "ns")


if __name__ == "__main__":
    unittest.main()

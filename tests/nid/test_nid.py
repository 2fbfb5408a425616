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

    def test_bytes_and_text_agree(self):
        self.assertEqual(nid.nid(b"__progname"), nid.nid("__progname"))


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

    def test_duplicate_symbol_is_rejected(self):
        with self.assertRaisesRegex(ValueError, "memcpy"):
            nid.cxx_header([("memcpy", "libc"), ("memcpy", "libkernel")], "ns")


if __name__ == "__main__":
    unittest.main()

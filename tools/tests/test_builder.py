"""The boot-file writer on small gcc-built guest objects: how symbols become imports, what it
links itself, and the programs it refuses."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("VARDENNE_TOOLS_DIR", str(ROOT / "tools")))

from ps4tools import builder, elf  # noqa: E402
from ps4tools.bootfile import check  # noqa: E402
from ps4tools.nid import nid  # noqa: E402

CC = os.environ.get("CC") or shutil.which("gcc")
GUEST_FLAGS = ["-O2", "-ffreestanding", "-fPIC", "-fno-plt", "-nostdlib", "-shared",
               "-mstack-protector-guard=global", "-I", str(ROOT / "tests" / "guest")]


class Fixtures:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ps4boot-test-")

    def build(self, name, source, entry="_start", flags=()):
        c = os.path.join(self.dir, name + ".c")
        out = os.path.join(self.dir, name + ".so")
        with open(c, "w") as f:
            f.write('#include "ps4_guest.h"\n' + source)
        subprocess.run([CC] + GUEST_FLAGS + list(flags) + [
            "-Wl,-e,%s,-z,now,-z,max-page-size=0x4000,-z,separate-code" % entry, "-o", out, c],
            check=True, capture_output=True)
        return out


@unittest.skipUnless(CC, "no C compiler")
class Builder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fx = Fixtures()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fx.dir, ignore_errors=True)

    def test_import_forms(self):
        so = self.fx.build("forms", """
            int posix_call(void);
            PS4_IMPORT_FUNCTION_NID(posix_call, "+0EDo7YzcoU", "libScePosix");
            extern int table[4];
            PS4_IMPORT_DATA(table, "libSceFoo");
            __attribute__((weak)) extern int maybe_absent(void);
            int* const third = &table[2];
            int (*const absent)(void) = maybe_absent;
            void _start(void) { posix_call(); }
            """)
        boot = builder.build(so, fmt=2)
        check(boot)
        self.assertEqual(sorted(boot.imports), sorted(["+0EDo7YzcoU#libScePosix", "%s#libSceFoo" % nid("table")]))
        data_relocs = [r for r in boot.relocs if r.kind == 2]
        self.assertEqual([(r.value, r.addend) for r in data_relocs],
                         [(boot.imports.index("%s#libSceFoo" % nid("table")), 8)])
        # The absent weak function is not an import: its pointer is null in the image.
        self.assertEqual(len(boot.relocs), 2)

    def test_calls_through_the_plt(self):
        so = self.fx.build("plt", """
            void sceFoo(int);
            PS4_IMPORT_FUNCTION(sceFoo, "libSceFoo");
            void _start(void) { sceFoo(1); sceFoo(2); }
            """, flags=["-fplt"])
        slots = [r.offset for r in elf.ElfObject.from_file(so).relocs if r.type == elf.R_X86_64_JUMP_SLOT]
        self.assertEqual(len(slots), 1)
        boot = builder.build(so, fmt=2)
        check(boot)
        self.assertEqual([(r.target, r.kind, r.value) for r in boot.relocs], [(slots[0], 1, 0)])
        self.assertEqual(boot.imports, [nid("sceFoo") + "#libSceFoo"])

    def test_undeclared_symbol_is_refused(self):
        so = self.fx.build("undeclared", "int mystery(void);\nvoid _start(void) { mystery(); }\n")
        with self.assertRaisesRegex(builder.BuildError, "undefined symbol mystery is not declared"):
            builder.build(so, fmt=1)

    def test_function_import_with_offset_is_refused(self):
        so = self.fx.build("offset", """
            void sceFoo(void);
            PS4_IMPORT_FUNCTION(sceFoo, "libSceFoo");
            const char* const past = (const char*)&sceFoo + 1;
            void _start(void) {}
            """)
        with self.assertRaisesRegex(builder.BuildError, "function import sceFoo with an addend"):
            builder.build(so, fmt=1)

    def test_constructors_are_refused(self):
        so = self.fx.build("ctor", "int x;\n__attribute__((constructor)) static void init(void) { x = 1; }\n"
                                   "void _start(void) {}\n")
        with self.assertRaisesRegex(builder.BuildError, "initialisers"):
            builder.build(so, fmt=1)

    def test_tls_needs_a_format_with_main_tls(self):
        so = self.fx.build("tls", "__thread int t = 1;\nvoid _start(void) {}\n")
        for fmt in (1, 2, 3):
            with self.subTest(format=fmt):
                with self.assertRaisesRegex(builder.BuildError, "TLS segment"):
                    builder.build(so, fmt=fmt)
        boot = builder.build(so, fmt=4)
        self.assertEqual((boot.main_tls.filesz, boot.main_tls.memsz), (4, 4))

    def test_linked_module_with_tls_and_calls_into_the_program(self):
        module = self.fx.build("module", """
            __thread long module_tls[2] = {3, 4};
            int program_value(void);
            long* tls_slot(void) { return &module_tls[1]; }
            int module_start(void) { return program_value() - 42; }
            """, entry="module_start")
        main = self.fx.build("main", """
            int program_value(void) { return 42; }
            void _start(void) {}
            """)
        boot = builder.build(main, [module], fmt=5)
        check(boot)
        m = boot.modules[0]
        self.assertEqual((m.tls_module, m.tls_memsz, m.tls_filesz), (2, 16, 16))
        self.assertEqual(struct.unpack_from("<2q", boot.image, m.tls_address), (3, 4))
        # The module's call to the program is linked: an image-relative slot, no import.
        self.assertEqual(boot.imports, [nid("__tls_get_addr") + "#libkernel"])
        program_value = next(sym.value for sym in elf.ElfObject.from_file(main).symbols if sym.name == "program_value")
        linked = [r for r in boot.relocs if r.kind == 0 and r.target >= m.base]
        self.assertEqual([r.value for r in linked], [program_value])
        # Formats 1 and 2 cannot carry the module; formats 3 and 4 carry one.
        with self.assertRaisesRegex(builder.BuildError, "no linked modules"):
            builder.build(main, [module], fmt=2)
        with self.assertRaisesRegex(builder.BuildError, "one linked module"):
            builder.build(main, [module, module], fmt=3)


if __name__ == "__main__":
    unittest.main()

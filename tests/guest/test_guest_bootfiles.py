"""Boot files of the guest programs, checked against their ELF objects as readelf sees them.

The boot files' metadata is read at the byte offsets the format fixes; segments, import names
and relocations come from the writer's dump and are compared with readelf's view of the
program headers, relocations and symbols.
"""

import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import unittest
from pathlib import Path

TOOLS = Path(os.environ.get("VARDENNE_TOOLS_DIR", Path(__file__).resolve().parents[2] / "tools"))
sys.path.insert(0, str(TOOLS))

from ps4tools.nid import nid  # noqa: E402

GUEST_DIR = Path(os.environ.get("VARDENNE_GUEST_DIR", "."))
PAGE = 0x1000

# What the guest sources declare: library and whether the import is data.
DECLARED = {
    "sceKernelUsleep": ("libkernel", False), "exit": ("libc", False), "strlen": ("libc", False),
    "__tls_get_addr": ("libkernel", False), "sceKernelGetCpumode": ("libkernel", False),
    "__progname": ("libkernel", True), "__stack_chk_guard": ("libkernel", True), "module_value": ("libc", True),
}
SDK_VERSION = {"hello.c": 0x05050031, "linked_main.c": 0x04508101, "isa_sites.c": None}

# name: (format, capabilities, program source, linked module objects)
CASES = {
    "guest_hello_1": (1, 0, "hello.c", []),
    "guest_hello_2": (2, 1, "hello.c", []),
    "guest_hello_3": (3, 1, "hello.c", []),
    "guest_hello_4": (4, 1, "hello.c", []),
    "guest_hello_5": (5, 1, "hello.c", []),
    "guest_hello_app0": (2, 0, "hello.c", []),
    "guest_linked_3": (3, 1, "linked_main.c", ["guest_linked_module.so"]),
    "guest_linked_5": (5, 1, "linked_main.c", ["guest_linked_module.so"]),
    "guest_isa": (5, 1, "isa_sites.c", []),
}


def dump(path):
    """The writer's dump of a file, as JSON."""
    out = subprocess.run([sys.executable, "-B", str(TOOLS / "ps4boot.py"), "dump", "--json", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def align_up(value, align):
    return (value + align - 1) // align * align


class ReadElf:
    """readelf's view of an ELF object."""

    NUM = r"(0x[0-9a-f]+)"

    def __init__(self, path):
        self.path = path
        self.data = path.read_bytes()
        text = subprocess.run(["readelf", "-W", "-h", "-l", "-S", "-r", "--dyn-syms", str(path)],
                              check=True, capture_output=True, text=True).stdout
        self.entry = int(re.search(r"Entry point address:\s+(0x[0-9a-f]+)", text).group(1), 16)
        self.loads, self.tls = [], None
        phdr = re.compile(r"^\s*(LOAD|TLS)\s+" + r"\s+".join([self.NUM] * 5) + r"\s+([RWE ]+?)\s+" + self.NUM + "$")
        for line in text.splitlines():
            m = phdr.match(line)
            if m:
                offset, vaddr, _, filesz, memsz = (int(m.group(i), 16) for i in range(2, 7))
                flags = m.group(7)
                bits = (1 if "E" in flags else 0) | (2 if "W" in flags else 0) | (4 if "R" in flags else 0)
                record = dict(offset=offset, vaddr=vaddr, filesz=filesz, memsz=memsz, flags=bits,
                              align=int(m.group(8), 16))
                if m.group(1) == "LOAD":
                    self.loads.append(record)
                else:
                    self.tls = record
        self.sections = {}
        for m in re.finditer(r"^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]{16})\s+[0-9a-f]+\s+([0-9a-f]+)", text, re.M):
            self.sections[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
        self.symbols = {}
        for m in re.finditer(r"^\s*\d+:\s+([0-9a-f]{16})\s+(?:0x[0-9a-f]+|\d+)\s+(\w+)\s+(\w+)\s+\w+\s+(\w+)\s+(\S+)$", text, re.M):
            self.symbols[m.group(5)] = dict(value=int(m.group(1), 16), type=m.group(2), defined=m.group(4) != "UND")
        self.relocs = []
        rel = re.compile(r"^([0-9a-f]{16})\s+[0-9a-f]{16}\s+(R_X86_64_\w+)\s+"
                         r"(?:([0-9a-f]{16})\s+(\S+)\s+([+-])\s+([0-9a-f]+)|([0-9a-f]+))$")
        for line in text.splitlines():
            m = rel.match(line.strip())
            if m:
                if m.group(7) is not None:
                    symbol, addend = None, int(m.group(7), 16)
                else:
                    symbol, addend = m.group(4), int(m.group(6), 16) * (-1 if m.group(5) == "-" else 1)
                self.relocs.append(dict(offset=int(m.group(1), 16), type=m.group(2), symbol=symbol, addend=addend))
        if not self.loads or not self.symbols:
            raise AssertionError("readelf shows no program headers or symbols for %s" % path)

    def span(self):
        return max(l["vaddr"] + l["memsz"] for l in self.loads)


class RawBoot:
    """The metadata of a boot file, read at the offsets the format gives."""

    def __init__(self, path):
        self.data = path.read_bytes()
        self.magic = self.data[:8]
        self.format = int(self.magic[7:8])
        q = lambda pos, n=1: list(struct.unpack_from("<%dQ" % n, self.data, pos))  # noqa: E731
        (self.image_size, self.entry, self.segment_count, self.reloc_count, self.import_count) = q(8, 5)
        pos = 48
        self.capabilities = None
        if self.format >= 2:
            self.capabilities = q(48)[0]
            pos = 56
        self.modules, self.binding_count, self.procparam, self.main_tls = [], 0, 0, None
        if self.format in (3, 4):
            self.modules = [q(pos, 6) + [2]]
            self.binding_count, self.procparam = q(pos + 48, 2)
            pos += 64
            if self.format == 4:
                self.main_tls = q(pos, 4)
                pos += 32
        elif self.format == 5:
            self.procparam = q(pos)[0]
            self.main_tls = q(pos + 8, 4)
            count = q(pos + 40)[0]
            self.modules = [q(pos + 48 + 56 * i, 7) for i in range(count)]
            pos += 48 + 56 * count
            self.binding_count = q(pos)[0]
            pos += 8
        self.bindings = [tuple(q(pos + 24 * i, 3)) for i in range(self.binding_count)]
        self.block_end = pos
        self.image = self.data[len(self.data) - self.image_size:]


class GuestBootFiles(unittest.TestCase):
    loaded = {}

    def load(self, name):
        if name not in self.loaded:
            self.loaded[name] = self._load(name)
        return self.loaded[name]

    def _load(self, name):
        boot_path = GUEST_DIR / (name + ".boot")
        if not boot_path.exists():
            self.fail("%s is missing: build the guest programs first" % boot_path)
        return RawBoot(boot_path), dump(boot_path)

    def test_layout_and_header(self):
        for name, (fmt, caps, _, modules) in CASES.items():
            with self.subTest(name):
                raw, dump = self.load(name)
                self.assertEqual(raw.magic, b"PS4BOOT%d" % fmt)
                self.assertEqual(raw.capabilities, caps if fmt >= 2 else None)
                # Behind the format block: bindings, segments, 128-byte names, relocations, image;
                # nothing else.
                expected_size = (raw.block_end + 24 * raw.binding_count + 24 * raw.segment_count
                                 + 128 * raw.import_count + 32 * raw.reloc_count + raw.image_size)
                self.assertEqual(len(raw.data), expected_size)
                self.assertEqual((len(dump["segments"]), len(dump["imports"]), len(dump["relocs"])),
                                 (raw.segment_count, raw.import_count, raw.reloc_count))
                self.assertEqual(dump["runtime_check"], "ok")
                if fmt == 1:
                    self.assertEqual(raw.block_end, 48)  # segments right behind the header

    def test_content_matches_the_elf_objects(self):
        for name, (fmt, _, source, module_files) in CASES.items():
            with self.subTest(name):
                raw, dump = self.load(name)
                main = ReadElf(GUEST_DIR / (name + ".so"))
                modules = [ReadElf(GUEST_DIR / f) for f in module_files]
                self.check(raw, dump, fmt, source, main, modules)

    def check(self, raw, dump, fmt, source, main, modules):
        self.assertEqual(raw.entry, main.entry)
        self.assertEqual(dump["entry"], main.entry)

        # Where each object sits: the program at 0, modules where the format block says.
        placed = [(main, 0, 1)]
        if fmt >= 3:
            self.assertGreaterEqual(len(raw.modules), 1)
        for elf, record in zip(modules, raw.modules):
            base, size, init, tls_address, tls_memsz, tls_filesz, tls_module = record
            self.assertEqual(base % PAGE, 0)
            self.assertGreaterEqual(size, elf.span())
            self.assertEqual(init, base + elf.entry)
            if elf.tls:
                self.assertEqual((tls_address, tls_memsz, tls_filesz, tls_module),
                                 (base + elf.tls["vaddr"], elf.tls["memsz"], elf.tls["filesz"], 2))
            placed.append((elf, base, tls_module))

        # Segments: one per PT_LOAD, start rounded down to a page; formats 3 to 5 without a given
        # module add the stand-in module's single executable page.
        expected = []
        for elf, base, _ in placed:
            for load in elf.loads:
                start = (base + load["vaddr"]) // PAGE * PAGE
                expected.append((start, base + load["vaddr"] + load["memsz"] - start, load["flags"]))
        if fmt >= 3 and not modules:
            base, size, init = raw.modules[0][:3]
            expected.append((base, PAGE, 5))
            self.assertEqual(init, base)
            self.assertEqual(raw.image[init:init + 3], bytes([0x31, 0xC0, 0xC3]))  # returns 0
        got = [(s["address"], s["size"], s["flags"]) for s in dump["segments"]]
        self.assertEqual(sorted(got), sorted(expected))

        # Memory image: every segment's file bytes, except the relocated slots.
        relocated = set()
        for elf, base, _ in placed:
            relocated |= {base + r["offset"] + i for r in elf.relocs for i in range(8)}
            for load in elf.loads:
                start = base + load["vaddr"]
                file_bytes = bytearray(elf.data[load["offset"]:load["offset"] + load["filesz"]])
                image_bytes = bytearray(raw.image[start:start + load["filesz"]])
                for at in relocated:
                    if start <= at < start + load["filesz"]:
                        file_bytes[at - start] = image_bytes[at - start] = 0
                self.assertTrue(file_bytes == image_bytes, "image differs from %s" % elf.path)
                self.assertEqual(raw.image[start + load["filesz"]:start + load["memsz"]],
                                 bytes(load["memsz"] - load["filesz"]))

        # Imports and relocations.
        imports = dump["imports"]
        self.assertEqual(len(set(imports)), len(imports))
        expected_relocs, expected_imports = [], set()
        exports = {}
        for elf, base, _ in placed:
            for sym, info in elf.symbols.items():
                if info["defined"]:
                    exports.setdefault(sym, base + info["value"])
        for elf, base, tls_module in placed:
            for r in elf.relocs:
                target, sym, addend = base + r["offset"], r["symbol"], r["addend"]
                value = struct.unpack_from("<Q", raw.image, target)[0]
                if r["type"] == "R_X86_64_RELATIVE":
                    expected_relocs.append((target, 0, base + addend, 0))
                elif r["type"] in ("R_X86_64_64", "R_X86_64_GLOB_DAT", "R_X86_64_JUMP_SLOT"):
                    addend = addend if r["type"] == "R_X86_64_64" else 0
                    info = elf.symbols[sym]
                    if not info["defined"] and sym in DECLARED:
                        library, is_data = DECLARED[sym]
                        name = "%s#%s" % (nid(sym), library)
                        expected_imports.add(name)
                        self.assertIn(name, imports)
                        expected_relocs.append((target, 2 if is_data else 1, imports.index(name), addend))
                    elif info["defined"]:
                        expected_relocs.append((target, 0, base + info["value"] + addend, 0))
                    else:
                        expected_relocs.append((target, 0, exports[sym] + addend, 0))
                elif r["type"] == "R_X86_64_DTPMOD64":
                    self.assertEqual(value, tls_module)
                elif r["type"] == "R_X86_64_DTPOFF64":
                    self.assertEqual(value, elf.symbols[sym]["value"] + addend)
                elif r["type"] == "R_X86_64_TPOFF64":
                    block = align_up(elf.tls["memsz"], elf.tls["align"] or 16)
                    self.assertEqual(value, (elf.symbols[sym]["value"] + addend - block) % (1 << 64))
                else:
                    self.fail("unexpected relocation %s in %s" % (r["type"], elf.path))
        self.assertEqual(set(imports), expected_imports)
        got = [(r["target"], r["kind"], r["value"], r["addend"]) for r in dump["relocs"]]
        self.assertEqual(sorted(got), sorted(expected_relocs))

        # Native bindings: imports that a linked module defines, at the module's symbol.
        expected_bindings = set()
        for elf, base, _ in placed[1:]:
            for sym, info in elf.symbols.items():
                if info["defined"] and sym in DECLARED:
                    index = imports.index("%s#%s" % (nid(sym), DECLARED[sym][0]))
                    expected_bindings.add((index, base + info["value"], 2 if DECLARED[sym][1] else 1))
        self.assertEqual(set(raw.bindings), expected_bindings)
        if modules:
            self.assertTrue(expected_bindings, "the linked program should bind imports to its module")

        # Process parameters and main TLS (formats with linked modules).
        if fmt >= 3:
            if SDK_VERSION[source] is None:
                self.assertEqual(raw.procparam, 0)
            else:
                address, size = main.sections[".ps4_procparam"]
                self.assertEqual((raw.procparam, size), (address, 64))
                self.assertEqual(struct.unpack_from("<I", raw.image, raw.procparam + 16)[0], SDK_VERSION[source])
        if fmt >= 4:
            tls = main.tls
            expected_tls = [tls["vaddr"], tls["filesz"], tls["memsz"], tls["align"]] if tls else [0, 0, 0, 0]
            self.assertEqual(raw.main_tls, expected_tls)
            if source == "hello.c":
                self.assertIsNotNone(tls, "hello.c is built with a TLS block in formats 4 and 5")

    def test_app0_folder_has_param_sfo(self):
        sfo = GUEST_DIR / "guest_hello_app0.app0" / "sce_sys" / "param.sfo"
        self.assertEqual(dump(sfo), {"ATTRIBUTE": 0, "TITLE": "Vardenne", "TITLE_ID": "TLID40517",
                                            "USER_DEFINED_PARAM_1": 7})

    def test_thread_pointer_load_has_the_redirectable_pattern(self):
        raw, _ = self.load("guest_hello_5")
        self.assertIn(bytes.fromhex("65488b042500000000"), raw.image)


class GuestIsaTableAndPatch(unittest.TestCase):
    """The ISA-rewrite table and patch file written for guest_isa, against objdump and readelf."""

    def setUp(self):
        self.elf = ReadElf(GUEST_DIR / "guest_isa.so")
        self.image = RawBoot(GUEST_DIR / "guest_isa.boot").image

    def test_isa_table_sites_are_the_labelled_instructions(self):
        data = (GUEST_DIR / "guest_isa_table.isa").read_bytes()
        self.assertEqual(data[:8], b"G3ISA1\0\0")
        self.assertEqual(struct.unpack_from("<Q", data, 8)[0], len(self.image))
        self.assertEqual(data[16:48], hashlib.sha256(self.image).digest())
        self.assertEqual(data[16:48].hex(), dump(GUEST_DIR / "guest_isa.boot")["image_sha256"])
        count = struct.unpack_from("<I", data, 48)[0]
        self.assertEqual(len(data), 64 + 64 * count)
        disassembly = subprocess.run(["objdump", "-d", str(self.elf.path)], check=True, capture_output=True,
                                     text=True).stdout
        instructions = {}
        for m in re.finditer(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t(\S+)", disassembly, re.M):
            instructions[int(m.group(1), 16)] = (bytes.fromhex(m.group(2).replace(" ", "")), m.group(3))
        expected = {"isa_tzcnt": (4, "tzcnt"), "isa_lzcnt": (3, "lzcnt"), "isa_andn": (5, "andn"), "isa_movbe": (1, "movbe")}
        sites = {}
        for i in range(count):
            record = data[64 + 64 * i:128 + 64 * i]
            offset, length, kind = struct.unpack_from("<QBB", record)
            sites[offset] = (length, kind, record[32:32 + length])
        self.assertEqual(sorted(sites), sorted(self.elf.symbols[label]["value"] for label in expected))
        for label, (kind, mnemonic) in expected.items():
            with self.subTest(label):
                offset = self.elf.symbols[label]["value"]
                encoding, name = instructions[offset]
                self.assertEqual(name, mnemonic)
                self.assertEqual(sites[offset], (len(encoding), kind, encoding))

    def test_patch_entries(self):
        data = (GUEST_DIR / "guest_isa_patch.patch").read_bytes()
        self.assertEqual(data[:8], b"G3PATCH2")
        base, count = struct.unpack_from("<QQ", data, 8)
        self.assertEqual((base, count), (0x400000, 2))
        entries, pos = [], 24
        for _ in range(count):
            offset, length = struct.unpack_from("<QQ", data, pos)
            entries.append((offset, data[pos + 16:pos + 16 + length]))
            pos += 16 + length
        self.assertEqual(pos, len(data))
        sym = lambda name: self.elf.symbols[name]["value"]  # noqa: E731
        self.assertEqual(entries, [(sym("patch_area"), bytes([1, 2, 3, 4])),
                                   (sym("patched_pointer"), struct.pack("<Q", base + sym("pointer_target") + 8))])
        # The pointer lies on an image-relative relocation of the boot file, the only kind a patch
        # may rebase.
        relocs = dump(GUEST_DIR / "guest_isa.boot")["relocs"]
        self.assertIn((sym("patched_pointer"), 0), [(r["target"], r["kind"]) for r in relocs])


if __name__ == "__main__":
    unittest.main()

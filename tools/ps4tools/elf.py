"""A small reader of x86-64 ELF shared objects: what the boot-file writer needs and no more."""

import struct

PT_LOAD, PT_DYNAMIC, PT_TLS = 1, 2, 7
PF_X, PF_W, PF_R = 1, 2, 4
SHT_SYMTAB, SHT_DYNSYM = 2, 11
SHN_UNDEF = 0
STB_LOCAL, STB_GLOBAL, STB_WEAK = 0, 1, 2
STT_NOTYPE, STT_OBJECT, STT_FUNC, STT_SECTION, STT_FILE, STT_COMMON, STT_TLS = 0, 1, 2, 3, 4, 5, 6
STT_GNU_IFUNC = 10
DT_NULL, DT_RELA, DT_RELASZ, DT_RELAENT, DT_TEXTREL, DT_JMPREL, DT_PLTRELSZ, DT_PLTREL = 0, 7, 8, 9, 22, 23, 2, 20
DT_FLAGS, DF_TEXTREL = 30, 0x4
DT_INIT, DT_INIT_ARRAYSZ, DT_PREINIT_ARRAYSZ = 12, 27, 33

R_X86_64_NONE = 0
R_X86_64_64 = 1
R_X86_64_COPY = 5
R_X86_64_GLOB_DAT = 6
R_X86_64_JUMP_SLOT = 7
R_X86_64_RELATIVE = 8
R_X86_64_DTPMOD64 = 16
R_X86_64_DTPOFF64 = 17
R_X86_64_TPOFF64 = 18
R_X86_64_IRELATIVE = 37

RELOC_NAMES = {
    R_X86_64_NONE: "R_X86_64_NONE", R_X86_64_64: "R_X86_64_64", R_X86_64_COPY: "R_X86_64_COPY",
    R_X86_64_GLOB_DAT: "R_X86_64_GLOB_DAT", R_X86_64_JUMP_SLOT: "R_X86_64_JUMP_SLOT",
    R_X86_64_RELATIVE: "R_X86_64_RELATIVE", R_X86_64_DTPMOD64: "R_X86_64_DTPMOD64",
    R_X86_64_DTPOFF64: "R_X86_64_DTPOFF64", R_X86_64_TPOFF64: "R_X86_64_TPOFF64",
    R_X86_64_IRELATIVE: "R_X86_64_IRELATIVE",
}


class ElfError(Exception):
    pass


class Segment:
    def __init__(self, type_, flags, offset, vaddr, filesz, memsz, align):
        self.type, self.flags, self.offset = type_, flags, offset
        self.vaddr, self.filesz, self.memsz, self.align = vaddr, filesz, memsz, align


class Section:
    def __init__(self, name, type_, flags, addr, offset, size, link, entsize):
        self.name, self.type, self.flags, self.addr = name, type_, flags, addr
        self.offset, self.size, self.link, self.entsize = offset, size, link, entsize


class Symbol:
    def __init__(self, index, name, value, size, info, other, shndx):
        self.index, self.name, self.value, self.size = index, name, value, size
        self.bind, self.type, self.shndx = info >> 4, info & 0xF, shndx

    @property
    def defined(self):
        return self.shndx != SHN_UNDEF


class Reloc:
    def __init__(self, offset, type_, symbol, addend):
        self.offset, self.type, self.symbol, self.addend = offset, type_, symbol, addend


class ElfObject:
    """An x86-64 ELF shared object: its loadable segments, TLS segment, sections, dynamic
    symbols and dynamic relocations."""

    def __init__(self, data, path="<elf>"):
        self.path = path
        self.data = bytes(data)
        self._read_header()
        self._read_segments()
        self._read_sections()
        self._read_dynamic()

    @classmethod
    def from_file(cls, path):
        with open(path, "rb") as f:
            return cls(f.read(), path)

    def _fail(self, text):
        raise ElfError("%s: %s" % (self.path, text))

    def _unpack(self, fmt, offset):
        size = struct.calcsize(fmt)
        if offset < 0 or offset + size > len(self.data):
            self._fail("truncated ELF file")
        return struct.unpack_from(fmt, self.data, offset)

    def _read_header(self):
        if self.data[:4] != b"\x7fELF":
            self._fail("not an ELF file")
        ident = self.data[:16]
        if len(ident) < 16 or ident[4] != 2 or ident[5] != 1:
            self._fail("not a little-endian 64-bit ELF file")
        (self.type, self.machine, _, self.entry, self.phoff, self.shoff, _, _, self.phentsize,
         self.phnum, self.shentsize, self.shnum, self.shstrndx) = self._unpack("<HHIQQQIHHHHHH", 16)
        if self.machine != 62:
            self._fail("not an x86-64 object")
        if self.type != 3:
            self._fail("not a shared object (link with -shared)")

    def _read_segments(self):
        self.segments = []
        for i in range(self.phnum):
            (type_, flags, offset, vaddr, _, filesz, memsz, align) = self._unpack(
                "<IIQQQQQQ", self.phoff + i * self.phentsize)
            self.segments.append(Segment(type_, flags, offset, vaddr, filesz, memsz, align))
        self.loads = [s for s in self.segments if s.type == PT_LOAD and s.memsz > 0]
        if not self.loads:
            self._fail("no loadable segment")
        tls = [s for s in self.segments if s.type == PT_TLS]
        self.tls = tls[0] if tls else None

    def _read_sections(self):
        raw = []
        for i in range(self.shnum):
            raw.append(self._unpack("<IIQQQQIIQQ", self.shoff + i * self.shentsize))
        names = b""
        if raw and self.shstrndx < len(raw):
            off, size = raw[self.shstrndx][4], raw[self.shstrndx][5]
            names = self.data[off:off + size]
        self.sections = []
        for (name, type_, flags, addr, offset, size, link, _, _, entsize) in raw:
            self.sections.append(Section(_cstr(names, name), type_, flags, addr, offset, size, link, entsize))
        self.symbols = self._read_symbols(SHT_DYNSYM)
        self.static_symbols = self._read_symbols(SHT_SYMTAB)

    def _read_symbols(self, type_):
        """The symbols of the first section of a type (dynamic or static symbol table)."""
        tables = [s for s in self.sections if s.type == type_]
        if not tables:
            return []
        table = tables[0]
        if table.link >= len(self.sections):
            self._fail("symbol table without a string table")
        strtab = self.sections[table.link]
        strings = self.data[strtab.offset:strtab.offset + strtab.size]
        symbols = []
        for i in range(table.size // 24):
            (name, info, other, shndx, value, size) = self._unpack("<IBBHQQ", table.offset + i * 24)
            symbols.append(Symbol(i, _cstr(strings, name), value, size, info, other, shndx))
        return symbols

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def section_bytes(self, name):
        s = self.section(name)
        if s is None:
            return None
        if s.type == 8:  # SHT_NOBITS
            return bytes(s.size)
        return self.data[s.offset:s.offset + s.size]

    def file_offset(self, vaddr, size=1):
        for s in self.loads:
            if s.vaddr <= vaddr and vaddr + size <= s.vaddr + s.filesz:
                return s.offset + (vaddr - s.vaddr)
        self._fail("address 0x%x is not in the file image of a loadable segment" % vaddr)

    def _read_dynamic(self):
        self.relocs = []
        self.dynamic = {}
        dyn = [s for s in self.segments if s.type == PT_DYNAMIC]
        if not dyn:
            return
        entries = {}
        for i in range(dyn[0].filesz // 16):
            tag, value = self._unpack("<qQ", dyn[0].offset + i * 16)
            if tag == DT_NULL:
                break
            entries[tag] = value
        self.dynamic = entries
        if DT_TEXTREL in entries or entries.get(DT_FLAGS, 0) & DF_TEXTREL:
            self._fail("relocations in read-only code (compile with -fPIC)")
        tables = []
        if DT_RELA in entries:
            tables.append((entries[DT_RELA], entries.get(DT_RELASZ, 0)))
        if DT_JMPREL in entries:
            if entries.get(DT_PLTREL, DT_RELA) != DT_RELA:
                self._fail("PLT relocations are not RELA")
            tables.append((entries[DT_JMPREL], entries.get(DT_PLTRELSZ, 0)))
        seen = set()
        for addr, size in tables:
            if size == 0 or (addr, size) in seen:
                continue
            seen.add((addr, size))
            base = self.file_offset(addr, size)
            for i in range(size // 24):
                offset, info, addend = self._unpack("<QQq", base + i * 24)
                index = info >> 32
                if index >= len(self.symbols) and index != 0:
                    self._fail("relocation refers to symbol %d beyond the symbol table" % index)
                symbol = self.symbols[index] if index else None
                self.relocs.append(Reloc(offset, info & 0xFFFFFFFF, symbol, addend))

    def has_constructors(self):
        """Whether the object expects a dynamic loader to run initialisers before its entry."""
        d = self.dynamic
        return DT_INIT in d or d.get(DT_INIT_ARRAYSZ, 0) > 0 or d.get(DT_PREINIT_ARRAYSZ, 0) > 0

    def span(self):
        """End of the highest loadable segment (the object's memory size from address 0)."""
        return max(s.vaddr + s.memsz for s in self.loads)

    def memory_image(self):
        """The object's loadable segments laid out from address 0, zero-filled between them."""
        image = bytearray(self.span())
        for s in self.loads:
            if s.filesz > s.memsz:
                self._fail("segment at 0x%x has more file bytes than memory bytes" % s.vaddr)
            if s.offset + s.filesz > len(self.data):
                self._fail("segment at 0x%x runs past the end of the file" % s.vaddr)
            image[s.vaddr:s.vaddr + s.filesz] = self.data[s.offset:s.offset + s.filesz]
        return image


def _cstr(table, offset):
    end = table.find(b"\0", offset)
    if end < 0:
        end = len(table)
    return table[offset:end].decode("utf-8", "replace")

"""The boot file: the prepared form of a guest program that the runtime loads.

All numbers are little-endian unsigned 64-bit. In sequence, without padding:
  header        magic "PS4BOOT1".."PS4BOOT5", image size, entry, segment count, relocation count,
                import count, and (formats 2 to 5) the runtime capabilities
  format block  3: one linked module (base, size, init, tls_address, tls_memsz, tls_filesz; TLS
                   module id 2), native binding count, procparam
                4: as 3, then the main TLS (tls_address, tls_filesz, tls_memsz, tls_align)
                5: procparam, main TLS, module count (1 to 16), that many modules of seven fields
                   (the six above and tls_module), native binding count
  bindings      24 bytes each: import index, image offset inside a linked module, kind (1 function,
                2 data)
  segments      24 bytes each: image offset (page aligned), size, flags (bit 0 execute, 1 write,
                2 read)
  import names  128 bytes each: "NID#library", zero-terminated
  relocations   32 bytes each: target, kind (0 image-relative, 1 function import, 2 data import),
                value (kind 0: image offset; 1 and 2: import index), addend
  memory image  image size bytes; the file ends right behind it
"""

import hashlib
import struct
from dataclasses import dataclass, field

MAGICS = {n: ("PS4BOOT%d" % n).encode("ascii") for n in range(1, 6)}
IMPORT_NAME_SIZE = 128
HOST_PAGE = 0x1000

# Limits the runtime enforces.
MAX_IMAGE_SIZE = 0x20000000
MAX_SEGMENTS = 64
MAX_RELOCATIONS = 1000000
MAX_IMPORTS = 100000
MAX_MODULES = 16
MAX_TLS_SIZE = 0x100000
MAX_TLS_ALIGN = 4096

FLAG_EXECUTE, FLAG_WRITE, FLAG_READ = 1, 2, 4
RELOC_IMAGE, RELOC_FUNCTION, RELOC_DATA = 0, 1, 2
BIND_FUNCTION, BIND_DATA = 1, 2


class BootFileError(Exception):
    pass


@dataclass
class Segment:
    address: int
    size: int
    flags: int


@dataclass
class Reloc:
    target: int
    kind: int
    value: int
    addend: int = 0


@dataclass
class Binding:
    index: int
    offset: int
    kind: int


@dataclass
class Tls:
    address: int = 0
    filesz: int = 0
    memsz: int = 0
    align: int = 0


@dataclass
class LinkedModule:
    base: int
    size: int
    init: int
    tls_address: int = 0
    tls_memsz: int = 0
    tls_filesz: int = 0
    tls_module: int = 0


@dataclass
class BootFile:
    format: int
    image: bytes
    entry: int
    capabilities: int = 0
    segments: list = field(default_factory=list)
    imports: list = field(default_factory=list)
    relocs: list = field(default_factory=list)
    bindings: list = field(default_factory=list)
    modules: list = field(default_factory=list)
    main_tls: Tls = field(default_factory=Tls)
    procparam: int = 0

    # What each format can carry.
    @staticmethod
    def has_capabilities(fmt):
        return fmt >= 2

    @staticmethod
    def has_modules(fmt):
        return fmt >= 3

    @staticmethod
    def has_main_tls(fmt):
        return fmt >= 4


def _q(*values):
    return struct.pack("<%dQ" % len(values), *values)


def serialize(boot):
    """The bytes of a boot file. Fields the format cannot carry must be empty (check() says so)."""
    fmt = boot.format
    if fmt not in MAGICS:
        raise BootFileError("unknown boot file format %r" % fmt)
    out = bytearray(MAGICS[fmt])
    out += _q(len(boot.image), boot.entry, len(boot.segments), len(boot.relocs), len(boot.imports))
    if BootFile.has_capabilities(fmt):
        out += _q(boot.capabilities)
    tls = boot.main_tls
    if fmt in (3, 4):
        if len(boot.modules) != 1:
            raise BootFileError("PS4BOOT%d carries exactly one linked module" % fmt)
        m = boot.modules[0]
        out += _q(m.base, m.size, m.init, m.tls_address, m.tls_memsz, m.tls_filesz)
        out += _q(len(boot.bindings), boot.procparam)
        if fmt == 4:
            out += _q(tls.address, tls.filesz, tls.memsz, tls.align)
    elif fmt == 5:
        out += _q(boot.procparam, tls.address, tls.filesz, tls.memsz, tls.align, len(boot.modules))
        for m in boot.modules:
            out += _q(m.base, m.size, m.init, m.tls_address, m.tls_memsz, m.tls_filesz, m.tls_module)
        out += _q(len(boot.bindings))
    for b in boot.bindings:
        out += _q(b.index, b.offset, b.kind)
    for s in boot.segments:
        out += _q(s.address, s.size, s.flags)
    for name in boot.imports:
        raw = name.encode("ascii") if isinstance(name, str) else bytes(name)
        if len(raw) >= IMPORT_NAME_SIZE:
            raise BootFileError("import name longer than %d characters: %r" % (IMPORT_NAME_SIZE - 1, name))
        out += raw + bytes(IMPORT_NAME_SIZE - len(raw))
    for r in boot.relocs:
        out += _q(r.target, r.kind, r.value, r.addend)
    out += boot.image
    return bytes(out)


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def q(self, count=1):
        end = self.pos + 8 * count
        if end > len(self.data):
            raise BootFileError("truncated boot file")
        values = struct.unpack_from("<%dQ" % count, self.data, self.pos)
        self.pos = end
        return values if count > 1 else values[0]

    def take(self, size):
        if self.pos + size > len(self.data):
            raise BootFileError("truncated boot file")
        chunk = self.data[self.pos:self.pos + size]
        self.pos += size
        return chunk


def parse(data):
    """Reads the structure of a boot file (for dumps); check() applies the runtime's rules."""
    data = bytes(data)
    magic = data[:8]
    fmt = next((n for n, m in MAGICS.items() if m == magic), None)
    if fmt is None:
        raise BootFileError("bad boot file signature")
    r = _Reader(data)
    r.pos = 8
    image_size, entry, nseg, nrel, nimp = r.q(5)
    boot = BootFile(format=fmt, image=b"", entry=entry)
    if BootFile.has_capabilities(fmt):
        boot.capabilities = r.q()
    nbind = 0
    if fmt in (3, 4):
        boot.modules = [LinkedModule(*r.q(6))]
        boot.modules[0].tls_module = 2
        nbind, boot.procparam = r.q(2)
        if fmt == 4:
            boot.main_tls = Tls(*r.q(4))
    elif fmt == 5:
        boot.procparam = r.q()
        boot.main_tls = Tls(*r.q(4))
        count = r.q()
        if not 1 <= count <= MAX_MODULES:
            raise BootFileError("invalid module count")
        boot.modules = [LinkedModule(*r.q(7)) for _ in range(count)]
        nbind = r.q()
    for count, what in ((nseg, MAX_SEGMENTS), (nrel, MAX_RELOCATIONS), (nimp, MAX_IMPORTS), (nbind, MAX_IMPORTS)):
        if count > what:
            raise BootFileError("boot file limits exceeded")
    boot.bindings = [Binding(*r.q(3)) for _ in range(nbind)]
    boot.segments = [Segment(*r.q(3)) for _ in range(nseg)]
    names = []
    for _ in range(nimp):
        raw = r.take(IMPORT_NAME_SIZE)
        end = raw.find(b"\0")
        if end < 0:
            raise BootFileError("unterminated import name")
        names.append(raw[:end].decode("ascii", "replace"))
    boot.imports = names
    boot.relocs = [Reloc(*r.q(4)) for _ in range(nrel)]
    boot.image = r.take(image_size)
    if r.pos != len(data):
        raise BootFileError("incorrect memory image size")
    return boot


def _in_one_segment(boot, start, length, nonempty=False, flag=0):
    for s in boot.segments:
        if nonempty and s.size == 0:
            continue
        if flag and not s.flags & flag:
            continue
        if s.address <= start and length <= s.size and start - s.address <= s.size - length:
            return True
    return False


def check(boot, page_size=HOST_PAGE):
    """The rules the runtime applies when it loads a boot file; raises BootFileError with the
    runtime's own message at the first violation."""
    fmt = boot.format
    size = len(boot.image)

    def fail(text):
        raise BootFileError(text)

    if fmt not in MAGICS:
        fail("bad boot file signature")
    if boot.capabilities > 1 or (boot.capabilities and not BootFile.has_capabilities(fmt)):
        fail("unknown runtime capabilities")
    if not (1 <= size <= MAX_IMAGE_SIZE and boot.entry < size and 1 <= len(boot.segments) <= MAX_SEGMENTS
            and len(boot.relocs) <= MAX_RELOCATIONS and len(boot.imports) <= MAX_IMPORTS):
        fail("boot file limits exceeded")
    if not BootFile.has_modules(fmt) and (boot.modules or boot.bindings or boot.procparam):
        fail("PS4BOOT%d carries no linked modules, native bindings or procparam" % fmt)
    if fmt in (3, 4) and len(boot.modules) != 1:
        fail("PS4BOOT%d carries exactly one linked module" % fmt)
    if fmt == 5 and not 1 <= len(boot.modules) <= MAX_MODULES:
        fail("invalid module count")
    tls = boot.main_tls
    if not BootFile.has_main_tls(fmt) and (tls.address or tls.filesz or tls.memsz or tls.align):
        fail("PS4BOOT%d carries no main TLS" % fmt)
    if BootFile.has_modules(fmt):
        if (tls.filesz > tls.memsz or tls.memsz > MAX_TLS_SIZE or tls.address > size
                or tls.filesz > size - tls.address or tls.align > MAX_TLS_ALIGN
                or (tls.align & (tls.align - 1))):
            fail("invalid eboot TLS metadata")
    for m in boot.modules:
        ok = m.base < size and 1 <= m.size <= size - m.base and m.base <= m.init < m.base + m.size
        if ok and fmt in (3, 4) and m.tls_module != 2:
            ok = False
        if ok and m.tls_module:
            ok = (m.tls_address < size and m.tls_memsz <= size - m.tls_address and m.tls_memsz <= MAX_TLS_SIZE
                  and m.tls_module <= 7 and m.tls_module != 1 and m.tls_filesz <= m.tls_memsz)
        if not ok:
            fail("invalid linked module metadata")
    if len(boot.bindings) > len(boot.imports):
        fail("invalid binding count")
    bound = set()
    for b in boot.bindings:
        inside = any(m.base <= b.offset < m.base + m.size for m in boot.modules)
        if not inside or b.index >= len(boot.imports) or b.kind not in (1, 2) or b.index in bound:
            fail("invalid native binding")
        bound.add(b.index)
    for s in boot.segments:
        if s.address > size or s.size > size - s.address or s.address % page_size or s.flags > 7:
            fail("bad segment")
    for name in boot.imports:
        if len(name.encode("ascii")) >= IMPORT_NAME_SIZE:
            fail("unterminated import name")
    for r in boot.relocs:
        ok = _in_one_segment(boot, r.target, 8) and r.kind <= 2 and r.addend < page_size
        if ok and r.kind in (1, 2) and r.value >= len(boot.imports):
            ok = False
        if ok and r.kind in (0, 1) and r.addend != 0:
            ok = False
        if not ok:
            fail("bad relocation")
    if boot.modules:
        for m in boot.modules:
            if not _in_one_segment(boot, m.init, 1, nonempty=True):
                fail("unmapped module metadata")
            if m.tls_module and not _in_one_segment(boot, m.tls_address, m.tls_memsz):
                fail("unmapped module metadata")
        if not _in_one_segment(boot, boot.procparam, 64):
            fail("unmapped procparam")
    for b in boot.bindings:
        if not _in_one_segment(boot, b.offset, 1, nonempty=True):
            fail("unmapped native export")
        if b.kind == BIND_FUNCTION and not _in_one_segment(boot, b.offset, 1, nonempty=True, flag=FLAG_EXECUTE):
            fail("native function is not executable")
    if not _in_one_segment(boot, boot.entry, 1, nonempty=True, flag=FLAG_EXECUTE):
        fail("entry is not executable")
    for m in boot.modules:
        if not _in_one_segment(boot, m.init, 1, nonempty=True, flag=FLAG_EXECUTE):
            fail("module init is not executable")


def flag_text(flags):
    return ("r" if flags & FLAG_READ else "-") + ("w" if flags & FLAG_WRITE else "-") + ("x" if flags & FLAG_EXECUTE else "-")


RELOC_KIND_NAMES = {RELOC_IMAGE: "image", RELOC_FUNCTION: "function", RELOC_DATA: "data"}
BIND_KIND_NAMES = {BIND_FUNCTION: "function", BIND_DATA: "data"}


def dump_lines(boot):
    """A readable account of a boot file, one fact per line."""
    fmt = boot.format
    lines = ["format PS4BOOT%d" % fmt,
             "image_size 0x%x" % len(boot.image),
             "image_sha256 %s" % hashlib.sha256(boot.image).hexdigest(),
             "entry 0x%x" % boot.entry]
    if BootFile.has_capabilities(fmt):
        lines.append("capabilities %d" % boot.capabilities)
    if BootFile.has_modules(fmt):
        lines.append("procparam 0x%x" % boot.procparam)
    if BootFile.has_main_tls(fmt):
        t = boot.main_tls
        lines.append("main_tls address=0x%x filesz=0x%x memsz=0x%x align=0x%x" % (t.address, t.filesz, t.memsz, t.align))
    for i, m in enumerate(boot.modules):
        lines.append("module %d base=0x%x size=0x%x init=0x%x tls_address=0x%x tls_memsz=0x%x tls_filesz=0x%x tls_module=%d"
                     % (i, m.base, m.size, m.init, m.tls_address, m.tls_memsz, m.tls_filesz, m.tls_module))
    for b in boot.bindings:
        name = boot.imports[b.index] if b.index < len(boot.imports) else "?"
        lines.append("binding import=%d offset=0x%x kind=%s %s"
                     % (b.index, b.offset, BIND_KIND_NAMES.get(b.kind, str(b.kind)), name))
    for i, s in enumerate(boot.segments):
        lines.append("segment %d address=0x%x size=0x%x flags=%s" % (i, s.address, s.size, flag_text(s.flags)))
    for i, name in enumerate(boot.imports):
        lines.append("import %d %s" % (i, name))
    for r in boot.relocs:
        text = "reloc target=0x%x kind=%s" % (r.target, RELOC_KIND_NAMES.get(r.kind, str(r.kind)))
        if r.kind == RELOC_IMAGE:
            text += " value=0x%x" % r.value
        else:
            name = boot.imports[r.value] if r.value < len(boot.imports) else "?"
            text += " import=%d %s" % (r.value, name)
        lines.append(text + " addend=0x%x" % r.addend)
    return lines


def to_json(boot):
    """A plain-data form of a boot file, for scripts and tests."""
    return {
        "format": boot.format,
        "image_size": len(boot.image),
        "image_sha256": hashlib.sha256(boot.image).hexdigest(),
        "entry": boot.entry,
        "capabilities": boot.capabilities,
        "procparam": boot.procparam,
        "main_tls": vars(boot.main_tls).copy(),
        "modules": [vars(m).copy() for m in boot.modules],
        "bindings": [vars(b).copy() for b in boot.bindings],
        "segments": [vars(s).copy() for s in boot.segments],
        "imports": list(boot.imports),
        "relocs": [vars(r).copy() for r in boot.relocs],
    }

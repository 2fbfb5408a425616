"""Turns position-independent x86-64 shared objects built by gcc into a boot file.

The main object is placed at image offset 0; each linked module follows at the next 16 KiB
boundary. Every PT_LOAD becomes a segment (its start rounded down to a host page). Symbols that a
program takes from platform libraries are declared in its ".ps4_imports" section (see
tests/guest/ps4_guest.h); relocations against them become function or data imports named
"NID#library". Everything else is linked here: references between the objects, image-relative
pointers, and TLS module ids and offsets are resolved into the image or into image-relative
relocations. An import that a linked module defines gets a native binding. Formats 3 to 5 need
a linked module; when none is given, an empty one whose initialiser returns 0 stands in.
"""

import struct

from . import elf
from . import nid as nidlib
from .bootfile import (BootFile, Binding, LinkedModule, Reloc, Segment, Tls, HOST_PAGE,
                       RELOC_IMAGE, RELOC_FUNCTION, RELOC_DATA, MAX_MODULES, FLAG_READ, FLAG_EXECUTE)

IMPORTS_SECTION = ".ps4_imports"
PROCPARAM_SECTION = ".ps4_procparam"
MODULE_ALIGN = 0x4000
MAIN_TLS_MODULE = 1
IMPORT_KINDS = {1: RELOC_FUNCTION, 2: RELOC_DATA}
EMPTY_MODULE_CODE = bytes([0x31, 0xC0, 0xC3])  # xor eax, eax; ret


class BuildError(Exception):
    pass


def _align_up(value, align):
    return (value + align - 1) // align * align


def read_import_records(obj):
    """The import declarations of an object: {C symbol: (kind, import name)}."""
    raw = obj.section_bytes(IMPORTS_SECTION) or b""
    records = {}
    pos = 0
    while pos < len(raw):
        kind = raw[pos]
        pos += 1
        fields = []
        for _ in range(3):
            end = raw.find(b"\0", pos)
            if end < 0:
                raise BuildError("%s: truncated record in %s" % (obj.path, IMPORTS_SECTION))
            fields.append(raw[pos:end].decode("utf-8"))
            pos = end + 1
        symbol, library, given_nid = fields
        if kind not in IMPORT_KINDS or not symbol or not library:
            raise BuildError("%s: malformed import record for %r" % (obj.path, symbol))
        name = "%s#%s" % (given_nid or nidlib.nid(symbol), library)
        entry = (IMPORT_KINDS[kind], name)
        if records.get(symbol, entry) != entry:
            raise BuildError("%s: %s is declared as two different imports: %s and %s"
                             % (obj.path, symbol, records[symbol][1], name))
        records[symbol] = entry
    return records


class _Placed:
    """An object placed in the image at a base offset."""

    def __init__(self, obj, base, tls_module):
        self.obj = obj
        self.base = base
        self.tls_module = tls_module
        self.imports = read_import_records(obj)
        self.exports = {s.name: s for s in obj.symbols
                        if s.defined and s.bind in (elf.STB_GLOBAL, elf.STB_WEAK) and s.name}


def build(main_path, module_paths=(), fmt=5, capabilities=None, bind_natives=True):
    """Builds the BootFile of a main object and its linked modules."""
    if fmt not in range(1, 6):
        raise BuildError("format must be 1 to 5")
    if capabilities is None:
        capabilities = 1 if BootFile.has_capabilities(fmt) else 0
    if capabilities not in (0, 1):
        raise BuildError("capabilities must be 0 or 1")
    if capabilities and not BootFile.has_capabilities(fmt):
        raise BuildError("PS4BOOT1 carries no capabilities")
    if not BootFile.has_modules(fmt) and module_paths:
        raise BuildError("PS4BOOT%d carries no linked modules" % fmt)
    if fmt in (3, 4) and len(module_paths) > 1:
        raise BuildError("PS4BOOT%d carries one linked module" % fmt)
    if len(module_paths) > MAX_MODULES:
        raise BuildError("PS4BOOT5 carries at most %d linked modules" % MAX_MODULES)

    objects = [elf.ElfObject.from_file(path) for path in [main_path] + list(module_paths)]
    for obj in objects:
        if obj.has_constructors():
            raise BuildError("%s has initialisers (constructors) that nothing would run; call them from "
                             "the entry point instead" % obj.path)
    main = objects[0]
    if main.tls is not None and not BootFile.has_main_tls(fmt):
        raise BuildError("%s has a TLS segment, which PS4BOOT%d cannot describe (use format 4 or 5)" % (main_path, fmt))
    placed = [_Placed(main, 0, MAIN_TLS_MODULE)]
    end = _align_up(main.span(), MODULE_ALIGN)
    next_tls = 2
    for obj in objects[1:]:
        tls_id = 0
        if obj.tls is not None or fmt in (3, 4):
            tls_id = next_tls
            next_tls += 1
            if tls_id > 7:
                raise BuildError("more than six linked modules with TLS")
        placed.append(_Placed(obj, end, tls_id))
        end = _align_up(end + obj.span(), MODULE_ALIGN)
    # Formats 3 to 5 carry at least one linked module: without one, an empty module whose
    # initialiser returns 0 stands in.
    empty_module = BootFile.has_modules(fmt) and not module_paths
    image_end = max(p.base + p.obj.span() for p in placed)
    if empty_module:
        image_end = end + HOST_PAGE
    image_size = _align_up(image_end, HOST_PAGE)
    image = bytearray(image_size)
    segments = []
    if empty_module:
        image[end:end + len(EMPTY_MODULE_CODE)] = EMPTY_MODULE_CODE
        segments.append(Segment(end, HOST_PAGE, FLAG_READ | FLAG_EXECUTE))
    for p in placed:
        image[p.base:p.base + p.obj.span()] = p.obj.memory_image()
        for s in p.obj.loads:
            start = (p.base + s.vaddr) // HOST_PAGE * HOST_PAGE
            segments.append(Segment(start, p.base + s.vaddr + s.memsz - start, s.flags & 7))
    segments.sort(key=lambda s: s.address)
    for a, b in zip(segments, segments[1:]):
        if _align_up(a.address + a.size, HOST_PAGE) > b.address:
            raise BuildError("segments at 0x%x and 0x%x share a page; link with -z max-page-size=0x4000"
                             % (a.address, b.address))

    boot = BootFile(format=fmt, image=b"", entry=main.entry, capabilities=capabilities, segments=segments)
    import_index = {}

    def use_import(name):
        if name not in import_index:
            import_index[name] = len(boot.imports)
            boot.imports.append(name)
        return import_index[name]

    import_kinds = {}
    for p in placed:
        _link(p, placed, image, boot, use_import, import_kinds)

    if main.tls is not None:
        boot.main_tls = Tls(main.tls.vaddr, main.tls.filesz, main.tls.memsz, main.tls.align)
    if BootFile.has_modules(fmt):
        boot.procparam = _procparam(main)
        for p in placed[1:]:
            init = p.base + p.obj.entry
            if p.tls_module and p.obj.tls is not None:
                t = p.obj.tls
                module = LinkedModule(p.base, _align_up(p.obj.span(), HOST_PAGE), init,
                                      p.base + t.vaddr, t.memsz, t.filesz, p.tls_module)
            else:
                # A module without TLS; formats 3 and 4 still give it id 2, with an empty block at
                # the module's start.
                module = LinkedModule(p.base, _align_up(p.obj.span(), HOST_PAGE), init, p.base if p.tls_module else 0,
                                      0, 0, p.tls_module)
            boot.modules.append(module)
        if empty_module:
            tls_id = 2 if fmt in (3, 4) else 0
            boot.modules.append(LinkedModule(end, HOST_PAGE, end, end if tls_id else 0, 0, 0, tls_id))
        if bind_natives:
            boot.bindings = _native_bindings(placed, boot, import_kinds)
    boot.image = bytes(image)
    return boot


def _procparam(main):
    section = main.section(PROCPARAM_SECTION)
    if section is None:
        return 0
    if section.size < 64:
        raise BuildError("%s: %s is shorter than 64 bytes" % (main.path, PROCPARAM_SECTION))
    return section.addr


def _tls_offset_size(obj):
    # The main executable's TLS block lies right below the thread control block, its size
    # rounded up to the block's alignment (16 when none is given).
    align = obj.tls.align or 16
    return _align_up(obj.tls.memsz, align)


def _link(p, placed, image, boot, use_import, import_kinds):
    obj = p.obj

    def put(offset, value):
        struct.pack_into("<Q", image, offset, value & 0xFFFFFFFFFFFFFFFF)

    def find_definition(symbol):
        if symbol.defined:
            return p, symbol
        for other in placed:
            found = other.exports.get(symbol.name)
            if found is not None and found.type != elf.STT_TLS:
                return other, found
        return None, None

    for r in obj.relocs:
        target = p.base + r.offset
        sym = r.symbol
        where = "%s: %s at 0x%x" % (obj.path, elf.RELOC_NAMES.get(r.type, "relocation %d" % r.type), r.offset)
        if r.type == elf.R_X86_64_NONE:
            continue
        if r.type == elf.R_X86_64_RELATIVE:
            boot.relocs.append(Reloc(target, RELOC_IMAGE, p.base + r.addend, 0))
            continue
        if r.type in (elf.R_X86_64_64, elf.R_X86_64_GLOB_DAT, elf.R_X86_64_JUMP_SLOT):
            addend = r.addend if r.type == elf.R_X86_64_64 else 0
            if sym is None:
                raise BuildError("%s has no symbol" % where)
            if sym.type == elf.STT_GNU_IFUNC:
                raise BuildError("%s: indirect function %s is not supported" % (where, sym.name))
            declared = p.imports.get(sym.name) if not sym.defined else None
            if declared is not None:
                kind, name = declared
                if r.type == elf.R_X86_64_JUMP_SLOT and kind != RELOC_FUNCTION:
                    raise BuildError("%s: %s is declared as data but called" % (where, sym.name))
                if kind == RELOC_FUNCTION and addend:
                    raise BuildError("%s: function import %s with an addend" % (where, sym.name))
                if kind == RELOC_DATA and not 0 <= addend < HOST_PAGE:
                    raise BuildError("%s: data import %s with addend %d" % (where, sym.name, addend))
                index = use_import(name)
                if import_kinds.setdefault(index, kind) != kind:
                    raise BuildError("%s: %s is used both as a function and as data" % (where, name))
                boot.relocs.append(Reloc(target, kind, index, addend))
                put(target, 0)
                continue
            owner, definition = find_definition(sym)
            if definition is not None:
                boot.relocs.append(Reloc(target, RELOC_IMAGE, owner.base + definition.value + addend, 0))
                continue
            if sym.bind == elf.STB_WEAK:
                put(target, 0)  # an absent weak symbol reads as null
                continue
            raise BuildError("%s: undefined symbol %s is not declared as an import (PS4_IMPORT_FUNCTION "
                             "or PS4_IMPORT_DATA)" % (where, sym.name))
        if r.type == elf.R_X86_64_DTPMOD64:
            if sym is not None and not sym.defined:
                raise BuildError("%s: TLS symbol %s of another module" % (where, sym.name))
            if not p.tls_module:
                raise BuildError("%s: TLS module id of an object without TLS" % where)
            put(target, p.tls_module)
            continue
        if r.type == elf.R_X86_64_DTPOFF64:
            put(target, (sym.value if sym is not None else 0) + r.addend)
            continue
        if r.type == elf.R_X86_64_TPOFF64:
            if p.base != 0 or obj.tls is None or (sym is not None and not sym.defined):
                raise BuildError("%s: static TLS offsets exist only for the main program's own TLS" % where)
            put(target, (sym.value if sym is not None else 0) + r.addend - _tls_offset_size(obj))
            continue
        raise BuildError("%s: unsupported relocation type" % where)


def _native_bindings(placed, boot, import_kinds):
    """Bindings for the imports that a linked module defines, looked up by NID."""
    by_nid = {}
    for p in placed[1:]:
        for name, sym in p.exports.items():
            if sym.type in (elf.STT_TLS, elf.STT_GNU_IFUNC):
                continue
            by_nid.setdefault(nidlib.nid(name), (p, sym))
    bindings = []
    for index, name in enumerate(boot.imports):
        found = by_nid.get(name.split("#", 1)[0])
        if found is None:
            continue
        p, sym = found
        kind = import_kinds[index]
        wanted = {RELOC_FUNCTION: elf.STT_FUNC, RELOC_DATA: elf.STT_OBJECT}[kind]
        if sym.type not in (wanted, elf.STT_NOTYPE):
            raise BuildError("import %s is %s in the program but %s in %s" % (
                name, "a function" if kind == RELOC_FUNCTION else "data",
                "a function" if sym.type == elf.STT_FUNC else "data", p.obj.path))
        bindings.append(Binding(index, p.base + sym.value, kind))
    return bindings

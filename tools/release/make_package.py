#!/usr/bin/env python3
"""Release packages for the launcher's updater, written with Python's own zipfile, hashlib and
json (independent of the launcher's reader).

  make_package.py package OUT.zip [--payload-mib N]
      a good package: every required file, the four programs marked 0755, the runtime receipt
      "bin/runtime-build.json" and "package-manifest.json"; with --payload-mib, one more file
      "bin/payload.bin" streamed into the archive, which then holds about N MiB.
      Prints the release identity as JSON: {"size", "sha256", "source_revision",
      "runtime_sha256", "manifest_sha256"}.
  make_package.py fixtures DIR
      every variant below as DIR/NAME.zip, and DIR/index.json mapping each NAME to
      {"archive": FILE, "identity": IDENTITY}.

Variants: a good package and ones broken in one way each (names with "..", a leading "/",
backslashes or "C:", link and pipe entries, other roots, letter-case aliases, 10,001 entries,
declared sizes at and beyond the limits, a wrong CRC, manifest faults); and two releases of one
installation, "release_1" and its update "release_2" (also as "release_2_msdos", with MS-DOS
attributes instead of Unix modes, as Windows zip tools write them), whose programs are shell scripts that
print their name and release and record how they were started (see `script`). The update changes the three programs and the page, adds a file
in a new folder and removes two files; the runtime, the licence and the other files stay. Sizes are declared by
rewriting the size fields of the local and central headers after the archive is written.
"""

import argparse
import hashlib
import json
import os
import random
import struct
import sys
import warnings
import zipfile

ROOT = "Vardenne/"
SOURCE_REVISION = "0123456789abcdef0123456789abcdef01234567"
# The source revision of "release_2", built a month after the others.
UPDATE_REVISION = "fedcba9876543210fedcba9876543210fedcba98"
GIB = 1 << 30
MIB = 1 << 20
PROGRAMS = ["Vardenne.exe", "Play Vardenne.exe", "bin/vardenne-worker.exe", "bin/vardenne-runtime.exe"]

S_IFDIR, S_IFREG, S_IFLNK, S_IFIFO = 0o040000, 0o100000, 0o120000, 0o010000
UNIX, MSDOS = 3, 0


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Entry:
    def __init__(self, name, data=b"", mode=S_IFREG | 0o644, system=UNIX, compress=zipfile.ZIP_DEFLATED):
        self.name = name
        self.data = data
        self.mode = mode
        self.system = system
        self.compress = compress

    def info(self):
        info = zipfile.ZipInfo(self.name, date_time=(2024, 5, 1, 12, 0, 0))
        info.create_system = self.system
        if self.system == UNIX:
            info.external_attr = self.mode << 16 | (0x10 if self.mode & S_IFDIR else 0)
        else:
            info.external_attr = 0x10 if self.name.endswith("/") else 0x20
        info.compress_type = zipfile.ZIP_STORED if self.name.endswith("/") else self.compress
        return info


class Package:
    """A package's entries in archive order and its manifest, computed when written."""

    def __init__(self):
        self.runtime = b"MZ vardenne-runtime.exe: the native game runtime\n"
        self.entries = [
            Entry(ROOT, mode=S_IFDIR | 0o755),
            Entry(ROOT + "Vardenne.exe", b"MZ Vardenne.exe: the launcher\n", S_IFREG | 0o755),
            Entry(ROOT + "Play Vardenne.exe", b"MZ Play Vardenne.exe: direct play\n", S_IFREG | 0o755),
            Entry(ROOT + "LICENSE", b"Vardenne licence text\n"),
            Entry(ROOT + "QUICKSTART.txt", b"Start Vardenne.exe.\n"),
            Entry(ROOT + "bin/", mode=S_IFDIR | 0o755),
            Entry(ROOT + "bin/vardenne-worker.exe", b"MZ vardenne-worker.exe\n" * 40, S_IFREG | 0o755),
            Entry(ROOT + "bin/vardenne-runtime.exe", self.runtime, S_IFREG | 0o755),
            Entry(ROOT + "bin/vardenne_fsr3.dll", bytes(range(256)) * 16),
            Entry(ROOT + "_internal/page/index.html", b"<!doctype html><title>Vardenne</title>\n"),
            Entry(ROOT + "notices/THIRD-PARTY.txt", b"notices\n", compress=zipfile.ZIP_STORED),
        ]
        self.receipt = {"game_profile": "vardenne", "runtime_abi": "vardenne-native-1",
                        "runtime_sha256": sha256(self.runtime)}
        self.manifest = {
            "product": "Vardenne",
            "launcher": "Quill / Lantern v2.4.1",
            "update_abi": "vardenne-update-2",
            "source_revision": SOURCE_REVISION,
            "source_dirty": False,
            "runtime_sha256": sha256(self.runtime),
            "runtime_build": dict(self.receipt),
            "built_utc": "2024-05-01T12:00:00Z",
        }
        self.identity_runtime = sha256(self.runtime)
        self.manifest_prefix = b""      # written before the encoded manifest
        self.manifest_pad_to = None     # pads the encoded manifest with spaces to this length
        self.listed = None              # edits the manifest's file list: fn(list) -> list
        self.unlisted = set()           # entries left out of the manifest
        self.declared = {}              # entry name -> uncompressed size written into its headers
        self.bad_crc = set()            # entry names whose CRC-32 is written wrong
        self.payload_mib = 0
        self.system = UNIX              # the host system of the receipt's and manifest's entries

    def add(self, *entries):
        self.entries.extend(entries)

    def remove(self, name):
        self.entries = [e for e in self.entries if e.name != name]

    def file_entries(self):
        return [e for e in self.entries if not e.name.endswith("/") and e.name.startswith(ROOT)]

    def write(self, out_path):
        """Writes the archive; returns the manifest's bytes."""
        receipt = (json.dumps(self.receipt, indent=2) + "\n").encode()
        entries = list(self.entries)
        if not any(e.name == ROOT + "bin/runtime-build.json" for e in entries):
            entries.append(Entry(ROOT + "bin/runtime-build.json", receipt, system=self.system))
        payload_digest = None
        with zipfile.ZipFile(out_path, "w") as zf:
            for e in entries:
                zf.writestr(e.info(), e.data)
            if self.payload_mib:
                payload_digest = write_payload(zf, ROOT + "bin/payload.bin", self.payload_mib)
            files = [{"path": e.name[len(ROOT):], "sha256": sha256(e.data)}
                     for e in entries
                     if not e.name.endswith("/") and e.name.startswith(ROOT) and e.name not in self.unlisted]
            if payload_digest:
                files.append({"path": "bin/payload.bin", "sha256": payload_digest})
            files.sort(key=lambda f: f["path"])
            if self.listed:
                files = self.listed(files)
            doc = dict(self.manifest)
            doc["files"] = files
            manifest = self.manifest_prefix + json.dumps(doc, indent=2).encode() + b"\n"
            if self.manifest_pad_to:
                manifest = manifest[:-1] + b" " * (self.manifest_pad_to - len(manifest)) + b"\n"
            if "no-manifest" not in self.unlisted:
                zf.writestr(Entry(ROOT + "package-manifest.json", manifest, system=self.system).info(), manifest)
        if self.declared or self.bad_crc:
            rewrite_headers(out_path, self.declared, self.bad_crc)
        return manifest


def write_payload(zf, name, mib):
    """Streams one entry that compresses to about `mib` MiB: random blocks, with every eighth
    block repeated text that compresses to almost nothing."""
    rng = random.Random(7)
    digest = hashlib.sha256()
    info = Entry(name).info()
    info.compress_type = zipfile.ZIP_DEFLATED
    try:
        info.compress_level = 1  # Python 3.13 and later
    except AttributeError:
        info._compresslevel = 1
    text = b"Vardenne payload: compressible text that repeats. " * 1400
    with zf.open(info, "w", force_zip64=True) as out:
        for i in range(mib * 16 * 8 // 7):
            block = rng.randbytes(64 * 1024) if i % 8 != 7 else text[:64 * 1024]
            out.write(block)
            digest.update(block)
    return digest.hexdigest()


def rewrite_headers(path, declared, bad_crc):
    """Rewrites the declared uncompressed size and the CRC-32 of entries, in the central
    directory and in the local headers alike."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        end = data.rfind(b"PK\x05\x06")
        count, = struct.unpack_from("<H", data, end + 10)
        pos, = struct.unpack_from("<I", data, end + 16)
        for _ in range(count):
            assert data[pos:pos + 4] == b"PK\x01\x02"
            name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, pos + 28)
            local, = struct.unpack_from("<I", data, pos + 42)
            name = data[pos + 46:pos + 46 + name_len].decode("utf-8", "surrogateescape")
            if name in declared:
                struct.pack_into("<I", data, pos + 24, declared[name])
                struct.pack_into("<I", data, local + 22, declared[name])
            if name in bad_crc:
                crc, = struct.unpack_from("<I", data, pos + 16)
                struct.pack_into("<I", data, pos + 16, crc ^ 0x5A5A5A5A)
                struct.pack_into("<I", data, local + 14, crc ^ 0x5A5A5A5A)
            pos += 46 + name_len + extra_len + comment_len
        f.seek(0)
        f.write(data)


def identity_of(path, pkg, manifest):
    with open(path, "rb") as f:
        digest = hashlib.file_digest(f, "sha256").hexdigest()
    return {"size": os.path.getsize(path), "sha256": digest, "source_revision": pkg.manifest["source_revision"],
            "runtime_sha256": pkg.identity_runtime, "manifest_sha256": sha256(manifest)}


# ---- Variants: each changes a good package in one way ----

def evil(name):
    """An entry that would land outside the stage if its name were followed."""
    def variant(p):
        p.add(Entry(name, b"escaped\n"))
    return variant


def symlink_entry(p):
    p.add(Entry(ROOT + "bin/escape", b"../../../../../../tmp", S_IFLNK | 0o777))


def fifo_entry(p):
    p.add(Entry(ROOT + "bin/pipe", b"", S_IFIFO | 0o644))


def top_level(p):
    p.add(Entry("Vardenne.exe", b"MZ\n"))


def case_alias(p):
    p.add(Entry(ROOT + "bin/Sub/a.txt", b"a"), Entry(ROOT + "bin/sub/b.txt", b"b"))


def case_alias_file(p):
    p.add(Entry(ROOT + "bin/a.txt", b"a"), Entry(ROOT + "bin/A.txt", b"b"))


def case_alias_outside(p):
    # "BIN" is no folder the package owns, whatever the letter case of "bin" before it.
    p.add(Entry(ROOT + "bin/a.txt", b"a"), Entry(ROOT + "BIN/b.txt", b"b"))


def duplicate_path(p):
    p.add(Entry(ROOT + "bin/x", b"first"), Entry(ROOT + "bin/x", b"second"))


def too_many_entries(p):
    # 10,001 entries with the receipt and the manifest, which are added when it is written.
    extra = 10001 - len(p.entries) - 2
    p.add(*(Entry(ROOT + "_internal/many/f%05d" % i, b"", compress=zipfile.ZIP_STORED) for i in range(extra)))


def declared(sizes):
    """Extra files, left out of the manifest, whose headers declare the given sizes."""
    def variant(p):
        for i, size in enumerate(sizes):
            name = ROOT + "_internal/large-%d.bin" % i
            p.add(Entry(name, b"small", compress=zipfile.ZIP_STORED))
            p.unlisted.add(name)
            p.declared[name] = size
    return variant


def bad_crc(p):
    p.bad_crc.add(ROOT + "bin/vardenne-worker.exe")


def size_lie(p):
    name = ROOT + "notices/THIRD-PARTY.txt"
    p.declared[name] = len(b"notices\n") + 1


def msdos_hosts(p):
    p.system = MSDOS
    for e in p.entries:
        e.system = MSDOS


def bom_manifest(p):
    p.manifest_prefix = b"\xef\xbb\xbf"


def manifest_at_limit(p):
    p.manifest_pad_to = 4 * MIB


def manifest_too_large(p):
    p.manifest_pad_to = 4 * MIB + 1


def no_manifest(p):
    p.unlisted.add("no-manifest")


def lists_absent(p):
    p.listed = lambda files: sorted(files + [{"path": "bin/ghost.dll", "sha256": sha256(b"ghost")}],
                                    key=lambda f: f["path"])


def unmanifested(p):
    p.add(Entry(ROOT + "bin/extra.dll", b"extra"))
    p.unlisted.add(ROOT + "bin/extra.dll")


def lists_itself(p):
    p.listed = lambda files: files + [{"path": "package-manifest.json", "sha256": sha256(b"")}]


def lists_twice(p):
    p.listed = lambda files: files + [{"path": "LICENSE", "sha256": sha256(b"Vardenne licence text\n")}]


def upper_case_digest(p):
    def edit(files):
        for f in files:
            if f["path"] == "bin/vardenne-worker.exe":
                f["sha256"] = f["sha256"].upper()
        return files
    p.listed = edit


def tampered(p):
    for e in p.entries:
        if e.name == ROOT + "bin/vardenne_fsr3.dll":
            e.data = e.data[:-1] + b"\x00"
    def edit(files):
        for f in files:
            if f["path"] == "bin/vardenne_fsr3.dll":
                f["sha256"] = sha256(bytes(range(256)) * 16)
        return files
    p.listed = edit


def missing_required(p):
    p.remove(ROOT + "Play Vardenne.exe")


def runtime_differs(p):
    # The manifest and the receipt name the release's runtime, but the runtime in the archive
    # (and its manifest entry) is another.
    for e in p.entries:
        if e.name == ROOT + "bin/vardenne-runtime.exe":
            e.data = b"MZ another runtime\n"


def receipt_differs(p):
    p.receipt = dict(p.receipt, runtime_abi="vardenne-native-2")


def dirty(p):
    p.manifest["source_dirty"] = True


def dirty_missing(p):
    del p.manifest["source_dirty"]


def script(name, release):
    """A program of a release: prints its name and release and, where VARDENNE_TEST_LAUNCHES names
    a file, adds a line there: "release N in FOLDER: NAME ARG...", its working folder and arguments.
    The worker program instead runs the program that VARDENNE_TEST_WORKER names, when it is set,
    with its own arguments (the launcher's tests put a stand-in worker there)."""
    worker = ('if [ -n "$VARDENNE_TEST_WORKER" ]; then exec "$VARDENNE_TEST_WORKER" "$@"; fi\n'
              if name == "bin/vardenne-worker.exe" else "")
    return ("#!/bin/sh\n" + worker +
            "echo '%s %d'\n"
            "if [ -n \"$VARDENNE_TEST_LAUNCHES\" ]; then\n"
            "  line='release %d in '\"$(pwd)\"': %s'\n"
            "  for arg in \"$@\"; do line=\"$line $arg\"; done\n"
            "  printf '%%s\\n' \"$line\" >>\"$VARDENNE_TEST_LAUNCHES\"\n"
            "fi\n" % (name, release, release, name)).encode()


def release_1(p):
    for e in p.entries:
        name = e.name[len(ROOT):]
        if name in PROGRAMS and name != "bin/vardenne-runtime.exe":
            e.data = script(name, 1)
    p.add(Entry(ROOT + "notices/OLD-NOTICE.txt", b"an old notice\n"))


def release_2(p):
    for e in p.entries:
        name = e.name[len(ROOT):]
        if name in PROGRAMS and name != "bin/vardenne-runtime.exe":
            e.data = script(name, 2)
        elif name == "_internal/page/index.html":
            e.data = b"<!doctype html><title>Vardenne 2</title>\n"
    p.remove(ROOT + "QUICKSTART.txt")
    p.add(Entry(ROOT + "_internal/lang/fr.json", b'{"play": "Jouer"}\n'))
    p.manifest["launcher"] = "Quill / Lantern v2.5.0"
    p.manifest["source_revision"] = UPDATE_REVISION
    p.manifest["built_utc"] = "2024-06-01T12:00:00Z"


VARIANTS = {
    "good": lambda p: None,
    "bom_manifest": bom_manifest,
    "msdos_hosts": msdos_hosts,
    "manifest_at_limit": manifest_at_limit,
    "dotdot": evil(ROOT + "../escaped.txt"),
    "dotdot_nested": evil(ROOT + "bin/../../../escaped.txt"),
    "leading_slash": evil("/tmp/escaped.txt"),
    "root_then_slash": evil(ROOT + "/tmp/escaped.txt"),
    "backslash": evil(ROOT + "bin\\..\\..\\escaped.txt"),
    "drive_letter": evil(ROOT + "C:/Windows/escaped.txt"),
    "symlink_entry": symlink_entry,
    "fifo_entry": fifo_entry,
    "other_root": evil("Other/bin/escaped.txt"),
    "top_level": top_level,
    "case_alias": case_alias,
    "case_alias_file": case_alias_file,
    "case_alias_outside": case_alias_outside,
    "duplicate_path": duplicate_path,
    "reserved_name": evil(ROOT + "bin/con.txt"),
    "not_owned": evil(ROOT + "music/theme.ogg"),
    "too_many_entries": too_many_entries,
    "declared_at_file_limit": declared([GIB]),
    "declared_over_file_limit": declared([GIB + 1]),
    "expanded_at_limit": None,      # filled in below: they depend on the package's own sizes
    "expanded_over_limit": None,
    "bad_crc": bad_crc,
    "size_lie": size_lie,
    "no_manifest": no_manifest,
    "manifest_too_large": manifest_too_large,
    "lists_absent": lists_absent,
    "unmanifested": unmanifested,
    "lists_itself": lists_itself,
    "lists_twice": lists_twice,
    "upper_case_digest": upper_case_digest,
    "tampered": tampered,
    "missing_required": missing_required,
    "runtime_differs": runtime_differs,
    "receipt_differs": receipt_differs,
    "dirty": dirty,
    "dirty_missing": dirty_missing,
    "release_1": release_1,
    "release_2": release_2,
    # Release 2 as Windows zip tools write it: MS-DOS attributes, no Unix modes.
    "release_2_msdos": lambda p: (release_2(p), msdos_hosts(p)),
}


def build_expanded(extra, out_path):
    """A package whose files declare 4 GiB + `extra` bytes in all. The manifest's own size is
    known only once written, so the package is written twice."""
    p = Package()
    manifest = p.write(out_path)
    own = sum(len(e.data) for e in p.file_entries()) + len(manifest)
    own += len((json.dumps(p.receipt, indent=2) + "\n").encode())
    p = Package()
    declared([GIB, GIB, GIB, GIB - own + extra])(p)
    # The extra files are unlisted, so the manifest is the same as before.
    return p, p.write(out_path)


def make_fixtures(out_dir):
    # Some variants repeat a name on purpose.
    warnings.filterwarnings("ignore", "Duplicate name")
    os.makedirs(out_dir, exist_ok=True)
    index = {}
    for name, variant in VARIANTS.items():
        path = os.path.join(out_dir, name + ".zip")
        if name == "expanded_at_limit":
            p, manifest = build_expanded(0, path)
        elif name == "expanded_over_limit":
            p, manifest = build_expanded(1, path)
        else:
            p = Package()
            variant(p)
            manifest = p.write(path)
        index[name] = {"archive": path, "identity": identity_of(path, p, manifest)}
    with open(os.path.join(out_dir, "index.json.next"), "w", encoding="utf-8") as f:
        json.dump(index, f, indent=2)
    os.replace(os.path.join(out_dir, "index.json.next"), os.path.join(out_dir, "index.json"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    one = sub.add_parser("package")
    one.add_argument("out")
    one.add_argument("--payload-mib", type=int, default=0)
    many = sub.add_parser("fixtures")
    many.add_argument("dir")
    args = parser.parse_args()
    if args.command == "package":
        p = Package()
        p.payload_mib = args.payload_mib
        manifest = p.write(args.out)
        json.dump(identity_of(args.out, p, manifest), sys.stdout)
        print()
    else:
        make_fixtures(args.dir)


if __name__ == "__main__":
    main()

"""Writes the fuzzing seeds: a few valid inputs of every format the harnesses read, made with the
project's own tools (boot files of all five formats, patch files, ISA-rewrite tables, param.sfo)
and by hand for the texts (trophy store, settings, pad file, recording and remap lists, save data).

Usage: make_seeds.py OUT_DIR [--llvm-mc PATH]. Each harness's seeds go to OUT_DIR/<harness>/;
OUT_DIR/made marks a complete set. With llvm-mc, the GCN seeds are the decoder's assembled corpus
(tests/shader_recompiler/frontend/corpus); without it, a few programs written out by hand.
"""

import argparse
import hashlib
import json
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "release"))

from ps4tools import bootfile, isatable, patchfile, sfo  # noqa: E402
from ps4tools.bootfile import Binding, BootFile, LinkedModule, Reloc, Segment, Tls  # noqa: E402
import make_package  # noqa: E402


def boot_seeds():
    """A small program of each format: code, data and, from format 3 on, a linked module."""
    seeds = {}
    for fmt in range(1, 6):
        image = bytearray(0x2100)
        image[0x10:0x16] = b"\xb8\x00\x00\x00\x00\xc3"  # mov eax, 0; ret
        boot = BootFile(format=fmt, image=b"", entry=0x10, capabilities=1 if fmt >= 2 else 0,
                        segments=[Segment(0, 0x1000, 5), Segment(0x1000, 0x100, 6)],
                        imports=["Q3VBxCXhUHs#libc", "f7uOxY9mM1U#libkernel"],
                        relocs=[Reloc(0x1000, 0, 0x10), Reloc(0x1008, 1, 0), Reloc(0x1010, 2, 1, 8)])
        if fmt >= 3:
            boot.segments.append(Segment(0x2000, 0x100, 5))
            boot.modules = [LinkedModule(0x2000, 0x100, 0x2000, 0x2000, 0, 0, 2 if fmt < 5 else 0)]
            boot.bindings = [Binding(0, 0x2010, 1)]
            boot.procparam = 0x1080
        if fmt >= 4:
            boot.main_tls = Tls(0x1040, 0x10, 0x40, 16)
        boot.image = bytes(image)
        bootfile.check(boot)
        seeds["format%d" % fmt] = bootfile.serialize(boot)
    return seeds


def patch_seeds():
    """Patch files for the harness's image: code, data with image pointer slots at 0x1000 and
    0x1FF8, a read-only segment with one at 0x2100."""
    base = 0x400000
    return {
        "empty": patchfile.serialize(base, []),
        "code": patchfile.serialize(base, [patchfile.PatchEntry(0x10, b"\x90" * 16)]),
        "pointers": patchfile.serialize(base, [
            patchfile.PatchEntry(0x1000, struct.pack("<Q", base + 0x20)),
            patchfile.PatchEntry(0x1FF0, b"\x01" * 8 + struct.pack("<Q", base + 0x2000)),
            patchfile.PatchEntry(0x2100, struct.pack("<QQ", base + 0x1000, 7)),
        ]),
    }


def isa_seeds():
    """Tables with their images behind them (the harness's input): sites of each mode."""
    image = bytearray(64)
    image[0:4] = bytes.fromhex("0f38f001")          # movbe eax, [rcx]
    image[8:13] = bytes.fromhex("f3480fbdc1")       # lzcnt rax, rcx
    image[16:20] = bytes.fromhex("f30fbcc1")        # tzcnt eax, ecx
    image[20:23] = bytes.fromhex("4889c3")          # mov rbx, rax
    image[32:37] = bytes.fromhex("c4e260f2c1")      # andn eax, ebx, ecx
    image[40:45] = bytes.fromhex("c4e27913c1")      # vcvtph2ps xmm0, xmm1
    n = isatable.NONE
    sites = [
        isatable.Site(0, 4, 1, width=32, mode=2, dst=0, base=1),
        isatable.Site(8, 5, 3, width=64, mode=0, dst=0, src1=1),
        isatable.Site(16, 4, 4, width=32, mode=1, dst=0, src1=1, relocated_length=3),
        isatable.Site(32, 5, 5, width=32, mode=0, dst=0, src1=3, src2=1),
    ]
    unsupported = isatable.Site(40, 5, 10, mode=3, dst=0, src1=1, index=n)
    for s in sites + [unsupported]:
        isatable.fill_from_image(s, image)
    rewrite = isatable.serialize(bytes(image), sites)
    stop = isatable.serialize(bytes(image), sites + [unsupported])
    lzcnt_only = bytearray(rewrite)
    lzcnt_only[57] = 4
    other_image = bytearray(rewrite)
    other_image[56] = 1
    other_image[16:48] = hashlib.sha256(b"another image").digest()
    return {
        "rewrite": rewrite + bytes(image),
        "unsupported": stop + bytes(image),
        "lzcnt_only": bytes(lzcnt_only) + bytes(image),
        "other_image": bytes(other_image) + bytes(image),
    }


def sfo_seeds():
    full = {"TITLE": "Vardenne", "TITLE_ID": "TLID40517", "ATTRIBUTE": 0, "APP_VER": "01.00", "CATEGORY": "gd",
            "INSTALL_DIR_SAVEDATA": "TLID40517", "USER_DEFINED_PARAM_1": 7, "USER_DEFINED_PARAM_4": 0xFFFFFFFF}
    return {
        "full": sfo.serialize(full, {"TITLE": 128}),
        "title_id": sfo.serialize({"TITLE_ID": "TLID40518"}),
        "integer_only": sfo.serialize({"ATTRIBUTE": 1}),
    }


def savedata_seeds():
    def record(title, subtitle, detail, user_param):
        text = lambda s, n: s.encode().ljust(n, b"\0")  # noqa: E731
        return (text(title, 128) + text(subtitle, 128) + text(detail, 1024) + struct.pack("<IIq", user_param, 0, 0)
                + bytes(32))

    def seed(name, pattern, param):
        return name.encode().ljust(32, b"\0") + pattern.encode().ljust(32, b"\0") + param

    return {
        "whole": seed("SAVE0001", "SAVE%", record("Chapter 3", "The harbour", "Two hours in", 7)),
        "short": seed("SAVE_A.B", "SAVE__._", record("Autosave", "", "", 1)[:100]),
        "none": seed("slot 2", "%", b""),
        "device": seed("COM1.txt", "_%_", record("x" * 127, "y" * 127, "z" * 1023, 0)),
    }


def trophy_seeds():
    header = b"VARDENNE-TROPHIES 1 TLID40517 NPWR48213_00 1\n"

    def fnv1a64(data):
        h = 0xCBF29CE484222325
        for b in data:
            h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
        return h

    def store(lines):
        body = header + b"".join(lines)
        return body + b"END %d %016x\n" % (len(lines), fnv1a64(body))

    two = store([b"3 1700000000\n", b"1 1700000100\n"])
    return {
        "two": b"\0" + two,
        "two_kept": b"\1" + two,
        "none": b"\0" + store([]),
        "all": b"\0" + store([b"%d %d\n" % (n, 1700000000 + n) for n in range(128)]),
    }


def settings_seeds():
    saved = ("# Vardenne runtime settings\ndisplay_mode=windowed\nvsync=1\nfps_limit=30\nframes_queued=1\n"
             "presentation_filter=linear\nvibration=100\nanisotropy=0\nshow_fps=1\noverlay_scale=100\n"
             "overlay_corner=1\noverlay_opacity=50\noverlay_layout=1\nmouse_look=1\nmouse_sensitivity=100\n"
             "mouse_invert_y=0\nsun_sync=1\nhtile_expand=1\n")
    player = ("# my settings\r\nupscaler=fsr4\npreset=2\nsharpness=0.8\nreactive_scale=3.5\nreactive_threshold=0.4\n"
              "reactive_max=1.5\ndebug_view=1\nmenu_tab=2\noverlay_fps=1\noverlay_gpu=1\noverlay_vram=0\n"
              "display_mode=borderless\nfps_limit=1000\nrcas=1\nrcas_strength=101\nframes_queued=3\n"
              "anisotropy=16\nvibration=\nmouse_sensitivity=5\nsun_sync=drain\nlive_resolution=auto\n"
              "output_res=1920x1080\nunknown_key=kept\n vsync=0\nvsync=true   \n")
    return {"saved": saved.encode(), "player": player.encode(),
            "long_line": ("fps_limit=60" + "x" * 300 + "\nvsync=0").encode()}


def pad_seeds():
    return {
        "pad_file": b"cross l2 lx=0 ry=255 touchpad_right replay\n",
        "recording": b"0 16384 128 128 128 128 0 0\n120 0 0 255 128 128 255 0\n600 8 128 0 128 128 0 255\n",
        "key_map": b"cross=Space,l1=none,r2=scancode:9,circle=Left Shift,bogus",
        "pad_map": b"cross=south, options=start ,touchpad=back,l3=none,square=paddle1",
    }


def gcn_seeds(llvm_mc):
    """GCN programs: the decoder corpus assembled by llvm-mc, 16 instructions a seed, or by hand."""
    seeds = {
        # s_mov_b32 vcc_hi, literal; v_madmk_f32 with its literal; s_endpgm
        "literals": struct.pack("<6I", 0xBEEB03FF, 0x12345678, 0x40020481, 0x3F800000, 0xBF810000, 0),
        # buffer_load_dword v1, v0, s[4:7], 0 offen; image_sample v[0:3], v0, s[8:15], s[0:3]
        "memory": struct.pack("<4I", 0xE0301000, 0x80010100, 0xF0800F00, 0x00020000),
    }
    if not llvm_mc:
        return seeds
    corpus = Path(__file__).resolve().parents[1] / "shader_recompiler" / "frontend" / "corpus"
    for name, cpu in (("fields", "bonaire"), ("opcodes", "bonaire"), ("sdwa_dpp", "gfx900")):
        listing = subprocess.run([llvm_mc, "-arch=amdgcn", "-mcpu=" + cpu, "-show-encoding", str(corpus / (name + ".s"))],
                                 check=True, capture_output=True, text=True).stdout
        programs = [bytes(int(b, 16) for b in m.group(1).split(","))
                    for m in re.finditer(r"encoding: \[([0-9a-fx,]+)\]", listing)]
        for first in range(0, len(programs), 16):
            seeds["%s_%03d" % (name, first // 16)] = b"".join(programs[first:first + 16])
    return seeds


def release_seeds():
    """Release lists as the release host serves them, for the updater's test build (its hosts and
    repository), each with a receipt of the release the harness falls back on and a signature file."""
    base = "https://web.vardenne.test/vardenne/vardenne/releases/download/"
    receipt = json.dumps({"source_revision": make_package.SOURCE_REVISION,
                          "runtime_build": {"game_profile": "vardenne", "runtime_abi": "vardenne-native-1",
                                            "runtime_sha256": "b" * 64},
                          "archive": "vardenne-quill-windows.zip", "archive_sha256": "a" * 64,
                          "archive_bytes": 4096}, indent=2).encode() + b"\n"
    signature = b"A" * 86 + b"==\n"

    def asset(tag, name, data=None, size=None, digest=None):
        return {"name": name, "size": len(data) if data is not None else size,
                "digest": "sha256:" + (hashlib.sha256(data).hexdigest() if data is not None else digest),
                "browser_download_url": base + tag + "/" + name, "content_type": "application/octet-stream"}

    def release(tag, published="2024-05-01T12:00:00Z", draft=False, extra=()):
        return {"tag_name": tag, "draft": draft, "prerelease": "preview" in tag, "published_at": published,
                "assets": [asset(tag, "vardenne-quill-windows.zip", size=4096, digest="a" * 64),
                           asset(tag, "release-verification.json", receipt),
                           asset(tag, "release-verification.json.sig", signature), *extra]}

    def seed(selector, releases, receipt_bytes=receipt):
        listing = json.dumps(releases).encode()
        return (bytes([selector]) + struct.pack("<H", len(listing)) + listing + struct.pack("<H", len(receipt_bytes))
                + receipt_bytes + signature)

    newest = [release("v1.2.3"), release("v1.2.2", "2024-04-01T08:30:00.5+02:00"),
              release("v1.3.0", "2024-06-01T00:00:00Z", draft=True),
              release("v1.3.0-quill-preview.2", "2024-05-20T10:00:00Z")]
    return {
        "stable": seed(0, newest),
        "preview": seed(1, newest),
        "bom_receipt": seed(0, [release("v1.2.3")], b"\xef\xbb\xbf" + receipt),
        "no_time": seed(0, [release("v1.2.3", None), release("v1.2.4", "0001-01-01T00:00:00Z")]),
        "duplicate": seed(0, [release("v1.2.3", extra=[asset("v1.2.3", "release-verification.json", receipt)])]),
        "unknown_channel": seed(0x80, newest),
    }


def package_seeds():
    """Manifests and runtime receipts of the packaging tool's good package, and package paths."""
    pkg = make_package.Package()
    with tempfile.TemporaryDirectory() as scratch:
        manifest = pkg.write(str(Path(scratch) / "package.zip"))
    receipt = (json.dumps(pkg.receipt, indent=2) + "\n").encode()
    seeds = {
        "manifest": b"\x01" + manifest,
        "manifest_tool_identity": b"\x10" + manifest,
        "manifest_bom": b"\x01\xef\xbb\xbf" + manifest,
        "receipt": b"\x02" + receipt,
    }
    for n, path in enumerate(["bin/vardenne-runtime.exe", "_internal/page/index.html", "bin/COM\u00b9.log",
                              "music/theme.ogg", "bin/notes.txt.", "Play Vardenne.exe"]):
        seeds["path%d" % n] = b"\x00" + path.encode()
    return seeds


def pipeline_binary_seeds():
    """Pipeline-binary files for the device key 01 02 03 04 and the pipeline key 0a ff, with a
    zero checksum (the harness puts the right one on), and one that fills all 32 slots."""
    def gpb1(binaries, global_key=b"\x01\x02\x03\x04", pipeline=b"\x0a\xff", graphics_hash=0):
        sized = lambda b: struct.pack("<I", len(b)) + b  # noqa: E731
        body = struct.pack("<IIQ", 0x31425047, 1, graphics_hash) + sized(global_key) + sized(pipeline)
        body += struct.pack("<I", len(binaries)) + b"".join(sized(k) + sized(d) for k, d in binaries)
        return b"\x00" + body + bytes(8)

    return {
        "one": gpb1([(b"\x11" * 20, bytes(range(64)))]),
        "two": gpb1([(b"\x11" * 20, b"\x03\x02\x23\x07" * 16), (b"\x22" * 32, b"\xaa")]),
        "legacy_hash": gpb1([(b"k", b"data")], graphics_hash=0x0123456789ABCDEF),
        "full": gpb1([(bytes([n]) * (n + 1), bytes([n]) * 3) for n in range(32)], b"\x07" * 32, b"\x08" * 32),
        "device_keys": b"\x02" + gpb1([(b"\x11", b"\x01")])[1:],
    }


def cache_records_seeds():
    """Pipeline-cache records by hand, each behind the harness's selector byte: a compute key
    blob, a graphics key blob whose key is all zeros and a SPIR-V module of its header alone
    (both refused, but of the right shape), and a device profile. The stored blobs of the
    pipeline-cache round trip are in the checked-in corpus."""
    compute_key = struct.pack("<IIQ", 8, 1, 0x356BDB8CDFD606C4)
    inputs = lambda count, size: bytes(32 * size) + struct.pack("<Q", count)  # noqa: E731
    multisample = struct.pack("<I4xQIIIfQII", 24, 0, 0, 1, 0, 1.0, 0, 0, 0)
    rebuild = inputs(0, 16) + inputs(0, 12) + inputs(0, 8) + multisample + struct.pack("<QQ", 0, 0)
    graphics_key = struct.pack("<II", 8, 0) + bytes(352) + rebuild
    spirv_header = struct.pack("<5I", 0x07230203, 0x00010600, 0, 1, 0)
    profile = struct.pack("<6I", 16384, 16384, 65536, 0x10600, 64, 16) + bytes([1, 1, 1, 1, 0] + [0] * 34) + b"\0"
    return {
        "compute_key": b"\x02" + compute_key,
        "graphics_key_without_stages": b"\x02" + graphics_key,
        "spirv_header": b"\x01" + spirv_header,
        "profile": b"\x04" + profile,
    }


def pm4_seeds():
    """Command buffers of the kinds the command-processor tests walk, laid out as the harness
    reads them (flags, the two buffers' lengths in dwords, the draw then the constant buffer) and
    naming addresses of the harness's region: its words start at 0x5a5a00000000, and labels,
    semaphores and indirect buffers sit 64 KiB in, past the buffers."""
    base = 0x5A5A00000000
    data = base + 0x10000

    def pkt(opcode, *body):
        return [(3 << 30) | ((len(body) - 1) << 16) | (opcode << 8), *body]

    def lo(v):
        return v & 0xFFFFFFFF

    def hi(v):
        return v >> 32

    def seed(flags, dcb, ccb=(), tail=()):
        words = list(dcb) + list(ccb)
        out = bytes([flags]) + struct.pack("<HH", len(dcb), len(ccb)) + struct.pack("<%dI" % len(words), *words)
        if tail:
            # Placed at data: padding up to it, then the words.
            out += bytes(0x10000 - 4 * len(words)) + struct.pack("<%dI" % len(tail), *tail)
        return out

    draw_auto = pkt(0x2D, 4, 2)
    set_base = pkt(0x11, 1, lo(data), hi(data))
    draws = (set_base + draw_auto + pkt(0x27, 64, 0x1000, 0x20, 6, 0) + pkt(0x35, 64, 7, 6, 0)
             + pkt(0x24, 32, 5, 6, 0) + pkt(0x25, 32, 5, 6, 0) + pkt(0x2C, 48, 1, 2, 3, 24, 0)
             + pkt(0x38, 48, 1, 2, 3, 24, 0) + pkt(0x9C, 8, 1, 2, 1 << 30, 9, lo(data), hi(data), 32, 0)
             + pkt(0x15, 2, 3, 4, 1) + pkt(0x16, 12, 0) + pkt(0x15, 5, 5, 5, 0))
    registers = (pkt(0x69, 0x100, 0x1234) + pkt(0x76, 0x240, 7, 8) + pkt(0x68, 0x10, 1) + pkt(0x79, 0x20, 2)
                 + pkt(0x12, 0) + pkt(0x13, 64) + pkt(0x26, lo(data), hi(data)) + pkt(0x2A, 1) + pkt(0x2F, 3)
                 + pkt(0x28, 0x80000000, 0) + pkt(0x42, 0) + pkt(0x58, 0, 0, 0, 0, 0, 10))
    # Colour target 0 with its size hint, and depth with its hint 88 bytes in.
    hint = [0xC0001000, 0x02D00500]
    targets = (pkt(0x69, 0x318, *range(11)) + hint + pkt(0x69, 0x31F, 1, 2, 3, 4) + hint
               + pkt(0x69, 0x10, *range(8)) + [0x80000000] * 12 + hint)
    memory = (pkt(0x37, 5 << 8, lo(data), hi(data), 7, 8)
              + pkt(0x47, 0x504, lo(data + 16), hi(data + 16) | (2 << 24) | (2 << 29), 1, 2)
              + pkt(0x48, 0x505, lo(data + 32), hi(data + 32) | (2 << 29), 9)
              + pkt(0x3C, 3 | (1 << 4), lo(data), hi(data), 7, 0xFFFFFFFF, 10)
              + pkt(0x3C, 3, 0xA100, 0, 0x1234, 0xFFFF, 10)
              + pkt(0x50, (1 << 30) | (1 << 20), lo(data), hi(data), lo(data + 64), hi(data + 64), 16)
              + pkt(0x46, 57 | (1 << 8), lo(data + 128), hi(data + 128))
              + pkt(0x22, lo(data + 256), hi(data + 256), 0, 3) + draw_auto
              + pkt(0x39, lo(data + 512), hi(data + 512) | (6 << 29)) + pkt(0x39, lo(data + 512), hi(data + 512) | (7 << 29))
              + pkt(0x10, 0x68750001, 0x64636261, 0x00006665) + pkt(0x10, 0x68750002)
              + pkt(0x10, 0x68750003, 0x64636261, 0x00006665, 0xFF00FF00) + pkt(0x10, 0x68750777))
    inner = pkt(0x69, 0x100, 0x5678) + draw_auto
    nested = pkt(0x3F, lo(data), hi(data), len(inner)) + draw_auto
    constant = (pkt(0x81, 16, 1, 2, 3, 4) + pkt(0x84, 0) + pkt(0x88, 1) + pkt(0x83, 16, 4, lo(data + 64), hi(data + 64))
                + pkt(0x33, lo(data), hi(data), 3))
    de = pkt(0x85, 0) + pkt(0x86, 0) + draw_auto
    return {
        "draws": seed(1, draws),
        "draws_markers_pipe": seed(7, draws),
        "registers": seed(1, registers),
        "targets": seed(1, targets),
        "memory": seed(1, memory),
        "memory_pipe": seed(3, memory),
        "memory_no_rasterizer": seed(0, memory),
        "nested": seed(1, nested, tail=inner),
        "constant_engine": seed(1, de, constant, tail=pkt(0x81, 0, 5)),
        "fillers": seed(1, [0x80000000] * 8),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--llvm-mc", default="")
    args = parser.parse_args()
    out = Path(args.out)
    shutil.rmtree(out, ignore_errors=True)
    for harness, seeds in (("boot", boot_seeds()), ("patch", patch_seeds()), ("isa", isa_seeds()),
                           ("sfo", sfo_seeds()), ("savedata", savedata_seeds()), ("trophy", trophy_seeds()),
                           ("settings", settings_seeds()), ("pad", pad_seeds()), ("gcn", gcn_seeds(args.llvm_mc)),
                           ("release", release_seeds()), ("package", package_seeds()),
                           ("pipeline_binary", pipeline_binary_seeds()), ("pm4", pm4_seeds()),
                           ("cache_records", cache_records_seeds())):
        folder = out / harness
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
    (out / "made").write_text("")


if __name__ == "__main__":
    main()

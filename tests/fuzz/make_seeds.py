"""Writes the fuzzing seeds: a few valid inputs of every format the harnesses read, made with the
project's own tools (boot files of all five formats, patch files, ISA-rewrite tables, param.sfo)
and by hand for the texts (trophy store, settings, pad file, recording and remap lists, save data).

Usage: make_seeds.py OUT_DIR. Each harness's seeds go to OUT_DIR/<harness>/; OUT_DIR/made marks
a complete set.
"""

import hashlib
import shutil
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from ps4tools import bootfile, isatable, patchfile, sfo  # noqa: E402
from ps4tools.bootfile import Binding, BootFile, LinkedModule, Reloc, Segment, Tls  # noqa: E402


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


def main():
    out = Path(sys.argv[1])
    shutil.rmtree(out, ignore_errors=True)
    for harness, seeds in (("boot", boot_seeds()), ("patch", patch_seeds()), ("isa", isa_seeds()),
                           ("sfo", sfo_seeds()), ("savedata", savedata_seeds()), ("trophy", trophy_seeds()),
                           ("settings", settings_seeds()), ("pad", pad_seeds())):
        folder = out / harness
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
    (out / "made").write_text("")


if __name__ == "__main__":
    main()

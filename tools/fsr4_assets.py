#!/usr/bin/env python3
"""Writes an FSR 4 asset folder for tests: the synthetic model's sixteen SPIR-V modules under the
asset names of every preset and tier asked for, and per preset the model initializers (89,216
bytes) and the pre-pass weights (1,024 bytes), made from a fixed seed. Test data only: the
vendor's model is not here, and this folder is never installed beside the runtime.

Usage: fsr4_assets.py --modules DIR --out DIR [--presets native,quality,...] [--tiers 1080,2160]
                      [--stamp FILE]

DIR of --modules holds pre.spv, pass1.spv to pass12.spv, post.spv, rcas.spv and
spd_auto_exposure.spv.

Initializers (little-endian): for network pass n (1 to 12), at byte 32 * (n - 1), four rows of
four int8 weights (row k makes output lane k from input lanes 0 to 3) and four int32 biases;
weights are 64 on the diagonal and small elsewhere, each plus a seeded offset in [-4, 4], biases
32 plus one in [-16, 16], so that the shift by 6 of each pass keeps the tensor close to what the
pre pass wrote. The remaining bytes are seeded filler.

Pre-pass weights: 64 groups of four float32. Group 0 is the quantisation scale, 127 for every
lane; groups 1 to 4 are the rows of the 4x4 matrix applied to (r, g, b, 1), the identity plus
seeded offsets in [-1/32, 1/32] (multiples of 1/1024); groups 5 to 63 are seeded filler.
"""
import argparse
import os
import struct
import sys

PRESETS = ("native", "quality", "balanced", "performance", "ultraperf", "drs")
TIERS = ("1080", "2160", "4320")
INITIALIZERS_SIZE = 89216
PRE_WEIGHTS_SIZE = 1024
SEED = 0x56524454_46535234
SPIRV_MAGIC = 0x07230203
MASK64 = (1 << 64) - 1


class SplitMix64:
    """A small generator whose sequence is fixed by its seed on every Python version."""

    def __init__(self, seed: int):
        self.state = seed & MASK64

    def next(self) -> int:
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def offset(self, bound: int) -> int:
        """An integer in [-bound, bound]."""
        return self.next() % (2 * bound + 1) - bound

    def filler(self, size: int) -> bytes:
        out = bytearray()
        while len(out) < size:
            out += self.next().to_bytes(8, "little")
        return bytes(out[:size])


def initializers(rng: SplitMix64) -> bytes:
    out = bytearray()
    for _ in range(12):
        for row in range(4):
            for lane in range(4):
                weight = (64 if row == lane else 0) + rng.offset(4)
                out += struct.pack("<b", weight)
        for _ in range(4):
            out += struct.pack("<i", 32 + rng.offset(16))
    out += rng.filler(INITIALIZERS_SIZE - len(out))
    assert len(out) == INITIALIZERS_SIZE
    return bytes(out)


def pre_pass_weights(rng: SplitMix64) -> bytes:
    values = [127.0] * 4
    for row in range(4):
        for lane in range(4):
            values.append((1.0 if row == lane else 0.0) + rng.offset(32) / 1024.0)
    while len(values) < PRE_WEIGHTS_SIZE // 4:
        values.append(rng.offset(1024) / 1024.0)
    out = struct.pack(f"<{len(values)}f", *values)
    assert len(out) == PRE_WEIGHTS_SIZE
    return out


def read_module(path: str) -> bytes:
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 20 or len(data) % 4 or struct.unpack_from("<I", data)[0] != SPIRV_MAGIC:
        raise ValueError(f"{path} is not a SPIR-V module")
    return data


def write(path: str, data: bytes) -> None:
    # Replaced whole, so that a reader never sees half a file.
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def make_folder(modules: str, out: str, presets, tiers) -> None:
    per_tier = {"pre": read_module(os.path.join(modules, "pre.spv")),
                "post": read_module(os.path.join(modules, "post.spv"))}
    for n in range(1, 13):
        per_tier[f"pass{n}"] = read_module(os.path.join(modules, f"pass{n}.spv"))
    os.makedirs(out, exist_ok=True)
    for name in ("rcas.spv", "spd_auto_exposure.spv"):
        write(os.path.join(out, name), read_module(os.path.join(modules, name)))
    for preset in presets:
        rng = SplitMix64(SEED + PRESETS.index(preset))
        stem = f"fsr4_model_v07_i8_{preset}"
        write(os.path.join(out, f"{stem}_initializers.bin"), initializers(rng))
        write(os.path.join(out, f"{stem}_pre_weights.bin"), pre_pass_weights(rng))
        for tier in tiers:
            for part, data in per_tier.items():
                write(os.path.join(out, f"{stem}_{tier}_{part}.spv"), data)


def names(text: str, allowed) -> list:
    chosen = [n for n in text.split(",") if n]
    unknown = [n for n in chosen if n not in allowed]
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(f"choose from {', '.join(allowed)}")
    return chosen


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--modules", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--presets", type=lambda t: names(t, PRESETS), default=list(PRESETS))
    parser.add_argument("--tiers", type=lambda t: names(t, TIERS), default=list(TIERS))
    parser.add_argument("--stamp", help="file touched when the folder is complete")
    args = parser.parse_args()
    try:
        make_folder(args.modules, args.out, args.presets, args.tiers)
    except (OSError, ValueError) as error:
        print(f"fsr4_assets.py: {error}", file=sys.stderr)
        return 1
    if args.stamp:
        write(args.stamp, b"")
    return 0


if __name__ == "__main__":
    sys.exit(main())

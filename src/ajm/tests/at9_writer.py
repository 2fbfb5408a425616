"""Writes a RIFF .at9 file of ATRAC9 superframes for the decoding tests.

Debian has no ATRAC9 encoder. Each superframe here is one frame of a mono block in the layout
libavcodec's atrac9 decoder reads: new band parameters, no band extension, gradient mode 1,
scalefactor mode 1 (fixed-length offsets), then coefficient bits drawn from a seeded generator.
Frames that such bits make invalid are refused by the decoder, so the seeds below are ones whose
frames decode; the test checks that ffmpeg decodes the file before it compares anything.

  at9_writer.py OUT [--fact TOTAL SKIP]
"""
import random
import struct
import sys

FRAME_BYTES = 1024
CONFIG = bytes([0xFE, 0x70, 0x7F, 0xE0])  # 48 kHz, mono, 1024-byte frames, one frame per superframe
SEEDS = [2, 3, 4, 5, 7, 10]
GUID = bytes.fromhex("D242E147BA368D4D88FC61654F8C836C")


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, count):
        for i in range(count - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def bytes(self, size, rng):
        while len(self.bits) < size * 8:
            self.bits.append(rng.randrange(2))
        out = bytearray()
        for i in range(0, size * 8, 8):
            value = 0
            for b in self.bits[i:i + 8]:
                value = value * 2 + b
            out.append(value)
        return bytes(out)


def frame(rng, bands):
    w = Bits()
    w.put(0, 1)  # first frame of the superframe
    w.put(0, 1)  # new band parameters
    w.put(bands, 4)  # band count - 3
    w.put(0, 1)  # no band extension
    w.put(1, 2)  # gradient mode 1
    w.put(rng.randrange(31), 5)
    w.put(rng.randrange(32), 5)
    w.put(0, 4)  # gradient boundary
    w.put(1, 2)  # scalefactor mode 1
    w.put(0, 2)  # offset length 2
    w.put(rng.randrange(10), 5)  # base
    for _ in range(40):
        w.put(rng.randrange(4), 2)
    return w.bytes(FRAME_BYTES, rng)


def data():
    frames = []
    for seed in SEEDS:
        rng = random.Random(seed)
        bands = rng.randrange(8)
        frames += [frame(rng, bands) for _ in range(4)]
    return b"".join(frames)


def riff(payload, fact=None):
    samples_per_superframe = 256
    fmt = struct.pack("<HHIIHH", 0xFFFE, 1, 48000, 48000 * FRAME_BYTES // samples_per_superframe, FRAME_BYTES, 0)
    extension = struct.pack("<HHI", 34, 0, 4) + GUID + struct.pack("<I", 2) + CONFIG + b"\0" * 4
    chunks = b"fmt " + struct.pack("<I", len(fmt + extension)) + fmt + extension
    if fact is not None:
        chunks += b"fact" + struct.pack("<I", 12) + struct.pack("<IHHI", fact[0], fact[1], 0, fact[1])
    chunks += b"data" + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


if __name__ == "__main__":
    fact = None
    if len(sys.argv) == 5 and sys.argv[2] == "--fact":
        fact = (int(sys.argv[3]), int(sys.argv[4]))
    with open(sys.argv[1], "wb") as f:
        f.write(riff(data(), fact))

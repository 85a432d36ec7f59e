"""Raw frames and WAVs made in the script, with values known in advance."""

import array
import math
import random
import struct
import sys


def rgb_frame(layout, width, height, r, g, b):
    pixel = bytes((r, g, b, 255)) if layout == "rgba" else bytes((b, g, r, 255))
    return pixel * (width * height)


def yuv_frame(layout, width, height, y, u=128, v=128):
    chroma = width * height // 4
    if layout == "i420":
        return bytes([y]) * (width * height) + bytes([u]) * chroma + bytes([v]) * chroma
    return bytes([y]) * (width * height) + bytes((u, v)) * chroma


def grey_frame(layout, width, height, level):
    """A uniform frame whose luma code is about `level` (16..235) in every layout."""
    if layout in ("rgba", "bgra"):
        g = max(0, min(255, round((level - 16) * 255 / 219)))
        return rgb_frame(layout, width, height, g, g, g)
    return yuv_frame(layout, width, height, level)


TEXTURE = bytes((i * 7919 + (i * i) % 251) % 200 + 20 for i in range(8192))


def texture_frame(width, height, index):
    """An I420 frame of fine detail that moves 3 pixels a frame, above a band of fresh
    noise: it takes the bits it is given, neither far more nor far fewer."""
    band = height // 8
    noise = random.Random(index).getrandbits(8 * width * band).to_bytes(width * band, "little")
    rows = [TEXTURE[(y * 131 + index * 3) % 4096 :][:width] for y in range(band, height)]
    return noise + b"".join(rows) + bytes([128]) * (width * height // 2)


def ramp_levels(count):
    return [30 + (i * 23) % 190 for i in range(count)]


def wav_bytes(rate, channels, samples, extensible=False):
    """A 16-bit PCM WAV of interleaved samples."""
    data = array.array("h", samples)
    if sys.byteorder != "little":
        data.byteswap()
    payload = data.tobytes()
    block = channels * 2
    if extensible:
        subformat = struct.pack("<IHH8s", 1, 0, 0x10, bytes.fromhex("800000aa00389b71"))
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * block, block, 16, 22, 16,
                          3 if channels == 2 else 4) + subformat
    else:
        fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * block, block, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", len(body)) + body


def burst_samples(rate, channels, seconds, bursts, amplitude=12000, burst_seconds=0.06):
    """Silence with 1 kHz tone bursts starting at the given times."""
    total = int(rate * seconds)
    samples = [0] * (total * channels)
    for start in bursts:
        first = int(start * rate)
        for n in range(first, min(total, first + int(burst_seconds * rate))):
            s = int(amplitude * math.sin(2 * math.pi * 1000 * (n - first) / rate))
            for c in range(channels):
                samples[n * channels + c] = s
    return samples

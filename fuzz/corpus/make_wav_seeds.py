#!/usr/bin/env python3
"""Writes the small seed files of the WAV fuzz target into fuzz/corpus/wav."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wav")


def chunk(cid, body, size=None):
    out = cid + struct.pack("<I", len(body) if size is None else size) + body
    return out + (b"\0" if size is None and len(body) % 2 else b"")


def fmt(tag=1, channels=2, rate=48000, bits=16):
    return struct.pack("<HHIIHH", tag, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits)


def extensible(sub, channels=2, rate=44100, bits=16):
    guid_tail = bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    return fmt(0xFFFE, channels, rate, bits) + struct.pack("<HHIH", 22, bits, 3, sub) + guid_tail


def riff(*chunks, magic=b"RIFF"):
    body = b"WAVE" + b"".join(chunks)
    return magic + struct.pack("<I", len(body)) + body


SEEDS = {
    "stereo48.wav": riff(chunk(b"fmt ", fmt()), chunk(b"data", bytes(range(16)))),
    "mono44_list_odd.wav": riff(chunk(b"fmt ", fmt(1, 1, 44100)), chunk(b"LIST", b"abc"), chunk(b"data", bytes(7))),
    "data_first.wav": riff(chunk(b"data", bytes(8)), chunk(b"fmt ", fmt())),
    "extensible.wav": riff(chunk(b"fmt ", extensible(1)), chunk(b"data", bytes(12))),
    "extensible_float.wav": riff(chunk(b"fmt ", extensible(3)), chunk(b"data", bytes(12))),
    "truncated_data.wav": riff(chunk(b"fmt ", fmt()), chunk(b"data", bytes(6), 0xFFFFFFFF)),
    "old_fmt.wav": riff(chunk(b"fmt ", fmt()[:14]), chunk(b"data", bytes(4))),
    "six_channels.wav": riff(chunk(b"fmt ", fmt(1, 6, 96000, 24)), chunk(b"data", bytes(4))),
    "header_only.wav": riff(),
}

if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)

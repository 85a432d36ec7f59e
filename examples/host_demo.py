#!/usr/bin/env python3
"""A small host application: what a real host does with quillmere_mfenc.

It makes a few seconds of moving colour frames and a beeping WAV tone in memory,
starts `quillmere_mfenc encode` with the frames on its standard input, reads the
one JSON line it answers with, then runs `probe` on the new MP4 and prints both
documents. Standard library only.
"""
import argparse
import json
import math
import os
import struct
import subprocess
import sys

WIDTH, HEIGHT, FPS, SECONDS = 320, 240, 30, 3
RATE, CHANNELS = 48000, 2


def frames():
    """Yields RGBA frames: a colour wash with a white bar moving left to right."""
    count = FPS * SECONDS
    for index in range(count):
        phase = index / count
        red, green, blue = (int(255 * (0.5 + 0.5 * math.sin(2 * math.pi * (phase + shift)))) for shift in (0, 1 / 3, 2 / 3))
        background = bytes((red, green, blue, 255)) * WIDTH
        bar_left = int(phase * (WIDTH - 32))
        row = bytearray(background)
        row[bar_left * 4:(bar_left + 32) * 4] = b"\xff\xff\xff\xff" * 32
        yield bytes(row) * HEIGHT


def beeping_tone():
    """A 16-bit stereo WAV: a 440 Hz beep of 0.2 s at the start of every second."""
    samples = bytearray()
    for n in range(RATE * SECONDS):
        t = n / RATE
        loud = (t % 1.0) < 0.2
        value = int(12000 * math.sin(2 * math.pi * 440 * t)) if loud else 0
        samples += struct.pack("<hh", value, value)
    fmt = struct.pack("<HHIIHH", 1, CHANNELS, RATE, RATE * CHANNELS * 2, CHANNELS * 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(samples)) + bytes(samples)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def run(program, args, stdin_bytes=None):
    """Runs one command and returns its exit code and its one JSON document."""
    completed = subprocess.run([program] + args, input=stdin_bytes, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    line = completed.stdout.decode("utf-8")
    if completed.stderr:
        raise SystemExit(f"unexpected output on stderr: {completed.stderr!r}")
    if line.count("\n") != 1 or not line.endswith("\n"):
        raise SystemExit(f"expected exactly one line, got {line!r}")
    document = json.loads(line)
    if (completed.returncode == 0) != document["ok"]:
        raise SystemExit(f"exit code {completed.returncode} does not match {line!r}")
    return completed.returncode, document, line.rstrip("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="path of quillmere_mfenc")
    parser.add_argument("--out-dir", default="demo-output", help="where the MP4 and the WAV go")
    options = parser.parse_args()
    os.makedirs(options.out_dir, exist_ok=True)
    wav_path = os.path.join(options.out_dir, "tone.wav")
    mp4_path = os.path.join(options.out_dir, "demo.mp4")
    with open(wav_path, "wb") as wav:
        wav.write(beeping_tone())

    _, _, check_line = run(options.program, ["check"])
    print("check  :", check_line)

    raw = b"".join(frames())
    code, encoded, encode_line = run(options.program, [
        "encode", "--out", mp4_path, "--width", str(WIDTH), "--height", str(HEIGHT),
        "--fps-num", str(FPS), "--fps-den", "1", "--frames", str(FPS * SECONDS), "--audio", wav_path,
    ], raw)
    print("encode :", encode_line)
    if code != 0:
        return code

    code, probed, probe_line = run(options.program, ["probe", mp4_path, "--audio-onsets", "--luma"])
    # One [time, mean] pair per frame: shorten the list for the screen.
    start = probe_line.find('"luma": [')
    end = probe_line.find('], "audio_onsets"')
    if start >= 0 and end > start and len(probed.get("luma", [])) > 4:
        luma = probed["luma"]
        pairs = ", ".join("[%.4f, %.1f]" % tuple(pair) for pair in luma[:2])
        tail = ", ".join("[%.4f, %.1f]" % tuple(pair) for pair in luma[-2:])
        probe_line = probe_line[:start] + '"luma": [' + pairs + ", ... " + tail + probe_line[end:]
    print("probe  :", probe_line)
    print(f"\nwrote {mp4_path} ({encoded['bytes']} bytes, {encoded['frames']} frames, "
          f"{encoded['seconds']:.3f} s); probe decoded {probed['video'].get('frames')} frames "
          f"and found audio onsets at {probed.get('audio_onsets')}")
    return code


if __name__ == "__main__":
    sys.exit(main())

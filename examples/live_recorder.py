#!/usr/bin/env python3
"""A live recorder for quillmere_mfenc: video and a tone made in real time from the wall clock, sent as framed input
(`encode --framed 1`) through quillmere_host.Recorder, each frame and audio chunk at the time it was made.

Like a screen recorder that sends nothing while the screen stands still, it skips every seventh frame: the frame
before simply lasts longer. It records for --seconds, or until Ctrl-C: the program runs in a process group of its
own, so the terminal's SIGINT reaches only this host, which then ends the take with END0 and the take is kept.
It prints "recording" once the first frame is sent, then the program's line and a summary.

The take is recorded fragmented (`--fragmented 1`), so a kill, a crash or a power cut leaves what was recorded up to
the last complete fragment in the run's part file beside --out. At its start the recorder asks the program for the
leftovers of --out: each dead fragmented one is recovered into "<--out without .mp4>-recovered-<digits>.mp4" and then
removed (kept when the recovery fails for any reason but the file holding no complete fragment: a full disk, a read
error), any other dead one removed, a live one (another recorder still writing it) left alone; it prints a line for
each.

    examples/live_recorder.py quillmere_mfenc --out take.mp4 [--seconds 0] [--width 320] [--height 240] [--fps 30]

Python 3.9 or later, standard library only. Exit code 0 when the take was kept, 1 otherwise.
"""
import argparse
import asyncio
import math
import os
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillmere_host  # noqa: E402 (the module beside this script, or the installed package)

RATE, CHANNELS, TONE = 48000, 2, 440.0


def picture(width, height, seconds):
    """A packed RGBA frame: a grey that brightens over each second and a white bar one second across."""
    shade = int(64 + 128 * (seconds % 1.0))
    row = bytearray(bytes((shade, shade, shade, 255)) * width)
    bar = max(2, width // 16)
    left = int((seconds % 1.0) * (width - bar))
    row[left * 4:(left + bar) * 4] = b"\xff" * (bar * 4)
    return bytes(row) * height


def tone(first, count):
    """`count` sample frames of the tone from sample `first` on, 16-bit stereo."""
    return b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * TONE * (first + n) / RATE))) * CHANNELS
                    for n in range(count))


def recovered_name(out, part):
    """Where the recording left in `part` goes: beside `out`, named after it and the part file's 16 digits."""
    digits = os.path.basename(part)[-len(quillmere_host.PART_SUFFIX) - 16:-len(quillmere_host.PART_SUFFIX)]
    stem = out[:-4] if out.lower().endswith(".mp4") else out
    return f"{stem}-recovered-{digits}.mp4"


# The one failure after which a leftover holds nothing to keep: killed before its first fragment was complete.
NOTHING_RECORDED = "the file to recover holds no complete fragment"


async def settle_leftovers(program, out):
    """What runs writing `out` left (killed, crashed): recovered and removed when dead, left alone when live."""
    for leftover in await quillmere_host.leftovers(program, out):
        if leftover.live:
            print(f"left {leftover.path}: a run still records it", flush=True)
            continue
        if leftover.fragmented:
            target = recovered_name(out, leftover.path)
            result = await quillmere_host.recover(program, leftover.path, target)
            if result.ok:
                print(f"recovered {leftover.path} into {target}: {result.document['frames']} frames,"
                      f" {result.document['seconds']:.3f} s", flush=True)
            elif result.document["error"].startswith(NOTHING_RECORDED):
                print(f"nothing to recover in {leftover.path}: {result.document['error']}", flush=True)
            else:  # a full disk, a read error, a file held meanwhile: kept for the next start
                print(f"could not recover {leftover.path}, kept: {result.document['error']}", flush=True)
                continue
        os.remove(leftover.path)
        print(f"removed {leftover.path}", flush=True)


async def record(options, stop):
    recorder = quillmere_host.Recorder(options.program, options.out, width=options.width, height=options.height,
                                       fps=(options.fps, 1), audio_rate=RATE, audio_channels=CHANNELS, fragmented=1)
    start = time.monotonic()
    samples = 0
    index = 0
    try:
        async with recorder:
            while not stop.is_set():
                due = start + index / options.fps
                if options.seconds and due - start >= options.seconds:
                    break
                try:
                    await asyncio.wait_for(stop.wait(), max(0.0, due - time.monotonic()))
                    break
                except asyncio.TimeoutError:
                    pass
                now = time.monotonic()
                # The audio made since the last frame, stamped with the time of its first sample.
                wanted = int((now - start) * RATE)
                if wanted > samples:
                    await recorder.write_audio(tone(samples, wanted - samples), start + samples / RATE)
                    samples = wanted
                if index % 7 != 6:
                    await recorder.write_video(picture(options.width, options.height, now - start), now)
                    if index == 0:
                        print("recording", flush=True)
                index += 1
    except quillmere_host.RecordingEnded:
        pass
    return recorder.result


def parse_options(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="quillmere_mfenc, as a path or a name on PATH")
    parser.add_argument("--out", required=True, help="the MP4 to write")
    parser.add_argument("--seconds", type=float, default=0, help="how long to record (0: until Ctrl-C)")
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--fps", type=int, default=30)
    return parser.parse_args(argv)


async def main(argv):
    options = parse_options(argv)
    stop = asyncio.Event()
    try:
        asyncio.get_running_loop().add_signal_handler(signal.SIGINT, stop.set)
    except (NotImplementedError, AttributeError):  # Windows: the default handler raises KeyboardInterrupt
        signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        await settle_leftovers(options.program, options.out)
        result = await record(options, stop)
    except quillmere_host.Failure as error:
        print(f"live_recorder: cannot list the leftovers of {options.out}: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"live_recorder: cannot start {options.program}: {error}", file=sys.stderr)
        return 1
    print(result.line)
    if not result.ok:
        print(f"live_recorder: the take was not kept ({result.kind})", file=sys.stderr)
        return 1
    document = result.document
    print(f"kept {options.out}: {document['frames']} frames, {document['seconds']:.3f} s,"
          f" {'with' if document['has_audio'] else 'without'} audio")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1:])))

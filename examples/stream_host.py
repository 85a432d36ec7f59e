#!/usr/bin/env python3
"""A streaming host for quillmere_mfenc: frames made on the fly, written with back-pressure.

A thin user of quillmere_host.py (the module to import into an application): it hands
quillmere_host.encode an async generator that makes each frame only when the pipe has taken
the one before (so memory stays at one frame however long the video); the module reads the
program's one JSON line concurrently.

The program may stop reading at any time: it refuses bad options before it reads a byte,
and it stops at the first failure. Writing then fails with BrokenPipeError or
ConnectionResetError; that is not the host's error to report, the program's line is. So
the host stops writing and reports what the program said.

--cancel-after N shows how a host cancels a run: it closes the program's input after N
frames, and the program answers {"ok": false, "error": "the frame stream ended after N of M
frames"} and leaves no file behind.

Python 3.8 or later, standard library only. Exit code: 0 when the run's "ok" is true (or, with
--cancel-after, when the program answered the cancel as expected), 1 otherwise, 2 for usage.
"""
import argparse
import asyncio
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillmere_host  # noqa: E402 (the module beside this script)

# The error text the program answers with when its input ends early.
CANCELLED = "the frame stream ended after {written} of {total} frames"


def frame_rgba(index, count, width, height):
    """One packed RGBA frame: a colour wash that cycles over the run, a white bar moving across."""
    phase = index / max(count, 1)
    red, green, blue = (int(255 * (0.5 + 0.5 * math.sin(2 * math.pi * (phase + shift)))) for shift in (0, 1 / 3, 2 / 3))
    row = bytearray(bytes((red, green, blue, 255)) * width)
    bar = max(1, min(32, width // 8))
    left = int(phase * (width - bar))
    row[left * 4:(left + bar) * 4] = b"\xff" * (bar * 4)
    return bytes(row) * height


async def frame_source(options):
    """The frames of the run (or up to the cancel point), made one at a time as the pipe takes them."""
    stop_at = options.frames if options.cancel_after is None else options.cancel_after
    for index in range(stop_at):
        yield frame_rgba(index, options.frames, options.width, options.height)


def report(options, result):
    """Prints the summary; returns the host's exit code."""
    document, written = result.document, result.frames_written
    planned = options.frames if options.cancel_after is None else options.cancel_after
    if options.cancel_after is not None:
        expected = CANCELLED.format(written=options.cancel_after, total=options.frames)
        if not document["ok"] and document["error"] == expected and written == planned:
            print(f"cancelled after {written} of {options.frames} frames; the program answered as expected")
            return 0
        print(f"stream_host: cancel after {options.cancel_after} frames was not answered with {expected!r}",
              file=sys.stderr)
        return 1
    if not document["ok"]:
        note = ""
        if result.input_closed_by_program:
            note = f" (writing stopped after {written} of {options.frames} frames: the program closed its input)"
        print(f"encode failed: {document['error']}{note}", file=sys.stderr)
        return 1
    print(f"wrote {options.out}: {document['frames']} frames, {document['seconds']:.3f} s, "
          f"{document['bytes']} bytes, {document['encoder']} encoder"
          f"{', with audio' if document['has_audio'] else ''}; "
          f"fed {written} frames in {result.seconds * 1000:.0f} ms")
    return 0


def parse_options(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="path of quillmere_mfenc")
    parser.add_argument("--out", required=True, help="the MP4 to write")
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--frames", type=int, default=90)
    parser.add_argument("--fps", default="30", help="frames per second: 30 or 30000/1001")
    parser.add_argument("--cancel-after", type=int, metavar="N", help="close the program's input after N frames")
    parser.add_argument("--audio", metavar="WAV", help="a 16-bit PCM WAV to add as AAC")
    options = parser.parse_args(argv)
    # Width, height, frame count and rate are the program's to judge: the host passes them on
    # and reports the answer.
    if options.cancel_after is not None and not 0 <= options.cancel_after < options.frames:
        parser.error("--cancel-after must be at least 0 and less than --frames")
    return options


async def main(argv):
    options = parse_options(argv)
    try:
        result = await quillmere_host.encode(
            options.program, options.out, frame_source(options), width=options.width, height=options.height,
            frame_count=options.frames, fps=options.fps, audio=options.audio)
    except OSError as error:
        print(f"stream_host: cannot start {options.program}: {error}", file=sys.stderr)
        return 1
    except quillmere_host.ProgramError as error:
        print(f"stream_host: {error}", file=sys.stderr)
        return 1
    if result.stderr:
        print(f"stream_host: unexpected output on stderr: {result.stderr!r}", file=sys.stderr)
        return 1
    print(result.line)
    return report(options, result)


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1:])))

#!/usr/bin/env python3
"""A streaming host for quillmere_mfenc: frames made on the fly, written with back-pressure.

This is the shape to copy into an application that renders frames as it goes. It starts
`quillmere_mfenc encode` as a child process, writes each frame as soon as it is made and
waits for the pipe to drain before making the next (so memory stays at one frame however
long the video), and reads the program's one JSON line concurrently.

The program may stop reading at any time: it refuses bad options before it reads a byte,
and it stops at the first failure. Writing then fails with BrokenPipeError or
ConnectionResetError; that is not the host's error to report, the program's line is. So
the host stops writing and reports what the program said.

--cancel-after N shows how a host cancels a run: it closes the program's input after N
frames, and the program answers {"ok": false, "error": "the frame stream ended after N of M
frames"} and leaves no file behind.

Python 3.11 standard library only. Exit code: 0 when the run's "ok" is true (or, with
--cancel-after, when the program answered the cancel as expected), 1 otherwise, 2 for usage.
"""
import argparse
import asyncio
import json
import math
import sys
import time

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


class Feed:
    """What the host managed to write: frames accepted by the pipe, and why writing stopped."""

    def __init__(self):
        self.frames = 0
        self.closed_by_program = None  # the exception when the program closed its input


async def feed_frames(stdin, options, feed):
    """Writes frames until the run's count (or the cancel point), then closes the program's input."""
    stop_at = options.frames if options.cancel_after is None else options.cancel_after
    try:
        for index in range(stop_at):
            stdin.write(frame_rgba(index, options.frames, options.width, options.height))
            # drain() returns once the pipe has taken the data, which keeps one frame in flight.
            await stdin.drain()
            feed.frames += 1
    except (BrokenPipeError, ConnectionResetError) as error:
        feed.closed_by_program = error
    stdin.close()
    try:
        await stdin.wait_closed()
    except (BrokenPipeError, ConnectionResetError) as error:
        feed.closed_by_program = feed.closed_by_program or error


def encode_arguments(options):
    numerator, _, denominator = options.fps.partition("/")
    arguments = [
        "encode", "--out", options.out, "--width", str(options.width), "--height", str(options.height),
        "--frames", str(options.frames), "--fps-num", numerator, "--fps-den", denominator or "1",
    ]
    if options.audio:
        arguments += ["--audio", options.audio]
    return arguments


async def run_encode(options):
    """Runs one encode; returns (exit code, stdout bytes, stderr bytes, Feed, seconds), or None
    when the program cannot be started."""
    started = time.monotonic()
    try:
        process = await asyncio.create_subprocess_exec(
            options.program, *encode_arguments(options),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    except OSError as error:
        print(f"stream_host: cannot start {options.program}: {error}", file=sys.stderr)
        return None
    # Read both outputs while writing, so the program's answer is collected whenever it comes.
    stdout = asyncio.create_task(process.stdout.read())
    stderr = asyncio.create_task(process.stderr.read())
    feed = Feed()
    await feed_frames(process.stdin, options, feed)
    out, err = await stdout, await stderr
    code = await process.wait()
    return code, out, err, feed, time.monotonic() - started


def parse_document(code, out, err):
    """The program's one JSON line, or a SystemExit saying how the program broke its contract."""
    text = out.decode("utf-8", errors="replace")
    if err:
        raise SystemExit(f"stream_host: unexpected output on stderr: {err!r}")
    if text.count("\n") != 1 or not text.endswith("\n"):
        raise SystemExit(f"stream_host: expected one JSON line, got {text!r} (exit code {code})")
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        raise SystemExit(f"stream_host: the program's line is not JSON ({error}): {text!r}")
    if not isinstance(document, dict) or not isinstance(document.get("ok"), bool):
        raise SystemExit(f"stream_host: the program's line has no boolean \"ok\": {text!r}")
    if (code == 0) != document["ok"]:
        raise SystemExit(f"stream_host: exit code {code} does not match the line {text!r}")
    return document, text.rstrip("\n")


def report(options, document, feed, seconds):
    """Prints the summary; returns the host's exit code."""
    planned = options.frames if options.cancel_after is None else options.cancel_after
    if options.cancel_after is not None:
        expected = CANCELLED.format(written=options.cancel_after, total=options.frames)
        if not document["ok"] and document["error"] == expected and feed.frames == planned:
            print(f"cancelled after {feed.frames} of {options.frames} frames; the program answered as expected")
            return 0
        print(f"stream_host: cancel after {options.cancel_after} frames was not answered with {expected!r}",
              file=sys.stderr)
        return 1
    if not document["ok"]:
        note = ""
        if feed.closed_by_program is not None:
            note = f" (writing stopped after {feed.frames} of {options.frames} frames: the program closed its input)"
        print(f"encode failed: {document['error']}{note}", file=sys.stderr)
        return 1
    print(f"wrote {options.out}: {document['frames']} frames, {document['seconds']:.3f} s, "
          f"{document['bytes']} bytes, {document['encoder']} encoder"
          f"{', with audio' if document['has_audio'] else ''}; "
          f"fed {feed.frames} frames in {seconds * 1000:.0f} ms")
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
    run = await run_encode(options)
    if run is None:
        return 1
    code, out, err, feed, seconds = run
    document, line = parse_document(code, out, err)
    print(line)
    return report(options, document, feed, seconds)


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1:])))

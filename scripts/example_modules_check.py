#!/usr/bin/env python3
"""Drives examples/quillmere_host.py the way an application would, against the built program: progress lines
reaching the callback, mux/probe/check, the failure kind of a refused option (and "unknown" without a schema), a
cancel by closing the input and by signal, a timeout, and the part files removed after a forced kill (only the
run's own). Called by scripts/example_hosts_check with PROGRAM WORK WAV; EXPECT_PROGRESS=1 when the program writes
progress lines, EXPECT_WRITTEN=1 when encode and mux lines end with "seconds" and "bytes", EXPECT_KINDS=1 when
schemas/failure.schema.json lists the kinds. Exits 1 on any mismatch."""
import asyncio
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples"))
import quillmere_host  # noqa: E402

program, work, wav = sys.argv[1:4]
expect_progress = os.environ.get("EXPECT_PROGRESS") == "1"
expect_kinds = os.environ.get("EXPECT_KINDS") == "1"
expect_written = os.environ.get("EXPECT_WRITTEN") == "1"
expect_until_eof = os.environ.get("EXPECT_UNTIL_EOF") == "1"
failures = []


def expect(name, condition, detail):
    if not condition:
        failures.append(f"{name}: {detail}")


def frame(width=160, height=120, shade=0):
    return bytes((shade % 256, 96, 160, 255)) * (width * height)


async def frames(count, then_stall=False, before_stall=None):
    for index in range(count):
        yield frame(shade=index * 8)
    if then_stall:
        if before_stall:
            before_stall()
        await asyncio.Event().wait()  # a renderer that hangs


def progress_ok(name, lines, command):
    if not expect_progress:
        expect(name, lines == [], f"progress lines from a program without --progress: {lines}")
        return
    expect(name, len(lines) >= 2, f"{len(lines)} progress lines")
    members = ["progress", "phase", "done", "total"]
    if expect_written and command != "probe":
        members += ["seconds", "bytes"]
    written = (0, 0)
    for line in lines:
        expect(name, line.get("progress") == command and list(line) == members and
               (line["total"] == 0 or 0 <= line["done"] <= line["total"]), f"bad progress line {line}")
        if "bytes" in line:
            expect(name, line["seconds"] >= written[0] and line["bytes"] >= written[1],
                   f"seconds or bytes went back at {line}")
            written = (line["seconds"], line["bytes"])


async def main():
    clip = os.path.join(work, "module.mp4")
    lines = []
    result = await quillmere_host.encode(program, clip, frames(30), width=160, height=120, frame_count=30, fps=30,
                                         progress=lines.append, timeout=60)
    expect("encode", result.ok and result.document["frames"] == 30 and result.frames_written == 30, result.line)
    expect("encode", result.stderr == "", f"stderr {result.stderr!r}")
    progress_ok("encode progress", lines, "encode")
    if expect_progress and lines:
        expect("encode progress", lines[0]["phase"] == "frames" and
               {"phase": "frames", "done": 30} in [{"phase": l["phase"], "done": l["done"]} for l in lines],
               f"lines {lines}")

    lines = []
    muxed = os.path.join(work, "module-muxed.mp4")
    result = await quillmere_host.mux(program, clip, muxed, audio=wav, progress=lines.append)
    expect("mux", result.ok and result.document["frames"] == 30 and result.document["has_audio"], result.line)
    progress_ok("mux progress", lines, "mux")

    lines = []
    result = await quillmere_host.probe(program, muxed, progress=lines.append)
    expect("probe", result.ok and result.document["video"]["frames"] == 30, result.line)
    progress_ok("probe progress", lines, "probe")

    result = await quillmere_host.check(program, timeout=60)
    expect("check", result.document is not None and result.kind in (None, "platform", "unknown"), result.line)

    # Refused options: the program answers before reading, the writes meet a closed pipe.
    refused = os.path.join(work, "module-refused.mp4")
    result = await quillmere_host.encode(program, refused, frames(200), width=3, height=720, frame_count=200)
    expect("refused", result.line == '{"ok": false, "error": "width/height must be positive even numbers"}',
           result.line)
    expect("refused", result.input_closed_by_program, "the broken pipe was not noticed")
    expect("refused", result.kind == ("options" if expect_kinds else "unknown"), f"kind {result.kind}")
    expect("refused", not os.path.exists(refused), "left the MP4 behind")

    if expect_kinds:  # --strict 1 refuses a misspelt option before reading
        result = await quillmere_host.encode(program, refused, frames(3), width=160, height=120, frame_count=3,
                                             extra=["--strict", "1", "--fps", "30"])
        expect("strict", result.line == '{"ok": false, "error": "unknown option --fps"}' and result.kind == "options",
               f"{result.line}, kind {result.kind}")

    # Without a schema anywhere the kind is "unknown".
    lone = os.path.join(work, "lone")
    os.makedirs(lone, exist_ok=True)
    shutil.copy(quillmere_host.__file__, lone)
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import quillmere_host as q; "
            "print(q.failure_kind('width/height must be positive even numbers'))")
    process = await asyncio.create_subprocess_exec(sys.executable, "-c", code, lone, stdout=asyncio.subprocess.PIPE,
                                                   env={**os.environ, "QUILLMERE_SCHEMAS": ""})
    answer = (await process.communicate())[0].decode().strip()
    expect("no schema", answer == "unknown", f"kind {answer!r}")

    # Cancel by closing the input while the renderer hangs.
    cancel = asyncio.Event()
    result = await quillmere_host.encode(program, os.path.join(work, "module-cancel.mp4"),
                                         frames(5, then_stall=True, before_stall=cancel.set), width=160, height=120,
                                         frame_count=30, cancel=cancel)
    expect("cancel stdin", result.stopped == "cancel" and result.frames_written == 5 and
           result.document == {"ok": False, "error": "the frame stream ended after 5 of 30 frames"}, result.line)
    expect("cancel stdin", result.kind == ("input_stream" if expect_kinds else "unknown"), f"kind {result.kind}")

    if expect_until_eof:  # a live capture: closing the input is "stop and keep"
        cancel = asyncio.Event()
        live = os.path.join(work, "module-live.mp4")
        result = await quillmere_host.encode(program, live, frames(7, then_stall=True, before_stall=cancel.set),
                                             width=160, height=120, until_eof=True, cancel=cancel)
        expect("live", result.ok and result.document["frames"] == 7 and os.path.exists(live), result.line)

    # Cancel by signal, and a timeout: the program answers the stop.
    cancel = asyncio.Event()
    result = await quillmere_host.encode(program, os.path.join(work, "module-signal.mp4"),
                                         frames(5, then_stall=True, before_stall=cancel.set), width=160, height=120,
                                         frame_count=30, cancel=cancel, cancel_by="signal")
    expect("cancel signal", result.stopped == "cancel" and not result.killed and result.document is not None and
           result.document["error"].startswith("stopped by signal"), result.line)
    expect("cancel signal", result.kind == ("stopped" if expect_kinds else "unknown"), f"kind {result.kind}")
    result = await quillmere_host.encode(program, os.path.join(work, "module-timeout.mp4"),
                                         frames(5, then_stall=True), width=160, height=120, frame_count=30,
                                         timeout=0.5)
    expect("timeout", result.stopped == "timeout" and not result.killed and result.document is not None and
           result.document["error"].startswith("stopped by signal"), result.line)

    # A forced kill: the part file the run left (named as where the system has no unnamed files) is removed; one
    # from before the run and one of another --out stay.
    folder = os.path.join(work, "killed")
    os.makedirs(folder, exist_ok=True)
    name = "a-recording-whose-name-runs-past-forty-characters.mp4"
    out = os.path.join(folder, name)
    older = os.path.join(folder, f".{name[:40]}.00000000000000aa.quillmere-part")
    other = os.path.join(folder, ".other.mp4.00000000000000bb.quillmere-part")
    left = os.path.join(folder, f".{name[:40]}.0123456789abcdef.quillmere-part")
    for path in (older, other):
        open(path, "wb").close()

    def leave_part_file():
        with open(left, "wb") as file:
            file.write(b"partial")

    result = await quillmere_host.encode(program, out, frames(3, then_stall=True, before_stall=leave_part_file),
                                         width=160, height=120, frame_count=30, timeout=0.3, grace=0)
    expect("forced kill", result.killed and result.document is None and result.stopped == "timeout",
           f"killed {result.killed}, line {result.line}")
    expect("forced kill", result.removed_part_files == [left], f"removed {result.removed_part_files}")
    expect("forced kill", os.path.exists(older) and os.path.exists(other) and not os.path.exists(left),
           f"left {sorted(os.listdir(folder))}")

    # A program that cannot be started.
    try:
        await quillmere_host.check(os.path.join(work, "no-such-program"))
        expect("missing", False, "no OSError")
    except OSError:
        pass


asyncio.run(main())
for failure in failures:
    print(f"example_modules_check.py: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Drives examples/quillmere_host.py the way an application would, against the built program: progress lines
reaching the callback, mux/probe/check, the failure kind of a refused option (and "unknown" without a schema), a
cancel by closing the input and by signal, a timeout, the part files removed after a forced kill (only the
run's own), and the leftovers of an --out (live while a recording runs, dead and recovered once it is killed). Called by scripts/example_hosts_check with PROGRAM WORK WAV; EXPECT_PROGRESS=1 when the program writes
progress lines, EXPECT_WRITTEN=1 when encode and mux lines end with "seconds" and "bytes", EXPECT_KINDS=1 when
schemas/failure.schema.json lists the kinds. Exits 1 on any mismatch."""
import asyncio
import json
import math
import os
import shutil
import struct
import subprocess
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


def _raised(result):
    try:
        result.raise_for_status()
    except quillmere_host.Failure as error:
        return error
    return None


def ffprobe(path, stream, entries):
    """ffprobe's JSON for one stream of `path`: its stream entries and packets."""
    answer = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries, "-of",
                             "json", path], capture_output=True, text=True)
    return json.loads(answer.stdout or "{}")


async def recorder_checks():
    """Framed input through the Recorder: each frame's time as sent, the key frames asked for, the audio."""
    out = os.path.join(work, "module-recorder.mp4")
    start = 5.0  # any clock: time zero is the first chunk's
    offsets = [0.0, 0.001, 0.0343667, 1.5, 1.5333667, 1.6, 1.6000001, 1.7]
    keys = {3, 6}
    rate, channels = 48000, 2
    async with quillmere_host.Recorder(program, out, width=160, height=120, fps=(30, 1), audio_rate=rate,
                                       audio_channels=channels) as recorder:
        block = 960  # 20 ms
        sent_audio = 0
        for index, offset in enumerate(offsets):
            while sent_audio / rate < offset + 0.05:
                samples = _tone(sent_audio, block, rate, channels)
                await recorder.write_audio(samples, start + sent_audio / rate)
                sent_audio += block
            await recorder.write_video(frame(shade=index * 30), start + offset, key=index in keys)
    result = recorder.result
    expect("recorder", result is not None and result.ok and result.document["frames"] == len(offsets) and
           result.document["has_audio"] and result.frames_written == len(offsets), result and result.line)
    video = ffprobe(out, "v:0", "stream=time_base:packet=pts,flags")
    audio = ffprobe(out, "a:0", "stream=codec_name,sample_rate,channels,duration")
    if video.get("streams"):
        numerator, denominator = map(int, video["streams"][0]["time_base"].split("/"))
        packets = sorted(video["packets"], key=lambda packet: int(packet["pts"]))
        got = [int(packet["pts"]) * numerator * 10_000_000 // denominator for packet in packets]
        sent = [round((start + offset) * 10_000_000) - round(start * 10_000_000) for offset in offsets]
        expect("recorder times", got == sent, f"times {got}, sent {sent}")
        flagged = {index for index, packet in enumerate(packets) if "K" in packet["flags"]}
        expect("recorder keys", keys | {0} <= flagged, f"key frames {sorted(flagged)}, asked for {sorted(keys)}")
    else:
        expect("recorder", False, f"ffprobe sees no video in {out}")
    streams = audio.get("streams") or [{}]
    expect("recorder audio", streams[0].get("codec_name") == "aac" and streams[0].get("channels") == channels and
           abs(float(streams[0].get("duration", 0)) - (offsets[-1] + 1 / 30)) < 0.05, f"audio {streams[0]}")

    # Bad input ends the run; writes after that raise RecordingEnded with the program's line.
    recorder = quillmere_host.Recorder(program, os.path.join(work, "module-recorder-bad.mp4"), width=160, height=120)
    try:
        for index in range(1000):  # until the program has answered the first chunk
            await recorder.write_video(b"short", index / 30)
            await asyncio.sleep(0.01)
        expect("recorder ended", False, "no RecordingEnded")
    except quillmere_host.RecordingEnded as error:
        expect("recorder ended", error.result.kind == "input_stream" and
               error.result.document["error"].startswith("chunk 1: a video payload of 5 bytes"), error.result.line)
    result = await recorder.close()
    expect("recorder ended", not result.ok and result.kind == "input_stream", result.line)

    # The host's cancel event ends the take through its input by default: stop and keep.
    kept = os.path.join(work, "module-recorder-event.mp4")
    event = asyncio.Event()
    recorder = quillmere_host.Recorder(program, kept, width=160, height=120, cancel=event)
    for index in range(4):
        await recorder.write_video(frame(shade=index), index / 30)
    event.set()
    try:
        for index in range(4, 1000):  # until the program has taken the end of its input
            await recorder.write_video(frame(), index / 30)
            await asyncio.sleep(0.01)
    except quillmere_host.RecordingEnded:
        pass
    result = await recorder.close()
    expect("recorder event", result.ok and result.stopped == "cancel" and result.document["frames"] >= 4 and
           os.path.exists(kept), result.line)

    # cancel() and a block that raises keep nothing. (A stop is sent once the program has written a progress line: one
    # sent in the first few milliseconds of its start ends it without a line.)
    cancelled = os.path.join(work, "module-recorder-cancel.mp4")
    for leave in ("cancel", "raise"):
        encoding = asyncio.Event()
        recorder = quillmere_host.Recorder(program, cancelled, width=160, height=120, progress=lambda line:
                                           encoding.set())
        try:
            async with recorder:
                await recorder.write_video(frame(), 0)
                await recorder.write_video(frame(), 1)
                await encoding.wait()
                if leave == "cancel":
                    await recorder.cancel()
                else:
                    raise KeyError("host failure")
        except KeyError:
            pass
        result = recorder.result
        expect(f"recorder {leave}", result is not None and result.stopped == "cancel" and result.kind == "stopped"
               and not os.path.exists(cancelled), result)


def _box_order(path):
    """The top-level box types of an MP4, in file order."""
    order = []
    with open(path, "rb") as file:
        data = file.read()
    position = 0
    while position + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[position:position + 8])
        order.append(kind.decode("latin-1"))
        if size == 1:
            size = struct.unpack(">Q", data[position + 8:position + 16])[0]
        if size < 8:
            break
        position += size
    return order


async def leftovers_checks():
    """leftovers(): a live part file (a recording still going holds it) and, once that run is killed with SIGKILL, a
    dead fragmented one, which recover() turns into an MP4 ffprobe decodes; other names are not listed."""
    folder = os.path.join(work, "leftovers")
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "take.mp4")
    other = os.path.join(folder, ".other.mp4.00000000000000bb.quillmere-part")
    open(other, "wb").close()
    expect("leftovers none", await quillmere_host.leftovers(program, out) == [], "a leftover in a clean folder")
    process = await asyncio.create_subprocess_exec(
        program, "encode", "--out", out, "--width", "160", "--height", "120", "--fps-num", "30", "--gop", "10",
        "--until-eof", "1", "--fragmented", "1", stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.DEVNULL)
    for index in range(40):
        process.stdin.write(frame(shade=index * 8))
    await process.stdin.drain()
    live = []
    for _ in range(500):  # until the part file holds a fragment
        live = await quillmere_host.leftovers(program, out)
        if live and live[0].bytes > 4096:
            break
        await asyncio.sleep(0.02)
    expect("leftovers live", len(live) == 1 and live[0].live and isinstance(live[0], quillmere_host.Leftover),
           f"while recording: {live}")
    process.kill()  # SIGKILL: the part file stays as the run left it
    await process.wait()
    dead = await quillmere_host.leftovers(program, out)
    expect("leftovers dead", len(live) == 1 and dead == [quillmere_host.Leftover(live[0].path,
                                                                                 os.path.getsize(live[0].path),
                                                                                 False, True)],
           f"after the kill: {dead}")
    if dead:
        recovered = os.path.join(folder, "recovered.mp4")
        result = await quillmere_host.recover(program, dead[0].path, recovered)
        decoded = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                  "stream=nb_read_frames", "-of", "csv=p=0", recovered], capture_output=True, text=True)
        expect("leftovers recover", result.ok and decoded.stdout.strip() == str(result.document["frames"]) and
               result.document["frames"] > 0, f"{result.line}, ffprobe {decoded.stdout!r}")
    try:
        await quillmere_host.leftovers(program, os.path.join(folder, "missing", "take.mp4"))
        expect("leftovers missing folder", False, "nothing raised")
    except quillmere_host.OutputFileFailure as error:
        expect("leftovers missing folder", error.hresult == 0x80070003, str(error))


async def typed_option_checks():
    """Every option of every command in the program's table is a checked keyword; runs are always strict."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "schemas", "commands.json")) as file:
        table = json.load(file)
    for command in table["commands"]:
        for option in command["options"]:
            name, kind = option["name"], option["type"]
            key = name[2:].replace("-", "_")
            value = {"flag": True, "text": "a value", "number": option.get("maximum")}[kind]
            wanted = {"flag": [name], "text": [name, "a value"], "number": [name, str(option.get("maximum"))]}[kind]
            got = quillmere_host.command_arguments(command["command"], **{key: value})
            expect("typed options", got == wanted, f"{command['command']} {key}={value!r} gives {got}")
            wrong = {"flag": 1, "text": 12, "number": "12"}[kind]
            expect("typed options", _refusal(command["command"], key, wrong) == "TypeError",
                   f"{command['command']} {key}={wrong!r} is taken")
            if kind == "number":
                expect("typed options", _refusal(command["command"], key, option["minimum"] - 1) == "ValueError",
                       f"{command['command']} {key}={option['minimum'] - 1} is taken")
        expect("typed options", _refusal(command["command"], "strict", 0) == "TypeError" and
               _refusal(command["command"], "no_such_option", 1) == "TypeError", f"{command['command']} strict")

    # A typo is refused in the host, before the program starts; the options given reach the program.
    clip = os.path.join(work, "module-typed.mp4")
    try:
        await quillmere_host.encode(program, clip, frames(3), width=160, height=120, frame_count=3, fast_start=1)
        expect("typo", False, "fast_start was taken")
    except TypeError:
        pass
    result = await quillmere_host.encode(program, clip, frames(20), width=160, height=120, frame_count=20,
                                         faststart=1, bitrate=4000000, gop=5, quality=0)
    expect("typed encode", result.ok and result.document["bitrate"] == 4000000 and
           [box for box in _box_order(clip) if box in ("moov", "mdat")] == ["moov", "mdat"],
           f"{result.line} boxes {_box_order(clip)}")
    keys = ffprobe(clip, "v:0", "packet=flags").get("packets", [])
    expect("typed encode", [index for index, packet in enumerate(keys) if "K" in packet["flags"]] == [0, 5, 10, 15],
           f"key frames {keys}")
    # Every run is strict: a misspelt option in extra fails before anything is read.
    result = await quillmere_host.encode(program, clip, frames(3), width=160, height=120, frame_count=3,
                                         extra=["--fps", "30"])
    expect("strict", result.line == '{"ok": false, "error": "unknown option --fps"}', result.line)


def _refusal(command, key, value):
    try:
        quillmere_host.command_arguments(command, **{key: value})
    except (TypeError, ValueError) as error:
        return type(error).__name__
    return None


def _tone(first, count, rate, channels):
    return b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * (first + n) / rate))) * channels
                    for n in range(count))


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

    # A copy of the module alone, without any schema beside it, classifies with the kinds it carries; given the bare
    # program name, it finds the schemas beside the program it finds on PATH.
    lone = os.path.join(work, "lone")
    os.makedirs(lone, exist_ok=True)
    shutil.copy(quillmere_host.__file__, lone)
    code = ("import sys, asyncio; sys.path.insert(0, sys.argv[1]); import quillmere_host as q; "
            "print(q.failure_kind('width/height must be positive even numbers'), q.schema_file()); "
            "r = asyncio.run(q.check('quillmere_mfenc', extra=['--frames', 'x', '--strict', '1'])); "
            "print(r.kind, q.schema_file('quillmere_mfenc'))")
    environment = {**os.environ, "QUILLMERE_SCHEMAS": "",
                   "PATH": os.path.dirname(os.path.abspath(program)) + os.pathsep + os.environ["PATH"]}
    process = await asyncio.create_subprocess_exec(sys.executable, "-c", code, lone, stdout=asyncio.subprocess.PIPE,
                                                   env=environment, cwd=lone)
    answer = (await process.communicate())[0].decode().split("\n")
    expect("no schema", answer[0] == "options None", f"kind and schema {answer[0]!r}")
    beside = os.path.join(os.path.dirname(os.path.abspath(program)), os.pardir, "schemas", "failure.schema.json")
    expect("bare name on PATH", answer[1] == f"options {os.path.normpath(beside)}", f"kind and schema {answer[1]!r}")

    # The HRESULT of a platform call's message, and an exception class per kind.
    result = await quillmere_host.encode(program, work, frames(3), width=160, height=120, frame_count=3)
    expect("hresult", result.kind == "output_file" and result.hresult == 0x80070005, f"{result.line} {result.hresult}")
    try:
        result.raise_for_status()
        expect("raise_for_status", False, "nothing raised")
    except quillmere_host.OutputFileFailure as error:
        expect("raise_for_status", error.hresult == 0x80070005 and error.result is result and
               str(error) == "cannot create the MP4 file (0x80070005)", f"{error!r}")
    result = await quillmere_host.encode(program, refused, frames(1), width=3, height=720, frame_count=1)
    expect("options failure", isinstance(_raised(result), quillmere_host.OptionsFailure) and result.hresult is None,
           f"{result.line} {_raised(result)!r}")

    # Chunks of any size are cut into frames: the count is of whole frames.
    def pieces(count, size):
        data = b"".join(frame(shade=index) for index in range(count))
        return (data[start:start + size] for start in range(0, len(data), size))

    result = await quillmere_host.encode(program, os.path.join(work, "module-pieces.mp4"), pieces(10, 7001),
                                         width=160, height=120, frame_count=10)
    expect("pieces", result.ok and result.frames_written == 10, f"{result.line}, {result.frames_written} frames")

    async def with_half_frame():  # a live source cut off in the middle of its eleventh frame
        for piece in pieces(10, 65536):
            yield piece
        yield frame()[:160 * 120 * 2]

    result = await quillmere_host.encode(program, os.path.join(work, "module-half.mp4"), with_half_frame(),
                                         width=160, height=120, until_eof=True)
    expect("half frame", result.ok and result.frames_written == 10 and result.document["frames"] == 10,
           f"{result.line}, {result.frames_written} frames")

    # A frame source that raises keeps nothing: a live run is stopped by signal (closing its input would keep the
    # take), a counted one by closing its input; either way the caller gets the source's error and the line.
    for until_eof, answer in ((True, "stopped by signal 15"), (False, "the frame stream ended after 5 of 30 frames")):
        broken = os.path.join(work, f"module-source-{until_eof}.mp4")

        async def failing():
            for index in range(5):
                yield frame(shade=index)
            await asyncio.sleep(0.2)
            raise RuntimeError("the renderer failed")

        try:
            await quillmere_host.encode(program, broken, failing(), width=160, height=120, until_eof=until_eof,
                                        frame_count=None if until_eof else 30)
            expect("source error", False, "nothing raised")
        except quillmere_host.FrameSourceError as error:
            expect("source error", isinstance(error.__cause__, RuntimeError) and error.result.document is not None
                   and error.result.document["error"] == answer and error.result.stopped == "frame_source" and
                   not error.result.input_closed_by_program and answer in str(error),
                   f"until_eof {until_eof}: {error!r} {error.result}")
        expect("source error", not os.path.exists(broken), f"until_eof {until_eof}: kept {broken}")

    # A live run stopped by its timeout through its input keeps the take.
    kept = os.path.join(work, "module-timeout-keep.mp4")
    result = await quillmere_host.encode(program, kept, frames(6, then_stall=True), width=160, height=120,
                                         until_eof=True, timeout=1.0, timeout_by="stdin")
    expect("timeout keeps", result.ok and result.stopped == "timeout" and result.document["frames"] == 6 and
           os.path.exists(kept), result.line)

    # A run the host stops by signal while the source still writes: the broken pipe is not the program's doing.
    async def endless():
        while True:
            yield frame()

    result = await quillmere_host.encode(program, os.path.join(work, "module-endless.mp4"), endless(), width=160,
                                         height=120, frame_count=100000, timeout=0.5)
    expect("stopped by the host", result.stopped == "timeout" and result.document is not None and
           result.document["error"].startswith("stopped by signal") and not result.input_closed_by_program,
           f"{result.line}, input closed by the program {result.input_closed_by_program}")

    await recorder_checks()
    await typed_option_checks()
    await leftovers_checks()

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

"""Run quillmere_mfenc from an asyncio application: one coroutine per command.

    import quillmere_host
    result = await quillmere_host.encode(program, "out.mp4", frames, width=1280, height=720, frame_count=300,
                                         fps=(30000, 1001), progress=print, timeout=600)
    if not result.ok:
        print(result.kind, result.document["error"])

encode(program, out, frames, ...) writes the frames of `frames` (an async or plain iterable of bytes, one raw
frame each) to the program's standard input, waiting for the pipe to drain after each one, so a host that
renders as it goes holds about one frame in memory. mux(program, video, out, ...), probe(program, file, ...) and
check(program, ...) take no input. Every coroutine returns a Result and accepts:

  progress  a callable (or coroutine function) given each progress line as a dict, e.g. {"progress": "encode",
            "phase": "frames", "done": 120, "total": 300}; the run is then started with --progress 1.
  cancel    an asyncio.Event; when it is set the run is stopped. encode with cancel_by="stdin" (the default)
            closes the program's input, so the program answers that the stream ended early (or, with
            until_eof=True, finishes with the frames it got); otherwise the program is sent SIGTERM (POSIX) or
            CTRL_BREAK_EVENT (Windows, where it runs in its own process group) and answers "stopped by ...".
  timeout   seconds; when they have passed the run is stopped as above by signal (Result.stopped "timeout").
  grace     seconds a stopped run has to answer before it is killed (0: kill at once). A killed run has no
            line (Result.killed, document None); the part files it left beside `out` are removed
            (Result.removed_part_files).

The failure kind (Result.kind: "options", "audio", "input_stream", "output_file", "platform", "stopped",
"out_of_memory") comes from the patterns of schemas/failure.schema.json, read at run time from $QUILLMERE_SCHEMAS,
the repository, or the installed layout; a message no pattern matches, or no schema found, gives "unknown".

A program that refuses its options answers before reading its input, so writing meets a broken pipe; that is not
the host's error, and the Result carries the program's line (input_closed_by_program is then True). A program that
breaks its contract (no line, not JSON, an exit code that does not match "ok") raises ProgramError; one that cannot
be started raises OSError. Python 3.8 or later, standard library only.
"""
import asyncio
import inspect
import json
import os
import re
import signal
import subprocess
import time
from dataclasses import dataclass, field

__all__ = ["Result", "ProgramError", "encode", "mux", "probe", "check", "failure_kind", "part_files"]

PART_SUFFIX = ".quillmere-part"
# The part file's name keeps this many characters of --out's file name.
PART_NAME_KEPT = 40


class ProgramError(Exception):
    """The program did not answer with its one JSON line as it promises."""


@dataclass
class Result:
    ok: bool = False
    document: dict = None  # the program's line, parsed; None when the run was killed
    line: str = None  # the line as the program wrote it (without the line break)
    exit_code: int = None
    kind: str = None  # the failure kind of a failed line, None when ok or killed
    frames_written: int = 0  # encode: frames the pipe took
    input_closed_by_program: bool = False  # encode: the program stopped reading before the host finished
    stopped: str = None  # "cancel" or "timeout" when the host stopped the run
    killed: bool = False
    removed_part_files: list = field(default_factory=list)
    stderr: str = ""  # standard error apart from progress lines (empty by the program's contract)
    seconds: float = 0.0


# ---- failure kinds -------------------------------------------------------------------------------------------

_kinds_cache = {}


def schema_folders(program=None):
    """Where schemas/ may be: $QUILLMERE_SCHEMAS, the repository beside examples/, the installed layout (examples/
    in share/doc/quillmere-mfenc, schemas in share/quillmere_mfenc), and beside an installed program."""
    here = os.path.dirname(os.path.abspath(__file__))
    folders = []
    if os.environ.get("QUILLMERE_SCHEMAS"):
        folders.append(os.environ["QUILLMERE_SCHEMAS"])
    folders += [os.path.join(here, os.pardir, "schemas"),
                os.path.join(here, os.pardir, os.pardir, os.pardir, "quillmere_mfenc", "schemas")]
    if program:
        bin_dir = os.path.dirname(os.path.abspath(program))
        folders += [os.path.join(bin_dir, os.pardir, "share", "quillmere_mfenc", "schemas"),
                    os.path.join(bin_dir, os.pardir, "schemas")]
    return [os.path.normpath(folder) for folder in folders]


def failure_kinds(program=None):
    """[(kind, [compiled patterns])] from the first failure.schema.json found; [] when there is none."""
    for folder in schema_folders(program):
        path = os.path.join(folder, "failure.schema.json")
        if path in _kinds_cache:
            return _kinds_cache[path]
        try:
            with open(path, encoding="utf-8") as file:
                schema = json.load(file)
        except (OSError, ValueError):
            continue
        kinds = []
        for kind, definition in schema.get("$defs", {}).items():
            patterns = []
            for choice in definition.get("anyOf", []) if isinstance(definition, dict) else []:
                try:
                    patterns.append(re.compile(choice["pattern"]))
                except (KeyError, TypeError, re.error):
                    pass
            if patterns:
                kinds.append((kind, patterns))
        _kinds_cache[path] = kinds
        return kinds
    return []


def failure_kind(message, program=None):
    """The kind whose patterns match a failure message, or "unknown"."""
    for kind, patterns in failure_kinds(program):
        if any(pattern.search(message) for pattern in patterns):
            return kind
    return "unknown"


# ---- part files ----------------------------------------------------------------------------------------------


def part_files(out):
    """The names in --out's directory that have the shape of a part file of a run writing `out`."""
    directory, name = os.path.split(os.path.abspath(out))
    shape = re.compile(r"\." + re.escape(name[:PART_NAME_KEPT]) + r"\.[0-9a-f]{16}" + re.escape(PART_SUFFIX))
    try:
        return {entry for entry in os.listdir(directory) if shape.fullmatch(entry)}
    except OSError:
        return set()


def _remove_new_part_files(out, before, started):
    """Removes the part files for `out` that were not there when the run started and are not older than it."""
    directory = os.path.dirname(os.path.abspath(out))
    removed = []
    for entry in sorted(part_files(out) - before):
        path = os.path.join(directory, entry)
        try:
            if os.lstat(path).st_mtime < started - 2:  # coarse file-system clocks
                continue
            os.remove(path)
            removed.append(path)
        except OSError:
            pass
    return removed


# ---- running -------------------------------------------------------------------------------------------------


async def _call(callback, value):
    answer = callback(value)
    if inspect.isawaitable(answer):
        await answer


async def _read_stderr(stream, progress, result, errors):
    """Hands each progress line to the callback; keeps anything else."""
    pending = b""
    other = []
    while True:
        chunk = await stream.read(65536)
        pending += chunk
        lines = pending.split(b"\n")
        pending = lines.pop()
        if not chunk and pending:
            lines.append(pending)
        for raw in lines:
            text = raw.decode("utf-8", errors="replace")
            try:
                value = json.loads(text)
            except ValueError:
                value = None
            if isinstance(value, dict) and "progress" in value:
                if progress is not None and not errors:
                    try:
                        await _call(progress, value)
                    except Exception as error:  # reported after the run; stderr keeps being drained
                        errors.append(error)
            else:
                other.append(text + "\n")
        if not chunk:
            break
    result.stderr = "".join(other)


async def _feed(stdin, frames, result):
    """Writes frames with back-pressure; always closes the program's input at the end."""
    try:
        if hasattr(frames, "__aiter__"):
            async for frame in frames:
                stdin.write(frame)
                await stdin.drain()
                result.frames_written += 1
        else:
            for frame in frames:
                stdin.write(frame)
                await stdin.drain()
                result.frames_written += 1
    except (BrokenPipeError, ConnectionResetError):
        result.input_closed_by_program = True
    finally:
        stdin.close()
        try:
            await stdin.wait_closed()
        except (BrokenPipeError, ConnectionResetError):
            result.input_closed_by_program = True
        except asyncio.CancelledError:
            pass


def _send_stop(process):
    try:
        if os.name == "nt":
            process.send_signal(signal.CTRL_BREAK_EVENT)
        else:
            process.send_signal(signal.SIGTERM)
    except ProcessLookupError:
        pass


def _parse_line(code, out):
    text = out.decode("utf-8", errors="replace")
    if text.count("\n") != 1 or not text.endswith("\n"):
        raise ProgramError(f"expected one JSON line, got {text!r} (exit code {code})")
    try:
        document = json.loads(text)
    except ValueError as error:
        raise ProgramError(f"the program's line is not JSON ({error}): {text!r}") from None
    if not isinstance(document, dict) or not isinstance(document.get("ok"), bool):
        raise ProgramError(f"the program's line has no boolean \"ok\": {text!r}")
    if (code == 0) != document["ok"]:
        raise ProgramError(f"exit code {code} does not match the line {text!r}")
    return document, text[:-1]


async def _run(program, arguments, *, frames=None, out=None, progress=None, cancel=None, cancel_by="signal",
               timeout=None, grace=5.0):
    if cancel_by not in ("stdin", "signal"):
        raise ValueError('cancel_by is "stdin" or "signal"')
    arguments = [str(argument) for argument in arguments]
    if progress is not None:
        arguments += ["--progress", "1"]
    result = Result()
    started = time.time()
    clock = time.monotonic()
    before = part_files(out) if out else set()
    extra = {"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP} if os.name == "nt" else {}
    process = await asyncio.create_subprocess_exec(
        program, *arguments, stdin=asyncio.subprocess.PIPE if frames is not None else asyncio.subprocess.DEVNULL,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, **extra)
    callback_errors = []
    stdout_task = asyncio.ensure_future(process.stdout.read())
    stderr_task = asyncio.ensure_future(_read_stderr(process.stderr, progress, result, callback_errors))
    feeder = asyncio.ensure_future(_feed(process.stdin, frames, result)) if frames is not None else None
    exited = asyncio.ensure_future(process.wait())
    cancelled = asyncio.ensure_future(cancel.wait()) if cancel is not None else None
    loop = asyncio.get_running_loop()
    deadline = None if timeout is None else loop.time() + timeout
    kill_at = None
    try:
        while not exited.done():
            waits = {exited}
            if cancelled is not None and not cancelled.done():
                waits.add(cancelled)
            limit = kill_at if kill_at is not None else deadline
            remaining = None if limit is None else max(0.0, limit - loop.time())
            done, _ = await asyncio.wait(waits, timeout=remaining, return_when=asyncio.FIRST_COMPLETED)
            if exited.done():
                break
            if cancelled in done:
                result.stopped = result.stopped or "cancel"
                if cancel_by == "stdin" and feeder is not None:
                    feeder.cancel()  # its clean-up closes the program's input
                elif kill_at is None:
                    _send_stop(process)
                    kill_at = loop.time() + grace
            elif not done and kill_at is None:
                result.stopped = result.stopped or "timeout"
                if grace > 0:
                    _send_stop(process)
                kill_at = loop.time() + grace
            elif not done:
                try:
                    process.kill()
                except ProcessLookupError:
                    pass
                result.killed = True
                await exited
    finally:
        if cancelled is not None:
            cancelled.cancel()
        if not exited.done():  # the host itself was cancelled: do not leave the program running
            try:
                process.kill()
            except ProcessLookupError:
                pass
            result.killed = True
            await asyncio.shield(exited)
            if out:
                result.removed_part_files = _remove_new_part_files(out, before, started)
        if feeder is not None:
            if not feeder.done():
                feeder.cancel()
            try:
                await feeder
            except asyncio.CancelledError:
                pass
        out_bytes = await stdout_task
        await stderr_task
    result.exit_code = process.returncode
    result.seconds = time.monotonic() - clock
    if result.killed or (process.returncode is not None and process.returncode < 0 and not out_bytes):
        result.killed = True
        if out:
            result.removed_part_files = _remove_new_part_files(out, before, started)
        return result
    if callback_errors:
        raise callback_errors[0]
    result.document, result.line = _parse_line(process.returncode, out_bytes)
    result.ok = result.document["ok"]
    if not result.ok:
        result.kind = failure_kind(str(result.document.get("error", "")), program)
    return result


def _fps_arguments(fps):
    if isinstance(fps, str):
        numerator, _, denominator = fps.partition("/")
    elif isinstance(fps, (tuple, list)):
        numerator, denominator = fps
    else:
        numerator, denominator = fps, 1
    return ["--fps-num", str(numerator), "--fps-den", str(denominator or 1)]


async def encode(program, out, frames, *, width, height, frame_count=None, fps=(24, 1), input=None, audio=None,
                 until_eof=False, extra=(), progress=None, cancel=None, cancel_by="stdin", timeout=None, grace=5.0):
    """Encodes the raw frames of `frames` (async or plain iterable of bytes) into the MP4 `out`.
    frame_count is --frames (with until_eof=True an upper bound, and may be None); fps is (num, den), "30000/1001"
    or a number; input is "rgba", "bgra", "i420" or "nv12"; extra is further arguments, e.g. ["--bitrate", 4000000]."""
    arguments = ["encode", "--out", out, "--width", width, "--height", height] + _fps_arguments(fps)
    if frame_count is not None:
        arguments += ["--frames", frame_count]
    if input:
        arguments += ["--input", input]
    if audio:
        arguments += ["--audio", audio]
    if until_eof:
        arguments += ["--until-eof", "1"]
    return await _run(program, arguments + list(extra), frames=frames, out=out, progress=progress, cancel=cancel,
                      cancel_by=cancel_by, timeout=timeout, grace=grace)


async def mux(program, video, out, *, audio=None, extra=(), progress=None, cancel=None, timeout=None, grace=5.0):
    """Copies the video of the MP4 `video` into the new MP4 `out`, adding AAC from the WAV `audio`."""
    arguments = ["mux", "--video", video, "--out", out] + (["--audio", audio] if audio else [])
    return await _run(program, arguments + list(extra), out=out, progress=progress, cancel=cancel, timeout=timeout,
                      grace=grace)


async def probe(program, file, *, luma=False, audio_onsets=False, extra=(), progress=None, cancel=None, timeout=None,
                grace=5.0):
    """Describes and fully decodes `file`."""
    arguments = ["probe", file] + (["--luma"] if luma else []) + (["--audio-onsets"] if audio_onsets else [])
    return await _run(program, arguments + list(extra), progress=progress, cancel=cancel, timeout=timeout,
                      grace=grace)


async def check(program, *, extra=(), cancel=None, timeout=None, grace=5.0):
    """Lists the H.264 and AAC encoders."""
    return await _run(program, ["check"] + list(extra), cancel=cancel, timeout=timeout, grace=grace)

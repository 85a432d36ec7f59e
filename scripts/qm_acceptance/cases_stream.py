"""Cases of a run over time: --until-eof, progress lines, stops, standard input kinds."""

import ctypes
import os
import signal
import subprocess
import tempfile
import threading
import time

from .catalog import frame_size
from .context import case, expect_only
from .core import Failed, ON_WINDOWS, PART_NAME, Skipped, read, require, write
from .jsonline import LayoutError, LineParser
from .media import grey_frame, ramp_levels, yuv_frame
from .program import expect_failure, expect_success, feed
from .schemas import Validator, line_problem, schema
from .winapi import INVALID_HANDLE, kernel32, win_write, wintypes


# --- stopping


def start_stream(ctx, out, frames, extra=()):
    args = ["encode", "--out", ctx.program.host_path(out), "--width", "64", "--height", "48", "--frames", str(frames),
            "--input", "i420"] + list(extra)
    return args


@case("encode-until-eof", "With `--until-eof 1` `encode` takes frames until standard input ends and succeeds with "
      "the whole frames it got; `--frames` is then an upper bound.")
def encode_until_eof(ctx):
    ctx.need_encoder()
    folder = ctx.dir("until-eof")
    frame = grey_frame("rgba", 32, 32, 120)
    for name, data, bound, want in (("whole", frame * 5, None, 5), ("partial", frame * 4 + frame[:1000], None, 4),
                                    ("bound", frame * 6, "3", 3), ("none", frame[:1000], None, 0)):
        out = os.path.join(folder, name + ".mp4")
        args = ["encode", "--out", ctx.program.host_path(out), "--width", "32", "--height", "32", "--until-eof", "1"]
        if bound:
            args += ["--frames", bound]
        run = ctx.program.run(args, data=data)
        if want == 0:
            expect_failure(run, "the frame stream ended before its first frame")
            continue
        doc = expect_success(run, "a live capture of %s" % name)
        require(doc["frames"] == want, "%s: frames %s; expected %d" % (name, doc["frames"], want))
    expect_only(folder, ["whole.mp4", "partial.mp4", "bound.mp4"], "after the live captures")


def progress_phases(run, args):
    """The run's progress lines, each checked against its schema, as [(phase, [done, ...]), ...]."""
    require(run.code in (0, 1) and not line_problem(args, run.line), "the run with --progress 1: %r" % run.line[:300])
    lines = run.err.decode("utf-8", "replace").splitlines()
    require(lines, "%s: no progress lines on standard error" % args[0])
    phases = []
    for line in lines:
        line = line.rstrip("\r")
        try:
            doc = LineParser(line).document()
        except LayoutError as e:
            raise Failed("progress line %r: %s" % (line, e))
        problem = Validator(schema("progress")).check(schema("progress"), doc, "$")
        require(not problem, "progress line %r: %s" % (line, problem))
        require(doc["progress"] == args[0], "progress line %r of %s" % (line, args[0]))
        if not phases or phases[-1][0] != doc["phase"]:
            phases.append((doc["phase"], []))
        phases[-1][1].append(doc["done"])
    for phase, done in phases:
        require(done == sorted(done), "%s %s: done goes back: %s" % (args[0], phase, done))
    return phases


@case("progress-lines", "`--progress 1`: JSON lines on standard error (schemas/progress.schema.json), the first and "
      "the last of each phase always written; standard output keeps its one line.")
def progress_lines(ctx):
    # probe first: it needs no encoder, so the console's standard error is checked under Wine too.
    args = ["probe", ctx.program.host_path(ctx.media("av.mp4")), "--progress", "1"]
    phases = progress_phases(ctx.program.run(args), args)
    require([p for p, _ in phases] == ["video", "audio"], "probe phases %s" % [p for p, _ in phases])
    require(phases[0][1][0] == 0 and phases[0][1][-1] > 0.9, "probe video done %s" % phases[0][1])
    expect_success(ctx.probe(ctx.media("av.mp4")), "a probe without --progress (nothing on standard error)")

    ctx.need_encoder()
    folder = ctx.dir("progress")
    out = os.path.join(folder, "out.mp4")
    data = b"".join(grey_frame("rgba", 32, 32, level) for level in ramp_levels(10))
    args = ["encode", "--out", ctx.program.host_path(out), "--width", "32", "--height", "32", "--frames", "10",
            "--progress", "1"]
    phases = progress_phases(ctx.program.run(args, data=data), args)
    require([p for p, _ in phases][:2] == ["frames", "finalising"], "encode phases %s" % [p for p, _ in phases])
    frames = phases[0][1]
    require(frames[0] == 0 and frames[-1] == 10, "encode frames done %s" % frames)


def run_with_full_stderr(ctx, args, data=b"", timeout=60):
    """A run whose standard error is a pipe kept full by a writer of the host's own and never read: the
    program must finish as without --progress. Its progress lines are lost."""
    read_end, write_end = os.pipe()

    def fill():
        try:
            while True:
                os.write(write_end, b"#" * 4096)
        except OSError:
            pass

    threading.Thread(target=fill, daemon=True).start()
    time.sleep(0.3)  # the pipe is full long before: the filler is blocked in a write
    out = tempfile.TemporaryFile()
    process = subprocess.Popen(ctx.program.command(args), stdin=subprocess.PIPE, stdout=out, stderr=write_end)
    threading.Thread(target=feed, args=(process.stdin, data), daemon=True).start()
    code = ctx.program.end(process, timeout)
    os.close(read_end)  # the filler's write fails now, and it ends
    out.seek(0)
    run = ctx.program.finish(args, code, out.read(), b"")
    out.close()
    return run


@case("progress-unread-stderr", "Progress never holds a run: with a standard error nobody reads, the run goes on "
      "to its line as without `--progress`.")
def progress_unread_stderr(ctx):
    if ctx.program.wine:
        raise Skipped("under Wine the emulator's own processes write to the same standard error")
    args = ["probe", ctx.program.host_path(ctx.media("av.mp4")), "--progress", "1"]
    run = run_with_full_stderr(ctx, args)
    require(run.code is not None, "probe with a full standard error did not end within 60 s")
    expect_success(run, "a probe with a full standard error")

    ctx.need_encoder()
    folder = ctx.dir("progress-unread")
    out = os.path.join(folder, "out.mp4")
    data = b"".join(grey_frame("rgba", 32, 32, level) for level in ramp_levels(10))
    args = ["encode", "--out", ctx.program.host_path(out), "--width", "32", "--height", "32", "--frames", "10",
            "--progress", "1"]
    run = run_with_full_stderr(ctx, args, data)
    require(run.code is not None, "encode with a full standard error did not end within 60 s")
    doc = expect_success(run, "an encode with a full standard error")
    require(doc["frames"] == 10, "frames %s; expected 10" % doc["frames"])
    expect_only(folder, ["out.mp4"], "after the run")


@case("stop-stdin-closed", "Close standard input early: the run fails with `the frame stream ended after N of M "
      "frames` and leaves nothing at `--out`.")
def stop_stdin_closed(ctx):
    ctx.need_encoder()
    folder = ctx.dir("stdin-closed")
    out = os.path.join(folder, "out.mp4")
    args = start_stream(ctx, out, 50)
    process = ctx.program.popen(args)
    frame = yuv_frame("i420", 64, 48, 80)
    for _ in range(7):
        process.stdin.write(frame)
        process.stdin.flush()
    process.stdin.write(frame[:100])
    process.stdin.close()
    expect_failure(ctx.program.wait(process, args), "the frame stream ended after 7 of 50 frames")
    expect_only(folder, [], "after the run")


def stop_requests():
    if ON_WINDOWS:
        return [("CTRL_BREAK_EVENT", signal.CTRL_BREAK_EVENT, "stopped by a console control event")]
    return [(s.name, s, "stopped by signal %d" % s) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                                                                 signal.SIGQUIT)]


def stop_mid_run(ctx, out, how):
    """Starts an encode, feeds it some frames, then stops it with how(process)."""
    args = start_stream(ctx, out, 500)
    extra = {"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP} if ON_WINDOWS else {}
    process = ctx.program.popen(args, **extra)
    frame = yuv_frame("i420", 64, 48, 80)
    # More than a pipe holds: once these writes return, the run is reading frames.
    for _ in range(30):
        process.stdin.write(frame)
        process.stdin.flush()
    time.sleep(0.2)
    how(process)
    return args, process


class DefaultStopDispositions:
    """While it is entered, the programs this script starts get the stop signals with
    their default action, even when the script itself was started with them ignored
    (nohup, `cmd &` in a script): a handler of ours is reset to the default by exec,
    where an ignored signal would stay ignored. Signals the script has blocked stay
    blocked in the program (no spawn here can unblock them): that is a skip."""

    def __init__(self, signals):
        self.signals = signals
        self.saved = {}

    def blocked(self):
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
        return [s for s in self.signals if s in mask]

    def __enter__(self):
        for s in self.signals:
            if signal.getsignal(s) == signal.SIG_IGN:
                self.saved[s] = signal.signal(s, lambda *_: None)
        return self

    def __exit__(self, *_):
        for s, disposition in self.saved.items():
            signal.signal(s, disposition)


def stop_each_way(ctx):
    for name, number, message in stop_requests():
        folder = ctx.dir("stop-" + name)
        out = os.path.join(folder, "out.mp4")
        write(out, b"the old file")
        args, process = stop_mid_run(ctx, out, lambda p: os.kill(p.pid, number))
        run = ctx.program.wait_open(process, args)
        expect_failure(run, message)
        require(read(out) == b"the old file", "%s: the old --out changed" % name)
        expect_only(folder, ["out.mp4"], "after %s" % name)


@case("stop-signal", "SIGTERM, SIGINT, SIGHUP and SIGQUIT (on Windows, console control events) end a run through the "
      "same failure path with `stopped by signal N` (`stopped by a console control event`)")
def stop_signal(ctx):
    ctx.need_encoder()
    if ctx.program.wine:
        raise Skipped("stop requests to a program under Wine are Wine's, not Windows' (run the script on Windows)")
    if ON_WINDOWS:
        stop_each_way(ctx)
        return
    dispositions = DefaultStopDispositions([number for _, number, _ in stop_requests()])
    blocked = dispositions.blocked()
    if blocked:
        raise Skipped("this script was started with %s blocked, and the program inherits its signal mask"
                      % ", ".join(signal.Signals(s).name for s in blocked))
    with dispositions:
        stop_each_way(ctx)


@case("stop-kill", "Only SIGKILL can leave something behind: the run's part file beside `--out`.")
def stop_kill(ctx):
    ctx.need_encoder()
    if ctx.program.wine:
        raise Skipped("killing the Wine loader is not TerminateProcess (run the script on Windows)")
    folder = ctx.dir("kill")
    out = os.path.join(folder, "out.mp4")
    write(out, b"the old file")
    args, process = stop_mid_run(ctx, out, lambda p: p.kill())
    ctx.program.wait_open(process, args)
    require(read(out) == b"the old file", "the old --out changed after the kill")
    left = [n for n in os.listdir(folder) if n != "out.mp4"]
    require(all(PART_NAME.match(n) and n.startswith(".out.mp4.") for n in left),
            "the kill left %s; expected at most .out.mp4.<random>.quillmere-part" % left)
    for name in left:
        os.remove(os.path.join(folder, name))


# --- standard input kinds


@case("stdin-pipe", "Frames on standard input. Back to back, no header")
def stdin_pipe(ctx):
    ctx.need_encoder()
    folder = ctx.dir("stdin-pipe")
    out = os.path.join(folder, "out.mp4")
    frames = [grey_frame("i420", 64, 48, level) for level in ramp_levels(6)]
    data = b"".join(frames)
    args = start_stream(ctx, out, 6)
    process = ctx.program.popen(args)
    # Writes that split frames anywhere, with pauses between them.
    for piece in (data[:1], data[1:777], data[777:5000], data[5000:]):
        process.stdin.write(piece)
        process.stdin.flush()
        time.sleep(0.05)
    process.stdin.close()
    expect_success(ctx.program.wait(process, args))
    probe = expect_success(ctx.probe(out, "--luma"))
    means = [float(m) for _, m in probe["luma"]]
    want = ramp_levels(6)
    require(len(means) == 6 and all(abs(m - w) <= 3 for m, w in zip(means, want)),
            "frame lumas %s; expected about %s" % (means, want))


@case("stdin-file", "reads N raw frames [...] from standard input (a regular file)")
def stdin_file(ctx):
    ctx.need_encoder()
    folder = ctx.dir("stdin-file")
    frames_path = os.path.join(folder, "frames.yuv")
    write(frames_path, b"".join(grey_frame("i420", 64, 48, level) for level in ramp_levels(6)))
    out = os.path.join(folder, "out.mp4")
    with open(frames_path, "rb") as stdin:
        doc = expect_success(ctx.program.run(start_stream(ctx, out, 6), stdin=stdin))
    require(doc["frames"] == 6, "frames %s; expected 6" % doc["frames"])
    with open(frames_path, "rb") as stdin:
        expect_failure(ctx.program.run(start_stream(ctx, out, 7), stdin=stdin), "the frame stream ended after 6 of 7 frames")


def windows_pipe_run(ctx, out, pieces, message_mode):
    """Feeds pieces (bytes; b"" is a zero-length write) to an encode through a Windows pipe."""
    import msvcrt

    if message_mode:
        name = "\\\\.\\pipe\\quillmere_acceptance_%d_%d" % (os.getpid(), ctx.counter)
        outbound, message_type, wait = 0x2, 0x4, 0x0
        server = kernel32.CreateNamedPipeW(name, outbound, message_type | wait, 1, 1 << 20, 1 << 20, 0, None)
        require(server != INVALID_HANDLE, "CreateNamedPipeW failed (%d)" % ctypes.get_last_error())
        generic_read, write_attributes, open_existing = 0x80000000, 0x100, 3
        client = kernel32.CreateFileW(name, generic_read | write_attributes, 0, None, open_existing, 0, None)
        require(client != INVALID_HANDLE, "opening the pipe failed (%d)" % ctypes.get_last_error())
        kernel32.ConnectNamedPipe(server, None)
        # The client end reads whole messages: a message longer than a read comes
        # with ERROR_MORE_DATA, and the rest of it with the next read.
        read_mode = wintypes.DWORD(0x2)
        require(kernel32.SetNamedPipeHandleState(client, ctypes.byref(read_mode), None, None),
                "SetNamedPipeHandleState failed (%d)" % ctypes.get_last_error())
        read_fd = msvcrt.open_osfhandle(client, os.O_RDONLY)
        write_handle = server
    else:
        read_fd, write_fd = os.pipe()
        write_handle = msvcrt.get_osfhandle(write_fd)
    args = start_stream(ctx, out, 6)
    process = ctx.program.popen(args, stdin=read_fd)
    os.close(read_fd)
    try:
        for piece in pieces:
            try:
                win_write(write_handle, piece)
            except OSError:
                break  # the run stopped reading: its line says why
            time.sleep(0.02)
    finally:
        if message_mode:
            kernel32.CloseHandle(write_handle)
        else:
            os.close(write_fd)
    return ctx.program.wait(process, args)


def pipe_pieces():
    """Six frames as writes of every kind: a frame and a half, zero bytes, small ones,
    and the rest in one write longer than any read."""
    data = b"".join(grey_frame("i420", 64, 48, level) for level in ramp_levels(6))
    frame = frame_size("i420", 64, 48)
    cut = frame * 3 // 2
    return [data[:cut], b"", data[cut : cut + 100], b"", b"", data[cut + 100 : cut + 2000], data[cut + 2000 :], b""]


@case("stdin-message-pipe", "Frames on standard input (a message-mode named pipe: a message larger than a read is "
      "data, not the end)")
def stdin_message_pipe(ctx):
    ctx.need_windows("a message-mode named pipe")
    ctx.need_encoder()
    folder = ctx.dir("message-pipe")
    doc = expect_success(windows_pipe_run(ctx, os.path.join(folder, "out.mp4"), pipe_pieces(), True))
    require(doc["frames"] == 6, "frames %s; expected 6" % doc["frames"])


@case("stdin-zero-writes", "Frames on standard input (zero-length writes on a pipe are not the end)")
def stdin_zero_writes(ctx):
    ctx.need_windows("zero-length pipe writes")
    ctx.need_encoder()
    folder = ctx.dir("zero-writes")
    doc = expect_success(windows_pipe_run(ctx, os.path.join(folder, "out.mp4"), pipe_pieces(), False))
    require(doc["frames"] == 6, "frames %s; expected 6" % doc["frames"])

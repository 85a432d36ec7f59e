"""Cases of --out and the input paths: what a failure keeps, part files, names, links,
devices and files that are not files."""

import ctypes
import json
import os
import re
import shutil
import socket
import stat
import threading
import time

from .cases_mux_probe import mux_args
from .context import case, expect_only
from .core import ON_WINDOWS, Skipped, long_form, read, require, write
from .media import burst_samples, grey_frame, ramp_levels, wav_bytes, yuv_frame
from .program import PLATFORM_CODE, expect_failure, expect_line, expect_success
from .winapi import INVALID_HANDLE, kernel32


# --- the output file


def encode_small(ctx, out, frames=3, data=None, extra=(), stdin=None):
    if data is None and stdin is None:
        data = b"".join(grey_frame("i420", 16, 16, level) for level in ramp_levels(frames))
    return ctx.encode(out, 16, 16, frames, data, ["--input", "i420"] + list(extra), stdin=stdin)


@case("out-rerun-keeps-old", "`--out` is always either the complete new file or what was there before")
def out_rerun_keeps_old(ctx):
    ctx.need_encoder()
    folder = ctx.dir("rerun")
    out = os.path.join(folder, "out.mp4")
    expect_success(encode_small(ctx, out))
    old = read(out)
    # Failures of every phase: the frame stream ending early, the writer refusing the
    # size, an option refused.
    expect_failure(encode_small(ctx, out, frames=5, data=yuv_frame("i420", 16, 16, 60) * 2),
                   "the frame stream ended after 2 of 5 frames")
    expect_failure(ctx.encode(out, 4096, 2320, 1, b"", ["--input", "i420"]), "H.264 encoder refused NV12 input (0xc00d36b4)")
    expect_failure(ctx.encode(out, 3, 2, 1, b""), re.compile(r".+"))
    require(read(out) == old, "the old --out changed after failed runs")
    expect_only(folder, ["out.mp4"], "after the failed runs")


@case("out-no-part-file", "a failure removes only the run's own part file")
def out_no_part_file(ctx):
    ctx.need_encoder()
    folder = ctx.dir("no-part")
    out = os.path.join(folder, "out.mp4")
    other = os.path.join(folder, ".out.mp4.someoneelse.quillmere-part")
    write(other, b"another run's part file")
    expect_success(encode_small(ctx, out))
    expect_only(folder, ["out.mp4", os.path.basename(other)], "after a success")
    expect_failure(encode_small(ctx, os.path.join(folder, "new.mp4"), frames=4, data=b"\x10" * 100),
                   "the frame stream ended after 0 of 4 frames")
    expect_only(folder, ["out.mp4", os.path.basename(other)], "after a failure")
    require(read(other) == b"another run's part file", "another run's part file was touched")


@case("out-held", "refused before any frame when the old `--out` is held open without delete sharing (Windows); "
      "a held file is replaced on POSIX")
def out_held(ctx):
    ctx.need_encoder()
    folder = ctx.dir("held")
    out = os.path.join(folder, "out.mp4")
    expect_success(encode_small(ctx, out))
    old = read(out)
    if not ON_WINDOWS:
        if ctx.program.windows:
            raise Skipped("holding a file without delete sharing needs the script on Windows")
        with open(out, "rb"):
            expect_success(encode_small(ctx, out, frames=5), "a held --out replaced (POSIX has no share modes)")
        require(read(out) != old, "the held --out was not replaced")
        expect_only(folder, ["out.mp4"], "after the run")
        return
    generic_read, share_read_write, open_existing = 0x80000000, 0x3, 3
    handle = kernel32.CreateFileW(out, generic_read, share_read_write, None, open_existing, 0, None)
    require(handle != INVALID_HANDLE, "the script could not open --out (%d)" % ctypes.get_last_error())
    try:
        # Nothing is written to standard input: a run that waits for a frame does not answer.
        args = ["encode", "--out", out, "--width", "16", "--height", "16", "--frames", "3", "--input", "i420"]
        process = ctx.program.popen(args)
        started = time.time()
        run = ctx.program.wait_open(process, args, timeout=30)
        doc = expect_line(run, "a failure before any frame")
        require(doc["ok"] is False and re.search(PLATFORM_CODE + "$", doc["error"]),
                "%s; expected a failure with the platform code" % run.line)
        require(time.time() - started < 25, "the refusal came only after %.0f s" % (time.time() - started))
    finally:
        kernel32.CloseHandle(handle)
    require(read(out) == old, "the held --out changed")
    expect_only(folder, ["out.mp4"], "after the refused run")


@case("out-read-only", "one that [...] is read-only is refused with `cannot create the MP4 file (0x80070005)`")
def out_read_only(ctx):
    ctx.need_encoder()
    folder = ctx.dir("read-only")
    out = os.path.join(folder, "out.mp4")
    expect_success(encode_small(ctx, out))
    old = read(out)
    os.chmod(out, stat.S_IREAD)
    try:
        expect_failure(encode_small(ctx, out), "cannot create the MP4 file (0x80070005)")
        require(read(out) == old, "the read-only --out changed")
        expect_only(folder, ["out.mp4"], "after the refused run")
    finally:
        os.chmod(out, stat.S_IREAD | stat.S_IWRITE)


@case("out-hidden", "rename it onto `--out` only once it is finished")
def out_hidden(ctx):
    ctx.need_encoder()
    folder = ctx.dir("hidden")
    out = os.path.join(folder, "hidden.mp4" if ON_WINDOWS else ".hidden.mp4")
    expect_success(encode_small(ctx, out))
    old = read(out)
    if ON_WINDOWS:
        require(kernel32.SetFileAttributesW(out, 0x2), "could not make --out hidden")
    expect_success(encode_small(ctx, out, frames=5), "a hidden --out replaced")
    require(read(out) != old, "the hidden --out was not replaced")
    expect_only(folder, [os.path.basename(out)], "after the run")


@case("out-symlink", "An `--out` that is a symbolic link gets its target replaced and keeps the link")
def out_symlink(ctx):
    ctx.need_encoder()
    folder = ctx.dir("symlink")
    target = os.path.join(folder, "target.mp4")
    link = os.path.join(folder, "link.mp4")
    write(target, b"old")
    try:
        os.symlink(target, link)
    except (OSError, NotImplementedError) as e:
        raise Skipped("this account cannot make symbolic links (%s)" % e)
    expect_success(encode_small(ctx, link))
    require(os.path.islink(link), "the link is gone")
    require(read(target) != b"old", "the link's target was not replaced")
    expect_success(ctx.probe(target), "a probe of the target")
    expect_only(folder, ["link.mp4", "target.mp4"], "after the run")


@case("out-long-path", "`encode` and `mux` write the MP4 to a new file of their own beside `--out` "
      "(a path past 260 characters)")
def out_long_path(ctx):
    folder = ctx.dir("long")
    deep = folder
    while len(deep) < 270:
        deep = os.path.join(deep, "d" * 40)
    os.makedirs(long_form(deep))
    out = os.path.join(deep, "out.mp4")
    if ctx.can_encode():
        expect_success(encode_small(ctx, out), "an encode to a %d-character --out" % len(out))
        require(os.path.isfile(long_form(out)), "no file at the long --out")
        expect_success(ctx.probe(out), "a probe at a long path")
        expect_only(deep, ["out.mp4"], "after the run")
    else:
        source = ctx.media("video.mp4")
        shutil.copyfile(source, long_form(out))
        expect_success(ctx.probe(out), "a probe of a %d-character path" % len(out))


ODD_NAME = "clip #1 100% été ⌚"


@case("names-odd", "Input paths [...] are only paths: names with spaces, `#`, `%` and non-ASCII characters")
def names_odd(ctx):
    folder = ctx.dir("odd")
    out = os.path.join(folder, ODD_NAME + ".mp4")
    if ctx.can_encode():
        expect_success(encode_small(ctx, out), "an encode to %r" % out)
        expect_only(folder, [os.path.basename(out)], "after the run")
        muxed = os.path.join(folder, ODD_NAME + " muxed.mp4")
        expect_success(ctx.program.run(mux_args(ctx, out, muxed)), "a mux of %r" % out)
        expect_success(ctx.probe(out), "a probe of %r" % out)
        return
    # Without an encoder: the media made elsewhere, under the odd name with and
    # without an extension, probe as they do under a plain name.
    plain = expect_success(ctx.probe(ctx.media("video.mp4")))
    for name in (ODD_NAME + ".mp4", ODD_NAME):
        path = os.path.join(folder, name)
        shutil.copyfile(ctx.media("video.mp4"), path)
        odd = expect_success(ctx.probe(path), "a probe of %r" % path)
        require(odd == plain, "%r probes as %s; the plain name as %s" % (name, ctx.program.last_line, json.dumps(plain)))


@case("input-extensionless", "Input paths (probe's FILE, `--video`, `--audio`) are only paths")
def input_extensionless(ctx):
    folder = ctx.dir("extensionless")
    source = ctx.media("video.mp4")
    clip = os.path.join(folder, "clip")
    shutil.copyfile(source, clip)
    got = expect_success(ctx.probe(clip), "a probe of a file without an extension")
    want = expect_success(ctx.probe(source))
    require(got["video"] == want["video"], "it probes as %s; with .mp4 as %s" % (json.dumps(got), json.dumps(want)))
    if ctx.can_encode():
        wav = os.path.join(folder, "tone")
        write(wav, wav_bytes(48000, 1, burst_samples(48000, 1, 0.3, [0.1])))
        out = os.path.join(folder, "muxed.mp4")
        doc = expect_success(ctx.program.run(mux_args(ctx, clip, out, "--audio", ctx.program.host_path(wav))),
                             "a mux of extensionless inputs")
        require(doc["has_audio"] is True, "the extensionless WAV gave no audio")


@case("input-url", "a URL is a file name like any other")
def input_url(ctx):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)
    connections = []
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            connections.append(1)
            try:
                connection.settimeout(2)
                connection.recv(4096)
                connection.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                pass
            connection.close()

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    try:
        url = "http://127.0.0.1:%d/x.mp4" % listener.getsockname()[1]
        expect_failure(ctx.program.run(["probe", url]),
                       re.compile(r"Media Foundation cannot open the file" + PLATFORM_CODE))
    finally:
        stop.set()
        server.join()
        listener.close()
    require(not connections, "the program connected to the URL %d time(s)" % len(connections))


@case("input-device", "a pipe or a device is refused at once, never read or waited on")
def input_device(ctx):
    if ctx.program.windows:
        expect_failure(ctx.program.run(["probe", "NUL"]), "Media Foundation cannot open the file (0xc00d36c4)")
        video = ctx.media("video.mp4") if (ctx.can_encode() or ctx.options.media) else None
        if video:
            folder = ctx.dir("device")
            out = os.path.join(folder, "muxed.mp4")
            expect_failure(ctx.program.run(mux_args(ctx, video, out, "--audio", "NUL")), "audio WAV not found")
            expect_only(folder, [], "after the refused mux")
        return
    folder = ctx.dir("device")
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    expect_failure(ctx.probe(fifo), "Media Foundation cannot open the file (0xc00d36c4)")
    if ctx.can_encode():
        out = os.path.join(folder, "muxed.mp4")
        expect_failure(ctx.program.run(mux_args(ctx, fifo, out)), "cannot open the video-only file (0xc00d36c4)")
        expect_failure(ctx.program.run(mux_args(ctx, ctx.media("video.mp4"), out, "--audio", fifo)),
                       "audio WAV not found")
    expect_only(folder, ["fifo"], "after the refused runs")


@case("out-not-regular", "one that is not a regular file (a device such as `/dev/null`, a FIFO, a socket, a "
      "directory) [...] is refused with `cannot create the MP4 file (0x80070005)`")
def out_not_regular(ctx):
    ctx.need_encoder()
    folder = ctx.dir("not-regular")
    targets = [os.path.join(folder, "directory")]
    os.mkdir(targets[0])
    if not ON_WINDOWS:
        targets.append(os.path.join(folder, "fifo"))
        os.mkfifo(targets[1])
    for target in targets:
        expect_failure(encode_small(ctx, target), "cannot create the MP4 file (0x80070005)")
    expect_only(folder, [os.path.basename(t) for t in targets], "after the refused runs")


@case("out-is-stdin", "`encode` refuses an `--out` that is its standard input file")
def out_is_stdin(ctx):
    ctx.need_encoder()
    folder = ctx.dir("out-is-stdin")
    path = os.path.join(folder, "frames.mp4")
    frames = b"".join(grey_frame("i420", 16, 16, level) for level in ramp_levels(3))
    write(path, frames)
    with open(path, "rb") as stdin:
        expect_failure(encode_small(ctx, path, stdin=stdin), "--out must not be the standard input file")
    require(read(path) == frames, "the standard input file changed")
    expect_only(folder, ["frames.mp4"], "after the refused run")

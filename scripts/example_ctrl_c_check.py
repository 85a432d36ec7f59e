#!/usr/bin/env python3
"""Ctrl-C in a terminal keeps a live take: runs examples/live_recorder.py and .mjs on a pseudo-terminal (as its
session's foreground job, so the terminal's ^C sends SIGINT to its process group), types ^C once the recorder has
started, and checks that the host's own SIGINT handling ended the take with the take kept: the program's line says
ok, and ffprobe finds that many video frames and an AAC track in --out. Exits 1 on any mismatch.

    scripts/example_ctrl_c_check.py PROGRAM WORK
"""
import json
import os
import pty
import select
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
program, work = sys.argv[1:3]
failures = []


def read_until(fd, wanted, limit):
    """What the terminal shows until `wanted` appears, the child closes it, or `limit` seconds have passed."""
    seen = b""
    end = time.monotonic() + limit
    while (wanted is None or wanted not in seen) and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:  # EIO: the other side is closed
            break
        if not data:
            break
        seen += data
    return seen


def run(name, command, out):
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(ROOT)
        os.execvp(command[0], command + [program, "--out", out])
    shown = read_until(fd, b"recording", 60)
    if b"recording" not in shown:
        failures.append(f"{name}: the recorder did not start: {shown!r}")
        os.kill(pid, 9)
    else:
        time.sleep(0.5)  # let a few frames through; the take only needs one
        os.write(fd, b"\x03")  # the terminal's interrupt character: SIGINT to the foreground process group
        shown += read_until(fd, None, 60)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    # The terminal echoes the ^C just before the line.
    lines = [line[line.find('{"ok"'):] for line in shown.decode(errors="replace").splitlines() if '{"ok"' in line]
    document = json.loads(lines[-1]) if lines else {}
    if os.waitstatus_to_exitcode(status) != 0 or not document.get("ok"):
        failures.append(f"{name}: the take was not kept (exit {os.waitstatus_to_exitcode(status)}): {shown!r}")
        return
    answer = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=codec_type,codec_name,nb_read_frames", "-of", "json", out],
                            capture_output=True, text=True).stdout
    streams = {stream["codec_type"]: stream for stream in json.loads(answer or "{}").get("streams", [])}
    video, audio = streams.get("video", {}), streams.get("audio", {})
    if video.get("nb_read_frames") != str(document["frames"]) or document["frames"] < 1:
        failures.append(f"{name}: ffprobe reads {video.get('nb_read_frames')} frames, the line says "
                        f"{document['frames']}")
    if audio.get("codec_name") != "aac":
        failures.append(f"{name}: no AAC track in the take: {streams}")


for name, command in (("python", [sys.executable, "examples/live_recorder.py"]),
                      ("node", ["node", "examples/live_recorder.mjs"])):
    run(name, command, os.path.join(work, f"ctrl-c-{name}.mp4"))
for failure in failures:
    print(f"example_ctrl_c_check: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)

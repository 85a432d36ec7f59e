"""The program under test, run as a host runs it: arguments, standard input, its one
line checked against schemas/, its exit code."""

import json
import os
import subprocess
import tempfile
import threading

from .core import ON_WINDOWS, WINE_NOISE, require
from .jsonline import LineParser
from .schemas import line_problem


# Running the program.


class Run:
    def __init__(self, args, code, out, err, eol):
        self.args, self.code, self.out, self.err = args, code, out, err
        self.text = out.decode("utf-8", "replace")
        self.line = self.text[: -len(eol)] if out.endswith(eol.encode()) else self.text
        self.doc = None
        self.problem = self.find_problem(eol)

    def find_problem(self, eol):
        if self.code is None:
            return "the run did not end (killed after the time limit)"
        if self.out.count(b"\n") != 1 or not self.out.endswith(eol.encode()):
            return "stdout is not one line ending in %r: %r" % (eol, self.out[:300])
        if self.err:
            return "stderr was %r" % self.err[:300]
        problem = line_problem(self.args, self.line)
        if problem:
            return problem
        self.doc = LineParser(self.line).document()
        if self.code != (0 if self.doc.get("ok") is True else 1):
            return "exit code %s with \"ok\": %s" % (self.code, json.dumps(self.doc.get("ok")))
        return ""

    def ok(self):
        return self.doc is not None and self.doc.get("ok") is True


class Program:
    def __init__(self, path, runner):
        self.path = os.path.abspath(path)
        self.runner = runner
        self.wine = bool(runner) and "wine" in os.path.basename(runner)
        self.windows = ON_WINDOWS or self.wine
        self.eol = "\r\n" if self.windows else "\n"
        self.last_line = ""

    def host_path(self, path):
        """A path as the program is to be given it."""
        path = os.path.abspath(path)
        if self.wine:
            return "Z:" + path.replace("/", "\\")
        return path

    def command(self, args):
        return ([self.runner] if self.runner else []) + [self.path] + args

    def popen(self, args, stdin=subprocess.PIPE, **extra):
        # Standard output and error go to files, not pipes: what the process leaves
        # running (Wine's services) may hold a pipe open long after the program ended.
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        process = subprocess.Popen(self.command(args), stdin=stdin, stdout=out, stderr=err, **extra)
        process.out_file, process.err_file = out, err
        return process

    def finish(self, args, code, out, err):
        if self.wine:
            kept = [l for l in err.decode("utf-8", "replace").splitlines() if not WINE_NOISE.match(l)]
            err = "\n".join(kept).encode()
        run = Run(args, code, out, err, self.eol)
        self.last_line = run.line
        return run

    def collect(self, process, args, code):
        texts = []
        for f in (process.out_file, process.err_file):
            f.seek(0)
            texts.append(f.read())
            f.close()
        return self.finish(args, code, *texts)

    @staticmethod
    def end(process, timeout):
        """The exit code, or None when the run had to be killed after the time limit."""
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return None

    def run(self, args, data=b"", stdin=None, timeout=120):
        """Runs to its end: data written to a pipe (a broken pipe ignored), or stdin a file."""
        for attempt in range(2):
            process = self.popen(args, stdin=stdin if stdin is not None else subprocess.PIPE)
            if stdin is None:
                feeder = threading.Thread(target=feed, args=(process.stdin, data), daemon=True)
                feeder.start()
            code = self.end(process, timeout)
            run = self.collect(process, args, code)
            # Wine's media pipeline now and then crashes the process after the
            # program has written its whole line, or its teardown of the process's
            # threads ends it with SIGKILL (not ours: a run this script kills gives
            # None): such a run is made once more.
            if not (self.wine and code in (139, -11, -9) and run.out.endswith(b"\r\n") and attempt == 0 and stdin is None):
                break
        return run

    def wait_open(self, process, args, timeout=60):
        """The end of a run whose standard input stays open until it has ended."""
        code = self.end(process, timeout)
        try:
            process.stdin.close()
        except OSError:
            pass
        return self.collect(process, args, code)

    def wait(self, process, args, timeout=60):
        """The end of a run whose standard input is closed now."""
        if process.stdin is not None and not process.stdin.closed:
            try:
                process.stdin.close()
            except OSError:
                pass
        return self.collect(process, args, self.end(process, timeout))


def feed(pipe, data):
    """Writes data and closes the pipe; a program that stopped reading is not an error here."""
    try:
        pipe.write(data)
    except OSError:
        pass
    try:
        pipe.close()
    except OSError:
        pass


def expect_line(run, what):
    """The run's line conforms; returns the document."""
    require(not run.problem, "%s; expected %s" % (run.problem, what))
    return run.doc


def expect_success(run, what="a success line"):
    doc = expect_line(run, what)
    require(run.ok(), "the run failed with %r; expected %s" % (doc.get("error"), what))
    return doc


def expect_failure(run, message):
    """A failure line whose error is message (a str) or matches it (a compiled pattern)."""
    doc = expect_line(run, "the failure %s" % (message if isinstance(message, str) else message.pattern))
    error = doc.get("error")
    want = message if isinstance(message, str) else message.pattern
    require(doc.get("ok") is False, "the run succeeded; expected the failure %r" % want)
    matches = error == message if isinstance(message, str) else message.fullmatch(error or "")
    require(doc.get("ok") is False and matches, "the error was %r; expected %r" % (
        error, message if isinstance(message, str) else message.pattern))
    return doc


PLATFORM_CODE = r" \(0x[0-9a-f]{8}\)"

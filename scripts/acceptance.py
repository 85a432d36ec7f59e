#!/usr/bin/env python3
"""One acceptance run of a quillmere_mfenc build, as a host application sees it.

    py scripts\\acceptance.py --program quillmere_mfenc.exe --report report.json      (Windows)
    scripts/acceptance.py --program build/quillmere_mfenc                             (Linux)
    scripts/acceptance.py --program build-win/quillmere_mfenc.exe --runner wine       (Wine)

Python 3's standard library only. The program is driven only as a host drives it:
arguments, standard input, its one line on standard output, its exit code and the
files it leaves. Every line is checked against schemas/ (member order and printed
decimals included), every case names the README sentence it checks, and each case
ends passed, failed (with the line and what was expected) or skipped (not supported
on this platform, with the reason; a skip never counts as a pass). The last line is
"N passed, N failed, N skipped"; the exit code is 1 when any case failed.

--media DIR supplies files the program cannot make here: bframes.mp4 (H.264 with
B-frames, for mux) and, when the program has no encoder (Wine), the probe media that
a run with --keep-media DIR made on another platform.
--expected FILE (scripts/acceptance_expected.json by default) holds the probe figures
that this run's media must give; --write-expected FILE writes this run's figures
(scripts/test keeps them in build/; given the --expected file itself it refreshes the
table instead of comparing with it: QM_REFRESH_EXPECTED=1 scripts/test).
--expect-fail CASE,... names cases known to fail on this build (each issue that
fixes one removes it): they still count as failed, but only other failures, or one
of them passing, make the exit code 1.
"""

import argparse
import array
import ctypes
import json
import math
import os
import platform
import random
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
ON_WINDOWS = os.name == "nt"

# Wine's own stderr lines, not the program's.
WINE_NOISE = re.compile(
    r"^(wine: |wine client error|[0-9a-f]{4}:(err|fixme|warn|trace):|it looks like wine32 is missing|"
    r"multiarch needs to be enabled|execute \"dpkg --add-architecture|apt-get install wine32|as root, please execute)"
)

# The usage line as the program's command table exports it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "schemas", "commands.json"),
          encoding="utf-8") as _table:
    USAGE = json.load(_table)["usage"]
PART_NAME = re.compile(r"^\..+\.[^.]+\.quillmere-part$")

# How far a probe figure may stray from the table made on Linux: the same frames and
# WAV go through another platform's encoders, which are lossy in their own way.
LUMA_TOLERANCE = 2.0
TIME_TOLERANCE = 0.0005
ONSET_TOLERANCE = 0.05
DECODED_SECONDS_TOLERANCE = 0.1


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def require(condition, message):
    if not condition:
        raise Failed(message)


# ---------------------------------------------------------------------------
# The line: JSON exactly as the program prints it (schemas/README.md, "The line").


class Num(float):
    """A number that remembers how it was written."""

    def __new__(cls, text):
        value = float.__new__(cls, float(text))
        value.text = text
        return value


class LayoutError(Exception):
    pass


class LineParser:
    NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?")

    def __init__(self, text):
        self.text = text
        self.at = 0

    def fail(self, what):
        raise LayoutError("%s at offset %d" % (what, self.at))

    def take(self, literal):
        if not self.text.startswith(literal, self.at):
            self.fail("%r expected" % literal)
        self.at += len(literal)

    def document(self):
        value = self.value()
        if self.at != len(self.text):
            self.fail("text after the document")
        return value

    def value(self):
        c = self.text[self.at : self.at + 1]
        if c == "{":
            return self.object()
        if c == "[":
            return self.array()
        if c == '"':
            return self.string()
        for word, value in (("true", True), ("false", False), ("null", None)):
            if self.text.startswith(word, self.at):
                self.at += len(word)
                return value
        match = self.NUMBER.match(self.text, self.at)
        if not match:
            self.fail("no value")
        self.at = match.end()
        return Num(match.group(0))

    def object(self):
        self.take("{")
        members = {}
        if self.text.startswith("}", self.at):
            self.at += 1
            return members
        while True:
            name = self.string()
            if name in members:
                self.fail("member %r twice" % name)
            self.take(": ")
            members[name] = self.value()
            if self.text.startswith("}", self.at):
                self.at += 1
                return members
            self.take(", ")

    def array(self):
        self.take("[")
        items = []
        if self.text.startswith("]", self.at):
            self.at += 1
            return items
        while True:
            items.append(self.value())
            if self.text.startswith("]", self.at):
                self.at += 1
                return items
            self.take(", ")

    def string(self):
        self.take('"')
        out = []
        while True:
            if self.at >= len(self.text):
                self.fail("unterminated string")
            c = self.text[self.at]
            self.at += 1
            if c == '"':
                return "".join(out)
            if ord(c) < 0x20:
                self.fail("raw control character")
            if c != "\\":
                out.append(c)
                continue
            e = self.text[self.at : self.at + 1]
            self.at += 1
            if e in '"\\':
                out.append(e)
            elif e in "nrt":
                out.append({"n": "\n", "r": "\r", "t": "\t"}[e])
            elif e == "u":
                digits = self.text[self.at : self.at + 4]
                if not re.fullmatch(r"00[01][0-9a-f]", digits) or digits in ("000a", "000d", "0009"):
                    self.fail("escape \\u%s is not one the program writes" % digits)
                out.append(chr(int(digits, 16)))
                self.at += 4
            else:
                self.fail("escape \\%s is not one the program writes" % e)


# ---------------------------------------------------------------------------
# The schemas: exactly the keywords schemas/*.json use, with x-member-order and
# x-decimals as schemas/README.md defines them.

ANNOTATIONS = {"$schema", "$id", "$comment", "$defs", "title", "description"}
CHECKED = {
    "$ref", "type", "const", "enum", "minimum", "maximum", "minLength", "pattern", "required", "properties",
    "additionalProperties", "x-member-order", "x-decimals", "prefixItems", "items", "minItems", "maxItems",
    "oneOf", "anyOf",
}  # fmt: skip


def plain_integer(text):
    return re.fullmatch(r"-?(0|[1-9][0-9]*)", text) is not None and text != "-0"


def has_decimals(text, decimals):
    if decimals == 0:
        return plain_integer(text)
    whole, point, fraction = text.partition(".")
    return bool(point) and plain_integer(whole) and re.fullmatch(r"[0-9]{%d}" % decimals, fraction) is not None


def kind(value):
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, Num):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, dict):
        return "object"
    if isinstance(value, list):
        return "array"
    return "null"


def json_equal(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return float(a) == float(b)
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(json_equal(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(json_equal(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def shown(value):
    if isinstance(value, Num):
        return value.text
    if isinstance(value, (dict, list)):
        return kind(value)
    return json.dumps(value)


class Validator:
    def __init__(self, root):
        self.root = root

    def check(self, schema, value, path):
        if isinstance(schema, bool):
            return "" if schema else path + ": no value is allowed here"
        for keyword in schema:
            if keyword not in ANNOTATIONS and keyword not in CHECKED:
                return path + ": the schema uses unsupported keyword " + keyword
        for step in (self.reference, self.scalar, self.object, self.array, self.branches):
            problem = step(schema, value, path)
            if problem:
                return problem
        return ""

    def reference(self, schema, value, path):
        ref = schema.get("$ref")
        if ref is None:
            return ""
        if not ref.startswith("#/"):
            return path + ": only $ref to #/... is supported"
        target = self.root
        for step in ref[2:].split("/"):
            target = target.get(step) if isinstance(target, dict) else None
        if target is None:
            return path + ": $ref " + ref + " names nothing"
        return self.check(target, value, path)

    def scalar(self, schema, value, path):
        want = schema.get("type")
        if want is not None:
            if not isinstance(want, str):
                return path + ": only a single type name is supported"
            if want == "integer":
                if not (isinstance(value, Num) and plain_integer(value.text)):
                    what = value.text + " is not a plain integer" if isinstance(value, Num) else kind(value)
                    return path + ": " + what + " where integer is wanted"
            elif kind(value) != want:
                return path + ": " + kind(value) + " where " + want + " is wanted"
        if "const" in schema and not json_equal(schema["const"], value):
            return path + ": " + shown(value) + " is not " + json.dumps(schema["const"])
        if "enum" in schema and not any(json_equal(v, value) for v in schema["enum"]):
            return path + ": " + shown(value) + " is none of the enum"
        if isinstance(value, Num):
            decimals = schema.get("x-decimals")
            if decimals is not None and not has_decimals(value.text, decimals):
                return path + ": " + value.text + " is not written with %d decimals" % decimals
            if "minimum" in schema and value < schema["minimum"]:
                return path + ": " + value.text + " is below the minimum %s" % schema["minimum"]
            if "maximum" in schema and value > schema["maximum"]:
                return path + ": " + value.text + " is above the maximum %s" % schema["maximum"]
        if isinstance(value, str):
            if "minLength" in schema and len(value) < schema["minLength"]:
                return path + ": " + shown(value) + " is shorter than %d" % schema["minLength"]
            if "pattern" in schema and not re.search(schema["pattern"], value):
                return path + ": " + shown(value) + " does not match " + schema["pattern"]
        return ""

    def object(self, schema, value, path):
        if not isinstance(value, dict):
            return ""
        for name in schema.get("required", []):
            if name not in value:
                return path + ': member "%s" is missing' % name
        properties = schema.get("properties", {})
        additional = schema.get("additionalProperties")
        for name, member in value.items():
            sub = properties.get(name, additional)
            if sub is False and name not in properties:
                return path + ': member "%s" is not allowed' % name
            if sub is not None:
                problem = self.check(sub, member, path + "." + name)
                if problem:
                    return problem
        order = schema.get("x-member-order")
        if order is not None:
            last = -1
            last_name = None
            for name in value:
                if name not in order:
                    return path + ': member "%s" has no place in x-member-order' % name
                place = order.index(name)
                if place <= last:
                    return path + ': member "%s" is printed after "%s"' % (name, last_name)
                last, last_name = place, name
        return ""

    def array(self, schema, value, path):
        if not isinstance(value, list):
            return ""
        if "minItems" in schema and len(value) < schema["minItems"]:
            return path + ": %d elements, fewer than %d" % (len(value), schema["minItems"])
        if "maxItems" in schema and len(value) > schema["maxItems"]:
            return path + ": %d elements, more than %d" % (len(value), schema["maxItems"])
        prefix = schema.get("prefixItems", [])
        rest = schema.get("items")
        for i, item in enumerate(value):
            sub = prefix[i] if i < len(prefix) else rest
            if sub is not None:
                problem = self.check(sub, item, "%s[%d]" % (path, i))
                if problem:
                    return problem
        return ""

    def branches(self, schema, value, path):
        for keyword in ("oneOf", "anyOf"):
            if keyword not in schema:
                continue
            reasons, matched = [], []
            for i, branch in enumerate(schema[keyword]):
                problem = self.check(branch, value, path)
                if problem:
                    reasons.append("[%d] %s" % (i, problem))
                else:
                    matched.append(i)
            if not matched:
                return path + ": matches no branch of %s (%s)" % (keyword, "; ".join(reasons))
            if keyword == "oneOf" and len(matched) > 1:
                return path + ": matches branches %d and %d of oneOf" % tuple(matched[:2])
        return ""


SCHEMAS = {}


def schema(name):
    if name not in SCHEMAS:
        with open(os.path.join(REPO, "schemas", name + ".schema.json"), encoding="utf-8") as f:
            SCHEMAS[name] = json.load(f)
    return SCHEMAS[name]


def schema_name(args, doc):
    if isinstance(doc, dict) and len(doc) == 2 and doc.get("ok") is False and "error" in doc:
        return "failure"
    if not args or args[0] == "--version":
        return "version"
    if args[0] in ("check", "encode", "mux"):
        return args[0]
    if args[0] == "probe" and len(args) >= 2:
        return "probe"
    return "failure"


def line_problem(args, line):
    """What is wrong with the program's line as its schema sees it; "" when nothing."""
    for i, c in enumerate(line):
        if ord(c) < 0x20:
            return "byte 0x%02x at offset %d is below 0x20" % (ord(c), i)
    try:
        doc = LineParser(line).document()
    except LayoutError as e:
        return "not the program's JSON: %s" % e
    name = schema_name(args, doc)
    problem = Validator(schema(name)).check(schema(name), doc, "$")
    if problem:
        return "schemas/%s.schema.json: %s" % (name, problem)
    if name == "probe":
        for flag, member in (("--luma", "luma"), ("--audio-onsets", "audio_onsets")):
            if (flag in args) != (member in doc):
                return 'member "%s" is there exactly when %s is given' % (member, flag)
    return ""


# ---------------------------------------------------------------------------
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
            # program has written its whole line: such a run is made once more.
            if not (self.wine and code in (139, -11) and run.out.endswith(b"\r\n") and attempt == 0 and stdin is None):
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


# ---------------------------------------------------------------------------
# Frames and WAVs.

LAYOUTS = ("rgba", "bgra", "i420", "nv12")


def frame_size(layout, width, height):
    return width * height * 4 if layout in ("rgba", "bgra") else width * height * 3 // 2


def rgb_frame(layout, width, height, r, g, b):
    pixel = bytes((r, g, b, 255)) if layout == "rgba" else bytes((b, g, r, 255))
    return pixel * (width * height)


def yuv_frame(layout, width, height, y, u=128, v=128):
    chroma = width * height // 4
    if layout == "i420":
        return bytes([y]) * (width * height) + bytes([u]) * chroma + bytes([v]) * chroma
    return bytes([y]) * (width * height) + bytes((u, v)) * chroma


def grey_frame(layout, width, height, level):
    """A uniform frame whose luma code is about `level` (16..235) in every layout."""
    if layout in ("rgba", "bgra"):
        g = max(0, min(255, round((level - 16) * 255 / 219)))
        return rgb_frame(layout, width, height, g, g, g)
    return yuv_frame(layout, width, height, level)


TEXTURE = bytes((i * 7919 + (i * i) % 251) % 200 + 20 for i in range(8192))


def texture_frame(width, height, index):
    """An I420 frame of fine detail that moves 3 pixels a frame, above a band of fresh
    noise: it takes the bits it is given, neither far more nor far fewer."""
    band = height // 8
    noise = random.Random(index).getrandbits(8 * width * band).to_bytes(width * band, "little")
    rows = [TEXTURE[(y * 131 + index * 3) % 4096 :][:width] for y in range(band, height)]
    return noise + b"".join(rows) + bytes([128]) * (width * height // 2)


def ramp_levels(count):
    return [30 + (i * 23) % 190 for i in range(count)]


def wav_bytes(rate, channels, samples, extensible=False):
    """A 16-bit PCM WAV of interleaved samples."""
    data = array.array("h", samples)
    if sys.byteorder != "little":
        data.byteswap()
    payload = data.tobytes()
    block = channels * 2
    if extensible:
        subformat = struct.pack("<IHH8s", 1, 0, 0x10, bytes.fromhex("800000aa00389b71"))
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * block, block, 16, 22, 16,
                          3 if channels == 2 else 4) + subformat
    else:
        fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * block, block, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", len(body)) + body


def burst_samples(rate, channels, seconds, bursts, amplitude=12000, burst_seconds=0.06):
    """Silence with 1 kHz tone bursts starting at the given times."""
    total = int(rate * seconds)
    samples = [0] * (total * channels)
    for start in bursts:
        first = int(start * rate)
        for n in range(first, min(total, first + int(burst_seconds * rate))):
            s = int(amplitude * math.sin(2 * math.pi * 1000 * (n - first) / rate))
            for c in range(channels):
                samples[n * channels + c] = s
    return samples


# ---------------------------------------------------------------------------
# MP4 boxes, read with nothing but the standard library.


def boxes(data, start=0, end=None):
    """(type, payload start, box end) of each box in data[start:end]."""
    end = len(data) if end is None else end
    at = start
    while at + 8 <= end:
        size, kind_ = struct.unpack(">I4s", data[at : at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8 : at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            raise ValueError("box %r at %d runs past its parent" % (kind_, at))
        yield kind_.decode("latin-1"), at + header, at + size
        at += size


def child(data, start, end, name):
    for kind_, payload, box_end in boxes(data, start, end):
        if kind_ == name:
            return payload, box_end
    return None


def top_level(data):
    return [kind_ for kind_, _, _ in boxes(data)]


def video_table(data):
    """The sample tables of the first video track: a dict of box name -> parsed entries."""
    moov = child(data, 0, len(data), "moov")
    if not moov:
        raise ValueError("no moov box")
    for kind_, payload, end in boxes(data, *moov):
        if kind_ != "trak":
            continue
        mdia = child(data, payload, end, "mdia")
        hdlr = mdia and child(data, mdia[0], mdia[1], "hdlr")
        if not hdlr or data[hdlr[0] + 8 : hdlr[0] + 12] != b"vide":
            continue
        minf = child(data, mdia[0], mdia[1], "minf")
        stbl = minf and child(data, minf[0], minf[1], "stbl")
        if not stbl:
            raise ValueError("video track without stbl")
        mdhd = child(data, mdia[0], mdia[1], "mdhd")
        version = data[mdhd[0]]
        at = mdhd[0] + (20 if version == 1 else 12)
        table = {"timescale": struct.unpack(">I", data[at : at + 4])[0]}
        for name, p, e in boxes(data, *stbl):
            count = struct.unpack(">I", data[p + 4 : p + 8])[0] if name in ("stss", "stco", "co64", "stsc", "ctts") else 0
            if name == "stss":
                table["stss"] = list(struct.unpack(">%dI" % count, data[p + 8 : p + 8 + 4 * count]))
            elif name == "stco":
                table["chunks"] = list(struct.unpack(">%dI" % count, data[p + 8 : p + 8 + 4 * count]))
            elif name == "co64":
                table["chunks"] = list(struct.unpack(">%dQ" % count, data[p + 8 : p + 8 + 8 * count]))
            elif name == "stsc":
                table["stsc"] = [struct.unpack(">III", data[p + 8 + 12 * i : p + 20 + 12 * i]) for i in range(count)]
            elif name == "ctts":
                table["ctts"] = [struct.unpack(">Ii", data[p + 8 + 8 * i : p + 16 + 8 * i]) for i in range(count)]
            elif name == "stsz":
                fixed, n = struct.unpack(">II", data[p + 4 : p + 12])
                table["sizes"] = [fixed] * n if fixed else list(struct.unpack(">%dI" % n, data[p + 12 : p + 12 + 4 * n]))
        return table
    raise ValueError("no video track")


def video_samples(data):
    """The bytes of every video sample, in decode order."""
    table = video_table(data)
    sizes, chunks, stsc = table["sizes"], table["chunks"], table["stsc"]
    samples, index = [], 0
    for c, offset in enumerate(chunks, start=1):
        per_chunk = 0
        for first, count, _ in stsc:
            if first <= c:
                per_chunk = count
        for _ in range(per_chunk):
            if index >= len(sizes):
                break
            samples.append(data[offset : offset + sizes[index]])
            offset += sizes[index]
            index += 1
    return samples


def composition_offsets(path):
    """The composition offset of every video sample, in seconds."""
    table = video_table(read(path))
    return [offset / table["timescale"] for count, offset in table.get("ctts", []) for _ in range(count)]


def key_frames(path):
    """1-based sample numbers of the sync samples (every sample without an stss)."""
    data = read(path)
    table = video_table(data)
    return table.get("stss", list(range(1, len(table["sizes"]) + 1)))


def has_reordering(path):
    table = video_table(read(path))
    return any(offset != table["ctts"][0][1] for _, offset in table.get("ctts", []))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------
# Windows helpers (ctypes; only on Windows).

if ON_WINDOWS:
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.CreateFileW.restype = wintypes.HANDLE
    kernel32.CreateFileW.argtypes = [wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD, ctypes.c_void_p,
                                     wintypes.DWORD, wintypes.DWORD, wintypes.HANDLE]
    kernel32.CreateNamedPipeW.restype = wintypes.HANDLE
    kernel32.CreateNamedPipeW.argtypes = [wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD, wintypes.DWORD,
                                          wintypes.DWORD, wintypes.DWORD, wintypes.DWORD, ctypes.c_void_p]
    kernel32.WriteFile.argtypes = [wintypes.HANDLE, ctypes.c_void_p, wintypes.DWORD,
                                   ctypes.POINTER(wintypes.DWORD), ctypes.c_void_p]
    kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    kernel32.ConnectNamedPipe.argtypes = [wintypes.HANDLE, ctypes.c_void_p]
    kernel32.SetNamedPipeHandleState.argtypes = [wintypes.HANDLE, ctypes.POINTER(wintypes.DWORD), ctypes.c_void_p,
                                                 ctypes.c_void_p]
    kernel32.SetFileAttributesW.argtypes = [wintypes.LPCWSTR, wintypes.DWORD]
    kernel32.GetFileAttributesW.argtypes = [wintypes.LPCWSTR]
    kernel32.GetFileAttributesW.restype = wintypes.DWORD
    INVALID_HANDLE = wintypes.HANDLE(-1).value

    def win_write(handle, data):
        written = wintypes.DWORD(0)
        buffer = ctypes.create_string_buffer(data, max(1, len(data)))
        if not kernel32.WriteFile(handle, buffer, len(data), ctypes.byref(written), None):
            raise OSError(ctypes.get_last_error(), "WriteFile")
        return written.value


def long_form(path):
    """A path Python itself can use past MAX_PATH on Windows."""
    path = os.path.abspath(path)
    return "\\\\?\\" + path if ON_WINDOWS and not path.startswith("\\\\?\\") else path


# ---------------------------------------------------------------------------
# The cases.

CASES = []


def case(name, quote):
    def register(function):
        CASES.append((name, quote, function))
        return function

    return register


class Context:
    def __init__(self, program, options, work):
        self.program = program
        self.options = options
        self.work = work
        self.check_doc = None
        self.made = {}
        self.expected = {}
        self.written = {}
        self.counter = 0

    def dir(self, name):
        self.counter += 1
        path = os.path.join(self.work, "%02d-%s" % (self.counter, re.sub(r"[^a-z0-9]+", "-", name.lower())))
        os.makedirs(long_form(path))
        return path

    def can_encode(self):
        doc = self.check_doc
        return isinstance(doc, dict) and doc.get("ok") is True

    def need_encoder(self):
        if self.check_doc is None:
            raise Skipped("check gave no document")
        if not self.can_encode():
            if self.program.wine:
                raise Skipped("Wine has no H.264/AAC encoder")
            raise Skipped("check lists no H.264/AAC encoder: %s" % self.check_doc.get("error", ""))

    def need_windows(self, what):
        if not ON_WINDOWS:
            if self.program.wine:
                raise Skipped("%s needs the script itself on Windows (under Wine it runs on the Linux side)" % what)
            raise Skipped("%s is Windows only" % what)

    def encode(self, out, width, height, frames, data, extra=(), stdin=None):
        args = ["encode", "--out", self.program.host_path(out), "--width", str(width), "--height", str(height),
                "--frames", str(frames)] + list(extra)
        return self.program.run(args, data=data, stdin=stdin)

    def media(self, name):
        """Media made by the program here, or taken from --media when it cannot make them."""
        if name in self.made:
            return self.made[name]
        folder = self.options.media
        if not self.can_encode():
            if folder and os.path.isfile(os.path.join(folder, name)):
                self.made[name] = os.path.join(folder, name)
                return self.made[name]
            self.need_encoder()
        path = os.path.join(self.work, "media", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        run = MEDIA[name](self, path)
        expect_success(run, "the media %s made" % name)
        self.made[name] = path
        if self.options.keep_media:
            os.makedirs(self.options.keep_media, exist_ok=True)
            shutil.copyfile(path, os.path.join(self.options.keep_media, name))
        return path

    def probe(self, path, *flags):
        return self.program.run(["probe", self.program.host_path(path)] + list(flags))


def expect_only(folder, names, what):
    found = sorted(os.listdir(long_form(folder)))
    require(found == sorted(names), "%s: the folder holds %s; expected %s" % (what, found, sorted(names)))


AV_RATE, AV_CHANNELS = 48000, 2
AV_BURSTS = (0.10, 0.45, 0.80)


def make_av(ctx, path):
    width, height, frames = 64, 48, 24
    wav = os.path.join(os.path.dirname(path), "av.wav")
    write(wav, wav_bytes(AV_RATE, AV_CHANNELS, burst_samples(AV_RATE, AV_CHANNELS, 1.0, AV_BURSTS)))
    data = b"".join(grey_frame("rgba", width, height, level) for level in ramp_levels(frames))
    return ctx.encode(path, width, height, frames, data, ["--audio", ctx.program.host_path(wav), "--gop", "12"])


def make_video(ctx, path):
    width, height, frames = 96, 64, 30
    data = b"".join(grey_frame("i420", width, height, level) for level in ramp_levels(frames))
    return ctx.encode(path, width, height, frames, data, ["--input", "i420", "--fps-num", "30"])


MEDIA = {"av.mp4": make_av, "video.mp4": make_video}


MUX_LINE = ('{"ok": true, "error": "", "frames": 5, "seconds": 0.208333, "fps": "24/1", "has_audio": true, '
            '"bytes": 27230, "wall_ms": 35, "version": "1.2.1"}')
PROBE_LINE = ('{"ok": true, "error": "", "duration": 0.666646, "video": {"codec": "h264", "width": 64, "height": 48, '
              '"fps": "24/1", "frames": 5, "first_time": 0.000000, "last_time": 0.166667}, "audio": {}')

# (arguments, line, what the validator must say: "" or a part of its complaint)
VALIDATOR_TABLE = [
    ([], '{"ok": true, "version": "1.2.1"}', ""),
    (["x"], '{"ok": false, "error": "unknown option a \\"b\\" \\\\ c\\nd\\u0001 \\u001f"}', ""),
    (["mux"], MUX_LINE, ""),
    (["probe", "f"], PROBE_LINE + "}", ""),
    (["probe", "f", "--luma"], PROBE_LINE + ', "luma": [[0.0000, 130.8], [0.0417, 0.0]]}', ""),
    ([], '{"ok": true,  "version": "1.2.1"}', "not the program's JSON"),
    ([], '{"ok": true,"version": "1.2.1"}', "not the program's JSON"),
    ([], '{"ok" : true, "version": "1.2.1"}', "not the program's JSON"),
    ([], '{"version": "1.2.1", "ok": true}', 'member "ok" is printed after "version"'),
    ([], '{"ok": true, "version": "1.2.0"}', ""),
    ([], '{"ok": true, "version": "2.0.0"}', '"2.0.0" does not match'),
    (["x"], '{"ok": false, "error": "a\\u001Fb"}', "not the program's JSON"),
    (["x"], '{"ok": false, "error": "a\\/b"}', "not the program's JSON"),
    (["x"], '{"ok": false, "error": "a", "error": "b"}', "twice"),
    (["x"], '{"ok": false, "error": ""}', "shorter than 1"),
    (["x"], '{"ok": false, "error": "--out is required", "code": 1}', 'member "code" is not allowed'),
    (["mux"], MUX_LINE.replace("0.208333", "1.5"), "is not written with 6 decimals"),
    (["mux"], MUX_LINE.replace("0.208333", "2.083330e-01"), "is not written with 6 decimals"),
    (["mux"], MUX_LINE.replace('"frames": 5', '"frames": 5.0'), "is not a plain integer"),
    (["mux"], MUX_LINE.replace('"24/1"', '"24"'), "does not match"),
    (["mux"], MUX_LINE.replace('"bytes": 27230, ', ""), 'member "bytes" is missing'),
    (["probe", "f"], PROBE_LINE.replace(', "frames": 5', "") + "}", "matches no branch of oneOf"),
    (["probe", "f", "--luma"], PROBE_LINE + ', "luma": [[0.000, 130.8]]}', "is not written with 4 decimals"),
    (["probe", "f", "--luma"], PROBE_LINE + ', "luma": [[0.0000, 256.0]]}', "above the maximum"),
    (["probe", "f", "--luma"], PROBE_LINE + ', "luma": [[0.0000, 1.0, 2.0]]}', "more than 2"),
    (["probe", "f"], PROBE_LINE + ', "luma": []}', 'member "luma" is there exactly when --luma is given'),
    (["probe", "f", "--audio-onsets"], PROBE_LINE + ', "audio_onsets": [%s]}' % ", ".join(["0.500000"] * 201),
     "more than 200"),
]


@case("schema-validator", "schemas/ holds a JSON Schema for every document, with the member order and the printed "
      "decimals.")
def schema_validator(ctx):
    # The script's own validator, before it judges the program: every schema file uses
    # only what it checks, and it accepts and refuses what the schemas say.
    for name in ("version", "failure", "check", "encode", "mux", "probe", "progress"):
        problem = Validator(schema(name)).check(schema(name), {}, "$")
        require("unsupported keyword" not in problem, "schemas/%s.schema.json: %s" % (name, problem))
    for args, line, want in VALIDATOR_TABLE:
        got = line_problem(args, line)
        if want:
            require(want in got, "the validator says %r of %s; expected %r" % (got, line[:120], want))
        else:
            require(not got, "the validator refuses %s: %s" % (line[:120], got))


@case("version", "the version, without touching Media Foundation")
def version(ctx):
    for args in ([], ["--version"], ["--version", "check"]):
        doc = expect_success(ctx.program.run(args), "the version line")
        require(list(doc) == ["ok", "version"], "the version line has members %s" % list(doc))


@case("usage", "An unknown command word gives the usage line.")
def usage(ctx):
    for args in (["Check"], [""], ["probe"], ["frobnicate", "--out", "x.mp4"]):
        expect_failure(ctx.program.run(args), USAGE)


@case("check", "lists the H.264 and AAC encoders, each hardware or software")
def check(ctx):
    run = ctx.program.run(["check"])
    try:
        # What the other cases go by, even when the line breaks the schema.
        ctx.check_doc = LineParser(run.line).document()
    except LayoutError:
        pass
    doc = expect_line(run, "the check document")
    for name in ("h264", "aac"):
        for encoder in doc.get(name, []):
            require(encoder["name"].strip(), "an encoder without a name in %s: %s" % (name, run.line))
    require(doc.get("ok") is (bool(doc["h264"]) and bool(doc["aac"])),
            "ok is %s with %d H.264 and %d AAC encoders" % (doc.get("ok"), len(doc["h264"]), len(doc["aac"])))


@case("check-microsoft", "On Windows it uses the operating system's Media Foundation codecs.")
def check_microsoft(ctx):
    ctx.need_windows("Microsoft's encoders")
    ctx.need_encoder()
    h264 = [e["name"] for e in ctx.check_doc["h264"] if not e["hardware"]]
    aac = [e["name"] for e in ctx.check_doc["aac"] if not e["hardware"]]
    require(any(re.search(r"H\.?264 Encoder MFT|Microsoft", n, re.I) for n in h264),
            "no software H.264 encoder of Microsoft's among %s" % h264)
    require(any(re.search(r"Microsoft", n, re.I) for n in aac), "no AAC encoder of Microsoft's among %s" % aac)


@case("encode-without-encoder", "a failure [...] never leaves a partial file there")
def encode_without_encoder(ctx):
    if ctx.check_doc is None or ctx.can_encode():
        raise Skipped("this system has encoders: the encode cases run instead")
    folder = ctx.dir("no-encoder")
    out = os.path.join(folder, "encoded.mp4")
    run = ctx.encode(out, 2, 2, 1, b"\0" * 6, ["--input", "i420"])
    if ctx.program.wine:
        # Wine has no MP4 sink: the writer cannot be made.
        expect_failure(run, re.compile(r"cannot create the MP4 file" + PLATFORM_CODE))
    else:
        doc = expect_line(run, "a failure line")
        require(doc.get("ok") is False, "encode succeeded although check lists no encoder")
    expect_only(folder, [], "after the failed encode")


@case("encode-refused-options", "A run that refuses its options answers before it reads a single frame and exits")
def encode_refused_options(ctx):
    folder = ctx.dir("refused")
    out = ctx.program.host_path(os.path.join(folder, "out.mp4"))
    table = [
        (["--width", "3", "--height", "2", "--frames", "1"], "width/height must be positive even numbers"),
        (["--width", "4098", "--height", "2", "--frames", "1"], "the largest supported frame side is 4096 px"),
        (["--width", "2", "--height", "2", "--frames", "0"], "--frames must be positive"),
        (["--width", "2", "--height", "2", "--frames", "1", "--fps-den", "0"], "fps must be positive"),
        (["--width", "2", "--height", "2", "--frames", "1", "--audio",
          ctx.program.host_path(os.path.join(folder, "missing.wav"))], "audio WAV not found"),
    ]
    for extra, message in table:
        args = ["encode", "--out", out] + extra
        # Standard input stays open and empty: only a run that reads no frame answers.
        process = ctx.program.popen(args)
        expect_failure(ctx.program.wait_open(process, args, timeout=30), message)
    expect_failure(ctx.program.run(["encode", "--width", "2", "--height", "2", "--frames", "1"]), "--out is required")
    expect_only(folder, [], "after the refused runs")


def check_encoded(ctx, path, doc, width, height, frames, layout):
    require(doc["frames"] == frames and doc["width"] == width and doc["height"] == height,
            "frames %s, %sx%s; expected %d, %dx%d" % (doc["frames"], doc["width"], doc["height"], frames, width, height))
    require(doc["input"] == layout, "input %r; expected %r" % (doc["input"], layout))
    require(doc["bytes"] == os.path.getsize(long_form(path)),
            "bytes %s but the file has %d" % (doc["bytes"], os.path.getsize(long_form(path))))
    probe = expect_success(ctx.probe(path, "--luma"), "a probe of the encoded file")
    video = probe["video"]
    require(video.get("codec") == "h264" and video.get("width") == width and video.get("height") == height
            and video.get("frames") == frames,
            "probe says %s; expected h264 %dx%d, %d frames" % (json.dumps(video), width, height, frames))
    return probe


# (layout, WAV rate, channels, extensible)
ENCODE_WAVS = {"rgba": (48000, 2, False), "bgra": (44100, 1, False), "i420": (48000, 2, True), "nv12": (48000, 1, False)}


def encode_layout_case(layout, with_wav):
    name = "encode-%s%s" % (layout, "-wav" if with_wav else "")
    quote = ("encodes H.264 (and AAC from a 16-bit PCM WAV) into an MP4" if with_wav
             else "reads N raw frames (packed RGBA or BGRA, planar I420 or NV12) from standard input")

    @case(name, quote)
    def run_case(ctx):
        ctx.need_encoder()
        width, height, frames = 64, 48, 12
        folder = ctx.dir(name)
        out = os.path.join(folder, "out.mp4")
        # Pure red in the RGB layouts: its BT.709 limited-range luma (63) is far from
        # blue's (32), so swapped channels show; the YUV layouts carry their luma code.
        if layout in ("rgba", "bgra"):
            data, want_luma = rgb_frame(layout, width, height, 255, 0, 0) * frames, 63.0
        else:
            data, want_luma = yuv_frame(layout, width, height, 150, 90, 170) * frames, 150.0
        extra = ["--input", layout]
        seconds = 0.25
        if with_wav:
            rate, channels, extensible = ENCODE_WAVS[layout]
            wav = os.path.join(folder, "in.wav")
            write(wav, wav_bytes(rate, channels, burst_samples(rate, channels, seconds, [0.05]), extensible))
            extra += ["--audio", ctx.program.host_path(wav)]
        doc = expect_success(ctx.encode(out, width, height, frames, data, extra))
        probe = check_encoded(ctx, out, doc, width, height, frames, layout)
        for t, mean in probe["luma"]:
            require(abs(mean - want_luma) <= 3.0, "a frame's mean luma is %s; expected %.1f" % (mean.text, want_luma))
        if with_wav:
            require(doc["has_audio"] is True and doc["audio_rate"] == rate and doc["audio_channels"] == channels,
                    "has_audio %s, %s Hz, %s channels; expected %d Hz, %d channels" % (
                        doc["has_audio"], doc["audio_rate"], doc["audio_channels"], rate, channels))
            audio = probe["audio"]
            require(audio.get("codec") == "aac" and audio.get("sample_rate") == rate and audio.get("channels") == channels,
                    "probe's audio is %s" % json.dumps(audio))
            # Shorter audio ends where the WAV ends.
            require(abs(audio["decoded_seconds"] - seconds) <= DECODED_SECONDS_TOLERANCE,
                    "decoded_seconds %s; expected about %.3f" % (audio["decoded_seconds"].text, seconds))
        else:
            require(doc["has_audio"] is False and probe["audio"] == {}, "an audio track without --audio")
        expect_only(folder, ["out.mp4"] + (["in.wav"] if with_wav else []), "after the encode")


for _layout in LAYOUTS:
    for _wav in (False, True):
        encode_layout_case(_layout, _wav)


@case("encode-input-other", "Any other `--input` value, `RGBA` or `I420` in capitals included, means `rgba`.")
def encode_input_other(ctx):
    ctx.need_encoder()
    folder = ctx.dir("input-other")
    for value in ("I420", "yuv"):
        out = os.path.join(folder, value + ".mp4")
        doc = expect_success(ctx.encode(out, 16, 16, 2, rgb_frame("rgba", 16, 16, 9, 9, 9) * 2, ["--input", value]))
        require(doc["input"] == "rgba", "--input %s gave input %r; expected \"rgba\"" % (value, doc["input"]))


@case("encode-empty-wav", "A WAV without a single sample frame gives a run without an audio track")
def encode_empty_wav(ctx):
    ctx.need_encoder()
    folder = ctx.dir("empty-wav")
    wav = os.path.join(folder, "empty.wav")
    write(wav, wav_bytes(48000, 2, []))
    out = os.path.join(folder, "out.mp4")
    doc = expect_success(ctx.encode(out, 16, 16, 2, rgb_frame("rgba", 16, 16, 9, 9, 9) * 2,
                                    ["--audio", ctx.program.host_path(wav)]))
    require(doc["has_audio"] is False, "has_audio is true for a WAV without samples")


@case("encode-gop", "`--gop G` makes every G-th frame a key frame and no other.")
def encode_gop(ctx):
    ctx.need_encoder()
    folder = ctx.dir("gop")
    width, height, frames = 64, 48, 23
    # One picture throughout: no scene change that an encoder might make a key frame of.
    data = grey_frame("i420", width, height, 120) * frames
    for gop in (5, 1):
        out = os.path.join(folder, "gop%d.mp4" % gop)
        expect_success(ctx.encode(out, width, height, frames, data, ["--input", "i420", "--gop", str(gop)]))
        want = list(range(1, frames + 1, gop))
        got = key_frames(out)
        require(got == want, "--gop %d: key frames (stss) %s; expected %s" % (gop, got, want))


@case("encode-rate", "Without `--bitrate` (or with a value below 1) the rate is 0.12 bits per pixel per frame; "
      "every rate is clamped to 200000 to 100000000 bit/s.")
def encode_rate(ctx):
    ctx.need_encoder()
    folder = ctx.dir("rate")
    width, height, frames = 320, 240, 96
    default = int(0.12 * width * height * 24)
    data = b"".join(texture_frame(width, height, i) for i in range(frames))
    table = [([], default), (["--bitrate", "0"], default), (["--bitrate", "10"], 200000),
             (["--bitrate", "5000000000"], 100000000), (["--bitrate", "800000"], 800000)]
    for extra, want in table:
        out = os.path.join(folder, "rate.mp4")
        doc = expect_success(ctx.encode(out, width, height, frames, data, ["--input", "i420"] + extra))
        require(abs(doc["bitrate"] - want) <= 1, "%s: bitrate %s; expected %d" % (extra, doc["bitrate"], want))
    # The last one: the file's video rate comes near the asked one (noise takes all it gets).
    achieved = sum(len(sample) for sample in video_samples(read(out))) * 8 / (frames / 24.0)
    require(0.5 * 800000 <= achieved <= 1.5 * 800000,
            "--bitrate 800000 achieved %.0f bit/s; expected within half to one and a half times" % achieved)


@case("encode-hw0", "`--hw 0` forbids hardware encoders from the start.")
def encode_hw0(ctx):
    ctx.need_encoder()
    folder = ctx.dir("hw0")
    doc = expect_success(ctx.encode(os.path.join(folder, "out.mp4"), 16, 16, 2, b"\x40" * (16 * 16 * 8),
                                    ["--hw", "0"]))
    require(doc["hardware_allowed"] is False and doc["encoder"] != "hardware",
            "hardware_allowed %s, encoder %s; expected false and not hardware" % (doc["hardware_allowed"], doc["encoder"]))


@case("encode-hw-fallback", "after any set-up failure with hardware allowed the run is retried once with software "
      "only (`\"hardware_allowed\": false` then)")
def encode_hw_fallback(ctx):
    ctx.need_encoder()
    if not any(e["hardware"] for e in ctx.check_doc["h264"]):
        raise Skipped("check lists no hardware H.264 encoder, so no set-up can fall back to software")
    folder = ctx.dir("hw-fallback")
    # Sizes a hardware encoder may refuse: each run succeeds, in hardware or after the retry.
    for width, height in ((64, 48), (4096, 2304), (2, 2)):
        data = b"\x50" * frame_size("i420", width, height) * 2
        doc = expect_success(ctx.encode(os.path.join(folder, "out.mp4"), width, height, 2, data, ["--input", "i420"]))
        require(doc["hardware_allowed"] is True or doc["encoder"] != "hardware",
                "%dx%d: hardware_allowed false but encoder hardware" % (width, height))


@case("encode-faststart", "`--faststart 1` (any number but 0) puts the MP4's index before its media data")
def encode_faststart(ctx):
    ctx.need_encoder()
    folder = ctx.dir("faststart")
    data = b"".join(grey_frame("rgba", 32, 32, level) for level in ramp_levels(10))
    for value in ("1", "7"):
        out = os.path.join(folder, "fast%s.mp4" % value)
        doc = expect_success(ctx.encode(out, 32, 32, 10, data, ["--faststart", value]))
        order = top_level(read(out))
        require("moov" in order and "mdat" in order and order.index("moov") < order.index("mdat"),
                "--faststart %s: top-level boxes %s; expected moov before mdat" % (value, order))
        require(doc["bytes"] == os.path.getsize(out), "bytes %s, the file has %d" % (doc["bytes"], os.path.getsize(out)))
        expect_success(ctx.probe(out), "a probe of the fast-start file")
    expect_only(folder, ["fast1.mp4", "fast7.mp4"], "after the fast-start encodes")


@case("encode-sizes", "Width and height even, 2 to 4096; at most 36864 macroblocks a frame (4096 × 2304 or "
      "2304 × 4096, the H.264 level 5.2 limit that Windows' encoder has)")
def encode_sizes(ctx):
    ctx.need_encoder()
    folder = ctx.dir("sizes")
    for width, height in ((2, 2), (4096, 2304), (2304, 4096)):
        out = os.path.join(folder, "%dx%d.mp4" % (width, height))
        data = yuv_frame("i420", width, height, 100)
        doc = expect_success(ctx.encode(out, width, height, 1, data, ["--input", "i420"]), "%dx%d encoded" % (width, height))
        require(doc["width"] == width and doc["height"] == height, "%dx%d came out %sx%s" % (
            width, height, doc["width"], doc["height"]))


@case("encode-size-past", "a larger picture fails at the writer's set-up with "
      "`H.264 encoder refused NV12 input (0xc00d36b4)`")
def encode_size_past(ctx):
    ctx.need_encoder()
    folder = ctx.dir("size-past")
    out = os.path.join(folder, "big.mp4")
    # One macroblock row past 4096 x 2304.
    width, height = 4096, 2320
    expect_failure(ctx.encode(out, width, height, 1, yuv_frame("i420", width, height, 100), ["--input", "i420"]),
                   "H.264 encoder refused NV12 input (0xc00d36b4)")
    expect_failure(ctx.encode(out, 4098, 2, 1, b""), "the largest supported frame side is 4096 px")
    expect_only(folder, [], "after the refused sizes")


def mux_source(ctx):
    return ctx.media("video.mp4")


def check_mux(ctx, video, out, doc, with_audio):
    source = video_samples(read(video))
    copied = video_samples(read(out))
    require(doc["frames"] == len(source), "frames %s; the source has %d samples" % (doc["frames"], len(source)))
    require(copied == source, "the muxed file's %d video samples differ from the source's %d" % (len(copied), len(source)))
    require(doc["has_audio"] is with_audio, "has_audio %s; expected %s" % (doc["has_audio"], with_audio))
    require(doc["bytes"] == os.path.getsize(out), "bytes %s, the file has %d" % (doc["bytes"], os.path.getsize(out)))
    probe = expect_success(ctx.probe(out), "a probe of the muxed file")
    require(probe["video"].get("frames") == len(source), "probe decodes %s frames of %d" % (
        probe["video"].get("frames"), len(source)))
    require((probe["audio"] != {}) is with_audio, "probe's audio is %s" % json.dumps(probe["audio"]))
    return probe


def mux_args(ctx, video, out, *extra):
    return ["mux", "--video", ctx.program.host_path(video), "--out", ctx.program.host_path(out)] + list(extra)


@case("mux", "copies the H.264 samples of V unchanged into a new MP4")
def mux(ctx):
    ctx.need_encoder()
    video = mux_source(ctx)
    folder = ctx.dir("mux")
    out = os.path.join(folder, "muxed.mp4")
    check_mux(ctx, video, out, expect_success(ctx.program.run(mux_args(ctx, video, out))), False)


@case("mux-wav", "and adds AAC from the WAV")
def mux_wav(ctx):
    ctx.need_encoder()
    video = mux_source(ctx)
    folder = ctx.dir("mux-wav")
    wav = os.path.join(folder, "in.wav")
    write(wav, wav_bytes(44100, 2, burst_samples(44100, 2, 0.5, [0.2])))
    out = os.path.join(folder, "muxed.mp4")
    run = ctx.program.run(mux_args(ctx, video, out, "--audio", ctx.program.host_path(wav)))
    probe = check_mux(ctx, video, out, expect_success(run), True)
    require(probe["audio"]["sample_rate"] == 44100 and probe["audio"]["channels"] == 2,
            "probe's audio is %s; expected 44100 Hz stereo" % json.dumps(probe["audio"]))


@case("mux-bframes", "copies the H.264 samples of V unchanged into a new MP4")
def mux_bframes(ctx):
    ctx.need_encoder()
    source = None
    made = ctx.media("av.mp4")
    if has_reordering(made):
        source = made
    elif ctx.options.media and os.path.isfile(os.path.join(ctx.options.media, "bframes.mp4")):
        source = os.path.join(ctx.options.media, "bframes.mp4")
    if source is None:
        raise Skipped("the program's own encoder makes no B-frames here, and no --media folder has bframes.mp4")
    require(has_reordering(source), "%s has no reordered frames (ctts)" % source)
    folder = ctx.dir("mux-bframes")
    out = os.path.join(folder, "muxed.mp4")
    check_mux(ctx, source, out, expect_success(ctx.program.run(mux_args(ctx, source, out))), False)
    got, want = composition_offsets(out), composition_offsets(source)
    require(len(got) == len(want) and all(abs(g - w) <= TIME_TOLERANCE for g, w in zip(got, want)),
            "the composition offsets (ctts) of the B-frames were not kept: %s; expected %s" % (
                [round(g, 4) for g in got], [round(w, 4) for w in want]))


@case("mux-faststart", "`--faststart 1` (any number but 0) puts the MP4's index before its media data")
def mux_faststart(ctx):
    ctx.need_encoder()
    video = mux_source(ctx)
    folder = ctx.dir("mux-faststart")
    out = os.path.join(folder, "muxed.mp4")
    run = ctx.program.run(mux_args(ctx, video, out, "--faststart", "1"))
    check_mux(ctx, video, out, expect_success(run), False)
    order = top_level(read(out))
    require(order.index("moov") < order.index("mdat"), "top-level boxes %s; expected moov before mdat" % order)


def probe_figures(doc):
    """The figures of a probe line that another platform must reproduce."""
    return {
        "duration": float(doc["duration"]),
        "video": {k: (float(v) if isinstance(v, Num) and "." in v.text else (int(v) if isinstance(v, Num) else v))
                  for k, v in doc["video"].items() if k != "codec"},
        "audio": {k: (float(v) if isinstance(v, Num) and "." in v.text else (int(v) if isinstance(v, Num) else v))
                  for k, v in doc["audio"].items() if k != "codec"},
        "luma": [[float(t), float(m)] for t, m in doc["luma"]],
        "audio_onsets": [float(t) for t in doc["audio_onsets"]],
    }


# Wine's MP4 source keeps no edit list: its times are the file's plus the encoder
# delay. Times are therefore compared from the first frame and the first audio
# buffer on; the absolute ones only where the platform's own source reads the file.
ABSOLUTE_TIMES = {("video", "first_time"), ("video", "last_time"), ("audio", "first_time")}


def compare_figures(got, want, absolute_times):
    """The first difference between two probe figure sets beyond the tolerances."""
    for part in ("video", "audio"):
        for key, value in want[part].items():
            mine = got[part].get(key)
            if isinstance(value, float):
                if (part, key) in ABSOLUTE_TIMES and not absolute_times:
                    continue
                tolerance = DECODED_SECONDS_TOLERANCE if key == "decoded_seconds" else ONSET_TOLERANCE
                if mine is None or abs(mine - value) > tolerance:
                    return "%s.%s is %s; expected %s" % (part, key, mine, value)
            elif mine != value:
                return "%s.%s is %s; expected %s" % (part, key, mine, value)
    if len(got["luma"]) != len(want["luma"]):
        return "%d luma entries; expected %d" % (len(got["luma"]), len(want["luma"]))
    start, want_start = (got["luma"][0][0], want["luma"][0][0]) if got["luma"] else (0, 0)
    for i, ((t, m), (wt, wm)) in enumerate(zip(got["luma"], want["luma"])):
        if abs((t - start) - (wt - want_start)) > TIME_TOLERANCE or abs(m - wm) > LUMA_TOLERANCE:
            return "luma entry %d is [%s, %s]; expected [%s, %s] (luma within %s, times from the first frame)" % (
                i, t, m, wt, wm, LUMA_TOLERANCE)
    if len(got["audio_onsets"]) != len(want["audio_onsets"]):
        return "%d audio onsets %s; expected %d %s" % (len(got["audio_onsets"]), got["audio_onsets"],
                                                        len(want["audio_onsets"]), want["audio_onsets"])
    start, want_start = got["audio"].get("first_time", 0), want["audio"].get("first_time", 0)
    for t, wt in zip(got["audio_onsets"], want["audio_onsets"]):
        if abs((t - start) - (wt - want_start)) > ONSET_TOLERANCE:
            return "onset at %s; expected %s (within %s s of the first audio)" % (t, wt, ONSET_TOLERANCE)
    if abs(got["duration"] - want["duration"]) > ONSET_TOLERANCE:
        return "duration %s; expected %s" % (got["duration"], want["duration"])
    return ""


@case("probe-expected", "describes and fully decodes a media file")
def probe_expected(ctx):
    for name in sorted(MEDIA):
        path = ctx.media(name)
        doc = expect_success(ctx.probe(path, "--luma", "--audio-onsets"), "a probe of %s" % name)
        figures = probe_figures(doc)
        ctx.written[name] = figures
        if ctx.refreshing:
            continue
        want = ctx.expected.get(name)
        require(isinstance(want, dict) and all(k in want for k in figures),
                "%s has no full entry in %s (make one with --write-expected)" % (name, ctx.options.expected))
        difference = compare_figures(figures, want, not ctx.program.wine)
        require(not difference, "%s: %s" % (name, difference))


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


@case("stop-signal", "SIGTERM, SIGINT, SIGHUP and SIGQUIT (on Windows, console control events) end a run through the "
      "same failure path with `stopped by signal N` (`stopped by a console control event`)")
def stop_signal(ctx):
    ctx.need_encoder()
    if ctx.program.wine:
        raise Skipped("stop requests to a program under Wine are Wine's, not Windows' (run the script on Windows)")
    for name, number, message in stop_requests():
        folder = ctx.dir("stop-" + name)
        out = os.path.join(folder, "out.mp4")
        write(out, b"the old file")
        args, process = stop_mid_run(ctx, out, lambda p: os.kill(p.pid, number))
        run = ctx.program.wait_open(process, args)
        expect_failure(run, message)
        require(read(out) == b"the old file", "%s: the old --out changed" % name)
        expect_only(folder, ["out.mp4"], "after %s" % name)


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


# ---------------------------------------------------------------------------


def write_expected(path, figures):
    """The probe figures, one line per part of each medium, so that a change reads as a diff."""
    lines = ['{"made_by": "scripts/acceptance.py --write-expected (scripts/test, on Linux)",',
             ' "tolerance": %s,' % json.dumps({"luma": LUMA_TOLERANCE, "luma_times": TIME_TOLERANCE,
                                               "times": ONSET_TOLERANCE, "decoded_seconds": DECODED_SECONDS_TOLERANCE}),
             ' "media": {']
    names = sorted(figures)
    for n, name in enumerate(names):
        parts = ['  "%s": {' % name]
        keys = sorted(figures[name])
        for k, key in enumerate(keys):
            parts.append('   "%s": %s%s' % (key, json.dumps(figures[name][key], sort_keys=True),
                                            "," if k + 1 < len(keys) else ""))
        parts.append("  }" + ("," if n + 1 < len(names) else ""))
        lines += parts
    lines += [" }", "}"]
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def platform_report(program):
    return {
        "system": platform.system(),
        "release": platform.release(),
        "version": platform.version(),
        "machine": platform.machine(),
        "python": sys.version.split()[0],
        "platform": platform.platform(),
        "runner": program.runner or "",
        "program": program.path,
    }


def main():
    parser = argparse.ArgumentParser(description="Acceptance run of a quillmere_mfenc build, as a host sees it.")
    parser.add_argument("--program", required=True, help="the program to run")
    parser.add_argument("--runner", default="", help="a program to run it with (wine)")
    parser.add_argument("--media", default="", help="a folder of media the program cannot make here")
    parser.add_argument("--report", default="", help="write a JSON report to this file")
    parser.add_argument("--expected", default=os.path.join(HERE, "acceptance_expected.json"),
                        help="the probe figures to compare with")
    parser.add_argument("--write-expected", default="", help="write this run's probe figures to this file")
    parser.add_argument("--keep-media", default="", help="copy the media the program made into this folder")
    parser.add_argument("--expect-fail", default="", help="comma-separated cases known to fail on this build")
    parser.add_argument("--only", default="", help="comma-separated cases to run (check always runs)")
    options = parser.parse_args()
    if options.runner and not shutil.which(options.runner):
        parser.error("runner %s not found" % options.runner)
    if not os.path.isfile(options.program):
        parser.error("no program at %s" % options.program)
    known = {name for name, _, _ in CASES}
    expect_fail = {n for n in options.expect_fail.split(",") if n}
    only = {n for n in options.only.split(",") if n}
    for name in (expect_fail | only) - known:
        parser.error("no case named %s" % name)
    if options.media:
        options.media = os.path.abspath(options.media)

    program = Program(options.program, options.runner)
    work = tempfile.mkdtemp(prefix="quillmere-acceptance-")
    ctx = Context(program, options, work)
    ctx.refreshing = bool(options.write_expected) and os.path.abspath(options.write_expected) == os.path.abspath(
        options.expected)
    if not ctx.refreshing:
        try:
            with open(options.expected, encoding="utf-8") as f:
                ctx.expected = json.load(f)["media"]
        except (OSError, ValueError, KeyError) as e:
            print("note: no expected probe figures (%s)" % e)

    print("quillmere_mfenc acceptance: %s%s on %s, Python %s" % (
        options.runner + " " if options.runner else "", program.path, platform.platform(), sys.version.split()[0]))
    results = []
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    started = time.time()
    for name, quote, function in CASES:
        if only and name not in only and name != "check":
            continue
        program.last_line = ""
        case_started = time.time()
        try:
            function(ctx)
            result, detail = "passed", ""
        except Failed as e:
            result, detail = "failed", str(e)
        except Skipped as e:
            result, detail = "skipped", str(e)
        except Exception as e:  # a fault of the script or of the system, reported as the case's failure
            where = traceback.extract_tb(e.__traceback__)[-1]
            result, detail = "failed", "%s: %s (the script's line %d)" % (type(e).__name__, e, where.lineno)
        counts[result] += 1
        text = "%s %s" % (result, name)
        if result == "failed" and name in expect_fail:
            text += " (known gap)"
        if detail:
            text += ": " + detail
        if result == "failed" and program.last_line:
            text += "\n    line: " + program.last_line[:600]
        print(text + "\n    README: " + quote if result == "failed" else text)
        sys.stdout.flush()
        results.append({"name": name, "readme": quote, "result": result, "detail": detail,
                        "line": program.last_line, "seconds": round(time.time() - case_started, 2)})

    unexpected = [r["name"] for r in results if r["result"] == "failed" and r["name"] not in expect_fail]
    fixed = [r["name"] for r in results if r["result"] == "passed" and r["name"] in expect_fail]
    for name in fixed:
        print("note: %s passes now; take it out of --expect-fail" % name)

    if options.write_expected:
        write_expected(options.write_expected, ctx.written)
    if options.report:
        report = {"platform": platform_report(program), "check": ctx.check_doc, "cases": results, "counts": counts,
                  "expected_failures": sorted(expect_fail), "seconds": round(time.time() - started, 1)}
        with open(options.report, "w", encoding="utf-8") as f:
            json.dump(report, f, indent=1, ensure_ascii=False)
            f.write("\n")
    shutil.rmtree(long_form(work), ignore_errors=True)
    print("%d passed, %d failed, %d skipped" % (counts["passed"], counts["failed"], counts["skipped"]))
    return 1 if unexpected or fixed else 0


if __name__ == "__main__":
    sys.exit(main())

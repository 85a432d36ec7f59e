"""Cases of the front door: the schema validator itself, --version, the usage line, check."""

import os
import re

from .catalog import USAGE
from .context import case
from .core import REPO, require
from .jsonline import LayoutError, LineParser
from .program import expect_failure, expect_line, expect_success
from .schemas import Validator, line_problem, schema
from .versions import disagreements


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
    # The checkout beside this script is the one the program was built from.
    if os.path.isfile(os.path.join(REPO, "CMakeLists.txt")):
        problems = disagreements(doc["version"], REPO, os.path.dirname(ctx.program.path))
        require(not problems, "the program says %s, but %s" % (doc["version"], "; ".join(problems)))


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

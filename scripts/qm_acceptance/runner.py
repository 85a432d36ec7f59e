"""The run: options, every case in turn, the report and the last line."""

import argparse
import json
import os
import platform
import shutil
import sys
import tempfile
import time
import traceback

# The case modules register their cases as they are imported, in this order.
from . import cases_front, cases_encode, cases_mux_probe, cases_output, cases_stream  # noqa: F401
from .context import CASES, Context
from .core import DECODED_SECONDS_TOLERANCE, Failed, HERE, LUMA_TOLERANCE, ONSET_TOLERANCE, Skipped, TIME_TOLERANCE, long_form
from .program import Program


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
        "wine": program.wine,
        "program": program.path,
    }


def parse_options(argv=None):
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
    parser.add_argument("--allow-skips", action="store_true",
                        help="exit 0 even when more than half of the cases were skipped")
    options = parser.parse_args(argv)
    if options.runner and not shutil.which(options.runner):
        parser.error("runner %s not found" % options.runner)
    if not os.path.isfile(options.program):
        parser.error("no program at %s" % options.program)
    known = {name for name, _, _ in CASES}
    options.expect_fail = {n for n in options.expect_fail.split(",") if n}
    options.only = {n for n in options.only.split(",") if n}
    for name in (options.expect_fail | options.only) - known:
        parser.error("no case named %s" % name)
    if options.media:
        options.media = os.path.abspath(options.media)
    return options


def load_expected(ctx, options):
    ctx.refreshing = bool(options.write_expected) and os.path.abspath(options.write_expected) == os.path.abspath(
        options.expected)
    if ctx.refreshing:
        return
    try:
        with open(options.expected, encoding="utf-8") as f:
            ctx.expected = json.load(f)["media"]
    except (OSError, ValueError, KeyError) as e:
        print("note: no expected probe figures (%s)" % e)


def run_case(ctx, function):
    """(result, detail) of one case: a fault of the script or of the system is the case's failure."""
    try:
        function(ctx)
        return "passed", ""
    except Failed as e:
        return "failed", str(e)
    except Skipped as e:
        return "skipped", str(e)
    except Exception as e:
        where = traceback.extract_tb(e.__traceback__)[-1]
        return "failed", "%s: %s (%s, line %d)" % (type(e).__name__, e, os.path.basename(where.filename), where.lineno)


def print_result(name, quote, result, detail, line, expect_fail):
    text = "%s %s" % (result, name)
    if result == "failed" and name in expect_fail:
        text += " (known gap)"
    if detail:
        text += ": " + detail
    if result == "failed" and line:
        text += "\n    line: " + line[:600]
    print(text + "\n    README: " + quote if result == "failed" else text)
    sys.stdout.flush()


def run_cases(ctx, options):
    results = []
    for name, quote, function in CASES:
        if options.only and name not in options.only and name != "check":
            continue
        ctx.program.last_line = ""
        case_started = time.time()
        result, detail = run_case(ctx, function)
        print_result(name, quote, result, detail, ctx.program.last_line, options.expect_fail)
        results.append({"name": name, "readme": quote, "result": result, "detail": detail,
                        "line": ctx.program.last_line, "seconds": round(time.time() - case_started, 2)})
    return results


def write_report(path, ctx, results, counts, expect_fail, seconds):
    report = {"platform": platform_report(ctx.program), "check": ctx.check_doc, "cases": results, "counts": counts,
              "expected_failures": sorted(expect_fail), "seconds": round(seconds, 1)}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(report, f, indent=1, ensure_ascii=False)
        f.write("\n")


def main(argv=None):
    options = parse_options(argv)
    program = Program(options.program, options.runner)
    work = tempfile.mkdtemp(prefix="quillmere-acceptance-")
    ctx = Context(program, options, work)
    load_expected(ctx, options)
    print("quillmere_mfenc acceptance: %s%s on %s%s, Python %s" % (
        options.runner + " " if options.runner else "", program.path, platform.platform(),
        " (the program under Wine)" if program.wine else "", sys.version.split()[0]))
    started = time.time()
    results = run_cases(ctx, options)
    counts = {outcome: sum(r["result"] == outcome for r in results) for outcome in ("passed", "failed", "skipped")}
    unexpected = [r["name"] for r in results if r["result"] == "failed" and r["name"] not in options.expect_fail]
    fixed = [r["name"] for r in results if r["result"] == "passed" and r["name"] in options.expect_fail]
    for name in fixed:
        print("note: %s passes now; take it out of --expect-fail" % name)
    if options.write_expected:
        write_expected(options.write_expected, ctx.written)
    if options.report:
        write_report(options.report, ctx, results, counts, options.expect_fail, time.time() - started)
    shutil.rmtree(long_form(work), ignore_errors=True)
    too_few = 2 * counts["skipped"] > len(results) and not options.allow_skips
    if too_few:
        print("note: more than half of the cases were skipped, so this run says little; --allow-skips accepts it")
    print("%d passed, %d failed, %d skipped: %d of %d cases ran" % (
        counts["passed"], counts["failed"], counts["skipped"], counts["passed"] + counts["failed"], len(results)))
    return 1 if unexpected or fixed or too_few else 0

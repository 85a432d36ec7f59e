"""Cases of mux and probe: copied samples, added audio, the figures of made media."""

import json
import os

from .context import MEDIA, case
from .core import SHIPPED, DECODED_SECONDS_TOLERANCE, LUMA_TOLERANCE, ONSET_TOLERANCE, Skipped, TIME_TOLERANCE, read, require, write
from .jsonline import Num
from .media import burst_samples, wav_bytes
from .mp4 import composition_offsets, has_reordering, top_level, video_samples
from .program import expect_success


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
    ctx.need_encoder()  # the MP4 writer goes with the encoders (Windows N and Wine lack both)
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
    # A bframes.mp4 or av.mp4 given with --media, else the program's own av.mp4 where its
    # encoder reorders frames (the Linux build's does), else the shipped av.mp4.
    given = [os.path.join(ctx.options.media, n) for n in ("bframes.mp4", "av.mp4")] if ctx.options.media else []
    candidates = given + [ctx.media("av.mp4"), ctx.shipped("av.mp4")]
    source = next((path for path in candidates if path and os.path.isfile(path) and has_reordering(path)), None)
    if source is None:
        raise Skipped("no H.264 with reordered frames (ctts): neither the program's encoder nor the shipped av.mp4")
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


# The media the run ships (scripts/refresh_acceptance_media), as this program's Linux
# build made them; av.mp4 has B-frames.
SHIPPED_MEDIA = ("av.mp4", "video.mp4")


@case("probe-shipped", "describes and fully decodes a media file")
def probe_shipped(ctx):
    missing = [name for name in SHIPPED_MEDIA if not ctx.shipped(name)]
    require(not missing, "%s lacks %s (scripts/refresh_acceptance_media makes them)" % (SHIPPED, ", ".join(missing)))
    for name in SHIPPED_MEDIA:
        path = ctx.shipped(name)
        if ctx.made.get(name) == path:
            continue  # probe-expected compared it already
        doc = expect_success(ctx.probe(path, "--luma", "--audio-onsets"), "a probe of the shipped %s" % name)
        figures = probe_figures(doc)
        if ctx.refreshing:
            continue
        want = ctx.expected.get(name)
        require(isinstance(want, dict) and all(k in want for k in figures),
                "%s has no full entry in %s (make one with --write-expected)" % (name, ctx.options.expected))
        difference = compare_figures(figures, want, not ctx.program.wine)
        require(not difference, "the shipped %s: %s" % (name, difference))

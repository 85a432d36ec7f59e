"""Cases of encode: every input layout, WAVs, options and picture sizes."""

import json
import os
import re

from .catalog import LAYOUTS, frame_size
from .context import case, expect_only
from .core import DECODED_SECONDS_TOLERANCE, Skipped, long_form, read, require, write
from .media import burst_samples, grey_frame, ramp_levels, rgb_frame, texture_frame, wav_bytes, yuv_frame
from .mp4 import key_frames, top_level, video_samples
from .program import PLATFORM_CODE, expect_failure, expect_line, expect_success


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

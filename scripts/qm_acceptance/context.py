"""The case registry and the context every case gets: its folders, the media the
program made, the figures read and written."""

import os
import re
import shutil

from .core import ON_WINDOWS, SHIPPED, Skipped, long_form, require, write
from .media import burst_samples, grey_frame, ramp_levels, wav_bytes
from .program import expect_success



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

    def shipped(self, name):
        """A medium from --media, or else the one the run ships, or None."""
        for folder in (self.options.media, SHIPPED):
            if folder and os.path.isfile(os.path.join(folder, name)):
                return os.path.join(folder, name)
        return None

    def media(self, name):
        """Media made by the program here, or, when it cannot make them, the shipped ones."""
        if name in self.made:
            return self.made[name]
        if not self.can_encode():
            if self.shipped(name):
                self.made[name] = self.shipped(name)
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

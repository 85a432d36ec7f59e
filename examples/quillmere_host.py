"""Run quillmere_mfenc from an asyncio application: one coroutine per command, and a recorder for framed input.

    import quillmere_host
    result = await quillmere_host.encode("quillmere_mfenc", "out.mp4", frames, width=1280, height=720,
                                         frame_count=300, fps=(30000, 1001), progress=print, timeout=600)
    if not result.ok:
        print(result.kind, result.document["error"], result.hresult)
    result.raise_for_status()  # or raise the failure's own class (OptionsFailure, OutputFileFailure, ...)

encode(program, out, frames, ...) writes the raw frames of `frames` (an async or plain iterable of bytes; chunks of
any size are cut into frames) to the program's standard input, waiting for the pipe to drain after each frame, so
a host that renders as it goes holds about one frame in memory. mux(program, video, out, ...), probe(program, file,
...), recover(program, file, out, ...) and check(program, ...) take no input; leftovers(program, out) lists the part
files that runs writing `out` left (killed, crashed), live or dead, for a host to recover or remove at start-up. Recorder (framed input, `encode --framed 1`) takes video frames and PCM
audio at the host's own times. `program` is a path or a bare name looked up on PATH. Every coroutine returns a
Result and accepts:

  progress    a callable (or coroutine function) given each progress line as a dict, e.g. {"progress": "encode",
              "phase": "frames", "done": 120, "total": 300}; the run is then started with --progress 1.
  cancel      an asyncio.Event; when it is set the run is stopped. encode with cancel_by="stdin" (the default)
              closes the program's input, so the program answers that the stream ended early (or, with
              until_eof=True, finishes with the frames it got: stop and keep); otherwise the program is sent SIGTERM
              (POSIX) or CTRL_BREAK_EVENT (Windows) and answers "stopped by ...", keeping nothing.
  timeout     seconds; when they have passed the run is stopped (Result.stopped "timeout"), by signal, or with
              timeout_by="stdin" for encode by closing its input (with until_eof=True: stop and keep).
  grace       seconds a run stopped by signal has to answer before it is killed (0: kill at once). A killed run has
              no line (Result.killed, document None); the part files it left beside `out` are removed
              (Result.removed_part_files).

The program runs in a process group of its own (a new session on POSIX, CREATE_NEW_PROCESS_GROUP on Windows), so a
Ctrl-C in the host's terminal reaches only the host, which decides: catch SIGINT and set `cancel` to keep the take
of a live recording, or stop it by signal.

The failure kind (Result.kind: "options", "audio", "input_stream", "output_file", "platform", "stopped",
"out_of_memory") comes from the patterns of failure.schema.json: the one in $QUILLMERE_SCHEMAS, the repository, or
the installed share/quillmere_mfenc/schemas of the program as found on PATH; without any, from the kinds this module
carries (FAILURE_KINDS, made from the same schema); a message no pattern matches gives "unknown".

A program that refuses its options answers before reading its input, so writing meets a broken pipe; that is not
the host's error, and the Result carries the program's line (input_closed_by_program is then True). A frame source
that raises ends the run without keeping `out` (a live run is stopped by signal, since closing its input would keep
the take) and raises FrameSourceError with the program's Result. A program that breaks its contract (no line, not
JSON, an exit code that does not match "ok") raises ProgramError; one that cannot be started raises OSError. Python
3.8 or later, standard library only.
"""
import asyncio
import inspect
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import time
from dataclasses import dataclass, field

__all__ = ["Result", "ProgramError", "FrameSourceError", "RecordingEnded", "Failure", "RunKilled", "Recorder",
           "encode", "mux", "probe", "recover", "leftovers", "Leftover", "check", "command_arguments", "COMMANDS", "failure_kind", "failure_class", "schema_file", "part_files",
           "frame_bytes", "chunk_header", "FAILURE_KINDS"]
__version__ = "1.4.0"

PART_SUFFIX = ".quillmere-part"
# The part file's name keeps this many characters of --out's file name.
PART_NAME_KEPT = 40

# BEGIN failure kinds: made by scripts/module_tables from schemas/failure.schema.json, do not edit
FAILURE_KINDS = {
  "options": [
    "^usage: quillmere_mfenc check \\| encode \\.\\.\\. \\| mux \\.\\.\\. \\| probe <file> \\[--luma\\] \\[--audio-onsets\\]( \\| recover <file> \\.\\.\\.)?( \\| leftovers \\.\\.\\.)?$",
    "^--out is required$",
    "^width/height must be positive even numbers$",
    "^the largest supported frame side is 4096 px$",
    "^fps must be positive$",
    "^--frames must be positive$",
    "^--codec must be h264, hevc or av1$",
    "^--rate-control must be cbr, vbr, peak or constant-quality$",
    "^--bitrate does not apply to --rate-control constant-quality$",
    "^--peak-bitrate must not be below the mean bit rate$",
    "^--audio-channels needs --audio-rate$",
    "^--audio-rate needs --framed 1$",
    "^--finish needs --fragmented 1$",
    "^--audio-rate and --audio cannot be used together$",
    "^--audio-rate must be 44100 or 48000$",
    "^--audio-channels must be 1 or 2$",
    "^mux needs --video and --out$",
    "^recover needs the file to recover and --out$",
    "^leftovers needs --out$",
    "^unknown option [\\s\\S]*$",
    "^--[a-z-]+=[\\s\\S]*: write the value as its own argument$",
    "^--[a-z-]+ needs a (number|value)$",
    "^--[a-z-]+: [\\s\\S]* is not a number$",
    "^--[a-z-]+: [\\s\\S]* is out of range \\(-?[0-9]+ to -?[0-9]+\\)$"
  ],
  "audio": [
    "^audio WAV not found$",
    "^audio WAV cannot be (opened|read) \\(0x[0-9a-f]{8}\\)$",
    "^audio is not a RIFF/WAVE file$",
    "^audio WAV has no fmt chunk$",
    "^audio WAV must be 16-bit PCM$",
    "^audio WAV must be mono or stereo$",
    "^audio WAV must be 44\\.1 or 48 kHz \\(AAC encoder\\)$",
    "^AAC encoding failed \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^AAC stream (rejected|refused) \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^AAC encoder refused PCM input \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$"
  ],
  "input_stream": [
    "^the frame stream ended after [0-9]+ of [0-9]+ frames(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^the frame stream ended before its first frame(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^chunk [0-9]+: unknown kind \\S+(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^chunk [0-9]+: END0 with a payload of [0-9]+ bytes(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^chunk [0-9]+: a video payload of [0-9]+ bytes is not one frame of [0-9]+ bytes(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^chunk [0-9]+: video time -?[0-9]+ is before the first chunk's -?[0-9]+(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^chunk [0-9]+: video time -?[0-9]+ is not after the previous frame's -?[0-9]+(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^chunk [0-9]+: audio chunks need --audio-rate \\(not --audio\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^chunk [0-9]+: an audio payload of [0-9]+ bytes is not whole sample frames of [0-9]+ bytes(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^chunk [0-9]+: an audio payload of [0-9]+ bytes is longer than one second(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^Media Foundation cannot open the file \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^cannot open the video-only file \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^the video-only file has no video \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^the video-only file has no frames(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^reading video sample [0-9]+ failed \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^decoding failed at frame [0-9]+ \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^cannot start the frame reader \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^reading the audio stream failed \\(0x[0-9a-f]{8}\\)$",
    "^no H\\.264 decoder for this file \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^no AAC decoder for this file \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^cannot open the file to recover \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^the file to recover is in use by another run(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^the file to recover (is not a fragmented MP4|uses a fragment layout this program does not read|holds no complete fragment)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^reading the file to recover failed \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$"
  ],
  "output_file": [
    "^--out must not be the (standard input|standard output|standard error|--audio|--video or --audio) file$",
    "^--out must not be the file to recover$",
    "^cannot list the directory of --out \\(0x[0-9a-f]{8}\\)$",
    "^cannot create the MP4 file \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^BeginWriting failed \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^writing video sample [0-9]+ failed \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^finalising the MP4 failed \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^[\\s\\S]*0x[0-9a-f]{8}[\\s\\S]*: (the disk is full|the file is too large for its volume|the disk quota is exceeded)(: size [0-9]+x[0-9]+)?(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$"
  ],
  "platform": [
    "^Media Foundation is not available on this Windows \\(mfplat\\.dll / mfreadwrite\\.dll not in System32\\); Windows N editions need the Media Feature Pack$",
    "^Media Foundation is not available on this Windows \\(0x[0-9a-f]{8}\\); Windows N editions need the Media Feature Pack$",
    "^Media Foundation is not available on this system \\(libquillmere-mfenc-mf\\.so or the FFmpeg libraries it links could not be loaded\\)$",
    "^COM initialisation failed 0x[0-9a-f]{8}$",
    "^Windows has no H\\.264 / AAC encoder \\(Windows N edition without the Media Feature Pack\\?\\)$",
    "^MFCreateAttributes failed 0x[0-9a-f]{8}(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^(H\\.264|HEVC|AV1) stream rejected \\(0x[0-9a-f]{8}\\): size [0-9]+x[0-9]+(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^(H\\.264|HEVC|AV1) encoder refused NV12 input \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^(H\\.264|HEVC|AV1) encoding failed at frame [0-9]+ \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^no (HEVC|AV1) encoder on this machine$",
    "^the (H\\.264|HEVC|AV1) encoder has no rate control (cbr|vbr|peak|constant-quality)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$",
    "^H\\.264 passthrough refused \\(0x[0-9a-f]{8}\\)(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$"
  ],
  "stopped": [
    "^stopped by signal [0-9]+$",
    "^stopped by a console control event$"
  ],
  "out_of_memory": [
    "^(.+: )?out of memory(: size [0-9]+x[0-9]+)?(; the part file [\\s\\S]+ could not be removed|; the recording so far is in [\\s\\S]+)?$"
  ]
}
# END failure kinds

# BEGIN command table: made by scripts/module_tables from schemas/commands.json, do not edit
COMMANDS = {
  "check": {
    "--strict": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--progress": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ]
  },
  "encode": {
    "--out": [
      "text"
    ],
    "--width": [
      "number",
      "-2147483648",
      "2147483647"
    ],
    "--height": [
      "number",
      "-2147483648",
      "2147483647"
    ],
    "--fps-num": [
      "number",
      "-2147483648",
      "2147483647"
    ],
    "--fps-den": [
      "number",
      "-2147483648",
      "2147483647"
    ],
    "--frames": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--audio": [
      "text"
    ],
    "--gop": [
      "number",
      "-2147483648",
      "2147483647"
    ],
    "--threads": [
      "number",
      "-2147483648",
      "2147483647"
    ],
    "--hw": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--faststart": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--bitrate": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--input": [
      "text"
    ],
    "--quality": [
      "number",
      "0",
      "100"
    ],
    "--until-eof": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--framed": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--codec": [
      "text"
    ],
    "--audio-rate": [
      "number",
      "-2147483648",
      "2147483647"
    ],
    "--audio-channels": [
      "number",
      "-2147483648",
      "2147483647"
    ],
    "--rate-control": [
      "text"
    ],
    "--target-quality": [
      "number",
      "1",
      "100"
    ],
    "--peak-bitrate": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--buffer-size": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--fragmented": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--finish": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--strict": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--progress": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ]
  },
  "mux": {
    "--video": [
      "text"
    ],
    "--audio": [
      "text"
    ],
    "--out": [
      "text"
    ],
    "--faststart": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--strict": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--progress": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ]
  },
  "probe": {
    "--luma": [
      "flag"
    ],
    "--audio-onsets": [
      "flag"
    ],
    "--strict": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--progress": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ]
  },
  "recover": {
    "--out": [
      "text"
    ],
    "--faststart": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--strict": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--progress": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ]
  },
  "leftovers": {
    "--out": [
      "text"
    ],
    "--strict": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ],
    "--progress": [
      "number",
      "-9223372036854775808",
      "9223372036854775807"
    ]
  }
}
# END command table


class ProgramError(Exception):
    """The program did not answer with its one JSON line as it promises."""


@dataclass
class Result:
    ok: bool = False
    document: dict = None  # the program's line, parsed; None when the run was killed
    line: str = None  # the line as the program wrote it (without the line break)
    exit_code: int = None
    kind: str = None  # the failure kind of a failed line, None when ok or killed
    hresult: int = None  # the platform code a failure message ends with (" (0x80070070)"), else None
    frames_written: int = 0  # encode: whole frames the pipe took
    input_closed_by_program: bool = False  # encode: the program stopped reading before the host finished
    stopped: str = None  # "cancel", "timeout" or "frame_source" when the host stopped the run
    killed: bool = False
    removed_part_files: list = field(default_factory=list)
    stderr: str = ""  # standard error apart from progress lines (empty by the program's contract)
    seconds: float = 0.0

    def raise_for_status(self):
        """Returns the Result when the run succeeded; raises RunKilled or the Failure class of its kind."""
        if self.killed:
            raise RunKilled(self)
        if not self.ok:
            raise failure_class(self.kind or "unknown")(self)
        return self


class Failure(Exception):
    """A run that answered "ok": false; one subclass per failure kind (OptionsFailure, OutputFileFailure, ...)."""

    kind = None

    def __init__(self, result):
        super().__init__(result.line if result.document is None else str(result.document.get("error", "")))
        self.result = result
        self.hresult = result.hresult


class RunKilled(Failure):
    """The run was killed (after a stop it did not answer in time) and printed no line."""

    def __init__(self, result):
        Exception.__init__(self, "the run was killed and printed no line")
        self.result = result
        self.hresult = None


class FrameSourceError(Exception):
    """The host's frame source raised; the run was stopped without keeping its output. `result` is the program's
    answer and __cause__ the source's exception."""

    def __init__(self, message, result):
        super().__init__(message)
        self.result = result


class RecordingEnded(Exception):
    """A Recorder was given more after its run had ended (the program stopped reading, or was stopped)."""

    def __init__(self, result):
        super().__init__(f"the recording has ended: {result.line}")
        self.result = result


_failure_classes = {}


def failure_class(kind):
    """The Failure subclass of a kind: "output_file" gives OutputFileFailure."""
    if kind not in _failure_classes:
        name = "".join(part.capitalize() for part in kind.split("_")) + "Failure"
        _failure_classes[kind] = type(name, (Failure,), {"kind": kind, "__module__": __name__})
    return _failure_classes[kind]


for _kind in list(FAILURE_KINDS) + ["unknown"]:
    globals()[failure_class(_kind).__name__] = failure_class(_kind)
    __all__.append(failure_class(_kind).__name__)


# ---- typed options -------------------------------------------------------------------------------------------

# The options the module sets itself: every run is strict (a misspelt option fails before anything is read), and
# progress lines are asked for by passing a callback.
_MODULE_OPTIONS = ("--strict", "--progress")


def option_name(key):
    """The program's option for a keyword: fps_num gives --fps-num."""
    return "--" + key.replace("_", "-")


def command_arguments(command, **options):
    """The arguments for `options` of `command`, each checked against the program's command table (COMMANDS):
    a keyword the command does not take raises TypeError, as does a value of the wrong type (numbers are int or
    bool, text is str or a path, flags are bool); a number outside the option's range raises ValueError. None leaves
    an option out."""
    table = COMMANDS.get(command)
    if table is None:
        raise TypeError(f"the program has no command {command!r}")
    arguments = []
    for key, value in options.items():
        if value is None:
            continue
        name = option_name(key)
        if name not in table or name in _MODULE_OPTIONS:
            raise TypeError(f"{command} takes no option {key!r} ({name})")
        kind = table[name][0]
        if kind == "flag":
            if not isinstance(value, bool):
                raise TypeError(f"{key} is a flag: True or False, not {value!r}")
            arguments += [name] if value else []
        elif kind == "number":
            if not isinstance(value, int):
                raise TypeError(f"{key} is a whole number, not {value!r}")
            minimum, maximum = int(table[name][1]), int(table[name][2])
            if not minimum <= int(value) <= maximum:
                raise ValueError(f"{key} is {minimum} to {maximum}, not {value}")
            arguments += [name, str(int(value))]
        else:
            if not isinstance(value, (str, os.PathLike)):
                raise TypeError(f"{key} is text or a path, not {value!r}")
            arguments += [name, os.fspath(value)]
    return arguments


# ---- failure kinds -------------------------------------------------------------------------------------------

_kinds_cache = {}
_HRESULT = re.compile(r" \((0x[0-9a-fA-F]{8})\)")


def resolve_program(program):
    """The program's path as the run will start it: a bare name (no directory part) is looked up on PATH."""
    if program and os.path.dirname(program) == "":
        found = shutil.which(program)
        if found:
            return os.path.realpath(found)
    return os.path.realpath(program) if program else None


def schema_folders(program=None):
    """Where schemas/ may be: $QUILLMERE_SCHEMAS, the repository beside examples/, and beside the program (as found
    on PATH): the installed share/quillmere_mfenc/schemas, or a build folder's ../schemas."""
    here = os.path.dirname(os.path.abspath(__file__))
    folders = []
    if os.environ.get("QUILLMERE_SCHEMAS"):
        folders.append(os.environ["QUILLMERE_SCHEMAS"])
    folders.append(os.path.join(here, os.pardir, "schemas"))
    resolved = resolve_program(program)
    if resolved:
        bin_dir = os.path.dirname(resolved)
        folders += [os.path.join(bin_dir, os.pardir, "share", "quillmere_mfenc", "schemas"),
                    os.path.join(bin_dir, os.pardir, "schemas")]
    return [os.path.normpath(folder) for folder in folders]


def schema_file(program=None):
    """The failure.schema.json the kinds are read from, or None when the module's own kinds are used."""
    for folder in schema_folders(program):
        path = os.path.join(folder, "failure.schema.json")
        if _load_kinds(path) is not None:
            return path
    return None


def _compile(patterns_by_kind):
    kinds = []
    for kind, patterns in patterns_by_kind.items():
        compiled = []
        for pattern in patterns:
            try:
                compiled.append(re.compile(pattern))
            except (TypeError, re.error):
                pass
        if compiled:
            kinds.append((kind, compiled))
    return kinds


def _load_kinds(path):
    if path not in _kinds_cache:
        try:
            with open(path, encoding="utf-8") as file:
                definitions = json.load(file).get("$defs", {})
            _kinds_cache[path] = _compile({
                kind: [choice.get("pattern") for choice in definition.get("anyOf", []) if isinstance(choice, dict)]
                for kind, definition in definitions.items() if isinstance(definition, dict)})
        except (OSError, ValueError, AttributeError):
            _kinds_cache[path] = None
    return _kinds_cache[path]


def failure_kinds(program=None):
    """[(kind, [compiled patterns])] from the first failure.schema.json found, else from FAILURE_KINDS."""
    path = schema_file(program)
    if path is not None:
        return _kinds_cache[path]
    if None not in _kinds_cache:
        _kinds_cache[None] = _compile(FAILURE_KINDS)
    return _kinds_cache[None]


def failure_kind(message, program=None):
    """The kind whose patterns match a failure message, or "unknown"."""
    for kind, patterns in failure_kinds(program):
        if any(pattern.search(message) for pattern in patterns):
            return kind
    return "unknown"


def message_hresult(message):
    """The HRESULT a message carries as " (0x........)", as a number, or None."""
    match = _HRESULT.search(message)
    return int(match.group(1), 16) if match else None


# ---- part files ----------------------------------------------------------------------------------------------


def part_files(out):
    """The names in --out's directory that have the shape of a part file of a run writing `out`."""
    directory, name = os.path.split(os.path.abspath(out))
    shape = re.compile(r"\." + re.escape(name[:PART_NAME_KEPT]) + r"\.[0-9a-f]{16}" + re.escape(PART_SUFFIX))
    try:
        return {entry for entry in os.listdir(directory) if shape.fullmatch(entry)}
    except OSError:
        return set()


def _remove_new_part_files(out, before, started):
    """Removes the part files for `out` that were not there when the run started and are not older than it."""
    directory = os.path.dirname(os.path.abspath(out))
    removed = []
    for entry in sorted(part_files(out) - before):
        path = os.path.join(directory, entry)
        try:
            if os.lstat(path).st_mtime < started - 2:  # coarse file-system clocks
                continue
            os.remove(path)
            removed.append(path)
        except OSError:
            pass
    return removed


# ---- frames and chunks ---------------------------------------------------------------------------------------


def frame_bytes(width, height, input=None):
    """The bytes of one raw frame: planar i420 and nv12 take 1.5 a pixel, every other --input value 4."""
    if input in ("i420", "nv12"):
        return width * height * 3 // 2
    return width * height * 4


def chunk_header(kind, size, ticks):
    """The 16-byte header of a framed-input chunk: kind (4 ASCII letters), payload size, time in 100-ns units."""
    return struct.pack("<4sIq", kind.encode("ascii") if isinstance(kind, str) else kind, size, ticks)


def _ticks(seconds):
    return round(seconds * 10_000_000)


async def _each(source):
    if hasattr(source, "__aiter__"):
        async for item in source:
            yield item
    else:
        for item in source:
            yield item


async def _frames_of(source, size):
    """(buffers, whole frames) items: the source's chunks cut into frames of `size` bytes; a partial last frame is
    written but not counted."""
    pending = bytearray()
    async for chunk in _each(source):
        if not pending and len(chunk) == size:
            yield (chunk,), 1
            continue
        pending += chunk
        if len(pending) >= size:
            whole = len(pending) // size * size
            yield (bytes(pending[:whole]),), whole // size
            del pending[:whole]
    if pending:
        yield (bytes(pending),), 0


# ---- running -------------------------------------------------------------------------------------------------


async def _call(callback, value):
    answer = callback(value)
    if inspect.isawaitable(answer):
        await answer


async def _read_stderr(stream, progress, result, errors):
    """Hands each progress line to the callback; keeps anything else."""
    pending = b""
    other = []
    while True:
        chunk = await stream.read(65536)
        pending += chunk
        lines = pending.split(b"\n")
        pending = lines.pop()
        if not chunk and pending:
            lines.append(pending)
        for raw in lines:
            text = raw.decode("utf-8", errors="replace")
            try:
                value = json.loads(text)
            except ValueError:
                value = None
            if isinstance(value, dict) and "progress" in value:
                if progress is not None and not errors:
                    try:
                        await _call(progress, value)
                    except Exception as error:  # reported after the run; stderr keeps being drained
                        errors.append(error)
            else:
                other.append(text + "\n")
        if not chunk:
            break
    result.stderr = "".join(other)


def _parse_line(code, out):
    text = out.decode("utf-8", errors="replace")
    if text.count("\n") != 1 or not text.endswith("\n"):
        raise ProgramError(f"expected one JSON line, got {text!r} (exit code {code})")
    try:
        document = json.loads(text)
    except ValueError as error:
        raise ProgramError(f"the program's line is not JSON ({error}): {text!r}") from None
    if not isinstance(document, dict) or not isinstance(document.get("ok"), bool):
        raise ProgramError(f"the program's line has no boolean \"ok\": {text!r}")
    if (code == 0) != document["ok"]:
        raise ProgramError(f"exit code {code} does not match the line {text!r}")
    return document, text[:-1]


class _Run:
    """One run of the program: its process, the feeding of its input, and how the host stops it."""

    def __init__(self, process, result, grace, live):
        self.process = process
        self.result = result
        self.grace = grace
        self.live = live  # closing the input keeps the take (--until-eof, --framed)
        self.exited = asyncio.ensure_future(process.wait())
        self.kill_at = None
        self.stopped_by_host = False  # a signal or a kill went to the program
        self.broken_pipe = False
        self.source_error = None
        self.wake = asyncio.Event()  # set when a stop was sent from outside the run's loop

    def send_stop(self):
        """Asks the program to stop (it answers "stopped by ..."); arms the kill after the grace period."""
        if self.kill_at is not None:
            return
        self.stopped_by_host = True
        loop = asyncio.get_running_loop()
        self.kill_at = loop.time() + self.grace
        self.wake.set()
        if self.grace <= 0:
            self.kill()
            return
        try:
            self.process.send_signal(signal.CTRL_BREAK_EVENT if os.name == "nt" else signal.SIGTERM)
        except ProcessLookupError:
            pass

    def kill(self):
        self.stopped_by_host = True
        try:
            self.process.kill()
        except ProcessLookupError:
            pass
        self.result.killed = True

    async def feed(self, chunks):
        """Writes (buffers, frames[, written]) items with back-pressure (calling `written` once the buffers are
        handed to the pipe, whose buffered data is still sent when the input is closed); always closes the program's input at the end. A source
        that raises stops the run (by signal when closing the input would keep a live take)."""
        stdin = self.process.stdin
        try:
            async for item in chunks:
                stdin.writelines(item[0])
                if len(item) > 2:  # the writer waits for its chunk to be in the pipe's buffer
                    item[2]()
                await stdin.drain()
                self.result.frames_written += item[1]
        except (BrokenPipeError, ConnectionResetError):
            self.broken_pipe = True
        except Exception as error:  # the host's own source failed
            self.source_error = error
            self.result.stopped = self.result.stopped or "frame_source"
            if self.live:
                self.send_stop()
                await asyncio.shield(self.exited)  # the input stays open until the stop is answered
        finally:
            stdin.close()
            try:
                await stdin.wait_closed()
            except (BrokenPipeError, ConnectionResetError):
                self.broken_pipe = True
            except asyncio.CancelledError:
                pass


async def _run(program, arguments, *, chunks=None, out=None, progress=None, cancel=None, cancel_by="signal",
               timeout=None, timeout_by="signal", grace=5.0, live=False, started=None):
    if cancel_by not in ("stdin", "signal") or timeout_by not in ("stdin", "signal"):
        raise ValueError('cancel_by and timeout_by are "stdin" or "signal"')
    arguments = [str(argument) for argument in arguments] + ["--strict", "1"]
    if progress is not None:
        arguments += ["--progress", "1"]
    result = Result()
    started_at = time.time()
    clock = time.monotonic()
    before = part_files(out) if out else set()
    # A group of its own: a terminal's Ctrl-C (SIGINT to the foreground group) reaches the host only, and on Windows
    # CTRL_BREAK_EVENT can be sent to the program alone.
    if os.name == "nt":
        group = {"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP}
    else:
        group = {"start_new_session": True}
    process = await asyncio.create_subprocess_exec(
        program, *arguments, stdin=asyncio.subprocess.PIPE if chunks is not None else asyncio.subprocess.DEVNULL,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, **group)
    run = _Run(process, result, grace, live)
    if started is not None:
        started.set_result(run)
    callback_errors = []
    stdout_task = asyncio.ensure_future(process.stdout.read())
    stderr_task = asyncio.ensure_future(_read_stderr(process.stderr, progress, result, callback_errors))
    feeder = asyncio.ensure_future(run.feed(chunks)) if chunks is not None else None
    exited = run.exited
    cancelled = asyncio.ensure_future(cancel.wait()) if cancel is not None else None
    loop = asyncio.get_running_loop()
    deadline = None if timeout is None else loop.time() + timeout
    try:
        while not exited.done():
            waits = {exited}
            if cancelled is not None and not cancelled.done():
                waits.add(cancelled)
            if feeder is not None and not feeder.done():
                waits.add(feeder)
            woken = asyncio.ensure_future(run.wake.wait())
            waits.add(woken)
            limit = run.kill_at if run.kill_at is not None else deadline
            remaining = None if limit is None else max(0.0, limit - loop.time())
            done, _ = await asyncio.wait(waits, timeout=remaining, return_when=asyncio.FIRST_COMPLETED)
            woken.cancel()
            run.wake.clear()
            if exited.done():
                break
            if feeder in done or woken in done:
                continue
            if cancelled in done:
                result.stopped = result.stopped or "cancel"
                if cancel_by == "stdin" and feeder is not None:
                    feeder.cancel()  # its clean-up closes the program's input
                else:
                    run.send_stop()
            elif not done and run.kill_at is None:
                result.stopped = result.stopped or "timeout"
                deadline = None
                if timeout_by == "stdin" and feeder is not None:
                    feeder.cancel()
                else:
                    run.send_stop()
            elif not done and run.kill_at is not None:
                run.kill()
                await exited
    finally:
        if cancelled is not None:
            cancelled.cancel()
        if not exited.done():  # the host itself was cancelled: do not leave the program running
            run.kill()
            await asyncio.shield(exited)
        if feeder is not None:
            if not feeder.done():
                feeder.cancel()
            try:
                await feeder
            except asyncio.CancelledError:
                pass
        out_bytes = await stdout_task
        await stderr_task
    result.exit_code = process.returncode
    result.seconds = time.monotonic() - clock
    result.input_closed_by_program = run.broken_pipe and not run.stopped_by_host
    if result.killed or (process.returncode is not None and process.returncode < 0 and not out_bytes):
        result.killed = True
        if out:
            result.removed_part_files = _remove_new_part_files(out, before, started_at)
    else:
        if callback_errors:
            raise callback_errors[0]
        result.document, result.line = _parse_line(process.returncode, out_bytes)
        result.ok = result.document["ok"]
        if not result.ok:
            message = str(result.document.get("error", ""))
            result.kind = failure_kind(message, program)
            result.hresult = message_hresult(message)
    if run.source_error is not None:
        raise FrameSourceError(f"the frame source raised {run.source_error!r}; the program answered "
                               f"{result.line if result.line is not None else 'nothing (killed)'}",
                               result) from run.source_error
    return result


def _fps_options(fps):
    """fps as (num, den), "30000/1001" or a whole number, as the fps_num and fps_den options."""
    if isinstance(fps, str):
        numerator, _, denominator = fps.partition("/")
        numerator, denominator = int(numerator), int(denominator or 1)
    elif isinstance(fps, (tuple, list)):
        numerator, denominator = fps
    else:
        numerator, denominator = fps, 1
    return {"fps_num": numerator, "fps_den": denominator}


def _encode_arguments(out, width, height, frame_count, fps, input, audio, options):
    typed = {"out": out, "width": width, "height": height, "frames": frame_count, "input": input, "audio": audio,
             **_fps_options(fps), **options}
    return ["encode"] + command_arguments("encode", **typed)


async def encode(program, out, frames, *, width, height, frame_count=None, fps=(24, 1), input=None, audio=None,
                 until_eof=False, extra=(), progress=None, cancel=None, cancel_by="stdin", timeout=None,
                 timeout_by="signal", grace=5.0, **options):
    """Encodes the raw frames of `frames` (async or plain iterable of bytes) into the MP4 `out`.
    frame_count is --frames (with until_eof=True an upper bound, and may be None); fps is (num, den), "30000/1001"
    or a whole number; input is "rgba", "bgra", "i420" or "nv12". Every other option of encode is a keyword of its
    name (bitrate=4000000, gop=60, faststart=1, quality=0, hw=0, threads=2, ...), checked against the command
    table; extra is further arguments as they are."""
    options["until_eof"] = 1 if until_eof else options.get("until_eof")
    arguments = _encode_arguments(out, width, height, frame_count, fps, input, audio, options)
    chunks = _frames_of(frames, frame_bytes(int(width), int(height), input))
    return await _run(program, arguments + list(extra), chunks=chunks, out=out, progress=progress, cancel=cancel,
                      cancel_by=cancel_by, timeout=timeout, timeout_by=timeout_by, grace=grace,
                      live=bool(options["until_eof"]) or bool(options.get("framed")))


async def mux(program, video, out, *, audio=None, extra=(), progress=None, cancel=None, timeout=None, grace=5.0,
              **options):
    """Copies the video of the MP4 `video` into the new MP4 `out`, adding AAC from the WAV `audio`; options such as
    faststart=1 as keywords."""
    arguments = ["mux"] + command_arguments("mux", video=video, out=out, audio=audio, **options)
    return await _run(program, arguments + list(extra), out=out, progress=progress, cancel=cancel, timeout=timeout,
                      grace=grace)


async def probe(program, file, *, extra=(), progress=None, cancel=None, timeout=None, grace=5.0, **options):
    """Describes and fully decodes `file`; the flags as keywords (luma=True, audio_onsets=True)."""
    arguments = ["probe", os.fspath(file)] + command_arguments("probe", **options)
    return await _run(program, arguments + list(extra), progress=progress, cancel=cancel, timeout=timeout,
                      grace=grace)


async def recover(program, file, out, *, extra=(), progress=None, cancel=None, timeout=None, grace=5.0, **options):
    """Finishes the fragmented MP4 `file` (a recording cut off) into the MP4 `out`; options as keywords."""
    arguments = ["recover", os.fspath(file)] + command_arguments("recover", out=out, **options)
    return await _run(program, arguments + list(extra), out=out, progress=progress, cancel=cancel, timeout=timeout,
                      grace=grace)


@dataclass(frozen=True)
class Leftover:
    """A part file that a run writing an --out left beside it, as `leftovers` lists it."""

    path: str
    bytes: int
    live: bool  # a run still writes it (it holds the file): leave it alone
    fragmented: bool  # dead and a fragmented recording: recover() it, then remove it; any other dead one: remove it


async def leftovers(program, out, *, extra=(), timeout=None, grace=5.0, **options):
    """The part files that runs writing `out` left beside it (beside the file its links name), sorted by path, as
    Leftover entries; the program tells a live one (a run still writes it) from a dead one and creates, changes and
    removes nothing. Raises the Failure class of the run's kind when it cannot list them (the folder of `out`
    missing)."""
    arguments = ["leftovers"] + command_arguments("leftovers", out=out, **options)
    result = await _run(program, arguments + list(extra), timeout=timeout, grace=grace)
    result.raise_for_status()
    return [Leftover(entry["path"], entry["bytes"], entry["live"], entry["fragmented"])
            for entry in result.document["leftovers"]]


async def check(program, *, extra=(), cancel=None, timeout=None, grace=5.0, **options):
    """Lists the H.264 and AAC encoders."""
    arguments = ["check"] + command_arguments("check", **options)
    return await _run(program, arguments + list(extra), cancel=cancel, timeout=timeout, grace=grace)


# ---- framed input --------------------------------------------------------------------------------------------


class Recorder:
    """A live take through `encode --framed 1`: video frames and PCM audio at the host's own times.

        async with quillmere_host.Recorder("quillmere_mfenc", "take.mp4", width=1280, height=720, fps=(30, 1),
                                           audio_rate=48000, audio_channels=2) as recorder:
            await recorder.write_video(frame, seconds, key=False)
            await recorder.write_audio(pcm, seconds)
        print(recorder.result.line)

    Times are seconds on any clock of the host's (only differences count), sent in 100-ns units; video times must
    increase. Each write waits while the pipe is full (back-pressure), and raises RecordingEnded once the program
    has stopped reading. close() sends END0 and returns the Result (the take is kept); cancel() stops the run by
    signal and keeps nothing. Leaving the `async with` block closes the take, or cancels it when the block raised.
    `cancel` (an asyncio.Event) and `timeout` stop the run as for encode; by default both close the take and keep
    it (cancel_by and timeout_by "stdin"); "signal" keeps nothing."""

    def __init__(self, program, out, *, width, height, fps=(24, 1), input=None, audio_rate=None, audio_channels=None,
                 frame_count=None, extra=(), progress=None, cancel=None, cancel_by="stdin", timeout=None,
                 timeout_by="stdin", grace=5.0, **options):
        options.update(framed=1, audio_rate=audio_rate, audio_channels=audio_channels)
        arguments = _encode_arguments(out, width, height, frame_count, fps, input, None, options)
        self._arguments = arguments + list(extra)
        self._program = program
        self._options = dict(out=out, progress=progress, cancel=cancel, cancel_by=cancel_by, timeout=timeout,
                             timeout_by=timeout_by, grace=grace)
        self._queue = None
        self._task = None
        self._run = None
        self._stop = None  # made in start(): before Python 3.10 an Event belongs to the loop it was made under
        self.result = None

    async def start(self):
        """Starts the program (the first write does it too); raises OSError when it cannot be started."""
        if self._task is None:
            self._stop = asyncio.Event()
            self._queue = asyncio.Queue(maxsize=1)
            started = asyncio.get_running_loop().create_future()
            self._task = asyncio.ensure_future(self._runner(started))
            waited = asyncio.ensure_future(asyncio.shield(started))
            await asyncio.wait({waited, self._task}, return_when=asyncio.FIRST_COMPLETED)
            if self._task.done() and not started.done():
                waited.cancel()
                await self._task  # raises what starting raised
            self._run = started.result()
        return self

    async def _runner(self, started):
        options = dict(self._options)
        user_cancel = options.pop("cancel")
        # The host's event and the recorder's own both stop the run.
        forward = asyncio.ensure_future(self._forward(user_cancel)) if user_cancel is not None else None
        try:
            return await _run(self._program, self._arguments, chunks=self._chunks(), cancel=self._stop, **options,
                              live=True, started=started)
        finally:
            if forward is not None:
                forward.cancel()
            if not started.done():
                started.cancel()

    async def _forward(self, event):
        await event.wait()
        self._stop.set()

    async def _chunks(self):
        while True:
            item = await self._queue.get()
            if item is None:
                return
            yield item

    async def _put(self, buffers, frames):
        """Hands a chunk to the run; returns once it is in the pipe's buffer (so a take ended through the input
        still gets it), waiting while the pipe is full."""
        await self.start()
        if not self._task.done() and not self._stop.is_set():
            written = asyncio.get_running_loop().create_future()
            item = (buffers, frames, lambda: written.done() or written.set_result(None))
            putting = asyncio.ensure_future(self._queue.put(item))
            await asyncio.wait({putting, self._task}, return_when=asyncio.FIRST_COMPLETED)
            if putting.done():
                await asyncio.wait({written, self._task}, return_when=asyncio.FIRST_COMPLETED)
                if written.done():
                    return
            putting.cancel()
        raise RecordingEnded(await self._finish())

    async def write_video(self, frame, time, key=False):
        """Sends one frame in the --input layout at `time` seconds; key=True asks for a key frame (VIDK)."""
        await self._put((chunk_header("VIDK" if key else "VID0", len(frame), _ticks(time)), frame), 1)

    async def write_audio(self, pcm, time):
        """Sends interleaved signed 16-bit PCM (whole sample frames, at most a second) starting at `time` seconds."""
        await self._put((chunk_header("AUD0", len(pcm), _ticks(time)), pcm), 0)

    async def close(self):
        """Ends the take with END0 and returns the program's Result (the take is kept)."""
        await self.start()
        if not self._task.done() and not self._stop.is_set():
            for item in (((chunk_header("END0", 0, 0),), 0), None):
                putting = asyncio.ensure_future(self._queue.put(item))
                await asyncio.wait({putting, self._task}, return_when=asyncio.FIRST_COMPLETED)
                if not putting.done():
                    putting.cancel()
                    break
        return await self._finish()

    async def cancel(self):
        """Stops the run by signal: nothing is kept at `out`. Returns the program's Result."""
        await self.start()
        if not self._task.done():
            self._run.result.stopped = self._run.result.stopped or "cancel"
            self._run.send_stop()
        return await self._finish()

    async def _finish(self):
        self.result = await self._task
        return self.result

    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, kind, error, trace):
        if kind is None:
            await self.close()
        else:
            await self.cancel()
        return False

// Run quillmere_mfenc from a Node application: one async function per command, and a recorder for framed input (an
// ES module, built-ins only).
//
//   import { encode } from 'quillmere-host';   // or './quillmere_host.mjs'
//   const result = await encode('quillmere_mfenc', { out: 'out.mp4', frames, width: 1280, height: 720,
//                                                    frameCount: 300, fps: '30000/1001', onProgress: console.log });
//   if (!result.ok) console.error(result.kind, result.document?.error, result.hresult);
//   result.throwIfFailed(); // or throw the failure's own class (OptionsFailure, OutputFileFailure, ...)
//
// encode(program, options) writes the raw frames of options.frames (an async or plain iterable of Buffers, a
// Readable included; chunks of any size are cut into frames) to the program's standard input; whenever write()
// says the pipe is full it waits for 'drain', so a host that renders as it goes holds about one frame in memory.
// mux(program, { video, out, audio }), probe(program, { file, luma, audioOnsets }), recover(program, { file, out }) and
// check(program) take no input; leftovers(program, { out }) lists the part files that runs writing out left (killed,
// crashed), live or dead, for a host to recover or remove at start-up.
// record(program, options) starts a Recorder (framed input, `encode --framed 1`): video frames and PCM audio at the
// host's own times. `program` is a path or a bare name looked up on PATH. Each resolves to a result { ok, document,
// line, exitCode, kind, hresult, framesWritten, inputClosedByProgram, stopped, killed, removedPartFiles, stderr,
// seconds, throwIfFailed() } and accepts:
//
//   onProgress  called with each progress line as an object, e.g. { progress: 'encode', phase: 'frames', done: 120,
//               total: 300 }; the run is then started with --progress 1.
//   signal      an AbortSignal; on abort the run is stopped. encode with cancelBy 'stdin' (the default) ends the
//               program's input, so the program answers that the stream ended early (or, with untilEof, finishes
//               with the frames it got: stop and keep); otherwise the program is sent SIGTERM (POSIX) and answers
//               "stopped by ...", keeping nothing. On Windows Node cannot send CTRL_BREAK_EVENT to a child (libuv
//               has no such call), so a signal stop there ends the process (TerminateProcess) and the part files
//               are removed as after a kill.
//   timeoutMs   when it has passed the run is stopped (stopped 'timeout'), by signal, or with timeoutBy 'stdin' for
//               encode by ending its input (with untilEof: stop and keep).
//   graceMs     how long a run stopped by signal has to answer before it is killed (0: kill at once; default 5000).
//               A killed run has no line (killed true, document null); the part files it left beside `out` are
//               removed.
//
// On POSIX the program runs in a process group (and session) of its own (`detached`), so a Ctrl-C in the host's
// terminal reaches only the host, which decides: catch SIGINT and abort with cancelBy 'stdin' to keep a live take.
// On Windows it is not detached: there `detached` would give it a console of its own.
//
// The failure kind ('options', 'audio', 'input_stream', 'output_file', 'platform', 'stopped', 'out_of_memory')
// comes from the patterns of failure.schema.json: the one in $QUILLMERE_SCHEMAS, the repository, or the installed
// share/quillmere_mfenc/schemas of the program as found on PATH; without any, from the kinds this module carries
// (FAILURE_KINDS, made from the same schema); a message no pattern matches gives 'unknown'.
//
// A program that refuses its options answers before reading its input, so writing meets EPIPE; that is not the
// host's error, and the result carries the program's line (inputClosedByProgram true). A frame source that throws
// ends the run without keeping `out` (a live run is stopped by signal, since ending its input would keep the take)
// and rejects with FrameSourceError (its `result` the program's answer, its `cause` the source's error). A program
// that breaks its contract (no line, not JSON, an exit code that does not match "ok") rejects with ProgramError;
// one that cannot be started rejects with the spawn error.

import { spawn } from 'node:child_process';
import { accessSync, constants, readFileSync, readdirSync, realpathSync, lstatSync, statSync, unlinkSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const VERSION = '1.4.0';
export const PART_SUFFIX = '.quillmere-part';
// The part file's name keeps this many characters of --out's file name.
const PART_NAME_KEPT = 40;

// BEGIN failure kinds: made by scripts/module_tables from schemas/failure.schema.json, do not edit
export const FAILURE_KINDS = {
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
};
// END failure kinds

// BEGIN command table: made by scripts/module_tables from schemas/commands.json, do not edit
export const COMMANDS = {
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
};
// END command table

export class ProgramError extends Error {}

// A run that answered "ok": false; one subclass per failure kind (OptionsFailure, OutputFileFailure, ...).
export class Failure extends Error {
  constructor(result) {
    super(result.document ? String(result.document.error ?? '') : 'the run was killed and printed no line');
    this.result = result;
    this.kind = result.kind;
    this.hresult = result.hresult;
  }
}

// The run was killed (after a stop it did not answer in time) and printed no line.
export class RunKilled extends Failure {}

// The host's frame source threw; the run was stopped without keeping its output.
export class FrameSourceError extends Error {
  constructor(message, result, cause) {
    super(message, { cause });
    this.result = result;
  }
}

// A Recorder was given more after its run had ended (the program stopped reading, or was stopped).
export class RecordingEnded extends Error {
  constructor(result) {
    super(`the recording has ended: ${result.line}`);
    this.result = result;
  }
}

const failureClasses = new Map();

// The Failure subclass of a kind: 'output_file' gives OutputFileFailure.
export function failureClass(kind) {
  if (!failureClasses.has(kind)) {
    const name = `${kind.split('_').map((part) => part.charAt(0).toUpperCase() + part.slice(1)).join('')}Failure`;
    failureClasses.set(kind, { [name]: class extends Failure {} }[name]);
  }
  return failureClasses.get(kind);
}

export const OptionsFailure = failureClass('options');
export const AudioFailure = failureClass('audio');
export const InputStreamFailure = failureClass('input_stream');
export const OutputFileFailure = failureClass('output_file');
export const PlatformFailure = failureClass('platform');
export const StoppedFailure = failureClass('stopped');
export const OutOfMemoryFailure = failureClass('out_of_memory');
export const UnknownFailure = failureClass('unknown');

function throwIfFailed() {
  if (this.killed) throw new RunKilled(this);
  if (!this.ok) throw new (failureClass(this.kind ?? 'unknown'))(this);
  return this;
}

// ---- typed options ----------------------------------------------------------------------------------------------

// The options the module sets itself: every run is strict (a misspelt option fails before anything is read), and
// progress lines are asked for by passing a callback.
const MODULE_OPTIONS = new Set(['--strict', '--progress']);

// The program's option for a key: fpsNum gives --fps-num.
export const optionName = (key) => `--${key.replace(/[A-Z]/g, (letter) => `-${letter.toLowerCase()}`)}`;

// The arguments for `options` of `command`, each checked against the program's command table (COMMANDS): a key the
// command does not take throws TypeError, as does a value of the wrong type (numbers are integers or BigInts or
// booleans, text is a string, flags are booleans); a number outside the option's range throws RangeError.
// undefined and null leave an option out.
export function commandArguments(command, options) {
  const table = COMMANDS[command];
  if (!table) throw new TypeError(`the program has no command ${JSON.stringify(command)}`);
  const args = [];
  for (const [key, value] of Object.entries(options)) {
    if (value === undefined || value === null) continue;
    const name = optionName(key);
    if (!Object.hasOwn(table, name) || MODULE_OPTIONS.has(name)) {
      throw new TypeError(`${command} takes no option ${key} (${name})`);
    }
    const [kind, minimum, maximum] = table[name];
    if (kind === 'flag') {
      if (typeof value !== 'boolean') throw new TypeError(`${key} is a flag: true or false, not ${String(value)}`);
      if (value) args.push(name);
    } else if (kind === 'number') {
      const whole = typeof value === 'boolean' ? BigInt(Number(value))
        : typeof value === 'bigint' ? value : Number.isSafeInteger(value) ? BigInt(value) : null;
      if (whole === null) throw new TypeError(`${key} is a whole number, not ${String(value)}`);
      if (whole < BigInt(minimum) || whole > BigInt(maximum)) {
        throw new RangeError(`${key} is ${minimum} to ${maximum}, not ${whole}`);
      }
      args.push(name, String(whole));
    } else {
      if (typeof value !== 'string') throw new TypeError(`${key} is text, not ${String(value)}`);
      args.push(name, value);
    }
  }
  return args;
}

// The keys of the module's own options, which are not the program's.
const RUN_KEYS = ['onProgress', 'signal', 'cancelBy', 'timeoutMs', 'timeoutBy', 'graceMs', 'extra'];

// The program's options among a call's: everything but the module's own keys and the ones a command names.
function programOptions(options, own) {
  return Object.fromEntries(Object.entries(options).filter(([key]) => !RUN_KEYS.includes(key) && !own.includes(key)));
}

// ---- failure kinds ----------------------------------------------------------------------------------------------

const kindsCache = new Map();

// The program's path as the run will start it: a bare name (no directory part) is looked up on PATH.
export function resolveProgram(program) {
  if (!program) return null;
  const candidates = [];
  if (path.basename(program) === program) {
    const extensions = process.platform === 'win32'
      ? ['', ...(process.env.PATHEXT ?? '.EXE').split(';').filter(Boolean)] : [''];
    for (const folder of (process.env.PATH ?? '').split(path.delimiter).filter(Boolean)) {
      for (const extension of extensions) candidates.push(path.join(folder, program + extension));
    }
  }
  candidates.push(path.resolve(program));
  for (const candidate of candidates) {
    try {
      if (!statSync(candidate).isFile()) continue;
      if (process.platform !== 'win32') accessSync(candidate, constants.X_OK);
      return realpathSync(candidate);
    } catch {
      // not there, or not a program
    }
  }
  return path.resolve(program);
}

// Where schemas/ may be: $QUILLMERE_SCHEMAS, the repository beside examples/, and beside the program (as found on
// PATH): the installed share/quillmere_mfenc/schemas, or a build folder's ../schemas.
export function schemaFolders(program) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const folders = [];
  if (process.env.QUILLMERE_SCHEMAS) folders.push(process.env.QUILLMERE_SCHEMAS);
  folders.push(path.join(here, '..', 'schemas'));
  const resolved = resolveProgram(program);
  if (resolved) {
    const bin = path.dirname(resolved);
    folders.push(path.join(bin, '..', 'share', 'quillmere_mfenc', 'schemas'), path.join(bin, '..', 'schemas'));
  }
  return folders.map((folder) => path.normalize(folder));
}

function compileKinds(patternsByKind) {
  const kinds = [];
  for (const [kind, sources] of Object.entries(patternsByKind)) {
    const patterns = [];
    for (const source of sources) {
      for (const flags of ['u', '']) {
        try {
          patterns.push(new RegExp(source, flags));
          break;
        } catch {
          // a pattern this engine cannot read classifies nothing
        }
      }
    }
    if (patterns.length > 0) kinds.push([kind, patterns]);
  }
  return kinds;
}

function loadKinds(file) {
  if (!kindsCache.has(file)) {
    let kinds = null;
    try {
      const definitions = JSON.parse(readFileSync(file, 'utf8')).$defs ?? {};
      kinds = compileKinds(Object.fromEntries(Object.entries(definitions).map(
        ([kind, definition]) => [kind, (definition?.anyOf ?? []).map((choice) => choice?.pattern)
          .filter((pattern) => typeof pattern === 'string')])));
    } catch {
      // no schema there
    }
    kindsCache.set(file, kinds);
  }
  return kindsCache.get(file);
}

// The failure.schema.json the kinds are read from, or null when the module's own kinds are used.
export function schemaFile(program) {
  for (const folder of schemaFolders(program)) {
    const file = path.join(folder, 'failure.schema.json');
    if (loadKinds(file) !== null) return file;
  }
  return null;
}

// [[kind, [RegExp]]] from the first failure.schema.json found, else from FAILURE_KINDS.
export function failureKinds(program) {
  const file = schemaFile(program);
  if (file !== null) return kindsCache.get(file);
  if (!kindsCache.has(null)) kindsCache.set(null, compileKinds(FAILURE_KINDS));
  return kindsCache.get(null);
}

// The kind whose patterns match a failure message, or 'unknown'.
export function failureKind(message, program) {
  for (const [kind, patterns] of failureKinds(program)) {
    if (patterns.some((pattern) => pattern.test(message))) return kind;
  }
  return 'unknown';
}

// The HRESULT a message carries as " (0x........)", as a number, or null.
export function messageHresult(message) {
  const match = / \((0x[0-9a-fA-F]{8})\)/.exec(message);
  return match ? Number.parseInt(match[1], 16) : null;
}

// ---- part files -------------------------------------------------------------------------------------------------

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The names in --out's directory that have the shape of a part file of a run writing `out`.
export function partFiles(out) {
  const absolute = path.resolve(out);
  const kept = Array.from(path.basename(absolute)).slice(0, PART_NAME_KEPT).join('');
  const shape = new RegExp(`^\\.${escapeRegExp(kept)}\\.[0-9a-f]{16}${escapeRegExp(PART_SUFFIX)}$`, 'u');
  try {
    return new Set(readdirSync(path.dirname(absolute)).filter((entry) => shape.test(entry)));
  } catch {
    return new Set();
  }
}

// Removes the part files for `out` that were not there when the run started and are not older than it.
function removeNewPartFiles(out, before, startedMs) {
  const directory = path.dirname(path.resolve(out));
  const removed = [];
  for (const entry of [...partFiles(out)].filter((name) => !before.has(name)).sort()) {
    const file = path.join(directory, entry);
    try {
      if (lstatSync(file).mtimeMs < startedMs - 2000) continue; // coarse file-system clocks
      unlinkSync(file);
      removed.push(file);
    } catch {
      // gone already, or not ours to remove
    }
  }
  return removed;
}

// ---- frames and chunks ------------------------------------------------------------------------------------------

// The bytes of one raw frame: planar i420 and nv12 take 1.5 a pixel, every other --input value 4.
export function frameBytes(width, height, input) {
  return input === 'i420' || input === 'nv12' ? (width * height * 3) / 2 : width * height * 4;
}

// The 16-byte header of a framed-input chunk: kind (4 ASCII letters), payload size, time in 100-ns units.
export function chunkHeader(kind, size, ticks) {
  const header = Buffer.alloc(16);
  header.write(kind, 0, 4, 'latin1');
  header.writeUInt32LE(size, 4);
  header.writeBigInt64LE(BigInt(ticks), 8);
  return header;
}

const ticksOf = (seconds) => Math.round(seconds * 1e7);

// [buffers, whole frames] items: the source's chunks cut into frames of `size` bytes; a partial last frame is
// written but not counted.
async function* framesOf(source, size) {
  let pending = [];
  let pendingBytes = 0;
  for await (const value of source) {
    const chunk = typeof value === 'string' ? Buffer.from(value) : value;
    if (pendingBytes === 0 && chunk.length === size) {
      yield [[chunk], 1];
      continue;
    }
    pending.push(Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength));
    pendingBytes += chunk.length;
    if (pendingBytes >= size) {
      const joined = Buffer.concat(pending, pendingBytes);
      const whole = Math.floor(pendingBytes / size) * size;
      yield [[joined.subarray(0, whole)], whole / size];
      pending = whole < pendingBytes ? [joined.subarray(whole)] : [];
      pendingBytes -= whole;
    }
  }
  if (pendingBytes > 0) yield [pending, 0];
}

// ---- running ----------------------------------------------------------------------------------------------------

// Resolves once the stream can take more data, or can take none at all any more.
function writable(stream) {
  return new Promise((resolve) => {
    const done = () => {
      stream.off('drain', done);
      stream.off('close', done);
      stream.off('error', done);
      resolve();
    };
    stream.on('drain', done);
    stream.on('close', done);
    stream.on('error', done);
  });
}

// Writes [buffers, frames] items with back-pressure until they run out, the program stops reading or `stopFeeding`
// settles; ends the program's input at the end. A source that throws stops the run through `onSourceError`, which
// says whether the input is to stay open until the program has answered.
async function feed(stdin, chunks, result, stopFeeding, onSourceError, exited) {
  const stopped = stopFeeding.then(() => 'stop');
  const iterator = chunks[Symbol.asyncIterator]();
  try {
    for (;;) {
      if (result.inputClosedByProgram || stdin.destroyed) break;
      const next = await Promise.race([iterator.next(), stopped]);
      if (next === 'stop' || next.done) break;
      const [buffers, frames, written] = next.value;
      let fits = true;
      for (const buffer of buffers) fits = stdin.write(buffer);
      written?.(); // the writer waits for its chunk to be in the stream, which end() still sends
      if (!fits && (await Promise.race([writable(stdin), stopped])) === 'stop') break;
      if (result.inputClosedByProgram) break;
      result.framesWritten += frames;
    }
  } catch (error) {
    if (onSourceError(error)) await exited;
  } finally {
    if (!stdin.destroyed) stdin.end();
    // Let a source held in the middle of a frame tidy up; an iterator that never settles is not awaited.
    if (typeof iterator.return === 'function') Promise.resolve(iterator.return()).catch(() => {});
  }
}

function parseLine(code, out) {
  if (!out.endsWith('\n') || out.indexOf('\n') !== out.length - 1) {
    throw new ProgramError(`expected one JSON line, got ${JSON.stringify(out)} (exit code ${code})`);
  }
  let document;
  try {
    document = JSON.parse(out);
  } catch (error) {
    throw new ProgramError(`the program's line is not JSON (${error.message}): ${JSON.stringify(out)}`);
  }
  if (document === null || typeof document !== 'object' || typeof document.ok !== 'boolean') {
    throw new ProgramError(`the program's line has no boolean "ok": ${JSON.stringify(out)}`);
  }
  if ((code === 0) !== document.ok) {
    throw new ProgramError(`exit code ${code} does not match the line ${JSON.stringify(out)}`);
  }
  return { document, line: out.slice(0, -1) };
}

async function run(program, args, options = {}) {
  const {
    chunks, out, onProgress, signal, cancelBy = 'signal', timeoutMs, timeoutBy = 'signal', graceMs = 5000, live,
    onStarted,
  } = options;
  if (!['stdin', 'signal'].includes(cancelBy) || !['stdin', 'signal'].includes(timeoutBy)) {
    throw new TypeError("cancelBy and timeoutBy are 'stdin' or 'signal'");
  }
  const argv = [...args.map(String), '--strict', '1'];
  if (onProgress) argv.push('--progress', '1');
  const result = {
    ok: false, document: null, line: null, exitCode: null, kind: null, hresult: null, framesWritten: 0,
    inputClosedByProgram: false, stopped: null, killed: false, removedPartFiles: [], stderr: '', seconds: 0,
  };
  Object.defineProperty(result, 'throwIfFailed', { value: throwIfFailed });
  const startedMs = Date.now();
  const clock = process.hrtime.bigint();
  const before = out ? partFiles(out) : new Set();
  // POSIX: a process group of its own, so a terminal's Ctrl-C reaches the host only. Not on Windows, where a
  // detached child gets a console of its own.
  const child = spawn(program, argv, {
    stdio: [chunks ? 'pipe' : 'ignore', 'pipe', 'pipe'], windowsHide: true, detached: process.platform !== 'win32',
  });
  const stdout = [];
  let stderrPending = '';
  const stderrOther = [];
  let callbackError = null;
  let brokenPipe = false;
  let stoppedByHost = false;
  let sourceError = null;
  const takeStderrLine = (text) => {
    let value = null;
    try {
      value = JSON.parse(text);
    } catch {
      // not a progress line
    }
    if (value !== null && typeof value === 'object' && 'progress' in value) {
      if (onProgress && !callbackError) {
        try {
          onProgress(value);
        } catch (error) {
          callbackError = error;
        }
      }
    } else {
      stderrOther.push(`${text}\n`);
    }
  };
  child.stdout.on('data', (chunk) => stdout.push(chunk));
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    const lines = (stderrPending + chunk).split('\n');
    stderrPending = lines.pop();
    lines.forEach(takeStderrLine);
  });
  // Without this handler an EPIPE would end the host with an unhandled 'error' event.
  child.stdin?.on('error', () => {
    brokenPipe = true;
    result.inputClosedByProgram = true;
  });
  const finished = new Promise((resolve) => child.once('close', (code, endSignal) => resolve({ code, endSignal })));
  // 'error' here means the program could not be started; later ones settle nothing.
  await new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', reject);
  });

  let stopFeeding;
  const feedStopped = new Promise((resolve) => {
    stopFeeding = resolve;
  });
  let killTimer = null;
  const kill = () => {
    stoppedByHost = true;
    result.killed = true;
    child.kill('SIGKILL');
  };
  const stopBySignal = () => {
    if (killTimer !== null) return;
    stoppedByHost = true;
    if (process.platform === 'win32' || graceMs <= 0) {
      kill(); // on Windows what child.kill() does whatever the signal
      killTimer = 0;
    } else {
      child.kill('SIGTERM');
      killTimer = setTimeout(kill, graceMs);
    }
  };
  const onAbort = () => {
    result.stopped ??= 'cancel';
    if (cancelBy === 'stdin' && chunks) stopFeeding();
    else stopBySignal();
  };
  if (signal?.aborted) onAbort();
  else signal?.addEventListener('abort', onAbort, { once: true });
  const timeoutTimer = timeoutMs === undefined ? null : setTimeout(() => {
    result.stopped ??= 'timeout';
    if (timeoutBy === 'stdin' && chunks) stopFeeding();
    else stopBySignal();
  }, timeoutMs);
  // A live take is kept when its input ends, so a failing source stops it by signal instead.
  const onSourceError = (error) => {
    sourceError = error;
    result.stopped ??= 'frame_source';
    if (!live) return false;
    stopBySignal();
    return true;
  };
  onStarted?.({ result, stopBySignal, stopFeeding });

  const feeding = chunks ? feed(child.stdin, chunks, result, feedStopped, onSourceError, finished) : Promise.resolve();
  const { code, endSignal } = await finished;
  stopFeeding();
  clearTimeout(timeoutTimer);
  clearTimeout(killTimer);
  signal?.removeEventListener('abort', onAbort);
  await feeding;
  if (stderrPending) takeStderrLine(stderrPending);

  result.exitCode = code;
  result.stderr = stderrOther.join('');
  result.seconds = Number(process.hrtime.bigint() - clock) / 1e9;
  result.inputClosedByProgram = brokenPipe && !stoppedByHost;
  const text = Buffer.concat(stdout).toString('utf8');
  if (result.killed || (endSignal && text === '')) {
    result.killed = true;
    if (out) result.removedPartFiles = removeNewPartFiles(out, before, startedMs);
  } else {
    if (callbackError) throw callbackError;
    if (endSignal) throw new ProgramError(`the program ended by signal ${endSignal} with ${JSON.stringify(text)}`);
    const { document, line } = parseLine(code, text);
    Object.assign(result, { document, line, ok: document.ok });
    if (!document.ok) {
      const message = String(document.error ?? '');
      result.kind = failureKind(message, program);
      result.hresult = messageHresult(message);
    }
  }
  if (sourceError !== null) {
    throw new FrameSourceError(`the frame source threw ${sourceError}; the program answered ${
      result.line ?? 'nothing (killed)'}`, result, sourceError);
  }
  return result;
}

// fps as [num, den], '30000/1001' or a whole number, as the fpsNum and fpsDen options.
function fpsOptions(fps) {
  let numerator;
  let denominator;
  if (Array.isArray(fps)) [numerator, denominator] = fps;
  else [numerator, denominator] = String(fps).split('/').map(Number);
  return { fpsNum: numerator, fpsDen: denominator ?? 1 };
}

// An async iterable over an async or plain iterable (a Readable included).
async function* each(source) {
  if (source[Symbol.asyncIterator]) yield* source;
  else yield* source[Symbol.iterator]();
}

const ENCODE_KEYS = ['out', 'frames', 'width', 'height', 'frameCount', 'fps', 'input', 'audio', 'untilEof'];

function encodeArguments(options, own, more) {
  const { out, width, height, frameCount, fps = 24, input, audio } = options;
  return ['encode', ...commandArguments('encode', {
    out, width, height, frames: frameCount, input, audio, ...fpsOptions(fps), ...programOptions(options, own), ...more,
  })];
}

// Encodes the raw frames of options.frames (async or plain iterable of Buffers) into the MP4 options.out.
// frameCount is --frames (with untilEof an upper bound, and may be left out); fps is [num, den], '30000/1001' or a
// whole number (default 24); input is 'rgba', 'bgra', 'i420' or 'nv12'. Every other option of encode is a key of its
// name (bitrate: 4000000, gop: 60, faststart: 1, quality: 0, hw: 0, threads: 2, ...), checked against the command
// table; extra is further arguments as they are.
export async function encode(program, options) {
  const { frames, width, height, input, untilEof, extra = [] } = options;
  const args = encodeArguments(options, ENCODE_KEYS, { untilEof: untilEof ? 1 : undefined });
  const chunks = framesOf(each(frames), frameBytes(Number(width), Number(height), input));
  return run(program, [...args, ...extra], {
    cancelBy: 'stdin', ...options, chunks, live: Boolean(untilEof) || Boolean(options.framed),
  });
}

// Copies the video of the MP4 options.video into the new MP4 options.out, adding AAC from the WAV options.audio;
// options such as faststart: 1 as keys.
export async function mux(program, options) {
  const { out, extra = [] } = options;
  const args = ['mux', ...commandArguments('mux', programOptions(options, []))];
  return run(program, [...args, ...extra], { ...options, chunks: undefined, cancelBy: 'signal', out });
}

// Describes and fully decodes options.file; the flags as keys (luma: true, audioOnsets: true).
export async function probe(program, options) {
  const { file, extra = [] } = options;
  const args = ['probe', file, ...commandArguments('probe', programOptions(options, ['file']))];
  return run(program, [...args, ...extra], { ...options, chunks: undefined, out: undefined, cancelBy: 'signal' });
}

// Finishes the fragmented MP4 options.file (a recording cut off) into the MP4 options.out; options as keys.
export async function recover(program, options) {
  const { file, out, extra = [] } = options;
  const args = ['recover', file, ...commandArguments('recover', programOptions(options, ['file']))];
  return run(program, [...args, ...extra], { ...options, chunks: undefined, cancelBy: 'signal', out });
}

/**
 * A part file that a run writing an --out left beside it, as `leftovers` lists it.
 * @typedef {{ path: string, bytes: number, live: boolean, fragmented: boolean }} Leftover
 */

// The part files that runs writing options.out left beside it (beside the file its links name), sorted by path:
// [{ path, bytes, live, fragmented }]. live: a run still writes it (it holds the file), leave it alone; fragmented (a
// dead one): recover() it, then remove it; any other dead one: remove it. The program tells live from dead and
// creates, changes and removes nothing. Rejects with the Failure class of the run's kind when it cannot list them
// (the folder of options.out missing).
/** @returns {Promise<Leftover[]>} */
export async function leftovers(program, options) {
  const { extra = [] } = options;
  const args = ['leftovers', ...commandArguments('leftovers', programOptions(options, []))];
  const result = await run(program, [...args, ...extra], {
    ...options, chunks: undefined, out: undefined, cancelBy: 'signal',
  });
  result.throwIfFailed();
  return result.document.leftovers.map(({ path: file, bytes, live, fragmented }) => ({
    path: file, bytes, live, fragmented,
  }));
}

// Lists the H.264 and AAC encoders.
export async function check(program, options = {}) {
  const { extra = [] } = options;
  const args = ['check', ...commandArguments('check', programOptions(options, []))];
  return run(program, [...args, ...extra], { ...options, chunks: undefined, out: undefined, cancelBy: 'signal' });
}

// ---- framed input -----------------------------------------------------------------------------------------------

// A live take through `encode --framed 1`: video frames and PCM audio at the host's own times.
//
//   const recorder = await record('quillmere_mfenc', { out: 'take.mp4', width: 1280, height: 720, fps: 30,
//                                                      audioRate: 48000, audioChannels: 2 });
//   await recorder.writeVideo(frame, seconds, { key: false });
//   await recorder.writeAudio(pcm, seconds);
//   const result = await recorder.close();   // END0: the take is kept; recorder.cancel() keeps nothing
//
// Times are seconds on any clock of the host's (only differences count), sent in 100-ns units; video times must
// increase. Each write waits while the pipe is full (back-pressure), and rejects with RecordingEnded once the
// program has stopped reading. options.signal and timeoutMs stop the run as for encode; by default both end the
// take and keep it (cancelBy and timeoutBy 'stdin'); 'signal' keeps nothing.
export class Recorder {
  constructor(program, options) {
    const { extra = [] } = options;
    const args = [...encodeArguments(options, [...ENCODE_KEYS, 'audioRate', 'audioChannels'], {
      framed: 1, audioRate: options.audioRate, audioChannels: options.audioChannels,
    })];
    this.program = program;
    this.args = [...args, ...extra];
    this.options = { cancelBy: 'stdin', timeoutBy: 'stdin', ...options };
    this.waiting = null; // the feeder's wait for the next chunk: { resolve }
    this.queued = []; // at most one chunk ahead of the pipe
    this.control = null;
    this.finished = null;
    this.ended = false;
    this.result = null;
  }

  // Starts the program (the first write does it too); rejects when it cannot be started.
  async start() {
    if (this.finished) return this;
    const self = this;
    async function* chunks() {
      for (;;) {
        if (self.queued.length === 0) await new Promise((resolve) => { self.waiting = resolve; });
        const item = self.queued.shift();
        self.space?.();
        if (item === null) return;
        yield item;
      }
    }
    let started;
    const whenStarted = new Promise((resolve) => { started = resolve; });
    this.finished = run(this.program, this.args, {
      ...this.options, chunks: chunks(), live: true, onStarted: (control) => { this.control = control; started(); },
    });
    this.finished.then(() => { this.ended = true; }, () => { this.ended = true; });
    await Promise.race([whenStarted, this.finished]);
    return this;
  }

  // Hands a chunk to the run; resolves once it is in the pipe's stream (so a take ended through the input still
  // gets it), waiting while the pipe is full.
  async put(item) {
    await this.start();
    while (!this.ended && this.queued.length > 0) {
      await Promise.race([new Promise((resolve) => { this.space = resolve; }), this.finished]);
    }
    if (this.ended) throw new RecordingEnded(await this.finished);
    let written = false;
    const inStream = item === null ? Promise.resolve() : new Promise((resolve) => {
      item.push(() => {
        written = true;
        resolve();
      });
    });
    this.queued.push(item);
    const wake = this.waiting;
    this.waiting = null;
    wake?.();
    await Promise.race([inStream, this.finished.catch(() => {})]);
    if (!written && item !== null) throw new RecordingEnded(await this.finished);
  }

  // Sends one frame in the --input layout at `time` seconds; key: true asks for a key frame (VIDK).
  async writeVideo(frame, time, { key = false } = {}) {
    await this.put([[chunkHeader(key ? 'VIDK' : 'VID0', frame.length, ticksOf(time)), frame], 1]);
  }

  // Sends interleaved signed 16-bit PCM (whole sample frames, at most a second) starting at `time` seconds.
  async writeAudio(pcm, time) {
    await this.put([[chunkHeader('AUD0', pcm.length, ticksOf(time)), pcm], 0]);
  }

  // Ends the take with END0 and resolves to the program's result (the take is kept).
  async close() {
    await this.start();
    try {
      await this.put([[chunkHeader('END0', 0, 0)], 0]);
      await this.put(null);
    } catch (error) {
      if (!(error instanceof RecordingEnded)) throw error;
    }
    this.result = await this.finished;
    return this.result;
  }

  // Stops the run by signal: nothing is kept at `out`. Resolves to the program's result.
  async cancel() {
    await this.start();
    if (!this.ended && this.control) {
      this.control.result.stopped ??= 'cancel';
      this.control.stopBySignal();
    }
    this.result = await this.finished;
    return this.result;
  }
}

// Starts a Recorder (see above).
export async function record(program, options) {
  return new Recorder(program, options).start();
}

// Run quillmere_mfenc from a Node application: one async function per command (an ES module, built-ins only).
//
//   import { encode } from './quillmere_host.mjs';
//   const result = await encode(program, { out: 'out.mp4', frames, width: 1280, height: 720, frameCount: 300,
//                                          fps: '30000/1001', onProgress: (line) => console.log(line) });
//   if (!result.ok) console.error(result.kind, result.document?.error);
//
// encode(program, options) writes the frames of options.frames (an async or plain iterable of Buffers, one raw
// frame each) to the program's standard input; whenever write() says the pipe is full it waits for 'drain', so a
// host that renders as it goes holds about one frame in memory. mux(program, { video, out, audio }),
// probe(program, { file, luma, audioOnsets }) and check(program) take no input. Each resolves to a result
// { ok, document, line, exitCode, kind, framesWritten, inputClosedByProgram, stopped, killed, removedPartFiles,
// stderr, seconds } and accepts:
//
//   onProgress  called with each progress line as an object, e.g. { progress: 'encode', phase: 'frames', done: 120,
//               total: 300 }; the run is then started with --progress 1.
//   signal      an AbortSignal; on abort the run is stopped. encode with cancelBy 'stdin' (the default) ends the
//               program's input, so the program answers that the stream ended early (or, with untilEof, finishes
//               with the frames it got); otherwise the program is sent SIGTERM (POSIX) and answers "stopped by ...".
//               On Windows Node cannot send CTRL_BREAK_EVENT to a child (libuv has no such call), so a signal stop
//               there ends the process (TerminateProcess) and the part files are removed as after a kill.
//   timeoutMs   when it has passed the run is stopped by signal as above (stopped 'timeout').
//   graceMs     how long a stopped run has to answer before it is killed (0: kill at once; default 5000). A killed
//               run has no line (killed true, document null); the part files it left beside `out` are removed.
//
// The failure kind ('options', 'audio', 'input_stream', 'output_file', 'platform', 'stopped', 'out_of_memory')
// comes from the patterns of schemas/failure.schema.json, read at run time from $QUILLMERE_SCHEMAS, the repository
// or the installed layout; a message no pattern matches, or no schema found, gives 'unknown'.
//
// A program that refuses its options answers before reading its input, so writing meets EPIPE; that is not the
// host's error, and the result carries the program's line (inputClosedByProgram true). A program that breaks its
// contract (no line, not JSON, an exit code that does not match "ok") rejects with ProgramError; one that cannot
// be started rejects with the spawn error.

import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, lstatSync, unlinkSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const PART_SUFFIX = '.quillmere-part';
// The part file's name keeps this many characters of --out's file name.
const PART_NAME_KEPT = 40;

export class ProgramError extends Error {}

// ---- failure kinds ----------------------------------------------------------------------------------------------

const kindsCache = new Map();

// Where schemas/ may be: $QUILLMERE_SCHEMAS, the repository beside examples/, the installed layout (examples/ in
// share/doc/quillmere-mfenc, schemas in share/quillmere_mfenc), and beside an installed program.
export function schemaFolders(program) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const folders = [];
  if (process.env.QUILLMERE_SCHEMAS) folders.push(process.env.QUILLMERE_SCHEMAS);
  folders.push(path.join(here, '..', 'schemas'), path.join(here, '..', '..', '..', 'quillmere_mfenc', 'schemas'));
  if (program) {
    const bin = path.dirname(path.resolve(program));
    folders.push(path.join(bin, '..', 'share', 'quillmere_mfenc', 'schemas'), path.join(bin, '..', 'schemas'));
  }
  return folders.map((folder) => path.normalize(folder));
}

// [[kind, [RegExp]]] from the first failure.schema.json found; [] when there is none.
export function failureKinds(program) {
  for (const folder of schemaFolders(program)) {
    const file = path.join(folder, 'failure.schema.json');
    if (kindsCache.has(file)) return kindsCache.get(file);
    let schema;
    try {
      schema = JSON.parse(readFileSync(file, 'utf8'));
    } catch {
      continue;
    }
    const kinds = [];
    for (const [kind, definition] of Object.entries(schema.$defs ?? {})) {
      const patterns = [];
      for (const choice of definition?.anyOf ?? []) {
        for (const flags of ['u', '']) {
          try {
            patterns.push(new RegExp(choice.pattern, flags));
            break;
          } catch {
            // a pattern this engine cannot read classifies nothing
          }
        }
      }
      if (patterns.length > 0) kinds.push([kind, patterns]);
    }
    kindsCache.set(file, kinds);
    return kinds;
  }
  return [];
}

// The kind whose patterns match a failure message, or 'unknown'.
export function failureKind(message, program) {
  for (const [kind, patterns] of failureKinds(program)) {
    if (patterns.some((pattern) => pattern.test(message))) return kind;
  }
  return 'unknown';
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

// Writes frames with back-pressure until they run out, the program stops reading or `stopFeeding` settles; always
// ends the program's input.
async function feed(stdin, frames, result, stopFeeding) {
  const stopped = stopFeeding.then(() => 'stop');
  const iterator = frames[Symbol.asyncIterator] ? frames[Symbol.asyncIterator]() : frames[Symbol.iterator]();
  try {
    for (;;) {
      if (result.inputClosedByProgram || stdin.destroyed) break;
      const next = await Promise.race([Promise.resolve(iterator.next()), stopped]);
      if (next === 'stop' || next.done) break;
      const fits = stdin.write(next.value);
      if (!fits && (await Promise.race([writable(stdin), stopped])) === 'stop') break;
      if (result.inputClosedByProgram) break;
      result.framesWritten++;
    }
  } finally {
    if (!stdin.destroyed) stdin.end();
    // Let a source held in the middle of a frame tidy up; an iterator that never settles is not awaited.
    if (typeof iterator.return === 'function') Promise.resolve(iterator.return()).catch(() => {});
  }
}

function sendStop(child) {
  child.kill('SIGTERM');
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
  const { frames, out, onProgress, signal, cancelBy = 'signal', timeoutMs, graceMs = 5000 } = options;
  if (cancelBy !== 'stdin' && cancelBy !== 'signal') throw new TypeError("cancelBy is 'stdin' or 'signal'");
  const argv = args.map(String);
  if (onProgress) argv.push('--progress', '1');
  const result = {
    ok: false, document: null, line: null, exitCode: null, kind: null, framesWritten: 0, inputClosedByProgram: false,
    stopped: null, killed: false, removedPartFiles: [], stderr: '', seconds: 0,
  };
  const startedMs = Date.now();
  const clock = process.hrtime.bigint();
  const before = out ? partFiles(out) : new Set();
  const child = spawn(program, argv, { stdio: [frames ? 'pipe' : 'ignore', 'pipe', 'pipe'], windowsHide: true });
  const stdout = [];
  let stderrPending = '';
  const stderrOther = [];
  let callbackError = null;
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
    result.killed = true;
    child.kill('SIGKILL');
  };
  const stopBySignal = () => {
    if (killTimer !== null) return;
    if (process.platform === 'win32') {
      kill(); // what child.kill() does there whatever the signal
      killTimer = 0;
    } else if (graceMs > 0) {
      sendStop(child);
      killTimer = setTimeout(kill, graceMs);
    } else {
      kill();
      killTimer = 0;
    }
  };
  const onAbort = () => {
    result.stopped ??= 'cancel';
    if (cancelBy === 'stdin' && frames) stopFeeding();
    else stopBySignal();
  };
  if (signal?.aborted) onAbort();
  else signal?.addEventListener('abort', onAbort, { once: true });
  const timeoutTimer = timeoutMs === undefined ? null : setTimeout(() => {
    result.stopped ??= 'timeout';
    stopBySignal();
  }, timeoutMs);

  const feeding = frames ? feed(child.stdin, frames, result, feedStopped) : Promise.resolve();
  feeding.catch(() => {}); // a failing frame source is reported once the program has answered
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
  const text = Buffer.concat(stdout).toString('utf8');
  if (result.killed || (endSignal && text === '')) {
    result.killed = true;
    if (out) result.removedPartFiles = removeNewPartFiles(out, before, startedMs);
    return result;
  }
  if (callbackError) throw callbackError;
  if (endSignal) throw new ProgramError(`the program ended by signal ${endSignal} with ${JSON.stringify(text)}`);
  const { document, line } = parseLine(code, text);
  Object.assign(result, { document, line, ok: document.ok });
  if (!document.ok) result.kind = failureKind(String(document.error ?? ''), program);
  return result;
}

function fpsArguments(fps) {
  let numerator;
  let denominator;
  if (Array.isArray(fps)) [numerator, denominator] = fps;
  else [numerator, denominator] = String(fps).split('/');
  return ['--fps-num', String(numerator), '--fps-den', String(denominator ?? 1)];
}

// Encodes the raw frames of options.frames (async or plain iterable of Buffers) into the MP4 options.out.
// frameCount is --frames (with untilEof an upper bound, and may be left out); fps is [num, den], '30000/1001' or a
// number (default 24); input is 'rgba', 'bgra', 'i420' or 'nv12'; extra is further arguments, e.g. ['--bitrate', 4e6].
export async function encode(program, options) {
  const { out, frames, width, height, frameCount, fps = 24, input, audio, untilEof, extra = [] } = options;
  const args = ['encode', '--out', out, '--width', width, '--height', height, ...fpsArguments(fps)];
  if (frameCount !== undefined) args.push('--frames', frameCount);
  if (input) args.push('--input', input);
  if (audio) args.push('--audio', audio);
  if (untilEof) args.push('--until-eof', '1');
  return run(program, [...args, ...extra], { cancelBy: 'stdin', ...options, frames, out });
}

// Copies the video of the MP4 options.video into the new MP4 options.out, adding AAC from the WAV options.audio.
export async function mux(program, options) {
  const { video, out, audio, extra = [] } = options;
  const args = ['mux', '--video', video, '--out', out, ...(audio ? ['--audio', audio] : [])];
  return run(program, [...args, ...extra], { ...options, frames: undefined, cancelBy: 'signal', out });
}

// Describes and fully decodes options.file.
export async function probe(program, options) {
  const { file, luma, audioOnsets, extra = [] } = options;
  const args = ['probe', file, ...(luma ? ['--luma'] : []), ...(audioOnsets ? ['--audio-onsets'] : [])];
  return run(program, [...args, ...extra], { ...options, frames: undefined, out: undefined, cancelBy: 'signal' });
}

// Lists the H.264 and AAC encoders.
export async function check(program, options = {}) {
  const { extra = [] } = options;
  return run(program, ['check', ...extra], { ...options, frames: undefined, out: undefined, cancelBy: 'signal' });
}

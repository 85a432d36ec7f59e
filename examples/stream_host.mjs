#!/usr/bin/env node
// A streaming host for quillmere_mfenc: frames made on the fly, written with back-pressure.
//
// This is the shape to copy into a Node application that renders frames as it goes. It spawns
// `quillmere_mfenc encode`, writes each frame as soon as it is made and, whenever write() says
// the pipe is full, waits for 'drain' before making the next one (so memory stays at about one
// frame however long the video), while collecting the program's one JSON line from stdout.
//
// The program may stop reading at any time: it refuses bad options before it reads a byte, and
// it stops at the first failure. Writing then fails with EPIPE, which arrives as an 'error'
// event on stdin; that is not the host's error to report, the program's line is. So the host
// stops writing and reports what the program said.
//
// --cancel-after N shows how a host cancels a run: it ends the program's input after N frames,
// and the program answers {"ok": false, "error": "the frame stream ended after N of M frames"}
// and leaves no file behind.
//
// Node 18 or later, no npm packages. Exit code: 0 when the run's "ok" is true (or, with
// --cancel-after, when the program answered the cancel as expected), 1 otherwise, 2 for usage.
//
//   node stream_host.mjs PROGRAM --out F [--width 320] [--height 240] [--frames 90] [--fps 30|30000/1001]
//                        [--cancel-after N] [--audio WAV]

import { spawn } from 'node:child_process';
import { parseArgs } from 'node:util';

// The error text the program answers with when its input ends early.
const cancelledText = (written, total) => `the frame stream ended after ${written} of ${total} frames`;

// One packed RGBA frame: a colour wash that cycles over the run, a white bar moving across.
function frameRgba(index, count, width, height) {
  const phase = index / Math.max(count, 1);
  const [red, green, blue] = [0, 1 / 3, 2 / 3].map((shift) =>
    Math.trunc(255 * (0.5 + 0.5 * Math.sin(2 * Math.PI * (phase + shift)))));
  const row = Buffer.alloc(Math.max(width, 0) * 4);
  for (let x = 0; x < width; x++) row.set([red, green, blue, 255], x * 4);
  const bar = Math.max(1, Math.min(32, Math.trunc(width / 8)));
  const left = Math.trunc(phase * (width - bar));
  if (width > 0) row.fill(0xff, left * 4, (left + bar) * 4);
  const frame = Buffer.alloc(row.length * Math.max(height, 0));
  if (frame.length > 0) frame.fill(row);
  return frame;
}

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

// Writes frames until the run's count (or the cancel point), then ends the program's input.
async function feedFrames(stdin, options, feed) {
  const stopAt = options.cancelAfter ?? options.frames;
  for (let index = 0; index < stopAt; index++) {
    if (feed.closedByProgram || stdin.destroyed) break;
    if (!stdin.write(frameRgba(index, options.frames, options.width, options.height))) await writable(stdin);
    if (feed.closedByProgram) break;
    feed.frames++;
  }
  if (!stdin.destroyed) stdin.end();
}

function encodeArguments(options) {
  const [numerator, denominator = '1'] = options.fps.split('/');
  const args = ['encode', '--out', options.out, '--width', String(options.width), '--height', String(options.height),
                '--frames', String(options.frames), '--fps-num', numerator, '--fps-den', denominator];
  if (options.audio) args.push('--audio', options.audio);
  return args;
}

// Runs one encode; resolves to { code, signal, out, err, feed, seconds }, rejects when it cannot start.
async function runEncode(options) {
  const started = process.hrtime.bigint();
  const child = spawn(options.program, encodeArguments(options), { stdio: ['pipe', 'pipe', 'pipe'] });
  const feed = { frames: 0, closedByProgram: null };
  const out = [];
  const err = [];
  // Without this handler an EPIPE would end the host with an unhandled 'error' event.
  child.stdin.on('error', (error) => {
    feed.closedByProgram = error;
  });
  child.stdout.on('data', (chunk) => out.push(chunk));
  child.stderr.on('data', (chunk) => err.push(chunk));
  const finished = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
  // 'error' here means the program could not be started; later ones settle nothing.
  await new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', reject);
  });
  await feedFrames(child.stdin, options, feed);
  const { code, signal } = await finished;
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return { code, signal, out: Buffer.concat(out).toString('utf8'), err: Buffer.concat(err), feed, seconds };
}

class ContractError extends Error {}

// The program's one JSON line, or a ContractError saying how the program broke its contract.
function parseDocument({ code, signal, out, err }) {
  if (signal) throw new ContractError(`the program ended by signal ${signal} with ${JSON.stringify(out)}`);
  if (err.length > 0) throw new ContractError(`unexpected output on stderr: ${JSON.stringify(err.toString())}`);
  if (!out.endsWith('\n') || out.indexOf('\n') !== out.length - 1) {
    throw new ContractError(`expected one JSON line, got ${JSON.stringify(out)} (exit code ${code})`);
  }
  let document;
  try {
    document = JSON.parse(out);
  } catch (error) {
    throw new ContractError(`the program's line is not JSON (${error.message}): ${JSON.stringify(out)}`);
  }
  if (document === null || typeof document !== 'object' || typeof document.ok !== 'boolean') {
    throw new ContractError(`the program's line has no boolean "ok": ${JSON.stringify(out)}`);
  }
  if ((code === 0) !== document.ok) {
    throw new ContractError(`exit code ${code} does not match the line ${JSON.stringify(out)}`);
  }
  return { document, line: out.slice(0, -1) };
}

// Prints the summary; returns the host's exit code.
function report(options, document, feed, seconds) {
  if (options.cancelAfter !== undefined) {
    const expected = cancelledText(options.cancelAfter, options.frames);
    if (!document.ok && document.error === expected && feed.frames === options.cancelAfter) {
      console.log(`cancelled after ${feed.frames} of ${options.frames} frames; the program answered as expected`);
      return 0;
    }
    console.error(`stream_host: cancel after ${options.cancelAfter} frames was not answered with ` +
                  `${JSON.stringify(expected)}`);
    return 1;
  }
  if (!document.ok) {
    const note = feed.closedByProgram
      ? ` (writing stopped after ${feed.frames} of ${options.frames} frames: the program closed its input)`
      : '';
    console.error(`encode failed: ${document.error}${note}`);
    return 1;
  }
  console.log(`wrote ${options.out}: ${document.frames} frames, ${document.seconds.toFixed(3)} s, ` +
              `${document.bytes} bytes, ${document.encoder} encoder${document.has_audio ? ', with audio' : ''}; ` +
              `fed ${feed.frames} frames in ${Math.round(seconds * 1000)} ms`);
  return 0;
}

class UsageError extends Error {}

function parseOptions(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: {
        out: { type: 'string' }, width: { type: 'string', default: '320' }, height: { type: 'string', default: '240' },
        frames: { type: 'string', default: '90' }, fps: { type: 'string', default: '30' },
        'cancel-after': { type: 'string' }, audio: { type: 'string' },
      },
    });
  } catch (error) {
    throw new UsageError(error.message);
  }
  const { values, positionals } = parsed;
  if (positionals.length !== 1) throw new UsageError('give the path of quillmere_mfenc, once');
  if (values.out === undefined) throw new UsageError('--out is required');
  const integer = (name) => {
    const text = values[name];
    if (!/^-?\d+$/.test(text)) throw new UsageError(`--${name} must be an integer, not ${JSON.stringify(text)}`);
    return Number(text);
  };
  // Width, height, frame count and rate are the program's to judge: the host passes them on and
  // reports the answer.
  const options = {
    program: positionals[0], out: values.out, width: integer('width'), height: integer('height'),
    frames: integer('frames'), fps: values.fps, audio: values.audio,
    cancelAfter: values['cancel-after'] === undefined ? undefined : integer('cancel-after'),
  };
  if (options.cancelAfter !== undefined && !(options.cancelAfter >= 0 && options.cancelAfter < options.frames)) {
    throw new UsageError('--cancel-after must be at least 0 and less than --frames');
  }
  return options;
}

async function main(argv) {
  let options;
  try {
    options = parseOptions(argv);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    console.error(`stream_host: ${error.message}`);
    return 2;
  }
  let run;
  try {
    run = await runEncode(options);
  } catch (error) {
    console.error(`stream_host: cannot start ${options.program}: ${error.message}`);
    return 1;
  }
  let parsed;
  try {
    parsed = parseDocument(run);
  } catch (error) {
    if (!(error instanceof ContractError)) throw error;
    console.error(`stream_host: ${error.message}`);
    return 1;
  }
  console.log(parsed.line);
  return report(options, parsed.document, run.feed, run.seconds);
}

process.exitCode = await main(process.argv.slice(2));

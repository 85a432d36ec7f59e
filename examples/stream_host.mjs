#!/usr/bin/env node
// A streaming host for quillmere_mfenc: frames made on the fly, written with back-pressure.
//
// A thin user of quillmere_host.mjs (the module to import into an application): it hands
// encode() a generator that makes each frame only when the pipe has taken the one before (the
// module waits for 'drain' whenever write() says the pipe is full, so memory stays at about one
// frame however long the video), while the module collects the program's one JSON line.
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

import { encode, ProgramError } from './quillmere_host.mjs';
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

// The frames of the run (or up to the cancel point), made one at a time as the pipe takes them.
function* frameSource(options) {
  const stopAt = options.cancelAfter ?? options.frames;
  for (let index = 0; index < stopAt; index++) yield frameRgba(index, options.frames, options.width, options.height);
}

// Prints the summary; returns the host's exit code.
function report(options, result) {
  const { document } = result;
  const written = result.framesWritten;
  if (options.cancelAfter !== undefined) {
    const expected = cancelledText(options.cancelAfter, options.frames);
    if (!document.ok && document.error === expected && written === options.cancelAfter) {
      console.log(`cancelled after ${written} of ${options.frames} frames; the program answered as expected`);
      return 0;
    }
    console.error(`stream_host: cancel after ${options.cancelAfter} frames was not answered with ` +
                  `${JSON.stringify(expected)}`);
    return 1;
  }
  if (!document.ok) {
    const note = result.inputClosedByProgram
      ? ` (writing stopped after ${written} of ${options.frames} frames: the program closed its input)`
      : '';
    console.error(`encode failed: ${document.error}${note}`);
    return 1;
  }
  console.log(`wrote ${options.out}: ${document.frames} frames, ${document.seconds.toFixed(3)} s, ` +
              `${document.bytes} bytes, ${document.encoder} encoder${document.has_audio ? ', with audio' : ''}; ` +
              `fed ${written} frames in ${Math.round(result.seconds * 1000)} ms`);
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
  let result;
  try {
    result = await encode(options.program, {
      out: options.out, frames: frameSource(options), width: options.width, height: options.height,
      frameCount: options.frames, fps: options.fps, audio: options.audio,
    });
  } catch (error) {
    if (error instanceof ProgramError) {
      console.error(`stream_host: ${error.message}`);
      return 1;
    }
    console.error(`stream_host: cannot start ${options.program}: ${error.message}`);
    return 1;
  }
  if (result.stderr) {
    console.error(`stream_host: unexpected output on stderr: ${JSON.stringify(result.stderr)}`);
    return 1;
  }
  console.log(result.line);
  return report(options, result);
}

process.exitCode = await main(process.argv.slice(2));

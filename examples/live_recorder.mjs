#!/usr/bin/env node
// A live recorder for quillmere_mfenc: video and a tone made in real time from the wall clock, sent as framed input
// (`encode --framed 1`) through the module's Recorder, each frame and audio chunk at the time it was made.
//
// Like a screen recorder that sends nothing while the screen stands still, it skips every seventh frame: the frame
// before simply lasts longer. It records for --seconds, or until Ctrl-C: on POSIX the program runs in a process
// group of its own, so the terminal's SIGINT reaches only this host, which then ends the take with END0 and the take
// is kept. It prints "recording" once the first frame is sent, then the program's line and a summary.
//
// The take is recorded fragmented (`--fragmented 1`), so a kill, a crash or a power cut leaves what was recorded up to
// the last complete fragment in the run's part file beside --out. At its start the recorder asks the program for the
// leftovers of --out: each dead fragmented one is recovered into "<--out without .mp4>-recovered-<digits>.mp4" and
// then removed (kept when the recovery fails for any reason but the file holding no complete fragment: a full disk,
// a read error), any other dead one removed, a live one (another recorder still writing it) left alone; it prints a
// line for each.
//
//   node examples/live_recorder.mjs quillmere_mfenc --out take.mp4 [--seconds 0] [--width 320] [--height 240] [--fps 30]
//
// Built-ins only. Exit code 0 when the take was kept, 1 otherwise.

import { unlinkSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { Failure, leftovers, PART_SUFFIX, record, recover, RecordingEnded } from './quillmere_host.mjs';

const [RATE, CHANNELS, TONE] = [48000, 2, 440];

// A packed RGBA frame: a grey that brightens over each second and a white bar one second across.
function picture(width, height, seconds) {
  const phase = seconds % 1;
  const shade = Math.trunc(64 + 128 * phase);
  const row = Buffer.alloc(width * 4, Buffer.from([shade, shade, shade, 255]));
  const bar = Math.max(2, Math.trunc(width / 16));
  const left = Math.trunc(phase * (width - bar));
  row.fill(0xff, left * 4, (left + bar) * 4);
  return Buffer.concat(Array.from({ length: height }, () => row));
}

// `count` sample frames of the tone from sample `first` on, 16-bit stereo.
function tone(first, count) {
  const pcm = Buffer.alloc(count * CHANNELS * 2);
  for (let n = 0; n < count; n++) {
    const value = Math.trunc(6000 * Math.sin((2 * Math.PI * TONE * (first + n)) / RATE));
    for (let channel = 0; channel < CHANNELS; channel++) pcm.writeInt16LE(value, (n * CHANNELS + channel) * 2);
  }
  return pcm;
}

const now = () => Number(process.hrtime.bigint()) / 1e9;

// Where the recording left in `part` goes: beside `out`, named after it and the part file's 16 digits.
function recoveredName(out, part) {
  const digits = path.basename(part).slice(-PART_SUFFIX.length - 16, -PART_SUFFIX.length);
  const stem = out.toLowerCase().endsWith('.mp4') ? out.slice(0, -4) : out;
  return `${stem}-recovered-${digits}.mp4`;
}

// The one failure after which a leftover holds nothing to keep: killed before its first fragment was complete.
const NOTHING_RECORDED = 'the file to recover holds no complete fragment';

// What runs writing `out` left (killed, crashed): recovered and removed when dead, left alone when live.
async function settleLeftovers(program, out) {
  for (const leftover of await leftovers(program, { out })) {
    if (leftover.live) {
      console.log(`left ${leftover.path}: a run still records it`);
      continue;
    }
    if (leftover.fragmented) {
      const target = recoveredName(out, leftover.path);
      const result = await recover(program, { file: leftover.path, out: target });
      if (result.ok) {
        console.log(`recovered ${leftover.path} into ${target}: ${result.document.frames} frames, ${
          result.document.seconds.toFixed(3)} s`);
      } else if (result.document.error.startsWith(NOTHING_RECORDED)) {
        console.log(`nothing to recover in ${leftover.path}: ${result.document.error}`);
      } else { // a full disk, a read error, a file held meanwhile: kept for the next start
        console.log(`could not recover ${leftover.path}, kept: ${result.document.error}`);
        continue;
      }
    }
    unlinkSync(leftover.path);
    console.log(`removed ${leftover.path}`);
  }
}

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    out: { type: 'string' }, seconds: { type: 'string', default: '0' }, width: { type: 'string', default: '320' },
    height: { type: 'string', default: '240' }, fps: { type: 'string', default: '30' },
  },
});
const [program] = positionals;
if (!program || !values.out) {
  console.error('usage: live_recorder.mjs PROGRAM --out F [--seconds S] [--width W] [--height H] [--fps N]');
  process.exit(2);
}
const [seconds, width, height, fps] = ['seconds', 'width', 'height', 'fps'].map((name) => Number(values[name]));

let stopped = false;
let wake = null;
process.on('SIGINT', () => {
  stopped = true;
  wake?.();
});

let recorder;
try {
  await settleLeftovers(program, values.out);
  recorder = await record(program, {
    out: values.out, width, height, fps, audioRate: RATE, audioChannels: CHANNELS, fragmented: 1,
  });
} catch (error) {
  console.error(error instanceof Failure
    ? `live_recorder: cannot list the leftovers of ${values.out}: ${error.message}`
    : `live_recorder: cannot start ${program}: ${error.message}`);
  process.exit(1);
}
const start = now();
let samples = 0;
try {
  for (let index = 0; !stopped; index++) {
    const due = start + index / fps;
    if (seconds > 0 && due - start >= seconds) break;
    await new Promise((resolve) => {
      wake = resolve;
      setTimeout(resolve, Math.max(0, (due - now()) * 1000));
    });
    if (stopped) break;
    const time = now();
    // The audio made since the last frame, stamped with the time of its first sample.
    const wanted = Math.trunc((time - start) * RATE);
    if (wanted > samples) {
      await recorder.writeAudio(tone(samples, wanted - samples), start + samples / RATE);
      samples = wanted;
    }
    if (index % 7 !== 6) {
      await recorder.writeVideo(picture(width, height, time - start), time);
      if (index === 0) console.log('recording');
    }
  }
} catch (error) {
  if (!(error instanceof RecordingEnded)) {
    await recorder.cancel();
    throw error;
  }
}
const result = await recorder.close();
console.log(result.line);
if (!result.ok) {
  console.error(`live_recorder: the take was not kept (${result.kind})`);
  process.exitCode = 1;
} else {
  const { document } = result;
  console.log(`kept ${values.out}: ${document.frames} frames, ${document.seconds.toFixed(3)} s, ${
    document.has_audio ? 'with' : 'without'} audio`);
}

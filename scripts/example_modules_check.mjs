#!/usr/bin/env node
// Drives examples/quillmere_host.mjs the way an application would, against the built program: progress lines
// reaching the callback, mux/probe/check, the failure kind of a refused option (and 'unknown' without a schema), a
// cancel by ending the input and by signal, a timeout, the part files removed after a forced kill (only the
// run's own), and the leftovers of an --out (live while a recording runs, dead and recovered once it is killed). Called by scripts/example_hosts_check with PROGRAM WORK WAV; EXPECT_PROGRESS=1 when the program
// writes progress lines, EXPECT_WRITTEN=1 when encode and mux lines end with "seconds" and "bytes", EXPECT_KINDS=1
// when schemas/failure.schema.json lists the kinds. Exits 1 on any mismatch.

import { execFileSync, spawn } from 'node:child_process';
import {
  copyFileSync, createReadStream, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  check, commandArguments, COMMANDS, encode, Failure, FrameSourceError, leftovers, mux, OptionsFailure, OutputFileFailure, probe,
  record, Recorder, RecordingEnded, recover,
} from '../examples/quillmere_host.mjs';

const [program, work, wav] = process.argv.slice(2);
const expectProgress = process.env.EXPECT_PROGRESS === '1';
const expectKinds = process.env.EXPECT_KINDS === '1';
const expectWritten = process.env.EXPECT_WRITTEN === '1';
const expectUntilEof = process.env.EXPECT_UNTIL_EOF === '1';
const failures = [];
const expect = (name, condition, detail) => {
  if (!condition) failures.push(`${name}: ${detail}`);
};

const frame = (shade) => Buffer.alloc(160 * 120 * 4, Buffer.from([shade % 256, 96, 160, 255]));

async function* frames(count, { stall = false, beforeStall } = {}) {
  for (let index = 0; index < count; index++) yield frame(index * 8);
  if (stall) {
    beforeStall?.();
    await new Promise(() => {}); // a renderer that hangs
  }
}

// ffprobe's JSON for one stream of `file`: its stream entries and packets.
function ffprobe(file, stream, entries) {
  try {
    return JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-select_streams', stream, '-show_entries', entries, '-of',
                                               'json', file]).toString());
  } catch {
    return {};
  }
}

const tone = (first, count, rate, channels) => {
  const pcm = Buffer.alloc(count * channels * 2);
  for (let n = 0; n < count; n++) {
    const value = Math.trunc(8000 * Math.sin((2 * Math.PI * 440 * (first + n)) / rate));
    for (let channel = 0; channel < channels; channel++) pcm.writeInt16LE(value, (n * channels + channel) * 2);
  }
  return pcm;
};

// Framed input through the Recorder: each frame's time as sent, the key frames asked for, the audio.
// leftovers(): a live part file (a recording still going holds it) and, once that run is killed with SIGKILL, a dead
// fragmented one, which recover() turns into an MP4 ffprobe decodes; other names are not listed.
async function leftoversChecks() {
  const folder = path.join(work, 'leftovers');
  mkdirSync(folder, { recursive: true });
  const out = path.join(folder, 'take.mp4');
  writeFileSync(path.join(folder, '.other.mp4.00000000000000bb.quillmere-part'), '');
  const none = await leftovers(program, { out });
  expect('leftovers none', none.length === 0, `in a clean folder: ${JSON.stringify(none)}`);
  const child = spawn(program, ['encode', '--out', out, '--width', '160', '--height', '120', '--fps-num', '30',
    '--gop', '10', '--until-eof', '1', '--fragmented', '1'], { stdio: ['pipe', 'ignore', 'ignore'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  for (let index = 0; index < 40; index++) child.stdin.write(frame(index * 8));
  let live = [];
  for (let tries = 0; tries < 500; tries++) { // until the part file holds a fragment
    live = await leftovers(program, { out });
    if (live.length && live[0].bytes > 4096) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  expect('leftovers live', live.length === 1 && live[0].live === true, `while recording: ${JSON.stringify(live)}`);
  child.stdin.on('error', () => {}); // the kill breaks the pipe
  child.kill('SIGKILL'); // the part file stays as the run left it
  await exited;
  const dead = await leftovers(program, { out });
  expect('leftovers dead', live.length === 1 && JSON.stringify(dead) === JSON.stringify([{
    path: live[0].path, bytes: readFileSync(live[0].path).length, live: false, fragmented: true,
  }]), `after the kill: ${JSON.stringify(dead)}`);
  if (dead.length) {
    const recovered = path.join(folder, 'recovered.mp4');
    const result = await recover(program, { file: dead[0].path, out: recovered });
    const decoded = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
      '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', recovered], { encoding: 'utf8' }).trim();
    expect('leftovers recover', result.ok && result.document.frames > 0 && decoded === String(result.document.frames),
           `${result.line}, ffprobe ${decoded}`);
  }
  try {
    await leftovers(program, { out: path.join(folder, 'missing', 'take.mp4') });
    expect('leftovers missing folder', false, 'nothing thrown');
  } catch (error) {
    expect('leftovers missing folder', error instanceof OutputFileFailure && error.hresult === 0x80070003, `${error}`);
  }
}

async function recorderChecks() {
  const out = path.join(work, 'module-node-recorder.mp4');
  const start = 5; // any clock: time zero is the first chunk's
  const offsets = [0, 0.001, 0.0343667, 1.5, 1.5333667, 1.6, 1.6000001, 1.7];
  const keys = new Set([3, 6]);
  const [rate, channels, block] = [48000, 2, 960];
  const recorder = await record(program, {
    out, width: 160, height: 120, fps: 30, audioRate: rate, audioChannels: channels,
  });
  let sentAudio = 0;
  for (const [index, offset] of offsets.entries()) {
    while (sentAudio / rate < offset + 0.05) {
      await recorder.writeAudio(tone(sentAudio, block, rate, channels), start + sentAudio / rate);
      sentAudio += block;
    }
    await recorder.writeVideo(frame(index * 30), start + offset, { key: keys.has(index) });
  }
  let answer = await recorder.close();
  expect('recorder', answer.ok && answer.document.frames === offsets.length && answer.document.has_audio &&
         answer.framesWritten === offsets.length, answer.line);
  const video = ffprobe(out, 'v:0', 'stream=time_base:packet=pts,flags');
  const audio = ffprobe(out, 'a:0', 'stream=codec_name,sample_rate,channels,duration');
  if (video.streams?.length) {
    const [numerator, denominator] = video.streams[0].time_base.split('/').map(BigInt);
    const packets = video.packets.sort((a, b) => a.pts - b.pts);
    const got = packets.map((packet) => Number((BigInt(packet.pts) * numerator * 10000000n) / denominator));
    const sent = offsets.map((offset) => Math.round((start + offset) * 1e7) - Math.round(start * 1e7));
    expect('recorder times', got.join() === sent.join(), `times ${got}, sent ${sent}`);
    const flagged = packets.flatMap((packet, index) => (packet.flags.includes('K') ? [index] : []));
    expect('recorder keys', [0, ...keys].every((index) => flagged.includes(index)), `key frames ${flagged}`);
  } else {
    expect('recorder', false, `ffprobe sees no video in ${out}`);
  }
  const stream = audio.streams?.[0] ?? {};
  expect('recorder audio', stream.codec_name === 'aac' && stream.channels === channels &&
         Math.abs(Number(stream.duration) - (offsets.at(-1) + 1 / 30)) < 0.05, `audio ${JSON.stringify(stream)}`);

  // Bad input ends the run; writes after that reject with RecordingEnded and the program's line.
  const bad = new Recorder(program, { out: path.join(work, 'module-node-recorder-bad.mp4'), width: 160, height: 120 });
  try {
    for (let index = 0; index < 1000; index++) { // until the program has answered the first chunk
      await bad.writeVideo(Buffer.from('short'), index / 30);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    expect('recorder ended', false, 'no RecordingEnded');
  } catch (thrown) {
    expect('recorder ended', thrown instanceof RecordingEnded && thrown.result.kind === 'input_stream' &&
           thrown.result.document.error.startsWith('chunk 1: a video payload of 5 bytes'), `${thrown}`);
  }
  answer = await bad.close();
  expect('recorder ended', !answer.ok && answer.kind === 'input_stream', answer.line);

  // The host's AbortSignal ends the take through its input by default: stop and keep.
  const kept = path.join(work, 'module-node-recorder-signal.mp4');
  const aborter = new AbortController();
  const aborted = await record(program, { out: kept, width: 160, height: 120, signal: aborter.signal });
  for (let index = 0; index < 4; index++) await aborted.writeVideo(frame(index), index / 30);
  aborter.abort();
  try {
    for (let index = 4; index < 1000; index++) { // until the program has taken the end of its input
      await aborted.writeVideo(frame(0), index / 30);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  } catch (thrown) {
    if (!(thrown instanceof RecordingEnded)) throw thrown;
  }
  answer = await aborted.close();
  expect('recorder signal', answer.ok && answer.stopped === 'cancel' && answer.document.frames >= 4 && existsSync(kept),
         answer.line);

  // cancel() keeps nothing (sent once the program has written a progress line: a stop sent in the first few
  // milliseconds of its start ends it without a line).
  const cancelled = path.join(work, 'module-node-recorder-cancel.mp4');
  let encoding;
  const started = new Promise((resolve) => { encoding = resolve; });
  const stopped = await record(program, { out: cancelled, width: 160, height: 120, onProgress: () => encoding() });
  await stopped.writeVideo(frame(0), 0);
  await stopped.writeVideo(frame(1), 1);
  await started;
  answer = await stopped.cancel();
  expect('recorder cancel', answer.stopped === 'cancel' && answer.kind === 'stopped' && !existsSync(cancelled),
         JSON.stringify(answer));
}

// The top-level box types of an MP4, in file order.
function boxOrder(file) {
  const data = readFileSync(file);
  const order = [];
  for (let position = 0; position + 8 <= data.length;) {
    let size = data.readUInt32BE(position);
    order.push(data.toString('latin1', position + 4, position + 8));
    if (size === 1) size = Number(data.readBigUInt64BE(position + 8));
    if (size < 8) break;
    position += size;
  }
  return order;
}

const refusal = (command, key, value) => {
  try {
    commandArguments(command, { [key]: value });
  } catch (error) {
    return error.constructor.name;
  }
  return null;
};

// Every option of every command in the program's table is a checked key; runs are always strict.
async function typedOptionChecks() {
  const table = JSON.parse(readFileSync(new URL('../schemas/commands.json', import.meta.url), 'utf8'));
  for (const command of table.commands) {
    for (const option of command.options) {
      const { name, type } = option;
      const key = name.slice(2).replace(/-([a-z])/g, (_, letter) => letter.toUpperCase());
      // JSON.parse rounds 64-bit limits, so the numbers' limits are taken from the module's own table (which
      // scripts/module_tables --check holds to the file).
      const [, minimum, maximum] = COMMANDS[command.command][name] ?? [];
      const value = { flag: true, text: 'a value', number: BigInt(maximum ?? 0) }[type];
      const wanted = { flag: [name], text: [name, 'a value'], number: [name, maximum] }[type];
      const got = commandArguments(command.command, { [key]: value });
      expect('typed options', got.join() === wanted.join(), `${command.command} ${key}=${value} gives ${got}`);
      const wrong = { flag: 1, text: 12, number: '12' }[type];
      expect('typed options', refusal(command.command, key, wrong) === 'TypeError',
             `${command.command} ${key}=${wrong} is taken`);
      if (type === 'number') {
        const below = BigInt(minimum) - 1n;
        expect('typed options', refusal(command.command, key, below) === 'RangeError',
               `${command.command} ${key}=${below} is taken`);
      }
    }
    expect('typed options', refusal(command.command, 'strict', 0) === 'TypeError' &&
           refusal(command.command, 'noSuchOption', 1) === 'TypeError', `${command.command} strict`);
  }

  // A typo is refused in the host, before the program starts; the options given reach the program.
  const clip = path.join(work, 'module-node-typed.mp4');
  try {
    await encode(program, { out: clip, frames: frames(3), width: 160, height: 120, frameCount: 3, fastStart: 1 });
    expect('typo', false, 'fastStart was taken');
  } catch (error) {
    expect('typo', error instanceof TypeError, `${error}`);
  }
  let answer = await encode(program, {
    out: clip, frames: frames(20), width: 160, height: 120, frameCount: 20, faststart: 1, bitrate: 4000000, gop: 5,
    quality: 0,
  });
  const boxes = boxOrder(clip).filter((box) => box === 'moov' || box === 'mdat');
  expect('typed encode', answer.ok && answer.document.bitrate === 4000000 && boxes.join() === 'moov,mdat',
         `${answer.line} boxes ${boxOrder(clip)}`);
  const keys = (ffprobe(clip, 'v:0', 'packet=flags').packets ?? []).flatMap((packet, index) => (
    packet.flags.includes('K') ? [index] : []));
  expect('typed encode', keys.join() === '0,5,10,15', `key frames ${keys}`);
  // Every run is strict: a misspelt option in extra fails before anything is read.
  answer = await encode(program, {
    out: clip, frames: frames(3), width: 160, height: 120, frameCount: 3, extra: ['--fps', '30'],
  });
  expect('strict', answer.line === '{"ok": false, "error": "unknown option --fps"}', answer.line);
}

function progressOk(name, lines, command) {
  if (!expectProgress) {
    expect(name, lines.length === 0, `progress lines from a program without --progress: ${JSON.stringify(lines)}`);
    return;
  }
  expect(name, lines.length >= 2, `${lines.length} progress lines`);
  const members = expectWritten && command !== 'probe' ? 'progress,phase,done,total,seconds,bytes'
                                                       : 'progress,phase,done,total';
  let seconds = 0;
  let bytes = 0;
  for (const line of lines) {
    expect(name, line.progress === command && Object.keys(line).join() === members &&
           (line.total === 0 || (line.done >= 0 && line.done <= line.total)), `bad progress line ${JSON.stringify(line)}`);
    if ('bytes' in line) {
      expect(name, line.seconds >= seconds && line.bytes >= bytes, `seconds or bytes went back at ${JSON.stringify(line)}`);
      ({ seconds, bytes } = line);
    }
  }
}

const clip = path.join(work, 'module-node.mp4');
let lines = [];
let result = await encode(program, {
  out: clip, frames: frames(30), width: 160, height: 120, frameCount: 30, fps: 30,
  onProgress: (line) => lines.push(line), timeoutMs: 60000,
});
expect('encode', result.ok && result.document.frames === 30 && result.framesWritten === 30, result.line);
expect('encode', result.stderr === '', `stderr ${JSON.stringify(result.stderr)}`);
progressOk('encode progress', lines, 'encode');
if (expectProgress && lines.length > 0) {
  expect('encode progress', lines[0].phase === 'frames' && lines.some((l) => l.phase === 'frames' && l.done === 30),
         JSON.stringify(lines));
}

lines = [];
const muxed = path.join(work, 'module-node-muxed.mp4');
result = await mux(program, { video: clip, out: muxed, audio: wav, onProgress: (line) => lines.push(line) });
expect('mux', result.ok && result.document.frames === 30 && result.document.has_audio, result.line);
progressOk('mux progress', lines, 'mux');

lines = [];
result = await probe(program, { file: muxed, onProgress: (line) => lines.push(line) });
expect('probe', result.ok && result.document.video.frames === 30, result.line);
progressOk('probe progress', lines, 'probe');

result = await check(program, { timeoutMs: 60000 });
expect('check', result.document !== null && [null, 'platform', 'unknown'].includes(result.kind), result.line);

// Refused options: the program answers before reading, the writes meet a closed pipe.
const refused = path.join(work, 'module-node-refused.mp4');
result = await encode(program, { out: refused, frames: frames(200), width: 3, height: 720, frameCount: 200 });
expect('refused', result.line === '{"ok": false, "error": "width/height must be positive even numbers"}', result.line);
expect('refused', result.inputClosedByProgram, 'the broken pipe was not noticed');
expect('refused', result.kind === (expectKinds ? 'options' : 'unknown'), `kind ${result.kind}`);
expect('refused', !existsSync(refused), 'left the MP4 behind');

if (expectKinds) { // --strict 1 refuses a misspelt option before reading
  result = await encode(program, {
    out: refused, frames: frames(3), width: 160, height: 120, frameCount: 3, extra: ['--strict', '1', '--fps', '30'],
  });
  expect('strict', result.line === '{"ok": false, "error": "unknown option --fps"}' && result.kind === 'options',
         `${result.line}, kind ${result.kind}`);
}

// A copy of the module alone, without any schema beside it, classifies with the kinds it carries; given the bare
// program name, it finds the schemas beside the program it finds on PATH.
const lone = path.join(work, 'lone-node');
mkdirSync(lone, { recursive: true });
const module = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'examples', 'quillmere_host.mjs');
copyFileSync(module, path.join(lone, 'quillmere_host.mjs'));
const code = `const q = await import(${JSON.stringify(path.join(lone, 'quillmere_host.mjs'))});
console.log(q.failureKind('width/height must be positive even numbers'), q.schemaFile());
const r = await q.check('quillmere_mfenc', { extra: ['--frames', 'x', '--strict', '1'] });
console.log(r.kind, q.schemaFile('quillmere_mfenc'));`;
const answer = execFileSync(process.execPath, ['--input-type=module', '-e', code], {
  cwd: lone,
  env: { ...process.env, QUILLMERE_SCHEMAS: '', PATH: `${path.dirname(path.resolve(program))}${path.delimiter}${process.env.PATH}` },
}).toString().split('\n');
expect('no schema', answer[0] === 'options null', `kind and schema ${JSON.stringify(answer[0])}`);
const beside = path.join(path.dirname(path.resolve(program)), '..', 'schemas', 'failure.schema.json');
expect('bare name on PATH', answer[1] === `options ${beside}`, `kind and schema ${JSON.stringify(answer[1])}`);

// The HRESULT of a platform call's message, and an exception class per kind.
result = await encode(program, { out: work, frames: frames(3), width: 160, height: 120, frameCount: 3 });
expect('hresult', result.kind === 'output_file' && result.hresult === 0x80070005, `${result.line} ${result.hresult}`);
const raised = (answer) => {
  try {
    answer.throwIfFailed();
  } catch (error) {
    return error;
  }
  return null;
};
let error = raised(result);
expect('throwIfFailed', error instanceof OutputFileFailure && error.hresult === 0x80070005 && error.result === result &&
       error.message === 'cannot create the MP4 file (0x80070005)', `${error}`);
result = await encode(program, { out: refused, frames: frames(1), width: 3, height: 720, frameCount: 1 });
error = raised(result);
expect('options failure', error instanceof OptionsFailure && error instanceof Failure && result.hresult === null,
       `${result.line} ${error}`);

// A Readable's chunks are cut into frames: the count is of whole frames.
const raw = path.join(work, 'node-frames.raw');
writeFileSync(raw, Buffer.concat(Array.from({ length: 10 }, (_, index) => frame(index))));
result = await encode(program, {
  out: path.join(work, 'module-node-readable.mp4'), frames: createReadStream(raw, { highWaterMark: 7001 }), width: 160,
  height: 120, frameCount: 10,
});
expect('readable', result.ok && result.framesWritten === 10, `${result.line}, ${result.framesWritten} frames`);
// A live source cut off in the middle of its eleventh frame: the half frame is written, not counted.
writeFileSync(raw, Buffer.concat([readFileSync(raw), frame(0).subarray(0, 160 * 120 * 2)]));
result = await encode(program, {
  out: path.join(work, 'module-node-half.mp4'), frames: createReadStream(raw), width: 160, height: 120, untilEof: true,
});
expect('half frame', result.ok && result.framesWritten === 10 && result.document.frames === 10,
       `${result.line}, ${result.framesWritten} frames`);

// A frame source that throws keeps nothing: a live run is stopped by signal (ending its input would keep the take),
// a counted one by ending its input; either way the caller gets the source's error and the line.
for (const [untilEof, wanted] of [[true, 'stopped by signal 15'], [false, 'the frame stream ended after 5 of 30 frames']]) {
  const broken = path.join(work, `module-node-source-${untilEof}.mp4`);
  async function* failing() {
    for (let index = 0; index < 5; index++) yield frame(index);
    await new Promise((resolve) => setTimeout(resolve, 200));
    throw new RangeError('the renderer failed');
  }
  try {
    await encode(program, {
      out: broken, frames: failing(), width: 160, height: 120, untilEof, frameCount: untilEof ? undefined : 30,
    });
    expect('source error', false, 'nothing thrown');
  } catch (thrown) {
    expect('source error', thrown instanceof FrameSourceError && thrown.cause instanceof RangeError &&
           thrown.result.document?.error === wanted && thrown.result.stopped === 'frame_source' &&
           !thrown.result.inputClosedByProgram && thrown.message.includes(wanted),
           `untilEof ${untilEof}: ${thrown} ${JSON.stringify(thrown.result)}`);
  }
  expect('source error', !existsSync(broken), `untilEof ${untilEof}: kept ${broken}`);
}

// A live run stopped by its timeout through its input keeps the take.
const kept = path.join(work, 'module-node-timeout-keep.mp4');
result = await encode(program, {
  out: kept, frames: frames(6, { stall: true }), width: 160, height: 120, untilEof: true, timeoutMs: 1000,
  timeoutBy: 'stdin',
});
expect('timeout keeps', result.ok && result.stopped === 'timeout' && result.document.frames === 6 && existsSync(kept),
       result.line);

// A run the host stops by signal while the source still writes: the broken pipe is not the program's doing.
function* endless() {
  for (;;) yield frame(0);
}
result = await encode(program, {
  out: path.join(work, 'module-node-endless.mp4'), frames: endless(), width: 160, height: 120, frameCount: 100000,
  timeoutMs: 500,
});
expect('stopped by the host', result.stopped === 'timeout' && result.document?.error.startsWith('stopped by signal') &&
       !result.inputClosedByProgram, `${result.line}, input closed by the program ${result.inputClosedByProgram}`);

await recorderChecks();
await typedOptionChecks();
await leftoversChecks();

// Cancel by ending the input while the renderer hangs.
let controller = new AbortController();
result = await encode(program, {
  out: path.join(work, 'module-node-cancel.mp4'), frames: frames(5, { stall: true, beforeStall: () => controller.abort() }),
  width: 160, height: 120, frameCount: 30, signal: controller.signal,
});
expect('cancel stdin', result.stopped === 'cancel' && result.framesWritten === 5 &&
       result.document?.error === 'the frame stream ended after 5 of 30 frames', result.line);
expect('cancel stdin', result.kind === (expectKinds ? 'input_stream' : 'unknown'), `kind ${result.kind}`);

if (expectUntilEof) { // a live capture: ending the input is "stop and keep"
  controller = new AbortController();
  const live = path.join(work, 'module-node-live.mp4');
  result = await encode(program, {
    out: live, frames: frames(7, { stall: true, beforeStall: () => controller.abort() }), width: 160, height: 120,
    untilEof: true, signal: controller.signal,
  });
  expect('live', result.ok && result.document.frames === 7 && existsSync(live), result.line);
}

// Cancel by signal, and a timeout: the program answers the stop.
controller = new AbortController();
result = await encode(program, {
  out: path.join(work, 'module-node-signal.mp4'), frames: frames(5, { stall: true, beforeStall: () => controller.abort() }),
  width: 160, height: 120, frameCount: 30, signal: controller.signal, cancelBy: 'signal',
});
expect('cancel signal', result.stopped === 'cancel' && !result.killed &&
       result.document?.error.startsWith('stopped by signal'), result.line);
expect('cancel signal', result.kind === (expectKinds ? 'stopped' : 'unknown'), `kind ${result.kind}`);
result = await encode(program, {
  out: path.join(work, 'module-node-timeout.mp4'), frames: frames(5, { stall: true }), width: 160, height: 120,
  frameCount: 30, timeoutMs: 500,
});
expect('timeout', result.stopped === 'timeout' && !result.killed && result.document?.error.startsWith('stopped by signal'),
       result.line);

// A forced kill: the part file the run left (named as where the system has no unnamed files) is removed; one from
// before the run and one of another --out stay.
const folder = path.join(work, 'killed-node');
mkdirSync(folder, { recursive: true });
const name = 'a-recording-whose-name-runs-past-forty-characters.mp4';
const older = path.join(folder, `.${name.slice(0, 40)}.00000000000000aa.quillmere-part`);
const other = path.join(folder, '.other.mp4.00000000000000bb.quillmere-part');
const left = path.join(folder, `.${name.slice(0, 40)}.0123456789abcdef.quillmere-part`);
for (const file of [older, other]) writeFileSync(file, '');
result = await encode(program, {
  out: path.join(folder, name), frames: frames(3, { stall: true, beforeStall: () => writeFileSync(left, 'partial') }),
  width: 160, height: 120, frameCount: 30, timeoutMs: 300, graceMs: 0,
});
expect('forced kill', result.killed && result.document === null && result.stopped === 'timeout',
       `killed ${result.killed}, line ${result.line}`);
expect('forced kill', result.removedPartFiles.join() === left, `removed ${JSON.stringify(result.removedPartFiles)}`);
expect('forced kill', existsSync(older) && existsSync(other) && !existsSync(left),
       `left ${JSON.stringify(readdirSync(folder))}`);

// A program that cannot be started.
try {
  await check(path.join(work, 'no-such-program'));
  expect('missing', false, 'no spawn error');
} catch (error) {
  expect('missing', error.code === 'ENOENT', `error ${error.message}`);
}

for (const failure of failures) console.error(`example_modules_check.mjs: ${failure}`);
process.exitCode = failures.length > 0 ? 1 : 0;

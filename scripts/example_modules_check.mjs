#!/usr/bin/env node
// Drives examples/quillmere_host.mjs the way an application would, against the built program: progress lines
// reaching the callback, mux/probe/check, the failure kind of a refused option (and 'unknown' without a schema), a
// cancel by ending the input and by signal, a timeout, and the part files removed after a forced kill (only the
// run's own). Called by scripts/example_hosts_check with PROGRAM WORK WAV; EXPECT_PROGRESS=1 when the program
// writes progress lines, EXPECT_WRITTEN=1 when encode and mux lines end with "seconds" and "bytes", EXPECT_KINDS=1
// when schemas/failure.schema.json lists the kinds. Exits 1 on any mismatch.

import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, encode, mux, probe } from '../examples/quillmere_host.mjs';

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

// Without a schema anywhere the kind is 'unknown'.
const lone = path.join(work, 'lone-node');
mkdirSync(lone, { recursive: true });
const module = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'examples', 'quillmere_host.mjs');
copyFileSync(module, path.join(lone, 'quillmere_host.mjs'));
const code = `const q = await import(${JSON.stringify(path.join(lone, 'quillmere_host.mjs'))});
console.log(q.failureKind('width/height must be positive even numbers'));`;
const answer = execFileSync(process.execPath, ['--input-type=module', '-e', code],
                            { env: { ...process.env, QUILLMERE_SCHEMAS: '' } }).toString().trim();
expect('no schema', answer === 'unknown', `kind ${JSON.stringify(answer)}`);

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

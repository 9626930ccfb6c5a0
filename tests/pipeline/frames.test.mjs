// What each clip shows, frame by frame, in every mode of the real pipeline script: small sources whose
// frames carry their own number (16 white or black blocks in the middle of the picture, where any 9:16
// crop keeps them: 12 bits of the number and 4 of a check) and whose sound marks its time (a loud tone
// burst at known moments, with a white band drawn on the frames of the same moments), at several frame
// rates. Each frame of a clip is read back and compared with the source frame that the clip's recorded
// passages say it shows; each burst heard is compared with the band seen.
// Run with: node --test tests/pipeline/frames.test.mjs

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { assertClips, ffmpeg, probe, run } from './clip-run.mjs';

const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-frames-'));
after(() => fs.rmSync(TMP, { recursive: true, force: true }));

// The source picture: 320x180; the number's blocks fill x 120–200, y 40–140 (a 9:16 crop of it is 100
// wide around x 160), four by four blocks of 20x25; the band of the bursts lies above them.
const [WIDTH, HEIGHT] = [320, 180];
const BLOCK = { x: 120, y: 40, w: 20, h: 25 };
const BAND = { x: 120, y: 8, w: 80, h: 24 };
const check = (n) => (n * 7 + 3) % 16;
const SECONDS = 15.3;

// The sound: a quiet tone ("speech") for 2.1 s of every 3.3 s, silence between (a clean-up cuts it out);
// a loud 1 kHz burst of 0.1 s near 0.5 s and 1.45 s of every stretch of tone.
const PERIOD = 3.3;
const BURST = 0.1;
function nominalBursts(seconds) {
  const bursts = [];
  for (let start = 0; start + 2.1 <= seconds + 1e-9; start += PERIOD) bursts.push(start + 0.5, start + 1.45);
  return bursts;
}

/**
 * The source's frames' times: `parts` of [rate, seconds] one after the other (one part: a constant rate).
 */
function frameTimes(parts) {
  const times = [];
  let from = 0;
  for (const [rate, seconds] of parts) {
    const count = Math.round(seconds * rate);
    for (let k = 0; k < count; k++) times.push(from + k / rate);
    from += count / rate;
  }
  return times;
}

/**
 * Makes a source of `parts` (see frameTimes) named `name`, written with the `muxer` options: {file, times,
 * bursts}. A burst starts on the time of a frame.
 */
async function makeSource(name, parts, muxer = []) {
  const seconds = parts.reduce((sum, [, length]) => sum + length, 0);
  const times = frameTimes(parts);
  const bursts = nominalBursts(seconds).map((b) => times.find((t) => t >= b - 1e-9));
  const file = path.join(TMP, name);
  const inputs = parts.flatMap(([rate, seconds]) => ['-f', 'lavfi', '-i', `color=black:size=${WIDTH}x${HEIGHT}:rate=${rate}:duration=${seconds}`]);
  const joined = parts.map((_, k) => `[${k}:v]settb=1/90000[p${k}]`).join(';') + `;${parts.map((_, k) => `[p${k}]`).join('')}concat=n=${parts.length}:v=1:a=0`;
  const box = (x, y, w, h, on) => `drawbox=x=${x}:y=${y}:w=${w}:h=${h}:color=white:t=fill:enable='${on}'`;
  const blocks = Array.from({ length: 16 }, (_, k) => {
    const on = k < 12 ? `mod(floor(n/${2 ** k}),2)` : `mod(floor(mod(n*7+3,16)/${2 ** (k - 12)}),2)`;
    return box(BLOCK.x + (k % 4) * BLOCK.w, BLOCK.y + Math.floor(k / 4) * BLOCK.h, BLOCK.w, BLOCK.h, on);
  });
  const lit = bursts.map((b) => `between(t,${(b - 1e-4).toFixed(6)},${(b + BURST - 1e-4).toFixed(6)})`).join('+');
  const picture = `${joined},${blocks.join(',')},${box(BAND.x, BAND.y, BAND.w, BAND.h, lit)},format=yuv420p[v]`;
  const heard = bursts.map((b) => `between(t,${b.toFixed(6)},${(b + BURST).toFixed(6)})`).join('+');
  const sound = `aevalsrc='if(${heard},0.9*sin(2*PI*1000*t),if(lt(mod(t,${PERIOD}),2.1),0.15*sin(2*PI*300*t),0))':s=48000:d=${seconds}`;
  await ffmpeg(...inputs, '-f', 'lavfi', '-i', sound, '-filter_complex', picture, '-map', '[v]', '-map', `${parts.length}:a`, '-fps_mode', 'vfr',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '18', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '96k', ...muxer, file);
  return { file, times, bursts };
}

/** The times of the frames of `file`'s picture, in order. */
function pictureTimes(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'packet=pts_time', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  return out.split('\n').filter(Boolean).map(Number).sort((a, b) => a - b);
}

/**
 * What each frame of `file` shows: [{time, number (-1 when unreadable), band}]. `window` is the part of
 * the source the file's picture shows ({x, y, w, h} in source pixels).
 */
function readFrames(file, window) {
  const [w, h] = [90, 160].map((d, k) => (window.w > window.h ? [160, 90][k] : d));
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:v:0', '-vf', `scale=${w}:${h}:flags=area,format=gray`, '-f', 'rawvideo', 'pipe:1'], { maxBuffer: 1 << 30 });
  const at = (frame, sx, sy) => {
    const [cx, cy] = [Math.round(((sx - window.x) / window.w) * w), Math.round(((sy - window.y) / window.h) * h)];
    let sum = 0;
    for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) sum += frame[(cy + dy) * w + cx + dx];
    return sum / 9 > 128;
  };
  const times = pictureTimes(file);
  const frames = [];
  for (let k = 0; (k + 1) * w * h <= raw.length; k++) {
    const frame = raw.subarray(k * w * h, (k + 1) * w * h);
    let bits = 0;
    for (let b = 0; b < 16; b++) if (at(frame, BLOCK.x + (b % 4) * BLOCK.w + BLOCK.w / 2, BLOCK.y + Math.floor(b / 4) * BLOCK.h + BLOCK.h / 2)) bits |= 1 << b;
    const number = bits & 4095;
    frames.push({ time: times[k], number: bits >> 12 === check(number) ? number : -1, band: at(frame, BAND.x + BAND.w / 2, BAND.y + BAND.h / 2) });
  }
  return frames;
}

/** Where the loud bursts of `file`'s sound begin, in seconds. */
function burstsHeard(file) {
  const rate = 16000;
  const pcm = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-ac', '1', '-ar', String(rate), '-f', 's16le', 'pipe:1'], { maxBuffer: 1 << 28 });
  const samples = new Int16Array(pcm.buffer, pcm.byteOffset, pcm.length >> 1);
  const onsets = [];
  let last = -Infinity;
  for (let k = 0; k < samples.length; k++) {
    if (Math.abs(samples[k]) < 0.45 * 32768) continue;
    if (k - last > 0.3 * rate) onsets.push(k / rate);
    last = k;
  }
  return onsets;
}

/**
 * The source times a clip of `passages` ([{start, end}] played one after the other) shows from `from` to
 * `to` of its own time: [[start, end]] in source seconds, one a passage.
 */
function sourceSpans(passages, from, to) {
  const spans = [];
  let at = 0;
  for (const p of passages) {
    const [lo, hi] = [Math.max(from, at), Math.min(to, at + p.end - p.start)];
    if (lo <= hi) spans.push([p.start + lo - at, p.start + hi - at]);
    at += p.end - p.start;
  }
  return spans;
}

/**
 * Compares every frame of `file` with the source frame it should show, and its bursts heard with its
 * bands seen: {frames, wrong [{time, shows, should}], bursts, unsynced [...]}. A frame is right when the
 * source frame it shows is on screen in the passages within a frame (of the file's rate) of its time.
 */
function compare(file, source, window, passages) {
  const frames = readFrames(file, window);
  const step = frames.length > 1 ? (frames.at(-1).time - frames[0].time) / (frames.length - 1) : 1;
  const wrong = [];
  for (const f of frames) {
    const onScreen = ([from, to]) => f.number >= 0 && source.times[f.number] <= to + 1e-6 && (source.times[f.number + 1] ?? Infinity) > from - 1e-6;
    if (sourceSpans(passages, f.time - step, f.time + step).some(onScreen)) continue;
    const should = sourceSpans(passages, f.time, f.time)[0]?.[0];
    wrong.push({ time: +f.time.toFixed(3), shows: f.number, should: source.times.findLastIndex((t) => t <= should + 1e-6) });
  }
  // A burst well inside a passage is heard where its band is seen, and where the passages put it.
  let at = 0;
  const expected = [];
  for (const p of passages) {
    for (const b of source.bursts) if (b >= p.start + 0.15 && b + BURST <= p.end - 0.15) expected.push(at + b - p.start);
    at += p.end - p.start;
  }
  const heard = burstsHeard(file);
  const seen = frames.filter((f, k) => f.band && !frames[k - 1]?.band).map((f) => f.time);
  const near = (list, t) => list.reduce((best, x) => (Math.abs(x - t) < Math.abs(best - t) ? x : best), Infinity);
  const unsynced = [];
  const slack = step + 1024 / 48000 + 0.005;
  for (const t of expected) {
    const [sound, band] = [near(heard, t), near(seen, t)];
    if (!(Math.abs(sound - band) <= slack && Math.abs(sound - t) <= slack)) unsynced.push({ at: +t.toFixed(3), heard: +sound.toFixed(3), seen: +band.toFixed(3) });
  }
  return { frames: frames.length, wrong, bursts: expected.length, unsynced };
}

/** The passages a clip's description records, [{start, end}], and the part of the source its picture shows. */
function recorded(dataDir, project, index) {
  const desc = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', project, 'media', `clip-${String(index).padStart(2, '0')}.json`)));
  const passages = desc.segments.map((s) => ({ start: s.startSec, end: s.endSec }));
  return { passages, window: { x: desc.crop.x, y: desc.crop.y, w: desc.crop.w, h: desc.crop.h } };
}

function assertShows(t, label, result) {
  t.diagnostic(`${label}: ${result.wrong.length} of ${result.frames} frames wrong, ${result.unsynced.length} of ${result.bursts} bursts out of step`);
  assert.ok(result.frames > 0 && result.bursts > 0, `${label}: nothing to compare`);
  assert.deepEqual(result.wrong.slice(0, 8), [], `${label}: ${result.wrong.length} of ${result.frames} frames show the wrong moment`);
  assert.deepEqual(result.unsynced, [], `${label}: bursts heard apart from their band`);
}

/**
 * Makes the editor's live preview of clip 1 of `project` and checks its copy of the source, whose time is
 * the source's time less its offset; returns the offset.
 */
async function expectPreview(t, dataDir, project, source) {
  const edit = path.join(dataDir, 'preview-edit.json');
  fs.writeFileSync(edit, '{}');
  const preview = await run(['--project', project, '--edit', '1', '--preview-only', '--edit-file', edit], dataDir);
  assert.equal(preview.code, 0, preview.stderr);
  const proxy = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', project, 'media', 'clip-01.preview.json')));
  const { offsetSec } = proxy.plan.proxy;
  const whole = [{ start: offsetSec, end: offsetSec + Number(probe(proxy.source).video.duration) }];
  assertShows(t, 'preview', compare(proxy.source, source, { x: 0, y: 0, w: WIDTH, h: HEIGHT }, whole));
  return offsetSec;
}

// Frame rates, each a source of 15.3 s; the variable one runs 4 s at 25, then 10, then 60, then 30.
const RATES = [
  { name: '15 fps', parts: [[15, SECONDS]] },
  { name: '23.976 fps', parts: [[24000 / 1001, SECONDS]] },
  { name: '25 fps', parts: [[25, SECONDS]] },
  { name: '29.97 fps', parts: [[30000 / 1001, SECONDS]] },
  { name: '30 fps', parts: [[30, SECONDS]] },
  { name: '60 fps', parts: [[60, SECONDS]] },
  { name: 'variable frame rate', parts: [[25, 4], [10, 4], [60, 4], [30, SECONDS - 12]] },
  // A container without an index of its key frames, here 10 s apart: seeked well before each clip.
  { name: '25 fps in MPEG-TS', parts: [[25, SECONDS]], file: 'ts', muxer: ['-muxdelay', '0', '-muxpreload', '0'] },
];

// The passages of the two re-exports: one, and six of odd lengths and gaps, each with a burst.
const ONE_PASSAGE = [{ start: 2.718, end: 8.123 }];
const SIX_PASSAGES = [
  { start: 0.3, end: 0.9 },
  { start: 1.2, end: 2 },
  { start: 3.55, end: 4.1 },
  { start: 4.5, end: 5.3 },
  { start: 6.8, end: 7.5 },
  { start: 10.1, end: 11.7 },
];

describe('every clip shows the source frame of its moment, in step with its sound', { concurrency: 2 }, () => {
  for (const rate of RATES) {
    test(rate.name, async (t) => {
      const source = await makeSource(`${rate.name.replace(/\W+/g, '-')}.${rate.file ?? 'mp4'}`, rate.parts, rate.muxer);
      const dataDir = path.join(TMP, rate.name.replace(/\W+/g, '-'));
      const base = ['--source', source.file, '--clip-length', '5', '--language', 'de'];
      const expectClip = async (label, result, project, index) => {
        const done = assertClips(result, {});
        const { passages, window } = recorded(dataDir, project, index);
        assertShows(t, label, compare(done.clips[0].output, source, window, passages));
        return passages;
      };

      await expectClip('clips', await run([...base, '--project', 'clips', '--clips', '1'], dataDir), 'clips', 1);
      await expectClip('more', await run(['--project', 'clips', '--more', '1'], dataDir), 'clips', 2);
      for (const [label, passages] of [['re-export, one passage', ONE_PASSAGE], ['re-export, six passages', SIX_PASSAGES]]) {
        const edit = path.join(dataDir, 'edit.json');
        const draft = { version: 1, segments: passages };
        fs.writeFileSync(edit, JSON.stringify({ startSec: passages[0].start, endSec: passages.at(-1).end, draft }));
        const kept = await expectClip(label, await run(['--project', 'clips', '--edit', '1', '--edit-file', edit], dataDir), 'clips', 1);
        assert.deepEqual(kept, passages);
      }
      await expectPreview(t, dataDir, 'clips', source);

      const cleaned = await expectClip('clean-up', await run([...base, '--project', 'cleanup', '--cleanup'], dataDir), 'cleanup', 1);
      assert.ok(cleaned.length > 2, `the clean-up keeps ${cleaned.length} passage(s)`);
      await expectClip('passage', await run([...base, '--project', 'passage', '--passage', '--from', '1.234', '--to', '7.777'], dataDir), 'passage', 1);
    });
  }
});

test('a passage far into a long source, and the preview\'s copy of the minute around it', async (t) => {
  const source = await makeSource('long.mp4', [[25, 75]]);
  const dataDir = path.join(TMP, 'long');
  const done = assertClips(await run(['--source', source.file, '--language', 'de', '--project', 'long', '--passage', '--from', '66.6', '--to', '71.9'], dataDir), {});
  const { passages, window } = recorded(dataDir, 'long', 1);
  assertShows(t, 'passage', compare(done.clips[0].output, source, window, passages));
  const offset = await expectPreview(t, dataDir, 'long', source);
  assert.ok(offset > 5, `the copy starts at ${offset} s`);
});

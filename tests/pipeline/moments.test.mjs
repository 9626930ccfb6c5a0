// Choice of moments and the sources that used to go wrong, each on a small video made by ffmpeg.
// Run with: node --test tests/pipeline/moments.test.mjs

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { analyseRange, keyFramePieces, soundsWithoutSpeech } from '../../runtime/pipeline/analysis.mjs';
import { placingOrder, snapMoment, snapToPauses } from '../../runtime/pipeline/moments.mjs';

const SCRIPT = fileURLToPath(new URL('../../runtime/pipeline/pipeline.mjs', import.meta.url));
const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-moments-'));
after(() => fs.rmSync(TMP, { recursive: true, force: true }));

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);
}

/** A test picture of `seconds` with a tone whose volume is `volume` (an ffmpeg expression of t). */
function makeVideo(name, seconds, volume, { audioSeconds = seconds } = {}) {
  const file = path.join(TMP, name);
  ffmpeg('-f', 'lavfi', '-i', `testsrc=duration=${seconds}:size=640x360:rate=25`, '-f', 'lavfi',
    '-i', `sine=frequency=300:duration=${audioSeconds},volume='${volume}':eval=frame`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', file);
  return file;
}

function runPipeline(args) {
  const dataDir = path.join(TMP, 'data');
  const result = spawnSync(process.execPath, [SCRIPT, ...args], { env: { ...process.env, DESKTOP_DATA_DIR: dataDir }, encoding: 'utf8' });
  const events = result.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const project = args[args.indexOf('--project') + 1];
  const media = path.join(dataDir, 'projects', project, 'media');
  const description = (n) => JSON.parse(fs.readFileSync(path.join(media, `clip-0${n}.json`)));
  return { code: result.status, events, stderr: result.stderr, media, description, done: events.find((e) => e.type === 'done') };
}

const duration = (file) => Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file]));

describe('clean-up', () => {
  // Sound, a 3-s silence from 10 to 13 s, sound again, and a silence over the last 3 s.
  const volume = 'if(between(t,10,13)+gte(t,37),0,0.5)';

  test('keeps the whole video without its silences, whatever the length key, and drops the silent tail', () => {
    const src = makeVideo('cleanup.mp4', 40, volume);
    for (const key of ['auto', 'short', '20']) {
      const run = runPipeline(['--source', src, '--project', `clean-${key}`, '--clips', '1', '--clip-length', key, '--cleanup']);
      assert.equal(run.code, 0, run.stderr);
      const segments = run.description(1).segments;
      assert.equal(segments.length, 2, `${key}: ${JSON.stringify(segments)}`);
      assert.ok(segments[0].startSec < 0.5 && Math.abs(segments[0].endSec - 10.2) < 0.3, JSON.stringify(segments));
      assert.ok(Math.abs(segments[1].startSec - 12.8) < 0.3 && Math.abs(segments[1].endSec - 37.2) < 0.3, JSON.stringify(segments));
      const kept = segments.reduce((a, s) => a + s.endSec - s.startSec, 0);
      assert.ok(Math.abs(duration(run.done.clips[0].output) - kept) < 0.3);
    }
  });

  test('silence at the start and the end goes, however many passages are left', () => {
    // A sound whose loudness rises and falls as speech does, between silences at both ends.
    const cases = [
      { name: 'one passage between 5-s silences', seconds: 40, volume: 'if(between(t,5,35),0.3+0.2*sin(7*t),0)', passages: [[5, 35]] },
      { name: 'a 90-s silent lead-in', seconds: 110, volume: 'if(gte(t,90),0.3+0.2*sin(7*t),0)', passages: [[90, 110]] },
      { name: 'two passages between silences', seconds: 40, volume: 'if(between(t,4,15)+between(t,20,33),0.3+0.2*sin(7*t),0)', passages: [[4, 15], [20, 33]] },
    ];
    for (const c of cases) {
      const src = makeVideo(`ends-${c.seconds}-${c.passages.length}.mp4`, c.seconds, c.volume);
      const run = runPipeline(['--source', src, '--project', `ends-${c.seconds}-${c.passages.length}`, '--clips', '1', '--cleanup']);
      assert.equal(run.code, 0, run.stderr);
      const [clip] = run.done.clips;
      const description = run.description(1);
      const kept = description.segments?.map((s) => [s.startSec, s.endSec]) ?? [[description.startSec, description.endSec]];
      assert.equal(kept.length, c.passages.length, `${c.name}: ${JSON.stringify(kept)}`);
      kept.forEach(([from, to], k) => {
        assert.ok(Math.abs(from - c.passages[k][0]) < 0.4 && Math.abs(to - c.passages[k][1]) < 0.4, `${c.name}: ${JSON.stringify(kept)}`);
      });
      assert.deepEqual([clip.startSec, clip.endSec], [kept[0][0], kept.at(-1)[1]], c.name);
      const length = duration(clip.output);
      const sound = c.passages.reduce((a, [from, to]) => a + to - from, 0);
      assert.ok(Math.abs(length - sound) < 1, `${c.name}: the clip lasts ${length} s for ${sound} s of sound`);
      // What the user hears: no silent stretch at either end of the clip.
      const silences = silencesOf(clip.output);
      assert.ok(!silences.some((s) => s.start < 0.1 || s.end > length - 0.1), `${c.name}: silences ${JSON.stringify(silences)} in ${length} s`);
    }
  });
});

/** The silent stretches (below -50 dB, over half a second) of a file's sound, in seconds. */
function silencesOf(file) {
  const { stderr } = spawnSync('ffmpeg', ['-hide_banner', '-i', file, '-map', '0:a:0', '-af', 'silencedetect=n=-50dB:d=0.5', '-f', 'null', '-'], { encoding: 'utf8' });
  const starts = [...stderr.matchAll(/silence_start: (-?[\d.]+)/g)].map((m) => Number(m[1]));
  const ends = [...stderr.matchAll(/silence_end: ([\d.]+)/g)].map((m) => Number(m[1]));
  return starts.map((start, k) => ({ start, end: ends[k] ?? Infinity }));
}

describe('how many clips', () => {
  test('moments below the video\'s ordinary run are not kept, and the notice says why', () => {
    // Loud for the first 20 s, nearly silent for the last 20 s.
    const src = makeVideo('half.mp4', 40, 'if(lt(t,20),0.8,0.01)');
    const run = runPipeline(['--source', src, '--project', 'half', '--clips', '6', '--clip-length', '5']);
    assert.equal(run.code, 0, run.stderr);
    const clips = run.done.clips;
    // The loud 20 s hold three or four 5-s clips, depending on where the best one falls.
    assert.ok(clips.length >= 3 && clips.length <= 4, JSON.stringify(clips.map((c) => [c.startSec, c.endSec])));
    assert.ok(clips.every((c) => c.endSec <= 20.5), JSON.stringify(clips.map((c) => [c.startSec, c.endSec])));
    assert.deepEqual(run.events.find((e) => e.code === 'fewer_clips'), { type: 'notice', code: 'fewer_clips', requested: 6, planned: clips.length, reason: 'few_moments' });
  });

  test('three clips of 15 to 30 s from a 10-s video: one clip, and the notice says the video is too short', () => {
    const src = makeVideo('ten.mp4', 10, '0.5');
    const run = runPipeline(['--source', src, '--project', 'ten', '--clips', '3', '--clip-length', 'short']);
    assert.equal(run.code, 0, run.stderr);
    assert.equal(run.done.clips.length, 1);
    assert.deepEqual(run.events.find((e) => e.code === 'fewer_clips'), { type: 'notice', code: 'fewer_clips', requested: 3, planned: 1, reason: 'no_room' });
  });
});

describe('awkward sources', () => {
  test('a video track shorter than the sound: clips stay where both are, and every clip is made', () => {
    const src = makeVideo('short-picture.mp4', 8, '0.5', { audioSeconds: 16 });
    const run = runPipeline(['--source', src, '--project', 'shortpic', '--clips', '2', '--clip-length', '5']);
    assert.equal(run.code, 0, run.stderr);
    assert.equal(run.events.filter((e) => e.type === 'clip-failed').length, 0);
    for (const clip of run.done.clips) {
      assert.ok(clip.endSec <= 8.05, JSON.stringify(clip));
      assert.ok(fs.existsSync(clip.thumbnail));
    }
  });

  test('a truncated file is named as damaged; what can be read still gives a clip', () => {
    const whole = makeVideo('whole.mp4', 30, '0.5');
    const fast = path.join(TMP, 'fast.mp4');
    ffmpeg('-i', whole, '-c', 'copy', '-movflags', '+faststart', fast);
    const cut = path.join(TMP, 'cut.mp4');
    const bytes = fs.readFileSync(fast);
    fs.writeFileSync(cut, bytes.subarray(0, Math.floor(bytes.length * 0.5)));
    const run = runPipeline(['--source', cut, '--project', 'cut', '--clips', '1', '--clip-length', '5']);
    assert.equal(run.code, 0, run.stderr);
    assert.equal(run.events.filter((e) => e.code === 'source_damaged').length, 1);
    const [clip] = run.done.clips;
    assert.ok(clip.endSec < 20, JSON.stringify(clip));

    // Cut before its index, the file cannot be read at all: the error says it is damaged.
    const slow = path.join(TMP, 'slow.mp4');
    ffmpeg('-i', whole, '-c', 'copy', slow);
    const head = path.join(TMP, 'head.mp4');
    fs.writeFileSync(head, fs.readFileSync(slow).subarray(0, 20000));
    const broken = runPipeline(['--source', head, '--project', 'head', '--clips', '1', '--clip-length', '5']);
    assert.equal(broken.code, 1);
    assert.equal(broken.events.find((e) => e.type === 'error')?.code, 'source_damaged');
  });
});

describe('moments placed one at a time', () => {
  // Pauses every 0.7-2.3 s over two minutes, some long, from a fixed sequence.
  const points = [];
  for (let t = 1, k = 0; t < 120; k++) {
    const gap = [0.2, 0.4, 1.6, 0.3, 0.8][k % 5];
    points.push({ t: Math.round(t * 1000) / 1000, gap });
    t += 0.7 + ((k * 7) % 17) / 10;
  }
  const length = { min: 10, target: 20, max: 20 };
  const limits = (m) => ({ lo: Math.max(0, Math.floor(m.start) - 3), hi: Math.min(120, Math.floor(m.start) + 26) });
  const cases = [
    { name: 'far apart', starts: [5, 40, 75], alone: [true, true, true] },
    { name: 'one right after another', starts: [10, 31, 70], alone: [true, false, true] },
    { name: 'back to back', starts: [20, 40, 60, 80], alone: [true, false, false, false] },
  ];

  test('give what placing them all at once gives, those alone in any order', () => {
    for (const { name, starts, alone } of cases) {
      const make = () => starts.map((start) => ({ start, end: start + length.target }));
      const expected = snapToPauses(make(), points, length, limits);
      const moments = make();
      const order = placingOrder(moments, length, limits);
      assert.deepEqual(order.alone, alone, name);
      // Those placed alone first, the last one first, then the others in time order.
      for (let k = order.ordered.length - 1; k >= 0; k--) if (order.alone[k]) snapMoment(order.ordered[k], order.ordered[k + 1], -Infinity, points, length, limits);
      order.ordered.forEach((m, k) => {
        if (!order.alone[k]) snapMoment(m, order.ordered[k + 1], order.ordered[k - 1].end, points, length, limits);
      });
      assert.deepEqual(moments, expected, name);
    }
  });

  test('a moment that is not alone needs the end of the one before it', () => {
    // The first moment ends on a pause the second would otherwise start before.
    const make = () => [{ start: 10, end: 30 }, { start: 31, end: 51 }];
    const near = [{ t: 10, gap: 1.6, use: 'start' }, { t: 29, gap: 1.6, use: 'start' }, { t: 29.8, gap: 1.6, use: 'end' }, { t: 49, gap: 1.6 }];
    const together = snapToPauses(make(), near, length, limits);
    assert.deepEqual(together.map((m) => [m.start, m.end]), [[10, 29.8], [31, 49]]);
    assert.deepEqual(placingOrder(make(), length, limits).alone, [true, false]);
    const [, second] = make();
    snapMoment(second, undefined, -Infinity, near, length, limits);
    assert.equal(second.start, 29, 'placed without the end before it, it starts inside the first clip');
  });
});

describe('speech told from the loudness', () => {
  // Mean squares of 100-ms blocks: a level in dB below full scale.
  const level = (db) => Math.pow(10, db / 10) * 32768 * 32768;
  // A source of 60 s: a talk-like first half (words of 0.3 s at -20 dB, pauses at -55 dB), then 10 s of a
  // steady tone at -18 dB, then 20 s of silence.
  const blocks = Float64Array.from({ length: 600 }, (_, b) => (b < 300 ? (b % 5 < 3 ? level(-20) : level(-55)) : b < 400 ? level(-18 + 0.5 * Math.sin(b)) : 0));
  const analysis = { start: 0, length: 60, blocks };

  test('a span of silence or of a steady sound is not speech; speech, a mix or too little known is', () => {
    const cases = [
      [{ start: 35, end: 39 }, true, 'a steady tone'],
      [{ start: 45, end: 59 }, true, 'silence'],
      [{ start: 2, end: 28 }, false, 'speech'],
      [{ start: 25, end: 36 }, false, 'speech then the tone'],
      [{ start: 38, end: 44 }, false, 'the tone, then silence'],
      [{ start: 35, end: 35.5 }, false, 'half a second'],
      [{ start: 58, end: 70 }, true, 'silence up to the end of what was analysed'],
    ];
    for (const [span, expected, what] of cases) assert.equal(soundsWithoutSpeech(analysis, span), expected, what);
    assert.equal(soundsWithoutSpeech({ start: 0, length: 60, blocks: null }, { start: 0, end: 60 }), false, 'no sound track measured');
  });
});

describe('scene changes of a long source', () => {
  test('read in pieces side by side, they are those of one pass, a cut where two pieces meet included', async () => {
    // Plain colours changing at 100, 320 and 500 s, a key frame every 2 s: with eight cores the key
    // frames are read in two pieces, the second from 320 s.
    const file = path.join(TMP, 'long.mp4');
    const colours = [['red', 100], ['blue', 220], ['green', 180], ['white', 140]];
    const inputs = colours.flatMap(([c, d]) => ['-f', 'lavfi', '-i', `color=c=${c}:size=64x36:rate=5:duration=${d}`]);
    ffmpeg(...inputs, '-filter_complex', `${colours.map((_, k) => `[${k}:v]`).join('')}concat=n=${colours.length}:v=1:a=0[v]`, '-map', '[v]',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '10', '-pix_fmt', 'yuv420p', file);
    const range = { start: 0, end: 640 };
    assert.deepEqual(keyFramePieces(range, 8), [{ start: 0, end: 320 }, { start: 320, end: 640 }]);
    assert.deepEqual(keyFramePieces(range, 2), [range]);
    const analyse = (cores) => analyseRange({ ffmpeg: 'ffmpeg' }, file, { hasAudio: false }, range, () => {}, { cores });
    const [whole, pieces] = [await analyse(1), await analyse(8)];
    assert.deepEqual(whole.scenes.map(Math.round), [100, 320, 500]);
    assert.deepEqual(pieces.scenes, whole.scenes);
    assert.deepEqual(pieces.keys, whole.keys);
    assert.equal(whole.keys.length, 320);
    assert.equal(pieces.damaged, false);
  });

  test('key frames are placed to the frame past a thousand seconds', async () => {
    // A key frame every 301 frames at 30 a second: 1003.3333 s is the hundredth, which ffmpeg's own
    // printed time gives as 1003.33, before the frame (a seek there would land ten seconds earlier).
    const file = path.join(TMP, 'thousand.mp4');
    ffmpeg('-f', 'lavfi', '-i', 'color=c=gray:size=32x32:rate=30:duration=1010', '-c:v', 'libx264', '-preset', 'ultrafast',
      '-g', '301', '-keyint_min', '301', '-sc_threshold', '0', '-pix_fmt', 'yuv420p', file);
    const analysis = await analyseRange({ ffmpeg: 'ffmpeg' }, file, { hasAudio: false }, { start: 0, end: 1010 }, () => {}, { cores: 1 });
    assert.equal(analysis.keys.length, 101);
    analysis.keys.forEach((t, k) => assert.ok(Math.abs(t - (301 * k) / 30) < 1e-6, `key frame ${k} at ${t} s`));
  });
});

// Sources of many shapes through the real pipeline script: sizes, orientations, frame rates, containers,
// with and without sound. Every clip must come out 9:16 (1080x1920 from 1080 lines up, else 720x1280),
// H.264 with AAC when the source has sound, as long as the clip's recorded length. Sources that cannot
// be read must fail with the source's own code, never with an encoder's message.
// Run with: node --test tests/pipeline/shapes.test.mjs

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { AAC, assertClips, ffmpeg, H264, probe, run } from './clip-run.mjs';

const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-shapes-'));
after(() => fs.rmSync(TMP, { recursive: true, force: true }));

/** A tone silent for 1.2 s in every 4 s, so that a clean-up cuts the video into passages. */
const tone = (seconds) => ['-f', 'lavfi', '-i', `sine=frequency=300:duration=${seconds},volume='if(lt(mod(t,4),2.8),0.8,0)':eval=frame`];

/**
 * A test picture of `size` at `rate` for `seconds` with the tone, or without sound (`silent`), written as
 * `name`. `encode` replaces the H.264 yuv420p picture encoding, `picture` adds filters to the picture.
 */
async function makeSource(name, { size, rate = 25, seconds = 8, silent = false, encode = [...H264, '-pix_fmt', 'yuv420p'], audio = AAC, picture }) {
  const file = path.join(TMP, name);
  const video = ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=${rate}:duration=${seconds}`];
  const filters = picture ? ['-vf', picture] : [];
  await ffmpeg(...video, ...(silent ? [] : tone(seconds)), ...filters, ...encode, ...(silent ? [] : [...audio, '-shortest']), file);
  return file;
}

// Each shape is made into clips and cleaned up (the clean-up joins passages: every passage edge is a cut
// in the picture's frames); `passage` cuts one more passage from the source.
const SHAPES = [
  { name: '240 lines', source: () => makeSource('240.mp4', { size: '426x240' }) },
  { name: '4K', full: true, source: () => makeSource('4k.mp4', { size: '3840x2160', rate: 30, seconds: 2.5 }) },
  { name: 'portrait 720x1280', source: () => makeSource('portrait.mp4', { size: '720x1280', rate: 30 }) },
  { name: 'square', source: () => makeSource('square.mp4', { size: '720x720' }) },
  { name: '4:3 at 15 fps', source: () => makeSource('four-three.mp4', { size: '640x480', rate: 15 }) },
  // A DVD or camcorder picture: 720x576 stored, shown 16:9 (each pixel 64:45 as wide as tall).
  { name: 'pixels wider than tall (720x576 shown 16:9)', source: () => makeSource('anamorphic.mp4', { size: '720x576', picture: 'setsar=64/45' }) },
  // libx264 takes sizes that are not even only without chroma subsampling.
  { name: 'odd size 641x359 (4:4:4)', source: () => makeSource('odd.mp4', { size: '640x360', picture: 'scale=641:359', encode: [...H264, '-pix_fmt', 'yuv444p'] }) },
  {
    name: 'phone video turned a quarter (rotation 90)',
    source: async () => {
      const file = path.join(TMP, 'turned.mp4');
      await ffmpeg('-i', await makeSource('upright.mp4', { size: '640x360', rate: 30 }), '-c', 'copy', '-metadata:s:v:0', 'rotate=90', file);
      return file;
    },
  },
  { name: '60 fps', source: () => makeSource('60fps.mp4', { size: '640x360', rate: 60 }) },
  {
    name: 'variable frame rate',
    source: async () => {
      const file = path.join(TMP, 'vfr.mp4');
      const parts = [25, 10, 60].flatMap((rate) => ['-f', 'lavfi', '-i', `testsrc2=size=640x360:rate=${rate}:duration=3`]);
      const join = '[0:v]settb=1/1000[a];[1:v]settb=1/1000[b];[2:v]settb=1/1000[c];[a][b][c]concat=n=3:v=1:a=0[v]';
      await ffmpeg(...parts, ...tone(9), '-filter_complex', join, '-map', '[v]', '-map', '3:a', '-fps_mode', 'vfr', ...H264, '-pix_fmt', 'yuv420p', ...AAC, '-shortest', file);
      return file;
    },
  },
  { name: 'no sound', sound: false, source: () => makeSource('silent.mp4', { size: '640x360', silent: true }) },
  { name: '3 s long', source: () => makeSource('short.mp4', { size: '640x360', seconds: 3 }) },
  {
    name: 'WebM (VP9 + Opus)',
    source: () => makeSource('clip.webm', { size: '640x360', encode: ['-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '200k'], audio: ['-c:a', 'libopus', '-b:a', '32k'] }),
  },
  // MPEG-TS has no index: a seek lands on a packet and the picture starts at the next key frame, here
  // 10 s apart (x264's default), so a passage from 11 s needs the source seeked well before it.
  { name: 'MPEG-TS, key frames 10 s apart', passage: ['11', '13.5'], source: () => makeSource('stream.ts', { size: '640x360', seconds: 14 }) },
  // What recent phones record: HEVC in 10 bits, HDR (HLG) colours, in a QuickTime file.
  {
    name: 'phone HEVC 10-bit HDR (.mov)',
    source: () =>
      makeSource('phone.mov', {
        size: '640x360',
        rate: 30,
        encode: ['-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error', '-pix_fmt', 'yuv420p10le', '-color_primaries', 'bt2020', '-color_trc', 'arib-std-b67', '-colorspace', 'bt2020nc', '-tag:v', 'hvc1'],
      }),
  },
  // A DVD's or a camcorder's picture: two fields a frame, in an MPEG program stream.
  { name: 'interlaced 576i MPEG-2 (.mpg)', passage: ['2', '5'], source: () => interlacedSource('dvd.mpg', 'testsrc2=size=720x576:rate=50:duration=6', ['-c:v', 'mpeg2video', '-b:v', '3M'], ['-c:a', 'mp2']) },
];

/**
 * An interlaced source at 25 frames (50 fields) a second: `picture`, a lavfi graph of 6 s at 50 frames a
 * second, woven two frames into one (top field first), then encoded with `encode`, with the tone.
 */
async function interlacedSource(name, picture, encode, audio = AAC) {
  const file = path.join(TMP, name);
  const weave = 'format=yuv420p,tinterlace=mode=interleave_top,setfield=tff';
  await ffmpeg('-f', 'lavfi', '-i', picture, ...tone(6), '-vf', weave, ...encode, '-flags', '+ildct+ilme', ...audio, '-shortest', file);
  return file;
}

describe('source shapes', { concurrency: 2 }, () => {
  for (const shape of SHAPES) {
    test(shape.name, async () => {
      const src = await shape.source();
      const dataDir = path.join(TMP, shape.name.replace(/\W+/g, '-'));
      const expect = { full: shape.full, sound: shape.sound !== false };
      const base = ['--source', src, '--clip-length', '5', '--language', 'de'];

      const clips = assertClips(await run([...base, '--project', 'clips', '--clips', '1'], dataDir), expect);
      assert.equal(clips.clips.length, 1);

      const cleaned = assertClips(await run([...base, '--project', 'cleanup', '--cleanup'], dataDir), expect);
      const description = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'cleanup', 'media', 'clip-01.json')));
      const sourceLength = Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', src]));
      if (expect.sound && sourceLength > 4) assert.ok(description.segments.length > 1, 'the silences are cut out');
      else assert.ok(Math.abs(cleaned.clips[0].duration - sourceLength) < 0.1, 'without silences to cut the whole source is kept');

      if (shape.passage) {
        const [from, to] = shape.passage;
        const passage = assertClips(await run([...base, '--project', 'passage', '--passage', '--from', from, '--to', to], dataDir), expect);
        assert.equal(passage.clips[0].duration, Number(to) - Number(from));
      }
    });
  }
});

test('a picture whose pixels are wider than tall keeps its proportions in the clip', async () => {
  // A disc 300 pixels high and 211 wide as stored, round as shown (pixels 64:45): in the clip it must be
  // as wide as it is high.
  const src = path.join(TMP, 'disc.mp4');
  const disc = "geq=lum='if(lt(pow((X-360)*64/45\\,2)+pow(Y-288\\,2)\\,22500)\\,255\\,0)'";
  await ffmpeg('-f', 'lavfi', '-i', `color=black:size=720x576:rate=25:duration=6,format=gray,${disc}`, ...tone(6), '-vf', 'setsar=64/45,format=yuv420p', ...H264, ...AAC, '-shortest', src);
  const dataDir = path.join(TMP, 'disc');
  const done = assertClips(await run(['--source', src, '--clip-length', '5', '--language', 'de', '--project', 'disc', '--clips', '1'], dataDir), {});
  const frame = grayFrameAt(done.clips[0].output, 0);
  const [width, height] = [720, 1280];
  let [left, right, top, bottom] = [width, -1, height, -1];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (frame[y * width + x] < 128) continue;
      [left, right, top, bottom] = [Math.min(left, x), Math.max(right, x), Math.min(top, y), Math.max(bottom, y)];
    }
  }
  const [w, h] = [right - left + 1, bottom - top + 1];
  assert.ok(h > 500 && Math.abs(w / h - 1) < 0.03, `the disc is ${w}x${h} in the clip`);
});

test('an interlaced source comes out in whole frames, in the clip and in the editor\'s preview', async () => {
  // A white bar crossing a black picture at 12 pixels a field: where the two fields of a frame are shown
  // together, every other line of its edges lies 12 pixels apart (a comb).
  const bar = "color=black:size=720x576:rate=50:duration=6[bg];color=white:size=120x400:rate=50[bar];[bg][bar]overlay=x='mod(t*600,600)':y=88:shortest=1";
  const src = await interlacedSource('bar.mp4', bar, [...H264.slice(0, 4), '-crf', '20', '-x264-params', 'tff=1']);
  assert.equal(probe(src).video.field_order, 'tt');
  const dataDir = path.join(TMP, 'interlaced');
  const done = assertClips(await run(['--source', src, '--clip-length', '5', '--language', 'de', '--project', 'bar', '--clips', '1'], dataDir), {});
  const edit = path.join(TMP, 'interlaced-edit.json');
  fs.writeFileSync(edit, '{}');
  const { code, stderr } = await run(['--project', 'bar', '--edit', '1', '--preview-only', '--edit-file', edit], dataDir);
  assert.equal(code, 0, stderr);
  const proxy = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'bar', 'media', 'clip-01.preview.json'))).source;
  for (const file of [done.clips[0].output, proxy]) {
    for (const at of [0.3, 1.3, 2.5]) {
      const { comb, edges } = combOf(file, at);
      assert.ok(edges > 500, `the bar is in the picture of ${path.basename(file)} at ${at} s`);
      assert.ok(comb < edges / 50, `${comb} of the ${edges} edge pixels of ${path.basename(file)} at ${at} s are combed`);
    }
  }
});

test('a sound track that starts after the picture keeps its place, in the clean-up\'s cuts and in the clip', async () => {
  // The tone (on 2.8 s of every 4) starts 1 s after the picture: it is heard from 1 to 3.8 s and from 5 to 7.8 s.
  const src = path.join(TMP, 'late-sound.mp4');
  await ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=9', '-itsoffset', '1', ...tone(8), ...H264, '-pix_fmt', 'yuv420p', ...AAC, src);
  assert.ok(Math.abs(Number(probe(src).audio.start_time) - 1) < 0.05, 'the sound starts 1 s in');
  const dataDir = path.join(TMP, 'late-sound');
  const base = ['--source', src, '--clip-length', '5', '--language', 'de'];

  assertClips(await run([...base, '--project', 'cleanup', '--cleanup'], dataDir), {});
  const { segments } = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'cleanup', 'media', 'clip-01.json')));
  const kept = segments.map((s) => [s.startSec, s.endSec]);
  assert.equal(kept.length, 2, JSON.stringify(kept));
  [[1, 3.8], [5, 7.8]].forEach(([from, to], k) => {
    assert.ok(Math.abs(kept[k][0] - from) < 0.5 && Math.abs(kept[k][1] - to) < 0.5, `kept ${JSON.stringify(kept)}, the tone is heard ${from}–${to} s`);
  });

  const passage = assertClips(await run([...base, '--project', 'passage', '--passage', '--from', '0', '--to', '7'], dataDir), {});
  assert.ok(Math.abs(firstSoundIn(passage.clips[0].output) - 1) < 0.06, `the clip's sound starts at ${firstSoundIn(passage.clips[0].output)} s`);
});

test('a picture that starts after the sound is cleaned up whole and stays beside its sound', async () => {
  // A white frame at 3 s and a beep at 3 s, the picture starting 1 s after the sound (its first frame at 1 s).
  const [picture, sound, src] = ['late-picture.mp4', 'late-picture.m4a', 'late-picture-source.mp4'].map((name) => path.join(TMP, name));
  await ffmpeg('-f', 'lavfi', '-i', "color=black:size=640x360:rate=25:duration=8,drawbox=color=white:t=fill:enable='between(t,2,2.2)'", ...H264, '-pix_fmt', 'yuv420p', picture);
  await ffmpeg('-f', 'lavfi', '-i', "sine=frequency=1000:duration=9,volume='between(t,3,3.2)':eval=frame", ...AAC, sound);
  await ffmpeg('-itsoffset', '1', '-i', picture, '-i', sound, '-map', '0:v', '-map', '1:a', '-c', 'copy', src);
  assert.ok(Math.abs(Number(probe(src).video.start_time) - 1) < 0.05, 'the picture starts 1 s in');
  const dataDir = path.join(TMP, 'late-picture');
  const base = ['--source', src, '--clip-length', '5', '--language', 'de'];

  assertClips(await run([...base, '--project', 'cleanup', '--cleanup'], dataDir), {});
  const passage = assertClips(await run([...base, '--project', 'passage', '--passage', '--from', '0.5', '--to', '6.5'], dataDir), {});
  const [flash, beep] = [firstFlashIn(passage.clips[0].output), firstSoundIn(passage.clips[0].output)];
  assert.ok(Math.abs(flash - 2.5) < 0.06 && Math.abs(beep - 2.5) < 0.06, `the white frame at ${flash} s, the beep at ${beep} s`);
});

test('a still picture at one frame a second is made into clips whose titles show at their time', async () => {
  // A podcast's video: a black picture at one frame a second. A title from 1.3 to 1.7 s of the clip falls
  // between two of its frames: at the source's rate the clip would never show it.
  const src = path.join(TMP, 'still.mp4');
  await ffmpeg('-f', 'lavfi', '-i', 'color=black:size=640x360:rate=1:duration=10', ...tone(10), ...H264, '-pix_fmt', 'yuv420p', ...AAC, '-shortest', src);
  const dataDir = path.join(TMP, 'still');
  const base = ['--source', src, '--clip-length', '5', '--language', 'de', '--project', 'still'];
  assertClips(await run([...base, '--clips', '1'], dataDir), {});
  const edit = path.join(TMP, 'still-edit.json');
  const draft = { version: 3, segments: [{ start: 1, end: 6 }], titles: [{ text: 'Le titre', start: 1.3, end: 1.7, position: 'top' }] };
  fs.writeFileSync(edit, JSON.stringify({ startSec: 1, endSec: 6, draft }));
  const done = assertClips(await run(['--project', 'still', '--edit', '1', '--edit-file', edit], dataDir), {});
  const file = done.clips[0].output;
  assert.equal(probe(file).video.r_frame_rate, '24/1');
  const lit = (at) => {
    const frame = grayFrameAt(file, at);
    return frame.subarray(0, frame.length * 0.3).filter((v) => v > 128).length;
  };
  assert.ok(lit(1.5) > 500, `the title is not drawn at 1.5 s (${lit(1.5)} light pixels)`);
  assert.equal(lit(2.5), 0, 'the title stays past its end');
});

/** The grey levels of the picture of `file` at `at` seconds, a byte a pixel, line after line. */
function grayFrameAt(file, at) {
  return execFileSync('ffmpeg', ['-v', 'error', '-ss', String(at), '-i', file, '-frames:v', '1', '-vf', 'format=gray', '-f', 'rawvideo', 'pipe:1'], { maxBuffer: 4e6 });
}

/** The time in seconds of the first frame of `file` lighter than mid-grey. */
function firstFlashIn(file) {
  const [num, den] = probe(file).video.r_frame_rate.split('/').map(Number);
  const frames = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', 'scale=16:16,format=gray', '-f', 'rawvideo', 'pipe:1'], { maxBuffer: 1e7 });
  for (let k = 0; (k + 1) * 256 <= frames.length; k++) {
    if (frames.subarray(k * 256, (k + 1) * 256).reduce((sum, v) => sum + v, 0) > 128 * 256) return (k * den) / num;
  }
  return undefined;
}

/** The time in seconds of the first 10 ms of `file`'s sound louder than a whisper. */
function firstSoundIn(file) {
  const rate = 8000;
  const pcm = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-af', 'aresample=async=1:first_pts=0', '-ac', '1', '-ar', String(rate), '-f', 's16le', 'pipe:1'], { maxBuffer: 1e7 });
  const samples = new Int16Array(pcm.buffer, pcm.byteOffset, pcm.length >> 1);
  const step = rate / 100;
  for (let k = 0; k + step <= samples.length; k += step) {
    if (samples.subarray(k, k + step).some((x) => Math.abs(x) > 1000)) return k / rate;
  }
  return undefined;
}

/**
 * The picture of `file` at `at` seconds: its edge pixels (more than 40 grey levels from the line above or
 * below) and, of them, the combed ones (lighter, or darker, than both the lines above and below it).
 */
function combOf(file, at) {
  const { width, height } = probe(file).video;
  const frame = grayFrameAt(file, at);
  let [comb, edges] = [0, 0];
  for (let y = 1; y < height - 1; y++) {
    for (let x = 0; x < width; x++) {
      const [up, down] = [frame[y * width + x] - frame[(y - 1) * width + x], frame[y * width + x] - frame[(y + 1) * width + x]];
      if (Math.abs(up) > 40 || Math.abs(down) > 40) edges++;
      if (up * down > 0 && Math.abs(up) > 40 && Math.abs(down) > 40) comb++;
    }
  }
  return { comb, edges };
}

describe('sources that cannot be read', () => {
  const cases = [
    { name: 'random bytes named .mp4', code: 'source_unreadable', file: () => writeFile('random.mp4', Buffer.from(Array.from({ length: 65536 }, (_, k) => (k * 7919 + 13) % 251))) },
    { name: 'a text file named .mp4', code: 'source_unreadable', file: () => writeFile('text.mp4', 'not a video\n') },
    // The index (moov) of an MP4 written the usual way comes last: cut short, nothing can be read.
    { name: 'an MP4 cut before its index', code: 'source_damaged', file: () => cutShort('noindex.mp4', [], 0.5) },
  ];
  for (const c of cases) {
    test(`${c.name}: ${c.code}`, async () => {
      const { code, events } = await run(['--source', await c.file(), '--project', 'bad', '--clips', '1', '--clip-length', '5', '--language', 'de'], path.join(TMP, 'bad'));
      assert.equal(code, 1);
      assert.deepEqual(events.filter((e) => e.type === 'error').map((e) => e.code), [c.code]);
    });
  }

  test('a passage past the point where an MP4 breaks off fails as damaged, not as an encoder failure', async () => {
    // Index first: the source opens, and its picture breaks off about halfway through.
    const src = await cutShort('broken.mp4', ['-movflags', '+faststart'], 0.5);
    const dataDir = path.join(TMP, 'broken');
    const { code, events } = await run(['--source', src, '--project', 'p', '--passage', '--from', '1', '--to', '7', '--language', 'de'], dataDir);
    assert.equal(code, 1);
    assert.deepEqual(events.filter((e) => e.type === 'clip-failed').map((e) => e.code), ['source_damaged']);
    assert.equal(events.find((e) => e.type === 'done')?.error, 'source_damaged');
  });
});

function writeFile(name, data) {
  const file = path.join(TMP, name);
  fs.writeFileSync(file, data);
  return file;
}

/** An 8-s MP4 (made with `movflags`) keeping only the first `share` of its bytes. */
async function cutShort(name, movflags, share) {
  const whole = path.join(TMP, `whole-${name}`);
  await ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=8', ...tone(8), ...H264, '-pix_fmt', 'yuv420p', ...AAC, '-shortest', ...movflags, whole);
  const data = fs.readFileSync(whole);
  return writeFile(name, data.subarray(0, Math.floor(data.length * share)));
}

// Framing that follows a face: a photo from opencv-doc moved from left to right over a wide
// picture; the clip's crop must keep the face in the picture all along.
// Run with: TROVALEX_FACES_BIN=build-test/tools/faces/trovalex-faces node --test tests/pipeline/framing.test.mjs

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { cropPath, cropXExpression, findPicture, mainFaceTrack, parseFaceLines } from '../../runtime/pipeline/faces.mjs';
import { facePieces, facesAhead, findFaces } from '../../runtime/pipeline/framing.mjs';
import { probeSource, resolveTools } from '../../runtime/pipeline/probe.mjs';
import { computeCrop } from '../../runtime/pipeline/render.mjs';
import { assertClips, run } from './clip-run.mjs';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));
const SCRIPT = path.join(ROOT, 'runtime/pipeline/pipeline.mjs');
const PHOTO = '/usr/share/doc/opencv-doc/examples/data/messi5.jpg';
const CASCADE = '/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml';
const FINDER = process.env.TROVALEX_FACES_BIN || path.join(ROOT, 'build-test/tools/faces/trovalex-faces');
const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-framing-'));
after(() => fs.rmSync(TMP, { recursive: true, force: true }));

const ready = [PHOTO, CASCADE, FINDER].every((f) => fs.existsSync(f));
const SPEED = 95; // pixels per second the photo moves
const START_X = -250;
// The face's centre in the photo once scaled to 822 pixels wide (found once with the same finder).
const FACE_IN_PHOTO = 366;
const WIDTH = 1280;

function runPipeline(args, dataDir, env = {}, prefix = []) {
  const command = [...prefix, process.execPath, SCRIPT, ...args];
  const result = spawnSync(command[0], command.slice(1), { env: { ...process.env, DESKTOP_DATA_DIR: dataDir, TROVALEX_FACES_BIN: FINDER, ...env }, encoding: 'utf8' });
  return { code: result.status, events: result.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)), stderr: result.stderr };
}

/** Faces the finder sees in one frame of `video` at `t` seconds, boxes as shares of the frame. */
function facesAt(video, t, width, height) {
  const frame = execFileSync('ffmpeg', ['-v', 'error', '-ss', String(t), '-i', video, '-frames:v', '1', '-vf', 'format=gray', '-f', 'rawvideo', 'pipe:1']);
  const out = execFileSync(FINDER, ['--cascade', CASCADE, '--size', `${width}x${height}`, '--fps', '1'], { input: frame }).toString();
  return JSON.parse(out.trim()).faces;
}

describe('framing', { skip: !ready && 'the face finder, its cascade or the test photo is missing' }, () => {
  test('the crop follows a face moving across the picture and keeps it in the frame', () => {
    const src = path.join(TMP, 'face.mp4');
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=gray:s=${WIDTH}x720:r=25:d=10`, '-loop', '1', '-i', PHOTO,
      '-f', 'lavfi', '-i', 'sine=frequency=300:duration=10',
      '-filter_complex', `[1:v]scale=822:-2[p];[0:v][p]overlay=x='${START_X}+${SPEED}*t':y=100:shortest=1[v]`,
      '-map', '[v]', '-map', '2:a', '-t', '10', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', src]);
    // The clip's reach searched while it is placed; on one core, a passage's own stretch searched once
    // it is placed.
    const ways = [
      { name: 'ahead', args: ['--clips', '1', '--clip-length', '10'], prefix: [], dir: 'data' }, // the next test re-exports this clip
      { name: 'once placed', args: ['--passage', '--from', '0', '--to', '10', '--language', 'de'], prefix: ['taskset', '-c', '0'], dir: 'data-one-core' },
    ];
    for (const way of ways) {
      const dataDir = path.join(TMP, way.dir);
      const run = runPipeline(['--source', src, '--project', 'face', ...way.args], dataDir, {}, way.prefix);
      assert.equal(run.code, 0, run.stderr);
      assert.equal(/faces could not be found/.test(run.stderr), false, run.stderr);
      checkFollowed(run, dataDir, way.name);
    }
  });

  /** The crop of a run's clip follows the moving face, and the face is in the clip's frame throughout. */
  function checkFollowed(run, dataDir, way) {
    const [clip] = run.events.find((e) => e.type === 'done').clips;
    const description = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'face', 'media', 'clip-01.json')));

    // The crop path goes from left to right with the face; the anchor the editor shows is on it.
    const faceX = (t) => (START_X + SPEED * t + FACE_IN_PHOTO) / WIDTH;
    const pathAt = (t) => description.crop.path.find((p) => Math.abs(p.t - t) < 0.01).x;
    for (const t of [2, 5, 8]) assert.ok(Math.abs(pathAt(t) - faceX(t)) < 0.08, `${way}: at ${t} s the crop centre is ${pathAt(t)}, the face ${faceX(t)}`);
    assert.ok(description.faceTrack.length >= 20, way);
    assert.ok(description.anchor.x > 0.3 && description.anchor.x < 0.7, `${way}: ${JSON.stringify(description.anchor)}`);

    // In the clip itself the face is seen at the start, middle and end (a centre crop loses it at both ends).
    for (const t of [1, 5, 9]) {
      const faces = facesAt(clip.output, t, 720, 1280).filter((f) => f.w < 0.2); // the photo's face, not the large false ones
      assert.ok(faces.length >= 1, `${way}: no face in the clip at ${t} s`);
      const centre = faces[0].x + faces[0].w / 2;
      assert.ok(centre > 0.15 && centre < 0.85, `${way}: the face is at ${centre} of the frame at ${t} s`);
    }
  }

  test('a re-export that leaves the framing automatic follows the face again; a moved anchor holds', () => {
    const dataDir = path.join(TMP, 'data');
    const media = path.join(dataDir, 'projects', 'face', 'media');
    const description = JSON.parse(fs.readFileSync(path.join(media, 'clip-01.json')));
    const faceX = (t) => (START_X + SPEED * t + FACE_IN_PHOTO) / WIDTH;
    const seen = (video, t) => facesAt(video, t, 720, 1280).filter((f) => f.w < 0.2);
    // A new cut (source 0.5–9.5 s) with the anchor the framing chose, as the editor's draft carries it.
    const edit = (anchor) => {
      const file = path.join(TMP, `edit-${anchor.x}.json`);
      fs.writeFileSync(file, JSON.stringify({ startSec: 0.5, endSec: 9.5, draft: { version: 1, segments: [{ start: 0.5, end: 9.5 }], anchor } }));
      const run = runPipeline(['--project', 'face', '--edit', '1', '--edit-file', file], dataDir);
      assert.equal(run.code, 0, run.stderr);
      return run.events.find((e) => e.type === 'done').clips[0].output;
    };
    const followed = edit(description.anchor);
    const after = JSON.parse(fs.readFileSync(path.join(media, 'clip-01.json')));
    const pathAt = (t) => after.crop.path.find((p) => Math.abs(p.t - t) < 0.01).x;
    for (const t of [1.5, 4.5, 7.5]) assert.ok(Math.abs(pathAt(t) - faceX(t + 0.5)) < 0.08, `at ${t} s the crop centre is ${pathAt(t)}`);
    for (const t of [0.5, 4.5, 8.5]) {
      const faces = seen(followed, t);
      assert.ok(faces.length >= 1, `no face in the re-export at ${t} s`);
      const centre = faces[0].x + faces[0].w / 2;
      assert.ok(centre > 0.15 && centre < 0.85, `the face is at ${centre} of the frame at ${t} s`);
    }
    // The anchor moved to the left edge: the crop stays there and the face, gone right, leaves the frame.
    const held = edit({ t: 0, x: 0.05, y: 0.5 });
    assert.ok(seen(held, 0.5).length >= 1, 'the face is in the left of the picture at the start');
    assert.equal(seen(held, 8.5).length, 0, 'the crop followed the face despite the anchor');
  });

  test('long without a face, the finder searches seldom, and a face that comes in is seen from where it came in', () => {
    // Grey for 7 s, then the photo: frames at 4 a second, as the pipeline gives them.
    const frames = execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `color=c=gray:s=${WIDTH}x720:r=25:d=12`, '-loop', '1', '-i', PHOTO,
      '-filter_complex', `[1:v]scale=822:-2[p];[0:v][p]overlay=x=200:y=100:enable='gte(t,7)':shortest=1,fps=4,scale=640:360,format=gray`,
      '-t', '12', '-f', 'rawvideo', 'pipe:1'], { maxBuffer: 1 << 28 });
    const lines = execFileSync(FINDER, ['--cascade', CASCADE, '--size', '640x360', '--fps', '4'], { input: frames, maxBuffer: 1 << 24 })
      .toString().trim().split('\n').map((line) => JSON.parse(line));
    const empty = lines.filter((l) => l.faces.length === 0).map((l) => l.t);
    // Twice a second for the first 4 s, then every 2 s.
    assert.deepEqual(empty.filter((t) => t > 4), [6], `searched without a face at ${empty.join(', ')} s`);
    const seen = lines.filter((l) => l.faces.some((f) => f.w < 0.2)).map((l) => l.t);
    assert.ok(seen[0] >= 6.9 && seen[0] <= 7.3, `the face is first seen at ${seen[0]} s`);
    assert.equal(seen.length, 20, `the face is seen at ${seen.join(', ')} s`);
  });

  test('beside a followed face, a face that comes in is seen within 4 s, and from then on', () => {
    // The photo on the left from the start, a second one on the right from 5 s.
    const frames = execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `color=c=gray:s=${WIDTH}x720:r=25:d=12`, '-loop', '1', '-i', PHOTO,
      '-filter_complex', `[1:v]scale=822:-2,split[p][q];[0:v][p]overlay=x=-250:y=100:shortest=1[a];[a][q]overlay=x=560:y=100:enable='gte(t,5)':shortest=1,fps=4,scale=640:360,format=gray`,
      '-t', '12', '-f', 'rawvideo', 'pipe:1'], { maxBuffer: 1 << 28 });
    const lines = execFileSync(FINDER, ['--cascade', CASCADE, '--size', '640x360', '--fps', '4'], { input: frames, maxBuffer: 1 << 24 })
      .toString().trim().split('\n').map((line) => JSON.parse(line));
    assert.ok(lines.filter((l) => l.t < 5).every((l) => l.faces.some((f) => f.x < 0.5)), 'the first face is followed from the start');
    const seen = lines.filter((l) => l.faces.some((f) => f.x > 0.5)).map((l) => l.t);
    assert.ok(seen[0] >= 5 && seen[0] <= 9, `the second face is first seen at ${seen[0]} s`);
    assert.deepEqual(seen, lines.map((l) => l.t).filter((t) => t >= seen[0]), `seen at ${seen.join(', ')} s`);
  });

  test('a face near the smallest size looked for is followed over a busy picture', () => {
    // The photo at two sizes over a moving test pattern: its face about 33 pixels wide in the frames the
    // finder gets (the smallest it looks for is 30), then about 40.
    const follow = (photoWidth) => {
      const frames = execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${WIDTH}x720:rate=25:duration=30`, '-loop', '1', '-i', PHOTO,
        '-filter_complex', `[1:v]scale=${photoWidth}:-2[p];[0:v][p]overlay=x='200+300*sin(t/6)':y=100:shortest=1,fps=4,scale=640:360,format=gray`,
        '-t', '30', '-f', 'rawvideo', 'pipe:1'], { maxBuffer: 1 << 28 });
      const child = spawnSync(FINDER, ['--cascade', CASCADE, '--size', '640x360', '--fps', '4'], { input: frames, maxBuffer: 1 << 24 });
      assert.equal(child.status, 0, String(child.stderr));
      const samples = parseFaceLines(String(child.stdout).trim().split('\n'));
      const points = cropPath(mainFaceTrack(samples), 30);
      const faceX = (t) => (200 + 300 * Math.sin(t / 6) + (FACE_IN_PHOTO * photoWidth) / 822) / WIDTH;
      const distances = points.map((p) => Math.abs(p.x - faceX(p.t)));
      return { seen: samples.filter((s) => s.faces.length).length, mean: distances.reduce((a, b) => a + b, 0) / distances.length };
    };
    // Once found, the small face is found again around its place from frame to frame (it was lost in
    // one frame of six when sizes under the smallest were not looked for there: 102 of 120).
    const small = follow(822);
    assert.ok(small.seen >= 0.95 * 120, `the small face is seen in ${small.seen} of 120 frames`);
    assert.ok(small.mean < 0.004, `the crop is on average ${small.mean.toFixed(3)} of the width from the small face`);
    const steady = follow(1000);
    assert.equal(steady.seen, 120);
    assert.ok(steady.mean < 0.01, `the crop is on average ${steady.mean.toFixed(3)} of the width from the steady face`);
  });

  test('without the face finder the crop keeps the centre and the job says so once', () => {
    const src = path.join(TMP, 'face.mp4');
    const dataDir = path.join(TMP, 'data');
    const run = runPipeline(['--source', src, '--project', 'plain', '--clips', '2', '--clip-length', '5'], dataDir, { TROVALEX_FACES_BIN: path.join(TMP, 'none'), PATH: '/usr/bin:/bin' });
    assert.equal(run.code, 0, run.stderr);
    assert.equal(run.events.filter((e) => e.code === 'framing_unavailable').length, 1);
    const description = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'plain', 'media', 'clip-01.json')));
    assert.equal(description.crop.path, undefined);
    assert.equal(description.crop.x, Math.round(WIDTH / 2 - description.crop.w / 2));
    assert.equal(description.anchor, null);
  });
});

describe('faces looked for ahead', () => {
  test('with one search at a time, the first moment in time and those heard in one stretch with it', () => {
    // Moments given by their start; each reach runs from 5 s before it to 25 s after.
    const cases = [
      { name: 'apart, out of order', starts: [200, 50, 120], searches: 1, hearsLater: true, ahead: [50] },
      { name: 'reaches that join, then one apart', starts: [40, 10, 90], searches: 1, hearsLater: true, ahead: [10, 40] },
      { name: 'reaches joined through the middle one', starts: [0, 28, 56], searches: 1, hearsLater: true, ahead: [0, 28, 56] },
      { name: 'searches side by side', starts: [200, 50], searches: 2, hearsLater: true, ahead: [200, 50] },
      { name: 'bounds settled at once', starts: [200, 50], searches: 1, hearsLater: false, ahead: [200, 50] },
      { name: 'no moment', starts: [], searches: 1, hearsLater: true, ahead: [] },
    ];
    for (const c of cases) {
      const moments = c.starts.map((start) => ({ start }));
      const reaches = moments.map((m) => ({ start: m.start - 5, end: m.start + 25 }));
      const ahead = facesAhead(moments, reaches, c.hearsLater, c.searches).map((m) => m.start);
      assert.deepEqual(ahead, c.ahead, c.name);
    }
  });
});

describe('crop path expression', () => {
  test('a long path that moves at every step is accepted by ffmpeg and followed', () => {
    // 300 moves, one every 0.5 s: ffmpeg refuses a plain sum of more than about 100 terms.
    const points = Array.from({ length: 301 }, (_, k) => ({ t: k * 0.5, x: 0.2 + (0.6 * ((k * 37) % 11)) / 10 }));
    const expr = cropXExpression(points, 256, 1);
    // A picture whose grey level is its column number: the level of a crop one pixel wide is its left edge.
    const result = spawnSync('ffmpeg', ['-hide_banner', '-f', 'lavfi', '-i', 'nullsrc=size=256x8:rate=2:duration=150,format=gray,geq=lum=X',
      '-vf', `crop=1:8:'${expr}':0,showinfo`, '-f', 'null', '-'], { encoding: 'utf8' });
    assert.equal(result.status, 0, result.stderr.slice(-500));
    const edges = [...result.stderr.matchAll(/pts_time:([\d.]+).*?mean:\[(\d+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
    assert.equal(edges.length, 300);
    for (const [t, edge] of edges) assert.equal(edge, Math.round(points[t * 2].x * 256 - 0.5), `at ${t} s`);
  });
});

describe('face search in pieces', { skip: !ready && 'the face finder, its cascade or the test photo is missing' }, () => {
  test('pieces are cut at the key frames nearest to equal cuts, none shorter than a few seconds, and only at key frames', () => {
    const cases = [
      { span: { start: 10, end: 38 }, count: 4, keys: [0, 8.3, 16.6, 25, 33.3], want: [[10, 16.6], [16.6, 25], [25, 33.3], [33.3, 38]] },
      { span: { start: 0, end: 24 }, count: 4, keys: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23], want: [[0, 6], [6, 12], [12, 18], [18, 24]] },
      { span: { start: 10, end: 38 }, count: 1, keys: [16.6], want: [[10, 38]] },
      { span: { start: 0, end: 10 }, count: 4, keys: [5], want: [[0, 10]] },
      { span: { start: 0, end: 13 }, count: 4, keys: [6, 6.4], want: [[0, 6.4], [6.4, 13]] },
      { span: { start: 0, end: 28 }, count: 4, keys: [], want: [[0, 28]] },
      { span: { start: 0, end: 28 }, count: 4, keys: [1, 27], want: [[0, 28]] },
      { span: { start: 100, end: 128 }, count: 4, keys: [100, 108.333333, 116.666667, 125], want: [[100, 108.334], [108.334, 116.667], [116.667, 125], [125, 128]] },
    ];
    for (const { span, count, keys, want } of cases) {
      assert.deepEqual(facePieces(span, count, keys).map((p) => [p.start, p.end]), want, JSON.stringify({ span, count, keys }));
    }
  });

  test('a span searched in pieces gives each quarter second once, with the face where one search sees it', async () => {
    // The photo moving across for 20 s, a key frame every 5 s.
    const src = path.join(TMP, 'pieces.mp4');
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=gray:s=${WIDTH}x720:r=25:d=20`, '-loop', '1', '-i', PHOTO,
      '-filter_complex', `[1:v]scale=822:-2[p];[0:v][p]overlay=x='${START_X}+50*t':y=100:shortest=1[v]`,
      '-map', '[v]', '-t', '20', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '125', '-pix_fmt', 'yuv420p', src]);
    const tools = resolveTools();
    const run = { tools, source: src, probe: await probeSource(tools, src), keyFrames: [0, 5, 10, 15] };
    const span = { start: 1, end: 19 };
    const whole = await findFaces(run, span, 1);
    const pieces = await findFaces(run, span, 3);
    const times = (samples) => samples.map((s) => s.t);
    assert.deepEqual(times(pieces), [...new Set(times(pieces))].sort((a, b) => a - b), 'each time once, in order');
    // Cut at the key frames at 5 and 15 s.
    assert.ok(pieces[0].t === 1 && pieces.at(-1).t > 18.5, `${pieces[0].t}..${pieces.at(-1).t}`);
    const faceX = (t) => (START_X + 50 * t + FACE_IN_PHOTO) / WIDTH;
    const onFace = (samples) => samples.filter((s) => s.faces.some((f) => Math.abs(f.x + f.w / 2 - faceX(s.t)) < 0.05)).length;
    assert.ok(onFace(pieces) >= 0.9 * onFace(whole), `the face in ${onFace(pieces)} frames in pieces, ${onFace(whole)} in one search`);
    assert.ok(onFace(pieces) >= 50, `the face in ${onFace(pieces)} of ${pieces.length} frames`);
  });

  test('a finder that stops early ends the search with no faces, and the decoding that waited for it ends too', { timeout: 60_000 }, async () => {
    const src = path.join(TMP, 'pieces.mp4');
    const quitter = path.join(TMP, 'quitter.sh');
    fs.writeFileSync(quitter, '#!/bin/sh\nhead -c 1000000 > /dev/null\nexit 3\n', { mode: 0o755 });
    const tools = resolveTools();
    const run = { tools, source: src, probe: await probeSource(tools, src), keyFrames: [0, 5, 10, 15] };
    const saved = process.env.TROVALEX_FACES_BIN;
    process.env.TROVALEX_FACES_BIN = quitter;
    try {
      assert.equal(await findFaces(run, { start: 0, end: 20 }, 2), undefined);
    } finally {
      process.env.TROVALEX_FACES_BIN = saved;
    }
  });
});

describe('black bars', () => {
  /** A test picture of `picture` size inside black bars up to `frame` size, with a tone, as a file. */
  function barred(name, picture, frame, seconds = 8) {
    const file = path.join(TMP, `${name}.mp4`);
    const [pw, ph] = picture.split('x').map(Number);
    const [fw, fh] = frame.split('x').map(Number);
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${picture}:rate=25:duration=${seconds}`,
      '-f', 'lavfi', '-i', `sine=frequency=300:duration=${seconds}`,
      '-vf', `pad=${fw}:${fh}:${(fw - pw) / 2}:${(fh - ph) / 2}:black`, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', file]);
    return file;
  }

  /** How many rows at the top and bottom, and columns at the left and right, of a grey frame are black throughout. */
  function blackEdges(frame, w, h) {
    const rowBlack = (y) => frame.subarray(y * w, (y + 1) * w).every((v) => v < 24);
    const columnBlack = (x) => {
      for (let y = 0; y < h; y++) if (frame[y * w + x] >= 24) return false;
      return true;
    };
    const run = (count, black) => {
      let n = 0;
      while (n < count && black(n)) n++;
      return n;
    };
    return { top: run(h, rowBlack), bottom: run(h, (k) => rowBlack(h - 1 - k)), left: run(w, columnBlack), right: run(w, (k) => columnBlack(w - 1 - k)) };
  }

  test('clips of a letterboxed or pillarboxed video show the picture, not its bars', () => {
    const sources = [
      { name: '2.39 to 1 inside 16 to 9', picture: '1280x536', frame: '1280x720' },
      { name: '16 to 9 inside 4 to 3', picture: '960x540', frame: '960x720' },
      { name: 'a phone picture inside 16 to 9', picture: '332x720', frame: '1280x720' },
    ];
    for (const s of sources) {
      const src = barred(s.name.replace(/\W+/g, '-'), s.picture, s.frame);
      const dataDir = path.join(TMP, 'bars');
      const run = runPipeline(['--source', src, '--project', s.name.replace(/\W+/g, '-'), '--clips', '1', '--clip-length', '6'], dataDir);
      assert.equal(run.code, 0, run.stderr);
      const [clip] = run.events.find((e) => e.type === 'done').clips;
      // The clip as made, as re-exported, and the editor's preview of the source around it.
      const project = s.name.replace(/\W+/g, '-');
      const edit = path.join(TMP, 'bars-edit.json');
      fs.writeFileSync(edit, JSON.stringify({ segments: [{ startSec: 0.5, endSec: 3 }, { startSec: 4, endSec: 6.5 }] }));
      const first = path.join(TMP, `${project}-first.mp4`);
      fs.copyFileSync(clip.output, first);
      for (const args of [['--edit', '1', '--edit-file', edit], ['--edit', '1', '--preview-only', '--edit-file', edit]]) {
        const again = runPipeline(['--project', project, ...args], dataDir);
        assert.equal(again.code, 0, again.stderr);
      }
      assert.notDeepEqual(fs.readFileSync(clip.output), fs.readFileSync(first), 're-exported');
      const proxy = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', project, 'media', 'clip-01.preview.json'))).source;
      for (const [file, t] of [[first, 0.5], [first, 4.5], [clip.output, 0.5], [clip.output, 3.5], [proxy, 2.5]]) {
        const [w, h] = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim().split(',').map(Number);
        const frame = execFileSync('ffmpeg', ['-v', 'error', '-ss', String(t), '-i', file, '-frames:v', '1', '-vf', 'format=gray', '-f', 'rawvideo', 'pipe:1']);
        const edges = blackEdges(frame, w, h);
        assert.deepEqual(edges, { top: 0, bottom: 0, left: 0, right: 0 }, `${s.name}, ${path.basename(file)} at ${t} s: black rows and columns ${JSON.stringify(edges)}`);
      }
    }
  });

  test('a picture that fills its frame is framed whole, dark edges and shapes on a black ground included', async () => {
    const tools = await resolveTools();
    const cases = [
      ['testsrc2', 'testsrc2=size=1280x720:rate=25:duration=4'],
      ['testsrc, black at its left edge', 'testsrc=size=1280x720:rate=25:duration=4'],
      ['dark but for a band', 'color=c=black:s=1280x720:r=25:d=4,drawbox=y=300:h=60:c=white:t=fill'],
      ['a shape on a black ground', 'color=c=black:s=1280x720:r=25:d=4,drawbox=x=500:y=160:w=200:h=400:c=white:t=fill'],
      // Lines of white text rolling up a black screen.
      ['credits', `color=c=black:s=1280x720:r=25:d=8${[0, 1, 2, 3, 4, 5, 6].map((k) => `,drawbox=x=${440 + (k % 3) * 40}:y='mod(${k * 120}+8400-90*t\\,840)-60':w=${400 - (k % 3) * 80}:h=16:c=white:t=fill`).join('')}`],
    ];
    for (const [name, input] of cases) {
      const src = path.join(TMP, `${name.replace(/\W+/g, '-')}.mp4`);
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', input, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', src]);
      const probe = await probeSource(tools, src);
      assert.deepEqual([probe.width, probe.height, await findPicture(tools, src, probe)], [1280, 720, undefined], name);
    }
  });

  // Pictures dark at their edges, each in grey as a source of `size` with a tone: {name, size, picture (where
  // the picture is in the frame), input (ffmpeg's inputs), graph (to [v])}.
  const darkEdges = [
    {
      name: 'a night sky at the top and bottom of a letterboxed picture',
      size: '640x360',
      picture: { x: 0, y: 46, w: 640, h: 268 },
      // Sky at Y 20 with a star every five rows, around a moving picture; the whole padded to 16:9.
      input: ['-f', 'lavfi', '-i', "color=c=black:s=640x268:r=25:d=12,format=yuv420p,geq=lum='if(eq(mod(Y\\,5)\\,2)*lt(abs(X-mod(Y*97\\,640))\\,1)\\,235\\,20)':cb=128:cr=128",
        '-f', 'lavfi', '-i', 'testsrc2=size=640x214:rate=25:duration=12'],
      graph: '[0:v][1:v]overlay=0:27,pad=640:360:0:46:black[v]',
    },
    {
      name: 'dark noise over the left third of the picture',
      size: '640x360',
      picture: { x: 0, y: 0, w: 640, h: 360 },
      // Y 16 to 23, changing from frame to frame.
      input: ['-f', 'lavfi', '-i', 'color=c=0x050505:s=214x360:r=25:d=12,format=yuv420p,noise=c0s=5:c0f=t+u', '-f', 'lavfi', '-i', 'testsrc2=size=426x360:rate=25:duration=12'],
      graph: '[0:v][1:v]hstack=shortest=1,format=yuv420p[v]',
    },
    {
      name: 'a left half stepping through dark greys, a different one each frame, beside a dim picture',
      size: '320x180',
      picture: { x: 0, y: 0, w: 320, h: 180 },
      input: ['-f', 'lavfi', '-i', "color=c=black:s=160x180:r=ntsc:d=12,format=yuv420p,geq=lum='16+2*mod(N\\,4)':cb=128:cr=128", '-f', 'lavfi', '-i', 'testsrc2=size=160x180:rate=ntsc:duration=12'],
      graph: '[1:v]lutyuv=y=val*0.6[p];[0:v][p]hstack=shortest=1,format=yuv420p[v]',
      cleanup: true,
    },
  ];

  function darkSource(c) {
    const file = path.join(TMP, `${c.name.replace(/\W+/g, '-').slice(0, 40)}.mp4`);
    execFileSync('ffmpeg', ['-v', 'error', '-y', ...c.input, '-f', 'lavfi', '-i', 'sine=frequency=300:duration=12', '-filter_complex', c.graph,
      '-map', '[v]', '-map', '2:a', '-t', '12', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', file]);
    return file;
  }

  // Frames compared small: the framing's place and scale show, an encoder's detail does not.
  const SMALL = { width: 36, height: 64 };

  /** The frames of `file` (from `from`, for `seconds`), through the filters `crop` (may be empty), in small grey frames. */
  function smallFrames(file, crop, from = 0, seconds = 60) {
    const vf = `${crop}scale=${SMALL.width}:${SMALL.height}:flags=area,format=gray`;
    const bytes = execFileSync('ffmpeg', ['-v', 'error', '-ss', String(from), '-t', String(seconds), '-i', file, '-vf', vf, '-f', 'rawvideo', 'pipe:1'], { maxBuffer: 1 << 28 });
    const size = SMALL.width * SMALL.height;
    return Array.from({ length: Math.floor(bytes.length / size) }, (_, k) => bytes.subarray(k * size, (k + 1) * size));
  }

  const meanDifference = (a, b) => a.reduce((sum, v, k) => sum + Math.abs(v - b[k]), 0) / a.length;

  test('a dark picture is not taken for bars: every frame of the clip shows the whole picture, framed as without bars', async () => {
    const tools = resolveTools();
    for (const c of darkEdges) {
      const src = darkSource(c);
      const project = c.name.replace(/\W+/g, '-').slice(0, 40);
      const args = c.cleanup ? ['--cleanup'] : ['--clips', '1', '--clip-length', '6'];
      const done = assertClips(await run(['--source', src, '--project', project, '--language', 'de', ...args], path.join(TMP, 'dark')), {});
      const [clip] = done.clips;
      // What the user must see: the picture, its 9:16 middle (no face finder here), from the clip's start.
      const { x, y, w, h } = c.picture;
      const middle = computeCrop({ width: w, height: h, sar: 1 });
      const wanted = smallFrames(src, `crop=${w}:${h}:${x}:${y},crop=${middle.w}:${middle.h}:${middle.x}:${middle.y},`, clip.startSec, clip.duration);
      const shown = smallFrames(clip.output, '');
      assert.ok(Math.abs(shown.length - wanted.length) <= 1, `${c.name}: ${shown.length} frames against ${wanted.length}`);
      // Each frame against the source frame of its time, give or take one.
      const differences = shown.map((frame, k) => Math.min(...[k - 1, k, k + 1].filter((j) => wanted[j]).map((j) => meanDifference(frame, wanted[j]))));
      if (process.env.SHOW_DIFFERENCES) console.log(c.name, differences.map((d) => d.toFixed(1)).join(' '));
      const wrong = differences.filter((d) => d > 12);
      assert.equal(wrong.length, 0, `${c.name}: ${wrong.length} of ${shown.length} frames do not show the picture (${wrong.slice(0, 5).map((d) => d.toFixed(1)).join(', ')} levels off)`);
      // Found where it is.
      const [fw, fh] = c.size.split('x').map(Number);
      const probe = await probeSource(tools, src);
      assert.deepEqual((await findPicture(tools, src, probe)) ?? { x: 0, y: 0, w: fw, h: fh }, c.picture, c.name);
    }
  });
});

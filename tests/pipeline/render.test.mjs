// The export draws the clip's draft: frames and sound of the clips the real pipeline writes, on small
// videos made with ffmpeg. Run with: node --test tests/pipeline/render.test.mjs

import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createServer } from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const SCRIPT = fileURLToPath(new URL('../../runtime/pipeline/pipeline.mjs', import.meta.url));
const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-render-'));
after(() => fs.rmSync(TMP, { recursive: true, force: true }));

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);

// A source whose left half is red and right half blue, with a loud 300 Hz "voice" (ffmpeg's sine is at
// 1/8 of full scale: ×7 gives 0.875) on during the first two seconds of every four (0 to 2, 4 to 6, ...).
function makeSource(file, seconds, size = '1280x720') {
  const [w, h] = size.split('x').map(Number);
  const voice = `sine=frequency=300:duration=${seconds},volume='if(lt(mod(t,4),2),7,0)':eval=frame`;
  ffmpeg('-f', 'lavfi', '-i', `color=c=red:s=${w / 2}x${h}:r=25:d=${seconds}`, '-f', 'lavfi', '-i', `color=c=blue:s=${w / 2}x${h}:r=25:d=${seconds}`,
    '-f', 'lavfi', '-i', voice, '-filter_complex', '[0][1]hstack=2[v]', '-map', '[v]', '-map', '2:a',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file);
  return file;
}

// A stand-in speech recogniser: the word "mot<i>" from i to i + 0.6 s.
function fakeRecogniser() {
  const file = path.join(TMP, 'fake-whisper');
  fs.writeFileSync(file, `#!${process.execPath}
const fs = require('node:fs');
const args = process.argv.slice(2);
const words = [];
for (let i = 0; i < 30; i++) words.push({ offsets: { from: i * 1000, to: i * 1000 + 600 }, text: ' mot' + i });
fs.writeFileSync(args[args.indexOf('-of') + 1] + '.json', JSON.stringify({ transcription: words }));
`, { mode: 0o755 });
  return { WHISPER_BIN: file, WHISPER_MODEL_PATH: file };
}

function runPipeline(args, dataDir, env = {}) {
  const run = spawnSync(process.execPath, [SCRIPT, ...args], { env: { ...process.env, DESKTOP_DATA_DIR: dataDir, ...env }, encoding: 'utf8' });
  const events = run.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
  return { code: run.status, events, stderr: run.stderr };
}

const doneOf = (events) => events.find((e) => e.type === 'done');

// The frame of a video at t seconds as raw RGB at w×h.
function frameAt(file, t, w, h) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-ss', String(t), '-i', file, '-frames:v', '1', '-vf', `scale=${w}:${h}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 64 << 20 });
  return { data: raw, w, h };
}

// Share of the pixels of a band of rows [y0, y1) (fractions of the height) that are drawn over the
// picture: neither the source's red nor its blue (text, outline, box).
function drawnShare(frame, y0, y1) {
  const { data, w, h } = frame;
  let drawn = 0;
  let all = 0;
  for (let y = Math.floor(y0 * h); y < Math.floor(y1 * h); y += 1) {
    for (let x = 0; x < w; x += 1) {
      const i = (y * w + x) * 3;
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      const red = r > 180 && g < 70 && b < 70;
      const blue = b > 180 && r < 70 && g < 70;
      if (!red && !blue) drawn += 1;
      all += 1;
    }
  }
  return drawn / all;
}

// Share of red pixels in the middle band (framing), away from captions and titles.
function redShare(frame) {
  const { data, w, h } = frame;
  let red = 0;
  let all = 0;
  for (let y = Math.floor(0.35 * h); y < Math.floor(0.55 * h); y += 1) {
    for (let x = 0; x < w; x += 1) {
      const i = (y * w + x) * 3;
      if (data[i] > 180 && data[i + 1] < 70 && data[i + 2] < 70) red += 1;
      all += 1;
    }
  }
  return red / all;
}

// Mean level (dB) of the sound of `file` from t for d seconds around a frequency.
function bandLevel(file, t, d, frequency) {
  const run = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-ss', String(t), '-t', String(d), '-i', file, '-af',
    `bandpass=f=${frequency}:width_type=q:w=8,bandpass=f=${frequency}:width_type=q:w=8,volumedetect`, '-f', 'null', '-'], { encoding: 'utf8' });
  const m = /mean_volume: (-?[\d.]+) dB/.exec(run.stderr);
  assert.ok(m, run.stderr);
  return Number(m[1]);
}

describe('export of a clip', () => {
  let src;
  let dataDir;
  let media;
  const env = fakeRecogniser();

  before(() => {
    src = makeSource(path.join(TMP, 'src.mp4'), 24);
    dataDir = path.join(TMP, 'data');
    fs.mkdirSync(dataDir);
    media = path.join(dataDir, 'projects', 'p1', 'media');
  });

  test("a new job's clip carries the caption style and subtitle settings the composer sent", () => {
    const style = JSON.stringify({ accentColor: '#FFE500', emojis: false, id: 'impact', keywords: false, maxWords: null });
    const launch = JSON.stringify({ maxClips: 1, subtitles: { look: { position: 'top' } } });
    const { code, events } = runPipeline(['--source', src, '--project', 'p1', '--clips', '1', '--clip-length', '10', '--from', '2', '--to', '14',
      '--style', style, '--launch', launch], dataDir, env);
    assert.equal(code, 0);
    const [clip] = doneOf(events).clips;
    const description = JSON.parse(fs.readFileSync(path.join(media, 'clip-01.json')));
    assert.deepEqual([description.width, description.height], [720, 1280]);
    assert.equal(description.captionStyle.id, 'impact');
    // A word is on screen at 0.3 s into every second of the clip: drawn in the upper part, where the
    // settings put it, and nowhere lower.
    const frame = frameAt(clip.output, (Math.ceil(clip.startSec) - clip.startSec) + 0.3, 180, 320);
    assert.ok(drawnShare(frame, 0, 0.45) > 0.004, `no caption at the top (${drawnShare(frame, 0, 0.45)})`);
    assert.ok(drawnShare(frame, 0.55, 1) < 0.001, `something drawn below (${drawnShare(frame, 0.55, 1)})`);
    assert.deepEqual(fs.readdirSync(media).filter((f) => f.endsWith('.ass') || f.includes('.part')), []);
  });

  test('a re-export draws the draft: framing, words, title and sound; what it cannot draw is named', () => {
    const music = path.join(TMP, 'music.wav');
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=1000:duration=30', '-af', 'volume=4', music);
    const sfx = path.join(TMP, 'sfx.wav');
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=2500:duration=0.6', sfx);
    // Passages 4–8 and 12–16 of the source: the voice is on during output 0–2 and 4–6.
    const draft = {
      version: 2,
      segments: [{ start: 4, end: 8 }, { start: 12, end: 16 }],
      addedWords: [{ text: 'BONJOUR', start: 4.1, end: 4.9 }],
      titles: [{ text: 'Le titre', start: 0, end: 2, position: 'top' }],
      anchor: { t: 4, x: 0.15, y: 0.5 },
      reframe: [{ from: 5, to: 8, x: 0.85 }],
      subtitles: { styleId: 'sub-clean-line', look: { position: 'bottom' } },
      audio: [{ audioId: music, at: 0, volume: 1, duck: true }],
      sfx: [{ userSoundId: 's1', at: 3, volume: 1 }, { soundId: 'stock-7', at: 1, volume: 1 }],
      spotlight: [{ layer: 0, x: 0.5, y: 0.5, scale: 0.5 }],
    };
    const editFile = path.join(TMP, 'edit.json');
    fs.writeFileSync(editFile, JSON.stringify({ startSec: 4, endSec: 16, draft, files: { 'user-sound:s1': sfx } }));
    const { code, events } = runPipeline(['--project', 'p1', '--edit', '1', '--edit-file', editFile], dataDir);
    assert.equal(code, 0);
    assert.deepEqual(events.filter((e) => e.type === 'notice'), [{ type: 'notice', code: 'not_drawn', members: ['spotlight', 'sfx'] }]);
    const [clip] = doneOf(events).clips;

    // Framing: the anchor at 15 % shows the red half, the reframe change from 5 s the blue one.
    assert.ok(redShare(frameAt(clip.output, 1.5, 90, 160)) > 0.95);
    assert.ok(redShare(frameAt(clip.output, 6.5, 90, 160)) < 0.05);
    // The title at the top during its time, the added word at the bottom.
    const first = frameAt(clip.output, 0.5, 180, 320);
    assert.ok(drawnShare(first, 0, 0.3) > 0.004, 'no title');
    assert.ok(drawnShare(first, 0.6, 1) > 0.004, 'no caption');
    assert.ok(drawnShare(frameAt(clip.output, 2.5, 180, 320), 0, 0.3) < 0.001, 'the title stays past its end');

    // Sound: the music is lowered while the voice speaks, the sound effect plays at 3 s and only there.
    const underVoice = bandLevel(clip.output, 0.5, 1, 1000);
    const alone = bandLevel(clip.output, 2.4, 1, 1000);
    console.log(`music around 1 kHz: ${alone} dB alone, ${underVoice} dB under the voice`);
    assert.ok(alone - underVoice > 6, `music ${alone} dB alone, ${underVoice} dB under the voice`);
    assert.ok(bandLevel(clip.output, 3.05, 0.5, 2500) - bandLevel(clip.output, 6.5, 1, 2500) > 20, 'no sound effect at 3 s');
    assert.ok(bandLevel(clip.output, 4.5, 1, 300) > bandLevel(clip.output, 2.5, 1, 300) + 20, 'the voice follows the passages');
  });

  test("a re-export fetches the account's sound from its https address and plays it at its time", async () => {
    const key = path.join(TMP, 'key.pem');
    const cert = path.join(TMP, 'cert.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
    const gong = path.join(TMP, 'gong.wav');
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=2500:duration=0.6', gong);
    const asked = [];
    const server = createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
      asked.push(req.url);
      if (req.url === '/sons/s1.wav?sig=abc') res.end(fs.readFileSync(gong));
      else res.writeHead(404).end();
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const base = `https://127.0.0.1:${server.address().port}`;
    try {
      const draft = { version: 3, segments: [{ start: 4, end: 16 }], sfx: [{ userSoundId: 's1', at: 5, volume: 1 }, { userSoundId: 's2', at: 8, volume: 1 }] };
      const editFile = path.join(TMP, 'edit-sounds.json');
      fs.writeFileSync(editFile, JSON.stringify({ startSec: 4, endSec: 16, draft, files: { 'user-sound:s1': `${base}/sons/s1.wav?sig=abc`, 'user-sound:s2': `${base}/sons/gone.wav` } }));
      const child = spawn(process.execPath, [SCRIPT, '--project', 'p1', '--edit', '1', '--edit-file', editFile], {
        env: { ...process.env, DESKTOP_DATA_DIR: dataDir, NODE_EXTRA_CA_CERTS: cert },
      });
      let out = '';
      child.stdout.on('data', (d) => (out += d));
      const code = await new Promise((r) => child.on('exit', r));
      assert.equal(code, 0);
      const events = out.split('\n').filter(Boolean).map((line) => JSON.parse(line));
      // The sound the service no longer has is named; the other one plays at 5 s and only there.
      assert.deepEqual(events.filter((e) => e.code === 'not_drawn'), [{ type: 'notice', code: 'not_drawn', members: ['sfx'] }]);
      assert.deepEqual(asked.sort(), ['/sons/gone.wav', '/sons/s1.wav?sig=abc']);
      const [clip] = doneOf(events).clips;
      assert.ok(bandLevel(clip.output, 5.05, 0.5, 2500) - bandLevel(clip.output, 9, 1, 2500) > 20, 'no sound at 5 s');
      assert.deepEqual(fs.readdirSync(media).filter((f) => f.startsWith('sound.')), [], 'the fetched sounds are left behind');
    } finally {
      server.close();
    }
  });

  test('a re-export draws the opening title at its height for its first seconds, and the frames at their times', () => {
    const editFile = path.join(TMP, 'edit-opening.json');
    // From 6 s, two frames of the source: its blue half over its red half.
    const layers = [
      { id: 'haut', kind: 'manual', z: 1, src: { x: 0.5, y: 0, w: 0.5, h: 1 }, dst: { x: 0, y: 0, w: 1, h: 0.5 }, from: 6 },
      { id: 'bas', kind: 'manual', z: 2, src: { x: 0, y: 0, w: 0.5, h: 1 }, dst: { x: 0, y: 0.5, w: 1, h: 0.5 }, from: 6 },
    ];
    const draft = { version: 4, segments: [{ start: 4, end: 16 }], anchor: { t: 0, x: 0.15, y: 0.5 }, layers, opening: { text: 'OUVERTURE', y: 0.3 } };
    fs.writeFileSync(editFile, JSON.stringify({ startSec: 4, endSec: 16, draft }));
    const { code, events } = runPipeline(['--project', 'p1', '--edit', '1', '--edit-file', editFile], dataDir);
    assert.equal(code, 0);
    assert.deepEqual(events.filter((e) => e.code === 'not_drawn'), []);
    const [clip] = doneOf(events).clips;
    assert.ok(drawnShare(frameAt(clip.output, 1, 180, 320), 0.26, 0.34) > 0.004, 'no opening title');
    // (The transcript's words are captioned at the bottom.)
    assert.ok(drawnShare(frameAt(clip.output, 1, 180, 320), 0.38, 0.6) < 0.001, 'drawn elsewhere');
    assert.ok(drawnShare(frameAt(clip.output, 3.5, 180, 320), 0.2, 0.4) < 0.001, 'the opening title stays past 3 s');
    // Before 6 s the anchor's red; from 6 s blue above red (captions aside).
    const share = (frame, y0, y1, [r0, g0, b0]) => {
      let n = 0;
      let all = 0;
      for (let y = Math.floor(y0 * frame.h); y < Math.floor(y1 * frame.h); y += 1) {
        for (let x = 0; x < frame.w; x += 1) {
          const i = (y * frame.w + x) * 3;
          if (Math.abs(frame.data[i] - r0) < 70 && Math.abs(frame.data[i + 1] - g0) < 70 && Math.abs(frame.data[i + 2] - b0) < 70) n += 1;
          all += 1;
        }
      }
      return n / all;
    };
    const [red, blue] = [[255, 0, 0], [0, 0, 255]];
    assert.ok(share(frameAt(clip.output, 5, 90, 160), 0.05, 0.95, red) > 0.8, 'the anchor before the frames');
    const split = frameAt(clip.output, 7, 90, 160);
    assert.ok(share(split, 0.05, 0.45, blue) > 0.95 && share(split, 0.55, 0.95, red) > 0.8, 'the frames from 6 s');
  });

  test('a failed re-export leaves the clip as it was', () => {
    const output = path.join(media, 'clip-01.mp4');
    const before = fs.readFileSync(output);
    const broken = path.join(TMP, 'broken.wav');
    fs.writeFileSync(broken, 'not a sound');
    const editFile = path.join(TMP, 'edit-broken.json');
    fs.writeFileSync(editFile, JSON.stringify({ startSec: 4, endSec: 16, draft: { segments: [{ start: 4, end: 16 }], audio: [{ audioId: broken, at: 0 }] } }));
    const { code, events } = runPipeline(['--project', 'p1', '--edit', '1', '--edit-file', editFile], dataDir);
    assert.equal(code, 1);
    assert.equal(events.find((e) => e.type === 'clip-failed')?.code, 'render_failed');
    assert.ok(before.equals(fs.readFileSync(output)), 'the clip file changed');
    assert.deepEqual(fs.readdirSync(media).filter((f) => f.endsWith('.ass') || f.includes('.part')), []);
  });

  test('without the caption fonts, captions use the system fonts; a named pipe in the temporary folder is never opened', () => {
    // The shipped script alone in a folder, with no fonts beside it and no npm packages above it.
    const alone = path.join(TMP, 'alone', 'runtime', 'pipeline', 'pipeline.mjs');
    execFileSync(process.execPath, [fileURLToPath(new URL('../../runtime/pipeline/bundle.mjs', import.meta.url)), '--out', alone]);
    const tmp = path.join(TMP, 'shared-tmp');
    fs.mkdirSync(tmp);
    execFileSync('mkfifo', [path.join(tmp, 'a-pipe.ttf')]);
    const run = spawnSync(process.execPath, [alone, '--source', src, '--project', 'alone', '--clips', '1', '--clip-length', '6', '--to', '8'], {
      env: { ...process.env, DESKTOP_DATA_DIR: dataDir, TMPDIR: tmp, ...env },
      encoding: 'utf8',
      timeout: 120_000,
    });
    assert.equal(run.status, 0, run.stderr);
    const events = run.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
    assert.ok(events.some((e) => e.code === 'fonts_missing'));
    const [clip] = doneOf(events).clips;
    const frame = frameAt(clip.output, Math.ceil(clip.startSec) - clip.startSec + 0.3, 180, 320);
    assert.ok(drawnShare(frame, 0, 1) > 0.004, 'no caption drawn');
  });

  test('a 1080p source gives a 1080x1920 clip', () => {
    const big = makeSource(path.join(TMP, 'big.mp4'), 8, '1920x1080');
    const { code, events } = runPipeline(['--source', big, '--project', 'big', '--clips', '1', '--clip-length', '6'], dataDir);
    assert.equal(code, 0);
    const info = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_streams', doneOf(events).clips[0].output]));
    const video = info.streams.find((s) => s.codec_type === 'video');
    assert.deepEqual([video.width, video.height], [1080, 1920]);
  });
});

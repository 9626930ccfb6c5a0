// Sources as users bring them, through the real pipeline script, judged by what the clips play and what
// the user is told: the sound track that is heard, files that state no length, time that starts later
// than zero, picture and sound of different lengths, sources that cannot give a clip, damaged frames.
// The pictures here are a plain grey whose lightness grows with time, so that a clip's frame tells the
// source time it shows whatever the framing.
// Run with: node --test tests/pipeline/sources.test.mjs

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { ffmpeg, run } from './clip-run.mjs';

const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-sources-'));
after(() => fs.rmSync(TMP, { recursive: true, force: true }));

const H264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '20', '-pix_fmt', 'yuv420p'];
const AAC = ['-c:a', 'aac', '-b:a', '64k'];

// Lightness 16 at 0 s, RAMP more each second.
const RAMP = 6;
const lightAt = (t) => 16 + RAMP * t;
const ramp = (seconds) => ['-f', 'lavfi', '-i', `color=black:size=320x180:rate=25:duration=${seconds},format=gray,geq=lum='${lightAt(0)}+${RAMP}*T',format=yuv420p`];
const tone = (seconds) => ['-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`];
const silence = (seconds) => ['-f', 'lavfi', '-i', `anullsrc=r=48000:cl=stereo,atrim=duration=${seconds}`];

const notices = ({ events }) => events.filter((e) => e.type === 'notice').map((e) => e.code);

/** The clips of a run that must end "done" with no failure. */
function doneClips(result) {
  const { code, events, stderr } = result;
  assert.deepEqual(events.filter((e) => e.type === 'error' || e.type === 'clip-failed'), [], stderr);
  assert.equal(code, 0, stderr);
  const done = events.find((e) => e.type === 'done');
  assert.equal(done?.status, 'done', stderr);
  return done.clips;
}

/** The mean lightness of the middle of `file`'s picture at `at` seconds (away from any title or caption). */
function lightnessAt(file, at) {
  const pixels = execFileSync('ffmpeg', ['-v', 'error', '-ss', String(at), '-i', file, '-frames:v', '1', '-vf', 'crop=iw/2:ih/8:iw/4:ih*7/16,scale=8:8,format=gray', '-f', 'rawvideo', 'pipe:1']);
  return pixels.reduce((sum, v) => sum + v, 0) / pixels.length;
}

/** Asserts that `file` shows the source time `from + t` at each of its times `t`. */
function assertShowsFrom(file, from, times = [0.5, 2, 4]) {
  for (const t of times) {
    const light = lightnessAt(file, t);
    assert.ok(Math.abs(light - lightAt(from + t)) < RAMP * 0.6, `at ${t} s the clip shows the source at ${((light - lightAt(0)) / RAMP).toFixed(2)} s, not ${from + t} s`);
  }
}

/** The loudest moment of `file`'s sound, in dB (-Infinity for digital silence). */
function loudestDb(file) {
  const out = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-i', file, '-map', '0:a:0', '-af', 'volumedetect', '-f', 'null', '-'], { encoding: 'utf8' }).stderr;
  const m = /max_volume: (-?inf|-?[\d.]+) dB/.exec(out);
  assert.ok(m, `no sound in ${file}`);
  return m[1].endsWith('inf') ? -Infinity : Number(m[1]);
}

const ffprobeJson = (file) => JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', '-show_streams', file]));

describe('what the user hears and sees', { concurrency: 2 }, () => {
  test('two sound tracks, the first silent and the second (the default one) with the voice: every mode plays the voice', async () => {
    const src = path.join(TMP, 'two-tracks.mp4');
    await ffmpeg(...ramp(20), ...silence(20), ...tone(20), '-map', '0:v', '-map', '1:a', '-map', '2:a', ...H264, ...AAC, '-disposition:a:0', '0', '-disposition:a:1', 'default', src);
    const dataDir = path.join(TMP, 'two-tracks');
    const base = ['--source', src, '--clip-length', '5', '--language', 'de'];
    const made = [
      ...doneClips(await run([...base, '--project', 'clips', '--clips', '1'], dataDir)),
      ...doneClips(await run([...base, '--project', 'cleanup', '--cleanup'], dataDir)),
      ...doneClips(await run([...base, '--project', 'passage', '--passage', '--from', '3', '--to', '9'], dataDir)),
    ];
    // The clean-up hears the voice throughout: nothing is cut out as silence.
    assert.ok(Math.abs(made[1].duration - 20) < 0.2, `the clean-up kept ${made[1].duration} s of 20`);
    // A re-export of the passage and the editor's preview of it.
    const edit = path.join(TMP, 'two-tracks-edit.json');
    fs.writeFileSync(edit, JSON.stringify({ startSec: 4, endSec: 8, draft: { version: 3, segments: [{ start: 4, end: 8 }] } }));
    made.push(...doneClips(await run(['--project', 'passage', '--edit', '1', '--edit-file', edit], dataDir)));
    const preview = await run(['--project', 'passage', '--edit', '1', '--preview-only', '--edit-file', edit], dataDir);
    assert.equal(preview.code, 0, preview.stderr);
    const proxy = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'passage', 'media', 'clip-01.preview.json'))).source;
    for (const file of [...made.map((c) => c.output), proxy]) assert.ok(loudestDb(file) > -40, `${path.basename(file)} is silent`);
    assertShowsFrom(made.at(-1).output, 4, [0.5, 2, 3.5]);
  });

  test('WebM and Matroska written through a pipe state no length: they are measured and cut', async () => {
    for (const [name, format, codecs] of [
      ['pipe.webm', 'webm', ['-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '400k', '-c:a', 'libopus']],
      ['pipe.mkv', 'matroska', [...H264, ...AAC]],
    ]) {
      const src = path.join(TMP, name);
      const out = fs.openSync(src, 'w');
      const made = spawnSync('ffmpeg', ['-v', 'error', ...ramp(16), ...tone(16), ...codecs, '-f', format, 'pipe:1'], { stdio: ['ignore', out, 'pipe'] });
      fs.closeSync(out);
      assert.equal(made.status, 0, String(made.stderr));
      const info = ffprobeJson(src);
      assert.equal(info.format.duration, undefined, `${name} states its length`);
      const dataDir = path.join(TMP, `piped-${format}`);
      const base = ['--source', src, '--clip-length', '5', '--language', 'de'];
      doneClips(await run([...base, '--project', 'clips', '--clips', '1'], dataDir));
      const [cleaned] = doneClips(await run([...base, '--project', 'cleanup', '--cleanup'], dataDir));
      assert.ok(Math.abs(cleaned.duration - 16) < 0.2, `the clean-up of ${name} lasts ${cleaned.duration} s of 16`);
      const [passage] = doneClips(await run([...base, '--project', 'passage', '--passage', '--from', '9', '--to', '15'], dataDir));
      assert.equal(passage.duration, 6);
      assertShowsFrom(passage.output, 9, [0.5, 3, 5.5]);
    }
  });

  test('a file whose time starts at 20 s is as long as the span it has: no empty lead in clips, passages or the preview', async () => {
    // 30 s of picture and sound, kept at their times from 20 to 50 s (as a copy cut with its timestamps
    // kept): the user's time runs from its first frame, and the source lasts 30 s, not 50.
    for (const [name, format] of [['late-start.mp4', 'mp4'], ['late-start.mkv', 'matroska']]) {
      const src = path.join(TMP, name);
      await ffmpeg(...ramp(30), ...tone(30), ...H264, ...AAC, '-output_ts_offset', '20', '-f', format, src);
      assert.ok(Math.abs(Number(ffprobeJson(src).format.start_time) - 20) < 0.1, `${name} starts at 20 s`);
      const dataDir = path.join(TMP, `late-start-${format}`);
      const base = ['--source', src, '--clip-length', '5', '--language', 'de'];
      const clips = await run([...base, '--project', 'clips', '--clips', '1'], dataDir);
      const [clip] = doneClips(clips);
      assert.deepEqual(notices(clips).filter((code) => code === 'source_damaged'), [], name);
      assert.ok(Math.abs(clips.events.find((e) => e.type === 'done').stats.sourceSeconds - 30) < 0.1, `${name}: the source is not 30 s long`);
      assertShowsFrom(clip.output, clip.startSec, [0.5, 4]);
      // What the editor is given: the source's length, and the clip's place in it.
      const desc = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'clips', 'media', 'clip-01.json'), 'utf8'));
      assert.ok(Math.abs(desc.sourceDurationSec - 30) < 0.1, `${name}: the editor is told ${desc.sourceDurationSec} s`);
      assert.ok(desc.endSec <= 30.1, `${name}: the clip ends at ${desc.endSec} s`);
      // The clean-up keeps the 30 s the file holds.
      const [cleaned] = doneClips(await run([...base, '--project', 'cleanup', '--cleanup'], dataDir));
      assert.ok(Math.abs(cleaned.duration - 30) < 0.2, `the clean-up of ${name} lasts ${cleaned.duration} s`);
      assertShowsFrom(cleaned.output, 0, [0.5, 15, 29]);
      // Passages in the first seconds, and their preview copy, show the picture of their time.
      const [passage] = doneClips(await run([...base, '--project', 'passage', '--passage', '--from', '2', '--to', '18'], dataDir));
      assert.equal(passage.duration, 16);
      assertShowsFrom(passage.output, 2, [0.5, 5, 15.5]);
      assert.ok(loudestDb(passage.output) > -40, `the passage of ${name} is silent`);
      const edit = path.join(TMP, `late-start-${format}-edit.json`);
      fs.writeFileSync(edit, JSON.stringify({ startSec: 3, endSec: 12, draft: { version: 3, segments: [{ start: 3, end: 12 }] } }));
      const [exported] = doneClips(await run(['--project', 'passage', '--edit', '1', '--edit-file', edit], dataDir));
      assertShowsFrom(exported.output, 3, [0.5, 4, 8.5]);
      const preview = await run(['--project', 'passage', '--edit', '1', '--preview-only', '--edit-file', edit], dataDir);
      assert.equal(preview.code, 0, preview.stderr);
      const described = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'passage', 'media', 'clip-01.preview.json'), 'utf8'));
      const offset = described.plan.proxy.offsetSec;
      assert.equal(offset, 0, name);
      const proxyLength = Number(ffprobeJson(described.source).format.duration);
      assert.ok(Math.abs(proxyLength - 30) < 0.2, `the preview copy of ${name} lasts ${proxyLength} s`);
      assertShowsFrom(described.source, offset, [1, 10, 29]);
    }
  });

  test('an interlaced source is deinterlaced in its clip and in the preview copy alike', async () => {
    // Vertical stripes 40 px wide moving 20 px between fields, the two fields of each frame woven together:
    // shown as they are, every stripe's edges are combs 20 px wide, half their rows lit.
    const src = path.join(TMP, 'interlaced.mp4');
    await ffmpeg('-f', 'lavfi', '-i', "color=black:size=320x180:rate=50:duration=12,format=gray,geq=lum='if(lt(mod(X+T*1000\\,80)\\,40)\\,235\\,16)',format=yuv420p",
      ...tone(12), '-vf', 'tinterlace=mode=interleave_top,setfield=tff', ...H264, '-flags', '+ilme+ildct', '-x264opts', 'tff=1', ...AAC, '-shortest', src);
    assert.equal(ffprobeJson(src).streams[0].field_order, 'tt');
    // The share of the picture's columns, over its middle rows, that are neither lit nor dark: the combs.
    const combed = (file, at) => {
      const { width } = ffprobeJson(file).streams.find((st) => st.codec_type === 'video');
      const pixels = execFileSync('ffmpeg', ['-v', 'error', '-ss', String(at), '-i', file, '-frames:v', '1', '-vf', 'format=gray', '-f', 'rawvideo', 'pipe:1']);
      const height = pixels.length / width;
      let half = 0;
      for (let x = 0; x < width; x++) {
        let sum = 0;
        for (let y = Math.floor(height / 3); y < Math.floor((2 * height) / 3); y++) sum += pixels[y * width + x];
        const mean = sum / (Math.floor((2 * height) / 3) - Math.floor(height / 3));
        if (mean > 70 && mean < 180) half += 1;
      }
      return half / width;
    };
    assert.ok(combed(src, 3) > 0.3, `the source shows ${combed(src, 3)} of its columns combed`);
    const dataDir = path.join(TMP, 'interlaced');
    const [passage] = doneClips(await run(['--source', src, '--language', 'de', '--project', 'p', '--passage', '--from', '2', '--to', '8'], dataDir));
    const edit = path.join(TMP, 'interlaced-edit.json');
    fs.writeFileSync(edit, JSON.stringify({ startSec: 2, endSec: 8, draft: { version: 3, segments: [{ start: 2, end: 8 }] } }));
    const preview = await run(['--project', 'p', '--edit', '1', '--preview-only', '--edit-file', edit], dataDir);
    assert.equal(preview.code, 0, preview.stderr);
    const proxy = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'p', 'media', 'clip-01.preview.json'), 'utf8')).source;
    for (const [what, file, times] of [['clip', passage.output, [1, 3.02, 5.5]], ['preview copy', proxy, [3, 5.02, 7.5]]]) {
      for (const at of times) assert.ok(combed(file, at) < 0.1, `the ${what} at ${at} s has ${combed(file, at).toFixed(2)} of its columns combed`);
    }
  });

  test('picture longer than the sound: the passage stops with the sound, and the user is told why', async () => {
    const src = path.join(TMP, 'short-sound.mp4');
    await ffmpeg(...ramp(20), ...tone(10), ...H264, ...AAC, src);
    const dataDir = path.join(TMP, 'short-sound');
    const result = await run(['--source', src, '--language', 'de', '--project', 'passage', '--passage', '--from', '5', '--to', '15'], dataDir);
    const [passage] = doneClips(result);
    assert.ok(Math.abs(passage.duration - 5) < 0.1, `the passage lasts ${passage.duration} s`);
    assertShowsFrom(passage.output, 5, [0.5, 4.5]);
    assert.deepEqual(
      result.events.filter((e) => e.code === 'clip_shortened').map(({ by, endSec }) => ({ by, endSec: Math.round(endSec) })),
      [{ by: 'sound', endSec: 10 }],
    );
    // A re-export asked past the sound's end stops there too, and says so.
    const edit = path.join(TMP, 'short-sound-edit.json');
    fs.writeFileSync(edit, JSON.stringify({ startSec: 6, endSec: 14, draft: { version: 3, segments: [{ start: 6, end: 14 }] } }));
    const again = await run(['--project', 'passage', '--edit', '1', '--edit-file', edit], dataDir);
    const [exported] = doneClips(again);
    assert.ok(Math.abs(exported.duration - 4) < 0.1, `the re-export lasts ${exported.duration} s`);
    assertShowsFrom(exported.output, 6, [0.5, 3.5]);
    assert.deepEqual(again.events.filter((e) => e.code === 'clip_shortened').map((e) => e.by), ['sound']);
  });

  test('a passage that runs past the end of the video stops there, and the user is told why', async () => {
    const src = path.join(TMP, 'ends.mp4');
    await ffmpeg(...ramp(20), ...tone(20), ...H264, ...AAC, src);
    const result = await run(['--source', src, '--language', 'de', '--project', 'passage', '--passage', '--from', '15', '--to', '25'], path.join(TMP, 'ends'));
    const [passage] = doneClips(result);
    assert.ok(Math.abs(passage.duration - 5) < 0.1, `the passage lasts ${passage.duration} s`);
    assert.deepEqual(result.events.filter((e) => e.code === 'clip_shortened').map((e) => e.by), ['picture']);
  });

  test('frames that cannot be decoded inside a passage are reported as damage, not passed off as a clean clip', async () => {
    const whole = path.join(TMP, 'whole.mp4');
    await ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=20', ...tone(20), ...H264, ...AAC, '-movflags', '+faststart', whole);
    const data = fs.readFileSync(whole);
    const src = path.join(TMP, 'zeroed.mp4');
    data.fill(0, Math.floor(data.length / 2), Math.floor(data.length * 0.6));
    fs.writeFileSync(src, data);
    const dataDir = path.join(TMP, 'zeroed');
    const result = await run(['--source', src, '--language', 'de', '--project', 'passage', '--passage', '--from', '7', '--to', '13'], dataDir);
    doneClips(result);
    assert.ok(notices(result).includes('source_damaged'), JSON.stringify(notices(result)));
    // The same passage of the healthy file says nothing of damage.
    const healthy = await run(['--source', whole, '--language', 'de', '--project', 'healthy', '--passage', '--from', '7', '--to', '13'], dataDir);
    doneClips(healthy);
    assert.ok(!notices(healthy).includes('source_damaged'));
  });
});

describe('sources that give no clip are refused for what they are', () => {
  const cases = [
    {
      name: 'a single still frame over a minute of sound',
      code: 'no_video',
      source: (file) => ffmpeg('-f', 'lavfi', '-i', 'color=red:size=320x180:rate=25:duration=0.04', ...tone(60), ...H264, ...AAC, file),
      args: ['--clips', '1'],
    },
    { name: 'a video of 0.8 s', code: 'source_too_short', source: (file) => ffmpeg(...ramp(0.8), ...tone(0.8), ...H264, ...AAC, file), args: ['--clips', '1'] },
    { name: 'a video of 0.8 s cleaned up', code: 'source_too_short', source: (file) => ffmpeg(...ramp(0.8), ...tone(0.8), ...H264, ...AAC, file), args: ['--cleanup'] },
    { name: 'a passage past the end of the picture', code: 'range_invalid', source: (file) => ffmpeg(...ramp(20), ...tone(20), ...H264, ...AAC, file), args: ['--passage', '--from', '25', '--to', '35'] },
  ];
  for (const [k, c] of cases.entries()) {
    test(`${c.name}: ${c.code}`, async () => {
      const src = path.join(TMP, `refused-${k}.mp4`);
      await c.source(src);
      const { code, events } = await run(['--source', src, '--project', 'refused', '--clip-length', '5', '--language', 'de', ...c.args], path.join(TMP, `refused-${k}`));
      assert.equal(code, 1);
      assert.deepEqual(events.filter((e) => e.type === 'error').map((e) => e.code), [c.code]);
    });
  }
});

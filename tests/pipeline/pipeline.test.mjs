// Runs the real pipeline script on small videos made with ffmpeg in a temporary folder.
// Run with: node --test tests/pipeline/

import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const SCRIPT = fileURLToPath(new URL('../../runtime/pipeline/pipeline.mjs', import.meta.url));
const LIBRARY = new URL('../../runtime/pipeline/library.mjs', import.meta.url).href;
const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-test-'));
after(() => fs.rmSync(TMP, { recursive: true, force: true }));

// ---------------------------------------------------------------------------------------------
// Helpers

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);
}

/** A 640x360 test picture with a 300 Hz tone; the tone is loud from loud[0] to loud[1] seconds. */
function makeVideo(file, seconds, loud = [-1, -1]) {
  const tone = `sine=frequency=300:duration=${seconds},volume='if(between(t,${loud[0]},${loud[1]}),1.0,0.08)':eval=frame`;
  ffmpeg('-f', 'lavfi', '-i', `testsrc=duration=${seconds}:size=640x360:rate=25`, '-f', 'lavfi', '-i', tone,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file);
  return file;
}

/** One picture of `file` (at `at` seconds of a video), grey, at 360x640. */
function greyPicture(file, at = undefined) {
  const seek = at === undefined ? [] : ['-ss', String(at)];
  return execFileSync('ffmpeg', ['-v', 'error', ...seek, '-i', file, '-frames:v', '1', '-vf', 'scale=360:640,format=gray', '-f', 'rawvideo', 'pipe:1']);
}

/** Mean absolute difference of two grey pictures of the same size. */
function pictureDistance(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return Math.round((100 * sum) / a.length) / 100;
}
const round = (x) => Math.round(x * 100) / 100;

function makeDataDir(name) {
  const dir = path.join(TMP, name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * Starts the script. Every standard-output line must be one JSON object: anything else fails the
 * test. Resolves with {code, signal, events, stderr}.
 */
function startPipeline(args, { dataDir, env = {}, detached = false, onEvent } = {}) {
  const child = spawn(process.execPath, [SCRIPT, ...args], {
    env: { ...process.env, DESKTOP_DATA_DIR: dataDir, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached,
  });
  const events = [];
  let stderr = '';
  let rest = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      const event = JSON.parse(line);
      assert.ok(event && typeof event === 'object' && !Array.isArray(event), `not an object: ${line}`);
      events.push(event);
      onEvent?.(event, child);
    }
  });
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const done = new Promise((resolve) => {
    child.on('close', (code, signal) => {
      assert.equal(rest, '', 'standard output must end with a full line');
      resolve({ code, signal, events, stderr });
    });
  });
  return { child, done };
}

const runPipeline = (args, options) => startPipeline(args, options).done;

function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', '-show_streams', file]);
  const info = JSON.parse(out);
  return {
    video: info.streams.find((s) => s.codec_type === 'video'),
    audio: info.streams.find((s) => s.codec_type === 'audio'),
    duration: Number(info.format.duration),
  };
}

/** Types of the top-level boxes of an MP4 file, in file order. */
function topLevelBoxes(file) {
  const data = fs.readFileSync(file);
  const types = [];
  for (let at = 0; at + 8 <= data.length; ) {
    let size = data.readUInt32BE(at);
    types.push(data.toString('latin1', at + 4, at + 8));
    if (size === 1) size = Number(data.readBigUInt64BE(at + 8));
    if (size < 8) break;
    at += size;
  }
  return types;
}

function readLibrary(dataDir) {
  const text = fs.readFileSync(path.join(dataDir, 'library.json'), 'utf8');
  return { text, doc: JSON.parse(text) };
}

const entryOf = (dataDir, id) => readLibrary(dataDir).doc.projects.find((e) => e.id === id);
const lockFile = (dataDir) => path.join(dataDir, 'library.json.lock');
/** Whether the library lock can be taken now (flock(1) on the same file, without waiting). */
const lockIsFree = (dataDir) => spawnSync('flock', ['--nonblock', lockFile(dataDir), 'true']).status === 0;

/** A process (flock(1), as the program would) holding the library lock until it is killed. */
async function holdLock(dataDir) {
  const holder = spawn('flock', ['--exclusive', '--no-fork', lockFile(dataDir), 'sh', '-c', 'echo locked; exec sleep 600'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const ended = new Promise((resolve) => holder.on('close', (code, signal) => resolve(signal ?? code)));
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('error', reject);
  });
  return { holder, ended };
}

/** Polls `check` every 20 ms until it holds (a generous deadline: a loaded machine is slow). */
async function until(check, what, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** The command lines of `pid`'s children. */
function childCommands(pid) {
  const found = spawnSync('pgrep', ['-a', '-P', String(pid)]).stdout.toString();
  return found.split('\n').filter(Boolean);
}
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

/** The same value with the keys of every object in ascending byte order. */
function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value === null || typeof value !== 'object') return value;
  return Object.fromEntries(Object.keys(value).sort(byteOrder).map((k) => [k, sortKeys(value[k])]));
}

/** library.json follows the write rule: 2-space indentation, sorted keys, no final newline. */
function assertLibraryLayout(dataDir) {
  const { text, doc } = readLibrary(dataDir);
  assert.equal(text, JSON.stringify(sortKeys(doc), null, 2));
  assert.ok(lockIsFree(dataDir), 'the lock must be released');
  assert.deepEqual(fs.readdirSync(dataDir).filter((f) => f.endsWith('.tmp')), [], 'no temporary file is left');
}

const stagesOf = (events) => events.filter((e) => e.type === 'stage').map((e) => e.step);
const doneOf = (events) => events.find((e) => e.type === 'done');
const overlaps = (a, b) => a.startSec < b.endSec && b.startSec < a.endSec;

// ---------------------------------------------------------------------------------------------

describe('clip job', () => {
  let src;
  let dataDir;
  const otherEntry = { zeta: { b: 1, a: [1.5, 'é', {}] }, id: 'other', status: 'done', clips: [], title: 'Autre' };

  before(() => {
    src = makeVideo(path.join(TMP, 'src.mp4'), 40, [22, 26]);
    dataDir = makeDataDir('job');
    // Another program's entry and an unknown top-level key, written unsorted and compact.
    fs.writeFileSync(path.join(dataDir, 'library.json'), JSON.stringify({ projects: [otherEntry], extra: true, schemaVersion: 1 }));
  });

  test('makes the asked clips, best moment first, and records them', async () => {
    const { code, events } = await runPipeline(['--source', src, '--project', 'p1', '--clips', '2', '--clip-length', '6', '--site-project', 'site-42'], { dataDir });
    assert.equal(code, 0);

    // Stages advance in order and "done" comes last.
    const order = ['prepare', 'transcribe', 'select', 'frame', 'render'];
    const steps = stagesOf(events).map((s) => order.indexOf(s));
    assert.ok(!steps.includes(-1));
    assert.ok(stagesOf(events).includes('render'));
    assert.ok(steps.slice(0, steps.indexOf(3)).every((s, i, a) => i === 0 || s >= a[i - 1]), 'prepare, transcribe, select precede framing');
    assert.ok(events.filter((e) => e.type === 'stage').every((e) => e.ratio >= 0 && e.ratio <= 1));
    // The clips may be made side by side, yet each clip's events come whole, in the clips' order.
    const clipOrder = events.filter((e) => e.clipIndex !== undefined).map((e) => e.clipIndex);
    assert.deepEqual(clipOrder, [...clipOrder].sort((a, b) => a - b));
    assert.equal(events.at(-1).type, 'done');

    const done = doneOf(events);
    assert.equal(done.status, 'done');
    assert.equal(done.code, 0);
    assert.equal(done.cancelled, false);
    assert.equal(done.clipsRequested, 2);
    assert.deepEqual(done.clips.map((c) => c.index), [1, 2]);
    assert.ok(Object.values(done.stats).every((v) => typeof v === 'number'));
    assert.equal(done.stats.clipsMade, 2);

    // Clip 1 is the loud moment (22-26 s); the clips do not overlap.
    const [first, second] = done.clips;
    assert.ok(first.startSec <= 22.5 && first.endSec >= 25.5, `clip 1 ${first.startSec}-${first.endSec} misses the loud part`);
    assert.ok(!overlaps(first, second));

    for (const clip of done.clips) {
      const media = probe(clip.output);
      assert.equal(media.video.codec_name, 'h264');
      assert.equal(media.video.pix_fmt, 'yuv420p');
      assert.deepEqual([media.video.width, media.video.height], [720, 1280]);
      assert.equal(media.audio?.codec_name, 'aac');
      assert.ok(Math.abs(media.duration - 6) < 0.5, `duration ${media.duration}`);
      assert.ok(fs.statSync(clip.thumbnail).size > 0);
      const picture = probe(clip.thumbnail).video;
      assert.deepEqual([picture.width, picture.height], [360, 640], 'the picture at the size of a card');
      // It is the clip's own picture at its middle: the test picture changes from frame to frame, and the
      // thumbnail differs from the middle frame by little more than the two compressions.
      const thumb = greyPicture(clip.thumbnail);
      const middle = media.duration / 2;
      const [before, at, after] = [middle - 1, middle, middle + 1].map((t) => pictureDistance(thumb, greyPicture(clip.output, t)));
      const distances = `distances to the clip at ${round(middle - 1)}, ${round(middle)}, ${round(middle + 1)} s: ${before}, ${at}, ${after}`;
      assert.ok(at < 1.5 && at < before / 2 && at < after / 2, distances);
      const boxes = topLevelBoxes(clip.output);
      assert.ok(boxes.indexOf('moov') < boxes.indexOf('mdat'), `the index comes first (+faststart): ${boxes}`);
    }

    assertLibraryLayout(dataDir);
    const { doc } = readLibrary(dataDir);
    assert.equal(doc.extra, true);
    assert.deepEqual(doc.projects.find((e) => e.id === 'other'), otherEntry);
    const entry = entryOf(dataDir, 'p1');
    assert.equal(entry.status, 'done');
    assert.equal(entry.source, src);
    assert.equal(entry.title, 'src');
    assert.equal(entry.clipsRequested, 2);
    assert.equal(entry.canMore, true);
    assert.match(entry.updatedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    for (const clip of entry.clips) {
      assert.equal(clip.status, 'done');
      assert.equal(clip.emotionAsked, false);
      const days = (Date.parse(clip.expiresAt) - Date.parse(entry.createdAt)) / 86400e3;
      assert.ok(Math.abs(days - 30) < 0.01);
    }

    const projectDir = path.join(dataDir, 'projects', 'p1');
    const job = JSON.parse(fs.readFileSync(path.join(projectDir, 'job.json')));
    assert.equal(job.source, src);
    assert.equal(job.siteProject, 'site-42');
    const transcript = fs.readFileSync(path.join(projectDir, 'media', 'transcript.json'));
    assert.ok(transcript.length < 61, 'an empty transcript must not count as transcribed');
    assert.deepEqual(JSON.parse(transcript).words, []);
    const description = JSON.parse(fs.readFileSync(path.join(projectDir, 'media', 'clip-01.json')));
    assert.equal(description.index, 1);
    assert.equal(description.startSec, first.startSec);
    assert.equal(description.source, src);
    assert.deepEqual(description.words, []);
  });

  test('--more adds clips after the highest index, away from the existing ones', async () => {
    const before = entryOf(dataDir, 'p1').clips;
    const { code, events } = await runPipeline(['--source', src, '--project', 'p1', '--clips', '1', '--clip-length', '30', '--more', '2'], { dataDir });
    assert.equal(code, 0);
    const done = doneOf(events);
    assert.deepEqual(done.clips.map((c) => c.index), [3, 4]);
    for (const clip of done.clips) {
      assert.ok(Math.abs(clip.endSec - clip.startSec - 6) < 0.01, 'the project keeps its clip length');
      for (const old of before) assert.ok(!overlaps(clip, old), `clip ${clip.index} overlaps clip ${old.index}`);
    }
    const entry = entryOf(dataDir, 'p1');
    assert.deepEqual(entry.clips.map((c) => c.index), [1, 2, 3, 4]);
    assert.deepEqual(entry.clips.slice(0, 2), before);
    assert.equal(entry.clipsRequested, 4);
    assertLibraryLayout(dataDir);
  });

  test('--resume makes only the clips that are missing', async () => {
    const jobFile = path.join(dataDir, 'projects', 'p1', 'job.json');
    const job = JSON.parse(fs.readFileSync(jobFile));
    const lost = job.clips.find((c) => c.index === 2);
    lost.status = 'rendering';
    fs.rmSync(lost.output);
    fs.writeFileSync(jobFile, JSON.stringify(job));
    const keptMtime = fs.statSync(job.clips[0].output).mtimeMs;

    const { code, events } = await runPipeline(['--source', src, '--project', 'p1', '--clips', '1', '--clip-length', '30', '--resume'], { dataDir });
    assert.equal(code, 0);
    assert.deepEqual(events.filter((e) => e.step === 'frame').map((e) => e.clipIndex), [2]);
    assert.ok(fs.existsSync(lost.output));
    assert.equal(fs.statSync(job.clips[0].output).mtimeMs, keptMtime);
    assert.deepEqual(doneOf(events).clips.map((c) => c.index), [1, 2, 3, 4]);
    assert.equal(entryOf(dataDir, 'p1').status, 'done');
  });

  test('re-export applies the edited passages over the same file, and the preview renders the draft', async () => {
    const media = path.join(dataDir, 'projects', 'p1', 'media');
    const editFile = path.join(media, 'edit-01.json');
    const draft = { segments: [{ start: 2, end: 6 }, { start: 10, end: 14 }], version: 3 };
    fs.writeFileSync(editFile, JSON.stringify({ startSec: 2, endSec: 14, layers: [], sfx: [], subtitles: null, draft }));
    const madeTitle = entryOf(dataDir, 'p1').clips.find((c) => c.index === 1).title;
    assert.match(madeTitle, / · \d+:\d\d–\d+:\d\d$/, 'a clip without words is titled by its times');
    const { code, events } = await runPipeline(['--source', src, '--project', 'p1', '--edit', '1', '--edit-file', editFile], { dataDir });
    assert.equal(code, 0);
    const [clip] = doneOf(events).clips;
    assert.equal(clip.output, path.join(media, 'clip-01.mp4'));
    assert.ok(Math.abs(probe(clip.output).duration - 8) < 0.5, 'two passages of 4 s');
    const libraryClip = entryOf(dataDir, 'p1').clips.find((c) => c.index === 1);
    assert.deepEqual([libraryClip.status, libraryClip.startSec, libraryClip.endSec], ['done', 2, 14]);
    // The title made from the old times follows the new passage, in the library and the description.
    const newTitle = `${path.parse(src).name} · 0:02–0:14`;
    assert.equal(libraryClip.title, newTitle);
    assert.equal(clip.title, newTitle);
    const description = JSON.parse(fs.readFileSync(path.join(media, 'clip-01.json')));
    assert.equal(description.title, newTitle);
    assert.equal(description.draftVersion, 3);
    assert.equal(description.segments.length, 2);

    // The core passes "{}" as the preview's edit file: the saved draft is what gets previewed.
    fs.writeFileSync(path.join(media, 'clip-01.draft.json'), JSON.stringify({ segments: [{ start: 30, end: 36 }], version: 4 }));
    const previewEdit = path.join(media, 'preview-01.json');
    fs.writeFileSync(previewEdit, '{}');
    const preview = await runPipeline(['--project', 'p1', '--edit', '1', '--preview-only', '--edit-file', previewEdit], { dataDir });
    assert.equal(preview.code, 0);
    const description2 = JSON.parse(fs.readFileSync(path.join(media, 'clip-01.preview.json')));
    assert.equal(description2.version, 4);
    assert.ok(fs.statSync(description2.source).isFile());
    // The proxy is the whole source picture around the clip (a minute each side, here the 40-s source):
    // proxy time = source time - offsetSec; the plan follows the draft in source time.
    const { proxy } = description2.plan;
    assert.deepEqual([proxy.width, proxy.height, proxy.offsetSec], [640, 360, 0]);
    const previewMedia = probe(description2.source);
    assert.ok(Math.abs(previewMedia.duration - 40) < 0.5);
    assert.deepEqual([previewMedia.video.width, previewMedia.video.height], [640, 360]);
    assert.deepEqual(description2.plan.segments, [{ part: 0, from: 30, to: 36, at: 0, end: 6, rate: 1 }]);
    // The live base the page rebuilds every draft from.
    const base = description2.liveBase;
    assert.equal(base.version, 1);
    assert.deepEqual(base.cut, [{ start: 2, end: 6 }, { start: 10, end: 14 }]);
    assert.equal(base.sourceRatio, 1.778);
    assert.deepEqual(Object.keys(base.context).sort(), ['anchorX', 'aspect', 'captionStyle', 'keywords', 'language', 'layout', 'words']);
  });

  test('cleanup mode cuts the long silences out of the clip', async () => {
    const gappy = path.join(TMP, 'gappy.mp4');
    const tone = "sine=frequency=300:duration=20,volume='if(between(t,6,9)+between(t,13,16),0,0.5)':eval=frame";
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=duration=20:size=640x360:rate=25', '-f', 'lavfi', '-i', tone,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', gappy);
    const { code, events } = await runPipeline(['--source', gappy, '--project', 'clean', '--clips', '1', '--clip-length', '20', '--cleanup'], { dataDir });
    assert.equal(code, 0);
    const [clip] = doneOf(events).clips;
    const description = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'clean', 'media', 'clip-01.json')));
    assert.equal(description.segments.length, 3, JSON.stringify(description.segments));
    const kept = description.segments.reduce((a, s) => a + s.endSec - s.startSec, 0);
    assert.ok(kept > 13.5 && kept < 16.5, `kept ${kept} s`);
    assert.ok(Math.abs(probe(clip.output).duration - kept) < 0.3);
    assert.equal(entryOf(dataDir, 'clean').cleanup, true);
  });

  test('with a speech recogniser, the words land in the transcript and in their clip', async () => {
    // A stand-in recogniser: one word per second of the audio it is given, w0, w1, ...
    const fake = path.join(TMP, 'fake-whisper');
    fs.writeFileSync(fake, `#!${process.execPath}
const fs = require('node:fs');
const args = process.argv.slice(2);
const words = [{ offsets: { from: 0, to: 100 }, text: ' [BLANK_AUDIO]' }];
for (let i = 1; i < 30; i++) words.push({ offsets: { from: i * 1000, to: i * 1000 + 600 }, text: ' w' + i });
fs.writeFileSync(args[args.indexOf('-of') + 1] + '.json', JSON.stringify({ transcription: words }));
`, { mode: 0o755 });
    const env = { WHISPER_BIN: fake, WHISPER_MODEL_PATH: fake };
    const { code, events } = await runPipeline(['--source', src, '--project', 'talk', '--clips', '1', '--clip-length', '8', '--from', '10'], { dataDir, env });
    assert.equal(code, 0);
    const media = path.join(dataDir, 'projects', 'talk', 'media');
    const transcript = JSON.parse(fs.readFileSync(path.join(media, 'transcript.json')));
    assert.deepEqual(transcript.words[0], { start: 11, end: 11.6, text: 'w1' }, 'times are source seconds');
    assert.ok(fs.statSync(path.join(media, 'transcript.json')).size >= 61);

    const [clip] = doneOf(events).clips;
    const description = JSON.parse(fs.readFileSync(path.join(media, 'clip-01.json')));
    assert.ok(description.words.length >= 6);
    description.words.forEach((w, i) => {
      assert.equal(w.text, `w${Math.round(w.start) - 10}`);
      assert.ok(w.start >= clip.startSec && w.end <= clip.endSec);
      assert.equal(description.captions[i].start, Math.round((w.start - clip.startSec) * 1000) / 1000, 'captions are in clip time');
    });
    assert.match(clip.title, /^W\d+ w\d+/);

    const first = description.words[0].text;
    const { events: [answer] } = await runPipeline(['--project', 'talk', '--find-quote', first.toUpperCase()], { dataDir });
    assert.equal(answer.found, true);
    assert.equal(answer.matches[0].clipIndex, 1);
  });

  test('--passage cuts exactly the passage as one clip', async () => {
    const { code, events } = await runPipeline(['--source', src, '--project', 'pass', '--clips', '3', '--clip-length', '30', '--passage', '--from', '3.00', '--to', '9.50'], { dataDir });
    assert.equal(code, 0);
    const done = doneOf(events);
    assert.equal(done.clips.length, 1);
    assert.equal(done.clipsRequested, 1);
    assert.ok(!events.some((e) => e.code === 'fewer_clips'), 'a passage is one clip, whatever --clips says');
    assert.deepEqual([done.clips[0].startSec, done.clips[0].endSec], [3, 9.5]);
    assert.ok(Math.abs(probe(done.clips[0].output).duration - 6.5) < 0.3);
  });

  test('a source too short for the count gives fewer clips with a notice', async () => {
    const short = makeVideo(path.join(TMP, 'short.mp4'), 8);
    const { code, events } = await runPipeline(['--source', short, '--project', 'short', '--clips', '3', '--clip-length', '5'], { dataDir });
    assert.equal(code, 0);
    const notice = events.find((e) => e.type === 'notice' && e.code === 'fewer_clips');
    assert.deepEqual(notice, { type: 'notice', code: 'fewer_clips', requested: 3, planned: 1, reason: 'no_room' });
    const done = doneOf(events);
    assert.equal(done.clips.length, 1);
    assert.equal(done.clipsRequested, 3);
    assert.ok(['done', 'partial'].includes(done.status));
    assert.equal(entryOf(dataDir, 'short').canMore, false);
  });

  test('a fatal problem gives an error event, exit code 1 and a failed entry', async () => {
    const textFile = path.join(TMP, 'not-a-video.mp4');
    fs.writeFileSync(textFile, 'this is not a video');
    const audioOnly = path.join(TMP, 'audio.m4a');
    ffmpeg('-f', 'lavfi', '-i', 'sine=duration=3', '-c:a', 'aac', audioOnly);
    const noTools = { FFMPEG_PATH: path.join(TMP, 'nowhere', 'ffmpeg'), PATH: path.join(TMP, 'nowhere') };
    const cases = [
      { name: 'unreadable', source: textFile, code: 'source_unreadable' },
      { name: 'missing', source: path.join(TMP, 'missing.mp4'), code: 'source_missing' },
      { name: 'novideo', source: audioOnly, code: 'no_video' },
      { name: 'notools', source: src, code: 'ffmpeg_missing', env: noTools },
    ];
    for (const c of cases) {
      const { code, events } = await runPipeline(['--source', c.source, '--project', c.name, '--clips', '1', '--clip-length', '6'], { dataDir, env: c.env });
      assert.equal(code, 1, c.name);
      const error = events.find((e) => e.type === 'error');
      assert.equal(error?.code, c.code, c.name);
      assert.equal(typeof error.message, 'string');
      assert.equal(events.at(-1).type, 'error', `${c.name}: nothing follows the error`);
      assert.equal(entryOf(dataDir, c.name).status, 'failed', c.name);
    }
    assertLibraryLayout(dataDir);
  });

  test('a bad command line gives an error event and exit code 2, unknown options are only noted', async () => {
    const cases = [
      ['--source', src, '--project', 'bad', '--clips', 'two'],
      ['--source', src, '--project', 'bad', '--clips', '0'],
      ['--source', src, '--project', 'bad', '--clip-length', '4'],
      ['--source', src, '--project', 'bad', '--clip-length', 'huge'],
      ['--source', src, '--project', '../escape'],
      ['--source', src, '--project', 'bad', '--passage', '--from', '10'],
      ['--source', src, '--project', 'bad', '--passage', '--from', '10', '--to', '10.5'],
      ['--source', src, '--project', 'bad', '--style', '[1]'],
      ['--source', src, '--project', 'bad', '--resume', '--more', '2'],
      ['--project', 'bad', '--clips', '1'],
      ['--source', src, '--project', 'bad', '--clips'],
    ];
    for (const args of cases) {
      const { code, events } = await runPipeline(args, { dataDir });
      assert.equal(code, 2, args.join(' '));
      assert.deepEqual(events.map((e) => [e.type, e.code]), [['error', 'bad_argument']], args.join(' '));
    }
    assert.equal(entryOf(dataDir, 'bad'), undefined, 'a refused command line touches nothing');

    const tolerated = await runPipeline(['--source', src, '--project', 'extra', '--clips', '1', '--clip-length', '5', '--from', '30', '--frobnicate'], { dataDir });
    assert.equal(tolerated.code, 0);
    assert.match(tolerated.stderr, /--frobnicate/);
    assert.ok(doneOf(tolerated.events).clips[0].startSec >= 30, '--from is honoured');
  });

  test('SIGTERM kills ffmpeg, marks the job cancelled and exits with 130', async () => {
    let sawEncoder = false;
    const { child, done } = startPipeline(['--source', src, '--project', 'stop', '--clips', '3', '--clip-length', '10'], {
      dataDir,
      detached: true,
      onEvent: (event, proc) => {
        if (event.type === 'stage' && event.step === 'render' && !proc.signalled) {
          proc.signalled = true;
          sawEncoder = spawnSync('pgrep', ['-g', String(proc.pid), 'ffmpeg']).status === 0;
          proc.kill('SIGTERM');
        }
      },
    });
    const pgid = child.pid;
    const result = await done;
    assert.equal(result.code, 130);
    assert.ok(sawEncoder, 'ffmpeg was encoding when the signal came');
    assert.equal(spawnSync('pgrep', ['-g', String(pgid)]).status, 1, 'no process of the job survives');
    assert.ok(!result.events.some((e) => e.type === 'done' || e.type === 'error'));
    const entry = entryOf(dataDir, 'stop');
    assert.equal(entry.status, 'cancelled');
    assert.ok(entry.clips.length > 0);
    assert.ok(entry.clips.every((c) => c.status === 'cancelled' || c.status === 'done'));
    const media = path.join(dataDir, 'projects', 'stop', 'media');
    assert.deepEqual(fs.readdirSync(media).filter((f) => f.includes('.part')), [], 'partial encodes are removed');
    assertLibraryLayout(dataDir);
  });

  test('a job that fails while its clips are made keeps no clip the library does not record, and no child', async () => {
    const project = path.join(dataDir, 'projects', 'broken');
    let broken = false;
    const { child, done } = startPipeline(['--source', src, '--project', 'broken', '--clips', '3', '--clip-length', '10'], {
      dataDir,
      detached: true,
      onEvent: (event) => {
        // While the first clip is encoded, job.json becomes a folder that cannot be replaced: the job fails
        // when that clip is recorded, with the others made beside it.
        if (!broken && event.type === 'stage' && event.step === 'render') {
          broken = true;
          fs.rmSync(path.join(project, 'job.json'), { force: true });
          fs.mkdirSync(path.join(project, 'job.json', 'taken'), { recursive: true });
        }
      },
    });
    const pgid = child.pid;
    const result = await done;
    assert.ok(broken, 'no clip was rendered');
    assert.equal(result.code, 1, result.stderr);
    assert.ok(result.events.some((e) => e.type === 'error'), 'the failure is reported');
    assert.equal(spawnSync('pgrep', ['-g', String(pgid)]).status, 1, 'no process of the job survives');
    const entry = entryOf(dataDir, 'broken');
    assert.equal(entry.status, 'failed');
    const recorded = entry.clips.filter((c) => c.status === 'done').flatMap((c) => [path.basename(c.output), path.basename(c.thumbnail)]);
    const media = path.join(project, 'media');
    const files = fs.readdirSync(media).filter((f) => /^clip-\d+\.(mp4|jpg)$/.test(f) || f.includes('.part'));
    assert.deepEqual(files.sort(), recorded.sort());
    assertLibraryLayout(dataDir);
  });
});

describe('phrase search', () => {
  const dataDir = makeDataDir('quote');
  const search = async (project, query) => {
    const { events } = await runPipeline(['--project', project, '--find-quote', query], { dataDir });
    assert.equal(events.length, 1, 'exactly one answer line');
    return events[0];
  };

  before(() => {
    const media = path.join(dataDir, 'projects', 'q1', 'media');
    fs.mkdirSync(media, { recursive: true });
    const text = ['Bonjour', 'à', 'tous,', "c'est", "l'Été", 'enfin.', 'Bonjour', 'encore'];
    const words = text.map((t, i) => ({ start: i, end: i + 0.8, text: t }));
    fs.writeFileSync(path.join(media, 'transcript.json'), JSON.stringify({ engine: 'test', words }));
    fs.mkdirSync(path.join(dataDir, 'projects', 'empty', 'media'), { recursive: true });
    fs.writeFileSync(path.join(dataDir, 'projects', 'empty', 'media', 'transcript.json'), '{"engine":"none","words":[]}');
  });

  test('finds a phrase without regard to case, accents or punctuation', async () => {
    const answer = await search('q1', "C'EST L'ETE");
    assert.equal(answer.ok, true);
    assert.equal(answer.found, true);
    assert.equal(answer.query, "C'EST L'ETE");
    assert.deepEqual(answer.matches[0], { start: 3, end: 4.8, text: "c'est l'Été", score: 1 });

    const twice = await search('q1', 'bonjour');
    assert.deepEqual(twice.matches.map((m) => m.start), [0, 6]);
  });

  test('near matches are offered with their score but do not count as found', async () => {
    const answer = await search('q1', 'bonjour a vous');
    assert.equal(answer.found, false);
    assert.equal(answer.matches[0].start, 0);
    assert.ok(answer.matches[0].score > 0.6 && answer.matches[0].score < 1);
    assert.deepEqual((await search('q1', 'rien du tout')).matches, []);
  });

  test('answers without words, bad ids and empty queries with a code', async () => {
    const cases = [
      ['empty', 'bonjour', { ok: true, found: false, code: 'no_transcript' }],
      ['nowhere', 'bonjour', { ok: true, found: false, code: 'no_transcript' }],
      ['a.b', 'bonjour', { ok: false, found: false, code: 'invalid_project' }],
      ['q1', ' ?! ', { ok: false, found: false, code: 'invalid_query' }],
    ];
    for (const [project, query, expected] of cases) {
      const answer = await search(project, query);
      assert.deepEqual({ ok: answer.ok, found: answer.found, code: answer.code }, expected, `${project} / ${query}`);
      assert.deepEqual(answer.matches, []);
    }
  });
});

describe('library.json lock and write rule', () => {
  const missing = path.join(TMP, 'missing-source.mp4');
  const failFast = (project) => ['--source', missing, '--project', project, '--clips', '1', '--clip-length', '6'];

  test('a lock held by another process delays the write until its holder is gone, killed or not', async () => {
    const dataDir = makeDataDir('lock-held');
    const { holder, ended } = await holdLock(dataDir);
    const { child, done } = startPipeline(failFast('held'), { dataDir });
    let finished = false;
    done.then(() => (finished = true));
    await until(() => childCommands(child.pid).some((c) => c.includes('flock')), 'the script to wait for the lock');
    assert.equal(finished, false, 'the script waits for the lock');
    assert.ok(!fs.existsSync(path.join(dataDir, 'library.json')));
    holder.kill('SIGKILL');
    assert.equal(await ended, 'SIGKILL');
    const result = await done;
    assert.equal(result.code, 1);
    assert.equal(entryOf(dataDir, 'held').status, 'failed');
    assertLibraryLayout(dataDir);
    assert.ok(lockIsFree(dataDir));
  });

  test('the script killed while it holds the lock releases it, and the next run updates its entry', async () => {
    const dataDir = makeDataDir('lock-killed');
    // A library of 120,000 projects (33 MB): the script holds the lock for seconds while it reads, changes
    // and writes it back. (A named pipe would hold it for ever, but it is refused as not a file.)
    const library = path.join(dataDir, 'library.json');
    const projects = Array.from({ length: 120_000 }, (_, k) => ({ id: `local-${k}`, status: 'done', title: `Vidéo ${k}`, clips: [{ index: 1, status: 'done', title: 'Un moment' }] }));
    fs.writeFileSync(library, JSON.stringify({ schemaVersion: 1, projects }, null, 2));
    const { child, done } = startPipeline(failFast('killed'), { dataDir });
    await until(() => !lockIsFree(dataDir), 'the script to take the lock');
    child.kill('SIGKILL');
    assert.equal((await done).signal, 'SIGKILL');
    // Nothing waits for it: the first try takes the lock.
    assert.ok(lockIsFree(dataDir), 'the lock died with its holder');

    fs.rmSync(library);
    fs.writeFileSync(library, JSON.stringify({ schemaVersion: 1, projects: [{ id: 'killed', status: 'rendering', clips: [] }] }));
    const next = await runPipeline(failFast('next'), { dataDir });
    assert.equal(next.code, 1);
    assert.doesNotMatch(next.stderr, /library\.json not updated/);
    assert.equal(entryOf(dataDir, 'next').status, 'failed');
    assert.equal(entryOf(dataDir, 'killed').status, 'rendering', 'repairing it is the program\'s work');
  });

  test('the lock folder of an earlier version gives way to the lock file', async () => {
    const dataDir = makeDataDir('lock-folder');
    fs.mkdirSync(lockFile(dataDir));
    const result = await runPipeline(failFast('folder'), { dataDir });
    assert.equal(result.code, 1);
    assert.equal(entryOf(dataDir, 'folder').status, 'failed');
    assert.ok(fs.statSync(lockFile(dataDir)).isFile());
    assertLibraryLayout(dataDir);
  });

  test('keys are sorted by bytes and unknown values are written back as they were', async () => {
    const dataDir = makeDataDir('lock-keys');
    // U+FF01 sorts before U+1F600 by bytes, after it by UTF-16 units; 1.0 and a 20-digit integer
    // must keep their text.
    const seed = '{"schemaVersion":1,"projects":[{"id":"keep","\u{1F600}":1,"\uFF01":2,"f":1.0,"big":12345678901234567890,"e":-0,"n":[]}]}';
    fs.writeFileSync(path.join(dataDir, 'library.json'), seed);
    await runPipeline(failFast('new'), { dataDir });
    const { text } = readLibrary(dataDir);
    assert.ok(text.indexOf('"\uFF01"') < text.indexOf('"\u{1F600}"'), 'byte order of keys');
    assert.match(text, /"big": 12345678901234567890,/);
    assert.match(text, /"f": 1\.0,/);
    assert.match(text, /"e": -0,/);
    assert.match(text, /"n": \[\]/);
    assert.ok(!text.endsWith('\n'));
    assert.equal(entryOf(dataDir, 'new').status, 'failed');
  });

  test('an unreadable library.json keeps its bytes beside a new library', async () => {
    const dataDir = makeDataDir('lock-broken');
    const file = path.join(dataDir, 'library.json');
    fs.writeFileSync(file, '{"projects": [ broken');
    const result = await runPipeline(failFast('x'), { dataDir });
    assert.equal(result.code, 1);
    const aside = result.events.find((e) => e.code === 'library_set_aside')?.file;
    assert.equal(fs.readFileSync(aside, 'utf8'), '{"projects": [ broken');
    assert.equal(entryOf(dataDir, 'x').status, 'failed');
    assertLibraryLayout(dataDir);
  });

  // The lock cannot be taken: the job's work could not be recorded, so the job fails in words that name
  // the library (before, it was noted on standard error and the job ended "done" with no library).
  describe('a lock that cannot be taken fails the job', () => {
    let src;
    before(() => {
      src = makeVideo(path.join(TMP, 'lock-src.mp4'), 8);
    });
    const job = (project) => ['--source', src, '--project', project, '--clips', '1', '--clip-length', '5', '--language', 'de'];
    const assertFailedOnLock = (result, dataDir) => {
      assert.equal(result.code, 1, result.stderr);
      assert.deepEqual(result.events.filter((e) => e.type === 'error').map((e) => e.code), ['library_locked'], result.stderr);
      assert.equal(doneOf(result.events), undefined, 'the job said it was done');
      assert.ok(!fs.existsSync(path.join(dataDir, 'library.json')));
      assert.ok(!fs.existsSync(path.join(dataDir, 'projects')), 'a project folder was left');
    };

    test('a folder with files in it at library.json.lock', async () => {
      const dataDir = makeDataDir('lock-full-folder');
      fs.mkdirSync(path.join(lockFile(dataDir), 'inside'), { recursive: true });
      assertFailedOnLock(await runPipeline(job('folder'), { dataDir }), dataDir);
      assert.deepEqual(fs.readdirSync(lockFile(dataDir)), ['inside'], 'the folder was changed');
    });

    test('a lock that can no longer be taken once a clip is being made: the job fails, not the clip', async () => {
      const dataDir = makeDataDir('lock-lost');
      let planted = false;
      const plant = (event) => {
        if (planted || event.type !== 'stage' || event.step !== 'render' || event.clipIndex === undefined) return;
        planted = true;
        fs.mkdirSync(path.join(lockFile(dataDir) + '.new', 'inside'), { recursive: true });
        fs.rmSync(lockFile(dataDir));
        fs.renameSync(lockFile(dataDir) + '.new', lockFile(dataDir));
      };
      const result = await startPipeline(job('lost'), { dataDir, onEvent: plant }).done;
      assert.ok(planted, 'no clip was made');
      assert.equal(result.code, 1, result.stderr);
      // Told as the library's failure, not as a clip that could not be made.
      assert.deepEqual(result.events.filter((e) => e.type === 'error' || e.type === 'clip-failed').map((e) => [e.type, e.code]), [['error', 'library_locked']]);
      assert.equal(doneOf(result.events), undefined, 'the job said it was done');
      assert.deepEqual(fs.readdirSync(path.join(dataDir, 'projects', 'lost', 'media')).filter((f) => f.endsWith('.mp4')), [], 'a clip the library does not record was kept');
    });

    test('a lock held, with no change to the library, for the whole wait', async () => {
      const dataDir = makeDataDir('lock-held-long');
      const { holder, ended } = await holdLock(dataDir);
      try {
        assertFailedOnLock(await runPipeline(job('held'), { dataDir }), dataDir);
      } finally {
        holder.kill('SIGKILL');
        await ended;
      }
    });
  });

  /**
   * Runs `writers` processes that each record `writes` clips (1, 2, …) in an entry of their own, one
   * write at a time: each write's outcome, [{writer, index, ok}].
   */
  async function concurrentWrites(dataDir, writers, writes) {
    const script = `const lib = await import(${JSON.stringify(LIBRARY)});
      const [dataDir, who, count] = process.argv.slice(1);
      for (let k = 1; k <= Number(count); k++) {
        let ok = false;
        try {
          ok = await lib.changeJobEntry({ dataDir, id: 'w' + who }, (entry) => lib.putLibraryClip(entry, { index: k, status: 'done' }));
        } catch {}
        console.log(JSON.stringify({ writer: 'w' + who, index: k, ok }));
      }`;
    const runs = Array.from({ length: writers }, (_, n) => {
      const child = spawn(process.execPath, ['--input-type=module', '-e', script, dataDir, String(n), String(writes)], { stdio: ['ignore', 'pipe', 'ignore'] });
      let out = '';
      child.stdout.on('data', (chunk) => (out += chunk));
      // Its other lines are the notices that it waits for the library.
      const outcomes = () => out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((o) => o.writer !== undefined);
      return new Promise((resolve) => child.on('close', () => resolve(outcomes())));
    });
    return (await Promise.all(runs)).flat();
  }

  /** The clips each entry of library.json holds, as `writer:index` texts. */
  const keptWrites = (dataDir) => new Set(readLibrary(dataDir).doc.projects.flatMap((e) => (e.clips ?? []).map((c) => `${e.id}:${c.index}`)));

  test('sixteen writers at once, each write waiting long for its turn: every write is kept', async () => {
    // A library of 5,000 earlier projects (1 MB): each write holds the lock long enough that the last of
    // sixteen writers waits more than ten seconds for its turn, far more on a busy machine, where a holder
    // waiting for a processor looks like one that never lets go to a wait that goes by library.json's
    // changes. A wait goes by its holders: each works, so every write gets its turn.
    const dataDir = makeDataDir('lock-sixteen');
    const projects = Array.from({ length: 5000 }, (_, k) => ({ id: `old-${k}`, status: 'done', title: `Vidéo ${k}`, clips: [{ index: 1, status: 'done', title: 'Un moment' }] }));
    fs.writeFileSync(path.join(dataDir, 'library.json'), JSON.stringify({ schemaVersion: 1, projects }, null, 2));
    const outcomes = await concurrentWrites(dataDir, 16, 2);
    assert.equal(outcomes.length, 32);
    assert.deepEqual(outcomes.filter((o) => !o.ok), [], 'writes that failed');
    const kept = keptWrites(dataDir);
    assert.deepEqual(outcomes.filter((o) => !kept.has(`${o.writer}:${o.index}`)), [], 'writes lost');
    assert.equal(entryOf(dataDir, 'old-4999').title, 'Vidéo 4999');
    assertLibraryLayout(dataDir);
  });

  test('a holder that works under the lock without changing the library is waited for, however long it works', async () => {
    // A job reads the library under the lock to choose its clips (on a large library and a busy machine,
    // for long): 11 s of work that changes nothing. A wait judged by library.json's changes gave up at 10 s.
    const dataDir = makeDataDir('lock-working');
    const holder = `const lib = await import(${JSON.stringify(LIBRARY)});
      await lib.changeJobEntry({ dataDir: process.argv[1], id: 'reader' }, () => {
        console.log('holding');
        // Works in bursts, as a job that reads and sorts, and changes nothing.
        const end = Date.now() + 11_000;
        while (Date.now() < end) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, Date.now() % 100 < 50 ? 0 : 20);
        return false;
      });`;
    const reader = spawn(process.execPath, ['--input-type=module', '-e', holder, dataDir], { stdio: ['ignore', 'pipe', 'inherit'] });
    const readerEnded = new Promise((resolve) => reader.on('close', resolve));
    await new Promise((resolve) => reader.stdout.once('data', resolve));
    const [outcome] = await concurrentWrites(dataDir, 1, 1);
    assert.deepEqual(outcome, { writer: 'w0', index: 1, ok: true });
    assert.equal(await readerEnded, 0);
    assert.deepEqual([...keptWrites(dataDir)], ['w0:1']);
  });

  test('the next holder of the lock removes what writers killed mid-write left and records the job ends left for it', async () => {
    const dataDir = makeDataDir('lock-takeover');
    const outside = path.join(TMP, 'lock-takeover-outside.txt');
    fs.writeFileSync(outside, 'precious');
    const projects = [
      { id: 'cut', status: 'rendering', clips: [{ index: 1, status: 'rendering' }, { index: 2, status: 'done' }] },
      { id: 'edited', status: 'done', clips: [{ index: 1, status: 'rendering', output: '/v/clip-01.mp4' }] },
    ];
    fs.writeFileSync(path.join(dataDir, 'library.json'), JSON.stringify({ schemaVersion: 1, projects }));
    // Writers killed mid-write: this script's temporary (a pid no longer alive) and the program's, and a
    // link at such a name. Then the ends of two jobs that could not wait for the lock.
    fs.writeFileSync(path.join(dataDir, 'library.json.0a1b2c3d4e5f.99999999.tmp'), '{"proj');
    fs.writeFileSync(path.join(dataDir, '.library.json.Ab12Z9.tmp'), '{"pro');
    fs.symlinkSync(outside, path.join(dataDir, 'library.json.ffffffffffff.12345.tmp'));
    fs.writeFileSync(path.join(dataDir, 'library.json.end-cut'), 'cancelled');
    fs.writeFileSync(path.join(dataDir, 'library.json.end-edited'), 'cancelled');
    fs.writeFileSync(path.join(dataDir, 'library.json.bak'), '{}');
    const [outcome] = await concurrentWrites(dataDir, 1, 1);
    assert.equal(outcome.ok, true);
    assert.deepEqual(fs.readdirSync(dataDir).sort(), ['library.json', 'library.json.bak', 'library.json.lock']);
    assert.equal(fs.readFileSync(outside, 'utf8'), 'precious');
    const statuses = (id) => [entryOf(dataDir, id).status, entryOf(dataDir, id).clips.map((c) => c.status)];
    assert.deepEqual(statuses('cut'), ['cancelled', ['cancelled', 'done']]);
    assert.deepEqual(statuses('edited'), ['done', ['done']]);
    assert.deepEqual(statuses('w0'), [undefined, ['done']]);
    assertLibraryLayout(dataDir);
  });

  test('a job cancelled while it waits for the lock, told on its card, ends without it; the next holder records its end', async () => {
    const dataDir = makeDataDir('lock-cancel-waiting');
    fs.writeFileSync(path.join(dataDir, 'library.json'), JSON.stringify({ schemaVersion: 1, projects: [{ id: 'waits', status: 'rendering', clips: [{ index: 1, status: 'rendering' }] }] }));
    const { holder, ended } = await holdLock(dataDir);
    let result;
    try {
      const cancelWhenWaiting = (event, child) => {
        if (event.type === 'notice' && event.code === 'library_wait' && event.waiting === true) child.kill('SIGTERM');
      };
      result = await startPipeline(failFast('waits'), { dataDir, onEvent: cancelWhenWaiting }).done;
      assert.equal(result.code, 130, result.stderr);
      assert.equal(lockIsFree(dataDir), false, 'the job waited for the lock\'s holder to end');
    } finally {
      holder.kill('SIGKILL');
      await ended;
    }
    assert.equal(entryOf(dataDir, 'waits').status, 'rendering');
    assert.equal(fs.readFileSync(path.join(dataDir, 'library.json.end-waits'), 'utf8'), 'cancelled');
    assert.ok(!fs.existsSync(path.join(dataDir, 'projects', 'waits')), 'a project folder was made');
    await concurrentWrites(dataDir, 1, 1);
    assert.deepEqual([entryOf(dataDir, 'waits').status, entryOf(dataDir, 'waits').clips[0].status], ['cancelled', 'cancelled']);
    assert.ok(!fs.existsSync(path.join(dataDir, 'library.json.end-waits')));
  });

  test('a link or a named pipe put at the lock file\'s name while writers write: no write told done is lost', async () => {
    const dataDir = makeDataDir('lock-swapped');
    const outside = path.join(TMP, 'lock-swapped-outside');
    fs.mkdirSync(outside);
    // A link (to a file outside, then to nothing) or a named pipe renamed over the lock file, every other time a
    // writer has just taken the lock and named itself in it: the moment another writer could take a lock of
    // its own on the new file while the first still writes.
    const swap = `const fs = require('node:fs'); const { execFileSync } = require('node:child_process');
      const [lock, outside] = process.argv.slice(1);
      let seen = '';
      for (let n = 0, holds = 0; ; ) {
        let holder = '';
        try {
          if (fs.lstatSync(lock).isFile()) holder = fs.readFileSync(lock, 'latin1');
        } catch {}
        if (holder && holder !== seen) {
          seen = holder;
          holds += 1;
          if (holds % 2 === 0) {
            const temp = lock + '.swap';
            fs.rmSync(temp, { force: true });
            if (n % 3 === 0) fs.symlinkSync(outside + '/kept', temp);
            else if (n % 3 === 1) fs.symlinkSync(outside + '/made-' + n, temp);
            else execFileSync('mkfifo', [temp]);
            fs.renameSync(temp, lock);
            n += 1;
            fs.writeFileSync(outside + '.swaps', String(n));
          }
        }
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
      }`;
    fs.writeFileSync(path.join(outside, 'kept'), 'kept bytes');
    const swapper = spawn(process.execPath, ['-e', swap, lockFile(dataDir), outside], { stdio: 'ignore' });
    let outcomes;
    try {
      outcomes = await concurrentWrites(dataDir, 8, 12);
    } finally {
      swapper.kill('SIGKILL');
    }
    const told = outcomes.filter((o) => o.ok);
    assert.ok(told.length > 0, 'no write was made');
    const kept = keptWrites(dataDir);
    assert.deepEqual(told.filter((o) => !kept.has(`${o.writer}:${o.index}`)), [], 'writes told done that were lost');
    const swaps = Number(fs.readFileSync(`${outside}.swaps`, 'utf8'));
    assert.ok(swaps >= told.length / 4, `the lock's name was replaced ${swaps} times for ${told.length} writes`);
    assert.deepEqual(fs.readdirSync(outside), ['kept'], 'a file was made through a link');
    assert.equal(fs.readFileSync(path.join(outside, 'kept'), 'utf8'), 'kept bytes');
  });
});

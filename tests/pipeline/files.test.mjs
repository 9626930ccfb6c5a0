// The pipeline's own files: written whole or not at all, and read only when they are regular files.
// Run with: node --test tests/pipeline/

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { findExecutable } from '../../runtime/pipeline/children.mjs';
import { findPocketsphinx, knownWordsDictionary } from '../../runtime/pipeline/speech.mjs';
import { AAC, ffmpeg, H264, probe, tracedTools } from './clip-run.mjs';

const SCRIPT = fileURLToPath(new URL('../../runtime/pipeline/pipeline.mjs', import.meta.url));
const UTIL = new URL('../../runtime/pipeline/util.mjs', import.meta.url).href;
const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-files-'));
after(() => fs.rmSync(TMP, { recursive: true, force: true }));

/**
 * Runs `command` (the pipeline, or a node script) with `env` added: {code, signal, stdout, stderr, events,
 * ended (false when it had to be killed after `waitMs`)}.
 */
function runChild(command, args, env, waitMs = 600_000) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  let ended = true;
  const stop = setTimeout(() => {
    ended = false;
    child.kill('SIGKILL');
  }, waitMs);
  return new Promise((resolve) => {
    child.on('close', (code, signal) => {
      clearTimeout(stop);
      const events = stdout.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
      resolve({ code, signal, stdout, stderr, events, ended });
    });
  });
}

const pipelineEnv = (dataDir) => ({ WHISPER_BIN: '', TROVALEX_FACES_BIN: path.join(dataDir, 'no-face-finder'), PATH: '/usr/bin:/bin', DESKTOP_DATA_DIR: dataDir });

/** A library.json of `bytes` bytes with earlier projects in it, as the program would have it. */
function libraryOf(bytes) {
  const projects = [];
  const text = () => JSON.stringify({ projects, schemaVersion: 1 }, null, 2);
  while (Buffer.byteLength(text()) < bytes - 400) {
    const n = projects.length + 1;
    projects.push({ clips: [{ index: 1, status: 'done', title: 'Un moment' }], id: `local-${1700000000000 + n}`, status: 'done', title: `Vidéo ${n}` });
  }
  projects[0].title += 'x'.repeat(bytes - Buffer.byteLength(text()));
  return text();
}

describe('files written under a file size limit', () => {
  test('a whole-file write that cannot be finished fails and leaves the old file as it was', async () => {
    // An 18,112-byte file replaced by another of the same size, with a 4,096-byte limit on file sizes.
    const file = path.join(TMP, 'whole.json');
    const old = libraryOf(18_112);
    fs.writeFileSync(file, old);
    const script = `import { writeFileAtomic } from ${JSON.stringify(UTIL)};
      try { writeFileAtomic(${JSON.stringify(file)}, ${JSON.stringify(old.replaceAll('Vidéo', 'Video'))}); console.log('written'); }
      catch (err) { console.log(JSON.stringify({ code: err.code, message: err.message })); }`;
    const result = await runChild('prlimit', ['--fsize=4096', process.execPath, '--input-type=module', '-e', script], {});
    assert.equal(result.code, 0, result.stderr);
    const told = JSON.parse(result.stdout);
    assert.equal(told.code, 'EFBIG');
    assert.match(told.message, /whole\.json could not be written whole/);
    assert.equal(fs.readFileSync(file, 'utf8'), old, 'the old file was replaced');
    assert.deepEqual(fs.readdirSync(TMP).filter((f) => f.startsWith('whole.json.')), [], 'a temporary file was left');
  });

  test('a job whose library.json cannot be written whole fails saying so, and the library stays as it was', async () => {
    const source = path.join(TMP, 'limit.mp4');
    await ffmpeg('-f', 'lavfi', '-i', 'testsrc=duration=8:size=320x180:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=8', ...H264, ...AAC, '-shortest', source);
    const dataDir = path.join(TMP, 'limit-data');
    fs.mkdirSync(dataDir);
    const library = libraryOf(18_112);
    assert.equal(Buffer.byteLength(library), 18_112);
    fs.writeFileSync(path.join(dataDir, 'library.json'), library);

    const args = ['--fsize=4096', process.execPath, SCRIPT, '--source', source, '--project', 'limit', '--clips', '1', '--clip-length', '5', '--language', 'de'];
    const { code, events, stderr } = await runChild('prlimit', args, pipelineEnv(dataDir));
    assert.equal(code, 1, stderr);
    const error = events.find((e) => e.type === 'error');
    assert.equal(error?.code, 'disk_full', JSON.stringify(events));
    assert.match(error.message, /library\.json could not be written whole.*file too large/i);
    assert.equal(fs.readFileSync(path.join(dataDir, 'library.json'), 'utf8'), library, 'library.json changed');
    assert.deepEqual(fs.readdirSync(dataDir).filter((f) => f.endsWith('.tmp')), []);
  });
});

describe('files that are not regular files', () => {
  const dataDir = path.join(TMP, 'pipes');
  const media = path.join(dataDir, 'projects', 'p1', 'media');
  before(async () => {
    const source = path.join(TMP, 'pipes.mp4');
    await ffmpeg('-f', 'lavfi', '-i', 'testsrc=duration=12:size=320x180:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=12', ...H264, ...AAC, '-shortest', source);
    const made = await runChild(process.execPath, [SCRIPT, '--source', source, '--project', 'p1', '--clips', '1', '--clip-length', '5', '--language', 'de'], pipelineEnv(dataDir));
    assert.equal(made.code, 0, made.stderr);
  });

  // A library.json that is there but cannot be read: the job cannot record its work, and fails saying so
  // in words about the library, not the video (before, it ended "done" with its project in no library).
  // What stands there is left alone, and no project folder is left behind.
  for (const [shape, make, still] of [
    ['a named pipe', (file) => execFileSync('mkfifo', [file]), (info) => info.isFIFO()],
    ['a folder', (file) => fs.mkdirSync(file), (info) => info.isDirectory()],
  ]) {
    test(`a job whose library.json is ${shape} fails in the library's words without waiting on it, and leaves it there`, async () => {
      const dir = path.join(TMP, `library-${shape.replaceAll(' ', '-')}`);
      fs.mkdirSync(dir);
      const library = path.join(dir, 'library.json');
      make(library);
      const source = path.join(TMP, 'pipes.mp4');
      const args = [SCRIPT, '--source', source, '--project', 'p2', '--clips', '1', '--clip-length', '5', '--language', 'de'];
      const result = await runChild(process.execPath, args, pipelineEnv(dir), 240_000);
      assert.ok(result.ended, `the job was still waiting after 4 minutes: ${result.stderr}`);
      assert.equal(result.code, 1, result.stderr);
      const error = result.events.find((e) => e.type === 'error');
      assert.equal(error?.code, 'library_unreadable', JSON.stringify(result.events));
      assert.match(error.message, /library\.json cannot be read: .*not a regular file/);
      assert.equal(result.events.find((e) => e.type === 'done')?.status, undefined, 'the job said it was done');
      assert.ok(still(fs.lstatSync(library)), 'what stood at library.json was replaced');
      assert.deepEqual(fs.readdirSync(dir).sort(), ['library.json', 'library.json.lock'], 'a project folder or a set-aside copy was left');
    });
  }

  // Each of the files the editor's preview reads, made a named pipe that no one writes: before, the preview
  // waited on it for ever (the program gives up after 5 minutes).
  for (const name of ['clip-01.draft.json', 'transcript.json', 'edit-01.json']) {
    test(`a preview with a named pipe at ${name} is made without it`, async () => {
      const fifo = path.join(media, name);
      fs.rmSync(fifo, { force: true });
      const edit = path.join(media, 'edit-01.json');
      if (name !== 'edit-01.json') fs.writeFileSync(edit, '{}');
      execFileSync('mkfifo', [fifo]);
      try {
        const result = await runChild(process.execPath, [SCRIPT, '--project', 'p1', '--edit', '1', '--preview-only', '--edit-file', edit], pipelineEnv(dataDir), 240_000);
        assert.ok(result.ended, `the preview was still waiting after 4 minutes: ${result.stderr}`);
        assert.equal(result.code, 0, result.stderr);
        const preview = JSON.parse(fs.readFileSync(path.join(media, 'clip-01.preview.json'), 'utf8'));
        const clip = JSON.parse(fs.readFileSync(path.join(media, 'clip-01.json'), 'utf8'));
        assert.deepEqual(preview.segments, [{ startSec: clip.startSec, endSec: clip.endSec }]);
        assert.ok(fs.statSync(preview.source).size > 1000);
      } finally {
        fs.rmSync(fifo, { force: true });
      }
    });
  }
});

// A library.json that is not the library's JSON, in every shape it has been found in: its bytes are set
// aside under a name that says so and the user is told once where they went; a new library begins, and
// the job goes on with it (before, every job failed on it for good).
describe("a library.json that is not the library's JSON", () => {
  const SET_ASIDE = /^library\.json\.unreadable-\d{8}-\d{6}(-\d+)?$/;
  const setAsideIn = (dir) => fs.readdirSync(dir).filter((name) => name.startsWith('library.json.unreadable'));
  const missing = path.join(TMP, 'no-such-video.mp4');
  const failFast = (project) => [SCRIPT, '--source', missing, '--project', project, '--clips', '1', '--clip-length', '5', '--language', 'de'];
  const shapes = [
    ['empty', Buffer.alloc(0)],
    ['zero bytes', Buffer.alloc(4096)],
    ['cut short', Buffer.from(libraryOf(3000).slice(0, 1800))],
    ['an array', Buffer.from('[]')],
    ['projects not an array', Buffer.from('{"projects":{}}')],
    ['not UTF-8', Buffer.concat([Buffer.from('{"projects":[{"id":"old","title":"Vid'), Buffer.from([0xe9]), Buffer.from('o"}],"schemaVersion":1}')])],
    // Which of the two lists is the library cannot be told.
    ['"projects" twice', Buffer.from('{"projects":[{"id":"first","status":"done"}],"projects":[{"id":"second","status":"done"}]}')],
    ['a member nested past the depth limit', Buffer.from(`{"projects":[],"x":${'['.repeat(300)}${']'.repeat(300)}}`)],
  ];

  /** A data folder whose library.json holds `bytes`. */
  function dataDirWith(name, bytes) {
    const dir = path.join(TMP, `aside-${name.replaceAll(' ', '-')}`);
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'library.json'), bytes);
    return dir;
  }

  test('each shape is set aside byte for byte, said once, and a new library records the job', async () => {
    for (const [shape, bytes] of shapes) {
      const dir = dataDirWith(shape, bytes);
      const result = await runChild(process.execPath, failFast('next'), pipelineEnv(dir), 240_000);
      assert.equal(result.code, 1, result.stderr);
      // The job went past its library: it fails on its missing video, as it would with a good library.
      assert.deepEqual(result.events.filter((e) => e.type === 'error').map((e) => e.code), ['source_missing'], `${shape}: ${result.stdout}`);
      const [kept, ...more] = setAsideIn(dir);
      assert.deepEqual(more, [], `${shape}: set aside more than once`);
      assert.match(kept ?? '', SET_ASIDE, shape);
      assert.ok(fs.readFileSync(path.join(dir, kept)).equals(bytes), `${shape}: the set-aside bytes differ`);
      const notices = result.events.filter((e) => e.code === 'library_set_aside');
      assert.deepEqual(notices, [{ type: 'notice', code: 'library_set_aside', file: path.join(dir, kept) }], shape);
      const library = JSON.parse(fs.readFileSync(path.join(dir, 'library.json'), 'utf8'));
      assert.deepEqual(library.projects.map((e) => [e.id, e.status]), [['next', 'failed']], shape);
    }
  });

  test('the job goes on and makes its clip; the next job finds the new library and says nothing', async () => {
    const source = path.join(TMP, 'aside.mp4');
    await ffmpeg('-f', 'lavfi', '-i', 'testsrc=duration=8:size=320x180:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=8', ...H264, ...AAC, '-shortest', source);
    const bytes = Buffer.from('{"projects":{}}');
    const dir = dataDirWith('made', bytes);
    const made = await runChild(process.execPath, [SCRIPT, '--source', source, '--project', 'made', '--clips', '1', '--clip-length', '5', '--language', 'de'], pipelineEnv(dir));
    assert.equal(made.code, 0, made.stderr);
    const done = made.events.find((e) => e.type === 'done');
    assert.equal(done?.status, 'done', made.stdout);
    assert.equal(done.clips.length, 1);
    const { video } = probe(done.clips[0].output);
    assert.deepEqual([video.width, video.height], [720, 1280]);
    const entry = JSON.parse(fs.readFileSync(path.join(dir, 'library.json'), 'utf8')).projects.find((e) => e.id === 'made');
    assert.deepEqual([entry.status, entry.clips.map((c) => [c.index, c.status, c.output])], ['done', [[1, 'done', done.clips[0].output]]]);
    assert.equal(made.events.filter((e) => e.code === 'library_set_aside').length, 1);
    const [kept] = setAsideIn(dir);
    assert.ok(fs.readFileSync(path.join(dir, kept)).equals(bytes));

    const next = await runChild(process.execPath, failFast('after'), pipelineEnv(dir), 240_000);
    assert.equal(next.events.filter((e) => e.code === 'library_set_aside').length, 0, next.stdout);
    assert.deepEqual(setAsideIn(dir), [kept]);
    const ids = JSON.parse(fs.readFileSync(path.join(dir, 'library.json'), 'utf8')).projects.map((e) => e.id);
    assert.deepEqual(ids, ['made', 'after']);
  });

  // The program reads library.json by the same rule (tests/unit/library_test.cpp).
  test('an entry that cannot be read hides no other: it stays as it was beside the entries read and written', async () => {
    const surrogate = '{"id":"s","status":"done","title":"moi \\ud83d"}';
    const deep = `{"id":"d","status":"done","x":${'['.repeat(403)}${']'.repeat(403)}}`;
    const bytes = Buffer.from(`{"projects":[${surrogate},\n${deep},{"id":"ok","status":"done","title":"Vidéo"}],"schemaVersion":1}`);
    const dir = dataDirWith('one-entry', bytes);
    const result = await runChild(process.execPath, failFast('next'), pipelineEnv(dir), 240_000);
    assert.deepEqual(result.events.filter((e) => e.type === 'error' || e.type === 'notice').map((e) => e.code), ['source_missing'], result.stdout);
    assert.deepEqual(setAsideIn(dir), []);
    const text = fs.readFileSync(path.join(dir, 'library.json'), 'utf8');
    assert.ok(text.includes(surrogate) && text.includes(deep), text.slice(0, 300));
    const { projects } = JSON.parse(text);
    assert.deepEqual(projects.map((e) => [e.id, e.status]), [['s', 'done'], ['d', 'done'], ['ok', 'done'], ['next', 'failed']]);
  });

  test('a name already taken is never written over: the copy takes the next number', async () => {
    // Every name the run could take in the next ten minutes (and the last seconds) is someone's file.
    const dir = dataDirWith('taken', '[]');
    const stampOf = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, '').replace(/[-:]/g, '').replace('T', '-');
    const now = Date.now();
    for (let s = -5; s <= 600; s++) fs.writeFileSync(path.join(dir, `library.json.unreadable-${stampOf(now + s * 1000)}`), `taken ${s}`);
    const result = await runChild(process.execPath, failFast('taken'), pipelineEnv(dir), 240_000);
    const told = result.events.find((e) => e.code === 'library_set_aside');
    assert.match(path.basename(told?.file ?? ''), /^library\.json\.unreadable-\d{8}-\d{6}-2$/, result.stdout);
    assert.equal(fs.readFileSync(told.file, 'utf8'), '[]');
    for (let s = -5; s <= 600; s++) assert.equal(fs.readFileSync(path.join(dir, `library.json.unreadable-${stampOf(now + s * 1000)}`), 'utf8'), `taken ${s}`);
  });
});

// Every name a run makes a file at, in the data folder and the project's media folder, with a link (to a
// file outside the data folder), a dangling link or a named pipe put there before the run starts. The
// names of temporaries that hold the run's pid are planted for the pid the run gets (the script is started
// by a shell that plants them, then becomes the script). The run is judged as the user sees it: the files
// outside keep their bytes, the clip, its picture, the preview and the lock are regular files of their own
// with what they should hold, the words are heard, no run waits for ever, and no link is left in the media
// folder. The names the run has ffmpeg write are checked to be names no one could have known beforehand.
describe('names put in place before the run', () => {
  const outside = path.join(TMP, 'outside');
  const victims = new Map(); // planted name → the file outside it points at, and its bytes
  const RANDOM_NAME = /\.[0-9a-f]{12}\.\d+\.part/;

  /** A file outside the data folder with bytes of its own, for a link at `name` to point at. */
  function victim(name) {
    fs.mkdirSync(outside, { recursive: true });
    const file = path.join(outside, `${victims.size}.bin`);
    const bytes = `kept bytes of ${name}\n`;
    fs.writeFileSync(file, bytes);
    victims.set(name, { file, bytes });
    return file;
  }

  /**
   * Runs the pipeline with `args` after planting, in `dataDir`, each of `plants` ([kind, name, target?]:
   * kind "link" or "fifo", PID in the name standing for the pid the script gets), ffmpeg traced.
   */
  async function runPlanted(name, dataDir, args, plants, env = {}) {
    const traced = tracedTools(path.join(TMP, `${name}-tools`));
    const list = plants.flatMap(([kind, at, target = '']) => [kind, path.join(dataDir, at), target]);
    const plant = 'while [ "$1" != -- ]; do at=${2//PID/$$}; mkdir -p "$(dirname "$at")"; ' +
      'if [ "$1" = fifo ]; then mkfifo "$at"; else ln -s "$3" "$at"; fi; shift 3; done; shift; exec "$@"';
    const result = await runChild('bash', ['-c', plant, 'bash', ...list, '--', process.execPath, SCRIPT, ...args], { ...pipelineEnv(dataDir), ...traced.env, ...env }, 300_000);
    assert.ok(result.ended, `${name} was still running after 5 minutes: ${result.stderr}`);
    return { ...result, traced };
  }

  /** Every file ffmpeg was told to write inside the data folder has a name no one knew beforehand. */
  function assertUnguessableOutputs(traced, dataDir) {
    const runs = traced.lines().filter((l) => l.startsWith('start ffmpeg ')).map((l) => l.split(' ').slice(3));
    assert.ok(runs.length > 0);
    const written = runs.flatMap((args) => args.filter((a, k) => a.startsWith(dataDir) && args[k - 1] !== '-i'));
    assert.ok(written.length > 0);
    for (const file of written) assert.match(file, RANDOM_NAME, `ffmpeg wrote ${file}`);
  }

  function assertVictimsKept(names) {
    for (const name of names) {
      const { file, bytes } = victims.get(name);
      assert.equal(fs.readFileSync(file, 'utf8'), bytes, `written through the link at ${name}`);
    }
  }

  function assertNoLinkIn(media) {
    const links = fs.readdirSync(media).filter((n) => fs.lstatSync(path.join(media, n)).isSymbolicLink());
    assert.deepEqual(links, [], 'links left in the media folder');
  }

  function assertRegularClip(media) {
    for (const name of ['clip-01.mp4', 'clip-01.jpg']) assert.ok(fs.lstatSync(path.join(media, name)).isFile(), `${name} is not a file of its own`);
    const { video } = probe(path.join(media, 'clip-01.mp4'));
    assert.deepEqual([video.codec_name, video.width, video.height], ['h264', 720, 1280]);
    assert.deepEqual([...fs.readFileSync(path.join(media, 'clip-01.jpg')).subarray(0, 3)], [0xff, 0xd8, 0xff], 'the picture is no JPEG');
  }

  const engine = findPocketsphinx(findExecutable);
  const sentence = '/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav';
  test('a job heard by pocketsphinx: its sound, its pipes, its dictionary, its clip, its picture and the library lock', { skip: (!engine || !fs.existsSync(sentence)) && 'pocketsphinx or its test recordings are not installed' }, async () => {
    // A second of silence, a spoken sentence ("consider" is in it), a second of silence.
    const source = path.join(TMP, 'planted-speech.mp4');
    await ffmpeg('-f', 'lavfi', '-i', 'testsrc=duration=9:size=320x180:rate=25', '-i', sentence, '-filter_complex', '[1:a]adelay=1000,apad[a]', '-map', '0:v', '-map', '[a]',
      ...H264, ...AAC, '-t', '9', source);
    const dataDir = path.join(TMP, 'planted-speech');
    // The dictionary's name, as the run makes it from the installed model.
    const dict = path.join('speech', path.basename(knownWordsDictionary(engine, path.join(TMP, 'dictionary'))));
    const media = 'projects/heard/media';
    const links = [`${media}/.sound.PID.part`, `${media}/clip-01.mp4.PID.part`, `${media}/clip-01.jpg.PID.part.jpg`, ...[1, 2, 3, 4, 5, 6, 7, 8].map((n) => `${media}/.speech-PID-${n}`)];
    const plants = [
      ...links.map((name) => ['link', name, victim(name)]),
      ['link', 'library.json.lock', path.join(outside, 'lock-made-here')],
      ['fifo', dict],
    ];
    // The recogniser, run through a script that notes the pipe it is given to read.
    const shims = path.join(TMP, 'heard-shims');
    const pipes = path.join(shims, 'pipes.log');
    fs.mkdirSync(shims);
    fs.writeFileSync(path.join(shims, 'pocketsphinx_continuous'), `#!/bin/sh\necho "$2" >> '${pipes}'\nexec '${engine.bin}' "$@"\n`, { mode: 0o755 });
    const result = await runPlanted('heard', dataDir, ['--source', source, '--project', 'heard', '--clips', '1', '--clip-length', '8'], plants, { PATH: `${shims}:/usr/bin:/bin` });
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.events.find((e) => e.type === 'done')?.status, 'done', result.stderr);
    assertVictimsKept(links);
    assert.ok(!fs.existsSync(path.join(outside, 'lock-made-here')), 'the lock was made where its link pointed');
    assert.ok(fs.lstatSync(path.join(dataDir, 'library.json.lock')).isFile());
    assert.ok(fs.lstatSync(path.join(dataDir, dict)).isFile(), 'the dictionary was not made again');
    const mediaDir = path.join(dataDir, media);
    assertRegularClip(mediaDir);
    const words = JSON.parse(fs.readFileSync(path.join(mediaDir, 'clip-01.json'), 'utf8')).words.map((w) => w.text);
    assert.ok(words.includes('consider'), `the clip's words: ${words.join(' ')}`);
    assertNoLinkIn(mediaDir);
    assertUnguessableOutputs(result.traced, dataDir);
    const read = fs.readFileSync(pipes, 'utf8').split('\n').filter(Boolean);
    assert.ok(read.length > 0);
    for (const fifo of read) assert.match(fifo, RANDOM_NAME, `a recogniser read ${fifo}`);
  });

  describe('a job heard by whisper.cpp, then its preview', () => {
    const dataDir = path.join(TMP, 'planted-whisper');
    const mediaDir = path.join(dataDir, 'projects', 'whisper', 'media');
    const media = 'projects/whisper/media';
    // A stand-in for whisper-cli that writes its words where it is told, as the real one does: w1 at 1 s, w2 at 2 s…
    const recogniser = path.join(TMP, 'planted-whisper-cli');
    const whisper = { WHISPER_BIN: recogniser, WHISPER_MODEL_PATH: recogniser };
    let job;
    before(async () => {
      fs.writeFileSync(recogniser, `#!${process.execPath}
const fs = require('node:fs');
const args = process.argv.slice(2);
const words = [];
for (let i = 1; i < 8; i++) words.push({ offsets: { from: i * 1000, to: i * 1000 + 600 }, text: ' w' + i });
fs.writeFileSync(args[args.indexOf('-of') + 1] + '.json', JSON.stringify({ transcription: words }));
`, { mode: 0o755 });
      const source = path.join(TMP, 'planted-whisper.mp4');
      await ffmpeg('-f', 'lavfi', '-i', 'testsrc=duration=8:size=320x180:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=8', ...H264, ...AAC, '-shortest', source);
      const links = [`${media}/.whisper-PID.wav`, `${media}/.whisper-PID.json`, `${media}/clip-01.mp4.PID.part`, `${media}/clip-01.jpg.PID.part.jpg`];
      // A link at a name of the form the run's own temporaries take, with its pid: the clean-up removes it.
      links.push(`${media}/clip-01.mp4.0123456789ab.PID.part`);
      job = { links, ...(await runPlanted('whisper', dataDir, ['--source', source, '--project', 'whisper', '--clips', '1', '--clip-length', '6'], links.map((name) => ['link', name, victim(name)]), whisper)) };
    });

    test('the job', () => {
      assert.equal(job.code, 0, job.stderr);
      assertVictimsKept(job.links);
      assertRegularClip(mediaDir);
      const transcript = JSON.parse(fs.readFileSync(path.join(mediaDir, 'transcript.json'), 'utf8'));
      assert.deepEqual(transcript.words.slice(0, 2).map((w) => w.text), ['w1', 'w2'], 'the recogniser\'s words were not read');
      assertNoLinkIn(mediaDir);
      assertUnguessableOutputs(job.traced, dataDir);
    });

    test('its preview', async () => {
      const edit = path.join(mediaDir, 'edit-01.json');
      fs.writeFileSync(edit, '{}');
      const name = `${media}/clip-01.preview.mp4.PID.part`;
      const result = await runPlanted('preview', dataDir, ['--project', 'whisper', '--edit', '1', '--preview-only', '--edit-file', edit], [['link', name, victim(name)]], whisper);
      assert.equal(result.code, 0, result.stderr);
      assertVictimsKept([name]);
      const preview = path.join(mediaDir, 'clip-01.preview.mp4');
      assert.ok(fs.lstatSync(preview).isFile(), 'the preview is not a file of its own');
      assert.equal(JSON.parse(fs.readFileSync(path.join(mediaDir, 'clip-01.preview.json'), 'utf8')).source, preview);
      assert.equal(probe(preview).video.codec_name, 'h264');
      assertUnguessableOutputs(result.traced, dataDir);
    });
  });
});

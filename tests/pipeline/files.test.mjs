// The pipeline's own files: written whole or not at all, and read only when they are regular files.
// Run with: node --test tests/pipeline/

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { AAC, ffmpeg, H264 } from './clip-run.mjs';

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

  test('a named pipe at library.json is left alone, and the job goes on without waiting on it', async () => {
    const pipeDir = path.join(TMP, 'library-pipe');
    fs.mkdirSync(pipeDir);
    const library = path.join(pipeDir, 'library.json');
    execFileSync('mkfifo', [library]);
    const source = path.join(TMP, 'pipes.mp4');
    const args = [SCRIPT, '--source', source, '--project', 'p2', '--clips', '1', '--clip-length', '5', '--language', 'de'];
    const result = await runChild(process.execPath, args, pipelineEnv(pipeDir), 240_000);
    assert.ok(result.ended, `the job was still waiting after 4 minutes: ${result.stderr}`);
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stderr, /library\.json not updated: .*not a regular file/);
    assert.ok(fs.lstatSync(library).isFIFO(), 'the pipe was replaced');
  });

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

// A clip job whose disk fills up while it renders: the real pipeline and the real ffmpeg, with the
// project's media folder on a small tmpfs of its own (a private mount namespace, so no root is needed
// where user namespaces are allowed).
// Run with: node --test tests/pipeline/

import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const SCRIPT = fileURLToPath(new URL('../../runtime/pipeline/pipeline.mjs', import.meta.url));
const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-disk-'));
after(() => fs.rmSync(TMP, { recursive: true, force: true }));

// Whether this machine lets us mount a tmpfs in a namespace of our own.
const canMount = () => {
  const probe = fs.mkdtempSync(path.join(TMP, 'probe-'));
  const run = spawnSync('unshare', ['-rm', 'mount', '-t', 'tmpfs', '-o', 'size=64k', 'none', probe]);
  return run.status === 0;
};

/** Runs the pipeline with `folder` replaced by an almost empty 64 KiB tmpfs; resolves {code, events}. */
function runWithFullFolder(folder, args, dataDir) {
  const child = spawn(
    'unshare',
    ['-rm', 'sh', '-c', 'mount -t tmpfs -o size=64k none "$1" && shift && exec "$@"', 'sh', folder, process.execPath, SCRIPT, ...args],
    { env: { ...process.env, DESKTOP_DATA_DIR: dataDir }, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let out = '';
  let err = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  child.stderr.on('data', (chunk) => (err += chunk));
  return new Promise((resolve) => {
    child.on('close', (code) => resolve({ code, stderr: err, events: out.split('\n').filter(Boolean).map((l) => JSON.parse(l)) }));
  });
}

test('a disk that fills up during the render is reported as a full disk', { skip: !canMount() && 'no mount namespace here' }, async () => {
  const source = path.join(TMP, 'src.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=12:size=640x360:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=300:duration=12', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', source]);
  const dataDir = path.join(TMP, 'data');
  const media = path.join(dataDir, 'projects', 'full', 'media');
  fs.mkdirSync(media, { recursive: true });

  const { code, events, stderr } = await runWithFullFolder(media, ['--source', source, '--project', 'full', '--clips', '1', '--clip-length', '6'], dataDir);
  assert.notEqual(code, 0, stderr);
  const failed = events.filter((e) => e.type === 'clip-failed');
  assert.equal(failed.length, 1, JSON.stringify(events));
  assert.equal(failed[0].code, 'disk_full');
  assert.match(failed[0].detail, /No space left on device/);
  const done = events.find((e) => e.type === 'done');
  assert.equal(done.status, 'failed');
  assert.deepEqual(done.clips, []);
  assert.equal(done.error, 'disk_full', 'the page shows the full-disk message');

  const library = JSON.parse(fs.readFileSync(path.join(dataDir, 'library.json'), 'utf8'));
  const entry = library.projects.find((e) => e.id === 'full');
  assert.equal(entry.status, 'failed');
  assert.deepEqual(entry.clips.map((c) => c.status), ['failed']);
});

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';

import { alive, makeVideo, startApp, waitFor } from './harness.mjs';

const entryOnDisk = (dataDir, id) => {
  try {
    return JSON.parse(readFileSync(join(dataDir, 'library.json'), 'utf8')).projects.find((e) => e.id === id);
  } catch {
    return undefined; // not written yet, or between two writes
  }
};

// The processes working on `source`: the pipeline and its ffmpeg children.
const processesOn = (source) =>
  spawnSync('pgrep', ['-f', '--', source]).stdout.toString().split('\n').filter(Boolean).map(Number);

const signal = (pids, name) => {
  for (const p of pids) {
    try {
      process.kill(p, name);
    } catch {
      // already gone
    }
  }
};

const shownIn = (app) => () => app.driver.executeScript("const el = document.getElementById('app'); return !!el && !el.hidden");

// Starts a clip job on a 120-s video named `name` in the open application; resolves once the library and
// the process list show it working: {source, projectId}.
async function startWorkingJob(app, name) {
  const source = join(app.home, name);
  makeVideo(source, 120);
  assert.ok(await waitFor(shownIn(app), 20000), 'the application did not open');
  const started = await app.call('job_start', { request: { sourcePath: source, clips: 3, clipLength: 20 } });
  assert.equal(started.ok, true, started.error);
  const { projectId } = started.value;
  const working = () => ['queued', 'rendering'].includes(entryOnDisk(app.dataDir, projectId)?.status) && processesOn(source).length > 0;
  assert.ok(await waitFor(working, 120000, 50), 'the job never showed in the library');
  return { source, projectId };
}

describe('a program killed during a clip job', { timeout: 300000 }, () => {
  let app;
  after(async () => {
    await app?.stop();
  });

  it('starts again with the job cancelled and the library answering', async () => {
    app = await startApp({ token: 'e2e-token' });
    const { home, dataDir } = app;
    const { source, projectId } = await startWorkingJob(app, 'long source.mp4');

    // kill -9 of the program, then of what it started. The pipeline is frozen first: told of its
    // parent's end it would cancel the job itself, and what is under test here is the start after a
    // crash that left no one to do so (a power cut, a kill of the whole tree).
    signal(processesOn(source), 'SIGSTOP');
    const pid = app.pid();
    process.kill(pid, 'SIGKILL');
    assert.ok(await waitFor(() => !alive(pid), 10000, 50));
    signal(processesOn(source), 'SIGKILL');
    assert.ok(await waitFor(() => processesOn(source).length === 0, 10000, 50), 'the pipeline is still running');
    await app.stop({ keepHome: true });
    app = undefined;
    assert.ok(['queued', 'rendering'].includes(entryOnDisk(dataDir, projectId).status));

    // What an earlier version killed while it wrote the library leaves: its lock folder. And the temporary
    // files of session writes cut short.
    rmSync(join(dataDir, 'library.json.lock'), { force: true });
    mkdirSync(join(dataDir, 'library.json.lock'));
    const sessionDir = join(home, 'config', 'Trovalex');
    const leftovers = ['.session.tok.Ab12Cd.tmp', '.profile.json.Ef34Gh.tmp'];
    for (const name of leftovers) writeFileSync(join(sessionDir, name), 'partial', { mode: 0o600 });

    app = await startApp({ home });
    assert.ok(await waitFor(shownIn(app), 20000), 'the application did not open again');
    const list = await app.call('library_list');
    assert.equal(list.ok, true, list.error);
    const entry = list.value.find((e) => e.id === projectId);
    assert.equal(entry.status, 'cancelled');
    for (const clip of entry.clips) assert.notEqual(clip.status, 'rendering');
    const reports = readdirSync(join(dataDir, 'logs')).filter((f) => /^rapport-\d+\.txt$/.test(f));
    assert.ok(
      reports.some((f) => readFileSync(join(dataDir, 'logs', f), 'utf8').includes('Code : job_interrupted')),
      'no job_interrupted report',
    );
    for (const name of leftovers) assert.ok(!existsSync(join(sessionDir, name)), `${name} is still there`);

    // Library actions are answered, none refused as busy.
    const keep = await app.call('library_keep_clip', { id: projectId, index: 1 });
    assert.deepEqual(keep, { ok: false, error: 'clip introuvable' });
    const removed = await app.call('library_remove', { id: projectId });
    assert.deepEqual(removed, { ok: true, value: null });
    assert.deepEqual((await app.call('library_list')).value.filter((e) => e.id === projectId), []);
  });
});

describe('a program asked to end (SIGTERM) during a clip job', { timeout: 300000 }, () => {
  let app;
  after(async () => {
    await app?.stop();
  });

  it('ends as a quit does: after its job, given its grace and recorded as cancelled', async () => {
    app = await startApp({ token: 'e2e-token' });
    const { source, projectId } = await startWorkingJob(app, 'ended source.mp4');

    // A frozen pipeline cannot act on the SIGTERM it is sent: the program waits out the job's grace (three
    // seconds), kills it, and only then ends.
    signal(processesOn(source), 'SIGSTOP');
    const pid = app.pid();
    process.kill(pid, 'SIGTERM');
    assert.equal(await waitFor(() => !alive(pid), 1000, 50), false, 'the program ended without waiting for its job');
    assert.ok(await waitFor(() => !alive(pid), 30000, 50), 'the program did not end');
    assert.deepEqual(processesOn(source), [], 'the pipeline is still running');
    assert.equal(entryOnDisk(app.dataDir, projectId)?.status, 'cancelled');
  });
});

// Named pipes, folders, links and files far too large where the program keeps its files. A named pipe at
// library.json or cloud.json once held the start in open() for ever: no window, and SIGTERM no longer heard;
// files of gigabytes there took seconds of start and gigabytes of memory to be found unreadable.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readFileSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, it } from 'node:test';

import { alive, startApp, waitFor } from './harness.mjs';

const pipe = (path) => execFileSync('mkfifo', [path]);
const folder = (path) => mkdirSync(path);
// Holes past any memory: a reader that tried to take one whole could not even begin.
const kOversized = 64 * 2 ** 30;
const oversized = (path) => {
  writeFileSync(path, '{}');
  truncateSync(path, kOversized);
};
const linkToPipe = (path) => {
  pipe(`${path}.pipe`);
  symlinkSync(`${path}.pipe`, path);
};

describe('files that are not files', { timeout: 240000 }, () => {
  let app;
  afterEach(async () => {
    await app?.stop();
    app = undefined;
  });

  for (const [shape, make, isShape] of [
    ['named pipes', pipe, (s) => s.isFIFO()],
    ['folders', folder, (s) => s.isDirectory()],
    ['links to named pipes', linkToPipe, (s) => s.isSymbolicLink()],
    ['files of 64 GiB', oversized, (s) => s.isFile() && s.size === kOversized],
  ]) {
    it(`starts with ${shape} as library, cloud state, window state and profile, answers, and ends on SIGTERM`, async () => {
      let files;
      app = await startApp({
        token: 'tok-odd-files',
        prepare: ({ XDG_CONFIG_HOME, dataDir }) => {
          const config = join(XDG_CONFIG_HOME, 'Trovalex');
          mkdirSync(config, { recursive: true, mode: 0o700 });
          mkdirSync(dataDir, { recursive: true });
          files = [
            join(dataDir, 'library.json'),
            join(dataDir, 'cloud.json'),
            join(dataDir, '.window-state.json'),
            join(config, 'profile.json'),
          ];
          for (const file of files) make(file);
        },
      });
      assert.equal(await app.driver.getTitle(), 'Trovalex');
      assert.deepEqual(await app.call('library_list'), { ok: true, value: [] });
      const cloud = await app.call('cloud_state');
      assert.equal(cloud.ok, true, cloud.error);
      assert.equal(cloud.value.enabled, false);
      const session = await app.call('session_state');
      assert.equal(session.ok, true, session.error);
      assert.equal(session.value.profile, null);
      // An unreadable library is left as it is, never replaced by an empty one.
      assert.deepEqual(await app.call('library_remove', { id: 'p1' }), { ok: false, error: 'bibliothèque illisible' });
      for (const file of files) assert.ok(isShape(lstatSync(file)), `${file} was replaced`);

      const pid = app.pid();
      process.kill(pid, 'SIGTERM');
      assert.ok(await waitFor(() => !alive(pid), 20000, 50), 'the program did not end on SIGTERM');
    });
  }
});

describe('named pipes where the program writes', { timeout: 240000 }, () => {
  let app;
  afterEach(async () => {
    await app?.stop();
    app = undefined;
  });

  it('replaces them with a draft and a job edit at once, answers the next call and ends on SIGTERM', async () => {
    let media;
    app = await startApp({
      token: 'tok-odd-writes',
      prepare: ({ dataDir }) => {
        media = join(dataDir, 'projects', 'p1', 'media');
        mkdirSync(media, { recursive: true });
        writeFileSync(join(media, 'clip-01.json'), '{}');
        pipe(join(media, 'clip-01.draft.json.tmp'));
        pipe(join(media, 'edit-01.json'));
      },
    });
    const draft = await app.call('clip_draft_save', { projectId: 'p1', clipIndex: 1, draft: { v: 1 } });
    assert.deepEqual(draft, { ok: true, value: null });
    assert.equal(readFileSync(join(media, 'clip-01.draft.json'), 'utf8'), '{"v":1}');
    assert.equal(existsSync(join(media, 'clip-01.draft.json.tmp')), false);
    // A passage without its range is refused once the edit file is written: no pipeline runs.
    const job = await app.call('job_start', {
      request: { sourcePath: join(media, 'clip-01.json'), projectId: 'p1', editClip: 1, edit: { v: 1 }, passage: true },
    });
    assert.deepEqual(job, { ok: false, error: 'passage_invalid' });
    assert.ok(lstatSync(join(media, 'edit-01.json')).isFile(), 'the pipe at edit-01.json stayed');
    assert.equal(readFileSync(join(media, 'edit-01.json'), 'utf8'), '{"v":1}');
    const info = await app.call('app_info');
    assert.equal(info.ok, true, info.error);

    const pid = app.pid();
    process.kill(pid, 'SIGTERM');
    assert.ok(await waitFor(() => !alive(pid), 20000, 50), 'the program did not end on SIGTERM');
  });
});

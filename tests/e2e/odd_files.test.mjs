// Named pipes, folders and links where the program keeps its files. A named pipe at library.json or
// cloud.json once held the start in open() for ever: no window, and SIGTERM no longer heard.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { lstatSync, mkdirSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, it } from 'node:test';

import { alive, startApp, waitFor } from './harness.mjs';

const pipe = (path) => execFileSync('mkfifo', [path]);
const folder = (path) => mkdirSync(path);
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

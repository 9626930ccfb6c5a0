import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startApp } from './harness.mjs';

// JSON text nesting `levels` arrays inside one another.
const deep = (levels) => '['.repeat(levels) + '7' + ']'.repeat(levels);

describe('files and calls nested 100,000 levels deep', () => {
  let app;
  before(async () => {
    app = await startApp({
      token: 'tok-deep',
      prepare: (xdg) => {
        const config = join(xdg.XDG_CONFIG_HOME, 'Trovalex');
        mkdirSync(config, { recursive: true, mode: 0o700 });
        writeFileSync(join(config, 'profile.json'), `{"deep":${deep(100_000)},"name":"Ana"}`, { mode: 0o600 });
        const data = join(xdg.XDG_DATA_HOME, 'com.trovalex.desktop');
        mkdirSync(data, { recursive: true });
        writeFileSync(join(data, 'library.json'), `{"schemaVersion":1,"projects":[${deep(100_000)}]}`);
        writeFileSync(join(data, '.window-state.json'), `{"main":${deep(100_000)}}`);
      },
    });
  });
  after(async () => {
    await app?.stop();
  });

  it('starts, with the unreadable files read as absent', async () => {
    assert.equal(await app.driver.getTitle(), 'Trovalex');
    const state = await app.call('session_state');
    assert.equal(state.ok, true, state.error);
    assert.equal(state.value.connected, true);
    assert.equal(state.value.profile, null);
    assert.deepEqual(await app.call('library_list'), { ok: true, value: [] });
  });

  it('refuses a command argument nested 20,000 levels and answers the next call', async () => {
    const reply = await app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const draft = { d: JSON.parse('['.repeat(20000) + ']'.repeat(20000)) };
       window.__TROVALEX_IPC__.invoke('clip_draft_save', { projectId: 'p1', clipIndex: 1, draft }).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error: String(error) }));`,
    );
    assert.deepEqual(reply, { ok: false, error: 'recursion limit exceeded: JSON nested too deeply' });
    const info = await app.call('app_info');
    assert.equal(info.ok, true, info.error);
  });
});

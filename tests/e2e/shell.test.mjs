import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { startApp } from './harness.mjs';

describe('the page and the command channel', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  it('loads the page from the executable', async () => {
    assert.equal(await app.driver.getTitle(), 'Trovalex');
    const url = await app.driver.getCurrentUrl();
    assert.equal(url, 'trovalex://app/index.html');
    const secure = await app.driver.executeScript('return window.isSecureContext');
    assert.equal(secure, true);
  });

  it('answers app_info through the page', async () => {
    const reply = await app.call('app_info');
    assert.equal(reply.ok, true, reply.error);
    assert.equal(reply.value.version, '0.5.168');
    assert.equal(reply.value.platform, 'windows');
    assert.equal(reply.value.mediaBase, null);
    assert.equal(reply.value.videoPlayback, true);
    assert.equal(reply.value.dataDir, app.dataDir);
    assert.equal(typeof reply.value.background, 'boolean');
  });

  it('gives scripts the type of each embedded file', async () => {
    const types = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      Promise.all(['app.css', 'app.js', 'jassub/jassub-worker.wasm'].map((f) => fetch(f).then((r) => r.headers.get('content-type'))))
        .then(done, (e) => done(String(e)));`);
    assert.deepEqual(types, ['text/css', 'text/javascript', 'application/wasm']);
  });

  it('rejects an unknown command with its name', async () => {
    const reply = await app.call('no_such_command');
    assert.deepEqual(reply, { ok: false, error: 'Command no_such_command not found' });
  });

  it('ignores an argument form a command does not read', async () => {
    const reply = await app.call('app_info', 'not an object');
    assert.equal(reply.ok, true); // app_info takes no arguments: other keys and forms are ignored
  });

  it('stays on its own origin', async () => {
    await app.driver.executeScript("window.location.href = 'https://example.invalid/'");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await app.driver.getCurrentUrl(), 'trovalex://app/index.html');
    const opened = await app.driver.executeScript("return window.open('trovalex://app/index.html') === null");
    assert.equal(opened, true);
  });
});

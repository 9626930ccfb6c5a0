import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';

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

  it('answers the top frame only: a frame of the page that calls a command is refused', async () => {
    const { driver } = app;
    await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const blank = document.createElement('iframe');
      blank.id = 'blank-frame';
      document.body.appendChild(blank);
      const page = document.createElement('iframe');
      page.id = 'page-frame';
      page.addEventListener('load', () => done(), { once: true });
      page.src = 'index.html';
      document.body.appendChild(page);`);
    const replies = [];
    for (const id of ['blank-frame', 'page-frame']) {
      await driver.switchTo().frame(await driver.findElement(By.id(id)));
      // The frame's own script, as a page loaded in it would run: straight to the handler, with and without
      // a made-up key.
      replies.push(await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trovalex;
        if (!channel) return done(['no channel']);
        const ask = (text) => channel.postMessage(text).then((raw) => 'answered ' + raw, (e) => 'refused ' + e);
        Promise.all([ask('app_info\\n{}'), ask('0'.repeat(32) + '\\napp_info\\n{}')]).then(done);`));
      await driver.switchTo().defaultContent();
    }
    for (const reply of replies.flat()) assert.match(reply, /^(refused|no channel)/);
    assert.equal((await app.call('app_info')).ok, true, 'the top frame still calls commands');
    await driver.executeScript("document.getElementById('blank-frame').remove(); document.getElementById('page-frame').remove();");
  });

  it('stays on its own origin', async () => {
    // The navigation asks the window once its timer fires; a command sent after that is answered after the
    // window's answer about the navigation reached the page. Had the window let it go, the page would have
    // been asked to unload before that reply came.
    const verdict = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      addEventListener('beforeunload', () => done('left'), { once: true });
      window.location.href = 'https://example.invalid/';
      setTimeout(() => window.__TROVALEX_IPC__.invoke('app_info', {}).then(() => done('stayed')), 0);`);
    assert.equal(verdict, 'stayed');
    assert.equal(await app.driver.getCurrentUrl(), 'trovalex://app/index.html');
    const opened = await app.driver.executeScript("return window.open('trovalex://app/index.html') === null");
    assert.equal(opened, true);
  });
});

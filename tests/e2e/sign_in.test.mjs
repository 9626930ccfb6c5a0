import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { startApp, useFakeBrowser, waitFor } from './harness.mjs';

describe('signing in through the browser', () => {
  let app;
  let log;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  it('opens the sign-in page with the default handler and takes the token of the callback', async () => {
    log = useFakeBrowser(app);

    const reply = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.trovalex.sessionLogin().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));`);
    assert.equal(reply.ok, true, reply.e);
    assert.equal(reply.v.connected, true);
    assert.equal(reply.v.reason, 'connecté');
    assert.ok(await waitFor(() => readFileSync(log, 'utf8').split('\n').length >= 3, 10000));
    const [url, statuses] = readFileSync(log, 'utf8').trim().split('\n');
    assert.match(url, /\/desktop\/connexion\?port=\d+&state=[0-9a-f]{48}&device=[0-9a-f]{64}&platform=windows&version=0\.5\.168$/);
    assert.equal(statuses, '404 400 200');
    const state = await app.call('session_state');
    assert.equal(state.value.connected, true);
  });

  it('a cancel ends the wait', async () => {
    // A browser that never calls back: the sign-in waits once it has opened it, and the cancel comes then.
    const noted = useFakeBrowser(app, { noteOnly: true });
    writeFileSync(noted, '');
    await app.driver.executeScript(`
      window.__login = window.trovalex.sessionLogin().then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));`);
    assert.ok(await waitFor(() => readFileSync(noted, 'utf8').includes('/desktop/connexion?'), 20000), 'the browser was not opened');
    await app.driver.executeScript('window.trovalex.sessionLoginCancel()');
    const reply = await app.driver.executeAsyncScript('window.__login.then(arguments[arguments.length - 1]);');
    assert.deepEqual(reply, { ok: false, e: 'login_cancelled' });
  });
});

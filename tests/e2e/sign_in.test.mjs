import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { screenshot, startApp, useFakeBrowser, waitFor } from './harness.mjs';

// The session's https handler is a program that does not exist: no browser can be opened.
function useMissingBrowser(app) {
  const data = join(app.home, 'data', 'applications');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'missing-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Missing Browser', `Exec=${join(app.home, 'no-such-browser')} %u`,
    'MimeType=x-scheme-handler/https;x-scheme-handler/http;', '',
  ].join('\n'));
  writeFileSync(join(app.home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=missing-browser.desktop\nx-scheme-handler/http=missing-browser.desktop\n');
}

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

  it('with no browser to open: the link in its dialog, and a status line that says the browser did not open', async () => {
    useMissingBrowser(app);
    const js = (script) => app.driver.executeScript(script);
    // Signed in by the first case: the account menu signs out, and the gate shows.
    await js("document.getElementById('account-button').click(); document.querySelector('[data-menu=\"logout\"]').click(); return true");
    assert.ok(await waitFor(() => js("const b = document.getElementById('login'); return !!b && b.offsetParent !== null"), 20000), 'no sign-in gate');
    await js("document.getElementById('login').click(); return true");
    assert.ok(await waitFor(() => js("return document.getElementById('browser-dialog').open"), 20000), 'the link dialog did not show');
    const link = await js("return document.getElementById('browser-link').value");
    assert.match(link, /\/desktop\/connexion\?port=\d+&state=[0-9a-f]{48}&/);
    const status = () => js("const el = document.getElementById('login-status'); return el.hidden ? '' : el.textContent");
    const words = "Le navigateur ne s'est pas ouvert : ouvrez le lien affiché, connectez-vous, puis revenez ici.";
    assert.ok(await waitFor(async () => (await status()) === words, 10000), `the status line reads ${JSON.stringify(await status())}`);
    await screenshot(app, 'sign-in-no-browser');
    // The user can still end the wait from the gate.
    await js("document.getElementById('browser-dialog').close(); document.getElementById('login-cancel').click(); return true");
    assert.ok(await waitFor(async () => (await status()) === '', 10000));
  });
});

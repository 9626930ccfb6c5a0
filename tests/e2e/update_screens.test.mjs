// The update screens in the real window: a packed tree of this build (0.5.168) started from a temporary
// folder, a fake update host on loopback (HTTPS) offering 0.5.169 with release notes. Signed out the banner
// shows the new version in the words of Settings, and a failed install is written on it; signed in the pill
// shows and Settings gives both versions with the notes in the status tooltip; a tampered package makes the
// install fail, the panel reads "Mise à jour auto impossible", its button "Télécharger", and a click opens
// the download page in the stand-in browser.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { screenshot, useFakeBrowser, waitFor } from './harness.mjs';
import { startUpdateHost } from './update_host.mjs';

const NOTES = 'Corrections <b>diverses</b>';

describe('the update screens', { timeout: 600000 }, () => {
  let updates;
  let app;

  before(async () => {
    updates = await startUpdateHost({ notes: NOTES });
  });

  after(async () => {
    await app?.stop();
    await updates?.close();
  });

  const startFrom = (name, token) => updates.startFrom(updates.unpackA(name), token);
  const read = (script) => app.driver.executeScript(script);
  const shown = (id) => read(`const el = document.getElementById('${id}'); return !!el && !el.hidden`);
  const text = (id) => read(`const el = document.getElementById('${id}'); return el ? el.textContent : null`);

  it('signed out: the banner with the new version, no pill; a failed install written on it', async () => {
    app = await startFrom('out');
    assert.ok(await waitFor(() => shown('update-banner'), 30000), `no banner\n${app.log()}`);
    assert.equal(await text('update-banner-text'), 'Trovalex 0.5.169');
    // Nothing is downloaded yet: the banner offers the version, in the words of Settings.
    const offered = 'Trovalex 0.5.169 est disponible (vous avez la 0.5.168).';
    assert.equal(await read("return document.getElementById('update-banner').title"), `${offered}\n\n${NOTES}`);
    assert.equal(await read("return document.querySelector('#update-banner .sr-only').textContent"), offered);
    assert.equal(await shown('gate'), true);
    assert.equal(await shown('update-pill'), false);
    await screenshot(app, 'update-banner');

    // The package is refused: the banner says so in drawn words, beside the button to the download page.
    updates.tamper();
    await read("document.getElementById('update-banner-button').click(); return true");
    const words = () => read(`const el = document.getElementById('update-banner-text');
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { text: el.textContent, width: r.width, hidden: !!el.closest('.sr-only, [aria-hidden]'), onTop: !!hit && el.contains(hit) };`);
    assert.ok(await waitFor(async () => (await words()).text === 'Mise à jour auto impossible', 120000, 100), `${JSON.stringify(await words())}\n${app.log()}`);
    const drawn = await words();
    assert.ok(drawn.width > 50 && !drawn.hidden && drawn.onTop, `the words are not drawn: ${JSON.stringify(drawn)}`);
    assert.equal(await text('update-banner-button'), 'Télécharger');
    await screenshot(app, 'update-banner-failed');
    await app.stop();
    app = undefined;
  });

  it('signed in: the pill, the Settings panel; a refused install offers the download page', async () => {
    // The package is tampered with: the install refuses it.
    updates.tamper();
    app = await startFrom('in', 'e2e-token');
    assert.ok(await waitFor(() => shown('update-pill'), 30000), `no pill\n${app.log()}`);
    assert.equal(await shown('update-banner'), false);
    assert.equal(await text('update-pill-text'), 'Mettre à jour');
    await screenshot(app, 'update-pill');

    await read("location.hash = '#reglages'; return true");
    assert.ok(await waitFor(() => shown('view-reglages'), 10000));
    const status = () => read("const el = document.getElementById('update-status'); return [el.querySelector('.update-versions')?.textContent ?? '', el.title]");
    const [versions, tooltip] = await status();
    assert.equal(versions, '0.5.168 → 0.5.169');
    assert.equal(tooltip, `Trovalex 0.5.169 est disponible (vous avez la 0.5.168).\n\n${NOTES}`);
    assert.equal(await shown('app-version'), false);
    await screenshot(app, 'update-settings');

    const browserLog = useFakeBrowser(app);
    await read("document.getElementById('update-install').click(); return true");
    const failed = async () => (await status())[1] === `Mise à jour auto impossible\n\n${NOTES}`;
    assert.ok(await waitFor(failed, 120000, 100), `no failure shown\n${JSON.stringify(await status())}\n${app.log()}`);
    assert.equal(await text('update-install'), 'Télécharger');
    assert.equal(await shown('update-progress'), false);
    // The failure is said in words on the screen, not only in the alert colour.
    const words = await read(`const el = document.querySelector('#update-status .update-sentence');
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { text: el.textContent, width: r.width, height: r.height };`);
    assert.equal(words?.text, 'Mise à jour auto impossible');
    assert.ok(words.width > 50 && words.height > 8, `the words are not drawn: ${JSON.stringify(words)}`);
    await screenshot(app, 'update-failed');
    await read("document.getElementById('update-install').click(); return true");
    // The package address lies on the loopback host, not on the official downloads host: the service's
    // download page opens in its place.
    const opened = () => existsSync(browserLog) && readFileSync(browserLog, 'utf8').split('\n').includes(`${updates.base}/download`);
    assert.ok(await waitFor(opened, 30000, 100), `the download page did not open\n${existsSync(browserLog) ? readFileSync(browserLog, 'utf8') : ''}`);
    await app.stop();
    app = undefined;
  });
});

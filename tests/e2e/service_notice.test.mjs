// The service out of reach or failing, in the real window at its first size (1120 × 780) and at its smallest
// (900 × 640): signing in while the service is down, the service going down while the program runs, the
// service answering 500, and a session the service refuses. Each time the notice under the top bar says
// which, whole and legible, within seconds; the session does not claim to be online; the project switcher
// stays where it was and can be used; and the live section never says that no account is connected. A
// service that drops its connections is out of reach, not a network down: that is said only when the
// service's name does not resolve. The notices are photographed where the harness keeps screenshots
// (docs/screenshots holds copies, taken with TROVALEX_SCREENSHOTS=docs/screenshots).
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';

import { screenshot, startApp, useFakeBrowser, waitFor } from './harness.mjs';
import { startWorkspaceService } from './workspace_fake.mjs';

const OFFLINE = 'Pas de connexion internet. Reconnectez-vous, puis réessayez.';
const UNREACHABLE = 'Le service Trovalex est injoignable. Réessayez dans quelques minutes.';
const FAILING = 'Le service Trovalex rencontre un problème. Réessayez dans quelques minutes.';
const REFUSED = "Connexion Trovalex refusée : reconnectez l'application.";
const NO_ACCOUNT = 'Aucun compte connecté';
// The workspace is read again on a focus at most once every 5 s: a focus is sent once that much has passed.
const PAST_THROTTLE_MS = 5500;

// The notice as the user sees it: its sentence, whether the row is on screen below the top bar, whether the
// sentence shows whole (nothing hidden, cut or ellipsised), on how many lines, how wide, and whether its
// sentence and its button are on top where they are drawn.
const NOTICE = `
  const box = document.getElementById('service-notice');
  const text = document.getElementById('service-notice-text');
  if (!box || box.hidden || !text || box.offsetParent === null) return null;
  const r = box.getBoundingClientRect();
  const bar = document.querySelector('header.bar').getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(text);
  const rows = [];
  for (const line of range.getClientRects()) {
    const middle = (line.top + line.bottom) / 2;
    if (line.width >= 1 && !rows.some((row) => middle > row.top && middle < row.bottom)) rows.push({ top: line.top, bottom: line.bottom });
  }
  const words = range.getBoundingClientRect();
  const onTop = (el) => {
    const b = el.getBoundingClientRect();
    const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    return !!hit && el.contains(hit);
  };
  return {
    text: text.textContent,
    placed: r.left >= 0 && r.right <= innerWidth + 0.5 && r.top >= bar.bottom - 0.5 && r.bottom <= innerHeight,
    whole: text.scrollWidth <= text.clientWidth + 1 && text.scrollHeight <= text.clientHeight + 1 &&
      words.left >= r.left - 0.5 && words.right <= r.right + 0.5 && getComputedStyle(text).textOverflow !== 'ellipsis',
    lines: rows.length,
    width: Math.round(words.width),
    readable: onTop(text) && onTop(document.getElementById('service-retry')),
  };`;

// The project switcher's button: its label, and whether it is on screen and on top where it is drawn.
const SWITCHER = `
  const b = document.getElementById('project-button');
  if (!b || b.offsetParent === null) return null;
  const r = b.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return { label: b.getAttribute('aria-label'), usable: r.width > 0 && r.left >= 0 && r.right <= innerWidth && !!hit && b.contains(hit) };`;

const SIZES = [
  [1120, 780],
  [900, 640],
];

for (const [width, height] of SIZES) {
  describe(`the service out of reach or failing at ${width} × ${height}`, { timeout: 300000 }, () => {
    let service;
    let folder;
    let app;
    const js = (script, ...args) => app.driver.executeScript(script, ...args);
    const notice = () => js(NOTICE);
    const focus = () => js("window.dispatchEvent(new Event('focus'))");
    const liveAccounts = () => js("const el = document.querySelector('.live-accounts'); return el ? el.textContent : ''");

    // The notice shows `sentence` within 20 s, whole, on at most two lines across the main column.
    const expectNotice = async (sentence, what) => {
      assert.ok(await waitFor(async () => (await notice())?.text === sentence, 20000), `${what}: the notice reads ${JSON.stringify(await notice())}`);
      const shown = await notice();
      assert.equal(shown.placed, true, `${what}: the notice is not under the bar on screen`);
      assert.equal(shown.whole, true, `${what}: the sentence is cut`);
      assert.ok(shown.lines <= 2 && shown.width >= 300, `${what}: the sentence is squeezed (${shown.lines} lines, ${shown.width} px)`);
      assert.equal(shown.readable, true, `${what}: something covers the notice`);
    };

    // A click of the pointer where the element is drawn. The bar may be drawn again between finding the
    // element and clicking it (an answer of the service arriving meanwhile): the click is then made again
    // on the new element.
    const press = async (selector) => {
      for (let attempt = 1; ; attempt += 1) {
        try {
          await app.driver.findElement(By.css(selector)).click();
          return;
        } catch (err) {
          if (attempt === 5) throw err;
          await sleep(300);
        }
      }
    };

    // The switcher is on screen, opens, and takes a project: the screens follow the one chosen.
    const chooseProject = async (id, name, what) => {
      const label = `Projet : ${name}. Changer de projet`;
      const before = await js(SWITCHER);
      assert.equal(before?.usable, true, `${what}: the switcher is gone or covered (${JSON.stringify(before)})`);
      await press('#project-button');
      assert.ok(await waitFor(() => js("const m = document.getElementById('project-menu'); return !!m && !m.hidden"), 10000), `${what}: the project menu does not open`);
      await press(`[data-project="${id}"]`);
      assert.ok(await waitFor(async () => (await js(SWITCHER))?.label === label, 20000), `${what}: the switcher does not take ${name}`);
      assert.equal(await js("return JSON.parse(localStorage.getItem('trovalex.project'))"), id);
    };

    before(async () => {
      folder = mkdtempSync(join(tmpdir(), 'trovalex-service-'));
      service = await startWorkspaceService(folder);
      service.accounts = { available: { tiktok: true }, accounts: [{ id: 'acc-1', platform: 'tiktok', connected: true, handle: 'nora.clips' }] };
      app = await startApp({
        env: { LANGUAGE: 'fr', LANG: 'fr_FR.UTF-8', TROVALEX_TEST_SERVICE_URL: service.base, TROVALEX_TEST_CA_FILE: service.cert },
      });
      if (width !== 1120) {
        await app.driver.manage().window().setRect({ width, height });
        assert.ok(await waitFor(async () => (await js('return innerWidth')) === width, 10000), 'the window did not shrink');
      }
      assert.deepEqual(await js('return [innerWidth, innerHeight]'), [width, height]);
    });
    after(async () => {
      await app?.stop();
      service?.close();
      if (folder) rmSync(folder, { recursive: true, force: true });
    });

    it('signed in while the service is down: the service-unreachable notice, a session not online, no false word on accounts', async () => {
      useFakeBrowser(app);
      service.down = true;
      assert.ok(await waitFor(() => js("const b = document.getElementById('login'); return !!b && !b.hidden"), 30000), 'no sign-in gate');
      await press('#login');
      // From the sign-in to the notice, the live section never says that no account is connected: until
      // the accounts' read has answered, it says they are being read.
      const seen = new Set();
      const opened = async () => {
        seen.add(await liveAccounts());
        return js("const el = document.getElementById('app'); return !el.hidden && !document.getElementById('service-notice').hidden");
      };
      assert.ok(await waitFor(opened, 60000, 25), 'the application or its notice did not open');
      await expectNotice(UNREACHABLE, 'service down at sign-in');
      assert.equal((await app.call('session_state')).value.online, false, 'the session says online');
      assert.ok(await waitFor(async () => (await liveAccounts()).includes(UNREACHABLE), 20000), `the live section says ${await liveAccounts()}`);
      assert.ok(![...seen].some((words) => words.includes(NO_ACCOUNT)), `the live section said ${JSON.stringify([...seen])}`);
      await screenshot(app, `service-unreachable-${width}`);

      // The service is back: "Réessayer" brings the projects, the switcher and the accounts.
      service.down = false;
      await press('#service-retry');
      assert.ok(await waitFor(async () => (await notice()) === null && (await js(SWITCHER)) !== null, 20000), 'the notice stays or no switcher came');
      assert.ok(await waitFor(async () => (await liveAccounts()).includes('@nora.clips'), 20000), `the live section says ${await liveAccounts()}`);
      assert.equal((await app.call('session_state')).value.online, true);
    });

    it('the service going down while the program runs: said at the first focus, the switcher usable', async () => {
      service.down = true;
      await sleep(PAST_THROTTLE_MS);
      await focus();
      await expectNotice(UNREACHABLE, 'service gone down');
      await chooseProject('p-beta', 'Beta', 'service gone down');
      await expectNotice(UNREACHABLE, 'after a project was chosen');
      assert.ok(!(await liveAccounts()).includes(NO_ACCOUNT), `the live section says ${await liveAccounts()}`);
    });

    it('the service answering 500: the failing notice, the switcher usable', async () => {
      service.down = false;
      service.failing = 500;
      await sleep(PAST_THROTTLE_MS);
      await focus();
      await expectNotice(FAILING, 'service answering 500');
      await chooseProject('p-alpha', 'Alpha', 'service answering 500');
      await expectNotice(FAILING, 'after a project was chosen');
      assert.ok(!(await liveAccounts()).includes(NO_ACCOUNT), `the live section says ${await liveAccounts()}`);
      await screenshot(app, `service-failing-${width}`);
      service.failing = null;
    });

    it('a session the service refuses: said so, and the button signs in anew', async () => {
      const browserLog = useFakeBrowser(app);
      service.refused = 403;
      await sleep(PAST_THROTTLE_MS);
      await focus();
      await expectNotice(REFUSED, 'session refused');
      assert.equal(await js("return document.getElementById('service-retry').textContent"), 'Se reconnecter');
      await screenshot(app, `service-refused-${width}`);
      // The service takes the new session: the sign-in goes through the browser, and the notice goes.
      service.refused = null;
      await press('#service-retry');
      assert.ok(await waitFor(() => existsSync(browserLog) && readFileSync(browserLog, 'utf8').includes('/desktop/connexion?'), 30000), 'no sign-in was started');
      assert.ok(await waitFor(async () => (await notice()) === null && (await js(SWITCHER)) !== null, 30000), 'the notice stays or no switcher came');
      assert.equal((await app.call('session_state')).value.connected, true);
    });
  });
}

describe('no network: the service\'s name does not resolve', { timeout: 300000 }, () => {
  let app;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);

  before(async () => {
    app = await startApp({
      token: 'e2e-token',
      env: { LANGUAGE: 'fr', LANG: 'fr_FR.UTF-8', TROVALEX_TEST_SERVICE_URL: 'https://trovalex-test.invalid' },
    });
  });
  after(async () => {
    await app?.stop();
  });

  it('says there is no network connection', async () => {
    assert.ok(await waitFor(() => js("const el = document.getElementById('app'); return !el.hidden"), 30000), 'the application did not open');
    assert.ok(await waitFor(async () => (await js(NOTICE))?.text === OFFLINE, 20000), JSON.stringify(await js(NOTICE)));
    const shown = await js(NOTICE);
    assert.deepEqual([shown.placed, shown.whole, shown.readable], [true, true, true], JSON.stringify(shown));
    await screenshot(app, 'service-offline-1120');
  });
});

describe('the failing notice in Arabic at 900 × 640', { timeout: 300000 }, () => {
  let service;
  let folder;
  let app;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'trovalex-service-'));
    service = await startWorkspaceService(folder);
    service.failing = 500;
    app = await startApp({
      token: 'e2e-token',
      env: { LANGUAGE: 'ar', LANG: 'ar_EG.UTF-8', TROVALEX_TEST_SERVICE_URL: service.base, TROVALEX_TEST_CA_FILE: service.cert },
    });
    await app.driver.manage().window().setRect({ width: 900, height: 640 });
    assert.ok(await waitFor(async () => (await js('return innerWidth')) === 900, 10000), 'the window did not shrink');
  });
  after(async () => {
    await app?.stop();
    service?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('reads whole, right to left', async () => {
    assert.ok(await waitFor(() => js("const el = document.getElementById('app'); return !el.hidden"), 30000), 'the application did not open');
    assert.equal(await js('return document.documentElement.dir'), 'rtl');
    const sentence = 'تواجه خدمة Trovalex مشكلة. أعد المحاولة بعد بضع دقائق.';
    assert.ok(await waitFor(async () => (await js(NOTICE))?.text === sentence, 20000), JSON.stringify(await js(NOTICE)));
    const shown = await js(NOTICE);
    assert.deepEqual([shown.placed, shown.whole, shown.readable], [true, true, true], JSON.stringify(shown));
    assert.ok(shown.lines <= 2 && shown.width >= 300, JSON.stringify(shown));
    // The row starts from the right: the sign first, the button last.
    const order = await js(`
      const x = (id) => document.getElementById(id).getBoundingClientRect().left;
      return x('service-notice-text') > x('service-retry') && document.querySelector('.service-notice-icon').getBoundingClientRect().left > x('service-notice-text');`);
    assert.equal(order, true, 'the notice is not laid out right to left');
    await screenshot(app, 'service-failing-ar-900');
  });
});

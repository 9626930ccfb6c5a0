// The update screens: scheduling with a hand-moved clock, requests that wait for work, progress, and what
// the banner, the pill and the Settings panel show; on the built page's markup with a fake host, then in
// the whole built page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import desktopFr from '../../renderer/messages/desktop/fr.json' with { type: 'json' };
import desktopEn from '../../renderer/messages/desktop/en.json' with { type: 'json' };
import { FakeClock } from './bridge_env.mjs';
import { loadPage, pageFile, settle } from './page_env.mjs';
import { createTranslator } from '../../renderer/src/app/i18n.js';
import { icon } from '../../renderer/src/app/icons.js';
import { escapeHtml } from '../../renderer/src/app/text.js';
import { createUpdates, screenWork } from '../../renderer/src/app/updates.js';
import { progressPercent, statusLine, workBlocksDownload, workRestartWouldLose } from '../../renderer/src/app/updates-model.js';

const OFFER = { current: '0.5.168', configured: true, available: true, version: '0.5.169', notes: 'Corrections <b>diverses</b>' };
const CURRENT = { current: '0.5.168', configured: true, available: false };
const t = createTranslator({ locale: 'fr', site: {}, desktop: { fr: desktopFr, en: desktopEn } });

// The updates on the page's markup. `answers` maps a host member to a value, an Error (rejected) or a
// function; `work` is what the screens are doing and may be changed by the test.
function updatesPage({ answers = {}, connected = true, width = 1200 } = {}) {
  const html = pageFile('index.html').replace(/<script[^>]*><\/script>/g, '');
  const { window } = new JSDOM(html, { url: 'https://app.invalid/index.html', pretendToBeVisual: true });
  Object.defineProperty(window, 'innerWidth', { value: width, configurable: true });
  const clock = new FakeClock();
  const calls = [];
  let progressHandler = null;
  const host = new Proxy(
    {},
    {
      get: (_, name) =>
        (...args) => {
          if (name === 'onUpdateProgress') {
            progressHandler = args[0];
            return () => {};
          }
          calls.push(name);
          const answer = answers[name];
          if (answer instanceof Error) return Promise.reject(answer.message);
          if (typeof answer === 'function') return answer(...args);
          return Promise.resolve(answer ?? null);
        },
    },
  );
  const logs = [];
  const toasts = [];
  const state = { session: { connected }, info: { version: '0.5.168' } };
  const work = {};
  const $ = (id) => window.document.getElementById(id);
  const updates = createUpdates({
    $,
    host,
    state,
    t,
    log: (line) => logs.push(line),
    icon,
    escapeHtml,
    readWork: () => work,
    clock: { setTimeout: clock.setTimeout, setInterval: clock.setInterval, now: () => clock.now },
    win: window,
    toast: (text) => toasts.push(text),
  });
  updates.wire();
  const click = async (id) => {
    $(id).click();
    await settle();
  };
  const progress = async (event) => {
    progressHandler(event);
    await settle();
  };
  const advance = async (ms) => {
    clock.advance(ms);
    await settle();
  };
  return { window, $, updates, calls, logs, toasts, state, work, clock, click, progress, advance };
}

const count = (calls, name) => calls.filter((c) => c === name).length;

test('percent of a progress event', () => {
  const cases = [
    [{ downloaded: 500, total: null }, 0],
    [{ downloaded: 500, total: 0 }, 0],
    [{ downloaded: 333, total: 1000 }, 33],
    [{ downloaded: 335, total: 1000 }, 34],
    [{ downloaded: 1000, total: 1000 }, 100],
    [{ downloaded: 1500, total: 1000 }, 100],
    [{ stage: 'installing' }, 100],
  ];
  for (const [event, percent] of cases) assert.equal(progressPercent(event), percent, JSON.stringify(event));
});

test('the status sentence: the first that applies, its icon and versions', () => {
  const cases = [
    [{ info: { ...OFFER, configured: false }, error: 'x' }, 'Mises à jour indisponibles dans cette version (0.5.168).', 'info', '0.5.168'],
    [{ info: { ...OFFER, error: 'réseau' }, error: 'signature' }, 'Mise à jour auto impossible', 'info', '0.5.168'],
    [{ info: { available: false, error: 'réseau' }, error: null }, 'Mise à jour impossible pour le moment : réessayez plus tard.', 'info', '0.5.168'],
    [{ info: OFFER, error: null }, 'Trovalex 0.5.169 est disponible (vous avez la 0.5.168).', 'download', '0.5.168 → 0.5.169'],
    [{ info: CURRENT, error: null }, 'Version 0.5.168 : à jour.', 'check', '0.5.168'],
  ];
  for (const [update, sentence, iconName, versions] of cases) {
    const line = statusLine(update, '0.5.168', t);
    assert.deepEqual([line.sentence, line.icon, line.versions, line.alert], [sentence, iconName, versions, iconName === 'info'], sentence);
  }
  assert.equal(statusLine({ info: null, error: null }, null, t), null, 'nothing known, nothing said');
  assert.equal(statusLine({ info: OFFER, error: null }, '0.5.168', t).tooltip, `${t('desktop:update.available', { version: '0.5.169', current: '0.5.168' })}\n\nCorrections <b>diverses</b>`);
});

test('work that a restart would lose and work that blocks the download', () => {
  for (const member of ['job', 'editorOpen', 'editsWaiting', 'liveMaking', 'livePublishing', 'postSending', 'cloudSending', 'adminDownload']) {
    assert.equal(workRestartWouldLose({ [member]: true }), true, member);
    assert.equal(workBlocksDownload({ [member]: true }), true, member);
  }
  assert.equal(workRestartWouldLose({ channelWatching: true }), false, 'a watched channel does not hold an install');
  assert.equal(workBlocksDownload({ channelWatching: true }), true);
  assert.equal(workRestartWouldLose({}), false);
});

test("each screen's own state is read; a live clip left publishing by an earlier run holds nothing", () => {
  const idle = () => {
    const watch = {
      clips: [{ id: 'p#0', status: 'publishing' }],
      made: { a: { inProgress: [], done: [] } },
      channels: [{ id: 'a', state: 'idle' }],
      status: {},
    };
    return {
      state: { running: false, downloadBusy: false },
      live: { liveWatch: watch },
      editor: { isOpen: () => false, queue: { pending: new Map(), editing: { active: false } } },
      bar: { cloud: { enabled: true, sending: false } },
      // The publishing panel's own mark, read-only as the panel gives it.
      publish: {
        postsSent: false,
        get sending() {
          return this.postsSent;
        },
      },
    };
  };
  assert.equal(workBlocksDownload(screenWork(idle())()), false, 'the old publishing record is ignored');
  const changes = [
    (shell) => (shell.state.running = true),
    (shell) => (shell.state.downloadBusy = true),
    (shell) => (shell.editor.isOpen = () => true),
    (shell) => shell.editor.queue.pending.set('p#1', {}),
    (shell) => (shell.editor.queue.editing.active = true),
    (shell) => (shell.bar.cloud.sending = true),
    (shell) => (shell.publish.postsSent = true),
    (shell) => shell.live.liveWatch.made.a.inProgress.push({ status: 'rendering' }),
    (shell) => shell.live.liveWatch.clips.push({ id: 'p#2', status: 'publishing' }),
  ];
  for (const change of changes) {
    const shell = idle();
    const read = screenWork(shell);
    change(shell);
    assert.equal(workRestartWouldLose(read()), true, change.toString());
  }
  const withoutPublishing = idle();
  delete withoutPublishing.publish;
  assert.deepEqual(
    [workRestartWouldLose(screenWork(withoutPublishing)()), workBlocksDownload(screenWork(withoutPublishing)())],
    [false, false],
    'no publishing panel, no post being sent',
  );
  for (const state of ['watching', 'connecting']) {
    const shell = idle();
    const read = screenWork(shell);
    shell.live.liveWatch.status.a = { state };
    assert.deepEqual([workRestartWouldLose(read()), workBlocksDownload(read())], [false, true], state);
  }
});

test('scheduling: a prefetch 90 s after every check, the hourly tick, focus checks 10 min apart', async () => {
  const nothing = updatesPage({ answers: { updateCheck: CURRENT } });
  await nothing.updates.check();
  await nothing.advance(90000);
  assert.equal(count(nothing.calls, 'updatePrefetch'), 0, 'the prefetch after a check without offer does nothing');
  await nothing.advance(60 * 60 * 1000 - 90000);
  assert.equal(count(nothing.calls, 'updateCheck'), 2, 'the hourly tick checks again');

  const page = updatesPage({ answers: { updateCheck: OFFER, updatePrefetch: { ready: true, version: '0.5.169' } } });
  await page.updates.check();
  await page.advance(89999);
  assert.equal(count(page.calls, 'updatePrefetch'), 0);
  await page.advance(1);
  assert.equal(count(page.calls, 'updatePrefetch'), 1);
  assert.ok(page.logs.includes('mise à jour 0.5.169 téléchargée en avance : prête'), page.logs.join('\n'));
  assert.equal(page.updates.update.ready, '0.5.169');
  await page.advance(60 * 60 * 1000 - 90000);
  assert.equal(count(page.calls, 'updateCheck'), 1, 'with an offer the tick prefetches instead of checking');
  assert.equal(count(page.calls, 'updatePrefetch'), 1, 'a package already ready is not fetched again');

  const focus = updatesPage({ answers: { updateCheck: CURRENT } });
  await focus.advance(5 * 60 * 1000);
  focus.window.dispatchEvent(new focus.window.Event('focus'));
  await settle();
  assert.equal(count(focus.calls, 'updateCheck'), 0, 'five minutes after load: nothing');
  await focus.advance(5 * 60 * 1000);
  focus.window.dispatchEvent(new focus.window.Event('focus'));
  await settle();
  await focus.advance(5 * 60 * 1000);
  focus.window.dispatchEvent(new focus.window.Event('focus'));
  await settle();
  assert.equal(count(focus.calls, 'updateCheck'), 1, 'focus 5 min after a focus check: at most one');
  await focus.advance(5 * 60 * 1000);
  focus.window.dispatchEvent(new focus.window.Event('focus'));
  await settle();
  assert.equal(count(focus.calls, 'updateCheck'), 2, '10 min after the focus check: one more');

  const rejected = updatesPage({ answers: { updateCheck: new Error('hors ligne') } });
  await rejected.updates.check();
  assert.ok(rejected.logs.includes('mise à jour : hors ligne'));
  assert.equal(rejected.$('update-status').title, 'Mise à jour impossible pour le moment : réessayez plus tard.');
  assert.ok(rejected.$('update-status').classList.contains('is-alert'));
});

test('prefetch skips: no offer, a prefetch running, blocking work, a watched channel', async () => {
  let finish;
  const page = updatesPage({ answers: { updateCheck: OFFER, updatePrefetch: () => new Promise((r) => (finish = r)) } });
  await page.updates.check();
  page.work.channelWatching = true;
  await page.advance(90000);
  assert.equal(count(page.calls, 'updatePrefetch'), 0, 'a watched channel stops the background download');
  page.work.channelWatching = false;
  page.updates.prefetch();
  page.updates.prefetch();
  await settle();
  assert.equal(count(page.calls, 'updatePrefetch'), 1, 'one prefetch at a time');
  finish({ ready: false });
  await settle();
  assert.ok(page.logs.includes('mise à jour 0.5.169 téléchargée en avance : non'));
  assert.equal(page.updates.update.prefetching, false);
});

test('a click while a clip job runs waits with the hourglass; the install follows the job or "Maintenant"', async () => {
  for (const road of ['job ends', 'Maintenant']) {
    const page = updatesPage({ answers: { updateCheck: OFFER, updateInstall: () => new Promise(() => {}) } });
    await page.updates.check();
    page.work.job = true;
    await page.click('update-pill');
    assert.equal(count(page.calls, 'updateInstall'), 0, road);
    assert.ok(page.logs.includes('mise à jour à la fin du travail en cours : 0.5.168 → 0.5.169'));
    assert.equal(page.$('update-pill').disabled, true);
    assert.equal(page.$('update-pill-wait').hidden, false);
    assert.equal(page.$('update-pill-text').hidden, true);
    assert.equal(page.$('update-pill').title, 'Mise à jour après le rendu');
    assert.equal(page.$('update-now').hidden, false);
    await page.advance(30000);
    assert.equal(count(page.calls, 'updateInstall'), 0, 'the job still runs');
    if (road === 'job ends') {
      page.work.job = false;
      await page.advance(15000);
    } else {
      await page.click('update-now');
      assert.ok(page.logs.includes('mise à jour forcée (« Maintenant »)'));
    }
    assert.equal(count(page.calls, 'updateInstall'), 1, road);
    assert.equal(page.$('update-now').hidden, true);
    assert.equal(page.$('update-pill-text').textContent, 'Téléchargement… 0 %');
    await page.click('update-pill');
    assert.equal(count(page.calls, 'updateInstall'), 1, 'a click while installing does nothing');
  }

  const channel = updatesPage({ answers: { updateCheck: OFFER, updateInstall: () => new Promise(() => {}) } });
  await channel.updates.check();
  channel.work.channelWatching = true;
  await channel.click('update-pill');
  assert.equal(count(channel.calls, 'updateInstall'), 1, 'a watched channel does not delay the install');
});

test('progress: background events only while installing, percent, then installing', async () => {
  const page = updatesPage({ answers: { updateCheck: OFFER, updateInstall: () => new Promise(() => {}) } });
  await page.updates.check();
  await page.progress({ downloaded: 50, total: 100, background: true });
  assert.equal(page.$('update-progress').hidden, true, 'a background download alone shows nothing');
  await page.click('update-install');
  const cases = [
    [{ downloaded: 10, total: null, background: true }, 'Téléchargement… 0 %', '0%'],
    [{ downloaded: 10, total: 0 }, 'Téléchargement… 0 %', '0%'],
    [{ downloaded: 1, total: 3 }, 'Téléchargement… 33 %', '33%'],
    [{ downloaded: 7, total: 5 }, 'Téléchargement… 100 %', '100%'],
    [{ stage: 'installing' }, 'Installation, puis redémarrage…', '100%'],
  ];
  for (const [event, text, width] of cases) {
    await page.progress(event);
    assert.equal(page.$('update-status').textContent, text, JSON.stringify(event));
    assert.equal(page.$('update-pill-text').textContent, text);
    assert.equal(page.$('update-bar').style.width, width);
    assert.equal(page.$('update-progress').hidden, false);
  }
});

test('rendering: banner signed out, pill signed in, never both; the Settings panel', async () => {
  const out = updatesPage({ connected: false, answers: { updateCheck: OFFER } });
  await out.updates.check();
  assert.equal(out.$('update-banner').hidden, false);
  assert.equal(out.$('update-banner-text').textContent, 'Trovalex 0.5.169');
  assert.equal(out.$('update-banner-text').getAttribute('dir'), 'ltr');
  // The words of Settings: the version is offered, nothing says it is ready before it was downloaded.
  const offered = 'Trovalex 0.5.169 est disponible (vous avez la 0.5.168).';
  assert.equal(out.$('update-banner').title, `${offered}\n\nCorrections <b>diverses</b>`);
  assert.equal(out.$('update-banner').querySelector('.sr-only').textContent, offered);
  assert.equal(out.$('update-pill').hidden, true);
  out.state.session = { connected: true };
  out.updates.renderUpdate();
  assert.equal(out.$('update-banner').hidden, true);
  assert.equal(out.$('update-pill').hidden, false);
  assert.equal(out.$('update-pill-text').textContent, 'Mettre à jour');
  assert.equal(out.$('update-pill').title, 'Trovalex 0.5.169 est disponible (vous avez la 0.5.168).');
  assert.equal(out.$('update-pill').querySelector('.update-arrow'), null, 'no arrow on a wide window');

  const $ = out.$;
  assert.equal($('update-status').querySelector('.update-versions').textContent, '0.5.168 → 0.5.169');
  assert.equal($('update-status').title, 'Trovalex 0.5.169 est disponible (vous avez la 0.5.168).\n\nCorrections <b>diverses</b>');
  assert.equal($('update-notes').textContent, 'Corrections <b>diverses</b>', 'notes stay text');
  assert.equal($('update-notes').querySelector('b'), null);
  assert.equal($('update-check').getAttribute('aria-label'), 'Rechercher une mise à jour');
  assert.equal($('update-install').textContent, 'Mettre à jour');
  assert.equal($('app-version').hidden, true, 'the version line goes once the version is known');

  const narrow = updatesPage({ width: 500, answers: { updateCheck: OFFER } });
  await narrow.updates.check();
  assert.ok(narrow.$('update-pill').querySelector('.update-arrow'), 'a down arrow below 640 px');

  const nothing = updatesPage({ connected: false, answers: { updateCheck: CURRENT } });
  await nothing.updates.check();
  assert.equal(nothing.$('update-banner').hidden, true);
  assert.equal(nothing.$('update-install').hidden, true);
  assert.equal(nothing.$('update-status').title, 'Version 0.5.168 : à jour.');
});

test('a failed install: "Mise à jour auto impossible", "Télécharger" everywhere, the download page', async () => {
  for (const connected of [false, true]) {
    const page = updatesPage({
      connected,
      answers: { updateCheck: OFFER, updateInstall: new Error('signature invalide'), updateDownload: new Error('pas de navigateur') },
    });
    await page.updates.check();
    page.updates.update.ready = '0.5.169';
    await page.click(connected ? 'update-pill' : 'update-banner-button');
    await settle();
    const { update } = page.updates;
    assert.deepEqual([update.busy, update.error, update.ready], [false, 'signature invalide', null]);
    assert.equal(count(page.calls, 'updateCheck'), 2, 'a new check refills the pending update');
    assert.ok(page.logs.includes('mise à jour : signature invalide'));
    assert.equal(page.$('update-progress').hidden, true);
    assert.equal(page.$('update-status').title.split('\n')[0], 'Mise à jour auto impossible');
    assert.equal(page.$('update-install').textContent, 'Télécharger');
    if (!connected) {
      assert.equal(page.$('update-banner').title.split('\n')[0], 'Mise à jour auto impossible');
      assert.ok(page.$('update-banner').classList.contains('is-alert'));
      // The failure is written on the banner, for the eye as for screen readers, not told by colour alone.
      const words = page.$('update-banner-text');
      assert.equal(words.textContent, 'Mise à jour auto impossible');
      assert.equal(words.closest('.sr-only, [aria-hidden]'), null);
      assert.equal(page.$('update-banner-button').textContent, 'Télécharger');
    }
    await page.click('update-install');
    assert.equal(count(page.calls, 'updateDownload'), 1);
    assert.equal(count(page.calls, 'updateInstall'), 1, 'no second install');
    assert.ok(page.logs.includes('téléchargement : pas de navigateur'));
  }
});

test('a failure reads in words in Settings, not only in the alert colour', async () => {
  const cases = [
    ['a refused check', { updateCheck: new Error('hors ligne') }, 'Mise à jour impossible pour le moment : réessayez plus tard.', '0.5.168'],
    ['a build without an update key', { updateCheck: { current: '0.5.168', configured: false, available: false } },
      'Mises à jour indisponibles dans cette version (0.5.168).', ''],
  ];
  for (const [what, answers, sentence, versions] of cases) {
    const page = updatesPage({ answers });
    await page.updates.check();
    const status = page.$('update-status');
    assert.ok(status.classList.contains('is-alert'), what);
    const words = [...status.querySelectorAll('span')].find((el) => el.textContent === sentence);
    assert.ok(words, `${what}: the sentence is in the line`);
    assert.equal(words.closest('.sr-only, [aria-hidden]'), null, `${what}: the sentence is for the eye too`);
    assert.equal(status.querySelector('.update-versions').textContent, versions, `${what}: the version once`);
  }
  // A failed install: the sentence beside the versions.
  const failed = updatesPage({ answers: { updateCheck: OFFER, updateInstall: new Error('signature invalide') } });
  await failed.updates.check();
  failed.updates.update.ready = '0.5.169';
  await failed.click('update-pill');
  await settle();
  assert.equal(failed.$('update-status').querySelector('.update-sentence')?.textContent, 'Mise à jour auto impossible');
  // Nothing wrong: the versions alone show, the sentence is for screen readers.
  const fine = updatesPage({ answers: { updateCheck: CURRENT } });
  await fine.updates.check();
  assert.equal(fine.$('update-status').querySelector('.update-sentence'), null);
  assert.equal(fine.$('update-status').querySelector('.sr-only').textContent, 'Version 0.5.168 : à jour.');
});

test('a failed install asked from the pill: the pill says so and offers the download page, a message says why', async () => {
  const page = updatesPage({ answers: { updateCheck: OFFER, updateInstall: new Error('HTTP 404'), updateDownload: null } });
  await page.updates.check();
  await page.click('update-pill');
  const pill = page.$('update-pill');
  assert.equal(pill.hidden, false);
  assert.equal(pill.disabled, false);
  assert.equal(page.$('update-pill-text').textContent, 'Télécharger', 'no longer "Mettre à jour"');
  assert.equal(pill.title, 'Mise à jour auto impossible');
  assert.equal(pill.hasAttribute('aria-label'), false, 'its name is the action it now does');
  assert.ok(pill.classList.contains('is-alert'));
  assert.deepEqual(page.toasts, ['Mise à jour impossible pour le moment : réessayez plus tard.']);

  await page.click('update-pill');
  assert.deepEqual([count(page.calls, 'updateInstall'), count(page.calls, 'updateDownload')], [1, 1]);
  assert.equal(page.toasts.length, 1);
});

test('the whole page: the check starts before the session refresh; banner then pill', async () => {
  const answers = { app_info: { version: '0.5.168' }, update_check: OFFER, session_refresh: { connected: false, reason: 'signed_out', online: true } };
  const { document, calls } = loadPage({ reply: (cmd) => Promise.resolve(answers[cmd] ?? null) });
  await settle(10);
  const order = calls.map((c) => c.cmd).filter((c) => ['app_info', 'tray_labels', 'update_check', 'session_refresh'].includes(c));
  assert.deepEqual(order, ['app_info', 'tray_labels', 'update_check', 'session_refresh']);
  const $ = (id) => document.getElementById(id);
  assert.equal($('update-banner').hidden, false);
  assert.equal($('update-banner-text').textContent, 'Trovalex 0.5.169');
  assert.equal($('update-pill').hidden, true);
});

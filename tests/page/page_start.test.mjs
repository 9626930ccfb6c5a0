// The whole page as built: its start sequence, the gate or the application in the user's language, the
// sign-in button and the close confirmation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, serviceFailure, settle } from './page_env.mjs';

const INFO = { version: '0.5.168', platform: 'windows', mediaBase: null };
const signedOut = (reason = 'signed_out') => ({ connected: false, reason, online: true, device: 'd' });
const signedIn = { connected: true, reason: 'connecté', online: true, device: 'd', profile: { name: 'Zoé' }, admin: false };

function replies(table) {
  return (cmd, args) => {
    const answer = table[cmd];
    if (answer instanceof Error) return Promise.reject(answer.message);
    if (typeof answer === 'function') return answer(args);
    return Promise.resolve(answer ?? null);
  };
}

async function start(options) {
  const page = loadPage(options);
  await settle(10);
  return page;
}

const visible = (el) => !el.hidden;

test('signed out in French: the gate, its texts, the start calls in order', async () => {
  const { document, calls, window } = await start({
    languages: ['fr-FR'],
    reply: replies({ app_info: INFO, session_refresh: signedOut('session_expired') }),
  });
  const $ = (id) => document.getElementById(id);
  assert.deepEqual(
    calls.map((c) => c.cmd).filter((c) => c !== 'renderer_alive'),
    ['app_info', 'tray_labels', 'update_check', 'session_refresh'],
  );
  assert.deepEqual(calls.find((c) => c.cmd === 'tray_labels').args, { open: 'Ouvrir Trovalex', quit: 'Quitter Trovalex' });
  assert.equal(document.documentElement.lang, 'fr');
  assert.equal(visible($('gate')), true);
  assert.equal(visible($('app')), false);
  assert.equal(visible($('boot')), false, 'the start screen hands over');
  assert.equal($('gate-title').textContent, 'Connectez votre compte Trovalex');
  assert.equal($('login').textContent.trim(), 'Se connecter');
  assert.equal($('login').title, 'Connectez votre compte Trovalex');
  assert.equal($('login-status').textContent, 'Votre connexion a expiré. Reconnectez-vous.');
  assert.equal(visible($('login-status')), true);
  assert.ok($('login').querySelector('svg'), 'the icon placeholder became an icon');
  assert.equal($('app-version').textContent, '', 'the settings screen writes the version when it shows');
  assert.ok(window.CORE && window.CORE.links && window.SITE_MESSAGES.fr && window.DESKTOP_MESSAGES.de);
  // The clip editor's bundle reads the application's texts there, French and English included.
  assert.deepEqual(
    ['fr', 'en', 'de'].map((lang) => window.DESKTOP_MESSAGES[lang]['editor.playWaiting']),
    ['Préparation de la lecture…', 'Getting playback ready…', 'Wiedergabe wird vorbereitet…'],
  );
});

test('English and Arabic: texts and direction follow the language', async () => {
  let page = await start({ languages: ['en-US'], reply: replies({ session_refresh: signedOut() }) });
  let $ = (id) => page.document.getElementById(id);
  assert.equal(page.document.documentElement.lang, 'en');
  assert.equal($('gate-title').textContent, 'Connect your Trovalex account');
  assert.equal($('login').textContent.trim(), 'Log in');
  assert.equal(visible($('login-status')), false, 'a plain sign-out explains nothing');
  assert.deepEqual(page.calls.find((c) => c.cmd === 'tray_labels').args, { open: 'Open Trovalex', quit: 'Quit Trovalex' });

  page = await start({ languages: ['ar-EG'], reply: replies({ session_refresh: signedOut() }) });
  $ = (id) => page.document.getElementById(id);
  assert.equal(page.document.documentElement.lang, 'ar');
  assert.equal(page.document.documentElement.dir, 'rtl');
  assert.notEqual($('gate-title').textContent, 'Connectez votre compte Trovalex');
});

test('a failing refresh falls back to the stored session; connected shows the application', async () => {
  const { document, calls } = await start({
    reply: replies({ session_refresh: new Error('pas de réseau'), session_state: signedIn, app_info: new Error('x') }),
  });
  assert.ok(calls.some((c) => c.cmd === 'session_state'));
  assert.equal(document.getElementById('app').hidden, false);
  assert.equal(document.getElementById('gate').hidden, true);
  assert.equal(document.getElementById('app-version').textContent, '', 'no information, no version');
});

test('a start that cannot read any session ends on the start screen', async () => {
  const { document } = await start({
    reply: replies({ session_refresh: new Error('a'), session_state: new Error('b') }),
  });
  assert.equal(document.getElementById('boot').hidden, false);
  assert.equal(document.getElementById('boot-actions').hidden, false);
  assert.equal(document.getElementById('gate').hidden, true);
});

test('sign-in: status lines for refusals, time-outs and a cancel; a connected record opens the application', async () => {
  let login = () => Promise.reject('login_timeout');
  const { document, calls } = await start({
    reply: replies({ session_refresh: signedOut(), session_login: () => login() }),
  });
  const $ = (id) => document.getElementById(id);
  const press = async () => {
    $('login').click();
    await settle(5);
  };
  await press();
  assert.equal($('login-status').textContent, 'Délai dépassé : relancez la connexion.');
  assert.equal($('login').disabled, false);
  assert.equal($('login-cancel').hidden, true);

  login = () => Promise.reject('login_refused:device_revoked');
  await press();
  assert.equal($('login-status').textContent, 'Cet ordinateur a été retiré de votre compte. Reconnectez-vous.');
  login = () => Promise.reject('login_refused:weird');
  await press();
  assert.equal($('login-status').textContent, 'Connexion refusée. Réessayez.');
  login = () => Promise.reject('login_unsaved');
  await press();
  assert.equal(
    $('login-status').textContent,
    "La connexion n'a pas pu être enregistrée sur cet ordinateur. Réessayez.",
  );
  login = () => Promise.reject('login_cancelled');
  await press();
  assert.equal($('login-status').textContent, '');
  assert.equal($('login-status').hidden, true);

  let release;
  login = () => new Promise((r) => (release = r));
  $('login').click();
  await settle(2);
  assert.equal($('login').disabled, true);
  assert.equal($('login').getAttribute('aria-busy'), 'true');
  assert.equal($('login-cancel').hidden, false);
  assert.equal($('login-status').textContent, 'Navigateur ouvert : connectez-vous, puis revenez ici.');
  release(signedIn);
  await settle(5);
  assert.equal($('app').hidden, false);
  assert.equal($('gate').hidden, true);
  assert.equal(calls.filter((c) => c.cmd === 'session_login').length, 6);
});

test('Enter on "Se connecter" takes the focus to the waiting "Annuler"; the sign-in\'s end gives it back', async () => {
  let reject;
  const { document } = await start({
    reply: replies({
      session_refresh: signedOut(),
      session_login: () => new Promise((_, no) => (reject = no)),
      session_login_cancel: () => (reject('login_cancelled'), Promise.resolve(null)),
    }),
  });
  const $ = (id) => document.getElementById(id);
  // Enter on the focused button is its click. The button turns disabled while the sign-in waits, so the
  // focus must not stay there (the window would drop it to the page's body).
  $('login').focus();
  $('login').click();
  await settle(2);
  assert.equal($('login').disabled, true);
  const focused = () => document.activeElement.id || document.activeElement.localName;
  assert.equal(focused(), 'login-cancel');
  // The key that started the sign-in, held down (its repeats) or pressed again at once, does not cancel it; a
  // key pressed on "Annuler" after a double-click's time does.
  const key = (init) => {
    const event = new document.defaultView.KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init });
    $('login-cancel').dispatchEvent(event);
    return event.defaultPrevented;
  };
  assert.deepEqual([key({}), key({ repeat: true })], [true, true]);
  await new Promise((resolve) => setTimeout(resolve, 450));
  assert.deepEqual([key({ repeat: true }), key({}), key({ key: ' ' })], [true, false, false]);
  // Enter again, now on "Annuler": the cancel hides, and the focus is back on "Se connecter".
  $('login-cancel').click();
  await settle(5);
  assert.equal($('login-cancel').hidden, true);
  assert.equal(focused(), 'login');
});

test('sign-in with no browser to open: the link in its dialog, and a status line that does not claim it opened', async () => {
  let cancel;
  const { document, emit } = await start({
    reply: replies({ session_refresh: signedOut(), session_login: () => new Promise((_, reject) => (cancel = reject)) }),
  });
  const $ = (id) => document.getElementById(id);
  // A browser that could not be opened for another page says nothing on the gate.
  emit('browser:failed', { url: 'https://svc.example/aide', step: 'site.external' });
  await settle(2);
  $('browser-dialog').close();
  $('login').click();
  await settle(2);
  emit('browser:failed', { url: 'https://svc.example/site.example/x', step: 'site.external' });
  await settle(2);
  assert.equal($('login-status').textContent, 'Navigateur ouvert : connectez-vous, puis revenez ici.');
  $('browser-dialog').close();
  emit('browser:failed', { url: 'https://svc.example/desktop/connexion?port=1&state=s', step: 'login.open' });
  await settle(2);
  assert.equal($('browser-dialog').open, true);
  assert.equal($('browser-link').value, 'https://svc.example/desktop/connexion?port=1&state=s');
  assert.equal($('login-status').textContent, "Le navigateur ne s'est pas ouvert : ouvrez le lien affiché, connectez-vous, puis revenez ici.");
  assert.equal($('login-status').hidden, false);
  // Once the sign-in has ended, a late failure leaves the line as it is.
  cancel('login_cancelled');
  await settle(5);
  emit('browser:failed', { url: 'https://svc.example/desktop/connexion?port=2&state=t', step: 'login.open' });
  await settle(2);
  assert.equal($('login-status').textContent, '');
});

test('a close while a video is being made asks, and quits only on confirm', async () => {
  const { document, calls, emit, clock } = await start({ reply: replies({ session_refresh: signedIn }) });
  const $ = (id) => document.getElementById(id);
  emit('app:close-requested');
  await settle();
  assert.equal($('confirm-dialog').open, true);
  assert.equal($('confirm-title').textContent, 'Arrêter la création ?');
  assert.equal($('confirm-ok').textContent, 'Quitter');
  assert.equal($('confirm-ok').classList.contains('btn-danger'), true);
  $('confirm-cancel').click();
  await settle();
  clock.advance(0);
  assert.equal(calls.some((c) => c.cmd === 'app_quit'), false);

  emit('app:close-requested');
  await settle();
  $('confirm-ok').click();
  await settle();
  assert.equal(calls.some((c) => c.cmd === 'app_quit'), true);
});

test('the session is refreshed every 10 minutes, and on focus at most once a minute', async () => {
  const { window, calls, clock } = await start({ reply: replies({ session_refresh: signedIn }) });
  const refreshes = () => calls.filter((c) => c.cmd === 'session_refresh').length;
  assert.equal(refreshes(), 1);
  window.dispatchEvent(new window.Event('focus'));
  await settle();
  assert.equal(refreshes(), 1, 'the start counts as the last refresh');
  clock.advance(600000);
  await settle();
  assert.equal(refreshes(), 2);
});

test('a service that cannot be reached, then failing: its sentence under the bar, the switcher kept, gone once it answers', async () => {
  let answer = 'down';
  const view = { currentId: 'p1', projects: [{ id: 'p1', name: 'Atelier', videos: 2 }, { id: 'p2', name: 'Bureau', videos: 0 }], gauge: { label: '12 crédits' } };
  const { document, calls } = await start({
    reply: replies({
      app_info: INFO,
      session_refresh: () => Promise.resolve({ ...signedIn, online: answer === 'up' }),
      workspace_get: () =>
        answer === 'up'
          ? Promise.resolve(view)
          : Promise.reject(
              answer === 'down'
                ? serviceFailure('pas de réseau', 'no_network')
                : serviceFailure('le serveur Trovalex a répondu 500', 'failing'),
            ),
    }),
  });
  const $ = (id) => document.getElementById(id);
  const refreshes = () => calls.filter((c) => c.cmd === 'session_refresh').length;
  assert.equal(visible($('app')), true, 'the stored session keeps the user in');
  assert.equal(visible($('service-notice')), true);
  assert.equal($('service-notice-text').textContent, 'Pas de connexion internet. Reconnectez-vous, puis réessayez.');

  // The service comes back: "Réessayer" reads the workspace, the notice goes, the session is confirmed again.
  answer = 'up';
  $('service-retry').click();
  await settle(10);
  assert.equal(visible($('service-notice')), false);
  assert.equal($('project-button').querySelector('.project-button-name').textContent, 'Atelier');
  assert.equal(refreshes(), 2, 'the answer confirms the session');

  // It fails while the page runs: choosing another project says so, and the switcher stays usable.
  answer = 'failing';
  $('project-button').click();
  await settle();
  document.querySelector('#project-menu [data-project="p2"]').click();
  await settle(10);
  assert.equal(visible($('service-notice')), true);
  assert.equal($('service-notice-text').textContent, 'Le service Trovalex rencontre un problème. Réessayez dans quelques minutes.');
  assert.equal($('project-button').querySelector('.project-button-name').textContent, 'Bureau');
  $('project-button').click();
  await settle();
  assert.equal(visible($('project-menu')), true, 'the switcher still opens');
  assert.equal(document.querySelectorAll('#project-menu [data-project]').length, 2);
});

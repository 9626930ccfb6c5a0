// The online workspace's top bar on the built page's markup: loading and its throttle, the new-project
// rule, switching and renaming projects, avatars, the credit gauge and its conversions, the cloud switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { navPage, settle } from './nav_env.mjs';
import { serviceFailure } from './page_env.mjs';
import { createFormatters } from '../../renderer/src/app/i18n.js';
import {
  avatarColor,
  gaugeNumber,
  initialOf,
  installWorkspaceBar,
  letterIsDark,
  walletPath,
} from '../../renderer/src/app/workspace-bar.js';

const project = (id, name, extra = {}) => ({ id, name, videos: 2, ...extra });
const view = (projects, currentId, extra = {}) => ({
  projects,
  currentId,
  gauge: { button: 'Crédits', label: '1 234 crédits', ratio: 40, left: '1 234 restants', plan: 'Pro', unlimited: false },
  wallet: { topUpUrl: 'https://svc.example/dashboard/billing?from=app#wallet' },
  ...extra,
});

function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
  };
}

// The page with the bar; `answers[name]` answers a host member (a function of the call's arguments).
function barPage({ answers = {}, wide = true, storage = memoryStorage() } = {}) {
  let time = 100000;
  const toasts = [];
  const cloudCallbacks = [];
  const page = navPage({
    wide,
    reply: (name, ...args) => {
      if (name === 'onCloudMessage') {
        cloudCallbacks.push(args[0]);
        return () => {};
      }
      if (answers[name]) return answers[name](...args);
      return Promise.resolve(null);
    },
  });
  Object.assign(page.shell, {
    locale: 'fr',
    formatters: createFormatters('fr'),
    toast: (text) => toasts.push(text),
  });
  const bar = installWorkspaceBar(page.shell, page.window, { storage, now: () => time });
  const advance = (ms) => {
    time += ms;
  };
  const calls = (name) => page.calls.filter((c) => c.name === name).map((c) => c.args);
  const cloudMessage = (m) => {
    for (const cb of cloudCallbacks) cb(m);
  };
  return { ...page, bar, storage, toasts, advance, callsOf: calls, cloudMessage };
}

test('loads once per 5 s unless forced, and only while signed in', async () => {
  let views = 0;
  const p = barPage({
    answers: {
      workspace: () => {
        views += 1;
        return Promise.resolve(view([project('p1', 'Alpha')], 'p1'));
      },
    },
  });
  await p.bar.loadWorkspace(true);
  assert.equal(views, 0, 'nothing before sign-in');
  p.signIn();
  await settle();
  assert.equal(views, 1, 'the sign-in loads, the first route does not load again');
  p.advance(3000);
  p.window.dispatchEvent(new p.window.Event('focus'));
  await settle();
  assert.equal(views, 1);
  p.advance(2000);
  p.window.dispatchEvent(new p.window.Event('focus'));
  await settle();
  assert.equal(views, 2);
  p.advance(1000);
  await p.bar.loadWorkspace(true);
  assert.equal(views, 3);
  assert.deepEqual(p.callsOf('workspace').at(-1), ['fr', 'p1']);
  assert.equal(p.storage.getItem('trovalex.project'), '"p1"');
  assert.match(p.$('project-box').innerHTML, /Alpha/);
});

test('a project that shows up after the first view becomes current; an empty view changes nothing', async () => {
  const storage = memoryStorage({ 'trovalex.project': '"p2"' });
  const replies = [
    view([project('p1', 'Alpha'), project('p2', 'Beta')], 'p2'),
    view([project('p1', 'Alpha'), project('p2', 'Beta'), project('p3', 'Gamma')], 'p2'),
    view([], 'p1'),
  ];
  const p = barPage({ storage, answers: { workspace: () => Promise.resolve(replies.shift()) } });
  p.signIn();
  await settle();
  assert.equal(p.shell.workspace.data.currentId, 'p2', 'the first view never switches');
  assert.deepEqual(p.callsOf('workspace')[0], ['fr', 'p2']);
  await p.bar.loadWorkspace(true);
  assert.equal(p.shell.workspace.data.currentId, 'p3');
  assert.equal(storage.getItem('trovalex.project'), '"p3"');
  await p.bar.loadWorkspace(true);
  assert.equal(p.shell.workspace.data.currentId, 'p3');
  assert.equal(p.shell.workspace.data.projects.length, 3);
  assert.equal(storage.getItem('trovalex.project'), '"p3"');
});

test('switching: the row says so, the view follows, a late answer never undoes it, the screen moves', async () => {
  const pending = [];
  const p = barPage({
    answers: {
      workspace: (locale, id) =>
        new Promise((resolve) => pending.push({ id, resolve: () => resolve(view([project('p1', 'Alpha'), project('p2', 'Beta')], id ?? 'p1')) })),
    },
  });
  p.signIn();
  await settle();
  pending.shift().resolve();
  await settle();
  // An unforced load is in flight when the user switches.
  p.advance(6000);
  p.bar.loadWorkspace();
  const late = pending.shift();
  p.$('project-button').click();
  assert.equal(p.$('project-menu').hidden, false);
  await p.go('#edit/local-1/0');
  p.$('project-button').click();
  p.document.querySelector('[data-project="p2"]').click();
  assert.match(p.document.querySelector('[data-project="p2"]').textContent, /Ouverture…/);
  assert.ok([...p.document.querySelectorAll('[data-project], [data-rename]')].every((b) => b.disabled));
  assert.equal(p.storage.getItem('trovalex.project'), '"p2"');
  const forced = pending.shift();
  assert.equal(forced.id, 'p2');
  forced.resolve();
  await settle();
  late.resolve();
  await settle();
  assert.equal(p.shell.workspace.data.currentId, 'p2');
  assert.equal(p.$('project-menu').hidden, true);
  assert.equal(p.window.location.hash, '#videos');
});

test('renaming: the same name ends the edit, a new one is sent trimmed, a refusal stays under the field', async () => {
  let refuse = true;
  const p = barPage({
    answers: {
      workspace: () => Promise.resolve(view([project('p1', 'Alpha')], 'p1')),
      workspaceRename: () => (refuse ? Promise.reject(refuse === true ? new Error('projet inconnu') : refuse) : Promise.resolve({})),
    },
  });
  p.signIn();
  await settle();
  p.$('project-button').click();
  const pencil = p.document.querySelector('[data-rename="p1"]');
  assert.equal(pencil.getAttribute('aria-label'), 'Renommer « Alpha »');
  assert.equal(pencil.title, 'Renommer');
  pencil.click();
  const typeAndEnter = (value) => {
    const input = p.$('project-rename-input');
    input.value = value;
    input.dispatchEvent(new p.window.Event('input', { bubbles: true }));
    input.dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  };
  assert.equal(p.$('project-rename-input').getAttribute('aria-label'), 'Nom du projet');
  typeAndEnter('  Alpha  ');
  await settle();
  assert.equal(p.callsOf('workspaceRename').length, 0);
  assert.equal(p.$('project-rename-input'), null);

  p.document.querySelector('[data-rename="p1"]').click();
  typeAndEnter('  Nouvel Alpha ');
  await settle();
  assert.deepEqual(p.callsOf('workspaceRename'), [['p1', 'Nouvel Alpha']]);
  assert.equal(p.document.querySelector('.project-rename-error').textContent, 'projet inconnu');
  assert.equal(p.$('project-rename-input').disabled, false);
  refuse = serviceFailure('pas de réseau', 'unreachable');
  typeAndEnter('Nouvel Alpha');
  await settle();
  assert.equal(p.document.querySelector('.project-rename-error').textContent, 'Le service Trovalex est injoignable. Réessayez dans quelques minutes.');

  refuse = false;
  const loads = p.callsOf('workspace').length;
  typeAndEnter('Nouvel Alpha');
  await settle();
  assert.equal(p.$('project-rename-input'), null);
  assert.equal(p.callsOf('workspace').length, loads + 1);
  assert.equal(p.$('project-menu').hidden, false, 'the menu stays open');

  // Escape leaves the edit and keeps the menu.
  p.document.querySelector('[data-rename="p1"]').click();
  p.$('project-rename-input').dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal(p.$('project-rename-input'), null);
  assert.equal(p.$('project-menu').hidden, false);
});

test('avatar colours and initials', () => {
  assert.equal(avatarColor('#ABCDEF'), '#ABCDEF');
  assert.equal(avatarColor('ABCDEF'), '#3a3733');
  assert.equal(avatarColor('#abc'), '#3a3733');
  assert.equal(avatarColor(undefined), '#3a3733');
  assert.equal(letterIsDark('#ffffff'), true);
  assert.equal(letterIsDark('#3a3733'), false);
  assert.equal(letterIsDark('#969696'), false); // exactly 150
  assert.equal(letterIsDark('#979797'), true);
  assert.equal(initialOf('  émile'), 'É');
});

test('the gauge: narrow label, panel, top-up path and pulse', async () => {
  const p = barPage({ wide: false, answers: { workspace: () => Promise.resolve(view([project('p1', 'Alpha', { color: '#ffffff' })], 'p1')) } });
  p.signIn();
  await settle();
  assert.equal(p.document.querySelector('.gauge-label').textContent, '1 234');
  assert.equal(p.document.querySelector('#project-button .avatar').className, 'avatar is-dark');
  assert.equal(gaugeNumber('Solde : 1\u202f234,5 crédits'), '1\u202f234,5');
  assert.equal(gaugeNumber('illimité'), 'illimité');
  assert.equal(gaugeNumber('12. crédits'), '12');
  // A notice of the job flags the top-up button without closing an open panel.
  p.$('gauge-button').click();
  p.shell.bar.flagGauge();
  assert.ok(p.$('gauge-add').classList.contains('is-pulsing'));
  assert.equal(p.$('gauge-menu').hidden, false);
  p.$('gauge-button').click();
  p.$('gauge-add').click();
  await settle();
  assert.equal(p.shell.walletAlert, false);
  assert.deepEqual(p.callsOf('openSiteBrowser'), [['/dashboard/billing#wallet']]);
  assert.ok(!p.$('gauge-add').classList.contains('is-pulsing'));
  p.$('gauge-button').click();
  assert.equal(p.$('gauge-menu').hidden, false);
  assert.equal(p.$('gauge-menu').getAttribute('aria-label'), 'Vos crédits');
});

test('credit conversions and the top-up path', () => {
  const p = barPage();
  p.window.CREDITS_PER_USD = 36.5;
  assert.equal(p.bar.creditsOfUsd(1), 37);
  assert.equal(p.bar.creditsOfUsd(2), 73);
  assert.equal(p.bar.creditsOfUsd(-4), 0);
  assert.equal(p.bar.creditsOfUsd(undefined), undefined);
  assert.equal(p.bar.creditsText(1), '1 crédit');
  assert.equal(p.bar.creditsText(1234), `${new Intl.NumberFormat('fr').format(1234)} crédits`);
  assert.equal(p.bar.creditsText(Number.NaN), null);
  assert.equal(walletPath('https://svc.example/dashboard/billing?x=1#top'), '/dashboard/billing#top');
  assert.equal(walletPath('/dashboard/other'), '/dashboard/billing#wallet');
  assert.equal(walletPath('https://'), '/dashboard/billing#wallet');
  assert.equal(walletPath(undefined), '/dashboard/billing#wallet');
});

test('cloud switch: messages, the once-per-pass toast, plan_required, a pending press', async () => {
  let answer;
  const p = barPage({
    answers: {
      workspace: () => Promise.resolve(view([project('p1', 'Alpha')], 'p1')),
      cloudState: () => Promise.resolve({ enabled: true, sent: 3, sending: false }),
      cloudSet: () => new Promise((resolve) => (answer = resolve)),
    },
  });
  p.signIn();
  await settle();
  assert.equal(p.callsOf('cloudSync').length, 1, 'the mode is on: a pass starts');
  const sw = () => p.$('cloud-switch');
  assert.equal(sw().getAttribute('aria-checked'), 'true');
  assert.equal(sw().title, 'Cloud activé · 3 clips dans le cloud');
  p.cloudMessage({ type: 'sending', clip: { localId: 'a:0' } });
  assert.equal(sw().title, 'Envoi dans le cloud…');
  p.cloudMessage({ type: 'sent', clip: { localId: 'a:0' } });
  p.cloudMessage({ type: 'failed', clip: { localId: 'a:1' }, code: 'upload_failed' });
  p.cloudMessage({ type: 'failed', clip: { localId: 'a:2' }, code: 'clip_missing' });
  assert.deepEqual(p.toasts, ['Envoi dans le cloud impossible']);
  assert.ok(p.logs.includes('cloud : a:1 upload_failed'));
  p.cloudMessage({ type: 'idle', state: { enabled: true, sent: 4, sending: false } });
  p.cloudMessage({ type: 'failed', clip: { localId: 'a:1' }, code: 'upload_failed' });
  assert.equal(p.toasts.length, 2, 'a new pass may warn again');
  p.cloudMessage({ type: 'stopped', code: 'plan_required' });
  assert.equal(sw().getAttribute('aria-checked'), 'false');
  assert.ok(p.logs.includes('cloud : arrêt plan_required'));

  sw().click();
  assert.equal(sw().getAttribute('aria-checked'), 'true');
  assert.equal(sw().disabled, true);
  sw().click();
  assert.equal(p.callsOf('cloudSet').length, 1, 'no second press while the first is pending');
  answer({ enabled: false, sent: 4, sending: false, code: 'plan_required' });
  await settle();
  assert.equal(sw().disabled, false);
  assert.equal(sw().getAttribute('aria-checked'), 'false');
  assert.equal(sw().title, 'Cloud désactivé');

  p.shell.session.applySession({ connected: false, reason: 'déconnecté' });
  assert.equal(p.$('cloud-box').innerHTML, '');
  assert.equal(p.$('project-box').innerHTML, '');
});

test('filing local videos under the current project', async () => {
  const storage = memoryStorage({ 'trovalex.projectOf': 'not json' });
  const p = barPage({ storage, answers: { workspace: () => Promise.resolve(view([project('p1', 'A'), project('p2', 'B')], 'p2')) } });
  const list = [{ id: 'l1' }, { id: 'l2' }, { id: 'l3' }];
  assert.equal(p.shell.workspace.inProject(list), list, 'no view: the whole list');
  p.signIn();
  await settle();
  p.shell.workspace.fileUnderProject('l2');
  p.shell.workspace.fileUnderProject('');
  assert.deepEqual(JSON.parse(storage.getItem('trovalex.projectOf')), { l2: 'p2' });
  assert.deepEqual(p.shell.workspace.inProject(list).map((e) => e.id), ['l2']);
  p.shell.workspace.data.currentId = 'p1';
  assert.deepEqual(p.shell.workspace.inProject(list).map((e) => e.id), ['l1', 'l3']);
});

test('project names and credit texts from the service keep their own direction; a cut name shows whole as a tooltip', async () => {
  const name = 'Documentaire sur les artisans de Florence.';
  const p = barPage({ answers: { workspace: () => Promise.resolve(view([project('p1', name), project('p2', 'مشروع')], 'p1')) } });
  p.signIn();
  await settle();
  const named = [...p.$('project-box').querySelectorAll('.project-button-name, .project-name')];
  assert.deepEqual(named.map((el) => [el.textContent, el.getAttribute('dir'), el.getAttribute('title')]), [
    [name, 'auto', name],
    [name, 'auto', name],
    ['مشروع', 'auto', 'مشروع'],
  ]);
  const texts = [...p.$('gauge-box').querySelectorAll('.gauge-label, .gauge-left, .gauge-plan')];
  assert.deepEqual(texts.map((el) => [el.textContent, el.getAttribute('dir')]), [
    ['1 234 crédits', 'auto'],
    ['1 234 restants', 'auto'],
    ['Pro', 'auto'],
  ]);
});

test('a service that fails or cannot be reached: said under the bar from the first focus, the switcher kept, gone at its next answer', async () => {
  let answer = null;
  const p = barPage({
    answers: {
      workspace: () => (answer === null ? Promise.resolve(view([project('p1', 'Alpha'), project('p2', 'Beta')], 'p1')) : Promise.reject(answer)),
      sessionRefresh: () => Promise.resolve({ connected: true, reason: 'connecté', online: true }),
    },
  });
  const notice = () => (p.$('service-notice').hidden ? null : p.$('service-notice-text').textContent);
  const focus = async () => {
    p.advance(5000);
    p.window.dispatchEvent(new p.window.Event('focus'));
    await settle();
  };
  p.signIn();
  await settle();
  assert.equal(notice(), null);
  const offline = 'Pas de connexion internet. Reconnectez-vous, puis réessayez.';
  const failing = 'Le service Trovalex rencontre un problème. Réessayez dans quelques minutes.';
  const unreachable = 'Le service Trovalex est injoignable. Réessayez dans quelques minutes.';
  // The core's failures, each with the code of what happened: the words follow the code, not the text.
  for (const [error, sentence] of [
    [serviceFailure('pas de réseau', 'no_network'), offline],
    [serviceFailure('service Trovalex injoignable', 'unreachable'), unreachable],
    [serviceFailure('réponse trop lente (plus de 30 s)', 'too_slow'), 'Le service Trovalex met trop de temps à répondre. Réessayez dans quelques minutes.'],
    [serviceFailure('réponse trop grande (plus de 33554432 octets)', 'too_large'), 'La réponse du service Trovalex est trop volumineuse pour être lue. Réessayez dans quelques minutes.'],
    [serviceFailure('le serveur Trovalex a répondu 500', 'failing'), failing],
    [serviceFailure('publication indisponible pour l\'instant', 'failing'), failing],
    [serviceFailure('réponse illisible du serveur', 'failing'), failing],
    [serviceFailure('projets indisponibles', 'declined'), failing],
  ]) {
    answer = error;
    await focus();
    assert.equal(notice(), sentence, `${error.code}: ${error.message}`);
    assert.equal(p.$('service-retry').textContent, 'Réessayer');
    assert.equal(p.$('project-button').getAttribute('aria-label'), 'Projet : Alpha. Changer de projet', 'the switcher stays');
    assert.equal(p.callsOf('sessionRefresh').length, 0, 'no session check was waited for');
  }
  // Still failing: choosing a project is possible and says so again.
  p.$('project-button').click();
  p.document.querySelector('[data-project="p2"]').click();
  await settle();
  assert.equal(p.$('project-button').getAttribute('aria-label'), 'Projet : Beta. Changer de projet');
  assert.equal(notice(), failing);

  // Its next answer ends the notice and confirms the session; a retry does not wait for a focus.
  answer = serviceFailure('pas de réseau', 'no_network');
  await focus();
  assert.equal(notice(), offline);
  answer = null;
  p.$('service-retry').click();
  assert.equal(p.$('service-retry').disabled, true, 'one retry at a time');
  await settle();
  assert.equal(notice(), null);
  assert.equal(p.callsOf('sessionRefresh').length, 1);

  // A sign-out takes the notice with the rest of the bar.
  answer = serviceFailure('pas de réseau', 'no_network');
  await focus();
  assert.equal(notice(), offline);
  p.shell.session.applySession({ connected: false, reason: 'signed_out' });
  assert.equal(p.$('service-notice').hidden, true);
});

test('a session the service refuses: said so, and the button signs in anew rather than asks again', async () => {
  let refused = false;
  const p = barPage({
    answers: {
      workspace: () =>
        refused
          ? Promise.reject(serviceFailure("connexion Trovalex refusée : reconnectez l'application", 'refused'))
          : Promise.resolve(view([project('p1', 'Alpha')], 'p1')),
      sessionLogout: () => Promise.resolve({ connected: false, reason: 'signed_out' }),
      sessionLogin: () => new Promise(() => {}),
    },
  });
  p.signIn();
  await settle();
  refused = true;
  p.advance(5000);
  p.window.dispatchEvent(new p.window.Event('focus'));
  await settle();
  assert.equal(p.$('service-notice-text').textContent, "Connexion Trovalex refusée : reconnectez l'application.");
  assert.equal(p.$('service-retry').textContent, 'Se reconnecter');
  const reads = p.callsOf('workspace').length;
  p.$('service-retry').click();
  await settle();
  assert.equal(p.callsOf('workspace').length, reads, 'the refused session is not asked again');
  assert.equal(p.callsOf('sessionLogout').length, 1);
  assert.equal(p.$('gate').hidden, false);
  assert.equal(p.callsOf('sessionLogin').length, 1, 'the sign-in starts');
  assert.equal(p.$('login-status').textContent, 'Navigateur ouvert : connectez-vous, puis revenez ici.');
});

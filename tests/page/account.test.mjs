// The account button and its menu: picture, initial or glyph; the menu's header; keyboard and outside
// press; the entries; signing out with and without a clip job running.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LINUX_AGENT, navPage, settle } from './nav_env.mjs';

const signedOut = { connected: false, reason: 'signed_out' };

test('profile: the initial, the header and the label', () => {
  const { $, shell } = navPage();
  const show = (profile) => {
    shell.session.showProfile(profile);
    return {
      initial: $('account-initial').hidden ? null : $('account-initial').textContent,
      glyph: !$('account-glyph').hidden,
      name: $('account-name').textContent,
      email: $('account-email').hidden ? null : $('account-email').textContent,
      label: $('account-button').getAttribute('aria-label'),
    };
  };
  assert.deepEqual(show({ name: '   ', email: 'alice@example.com' }), {
    initial: 'A',
    glyph: false,
    name: 'alice@example.com',
    email: null,
    label: 'Compte de alice@example.com',
  });
  assert.deepEqual(show(null), { initial: null, glyph: true, name: 'Mon compte Trovalex', email: null, label: 'Compte de Trovalex' });
  assert.deepEqual(show({ name: ' émile Zola ', email: 'ez@example.com' }), {
    initial: 'É',
    glyph: false,
    name: 'émile Zola',
    email: 'ez@example.com',
    label: 'Compte de émile Zola',
  });
  assert.equal(show({ name: '(« 42 »)' }).initial, '4', 'the first letter or digit');
  assert.equal(show({ name: '— !', email: '' }).initial, null, 'none: the glyph');
  assert.equal(show({ name: '— !', email: '' }).glyph, true);
  assert.equal(show({ name: '<img src=x onerror=alert(1)>' }).name, '<img src=x onerror=alert(1)>');
  assert.equal($('account-name').querySelector('img'), null, 'set as text');
  // A name or an address keeps its own direction inside the page's (an Arabic page, a Latin name).
  assert.deepEqual([$('account-name').getAttribute('dir'), $('account-email').getAttribute('dir')], ['auto', 'auto']);
});

test('profile picture: shown once loaded, the initial when it fails, a late picture ignored', () => {
  const { window, $, shell } = navPage();
  const picture = $('account-avatar');
  const fire = (type) => picture.dispatchEvent(new window.Event(type));

  shell.session.showProfile({ name: 'Zoé', image: 'https://img.example/a.png' });
  assert.equal(picture.getAttribute('src'), 'https://img.example/a.png');
  assert.equal($('account-initial').hidden, false, 'the initial waits for the picture');
  fire('load');
  assert.equal(picture.hidden, false);
  assert.equal($('account-initial').hidden, true);
  assert.equal($('account-glyph').hidden, true);

  shell.session.showProfile({ name: 'Zoé', image: 'https://img.example/b.png' });
  fire('error');
  assert.equal(picture.hidden, true);
  assert.equal($('account-initial').textContent, 'Z');
  assert.equal($('account-initial').hidden, false);

  shell.session.showProfile({ email: 'x@example.com', image: 'https://img.example/c.png' });
  const lateLoad = picture.onload;
  shell.session.showProfile({ name: 'Yann' });
  lateLoad();
  assert.equal(picture.hidden, true, 'the picture of an earlier profile stays hidden');
  assert.equal($('account-initial').textContent, 'Y');
  assert.equal(picture.hasAttribute('src'), false);
});

test('account menu: toggle, arrows that wrap, Escape, outside press, focus lost', () => {
  const { window, document, $ } = navPage();
  const key = (name) => {
    const event = new window.KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true });
    document.activeElement.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const focused = () => document.activeElement.dataset.menu;

  $('account-button').click();
  assert.equal($('account-menu').hidden, false);
  assert.equal($('account-button').getAttribute('aria-expanded'), 'true');
  assert.equal(focused(), 'account', 'the first entry takes the focus');
  assert.equal(key('ArrowDown'), true);
  assert.equal(focused(), 'settings');
  key('ArrowDown');
  key('ArrowDown');
  assert.equal(focused(), 'account', 'down from the last entry wraps to the first');
  key('ArrowUp');
  assert.equal(focused(), 'logout', 'up from the first wraps to the last');
  assert.equal(key('a'), false);
  assert.equal($('account-menu').hidden, false, 'other keys do nothing');
  key('Escape');
  assert.equal($('account-menu').hidden, true);
  assert.equal($('account-button').getAttribute('aria-expanded'), 'false');
  assert.equal(document.activeElement, $('account-button'));
  assert.equal(key('ArrowDown'), false, 'arrows belong to the page again');

  $('account-button').click();
  $('account-menu').dispatchEvent(new window.Event('pointerdown', { bubbles: true }));
  assert.equal($('account-menu').hidden, false, 'a press inside keeps it');
  $('views').dispatchEvent(new window.Event('pointerdown', { bubbles: true }));
  assert.equal($('account-menu').hidden, true);

  $('account-button').click();
  $('account-button').click();
  assert.equal($('account-menu').hidden, true, 'the button closes it again');
  $('account-button').click();
  window.dispatchEvent(new window.Event('blur'));
  assert.equal($('account-menu').hidden, true);
});

test('account menu over a site page on Linux: the view steps aside while it is open', () => {
  const page = navPage({ userAgent: LINUX_AGENT, hash: '#projet' });
  const { $, names, calls } = page;
  page.signIn();
  calls.length = 0;
  $('account-button').click();
  assert.deepEqual(names(), ['siteHide']);
  $('views').dispatchEvent(new page.window.Event('pointerdown', { bubbles: true }));
  assert.deepEqual(names(), ['siteHide', 'siteShow']);
});

test('entries: account page (shown again when already there) and settings', () => {
  const page = navPage({ userAgent: LINUX_AGENT, hash: '#videos' });
  const { window, $, names, calls, clock } = page;
  page.signIn();
  const choose = (name) => {
    $('account-button').click();
    $('account-menu').querySelector(`[data-menu="${name}"]`).click();
    clock.advance(0);
  };
  choose('account');
  assert.equal(window.location.hash, '#compte');
  assert.equal($('account-menu').hidden, true);
  calls.length = 0;
  choose('account');
  // On Linux: aside under the open menu, back when it closes, then the account page loaded again from its
  // start.
  assert.deepEqual(names().filter((n) => n.startsWith('site')), ['siteHide', 'siteShow', 'siteShow']);
  assert.equal(calls.at(-1).args[0], '/dashboard/reglages');
  choose('settings');
  assert.equal(window.location.hash, '#reglages');
});

test('sign-out: at once without a job; with a job, only once confirmed, the job marked cancelled first', async () => {
  let cancel = () => Promise.resolve(null);
  let logout = () => Promise.resolve(signedOut);
  const page = navPage({
    userAgent: LINUX_AGENT,
    hash: '#compte',
    reply: (name) => {
      if (name === 'sessionLogout') return logout();
      if (name === 'cancelJob') return cancel();
      return Promise.resolve(null);
    },
  });
  const { $, state, shell, names, calls, logs } = page;
  const signOut = async () => {
    $('account-button').click();
    $('account-menu').querySelector('[data-menu="logout"]').click();
    await settle();
  };

  // No job: straight to the gate; the site page does not stay over it.
  page.signIn();
  calls.length = 0;
  await signOut();
  assert.deepEqual(names(), ['siteHide', 'siteShow', 'sessionLogout', 'siteHide']);
  assert.equal($('gate').hidden, false);
  assert.equal($('app').hidden, true);
  assert.equal(shell.site.page, null);

  // A job runs, the user keeps it: nothing changes.
  page.signIn();
  state.running = true;
  shell.jobs.job = { outcome: null };
  calls.length = 0;
  await signOut();
  assert.equal($('confirm-dialog').open, true);
  assert.equal($('confirm-title').textContent, 'Arrêter la création ?');
  assert.equal($('confirm-ok').textContent, 'Se déconnecter');
  assert.equal($('confirm-ok').classList.contains('btn-danger'), true);
  $('confirm-cancel').click();
  await settle();
  assert.equal(names().includes('cancelJob'), false);
  assert.equal(names().includes('sessionLogout'), false);
  assert.equal(shell.jobs.job.outcome, null);
  assert.equal($('app').hidden, false);

  // Confirmed: the job is marked cancelled, stopped (a failure there does not stop the sign-out), then out.
  cancel = () => Promise.reject('no job');
  calls.length = 0;
  await signOut();
  $('confirm-ok').click();
  await settle();
  assert.equal(shell.jobs.job.outcome, 'cancelled');
  const order = names().filter((n) => n === 'cancelJob' || n === 'sessionLogout');
  assert.deepEqual(order, ['cancelJob', 'sessionLogout']);
  assert.equal($('gate').hidden, false);

  // A sign-out the core could not carry out leaves the application as it was.
  state.running = false;
  page.signIn();
  logout = () => Promise.reject('disque plein');
  await signOut();
  assert.equal($('app').hidden, false);
  assert.ok(logs.some((l) => l.includes('disque plein')));
});

// The live section: the clipper's messages applied to its state, the local records of live clips, the
// follow form's failures, and on the page the start after sign-in, the one restart of a follow that finds
// the clipper stopped, and a late reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import desktopFr from '../../renderer/messages/desktop/fr.json' with { type: 'json' };
import { MemoryStorage } from './bridge_env.mjs';
import { loadPage, pageFile, serviceFailure, settle } from './page_env.mjs';
import { createTranslator } from '../../renderer/src/app/i18n.js';
import { installLive } from '../../renderer/src/app/live.js';
import {
  MAX_RECORDS,
  RECORDS_KEY,
  applyLiveMessage,
  createLiveWatch,
  projectAccounts,
  followFailure,
  followSentence,
  loadRecords,
  platformOfLink,
  saveRecords,
  shownState,
} from '../../renderer/src/app/live-model.js';

const messages = (name) => JSON.parse(readFileSync(resolve(import.meta.dirname, `../../renderer/messages/${name}.json`), 'utf8'));

function effectsFor(storage, watch) {
  const lines = [];
  let syncs = 0;
  return {
    lines,
    syncs: () => syncs,
    effects: { now: () => 1000, log: (l) => lines.push(l), save: () => saveRecords(storage, watch.clips), cloudSync: () => (syncs += 1) },
  };
}

test('the message table', () => {
  const storage = new MemoryStorage();
  const watch = createLiveWatch(storage);
  const { lines, syncs, effects } = effectsFor(storage, watch);
  const apply = (m) => applyLiveMessage(watch, m, effects);
  const ch = { id: 'twitch-a', channel: 'a', platform: 'twitch', state: 'idle' };

  apply({ type: 'ready', channels: [ch, { id: 'x', channel: '  ' }, { channel: 'no id' }], suspended: true });
  assert.deepEqual(watch.channels, [ch], 'channels without an id or a name are dropped');
  assert.equal(watch.suspended, true);
  assert.equal(watch.started, true);
  apply({ type: 'channels', suspended: 'oui' });
  assert.equal(watch.suspended, true, 'a suspended that is not a boolean changes nothing');
  assert.equal(shownState(watch, ch), 'suspended');
  apply({ type: 'channels', channels: [ch], suspended: false });

  apply({ type: 'state', channelId: 'twitch-a', state: 'watching', title: 'Grand live' });
  assert.deepEqual([watch.status['twitch-a'].state, watch.status['twitch-a'].title], ['watching', 'Grand live']);
  assert.equal(shownState(watch, ch), 'watching');
  apply({ type: 'state', channelId: 'twitch-a', state: 'dancing' });
  assert.equal(shownState(watch, ch), 'idle', 'an unknown state shows idle');
  apply({ type: 'stats', channelId: 'twitch-a', messages: 12 });
  assert.deepEqual([watch.status['twitch-a'].messages, watch.status['twitch-a'].kept], [12, 0]);

  const clip = (id, status, at) => ({ type: 'clip', channelId: 'twitch-a', clip: { id, channelId: 'twitch-a', status, triggeredAt: at } });
  apply(clip('k1', 'fetching', '2026-01-01T10:00:00Z'));
  apply(clip('k2', 'rendering', '2026-01-01T11:00:00Z'));
  apply(clip('k1', 'done', '2026-01-01T10:00:00Z'));
  apply({ type: 'clip', channelId: 'twitch-a', clip: { status: 'done' } });
  apply(clip('k3', 'held', '2026-01-01T12:00:00Z'));
  assert.deepEqual(watch.made['twitch-a'].inProgress.map((c) => c.id), ['k2']);
  assert.deepEqual(watch.made['twitch-a'].done.map((c) => c.id), ['k3', 'k1'], 'newest first');

  apply({ type: 'skipped', channelId: 'twitch-a', reason: 'ad' });
  assert.equal(watch.status['twitch-a'].notice, null);
  apply({ type: 'skipped', channelId: 'twitch-a', reason: 'hourly_limit' });
  assert.equal(watch.status['twitch-a'].notice, 'hourly_limit');
  apply({ type: 'failed', channelId: 'twitch-a', stage: 'clip', code: 'render_failed', detail: 'ffmpeg' });
  assert.equal(watch.status['twitch-a'].notice, 'failed');
  apply({ type: 'passage', channelId: 'twitch-a', durationSec: 30, sinceTriggerMs: 12000 });
  assert.deepEqual(lines, ['clip on live twitch-a : échec clip render_failed · ffmpeg', 'clip on live twitch-a : passage 30 s en 12000 ms']);

  apply({ type: 'clip-ready', channelId: 'twitch-a', clipId: 'k1', projectId: 'live-1', clipIndex: 1, title: 'T'.repeat(250), caption: 'Quel moment', hashtags: ['live', '#twitch'], accountIds: 'x' });
  assert.equal(watch.status['twitch-a'].notice, null);
  assert.equal(syncs(), 1);
  const [record] = JSON.parse(storage.getItem(RECORDS_KEY));
  assert.deepEqual(record, {
    id: 'live-1#1', clipId: 'k1', channelId: 'twitch-a', projectId: 'live-1', clipIndex: 1, title: 'T'.repeat(200),
    caption: 'Quel moment #live #twitch', thumbnail: null, accountIds: [], at: 1000, status: 'pending', note: null,
  });

  apply({ type: 'clip-removed', clipId: 'k1', projectId: 'live-1' });
  assert.deepEqual(watch.made['twitch-a'].done.map((c) => c.id), ['k3']);
  assert.deepEqual(JSON.parse(storage.getItem(RECORDS_KEY)), []);

  apply({ type: 'error', channelId: 'twitch-a' });
  assert.equal(watch.status['twitch-a'].state, 'error');
  apply({ type: 'exit' });
  assert.deepEqual([watch.started, watch.error], [false, 'stopped']);
});

test('the 61st clip drops the oldest record; unreadable storage gives none', () => {
  const storage = new MemoryStorage();
  const watch = createLiveWatch(storage);
  const { effects } = effectsFor(storage, watch);
  for (let i = 1; i <= 61; i += 1) applyLiveMessage(watch, { type: 'clip-ready', channelId: 'c', projectId: `p${i}`, clipIndex: 1 }, effects);
  const saved = JSON.parse(storage.getItem(RECORDS_KEY));
  assert.equal(saved.length, MAX_RECORDS);
  assert.equal(saved[0].projectId, 'p61');
  assert.equal(saved.at(-1).projectId, 'p2');
  // The same clip again replaces its record at the front.
  applyLiveMessage(watch, { type: 'clip-ready', channelId: 'c', projectId: 'p30', clipIndex: 1 }, effects);
  assert.equal(watch.clips.filter((r) => r.id === 'p30#1').length, 1);
  assert.equal(watch.clips[0].id, 'p30#1');

  storage.setItem(RECORDS_KEY, '{not json');
  assert.deepEqual(loadRecords(storage), []);
  storage.setItem(RECORDS_KEY, JSON.stringify([1, { projectId: 2 }, { projectId: 'ok' }]));
  assert.deepEqual(loadRecords(storage), [{ projectId: 'ok' }]);
});

test('the follow failure table', () => {
  const causes = {
    'live.cause.live_missing': 'Fichier manquant : réinstallez',
    'live.cause.live_integrity': 'Installation modifiée : réinstallez',
    'live.cause.live_exited': 'Moteur arrêté',
    'live.cause.live_slow': 'Pas de réponse',
    'live.cause.live_spawn': 'Lancement bloqué (antivirus ?)',
  };
  const cause = (key) => causes[key];
  const cases = [
    ['bad_channel', 'live.error.bad_channel', '', false],
    ['session_required', 'live.error.session', '', true],
    ['timeout', 'live.error.timeout', '(timeout)', true],
    ['live_slow', 'live.error.timeout', '(live_slow)', true],
    ['live_integrity', 'live.error.engine', 'Installation modifiée : réinstallez · live_integrity', true],
    ['stopped', 'live.error.engine', 'Moteur arrêté · stopped', true],
    ['not_running', 'live.error.engine', 'not_running', true],
    ['EACCES', 'live.error.disk', '(EACCES)', true],
    ['channels_save_failed', 'live.error.disk', '(channels_save_failed)', true],
    ['unknown_command', 'live.error.add', '(unknown_command)', true],
  ];
  for (const [code, key, beside, report] of cases) {
    const failure = followFailure(Object.assign(new Error(code), { detail: 'd' }));
    assert.deepEqual(failure, { code, detail: 'd', report }, code);
    assert.deepEqual(followSentence(code, cause), { key, beside }, code);
  }
  // A text that is not a code is the page's own failure, filed with its name and text.
  assert.deepEqual(followFailure(new RangeError('Invalid time value')), { code: 'renderer_error', detail: 'RangeError: Invalid time value', report: true });
  assert.deepEqual(followFailure('x'.repeat(400)).detail.length, 300);
  assert.equal(followFailure('live_exited').code, 'live_exited', 'the host rejects with plain texts');

  assert.deepEqual(
    ['https://www.twitch.tv/a', 'https://m.youtube.com/@a', 'https://youtu.be/x', 'https://kick.com/a', 'https://fr.twitch.tv/a', 'https://example.com', 'pas un lien'].map(platformOfLink),
    ['twitch', 'youtube', 'youtube', 'kick', 'twitch', null, null],
  );
});

// --- The page ------------------------------------------------------------------------------------------

const signedIn = { connected: true, reason: 'connecté', online: true, device: 'd', profile: { name: 'Zoé' }, admin: false };

// A signed-in page whose live clipper is played by `clipper(command)`: its return is the reply's body, or
// a text the live_send call rejects with.
// `accounts()` answers publish_accounts.
async function openPage({ start = () => Promise.resolve(null), clipper = () => ({ ok: true }), cloud = null, accounts = null } = {}) {
  let page;
  const reply = (cmd, args) => {
    if (cmd === 'session_refresh') return Promise.resolve(signedIn);
    if (cmd === 'publish_accounts' && accounts) return accounts();
    if (cmd === 'cloud_state' && cloud) return Promise.resolve(cloud);
    if (cmd === 'live_start') return start();
    if (cmd === 'live_send') {
      const answer = clipper(args.command);
      if (typeof answer === 'string') return Promise.reject(answer);
      if (answer) setImmediate(() => page.emit('live:message', { type: 'reply', id: args.command.id, ...answer }));
      return Promise.resolve(null);
    }
    return Promise.resolve(null);
  };
  page = loadPage({ reply });
  await settle(20);
  const $ = (id) => page.document.getElementById(id);
  const count = (cmd) => page.calls.filter((c) => c.cmd === cmd).length;
  const sent = (name) => page.calls.filter((c) => c.cmd === 'live_send' && c.args.command.cmd === name);
  return { ...page, $, count, sent };
}

test('after sign-in the clipper is started once and its channels drawn; two starts make one live_start', async () => {
  const channel = { id: 'twitch-a', channel: 'Alice', platform: 'twitch', state: 'idle', avatar: 'http://evil.invalid/a.png' };
  const page = await openPage({
    clipper: (c) => (c.cmd === 'list' ? { ok: true, channels: [channel] } : c.cmd === 'status' ? { ok: true, suspended: false, channels: [] } : { ok: true, clips: {} }),
  });
  assert.equal(page.count('live_start'), 1);
  const row = page.document.querySelector('.live-channel');
  assert.ok(row, 'the channel is drawn');
  assert.equal(row.querySelector('.live-channel-name').textContent, 'Alice');
  assert.equal(row.querySelector('img'), null, 'an avatar not served over https is not shown');
  const live = page.window.document.getElementById('creer-live');
  assert.ok(live.contains(row));
  // A title from a message is text, never markup.
  page.emit('live:message', { type: 'state', channelId: 'twitch-a', state: 'watching', title: '<img src=x onerror=alert(1)>' });
  row.querySelector('.live-channel-name').click();
  await settle(10);
  assert.equal(page.document.querySelector('.live-live-title').textContent, '<img src=x onerror=alert(1)>');
  assert.equal(page.document.querySelector('.live-channel-body img'), null);
  assert.equal(page.document.querySelector('.live-state').textContent, 'En live');

  // The engine stops: "Réessayer" starts it again; two clicks while it starts make one live_start.
  page.emit('live:message', { type: 'exit' });
  await settle(5);
  const retry = page.document.querySelector('.live-retry');
  assert.ok(retry);
  assert.match(page.document.querySelector('.live-engine').textContent, /Le suivi des lives n'a pas pu démarrer\. Moteur arrêté/);
  retry.click();
  retry.click();
  await settle(20);
  assert.equal(page.count('live_start'), 2);
  assert.equal(page.document.querySelector('.live-engine'), null);
});

test('the follow form says no account is connected only when the service said so', async () => {
  const offline = 'pas de réseau : la publication demande une connexion internet';
  // The first read has not answered yet: the accounts are being read, none is said to be missing.
  let accounts = () => new Promise(() => {});
  const page = await openPage({
    accounts: () => accounts(),
    clipper: (c) => (c.cmd === 'list' ? { ok: true, channels: [] } : c.cmd === 'status' ? { ok: true, suspended: false, channels: [] } : { ok: true, clips: {} }),
  });
  const row = () => page.document.querySelector('.live-accounts').textContent;
  const refresh = async () => {
    page.clock.advance(600000);
    await settle(20);
  };
  assert.match(row(), /Chargement…/);
  assert.doesNotMatch(row(), /Aucun compte/);
  accounts = () => Promise.reject(serviceFailure(offline, 'no_network'));
  await refresh();
  assert.match(row(), /Pas de connexion internet\. Reconnectez-vous, puis réessayez\./);
  accounts = () => Promise.reject(serviceFailure(offline, 'unreachable'));
  await refresh();
  assert.match(row(), /Le service Trovalex est injoignable\./);
  accounts = () => Promise.reject(serviceFailure('le serveur Trovalex a répondu 500', 'failing'));
  await refresh();
  assert.match(row(), /Le service Trovalex rencontre un problème\./);
  accounts = () => Promise.resolve({ available: { tiktok: true }, accounts: [{ id: 'a1', platform: 'tiktok', connected: true, handle: 'nora' }] });
  await refresh();
  assert.equal(page.document.querySelector('.live-account-name').textContent, '@nora');
  accounts = () => Promise.resolve({ available: { tiktok: true }, accounts: [] });
  await refresh();
  assert.match(row(), /Aucun compte connecté : connectez-en un dans votre projet\./);
});

test('a followed channel in error says why in its row, in the follow form\'s words', async () => {
  const channel = { id: 'kick-a', channel: 'Alice', platform: 'kick', state: 'connecting' };
  const page = await openPage({
    clipper: (c) => (c.cmd === 'list' ? { ok: true, channels: [channel] } : c.cmd === 'status' ? { ok: true, suspended: false, channels: [] } : { ok: true, clips: {} }),
  });
  const reason = () => page.document.querySelector('.live-channel .live-channel-error');
  const cases = [
    [{ type: 'state', state: 'error', code: 'stream_unreachable', detail: 'ERROR: 404' }, "La chaîne n'a pas pu être ajoutée. Réessayez. (stream_unreachable)"],
    [{ type: 'error', code: 'ENOSPC' }, 'Enregistrement bloqué (antivirus ou disque plein ?). Réessayez. (ENOSPC)'],
    [{ type: 'state', state: 'error', code: 'session_required' }, 'Reconnectez-vous pour suivre les lives.'],
    [{ type: 'state', state: 'error' }, "La chaîne n'a pas pu être ajoutée. Réessayez."],
    [{ type: 'state', state: 'watching' }, null],
  ];
  for (const [message, text] of cases) {
    page.emit('live:message', { channelId: 'kick-a', ...message });
    await settle(5);
    assert.equal(reason() ? reason().textContent : null, text, JSON.stringify(message));
  }
});

test('a follow that finds the clipper stopped starts it once and sends "add" once more', async () => {
  let adds = 0;
  const page = await openPage({
    clipper: (c) => {
      if (c.cmd !== 'add') return c.cmd === 'list' ? { ok: true, channels: [] } : { ok: true, clips: {} };
      adds += 1;
      if (adds === 1) return 'not_running';
      return { ok: true, channel: { id: 'twitch-bob', channel: 'bob', platform: 'twitch', state: 'connecting' } };
    },
  });
  page.$('live-link').value = '  https://www.twitch.tv/bob ';
  page.$('live-follow').click();
  await settle(30);
  assert.equal(page.count('live_start'), 2, 'one start after sign-in, one for the follow');
  const adds_ = page.sent('add');
  assert.equal(adds_.length, 2);
  assert.deepEqual(adds_[1].args.command.channel, { url: 'https://www.twitch.tv/bob', mode: 'review', accountIds: [], siteProjectId: null, maxPerHour: 6 });
  assert.equal(page.$('live-link').value, '');
  assert.equal(page.document.querySelector('.live-form-added').textContent, 'bob suivie');
  assert.ok(page.document.querySelector('.live-channel.is-open'), "the new channel's row is open");
  page.clock.advance(4000);
  await settle(5);
  assert.equal(page.document.querySelector('.live-form-added'), null);
});

test('a follow whose restart fails shows the start sentence; bad_channel files no report', async () => {
  let starts = 0;
  const page = await openPage({
    start: () => {
      starts += 1;
      return starts === 1 ? Promise.resolve(null) : Promise.reject('live_integrity');
    },
    clipper: (c) => (c.cmd === 'add' ? (c.channel.url.includes('example') ? { ok: false, code: 'bad_channel' } : 'not_running') : { ok: true, channels: [], clips: {} }),
  });
  page.$('live-link').value = 'https://kick.com/zed';
  page.$('live-follow').click();
  await settle(30);
  const error = page.document.querySelector('.live-form-error');
  assert.equal(error.textContent, "Le suivi des lives n'a pas pu démarrer. Installation modifiée : réinstallez · live_integrity");
  const reports = page.calls.filter((c) => c.cmd === 'live_report');
  assert.deepEqual(reports.map((r) => r.args), [{ code: 'live_integrity', detail: 'start', step: null }]);
  // Typing clears the message.
  page.$('live-link').dispatchEvent(new page.window.Event('input'));
  assert.equal(page.document.querySelector('.live-form-error'), null);

  page.$('live-link').value = 'https://example.com/zed';
  page.$('live-follow').click();
  await settle(30);
  assert.equal(page.document.querySelector('.live-form-error').textContent, "Lien non reconnu : collez le lien d'une chaîne YouTube, Twitch ou Kick.");
  assert.equal(page.calls.filter((c) => c.cmd === 'live_report').length, 1, 'bad_channel files no report');
});

test('a reply after 15 s fails its command with "timeout" and reaches the listeners', async () => {
  let held = null;
  const page = await openPage({
    clipper: (c) => {
      if (c.cmd === 'add') {
        held = c.id;
        return null;
      }
      return { ok: true, channels: [], clips: {} };
    },
  });
  page.$('live-link').value = 'https://www.twitch.tv/slow';
  page.$('live-follow').click();
  await settle(10);
  page.clock.advance(15000);
  await settle(10);
  assert.equal(page.document.querySelector('.live-form-error').textContent, 'Le moteur ne répond pas. Réessayez. (timeout)');
  const seen = [];
  page.window.trovalex.onLiveMessage((m) => seen.push(m));
  page.emit('live:message', { type: 'reply', id: held, ok: true, channel: { id: 'twitch-slow' } });
  assert.deepEqual(seen, [{ type: 'reply', id: held, ok: true, channel: { id: 'twitch-slow' } }]);
});

test('a ready live clip asks cloud mode to send it when cloud mode is on, and only then', async () => {
  for (const [enabled, syncs] of [[true, 1], [false, 0]]) {
    const page = await openPage({ cloud: { enabled, sent: 0, sending: false }, clipper: () => ({ ok: true, channels: [], clips: {} }) });
    const before = page.count('cloud_sync');
    page.emit('live:message', { type: 'clip-ready', channelId: 'twitch-a', clipId: 'k1', projectId: 'live-1', clipIndex: 1, title: 'Le but' });
    await settle(10);
    assert.equal(page.count('cloud_sync') - before, syncs, `cloud mode ${enabled ? 'on' : 'off'}`);
  }
});

// --- Publishing a made clip, and the accounts of the follow form -----------------------------------------

// The live section on the page's markup with a fake host and, unless `panel` is false, a stand-in
// publishing panel that records how it was opened. `send(message)` plays one message of the clipper,
// `progress(event)` one progress event of a send.
function liveSection({ posting, currentId = null, panel = true, add = () => Promise.reject('bad_channel'), locale = 'fr' } = {}) {
  const html = pageFile('index.html').replace(/<script[^>]*><\/script>/g, '');
  const { window } = new JSDOM(html, { url: 'https://app.invalid/index.html', pretendToBeVisual: true });
  const storage = new MemoryStorage();
  Object.defineProperty(globalThis, 'document', { value: window.document, configurable: true, writable: true });
  Object.defineProperty(globalThis, 'localStorage', { value: storage, configurable: true, writable: true });
  const listeners = { live: [], progress: [] };
  const calls = [];
  const host = {
    onLiveMessage: (cb) => listeners.live.push(cb),
    onPublishProgress: (cb) => listeners.progress.push(cb),
    liveClips: () => Promise.resolve({}),
    liveAdd: (channel) => {
      calls.push({ add: channel });
      return add(channel);
    },
    liveReport: () => Promise.resolve(null),
  };
  const opened = [];
  const shell = {
    $: (id) => window.document.getElementById(id),
    host,
    t: createTranslator({
      locale,
      site: { [locale]: messages(`site/${locale}`) },
      desktop: { fr: desktopFr, en: {}, [locale]: locale === 'fr' ? desktopFr : messages(`desktop/${locale}`) },
    }),
    log: () => {},
    state: { posting },
    workspace: { data: currentId ? { currentId } : null },
    askConfirm: () => Promise.resolve(false),
    afterSignInSteps: [],
  };
  if (panel) {
    shell.publish = {
      openPublish: (...args) => opened.push({ args, onSent: args[5] }),
    };
  }
  const live = installLive(shell);
  const send = (m) => listeners.live.forEach((cb) => cb(m));
  const progress = (e) => listeners.progress.forEach((cb) => cb(e));
  const q = (sel) => window.document.querySelector(sel);
  return { window, storage, shell, live, send, progress, opened, calls, q };
}

const POSTING = {
  available: { tiktok: true, youtube: true, instagram: false },
  accounts: [
    { id: 'acc-tt', platform: 'tiktok', handle: '<b>zoe</b>', displayName: 'Zoé', connected: true, projectIds: ['proj1'] },
    { id: 'acc-yt', platform: 'youtube', handle: 'zoe_yt', displayName: 'Zoé YT', connected: true, projectIds: ['proj1', 'proj2'] },
    { id: 'acc-off', platform: 'youtube', handle: 'old', displayName: 'Ancien', connected: false, projectIds: ['proj1'] },
    { id: 'acc-ig', platform: 'instagram', handle: 'zoe_ig', displayName: 'Zoé IG', connected: true, projectIds: ['proj1'] },
    { id: 'acc-p2', platform: 'tiktok', handle: 'other', displayName: 'Autre', connected: true, projectIds: ['proj2'] },
  ],
};

// A followed channel, open, with one made clip and the record its "clip-ready" made.
async function withMadeClip(h, ready = {}) {
  const ch = { id: 'twitch-a', channel: 'Alice', platform: 'twitch', state: 'watching' };
  h.send({ type: 'channels', channels: [ch] });
  h.send({ type: 'clip', channelId: ch.id, clip: { id: 'k1', channelId: ch.id, projectId: 'live-1', clipIndex: 2, status: 'done', title: 'Le but', triggeredAt: '2026-01-01T10:00:00Z' } });
  h.send({
    type: 'clip-ready', channelId: ch.id, clipId: 'k1', projectId: 'live-1', clipIndex: 2, title: '<img src=x onerror=alert(1)> Le but',
    caption: 'Quel but', hashtags: ['foot'], accountIds: ['acc-yt', 'acc-off', 'acc-gone', 'acc-tt'], ...ready,
  });
  h.q('.live-channel-name').click();
  await settle(10);
}

const recordStatus = (h) => JSON.parse(h.storage.getItem(RECORDS_KEY))[0].status;

test('"Publier" opens the panel on the clip; its posts move the record, a closed panel leaves it', async () => {
  const h = liveSection({ posting: POSTING, currentId: 'proj1' });
  await withMadeClip(h);
  const card = () => h.q('.live-card');
  assert.equal(card().querySelector('.live-card-status').textContent, 'À publier');
  // A send of this clip that no card asked for (the library's panel) leaves the record alone.
  h.progress({ projectId: 'live-1', clipIndex: 2, state: 'uploading' });
  assert.equal(recordStatus(h), 'pending');
  card().querySelector('.live-publish').click();
  assert.equal(h.opened.length, 1);
  assert.deepEqual(h.opened[0].args.slice(0, 5), ['live-1', 2, '<img src=x onerror=alert(1)> Le but', 'Quel but #foot', ['acc-yt', 'acc-tt']], 'only the still connected accounts are ticked');
  assert.equal(typeof h.opened[0].onSent, 'function');
  assert.equal(card().querySelector('.live-card-title').textContent, 'Le but', "the card's title is the clip's, as text");

  // Closed without a send: nothing was published, the record stays as it was.
  assert.equal(recordStatus(h), 'pending');
  assert.ok(card().querySelector('.live-publish'));

  // Another clip's send changes nothing.
  h.progress({ projectId: 'live-9', clipIndex: 2, state: 'uploading' });
  assert.equal(recordStatus(h), 'pending');

  // The panel sends: the first progress event makes the record "publishing", without its button.
  h.progress({ projectId: 'live-1', clipIndex: 2, accountId: 'acc-yt', state: 'uploading' });
  assert.equal(recordStatus(h), 'publishing');
  assert.equal(card().querySelector('.live-card-status').textContent, 'Publication…');
  assert.equal(card().querySelector('.live-publish'), null);

  // One post failed: the record is "failed" and can be published again.
  h.opened[0].onSent([{ accountId: 'acc-yt', state: 'published' }, { accountId: 'acc-tt', state: 'failed', error: 'refus' }]);
  assert.equal(recordStatus(h), 'failed');
  assert.equal(card().querySelector('.live-card-status').textContent, 'Échec de la publication');
  card().querySelector('.live-publish').click();
  h.progress({ projectId: 'live-1', clipIndex: 2, state: 'uploading' });
  assert.equal(recordStatus(h), 'publishing');
  h.opened[1].onSent([{ accountId: 'acc-yt', state: 'processing' }, { accountId: 'acc-tt', state: 'sent' }]);
  assert.equal(recordStatus(h), 'published', 'none failed');
  assert.equal(card().querySelector('.live-card-status').textContent, 'Publié');
  assert.equal(card().querySelector('.live-publish'), null);

  // Once published, a later send of the same clip from elsewhere does not touch the record.
  h.progress({ projectId: 'live-1', clipIndex: 2, state: 'uploading' });
  assert.equal(recordStatus(h), 'published');
});

test('a record without a caption lets the panel take the clip\'s own text; no panel, no "Publier"', async () => {
  const h = liveSection({ posting: { available: {}, accounts: [] } });
  await withMadeClip(h, { caption: '', hashtags: [], accountIds: 'acc-yt' });
  h.q('.live-publish').click();
  assert.deepEqual(h.opened[0].args.slice(0, 5), ['live-1', 2, '<img src=x onerror=alert(1)> Le but', null, []]);

  const bare = liveSection({ posting: POSTING, panel: false });
  await withMadeClip(bare);
  assert.ok(bare.q('.live-card'));
  assert.equal(bare.q('.live-publish'), null);
});

test("the follow form's tiles are the project's connected accounts of an available platform", async () => {
  const h = liveSection({ posting: POSTING, currentId: 'proj1' });
  h.live.render();
  const tiles = () => [...h.window.document.querySelectorAll('.live-account')];
  assert.deepEqual(tiles().map((t) => t.textContent), ['@<b>zoe</b>', '@zoe_yt'], 'handles are text; not connected, other project and unavailable platforms left out');
  assert.equal(h.q('.live-account b'), null);
  // Each handle in its own direction: "@zoe_yt" stays so in a right-to-left page.
  assert.deepEqual(tiles().map((t) => t.querySelector('[dir=auto]')?.textContent), ['@<b>zoe</b>', '@zoe_yt']);
  assert.equal(tiles()[0].title, 'Zoé');
  tiles()[1].click();
  assert.deepEqual(tiles().map((t) => t.getAttribute('aria-pressed')), ['false', 'true']);
  h.q('#live-link').value = 'https://www.twitch.tv/bob';
  h.q('#live-follow').click();
  await settle(10);
  assert.deepEqual(h.calls[0].add.accountIds, ['acc-yt']);

  // The open row names the channel's connected accounts.
  h.send({ type: 'channels', channels: [{ id: 'twitch-b', channel: 'Bob', platform: 'twitch', state: 'idle', accountIds: ['acc-off', 'acc-yt'] }] });
  h.q('.live-channel-name').click();
  await settle(10);
  assert.equal(h.q('.live-channel-accounts').textContent, '@zoe_yt');
  assert.equal(h.q('.live-channel-accounts bdi[dir=auto]')?.textContent, '@zoe_yt');

  // None: a link to the project page.
  const none = liveSection({ posting: { available: { youtube: true }, accounts: [POSTING.accounts[2]] } });
  none.live.render();
  const link = none.q('.live-accounts-none');
  assert.equal(link.tagName, 'A');
  assert.equal(link.getAttribute('href'), '#projet');
  assert.equal(link.textContent, 'Aucun compte connecté : connectez-en un dans votre projet.');
  none.send({ type: 'channels', channels: [{ id: 'twitch-b', channel: 'Bob', platform: 'twitch', state: 'idle', accountIds: ['acc-off'] }] });
  none.q('.live-channel-name').click();
  await settle(10);
  assert.equal(none.q('.live-channel-accounts').textContent, 'Aucun compte choisi');
});

test("an open channel's row says its accounts are being read, or why they could not be, until the list is known", async () => {
  const words = {
    fr: {
      loading: 'Chargement…',
      unreachable: 'Le service Trovalex est injoignable. Réessayez dans quelques minutes.',
      offline: 'Pas de connexion internet. Reconnectez-vous, puis réessayez.',
      failing: 'Le service Trovalex rencontre un problème. Réessayez dans quelques minutes.',
      none: 'Aucun compte choisi',
    },
    de: {
      loading: 'Wird geladen…',
      unreachable: 'Der Trovalex-Dienst ist nicht erreichbar. Versuch es in ein paar Minuten noch mal.',
      offline: 'Keine Internetverbindung. Stell die Verbindung wieder her und versuch es dann noch mal.',
      failing: 'Der Trovalex-Dienst hat gerade ein Problem. Versuch es in ein paar Minuten noch mal.',
      none: 'Kein Konto ausgewählt',
    },
  };
  const failed = (problem) => ({ available: {}, accounts: [], connectUrls: {}, pending: [], error: true, problem });
  for (const locale of ['fr', 'de']) {
    const said = words[locale];
    // [the list of accounts as the page holds it, the channel's chosen accounts, the row's words]
    const cases = [
      [null, ['acc-yt'], said.loading],
      [failed('unreachable'), ['acc-yt'], said.unreachable],
      [failed('offline'), ['acc-yt'], said.offline],
      [failed(null), ['acc-yt'], said.failing],
      [POSTING, ['acc-yt'], '@zoe_yt'],
      [POSTING, ['acc-off'], said.none],
      // None chosen: none whatever the list says.
      [null, [], said.none],
      [failed('unreachable'), [], said.none],
    ];
    for (const [posting, accountIds, row] of cases) {
      const h = liveSection({ posting, locale });
      h.send({ type: 'channels', channels: [{ id: 'twitch-b', channel: 'Bob', platform: 'twitch', state: 'idle', accountIds }] });
      h.q('.live-channel-name').click();
      await settle(10);
      assert.equal(h.q('.live-channel-accounts').textContent, row, `${locale}: ${JSON.stringify(posting?.problem ?? posting)} ${accountIds}`);
    }
  }
  // The list comes once read: the row names the accounts in place of the words of its reading.
  const h = liveSection({ posting: null });
  h.send({ type: 'channels', channels: [{ id: 'twitch-b', channel: 'Bob', platform: 'twitch', state: 'idle', accountIds: ['acc-yt'] }] });
  h.q('.live-channel-name').click();
  await settle(10);
  assert.equal(h.q('.live-channel-accounts').textContent, 'Chargement…');
  h.shell.state.posting = POSTING;
  h.live.render();
  assert.equal(h.q('.live-channel-accounts').textContent, '@zoe_yt');
});

test("the project's accounts", () => {
  const a = (id, projectIds) => ({ id, projectIds });
  const ids = (list) => list.map((x) => x.id);
  assert.deepEqual(ids(projectAccounts({ accounts: [a('x', ['p1']), a('y', ['p2'])] }, null)), ['x', 'y'], 'no current project: all');
  assert.deepEqual(ids(projectAccounts({ accounts: [a('x', ['p1']), a('y', undefined), a('z', ['p2'])] }, 'p1')), ['x'], 'accounts without projects are not shown when another has them');
  assert.deepEqual(ids(projectAccounts({ accounts: [a('x'), a('y')] }, 'p1')), ['x', 'y'], 'no account lists its projects: all');
  assert.deepEqual(projectAccounts(undefined, 'p1'), []);
});

// The publishing panel: the project's accounts, each account's state with its line and action, TikTok
// Direct Post, the requests a send makes, the merge of "publish:progress", the follow-up of processing posts
// on a hand-moved clock, the history after a reload, a clip not kept and a clip reopened while it uploads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { MemoryStorage } from './bridge_env.mjs';
import { loadPage, serviceFailure, settle } from './page_env.mjs';
import { t, videosScreen } from './videos_env.mjs';
import { installVideos } from '../../renderer/src/app/videos.js';
import { installPublish } from '../../renderer/src/app/publish.js';
import { CLIP_POSTS_KEY } from '../../renderer/src/app/publish-history.js';
import {
  accountActions,
  accountLines,
  canOpenPost,
  changeTikTokChoice,
  clipAccountState,
  clipText,
  cutText,
  emptyTikTokChoices,
  prepareSend,
  projectAccounts,
  readPosting,
  sendFailure,
  tiktokState,
} from '../../renderer/src/app/publish-model.js';


// ---- Rules ---------------------------------------------------------------------------------------------

test('the project accounts: all without a project or without any projectIds, else those of the project', () => {
  const a = { id: 'a', platform: 'youtube', projectIds: ['p1'] };
  const b = { id: 'b', platform: 'tiktok', projectIds: ['p2', 'p1'] };
  const c = { id: 'c', platform: 'instagram' };
  const d = { id: 'd', platform: 'facebook', projectIds: [] };
  const posting = readPosting({ accounts: [a, b, c, d, null, { platform: 'x' }] });
  assert.deepEqual(posting.accounts.map((x) => x.id), ['a', 'b', 'c', 'd'], 'accounts without an id are dropped');
  assert.deepEqual(projectAccounts(posting, null).map((x) => x.id), ['a', 'b', 'c', 'd']);
  assert.deepEqual(projectAccounts(posting, 'p1').map((x) => x.id), ['a', 'b'], 'no projectIds never shows beside one that has');
  assert.deepEqual(projectAccounts(posting, 'p3').map((x) => x.id), []);
  assert.deepEqual(projectAccounts(readPosting({ accounts: [c] }), 'p1').map((x) => x.id), ['c']);
  assert.deepEqual(readPosting({ platformApproved: { tiktok: false, youtube: true, instagram: 'no' } }).pending, ['tiktok']);
});

test("each state's line, dot and actions", () => {
  const ctx = { t, date: (iso) => `<${iso.slice(0, 10)}>`, sentPrivacy: null };
  const on = { id: 'acc', platform: 'youtube', connected: true };
  const tt = { id: 'acc', platform: 'tiktok', connected: true };
  const off = { id: 'acc', platform: 'youtube', connected: false };
  const post = (state, extra = {}) => ({ accountId: 'acc', state, ...extra });
  // [account, posts, expected kind, lines, dot, progress, actions (available, not pending, local clip)]
  const cases = [
    [on, [], 'none', ['Pas encore publiée'], 'grey', null, ['publishNow', 'mark']],
    [tt, [], 'none', ['Pas encore publiée'], 'grey', null, ['publishNow', 'inbox', 'mark']],
    [off, [], 'off', ['Non connecté'], 'grey', null, ['connect', 'mark']],
    [on, [post('published'), post('canceled')], 'published', ['Publiée'], 'green', null, []],
    [on, [post('review', { scheduledAt: '2026-04-02T10:00:00Z' })], 'planned', ['À valider, prévue le <2026-04-02>'], 'grey', null, ['calendar']],
    [on, [post('scheduled', { scheduledAt: '2026-04-03T10:00:00Z' })], 'planned', ['Programmée le <2026-04-03>'], 'grey', null, ['calendar']],
    [on, [post('scheduled')], 'planned', ['Programmée'], 'grey', null, ['calendar']],
    [on, [post('preparing')], 'moving', ['Préparation du fichier…'], 'grey', null, []],
    [on, [post('queued')], 'moving', ['En attente…'], 'grey', null, []],
    [on, [post('uploading', { ratio: 0.01 })], 'moving', ['Envoi en cours…'], 'grey', 4, []],
    [on, [post('uploading', { ratio: 0.456 })], 'moving', ['Envoi en cours…'], 'grey', 46, []],
    [on, [post('processing')], 'moving', ['Traitement par YouTube…'], 'grey', null, []],
    [on, [post('processing', { later: true })], 'moving', ['YouTube traite encore la vidéo : elle apparaîtra sur votre compte une fois prête.'], 'grey', null, []],
    [tt, [post('sent')], 'sent', ['Envoyé dans votre app TikTok, à finaliser', "Dans l'appli TikTok, touchez la notification de la boîte de réception pour finir et publier."], 'green', null, ['openTikTok', 'mark']],
    [tt, [post('sent', { tiktokFallback: 'no_scope' })], 'sent', ['Envoyé dans votre app TikTok, à finaliser', "Dans l'appli TikTok, touchez la notification de la boîte de réception pour finir et publier.", "Publication directe impossible : ce compte a été connecté sans l'autorisation de publier."], 'green', null, ['openTikTok', 'mark']],
    [on, [post('published', { at: '2026-03-09T08:00:00Z', url: 'https://www.youtube.com/shorts/x' })], 'published', ['Publiée le <2026-03-09>'], 'green', null, ['see']],
    [on, [post('published', { at: '2026-03-09T08:00:00Z', url: 'https://m.youtube.com/shorts/x' })], 'published', ['Publiée le <2026-03-09>'], 'green', null, []],
    [{ ...on, platform: 'facebook' }, [post('published', { url: 'https://www.facebook.com/reel/1' })], 'published', ['Publiée'], 'green', null, []],
    [tt, [post('published', { at: '2026-03-09T08:00:00Z', tiktokPrivacy: 'SELF_ONLY', url: 'https://www.tiktok.com/@a/video/1' })], 'published', ['Publiée (privée) le <2026-03-09>', "Privée tant que TikTok n'a pas validé Trovalex : visible par vous seul."], 'green', null, ['see']],
    [on, [post('marked')], 'marked', ['Marquée comme publiée'], 'green', null, []],
    [on, [post('failed')], 'failed', ["Échec de l'envoi", "L'envoi n'a pas abouti. Réessayez."], 'red', null, ['retry', 'mark']],
    [tt, [post('failed')], 'failed', ["Échec de l'envoi", "L'envoi n'a pas abouti. Réessayez."], 'red', null, ['retry', 'inbox', 'mark']],
    [on, [post('published'), post('failed')], 'failed', ["Échec de l'envoi", "L'envoi n'a pas abouti. Réessayez."], 'red', null, ['retry', 'mark']],
    [on, [{ accountId: 'other', state: 'published' }], 'none', ['Pas encore publiée'], 'grey', null, ['publishNow', 'mark']],
  ];
  for (const [account, posts, kind, lines, dot, progress, actions] of cases) {
    const st = clipAccountState(account, posts);
    const label = `${account.platform} ${JSON.stringify(posts)}`;
    assert.equal(st.kind, kind, label);
    const view = accountLines(st, account.platform, ctx);
    assert.deepEqual(view.lines, lines, label);
    assert.equal(view.dot, dot, label);
    assert.equal(view.progress, progress, label);
    assert.equal(view.pulse, kind === 'moving', label);
    assert.deepEqual(accountActions(st, account, { available: true, pending: false, siteVideo: false }).map((a) => a.id), actions, label);
  }

  // The visibility this panel sent stands for a missing tiktokPrivacy; "no_scope" offers to reconnect.
  const published = clipAccountState(tt, [post('published', { at: '2026-03-09T08:00:00Z' })]);
  assert.equal(accountLines(published, 'tiktok', { ...ctx, sentPrivacy: 'SELF_ONLY' }).lines[0], 'Publiée (privée) le <2026-03-09>');
  assert.equal(accountLines(clipAccountState(tt, [post('sent', { tiktokFallback: 'no_scope' })]), 'tiktok', ctx).reconnect, true);

  // A service video adds "Programmer"; a pending platform holds the sending and connecting actions only.
  const none = clipAccountState(tt, []);
  assert.deepEqual(
    accountActions(none, tt, { available: true, pending: true, siteVideo: true }).map((a) => `${a.id}${a.blocked ? '!' : ''}`),
    ['publishNow!', 'schedule', 'inbox!', 'mark'],
  );
  assert.deepEqual(
    accountActions(clipAccountState(off, []), off, { available: true, pending: true }).map((a) => `${a.id}${a.blocked ? '!' : ''}`),
    ['connect!', 'mark'],
  );
  assert.deepEqual(accountActions(none, tt, { available: false, pending: false }).map((a) => a.id), ['mark'], 'no service publishing: only the mark');
});

test('the addresses "Voir la vidéo" offers are those open_post accepts', () => {
  for (const [url, ok] of [
    ['https://www.tiktok.com/@a/video/1', true],
    ['https://www.youtube.com/shorts/x', true],
    ['https://youtube.com/shorts/x', true],
    ['https://www.instagram.com/reel/x', true],
    ['https://www.facebook.com/reel/1', false],
    ['https://m.youtube.com/shorts/x', false],
    ['http://www.youtube.com/shorts/x', false],
    ['HTTPS://www.youtube.com/x', false],
    ['', false],
    [null, false],
  ]) {
    assert.equal(canOpenPost(url), ok, String(url));
  }
});

const creator = (extra = {}) => ({
  directPost: true,
  creator: {
    nickname: 'Zoé',
    username: 'zoe',
    privacyLevelOptions: ['PUBLIC_TO_EVERYONE', 'MUTUAL_FOLLOW_FRIENDS', 'FOLLOWER_OF_CREATOR', 'SELF_ONLY'],
    maxVideoPostDurationSec: 180,
    ...extra,
  },
});

test('TikTok Direct Post: two creators, a forced level, the length limit and the branded-content rules', () => {
  const choose = (choices, pairs) => pairs.reduce((c, [name, value]) => changeTikTokChoice(c, name, value), choices);
  const base = emptyTikTokChoices();

  // Loading, a failed read and an account without the right to post send TikTok to the inbox.
  assert.equal(tiktokState([{ loading: true }], base, 30).possible, false);
  assert.equal(tiktokState([{ loading: true }], base, 30).loading, true);
  const failed = tiktokState([{ data: creator() }, { error: 'offline' }], base, 30);
  assert.deepEqual([failed.possible, failed.failed], [false, true]);
  assert.equal(tiktokState([{ data: { directPost: false } }], base, 30).reconnect, true);

  // Two creators: only the levels both offer; the smallest positive maximum; any creator's disabled boxes.
  const two = [
    { data: creator({ maxVideoPostDurationSec: 60, commentDisabled: true }) },
    { data: creator({ privacyLevelOptions: ['SELF_ONLY'], maxVideoPostDurationSec: 0, stitchDisabled: true }) },
  ];
  let s = tiktokState(two, base, 60.4);
  assert.deepEqual(s.offered, ['SELF_ONLY']);
  assert.equal(s.privacy, null, 'the visibility is never pre-filled');
  assert.deepEqual([s.maxSec, s.tooLong, s.ready], [60, false, false]);
  assert.deepEqual(s.off, { comment: true, duet: false, stitch: true });
  s = tiktokState(two, choose(base, [['privacy', 'SELF_ONLY']]), 60.4);
  assert.equal(s.ready, true, '60.4 s passes a 60 s maximum');
  assert.equal(tiktokState(two, choose(base, [['privacy', 'SELF_ONLY']]), 60.6).tooLong, true, '60.6 s is too long');
  assert.equal(tiktokState(two, choose(base, [['privacy', 'SELF_ONLY']]), 60.6).ready, false);
  assert.equal(tiktokState(two, choose(base, [['privacy', 'PUBLIC_TO_EVERYONE']]), 10).ready, false, 'a level not offered');

  // privacyForced "SELF_ONLY": another choice counts as none, other levels are disabled.
  const forced = [{ data: { ...creator(), privacyForced: 'SELF_ONLY' } }, { data: creator() }];
  s = tiktokState(forced, choose(base, [['privacy', 'PUBLIC_TO_EVERYONE']]), 10);
  assert.deepEqual([s.forced, s.privacy, s.ready], ['SELF_ONLY', null, false]);
  assert.deepEqual(s.levels.filter((l) => !l.disabled).map((l) => l.level), ['SELF_ONLY']);
  assert.equal(tiktokState([{ data: { ...creator(), privacyForced: 'EVERYONE' } }], base, 10).forced, null, 'an unknown level is no force');

  // Branded content: SELF_ONLY disabled while it is ticked; choosing SELF_ONLY unticks it; unticking
  // commercial content unticks both brands; commercial content needs one brand.
  const one = [{ data: creator() }];
  let c = choose(base, [['privacy', 'PUBLIC_TO_EVERYONE'], ['commercial', true]]);
  assert.equal(tiktokState(one, c, 10).ready, false, 'commercial content without a brand');
  c = choose(c, [['brandContent', true]]);
  s = tiktokState(one, c, 10);
  assert.equal(s.ready, true);
  assert.equal(s.levels.find((l) => l.level === 'SELF_ONLY').disabled, true);
  c = choose(c, [['privacy', 'SELF_ONLY']]);
  assert.equal(c.brandContent, false);
  assert.equal(tiktokState(one, c, 10).brandContentDisabled, true);
  c = choose(c, [['brandOrganic', true], ['commercial', false]]);
  assert.deepEqual([c.brandOrganic, c.brandContent], [false, false]);
  // Forced private and branded content can never be ready.
  c = choose(base, [['privacy', 'SELF_ONLY'], ['commercial', true], ['brandContent', true]]);
  s = tiktokState(forced, c, 10);
  assert.deepEqual([s.brandContentDisabled, s.ready], [false, false]);
});

test('the requests of a send: inbox sends the empty text, direct sends the TikTok choices', () => {
  const yt = { id: 'yt1', platform: 'youtube' };
  const tk = { id: 'tk1', platform: 'tiktok' };
  const form = (extra) => ({
    ticked: [],
    mode: 'direct',
    caption: 'Le texte',
    title: '  Mon titre  ',
    privacy: 'unlisted',
    choices: emptyTikTokChoices(),
    tiktok: null,
    pending: [],
    ...extra,
  });
  assert.deepEqual(prepareSend(form({}), t), { error: 'Choisissez un compte.' });
  assert.deepEqual(prepareSend(form({ ticked: [yt, tk], pending: ['tiktok'] }), t), { pendingPlatform: 'tiktok' });

  // TikTok alone without Direct Post: inbox, and the caption is the empty text.
  const inbox = tiktokState([{ data: { directPost: false } }], emptyTikTokChoices(), 10);
  assert.deepEqual(prepareSend(form({ ticked: [tk], tiktok: inbox }), t).request, {
    accountIds: ['tk1'],
    caption: '',
    youtubeTitle: 'Mon titre',
    youtubePrivacy: 'unlisted',
    tiktok: { mode: 'inbox' },
  });
  // "Finir dans TikTok" with Direct Post possible is inbox too.
  const possible = tiktokState([{ data: creator() }], emptyTikTokChoices(), 10);
  assert.equal(prepareSend(form({ ticked: [tk], tiktok: possible, mode: 'inbox' }), t).request.caption, '');

  // Direct but not ready: which line.
  assert.deepEqual(prepareSend(form({ ticked: [tk], tiktok: possible }), t), { error: 'Choisissez qui peut voir la vidéo sur TikTok.' });
  const notReady = tiktokState([{ data: creator() }], changeTikTokChoice({ ...emptyTikTokChoices(), privacy: 'FOLLOWER_OF_CREATOR' }, 'commercial', true), 10);
  assert.deepEqual(prepareSend(form({ ticked: [tk], tiktok: notReady }), t), { error: 'Complétez les choix TikTok avant de publier.' });

  // Direct: the choices, the brand flags only with commercial content, boxes a creator disabled sent false.
  const choices = { ...emptyTikTokChoices(), privacy: 'PUBLIC_TO_EVERYONE', allowComment: true, allowDuet: true, allowStitch: true };
  const off = tiktokState([{ data: creator({ duetDisabled: true }) }], choices, 10);
  const sent = prepareSend(form({ ticked: [yt, tk], tiktok: off, choices }), t);
  assert.equal(sent.direct, true);
  assert.deepEqual(sent.request, {
    accountIds: ['yt1', 'tk1'],
    caption: 'Le texte',
    youtubeTitle: 'Mon titre',
    youtubePrivacy: 'unlisted',
    tiktok: { mode: 'direct', musicConsent: true, privacyLevel: 'PUBLIC_TO_EVERYONE', allowComment: true, allowDuet: false, allowStitch: true },
  });
  const brand = { ...choices, commercial: true, brandOrganic: true };
  const withBrand = prepareSend(form({ ticked: [tk], tiktok: tiktokState([{ data: creator() }], brand, 10), choices: brand }), t);
  assert.deepEqual(
    [withBrand.request.tiktok.brandOrganic, withBrand.request.tiktok.brandContent, withBrand.request.caption],
    [true, false, 'Le texte'],
  );
});

test('texts are cut without splitting an emoji; the clip text; what a refused send shows', () => {
  const emoji = '😀';
  assert.equal(cutText(`${'a'.repeat(2199)}${emoji}`, 2200), 'a'.repeat(2199), 'half an emoji is never sent');
  assert.equal(cutText(`${'a'.repeat(2198)}${emoji}b`, 2200), `${'a'.repeat(2198)}${emoji}`);
  assert.equal(cutText('x'.repeat(2500), 2200).length, 2200);
  assert.equal(clipText({ caption: '  Salut  ', hashtags: ['#drole', 'chat', '##x', '', 3] }), 'Salut\n\n#drole #chat #x');
  assert.equal(clipText({ hashtags: ['a'] }), '#a');
  assert.equal(clipText({ caption: ' ' }), '');

  const pending = 'TikTok n’a pas encore validé Trovalex';
  assert.deepEqual(sendFailure(`tiktok : pas encore validé Trovalex`, ['youtube', 'tiktok'], t), { pendingPlatform: 'tiktok' });
  assert.deepEqual(sendFailure(`Instagram : ${pending}`, ['youtube', 'instagram'], t), { pendingPlatform: 'instagram' });
  assert.deepEqual(sendFailure('pas encore validé Trovalex', ['instagram', 'youtube'], t), { pendingPlatform: 'youtube' }, 'the first of the four');
  // The line follows the core's code of what happened, whatever its text.
  const offline = 'pas de réseau : la publication demande une connexion internet';
  for (const [failure, line] of [
    [serviceFailure(offline, 'no_network'), 'Pas de connexion internet. Reconnectez-vous, puis réessayez.'],
    [serviceFailure('service Trovalex injoignable', 'unreachable'), 'Le service Trovalex est injoignable. Réessayez dans quelques minutes.'],
    [serviceFailure('réponse trop lente (plus de 30 s)', 'too_slow'), 'Le service Trovalex met trop de temps à répondre. Réessayez dans quelques minutes.'],
    [serviceFailure("connexion Trovalex refusée : reconnectez l'application", 'refused'), "Connexion Trovalex refusée : reconnectez l'application."],
    [serviceFailure('le serveur Trovalex a répondu 500', 'failing'), "L'envoi n'a pas abouti. Réessayez."],
    [serviceFailure('réponse trop grande (plus de 33554432 octets)', 'too_large'), 'La réponse du service Trovalex est trop volumineuse pour être lue. Réessayez dans quelques minutes.'],
    [serviceFailure("le serveur n'a pas ouvert les envois", 'failing'), "L'envoi n'a pas abouti. Réessayez."],
    // The service's refusal in its own words, and the core's refusal before sending, are shown as they are.
    [serviceFailure('compte TikTok à reconnecter', 'declined'), 'compte TikTok à reconnecter'],
    ['visibilité YouTube inconnue', 'visibilité YouTube inconnue'],
    ['', "L'envoi n'a pas abouti. Réessayez."],
  ]) {
    assert.deepEqual(sendFailure(failure, ['youtube'], t), { error: line }, `${failure.code ?? ''} ${failure}`);
  }
  assert.deepEqual(sendFailure(serviceFailure(`tiktok : ${pending}`, 'declined'), ['tiktok'], t), { pendingPlatform: 'tiktok' });
});

// ---- The panel on a page -----------------------------------------------------------------------------------

const NOW = Date.parse('2026-03-10T12:00:00Z');


const ACCOUNTS = {
  available: { youtube: true, tiktok: true, instagram: true, facebook: true },
  platformApproved: { youtube: true, tiktok: true },
  connectUrls: {},
  accounts: [
    { id: 'yt1', platform: 'youtube', handle: 'chaine', displayName: 'Chaîne', connected: true },
    { id: 'tk1', platform: 'tiktok', handle: '<img src=x onerror=alert(1)>', displayName: 'Zoé', connected: true },
    { id: 'ig1', platform: 'instagram', handle: 'insta', connected: false },
  ],
};

const LIBRARY = [
  {
    id: 'p',
    status: 'done',
    title: 'Projet',
    createdAt: '2026-03-05T10:00:00Z',
    clipsRequested: 2,
    clips: [
      { index: 1, status: 'done', output: '/data/projects/p/media/clip-01.mp4', kept: true, title: 'Le clip', caption: 'Regardez', hashtags: ['fun'], startSec: 10, endSec: 40.2 },
      { index: 2, status: 'done', output: '/data/projects/p/media/clip-02.mp4', title: 'Pas gardé' },
    ],
  },
];

// My videos and the panel with the real bridge over a fake host; `table` answers commands (an Error
// rejects with its message, or as it is when it carries the core's code; a function gets the arguments).
async function setup({ table = {}, storage = new MemoryStorage() } = {}) {
  const page = { table, logs: [], toasts: [] };
  const { bridge, window, state, shell } = videosScreen({
    reply: (cmd, args) => {
      const answer = page.table[cmd];
      if (answer instanceof Error) return Promise.reject(answer.code ? answer : answer.message);
      if (typeof answer === 'function') return answer(args);
      if (cmd in page.table) return Promise.resolve(structuredClone(answer));
      if (cmd === 'library_list') return Promise.resolve(structuredClone(LIBRARY));
      if (cmd === 'publish_accounts') return Promise.resolve(structuredClone(ACCOUNTS));
      return Promise.resolve(null);
    },
    page,
    t,
    storage,
    shell: {
      showSite: () => {},
      jobs: { job: null, setRunning: () => {}, showJob: () => {}, addNote: () => {}, knownError: () => 'unknown', errorText: (c) => c },
    },
  });
  installVideos(shell, { win: window, now: () => NOW });
  installPublish(shell, { win: window, storage, now: () => new Date(NOW) });
  for (const step of shell.startSteps) step();
  await shell.videos.renderLibrary();
  const $ = shell.$;
  const dialog = $('publish-dialog');
  return Object.assign(page, {
    ...bridge,
    shell,
    state,
    $,
    dialog,
    storage,
    argsOf: (cmd) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    count: (cmd) => bridge.calls.filter((c) => c.cmd === cmd).length,
    click: async (el) => {
      assert.ok(el, 'element to click');
      el.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
      await settle(10);
    },
    change: async (el, value) => {
      assert.ok(el, 'element to change');
      if (typeof value === 'boolean') el.checked = value;
      else el.value = value;
      el.dispatchEvent(new window.Event('change', { bubbles: true }));
      await settle(10);
    },
    row: (id) => dialog.querySelector(`[data-account-row="${id}"]`),
    rowText: (id) => [...dialog.querySelector(`[data-account-row="${id}"]`).querySelectorAll('.publish-line, .publish-sub')].map((p) => p.textContent),
    button: (text, rootEl = dialog) => [...rootEl.querySelectorAll('button')].find((b) => b.textContent.trim() === text),
  });
}

const cardPublish = (page, title) =>
  [...page.$('groups').querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === `Publier ${title}`);

test('a kept clip from its card: accounts, the form, a send to YouTube and TikTok, the events and the history', async () => {
  let finish;
  const page = await setup({
    table: {
      tiktok_creator: { directPost: true, creator: { nickname: 'Zoé', username: 'zoe', avatarUrl: 'javascript:alert(1)', privacyLevelOptions: ['PUBLIC_TO_EVERYONE', 'SELF_ONLY'], maxVideoPostDurationSec: 60 } },
      publish_clip: () => new Promise((resolve) => (finish = resolve)),
    },
  });
  await page.click(cardPublish(page, 'Le clip'));
  assert.equal(page.dialog.open, true);
  assert.equal(page.dialog.querySelector('.publish-title').textContent, 'Publier la vidéo');
  assert.equal(page.dialog.querySelector('.publish-clip').textContent, 'Le clip');
  assert.deepEqual(page.rowText('yt1'), ['Pas encore publiée']);
  assert.deepEqual(page.rowText('ig1'), ['Non connecté']);
  assert.equal(page.row('tk1').querySelector('.publish-handle').textContent, '@<img src=x onerror=alert(1)>', 'handles are text');
  assert.equal(page.dialog.querySelector('img'), null);
  assert.ok(page.button('Connecter le compte', page.row('ig1')));
  // Handles and the clip's title keep their own direction in a right-to-left page ("@zoe", not "zoe@").
  const ownDirection = (el) => el?.closest('bdi, [dir=auto]')?.textContent;
  assert.equal(ownDirection(page.row('tk1').querySelector('.publish-handle').firstChild), '@<img src=x onerror=alert(1)>');
  assert.equal(ownDirection(page.dialog.querySelector('.publish-clip').firstChild), 'Le clip');

  // "Publier maintenant" on YouTube: the form with YouTube ticked, the clip's own text, its title.
  await page.click(page.button('Publier maintenant', page.row('yt1')));
  const form = page.dialog;
  assert.equal(form.querySelector('[data-pub-field="caption"]').value, 'Regardez\n\n#fun');
  assert.equal(form.querySelector('[data-pub-field="youtubeTitle"]').value, 'Le clip');
  assert.equal(form.querySelector('video').getAttribute('src'), 'file-addr:/data/projects/p/media/clip-01.mp4');
  assert.equal(form.querySelector('[data-pub-tick="ig1"]'), null, 'an account not connected is not offered');
  const ticks = [...form.querySelectorAll('.publish-check-text')].map((el) => ownDirection(el.firstChild));
  assert.ok(ticks.length > 0 && ticks.every((text) => text?.startsWith('@')), `the ticked handles: ${ticks}`);
  const player = form.querySelector('video');
  await page.change(form.querySelector('[data-pub-tick="tk1"]'), true);
  assert.equal(form.querySelector('video'), player, 'the player stays through a redraw');
  assert.deepEqual(page.argsOf('tiktok_creator'), [{ accountId: 'tk1' }]);
  assert.equal(form.querySelector('.publish-avatar'), null, 'an avatar not on https is not shown');
  assert.match(form.querySelector('.publish-tiktok').textContent, /Publié par Zoé@zoe/);
  assert.match(form.querySelector('.publish-tiktok').textContent, /Durée maximale sur ce compte : 60 s\./);
  assert.equal(page.button('Publier').disabled, true, 'no TikTok visibility yet');
  await page.change(form.querySelector('[data-pub-tt="privacy"]'), 'PUBLIC_TO_EVERYONE');
  await page.change(form.querySelector('[data-pub-tt="allowComment"]'), true);
  await page.change(form.querySelector('[data-pub-field="privacy"]'), 'private');
  assert.equal(page.button('Publier').disabled, false);
  await page.click(page.button('Publier'));

  assert.deepEqual(page.argsOf('publish_clip'), [
    {
      request: {
        projectId: 'p',
        clipIndex: 1,
        accountIds: ['yt1', 'tk1'],
        caption: 'Regardez\n\n#fun',
        youtubeTitle: 'Le clip',
        youtubePrivacy: 'private',
        tiktok: { mode: 'direct', musicConsent: true, privacyLevel: 'PUBLIC_TO_EVERYONE', allowComment: true, allowDuet: false, allowStitch: false },
      },
    },
  ]);
  assert.equal(page.shell.publish.sending, true);
  assert.equal(page.button('Envoi…').disabled, true);

  // Events: this clip's are merged while sending; another clip's change nothing.
  const progress = (extra) => ({ projectId: 'p', clipIndex: 1, platform: 'youtube', accountId: 'yt1', ratio: 0, url: null, error: null, tiktokPrivacy: null, tiktokFallback: null, ...extra });
  page.emit('publish:progress', progress({ postId: 'post-yt', state: 'uploading', ratio: 0.5 }));
  page.emit('publish:progress', progress({ clipIndex: 2, postId: 'post-other', state: 'failed', error: 'non' }));
  await settle(5);
  const finished = [
    progress({ postId: 'post-yt', state: 'published', ratio: 1, url: 'https://www.youtube.com/shorts/abc' }),
    progress({ postId: 'post-tk', platform: 'tiktok', accountId: 'tk1', state: 'published', ratio: 1, url: 'https://www.tiktok.com/@zoe/video/1' }),
  ];
  finish({ posts: finished });
  await settle(10);
  assert.equal(page.shell.publish.sending, false);
  assert.deepEqual(page.rowText('yt1'), ['Publiée le 10 mars']);
  assert.deepEqual(page.rowText('tk1'), ['Publiée le 10 mars']);
  assert.ok(page.logs.includes('publication : youtube published, tiktok published'));

  // After the send, an event for a post the panel does not hold is ignored.
  page.emit('publish:progress', progress({ postId: 'post-new', accountId: 'yt1', state: 'failed', error: 'x' }));
  await settle(5);
  assert.deepEqual(page.rowText('yt1'), ['Publiée le 10 mars']);

  // "Voir la vidéo" opens the post through open_post.
  await page.click(page.button('Voir la vidéo', page.row('yt1')));
  assert.deepEqual(page.argsOf('open_post'), [{ url: 'https://www.youtube.com/shorts/abc' }]);

  // The history holds ids and states, not the text.
  const stored = JSON.parse(page.storage.getItem(CLIP_POSTS_KEY));
  assert.deepEqual(Object.keys(stored), ['p#1']);
  assert.deepEqual(stored['p#1'].map((e) => [e.accountId, e.state, e.postId]), [['yt1', 'published', 'post-yt'], ['tk1', 'published', 'post-tk']]);
  assert.ok(!JSON.stringify(stored).includes('Regardez'));

  // A reload: a new page on the same storage shows the states again.
  const again = await setup({ storage: page.storage });
  await again.click(cardPublish(again, 'Le clip'));
  assert.deepEqual(again.rowText('yt1'), ['Publiée le 10 mars']);
  assert.ok(again.button('Voir la vidéo', again.row('tk1')));
});

test('a clip not kept opens the sorting dialog, never the panel', async () => {
  const page = await setup();
  await page.shell.publish.openPublish('p', 2, 'Pas gardé');
  assert.equal(page.dialog.open, false);
  assert.equal(page.$('sort-dialog').open, true);
  assert.equal(page.count('publish_accounts'), 0);
});

test('publishing a clip not kept: keeping it in the sorter goes on to its panel; deleting it goes on sorting', async () => {
  // A library of two clips to sort that remembers what the sorter chose, as the core's does.
  const libraryTable = () => {
    const library = structuredClone(LIBRARY);
    library[0].clips.push({ index: 3, status: 'done', output: '/data/projects/p/media/clip-03.mp4', title: 'Aussi à trier' });
    const entry = library[0];
    return {
      library_list: () => Promise.resolve(structuredClone(library)),
      library_keep_clip: ({ index }) => {
        entry.clips.find((c) => c.index === index).kept = true;
        return Promise.resolve(null);
      },
      library_remove_clip: ({ index }) => {
        entry.clips = entry.clips.filter((c) => c.index !== index);
        return Promise.resolve(null);
      },
    };
  };
  const sorter = (page) => page.$('sort-dialog');
  const shown = (page) => sorter(page).querySelector('video')?.getAttribute('src') ?? sorter(page).querySelector('.videos-sort-title')?.textContent;
  // A choice, then the sorter's closing notice when it closed.
  const choose = async (page, what) => {
    await page.click(sorter(page).querySelector(`[data-sort="${what}"]`));
    page.clock.advance(0);
    await settle(10);
  };

  const page = await setup({ table: libraryTable() });
  await page.shell.publish.openPublish('p', 2, 'Pas gardé', 'Mon texte');
  assert.equal(sorter(page).open, true);
  assert.match(shown(page), /clip-02\.mp4/, 'the sorter shows the clip to publish first');
  assert.equal(page.dialog.open, false);
  await choose(page, 'keep');
  assert.deepEqual(page.argsOf('library_keep_clip'), [{ id: 'p', index: 2 }]);
  assert.equal(sorter(page).open, false, 'neither the next clip nor "Tout est trié": the sorter is done');
  assert.equal(page.dialog.open, true, 'the panel opens on the kept clip');
  assert.equal(page.dialog.querySelector('.publish-clip').textContent, 'Pas gardé');
  assert.equal(page.count('publish_accounts'), 1);

  // Deleting it instead: the sorter goes on with the next clip to sort; keeping that one publishes nothing.
  const other = await setup({ table: libraryTable() });
  await other.shell.publish.openPublish('p', 3, 'Aussi à trier');
  assert.match(shown(other), /clip-03\.mp4/);
  await choose(other, 'reject');
  assert.deepEqual(other.argsOf('library_remove_clip'), [{ id: 'p', index: 3 }]);
  assert.equal(sorter(other).open, true);
  assert.match(shown(other), /clip-02\.mp4/);
  await choose(other, 'keep');
  assert.equal(shown(other), 'Tout est trié');
  assert.equal(other.dialog.open, false);
  assert.equal(other.count('publish_accounts'), 0);
});

test('reopening a clip whose post still uploads shows its progress; a closed panel reads no more', async () => {
  const page = await setup({ table: { publish_clip: () => new Promise(() => {}) } });
  await page.shell.publish.openPublish('p', 1, 'Le clip', 'Texte', ['yt1']);
  await settle(10);
  await page.click(page.button('Publier'));
  page.emit('publish:progress', { projectId: 'p', clipIndex: 1, postId: 'post-yt', platform: 'youtube', accountId: 'yt1', state: 'uploading', ratio: 0.25, url: null, error: null, tiktokPrivacy: null, tiktokFallback: null });
  await settle(5);
  await page.click(page.dialog.querySelector('[data-pub="close"]'));
  assert.equal(page.dialog.open, false);
  await page.click(cardPublish(page, 'Le clip'));
  assert.equal(page.dialog.open, true);
  assert.deepEqual(page.rowText('yt1'), ['Envoi en cours…']);
  assert.equal(page.row('yt1').querySelector('[role="progressbar"]').getAttribute('aria-valuenow'), '25');
  assert.equal(page.button('Envoi…', page.row('tk1')), undefined, 'buttons of accounts not ticked keep their label');
  assert.equal(page.button('Publier maintenant', page.row('tk1')).disabled, true, 'every button waits for the send');
});

test('the follow-up reads a processing post every 5 s, 120 times at most, then says the platform is late', async () => {
  let reads = 0;
  const page = await setup({
    table: {
      publish_clip: { posts: [{ projectId: 'p', clipIndex: 1, postId: 'post-yt', platform: 'youtube', accountId: 'yt1', state: 'processing', ratio: 1, url: null, error: null, tiktokPrivacy: null, tiktokFallback: null }] },
      publish_status: () => {
        reads += 1;
        return reads === 3 ? Promise.reject('pas de réseau') : Promise.resolve({ id: 'post-yt', status: 'processing' });
      },
    },
  });
  await page.shell.publish.openPublish('p', 1, 'Le clip', 'Texte', ['yt1']);
  await settle(10);
  await page.click(page.button('Publier'));
  assert.deepEqual(page.rowText('yt1'), ['Traitement par YouTube…']);
  assert.equal(reads, 0);
  page.clock.advance(4999);
  await settle(5);
  assert.equal(reads, 0);
  page.clock.advance(1);
  await settle(5);
  assert.equal(reads, 1);
  assert.deepEqual(page.argsOf('publish_status')[0], { postId: 'post-yt' });
  for (let i = 0; i < 119; i += 1) {
    page.clock.advance(5000);
    await settle(5);
  }
  assert.equal(reads, 120);
  assert.deepEqual(page.rowText('yt1'), ['YouTube traite encore la vidéo : elle apparaîtra sur votre compte une fois prête.']);
  page.clock.advance(60000);
  await settle(5);
  assert.equal(reads, 120, 'no read after the 120th');

  // Opening again starts from 0; a read that says published ends it; a closed dialog starts no wait.
  page.table.publish_status = () => {
    reads += 1;
    return Promise.resolve({ id: 'post-yt', status: 'published', url: 'https://youtube.com/shorts/z' });
  };
  await page.shell.publish.openPublish('p', 1, 'Le clip');
  page.clock.advance(5000);
  await settle(5);
  assert.equal(reads, 121);
  assert.deepEqual(page.rowText('yt1'), ['Publiée le 10 mars']);
  assert.ok(page.button('Voir la vidéo', page.row('yt1')));
});

test('a failed status read marks the post failed; a closed dialog waits no more', async () => {
  let reads = 0;
  const page = await setup({
    table: {
      publish_clip: { posts: [{ projectId: 'p', clipIndex: 1, postId: 'post-yt', platform: 'youtube', accountId: 'yt1', state: 'processing', ratio: 1, url: null, error: null, tiktokPrivacy: null, tiktokFallback: null }] },
      publish_status: () => {
        reads += 1;
        return Promise.resolve({ id: 'post-yt', status: reads === 1 ? 'processing' : 'failed' });
      },
    },
  });
  await page.shell.publish.openPublish('p', 1, 'Le clip', 'Texte', ['yt1']);
  await settle(10);
  await page.click(page.button('Publier'));
  page.clock.advance(5000);
  await settle(5);
  await page.click(page.dialog.querySelector('[data-pub="close"]'));
  page.clock.advance(60000);
  await settle(5);
  assert.equal(reads, 1, 'nothing read once closed');
  await page.shell.publish.openPublish('p', 1, 'Le clip');
  page.clock.advance(5000);
  await settle(5);
  assert.deepEqual(page.rowText('yt1'), ["Échec de l'envoi", "L'envoi n'a pas abouti. Réessayez."]);
  assert.equal(page.shell.publish.clipHistory('p', 1)[0].error, "L'envoi n'a pas abouti. Réessayez.");
});

test('refusals: a platform not yet approved opens the pending dialog; a send without posts says it failed', async () => {
  const page = await setup({ table: { publish_clip: new Error('TikTok : pas encore validé Trovalex') } });
  await page.shell.publish.openPublish('p', 1, 'Le clip', 'Texte', ['yt1', 'tk1']);
  await settle(10);
  await page.click(page.button('Finir dans TikTok'));
  assert.deepEqual(page.argsOf('publish_clip')[0].request.tiktok, { mode: 'inbox' });
  assert.equal(page.argsOf('publish_clip')[0].request.caption, 'Texte', 'YouTube is ticked too: the text goes');
  const pending = page.$('pending-dialog');
  assert.equal(pending.open, true);
  assert.match(pending.textContent, /TikTok doit encore valider Trovalex/);
  await page.click(page.button('Compris', pending));
  assert.equal(pending.open, false);
  // TikTok is now held: a send with it ticked opens the dialog again and sends nothing.
  await page.click(page.button('Publier'));
  assert.equal(page.count('publish_clip'), 1);
  assert.equal(pending.open, true);
  await page.click(page.button('Compris', pending));

  page.table.publish_clip = { posts: [] };
  await page.change(page.dialog.querySelector('[data-pub-tick="tk1"]'), false);
  await page.click(page.button('Publier'));
  assert.equal(page.dialog.querySelector('.publish-error').textContent, "L'envoi n'a pas abouti. Réessayez.");
  page.table.publish_clip = new Error('visibilité YouTube inconnue');
  await page.click(page.button('Publier'));
  assert.equal(page.dialog.querySelector('.publish-error').textContent, 'visibilité YouTube inconnue');
  // A service that refuses the connection while the network works is not "no network".
  page.table.publish_clip = serviceFailure('pas de réseau : la publication demande une connexion internet', 'unreachable');
  await page.click(page.button('Publier'));
  assert.equal(page.dialog.querySelector('.publish-error').textContent, 'Le service Trovalex est injoignable. Réessayez dans quelques minutes.');
});

test('"Marquer comme publiée" sends the date and the project, and the row then says so', async () => {
  const page = await setup({ table: { publish_mark: { publication: { id: 'pub-1', at: '2026-03-08T09:30:00.000Z' } } } });
  page.shell.workspace.data = { currentId: null };
  await page.shell.publish.openPublish('p', 1, 'Le clip');
  await settle(10);
  await page.click(page.button('Marquer comme publiée', page.row('yt1')));
  const field = page.dialog.querySelector('[data-pub-field="markAt"]');
  assert.match(field.value, /^\d{4}-\d\d-\d\dT\d\d:\d\d$/);
  field.value = '';
  field.dispatchEvent(new page.window.Event('input', { bubbles: true }));
  await page.click(page.button('Enregistrer'));
  assert.deepEqual(page.argsOf('publish_mark'), [{ accountId: 'yt1', at: new Date(NOW).toISOString(), projectId: null }]);
  assert.equal(page.dialog.querySelector('.publish-notice').textContent, 'Publication enregistrée sur @chaine.');
  assert.deepEqual(page.rowText('yt1'), ['Marquée comme publiée']);
  assert.deepEqual(page.shell.publish.clipHistory('p', 1), [
    { accountId: 'yt1', platform: 'youtube', state: 'marked', at: '2026-03-08T09:30:00.000Z', publicationId: 'pub-1' },
  ]);

  page.table.publish_mark = new Error('compte inconnu');
  await page.click(page.button('Marquer comme publiée', page.row('tk1')));
  await page.click(page.button('Enregistrer'));
  assert.equal(page.dialog.querySelector('.publish-notice').textContent, "La publication n'a pas pu être enregistrée.");
});

test('a service video: its posts read per connected account, a send through publishSiteVideo, a failed post without id', async () => {
  const page = await setup({
    table: {
      publish_account_posts: ({ accountId }) =>
        accountId === 'yt1'
          ? Promise.resolve({
              posts: [
                { id: 'a', accountId: 'yt1', platform: 'youtube', status: 'published', video: { id: 'v1' }, doneAt: '2026-03-02T10:00:00Z', url: 'https://www.youtube.com/shorts/v1' },
                { id: 'b', accountId: 'yt1', platform: 'youtube', status: 'canceled', video: { id: 'v1' }, createdAt: '2026-03-03T10:00:00Z' },
                { id: 'c', accountId: 'yt1', platform: 'youtube', status: 'failed', video: { id: 'v2' } },
              ],
            })
          : Promise.reject('pas de réseau'),
      publish_site_video: { posts: [{ accountId: 'tk1', platform: 'tiktok', status: 'failed', error: 'refus' }] },
    },
  });
  await page.shell.publish.openSitePublish({ id: 'v1', type: 'clip', title: 'Vidéo du site' });
  await settle(10);
  assert.deepEqual(page.argsOf('publish_account_posts'), [{ accountId: 'yt1' }, { accountId: 'tk1' }]);
  assert.deepEqual(page.rowText('yt1'), ['Publiée le 2 mars']);
  assert.ok(page.button('Programmer', page.row('tk1')));
  await page.click(page.button('Finir dans TikTok', page.row('tk1')));
  assert.deepEqual(page.argsOf('publish_site_video'), [
    { request: { videoId: 'v1', videoType: 'clip', accountIds: ['tk1'], caption: '', youtubeTitle: 'Vidéo du site', youtubePrivacy: 'public', tiktok: { mode: 'inbox' } } },
  ]);
  assert.deepEqual(page.rowText('tk1'), ["Échec de l'envoi", "L'envoi n'a pas abouti. Réessayez."], 'a failed post without id shows');
  assert.ok(page.logs.includes('publication tiktok : refus'));
  assert.equal(page.storage.getItem(CLIP_POSTS_KEY), null, 'a service video keeps no local history');
});

test('the whole page reads the accounts after a restored session, after a sign-in and at each session refresh', async () => {
  const signedIn = { connected: true, reason: 'connecté', online: true, device: 'd', profile: { name: 'Zoé' }, admin: false };
  const signedOut = { connected: false, reason: 'signed_out', online: true, device: 'd' };
  const answers = { session_refresh: signedIn, publish_accounts: ACCOUNTS, session_login: signedIn };
  const reply = (cmd) => Promise.resolve(structuredClone(answers[cmd] ?? null));
  const restored = loadPage({ reply });
  await settle(20);
  const count = (page) => page.calls.filter((c) => c.cmd === 'publish_accounts').length;
  assert.equal(count(restored), 1, 'a restored session reads the accounts once');
  restored.clock.advance(600000);
  await settle(20);
  assert.equal(count(restored), 2, 'the session refresh reads them again');

  answers.session_refresh = signedOut;
  const fresh = loadPage({ reply });
  await settle(20);
  assert.equal(count(fresh), 0, 'signed out: no accounts read');
  fresh.document.getElementById('login').click();
  await settle(20);
  assert.equal(count(fresh), 1, 'a sign-in reads them');
});

test('with no project account: loading, a failed read, an empty project', async () => {
  let answer;
  const page = await setup({ table: { publish_accounts: () => new Promise((resolve) => (answer = resolve)) } });
  await page.click(cardPublish(page, 'Le clip'));
  assert.equal(page.dialog.querySelector('.publish-empty').textContent, 'Chargement…');
  answer({ ...ACCOUNTS, accounts: [{ ...ACCOUNTS.accounts[0], projectIds: ['autre'] }] });
  await settle(10);
  assert.ok(page.row('yt1'), 'without a current project the account shows');
  page.shell.workspace.data = { currentId: 'ici' };
  page.table.publish_accounts = { ...ACCOUNTS, accounts: [{ ...ACCOUNTS.accounts[0], projectIds: ['autre'] }] };
  await page.shell.publish.loadPosting();
  assert.equal(page.dialog.querySelector('.publish-empty').textContent, 'Aucun compte connecté dans ce projet.');
  assert.ok(page.button('Connecter un compte'));
  page.table.publish_accounts = serviceFailure('pas de réseau : la publication demande une connexion internet', 'no_network');
  await page.shell.publish.loadPosting();
  // Nothing was sent: the read failed, and the panel says how the service did.
  assert.equal(page.dialog.querySelector('.publish-empty').textContent, 'Pas de connexion internet. Reconnectez-vous, puis réessayez.');
  assert.ok(page.logs.includes('comptes : pas de réseau : la publication demande une connexion internet'));
  page.table.publish_accounts = serviceFailure('pas de réseau : la publication demande une connexion internet', 'unreachable');
  await page.shell.publish.loadPosting();
  assert.equal(page.dialog.querySelector('.publish-empty').textContent, 'Le service Trovalex est injoignable. Réessayez dans quelques minutes.');
  page.table.publish_accounts = serviceFailure('le serveur Trovalex a répondu 502', 'failing');
  await page.shell.publish.loadPosting();
  assert.equal(page.dialog.querySelector('.publish-empty').textContent, 'Le service Trovalex rencontre un problème. Réessayez dans quelques minutes.');
  assert.equal(page.shell.state.posting.error, true);
});

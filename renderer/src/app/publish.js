// The publishing panel: the side sheet "Publier la vidéo" on a local clip, a service video or a live clip,
// with its accounts view (each account's state for the clip and the action that fits) and its form view
// (accounts to tick, the text, YouTube's title and visibility, TikTok Direct Post), the send, the merge of
// "publish:progress", the follow-up of posts the platform still processes, the manual "published" mark and
// the pending-platform dialog. Its rules are in publish-model.js; the per-clip history in publish-history.js.
import {
  CAPTION_MAX,
  INSTAGRAM_SITE,
  STATUS_EVERY_MS,
  STATUS_READS,
  TIKTOK_BRANDED_POLICY,
  TIKTOK_LEVEL_KEYS,
  TIKTOK_MUSIC_POLICY,
  TIKTOK_SITE,
  TITLE_MAX,
  accountActions,
  accountLines,
  changeTikTokChoice,
  clipAccountState,
  clipDuration,
  clipText,
  cutText,
  emptyTikTokChoices,
  failedPosting,
  formAccounts,
  isAvailable,
  isPending,
  isPendingPost,
  localMinute,
  markDate,
  mergeProgress,
  mergeStatus,
  panelPostOfService,
  platformName,
  postKey,
  prepareSend,
  projectAccounts,
  readPosting,
  sendFailure,
  spokenPlatformName,
  tiktokState,
  waitingPosts,
} from './publish-model.js';
import { clipHistory, rememberClipPosts } from './publish-history.js';
import { problemKey, serviceProblem } from './service-model.js';
import { releaseMedia } from './media.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const errorText = (err) => (typeof err === 'string' ? err : err && err.message ? err.message : String(err));

// The platforms' marks on their tiles (our own simple drawings on a 24 × 24 grid).
const MARKS = {
  tiktok:
    '<path d="M14 3v11.5a3.5 3.5 0 1 1-3.5-3.5" fill="none" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/>' +
    '<path d="M14 3.5c.6 2.6 2.4 4.2 5 4.5" fill="none" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/>',
  youtube: '<rect x="2" y="5.5" width="20" height="13" rx="4" fill="#FF0000"/><path d="M10 9v6l5.2-3Z" fill="#fff"/>',
  instagram:
    '<rect x="4" y="4" width="16" height="16" rx="5" fill="none" stroke="#fff" stroke-width="2"/>' +
    '<circle cx="12" cy="12" r="3.6" fill="none" stroke="#fff" stroke-width="2"/><circle cx="16.8" cy="7.2" r="1.2" fill="#fff"/>',
  facebook:
    '<circle cx="12" cy="12" r="10" fill="#0866FF"/>' +
    '<path d="M13.3 21v-7h2.3l.4-2.7h-2.7V9.6c0-.8.3-1.3 1.4-1.3H16V5.9a17 17 0 0 0-2.1-.1c-2.1 0-3.4 1.3-3.4 3.5v2H8.2V14h2.3v7Z" fill="#fff"/>',
  twitch:
    '<path d="M5 3 3.5 6.5V19H8v2.5h2.5L13 19h3.5l4.5-4.5V3Zm1.5 1.5h13V14l-3 3H13l-2.5 2.5V17h-4Z" fill="#fff"/>' +
    '<path d="M11 7.5v5M15.5 7.5v5" stroke="#fff" stroke-width="1.8"/>',
  kick: '<path d="M5 3.5h4.5V9H11l3-5.5h5L15 11l4 9.5h-5l-3-6.5H9.5v6.5H5Z" fill="#53FC18"/>',
};

export function platformTile(platform, extra = '') {
  const mark = MARKS[platform];
  const svg = mark ? `<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">${mark}</svg>` : '';
  const kind = mark ? ` publish-tile-${platform}` : '';
  return `<span class="publish-tile${kind}${extra ? ` ${extra}` : ''}" aria-hidden="true">${svg}</span>`;
}

// clock: {setTimeout, clearTimeout}; storage: the local storage of the history; now(): the current date.
export function createPublish({ shell, clock, storage, now = () => new Date(), win = globalThis.window }) {
  const { $, host, t, log, escapeHtml, icon } = shell;
  // The save dialog's file filter, named in the page's language.
  const saveLabel = () => t('create:composer.video');
  const siteAside = shell.siteAside || (() => {});

  let panel = null;
  let sending = false;
  let loadingAccounts = false;
  let followRun = 0;
  let followTimer = null;
  let wired = false;

  const nowText = () => now().toISOString();
  const posting = () => shell.state.posting || failedPosting();
  const currentId = () => (shell.workspace && shell.workspace.data && shell.workspace.data.currentId) || null;
  const dialog = () => $('publish-dialog');
  const isOpen = () => Boolean(dialog() && dialog().open);
  const date = (iso) => {
    const d = new Date(iso);
    return Number.isNaN(d.getTime()) ? '' : shell.formatters.date.format(d);
  };

  // ---- Accounts -------------------------------------------------------------------------------------

  async function loadPosting() {
    loadingAccounts = true;
    try {
      shell.state.posting = readPosting(await host.publishAccounts());
    } catch (err) {
      log(`comptes : ${errorText(err)}`);
      shell.state.posting = failedPosting(serviceProblem(err));
    } finally {
      loadingAccounts = false;
    }
    draw();
    // The live section's account tiles follow the list.
    shell.live?.redraw?.();
  }

  // ---- Opening --------------------------------------------------------------------------------------

  const findClip = (projectId, clipIndex) => {
    const entry = (shell.state.projects || []).find((e) => isObject(e) && e.id === projectId);
    const clip = entry && Array.isArray(entry.clips) ? entry.clips.find((c) => isObject(c) && c.index === clipIndex) : null;
    return { entry, clip };
  };

  const samePending = (projectId, clipIndex) =>
    panel !== null &&
    panel.projectId === projectId &&
    panel.clipIndex === clipIndex &&
    (sending || [...panel.posts.values()].some(isPendingPost));

  function freshPanel(projectId, clipIndex, title, text, accounts, onSent) {
    return {
      projectId,
      clipIndex,
      title: typeof title === 'string' ? title : '',
      output: null,
      duration: null,
      ticked: new Set(Array.isArray(accounts) ? accounts.filter((a) => typeof a === 'string') : []),
      privacy: 'public',
      caption: cutText(typeof text === 'string' ? text : '', CAPTION_MAX),
      youtubeTitle: cutText(typeof title === 'string' ? title : '', TITLE_MAX),
      posts: new Map(),
      error: null,
      view: Array.isArray(accounts) && accounts.length ? 'form' : 'accounts',
      marking: null,
      notice: null,
      onSent: typeof onSent === 'function' ? onSent : null,
      siteVideo: null,
      sitePosts: [],
      creators: {},
      choices: emptyTikTokChoices(),
      sentPrivacy: null,
    };
  }

  function show() {
    const d = dialog();
    if (!d) return;
    wire();
    d.classList.add('publish-sheet');
    if (!d.open) {
      siteAside(true);
      d.showModal();
    }
    draw();
  }

  async function openPublish(projectId, clipIndex, title, text = null, accounts = [], onSent = null) {
    const { entry, clip } = findClip(projectId, clipIndex);
    if (entry && clip && clip.kept !== true && shell.videos && shell.videos.openLocalSort) {
      // Only a kept clip is published: the sorter opens on it, and keeping it comes back here.
      shell.videos.openLocalSort([entry.id], clipIndex, entry.id, () => openPublish(projectId, clipIndex, title, text, accounts, onSent));
      return;
    }
    if (samePending(projectId, clipIndex)) {
      panel.view = 'accounts';
      show();
      followPosts();
      return;
    }
    const own = typeof text === 'string' ? text : clipText(clip);
    panel = freshPanel(projectId, clipIndex, title, own, accounts, onSent);
    if (clip && typeof clip.output === 'string' && clip.output !== '') panel.output = clip.output;
    panel.duration = clipDuration(clip);
    // The read starts first, so the panel shows "Chargement…" rather than an empty project meanwhile.
    const reading = loadPosting();
    show();
    await reading;
  }

  async function openSitePublish(video) {
    const v = isObject(video) ? video : {};
    const id = typeof v.id === 'string' ? v.id : '';
    if (samePending('web', id)) {
      panel.view = 'accounts';
      show();
      followPosts();
      return;
    }
    const p = freshPanel('web', id, v.title, null, [], null);
    p.siteVideo = { id, type: typeof v.type === 'string' ? v.type : null };
    panel = p;
    const reading = loadPosting();
    show();
    await reading;
    if (panel !== p) return;
    const accounts = projectAccounts(posting(), currentId()).filter((a) => a.connected === true);
    const lists = await Promise.all(
      accounts.map((a) =>
        Promise.resolve()
          .then(() => host.accountPosts(a.id))
          .catch(() => null),
      ),
    );
    if (panel !== p) return;
    const found = [];
    for (const data of lists) {
      const list = isObject(data) && Array.isArray(data.posts) ? data.posts : [];
      for (const post of list) {
        if (!isObject(post) || !isObject(post.video) || post.video.id !== id || post.status === 'canceled') continue;
        found.push(panelPostOfService(post));
      }
    }
    found.sort((a, b) => {
      const x = a.at ?? '';
      const y = b.at ?? '';
      return x < y ? -1 : x > y ? 1 : 0;
    });
    p.sitePosts = found;
    draw();
  }

  // ---- Posts and states -----------------------------------------------------------------------------

  // The posts an account's state is read from: the clip's history (with the panel's own records of the
  // same posts, which carry the upload ratio and the follow-up's end), or the service video's posts.
  function statePosts() {
    if (panel.siteVideo) return [...panel.sitePosts, ...panel.posts.values()];
    const own = new Map([...panel.posts.values()].map((p) => [postKey(p), p]));
    return clipHistory(panel.projectId, panel.clipIndex, storage).map((entry) => {
      const mine = entry.postId ? own.get(entry.postId) : null;
      return mine && mine.accountId === entry.accountId ? { ...entry, ...mine } : entry;
    });
  }

  // ---- Drawing --------------------------------------------------------------------------------------

  function draw() {
    const d = dialog();
    if (!d || !panel || !d.open) return;
    if (!panel.siteVideo && panel.posts.size > 0) {
      rememberClipPosts(panel.projectId, panel.clipIndex, [...panel.posts.values()], storage, nowText);
    }
    const focused = d.querySelector(':focus');
    const focusKey = focused ? focused.getAttribute('data-focus') : null;
    // The clip's player outlives a redraw of the same clip (progress events redraw often).
    const player = d.querySelector('.publish-player video');
    const showForm = panel.view === 'form' && formAccounts(posting(), currentId()).length > 0;
    if (showForm) ensureCreators();
    d.innerHTML =
      `<div class="publish-inner">` +
      `<div class="publish-head"><h2 class="publish-title">${escapeHtml(t('project:post.sheetTitle'))}</h2>` +
      `<button type="button" class="btn-ghost publish-close" data-pub="close" aria-label="${escapeHtml(t('common:close'))}">${icon(
        'close',
      )}</button></div>` +
      (panel.title ? `<p class="publish-clip"><bdi>${escapeHtml(panel.title)}</bdi></p>` : '') +
      `<div class="publish-body">${showForm ? formHtml() : accountsHtml()}</div></div>`;
    const fresh = d.querySelector('.publish-player video');
    if (player && fresh && player.getAttribute('src') === fresh.getAttribute('src')) fresh.replaceWith(player);
    else if (player) releaseMedia(player);
    if (focusKey) {
      const again = [...d.querySelectorAll('[data-focus]')].find((el) => el.getAttribute('data-focus') === focusKey);
      if (again) again.focus();
    }
  }

  function accountsHtml() {
    const all = projectAccounts(posting(), currentId());
    const notice = panel.notice ? `<p class="publish-notice" role="status">${escapeHtml(panel.notice)}</p>` : '';
    if (!all.length) {
      let body;
      // Until the first read has answered, no account is known: the panel says it is reading them.
      if (loadingAccounts || !shell.state.posting) body = `<p class="publish-empty">${escapeHtml(t('project:accounts.loading'))}</p>`;
      else if (posting().error) {
        const key = problemKey(posting().problem) ?? 'project:post.failed';
        body = `<p class="publish-empty publish-error" role="alert">${escapeHtml(t(key))}</p>`;
      }
      else {
        body =
          `<p class="publish-empty">${escapeHtml(t('project:post.none'))}</p>` +
          `<button type="button" class="btn" data-pub="manage">${escapeHtml(t('project:post.connect'))}</button>`;
      }
      return `${notice}<div class="publish-none">${body}</div>`;
    }
    const posts = statePosts();
    const rows = all.map((account) => rowHtml(account, clipAccountState(account, posts))).join('');
    return (
      `${notice}<ul class="publish-accounts">${rows}</ul>` +
      (panel.error ? `<p class="publish-error" role="alert">${escapeHtml(panel.error)}</p>` : '') +
      `<div class="publish-foot">` +
      (panel.siteVideo || panel.output
        ? `<button type="button" class="btn-soft" data-pub="download">${icon('download')}<span>${escapeHtml(
            t('videos:library.download'),
          )}</span></button>`
        : '') +
      `<button type="button" class="btn-ghost" data-pub="manage">${escapeHtml(t('project:accounts.manageShort'))}</button></div>`
    );
  }

  function rowHtml(account, st) {
    const p = posting();
    const platform = account.platform;
    const pending = isPending(p, platform);
    const view = accountLines(st, platform, { t, date, sentPrivacy: panel.sentPrivacy });
    const handle = typeof account.handle === 'string' && account.handle ? account.handle : account.displayName || account.id;
    const id = escapeHtml(account.id);
    const busy = sending ? ' disabled' : '';
    const ticked = sending && panel.ticked.has(account.id);
    const label = (key) => escapeHtml(ticked ? t('project:post.sending') : t(key));
    const buttons = accountActions(st, account, { available: isAvailable(p, platform), pending, siteVideo: Boolean(panel.siteVideo) })
      .map(({ id: action, blocked }) => {
        const data = `data-pub="${blocked ? 'pending' : action}" data-account="${id}"`;
        switch (action) {
          case 'publishNow':
            return `<button type="button" class="btn" ${data}${busy}>${label('project:post.account.publishNow')}</button>`;
          case 'retry':
            return `<button type="button" class="btn" ${data}${busy}>${label('project:post.account.retry')}</button>`;
          case 'inbox':
            return `<button type="button" class="btn-soft" ${data}${busy}>${label('project:post.tiktok.draft')}</button>`;
          case 'schedule':
            return `<button type="button" class="btn-soft" ${data}${busy}>${label('project:post.account.schedule')}</button>`;
          case 'connect':
            return `<button type="button" class="btn-soft" ${data}${busy}>${label('project:post.account.connect')}</button>`;
          case 'calendar':
            return `<button type="button" class="btn-soft" ${data}${busy}>${label('project:post.account.calendar')}</button>`;
          case 'openTikTok':
            return `<button type="button" class="btn-soft" ${data}${busy}>${label('project:post.account.openTikTok')}</button>`;
          case 'see':
            return `<button type="button" class="btn-soft" ${data}${busy}>${label('project:post.account.see')}</button>`;
          case 'mark':
            return `<button type="button" class="btn-ghost publish-mark" ${data}${busy}>${label('project:post.account.mark')}</button>`;
          default:
            return '';
        }
      })
      .join('');
    const dot = `<span class="publish-dot is-${view.dot}${view.pulse ? ' is-pulse' : ''}" aria-hidden="true"></span>`;
    const lines = view.lines
      .map((line, i) => (i === 0 ? `<p class="publish-line">${dot}<span>${escapeHtml(line)}</span></p>` : `<p class="publish-sub">${escapeHtml(line)}</p>`))
      .join('');
    const bar =
      view.progress !== null
        ? `<div class="publish-progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${view.progress}"><span style="width:${view.progress}%"></span></div>`
        : '';
    const reconnect = view.reconnect
      ? `<button type="button" class="btn-ghost publish-reconnect" data-pub="manage">${escapeHtml(t('project:post.account.direct'))}</button>`
      : '';
    const mark =
      panel.marking && panel.marking.accountId === account.id
        ? `<div class="publish-markform"><label class="publish-field"><span>${escapeHtml(t('project:accounts.markLabel'))}</span>` +
          `<input type="datetime-local" data-pub-field="markAt" data-focus="markAt" value="${escapeHtml(panel.marking.value)}"></label>` +
          `<div class="publish-actions"><button type="button" class="btn" data-pub="markSave" data-account="${id}"${
            panel.marking.busy ? ' disabled' : ''
          }>${escapeHtml(t('project:accounts.save'))}</button>` +
          `<button type="button" class="btn-ghost" data-pub="markCancel">${escapeHtml(t('project:accounts.cancel'))}</button></div></div>`
        : '';
    const hourglass = pending
      ? `<span class="publish-hourglass" title="${escapeHtml(t('settings:platformPending.mark'))}">${icon('hourglass')}</span>`
      : '';
    return (
      `<li class="publish-row" data-account-row="${id}" aria-label="${escapeHtml(`${spokenPlatformName(platform)} @${handle}`)}">` +
      `${platformTile(platform)}<div class="publish-row-main">` +
      `<p class="publish-handle"><bdi>@${escapeHtml(handle)}</bdi>${hourglass}</p>${lines}${bar}${reconnect}` +
      `<div class="publish-actions">${buttons}</div>${mark}</div></li>`
    );
  }

  // ---- The form -----------------------------------------------------------------------------------

  const tickedAccounts = () => formAccounts(posting(), currentId()).filter((a) => panel.ticked.has(a.id));

  function ensureCreators() {
    const p = panel;
    for (const account of tickedAccounts()) {
      if (account.platform !== 'tiktok' || p.creators[account.id]) continue;
      p.creators[account.id] = { loading: true };
      Promise.resolve()
        .then(() => host.tiktokCreator(account.id))
        .then(
          (data) => {
            p.creators[account.id] = { data };
          },
          (err) => {
            log(`tiktok createur : ${errorText(err)}`);
            p.creators[account.id] = { error: errorText(err) };
          },
        )
        .then(() => {
          if (panel === p) draw();
        });
    }
  }

  function currentTikTok() {
    const infos = tickedAccounts()
      .filter((a) => a.platform === 'tiktok')
      .map((a) => panel.creators[a.id] || { loading: true });
    return tiktokState(infos, panel.choices, panel.duration);
  }

  function formHtml() {
    const accounts = formAccounts(posting(), currentId());
    const ticked = tickedAccounts();
    const hasTikTok = ticked.some((a) => a.platform === 'tiktok');
    const other = ticked.some((a) => a.platform !== 'tiktok');
    const youtube = ticked.some((a) => a.platform === 'youtube');
    const instagram = ticked.some((a) => a.platform === 'instagram');
    const tk = hasTikTok ? currentTikTok() : null;
    const direct = Boolean(tk && tk.possible);
    const busy = sending ? ' disabled' : '';
    const player =
      panel.output && shell.videos && shell.videos.videoUrl
        ? `<div class="publish-player"><video src="${escapeHtml(shell.videos.videoUrl(panel.output))}" muted playsinline loop autoplay></video></div>`
        : '';
    const checks = accounts
      .map((a) => {
        const handle = typeof a.handle === 'string' && a.handle ? a.handle : a.displayName || a.id;
        const note =
          a.platform === 'instagram'
            ? `<span class="publish-note">${escapeHtml(t('project:post.instagramNote'))}</span>`
            : a.platform === 'facebook'
              ? `<span class="publish-note">${escapeHtml(t('project:post.facebookNote'))}</span>`
              : '';
        return (
          `<label class="publish-check"><input type="checkbox" data-pub-tick="${escapeHtml(a.id)}" data-focus="tick-${escapeHtml(
            a.id,
          )}"${panel.ticked.has(a.id) ? ' checked' : ''}${busy}>` +
          `${platformTile(a.platform)}<span class="publish-check-text"><bdi>@${escapeHtml(handle)}</bdi>${note}</span></label>`
        );
      })
      .join('');
    const caption =
      other || direct
        ? `<label class="publish-field"><span>${escapeHtml(t('project:post.caption'))}</span>` +
          `<textarea data-pub-field="caption" data-focus="caption" rows="5" maxlength="${CAPTION_MAX}">${escapeHtml(panel.caption)}</textarea>` +
          `<span class="publish-count" data-pub-count>${escapeHtml(t('project:post.count', { used: panel.caption.length, max: CAPTION_MAX }))}</span></label>`
        : '';
    const yt = youtube
      ? `<label class="publish-field"><span>${escapeHtml(t('project:post.youtubeTitle'))}</span>` +
        `<input type="text" data-pub-field="youtubeTitle" data-focus="youtubeTitle" maxlength="${TITLE_MAX}" value="${escapeHtml(
          panel.youtubeTitle,
        )}"></label>` +
        `<label class="publish-field"><span>${escapeHtml(t('project:post.privacy'))}</span><select data-pub-field="privacy" data-focus="privacy">` +
        ['public', 'unlisted', 'private']
          .map(
            (v) =>
              `<option value="${v}"${panel.privacy === v ? ' selected' : ''}>${escapeHtml(t(`project:post.privacyOption.${v}`))}</option>`,
          )
          .join('') +
        `</select></label>`
      : '';
    const ig =
      instagram && panel.output
        ? `<button type="button" class="btn-soft publish-instagram" data-pub="instagram">${escapeHtml(t('project:post.instagram.open'))}</button>`
        : '';
    const submitDisabled = sending || ticked.length === 0 || (direct && !tk.ready);
    const buttons =
      `<div class="publish-actions publish-send">` +
      `<button type="button" class="btn" data-pub="submit"${submitDisabled ? ' disabled' : ''}>${escapeHtml(
        t(sending ? 'project:post.sending' : 'project:post.submit'),
      )}</button>` +
      (hasTikTok && !sending
        ? `<button type="button" class="btn-soft" data-pub="finishTikTok">${escapeHtml(t('project:post.tiktok.draft'))}</button>`
        : '') +
      `</div>`;
    const error = panel.error ? `<p class="publish-error" role="alert">${escapeHtml(panel.error)}</p>` : '';
    return (
      `<button type="button" class="btn-ghost publish-back" data-pub="back">${icon('back')}<span>${escapeHtml(t('common:back'))}</span></button>` +
      player +
      // A group with a title of its own, not a fieldset and its legend: once the form is drawn anew (an
      // account ticked or unticked), WebKit counts the legend's height twice in the form's height and drops
      // it only at a later change of style, which the pointer reaching "Publier" makes. A form scrolled to
      // its end then shrank under the press, and "Publier" moved 26 px away between press and release.
      `<div class="publish-ticks" role="group" aria-labelledby="publish-ticks-title">` +
      `<p id="publish-ticks-title" class="publish-ticks-title">${escapeHtml(t('project:post.accounts'))}</p>${checks}</div>` +
      (tk ? tiktokHtml(tk) : '') +
      caption +
      yt +
      ig +
      buttons +
      error +
      (direct ? consentHtml(tk) : '')
    );
  }

  function tiktokHtml(tk) {
    const line = (text, cls = 'publish-note') => `<p class="${cls}">${escapeHtml(text)}</p>`;
    if (tk.loading) return `<section class="publish-tiktok">${line(t('project:post.tiktok.loading'))}</section>`;
    if (!tk.possible) {
      return (
        `<section class="publish-tiktok">${line(t('project:post.tiktokNote'))}` +
        (tk.reconnect
          ? `<button type="button" class="btn-ghost publish-reconnect" data-pub="manage">${escapeHtml(t('project:post.tiktok.reconnect'))}</button>`
          : '') +
        (tk.failed ? line(t('desktop:tiktok.creatorFailed')) : '') +
        `</section>`
      );
    }
    const c = panel.choices;
    const who = tk.creators
      .map((creator) => {
        const username = typeof creator.username === 'string' ? creator.username : '';
        const name = typeof creator.nickname === 'string' && creator.nickname ? creator.nickname : username;
        const avatar =
          typeof creator.avatarUrl === 'string' && creator.avatarUrl.startsWith('https://')
            ? `<img class="publish-avatar" src="${escapeHtml(creator.avatarUrl)}" alt="">`
            : '';
        return `<p class="publish-who">${avatar}<span>${escapeHtml(t('project:post.tiktok.postingAs', { name }))}</span>${
          username ? `<bdi class="publish-note">@${escapeHtml(username)}</bdi>` : ''
        }</p>`;
      })
      .join('');
    const options =
      `<option value=""${tk.privacy ? '' : ' selected'} disabled></option>` +
      tk.levels
        .map(
          ({ level, disabled }) =>
            `<option value="${level}"${tk.privacy === level ? ' selected' : ''}${disabled ? ' disabled' : ''}>${escapeHtml(
              t(TIKTOK_LEVEL_KEYS[level]),
            )}</option>`,
        )
        .join('');
    const notes = [];
    if (c.brandContent) notes.push(t(tk.forced ? 'project:post.tiktok.brandForced' : 'project:post.tiktok.brandedNotPrivate'));
    if (tk.forced) notes.push(t('project:post.tiktok.unaudited'));
    const box = (name, key, disabled, hint) =>
      `<label class="publish-check publish-box"><input type="checkbox" data-pub-tt="${name}" data-focus="tt-${name}"${
        c[name] && !disabled ? ' checked' : ''
      }${disabled || sending ? ' disabled' : ''}><span>${escapeHtml(t(key))}${
        hint ? `<span class="publish-note">${escapeHtml(hint)}</span>` : ''
      }</span></label>`;
    const offHint = t('project:post.tiktok.offInTikTok');
    let brand = '';
    if (c.commercial) {
      const label = c.brandContent
        ? t('project:post.tiktok.labelPaid')
        : c.brandOrganic
          ? t('project:post.tiktok.labelPromo')
          : t('project:post.tiktok.pickCommercial');
      brand =
        `<div class="publish-brand">${box('brandOrganic', 'project:post.tiktok.yourBrand', false, t('project:post.tiktok.yourBrandHint'))}` +
        `${box('brandContent', 'project:post.tiktok.branded', tk.brandContentDisabled, t('project:post.tiktok.brandedHint'))}` +
        `${line(label)}</div>`;
    }
    const length =
      tk.maxSec !== null
        ? line(
            t(tk.tooLong ? 'project:post.tiktok.tooLong' : 'desktop:tiktok.maxLength', { max: Math.floor(tk.maxSec) }),
            tk.tooLong ? 'publish-note publish-error' : 'publish-note',
          )
        : '';
    return (
      `<section class="publish-tiktok">${who}` +
      `<label class="publish-field"><span>${escapeHtml(t('project:post.tiktok.privacy'))}</span>` +
      `<select data-pub-tt="privacy" data-focus="tt-privacy"${sending ? ' disabled' : ''}>${options}</select></label>` +
      notes.map((n) => line(n)).join('') +
      `<p class="publish-note">${escapeHtml(t('project:post.tiktok.allow'))}</p>` +
      `<div class="publish-allow">${box('allowComment', 'project:post.tiktok.comment', tk.off.comment, tk.off.comment ? offHint : '')}` +
      `${box('allowDuet', 'project:post.tiktok.duet', tk.off.duet, tk.off.duet ? offHint : '')}` +
      `${box('allowStitch', 'project:post.tiktok.stitch', tk.off.stitch, tk.off.stitch ? offHint : '')}</div>` +
      box('commercial', 'project:post.tiktok.commercial', false, t('project:post.tiktok.commercialHint')) +
      brand +
      length +
      line(t('project:post.tiktok.delay')) +
      `</section>`
    );
  }

  function consentHtml(tk) {
    return (
      `<p class="publish-consent">${escapeHtml(t('project:post.tiktok.declare'))} ` +
      `<button type="button" class="publish-link" data-pub="musicPolicy">${escapeHtml(t('project:post.tiktok.musicPolicy'))}</button>` +
      (panel.choices.commercial && panel.choices.brandContent
        ? `${escapeHtml(t('project:post.tiktok.and'))}<button type="button" class="publish-link" data-pub="brandedPolicy">${escapeHtml(
            t('project:post.tiktok.brandedPolicy'),
          )}</button>`
        : '') +
      `</p>` +
      (tk.forced ? `<p class="publish-note">${escapeHtml(t('project:post.tiktok.privateUntilAudit'))}</p>` : '')
    );
  }

  // ---- Sending ------------------------------------------------------------------------------------

  async function submitPublish(mode) {
    if (!panel || sending) return;
    const p = panel;
    const ticked = tickedAccounts();
    const prepared = prepareSend(
      {
        ticked,
        mode,
        caption: p.caption,
        title: p.youtubeTitle,
        privacy: p.privacy,
        choices: p.choices,
        tiktok: ticked.some((a) => a.platform === 'tiktok') ? currentTikTok() : null,
        pending: posting().pending,
      },
      t,
    );
    if (prepared.error) {
      p.error = prepared.error;
      draw();
      return;
    }
    if (prepared.pendingPlatform) {
      openPending(prepared.pendingPlatform);
      return;
    }
    const { request } = prepared;
    sending = true;
    p.error = null;
    p.notice = null;
    if (prepared.direct) p.sentPrivacy = request.tiktok.privacyLevel;
    draw();
    try {
      let posts;
      if (p.siteVideo) {
        const data = await host.publishSiteVideo({ videoId: p.siteVideo.id, videoType: p.siteVideo.type, ...request });
        posts = (isObject(data) && Array.isArray(data.posts) ? data.posts : []).map(panelPostOfService);
      } else {
        const data = await host.publishClip({ projectId: p.projectId, clipIndex: p.clipIndex, ...request });
        posts = (isObject(data) && Array.isArray(data.posts) ? data.posts : []).filter(isObject);
      }
      for (const post of posts) {
        const key = postKey(post);
        p.posts.set(key, { ...(p.posts.get(key) || {}), ...post });
        if (post.error) log(`publication ${post.platform} : ${post.error}`);
      }
      if (posts.length) {
        log(`publication : ${posts.map((post) => `${post.platform} ${post.state}`).join(', ')}`);
        p.view = 'accounts';
      } else {
        p.error = t('project:post.failed');
      }
      if (p.onSent) {
        try {
          p.onSent(posts);
        } catch (err) {
          log(`publication : ${errorText(err)}`);
        }
      }
    } catch (err) {
      log(`publication : ${errorText(err)}`);
      const failure = sendFailure(
        err,
        ticked.map((a) => a.platform),
        t,
      );
      if (failure.pendingPlatform) {
        const list = posting();
        if (!Array.isArray(list.pending)) list.pending = [];
        if (!list.pending.includes(failure.pendingPlatform)) list.pending.push(failure.pendingPlatform);
        openPending(failure.pendingPlatform);
      } else {
        p.error = failure.error;
      }
    } finally {
      sending = false;
    }
    draw();
    followPosts();
  }

  // ---- Events and follow-up -------------------------------------------------------------------------

  function onProgress(event) {
    if (!panel) return;
    const post = mergeProgress(panel, event, sending);
    if (!post) return;
    if (post.error) log(`publication ${post.platform} : ${post.error}`);
    draw();
  }

  // Reads the posts the platform still processes every 5 s while the dialog is open, up to 120 times.
  function followPosts() {
    const run = ++followRun;
    if (followTimer !== null) clock.clearTimeout(followTimer);
    followTimer = null;
    const p = panel;
    let reads = 0;
    const next = () => {
      if (run !== followRun || panel !== p || !isOpen() || waitingPosts(p).length === 0) return;
      if (reads >= STATUS_READS) {
        for (const post of waitingPosts(p)) post.later = true;
        draw();
        return;
      }
      followTimer = clock.setTimeout(async () => {
        followTimer = null;
        if (run !== followRun || !isOpen()) return;
        for (const post of waitingPosts(p)) {
          let reply;
          try {
            reply = await host.publishStatus(post.postId);
          } catch {
            continue;
          }
          mergeStatus(post, reply, t('project:post.failed'));
        }
        reads += 1;
        if (run !== followRun) return;
        draw();
        next();
      }, STATUS_EVERY_MS);
    };
    next();
  }

  // ---- Row actions --------------------------------------------------------------------------------

  function goSite(page) {
    const d = dialog();
    if (d && d.open) d.close();
    if (win.location.hash === `#${page}`) shell.showSite(page);
    else win.location.hash = `#${page}`;
  }

  async function openPost(url, what = 'publication') {
    try {
      await host.openPost(url);
    } catch (err) {
      log(`${what} : ${errorText(err)}`);
    }
  }

  function openPending(platform) {
    const box = $('pending-dialog');
    if (!box) return;
    box.innerHTML =
      `<p class="confirm-title">${escapeHtml(t('settings:platformPending.title'))}</p>` +
      `<p class="confirm-body">${escapeHtml(t('settings:platformPending.body', { platform: platformName(platform) }))}</p>` +
      `<div class="confirm-actions"><button type="button" class="btn" data-hold-double data-pending="ok">${escapeHtml(
        t('settings:platformPending.ok'),
      )}</button></div>`;
    if (!box.open) box.showModal();
  }

  async function saveMark(accountId) {
    const p = panel;
    if (!p || !p.marking || p.marking.busy) return;
    const account = projectAccounts(posting(), currentId()).find((a) => a.id === accountId);
    if (!account) return;
    const at = markDate(p.marking.value, now());
    p.marking.busy = true;
    draw();
    try {
      const data = await host.publishMark(accountId, at, currentId());
      const publication = isObject(data) && isObject(data.publication) ? data.publication : {};
      const marked = {
        accountId,
        platform: account.platform,
        state: 'marked',
        at: typeof publication.at === 'string' ? publication.at : at,
        publicationId: typeof publication.id === 'string' ? publication.id : null,
      };
      for (const [key, post] of [...p.posts]) if (post.accountId === accountId) p.posts.delete(key);
      if (p.siteVideo) p.sitePosts.push(marked);
      else rememberClipPosts(p.projectId, p.clipIndex, [marked], storage, nowText);
      const handle = typeof account.handle === 'string' && account.handle ? account.handle : account.displayName || account.id;
      p.notice = t('project:accounts.logged', { handle });
    } catch (err) {
      log(`publication manuelle : ${errorText(err)}`);
      p.notice = t('project:accounts.logFailed');
    }
    p.marking = null;
    if (panel === p) draw();
  }

  async function download() {
    const p = panel;
    if (p.siteVideo) {
      const button = dialog().querySelector('[data-pub="download"]');
      if (shell.videos && shell.videos.saveSiteVideo && button) {
        await shell.videos.saveSiteVideo({ id: p.siteVideo.id, type: p.siteVideo.type, title: p.title }, button);
      }
    } else if (shell.videos && shell.videos.downloadClip) {
      await shell.videos.downloadClip(p.projectId, p.clipIndex, p.title || null);
    }
  }

  // Copies the text, saves the clip where the user picks and opens Instagram's site.
  async function openInstagram() {
    const p = panel;
    if (!p || !p.output) return;
    const text = p.caption.trim();
    if (text) {
      try {
        await win.navigator.clipboard.writeText(text);
      } catch {
        // the text is still in the form
      }
    }
    let target;
    try {
      target = await host.exportFile(p.output, p.title || saveLabel(), saveLabel());
    } catch (err) {
      log(`instagram : ${errorText(err)}`);
      shell.toast(t('desktop:error.export_failed'));
      return;
    }
    if (target === null || target === undefined || target === '') return;
    await openPost(INSTAGRAM_SITE, 'instagram');
    p.notice = t(text ? 'desktop:instagram.finished' : 'desktop:instagram.finishedNoText');
    if (panel === p) {
      if (shell.toast) shell.toast(p.notice);
      draw();
    }
  }

  function act(what, accountId) {
    const p = panel;
    if (!p) return;
    const account = accountId ? projectAccounts(posting(), currentId()).find((a) => a.id === accountId) : null;
    switch (what) {
      case 'close':
        dialog().close();
        break;
      case 'back':
        p.view = 'accounts';
        p.error = null;
        draw();
        break;
      case 'publishNow':
      case 'retry':
        p.ticked = new Set([accountId]);
        p.view = 'form';
        p.error = null;
        p.notice = null;
        draw();
        break;
      case 'inbox':
        p.ticked = new Set([accountId]);
        submitPublish('inbox');
        break;
      case 'pending':
        if (account) openPending(account.platform);
        break;
      case 'schedule':
      case 'calendar':
        goSite('calendrier');
        break;
      case 'connect':
      case 'manage':
        goSite('projet');
        break;
      case 'openTikTok':
        openPost(TIKTOK_SITE);
        break;
      case 'see': {
        const st = account ? clipAccountState(account, statePosts()) : null;
        if (st && st.post && st.post.url) openPost(st.post.url);
        break;
      }
      case 'mark':
        p.marking = { accountId, value: localMinute(now()), busy: false };
        p.notice = null;
        draw();
        break;
      case 'markCancel':
        p.marking = null;
        draw();
        break;
      case 'markSave':
        saveMark(accountId);
        break;
      case 'download':
        download();
        break;
      case 'submit':
        submitPublish('direct');
        break;
      case 'finishTikTok':
        submitPublish('inbox');
        break;
      case 'instagram':
        openInstagram();
        break;
      case 'musicPolicy':
        openPost(TIKTOK_MUSIC_POLICY);
        break;
      case 'brandedPolicy':
        openPost(TIKTOK_BRANDED_POLICY);
        break;
      default:
        break;
    }
  }

  function wire() {
    if (wired) return;
    const d = dialog();
    if (!d) return;
    wired = true;
    d.addEventListener('click', (event) => {
      if (event.target === d) {
        d.close();
        return;
      }
      const button = event.target.closest ? event.target.closest('[data-pub]') : null;
      if (!button || button.disabled) return;
      act(button.dataset.pub, button.dataset.account || null);
    });
    d.addEventListener('change', (event) => {
      const el = event.target;
      if (!panel || !el.dataset) return;
      if (el.dataset.pubTick !== undefined) {
        if (el.checked) panel.ticked.add(el.dataset.pubTick);
        else panel.ticked.delete(el.dataset.pubTick);
        panel.error = null;
        draw();
      } else if (el.dataset.pubTt !== undefined) {
        const name = el.dataset.pubTt;
        panel.choices = changeTikTokChoice(panel.choices, name, name === 'privacy' ? el.value || null : el.checked);
        draw();
      } else if (el.dataset.pubField === 'privacy') {
        panel.privacy = el.value;
      }
    });
    d.addEventListener('input', (event) => {
      const el = event.target;
      if (!panel || !el.dataset) return;
      const field = el.dataset.pubField;
      if (field === 'caption') {
        panel.caption = cutText(el.value, CAPTION_MAX);
        const count = d.querySelector('[data-pub-count]');
        if (count) count.textContent = t('project:post.count', { used: panel.caption.length, max: CAPTION_MAX });
      } else if (field === 'youtubeTitle') {
        panel.youtubeTitle = cutText(el.value, TITLE_MAX);
      } else if (field === 'markAt' && panel.marking) {
        panel.marking.value = el.value;
      }
    });
    d.addEventListener('close', () => {
      followRun += 1;
      if (followTimer !== null) clock.clearTimeout(followTimer);
      followTimer = null;
      releaseMedia(d);
      d.replaceChildren();
      siteAside(false);
    });
    const box = $('pending-dialog');
    if (box) {
      box.addEventListener('click', (event) => {
        const button = event.target.closest ? event.target.closest('[data-pending]') : null;
        if (button || event.target === box) box.close();
      });
    }
  }

  function start() {
    wire();
    if (host.onPublishProgress) host.onPublishProgress(onProgress);
  }

  const api = {
    openPublish,
    openSitePublish,
    loadPosting,
    clipHistory: (projectId, clipIndex) => clipHistory(projectId, clipIndex, storage),
    rememberClipPosts: (projectId, clipIndex, posts) => rememberClipPosts(projectId, clipIndex, posts, storage, nowText),
    submitPublish,
    followPosts,
    start,
    panel: () => panel,
  };
  Object.defineProperty(api, 'sending', { get: () => sending, enumerable: true });
  return api;
}

export function installPublish(shell, { clock, storage, now, win } = {}) {
  const w = win ?? globalThis.window;
  const publish = createPublish({
    shell,
    clock: clock ?? { setTimeout: (f, ms) => w.setTimeout(f, ms), clearTimeout: (id) => w.clearTimeout(id) },
    storage: storage ?? globalThis.localStorage,
    now,
    win: w,
  });
  shell.publish = publish;
  shell.startSteps.push(() => publish.start());
  shell.afterSignInSteps.push(() => publish.loadPosting());
  return publish;
}

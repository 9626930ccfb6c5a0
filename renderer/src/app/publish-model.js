// The publishing panel's rules without the page: the account list as the page keeps it, the accounts of the
// current project, each account's state for a clip with its lines and actions, TikTok Direct Post, the
// request of a send and what a refused send means, the merge of events and status reads, and which posts
// the follow-up reads. Pure functions; texts come through the translator given.

import { failureCode, failureText, problemKey, serviceProblem } from './service-model.js';

export const CAPTION_MAX = 2200;
export const TITLE_MAX = 100;
export const PENDING_STATES = ['preparing', 'queued', 'uploading', 'processing'];
export const STATUS_EVERY_MS = 5000;
export const STATUS_READS = 120;
export const TIKTOK_LEVELS = ['PUBLIC_TO_EVERYONE', 'MUTUAL_FOLLOW_FRIENDS', 'FOLLOWER_OF_CREATOR', 'SELF_ONLY'];
export const TIKTOK_LEVEL_KEYS = {
  PUBLIC_TO_EVERYONE: 'project:post.tiktok.level.public',
  MUTUAL_FOLLOW_FRIENDS: 'project:post.tiktok.level.friends',
  FOLLOWER_OF_CREATOR: 'project:post.tiktok.level.followers',
  SELF_ONLY: 'project:post.tiktok.level.self',
};
export const PLATFORMS = ['tiktok', 'youtube', 'instagram', 'facebook'];
const NAMES = { tiktok: 'TikTok', youtube: 'YouTube', instagram: 'Instagram', facebook: 'Facebook', twitch: 'Twitch', kick: 'Kick' };
export const platformName = (platform) => NAMES[platform] ?? (typeof platform === 'string' ? platform : '');
export const spokenPlatformName = (platform) => (platform === 'youtube' ? 'YouTube Shorts' : platformName(platform));

// The platforms' pages the panel opens, and the starts of the addresses that the core's open_post accepts.
export const TIKTOK_SITE = 'https://www.tiktok.com/';
export const INSTAGRAM_SITE = 'https://www.instagram.com/';
export const TIKTOK_MUSIC_POLICY = 'https://www.tiktok.com/legal/page/global/music-usage-confirmation/en';
export const TIKTOK_BRANDED_POLICY = 'https://www.tiktok.com/legal/page/global/bc-policy/en';
const OPENABLE = ['https://www.tiktok.com/', 'https://www.youtube.com/', 'https://youtube.com/', 'https://www.instagram.com/'];
export const canOpenPost = (url) => typeof url === 'string' && OPENABLE.some((prefix) => url.startsWith(prefix));

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isText = (v) => typeof v === 'string';
const textOr = (v, other = null) => (isText(v) ? v : other);

// The first `max` characters as the page counts them, never ending on the first half of a surrogate pair
// (half an emoji would make the request unreadable for the core).
export function cutText(text, max) {
  const s = isText(text) ? text : '';
  if (s.length <= max) return s;
  let end = max;
  const last = s.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return s.slice(0, end);
}

// ---- Accounts ---------------------------------------------------------------------------------------

// The account list from publish_accounts' data; anything of another shape counts as absent.
export function readPosting(data) {
  const d = isObject(data) ? data : {};
  const flags = (value) => {
    const out = {};
    if (isObject(value)) for (const [k, v] of Object.entries(value)) if (typeof v === 'boolean') out[k] = v;
    return out;
  };
  const connectUrls = {};
  if (isObject(d.connectUrls)) for (const [k, v] of Object.entries(d.connectUrls)) if (isText(v)) connectUrls[k] = v;
  const approved = flags(d.platformApproved);
  return {
    available: flags(d.available),
    accounts: Array.isArray(d.accounts) ? d.accounts.filter((a) => isObject(a) && isText(a.id)) : [],
    connectUrls,
    pending: Object.keys(approved).filter((platform) => approved[platform] === false),
    error: false,
  };
}

// No account list: the read failed; `problem` says how (see service-model.js), when known.
export const failedPosting = (problem = null) => ({ available: {}, accounts: [], connectUrls: {}, pending: [], error: true, problem });

// The accounts of the current project: every account without a current project or when no account says
// which projects it belongs to; otherwise those that list the current one.
export function projectAccounts(posting, currentId) {
  const accounts = posting && Array.isArray(posting.accounts) ? posting.accounts : [];
  if (!currentId || !accounts.some((a) => Array.isArray(a.projectIds))) return accounts;
  return accounts.filter((a) => Array.isArray(a.projectIds) && a.projectIds.includes(currentId));
}

export const isAvailable = (posting, platform) => Boolean(posting && posting.available && posting.available[platform] === true);
export const isPending = (posting, platform) =>
  Boolean(posting && Array.isArray(posting.pending) && posting.pending.includes(platform));

// The accounts the form offers: the project's, connected, on a platform the service can publish to.
export const formAccounts = (posting, currentId) =>
  projectAccounts(posting, currentId).filter((a) => a.connected === true && isAvailable(posting, a.platform));

// ---- The clip --------------------------------------------------------------------------------------

// The clip's own text: its caption trimmed, a blank line, its hashtags with one "#" each.
export function clipText(clip) {
  const caption = clip && isText(clip.caption) ? clip.caption.trim() : '';
  const tags =
    clip && Array.isArray(clip.hashtags)
      ? clip.hashtags
          .filter(isText)
          .map((tag) => tag.trim().replace(/^#+/, ''))
          .filter((tag) => tag !== '')
          .map((tag) => `#${tag}`)
          .join(' ')
      : '';
  return [caption, tags].filter((part) => part !== '').join('\n\n');
}

export function clipDuration(clip) {
  if (!clip || typeof clip.startSec !== 'number' || typeof clip.endSec !== 'number') return null;
  const d = clip.endSec - clip.startSec;
  return Number.isFinite(d) ? d : null;
}

// A post of a service video, read from the service's description.
export function panelPostOfService(post) {
  const p = isObject(post) ? post : {};
  return {
    postId: textOr(p.id, ''),
    accountId: textOr(p.accountId, ''),
    platform: textOr(p.platform, ''),
    state: textOr(p.status, ''),
    url: textOr(p.url),
    at: textOr(p.doneAt) ?? textOr(p.createdAt),
    scheduledAt: textOr(p.scheduledAt),
    tiktokPrivacy: textOr(p.tiktokPrivacy),
    tiktokFallback: textOr(p.tiktokFallback),
    error: textOr(p.error),
  };
}

// The key of a post in the panel: its id, or its account for a post the service gave no id.
export const postKey = (post) => (isText(post.postId) && post.postId !== '' ? post.postId : `@${post.accountId}`);

// ---- Each account's state -------------------------------------------------------------------------

const KINDS = {
  scheduled: 'planned',
  review: 'planned',
  preparing: 'moving',
  queued: 'moving',
  uploading: 'moving',
  processing: 'moving',
  sent: 'sent',
  published: 'published',
  failed: 'failed',
  marked: 'marked',
};

// The account's last post that is not cancelled, and what it makes of the account.
export function clipAccountState(account, posts) {
  const mine = (posts || []).filter((p) => isObject(p) && p.accountId === account.id && p.state !== 'canceled');
  const post = mine.length ? mine[mine.length - 1] : null;
  const kind = post ? KINDS[post.state] : undefined;
  if (!kind) return { kind: account.connected === true ? 'none' : 'off', post: null };
  return { kind, post };
}

// What the row says: its dot, its lines, an upload bar and whether it offers to reconnect for Direct Post.
// ctx: {t, date(iso) → text, sentPrivacy: the TikTok visibility this panel sent, or null}.
export function accountLines(st, platform, ctx) {
  const { t } = ctx;
  const post = st.post;
  const date = (iso) => (isText(iso) && iso ? ctx.date(iso) : '');
  const out = { dot: 'grey', pulse: false, lines: [], progress: null, reconnect: false };
  switch (st.kind) {
    case 'none':
      out.lines.push(t('project:post.account.none'));
      break;
    case 'off':
      out.lines.push(t('project:post.account.offShort'));
      break;
    case 'planned': {
      const when = date(post.scheduledAt);
      if (post.state === 'review' && when) out.lines.push(t('project:post.account.review', { date: when }));
      else if (when) out.lines.push(t('project:post.account.scheduled', { date: when }));
      else out.lines.push(t('project:post.account.planned'));
      break;
    }
    case 'moving':
      out.pulse = true;
      if (post.state === 'processing') {
        out.lines.push(
          post.later
            ? t('desktop:publish.later', { platform: platformName(platform) })
            : t('project:post.status.processing', { platform: platformName(platform) }),
        );
      } else {
        out.lines.push(t(`project:post.status.${post.state}`));
        if (post.state === 'uploading') {
          const ratio = typeof post.ratio === 'number' && Number.isFinite(post.ratio) ? post.ratio : 0;
          out.progress = Math.max(4, Math.round(ratio * 100));
        }
      }
      break;
    case 'sent':
      out.dot = 'green';
      out.lines.push(t('project:post.account.sent'), t('project:post.account.sentHint'));
      if (post.tiktokFallback === 'no_scope') {
        out.lines.push(t('project:post.account.noScope'));
        out.reconnect = true;
      }
      break;
    case 'published': {
      out.dot = 'green';
      const privacy = isText(post.tiktokPrivacy) ? post.tiktokPrivacy : ctx.sentPrivacy;
      const when = date(post.at);
      if (platform === 'tiktok' && privacy === 'SELF_ONLY') {
        out.lines.push(
          when ? t('project:post.account.publishedPrivate', { date: when }) : t('project:post.status.publishedPrivate'),
        );
        out.lines.push(t('project:post.account.privateHint'));
      } else {
        out.lines.push(when ? t('project:post.account.published', { date: when }) : t('project:post.status.published'));
      }
      break;
    }
    case 'marked':
      out.dot = 'green';
      out.lines.push(t('project:post.account.marked'));
      break;
    case 'failed':
      out.dot = 'red';
      out.lines.push(t('project:post.status.failed'), t('project:post.failed'));
      break;
    default:
      break;
  }
  return out;
}

// The row's buttons. Each is {id, blocked}: a blocked one opens the pending dialog while the platform is
// still reviewing the product. "mark" is offered whatever the platform.
export function accountActions(st, account, { available, pending, siteVideo }) {
  const out = [];
  const add = (id, blockable = false) => out.push({ id, blocked: blockable && pending });
  const tiktok = account.platform === 'tiktok';
  if (available) {
    switch (st.kind) {
      case 'none':
        add('publishNow', true);
        if (siteVideo) add('schedule');
        if (tiktok) add('inbox', true);
        break;
      case 'off':
        add('connect', true);
        break;
      case 'planned':
        add('calendar');
        break;
      case 'sent':
        add('openTikTok');
        break;
      case 'published':
        if (canOpenPost(st.post.url)) add('see');
        break;
      case 'failed':
        add('retry', true);
        if (tiktok) add('inbox', true);
        break;
      default:
        break;
    }
  }
  if (['none', 'off', 'sent', 'failed'].includes(st.kind)) add('mark');
  return out;
}

// ---- TikTok Direct Post ---------------------------------------------------------------------------

export const emptyTikTokChoices = () => ({
  privacy: null,
  allowComment: false,
  allowDuet: false,
  allowStitch: false,
  commercial: false,
  brandOrganic: false,
  brandContent: false,
});

// The choices after one change, with the rules that tie the boxes together.
export function changeTikTokChoice(choices, name, value) {
  const next = { ...choices, [name]: value };
  if (name === 'privacy' && value === 'SELF_ONLY') next.brandContent = false;
  if (name === 'commercial' && !value) {
    next.brandOrganic = false;
    next.brandContent = false;
  }
  return next;
}

// infos: one {loading, data, error} per ticked TikTok account; durationSec: the clip's, or null.
export function tiktokState(infos, choices, durationSec) {
  const list = infos || [];
  const loading = list.some((i) => i && i.loading);
  const failed = list.some((i) => i && i.error);
  const reconnect = list.some((i) => i && isObject(i.data) && i.data.directPost === false);
  const possible =
    list.length > 0 && list.every((i) => i && isObject(i.data) && i.data.directPost === true && isObject(i.data.creator));
  const base = { loading, failed, reconnect, possible, ready: false };
  if (!possible) return base;

  const datas = list.map((i) => i.data);
  const creators = datas.map((d) => d.creator);
  const forced = datas.map((d) => d.privacyForced).find((level) => TIKTOK_LEVELS.includes(level)) ?? null;
  const offered = TIKTOK_LEVELS.filter((level) =>
    creators.every((c) => Array.isArray(c.privacyLevelOptions) && c.privacyLevelOptions.includes(level)),
  );
  const limits = creators
    .map((c) => c.maxVideoPostDurationSec)
    .filter((n) => typeof n === 'number' && Number.isFinite(n) && n > 0);
  const maxSec = limits.length ? Math.min(...limits) : null;
  const tooLong = maxSec !== null && typeof durationSec === 'number' && durationSec > maxSec + 0.5;
  const off = {
    comment: creators.some((c) => c.commentDisabled === true),
    duet: creators.some((c) => c.duetDisabled === true),
    stitch: creators.some((c) => c.stitchDisabled === true),
  };
  const privacy = choices.privacy && (!forced || choices.privacy === forced) ? choices.privacy : null;
  const selfOnly = privacy === 'SELF_ONLY';
  const levels = offered.map((level) => ({
    level,
    disabled: Boolean((forced && level !== forced) || (level === 'SELF_ONLY' && choices.brandContent)),
  }));
  const ready =
    privacy !== null &&
    offered.includes(privacy) &&
    (!choices.commercial || choices.brandOrganic || choices.brandContent) &&
    !(choices.brandContent && selfOnly) &&
    !tooLong;
  return {
    ...base,
    ready,
    creators,
    forced,
    offered,
    levels,
    privacy,
    maxSec,
    tooLong,
    off,
    brandContentDisabled: selfOnly && !forced,
  };
}

// ---- Sending ------------------------------------------------------------------------------------

// Steps 1 to 4 of a send: {error}, {pendingPlatform} or {request, direct}.
// form: {ticked: [accounts], mode, caption, title, privacy, choices, tiktok: tiktokState(...), pending: [platforms]}.
export function prepareSend(form, t) {
  const ticked = form.ticked;
  if (!ticked.length) return { error: t('project:post.pickOne') };
  const held = ticked.find((a) => (form.pending || []).includes(a.platform));
  if (held) return { pendingPlatform: held.platform };
  const hasTikTok = ticked.some((a) => a.platform === 'tiktok');
  const direct = form.mode === 'direct' && hasTikTok && Boolean(form.tiktok && form.tiktok.possible);
  if (direct && !form.tiktok.ready) {
    return { error: t(form.tiktok.privacy ? 'desktop:tiktok.notReady' : 'project:post.tiktok.pickPrivacy') };
  }
  const other = ticked.some((a) => a.platform !== 'tiktok');
  const request = {
    accountIds: ticked.map((a) => a.id),
    caption: other || direct ? cutText(form.caption, CAPTION_MAX) : '',
    youtubeTitle: cutText(String(form.title ?? '').trim(), TITLE_MAX),
    youtubePrivacy: form.privacy,
  };
  if (hasTikTok) {
    if (direct) {
      const c = form.choices;
      const s = form.tiktok;
      request.tiktok = {
        mode: 'direct',
        musicConsent: true,
        privacyLevel: s.privacy,
        allowComment: Boolean(c.allowComment && !s.off.comment),
        allowDuet: Boolean(c.allowDuet && !s.off.duet),
        allowStitch: Boolean(c.allowStitch && !s.off.stitch),
      };
      if (c.commercial) {
        request.tiktok.brandOrganic = Boolean(c.brandOrganic);
        request.tiktok.brandContent = Boolean(c.brandContent);
      }
    } else {
      request.tiktok = { mode: 'inbox' };
    }
  }
  return { request, direct };
}

// What a refused send (its rejection: a text, or an Error with the core's machine code) shows: the platform
// to hold as pending (the ticked one the service's words name, else the first ticked of the four), or the
// error line. The line says what the code tells (no network, the service out of reach, too slow, its
// answer too large, the session refused); the service's own refusal in its words; a service that failed otherwise, the general
// sentence; and a refusal of the core before anything was sent, its own text.
export function sendFailure(failure, tickedPlatforms, t) {
  const message = failureText(failure);
  if (message.includes('pas encore validé Trovalex')) {
    const ticked = PLATFORMS.filter((p) => tickedPlatforms.includes(p));
    const lower = message.toLowerCase();
    const named = ticked.find((p) => lower.includes(p) || lower.includes(platformName(p).toLowerCase()));
    return { pendingPlatform: named ?? ticked[0] ?? null };
  }
  const code = failureCode(failure);
  if (message === '' || (code !== '' && code !== 'declined' && serviceProblem(failure) === 'failing')) {
    return { error: t('project:post.failed') };
  }
  if (code !== '' && code !== 'declined') return { error: t(problemKey(serviceProblem(failure))) };
  return { error: message };
}

// ---- Events and status reads -----------------------------------------------------------------------

const PROGRESS_FIELDS = ['projectId', 'clipIndex', 'postId', 'platform', 'accountId', 'state', 'ratio', 'url', 'error', 'tiktokPrivacy', 'tiktokFallback'];

// A "publish:progress" record merged into the panel's posts (a Map by post key) when it is this clip's and
// arrives during a send or concerns a post the panel holds. Returns the merged post, or null.
export function mergeProgress(panel, event, sending) {
  if (!isObject(event) || panel.siteVideo) return null;
  if (event.projectId !== panel.projectId || event.clipIndex !== panel.clipIndex) return null;
  if (!isText(event.postId) || event.postId === '') return null;
  const known = panel.posts.get(event.postId);
  if (!known && !sending) return null;
  const post = { ...(known || {}) };
  for (const name of PROGRESS_FIELDS) if (name in event) post[name] = event[name];
  panel.posts.set(event.postId, post);
  return post;
}

// A status read merged into the post.
export function mergeStatus(post, reply, failedText) {
  if (!isObject(reply)) return;
  if (isText(reply.status)) post.state = reply.status;
  if (isText(reply.url)) post.url = reply.url;
  if (reply.status === 'failed') post.error = failedText;
}

// The posts the follow-up reads: "processing" ones, or for a service video any pending one.
export function waitingPosts(panel) {
  const states = panel.siteVideo ? PENDING_STATES : ['processing'];
  return [...panel.posts.values()].filter((p) => isText(p.postId) && p.postId !== '' && states.includes(p.state));
}

export const isPendingPost = (post) => PENDING_STATES.includes(post.state);

// A date-time field's value for a date: local time to the minute.
export function localMinute(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// The date a mark sends: the field's, or now when it is empty or not a date.
export function markDate(value, now) {
  const when = isText(value) && value ? new Date(value) : null;
  return when && !Number.isNaN(when.getTime()) ? when.toISOString() : now.toISOString();
}

// The live section's state and rules without the page: the clipper's messages applied to the state, the
// local records of live clips ("trovalex.liveClips"), the follow form's failure classes and the platform of
// a pasted link.

export const RECORDS_KEY = 'trovalex.liveClips';
export const MAX_RECORDS = 60;
const STATES = ['watching', 'connecting', 'offline', 'error', 'stopped', 'idle', 'paused', 'suspended'];
const IN_PROGRESS = ['fetching', 'queued', 'rendering'];

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isText = (v) => typeof v === 'string';

export function createLiveWatch(storage) {
  return {
    started: false,
    error: null,
    channels: [],
    status: {},
    clips: loadRecords(storage),
    made: {},
    suspended: false,
    open: new Set(),
    picked: new Set(),
    formError: null,
    formCause: null,
    added: null,
    busy: false,
    starting: null,
    // Ids of the records whose publishing panel a card opened in this page's life, until its posts come
    // back: only a send of one of these makes its record "publishing".
    publishOpened: new Set(),
  };
}

// ---- Local records -----------------------------------------------------------------------------------

export function loadRecords(storage) {
  try {
    const list = JSON.parse(storage.getItem(RECORDS_KEY));
    if (!Array.isArray(list)) return [];
    return list.filter((r) => isObject(r) && isText(r.projectId)).slice(0, MAX_RECORDS);
  } catch {
    return [];
  }
}

export function saveRecords(storage, records) {
  records.splice(MAX_RECORDS);
  try {
    storage.setItem(RECORDS_KEY, JSON.stringify(records));
  } catch {
    // a full or refused storage keeps the list in memory only
  }
}

// The record a "clip-ready" message makes.
export function recordOfClipReady(message, now) {
  const tags = Array.isArray(message.hashtags) ? message.hashtags.filter(isText).map((h) => (h.startsWith('#') ? h : `#${h}`)) : [];
  const caption = [isText(message.caption) ? message.caption : '', ...tags].filter((p) => p !== '').join(' ');
  return {
    id: `${message.projectId}#${message.clipIndex}`,
    clipId: isText(message.clipId) ? message.clipId : null,
    channelId: message.channelId ?? null,
    projectId: message.projectId,
    clipIndex: message.clipIndex,
    title: isText(message.title) ? message.title.slice(0, 200) : '',
    caption: caption.slice(0, 2000),
    thumbnail: isText(message.thumbnail) ? message.thumbnail : null,
    accountIds: Array.isArray(message.accountIds) ? message.accountIds : [],
    at: now,
    status: 'pending',
    note: null,
  };
}

export function addRecord(records, record) {
  const kept = records.filter((r) => r.id !== record.id);
  records.splice(0, records.length, record, ...kept);
  records.splice(MAX_RECORDS);
}

// ---- Publishing a live clip -------------------------------------------------------------------------

// The accounts of the workspace's current project: all of them without a current project or when no
// account lists its projects; else those that list the current one.
export function projectAccounts(posting, currentId) {
  const accounts = (Array.isArray(posting?.accounts) ? posting.accounts : []).filter((a) => isObject(a) && isText(a.id));
  if (!currentId || !accounts.some((a) => Array.isArray(a.projectIds))) return accounts;
  return accounts.filter((a) => Array.isArray(a.projectIds) && a.projectIds.includes(currentId));
}

// The accounts a follow can publish to: the project's connected accounts of a platform the service
// publishes to.
export function tileAccounts(posting, currentId) {
  const available = isObject(posting?.available) ? posting.available : {};
  return projectAccounts(posting, currentId).filter((a) => a.connected === true && available[a.platform] === true);
}

// The accounts among `ids` that are still connected, in the order of `ids`.
export function connectedAccounts(posting, ids) {
  const accounts = (Array.isArray(posting?.accounts) ? posting.accounts : []).filter((a) => isObject(a) && a.connected === true);
  return (Array.isArray(ids) ? ids : []).map((id) => accounts.find((a) => a.id === id)).filter(Boolean);
}

export const canPublish = (record) => Boolean(record) && (record.status === 'pending' || record.status === 'failed');

// A progress event of a send that a card's panel started: its record becomes "publishing". True when it
// changed.
export function markPublishing(watch, progress) {
  if (!isObject(progress) || !isText(progress.projectId)) return false;
  const id = `${progress.projectId}#${progress.clipIndex}`;
  const record = watch.clips.find((r) => r.id === id);
  if (!record || !watch.publishOpened.has(id) || record.status === 'publishing') return false;
  record.status = 'publishing';
  return true;
}

// The posts a card's panel sent: the record is "published" when none failed, else "failed". True when it
// changed.
export function settlePublished(watch, recordId, posts) {
  watch.publishOpened.delete(recordId);
  const record = watch.clips.find((r) => r.id === recordId);
  if (!record || !Array.isArray(posts) || !posts.length) return false;
  record.status = posts.some((p) => isObject(p) && p.state === 'failed') ? 'failed' : 'published';
  return true;
}

// ---- Channels and clips ------------------------------------------------------------------------------

export function cleanChannels(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((c) => isObject(c) && isText(c.id) && isText(c.channel) && c.channel.trim() !== '');
}

export const isInProgress = (clip) => IN_PROGRESS.includes(clip.status);

function statusOf(watch, id) {
  if (!watch.status[id]) watch.status[id] = { state: null, title: null, messages: 0, kept: 0, notice: null };
  return watch.status[id];
}

function madeOf(watch, id) {
  if (!watch.made[id]) watch.made[id] = { inProgress: [], done: [] };
  return watch.made[id];
}

const newestFirst = (a, b) => {
  const x = Date.parse(a.triggeredAt);
  const y = Date.parse(b.triggeredAt);
  return (Number.isFinite(y) ? y : 0) - (Number.isFinite(x) ? x : 0);
};

function forgetRecords(watch, clipId, projectId, save) {
  const before = watch.clips.length;
  const kept = watch.clips.filter((r) => !((clipId && r.clipId === clipId) || (projectId && r.projectId === projectId)));
  if (kept.length !== before) {
    watch.clips.splice(0, watch.clips.length, ...kept);
    save();
  }
}

// Removes a made clip as "clip-removed" says.
export function removeMadeClip(watch, { clipId, channelId, projectId }, save) {
  const lists = channelId ? [watch.made[channelId]].filter(Boolean) : Object.values(watch.made);
  for (const made of lists) made.done = made.done.filter((c) => c.id !== clipId);
  forgetRecords(watch, clipId, projectId, save);
}

// Applies one message of the clipper. `effects`: now(), log(text), save() (the records), cloudSync().
export function applyLiveMessage(watch, message, effects) {
  const m = isObject(message) ? message : {};
  const id = m.channelId;
  switch (m.type) {
    case 'ready':
    case 'channels':
      if (Array.isArray(m.channels)) watch.channels = cleanChannels(m.channels);
      if (typeof m.suspended === 'boolean') watch.suspended = m.suspended;
      watch.started = true;
      break;
    case 'state':
      if (!isText(id)) break;
      statusOf(watch, id).state = m.state;
      statusOf(watch, id).code = m.state === 'error' && isText(m.code) ? m.code : null;
      if (m.title !== undefined) statusOf(watch, id).title = m.title;
      break;
    case 'stats':
      if (!isText(id)) break;
      statusOf(watch, id).messages = m.messages ?? 0;
      statusOf(watch, id).kept = m.kept ?? 0;
      break;
    case 'clip': {
      const clip = m.clip;
      if (!isObject(clip) || !isText(clip.id) || !isText(clip.channelId)) break;
      const made = madeOf(watch, clip.channelId);
      made.inProgress = made.inProgress.filter((c) => c.id !== clip.id);
      made.done = made.done.filter((c) => c.id !== clip.id);
      const list = isInProgress(clip) ? made.inProgress : made.done;
      list.push(clip);
      list.sort(newestFirst);
      break;
    }
    case 'clip-removed':
      removeMadeClip(watch, { clipId: m.clipId, channelId: isText(id) ? id : null, projectId: m.projectId }, effects.save);
      break;
    case 'passage':
      effects.log(`clip on live ${id} : passage ${m.durationSec} s en ${m.sinceTriggerMs} ms`);
      break;
    case 'skipped':
      if (isText(id) && m.reason !== 'ad') statusOf(watch, id).notice = m.reason;
      break;
    case 'failed':
      if (isText(id)) statusOf(watch, id).notice = 'failed';
      effects.log(`clip on live ${id} : échec ${m.stage} ${m.code}${m.detail ? ` · ${m.detail}` : ''}`);
      break;
    case 'clip-ready':
      if (isText(id)) statusOf(watch, id).notice = null;
      effects.cloudSync();
      if (isText(m.projectId)) {
        addRecord(watch.clips, recordOfClipReady(m, effects.now()));
        effects.save();
      }
      break;
    case 'exit':
      watch.started = false;
      watch.error = 'stopped';
      break;
    case 'error':
      if (!isText(id)) break;
      statusOf(watch, id).state = 'error';
      statusOf(watch, id).code = isText(m.code) ? m.code : null;
      break;
    default:
      return false;
  }
  return true;
}

// The state a channel row shows.
export function shownState(watch, channel) {
  let state;
  if (watch.suspended) state = 'suspended';
  else if (channel.state === 'paused' || channel.state === 'suspended') state = channel.state;
  else state = watch.status[channel.id]?.state ?? channel.state;
  return STATES.includes(state) ? state : 'idle';
}

// ---- The follow form ---------------------------------------------------------------------------------

const START_CODES = ['not_running', 'live_exited', 'live_spawn', 'live_missing', 'live_integrity', 'bad_command', 'stopped'];
const DISK_CODES = ['EPERM', 'EBUSY', 'EACCES', 'ENOSPC', 'EROFS', 'channels_save_failed'];
export const CAUSES = {
  live_missing: 'live.cause.live_missing',
  live_integrity: 'live.cause.live_integrity',
  live_spawn: 'live.cause.live_spawn',
  live_exited: 'live.cause.live_exited',
  stopped: 'live.cause.live_exited',
  live_slow: 'live.cause.live_slow',
  timeout: 'live.cause.live_slow',
};

export const errorText = (err) => (isText(err) ? err : err && isText(err.message) ? err.message : String(err));

// The code and detail a failed follow files, and whether it files a report.
export function followFailure(err) {
  const text = errorText(err);
  let code;
  let detail = null;
  if (/^[A-Za-z][A-Za-z0-9_]{0,59}$/.test(text)) {
    code = text;
    if (err && isText(err.detail)) detail = err.detail;
  } else {
    code = 'renderer_error';
    const name = err && isText(err.name) ? err.name : 'Error';
    detail = `${name}: ${text}`.slice(0, 300);
  }
  return { code, detail, report: code !== 'bad_channel' };
}

// The form's sentence (a catalogue key) and what shows beside it.
export function followSentence(code, causeText) {
  if (code === 'bad_channel') return { key: 'live.error.bad_channel', beside: '' };
  if (code === 'session_required') return { key: 'live.error.session', beside: '' };
  if (code === 'timeout' || code === 'live_slow') return { key: 'live.error.timeout', beside: `(${code})` };
  if (START_CODES.includes(code)) {
    const cause = CAUSES[code] ? causeText(CAUSES[code]) : '';
    return { key: 'live.error.engine', beside: cause ? `${cause} · ${code}` : code.slice(0, 40) };
  }
  if (DISK_CODES.includes(code)) return { key: 'live.error.disk', beside: `(${code})` };
  return { key: 'live.error.add', beside: `(${code})` };
}

// Why a followed channel is in error, in the form's words: its code's sentence, the generic one without a
// code, so the row never shows the bare state word.
export function channelErrorSentence(code, causeText) {
  return isText(code) && code ? followSentence(code, causeText) : { key: 'live.error.add', beside: '' };
}

// The engine box's cause for a start failure.
export function engineCause(code, causeText) {
  return CAUSES[code] ? causeText(CAUSES[code]) : String(code).slice(0, 40);
}

// ---- Links -------------------------------------------------------------------------------------------

export function platformOfLink(text) {
  let host;
  try {
    host = new URL(String(text).trim()).hostname.toLowerCase();
  } catch {
    return null;
  }
  host = host.replace(/^(www|m)\./, '');
  if (host === 'twitch.tv' || host.endsWith('.twitch.tv')) return 'twitch';
  if (host === 'kick.com') return 'kick';
  if (host === 'youtube.com' || host === 'youtu.be') return 'youtube';
  return null;
}

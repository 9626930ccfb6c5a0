// My videos' rules without the page: the rows of creations in progress (or stopped with nothing to show)
// and the ready items, newest first, worked out from the local library and the service's answer; the
// titles and addresses of entries and clips; what each card, running card and group shows and offers; the
// blocks of the list and their keys; the sorter's queue; the saved choices and the "+ Clips" references.
// Pure functions; texts come through the translator given.

export const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
export const textOf = (value) => (typeof value === 'string' ? value : '');
const isCount = (value) => typeof value === 'number' && Number.isFinite(value);

const GOING = ['rendering', 'queued'];
const STOPPED = ['failed', 'partial', 'cancelled'];

// A job works (or worked until the program stopped) on the entry.
export const isGoing = (entry) => GOING.includes(entry.status);

// The entry's clips whose status is "done", in file order.
export function finishedClips(entry) {
  return Array.isArray(entry.clips) ? entry.clips.filter((clip) => isObject(clip) && clip.status === 'done') : [];
}

// Clips asked for; 1 when the entry does not say.
export const askedClips = (entry) => (isCount(entry.clipsRequested) ? entry.clipsRequested : 1);

// The job ended before giving every clip asked for.
export const isShort = (entry) => STOPPED.includes(entry.status) && finishedClips(entry).length < askedClips(entry);

// The entry's date as an ISO 8601 text: when it was made, else when it last changed.
export const entryDate = (entry) => textOf(entry.createdAt) || textOf(entry.updatedAt);

export function sourcePathOf(entry) {
  if (typeof entry.source === 'string') return entry.source;
  if (isObject(entry.source) && typeof entry.source.path === 'string') return entry.source.path;
  return '';
}

// Finished clips with a file that the user has not kept yet, in file order.
export const unsortedClips = (entry) =>
  finishedClips(entry).filter((clip) => typeof clip.output === 'string' && clip.output !== '' && clip.kept !== true);

// Newest first, comparing the date texts as texts; equal dates keep their order.
const byDateDesc = (a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0);

export const siteVideos = (task) => (Array.isArray(task.videos) ? task.videos.filter(isObject) : []);

const isRunningTask = (task) => task.running === true && task.single !== true;

// entries: the local entries shown; service: the service's answer ({all, autos, more}) or null;
// filter: "running" or null. Returns {rows, ready}:
// - rows: {kind: "local", entry} for each running entry, then each stopped entry with no finished clip
//   (not under the filter "running"), then {kind: "site", task} for each running service creation;
// - ready: items {kind: "project", entry}, {kind: "batch", entries}, {kind: "site", task} and
//   {kind: "others", items: [{local: true, entry, clip} | {local: false, task, video}]}.
export function planLibrary(entries, service, filter) {
  const runningOnly = filter === 'running';
  const tasks = isObject(service) && Array.isArray(service.all) ? service.all.filter(isObject) : [];
  const groupEntries = entries.filter((entry) => !isGoing(entry) && finishedClips(entry).length > 0);

  const rows = entries.filter(isGoing).map((entry) => ({ kind: 'local', entry }));
  if (!runningOnly) {
    for (const entry of entries) {
      if (!isGoing(entry) && isShort(entry) && finishedClips(entry).length === 0) rows.push({ kind: 'local', entry });
    }
  }
  for (const task of tasks) if (isRunningTask(task)) rows.push({ kind: 'site', task });
  if (runningOnly) return { rows, ready: [] };

  const batchSize = new Map();
  for (const entry of groupEntries) {
    const batch = textOf(entry.batch);
    if (batch) batchSize.set(batch, (batchSize.get(batch) ?? 0) + 1);
  }
  const items = [];
  const batchesPlaced = new Set();
  for (const entry of groupEntries) {
    const batch = textOf(entry.batch);
    if (batch && batchSize.get(batch) > 1) {
      if (batchesPlaced.has(batch)) continue;
      batchesPlaced.add(batch);
      const members = groupEntries
        .filter((other) => textOf(other.batch) === batch)
        .map((other) => ({ date: entryDate(other), entry: other }))
        .sort(byDateDesc);
      items.push({ kind: 'batch', date: members[0].date, entries: members.map((m) => m.entry) });
      continue;
    }
    const finished = finishedClips(entry);
    const askedOne = !isCount(entry.clipsRequested) || entry.clipsRequested <= 1;
    if (askedOne && finished.length === 1) {
      items.push({ kind: 'single', date: entryDate(entry), single: { local: true, entry, clip: finished[0] } });
    } else {
      items.push({ kind: 'project', date: entryDate(entry), entry });
    }
  }
  for (const task of tasks) {
    if (isRunningTask(task)) continue;
    if (task.single === true) {
      for (const video of siteVideos(task)) {
        items.push({ kind: 'single', date: textOf(video.at) || textOf(task.at), single: { local: false, task, video } });
      }
    } else {
      items.push({ kind: 'site', date: textOf(task.at), task });
    }
  }
  items.sort(byDateDesc);

  // Each run of single items becomes one group, the local ones first.
  const ready = [];
  for (const item of items) {
    if (item.kind !== 'single') {
      ready.push(item);
      continue;
    }
    const last = ready[ready.length - 1];
    if (last && last.kind === 'others') last.items.push(item.single);
    else ready.push({ kind: 'others', date: item.date, items: [item.single] });
  }
  for (const item of ready) {
    if (item.kind === 'others') item.items = [...item.items.filter((s) => s.local), ...item.items.filter((s) => !s.local)];
  }
  return { rows, ready };
}

// The expiry of a clip: {days|hours|minutes, count, urgent}, or null when the text is not a date.
export function timeLeft(expiresAt, now) {
  if (typeof expiresAt !== 'string' || expiresAt === '') return null;
  const at = Date.parse(expiresAt);
  if (Number.isNaN(at)) return null;
  const ms = at - now;
  const HOUR = 3600000;
  const urgent = ms <= 24 * HOUR;
  if (ms >= 24 * HOUR) return { unit: 'days', count: Math.floor(ms / (24 * HOUR)), urgent };
  if (ms >= HOUR) return { unit: 'hours', count: Math.floor(ms / HOUR), urgent };
  return { unit: 'minutes', count: Math.max(1, Math.floor(ms / 60000)), urgent };
}

// ---- Names and addresses ----------------------------------------------------------------------------

// The entry's title, else its source file's name without its extension, else the composer's word for a
// video. t: the page's translator.
export function projectTitle(entry, t) {
  const title = textOf(entry && entry.title).trim();
  if (title) return title;
  const path = entry ? sourcePathOf(entry) : '';
  const name = path.split(/[\\/]/).pop().replace(/\.[A-Za-z0-9]{2,5}$/, '');
  return name || t('create:composer.video');
}

export function clipTitle(entry, clip, t) {
  const title = textOf(clip && clip.title).trim();
  return title || t('desktop:videos.clipTitle', { title: projectTitle(entry, t), n: clip ? clip.index : '' });
}

export const clipHref = (entry, clip) => `#edit/${encodeURIComponent(entry.id)}/${clip ? clip.index : ''}`;

// The address a video element plays a local media file from: through the media base the core gives, else
// the host's address of the file (fileSrc).
export function mediaUrl(path, info, fileSrc) {
  if (typeof path !== 'string' || path === '') return '';
  const base = info && typeof info.mediaBase === 'string' ? info.mediaBase : '';
  return base ? `${base}?p=${encodeURIComponent(path)}` : fileSrc(path);
}

// A re-exported clip keeps its file names: the entry's last change goes into the addresses of its files,
// so the web view never shows a picture or a video it kept from before.
export function versioned(address, entry) {
  const version = entry && typeof entry.updatedAt === 'string' ? entry.updatedAt : '';
  if (!address || !version) return address;
  return `${address}${address.includes('?') ? '&' : '?'}v=${encodeURIComponent(version)}`;
}

// A page of the service's site, shown in the site view.
export const siteHref = (path) => (typeof path === 'string' && path !== '' ? `#site/${encodeURIComponent(path)}` : '');

export const SORT_PATH = '/dashboard/videos/trier';

// The service's sorting page, for one job when its id is known.
export const sortPathOf = (jobId) =>
  typeof jobId === 'string' && jobId !== '' ? `${SORT_PATH}?jobId=${encodeURIComponent(jobId)}` : SORT_PATH;

// ---- Saved choices ----------------------------------------------------------------------------------

// The outputs saved to a file once; the last ones only, so the list never grows without end.
export const EXPORTED_KEEP = 500;

export const exportedOf = (saved) => new Set(Array.isArray(saved) ? saved.filter((p) => typeof p === 'string') : []);

// The saved list after one more save, that path last.
export function withExported(exported, path) {
  const list = [...exported].filter((p) => p !== path);
  list.push(path);
  return list.slice(-EXPORTED_KEEP);
}

// The entries of the library's answer that the page can show: objects with an id.
export const libraryEntries = (list) =>
  (Array.isArray(list) ? list : []).filter((entry) => isObject(entry) && typeof entry.id === 'string');

// The current service project's id, or null.
export const currentProjectOf = (data) =>
  isObject(data) && typeof data.currentId === 'string' && data.currentId ? data.currentId : null;

// Local projects of the current service project; without service data, all of them. saved: the saved map
// of local project to service project; a local project not in it belongs to the first service project.
export function inCurrentProject(entries, data, saved) {
  if (!isObject(data) || !Array.isArray(data.projects) || data.projects.length === 0) return entries;
  const first = isObject(data.projects[0]) ? data.projects[0].id : undefined;
  const map = isObject(saved) ? saved : {};
  return entries.filter((entry) => {
    const owner = Object.prototype.hasOwnProperty.call(map, entry.id) ? map[entry.id] : first;
    return owner === data.currentId;
  });
}

// ---- The page's job ---------------------------------------------------------------------------------

// The page's job works on the project. state: the page's state ({running, job}).
export const jobWorksOn = (state, projectId) => Boolean(state.running && state.job && state.job.projectId === projectId);

// Removing the last finished clip removes the whole project; under a job still working on it, that would
// delete the project's folder beneath the running pipeline.
export const keepsLastClip = (entry, index) =>
  isGoing(entry) && finishedClips(entry).every((clip) => clip.index === index);

// The clip of a fresh library answer that a save writes, with its entry; null without a file to save.
export function savedClipOf(list, projectId, index) {
  const entry = (Array.isArray(list) ? list : []).find((e) => isObject(e) && e.id === projectId);
  const clip = entry && Array.isArray(entry.clips) ? entry.clips.find((c) => isObject(c) && c.index === index) : null;
  if (!clip || typeof clip.output !== 'string' || clip.output === '') return null;
  return { entry, clip };
}

// The sorter's queue: the unsorted clips of the entries in the order of their ids; the clip clipIndex of
// the entry clipProjectId (the first id's when not given) first.
export function sortQueue(projects, projectIds, clipIndex, clipProjectId) {
  const ids = Array.isArray(projectIds) ? projectIds : [projectIds];
  const items = [];
  for (const id of ids) {
    const entry = projects.find((e) => e.id === id);
    if (!entry) continue;
    for (const clip of unsortedClips(entry)) items.push({ entry, clip });
  }
  if (clipIndex !== undefined && clipIndex !== null) {
    const owner = clipProjectId ?? ids[0];
    const at = items.findIndex((item) => item.clip.index === clipIndex && item.entry.id === owner);
    if (at > 0) items.unshift(...items.splice(at, 1));
  }
  return items;
}

// ---- Cards ------------------------------------------------------------------------------------------

export const EMOTIONS = { laugh: '😂', anger: '😠', joy: '😊', surprise: '😮', awkward: '😬', moving: '🥹', hype: '🔥' };

// The emoji of a known emotion, else null.
export const emotionMark = (emotion) =>
  typeof emotion === 'string' && Object.prototype.hasOwnProperty.call(EMOTIONS, emotion) ? EMOTIONS[emotion] : null;

// The expiry pill's words and urgency, or null without a date. tv: the translator of the "videos" texts.
export function expiryLabel(expiresAt, now, tv) {
  const left = timeLeft(expiresAt, now);
  if (!left) return null;
  const key = { days: 'runningJob.elapsedDays', hours: 'runningJob.elapsedHours', minutes: 'runningJob.elapsedMinutes' }[left.unit];
  return { text: tv('clipCard.keepLeft', { left: tv(key, { count: left.count }) }), urgent: left.urgent };
}

// A local clip's card: its key, title, link and file, whether it is new (never saved), its main action
// ("publish" once kept, else "sort"), its menu and whether its expiry shows (nothing deletes a kept clip).
// single: the card stands alone in "Autres créations", under the project's title and with "Relancer".
export function clipCardView(entry, clip, { exported, single }, t) {
  const output = typeof clip.output === 'string' ? clip.output : '';
  const kept = clip.kept === true;
  return {
    key: `clip:${entry.id}:${clip.index}`,
    title: single ? projectTitle(entry, t) : clipTitle(entry, clip, t),
    href: clipHref(entry, clip),
    output,
    isNew: output !== '' && !exported.has(output),
    main: kept ? 'publish' : 'sort',
    menu: single ? ['relaunch', 'delete'] : ['delete'],
    expiry: !kept,
  };
}

// A service video's card: its key, title, page and media, its main action ("sort" on the service's
// sorting page while not kept, else "publish"), the page that customizes it and whether its expiry shows
// (as for a local clip, a kept video is not deleted).
export function siteCardView(video) {
  const sort = video.kept === false;
  return {
    key: `video:${textOf(video.type)}:${textOf(video.id)}`,
    title: textOf(video.title),
    page: siteHref(video.href),
    thumb: textOf(video.thumb),
    src: textOf(video.src),
    isNew: video.isNew === true,
    main: sort ? 'sort' : 'publish',
    sortHref: sort ? siteHref(sortPathOf(video.jobId)) : '',
    customize: siteHref(textOf(video.customizeHref) || textOf(video.href)),
    expiry: video.kept !== true,
  };
}

// The first of the entries' finished clips with a picture, and its entry; null when none has one.
export function firstThumbClip(entries) {
  for (const entry of entries) {
    const clip = finishedClips(entry).find((c) => typeof c.thumbnail === 'string' && c.thumbnail);
    if (clip) return { entry, clip };
  }
  return null;
}

// ---- Running cards ----------------------------------------------------------------------------------

const ANALYSIS_STEPS = ['transcribe', 'select', 'frame'];

// What the running card of a local entry says. mine: the page's job works on it; job: the page's job
// ({step, ratio}) or null. step and progress are those the running card's figures take.
export function localRunState(entry, mine, job) {
  const finished = finishedClips(entry);
  const done = finished.length;
  const total = isCount(entry.clipsRequested) ? entry.clipsRequested : Math.max(done, 1);
  const going = isGoing(entry);
  const live = going && mine && isObject(job) ? job : null;
  const liveStep = live ? live.step : null;
  let step = null;
  if (liveStep === 'render' || done > 0) step = 'clips';
  else if (ANALYSIS_STEPS.includes(liveStep)) step = 'analysis';
  else if (liveStep === 'download') step = 'upload';
  let progress = null;
  if (step === 'clips') progress = { done, total };
  else if (live && isCount(live.ratio)) progress = live.ratio;
  const date = entryDate(entry);
  return {
    kind: entry.cleanup === true ? 'cleanup' : 'video',
    going,
    canStop: going && mine,
    step,
    progress,
    date,
    dated: Boolean(date) && !Number.isNaN(new Date(date).getTime()),
    ask: textOf(entry.prompt).trim(),
    thumb: firstThumbClip([entry]),
    failedKey: entry.status === 'cancelled' ? 'desktop:create.cancelled' : 'videos:runningJob.failed',
  };
}

// What the running card of a service creation says, from the service's run view. t: the page's
// translator (with has()).
export function siteRunView(task, t) {
  const run = task.run;
  const failed = run.failed === true;
  const kind = textOf(run.kind);
  const pct = Number(run.pct);
  let stuck = null;
  if (run.stuck === true) {
    const given = Array.isArray(run.stuckActions) ? run.stuckActions.filter(isObject) : [];
    const list = given.length ? given : [{ label: t('videos:runningJob.relaunch'), primary: true }];
    stuck = { body: textOf(run.stuckBody), actions: list.map((a) => ({ label: textOf(a.label), primary: a.primary === true })) };
  }
  return {
    kind: kind && t.has(`videos:runningJob.kind.${kind}`) ? t(`videos:runningJob.kind.${kind}`) : kind,
    title: textOf(run.title) || textOf(task.title),
    meta: textOf(run.meta),
    ask: textOf(run.ask).trim(),
    thumb: textOf(run.thumb),
    tall: run.tall === true,
    going: !failed,
    phrase: textOf(run.phrase),
    pct: run.pct !== null && run.pct !== undefined && run.pct !== '' && Number.isFinite(pct) ? pct : null,
    left: textOf(run.left),
    failedText: textOf(run.error) || t('videos:runningJob.failed'),
    noCharge: run.noCharge === true,
    canCancel: !failed,
    canRelaunch: run.canRelaunch === true,
    stuck,
  };
}

// ---- Groups -----------------------------------------------------------------------------------------

const MORE_FROM = ['done', 'partial'];

// A local project's group: its clips, the count to sort, its date, and whether it offers "Relancer" (the
// job stopped short) and "+ Clips" (the service allows more of a project that gave clips).
export function projectGroupView(entry) {
  const clips = finishedClips(entry);
  return {
    ids: [entry.id],
    clips,
    unsorted: unsortedClips(entry).length,
    date: entryDate(entry),
    relaunch: isShort(entry),
    more: entry.canMore === true && clips.length > 0 && MORE_FROM.includes(entry.status),
  };
}

// A batch's group: its entries' ids, the count of their clips and of those to sort, the newest's date.
export function batchGroupView(entries) {
  return {
    ids: entries.map((entry) => entry.id),
    clipCount: entries.reduce((sum, entry) => sum + finishedClips(entry).length, 0),
    unsorted: entries.reduce((sum, entry) => sum + unsortedClips(entry).length, 0),
    date: entryDate(entries[0]),
  };
}

// The ids of the local entries of "Autres créations", which its sorter goes through.
export const localIdsOf = (items) => items.filter((item) => item.local).map((item) => item.entry.id);

// A service creation: "run" (its running card and videos) with a running view; "line" (one line) while it
// runs or without videos; otherwise "group", with the clips it gave short of those asked, its videos still
// to sort and the job they belong to, and "Relancer" when it failed.
export function siteTaskView(task) {
  const videos = siteVideos(task);
  const base = { videos, page: siteHref(task.href), failed: task.failed === true };
  if (isObject(task.run)) return { ...base, layout: 'run' };
  if (task.running === true || videos.length === 0) return { ...base, layout: 'line' };
  const short = isObject(task.clipsShort) ? task.clipsShort : null;
  const delivered = short ? Number(short.delivered) : NaN;
  const asked = short ? Number(short.asked) : NaN;
  const unsorted = videos.filter((video) => video.kept === false && video.type !== 'pub');
  return {
    ...base,
    layout: 'group',
    short: Number.isFinite(delivered) && Number.isFinite(asked) && asked > delivered ? { delivered, asked } : null,
    unsorted: unsorted.length,
    sortJobId: unsorted.length > 0 ? textOf(unsorted[0].jobId) || textOf(task.id) : '',
  };
}

// The service's automations shown: none under the filter "running".
export const libraryAutos = (service, filter) =>
  filter !== 'running' && isObject(service) && Array.isArray(service.autos) ? service.autos.filter(isObject) : [];

export const isActiveAuto = (auto) => auto.active === true || auto.status === 'active';

// The id the host's automation command takes.
export const automationId = (auto) => textOf(auto.id).replace(/^auto:/, '');

// ---- The list ---------------------------------------------------------------------------------------

// The key, or the key with the first suffix "#2", "#3"… that taken() does not hold.
export function uniqueKey(key, taken) {
  let unique = key;
  for (let n = 2; taken(unique); n += 1) unique = `${key}#${n}`;
  return unique;
}

// The blocks of the list from planLibrary's rows and ready items, in order, each {key, row | item} with a
// key that stays the same from one draw to the next and is unique within the draw.
export function libraryBlocks({ rows, ready }) {
  const keys = new Set();
  const blocks = [];
  const add = (key, what) => {
    const unique = uniqueKey(key, (k) => keys.has(k));
    keys.add(unique);
    blocks.push({ key: unique, ...what });
  };
  for (const row of rows) {
    if (row.kind === 'local') add(`run:${row.entry.id}`, { row });
    else add(`site:${textOf(row.task.id)}`, { row });
  }
  for (const item of ready) {
    if (item.kind === 'project') add(`project:${item.entry.id}`, { item });
    else if (item.kind === 'batch') add(`batch:${textOf(item.entries[0].batch)}`, { item });
    else if (item.kind === 'others') add('others', { item });
    else add(`site:${textOf(item.task.id)}`, { item });
  }
  return blocks;
}

// The line of an empty list, under the filter given.
export const emptyKey = (filter) => (filter === 'running' ? 'videos:jobs.emptyRunning' : 'videos:jobs.empty');

// ---- "+ Clips" ----------------------------------------------------------------------------------------

export const MAX_REFERENCES = 3;
export const REFERENCE_TYPES = ['image/jpeg', 'image/png', 'image/webp'];

// "+ Clips" offers reference pictures for an entry made from a service project, when the service takes them.
export const offersReferences = (entry, data) =>
  Boolean(entry && textOf(entry.siteProject)) && isObject(data) && data.references === true;

// The picked files after a choice: pictures of the kinds the service reads, up to MAX_REFERENCES in all.
export function pickReferences(picked, files) {
  const out = [...picked];
  for (const file of files) if (out.length < MAX_REFERENCES && REFERENCE_TYPES.includes(file.type)) out.push(file);
  return out;
}

// The sections of a "+ Clips" request: the whole video with the references sent, or none.
export const referenceSections = (ids) =>
  ids.length ? [{ from: 1, to: null, referenceIds: ids.slice(0, MAX_REFERENCES) }] : undefined;

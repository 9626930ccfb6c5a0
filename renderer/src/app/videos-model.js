// What My videos draws, worked out from the local library and the service's answer: the rows of creations
// in progress (or stopped with nothing to show) and the list of ready items, newest first. Pure functions.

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

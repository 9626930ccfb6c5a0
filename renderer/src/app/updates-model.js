// The rules of the update screens that need no page: the timings, the work that a restart would lose or
// that the background download must leave the network to, the progress percent and the status sentence.

export const PREFETCH_AFTER_MS = 90000;
export const TICK_EVERY_MS = 60 * 60 * 1000;
export const FOCUS_GAP_MS = 10 * 60 * 1000;
export const RETRY_EVERY_MS = 15000;

export const NARROW_BELOW_PX = 640;

// `work` holds what each screen reports: job, editorOpen, editsWaiting, liveMaking, livePublishing,
// postSending, cloudSending, adminDownload, channelWatching (a missing member counts as idle).
export function workRestartWouldLose(work) {
  return Boolean(
    work.job ||
      work.editorOpen ||
      work.editsWaiting ||
      work.liveMaking ||
      work.livePublishing ||
      work.postSending ||
      work.cloudSending ||
      work.adminDownload,
  );
}

export function workBlocksDownload(work) {
  return workRestartWouldLose(work) || Boolean(work.channelWatching);
}

// The percent an "update:progress" event shows: whole, at most 100, 0 without a known total.
export function progressPercent(event) {
  if (event && event.stage === 'installing') return 100;
  const total = event ? event.total : null;
  const downloaded = event && Number.isFinite(event.downloaded) ? event.downloaded : 0;
  if (!Number.isFinite(total) || total === 0) return 0;
  return Math.min(100, Math.round((downloaded * 100) / total));
}

export const isAvailable = (info) => Boolean(info && info.available);

// The status line without a message: { sentence, icon, alert, versions } or null when it stays empty.
// `t` looks texts up; `current` is the running version (from the check or the application information).
export function statusLine(update, current, t) {
  const { info, error } = update;
  const available = isAvailable(info);
  let sentence = null;
  let kind = null;
  if (info && info.configured === false) {
    sentence = t('desktop:update.unavailable', { version: current ?? '' });
    kind = 'unavailable';
  } else if (error && available) {
    sentence = t('desktop:update.manual');
    kind = 'manual';
  } else if (info && info.error) {
    sentence = t('desktop:update.failed');
    kind = 'failed';
  } else if (available) {
    sentence = t('desktop:update.available', { version: info.version, current: current ?? '' });
    kind = 'available';
  } else if (current) {
    sentence = t('desktop:update.current', { version: current });
    kind = 'current';
  }
  if (!sentence) return null;
  const alert = kind === 'unavailable' || kind === 'manual' || kind === 'failed';
  const icon = alert ? 'info' : kind === 'available' ? 'download' : 'check';
  const versions = kind === 'available' && current ? `${current} → ${info.version}` : current ?? '';
  const notes = available && typeof info.notes === 'string' ? info.notes : '';
  const tooltip = available && notes ? `${sentence}\n\n${notes}` : sentence;
  return { sentence, icon, alert, versions, tooltip };
}

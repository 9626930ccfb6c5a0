// The card of a job in progress: its class names and the wording of what the job is doing, how far it is,
// how long it still needs and whether it looks stuck. Every function takes the caller's translator bound
// to the "videos" texts.

export const classes = {
  RUN_BOX: 'run-box',
  RUN_BODY: 'run-body',
  RUN_HEAD: 'run-head',
  RUN_THUMB: 'run-thumb',
  RUN_THUMB_TALL: 'run-thumb run-thumb-tall',
  RUN_THUMB_WIDE: 'run-thumb run-thumb-wide',
  RUN_THUMB_IMG: 'run-thumb-img',
  RUN_THUMB_WAIT: 'run-thumb-wait',
  RUN_TEXT: 'run-text',
  RUN_TITLE_ROW: 'run-title-row',
  RUN_KIND: 'run-kind',
  RUN_TITLE: 'run-title',
  RUN_META: 'run-meta meta',
  RUN_ACTIONS: 'run-actions',
  RUN_DANGER: 'run-danger btn-ghost',
  RUN_ASK: 'run-ask',
  RUN_FAILED: 'run-failed',
  RUN_FAILED_BOX: 'run-failed-box',
  RUN_FAILED_ICON: 'run-failed-icon',
  RUN_FAILED_NOTE: 'run-failed-note',
  RUN_STATE: 'run-state',
  RUN_LINE: 'run-line',
  RUN_PHRASE: 'run-phrase',
  RUN_PERCENT: 'run-percent',
  RUN_LEFT: 'run-left',
  RUN_BAR: 'run-bar',
  RUN_FILL: 'run-fill',
  RUN_STUCK: 'run-stuck',
  RUN_STUCK_TITLE: 'run-stuck-title',
  RUN_STUCK_BODY: 'run-stuck-body',
  RUN_STUCK_ACTIONS: 'run-stuck-actions',
};

const MONTAGE_STEPS = ['clips', 'render', 'editing'];
const LEFT_FROM_PERCENT = 8;
const LEFT_AFTER_MS = 20000;
const STUCK_AFTER_MS = 3600000;

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const isObject = (v) => v !== null && typeof v === 'object';
const hasTotal = (v) => isObject(v) && v.total !== undefined && v.total !== null;
const clampPercent = (v) => Math.min(100, Math.max(0, v));

// A time given as milliseconds or as a date text, or null.
const timeOf = (value) => {
  if (isNumber(value)) return value;
  if (typeof value === 'string' && value) {
    const ms = Date.parse(value);
    return Number.isNaN(ms) ? null : ms;
  }
  return null;
};

export function runPhrase(t, kind, step, counts) {
  if (kind === 'ad') {
    if (step === 'assets') return t('runningJob.phrase.adMedia');
    if (step === 'voice') return t('runningJob.phrase.adVoice');
    if (step === 'render' || step === 'edit') return t('runningJob.phrase.adEdit');
    return t('runningJob.phrase.adScript');
  }
  if (step === 'upload') return t('runningJob.phrase.upload');
  if (step === 'analysis') return t(kind === 'cleanup' ? 'runningJob.phrase.cleanup' : 'runningJob.phrase.analysis');
  if (MONTAGE_STEPS.includes(step)) {
    return hasTotal(counts)
      ? t('runningJob.phrase.clipsCount', { done: counts.done ?? 0, total: counts.total })
      : t('runningJob.phrase.clips');
  }
  return t('runningJob.phrase.preparing');
}

function clipCounts(job, counts) {
  if (isObject(job.phase) && job.phase.clipsTotal !== undefined && job.phase.clipsTotal !== null) {
    return { done: job.phase.clipsReady ?? 0, total: job.phase.clipsTotal };
  }
  if (hasTotal(counts)) return counts;
  if (hasTotal(job.stage)) return { done: job.stage.done ?? 0, total: job.stage.total };
  return null;
}

function percentOf(job, montage, clips) {
  if (isObject(job.phase) && isNumber(job.phase.ratio)) return clampPercent(job.phase.ratio * 100);
  if (montage && clips) {
    const done = Number(clips.done);
    const total = Number(clips.total);
    // With no clips to make there is no share to show.
    if (!isNumber(done) || !isNumber(total) || total <= 0) return null;
    return Math.min(99, ((done + (done < total ? 0.25 : 0)) / total) * 100);
  }
  if (isNumber(job.progressRatio)) return clampPercent(job.progressRatio * 100);
  if (isNumber(job.progress)) return clampPercent(job.progress * 100);
  return null;
}

export function runFigures(job, t, now) {
  const step = (isObject(job.stage) && job.stage.key) || job.step || null;
  const counts = isObject(job.progress) ? job.progress : null;
  const montage = (job.kind === 'video' || job.kind === 'cleanup') && MONTAGE_STEPS.includes(step);
  const clips = clipCounts(job, counts);
  const pct = percentOf(job, montage, clips);

  const began = timeOf(job.startedAt) ?? timeOf(job.createdAt);
  const since = timeOf(job.stepStartedAt) ?? (isObject(job.stage) ? timeOf(job.stage.startedAt) : null) ?? began;
  const clockStart = montage && clips ? since : began;
  const known = isNumber(now);

  let timeLeft = '';
  if (known && pct !== null && pct >= LEFT_FROM_PERCENT && pct < 100 && clockStart !== null) {
    const elapsed = now - clockStart;
    if (elapsed > LEFT_AFTER_MS) {
      const secondsLeft = ((elapsed / 1000) * (100 - pct)) / pct;
      timeLeft =
        secondsLeft < 60 ? t('runningJob.lessThanMinute') : t('runningJob.minutesLeft', { count: Math.round(secondsLeft / 60) });
    }
  }

  const failed = job.status === 'failed';
  const stalled = job.stalled === true;
  const stuck = !failed && stalled && known && since !== null && now - since > STUCK_AFTER_MS;
  let left = timeLeft;
  if (stuck) left = '';
  else if (stalled) left = t('runningJob.slow');

  return {
    phrase: runPhrase(t, job.kind, step, clips),
    pct,
    left,
    stuck,
    total: counts && counts.total !== undefined ? counts.total : null,
  };
}

const two = (n) => String(n).padStart(2, '0');

// `formatters.date` formats a Date as day and short month; hours and minutes are written on two digits.
export function launchedOn(t, formatters, iso) {
  const when = new Date(iso);
  const date = formatters && formatters.date ? formatters.date.format(when) : when.toLocaleDateString();
  return t('runningJob.launchedOn', { date, time: `${two(when.getHours())}:${two(when.getMinutes())}` });
}

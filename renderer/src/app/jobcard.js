// The job card under the composer: the one clip job this page started, its step, progress, notes, and at
// the end the link to My videos or the failure with its cause, a retry and a cleaned-up report for the
// support. Also the page's listener of job messages, which feeds the card, My videos and the clip editor.
import { extensionOf } from './composer-model.js';
import { notDrawnText } from './not-drawn.js';

const MAX_LINES = 60;
const REPORT_LINES = 30;
const QUOTE_CHARS = 60;

// The cause shown when a failure comes without a code the page can trust (none, or not a code at all). A
// code of its own that has no sentence is told in the neutral words of "unknown", never as the step's.
export const STEP_FALLBACK = Object.freeze({
  prepare: 'prepare_failed',
  download: 'link_unavailable',
  transcribe: 'transcribe_failed',
  select: 'selection_failed',
  frame: 'render_failed',
  render: 'render_failed',
});

// Link refusals worded by the service's own sentences.
const LINK_ERRORS = Object.freeze({
  link_refused: 'videos:videoPage.importRefused',
  link_not_video: 'videos:videoPage.importNotVideo',
  link_inaccessible: 'videos:videoPage.importInaccessible',
  link_unavailable: 'videos:videoPage.importUnavailable',
});

// Failures of the video library (library.json and its lock), not of the step the job was at: the card's
// stage line then names no step, so that it does not blame the video or the editing.
const LIBRARY_ERRORS = new Set(['library_unreadable', 'library_locked', 'library_unwritable']);

// A failure's code as the page trusts it: lower-case letters and "_" only, else "unknown". Rejections of
// the core are plain texts; anything else (a French sentence, an error object) is not a code.
export function knownError(value) {
  const text = value instanceof Error ? value.message : typeof value === 'string' ? value : '';
  return /^[a-z_]+$/.test(text) ? text : 'unknown';
}

// Removes from a report what identifies the user: addresses, paths into a user folder, e-mail addresses.
export function maskReport(text) {
  return String(text ?? '')
    .replace(/[a-z][a-z0-9+.-]*:\/\/[^\s"'<>]*/gi, '[lien]')
    .replace(/(?:[a-z]:)?[\\/](?:users|home|documents and settings)[\\/][^\\/\r\n"'<>|]+/gi, '~')
    .replace(/[a-z0-9._%+-]+@[a-z0-9-]+(?:\.[a-z0-9-]+)*\.[a-z]{2,}/gi, '[e-mail]');
}

// The library that could not be read, set aside under another name, and a new one begun.
export const librarySetAsideText = (t, message) => t('desktop:create.librarySetAside', { file: String(message.file ?? '') });

export const newJobRecord = (request = null) => ({
  outcome: null,
  notes: [],
  step: 'prepare',
  ratio: 0,
  request,
  report: null,
  lines: [],
  code: null,
  // Whether the user chose the number of clips: only then can fewer be "fewer than asked".
  countChosen: false,
  // While the job waits for the library: the stage line shown before the wait, which the wait's sentence follows.
  waitingFrom: null,
});

export function installJobs(shell) {
  const { $, state, host, t, log } = shell;
  const win = () => $('view-creer').ownerDocument.defaultView;
  const jobs = { job: newJobRecord() };

  function stepName(step) {
    const key = `desktop:step.${step}`;
    return t.has(key) ? t(key) : t('desktop:step.prepare');
  }

  function errorText(code, retryAfter) {
    const key = LINK_ERRORS[code] ?? `desktop:error.${code}`;
    let text = t.has(key) ? t(key) : t('desktop:error.unknown');
    const wait = retryAfter === null || retryAfter === undefined || retryAfter === '' ? NaN : Number(retryAfter);
    if (Number.isFinite(wait) && wait >= 0) {
      text += ` ${t('desktop:error.retryIn', { minutes: Math.max(1, Math.ceil(wait / 60)) })}`;
    }
    return text;
  }

  function resetCopy() {
    const button = $('job-copy');
    button.innerHTML = `${shell.icon('copy')}<span>${shell.escapeHtml(t('desktop:create.copyDetail'))}</span>`;
    button.removeAttribute('aria-label');
  }

  // Shows the card and sets only the fields given.
  function showJob(fields = {}) {
    $('job').hidden = false;
    if ('title' in fields) $('job-title').textContent = fields.title ?? '';
    if ('stage' in fields) $('job-stage').textContent = fields.stage ?? '';
    if (typeof fields.ratio === 'number' && Number.isFinite(fields.ratio)) {
      $('job-bar').style.width = `${Math.max(4, Math.round(fields.ratio * 100))}%`;
    }
    if ('error' in fields) $('job-error').textContent = fields.error ?? '';
    if ('notes' in fields) $('job-notes').textContent = fields.notes ?? '';
    if ('done' in fields) $('job-see').hidden = !fields.done;
    if ('failed' in fields) {
      $('job-failed').hidden = !fields.failed;
      $('job-copied').textContent = '';
      resetCopy();
    }
  }

  function setRunning(running) {
    state.running = Boolean(running);
    const run = $('run');
    if (state.running) run.setAttribute('aria-busy', 'true');
    else run.removeAttribute('aria-busy');
    $('cancel').hidden = !state.running;
    $('pick').disabled = state.running;
    $('ask').disabled = state.running;
    if (state.running) state.briefOpen = false;
    shell.composer.renderComposer();
    // A clip re-export that waited for this job may go now.
    if (!state.running) shell.editor?.jobEnded?.();
  }

  function addNote(text) {
    const { job } = jobs;
    if (!job.notes.includes(text)) job.notes.push(text);
    showJob({ notes: job.notes.join(' ') });
  }

  function failJob(code, extra = {}) {
    const { job } = jobs;
    job.outcome = 'failed';
    job.waitingFrom = null;
    const known = knownError(code);
    const cause = known === 'unknown' ? (STEP_FALLBACK[job.step] ?? 'unknown') : known;
    job.code = known;
    if (extra && extra.report !== undefined && extra.report !== null && extra.report !== '') job.report = String(extra.report);
    showJob({
      stage: LIBRARY_ERRORS.has(known) ? t('desktop:create.failed') : t('desktop:create.failedAt', { step: stepName(job.step) }),
      error: errorText(cause, extra ? extra.retryAfter : undefined),
      done: false,
      failed: Boolean(job.request),
    });
  }

  function sourceLine() {
    const attachment = jobs.job.request && jobs.job.request.attachment;
    if (attachment && attachment.kind === 'link') return `lien ${win().CORE.links.linkSource(attachment.url)}`;
    const path = attachment && attachment.kind === 'file' ? attachment.path : state.job && state.job.sourcePath;
    return `fichier .${extensionOf(path)}`;
  }

  // The text copied for the support: a head, then the failure's report or the last diagnostic lines.
  function failureReport() {
    const { job } = jobs;
    const info = state.info || {};
    const head = [
      `code: ${job.code || 'unknown'}`,
      `step: ${job.step}`,
      `version: ${info.version || '?'}`,
      `os: ${info.platform || win().navigator.platform || '?'}`,
      `date: ${new Date().toISOString()}`,
      `source: ${sourceLine()}`,
    ];
    const body = job.report ? [job.report] : job.lines.slice(-REPORT_LINES);
    return maskReport([...head, '', ...body].join('\n'));
  }

  async function copyReport() {
    const button = $('job-copy');
    const status = $('job-copied');
    try {
      await win().navigator.clipboard.writeText(failureReport());
      const text = t('desktop:create.detailCopied');
      button.innerHTML = `${shell.icon('check')}<span>${shell.escapeHtml(text)}</span>`;
      button.setAttribute('aria-label', text);
      status.textContent = text;
    } catch {
      status.textContent = t('desktop:error.unknown');
    }
  }

  function retry() {
    const { request } = jobs.job;
    if (!request || state.running) return;
    shell.composer.restoreRequest(request);
  }

  const keepLine = (line) => {
    const { lines } = jobs.job;
    lines.push(line);
    if (lines.length > MAX_LINES) lines.splice(0, lines.length - MAX_LINES);
  };
  const text = (v) => (typeof v === 'string' ? v : null);

  // The stage line, followed while the job waits for the library by the sentence that says so.
  function showStage(stage) {
    const { job } = jobs;
    if (job.waitingFrom === null) showJob({ stage });
    else {
      job.waitingFrom = stage;
      showJob({ stage: `${stage} · ${t('desktop:create.libraryWait')}` });
    }
  }

  function onLibraryWait(message) {
    const { job } = jobs;
    if (message.waiting === true && job.waitingFrom === null) {
      job.waitingFrom = $('job-stage').textContent;
      showStage(job.waitingFrom);
    } else if (message.waiting === false && job.waitingFrom !== null) {
      const stage = job.waitingFrom;
      job.waitingFrom = null;
      showJob({ stage });
    }
  }

  function onStage(message) {
    const { job } = jobs;
    if (text(message.step)) job.step = message.step;
    const ratio = typeof message.ratio === 'number' && Number.isFinite(message.ratio) ? message.ratio : null;
    if (ratio !== null) job.ratio = ratio;
    const key = `desktop:step.${job.step}`;
    let stage = t.has(key) ? t(key) : '…';
    if (message.clipIndex !== undefined && message.clipIndex !== null) {
      stage += ` · ${t('desktop:create.clipOf', { n: message.clipIndex })}`;
    }
    showJob({ ratio: ratio ?? 0 });
    showStage(stage);
  }

  function onNotice(message) {
    switch (message.code) {
      case 'no_speech':
        addNote(t('desktop:create.noSpeech'));
        break;
      case 'speech_unread':
        addNote(t('desktop:create.speechUnread'));
        break;
      case 'speech_unavailable':
        addNote(t('desktop:create.noSpeechEngine'));
        break;
      case 'framing_unavailable':
        addNote(t('desktop:create.noFraming'));
        break;
      case 'library_set_aside':
        addNote(librarySetAsideText(t, message));
        break;
      case 'library_wait':
        onLibraryWait(message);
        break;
      case 'not_drawn':
        addNote(notDrawnText(t, shell.locale, message.members));
        break;
      case 'fewer_clips':
        if (!jobs.job || jobs.job.countChosen !== true) break;
        if (message.reason === 'no_room') addNote(t('desktop:create.fewerNoRoom'));
        else if (message.reason === 'few_moments') addNote(t('desktop:create.fewerFewMoments'));
        break;
      case 'quote_not_found': {
        const query = Array.from(String(message.query ?? '')).slice(0, QUOTE_CHARS).join('');
        addNote(`${t('desktop:create.quoteNotFound')} : « ${query} »`);
        break;
      }
      case 'source_damaged':
        addNote(t('desktop:error.source_damaged'));
        break;
      case 'clip_shortened':
        addNote(t(message.by === 'sound' ? 'desktop:create.shortSound' : 'desktop:create.shortPicture'));
        break;
      case 'wallet_required':
        addNote(t('desktop:create.noAiImages'));
        shell.bar?.flagGauge?.();
        break;
      default:
        break;
    }
  }

  function onDone(message) {
    const { job } = jobs;
    job.waitingFrom = null;
    if (message.cancelled === true) {
      job.outcome = 'cancelled';
      return;
    }
    const made = Array.isArray(message.clips) ? message.clips.length : 0;
    const status = ['done', 'partial', 'failed'].includes(message.status) ? message.status : null;
    job.outcome = status ?? (message.code === 0 ? 'done' : 'failed');
    if (job.outcome === 'failed' && made === 0) {
      failJob(text(message.error) ?? message.reason, { report: message.report });
      return;
    }
    let stage = t('desktop:create.failed');
    if (job.outcome === 'done') stage = t('desktop:create.ready');
    else if (job.outcome === 'partial') {
      const asked = typeof message.clipsRequested === 'number' ? message.clipsRequested : made;
      stage = t('desktop:create.partial', { made, asked });
    }
    const fields = { stage, error: null, done: made > 0, failed: false };
    if (made > 0) fields.ratio = 1;
    showJob(fields);
    if (made > 0) {
      shell.cloud?.syncCloud?.();
      shell.composer.clearSource();
      $('ask').value = '';
      shell.composer.renderComposer();
    }
  }

  function onError(message) {
    const { job } = jobs;
    const line = `erreur ${message.code ?? ''} : ${message.message ?? ''}`;
    log(line);
    if (text(message.stage)) job.step = message.stage;
    if (text(message.message)) keepLine(line);
    failJob(message.code, { retryAfter: message.retryAfter, report: message.report });
    if (message.code === 'session_required') shell.session.refreshSession(true);
  }

  function onExit() {
    const { job } = jobs;
    job.waitingFrom = null;
    if (job.outcome === 'cancelled') {
      showJob({ stage: t('desktop:create.cancelled'), error: null, done: false, failed: false });
    } else if (!job.outcome) {
      failJob('unknown');
    }
    shell.composer.finishJob();
  }

  const REFRESHING = ['stage', 'done', 'error', 'exit', 'clip-failed'];

  function onJobMessage(message) {
    if (message === null || typeof message !== 'object' || typeof message.type !== 'string') return;
    if (REFRESHING.includes(message.type)) shell.videos.refreshLibrarySoon?.();
    // A clip re-export of the editor takes the events while it runs.
    if (shell.editor?.takesJobEvents?.()) {
      shell.editor.onJobMessage?.(message);
      return;
    }
    switch (message.type) {
      case 'stage':
        onStage(message);
        break;
      case 'notice':
        onNotice(message);
        break;
      case 'clip-failed':
        addNote(t('desktop:create.clipFailed', { n: message.clipIndex }));
        break;
      case 'done':
        onDone(message);
        break;
      case 'error':
        onError(message);
        break;
      case 'exit':
        onExit();
        break;
      case 'stderr':
        log(`stderr : ${message.line ?? ''}`);
        keepLine(String(message.line ?? ''));
        break;
      case 'raw':
        log(String(message.line ?? ''));
        break;
      default:
        break;
    }
  }

  let wired = false;
  function wireJobMessages() {
    if (wired) return;
    wired = true;
    host.onJobMessage((message) => {
      try {
        onJobMessage(message);
      } catch (err) {
        log(`job : ${err && err.message ? err.message : err}`);
      }
    });
  }

  function markup() {
    const { escapeHtml: esc } = shell;
    const R = win().CORE.running;
    return (
      `<section id="job" class="${R.RUN_BOX} job-card" hidden>` +
      `<div class="${R.RUN_BODY}">` +
      `<p id="job-title" class="${R.RUN_TITLE}" dir="auto"></p>` +
      `<p id="job-stage" class="${R.RUN_PHRASE}" aria-live="polite"></p>` +
      `<div class="${R.RUN_BAR}"><div id="job-bar" class="${R.RUN_FILL}" style="width: 4%"></div></div>` +
      `<p id="job-error" class="${R.RUN_FAILED} job-line" role="alert"></p>` +
      `<p id="job-notes" class="meta job-line"></p>` +
      `<a id="job-see" href="#videos" class="btn-soft job-see" hidden>${esc(t('desktop:create.see'))}</a>` +
      `<div id="job-failed" class="${R.RUN_ACTIONS}" hidden>` +
      `<button id="job-retry" type="button" class="btn-soft">${shell.icon('refresh')}<span>${esc(t('desktop:create.retry'))}</span></button>` +
      `<button id="job-copy" type="button" class="btn-ghost"></button>` +
      `</div>` +
      `<p id="job-copied" class="meta job-line" role="status"></p>` +
      `</div></section>`
    );
  }

  // Wires the card's buttons once its markup is in the page.
  function wireCard() {
    resetCopy();
    $('job-copy').addEventListener('click', () => {
      copyReport();
    });
    $('job-retry').addEventListener('click', retry);
  }

  Object.assign(jobs, {
    showJob,
    setRunning,
    addNote,
    failJob,
    failureReport,
    errorText,
    knownError,
    stepName,
    wireJobMessages,
    markup,
    wireCard,
    reset(request) {
      jobs.job = newJobRecord(request);
      return jobs.job;
    },
  });
  shell.jobs = jobs;
  return jobs;
}

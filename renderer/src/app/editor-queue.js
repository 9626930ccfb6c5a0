// The clip editor's re-export queue: each accepted draft waits here until the editor is left (or a download
// or publish asks for it), then runs as a clip job in edit mode, one at a time and never beside another
// clip job. The job's events come here while it runs. A draft whose re-export failed or was cancelled is
// kept aside, so a later download or publish tries it again rather than delivering the old video.
import { clipCaptions, correctedWords } from '../editor/words.js';

const errorTextOf = (err) => (err && err.message ? err.message : String(err));
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const listOf = (v) => (Array.isArray(v) ? v : []);

// Where the export finds the sound effects a draft places ({track key: address}): an account sound's
// address (the service's link to its file) under "user-sound:" + its id. A music track's key is its file's
// path already. Sounds the account no longer lists are left out (the export says so).
export function soundFiles(draft, sounds) {
  const files = {};
  for (const s of listOf(draft.sfx)) {
    if (!s || typeof s.userSoundId !== 'string') continue;
    const sound = listOf(sounds).find((x) => x && x.id === s.userSoundId);
    if (sound && typeof sound.url === 'string' && sound.url) files[`user-sound:${s.userSoundId}`] = sound.url;
  }
  return files;
}

// The "edit" member of the job request. `run` is the clip: {projectId, index, sourcePath, startSec, endSec,
// href, sounds (the account's sounds known when the editor opened, or null)}. The cut counts as unchanged when its ends are within 0.01 s of the stored ones; only then are the
// corrected words sent, as captions in the clip's own time like the ones its description stores.
export function editRequest(run, draft, words) {
  const segments = draft.segments;
  const first = segments[0];
  const last = segments[segments.length - 1];
  const unchanged = Math.abs(first.start - run.startSec) <= 0.01 && Math.abs(last.end - run.endSec) <= 0.01;
  const edit = unchanged ? { startSec: run.startSec, endSec: run.endSec } : { startSec: first.start, endSec: last.end };
  if (unchanged) edit.captions = clipCaptions(correctedWords(words, draft), segments);
  edit.layers = Array.isArray(draft.layers) ? draft.layers : [];
  edit.sfx = Array.isArray(draft.sfx) ? draft.sfx : [];
  edit.subtitles = draft.subtitles ?? null;
  if ('titles' in draft) edit.titles = draft.titles;
  if ('anchor' in draft) edit.anchor = draft.anchor;
  edit.draft = draft;
  const files = soundFiles(draft, run.sounds);
  if (Object.keys(files).length) edit.files = files;
  return edit;
}

// deps: {
//   host: {editJob},
//   log(line),
//   jobRunning(): whether a clip job (or this queue's re-export) holds the page's running mark,
//   setRunning(on): sets or clears that mark (clearing it calls jobEnded),
//   onRoute(href): whether the user is on that edit route,
//   showStatus(text, alert): the editor's status line ('' empties it),
//   showPill(percent): the progress pill (null hides it),
//   errorText(code): the sentence of a known error code, else null,
//   noticeText(message): the sentence of a notice of the export that the user must see, else null,
//   savedFailedText(): the sentence shown when a re-export ends without an outcome,
//   refreshSession(), onVideos(): whether My videos is shown, redrawLibrary()
// }
export function createEditQueue(deps) {
  const editing = { active: false, href: null, key: null, outcome: null };
  const pending = new Map();
  const failed = new Map();
  let waiters = [];
  let running = null;

  function queueEdit(key, entry) {
    pending.set(key, entry);
    failed.delete(key);
  }

  function settleExport(key, ok) {
    if (ok && pending.has(key)) return;
    const settled = waiters.filter((w) => w.key === key);
    waiters = waiters.filter((w) => w.key !== key);
    for (const w of settled) w.resolve(ok);
  }

  // An export that did not succeed: kept for a later try unless a newer draft already waits.
  function keepFailed(key, entry) {
    if (entry && !pending.has(key)) failed.set(key, entry);
  }

  function flushEdit() {
    if (pending.size === 0 || editing.active || deps.jobRunning()) return;
    const [key, entry] = pending.entries().next().value;
    pending.delete(key);
    reexport(key, entry);
  }

  function clipExported(key) {
    const busy = editing.active && editing.key === key;
    if (!pending.has(key) && !busy && !failed.has(key)) return Promise.resolve(true);
    if (failed.has(key) && !pending.has(key) && !busy) {
      pending.set(key, failed.get(key));
      failed.delete(key);
    }
    return new Promise((resolve) => {
      waiters.push({ key, resolve });
      flushEdit();
    });
  }

  // Drops everything known of a clip (it was deleted): its waiters learn that no export will come.
  function forget(key) {
    pending.delete(key);
    failed.delete(key);
    settleExport(key, false);
  }

  // Ends the running re-export's page state; `ok` settles the clip's waiters.
  function close(key, entry, ok) {
    editing.active = false;
    running = null;
    deps.showPill(null);
    if (!ok) keepFailed(key, entry);
    settleExport(key, ok);
    deps.setRunning(false);
    flushEdit();
  }

  async function reexport(key, entry) {
    const { run, draft, words } = entry;
    if (!draft || !Array.isArray(draft.segments) || draft.segments.length === 0) {
      // Nothing to export: whoever waits for this clip must not wait for ever.
      settleExport(key, false);
      flushEdit();
      return;
    }
    const valid = draft.segments.every((s) => s && finite(s.start) && finite(s.end));
    const edit = valid ? editRequest(run, draft, words) : null;
    deps.showStatus('', false);
    Object.assign(editing, { active: true, href: run.href, key, outcome: null });
    running = { key, entry };
    if (deps.onRoute(run.href)) deps.showPill(0);
    deps.setRunning(true);
    try {
      if (!edit) throw new Error('edit_invalid');
      await deps.host.editJob(run.projectId, run.sourcePath, run.index, edit);
      deps.log(`ré-export : ${run.projectId} clip ${run.index}`);
    } catch (err) {
      const text = errorTextOf(err);
      deps.log(`erreur : ${text}`);
      onJobMessage({ type: 'error', code: text });
      if (running && running.key === key) close(key, entry, false);
    }
  }

  function onError(message) {
    editing.outcome = 'failed';
    deps.log(`erreur ${message.code ?? ''} : ${message.message ?? ''}`);
    if (deps.onRoute(editing.href)) {
      deps.showStatus(deps.errorText(message.code) ?? deps.errorText('edit_failed'), true);
    }
    if (message.code === 'session_required') deps.refreshSession();
  }

  function onExit() {
    const { key, href, outcome } = editing;
    const entry = running ? running.entry : null;
    if (!outcome && deps.onRoute(href)) deps.showStatus(deps.savedFailedText(), true);
    const ok = outcome === 'done';
    if (ok && deps.onVideos()) deps.redrawLibrary();
    close(key, entry, ok);
  }

  function onJobMessage(message) {
    if (message === null || typeof message !== 'object') return;
    switch (message.type) {
      case 'stage':
        if (deps.onRoute(editing.href)) {
          const ratio = finite(message.ratio) ? message.ratio : 0;
          deps.showPill(Math.round(ratio * 100));
        }
        break;
      case 'done':
        if (message.cancelled === true) editing.outcome = 'cancelled';
        else editing.outcome = message.code === 0 ? 'done' : 'failed';
        break;
      case 'error':
        onError(message);
        break;
      case 'notice': {
        // What the export leaves out of the draft: said on the clip's editor, and in the log.
        const text = deps.noticeText ? deps.noticeText(message) : null;
        if (!text) break;
        deps.log(text);
        if (deps.onRoute(editing.href)) deps.showStatus(text, false);
        break;
      }
      case 'exit':
        onExit();
        break;
      case 'stderr':
        deps.log(`stderr : ${message.line ?? ''}`);
        break;
      case 'raw':
        deps.log(String(message.line ?? ''));
        break;
      default:
        break;
    }
  }

  return {
    editing,
    pending,
    failed,
    waiters: () => waiters,
    queueEdit,
    flushEdit,
    clipExported,
    settleExport,
    forget,
    onJobMessage,
    takesJobEvents: () => editing.active,
    jobEnded: () => flushEdit(),
    isPending: (key) => pending.has(key),
    isBusy: (key) => editing.active && editing.key === key,
  };
}

// The clip editor's host in the page: the "edit" screen loads the editor bundle (editor.js) on demand,
// gathers the clip's state from the core, mounts the editor with the clip's data and the page's callbacks,
// keeps its drafts on disk, asks for previews, and queues the clip's re-export (editor-queue.js) for when
// the editor is left or a download or publish needs the new video.
import { createEditQueue } from './editor-queue.js';
import { notDrawnText } from './not-drawn.js';
import { librarySetAsideText } from './jobcard.js';
import { releaseMedia } from './media.js';
import { versioned } from './videos-model.js';
import { describedSegments, isObject } from '../editor/clip.js';
import { transcriptWords } from '../editor/words.js';

const PRELOAD_AFTER_MS = 1500;
const PRELOAD_IDLE_MS = 4000;
const DURATION_WAIT_MS = 5000;
const PREVIEW_RETRY_MS = 60000;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const errorText = (err) => (err && err.message ? err.message : String(err));

// The key of a clip for the editor and the host's records: project id, "-", clip index.
export const clipKey = (projectId, index) => `${projectId}-${index}`;

// The edit route of a clip, written one way.
export const editRouteOf = (projectId, index) => `#edit/${encodeURIComponent(projectId)}/${index}`;

// The edit route a hash stands for, written as editRouteOf writes it, or null.
export function editHref(hash) {
  const parts = /^#edit\/([^/]+)\/(\d+)$/.exec(String(hash));
  if (!parts) return null;
  try {
    return editRouteOf(decodeURIComponent(parts[1]), Number(parts[2]));
  } catch {
    return null;
  }
}

// The preview plan of a clip's preview description, or null when it has none the editor can show.
export function localPlan(preview, busy, { fileUrl, videoUrl }) {
  if (!isObject(preview) || !isObject(preview.plan) || typeof preview.source !== 'string' || !finite(preview.version)) return null;
  const proxy = preview.plan.proxy;
  if (!isObject(proxy) || !proxy.width || !proxy.height) return null;
  const files = {};
  for (const path of Array.isArray(preview.files) ? preview.files : []) {
    if (typeof path === 'string') files[path] = fileUrl(path);
  }
  return {
    version: preview.version,
    previewPlan: preview.plan,
    liveBase: preview.liveBase ?? null,
    proxy: { url: videoUrl(preview.source), width: proxy.width, height: proxy.height, offsetSec: proxy.offsetSec || 0 },
    files,
    busy: Boolean(busy),
  };
}

// The draft of an earlier session that the clip's video does not show yet, or null: the disk draft is newer
// than the draft the description records (a description with a draft but no numeric version blocks it).
export function draftToRecover(stored, diskDraft) {
  if (!isObject(diskDraft)) return null;
  const hasDraft = isObject(stored) && stored.draft !== undefined && stored.draft !== null;
  const made = hasDraft ? stored.draftVersion : -1;
  if (!finite(made)) return null;
  const version = finite(diskDraft.version) ? diskDraft.version : 0;
  return version > made ? diskDraft : null;
}

export function installEditor(shell, { win = globalThis.window, now = () => Date.now() } = {}) {
  const { $, host, state, t, log, escapeHtml: esc } = shell;
  const doc = win.document;
  const editorDrafts = new Map();
  const previewMade = new Map();
  let mounted = null;
  let opening = 0;
  let loading = null;

  // Whether the address shows that edit route (the hash read as the router reads it).
  const onRoute = (href) => typeof href === 'string' && editHref(win.location.hash) === href;

  function showStatus(text, alert) {
    const line = $('edit-status');
    if (!line) return;
    line.textContent = text || '';
    line.classList.toggle('is-alert', Boolean(alert) && Boolean(text));
  }

  function showPill(percent) {
    const pill = $('edit-pill');
    if (!pill) return;
    pill.hidden = percent === null;
    if (percent !== null) $('edit-pill-value').textContent = `${percent} %`;
  }

  // The sentence of an error code the page knows, else null.
  function knownErrorText(code) {
    const known = shell.jobs.knownError(code);
    if (known === 'unknown') return null;
    const text = shell.jobs.errorText(known);
    return text === t('desktop:error.unknown') ? null : text;
  }

  const queue = createEditQueue({
    host,
    log,
    jobRunning: () => Boolean(state.running),
    setRunning: (on) => shell.jobs.setRunning(on),
    onRoute,
    showStatus,
    showPill,
    errorText: knownErrorText,
    noticeText: (message) => {
      if (message.code === 'not_drawn') return notDrawnText(t, shell.locale, message.members);
      if (message.code === 'library_set_aside') return librarySetAsideText(t, message);
      return null;
    },
    savedFailedText: () => t('editor:clipEditor.saveFailed'),
    refreshSession: () => shell.session.refreshSession(true),
    onVideos: () => win.location.hash === '#videos',
    redrawLibrary: () => shell.videos.renderLibrary(),
  });

  // ---- The bundle --------------------------------------------------------------------------------------

  const bundleReady = () => Boolean(win.TROVALEX_EDITOR && typeof win.TROVALEX_EDITOR.mount === 'function');

  // Adds editor.js once; resolves whether the bundle is usable. A failed load is forgotten (its script
  // removed) so that the next call tries again.
  function loadEditor() {
    if (bundleReady()) return Promise.resolve(true);
    if (loading) return loading;
    loading = new Promise((resolve) => {
      const script = doc.createElement('script');
      script.src = 'editor.js';
      script.async = true;
      script.dataset.editor = '';
      const end = (ok) => {
        if (!ok) {
          script.remove();
          loading = null;
        }
        resolve(ok);
      };
      script.addEventListener('load', () => end(bundleReady()));
      script.addEventListener('error', () => end(false));
      doc.head.append(script);
    });
    return loading;
  }

  // Loaded ahead, once the start has settled, so that opening an editor does not wait for it.
  win.setTimeout(() => {
    const load = () => {
      loadEditor().catch(() => {});
    };
    if (typeof win.requestIdleCallback === 'function') win.requestIdleCallback(load, { timeout: PRELOAD_IDLE_MS });
    else win.setTimeout(load, 0);
  }, PRELOAD_AFTER_MS);

  // ---- Screen ------------------------------------------------------------------------------------------

  const view = () => $('view-edit');

  function originLabel(href) {
    if (href === '#creer') return t('settings:nav.create');
    if (href === '#reglages') return t('settings:nav.settings');
    return t('settings:nav.videos');
  }

  // The frame of a clip the editor cannot open: the trail back, the page's title and why.
  function showRefusal(message) {
    const back = shell.nav.editorOrigin();
    const title = t('editor:editPage.title');
    view().innerHTML =
      `<div class="edit-refusal">${shell.nav.pageTrail([{ href: back, label: originLabel(back) }], title)}` +
      `<h1 class="edit-title">${esc(title)}</h1>` +
      `<p class="edit-message">${esc(message)}</p></div>`;
  }

  function fillView(busy) {
    const sending = esc(t('editor:clipEditor.sending'));
    const loadingText = esc(t('editor:clipEditor.loading'));
    view().innerHTML =
      `<div class="edit-screen">` +
      `<div id="edit-app" class="edit-app"></div>` +
      `<div id="edit-preparing" class="edit-preparing" role="status" title="${loadingText}" hidden>` +
      `<span class="edit-spinner" aria-hidden="true"></span><span class="sr-only">${loadingText}</span></div>` +
      `<p id="edit-status" class="edit-status" role="status" aria-live="polite"></p>` +
      `<div id="edit-pill" class="edit-pill" role="status" aria-label="${sending}"${busy ? '' : ' hidden'}>` +
      `<span class="edit-spinner" aria-hidden="true"></span><span class="edit-pill-label">${sending}</span>` +
      `<span id="edit-pill-value" class="edit-pill-value">0 %</span></div>` +
      `</div>`;
  }

  // The clip as it was made, framed and captioned: its thumbnail, else its video's first frame. The address
  // changes with the project, so a picture made again is not taken from the cache.
  function clipPicture(entry, clip) {
    if (typeof clip.thumbnail === 'string' && clip.thumbnail) {
      return { kind: 'image', url: versioned(shell.videos.fileSrc(clip.thumbnail), entry) };
    }
    if (typeof clip.output === 'string' && clip.output) return { kind: 'video', url: versioned(shell.videos.videoUrl(clip.output), entry) };
    return null;
  }

  function showPreparing(on) {
    const spinner = $('edit-preparing');
    if (spinner) spinner.hidden = !on;
  }

  // The source's duration from a video element's metadata; null without an answer within 5 s.
  function readDuration(url) {
    return new Promise((resolve) => {
      if (!url) {
        resolve(null);
        return;
      }
      const video = doc.createElement('video');
      let timer = null;
      const finish = (value) => {
        if (timer === null) return;
        win.clearTimeout(timer);
        timer = null;
        releaseMedia(video);
        resolve(value);
      };
      timer = win.setTimeout(() => finish(null), DURATION_WAIT_MS);
      video.preload = 'metadata';
      video.muted = true;
      video.addEventListener('loadedmetadata', () => finish(finite(video.duration) && video.duration > 0 ? video.duration : null));
      video.addEventListener('error', () => finish(null));
      video.src = url;
    });
  }

  // ---- Callbacks of the mounted editor ---------------------------------------------------------------

  function makePlan(projectId, index, key) {
    return async function plan() {
      let editState = null;
      try {
        editState = await host.clipEditState(projectId, index);
      } catch {
        editState = null;
      }
      const asked = previewMade.get(key);
      const preview = editState && editState.preview;
      const retry = asked === undefined || (!preview && now() - asked > PREVIEW_RETRY_MS);
      if (
        editState &&
        editState.planned === true &&
        (!isObject(preview) || !preview.liveBase) &&
        editState.source &&
        retry &&
        typeof host.clipPreviewMake === 'function'
      ) {
        previewMade.set(key, now());
        const mine = mounted && mounted.key === key;
        if (mine) showPreparing(true);
        let made = false;
        try {
          await host.clipPreviewMake(projectId, index);
          made = true;
        } catch (err) {
          log(`aperçu : ${errorText(err)}`);
        }
        if (mounted && mounted.key === key) showPreparing(false);
        if (made) {
          try {
            editState = await host.clipEditState(projectId, index);
          } catch {
            // the state read before the preview stands
          }
        }
      }
      return localPlan(editState && editState.preview, queue.isBusy(key), {
        fileUrl: shell.videos.fileSrc,
        videoUrl: shell.videos.videoUrl,
      });
    };
  }

  // The page's own download of the clip (My videos), once the clip's video shows the latest draft; the
  // name offered is the clip's title as the library has it then.
  async function download(run) {
    if (!(await queue.clipExported(run.key))) return;
    await shell.videos.downloadClip(run.projectId, run.index, null);
  }

  async function publish(run, title) {
    if (!(await queue.clipExported(run.key))) return;
    shell.publish?.openPublish?.(run.projectId, run.index, title);
  }

  // Answers nothing when the clip is gone (the screen goes back), else the text the editor shows.
  async function remove(run, backHref) {
    const yes = await shell.askConfirm({
      title: t('videos:delete.title'),
      body: t('videos:delete.body'),
      confirm: t('videos:delete.confirm'),
      danger: true,
      glyph: 'trash',
    });
    if (!yes) return undefined;
    try {
      await host.libraryRemoveClip(run.projectId, run.index);
    } catch (err) {
      log(`suppression : ${errorText(err)}`);
      return t('videos:delete.failed');
    }
    editorDrafts.delete(run.key);
    queue.forget(run.key);
    win.location.hash = backHref;
    return undefined;
  }

  // ---- Opening and closing ---------------------------------------------------------------------------

  function unmountEditor() {
    if (mounted) {
      const { unmount } = mounted;
      mounted = null;
      try {
        if (typeof unmount === 'function') unmount();
      } catch (err) {
        log(`éditeur : ${errorText(err)}`);
      }
    }
    queue.flushEdit();
  }

  async function renderEditor(projectId, index) {
    opening += 1;
    const token = opening;
    const href = editRouteOf(projectId, index);
    const key = clipKey(projectId, index);
    const current = () => token === opening;
    unmountEditor();

    let list = [];
    try {
      list = await host.libraryList();
    } catch {
      list = [];
    }
    if (!current()) return;
    const entry = (Array.isArray(list) ? list : []).find((e) => isObject(e) && e.id === projectId);
    const clip = entry && Array.isArray(entry.clips) ? entry.clips.find((c) => isObject(c) && c.index === index) : null;
    if (!entry || !clip) {
      win.location.hash = '#videos';
      return;
    }
    const making = clip.status === 'rendering' || clip.status === 'queued';
    if (making && !queue.isBusy(key)) {
      showRefusal(t('editor:editPage.inProgress'));
      return;
    }

    const ready = await loadEditor();
    if (!current()) return;
    if (!ready) {
      showRefusal(t('editor:clipEditor.cannotEdit'));
      return;
    }

    const soundsCall =
      typeof host.accountSounds === 'function'
        ? Promise.resolve()
            .then(() => host.accountSounds())
            .then((r) => (isObject(r) && Array.isArray(r.sounds) ? r.sounds : null))
            .catch(() => null)
        : Promise.resolve(null);
    const stateCall = Promise.resolve()
      .then(() => host.clipEditState(projectId, index))
      .catch(() => null);
    const [editState, sounds] = await Promise.all([stateCall, soundsCall]);
    if (!current()) return;
    const stored = isObject(editState) && isObject(editState.clip) ? editState.clip : null;
    if (!stored || !finite(stored.startSec) || !finite(stored.endSec)) {
      showRefusal(t('editor:clipEditor.cannotEdit'));
      return;
    }
    if (typeof editState.source !== 'string' || !editState.source) {
      showRefusal(t('desktop:error.source_missing'));
      return;
    }

    const sourceUrl = shell.videos.videoUrl(editState.source);
    const sourceDurationSec = await readDuration(sourceUrl);
    if (!current() || !onRoute(href)) return;

    const run = { key, projectId, index, sourcePath: editState.source, startSec: stored.startSec, endSec: stored.endSec, href, sounds };

    // A draft saved in an earlier session but never exported is exported on leaving. Its words are the
    // stored captions taken to source time, as the editor's own words are.
    const recovered = draftToRecover(stored, editState.draft);
    if (recovered && !queue.isPending(key) && !queue.isBusy(key)) {
      queue.queueEdit(key, { run, draft: recovered, words: transcriptWords(stored, describedSegments(stored)) });
    }

    fillView(queue.isBusy(key));
    const title = shell.videos.clipTitle(entry, clip);
    const backHref = shell.nav.editorOrigin();
    const newest = editorDrafts.get(key) ?? editState.draft ?? stored.draft ?? null;
    const options = {
      locale: shell.locale,
      clip: {
        id: key,
        title,
        status: 'READY',
        stored: { ...stored, layout: editState.layout ?? null, draft: newest },
        sourceUrl,
        sourceDurationSec,
        sounds,
        picture: clipPicture(entry, clip),
      },
      backHref,
      onSave(draft) {
        editorDrafts.set(key, draft);
        Promise.resolve()
          .then(() => host.clipDraftSave(projectId, index, draft))
          .catch((err) => log(`brouillon : ${errorText(err)}`));
      },
      onRender(draft, words) {
        queue.queueEdit(key, { run, draft, words });
      },
      plan: makePlan(projectId, index, key),
    };
    if (!making) {
      if (typeof clip.output === 'string' && clip.output) options.onDownload = () => download(run);
      options.onPublish = () => publish(run, title);
      options.onDelete = () => remove(run, backHref);
    }

    let unmount;
    try {
      unmount = win.TROVALEX_EDITOR.mount($('edit-app'), options);
    } catch (err) {
      log(`éditeur : ${errorText(err)}`);
      showRefusal(t('editor:clipEditor.cannotEdit'));
      return;
    }
    mounted = { key, href, unmount };
  }

  function open(projectId, index) {
    renderEditor(projectId, index).catch((err) => {
      log(`éditeur : ${errorText(err)}`);
      showRefusal(t('editor:clipEditor.cannotEdit'));
    });
  }

  // Leaving the editor's screen: a pending opening stops, the editor goes, its drafts go to export.
  function close() {
    opening += 1;
    unmountEditor();
  }

  shell.editor = {
    open,
    close,
    isOpen: () => mounted !== null,
    loadEditor,
    clipExported: queue.clipExported,
    takesJobEvents: queue.takesJobEvents,
    onJobMessage: queue.onJobMessage,
    // A clip job ended: a waiting re-export may go, once the page has started the next video of a batch.
    jobEnded: () => {
      Promise.resolve().then(() => queue.flushEdit());
    },
    queue,
  };
  return shell.editor;
}

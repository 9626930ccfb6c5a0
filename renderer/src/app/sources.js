// What the composer cuts: the attached video (chosen in a dialog, dropped on the window, or a link typed or
// pasted in the request box), its preview, the further videos of a batch, the file drops onto the window,
// the progress of a link being fetched for a job, and the administrators' download tool of the settings.
import { MAX_BATCH, MAX_CLIP_SEC, isVideoPath, knownDuration, sourceKey } from './composer-model.js';
import { createDownloadTool, percentOf } from './download-tool.js';

export function createSources(shell) {
  const { $, state, host, t, log } = shell;
  const win = () => $('view-creer').ownerDocument.defaultView;
  const redraw = () => shell.composer.renderComposer();
  const downloadTool = createDownloadTool(shell);

  // The finished job's card goes away when a new source comes, unless a job still runs.
  function clearDoneJob() {
    if (!state.running) $('job').hidden = true;
  }

  const previewOf = (answer) => ({
    image: typeof answer.image === 'string' ? answer.image : typeof answer.thumbnail === 'string' ? answer.thumbnail : null,
    durationSec: knownDuration(answer.durationSec),
    title: typeof answer.title === 'string' ? answer.title : null,
  });

  // A local file that is gone, or that neither ffprobe nor ffmpeg can read, and a link while no video
  // downloader is installed, are refused as they are attached rather than after the launch: the code of
  // the message to show, else null.
  const REFUSALS = {
    file: { source_missing: 'source_missing', preview_failed: 'source_unreadable' },
    link: { downloader_missing: 'downloader_missing' },
  };
  const refusalOf = (kind, answer) =>
    (answer && answer.ok === false && Object.prototype.hasOwnProperty.call(REFUSALS[kind], answer.code) && REFUSALS[kind][answer.code]) ||
    null;

  // Asks what is known about the attachment; a late answer for an earlier attachment is dropped, and a
  // failure simply leaves no picture, length or title, except for a local file that is no video.
  async function loadPreview(attachment) {
    const key = sourceKey(attachment);
    state.preview = { key };
    let answer;
    try {
      answer = attachment.kind === 'link' ? await host.linkInfo(attachment.url) : await host.filePreview(attachment.path);
    } catch {
      return;
    }
    if (!state.preview || state.preview.key !== key) return;
    const refusal = refusalOf(attachment.kind, answer);
    if (refusal && !state.running) {
      refuseAttachment(refusal);
      return;
    }
    if (!answer || answer.ok !== true) return;
    state.preview = { key, ...previewOf(answer) };
    if (state.keptRange && state.keptRange.key === key) state.range = state.keptRange.range;
    state.keptRange = null;
    redraw();
  }

  // The attachment goes; the first video of the batch takes its place.
  function refuseAttachment(code) {
    const [next, ...rest] = state.batch;
    setSource(next ? next.path : null);
    if (next) state.batch = rest;
    state.notice = t(`desktop:error.${code}`);
    redraw();
  }

  function attach(attachment) {
    state.attachment = attachment;
    state.batch = [];
    state.range = null;
    state.keptRange = null;
    state.single = null;
    state.notice = null;
    state.preview = null;
    // A guided brief under way was about the previous video.
    if (state.brief && (state.brief.data || state.brief.error || state.brief.pending)) shell.composer.dropBrief();
    if (attachment) loadPreview(attachment);
    redraw();
  }

  function setSource(path) {
    if (path) clearDoneJob();
    attach(path ? { kind: 'file', path } : null);
  }

  function setLink(url) {
    clearDoneJob();
    attach({ kind: 'link', url });
  }

  const clearSource = () => setSource(null);

  // The duration known for the attachment, or null.
  function attachmentDuration() {
    const { preview, attachment } = state;
    return preview && attachment && preview.key === sourceKey(attachment) ? knownDuration(preview.durationSec) : null;
  }

  async function loadBatchPreview(item) {
    item.asked = true;
    let answer;
    try {
      answer = await host.filePreview(item.path);
    } catch {
      return;
    }
    if (!state.batch.includes(item)) return;
    const refusal = refusalOf('file', answer);
    if (refusal && !state.running) {
      state.batch.splice(state.batch.indexOf(item), 1);
      state.notice = t(`desktop:error.${refusal}`);
      redraw();
      return;
    }
    if (!answer || answer.ok !== true) return;
    const { image, durationSec } = previewOf(answer);
    item.durationSec = durationSec;
    item.image = image;
    redraw();
  }

  function addSources(paths, replace = false) {
    const videos = [...new Set((Array.isArray(paths) ? paths : []).filter(isVideoPath))];
    if (!videos.length) return;
    if (replace || !state.attachment || state.attachment.kind !== 'file') {
      setSource(videos.shift());
      if (!videos.length) return;
    }
    const known = new Set([state.attachment.path, ...state.batch.map((b) => b.path)]);
    const fresh = videos.filter((p) => !known.has(p));
    const room = Math.max(0, MAX_BATCH - 1 - state.batch.length);
    for (const path of fresh.slice(0, room)) state.batch.push({ path });
    state.notice = fresh.length > room ? t('upload:clips.tooMany', { count: MAX_BATCH }) : null;
    state.single = null;
    state.range = null;
    for (const item of state.batch) if (!item.asked) loadBatchPreview(item);
    redraw();
  }

  // Removes one video of the batch; removing the first makes the next one the attachment and keeps the rest.
  function removeBatchVideo(index) {
    if (index === 0) {
      const [next, ...rest] = state.batch;
      if (!next) {
        clearSource();
        return;
      }
      setSource(next.path);
      state.batch = rest;
      if (state.preview && next.durationSec !== undefined) {
        state.preview = { ...state.preview, durationSec: next.durationSec ?? null, image: next.image ?? null };
      }
    } else {
      state.batch.splice(index - 1, 1);
    }
    redraw();
  }

  // The videos a batch launch makes, in order, without those known to be too long.
  function batchFiles() {
    const files = [];
    if (state.attachment && state.attachment.kind === 'file') {
      files.push({ path: state.attachment.path, durationSec: attachmentDuration() });
    }
    for (const item of state.batch) files.push({ path: item.path, durationSec: knownDuration(item.durationSec) });
    return files.filter((f) => !(f.durationSec !== null && f.durationSec > MAX_CLIP_SEC)).map((f) => f.path);
  }

  const dialogLabel = () => t('create:composer.video');

  // The attach button: the system's file dialog, one or several videos. The AI mode attaches pictures
  // through its own image input instead, when its screen has one.
  async function pick() {
    const imageInput = state.mode === 'ai' ? $('pick-image') : null;
    if (imageInput) {
      imageInput.click();
      return;
    }
    let paths;
    try {
      if (typeof host.pickSources === 'function') paths = await host.pickSources(dialogLabel());
      else {
        const one = await host.pickSource(dialogLabel());
        paths = one ? [one] : [];
      }
    } catch (err) {
      // A dialog that fails counts as a cancel.
      log(`choix de fichier : ${err}`);
      return;
    }
    if (paths.length) addSources(paths, true);
  }

  // The batch's add button: more videos beside the attachment.
  async function pickMore() {
    let paths;
    try {
      paths = await host.pickSources(dialogLabel());
    } catch (err) {
      log(`choix de fichiers : ${err}`);
      return;
    }
    addSources(paths);
  }

  // Drops on the window: highlighted while a drop is welcome, taken only then.
  function dropWelcome() {
    const doc = $('view-creer').ownerDocument;
    return Boolean(state.session && state.session.connected) && !state.running && !doc.querySelector('dialog[open]');
  }

  function onFileDrop(event) {
    const composer = $('composer');
    const type = event && event.type;
    const welcome = dropWelcome();
    if ((type === 'enter' || type === 'over') && welcome) {
      composer.classList.add('ring-2', 'ring-accent');
      return;
    }
    composer.classList.remove('ring-2', 'ring-accent');
    const paths = event && Array.isArray(event.paths) ? event.paths : [];
    if (type !== 'drop' || !paths.length || !welcome) return;
    const location = win().location;
    if (location.hash !== '#creer') location.hash = '#creer';
    const videos = paths.filter(isVideoPath);
    if (!videos.length) {
      state.notice = t('create:composer.onlyVideos');
      redraw();
      return;
    }
    if (state.mode === 'ai') shell.composer.setMode('clip');
    const duration = attachmentDuration();
    const short = duration !== null && duration <= MAX_CLIP_SEC;
    const joins = Boolean(state.attachment && state.attachment.kind === 'file' && (short || state.batch.length > 0));
    addSources(videos, !joins);
  }

  // --- The request box: links and pasted files --------------------------------------------------------

  // Takes the first complete web address of the box as the attachment and removes it from the text. While
  // typing (whole false) only an address already followed by white space counts, so that an address is
  // not taken half-way; a paste or leaving the box takes it as it stands.
  function takeLink(whole) {
    const ask = $('ask');
    // Disabling the box when a job starts may move the focus out of it: the attachment stays.
    if (ask.disabled || state.running) return false;
    const found = win().CORE.links.takeLink(ask.value, whole);
    if (!found) return false;
    ask.value = found.rest;
    setLink(found.url);
    return true;
  }

  const onAskInput = (event) => takeLink(event && event.inputType === 'insertFromPaste');
  const onAskLeave = () => takeLink(true);

  function pastedFiles(event) {
    const data = event && event.clipboardData;
    if (!data) return [];
    const files = [...(data.files || [])];
    if (files.length) return files;
    return [...(data.items || [])]
      .filter((item) => item.kind === 'file')
      .map((item) => item.getAsFile())
      .filter(Boolean);
  }

  // Files pasted in the box: a video has no path on this computer and cannot be used; pictures become
  // reference images where they are taken (the AI mode, or a project with montage references); anything
  // else is refused. Text pastes go on as usual.
  function onAskPaste(event) {
    const files = pastedFiles(event);
    if (!files.length) return;
    event.preventDefault();
    const typeOf = (f) => (typeof f.type === 'string' ? f.type : '');
    const images = files.filter((f) => typeOf(f).startsWith('image/'));
    if (files.some((f) => typeOf(f).startsWith('video/'))) {
      state.notice = t('desktop:create.pasteVideo');
    } else if (images.length && (state.mode === 'ai' || shell.composer.refsOn())) {
      shell.composer.addImages(images);
      return;
    } else {
      state.notice = t('create:composer.onlyVideos');
    }
    redraw();
  }

  // --- A link fetched for a job: the first fifth of the job card's bar ---------------------------------

  function onLinkProgress(progress) {
    if (!state.fetching) return;
    const percent = percentOf(progress);
    shell.jobs.showJob(
      percent === null
        ? { stage: t('desktop:create.fetching') }
        : { stage: t('desktop:create.fetchingPercent', { percent }), ratio: percent / 100 / 5 },
    );
  }

  // Listeners of the request box and of the host's progress events, once the composer's markup is in.
  function wire() {
    const ask = $('ask');
    ask.addEventListener('input', onAskInput);
    ask.addEventListener('blur', onAskLeave);
    ask.addEventListener('paste', onAskPaste);
    Promise.resolve(host.onLinkProgress(onLinkProgress)).catch(() => {});
    downloadTool.wire();
  }

  return {
    wire,
    takeLink,
    onLinkProgress,
    renderDownloadTool: downloadTool.render,
    clearDoneJob,
    loadPreview,
    setSource,
    setLink,
    clearSource,
    attachmentDuration,
    loadBatchPreview,
    addSources,
    removeBatchVideo,
    batchFiles,
    pick,
    pickMore,
    onFileDrop,
  };
}

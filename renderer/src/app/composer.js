// The Create screen's clip mode: the card that takes a video of this computer, an instruction and the
// clip settings, and launches the local clip job (one video, or a batch of short videos one after the
// other). The job card below it follows the job.
import {
  CLIP_LENGTHS,
  LENGTH_KEYS,
  MAX_BATCH,
  MAX_CLIP_SEC,
  batchIdOf,
  ceilingOf,
  chainRanges,
  clock,
  fileName,
  knownDuration,
  promptOf,
  readStyle,
  readSubtitles,
  sourceKey,
  wordsMode,
} from './composer-model.js';
import { installJobs } from './jobcard.js';
import { createSources } from './sources.js';
import { createSettings } from './composer-settings.js';
import { createRefs } from './composer-refs.js';
import { composerSetup, keepSetup, keptSetup } from './composer-keep.js';
import { createBrief } from './brief.js';
import { createScenes } from './scenes.js';

export function installComposer(shell) {
  const { $, state, host, t, escapeHtml: esc, log, loadSaved, saveChoice } = shell;
  const win = () => $('view-creer').ownerDocument.defaultView;
  const links = () => win().CORE.links;

  // The choices kept on this computer, made whole.
  state.style = readStyle(state.style);
  state.subtitles = readSubtitles(loadSaved('trovalex.subtitles', null));
  if (!LENGTH_KEYS.includes(state.clipLengthKey)) state.clipLengthKey = 'auto';
  state.clipLength = CLIP_LENGTHS[state.clipLengthKey];
  if (typeof state.subtitleLanguage !== 'string') state.subtitleLanguage = '';
  state.single = null;
  state.fetched = null;
  state.briefOpen = false;

  // The batch being launched: its id, the videos still queued, the projects made so far, its sections.
  let batchRun = null;

  const clipCeiling = () => ceilingOf(shell.workspace.data);
  const clipsNow = () => {
    const ceiling = clipCeiling();
    state.clips = state.clipCount === null ? ceiling : Math.min(state.clipCount, ceiling);
    return state.clips;
  };

  const composer = {};
  shell.composer = composer;
  const jobs = installJobs(shell);
  const sources = createSources(shell);

  // Whether the job this composer launched cleans its video up whole, while it runs; else null. The job
  // keeps what it was launched with, though the video's length may become known only after the launch.
  let launchedCleanup = null;

  // The attachment is cleaned up whole (a short video, or a batch) instead of being cut into clips; while
  // the composer's job runs, whatever that job does.
  function isCleanup() {
    if (!state.attachment) return false;
    if (state.running && launchedCleanup !== null) return launchedCleanup;
    if (state.batch.length) return true;
    const duration = sources.attachmentDuration();
    const short = duration !== null && duration <= MAX_CLIP_SEC;
    return (state.single ?? (short ? 'clips' : 'long')) === 'clips';
  }

  // The attachment's picture: the preview's, else a YouTube link's thumbnail.
  function pictureOf() {
    const { attachment, preview } = state;
    if (!attachment) return null;
    if (preview && preview.key === sourceKey(attachment) && preview.image) return preview.image;
    return attachment.kind === 'link' ? links().youtubeThumbnail(attachment.url) : null;
  }

  const settings = createSettings(shell, { clipsNow, clipCeiling, isCleanup, pictureOf });
  const refs = createRefs(shell);
  const brief = createBrief(shell, {
    launchLocal: (fields) => launchLocal(fields),
    isCleanup,
    clipCeiling,
    attachmentDuration: () => sources.attachmentDuration(),
    rangeSections: () => settings.rangeSections(),
  });

  const ai = createScenes(shell);

  const linkName = (url) => t('create:composer.linkName', { source: links().linkSource(url) });
  const nameOf = (attachment) => (attachment.kind === 'link' ? linkName(attachment.url) : fileName(attachment.path));

  // --- Drawing --------------------------------------------------------------------------------------

  const picture = (src) =>
    src
      ? `<img class="source-picture" src="${esc(src)}" alt="" draggable="false">`
      : `<span class="source-picture source-picture-none">${shell.icon('play')}</span>`;

  function addTileAllowed() {
    const { attachment } = state;
    if (state.running || !attachment || attachment.kind !== 'file') return false;
    if (1 + state.batch.length >= MAX_BATCH) return false;
    const duration = sources.attachmentDuration();
    return state.batch.length > 0 || isCleanup() || (duration !== null && duration <= MAX_CLIP_SEC);
  }

  const addTile = () =>
    `<button type="button" id="add-sources" class="batch-add" title="${esc(t('upload:clips.addLabel'))}" ` +
    `aria-label="${esc(t('upload:clips.addLabel'))}">${shell.icon('plus', 'size-5')}</button>`;

  function attachmentRow() {
    const { attachment, preview } = state;
    const known = preview && preview.key === sourceKey(attachment) ? preview : {};
    const details = [];
    const duration = knownDuration(known.durationSec);
    if (duration !== null) details.push(clock(duration));
    if (attachment.kind === 'link') details.push(known.title || attachment.url);
    else details.push(t('create:composer.video'));
    return (
      `<div class="source-row">${picture(pictureOf())}` +
      `<div class="source-text"><p class="source-name">${esc(nameOf(attachment))}</p>` +
      `<p class="meta source-detail">${esc(details.join(' · '))}</p></div>` +
      `<button type="button" class="btn-ghost source-remove" data-remove-source aria-label="${esc(t('create:composer.remove'))}" ` +
      `title="${esc(t('create:composer.remove'))}"${state.running ? ' disabled' : ''}>${shell.icon('close')}</button>` +
      `${addTileAllowed() ? addTile() : ''}</div>`
    );
  }

  function batchTile(path, durationSec, image, index) {
    const tooLong = durationSec !== null && durationSec > MAX_CLIP_SEC;
    return (
      `<div class="batch-tile${tooLong ? ' batch-too-long' : ''}" title="${esc(fileName(path))}">${picture(image)}` +
      `<span class="batch-length">${tooLong ? esc(t('upload:clips.tooLong', { minutes: 3 })) : durationSec !== null ? esc(clock(durationSec)) : ''}</span>` +
      `<button type="button" class="batch-remove" data-remove-batch="${index}" aria-label="${esc(t('create:composer.remove'))}" ` +
      `title="${esc(t('create:composer.remove'))}"${state.running ? ' disabled' : ''}>${shell.icon('close', 'size-3')}</button></div>`
    );
  }

  function batchGrid() {
    const first = batchTile(state.attachment.path, sources.attachmentDuration(), pictureOf(), 0);
    const rest = state.batch.map((item, i) => batchTile(item.path, knownDuration(item.durationSec), item.image ?? null, i + 1));
    return `<div class="batch-grid">${first}${rest.join('')}${addTileAllowed() ? addTile() : ''}</div>`;
  }

  function renderSource() {
    const box = $('composer-source');
    if (batchRun && state.running && batchRun.current) {
      // While a batch runs the card shows only the video being made.
      box.innerHTML =
        `<div class="source-row">${picture(null)}<div class="source-text"><p class="source-name">${esc(fileName(batchRun.current))}</p>` +
        `<p class="meta source-detail">${esc(`${batchRun.index}/${batchRun.total}`)}</p></div></div>`;
    } else if (!state.attachment) box.innerHTML = '';
    else if (state.batch.length) box.innerHTML = batchGrid();
    else box.innerHTML = attachmentRow();
    for (const img of box.querySelectorAll('img.source-picture')) {
      img.addEventListener('error', () => img.remove(), { once: true });
    }
  }

  function renderPlan() {
    const plan = $('composer-plan');
    const asked = Boolean(promptOf($('ask').value));
    if (!state.attachment) {
      plan.innerHTML = `<span>${esc(t('create:plan.attach'))}</span>`;
    } else {
      const kind = isCleanup() ? 'clips' : 'long';
      plan.innerHTML =
        `<b>${esc(t(`create:plan.${kind}Title`))}</b> <span>${esc(t(`create:plan.${kind}Body`))}</span>` +
        (asked ? ` <span class="muted">${esc(t(`create:plan.${kind}Ask`))}</span>` : '');
    }
    const single = $('composer-single');
    const duration = sources.attachmentDuration();
    const offered = Boolean(state.attachment) && !state.batch.length && duration !== null && duration <= MAX_CLIP_SEC && !state.running;
    single.hidden = !offered;
    if (offered) single.textContent = t(isCleanup() ? 'create:composer.cutInstead' : 'create:composer.cleanOnly');
    const notice = state.notice || (asked && !state.attachment ? t('desktop:create.needVideo') : '');
    $('composer-notice').textContent = notice;
  }

  // --- The set-up kept across a reload of the page ---------------------------------------------------

  const sessionStore = () => {
    try {
      return win().sessionStorage;
    } catch {
      return null;
    }
  };
  // Nothing is written before the kept set-up has been read back, nor while a job runs.
  let restored = false;
  function keep() {
    if (restored && !state.running) keepSetup(composerSetup(state, $('ask').value), sessionStore());
  }

  function restoreSetup() {
    const kept = keptSetup(sessionStore());
    sources.clearSource();
    restored = true;
    if (!kept) return;
    if (kept.attachment && kept.attachment.kind === 'link') sources.setLink(kept.attachment.url);
    else if (kept.attachment) sources.addSources([kept.attachment.path, ...kept.batch], true);
    // The part of the video comes back once the video's length is known again.
    state.keptRange = kept.attachment && kept.range ? { key: sourceKey(kept.attachment), range: kept.range } : null;
    state.single = kept.single;
    state.clipCount = kept.clipCount;
    state.ranges = chainRanges(kept.ranges, clipsNow());
    $('ask').value = kept.prompt;
    renderComposer();
    settings.renderClipSettings();
  }

  function renderComposer() {
    state.cleanup = isCleanup();
    clipsNow();
    renderSource();
    renderPlan();
    $('run').disabled = state.running || !state.attachment;
    $('pick').disabled = state.running;
    $('ask').disabled = state.running;
    $('cancel').hidden = !state.running;
    settings.renderSourceRange(
      sources.attachmentDuration(),
      Boolean(state.attachment) && !state.cleanup && !state.running && !state.briefOpen,
    );
    refs.renderRefImages();
    settings.renderClipSettings();
    brief.renderLaunch();
    renderMode();
    keep();
  }

  // --- Launch ---------------------------------------------------------------------------------------

  const knownKey = (key) => typeof key === 'string' && LENGTH_KEYS.includes(key);

  async function launchLocal(fields, next) {
    // A batch starts with its first video; every other launch is a single video.
    if (!next && !state.running && state.attachment && state.attachment.kind === 'file' && state.batch.length) {
      const files = sources.batchFiles();
      if (!files.length) {
        state.notice = t('upload:clips.tooLong', { minutes: 3 });
        renderComposer();
        return;
      }
      batchRun = {
        id: batchIdOf(win().crypto ?? globalThis.crypto),
        queue: files.slice(1),
        jobs: [],
        sections: undefined,
        prompt: promptOf($('ask').value),
        index: 1,
        total: files.length,
        current: null,
      };
      next = { kind: 'file', path: files[0] };
      state.batch = [];
    } else if (!next) batchRun = null;

    const video = next ?? state.attachment;
    if (!video || state.running) return;
    const batch = batchRun;
    const prompt = batch ? batch.prompt : promptOf($('ask').value);

    const given = fields && typeof fields === 'object' ? fields : null;
    const asked = given && Number.isInteger(given.clipCount) && given.clipCount > 0 ? given.clipCount : null;
    const fieldLength = given && knownKey(given.clipLength) ? given.clipLength : null;
    const fieldLanguage = given && typeof given.subtitleLanguage === 'string' && given.subtitleLanguage && given.subtitleLanguage !== 'spoken'
      ? given.subtitleLanguage
      : null;

    const cleanup = batch ? true : isCleanup();
    launchedCleanup = cleanup;
    const clips = cleanup ? 1 : Math.min(asked ?? clipsNow(), clipCeiling());
    const clipLength = fieldLength ? CLIP_LENGTHS[fieldLength] : state.clipLength;
    const clipLengthKey = fieldLength ?? state.clipLengthKey;

    const job = jobs.reset({ attachment: video, prompt, fields: given });
    job.countChosen = !cleanup && (asked ?? state.clipCount) !== null;
    if (batch) batch.current = video.path;
    jobs.setRunning(true);
    let title = nameOf(video);
    if (batch) title += ` · ${batch.index}/${batch.total}`;
    jobs.showJob({ title, ratio: 0, stage: t('desktop:create.starting'), error: null, notes: '', done: false, failed: false });

    let sourcePath = video.path;
    if (video.kind === 'link') {
      sourcePath = state.fetched && state.fetched.url === video.url ? state.fetched.path : null;
      if (!sourcePath) {
        job.step = 'download';
        state.fetching = true;
        jobs.showJob({ stage: t('desktop:create.fetching') });
        let result;
        try {
          result = await host.linkFetch(video.url);
        } catch {
          result = { ok: false, code: 'link_unavailable' };
        }
        state.fetching = false;
        if (!result || result.ok !== true || typeof result.path !== 'string') {
          const code = result && result.code;
          if (code === 'cancelled' || job.outcome === 'cancelled') {
            job.outcome = 'cancelled';
            jobs.showJob({ stage: t('desktop:create.cancelled'), error: null, done: false, failed: false });
          } else {
            jobs.failJob(code || 'link_unavailable');
          }
          // No job was started, so no end of job will come: the page stops running here.
          launchedCleanup = null;
          jobs.setRunning(false);
          return;
        }
        sourcePath = result.path;
        state.fetched = { url: video.url, path: sourcePath };
        if (state.preview && state.preview.key === sourceKey(video)) {
          if (knownDuration(state.preview.durationSec) === null) state.preview.durationSec = knownDuration(result.durationSec);
          if (!state.preview.title && typeof result.title === 'string') state.preview.title = result.title;
        }
      }
    }

    let sections;
    if (batch && batch.sections !== undefined) sections = batch.sections;
    else {
      sections = await refs.sectionsWithRefImages(cleanup ? null : settings.rangeSections());
      if (batch) batch.sections = sections;
    }

    const part = !cleanup && state.range ? state.range : null;
    const request = {
      sourcePath,
      clips,
      clipLength,
      clipLengthKey,
      cleanup,
      prompt,
      style: readStyle(state.style),
      subtitles: given && given.subtitles !== undefined ? given.subtitles : state.subtitles,
      // The language of the captions, not the one spoken: the job is given no spoken language, and its
      // recogniser keeps only the speech it can read.
      subtitleLanguage: fieldLanguage ?? (state.subtitleLanguage || null),
      sections,
      rangeStartSec: part ? part.start : null,
      rangeEndSec: part ? part.end : null,
      aiBroll: null,
      siteProjectId: (shell.workspace.data && shell.workspace.data.currentId) || null,
      batchId: batch ? batch.id : null,
      montageFrom: batch && batch.jobs.length ? [...batch.jobs].reverse() : null,
    };

    let answer;
    try {
      answer = await host.startJob(request);
    } catch (err) {
      log(`job_start : ${err}`);
      job.lines.push(`job_start : ${err}`);
      jobs.failJob(err);
      launchedCleanup = null;
      jobs.setRunning(false);
      nextInBatch();
      return;
    }
    const projectId = answer && answer.projectId;
    if (batch && projectId) batch.jobs.push(projectId);
    state.job = { projectId, sourcePath };
    // The job now holds what was set up: a reload shows it in My videos, not again in the composer.
    keepSetup(null, sessionStore());
    refs.clearRefImages();
    if (projectId) shell.workspace.fileUnderProject?.(projectId);
    log(`job ${projectId} : ${clips} clips, ${clipLength} s`);
  }

  function nextInBatch() {
    if (!batchRun) return;
    const { job } = jobs;
    if (job.outcome === 'cancelled' || job.code === 'session_required' || !batchRun.queue.length) {
      batchRun = null;
      renderComposer();
      return;
    }
    batchRun.index += 1;
    const path = batchRun.queue.shift();
    launchLocal(undefined, { kind: 'file', path });
  }

  function finishJob() {
    launchedCleanup = null;
    jobs.setRunning(false);
    nextInBatch();
  }

  function cancel() {
    if (!jobs.job.outcome) jobs.job.outcome = 'cancelled';
    Promise.resolve(host.cancelJob()).catch((err) => log(`annulation : ${err}`));
  }

  // "Lancer": a written request is first read by the guided brief, which then launches the local job.
  function launch() {
    if (!state.attachment || state.running || state.briefOpen) return;
    brief.launch();
  }

  // "Réessayer": the last launch's attachment and instruction come back and launch again.
  function restoreRequest(request) {
    const { attachment } = request;
    if (attachment && attachment.kind === 'link') sources.setLink(attachment.url);
    else if (attachment) sources.setSource(attachment.path);
    $('ask').value = request.prompt ?? '';
    renderComposer();
    launchLocal(request.fields ?? undefined);
  }

  function setMode(mode) {
    state.mode = mode === 'ai' ? 'ai' : 'clip';
    saveChoice('create.mode', state.mode);
    renderComposer();
  }

  // --- The screen -----------------------------------------------------------------------------------

  function markup() {
    return (
      `<div class="composer-wrap">` +
      `<h1 class="composer-title">${esc(t('create:composer.title'))}</h1>` +
      `<div class="mode-row">${modeSwitch()}${ai.barMarkup()}</div>` +
      ai.markup() +
      `<div id="clip-mode">` +
      `<div id="composer" class="composer-card">` +
      `<div id="composer-source" class="composer-source"></div>` +
      `<div id="source-range" class="source-range" hidden></div>` +
      `<label for="ask" class="sr-only">${esc(t('create:composer.placeholderVideo'))}</label>` +
      `<textarea id="ask" class="composer-ask" dir="auto" rows="3" maxlength="1000" placeholder="${esc(t('create:composer.placeholderVideo'))}"></textarea>` +
      `<div id="ref-images" class="ref-images" hidden></div>` +
      `<input id="ref-input" type="file" accept="image/jpeg,image/png,image/webp" multiple hidden>` +
      `<p id="composer-plan" class="composer-plan"></p>` +
      `<div class="composer-actions">` +
      `<button id="pick" type="button" class="btn-soft">${shell.icon('plus')}<span>${esc(t('create:composer.attach'))}</span></button>` +
      `<button id="composer-single" type="button" class="btn-ghost composer-single" hidden></button>` +
      `<span class="composer-gap"></span>` +
      `<button id="cancel" type="button" class="btn-ghost run-danger" hidden>${shell.icon('stop')}<span>${esc(t('desktop:create.cancel'))}</span></button>` +
      `<button id="run" type="button" class="btn">${esc(t('create:brief.launch'))}</button>` +
      `</div></div>` +
      `<p id="composer-notice" class="meta composer-notice" role="status"></p>` +
      brief.markup() +
      settings.markup() +
      jobs.markup() +
      `</div></div>`
    );
  }

  // The two-way switch between the clip mode and the AI mode.
  function modeSwitch() {
    const item = (mode, key) =>
      `<button type="button" role="radio" class="mode-option" data-mode="${mode}">${esc(t(key))}</button>`;
    return (
      `<div id="create-mode" class="mode-switch" role="radiogroup" aria-label="${esc(t('create:mode.label'))}">` +
      item('clip', 'create:mode.media') +
      item('ai', 'create:mode.ai') +
      `</div>`
    );
  }

  function renderMode() {
    if (!$('create-mode')) return;
    for (const option of $('create-mode').querySelectorAll('[data-mode]')) {
      const on = option.dataset.mode === state.mode;
      option.setAttribute('aria-checked', String(on));
      option.classList.toggle('is-on', on);
    }
    $('clip-mode').hidden = state.mode === 'ai';
    ai.render();
  }

  function mount() {
    const view = $('view-creer');
    const holder = view.ownerDocument.createElement('div');
    holder.className = 'creer-clip';
    holder.innerHTML = markup();
    // The live channels stay last in the view.
    view.insertBefore(holder, $('creer-live'));
    jobs.wireCard();
    settings.wire();
    refs.wire();
    brief.wire();
    sources.wire();
    ai.wire();
    $('create-mode').addEventListener('click', (event) => {
      const option = event.target.closest('[data-mode]');
      if (option) setMode(option.dataset.mode);
    });
    $('pick').addEventListener('click', () => {
      sources.pick();
    });
    $('run').addEventListener('click', launch);
    $('cancel').addEventListener('click', cancel);
    $('ask').addEventListener('input', renderPlan);
    // Every change of the set-up is kept once its own handler has run.
    for (const type of ['input', 'change', 'click']) {
      holder.addEventListener(type, () => win().setTimeout(keep, 0));
    }
    $('composer-single').addEventListener('click', () => {
      state.single = isCleanup() ? 'long' : 'clips';
      renderComposer();
    });
    $('composer-source').addEventListener('click', (event) => {
      if (event.target.closest('#add-sources')) {
        sources.pickMore();
        return;
      }
      if (state.running) return;
      if (event.target.closest('[data-remove-source]')) {
        sources.clearSource();
        return;
      }
      const tile = event.target.closest('[data-remove-batch]');
      if (tile) sources.removeBatchVideo(Number(tile.dataset.removeBatch));
    });
  }

  Object.assign(composer, {
    renderComposer,
    renderClipSettings: settings.renderClipSettings,
    renderPills: settings.renderPills,
    renderRanges: settings.renderRanges,
    renderSubtitleLanguages: settings.renderSubtitleLanguages,
    renderSourceRange: settings.renderSourceRange,
    renderRefImages: refs.renderRefImages,
    rangeSections: settings.rangeSections,
    sectionsWithRefImages: refs.sectionsWithRefImages,
    refImageData: refs.refImageData,
    sendRefImage: refs.sendRefImage,
    addImages: refs.addImages,
    refsOn: refs.refsOn,
    launchLocal,
    launch,
    dropBrief: brief.drop,
    finishJob,
    nextInBatch,
    clipCeiling,
    isCleanup,
    cancel,
    restoreRequest,
    setMode,
    scenes: ai,
    setSource: sources.setSource,
    setLink: sources.setLink,
    clearSource: sources.clearSource,
    addSources: sources.addSources,
    batchFiles: sources.batchFiles,
    pick: sources.pick,
    takeLink: sources.takeLink,
    renderDownloadTool: sources.renderDownloadTool,
    chainRanges: (ranges, ceiling = clipsNow()) => chainRanges(ranges, ceiling),
    readStyle,
    readSubtitles,
    wordsMode,
    batchRun: () => batchRun,
  });

  mount();
  host.onFileDrop((event) => sources.onFileDrop(event));
  shell.startSteps.push(
    () => {
      settings.renderClipSettings();
      settings.renderSubtitleLanguages();
      settings.renderRanges();
      restoreSetup();
    },
    () => jobs.wireJobMessages(),
  );
}

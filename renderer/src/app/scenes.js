// The Create screen's AI mode: the composer card with its text and buttons ("Scènes", the draft spark, the
// launch button), the notice line, the tracking strip, the scene blocks and the undo toast of a draft. The
// service's catalogue is read each time the mode is drawn until it answered.
import {
  PICTURE_TYPES,
  fitScenePlan,
  newScenes,
  planFromDraft,
  readCatalog,
  sceneLimits,
  sceneModel,
  sceneTouched,
  scenesReady,
} from './scenes-model.js';
import { MAX_REF_IMAGES } from './composer-model.js';
import { createSceneLaunch } from './scenes-launch.js';
import { createSceneBar } from './scenes-bar.js';
import { createSceneBlocks } from './scenes-blocks.js';
import { walletPath } from './workspace-bar.js';
import { createSheets } from './sheets.js';

const UNDO_MS = 6000;
const SHEET_PENDING = ['queued', 'generating'];
const SPEECH = { es: 'es-ES', ar: 'ar-SA' };

export function createScenes(shell) {
  const { $, host, t, escapeHtml: esc } = shell;
  const win = () => $('view-creer').ownerDocument.defaultView;
  const scenes = newScenes();
  const screen = {
    editor: false,
    drafting: false,
    draftError: null,
    replaced: null,
    undoTimer: null,
    prompt: '',
    open: null,
    picking: null,
    menu: null,
    noteOf: null,
    // The composer's reference pictures, shared by the scenes without references of their own.
    shared: [],
    sharedNotice: null,
  };
  const projectId = () => shell.workspace?.data?.currentId ?? null;
  const signedIn = () => Boolean(shell.state.session);
  const locale = () => shell.locale ?? 'fr';
  const language = () => SPEECH[locale()] ?? locale();
  const prompt = () => $('scenes-ask')?.value ?? '';
  const aiMode = () => shell.state.mode === 'ai';
  const ready = () => {
    syncSheets();
    return scenesReady(scenes.plan, {
      prompt: prompt(),
      makerOpen: avatarOn(),
      sheetPending: (sheet) => SHEET_PENDING.includes(sheet?.status),
    });
  };
  const limits = () => sceneLimits(scenes.limits, sceneModel(scenes));

  const launch = createSceneLaunch({
    host,
    scenes,
    timers: { setTimeout: (fn, ms) => win().setTimeout(fn, ms), clearTimeout: (id) => win().clearTimeout(id) },
    t,
    credits: (usd) => shell.bar?.creditsOfUsd?.(usd) ?? null,
    creditsText: (n) => shell.bar?.creditsText?.(n) ?? String(n),
    uuid: () => win().crypto.randomUUID(),
    readFile: (file) => readBase64(file),
    projectId,
    prompt,
    shared: () => screen.shared,
    language,
    aiMode,
    ready,
    walletPath,
    walletUrl: () => shell.workspace?.data?.wallet?.topUpUrl ?? null,
    pulse: (on) => {
      shell.walletAlert = on;
      shell.bar?.renderBar?.();
    },
    render: (what) => {
      if (what === 'run') renderRun();
      else if (what === 'job') renderJob();
      else if (what === 'blocks') {
        renderBlocks();
        renderShared();
      }
      else if (what === 'bar') bar.render();
    },
  });

  // The one file input of the mode: each pick says what it takes and where the files go.
  let picked = null;
  function pick({ accept, multiple }, onFiles) {
    const input = $('scenes-file');
    input.accept = accept;
    input.multiple = multiple;
    picked = onFiles;
    input.click();
  }

  // The project's sheets, from the sheet screens when they are there; null while they load.
  const projectSheets = () => {
    const list = shell.sheets?.projectSheets?.();
    return list === undefined ? [] : list;
  };

  const bar = createSceneBar(shell, {
    scenes,
    screen,
    busy: () => launch.busy(),
    shows: () => aiMode() && !avatarOn(),
    sceneEdit: (change, opts) => sceneEdit(change, opts),
    credits: (usd) => shell.bar?.creditsOfUsd?.(usd) ?? null,
    creditsText: (n) => shell.bar?.creditsText?.(n) ?? String(n),
  });
  const blocks = createSceneBlocks(shell, {
    scenes,
    screen,
    busy: () => launch.busy(),
    shows: () => editorShows(),
    limits,
    projectId,
    language,
    sceneEdit: (change) => sceneEdit(change),
    scenePlanChanged: () => scenePlanChanged(),
    renderButtons: () => renderButtons(),
    pick,
    sheets: projectSheets,
    // The sheet screens' maker inside a face box and their place maker, when they are there.
    faceMaker: () => (typeof shell.sheets?.renderFaceMaker === 'function' ? shell.sheets.renderFaceMaker : null),
    placeMaker: () => (typeof shell.sheets?.toggleAvatar === 'function' ? () => shell.sheets.toggleAvatar('location') : null),
    watchSheets: () => shell.sheets?.watchSheets?.(),
  });
  const renderBlocks = () => {
    syncSheets();
    blocks.render();
  };

  async function readBase64(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return win().btoa(binary);
  }

  // The plan holds the sheets as they were when chosen: it takes their latest state from the project's list.
  function syncSheets() {
    const { characters, scenes: list0 } = scenes.plan;
    if (!characters.some((c) => c.sheet) && !list0.some((s) => s.sheets.length)) return;
    const list = projectSheets();
    if (!Array.isArray(list) || !list.length) return;
    const byId = new Map(list.filter((s) => s && s.id).map((s) => [s.id, s]));
    for (const c of scenes.plan.characters) if (c.sheet && byId.has(c.sheet.id)) c.sheet = byId.get(c.sheet.id);
    for (const scene of scenes.plan.scenes) scene.sheets = scene.sheets.map((s) => byId.get(s.id) ?? s);
  }

  // The character sheets (shell.sheets): the avatar and place maker, mounted after the tracking strip with its
  // tabs after "Scènes", the project's sheets, and the AI-assistant guide. The open maker hides the editor and
  // the settings bar.
  const sheets = createSheets(shell, { scenes, launch, sceneEdit, scenePlanChanged, render: () => render() });
  const avatarOn = () => sheets.avatarOn();
  const editorShows = () => aiMode() && !avatarOn() && (screen.editor || sceneTouched(scenes.plan));

  // After every change of the plan: the quote is stale, the launch problem goes, the button is drawn again.
  function scenePlanChanged() {
    launch.sceneStale();
    renderRun();
  }

  function sceneEdit(change, { bar: withBar = true } = {}) {
    change();
    scenePlanChanged();
    renderBlocks();
    if (withBar) bar.render();
    renderButtons();
  }

  // --- The composer's reference pictures ------------------------------------------------------------

  function addShared(files) {
    const pictures = files.filter((f) => PICTURE_TYPES.includes(f.type));
    const room = MAX_REF_IMAGES - screen.shared.length;
    screen.sharedNotice = pictures.length > room ? t('create:composer.referencesMax', { max: MAX_REF_IMAGES }) : null;
    screen.shared = [...screen.shared, ...pictures.slice(0, Math.max(0, room))];
    sharedChanged();
  }

  function sharedChanged() {
    scenePlanChanged();
    renderShared();
    renderButtons();
  }

  function renderShared() {
    const row = $('scenes-refs');
    if (!row) return;
    const busy = launch.busy();
    row.innerHTML =
      screen.shared
        .map(
          (file, i) =>
            `<span class="ref-tile"><img src="${esc(blocks.previewOf(file))}" alt="" draggable="false">` +
            `<button type="button" class="ref-remove" data-remove-shared="${i}" aria-label="${esc(t('create:scenes.removeImage'))}"` +
            `${busy ? ' disabled' : ''}>${shell.icon('close', 'size-3')}</button></span>`,
        )
        .join('') +
      (screen.shared.length < MAX_REF_IMAGES
        ? `<button id="scenes-refs-add" type="button" class="ref-add" title="${esc(t('create:scenes.images'))}" ` +
          `aria-label="${esc(t('create:scenes.images'))}"${busy ? ' disabled' : ''}>${shell.icon('plus')}</button>`
        : '');
  }

  // --- The catalogue and drafts --------------------------------------------------------------------

  async function loadSceneCatalog() {
    if (scenes.catalog !== 'idle' || !signedIn()) return;
    scenes.catalog = 'loading';
    try {
      const answer = await host.sceneCatalog(locale());
      const { models, voices, styles } = answer ?? {};
      readCatalog(scenes, { models, voices, styles });
      fitScenePlan(scenes, sceneModel(scenes));
      scenes.catalog = 'ready';
    } catch {
      // Asked again at the next drawing; drawing now would ask again at once, without end.
      scenes.catalog = 'idle';
      return;
    }
    if (aiMode()) render();
  }

  async function draftScenes() {
    const text = prompt().trim();
    if (screen.drafting || !projectId() || text.length < 3) return;
    screen.drafting = true;
    screen.draftError = null;
    renderButtons();
    const model = sceneModel(scenes);
    const input = { projectId: projectId(), prompt: text, format: scenes.plan.format, language: language() };
    if (model) input.modelId = model.id;
    let answer = null;
    try {
      answer = await host.sceneDraft(input);
    } catch {
      answer = null;
    }
    const draft = answer?.ok ? answer.data?.plan : null;
    if (!draft || typeof draft !== 'object') {
      const said = answer?.ok && typeof answer.data?.error === 'string' ? answer.data.error : '';
      screen.draftError = said || t('create:scenes.draftFailed');
    } else {
      const before = sceneTouched(scenes.plan) ? structuredClone(scenes.plan) : null;
      scenes.plan = planFromDraft(scenes.plan, draft, scenes.limits);
      fitScenePlan(scenes, sceneModel(scenes));
      screen.editor = true;
      offerUndo(before);
      scenePlanChanged();
    }
    screen.drafting = false;
    render();
  }

  function offerUndo(plan) {
    if (screen.undoTimer !== null) win().clearTimeout(screen.undoTimer);
    screen.undoTimer = null;
    screen.replaced = plan;
    if (plan) {
      screen.undoTimer = win().setTimeout(() => {
        screen.undoTimer = null;
        screen.replaced = null;
        renderUndo();
      }, UNDO_MS);
    }
    renderUndo();
  }

  function undoDraft() {
    if (!screen.replaced) return;
    const plan = screen.replaced;
    offerUndo(null);
    sceneEdit(() => {
      scenes.plan = plan;
    });
  }

  // --- Drawing ------------------------------------------------------------------------------------

  function markup() {
    return (
      `<div id="scenes-ai" class="scenes-ai" hidden>` +
      `<div class="composer-card scenes-card">` +
      `<label for="scenes-ask" class="sr-only">${esc(t('create:scenes.label'))}</label>` +
      `<textarea id="scenes-ask" class="composer-ask" rows="3" maxlength="1000"></textarea>` +
      `<div id="scenes-refs" class="ref-row scenes-refs" aria-label="${esc(t('create:scenes.images'))}"></div>` +
      `<input id="scenes-file" type="file" hidden>` +
      `<div id="scenes-actions" class="composer-actions">` +
      `<button id="scenes-write" type="button" class="btn-soft" title="${esc(t('create:scenes.custom'))}">${esc(t('create:scenes.write'))}</button>` +
      `<button id="scenes-draft" type="button" class="btn-ghost" title="${esc(t('create:scenes.draft'))}" aria-label="${esc(t('create:scenes.draft'))}">${shell.icon('lightning')}</button>` +
      `<span class="composer-gap"></span>` +
      `<button id="scenes-run" type="button" data-hold-double class="btn">${esc(t('create:scenes.launch'))}</button>` +
      `</div></div>` +
      `<p id="scenes-notice" class="meta composer-notice" role="status"></p>` +
      `<div id="scenes-job" class="scenes-job" hidden></div>` +
      `<div id="scenes-blocks" class="scenes-blocks" hidden></div>` +
      `<div id="scenes-launch-slot" class="scenes-launch-slot"></div>` +
      `<div id="scenes-undo" class="scenes-undo" hidden>` +
      `<button id="scenes-undo-btn" type="button" class="btn-soft" title="${esc(t('create:scenes.draftUndo'))}">${esc(t('create:scenes.undo'))}</button>` +
      `</div></div>`
    );
  }

  function renderButtons() {
    const write = $('scenes-write');
    const shows = editorShows();
    write.disabled = screen.drafting || (shows && sceneTouched(scenes.plan));
    write.classList.toggle('is-pressed', shows);
    write.classList.toggle('is-busy', screen.drafting);
    const spark = $('scenes-draft');
    spark.hidden = !shows;
    spark.disabled = screen.drafting || prompt().trim().length < 3;
    // The launch button sits under the scene blocks while they show, set aside under the avatar maker.
    const run = $('scenes-run');
    const slot = shows ? $('scenes-launch-slot') : $('scenes-actions');
    if (run.parentNode !== slot) slot.appendChild(run);
    run.classList.toggle('is-wide', shows);
    run.hidden = avatarOn();
  }

  function renderRun() {
    const run = $('scenes-run');
    if (!run) return;
    const { label, wallet, disabled } = launch.runLabel({ signedIn: signedIn() });
    run.textContent = label;
    run.disabled = disabled;
    run.classList.toggle('is-wallet', wallet);
    const notice = $('scenes-notice');
    const problem = launch.problemText();
    const text = problem || screen.draftError || screen.sharedNotice || '';
    notice.textContent = text;
    notice.setAttribute('role', text ? 'alert' : 'status');
  }

  function renderJob() {
    const strip = $('scenes-job');
    if (!strip) return;
    const job = launch.state.job;
    strip.hidden = !job || !aiMode();
    if (!job) {
      strip.innerHTML = '';
      return;
    }
    const listed = Array.isArray(job.scenes) && job.scenes.length ? job.scenes : scenes.plan.scenes.map((_, index) => ({ index, status: 'pending' }));
    const tiles = listed
      .map((scene, i) => {
        const n = Number.isInteger(scene?.index) ? scene.index + 1 : i + 1;
        const status = String(scene?.status ?? 'pending');
        const title = `${t('create:scenes.scene', { n })} · ${t(`create:scenes.sceneStatus.${status}`)}`;
        const inner = scene?.previewUrl
          ? `<video src="${esc(scene.previewUrl)}" muted playsinline preload="metadata"></video>`
          : `<span>${n}</span>`;
        return `<span class="scene-tile is-${esc(status)}" data-scene-status="${esc(status)}" title="${esc(title)}">${inner}</span>`;
      })
      .join('');
    let end;
    if (job.status === 'DONE') end = `<a id="scenes-open" href="#mes-clips" class="btn-soft">${esc(t('create:scenes.open'))}</a>`;
    else if (job.status === 'FAILED' || job.status === 'CANCELED') {
      const error = typeof job.error === 'string' ? job.error : job.error?.message ?? '';
      end = `<span class="scenes-over" title="${esc(error)}">${esc(t(`create:scenes.status.${job.status}`))}</span>`;
    } else end = `<button id="scenes-stop" type="button" class="btn-ghost run-danger">${esc(t('create:scenes.cancel'))}</button>`;
    const status = t(`create:scenes.status.${job.status}`);
    strip.innerHTML =
      `<span class="scenes-job-status">${esc(status)}</span>` +
      `<div class="scenes-tiles" aria-label="${esc(t('create:scenes.timeline'))}">${tiles}</div>${end}`;
  }

  function renderUndo() {
    const toast = $('scenes-undo');
    if (toast) toast.hidden = !(screen.replaced && aiMode());
  }

  function render() {
    const holder = $('scenes-ai');
    if (!holder) return;
    holder.hidden = !aiMode();
    if (!aiMode()) {
      bar.render();
      return;
    }
    loadSceneCatalog();
    if (prompt() !== screen.prompt) {
      screen.prompt = prompt();
      launch.sceneStale({ keepWallet: true });
    }
    renderButtons();
    renderRun();
    renderJob();
    bar.render();
    renderShared();
    renderBlocks();
    renderUndo();
    sheets.render();
  }

  // --- Wiring -------------------------------------------------------------------------------------

  function wire() {
    $('scenes-ask').addEventListener('input', () => {
      screen.draftError = null;
      screen.sharedNotice = null;
      render();
    });
    $('scenes-write').addEventListener('click', () => {
      if (editorShows()) screen.editor = false;
      else if (prompt().trim().length >= 3 && signedIn() && projectId()) {
        draftScenes();
        return;
      } else screen.editor = true;
      scenePlanChanged();
      render();
    });
    $('scenes-draft').addEventListener('click', () => draftScenes());
    $('scenes-run').addEventListener('click', () => launch.runScenes());
    $('scenes-undo-btn').addEventListener('click', undoDraft);
    $('scenes-job').addEventListener('click', (event) => {
      if (event.target.closest('#scenes-stop')) launch.cancelSceneJob();
    });
    bar.wire();
    blocks.wire();
    $('scenes-file').addEventListener('change', (event) => {
      const files = [...(event.target.files ?? [])];
      const done = picked;
      picked = null;
      event.target.value = '';
      if (done) done(files);
    });
    $('scenes-refs').addEventListener('click', (event) => {
      if (launch.busy()) return;
      const remove = event.target.closest('[data-remove-shared]');
      if (remove) {
        const file = screen.shared[Number(remove.dataset.removeShared)];
        screen.shared = screen.shared.filter((f) => f !== file);
        sharedChanged();
      } else if (event.target.closest('#scenes-refs-add')) {
        pick({ accept: PICTURE_TYPES.join(','), multiple: true }, addShared);
      }
    });
  }

  return { scenes, screen, launch, markup, barMarkup: bar.markup, wire, render, draftScenes, loadSceneCatalog, scenePlanChanged, sceneEdit };
}

// The Create screen's AI mode: the composer card with its text and buttons ("Scènes", the draft spark, the
// launch button), the notice line, the tracking strip, the scene blocks and the undo toast of a draft. The
// service's catalogue is read each time the mode is drawn until it answered.
import {
  fitScenePlan,
  newKey,
  newScene,
  newScenes,
  planFromDraft,
  readCatalog,
  letterOf,
  sceneLimits,
  sceneModel,
  sceneTouched,
  scenesReady,
  spokenSec,
} from './scenes-model.js';
import { createSceneLaunch } from './scenes-launch.js';
import { walletPath } from './workspace-bar.js';
import { createSheets } from './sheets.js';

const UNDO_MS = 6000;
const SPEECH = { es: 'es-ES', ar: 'ar-SA' };

export function createScenes(shell) {
  const { $, host, t, escapeHtml: esc } = shell;
  const win = () => $('view-creer').ownerDocument.defaultView;
  const scenes = newScenes();
  const screen = { editor: false, drafting: false, draftError: null, replaced: null, undoTimer: null, prompt: '' };
  const projectId = () => shell.workspace?.data?.currentId ?? null;
  const signedIn = () => Boolean(shell.state.session);
  const locale = () => shell.locale ?? 'fr';
  const language = () => SPEECH[locale()] ?? locale();
  const prompt = () => $('scenes-ask')?.value ?? '';
  const aiMode = () => shell.state.mode === 'ai';
  const ready = () => scenesReady(scenes.plan, { prompt: prompt() });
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
    shared: () => [],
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
      else if (what === 'blocks') renderBlocks();
    },
  });

  async function readBase64(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return win().btoa(binary);
  }

  // The character sheets (shell.sheets): the avatar and place maker, mounted after the tracking strip with its
  // tabs after "Scènes", the project's sheets, and the AI-assistant guide. The open maker hides the editor.
  const sheets = createSheets(shell, { scenes, launch, sceneEdit, scenePlanChanged, render: () => render() });

  const editorShows = () => aiMode() && !sheets.avatarOn() && (screen.editor || sceneTouched(scenes.plan));

  // After every change of the plan: the quote is stale, the launch problem goes, the button is drawn again.
  function scenePlanChanged() {
    launch.sceneStale();
    renderRun();
  }

  function sceneEdit(change) {
    change();
    scenePlanChanged();
    renderBlocks();
    renderButtons();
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

  const seconds = (sec) => `${shell.formatters?.number?.format?.(sec) ?? String(sec)} s`;

  function markup() {
    return (
      `<div id="scenes-ai" class="scenes-ai" hidden>` +
      `<div class="composer-card scenes-card">` +
      `<label for="scenes-ask" class="sr-only">${esc(t('create:scenes.label'))}</label>` +
      `<textarea id="scenes-ask" class="composer-ask" rows="3" maxlength="1000"></textarea>` +
      `<div class="composer-actions">` +
      `<button id="scenes-write" type="button" class="btn-soft" title="${esc(t('create:scenes.custom'))}">${esc(t('create:scenes.write'))}</button>` +
      `<button id="scenes-draft" type="button" class="btn-ghost" title="${esc(t('create:scenes.draft'))}" aria-label="${esc(t('create:scenes.draft'))}">${shell.icon('lightning')}</button>` +
      `<span class="composer-gap"></span>` +
      `<button id="scenes-run" type="button" class="btn">${esc(t('create:scenes.launch'))}</button>` +
      `</div></div>` +
      `<p id="scenes-notice" class="meta composer-notice" role="status"></p>` +
      `<div id="scenes-job" class="scenes-job" hidden></div>` +
      `<div id="scenes-blocks" class="scenes-blocks" hidden></div>` +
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
    const text = problem || screen.draftError || '';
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

  // The scene's length, red with a warning when its lines take longer to say.
  function lengthInner(scene) {
    const spoken = spokenSec(scene);
    const tooLong = spoken > scene.durationSec;
    const title = tooLong ? ` title="${esc(t('create:scenes.tooLong', { sec: spoken }))}"` : '';
    return `<span class="${tooLong ? 'is-over' : ''}"${title}>${tooLong ? shell.icon('alert') : ''}${esc(seconds(scene.durationSec))}</span>`;
  }

  const labelOf = (plan, key) => {
    const place = plan.characters.findIndex((c) => c.key === key);
    const c = plan.characters[place];
    return c && c.name.trim() ? c.name : t('create:scenes.character', { name: letterOf(Math.max(0, place)) });
  };

  // Who may speak in a scene: its cast, or every character when the cast is empty.
  const speakersOf = (plan, scene) =>
    scene.cast.length ? scene.cast.filter((key) => plan.characters.some((c) => c.key === key)) : plan.characters.map((c) => c.key);

  function linesMarkup(scene, plan, lim, busy) {
    const speakers = speakersOf(plan, scene);
    const rows = scene.lines
      .map((line) => {
        const who = plan.characters.some((c) => c.key === line.character) ? line.character : plan.characters[0]?.key;
        const options = speakers
          .map((key) => `<option value="${esc(key)}"${key === who ? ' selected' : ''}>${esc(labelOf(plan, key))}</option>`)
          .join('');
        return (
          `<div class="scene-line" data-line-key="${esc(line.key)}">` +
          `<select data-speaker aria-label="${esc(t('create:scenes.speaker'))}"${busy || speakers.length < 2 ? ' disabled' : ''}>${options}</select>` +
          `<input type="text" data-line maxlength="200" placeholder="${esc(t('create:scenes.line'))}" value="${esc(line.text)}"${busy ? ' disabled' : ''}>` +
          `<button type="button" class="btn-ghost" data-remove-line aria-label="${esc(t('create:scenes.removeLine'))}"${busy ? ' disabled' : ''}>${shell.icon('close')}</button>` +
          `</div>`
        );
      })
      .join('');
    const canAdd = !busy && scene.lines.length < lim.maxLines && speakers.length > 0;
    const add = canAdd
      ? `<button type="button" class="btn-ghost scene-add-line" data-add-line title="${esc(t('create:scenes.addLine'))}">${shell.icon('plus')}<span>${esc(t('create:scenes.lineShort'))}</span></button>`
      : '';
    return `<div class="scene-lines" aria-label="${esc(t('create:scenes.lines'))}">${rows}${add}</div>`;
  }

  function sceneCard(scene, index, plan, lim, busy) {
    const used = plan.scenes.reduce((sum, s) => sum + s.durationSec, 0);
    const room = lim.maxPlanSec - used;
    const off = busy ? ' disabled' : '';
    const length = `<span class="scene-length">${lengthInner(scene)}</span>`;
    return (
      `<div class="scene-card" data-scene="${esc(scene.key)}">` +
      `<div class="scene-head"><span class="scene-name">${esc(t('create:scenes.scene', { n: index + 1 }))}</span>` +
      `<textarea class="scene-prompt" data-prompt rows="2" maxlength="500" placeholder="${esc(t('create:scenes.action'))}"${off}>${esc(scene.prompt)}</textarea></div>` +
      linesMarkup(scene, plan, lim, busy) +
      `<div class="scene-foot" aria-label="${esc(t('create:scenes.duration'))}">` +
      `<button type="button" class="btn-ghost" data-shorter aria-label="${esc(t('create:scenes.shorter'))}"` +
      `${busy || scene.durationSec <= lim.minSec ? ' disabled' : ''}>−</button>${length}` +
      `<button type="button" class="btn-ghost" data-longer aria-label="${esc(t('create:scenes.longer'))}"` +
      `${busy || scene.durationSec >= lim.maxSec || room < lim.stepSec ? ' disabled' : ''}>+</button>` +
      (plan.scenes.length > 1
        ? `<button type="button" class="btn-ghost" data-remove-scene aria-label="${esc(t('create:scenes.remove'))}"${off}>${shell.icon('trash')}</button>`
        : '') +
      `</div></div>`
    );
  }

  function renderBlocks() {
    const blocks = $('scenes-blocks');
    if (!blocks) return;
    blocks.hidden = !editorShows();
    if (blocks.hidden) return;
    const { plan } = scenes;
    const lim = limits();
    const busy = launch.busy();
    const used = plan.scenes.reduce((sum, s) => sum + s.durationSec, 0);
    const room = lim.maxPlanSec - used;
    const canAdd = !busy && plan.scenes.length < lim.maxScenes && room >= lim.minSec;
    blocks.innerHTML =
      plan.scenes.map((scene, i) => sceneCard(scene, i, plan, lim, busy)).join('') +
      (canAdd
        ? `<button id="scenes-add" type="button" class="btn-soft scenes-add" title="${esc(t('create:scenes.add'))}">` +
          `${shell.icon('plus')}<span>${esc(t('create:scenes.scene', { n: plan.scenes.length + 1 }))}</span></button>`
        : '');
  }

  function renderUndo() {
    const toast = $('scenes-undo');
    if (toast) toast.hidden = !(screen.replaced && aiMode());
  }

  function render() {
    const holder = $('scenes-ai');
    if (!holder) return;
    holder.hidden = !aiMode();
    if (!aiMode()) return;
    loadSceneCatalog();
    if (prompt() !== screen.prompt) {
      screen.prompt = prompt();
      launch.sceneStale({ keepWallet: true });
    }
    renderButtons();
    renderRun();
    renderJob();
    renderBlocks();
    renderUndo();
    sheets.render();
  }

  // --- Wiring -------------------------------------------------------------------------------------

  const sceneOf = (el) => scenes.plan.scenes.find((s) => s.key === el.closest('[data-scene]')?.dataset.scene);

  function wire() {
    $('scenes-ask').addEventListener('input', () => {
      screen.draftError = null;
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
    const blocks = $('scenes-blocks');
    // Typing changes the plan without drawing the blocks again: the field keeps its focus.
    blocks.addEventListener('input', (event) => {
      const scene = sceneOf(event.target);
      if (!scene) return;
      if (event.target.matches('[data-line]')) {
        const line = scene.lines.find((l) => l.key === event.target.closest('[data-line-key]').dataset.lineKey);
        if (!line) return;
        line.text = event.target.value.slice(0, 200);
        event.target.closest('[data-scene]').querySelector('.scene-length').innerHTML = lengthInner(scene);
        scenePlanChanged();
        return;
      }
      if (!event.target.matches('[data-prompt]')) return;
      scene.prompt = event.target.value.slice(0, 500);
      scenePlanChanged();
      renderButtons();
    });
    blocks.addEventListener('change', (event) => {
      const scene = sceneOf(event.target);
      const row = event.target.closest('[data-line-key]');
      if (!scene || !row || !event.target.matches('[data-speaker]') || launch.busy()) return;
      const line = scene.lines.find((l) => l.key === row.dataset.lineKey);
      if (line) sceneEdit(() => (line.character = event.target.value));
    });
    blocks.addEventListener('click', (event) => {
      if (launch.busy()) return;
      const lim = limits();
      if (event.target.closest('#scenes-add')) {
        const used = scenes.plan.scenes.reduce((sum, s) => sum + s.durationSec, 0);
        const room = lim.maxPlanSec - used;
        sceneEdit(() => scenes.plan.scenes.push(newScene(Math.min(lim.defaultSec, room))));
        return;
      }
      const scene = sceneOf(event.target);
      if (!scene) return;
      if (event.target.closest('[data-add-line]')) {
        const speakers = speakersOf(scenes.plan, scene);
        const last = scene.lines.at(-1)?.character;
        const at = speakers.indexOf(last);
        const line = { key: newKey(), character: speakers[at < 0 ? 0 : (at + 1) % speakers.length], text: '' };
        sceneEdit(() => scene.lines.push(line));
        $('scenes-blocks').querySelector(`[data-line-key="${line.key}"] [data-line]`)?.focus();
        return;
      }
      const lineRow = event.target.closest('[data-line-key]');
      if (lineRow && event.target.closest('[data-remove-line]')) {
        sceneEdit(() => {
          scene.lines = scene.lines.filter((l) => l.key !== lineRow.dataset.lineKey);
        });
        return;
      }
      if (event.target.closest('[data-shorter]')) {
        sceneEdit(() => {
          scene.durationSec = Math.max(lim.minSec, scene.durationSec - lim.stepSec);
        });
      } else if (event.target.closest('[data-longer]')) {
        sceneEdit(() => {
          scene.durationSec = Math.min(lim.maxSec, scene.durationSec + lim.stepSec);
        });
      } else if (event.target.closest('[data-remove-scene]') && scenes.plan.scenes.length > 1) {
        sceneEdit(() => {
          scenes.plan.scenes = scenes.plan.scenes.filter((s) => s !== scene);
        });
      }
    });
  }

  return { scenes, launch, markup, wire, render, draftScenes, loadSceneCatalog, scenePlanChanged, sceneEdit };
}

// The character sheets of the AI mode: the avatar and place maker (name, reference pictures, image model,
// gallery of the project's sheets, import of the user's own pictures, problem line and make button), the
// polling of the sheets still being drawn, the enlarged view and the deletion of a sheet, the faces of the
// plan's characters, and the floating guide that tells how to reach the service from an AI assistant.
import {
  IMPORT_VIEWS,
  SHEET_NAME_MAX,
  SHEET_PROMPT_MAX,
  SHEET_TYPES,
  acceptedPictures,
  characterInput,
  deleteOutcome,
  dropSheet,
  gallerySheets,
  importInput,
  kindOf,
  newMaker,
  pendingIds,
  refusalText,
  replaceSheet,
  sceneWho,
  sheetFailed,
  sheetFigures,
  sheetPending,
  sheetPictures,
  sheetProblem,
} from './sheets-model.js';
import { voiceOf } from './scenes-model.js';
import { walletPath } from './workspace-bar.js';
import { BUILT_IN_BASE } from './nav-assistant.js';

const POLL_MS = 3000;
const COPIED_MS = 1800;
const ASSISTANTS_PAGE = '/dashboard/reglages/assistants';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (typeof value === 'string' ? value : '');

// deps: scenes (the scenes state: plan, imageModels), launch (its sendSceneFiles, sent files and request
// ids), sceneEdit(change) (one structural edit of the plan), scenePlanChanged(), render() (the AI mode drawn
// again, this screen included).
export function createSheets(shell, { scenes, launch, sceneEdit, scenePlanChanged, render: renderAll }) {
  const { $, host, t, escapeHtml: esc } = shell;
  const win = () => $('view-creer').ownerDocument.defaultView;
  const state = {
    avatar: { open: false, kind: 'character', maker: newMaker(), importing: false, importProblem: null },
    made: [],
    sheets: { projectId: null, list: null },
    timer: null,
    zoom: null,
    // The maker drawn in a scene's face box: the character it draws for and its own maker.
    face: null,
    agent: { open: false, copied: false, timer: null },
  };
  const projectId = () => shell.workspace?.data?.currentId ?? null;
  const aiMode = () => shell.state.mode === 'ai';
  const avatarOn = () => aiMode() && state.avatar.open && Boolean(projectId());
  const prompt = () => $('scenes-ask')?.value ?? '';
  const failedText = () => t('create:sheets.failed');
  const credits = (usd) => shell.bar?.creditsOfUsd?.(usd) ?? null;
  const creditsText = (n) => shell.bar?.creditsText?.(n) ?? String(n);
  const figures = (maker) => sheetFigures(maker, scenes.imageModels, credits);
  const lists = () => ({ plan: scenes.plan, made: state.made, list: state.sheets.list });
  const pulse = (on) => {
    shell.walletAlert = on;
    shell.bar?.renderBar?.();
  };

  // --- The project's sheets and their polling ----------------------------------------------------

  // The project's list: null while it loads, empty without a project. Asked once per project.
  function projectSheets() {
    const id = projectId();
    if (!id) return [];
    if (state.sheets.projectId !== id) {
      state.sheets = { projectId: id, list: null };
      loadSheets(id);
    }
    return state.sheets.list;
  }

  async function loadSheets(id) {
    let answer = null;
    try {
      answer = await host.characterList(id);
    } catch {
      answer = null;
    }
    if (state.sheets.projectId !== id) return;
    state.sheets.list = answer?.ok && Array.isArray(answer.data?.sheets) ? answer.data.sheets.filter(isObject) : [];
    watchSheets();
    renderAll();
  }

  const usedByPlan = (id) =>
    scenes.plan.characters.some((c) => c.sheet?.id === id) ||
    scenes.plan.scenes.some((s) => s.sheets.some((sheet) => sheet?.id === id));

  // Takes a sheet off the page: its lists, and the plan in one edit when the plan used it.
  function forgetSheet(id) {
    if (usedByPlan(id)) sceneEdit(() => dropSheet(lists(), id));
    else dropSheet(lists(), id);
    if (state.zoom?.id === id) $('sheet-zoom')?.close();
  }

  // Every 3 s while a sheet is being drawn: each pending sheet is asked at once.
  function watchSheets() {
    if (state.timer !== null) return;
    if (!pendingIds(scenes.plan, state.made, state.sheets.list).length) return;
    state.timer = win().setTimeout(pollSheets, POLL_MS);
  }

  async function pollSheets() {
    const ids = pendingIds(scenes.plan, state.made, state.sheets.list);
    const answers = await Promise.all(
      ids.map(async (id) => {
        try {
          return await host.characterGet(id);
        } catch {
          return null;
        }
      }),
    );
    state.timer = null;
    let planChanged = false;
    answers.forEach((answer, i) => {
      const sheet = answer?.ok ? answer.data?.sheet : null;
      if (isObject(sheet) && !sheetPending(sheet)) {
        if (replaceSheet(lists(), ids[i], { ...sheet, id: ids[i] })) planChanged = true;
      } else if (answer && !answer.ok && answer.status === 404) {
        // The service no longer has it: it leaves the page as a deleted one does.
        forgetSheet(ids[i]);
      }
    });
    if (planChanged) scenePlanChanged();
    renderAll();
    watchSheets();
  }

  // --- Drawing, importing, deleting ----------------------------------------------------------------

  // Draws a sheet from a maker and a description. `kind` is given by the avatar maker, which then keeps the
  // sheet among its own and watches it. Returns the new sheet, or null.
  async function makeSheet(maker, description, kind) {
    const project = projectId();
    if (!project || maker.busy) return null;
    maker.busy = true;
    maker.problem = null;
    renderAll();
    const { model, refs } = figures(maker);
    let sheet = null;
    const upload = await launch.sendSceneFiles(project, refs);
    if (upload) {
      maker.problem =
        upload.code === 'wallet_required'
          ? sheetProblem(upload, failedText())
          : { code: null, error: refusalText(upload, failedText()), topUpUrl: null };
    } else {
      const input = characterInput({
        projectId: project,
        name: maker.name,
        prompt: description,
        kind,
        model,
        assetIds: refs.map((file) => launch.state.sent.get(file)),
      });
      let answer = null;
      try {
        answer = await host.characterCreate(input, launch.requestIdFor('sheet', input));
        // Answered, whatever it says: the next creation is a new one.
        launch.forgetRequestId('sheet');
      } catch {
        answer = null;
      }
      sheet = answer?.ok && isObject(answer.data?.sheet) ? answer.data.sheet : null;
      if (sheet) {
        maker.refs = [];
        const list = state.sheets.list;
        if (state.sheets.projectId === project && Array.isArray(list) && !list.some((s) => s.id === sheet.id)) {
          list.unshift(sheet);
        }
        if (kind) {
          state.made.unshift(sheet);
          maker.name = '';
        }
      } else {
        maker.problem = sheetProblem(answer?.error, failedText());
        if (maker.problem.code === 'wallet_required') pulse(true);
      }
    }
    maker.busy = false;
    if (sheet && kind) watchSheets();
    renderAll();
    return sheet;
  }

  // Turns the user's own pictures into a sheet of the open kind at once.
  async function importSheet(files) {
    const avatar = state.avatar;
    const { kind, maker } = avatar;
    const picked = acceptedPictures(files, IMPORT_VIEWS[kind].length);
    const project = projectId();
    if (!project || !picked.length || avatar.importing) return null;
    avatar.importing = true;
    avatar.importProblem = null;
    renderAll();
    let sheet = null;
    const upload = await launch.sendSceneFiles(project, picked);
    if (upload) {
      avatar.importProblem = refusalText(upload, failedText());
    } else {
      const input = importInput({
        projectId: project,
        name: maker.name,
        kind,
        files: picked,
        assetIds: picked.map((file) => launch.state.sent.get(file)),
        kindWord: t(kind === 'location' ? 'create:sheets.kind.location' : 'create:avatar.label'),
      });
      let answer = null;
      try {
        answer = await host.characterImport(input, launch.requestIdFor('sheet-import', input));
        launch.forgetRequestId('sheet-import');
      } catch {
        answer = null;
      }
      sheet = answer?.ok && isObject(answer.data?.sheet) ? answer.data.sheet : null;
      if (sheet) {
        state.made.unshift(sheet);
        maker.name = '';
      } else {
        avatar.importProblem = refusalText(answer?.error, failedText());
      }
    }
    avatar.importing = false;
    renderAll();
    return sheet;
  }

  // Deletes a sheet once the user confirmed. Returns whether it left the page.
  async function deleteSheet(sheet) {
    const name = text(sheet?.name);
    const yes = await shell.askConfirm({
      title: t('create:sheets.deleteTitle', { name }),
      body: t('create:sheets.deleteBody'),
      confirm: t('create:sheets.deleteConfirm'),
      danger: true,
    });
    // The confirmation handed the window back to the site view: the enlarged sheet still needs it aside.
    if (state.zoom) shell.siteAside?.(true);
    if (!yes) return false;
    let answer = null;
    try {
      answer = await host.characterDelete(sheet.id);
    } catch {
      answer = null;
    }
    const outcome = answer ? deleteOutcome(answer) : 'failed';
    if (outcome !== 'deleted') {
      shell.toast?.(t(outcome === 'drawing' ? 'create:sheets.deleteDrawing' : 'create:sheets.deleteFailed'));
      return false;
    }
    forgetSheet(sheet.id);
    renderAll();
    return true;
  }

  // --- The enlarged sheet --------------------------------------------------------------------------

  function zoomDialog() {
    let dialog = $('sheet-zoom');
    if (dialog) return dialog;
    const doc = $('view-creer').ownerDocument;
    dialog = doc.createElement('dialog');
    dialog.id = 'sheet-zoom';
    dialog.className = 'dialog sheet-zoom';
    dialog.setAttribute('aria-labelledby', 'sheet-zoom-title');
    // Opened by a press on a tile: its backdrop and its buttons refuse that press's double-click.
    dialog.setAttribute('data-hold-double', '');
    doc.body.append(dialog);
    dialog.addEventListener('click', (event) => {
      // The content fills the box: a click on the dialog itself is a click outside.
      if (event.target === dialog || event.target.closest('[data-zoom-close]')) {
        dialog.close();
        return;
      }
      if (event.target.closest('[data-zoom-delete]') && state.zoom) deleteSheet(state.zoom);
    });
    dialog.addEventListener('close', () => {
      if (dialog.open) return;
      state.zoom = null;
      shell.siteAside?.(false);
    });
    return dialog;
  }

  function zoomSheet(sheet) {
    const dialog = zoomDialog();
    state.zoom = sheet;
    const name = text(sheet.name);
    const pictures = sheetPictures(sheet);
    const single = kindOf(sheet) === 'location' || pictures.length < 2;
    const trash = sheetPending(sheet)
      ? ''
      : `<button type="button" class="btn-ghost" data-hold-double data-zoom-delete aria-label="${esc(t('create:sheets.deleteOf', { name }))}" ` +
        `title="${esc(t('create:sheets.deleteOf', { name }))}">${shell.icon('trash')}</button>`;
    dialog.innerHTML =
      `<div class="sheet-zoom-head"><h2 id="sheet-zoom-title">${esc(name)}</h2>${trash}` +
      `<button type="button" class="btn-ghost" data-hold-double data-zoom-close aria-label="${esc(t('common:close'))}" ` +
      `title="${esc(t('common:close'))}">${shell.icon('close')}</button></div>` +
      `<div class="sheet-zoom-pictures${single ? ' is-single' : ''}">` +
      pictures.map((src) => `<img src="${esc(src)}" alt="">`).join('') +
      `</div>`;
    if (!dialog.open) {
      shell.siteAside?.(true);
      dialog.showModal();
    }
  }

  // --- Drawing the maker ---------------------------------------------------------------------------

  const photos = new WeakMap();
  function photoOf(file) {
    if (!photos.has(file)) {
      const url = win().URL;
      photos.set(file, typeof url?.createObjectURL === 'function' ? url.createObjectURL(file) : '');
    }
    return photos.get(file) || null;
  }

  function tabsMarkup() {
    const tab = (kind, key) =>
      `<button type="button" class="btn-soft avatar-tab" data-avatar-tab="${kind}" aria-pressed="false" hidden>${esc(t(key))}</button>`;
    return tab('character', 'create:avatar.label') + tab('location', 'create:sheets.kind.location');
  }

  const makerMarkup = () => `<div id="avatar-maker" class="sheet-maker" hidden></div>`;

  function agentMarkup() {
    return (
      `<aside id="agent-prompt" class="agent-prompt">` +
      `<button id="agent-toggle" type="button" class="agent-title" aria-expanded="false" aria-controls="agent-body">` +
      `<span>${esc(t('create:agent.title'))}</span><span id="agent-sign" aria-hidden="true">+</span></button>` +
      `<div id="agent-body" class="agent-body" hidden><p id="agent-sentence" class="agent-sentence"></p>` +
      `<div class="agent-actions"><button id="agent-key" type="button" class="btn-soft">${esc(t('create:agent.key'))}</button>` +
      `<button id="agent-copy" type="button" class="btn"></button></div>` +
      `<span id="agent-said" class="sr-only" aria-live="polite"></span></div></aside>`
    );
  }

  // A part of a maker, wherever it is drawn; the avatar maker's parts also carry an id.
  const part = (root, name) => root.querySelector(`[data-part="${name}"]`);
  const partOf = (name, withId) => `${withId ? `id="sheet-${name}" ` : ''}data-part="${name}"`;

  // The controls every maker has: the name, the reference pictures and the image models.
  function makerTop(withId) {
    return (
      `<div class="sheet-top"><label class="sheet-name"><span>${esc(t('create:sheets.name'))}</span>` +
      `<input ${partOf('name', withId)} type="text" maxlength="${SHEET_NAME_MAX}" autocomplete="off" data-focus="name"></label>` +
      `<div ${partOf('refs', withId)} class="sheet-refs" role="group" aria-label="${esc(t('create:sheets.refs'))}"></div></div>` +
      `<div ${partOf('models', withId)} class="sheet-models" role="radiogroup" aria-label="${esc(t('create:sheets.model'))}"></div>`
    );
  }

  // Its problem line, make button and picture input.
  function makerFoot(withId) {
    return (
      `<div ${partOf('problem', withId)} class="sheet-problem-line"></div>` +
      `<button ${partOf('make', withId)} type="button" class="btn sheet-make" data-focus="make"></button>` +
      `<input ${partOf('ref-file', withId)} type="file" accept="${SHEET_TYPES.join(',')}" multiple hidden>`
    );
  }

  function makerSkeleton(kind) {
    const gallery = t(kind === 'location' ? 'create:location.gallery' : 'create:avatar.gallery');
    return (
      makerTop(true) +
      `<section class="sheet-gallery" aria-labelledby="sheet-gallery-title">` +
      `<h3 id="sheet-gallery-title" class="sheet-gallery-title">${esc(gallery)}</h3>` +
      `<div id="sheet-tiles" class="sheet-tiles is-${kind}"></div>` +
      `<p id="sheet-import-problem" class="sheet-problem" role="alert" hidden></p></section>` +
      makerFoot(true) +
      `<input id="sheet-import-file" type="file" accept="${SHEET_TYPES.join(',')}" multiple hidden>`
    );
  }

  // The face box's maker: the same controls, with its own description field in place of the Create field.
  function faceSkeleton() {
    const describe = t('create:sheets.prompt');
    return (
      makerTop(false) +
      `<textarea data-part="prompt" data-focus="prompt" class="sheet-prompt" rows="2" maxlength="${SHEET_PROMPT_MAX}" ` +
      `placeholder="${esc(describe)}" aria-label="${esc(describe)}"></textarea>` +
      makerFoot(false)
    );
  }

  const CSS_ESCAPE = (value) => String(value).replace(/["\\]/g, '\\$&');

  // Draws `part` again, putting the focus back on the control that had it.
  function keepFocus(holder, draw) {
    const doc = holder.ownerDocument;
    const had = holder.contains(doc.activeElement) ? doc.activeElement.dataset.focus : null;
    draw();
    if (had) holder.querySelector(`[data-focus="${CSS_ESCAPE(had)}"]`)?.focus();
  }
  function renderRefs(root, maker, { most, refs }) {
    const holder = part(root, 'refs');
    const busy = maker.busy;
    keepFocus(holder, () => {
      holder.innerHTML =
        `<span class="sheet-refs-label">${esc(t('create:sheets.refs'))}</span>` +
        refs
          .map((file, i) => {
            const src = photoOf(file);
            return (
              `<span class="sheet-ref">${src ? `<img src="${esc(src)}" alt="">` : ''}` +
              `<button type="button" class="sheet-ref-remove" data-remove-ref="${i}" data-focus="ref-${i}" ` +
              `aria-label="${esc(t('create:sheets.removeRef'))}" title="${esc(t('create:sheets.removeRef'))}"${busy ? ' disabled' : ''}>` +
              `${shell.icon('close', 'size-3')}</button></span>`
            );
          })
          .join('') +
        (refs.length < most
          ? `<button type="button" class="sheet-ref-add" data-add-ref data-focus="add-ref" aria-label="${esc(t('create:sheets.addRef'))}" ` +
            `title="${esc(t('create:sheets.addRef'))}"${busy ? ' disabled' : ''}>${shell.icon('plus')}</button>`
          : '');
    });
  }

  function renderModels(root, maker, { model }) {
    const holder = part(root, 'models');
    const list = scenes.imageModels;
    holder.hidden = list.length < 2;
    keepFocus(holder, () => {
      holder.innerHTML = holder.hidden
        ? ''
        : list
            .map((m) => {
              const price = sheetFigures({ ...maker, modelId: m.id, refs: [] }, list, credits).credits;
              const label = price === null ? m.name : t('create:scenes.modelOf', { name: m.name, price: creditsText(price) });
              const on = m.id === model?.id;
              return (
                `<button type="button" role="radio" class="sheet-model${on ? ' is-on' : ''}" aria-checked="${on}" ` +
                `data-model="${esc(m.id)}" data-focus="model-${esc(m.id)}" aria-label="${esc(label)}" title="${esc(label)}"` +
                `${maker.busy ? ' disabled' : ''}>${esc(m.name)}</button>`
              );
            })
            .join('');
    });
  }

  function tileMarkup(sheet) {
    const name = text(sheet.name);
    const id = esc(text(sheet.id));
    const pending = sheetPending(sheet);
    let inner;
    if (sheet.status === 'ready' && text(sheet.imageUrl)) {
      inner =
        `<button type="button" class="sheet-pic" data-zoom="${id}" data-focus="zoom-${id}" ` +
        `aria-label="${esc(t('create:sheets.zoom', { name }))}"><img src="${esc(sheet.imageUrl)}" alt=""></button>`;
    } else if (sheetFailed(sheet)) {
      inner = `<span class="sheet-failed" title="${esc(t('create:scenes.sceneStatus.failed'))}">!</span>`;
    } else {
      inner = `<span class="sheet-spinner" role="img" aria-label="${esc(t('create:scenes.sceneStatus.generating'))}"></span>`;
    }
    const trash = pending
      ? ''
      : `<button type="button" class="sheet-trash" data-delete="${id}" data-focus="delete-${id}" ` +
        `aria-label="${esc(t('create:sheets.deleteOf', { name }))}" title="${esc(t('create:sheets.deleteOf', { name }))}">` +
        `${shell.icon('trash', 'size-3')}</button>`;
    return (
      `<div class="sheet-tile is-${kindOf(sheet)}${pending ? ' is-pending' : ''}" data-sheet="${id}" data-status="${esc(text(sheet.status))}">` +
      `${inner}<span class="sheet-tile-name">${esc(name)}</span>${trash}</div>`
    );
  }

  function renderGallery() {
    const { kind, importing, importProblem } = state.avatar;
    const list = projectSheets();
    const tiles = $('sheet-tiles');
    const loading = list === null && !state.made.length;
    keepFocus(tiles, () => {
      tiles.innerHTML =
        `<button type="button" id="sheet-import" class="sheet-import" data-focus="import"${importing ? ' disabled aria-busy="true"' : ''}>` +
        `${importing ? '<span class="sheet-spinner"></span>' : shell.icon('plus')}<span>${esc(t('create:avatar.import'))}</span></button>` +
        (loading ? `<div class="sheet-tile is-loading" aria-label="${esc(t('common:loading'))}"></div>` : '') +
        gallerySheets(state.made, list, kind).map(tileMarkup).join('');
    });
    const problem = $('sheet-import-problem');
    problem.hidden = !importProblem;
    problem.textContent = importProblem ?? '';
  }

  function renderProblem(root, maker) {
    const line = part(root, 'problem');
    const p = maker.problem;
    const withId = line.id ? 'id="sheet-topup" ' : '';
    keepFocus(line, () => {
      if (!p) line.innerHTML = '';
      else if (p.code === 'wallet_required') {
        line.innerHTML =
          `<button ${withId}data-part="topup" data-focus="topup" type="button" class="btn is-wallet">` +
          `${esc(t('create:scenes.topUpPlain'))}</button>`;
      } else line.innerHTML = `<p class="sheet-problem" role="alert">${esc(p.error)}</p>`;
    });
  }

  // The make button: enabled with a name, a description of two characters or more, and no drawing asked.
  function renderMake(root, maker, { credits: price }, description) {
    const make = part(root, 'make');
    make.innerHTML =
      (maker.busy ? '<span class="sheet-spinner"></span>' : '') +
      esc(price === null ? t('create:sheets.makePlain') : t('create:sheets.make', { price: creditsText(price) }));
    make.setAttribute('aria-busy', String(maker.busy));
    make.disabled = maker.busy || !maker.name.trim() || description.trim().length < 2;
  }

  // The parts every maker shares, drawn from its state.
  function renderMaker(root, maker, description) {
    const name = part(root, 'name');
    if (name.value !== maker.name) name.value = maker.name;
    const figured = figures(maker);
    renderRefs(root, maker, figured);
    renderModels(root, maker, figured);
    renderProblem(root, maker);
    renderMake(root, maker, figured, description);
  }

  function renderTabs() {
    const shows = aiMode() && Boolean(projectId());
    for (const tab of $('scenes-ai')?.querySelectorAll('[data-avatar-tab]') ?? []) {
      tab.hidden = !shows;
      const on = avatarOn() && state.avatar.kind === tab.dataset.avatarTab;
      tab.classList.toggle('is-pressed', on);
      tab.setAttribute('aria-pressed', String(on));
    }
  }

  // The maker, while it is open in the AI mode with a chosen project; the Create field's placeholder follows.
  function renderAvatar() {
    const slot = $('avatar-maker');
    if (!slot) return;
    const { kind, maker } = state.avatar;
    const shows = avatarOn();
    const ask = $('scenes-ask');
    if (ask) {
      const key = !shows ? 'create:composer.placeholder' : kind === 'location' ? 'create:sheets.promptLocation' : 'create:sheets.prompt';
      ask.placeholder = t(key);
    }
    renderTabs();
    slot.hidden = !shows;
    if (!shows) {
      slot.replaceChildren();
      delete slot.dataset.kind;
      return;
    }
    if (slot.dataset.kind !== kind) {
      slot.innerHTML = makerSkeleton(kind);
      slot.dataset.kind = kind;
    }
    renderMaker(slot, maker, prompt());
    renderGallery();
  }

  // The sheet maker inside a scene's face box, for one character of the plan (its key): the name starts as
  // the character's. `done(sheet)` is called with the sheet once the service took the drawing; the box then
  // gives it to the character and watches it.
  function renderFaceMaker(holder, { character, done }) {
    const c = scenes.plan.characters.find((x) => x.key === character);
    if (!c) return;
    if (state.face?.key !== character) {
      state.face = { key: character, maker: { ...newMaker(), name: text(c.name).slice(0, SHEET_NAME_MAX) } };
    }
    const face = state.face;
    face.done = done;
    if (!part(holder, 'make')) {
      holder.classList.add('sheet-maker', 'is-face');
      holder.innerHTML = faceSkeleton();
      wireMaker(holder, {
        maker: () => face.maker,
        description: () => face.maker.prompt,
        redraw: () => drawFace(holder, face),
        make: async () => {
          const sheet = await makeSheet(face.maker, face.maker.prompt);
          if (!sheet) return;
          if (state.face === face) state.face = null;
          face.done(sheet);
        },
      });
      holder.addEventListener('input', (event) => {
        if (event.target.dataset.part !== 'prompt') return;
        face.maker.prompt = event.target.value.slice(0, SHEET_PROMPT_MAX);
        renderMake(holder, face.maker, figures(face.maker), face.maker.prompt);
      });
    }
    drawFace(holder, face);
  }

  function drawFace(holder, face) {
    const describe = part(holder, 'prompt');
    if (describe.value !== face.maker.prompt) describe.value = face.maker.prompt;
    renderMaker(holder, face.maker, face.maker.prompt);
  }

  // Opens the maker of a kind (a fresh one when it last held the other kind), or closes it when that kind shows.
  function toggleAvatar(kind) {
    const avatar = state.avatar;
    if (avatar.open && avatar.kind === kind) avatar.open = false;
    else {
      if (avatar.kind !== kind) {
        avatar.kind = kind;
        avatar.maker = newMaker();
        avatar.importProblem = null;
      }
      avatar.open = true;
    }
    scenePlanChanged();
    renderAll();
  }

  function closeAvatar() {
    if (state.avatar.open) toggleAvatar(state.avatar.kind);
  }

  // --- The AI-assistant guide ----------------------------------------------------------------------

  const agentUrl = () => {
    const site = text(shell.state.info?.site).trim().replace(/\/+$/, '');
    return `${site || BUILT_IN_BASE}/agent.md`;
  };
  const agentSentence = () => t('create:agent.sentence', { url: agentUrl() });

  function renderAgentPrompt() {
    const box = $('agent-prompt');
    if (!box) return;
    box.hidden = !aiMode();
    const { open, copied } = state.agent;
    $('agent-toggle').setAttribute('aria-expanded', String(open));
    $('agent-sign').textContent = open ? '−' : '+';
    $('agent-body').hidden = !open;
    $('agent-sentence').textContent = agentSentence();
    const copy = $('agent-copy');
    const label = t(copied ? 'create:agent.copied' : 'create:agent.copy');
    copy.innerHTML = `${shell.icon(copied ? 'check' : 'copy')}<span>${esc(label)}</span>`;
    copy.classList.toggle('is-copied', copied);
    $('agent-said').textContent = copied ? label : '';
  }

  async function copyAgentSentence() {
    try {
      await win().navigator.clipboard.writeText(agentSentence());
    } catch {
      return false;
    }
    const agent = state.agent;
    agent.copied = true;
    if (agent.timer !== null) win().clearTimeout(agent.timer);
    agent.timer = win().setTimeout(() => {
      agent.timer = null;
      agent.copied = false;
      renderAgentPrompt();
    }, COPIED_MS);
    renderAgentPrompt();
    return true;
  }

  // Puts the tabs after "Scènes", the maker after the tracking strip and the guide at the end of the AI mode.
  function mount() {
    const ai = $('scenes-ai');
    if (!ai || $('avatar-maker')) return Boolean(ai);
    const write = $('scenes-write');
    if (write) write.insertAdjacentHTML('afterend', tabsMarkup());
    const strip = $('scenes-job');
    if (strip) strip.insertAdjacentHTML('afterend', makerMarkup());
    else ai.insertAdjacentHTML('beforeend', makerMarkup());
    ai.insertAdjacentHTML('beforeend', agentMarkup());
    wire();
    return true;
  }

  function render() {
    if (!mount()) return;
    renderAvatar();
    renderAgentPrompt();
  }

  // --- Faces of the plan's characters ----------------------------------------------------------------

  const faces = () => sceneWho(scenes.plan, { photoOf, t });

  // A character's round face: its photo, else its sheet's picture, else a silhouette on its colour.
  function sceneAvatar(who, { dimmed = false, cls = '' } = {}) {
    const src = who.photo ?? who.picture;
    const flags = `${who.pending ? ' is-pending' : ''}${who.failed ? ' is-failed' : ''}${dimmed ? ' is-dimmed' : ''}`;
    const inner = src ? `<img src="${esc(src)}" alt="">` : shell.icon('user');
    return `<span class="face${flags}${cls ? ` ${cls}` : ''}" style="--face: ${who.colour}" title="${esc(who.label)}">${inner}</span>`;
  }

  // --- Wiring --------------------------------------------------------------------------------------

  // The name, reference pictures, image model, top-up and make button of a maker drawn in `root`: maker()
  // gives its state, description() its description, redraw() draws it again, make() asks for a drawing.
  function wireMaker(root, { maker: current, description, redraw, make }) {
    root.addEventListener('input', (event) => {
      if (event.target.dataset.part !== 'name') return;
      const maker = current();
      if (event.target.value.length > SHEET_NAME_MAX) event.target.value = event.target.value.slice(0, SHEET_NAME_MAX);
      maker.name = event.target.value;
      renderMake(root, maker, figures(maker), description());
    });
    root.addEventListener('change', (event) => {
      const input = event.target;
      if (input.dataset.part !== 'ref-file') return;
      const maker = current();
      maker.refs = [...maker.refs, ...acceptedPictures(input.files ?? [])].slice(0, figures(maker).most);
      input.value = '';
      redraw();
    });
    root.addEventListener('click', (event) => {
      const maker = current();
      const on = (selector) => event.target.closest(selector);
      if (on('[data-part="make"]')) make();
      else if (on('[data-part="topup"]')) {
        pulse(false);
        const url = maker.problem?.topUpUrl ?? shell.workspace?.data?.wallet?.topUpUrl ?? null;
        Promise.resolve(host.openSiteBrowser(walletPath(url))).catch(() => {});
      } else if (on('[data-add-ref]')) part(root, 'ref-file').click();
      else if (on('[data-remove-ref]') && !maker.busy) {
        maker.refs.splice(Number(on('[data-remove-ref]').dataset.removeRef), 1);
        redraw();
      } else if (on('[data-model]') && !maker.busy) {
        maker.modelId = on('[data-model]').dataset.model;
        redraw();
      }
    });
  }

  function wire() {
    const ai = $('scenes-ai');
    ai.addEventListener('click', (event) => {
      const tab = event.target.closest('[data-avatar-tab]');
      if (tab) toggleAvatar(tab.dataset.avatarTab);
    });
    const slot = $('avatar-maker');
    wireMaker(slot, {
      maker: () => state.avatar.maker,
      description: prompt,
      redraw: renderAvatar,
      make: () => makeSheet(state.avatar.maker, prompt(), state.avatar.kind),
    });
    slot.addEventListener('change', (event) => {
      const input = event.target;
      if (input.id !== 'sheet-import-file') return;
      importSheet([...(input.files ?? [])]);
      input.value = '';
    });
    slot.addEventListener('click', (event) => {
      const on = (selector) => event.target.closest(selector);
      const byId = (id) => [...state.made, ...(state.sheets.list ?? [])].find((s) => s.id === id);
      if (on('#sheet-import')) $('sheet-import-file').click();
      else if (on('[data-zoom]')) {
        const sheet = byId(on('[data-zoom]').dataset.zoom);
        if (sheet) zoomSheet(sheet);
      } else if (on('[data-delete]')) {
        const sheet = byId(on('[data-delete]').dataset.delete);
        if (sheet && !sheetPending(sheet)) deleteSheet(sheet);
      }
    });
    $('agent-toggle').addEventListener('click', () => {
      state.agent.open = !state.agent.open;
      renderAgentPrompt();
    });
    $('agent-copy').addEventListener('click', () => {
      copyAgentSentence();
    });
    $('agent-key').addEventListener('click', () => {
      Promise.resolve(host.openSiteBrowser(ASSISTANTS_PAGE)).catch(() => {});
    });
  }

  const sheets = {
    state,
    render,
    renderAvatar,
    renderFaceMaker,
    renderAgentPrompt,
    avatarOn,
    toggleAvatar,
    closeAvatar,
    projectSheets,
    watchSheets,
    makeSheet,
    importSheet,
    deleteSheet,
    zoomSheet,
    sheetFigures: (maker = state.avatar.maker) => figures(maker),
    sheetPending,
    sceneWho: faces,
    sceneAvatar,
    voiceOf,
    copyAgentSentence,
  };
  shell.sheets = sheets;
  return sheets;
}

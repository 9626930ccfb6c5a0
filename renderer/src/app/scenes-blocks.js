// The scene blocks of the AI mode: one card per scene (its prompt, cast pills with the face box, lines,
// references with their notes and pinned sheets, length), the chained frame slots between the cards, and
// the add button. Typing updates the plan without drawing the cards again, so the field keeps its focus;
// only structural changes and the sheets' news draw them again, and that drawing puts the focus and the
// caret back where they were.
import {
  PICTURE_TYPES,
  VIDEO_TYPES,
  chainsFrames,
  joinScene,
  keptRefs,
  leaveScene,
  letterOf,
  newCharacter,
  newKey,
  newScene,
  nextSpeaker,
  pictureRoom,
  sceneModel,
  sheetReady,
  speakersOf,
  spokenSec,
  stepVoice,
  takeSheet,
  voiceOf,
} from './scenes-model.js';

const COLOURS = ['#7c3aed', '#db2777', '#0891b2', '#ea580c', '#16a34a', '#2563eb', '#ca8a04', '#dc2626'];
const PENDING = ['queued', 'generating'];
const isPicture = (file) => PICTURE_TYPES.includes(file?.type);
const blank = (value) => String(value ?? '').trim() === '';

// ctx: scenes, screen (picking, menu, noteOf), busy(), shows(), limits(), projectId(), language() (the
// speech language), sceneEdit(change), scenePlanChanged(), renderButtons(), pick({accept, multiple}, onFiles),
// sheets() (the project's sheets, null while they load), faceMaker() and placeMaker() (the sheet screens'
// maker drawn in a face box as fn(holder, {character, done}), and their place maker as fn(); null without),
// watchSheets().
export function createSceneBlocks(shell, ctx) {
  const { $, t, escapeHtml: esc } = shell;
  const { scenes, screen } = ctx;
  const win = () => $('view-creer').ownerDocument.defaultView;
  const previews = new WeakMap();

  // One preview address per chosen file, reused by every drawing.
  function previewOf(file) {
    if (!previews.has(file)) previews.set(file, win().URL.createObjectURL?.(file) ?? '');
    return previews.get(file);
  }

  const plan = () => scenes.plan;
  const placeOf = (key) => plan().characters.findIndex((c) => c.key === key);
  const characterOf = (key) => plan().characters.find((c) => c.key === key) ?? null;
  const labelOf = (key) => {
    const place = Math.max(0, placeOf(key));
    const c = plan().characters[place];
    return c && !blank(c.name) ? c.name : t('create:scenes.character', { name: letterOf(place) });
  };
  const sheetList = () => ctx.sheets() ?? null;
  const avatarModel = () => Boolean(sceneModel(scenes)?.portrait);
  const seconds = (sec) => `${shell.formatters?.number?.format?.(sec) ?? String(sec)} s`;

  // A character's round face: its photo, else its ready sheet's picture, else a silhouette on its colour.
  function face(key) {
    const place = Math.max(0, placeOf(key));
    const c = characterOf(key);
    const sheet = c?.sheet;
    const src = c?.file ? previewOf(c.file) : sheetReady(sheet) && sheet.imageUrl ? sheet.imageUrl : '';
    const state = PENDING.includes(sheet?.status) ? ' is-pending' : sheet?.status === 'failed' ? ' is-failed' : '';
    const inner = src ? `<img src="${esc(src)}" alt="" draggable="false">` : shell.icon('user');
    return `<span class="scene-face${state}" style="background: ${COLOURS[place % COLOURS.length]}">${inner}</span>`;
  }

  // --- Cast and face box ----------------------------------------------------------------------------

  function castMarkup(scene, lim) {
    const p = plan();
    const pills = scene.cast
      .filter((key) => characterOf(key))
      .map((key) => {
        const open = screen.picking?.scene === scene.key && screen.picking.character === key;
        return (
          `<button type="button" class="scene-pill${open ? ' is-open' : ''}" data-pill="${esc(key)}" aria-expanded="${open}">` +
          `${face(key)}<span>${esc(labelOf(key))}</span></button>`
        );
      })
      .join('');
    const outside = p.characters.filter((c) => !scene.cast.includes(c.key));
    const canNew = p.characters.length < lim.maxCharacters;
    const canAdd = (outside.length > 0 || canNew) && (avatarModel() || pictureRoom(scene, lim) > 0);
    const add = canAdd
      ? `<button type="button" class="btn-ghost scene-pill-add" data-add-cast title="${esc(t('create:scenes.addCharacter'))}" ` +
        `aria-label="${esc(t('create:scenes.addCharacter'))}">${shell.icon('plus')}</button>`
      : '';
    let menu = '';
    if (screen.menu?.scene === scene.key && screen.menu.kind === 'cast') {
      menu =
        `<div class="scene-menu" data-popup role="menu">` +
        outside.map((c) => `<button type="button" role="menuitem" data-join="${esc(c.key)}">${face(c.key)}<span>${esc(labelOf(c.key))}</span></button>`).join('') +
        (canNew ? `<button type="button" role="menuitem" data-join-new>${shell.icon('plus')}<span>${esc(t('create:scenes.newCharacter'))}</span></button>` : '') +
        `</div>`;
    }
    const lines = scene.lines.filter((l) => !blank(l.text));
    const warn =
      avatarModel() && !(scene.cast.length === 1 && lines.length > 0)
        ? `<span class="scene-warn" title="${esc(t('create:scenes.needsFace'))}" aria-label="${esc(t('create:scenes.needsFace'))}">${shell.icon('alert')}</span>`
        : '';
    return `<div class="scene-cast" aria-label="${esc(t('create:scenes.cast'))}">${pills}${add}${warn}${menu}</div>`;
  }

  function faceBox(scene) {
    const key = screen.picking.character;
    const c = characterOf(key);
    if (!c) return '';
    const place = placeOf(key);
    const name = labelOf(key);
    let voices = '';
    if (scenes.voices.length) {
      const at = Math.max(0, scenes.voices.indexOf(c.voice ?? voiceOf(place)));
      voices =
        `<div class="scene-voices">` +
        `<button type="button" class="btn-ghost" data-voice-step="-1" aria-label="${esc(t('create:voices.previous'))}">‹</button>` +
        `<span class="scene-voice">${esc(t('create:voices.voice', { n: at + 1 }))}</span>` +
        `<button type="button" class="btn-ghost" data-voice-step="1" aria-label="${esc(t('create:voices.next'))}">›</button>`;
      if (scenes.voiceLanguages.length) {
        const current = plan().language ?? ctx.language();
        voices +=
          `<select data-voice-language aria-label="${esc(t('create:voices.language'))}">` +
          scenes.voiceLanguages.map((l) => `<option value="${esc(l)}"${l === current ? ' selected' : ''}>${esc(l)}</option>`).join('') +
          `</select>`;
      }
      voices += `</div>`;
    }
    let tiles;
    if (screen.picking.making) tiles = `<div class="scene-face-maker" data-face-maker></div>`;
    else {
      tiles =
        `<button type="button" class="scene-face-tile" data-face-photo>${shell.icon('plus')}<span>${esc(t('create:sheets.upload'))}</span></button>` +
        (ctx.faceMaker()
          ? `<button type="button" class="scene-face-tile" data-face-make>${shell.icon('lightning')}<span>${esc(t('create:sheets.new'))}</span></button>`
          : '');
      const list = sheetList();
      if (list === null) tiles += `<span class="scene-face-tile is-loading">${esc(t('common:loading'))}</span>`;
      else {
        tiles += list
          .filter((s) => s.status !== 'failed' && (s.kind ?? 'character') === 'character')
          .map((s) => {
            const ready = sheetReady(s);
            const chosen = c.sheet?.id === s.id;
            const inner = ready && s.imageUrl ? `<img src="${esc(s.imageUrl)}" alt="" draggable="false">` : `<span class="spinner"></span>`;
            return (
              `<button type="button" class="scene-face-tile${chosen ? ' is-chosen' : ''}" data-face-sheet="${esc(s.id)}" ` +
              `title="${esc(s.name ?? '')}"${ready ? '' : ' disabled'}>${inner}<span>${esc(s.name ?? '')}</span></button>`
            );
          })
          .join('');
      }
    }
    return (
      `<div class="scene-facebox" data-popup>` +
      `<div class="scene-face-head"><input type="text" data-name maxlength="40" value="${esc(c.name)}" ` +
      `placeholder="${esc(letterOf(Math.max(0, place)))}" aria-label="${esc(t('create:scenes.nameOf', { name: letterOf(Math.max(0, place)) }))}">` +
      `<button type="button" class="btn-ghost" data-leave>${esc(t('create:scenes.removeCharacter', { name }))}</button></div>` +
      voices +
      `<div class="scene-face-tiles">${tiles}</div></div>`
    );
  }

  // --- Lines ----------------------------------------------------------------------------------------

  function linesMarkup(scene, lim) {
    const p = plan();
    const speakers = speakersOf(p, scene);
    const rows = scene.lines
      .map((line) => {
        const who = characterOf(line.character) ? line.character : p.characters[0]?.key;
        const options = speakers
          .map((key) => `<option value="${esc(key)}"${key === who ? ' selected' : ''}>${esc(labelOf(key))}</option>`)
          .join('');
        return (
          `<div class="scene-line" data-line-key="${esc(line.key)}">` +
          `<select data-speaker aria-label="${esc(t('create:scenes.speaker'))}"${speakers.length < 2 ? ' disabled' : ''}>${options}</select>` +
          `<input type="text" data-line maxlength="200" placeholder="${esc(t('create:scenes.line'))}" value="${esc(line.text)}">` +
          `<button type="button" class="btn-ghost" data-remove-line aria-label="${esc(t('create:scenes.removeLine'))}">${shell.icon('close')}</button>` +
          `</div>`
        );
      })
      .join('');
    const add =
      scene.lines.length < lim.maxLines && speakers.length > 0
        ? `<button type="button" class="btn-ghost scene-add-line" data-add-line title="${esc(t('create:scenes.addLine'))}">${shell.icon('plus')}<span>${esc(t('create:scenes.lineShort'))}</span></button>`
        : '';
    return `<div class="scene-lines" aria-label="${esc(t('create:scenes.lines'))}">${rows}${add}</div>`;
  }

  // --- References, pins and the shelf --------------------------------------------------------------

  // The project's ready place and object sheets with a picture.
  const shelfSheets = () => (sheetList() ?? []).filter((s) => (s.kind ?? 'character') !== 'character' && sheetReady(s) && s.imageUrl);

  function refsMarkup(scene, lim) {
    const room = pictureRoom(scene, lim);
    const refs = scene.images
      .map((ref) => {
        const inner = isPicture(ref.file)
          ? `<img src="${esc(previewOf(ref.file))}" alt="" draggable="false">`
          : `<span class="scene-film">${shell.icon('play')}</span>`;
        return (
          `<span class="scene-ref${screen.noteOf === ref.key ? ' is-open' : ''}" data-ref-key="${esc(ref.key)}">` +
          `<button type="button" class="scene-ref-open" data-ref title="${esc(ref.note || t('create:scenes.note'))}">${inner}</button>` +
          `<button type="button" class="ref-remove" data-remove-ref aria-label="${esc(t('create:scenes.removeImage'))}">${shell.icon('close', 'size-3')}</button></span>`
        );
      })
      .join('');
    const pins = scene.sheets
      .map(
        (s) =>
          `<span class="scene-ref scene-pin" data-pin-id="${esc(s.id)}" title="${esc(s.name ?? '')}">` +
          (s.imageUrl ? `<img src="${esc(s.imageUrl)}" alt="" draggable="false">` : '') +
          `<button type="button" class="ref-remove" data-unpin aria-label="${esc(t('create:scenes.removeImage'))}">${shell.icon('close', 'size-3')}</button></span>`,
      )
      .join('');
    const add =
      room > 0
        ? `<button type="button" class="ref-add" data-add-ref title="${esc(t('create:scenes.addImage'))}" aria-label="${esc(t('create:scenes.addImage'))}">${shell.icon('plus')}</button>`
        : '';
    const pinOn = ctx.projectId() && (room > 0 || scene.sheets.length > 0);
    const pin = pinOn
      ? `<button type="button" class="btn-ghost" data-pin title="${esc(t('create:scenes.addSheet'))}" aria-label="${esc(t('create:scenes.addSheet'))}">${shell.icon('project')}</button>`
      : '';
    let shelf = '';
    if (pinOn && screen.menu?.scene === scene.key && screen.menu.kind === 'pin') {
      const list = sheetList();
      const pinned = new Set(scene.sheets.map((s) => s.id));
      const seen = new Set();
      const items = shelfSheets()
        .filter((s) => !seen.has(s.id) && seen.add(s.id))
        .map((s) => {
          const on = pinned.has(s.id);
          return (
            `<button type="button" role="menuitemcheckbox" aria-checked="${on}" data-shelf="${esc(s.id)}"${!on && room <= 0 ? ' disabled' : ''}>` +
            `<img src="${esc(s.imageUrl)}" alt="" draggable="false"><span>${esc(s.name ?? '')}</span></button>`
          );
        })
        .join('');
      shelf =
        `<div class="scene-menu scene-shelf" data-popup role="menu">${items}` +
        (list === null ? `<span class="scene-menu-loading">${esc(t('common:loading'))}</span>` : '') +
        (ctx.placeMaker() ? `<button type="button" role="menuitem" data-shelf-place>${shell.icon('plus')}<span>${esc(t('create:sheets.kind.location'))}</span></button>` : '') +
        `</div>`;
    }
    return `<div class="scene-refs" aria-label="${esc(t('create:scenes.images'))}">${refs}${pins}${add}${pin}${shelf}</div>`;
  }

  function noteMarkup(scene, lim) {
    const ref = scene.images.find((r) => r.key === screen.noteOf);
    if (!ref) return '';
    return (
      `<div class="scene-note" data-ref-key="${esc(ref.key)}"><input type="text" data-note maxlength="${lim.maxNote}" ` +
      `value="${esc(ref.note)}" placeholder="${esc(t('create:scenes.note'))}" aria-label="${esc(t('create:scenes.imageNote'))}"></div>`
    );
  }

  // --- Length, frames, cards -------------------------------------------------------------------------

  function lengthInner(scene) {
    const spoken = spokenSec(scene);
    const tooLong = spoken > scene.durationSec;
    const title = tooLong ? ` title="${esc(t('create:scenes.tooLong', { sec: spoken }))}"` : '';
    return `<span class="${tooLong ? 'is-over' : ''}"${title}>${tooLong ? shell.icon('alert') : ''}${esc(seconds(scene.durationSec))}</span>`;
  }

  function frameSlot(scene, which, label) {
    const file = scene[which];
    const [w, h] = String(plan().format).split(':').map(Number);
    const ratio = w > 0 && h > 0 ? `${w} / ${h}` : '9 / 16';
    const title = t(file ? 'create:scenes.frameOwn' : 'create:scenes.frameAuto', { label });
    return (
      `<div class="scene-frame${file ? ' is-own' : ''}" data-frame-scene="${esc(scene.key)}" data-frame="${which}">` +
      `<button type="button" class="scene-frame-pick" data-pick-frame title="${esc(title)}" aria-label="${esc(title)}" style="aspect-ratio: ${ratio}">` +
      (file ? `<img src="${esc(previewOf(file))}" alt="" draggable="false">` : '') +
      `</button>` +
      (file
        ? `<button type="button" class="ref-remove" data-clear-frame aria-label="${esc(t('create:scenes.frameRemove', { label }))}" title="${esc(t('create:scenes.frameRemove', { label }))}">${shell.icon('close', 'size-3')}</button>`
        : '') +
      `</div>`
    );
  }

  const used = () => plan().scenes.reduce((sum, s) => sum + s.durationSec, 0);

  function sceneCard(scene, index, lim) {
    const room = lim.maxPlanSec - used();
    const length = `<span class="scene-length">${lengthInner(scene)}</span>`;
    return (
      `<div class="scene-card" data-scene="${esc(scene.key)}">` +
      `<div class="scene-head"><span class="scene-name">${esc(t('create:scenes.scene', { n: index + 1 }))}</span>` +
      `<textarea class="scene-prompt" data-prompt rows="2" maxlength="500" placeholder="${esc(t('create:scenes.action'))}">${esc(scene.prompt)}</textarea></div>` +
      castMarkup(scene, lim) +
      (screen.picking?.scene === scene.key ? faceBox(scene) : '') +
      linesMarkup(scene, lim) +
      refsMarkup(scene, lim) +
      noteMarkup(scene, lim) +
      `<div class="scene-foot" aria-label="${esc(t('create:scenes.duration'))}">` +
      `<button type="button" class="btn-ghost" data-shorter aria-label="${esc(t('create:scenes.shorter'))}"` +
      `${scene.durationSec <= lim.minSec ? ' disabled' : ''}>−</button>${length}` +
      `<button type="button" class="btn-ghost" data-longer aria-label="${esc(t('create:scenes.longer'))}"` +
      `${scene.durationSec >= lim.maxSec || room < lim.stepSec ? ' disabled' : ''}>+</button>` +
      (plan().scenes.length > 1
        ? `<button type="button" class="btn-ghost" data-remove-scene aria-label="${esc(t('create:scenes.remove'))}">${shell.icon('trash')}</button>`
        : '') +
      `</div></div>`
    );
  }

  // The focused control of the blocks: a selector made of its own and its holders' ids and data attributes,
  // and its caret, so that drawing the cards again puts both back.
  function focusOf(blocks) {
    const el = blocks.ownerDocument.activeElement;
    if (!el || el === blocks || !blocks.contains(el)) return null;
    const marks = (node) =>
      node.id
        ? `#${node.id}`
        : [...node.attributes]
            .filter((a) => a.name.startsWith('data-'))
            .map((a) => `[${a.name}="${a.value.replace(/["\\]/g, '\\$&')}"]`)
            .join('');
    if (!marks(el)) return null;
    const chain = [];
    for (let node = el; node && node !== blocks; node = node.parentElement) {
      const mark = marks(node);
      if (mark) chain.unshift(mark);
    }
    let caret = null;
    try {
      if (typeof el.selectionStart === 'number') caret = [el.selectionStart, el.selectionEnd, el.selectionDirection];
    } catch {
      caret = null;
    }
    return { selector: chain.join(' '), caret };
  }

  function restoreFocus(blocks, had) {
    if (!had) return;
    const el = blocks.querySelector(had.selector);
    if (!el) return;
    el.focus();
    if (had.caret && typeof el.setSelectionRange === 'function') {
      try {
        el.setSelectionRange(...had.caret);
      } catch {
        // a control without a caret
      }
    }
  }

  function render() {
    const blocks = $('scenes-blocks');
    if (!blocks) return;
    blocks.hidden = !ctx.shows();
    if (blocks.hidden) return;
    const had = focusOf(blocks);
    const p = plan();
    const lim = ctx.limits();
    const busy = ctx.busy();
    if (busy) {
      screen.picking = null;
      screen.menu = null;
    }
    const chained = chainsFrames(scenes);
    const last = p.scenes.length - 1;
    const cards = p.scenes
      .map((scene, i) => {
        let out = '';
        if (chained && i === 0) out += frameSlot(scene, 'firstFrame', t('create:scenes.frameFirst', { n: 1 }));
        out += sceneCard(scene, i, lim);
        if (chained) {
          const label = i < last ? t('create:scenes.frameBetween', { a: i + 1, b: i + 2 }) : t('create:scenes.frameLast', { n: i + 1 });
          out += frameSlot(scene, 'lastFrame', label);
        }
        return out;
      })
      .join('');
    const canAdd = p.scenes.length < lim.maxScenes && lim.maxPlanSec - used() >= lim.minSec;
    blocks.innerHTML =
      cards +
      (canAdd
        ? `<button id="scenes-add" type="button" class="btn-soft scenes-add" title="${esc(t('create:scenes.add'))}">` +
          `${shell.icon('plus')}<span>${esc(t('create:scenes.scene', { n: p.scenes.length + 1 }))}</span></button>`
        : '');
    // While a payment is sent or a generation runs, nothing of the plan can change.
    if (busy) for (const el of blocks.querySelectorAll('button, input, textarea, select')) el.disabled = true;
    const maker = blocks.querySelector('[data-face-maker]');
    const makeFace = ctx.faceMaker();
    if (maker && makeFace) {
      const { scene: sceneKey, character } = screen.picking;
      makeFace(maker, { character, done: (sheet) => faceSheetMade(sceneKey, character, sheet) });
    }
    restoreFocus(blocks, had);
  }

  // --- Changes --------------------------------------------------------------------------------------

  const sceneOf = (el) => plan().scenes.find((s) => s.key === el.closest('[data-scene]')?.dataset.scene);

  // The face box's maker brought back a sheet: the character takes it while the box is still its own.
  function faceSheetMade(sceneKey, key, sheet) {
    if (screen.picking?.scene !== sceneKey || screen.picking.character !== key) return;
    const c = characterOf(key);
    if (!c || !sheet) return;
    screen.picking = null;
    ctx.sceneEdit(() => takeSheet(c, sheet));
    ctx.watchSheets();
  }

  function addRefs(scene, files) {
    const kept = keptRefs(scene, files, ctx.limits(), chainsFrames(scenes));
    if (!kept.length) return;
    ctx.sceneEdit(() => {
      for (const file of kept) scene.images.push({ key: newKey(), file, note: '' });
    });
  }

  function newMember(scene) {
    const lim = ctx.limits();
    const c = newCharacter();
    ctx.sceneEdit(() => {
      plan().characters.push(c);
      joinScene(scene, c.key, lim, avatarModel());
      screen.menu = null;
      screen.picking = ctx.projectId() ? { scene: scene.key, character: c.key, making: false } : null;
    });
  }

  function pressPill(scene, key) {
    if (!ctx.projectId()) {
      ctx.pick({ accept: PICTURE_TYPES.join(','), multiple: false }, ([file]) => {
        const c = characterOf(key);
        if (!file || !PICTURE_TYPES.includes(file.type) || !c) return;
        ctx.sceneEdit(() => {
          c.file = file;
          c.sheet = null;
        });
      });
      return;
    }
    const open = screen.picking?.scene === scene.key && screen.picking.character === key;
    screen.menu = null;
    screen.picking = open ? null : { scene: scene.key, character: key, making: false };
    render();
  }

  function onClick(event) {
    if (ctx.busy()) return;
    const target = event.target;
    const lim = ctx.limits();
    const p = plan();
    if (target.closest('#scenes-add')) {
      ctx.sceneEdit(() => p.scenes.push(newScene(Math.min(lim.defaultSec, lim.maxPlanSec - used()))));
      return;
    }
    const frame = target.closest('[data-frame]');
    if (frame) {
      const scene = p.scenes.find((s) => s.key === frame.dataset.frameScene);
      const which = frame.dataset.frame;
      if (!scene) return;
      if (target.closest('[data-clear-frame]')) ctx.sceneEdit(() => (scene[which] = null));
      else if (target.closest('[data-pick-frame]')) {
        ctx.pick({ accept: PICTURE_TYPES.join(','), multiple: false }, ([file]) => {
          if (file && PICTURE_TYPES.includes(file.type)) ctx.sceneEdit(() => (scene[which] = file));
        });
      }
      return;
    }
    const scene = sceneOf(target);
    if (!scene) return;
    const pill = target.closest('[data-pill]');
    if (pill) return pressPill(scene, pill.dataset.pill);
    if (target.closest('[data-add-cast]')) {
      if (p.characters.every((c) => scene.cast.includes(c.key))) return newMember(scene);
      const open = screen.menu?.scene === scene.key && screen.menu.kind === 'cast';
      screen.picking = null;
      screen.menu = open ? null : { scene: scene.key, kind: 'cast' };
      return render();
    }
    if (target.closest('[data-join-new]')) return newMember(scene);
    const join = target.closest('[data-join]');
    if (join) {
      screen.menu = null;
      return ctx.sceneEdit(() => joinScene(scene, join.dataset.join, lim, avatarModel()));
    }
    if (screen.picking?.scene === scene.key && target.closest('.scene-facebox')) return onFaceBox(scene, target);
    if (target.closest('[data-add-line]')) {
      const line = { key: newKey(), character: nextSpeaker(p, scene), text: '' };
      if (!line.character) return;
      ctx.sceneEdit(() => scene.lines.push(line));
      $('scenes-blocks').querySelector(`[data-line-key="${line.key}"] [data-line]`)?.focus();
      return;
    }
    const lineRow = target.closest('[data-line-key]');
    if (lineRow && target.closest('[data-remove-line]')) {
      return ctx.sceneEdit(() => {
        scene.lines = scene.lines.filter((l) => l.key !== lineRow.dataset.lineKey);
      });
    }
    const refEl = target.closest('.scene-ref[data-ref-key]');
    if (refEl && target.closest('[data-remove-ref]')) {
      return ctx.sceneEdit(() => {
        scene.images = scene.images.filter((r) => r.key !== refEl.dataset.refKey);
        if (screen.noteOf === refEl.dataset.refKey) screen.noteOf = null;
      });
    }
    if (refEl && target.closest('[data-ref]')) {
      screen.noteOf = screen.noteOf === refEl.dataset.refKey ? null : refEl.dataset.refKey;
      return render();
    }
    const pinEl = target.closest('[data-pin-id]');
    if (pinEl && target.closest('[data-unpin]')) {
      return ctx.sceneEdit(() => {
        scene.sheets = scene.sheets.filter((s) => s.id !== pinEl.dataset.pinId);
      });
    }
    if (target.closest('[data-add-ref]')) {
      const chained = chainsFrames(scenes);
      const accept = chained ? PICTURE_TYPES : [...PICTURE_TYPES, ...VIDEO_TYPES];
      return ctx.pick({ accept: accept.join(','), multiple: !chained }, (files) => addRefs(scene, files));
    }
    if (target.closest('[data-pin]')) {
      const open = screen.menu?.scene === scene.key && screen.menu.kind === 'pin';
      screen.picking = null;
      screen.menu = open ? null : { scene: scene.key, kind: 'pin' };
      return render();
    }
    const shelfItem = target.closest('[data-shelf]');
    if (shelfItem) {
      const id = shelfItem.dataset.shelf;
      const pinned = scene.sheets.some((s) => s.id === id);
      const sheet = shelfSheets().find((s) => s.id === id);
      return ctx.sceneEdit(() => {
        if (pinned) scene.sheets = scene.sheets.filter((s) => s.id !== id);
        else if (sheet && pictureRoom(scene, lim) > 0) scene.sheets.push(sheet);
      });
    }
    if (target.closest('[data-shelf-place]')) {
      screen.menu = null;
      render();
      return ctx.placeMaker()?.();
    }
    if (target.closest('[data-shorter]')) {
      return ctx.sceneEdit(() => {
        scene.durationSec = Math.max(lim.minSec, scene.durationSec - lim.stepSec);
      });
    }
    if (target.closest('[data-longer]')) {
      if (lim.maxPlanSec - used() < lim.stepSec) return undefined;
      return ctx.sceneEdit(() => {
        scene.durationSec = Math.min(lim.maxSec, scene.durationSec + lim.stepSec);
      });
    }
    if (target.closest('[data-remove-scene]') && p.scenes.length > 1) {
      return ctx.sceneEdit(() => {
        p.scenes = p.scenes.filter((s) => s !== scene);
        if (screen.picking?.scene === scene.key) screen.picking = null;
      });
    }
    return undefined;
  }

  function onFaceBox(scene, target) {
    const key = screen.picking.character;
    const c = characterOf(key);
    if (!c) return;
    const step = target.closest('[data-voice-step]');
    if (step) {
      const current = c.voice ?? voiceOf(placeOf(key));
      ctx.sceneEdit(() => (c.voice = stepVoice(scenes.voices, current, Number(step.dataset.voiceStep))));
    } else if (target.closest('[data-leave]')) {
      screen.picking = null;
      ctx.sceneEdit(() => leaveScene(plan(), scene, key));
    } else if (target.closest('[data-face-photo]')) {
      ctx.pick({ accept: PICTURE_TYPES.join(','), multiple: false }, ([file]) => {
        if (!file || !PICTURE_TYPES.includes(file.type)) return;
        ctx.sceneEdit(() => {
          c.file = file;
          c.sheet = null;
        });
      });
    } else if (target.closest('[data-face-make]')) {
      screen.picking.making = true;
      render();
    } else {
      const tile = target.closest('[data-face-sheet]');
      const sheet = tile && (sheetList() ?? []).find((s) => s.id === tile.dataset.faceSheet);
      if (!sheet || !sheetReady(sheet)) return;
      screen.picking = null;
      ctx.sceneEdit(() => takeSheet(c, sheet));
    }
  }

  // Typing: the plan changes, the cards are not drawn again.
  function onInput(event) {
    const target = event.target;
    const scene = sceneOf(target);
    if (!scene || ctx.busy()) return;
    if (target.matches('[data-line]')) {
      const line = scene.lines.find((l) => l.key === target.closest('[data-line-key]').dataset.lineKey);
      if (!line) return;
      line.text = target.value.slice(0, 200);
      target.closest('[data-scene]').querySelector('.scene-length').innerHTML = lengthInner(scene);
    } else if (target.matches('[data-prompt]')) {
      scene.prompt = target.value.slice(0, 500);
    } else if (target.matches('[data-name]')) {
      const c = characterOf(screen.picking?.character);
      if (!c) return;
      c.name = target.value.slice(0, 40);
    } else if (target.matches('[data-note]')) {
      const ref = scene.images.find((r) => r.key === target.closest('[data-ref-key]').dataset.refKey);
      if (!ref) return;
      ref.note = target.value.slice(0, ctx.limits().maxNote);
    } else return;
    ctx.scenePlanChanged();
    ctx.renderButtons();
  }

  function onChange(event) {
    const target = event.target;
    const scene = sceneOf(target);
    if (!scene || ctx.busy()) return;
    if (target.matches('[data-voice-language]')) {
      ctx.sceneEdit(() => (plan().language = target.value));
      return;
    }
    const row = target.closest('[data-line-key]');
    if (!row || !target.matches('[data-speaker]')) return;
    const line = scene.lines.find((l) => l.key === row.dataset.lineKey);
    if (line) ctx.sceneEdit(() => (line.character = target.value));
  }

  // A press outside the face box and the menus, or Escape, closes them; the pressed field keeps its focus.
  function closePopups() {
    if (!screen.picking && !screen.menu) return;
    screen.picking = null;
    screen.menu = null;
    const blocks = $('scenes-blocks');
    for (const el of blocks.querySelectorAll('[data-popup]')) el.remove();
    for (const el of blocks.querySelectorAll('.scene-pill.is-open')) {
      el.classList.remove('is-open');
      el.setAttribute('aria-expanded', 'false');
    }
  }

  const dialogOpen = (doc) => Boolean(doc.querySelector('dialog[open], [role="dialog"]:not([hidden]), [role="alertdialog"]:not([hidden])'));

  function wire() {
    const blocks = $('scenes-blocks');
    blocks.addEventListener('click', onClick);
    blocks.addEventListener('input', onInput);
    blocks.addEventListener('change', onChange);
    blocks.addEventListener('dragover', (event) => {
      if (event.target.closest('[data-scene]')) event.preventDefault();
    });
    blocks.addEventListener('drop', (event) => {
      const scene = sceneOf(event.target);
      if (!scene) return;
      event.preventDefault();
      if (!ctx.busy()) addRefs(scene, [...(event.dataTransfer?.files ?? [])]);
    });
    const doc = blocks.ownerDocument;
    doc.addEventListener('pointerdown', (event) => {
      const el = event.target.closest?.('[data-popup], [data-pill], [data-add-cast], [data-pin]');
      if (!el && !dialogOpen(doc)) closePopups();
    });
    doc.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && !dialogOpen(doc)) closePopups();
    });
  }

  return { render, wire, addRefs, previewOf, face };
}

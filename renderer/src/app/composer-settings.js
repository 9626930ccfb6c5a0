// The composer's settings row: one pill per setting, each opening its panel (length, count, subtitles,
// language, clip ranges), the subtitle preview, and the slider pair that narrows the part of the video.
import {
  CAPTION_STYLES,
  CAPTION_TOP,
  CLIP_LENGTHS,
  LENGTH_KEYS,
  LENGTH_SPANS,
  MIN_RANGE_SEC,
  MODE_WORDS,
  SUB_MODES,
  SUB_POSITIONS,
  SWATCHES,
  addRange,
  canAddRange,
  captionLine,
  chainRanges,
  clock,
  pickStyle,
  readStyle,
  readSubtitles,
  styleOf,
  wordsMode,
} from './composer-model.js';

const SAMPLE_EMOJI = '🔥';

export function createSettings(shell, ctx) {
  const { $, state, t, escapeHtml: esc, saveChoice } = shell;
  const win = () => $('view-creer').ownerDocument.defaultView;
  const doc = () => $('view-creer').ownerDocument;
  let openPanel = null;
  let languages = null;

  // --- Subtitle languages ---------------------------------------------------------------------------

  // The site's subtitle languages named in the interface's language and sorted by its collation.
  function languageList() {
    if (languages) return languages;
    const codes = Array.isArray(win().SUBTITLE_LANGUAGES) ? win().SUBTITLE_LANGUAGES : [];
    let names = null;
    try {
      names = new Intl.DisplayNames([shell.locale], { type: 'language' });
    } catch {
      names = null;
    }
    const nameOf = (code) => {
      let name = code;
      try {
        name = (names && names.of(code)) || code;
      } catch {
        name = code;
      }
      return name === code ? code : name.charAt(0).toLocaleUpperCase(shell.locale) + name.slice(1);
    };
    const collator = new Intl.Collator(shell.locale);
    languages = codes.map((code) => ({ code, name: nameOf(code) })).sort((a, b) => collator.compare(a.name, b.name));
    return languages;
  }

  const languageName = (code) => languageList().find((l) => l.code === code)?.name ?? code;

  function renderSubtitleLanguages() {
    if (state.subtitleLanguage && !languageList().some((l) => l.code === state.subtitleLanguage)) {
      state.subtitleLanguage = '';
    }
    if (openPanel === 'language' || openPanel === 'more') renderClipSettings();
    else renderPills();
  }

  // --- Clip ranges ----------------------------------------------------------------------------------

  function setRanges(list) {
    state.ranges = chainRanges(list, ctx.clipsNow());
    if (state.ranges.length) {
      state.clipCount = null;
      ctx.clipsNow();
    }
  }

  function renderRanges() {
    setRanges(state.ranges);
    renderClipSettings();
  }

  // The sections of the request: one per range, or null in cleanup mode or without ranges.
  function rangeSections() {
    if (ctx.isCleanup() || !state.ranges.length) return null;
    return state.ranges.map((r) => {
      const section = { from: r.from, to: r.to, referenceIds: [] };
      if (r.subtitleLanguage) section.subtitleLanguage = r.subtitleLanguage;
      return section;
    });
  }

  // --- Pills ----------------------------------------------------------------------------------------

  const span = (key) => {
    const [a, b] = LENGTH_SPANS[key];
    return `${shell.n(a)}–${shell.n(b)} s`;
  };
  const styleName = (id) => t(`upload:style.${styleOf(id).key}.name`);
  const positionName = (position) =>
    position ? t(`project:subtitlePicker.positions.${position}`) : t('project:subtitlePicker.auto');
  const modeName = (mode) => t(`project:subtitlePicker.modes.${mode}`);

  function pillTexts() {
    const style = readStyle(state.style);
    const subtitles = readSubtitles(state.subtitles);
    const lengthKey = state.clipLengthKey;
    let subtitleText = t('create:brief.summary.subtitles', {
      style: styleName(style.id),
      position: positionName(subtitles && subtitles.look ? subtitles.look.position : null),
    });
    if (subtitles && subtitles.display) subtitleText += ` · ${modeName(subtitles.display)}`;
    return {
      length: {
        text: lengthKey === 'auto' ? t('create:brief.summary.lengthAuto') : t(`upload:length.${lengthKey}`),
        face: lengthKey === 'auto' ? t('create:brief.summary.auto') : span(lengthKey),
      },
      count: { text: state.clipCount === null ? t('create:brief.summary.countAuto') : shell.n(state.clipCount) },
      subtitles: { text: subtitleText, faceHtml: sampleWord(style) },
      language: {
        text: state.subtitleLanguage
          ? t('create:brief.summary.language', { language: languageName(state.subtitleLanguage) })
          : t('upload:settings.subtitleLanguageProject'),
      },
      more: {
        text: state.ranges.length
          ? t('create:brief.summary.ranges', { count: state.ranges.length })
          : t('create:brief.ranges.title'),
      },
    };
  }

  function pillsShown() {
    const cleanup = ctx.isCleanup();
    const clips = ctx.clipsNow();
    const shown = [];
    if (!cleanup) shown.push('length');
    if (!cleanup && !state.ranges.length) shown.push('count');
    shown.push('subtitles', 'language');
    if (!cleanup && clips >= 2) shown.push('more');
    return shown;
  }

  function pillsMarkup() {
    const texts = pillTexts();
    return pillsShown()
      .map((name) => {
        const pill = texts[name];
        const open = openPanel === name;
        let face = '';
        if (pill.face) face = `<span class="pill-face">${esc(pill.face)}</span>`;
        else if (pill.faceHtml) face = `<span class="pill-face pill-face-style">${pill.faceHtml}</span>`;
        return (
          `<button type="button" id="pill-${name}" class="pill${open ? ' pill-open' : ''}" data-panel="${name}" ` +
          `aria-expanded="${open}" aria-controls="clip-panel"${state.running ? ' disabled' : ''}>` +
          `${face}<span class="pill-text">${esc(pill.text)}</span></button>`
        );
      })
      .join('');
  }

  function settingsShown() {
    return Boolean(state.attachment) && !state.briefOpen;
  }

  function renderPills() {
    const row = $('clip-pills');
    if (!row) return;
    const shown = settingsShown();
    $('clip-settings').hidden = !shown;
    if (!shown) {
      openPanel = null;
      row.innerHTML = '';
      return;
    }
    row.innerHTML = pillsMarkup();
  }

  // --- Panels ---------------------------------------------------------------------------------------

  const choice = (attrs, label, pressed, extra = '') =>
    `<button type="button" class="choice${pressed ? ' choice-on' : ''}" ${attrs} aria-pressed="${pressed}">` +
    `<span>${esc(label)}</span>${extra}</button>`;

  function lengthPanel() {
    return (
      `<div class="choices">` +
      LENGTH_KEYS.map((key) =>
        choice(`data-length="${key}" data-key="length-${key}"`, t(`upload:length.${key}`), state.clipLengthKey === key,
          `<span class="meta">${esc(span(key))}</span>`),
      ).join('') +
      `</div><p class="meta">${esc(t(state.clipLengthKey === 'auto' ? 'upload:length.autoHint' : 'upload:length.fixedHint'))}</p>`
    );
  }

  function countPanel() {
    const ceiling = ctx.clipCeiling();
    let out = choice('data-count="auto" data-key="count-auto"', t('create:brief.summary.auto'), state.clipCount === null);
    for (let i = 1; i <= ceiling; i += 1) {
      out += choice(`data-count="${i}" data-key="count-${i}"`, shell.n(i), state.clipCount === i);
    }
    return `<div class="choices choices-grid">${out}</div>`;
  }

  // One sample word drawn in the style, for the subtitles pill.
  function sampleWord(style) {
    const { words } = captionLine(t('upload:caption.sample'), 2);
    const word = words[1] ?? words[0] ?? 'Aa';
    return `<span class="caption-${esc(style.id)}">${spokenWord(style, word)}</span>`;
  }

  function spokenWord(style, word) {
    const boxed = style.id === 'boxed';
    const css = boxed ? `background: ${style.accentColor}` : `color: ${style.accentColor}`;
    const classes = ['caption-spoken'];
    if (style.keywords) classes.push('caption-keyword');
    return `<span class="${classes.join(' ')}" style="${css}">${esc(word)}</span>`;
  }

  // The 9:16 preview: one line of the sample over the attachment's picture, at the chosen height.
  function captionPreview() {
    const style = readStyle(state.style);
    const subtitles = readSubtitles(state.subtitles);
    const position = subtitles && subtitles.look ? subtitles.look.position : 'bottom';
    const line = captionLine(t('upload:caption.sample'), style.maxWords ?? styleOf(style.id).words);
    const words = line.words
      .map((word, i) => (i === line.spoken ? spokenWord(style, word) : `<span>${esc(word)}</span>`))
      .join(' ');
    const image = ctx.pictureOf();
    return (
      `<div class="caption-preview">` +
      (image ? `<img class="caption-picture" src="${esc(image)}" alt="" draggable="false">` : '') +
      `<div class="caption-line caption-${esc(style.id)}" style="top: ${CAPTION_TOP[position]}%">` +
      (style.emojis ? `<span class="caption-emoji" aria-hidden="true">${SAMPLE_EMOJI}</span>` : '') +
      `<span class="caption-words">${words}</span></div></div>` +
      `<p class="meta">${esc(t('upload:settings.previewNote'))}</p>`
    );
  }

  function subtitlesPanel() {
    const style = readStyle(state.style);
    const subtitles = readSubtitles(state.subtitles);
    const mode = wordsMode(style, subtitles);
    const position = subtitles && subtitles.look ? subtitles.look.position : null;
    const tiles = CAPTION_STYLES.map((s) =>
      `<button type="button" class="style-tile${style.id === s.id ? ' choice-on' : ''}" data-style="${s.id}" ` +
      `data-key="style-${s.id}" aria-pressed="${style.id === s.id}">` +
      `<span class="style-tile-name caption-${s.id}">${esc(t(`upload:style.${s.key}.name`))}</span>` +
      `<span class="meta">${esc(t(`upload:style.${s.key}.description`))}</span></button>`,
    ).join('');
    const modes = SUB_MODES.map((m) => choice(`data-mode="${m}" data-key="mode-${m}"`, modeName(m), mode === m)).join('');
    const positions = SUB_POSITIONS.map((p) =>
      choice(`data-position="${p}" data-key="position-${p}"`, positionName(p), position === p),
    ).join('');
    const toggle = (name, label, hint) =>
      `<label class="switch-row"><span><span>${esc(t(label))}</span><span class="meta">${esc(t(hint))}</span></span>` +
      `<input type="checkbox" role="switch" class="switch" data-toggle="${name}" data-key="toggle-${name}"${style[name] ? ' checked' : ''}></label>`;
    const custom = !SWATCHES.includes(style.accentColor);
    const swatches = SWATCHES.map((c) =>
      `<button type="button" class="swatch${style.accentColor === c ? ' swatch-on' : ''}" data-swatch="${c}" ` +
      `data-key="swatch-${c}" style="background: ${c}" aria-label="${c}" aria-pressed="${style.accentColor === c}"></button>`,
    ).join('');
    return (
      captionPreview() +
      `<div class="style-tiles" role="group" aria-label="${esc(t('upload:picker.label'))}">${tiles}</div>` +
      `<h3 class="panel-label">${esc(t('project:subtitlePicker.mode'))}</h3><div class="choices">${modes}</div>` +
      `<h3 class="panel-label">${esc(t('project:subtitlePicker.position'))}</h3><div class="choices">${positions}</div>` +
      toggle('emojis', 'upload:picker.emojis', 'upload:picker.emojisHint') +
      toggle('keywords', 'upload:picker.keywords', 'upload:picker.keywordsHint') +
      `<h3 class="panel-label">${esc(t('upload:picker.accent'))}</h3>` +
      `<div class="swatches">${swatches}<label class="swatch swatch-custom${custom ? ' swatch-on' : ''}" ` +
      `title="${esc(t('upload:picker.otherColor'))}"><span class="sr-only">${esc(t('upload:picker.otherColor'))}</span>` +
      `<input type="color" data-colour data-key="colour" value="${esc(style.accentColor.toLowerCase())}"></label></div>`
    );
  }

  function languagePanel() {
    const list = [{ code: '', name: t('upload:settings.subtitleLanguageProject') }, ...languageList()];
    return (
      `<div class="choices choices-list">` +
      list.map((l) => choice(`data-language="${esc(l.code)}" data-key="language-${esc(l.code)}"`, l.name, state.subtitleLanguage === l.code)).join('') +
      `</div>`
    );
  }

  function languageSelect(index, value) {
    const options = [{ code: '', name: t('create:brief.ranges.sameLanguage') }, ...languageList()]
      .map((l) => `<option value="${esc(l.code)}"${l.code === value ? ' selected' : ''}>${esc(l.name)}</option>`)
      .join('');
    return (
      `<label class="range-language"><span class="meta">${esc(t('create:brief.ranges.languageShort'))}</span>` +
      `<select class="field" data-range-language="${index}" data-key="range-language-${index}" ` +
      `aria-label="${esc(t('create:brief.ranges.language'))}">${options}</select></label>`
    );
  }

  function rangesPanel() {
    const clips = ctx.clipsNow();
    const { ranges } = state;
    let out = '';
    if (!ranges.length) out += `<p class="meta">${esc(t('desktop:create.rangesSingle'))}</p>`;
    ranges.forEach((r, i) => {
      const last = i === ranges.length - 1;
      const later = ranges.length - 1 - i;
      const spanText = last
        ? `<span>${esc(t('create:brief.ranges.toEnd', { from: r.from }))}</span>`
        : `<label class="range-span"><span>${esc(t('create:brief.ranges.clips', { from: r.from }))}</span>` +
          `<input type="number" class="field range-to" min="${r.from}" max="${clips - later}" step="1" value="${r.to}" ` +
          `data-range-to="${i}" data-key="range-to-${i}" aria-label="${esc(t('create:brief.ranges.lastClip'))}"></label>`;
      out +=
        `<div class="range-card"><div class="range-head"><span class="range-number">${esc(t('create:brief.ranges.range', { n: i + 1 }))}</span>` +
        `<button type="button" class="btn-ghost range-remove" data-range-remove="${i}" data-key="range-remove-${i}" ` +
        `aria-label="${esc(t('create:brief.ranges.remove'))}" title="${esc(t('create:brief.ranges.remove'))}">${shell.icon('trash')}</button></div>` +
        `${spanText}${languageSelect(i, r.subtitleLanguage)}</div>`;
    });
    if (canAddRange(ranges, clips)) {
      out += `<button type="button" class="btn-soft" data-range-add data-key="range-add">${shell.icon('plus')}<span>${esc(t('create:brief.ranges.add'))}</span></button>`;
    }
    return out;
  }

  const PANELS = {
    length: ['upload:length.title', lengthPanel],
    count: ['create:brief.options.count', countPanel],
    subtitles: ['upload:settings.captionStyle', subtitlesPanel],
    language: ['upload:settings.subtitleLanguage', languagePanel],
    more: ['create:brief.ranges.title', rangesPanel],
  };

  function renderClipSettings() {
    ctx.clipsNow();
    // Keep the focus on the same control when the panel is drawn again.
    const active = doc().activeElement;
    const focusKey = active && $('clip-settings').contains(active) ? active.getAttribute('data-key') || active.id : null;
    renderPills();
    if (openPanel && !pillsShown().includes(openPanel)) openPanel = null;
    const panel = $('clip-panel');
    const open = Boolean(openPanel) && settingsShown();
    panel.hidden = !open;
    $('clip-backdrop').hidden = !open;
    if (open) {
      const [title, body] = PANELS[openPanel];
      $('clip-panel-title').textContent = t(title);
      $('clip-panel-body').innerHTML = body();
    } else {
      $('clip-panel-body').innerHTML = '';
    }
    if (focusKey) {
      const again = $('clip-settings').querySelector(`[data-key="${focusKey}"]`) || $(focusKey);
      if (again) again.focus();
    }
  }

  function openPanelOf(name) {
    openPanel = openPanel === name ? null : name;
    renderClipSettings();
    if (!openPanel) $(`pill-${name}`)?.focus();
  }

  function closePanel() {
    if (!openPanel) return;
    const name = openPanel;
    openPanel = null;
    renderClipSettings();
    $(`pill-${name}`)?.focus();
  }

  // --- Choices --------------------------------------------------------------------------------------

  function saveStyle(style) {
    state.style = readStyle(style);
    saveChoice('trovalex.style', state.style);
  }
  function saveSubtitles(subtitles) {
    state.subtitles = readSubtitles(subtitles);
    saveChoice('trovalex.subtitles', state.subtitles);
  }

  function onPanelClick(target) {
    const el = target.closest('[data-length],[data-count],[data-style],[data-mode],[data-position],[data-swatch],[data-language],[data-range-remove],[data-range-add]');
    if (!el) return;
    const d = el.dataset;
    if (d.length !== undefined) {
      state.clipLengthKey = d.length;
      state.clipLength = CLIP_LENGTHS[d.length];
      saveChoice('trovalex.clipLength', d.length);
      closePanel();
    } else if (d.count !== undefined) {
      state.clipCount = d.count === 'auto' ? null : Number(d.count);
      ctx.clipsNow();
      setRanges(state.ranges);
      closePanel();
    } else if (d.style !== undefined) {
      saveStyle(pickStyle(state.style, d.style, state.styleTouched));
      renderClipSettings();
    } else if (d.mode !== undefined) {
      const subtitles = { ...(readSubtitles(state.subtitles) ?? {}) };
      if (d.mode === 'auto') delete subtitles.display;
      else subtitles.display = d.mode;
      saveSubtitles(subtitles);
      saveStyle({ ...readStyle(state.style), maxWords: MODE_WORDS[d.mode] });
      renderClipSettings();
    } else if (d.position !== undefined) {
      saveSubtitles({ ...(readSubtitles(state.subtitles) ?? {}), look: { position: d.position } });
      renderClipSettings();
    } else if (d.swatch !== undefined) {
      state.styleTouched.add('accentColor');
      saveStyle({ ...readStyle(state.style), accentColor: d.swatch });
      renderClipSettings();
    } else if (d.language !== undefined) {
      state.subtitleLanguage = d.language;
      saveChoice('trovalex.subtitleLanguage', d.language);
      closePanel();
    } else if (d.rangeRemove !== undefined) {
      const list = state.ranges.slice();
      list.splice(Number(d.rangeRemove), 1);
      setRanges(list);
      renderClipSettings();
    } else if (d.rangeAdd !== undefined) {
      setRanges(addRange(state.ranges, ctx.clipsNow()));
      renderClipSettings();
    }
  }

  function onPanelChange(target) {
    const d = target.dataset;
    if (d.toggle !== undefined) {
      state.styleTouched.add(d.toggle);
      saveStyle({ ...readStyle(state.style), [d.toggle]: target.checked });
      renderClipSettings();
    } else if (d.colour !== undefined) {
      state.styleTouched.add('accentColor');
      saveStyle({ ...readStyle(state.style), accentColor: String(target.value).toUpperCase() });
      renderClipSettings();
    } else if (d.rangeTo !== undefined) {
      const list = state.ranges.map((r) => ({ ...r }));
      const value = Number(target.value);
      list[Number(d.rangeTo)].to = Number.isFinite(value) ? Math.round(value) : null;
      setRanges(list);
      renderClipSettings();
    } else if (d.rangeLanguage !== undefined) {
      const list = state.ranges.map((r) => ({ ...r }));
      list[Number(d.rangeLanguage)].subtitleLanguage = target.value;
      setRanges(list);
      renderClipSettings();
    }
  }

  function markup() {
    return (
      `<div id="clip-settings" class="clip-settings" hidden>` +
      `<div id="clip-pills" class="clip-pills" role="group" aria-label="${esc(t('create:brief.summary.aria'))}"></div>` +
      `<div id="clip-backdrop" class="clip-backdrop" data-hold-double hidden></div>` +
      `<div id="clip-panel" class="clip-panel" role="dialog" aria-labelledby="clip-panel-title" hidden>` +
      `<div class="clip-panel-head"><h2 id="clip-panel-title" class="clip-panel-title"></h2>` +
      `<button type="button" class="btn-ghost clip-panel-close" data-close aria-label="${esc(t('create:brief.summary.close'))}" ` +
      `title="${esc(t('create:brief.summary.close'))}">${shell.icon('close')}</button></div>` +
      `<div id="clip-panel-body" class="clip-panel-body"></div>` +
      `<div class="clip-panel-foot"><button type="button" class="btn" data-close>${esc(t('create:brief.summary.done'))}</button></div>` +
      `</div></div>`
    );
  }

  function wire() {
    const settings = $('clip-settings');
    settings.addEventListener('click', (event) => {
      const pill = event.target.closest('[data-panel]');
      if (pill) {
        openPanelOf(pill.dataset.panel);
        return;
      }
      if (event.target.closest('[data-close]') || event.target === $('clip-backdrop')) {
        closePanel();
        return;
      }
      if ($('clip-panel').contains(event.target)) onPanelClick(event.target);
    });
    settings.addEventListener('change', (event) => onPanelChange(event.target));
    const d = doc();
    d.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && openPanel) {
        event.preventDefault();
        closePanel();
      }
    });
    d.addEventListener('pointerdown', (event) => {
      if (openPanel && !settings.contains(event.target)) closePanel();
    });
  }

  // --- The stretch of the video to cut ---------------------------------------------------------------

  const rangeLabel = (whole) =>
    state.range
      ? `${clock(state.range.start)} → ${clock(state.range.end)} · ${clock(state.range.end - state.range.start)}`
      : clock(whole);

  // Two sliders over the video's whole seconds; the part stays at least 30 s long, and all of the video is
  // stored as no part.
  function renderSourceRange(duration, show) {
    const box = $('source-range');
    const whole = typeof duration === 'number' && Number.isFinite(duration) ? Math.floor(duration) : 0;
    if (state.range && (state.range.end > whole || state.range.end - state.range.start < MIN_RANGE_SEC)) state.range = null;
    if (!show || whole <= MIN_RANGE_SEC) {
      box.hidden = true;
      box.innerHTML = '';
      return;
    }
    const start = state.range ? state.range.start : 0;
    const end = state.range ? state.range.end : whole;
    box.hidden = false;
    box.innerHTML =
      `<div class="source-range-head"><span class="source-range-title">${esc(t('upload:settings.part'))}</span>` +
      `<span id="range-label" class="meta">${esc(rangeLabel(whole))}</span>` +
      `<button type="button" id="range-whole" class="btn-ghost"${state.range ? '' : ' hidden'}>${esc(t('upload:settings.whole'))}</button></div>` +
      `<label class="source-range-row"><span class="meta">${esc(t('upload:range.start'))}</span>` +
      `<input type="range" id="range-start" min="0" max="${whole}" step="1" value="${start}"></label>` +
      `<label class="source-range-row"><span class="meta">${esc(t('upload:range.end'))}</span>` +
      `<input type="range" id="range-end" min="0" max="${whole}" step="1" value="${end}"></label>`;
    const startInput = $('range-start');
    const endInput = $('range-end');
    const store = (s, e) => {
      state.range = s <= 0 && e >= whole ? null : { start: s, end: e };
      startInput.value = String(s);
      endInput.value = String(e);
      $('range-label').textContent = rangeLabel(whole);
      $('range-whole').hidden = !state.range;
    };
    startInput.addEventListener('input', () => {
      const e = Number(endInput.value);
      store(Math.max(0, Math.min(Number(startInput.value), e - MIN_RANGE_SEC)), e);
    });
    endInput.addEventListener('input', () => {
      const s = Number(startInput.value);
      store(s, Math.min(whole, Math.max(Number(endInput.value), s + MIN_RANGE_SEC)));
    });
    $('range-whole').addEventListener('click', () => store(0, whole));
  }

  return {
    markup,
    wire,
    renderClipSettings,
    renderPills,
    renderRanges,
    renderSubtitleLanguages,
    renderSourceRange,
    rangeSections,
    closePanel,
    languageList,
    setRanges,
  };
}

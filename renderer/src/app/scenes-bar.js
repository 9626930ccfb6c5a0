// The AI mode's settings bar: format, quality, captions, art direction and video model, each a chip that
// opens its list under it (one list at a time). Every choice is a change of the plan.
import {
  SCENE_QUALITIES,
  hueOf,
  madeQualities,
  modelLogo,
  offeredModels,
  qualityFor,
  sceneLimits,
  sceneModel,
  setSceneModel,
  setSceneQuality,
  setSceneStyle,
  styleQuality,
  usdPerSec,
} from './scenes-model.js';

const PRICE_SEC = 30;

// ctx: scenes, screen (its `open` list), busy(), shows() (the bar is drawn), sceneEdit(change), credits
// (dollars to credits), creditsText(n).
export function createSceneBar(shell, ctx) {
  const { $, t, escapeHtml: esc } = shell;
  const { scenes, screen } = ctx;

  const markup = () => `<div id="scenes-bar" class="scenes-bar" hidden></div>`;

  // A tile coloured from a text, holding its first letters.
  const hueTile = (seed, letters, cls = '') =>
    `<span class="scenes-tile hue-tile ${cls}" style="background: hsl(${hueOf(seed)} 55% 45%)">${esc(letters)}</span>`;

  // The model's picture: its maker's logo on a white tile, else a tile from the first word of its name.
  function modelPicture(model) {
    const logo = modelLogo(model.id);
    if (logo) return `<span class="scenes-tile logo-tile"><img src="providers/${logo}.svg" alt="" draggable="false"></span>`;
    if (model.portrait) return `<span class="scenes-tile hue-tile">${shell.icon('user')}</span>`;
    const word = String(model.name).trim().split(/\s+/)[0] ?? '';
    return hueTile(word, [...word].slice(0, 5).join(''));
  }

  function stylePicture(style) {
    if (!style) {
      return (
        `<span class="scenes-tile free-tile"><svg viewBox="0 0 24 24" aria-hidden="true">` +
        `<circle cx="17" cy="7" r="2.5"/><path d="M2 20l6-8 4 5 3-3 7 6z"/></svg></span>`
      );
    }
    if (style.thumbnail) return `<span class="scenes-tile"><img src="${esc(style.thumbnail)}" alt="" draggable="false"></span>`;
    return hueTile(style.id, [...String(style.label)].slice(0, 4).join(''));
  }

  function priceOf(model) {
    const perSec = usdPerSec(model, qualityFor(model, scenes.plan.resolution));
    if (perSec === null) return null;
    const credits = ctx.credits(perSec * PRICE_SEC);
    return credits === null ? null : t('create:scenes.per30', { price: ctx.creditsText(credits) });
  }

  function modelLabel(model) {
    const name = model.sceneTierLabel ? `${model.name} · ${model.sceneTierLabel}` : String(model.name);
    const price = priceOf(model);
    return price ? t('create:scenes.modelOf', { name, price }) : name;
  }

  const chip = (name, label, inner, { pressed = null, off = false } = {}) =>
    `<button type="button" class="scenes-chip${screen.open === name ? ' is-open' : ''}" data-chip="${name}" ` +
    `title="${esc(label)}" aria-label="${esc(label)}"${pressed === null ? ` aria-expanded="${screen.open === name}"` : ` aria-pressed="${pressed}"`}` +
    `${off ? ' disabled' : ''}>${inner}</button>`;

  const ratioFrame = (format) => {
    const [w, h] = String(format).split(':').map(Number);
    const ok = w > 0 && h > 0;
    return `<span class="ratio-frame" style="aspect-ratio: ${ok ? `${w} / ${h}` : '1'}"></span>`;
  };

  const item = (attr, value, inner, { on = false, off = false, title = '' } = {}) =>
    `<button type="button" class="scenes-choice${on ? ' is-on' : ''}" ${attr}="${esc(value)}" aria-pressed="${on}"` +
    `${title ? ` title="${esc(title)}"` : ''}${off ? ' disabled' : ''}>${inner}</button>`;

  function list(name) {
    const { plan } = scenes;
    if (name === 'format') {
      const formats = sceneLimits(scenes.limits, sceneModel(scenes)).formats;
      return formats.map((f) => item('data-format', f, `${ratioFrame(f)}<span>${esc(f)}</span>`, { on: f === plan.format })).join('');
    }
    if (name === 'quality') {
      const made = madeQualities(scenes);
      return SCENE_QUALITIES.map((q) =>
        item('data-quality', q, esc(q), {
          on: q === plan.resolution,
          off: !made.includes(q),
          title: made.includes(q) ? '' : t('create:scenes.qualityNone', { quality: q }),
        }),
      ).join('');
    }
    if (name === 'style') {
      const free = item('data-style', '', `${stylePicture(null)}<span>${esc(t('create:scenes.styleFree'))}</span>`, { on: !plan.style });
      return (
        free +
        scenes.styles
          .map((s) => item('data-style', s.id, `${stylePicture(s)}<span>${esc(s.label)}</span>`, { on: s.id === plan.style }))
          .join('')
      );
    }
    const offered = offeredModels(scenes);
    return scenes.models
      .filter((m) => !m.portrait)
      .map((m) => {
        const tier = m.sceneTierLabel ? `<span class="scenes-tier">${esc(m.sceneTierLabel)}</span>` : '';
        const price = priceOf(m);
        return item(
          'data-model',
          m.id,
          `<span class="scenes-model-picture">${modelPicture(m)}${tier}</span><span>${esc(m.name)}</span>` +
            (price ? `<span class="meta">${esc(price)}</span>` : ''),
          { on: m.id === plan.modelId, off: !offered.includes(m) },
        );
      })
      .join('');
  }

  function render() {
    const bar = $('scenes-bar');
    if (!bar) return;
    bar.hidden = !ctx.shows();
    if (bar.hidden) return;
    const { plan } = scenes;
    // A style that fixes the quality sets it.
    const fixed = styleQuality(scenes);
    if (fixed && fixed !== plan.resolution) ctx.sceneEdit(() => setSceneQuality(scenes, fixed), { bar: false });
    const busy = ctx.busy();
    if (busy) screen.open = null;
    const model = sceneModel(scenes);
    const chips = [
      chip('format', t('create:scenes.formatOf', { format: plan.format }), `${ratioFrame(plan.format)}<span>${esc(plan.format)}</span>`, { off: busy }),
    ];
    if (!fixed && madeQualities(scenes).length > 1) {
      chips.push(chip('quality', t('create:scenes.qualityOf', { quality: plan.resolution }), `<span>${esc(plan.resolution)}</span>`, { off: busy }));
    }
    const captions = t(plan.subtitles ? 'create:scenes.subtitlesOn' : 'create:scenes.subtitlesOff');
    chips.push(chip('subtitles', captions, `<span class="scenes-cc" aria-hidden="true">CC</span>`, { pressed: plan.subtitles, off: busy }));
    if (scenes.styles.length) {
      const style = scenes.styles.find((s) => s.id === plan.style) ?? null;
      const name = style ? style.label : t('create:scenes.styleFree');
      chips.push(chip('style', t('create:scenes.styleOf', { name }), `${stylePicture(style)}<span>${esc(name)}</span>`, { off: busy }));
    }
    if (model) {
      const off = busy || offeredModels(scenes).length < 2;
      chips.push(chip('model', modelLabel(model), `${modelPicture(model)}<span>${esc(model.name)}</span>`, { off }));
    }
    const open = screen.open && screen.open !== 'subtitles' ? `<div class="scenes-list scenes-list-${screen.open}" role="group">${list(screen.open)}</div>` : '';
    bar.innerHTML = chips.join('') + open;
  }

  function wire() {
    const bar = $('scenes-bar');
    bar.addEventListener('click', (event) => {
      if (ctx.busy()) return;
      const chipEl = event.target.closest('[data-chip]');
      if (chipEl) {
        const name = chipEl.dataset.chip;
        if (name === 'subtitles') {
          ctx.sceneEdit(() => {
            scenes.plan.subtitles = !scenes.plan.subtitles;
          });
          return;
        }
        screen.open = screen.open === name ? null : name;
        render();
        return;
      }
      const choice = event.target.closest('.scenes-choice');
      if (!choice || choice.disabled) return;
      screen.open = null;
      const { format, quality, style, model } = choice.dataset;
      ctx.sceneEdit(() => {
        if (format !== undefined) scenes.plan.format = format;
        else if (quality !== undefined) setSceneQuality(scenes, quality);
        else if (style !== undefined) setSceneStyle(scenes, style || null);
        else if (model !== undefined) {
          const m = offeredModels(scenes).find((x) => x.id === model);
          if (m) setSceneModel(scenes, m);
        }
      });
    });
    const doc = bar.ownerDocument;
    doc.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && screen.open) {
        screen.open = null;
        render();
      }
    });
    doc.addEventListener('pointerdown', (event) => {
      if (screen.open && !event.target.closest?.('#scenes-bar')) {
        screen.open = null;
        render();
      }
    });
  }

  return { markup, render, wire, modelPicture };
}

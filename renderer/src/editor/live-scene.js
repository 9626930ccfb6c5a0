// What the preview's picture holds at an output time, read from the plan: the framing panes cut from the
// proxy, image overlays and emoji named by the plan, on-screen elements, zoom, colour grade, the darkening
// of title cards, and the cross-fade of a transition between parts. Pure: the player puts its own video and
// image elements in place of the names.
import { emojiImageUrl } from './preview/compositor.js';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const listOf = (v) => (Array.isArray(v) ? v : []);
const FULL = Object.freeze({ x: 0, y: 0, w: 1, h: 1 });
const TITLE_CARD_DARKEN = 0.45;

const within = (item, t) => isObject(item) && finite(item.start) && item.start <= t && t < (finite(item.end) ? item.end : Infinity);

const boxOf = (b, fallback = FULL) =>
  isObject(b) && [b.x, b.y, b.w, b.h].every(finite) ? { x: b.x, y: b.y, w: b.w, h: b.h } : fallback;

// The part of the proxy that fills a frame of the plan's shape, centred.
export function coverCrop(proxy, size) {
  const pw = proxy?.width;
  const ph = proxy?.height;
  if (!(pw > 0 && ph > 0 && size?.width > 0 && size?.height > 0)) return { ...FULL };
  const proxyRatio = pw / ph;
  const frameRatio = size.width / size.height;
  const w = Math.min(1, frameRatio / proxyRatio);
  const h = Math.min(1, proxyRatio / frameRatio);
  return { x: (1 - w) / 2, y: (1 - h) / 2, w, h };
}

// The framing panes at output time t: the plan's framing window holding t, else the proxy filling the
// frame.
export function panesAt(plan, t) {
  const windows = listOf(plan?.frame);
  const window = windows.find((w) => isObject(w) && finite(w.at) && finite(w.end) && w.at <= t && t < w.end) ?? (t >= (windows.at(-1)?.end ?? Infinity) ? windows.at(-1) : null);
  if (window && Array.isArray(window.panes) && window.panes.length) {
    return window.panes.map((p) => ({ crop: boxOf(p.crop), box: boxOf(p.box), opacity: finite(p.opacity) ? p.opacity : 1 }));
  }
  return [{ crop: coverCrop(plan?.proxy, plan?.size), box: { ...FULL }, opacity: 1 }];
}

// The transition in progress at t ({progress 0–1}), or null: a transition at a part boundary "at" lasting
// "duration" seconds centred on that boundary's later half (the new part fades in over the old one).
export function transitionAt(plan, t) {
  for (const tr of listOf(plan?.layers?.transitions)) {
    if (!isObject(tr) || !finite(tr.at) || !(tr.duration > 0)) continue;
    if (t >= tr.at && t < tr.at + tr.duration) return { at: tr.at, progress: (t - tr.at) / tr.duration };
  }
  return null;
}

// Whether a transition starts at the boundary at output time `at`.
export const transitionStartsAt = (plan, at) =>
  listOf(plan?.layers?.transitions).some((tr) => isObject(tr) && finite(tr.at) && Math.abs(tr.at - at) < 0.02 && tr.duration > 0);

// The scene at output time t. Panes carry no source (the player's active video fills them); overlays name
// an image address ({url}); elements are plain boxes.
export function sceneAt(plan, t) {
  const files = isObject(plan?.files) ? plan.files : {};
  const overlays = [];
  const layers = isObject(plan?.layers) ? plan.layers : {};
  for (const [name, value] of Object.entries(layers)) {
    if (name === 'transitions') continue;
    for (const item of Array.isArray(value) ? value : [value]) {
      if (!within(item, t) || typeof item.key !== 'string') continue;
      const url = files[item.key];
      if (typeof url !== 'string' || !/\.(png|jpe?g|webp|gif)(\?|$)/i.test(item.key)) continue;
      overlays.push({ url, crop: isObject(item.crop) ? boxOf(item.crop) : undefined, box: boxOf(item.box), opacity: finite(item.opacity) ? item.opacity : 1 });
    }
  }
  for (const g of listOf(plan?.graphics)) {
    if (!within(g, t)) continue;
    const url = typeof g.emoji === 'string' ? emojiImageUrl(g.emoji) : typeof g.key === 'string' ? files[g.key] : null;
    if (url) overlays.push({ url, box: boxOf(g.box), opacity: finite(g.opacity) ? g.opacity : 1 });
  }
  const elements = listOf(plan?.hud)
    .filter((e) => within(e, t))
    .map((e) => ({ box: boxOf(e.box), fill: typeof e.fill === 'string' ? e.fill : '#FFFFFF', opacity: finite(e.opacity) ? e.opacity : 1 }));
  const punch = listOf(plan?.punchIn).find((p) => within(p, t) && finite(p.zoom) && p.zoom > 0);
  const titleCard = within(layers.intro, t) || within(layers.endCard, t);
  const endCard = isObject(layers.endCard) ? layers.endCard : null;
  return {
    background: typeof endCard?.background === 'string' ? endCard.background : '#000000',
    panes: panesAt(plan, t),
    overlays,
    elements,
    zoom: punch ? punch.zoom : 1,
    grade: isObject(plan?.grade) ? plan.grade : undefined,
    darken: titleCard ? TITLE_CARD_DARKEN : 0,
    transition: transitionAt(plan, t),
  };
}

// The regions of the source picture (face cam, faces, people, content) and the two-pane split that the
// clip's montage plan layout suggests, for the editor's framing. Boxes are {x, y, w, h} in 0…1 of the
// source picture, rounded to four decimals; a box counts only with numeric members and a positive size.
// Pure functions.
import { isObject } from './clip.js';

const MAX_REGIONS = 8;
const SPLIT_KINDS = ['split-face-top', 'split-content-top', 'card:screenshare', 'card:split2', 'cells:stack2', 'cells:small-big', 'cells:big-small'];
const CELL_SHARES = { stack2: [0.5, 0.5], 'small-big': [0.38, 0.62], 'big-small': [0.62, 0.38] };

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const r4 = (n) => Math.round(n * 10000) / 10000;

// A valid box, rounded, or null.
export function boxOf(value) {
  if (!isObject(value)) return null;
  const { x, y, w, h } = value;
  if (![x, y, w, h].every(finite) || w <= 0 || h <= 0) return null;
  return { x: r4(x), y: r4(y), w: r4(w), h: r4(h) };
}

const sameBox = (a, b) => a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;
const firstBox = (...values) => {
  for (const v of values) {
    const box = boxOf(v);
    if (box) return box;
  }
  return null;
};
const listOf = (v) => (Array.isArray(v) ? v : []);

// How long a view (or a cell entry) lasts: end − start, else its "duration".
function spanOf(item) {
  if (!isObject(item)) return 0;
  if (finite(item.start) && finite(item.end)) return Math.max(0, item.end - item.start);
  if (finite(item.from) && finite(item.to)) return Math.max(0, item.to - item.from);
  return finite(item.duration) ? Math.max(0, item.duration) : 0;
}
const kindOf = (item) => (isObject(item) && typeof item.kind === 'string' ? item.kind.replace(/#\d+$/, '') : '');

export function regionsOf(layout) {
  if (!isObject(layout)) return [];
  const regions = [];
  const add = (kind, value, importance) => {
    const box = boxOf(value);
    if (!box || regions.length >= MAX_REGIONS || regions.some((r) => sameBox(r.box, box))) return;
    regions.push({ kind, box, importance });
  };
  if (layout.kind === 'stack') {
    add('facecam', layout.cam, 1);
    add('content', layout.game, 0.8);
  } else if (layout.kind === 'views') {
    add('facecam', layout.cam, 1);
    for (const face of listOf(layout.peopleFaces)) add('face', face, 0.9);
    for (const person of listOf(layout.boxes)) add('person', person, 0.8);
    add('content', layout.zone, 0.6);
  }
  return regions;
}

// Two cells {x, y, s} of a cell template as boxes of the source for the 9:16 picture: x and y are the
// cell's centre, s the share of the source's height it shows; each cell fills the picture's width over its
// share of the picture's height.
function cellBoxes(template, cells, sourceRatio) {
  const shares = CELL_SHARES[template];
  const boxes = [];
  for (let i = 0; i < 2; i += 1) {
    const cell = cells[i];
    if (!isObject(cell) || ![cell.x, cell.y, cell.s].every(finite) || cell.s <= 0) return null;
    const aspect = 9 / (16 * shares[i]);
    const h = Math.min(1, cell.s);
    const w = Math.min(1, (h * aspect) / sourceRatio);
    const x = Math.min(Math.max(0, cell.x - w / 2), 1 - w);
    const y = Math.min(Math.max(0, cell.y - h / 2), 1 - h);
    boxes.push({ box: boxOf({ x, y, w, h }), share: shares[i] });
  }
  return boxes;
}

export function splitOf(layout) {
  if (!isObject(layout)) return null;
  if (layout.kind === 'stack') {
    const face = boxOf(layout.cam);
    const content = boxOf(layout.game);
    if (!face || !content) return null;
    const camShare = finite(layout.camShare) && layout.camShare > 0.1 && layout.camShare < 0.8 ? layout.camShare : 0.385;
    return { kind: 'split-face-top', share: r4(1 - camShare), face, content };
  }
  if (layout.kind !== 'views') return null;

  const views = listOf(layout.views);
  const totals = new Map();
  let all = 0;
  for (const view of views) {
    const span = spanOf(view);
    all += span;
    const kind = kindOf(view);
    if (SPLIT_KINDS.includes(kind)) totals.set(kind, (totals.get(kind) || 0) + span);
  }
  let chosen = null;
  for (const [kind, total] of totals) if (!chosen || total > totals.get(chosen)) chosen = kind;
  if (!chosen || totals.get(chosen) <= 0 || totals.get(chosen) < all / 4) return null;
  if (isObject(layout) && 'people' in layout && chosen !== 'split-content-top') return null;

  let split = null;
  if (chosen === 'card:screenshare') {
    split = { kind: 'split-face-top', share: 0.5, face: firstBox(layout.bubble, layout.face, layout.cam), content: boxOf(layout.content) };
  } else if (chosen === 'card:split2') {
    split = { kind: 'split-content-top', share: 0.5, face: boxOf(layout.face), content: boxOf(layout.top) };
  } else if (chosen.startsWith('cells:')) {
    const template = chosen.slice('cells:'.length);
    const ratio = finite(layout.sourceRatio) && layout.sourceRatio > 0 ? layout.sourceRatio : 16 / 9;
    let longest = null;
    for (const entry of listOf(layout.cells)) {
      if (kindOf(entry) !== chosen || !Array.isArray(entry.cells) || entry.cells.length !== 2) continue;
      if (!longest || spanOf(entry) > spanOf(longest)) longest = entry;
    }
    const boxes = longest ? cellBoxes(template, longest.cells, ratio) : null;
    if (!boxes || !boxes[0].box || !boxes[1].box) return null;
    const area = (b) => b.box.w * b.box.h;
    const faceFirst = area(boxes[0]) <= area(boxes[1]);
    const face = faceFirst ? boxes[0] : boxes[1];
    const content = faceFirst ? boxes[1] : boxes[0];
    split = { kind: faceFirst ? 'split-face-top' : 'split-content-top', share: content.share, face: face.box, content: content.box };
  } else {
    const shots = views
      .filter((v) => kindOf(v) === chosen && boxOf(v && v.box))
      .map((v) => boxOf(v.box))
      .sort((a, b) => b.w - a.w);
    const widest = shots.length ? boxOf({ x: Math.max(0, shots[0].x), y: 0, w: shots[0].w, h: 1 }) : null;
    const cam = boxOf(layout.cam);
    const share = finite(layout.contentShare) && layout.contentShare > 0.2 && layout.contentShare < 0.9 ? layout.contentShare : 0.615;
    split = {
      kind: chosen,
      share,
      face: firstBox(layout.face, layout.cam),
      content: firstBox(layout.top, layout.content) || widest || boxOf(layout.zone) || (cam ? { x: 0, y: 0, w: 1, h: 1 } : null),
    };
  }
  if (!split.face || !split.content) return null;
  return split;
}

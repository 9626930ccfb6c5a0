// The rules of the character sheets: the maker's figures (model, reference pictures, price), the records sent
// to the service for a drawn or an imported sheet, the reading of its answers, the gallery's order, the
// sheets still being drawn, and the faces of a plan's characters by their place.
import { letterOf } from './scenes-model.js';

export const SHEET_REFS = 4;
export const SHEET_TYPES = Object.freeze(['image/jpeg', 'image/png', 'image/webp']);
export const IMPORT_VIEWS = Object.freeze({
  character: Object.freeze(['face', 'front', 'back']),
  location: Object.freeze(['wide', 'reverse']),
});
export const SHEET_NAME_MAX = 60;
export const SHEET_PROMPT_MAX = 2000;
export const FACE_COLOURS = Object.freeze([
  '#f97316',
  '#0ea5e9',
  '#a855f7',
  '#22c55e',
  '#ef4444',
  '#eab308',
  '#14b8a6',
  '#ec4899',
]);

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (typeof value === 'string' ? value : '');
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

export const sheetPending = (sheet) => isObject(sheet) && (sheet.status === 'queued' || sheet.status === 'generating');
export const sheetFailed = (sheet) => isObject(sheet) && sheet.status === 'failed';
// A sheet without a kind is a character.
export const kindOf = (sheet) => (sheet?.kind === 'location' ? 'location' : 'character');

// A new, empty maker.
export const newMaker = () => ({ name: '', prompt: '', making: false, refs: [], modelId: null, busy: false, problem: null });

// The maker's image model: its chosen one, else the default one, else the first; null without one.
export function sheetModel(imageModels, modelId) {
  const list = Array.isArray(imageModels) ? imageModels : [];
  return list.find((m) => m.id === modelId) ?? list.find((m) => m.default) ?? list[0] ?? null;
}

// The most reference pictures under a model.
export function mostRefs(model) {
  const max = model && finite(model.maxInputs) && model.maxInputs >= 0 ? Math.floor(model.maxInputs) : SHEET_REFS;
  return Math.min(SHEET_REFS, max);
}

// Dollars of one drawing with `pictures` reference pictures; null without a model.
export function sheetUsd(model, pictures) {
  if (!model || !finite(model.usd)) return null;
  const each = finite(model.usdPerInputImage) ? model.usdPerInputImage : 0;
  return model.usd + each * pictures;
}

// The maker's figures: {model, most, refs (the pictures that count), credits (null without a price)}.
// `credits` turns dollars into credits as the top bar does (null without the rate).
export function sheetFigures(maker, imageModels, credits) {
  const model = sheetModel(imageModels, maker.modelId);
  const most = mostRefs(model);
  const refs = maker.refs.slice(0, most);
  const usd = sheetUsd(model, refs.length);
  const price = usd === null ? null : credits(usd);
  return { model, most, refs, credits: finite(price) ? price : null };
}

// Pictures of accepted types only, cut to `most`.
export const acceptedPictures = (files, most = Infinity) =>
  [...files].filter((file) => SHEET_TYPES.includes(file?.type)).slice(0, most);

// The record of a drawn sheet, keys in the service's order.
export function characterInput({ projectId, name, prompt, kind, model, assetIds }) {
  const input = {
    projectId,
    name: text(name).trim().slice(0, SHEET_NAME_MAX),
    prompt: text(prompt).trim().slice(0, SHEET_PROMPT_MAX),
  };
  if (kind) input.kind = kind;
  if (model) input.imageModelId = model.id;
  if (assetIds.length) input.referenceAssetIds = [...assetIds];
  return input;
}

// A file name without its last extension: "portrait.final.png" gives "portrait.final".
export function baseName(name) {
  const value = text(name);
  const dot = value.lastIndexOf('.');
  return dot >= 0 ? value.slice(0, dot) : value;
}

// The record of an imported sheet: the name typed, else the first picture's, else the kind's word.
export function importInput({ projectId, name, kind, files, assetIds, kindWord }) {
  const views = IMPORT_VIEWS[kind] ?? IMPORT_VIEWS.character;
  const named = text(name).trim() || baseName(files[0]?.name).trim() || kindWord;
  return {
    projectId,
    name: named.slice(0, SHEET_NAME_MAX),
    kind,
    views: assetIds.slice(0, views.length).map((assetId, i) => ({ view: views[i], assetId })),
  };
}

// What a refused creation says: its message, else its error text, else `fallback`.
export function refusalText(error, fallback) {
  if (isObject(error)) {
    if (typeof error.message === 'string' && error.message) return error.message;
    if (typeof error.error === 'string' && error.error) return error.error;
  }
  return fallback;
}

// The maker's problem from a refusal's error object.
export function sheetProblem(error, fallback) {
  const e = isObject(error) ? error : {};
  return {
    code: typeof e.code === 'string' ? e.code : null,
    error: refusalText(e, fallback),
    topUpUrl: typeof e.topUpUrl === 'string' ? e.topUpUrl : null,
  };
}

// A deletion's answer: "deleted" (ok, or a sheet the service does not know), "drawing", else "failed".
export function deleteOutcome(answer) {
  if (answer?.ok || answer?.status === 404) return 'deleted';
  return answer?.error?.code === 'sheet_in_progress' ? 'drawing' : 'failed';
}

// The gallery of a kind: the sheets made here first, then the project's not among them.
export function gallerySheets(made, list, kind) {
  const mine = made.filter((s) => kindOf(s) === kind);
  const ids = new Set(made.map((s) => s.id));
  const listed = Array.isArray(list) ? list.filter((s) => kindOf(s) === kind && !ids.has(s.id)) : [];
  return [...mine, ...listed];
}

// The ids of the pending sheets among the plan's characters, the made sheets and the project's list, each once.
export function pendingIds(plan, made, list) {
  const ids = new Set();
  const take = (sheet) => {
    if (sheetPending(sheet) && typeof sheet.id === 'string') ids.add(sheet.id);
  };
  for (const c of plan?.characters ?? []) take(c.sheet);
  for (const s of made) take(s);
  for (const s of list ?? []) take(s);
  return [...ids];
}

// Puts `sheet` in place of the page's copies of the sheet `id`. Returns whether a plan character changed.
export function replaceSheet({ plan, made, list }, id, sheet) {
  const swap = (arr) => {
    if (!Array.isArray(arr)) return;
    arr.forEach((s, i) => {
      if (s?.id === id) arr[i] = sheet;
    });
  };
  swap(made);
  swap(list);
  let changed = false;
  for (const c of plan?.characters ?? []) {
    if (c.sheet?.id === id) {
      c.sheet = sheet;
      changed = true;
    }
  }
  return changed;
}

// Removes a sheet from the page's lists and the plan (its characters and pins).
export function dropSheet({ plan, made, list }, id) {
  const keep = (arr) => {
    if (!Array.isArray(arr)) return;
    const kept = arr.filter((s) => s?.id !== id);
    arr.splice(0, arr.length, ...kept);
  };
  keep(made);
  keep(list);
  for (const c of plan?.characters ?? []) if (c.sheet?.id === id) c.sheet = null;
  for (const scene of plan?.scenes ?? []) scene.sheets = scene.sheets.filter((s) => s?.id !== id);
}

// A sheet's pictures: each view's, else its own.
export function sheetPictures(sheet) {
  const views = Array.isArray(sheet?.views) ? sheet.views.map((v) => text(v?.imageUrl)).filter((u) => u) : [];
  if (views.length) return views;
  return text(sheet?.imageUrl) ? [sheet.imageUrl] : [];
}

// The faces of the plan's characters, by place: letter, colour, picture, pending and failed flags, label.
// `photoOf` gives a photo file's address; `t` the page's texts.
export function sceneWho(plan, { photoOf = () => null, t }) {
  return (plan?.characters ?? []).map((c, place) => {
    const letter = letterOf(place);
    const sheet = isObject(c.sheet) ? c.sheet : null;
    const name = text(c.name).trim();
    return {
      key: c.key,
      letter,
      colour: FACE_COLOURS[place % FACE_COLOURS.length],
      photo: c.file ? photoOf(c.file) : null,
      picture: sheet && text(sheet.imageUrl) ? sheet.imageUrl : null,
      pending: sheetPending(sheet),
      failed: sheetFailed(sheet),
      label: name || t('create:scenes.character', { name: letter }),
    };
  });
}

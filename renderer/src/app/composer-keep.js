// What the user set up in the composer (the video or link, the further videos of a batch, the part of the
// video, the clip count and ranges, the short-video choice and the instruction), kept in the page's
// session storage so that a reload of the page gives it back. The other settings (length, style, subtitles,
// subtitle language) are already kept in the local storage. A launched job takes the set-up with it.

const KEY = 'trovalex.composer';

const isText = (value) => typeof value === 'string' && value !== '';
// A clip range of the settings: the last clip number it covers (null for "to the end") and its language.
const rangeOf = (value) =>
  value !== null && typeof value === 'object'
    ? {
        to: Number.isInteger(value.to) && value.to > 0 ? value.to : null,
        subtitleLanguage: typeof value.subtitleLanguage === 'string' ? value.subtitleLanguage : '',
      }
    : null;
// A part of the video in seconds.
const isPart = (value) =>
  value !== null &&
  typeof value === 'object' &&
  Number.isFinite(value.start) &&
  Number.isFinite(value.end) &&
  value.end > value.start;

// The part of the video chosen, or the one kept from before a reload while the video's length is not
// known again yet.
function partOf(state) {
  const part = isPart(state.range) ? state.range : state.keptRange && isPart(state.keptRange.range) ? state.keptRange.range : null;
  return part ? { start: part.start, end: part.end } : null;
}

// The set-up as stored, or null when there is nothing worth keeping.
export function composerSetup(state, prompt) {
  const { attachment } = state;
  let source = null;
  if (attachment && attachment.kind === 'file' && isText(attachment.path)) source = { kind: 'file', path: attachment.path };
  else if (attachment && attachment.kind === 'link' && isText(attachment.url)) source = { kind: 'link', url: attachment.url };
  const setup = {
    attachment: source,
    batch: source && source.kind === 'file' ? state.batch.map((item) => item.path).filter(isText) : [],
    range: source ? partOf(state) : null,
    clipCount: Number.isInteger(state.clipCount) && state.clipCount > 0 ? state.clipCount : null,
    ranges: Array.isArray(state.ranges) ? state.ranges.map(rangeOf).filter(Boolean) : [],
    single: state.single === 'clips' || state.single === 'long' ? state.single : null,
    prompt: typeof prompt === 'string' ? prompt : '',
  };
  const empty = !setup.attachment && setup.clipCount === null && !setup.ranges.length && !setup.prompt;
  return empty ? null : setup;
}

export function keepSetup(setup, storage = globalThis.sessionStorage) {
  try {
    if (setup) storage.setItem(KEY, JSON.stringify(setup));
    else storage.removeItem(KEY);
  } catch {
    // a blocked or full storage only loses the set-up on a reload
  }
}

// The kept set-up made whole, or null.
export function keptSetup(storage = globalThis.sessionStorage) {
  let raw;
  try {
    raw = JSON.parse(storage.getItem(KEY));
  } catch {
    return null;
  }
  if (raw === null || typeof raw !== 'object') return null;
  let attachment = null;
  if (raw.attachment && raw.attachment.kind === 'file' && isText(raw.attachment.path)) attachment = { kind: 'file', path: raw.attachment.path };
  else if (raw.attachment && raw.attachment.kind === 'link' && isText(raw.attachment.url)) attachment = { kind: 'link', url: raw.attachment.url };
  return {
    attachment,
    batch: attachment && attachment.kind === 'file' && Array.isArray(raw.batch) ? raw.batch.filter(isText) : [],
    range: attachment && isPart(raw.range) ? { start: raw.range.start, end: raw.range.end } : null,
    clipCount: Number.isInteger(raw.clipCount) && raw.clipCount > 0 ? raw.clipCount : null,
    ranges: Array.isArray(raw.ranges) ? raw.ranges.map(rangeOf).filter(Boolean) : [],
    single: raw.single === 'clips' || raw.single === 'long' ? raw.single : null,
    prompt: typeof raw.prompt === 'string' ? raw.prompt : '',
  };
}

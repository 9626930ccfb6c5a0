// The composer's constants and the pure rules behind its choices: caption styles and subtitle display,
// clip ranges, the clip ceiling, the caption preview's lines, video paths and clock texts.

// Seconds passed as the clip length for each length key, and the span written on the length pill.
export const CLIP_LENGTHS = Object.freeze({ auto: 90, short: 30, medium: 60, long: 90 });
export const LENGTH_SPANS = Object.freeze({ auto: [15, 90], short: [15, 30], medium: [30, 60], long: [61, 90] });
export const LENGTH_KEYS = Object.freeze(Object.keys(CLIP_LENGTHS));

export const MAX_WORDS = 12;
export const SWATCHES = Object.freeze(['#FFE500', '#22D3EE', '#7C3AED', '#FFFFFF', '#FF4FA3', '#3DDC84']);
export const SUB_MODES = Object.freeze(['auto', 'word', 'group', 'sentence']);
export const MODE_WORDS = Object.freeze({ auto: null, word: 1, group: 3, sentence: 12 });
export const SUB_POSITIONS = Object.freeze(['top', 'center', 'lower_third', 'bottom']);
// Height of the caption line in the 9:16 preview, in percent from the top.
export const CAPTION_TOP = Object.freeze({ top: 15, center: 50, lower_third: 67, bottom: 76 });

// A video of at most this many seconds counts as a clip already cut.
export const MAX_CLIP_SEC = 180;
// Shortest part of a video that can be chosen.
export const MIN_RANGE_SEC = 30;
// Most videos in one launch.
export const MAX_BATCH = 10;
export const REF_POLL_MS = 3000;
export const REF_POLL_MAX = 40;
export const MAX_REF_IMAGES = 3;
export const REF_TYPES = Object.freeze(['image/jpeg', 'image/png', 'image/webp']);
export const MAX_PROMPT = 1000;
export const DEFAULT_CEILING = 10;
export const MAX_CEILING = 20;

export const CAPTION_STYLES = Object.freeze([
  Object.freeze({ id: 'classic', key: 'classic', words: 3, accentColor: '#FFE500', emojis: false, keywords: false }),
  Object.freeze({ id: 'karaoke-pop', key: 'karaokePop', words: 3, accentColor: '#22D3EE', emojis: true, keywords: true }),
  Object.freeze({ id: 'impact', key: 'impact', words: 2, accentColor: '#FFE500', emojis: true, keywords: true }),
  Object.freeze({ id: 'boxed', key: 'boxed', words: 3, accentColor: '#7C3AED', emojis: false, keywords: false }),
]);

// The options of a style that the user may set by hand, kept when another style is picked.
export const STYLE_OPTIONS = Object.freeze(['accentColor', 'emojis', 'keywords']);

export function styleOf(id) {
  return CAPTION_STYLES.find((s) => s.id === id) ?? CAPTION_STYLES[0];
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const COLOUR = /^#[0-9a-f]{6}$/i;

// A saved or chosen style, made whole: unknown ids read as classic, bad options take the style's defaults.
export function readStyle(value) {
  const v = isObject(value) ? value : {};
  const entry = styleOf(v.id);
  return {
    id: entry.id,
    accentColor: typeof v.accentColor === 'string' && COLOUR.test(v.accentColor) ? v.accentColor.toUpperCase() : entry.accentColor,
    emojis: typeof v.emojis === 'boolean' ? v.emojis : entry.emojis,
    keywords: typeof v.keywords === 'boolean' ? v.keywords : entry.keywords,
    maxWords: Number.isInteger(v.maxWords) && v.maxWords >= 1 && v.maxWords <= MAX_WORDS ? v.maxWords : null,
  };
}

// The subtitle display choice: a display mode other than auto and a known position; null when neither.
export function readSubtitles(value) {
  const v = isObject(value) ? value : {};
  const out = {};
  if (SUB_MODES.includes(v.display) && v.display !== 'auto') out.display = v.display;
  const position = isObject(v.look) ? v.look.position : undefined;
  if (SUB_POSITIONS.includes(position)) out.look = { position };
  return Object.keys(out).length ? out : null;
}

// The display mode shown for a style and a subtitle choice.
export function wordsMode(style, subtitles) {
  if (subtitles && SUB_MODES.includes(subtitles.display)) return subtitles.display;
  const words = style ? style.maxWords : null;
  if (words === null || words === undefined) return 'auto';
  if (words === 1) return 'word';
  if (words === MAX_WORDS) return 'sentence';
  return 'group';
}

// A new style picked from its tile: the style's defaults, except the options the user set by hand.
export function pickStyle(current, id, touched) {
  const entry = styleOf(id);
  const now = readStyle(current);
  const next = { id: entry.id, accentColor: entry.accentColor, emojis: entry.emojis, keywords: entry.keywords, maxWords: now.maxWords };
  for (const option of STYLE_OPTIONS) if (touched.has(option)) next[option] = now[option];
  return readStyle(next);
}

// The most clips per video: the workspace's limit when it is a whole number of at least 1 (at most 20),
// else 10.
export function ceilingOf(workspaceData) {
  const max = workspaceData && isObject(workspaceData.create) ? workspaceData.create.maxClips : undefined;
  return Number.isInteger(max) && max >= 1 ? Math.min(max, MAX_CEILING) : DEFAULT_CEILING;
}

const wholeOrNull = (v) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : null);

// Clip ranges chained end to start: at most `ceiling` ranges, the first from clip 1, each but the last
// ending at its wanted end kept between its start and the room the later ranges need, the last open-ended.
export function chainRanges(ranges, ceiling) {
  const room = Math.max(0, Math.floor(Number(ceiling) || 0));
  const list = (Array.isArray(ranges) ? ranges : []).slice(0, room);
  let from = 1;
  return list.map((range, i) => {
    const later = list.length - 1 - i;
    const subtitleLanguage = typeof range?.subtitleLanguage === 'string' ? range.subtitleLanguage : '';
    if (later === 0) return { from, to: null, subtitleLanguage };
    const wanted = wholeOrNull(range?.to) ?? from;
    const to = Math.min(Math.max(wanted, from), room - later);
    const out = { from, to, subtitleLanguage };
    from = to + 1;
    return out;
  });
}

// Whether another range may be added, and the ranges after adding one (before chaining).
export function canAddRange(ranges, clips) {
  return ranges.length === 0 || ranges[ranges.length - 1].from < clips;
}

export function addRange(ranges, clips) {
  if (ranges.length === 0) {
    return [
      { to: Math.min(3, clips - 1), subtitleLanguage: '' },
      { to: null, subtitleLanguage: '' },
    ];
  }
  const list = ranges.map((r) => ({ ...r }));
  const last = list[list.length - 1];
  last.to = last.from + 2;
  list.push({ to: null, subtitleLanguage: '' });
  return list;
}

// The caption preview: the sample cut into lines of `words` words (a new line also after a word ending a
// clause), the line holding the second word, and which of its words is spoken.
export function captionLine(sentence, words) {
  const all = String(sentence ?? '').split(/\s+/).filter(Boolean);
  const size = Math.max(1, words || 1);
  const lines = [];
  let line = [];
  for (const word of all) {
    line.push(word);
    if (line.length >= size || /[,.;:!?]$/.test(word)) {
      lines.push(line);
      line = [];
    }
  }
  if (line.length) lines.push(line);
  let seen = 0;
  for (const l of lines) {
    if (seen + l.length >= Math.min(2, all.length)) {
      const spoken = l.length > 1 ? 1 : 0;
      return { words: l, spoken };
    }
    seen += l.length;
  }
  return { words: [], spoken: 0 };
}

// A video path: a name ending with one of the extensions the file dialogs offer, in any letter case.
export const VIDEO_EXTENSIONS = Object.freeze(['mp4', 'mov', 'mkv', 'webm', 'm4v', 'avi', 'mts', 'm2ts', '3gp', 'wmv', 'flv', 'mpg', 'mpeg']);

export function fileName(path) {
  const text = String(path ?? '');
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
}

export function extensionOf(path) {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function isVideoPath(path) {
  return typeof path === 'string' && VIDEO_EXTENSIONS.includes(extensionOf(path));
}

export function sourceKey(attachment) {
  if (!attachment) return '';
  return attachment.kind === 'link' ? `link:${attachment.url}` : `file:${attachment.path}`;
}

const two = (n) => String(n).padStart(2, '0');

// Whole seconds as m:ss, or h:mm:ss from one hour on.
export function clock(seconds) {
  const total = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export const knownDuration = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null);

// The instruction as sent: trimmed, at most 1000 characters (not UTF-16 units), null when empty.
export function promptOf(text) {
  const trimmed = String(text ?? '').trim();
  if (!trimmed) return null;
  const chars = Array.from(trimmed);
  return chars.length > MAX_PROMPT ? chars.slice(0, MAX_PROMPT).join('') : trimmed;
}

// A random identifier of 32 lower-case hexadecimal characters.
export function batchIdOf(cryptoObject = globalThis.crypto) {
  return cryptoObject.randomUUID().replace(/-/g, '').toLowerCase();
}

// The caption engine's styles, the frames of each aspect, the fonts and sizes of each language, and the
// style a track is drawn with once the draft's look is applied.
import { readStyle } from '../../app/composer-model.js';

// Frame of each aspect: the subtitle document's play resolution, the caption base size and bottom margin.
export const FRAMES = Object.freeze({
  '9:16': Object.freeze({ width: 1080, height: 1920, baseSize: 84, marginV: 520 }),
  '1:1': Object.freeze({ width: 1080, height: 1080, baseSize: 76, marginV: 200 }),
  '16:9': Object.freeze({ width: 1920, height: 1080, baseSize: 72, marginV: 110 }),
});
export const DEFAULT_ASPECT = '9:16';
// Style sizes are written for this base size and scaled by the aspect's own.
export const REFERENCE_BASE = 84;

export function frameOf(aspect) {
  return FRAMES[aspect] ?? FRAMES[DEFAULT_ASPECT];
}

const style = (id, font, size, upper, outline, shadow, entry, fade, words, extra = {}) =>
  Object.freeze({ id, font, size, upper, outline, shadow, entry, fade, words, italic: false, wordBand: false, lineBand: false, ...extra });

// Entry kinds: fade, reveal (words appear as spoken), scale (grows from startScale %), blur (from blur).
// wordBand draws a band behind the spoken word, lineBand one behind the whole line.
export const ENGINE_STYLES = Object.freeze(
  Object.fromEntries(
    [
      style('sub-clean-line', 'Arial', 84, false, 7, 2, 'fade', 120, 3),
      style('sub-karaoke-highlight', 'Poppins ExtraBold', 88, false, 5, 0, 'fade', 100, 3, { wordBand: true }),
      style('sub-word-pop', 'Poppins ExtraBold', 92, false, 6, 0, 'reveal', 100, 2),
      style('sub-group-pop', 'Poppins ExtraBold', 88, false, 6, 0, 'scale', 120, 3, { startScale: 94 }),
      style('sub-blur-reveal', 'Poppins ExtraBold', 88, false, 6, 0, 'blur', 140, 3, { blur: 12 }),
      style('sub-highlight-band', 'Poppins ExtraBold', 84, false, 0, 0, 'fade', 80, 3, { lineBand: true }),
      style('sub-caps-impact', 'Anton', 112, true, 9, 2, 'fade', 80, 2),
      style('sub-neon-glow', 'Poppins ExtraBold', 88, false, 4, 2, 'fade', 150, 3, { glow: true }),
      style('sub-typewriter', 'IBM Plex Mono', 80, false, 6, 0, 'reveal', 80, 3, { cursor: true }),
      style('sub-terminal', 'IBM Plex Mono', 80, false, 6, 0, 'reveal', 80, 3, { cursor: true, prefix: '> ' }),
      style('sub-outline-fill', 'Poppins ExtraBold', 88, false, 6, 0, 'fade', 120, 2),
      style('sub-two-line-accent', 'Poppins ExtraBold', 82, false, 6, 0, 'fade', 120, 5, { twoLine: true }),
      style('sub-kinetic', 'Poppins ExtraBold', 66, false, 3, 2, 'scale', 160, 4, { kinetic: true, startScale: 70 }),
      style('sub-italic-quote', 'DM Serif Display', 78, false, 5, 2, 'fade', 140, 3, { italic: true }),
      style('sub-game', 'Poppins ExtraBold', 96, true, 7, 2, 'reveal', 80, 3, { maxWords: 3 }),
    ].map((s) => [s.id, s]),
  ),
);
export const DEFAULT_ENGINE_STYLE = 'sub-clean-line';

// The composer's caption styles and the engine style each stands for.
export const COMPOSER_ENGINE = Object.freeze({
  classic: 'sub-clean-line',
  'karaoke-pop': 'sub-karaoke-highlight',
  impact: 'sub-caps-impact',
  boxed: 'sub-outline-fill',
});

const resolveStyleId = (id) => {
  if (typeof id !== 'string') return null;
  if (Object.hasOwn(ENGINE_STYLES, id)) return id;
  return Object.hasOwn(COMPOSER_ENGINE, id) ? COMPOSER_ENGINE[id] : null;
};

// The engine style of a track: the draft's style when it names one (composer ids mapped), else the clip's
// caption style, else the clean line.
export function engineStyleId(draftStyleId, clipStyleId) {
  return resolveStyleId(draftStyleId) ?? resolveStyleId(clipStyleId) ?? DEFAULT_ENGINE_STYLE;
}

// The clip's caption style made whole ({id, accentColor, emojis, keywords, maxWords}), with the words
// shown at once by its composer entry.
export function captionStyleOf(value) {
  const read = readStyle(value);
  const words = { classic: 3, 'karaoke-pop': 3, impact: 2, boxed: 3 }[read.id];
  return { ...read, words };
}

// --- Languages ---------------------------------------------------------------------------------------

const SCRIPT_OF = {
  bn: 'Bengali', as: 'Bengali', ta: 'Tamil', ml: 'Malayalam', te: 'Telugu', kn: 'Kannada', pa: 'Gurmukhi',
  gu: 'Gujarati', si: 'Sinhala', km: 'Khmer', lo: 'Lao', my: 'Myanmar', am: 'Ethiopic', hy: 'Armenian',
  ka: 'Georgian', bo: 'Tibetan', hi: 'Devanagari', mr: 'Devanagari', ne: 'Devanagari', sa: 'Devanagari',
  th: 'Thai', ar: 'Arabic', fa: 'Arabic', ur: 'Arabic', ps: 'Arabic', sd: 'Arabic', he: 'Hebrew', yi: 'Hebrew',
  zh: 'Han', yue: 'Han', ja: 'Japanese', ko: 'Hangul',
};
const NOTO_SANS_SCRIPTS = new Set([
  'Bengali', 'Tamil', 'Malayalam', 'Telugu', 'Kannada', 'Gurmukhi', 'Gujarati', 'Sinhala', 'Khmer', 'Lao',
  'Myanmar', 'Ethiopic', 'Armenian', 'Georgian',
]);
const NO_SPACES = new Set(['Han', 'Japanese', 'Thai', 'Khmer', 'Lao', 'Myanmar', 'Tibetan']);

// The primary subtag of a language code, lower-cased; "fr" when there is none.
export function languageOf(code) {
  const primary = typeof code === 'string' ? code.trim().toLowerCase().split(/[-_]/)[0] : '';
  return primary || 'fr';
}

export const scriptOf = (lang) => SCRIPT_OF[languageOf(lang)] ?? 'Latin';
export const withoutSpaces = (lang) => NO_SPACES.has(scriptOf(lang));
export const chineseOrJapanese = (lang) => ['Han', 'Japanese'].includes(scriptOf(lang));
export const rightToLeft = (lang) => ['Arabic', 'Hebrew'].includes(scriptOf(lang));

// The font a language is written in: its own Noto family for the scripts that need one, else the style's.
export function languageFont(lang, styleFont) {
  const code = languageOf(lang);
  if (code === 'zh' || code === 'yue') return 'Noto Sans CJK SC';
  if (code === 'ja') return 'Noto Sans CJK JP';
  if (code === 'ko') return 'Noto Sans CJK KR';
  const script = scriptOf(code);
  if (script === 'Tibetan') return 'Noto Serif Tibetan';
  if (NOTO_SANS_SCRIPTS.has(script)) return `Noto Sans ${script}`;
  return styleFont;
}

export function languageSizeFactor(lang) {
  const script = scriptOf(lang);
  if (script === 'Thai' || script === 'Lao') return 1.2;
  if (script === 'Devanagari') return 1.15;
  if (script === 'Khmer') return 1.25;
  return 1;
}

// --- The style with the draft's look ------------------------------------------------------------------

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// The engine style of a track with the look applied: font, size, band, outline and accent colour.
// `accent` is the caption style's accent colour ("#RRGGBB").
export function styleWithLook(styleId, look, lang, accent) {
  let base = ENGINE_STYLES[styleId] ?? ENGINE_STYLES[DEFAULT_ENGINE_STYLE];
  // Stacked kinetic words need spaces between words and a left-to-right script.
  if (base.kinetic && (withoutSpaces(lang) || rightToLeft(lang))) base = ENGINE_STYLES['sub-group-pop'];
  const s = { ...base, accent, lightText: false };
  const l = look && typeof look === 'object' ? look : {};
  if (typeof l.font === 'string' && l.font && !s.kinetic) {
    s.font = l.font;
    if (l.font !== 'DM Serif Display') s.italic = false;
  }
  if (Number.isFinite(l.sizeFactor)) s.size = Math.round(s.size * clamp(l.sizeFactor, 0.6, 1.6));
  if (l.box === true && !s.kinetic && !s.lineBand) {
    s.lineBand = true;
    s.lightText = true;
  } else if (l.box === false && s.lineBand) {
    s.lineBand = false;
    s.outline = 6;
  }
  if (l.outline === false) s.outline = 0;
  else if (l.outline === true) s.outline = Math.max(5, s.outline);
  if (typeof l.activeWordColor === 'string' && /^#[0-9a-f]{6}$/i.test(l.activeWordColor)) s.accent = l.activeWordColor;
  return s;
}

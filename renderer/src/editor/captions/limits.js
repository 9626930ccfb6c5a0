// How many words, characters and seconds one caption cue may hold, from the display settings, the density
// and the style, and how its words are laid out on lines.
import { ENGINE_STYLES, DEFAULT_ENGINE_STYLE, withoutSpaces } from './styles.js';

const DENSITY_FACTOR = { less: 0.7, standard: 1, more: 1.3 };
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// settings: {display, maxWords, density, silenceSec, minSec, maxSec} (the caption settings, with the
// subtitle settings' display and maxWords standing in when the caption settings have none);
// styleId: the engine style; captionWords: the caption style's words at once (its maxWords), or null;
// look: the draft's look ({wordsPerLine, lines} may come with a layout).
// Returns {words, maxWords, maxChars, silence, minSec, maxSec, wordsPerLine, lines, density}.
export function cueLimits({ settings = {}, styleId, captionWords = null, look = {}, language } = {}) {
  const style = ENGINE_STYLES[styleId] ?? ENGINE_STYLES[DEFAULT_ENGINE_STYLE];
  const s = settings ?? {};
  const display = ['word', 'group', 'sentence'].includes(s.display) ? s.display : null;
  const noSpaces = withoutSpaces(language);
  const explicit = finite(s.maxWords) ? clamp(Math.round(s.maxWords), 1, 12) : null;

  let words = explicit;
  if (words === null) {
    const own = finite(captionWords) && captionWords >= 1 ? captionWords : style.words;
    words = Math.min(style.maxWords ?? Infinity, own);
    if (display === 'group') words = Math.max(words, 3);
  }

  const out = { words, maxWords: Infinity, maxChars: Infinity, wordsPerLine: null, lines: 1, density: null };
  const l = look && typeof look === 'object' ? look : {};
  if (display === 'sentence') {
    const n = explicit ?? 4;
    out.maxWords = n * 3;
    out.maxChars = noSpaces ? Math.max(4, 3 * words) * 3 : n * 3 * 9;
    if (!style.kinetic && !noSpaces) {
      out.wordsPerLine = n;
      out.lines = 3;
    }
  } else if (!display && explicit === null && !noSpaces && finite(l.wordsPerLine) && l.wordsPerLine >= 1) {
    const perLine = Math.round(l.wordsPerLine);
    const lines = clamp(Math.round(finite(l.lines) ? l.lines : 1), 1, 3);
    out.maxWords = perLine * lines;
    out.maxChars = perLine * lines * 9;
    out.wordsPerLine = perLine;
    out.lines = lines;
  } else {
    let density;
    if (display === 'word' || explicit === 1) density = 'single';
    else if (explicit !== null || (display === 'group' && s.density === 'single')) density = 'standard';
    else density = s.density;
    out.density = density ?? 'standard';
    if (density === 'single') {
      out.maxWords = 1;
    } else {
      const factor = DENSITY_FACTOR[density] ?? 1;
      const chars = noSpaces ? Math.max(4, 3 * words) : style.kinetic ? 60 : Math.max(10, 7 * words);
      out.maxWords = Math.max(1, Math.round(words * factor));
      out.maxChars = Math.max(4, Math.round(chars * factor));
    }
  }
  if (noSpaces) {
    out.maxWords = Infinity;
    if (out.density === 'single') out.maxChars = 1;
  }

  out.silence = finite(s.silenceSec) ? s.silenceSec : 0.5;
  out.minSec = finite(s.minSec) ? s.minSec : 0.8;
  if (finite(s.maxSec)) out.maxSec = s.maxSec;
  else if (display === 'sentence') out.maxSec = 6;
  else if (style.twoLine || out.lines > 1) out.maxSec = 2.6;
  else if (style.kinetic) out.maxSec = 2.2;
  else out.maxSec = 1.6;
  return out;
}

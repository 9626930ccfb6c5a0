// The caption track of a clip: its transcript words cut into cues under the draft's subtitle settings, and
// the ASS document that draws them (with the draft's titles) over the picture.
import {
  captionStyleOf,
  engineStyleId,
  frameOf,
  languageFont,
  languageOf,
  languageSizeFactor,
  styleWithLook,
  withoutSpaces,
} from './styles.js';
import { cueLimits } from './limits.js';
import { cutCues } from './cues.js';
import { assColor, assDocument, captionPlacement, captionSize, cueLines, COLOURS } from './ass.js';

export * from './styles.js';
export { cueLimits } from './limits.js';
export { cutCues, readWord, shownText, breakPoint, censorList } from './cues.js';
export { assTime, assColor, assText, assDocument, captionSize, captionPlacement, cueLines, titleLayout, roundedRect } from './ass.js';
export { textWidth } from './measure.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const keyOf = (text) => String(text ?? '').replace(/\p{P}/gu, '').trim().toLowerCase();

// The settings that shape the cues: the caption settings, with the subtitle settings' own display and
// word count standing in when the caption settings leave them out.
export function cueSettings(subtitles) {
  const sub = isObject(subtitles) ? subtitles : {};
  const captions = isObject(sub.captions) ? sub.captions : {};
  const out = { ...captions };
  if (out.display === undefined && sub.display !== undefined) out.display = sub.display;
  if (out.maxWords === undefined && sub.maxWords !== undefined) out.maxWords = sub.maxWords;
  return out;
}

// options:
//   words       transcript words {text, start, end} (same time base as clip)
//   clip        {start, end}: the clip's bounds; events are written relative to its start
//   subtitles   the draft's SubtitleSettings (styleId, display, maxWords, captions, look) or null
//   captionStyle the clip's caption style ({id, accentColor, keywords, maxWords}) or null
//   keywords    the words the caption style draws in the accent colour when its keywords are on
//   language    the track's language code ("fr" when none)
//   aspect      "9:16" (default), "1:1" or "16:9"
//   titles      the draft's titles [{text, start, end, position}] in clip time (or {…, y}: the centre's
//               height as a share of the frame, in place of the position)
//   layout      caption placement imposed by the clip's layout: {place, topMargin, bottomMargin, centerX}
// Returns {ass, cues, size, font, style, frame, limits}.
export function captionTrack({
  words = [],
  clip,
  subtitles = null,
  captionStyle = null,
  keywords = [],
  language,
  aspect,
  titles = [],
  layout = {},
} = {}) {
  const sub = isObject(subtitles) ? subtitles : {};
  const look = isObject(sub.look) ? sub.look : {};
  const lang = languageOf(language);
  const frame = frameOf(aspect);
  const caption = captionStyleOf(captionStyle);
  const styleId = engineStyleId(sub.styleId, caption.id);
  const style = styleWithLook(styleId, look, lang, caption.accentColor);
  const settings = cueSettings(sub);
  const limits = cueLimits({
    settings,
    styleId: style.id,
    captionWords: captionStyle && isObject(captionStyle) ? caption.maxWords : null,
    look,
    language: lang,
  });
  const bounds = {
    start: Number.isFinite(clip?.start) ? clip.start : 0,
    end: Number.isFinite(clip?.end) ? clip.end : Infinity,
  };
  const cues = cutCues({ words, clip: bounds, limits, settings, language: lang });
  const font = languageFont(lang, style.font);
  const spaced = !withoutSpaces(lang);
  const lineSets = style.kinetic ? cues.map((c) => c.words.map((w) => [w])) : cues.map((c) => cueLines(c.words, limits, style));
  const size = captionSize({
    style,
    frame,
    languageFactor: languageSizeFactor(lang),
    font,
    lineSets,
    spaced,
    textHeight: look.textHeight,
  });
  const place = captionPlacement(look, frame, isObject(layout) ? layout : {});
  const keywordSet = new Set((Array.isArray(keywords) ? keywords : []).map(keyOf).filter(Boolean));
  const ass = assDocument(cues, {
    style,
    frame,
    place,
    font,
    size,
    clip: bounds,
    limits,
    settings,
    language: lang,
    highlight: settings.highlight !== false,
    colours: {
      text: style.lightText || typeof look.textColor !== 'string' ? COLOURS.WHITE : assColor(look.textColor),
      accent: assColor(style.accent),
    },
    isKeyword: (w) => caption.keywords === true && keywordSet.has(keyOf(w.raw)),
    titles,
  });
  return { ass, cues, size, font, style, frame, limits };
}

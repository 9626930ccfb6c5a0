// What a clip's video shows and plays, described once for both the clip editor's live preview and the
// export: the live base (the clip's words, caption style, framing and subtitle look, version 1 of the
// format read by renderer/src/editor/live-plan.js) and, from it and a draft, the plan the preview plays.
// The export draws that same plan with ffmpeg (render-ffmpeg.mjs), so preview and clip file agree.
import { LIVE_BASE_VERSION, keptPassages, rebuildPlan } from '../../renderer/src/editor/live-plan.js';
import { normaliseSubtitles, subtitleSettings } from '../../renderer/src/editor/draft.js';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const listOf = (v) => (Array.isArray(v) ? v : []);
const round3 = (x) => Math.round(x * 1000) / 1000;

// How far around the clip the live base keeps transcript words (the editor lets a clip grow by a minute
// on each side).
export const WORDS_MARGIN_SEC = 60;

// Output sizes: 1080×1920 from a source of 1080 lines or more, 720×1280 below.
export const OUTPUT_SIZES = Object.freeze({
  full: Object.freeze({ width: 1080, height: 1920 }),
  standard: Object.freeze({ width: 720, height: 1280 }),
});

export function outputSize(probe) {
  return Math.min(probe.width, probe.height) >= 1080 ? OUTPUT_SIZES.full : OUTPUT_SIZES.standard;
}

// Subtitle settings as the composer sent them (the "--launch" option's subtitles), checked with the
// editor's own rules: null when absent or not acceptable (ok false then).
export function launchSubtitles(value) {
  if (value === undefined || value === null) return { ok: true, subtitles: null };
  const checked = subtitleSettings.safeParse(value);
  if (!checked.success) return { ok: false, subtitles: null };
  return { ok: true, subtitles: normaliseSubtitles(checked.data) };
}

// The caption style the clip carries: the "--style" object ({id, accentColor, keywords, maxWords, emojis}).
export const clipCaptionStyle = (style) => (isObject(style) && typeof style.id === 'string' ? style : null);

/**
 * The live base of a clip.
 *   words       transcript words {text, start, end} in source seconds
 *   cut         the clip's passages [{start, end}] in source seconds
 *   language    the subtitle language code
 *   captionStyle, look (subtitle settings the clip was made with), anchorX, sourceRatio
 */
export function liveBaseOf({ words, cut, language, captionStyle, look, anchorX = 0.5, sourceRatio }) {
  const passages = keptPassages(cut);
  const from = (passages[0]?.start ?? 0) - WORDS_MARGIN_SEC;
  const to = (passages.at(-1)?.end ?? 0) + WORDS_MARGIN_SEC;
  const near = listOf(words)
    .filter((w) => isObject(w) && typeof w.text === 'string' && finite(w.start) && finite(w.end) && w.end > from && w.start < to)
    .map((w) => ({ text: w.text, start: w.start, end: w.end }));
  const style = clipCaptionStyle(captionStyle);
  return {
    version: LIVE_BASE_VERSION,
    context: {
      words: near,
      language: typeof language === 'string' && language ? language : 'fr',
      captionStyle: style,
      keywords: [],
      aspect: '9:16',
      layout: {},
      anchorX: finite(anchorX) ? anchorX : 0.5,
    },
    look: isObject(look) ? look : null,
    cut: passages.map((p) => ({ start: round3(p.start), end: round3(p.end) })),
    sourceRatio: round3(sourceRatio),
  };
}

// The plan of a draft on a live base at an output size (the preview's own rebuild); null when the draft
// keeps no passage.
export function draftPlan({ liveBase, draft, size }) {
  return rebuildPlan({ base: { size }, liveBase, proxy: null, files: {}, draft });
}

/**
 * The draft members the export cannot draw, each named once, so that the job can say so and draw the
 * rest: put-forward elements (a clip made here has no elements to put forward, and the editor refuses
 * them), and added sounds whose file cannot be found. soundFile(key) gives the local file of a sound, or
 * null.
 */
export function undrawnMembers(draft, soundFile) {
  const names = [];
  if (listOf(draft?.spotlight).some((s) => isObject(s) && s.hidden !== true)) names.push('spotlight');
  if (listOf(draft?.audio).some((a) => isObject(a) && !soundFile(a.audioId))) names.push('audio');
  if (listOf(draft?.sfx).some((s) => isObject(s) && !(typeof s.userSoundId === 'string' && soundFile(`user-sound:${s.userSoundId}`)))) names.push('sfx');
  return names;
}

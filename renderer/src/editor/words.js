// The clip's words between its two time bases: the clip's own timeline (0 is the clip's first frame), in
// which a clip description stores its captions, and the source video's time, in which the editor and the
// draft place passages, corrections and added words. Pure functions, shared by the editor bundle and the
// page's re-export queue.
import { isObject, round3 } from './clip.js';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// Passages with their speed (1 unless a positive "speed" is given), skipping malformed ones.
export function timedSegments(segments) {
  const out = [];
  for (const s of Array.isArray(segments) ? segments : []) {
    if (!isObject(s) || !finite(s.start) || !finite(s.end)) continue;
    out.push({ start: s.start, end: s.end, speed: finite(s.speed) && s.speed > 0 ? s.speed : 1 });
  }
  return out;
}

// Clip time → source time: t falls in the first passage whose accumulated clip time reaches it; a time past
// the last passage maps to that passage's end.
export function clipToSource(t, segments) {
  const list = timedSegments(segments);
  if (list.length === 0) return t;
  let before = 0;
  for (const s of list) {
    const length = (s.end - s.start) / s.speed;
    if (before + length >= t) return s.start + Math.max(0, t - before) * s.speed;
    before += length;
  }
  return list[list.length - 1].end;
}

// Source time → clip time, with the index of the passage holding it; null when no passage holds it.
export function sourceToClip(t, segments, tolerance = 0.001) {
  const list = timedSegments(segments);
  let before = 0;
  for (let i = 0; i < list.length; i += 1) {
    const s = list[i];
    if (t >= s.start - tolerance && t <= s.end + tolerance) {
      const inside = Math.min(Math.max(t, s.start), s.end);
      return { time: before + (inside - s.start) / s.speed, index: i };
    }
    before += (s.end - s.start) / s.speed;
  }
  return null;
}

// The transcript words of a clip description in source time: its "captions" entries that have a text and
// times, mapped through the passages the captions were made for.
export function transcriptWords(desc, segments) {
  const captions = isObject(desc) && Array.isArray(desc.captions) ? desc.captions : [];
  const words = [];
  for (const c of captions) {
    if (!isObject(c) || typeof c.text !== 'string' || !finite(c.start) || !finite(c.end)) continue;
    words.push({ text: c.text, start: round3(clipToSource(c.start, segments)), end: round3(clipToSource(c.end, segments)) });
  }
  return words;
}

// A draft's corrections by their start, rounded to the millisecond.
export function correctionsOf(draft) {
  const map = new Map();
  const fixes = isObject(draft) && Array.isArray(draft.words) ? draft.words : [];
  for (const fix of fixes) if (isObject(fix) && finite(fix.start)) map.set(round3(fix.start), fix);
  return map;
}

// The words as the editor shows them: the corrected text with the original beside it, and the correction's
// other members.
export function editorWords(words, draft) {
  const fixes = correctionsOf(draft);
  return words.map((w) => {
    const fix = fixes.get(round3(w.start));
    const word = { start: w.start, end: w.end, text: w.text, original: w.text };
    if (!fix) return word;
    if (typeof fix.text === 'string') word.text = fix.text;
    if (finite(fix.newStart)) word.newStart = fix.newStart;
    if (finite(fix.newEnd)) word.newEnd = fix.newEnd;
    if (fix.removed === true) word.removed = true;
    return word;
  });
}

// The corrected words of a draft in source time: removed words left out, texts trimmed, empty ones dropped.
export function correctedWords(words, draft) {
  const fixes = correctionsOf(draft);
  const out = [];
  for (const w of Array.isArray(words) ? words : []) {
    if (!isObject(w) || !finite(w.start) || !finite(w.end)) continue;
    const fix = fixes.get(round3(w.start));
    if (fix && fix.removed === true) continue;
    const text = String(fix && typeof fix.text === 'string' ? fix.text : w.text ?? '').trim();
    if (text === '') continue;
    out.push({
      text,
      start: fix && finite(fix.newStart) ? fix.newStart : w.start,
      end: fix && finite(fix.newEnd) ? fix.newEnd : w.end,
    });
  }
  return out;
}

// Source-time words → the captions of the clip cut by `segments`, in clip time (the base a clip description
// stores its captions in). A word outside every passage is left out; one running past its passage's end
// is cut there.
export function clipCaptions(words, segments) {
  const list = timedSegments(segments);
  const out = [];
  for (const w of words) {
    const at = sourceToClip(w.start, list);
    if (!at) continue;
    const s = list[at.index];
    const endInside = Math.min(Math.max(w.end, w.start), s.end);
    const before = at.time - (Math.min(Math.max(w.start, s.start), s.end) - s.start) / s.speed;
    const end = before + (endInside - s.start) / s.speed;
    if (end <= at.time) continue;
    out.push({ text: w.text, start: round3(at.time), end: round3(end) });
  }
  return out;
}

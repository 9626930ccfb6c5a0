// Changes of a draft's cut, in source seconds: removing a stretch, splitting a passage, moving the clip's
// ends. Pure functions over lists of passages {start, end}; each answers a new list.
import { MIN_PASSAGE_SEC, round3 } from './draft.js';

// Ends of the clip stay at least this far from the other end of their passage.
export const MIN_EDGE_GAP_SEC = 0.5;

const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

// The passages without the stretch [a, b]; pieces shorter than a passage may be are dropped. When nothing
// would be left the list is answered unchanged.
export function removeRange(segments, a, b) {
  const from = Math.min(a, b);
  const to = Math.max(a, b);
  const out = [];
  for (const s of segments) {
    if (to <= s.start || from >= s.end) {
      out.push({ ...s });
      continue;
    }
    if (from - s.start >= MIN_PASSAGE_SEC) out.push({ ...s, start: s.start, end: round3(from) });
    if (s.end - to >= MIN_PASSAGE_SEC) out.push({ ...s, start: round3(to), end: s.end });
  }
  return out.length > 0 ? out : segments;
}

// The passage holding t split in two at t, when both parts are long enough.
export function splitAt(segments, t) {
  const i = segments.findIndex((s) => t > s.start && t < s.end);
  if (i < 0) return segments;
  const s = segments[i];
  if (t - s.start < MIN_PASSAGE_SEC || s.end - t < MIN_PASSAGE_SEC) return segments;
  return [...segments.slice(0, i), { ...s, end: round3(t) }, { ...s, start: round3(t) }, ...segments.slice(i + 1)];
}

// The clip's start moved to t, within the limits and short of its passage's end.
export function moveStart(segments, t, limits) {
  if (segments.length === 0) return segments;
  const [first, ...rest] = segments;
  const start = round3(clamp(t, limits.min, first.end - MIN_EDGE_GAP_SEC));
  return [{ ...first, start }, ...rest];
}

// The clip's end moved to t, within the limits and past its passage's start.
export function moveEnd(segments, t, limits) {
  if (segments.length === 0) return segments;
  const last = segments[segments.length - 1];
  const end = round3(clamp(t, last.start + MIN_EDGE_GAP_SEC, limits.max));
  return [...segments.slice(0, -1), { ...last, end }];
}

// The passage holding the source time t, or the index of the next one after it (-1 past the last).
export function passageAt(segments, t) {
  const inside = segments.findIndex((s) => t >= s.start && t < s.end);
  if (inside >= 0) return { index: inside, inside: true };
  return { index: segments.findIndex((s) => s.start > t), inside: false };
}

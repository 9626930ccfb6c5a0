// Where clips begin and end: at pauses between words (or sentences) when the speech has words,
// else at the silences measured in the loudness track; and which of the scored moments stand out
// enough to be kept when the count is only a ceiling.

const SEARCH_BEFORE_SEC = 3; // a start moves at most this far from its scored place
const SEARCH_AFTER_SEC = 3;
const LEAD_SEC = 0.1; // air kept before the first word of a passage and after its last one
const MIN_QUIET_SEC = 0.3; // a quiet run this long is a pause when there are no words
const STRONG_GAP_SEC = 1.5; // gaps above this are all as good as each other
const END_DISTANCE_COST = 0.15; // an end's rating lost per second away from the target length

/**
 * Points where a passage may begin or end, in source seconds, each {t, gap}: the middle of every
 * short gap between two words (so never inside a word), both ends of a longer pause, just before
 * the first word and just after the last one. `gap` is the length of the pause, which rates the
 * point; `use` ("start" or "end"), when set, is the only bound the point may be.
 */
export function pausesFromWords(words, rangeStart, rangeEnd) {
  const sorted = words.filter((w) => w.end > rangeStart && w.start < rangeEnd).sort((a, b) => a.start - b.start);
  if (sorted.length === 0) return [];
  const points = [];
  const first = sorted[0];
  points.push({ t: Math.max(rangeStart, first.start - LEAD_SEC), gap: first.start - rangeStart, use: 'start' });
  for (let i = 1; i < sorted.length; i++) {
    const prevEnd = Math.max(...sorted.slice(Math.max(0, i - 3), i).map((w) => w.end));
    const next = sorted[i].start;
    if (next < prevEnd) continue; // overlapping words: no pause between them
    const gap = next - prevEnd;
    if (gap > 2 * LEAD_SEC) {
      // A long pause: a passage ends just after the words before it, the next begins just before.
      points.push({ t: prevEnd + LEAD_SEC, gap, use: 'end' }, { t: next - LEAD_SEC, gap, use: 'start' });
    } else points.push({ t: (prevEnd + next) / 2, gap });
  }
  const last = sorted.at(-1);
  points.push({ t: Math.min(rangeEnd, last.end + LEAD_SEC), gap: rangeEnd - last.end, use: 'end' });
  return points;
}

/**
 * Pauses of a loudness track: runs of blocks below `threshold` (mean square) lasting at least
 * MIN_QUIET_SEC. `blocks` start at `start` seconds and last `blockSec` each.
 */
export function pausesFromLoudness(blocks, blockSec, start, threshold) {
  if (!blocks) return [];
  const points = [];
  let runStart = -1;
  for (let b = 0; b <= blocks.length; b++) {
    const quiet = b < blocks.length && blocks[b] < threshold;
    if (quiet && runStart < 0) runStart = b;
    if (!quiet && runStart >= 0) {
      const length = (b - runStart) * blockSec;
      if (length >= MIN_QUIET_SEC) points.push({ t: start + ((runStart + b) / 2) * blockSec, gap: length });
      runStart = -1;
    }
  }
  return points;
}

const rate = (point) => Math.min(point.gap, STRONG_GAP_SEC);

/**
 * Moves the bounds of chosen moments onto pauses. `moments` are {start, end} on the scoring grid;
 * `limits(moment)` gives {lo, hi}, the span it may take (outside other clips and blocked time).
 * Moments are handled in time order and never overlap. `length` is {min, target, max} seconds.
 * Without a pause in reach a bound stays where it was.
 */
export function snapToPauses(moments, points, length, limits) {
  const ordered = [...moments].sort((a, b) => a.start - b.start);
  let previousEnd = -Infinity;
  for (let k = 0; k < ordered.length; k++) previousEnd = snapMoment(ordered[k], ordered[k + 1], previousEnd, points, length, limits);
  return moments;
}

/**
 * Moves one moment's bounds onto pauses, as snapToPauses does for each in turn: `next` is the
 * moment after it in time (not moved yet), `previousEnd` the end of the one before it (moved).
 * Returns the moment's new end.
 */
export function snapMoment(m, next, previousEnd, points, length, limits) {
  const { lo: ownLo, hi: ownHi } = limits(m);
  const lo = Math.max(ownLo, previousEnd);
  const hi = Math.min(ownHi, next ? next.start : Infinity);
  const startChoices = points.filter((p) => p.use !== 'end' && p.t >= lo && p.t >= m.start - SEARCH_BEFORE_SEC && p.t <= m.start + SEARCH_AFTER_SEC && p.t + length.min <= hi);
  const start = best(startChoices, (p) => rate(p) - 0.1 * Math.abs(p.t - m.start))?.t ?? Math.max(lo, m.start);
  const aim = start + length.target;
  const endChoices = points.filter((p) => p.use !== 'start' && p.t >= start + length.min && p.t <= Math.min(hi, start + length.max));
  let end = best(endChoices, (p) => rate(p) - END_DISTANCE_COST * Math.abs(p.t - aim))?.t;
  if (end === undefined) end = Math.min(hi, Math.max(m.end, start + Math.min(length.target, hi - start)));
  m.start = round3(start);
  m.end = round3(Math.max(start, end));
  return m.end;
}

/**
 * How moments may be placed one at a time (snapMoment) with what snapToPauses would give: in time
 * order, each with the time it may look at (`windows`, pauses outside one cannot move its bounds),
 * and `alone[k]` when the k-th is placed the same whatever the end of the one before it (that end
 * cannot reach its window: it lies before the later of the earlier window's end and 3 s past the
 * earlier moment's start), so that it may be placed before it with -Infinity as that end.
 */
export function placingOrder(moments, length, limits) {
  const ordered = [...moments].sort((a, b) => a.start - b.start);
  const windows = ordered.map((m, k) => {
    const { lo, hi } = limits(m);
    const next = ordered[k + 1];
    return { start: Math.max(lo, m.start - SEARCH_BEFORE_SEC), end: Math.min(hi, next ? next.start : Infinity, m.start + SEARCH_AFTER_SEC + length.max) };
  });
  const alone = ordered.map((m, k) => k === 0 || Math.max(windows[k - 1].end, ordered[k - 1].start + SEARCH_AFTER_SEC) <= windows[k].start);
  return { ordered, windows, alone };
}

/**
 * The time snapToPauses may look at for a moment's bounds, with a second of air on each side: its
 * start a few seconds either way, its end up to the longest length, but no further past the target
 * length than the best pause's rating can make up for. `limit` is the moment's {lo, hi}.
 */
export function boundsReach(m, length, limit) {
  const slack = STRONG_GAP_SEC / END_DISTANCE_COST;
  const start = Math.max(limit.lo, m.start - SEARCH_BEFORE_SEC);
  const end = Math.min(limit.hi, m.start + SEARCH_AFTER_SEC + Math.min(length.max, length.target + slack));
  return { start: start - 1, end: end + 1 };
}

function best(items, value) {
  let top;
  let topValue = -Infinity;
  for (const item of items) {
    const v = value(item);
    if (v > topValue) {
      top = item;
      topValue = v;
    }
  }
  return top;
}

/**
 * The score a moment must reach to be kept beyond the first one: the median score of all the
 * windows of the video, so that only moments above its ordinary run are kept.
 */
export function standOutFloor(scores) {
  const valid = Array.from(scores).filter((s) => s > -Infinity).sort((a, b) => a - b);
  if (valid.length === 0) return -Infinity;
  return valid[Math.floor((valid.length - 1) / 2)];
}

const round3 = (x) => Math.round(x * 1000) / 1000;

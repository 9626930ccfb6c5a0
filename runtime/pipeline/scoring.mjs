// Scoring moments: every window of the clip length is scored from the loudness, the cuts and the prompt,
// and the best windows that do not overlap are picked.

import { findPhrase, normalizeTokens, quotedPrompt } from './search.mjs';

/**
 * Scores every window start (one per second). A window is [s, s + lengthSec) in seconds relative
 * to the analysed range; starts whose window leaves the allowed cells score -Infinity.
 */
export function scoreWindows(features, lengthSec, allowed, bonusAt) {
  const { cells, z, silent, scenes, jump } = features;
  const width = Math.ceil(lengthSec - 1e-6);
  const starts = Math.max(0, Math.floor(features.length - lengthSec + 1e-6) + 1);
  const prefix = (arr) => {
    const p = new Float64Array(cells + 1);
    for (let i = 0; i < cells; i++) p[i + 1] = p[i] + arr[i];
    return p;
  };
  const zSum = prefix(z);
  const silentSum = prefix(silent);
  const sceneSum = prefix(scenes);
  const blockedSum = prefix(allowed.map((ok) => (ok ? 0 : 1)));
  const top = Math.max(1, Math.ceil(width / 4));
  const scores = new Float64Array(starts).fill(-Infinity);
  const details = new Array(starts);
  for (let s = 0; s < starts; s++) {
    const e = Math.min(cells, s + width);
    if (blockedSum[e] - blockedSum[s] > 0) continue;
    const n = e - s;
    const meanZ = (zSum[e] - zSum[s]) / n;
    const peakZ = Array.from(z.subarray(s, e)).sort((a, b) => b - a).slice(0, top).reduce((a, b) => a + b, 0) / Math.min(top, n);
    const silentFrac = (silentSum[e] - silentSum[s]) / n;
    const scenesPer10s = ((sceneSum[e] - sceneSum[s]) * 10) / n;
    const maxJump = Math.max(0, ...jump.subarray(s, e));
    const score =
      0.6 * meanZ +
      0.4 * peakZ +
      0.3 * Math.min(1, scenesPer10s / 3) -
      1.5 * silentFrac +
      0.1 * Math.min(1, maxJump / 12) +
      0.05 * centring(z, s, e) +
      bonusAt(s, s + lengthSec);
    scores[s] = score;
    details[s] = { meanZ, peakZ, silentFrac, scenesPer10s, maxJump };
  }
  return { scores, details, width };
}

/** 1 when the window's loud part sits in its middle, 0 when it sits at an edge (or nothing is loud). */
function centring(z, s, e) {
  let weight = 0;
  let moment = 0;
  for (let c = s; c < e; c++) {
    const w = Math.max(0, z[c]);
    weight += w;
    moment += w * (c - s + 0.5);
  }
  if (weight === 0) return 0;
  return 1 - 2 * Math.abs(moment / weight / (e - s) - 0.5);
}

/**
 * Picks up to `count` non-overlapping windows, best first: each pick is the best-scoring window
 * that still leaves room for the windows left to pick. (Maximising the sum instead would happily
 * split the one great moment across two mediocre clips.) Returns the starts in pick order, fewer
 * when the allowed time cannot hold `count` windows.
 */
export function pickWindows(scores, width, cells, count) {
  const usable = Float64Array.from(scores);
  const order = [...usable.keys()].filter((s) => usable[s] > -Infinity).sort((a, b) => usable[b] - usable[a] || a - b);
  const chosen = [];
  while (chosen.length < count) {
    const { before, after } = packCounts(usable, width, cells);
    const left = count - chosen.length - 1;
    const capacity = before[cells];
    if (capacity === 0) break;
    const need = Math.min(left, capacity - 1);
    const pick = order.find((s) => usable[s] > -Infinity && before[s] + after[Math.min(cells, s + width)] >= need);
    if (pick === undefined) break;
    chosen.push(pick);
    for (let s = Math.max(0, pick - width + 1); s < Math.min(usable.length, pick + width); s++) usable[s] = -Infinity;
  }
  return chosen;
}

/**
 * How many windows fit before each cell (before[x]: inside [0, x)) and after it (after[x]: inside
 * [x, cells)), packing greedily, which is optimal for windows of one length.
 */
function packCounts(usable, width, cells) {
  const before = new Int32Array(cells + 1);
  const after = new Int32Array(cells + 1);
  for (let x = 1; x <= cells; x++) {
    const s = x - width;
    before[x] = Math.max(before[x - 1], s >= 0 && usable[s] > -Infinity ? before[s] + 1 : 0);
  }
  for (let x = cells - 1; x >= 0; x--) {
    const e = x + width;
    after[x] = Math.max(after[x + 1], x < usable.length && usable[x] > -Infinity && e <= cells ? after[e] + 1 : 0);
  }
  return { before, after };
}

/** Allowed seconds of the analysed range: inside every time section, outside every blocked range. */
export function allowedCells(cells, rangeStart, blocked, timeSections) {
  const allowed = new Array(cells).fill(true);
  const mark = (a, b, value) => {
    for (let c = Math.max(0, Math.floor(a - rangeStart)); c < Math.min(cells, Math.ceil(b - rangeStart)); c++) allowed[c] = value;
  };
  if (timeSections.length) {
    allowed.fill(false);
    for (const s of timeSections) mark(s.start, s.end, true);
  }
  for (const b of blocked) mark(b.start, b.end, false);
  return allowed;
}

/** Bonus for windows holding the prompt's words, or its quote when the prompt is quoted. */
export function promptBonus(prompt, words, rangeStart) {
  if (!prompt || words.length === 0) return { bonusAt: () => 0, quoteMissing: false };
  const quote = quotedPrompt(prompt);
  if (quote) {
    const hits = findPhrase(words, quote).filter((m) => m.score === 1);
    if (hits.length === 0) return { bonusAt: () => 0, quoteMissing: true, quote };
    return {
      bonusAt: (a, b) => (hits.some((h) => h.start - rangeStart >= a && h.end - rangeStart <= b) ? 10 : 0),
      quoteMissing: false,
    };
  }
  const keys = new Set(normalizeTokens(prompt).filter((t) => t.length >= 4));
  const hitTimes = words.filter((w) => normalizeTokens(w.text).some((t) => keys.has(t))).map((w) => w.start - rangeStart);
  return { bonusAt: (a, b) => 0.4 * Math.min(3, hitTimes.filter((t) => t >= a && t < b).length), quoteMissing: false };
}

/** A simple reading of the window's sound: loud bursts, sustained energy or a quiet moment. */
export function guessEmotion(detail) {
  if (!detail) return undefined;
  if (detail.peakZ >= 2.2 && detail.maxJump >= 12) return 'surprise';
  if (detail.meanZ >= 1.2) return 'hype';
  if (detail.meanZ >= 0.6) return 'joy';
  if (detail.meanZ <= -0.8 && detail.silentFrac < 0.5) return 'moving';
  return undefined;
}

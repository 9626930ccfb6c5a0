// The arithmetic of My videos' list window, without the page: the rows and groups of a draw form one list
// of blocks, of which the page holds only those on screen and about a screen above and below; the others
// stand as the list's top and bottom padding, at the height each had when last drawn (or the mean of those
// drawn, for one never drawn). Pure functions and one store of heights.

// The height of a block never drawn while none has been.
export const BLOCK_GUESS = 560;
export const MARGIN_MIN = 600;
// A block holding the focus or a playing clip stays drawn while it is at most this many blocks away.
export const KEEP_REACH = 40;
// However tall the screen or wrong the heights, the page holds at most this many blocks.
export const MAX_HELD = 80;
// The window is placed again while heights change, this many times at most.
export const MAX_PASSES = 4;

// The heights of the blocks by key as last measured, and their mean for a block never measured.
export function createHeights() {
  const heights = new Map();
  let sum = 0;
  return {
    of: (key) => heights.get(key) ?? (heights.size > 0 ? sum / heights.size : BLOCK_GUESS),
    // True when the height is another than the one known.
    set(key, height) {
      const before = heights.get(key);
      if (before === height) return false;
      if (before !== undefined) sum -= before;
      heights.set(key, height);
      sum += height;
      return true;
    },
    // Another width makes other heights: the blocks are measured again as they are drawn.
    clear() {
      heights.clear();
      sum = 0;
    },
  };
}

// Where each block starts in the list and the list's length. heightOf(i): the height of block i; gap: the
// space between two blocks.
export function listPlan(count, heightOf, gap) {
  const tops = new Array(count);
  let y = 0;
  for (let i = 0; i < count; i += 1) {
    tops[i] = y;
    y += heightOf(i) + gap;
  }
  return { tops, total: count ? y - gap : 0 };
}

// The first and last blocks to hold, [0, -1] for an empty list: those within a margin of the screen (at
// most MAX_HELD, from a quarter of them above the screen), stretched to a block near them that must stay
// drawn. offset: where the screen starts in the list; screen: its height; keeps(i): block i, drawn now,
// holds the focus or a playing clip.
export function windowRange({ tops, heightOf, offset, screen, keeps }) {
  const count = tops.length;
  const margin = Math.max(MARGIN_MIN, screen);
  const from = offset - margin;
  const to = offset + screen + margin;
  let first = 0;
  while (first < count - 1 && tops[first] + heightOf(first) < from) first += 1;
  let last = first;
  while (last < count - 1 && tops[last + 1] <= to) last += 1;
  if (count === 0) return [0, -1];
  if (last - first >= MAX_HELD) {
    let shownFirst = first;
    while (shownFirst < last && tops[shownFirst] + heightOf(shownFirst) < offset) shownFirst += 1;
    first = Math.max(first, shownFirst - Math.floor(MAX_HELD / 4));
    last = Math.min(last, first + MAX_HELD - 1);
  }
  for (let i = 0; i < count; i += 1) {
    if ((i >= first && i <= last) || !keeps(i)) continue;
    if (i < first && first - i <= KEEP_REACH) first = i;
    if (i > last && i - last <= KEEP_REACH) last = i;
  }
  return [first, last];
}

// The list's padding above and below the blocks held from first to last, in whole pixels; null where there
// is none.
export function windowPadding({ tops, total }, first, last, heightOf) {
  const top = last >= first ? tops[first] : 0;
  const bottom = last >= first ? total - tops[last] - heightOf(last) : 0;
  return { top: top > 0 ? Math.round(top) : null, bottom: bottom > 0 ? Math.round(bottom) : null };
}

// Small pure helpers about a clip shared by the editor bundle and the page's host (which must not carry the
// draft checker): value tests, millisecond rounding, and the passages a clip description stands for.
export const round3 = (n) => Math.round(n * 1000) / 1000;
export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The passages a clip description stands for: its "segments" when it has more than one, else start to end.
export function describedSegments(desc) {
  const d = isObject(desc) ? desc : {};
  if (Array.isArray(d.segments) && d.segments.length > 1) {
    return d.segments.map((s) => ({ start: isObject(s) ? s.startSec : undefined, end: isObject(s) ? s.endSec : undefined }));
  }
  return [{ start: d.startSec, end: d.endSec }];
}

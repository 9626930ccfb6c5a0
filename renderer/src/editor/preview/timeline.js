// The preview plan's timeline: which segment plays at an output time, and the plan, source and proxy
// times it shows there.

// Half a frame at 30 frames per second: a still segment shows the picture just before its "from", so the
// frame decoded there is the last one of the passage rather than the next.
export const STILL_LEAD = 1 / 60;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// Index of the segment with at ≤ t < end, or -1.
export function segmentIndexAt(segments, t) {
  if (!Array.isArray(segments)) return -1;
  for (let i = 0; i < segments.length; i += 1) {
    const s = segments[i];
    if (s && s.at <= t && t < s.end) return i;
  }
  return -1;
}

export const isStill = (segment) => !(segment.rate > 0);

// Plan time shown at output time t inside a segment.
export function planTimeAt(segment, t) {
  if (!isStill(segment)) return segment.from + (t - segment.at) * segment.rate;
  return Math.max(0, segment.from - STILL_LEAD);
}

// Source time of a plan time inside a segment: shifted when the segment names its place in the source.
export function sourceTimeOf(segment, planTime) {
  return finite(segment.sourceFrom) ? planTime + (segment.sourceFrom - segment.from) : planTime;
}

// Time in the proxy video of a source time.
export function proxyTimeOf(sourceTime, offsetSec = 0) {
  return Math.max(0, sourceTime - (finite(offsetSec) ? offsetSec : 0));
}

// Everything the player needs at output time t: {index, segment, still, planTime, sourceTime, proxyTime},
// or null outside the timeline.
export function mapTime(plan, t) {
  const segments = plan?.segments;
  const index = segmentIndexAt(segments, t);
  if (index < 0) return null;
  const segment = segments[index];
  const planTime = planTimeAt(segment, t);
  const sourceTime = sourceTimeOf(segment, planTime);
  return {
    index,
    segment,
    still: isStill(segment),
    planTime,
    sourceTime,
    proxyTime: proxyTimeOf(sourceTime, plan?.proxy?.offsetSec),
  };
}

// Proxy time at the first frame of a segment.
export function segmentStartProxyTime(plan, segment) {
  return proxyTimeOf(sourceTimeOf(segment, planTimeAt(segment, segment.at)), plan?.proxy?.offsetSec);
}

// End of the last segment: where the end card's subtitle track starts.
export function timelineEnd(segments) {
  if (!Array.isArray(segments) || !segments.length) return 0;
  return segments[segments.length - 1].end;
}

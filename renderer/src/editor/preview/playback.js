// Decisions of the two proxy video players (one active, one preparing the next segment): keep playing,
// swap, seek or hold a still, and where and when the other player gets ready.
import { isStill, planTimeAt, proxyTimeOf, sourceTimeOf } from './timeline.js';

export const CONTINUE_TOLERANCE = 0.02;
export const SWAP_WINDOW = 0.24;
export const SEEK_TOLERANCE = 0.12;
export const STILL_TOLERANCE = 1 / 30;
export const PREROLL = 0.15;
export const PREPARE_TOLERANCE = 0.06;
export const OUTPUT_LATENCY = 0.04;
export const POSTER_MAX = 0.6;
// A play has begun once its video has run this far from where it started (a few frames): until then (a
// seek, a preroll: up to seconds on a loaded machine) the picture stands still.
export const ROLLING_SEC = 0.1;

// A segment continues the previous one when it starts where that one ends, in plan and in source time.
export function continuesFrom(prev, segment) {
  if (!prev || !segment || isStill(prev) || isStill(segment)) return false;
  return (
    Math.abs(prev.to - segment.from) <= CONTINUE_TOLERANCE &&
    Math.abs(sourceTimeOf(prev, prev.to) - sourceTimeOf(segment, segment.from)) <= CONTINUE_TOLERANCE
  );
}

// On entering a segment. needed: the proxy time the segment shows now; active {time, playing};
// other {time, ready}; transition: the switch happens inside a transition between parts.
// Returns {action: 'keep'|'swap'|'play'|'still', seek, rate, oldPlays}:
//   keep  the active video plays on unchanged;
//   swap  the other video becomes the active one (the old one pauses, or plays on muted in a transition);
//   play  the active video plays this segment, seeking first when seek;
//   still the active video pauses at the segment's frame, seeking first when seek.
export function enterSegment({ prev, segment, needed, active = {}, other = {}, transition = false }) {
  if (isStill(segment)) {
    return { action: 'still', seek: Math.abs((active.time ?? -Infinity) - needed) > STILL_TOLERANCE, rate: 0, oldPlays: false };
  }
  if (continuesFrom(prev, segment) && active.playing) return { action: 'keep', seek: false, rate: segment.rate, oldPlays: false };
  if (other.ready && Math.abs((other.time ?? -Infinity) - needed) <= SWAP_WINDOW) {
    return { action: 'swap', seek: false, rate: segment.rate, oldPlays: Boolean(transition) };
  }
  return {
    action: 'play',
    seek: Math.abs((active.time ?? -Infinity) - needed) > SEEK_TOLERANCE,
    rate: segment.rate,
    oldPlays: false,
  };
}

// After a switch: where the other video waits for the next segment (a little before its start, by the
// next rate), whether it must seek there, and the output time at which it starts playing (null: it waits
// paused, the next segment continuing this one or being a still).
export function prepareNext({ segment, next, offsetSec = 0, otherTime }) {
  if (!next) return null;
  const rate = isStill(next) ? 0 : next.rate;
  const start = proxyTimeOf(sourceTimeOf(next, planTimeAt(next, next.at)), offsetSec);
  const target = Math.max(0, start - PREROLL * rate);
  return {
    target,
    seek: !(Math.abs((otherTime ?? -Infinity) - target) <= PREPARE_TOLERANCE),
    startAt: rate > 0 && !continuesFrom(segment, next) ? next.at - (PREROLL + OUTPUT_LATENCY) : null,
    rate,
  };
}

// The still shown once the plan is ready.
export const posterTime = (duration) => Math.max(0, Math.min(POSTER_MAX, (Number(duration) || 0) / 2));

// Where the first play starts: from the poster's neighbourhood it starts at the clip's beginning.
export function firstPlayFrom(position, firstPlay) {
  return firstPlay && position >= 0 && position <= POSTER_MAX ? 0 : position;
}

// A video told to play can stand still for good, not paused and with all its data, its time not moving (its
// media engine waiting for a picture that never comes; seen on a loaded machine). A video whose time has
// stood this long while it should run is brought on (see nudgeVideo); until it runs again, each nudge waits
// twice as long as the one before, so that a start that is only slow is not cut short again and again.
export const STALL_MS = 2500;

// The watch over a video that should be running. check(video, now) answers true when its time has stood
// for the time allowed, seeking or not (the watch then counts a nudge and starts over); reset() forgets the
// video, as at a new play. A video that has run ROLLING_SEC past where it was last brought on has come back.
export function createStallWatch(stallMs = STALL_MS) {
  let seen = null;
  return {
    reset() {
      seen = null;
    },
    check(video, now) {
      const time = video.currentTime;
      if (!seen || seen.video !== video) {
        seen = { video, time, since: now, nudges: 0, from: null };
        return false;
      }
      if (video.ended || time !== seen.time) {
        if (seen.from !== null && time >= seen.from + ROLLING_SEC) {
          seen.nudges = 0;
          seen.from = null;
        }
        seen.time = time;
        seen.since = now;
        return false;
      }
      if (now - seen.since < stallMs * 2 ** seen.nudges) return false;
      seen.nudges += 1;
      seen.since = now;
      seen.from = time;
      return true;
    },
  };
}

// Brings on a video that stands while it should run: a seek a millisecond on makes its engine drop what it
// holds and start again from there (a seek to the very place it stands would be no seek at all). A paused
// one is to be played again once that seek has ended.
export function nudgeVideo(video) {
  video.currentTime = video.currentTime + 0.001;
}

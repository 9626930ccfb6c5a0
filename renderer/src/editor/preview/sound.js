// The preview's sound: the video gain envelope of each part of the timeline, the scheduling of the added
// sound tracks, and the audio graph that mixes them (two videos into a master gain, ducked tracks under
// the voice, everything into the output gain).

export const PART_FADE = 0.03;
export const DRIFT_LIMIT = 0.01;
export const TRACK_LEAD = 0.02;
export const END_MARGIN = 0.05;
export const SHORTEST_TRACK = 0.05;

// Parts of the timeline: consecutive playing segments (rate > 0) of one "part" joined.
export function timelineParts(segments) {
  const parts = [];
  for (const s of Array.isArray(segments) ? segments : []) {
    if (!(s?.rate > 0)) continue;
    const last = parts[parts.length - 1];
    if (last && last.part === s.part && Math.abs(last.end - s.at) < 1e-6) last.end = s.end;
    else parts.push({ part: s.part, at: s.at, end: s.end });
  }
  return parts;
}

// Gain points of a part: 0 before it, a linear rise over min(30 ms, a third of the part), 1, and a linear
// fall to 0 at its end.
export function partEnvelope(part) {
  const fade = Math.min(PART_FADE, (part.end - part.at) / 3);
  return [
    { t: part.at, v: 0 },
    { t: part.at + fade, v: 1 },
    { t: part.end - fade, v: 1 },
    { t: part.end, v: 0 },
  ];
}

function valueOn(points, t) {
  if (!points.length || t <= points[0].t || t >= points[points.length - 1].t) return 0;
  for (let i = 1; i < points.length; i += 1) {
    const a = points[i - 1];
    const b = points[i];
    if (t <= b.t) return b.t === a.t ? b.v : a.v + ((b.v - a.v) * (t - a.t)) / (b.t - a.t);
  }
  return 0;
}

// Gain of the video at output time t.
export function envelopeValue(parts, t) {
  for (const part of parts) if (t > part.at && t < part.end) return valueOn(partEnvelope(part), t);
  return 0;
}

// Automation of a video's gain from output position p, the context's clock reading now:
// [{type: 'set'|'ramp', value, time}] in context time.
export function envelopeOps(parts, position, now) {
  const ops = [{ type: 'set', value: envelopeValue(parts, position), time: now }];
  for (const part of parts) {
    for (const point of partEnvelope(part)) {
      if (point.t > position) ops.push({ type: 'ramp', value: point.v, time: now + (point.t - position) });
    }
  }
  return ops;
}

// The envelope is scheduled again when the video's position drifts from the expected one.
export const needsReschedule = (expected, actual) => Math.abs(expected - actual) > DRIFT_LIMIT;

// Linear gain of a track's decibels, rounded to 0.1 dB.
export const trackGain = (db) => 10 ** (Math.round((Number(db) || 0) * 10) / 10 / 20);

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// How an added track plays when playback starts at output position p in a clip ending at e; null when it
// is skipped. fileDuration: the decoded file's length; now: the context's clock.
// Returns {when, offset, duration, stopAt, loop, gain, envelope: [{type, value, time}]}.
export function scheduleTrack(track, { position, clipEnd, fileDuration, now = 0 }) {
  const start = finite(track?.start) ? track.start : 0;
  if (!(start < clipEnd - END_MARGIN)) return null;
  const length = Math.max(SHORTEST_TRACK, Math.min(finite(track.duration) ? track.duration : Infinity, clipEnd - start));
  const offset = Math.max(0, position - start);
  if (offset >= length) return null;
  let filePos = (finite(track.from) ? track.from : 0) + offset;
  const loop = track.loop === true;
  if (!(fileDuration > 0)) return null;
  if (loop) filePos %= fileDuration;
  else if (filePos >= fileDuration) return null;
  const when = now + TRACK_LEAD + Math.max(0, start - position);
  const duration = length - offset;
  const gain = trackGain(track.gain);
  const fadeIn = Math.min(finite(track.fadeIn) ? Math.max(0, track.fadeIn) : 0, length / 2);
  const fadeOut = Math.min(finite(track.fadeOut) ? Math.max(0, track.fadeOut) : 0, length / 2);
  // Gain along the track's own time τ ∈ [0, length].
  const at = (tau) => {
    let v = gain;
    if (fadeIn > 0 && tau < fadeIn) v = Math.min(v, (gain * tau) / fadeIn);
    if (fadeOut > 0 && tau > length - fadeOut) v = Math.min(v, (gain * (length - tau)) / fadeOut);
    return Math.max(0, v);
  };
  const envelope = [{ type: 'set', value: at(offset), time: when }];
  const marks = [fadeIn, length - fadeOut, length].filter((tau, i, all) => tau > offset && all.indexOf(tau) === i);
  for (const tau of marks.sort((a, b) => a - b)) envelope.push({ type: 'ramp', value: at(tau), time: when + (tau - offset) });
  return { when, offset: filePos, duration, stopAt: when + duration, loop, gain, envelope };
}

function applyOps(param, ops) {
  param.cancelScheduledValues(ops[0].time);
  for (const op of ops) {
    if (op.type === 'set') param.setValueAtTime(op.value, op.time);
    else param.linearRampToValueAtTime(op.value, op.time);
  }
}

// The audio graph. context: an AudioContext; videos: the two proxy video elements; ducker: an
// AudioWorkletNode of "trovalex-ducker" (two inputs: the ducked bed, then the key), or null when the
// worklet could not be loaded — the duck bus then goes straight to the output.
export class SoundGraph {
  constructor(context, videos, ducker = null) {
    this.context = context;
    this.output = context.createGain();
    this.output.connect(context.destination);
    this.master = context.createGain();
    this.master.connect(this.output);
    this.videoGains = videos.map((video) => {
      const gain = context.createGain();
      context.createMediaElementSource(video).connect(gain);
      gain.connect(this.master);
      return gain;
    });
    this.duckBus = context.createGain();
    this.ducker = ducker;
    if (ducker) {
      this.duckBus.connect(ducker, 0, 0);
      this.master.connect(ducker, 0, 1);
      ducker.connect(this.output);
    } else {
      this.duckBus.connect(this.output);
    }
    this.playing = [];
  }

  setVolume(volume) {
    this.master.gain.value = finite(volume) ? volume : 1;
  }

  setMuted(muted) {
    this.output.gain.value = muted ? 0 : 1;
  }

  // The envelope of one video's gain from output position p.
  scheduleVideo(index, parts, position) {
    applyOps(this.videoGains[index].gain, envelopeOps(parts, position, this.context.currentTime));
  }

  // Starts every added track from output position p. tracks: the plan's audio tracks; buffers: key →
  // decoded AudioBuffer.
  playTracks(tracks, buffers, position, clipEnd) {
    this.stopTracks();
    const now = this.context.currentTime;
    for (const track of Array.isArray(tracks) ? tracks : []) {
      const buffer = buffers.get?.(track.key) ?? buffers[track.key];
      if (!buffer) continue;
      const plan = scheduleTrack(track, { position, clipEnd, fileDuration: buffer.duration, now });
      if (!plan) continue;
      const source = this.context.createBufferSource();
      source.buffer = buffer;
      source.loop = plan.loop;
      const gain = this.context.createGain();
      applyOps(gain.gain, plan.envelope);
      source.connect(gain);
      gain.connect(track.duck ? this.duckBus : this.output);
      source.start(plan.when, plan.offset);
      source.stop(plan.stopAt);
      this.playing.push(source);
    }
  }

  // Unhooks the videos and the ducker from the graph (the context is closed by its owner).
  disconnect() {
    this.stopTracks();
    for (const node of [this.output, this.master, this.duckBus, ...this.videoGains, this.ducker]) {
      try {
        node?.disconnect();
      } catch {
        // not connected
      }
    }
  }

  stopTracks() {
    for (const source of this.playing.splice(0)) {
      try {
        source.stop();
      } catch {
        // already stopped
      }
    }
  }
}

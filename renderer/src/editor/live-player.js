// The live preview's player: two proxy videos (one active, one preparing the next segment) that follow the
// plan's timeline, their sound and the added sounds mixed through Web Audio with the ducker, the subtitle
// tracks drawn by JASSUB over the picture, the picture drawn by the compositor from the active video, and
// the black-picture check. One animation loop drives everything; the player works in output time.
import { mapTime, segmentIndexAt, timelineEnd } from './preview/timeline.js';
import {
  continuesFrom,
  createStallWatch,
  enterSegment,
  firstPlayFrom,
  nudgeVideo,
  POSTER_MAX,
  posterTime,
  prepareNext,
  ROLLING_SEC,
  STILL_TOLERANCE,
  SWAP_WINDOW,
} from './preview/playback.js';
import { needsReschedule, SoundGraph, timelineParts } from './preview/sound.js';
import { loadDucker } from './preview/ducker.js';
import { SubtitleTracks } from './preview/subtitles.js';
import { CanvasCompositor, giveBackCompositor, replaceCanvas, sourceReady, takeCompositor } from './preview/compositor.js';
import {
  BLACK_CHECK_MS,
  BLACK_PICTURE_KIND,
  BLACK_PICTURE_MESSAGE,
  createBlackWatch,
  createPlayerDiagnostics,
  looksBlack,
  samplePicture,
} from './preview/black.js';
import { panesAt, sceneAt, transitionStartsAt } from './live-scene.js';
import { releaseMedia } from '../app/media.js';

export const REPORT_EVERY_MS = 100;
const SUBTITLE_SYNC_MS = 500;
const ENVELOPE_CHECK_MS = 100;
// The output clock follows the active video when the two part by more than this.
export const CLOCK_FOLLOW = 0.04;
const AUDIO_START_WAIT_MS = 1500;
const END_EPSILON = 1e-3;
// A paused video can end a seek with no frame to give (on a loaded machine the media engine may drop the
// frame it had for the new position), or with a frame the picture does not show: its still is looked at
// this long after the seek and, while it shows nothing, sought again, waiting twice as long each time, a
// few times.
const STILL_CHECK_MS = 1000;
const STILL_RESEEKS = 3;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

// Output time shown by a segment when its video stands at proxyTime.
export function outputOfProxy(segment, proxyTime, offsetSec = 0) {
  const sourceTime = proxyTime + (finite(offsetSec) ? offsetSec : 0);
  const planTime = finite(segment.sourceFrom) ? sourceTime - (segment.sourceFrom - segment.from) : sourceTime;
  return segment.at + (planTime - segment.from) / segment.rate;
}

// The parts a video started on segment `index` plays: that segment's part and the parts of the segments
// that continue it without a switch.
export function runParts(segments, index) {
  let last = index;
  while (last + 1 < segments.length && continuesFrom(segments[last], segments[last + 1])) last += 1;
  const from = segments[index].at;
  const to = segments[last].end;
  return timelineParts(segments).filter((p) => p.end > from && p.at < to);
}

// Where the timeline goes on from output time t: the segment holding it, else the next one (null past the
// last): {index, t}.
export function segmentFrom(segments, t) {
  const index = segmentIndexAt(segments, t);
  if (index >= 0) return { index, t };
  const next = segments.findIndex((s) => s.at > t);
  return next < 0 ? null : { index: next, t: segments[next].at };
}

// Player diagnostics go out once per kind and clip, whichever player of the clip reports them.
const diagnostics = new Map();
function diagnosticsFor(clipKey, win) {
  if (!diagnostics.has(clipKey)) {
    diagnostics.set(
      clipKey,
      createPlayerDiagnostics({ clipKey, fetch: (...args) => win.fetch(...args), userAgent: win.navigator?.userAgent ?? '' }),
    );
  }
  return diagnostics.get(clipKey);
}

const players = new Set();

export class LivePlayer {
  // host: the element the player fills (videos, picture canvas, subtitle layer); clipKey: the clip's key for
  // diagnostics; onTime(t) while playing and when paused; onEnd() when playback stops by itself;
  // onFailed(bool) when the proxy video fails or recovers; onDrawn() once, when the first picture is shown;
  // onStarting(bool) when a play starts waiting for its picture to move (the first picture, then the video
  // running), and when it stops waiting: the picture moves, or the play ends.
  constructor({ host, clipKey, onTime = () => {}, onEnd = () => {}, onFailed = () => {}, onDrawn = () => {}, onStarting = () => {}, createRenderer } = {}) {
    this.host = host;
    this.doc = host.ownerDocument;
    this.win = this.doc.defaultView;
    this.callbacks = { onTime, onEnd, onFailed, onDrawn, onStarting };
    this.drawn = false;
    // The output time of a play asked for before its video knew its length, which starts once it does.
    this.starting = null;
    // A play waits for its picture to move (first for the first picture, then for its video to run).
    this.waiting = false;
    // The active video's time when the play was started, until it has run (null once it has), and whether
    // the clock stands until it moves.
    this.rollFrom = null;
    this.holding = false;
    // The videos told to play while their seek lasts, which play once it has ended; the watch over the active
    // video's time while it should run.
    this.playAfterSeek = new Set();
    this.stall = createStallWatch();
    this.report = diagnosticsFor(String(clipKey ?? ''), this.win);
    this.videos = [0, 1].map((i) => this.#video(i));
    this.compositor = takeCompositor(this.doc);
    this.canvas = this.compositor.canvas;
    this.canvas.className = 'live-canvas';
    host.append(this.canvas);
    host.dataset.compositor = this.compositor.kind;
    const layer = this.doc.createElement('div');
    layer.className = 'live-subtitles';
    host.append(layer);
    this.subtitles = new SubtitleTracks({
      container: layer,
      onProblem: (kind, message, detail) => this.report(kind, message, detail),
      ...(createRenderer ? { createRenderer } : {}),
    });
    this.scratch = this.doc.createElement('canvas');
    this.watch = createBlackWatch();
    this.images = new Map();
    this.buffers = new Map();
    this.loads = new Map();
    this.audio = null;
    this.plan = null;
    this.active = 0;
    this.t = 0;
    this.requested = 0;
    this.playing = false;
    this.firstPlay = true;
    this.index = -1;
    this.prepared = null;
    this.fading = null;
    this.pendingPrepare = null;
    this.envelope = null;
    this.dirty = false;
    this.failed = false;
    this.lastReport = 0;
    this.lastSubtitleSync = 0;
    this.lastEnvelopeCheck = 0;
    this.lastBlackCheck = 0;
    this.still = null;
    this.gone = false;
    players.add(this);
    if (typeof this.win.ResizeObserver === 'function') {
      this.resizeObserver = new this.win.ResizeObserver(() => this.#resize());
      this.resizeObserver.observe(host);
    }
    this.frameId = this.win.requestAnimationFrame(this.#tick);
  }

  #video(i) {
    const v = this.doc.createElement('video');
    v.className = 'live-video';
    // Web Audio and the compositor read the proxy: it must come with the page's origin allowed.
    v.crossOrigin = 'anonymous';
    v.preload = 'auto';
    v.playsInline = true;
    v.setAttribute('playsinline', '');
    v.muted = true;
    v.dataset.player = String(i);
    const redraw = () => {
      this.dirty = true;
    };
    v.addEventListener('loadeddata', redraw);
    v.addEventListener('seeked', () => {
      redraw();
      // A play asked for may start now: the other video has come where it starts.
      if (this.starting !== null && this.plan) this.#begin();
      if (v.seeking || !this.playAfterSeek.delete(v) || !this.playing) return;
      const wanted = v === this.videos[this.active] || (this.prepared?.started && v === this.videos[1 - this.active]);
      if (wanted) this.#playVideo(v);
    });
    v.addEventListener('loadedmetadata', () => {
      if (!this.plan) return;
      if (i !== this.active) {
        if (!this.playing && this.prepared?.first) this.#prepareFirstPlay();
        return;
      }
      if (this.starting !== null) this.#begin();
      else if (!this.playing) this.show(this.requested);
    });
    v.addEventListener('error', () => {
      if (i !== this.active || !v.error) return;
      this.#setFailed(true);
      // A play that waits for this video ends: it cannot come.
      if (this.waiting) this.#drop();
      this.report('video-error', 'the proxy video cannot be played', `code ${v.error.code}: ${v.error.message || ''}`);
    });
    v.addEventListener('canplay', () => {
      if (i === this.active) this.#setFailed(false);
    });
    this.host.append(v);
    return v;
  }

  // The first picture is on the stage: a still once it is known not to be black, else any drawing.
  #shown() {
    if (this.drawn) return;
    this.drawn = true;
    this.callbacks.onDrawn();
  }

  // A play waits (the stage says "starting") from its asking until its picture moves, or until it is dropped.
  #setWaiting(on) {
    if (on) this.host.dataset.state = 'starting';
    if (this.waiting === on) return;
    this.waiting = on;
    this.callbacks.onStarting(on);
  }

  // A waiting play that cannot go on (its video failed, or would not play) ends, and the editor hears it.
  #drop() {
    if (this.playing) this.#halt();
    this.starting = null;
    this.#setWaiting(false);
    this.host.dataset.state = 'paused';
    this.callbacks.onEnd();
  }

  #setFailed(failed) {
    if (this.failed === failed) return;
    this.failed = failed;
    this.callbacks.onFailed(failed);
  }

  get duration() {
    return this.plan ? this.plan.duration : 0;
  }

  // ---- Plan ----------------------------------------------------------------------------------------------

  // A new plan (the first, or one rebuilt after a retouch): the videos load its proxy, the subtitle tracks
  // take its texts; playback goes on from the same output time.
  setPlan(plan) {
    const wasPlaying = this.playing;
    const at = this.t;
    if (wasPlaying) this.#halt();
    this.plan = plan;
    const url = plan.proxy.url;
    for (const v of this.videos) {
      if (v.dataset.src !== url) {
        v.dataset.src = url;
        v.src = url;
      }
    }
    this.subtitles.update(plan.ass ?? {}, { endCardStart: timelineEnd(plan.segments), frame: plan.size });
    this.#resize();
    if (this.audio) this.audio.then((a) => a?.graph.setVolume(plan.audio?.volume));
    this.#loadTracks();
    if (wasPlaying) this.#start(clamp(at, 0, plan.duration));
    else if (this.starting === null) this.show(this.requested);
  }

  // ---- Paused picture ------------------------------------------------------------------------------------

  // Shows output time t as a still (before the first play, the start shows the poster frame).
  show(t) {
    this.requested = finite(t) ? t : 0;
    if (!this.plan || this.playing) return;
    let at = clamp(this.requested, 0, this.duration);
    if (this.firstPlay && at >= 0 && at <= POSTER_MAX) at = posterTime(this.duration);
    this.t = at;
    const place = segmentFrom(this.plan.segments, Math.min(at, this.duration - END_EPSILON));
    const v = this.videos[this.active];
    v.pause();
    this.still = null;
    if (place) {
      const mapped = mapTime(this.plan, place.t);
      if (mapped && v.readyState >= 1 && Math.abs(v.currentTime - mapped.proxyTime) > STILL_TOLERANCE) v.currentTime = mapped.proxyTime;
      if (mapped) this.still = { video: v, proxyTime: mapped.proxyTime, due: this.win.performance.now() + STILL_CHECK_MS, tries: 0 };
    }
    if (this.firstPlay && at === posterTime(this.duration)) this.#prepareFirstPlay();
    else if (this.prepared?.first) this.prepared = null;
    this.subtitles.setTime(at, { paused: true, rate: 1 });
    this.dirty = true;
  }

  // Whether the other video waits, with its picture, where a play from output time t starts.
  #waitsAt(t) {
    const other = this.videos[1 - this.active];
    const place = segmentFrom(this.plan.segments, t);
    if (!this.prepared?.first || !place || place.index !== this.prepared.index || other.readyState < 2 || other.seeking) return false;
    return Math.abs(other.currentTime - mapTime(this.plan, place.t).proxyTime) <= SWAP_WINDOW;
  }

  // While the still shows the poster frame, the other video waits where the first play starts (the clip's
  // start): that play then swaps to it, as on entering any segment the other video is ready for, instead of
  // waiting for a seek of the still's video (up to a second on a loaded machine).
  #prepareFirstPlay() {
    const place = segmentFrom(this.plan.segments, 0);
    const segment = place ? this.plan.segments[place.index] : null;
    if (!segment || segment.rate <= 0) {
      this.prepared = null;
      return;
    }
    const other = this.videos[1 - this.active];
    const { proxyTime } = mapTime(this.plan, place.t);
    other.pause();
    other.muted = true;
    if (other.readyState >= 1 && Math.abs(other.currentTime - proxyTime) > STILL_TOLERANCE) other.currentTime = proxyTime;
    this.prepared = { index: place.index, startAt: null, started: false, first: true };
  }

  // The paused video has a frame for its still once its seek is done, and the still shows it. While the
  // video gives none, or the picture drawn from it stays black, it is sought again (see STILL_CHECK_MS).
  #checkStill(now) {
    const still = this.still;
    if (still.video !== this.videos[this.active]) {
      this.still = null;
      return;
    }
    if (!still.video.seeking && sourceReady(still.video)) {
      const frame = samplePicture(still.video, this.scratch);
      if (frame && !looksBlack(frame)) {
        // Drawn again, and read back in the same task (while the WebGL picture is still there).
        this.#draw(now);
        const shown = samplePicture(this.canvas, this.scratch);
        if (!shown || !looksBlack(shown)) {
          this.still = null;
          this.#shown();
          return;
        }
      }
    }
    if (still.tries >= STILL_RESEEKS) {
      this.still = null;
      this.#shown();
      return;
    }
    still.tries += 1;
    still.due = now + STILL_CHECK_MS * 2 ** still.tries;
    still.video.currentTime = still.proxyTime;
  }

  // ---- Playback ------------------------------------------------------------------------------------------

  // Plays from output time `from`, as soon as the active video knows its length (see #begin). The play does
  // not wait for the still: on a loaded machine a paused video may give no frame for it for many seconds,
  // while playing brings its own pictures.
  play(from) {
    if (!this.plan) return;
    // A video that failed plays nothing: the play ends at once, and the failure stays on the stage.
    if (this.failed) {
      this.callbacks.onEnd();
      return;
    }
    for (const other of players) if (other !== this) other.pause({ stopped: true });
    for (const media of this.doc.querySelectorAll('video, audio')) {
      if (!this.host.contains(media) && !media.paused) media.pause();
    }
    let t = clamp(firstPlayFrom(finite(from) ? from : this.t, this.firstPlay), 0, this.duration);
    if (t >= this.duration - 0.05) t = 0;
    this.firstPlay = false;
    this.#setWaiting(true);
    this.still = null;
    this.starting = t;
    this.#begin();
  }

  // A play asked for starts once its video can be sought to where it starts (once it knows its length), or
  // once the other video waits there with its picture.
  #begin() {
    if (this.starting === null || this.playing) return;
    const t = clamp(this.starting, 0, this.duration);
    if (this.videos[this.active].readyState < 1 /* HAVE_METADATA */ && !this.#waitsAt(t)) return;
    this.starting = null;
    this.#start(t);
  }

  // Starts the videos from output time t. The clock stands until the active video runs, and the play waits
  // until it has run a few frames (see #rolled).
  #start(t) {
    this.playing = true;
    this.still = null;
    this.stall.reset();
    this.host.dataset.state = this.waiting ? 'starting' : 'playing';
    this.index = -1;
    // The other video kept where the first play starts stays prepared for it.
    if (!this.prepared?.first) this.prepared = null;
    this.pendingPrepare = null;
    this.t = t;
    this.anchorT = t;
    this.anchorWall = this.win.performance.now();
    this.subtitles.setTime(t, { paused: true, rate: 1 });
    this.lastSubtitleSync = this.anchorWall;
    const place = segmentFrom(this.plan.segments, t);
    if (place) {
      this.t = place.t;
      this.anchorT = place.t;
      this.#enter(place.index, place.t);
    }
    const segment = this.index >= 0 ? this.plan.segments[this.index] : null;
    // A still segment plays by the clock alone.
    this.rollFrom = segment && segment.rate > 0 ? this.videos[this.active].currentTime : null;
    this.holding = this.rollFrom !== null;
    this.#startSound();
  }

  // How far the play's video has run from where it started (0 while it stands, seeks or has no frame).
  #run() {
    if (this.rollFrom === null) return Infinity;
    const v = this.videos[this.active];
    return !v.paused && !v.seeking && v.readyState >= 2 ? Math.max(0, v.currentTime - this.rollFrom) : 0;
  }

  // The play's picture moves: the play no longer waits.
  #rolled() {
    this.rollFrom = null;
    this.host.dataset.state = 'playing';
    this.#setWaiting(false);
  }

  // Stops the videos and sounds where they are.
  #halt() {
    this.playing = false;
    this.rollFrom = null;
    this.holding = false;
    this.host.dataset.state = 'paused';
    for (const v of this.videos) v.pause();
    this.playAfterSeek.clear();
    this.stall.reset();
    this.prepared = null;
    this.fading = null;
    this.pendingPrepare = null;
    this.envelope = null;
    this.index = -1;
    this.audio?.then((a) => a?.graph.stopTracks());
  }

  // Pauses; stopped: the pause comes from elsewhere (another player started), so the editor is told.
  pause({ stopped = false } = {}) {
    if (this.starting !== null) {
      this.starting = null;
      this.#setWaiting(false);
      this.host.dataset.state = 'paused';
      if (stopped) this.callbacks.onEnd();
      return;
    }
    if (!this.playing) return;
    this.#setWaiting(false);
    // The picture stays where the video stopped, not where the clock had run to.
    const segment = this.index >= 0 ? this.plan.segments[this.index] : null;
    const v = this.videos[this.active];
    if (segment && segment.rate > 0 && !v.seeking && v.readyState >= 2) {
      this.t = clamp(outputOfProxy(segment, v.currentTime, this.plan.proxy.offsetSec), segment.at, segment.end - END_EPSILON);
    }
    this.requested = this.t;
    this.#halt();
    this.subtitles.setTime(this.t, { paused: true, rate: 1 });
    this.host.dataset.time = this.t.toFixed(2);
    this.callbacks.onTime(this.t);
    if (stopped) this.callbacks.onEnd();
  }

  #finish() {
    this.#halt();
    this.#setWaiting(false);
    this.t = this.duration;
    this.requested = this.duration;
    this.subtitles.setTime(this.t, { paused: true, rate: 1 });
    this.callbacks.onTime(this.t);
    this.callbacks.onEnd();
  }

  // A video that refuses to play (not a play cut short by a pause or a new source) ends a play that waits
  // for it. A video whose seek lasts plays once it has ended: a seek and a play given together can leave a
  // video that has just loaded paused for good, its engine waiting for a preroll that already came.
  #playVideo(v) {
    if (v.seeking) {
      this.playAfterSeek.add(v);
      return;
    }
    this.playAfterSeek.delete(v);
    const played = v.play();
    if (played && typeof played.catch === 'function') {
      played.catch((err) => {
        if (err?.name !== 'AbortError' && this.waiting && this.playing && v === this.videos[this.active]) this.#drop();
      });
    }
  }

  // The output clock: wall time from the last anchor, brought back to the active video whenever the two
  // part (a video that waits for data holds the clock with it).
  #clock(now) {
    let t = this.anchorT + (now - this.anchorWall) / 1000;
    const segment = this.index >= 0 ? this.plan.segments[this.index] : null;
    const v = this.videos[this.active];
    if (segment && segment.rate > 0 && !v.paused && !v.seeking && v.readyState >= 2) {
      const shown = outputOfProxy(segment, v.currentTime, this.plan.proxy.offsetSec);
      if (shown >= segment.at - 0.25 && shown <= segment.end + 0.25 && Math.abs(shown - t) > CLOCK_FOLLOW) {
        t = shown;
        this.anchorT = shown;
        this.anchorWall = now;
      }
    }
    return t;
  }

  // The active video of a moving segment whose time stands while it should run (its engine stuck, on a
  // loaded machine) is brought on: sought a millisecond on, and played again once that seek ends if it
  // stopped. The watch waits longer after each nudge (see STALL_MS).
  #watchStall(now) {
    const segment = this.index >= 0 ? this.plan.segments[this.index] : null;
    const v = this.videos[this.active];
    if (!segment || segment.rate <= 0) {
      this.stall.reset();
      return;
    }
    if (!this.stall.check(v, now)) return;
    nudgeVideo(v);
    if (v.paused || this.playAfterSeek.has(v)) this.#playVideo(v);
  }

  #advance(now) {
    const { segments } = this.plan;
    this.#watchStall(now);
    // Until the play's video runs, the clock stands where the play starts; the subtitles and the added sounds
    // run from then on.
    if (this.holding) {
      if (this.#run() === 0) {
        this.anchorWall = now;
        return;
      }
      this.holding = false;
      this.lastSubtitleSync = -Infinity;
      this.#playTracks();
    }
    let t = this.#clock(now);
    if (t >= this.duration - END_EPSILON) {
      this.#finish();
      return;
    }
    const place = segmentFrom(segments, t);
    if (!place) {
      this.#finish();
      return;
    }
    if (place.t !== t) {
      t = place.t;
      this.anchorT = t;
      this.anchorWall = now;
    }
    this.t = t;
    if (place.index !== this.index) {
      // The play has run on into the next segment (maybe on the other video): its picture moves.
      if (this.rollFrom !== null) this.#rolled();
      this.#enter(place.index, t);
    }
    const prepared = this.prepared;
    if (prepared && !prepared.started && prepared.startAt !== null && t >= prepared.startAt) {
      prepared.started = true;
      const other = 1 - this.active;
      this.#playVideo(this.videos[other]);
      this.#scheduleEnvelope(other, prepared.index, t);
    }
    if (this.pendingPrepare && t >= this.pendingPrepare.after) {
      this.pendingPrepare = null;
      if (this.fading) this.fading.pause();
      this.fading = null;
      this.#prepare(this.index);
    }
    if (now - this.lastEnvelopeCheck >= ENVELOPE_CHECK_MS) {
      this.lastEnvelopeCheck = now;
      this.#checkEnvelope(now, t);
    }
    if (now - this.lastSubtitleSync >= SUBTITLE_SYNC_MS) {
      this.lastSubtitleSync = now;
      this.subtitles.setTime(t, { paused: false, rate: 1 });
    }
    if (now - this.lastReport >= REPORT_EVERY_MS) {
      this.lastReport = now;
      this.host.dataset.time = t.toFixed(2);
      this.callbacks.onTime(t);
    }
  }

  // Entering segment `index` at output time t: keep, swap, play (seeking) or hold a still, then get the
  // other video ready for the next segment.
  #enter(index, t) {
    const { segments } = this.plan;
    const segment = segments[index];
    const prev = this.index >= 0 && index === this.index + 1 ? segments[this.index] : null;
    const mapped = mapTime(this.plan, t);
    const a = this.videos[this.active];
    const b = this.videos[1 - this.active];
    const transition = Boolean(prev) && transitionStartsAt(this.plan, segment.at);
    const otherReady = this.prepared?.index === index && b.readyState >= 2 && !b.seeking;
    const decision = enterSegment({
      prev,
      segment,
      needed: mapped.proxyTime,
      active: { time: a.currentTime, playing: !a.paused },
      other: { time: b.currentTime, ready: otherReady },
      transition,
    });
    this.index = index;
    if (decision.action === 'swap') {
      this.active = 1 - this.active;
      b.muted = false;
      b.playbackRate = decision.rate;
      if (b.paused) this.#playVideo(b);
      a.muted = true;
      if (decision.oldPlays) this.fading = a;
      else a.pause();
      this.#scheduleEnvelope(this.active, index, t);
    } else if (decision.action === 'play') {
      if (decision.seek) a.currentTime = mapped.proxyTime;
      a.playbackRate = decision.rate;
      a.muted = false;
      this.#playVideo(a);
      this.#scheduleEnvelope(this.active, index, t);
    } else if (decision.action === 'still') {
      a.pause();
      if (decision.seek) a.currentTime = mapped.proxyTime;
    }
    this.dirty = true;
    if (decision.action === 'swap' && decision.oldPlays) {
      const tr = (this.plan.layers?.transitions ?? []).find((x) => Math.abs(x.at - segment.at) < 0.02);
      this.pendingPrepare = { after: segment.at + (tr?.duration ?? 0) };
    } else {
      this.#prepare(index);
    }
  }

  // The other video waits for the next segment a little before its start, and starts early when the next
  // segment does not continue this one.
  #prepare(index) {
    const { segments, proxy } = this.plan;
    const other = this.videos[1 - this.active];
    const plan = prepareNext({ segment: segments[index], next: segments[index + 1], offsetSec: proxy.offsetSec, otherTime: other.currentTime });
    if (other !== this.fading) other.pause();
    other.muted = true;
    if (!plan) {
      this.prepared = null;
      return;
    }
    if (plan.seek && other.readyState >= 1) other.currentTime = plan.target;
    if (plan.rate > 0) other.playbackRate = plan.rate;
    this.prepared = { index: index + 1, startAt: plan.startAt, started: false };
  }

  // ---- Sound ---------------------------------------------------------------------------------------------

  // The audio graph, made at the first play: an audio context that runs, the ducker when its worklet
  // loads, both videos routed through their gains. Without a running context the videos keep their own
  // sound (and the next play tries again).
  #ensureAudio() {
    if (this.audio) return this.audio;
    const Context = this.win.AudioContext || this.win.webkitAudioContext;
    if (!Context) return Promise.resolve(null);
    this.audio = (async () => {
      let context;
      try {
        context = new Context();
      } catch {
        return null;
      }
      await Promise.race([context.resume().catch(() => {}), new Promise((r) => this.win.setTimeout(r, AUDIO_START_WAIT_MS))]);
      if (context.state !== 'running' || this.gone) {
        context.close?.().catch?.(() => {});
        this.audio = null;
        return null;
      }
      const ducker = await loadDucker(context);
      try {
        const graph = new SoundGraph(context, this.videos, ducker);
        graph.setVolume(this.plan?.audio?.volume);
        graph.setMuted(false);
        this.host.dataset.ducker = ducker ? 'worklet' : 'none';
        return { context, graph };
      } catch {
        context.close?.().catch?.(() => {});
        return null;
      }
    })();
    return this.audio;
  }

  #startSound() {
    this.#ensureAudio().then((audio) => {
      if (!audio || !this.playing) return;
      audio.graph.setVolume(this.plan.audio?.volume);
      if (this.index >= 0) this.#scheduleEnvelope(this.active, this.index, this.t);
      this.#loadTracks();
      this.#playTracks();
    });
  }

  // The added sounds start with the clock, once the play's video runs.
  #playTracks() {
    this.audio?.then((audio) => {
      if (!audio || !this.playing || this.holding) return;
      audio.graph.playTracks(this.plan.audio?.tracks ?? [], this.buffers, this.t, this.duration);
    });
  }

  // Each added sound's file is fetched once and decoded; a file that arrives while playing joins in.
  #loadTracks() {
    const audio = this.audio;
    if (!audio || !this.plan) return;
    audio.then((a) => {
      if (!a) return;
      for (const track of this.plan.audio?.tracks ?? []) {
        const url = this.plan.files?.[track.key];
        if (typeof url !== 'string' || this.buffers.has(track.key)) continue;
        if (!this.loads.has(url)) {
          this.loads.set(
            url,
            this.win
              .fetch(url)
              .then((r) => {
                if (!r.ok) throw new Error(String(r.status));
                return r.arrayBuffer();
              })
              .then((bytes) => a.context.decodeAudioData(bytes)),
          );
        }
        this.loads.get(url).then(
          (buffer) => {
            if (this.gone) return;
            this.buffers.set(track.key, buffer);
            if (this.playing) this.#playTracks();
          },
          (err) => {
            this.loads.delete(url);
            this.report('sound-file', 'an added sound cannot be loaded', `${track.key}: ${err?.message ?? err}`);
          },
        );
      }
    });
  }

  #scheduleEnvelope(video, index, t) {
    this.audio?.then((audio) => {
      if (!audio || !this.plan) return;
      const parts = runParts(this.plan.segments, index);
      audio.graph.scheduleVideo(video, parts, t);
      if (video === this.active) this.envelope = { video, index, position: t, contextTime: audio.context.currentTime };
    });
  }

  // The active video's envelope is scheduled again when the output clock and the audio clock part.
  #checkEnvelope(now, t) {
    const env = this.envelope;
    if (!env || env.video !== this.active) return;
    this.audio?.then((audio) => {
      if (!audio || this.envelope !== env || !this.playing) return;
      const stamp = typeof audio.context.getOutputTimestamp === 'function' ? audio.context.getOutputTimestamp() : null;
      const contextNow =
        stamp && finite(stamp.contextTime) && finite(stamp.performanceTime) && stamp.performanceTime > 0
          ? stamp.contextTime + (now - stamp.performanceTime) / 1000
          : audio.context.currentTime;
      const expected = env.position + (contextNow - env.contextTime);
      if (needsReschedule(expected, t)) this.#scheduleEnvelope(this.active, this.index, t);
    });
  }

  // ---- Picture -------------------------------------------------------------------------------------------

  #image(url) {
    let img = this.images.get(url);
    if (!img) {
      img = new this.win.Image();
      img.crossOrigin = 'anonymous';
      img.addEventListener('load', () => {
        this.dirty = true;
      });
      img.src = url;
      this.images.set(url, img);
    }
    return img;
  }

  #resize() {
    const ratio = this.win.devicePixelRatio || 1;
    const size = this.plan?.size ?? { width: 1080, height: 1920 };
    const width = Math.round((this.host.clientWidth || size.width / 3) * ratio);
    const height = Math.round((this.host.clientHeight || size.height / 3) * ratio);
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
      this.dirty = true;
    }
    this.subtitles.resize();
  }

  #draw(now) {
    const video = this.videos[this.active];
    // Until the active video has its frame the last picture stays.
    if (!sourceReady(video)) return;
    const t = this.t;
    const scene = sceneAt(this.plan, t);
    let panes = scene.panes.map((p) => ({ ...p, source: video }));
    if (scene.transition && this.fading && sourceReady(this.fading)) {
      const old = panesAt(this.plan, scene.transition.at - END_EPSILON).map((p) => ({ ...p, source: this.fading }));
      panes = [...old, ...panes.map((p) => ({ ...p, opacity: p.opacity * scene.transition.progress }))];
    }
    const overlays = scene.overlays.map((o) => ({ ...o, source: this.#image(o.url) }));
    try {
      this.compositor.draw({ ...scene, panes, overlays });
    } catch (err) {
      if (this.compositor.kind !== 'webgl2') throw err;
      // A picture WebGL cannot take (a driver fault, a source it refuses): the 2D canvas takes over.
      this.report('compositor', 'the WebGL picture failed', String(err?.message ?? err));
      this.compositor.destroy();
      this.canvas = replaceCanvas(this.canvas);
      this.compositor = new CanvasCompositor(this.canvas);
      this.host.dataset.compositor = this.compositor.kind;
      return;
    }
    this.dirty = false;
    if (!this.still) this.#shown();
    // The first picture of the play's running video is on the stage.
    if (this.playing && (this.waiting || this.rollFrom !== null) && this.#run() >= ROLLING_SEC) this.#rolled();
    if (this.playing && now - this.lastBlackCheck >= BLACK_CHECK_MS) {
      this.lastBlackCheck = now;
      // Read in the same task as the drawing, while the WebGL picture is still there.
      const data = samplePicture(this.canvas, this.scratch);
      if (data) {
        this.host.dataset.picture = looksBlack(data) ? 'black' : 'picture';
        const playing = !video.paused && this.index >= 0 && this.plan.segments[this.index]?.rate > 0;
        if (this.watch.sample(data, playing)) this.report(BLACK_PICTURE_KIND, BLACK_PICTURE_MESSAGE, `output time ${t.toFixed(2)} s`);
      }
    }
  }

  #tick = (now) => {
    if (this.gone) return;
    this.frameId = this.win.requestAnimationFrame(this.#tick);
    if (!this.plan) return;
    try {
      if (this.starting !== null) this.#begin();
      if (this.playing) this.#advance(now);
      else if (this.still && now >= this.still.due) this.#checkStill(now);
      if (this.playing || this.dirty) this.#draw(now);
    } catch (err) {
      this.report('player', 'the preview player failed', String(err?.stack ?? err));
    }
  };

  destroy() {
    if (this.gone) return;
    this.gone = true;
    this.starting = null;
    if (this.waiting) {
      this.waiting = false;
      this.callbacks.onStarting(false);
    }
    players.delete(this);
    this.win.cancelAnimationFrame(this.frameId);
    this.resizeObserver?.disconnect();
    for (const v of this.videos) releaseMedia(v);
    for (const img of this.images.values()) img.removeAttribute('src');
    this.images.clear();
    this.buffers.clear();
    this.loads.clear();
    this.subtitles.destroy();
    giveBackCompositor(this.compositor);
    // A canvas keeps its pixels until it is collected; at no size it has none.
    this.scratch.width = 0;
    this.scratch.height = 0;
    this.audio?.then((a) => {
      a?.graph.stopTracks();
      a?.graph.disconnect();
      a?.context.close?.().catch?.(() => {});
    });
    this.host.replaceChildren();
  }
}

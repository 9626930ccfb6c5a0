// The plan the live preview plays, chosen and built from what the editor holds: the preview plan of the
// clip (as the pipeline made it) and, when the preview carries a live base, a plan rebuilt in the page from
// the accepted draft, so that a retouch shows without a render. Also the two time bases the preview joins:
// the editor's playhead (seconds of the source) and the plan's output time. Pure: no DOM.
//
// The live base (version 1) is written by the pipeline's preview mode beside the plan:
//   {
//     version: 1,
//     context: {
//       words:        [{text, start, end}]  the transcript words around the clip, in source seconds
//       language:     the subtitle language code
//       captionStyle: the clip's caption style (an id, or {id, accentColor, keywords, maxWords})
//       keywords:     words the caption style draws in its accent colour
//       aspect:       "9:16" (default), "1:1" or "16:9"
//       layout:       caption placement the clip's layout imposes ({place, topMargin, bottomMargin, centerX})
//       anchorX:      the framing's horizontal centre in the source (0–1) when the draft has no anchor
//     },
//     look:        the subtitle settings the clip was made with, used while the draft has none
//     cut:         [{start, end}] the source passages the base plan's timeline follows
//     sourceRatio: the source picture's width / height
//   }
// With a live base the proxy is a light copy of the source itself: proxy time = source time − offsetSec.
import { captionTrack } from './captions/index.js';
import { withoutTitleEvents } from './preview/subtitles.js';
import { isObject, round3 } from './clip.js';
import { clipCaptions, clipToSource, correctedWords, sourceToClip } from './words.js';

export const LIVE_BASE_VERSION = 1;
const DEFAULT_SIZE = Object.freeze({ width: 1080, height: 1920 });

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const listOf = (v) => (Array.isArray(v) ? v : []);
const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

export const isLiveBase = (base) => isObject(base) && base.version === LIVE_BASE_VERSION;

// The passages a plan can play: well-formed, in order, not overlapping; [] when the cut cannot be played.
export function keptPassages(segments) {
  const out = [];
  for (const s of listOf(segments)) {
    if (!isObject(s) || !finite(s.start) || !finite(s.end) || !(s.end > s.start)) continue;
    if (out.length && s.start < out[out.length - 1].end - 0.001) return [];
    out.push({ start: s.start, end: s.end });
  }
  return out;
}

const sameCut = (a, b) =>
  a.length === b.length && a.every((s, i) => Math.abs(s.start - b[i].start) < 0.001 && Math.abs(s.end - b[i].end) < 0.001);

// The timeline of a cut played at its own speed: plan time is source time.
export function cutTimeline(passages) {
  const segments = [];
  let sum = 0;
  passages.forEach((s, part) => {
    const length = s.end - s.start;
    segments.push({ part, from: s.start, to: s.end, at: round3(sum), end: round3(sum + length), rate: 1 });
    sum += length;
  });
  return { segments, duration: round3(sum) };
}

// Items of the base plan placed in output time ({start, end?}) moved from the base cut to a new cut: each
// keeps its length from where its start lands; one whose start the new cut leaves out is dropped.
export function moveItems(items, fromCut, toCut, duration) {
  const out = [];
  for (const item of listOf(items)) {
    if (!isObject(item) || !finite(item.start)) continue;
    const landed = sourceToClip(clipToSource(item.start, fromCut), toCut);
    if (!landed) continue;
    const moved = { ...item, start: round3(landed.time) };
    if (finite(item.end)) moved.end = round3(Math.min(duration, landed.time + Math.max(0, item.end - item.start)));
    out.push(moved);
  }
  return out;
}

// The base plan's layers (a map of lists or single items) moved onto the new timeline.
function moveLayers(layers, fromCut, toCut, duration) {
  if (!isObject(layers)) return layers;
  const out = {};
  for (const [name, value] of Object.entries(layers)) {
    if (Array.isArray(value)) out[name] = moveItems(value, fromCut, toCut, duration);
    else if (isObject(value) && finite(value.start)) {
      const [moved] = moveItems([value], fromCut, toCut, duration);
      if (moved) out[name] = moved;
    } else out[name] = value;
  }
  return out;
}

// Decibels of a linear volume (silence as a very low level).
const decibels = (volume) => (finite(volume) && volume > 0 ? round3(20 * Math.log10(volume)) : -120);

// The draft's added sounds as plan tracks (start in output time; key: a name of the plan's files).
export function draftTracks(draft) {
  const tracks = [];
  for (const a of listOf(draft?.audio)) {
    if (!isObject(a) || typeof a.audioId !== 'string' || !finite(a.at)) continue;
    const track = { key: a.audioId, start: a.at, from: finite(a.from) ? a.from : 0, gain: decibels(finite(a.volume) ? a.volume : 1) };
    if (finite(a.length)) track.duration = a.length;
    if (finite(a.fadeIn)) track.fadeIn = a.fadeIn;
    if (finite(a.fadeOut)) track.fadeOut = a.fadeOut;
    if (a.duck === true) track.duck = true;
    tracks.push(track);
  }
  for (const s of listOf(draft?.sfx)) {
    if (!isObject(s) || typeof s.userSoundId !== 'string' || !finite(s.at)) continue;
    const track = { key: `user-sound:${s.userSoundId}`, start: s.at, gain: decibels(finite(s.volume) ? s.volume : 1) };
    if (finite(s.length)) track.duration = s.length;
    tracks.push(track);
  }
  return tracks;
}

// The framing of a rebuilt plan: windows of output time, each with the panes cut from the source. The
// draft's frames (layers) show where they apply, by depth; elsewhere one pane fills the frame, cut at the
// anchor (or the reframe change in force) with the frame's shape. A window the draft leaves to the
// automatic framing (no anchor, no change, no frame) is marked `follow`: there the export follows the face
// the framing found, when it found one.
export function draftFraming({ draft, duration, sourceRatio, size, anchorX = 0.5 }) {
  const frameRatio = size.width / size.height;
  const ratio = finite(sourceRatio) && sourceRatio > 0 ? sourceRatio : frameRatio;
  const w = Math.min(1, frameRatio / ratio);
  const h = Math.min(1, ratio / frameRatio);
  const anchor = isObject(draft?.anchor) ? draft.anchor : null;
  const baseX = anchor && finite(anchor.x) ? anchor.x : finite(anchorX) ? anchorX : 0.5;
  const y = anchor && finite(anchor.y) ? anchor.y : 0.5;
  const reframe = listOf(draft?.reframe).filter((r) => isObject(r) && finite(r.from) && finite(r.to) && finite(r.x));
  const layers = listOf(draft?.layers).filter((l) => isObject(l) && isObject(l.src) && isObject(l.dst));
  const cuts = new Set([0, duration]);
  for (const r of reframe) cuts.add(clamp(r.from, 0, duration)).add(clamp(r.to, 0, duration));
  for (const l of layers) {
    if (finite(l.from)) cuts.add(clamp(l.from, 0, duration));
    if (finite(l.to)) cuts.add(clamp(l.to, 0, duration));
  }
  const marks = [...cuts].sort((a, b) => a - b);
  const windows = [];
  for (let i = 0; i + 1 < marks.length; i += 1) {
    const at = marks[i];
    const end = marks[i + 1];
    if (!(end > at)) continue;
    const mid = (at + end) / 2;
    const active = layers
      .filter((l) => (finite(l.from) ? l.from : 0) <= mid && mid < (finite(l.to) ? l.to : duration))
      .sort((a, b) => (a.z ?? 0) - (b.z ?? 0));
    let panes;
    let automatic = false;
    if (active.length) {
      panes = active.map((l) => ({ crop: { x: l.src.x, y: l.src.y, w: l.src.w, h: l.src.h }, box: { x: l.dst.x, y: l.dst.y, w: l.dst.w, h: l.dst.h } }));
    } else {
      const change = reframe.find((r) => r.from <= mid && mid < r.to);
      const x = change ? change.x : baseX;
      automatic = !change && !anchor;
      panes = [{ crop: { x: clamp(x - w / 2, 0, 1 - w), y: clamp(y - h / 2, 0, 1 - h), w, h }, box: { x: 0, y: 0, w: 1, h: 1 } }];
    }
    windows.push({ at: round3(at), end: round3(end), panes, ...(automatic ? { follow: true } : {}) });
  }
  return windows;
}

// The draft's words as the captions show them, in clip time: transcript words with the draft's
// corrections, plus its added words, cut by its passages.
export function captionWords(transcript, draft, passages) {
  const added = listOf(draft?.addedWords)
    .filter((w) => isObject(w) && typeof w.text === 'string' && finite(w.start) && finite(w.end))
    .map((w) => ({ text: w.text, start: w.start, end: w.end }));
  const words = [...correctedWords(listOf(transcript), draft), ...added].sort((a, b) => a.start - b.start);
  return clipCaptions(words, passages);
}

const draftTitles = (draft) =>
  listOf(draft?.titles)
    .filter((x) => isObject(x) && typeof x.text === 'string' && finite(x.start) && finite(x.end))
    .map((x) => ({ text: x.text, start: x.start, end: x.end, position: x.position || 'center' }));

// How long the opening title shows from the clip's start, and where when the draft does not place it.
export const OPENING_SEC = 3;
export const OPENING_Y = 0.15;

// The draft's opening title as a title of the caption track ({text, start, end, y}), or null: a text the
// user gave the clip's opening, unless hidden. A clip made here has no opening title of its own, so
// without a text there is none to show.
export function openingTitle(draft, duration) {
  const o = draft?.opening;
  if (!isObject(o) || o.hidden === true || typeof o.text !== 'string' || !o.text.trim() || !(duration > 0)) return null;
  return { text: o.text, start: 0, end: round3(Math.min(OPENING_SEC, duration)), y: finite(o.y) ? o.y : OPENING_Y };
}

// The plan rebuilt from the live base and the accepted draft; null when the draft keeps nothing.
// base: the preview plan the live base came with; proxy and files: the current plan's.
export function rebuildPlan({ base, liveBase, proxy, files, draft }) {
  const passages = keptPassages(draft?.segments);
  if (!passages.length) return null;
  const context = isObject(liveBase.context) ? liveBase.context : {};
  const { segments, duration } = cutTimeline(passages);
  const size = isObject(base?.size) && base.size.width > 0 && base.size.height > 0 ? base.size : DEFAULT_SIZE;
  const baseCut = keptPassages(liveBase.cut);
  const moved = baseCut.length > 0 && !sameCut(baseCut, passages);
  const titles = draftTitles(draft);
  const opening = openingTitle(draft, duration);
  const shownTitles = opening ? [opening, ...titles] : titles;
  const track = captionTrack({
    words: captionWords(context.words, draft, passages),
    clip: { start: 0, end: duration },
    subtitles: isObject(draft?.subtitles) ? draft.subtitles : isObject(liveBase.look) ? liveBase.look : null,
    captionStyle: context.captionStyle ?? null,
    keywords: listOf(context.keywords),
    language: context.language,
    aspect: context.aspect,
    titles: shownTitles,
    layout: isObject(context.layout) ? context.layout : {},
  });
  const ass = {};
  // The draft's titles (and its opening title) are written into the caption track; the base plan's own
  // title track would repeat them (or show removed ones).
  if (track.cues.length || shownTitles.length) ass.captions = track.ass;
  if (typeof base?.ass?.intro === 'string') ass.intro = base.ass.intro;
  if (typeof base?.ass?.endCard === 'string') ass.endCard = base.ass.endCard;
  const place = (value) => (moved ? moveLayers(value, baseCut, passages, duration) : value);
  return {
    ...(isObject(base) ? base : {}),
    live: true,
    size,
    duration,
    clip: { start: passages[0].start, end: passages[passages.length - 1].end },
    segments,
    audio: { volume: finite(draft?.originalVolume) ? draft.originalVolume : 1, tracks: draftTracks(draft) },
    ass,
    layers: place(base?.layers),
    graphics: Array.isArray(base?.graphics) && moved ? moveItems(base.graphics, baseCut, passages, duration) : base?.graphics,
    hud: Array.isArray(base?.hud) && moved ? moveItems(base.hud, baseCut, passages, duration) : base?.hud,
    frame: draftFraming({ draft, duration, sourceRatio: liveBase.sourceRatio, size, anchorX: context.anchorX }),
    titles,
    proxy,
    files,
  };
}

const titleKey = (list) =>
  JSON.stringify(list.map((x) => [x.text, round3(x.start), round3(x.end), x.position || 'center']));

// Whether a plan was made for the draft's titles (a plan that names none was made for none).
export function carriesTitles(plan, draft) {
  return titleKey(draftTitles({ titles: plan?.titles })) === titleKey(draftTitles(draft));
}

// The plan's files with the account's sounds under "user-sound:" + id.
export function planFiles(files, sounds) {
  const out = { ...(isObject(files) ? files : {}) };
  for (const s of listOf(sounds)) if (isObject(s) && typeof s.id === 'string' && typeof s.url === 'string' && s.url) out[`user-sound:${s.id}`] = s.url;
  return out;
}

// What the preview shows for the editor's plan ({version, previewPlan, liveBase, proxy, files}) and the
// accepted draft: {plan, live, drawTitles, cut}, or null when there is nothing to play. previous: what it
// showed before, kept when a rebuild gives nothing. cut: the source passages the plan's output time follows.
export function shownPlan({ plan, draft, sounds, previous = null }) {
  if (!isObject(plan) || !isObject(plan.previewPlan) || !isObject(plan.proxy)) return null;
  const files = planFiles(plan.files, sounds);
  if (isLiveBase(plan.liveBase)) {
    const rebuilt = rebuildPlan({ base: plan.previewPlan, liveBase: plan.liveBase, proxy: plan.proxy, files, draft });
    if (rebuilt) return { plan: rebuilt, live: true, drawTitles: false, cut: keptPassages(draft.segments) };
    if (previous) return previous;
  }
  const made = plan.previewPlan;
  const carries = carriesTitles(made, draft);
  const ass = isObject(made.ass) ? { ...made.ass } : {};
  if (!carries) {
    if (typeof ass.captions === 'string') ass.captions = withoutTitleEvents(ass.captions);
    delete ass.titles;
  }
  const segments = listOf(made.segments);
  const duration = finite(made.duration) ? made.duration : segments.length ? segments[segments.length - 1].end : 0;
  return {
    plan: { ...made, live: false, duration, ass, proxy: plan.proxy, files },
    live: false,
    drawTitles: !carries,
    cut: keptPassages(draft?.segments),
  };
}

// The editor's playhead (source seconds) in output time: its place in the cut, or the start of the next
// passage when the cut leaves it out (the end past the last one).
export function outputTimeOf(shown, sourceSec) {
  const cut = listOf(shown?.cut);
  if (!cut.length || !finite(sourceSec)) return 0;
  const at = sourceToClip(sourceSec, cut);
  if (at) return at.time;
  let before = 0;
  for (const s of cut) {
    if (sourceSec < s.start) return before;
    before += s.end - s.start;
  }
  return before;
}

// An output time as the editor's playhead.
export function sourceTimeOf(shown, t) {
  const cut = listOf(shown?.cut);
  return cut.length ? clipToSource(Math.max(0, t), cut) : t;
}

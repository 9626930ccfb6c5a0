// Framing that follows the main face: the project's face finder (trovalex-faces, OpenCV's frontal
// face cascade) reads frames sampled by ffmpeg, and the crop's horizontal centre follows the face
// seen most, smoothed; where no face is seen for a while the crop goes back to the centre. The crop is
// placed in the picture itself: black bars around it (letterbox, pillarbox) are left out.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { runProcess } from './children.mjs';
import { cancel, CancelledError } from './errors.mjs';
import { seekValue } from './probe.mjs';
import { isFiniteNumber, isObject, readJsonFile, writeJsonAtomic } from './util.mjs';

export const FACE_FPS = 4; // frames looked at per second of the clip
export const FACE_WIDTH = 640; // width of the frames looked at
const CASCADES = [
  '/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml',
  '/usr/share/opencv/haarcascades/haarcascade_frontalface_default.xml',
];
const HOLD_SEC = 1; // a face missed for up to this long is taken as still there
const SMOOTH_SEC = 1; // width of the moving average over the face's centre
const MAX_SPEED = 0.35; // most the centre moves per second, in shares of the source's width
const KEY_STEP_SEC = 0.5; // spacing of the crop path's points

/**
 * The face finder and its cascade, or undefined when one is missing: TROVALEX_FACES_BIN, else
 * trovalex-faces beside this script, else on PATH.
 */
export function findFaceFinder(findExecutable, env = process.env) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const bin = (env.TROVALEX_FACES_BIN && findExecutable(env.TROVALEX_FACES_BIN)) || findExecutable(path.join(here, 'trovalex-faces')) || findExecutable('trovalex-faces');
  const cascade = CASCADES.find((file) => fs.existsSync(file));
  return bin && cascade ? { bin, cascade } : undefined;
}

/** The frame size the finder is given for a source of width×height (even numbers). */
export function sampleSize(width, height) {
  const w = Math.min(FACE_WIDTH, width - (width % 2));
  const h = Math.max(2, Math.round((height * w) / width / 2) * 2);
  return { width: w, height: h };
}

/** Parses the finder's lines into [{t, faces: [{x, y, w, h}]}], skipping what is not a frame. */
export function parseFaceLines(lines) {
  const samples = [];
  for (const line of lines) {
    let value;
    try {
      value = JSON.parse(line);
    } catch {
      continue;
    }
    if (typeof value?.t !== 'number' || !Array.isArray(value.faces)) continue;
    samples.push({ t: value.t, faces: value.faces.filter((f) => [f?.x, f?.y, f?.w, f?.h].every(Number.isFinite)) });
  }
  return samples;
}

/**
 * The main face's centre at each sample, or null where none is seen: the face closest to the one
 * followed so far, else the largest.
 */
export function mainFaceTrack(samples) {
  let last = null;
  return samples.map(({ t, faces }) => {
    if (faces.length === 0) return { t, face: null };
    const centre = (f) => ({ x: f.x + f.w / 2, y: f.y + f.h / 2, size: f.w });
    let pick = centre(faces[0]);
    if (last) {
      const near = faces.map(centre).sort((a, b) => Math.hypot(a.x - last.x, a.y - last.y) - Math.hypot(b.x - last.x, b.y - last.y))[0];
      if (Math.hypot(near.x - last.x, near.y - last.y) < 0.25) pick = near;
    }
    last = pick;
    return { t, face: pick };
  });
}

/**
 * The crop's horizontal centre over time, [{t, x}] every KEY_STEP_SEC from 0 to `duration`:
 * the main face's x held over short misses, 0.5 where no face is seen, averaged over SMOOTH_SEC
 * and limited to MAX_SPEED. Undefined when no face is seen at all.
 */
export function cropPath(track, duration) {
  if (!track.some((s) => s.face)) return undefined;
  let lastSeen = -Infinity;
  let lastX = 0.5;
  const raw = track.map(({ t, face }) => {
    if (face) {
      lastSeen = t;
      lastX = face.x;
    }
    return { t, x: t - lastSeen <= HOLD_SEC ? lastX : 0.5 };
  });
  const smooth = raw.map(({ t }) => {
    const near = raw.filter((s) => Math.abs(s.t - t) <= SMOOTH_SEC / 2);
    return { t, x: near.reduce((a, s) => a + s.x, 0) / near.length };
  });
  const at = (t) => {
    if (t <= smooth[0].t) return smooth[0].x;
    for (let i = 1; i < smooth.length; i++) {
      if (t <= smooth[i].t) {
        const a = smooth[i - 1];
        const b = smooth[i];
        return a.x + ((b.x - a.x) * (t - a.t)) / Math.max(1e-6, b.t - a.t);
      }
    }
    return smooth.at(-1).x;
  };
  const points = [];
  for (let t = 0; t < duration + KEY_STEP_SEC / 2; t += KEY_STEP_SEC) {
    const time = Math.min(t, duration);
    let x = at(time);
    const previous = points.at(-1);
    if (previous) {
      const step = MAX_SPEED * (time - previous.t);
      x = Math.min(previous.x + step, Math.max(previous.x - step, x));
    }
    points.push({ t: Math.round(time * 1000) / 1000, x: Math.round(x * 10000) / 10000 });
    if (time >= duration) break;
  }
  return points;
}

/**
 * ffmpeg's expression for the crop's left edge in pixels at time t, following `points` ({t, x}
 * centres as shares of the source width `sourceWidth`, t in the clip's time) for a crop `cropWidth`
 * wide: a sum of ramps, one per step, kept inside the picture. `offset`: the clip's time at t = 0 (a
 * part of the clip drawn on its own).
 */
export function cropXExpression(points, sourceWidth, cropWidth, offset = 0) {
  const now = offset > 0 ? `(t+${offset.toFixed(3)})` : 't';
  const left = (x) => Math.round(x * sourceWidth - cropWidth / 2);
  const terms = [String(left(points[0].x))];
  for (let i = 1; i < points.length; i++) {
    const delta = left(points[i].x) - left(points[i - 1].x);
    if (delta === 0) continue;
    const from = points[i - 1].t;
    const span = Math.max(0.001, points[i].t - from);
    terms.push(`${delta > 0 ? '' : '-'}${Math.abs(delta)}*clip((${now}-${from.toFixed(3)})/${span.toFixed(3)}\\,0\\,1)`);
  }
  return `clip(${balancedSum(terms)}\\,0\\,${sourceWidth - cropWidth})`;
}

// ffmpeg's expression parser refuses an expression nested about 100 deep, and each `+` of a plain
// sum nests one level deeper: a path of more than ~100 moves (a long clip whose face moves often)
// would make the crop fail to start. The terms are added pairwise instead, log2(count) deep.
function balancedSum(terms) {
  if (terms.length === 1) return terms[0];
  const half = Math.ceil(terms.length / 2);
  const right = balancedSum(terms.slice(half));
  return `(${balancedSum(terms.slice(0, half))}${right.startsWith('-') ? '' : '+'}${right})`;
}

// Black bars: frames sampled across the source, looked at in grey (black is 0) at most BAR_SAMPLE_WIDTH
// wide. A bar is a band of lines (rows or columns) from an edge of the frame that are black and still in
// every frame looked at, edge to edge: every point of each line within BAR_FLAT of the level of the bar's
// outermost line, in every frame. A lit point (a star in a night sky), a dark grey a little above the bar's
// black, or a level that moves from frame to frame (noise, a picture stepping through dark greys) makes the
// line picture. Where a picture meets its bar, the encoder's blocks ring into the bar: a seam of up to
// SEAM_PX pixels of lines within SEAM_DARK of the bar's level, standing off it only here and there, goes
// with the bar when a straight edge of picture follows. A bar ends on a straight edge of the picture: in
// some frame, the first line of picture (or the one inside it) stands off the bar's level over at least
// EDGE_FILL of its length, where a shape on a black ground (a title, a disc, a spotlit stage, credits)
// does not.
const BAR_FRAMES = 8;
const BAR_SAMPLE_WIDTH = 640;
const BAR_LUMA = 24; // the most a bar's level may be (black, or the dark grey some encoders give bars)
const BAR_FLAT = 2;
const SEAM_DARK = 12;
const SEAM_PX = 16;
const EDGE_FILL = 0.75;
const MIN_BAR_SHARE = 0.02; // bars thinner than this (both sides together) are left as they are
const MIN_PICTURE_SHARE = 0.2; // a "picture" smaller than this in either direction is not believed

/**
 * The lines of grey frames ([Uint8Array], each w×h) from one edge inward: `count` lines, and for the k-th
 * line in a frame its lowest and highest points and how many of its points lie above a level.
 */
function linesFrom(frames, w, h, side) {
  const rows = side === 'top' || side === 'bottom';
  const count = rows ? h : w;
  const length = rows ? w : h;
  const at = (k, i) => {
    const line = side === 'top' || side === 'left' ? k : count - 1 - k;
    return rows ? line * w + i : i * w + line;
  };
  const range = (frame, k) => {
    let low = 255;
    let high = 0;
    for (let i = 0; i < length; i++) {
      const v = frame[at(k, i)];
      if (v < low) low = v;
      if (v > high) high = v;
    }
    return { low, high };
  };
  const above = (frame, k, level) => {
    let n = 0;
    for (let i = 0; i < length; i++) if (frame[at(k, i)] > level) n++;
    return n;
  };
  return { count, length, range, above };
}

/**
 * How many lines from one edge of the frames are bar (see above): 0 when the edge is picture, or when what
 * lies inside the dark lines is no straight edge of picture. `seamLines`: the seam's most lines.
 */
export function barLines(frames, w, h, side, seamLines = SEAM_PX) {
  const { count, length, range, above } = linesFrom(frames, w, h, side);
  const ranges = (k) => frames.map((frame) => range(frame, k));
  const within = (k, low, high) => ranges(k).every((r) => r.low >= low && r.high <= high);
  // The bar's level: its outermost line, flat and the same in every frame, and dark.
  const outer = ranges(0);
  const level = Math.min(...outer.map((r) => r.low));
  const top = Math.max(...outer.map((r) => r.high));
  if (top > level + BAR_FLAT || top > BAR_LUMA) return 0;
  let bar = 1;
  while (bar < count && within(bar, level - BAR_FLAT, level + BAR_FLAT)) bar++;
  // A line that stands off the bar over most of its length in some frame: a straight edge of picture.
  const standsOff = (k) => k < count && frames.some((frame) => above(frame, k, level + BAR_FLAT) >= EDGE_FILL * length);
  // The seam: dark lines the bar shows through in most of their length, up to a straight edge.
  let seam = 0;
  while (seam < seamLines && bar + seam < count && within(bar + seam, level - SEAM_DARK, level + SEAM_DARK) && !standsOff(bar + seam)) seam++;
  if (seam < seamLines) bar += seam;
  // The first line of picture may be blurred into the bar by the encoder: the one inside it may be the edge.
  return bar < count && (standsOff(bar) || standsOff(bar + 1)) ? bar : 0;
}

/**
 * The picture inside the black bars of grey frames ([Uint8Array], each w×h): {x, y, w, h} in the frames'
 * points, or undefined when there are no bars, they are too thin to matter, or what they leave is too
 * small to be a picture. `seamLines`: see barLines.
 */
export function pictureBox(frames, w, h, seamLines = SEAM_PX) {
  if (!frames.length) return undefined;
  const bars = Object.fromEntries(['top', 'bottom', 'left', 'right'].map((side) => [side, barLines(frames, w, h, side, seamLines)]));
  const believed = (before, after, whole) => {
    const left = whole - before - after;
    return before + after >= MIN_BAR_SHARE * whole && left >= MIN_PICTURE_SHARE * whole;
  };
  const box = { x: 0, y: 0, w, h };
  if (believed(bars.left, bars.right, w)) Object.assign(box, { x: bars.left, w: w - bars.left - bars.right });
  if (believed(bars.top, bars.bottom, h)) Object.assign(box, { y: bars.top, h: h - bars.top - bars.bottom });
  return box.w === w && box.h === h ? undefined : box;
}

/**
 * The source's picture without its black bars, in the pixels of the probe's picture (after rotation):
 * {x, y, w, h}, even numbers; undefined when the picture fills the frame (or bars are too thin to matter),
 * or nothing could be read. The frames looked at are those the decoder gives first from seek points spread
 * over the picture's time (key frames, decoded alone), all read by one ffmpeg.
 */
export async function findPicture(tools, source, probe) {
  return (await lookForPicture(tools, source, probe)).picture;
}

/** findPicture's search: {picture, read}, `read` false when no frame could be read (nothing is known). */
async function lookForPicture(tools, source, probe) {
  const size = sampleSize(probe.width, probe.height);
  const from = isFiniteNumber(probe.usableStart) ? probe.usableStart : 0;
  const to = Math.min(probe.duration, isFiniteNumber(probe.pictureEnd) ? probe.pictureEnd : Infinity);
  const times = Array.from({ length: BAR_FRAMES }, (_, k) => from + ((to - from) * (k + 0.5)) / BAR_FRAMES);
  // Each seek point an input of its own, of which the first frame decoded is taken as it comes (none
  // dropped for coming before the point seeked to); the frames one after the other on the output.
  const inputs = times.flatMap((t) => ['-threads', '1', '-noaccurate_seek', '-ss', seekValue(probe, t), '-i', source]);
  const graph = times.map((_, k) => `[${k}:v:0]trim=end_frame=1,scale=${size.width}:${size.height}:flags=area,format=gray[f${k}]`);
  graph.push(`${times.map((_, k) => `[f${k}]`).join('')}concat=n=${times.length}:v=1:a=0,setpts=N[frames]`);
  let result;
  try {
    result = await runProcess(tools.ffmpeg, ['-nostdin', '-hide_banner', '-nostats', '-v', 'error', ...inputs, '-filter_complex', graph.join(';'), '-map', '[frames]', '-fps_mode', 'passthrough', '-f', 'rawvideo', 'pipe:1'], {
      collectStdout: true,
      timeoutMs: 120_000,
    });
  } catch (err) {
    if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
    return { read: false }; // the bars are then left unknown, as when no frame can be read
  }
  const bytes = size.width * size.height;
  const out = result.stdout ?? Buffer.alloc(0);
  const frames = [];
  for (let at = 0; at + bytes <= out.length; at += bytes) frames.push(new Uint8Array(out.buffer, out.byteOffset + at, bytes));
  if (!frames.length) return { read: false };
  // A seam of so many pixels, in the frames' points.
  const sx = probe.width / size.width;
  const sy = probe.height / size.height;
  const box = pictureBox(frames, size.width, size.height, Math.max(1, Math.ceil(SEAM_PX / Math.max(sx, sy))));
  if (!box) return { read: true };
  // From sampled points to the source's pixels. A point of a smaller frame next to a bar may hold some of
  // it: inward by one there; at full size a point is a pixel.
  const evenUp = (v) => Math.ceil(v / 2) * 2;
  const evenDown = (v) => Math.floor(v / 2) * 2;
  const inX = sx > 1 ? 1 : 0;
  const inY = sy > 1 ? 1 : 0;
  const x0 = box.x > 0 ? evenUp((box.x + inX) * sx) : 0;
  const y0 = box.y > 0 ? evenUp((box.y + inY) * sy) : 0;
  const x1 = box.x + box.w < size.width ? evenDown((box.x + box.w - inX) * sx) : evenDown(probe.width);
  const y1 = box.y + box.h < size.height ? evenDown((box.y + box.h - inY) * sy) : evenDown(probe.height);
  if (x1 - x0 < 2 || y1 - y0 < 2) return { read: true };
  return { read: true, picture: { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } };
}

/** The probe of a source framed in its picture: its size the picture's, `frame` the whole frame's and the picture's place in it. */
export function inPicture(probe, picture) {
  if (!picture) return probe;
  return { ...probe, width: picture.w, height: picture.h, frame: { width: probe.width, height: probe.height, x: picture.x, y: picture.y } };
}

/** What identifies a source file's content for what is kept of it: its path, size and time of change. */
function sourceStamp(source) {
  try {
    const stat = fs.statSync(source);
    return { path: source, size: stat.size, mtimeMs: stat.mtimeMs };
  } catch {
    return undefined;
  }
}

/**
 * The picture inside the source's black bars (findPicture), looked for once per source and kept in the
 * project's `file`: the jobs, previews and re-exports of the project after the first take it from there
 * (again looked for when the source file changed or the frame is another size, and after a search that
 * could read no frame).
 */
export async function keptPicture(file, tools, source, probe) {
  const stamp = sourceStamp(source);
  const kept = readJsonFile(file);
  const frame = { width: probe.width, height: probe.height };
  const same = (a, b) => isObject(a) && isObject(b) && Object.keys(b).every((k) => a[k] === b[k]);
  if (stamp && isObject(kept) && same(kept.source, stamp) && same(kept.frame, frame) && (kept.picture === null || fits(kept.picture, frame))) return kept.picture ?? undefined;
  const { picture, read } = await lookForPicture(tools, source, probe);
  if (stamp && read) {
    try {
      writeJsonAtomic(file, { version: 1, source: stamp, frame, picture: picture ?? null });
    } catch {
      // looked for again next time
    }
  }
  return picture;
}

function fits(box, frame) {
  if (!isObject(box) || ![box.x, box.y, box.w, box.h].every(Number.isInteger)) return false;
  return box.x >= 0 && box.y >= 0 && box.w >= 2 && box.h >= 2 && box.x + box.w <= frame.width && box.y + box.h <= frame.height;
}

/**
 * The filter that cuts a probe's picture out of its frame (followed by a comma), or nothing when the picture
 * fills the frame: a probe's width and height are its picture's, `frame` the whole frame's and the
 * picture's place in it.
 */
export const pictureCrop = (probe) => (probe.frame ? `crop=${probe.width}:${probe.height}:${probe.frame.x}:${probe.frame.y},` : '');

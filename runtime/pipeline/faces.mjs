// Framing that follows the main face: the project's face finder (trovalex-faces, OpenCV's frontal
// face cascade) reads frames sampled by ffmpeg, and the crop's horizontal centre follows the face
// seen most, smoothed; where no face is seen for a while the crop goes back to the centre. The crop is
// placed in the picture itself: black bars around it (letterbox, pillarbox) are left out.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { runProcess } from './children.mjs';
import { cancel, CancelledError } from './errors.mjs';
import { secondsArg } from './util.mjs';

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

// Black bars: frames sampled across the source, looked at in grey at most BAR_SAMPLE_WIDTH wide. A row or
// column belongs to the picture when more than BAR_SHARE of its points are brighter than BAR_LUMA (a bar is
// black from end to end; a dark part of the picture has some light in it in one frame or another). A bar
// ends on a straight edge of the picture: in some frame, the picture's first line along it is lit over at
// least EDGE_FILL of its length, where a shape on a black ground (a title, a disc, a spotlit stage) is not.
const BAR_FRAMES = 5;
const BAR_SAMPLE_WIDTH = 640;
const BAR_LUMA = 24;
const BAR_SHARE = 0.01;
const EDGE_FILL = 0.5;
const MIN_BAR_SHARE = 0.02; // bars thinner than this (both sides together) are left as they are
const MIN_PICTURE_SHARE = 0.2; // a "picture" smaller than this in either direction is not believed

/**
 * The picture inside black bars of grey frames ([Uint8Array], each w×h): {x, y, w, h} in the frames'
 * points, the smallest box holding what any frame shows, and `edges` {top, bottom, left, right}, the most
 * of its edge lines lit in any frame (a share of the line: the first two lines inside each edge); undefined
 * when every frame is black.
 */
export function pictureBox(frames, w, h) {
  let top = h;
  let bottom = -1;
  let left = w;
  let right = -1;
  const counts = frames.map((frame) => {
    const rows = new Uint32Array(h);
    const columns = new Uint32Array(w);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        if (frame[y * w + x] > BAR_LUMA) {
          rows[y]++;
          columns[x]++;
        }
      }
    }
    for (let y = 0; y < h; y++) {
      if (rows[y] > BAR_SHARE * w) {
        top = Math.min(top, y);
        bottom = Math.max(bottom, y);
      }
    }
    for (let x = 0; x < w; x++) {
      if (columns[x] > BAR_SHARE * h) {
        left = Math.min(left, x);
        right = Math.max(right, x);
      }
    }
    return { rows, columns };
  });
  if (bottom < 0 || right < 0) return undefined;
  const lit = (lines, at, step, length) => Math.max(...counts.map((c) => Math.max(c[lines][at], c[lines][at + step] ?? 0))) / length;
  const edges = { top: lit('rows', top, 1, w), bottom: lit('rows', bottom, -1, w), left: lit('columns', left, 1, h), right: lit('columns', right, -1, h) };
  return { x: left, y: top, w: right - left + 1, h: bottom - top + 1, edges };
}

/**
 * The source's picture without its black bars, in the pixels of the probe's picture (after rotation):
 * {x, y, w, h}, even numbers, a little inside the bars' edge rather than on it; undefined when the
 * picture fills the frame (or bars are too thin to matter), nothing could be read, or all is black.
 * The frames looked at are those the decoder gives first from seek points spread over the source (key
 * frames, decoded alone).
 */
export async function findPicture(tools, source, probe) {
  const size = sampleSize(probe.width, probe.height);
  const times = Array.from({ length: BAR_FRAMES }, (_, k) => (probe.duration * (k + 0.5)) / BAR_FRAMES);
  // Each decode is a start of ffmpeg and a frame or so: all at once.
  const frames = await Promise.all(
    times.map((t) =>
      (async () => {
        let result;
        try {
          result = await runProcess(tools.ffmpeg, [
            '-nostdin', '-hide_banner', '-nostats', '-threads', '1', '-noaccurate_seek', '-ss', secondsArg(t), '-i', source,
            // The first frame decoded, as it comes: none dropped for coming before the point seeked to.
            '-map', '0:v:0', '-frames:v', '1', '-fps_mode', 'passthrough', '-vf', `scale=${size.width}:${size.height}:flags=area,format=gray`, '-f', 'rawvideo', 'pipe:1',
          ], { collectStdout: true, timeoutMs: 60_000 });
        } catch (err) {
          if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
          return undefined; // the bars are then left unknown, as when no frame can be read
        }
        const bytes = size.width * size.height;
        return result.code === 0 && result.stdout?.length >= bytes ? new Uint8Array(result.stdout.buffer, result.stdout.byteOffset, bytes) : undefined;
      })(),
    ),
  );
  const read = frames.filter(Boolean);
  if (!read.length) return undefined;
  const found = pictureBox(read, size.width, size.height);
  if (!found) return undefined;
  // Bars on one axis are believed when they are wide enough, leave enough picture, and end on a straight edge.
  const bars = (start, length, whole, edges) =>
    1 - length / whole >= MIN_BAR_SHARE && length >= MIN_PICTURE_SHARE * whole && edges.every((fill, k) => fill >= EDGE_FILL || (k === 0 ? start === 0 : start + length === whole));
  const box = { x: 0, y: 0, w: size.width, h: size.height };
  if (bars(found.x, found.w, size.width, [found.edges.left, found.edges.right])) Object.assign(box, { x: found.x, w: found.w });
  if (bars(found.y, found.h, size.height, [found.edges.top, found.edges.bottom])) Object.assign(box, { y: found.y, h: found.h });
  if (box.w === size.width && box.h === size.height) return undefined;
  // From sampled points to the source's pixels, inward: the point next to a bar may hold some of it.
  const sx = probe.width / size.width;
  const sy = probe.height / size.height;
  const evenUp = (v) => Math.ceil(v / 2) * 2;
  const evenDown = (v) => Math.floor(v / 2) * 2;
  const x0 = box.x > 0 ? evenUp((box.x + 1) * sx) : 0;
  const y0 = box.y > 0 ? evenUp((box.y + 1) * sy) : 0;
  const x1 = box.x + box.w < size.width ? evenDown((box.x + box.w - 1) * sx) : evenDown(probe.width);
  const y1 = box.y + box.h < size.height ? evenDown((box.y + box.h - 1) * sy) : evenDown(probe.height);
  if (x1 - x0 < 2 || y1 - y0 < 2) return undefined;
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

/**
 * The filter that cuts a probe's picture out of its frame (followed by a comma), or nothing when the picture
 * fills the frame: a probe's width and height are its picture's, `frame` the whole frame's and the
 * picture's place in it.
 */
export const pictureCrop = (probe) => (probe.frame ? `crop=${probe.width}:${probe.height}:${probe.frame.x}:${probe.frame.y},` : '');

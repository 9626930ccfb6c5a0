// Framing that follows a face: the face finder run over frames ffmpeg decodes, and the crop path of a
// clip from what it saw; on few cores, the turns its searches take with the encodes.

import os from 'node:os';
import { failureDetail, findExecutable, runProcess, startTurn } from './children.mjs';
import { cancel, CancelledError, throwIfCancelled } from './errors.mjs';
import { cropPath, cropXExpression, FACE_FPS, findFaceFinder, mainFaceTrack, parseFaceLines, pictureCrop, sampleSize } from './faces.mjs';
import { emit, log } from './output.mjs';
import { seekValue } from './probe.mjs';
import { seekPoint } from './render-ffmpeg.mjs';
import { computeCrop } from './render.mjs';
import { mergeSpans } from './speech.mjs';
import { clamp, limiter, round3, secondsArg } from './util.mjs';

// Face searches at once: each is a decoder and a finder, a core or so; the rest goes to the speech
// heard meanwhile and to the encodes.
const SEARCHES_AT_ONCE = clamp(Math.floor(os.availableParallelism() / 2), 1, 4);
const searchLimit = limiter(SEARCHES_AT_ONCE);

// On fewer than four cores, while speech is heard, an encode and a face search take turns: there the
// recogniser and one of them fill the cores, and the other beside them would only add its memory, not its
// speed. Once the hearing is over each runs beside the other, on the core an encode alone leaves (its
// decoding and filters hold it to about one and a half). Waiters go in the order they came; once let in,
// neither waits on the other, so no turn is held up for ever (an encode asks once its clip's faces are found).
const sideBySide = { hearing: 0, running: { encode: 0, search: 0 }, waiting: [] };

function letWaitersIn() {
  const { running, waiting } = sideBySide;
  while (waiting.length) {
    const { kind, resolve } = waiting[0];
    if (sideBySide.hearing > 0 && running[kind === 'encode' ? 'search' : 'encode'] > 0) return;
    waiting.shift();
    running[kind] += 1;
    resolve();
  }
}

/** Runs task(release) in its turn; release() ends the turn before the task does. */
async function inTurnWithOther(kind, task) {
  if (os.availableParallelism() >= 4) return task(() => {});
  await new Promise((resolve) => {
    sideBySide.waiting.push({ kind, resolve });
    letWaitersIn();
  });
  let held = true;
  const release = () => {
    if (!held) return;
    held = false;
    sideBySide.running[kind] -= 1;
    letWaitersIn();
  };
  try {
    return await task(release);
  } finally {
    release();
  }
}

/** Runs a clip's encode, task(release), in its turn with the face searches (see above). */
export const encodeInTurn = (task) => inTurnWithOther('encode', task);

/** Runs `task`, the hearing of speech, during which encodes and face searches take turns on few cores. */
export async function whileHearing(task) {
  sideBySide.hearing += 1;
  try {
    return await task();
  } finally {
    sideBySide.hearing -= 1;
    letWaitersIn();
  }
}

/** The crop's left edge along a face's path (clip seconds) for planArguments, or undefined without one. */
export function followExpression(points, probe) {
  if (!Array.isArray(points) || !points.length) return undefined;
  return (cropWidth, offset) => cropXExpression(points, probe.width, cropWidth, offset);
}

// A span is cut into pieces searched side by side, each at least this long, where several searches
// may run at once: the first clip's faces are then known soon and its encode starts while the other
// clips' faces are looked for. Each piece starts with a whole search, as a span does.
const MIN_PIECE_SEC = 6;

/**
 * The moments whose faces are looked for ahead, over the whole reach their bounds may take, before they
 * are placed; the others are searched once placed, over their own passages. Ahead pays where the searches
 * have cores of their own beside the hearing. With one search at a time (fewer than four cores) the
 * searches take their time from the hearing and the encodes, and a reach is nearly twice its clip: when
 * the speech is heard after the choice, only the first moment in time is searched ahead (its speech is
 * heard first, with nothing else to run meanwhile), with the moments whose reaches join its own: their
 * speech is heard as one stretch with it and they are placed together once it is heard, when a search
 * started at placing would hold their encodes back (a short video's few moments, often). Bounds settled at
 * once leave no hearing to search beside. `reaches[k]`: the k-th moment's reach, {start, end}.
 */
export function facesAhead(moments, reaches, hearsLater, searches = SEARCHES_AT_ONCE) {
  if (searches > 1 || !hearsLater || moments.length === 0) return moments;
  // The reaches are heard in the stretches mergeSpans joins them into: the first is the first moment's.
  const [first] = mergeSpans(reaches);
  if (!first) return moments;
  return moments.filter((m, k) => reaches[k].start <= first.end + 1e-3).sort((a, b) => a.start - b.start);
}

/** Pieces for each of `spans` spans searched at the same time: the searches that may run at once, shared. */
export function piecesEach(spans) {
  return Math.max(1, Math.floor(SEARCHES_AT_ONCE / Math.max(1, spans)));
}

/**
 * The pieces of `span` searched apart: up to `count` pieces, cut at the key frames nearest to equal
 * cuts, so that the decoding of each piece starts where it begins (cut elsewhere, it would decode from
 * the key frame before, up to a group of pictures more, some seconds on many sources). `keys`: key frame
 * times in source seconds; without them, or without one far enough inside the span, one piece.
 */
export function facePieces(span, count, keys = []) {
  const length = span.end - span.start;
  const n = Math.max(1, Math.min(count, Math.floor(length / MIN_PIECE_SEC)));
  // A key frame's time rounded up to the millisecond: ffmpeg's seek goes to the key frame at or before the
  // time it is given, and 108.333 would start decoding at the key frame before 108.333333.
  const inside = keys.map((t) => Math.ceil(t * 1000 - 1e-6) / 1000).filter((t) => t >= span.start + MIN_PIECE_SEC / 2 && t <= span.end - MIN_PIECE_SEC / 2);
  const cuts = new Set();
  for (let k = 1; k < n && inside.length; k++) {
    const ideal = span.start + (k * length) / n;
    cuts.add(inside.reduce((best, t) => (Math.abs(t - ideal) < Math.abs(best - ideal) ? t : best)));
  }
  const bounds = [span.start, ...[...cuts].sort((x, y) => x - y), span.end];
  return bounds.slice(0, -1).map((start, k) => ({ start, end: bounds[k + 1] }));
}

/**
 * Starts looking for faces in a span of the source (face finder over frames decoded by ffmpeg, in up to
 * `pieceCount` pieces side by side): a promise of the samples [{t, faces}] in
 * source seconds, or of undefined when the picture needs no sideways crop, the face finder is missing
 * (said once) or fails. `behind`: the search runs on the cores the rest of the job leaves (a search
 * ahead, beside the hearing its moment waits for).
 */
export function findFaces(run, span, pieceCount = SEARCHES_AT_ONCE, { behind = false } = {}) {
  const { probe } = run;
  if (computeCrop(probe).w >= probe.width - 2) return Promise.resolve(undefined);
  const finder = findFaceFinder(findExecutable);
  if (!finder) {
    if (!run.faceFinderMissing) {
      run.faceFinderMissing = true;
      log('the face finder or its cascade is missing: clips keep the centre');
      emit({ type: 'notice', code: 'framing_unavailable' });
    }
    return Promise.resolve(undefined);
  }
  const pieces = facePieces(span, pieceCount, run.keyFrames);
  const searches = pieces.map((piece) => searchLimit(() => inTurnWithOther('search', () => searchPiece(run, finder, piece, behind))));
  // A piece's last frame may fall on the next one's first.
  const search = Promise.all(searches).then((parts) => parts.flatMap((samples, k) => (k + 1 < pieces.length ? samples.filter((s) => s.t < pieces[k + 1].start - 1e-6) : samples)));
  return search.catch((err) => {
    if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
    log(`faces could not be found from ${round3(span.start)} s: ${err.message}`);
    return undefined;
  });
}

/** The face finder over one piece of the source: its samples in source seconds. */
async function searchPiece(run, finder, piece, behind) {
  const { probe, tools } = run;
  // Its decoder and finder are started in a turn of their own (pieces come a few at once).
  await startTurn();
  const size = sampleSize(probe.width, probe.height);
  let finderIn;
  const lines = [];
  const finding = runProcess(finder.bin, ['--cascade', finder.cascade, '--size', `${size.width}x${size.height}`, '--fps', String(FACE_FPS)], {
    pipeStdin: true,
    behind,
    onChild: (child) => (finderIn = child.stdin),
    onStdoutLine: (line) => lines.push(line),
  });
  // The decoder writes its frames straight into the finder's input: the finder sets the pace (while the
  // pipe is full the decoder waits), and the frames never pass through this process. Once the decoder
  // holds the pipe, this process lets go of its end, so that the finder sees the end of the frames when
  // the decoder ends, and the decoder meets a closed pipe if the finder stops early.
  // Frames no other frame refers to are not decoded (a third or more of a typical stream's decoding):
  // the frames looked at, a few a second, are then the nearest decoded ones, a frame or two away. One
  // decoding thread: the finder sets the pace, and more threads only hold more frames.
  const seek = seekPoint(probe, piece.start);
  const decoding = finderIn
    ? runProcess(tools.ffmpeg, [
        '-nostdin', '-hide_banner', '-nostats', '-threads', '1', '-skip_frame', 'noref', '-ss', seekValue(probe, seek.at), '-t', secondsArg(piece.end - seek.at), '-i', run.source,
        // Frames counted from the piece's start, the first one repeated where the picture starts later.
        '-map', '0:v:0', '-vf', `${seek.lead > 0 ? `trim=start=${secondsArg(seek.lead)},setpts=PTS-${secondsArg(seek.lead)}/TB,` : ''}fps=${FACE_FPS}:start_time=0,${pictureCrop(probe)}scale=${size.width}:${size.height},format=gray`,
        '-f', 'rawvideo', 'pipe:1',
      ], { stdoutTo: finderIn, behind })
    : finding;
  finderIn?.destroy();
  const [decoded, found] = await Promise.all([decoding, finding]);
  const failed = [found, decoded].find((r) => r.code !== 0);
  if (failed) throw new Error(`face finding failed (${failureDetail(failed)})`);
  return parseFaceLines(lines).map((sample) => ({ ...sample, t: piece.start + sample.t }));
}

const clipSegments = (clip) => clip.segments ?? [{ start: clip.startSec, end: clip.endSec }];
// From the start of a clip's first passage to the end of its last.
const segmentsSpan = (segments) => ({ start: segments[0].start, end: segments.at(-1).end });

/**
 * Starts looking for the faces of a placed clip's passages, for followFaces to take when the clip is
 * framed: {span, samples}. The search then runs beside the encodes of the clips before it.
 */
export function searchClipFaces(run, clip) {
  const span = segmentsSpan(clipSegments(clip));
  const samples = findFaces(run, span);
  samples.catch(() => {}); // awaited when the clip is framed
  return { span, samples };
}

/**
 * Finds the faces of a clip's passages (or takes those of a search started earlier over a span that
 * holds them) and, when one is seen, the crop path that follows it: {crop: {...crop, path: [{t, x}]
 * in clip seconds}, anchor, faceTrack}. Undefined when the picture needs no sideways crop, no face is
 * seen, or the face finder is missing or fails.
 */
export async function followFaces(run, clip, earlier) {
  const segments = clipSegments(clip);
  const whole = segmentsSpan(segments);
  const holds = earlier && earlier.span.start <= whole.start + 1e-3 && earlier.span.end >= whole.end - 1e-3;
  const found = await (holds ? earlier.samples : findFaces(run, whole));
  throwIfCancelled();
  if (!found) return undefined;
  // Source-time samples to clip time; samples in the parts cut out are left out.
  const samples = [];
  let offset = 0;
  for (const seg of segments) {
    for (const s of found) if (s.t >= seg.start && s.t < seg.end) samples.push({ ...s, t: offset + s.t - seg.start });
    offset += seg.end - seg.start;
  }
  const track = mainFaceTrack(samples);
  const points = cropPath(track, offset);
  if (!points) return undefined;
  const xs = points.map((p) => p.x).sort((a, b) => a - b);
  return {
    crop: { ...clip.crop, path: points },
    anchor: { t: 0, x: xs[Math.floor(xs.length / 2)], y: 0.5 },
    faceTrack: track.filter((s) => s.face).map((s) => ({ t: round3(s.t), x: round3(s.face.x), y: round3(s.face.y), size: round3(s.face.size) })),
  };
}

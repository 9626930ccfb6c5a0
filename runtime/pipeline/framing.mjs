// Framing that follows a face: the face finder run over frames ffmpeg decodes, and the crop path of a
// clip from what it saw.

import os from 'node:os';
import { failureDetail, findExecutable, runProcess } from './children.mjs';
import { cancel, CancelledError, throwIfCancelled } from './errors.mjs';
import { cropPath, cropXExpression, FACE_FPS, findFaceFinder, mainFaceTrack, parseFaceLines, sampleSize } from './faces.mjs';
import { emit, log } from './output.mjs';
import { seekPoint } from './render-ffmpeg.mjs';
import { computeCrop } from './render.mjs';
import { clamp, limiter, round3, secondsArg } from './util.mjs';

// Face searches at once: each is a decoder and a finder, a core or so; the rest goes to the speech
// heard meanwhile and to the encodes.
const searchLimit = limiter(clamp(Math.floor(os.availableParallelism() / 2), 1, 4));

/** The crop's left edge along a face's path (clip seconds) for planArguments, or undefined without one. */
export function followExpression(points, probe) {
  if (!Array.isArray(points) || !points.length) return undefined;
  return (cropWidth, offset) => cropXExpression(points, probe.width, cropWidth, offset);
}

/**
 * Starts looking for faces in a span of the source (face finder over frames decoded by ffmpeg): a
 * promise of the samples [{t, faces}] in source seconds, or of undefined when the picture needs no
 * sideways crop, the face finder is missing (said once) or fails.
 */
export function findFaces(run, span) {
  const { probe, tools } = run;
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
  const size = sampleSize(probe.width, probe.height);
  const search = searchLimit(async () => {
    let finderChild;
    const lines = [];
    const finding = runProcess(finder.bin, ['--cascade', finder.cascade, '--size', `${size.width}x${size.height}`, '--fps', String(FACE_FPS)], {
      pipeStdin: true,
      onChild: (child) => {
        finderChild = child;
        child.stdin.on('error', () => {}); // a finder that stops early is reported by its exit code
      },
      onStdoutLine: (line) => lines.push(line),
    });
    // Frames no other frame refers to are not decoded (a third or more of a typical stream's decoding):
    // the frames looked at, a few a second, are then the nearest decoded ones, a frame or two away. One
    // decoding thread: the finder sets the pace, and more threads only hold more frames.
    const seek = seekPoint(probe, span.start);
    const decoding = runProcess(tools.ffmpeg, [
      '-nostdin', '-hide_banner', '-nostats', '-threads', '1', '-skip_frame', 'noref', '-ss', secondsArg(seek.at), '-t', secondsArg(span.end - seek.at), '-i', run.source,
      '-map', '0:v:0', '-vf', `${seek.lead > 0 ? `trim=start=${secondsArg(seek.lead)},setpts=PTS-STARTPTS,` : ''}fps=${FACE_FPS},scale=${size.width}:${size.height},format=gray`,
      '-f', 'rawvideo', 'pipe:1',
    ], { onStdoutData: (chunk) => finderChild.stdin.write(chunk) });
    const decoded = await decoding.finally(() => finderChild.stdin.end());
    const found = await finding;
    if (decoded.code !== 0 || found.code !== 0) throw new Error(`face finding failed (${failureDetail(decoded.code !== 0 ? decoded : found)})`);
    return parseFaceLines(lines).map((sample) => ({ ...sample, t: span.start + sample.t }));
  });
  return search.catch((err) => {
    if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
    log(`faces could not be found from ${round3(span.start)} s: ${err.message}`);
    return undefined;
  });
}

/**
 * Finds the faces of a clip's passages (or takes those of a search started earlier over a span that
 * holds them) and, when one is seen, the crop path that follows it: {crop: {...crop, path: [{t, x}]
 * in clip seconds}, anchor, faceTrack}. Undefined when the picture needs no sideways crop, no face is
 * seen, or the face finder is missing or fails.
 */
export async function followFaces(run, clip, earlier) {
  const segments = clip.segments ?? [{ start: clip.startSec, end: clip.endSec }];
  const whole = { start: segments[0].start, end: segments.at(-1).end };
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

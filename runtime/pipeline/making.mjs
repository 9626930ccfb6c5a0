// Making a job's clips: a few side by side, each framed, encoded, given its thumbnail and recorded; what
// each says and records comes out in the clips' order.

import fs from 'node:fs';
import os from 'node:os';
import { killChildren, refuseChildren } from './children.mjs';
import { cancel, CancelledError, throwIfCancelled } from './errors.mjs';
import { encodeInTurn, followExpression, followFaces, searchClipFaces } from './framing.mjs';
import { changeJobEntry, putLibraryClip } from './library.mjs';
import { emit, emitStage, inTurn, log, Outbox, outboxes, stageReporter } from './output.mjs';
import { libraryClipOf, saveJob, writeClipFiles } from './project.mjs';
import { firstDraft } from './render-export.mjs';
import { clipFailureCode, clipLiveBase, computeCrop, drawnEncode, releaseEncode, renderClip } from './render.mjs';
import { clamp, limiter } from './util.mjs';

/** Encodes at once: a few, each encoder having threads of its own. */
const ENCODES_AT_ONCE = clamp(Math.floor(os.availableParallelism() / 2), 1, 4);

/**
 * An encoder's threads: the cores shared out between the encodes that run at once, of a job of `count`
 * clips (a clip alone, as a clean-up is, has them all). An encoder given more threads than its share holds
 * more frames (a third more memory at 720x1280) and spends some tenth more CPU on the same clip.
 */
function encoderThreads(count) {
  return Math.max(2, Math.floor(os.availableParallelism() / clamp(count, 1, ENCODES_AT_ONCE)));
}

/**
 * Makes the clips, a few side by side (each is framed and encoded as soon as a place is free); a
 * failed clip is reported and the others go on. What each clip says and records comes out in the
 * clips' order, each clip's whole before the next one's.
 */
export async function renderAll(run, targets) {
  const making = targets.map((clip, k) => run.started?.get(clip) ?? startClip(run, clip, k, targets.length, run.words));
  for (const made of making) {
    await made.box.drain();
    await made.done;
  }
  emitStage('render', 1);
}

/** Starts making a clip when a place is free: {box, done}, the clip's outbox and its end. */
export function startClip(run, clip, k, count, words) {
  run.encodeLimit ??= limiter(ENCODES_AT_ONCE);
  run.started ??= new Map();
  run.making ??= [];
  run.making.push(clip);
  // A clip whose faces were not looked for ahead has them looked for from its placing on.
  run.faceSearches ??= new Map();
  if (!run.faceSearches.has(clip.index)) run.faceSearches.set(clip.index, searchClipFaces(run, clip));
  const box = new Outbox();
  const done = outboxes.run(box, async () => {
    try {
      await run.encodeLimit((release) => makeClip(run, clip, k, count, words, release));
    } finally {
      box.close();
    }
  });
  done.catch(() => {}); // awaited in its turn
  const made = { box, done };
  run.started.set(clip, made);
  return made;
}

/**
 * Frames, encodes and records one clip; a failure is reported as the clip's own. `releasePlace` lets the
 * next clip's encode start once this one's ffmpeg has ended: the check of the file written and the
 * records run beside it.
 */
async function makeClip(run, clip, k, count, words, releasePlace) {
  const { ctx, job } = run;
  throwIfCancelled();
  emitStage('frame', k / count, clip.index);
  clip.crop = computeCrop(run.probe);
  const faceFraming = await followFaces(run, clip, run.faceSearches?.get(clip.index));
  if (faceFraming) Object.assign(clip, faceFraming);
  clip.status = 'rendering';
  const rendering = libraryClipOf(clip, 'rendering');
  await inTurn(() => changeJobEntry(ctx, (entry) => putLibraryClip(entry, rendering)));
  const report = stageReporter('render', clip.index);
  const started = Date.now();
  try {
    const segments = clip.segments ?? [{ start: clip.startSec, end: clip.endSec }];
    const liveBase = clipLiveBase(ctx, job, run.probe, words, clip, segments);
    // The first render follows the face the framing found (its path is in the clip's seconds).
    const follow = followExpression(clip.crop?.path, run.probe);
    const encode = drawnEncode(ctx, { source: run.source, probe: run.probe, liveBase, draft: firstDraft(segments, liveBase.look), follow, threads: encoderThreads(count) });
    clip.size = encode.size;
    try {
      const files = { out: clip.output, thumbnail: clip.thumbnail };
      const encoded = (releaseTurn) => () => {
        releaseTurn();
        releasePlace();
      };
      clip.duration = await encodeInTurn((releaseTurn) => renderClip(run.tools, encode, files, (r) => report((k + r) / count), encoded(releaseTurn)));
    } finally {
      releaseEncode(encode);
    }
    clip.status = 'done';
    writeClipFiles(ctx, job, clip, words);
    run.madeClips.push(clip);
    const made = libraryClipOf(clip, 'done');
    await inTurn(async () => {
      await changeJobEntry(ctx, (entry) => putLibraryClip(entry, made));
      clip.recorded = true;
    });
  } catch (err) {
    if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
    run.failed++;
    clip.status = 'failed';
    fs.rmSync(clip.output, { force: true });
    fs.rmSync(clip.thumbnail, { force: true });
    log(`clip ${clip.index} failed: ${err.message}`);
    if (err.code === 'source_damaged') run.damaged = true;
    const code = err.code === 'ffmpeg_missing' ? err.code : run.damaged ? 'source_damaged' : clipFailureCode(err);
    if (code === 'disk_full') run.diskFull = true;
    emit({ type: 'clip-failed', code, detail: err.message, clipIndex: clip.index });
    const failed = libraryClipOf(clip, 'failed');
    await inTurn(() => changeJobEntry(ctx, (entry) => putLibraryClip(entry, failed)));
  } finally {
    run.renderMs += Date.now() - started;
    await inTurn(() => saveJob(ctx, job));
  }
}

/** The files of clips encoded before their turn to be recorded came: not kept when the job stops. */
export function removeUnrecorded(run) {
  for (const clip of run.making ?? []) {
    if (clip.recorded) continue;
    fs.rmSync(clip.output, { force: true });
    fs.rmSync(clip.thumbnail, { force: true });
  }
}

/**
 * A job that fails while clips are made beside it: those still being made stop (their children are
 * killed and no new one starts), then the files of the clips not recorded are removed.
 */
export async function stopMaking(run) {
  if (!run.started) return;
  refuseChildren();
  killChildren();
  await Promise.allSettled([...run.started.values()].map((made) => made.done));
  removeUnrecorded(run);
}

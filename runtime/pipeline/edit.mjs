// Re-export of an edited clip (--edit N --edit-file PATH): the clip drawn again from the editor's draft.

import fs from 'node:fs';
import path from 'node:path';
import { cancel, CancelledError, EXIT_FAILED, EXIT_OK, PipelineError, throwIfCancelled } from './errors.mjs';
import { inPicture, keptPicture } from './faces.mjs';
import { followExpression, followFaces } from './framing.mjs';
import { changeEntry, changeEntryAfterCancel, numberValue, putLibraryClip } from './library.mjs';
import { emit, emitStage, log, stageReporter } from './output.mjs';
import { probeSource, resolveTools } from './probe.mjs';
import { clipTitle, doneClipSummary, projectContext, readJob, saveJob, writeClipFiles } from './project.mjs';
import { editDraft, localSoundFiles, soundFinder } from './render-export.mjs';
import { clipFailureCode, clipLiveBase, computeCrop, drawnEncode, mediaTempFile, releaseEncode, renderClip } from './render.mjs';
import { endedFirst } from './settings.mjs';
import { wordsAround, wordsIn } from './transcript.mjs';
import { clamp, isFiniteNumber, isObject, nowIso, readJsonFile, round3 } from './util.mjs';

/**
 * The passages of an edit, in source seconds. The edit file holds the clip editor's request
 * {startSec, endSec, captions?, layers, sfx, subtitles, titles?, anchor?, draft}; the passages come
 * from draft.segments when present, else from startSec/endSec. A bare draft ({segments: ...}) is
 * accepted too. Returns undefined when the edit names no cut.
 */
export function editPassages(edit) {
  const fromList = (list) =>
    Array.isArray(list) && list.length > 0 ? list.map((s) => ({ start: s?.start ?? s?.startSec, end: s?.end ?? s?.endSec })) : undefined;
  if (!isObject(edit)) return undefined;
  return (
    fromList(edit.draft?.segments) ??
    fromList(edit.segments) ??
    (isFiniteNumber(edit.startSec) && isFiniteNumber(edit.endSec) ? [{ start: edit.startSec, end: edit.endSec }] : undefined)
  );
}

export function checkPassages(passages, duration) {
  if (!passages || passages.length === 0 || passages.length > 30) throw new PipelineError('edit_invalid', 'the edit keeps no passage, or more than 30');
  let previousEnd = -Infinity;
  const checked = passages.map((p) => {
    if (!isFiniteNumber(p.start) || !isFiniteNumber(p.end)) throw new PipelineError('edit_invalid', 'a passage has no start or end');
    const start = Math.max(0, p.start);
    const end = Math.min(duration, p.end);
    if (end - start < 0.3) throw new PipelineError('edit_invalid', `the passage ${p.start}–${p.end} s is too short or outside the source`);
    if (start < previousEnd - 0.001) throw new PipelineError('edit_invalid', 'the passages overlap or are out of order');
    previousEnd = end;
    return { start: round3(start), end: round3(end) };
  });
  const total = checked.reduce((a, p) => a + p.end - p.start, 0);
  if (total > 600) throw new PipelineError('edit_invalid', 'the edited clip would last more than 10 minutes');
  return checked;
}

function readEditFile(file) {
  const edit = readJsonFile(file);
  if (!isObject(edit)) throw new PipelineError('edit_invalid', `the edit file is missing or not a JSON object: ${file}`);
  return edit;
}

export function readClipDescription(ctx, index) {
  const desc = readJsonFile(ctx.clipDesc(index));
  if (!isObject(desc) || !isFiniteNumber(desc.startSec) || !isFiniteNumber(desc.endSec)) {
    throw new PipelineError('edit_unavailable', `clip ${index} of project ${ctx.id} has no description`);
  }
  return desc;
}

export function storedPassages(desc) {
  if (Array.isArray(desc.segments) && desc.segments.length > 0) return desc.segments.map((s) => ({ start: s.startSec, end: s.endSec }));
  return [{ start: desc.startSec, end: desc.endSec }];
}

export function editSource(opts, job, desc) {
  const source = opts.source ?? job?.source ?? desc.source;
  if (typeof source !== 'string' || !source) throw new PipelineError('source_missing', 'the project names no source video');
  return path.resolve(source);
}

function editAnchorX(edit) {
  const anchor = edit.anchor ?? edit.draft?.anchor;
  return isObject(anchor) && isFiniteNumber(anchor.x) ? clamp(anchor.x, 0, 1) : 0.5;
}

/** Whether a draft's anchor leaves the framing automatic: none, or the one the framing chose (`chosen`). */
function automaticFraming(anchor, chosen) {
  if (!isObject(anchor)) return true;
  if (!isObject(chosen)) return false;
  return [anchor.x, anchor.y].every(isFiniteNumber) && Math.abs(anchor.x - chosen.x) < 0.0005 && Math.abs(anchor.y - chosen.y) < 0.0005;
}

const sameCut = (a, b) => a.length === b.length && a.every((p, i) => Math.abs(p.start - b[i].start) < 0.001 && Math.abs(p.end - b[i].end) < 0.001);

export function editVolume(edit) {
  const v = edit.draft?.originalVolume ?? edit.originalVolume;
  return isFiniteNumber(v) ? clamp(v, 0, 2) : 1;
}

/**
 * Re-export (--edit N --edit-file PATH): clip N is drawn again from the edit's draft (passages,
 * framing, captions, titles, sound; the sounds the request names in `files` fetched first) over the
 * same output path, and the draft is kept in the clip description for the editor. The project's
 * status is left as it was; the clip is "rendering" while it is encoded and "done" again afterwards
 * (also after a failure or a cancellation, since its earlier file stays).
 */
export async function runEdit(opts) {
  const began = Date.now();
  const ctx = projectContext(opts.project);
  const index = opts.editIndex;
  const edit = readEditFile(opts.editFile);
  const desc = readClipDescription(ctx, index);
  const job = readJob(ctx) ?? {};
  const source = editSource(opts, job, desc);
  const output = typeof desc.output === 'string' && desc.output ? desc.output : ctx.clipVideo(index);
  const thumbnail = typeof desc.thumbnail === 'string' && desc.thumbnail ? desc.thumbnail : ctx.clipThumb(index);
  const restore = () => changeEntryAfterCancel(ctx, (entry) => putClipStatus(entry, index, 'done'));
  cancel.hooks.push(restore);

  emitStage('prepare', 0);
  const tools = resolveTools();
  const unframed = await probeSource(tools, source);
  // The picture inside any black bars (kept from the project's first job) while the words are gathered.
  const picture = keptPicture(ctx.pictureFile, tools, source, unframed);
  picture.catch(() => {}); // awaited below
  const segments = checkPassages(editPassages(edit), unframed.usableEnd ?? unframed.duration);
  // A last passage cut short where the picture or the sound ends.
  const asked = editPassages(edit).at(-1).end;
  if (asked > segments.at(-1).end + 0.5) emit({ type: 'notice', code: 'clip_shortened', by: endedFirst(unframed), endSec: segments.at(-1).end });
  emitStage('prepare', 1);
  const words = await wordsAround(ctx, job, { tools, source, probe: unframed }, { start: segments[0].start, end: segments.at(-1).end });
  const probe = inPicture(unframed, await picture);
  throwIfCancelled();
  emitStage('frame', 0, index);
  const liveBase = clipLiveBase(ctx, job, probe, words, desc, storedPassages(desc));
  const edited = editDraft(edit, segments, editVolume(edit));
  // A draft that leaves the framing automatic (no anchor, or the one the framing chose) follows the face
  // as the first render did: along the path found then when the cut is the same, else found again.
  const automatic = automaticFraming(edited.anchor, desc.anchor);
  const draft = automatic ? { ...edited, anchor: null } : edited;
  let crop = computeCrop(probe, automatic ? liveBase.context.anchorX : editAnchorX(edit));
  let faceTrack = Array.isArray(desc.faceTrack) ? desc.faceTrack : [];
  if (automatic) {
    let framing;
    if (sameCut(segments, storedPassages(desc))) {
      const found = isObject(desc.crop) ? desc.crop.path : undefined;
      if (Array.isArray(found) && found.length) framing = { crop: { ...crop, path: found }, faceTrack };
    } else {
      framing = await followFaces({ probe, tools, source }, { index, crop, segments });
      throwIfCancelled();
    }
    if (framing) ({ crop, faceTrack } = framing);
  }
  const follow = automatic ? followExpression(crop.path, probe) : undefined;
  fs.mkdirSync(ctx.media, { recursive: true });
  await changeEntry(ctx, (entry) => putClipStatus(entry, index, 'rendering'));
  const report = stageReporter('render', index);
  let duration;
  let encode;
  try {
    const files = await localSoundFiles(edit.files, { tempFile: (suffix) => mediaTempFile(ctx, 'sound', suffix), log });
    throwIfCancelled();
    encode = drawnEncode(ctx, { source, probe, liveBase, draft, soundFile: soundFinder(files), follow });
    duration = await renderClip(tools, encode, { out: output, thumbnail }, report);
  } catch (err) {
    if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
    await restore().catch((restoreErr) => log(`the clip's status could not be put back: ${restoreErr.message}`));
    emit({ type: 'clip-failed', code: clipFailureCode(err), detail: err.message, clipIndex: index });
    emit({ type: 'done', status: 'failed', clips: [], clipsRequested: 1, cancelled: false, code: 1, stats: editStats(probe, 0, began) });
    return EXIT_FAILED;
  } finally {
    releaseEncode(encode);
  }

  // A title the pipeline made (the first words of the passage, else the source's name and the passage's
  // times) follows the new passage; a title of another making stays.
  const titleOf = (start, end) => clipTitle(wordsIn(words, start, end), start, end, path.parse(source).name);
  const madeTitle = titleOf(desc.startSec, desc.endSec);
  const newTitle = titleOf(segments[0].start, segments.at(-1).end);
  const retitled = (title) => (typeof title !== 'string' || title === '' || title === madeTitle ? newTitle : title);

  const clip = {
    index,
    title: retitled(desc.title),
    startSec: segments[0].start,
    endSec: segments.at(-1).end,
    duration,
    output,
    thumbnail,
    segments,
    crop,
    faceTrack,
    size: encode.size,
    score: desc.score,
    emotion: desc.emotion ?? undefined,
    createdAt: desc.createdAt,
  };
  writeClipFiles(ctx, { ...job, source, probe }, clip, words, editedMembers(edit, desc));
  updateJobClip(ctx, job, clip);
  await changeEntry(ctx, (entry) => {
    const existing = entry.clips.find((c) => isObject(c) && numberValue(c.index) === index);
    putLibraryClip(entry, { index, status: 'done', startSec: clip.startSec, endSec: clip.endSec, output, thumbnail, title: existing ? retitled(existing.title) : clip.title });
  });
  emitStage('render', 1, index);
  emit({ type: 'done', status: 'done', clips: [doneClipSummary(clip)], clipsRequested: 1, cancelled: false, code: 0, stats: editStats(probe, duration, began) });
  return EXIT_OK;
}

function putClipStatus(entry, index, status) {
  const clip = entry.clips.find((c) => isObject(c) && numberValue(c.index) === index);
  if (!clip) return false;
  clip.status = status;
}

function editStats(probe, duration, began) {
  const wall = (Date.now() - began) / 1000;
  return {
    sourceSeconds: round3(probe.duration),
    processedSeconds: round3(duration),
    outputSeconds: round3(duration),
    clipsMade: duration > 0 ? 1 : 0,
    clipsFailed: duration > 0 ? 0 : 1,
    renderSeconds: round3(wall),
    wallSeconds: round3(wall),
  };
}

/** Members of the clip description that record the applied edit. */
function editedMembers(edit, desc) {
  const draft = isObject(edit.draft) ? edit.draft : undefined;
  const members = {
    layers: Array.isArray(edit.layers) ? edit.layers : desc.layers ?? [],
    sfx: Array.isArray(edit.sfx) ? edit.sfx : desc.sfx ?? [],
    subtitles: edit.subtitles ?? null,
    anchor: edit.anchor ?? draft?.anchor ?? desc.anchor ?? null,
    editedAt: nowIso(),
  };
  if (edit.titles !== undefined) members.titles = edit.titles;
  if (Array.isArray(edit.captions)) members.captions = edit.captions;
  if (draft) {
    members.draft = draft;
    members.draftVersion = isFiniteNumber(draft.version) ? draft.version : 0;
  }
  return members;
}

function updateJobClip(ctx, job, clip) {
  if (!Array.isArray(job.clips)) return;
  const stored = job.clips.find((c) => c.index === clip.index);
  if (!stored) return;
  Object.assign(stored, { startSec: clip.startSec, endSec: clip.endSec, segments: clip.segments.length > 1 ? clip.segments : undefined, duration: clip.duration, status: 'done' });
  saveJob(ctx, job);
}

// The clip editor's live preview (--preview-only): a small proxy of the source around the clip and the
// plan and live base the page draws from.

import { failureDetail, newTempFile, removeTempFile, runProcess } from './children.mjs';
import { checkPassages, editPassages, editSource, editVolume, readClipDescription, storedPassages } from './edit.mjs';
import { EXIT_OK, PipelineError } from './errors.mjs';
import { inPicture, keptPicture } from './faces.mjs';
import { log } from './output.mjs';
import { probeSource, resolveTools } from './probe.mjs';
import { projectContext, readJob } from './project.mjs';
import { proxyArguments } from './render-ffmpeg.mjs';
import { outputSize } from './render-plan.mjs';
import { clipLiveBase, PREVIEW } from './render.mjs';
import { wordsAround } from './transcript.mjs';
import { isFile, isFiniteNumber, isObject, nowIso, placeFile, readJsonFile, round3, writeJsonAtomic } from './util.mjs';

const PROXY_MARGIN_SEC = 60; // source kept around a clip in the live preview's proxy

/**
 * Edit preview (--preview-only): the live preview's proxy, a small copy of the source around the clip
 * (a minute on each side, as far as the editor lets the clip grow) written to clip-NN.preview.mp4, and
 * its description clip-NN.preview.json:
 *   {version, source (the proxy), files [the proxy], segments, createdAt,
 *    plan {size, duration, clip {start, end}, segments [{part, from, to, at, end, rate}],
 *          audio {volume, tracks: []}, proxy {width, height, offsetSec}},
 *    liveBase}
 * Proxy time is source time − offsetSec; the plan's segments are in source time. The live base (the
 * format at the top of renderer/src/editor/live-plan.js) is what the export draws from too, so the page
 * rebuilds the plan of every draft itself and an edit shows without a render.
 * The core writes "{}" as the edit file; the passages then come from the clip's saved draft
 * (clip-NN.draft.json), else from the clip description.
 */
export async function runPreview(opts) {
  const ctx = projectContext(opts.project);
  const index = opts.editIndex;
  const desc = readClipDescription(ctx, index);
  const fileEdit = readJsonFile(opts.editFile);
  const draft = readJsonFile(ctx.clipDraft(index));
  const edit = editPassages(fileEdit) ? fileEdit : isObject(draft) && editPassages(draft) ? { draft } : { segments: storedPassages(desc).map((s) => ({ start: s.start, end: s.end })) };
  const job = readJob(ctx) ?? {};
  const source = editSource(opts, job, desc);
  const tools = resolveTools();
  const unframed = await probeSource(tools, source);
  const probe = inPicture(unframed, await keptPicture(ctx.pictureFile, tools, source, unframed));
  const segments = checkPassages(editPassages(edit), probe.usableEnd ?? probe.duration);
  const stored = storedPassages(desc);
  const from = Math.max(0, Math.min(segments[0].start, stored[0].start) - PROXY_MARGIN_SEC);
  const to = Math.min(probe.duration, Math.max(segments.at(-1).end, stored.at(-1).end) + PROXY_MARGIN_SEC);
  const proxyHeight = Math.min(PREVIEW.height, Math.floor(probe.height / 2) * 2);
  const proxyWidth = Math.max(2, Math.round((proxyHeight * probe.width * probe.sar) / probe.height / 2) * 2);
  const video = ctx.previewVideo(index);
  const tmp = newTempFile(video);
  // The words of the time the editor lets the clip take are heard while the proxy is made.
  const hearing = wordsAround(ctx, job, { tools, source, probe }, { start: from, end: to });
  hearing.catch(() => {});
  try {
    const result = await runProcess(tools.ffmpeg, proxyArguments({ source, probe, start: from, end: to, width: proxyWidth, height: proxyHeight, out: tmp }));
    if (result.code !== 0 || !isFile(tmp)) throw new PipelineError('render_failed', `ffmpeg could not make the preview (${failureDetail(result)})`);
    placeFile(tmp, video);
  } finally {
    removeTempFile(tmp);
  }
  const words = await hearing;
  const liveBase = clipLiveBase(ctx, job, probe, words, desc, stored);
  const version = isFiniteNumber(edit.draft?.version) ? edit.draft.version : 0;
  writeJsonAtomic(ctx.previewDesc(index), {
    version,
    source: video,
    files: [video],
    segments: segments.map((s) => ({ startSec: s.start, endSec: s.end })),
    createdAt: nowIso(),
    plan: previewPlan(segments, outputSize(probe), editVolume(edit), { width: proxyWidth, height: proxyHeight, offsetSec: round3(from) }),
    liveBase,
  });
  log(`preview of clip ${index} written (${round3(to - from)} s of source)`);
  return EXIT_OK;
}

// The preview's own plan, in source time (the proxy maps it); the page rebuilds it from the live base.
function previewPlan(segments, size, volume, proxy) {
  let at = 0;
  const timeline = segments.map((s, part) => {
    const len = s.end - s.start;
    const item = { part, from: s.start, to: s.end, at: round3(at), end: round3(at + len), rate: 1 };
    at += len;
    return item;
  });
  return {
    size: { width: size.width, height: size.height },
    duration: round3(at),
    clip: { start: segments[0].start, end: segments.at(-1).end },
    segments: timeline,
    audio: { volume, tracks: [] },
    proxy,
  };
}

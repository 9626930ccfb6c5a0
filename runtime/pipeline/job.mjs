// The clip job (a new project, --resume or --more): its library entry, the words it starts from, the plan
// of its clips, its end and its cancellation.

import fs from 'node:fs';
import path from 'node:path';
import { chooseMoments, startAnalysis } from './choose.mjs';
import { cancel, CancelledError, EXIT_FAILED, EXIT_OK, PipelineError, throwIfCancelled } from './errors.mjs';
import { inPicture, keptPicture } from './faces.mjs';
import { changeEntryAfterCancel, changeJobEntry, numberValue } from './library.mjs';
import { removeUnrecorded, renderAll, stopMaking } from './making.mjs';
import { emit, emitStage, log } from './output.mjs';
import { probeSource, resolveTools } from './probe.mjs';
import { doneClipSummary, projectContext, readJob, removeOrphanedParts, saveJob } from './project.mjs';
import { clipLengthSeconds, freeTimeLeft, jobRange, jobSettings } from './settings.mjs';
import { dismissRecognisers } from './speech.mjs';
import { noWordsNotice, readTranscript, saveTranscript, speechEngine, startRecognisers, transcribe, transcriptOf } from './transcript.mjs';
import { isFile, isFiniteNumber, isObject, nowIso, round3 } from './util.mjs';

/** The clip job: a new project, --resume or --more. */
export async function runClipJob(opts) {
  const began = Date.now();
  const ctx = projectContext(opts.project);
  const previous = readJob(ctx);
  if ((opts.resume || opts.more !== undefined) && !previous) {
    if (opts.more !== undefined) throw new PipelineError('project_missing', `project ${ctx.id} has no job.json to continue`);
    log('no job.json to resume from: starting the job again');
  }
  const continuing = Boolean(previous) && (opts.resume || opts.more !== undefined);
  const settings = jobSettings(opts, previous);
  const sourceText = opts.source ?? previous?.source;
  if (typeof sourceText !== 'string' || !sourceText) throw new PipelineError('source_missing', 'no source video was given');
  const source = path.resolve(sourceText);
  const requested = opts.more ?? (settings.passage ? 1 : settings.clips);
  const run = { ctx, opts, settings, source, requested, began, madeClips: [], failed: 0, renderMs: 0, processedSeconds: 0 };

  cancel.hooks.push(() => markCancelled(run));
  // The entry first: a job that cannot record its work leaves no project folder behind.
  await openEntry(run, previous, continuing);
  throwIfCancelled();
  fs.mkdirSync(ctx.media, { recursive: true });
  removeOrphanedParts(ctx.media);
  try {
    emitStage('prepare', 0);
    const tools = resolveTools();
    run.tools = tools;
    const probing = probeSource(tools, source);
    // A new job that will hear its moments' speech starts its recognisers while the source is probed: they
    // load their model meanwhile and while it is analysed, and are ended if it has no sound.
    if (!continuing && !settings.passage && !settings.cleanup && hearsMomentsLater(run)) run.recognisers = startRecognisers(ctx, jobSpeechEngine(run));
    const probe = await probing;
    run.probe = probe;
    // The picture inside any black bars is looked for while the source is analysed and its speech heard;
    // the probe is framed in it before the moments are placed (their faces looked for, their crop drawn).
    const picture = keptPicture(ctx.pictureFile, tools, source, probe);
    picture.catch(() => {}); // awaited below
    await changeJobEntry(ctx, (e) => void (e.status = 'rendering'));
    const job = continuing ? previous : { version: 1, project: ctx.id, source, createdAt: nowIso(), clips: [] };
    Object.assign(job, { source, options: settings, probe, status: 'rendering' });
    // The service project the job belongs to, where the cloud sender looks for it.
    if (settings.siteProject) job.siteProject = settings.siteProject;
    if (!Array.isArray(job.clips)) job.clips = [];
    run.job = job;
    saveJob(ctx, job);
    emitStage('prepare', 1);

    const range = jobRange(settings, probe);
    run.range = range;
    job.range = { startSec: range.start, endSec: range.end };
    // A passage or a clean-up (a clip of the whole part asked) cut short where the picture or the sound ends.
    if (range.shortened && (settings.passage || settings.cleanup)) emit({ type: 'notice', code: 'clip_shortened', by: range.shortened.by, endSec: range.shortened.endSec });
    run.words = await obtainTranscript(run, continuing);
    Object.assign(probe, inPicture(probe, await picture));
    const targets = await planClips(run);
    saveJob(ctx, job);
    await renderAll(run, targets);
    return await finishJob(run, targets);
  } catch (err) {
    if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
    await stopMaking(run);
    // The error that ended the job is the one told, even when the failure cannot be recorded either.
    try {
      await closeEntryAfterError(run);
      if (run.job) {
        run.job.status = 'failed';
        saveJob(ctx, run.job);
      }
    } catch (recordErr) {
      log(`the failure could not be recorded: ${recordErr.message}`);
    }
    throw err;
  }
}

async function openEntry(run, previous, continuing) {
  const { ctx, settings, source, opts } = run;
  await changeJobEntry(ctx, (entry) => {
    run.previousStatus = entry.status;
    entry.status = 'queued';
    entry.source = source;
    if (!continuing || typeof entry.title !== 'string') entry.title = path.parse(source).name;
    if (opts.more !== undefined) entry.clipsRequested = (numberValue(entry.clipsRequested) || 0) + opts.more;
    else entry.clipsRequested = run.requested;
    entry.cleanup = Boolean(settings.cleanup);
    if (settings.prompt) entry.prompt = settings.prompt;
    if (settings.batch) entry.batch = settings.batch;
    if (settings.siteProject) entry.siteProject = settings.siteProject;
    if (typeof entry.canMore !== 'boolean') entry.canMore = false;
    for (const clip of entry.clips) if (isObject(clip) && opts.resume && clip.status !== 'done') clip.status = 'queued';
  });
}

/** After a fatal error: a new project fails; a continued one keeps the clips it already had. */
function closeEntryAfterError(run) {
  return changeJobEntry(run.ctx, (entry) => {
    const hasDone = entry.clips.some((c) => isObject(c) && c.status === 'done');
    const continuing = run.opts.more !== undefined || run.opts.resume;
    entry.status = continuing && hasDone ? 'partial' : 'failed';
    for (const clip of entry.clips) if (isObject(clip) && (clip.status === 'rendering' || clip.status === 'queued')) clip.status = 'failed';
  });
}

/**
 * The words the job starts from. A job whose clips need every word (a prompt to look for, a clean-up
 * or a passage, which keep the whole range) hears the whole range now; other jobs hear only around
 * the moments chosen from the loudness (hearMoments), and the rest of the source when phrase search
 * asks for it. Continuing a job takes the transcript it has.
 */
async function obtainTranscript(run, continuing) {
  const { ctx, settings, probe } = run;
  const lang = settings.language;
  const resuming = run.opts.resume && run.job.clips.length > 0;
  // Moments are chosen here (not kept from a plan being resumed), and their speech heard then.
  const choosing = !settings.passage && !settings.cleanup && !resuming;
  emitStage('transcribe', 0);
  const previous = continuing ? readTranscript(ctx) : undefined;
  const recogniser = probe.hasAudio ? jobSpeechEngine(run) : undefined;
  run.hearsLater = previous ? choosing && Array.isArray(previous.covered) : probe.hasAudio && choosing && hearsMomentsLater(run);
  // Recognisers started with the probe: ended when the source has no sound after all.
  const started = run.recognisers;
  run.recognisers = undefined;
  if (started && !run.hearsLater) dismissRecognisers(started);
  // The analysis of sound and picture runs while the speech is transcribed; when pocketsphinx hears the
  // moments after it, it keeps the sound for the recognisers.
  if (!settings.passage && !resuming) run.analysis = startAnalysis(run, run.hearsLater && recogniser?.kind === 'pocketsphinx');
  if (previous) {
    run.transcript = previous;
    if (!run.hearsLater) emitStage('transcribe', 1);
    return previous.words;
  }
  if (run.hearsLater) {
    run.transcript = { ...transcriptOf(recogniser, lang), words: [], covered: [] };
    // They load their model while the source is analysed, and read the moments' speech then.
    run.recognisers = started ?? startRecognisers(ctx, recogniser);
    return [];
  }
  const { unavailable, unread, ...transcript } = await transcribe(ctx, run.tools, run.source, probe, run.range, lang);
  saveTranscript(ctx, transcript);
  if (unavailable) emit({ type: 'notice', code: 'speech_unavailable', language: lang ?? null });
  if (transcript.engine !== 'none' && transcript.words.length === 0) emit(noWordsNotice(unread));
  run.transcript = transcript;
  emitStage('transcribe', 1);
  return transcript.words;
}

/** The job's speech recogniser (speechEngine: some file look-ups), found once. */
function jobSpeechEngine(run) {
  if (!('speechEngine' in run)) run.speechEngine = speechEngine(run.settings.language);
  return run.speechEngine;
}

/**
 * Whether a job that chooses its moments, on a source with sound, hears their speech after choosing them:
 * with pocketsphinx, and without a prompt to look for (which needs every word first).
 */
function hearsMomentsLater(run) {
  return !run.settings.prompt && jobSpeechEngine(run)?.kind === 'pocketsphinx';
}

/**
 * The clips to make in this run, each {index, startSec, endSec, segments, title, ...}. Resuming
 * keeps the planned clips that are done (file present) and makes the others; otherwise the moments
 * are chosen now.
 */
async function planClips(run) {
  const { job, opts, ctx } = run;
  if (!run.hearsLater) emitStage('select', 0);
  if (opts.resume && job.clips.length > 0) {
    // The plan was saved whole before rendering began: only its unfinished clips are left to make.
    const missing = job.clips.filter((c) => !(c.status === 'done' && isFile(c.output)));
    run.keptClips = job.clips.filter((c) => !missing.includes(c));
    emitStage('select', 1);
    return missing;
  }
  run.keptClips = [];
  const existing = opts.more !== undefined ? existingRanges(run) : [];
  const fresh = await chooseMoments(run, run.requested, existing);
  if (opts.more === undefined) job.clips = [];
  job.clips.push(...fresh);
  emitStage('select', 1);
  if (fresh.length === 0) throw new PipelineError(opts.more !== undefined ? 'no_time_left' : 'source_too_short', 'no room left in the source for a clip');
  log(`chose ${fresh.length} moment(s) for project ${ctx.id}`);
  return fresh;
}

/** Time ranges of the project's clips in job.json, which new clips must avoid. */
function existingRanges(run) {
  const ranges = run.job.clips.map((c) => ({ start: c.startSec, end: c.endSec, index: c.index }));
  return ranges.filter((r) => isFiniteNumber(r.start) && isFiniteNumber(r.end));
}

async function finishJob(run, targets) {
  const { ctx, job, opts } = run;
  const made = run.madeClips.length;
  const status = made === targets.length ? 'done' : made === 0 ? 'failed' : 'partial';
  const lengthSec = clipLengthSeconds(run.settings.clipLength);
  const taken = job.clips.filter((c) => c.status === 'done').map((c) => ({ start: c.startSec, end: c.endSec }));
  const canMore = !run.settings.passage && freeTimeLeft(run.range, taken, Math.min(lengthSec, run.range.end - run.range.start));
  await changeJobEntry(ctx, (entry) => {
    const hasDone = entry.clips.some((c) => isObject(c) && c.status === 'done');
    entry.status = status === 'failed' && opts.more !== undefined && hasDone ? 'partial' : status;
    entry.canMore = canMore;
  });
  job.status = status;
  job.canMore = canMore;
  saveJob(ctx, job);
  const reported = [...(run.keptClips ?? []), ...run.madeClips].sort((a, b) => a.index - b.index);
  const wallSeconds = (Date.now() - run.began) / 1000;
  emit({
    type: 'done',
    status,
    clips: reported.map(doneClipSummary),
    clipsRequested: run.requested,
    cancelled: false,
    code: status === 'failed' ? 1 : 0,
    // No clip at all because the disk is full: the page says so rather than that the editing failed.
    ...(made === 0 && run.diskFull ? { error: 'disk_full' } : {}),
    ...(status === 'failed' && run.damaged ? { error: 'source_damaged' } : {}),
    stats: {
      sourceSeconds: round3(run.probe.duration),
      rangeSeconds: round3(run.range.end - run.range.start),
      processedSeconds: round3(run.processedSeconds),
      outputSeconds: round3(run.madeClips.reduce((a, c) => a + c.duration, 0)),
      clipsMade: made,
      clipsFailed: run.failed,
      clipsRequested: run.requested,
      words: run.words.length,
      renderSeconds: round3(run.renderMs / 1000),
      wallSeconds: round3(wallSeconds),
    },
  });
  return status === 'failed' ? EXIT_FAILED : EXIT_OK;
}

/** Cancellation of a clip job: the entry and its unfinished clips become "cancelled". */
async function markCancelled(run) {
  removeUnrecorded(run);
  await changeEntryAfterCancel(run.ctx, (entry) => {
    if (entry.status === 'queued' || entry.status === 'rendering') entry.status = 'cancelled';
    for (const clip of entry.clips) if (isObject(clip) && (clip.status === 'queued' || clip.status === 'rendering')) clip.status = 'cancelled';
  });
  if (run.job) {
    run.job.status = 'cancelled';
    for (const clip of run.job.clips) if (clip.status === 'queued' || clip.status === 'rendering') clip.status = 'cancelled';
    try {
      saveJob(run.ctx, run.job);
    } catch {
      // the job file is only a convenience for --resume
    }
  }
}

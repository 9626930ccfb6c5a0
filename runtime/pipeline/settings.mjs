// A clip job's settings: from the command line or the job being continued, the part of the source to cut
// from, the composer's sections and the clip length.

import { PipelineError } from './errors.mjs';
import { LENGTH_KEYS } from './options.mjs';
import { clamp, isFiniteNumber, isObject, round3 } from './util.mjs';

/** The job's settings: from the command line for a new job, from job.json to continue one. */
export function jobSettings(opts, previous) {
  if (previous && isObject(previous.options) && (opts.resume || opts.more !== undefined)) return { ...previous.options };
  return {
    clips: opts.clips,
    clipLength: opts.clipLength,
    from: opts.from,
    to: opts.to,
    passage: opts.passage,
    cleanup: opts.cleanup,
    prompt: opts.prompt,
    language: opts.language,
    subtitleLanguage: opts.subtitleLanguage,
    style: opts.style,
    launch: opts.launch,
    aiBroll: opts.aiBroll,
    siteProject: opts.siteProject,
    batch: opts.batch,
    montageFrom: opts.montageFrom,
  };
}

export function clipLengthSeconds(setting) {
  return typeof setting === 'string' ? LENGTH_KEYS[setting] ?? LENGTH_KEYS.auto : setting;
}

/**
 * The part of the source to cut from: --from/--to clamped to where the source has picture and sound.
 * `shortened`, when the asked part (the whole source when none was chosen) runs past where the picture or
 * the sound ends: {by: "picture" or "sound", endSec}.
 */
export function jobRange(settings, probe) {
  const last = probe.usableEnd ?? probe.duration;
  const start = clamp(settings.from ?? 0, 0, last);
  const end = clamp(settings.to ?? last, 0, last);
  const chosen = settings.from != null || settings.to != null;
  if (end - start < 1) {
    if (!chosen) throw new PipelineError('source_too_short', `the ${round3(last)} s source is too short for a clip`);
    throw new PipelineError('range_invalid', `the asked part (${settings.from ?? 0} to ${settings.to ?? 'end'} s) lies outside the ${round3(last)} s of the source that have picture and sound`);
  }
  const asked = settings.to ?? probe.duration;
  const range = { start, end };
  if (asked > end + 0.5) range.shortened = { by: endedFirst(probe), endSec: round3(end) };
  return range;
}

/** Which of picture and sound ends first in `probe`'s source. */
export const endedFirst = (probe) => (isFiniteNumber(probe.pictureEnd) && isFiniteNumber(probe.soundEnd) && probe.soundEnd < probe.pictureEnd - 0.5 ? 'sound' : 'picture');

/**
 * Sections of --launch: {from, to} are clip numbers (to null: up to the last clip) carrying
 * per-clip settings such as subtitleLanguage; sections with numeric startSec/endSec are time
 * ranges that limit where clips are taken. maxClips is informative: --clips decides the count.
 */
export function launchSections(settings) {
  const sections = Array.isArray(settings.launch?.sections) ? settings.launch.sections.filter(isObject) : [];
  const time = sections
    .filter((s) => isFiniteNumber(s.startSec) && isFiniteNumber(s.endSec) && s.endSec > s.startSec)
    .map((s) => ({ start: s.startSec, end: s.endSec }));
  const forClip = (index) => sections.find((s) => isFiniteNumber(s.from) && index >= s.from && (s.to == null || (isFiniteNumber(s.to) && index <= s.to)));
  return { time, forClip };
}

/**
 * Whether a clip of lengthSec still fits beside the taken ranges, counted as moments are picked: in
 * whole seconds from the range's start, a taken range blocking every second it touches (allowedCells).
 */
export function freeTimeLeft(range, taken, lengthSec) {
  const width = Math.ceil(lengthSec - 1e-6);
  const lastStart = Math.floor(range.end - range.start - lengthSec + 1e-6);
  const sorted = [...taken].sort((a, b) => a.start - b.start);
  let cursor = 0;
  for (const t of sorted) {
    if (cursor <= lastStart && Math.floor(t.start - range.start) - cursor >= width) return true;
    cursor = Math.max(cursor, Math.ceil(t.end - range.start));
  }
  return cursor <= lastStart;
}

// A project's files: its folder, job.json, the clip description and plan the clip editor reads, and what
// the library records of a clip.

import fs from 'node:fs';
import path from 'node:path';
import { tempFiles } from './children.mjs';
import { UsageError } from './errors.mjs';
import { log } from './output.mjs';
import { OUTPUT } from './render.mjs';
import { captionsFor, wordsIn } from './transcript.mjs';
import { isObject, mmss, nowIso, pad2, readJsonFile, writeJsonAtomic } from './util.mjs';

export const CLIP_TTL_MS = 30 * 24 * 3600 * 1000;

export function projectContext(id) {
  const dataDir = process.env.DESKTOP_DATA_DIR;
  if (!dataDir) throw new UsageError('DESKTOP_DATA_DIR is not set');
  const dir = path.join(dataDir, 'projects', id);
  const media = path.join(dir, 'media');
  const file = (n, suffix) => path.join(media, `clip-${pad2(n)}${suffix}`);
  return {
    id,
    dataDir,
    dir,
    media,
    jobFile: path.join(dir, 'job.json'),
    // The picture inside the source's black bars, looked for once (keptPicture).
    pictureFile: path.join(dir, 'picture.json'),
    transcriptFile: path.join(media, 'transcript.json'),
    heardFile: path.join(media, 'transcript-heard.json'),
    clipVideo: (n) => file(n, '.mp4'),
    clipThumb: (n) => file(n, '.jpg'),
    clipDesc: (n) => file(n, '.json'),
    clipDraft: (n) => file(n, '.draft.json'),
    previewDesc: (n) => file(n, '.preview.json'),
    previewVideo: (n) => file(n, '.preview.mp4'),
    planFile: (n) => path.join(media, `plan-${n}.json`),
  };
}

// The temporary names of a run (util's tempName: "<name>.<12 hex digits>.<pid>.part…"), and those of earlier
// versions ("<name>.<pid>.part…", the recognisers' ".whisper-<pid>.wav", ".whisper-<pid>.json" and
// ".speech-<pid>-<n>"); the pid is the first group.
const TEMP_NAMES = [/\.(?:[0-9a-f]{12}\.)?(\d+)\.part(?:\.[A-Za-z0-9.]+)?$/, /^\.whisper-(\d+)\.(?:wav|json)$/, /^\.speech-(\d+)-\d+$/];

/**
 * What runs killed outright left at temporary names: their partial encodes, sound and folders. A link found
 * at such a name was never made by a run (it was planted there): it is removed, and what it points at left
 * as it is. So is a name of this run's pid that this run did not make.
 */
export function removeOrphanedParts(media) {
  for (const name of fs.readdirSync(media)) {
    const m = TEMP_NAMES.map((re) => re.exec(name)).find(Boolean);
    if (!m) continue;
    const file = path.join(media, name);
    let info;
    try {
      info = fs.lstatSync(file);
    } catch {
      continue;
    }
    const pid = Number(m[1]);
    const orphan = info.isSymbolicLink() || (pid === process.pid ? !tempFiles.has(file) : !processAlive(pid));
    if (!orphan) continue;
    // Never through a link: rm takes the link itself, and a folder's content without following any.
    fs.rmSync(file, { force: true, recursive: true });
    log(`removed ${name}, ${info.isSymbolicLink() ? 'a link put at a temporary name' : 'left by an interrupted run'}`);
  }
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

export function readJob(ctx) {
  const job = readJsonFile(ctx.jobFile);
  return isObject(job) ? job : undefined;
}

export function saveJob(ctx, job) {
  job.updatedAt = nowIso();
  writeJsonAtomic(ctx.jobFile, job);
}

export function libraryClipOf(clip, status) {
  return {
    index: clip.index,
    status,
    output: clip.output,
    thumbnail: clip.thumbnail,
    title: clip.title,
    startSec: clip.startSec,
    endSec: clip.endSec,
    expiresAt: clip.expiresAt,
    emotion: clip.emotion,
    emotionAsked: false,
  };
}

export function doneClipSummary(clip) {
  return { index: clip.index, output: clip.output, thumbnail: clip.thumbnail, title: clip.title, startSec: clip.startSec, endSec: clip.endSec, duration: clip.duration };
}

/** The clip description read by the clip editor, and its plan file. */
export function writeClipFiles(ctx, job, clip, words, extra = {}) {
  const segments = clip.segments ?? [{ start: clip.startSec, end: clip.endSec }];
  const description = {
    version: 1,
    index: clip.index,
    projectId: ctx.id,
    title: clip.title,
    startSec: clip.startSec,
    endSec: clip.endSec,
    duration: clip.duration,
    output: clip.output,
    thumbnail: clip.thumbnail,
    source: job.source,
    sourceDurationSec: job.probe?.duration,
    width: clip.size?.width ?? OUTPUT.width,
    height: clip.size?.height ?? OUTPUT.height,
    crop: clip.crop,
    score: clip.score,
    emotion: clip.emotion ?? null,
    segments: segments.map((s) => ({ startSec: s.start, endSec: s.end })),
    words: segments.flatMap((s) => wordsIn(words, s.start, s.end)),
    captions: captionsFor(words, segments),
    layers: [],
    sfx: [],
    decisions: [],
    camera: [],
    faceTrack: clip.faceTrack ?? [],
    anchor: clip.anchor ?? null,
    subtitles: null,
    captionStyle: job.options?.style ?? null,
    subtitleLanguage: clip.subtitleLanguage ?? job.options?.subtitleLanguage ?? null,
    createdAt: clip.createdAt,
    ...extra,
  };
  writeJsonAtomic(ctx.clipDesc(clip.index), description);
  writeJsonAtomic(ctx.planFile(clip.index), {
    version: 1,
    clipIndex: clip.index,
    source: job.source,
    inputs: { plan: { startSec: clip.startSec, endSec: clip.endSec, segments, crop: clip.crop, size: { width: clip.size?.width ?? OUTPUT.width, height: clip.size?.height ?? OUTPUT.height } } },
  });
  return description;
}

export function clipTitle(words, start, end, sourceTitle) {
  const text = words.map((w) => w.text.trim()).join(' ').replace(/\s+/g, ' ').trim();
  if (text) {
    const cut = text.length > 60 ? `${text.slice(0, 60).replace(/\s+\S*$/, '')}…` : text;
    return cut.charAt(0).toUpperCase() + cut.slice(1);
  }
  return `${sourceTitle} · ${mmss(start)}–${mmss(end)}`;
}

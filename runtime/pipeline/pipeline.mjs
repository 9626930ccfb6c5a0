// Trovalex clip pipeline: turns a long video into short vertical clips with ffmpeg.
//
// Started by the desktop core as `node pipeline.mjs <arguments>` in one of three modes:
//
//   clip job      --source PATH --project ID --clips N --clip-length N|auto|short|medium|long [options]
//                 also --resume, --more N, and --edit N --edit-file PATH (re-export of one edited clip)
//   edit preview  --project ID --edit N --preview-only --edit-file PATH
//   phrase search --project ID --find-quote QUERY
//
// Standard output carries one JSON object per line and nothing else; diagnostics go to standard
// error, prefixed "[pipeline] ". Standard input is never read.
//
// Environment: DESKTOP_DATA_DIR (required: projects live in <dir>/projects/<id>/, the library is
// <dir>/library.json), FFMPEG_PATH (ffmpeg shipped with the program; ffprobe lies beside it;
// otherwise both come from PATH), WHISPER_BIN and WHISPER_MODEL_PATH (whisper.cpp, optional; without it
// English is read by pocketsphinx_continuous from PATH with the model of Debian's pocketsphinx-en-us),
// TROVALEX_FACES_BIN (the face finder; else trovalex-faces beside this script or on PATH).
// The session, device and gateway variables are not used: everything here runs on this computer, but for
// the account's sounds a re-export places, fetched from the https addresses the edit request gives.
//
// Exit codes: 0 normal end, 1 failure, 2 bad command line, 130 cancelled (SIGTERM or SIGINT).
//
// Moments are picked from the sound and the speech: loudness is measured every 100 ms from the audio
// stream and scene changes from the key frames; every window of the clip length is scored and the
// best windows that do not overlap are chosen, then the speech around them is transcribed (and their
// faces looked for, at the same time) and their bounds are moved to pauses between words (or to
// silences without words). The rest of the source is transcribed when something needs every word: a
// prompt, a clean-up or a passage (at once), phrase search, or the editor around a clip (when asked).
// Clips are a 9:16 crop that follows the main face (the centre without one), scaled to 720x1280,
// H.264 + AAC in MP4 with the index at the front.

import { AsyncLocalStorage } from 'node:async_hooks';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { proxyArguments } from './render-ffmpeg.mjs';
import { editDraft, firstDraft, localSoundFiles, prepareExport, soundFinder } from './render-export.mjs';
import { clipCaptionStyle, launchSubtitles, liveBaseOf, outputSize } from './render-plan.mjs';

import { FACE_FPS, cropPath, cropXExpression, findFaceFinder, mainFaceTrack, parseFaceLines, sampleSize } from './faces.mjs';
import { boundsReach, pausesFromLoudness, pausesFromWords, placingOrder, snapMoment, snapToPauses, standOutFloor } from './moments.mjs';
import { SPEECH_RATE, englishOrUnknown, findPocketsphinx, joinWords, mergeSpans, missingSpans, spansLength, transcribeWithPocketsphinx } from './speech.mjs';

const EXIT_OK = 0;
const EXIT_FAILED = 1;
const EXIT_USAGE = 2;
const EXIT_CANCELLED = 130;

const OUTPUT = { width: 720, height: 1280, preset: 'veryfast', crf: 21, audioBitrate: '160k' };
const PREVIEW = { width: 360, height: 640, preset: 'ultrafast', crf: 30, audioBitrate: '96k' };
const PROXY_MARGIN_SEC = 60; // source kept around a clip in the live preview's proxy

const LENGTH_KEYS = { auto: 30, short: 20, medium: 45, long: 75 };
// The shortest and longest clip of each length key; a clip ends at the pause nearest its key's length.
const LENGTH_SPANS = { auto: [15, 90], short: [15, 30], medium: [30, 60], long: [61, 90] };
const MIN_CLIP_SEC = 5;
const MAX_CLIPS = 20;
const MAX_CLIP_INDEX = 99;
const CLIP_TTL_MS = 30 * 24 * 3600 * 1000;
const MAX_SOURCE_SEC = 86400;

const LOCK_TIMEOUT_SEC = 10;

const ANALYSIS_RATE = 8000; // samples per second of the mono loudness track
const BLOCK_SEC = 0.1; // loudness resolution
const BLOCK_SAMPLES = ANALYSIS_RATE * BLOCK_SEC;

// ---------------------------------------------------------------------------------------------
// Output, diagnostics and errors

const cancel = { requested: false, hooks: [] };
// Set when a failed job stops the clips still being made: no child is started after that.
let childrenRefused = false;
let stdoutBroken = false;

function log(message) {
  process.stderr.write(`[pipeline] ${message}\n`);
}

/** Writes one event line. Nothing is written once the job is being cancelled. */
function writeEvent(event) {
  if (stdoutBroken || cancel.requested) return;
  process.stdout.write(`${JSON.stringify(event)}\n`);
}

/**
 * What a clip made beside others says and records, kept until its turn comes: the events and the
 * library writes of each clip then come out in the clips' order, as if they were made one by one.
 */
class Outbox {
  constructor() {
    this.items = [];
    this.closed = false;
    this.wake = undefined;
  }

  put(action) {
    this.items.push(action);
    this.wake?.();
  }

  close() {
    this.closed = true;
    this.wake?.();
  }

  /** Runs the kept actions in order until the outbox is closed and empty. */
  async drain() {
    for (;;) {
      while (this.items.length) await this.items.shift()();
      if (this.closed) return;
      await new Promise((resolve) => (this.wake = resolve));
      this.wake = undefined;
    }
  }
}

const outboxes = new AsyncLocalStorage();

/** Writes one event line, or keeps it in the outbox of the clip being made. */
function emit(event, box = outboxes.getStore()) {
  if (box) box.put(() => writeEvent(event));
  else writeEvent(event);
}

/** Runs `action` now, or keeps it for its turn when called while a clip is made beside others. */
function inTurn(action) {
  const box = outboxes.getStore();
  if (box) box.put(action);
  else return action();
}

function emitStage(step, ratio, clipIndex, box) {
  const event = { type: 'stage', step, ratio: round3(clamp(ratio, 0, 1)) };
  if (clipIndex !== undefined) event.clipIndex = clipIndex;
  emit(event, box);
}

/** Emits stage events for one step, at most one per 2 % of progress. */
function stageReporter(step, clipIndex) {
  let last = -1;
  const box = outboxes.getStore();
  return (ratio) => {
    if (ratio >= 1 || ratio - last >= 0.02) {
      last = ratio;
      emitStage(step, ratio, clipIndex, box);
    }
  };
}

class PipelineError extends Error {
  constructor(code, message, exitCode = EXIT_FAILED) {
    super(message);
    this.code = code;
    this.exitCode = exitCode;
  }
}

class UsageError extends PipelineError {
  constructor(message) {
    super('bad_argument', message, EXIT_USAGE);
  }
}

class CancelledError extends Error {
  constructor() {
    super('cancelled');
  }
}

function throwIfCancelled() {
  if (cancel.requested) throw new CancelledError();
}

// ---------------------------------------------------------------------------------------------
// Small helpers

const round3 = (x) => Math.round(x * 1000) / 1000;
const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
const pad2 = (n) => String(n).padStart(2, '0');
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const nowIso = () => new Date().toISOString();
const secondsArg = (x) => Math.max(0, x).toFixed(3);

function isValidId(text) {
  return typeof text === 'string' && /^[A-Za-z0-9_-]{1,80}$/.test(text);
}

function isFile(p) {
  try {
    return fs.statSync(p).isFile();
  } catch {
    return false;
  }
}

function readJsonFile(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return undefined;
  }
}

function uniqueTempName(file) {
  return `${file}.${process.pid}.${randomBytes(6).toString('hex')}.tmp`;
}

/** Writes a whole file through a unique temporary sibling and a rename. */
function writeFileAtomic(file, text) {
  const tmp = uniqueTempName(file);
  try {
    const fd = fs.openSync(tmp, 'w');
    try {
      fs.writeSync(fd, text);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    throw err;
  }
}

function writeJsonAtomic(file, value) {
  writeFileAtomic(file, JSON.stringify(value, null, 2));
}

function mmss(sec) {
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s % 60)}` : `${m}:${pad2(s % 60)}`;
}

function dropUndefined(obj) {
  return Object.fromEntries(Object.entries(obj).filter(([, v]) => v !== undefined));
}

// ---------------------------------------------------------------------------------------------
// Command line

const OPTIONS = {
  '--source': 'value',
  '--project': 'value',
  '--clips': 'value',
  '--clip-length': 'value',
  '--resume': 'flag',
  '--more': 'value',
  '--edit': 'value',
  '--edit-file': 'value',
  '--preview-only': 'flag',
  '--find-quote': 'value',
  '--prompt': 'value',
  '--site-project': 'value',
  '--cleanup': 'flag',
  '--passage': 'flag',
  '--from': 'value',
  '--to': 'value',
  '--ai-broll': 'value',
  '--language': 'value',
  '--style': 'value',
  '--subtitle-language': 'value',
  '--launch': 'value',
  '--batch': 'value',
  '--montage-from': 'value',
};

/** Splits the arguments into known options; unknown ones are ignored with a note. */
function splitArguments(argv) {
  const raw = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const kind = OPTIONS[arg];
    if (!kind) {
      log(`ignoring unknown argument ${JSON.stringify(arg)}`);
      continue;
    }
    if (arg in raw) log(`${arg} given twice: the last one counts`);
    if (kind === 'flag') {
      raw[arg] = true;
      continue;
    }
    if (i + 1 >= argv.length) throw new UsageError(`${arg} needs a value`);
    raw[arg] = argv[++i];
  }
  return raw;
}

function parseInteger(raw, name, min, max) {
  if (raw === undefined) return undefined;
  if (!/^\d{1,9}$/.test(raw)) throw new UsageError(`${name} must be a whole number, got ${JSON.stringify(raw)}`);
  const n = Number(raw);
  if (n < min || n > max) throw new UsageError(`${name} must be from ${min} to ${max}, got ${n}`);
  return n;
}

function parseSeconds(raw, name) {
  if (raw === undefined) return undefined;
  if (!/^\d{1,6}(\.\d+)?$/.test(raw)) throw new UsageError(`${name} must be a number of seconds, got ${JSON.stringify(raw)}`);
  const n = Number(raw);
  if (n >= MAX_SOURCE_SEC) throw new UsageError(`${name} must be below ${MAX_SOURCE_SEC}`);
  return n;
}

function parseClipLength(raw) {
  if (raw === undefined) return LENGTH_KEYS.auto;
  if (Object.hasOwn(LENGTH_KEYS, raw)) return raw;
  if (!/^\d{1,3}(\.\d+)?$/.test(raw)) throw new UsageError(`--clip-length must be auto, short, medium, long or seconds, got ${JSON.stringify(raw)}`);
  const n = Number(raw);
  if (n < MIN_CLIP_SEC || n > 90) throw new UsageError(`--clip-length must be from ${MIN_CLIP_SEC} to 90 seconds, got ${n}`);
  return n;
}

function parseJsonObject(raw, name) {
  if (raw === undefined) return undefined;
  let value;
  try {
    value = JSON.parse(raw);
  } catch {
    throw new UsageError(`${name} must be a JSON object`);
  }
  if (!isObject(value)) throw new UsageError(`${name} must be a JSON object`);
  return value;
}

function parseLanguage(raw, name) {
  if (raw === undefined) return undefined;
  const code = raw.trim();
  if (!/^[A-Za-z0-9-]{2,8}$/.test(code)) throw new UsageError(`${name} must be a language code, got ${JSON.stringify(raw)}`);
  return code;
}

function parseId(raw, name, maxBytes = 80) {
  if (raw === undefined) return undefined;
  if (!isValidId(raw) || raw.length > maxBytes) throw new UsageError(`${name} must be 1 to ${maxBytes} letters, digits, "_" or "-"`);
  return raw;
}

function parseMode(raw) {
  if ('--find-quote' in raw) return 'find-quote';
  if (raw['--preview-only']) return 'preview';
  if ('--edit' in raw) return 'edit';
  return 'job';
}

/** Turns the raw options into a checked option object; bad values throw a UsageError. */
function readOptions(raw) {
  const mode = parseMode(raw);
  if (raw['--project'] === undefined) throw new UsageError('--project is required');
  if (mode === 'find-quote') return { mode, project: raw['--project'], query: raw['--find-quote'] };
  const project = parseId(raw['--project'], '--project');

  const opts = { mode, project, source: raw['--source'] };
  if (mode === 'preview' || mode === 'edit') {
    if (raw['--edit'] === undefined) throw new UsageError('--preview-only needs --edit');
    opts.editIndex = parseInteger(raw['--edit'], '--edit', 1, MAX_CLIP_INDEX);
    if (!raw['--edit-file']) throw new UsageError('--edit needs --edit-file');
    opts.editFile = raw['--edit-file'];
    if (mode === 'preview') return opts;
  }

  opts.clips = parseInteger(raw['--clips'], '--clips', 1, MAX_CLIPS) ?? 1;
  opts.clipLength = parseClipLength(raw['--clip-length']);
  opts.resume = raw['--resume'] === true;
  opts.more = parseInteger(raw['--more'], '--more', 1, MAX_CLIPS);
  opts.cleanup = raw['--cleanup'] === true;
  opts.passage = raw['--passage'] === true && !opts.cleanup;
  if (raw['--passage'] && opts.cleanup) log('--passage is ignored together with --cleanup');
  opts.from = parseSeconds(raw['--from'], '--from');
  opts.to = parseSeconds(raw['--to'], '--to');
  if (opts.cleanup && (opts.from !== undefined || opts.to !== undefined)) {
    log('--from and --to are ignored together with --cleanup');
    opts.from = opts.to = undefined;
  }
  if (opts.passage) {
    if (opts.from === undefined || opts.to === undefined) throw new UsageError('--passage needs --from and --to');
    const length = opts.to - opts.from;
    if (length < 1 || length > 181) throw new UsageError('--passage must last from 1 to 181 seconds');
  } else if (opts.from !== undefined && opts.to !== undefined && opts.to <= opts.from) {
    throw new UsageError('--to must be after --from');
  }
  const prompt = raw['--prompt']?.trim();
  opts.prompt = prompt ? [...prompt].slice(0, 1000).join('') : undefined;
  opts.siteProject = parseId(raw['--site-project'], '--site-project');
  const aiBroll = raw['--ai-broll'];
  if (aiBroll !== undefined && aiBroll !== 'video' && aiBroll !== 'images') throw new UsageError('--ai-broll must be video or images');
  opts.aiBroll = aiBroll;
  opts.language = parseLanguage(raw['--language'], '--language');
  opts.subtitleLanguage = parseLanguage(raw['--subtitle-language'], '--subtitle-language');
  opts.style = parseJsonObject(raw['--style'], '--style');
  opts.launch = parseJsonObject(raw['--launch'], '--launch');
  opts.batch = parseId(raw['--batch'], '--batch', 40);
  opts.montageFrom = raw['--montage-from']?.split(',').map((id) => parseId(id, '--montage-from'));

  if (opts.resume && opts.more !== undefined) throw new UsageError('--resume and --more cannot be combined');
  if (mode === 'edit' && (opts.resume || opts.more !== undefined)) throw new UsageError('--edit cannot be combined with --resume or --more');
  if (mode === 'job' && !opts.source && !opts.resume && opts.more === undefined) throw new UsageError('--source is required');
  return opts;
}

// ---------------------------------------------------------------------------------------------
// Child processes

const children = new Set();

/** An executable file named by path, or found on PATH; undefined when there is none. */
function findExecutable(name) {
  const usable = (file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return isFile(file);
    } catch {
      return false;
    }
  };
  if (name.includes('/') || name.includes(path.sep)) return usable(name) ? name : undefined;
  const exts = process.platform === 'win32' ? ['.exe', ''] : [''];
  for (const dir of (process.env.PATH ?? '').split(path.delimiter).filter(Boolean)) {
    for (const ext of exts) if (usable(path.join(dir, name + ext))) return path.join(dir, name + ext);
  }
  return undefined;
}

// On Linux every child is started through `setpriv --pdeathsig SIGKILL`, so that an encoder does
// not outlive this script when it is killed outright (ffmpeg ignores SIGPIPE and would go on).
let deathSignalWrapper;
function childCommand(program, args) {
  if (deathSignalWrapper === undefined) deathSignalWrapper = process.platform === 'linux' ? findExecutable('setpriv') ?? null : null;
  return deathSignalWrapper ? [deathSignalWrapper, ['--pdeathsig', 'SIGKILL', '--', program, ...args]] : [program, args];
}

/**
 * Runs a program (never through a shell). Resolves with {code, signal, stdout?}; rejects with a
 * PipelineError "ffmpeg_missing" when the program cannot be found. With pipeStdin, onChild gets the
 * child at once to write its standard input.
 */
function runProcess(program, args, { onStdoutData, onStdoutLine, onStderrLine, collectStdout = false, timeoutMs, pipeStdin = false, onChild } = {}) {
  return new Promise((resolve, reject) => {
    throwIfCancelled();
    if (childrenRefused) throw new Error('the job has stopped');
    const [command, commandArgs] = childCommand(program, args);
    const child = spawn(command, commandArgs, { stdio: [pipeStdin ? 'pipe' : 'ignore', 'pipe', 'pipe'], windowsHide: true });
    children.add(child);
    onChild?.(child);
    const out = [];
    const tail = [];
    let timer;
    if (timeoutMs) timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);

    forEachLine(child.stderr, (line) => {
      tail.push(line);
      if (tail.length > 20) tail.shift();
      onStderrLine?.(line);
    });
    if (onStdoutLine) forEachLine(child.stdout, onStdoutLine);
    else
      child.stdout.on('data', (chunk) => {
        if (collectStdout) out.push(chunk);
        onStdoutData?.(chunk);
      });

    child.on('error', (err) => {
      clearTimeout(timer);
      children.delete(child);
      if (err.code === 'ENOENT' || err.code === 'EACCES') {
        reject(new PipelineError('ffmpeg_missing', `${path.basename(program)} cannot be started (${err.code}): ${program}`));
      } else reject(err);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      children.delete(child);
      if (cancel.requested) reject(new CancelledError());
      else resolve({ code, signal, stdout: collectStdout ? Buffer.concat(out) : undefined, stderrTail: tail });
    });
  });
}

function forEachLine(stream, onLine) {
  let rest = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    const parts = (rest + chunk).split(/\r?\n|\r/);
    rest = parts.pop();
    for (const line of parts) onLine(line);
  });
  stream.on('end', () => {
    if (rest) onLine(rest);
  });
}

/** Temporary outputs of running encodes, removed when the process ends early. */
const tempFiles = new Set();

function removeTempFiles() {
  for (const file of tempFiles) fs.rmSync(file, { force: true, recursive: true });
  tempFiles.clear();
}

function killChildren() {
  for (const child of children) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
}

async function waitForChildren(timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (children.size > 0 && Date.now() < deadline) await sleep(10);
}

function failureDetail(result) {
  const how = result.signal ? `signal ${result.signal}` : `exit code ${result.code}`;
  const last = result.stderrTail.filter((l) => l.trim() && !/^\w+=/.test(l)).slice(-3).join(' | ');
  return last ? `${how}: ${last}` : how;
}

// ---------------------------------------------------------------------------------------------
// Tools and probing

/** ffmpeg from FFMPEG_PATH when that file exists, else from PATH; ffprobe beside it, else from PATH. */
function resolveTools() {
  const shipped = process.env.FFMPEG_PATH;
  const ffmpeg = (shipped && findExecutable(shipped)) || findExecutable('ffmpeg');
  const beside = ffmpeg && findExecutable(path.join(path.dirname(ffmpeg), `ffprobe${path.extname(ffmpeg)}`));
  const ffprobe = beside || findExecutable('ffprobe');
  if (!ffmpeg || !ffprobe) throw new PipelineError('ffmpeg_missing', `${ffmpeg ? 'ffprobe' : 'ffmpeg'} was not found (FFMPEG_PATH or PATH)`);
  return { ffmpeg, ffprobe };
}

function parseRatio(text) {
  const m = /^(\d+)[:/](\d+)$/.exec(text ?? '');
  if (!m || Number(m[2]) === 0) return undefined;
  return Number(m[1]) / Number(m[2]);
}

function streamRotation(stream) {
  const fromSideData = stream.side_data_list?.find((d) => d.rotation !== undefined)?.rotation;
  const rotation = Number(fromSideData ?? stream.tags?.rotate ?? 0);
  return Number.isFinite(rotation) ? rotation : 0;
}

/** True when the file starts like an MP4/MOV (an "ftyp" box) or a Matroska/WebM file. */
function looksLikeVideoFile(file) {
  const head = Buffer.alloc(12);
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    fs.readSync(fd, head, 0, head.length, 0);
  } catch {
    return false;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
  return head.toString('latin1', 4, 8) === 'ftyp' || head.readUInt32BE(0) === 0x1a45dfa3;
}

/** Reads duration, picture size (after rotation) and audio presence of the source. */
async function probeSource(tools, source) {
  if (!fs.existsSync(source)) throw new PipelineError('source_missing', `source not found: ${source}`);
  if (!isFile(source)) throw new PipelineError('source_unreadable', `source is not a file: ${source}`);
  const args = ['-v', 'error', '-print_format', 'json', '-show_format', '-show_streams', source];
  const result = await runProcess(tools.ffprobe, args, { collectStdout: true, timeoutMs: 120_000 });
  let info;
  try {
    info = JSON.parse(result.stdout.toString('utf8'));
  } catch {
    info = undefined;
  }
  if (result.code !== 0 || !info) {
    // A video file (by its first bytes) that cannot be read is damaged, not of an unknown kind:
    // typically an MP4 cut short before its index.
    if (looksLikeVideoFile(source)) throw new PipelineError('source_damaged', `the source is damaged (${failureDetail(result)})`);
    throw new PipelineError('source_unreadable', `the source cannot be read as a video (${failureDetail(result)})`);
  }
  const streams = Array.isArray(info.streams) ? info.streams : [];
  const video = streams.find((s) => s.codec_type === 'video' && s.disposition?.attached_pic !== 1);
  const audio = streams.find((s) => s.codec_type === 'audio');
  if (!video) throw new PipelineError('no_video', 'the source has no video stream');
  const duration = Number(info.format?.duration ?? video.duration ?? audio?.duration);
  if (!Number.isFinite(duration) || duration <= 0) throw new PipelineError('source_unreadable', 'the duration of the source is unknown');
  let width = Number(video.width);
  let height = Number(video.height);
  if (!(width > 0 && height > 0)) throw new PipelineError('source_unreadable', 'the picture size of the source is unknown');
  if (Math.abs(streamRotation(video)) % 180 === 90) [width, height] = [height, width];
  // Where each stream ends, when the file says: clips are cut where both picture and sound are.
  const streamEnd = (stream) => {
    const length = Number(stream?.duration);
    const start = Number(stream?.start_time);
    return Number.isFinite(length) && length > 0 ? length + (Number.isFinite(start) ? Math.max(0, start) : 0) : undefined;
  };
  const bothEnd = Math.min(streamEnd(video) ?? Infinity, audio ? streamEnd(audio) ?? Infinity : Infinity);
  return {
    duration: Math.min(duration, MAX_SOURCE_SEC),
    usableEnd: Number.isFinite(bothEnd) && bothEnd < duration ? round3(bothEnd) : undefined,
    width,
    height,
    sar: parseRatio(video.sample_aspect_ratio) || 1,
    fps: parseRatio(video.avg_frame_rate) || parseRatio(video.r_frame_rate) || 25,
    hasAudio: Boolean(audio),
  };
}

// ---------------------------------------------------------------------------------------------
// Analysis: loudness every 100 ms from the audio stream alone, and scene changes from the key
// frames only (encoders put one at each cut), in two light passes run side by side

const DAMAGE_SIGNS = /partial file|corrupt input packet|Invalid data found when processing input|moov atom not found|truncated/i;

/**
 * Returns {start, length, blocks: Float64Array mean-square per 100 ms (null without audio),
 * scenes: number[] scene-change times relative to start, readableEnd, damaged}. A failed pass
 * gives empty data for its part: the windows are then scored equally and rendering decides.
 * `damaged` is set when the source ends before its stated length or holds broken packets;
 * readableEnd is then the source time up to which it could be read.
 */
async function analyseRange(tools, source, probe, range, onProgress) {
  const length = range.end - range.start;
  const seek = ['-nostdin', '-hide_banner', '-nostats', '-progress', 'pipe:2', '-ss', secondsArg(range.start), '-t', secondsArg(length)];
  const done = { audio: probe.hasAudio ? 0 : 1, video: 0 };
  const report = () => onProgress(clamp((done.audio + done.video) / 2, 0, 1));
  let damaged = false;
  const watch = (part) => (line) => {
    if (DAMAGE_SIGNS.test(line)) damaged = true;
    const time = /^out_time_us=(\d+)/.exec(line);
    if (time) {
      done[part] = Math.max(done[part], clamp(Number(time[1]) / 1e6 / length, 0, 1));
      report();
    }
  };

  const blocks = [];
  const meter = { sum: 0, count: 0, carry: null };
  const audioPass = probe.hasAudio
    ? runProcess(tools.ffmpeg, [...seek, '-i', source, '-map', '0:a:0', '-vn', '-ac', '1', '-ar', String(ANALYSIS_RATE), '-f', 's16le', 'pipe:1'], {
        onStdoutData: (chunk) => accumulateLoudness(chunk, meter, blocks),
        onStderrLine: watch('audio'),
      })
    : Promise.resolve({ code: 0 });
  // Key frames as tiny grey pictures: a cut is a key frame far from the one before it.
  const keyTimes = [];
  const thumbs = new KeyFrameDiffer();
  const videoPass = runProcess(tools.ffmpeg, [
    '-skip_frame', 'nokey', ...seek, '-i', source, '-map', '0:v:0', '-an',
    '-vf', `scale=${KEY_THUMB.width}:${KEY_THUMB.height},format=gray,showinfo`, '-fps_mode', 'passthrough', '-f', 'rawvideo', 'pipe:1',
  ], {
    onStdoutData: (chunk) => thumbs.add(chunk),
    onStderrLine: (line) => {
      watch('video')(line);
      const shown = /Parsed_showinfo.*\bpts_time:\s*([\d.]+)/.exec(line);
      if (shown) keyTimes.push(Number(shown[1]));
    },
  });
  const [audio, video] = await Promise.all([audioPass, videoPass]);
  const scenes = thumbs.cuts().map((k) => keyTimes[k]).filter((t) => t !== undefined);
  if (meter.count > 0) blocks.push(meter.sum / meter.count);
  done.audio = done.video = 1;
  report();
  const heard = probe.hasAudio && audio.code === 0 ? blocks.length * BLOCK_SEC : length;
  if (probe.hasAudio && heard < length - 1.5) damaged = true;
  log(`analysed ${round3(length)} s: ${blocks.length} loudness blocks, ${scenes.length} scene change(s)${scenes.length ? ` at ${scenes.map(round3).join(', ')} s` : ''}`);
  if (audio.code !== 0) log(`loudness could not be measured (${failureDetail(audio)}): moments are picked without it`);
  if (video.code !== 0) log(`scene changes could not be found (${failureDetail(video)})`);
  return {
    start: range.start,
    length,
    blocks: probe.hasAudio && audio.code === 0 ? Float64Array.from(blocks) : null,
    scenes: video.code === 0 ? scenes : [],
    damaged: damaged || (audio.code !== 0 && video.code !== 0),
    readableEnd: range.start + Math.min(length, heard),
  };
}

const KEY_THUMB = { width: 32, height: 18 };
const CUT_DIFFERENCE = 30; // mean absolute difference of grey levels (0-255) between key frames at a cut

/** Collects the key frames' tiny grey pictures and tells which ones differ from the one before. */
class KeyFrameDiffer {
  constructor() {
    this.size = KEY_THUMB.width * KEY_THUMB.height;
    this.pending = Buffer.alloc(0);
    this.previous = null;
    this.index = 0;
    this.found = [];
  }

  add(chunk) {
    this.pending = this.pending.length ? Buffer.concat([this.pending, chunk]) : chunk;
    while (this.pending.length >= this.size) {
      const frame = this.pending.subarray(0, this.size);
      if (this.previous) {
        let sum = 0;
        for (let i = 0; i < this.size; i++) sum += Math.abs(frame[i] - this.previous[i]);
        if (sum / this.size > CUT_DIFFERENCE) this.found.push(this.index);
      }
      this.previous = Buffer.from(frame);
      this.index++;
      this.pending = this.pending.subarray(this.size);
    }
  }

  cuts() {
    return this.found;
  }
}

function accumulateLoudness(chunk, meter, blocks) {
  let data = chunk;
  if (meter.carry) {
    data = Buffer.concat([meter.carry, chunk]);
    meter.carry = null;
  }
  const usable = data.length - (data.length % 2);
  if (usable < data.length) meter.carry = data.subarray(usable);
  for (let i = 0; i < usable; i += 2) {
    const s = data.readInt16LE(i);
    meter.sum += s * s;
    if (++meter.count === BLOCK_SAMPLES) {
      blocks.push(meter.sum / meter.count);
      meter.sum = 0;
      meter.count = 0;
    }
  }
}

const toDb = (meanSquare) => (meanSquare > 0 ? 10 * Math.log10(meanSquare / (32768 * 32768)) : -100);

function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor(p * (sorted.length - 1)))];
}

/**
 * Per-second features of the analysed range: loudness z-scores, silence flags, scene changes and
 * the loudness jump from the second before.
 */
function secondFeatures(analysis) {
  const cells = Math.max(1, Math.ceil(analysis.length - 1e-6));
  const loud = new Float64Array(cells).fill(NaN);
  if (analysis.blocks) {
    const per = Math.round(1 / BLOCK_SEC);
    for (let c = 0; c < cells; c++) {
      const part = analysis.blocks.subarray(c * per, (c + 1) * per);
      if (part.length) loud[c] = toDb(part.reduce((a, b) => a + b, 0) / part.length);
    }
  }
  const known = [...loud].filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
  const median = percentile(known, 0.5);
  const spread = Math.max(3, (percentile(known, 0.9) - percentile(known, 0.1)) / 2);
  const silenceDb = silenceThreshold(median);
  const z = new Float64Array(cells);
  const silent = new Uint8Array(cells);
  const jump = new Float64Array(cells);
  for (let c = 0; c < cells; c++) {
    if (Number.isNaN(loud[c])) continue;
    z[c] = clamp((loud[c] - median) / spread, -3, 3);
    silent[c] = loud[c] < silenceDb ? 1 : 0;
    if (c > 0 && !Number.isNaN(loud[c - 1])) jump[c] = loud[c] - loud[c - 1];
  }
  const scenes = new Uint16Array(cells);
  for (const t of analysis.scenes) if (t >= 0 && t < cells) scenes[Math.floor(t)]++;
  return { cells, length: analysis.length, z, silent, scenes, jump, silenceDb, hasAudio: Boolean(analysis.blocks) };
}

function silenceThreshold(medianDb) {
  return Math.max(-60, Math.min(-45, medianDb - 20));
}

// ---------------------------------------------------------------------------------------------
// Choosing moments

/** Word tokens for matching: lower case, without accents or punctuation. */
function normalizeTokens(text) {
  return String(text)
    .normalize('NFD')
    .replace(/\p{M}+/gu, '')
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter(Boolean);
}

/** The prompt as a quote when it is written between quotation marks. */
function quotedPrompt(prompt) {
  const m = /^\s*["“«„']\s*(.+?)\s*["”»']\s*$/u.exec(prompt ?? '');
  return m ? m[1] : undefined;
}

/**
 * Scores every window start (one per second). A window is [s, s + lengthSec) in seconds relative
 * to the analysed range; starts whose window leaves the allowed cells score -Infinity.
 */
function scoreWindows(features, lengthSec, allowed, bonusAt) {
  const { cells, z, silent, scenes, jump } = features;
  const width = Math.ceil(lengthSec - 1e-6);
  const starts = Math.max(0, Math.floor(features.length - lengthSec + 1e-6) + 1);
  const prefix = (arr) => {
    const p = new Float64Array(cells + 1);
    for (let i = 0; i < cells; i++) p[i + 1] = p[i] + arr[i];
    return p;
  };
  const zSum = prefix(z);
  const silentSum = prefix(silent);
  const sceneSum = prefix(scenes);
  const blockedSum = prefix(allowed.map((ok) => (ok ? 0 : 1)));
  const top = Math.max(1, Math.ceil(width / 4));
  const scores = new Float64Array(starts).fill(-Infinity);
  const details = new Array(starts);
  for (let s = 0; s < starts; s++) {
    const e = Math.min(cells, s + width);
    if (blockedSum[e] - blockedSum[s] > 0) continue;
    const n = e - s;
    const meanZ = (zSum[e] - zSum[s]) / n;
    const peakZ = Array.from(z.subarray(s, e)).sort((a, b) => b - a).slice(0, top).reduce((a, b) => a + b, 0) / Math.min(top, n);
    const silentFrac = (silentSum[e] - silentSum[s]) / n;
    const scenesPer10s = ((sceneSum[e] - sceneSum[s]) * 10) / n;
    const maxJump = Math.max(0, ...jump.subarray(s, e));
    const score =
      0.6 * meanZ +
      0.4 * peakZ +
      0.3 * Math.min(1, scenesPer10s / 3) -
      1.5 * silentFrac +
      0.1 * Math.min(1, maxJump / 12) +
      0.05 * centring(z, s, e) +
      bonusAt(s, s + lengthSec);
    scores[s] = score;
    details[s] = { meanZ, peakZ, silentFrac, scenesPer10s, maxJump };
  }
  return { scores, details, width };
}

/** 1 when the window's loud part sits in its middle, 0 when it sits at an edge (or nothing is loud). */
function centring(z, s, e) {
  let weight = 0;
  let moment = 0;
  for (let c = s; c < e; c++) {
    const w = Math.max(0, z[c]);
    weight += w;
    moment += w * (c - s + 0.5);
  }
  if (weight === 0) return 0;
  return 1 - 2 * Math.abs(moment / weight / (e - s) - 0.5);
}

/**
 * Picks up to `count` non-overlapping windows, best first: each pick is the best-scoring window
 * that still leaves room for the windows left to pick. (Maximising the sum instead would happily
 * split the one great moment across two mediocre clips.) Returns the starts in pick order, fewer
 * when the allowed time cannot hold `count` windows.
 */
function pickWindows(scores, width, cells, count) {
  const usable = Float64Array.from(scores);
  const order = [...usable.keys()].filter((s) => usable[s] > -Infinity).sort((a, b) => usable[b] - usable[a] || a - b);
  const chosen = [];
  while (chosen.length < count) {
    const { before, after } = packCounts(usable, width, cells);
    const left = count - chosen.length - 1;
    const capacity = before[cells];
    if (capacity === 0) break;
    const need = Math.min(left, capacity - 1);
    const pick = order.find((s) => usable[s] > -Infinity && before[s] + after[Math.min(cells, s + width)] >= need);
    if (pick === undefined) break;
    chosen.push(pick);
    for (let s = Math.max(0, pick - width + 1); s < Math.min(usable.length, pick + width); s++) usable[s] = -Infinity;
  }
  return chosen;
}

/**
 * How many windows fit before each cell (before[x]: inside [0, x)) and after it (after[x]: inside
 * [x, cells)), packing greedily, which is optimal for windows of one length.
 */
function packCounts(usable, width, cells) {
  const before = new Int32Array(cells + 1);
  const after = new Int32Array(cells + 1);
  for (let x = 1; x <= cells; x++) {
    const s = x - width;
    before[x] = Math.max(before[x - 1], s >= 0 && usable[s] > -Infinity ? before[s] + 1 : 0);
  }
  for (let x = cells - 1; x >= 0; x--) {
    const e = x + width;
    after[x] = Math.max(after[x + 1], x < usable.length && usable[x] > -Infinity && e <= cells ? after[e] + 1 : 0);
  }
  return { before, after };
}

/** Allowed seconds of the analysed range: inside every time section, outside every blocked range. */
function allowedCells(cells, rangeStart, blocked, timeSections) {
  const allowed = new Array(cells).fill(true);
  const mark = (a, b, value) => {
    for (let c = Math.max(0, Math.floor(a - rangeStart)); c < Math.min(cells, Math.ceil(b - rangeStart)); c++) allowed[c] = value;
  };
  if (timeSections.length) {
    allowed.fill(false);
    for (const s of timeSections) mark(s.start, s.end, true);
  }
  for (const b of blocked) mark(b.start, b.end, false);
  return allowed;
}

/** Bonus for windows holding the prompt's words, or its quote when the prompt is quoted. */
function promptBonus(prompt, words, rangeStart) {
  if (!prompt || words.length === 0) return { bonusAt: () => 0, quoteMissing: false };
  const quote = quotedPrompt(prompt);
  if (quote) {
    const hits = findPhrase(words, quote).filter((m) => m.score === 1);
    if (hits.length === 0) return { bonusAt: () => 0, quoteMissing: true, quote };
    return {
      bonusAt: (a, b) => (hits.some((h) => h.start - rangeStart >= a && h.end - rangeStart <= b) ? 10 : 0),
      quoteMissing: false,
    };
  }
  const keys = new Set(normalizeTokens(prompt).filter((t) => t.length >= 4));
  const hitTimes = words.filter((w) => normalizeTokens(w.text).some((t) => keys.has(t))).map((w) => w.start - rangeStart);
  return { bonusAt: (a, b) => 0.4 * Math.min(3, hitTimes.filter((t) => t >= a && t < b).length), quoteMissing: false };
}

/** Moves a window's end back to a pause in its last fifth, so that it does not end mid-sound. */
function snapEndToPause(analysis, start, end, minLength) {
  if (!analysis.blocks) return end;
  const threshold = Math.pow(10, silenceThreshold(medianBlockDb(analysis)) / 10) * 32768 * 32768;
  const earliest = Math.max(start + minLength, end - (end - start) / 5);
  for (let b = Math.floor((end - analysis.start) / BLOCK_SEC) - 1; b >= 0; b--) {
    const t = analysis.start + b * BLOCK_SEC;
    if (t < earliest) break;
    if (analysis.blocks[b] !== undefined && analysis.blocks[b] < threshold) return round3(t + BLOCK_SEC);
  }
  return end;
}

function medianBlockDb(analysis) {
  if (analysis.medianDb === undefined) {
    const sorted = Array.from(analysis.blocks, toDb).sort((a, b) => a - b);
    analysis.medianDb = percentile(sorted, 0.5);
  }
  return analysis.medianDb;
}

/**
 * Cleanup ("short video") mode: the passages of a clip without its long silences. Runs of silence
 * of one second or more are cut out, keeping 0.2 s of air on each side; passages under 0.3 s left
 * between silences (or before the first, after the last) go too. The clip stays one passage when
 * cutting would leave more than 30 passages or less than 5 s in all.
 */
function removeSilences(analysis, start, end) {
  const whole = [{ start, end }];
  if (!analysis.blocks) return whole;
  const threshold = Math.pow(10, silenceThreshold(medianBlockDb(analysis)) / 10) * 32768 * 32768;
  const first = Math.ceil((start - analysis.start) / BLOCK_SEC - 1e-6);
  const last = Math.floor((end - analysis.start) / BLOCK_SEC + 1e-6);
  const silences = [];
  let runStart = -1;
  for (let b = first; b <= last; b++) {
    const quiet = b < last && analysis.blocks[b] !== undefined && analysis.blocks[b] < threshold;
    if (quiet && runStart < 0) runStart = b;
    if (!quiet && runStart >= 0) {
      if ((b - runStart) * BLOCK_SEC >= 1) silences.push({ start: analysis.start + runStart * BLOCK_SEC + 0.2, end: analysis.start + b * BLOCK_SEC - 0.2 });
      runStart = -1;
    }
  }
  const segments = [];
  let cursor = start;
  for (const s of silences) {
    if (s.start > cursor) segments.push({ start: round3(cursor), end: round3(s.start) });
    cursor = Math.max(cursor, s.end);
  }
  if (end > cursor) segments.push({ start: round3(cursor), end: round3(end) });
  // A scrap of air before the first silence or after the last one is dropped with it.
  const kept = segments.filter((s) => s.end - s.start >= 0.3);
  const total = kept.reduce((a, s) => a + s.end - s.start, 0);
  if (kept.length === 0 || kept.length > 30 || total < MIN_CLIP_SEC) return whole;
  return kept;
}

/** A simple reading of the window's sound: loud bursts, sustained energy or a quiet moment. */
function guessEmotion(detail) {
  if (!detail) return undefined;
  if (detail.peakZ >= 2.2 && detail.maxJump >= 12) return 'surprise';
  if (detail.meanZ >= 1.2) return 'hype';
  if (detail.meanZ >= 0.6) return 'joy';
  if (detail.meanZ <= -0.8 && detail.silentFrac < 0.5) return 'moving';
  return undefined;
}

// ---------------------------------------------------------------------------------------------
// Transcript

function emptyTranscript() {
  // Kept under 61 bytes: the core counts a project as transcribed from that size on.
  return { engine: 'none', words: [] };
}

function wordsIn(words, start, end) {
  return words.filter((w) => w.start >= start - 0.05 && w.end <= end + 0.05);
}

/** Clip-time captions of the words kept by the passages. */
function captionsFor(words, segments) {
  const captions = [];
  let offset = 0;
  for (const seg of segments) {
    for (const w of wordsIn(words, seg.start, seg.end)) {
      captions.push({ text: w.text, start: round3(offset + Math.max(0, w.start - seg.start)), end: round3(offset + Math.min(seg.end, w.end) - seg.start) });
    }
    offset += seg.end - seg.start;
  }
  return captions;
}

// Audio read beyond each side of a span, so that the words at its edges are heard whole.
const SPEECH_PAD_SEC = 1;
// Once the spans to hear make up this share of the range, the whole range is heard.
const FULL_PASS_SHARE = 0.6;

/**
 * The recogniser for a language: whisper.cpp when WHISPER_BIN and WHISPER_MODEL_PATH name files;
 * else, for English (or a language not given), pocketsphinx when it is installed; else undefined.
 */
function speechEngine(language) {
  const bin = process.env.WHISPER_BIN;
  const model = process.env.WHISPER_MODEL_PATH;
  if (bin && model && isFile(bin) && isFile(model)) return { kind: 'whisper', bin, model };
  const engine = englishOrUnknown(language) ? findPocketsphinx(findExecutable) : undefined;
  return engine ? { kind: 'pocketsphinx', engine } : undefined;
}

/**
 * Transcribes the range whole: a transcript {engine, language, words}. Without audio, a transcript
 * without words; without a recogniser for the language, one with `unavailable` set; a failed
 * recogniser gives no words.
 */
async function transcribe(ctx, tools, source, probe, range, language) {
  if (!probe.hasAudio) return emptyTranscript();
  const recogniser = speechEngine(language);
  if (!recogniser) {
    log(`no speech recogniser for ${language || 'English'}: the clips have no words`);
    return { ...emptyTranscript(), unavailable: true };
  }
  const words = await hear(ctx, tools, source, probe, recogniser, [range], language, stageReporter('transcribe'), 0);
  if (!words) return emptyTranscript();
  return { ...transcriptOf(recogniser, language), words };
}

function transcriptOf(recogniser, language) {
  return recogniser.kind === 'whisper' ? { engine: 'whisper', language: language || 'auto' } : { engine: 'pocketsphinx', language: 'en' };
}

/**
 * The words of the spans, in source seconds, read with the recogniser: each span's audio is read
 * with `pad` seconds more on each side, and a word is kept in the span holding its middle. With
 * pocketsphinx the spans are heard side by side, each by as many recognisers as its share of the
 * audio earns. Resolves with undefined when the audio or the recogniser fails.
 */
async function hear(ctx, tools, source, probe, recogniser, spans, language, onProgress, pad = SPEECH_PAD_SEC, onSpan = undefined) {
  const total = spansLength(spans);
  if (total <= 0) return [];
  const parallel = clamp(os.availableParallelism(), 1, 8);
  const done = spans.map(() => 0);
  const report = () => onProgress?.(spans.reduce((sum, s, k) => sum + done[k] * (s.end - s.start), 0) / total);
  const padded = (s) => ({ start: Math.max(0, s.start - pad), end: Math.min(probe.duration, s.end + pad) });
  try {
    let words = [];
    if (recogniser.kind === 'whisper') {
      for (const [k, span] of spans.entries()) {
        words.push(...(await transcribeWithWhisper(ctx, tools, source, padded(span), language, recogniser.bin, recogniser.model, (r) => ((done[k] = r), report()))));
      }
    } else {
      const readSpan = async (span, k) => {
        const range = padded(span);
        const extract = await runProcess(tools.ffmpeg, [
          '-nostdin', '-hide_banner', '-nostats', '-ss', secondsArg(range.start), '-t', secondsArg(range.end - range.start), '-i', source,
          '-map', '0:a:0', '-vn', '-ac', '1', '-ar', String(SPEECH_RATE), '-f', 's16le', 'pipe:1',
        ], { collectStdout: true });
        if (extract.code !== 0) throw new Error(`audio extraction failed (${failureDetail(extract)})`);
        const pcm = extract.stdout;
        const samples = new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + (pcm.length - (pcm.length % 2))));
        return transcribeWithPocketsphinx({
          samples,
          offsetSec: range.start,
          engine: recogniser.engine,
          runProcess,
          tempBase: path.join(ctx.media, `.speech-${process.pid}-${k}`),
          parallel: Math.max(1, Math.round((parallel * (span.end - span.start)) / total)),
          onProgress: (r) => ((done[k] = r), report()),
        });
      };
      // At most as many spans at once as there are recognisers to run.
      const queue = spans.map((span, k) => [span, k]);
      const results = [];
      const worker = async () => {
        for (let item = queue.shift(); item; item = queue.shift()) {
          const heard = await readSpan(...item);
          results.push(...heard);
          onSpan?.(item[0], heard);
        }
      };
      await Promise.all(Array.from({ length: Math.min(parallel, spans.length) }, worker));
      words = results;
    }
    return joinWords([], words, spans);
  } catch (err) {
    if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
    log(`transcription skipped: ${err.message}`);
    return undefined;
  }
}

/**
 * Hears the parts of `wanted` that the transcript does not cover yet, adds their words and saves the
 * transcript; when they would be most of `range`, the whole of it is heard. A transcript without
 * "covered" holds every word of its range already. Returns whether the transcript changed.
 */
async function coverTranscript(ctx, { tools, source, probe, language }, transcript, wanted, range, onProgress, { onSpans, onSpan } = {}) {
  if (!Array.isArray(transcript.covered) || !probe.hasAudio) return false;
  const recogniser = speechEngine(language);
  if (!recogniser) return false;
  let missing = missingSpans(transcript.covered, wanted.map((s) => ({ start: Math.max(range.start, s.start), end: Math.min(range.end, s.end) })));
  if (missing.length === 0) return false;
  const rest = missingSpans(transcript.covered, [range]);
  if (spansLength(missing) >= FULL_PASS_SHARE * spansLength(rest)) missing = rest;
  const began = Date.now();
  onSpans?.(missing);
  const words = await hear(ctx, tools, source, probe, recogniser, missing, language, onProgress, SPEECH_PAD_SEC, onSpan);
  if (!words) return false;
  Object.assign(transcript, transcriptOf(recogniser, language));
  transcript.words = joinWords(transcript.words, words, missing);
  transcript.covered = mergeSpans([...transcript.covered, ...missing]);
  if (missingSpans(transcript.covered, [range], 0.05).length === 0) delete transcript.covered;
  log(`heard ${round3(spansLength(missing))} s of speech in ${missing.length} part(s) in ${round3((Date.now() - began) / 1000)} s`);
  saveTranscript(ctx, transcript);
  return true;
}

async function transcribeWithWhisper(ctx, tools, source, range, language, bin, model, onProgress) {
  const base = path.join(ctx.media, `.whisper-${process.pid}`);
  const wav = `${base}.wav`;
  try {
    const extract = await runProcess(tools.ffmpeg, [
      '-nostdin', '-hide_banner', '-nostats', '-y', '-ss', secondsArg(range.start), '-t', secondsArg(range.end - range.start), '-i', source,
      '-map', '0:a:0', '-ac', '1', '-ar', '16000', '-c:a', 'pcm_s16le', wav,
    ]);
    if (extract.code !== 0) throw new Error(`audio extraction failed (${failureDetail(extract)})`);
    const threads = String(clamp(Math.floor(os.availableParallelism() / 2), 1, 8));
    const args = ['-m', model, '-f', wav, '-oj', '-of', base, '-ml', '1', '-sow', '-pp', '-t', threads, '-l', language || 'auto'];
    const result = await runProcess(bin, args, {
      onStderrLine: (line) => {
        const m = /progress\s*=\s*(\d+)%/.exec(line);
        if (m) onProgress?.(Number(m[1]) / 100);
      },
    });
    if (result.code !== 0) throw new Error(`recogniser failed (${failureDetail(result)})`);
    return parseWhisperWords(readJsonFile(`${base}.json`), range.start);
  } finally {
    fs.rmSync(wav, { force: true });
    fs.rmSync(`${base}.json`, { force: true });
  }
}

function parseWhisperWords(output, offsetSec) {
  const segments = Array.isArray(output?.transcription) ? output.transcription : [];
  const words = [];
  for (const seg of segments) {
    const text = String(seg?.text ?? '').trim();
    const from = Number(seg?.offsets?.from);
    const to = Number(seg?.offsets?.to);
    if (!text || /^[[(].*[\])]$/.test(text) || !Number.isFinite(from) || !Number.isFinite(to)) continue;
    words.push({ start: round3(offsetSec + from / 1000), end: round3(offsetSec + Math.max(from, to) / 1000), text });
  }
  return words;
}

/**
 * The project's transcript {engine, language, words, covered?} with its usable words, or undefined.
 * "covered" (the spans heard, when not the whole range) is kept beside it in transcript-heard.json, so
 * that transcript.json keeps its form: a transcript without words stays under the size from which the
 * core counts the project as transcribed.
 */
function readTranscript(ctx) {
  const doc = readJsonFile(ctx.transcriptFile);
  if (!isObject(doc) || !Array.isArray(doc.words)) return undefined;
  doc.words = doc.words.filter((w) => isObject(w) && typeof w.text === 'string' && isFiniteNumber(w.start) && isFiniteNumber(w.end));
  const heard = readJsonFile(ctx.heardFile);
  if (isObject(heard) && Array.isArray(heard.covered)) doc.covered = heard.covered.filter((s) => isObject(s) && isFiniteNumber(s.start) && isFiniteNumber(s.end));
  return doc;
}

/** Saves the transcript, and beside it the spans it covers (removed once it covers its whole range). */
function saveTranscript(ctx, { covered, ...transcript }) {
  if (covered) writeJsonAtomic(ctx.heardFile, { covered });
  writeFileAtomic(ctx.transcriptFile, JSON.stringify(transcript));
  if (!covered) fs.rmSync(ctx.heardFile, { force: true });
}

// ---------------------------------------------------------------------------------------------
// Phrase search

/**
 * Finds a phrase in transcript words. Matching is on word tokens, without case or accents: a
 * window of as many tokens as the query scores the share of tokens equal at their place. Exact
 * matches score 1; near ones (at least 60 %, queries of two tokens or more) are kept too.
 */
function findPhrase(words, query) {
  const q = normalizeTokens(query);
  if (q.length === 0) return [];
  const tokens = [];
  words.forEach((w, index) => {
    for (const t of normalizeTokens(w.text)) tokens.push({ t, index });
  });
  const candidates = [];
  for (let i = 0; i + q.length <= tokens.length; i++) {
    let same = 0;
    for (let j = 0; j < q.length; j++) if (tokens[i + j].t === q[j]) same++;
    const score = same / q.length;
    if (score === 1 || (q.length >= 2 && score >= 0.6)) candidates.push({ i, score });
  }
  candidates.sort((a, b) => b.score - a.score || a.i - b.i);
  const taken = [];
  for (const c of candidates) {
    if (taken.some((t) => Math.abs(t.i - c.i) < q.length)) continue;
    taken.push(c);
    if (taken.length >= 20) break;
  }
  return taken.map(({ i, score }) => {
    const first = tokens[i].index;
    const last = tokens[i + q.length - 1].index;
    const span = words.slice(first, last + 1);
    return { start: span[0].start, end: span.at(-1).end, text: span.map((w) => w.text.trim()).join(' '), score: Math.round(score * 100) / 100 };
  });
}

// ---------------------------------------------------------------------------------------------
// Rendering

/** The centre 9:16 crop of the source picture, in pixels; anchorX moves it sideways (0..1). */
function computeCrop(probe, anchorX = 0.5) {
  const even = (x) => Math.max(2, Math.floor(x / 2) * 2);
  const { width: W, height: H } = probe;
  const pixelRatio = 9 / 16 / probe.sar;
  if (W / H > pixelRatio) {
    const w = Math.min(even(H * pixelRatio), even(W));
    const x = clamp(Math.round(anchorX * W - w / 2), 0, W - w);
    return { x, y: 0, w, h: even(H) };
  }
  const h = Math.min(even(W / pixelRatio), even(H));
  return { x: 0, y: Math.round((H - h) / 2), w: even(W), h };
}

function videoChain(crop, size, fps) {
  const parts = [];
  if (fps > 60) parts.push('fps=60');
  parts.push(
    `crop=${crop.w}:${crop.h}:${crop.x}:${crop.y}`,
    `scale=${size.width}:${size.height}:force_original_aspect_ratio=decrease:force_divisible_by=2`,
    `pad=${size.width}:${size.height}:(ow-iw)/2:(oh-ih)/2:color=black`,
    'setsar=1',
    'format=yuv420p',
  );
  return parts.join(',');
}

/**
 * ffmpeg arguments of one clip: the passages (source seconds) cut, joined, cropped and encoded.
 * Several passages are joined with trim/concat; each audio passage gets 20 ms fades against clicks.
 */
function renderArguments({ source, probe, segments, crop, out, quality, volume = 1 }) {
  const t0 = segments[0].start;
  const span = segments.at(-1).end - t0;
  const args = ['-nostdin', '-hide_banner', '-nostats', '-y', '-ss', secondsArg(t0), '-t', secondsArg(span), '-i', source];
  const audio = probe.hasAudio;
  const vchain = videoChain(crop, quality, probe.fps);
  const achain = ['aresample=48000', volume !== 1 ? `volume=${volume.toFixed(3)}` : null].filter(Boolean).join(',');
  if (segments.length === 1) {
    args.push('-map', '0:v:0', '-vf', vchain);
    if (audio) args.push('-map', '0:a:0', '-af', achain);
  } else {
    const graph = [];
    const inputs = [];
    segments.forEach((seg, k) => {
      const a = secondsArg(seg.start - t0);
      const b = secondsArg(seg.end - t0);
      const len = seg.end - seg.start;
      graph.push(`[0:v:0]trim=start=${a}:end=${b},setpts=PTS-STARTPTS[v${k}]`);
      inputs.push(`[v${k}]`);
      if (audio) {
        const fadeOut = Math.max(0, len - 0.02).toFixed(3);
        graph.push(`[0:a:0]atrim=start=${a}:end=${b},asetpts=PTS-STARTPTS,afade=t=in:d=0.02,afade=t=out:st=${fadeOut}:d=0.02[a${k}]`);
        inputs.push(`[a${k}]`);
      }
    });
    graph.push(`${inputs.join('')}concat=n=${segments.length}:v=1:a=${audio ? 1 : 0}[vc]${audio ? '[ac]' : ''}`);
    graph.push(`[vc]${vchain}[vout]`);
    if (audio) graph.push(`[ac]${achain}[aout]`);
    args.push('-filter_complex', graph.join(';'), '-map', '[vout]');
    if (audio) args.push('-map', '[aout]');
  }
  args.push('-c:v', 'libx264', '-preset', quality.preset, '-crf', String(quality.crf), '-pix_fmt', 'yuv420p');
  if (audio) args.push('-c:a', 'aac', '-b:a', quality.audioBitrate, '-ac', '2');
  args.push('-sn', '-dn', '-map_metadata', '-1', '-map_chapters', '-1', '-movflags', '+faststart', '-progress', 'pipe:1', '-f', 'mp4', out);
  return args;
}

/**
 * Watches a child's error output for a full disk. ffmpeg may still exit with 0 when it could not write
 * the end of its file, leaving a cut-off one: its message is what tells.
 */
function diskWatch() {
  const watch = { full: false, line: '' };
  watch.onStderrLine = (line) => {
    if (watch.full || !/No space left on device/i.test(line)) return;
    watch.full = true;
    watch.line = line.trim();
  };
  return watch;
}

/** The code a failed clip is reported with: a full disk is named as such. */
const clipFailureCode = (err) => (err.code === 'ffmpeg_missing' || err.code === 'disk_full' ? err.code : err.code === 'ENOSPC' ? 'disk_full' : 'render_failed');

/**
 * Encodes one clip into `out` through a temporary file, so that a failed encode leaves any earlier
 * file in place. Progress (0..1) goes to onProgress.
 */
async function renderClip(tools, encode, out, onProgress) {
  const tmp = `${out}.${process.pid}.part`;
  tempFiles.add(tmp);
  const duration = encode.drawn ? encode.drawn.duration : encode.segments.reduce((a, s) => a + s.end - s.start, 0);
  try {
    const disk = diskWatch();
    const args = encode.drawn ? encode.drawn.args(tmp) : renderArguments({ ...encode, out: tmp });
    const result = await runProcess(tools.ffmpeg, args, {
      onStdoutLine: (line) => {
        const m = /^out_time_us=(\d+)/.exec(line);
        if (m) onProgress(clamp(Number(m[1]) / 1e6 / duration, 0, 1));
      },
      onStderrLine: disk.onStderrLine,
    });
    if (disk.full) throw new PipelineError('disk_full', `the clip could not be written: ${disk.line}`);
    if (result.code !== 0) throw new PipelineError('render_failed', `ffmpeg could not encode the clip (${failureDetail(result)})`);
    if (!(fs.statSync(tmp).size > 0)) throw new PipelineError('render_failed', 'ffmpeg wrote an empty clip');
    fs.renameSync(tmp, out);
  } finally {
    fs.rmSync(tmp, { force: true });
    tempFiles.delete(tmp);
  }
  return round3(duration);
}

const THUMB_WIDTH = 360;

async function makeThumbnail(tools, video, duration, out) {
  const tmp = `${out}.${process.pid}.part.jpg`;
  tempFiles.add(tmp);
  try {
    // The picture is shown on a clip card: at the card's size it costs a tenth of a full frame to draw.
    const args = ['-nostdin', '-hide_banner', '-nostats', '-y', '-ss', secondsArg(duration / 2), '-i', video, '-frames:v', '1',
      '-vf', `scale='min(iw,${THUMB_WIDTH})':-2`, '-q:v', '3', '-update', '1', tmp];
    const disk = diskWatch();
    const result = await runProcess(tools.ffmpeg, args, { onStderrLine: disk.onStderrLine });
    if (disk.full) throw new PipelineError('disk_full', `the thumbnail could not be written: ${disk.line}`);
    if (result.code !== 0 || !isFile(tmp)) throw new PipelineError('render_failed', `the thumbnail could not be made (${failureDetail(result)})`);
    fs.renameSync(tmp, out);
  } finally {
    fs.rmSync(tmp, { force: true });
    tempFiles.delete(tmp);
  }
}

// ---------------------------------------------------------------------------------------------
// Drawing the draft: captions, titles, framing and sound, as the clip editor's live preview shows them

function transcriptLanguage(ctx) {
  const doc = readJsonFile(ctx.transcriptFile);
  return isObject(doc) && typeof doc.language === 'string' && doc.language !== 'auto' ? doc.language : undefined;
}

/** The language of a clip's captions: its own subtitle language, the job's, the spoken one. */
function captionLanguage(ctx, job, clip) {
  return clip?.subtitleLanguage ?? job.options?.subtitleLanguage ?? job.options?.language ?? transcriptLanguage(ctx) ?? 'fr';
}

/** The subtitle settings the composer sent with the job (the "--launch" option's subtitles). */
function jobSubtitles(settings) {
  const checked = launchSubtitles(settings?.launch?.subtitles);
  if (!checked.ok) log('the subtitle settings of the job are not acceptable: the style alone is used');
  return checked.subtitles;
}

/** The live base of a clip: what its captions, framing and look start from, for preview and export alike. */
function clipLiveBase(ctx, job, probe, words, clip, cut) {
  return liveBaseOf({
    words,
    cut,
    language: captionLanguage(ctx, job, clip),
    captionStyle: clipCaptionStyle(clip?.captionStyle) ?? job.options?.style,
    look: jobSubtitles(job.options),
    // Where the framing put the picture (the median of the face it followed), else the centre.
    anchorX: isObject(clip?.anchor) && isFiniteNumber(clip.anchor.x) ? clip.anchor.x : 0.5,
    sourceRatio: (probe.width * probe.sar) / probe.height,
  });
}

/**
 * What renderClip encodes for a draft on a live base. Draft members that cannot be drawn are named in
 * a "not_drawn" notice and left out; the rest is drawn.
 */
function drawnEncode(ctx, { source, probe, liveBase, draft, soundFile = soundFinder(null), follow }) {
  const size = outputSize(probe);
  const drawn = prepareExport({
    source,
    probe,
    liveBase,
    draft,
    size,
    follow,
    quality: OUTPUT,
    soundFile,
    tempFile: (suffix) => mediaTempFile(ctx, 'captions', suffix),
    cleanup: (dir) => tempFiles.add(dir),
  });
  if (!drawn) throw new PipelineError('edit_invalid', 'the draft keeps no passage');
  if (drawn.undrawn.length) {
    log(`not drawn: ${drawn.undrawn.join(', ')}`);
    emit({ type: 'notice', code: 'not_drawn', members: drawn.undrawn });
  }
  if (drawn.fontsMissing) {
    log('the caption fonts were not found: captions use the system fonts');
    emit({ type: 'notice', code: 'fonts_missing' });
  }
  return { drawn, size };
}

/** A temporary file of the media folder, removed when the run ends. */
function mediaTempFile(ctx, name, suffix) {
  const file = path.join(ctx.media, `${name}.${process.pid}.${randomBytes(4).toString('hex')}${suffix}`);
  tempFiles.add(file);
  return file;
}

function releaseEncode(encode) {
  const file = encode?.drawn?.captions;
  if (!file) return;
  fs.rmSync(file, { force: true });
  tempFiles.delete(file);
}

// ---------------------------------------------------------------------------------------------
// library.json: JSON that keeps what it does not know, sorted writing, and the shared lock

/** A number whose text would change if it went through a JavaScript number (1.0, 1e2, -0, big ints). */
class RawNumber {
  constructor(text) {
    this.text = text;
  }
  valueOf() {
    return Number(this.text);
  }
}

const numberValue = (v) => (v instanceof RawNumber ? Number(v.text) : v);

/** Parses JSON text; numbers keep their exact text when a JavaScript number would not. */
function parseJsonKeepingNumbers(text) {
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
  const STRING = /"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/y;
  const fail = () => {
    throw new SyntaxError(`invalid JSON at offset ${i}`);
  };
  const space = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
  };
  const match = (re) => {
    re.lastIndex = i;
    const m = re.exec(text);
    if (!m) fail();
    i += m[0].length;
    return m[0];
  };
  const literal = (word, value) => {
    if (!text.startsWith(word, i)) fail();
    i += word.length;
    return value;
  };
  const value = (depth) => {
    if (depth > 512) fail();
    space();
    const c = text[i];
    if (c === '{') {
      i++;
      const obj = {};
      space();
      if (text[i] === '}') return i++, obj;
      for (;;) {
        space();
        if (text[i] !== '"') fail();
        const key = JSON.parse(match(STRING));
        space();
        if (text[i++] !== ':') fail();
        Object.defineProperty(obj, key, { value: value(depth + 1), enumerable: true, writable: true, configurable: true });
        space();
        if (text[i] === ',') i++;
        else if (text[i] === '}') return i++, obj;
        else fail();
      }
    }
    if (c === '[') {
      i++;
      const arr = [];
      space();
      if (text[i] === ']') return i++, arr;
      for (;;) {
        arr.push(value(depth + 1));
        space();
        if (text[i] === ',') i++;
        else if (text[i] === ']') return i++, arr;
        else fail();
      }
    }
    if (c === '"') return JSON.parse(match(STRING));
    if (c === 't') return literal('true', true);
    if (c === 'f') return literal('false', false);
    if (c === 'n') return literal('null', null);
    const raw = match(NUMBER);
    const n = Number(raw);
    return String(n) === raw ? n : new RawNumber(raw);
  };
  const result = value(0);
  space();
  if (i !== text.length) fail();
  return result;
}

function compareBytes(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

/** Two-space indented JSON with the keys of every object in ascending byte order, no final newline. */
function serializeSorted(value, indent = '') {
  if (value instanceof RawNumber) return value.text;
  if (value === null || typeof value !== 'object') {
    if (typeof value === 'number' && !Number.isFinite(value)) return 'null';
    return JSON.stringify(value) ?? 'null';
  }
  const inner = `${indent}  `;
  if (Array.isArray(value)) {
    if (value.length === 0) return '[]';
    return `[\n${value.map((v) => inner + serializeSorted(v, inner)).join(',\n')}\n${indent}]`;
  }
  const keys = Object.keys(value).filter((k) => value[k] !== undefined).sort(compareBytes);
  if (keys.length === 0) return '{}';
  return `{\n${keys.map((k) => `${inner}${JSON.stringify(k)}: ${serializeSorted(value[k], inner)}`).join(',\n')}\n${indent}}`;
}

/**
 * Opens library.json.lock, the file the program and this script lock. Earlier versions used an empty
 * folder of that name as the lock: it is removed and the file takes its place.
 */
function openLockFile(lockFile) {
  for (let attempt = 0; ; attempt++) {
    try {
      return fs.openSync(lockFile, fs.constants.O_RDWR | fs.constants.O_CREAT | fs.constants.O_NOCTTY, 0o600);
    } catch (err) {
      if (err.code !== 'EISDIR' || attempt >= 2) throw err;
    }
    try {
      fs.rmdirSync(lockFile);
      log('replaced the lock folder of an earlier version');
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
  }
}

/** A tool of the system (util-linux) from its own folders: the PATH given to the script may not name them. */
function systemTool(name) {
  return ['/usr/bin', '/bin'].map((dir) => path.join(dir, name)).find((file) => fs.existsSync(file)) ?? name;
}

/**
 * Takes the library lock: an exclusive flock on library.json.lock. Node has no flock of its own, so
 * util-linux's flock(1) takes it on this process's descriptor, handed to it as its fd 3, and exits: the
 * lock belongs to the open file that this process keeps, and the kernel releases it when the
 * descriptor is closed or this process ends, however it ends. The descriptor is close-on-exec, so
 * ffmpeg and the other children never hold it. Busy: waits up to 10 s. Resolves with the descriptor.
 */
async function acquireLock(lockFile) {
  const fd = openLockFile(lockFile);
  try {
    const ended = await new Promise((resolve, reject) => {
      // setpriv (util-linux too) makes a flock still waiting die with this process.
      const args = ['--pdeathsig', 'KILL', systemTool('flock'), '--exclusive', '--wait', String(LOCK_TIMEOUT_SEC), '3'];
      const child = spawn(systemTool('setpriv'), args, { stdio: ['ignore', 'ignore', 'pipe', fd] });
      let stderr = '';
      child.stderr.on('data', (chunk) => (stderr += chunk));
      child.on('error', reject);
      child.on('close', (code, signal) => resolve({ code, signal, stderr: stderr.trim() }));
    });
    if (ended.code === 0) return fd;
    if (ended.code === 1) throw new Error(`the library lock stayed busy for ${LOCK_TIMEOUT_SEC} s`);
    throw new Error(`flock ended with ${ended.signal ?? `code ${ended.code}`}${ended.stderr ? `: ${ended.stderr}` : ''}`);
  } catch (err) {
    fs.closeSync(fd);
    throw err;
  }
}

/** Closing this process's only descriptor of the lock file releases the lock. */
function releaseLock(fd) {
  fs.closeSync(fd);
}

function readLibraryDocument(file) {
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch (err) {
    if (err.code === 'ENOENT') return { projects: [], schemaVersion: 1 };
    throw err;
  }
  const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  const doc = parseJsonKeepingNumbers(text);
  if (!isObject(doc)) throw new Error('library.json is not a JSON object');
  if (doc.projects === undefined) doc.projects = [];
  if (!Array.isArray(doc.projects)) throw new Error('library.json has a "projects" member that is not an array');
  return doc;
}

let libraryTail = Promise.resolve();

/**
 * One read-modify-write of library.json under the lock. `mutate(doc)` changes the document in
 * place (returning false to skip the write). Updates of this process run one after another;
 * after a cancellation only updates marked afterCancel still run. Failures are noted on stderr:
 * an unreadable library is never replaced.
 */
function updateLibrary(dataDir, mutate, { afterCancel = false } = {}) {
  const run = async () => {
    if (cancel.requested && !afterCancel) return false;
    fs.mkdirSync(dataDir, { recursive: true });
    const lock = await acquireLock(path.join(dataDir, 'library.json.lock'));
    try {
      const file = path.join(dataDir, 'library.json');
      const doc = readLibraryDocument(file);
      if (mutate(doc) === false) return false;
      writeFileAtomic(file, serializeSorted(doc));
      return true;
    } finally {
      releaseLock(lock);
    }
  };
  const done = libraryTail.then(run, run);
  libraryTail = done.catch(() => {});
  return done.catch((err) => {
    log(`library.json not updated: ${err.message}`);
    return false;
  });
}

function findEntry(doc, id) {
  return doc.projects.find((e) => isObject(e) && e.id === id);
}

/** Changes the project's entry (creating it when missing) and stamps updatedAt. */
function changeEntry(ctx, change, { create = false, afterCancel = false } = {}) {
  return updateLibrary(
    ctx.dataDir,
    (doc) => {
      let entry = findEntry(doc, ctx.id);
      if (!entry && !create) return false;
      if (!entry) {
        entry = { id: ctx.id, clips: [], createdAt: nowIso() };
        doc.projects.push(entry);
      }
      if (!Array.isArray(entry.clips)) entry.clips = [];
      if (change(entry) === false) return false;
      entry.updatedAt = nowIso();
      return true;
    },
    { afterCancel },
  );
}

/** Entry changes of a clip job, which (re)creates its entry when it is missing. */
const changeJobEntry = (ctx, change, options = {}) => changeEntry(ctx, change, { ...options, create: true });

function putLibraryClip(entry, clip) {
  const existing = entry.clips.find((c) => isObject(c) && numberValue(c.index) === clip.index);
  if (existing) Object.assign(existing, dropUndefined(clip));
  else entry.clips.push(dropUndefined(clip));
}

// ---------------------------------------------------------------------------------------------
// Project files

function projectContext(id) {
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

/** Partial encodes (name.<pid>.part…) of runs that were killed outright. */
function removeOrphanedParts(media) {
  for (const name of fs.readdirSync(media)) {
    const m = /\.(\d+)\.part(\.jpg)?$/.exec(name);
    if (!m || Number(m[1]) === process.pid || processAlive(Number(m[1]))) continue;
    fs.rmSync(path.join(media, name), { force: true });
    log(`removed ${name}, left by an interrupted run`);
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

function readJob(ctx) {
  const job = readJsonFile(ctx.jobFile);
  return isObject(job) ? job : undefined;
}

function saveJob(ctx, job) {
  job.updatedAt = nowIso();
  writeJsonAtomic(ctx.jobFile, job);
}

function libraryClipOf(clip, status) {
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

function doneClipSummary(clip) {
  return { index: clip.index, output: clip.output, thumbnail: clip.thumbnail, title: clip.title, startSec: clip.startSec, endSec: clip.endSec, duration: clip.duration };
}

/** The clip description read by the clip editor, and its plan file. */
function writeClipFiles(ctx, job, clip, words, extra = {}) {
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

// ---------------------------------------------------------------------------------------------
// Clip job: settings

/** The job's settings: from the command line for a new job, from job.json to continue one. */
function jobSettings(opts, previous) {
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

function clipLengthSeconds(setting) {
  return typeof setting === 'string' ? LENGTH_KEYS[setting] ?? LENGTH_KEYS.auto : setting;
}

/** The part of the source to cut from: --from/--to clamped to where the source has picture and sound. */
function jobRange(settings, probe) {
  const last = probe.usableEnd ?? probe.duration;
  const start = clamp(settings.from ?? 0, 0, last);
  const end = clamp(settings.to ?? last, 0, last);
  if (end - start < 1) {
    throw new PipelineError(settings.passage ? 'passage_invalid' : 'range_invalid', `the asked part (${settings.from ?? 0} to ${settings.to ?? 'end'} s) lies outside the ${round3(probe.duration)} s source`);
  }
  return { start, end };
}

/**
 * Sections of --launch: {from, to} are clip numbers (to null: up to the last clip) carrying
 * per-clip settings such as subtitleLanguage; sections with numeric startSec/endSec are time
 * ranges that limit where clips are taken. maxClips is informative: --clips decides the count.
 */
function launchSections(settings) {
  const sections = Array.isArray(settings.launch?.sections) ? settings.launch.sections.filter(isObject) : [];
  const time = sections
    .filter((s) => isFiniteNumber(s.startSec) && isFiniteNumber(s.endSec) && s.endSec > s.startSec)
    .map((s) => ({ start: s.startSec, end: s.endSec }));
  const forClip = (index) => sections.find((s) => isFiniteNumber(s.from) && index >= s.from && (s.to == null || (isFiniteNumber(s.to) && index <= s.to)));
  return { time, forClip };
}

function freeTimeLeft(range, taken, lengthSec) {
  const sorted = [...taken].sort((a, b) => a.start - b.start);
  let cursor = range.start;
  for (const t of sorted) {
    if (t.start - cursor >= lengthSec) return true;
    cursor = Math.max(cursor, t.end);
  }
  return range.end - cursor >= lengthSec;
}

// ---------------------------------------------------------------------------------------------
// Clip job: run

/** The clip job: a new project, --resume or --more. */
async function runClipJob(opts) {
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

  fs.mkdirSync(ctx.media, { recursive: true });
  removeOrphanedParts(ctx.media);
  cancel.hooks.push(() => markCancelled(run));
  await openEntry(run, previous, continuing);
  try {
    emitStage('prepare', 0);
    const tools = resolveTools();
    run.tools = tools;
    const probe = await probeSource(tools, source);
    run.probe = probe;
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
    // The analysis of sound and picture runs while the speech is transcribed.
    if (!settings.passage && !(opts.resume && job.clips.length > 0)) run.analysis = startAnalysis(run);
    run.words = await obtainTranscript(run, continuing);
    const targets = await planClips(run);
    saveJob(ctx, job);
    await renderAll(run, targets);
    return await finishJob(run, targets);
  } catch (err) {
    if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
    await stopMaking(run);
    await closeEntryAfterError(run);
    if (run.job) {
      run.job.status = 'failed';
      saveJob(ctx, run.job);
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
  // Moments are chosen here (not kept from a plan being resumed), and their speech heard then.
  const choosing = !settings.passage && !settings.cleanup && !(run.opts.resume && run.job.clips.length > 0);
  emitStage('transcribe', 0);
  const previous = continuing ? readTranscript(ctx) : undefined;
  if (previous) {
    run.transcript = previous;
    run.hearsLater = choosing && Array.isArray(previous.covered);
    if (!run.hearsLater) emitStage('transcribe', 1);
    return previous.words;
  }
  const recogniser = probe.hasAudio ? speechEngine(lang) : undefined;
  if (recogniser?.kind === 'pocketsphinx' && choosing && !settings.prompt) {
    run.transcript = { ...transcriptOf(recogniser, lang), words: [], covered: [] };
    run.hearsLater = true;
    return [];
  }
  const { unavailable, ...transcript } = await transcribe(ctx, run.tools, run.source, probe, run.range, lang);
  saveTranscript(ctx, transcript);
  if (unavailable) emit({ type: 'notice', code: 'speech_unavailable', language: lang ?? null });
  if (transcript.engine !== 'none' && transcript.words.length === 0) emit({ type: 'notice', code: 'no_speech' });
  run.transcript = transcript;
  emitStage('transcribe', 1);
  return transcript.words;
}

// Share of the transcription step's progress taken by the analysis when the speech is heard after it.
const HEARING_FROM = 0.2;

/**
 * Hears the speech around chosen moments, where their bounds may move to pauses (the spans of
 * boundsReach), as the rest of the transcription step.
 */
async function hearMoments(run, spans, early) {
  const { transcript } = run;
  const first = transcript.covered.length === 0;
  const report = stageReporter('transcribe');
  // Clips made while the rest is heard read the transcript's language.
  if (early && first) saveTranscript(run.ctx, transcript);
  const changed = await coverTranscript(run.ctx, { tools: run.tools, source: run.source, probe: run.probe, language: run.settings.language }, transcript, spans, run.range, (r) => report(HEARING_FROM + (1 - HEARING_FROM) * r), early);
  if (!changed && first) saveTranscript(run.ctx, transcript);
  if (first && spans.length && transcript.words.length === 0) emit({ type: 'notice', code: 'no_speech' });
  run.words = transcript.words;
  emitStage('transcribe', 1);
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

async function highestLibraryIndex(ctx) {
  let highest = 0;
  await updateLibrary(ctx.dataDir, (doc) => {
    const entry = findEntry(doc, ctx.id);
    for (const c of Array.isArray(entry?.clips) ? entry.clips : []) {
      const n = numberValue(isObject(c) ? c.index : undefined);
      if (Number.isInteger(n)) highest = Math.max(highest, n);
    }
    return false;
  });
  return highest;
}

/** Analyses the range and chooses up to `count` new moments, avoiding `taken` ranges. */
async function chooseMoments(run, count, taken) {
  const { settings, range } = run;
  const firstIndex = Math.max(0, ...taken.map((t) => t.index ?? 0), await highestLibraryIndex(run.ctx)) + 1;
  const room = Math.max(0, MAX_CLIP_INDEX - firstIndex + 1);
  const wanted = Math.min(count, room);
  const lengthSec = Math.min(clipLengthSeconds(settings.clipLength), range.end - range.start);
  const sections = launchSections(settings);
  const createdAt = nowIso();
  run.faceSearches ??= new Map();
  const clipOf = (m, k, words) => {
    const index = firstIndex + k;
    if (m.faces) run.faceSearches.set(index, m.faces);
    const segWords = wordsIn(words, m.start, m.end);
    return {
      index,
      startSec: round3(m.start),
      endSec: round3(m.end),
      segments: m.segments,
      score: round3(m.score),
      emotion: m.emotion,
      title: clipTitle(segWords, m.start, m.end, path.parse(run.source).name),
      subtitleLanguage: sections.forClip(index)?.subtitleLanguage,
      output: run.ctx.clipVideo(index),
      thumbnail: run.ctx.clipThumb(index),
      createdAt,
      expiresAt: new Date(Date.parse(createdAt) + CLIP_TTL_MS).toISOString(),
      status: 'queued',
    };
  };
  // A moment placed while the rest of the speech is heard is made at once (its rank among the
  // moments, best first, is known before it is placed: placing keeps their order in time).
  const begin = (m, words, ranked) => {
    const k = ranked.indexOf(m);
    m.clip = clipOf(m, k, words);
    startClip(run, m.clip, k, ranked.length, words);
  };
  let moments;
  if (settings.passage) {
    moments = [{ start: range.start, end: range.end, score: 0 }];
    run.processedSeconds += range.end - range.start;
  } else {
    moments = await analyseAndPick(run, wanted, lengthSec, taken, begin);
  }
  if (moments.length < count) {
    // Why fewer: the other moments did not stand out, or the (free) time holds no more clips.
    const reason = run.droppedDull > 0 ? 'few_moments' : 'no_room';
    emit({ type: 'notice', code: 'fewer_clips', requested: count, planned: moments.length, reason });
  }
  return moments.map((m, k) => m.clip ?? clipOf(m, k, run.words));
}

/** {min, target, max} seconds of a clip for the length setting, within the analysed range. */
function clipLengthBounds(setting, rangeLength) {
  const target = clipLengthSeconds(setting);
  const [min, max] = typeof setting === 'string' ? LENGTH_SPANS[setting] ?? LENGTH_SPANS.auto : [Math.max(MIN_CLIP_SEC, 0.5 * target), target];
  const cap = (x) => Math.min(x, rangeLength);
  return { min: cap(min), target: cap(target), max: cap(max) };
}

/** Starts the analysis of the job's range; its progress is kept for whoever waits for it. */
function startAnalysis(run) {
  const state = { ratio: 0, listener: undefined };
  state.promise = analyseRange(run.tools, run.source, run.probe, run.range, (r) => {
    state.ratio = r;
    state.listener?.(r);
  });
  state.promise.catch(() => {}); // awaited later; a failure is handled there
  return state;
}

/** The analysis of the job's range, started earlier or now, reporting its progress meanwhile. */
async function awaitAnalysis(run, onProgress) {
  const state = run.analysis ?? startAnalysis(run);
  run.analysis = undefined;
  state.listener = onProgress;
  onProgress(state.ratio);
  const analysis = await state.promise;
  if (analysis.damaged) {
    log(`the source is damaged: it can be read up to ${round3(analysis.readableEnd)} s`);
    if (analysis.readableEnd - analysis.start < 1) throw new PipelineError('source_damaged', 'the source is damaged: nothing of the asked part can be read');
    emit({ type: 'notice', code: 'source_damaged' });
    run.range.end = Math.min(run.range.end, analysis.readableEnd);
    analysis.length = run.range.end - analysis.start;
    run.damaged = true;
  }
  return analysis;
}

async function analyseAndPick(run, count, lengthSec, taken, begin) {
  const { range, settings } = run;
  // Without words yet, the analysis is the first part of the transcription step.
  const report = stageReporter(run.hearsLater ? 'transcribe' : 'select');
  const analysis = await awaitAnalysis(run, (r) => report((run.hearsLater ? HEARING_FROM : 0.9) * r));
  lengthSec = Math.min(lengthSec, range.end - range.start);
  run.processedSeconds += analysis.length;
  if (settings.cleanup) {
    // A clean-up keeps the whole video (or part), without its long silences, whatever the length.
    const segments = removeSilences(analysis, range.start, range.end);
    return [{ start: range.start, end: range.end, segments: segments.length > 1 ? segments : undefined, score: 0 }];
  }
  const features = secondFeatures(analysis);
  const sections = launchSections(settings);
  const allowed = allowedCells(features.cells, range.start, taken, sections.time);
  const bonus = promptBonus(settings.prompt, run.words, range.start);
  if (bonus.quoteMissing) emit({ type: 'notice', code: 'quote_not_found', query: bonus.quote });
  const { scores, details, width } = scoreWindows(features, lengthSec, allowed, bonus.bonusAt);
  const picked = pickWindows(scores, width, features.cells, count);
  // Beyond the best one, a moment is kept only when it scores at least as well as the video's
  // ordinary run: a ceiling of clips is not filled with the dull parts.
  const floor = standOutFloor(scores);
  const starts = picked.filter((s, k) => k === 0 || scores[s] >= floor - 1e-9);
  run.droppedDull = picked.length - starts.length;
  const length = clipLengthBounds(settings.clipLength, range.end - range.start);
  const moments = starts.map((s) => ({ start: range.start + s, end: Math.min(range.end, range.start + s + lengthSec), score: scores[s], emotion: guessEmotion(details[s]) }));
  const limits = (m) => freeSpanAround(allowed, range, m.start, length.max);
  const reaches = moments.map((m) => boundsReach(m, length, limits(m)));
  // Faces are looked for wherever the moments may end up while their speech is heard.
  for (const [k, m] of moments.entries()) {
    const span = { start: Math.max(range.start, reaches[k].start), end: Math.min(range.end, reaches[k].end) };
    m.faces = { span, samples: findFaces(run, span) };
    m.faces.samples.catch(() => {}); // awaited when the clip is framed
  }
  const ranked = [...moments].sort((a, b) => b.score - a.score || a.start - b.start);
  const early = run.hearsLater && begin ? beginWhileHearing(run, moments, length, limits, (m, words) => begin(m, words, ranked)) : undefined;
  if (run.hearsLater) {
    await hearMoments(run, reaches, early);
    emitStage('select', 0);
  }
  const words = run.words;
  const spoken = words.length > 0;
  const points = spoken
    ? pausesInHeard(words, run.transcript?.covered, range)
    : pausesFromLoudness(analysis.blocks, BLOCK_SEC, analysis.start, silenceMeanSquare(analysis));
  if (early?.placed.size) {
    // Some moments were placed while the rest was heard: the others are placed now, in time order.
    const ordered = [...moments].sort((a, b) => a.start - b.start);
    for (const [k, m] of ordered.entries()) if (!early.placed.has(m)) snapMoment(m, ordered[k + 1], k > 0 ? ordered[k - 1].end : -Infinity, points, length, limits);
  } else if (points.length) snapToPauses(moments, points, length, limits);
  else {
    const minLength = Math.min(lengthSec, Math.max(MIN_CLIP_SEC, 0.8 * lengthSec));
    for (const m of moments) m.end = snapEndToPause(analysis, m.start, m.end, minLength);
  }
  return moments.sort((a, b) => b.score - a.score || a.start - b.start);
}

/**
 * Places moments while their speech is heard, so that a clip is made as soon as its own bounds are
 * known: the options of coverTranscript that follow the spans heard. Moments are placed exactly as
 * snapToPauses places them once everything is heard: in time order, or on their own when the one
 * before cannot reach them (placingOrder); a moment is placed once every span its window touches,
 * and every span whose audio reaches into one of those, is heard, and once the pauses heard so far
 * are not empty (without a pause anywhere, the silences of the loudness decide). Each placed moment
 * goes to `begin` with the words heard so far. Only a job that has heard nothing yet does so; the
 * state's `placed` tells analyseAndPick which moments are placed already.
 */
function beginWhileHearing(run, moments, length, limits, begin) {
  const { transcript, range } = run;
  if (transcript.covered.length !== 0) return undefined;
  const { ordered, windows, alone } = placingOrder(moments, length, limits);
  const state = { placed: new Set(), spans: [], heard: [], words: [] };
  const air = 2 * SPEECH_PAD_SEC + 0.1; // a span's audio is read beyond it: its words may land in a span this near
  const near = (a, b, gap) => a.start < b.end + gap && b.start < a.end + gap;
  const complete = (part) => state.heard.includes(part) && state.spans.every((s) => !near(s, part, air) || state.heard.includes(s));
  state.onSpans = (spans) => {
    state.spans = spans;
    // Spans that cover the whole range are taken as one (the transcript then has no parts).
    if (missingSpans(spans, [range], 0.05).length === 0) state.spans = [];
  };
  state.onSpan = (span, words) => {
    if (!state.spans.includes(span)) return;
    state.heard.push(span);
    state.words.push(...words);
    const joined = joinWords(transcript.words, state.words, state.spans);
    const points = state.spans.filter(complete).flatMap((part) => pausesInHeard(joined, [part], range));
    if (points.length === 0) return;
    for (const [k, m] of ordered.entries()) {
      if (state.placed.has(m) || !(alone[k] || state.placed.has(ordered[k - 1]))) continue;
      if (!state.spans.every((part) => !near(part, windows[k], 0.01) || complete(part))) continue;
      snapMoment(m, ordered[k + 1], k > 0 && state.placed.has(ordered[k - 1]) ? ordered[k - 1].end : -Infinity, points, length, limits);
      state.placed.add(m);
      begin(m, joined);
    }
  };
  return state;
}

/**
 * The pauses of the heard words. When only parts of the range were heard, the edges of each part are
 * not pauses (speech may go on beyond them): only the gaps between its words count.
 */
function pausesInHeard(words, covered, range) {
  if (!Array.isArray(covered)) return pausesFromWords(words, range.start, range.end);
  const points = [];
  for (const part of mergeSpans(covered)) {
    const found = pausesFromWords(wordsIn(words, part.start, part.end), part.start, part.end);
    if (found.length && part.start > range.start + 0.05) found.shift();
    if (found.length && part.end < range.end - 0.05) found.pop();
    points.push(...found);
  }
  return points;
}

/**
 * The allowed span around a moment starting at `start`: a few seconds back, and on as far as a
 * clip of `max` seconds starting a few seconds later may go.
 */
function freeSpanAround(allowed, range, start, max) {
  const reach = 3;
  const cell = Math.floor(start - range.start + 1e-6);
  let lo = cell;
  while (lo > 0 && lo > cell - reach && allowed[lo - 1]) lo--;
  let hi = cell;
  while (hi < allowed.length && hi < cell + Math.ceil(max) + reach && allowed[hi]) hi++;
  return { lo: range.start + lo, hi: Math.min(range.end, range.start + hi) };
}

function silenceMeanSquare(analysis) {
  return analysis.blocks ? Math.pow(10, silenceThreshold(medianBlockDb(analysis)) / 10) * 32768 * 32768 : 0;
}

function clipTitle(words, start, end, sourceTitle) {
  const text = words.map((w) => w.text.trim()).join(' ').replace(/\s+/g, ' ').trim();
  if (text) {
    const cut = text.length > 60 ? `${text.slice(0, 60).replace(/\s+\S*$/, '')}…` : text;
    return cut.charAt(0).toUpperCase() + cut.slice(1);
  }
  return `${sourceTitle} · ${mmss(start)}–${mmss(end)}`;
}

/** Encodes at once: a few, each encoder having threads of its own. */
const ENCODES_AT_ONCE = clamp(Math.floor(os.availableParallelism() / 2), 1, 4);

/**
 * Makes the clips, a few side by side (each is framed and encoded as soon as a place is free); a
 * failed clip is reported and the others go on. What each clip says and records comes out in the
 * clips' order, each clip's whole before the next one's.
 */
async function renderAll(run, targets) {
  const making = targets.map((clip, k) => run.started?.get(clip) ?? startClip(run, clip, k, targets.length, run.words));
  for (const made of making) {
    await made.box.drain();
    await made.done;
  }
  emitStage('render', 1);
}

/** Starts making a clip when a place is free: {box, done}, the clip's outbox and its end. */
function startClip(run, clip, k, count, words) {
  run.encodeSlots ??= { free: ENCODES_AT_ONCE, waiting: [] };
  run.started ??= new Map();
  run.making ??= [];
  run.making.push(clip);
  const slots = run.encodeSlots;
  const box = new Outbox();
  const done = outboxes.run(box, async () => {
    if (slots.free > 0) slots.free--;
    else await new Promise((resolve) => slots.waiting.push(resolve));
    try {
      await makeClip(run, clip, k, count, words);
    } finally {
      const next = slots.waiting.shift();
      if (next) next();
      else slots.free++;
      box.close();
    }
  });
  done.catch(() => {}); // awaited in its turn
  const made = { box, done };
  run.started.set(clip, made);
  return made;
}

/** Frames, encodes and records one clip; a failure is reported as the clip's own. */
async function makeClip(run, clip, k, count, words) {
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
    const path = clip.crop?.path;
    const follow = followExpression(path, run.probe);
    const encode = drawnEncode(ctx, { source: run.source, probe: run.probe, liveBase, draft: firstDraft(segments, liveBase.look), follow });
    clip.size = encode.size;
    try {
      clip.duration = await renderClip(run.tools, encode, clip.output, (r) => report((k + r) / count));
    } finally {
      releaseEncode(encode);
    }
    await makeThumbnail(run.tools, clip.output, clip.duration, clip.thumbnail);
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

/** The crop's left edge along a face's path (clip seconds) for planArguments, or undefined without one. */
function followExpression(points, probe) {
  if (!Array.isArray(points) || !points.length) return undefined;
  return (cropWidth, offset) => cropXExpression(points, probe.width, cropWidth, offset);
}

/**
 * Starts looking for faces in a span of the source (face finder over frames decoded by ffmpeg): a
 * promise of the samples [{t, faces}] in source seconds, or of undefined when the picture needs no
 * sideways crop, the face finder is missing (said once) or fails.
 */
function findFaces(run, span) {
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
  const search = (async () => {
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
    const decoding = runProcess(tools.ffmpeg, [
      '-nostdin', '-hide_banner', '-nostats', '-ss', secondsArg(span.start), '-t', secondsArg(span.end - span.start), '-i', run.source,
      '-map', '0:v:0', '-vf', `fps=${FACE_FPS},scale=${size.width}:${size.height},format=gray`, '-f', 'rawvideo', 'pipe:1',
    ], { onStdoutData: (chunk) => finderChild.stdin.write(chunk) });
    const decoded = await decoding.finally(() => finderChild.stdin.end());
    const found = await finding;
    if (decoded.code !== 0 || found.code !== 0) throw new Error(`face finding failed (${failureDetail(decoded.code !== 0 ? decoded : found)})`);
    return parseFaceLines(lines).map((sample) => ({ ...sample, t: span.start + sample.t }));
  })();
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
async function followFaces(run, clip, earlier) {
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

/** The files of clips encoded before their turn to be recorded came: not kept when the job stops. */
function removeUnrecorded(run) {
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
async function stopMaking(run) {
  if (!run.started) return;
  childrenRefused = true;
  killChildren();
  await Promise.allSettled([...run.started.values()].map((made) => made.done));
  removeUnrecorded(run);
}

/** Cancellation of a clip job: the entry and its unfinished clips become "cancelled". */
async function markCancelled(run) {
  removeUnrecorded(run);
  await changeEntry(
    run.ctx,
    (entry) => {
      if (entry.status === 'queued' || entry.status === 'rendering') entry.status = 'cancelled';
      for (const clip of entry.clips) if (isObject(clip) && (clip.status === 'queued' || clip.status === 'rendering')) clip.status = 'cancelled';
    },
    { afterCancel: true },
  );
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

// ---------------------------------------------------------------------------------------------
// Re-export of an edited clip and edit preview

/**
 * The passages of an edit, in source seconds. The edit file holds the clip editor's request
 * {startSec, endSec, captions?, layers, sfx, subtitles, titles?, anchor?, draft}; the passages come
 * from draft.segments when present, else from startSec/endSec. A bare draft ({segments: ...}) is
 * accepted too. Returns undefined when the edit names no cut.
 */
function editPassages(edit) {
  const fromList = (list) =>
    Array.isArray(list) && list.length > 0 ? list.map((s) => ({ start: s?.start ?? s?.startSec, end: s?.end ?? s?.endSec })) : undefined;
  if (!isObject(edit)) return undefined;
  return (
    fromList(edit.draft?.segments) ??
    fromList(edit.segments) ??
    (isFiniteNumber(edit.startSec) && isFiniteNumber(edit.endSec) ? [{ start: edit.startSec, end: edit.endSec }] : undefined)
  );
}

function checkPassages(passages, duration) {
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

function readClipDescription(ctx, index) {
  const desc = readJsonFile(ctx.clipDesc(index));
  if (!isObject(desc) || !isFiniteNumber(desc.startSec) || !isFiniteNumber(desc.endSec)) {
    throw new PipelineError('edit_unavailable', `clip ${index} of project ${ctx.id} has no description`);
  }
  return desc;
}

function storedPassages(desc) {
  if (Array.isArray(desc.segments) && desc.segments.length > 0) return desc.segments.map((s) => ({ start: s.startSec, end: s.endSec }));
  return [{ start: desc.startSec, end: desc.endSec }];
}

function editSource(opts, job, desc) {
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

function editVolume(edit) {
  const v = edit.draft?.originalVolume ?? edit.originalVolume;
  return isFiniteNumber(v) ? clamp(v, 0, 2) : 1;
}

/** The part of the source a job's transcript is of: the job's range, else the whole source. */
function heardRange(job, probe) {
  const range = isObject(job.range) ? job.range : {};
  return isFiniteNumber(range.startSec) && isFiniteNumber(range.endSec) ? { start: range.startSec, end: range.endSec } : { start: 0, end: probe.duration };
}

/**
 * The project's transcript words, with `span` heard first when the job heard only around its clips.
 * A failure to hear leaves the words there are.
 */
async function wordsAround(ctx, job, { tools, source, probe }, span) {
  const transcript = readTranscript(ctx);
  if (!transcript) return [];
  if (Array.isArray(transcript.covered)) {
    const range = heardRange(job, probe);
    try {
      await coverTranscript(ctx, { tools, source, probe, language: job.options?.language }, transcript, [span], range);
    } catch (err) {
      if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
      log(`the speech around the clip could not be heard: ${err.message}`);
    }
  }
  return transcript.words;
}

/**
 * Re-export (--edit N --edit-file PATH): clip N is drawn again from the edit's draft (passages,
 * framing, captions, titles, sound; the sounds the request names in `files` fetched first) over the
 * same output path, and the draft is kept in the clip description for the editor. The project's
 * status is left as it was; the clip is "rendering" while it is encoded and "done" again afterwards
 * (also after a failure or a cancellation, since its earlier file stays).
 */
async function runEdit(opts) {
  const began = Date.now();
  const ctx = projectContext(opts.project);
  const index = opts.editIndex;
  const edit = readEditFile(opts.editFile);
  const desc = readClipDescription(ctx, index);
  const job = readJob(ctx) ?? {};
  const source = editSource(opts, job, desc);
  const output = typeof desc.output === 'string' && desc.output ? desc.output : ctx.clipVideo(index);
  const thumbnail = typeof desc.thumbnail === 'string' && desc.thumbnail ? desc.thumbnail : ctx.clipThumb(index);
  const restore = () => changeEntry(ctx, (entry) => putClipStatus(entry, index, 'done'), { afterCancel: true });
  cancel.hooks.push(restore);

  emitStage('prepare', 0);
  const tools = resolveTools();
  const probe = await probeSource(tools, source);
  const segments = checkPassages(editPassages(edit), probe.duration);
  emitStage('prepare', 1);
  const words = await wordsAround(ctx, job, { tools, source, probe }, { start: segments[0].start, end: segments.at(-1).end });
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
    duration = await renderClip(tools, encode, output, report);
    await makeThumbnail(tools, output, duration, thumbnail);
  } catch (err) {
    if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
    await restore();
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
async function runPreview(opts) {
  const ctx = projectContext(opts.project);
  const index = opts.editIndex;
  const desc = readClipDescription(ctx, index);
  const fileEdit = readJsonFile(opts.editFile);
  const draft = readJsonFile(ctx.clipDraft(index));
  const edit = editPassages(fileEdit) ? fileEdit : isObject(draft) && editPassages(draft) ? { draft } : { segments: storedPassages(desc).map((s) => ({ start: s.start, end: s.end })) };
  const job = readJob(ctx) ?? {};
  const source = editSource(opts, job, desc);
  const tools = resolveTools();
  const probe = await probeSource(tools, source);
  const segments = checkPassages(editPassages(edit), probe.duration);
  const stored = storedPassages(desc);
  const from = Math.max(0, Math.min(segments[0].start, stored[0].start) - PROXY_MARGIN_SEC);
  const to = Math.min(probe.duration, Math.max(segments.at(-1).end, stored.at(-1).end) + PROXY_MARGIN_SEC);
  const proxyHeight = Math.min(PREVIEW.height, Math.floor(probe.height / 2) * 2);
  const proxyWidth = Math.max(2, Math.round((proxyHeight * probe.width * probe.sar) / probe.height / 2) * 2);
  const video = ctx.previewVideo(index);
  const tmp = `${video}.${process.pid}.part`;
  tempFiles.add(tmp);
  // The words of the time the editor lets the clip take are heard while the proxy is made.
  const hearing = wordsAround(ctx, job, { tools, source, probe }, { start: from, end: to });
  hearing.catch(() => {});
  try {
    const result = await runProcess(tools.ffmpeg, proxyArguments({ source, probe, start: from, end: to, width: proxyWidth, height: proxyHeight, out: tmp }));
    if (result.code !== 0 || !isFile(tmp)) throw new PipelineError('render_failed', `ffmpeg could not make the preview (${failureDetail(result)})`);
    fs.renameSync(tmp, video);
  } finally {
    fs.rmSync(tmp, { force: true });
    tempFiles.delete(tmp);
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

// ---------------------------------------------------------------------------------------------
// Phrase search mode

/**
 * --find-quote prints one JSON object on one line:
 *   ok        true when the search ran (false for a bad project id, query or data folder)
 *   found     true when the phrase itself was found (a match of score 1)
 *   query     the query as given
 *   matches   [{start, end, text, score, clipIndex?}], best first: times in source seconds, the
 *             transcript's own words, score 0..1 (share of the query's words found in place; exact
 *             matches 1, near ones from 0.6), clipIndex when the match lies inside a made clip
 *   words     number of words in the transcript
 *   code      "no_transcript" when the project has no transcribed words; with ok false:
 *             "invalid_project", "invalid_query" or "bad_argument"
 *   message   with ok false: what was wrong
 * The core adds "source". Matching ignores case, accents and punctuation.
 */
async function runFindQuote(opts) {
  const query = String(opts.query ?? '');
  const answer = { ok: true, found: false, query, matches: [], words: 0 };
  if (!isValidId(opts.project)) return print({ ...answer, ok: false, code: 'invalid_project', message: 'the project id is not valid' });
  if (!normalizeTokens(query).length) return print({ ...answer, ok: false, code: 'invalid_query', message: 'the query holds no word' });
  const ctx = projectContext(opts.project);
  const words = (await completeTranscript(ctx)) ?? [];
  if (words.length === 0) return print({ ...answer, code: 'no_transcript' });
  const clips = (readJob(ctx)?.clips ?? []).filter((c) => c.status === 'done');
  const matches = findPhrase(words, query).map((m) => {
    const clip = clips.find((c) => m.start >= c.startSec - 0.05 && m.end <= c.endSec + 0.05);
    return clip ? { ...m, clipIndex: clip.index } : m;
  });
  return print({ ...answer, found: matches.some((m) => m.score === 1), matches, words: words.length });
}

/**
 * The project's transcript words, the whole job range heard first when the job heard only around its
 * clips (once: the transcript is saved whole). Without its source or a recogniser, the words it has.
 */
async function completeTranscript(ctx) {
  const transcript = readTranscript(ctx);
  if (!transcript || !Array.isArray(transcript.covered)) return transcript?.words;
  const job = readJob(ctx);
  if (!isObject(job) || typeof job.source !== 'string' || !isFile(job.source)) return transcript.words;
  try {
    const tools = resolveTools();
    const probe = await probeSource(tools, job.source);
    const range = heardRange(job, probe);
    await coverTranscript(ctx, { tools, source: job.source, probe, language: job.options?.language }, transcript, [range], range);
  } catch (err) {
    log(`the rest of the speech could not be heard: ${err.message}`);
  }
  return transcript.words;
}

function print(answer) {
  process.stdout.write(`${JSON.stringify(answer)}\n`);
  return EXIT_OK;
}

// ---------------------------------------------------------------------------------------------
// Cancellation and start

/**
 * SIGTERM or SIGINT: the running ffmpeg is killed and waited for, each mode's hook puts the
 * library right (a clip job: entry and unfinished clips "cancelled"; a re-export: the clip back to
 * "done"), and the process exits with 130 without printing anything more. A second signal exits
 * at once. The core reads code 130 as a cancelled job.
 */
function installSignalHandlers() {
  const onSignal = (signal) => {
    if (cancel.requested) {
      killChildren();
      process.exit(EXIT_CANCELLED);
    }
    cancel.requested = true;
    log(`${signal}: cancelling`);
    const force = setTimeout(() => process.exit(EXIT_CANCELLED), 15_000);
    (async () => {
      killChildren();
      await waitForChildren(3000);
      for (const hook of cancel.hooks) {
        try {
          await hook();
        } catch (err) {
          log(`cancellation step failed: ${err.message}`);
        }
      }
      clearTimeout(force);
      process.exit(EXIT_CANCELLED);
    })();
  };
  process.on('SIGTERM', () => onSignal('SIGTERM'));
  process.on('SIGINT', () => onSignal('SIGINT'));
  process.on('exit', () => {
    killChildren();
    removeTempFiles();
  });
}

function startCancellingOnBrokenOutput() {
  process.stdout.on('error', (err) => {
    if (stdoutBroken) return;
    stdoutBroken = true;
    log(`standard output failed (${err.code}): the job is cancelled`);
    process.emit('SIGTERM', 'SIGTERM');
  });
}

async function main(argv) {
  let opts;
  try {
    opts = readOptions(splitArguments(argv));
  } catch (err) {
    if (!(err instanceof PipelineError)) throw err;
    log(err.message);
    if (argv.includes('--find-quote')) print({ ok: false, found: false, query: argv[argv.indexOf('--find-quote') + 1] ?? '', matches: [], code: 'bad_argument', message: err.message });
    else emit({ type: 'error', code: err.code, message: err.message });
    return err.exitCode;
  }
  if (opts.mode === 'find-quote') {
    try {
      return await runFindQuote(opts);
    } catch (err) {
      return print({ ok: false, found: false, query: opts.query, matches: [], code: err.code ?? 'error', message: err.message });
    }
  }
  installSignalHandlers();
  startCancellingOnBrokenOutput();
  try {
    if (opts.mode === 'preview') return await runPreview(opts);
    if (opts.mode === 'edit') return await runEdit(opts);
    return await runClipJob(opts);
  } catch (err) {
    if (err instanceof CancelledError || cancel.requested) return new Promise(() => {}); // the signal handler exits
    const known = err instanceof PipelineError;
    if (!known) log(err.stack ?? String(err));
    // A file the pipeline writes itself (library, job, transcript) that finds the disk full.
    const code = known ? err.code : err.code === 'ENOSPC' ? 'disk_full' : 'internal';
    emit({ type: 'error', code, message: err.message });
    return known ? err.exitCode : EXIT_FAILED;
  }
}

main(process.argv.slice(2)).then(
  (code) => process.exit(code),
  (err) => {
    log(err.stack ?? String(err));
    process.exit(EXIT_FAILED);
  },
);

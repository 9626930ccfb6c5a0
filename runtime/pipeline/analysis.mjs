// Analysis of the source: loudness every 100 ms from the audio stream alone, and scene changes from the
// key frames only (encoders put one at each cut), in two light passes run side by side; and what the
// loudness tells: the second-by-second features, silences and pauses.

import os from 'node:os';
import { failureDetail, removeTempFile, runProcess } from './children.mjs';
import { MIN_CLIP_SEC } from './options.mjs';
import { log } from './output.mjs';
import { seekValue, SOUND_ON_TIME, soundInput } from './probe.mjs';
import { SPEECH_RATE } from './speech.mjs';
import { clamp, round3, secondsArg } from './util.mjs';

const ANALYSIS_RATE = 8000; // samples per second of the mono loudness track

export const BLOCK_SEC = 0.1; // loudness resolution
const MAX_PASSAGES = 30; // the most passages a clean-up cuts a clip into

const BLOCK_SAMPLES = ANALYSIS_RATE * BLOCK_SEC;

export const DAMAGE_SIGNS = /partial file|corrupt input packet|corrupt decoded frame|error while decoding|Invalid data found when processing input|moov atom not found|truncated/i;

/**
 * The time of a frame from one of showinfo's lines, in seconds from the point seeked to, or undefined for
 * another line; its "config" line gives the time base, kept in `state`. The time is the frame's pts in that
 * base: showinfo's own pts_time keeps six digits (1083.33 for 1083.3333), short of a frame's place past a
 * thousand seconds, and a seek to such a time lands on the key frame before.
 */
export function keyFrameTime(line, state) {
  if (!line.includes('Parsed_showinfo')) return undefined;
  const base = /config in time_base:\s*(\d+)\/(\d+)/.exec(line);
  if (base) {
    state.timeBase = Number(base[1]) / Number(base[2]);
    return undefined;
  }
  const shown = /\bpts:\s*(-?\d+)\s+pts_time:\s*(-?[\d.e+-]+)/.exec(line);
  if (!shown) return undefined;
  return state.timeBase > 0 ? Number(shown[1]) * state.timeBase : Number(shown[2]);
}

/**
 * Returns {start, length, blocks: Float64Array mean-square per 100 ms (null without audio),
 * scenes: number[] scene-change times relative to start, keys: key frame times in source seconds,
 * readableEnd, damaged, speech}. A failed pass gives empty data for its part: the windows are then scored
 * equally and rendering decides.
 * `damaged` is set when the source ends before its stated length or holds broken packets;
 * readableEnd is then the source time up to which it could be read.
 * The key frames are read in pieces side by side on `cores` cores (those of the machine by default).
 * With `speechFile`, the audio pass also writes the range's sound there as the speech recognisers read
 * it (SPEECH_RATE, mono, 16-bit): `speech` is then {file, start, end}, the file's first sample being at
 * `start` seconds, so that the moments' speech is read from it instead of being decoded again.
 */
export async function analyseRange(tools, source, probe, range, onProgress, { speechFile, cores = os.availableParallelism() } = {}) {
  const length = range.end - range.start;
  const head = ['-nostdin', '-hide_banner', '-nostats', '-progress', 'pipe:2'];
  const seek = (from, to) => ['-ss', seekValue(probe, from), '-t', secondsArg(to - from)];
  const done = { audio: probe.hasAudio ? 0 : 1, video: 0 };
  const report = () => onProgress(clamp((done.audio + done.video) / 2, 0, 1));
  let damaged = false;
  // A pass's error lines tell damage; its progress lines, the seconds it has read.
  const watch = (onSeconds) => (line) => {
    if (DAMAGE_SIGNS.test(line)) damaged = true;
    const time = /^out_time_us=(\d+)/.exec(line);
    if (time) {
      onSeconds(Number(time[1]) / 1e6);
      report();
    }
  };

  const blocks = [];
  const meter = { sum: 0, count: 0, carry: null };
  const keepSpeech = probe.hasAudio && speechFile !== undefined;
  const sound = ['-map', soundInput(probe), '-vn', '-af', SOUND_ON_TIME, '-ac', '1'];
  const speechOutput = keepSpeech ? ['-y', ...sound, '-ar', String(SPEECH_RATE), '-f', 's16le', speechFile] : [];
  const audioPass = probe.hasAudio
    ? runProcess(tools.ffmpeg, [...head, ...seek(range.start, range.end), '-i', source, ...sound, '-ar', String(ANALYSIS_RATE), '-f', 's16le', 'pipe:1', ...speechOutput], {
        onStdoutData: (chunk) => accumulateLoudness(chunk, meter, blocks),
        onStderrLine: watch((seconds) => (done.audio = Math.max(done.audio, clamp(seconds / length, 0, 1)))),
      })
    : Promise.resolve({ code: 0 });
  // Key frames as tiny grey pictures: a cut is a key frame far from the one before it. One decoding
  // thread: with only key frames to decode, the decoder's frame threads wait on each other for every
  // frame (a 20-minute 720p source: 3.1 s with a thread per core, 1.5 s with one; 4K and 1080p with a key
  // frame a second: faster too), and the pictures are the same. A long range is read in pieces side by
  // side where the cores allow; each piece gives the key frames from its start to the next one's.
  const pieces = keyFramePieces(range, cores);
  const seen = pieces.map(() => ({ times: [], pictures: [], seconds: 0 }));
  const videoPasses = pieces.map((piece, k) => {
    const progress = watch((seconds) => {
      seen[k].seconds = clamp(seconds, 0, piece.end - piece.start);
      done.video = seen.reduce((sum, p) => sum + p.seconds, 0) / length;
    });
    return runProcess(tools.ffmpeg, [
      ...head, '-threads', '1', '-skip_frame', 'nokey', ...seek(piece.start, piece.end), '-i', source, '-map', '0:v:0', '-an',
      '-vf', `scale=${KEY_THUMB.width}:${KEY_THUMB.height},format=gray,showinfo`, '-fps_mode', 'passthrough', '-f', 'rawvideo', 'pipe:1',
    ], {
      onStdoutData: (chunk) => seen[k].pictures.push(chunk),
      onStderrLine: (line) => {
        progress(line);
        const time = keyFrameTime(line, seen[k]);
        if (time !== undefined) seen[k].times.push(piece.start - range.start + time);
      },
    });
  });
  const [audio, ...videos] = await Promise.all([audioPass, ...videoPasses]);
  // The key frames are those of the pieces read up to the first that failed (a source that breaks off
  // fails the pieces past the break); the pass fails with its first piece.
  const failed = videos.findIndex((v) => v.code !== 0);
  const read = failed < 0 ? seen : seen.slice(0, failed);
  const video = failed === 0 ? videos[0] : { code: 0 };
  if (failed > 0) log(`key frames read up to ${round3(pieces[failed].start)} s (${failureDetail(videos[failed])})`);
  const keyTimes = read.flatMap((piece) => piece.times);
  const thumbs = new KeyFrameDiffer();
  for (const piece of read) for (const chunk of piece.pictures) thumbs.add(chunk);
  const scenes = thumbs.cuts().map((k) => keyTimes[k]).filter((t) => t !== undefined);
  if (meter.count > 0) blocks.push(meter.sum / meter.count);
  done.audio = done.video = 1;
  report();
  const heard = probe.hasAudio && audio.code === 0 ? blocks.length * BLOCK_SEC : length;
  if (probe.hasAudio && heard < length - 1.5) damaged = true;
  log(`analysed ${round3(length)} s: ${blocks.length} loudness blocks, ${scenes.length} scene change(s)${scenes.length ? ` at ${scenes.map(round3).join(', ')} s` : ''}`);
  if (audio.code !== 0) log(`loudness could not be measured (${failureDetail(audio)}): moments are picked without it`);
  if (video.code !== 0) log(`scene changes could not be found (${failureDetail(video)})`);
  const speech = keepSpeech && audio.code === 0 ? { file: speechFile, start: range.start, end: range.end } : undefined;
  if (keepSpeech && !speech) removeTempFile(speechFile);
  return {
    start: range.start,
    length,
    blocks: probe.hasAudio && audio.code === 0 ? Float64Array.from(blocks) : null,
    scenes: video.code === 0 ? scenes : [],
    keys: video.code === 0 ? keyTimes.map((t) => range.start + t) : [],
    damaged: damaged || (audio.code !== 0 && video.code !== 0),
    readableEnd: range.start + Math.min(length, heard),
    speech,
  };
}

const KEY_THUMB = { width: 32, height: 18 };

// The key frames of a range are read in pieces of at least this length, up to one for every four cores: the
// pass reads the whole file (some 1.5 s for 20 minutes of 720p), while the recognisers started beside it
// load their model.
const KEY_PIECE_MIN_SEC = 300;

/** The pieces a range's key frames are read in, side by side: [{start, end}], in order. */
export function keyFramePieces(range, cores) {
  const length = range.end - range.start;
  const count = clamp(Math.floor(length / KEY_PIECE_MIN_SEC), 1, Math.max(1, Math.floor(cores / 4)));
  return Array.from({ length: count }, (_, k) => ({
    start: range.start + (k * length) / count,
    end: k === count - 1 ? range.end : range.start + ((k + 1) * length) / count,
  }));
}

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
export function secondFeatures(analysis) {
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

/** Moves a window's end back to a pause in its last fifth, so that it does not end mid-sound. */
export function snapEndToPause(analysis, start, end, minLength) {
  if (!analysis.blocks) return end;
  const threshold = silenceMeanSquare(analysis);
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
 * of one second or more are cut out, keeping 0.2 s of air on each side, at the ends as well as
 * inside; passages under 0.3 s left between silences (or before the first, after the last) go too.
 * A single passage is a passage like any other: the silence around it goes. Beyond 30 passages the
 * shortest inner silences are kept, joining their neighbours; when less than 5 s of sound is left,
 * the passage is widened around it to 5 s. Silence throughout (or no sound track) keeps it all.
 */
export function removeSilences(analysis, start, end) {
  const whole = [{ start, end }];
  if (!analysis.blocks) return whole;
  const threshold = silenceMeanSquare(analysis);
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
  let segments = [];
  let cursor = start;
  for (const s of silences) {
    if (s.start > cursor) segments.push({ start: cursor, end: s.start });
    cursor = Math.max(cursor, s.end);
  }
  if (end > cursor) segments.push({ start: cursor, end });
  // A scrap of air before the first silence or after the last one is dropped with it.
  segments = segments.filter((s) => s.end - s.start >= 0.3);
  if (segments.length === 0) return whole;
  while (segments.length > MAX_PASSAGES) {
    let k = 1;
    for (let i = 2; i < segments.length; i++) if (segments[i].start - segments[i - 1].end < segments[k].start - segments[k - 1].end) k = i;
    segments.splice(k - 1, 2, { start: segments[k - 1].start, end: segments[k].end });
  }
  const total = segments.reduce((a, s) => a + s.end - s.start, 0);
  if (total < MIN_CLIP_SEC) {
    // Too little sound for a clip: one passage around it, as long as a clip must be.
    const middle = (segments[0].start + segments.at(-1).end) / 2;
    const from = clamp(middle - MIN_CLIP_SEC / 2, start, Math.max(start, end - MIN_CLIP_SEC));
    return [{ start: round3(from), end: round3(Math.min(end, from + MIN_CLIP_SEC)) }];
  }
  return segments.map((s) => ({ start: round3(s.start), end: round3(s.end) }));
}

/** The mean square of a 100-ms block below which it is silent (0 without a sound track). */
export function silenceMeanSquare(analysis) {
  return analysis.blocks ? Math.pow(10, silenceThreshold(medianBlockDb(analysis)) / 10) * 32768 * 32768 : 0;
}

// The most a steady sound's 100-ms loudness may vary (dB) to be taken for a tone or a hum. Speech rises
// and falls from syllable to syllable and stops between phrases, by far more than this.
const STEADY_DB = 3;

/**
 * Whether the loudness of a span (source seconds) says it holds no speech: every block of it silent, or
 * none silent and all within STEADY_DB of each other. False when the analysis has no loudness or knows
 * less than a second of the span.
 */
export function soundsWithoutSpeech(analysis, span) {
  if (!analysis?.blocks) return false;
  const first = Math.max(0, Math.floor((span.start - analysis.start) / BLOCK_SEC));
  const last = Math.min(analysis.blocks.length, Math.ceil((span.end - analysis.start) / BLOCK_SEC));
  if (last - first < 1 / BLOCK_SEC) return false;
  const silence = silenceMeanSquare(analysis);
  let silent = 0;
  let low = Infinity;
  let high = -Infinity;
  for (let b = first; b < last; b++) {
    if (analysis.blocks[b] < silence) silent++;
    const db = toDb(analysis.blocks[b]);
    low = Math.min(low, db);
    high = Math.max(high, db);
  }
  return silent === last - first || (silent === 0 && high - low < STEADY_DB);
}

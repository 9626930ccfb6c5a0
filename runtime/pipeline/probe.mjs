// The tools (ffmpeg and ffprobe) and the source probe: duration, picture size after rotation, frame rate,
// whether the picture is interlaced and whether it has sound.

import fs from 'node:fs';
import path from 'node:path';
import { failureDetail, findExecutable, runProcess } from './children.mjs';
import { PipelineError } from './errors.mjs';
import { MAX_SOURCE_SEC } from './options.mjs';
import { isFile, round3 } from './util.mjs';

/** ffmpeg from FFMPEG_PATH when that file exists, else from PATH; ffprobe beside it, else from PATH. */
export function resolveTools() {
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

// Containers without an index of their key frames (MPEG-TS, MPEG-PS, bare streams): a seek lands on a
// packet, and the picture starts at the key frame after it. Seeking such a source SEEK_LEAD_SEC early
// covers the key frame spacing of common encoders (x264's default of 250 frames is 10 s at 25 fps).
const UNINDEXED_FORMATS = /^(mpegts|mpeg|mpegvideo|h264|hevc)$/;
const SEEK_LEAD_SEC = 20;

// The source's sound from the point seeked to, silence filling where it has none: a sound track that starts
// after the picture (common in recordings and broadcasts) or breaks off for a while keeps its place beside
// the picture, instead of being moved up by the length of the gap. For every reading of the sound.
export const SOUND_ON_TIME = 'aresample=async=1:first_pts=0';

// Field orders of an interlaced picture (top or bottom field first, coded and shown); a progressive picture
// says "progressive", and many files say nothing.
const INTERLACED_FIELD_ORDERS = new Set(['tt', 'bb', 'tb', 'bt']);

// A sound track whose loudest moment over its first SILENCE_SCAN_SEC stays below SILENT_DB is taken for
// silent (a spare or muted track: encoded digital silence measures some -90 dB).
const SILENCE_SCAN_SEC = 600;
const SILENT_DB = -60;

/**
 * The sound track the user hears, among the source's `sounds` (its audio streams in order): the one marked
 * default, else the first; but when there are several, one that is silent gives way to the first, default
 * ones before the others, that is not. A source with one sound track is not measured.
 */
async function heardSound(tools, source, sounds) {
  if (sounds.length <= 1) return sounds[0];
  const isDefault = (s) => s.disposition?.default === 1;
  const order = [...sounds.filter(isDefault), ...sounds.filter((s) => !isDefault(s))];
  // Each track's measure is an output of its own: only the sound is read and decoded (an output that no
  // filter feeds would take the picture, decoded for nothing).
  const graph = sounds.map((_, k) => `[0:a:${k}]volumedetect@s${k}[s${k}]`).join(';');
  const outputs = sounds.flatMap((_, k) => ['-map', `[s${k}]`]);
  const loudest = new Map();
  const result = await runProcess(tools.ffmpeg, ['-nostdin', '-hide_banner', '-nostats', '-t', String(SILENCE_SCAN_SEC), '-i', source, '-filter_complex', graph, ...outputs, '-f', 'null', '-'], {
    timeoutMs: 120_000,
    onStderrLine: (line) => {
      const m = /volumedetect@s(\d+) @ [^\]]*\] max_volume: (-?inf|-?[\d.]+) dB/.exec(line);
      if (m) loudest.set(Number(m[1]), m[2].endsWith('inf') ? -Infinity : Number(m[2]));
    },
  });
  if (result.code !== 0) return order[0];
  return order.find((s) => (loudest.get(sounds.indexOf(s)) ?? -Infinity) > SILENT_DB) ?? order[0];
}

/**
 * Where each stream's packets end, in seconds, and the number of the picture's packets, read from the
 * packets themselves: for files that state no duration (WebM and Matroska written as they are recorded,
 * by a browser's recorder or through a pipe). A pass over the file's packets, nothing decoded.
 */
async function measureStreams(tools, source) {
  const ends = new Map();
  const counts = new Map();
  const result = await runProcess(tools.ffprobe, ['-v', 'error', '-show_entries', 'packet=stream_index,pts_time,duration_time', '-of', 'csv=p=0', source], {
    timeoutMs: 600_000,
    onStdoutLine: (line) => {
      const [index, pts, length] = line.split(',');
      const at = Number(pts);
      if (index === '' || !Number.isFinite(at)) return;
      const end = at + (Number.isFinite(Number(length)) ? Number(length) : 0);
      ends.set(index, Math.max(ends.get(index) ?? -Infinity, end));
      counts.set(index, (counts.get(index) ?? 0) + 1);
    },
  });
  if (result.code !== 0 && ends.size === 0) return undefined;
  return { end: (stream) => ends.get(String(stream?.index)), count: (stream) => counts.get(String(stream?.index)) ?? 0 };
}

/**
 * How much of the length the file states lies before its time begins: its start when it states its length
 * from zero (an MP4 or Matroska file whose timestamps start later than zero, by an edit list or timestamps
 * kept from a longer recording), else 0 (a broadcast stream states the span it has). `stated` is the
 * duration the file states, `lastEnd` where its streams end.
 */
function leadStatedOf(info, stated, lastEnd) {
  const start = Number(info.format?.start_time);
  if (!(start > 0.05) || UNINDEXED_FORMATS.test(info.format?.format_name ?? '')) return 0;
  if (Number.isFinite(stated) && !(Number.isFinite(lastEnd) && Math.abs(stated - lastEnd) < 1)) return 0;
  return start;
}

/**
 * A source time as the user sees it (from the first frame or sound of the file, whatever its timestamps),
 * as the value of ffmpeg's "-ss" before the source's "-i", which counts from the file's first timestamp.
 */
export function seekValue(probe, at) {
  return Math.max(0, at).toFixed(3);
}

/** The stream specifier of the sound track the user hears ("0:a:N"). */
export function soundInput(probe) {
  return `0:a:${Number.isInteger(probe?.soundTrack) ? probe.soundTrack : 0}`;
}

/** The "DURATION" tag of a Matroska stream ("01:02:03.040000000"), in seconds, or undefined. */
function matroskaEnd(tag) {
  const m = /^(\d+):(\d{2}):(\d{2}(?:\.\d+)?)$/.exec(typeof tag === 'string' ? tag.trim() : '');
  const end = m ? Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) : NaN;
  return end > 0 ? end : undefined;
}

// A picture shorter than this is a still (one frame, a cover over the sound), not a video to cut.
const STILL_SEC = 0.5;

/**
 * Reads duration, picture size (after rotation), frame rate, interlacing and audio presence of the source.
 * The picture inside black bars is looked for apart, once per source (keptPicture).
 */
export async function probeSource(tools, source) {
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
  const sounds = streams.filter((s) => s.codec_type === 'audio');
  if (!video) throw new PipelineError('no_video', 'the source has no video stream');
  const audio = await heardSound(tools, source, sounds);
  let width = Number(video.width);
  let height = Number(video.height);
  if (!(width > 0 && height > 0)) throw new PipelineError('source_unreadable', 'the picture size of the source is unknown');
  if (Math.abs(streamRotation(video)) % 180 === 90) [width, height] = [height, width];
  // Where each stream ends in the file's time, when the file says (a Matroska file, by the time its
  // stream's last packet ends); else, for a file that states no length, measured from its packets.
  const statedEnd = (stream) => {
    const length = Number(stream?.duration);
    const start = Number(stream?.start_time);
    if (Number.isFinite(length) && length > 0) return length + (Number.isFinite(start) ? start : 0);
    return matroskaEnd(stream?.tags?.DURATION);
  };
  const stated = Number(info.format?.duration ?? video.duration ?? audio?.duration);
  const measured = Number.isFinite(stated) && stated > 0 ? undefined : await measureStreams(tools, source);
  const streamEnd = (stream) => statedEnd(stream) ?? measured?.end(stream);
  const [pictureEnd, soundEnd] = [streamEnd(video), audio ? streamEnd(audio) : undefined];
  const lastEnd = Math.max(pictureEnd ?? -Infinity, soundEnd ?? -Infinity);
  // The user's time runs from the file's start, where its time begins: a file whose time starts late shows
  // no empty lead, and its length is the span it has.
  const fileStart = Number(info.format?.start_time);
  const origin = Number.isFinite(fileStart) ? fileStart : 0;
  const userTime = (t) => (t === undefined || !Number.isFinite(t) ? undefined : t - origin);
  const duration = Number.isFinite(stated) && stated > 0 ? round3(stated - leadStatedOf(info, stated, lastEnd)) : round3(userTime(lastEnd));
  if (!Number.isFinite(duration) || duration <= 0) throw new PipelineError('source_unreadable', 'the duration of the source is unknown');
  // One picture over the sound (a cover, a still): there is no video to cut.
  const pictureStart = Number(video.start_time);
  const pictureLength = pictureEnd !== undefined ? pictureEnd - (Number.isFinite(pictureStart) ? pictureStart : 0) : undefined;
  const onePicture = Number(video.nb_frames) === 1 || (measured !== undefined && measured.count(video) === 1);
  const soundPast = soundEnd !== undefined && pictureEnd !== undefined && soundEnd - pictureEnd > 1;
  if ((onePicture && duration > 1) || (pictureLength < STILL_SEC && soundPast)) throw new PipelineError('no_video', 'the picture of the source is a single still frame');
  // Clips are cut where both picture and sound are.
  const bothEnd = Math.min(userTime(pictureEnd) ?? Infinity, userTime(soundEnd) ?? Infinity);
  const streamFps = parseRatio(video.avg_frame_rate) || parseRatio(video.r_frame_rate);
  const measuredFps = measured && pictureLength > 0 ? measured.count(video) / pictureLength : undefined;
  const probe = {
    duration: Math.min(duration, MAX_SOURCE_SEC),
    usableEnd: Number.isFinite(bothEnd) && bothEnd < duration ? round3(Math.max(0, bothEnd)) : undefined,
    // Where the picture and the sound end, each, in the user's time: a clip cut short by either says so.
    pictureEnd: pictureEnd !== undefined ? round3(userTime(pictureEnd)) : undefined,
    soundEnd: soundEnd !== undefined ? round3(userTime(soundEnd)) : undefined,
    width,
    height,
    sar: parseRatio(video.sample_aspect_ratio) || 1,
    // A recording that states no length often states no true rate either (none, or its time base's 1000).
    fps: (measuredFps > 0 && !(streamFps > 0 && streamFps < measuredFps * 1.5) ? round3(measuredFps) : streamFps) || 25,
    interlaced: INTERLACED_FIELD_ORDERS.has(video.field_order),
    hasAudio: Boolean(audio),
    soundTrack: audio ? sounds.indexOf(audio) : undefined,
    seekLead: UNINDEXED_FORMATS.test(info.format?.format_name ?? '') ? SEEK_LEAD_SEC : 0,
  };
  return probe;
}

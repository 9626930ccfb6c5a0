// The tools (ffmpeg and ffprobe) and the source probe: duration, picture size after rotation, frame rate,
// whether the picture is interlaced and whether it has sound.

import fs from 'node:fs';
import path from 'node:path';
import { failureDetail, findExecutable, runProcess } from './children.mjs';
import { PipelineError } from './errors.mjs';
import { findPicture } from './faces.mjs';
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

/**
 * Reads duration, picture size (after rotation, inside any black bars), frame rate, interlacing and audio
 * presence of the source.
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
  const probe = {
    duration: Math.min(duration, MAX_SOURCE_SEC),
    usableEnd: Number.isFinite(bothEnd) && bothEnd < duration ? round3(bothEnd) : undefined,
    width,
    height,
    sar: parseRatio(video.sample_aspect_ratio) || 1,
    fps: parseRatio(video.avg_frame_rate) || parseRatio(video.r_frame_rate) || 25,
    interlaced: INTERLACED_FIELD_ORDERS.has(video.field_order),
    hasAudio: Boolean(audio),
    seekLead: UNINDEXED_FORMATS.test(info.format?.format_name ?? '') ? SEEK_LEAD_SEC : 0,
  };
  // Inside black bars (letterbox, pillarbox) the picture is what clips are framed in: its size stands for
  // the source's, and `frame` keeps the whole frame's and the picture's place in it (pictureCrop).
  const picture = await findPicture(tools, source, probe);
  return picture ? { ...probe, width: picture.w, height: picture.h, frame: { width, height, x: picture.x, y: picture.y } } : probe;
}

// Rendering: the 9:16 crop, a clip's encode drawn from its draft (captions, titles, framing and sound, as
// the clip editor's live preview shows them), written through a temporary file, and its thumbnail.

import fs from 'node:fs';
import path from 'node:path';
import { failureDetail, newTempFile, removeTempFile, runProcess, tempFiles } from './children.mjs';
import { noRoomToWrite, PipelineError } from './errors.mjs';
import { DAMAGE_SIGNS } from './analysis.mjs';
import { emit, log } from './output.mjs';
import { prepareExport, soundFinder } from './render-export.mjs';
import { clipCaptionStyle, launchSubtitles, liveBaseOf, outputSize } from './render-plan.mjs';
import { clamp, isFile, isFiniteNumber, isObject, placeFile, readJsonFile, round3 } from './util.mjs';

export const OUTPUT = { width: 720, height: 1280, preset: 'veryfast', crf: 21, audioBitrate: '160k' };

export const PREVIEW = { width: 360, height: 640, preset: 'ultrafast', crf: 30, audioBitrate: '96k' };

/** The centre 9:16 crop of the source picture, in pixels; anchorX moves it sideways (0..1). */
export function computeCrop(probe, anchorX = 0.5) {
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

/** The code a failed clip is reported with: a full disk and a damaged source are named as such. */
export const clipFailureCode = (err) =>
  ['ffmpeg_missing', 'disk_full', 'source_damaged'].includes(err.code) ? err.code : noRoomToWrite(err) ? 'disk_full' : 'render_failed';

// An audio frame of the clip's sound (AAC, 1024 samples at 48 kHz): its length is counted in these.
const AUDIO_FRAME_SEC = 1024 / 48000;

/** The lengths in seconds of the picture and the sound that a clip file holds, as its index says them. */
async function measureClip(tools, file) {
  const args = ['-v', 'error', '-print_format', 'json', '-show_entries', 'stream=codec_type,duration', file];
  const result = await runProcess(tools.ffprobe, args, { collectStdout: true, timeoutMs: 60_000 });
  let streams = [];
  try {
    streams = JSON.parse(result.stdout.toString('utf8')).streams ?? [];
  } catch {
    // nothing measured: told below
  }
  const length = (type) => Number(streams.find((s) => s.codec_type === type)?.duration);
  return { picture: length('video'), sound: length('audio') };
}

/**
 * What is wrong with an encoded clip, measured against its plan (`drawn`: its duration, frame rate and
 * whether it has sound), or null. The picture written (`frames` at the clip's constant rate, and the
 * length its file gives) must fill the clip to within a frame, and the sound (`measured` from the file)
 * must last as long to within a frame and one of its own: the one ending before the other is heard, or
 * seen, apart from it.
 */
function clipFault(drawn, frames, measured) {
  const frame = 1 / drawn.fps;
  const clip = round3(drawn.duration);
  const picture = Math.min(frames * frame, Number.isFinite(measured.picture) ? measured.picture : 0);
  if (picture < drawn.duration - frame - 0.001) return `the picture stops at ${round3(picture)} s of the clip's ${clip} s`;
  if (!drawn.voiced) return null;
  const sound = Number.isFinite(measured.sound) ? measured.sound : 0;
  if (Math.abs(sound - drawn.duration) > frame + AUDIO_FRAME_SEC + 0.001) return `the sound lasts ${round3(sound)} s of the clip's ${clip} s`;
  return null;
}

/**
 * Encodes one clip into `out`, and its thumbnail (the picture at its middle) into `thumbnail`, through
 * temporary files, so that a failed encode leaves any earlier files in place. Progress (0..1) goes to
 * onProgress; onEncoded() is called once ffmpeg has ended, before the file written is read back.
 */
export async function renderClip(tools, encode, { out, thumbnail }, onProgress, onEncoded) {
  const tmp = newTempFile(out);
  const tmpThumb = newTempFile(thumbnail, '.part.jpg');
  const duration = encode.drawn.duration;
  try {
    const disk = diskWatch();
    let damage = '';
    let frames = 0; // pictures written, from the encoder's own count (its last report is the whole)
    const args = encode.drawn.args(tmp, tmpThumb);
    const result = await runProcess(tools.ffmpeg, args, {
      env: encode.drawn.env ?? undefined,
      onStdoutLine: (line) => {
        const m = /^out_time_us=(\d+)/.exec(line);
        if (m) onProgress(clamp(Number(m[1]) / 1e6 / duration, 0, 1));
        const counted = /^frame=(\d+)/.exec(line);
        if (counted) frames = Number(counted[1]);
      },
      onStderrLine: (line) => {
        disk.onStderrLine(line);
        if (!damage && DAMAGE_SIGNS.test(line)) damage = line.trim();
      },
    });
    onEncoded?.();
    if (disk.full) throw new PipelineError('disk_full', `the clip could not be written: ${disk.line}`);
    if (result.code !== 0) throw new PipelineError('render_failed', `ffmpeg could not encode the clip (${failureDetail(result)})`);
    if (!(fs.statSync(tmp).size > 0)) throw new PipelineError('render_failed', 'ffmpeg wrote an empty clip');
    // ffmpeg ends well when the picture runs out before the clip does (the sound is padded to the clip's
    // length): a source that breaks off inside the clip (a passage or an edit is not analysed first), or
    // one that could not be read from the clip's start. The clip's frame rate is constant.
    const fault = clipFault(encode.drawn, frames, await measureClip(tools, tmp));
    if (fault) {
      if (damage) throw new PipelineError('source_damaged', `the source is damaged inside the clip: ${fault} (${damage})`);
      throw new PipelineError('render_failed', `ffmpeg could not encode the whole clip: ${fault}`);
    }
    if (!isFile(tmpThumb)) throw new PipelineError('render_failed', 'ffmpeg wrote no thumbnail');
    // Frames or sound the decoder could not read inside the clip: the clip is made (the decoder fills in what
    // it can), and the user is told that the source is damaged rather than handed it as a clean clip.
    if (damage) {
      log(`the source is damaged inside the clip: ${damage}`);
      emit({ type: 'notice', code: 'source_damaged', detail: damage });
    }
    placeFile(tmp, out);
    placeFile(tmpThumb, thumbnail);
  } finally {
    removeTempFile(tmp);
    removeTempFile(tmpThumb);
  }
  return round3(duration);
}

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
export function clipLiveBase(ctx, job, probe, words, clip, cut) {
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
 * a "not_drawn" notice and left out; the rest is drawn. `threads`, when given, is the encoder's number of
 * threads (when clips are encoded side by side).
 */
export function drawnEncode(ctx, { source, probe, liveBase, draft, soundFile = soundFinder(null), follow, threads }) {
  const size = outputSize(probe);
  const drawn = prepareExport({
    source,
    probe,
    liveBase,
    draft,
    size,
    follow,
    quality: threads ? { ...OUTPUT, threads } : OUTPUT,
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

/** A temporary file of the media folder (newTempFile), its name ending in `suffix`, removed when the run ends. */
export function mediaTempFile(ctx, name, suffix) {
  return newTempFile(path.join(ctx.media, name), `.part${suffix}`);
}

export function releaseEncode(encode) {
  const file = encode?.drawn?.captions;
  if (file) removeTempFile(file);
  const conf = encode?.drawn?.env?.FONTCONFIG_FILE;
  if (conf) for (const made of [conf, `${conf}.cache`]) removeTempFile(made);
}

// The export: ffmpeg arguments that draw a clip's plan (render-plan.mjs) into a video file, the way the
// clip editor's live preview plays it. Picture: the plan's passages cut from the source and joined, each
// framing window with its panes (a part of the source placed in the frame; black around them), then the
// caption track (captions and titles, an ASS document) drawn by libass with the program's fonts. Sound:
// the source's sound with the plan's volume and a short fade at every passage edge, the added tracks at
// their times, those marked "duck" lowered under the voice by the same compressor as the preview's ducker.
import { DUCKER_SETTINGS } from '../../renderer/src/editor/preview/ducker.js';
import { PART_FADE, trackGain } from '../../renderer/src/editor/preview/sound.js';
import { pictureCrop } from './faces.mjs';
import { seekValue, SOUND_ON_TIME, soundInput } from './probe.mjs';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const listOf = (v) => (Array.isArray(v) ? v : []);
const seconds = (x) => Math.max(0, x).toFixed(3);
const even = (x) => Math.max(2, Math.round(x / 2) * 2);

// A value for a filter option inside a filter graph: option-level escapes, then quoted for the graph.
export function filterValue(text) {
  const option = String(text).replace(/\\/g, '\\\\').replace(/:/g, '\\:').replace(/'/g, "\\'");
  return `'${option.replace(/'/g, "'\\''")}'`;
}

/**
 * Where to seek the source for a part that starts at `start` seconds: {at, lead}. A container without an
 * index (MPEG-TS, MPEG-PS) is seeked by its packets' times and its picture then starts at the next key
 * frame, up to a whole GOP late: such a source is seeked probe.seekLead seconds early, and the `lead`
 * seconds decoded before `start` are dropped.
 */
export function seekPoint(probe, start) {
  const at = Math.max(0, start - (finite(probe.seekLead) ? probe.seekLead : 0));
  return { at, lead: start - at };
}

// Pixels of a normalised box in a picture of w×h.
function pixels(box, w, h) {
  return { x: Math.round(box.x * w), y: Math.round(box.y * h), w: even(box.w * w), h: even(box.h * h) };
}

function sourceCrop(crop, probe) {
  const c = pixels(crop, probe.width, probe.height);
  c.w = Math.min(c.w, probe.width - (probe.width % 2));
  c.h = Math.min(c.h, probe.height - (probe.height % 2));
  c.x = Math.min(Math.max(0, c.x), probe.width - c.w);
  c.y = Math.min(Math.max(0, c.y), probe.height - c.h);
  return c;
}

// The graph of one framing window: `input` (a picture of the source's size) to `output` at the frame size.
// `follow(cropWidth, offset)`, when given, is the expression of a single full-frame pane's left edge over
// the window's own time (the clip's time − offset): a crop that follows a face, in place of its fixed place.
function windowGraph(window, input, output, probe, size, follow, offset = 0) {
  const panes = listOf(window.panes);
  const lines = [];
  const one = panes.length === 1 && panes[0].box.x === 0 && panes[0].box.y === 0 && panes[0].box.w === 1 && panes[0].box.h === 1;
  if (one) {
    const c = sourceCrop(panes[0].crop, probe);
    const x = follow && c.w < probe.width ? `'${follow(c.w, offset)}'` : c.x;
    lines.push(`${input}crop=${c.w}:${c.h}:${x}:${c.y},scale=${size.width}:${size.height},setsar=1,format=yuv420p${output}`);
    return lines;
  }
  const copies = panes.map((_, k) => `${output.slice(0, -1)}_p${k}]`);
  const base = `${output.slice(0, -1)}_bg]`;
  lines.push(`${input}split=${panes.length + 1}${base}${copies.join('')}`);
  let below = `${output.slice(0, -1)}_b0]`;
  lines.push(`${base}scale=${size.width}:${size.height},setsar=1,drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill,format=yuv420p${below}`);
  panes.forEach((pane, k) => {
    const c = sourceCrop(pane.crop, probe);
    const b = pixels(pane.box, size.width, size.height);
    const scaled = `${output.slice(0, -1)}_s${k}]`;
    lines.push(`${copies[k]}crop=${c.w}:${c.h}:${c.x}:${c.y},scale=${b.w}:${b.h},setsar=1${scaled}`);
    const next = k === panes.length - 1 ? output : `${output.slice(0, -1)}_b${k + 1}]`;
    lines.push(`${below}${scaled}overlay=x=${b.x}:y=${b.y}:format=yuv420${k === panes.length - 1 ? ',format=yuv420p' : ''}${next}`);
    below = next;
  });
  return lines;
}

/** Width of a clip's thumbnail (at most: a narrower clip keeps its own). */
const THUMB_WIDTH = 360;

// An interlaced source's two fields woven into whole frames (one a frame, at the source's rate), before
// anything is cropped or scaled: left as they are, everything that moves shows the lines of its two fields
// apart, made thicker by the scaling up of a crop. Frames marked progressive pass as they are.
const DEINTERLACE = 'bwdif=mode=send_frame:parity=auto:deint=interlaced';

/** The filters that make whole frames of `probe`'s picture, each followed by a comma; none when it is progressive. */
const wholeFrames = (probe) => (probe.interlaced ? `${DEINTERLACE},` : '');

// The fewest frames a second a clip is made with: captions, titles and a crop that follows a face change on
// frames only, and a word shorter than a frame's time would not be seen at all.
const MIN_CLIP_FPS = 24;

/**
 * Frames a second of a clip made from `probe`'s source: the source's, at most 60; a source of fewer than
 * 15 (a podcast's still picture at one frame a second, a screen recording that only changes now and then)
 * at the smallest multiple of its rate from 24 up, so that each of its frames is shown a whole number of
 * times.
 */
export function outputFps(probe) {
  if (probe.fps > 60) return 60;
  if (probe.fps >= 15) return probe.fps;
  return probe.fps * Math.ceil(MIN_CLIP_FPS / probe.fps - 1e-6);
}

/**
 * The filters that keep the frames of the plan's passages (`segments` {from, to, at}, in source seconds, in
 * order) from a picture whose time 0 is the source's time `t0`, each frame timed in the clip. A frame at t
 * in a passage that begins at `at` in the clip shows at at + (t − from). The frame on screen when a passage
 * begins came before it (up to `frame` seconds, a frame of the source): it is kept too and shows from the
 * passage's first moment, so that no passage opens on the last frame of the one before.
 */
export function passageFrames(segments, t0, frame) {
  const opens = segments.map((s, k) => Math.max(s.from - frame, k > 0 ? segments[k - 1].to : -Infinity, t0));
  const kept = segments.map((s, k) => `gte(t,${(opens[k] - t0).toFixed(6)})*lt(t,${(s.to - t0).toFixed(6)})`).join('+');
  // Each kept frame's time in the clip, chosen by the end of the passages before it.
  const timed = (s) => `max(T-${(s.from - t0 - s.at).toFixed(6)},${s.at.toFixed(6)})`;
  let time = timed(segments.at(-1));
  for (let k = segments.length - 2; k >= 0; k--) time = `if(lt(T,${(segments[k].to - t0).toFixed(6)}),${timed(segments[k])},${time})`;
  return `select='${kept}',setpts='(${time})/TB'`;
}

// Whether an added track (its sound in `file`, or none) is heard in a clip of `duration` seconds.
const trackPlaced = (track, file, duration) => Boolean(file) && finite(track.start) && track.start < duration - 0.05;

/** Whether the clip drawn from `plan` has sound: the source's, or an added track's. */
export const planVoiced = (plan, probe, soundFile) =>
  Boolean(probe.hasAudio) || listOf(plan.audio?.tracks).some((track) => trackPlaced(track, soundFile(track.key), plan.duration));

/**
 * ffmpeg arguments of a clip drawn from its plan.
 *   source, probe      the source video and its probe ({width, height, fps, hasAudio})
 *   plan               {size, duration, segments [{from, to, at, end}], frame, audio {volume, tracks}}
 *   captions           path of the ASS document to draw, or null
 *   fontsDir           the folder of the caption fonts, or null for the system's fonts
 *   soundFile(key)     the local file of an added track's key, or null (the track is then left out)
 *   out, quality       the file to write and the encoder settings ({preset, crf, audioBitrate, threads?}; threads, when given, for the decoder too)
 *   thumbnail          optional: the JPEG file to write the picture at the clip's middle to, at most THUMB_WIDTH wide
 *   follow(cropWidth, offset)  optional: the crop's left edge as an expression of time (the clip's time −
 *                      offset), for the framing windows marked `follow` (the crop that follows a face)
 */
export function planArguments({ source, probe, plan, captions, fontsDir, soundFile, out, thumbnail, quality, follow }) {
  const segments = listOf(plan.segments);
  // The passages' trims are counted from the point seeked to, and so drop any lead before the first. The
  // seek goes a frame early: the frame on screen when the first passage begins came before it.
  const t0 = seekPoint(probe, Math.max(0, segments[0].from - 1 / probe.fps)).at;
  const span = segments.at(-1).to - t0;
  const size = plan.size;
  const duration = plan.duration;
  const args = ['-nostdin', '-hide_banner', '-nostats', '-y'];
  // Side by side with other encodes, the source's decoder keeps to the encoder's share of the cores: left
  // to itself it takes a thread per core, each holding frames of its own.
  if (quality.threads) args.push('-threads', String(quality.threads));
  args.push('-ss', seekValue(probe, t0), '-t', seconds(span), '-i', source);
  const graph = [];

  // Passages, joined: one pass over the source keeps the frames of every passage and gives each its time
  // in the clip (its time in the source less the gaps cut before it), then one constant frame rate is laid
  // over the whole clip. The picture thus keeps to the clip's own clock, as the sound does: a passage's
  // picture can neither gain nor lose frames at its ends. (A frame-rate step per passage, joined after,
  // pads each passage with its last frame up to the time its end of stream carries, which ffmpeg does not
  // move into the passage's own time and guesses from how far the shared decoding has gone: the passages
  // after it then show seconds late. Each also rounds its own length to whole frames.)
  const fps = outputFps(probe);
  graph.push(`[0:v:0]${wholeFrames(probe)}${passageFrames(segments, t0, 1 / probe.fps)},fps=${fps.toFixed(3)}:start_time=0,trim=end=${seconds(duration)}[vj]`);
  // The picture inside black bars is what the framing windows cut from.
  const joined = probe.frame ? '[vp]' : '[vj]';
  if (probe.frame) graph.push(`[vj]${pictureCrop(probe).slice(0, -1)}[vp]`);

  // Framing windows.
  const windows = listOf(plan.frame).filter((w) => finite(w.at) && finite(w.end) && w.end > w.at);
  // Only the windows the draft leaves to the automatic framing follow the face.
  const followed = (w) => (w.follow === true ? follow : undefined);
  if (windows.length <= 1) {
    const only = windows[0] ?? { follow: true, panes: [{ crop: { x: 0, y: 0, w: 1, h: 1 }, box: { x: 0, y: 0, w: 1, h: 1 } }] };
    graph.push(...windowGraph(only, joined, '[vf]', probe, size, followed(only)));
  } else {
    graph.push(`${joined}split=${windows.length}${windows.map((_, k) => `[w${k}]`).join('')}`);
    windows.forEach((w, k) => {
      const end = k === windows.length - 1 ? '' : `:end=${seconds(w.end)}`;
      graph.push(`[w${k}]trim=start=${seconds(w.at)}${end},setpts=PTS-STARTPTS[wt${k}]`);
      graph.push(...windowGraph(w, `[wt${k}]`, `[wf${k}]`, probe, size, followed(w), w.at));
    });
    graph.push(`${windows.map((_, k) => `[wf${k}]`).join('')}concat=n=${windows.length}:v=1:a=0[vf]`);
  }

  // Captions and titles.
  // Without the program's fonts, libass takes the system's (never a shared folder such as the temporary
  // one, whose files anybody may put there, and where a named pipe would block the encode for ever).
  const fonts = fontsDir ? `:fontsdir=${filterValue(fontsDir)}` : '';
  if (captions) graph.push(`[vf]ass=filename=${filterValue(captions)}${fonts}[vout]`);
  else graph.push('[vf]null[vout]');
  // The thumbnail: the picture drawn at the clip's middle, at the size of a clip card, from the same
  // frames (no second decoding of the clip).
  let picture = '[vout]';
  if (thumbnail) {
    graph.push('[vout]split=2[vclip][vmiddle]', `[vmiddle]trim=start=${seconds(duration / 2)}:duration=0.5,scale='min(iw,${THUMB_WIDTH})':-2[vthumb]`);
    picture = '[vclip]';
  }

  // Sound: each passage's as long as its picture (silence where the source has none), so that what follows
  // a gap in the source's sound keeps its place beside its picture.
  const volume = finite(plan.audio?.volume) ? plan.audio.volume : 1;
  let voice = null;
  if (probe.hasAudio) {
    const parts = [];
    segments.forEach((s, k) => {
      const len = s.to - s.from;
      const fade = Math.min(PART_FADE, len / 3);
      graph.push(
        `[${soundInput(probe)}]${SOUND_ON_TIME},atrim=start=${seconds(s.from - t0)}:end=${seconds(s.to - t0)},asetpts=PTS-STARTPTS,aresample=48000,` +
          `aformat=channel_layouts=stereo,afade=t=in:d=${fade.toFixed(3)},afade=t=out:st=${seconds(len - fade)}:d=${fade.toFixed(3)},apad=whole_dur=${seconds(len)}[a${k}]`,
      );
      parts.push(`[a${k}]`);
    });
    graph.push(`${parts.join('')}concat=n=${segments.length}:v=0:a=1,volume=${volume.toFixed(3)}[voice]`);
    voice = '[voice]';
  }
  const ducked = [];
  const free = [];
  let input = 1;
  for (const track of listOf(plan.audio?.tracks)) {
    const file = soundFile(track.key);
    if (!trackPlaced(track, file, duration)) continue;
    const length = Math.max(0.05, Math.min(finite(track.duration) ? track.duration : Infinity, duration - track.start));
    const fadeIn = Math.min(finite(track.fadeIn) ? Math.max(0, track.fadeIn) : 0, length / 2);
    const fadeOut = Math.min(finite(track.fadeOut) ? Math.max(0, track.fadeOut) : 0, length / 2);
    args.push('-i', file);
    const chain = [
      `atrim=start=${seconds(finite(track.from) ? track.from : 0)}:duration=${seconds(length)}`,
      'asetpts=PTS-STARTPTS',
      'aresample=48000',
      'aformat=channel_layouts=stereo',
      `volume=${trackGain(track.gain).toFixed(4)}`,
    ];
    if (fadeIn > 0) chain.push(`afade=t=in:d=${fadeIn.toFixed(3)}`);
    if (fadeOut > 0) chain.push(`afade=t=out:st=${seconds(length - fadeOut)}:d=${fadeOut.toFixed(3)}`);
    chain.push(`adelay=${Math.round(track.start * 1000)}:all=1`);
    const label = `[t${input}]`;
    graph.push(`[${input}:a:0]${chain.join(',')}${label}`);
    (track.duck === true && voice ? ducked : free).push(label);
    input += 1;
  }
  const mix = [];
  if (voice && ducked.length) {
    graph.push(`${voice}asplit=2[vmix][vkey]`);
    const bed = ducked.length > 1 ? '[bed]' : ducked[0];
    if (ducked.length > 1) graph.push(`${ducked.join('')}amix=inputs=${ducked.length}:normalize=0:duration=longest[bed]`);
    const d = DUCKER_SETTINGS;
    graph.push(
      `${bed}[vkey]sidechaincompress=threshold=${d.threshold}:ratio=${d.ratio}:attack=${d.attackMs}:release=${d.releaseMs}:knee=${d.knee}:detection=rms:link=average[ducked]`,
    );
    mix.push('[vmix]', '[ducked]');
  } else if (voice) {
    mix.push(voice);
  }
  mix.push(...free);
  const hasAudio = mix.length > 0;
  if (hasAudio) {
    const joined = mix.length > 1 ? `${mix.join('')}amix=inputs=${mix.length}:normalize=0:duration=longest,` : `${mix[0]}`;
    graph.push(`${joined}${mix.length > 1 ? '' : 'anull,'}apad,atrim=duration=${seconds(duration)}[aout]`);
  }

  args.push('-filter_complex', graph.join(';'), '-map', picture);
  if (hasAudio) args.push('-map', '[aout]');
  args.push('-c:v', 'libx264', '-preset', quality.preset, '-crf', String(quality.crf), '-pix_fmt', 'yuv420p', '-r', fps.toFixed(3));
  if (quality.threads) args.push('-threads', String(quality.threads));
  if (hasAudio) args.push('-c:a', 'aac', '-b:a', quality.audioBitrate, '-ac', '2');
  args.push('-t', seconds(duration));
  args.push('-sn', '-dn', '-map_metadata', '-1', '-map_chapters', '-1', '-movflags', '+faststart', '-progress', 'pipe:1', '-f', 'mp4', out);
  if (thumbnail) args.push('-map', '[vthumb]', '-frames:v', '1', '-q:v', '3', '-update', '1', '-f', 'image2', thumbnail);
  return args;
}

/**
 * ffmpeg arguments of the live preview's proxy: the source from `start` to `end` (seconds), small, whole
 * (not cut or framed), with a key frame every second so that the preview seeks fast. Its time 0 is the
 * source's time `start`.
 */
export function proxyArguments({ source, probe, start, end, width, height, out }) {
  const { at, lead } = seekPoint(probe, start);
  const args = ['-nostdin', '-hide_banner', '-nostats', '-y', '-ss', seekValue(probe, at), '-t', seconds(end - at), '-i', source];
  if (lead > 0) args.push('-ss', seconds(lead));
  args.push('-map', '0:v:0');
  const fps = probe.fps > 60 ? 30 : probe.fps;
  // The frame on screen at each moment of a steady rate (as in the clip), however unevenly the source's
  // frames come: the encoder's own rate change would drop and repeat frames around their times.
  args.push('-vf', `${wholeFrames(probe)}fps=${fps.toFixed(3)}:start_time=0,${pictureCrop(probe)}scale=${width}:${height},setsar=1,format=yuv420p`, '-r', fps.toFixed(3));
  args.push('-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '30', '-g', String(Math.max(1, Math.round(fps))));
  if (probe.hasAudio) args.push('-map', soundInput(probe), '-af', SOUND_ON_TIME, '-c:a', 'aac', '-b:a', '96k', '-ac', '2', '-ar', '48000');
  args.push('-sn', '-dn', '-map_metadata', '-1', '-movflags', '+faststart', '-f', 'mp4', out);
  return args;
}

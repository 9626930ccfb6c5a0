// Trovalex live clipper: follows live channels (YouTube, Twitch, Kick) and cuts clips of their strong
// moments while they stream.
//
// Started by the desktop core as `node live.mjs`. Standard input carries one JSON command per line
// ({cmd, id, …}; {"cmd":"stop"} or the end of input ends the clipper); standard output carries one JSON
// message per line; diagnostics go to standard error, prefixed "[live] " (the core appends them to its
// live log).
//
// Environment: DESKTOP_DATA_DIR (channels and clips are kept in <dir>/live/, each clip's project in
// <dir>/projects/<id>/), LIVE_NODE_BIN and LIVE_PIPELINE (the script engine and the clip pipeline that
// cuts each passage), YT_DLP_PATH (the video downloader that finds a live's stream; else <dir>/bin/yt-dlp,
// else yt-dlp from PATH), FFMPEG_PATH (else ffmpeg from PATH).
//
// How a channel is followed: the downloader gives the stream's address and title; one ffmpeg records it
// into a rolling buffer of 2-second pieces and hands its sound, decoded, to this script. A moment is a
// jump of loudness well above the last half minute's median; its passage (20 s before, 10 s after) is
// joined from the buffer into a file of its own project and cut by the pipeline (`--passage`). Chat is not
// read in this build. Only Node's built-in modules are used.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const DATA_DIR = process.env.DESKTOP_DATA_DIR || '';
const LIVE_DIR = path.join(DATA_DIR, 'live');
const CHANNELS_FILE = path.join(LIVE_DIR, 'channels.json');
const CLIPS_FILE = path.join(LIVE_DIR, 'clips.json');
const BUFFER_DIR = path.join(LIVE_DIR, 'buffer');

const SEGMENT_SEC = 2;
const BUFFER_SEC = 120;
const BEFORE_SEC = 20;
const AFTER_SEC = 10;
const WINDOW_SEC = 0.5;
const RATE = 8000;
const BASELINE_WINDOWS = 60; // the last 30 s
const MIN_BASELINE_WINDOWS = 16;
const JUMP_DB = 12;
const LOUD_FLOOR_DB = -35;
const COOLDOWN_SEC = 45;
const QUEUE_LIMIT = 4;
const MAX_CLIPS_KEPT = 300;
const RETRY_FIRST_SEC = 15;
const RETRY_MAX_SEC = 300;
const RESOLVE_TIMEOUT_MS = 60000;
const HOUR_MS = 3600 * 1000;
const IN_PROGRESS = new Set(['fetching', 'queued', 'rendering']);

// ---------------------------------------------------------------------------------------------
// Output

let outputClosed = false;
process.stdout.on('error', () => {
  outputClosed = true;
});

function send(message) {
  if (outputClosed) return;
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

function log(text) {
  process.stderr.write(`[live] ${text}\n`);
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// ---------------------------------------------------------------------------------------------
// Stored channels and clips: whole files written to a temporary sibling, then renamed.

class SaveError extends Error {
  constructor(err) {
    super(err && err.message ? err.message : String(err));
    this.code = err && typeof err.code === 'string' && /^E[A-Z]+$/.test(err.code) ? err.code : 'channels_save_failed';
  }
}

// The most a file of ours is read up to: far above what the channels and the clips kept ever hold.
const FILE_CEILING = 64 * 1024 * 1024;

/**
 * The text of one of our own files, read only when it is a regular file of at most FILE_CEILING bytes: a
 * named pipe is opened without waiting for a writer, and refused.
 */
function readOwnFile(file) {
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK | fs.constants.O_NOCTTY);
  try {
    const info = fs.fstatSync(fd);
    if (!info.isFile()) throw Object.assign(new Error(`${file} is not a regular file`), { code: 'EINVAL' });
    if (info.size > FILE_CEILING) throw Object.assign(new Error(`${file} is too large`), { code: 'EFBIG' });
    const chunks = [];
    let total = 0;
    for (;;) {
      const chunk = Buffer.allocUnsafe(Math.max(65536, info.size + 1));
      const n = fs.readSync(fd, chunk, 0, chunk.length, null);
      if (n === 0) break;
      total += n;
      if (total > FILE_CEILING) throw Object.assign(new Error(`${file} is too large`), { code: 'EFBIG' });
      chunks.push(chunk.subarray(0, n));
    }
    return Buffer.concat(chunks, total).toString('utf8');
  } finally {
    fs.closeSync(fd);
  }
}

/** Writes all of `bytes`, again after each short write (a file size limit, a disk filling up). */
function writeAll(fd, bytes) {
  for (let done = 0; done < bytes.length; ) {
    const n = fs.writeSync(fd, bytes, done, bytes.length - done);
    if (n <= 0) throw Object.assign(new Error('the write stopped without an error'), { code: 'EIO' });
    done += n;
  }
}

function writeWhole(file, value) {
  const tmp = `${file}.${process.pid}.${randomBytes(4).toString('hex')}.tmp`;
  try {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const fd = fs.openSync(tmp, 'w');
    try {
      writeAll(fd, Buffer.from(`${JSON.stringify(value, null, 2)}\n`, 'utf8'));
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
  } catch (err) {
    try {
      fs.rmSync(tmp, { force: true });
    } catch {
      // nothing left to clean
    }
    throw new SaveError(err);
  }
}

function readJson(file, fallback) {
  try {
    const value = JSON.parse(readOwnFile(file));
    return isObject(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

const store = { channels: [], suspended: false, clips: [] };

function loadStore() {
  const saved = readJson(CHANNELS_FILE, {});
  store.channels = Array.isArray(saved.channels) ? saved.channels.filter((c) => isObject(c) && typeof c.id === 'string') : [];
  store.suspended = saved.suspended === true;
  const clips = readJson(CLIPS_FILE, {});
  store.clips = Array.isArray(clips.clips) ? clips.clips.filter((c) => isObject(c) && typeof c.id === 'string') : [];
  // Clips cut short by the last exit wait for the user: their passage is kept when it was fetched.
  let changed = false;
  for (const clip of store.clips) {
    if (!IN_PROGRESS.has(clip.status)) continue;
    changed = true;
    if (clip.passage && fs.existsSync(clip.passage)) {
      clip.status = 'held';
      clip.reason = 'interrupted';
    } else {
      clip.status = 'failed';
      clip.stage = 'fetch';
      clip.code = 'interrupted';
    }
    clip.ratio = 0;
  }
  for (const channel of store.channels) channel.state = channel.paused ? 'paused' : 'idle';
  if (changed) saveClipsQuietly();
}

function saveChannels() {
  writeWhole(CHANNELS_FILE, { channels: store.channels.map(storedChannel), suspended: store.suspended });
}

function saveClipsQuietly() {
  try {
    store.clips = store.clips.slice(-MAX_CLIPS_KEPT);
    writeWhole(CLIPS_FILE, { clips: store.clips });
  } catch (err) {
    log(`clips not saved: ${err.code}`);
  }
}

function storedChannel(c) {
  const { state, title, clipsLastHour, ...kept } = c;
  return kept;
}

// ---------------------------------------------------------------------------------------------
// Channel addresses

const PLATFORM_HOSTS = [
  ['twitch', (h) => h === 'twitch.tv' || h.endsWith('.twitch.tv')],
  ['kick', (h) => h === 'kick.com'],
  ['youtube', (h) => h === 'youtube.com' || h === 'youtu.be'],
];
const NAME = /^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}$/;

/** {platform, name, url} of a channel address, or null when it is not one we follow. */
function parseChannel(text) {
  if (typeof text !== 'string') return null;
  let url;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
  if (url.username || url.password || url.port) return null;
  const host = url.hostname.toLowerCase().replace(/^(www|m)\./, '');
  const platform = PLATFORM_HOSTS.find(([, test]) => test(host))?.[0];
  if (!platform) return null;
  const parts = url.pathname.split('/').filter(Boolean);
  let name = null;
  if (platform === 'twitch' || platform === 'kick') {
    if (parts.length !== 1 || !/^[A-Za-z0-9_]{2,40}$/.test(parts[0])) return null;
    if (platform === 'twitch' && ['directory', 'videos', 'settings', 'search', 'p'].includes(parts[0].toLowerCase())) return null;
    name = parts[0];
  } else if (host === 'youtu.be') {
    if (parts.length !== 1 || !/^[A-Za-z0-9_-]{6,20}$/.test(parts[0])) return null;
    name = parts[0];
  } else if (parts.length >= 1 && parts[0].startsWith('@') && NAME.test(parts[0].slice(1))) {
    name = parts[0];
  } else if (parts.length >= 2 && ['channel', 'c', 'user'].includes(parts[0]) && NAME.test(parts[1])) {
    name = parts[1];
  } else if (parts[0] === 'watch' && /^[A-Za-z0-9_-]{6,20}$/.test(url.searchParams.get('v') || '')) {
    name = url.searchParams.get('v');
  } else if (parts[0] === 'live' && parts.length === 2 && /^[A-Za-z0-9_-]{6,20}$/.test(parts[1])) {
    name = parts[1];
  } else {
    return null;
  }
  const canonical = platform === 'youtube' ? url.toString() : `https://${platform === 'twitch' ? 'www.twitch.tv' : 'kick.com'}/${name}`;
  return { platform, name, url: canonical };
}

function channelId(platform, name) {
  const slug = name.replace(/^@/, '').toLowerCase().replace(/[^a-z0-9_-]/g, '-').slice(0, 60);
  return `${platform}-${slug}`;
}

function textList(value) {
  return Array.isArray(value) ? value.filter((v) => typeof v === 'string' && v.length <= 200).slice(0, 50) : [];
}

function clampPerHour(value, fallback) {
  return Number.isInteger(value) ? Math.min(20, Math.max(1, value)) : fallback;
}

function shownChannel(c) {
  const hourAgo = Date.now() - HOUR_MS;
  const clipsLastHour = store.clips.filter(
    (k) => k.channelId === c.id && k.status !== 'held' && Date.parse(k.triggeredAt) >= hourAgo,
  ).length;
  const watcher = watchers.get(c.id);
  return {
    ...storedChannel(c),
    state: c.paused ? 'paused' : store.suspended ? 'suspended' : watcher ? watcher.state : 'idle',
    ...(watcher && watcher.title ? { title: watcher.title } : {}),
    clipsLastHour,
  };
}

const shownChannels = () => store.channels.map(shownChannel);

function sendChannels() {
  send({ type: 'channels', channels: shownChannels(), suspended: store.suspended });
}

// ---------------------------------------------------------------------------------------------
// Children: every process started here is known, so stopping ends them all.

const children = new Set();

function startChild(program, args, options = {}) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  children.add(child);
  child.on('close', () => children.delete(child));
  child.on('error', () => children.delete(child));
  return child;
}

/** Runs a program to its end: {code, out, err}; code null when it could not start or was stopped. */
function runChild(program, args, { timeoutMs = 0, onLine = null } = {}) {
  return new Promise((resolve) => {
    let child;
    try {
      child = startChild(program, args);
    } catch (err) {
      resolve({ code: null, out: '', err: err.message });
      return;
    }
    let out = '';
    let err = '';
    let pending = '';
    child.stdout.on('data', (chunk) => {
      const text = chunk.toString('utf8');
      if (out.length < 1 << 20) out += text;
      if (!onLine) return;
      pending += text;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        onLine(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
      }
    });
    child.stderr.on('data', (chunk) => {
      err = (err + chunk.toString('utf8')).slice(-8000);
    });
    const timer = timeoutMs ? setTimeout(() => child.kill('SIGKILL'), timeoutMs) : null;
    child.on('error', (e) => {
      if (timer) clearTimeout(timer);
      resolve({ code: null, out, err: e.message });
    });
    child.on('close', (code) => {
      if (timer) clearTimeout(timer);
      resolve({ code, out, err });
    });
  });
}

function downloader() {
  if (process.env.YT_DLP_PATH) return process.env.YT_DLP_PATH;
  const own = path.join(DATA_DIR, 'bin', 'yt-dlp');
  return fs.existsSync(own) ? own : 'yt-dlp';
}

function ffmpeg() {
  const shipped = process.env.FFMPEG_PATH;
  return shipped && fs.existsSync(shipped) ? shipped : 'ffmpeg';
}

// ---------------------------------------------------------------------------------------------
// Watching one channel

const watchers = new Map();

function setState(watcher, state, extra = {}) {
  watcher.state = state;
  send({ type: 'state', channelId: watcher.channel.id, state, ...(watcher.title ? { title: watcher.title } : {}), ...extra });
}

function wantsWatching(channel) {
  return !store.suspended && !channel.paused && store.channels.includes(channel);
}

function startWatching(channel) {
  if (watchers.has(channel.id) || !wantsWatching(channel)) return;
  const watcher = { channel, state: 'connecting', title: null, stopped: false, retrySec: RETRY_FIRST_SEC, recorder: null, timer: null, troubled: false };
  watchers.set(channel.id, watcher);
  connect(watcher);
}

function stopWatching(id, state = 'stopped') {
  const watcher = watchers.get(id);
  if (!watcher) return;
  watcher.stopped = true;
  watchers.delete(id);
  if (watcher.timer) clearTimeout(watcher.timer);
  if (watcher.recorder) watcher.recorder.kill('SIGKILL');
  send({ type: 'state', channelId: id, state });
}

async function connect(watcher) {
  if (watcher.stopped) return;
  setState(watcher, 'connecting');
  const { channel } = watcher;
  const result = await runChild(downloader(), ['--no-warnings', '--no-playlist', '-f', 'best', '--print', 'title', '--print', 'url', channel.url], {
    timeoutMs: RESOLVE_TIMEOUT_MS,
  });
  if (watcher.stopped) return;
  const lines = result.out.split('\n').map((l) => l.trim()).filter(Boolean);
  const address = lines.find((l) => /^https?:\/\//.test(l));
  if (result.code !== 0 || !address) {
    const offline = /offline|not (currently )?live|is not live|no live|will begin|premieres/i.test(result.err);
    unreachable(watcher, offline ? 'offline' : 'error', offline ? 'stream_offline' : 'stream_unreachable', lastLine(result.err) || `exit ${result.code}`);
    return;
  }
  watcher.title = lines[0] !== address ? lines[0].slice(0, 300) : null;
  record(watcher, address);
}

function lastLine(text) {
  const lines = text.split('\n').map((l) => l.trim()).filter(Boolean);
  return (lines[lines.length - 1] || '').slice(0, 300);
}

/** An unreachable stream: its state, one problem per outage, and a later try that waits longer each time. */
function unreachable(watcher, state, code, detail) {
  // The page says why a channel is in error from the state message itself.
  setState(watcher, state, state === 'error' ? { code, detail: String(detail).slice(0, 300) } : {});
  if (!watcher.troubled) {
    watcher.troubled = true;
    send({ type: 'problem', channelId: watcher.channel.id, stage: 'watch', code, platform: watcher.channel.platform, detail });
  }
  log(`${watcher.channel.id}: ${code} (${detail}); next try in ${watcher.retrySec} s`);
  watcher.timer = setTimeout(() => connect(watcher), watcher.retrySec * 1000);
  watcher.retrySec = Math.min(RETRY_MAX_SEC, watcher.retrySec * 2);
}

function record(watcher, address) {
  const dir = path.join(BUFFER_DIR, watcher.channel.id);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const list = path.join(dir, 'pieces.csv');
  const args = [
    '-hide_banner', '-loglevel', 'error', '-nostdin',
    '-i', address,
    '-map', '0:v:0?', '-map', '0:a:0', '-c', 'copy',
    '-f', 'segment', '-segment_time', String(SEGMENT_SEC), '-segment_format', 'mpegts',
    '-segment_list', list, '-segment_list_type', 'csv',
    path.join(dir, 'piece-%06d.ts'),
    '-map', '0:a:0', '-vn', '-ac', '1', '-ar', String(RATE), '-c:a', 'pcm_s16le', '-f', 's16le', 'pipe:1',
  ];
  let recorder;
  try {
    recorder = startChild(ffmpeg(), args);
  } catch (err) {
    unreachable(watcher, 'error', 'recorder_failed', err.message);
    return;
  }
  watcher.recorder = recorder;
  const buffer = { dir, list, pieces: [], origin: null, listRead: 0 };
  watcher.buffer = buffer;
  const sound = { windows: [], carry: Buffer.alloc(0), samples: 0, lastTrigger: -Infinity };
  let started = false;
  let errText = '';
  recorder.stderr.on('data', (chunk) => {
    errText = (errText + chunk.toString('utf8')).slice(-4000);
  });
  recorder.stdout.on('data', (chunk) => {
    if (!started) {
      started = true;
      watcher.troubled = false;
      watcher.retrySec = RETRY_FIRST_SEC;
      setState(watcher, 'watching');
    }
    listen(watcher, sound, chunk);
  });
  recorder.on('close', (code) => {
    if (watcher.recorder === recorder) watcher.recorder = null;
    if (watcher.stopped) return;
    unreachable(watcher, started ? 'offline' : 'error', started ? 'stream_ended' : 'stream_unreachable', lastLine(errText) || `exit ${code}`);
  });
}

/** The buffer's pieces: [{file, start, end}] in seconds since the recording began. */
function readPieces(buffer) {
  let text;
  try {
    text = readOwnFile(buffer.list);
  } catch {
    return buffer.pieces;
  }
  const pieces = [];
  for (const line of text.split('\n')) {
    const [name, start, end] = line.split(',');
    const a = Number(start);
    const b = Number(end);
    if (!name || !Number.isFinite(a) || !Number.isFinite(b)) continue;
    if (buffer.origin === null) buffer.origin = a;
    pieces.push({ file: path.join(buffer.dir, name), start: a - buffer.origin, end: b - buffer.origin });
  }
  // Pieces older than the buffer's length go.
  const last = pieces.length ? pieces[pieces.length - 1].end : 0;
  for (const p of pieces) {
    if (p.end < last - BUFFER_SEC && !p.gone) {
      p.gone = true;
      fs.rmSync(p.file, { force: true });
    }
  }
  buffer.pieces = pieces.filter((p) => fs.existsSync(p.file));
  return buffer.pieces;
}

/** Loudness in 0.5 s windows; a window far louder than the last half minute's median is a moment. */
function listen(watcher, sound, chunk) {
  const data = Buffer.concat([sound.carry, chunk]);
  const windowBytes = RATE * WINDOW_SEC * 2;
  let offset = 0;
  for (; offset + windowBytes <= data.length; offset += windowBytes) {
    let sum = 0;
    for (let i = offset; i < offset + windowBytes; i += 2) {
      const v = data.readInt16LE(i) / 32768;
      sum += v * v;
    }
    const db = 10 * Math.log10(sum / (windowBytes / 2) + 1e-12);
    sound.samples += windowBytes / 2;
    const at = sound.samples / RATE;
    const history = sound.windows;
    if (history.length >= MIN_BASELINE_WINDOWS) {
      const sorted = [...history].sort((a, b) => a - b);
      const median = sorted[Math.floor(sorted.length / 2)];
      if (db >= LOUD_FLOOR_DB && db - median >= JUMP_DB && at - sound.lastTrigger >= COOLDOWN_SEC) {
        sound.lastTrigger = at;
        trigger(watcher, at, db - median);
      }
    }
    history.push(db);
    if (history.length > BASELINE_WINDOWS) history.shift();
  }
  sound.carry = data.subarray(offset);
}

// ---------------------------------------------------------------------------------------------
// Clips

const queue = [];
let cutting = false;

function newId(prefix) {
  return `${prefix}-${Date.now()}-${randomBytes(3).toString('hex')}`;
}

function clipMessage(clip) {
  const { passage, dir, from, to, project, triggeredMs, hold, output, ...shown } = clip;
  return shown;
}

function sendClip(clip) {
  send({ type: 'clip', channelId: clip.channelId, clip: clipMessage(clip) });
}

function findClip(id) {
  return store.clips.find((c) => c.id === id);
}

function trigger(watcher, at, jump) {
  const { channel } = watcher;
  const hourAgo = Date.now() - HOUR_MS;
  const recent = store.clips.filter((k) => k.channelId === channel.id && k.status !== 'held' && Date.parse(k.triggeredAt) >= hourAgo).length;
  const project = newId('live');
  const clip = {
    id: randomBytes(8).toString('hex'),
    channelId: channel.id,
    status: 'fetching',
    ratio: 0,
    triggeredAt: new Date().toISOString(),
    triggeredMs: Date.now(),
    title: watcher.title,
    source: 'audio',
    mood: 'hype',
    score: Math.round(Math.min(10, jump / 3) * 10) / 10,
    dir: path.join(DATA_DIR, 'projects', project),
    project,
  };
  if (recent >= clampPerHour(channel.maxPerHour, 6)) {
    clip.hold = 'hourly_limit';
  } else if (queue.length >= QUEUE_LIMIT) {
    clip.hold = 'queue_full';
  }
  store.clips.push(clip);
  saveClipsQuietly();
  sendClip(clip);
  log(`${channel.id}: moment at ${at.toFixed(1)} s (+${jump.toFixed(1)} dB)`);
  fetchPassage(watcher, clip, Math.max(0, at - BEFORE_SEC), at + AFTER_SEC);
}

/** Waits until the buffer holds the passage's end, then joins its pieces into the clip's project. */
async function fetchPassage(watcher, clip, from, to) {
  const deadline = Date.now() + (to - from + 60) * 1000;
  let pieces = [];
  while (Date.now() < deadline) {
    pieces = readPieces(watcher.buffer);
    if (pieces.length && pieces[pieces.length - 1].end >= to) break;
    if (watcher.stopped || !watcher.recorder) break;
    await new Promise((r) => setTimeout(r, 500));
  }
  if (findClip(clip.id) !== clip) return;
  const used = pieces.filter((p) => p.end > from && p.start < to);
  if (!used.length) return failClip(clip, 'fetch', 'passage_missing', 'the buffer holds no piece of the passage');
  const start = used[0].start;
  const end = Math.min(to, used[used.length - 1].end);
  clip.from = Math.round((Math.max(from, start) - start) * 100) / 100;
  clip.to = Math.round((end - start) * 100) / 100;
  if (clip.to - clip.from < 1) return failClip(clip, 'fetch', 'passage_missing', 'the passage is too short');
  fs.mkdirSync(clip.dir, { recursive: true });
  const name = `${watcher.channel.channel || watcher.channel.id} ${clip.triggeredAt.slice(0, 16).replace('T', ' ')}`.replace(/[^\p{L}\p{N} _-]/gu, '-');
  const file = path.join(clip.dir, `${name}.mp4`);
  const joined = await runChild(ffmpeg(), [
    '-hide_banner', '-loglevel', 'error', '-nostdin', '-y',
    '-i', `concat:${used.map((p) => p.file).join('|')}`,
    '-c', 'copy', '-movflags', '+faststart', file,
  ]);
  if (findClip(clip.id) !== clip) return;
  if (joined.code !== 0) return failClip(clip, 'fetch', 'passage_failed', lastLine(joined.err) || `exit ${joined.code}`);
  clip.passage = file;
  send({ type: 'passage', channelId: clip.channelId, clipId: clip.id, durationSec: Math.round((clip.to - clip.from) * 10) / 10, sinceTriggerMs: Date.now() - clip.triggeredMs });
  if (clip.hold) {
    clip.status = 'held';
    clip.reason = clip.hold;
    delete clip.hold;
    saveClipsQuietly();
    sendClip(clip);
    if (clip.reason === 'hourly_limit') send({ type: 'skipped', channelId: clip.channelId, clipId: clip.id, reason: 'hourly_limit' });
    return;
  }
  enqueue(clip);
}

function enqueue(clip) {
  clip.status = 'queued';
  clip.ratio = 0;
  delete clip.reason;
  saveClipsQuietly();
  sendClip(clip);
  queue.push(clip);
  nextCut();
}

function failClip(clip, stage, code, detail) {
  clip.status = 'failed';
  clip.stage = stage;
  clip.code = code;
  clip.ratio = 0;
  saveClipsQuietly();
  sendClip(clip);
  const channel = store.channels.find((c) => c.id === clip.channelId);
  send({ type: 'failed', channelId: clip.channelId, clipId: clip.id, stage, code, detail: String(detail).slice(0, 300), ...(channel ? { platform: channel.platform } : {}) });
}

/** Cuts the next queued passage with the pipeline, one at a time. */
async function nextCut() {
  if (cutting) return;
  const clip = queue.shift();
  if (!clip) return;
  cutting = true;
  try {
    await cut(clip);
  } finally {
    cutting = false;
    setImmediate(nextCut);
  }
}

async function cut(clip) {
  if (findClip(clip.id) !== clip) return;
  const channel = store.channels.find((c) => c.id === clip.channelId);
  clip.status = 'rendering';
  sendClip(clip);
  const began = Date.now();
  let done = null;
  let failure = null;
  let lastRatio = 0;
  const args = [
    process.env.LIVE_PIPELINE || '',
    '--source', clip.passage, '--project', clip.project,
    '--clips', '1', '--clip-length', String(Math.max(5, Math.min(90, Math.round(clip.to - clip.from)))),
    '--passage', '--from', clip.from.toFixed(2), '--to', clip.to.toFixed(2),
  ];
  if (channel && typeof channel.siteProjectId === 'string' && /^[A-Za-z0-9_-]{1,80}$/.test(channel.siteProjectId)) args.push('--site-project', channel.siteProjectId);
  const result = await runChild(process.env.LIVE_NODE_BIN || process.execPath, args, {
    onLine: (line) => {
      let event;
      try {
        event = JSON.parse(line);
      } catch {
        return;
      }
      if (!isObject(event)) return;
      if (event.type === 'stage' && typeof event.ratio === 'number' && event.ratio - lastRatio >= 0.05) {
        lastRatio = event.ratio;
        clip.ratio = event.ratio;
        sendClip(clip);
      } else if (event.type === 'done') {
        done = event;
      } else if (event.type === 'clip-failed' || event.type === 'error') {
        failure = failure || event;
      }
    },
  });
  if (findClip(clip.id) !== clip) return;
  const made = done && done.status === 'done' && Array.isArray(done.clips) ? done.clips[0] : null;
  if (!made) {
    const code = (failure && failure.code) || (done && done.error) || 'render_failed';
    return failClip(clip, 'clip', code, (failure && (failure.detail || failure.message)) || lastLine(result.err) || `exit ${result.code}`);
  }
  clip.status = 'done';
  clip.ratio = 1;
  clip.projectId = clip.project;
  clip.clipIndex = made.index ?? 1;
  clip.title = typeof made.title === 'string' ? made.title : clip.title;
  clip.thumbnail = typeof made.thumbnail === 'string' ? made.thumbnail : null;
  clip.output = typeof made.output === 'string' ? made.output : null;
  saveClipsQuietly();
  sendClip(clip);
  const accountIds = channel ? textList(channel.accountIds) : [];
  const hashtags = ['live', channel ? channel.platform : null, channel && channel.channel ? channel.channel.replace(/[^\p{L}\p{N}_]/gu, '') : null].filter(Boolean);
  send({
    type: 'clip-ready',
    channelId: clip.channelId,
    clipId: clip.id,
    projectId: clip.projectId,
    clipIndex: clip.clipIndex,
    title: clip.title || '',
    caption: clip.title || '',
    hashtags,
    thumbnail: clip.thumbnail,
    accountIds,
    renderMs: Date.now() - began,
    sinceTriggerMs: Date.now() - clip.triggeredMs,
    mode: channel && channel.mode === 'direct' ? 'direct' : 'review',
  });
  sendChannels();
}

// ---------------------------------------------------------------------------------------------
// Commands

function channelOf(args) {
  const channel = store.channels.find((c) => c.id === args.channelId);
  if (!channel) throw Object.assign(new Error(`no channel ${String(args.channelId).slice(0, 80)}`), { code: 'unknown_channel' });
  return channel;
}

function clipOf(args) {
  const clip = store.clips.find((c) => c.id === args.clipId);
  if (!clip) throw Object.assign(new Error(`no clip ${String(args.clipId).slice(0, 80)}`), { code: 'unknown_clip' });
  return clip;
}

function clipsByChannel(only) {
  const out = {};
  for (const c of store.channels) if (!only || c.id === only) out[c.id] = { inProgress: [], done: [] };
  const sorted = [...store.clips].sort((a, b) => String(b.triggeredAt).localeCompare(String(a.triggeredAt)));
  for (const clip of sorted) {
    const lists = out[clip.channelId];
    if (!lists) continue;
    (IN_PROGRESS.has(clip.status) ? lists.inProgress : lists.done).push(clipMessage(clip));
  }
  return out;
}

/** Saves the channels, putting back what was there when the save fails. */
function changeChannels(change) {
  const before = { channels: store.channels.map((c) => ({ ...c })), suspended: store.suspended, list: store.channels.slice() };
  const result = change();
  try {
    saveChannels();
  } catch (err) {
    store.channels = before.list;
    before.list.forEach((c, i) => Object.assign(c, before.channels[i]));
    store.suspended = before.suspended;
    throw err;
  }
  return result;
}

const commands = {
  list: () => ({ channels: shownChannels() }),
  status: () => ({ suspended: store.suspended, channels: shownChannels() }),
  add: (args) => {
    const given = isObject(args.channel) ? args.channel : {};
    const parsed = parseChannel(given.url);
    if (!parsed) throw Object.assign(new Error('not a YouTube, Twitch or Kick channel address'), { code: 'bad_channel' });
    const id = channelId(parsed.platform, parsed.name);
    let channel = store.channels.find((c) => c.id === id);
    if (!channel) {
      channel = {
        id,
        channel: parsed.name.replace(/^@/, ''),
        platform: parsed.platform,
        url: parsed.url,
        mode: given.mode === 'direct' ? 'direct' : 'review',
        accountIds: textList(given.accountIds),
        siteProjectId: typeof given.siteProjectId === 'string' ? given.siteProjectId.slice(0, 80) : null,
        maxPerHour: clampPerHour(given.maxPerHour, 6),
        semantic: given.semantic !== false,
        avatar: null,
        paused: false,
        addedAt: new Date().toISOString(),
      };
      const added = channel;
      changeChannels(() => store.channels.push(added));
    }
    startWatching(channel);
    sendChannels();
    return { channel: shownChannel(channel) };
  },
  update: (args) => {
    const channel = channelOf(args);
    const patch = isObject(args.patch) ? args.patch : {};
    changeChannels(() => {
      if (patch.maxPerHour !== undefined) channel.maxPerHour = clampPerHour(patch.maxPerHour, channel.maxPerHour);
      if (typeof patch.semantic === 'boolean') channel.semantic = patch.semantic;
      if (patch.accountIds !== undefined) channel.accountIds = textList(patch.accountIds);
      if (patch.mode === 'direct' || patch.mode === 'review') channel.mode = patch.mode;
    });
    return { channel: shownChannel(channel) };
  },
  remove: (args) => {
    const channel = channelOf(args);
    changeChannels(() => {
      store.channels = store.channels.filter((c) => c !== channel);
    });
    stopWatching(channel.id);
    sendChannels();
    return { channelId: channel.id };
  },
  pause: (args) => {
    const channel = channelOf(args);
    changeChannels(() => {
      channel.paused = true;
    });
    stopWatching(channel.id, 'paused');
    return { channel: shownChannel(channel) };
  },
  resume: (args) => {
    const channel = channelOf(args);
    changeChannels(() => {
      channel.paused = false;
    });
    startWatching(channel);
    return { channel: shownChannel(channel) };
  },
  suspend: () => {
    changeChannels(() => {
      store.suspended = true;
    });
    for (const id of [...watchers.keys()]) stopWatching(id, 'suspended');
    sendChannels();
    return { suspended: true, channels: shownChannels() };
  },
  resumeAll: () => {
    changeChannels(() => {
      store.suspended = false;
    });
    for (const channel of store.channels) startWatching(channel);
    sendChannels();
    return { suspended: false, channels: shownChannels() };
  },
  clips: (args) => ({ clips: clipsByChannel(typeof args.channelId === 'string' ? args.channelId : null) }),
  deleteClip: (args) => {
    const clip = clipOf(args);
    store.clips = store.clips.filter((c) => c !== clip);
    queue.splice(0, queue.length, ...queue.filter((c) => c !== clip));
    saveClipsQuietly();
    // A clip the pipeline made belongs to the library, which the page empties; anything else of the
    // clip's own project goes here.
    if (clip.status !== 'done' && clip.dir) fs.rmSync(clip.dir, { recursive: true, force: true });
    send({ type: 'clip-removed', channelId: clip.channelId, clipId: clip.id, ...(clip.projectId ? { projectId: clip.projectId } : {}) });
    return { clipId: clip.id };
  },
  validateClip: (args) => {
    const clip = clipOf(args);
    if (clip.status !== 'held') throw Object.assign(new Error(`the clip is ${clip.status}`), { code: 'not_held' });
    if (!clip.passage || !fs.existsSync(clip.passage)) {
      failClip(clip, 'fetch', 'passage_missing', 'the passage is gone');
      throw Object.assign(new Error('the passage is gone'), { code: 'passage_missing' });
    }
    enqueue(clip);
    return { clip: clipMessage(clip) };
  },
};

function answer(command) {
  const hasId = Object.prototype.hasOwnProperty.call(command, 'id');
  const reply = (body) => {
    if (hasId) send({ type: 'reply', id: command.id, ...body });
  };
  const handler = typeof command.cmd === 'string' && Object.prototype.hasOwnProperty.call(commands, command.cmd) ? commands[command.cmd] : null;
  if (!handler) {
    reply({ ok: false, code: 'unknown_command', detail: `unknown command ${String(command.cmd).slice(0, 40)}` });
    return;
  }
  try {
    reply({ ok: true, ...handler(command) });
  } catch (err) {
    const code = typeof err.code === 'string' && err.code ? err.code : 'failed';
    log(`${command.cmd}: ${code} ${err.message}`);
    reply({ ok: false, code, detail: String(err.message || code).slice(0, 300) });
  }
}

// ---------------------------------------------------------------------------------------------
// Start and stop

let stopping = false;

function stop(exitCode = 0) {
  if (stopping) return;
  stopping = true;
  for (const id of [...watchers.keys()]) stopWatching(id);
  for (const child of children) child.kill('SIGKILL');
  const done = () => process.exit(exitCode);
  if (process.stdout.writableLength > 0 && !outputClosed) process.stdout.once('drain', done);
  else done();
  setTimeout(done, 1000).unref();
}

process.on('SIGTERM', () => stop(0));
process.on('SIGINT', () => stop(0));
process.on('SIGHUP', () => stop(0));

function main() {
  if (!DATA_DIR) {
    log('DESKTOP_DATA_DIR is not set');
    process.exit(2);
  }
  loadStore();
  send({ type: 'ready', channels: shownChannels(), suspended: store.suspended });
  const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  input.on('line', (line) => {
    if (stopping || !line.trim()) return;
    let command;
    try {
      command = JSON.parse(line);
    } catch {
      log('an input line is not JSON');
      return;
    }
    if (!isObject(command)) return;
    if (command.cmd === 'stop') {
      stop(0);
      return;
    }
    answer(command);
  });
  input.on('close', () => stop(0));
  for (const channel of store.channels) startWatching(channel);
}

main();

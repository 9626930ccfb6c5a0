// The live clipper script: its replies, the channel addresses it takes, what it keeps across a restart, a
// save that fails, the children it leaves (none), and a real HLS live on the loopback address whose loud
// burst becomes a clip of its own project in the library.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startHlsLive, writeFakeDownloader } from '../support/hls_live.mjs';

const SCRIPT = fileURLToPath(new URL('../../runtime/pipeline/live.mjs', import.meta.url));
const PIPELINE = fileURLToPath(new URL('../../runtime/pipeline/pipeline.mjs', import.meta.url));
const temp = fs.mkdtempSync(path.join(os.tmpdir(), 'live-script-'));
after(() => fs.rmSync(temp, { recursive: true, force: true }));

let runs = 0;
function folder() {
  runs += 1;
  const dir = path.join(temp, `run-${runs}`);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Runs the clipper; `next(pred)` waits for the first message (from now on) that matches.
function startClipper(dataDir, env = {}) {
  const child = spawn(process.execPath, [SCRIPT], {
    env: { ...process.env, DESKTOP_DATA_DIR: dataDir, LIVE_NODE_BIN: process.execPath, LIVE_PIPELINE: PIPELINE, TROVALEX_SESSION_TOKEN: 'secret-token-123', ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const messages = [];
  const waiters = [];
  let pending = '';
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      const message = JSON.parse(line);
      messages.push(message);
      for (const w of [...waiters]) {
        if (w.pred(message)) {
          waiters.splice(waiters.indexOf(w), 1);
          w.resolve(message);
        }
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const next = (pred, ms = 30000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no message in ${ms} ms; seen ${JSON.stringify(messages).slice(-2000)}\n${stderr}`)), ms);
      waiters.push({ pred, resolve: (m) => (clearTimeout(timer), resolve(m)) });
    });
  let counter = 0;
  const ask = async (cmd, args = {}) => {
    counter += 1;
    const id = `c${counter}`;
    const reply = next((m) => m.type === 'reply' && m.id === id, 15000);
    child.stdin.write(`${JSON.stringify({ cmd, id, ...args })}\n`);
    return reply;
  };
  return { child, messages, next, ask, exited, stderr: () => stderr };
}

// The processes whose parent is `pid`.
function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
};
async function until(pred, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
}

test('it says ready at once and answers every command, whatever its id', async () => {
  const data = folder();
  const c = startClipper(data, { YT_DLP_PATH: '/bin/false' });
  const ready = await c.next((m) => m.type === 'ready');
  assert.deepEqual(ready, { type: 'ready', channels: [], suspended: false });

  assert.deepEqual(await c.ask('list'), { type: 'reply', id: 'c1', ok: true, channels: [] });
  const added = await c.ask('add', { channel: { url: 'https://www.twitch.tv/Alice', accountIds: ['acc1', 3], siteProjectId: 'p-1', maxPerHour: 50 } });
  assert.equal(added.ok, true);
  const ch = added.channel;
  assert.deepEqual([ch.id, ch.channel, ch.platform, ch.maxPerHour, ch.accountIds, ch.semantic, ch.mode], ['twitch-alice', 'Alice', 'twitch', 20, ['acc1'], true, 'review']);
  const updated = await c.ask('update', { channelId: ch.id, patch: { maxPerHour: 3, semantic: false } });
  assert.deepEqual([updated.channel.maxPerHour, updated.channel.semantic], [3, false]);
  assert.equal((await c.ask('pause', { channelId: ch.id })).channel.state, 'paused');
  assert.notEqual((await c.ask('resume', { channelId: ch.id })).channel.state, 'paused');
  const suspended = await c.ask('suspend');
  assert.deepEqual([suspended.ok, suspended.suspended, suspended.channels[0].state], [true, true, 'suspended']);
  const status = await c.ask('status');
  assert.deepEqual([status.suspended, status.channels.length], [true, 1]);
  assert.equal((await c.ask('resumeAll')).suspended, false);
  assert.deepEqual((await c.ask('clips')).clips, { 'twitch-alice': { inProgress: [], done: [] } });
  assert.deepEqual((await c.ask('clips', { channelId: 'none' })).clips, {});
  for (const [cmd, args, code] of [
    ['deleteClip', { clipId: 'nope' }, 'unknown_clip'],
    ['validateClip', { clipId: 'nope' }, 'unknown_clip'],
    ['pause', { channelId: 'nope' }, 'unknown_channel'],
    ['dance', {}, 'unknown_command'],
  ]) {
    const r = await c.ask(cmd, args);
    assert.deepEqual([r.ok, r.code, typeof r.detail], [false, code, 'string'], cmd);
  }
  // Any id comes back as it was sent.
  for (const id of [7, 'c-x-1', null]) {
    const reply = c.next((m) => m.type === 'reply' && m.id === id);
    c.child.stdin.write(`${JSON.stringify({ cmd: 'list', id })}\n`);
    assert.equal((await reply).ok, true);
  }
  assert.equal((await c.ask('remove', { channelId: ch.id })).ok, true);
  assert.deepEqual((await c.ask('list')).channels, []);
  c.child.stdin.write('{"cmd":"stop"}\n');
  assert.deepEqual(await c.exited, { code: 0, signal: null });
  // Nothing it wrote carries the session token.
  const written = JSON.stringify(c.messages) + c.stderr() + execFileSync('cat', [path.join(data, 'live', 'channels.json')], { encoding: 'utf8' });
  assert.ok(!written.includes('secret-token-123'));
});

test('only YouTube, Twitch and Kick channel addresses are taken, and kept across a restart', async () => {
  const data = folder();
  const c = startClipper(data, { YT_DLP_PATH: '/bin/false' });
  await c.next((m) => m.type === 'ready');
  const cases = [
    ['https://www.twitch.tv/alice', 'twitch-alice'],
    ['https://twitch.tv/bob_2', 'twitch-bob_2'],
    ['https://kick.com/carla', 'kick-carla'],
    ['https://www.youtube.com/@Dana', 'youtube-dana'],
    ['https://m.youtube.com/channel/UCabcdef', 'youtube-ucabcdef'],
    ['https://youtu.be/abcDEF123', 'youtube-abcdef123'],
    ['https://example.com/alice', null],
    ['https://www.twitch.tv/', null],
    ['https://www.twitch.tv/alice/videos', null],
    ['https://www.twitch.tv/directory', null],
    ['ftp://twitch.tv/alice', null],
    ['https://user:pw@twitch.tv/alice', null],
    ['https://twitch.tv.evil.com/alice', null],
    ['https://www.youtube.com/feed/trending', null],
    ['twitch.tv/alice', null],
    ['', null],
  ];
  for (const [url, id] of cases) {
    const r = await c.ask('add', { channel: { url } });
    if (id) assert.deepEqual([r.ok, r.channel.id], [true, id], url);
    else assert.deepEqual([r.ok, r.code], [false, 'bad_channel'], url);
  }
  const bad = await c.ask('add', { channel: 'https://kick.com/x' });
  assert.equal(bad.code, 'bad_channel');
  await c.ask('pause', { channelId: 'kick-carla' });
  c.child.stdin.end();
  assert.equal((await c.exited).code, 0);

  const again = startClipper(data, { YT_DLP_PATH: '/bin/false' });
  const ready = await again.next((m) => m.type === 'ready');
  assert.deepEqual(ready.channels.map((ch) => ch.id), cases.filter(([, id]) => id).map(([, id]) => id));
  assert.equal(ready.channels.find((ch) => ch.id === 'kick-carla').state, 'paused');
  again.child.stdin.end();
  await again.exited;
});

test('a save that fails answers its system code and changes nothing', async () => {
  const cases = [['live is a file', (data) => fs.writeFileSync(path.join(data, 'live'), 'x'), 'EEXIST']];
  if (process.getuid() !== 0) {
    cases.push(['read-only folder', (data) => {
      fs.mkdirSync(path.join(data, 'live'));
      fs.chmodSync(path.join(data, 'live'), 0o500);
    }, 'EACCES']);
  }
  for (const [name, prepare, code] of cases) {
    const data = folder();
    prepare(data);
    const c = startClipper(data, { YT_DLP_PATH: '/bin/false' });
    await c.next((m) => m.type === 'ready');
    const r = await c.ask('add', { channel: { url: 'https://kick.com/zed' } });
    assert.deepEqual([r.ok, r.code], [false, code], name);
    assert.deepEqual((await c.ask('list')).channels, [], name);
    c.child.stdin.end();
    await c.exited;
    fs.chmodSync(path.join(data), 0o700);
    if (fs.statSync(path.join(data, 'live')).isDirectory()) fs.chmodSync(path.join(data, 'live'), 0o700);
  }
});

test('a named pipe where the kept channels are is not waited on: the clipper starts with none', async () => {
  const data = folder();
  fs.mkdirSync(path.join(data, 'live'));
  execFileSync('mkfifo', [path.join(data, 'live', 'channels.json')]);
  const c = startClipper(data, { YT_DLP_PATH: '/bin/false' });
  await c.next((m) => m.type === 'ready');
  assert.deepEqual((await c.ask('list')).channels, []);
  c.child.stdin.end();
  await c.exited;
});

test('an unreachable channel: its state, one problem, and nothing left behind at the end of input', async () => {
  const data = folder();
  // A downloader that fails at once for one channel and hangs for the other.
  const downloader = path.join(data, 'yt-dlp');
  fs.writeFileSync(downloader, '#!/bin/sh\nfor last; do :; done\ncase "$last" in *gone*) echo "ERROR: network unreachable" >&2; exit 1;; esac\nexec sleep 300\n');
  fs.chmodSync(downloader, 0o755);
  const c = startClipper(data, { YT_DLP_PATH: downloader });
  await c.next((m) => m.type === 'ready');
  const state = c.next((m) => m.type === 'state' && m.state === 'error');
  const problem = c.next((m) => m.type === 'problem');
  await c.ask('add', { channel: { url: 'https://kick.com/gone' } });
  const errorState = await state;
  assert.deepEqual([errorState.channelId, errorState.code, errorState.detail], ['kick-gone', 'stream_unreachable', 'ERROR: network unreachable'], 'the state says why');
  assert.deepEqual(await problem, { type: 'problem', channelId: 'kick-gone', stage: 'watch', code: 'stream_unreachable', platform: 'kick', detail: 'ERROR: network unreachable' });
  await c.ask('add', { channel: { url: 'https://kick.com/hangs' } });
  assert.ok(await until(() => childrenOf(c.child.pid).length > 0), 'the downloader runs');
  const kids = childrenOf(c.child.pid);
  c.child.stdin.end();
  await c.exited;
  assert.ok(await until(() => kids.every((pid) => !alive(pid))), 'no child is left');
  assert.equal(c.messages.filter((m) => m.type === 'problem').length, 1);
});

test('a loud burst in a live HLS stream becomes a passage, a clip of its own project and a library entry', { timeout: 300000 }, async () => {
  const data = folder();
  const live = await startHlsLive(path.join(data, 'hls'), { burstAtSec: 16 });
  after(() => live.stop());
  const downloader = path.join(data, 'bin', 'fake-yt-dlp');
  writeFakeDownloader(downloader, 'https://www.twitch.tv/testeur', live.url);
  const c = startClipper(path.join(data, 'app'), { YT_DLP_PATH: downloader });
  await c.next((m) => m.type === 'ready');
  const watching = c.next((m) => m.type === 'state' && m.state === 'watching', 60000);
  const added = await c.ask('add', { channel: { url: 'https://www.twitch.tv/testeur', accountIds: ['a1', 'a2'] } });
  assert.equal(added.ok, true);
  assert.equal((await watching).title, 'Live de test');
  const passage = await c.next((m) => m.type === 'passage', 120000);
  assert.ok(passage.durationSec >= 20 && passage.durationSec <= 31, `passage of ${passage.durationSec} s`);
  const ready = await c.next((m) => m.type === 'clip-ready', 240000);
  assert.equal(ready.channelId, 'twitch-testeur');
  assert.deepEqual(ready.accountIds, ['a1', 'a2']);
  assert.equal(ready.clipIndex, 1);
  assert.equal(ready.mode, 'review');
  assert.ok(ready.renderMs > 0 && ready.sinceTriggerMs >= ready.renderMs);
  const states = c.messages.filter((m) => m.type === 'clip').map((m) => m.clip.status);
  assert.deepEqual([...new Set(states)], ['fetching', 'queued', 'rendering', 'done']);

  const library = JSON.parse(fs.readFileSync(path.join(data, 'app', 'library.json'), 'utf8'));
  const project = library.projects.find((p) => p.id === ready.projectId);
  assert.ok(project, 'the clip has a project of its own in the library');
  assert.equal(project.clips.length, 1);
  const output = path.join(data, 'app', 'projects', ready.projectId, 'media', 'clip-01.mp4');
  const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height:format=duration', '-of', 'json', output], { encoding: 'utf8' }));
  const video = probe.streams.find((s) => s.width);
  assert.deepEqual([video.width, video.height], [720, 1280]);
  assert.ok(Math.abs(Number(probe.format.duration) - passage.durationSec) < 2, `clip of ${probe.format.duration} s`);

  const clips = (await c.ask('clips', { channelId: 'twitch-testeur' })).clips['twitch-testeur'];
  assert.deepEqual(clips.done.map((k) => k.projectId), [ready.projectId]);
  const kids = childrenOf(c.child.pid);
  assert.ok(kids.length > 0, 'the recorder runs');
  c.child.stdin.write('{"cmd":"stop"}\n');
  await c.exited;
  assert.ok(await until(() => kids.every((pid) => !alive(pid))), 'the recorder went with the clipper');
});

test('a clip cut short by an exit waits as "interrupted"; validating it cuts it; deleting a held clip removes its folder', { timeout: 300000 }, async () => {
  const data = folder();
  const project = path.join(data, 'projects', 'live-1-aaaaaa');
  fs.mkdirSync(project, { recursive: true });
  const passage = path.join(project, 'passage.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=duration=12:size=640x360:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=12',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', passage]);
  const other = path.join(data, 'projects', 'live-2-bbbbbb');
  fs.mkdirSync(other, { recursive: true });
  const at = new Date(Date.now() - 60000).toISOString();
  const clip = (id, dir, extra) => ({ id, channelId: 'kick-zed', status: 'rendering', ratio: 0.5, triggeredAt: at, triggeredMs: Date.parse(at), dir, project: path.basename(dir), from: 1, to: 11, ...extra });
  fs.mkdirSync(path.join(data, 'live'));
  fs.writeFileSync(path.join(data, 'live', 'channels.json'), JSON.stringify({ channels: [{ id: 'kick-zed', channel: 'zed', platform: 'kick', url: 'https://kick.com/zed', paused: true, accountIds: ['a'] }], suspended: false }));
  fs.writeFileSync(path.join(data, 'live', 'clips.json'), JSON.stringify({ clips: [clip('k1', project, { passage }), clip('k2', other, { passage: path.join(other, 'gone.mp4') })] }));

  const c = startClipper(data, { YT_DLP_PATH: '/bin/false' });
  await c.next((m) => m.type === 'ready');
  const lists = (await c.ask('clips')).clips['kick-zed'];
  assert.deepEqual(lists.inProgress, []);
  const byId = Object.fromEntries(lists.done.map((k) => [k.id, k]));
  assert.deepEqual([byId.k1.status, byId.k1.reason], ['held', 'interrupted']);
  assert.deepEqual([byId.k2.status, byId.k2.code], ['failed', 'interrupted'], 'without its passage it cannot wait');
  assert.equal(byId.k1.passage, undefined, 'the page is not told file paths it has no use for');

  const removed = c.next((m) => m.type === 'clip-removed');
  assert.equal((await c.ask('deleteClip', { clipId: 'k2' })).ok, true);
  assert.deepEqual(await removed, { type: 'clip-removed', channelId: 'kick-zed', clipId: 'k2' });
  assert.ok(!fs.existsSync(other), "a clip the pipeline never made takes its folder with it");

  const ready = c.next((m) => m.type === 'clip-ready', 240000);
  const validated = await c.ask('validateClip', { clipId: 'k1' });
  assert.equal(validated.ok, true);
  assert.ok(['queued', 'rendering'].includes(validated.clip.status), validated.clip.status);
  const made = await ready;
  assert.deepEqual([made.clipId, made.projectId, made.clipIndex, made.accountIds], ['k1', 'live-1-aaaaaa', 1, ['a']]);
  assert.ok(fs.existsSync(path.join(project, 'media', 'clip-01.mp4')));
  const again = await c.ask('validateClip', { clipId: 'k1' });
  assert.deepEqual([again.ok, again.code], [false, 'not_held']);
  c.child.stdin.end();
  await c.exited;
});

test('a moment past the channel\'s hourly limit is held with its passage, and skipped', { timeout: 300000 }, async () => {
  const data = folder();
  const live = await startHlsLive(path.join(data, 'hls'), { burstAtSec: 14 });
  after(() => live.stop());
  const downloader = path.join(data, 'bin', 'fake-yt-dlp');
  writeFakeDownloader(downloader, 'https://kick.com/limite', live.url);
  const app = path.join(data, 'app');
  fs.mkdirSync(path.join(app, 'live'), { recursive: true });
  // One clip already made this hour, and a limit of one.
  fs.writeFileSync(path.join(app, 'live', 'clips.json'), JSON.stringify({ clips: [{ id: 'old', channelId: 'kick-limite', status: 'done', triggeredAt: new Date(Date.now() - 600000).toISOString() }] }));
  const c = startClipper(app, { YT_DLP_PATH: downloader });
  await c.next((m) => m.type === 'ready');
  const skipped = c.next((m) => m.type === 'skipped', 120000);
  assert.equal((await c.ask('add', { channel: { url: 'https://kick.com/limite', maxPerHour: 1 } })).channel.clipsLastHour, 1);
  const skip = await skipped;
  assert.equal(skip.reason, 'hourly_limit');
  const held = c.messages.filter((m) => m.type === 'clip' && m.clip.id === skip.clipId).at(-1).clip;
  assert.deepEqual([held.status, held.reason], ['held', 'hourly_limit']);
  assert.equal(c.messages.filter((m) => m.type === 'clip-ready').length, 0);
  const stored = JSON.parse(fs.readFileSync(path.join(app, 'live', 'clips.json'), 'utf8')).clips.find((k) => k.id === skip.clipId);
  assert.ok(fs.existsSync(stored.passage), 'the passage waits for a validation');
  c.child.stdin.write('{"cmd":"stop"}\n');
  await c.exited;
});

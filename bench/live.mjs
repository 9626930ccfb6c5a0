// The live clipper's delay against its baseline: from the moment a loud burst is spotted in a live HLS
// stream (ffmpeg on the loopback address) to the clip-ready message, against a plain ffmpeg 9:16 encode of
// the same passage file with the pipeline's output settings. The trigger-to-ready time holds the wait for
// the passage's last 10 s to be recorded; the cut alone (renderMs) is given beside it.
//   node bench/live.mjs [--runs 1]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startHlsLive, writeFakeDownloader } from '../tests/support/hls_live.mjs';

const root = resolve(import.meta.dirname, '..');
const args = process.argv.slice(2);
const at = args.indexOf('--runs');
const runs = at >= 0 ? Number(args[at + 1]) : 1;
const work = mkdtempSync(join(tmpdir(), 'trovalex-bench-live-'));
const CHANNEL = 'https://www.twitch.tv/banc';

async function liveRun(n) {
  const dir = join(work, `run-${n}`);
  const live = await startHlsLive(join(dir, 'hls'), { burstAtSec: 24 });
  writeFakeDownloader(join(dir, 'yt-dlp'), CHANNEL, live.url);
  const dataDir = join(dir, 'data');
  const child = spawn('node', [join(root, 'runtime/pipeline/live.mjs')], {
    env: { ...process.env, DESKTOP_DATA_DIR: dataDir, YT_DLP_PATH: join(dir, 'yt-dlp'), LIVE_NODE_BIN: process.execPath, LIVE_PIPELINE: join(root, 'runtime/pipeline/pipeline.mjs') },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const result = await new Promise((resolveRun, reject) => {
    const timer = setTimeout(() => reject(new Error('no clip in 300 s')), 300000);
    let pending = '';
    let passage = null;
    child.stdout.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const m = JSON.parse(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
        if (m.type === 'passage') passage = m;
        if (m.type === 'failed') reject(new Error(`failed: ${m.code} ${m.detail}`));
        if (m.type === 'clip-ready') {
          clearTimeout(timer);
          resolveRun({ ready: m, passage });
        }
      }
    });
    child.stdin.write(`${JSON.stringify({ cmd: 'add', id: 'c1', channel: { url: CHANNEL } })}\n`);
  });
  child.stdin.end();
  await live.stop();
  const project = join(dataDir, 'projects', result.ready.projectId);
  const source = join(project, readdirSync(project).find((f) => f.endsWith('.mp4')));
  const t0 = performance.now();
  execFileSync('ffmpeg', [
    '-nostdin', '-loglevel', 'error', '-y', '-i', source,
    '-map', '0:v:0', '-vf', 'crop=ih*9/16:ih,scale=720:1280,setsar=1,format=yuv420p', '-map', '0:a:0', '-af', 'aresample=48000',
    '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '21', '-c:a', 'aac', '-b:a', '160k', '-ac', '2', '-movflags', '+faststart', join(dir, 'plain.mp4'),
  ]);
  return { ...result, plainMs: performance.now() - t0 };
}

try {
  for (let n = 0; n < runs; n += 1) {
    const { ready, passage, plainMs } = await liveRun(n);
    console.log(
      `live: ${passage.durationSec} s passage; trigger to clip-ready ${(ready.sinceTriggerMs / 1000).toFixed(1)} s, ` +
        `cut ${(ready.renderMs / 1000).toFixed(1)} s, plain 9:16 encode ${(plainMs / 1000).toFixed(1)} s; ` +
        `ratios ${(ready.sinceTriggerMs / plainMs).toFixed(1)} (trigger to ready) and ${(ready.renderMs / plainMs).toFixed(1)} (cut)`,
    );
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

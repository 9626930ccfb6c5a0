// The clip pipeline's cost against its baseline: a plain ffmpeg encode of the same passages of the same
// source with the pipeline's own output settings (crop to 9:16, 720x1280, libx264 veryfast CRF 21, AAC
// 160 kb/s stereo at 48 kHz, +faststart), that is the encode any clip needs, without the analysis, the
// thumbnails and the library. The two run in turn, interleaved, and the ratio of their medians is given.
//   node bench/pipeline.mjs [seconds of source, default 180] [--runs 3]
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const root = resolve(import.meta.dirname, '..');
const args = process.argv.slice(2);
const at = args.indexOf('--runs');
const runs = at >= 0 ? Number(args.splice(at, 2)[1]) : 3;
const seconds = Number(args[0] || 180);
const work = mkdtempSync(join(tmpdir(), 'trovalex-bench-'));

function runPipeline(source, n) {
  const dataDir = join(work, `data-${n}`);
  const t0 = performance.now();
  const run = spawnSync('node', [join(root, 'runtime/pipeline/pipeline.mjs'), '--source', source, '--project', 'bench',
    '--clips', '4', '--clip-length', '20'], { env: { ...process.env, DESKTOP_DATA_DIR: dataDir }, encoding: 'utf8' });
  const secs = (performance.now() - t0) / 1000;
  if (run.status !== 0) throw new Error(`pipeline failed (${run.status}): ${run.stderr.slice(-2000)}`);
  const library = JSON.parse(readFileSync(join(dataDir, 'library.json'), 'utf8'));
  const clips = library.projects.find((p) => p.id === 'bench').clips.filter((c) => c.status === 'done');
  rmSync(dataDir, { recursive: true, force: true });
  return { secs, clips };
}

function runPlain(source, clips, n) {
  const t0 = performance.now();
  for (const clip of clips) {
    execFileSync('ffmpeg', [
      '-nostdin', '-loglevel', 'error', '-y', '-ss', String(clip.startSec), '-t', String(clip.endSec - clip.startSec), '-i', source,
      '-map', '0:v:0', '-vf', 'crop=ih*9/16:ih,scale=720:1280:force_original_aspect_ratio=decrease:force_divisible_by=2,pad=720:1280:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,format=yuv420p',
      '-map', '0:a:0', '-af', 'aresample=48000',
      '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '21', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '160k', '-ac', '2',
      '-movflags', '+faststart', '-f', 'mp4', join(work, `plain-${n}-${clip.index}.mp4`),
    ]);
  }
  return (performance.now() - t0) / 1000;
}

try {
  const source = join(work, 'source.mp4');
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=duration=${seconds}:size=1280x720:rate=30`,
    '-f', 'lavfi', '-i', `sine=frequency=220:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', source,
  ]);

  const pipeline = [];
  const plain = [];
  let clips = null;
  for (let n = 0; n < runs; n++) {
    // Interleaved: the baseline of each run encodes the passages the pipeline chose in the first run.
    const steps = [
      () => {
        const run = runPipeline(source, n);
        clips ??= run.clips;
        pipeline.push(run.secs);
      },
      () => plain.push(runPlain(source, clips, n)),
    ];
    if (n % 2 && clips) steps.reverse();
    for (const step of steps) step();
  }
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const clipSecs = clips.reduce((sum, c) => sum + (c.endSec - c.startSec), 0);
  console.log(`source ${seconds} s, ${clips.length} clips (${clipSecs.toFixed(1)} s of clips), ${runs} runs of each, interleaved`);
  console.log(`pipeline: median ${median(pipeline).toFixed(1)} s wall (${(seconds / median(pipeline)).toFixed(1)} s of source per second)`);
  console.log(`baseline, a plain encode of the same passages with the same settings: median ${median(plain).toFixed(1)} s`);
  console.log(`ratio pipeline / baseline: ${(median(pipeline) / median(plain)).toFixed(2)}`);
} finally {
  rmSync(work, { recursive: true, force: true });
}

// The clip pipeline's throughput: seconds of source processed per second of wall time, against a plain
// ffmpeg transcode of the same segments to the same format in the same run.
//   node bench/pipeline.mjs [seconds of source, default 180]
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const root = resolve(import.meta.dirname, '..');
const seconds = Number(process.argv[2] || 180);
const work = mkdtempSync(join(tmpdir(), 'trovalex-bench-'));
try {
  const source = join(work, 'source.mp4');
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=duration=${seconds}:size=1280x720:rate=30`,
    '-f', 'lavfi', '-i', `sine=frequency=220:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', source,
  ]);

  const t0 = performance.now();
  const run = spawnSync('node', [join(root, 'runtime/pipeline/pipeline.mjs'), '--source', source, '--project', 'bench',
    '--clips', '4', '--clip-length', '20'], { env: { ...process.env, DESKTOP_DATA_DIR: work }, encoding: 'utf8' });
  const pipelineSecs = (performance.now() - t0) / 1000;
  if (run.status !== 0) throw new Error(`pipeline failed (${run.status}): ${run.stderr.slice(-2000)}`);
  const library = JSON.parse(readFileSync(join(work, 'library.json'), 'utf8'));
  const clips = library.projects.find((p) => p.id === 'bench').clips.filter((c) => c.status === 'done');

  const t1 = performance.now();
  for (const clip of clips) {
    execFileSync('ffmpeg', [
      '-loglevel', 'error', '-y', '-ss', String(clip.startSec), '-t', String(clip.endSec - clip.startSec), '-i', source,
      '-vf', 'crop=ih*9/16:ih,scale=720:1280', '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p',
      '-c:a', 'aac', '-movflags', '+faststart', join(work, `plain-${clip.index}.mp4`),
    ]);
  }
  const plainSecs = (performance.now() - t1) / 1000;
  const clipSecs = clips.reduce((sum, c) => sum + (c.endSec - c.startSec), 0);
  console.log(`source ${seconds} s, ${clips.length} clips (${clipSecs.toFixed(1)} s of clips)`);
  console.log(`pipeline: ${pipelineSecs.toFixed(1)} s wall, ${(seconds / pipelineSecs).toFixed(1)} s of source per second`);
  console.log(`plain ffmpeg transcode of the same segments: ${plainSecs.toFixed(1)} s`);
  console.log(`pipeline / plain transcode time: ${(pipelineSecs / plainSecs).toFixed(2)}`);
} finally {
  rmSync(work, { recursive: true, force: true });
}

// The clip pipeline's cost against its baseline: a plain ffmpeg encode of the same passages of the same
// source with the pipeline's own output settings (crop to 9:16, 720x1280, libx264 veryfast CRF 21, AAC
// 160 kb/s stereo at 48 kHz, +faststart), that is the encode any clip needs, without the analysis, the
// thumbnails and the library. The two run in turn, interleaved, and the ratio of their medians is given.
//   node bench/pipeline.mjs [seconds of source ...] [--runs 3] [--speech] [--against SCRIPT [--against-faces BIN]]
// Each run is measured as a process tree (bench/tree.mjs): wall time, CPU time and the peak of the tree's
// memory, and the pipeline's CPU by kind of child; medians and extremes are given.
// Several lengths give one line each, so the growth with length shows. --speech makes the source a talk:
// English speech (pocketsphinx's recordings, looped) over a photo of a face that moves across the picture,
// so the pipeline also transcribes, draws captions and follows the face (TROVALEX_FACES_BIN, else the
// test build's face finder). --against runs another pipeline script (an earlier version, with its own
// face finder) in the same turns, so that a change is measured before and after on the same load.
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { runMeasured } from './tree.mjs';

const root = resolve(import.meta.dirname, '..');
const args = process.argv.slice(2);
const at = args.indexOf('--runs');
const runs = at >= 0 ? Number(args.splice(at, 2)[1]) : 3;
const option = (name) => {
  const k = args.indexOf(name);
  return k >= 0 ? args.splice(k, 2)[1] : undefined;
};
const against = option('--against');
const againstFaces = option('--against-faces');
const speech = args.includes('--speech');
const lengths = args.filter((a) => a !== '--speech').map(Number);
if (!lengths.length) lengths.push(180);
const work = mkdtempSync(join(tmpdir(), 'trovalex-bench-'));
const SPEECH_DIR = '/usr/share/pocketsphinx/test/data/librivox';
const PHOTO = '/usr/share/doc/opencv-doc/examples/data/messi5.jpg';
const facesBin = process.env.TROVALEX_FACES_BIN || join(root, 'build-test/tools/faces/trovalex-faces');

// What a job keeps for the next ones on a machine (the recognisers' dictionary, made by the first job), kept
// from run to run as on a user's machine; each run's projects and library start empty.
const MACHINE_DIRS = ['speech'];

async function runPipeline(source, n, script = pipelineScript, faces = facesBin) {
  const dataDir = join(work, `data-${n}`);
  for (const dir of MACHINE_DIRS) if (existsSync(join(work, dir))) cpSync(join(work, dir), join(dataDir, dir), { recursive: true });
  const run = await runMeasured('node', [script, '--source', source, '--project', 'bench',
    '--clips', '4', '--clip-length', '20', ...(speech ? ['--language', 'en'] : [])],
    { env: { ...process.env, DESKTOP_DATA_DIR: dataDir, TROVALEX_FACES_BIN: faces } });
  if (run.status !== 0) throw new Error(`pipeline failed (${run.status}): ${run.stderr.slice(-2000)}`);
  const library = JSON.parse(readFileSync(join(dataDir, 'library.json'), 'utf8'));
  const clips = library.projects.find((p) => p.id === 'bench').clips.filter((c) => c.status === 'done');
  for (const dir of MACHINE_DIRS) if (existsSync(join(dataDir, dir))) cpSync(join(dataDir, dir), join(work, dir), { recursive: true });
  rmSync(dataDir, { recursive: true, force: true });
  return { ...run, clips };
}

async function runPlain(source, clips, n) {
  const total = { secs: 0, cpu: 0, peakRss: 0 };
  for (const clip of clips) {
    const run = await runMeasured('ffmpeg', [
      '-nostdin', '-loglevel', 'error', '-y', '-ss', String(clip.startSec), '-t', String(clip.endSec - clip.startSec), '-i', source,
      '-map', '0:v:0', '-vf', 'crop=ih*9/16:ih,scale=720:1280:force_original_aspect_ratio=decrease:force_divisible_by=2,pad=720:1280:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,format=yuv420p',
      '-map', '0:a:0', '-af', 'aresample=48000',
      '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '21', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '160k', '-ac', '2',
      '-movflags', '+faststart', '-f', 'mp4', join(work, `plain-${n}-${clip.index}.mp4`),
    ]);
    if (run.status !== 0) throw new Error(`plain encode failed: ${run.stderr.slice(-2000)}`);
    total.secs += run.secs;
    total.cpu += run.cpu;
    total.peakRss = Math.max(total.peakRss, run.peakRss);
  }
  return total;
}

function makeSource(source, seconds) {
  if (!speech) {
    execFileSync('ffmpeg', [
      '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', `testsrc2=duration=${seconds}:size=1280x720:rate=30`,
      '-f', 'lavfi', '-i', `sine=frequency=220:duration=${seconds}`,
      '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', source,
    ]);
    return;
  }
  // The recordings one after the other with a second of quiet between them, looped to the length.
  const talk = join(work, 'talk.wav');
  const parts = readdirSync(SPEECH_DIR).filter((f) => f.endsWith('.wav')).sort().map((f) => join(SPEECH_DIR, f));
  const inputs = parts.flatMap((f) => ['-i', f]);
  const chain = parts.map((_, i) => `[${i}:a]aresample=16000,apad=pad_dur=1[a${i}]`).join(';');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...inputs, '-filter_complex',
    `${chain};${parts.map((_, i) => `[a${i}]`).join('')}concat=n=${parts.length}:v=0:a=1[out]`, '-map', '[out]', talk]);
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=duration=${seconds}:size=1280x720:rate=30`,
    '-loop', '1', '-i', PHOTO,
    '-stream_loop', '-1', '-i', talk,
    // The photo at a size where the face finder sees its face, which stays inside the picture.
    '-filter_complex', `[1:v]scale=822:-2[p];[0:v][p]overlay=x='200+300*sin(t/6)':y=100:shortest=1[v]`,
    '-map', '[v]', '-map', '2:a', '-t', String(seconds),
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', source,
  ]);
}

const pipelineScript = process.env.TROVALEX_PIPELINE_SCRIPT || [join(root, 'build-test/runtime/pipeline/pipeline.mjs'), join(root, 'runtime/pipeline/pipeline.mjs')]
  .find((f) => existsSync(f));

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const spread = (list, unit, digits = 1) => `median ${median(list).toFixed(digits)}${unit} (${Math.min(...list).toFixed(digits)}–${Math.max(...list).toFixed(digits)})`;
const mb = (bytes) => bytes / 1e6;

function describe(name, runs, plain) {
  const secs = runs.map((r) => r.secs);
  console.log(`  ${name}: wall ${spread(secs, ' s')}, ratio ${(median(secs) / median(plain.map((r) => r.secs))).toFixed(2)} ` +
    `(fastest ${(Math.min(...secs) / Math.min(...plain.map((r) => r.secs))).toFixed(2)}); CPU ${spread(runs.map((r) => r.cpu), ' s')}; ` +
    `peak tree memory ${spread(runs.map((r) => mb(r.peakRss)), ' MB', 0)}, ${(median(runs.map((r) => r.peakRss)) / median(plain.map((r) => r.peakRss))).toFixed(2)} × the baseline's`);
  if (runs[0].byKind) {
    const kinds = [...new Set(runs.flatMap((r) => Object.keys(r.byKind)))].sort();
    const parts = kinds.map((k) => [k, median(runs.map((r) => r.byKind[k] ?? 0))]).filter(([, c]) => c >= 0.05).sort((a, b) => b[1] - a[1]);
    console.log(`    CPU by child (medians, s): ${parts.map(([k, c]) => `${k} ${c.toFixed(1)}`).join(', ')}`);
    const peak = runs.reduce((a, b) => (a.peakRss >= b.peakRss ? a : b)).peakByKind;
    const held = Object.entries(peak).filter(([, b]) => b >= 5e6).sort((a, b) => b[1] - a[1]);
    console.log(`    memory at the highest peak (MB): ${held.map(([k, b]) => `${k} ${mb(b).toFixed(0)}`).join(', ')}`);
  }
  console.log(`    runs (s): ${secs.map((x) => x.toFixed(1)).join(', ')}`);
}

async function benchLength(seconds) {
  const source = join(work, `source-${seconds}.mp4`);
  makeSource(source, seconds);

  const pipeline = [];
  const earlier = [];
  const plain = [];
  let clips = null;
  for (let n = 0; n < runs; n++) {
    // Interleaved: the baseline of each run encodes the passages the pipeline chose in the first run.
    const steps = [
      async () => {
        const run = await runPipeline(source, n);
        clips ??= run.clips;
        pipeline.push(run);
      },
      async () => plain.push(await runPlain(source, clips, n)),
    ];
    if (against) steps.splice(1, 0, async () => earlier.push(await runPipeline(source, n, against, againstFaces ?? facesBin)));
    if (n % 2 && clips) steps.reverse();
    for (const step of steps) await step();
  }
  const clipSecs = clips.reduce((sum, c) => sum + (c.endSec - c.startSec), 0);
  console.log(`source ${seconds} s${speech ? ' (speech and a moving face)' : ''}, ${clips.length} clips (${clipSecs.toFixed(1)} s of clips), ${runs} runs of each, interleaved, ${availableParallelism()} cores`);
  console.log(`  baseline, a plain encode of the same passages with the same settings: wall ${spread(plain.map((r) => r.secs), ' s')}; CPU ${spread(plain.map((r) => r.cpu), ' s')}; peak memory ${spread(plain.map((r) => mb(r.peakRss)), ' MB', 0)}`);
  describe('pipeline', pipeline, plain);
  if (against) describe(`earlier pipeline (${against})`, earlier, plain);
  rmSync(source, { force: true });
}

try {
  console.log(`pipeline ${pipelineScript}`);
  for (const seconds of lengths) await benchLength(seconds);
} finally {
  rmSync(work, { recursive: true, force: true });
}

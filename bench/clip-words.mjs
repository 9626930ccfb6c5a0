// The words of the clips of a talk against what was said: English speech (pocketsphinx's recordings, a
// second of quiet after each, looped to the length) under a test picture, cut into clips by the pipeline
// with --language en; every recording that lies wholly inside a clip is compared, word for word, with its
// transcription, using the transcript words whose middle falls inside the recording.
//   node bench/clip-words.mjs [seconds, 300 by default] [--clips 4] [--clip-length 20]
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { DATA, editDistance, readReferences } from './recordings.mjs';

const root = resolve(import.meta.dirname, '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const k = args.indexOf(name);
  return k >= 0 ? args.splice(k, 2)[1] : fallback;
};
const clips = option('--clips', '4');
const clipLength = option('--clip-length', '20');
const seconds = Number(args[0] ?? 300);
const RATE = 16000;
const script = process.env.TROVALEX_PIPELINE_SCRIPT || join(root, 'runtime/pipeline/pipeline.mjs');

const references = readReferences();
const names = readdirSync(DATA).filter((f) => f.endsWith('.wav')).sort().map((f) => f.slice(0, -4)).filter((n) => references.has(n));
const work = mkdtempSync(join(tmpdir(), 'trovalex-clip-words-'));
try {
  // Each recording's span in the talk: its samples at 16 kHz, then a second of quiet.
  const lengths = names.map((n) => execFileSync('ffmpeg', ['-v', 'error', '-i', join(DATA, `${n}.wav`), '-ac', '1', '-ar', String(RATE), '-f', 's16le', 'pipe:1'], { maxBuffer: 1 << 28 }).length / 2 / RATE);
  const talk = join(work, 'talk.wav');
  const chain = names.map((_, i) => `[${i}:a]aresample=${RATE},apad=pad_dur=1[a${i}]`).join(';');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...names.flatMap((n) => ['-i', join(DATA, `${n}.wav`)]), '-filter_complex',
    `${chain};${names.map((_, i) => `[a${i}]`).join('')}concat=n=${names.length}:v=0:a=1[out]`, '-map', '[out]', talk]);
  const source = join(work, 'talk.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=duration=${seconds}:size=1280x720:rate=30`,
    '-stream_loop', '-1', '-i', talk, '-map', '0:v', '-map', '1:a', '-t', String(seconds),
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', source]);
  const spans = [];
  for (let at = 0, k = 0; at < seconds; k = (k + 1) % names.length) {
    spans.push({ name: names[k], start: at, end: at + lengths[k] });
    at += lengths[k] + 1;
  }

  const dataDir = join(work, 'data');
  const run = spawnSync(process.execPath, [script, '--source', source, '--project', 'words', '--clips', clips, '--clip-length', clipLength, '--language', 'en'],
    { env: { ...process.env, DESKTOP_DATA_DIR: dataDir }, encoding: 'utf8', maxBuffer: 1 << 28 });
  if (run.status !== 0) throw new Error(`pipeline failed (${run.status}): ${run.stderr.slice(-2000)}`);
  const media = join(dataDir, 'projects', 'words', 'media');
  const transcript = JSON.parse(readFileSync(join(media, 'transcript.json'), 'utf8'));
  const done = run.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((e) => e.type === 'done');
  let errors = 0;
  let total = 0;
  for (const clip of done.clips) {
    for (const span of spans) {
      if (span.start < clip.startSec || span.end > clip.endSec) continue;
      const heard = transcript.words.filter((w) => (w.start + w.end) / 2 >= span.start && (w.start + w.end) / 2 < span.end).map((w) => w.text.toLowerCase());
      const reference = references.get(span.name);
      const distance = editDistance(reference, heard);
      errors += distance;
      total += reference.length;
      console.log(`clip ${clip.index} (${clip.startSec}-${clip.endSec} s), ${span.name} at ${span.start.toFixed(1)} s: ${distance} error(s) in ${reference.length} words`);
    }
  }
  const notices = run.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.type === 'notice').map((e) => e.code);
  console.log(`source ${seconds} s, ${done.clips.length} clips${notices.length ? `, notices ${notices.join(', ')}` : ''}`);
  console.log(`words inside clips: word error rate ${total ? ((100 * errors) / total).toFixed(1) : '-'} % (${errors}/${total})`);
} finally {
  rmSync(work, { recursive: true, force: true });
}

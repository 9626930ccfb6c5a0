// Speech recognition with pocketsphinx as the pipeline runs it: the word error rate on the
// recordings of pocketsphinx-testdata against their transcriptions, and the speed in seconds of
// audio per second of wall time, one recording at a time and all of them joined (read in parallel).
//   node bench/speech.mjs [--whole-dictionary]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { join } from 'node:path';

import { runProcess } from '../runtime/pipeline/children.mjs';
import { DATA, editDistance, readReferences } from './recordings.mjs';
import { SPEECH_RATE, findPocketsphinx, hearRecordings, knownWordsDictionary, piecesOf, transcribeWithPocketsphinx } from '../runtime/pipeline/speech.mjs';


function findExecutable(name) {
  try {
    return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim() || undefined;
  } catch {
    return undefined;
  }
}

function samplesOf(wav) {
  const pcm = execFileSync('ffmpeg', ['-v', 'error', '-i', wav, '-ac', '1', '-ar', String(SPEECH_RATE), '-f', 's16le', 'pipe:1'], { maxBuffer: 1 << 30 });
  return new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + pcm.length));
}

const installed = findPocketsphinx(findExecutable);
if (!installed) throw new Error('pocketsphinx or its English model is not installed (scripts/setup.sh)');
const references = readReferences();
const work = mkdtempSync(join(tmpdir(), 'trovalex-speech-bench-'));
// The dictionary the pipeline reads: the model's own words (--whole-dictionary: the one installed).
const known = process.argv.includes('--whole-dictionary') ? undefined : knownWordsDictionary(installed, work);
const engine = known ? { ...installed, dict: known } : installed;
console.log(`dictionary: ${engine.dict}`);
try {
  let errors = 0;
  let total = 0;
  let audioSecs = 0;
  let wallSecs = 0;
  const joined = [];
  for (const [name, reference] of references) {
    const samples = samplesOf(join(DATA, `${name}.wav`));
    joined.push(samples, new Int16Array(SPEECH_RATE)); // a second of silence between recordings
    const t0 = performance.now();
    const words = await transcribeWithPocketsphinx({ samples, offsetSec: 0, engine, runProcess, dir: work, parallel: 1 });
    wallSecs += (performance.now() - t0) / 1000;
    audioSecs += samples.length / SPEECH_RATE;
    const distance = editDistance(reference, words.map((w) => w.text.toLowerCase()));
    errors += distance;
    total += reference.length;
    console.log(`${name}: ${distance} error(s) in ${reference.length} words`);
  }
  console.log(`word error rate: ${((100 * errors) / total).toFixed(1)} % (${errors}/${total})`);
  console.log(`speed, one recogniser: ${(audioSecs / wallSecs).toFixed(2)} s of audio per second`);

  // The recordings joined into one long track, repeated to about two minutes, read as the pipeline does.
  const once = joined.reduce((a, s) => a + s.length, 0);
  const repeats = Math.max(1, Math.ceil((120 * SPEECH_RATE) / once));
  const long = new Int16Array(once * repeats);
  let at = 0;
  for (let r = 0; r < repeats; r++) for (const s of joined) long.set(s, (at += s.length) - s.length);
  // Its words against the references joined the same way: the cuts between recognisers count too.
  const expected = [];
  for (let r = 0; r < repeats; r++) for (const words of references.values()) expected.push(...words);
  const readLong = async (what, hearing) => {
    const t1 = performance.now();
    const words = await hearing();
    const longWall = (performance.now() - t1) / 1000;
    const distance = editDistance(expected, words.map((w) => w.text.toLowerCase()));
    console.log(`${(long.length / SPEECH_RATE).toFixed(0)} s read ${what}: ${(long.length / SPEECH_RATE / longWall).toFixed(2)} s of audio per second, ` +
      `word error rate ${((100 * distance) / expected.length).toFixed(1)} % (${distance}/${expected.length})`);
  };
  for (const parallel of [...new Set([1, Math.min(availableParallelism(), 8)])]) {
    await readLong(`by up to ${parallel} recogniser(s)`, () => transcribeWithPocketsphinx({ samples: long, offsetSec: 0, engine, runProcess, dir: work, parallel }));
  }
  // As a job on fewer than four cores hears a stretch: one recogniser, in pieces cut at quiet points.
  const recording = { samples: long, offsetSec: 0 };
  const recordings = piecesOf(recording, { start: 0, end: long.length / SPEECH_RATE });
  await readLong(`in ${recordings.length} pieces by one recogniser`, () => hearRecordings({ recordings, engine, runProcess, dir: work, lanes: 1 }));
} finally {
  rmSync(work, { recursive: true, force: true });
}

// Speech recognition with Debian's pocketsphinx (pocketsphinx_continuous and its US English model),
// used when whisper.cpp is not installed. The audio is cut into a few parts at quiet points, so
// that several recognisers run side by side without splitting a word, and the words of every
// part are put back on the timeline of the source.

import fs from 'node:fs';
import path from 'node:path';

export const SPEECH_RATE = 16000; // samples per second of the audio given to the recognisers

const POCKETSPHINX_MODEL_DIR = '/usr/share/pocketsphinx/model/en-us';
// One search pass, the fast tree search, without the flat-lexicon second pass or the lattice's best
// path, a phonetic lookahead over 5 frames (the recogniser's default) and at most 4,000 active models a
// frame: on the test recordings (bench/speech.mjs) as many errors as the full three-pass search with no cap
// on the models when read alone, fewer when read joined, by one recogniser and by several, for less than
// half of its instructions. The two lookahead beams are the recogniser's defaults, kept here to say what the
// search uses.
const POCKETSPHINX_SPEED = [
  ...['-fwdflat', 'no', '-bestpath', 'no'],
  ...['-pl_window', '5', '-lpbeam', '1e-40', '-lponlybeam', '7e-29', '-maxhmmpf', '4000'],
];
// Each recogniser reads at least this much audio: its start (loading the model) costs 0.6-0.9 CPU-s (more
// on a loaded machine), and a clip's span of 30 s heard by two recognisers on a machine with the cores for
// it is heard in half the time.
const MIN_PART_SEC = 12;
const CUT_SEARCH_SEC = 4; // a part boundary moves at most this far to find a quiet point
const QUIET_WINDOW = SPEECH_RATE / 20; // 50 ms

/** True for a language code the English model can read (or no code: the language is unknown). */
export function englishOrUnknown(language) {
  return !language || language === 'auto' || /^en(-|$)/i.test(language);
}

/**
 * The recogniser and its model files, or undefined when one of them is missing. `findExecutable`
 * looks the program up on PATH.
 */
export function findPocketsphinx(findExecutable, modelDir = POCKETSPHINX_MODEL_DIR) {
  const bin = findExecutable('pocketsphinx_continuous');
  const hmm = path.join(modelDir, 'en-us');
  const lm = path.join(modelDir, 'en-us.lm.bin');
  const dict = path.join(modelDir, 'cmudict-en-us.dict');
  const present = (file) => {
    try {
      return fs.statSync(file).isFile() || fs.statSync(file).isDirectory();
    } catch {
      return false;
    }
  };
  if (!bin || ![hmm, lm, dict].every(present)) return undefined;
  return { bin, hmm, lm, dict };
}

/**
 * Words of pocketsphinx_continuous -time yes output: lines "word start end confidence", seconds
 * from the start of its input. Silence, noise and sentence marks are left out; pronunciation
 * variants ("read(2)") keep their plain spelling.
 */
export function parsePocketsphinxWords(text, offsetSec) {
  const words = [];
  for (const line of String(text).split(/\r?\n/)) {
    const m = /^(\S+) (\d+(?:\.\d+)?) (\d+(?:\.\d+)?) (-?\d+(?:\.\d+)?(?:e-?\d+)?)$/.exec(line.trim());
    if (!m) continue;
    const word = m[1].replace(/\(\d+\)$/, '');
    if (/^(<.*>|\[.*\]|\+\+.*\+\+|\(NULL\))$/.test(word)) continue;
    const start = offsetSec + Number(m[2]);
    const end = offsetSec + Math.max(Number(m[2]), Number(m[3]));
    words.push({ start: Math.round(start * 1000) / 1000, end: Math.round(end * 1000) / 1000, text: word });
  }
  return words;
}

/**
 * Cuts 16-bit mono samples into at most `parts` parts of about equal length; each boundary is
 * moved to the quietest 50 ms within a few seconds of its place. Returns [{from, to}] in samples.
 */
export function splitAtQuietPoints(samples, parts) {
  const total = samples.length;
  const count = Math.max(1, Math.min(parts, Math.floor(total / (MIN_PART_SEC * SPEECH_RATE))));
  const bounds = [0];
  for (let k = 1; k < count; k++) {
    const aim = Math.round((total * k) / count);
    const lo = Math.max(bounds.at(-1) + QUIET_WINDOW, aim - CUT_SEARCH_SEC * SPEECH_RATE);
    const hi = Math.min(total - QUIET_WINDOW, aim + CUT_SEARCH_SEC * SPEECH_RATE);
    let best = aim;
    let bestEnergy = Infinity;
    for (let at = lo; at + QUIET_WINDOW <= hi; at += QUIET_WINDOW / 2) {
      let energy = 0;
      for (let i = at; i < at + QUIET_WINDOW; i++) energy += samples[i] * samples[i];
      if (energy < bestEnergy) {
        bestEnergy = energy;
        best = at + QUIET_WINDOW / 2;
      }
    }
    bounds.push(best);
  }
  bounds.push(total);
  const result = [];
  for (let k = 0; k + 1 < bounds.length; k++) if (bounds[k + 1] > bounds[k]) result.push({ from: bounds[k], to: bounds[k + 1] });
  return result;
}

/** A WAV file of 16-bit mono samples at SPEECH_RATE. */
export function wavFile(samples) {
  const data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(SPEECH_RATE, 24);
  header.writeUInt32LE(SPEECH_RATE * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

/**
 * Transcribes raw 16-bit mono samples (SPEECH_RATE) with pocketsphinx. `runProcess(program, args,
 * options)` runs a child and resolves with {code, stdout}; `tempBase` names the temporary files;
 * `parallel` is the number of recognisers to run at once. Resolves with the words in seconds plus
 * `offsetSec`; rejects when a recogniser fails.
 */
export async function transcribeWithPocketsphinx({ samples, offsetSec, engine, runProcess, tempBase, parallel, onProgress }) {
  const parts = splitAtQuietPoints(samples, parallel);
  const words = [];
  let finished = 0;
  const readPart = async (part, k) => {
    const file = `${tempBase}-${k}.wav`;
    try {
      fs.writeFileSync(file, wavFile(samples.subarray(part.from, part.to)));
      const args = ['-infile', file, '-hmm', engine.hmm, '-lm', engine.lm, '-dict', engine.dict, '-time', 'yes', '-logfn', '/dev/null', ...POCKETSPHINX_SPEED];
      const result = await runProcess(engine.bin, args, { collectStdout: true });
      if (result.code !== 0) throw new Error(`pocketsphinx failed (exit code ${result.code ?? result.signal})`);
      words.push(...parsePocketsphinxWords(result.stdout.toString('utf8'), offsetSec + part.from / SPEECH_RATE));
      onProgress?.(++finished / parts.length);
    } finally {
      fs.rmSync(file, { force: true });
    }
  };
  await Promise.all(parts.map(readPart));
  return words.sort((a, b) => a.start - b.start);
}

// ---------------------------------------------------------------------------------------------
// Parts of the source that were listened to
//
// Speech is recognised where the clips are (their moments are chosen from the loudness first), and
// the rest of the source only when something needs every word (phrase search, a prompt): a
// transcript then records the spans it covers, [{start, end}] in source seconds.

const round3 = (x) => Math.round(x * 1000) / 1000;

/** The spans sorted and joined where they touch or overlap. */
export function mergeSpans(spans) {
  const sorted = spans.filter((s) => s.end > s.start).map((s) => ({ start: s.start, end: s.end })).sort((a, b) => a.start - b.start);
  const merged = [];
  for (const s of sorted) {
    const last = merged.at(-1);
    if (last && s.start <= last.end + 1e-3) last.end = Math.max(last.end, s.end);
    else merged.push(s);
  }
  return merged.map((s) => ({ start: round3(s.start), end: round3(s.end) }));
}

/**
 * The parts of `wanted` spans that `covered` does not hold, joined; gaps shorter than `minGapSec`
 * between covered parts are taken whole with their neighbours' edges (a word is not read in halves).
 */
export function missingSpans(covered, wanted, minGapSec = 0.5) {
  const have = mergeSpans(covered);
  const missing = [];
  for (const w of mergeSpans(wanted)) {
    let cursor = w.start;
    for (const c of have) {
      if (c.end <= cursor || c.start >= w.end) continue;
      if (c.start > cursor) missing.push({ start: cursor, end: c.start });
      cursor = Math.max(cursor, c.end);
    }
    if (cursor < w.end) missing.push({ start: cursor, end: w.end });
  }
  return mergeSpans(missing).filter((s) => s.end - s.start >= minGapSec);
}

/** Total seconds of the spans. */
export const spansLength = (spans) => spans.reduce((sum, s) => sum + (s.end - s.start), 0);

/**
 * Adds the words of newly read spans to a transcript's words: a word belongs to the span holding its
 * middle, so a word read at the edge of two spans is kept once.
 */
export function joinWords(words, added, spans) {
  const inside = (w) => spans.some((s) => (w.start + w.end) / 2 >= s.start && (w.start + w.end) / 2 < s.end);
  return [...words.filter((w) => !inside(w)), ...added.filter(inside)].sort((a, b) => a.start - b.start);
}

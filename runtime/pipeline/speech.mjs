// Speech recognition with Debian's pocketsphinx (pocketsphinx_continuous and its US English model),
// used when whisper.cpp is not installed. The audio is cut into a few parts at quiet points, so
// that several recognisers run side by side without splitting a word; a recogniser, started ahead of
// its audio, reads its parts one after the other from a pipe, and the words of every part are put back
// on the timeline of the source.

import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { removeTempFile, tempFiles } from './children.mjs';
import { tempName, writeFileAtomic } from './util.mjs';

export const SPEECH_RATE = 16000; // samples per second of the audio given to the recognisers

const POCKETSPHINX_MODEL_DIR = '/usr/share/pocketsphinx/model/en-us';
// The fast tree search, without the flat-lexicon second pass, then the best path through its word lattice,
// whose posterior probabilities say how sure the recogniser is of each word (the tree search alone
// reports none). The best path weighs the language model as the tree search does: at its own default
// weight it reads more words wrong. Words and phones cost more than the recogniser's defaults (an
// insertion penalty of 0.2 a word and 0.8 a phone, against 0.65 and 1): the best path otherwise splits a
// long word into short ones ("a real boy i'm self" for "amiable himself"), and with them it reads no more
// words wrong than the tree search alone on the test recordings, for the same instructions. A phonetic
// lookahead over 5 frames (the recogniser's default) and at most 4,000 active models a frame: on the test
// recordings (bench/speech.mjs) as many errors as the full three-pass search with no cap on the models, for
// less than half of its instructions. The two lookahead beams are the recogniser's defaults, kept here to
// say what the search uses.
const POCKETSPHINX_SPEED = [
  ...['-fwdflat', 'no', '-bestpath', 'yes', '-bestpathlw', '6.5'],
  ...['-pl_window', '5', '-lpbeam', '1e-40', '-lponlybeam', '7e-29', '-maxhmmpf', '4000'],
  ...['-wip', '0.2', '-pip', '0.8'],
];
// The least mean posterior probability of the words of a part for them to be kept: below it the recogniser
// was guessing (speech in another language, music). English speech reads 0.54 to 0.8 a recording, the same
// recordings played backwards 0.17 to 0.33.
export const MIN_CONFIDENCE = 0.45;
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

// The binary language model pocketsphinx ships: this header, the order (a byte), the number of n-grams
// of each order (32-bit, little-endian), the n-grams, then its words last: their length in bytes
// (32-bit), and the words, each ended by a zero byte.
const TRIE_MAGIC = 'Trie Language Model';

/**
 * The words a binary language model knows, or undefined when the file is not one (a text model, a
 * format of another version) or cannot be read.
 */
export function modelWords(lm) {
  let fd;
  try {
    fd = fs.openSync(lm, 'r');
    const size = fs.fstatSync(fd).size;
    const head = Buffer.alloc(TRIE_MAGIC.length + 5);
    if (fs.readSync(fd, head, 0, head.length, 0) !== head.length || head.toString('latin1', 0, TRIE_MAGIC.length) !== TRIE_MAGIC) return undefined;
    const count = head.readUInt32LE(TRIE_MAGIC.length + 1);
    if (count < 1) return undefined;
    // The words are at the end: read back from it until all of them and their length are in.
    for (let tail = Math.min(size, 1 << 20); ; tail = Math.min(size, tail * 2)) {
      const bytes = Buffer.alloc(tail);
      fs.readSync(fd, bytes, 0, tail, size - tail);
      if (bytes[tail - 1] !== 0) return undefined;
      const pieces = bytes.toString('latin1', 0, tail - 1).split('\0');
      const words = pieces.slice(-count);
      const length = words.reduce((sum, w) => sum + w.length + 1, 0);
      if (pieces.length > count && tail >= length + 4) {
        if (bytes.readUInt32LE(tail - length - 4) !== length) return undefined;
        return words.every((w) => /^[^\s\0-\x1f]+$/.test(w)) ? new Set(words) : undefined;
      }
      if (tail === size) return undefined;
    }
  } catch {
    return undefined;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

function isOwnRegularFile(file) {
  try {
    return fs.lstatSync(file).isFile();
  } catch {
    return false;
  }
}

/**
 * A pronouncing dictionary holding only the words `engine`'s language model knows (alternative
 * pronunciations, "word(2)", included), made once in `dir` and named after both files' sizes and times,
 * so that another model makes another one. The recogniser looks for the model's words only whatever its
 * dictionary holds, and reads the same words from this one (word for word, at the same times), but
 * loads it with less: the English model's 72,547 words have 79,420 of the 134,723 pronunciations, and a
 * recogniser given only those holds some 14 MB less and starts in some 0.3 CPU-s less. Undefined when it
 * cannot be made: the whole dictionary is read then.
 */
export function knownWordsDictionary(engine, dir) {
  try {
    const stamp = [engine.lm, engine.dict].map((file) => {
      const st = fs.statSync(file);
      return `${file}:${st.size}:${st.mtimeMs}`;
    });
    const name = `words-${createHash('sha256').update(stamp.join('\n')).digest('hex').slice(0, 16)}.dict`;
    const file = path.join(dir, name);
    // Only a regular file of its own is read (a named pipe there would hold every recogniser for ever);
    // anything else at its name is replaced by the dictionary made again.
    if (isOwnRegularFile(file)) return file;
    const known = modelWords(engine.lm);
    if (!known) return undefined;
    const kept = fs
      .readFileSync(engine.dict, 'latin1')
      .split('\n')
      .filter((line) => known.has(line.split(/\s/, 1)[0].replace(/\(\d+\)$/, '')));
    if (kept.length === 0) return undefined;
    fs.mkdirSync(dir, { recursive: true });
    writeFileAtomic(file, Buffer.from(`${kept.join('\n')}\n`, 'latin1'));
    for (const old of fs.readdirSync(dir)) if (/^words-[0-9a-f]+\.dict$/.test(old) && old !== name) fs.rmSync(path.join(dir, old), { force: true });
    return file;
  } catch {
    return undefined;
  }
}

/**
 * One line of pocketsphinx_continuous -time yes output, "word start end confidence" (seconds from the
 * start of its input; the confidence is the word's posterior probability), as {word, start, end,
 * confidence}; undefined for any other line. Sentence and silence marks are lines too: they tell how far
 * the recogniser has read.
 */
function pocketsphinxLine(line) {
  const m = /^(\S+) (\d+(?:\.\d+)?) (\d+(?:\.\d+)?) (-?\d+(?:\.\d+)?(?:e-?\d+)?)$/.exec(line.trim());
  return m ? { word: m[1], start: Number(m[2]), end: Math.max(Number(m[2]), Number(m[3])), confidence: Number(m[4]) } : undefined;
}

/**
 * What the recogniser made of a part ({samples, offsetSec}), as {words, unread}. Only its words said where
 * the part sounds like a voice (voicedFrames) count: clicks, beeps, typing and noise are read as words
 * too (a click every half second as "if" after "if"), none of them voiced. A voice that holds its voicing
 * for a second and more at a time (heldVoice) sings or hums: the recogniser reads sung vowels as words,
 * some of them sure, and none of them was said. The voiced words fill at least MIN_SPOKEN_SHARE of the
 * time the part sounds when it held speech (speech is words from end to end; noise and music give a word
 * here and there, some of them sure). They are kept, all of them, when it held speech and the recogniser
 * was sure enough of the part: the mean posterior probability of every word it read there, and that of
 * the voiced words alone, are both at least MIN_CONFIDENCE. Leaving the words not said in a voice out
 * never makes the recogniser surer of a part than it was: in telephone Italian the words it read where
 * it found no voice were among its least sure, and without them the rest passed. Speech read with
 * less is `unread`: speech in another language, or a voice or a noise over it that the recogniser reads
 * wrong. `heard` are [{word, confidence}], `word` as spokenWord gives it.
 */
export function partReading(heard, part) {
  if (heard.length === 0) return { words: [], unread: false };
  const voice = voicedFrames(part.samples);
  const voiced = heard.filter((h) => saidInVoice(h.word, voice, part.offsetSec));
  if (voiced.length === 0 || heldVoice(voice)) return { words: [], unread: false };
  const spoken = voiced.reduce((sum, h) => sum + h.word.end - h.word.start, 0);
  const speech = spoken >= MIN_SPOKEN_SHARE * soundingSeconds(part.samples);
  const sure = meanConfidence(heard) >= MIN_CONFIDENCE && meanConfidence(voiced) >= MIN_CONFIDENCE;
  return { words: speech && sure ? voiced.map((h) => h.word) : [], unread: speech && !sure };
}

/** The mean posterior probability of heard words, a word given none counting as 0. */
function meanConfidence(heard) {
  return heard.reduce((sum, h) => sum + (Number.isFinite(h.confidence) ? h.confidence : 0), 0) / heard.length;
}

// Speech breaks its voicing at its consonants, several times a second: English read by people or by
// speech synthesisers keeps at most a quarter of its voiced time in stretches of a second or more, and
// readers of twelve other languages at most 55 % (French, whose voiced consonants run words together).
// Sung vowels and humming keep more than nine tenths of it so.
const HELD_VOICE_FRAMES = 100; // a second of voiced windows in a row
const HELD_VOICE_SHARE = 0.6;

/** Whether most of the voiced windows (voicedFrames' 0 and 1) lie in stretches of a second or more. */
export function heldVoice(voice) {
  let voiced = 0;
  let held = 0;
  for (let start = 0; start < voice.length; ) {
    if (!voice[start]) {
      start++;
      continue;
    }
    let end = start;
    while (end < voice.length && voice[end]) end++;
    voiced += end - start;
    if (end - start >= HELD_VOICE_FRAMES) held += end - start;
    start = end;
  }
  return voiced > 0 && held >= HELD_VOICE_SHARE * voiced;
}

// Every word holds a vowel, voiced for some 50 ms at least: a word is said in a voice when a voiced
// stretch (voicedFrames) reaches into it, or to within VOICE_MARGIN_SEC of its edges (the recogniser's
// times are those of its frames, and a vowel at a word's edge may be given to its neighbour).
const MIN_WORD_VOICE_FRAMES = 1;
const VOICE_MARGIN_SEC = 0.05;

/**
 * Whether a word ({start, end} in source seconds) is said where the sound sounds like a voice: `voice` as
 * voicedFrames gives it for samples whose first is at `offsetSec`.
 */
function saidInVoice(word, voice, offsetSec) {
  // A window's time is its middle's.
  const frameAt = (sec) => ((sec - offsetSec) * SPEECH_RATE - VOICE_WINDOW / 2) / VOICE_HOP;
  const first = Math.max(0, Math.ceil(frameAt(word.start - VOICE_MARGIN_SEC)));
  const last = Math.min(voice.length - 1, Math.floor(frameAt(word.end + VOICE_MARGIN_SEC)));
  let count = 0;
  for (let f = first; f <= last; f++) count += voice[f];
  return count >= MIN_WORD_VOICE_FRAMES;
}

// The shape of voiced speech, measured on windows of 40 ms every 10 ms: a window is voiced when it stands
// out of the part's background (VOICE_ABOVE_FLOOR over the loudness most of its windows pass) and repeats
// itself at a voice's pitch (60 to 400 Hz: the normalised autocorrelation peaks at that period, and falls
// well below the peak before it). Noise does not repeat itself; a click or a key's tap is over within a
// window or two; a beep or a whistle repeats itself at a period shorter than any voice's, or, for a low
// one, holds its pitch still, which a voice never does for long.
const VOICE_HOP = SPEECH_RATE / 100;
const VOICE_WINDOW = SPEECH_RATE / 25;
const MIN_PITCH_LAG = SPEECH_RATE / 400;
const MAX_PITCH_LAG = Math.round(SPEECH_RATE / 60);
const MIN_TONE_LAG = SPEECH_RATE / 2000; // tones from 400 to 2,000 Hz repeat themselves within a voice's shortest period
const VOICE_ABOVE_FLOOR = 10; // the mean square's factor (10 dB)
const MIN_PERIODICITY = 0.5;
const MIN_PERIOD_DIP = 0.3;
const TONE_MARGIN = 0.05; // a period shorter than a voice's that repeats this nearly as well as the pitch's: a tone
const PITCH_NEAR_BEST = 0.08; // the shortest period repeating this nearly as well as the best one is the pitch
// A voice sounds for at least MIN_VOICED_RUN windows in a row, and its pitch moves: a run of STEADY_RUN
// windows or more, STEADY_SHARE of which are within STEADY_PITCH (a share of the period) of its middle
// pitch, is a tone.
const MIN_VOICED_RUN = 5;
const STEADY_RUN = 10;
const STEADY_PITCH = 0.005;
const STEADY_SHARE = 2 / 3;

/**
 * For each window (VOICE_WINDOW samples, VOICE_HOP apart) of 16-bit samples at SPEECH_RATE, 1 when it
 * has the shape of voiced speech, 0 when not (see above), as a Uint8Array.
 */
export function voicedFrames(samples) {
  const count = Math.max(0, Math.floor((samples.length - VOICE_WINDOW) / VOICE_HOP) + 1);
  const voice = new Uint8Array(count);
  if (count === 0) return voice;
  const energies = new Float64Array(count);
  for (let f = 0; f < count; f++) {
    let energy = 0;
    for (let i = f * VOICE_HOP; i < f * VOICE_HOP + VOICE_WINDOW; i++) energy += samples[i] * samples[i];
    energies[f] = energy / VOICE_WINDOW;
  }
  const background = Float64Array.from(energies).sort()[Math.floor(0.1 * (count - 1))];
  const gate = Math.max(SOUNDING_FLOOR, background * VOICE_ABOVE_FLOOR);
  const x = new Float64Array(VOICE_WINDOW);
  const squares = new Float64Array(VOICE_WINDOW + 1); // squares[i]: the sum of x[k]² for k < i
  const r = new Float64Array(MAX_PITCH_LAG + 2);
  const lags = new Float64Array(count); // the pitch's period in samples, of voiced windows
  for (let f = 0; f < count; f++) {
    if (energies[f] < gate) continue;
    let mean = 0;
    for (let i = 0; i < VOICE_WINDOW; i++) mean += samples[f * VOICE_HOP + i];
    mean /= VOICE_WINDOW;
    for (let i = 0; i < VOICE_WINDOW; i++) {
      x[i] = samples[f * VOICE_HOP + i] - mean;
      squares[i + 1] = squares[i] + x[i] * x[i];
    }
    for (let lag = 1; lag <= MAX_PITCH_LAG + 1; lag++) {
      let sum = 0;
      for (let i = 0; i + lag < VOICE_WINDOW; i++) sum += x[i] * x[i + lag];
      const norm = Math.sqrt(squares[VOICE_WINDOW - lag] * (squares[VOICE_WINDOW] - squares[lag]));
      r[lag] = norm > 0 ? sum / norm : 0;
    }
    const peak = (lag) => r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1];
    let best = -1;
    for (let lag = MIN_PITCH_LAG; lag <= MAX_PITCH_LAG; lag++) if (peak(lag) && r[lag] > best) best = r[lag];
    if (best < MIN_PERIODICITY) continue;
    let lag = MIN_PITCH_LAG;
    while (!(peak(lag) && r[lag] >= best - PITCH_NEAR_BEST)) lag++;
    let dip = Infinity;
    for (let k = 1; k < lag; k++) dip = Math.min(dip, r[k]);
    // A tone's shorter period: a peak after a dip as deep as the pitch's (the correlation of a sound
    // without high tones only falls over the first lags, without a peak).
    let tone = -Infinity;
    for (let k = MIN_TONE_LAG, low = Infinity; k < MIN_PITCH_LAG; k++) {
      low = Math.min(low, r[k]);
      if (peak(k) && r[k] - low >= MIN_PERIOD_DIP) tone = Math.max(tone, r[k]);
    }
    if (best - dip < MIN_PERIOD_DIP || tone >= best - TONE_MARGIN) continue;
    // The period between samples, from the parabola through the peak and its neighbours.
    const bend = r[lag - 1] - 2 * r[lag] + r[lag + 1];
    lags[f] = lag + (bend < 0 ? (r[lag - 1] - r[lag + 1]) / (2 * bend) : 0);
  }
  for (let start = 0; start < count; ) {
    if (lags[start] === 0) {
      start++;
      continue;
    }
    let end = start;
    while (end < count && lags[end] > 0) end++;
    // A tone holds most of the run's windows at its pitch; the windows at the run's edges, partly
    // background, move it by chance.
    const run = Array.from(lags.subarray(start, end)).sort((a, b) => a - b);
    const median = run[run.length >> 1];
    const still = run.filter((lag) => Math.abs(lag - median) <= STEADY_PITCH * median).length;
    const steady = run.length >= STEADY_RUN && still >= STEADY_SHARE * run.length;
    if (end - start >= MIN_VOICED_RUN && !steady) voice.fill(1, start, end);
    start = end;
  }
  return voice;
}

// The least share of the time a part sounds that its words must fill.
const MIN_SPOKEN_SHARE = 0.4;
const SOUNDING_FLOOR = 32768 * 32768 * 1e-5; // -50 dB of full scale (mean square)
const SOUNDING_RANGE = 1e-3; // 30 dB under the part's loud stretches

/** Seconds of 16-bit samples (SPEECH_RATE) that sound: 50-ms windows within 30 dB of its loud ones, above -50 dBFS. */
export function soundingSeconds(samples) {
  const energies = [];
  for (let at = 0; at + QUIET_WINDOW <= samples.length; at += QUIET_WINDOW) {
    let energy = 0;
    for (let i = at; i < at + QUIET_WINDOW; i++) energy += samples[i] * samples[i];
    energies.push(energy / QUIET_WINDOW);
  }
  if (energies.length === 0) return 0;
  const loud = [...energies].sort((a, b) => a - b)[Math.floor(0.95 * (energies.length - 1))];
  const threshold = Math.max(SOUNDING_FLOOR, loud * SOUNDING_RANGE);
  return (energies.filter((e) => e > threshold).length * QUIET_WINDOW) / SPEECH_RATE;
}

/** A heard word of a line, or undefined for silence, noise and sentence marks; variants ("read(2)") keep their plain spelling. */
function spokenWord(entry, offsetSec) {
  const word = entry.word.replace(/\(\d+\)$/, '');
  if (/^(<.*>|\[.*\]|\+\+.*\+\+|\(NULL\))$/.test(word)) return undefined;
  return { start: Math.round((offsetSec + entry.start) * 1000) / 1000, end: Math.round((offsetSec + entry.end) * 1000) / 1000, text: word };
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

/**
 * A recording heard by one recogniser alone, cut at quiet points into pieces of at least MIN_PART_SEC
 * (as many as fit), so that the words of its first pieces are known while the rest is read: [{samples,
 * offsetSec, start, end}], `start` and `end` in source seconds within `span` (the recording holds `span`
 * with some sound more on each side: the first and last pieces keep that sound, and the span's edges).
 * A word is read whole inside one piece: the cuts are where the sound is quietest.
 */
export function piecesOf(recording, span) {
  const cuts = splitAtQuietPoints(recording.samples, Infinity);
  return cuts.map((cut, k) => {
    const from = recording.offsetSec + cut.from / SPEECH_RATE;
    const to = recording.offsetSec + cut.to / SPEECH_RATE;
    return {
      samples: recording.samples.subarray(cut.from, cut.to),
      offsetSec: from,
      start: k === 0 ? span.start : Math.max(span.start, from),
      end: k === cuts.length - 1 ? span.end : Math.min(span.end, to),
    };
  });
}

// Between two parts read by one recogniser: a second of silence, which ends the utterance before it.
const PART_GAP = SPEECH_RATE;

const OPEN_RETRY_MS = 10;

/**
 * The writing end of a named pipe once its reader has opened it, or undefined if the reader `ends` first.
 * A blocking open would wait for the reader on a thread of node's pool, which four recognisers loading
 * their models fill (holding up every file read of the job meanwhile), and which this process cannot
 * exit past if the reader never comes; the pipe is opened without waiting instead, again every few
 * milliseconds while it has no reader.
 */
function openOnceRead(fifo, ends) {
  let over = false;
  const end = () => (over = true);
  ends.then(end, end);
  return new Promise((resolve) => {
    const attempt = () => {
      let fd;
      try {
        fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK | fs.constants.O_NOFOLLOW);
      } catch (err) {
        if (err.code === 'ENXIO' && !over) setTimeout(attempt, OPEN_RETRY_MS);
        else resolve(undefined);
        return;
      }
      const sink = new net.Socket({ fd, readable: false, writable: true });
      sink.on('error', () => {}); // a recogniser that ends early says so by its exit code
      resolve(sink);
    };
    attempt();
  });
}

/**
 * A recogniser reading raw samples (16-bit mono at SPEECH_RATE) from a named pipe in `dir` (it cannot read
 * a standard input that is a socket, as Node's are). Started ahead of its audio, it loads its model at once
 * (about a CPU-second) and then opens the pipe and waits, so that the loading is done while the job still
 * analyses its source. `sink` resolves with the pipe's writing end once the recogniser has opened it, and
 * the recogniser reads to the end once that is closed. `runProcess` is children.mjs's.
 */
export function startRecogniser(engine, runProcess, dir) {
  // A name no one knows beforehand; mkfifo makes it afresh or fails, never taking what stands there.
  const fifo = tempName(path.join(dir, '.speech'));
  const made = spawnSync('mkfifo', ['-m', '600', fifo], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`cannot make a pipe for the recogniser: ${made.error?.message ?? made.stderr.trim()}`);
  tempFiles.add(fifo);
  const recogniser = { early: [], onLine: undefined };
  const args = ['-infile', fifo, '-hmm', engine.hmm, '-lm', engine.lm, '-dict', engine.dict, '-time', 'yes', '-logfn', '/dev/null', ...POCKETSPHINX_SPEED];
  const onStdoutLine = (line) => (recogniser.onLine ? recogniser.onLine(line) : recogniser.early.push(line));
  recogniser.result = runProcess(engine.bin, args, { onStdoutLine, onChild: (child) => (recogniser.child = child) });
  recogniser.result.catch(() => {}); // awaited by readParts
  recogniser.sink = openOnceRead(fifo, recogniser.result);
  const ended = async () => {
    (await recogniser.sink)?.destroy();
    removeTempFile(fifo);
  };
  recogniser.closed = recogniser.result.then(ended, ended); // its pipe removed
  return recogniser;
}

/** Ends a started recogniser that has no audio to read: it has read nothing, so nothing is lost. */
export function dismissRecogniser(recogniser) {
  recogniser.child?.kill('SIGTERM');
}

/** Ends every recogniser of the list (emptied) that has no audio to read. */
export function dismissRecognisers(recognisers) {
  recognisers.splice(0).forEach(dismissRecogniser);
}

/**
 * Reads `parts` ([{samples, offsetSec}]) one after the other with one recogniser, a second of silence
 * between two, for one start of it. `onPart(k, words, unread)` gets a part's words, in source seconds (none
 * when the recogniser was not sure of them), and whether it held speech the recogniser could not read
 * (partReading), as soon as the recogniser has read beyond the part (its output comes an utterance at a
 * time, in order). Resolves once the recogniser has ended; rejects when it fails.
 */
export async function readParts(recogniser, parts, onPart) {
  const starts = []; // each part's first sample in the recogniser's input
  let at = 0;
  for (const part of parts) {
    starts.push(at);
    at += part.samples.length + PART_GAP;
  }
  const heard = parts.map(() => []);
  let next = 0; // the first part not given to onPart yet
  const readBeyond = (sample) => {
    while (next < parts.length && starts[next] + parts[next].samples.length <= sample) {
      const { words, unread } = partReading(heard[next], parts[next]);
      onPart(next++, words, unread);
    }
  };
  const take = (line) => {
    const entry = pocketsphinxLine(line);
    if (!entry) return;
    const sample = Math.round(entry.start * SPEECH_RATE);
    let k = next;
    while (k + 1 < parts.length && starts[k + 1] <= sample) k++;
    if (k < parts.length) {
      const word = spokenWord(entry, parts[k].offsetSec - starts[k] / SPEECH_RATE);
      if (word) heard[k].push({ word, confidence: entry.confidence });
    }
    readBeyond(sample);
  };
  recogniser.onLine = take;
  recogniser.early.splice(0).forEach(take);
  const sink = await recogniser.sink;
  if (sink) {
    for (const [k, part] of parts.entries()) {
      if (k > 0) sink.write(Buffer.alloc(2 * PART_GAP));
      sink.write(Buffer.from(part.samples.buffer, part.samples.byteOffset, part.samples.byteLength));
    }
    sink.end();
  }
  const result = await recogniser.result;
  if (result.code !== 0) throw new Error(`pocketsphinx failed (exit code ${result.code ?? result.signal})`);
  readBeyond(Infinity);
}

/**
 * Cuts each recording ([{samples, offsetSec}]) into parts at quiet points, as many as its share of the
 * `lanes` recognisers earns (at least one), and deals the parts out to the lanes so that each reads about
 * as much audio, the first recordings first. Returns a list of parts [{samples, offsetSec, of}] a lane,
 * `of` being the index of the recording; lanes without a part are left out.
 */
export function planLanes(recordings, lanes) {
  const total = recordings.reduce((sum, r) => sum + r.samples.length, 0);
  const queues = Array.from({ length: Math.max(1, lanes) }, () => ({ parts: [], length: 0 }));
  for (const [of, recording] of recordings.entries()) {
    const share = Math.max(1, Math.round((queues.length * recording.samples.length) / Math.max(1, total)));
    for (const cut of splitAtQuietPoints(recording.samples, share)) {
      const lane = queues.reduce((a, b) => (b.length < a.length ? b : a));
      lane.parts.push({ samples: recording.samples.subarray(cut.from, cut.to), offsetSec: recording.offsetSec + cut.from / SPEECH_RATE, of });
      lane.length += cut.to - cut.from + PART_GAP;
    }
  }
  return queues.map((q) => q.parts).filter((parts) => parts.length > 0);
}

/**
 * Hears recordings ([{samples, offsetSec}], 16-bit mono at SPEECH_RATE) with up to `lanes` recognisers
 * side by side, each reading its parts one after the other for one start (its pipe in `dir`); the `warm` recognisers
 * (startRecogniser) are taken first and those left are dismissed. `onRecording(k, words)` gets a
 * recording's words once all its parts are read, `onProgress(ratio)` the share of the parts read,
 * `onUnread()` a part that held speech the recogniser could not read (partReading).
 * Resolves with every word, in source seconds, sorted; rejects when a recogniser fails.
 */
export async function hearRecordings({ recordings, engine, runProcess, dir, lanes, warm = [], onRecording, onProgress, onStarted, onUnread }) {
  const plan = planLanes(recordings, lanes);
  const recognisers = plan.map(() => warm.shift() ?? startRecogniser(engine, runProcess, dir));
  dismissRecognisers(warm);
  const left = recordings.map((_, k) => plan.flat().filter((part) => part.of === k).length);
  const heard = recordings.map(() => []);
  const partCount = plan.flat().length;
  let read = 0;
  const reading = plan.map((parts, lane) =>
    readParts(recognisers[lane], parts, (k, words, unread) => {
      const { of } = parts[k];
      heard[of].push(...words);
      if (unread) onUnread?.();
      onProgress?.(++read / partCount);
      if (--left[of] === 0) onRecording?.(of, heard[of].sort((a, b) => a.start - b.start));
    }),
  );
  // Each lane writes its sound as soon as its recogniser's pipe is open; a turn later every lane has it.
  if (onStarted) Promise.all(recognisers.map((r) => r.sink)).then(() => setImmediate(onStarted));
  await Promise.all(reading);
  return heard.flat().sort((a, b) => a.start - b.start);
}

/**
 * Transcribes raw 16-bit mono samples (SPEECH_RATE) with up to `parallel` recognisers side by side.
 * Resolves with the words in seconds plus `offsetSec`; rejects when a recogniser fails.
 */
export function transcribeWithPocketsphinx({ samples, offsetSec, engine, runProcess, dir, parallel, onProgress }) {
  return hearRecordings({ recordings: [{ samples, offsetSec }], engine, runProcess, dir, lanes: parallel, onProgress });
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

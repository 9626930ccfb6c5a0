// The transcript: speech heard with whisper.cpp or pocketsphinx, span by span, saved in the project with
// the spans it covers, and the words and captions of a clip.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { failureDetail, findExecutable, newTempFolder, removeTempFile, runProcess } from './children.mjs';
import { cancel, CancelledError } from './errors.mjs';
import { log, stageReporter } from './output.mjs';
import { seekValue, SOUND_ON_TIME, soundInput } from './probe.mjs';
import { englishOrUnknown, findPocketsphinx, hearRecordings, knownWordsDictionary, joinWords, mergeSpans, missingSpans, piecesOf, spansLength, SPEECH_RATE, startRecogniser } from './speech.mjs';
import { clamp, isFile, isFiniteNumber, isObject, limiter, readJsonFile, round3, secondsArg, writeFileAtomic, writeJsonAtomic } from './util.mjs';

function emptyTranscript() {
  // Kept under 61 bytes: the core counts a project as transcribed from that size on.
  return { engine: 'none', words: [] };
}

export function wordsIn(words, start, end) {
  return words.filter((w) => w.start >= start - 0.05 && w.end <= end + 0.05);
}

/** Clip-time captions of the words kept by the passages. */
export function captionsFor(words, segments) {
  const captions = [];
  let offset = 0;
  for (const seg of segments) {
    for (const w of wordsIn(words, seg.start, seg.end)) {
      captions.push({ text: w.text, start: round3(offset + Math.max(0, w.start - seg.start)), end: round3(offset + Math.min(seg.end, w.end) - seg.start) });
    }
    offset += seg.end - seg.start;
  }
  return captions;
}

// Audio read beyond each side of a span, so that the words at its edges are heard whole.
export const SPEECH_PAD_SEC = 1;

// Once the spans to hear make up this share of the range, the whole range is heard.
const FULL_PASS_SHARE = 0.6;

/**
 * The recogniser for a language: whisper.cpp when WHISPER_BIN and WHISPER_MODEL_PATH name files;
 * else, for English (or a language not given), pocketsphinx when it is installed; else undefined.
 */
export function speechEngine(language) {
  const bin = process.env.WHISPER_BIN;
  const model = process.env.WHISPER_MODEL_PATH;
  if (bin && model && isFile(bin) && isFile(model)) return { kind: 'whisper', bin, model };
  const engine = englishOrUnknown(language) ? findPocketsphinx(findExecutable) : undefined;
  if (!engine) return undefined;
  // The model's own words, kept with the library: made once, then read by every recogniser.
  const dataDir = process.env.DESKTOP_DATA_DIR;
  const dict = dataDir ? knownWordsDictionary(engine, path.join(dataDir, 'speech')) : undefined;
  return { kind: 'pocketsphinx', engine: dict ? { ...engine, dict } : engine };
}

/**
 * Transcribes the range whole: a transcript {engine, language, words}. Without audio, a transcript
 * without words; without a recogniser for the language, one with `unavailable` set; a failed
 * recogniser gives no words. `unread` is set (not a member to save) when some of the speech heard could not
 * be read (partReading).
 */
export async function transcribe(ctx, tools, source, probe, range, language) {
  if (!probe.hasAudio) return emptyTranscript();
  const recogniser = speechEngine(language);
  if (!recogniser) {
    log(`no speech recogniser for ${language || 'English'}: the clips have no words`);
    return { ...emptyTranscript(), unavailable: true };
  }
  let unread = false;
  const words = await hear(ctx, tools, source, probe, recogniser, [range], language, stageReporter('transcribe'), { pad: 0, onUnread: () => (unread = true) });
  if (!words) return emptyTranscript();
  return { ...transcriptOf(recogniser, language), words, ...(unread ? { unread } : {}) };
}

/**
 * The notice of a job that heard no words: "speech_unread" when some of its sound was speech the recogniser
 * could not read (another language, a voice or a noise it reads wrong), "no_speech" when it held none.
 */
export function noWordsNotice(unread) {
  return { type: 'notice', code: unread ? 'speech_unread' : 'no_speech' };
}

export function transcriptOf(recogniser, language) {
  return recogniser.kind === 'whisper' ? { engine: 'whisper', language: language || 'auto' } : { engine: 'pocketsphinx', language: 'en' };
}

/** Recognisers run at once: half the cores (see hear). */
export function recognisersAtOnce() {
  return clamp(Math.floor(os.availableParallelism() / 2), 1, 8);
}

/**
 * Starts the recognisers a job that hears its moments later will read with, so that they load their model
 * while the source is analysed, on cores the analysis leaves free; undefined when the speech will not be
 * read by pocketsphinx, or on fewer than four cores (the analysis keeps them busy: the loading would only
 * be taken from it, and lost on a source without speech).
 */
export function startRecognisers(ctx, recogniser) {
  if (recogniser?.kind !== 'pocketsphinx' || os.availableParallelism() < 4) return undefined;
  const started = [];
  try {
    while (started.length < recognisersAtOnce()) started.push(startRecogniser(recogniser.engine, runProcess, ctx.media));
  } catch (err) {
    log(`the recognisers are started when the speech is heard: ${err.message}`);
  }
  return started;
}

/**
 * The 16-bit mono samples of a stretch of the source's sound, at SPEECH_RATE, as {samples, offsetSec}
 * (the time of the first sample): read from `track` (the analysis' copy of the sound, {file, start, end})
 * when it holds the stretch, decoded from the source otherwise.
 */
async function speechSamples(tools, source, probe, range, track) {
  if (track && range.start >= track.start && range.end <= track.end) {
    const first = Math.round((range.start - track.start) * SPEECH_RATE);
    const wanted = Math.max(0, Math.round((range.end - range.start) * SPEECH_RATE));
    const samples = new Int16Array(wanted);
    const handle = await fs.promises.open(track.file, 'r');
    try {
      // The track ends where the sound does: a stretch past it has fewer samples, as from the source.
      const { bytesRead } = await handle.read(new Uint8Array(samples.buffer), 0, samples.byteLength, first * 2);
      return { samples: samples.subarray(0, bytesRead >> 1), offsetSec: track.start + first / SPEECH_RATE };
    } finally {
      await handle.close();
    }
  }
  const extract = await runProcess(tools.ffmpeg, [
    '-nostdin', '-hide_banner', '-nostats', '-ss', seekValue(probe, range.start), '-t', secondsArg(range.end - range.start), '-i', source,
    '-map', soundInput(probe), '-vn', '-af', SOUND_ON_TIME, '-ac', '1', '-ar', String(SPEECH_RATE), '-f', 's16le', 'pipe:1',
  ], { collectStdout: true });
  if (extract.code !== 0) throw new Error(`audio extraction failed (${failureDetail(extract)})`);
  const pcm = extract.stdout;
  return { samples: new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + (pcm.length - (pcm.length % 2)))), offsetSec: range.start };
}

/**
 * The words of the spans, in source seconds, read with the recogniser: each span's audio is read
 * with `pad` seconds more on each side, and a word is kept in the span holding its middle. With
 * pocketsphinx the spans are shared among recognisers side by side, each span by as many as its share
 * of the audio earns, the `warm` ones (startRecognisers) first (those left unused are the caller's to
 * end). `onSpans(spans)` is told the spans as they are heard: a span read by one recogniser alone comes in
 * pieces (piecesOf). `onSpan(span, words)` follows them, `onStarted()` says when the recognisers have their
 * sound. Resolves with undefined when the audio or the recogniser fails.
 */
async function hear(ctx, tools, source, probe, recogniser, spans, language, onProgress, { pad = SPEECH_PAD_SEC, onSpans, onSpan, onStarted, onUnread, warm = [], track } = {}) {
  const total = spansLength(spans);
  if (total <= 0) return [];
  // Recognisers at once: half the cores. Each holds some 100 MB, and the other half of the cores goes to
  // what runs meanwhile (the face searches of the same spans, the encodes of the clips already heard):
  // a recogniser per core added the memory of eight on eight cores for little gain in time.
  const parallel = recognisersAtOnce();
  const padded = (s) => ({ start: Math.max(0, s.start - pad), end: Math.min(probe.duration, s.end + pad) });
  try {
    let words = [];
    if (recogniser.kind === 'whisper') {
      onSpans?.(spans);
      onStarted?.();
      const done = spans.map(() => 0);
      const report = () => onProgress?.(spans.reduce((sum, s, k) => sum + done[k] * (s.end - s.start), 0) / total);
      for (const [k, span] of spans.entries()) {
        words.push(...(await transcribeWithWhisper(ctx, tools, source, probe, padded(span), language, recogniser.bin, recogniser.model, (r) => ((done[k] = r), report()))));
      }
    } else {
      const extractions = limiter(parallel);
      let recordings = await Promise.all(
        spans.map((span) => extractions(() => speechSamples(tools, source, probe, padded(span), track))),
      );
      // Read by one recogniser, a span is heard in pieces, each said as soon as it is read: the moments of
      // its first pieces are placed, and their clips made, while the rest is heard.
      let heardSpans = spans;
      if (parallel === 1) {
        recordings = recordings.flatMap((recording, k) => piecesOf(recording, spans[k]));
        heardSpans = recordings.map(({ start, end }) => ({ start, end }));
      }
      onSpans?.(heardSpans);
      words = await hearRecordings({
        recordings,
        engine: recogniser.engine,
        runProcess,
        dir: ctx.media,
        lanes: parallel,
        warm,
        onRecording: (k, heard) => onSpan?.(heardSpans[k], heard),
        onProgress,
        onStarted,
        onUnread,
      });
    }
    return joinWords([], words, spans);
  } catch (err) {
    if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
    log(`transcription skipped: ${err.message}`);
    return undefined;
  }
}

/**
 * Hears the parts of `wanted` that the transcript does not cover yet, adds their words and saves the
 * transcript; when they would be most of `range`, the whole of it is heard. A transcript without
 * "covered" holds every word of its range already. Returns whether the transcript changed.
 */
export async function coverTranscript(ctx, { tools, source, probe, language, track }, transcript, wanted, range, onProgress, { onSpans, onSpan, onStarted, onUnread, warm } = {}) {
  if (!Array.isArray(transcript.covered) || !probe.hasAudio) return false;
  const recogniser = speechEngine(language);
  if (!recogniser) return false;
  let missing = missingSpans(transcript.covered, wanted.map((s) => ({ start: Math.max(range.start, s.start), end: Math.min(range.end, s.end) })));
  if (missing.length === 0) return false;
  const rest = missingSpans(transcript.covered, [range]);
  if (spansLength(missing) >= FULL_PASS_SHARE * spansLength(rest)) missing = rest;
  const began = Date.now();
  const words = await hear(ctx, tools, source, probe, recogniser, missing, language, onProgress, { onSpans, onSpan, onStarted, onUnread, warm, track });
  if (!words) return false;
  Object.assign(transcript, transcriptOf(recogniser, language));
  transcript.words = joinWords(transcript.words, words, missing);
  transcript.covered = mergeSpans([...transcript.covered, ...missing]);
  if (missingSpans(transcript.covered, [range], 0.05).length === 0) delete transcript.covered;
  log(`heard ${round3(spansLength(missing))} s of speech in ${missing.length} part(s) in ${round3((Date.now() - began) / 1000)} s`);
  saveTranscript(ctx, transcript);
  return true;
}

async function transcribeWithWhisper(ctx, tools, source, probe, range, language, bin, model, onProgress) {
  // The sound and the recogniser's words go to a folder of this run's own: both tools name what they write.
  const dir = newTempFolder(path.join(ctx.media, '.whisper'));
  const wav = path.join(dir, 'sound.wav');
  const base = path.join(dir, 'words');
  try {
    const extract = await runProcess(tools.ffmpeg, [
      '-nostdin', '-hide_banner', '-nostats', '-y', '-ss', seekValue(probe, range.start), '-t', secondsArg(range.end - range.start), '-i', source,
      '-map', soundInput(probe), '-af', SOUND_ON_TIME, '-ac', '1', '-ar', '16000', '-c:a', 'pcm_s16le', wav,
    ]);
    if (extract.code !== 0) throw new Error(`audio extraction failed (${failureDetail(extract)})`);
    const threads = String(clamp(Math.floor(os.availableParallelism() / 2), 1, 8));
    const args = ['-m', model, '-f', wav, '-oj', '-of', base, '-ml', '1', '-sow', '-pp', '-t', threads, '-l', language || 'auto'];
    const result = await runProcess(bin, args, {
      onStderrLine: (line) => {
        const m = /progress\s*=\s*(\d+)%/.exec(line);
        if (m) onProgress?.(Number(m[1]) / 100);
      },
    });
    if (result.code !== 0) throw new Error(`recogniser failed (${failureDetail(result)})`);
    return parseWhisperWords(readJsonFile(`${base}.json`), range.start);
  } finally {
    removeTempFile(dir);
  }
}

function parseWhisperWords(output, offsetSec) {
  const segments = Array.isArray(output?.transcription) ? output.transcription : [];
  const words = [];
  for (const seg of segments) {
    const text = String(seg?.text ?? '').trim();
    const from = Number(seg?.offsets?.from);
    const to = Number(seg?.offsets?.to);
    if (!text || /^[[(].*[\])]$/.test(text) || !Number.isFinite(from) || !Number.isFinite(to)) continue;
    words.push({ start: round3(offsetSec + from / 1000), end: round3(offsetSec + Math.max(from, to) / 1000), text });
  }
  return words;
}

/**
 * The project's transcript {engine, language, words, covered?} with its usable words, or undefined.
 * "covered" (the spans heard, when not the whole range) is kept beside it in transcript-heard.json, so
 * that transcript.json keeps its form: a transcript without words stays under the size from which the
 * core counts the project as transcribed.
 */
export function readTranscript(ctx) {
  const doc = readJsonFile(ctx.transcriptFile);
  if (!isObject(doc) || !Array.isArray(doc.words)) return undefined;
  doc.words = doc.words.filter((w) => isObject(w) && typeof w.text === 'string' && isFiniteNumber(w.start) && isFiniteNumber(w.end));
  const heard = readJsonFile(ctx.heardFile);
  if (isObject(heard) && Array.isArray(heard.covered)) doc.covered = heard.covered.filter((s) => isObject(s) && isFiniteNumber(s.start) && isFiniteNumber(s.end));
  return doc;
}

/** Saves the transcript, and beside it the spans it covers (removed once it covers its whole range). */
export function saveTranscript(ctx, { covered, ...transcript }) {
  if (covered) writeJsonAtomic(ctx.heardFile, { covered });
  writeFileAtomic(ctx.transcriptFile, JSON.stringify(transcript));
  if (!covered) fs.rmSync(ctx.heardFile, { force: true });
}

/** The part of the source a job's transcript is of: the job's range, else the whole source. */
export function heardRange(job, probe) {
  const range = isObject(job.range) ? job.range : {};
  return isFiniteNumber(range.startSec) && isFiniteNumber(range.endSec) ? { start: range.startSec, end: range.endSec } : { start: 0, end: probe.duration };
}

/**
 * The project's transcript words, with `span` heard first when the job heard only around its clips.
 * A failure to hear leaves the words there are.
 */
export async function wordsAround(ctx, job, { tools, source, probe }, span) {
  const transcript = readTranscript(ctx);
  if (!transcript) return [];
  if (Array.isArray(transcript.covered)) {
    const range = heardRange(job, probe);
    try {
      await coverTranscript(ctx, { tools, source, probe, language: job.options?.language }, transcript, [span], range);
    } catch (err) {
      if (err instanceof CancelledError || cancel.requested) throw new CancelledError();
      log(`the speech around the clip could not be heard: ${err.message}`);
    }
  }
  return transcript.words;
}

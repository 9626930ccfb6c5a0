// Choosing a job's moments: the analysis awaited, windows scored and picked, the speech around them heard,
// and their bounds moved to pauses; a moment whose bounds are settled while the rest is heard is made at
// once.

import path from 'node:path';
import { analyseRange, BLOCK_SEC, removeSilences, secondFeatures, silenceMeanSquare, snapEndToPause, soundsWithoutSpeech } from './analysis.mjs';
import { newTempFile, removeTempFile } from './children.mjs';
import { PipelineError } from './errors.mjs';
import { facesAhead, findFaces, piecesEach, whileHearing } from './framing.mjs';
import { highestLibraryIndex } from './library.mjs';
import { startClip } from './making.mjs';
import { boundsReach, pausesFromLoudness, pausesFromWords, placingOrder, snapMoment, snapToPauses, standOutFloor } from './moments.mjs';
import { LENGTH_SPANS, MAX_CLIP_INDEX, MIN_CLIP_SEC } from './options.mjs';
import { emit, emitStage, log, stageReporter } from './output.mjs';
import { CLIP_TTL_MS, clipTitle } from './project.mjs';
import { allowedCells, guessEmotion, pickWindows, promptBonus, scoreWindows } from './scoring.mjs';
import { clipLengthSeconds, launchSections } from './settings.mjs';
import { dismissRecognisers, joinWords, mergeSpans, missingSpans } from './speech.mjs';
import { coverTranscript, noWordsNotice, saveTranscript, SPEECH_PAD_SEC, wordsIn } from './transcript.mjs';
import { nowIso, round3 } from './util.mjs';

// Share of the transcription step's progress taken by the analysis when the speech is heard after it.
const HEARING_FROM = 0.2;

/**
 * Hears the speech around chosen moments, where their bounds may move to pauses (the spans of
 * boundsReach), as the rest of the transcription step. Spans whose loudness shows no speech (silence,
 * a steady tone) are not heard: they are left uncovered, for phrase search to hear if it is asked.
 */
async function hearMoments(run, spans, early, analysis, onStarted) {
  const { transcript } = run;
  const first = transcript.covered.length === 0;
  const report = stageReporter('transcribe');
  // Clips made while the rest is heard read the transcript's language.
  if (early && first) saveTranscript(run.ctx, transcript);
  const speaking = spans.filter((span) => !soundsWithoutSpeech(analysis, span));
  if (speaking.length < spans.length) log(`${spans.length - speaking.length} of ${spans.length} span(s) not heard: their sound is silence or a steady tone`);
  const warm = run.recognisers ?? [];
  run.recognisers = undefined;
  let changed;
  let unread = false;
  try {
    const hearing = { onSpans: early?.onSpans, onSpan: early?.onSpan, onStarted, onUnread: () => (unread = true), warm };
    const from = { tools: run.tools, source: run.source, probe: run.probe, language: run.settings.language, track: analysis.speech };
    changed = await whileHearing(() => coverTranscript(run.ctx, from, transcript, speaking, run.range, (r) => report(HEARING_FROM + (1 - HEARING_FROM) * r), hearing));
  } finally {
    dismissRecognisers(warm); // those not taken: nothing left to hear, or the hearing failed
    if (analysis.speech) removeTempFile(analysis.speech.file);
  }
  if (!changed && first) saveTranscript(run.ctx, transcript);
  if (first && spans.length && transcript.words.length === 0) emit(noWordsNotice(unread));
  run.words = transcript.words;
  emitStage('transcribe', 1);
}

/** Analyses the range and chooses up to `count` new moments, avoiding `taken` ranges. */
export async function chooseMoments(run, count, taken) {
  const { settings, range } = run;
  const firstIndex = Math.max(0, ...taken.map((t) => t.index ?? 0), await highestLibraryIndex(run.ctx)) + 1;
  const room = Math.max(0, MAX_CLIP_INDEX - firstIndex + 1);
  const wanted = Math.min(count, room);
  const lengthSec = Math.min(clipLengthSeconds(settings.clipLength), range.end - range.start);
  const sections = launchSections(settings);
  const createdAt = nowIso();
  run.faceSearches ??= new Map();
  const clipOf = (m, k, words) => {
    const index = firstIndex + k;
    if (m.faces) run.faceSearches.set(index, m.faces);
    const segWords = wordsIn(words, m.start, m.end);
    return {
      index,
      startSec: round3(m.start),
      endSec: round3(m.end),
      segments: m.segments,
      score: round3(m.score),
      emotion: m.emotion,
      title: clipTitle(segWords, m.start, m.end, path.parse(run.source).name),
      subtitleLanguage: sections.forClip(index)?.subtitleLanguage,
      output: run.ctx.clipVideo(index),
      thumbnail: run.ctx.clipThumb(index),
      createdAt,
      expiresAt: new Date(Date.parse(createdAt) + CLIP_TTL_MS).toISOString(),
      status: 'queued',
    };
  };
  // A moment placed while the rest of the speech is heard is made at once (its rank among the
  // moments, best first, is known before it is placed: placing keeps their order in time).
  const begin = (m, words, ranked) => {
    const k = ranked.indexOf(m);
    m.clip = clipOf(m, k, words);
    startClip(run, m.clip, k, ranked.length, words);
  };
  let moments;
  if (settings.passage) {
    moments = [{ start: range.start, end: range.end, score: 0 }];
    run.processedSeconds += range.end - range.start;
  } else {
    moments = await analyseAndPick(run, wanted, lengthSec, taken, begin);
  }
  if (moments.length < count) {
    // Why fewer: the other moments did not stand out, or the (free) time holds no more clips.
    const reason = run.droppedDull > 0 ? 'few_moments' : 'no_room';
    emit({ type: 'notice', code: 'fewer_clips', requested: count, planned: moments.length, reason });
  }
  return moments.map((m, k) => m.clip ?? clipOf(m, k, run.words));
}

/** {min, target, max} seconds of a clip for the length setting, within the analysed range. */
function clipLengthBounds(setting, rangeLength) {
  const target = clipLengthSeconds(setting);
  const [min, max] = typeof setting === 'string' ? LENGTH_SPANS[setting] ?? LENGTH_SPANS.auto : [Math.max(MIN_CLIP_SEC, 0.5 * target), target];
  const cap = (x) => Math.min(x, rangeLength);
  return { min: cap(min), target: cap(target), max: cap(max) };
}

/**
 * Starts the analysis of the job's range; its progress is kept for whoever waits for it. With
 * `keepSpeech` (the moments' speech is heard with pocketsphinx once they are chosen), the analysis
 * keeps a copy of the sound for the recognisers, removed once the moments are heard.
 */
export function startAnalysis(run, keepSpeech = false) {
  const state = { ratio: 0, listener: undefined };
  const speechFile = keepSpeech ? newTempFile(path.join(run.ctx.media, '.sound')) : undefined;
  const onProgress = (r) => {
    state.ratio = r;
    state.listener?.(r);
  };
  state.promise = analyseRange(run.tools, run.source, run.probe, run.range, onProgress, { speechFile });
  state.promise.catch(() => {}); // awaited later; a failure is handled there
  return state;
}

/** The analysis of the job's range, started earlier or now, reporting its progress meanwhile. */
async function awaitAnalysis(run, onProgress) {
  const state = run.analysis ?? startAnalysis(run);
  run.analysis = undefined;
  state.listener = onProgress;
  onProgress(state.ratio);
  const analysis = await state.promise;
  if (analysis.damaged) {
    log(`the source is damaged: it can be read up to ${round3(analysis.readableEnd)} s`);
    if (analysis.readableEnd - analysis.start < 1) throw new PipelineError('source_damaged', 'the source is damaged: nothing of the asked part can be read');
    emit({ type: 'notice', code: 'source_damaged' });
    run.range.end = Math.min(run.range.end, analysis.readableEnd);
    analysis.length = run.range.end - analysis.start;
    run.damaged = true;
  }
  return analysis;
}

async function analyseAndPick(run, count, lengthSec, taken, begin) {
  const { range, settings } = run;
  // Without words yet, the analysis is the first part of the transcription step.
  const report = stageReporter(run.hearsLater ? 'transcribe' : 'select');
  const analysis = await awaitAnalysis(run, (r) => report((run.hearsLater ? HEARING_FROM : 0.9) * r));
  lengthSec = Math.min(lengthSec, range.end - range.start);
  run.processedSeconds += analysis.length;
  if (settings.cleanup) {
    // A clean-up keeps the whole video (or part), without its long silences, whatever the length.
    const segments = removeSilences(analysis, range.start, range.end);
    return [{ start: segments[0].start, end: segments.at(-1).end, segments: segments.length > 1 ? segments : undefined, score: 0 }];
  }
  const features = secondFeatures(analysis);
  const sections = launchSections(settings);
  const allowed = allowedCells(features.cells, range.start, taken, sections.time);
  const bonus = promptBonus(settings.prompt, run.words, range.start);
  if (bonus.quoteMissing) emit({ type: 'notice', code: 'quote_not_found', query: bonus.quote });
  const { scores, details, width } = scoreWindows(features, lengthSec, allowed, bonus.bonusAt);
  const picked = pickWindows(scores, width, features.cells, count);
  // Beyond the best one, a moment is kept only when it scores at least as well as the video's
  // ordinary run: a ceiling of clips is not filled with the dull parts.
  const floor = standOutFloor(scores);
  const starts = picked.filter((s, k) => k === 0 || scores[s] >= floor - 1e-9);
  run.droppedDull = picked.length - starts.length;
  const length = clipLengthBounds(settings.clipLength, range.end - range.start);
  const moments = starts.map((s) => ({ start: range.start + s, end: Math.min(range.end, range.start + s + lengthSec), score: scores[s], emotion: guessEmotion(details[s]) }));
  const limits = (m) => freeSpanAround(allowed, range, m.start, length.max);
  const reaches = moments.map((m) => boundsReach(m, length, limits(m)));
  // Faces are looked for wherever the moments may end up while their speech is heard, where the cores allow.
  // The hearing is what the moments wait for: the searches begin once the recognisers have their sound
  // (starting children holds this process up, some tenths of a second for a few searches), and run
  // behind them, on the cores they leave. Without speech to hear they begin at once, as they are.
  run.keyFrames = analysis.keys;
  const ahead = facesAhead(moments, reaches, run.hearsLater);
  let searchesGo;
  const searchesMayStart = new Promise((resolve) => (searchesGo = resolve));
  for (const [k, m] of moments.entries()) {
    if (!ahead.includes(m)) continue;
    const span = { start: Math.max(range.start, reaches[k].start), end: Math.min(range.end, reaches[k].end) };
    m.faces = { span, samples: searchesMayStart.then((behind) => findFaces(run, span, piecesEach(ahead.length), { behind })) };
    m.faces.samples.catch(() => {}); // awaited when the clip is framed
  }
  const ranked = [...moments].sort((a, b) => b.score - a.score || a.start - b.start);
  const early = run.hearsLater && begin ? beginWhileHearing(run, moments, length, limits, (m, words) => begin(m, words, ranked)) : undefined;
  if (run.hearsLater) {
    try {
      await hearMoments(run, reaches, early, analysis, () => searchesGo(true));
    } finally {
      searchesGo(false); // nothing was heard, or the hearing failed
    }
    emitStage('select', 0);
  } else searchesGo(false);
  const words = run.words;
  const spoken = words.length > 0;
  const points = spoken
    ? pausesInHeard(words, run.transcript?.covered, range)
    : pausesFromLoudness(analysis.blocks, BLOCK_SEC, analysis.start, silenceMeanSquare(analysis));
  if (early?.placed.size) {
    // Some moments were placed while the rest was heard: the others are placed now, in time order.
    const ordered = [...moments].sort((a, b) => a.start - b.start);
    for (const [k, m] of ordered.entries()) if (!early.placed.has(m)) snapMoment(m, ordered[k + 1], k > 0 ? ordered[k - 1].end : -Infinity, points, length, limits);
  } else if (points.length) snapToPauses(moments, points, length, limits);
  else {
    const minLength = Math.min(lengthSec, Math.max(MIN_CLIP_SEC, 0.8 * lengthSec));
    for (const m of moments) m.end = snapEndToPause(analysis, m.start, m.end, minLength);
  }
  return moments.sort((a, b) => b.score - a.score || a.start - b.start);
}

/**
 * Places moments while their speech is heard, so that a clip is made as soon as its own bounds are
 * known: the options of coverTranscript that follow the spans heard. Moments are placed exactly as
 * snapToPauses places them once everything is heard: in time order, or on their own when the one
 * before cannot reach them (placingOrder); a moment is placed once every span its window touches,
 * and every span whose audio reaches into one of those, is heard, and once the pauses heard so far
 * are not empty (without a pause anywhere, the silences of the loudness decide). A span heard in pieces
 * (one recogniser reading it alone) places a moment as soon as the pieces of its window are heard, and
 * a word of its last one after the window, or the next piece. Each placed moment
 * goes to `begin` with the words heard so far. Only a job that has heard nothing yet does so; the
 * state's `placed` tells analyseAndPick which moments are placed already.
 */
function beginWhileHearing(run, moments, length, limits, begin) {
  const { transcript, range } = run;
  if (transcript.covered.length !== 0) return undefined;
  const { ordered, windows, alone } = placingOrder(moments, length, limits);
  const state = { placed: new Set(), spans: [], heard: [], words: [] };
  const air = 2 * SPEECH_PAD_SEC + 0.1; // a span's audio is read beyond it: its words may land in a span this near
  const near = (a, b, gap) => a.start < b.end + gap && b.start < a.end + gap;
  // Spans that touch are pieces of one span, cut where the sound is quietest: no word crosses the cut.
  const touch = (a, b) => a.end === b.start || b.end === a.start;
  const complete = (part) => state.heard.includes(part) && state.spans.every((s) => touch(s, part) || !near(s, part, air) || state.heard.includes(s));
  // Every pause a window may use is known: the spans near it are complete, and where one goes on in a
  // piece not heard yet, a word of its own comes after the window (the pause after its last word waits
  // for the next piece's first).
  const settled = (window) =>
    state.spans.every((part) => {
      if (!near(part, window, 0.01)) return true;
      if (!complete(part)) return false;
      const next = state.spans.find((s) => s.start === part.end);
      return !next || state.heard.includes(next) || state.words.some((w) => w.start > window.end && w.start < part.end);
    });
  state.onSpans = (spans) => {
    state.spans = spans;
    // One span that covers the whole range is heard at once: nothing is placed before it all is.
    if (spans.length === 1 && missingSpans(spans, [range], 0.05).length === 0) state.spans = [];
  };
  state.onSpan = (span, words) => {
    if (!state.spans.includes(span)) return;
    state.heard.push(span);
    state.words.push(...words);
    const joined = joinWords(transcript.words, state.words, state.spans);
    const points = pausesInHeard(joined, mergeSpans(state.spans.filter(complete)), range);
    if (points.length === 0) return;
    for (const [k, m] of ordered.entries()) {
      if (state.placed.has(m) || !(alone[k] || state.placed.has(ordered[k - 1]))) continue;
      if (!settled(windows[k])) continue;
      snapMoment(m, ordered[k + 1], k > 0 && state.placed.has(ordered[k - 1]) ? ordered[k - 1].end : -Infinity, points, length, limits);
      state.placed.add(m);
      begin(m, joined);
    }
  };
  return state;
}

/**
 * The pauses of the heard words. When only parts of the range were heard, the edges of each part are
 * not pauses (speech may go on beyond them): only the gaps between its words count.
 */
function pausesInHeard(words, covered, range) {
  if (!Array.isArray(covered)) return pausesFromWords(words, range.start, range.end);
  const points = [];
  for (const part of mergeSpans(covered)) {
    const found = pausesFromWords(wordsIn(words, part.start, part.end), part.start, part.end);
    if (found.length && part.start > range.start + 0.05) found.shift();
    if (found.length && part.end < range.end - 0.05) found.pop();
    points.push(...found);
  }
  return points;
}

/**
 * The allowed span around a moment starting at `start`: a few seconds back, and on as far as a
 * clip of `max` seconds starting a few seconds later may go.
 */
function freeSpanAround(allowed, range, start, max) {
  const reach = 3;
  const cell = Math.floor(start - range.start + 1e-6);
  let lo = cell;
  while (lo > 0 && lo > cell - reach && allowed[lo - 1]) lo--;
  let hi = cell;
  while (hi < allowed.length && hi < cell + Math.ceil(max) + reach && allowed[hi]) hi++;
  return { lo: range.start + lo, hi: Math.min(range.end, range.start + hi) };
}

// Phrase search: word tokens without case or accents, a phrase found in the transcript, and the
// --find-quote mode.

import { log, print } from './output.mjs';
import { probeSource, resolveTools } from './probe.mjs';
import { projectContext, readJob } from './project.mjs';
import { coverTranscript, heardRange, readTranscript } from './transcript.mjs';
import { isFile, isObject, isValidId } from './util.mjs';

/** Word tokens for matching: lower case, without accents or punctuation. */
export function normalizeTokens(text) {
  return String(text)
    .normalize('NFD')
    .replace(/\p{M}+/gu, '')
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter(Boolean);
}

/** The prompt as a quote when it is written between quotation marks. */
export function quotedPrompt(prompt) {
  const m = /^\s*["“«„']\s*(.+?)\s*["”»']\s*$/u.exec(prompt ?? '');
  return m ? m[1] : undefined;
}

/**
 * Finds a phrase in transcript words. Matching is on word tokens, without case or accents: a
 * window of as many tokens as the query scores the share of tokens equal at their place. Exact
 * matches score 1; near ones (at least 60 %, queries of two tokens or more) are kept too.
 */
export function findPhrase(words, query) {
  const q = normalizeTokens(query);
  if (q.length === 0) return [];
  const tokens = [];
  words.forEach((w, index) => {
    for (const t of normalizeTokens(w.text)) tokens.push({ t, index });
  });
  const candidates = [];
  for (let i = 0; i + q.length <= tokens.length; i++) {
    let same = 0;
    for (let j = 0; j < q.length; j++) if (tokens[i + j].t === q[j]) same++;
    const score = same / q.length;
    if (score === 1 || (q.length >= 2 && score >= 0.6)) candidates.push({ i, score });
  }
  candidates.sort((a, b) => b.score - a.score || a.i - b.i);
  const taken = [];
  for (const c of candidates) {
    if (taken.some((t) => Math.abs(t.i - c.i) < q.length)) continue;
    taken.push(c);
    if (taken.length >= 20) break;
  }
  return taken.map(({ i, score }) => {
    const first = tokens[i].index;
    const last = tokens[i + q.length - 1].index;
    const span = words.slice(first, last + 1);
    return { start: span[0].start, end: span.at(-1).end, text: span.map((w) => w.text.trim()).join(' '), score: Math.round(score * 100) / 100 };
  });
}

/**
 * --find-quote prints one JSON object on one line:
 *   ok        true when the search ran (false for a bad project id, query or data folder)
 *   found     true when the phrase itself was found (a match of score 1)
 *   query     the query as given
 *   matches   [{start, end, text, score, clipIndex?}], best first: times in source seconds, the
 *             transcript's own words, score 0..1 (share of the query's words found in place; exact
 *             matches 1, near ones from 0.6), clipIndex when the match lies inside a made clip
 *   words     number of words in the transcript
 *   code      "no_transcript" when the project has no transcribed words; with ok false:
 *             "invalid_project", "invalid_query" or "bad_argument"
 *   message   with ok false: what was wrong
 * The core adds "source". Matching ignores case, accents and punctuation.
 */
export async function runFindQuote(opts) {
  const query = String(opts.query ?? '');
  const answer = { ok: true, found: false, query, matches: [], words: 0 };
  if (!isValidId(opts.project)) return print({ ...answer, ok: false, code: 'invalid_project', message: 'the project id is not valid' });
  if (!normalizeTokens(query).length) return print({ ...answer, ok: false, code: 'invalid_query', message: 'the query holds no word' });
  const ctx = projectContext(opts.project);
  const words = (await completeTranscript(ctx)) ?? [];
  if (words.length === 0) return print({ ...answer, code: 'no_transcript' });
  const clips = (readJob(ctx)?.clips ?? []).filter((c) => c.status === 'done');
  const matches = findPhrase(words, query).map((m) => {
    const clip = clips.find((c) => m.start >= c.startSec - 0.05 && m.end <= c.endSec + 0.05);
    return clip ? { ...m, clipIndex: clip.index } : m;
  });
  return print({ ...answer, found: matches.some((m) => m.score === 1), matches, words: words.length });
}

/**
 * The project's transcript words, the whole job range heard first when the job heard only around its
 * clips (once: the transcript is saved whole). Without its source or a recogniser, the words it has.
 */
async function completeTranscript(ctx) {
  const transcript = readTranscript(ctx);
  if (!transcript || !Array.isArray(transcript.covered)) return transcript?.words;
  const job = readJob(ctx);
  if (!isObject(job) || typeof job.source !== 'string' || !isFile(job.source)) return transcript.words;
  try {
    const tools = resolveTools();
    const probe = await probeSource(tools, job.source);
    const range = heardRange(job, probe);
    await coverTranscript(ctx, { tools, source: job.source, probe, language: job.options?.language }, transcript, [range], range);
  } catch (err) {
    log(`the rest of the speech could not be heard: ${err.message}`);
  }
  return transcript.words;
}

// Cutting the clip's transcript words into caption cues (the words shown together, with their times) under
// the cue limits, and the text each word shows (censored, without punctuation, in the chosen case).
import { chineseOrJapanese, withoutSpaces } from './styles.js';

const TRAILING = new Set([...'.!?,;:…。！？、，،؛؟—–)]}"”’»']);
const SENTENCE_END = new Set([...'.!?…。！？؟']);
const COMMA_LIKE = new Set([...',，、;،؛']);
const OPENING = new Set([...'（「『【〔〈《［｛([{“‘〖〘']);
const CLOSING = new Set([...'）」』】〕〉》］｝)]}”’〗〙']);
const ENDING = new Set([...'。、，！？．・：；…‥.,!?:;']);
const SMALL_KANA = new Set([...'ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰㇱㇲㇳㇴㇵㇶㇷㇸㇹㇺㇻㇼㇽㇾㇿｧｨｩｪｫｬｭｮｯ']);
const PROLONGED = new Set([...'ーｰ']);
const PUNCT = /\p{P}/gu;

const codePoints = (text) => [...text].length;
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// A transcript word made usable: trimmed text without U+FFFD, its trailing punctuation apart, sane times.
// Null when nothing is left.
export function readWord(word) {
  const raw = String(word?.text ?? '').replaceAll('\uFFFD', '').trim();
  const chars = [...raw];
  let cut = chars.length;
  while (cut > 0 && TRAILING.has(chars[cut - 1])) cut -= 1;
  const text = chars.slice(0, cut).join('').trim();
  const punct = chars.slice(cut).join('');
  if (!text && !punct) return null;
  let start = finite(word?.start) ? word.start : 0;
  if (start < 0) start = 0;
  let end = finite(word?.end) ? word.end : start;
  if (end < start) end = start;
  return { text, punct, start, end };
}

const endsSentence = (w) => [...w.punct].some((c) => SENTENCE_END.has(c));
const endsClause = (w) => [...w.punct].some((c) => COMMA_LIKE.has(c));

// Length of a run of words: their characters and punctuation, with a space between words where the
// language puts one.
function runLength(words, spaced) {
  let n = 0;
  for (const w of words) n += codePoints(w.text) + codePoints(w.punct);
  return spaced ? n + Math.max(0, words.length - 1) : n;
}
const runDuration = (words) => (words.length ? words[words.length - 1].end - words[0].start : 0);

function fits(words, limits, spaced, withTime = true) {
  return (
    runLength(words, spaced) <= limits.maxChars &&
    words.length <= limits.maxWords &&
    (!withTime || runDuration(words) <= limits.maxSec)
  );
}

// Chinese and Japanese are never broken after an opening bracket, nor before a closing bracket, an ending
// mark, a small kana or the prolonged-sound mark.
function forbiddenBreak(before, after) {
  const last = [...(before.text + before.punct)].at(-1);
  const first = [...(after.text + after.punct)][0];
  return OPENING.has(last) || CLOSING.has(first) || ENDING.has(first) || SMALL_KANA.has(first) || PROLONGED.has(first);
}

// Where to cut a phrase that does not fit: the number of words of its head.
export function breakPoint(phrase, limits, language) {
  const spaced = !withoutSpaces(language);
  const cjk = chineseOrJapanese(language);
  const length = runLength(phrase, spaced);
  const needed = Math.max(
    1,
    Math.ceil(length / limits.maxChars),
    Math.ceil(phrase.length / limits.maxWords),
    Math.ceil(runDuration(phrase) / limits.maxSec),
  );
  const ideal = Math.ceil(length / needed);
  const priority = (k) => {
    const before = phrase[k - 1];
    if (endsSentence(before)) return 3;
    if (endsClause(before) || phrase[k].start - before.end >= limits.silence / 2) return 2;
    return 0;
  };
  let candidates = [];
  for (let k = 1; k < phrase.length; k += 1) {
    const head = phrase.slice(0, k);
    if (!fits(head, limits, spaced)) continue;
    if (cjk && forbiddenBreak(phrase[k - 1], phrase[k])) continue;
    candidates.push({ k, priority: priority(k), length: runLength(head, spaced) });
  }
  if (!candidates.length && cjk) {
    for (let k = 1; k < phrase.length; k += 1) {
      const head = phrase.slice(0, k);
      if (fits(head, limits, spaced, false)) candidates.push({ k, priority: 0, length: runLength(head, spaced) });
    }
  }
  if (!candidates.length) return 1;
  const distance = (c) => Math.abs(c.length - ideal);
  const reach = Math.min(limits.maxChars, length) / 3;
  const good = candidates.filter((c) => c.priority > 0 && distance(c) <= reach);
  const pool = good.length ? good : candidates;
  let best = pool[0];
  for (const c of pool.slice(1)) {
    if (good.length && c.priority !== best.priority) {
      if (c.priority > best.priority) best = c;
    } else if (distance(c) < distance(best)) best = c;
  }
  return best.k;
}

// The words of the clip grouped into phrases: a long enough silence or an over-long phrase starts a new
// one, a sentence end closes one.
function phrases(words, limits) {
  const out = [];
  let current = [];
  const longest = Math.max(6, limits.maxSec);
  for (const w of words) {
    if (current.length) {
      const prev = current[current.length - 1];
      if (w.start - prev.end >= limits.silence || w.end - current[0].start > longest) {
        out.push(current);
        current = [];
      }
    }
    current.push(w);
    if (endsSentence(w)) {
      out.push(current);
      current = [];
    }
  }
  if (current.length) out.push(current);
  return out;
}

// The text a word shows: censored, without punctuation, in the chosen case, punctuation put back.
export function shownText(word, settings = {}, censorSet = censorList(settings.censor)) {
  let text = word.text;
  let punct = word.punct;
  const key = text.replace(PUNCT, '').toLowerCase();
  if (key && censorSet.has(key)) {
    const chars = [...text];
    if (settings.censorStyle === 'whole' || chars.length <= 3) text = '*'.repeat(chars.length);
    else text = chars[0] + '*'.repeat(chars.length - 2) + chars[chars.length - 1];
  }
  if (settings.removePunctuation === true) {
    punct = '';
    // Marks inside a word (l'homme, peut-être) and the censor's stars stay.
    text = trimMarks(text);
  }
  if (settings.case === 'lower') text = text.toLowerCase();
  else if (settings.case === 'upper') text = text.toUpperCase();
  else if (settings.case === 'title') {
    text = text.toLowerCase().replace(/(^|[^\p{L}\p{N}_'’*])([\p{L}\p{N}_'’*])/gu, (m, a, b) => a + b.toUpperCase());
  }
  return text + punct;
}

const isMark = (ch) => ch !== '*' && /\p{P}/u.test(ch);
function trimMarks(text) {
  const chars = [...text];
  let a = 0;
  let b = chars.length;
  while (a < b && isMark(chars[a])) a += 1;
  while (b > a && isMark(chars[b - 1])) b -= 1;
  return chars.slice(a, b).join('');
}

export function censorList(list) {
  const set = new Set();
  if (Array.isArray(list)) {
    for (const item of list) {
      const key = String(item ?? '').trim().replace(PUNCT, '').toLowerCase();
      if (key) set.add(key);
    }
  }
  return set;
}

// The caption cues of a clip. words: transcript words {text, start, end}; clip {start, end} in the same
// time base; limits from cueLimits; settings: the caption settings (case, removePunctuation, censor,
// censorStyle). Each cue is {start, end, words: [{text, start, end, raw}]}, raw being the word's text
// without its punctuation.
export function cutCues({ words, clip, limits, settings = {}, language } = {}) {
  const spaced = !withoutSpaces(language);
  const kept = [];
  for (const w of Array.isArray(words) ? words : []) {
    const r = readWord(w);
    if (r && r.end > clip.start && r.start < clip.end) kept.push(r);
  }
  const groups = [];
  if (limits.maxWords === 1) {
    for (const w of kept) groups.push([w]);
  } else {
    for (let phrase of phrases(kept, limits)) {
      while (phrase.length > 1 && !fits(phrase, limits, spaced)) {
        const k = breakPoint(phrase, limits, language);
        groups.push(phrase.slice(0, k));
        phrase = phrase.slice(k);
      }
      groups.push(phrase);
    }
  }

  const censorSet = censorList(settings?.censor);
  const cues = [];
  for (const group of groups) {
    const shown = [];
    for (const w of group) {
      const text = shownText(w, settings ?? {}, censorSet);
      if (text.trim()) shown.push({ text, start: w.start, end: w.end, raw: w.text });
    }
    if (shown.length) cues.push({ start: group[0].start, end: group[group.length - 1].end, words: shown });
  }
  for (let i = 0; i < cues.length; i += 1) {
    const cue = cues[i];
    const limit = i + 1 < cues.length ? cues[i + 1].start : clip.end;
    cue.end = Math.max(cue.start, Math.min(Math.max(cue.end + 0.3, cue.start + limits.minSec), limit));
  }
  return cues;
}

// Caption cues and the subtitle track: engine styles and looks, cue limits, cue cutting and timing, shown
// words, the caption size and the ASS document (against a golden file).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import {
  assColor,
  assText,
  assTime,
  captionSize,
  captionTrack,
  cueLimits,
  cueLines,
  cutCues,
  engineStyleId,
  ENGINE_STYLES,
  FRAMES,
  languageFont,
  languageSizeFactor,
  readWord,
  shownText,
  styleWithLook,
  textWidth,
  titleLayout,
} from '../../renderer/src/editor/captions/index.js';

const fixtures = resolve(import.meta.dirname, '../fixtures/captions');

// Words spoken one after the other, each lasting `len` with `gap` before the next.
function spoken(text, { start = 0, len = 0.25, gap = 0.05 } = {}) {
  let t = start;
  return text.split(' ').map((w) => {
    const word = { text: w, start: t, end: t + len };
    t += len + gap;
    return word;
  });
}
const texts = (cues) => cues.map((c) => c.words.map((w) => w.text).join(' '));
const limitsFor = (styleId, settings = {}, extra = {}) => cueLimits({ styleId, settings, ...extra });
const cut = (words, limits, extra = {}) => cutCues({ words, clip: { start: 0, end: 1000 }, limits, ...extra });

test('the engine style comes from the draft, then the clip\'s caption style, else the clean line', () => {
  const cases = [
    ['sub-neon-glow', 'impact', 'sub-neon-glow'],
    ['karaoke-pop', null, 'sub-karaoke-highlight'],
    [undefined, 'impact', 'sub-caps-impact'],
    [undefined, 'boxed', 'sub-outline-fill'],
    ['nope', 'classic', 'sub-clean-line'],
    ['nope', 'nope', 'sub-clean-line'],
    [undefined, undefined, 'sub-clean-line'],
  ];
  for (const [draft, clip, expected] of cases) assert.equal(engineStyleId(draft, clip), expected, `${draft} / ${clip}`);
});

test('the look changes font, size, band, outline and accent; kinetic falls back where it cannot stack', () => {
  const s = styleWithLook('sub-italic-quote', { font: 'Anton', sizeFactor: 2, outline: true }, 'fr', '#FFE500');
  assert.equal(s.font, 'Anton');
  assert.equal(s.italic, false, 'a font other than DM Serif Display turns italic off');
  assert.equal(s.size, Math.round(78 * 1.6), 'the size factor is clamped to 1.6');
  assert.equal(s.outline, 5);
  assert.equal(styleWithLook('sub-italic-quote', { font: 'DM Serif Display' }, 'fr').italic, true);

  const band = styleWithLook('sub-highlight-band', { box: false }, 'fr');
  assert.deepEqual([band.lineBand, band.outline], [false, 6]);
  const boxed = styleWithLook('sub-clean-line', { box: true, outline: false, activeWordColor: '#FF0000' }, 'fr', '#FFE500');
  assert.deepEqual([boxed.lineBand, boxed.outline, boxed.accent], [true, 0, '#FF0000']);
  assert.equal(styleWithLook('sub-kinetic', { box: true, font: 'Anton' }, 'fr').font, 'Poppins ExtraBold', 'no look font nor band for kinetic');
  assert.equal(styleWithLook('sub-kinetic', {}, 'fr').id, 'sub-kinetic');
  for (const lang of ['ar', 'he', 'ja', 'zh', 'th']) assert.equal(styleWithLook('sub-kinetic', {}, lang).id, 'sub-group-pop', lang);
});

test('languages pick their font and size factor', () => {
  const cases = [
    ['zh', 'Noto Sans CJK SC', 1],
    ['ja', 'Noto Sans CJK JP', 1],
    ['ko-KR', 'Noto Sans CJK KR', 1],
    ['bn', 'Noto Sans Bengali', 1],
    ['km', 'Noto Sans Khmer', 1.25],
    ['lo', 'Noto Sans Lao', 1.2],
    ['th', 'Anton', 1.2],
    ['hi', 'Anton', 1.15],
    ['bo', 'Noto Serif Tibetan', 1],
    ['', 'Anton', 1],
  ];
  for (const [lang, font, factor] of cases) {
    assert.equal(languageFont(lang, 'Anton'), font, lang);
    assert.equal(languageSizeFactor(lang), factor, lang);
  }
});

test('cue limits by display, explicit words, density, look and language', () => {
  const pick = (l) => [l.maxWords, l.maxChars, l.maxSec];
  const cases = [
    ['clean line, defaults', 'sub-clean-line', {}, {}, [3, 21, 1.6]],
    ['less dense', 'sub-clean-line', { density: 'less' }, {}, [2, 15, 1.6]],
    ['more dense', 'sub-clean-line', { density: 'more' }, {}, [4, 27, 1.6]],
    ['display word', 'sub-clean-line', { display: 'word' }, {}, [1, Infinity, 1.6]],
    ['explicit 1', 'sub-clean-line', { maxWords: 1, density: 'more' }, {}, [1, Infinity, 1.6]],
    ['explicit words ignore density', 'sub-clean-line', { maxWords: 5.4, density: 'less' }, {}, [5, 35, 1.6]],
    ['explicit words clamped', 'sub-clean-line', { maxWords: 40 }, {}, [12, 84, 1.6]],
    ['group is at least 3', 'sub-caps-impact', { display: 'group' }, {}, [3, 21, 1.6]],
    ['group with single density', 'sub-clean-line', { display: 'group', density: 'single' }, {}, [3, 21, 1.6]],
    ['game has its own maximum', 'sub-game', {}, { captionWords: 8 }, [3, 21, 1.6]],
    ['caption style words', 'sub-clean-line', {}, { captionWords: 5 }, [5, 35, 1.6]],
    ['sentence', 'sub-clean-line', { display: 'sentence' }, {}, [12, 108, 6]],
    ['sentence of 2', 'sub-clean-line', { display: 'sentence', maxWords: 2 }, {}, [6, 54, 6]],
    ['two-line style', 'sub-two-line-accent', {}, {}, [5, 35, 2.6]],
    ['kinetic', 'sub-kinetic', {}, {}, [4, 60, 2.2]],
    ['look lines', 'sub-clean-line', {}, { look: { wordsPerLine: 3, lines: 5 } }, [9, 81, 2.6]],
    ['times given', 'sub-clean-line', { maxSec: 3, minSec: 0.5, silenceSec: 0.3 }, {}, [3, 21, 3]],
    ['japanese', 'sub-clean-line', {}, { language: 'ja' }, [Infinity, 9, 1.6]],
    ['japanese, word display', 'sub-clean-line', { display: 'word' }, { language: 'ja' }, [Infinity, 1, 1.6]],
  ];
  for (const [name, styleId, settings, extra, expected] of cases) {
    assert.deepEqual(pick(limitsFor(styleId, settings, extra)), expected, name);
  }
  const sentence = limitsFor('sub-clean-line', { display: 'sentence' });
  assert.deepEqual([sentence.wordsPerLine, sentence.lines], [4, 3]);
  assert.equal(limitsFor('sub-kinetic', { display: 'sentence' }).wordsPerLine, null);
  const times = limitsFor('sub-clean-line', {});
  assert.deepEqual([times.silence, times.minSec], [0.5, 0.8]);
});

test('words are read with their punctuation apart and sane times', () => {
  assert.deepEqual(readWord({ text: '  done.» ', start: 1, end: 2 }), { text: 'done', punct: '.»', start: 1, end: 2 });
  assert.deepEqual(readWord({ text: 'ok\uFFFD', start: -3, end: Number.NaN }), { text: 'ok', punct: '', start: 0, end: 0 });
  assert.deepEqual(readWord({ text: 'a', start: 'x', end: -1 }), { text: 'a', punct: '', start: 0, end: 0 });
  assert.equal(readWord({ text: ' \uFFFD ', start: 0, end: 1 }), null);
  assert.deepEqual(readWord({ text: '…', start: 0, end: 1 }), { text: '', punct: '…', start: 0, end: 1 });
});

test('a full stop closes a phrase even without a pause', () => {
  const cues = cut(spoken('Yes, done. and go,', { gap: 0 }), limitsFor('sub-clean-line'));
  assert.ok(cues.length >= 2);
  assert.equal(texts(cues)[0], 'Yes, done.');
});

test('a long sentence is cut after its commas when they fall near the ideal length', () => {
  const sentence =
    'Entrez donc, ouvre grand, toute porte, reste assis, parle encor, chante juste, danse bien, marche droit, garde cœur, soyez fiers';
  assert.equal(sentence.split(' ').length, 20);
  const cues = cut(spoken(sentence, { gap: 0.02 }), limitsFor('sub-clean-line'));
  assert.deepEqual(texts(cues), [
    'Entrez donc,',
    'ouvre grand, toute',
    'porte, reste assis,',
    'parle encor,',
    'chante juste,',
    'danse bien,',
    'marche droit,',
    'garde cœur,',
    'soyez fiers',
  ]);
  // The same words without commas are cut by the word limit.
  const plain = cut(spoken(sentence.replaceAll(',', ''), { gap: 0.02 }), limitsFor('sub-clean-line'));
  assert.deepEqual(texts(plain).slice(0, 2), ['Entrez donc ouvre', 'grand toute porte']);
});

test('a pause of the silence length starts a new phrase; a break prefers a gap of half the silence', () => {
  const words = [
    { text: 'un', start: 0, end: 0.2 },
    { text: 'deux', start: 0.25, end: 0.4 },
    { text: 'trois', start: 0.7, end: 0.9 },
    { text: 'quatre', start: 0.95, end: 1.1 },
    { text: 'cinq', start: 1.7, end: 1.9 },
  ];
  assert.deepEqual(texts(cut(words, limitsFor('sub-clean-line', { maxWords: 4 }))), ['un deux trois quatre', 'cinq']);
  assert.deepEqual(texts(cut(words, limitsFor('sub-clean-line', { maxWords: 3 }))), ['un deux', 'trois quatre', 'cinq']);
});

test('display word makes every word a cue', () => {
  const cues = cut(spoken('un deux trois quatre'), limitsFor('sub-clean-line', { display: 'word' }));
  assert.deepEqual(texts(cues), ['un', 'deux', 'trois', 'quatre']);
});

test('censored words, punctuation removal and case', () => {
  const w = (text) => readWord({ text, start: 0, end: 1 });
  const cases = [
    ['banane,', { censor: ['Banane'], censorStyle: 'middle' }, 'b****e,'],
    ['banane,', { censor: ['banane'], censorStyle: 'whole' }, '******,'],
    ['Zut!', { censor: ['zut'], censorStyle: 'middle' }, '***!'],
    ['banane,', { censor: ['banane'], removePunctuation: true }, 'b****e'],
    ["«l'homme»,", { removePunctuation: true }, "l'homme"],
    ["l'homme du peut-être", { case: 'title' }, "L'homme Du Peut-Être"],
    ['ÉTÉ.', { case: 'lower' }, 'été.'],
    ['vite!', { case: 'upper' }, 'VITE!'],
  ];
  for (const [text, settings, expected] of cases) assert.equal(shownText(w(text), settings), expected, text);
  const cues = cut(spoken('bon , voilà'), limitsFor('sub-clean-line', { maxWords: 1 }), { settings: { removePunctuation: true } });
  assert.deepEqual(texts(cues), ['bon', 'voilà'], 'a word left blank is dropped with its cue');
});

test('cue times: at least the minimum, up to the next cue, the last within the clip', () => {
  const words = [
    { text: 'one', start: 1, end: 1.2 },
    { text: 'two', start: 1.3, end: 1.5 },
    { text: 'three', start: 5, end: 5.5 },
    { text: 'four', start: 5.6, end: 5.9 },
    { text: 'five', start: 6, end: 6.2 },
  ];
  const cues = cutCues({ words, clip: { start: 0, end: 6.4 }, limits: limitsFor('sub-clean-line', { maxWords: 2 }) });
  assert.deepEqual(
    cues.map((c) => [c.start, Math.round(c.end * 1000) / 1000]),
    [
      [1, 1.8],
      [5, 6],
      [6, 6.4],
    ],
  );
  // Words outside the clip are left out.
  const inside = cutCues({ words, clip: { start: 1.4, end: 5.2 }, limits: limitsFor('sub-clean-line', { display: 'word' }) });
  assert.deepEqual(texts(inside), ['two', 'three']);
});

test('japanese is cut by characters, without spaces, never before a small kana', () => {
  const chars = [...'きょうはとてもいいてんきですね。あしたもはれるでしょう'];
  const words = chars.map((c, i) => ({ text: c, start: i * 0.12, end: i * 0.12 + 0.1 }));
  const limits = limitsFor('sub-clean-line', {}, { language: 'ja' });
  const cues = cut(words, limits, { language: 'ja' });
  const small = new Set([...'ぁぃぅぇぉっゃゅょゎ']);
  for (const cue of cues) {
    assert.ok(!small.has(cue.words[0].text), `cue starts with a small kana: ${texts([cue])}`);
    assert.ok([...cue.words.map((w) => w.text).join('')].length <= limits.maxChars);
  }
  assert.equal(cues.map((c) => c.words.map((w) => w.text).join('')).join(''), chars.join(''));
  const track = captionTrack({ words, clip: { start: 0, end: 10 }, language: 'ja' });
  assert.match(track.ass, /\}き\{[^}]*\}ょ\{[^}]*\}う/, 'no space between the characters');
  assert.match(track.ass, /Style: Caption,Noto Sans CJK JP,/);
});

test('the caption size steps down until every line fits the frame width', () => {
  const style = { ...ENGINE_STYLES['sub-clean-line'] };
  const frame = FRAMES['9:16'];
  const word = (text) => ({ text });
  const short = [[[word('court')]]];
  assert.equal(captionSize({ style, frame, font: 'Arial', lineSets: short }), 84);
  const long = [[[word('court')], [word('anticonstitutionnellement'), word('voilà')]]];
  assert.equal(captionSize({ style, frame, font: 'Arial', lineSets: long }), 68, 'the third step is the first that fits');
  assert.ok(textWidth('anticonstitutionnellement voilà', 'Arial', 68) <= 920);
  assert.ok(textWidth('anticonstitutionnellement voilà', 'Arial', 76) > 920);
  const huge = [[[word('x'.repeat(80))]]];
  assert.equal(captionSize({ style, frame, font: 'Arial', lineSets: huge }), 60, 'the last step when nothing fits');
  assert.equal(captionSize({ style, frame: FRAMES['16:9'], font: 'Arial', lineSets: short }), 72);
  assert.equal(captionSize({ style, frame, font: 'Arial', lineSets: long, textHeight: 50 }), 50);
});

test('cue words spread over lines', () => {
  const w = (n) => Array.from({ length: n }, (_, i) => ({ text: `w${i}` }));
  const shape = (lines) => lines.map((l) => l.length);
  assert.deepEqual(shape(cueLines(w(10), { wordsPerLine: 4, lines: 3 })), [4, 4, 2]);
  assert.deepEqual(shape(cueLines(w(4), { wordsPerLine: 4, lines: 3 })), [4]);
  assert.deepEqual(shape(cueLines(w(4), { wordsPerLine: 1, lines: 3 })), [2, 2], 'no empty line');
  assert.deepEqual(shape(cueLines(w(5), {}, { twoLine: true })), [3, 2]);
  assert.deepEqual(shape(cueLines(w(2), {}, { twoLine: true })), [2]);
});

test('ASS times, colours and texts', () => {
  const times = [
    [0, '0:00:00.00'],
    [1.23, '0:00:01.23'],
    [1.239, '0:00:01.23'],
    [61.5, '0:01:01.50'],
    [3723.999, '1:02:03.99'],
    [-4, '0:00:00.00'],
  ];
  for (const [t, text] of times) assert.equal(assTime(t), text, String(t));
  assert.equal(assColor('#ffaa00'), '&H0000AAFF&');
  assert.equal(assColor('#123456'), '&H00563412&');
  assert.equal(assText('a\\N{\\b1}b\nc\r\nd'), 'aNb1b c d');
});

test('caption events: placement, entry, sentence lines and cues outside the clip', () => {
  const words = spoken('un deux trois quatre cinq six sept huit neuf dix onze douze', { start: 9, gap: 0 });
  const track = captionTrack({
    words,
    clip: { start: 10, end: 20 },
    subtitles: { styleId: 'sub-group-pop', display: 'sentence', look: { position: 'top' }, captions: { entry: 'slide' } },
  });
  const dialogues = track.ass.split('\n').filter((l) => l.startsWith('Dialogue:'));
  assert.match(track.ass, /Style: Caption,Poppins ExtraBold,88,.*,8,80,80,192,1$/m, 'top placement: alignment 8, a tenth of the height');
  assert.ok(dialogues.length >= 2);
  for (const d of dialogues) assert.match(d, /\\an2\\move\(540,\d+,540,\d+,0,120\)/);
  // The first cue starts before the clip: its event starts at 0.
  assert.match(dialogues[0], /^Dialogue: 1,0:00:00\.00,/);
  const ys = dialogues.map((d) => Number(/\\move\(540,\d+,540,(\d+)/.exec(d)[1]));
  assert.equal(ys[0], 192 + Math.round(track.size * 1.1), 'the first line under the top margin');
  assert.equal(ys[1], ys[0] + track.size, 'each next line one size lower');

  const none = captionTrack({ words: spoken('avant', { start: 0 }), clip: { start: 10, end: 20 } });
  assert.equal(none.ass.split('\n').filter((l) => l.startsWith('Dialogue:')).length, 0);
});

test('entry kinds write their tags', () => {
  const words = spoken('un deux', { start: 0 });
  const text = (subtitles) => captionTrack({ words, clip: { start: 0, end: 5 }, subtitles }).ass;
  assert.match(text({ styleId: 'sub-group-pop' }), /\\fscx94\\fscy94\\t\(0,120,\\fscx100\\fscy100\)\\fad\(0,100\)/);
  assert.match(text({ styleId: 'sub-clean-line', captions: { entry: 'pop' } }), /\\fscx85\\fscy85\\t\(0,120,/);
  assert.match(text({ styleId: 'sub-blur-reveal' }), /\\blur4\\t\(0,140,\\blur0\)\\fad\(0,100\)/);
  assert.doesNotMatch(text({ styleId: 'sub-clean-line', captions: { entry: 'none' } }), /\\fad/);
  const reveal = text({ styleId: 'sub-word-pop' });
  assert.match(reveal, /\\alpha&HFF&\\t\(0,80,\\alpha&H00&\)/);
  assert.match(reveal, /\\alpha&HFF&\\t\(300,380,\\alpha&H00&\)/);
  assert.doesNotMatch(text({ styleId: 'sub-clean-line', captions: { highlight: false } }), /\\t\(/);
  assert.match(text({ styleId: 'sub-neon-glow' }), /\\t\(0,90,\\3c&H0000E5FF&\\4c&H0000E5FF&\)\\t\(250,340,\\3c&H00000000&\\4c&H00000000&\)/);
  const terminal = text({ styleId: 'sub-terminal' });
  assert.match(terminal, /\{\\1c&H0000E5FF&\}> \{/);
  assert.equal((terminal.match(/\\p1\}m 0 0 l 13 0 l 13 50 l 0 50\{\\p0\}/g) ?? []).length, 2, 'a cursor per revealed word');
  assert.match(captionTrack({ words, clip: { start: 0, end: 5 }, subtitles: { styleId: 'sub-caps-impact' } }).ass, /\}UN \{.*\}DEUX$/m);
});

test('sub-kinetic stacks the words, each entering when spoken', () => {
  const track = captionTrack({ words: spoken('quatre mots bien rangés', { gap: 0 }), clip: { start: 0, end: 5 }, subtitles: { styleId: 'sub-kinetic' } });
  const dialogues = track.ass.split('\n').filter((l) => l.startsWith('Dialogue:'));
  assert.equal(dialogues.length, 4);
  assert.deepEqual(
    dialogues.map((d) => d.split(',')[1]),
    ['0:00:00.00', '0:00:00.25', '0:00:00.50', '0:00:00.75'],
  );
  const ys = dialogues.map((d) => Number(/\\pos\(\d+,(\d+)\)/.exec(d)[1]));
  assert.ok(ys[0] < ys[1] && ys[1] < ys[2] && ys[2] < ys[3], 'stacked top to bottom');
  assert.equal(ys[3], 1920 - 520);
  assert.match(dialogues[0], /\\fs\d+\\1c&H0000E5FF&/, 'the longest word is the larger hero, in the accent colour');
  assert.doesNotMatch(dialogues[1], /\\fs\d/);
});

test('titles: wrapped on two lines at most, shrunk, then cut with an ellipsis; placed away from captions', () => {
  const frame = FRAMES['9:16'];
  assert.deepEqual(titleLayout('Court', 'Arial', frame), { lines: ['Court'], size: 76 });
  const two = titleLayout('Un titre assez long pour tenir sur deux lignes', 'Arial', frame);
  assert.equal(two.lines.length, 2);
  const cutTitle = titleLayout('Un titre beaucoup trop long pour tenir sur deux lignes même en petit corps de texte vraiment', 'Arial', frame);
  assert.equal(cutTitle.lines.length, 2);
  assert.ok(cutTitle.size >= 76 * 0.7 && cutTitle.size < 76);
  assert.match(cutTitle.lines[1], /…$/);

  const words = spoken('un deux trois', { start: 0 });
  const track = captionTrack({
    words,
    clip: { start: 0, end: 10 },
    titles: [
      { text: 'Bas', start: 0, end: 2, position: 'bottom' },
      { text: 'Haut {\\b1}', start: 3, end: 9, position: 'top' },
      { text: '   ', start: 0, end: 2 },
      { text: 'trop court', start: 9.97, end: 12 },
    ],
  });
  const titles = track.ass.split('\n').filter((l) => l.includes(',Title,'));
  assert.equal(titles.length, 2);
  const y = (line) => Number(/\\pos\(540,(\d+)\)/.exec(line)[1]);
  assert.ok(y(titles[0]) < 1400 - 84 - 0.6 * 76 + 1, 'the bottom title moves above the caption line');
  assert.equal(y(titles[1]), Math.round(1920 * 0.15));
  assert.match(titles[1], /\\fad\(200,200\)\}Haut b1$/);
  assert.match(track.ass, /^Style: Title,Arial,76,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,6,0,5,60,60,0,1$/m);
  assert.doesNotMatch(captionTrack({ words, clip: { start: 0, end: 10 } }).ass, /Style: Title/);
});

test('the track of a small fixture matches its golden ASS file', () => {
  const fixture = JSON.parse(readFileSync(resolve(fixtures, 'small.json'), 'utf8'));
  const golden = readFileSync(resolve(fixtures, 'small.ass'), 'utf8');
  assert.equal(captionTrack(fixture).ass, golden);
});

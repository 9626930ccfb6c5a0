// Speech in the clip pipeline: the recordings of pocketsphinx-testdata over a test picture give
// words with their times, clips bounded by pauses, and phrases that phrase search finds.
// Run with: node --test tests/pipeline/speech.test.mjs

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { runProcess } from '../../runtime/pipeline/children.mjs';
import { SPEECH_RATE, findPocketsphinx, heldVoice, partReading, voicedFrames, hearRecordings, joinWords, knownWordsDictionary, missingSpans, piecesOf, planLanes, splitAtQuietPoints, startRecogniser, transcribeWithPocketsphinx } from '../../runtime/pipeline/speech.mjs';
import { TUNE, humming, sungVowels, voiceSamples, writeWav } from '../support/voices.mjs';

const SCRIPT = fileURLToPath(new URL('../../runtime/pipeline/pipeline.mjs', import.meta.url));
const RECORDINGS = '/usr/share/pocketsphinx/test/data/librivox';
const SENTENCES = ['0870', '0880', '0890', '0920'].map((n) => path.join(RECORDINGS, `sense_and_sensibility_01_austen_64kb-${n}.wav`));
const GAP_SEC = 2;
const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-speech-'));
after(() => fs.rmSync(TMP, { recursive: true, force: true }));

const haveRecogniser = spawnSync('sh', ['-c', 'command -v pocketsphinx_continuous']).status === 0 && fs.existsSync(SENTENCES[0]);
const haveSynthesiser = spawnSync('sh', ['-c', 'command -v espeak-ng']).status === 0;
const haveFlite = spawnSync('sh', ['-c', 'command -v flite']).status === 0;

/** A pipeline run's exit code, its events and its diagnostics. */
const answerOf = (result) => ({ code: result.status, events: result.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)), stderr: result.stderr });

function runPipeline(args, dataDir, env = {}) {
  return answerOf(spawnSync(process.execPath, [SCRIPT, ...args], { env: { ...process.env, DESKTOP_DATA_DIR: dataDir, WHISPER_BIN: '', ...env }, encoding: 'utf8' }));
}

/**
 * The recordings one after another (`rounds` times), GAP_SEC of silence before each, over a test picture of
 * `size`; returns the spoken spans. `reversed` plays each recording backwards: speech in no language the
 * recogniser knows.
 */
function makeSpeechVideo(file, rounds = 1, size = '640x360', { reversed = false } = {}) {
  const spans = [];
  let t = 0;
  const inputs = [];
  const parts = [];
  const recordings = Array.from({ length: rounds }, () => SENTENCES).flat();
  recordings.forEach((wav, k) => {
    const length = Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', wav]));
    t += GAP_SEC;
    spans.push({ start: t, end: t + length });
    t += length;
    inputs.push('-i', wav);
    parts.push(`anullsrc=r=16000:cl=mono,atrim=0:${GAP_SEC}[g${k}]`);
  });
  if (reversed) recordings.forEach((_, k) => parts.push(`[${k + 1}:a]areverse[r${k}]`));
  const chain = recordings.map((_, k) => `[g${k}]${reversed ? `[r${k}]` : `[${k + 1}:a]`}`).join('');
  const graph = `${parts.join(';')};${chain}concat=n=${recordings.length * 2}:v=0:a=1[a]`;
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=duration=${t}:size=${size}:rate=25`, ...inputs,
    '-filter_complex', graph, '-map', '0:v', '-map', '[a]', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-shortest', file]);
  return spans;
}

const realProgram = (name) => execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();

// The real recogniser behind a script that writes `start` and `end` lines to `marks` as it starts and ends.
// A recogniser started ahead and not needed is ended with SIGTERM: the script passes it on.
const markingRecogniser = (marks, start = 'start', end = 'end') =>
  `#!/bin/sh\necho ${start} >> '${marks}'\n'${realProgram('pocketsphinx_continuous')}' "$@" &\nchild=$!\ntrap 'kill $child' TERM\n` +
  `wait $child\ncode=$?\n[ $code -gt 128 ] && wait $child\necho ${end} >> '${marks}'\nexit $code\n`;

/**
 * Runs the pipeline on `cores` (a taskset list) with the programs of `shims` ({name: shell script}) first
 * on PATH, ffprobe the real one, its data in a folder of its own: runPipeline's answer and {dataDir}.
 */
function runShimmed(name, cores, shims, args) {
  const dir = path.join(TMP, `${name}-shims`);
  fs.mkdirSync(dir, { recursive: true });
  for (const [program, script] of Object.entries(shims)) fs.writeFileSync(path.join(dir, program), script, { mode: 0o755 });
  fs.symlinkSync(realProgram('ffprobe'), path.join(dir, 'ffprobe'));
  const dataDir = path.join(TMP, name);
  const result = spawnSync('taskset', ['-c', cores, process.execPath, SCRIPT, ...args],
    { env: { ...process.env, DESKTOP_DATA_DIR: dataDir, WHISPER_BIN: '', PATH: `${dir}:${process.env.PATH}` }, encoding: 'utf8' });
  return { ...answerOf(result), dataDir };
}

describe('speech with pocketsphinx', { skip: !haveRecogniser && 'pocketsphinx or its test recordings are not installed' }, () => {
  let spans;
  let dataDir;
  let events;
  let transcript;
  before(() => {
    const src = path.join(TMP, 'speech.mp4');
    spans = makeSpeechVideo(src);
    dataDir = path.join(TMP, 'data');
    const run = runPipeline(['--source', src, '--project', 'talk', '--clips', '3', '--clip-length', '8'], dataDir);
    assert.equal(run.code, 0, run.stderr);
    events = run.events;
    transcript = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'talk', 'media', 'transcript.json')));
  });

  test('the words come with their times, inside the spoken parts', () => {
    assert.equal(transcript.engine, 'pocketsphinx');
    const words = transcript.words;
    assert.ok(words.length >= 40, `${words.length} words`);
    for (const w of words) {
      assert.ok(w.end >= w.start, JSON.stringify(w));
      assert.ok(spans.some((s) => w.start >= s.start - 0.3 && w.end <= s.end + 0.3), `${JSON.stringify(w)} lies in a silence`);
    }
    const text = words.map((w) => w.text).join(' ');
    for (const expected of ['consider', 'young man', 'selfish', 'married', 'respectable']) assert.match(text, new RegExp(`\\b${expected}\\b`));
    // "consider" is said in the first recording, "selfish" in the third.
    const at = (word) => words.find((w) => w.text === word).start;
    assert.ok(at('consider') > spans[0].start && at('consider') < spans[0].end);
    assert.ok(at('selfish') > spans[2].start && at('selfish') < spans[2].end);
  });

  test('clips start and end at pauses, never inside a word', () => {
    const clips = events.find((e) => e.type === 'done').clips;
    assert.equal(clips.length, 3);
    for (const clip of clips) {
      for (const bound of [clip.startSec, clip.endSec]) {
        const cut = transcript.words.find((w) => w.start + 0.02 < bound && bound < w.end - 0.02);
        assert.equal(cut, undefined, `clip ${clip.index} bound ${bound} cuts "${cut?.text}"`);
      }
      // A clip starting in a sentence's lead-in silence starts next to its first word.
      const description = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'talk', 'media', `clip-0${clip.index}.json`)));
      assert.ok(description.words.length > 3);
      assert.ok(description.words[0].start - clip.startSec < 0.5, `clip ${clip.index} begins with silence`);
      assert.ok(clip.endSec - description.words.at(-1).end < 0.5, `clip ${clip.index} ends with silence`);
    }
    // The sentences are 3 to 7 s long and clips 4 to 8 s: each clip holds a whole one, from its first word to its last.
    const whole = clips.filter((c) => spans.some((s) => Math.abs(c.startSec - s.start) < 0.5 && spans.some((e) => Math.abs(c.endSec - e.end) < 0.5)));
    assert.ok(whole.length >= 2, JSON.stringify(clips.map((c) => [c.startSec, c.endSec])));
  });

  test('phrase search finds a spoken phrase in its clip', () => {
    const { events: [answer] } = runPipeline(['--project', 'talk', '--find-quote', 'Young man'], dataDir);
    assert.equal(answer.found, true, JSON.stringify(answer));
    const match = answer.matches[0];
    assert.ok(match.start > spans[1].start && match.end < spans[1].end, JSON.stringify(match));
  });

  test('English speech with captions chosen in another language keeps its words in the clips', () => {
    // The page gives the captions' language only: the talk is heard as the English it is.
    const src = path.join(TMP, 'speech.mp4');
    for (const code of ['fr', 'es', 'ar']) {
      const project = `captions-${code}`;
      const run = runPipeline(['--source', src, '--project', project, '--clips', '2', '--clip-length', '8', '--subtitle-language', code], dataDir);
      assert.equal(run.code, 0, run.stderr);
      assert.deepEqual(run.events.filter((e) => e.type === 'notice' && /speech/.test(e.code)), [], code);
      const said = run.events.find((e) => e.type === 'done').clips.flatMap((clip) =>
        JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', project, 'media', `clip-0${clip.index}.json`))).words.map((w) => w.text));
      const expected = ['consider', 'young', 'selfish', 'married', 'respectable'].filter((w) => said.includes(w));
      assert.ok(said.length >= 10 && expected.length >= 2, `${code}: ${said.join(' ')}`);
    }
  });

  test('a long talk is heard around its clips first, and whole once phrase search asks, by at most half the cores at once', () => {
    const src = path.join(TMP, 'long.mp4');
    const said = makeSpeechVideo(src, 4);
    // The recogniser on PATH is the real one behind a script that notes when each starts and ends.
    const shims = path.join(TMP, 'shims');
    const started = path.join(TMP, 'recognisers.log');
    fs.mkdirSync(shims, { recursive: true });
    fs.writeFileSync(path.join(shims, 'pocketsphinx_continuous'), markingRecogniser(started), { mode: 0o755 });
    const counted = { PATH: `${shims}:${process.env.PATH}` };
    const run = runPipeline(['--source', src, '--project', 'long', '--clips', '1', '--clip-length', '8'], dataDir, counted);
    assert.equal(run.code, 0, run.stderr);
    const media = path.join(dataDir, 'projects', 'long', 'media');
    const file = path.join(media, 'transcript.json');
    const heard = { ...JSON.parse(fs.readFileSync(file)), ...JSON.parse(fs.readFileSync(path.join(media, 'transcript-heard.json'))) };
    const [clip] = run.events.find((e) => e.type === 'done').clips;
    const listened = heard.covered.reduce((sum, s) => sum + s.end - s.start, 0);
    assert.ok(listened < 0.5 * said.at(-1).end, JSON.stringify(heard.covered));
    assert.ok(heard.covered.some((s) => s.start <= clip.startSec && s.end >= clip.endSec), JSON.stringify(heard.covered));
    const clipWords = heard.words.filter((w) => w.start >= clip.startSec && w.end <= clip.endSec);
    assert.ok(clipWords.length > 3, JSON.stringify(clipWords));
    // The sound kept for the recognisers and their pipes are gone with the job.
    assert.deepEqual(fs.readdirSync(media).filter((f) => f.startsWith('.')), []);
    // Every round says "consider" once; the search finds it in all four, the unheard ones heard now.
    const { events: [answer] } = runPipeline(['--project', 'long', '--find-quote', 'consider'], dataDir, counted);
    assert.equal(answer.found, true, JSON.stringify(answer));
    const first = said.filter((_, k) => k % SENTENCES.length === 0);
    for (const span of first) assert.ok(answer.matches.some((m) => m.start > span.start && m.end < span.end), `not found in ${JSON.stringify(span)}: ${JSON.stringify(answer.matches)}`);
    const whole = JSON.parse(fs.readFileSync(file));
    assert.equal(fs.existsSync(path.join(media, 'transcript-heard.json')), false, 'the transcript covers the whole talk');
    assert.equal(whole.words.filter((w) => w.text === 'consider').length, 4);
    // Each recogniser holds some 100 MB: the other half of the cores is left to the face searches and
    // encodes that run meanwhile.
    const marks = fs.readFileSync(started, 'utf8').trim().split('\n');
    let running = 0;
    let most = 0;
    for (const mark of marks) most = Math.max(most, (running += mark === 'start' ? 1 : -1));
    assert.ok(marks.length >= 4, marks.join(' '));
    assert.ok(most <= Math.max(1, Math.floor(os.availableParallelism() / 2)), `${most} recognisers at once on ${os.availableParallelism()} cores`);
  });

  test('on one core, a clip is made while the rest of its stretch is still heard, bounded by pauses', () => {
    // Upright already, the picture needs no face search: an encode starts as soon as its clip is placed.
    const src = path.join(TMP, 'stretch.mp4');
    makeSpeechVideo(src, 2, '360x640');
    // The recogniser and ffmpeg on PATH are the real ones behind scripts that note when the recogniser
    // ends and when an encode starts.
    const marks = path.join(TMP, 'one-core.log');
    const result = runShimmed('one-core', '0', {
      pocketsphinx_continuous: `#!/bin/sh\n'${realProgram('pocketsphinx_continuous')}' "$@"\ncode=$?\necho heard >> '${marks}'\nexit $code\n`,
      ffmpeg: `#!/bin/sh\ncase "$*" in *libx264*) echo encode >> '${marks}';; esac\nexec '${realProgram('ffmpeg')}' "$@"\n`,
    }, ['--source', src, '--project', 'stretch', '--clips', '3', '--clip-length', '8']);
    assert.equal(result.code, 0, result.stderr);
    const lines = fs.readFileSync(marks, 'utf8').trim().split('\n');
    assert.deepEqual(lines.filter((l) => l === 'heard'), ['heard'], 'one recogniser reads the stretch');
    assert.ok(lines.indexOf('encode') < lines.indexOf('heard'), `an encode starts before the hearing ends: ${lines.join(' ')}`);
    const media = path.join(result.dataDir, 'projects', 'stretch', 'media');
    const words = JSON.parse(fs.readFileSync(path.join(media, 'transcript.json'))).words;
    assert.equal(words.filter((w) => w.text === 'consider').length, 2, 'each round heard');
    const clips = result.events.find((e) => e.type === 'done').clips;
    assert.equal(clips.length, 3);
    for (const clip of clips) {
      for (const bound of [clip.startSec, clip.endSec]) {
        const cut = words.find((w) => w.start + 0.02 < bound && bound < w.end - 0.02);
        assert.equal(cut, undefined, `clip ${clip.index} bound ${bound} cuts "${cut?.text}"`);
      }
    }
  });

  test('on two cores, an encode and a face search take turns while speech is heard', () => {
    // A landscape picture: each clip's faces are looked for. The recogniser and one encode fill the two
    // cores: while it runs, the searches take turns with the encodes.
    const src = path.join(TMP, 'two-core.mp4');
    makeSpeechVideo(src, 2);
    const marks = path.join(TMP, 'two-core.log');
    const ffmpeg = realProgram('ffmpeg');
    const result = runShimmed('two-core', '0,1', {
      pocketsphinx_continuous: markingRecogniser(marks, 'hearing start', 'hearing end'),
      ffmpeg: `#!/bin/sh
case "$*" in *libx264*) kind=encode;; *showinfo*) exec '${ffmpeg}' "$@";; *format=gray*) kind=faces;; *) exec '${ffmpeg}' "$@";; esac
echo "$kind start" >> '${marks}'
'${ffmpeg}' "$@"
code=$?
echo "$kind end" >> '${marks}'
exit $code
`,
    }, ['--source', src, '--project', 'two', '--clips', '3', '--clip-length', '8']);
    assert.equal(result.code, 0, result.stderr);
    const lines = fs.readFileSync(marks, 'utf8').trim().split('\n');
    const running = { encode: 0, faces: 0, hearing: 0 };
    for (const line of lines) {
      const [kind, at] = line.split(' ');
      if (at === 'start' && kind !== 'hearing' && running.hearing > 0) {
        assert.equal(running[kind === 'encode' ? 'faces' : 'encode'], 0, `${line} beside another while speech is heard: ${lines.join(', ')}`);
      }
      running[kind] += at === 'start' ? 1 : -1;
    }
    assert.ok(lines.includes('hearing start'), lines.join(', '));
    assert.equal(lines.filter((l) => l === 'encode start').length, 3, lines.join(', '));
    assert.ok(lines.includes('faces start'), lines.join(', '));
    const clips = result.events.find((e) => e.type === 'done').clips;
    assert.equal(clips.length, 3);
  });

  test('a language the installed recognisers cannot read gives no words and one notice', () => {
    const src = path.join(TMP, 'speech.mp4');
    const run = runPipeline(['--source', src, '--project', 'french', '--clips', '1', '--clip-length', '10', '--language', 'fr'], dataDir);
    assert.equal(run.code, 0, run.stderr);
    const notices = run.events.filter((e) => e.type === 'notice' && /speech/.test(e.code));
    assert.deepEqual(notices, [{ type: 'notice', code: 'speech_unavailable', language: 'fr' }]);
    assert.equal(run.events.find((e) => e.type === 'done').stats.words, 0);
  });
});

describe('speech the recogniser cannot read', { skip: !haveRecogniser && 'pocketsphinx or its test recordings are not installed' }, () => {
  test('gives no words, no captions and no title from them, in every mode; the job says speech was not read, and music or noise no speech', () => {
    // The recordings played backwards: a voice, pauses and phrases like speech, in no language it knows.
    const backwards = path.join(TMP, 'backwards.mp4');
    makeSpeechVideo(backwards, 2, '640x360', { reversed: true });
    // Music (two notes that rise and fall over a hiss) and a loud rushing noise, 30 s each.
    const sounds = {
      music: 'sine=f=220:d=30,volume=\'0.5+0.4*sin(3*t)\':eval=frame[a];sine=f=330:d=30,volume=\'0.5+0.4*cos(5*t)\':eval=frame[b];anoisesrc=d=30:c=white:a=0.05[c];[a][b][c]amix=inputs=3',
      noise: 'anoisesrc=d=30:c=pink:a=0.3,volume=\'0.6+0.4*sin(2*t)\':eval=frame',
    };
    const made = { backwards };
    for (const [name, graph] of Object.entries(sounds)) {
      made[name] = path.join(TMP, `${name}.mp4`);
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=30', '-filter_complex', `${graph}[s]`,
        '-map', '0:v', '-map', '[s]', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', made[name]]);
    }
    assertNoWords(made, [
      ['backwards', 'clips, language not given', ['--clips', '2', '--clip-length', '10'], 'speech_unread'],
      ['backwards', 'clips, English asked', ['--clips', '1', '--clip-length', '10', '--language', 'en'], 'speech_unread'],
      ['backwards', 'clean-up', ['--cleanup'], 'speech_unread'],
      ['backwards', 'clips on a prompt', ['--clips', '1', '--clip-length', '10', '--prompt', 'the best part'], 'speech_unread'],
      ['music', 'clips', ['--clips', '1', '--clip-length', '10'], 'no_speech'],
      ['music', 'clean-up', ['--cleanup'], 'no_speech'],
      ['noise', 'clips', ['--clips', '1', '--clip-length', '10'], 'no_speech'],
    ]);
  });

  test('speech in French, German or Spanish gets no English words either', { skip: !haveSynthesiser && 'espeak-ng is not installed' }, () => {
    // A speech synthesiser reads the same paragraph in each language, about 20 s over a test picture.
    const made = {};
    for (const [name, voice, text] of FOREIGN) {
      made[name] = path.join(TMP, `${name}.mp4`);
      const wav = path.join(TMP, `${name}.wav`);
      execFileSync('espeak-ng', ['-v', voice, '-w', wav, text]);
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=30', '-i', wav, '-map', '0:v', '-map', '1:a',
        '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', made[name]]);
    }
    assertNoWords(made, [
      ...FOREIGN.map(([name]) => [name, 'clips, language not given', ['--clips', '1', '--clip-length', '10'], 'speech_unread']),
      ['french', 'clean-up', ['--cleanup'], 'speech_unread'],
    ]);
  });

  test('speech read unsure between its vowels stays unread, whatever the words said in a voice make of it', () => {
    // Twelve syllables, each heard as a word the recogniser is half sure of, and between two of them a
    // hiss (a consonant) heard as two words it is nearly sure are wrong: speech it cannot read, read as
    // telephone Italian is. Leaving the hissed words out would make it sure enough of the rest.
    const syllables = Array.from({ length: 12 }, (_, k) => ({ from: 140, to: 115, dur: 0.22, vowel: 'aeo'[k % 3], gap: k === 5 ? 0.4 : 0.1 }));
    const samples = voiceSamples(syllables);
    const offsetSec = 50;
    const heard = [];
    let at = 0.2;
    for (const { dur, gap } of syllables) {
      heard.push({ word: { start: offsetSec + at, end: offsetSec + at + dur, text: 'what' }, confidence: 0.5 });
      if (gap > 0.3) {
        const hiss = Math.round((at + dur + 0.125) * SPEECH_RATE);
        let seed = 17;
        for (let i = 0; i < 0.15 * SPEECH_RATE; i++) samples[hiss + i] = ((seed = (seed * 1103515245 + 12345) % 2147483648) % 6000) - 3000;
        for (const from of [0.125, 0.2]) heard.push({ word: { start: offsetSec + at + dur + from, end: offsetSec + at + dur + from + 0.075, text: 'it' }, confidence: 0.05 });
      }
      at += dur + gap;
    }
    assert.deepEqual(partReading(heard, { samples, offsetSec }), { words: [], unread: true });
    // The same speech read as surely between its vowels keeps its words said in a voice.
    const sure = heard.map((h) => ({ ...h, confidence: 0.5 }));
    assert.deepEqual(partReading(sure, { samples, offsetSec }).words.map((w) => w.text), Array(12).fill('what'));
  });
});

describe('sounds that are not speech', { skip: !haveRecogniser && 'pocketsphinx or its test recordings are not installed' }, () => {
  test('clicks, beeps and typing get no words, no captions and no title from them; the job says it heard no speech', () => {
    // 30 s each over faint room noise (of a fixed seed): a click every half second; beeps of 120 ms at 1 kHz;
    // a keyboard's taps, some 7 a second, unevenly.
    const sounds = {
      clicks: "anoisesrc=d=30:c=white:a=0.005:seed=11[n];aevalsrc='if(lt(mod(t,0.5),0.002),0.9,0)':d=30:s=48000[c];[n][c]amix=inputs=2:normalize=0",
      beeps: "anoisesrc=d=30:c=pink:a=0.01:seed=12[n];sine=f=1000:d=30,volume='if(lt(mod(t,0.7),0.12),0.5,0)':eval=frame[c];[n][c]amix=inputs=2:normalize=0",
      typing: "anoisesrc=d=30:c=pink:a=0.005:seed=14[n];anoisesrc=d=30:c=white:a=0.8:seed=15,volume='exp(-250*mod(t+0.03*sin(7*t),0.13+0.05*sin(3*t)))':eval=frame,highpass=f=1000[c];[n][c]amix=inputs=2:normalize=0",
    };
    const made = {};
    for (const [name, graph] of Object.entries(sounds)) {
      made[name] = path.join(TMP, `${name}.mp4`);
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=30', '-filter_complex', `${graph}[s]`,
        '-map', '0:v', '-map', '[s]', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', made[name]]);
    }
    assertNoWords(made, [
      ['clicks', 'clips', ['--clips', '2', '--clip-length', '10'], 'no_speech'],
      ['clicks', 'clean-up', ['--cleanup'], 'no_speech'],
      ['beeps', 'clips', ['--clips', '1', '--clip-length', '10'], 'no_speech'],
      ['typing', 'clips', ['--clips', '1', '--clip-length', '10'], 'no_speech'],
    ]);
  });

  test('a beep at a voice\'s pitch is no voice; a voice reading is one', () => {
    const decode = (args) => {
      const pcm = execFileSync('ffmpeg', ['-v', 'error', ...args, '-ac', '1', '-ar', String(SPEECH_RATE), '-f', 's16le', 'pipe:1'], { maxBuffer: 1 << 26 });
      return new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + pcm.length));
    };
    const voicedSeconds = (samples) => voicedFrames(samples).reduce((a, b) => a + b, 0) / 100;
    // Beeps of 200 ms at 250 Hz and at 120 Hz over soft noise, 20 s.
    for (const hz of [250, 120]) {
      const beeps = decode(['-f', 'lavfi', '-i', `anoisesrc=d=20:c=pink:a=0.01:seed=13[n];sine=f=${hz}:d=20,volume='if(lt(mod(t,0.9),0.2),0.5,0)':eval=frame[c];[n][c]amix=inputs=2:normalize=0`]);
      assert.equal(voicedSeconds(beeps), 0, `${hz} Hz`);
    }
    // The test sentences: a voice for most of the time the reader speaks.
    const read = decode(['-i', SENTENCES[1]]);
    assert.ok(voicedSeconds(read) > 0.4 * (read.length / SPEECH_RATE), `${voicedSeconds(read)} s of ${read.length / SPEECH_RATE} s`);
  });

  test('sung vowels get no words, no captions and no title from them; the job says it heard no speech', () => {
    // Vowels sung to a tune with a singer's vibrato, in phrases of four notes, 13 s.
    const wav = path.join(TMP, 'sung.wav');
    writeWav(wav, sungVowels());
    const made = { sung: path.join(TMP, 'sung.mp4') };
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=14', '-i', wav, '-map', '0:v', '-map', '1:a',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', made.sung]);
    assertNoWords(made, [['sung', 'clips', ['--clips', '1', '--clip-length', '10'], 'no_speech']]);
  });

  test('a voice held for a second and more at a time sings or hums; a reader\'s breaks at its consonants', () => {
    for (const [name, samples, held] of [
      ['sung', sungVowels(), true],
      ['hummed', humming(), true],
      ['syllables a fifth of a second long', voiceSamples(TUNE.map((from, k) => ({ from, to: 0.8 * from, dur: 0.2, vowel: 'aeo'[k % 3], gap: 0.1 }))), false],
      ['the test recordings', sentencesTwice(), false],
    ]) {
      const voice = voicedFrames(samples);
      const seconds = voice.reduce((a, b) => a + b, 0) / 100; // a window every 10 ms
      assert.ok(seconds > 0.4 * (samples.length / SPEECH_RATE), `${name}: ${seconds} s of voice in ${samples.length / SPEECH_RATE} s`);
      assert.equal(heldVoice(voice), held, name);
    }
  });
});

describe('English from a speech synthesiser', { skip: (!haveRecogniser || !haveFlite) && 'pocketsphinx or flite is not installed' }, () => {
  test('keeps its words, the ones said, in the transcript and the captions', () => {
    // flite's US English voice reads the paragraph (about 22 s) over a test picture.
    const src = path.join(TMP, 'synthesised.mp4');
    const wav = path.join(TMP, 'synthesised.wav');
    execFileSync('flite', ['-voice', 'slt', '-t', ENGLISH, '-o', wav]);
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=30', '-i', wav, '-map', '0:v', '-map', '1:a',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', src]);
    const dataDir = path.join(TMP, 'synthesised');
    const run = runPipeline(['--source', src, '--project', 'synthesised', '--clips', '1', '--clip-length', '10'], dataDir);
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(run.events.filter((e) => e.type === 'notice' && /speech/.test(e.code)), []);
    const media = path.join(dataDir, 'projects', 'synthesised', 'media');
    const heard = JSON.parse(fs.readFileSync(path.join(media, 'transcript.json'))).words.map((w) => w.text);
    const landmarks = ['weather', 'winter', 'library', 'evening', 'newspapers', 'summers', 'librarian', 'children', 'chess', 'window', 'money', 'bread'];
    const found = landmarks.filter((w) => heard.includes(w));
    assert.ok(found.length >= 9, `heard: ${heard.join(' ')}`);
    // The clip's captions are words said in its stretch.
    const [clip] = run.events.find((e) => e.type === 'done').clips;
    const captions = JSON.parse(fs.readFileSync(path.join(media, `clip-0${clip.index}.json`))).words.map((w) => w.text);
    const said = new Set(ENGLISH.toLowerCase().match(/[a-z']+/g));
    assert.ok(captions.filter((w) => said.has(w)).length >= 0.7 * captions.length && captions.length >= 10, `captions: ${captions.join(' ')}`);
  });
});

// The paragraph the foreign languages below say, in English.
const ENGLISH =
  'When the weather turned cold last winter, the people of our small town started meeting in the library every evening. They brought soup, old newspapers and stories about the summers they remembered. Nobody planned it, but after a few weeks the librarian began to keep the doors open later, and the children learned to play chess by the window while their parents talked about work, money and the price of bread.';

// The same paragraph in three languages the English recogniser cannot read: [name, espeak-ng voice, text].
const FOREIGN = [
  ['french', 'fr-fr', "Quand le temps est devenu froid l'hiver dernier, les habitants de notre petite ville ont commencé à se retrouver chaque soir à la bibliothèque. Ils apportaient de la soupe, de vieux journaux et des histoires sur les étés dont ils se souvenaient. Personne ne l'avait prévu, mais après quelques semaines la bibliothécaire a laissé les portes ouvertes plus tard."],
  ['german', 'de', 'Als das Wetter im letzten Winter kalt wurde, begannen die Menschen unserer kleinen Stadt, sich jeden Abend in der Bibliothek zu treffen. Sie brachten Suppe, alte Zeitungen und Geschichten über die Sommer mit, an die sie sich erinnerten. Niemand hatte es geplant, aber nach einigen Wochen ließ die Bibliothekarin die Türen länger offen.'],
  ['spanish', 'es', 'Cuando el tiempo se volvió frío el invierno pasado, la gente de nuestro pequeño pueblo empezó a reunirse cada tarde en la biblioteca. Traían sopa, periódicos viejos e historias sobre los veranos que recordaban. Nadie lo había planeado, pero después de unas semanas la bibliotecaria empezó a dejar las puertas abiertas hasta más tarde.'],
];

/**
 * Runs the pipeline on each case [source name, mode, options, notice] of `made` ({name: video}): no words
 * in the transcript or the clips, the notice of that code once ("speech_unread" for speech the recogniser
 * could not read, "no_speech" for none), and titles made from the source's name and times.
 */
function assertNoWords(made, cases) {
  const dataDir = path.join(TMP, 'unreadable');
  for (const [source, mode, args, notice] of cases) {
    const name = `${source}, ${mode}`;
    const project = name.replace(/\W+/g, '-');
    const run = runPipeline(['--source', made[source], '--project', project, ...args], dataDir);
    assert.equal(run.code, 0, run.stderr);
    const media = path.join(dataDir, 'projects', project, 'media');
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(media, 'transcript.json'))).words, [], name);
    assert.deepEqual(run.events.filter((e) => e.type === 'notice' && /speech/.test(e.code)), [{ type: 'notice', code: notice }], name);
    const { clips } = run.events.find((e) => e.type === 'done');
    assert.ok(clips.length >= 1, name);
    for (const clip of clips) {
      const description = JSON.parse(fs.readFileSync(path.join(media, `clip-0${clip.index}.json`)));
      assert.deepEqual(description.words, [], `${name}: clip ${clip.index} has captions`);
      assert.match(clip.title, new RegExp(`^${source} · \\d+:\\d\\d–\\d+:\\d\\d$`), `${name}: the title is made of invented words`);
    }
  }
}

describe('parts of the source heard', () => {
  test('the parts left to hear, and words joined once at the edge of two parts', () => {
    const cases = [
      { covered: [], wanted: [{ start: 5, end: 10 }], missing: [{ start: 5, end: 10 }] },
      { covered: [{ start: 0, end: 6 }, { start: 8, end: 20 }], wanted: [{ start: 5, end: 12 }], missing: [{ start: 6, end: 8 }] },
      { covered: [{ start: 0, end: 6 }, { start: 6.2, end: 20 }], wanted: [{ start: 5, end: 12 }], missing: [] },
      { covered: [{ start: 10, end: 20 }], wanted: [{ start: 0, end: 12 }, { start: 18, end: 30 }], missing: [{ start: 0, end: 10 }, { start: 20, end: 30 }] },
    ];
    for (const { covered, wanted, missing } of cases) assert.deepEqual(missingSpans(covered, wanted), missing, JSON.stringify({ covered, wanted }));
    // The second part (from 9.9 s) is read from a second earlier: "the" is heard again and kept once,
    // "morning", across the edge, goes with the part holding its middle.
    const had = [{ start: 1, end: 1.4, text: 'good' }, { start: 9.2, end: 9.5, text: 'the' }];
    const added = [{ start: 9.2, end: 9.5, text: 'the' }, { start: 9.6, end: 10.3, text: 'morning' }, { start: 11, end: 11.5, text: 'all' }];
    assert.deepEqual(joinWords(had, added, [{ start: 9.9, end: 20 }]).map((w) => w.text), ['good', 'the', 'morning', 'all']);
  });
});

/** The test sentences, a second of silence after each, twice over: 16-bit mono samples. */
function sentencesTwice() {
  const pcm = execFileSync('ffmpeg', ['-v', 'error', ...SENTENCES.flatMap((f) => ['-i', f]), '-filter_complex',
    `${SENTENCES.map((_, k) => `[${k}:a]apad=pad_dur=1[p${k}]`).join(';')};${SENTENCES.map((_, k) => `[p${k}]`).join('')}concat=n=${SENTENCES.length}:v=0:a=1,aloop=loop=1:size=${40 * SPEECH_RATE}`,
    '-ac', '1', '-ar', String(SPEECH_RATE), '-f', 's16le', 'pipe:1'], { maxBuffer: 1 << 28 });
  return new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + pcm.length));
}

const engine = () => findPocketsphinx((name) => spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).stdout.trim() || undefined);

describe('speech split across recognisers', () => {
  test('parts end at the quietest point near their boundary, never inside a sound', () => {
    // 70 s of noise with 0.3-s silences at 22 and 45 s (near the thirds) and 60 s (far from them).
    const samples = new Int16Array(70 * SPEECH_RATE);
    let seed = 1;
    for (let i = 0; i < samples.length; i++) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      samples[i] = (seed % 20000) - 10000;
    }
    for (const at of [22, 45, 60]) samples.fill(0, at * SPEECH_RATE, (at + 0.3) * SPEECH_RATE);
    const parts = splitAtQuietPoints(samples, 3);
    assert.equal(parts.length, 3);
    assert.equal(parts[0].from, 0);
    assert.equal(parts.at(-1).to, samples.length);
    for (let k = 1; k < parts.length; k++) {
      assert.equal(parts[k].from, parts[k - 1].to);
      const cut = parts[k].from / SPEECH_RATE;
      assert.ok([22, 45].some((at) => cut >= at && cut <= at + 0.3), `cut at ${cut} s`);
    }
  });

  test('a recording heard by one recogniser alone comes in pieces cut at quiet points, that tile its span', () => {
    // 40 s of noise with a 0.3-s silence at 14 s, around a span of 38 s (a second of sound more each side).
    const samples = new Int16Array(40 * SPEECH_RATE);
    samples.forEach((_, i) => (samples[i] = i % 7 === 0 ? 9000 : -3000));
    samples.fill(0, 14 * SPEECH_RATE, 14.3 * SPEECH_RATE);
    const span = { start: 101, end: 139 };
    const pieces = piecesOf({ samples, offsetSec: 100 }, span);
    assert.equal(pieces.length, 3);
    assert.equal(pieces[0].start, span.start);
    assert.equal(pieces.at(-1).end, span.end);
    assert.ok(pieces[1].start >= 114 && pieces[1].start <= 114.3, `first cut at ${pieces[1].start} s`);
    for (const [k, piece] of pieces.entries()) {
      if (k > 0) assert.equal(piece.start, pieces[k - 1].end, 'pieces touch');
      assert.equal(piece.offsetSec * SPEECH_RATE, 100 * SPEECH_RATE + (piece.samples.byteOffset - samples.byteOffset) / 2);
    }
    assert.equal(pieces.reduce((sum, p) => sum + p.samples.length, 0), samples.length);
    // Too short to cut: the recording whole.
    const short = piecesOf({ samples: samples.subarray(0, 20 * SPEECH_RATE), offsetSec: 0 }, { start: 1, end: 19 });
    assert.deepEqual(short.map((p) => [p.start, p.end, p.samples.length]), [[1, 19, 20 * SPEECH_RATE]]);
  });

  test('recordings read by several recognisers keep their words and times', { skip: !haveRecogniser && 'pocketsphinx is not installed' }, async () => {
    const samples = sentencesTwice();
    const once = samples.length / 2 / SPEECH_RATE;
    const words = await transcribeWithPocketsphinx({ samples, offsetSec: 100, engine: engine(), runProcess, dir: TMP, parallel: 3 });
    const said = words.filter((w) => w.text === 'consider').map((w) => w.start);
    assert.equal(said.length, 2, JSON.stringify(said));
    assert.ok(said[0] > 100 && said[0] < 100 + 8, `first at ${said[0]}`);
    assert.ok(Math.abs(said[1] - said[0] - once) < 0.3, `second at ${said[1]}, first at ${said[0]}, repeat ${once}`);
    words.forEach((w, i) => i > 0 && assert.ok(w.start >= words[i - 1].start));
  });

  test('one recogniser reads several recordings for one start, each given back on its own timeline', { skip: !haveRecogniser && 'pocketsphinx is not installed' }, async () => {
    const samples = sentencesTwice();
    const half = samples.subarray(0, samples.length / 2);
    // The same sentences at three places of a source, the second and third read first in time order.
    const recordings = [500, 20, 1000].map((offsetSec) => ({ samples: half, offsetSec }));
    const warm = [startRecogniser(engine(), runProcess, TMP), startRecogniser(engine(), runProcess, TMP)];
    const spare = warm[1];
    const given = [];
    let started = 0;
    const words = await hearRecordings({ recordings, engine: engine(), runProcess, dir: TMP, lanes: 1, warm, onRecording: (k, heard) => given.push([k, heard]), onStarted: () => started++ });
    assert.deepEqual(given.map(([k]) => k), [0, 1, 2], 'each recording once, in the order read');
    await new Promise(setImmediate);
    assert.equal(started, 1, 'told once that the recognisers have their sound');
    const alone = await transcribeWithPocketsphinx({ samples: half, offsetSec: 0, engine: engine(), runProcess, dir: TMP, parallel: 1 });
    for (const [k, heard] of given) {
      const { offsetSec } = recordings[k];
      assert.ok(heard.every((w) => w.start >= offsetSec && w.end <= offsetSec + half.length / SPEECH_RATE + 0.01), JSON.stringify(heard));
      // Read after another recording, the words are those of the recording read alone, at the same times.
      const shifted = heard.map((w) => ({ text: w.text, start: Math.round((w.start - offsetSec) * 10) }));
      const same = alone.filter((w) => shifted.some((h) => h.text === w.text && Math.abs(h.start - Math.round(w.start * 10)) <= 1));
      assert.ok(same.length >= 0.8 * alone.length, `${same.length} of ${alone.length} words as read alone: ${JSON.stringify(heard)}`);
    }
    assert.deepEqual(words.map((w) => w.start), [...words.map((w) => w.start)].sort((a, b) => a - b));
    assert.equal(words.length, given.reduce((sum, [, heard]) => sum + heard.length, 0));
    // The second warm recogniser had nothing to read: it was ended, and its pipe removed.
    assert.equal(warm.length, 0);
    assert.equal((await spare.result).signal, 'SIGTERM');
    await spare.closed;
    assert.deepEqual(fs.readdirSync(TMP).filter((f) => f.startsWith('.speech.')), []);
  });

  test('the dictionary of the model\'s own words gives the same words at the same times', { skip: !haveRecogniser && 'pocketsphinx is not installed' }, async () => {
    const whole = engine();
    const dict = knownWordsDictionary(whole, path.join(TMP, 'known-words'));
    assert.ok(dict, 'made from the installed model');
    const lines = fs.readFileSync(dict, 'latin1').split('\n').filter(Boolean);
    assert.ok(lines.length > 50000 && lines.length < fs.readFileSync(whole.dict, 'latin1').split('\n').length, `${lines.length} pronunciations`);
    const samples = sentencesTwice();
    const heard = (e) => transcribeWithPocketsphinx({ samples, offsetSec: 0, engine: e, runProcess, dir: TMP, parallel: 2 });
    const [withWhole, withKnown] = await Promise.all([heard(whole), heard({ ...whole, dict })]);
    assert.ok(withWhole.length > 20, `${withWhole.length} words`);
    assert.deepEqual(withKnown, withWhole);
  });

  test('a recogniser that fails fails the hearing', async () => {
    const fake = path.join(TMP, 'failing-recogniser');
    fs.writeFileSync(fake, '#!/bin/sh\necho "<s> 0.000 0.100 1.000000"\nexit 3\n', { mode: 0o755 });
    const samples = new Int16Array(3 * SPEECH_RATE);
    await assert.rejects(hearRecordings({ recordings: [{ samples, offsetSec: 0 }], engine: { ...engine(), bin: fake }, runProcess, dir: TMP, lanes: 1 }), /pocketsphinx failed \(exit code 3\)/);
  });
});

describe('recordings shared among recognisers', () => {
  const seconds = (sec) => ({ samples: new Int16Array(Math.round(sec * SPEECH_RATE)), offsetSec: 0 });
  for (const [name, lengths, lanes, expected] of [
    ['one long recording split over every lane', [60], 4, [[0], [0], [0], [0]]],
    ['as many recordings as lanes, one each', [30, 30, 30, 30], 4, [[0], [1], [2], [3]]],
    ['more recordings than lanes, dealt in turn', [30, 30, 30, 30], 2, [[0, 2], [1, 3]]],
    ['one lane reads everything in order', [30, 40, 30], 1, [[0, 1, 2]]],
    ['a short recording is not cut', [5, 60], 4, [[0, 1], [1], [1], [1]]],
    ['fewer parts than lanes leave lanes out', [10], 4, [[0]]],
  ]) {
    test(name, () => {
      const plan = planLanes(lengths.map(seconds), lanes);
      assert.deepEqual(plan.map((parts) => parts.map((p) => p.of)), expected);
      for (const [k, sec] of lengths.entries()) {
        const total = plan.flat().filter((p) => p.of === k).reduce((sum, p) => sum + p.samples.length, 0);
        assert.equal(total, Math.round(sec * SPEECH_RATE), `recording ${k} read whole, once`);
      }
    });
  }
});

describe('the dictionary of a language model\'s words', () => {
  /** A binary model as pocketsphinx writes it, with `words` at its end and made-up n-grams before. */
  function trieModel(file, words, { sized = true } = {}) {
    const counts = Buffer.alloc(8);
    counts.writeUInt32LE(words.length, 0);
    counts.writeUInt32LE(5, 4);
    const vocabulary = Buffer.from(words.map((w) => `${w}\0`).join(''), 'latin1');
    const length = Buffer.alloc(4);
    length.writeUInt32LE(vocabulary.length);
    fs.writeFileSync(file, Buffer.concat([Buffer.from('Trie Language Model\x02', 'latin1'), counts, Buffer.alloc(64, 0x5a), ...(sized ? [length] : []), vocabulary]));
  }

  test('keeps the pronunciations of the model\'s words, is made once, and again for another model', () => {
    const dir = path.join(TMP, 'dictionaries');
    const lm = path.join(TMP, 'small.lm.bin');
    const dict = path.join(TMP, 'small.dict');
    trieModel(lm, ['a', 'cat', "cat's", 'sat']);
    fs.writeFileSync(dict, "a AH\na(2) EY\nbat B AE T\ncat K AE T\ncat's K AE T S\ncatalog K AE T AH L AO G\nsat S AE T\nsat(2)\tS AA T\n");
    const made = knownWordsDictionary({ lm, dict }, dir);
    assert.equal(fs.readFileSync(made, 'latin1'), "a AH\na(2) EY\ncat K AE T\ncat's K AE T S\nsat S AE T\nsat(2)\tS AA T\n");
    fs.writeFileSync(made, 'kept\n');
    assert.equal(knownWordsDictionary({ lm, dict }, dir), made, 'the same model: the same file');
    assert.equal(fs.readFileSync(made, 'latin1'), 'kept\n', 'not made again');
    trieModel(lm, ['a', 'bat', 'sat', 'zebra']);
    const remade = knownWordsDictionary({ lm, dict }, dir);
    assert.notEqual(remade, made);
    assert.equal(fs.readFileSync(remade, 'latin1'), 'a AH\na(2) EY\nbat B AE T\nsat S AE T\nsat(2)\tS AA T\n');
    assert.deepEqual(fs.readdirSync(dir), [path.basename(remade)], 'the one made for the former model is removed');
  });

  test('a model it cannot read leaves the whole dictionary in use', () => {
    const dict = path.join(TMP, 'any.dict');
    fs.writeFileSync(dict, 'cat K AE T\n');
    const text = path.join(TMP, 'text.lm');
    fs.writeFileSync(text, '\\data\\\nngram 1=1\n\n\\1-grams:\n-1.0 cat\n\n\\end\\\n');
    const cut = path.join(TMP, 'cut.lm.bin');
    trieModel(cut, ['cat', 'sat']);
    fs.truncateSync(cut, fs.statSync(cut).size - 1); // the last word's end is missing
    const unsized = path.join(TMP, 'unsized.lm.bin');
    trieModel(unsized, ['cat', 'sat'], { sized: false }); // where the words begin is not known
    const none = path.join(TMP, 'none.lm.bin');
    trieModel(none, ['dog']);
    for (const lm of [text, cut, unsized, none, path.join(TMP, 'missing.lm.bin')]) assert.equal(knownWordsDictionary({ lm, dict }, path.join(TMP, 'unread')), undefined, lm);
  });
});

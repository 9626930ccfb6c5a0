// Which kinds of speech keep their words: each kind of sound is heard as a job hears it (parts of at least
// 12 s read by two recognisers, each part's words kept or dropped by the rules of speech.mjs: said in a
// voice, the recogniser sure of them), and the table gives the words kept, their word errors against what
// was said (when known) and the recognisers' CPU time, with the word errors of every word the recognisers
// read (kept or not). English read by people (pocketsphinx's test recordings) and by speech synthesisers
// (flite's five voices, festival's HTS voice when installed, espeak-ng's US voice), over pink noise 24, 18
// and 12 dB below the speech (a noise of fixed seed); French, German and Spanish from espeak-ng; the
// recordings and a synthesised voice played backwards; music; noise; clicks, beeps and typing over faint
// room noise; sung vowels and humming (tests/support/voices.mjs). Where Debian's packages of them are
// installed, people reading other languages and a dog barking: telephone prompts in Italian (a man, at
// 8 and 16 kHz), Canadian French, Mexican Spanish and Russian (asterisk-core-sounds-*-wav and -it-g722), a
// minute of each, and Tux Paint's dog (tuxpaint-stamps-default). `--filter` runs an ffmpeg audio filter
// on each kind's sound before it is heard (a noise reduction in front of the recognisers, say); `--lanes`
// sets the recognisers side by side (a job's: half the cores); `--only` keeps the kinds whose name matches.
//   node bench/speech-kinds.mjs [--filter 'afftdn=tn=1'] [--lanes 4] [--only Italian]
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { runProcess } from '../runtime/pipeline/children.mjs';
import { SPEECH_RATE, findPocketsphinx, hearRecordings, knownWordsDictionary } from '../runtime/pipeline/speech.mjs';
import { humming, sungVowels } from '../tests/support/voices.mjs';
import { DATA, editDistance, readReferences } from './recordings.mjs';

const ENGLISH = 'When the weather turned cold last winter, the people of our small town started meeting in the library every evening. ' +
  'They brought soup, old newspapers and stories about the summers they remembered. Nobody planned it, but after a few weeks the ' +
  'librarian began to keep the doors open later, and the children learned to play chess by the window while their parents talked ' +
  'about work, money and the price of bread.';
const FRENCH = "Quand le temps est devenu froid l'hiver dernier, les habitants de notre petite ville ont commencé à se retrouver chaque soir " +
  'à la bibliothèque. Ils apportaient de la soupe, de vieux journaux et des histoires sur les étés dont ils se souvenaient. Personne ' +
  "ne l'avait prévu, mais après quelques semaines la bibliothécaire a laissé les portes ouvertes plus tard.";
const GERMAN = 'Als das Wetter im letzten Winter kalt wurde, begannen die Menschen unserer kleinen Stadt, sich jeden Abend in der ' +
  'Bibliothek zu treffen. Sie brachten Suppe, alte Zeitungen und Geschichten über die Sommer mit, an die sie sich erinnerten. ' +
  'Niemand hatte es geplant, aber nach einigen Wochen ließ die Bibliothekarin die Türen länger offen.';
const SPANISH = 'Cuando el tiempo se volvió frío el invierno pasado, la gente de nuestro pequeño pueblo empezó a reunirse cada tarde en ' +
  'la biblioteca. Traían sopa, periódicos viejos e historias sobre los veranos que recordaban. Nadie lo había planeado, pero ' +
  'después de unas semanas la bibliotecaria empezó a dejar las puertas abiertas hasta más tarde.';

const words = (text) => text.toLowerCase().replace(/[^a-z' ]+/g, ' ').split(/\s+/).filter(Boolean);

const work = mkdtempSync(join(tmpdir(), 'trovalex-speech-kinds-'));

/** 16-bit mono samples at SPEECH_RATE of what ffmpeg reads with `args`. */
function decode(args) {
  const pcm = execFileSync('ffmpeg', ['-v', 'error', ...args, '-ac', '1', '-ar', String(SPEECH_RATE), '-f', 's16le', 'pipe:1'], { maxBuffer: 1 << 28 });
  return new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + pcm.length));
}

function synthesised(voice, speed, text) {
  const wav = join(work, `${voice}-${speed}.wav`);
  execFileSync('espeak-ng', ['-v', voice, '-s', String(speed), '-w', wav, text]);
  return decode(['-i', wav]);
}

function flite(voice, text) {
  const wav = join(work, `flite-${voice}.wav`);
  execFileSync('flite', ['-voice', voice, '-t', text, '-o', wav]);
  return decode(['-i', wav]);
}

/** festival's US English HTS voice (festvox-us-slt-hts), or undefined when festival or the voice is missing. */
function festival(text) {
  const wav = join(work, 'festival.wav');
  const made = spawnSync('text2wave', ['-eval', '(voice_cmu_us_slt_arctic_hts)', '-o', wav], { input: text });
  return made.status === 0 ? decode(['-i', wav]) : undefined;
}

const filterAt = process.argv.indexOf('--filter');
const FILTER = filterAt > 0 ? process.argv[filterAt + 1] : undefined;
const lanesAt = process.argv.indexOf('--lanes');
const LANES = lanesAt > 0 ? Number(process.argv[lanesAt + 1]) : 2;
const onlyAt = process.argv.indexOf('--only');
const ONLY = onlyAt > 0 ? new RegExp(process.argv[onlyAt + 1], 'i') : undefined;

const SOUNDS = '/usr/share/asterisk/sounds';

/** A minute of a voice's telephone prompts (those of 2 s or more, in name order, 0.6 s apart), or undefined when they are not installed. */
function prompts(voice) {
  const dir = `${SOUNDS}/${voice}`;
  if (!existsSync(dir)) return undefined;
  const kept = [];
  let length = 0;
  for (const name of readdirSync(dir).filter((n) => n.endsWith('.wav') && !/beep|tone|silence/.test(n)).sort()) {
    const samples = decode(['-i', `${dir}/${name}`]);
    if (samples.length < 2 * SPEECH_RATE) continue;
    kept.push(samples, new Int16Array(0.6 * SPEECH_RATE));
    if ((length += samples.length + 0.6 * SPEECH_RATE) >= 60 * SPEECH_RATE) break;
  }
  const track = new Int16Array(Math.max(60 * SPEECH_RATE, length));
  kept.reduce((at, p) => (track.set(p, at), at + p.length), 0);
  return track.subarray(0, 60 * SPEECH_RATE);
}

/** The file's sound when it is installed (`format`: ffmpeg's name of a raw format). */
const installedSound = (file, format) => (existsSync(file) ? decode([...(format ? ['-f', format] : []), '-i', file]) : undefined);

/** Tux Paint's dog barking every 1.6 s for 30 s, or undefined when it is not installed. */
function barks() {
  const dog = installedSound('/usr/share/tuxpaint/stamps/animals/mammals/dogs/dog.ogg');
  if (!dog) return undefined;
  const track = new Int16Array(30 * SPEECH_RATE);
  for (let at = 0; at < track.length; at += 1.6 * SPEECH_RATE) track.set(dog.subarray(0, Math.min(dog.length, track.length - at)), at);
  return track;
}

/** The samples through FILTER (as the recognisers would hear them behind it); the samples themselves without one. */
function filtered(samples) {
  if (!FILTER) return samples;
  const raw = join(work, 'unfiltered.raw');
  writeFileSync(raw, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength));
  return decode(['-f', 's16le', '-ar', String(SPEECH_RATE), '-ac', '1', '-i', raw, '-af', FILTER]);
}

const meanSquare = (s) => s.reduce((sum, x) => sum + x * x, 0) / Math.max(1, s.length);

/** The samples with pink noise added `db` below their mean level. */
function overPinkNoise(samples, db) {
  const noise = decode(['-f', 'lavfi', '-i', `anoisesrc=c=pink:a=0.5:seed=7:r=${SPEECH_RATE}:d=${samples.length / SPEECH_RATE + 1}`]);
  const gain = Math.sqrt(meanSquare(samples) / meanSquare(noise)) * 10 ** (-db / 20);
  return samples.map((x, i) => Math.max(-32768, Math.min(32767, Math.round(x + gain * noise[i]))));
}

const installed = findPocketsphinx((name) => execFileSync('sh', ['-c', `command -v ${name} || true`], { encoding: 'utf8' }).trim() || undefined);
if (!installed) throw new Error('pocketsphinx or its English model is not installed (scripts/setup.sh)');
const known = knownWordsDictionary(installed, work);
const engine = known ? { ...installed, dict: known } : installed;

// Every word line of every recogniser, kept or not: a recogniser's lines in the order it was started (the
// parts of one recording go to the recognisers in order, a part each here).
let lines = [];
const recording = (bin, args, options) => {
  const own = [];
  lines.push(own);
  return runProcess(bin, args, { ...options, onStdoutLine: (line) => (own.push(line), options.onStdoutLine(line)) });
};
const everyWord = () =>
  lines.flat().flatMap((line) => {
    const m = /^(\S+) \d/.exec(line.trim());
    const word = m?.[1].replace(/\(\d+\)$/, '').toLowerCase();
    return word && !/^(<.*>|\[.*\]|\+\+.*\+\+|\(null\))$/.test(word) ? [word] : [];
  });

/** CPU seconds used by this process's children that have ended. */
function childrenCpu() {
  const fields = readFileSync('/proc/self/stat', 'utf8').replace(/^.*\) /, '').split(' ');
  return (Number(fields[13]) + Number(fields[14])) / 100; // cutime, cstime in clock ticks
}

try {
  const references = readReferences();
  const pieces = [];
  const said = [];
  for (const [name, reference] of references) {
    pieces.push(decode(['-i', join(DATA, `${name}.wav`)]), new Int16Array(SPEECH_RATE)); // a second of quiet after each
    said.push(...reference);
  }
  const peopleSamples = new Int16Array(pieces.reduce((sum, p) => sum + p.length, 0));
  pieces.reduce((at, p) => (peopleSamples.set(p, at), at + p.length), 0);
  const english = words(ENGLISH);
  const slt = flite('slt', ENGLISH);
  const kinds = [
    ['English read by people (pocketsphinx-testdata, 5 recordings)', peopleSamples, said],
    ['the same, pink noise 24 dB below', overPinkNoise(peopleSamples, 24), said],
    ['the same, pink noise 18 dB below', overPinkNoise(peopleSamples, 18), said],
    ['the same, pink noise 12 dB below', overPinkNoise(peopleSamples, 12), said],
    ...['slt', 'rms', 'awb', 'kal16', 'kal'].map((voice) => [`synthesised English, flite ${voice}`, voice === 'slt' ? slt : flite(voice, ENGLISH), english]),
    ['synthesised English, festival us-slt-hts', festival(ENGLISH), english],
    ['synthesised English, espeak-ng en-us 160 wpm', synthesised('en-us', 160, ENGLISH), english],
    ['synthesised English (flite slt), pink noise 24 dB below', overPinkNoise(slt, 24), english],
    ['synthesised English (flite slt), pink noise 18 dB below', overPinkNoise(slt, 18), english],
    ['synthesised English (flite slt), pink noise 12 dB below', overPinkNoise(slt, 12), english],
    ['synthesised French (espeak-ng)', synthesised('fr-fr', 175, FRENCH), undefined],
    ['synthesised German (espeak-ng)', synthesised('de', 175, GERMAN), undefined],
    ['synthesised Spanish (espeak-ng)', synthesised('es', 175, SPANISH), undefined],
    ['English read by people, backwards', peopleSamples.slice().reverse(), undefined],
    ['synthesised English (flite slt), backwards', slt.slice().reverse(), undefined],
    ['music', decode(['-f', 'lavfi', '-i', "sine=f=220:d=30,volume='0.5+0.4*sin(3*t)':eval=frame[a];sine=f=330:d=30,volume='0.5+0.4*cos(5*t)':eval=frame[b];anoisesrc=d=30:c=white:a=0.05[c];[a][b][c]amix=inputs=3"]), undefined],
    ['noise', decode(['-f', 'lavfi', '-i', "anoisesrc=d=30:c=pink:a=0.3,volume='0.6+0.4*sin(2*t)':eval=frame"]), undefined],
    ['a click every half second', decode(['-f', 'lavfi', '-i', "anoisesrc=d=30:c=white:a=0.005:seed=11[n];aevalsrc='if(lt(mod(t,0.5),0.002),0.9,0)':d=30:s=48000[c];[n][c]amix=inputs=2:normalize=0"]), undefined],
    ['beeps (120 ms at 1 kHz)', decode(['-f', 'lavfi', '-i', "anoisesrc=d=30:c=pink:a=0.01:seed=12[n];sine=f=1000:d=30,volume='if(lt(mod(t,0.7),0.12),0.5,0)':eval=frame[c];[n][c]amix=inputs=2:normalize=0"]), undefined],
    ['typing', decode(['-f', 'lavfi', '-i', "anoisesrc=d=30:c=pink:a=0.005:seed=14[n];anoisesrc=d=30:c=white:a=0.8:seed=15,volume='exp(-250*mod(t+0.03*sin(7*t),0.13+0.05*sin(3*t)))':eval=frame,highpass=f=1000[c];[n][c]amix=inputs=2:normalize=0"]), undefined],
    ['sung vowels', sungVowels(), undefined],
    ['humming', humming(), undefined],
    ['Italian read by a man, telephone prompts at 8 kHz', installedSound(`${SOUNDS}/it_IT_m_Carlo/demo-instruct.wav`), undefined],
    ['Italian read by a man, telephone prompts at 16 kHz', installedSound(`${SOUNDS}/it_IT_m_Carlo/demo-instruct.g722`, 'g722'), undefined],
    ['Italian read by a woman, telephone prompts', prompts('it_IT_f_Menardi'), undefined],
    ['French read by a woman, telephone prompts', prompts('fr_CA_f_June'), undefined],
    ['Spanish read by a woman, telephone prompts', prompts('es_MX_f_Allison'), undefined],
    ['Russian read by a woman, telephone prompts', prompts('ru_RU_f_IvrvoiceRU'), undefined],
    ['English read by a woman, telephone prompts', prompts('en_US_f_Allison'), undefined],
    ['a dog barking (Tux Paint)', barks(), undefined],
  ];
  if (FILTER) console.log(`every kind's sound through \`${FILTER}\` first`);
  console.log(`${LANES} recogniser(s) side by side`);
  console.log('| speech | seconds | words kept | parts: speech not read / all | word errors | every word read: errors | recognisers\' CPU-s |');
  console.log('|---|---|---|---|---|---|---|');
  const errors = (reference, text) =>
    reference ? `${((100 * editDistance(reference, text)) / reference.length).toFixed(0)} % (${editDistance(reference, text)}/${reference.length})` : '–';
  for (const [name, unfiltered, reference] of kinds) {
    if (!unfiltered || (ONLY && !ONLY.test(name))) continue; // festival, its voice or the recording is not installed
    const samples = filtered(unfiltered);
    lines = [];
    const cpu = childrenCpu();
    let parts = 0;
    let unread = 0;
    const heard = await hearRecordings({
      recordings: [{ samples, offsetSec: 0 }], engine, runProcess: recording, dir: work, lanes: LANES, onProgress: () => parts++, onUnread: () => unread++,
    });
    const used = childrenCpu() - cpu;
    const text = heard.map((w) => w.text.toLowerCase());
    console.log(`| ${name} | ${(samples.length / SPEECH_RATE).toFixed(0)} | ${heard.length} | ${unread} / ${parts} | ${errors(reference, text)} | ${errors(reference, everyWord())} | ${used.toFixed(1)} |`);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

// Voices made without a recording, for the speech tests and benches: notes of a voice's harmonics shaped
// by a vowel's formants, sung, hummed or cut short as syllables.
import fs from 'node:fs';

import { SPEECH_RATE } from '../../runtime/pipeline/speech.mjs';

// The first three formants of a few vowels, and of a hum (a nasal murmur), in Hz.
const FORMANTS = { a: [730, 1090, 2440], e: [530, 1840, 2480], o: [570, 840, 2410], m: [250, 1100, 2300] };

/**
 * A voice as 16-bit mono samples at SPEECH_RATE: each note ({from, to, dur, vowel, gap}) a train of a
 * voice's harmonics whose pitch goes from `from` to `to` Hz over its `dur` seconds, `vibrato` (a share of
 * the pitch, 5.5 times a second) from a fifth of a second in, through the vowel's formants, then `gap`
 * seconds of quiet; a fifth of a second of quiet before and after, all over faint room noise.
 */
export function voiceSamples(notes, { vibrato = 0 } = {}) {
  const samples = new Int16Array(Math.round(notes.reduce((sum, n) => sum + n.dur + (n.gap ?? 0), 0.4) * SPEECH_RATE));
  let at = Math.round(0.2 * SPEECH_RATE);
  let phase = 0;
  for (const { from, to = from, dur, vowel, gap = 0 } of notes) {
    const widths = vowel === 'm' ? [60, 400, 500] : [80, 90, 120];
    const length = Math.round(dur * SPEECH_RATE);
    let gains = [];
    for (let i = 0; i < length; i++) {
      const t = i / SPEECH_RATE;
      const pitch = (from + ((to - from) * i) / length) * (1 + vibrato * Math.min(1, t / 0.2) * Math.sin(2 * Math.PI * 5.5 * t));
      phase += (2 * Math.PI * pitch) / SPEECH_RATE;
      // Each harmonic's level through the formants, worked out again every 5 ms as the pitch moves.
      if (i % 80 === 0) {
        gains = [];
        for (let f = pitch; f < 7000; f += pitch) gains.push(FORMANTS[vowel].reduce((gain, F, j) => (gain * F * F) / Math.hypot(F * F - f * f, widths[j] * f), 1) / (gains.length + 1));
      }
      let value = 0;
      for (let k = 0; k < gains.length; k++) value += gains[k] * Math.sin((k + 1) * phase);
      samples[at + i] = Math.round(Math.max(-1, Math.min(1, 0.05 * value * Math.min(1, t / 0.04, (dur - t) / 0.06))) * 32767);
    }
    at += length + Math.round(gap * SPEECH_RATE);
  }
  let seed = 3;
  for (let i = 0; i < samples.length; i++) samples[i] += ((seed = (seed * 1103515245 + 12345) % 2147483648) % 61) - 30;
  return samples;
}

/** A tune of 16 notes (Hz), the same for the sung and the hummed sound. */
export const TUNE = [220, 247, 277, 294, 330, 294, 277, 247, 220, 196, 220, 247, 294, 330, 370, 330];

/** 16-bit mono samples at SPEECH_RATE as a WAV file. */
export function writeWav(file, samples) {
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + samples.byteLength, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(SPEECH_RATE, 24);
  head.writeUInt32LE(2 * SPEECH_RATE, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(samples.byteLength, 40);
  fs.writeFileSync(file, Buffer.concat([head, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength)]));
}

/** Vowels sung to TUNE with a singer's vibrato, in phrases of four notes: 13 s. */
export const sungVowels = () =>
  voiceSamples(TUNE.map((from, k) => ({ from, dur: 0.7, vowel: 'aeoaoeaaoeoaeaoa'[k], gap: k % 4 === 3 ? 0.4 : 0 })), { vibrato: 0.015 });

/** TUNE hummed an octave lower or so, in phrases of five notes: 11 s. */
export const humming = () => voiceSamples(TUNE.map((from, k) => ({ from: 0.55 * from, dur: 0.6, vowel: 'm', gap: k % 5 === 4 ? 0.5 : 0 })), { vibrato: 0.008 });

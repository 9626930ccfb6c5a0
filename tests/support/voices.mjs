// Voices made without a recording, for the speech tests and benches: notes of a voice's harmonics shaped
// by a vowel's formants.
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

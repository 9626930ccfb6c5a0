// Names the font of every run of text that the event's own font has no letters for (Arabic, Hebrew, CJK,
// Devanagari, emoji… in a Latin caption style): {\fn<script font>} before the run and {\fn<its font>}
// after it. Left to themselves, subtitle renderers draw such characters with whatever fallback font they
// find (the page's renderer with its one fallback family, ffmpeg's libass with a system font), so the
// preview and the export would differ; named, both draw them with the same shipped file.
import { SCRIPT_FONTS } from '../captions/fonts.js';

const normal = (name) => String(name ?? '').trim().replace(/^@/, '').toLowerCase();

// The script font a character asks for (its family), null for the event's own font, or 'common' (spaces,
// digits, punctuation: they go with the letters around them), 'mark' (combining marks, joiners, variation
// selectors: they go with the character before).
const MARK = /[\p{M}\u200c\u200d\ufe00-\ufe0f\u{e0020}-\u{e007f}]/u;
const COMMON = /\p{sc=Common}/u;
function need(ch) {
  if (MARK.test(ch)) return 'mark';
  for (const font of SCRIPT_FONTS) if (font.test(ch)) return font.family;
  return COMMON.test(ch) ? 'common' : null;
}

// The text of an event part split into [text, family or null] runs. A run of common characters between
// two runs of one script font belongs to it (the space between two Arabic words), otherwise to the
// event's font; `carry` is the script font of the text just before (for marks at the start).
function runs(text, carry) {
  // Escapes of the subtitle format (\N, \n, \h) stay whole and count as common characters.
  const tokens = text.match(/\\.|[\s\S]/gu) ?? [];
  const needs = tokens.map((t) => (t.length > 1 && t[0] === '\\' ? 'common' : need(t)));
  let prev = carry;
  for (let i = 0; i < needs.length; i += 1) {
    if (needs[i] === 'mark') needs[i] = prev === undefined || prev === 'common' ? null : prev;
    if (needs[i] !== 'common') prev = needs[i];
  }
  for (let i = 0; i < needs.length; i += 1) {
    if (needs[i] !== 'common') continue;
    let j = i;
    while (j < needs.length && needs[j] === 'common') j += 1;
    const before = i > 0 ? needs[i - 1] : null;
    const after = j < needs.length ? needs[j] : null;
    const family = before && before === after ? before : null;
    for (let k = i; k < j; k += 1) needs[k] = family;
    i = j - 1;
  }
  const out = [];
  tokens.forEach((t, i) => {
    const last = out[out.length - 1];
    if (last && last[1] === needs[i]) last[0] += t;
    else out.push([t, needs[i]]);
  });
  return out;
}

// One event's text with its script runs named. styleFont: the font of the event's style; fonts: style
// name → font (for \r<style>).
function eventText(text, styleFont, fonts) {
  let font = styleFont;
  let drawing = false;
  let carry;
  let out = '';
  for (const part of text.match(/\{[^}]*\}?|[^{]+/g) ?? []) {
    if (part.startsWith('{')) {
      out += part;
      for (const tag of part.matchAll(/\\(fn|r|p)([^\\}]*)/g)) {
        if (tag[1] === 'fn') font = tag[2].trim() || styleFont;
        else if (tag[1] === 'r') font = fonts.get(tag[2].trim()) ?? styleFont;
        else if (/^\d+$/.test(tag[2].trim())) drawing = Number(tag[2]) > 0;
      }
      continue;
    }
    if (drawing) {
      out += part;
      continue;
    }
    for (const [run, family] of runs(part, carry)) {
      carry = family;
      if (!family || normal(family) === normal(font)) out += run;
      else out += `{\\fn${family}}${run}{\\fn${font}}`;
    }
  }
  return out;
}

// The whole track with the script runs of its Dialogue events named.
export function withScriptFonts(text) {
  const fonts = new Map();
  let section = '';
  let styleFormat = null;
  let eventFormat = null;
  return String(text ?? '')
    .split('\n')
    .map((line) => {
      const sectionHead = /^\s*\[(.*)\]\s*$/.exec(line);
      if (sectionHead) {
        section = sectionHead[1].toLowerCase();
        return line;
      }
      const format = /^\s*Format\s*:(.*)$/i.exec(line);
      if (format) {
        const fields = format[1].split(',').map((f) => f.trim().toLowerCase());
        if (section.includes('styles')) styleFormat = fields;
        else if (section === 'events') eventFormat = fields;
        return line;
      }
      const style = /^\s*Style\s*:(.*)$/i.exec(line);
      if (style && section.includes('styles')) {
        const fields = style[1].split(',');
        const at = (name, fallback) => ((styleFormat ?? []).includes(name) ? styleFormat.indexOf(name) : fallback);
        fonts.set(String(fields[at('name', 0)]).trim(), String(fields[at('fontname', 1)] ?? '').trim());
        return line;
      }
      const event = /^(\s*Dialogue\s*:)(.*)$/i.exec(line);
      if (!event || section !== 'events') return line;
      const count = eventFormat ? eventFormat.length : 10;
      const styleAt = eventFormat ? Math.max(0, eventFormat.indexOf('style')) : 3;
      const fields = event[2].split(',');
      if (fields.length < count) return line;
      const head = fields.slice(0, count - 1);
      const body = fields.slice(count - 1).join(',');
      const styleFont = fonts.get(String(head[styleAt]).trim()) ?? fonts.get('Default') ?? '';
      return `${event[1]}${head.join(',')},${eventText(body, styleFont, fonts)}`;
    })
    .join('\n');
}

// Writing caption cues and the draft's titles as an ASS subtitle document: the script header, the
// "Caption" and "Title" styles, and the events of every cue line, band, cursor and title.
import { textWidth } from './measure.js';
import { withoutSpaces } from './styles.js';

// --- Formats -------------------------------------------------------------------------------------------

// h:mm:ss.cc, hundredths rounded down, negative times as 0.
export function assTime(seconds) {
  const cs = Math.max(0, Math.floor(Math.round((Number(seconds) || 0) * 1e6) / 1e4));
  const h = Math.floor(cs / 360000);
  const m = Math.floor((cs % 360000) / 6000);
  const s = Math.floor((cs % 6000) / 100);
  const c = cs % 100;
  const two = (v) => String(v).padStart(2, '0');
  return `${h}:${two(m)}:${two(s)}.${two(c)}`;
}

// "#RRGGBB" → "&H00BBGGRR&" (the form of colour override tags).
export function assColor(hex) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(String(hex ?? ''));
  if (!m) return '&H00FFFFFF&';
  return `&H00${m[3]}${m[2]}${m[1]}&`.toUpperCase();
}
// The same colour as a style field: "&H00BBGGRR".
const styleColor = (tagColor) => tagColor.slice(0, -1);

// Text put into an event: no backslashes or braces (they would be read as tags), line breaks as spaces.
export function assText(text) {
  return String(text ?? '')
    .replace(/[\\{}]/g, '')
    .replace(/\r\n|[\r\n\u2028\u2029]/g, ' ');
}

const WHITE = '&H00FFFFFF&';
const BLACK = '&H00000000&';
const DARK_TEXT = '&H00101010&';
const BAND_DARK = '&H00141414&';

// A rounded rectangle as ASS drawing commands, its top-left corner at 0,0.
export function roundedRect(w, h, r) {
  const W = Math.max(1, Math.round(w));
  const H = Math.max(1, Math.round(h));
  const R = Math.max(0, Math.min(Math.round(r), Math.floor(W / 2), Math.floor(H / 2)));
  if (!R) return `m 0 0 l ${W} 0 l ${W} ${H} l 0 ${H}`;
  const k = Math.round(R * 0.448);
  return [
    `m ${R} 0`,
    `l ${W - R} 0`,
    `b ${W - k} 0 ${W} ${k} ${W} ${R}`,
    `l ${W} ${H - R}`,
    `b ${W} ${H - k} ${W - k} ${H} ${W - R} ${H}`,
    `l ${R} ${H}`,
    `b ${k} ${H} 0 ${H - k} 0 ${H - R}`,
    `l 0 ${R}`,
    `b 0 ${k} ${k} 0 ${R} 0`,
  ].join(' ');
}

const dialogue = (layer, start, end, style, text) =>
  `Dialogue: ${layer},${assTime(start)},${assTime(end)},${style},,0,0,0,,${text}`;

// Seconds of an event's written start, as the renderer reads it back (hundredths rounded down).
const writtenStart = (t) => Math.max(0, Math.floor(Math.round(t * 1e6) / 1e4) / 100);
const ms = (seconds) => Math.round(seconds * 1000);

// --- Lines and sizes -------------------------------------------------------------------------------------

// The words of a cue spread on lines: by the words per line that applies, two lines for the two-line
// style, else one line. Each line but the last takes the rounded-up share; empty lines are not kept.
export function cueLines(words, { wordsPerLine = null, lines = 1 } = {}, style = {}) {
  let count = 1;
  if (wordsPerLine && words.length > wordsPerLine) count = Math.min(lines, Math.ceil(words.length / wordsPerLine));
  else if (style.twoLine && words.length > 2) count = 2;
  const per = Math.ceil(words.length / count);
  const out = [];
  for (let i = 0; i < count; i += 1) {
    const part = i === count - 1 ? words.slice(i * per) : words.slice(i * per, (i + 1) * per);
    if (part.length) out.push(part);
  }
  return out;
}

const shownWord = (w, style) => (style.upper ? w.text.toUpperCase() : w.text);

// The text of a line as drawn, for measuring.
function lineText(words, style, spaced, first) {
  const joined = words.map((w) => shownWord(w, style)).join(spaced ? ' ' : '');
  return first && style.prefix ? style.prefix + joined : joined;
}

// The caption size: the style's size for the aspect and language, lowered step by step until every line of
// every cue fits in the frame width less 160 pixels; a text height of the look fixes it instead.
export function captionSize({ style, frame, languageFactor = 1, font, lineSets = [], spaced = true, textHeight }) {
  const size = Math.round((style.size * frame.baseSize * languageFactor) / 84);
  if (Number.isFinite(textHeight) && textHeight > 0) return Math.round(textHeight);
  const steps = [size, Math.round(size * 0.9), Math.round(size * 0.81), Math.round(size * 0.71), 60].filter((v) => v >= 40);
  if (!steps.length) return size;
  const room = frame.width - 160;
  for (const candidate of steps) {
    const fitsAll = lineSets.every((lines) =>
      lines.every((line, i) => textWidth(lineText(line, style, spaced, i === 0), font, candidate) <= room),
    );
    if (fitsAll) return candidate;
  }
  return steps[steps.length - 1];
}

// --- Placement -----------------------------------------------------------------------------------------

// Where caption lines sit: at the bottom (the aspect's bottom margin), at the top (a tenth of the frame
// height), or at the look's position; x is the frame's centre or the look's.
export function captionPlacement(look, frame, layout = {}) {
  const l = look && typeof look === 'object' ? look : {};
  const place = { top: false, topMargin: null, bottomMargin: frame.marginV, centerX: null };
  if (l.position === 'top' || layout.place === 'top') {
    place.top = true;
    place.topMargin = Number.isFinite(layout.topMargin) ? layout.topMargin : Math.round(frame.height / 10);
  } else if (l.position === 'center') place.bottomMargin = Math.round(frame.height * 0.45);
  else if (l.position === 'lower_third') place.bottomMargin = Math.round(frame.height * 0.33);
  if (Number.isFinite(layout.bottomMargin)) place.bottomMargin = layout.bottomMargin;
  if (Number.isFinite(l.y) && !place.top) place.bottomMargin = Math.round(frame.height * (1 - l.y));
  if (Number.isFinite(l.x)) place.centerX = frame.width * l.x;
  if (Number.isFinite(layout.centerX)) place.centerX = layout.centerX;
  return place;
}

function lineX(place, frame, width) {
  if (place.centerX === null) return Math.round(frame.width / 2);
  const lo = 40 + width / 2;
  const hi = frame.width - 40 - width / 2;
  return Math.round(lo > hi ? frame.width / 2 : Math.min(hi, Math.max(lo, place.centerX)));
}

// y of each line's bottom (the lines are anchored bottom-centre).
function lineYs(count, sizes, place, frame) {
  const ys = new Array(count);
  if (place.top) {
    let y = place.topMargin + Math.round(sizes[0] * 1.1);
    for (let i = 0; i < count; i += 1) {
      if (i > 0) y += sizes[i];
      ys[i] = y;
    }
  } else {
    let y = frame.height - place.bottomMargin;
    for (let i = count - 1; i >= 0; i -= 1) {
      if (i < count - 1) y -= sizes[i + 1];
      ys[i] = y;
    }
  }
  return ys;
}

// --- Styles ----------------------------------------------------------------------------------------------

const STYLE_FORMAT =
  'Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, ' +
  'Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, ' +
  'MarginV, Encoding';
const EVENT_FORMAT = 'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text';

const boldItalic = (style) => (style.italic ? '0,-1' : '-1,0');
export const titleSizeOf = (frame) => Math.round(frame.width * 0.07);

function captionStyleLine({ font, size, text, style, place }) {
  const colour = styleColor(text);
  const alignment = place.top ? `8,80,80,${place.topMargin}` : `2,80,80,${place.bottomMargin}`;
  return (
    `Style: Caption,${font},${size},${colour},${colour},&H00000000,&H64000000,${boldItalic(style)},0,0,100,100,0,0,1,` +
    `${style.outline},${style.shadow},${alignment},1`
  );
}

function titleStyleLine({ font, frame, style }) {
  const size = titleSizeOf(frame);
  const outline = Math.max(3, Math.round(size * 0.08));
  return (
    `Style: Title,${font},${size},&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,${boldItalic(style)},0,0,100,100,0,0,1,` +
    `${outline},0,5,60,60,0,1`
  );
}

// --- Caption events ------------------------------------------------------------------------------------

function entryKind(style, settings) {
  const wanted = settings?.entry;
  const kind = typeof wanted === 'string' && wanted !== 'auto' ? wanted : style.entry;
  return kind === 'scale' ? 'pop' : kind;
}

function entryTags(kind, style, fadeOut) {
  if (kind === 'pop') {
    const p = style.startScale ?? 85;
    return `\\fscx${p}\\fscy${p}\\t(0,${style.fade},\\fscx100\\fscy100)\\fad(0,${fadeOut})`;
  }
  if (kind === 'blur') return `\\blur${Math.min(4, style.blur ?? 4)}\\t(0,${style.fade},\\blur0)\\fad(0,${fadeOut})`;
  if (kind === 'none') return '';
  return `\\fad(0,${fadeOut})`;
}

// The tags of one word, which set every value a word of this style may change, so that no earlier
// word's state carries over.
function wordTags(w, ctx) {
  const { style, highlight, colours } = ctx;
  const keyword = ctx.isKeyword(w);
  const base = keyword && !style.glow ? colours.accent : colours.text;
  let tags = `\\1c${base}`;
  const glowBase = keyword ? colours.accent : BLACK;
  if (style.glow) tags += `\\3c${glowBase}\\4c${glowBase}`;
  if (style.wordBand) tags += '\\3a&H00&\\4a&H00&';
  if (ctx.reveal) tags += `\\alpha&HFF&\\t(${w.ws},${Math.min(w.we, w.ws + 80)},\\alpha&H00&)`;
  if (highlight) {
    const on = `${w.ws},${Math.min(w.we, w.ws + 90)}`;
    const off = `${w.we},${w.we + 90}`;
    if (style.glow) tags += `\\t(${on},\\3c${colours.accent}\\4c${colours.accent})\\t(${off},\\3c${glowBase}\\4c${glowBase})`;
    else if (style.wordBand && !style.lightText)
      tags += `\\t(${on},\\1c${DARK_TEXT}\\3a&HFF&\\4a&HFF&)\\t(${off},\\1c${base}\\3a&H00&\\4a&H00&)`;
    else tags += `\\t(${on},\\1c${colours.accent})\\t(${off},\\1c${base})`;
  }
  return tags;
}

function lineEvents(cue, index, cues, ctx) {
  const { style, frame, place, font, size, clip, spaced } = ctx;
  const relStart = cue.start - clip.start;
  const relEnd = cue.end - clip.start;
  const t0 = writtenStart(relStart);
  const next = cues[index + 1];
  const prev = cues[index - 1];
  const fadeOut = next && next.start - cue.end < 0.15 ? 0 : 100;
  const kind = entryKind(style, ctx.settings);
  const room = frame.width - 160;
  const sep = spaced ? ' ' : '';
  const lines = cueLines(cue.words, ctx.limits, style);
  const sizes = lines.map((line, i) => {
    const width = textWidth(lineText(line, style, spaced, i === 0), font, size);
    return width > room ? Math.max(1, Math.floor((size * room) / width)) : size;
  });
  const ys = lineYs(lines.length, sizes, place, frame);

  // Geometry and times (milliseconds from the event's written start) of every word.
  const laid = lines.map((line, li) => {
    const lineSize = sizes[li];
    const prefix = li === 0 && style.prefix ? style.prefix : '';
    const width = textWidth(lineText(line, style, spaced, li === 0), font, lineSize);
    const x = lineX(place, frame, width);
    const left = x - width / 2;
    const words = line.map((w, wi) => {
      const ws = Math.max(0, ms(w.start - clip.start - t0));
      const endMs = ms(w.end - clip.start - t0);
      const before = prefix + line.slice(0, wi).map((v) => shownWord(v, style) + sep).join('');
      const shown = shownWord(w, style);
      return {
        ...w,
        ws,
        we: Math.max(ws + 40, endMs),
        endMs,
        shown,
        x0: left + textWidth(before, font, lineSize),
        w: textWidth(shown, font, lineSize),
      };
    });
    return { size: lineSize, prefix, width, x, y: ys[li], left, words };
  });
  const order = laid.flatMap((l) => l.words.map((w) => ({ w, line: l })));

  const shapes = [];
  const texts = [];
  const boxes = [];
  const accent = ctx.colours.accent;
  for (const line of laid) {
    const { size: lineSize, x, y, left, width, words } = line;
    boxes.push({ x0: left, x1: left + width, y0: y - lineSize, y1: y, t0: relStart, t1: relEnd });
    if (style.wordBand && ctx.highlight) {
      const h = Math.round(lineSize * 0.78);
      const r = Math.round(lineSize * 0.2);
      const pad = Math.round(lineSize * 0.12);
      const top = Math.round(y - lineSize / 2 - h / 2);
      for (const w of words) {
        const until = Math.max(w.ws + 60, w.endMs);
        shapes.push(
          dialogue(
            0,
            t0 + w.ws / 1000,
            t0 + until / 1000,
            'Caption',
            `{\\an7\\pos(${Math.round(w.x0 - pad)},${top})\\bord0\\shad0\\1c${accent}\\fad(60,60)\\p1}` +
              `${roundedRect(w.w + 2 * pad, h, r)}{\\p0}`,
          ),
        );
      }
    }
    if (style.lineBand) {
      const h = Math.round(lineSize * 1.02);
      const r = Math.round(lineSize * 0.22);
      const pad = Math.round(lineSize * 0.3);
      const fadeIn = prev && cue.start - prev.end < 0.15 ? 0 : 80;
      const fadeBandOut = next && next.start - cue.end < 0.15 ? 0 : 80;
      const top = Math.round(y - lineSize / 2 - h / 2);
      shapes.push(
        dialogue(
          0,
          relStart,
          relEnd,
          'Caption',
          `{\\an7\\pos(${Math.round(left - pad)},${top})\\bord0\\shad0\\1c${BAND_DARK}\\1a&H40&` +
            `\\fad(${fadeIn},${fadeBandOut})\\p1}${roundedRect(width + 2 * pad, h, r)}{\\p0}`,
        ),
      );
    }
  }
  if (style.cursor) {
    const cursorAt = ({ w, line }, from, to) => {
      const cw = Math.max(10, Math.round(line.size * 0.16));
      const ch = Math.round(line.size * 0.62);
      const top = Math.round(line.y - line.size / 2 - ch / 2);
      return dialogue(
        0,
        from,
        to,
        'Caption',
        `{\\an7\\pos(${Math.round(w.x0 + w.w + line.size * 0.08)},${top})\\bord0\\shad0\\1c${accent}\\p1}` +
          `${roundedRect(cw, ch, 0)}{\\p0}`,
      );
    };
    if (ctx.reveal) {
      order.forEach((item, i) => {
        const from = t0 + item.w.ws / 1000;
        const to = i + 1 < order.length ? t0 + order[i + 1].w.ws / 1000 : relEnd;
        if (to > from) shapes.push(cursorAt(item, from, to));
      });
    } else if (order.length) {
      shapes.push(cursorAt(order[order.length - 1], relStart, relEnd));
    }
  }
  for (const line of laid) {
    const { size: lineSize, x, y, words, prefix } = line;
    const pos =
      kind === 'slide'
        ? `\\an2\\move(${x},${y + Math.round(lineSize * 0.35)},${x},${y},0,${style.fade})`
        : `\\an2\\pos(${x},${y})`;
    const sizeTag = lineSize !== size ? `\\fs${lineSize}` : '';
    let body = prefix ? `{\\1c${accent}}${assText(prefix)}` : '';
    body += words.map((w, wi) => `${wi ? sep : ''}{${wordTags(w, ctx)}}${assText(w.shown)}`).join('');
    texts.push(dialogue(1, relStart, relEnd, 'Caption', `{${pos}${entryTags(kind, style, fadeOut)}${sizeTag}}${body}`));
  }
  return { events: [...shapes, ...texts], boxes };
}

// The kinetic layout: the cue's words stacked one per line, each entering as it is spoken, the longest
// word as the hero in the accent colour, larger and glowing.
function kineticEvents(cue, index, cues, ctx) {
  const { style, frame, place, font, size, clip } = ctx;
  const relStart = cue.start - clip.start;
  const relEnd = cue.end - clip.start;
  const next = cues[index + 1];
  const fadeOut = next && next.start - cue.end < 0.15 ? 0 : 100;
  const room = frame.width - 160;
  let hero = 0;
  cue.words.forEach((w, i) => {
    if ([...w.text].length > [...cue.words[hero].text].length) hero = i;
  });
  const sizes = cue.words.map((w, i) => {
    const wanted = i === hero && cue.words.length > 1 ? Math.round(size * 1.35) : size;
    const width = textWidth(shownWord(w, style), font, wanted);
    return width > room ? Math.max(1, Math.floor((wanted * room) / width)) : wanted;
  });
  const ys = lineYs(cue.words.length, sizes, place, frame);
  const events = [];
  const boxes = [];
  const p = style.startScale ?? 85;
  cue.words.forEach((w, i) => {
    const shown = shownWord(w, style);
    const width = textWidth(shown, font, sizes[i]);
    const x = lineX(place, frame, width);
    const from = Math.max(relStart, w.start - clip.start);
    boxes.push({ x0: x - width / 2, x1: x + width / 2, y0: ys[i] - sizes[i], y1: ys[i], t0: from, t1: relEnd });
    const heroTags = i === hero && cue.words.length > 1 ? `\\1c${ctx.colours.accent}\\3c${ctx.colours.accent}\\blur3` : '';
    const sizeTag = sizes[i] !== size ? `\\fs${sizes[i]}` : '';
    events.push(
      dialogue(
        1,
        from,
        relEnd,
        'Caption',
        `{\\an2\\pos(${x},${ys[i]})\\fscx${p}\\fscy${p}\\t(0,${style.fade},\\fscx100\\fscy100)\\fad(0,${fadeOut})` +
          `${sizeTag}${heroTags}}${assText(shown)}`,
      ),
    );
  });
  return { events, boxes };
}

// --- Titles --------------------------------------------------------------------------------------------

const TITLE_Y = { top: 0.15, center: 0.45, bottom: 0.7 };

function wrapWords(words, font, size, maxWidth) {
  const lines = [];
  let current = '';
  for (const word of words) {
    const tryLine = current ? `${current} ${word}` : word;
    if (!current || textWidth(tryLine, font, size) <= maxWidth) current = tryLine;
    else {
      lines.push(current);
      current = word;
    }
  }
  if (current) lines.push(current);
  return lines;
}
const fitsTitle = (lines, font, size, maxWidth) =>
  lines.length <= 2 && lines.every((line) => textWidth(line, font, size) <= maxWidth);

// A title's lines and size: at most two lines no wider than 84 % of the frame, the size lowered by 4
// pixels at a time down to 70 %, then words dropped from the end with "…" after the last one kept.
export function titleLayout(text, font, frame) {
  const full = titleSizeOf(frame);
  const maxWidth = frame.width * 0.84;
  const words = assText(text).split(/\s+/).filter(Boolean);
  let size = full;
  for (let s = full; s >= full * 0.7; s -= 4) {
    size = s;
    const lines = wrapWords(words, font, s, maxWidth);
    if (fitsTitle(lines, font, s, maxWidth)) return { lines, size };
  }
  for (let n = words.length - 1; n >= 1; n -= 1) {
    const kept = words.slice(0, n);
    kept[n - 1] += '…';
    const lines = wrapWords(kept, font, size, maxWidth);
    if (fitsTitle(lines, font, size, maxWidth)) return { lines, size };
  }
  return { lines: [`${words[0] ?? ''}…`], size };
}

function titleEvents(titles, ctx, captionBoxes) {
  const { frame, font } = ctx;
  const duration = ctx.clip.end - ctx.clip.start;
  const events = [];
  for (const title of Array.isArray(titles) ? titles : []) {
    const text = assText(title?.text).trim();
    const start = Math.max(0, Number(title?.start) || 0);
    const end = Math.min(duration, Number(title?.end) || 0);
    if (!text || end - start < 0.05) continue;
    const { lines, size } = titleLayout(text, font, frame);
    const height = lines.length * size;
    const width = Math.max(...lines.map((l) => textWidth(l, font, size)));
    const gap = 0.6 * titleSizeOf(frame);
    // A title placed by a share of the frame's height (the opening title), else by its named position.
    const share = typeof title.y === 'number' && Number.isFinite(title.y) ? Math.min(0.95, Math.max(0.05, title.y)) : null;
    let yc = frame.height * (share ?? TITLE_Y[title.position] ?? TITLE_Y.center);
    const x0 = frame.width / 2 - width / 2;
    const x1 = frame.width / 2 + width / 2;
    const hits = (b) =>
      b.t0 < end && b.t1 > start && b.x0 < x1 && b.x1 > x0 && b.y0 < yc + height / 2 + gap && b.y1 > yc - height / 2 - gap;
    for (let pass = 0; pass < 4; pass += 1) {
      const box = captionBoxes.find(hits);
      if (!box) break;
      if (yc <= (box.y0 + box.y1) / 2) yc = box.y0 - gap - height / 2;
      else yc = box.y1 + gap + height / 2;
    }
    yc = Math.min(frame.height - 40 - height / 2, Math.max(40 + height / 2, yc));
    const fade = Math.min(200, Math.round(((end - start) * 1000) / 2));
    const sizeTag = size !== titleSizeOf(frame) ? `\\fs${size}` : '';
    events.push(
      dialogue(3, start, end, 'Title', `{\\an5\\pos(${Math.round(frame.width / 2)},${Math.round(yc)})\\fad(${fade},${fade})${sizeTag}}${lines.join('\\N')}`),
    );
  }
  return events;
}

// --- The document ----------------------------------------------------------------------------------------

// ctx: {style, frame, place, font, size, clip, limits, settings, highlight, colours {text, accent},
// isKeyword, language, titles}. Returns the document text.
export function assDocument(cues, ctx) {
  const spaced = !withoutSpaces(ctx.language);
  const c = { ...ctx, spaced, reveal: ctx.style.entry === 'reveal' };
  const events = [];
  const boxes = [];
  cues.forEach((cue, i) => {
    const rel0 = cue.start - c.clip.start;
    const rel1 = cue.end - c.clip.start;
    if (rel1 <= 0 || rel0 >= c.clip.end - c.clip.start) return;
    const made = c.style.kinetic ? kineticEvents(cue, i, cues, c) : lineEvents(cue, i, cues, c);
    events.push(...made.events);
    boxes.push(...made.boxes);
  });
  const hasTitles = Array.isArray(c.titles) && c.titles.length > 0;
  if (hasTitles) events.push(...titleEvents(c.titles, c, boxes));
  const lines = [
    '[Script Info]',
    'ScriptType: v4.00+',
    `PlayResX: ${c.frame.width}`,
    `PlayResY: ${c.frame.height}`,
    'WrapStyle: 0',
    '',
    '[V4+ Styles]',
    STYLE_FORMAT,
    captionStyleLine({ font: c.font, size: c.size, text: c.colours.text, style: c.style, place: c.place }),
    ...(hasTitles ? [titleStyleLine({ font: c.font, frame: c.frame, style: c.style })] : []),
    '',
    '[Events]',
    EVENT_FORMAT,
    ...events,
    '',
  ];
  return lines.join('\n');
}

export const COLOURS = Object.freeze({ WHITE, BLACK });

// The preview's subtitle tracks (captions, titles, intro, end card), each drawn by its own JASSUB renderer
// on its own transparent canvas over the picture, with the fonts its styles and tags name.
import { CAPTION_FONT_FILES, MADE_FONT_FILES } from '../captions/fonts.js';
import { withScriptFonts } from './script-fonts.js';

export const JASSUB_FILES = Object.freeze({
  workerUrl: '/jassub/jassub-worker.js',
  wasmUrl: '/jassub/jassub-worker.wasm',
  modernWasmUrl: '/jassub/jassub-worker-modern.wasm',
});
export const LIBERATION_FONTS = Object.freeze(['/fonts/ass/LiberationSans-Regular.ttf', '/fonts/ass/LiberationSans-Bold.ttf']);
export const TRACK_NAMES = Object.freeze(['captions', 'titles', 'intro', 'endCard']);

// The caption fonts the page carries under /fonts/ass/ (lower-case family → addresses): the same files the
// export draws with, those of the styles and those of the scripts they lack. Arial and Liberation Sans are
// always loaded.
export const CAPTION_FONTS = Object.freeze(
  [...CAPTION_FONT_FILES.map(([, file, family]) => [file, family]), ...MADE_FONT_FILES].reduce(
    (map, [file, family]) => ({ ...map, [family]: [...(map[family] ?? []), `/fonts/ass/${file}`] }),
    {},
  ),
);
const LOCAL_FAMILIES = new Set(['arial', 'liberation sans']);
export const DEFAULT_FALLBACK = 'liberation sans';

const normalName = (name) => String(name ?? '').trim().replace(/^@/, '').toLowerCase();

// The font names a track uses, lower-cased: its "Style:" lines' font field and its \fn tags.
export function trackFontNames(text) {
  const names = new Set();
  let fontIndex = 1;
  let inStyles = false;
  for (const line of String(text ?? '').split(/\r?\n/)) {
    const section = /^\s*\[(.*)\]\s*$/.exec(line);
    if (section) {
      inStyles = /styles/i.test(section[1]);
      continue;
    }
    if (!inStyles) continue;
    const format = /^\s*Format\s*:(.*)$/i.exec(line);
    if (format) {
      const at = format[1].split(',').findIndex((f) => f.trim().toLowerCase() === 'fontname');
      if (at >= 0) fontIndex = at;
      continue;
    }
    const style = /^\s*Style\s*:(.*)$/i.exec(line);
    if (style) {
      const name = normalName(style[1].split(',')[fontIndex]);
      if (name) names.add(name);
    }
  }
  for (const m of String(text ?? '').matchAll(/\\fn([^\\}]*)/g)) {
    const name = normalName(m[1]);
    if (name) names.add(name);
  }
  return [...names];
}

// Addresses of the page's font files for these names (its Liberation files are always loaded).
export function fontFilesFor(names) {
  const urls = new Set();
  for (const name of names) {
    if (LOCAL_FAMILIES.has(name) || !Object.hasOwn(CAPTION_FONTS, name)) continue;
    for (const url of CAPTION_FONTS[name]) urls.add(url);
  }
  return [...urls];
}

// The track as given to the renderer (the preview's and the export's alike): "Arial" (in style lines and
// \fn tags) becomes "Liberation Sans" and every "Noto Sans CJK" name the one CJK font shipped, whose files
// the program carries; then each run of a script the event's font lacks is given its font by name.
export function rendererTrack(text) {
  let inStyles = false;
  let fontIndex = 1;
  const shipped = (name) => {
    const n = normalName(name);
    if (n === 'arial') return 'Liberation Sans';
    if (n.startsWith('noto sans cjk')) return 'Noto Sans CJK JP';
    return null;
  };
  const lines = String(text ?? '')
    .split('\n')
    .map((line) => {
      const section = /^\s*\[(.*)\]\s*$/.exec(line);
      if (section) inStyles = /styles/i.test(section[1]);
      if (!inStyles) return line;
      const format = /^\s*Format\s*:(.*)$/i.exec(line);
      if (format) {
        const at = format[1].split(',').findIndex((f) => f.trim().toLowerCase() === 'fontname');
        if (at >= 0) fontIndex = at;
        return line;
      }
      const style = /^(\s*Style\s*:)(.*)$/i.exec(line);
      if (!style) return line;
      const fields = style[2].split(',');
      fields[fontIndex] = shipped(fields[fontIndex]) ?? fields[fontIndex];
      return style[1] + fields.join(',');
    });
  const named = lines.join('\n').replace(/\\fn([^\\}]*)(?=[\\}])/g, (tag, name) => {
    const to = shipped(name);
    return to ? `\\fn${to}` : tag;
  });
  return withScriptFonts(named);
}

// A caption track without its "Title" events, for when the editor draws the draft's titles itself.
export function withoutTitleEvents(text) {
  return String(text ?? '')
    .split('\n')
    .filter((line) => {
      const m = /^\s*Dialogue\s*:([^,]*),([^,]*),([^,]*),([^,]*),/i.exec(line);
      return !(m && m[4].trim() === 'Title');
    })
    .join('\n');
}

// Fetches a font file once per page, whoever asks; fresh: a new fetch in place of the one asked before (a
// renderer made again must not wait on a fetch that never ended).
const fontCache = new Map();
export function loadFontOnce(url, fetchImpl = globalThis.fetch, { fresh = false } = {}) {
  if (fresh) fontCache.delete(url);
  if (!fontCache.has(url)) {
    const p = Promise.resolve()
      .then(() => fetchImpl(url))
      .then((r) => {
        if (!r.ok) throw new Error(`font ${url}: ${r.status}`);
        return r.arrayBuffer();
      })
      .then((b) => new Uint8Array(b));
    p.catch(() => {
      if (fontCache.get(url) === p) fontCache.delete(url);
    });
    fontCache.set(url, p);
  }
  return fontCache.get(url);
}

// JASSUB's worker compiles its WebAssembly with instantiateStreaming and nothing else, which refuses a
// response whose Content-Type header is not "application/wasm"; the page's own scheme gives its files their
// type without that header. The worker is therefore handed a blob: copy of the file with that type, made
// once per page (the file's own address when the copy cannot be made); fresh: made again.
const typedWasm = new Map();
export function wasmAddress(url, { fetchImpl = globalThis.fetch, URLType = globalThis.URL, BlobType = globalThis.Blob, fresh = false } = {}) {
  if (fresh) typedWasm.delete(url);
  if (!typedWasm.has(url)) {
    const made = Promise.resolve()
      .then(() => fetchImpl(url))
      .then((r) => {
        if (!r.ok) throw new Error(`${url}: ${r.status}`);
        return r.arrayBuffer();
      })
      .then((bytes) => URLType.createObjectURL(new BlobType([bytes], { type: 'application/wasm' })))
      .catch(() => {
        if (typedWasm.get(url) === made) typedWasm.delete(url);
        return url;
      });
    typedWasm.set(url, made);
  }
  return typedWasm.get(url);
}

// The WebAssembly build JASSUB picks: the modern one where SIMD validates.
function simdSupported() {
  try {
    return WebAssembly.validate(Uint8Array.of(0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11));
  } catch {
    return false;
  }
}

// attempt: 1 for a track's first renderer, more for one made again after a failure (the page's copies of
// the files are then fetched again).
async function defaultRenderer(options, { attempt = 1 } = {}) {
  // JASSUB fails on its own clean-up where workers are missing; the track simply stays undrawn there.
  if (typeof globalThis.Worker !== 'function') throw new Error('subtitles need Web Workers');
  const fresh = attempt > 1;
  const { default: JASSUB } = await import('jassub');
  const modern = simdSupported();
  const wasm = await wasmAddress(modern ? options.modernWasmUrl : options.wasmUrl, { fresh });
  // Fonts given as bytes are in place before the first picture; given as addresses, the worker fetches
  // them after it and draws nothing with them until asked again.
  const fonts = await Promise.all(
    (options.fonts ?? []).map((f) => (typeof f === 'string' ? loadFontOnce(f, undefined, { fresh }).catch(() => f) : f)),
  );
  return new JASSUB({ ...options, fonts, ...(modern ? { modernWasmUrl: wasm } : { wasmUrl: wasm }) });
}

// A track's renderer that is not ready this long after it was asked for (its worker never started, its
// WebAssembly or fonts never came), whose making failed, or that reported an error before it was ready, is
// destroyed and made again on a new canvas, up to RENDERER_TRIES times; then the track stays undrawn.
export const RENDERER_READY_MS = 20000;
export const RENDERER_TRIES = 3;

const reason = (err) => String(err?.error?.message ?? err?.message ?? err ?? 'unknown error');

// The subtitle tracks of a player. container: the element over the picture that holds the canvases;
// frame: the plan's {width, height}; createRenderer(options, {attempt}) → a JASSUB renderer (or a promise
// of one); onProblem(kind, message, detail) hears of renderers that failed; timers: setTimeout and
// clearTimeout.
export class SubtitleTracks {
  constructor({ container, frame, createRenderer = defaultRenderer, loadFont = loadFontOnce, pixelRatio, onProblem, timers } = {}) {
    this.container = container;
    this.frame = frame ?? { width: 1080, height: 1920 };
    this.createRenderer = createRenderer;
    this.loadFont = loadFont;
    this.pixelRatio = pixelRatio ?? (() => globalThis.devicePixelRatio || 1);
    this.onProblem = onProblem ?? (() => {});
    this.timers = timers ?? globalThis;
    this.tracks = new Map();
    this.time = 0;
    this.paused = true;
    this.rate = 1;
  }

  // Installs the plan's tracks ({captions, titles, intro, endCard}); endCardStart: the end of the last
  // segment. Renderers of tracks that disappeared are destroyed; the others get the new text.
  update(ass = {}, { endCardStart = 0, frame } = {}) {
    if (frame) this.frame = frame;
    for (const name of TRACK_NAMES) {
      const text = typeof ass?.[name] === 'string' && ass[name].trim() ? ass[name] : null;
      const current = this.tracks.get(name);
      if (!text) {
        if (current) this.#remove(name);
        continue;
      }
      const start = name === 'endCard' ? endCardStart : 0;
      const prepared = rendererTrack(text);
      if (current) {
        current.start = start;
        if (current.text !== prepared) {
          current.text = prepared;
          // A renderer being made starts from the text it was given: it gets this one once ready.
          if (current.renderer) this.#setTrack(current);
        }
      } else {
        this.#add(name, prepared, start);
      }
    }
    this.resize();
    this.setTime(this.time, { paused: this.paused, rate: this.rate });
  }

  #setTrack(track) {
    track.renderer.setTrack(track.text);
    track.drawnText = track.text;
    this.#fonts(track, track.text);
    // The renderer draws a new track only when asked: a paused picture would keep the old one.
    this.#redraw(track);
  }

  #add(name, text, start) {
    const track = { name, canvas: null, text, start, gone: false, added: new Set(), renderer: null, tries: 0 };
    this.#newCanvas(track);
    this.tracks.set(name, track);
    track.ready = this.#make(track);
  }

  #newCanvas(track) {
    track.canvas?.remove();
    const canvas = this.container.ownerDocument.createElement('canvas');
    canvas.className = `subtitle-track subtitle-${track.name}`;
    Object.assign(canvas.style, { position: 'absolute', inset: '0', width: '100%', height: '100%', pointerEvents: 'none' });
    this.container.appendChild(canvas);
    track.canvas = canvas;
  }

  // Makes the track's renderer, again on a new canvas after a failed try; resolves with it once it is
  // ready, or with null (the track gone, or every try failed).
  async #make(track) {
    while (!track.gone && track.tries < RENDERER_TRIES) {
      track.tries += 1;
      if (track.tries > 1) this.#newCanvas(track);
      const made = await this.#try(track);
      if (track.gone) return null;
      if (made.renderer) {
        this.#ready(track, made.renderer);
        return made.renderer;
      }
      this.onProblem('subtitles', 'a subtitle track cannot be drawn', `${track.name}, try ${track.tries} of ${RENDERER_TRIES}: ${made.failure}`);
    }
    return null;
  }

  // One try: → {renderer} once it is ready, or {failure}; a renderer that failed is destroyed.
  #try(track) {
    return new Promise((settle) => {
      let renderer = null;
      let settled = false;
      let timer = null;
      const finish = (failure) => {
        if (settled) return;
        settled = true;
        this.timers.clearTimeout(timer);
        track.abort = null;
        if (!failure && !track.gone) {
          settle({ renderer });
          return;
        }
        renderer?.destroy?.();
        settle({ failure: failure ?? 'the track was removed' });
      };
      track.abort = () => finish('the track was removed');
      // The text of the moment: one set while the renderer is made reaches it once it is ready.
      const text = track.text;
      timer = this.timers.setTimeout(() => finish(`not ready after ${RENDERER_READY_MS / 1000} s`), RENDERER_READY_MS);
      Promise.resolve()
        .then(() =>
          this.createRenderer(
            {
              canvas: track.canvas,
              ...JASSUB_FILES,
              subContent: text,
              fonts: [...LIBERATION_FONTS],
              availableFonts: {},
              fallbackFont: DEFAULT_FALLBACK,
              useLocalFonts: false,
            },
            { attempt: track.tries },
          ),
        )
        .then(
          (made) => {
            if (settled) {
              made?.destroy?.();
              return;
            }
            if (!made) {
              finish('no renderer');
              return;
            }
            renderer = made;
            track.drawnText = text;
            if (typeof made.addEventListener !== 'function') {
              finish(null);
              return;
            }
            made.addEventListener('ready', () => finish(null), { once: true });
            made.addEventListener('error', (e) => {
              // Before it is ready an error means it never will be; after, the player hears of it.
              if (!settled) finish(reason(e));
              else if (track.renderer === made) this.onProblem('subtitles-renderer', 'a subtitle renderer failed', `${track.name}: ${reason(e)}`);
            });
          },
          (err) => finish(reason(err)),
        );
    });
  }

  #ready(track, renderer) {
    track.renderer = renderer;
    if (track.drawnText !== track.text) {
      this.#setTrack(track);
      return;
    }
    this.#fonts(track, track.text);
    this.#redraw(track);
  }

  #remove(name) {
    const track = this.tracks.get(name);
    this.tracks.delete(name);
    track.gone = true;
    track.abort?.();
    track.renderer?.destroy?.();
    track.canvas.remove();
    track.canvas.width = 0;
    track.canvas.height = 0;
  }

  #fonts(track, text) {
    for (const url of fontFilesFor(trackFontNames(text))) {
      if (track.added.has(url)) continue;
      track.added.add(url);
      this.loadFont(url)
        .then((bytes) => {
          if (track.gone || !track.renderer) return;
          track.renderer.addFont(bytes);
          // Text drawn before the font arrived is drawn again with it.
          this.#redraw(track);
        })
        .catch(() => track.added.delete(url));
    }
  }

  #size(track) {
    const r = track.renderer;
    if (!r) return;
    const ratio = this.pixelRatio();
    const width = Math.max(1, Math.round((track.canvas.clientWidth || this.frame.width) * ratio));
    const height = Math.max(1, Math.round((track.canvas.clientHeight || this.frame.height) * ratio));
    // Without a video element the renderer learns the frame size from this message.
    r.sendMessage('canvas', { width, height, videoWidth: this.frame.width, videoHeight: this.frame.height, force: true });
  }

  #time(track) {
    const before = this.time < track.start;
    track.canvas.style.visibility = before ? 'hidden' : '';
    if (!before) track.renderer?.setCurrentTime(this.paused, this.time - track.start, this.rate);
  }

  // Draws the track again at the current time (the size message forces a render).
  #redraw(track) {
    this.#time(track);
    this.#size(track);
  }

  resize() {
    for (const track of this.tracks.values()) this.#size(track);
  }

  // The player's output time; each renderer gets it less its track's start.
  setTime(time, { paused = this.paused, rate = this.rate } = {}) {
    this.time = time;
    this.paused = paused;
    this.rate = rate;
    for (const track of this.tracks.values()) this.#time(track);
  }

  destroy() {
    for (const name of [...this.tracks.keys()]) this.#remove(name);
  }
}

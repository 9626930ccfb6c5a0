// The editor's web requests answered inside the page: the editor component talks to /api/clips/<key>/…,
// and this layer answers from the clip's data that the page gave at mount time, so that no request leaves
// the program. It keeps the current draft and its version, checks every draft sent (draft.js), and hands
// each accepted one to the page (onSave, then onRender).
import { checkDraft, describedSegments, draftLength, isObject, round3, startingDraft } from './draft.js';
import { regionsOf, splitOf } from './layout.js';
import { editorWords, transcriptWords } from './words.js';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const CONTENT_TYPES = { mp3: 'audio/mpeg', wav: 'audio/wav', ogg: 'audio/ogg', m4a: 'audio/mp4', aac: 'audio/aac', webm: 'audio/webm' };

// Where the clip may lie in the source: a minute around its stored bounds, within the source's duration.
export function clipLimits(stored, sourceDurationSec) {
  const min = Math.max(0, stored.startSec - 60);
  let max = stored.endSec + 60;
  if (finite(sourceDurationSec)) max = Math.min(max, sourceDurationSec);
  return { min: round3(min), max: round3(max), minLength: 5, maxLength: 90 };
}

export function soundsOf(sounds) {
  if (!Array.isArray(sounds)) return [];
  return sounds.filter(isObject).map((s) => {
    const ext = String(s.ext ?? '').toLowerCase();
    return {
      id: s.id,
      name: s.name,
      filename: `${s.name}.${ext}`,
      contentType: CONTENT_TYPES[ext] ?? 'audio/mpeg',
      sizeBytes: s.sizeBytes,
      durationSec: s.durationSec,
      createdAt: '',
      url: s.url,
    };
  });
}

// The state a GET of …/editor answers, for the clip of the mount options and the current draft.
export function editorState(clip, draft) {
  const stored = isObject(clip.stored) ? clip.stored : {};
  const arrayOr = (v) => (Array.isArray(v) ? v : []);
  const words = transcriptWords(stored, describedSegments(stored));
  const lengthSec = draftLength(draft);
  return {
    clip: { id: clip.id, title: clip.title, aspect: '9:16', durationSec: round3(stored.endSec - stored.startSec), status: clip.status },
    limits: clipLimits(stored, clip.sourceDurationSec),
    sourceUrl: clip.sourceUrl,
    sourceDurationSec: clip.sourceDurationSec ?? null,
    words: editorWords(words, draft),
    camera: arrayOr(stored.camera),
    faceTrack: arrayOr(stored.faceTrack),
    decisions: arrayOr(stored.decisions),
    regions: Array.isArray(stored.regions) && stored.regions.length > 0 ? stored.regions : regionsOf(stored.layout),
    split: stored.split ?? splitOf(stored.layout),
    audio: [],
    sounds: soundsOf(clip.sounds),
    edit: draft,
    preview: { status: 'none', url: null, version: null },
    rendered: { version: null, upToDate: draft.version === 0 },
    chargedSec: round3(stored.endSec - stored.startSec),
    lengthSec,
    maxCostMin: 0,
    costRule: '',
    rejectedAudio: [],
  };
}

// The path of a request's address (no scheme, host or query) and its method.
function requestParts(input, init) {
  let address = input;
  if (input && typeof input === 'object' && !(input instanceof URL) && typeof input.url === 'string') address = input.url;
  let path;
  try {
    path = new URL(String(address), 'http://page.invalid/').pathname;
  } catch {
    return null;
  }
  const method = String((init && init.method) || (input && typeof input === 'object' && input.method) || 'GET').toUpperCase();
  return { path, method };
}

// A request's body text: at once when it was given as text (so that a save sent while the editor closes is
// taken before the page looks for drafts to export), else read from the request object.
function bodyOf(input, init) {
  if (init && init.body !== undefined && init.body !== null) return String(init.body);
  if (input && typeof input === 'object' && typeof input.text === 'function') return input.text();
  return '';
}

const json = (status, body) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json; charset=utf-8' } });

// options: {clip, onSave, onRender, plan} as the page mounts the editor. Answers {answer(input, init)}:
// a promise of the Response, or null when the address is not the editor's (the real network then).
export function createLocalApi(options) {
  const { clip } = options;
  const stored = isObject(clip.stored) ? clip.stored : {};
  const base = `/api/clips/${clip.id}/editor`;
  const sourceWords = transcriptWords(stored, describedSegments(stored));
  let current = startingDraft(stored, stored.draft);
  const limits = clipLimits(stored, clip.sourceDurationSec);
  const context = {
    limits,
    wordStarts: sourceWords.map((w) => w.start),
    decisions: (Array.isArray(stored.decisions) ? stored.decisions : []).map((d) => (isObject(d) ? d.id : d)).filter((id) => typeof id === 'string'),
    audioFiles: new Map(),
    sounds: soundsOf(clip.sounds).map((s) => s.id),
    spotlightCount: 0,
  };

  function save(text) {
    let candidate;
    try {
      candidate = JSON.parse(text);
    } catch {
      candidate = undefined;
    }
    const checked = checkDraft(candidate, context);
    if (!checked.ok) return json(400, { error: checked.error });
    const version = (finite(current.version) ? current.version : 0) + 1;
    const draft = { ...checked.draft, version };
    current = draft;
    for (const call of [() => options.onSave?.(draft), () => options.onRender?.(draft, sourceWords)]) {
      try {
        call();
      } catch (err) {
        console.error(err);
      }
    }
    return json(200, { version, lengthSec: checked.lengthSec, maxCostMin: 0, edit: draft });
  }

  async function plan() {
    let p = null;
    try {
      p = options.plan ? await options.plan() : null;
    } catch {
      p = null;
    }
    if (!p) return json(404, { status: 'missing' });
    const draftVersion = finite(current.version) ? current.version : 0;
    if (!p.liveBase && p.version < draftVersion && p.busy) return json(200, { id: clip.id, status: 'rendering', version: p.version });
    let version;
    if (p.liveBase) version = draftVersion;
    else version = p.busy ? p.version : Math.max(p.version, draftVersion);
    return json(200, {
      id: clip.id,
      status: 'ready',
      planHash: null,
      version,
      previewPlan: p.previewPlan,
      liveBase: p.liveBase,
      proxy: p.proxy,
      files: p.files,
    });
  }

  function answer(input, init) {
    const parts = requestParts(input, init);
    if (!parts || !parts.path.startsWith('/api/')) return null;
    const { path, method } = parts;
    if (path === base && method === 'GET') return Promise.resolve(json(200, editorState(clip, current)));
    if (path === base && method === 'PUT') {
      const body = bodyOf(input, init);
      return typeof body === 'string' ? Promise.resolve(save(body)) : body.then(save, () => save(''));
    }
    if (path === `${base}/plan`) return plan();
    if (path === '/api/sounds' || path.startsWith('/api/sounds/')) return Promise.resolve(json(404, {}));
    return Promise.resolve(json(404, { error: '' }));
  }

  return {
    answer,
    current: () => current,
    words: () => sourceWords,
  };
}

// Puts the layer in front of the window's fetch; answers the function that puts the page's own back.
export function installFetch(win, api) {
  const original = win.fetch;
  const replaced = function fetch(input, init) {
    const answer = api.answer(input, init);
    if (answer) return answer;
    return original.call(win, input, init);
  };
  win.fetch = replaced;
  return () => {
    if (win.fetch === replaced) win.fetch = original;
  };
}

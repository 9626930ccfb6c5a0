// The rules of the AI mode's scene plan: its limits (the defaults, the catalogue's and a model's), the
// fitting of a plan to a model, quality matching, the spoken length of a scene, drafts turned into a plan,
// and the plan body sent to the service with its files and request ids.

export const SCENE_DEFAULTS = Object.freeze({
  minSec: 1,
  maxSec: 15,
  defaultSec: 5,
  maxScenes: 40,
  maxPlanSec: 90,
  maxRefs: 5,
  maxNote: 200,
  maxLines: 6,
  maxCharacters: 4,
  stepSec: 0.5,
  formats: Object.freeze(['9:16', '4:3', '3:4', '16:9', '1:1']),
});

export const SCENE_QUALITIES = ['480p', '720p', '1080p', '2K', '4K'];
export const MAX_SCENE_REFS = 4;
export const OVER_STATUSES = ['DONE', 'FAILED', 'CANCELED'];
const CHAINED_STYLES = ['ps1', 'ps2'];
const LETTERS = 'ABCDEFGH';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) =>
  typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value);
const blank = (value) => text(value).trim() === '';

// Keys shared by every character, scene, line and reference of the page: never repeated.
let keyCounter = 0;
export const newKey = () => `k${++keyCounter}`;

export const newCharacter = (name = '') => ({ key: newKey(), name, file: null, sheet: null, voice: null });
export const newScene = (durationSec) => ({
  key: newKey(),
  durationSec,
  prompt: '',
  cast: [],
  images: [],
  sheets: [],
  lines: [],
  firstFrame: null,
  lastFrame: null,
});

export function newPlan(limits = SCENE_DEFAULTS) {
  return {
    modelId: null,
    format: '9:16',
    subtitles: true,
    style: null,
    resolution: '720p',
    language: null,
    characters: [newCharacter(), newCharacter()],
    scenes: [newScene(limits.defaultSec)],
  };
}

// The scenes state of the page before the catalogue answers.
export function newScenes() {
  return {
    catalog: 'idle',
    limits: { ...SCENE_DEFAULTS, formats: [...SCENE_DEFAULTS.formats] },
    models: [],
    imageModels: [],
    voices: [],
    voiceLanguages: [],
    styles: [],
    styled: false,
    plan: newPlan(),
  };
}

// Takes a catalogue answer ({models, voices, styles}, each a {ok, data} reply) into the scenes state. A member
// that is not ok leaves its part as it was.
export function readCatalog(scenes, answer) {
  const { models, voices, styles } = answer ?? {};
  if (models?.ok && isObject(models.data)) {
    const list = (key) => (Array.isArray(models.data[key]) ? models.data[key].filter(isObject) : []);
    scenes.models = list('sceneModels').filter((m) => !blank(m.id) && !blank(m.name));
    scenes.imageModels = list('sceneImageModels').filter(
      (m) => !blank(m.id) && !blank(m.name) && typeof m.usd === 'number' && Number.isFinite(m.usd),
    );
  }
  if (voices?.ok && isObject(voices.data)) {
    const list = Array.isArray(voices.data.voices) ? voices.data.voices.filter(isObject) : [];
    scenes.voices = list.map((v) => text(v.id)).filter((id) => id !== '');
    scenes.voiceLanguages = Array.isArray(list[0]?.languages) ? [...list[0].languages] : [];
    const limits = isObject(voices.data.limits) ? voices.data.limits : {};
    for (const key of Object.keys(SCENE_DEFAULTS)) {
      const value = limits[key];
      if (key === 'formats') {
        if (Array.isArray(value) && value.length) scenes.limits.formats = value.map(text);
      } else if (typeof value === 'number' && value > 0) {
        scenes.limits[key] = value;
      }
    }
    scenes.styled = Array.isArray(limits.styles);
  } else if (voices && !voices.ok) {
    scenes.styled = false;
  }
  if (styles?.ok && isObject(styles.data)) {
    const list = Array.isArray(styles.data.styles) ? styles.data.styles.filter(isObject) : [];
    scenes.styles = list.filter((s) => !blank(s.id) && !blank(s.label));
  }
}

const offered = (scenes) => scenes.models.filter((m) => m.available !== false && !m.portrait);

// The plan's model: its own when offered, else the first featured one, else the first; null without one.
export function sceneModel(scenes) {
  const list = offered(scenes);
  return (
    list.find((m) => m.id === scenes.plan.modelId) ?? list.find((m) => m.featured) ?? list[0] ?? null
  );
}

const positive = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// The limits under a model.
export function sceneLimits(limits, model) {
  if (!model) return { ...limits, formats: [...limits.formats] };
  const sec = isObject(model.sceneSec) ? model.sceneSec : {};
  const listed = Array.isArray(model.sceneFormats) ? model.sceneFormats : [];
  const kept = listed.length ? limits.formats.filter((f) => listed.includes(f)) : [];
  const minSec = Math.max(limits.minSec, positive(sec.min) ?? 0);
  const maxSec = Math.max(minSec, Math.min(limits.maxSec, positive(sec.max) ?? limits.maxSec));
  const step = positive(sec.step);
  return {
    ...limits,
    formats: kept.length ? kept : [...limits.formats],
    minSec,
    maxSec,
    defaultSec: Math.min(maxSec, Math.max(minSec, limits.defaultSec)),
    stepSec: step !== null && step > 0 ? step : limits.stepSec,
    maxRefs: Math.min(limits.maxRefs, positive(model.maxRefs) ?? limits.maxRefs),
  };
}

export function snapLength(sec, limits) {
  const snapped = Math.round(sec / limits.stepSec) * limits.stepSec;
  return Math.min(limits.maxSec, Math.max(limits.minSec, Number(snapped.toFixed(6))));
}

// Fits the plan to a model (or to none): its id, a listed format, snapped lengths, one face for an avatar.
export function fitScenePlan(scenes, model) {
  const limits = sceneLimits(scenes.limits, model);
  const { plan } = scenes;
  if (model) plan.modelId = model.id;
  if (!limits.formats.includes(plan.format)) plan.format = limits.formats[0] ?? '9:16';
  for (const scene of plan.scenes) {
    scene.durationSec = snapLength(scene.durationSec, limits);
    if (model?.portrait) scene.cast = scene.cast.slice(0, 1);
  }
  return limits;
}

const linesOf = (quality) => {
  if (quality === '2K') return 1440;
  if (quality === '4K') return 2160;
  const match = /^(\d+)/.exec(text(quality));
  return match ? Number(match[1]) : null;
};

export function qualitiesOf(model) {
  if (Array.isArray(model?.sceneResolutions) && model.sceneResolutions.length) return model.sceneResolutions.map(text);
  return isObject(model?.sceneUsdPerSec) ? Object.keys(model.sceneUsdPerSec) : [];
}

// The quality a model makes that comes nearest to the wanted one.
export function qualityFor(model, wanted) {
  const made = qualitiesOf(model);
  if (!made.some((q) => SCENE_QUALITIES.includes(q)) || made.includes(wanted)) return wanted;
  const want = linesOf(wanted);
  const numbered = made.filter((q) => linesOf(q) !== null);
  if (want !== null && numbered.length) {
    let best = null;
    for (const q of numbered) {
      if (best === null) {
        best = q;
        continue;
      }
      const d = Math.abs(linesOf(q) - want);
      const bestD = Math.abs(linesOf(best) - want);
      if (d < bestD || (d === bestD && linesOf(q) > linesOf(best))) best = q;
    }
    return best;
  }
  const prices = isObject(model.sceneUsdPerSec) ? model.sceneUsdPerSec : {};
  const priceOf = (q) => (typeof prices[q] === 'number' && Number.isFinite(prices[q]) ? prices[q] : Infinity);
  let cheapest = made[0];
  for (const q of made) if (priceOf(q) < priceOf(cheapest)) cheapest = q;
  return cheapest;
}

// Dollars per second of a model at a quality: that quality's price, else the first it lists.
export function usdPerSec(model, quality) {
  const prices = isObject(model?.sceneUsdPerSec) ? model.sceneUsdPerSec : {};
  if (typeof prices[quality] === 'number') return prices[quality];
  const first = Object.values(prices).find((v) => typeof v === 'number' && Number.isFinite(v));
  return first ?? null;
}

// Seconds the scene's lines take to say: 15 characters a second, 0.3 s between lines.
export function spokenSec(scene) {
  const said = scene.lines.map((l) => text(l.text).trim()).filter((t) => t !== '');
  if (!said.length) return 0;
  const sec = said.reduce((sum, t) => sum + t.length / 15, 0) + 0.3 * (said.length - 1);
  return Math.round(sec * 10) / 10;
}

// Whether the plan holds anything the user put in it.
export function sceneTouched(plan) {
  if (plan.scenes.length > 1) return true;
  const sceneHas = (s) =>
    !blank(s.prompt) || s.cast.length || s.images.length || s.sheets.length || s.lines.length;
  const characterHas = (c) => c.file || c.sheet || !blank(c.name);
  return plan.scenes.some(sceneHas) || plan.characters.some(characterHas);
}

// A service draft turned into a plan (model, format, quality, captions, style and language kept).
export function planFromDraft(plan, draft, limits) {
  const speakers = Array.isArray(draft?.speakers) ? draft.speakers.filter(isObject) : [];
  const byId = new Map();
  const characters = speakers.map((s) => {
    const character = newCharacter(text(s.name).slice(0, 40));
    const voiceId = isObject(s.voice) ? s.voice.voiceId : null;
    character.voice = blank(voiceId) ? null : text(voiceId);
    byId.set(text(s.id), character);
    return character;
  });
  const drafted = Array.isArray(draft?.scenes) ? draft.scenes.filter(isObject) : [];
  const scenes = drafted.map((d) => {
    const scene = newScene(positive(d.durationSec) ?? limits.defaultSec);
    scene.prompt = text(d.prompt).slice(0, 500);
    for (const line of Array.isArray(d.lines) ? d.lines.filter(isObject) : []) {
      const who = byId.get(text(line.speakerId));
      if (!who || blank(line.text)) continue;
      scene.lines.push({ key: newKey(), character: who.key, text: text(line.text).slice(0, 200) });
      if (!scene.cast.includes(who.key)) scene.cast.push(who.key);
    }
    return scene;
  });
  return {
    ...plan,
    characters: characters.length ? characters : [newCharacter()],
    scenes: scenes.length ? scenes : [newScene(limits.defaultSec)],
  };
}

export const letterOf = (place) => (place < LETTERS.length ? LETTERS[place] : String(place + 1));
// The voice by place: "voice-01" … "voice-27".
export const voiceOf = (place) => `voice-${String((place % 27) + 1).padStart(2, '0')}`;
export const sheetReady = (sheet) => isObject(sheet) && sheet.status === 'ready';
export const chainsFrames = (scenes) => scenes.styled && CHAINED_STYLES.includes(scenes.plan.style);
const isPicture = (file) => /^image\//.test(text(file?.type));

// A scene's own references: pictures only when the plan chains frames.
const ownRefs = (scene, chained) => (chained ? scene.images.filter((r) => isPicture(r.file)) : scene.images);

// The plan's files to upload, in order: the characters' photos, every scene's references, then the frames.
export function sceneFilesOf(scenes) {
  const chained = chainsFrames(scenes);
  const { plan } = scenes;
  const files = plan.characters.filter((c) => c.file).map((c) => c.file);
  for (const scene of plan.scenes) for (const ref of ownRefs(scene, chained)) files.push(ref.file);
  if (chained) {
    plan.scenes.forEach((scene, i) => {
      if (i === 0 && scene.firstFrame) files.push(scene.firstFrame);
      if (scene.lastFrame) files.push(scene.lastFrame);
    });
  }
  return files;
}

// The plan body, keys in the service's order. `assetOf` gives a file's uploaded asset id; `shared` are the
// composer's reference pictures (already uploaded), `prompt` the composer's text, `t` the page's texts.
export function sceneBodyOf(scenes, { projectId, prompt, shared = [], assetOf, language, t }) {
  const { plan } = scenes;
  const model = sceneModel(scenes);
  const limits = sceneLimits(scenes.limits, model);
  const chained = chainsFrames(scenes);
  const composerText = text(prompt).trim();
  const pictured = new Map();
  plan.characters.forEach((c, place) => {
    const assetId = c.file ? assetOf(c.file) : sheetReady(c.sheet) ? c.sheet.assetId : null;
    if (assetId) pictured.set(c.key, { c, place, assetId });
  });
  const speaking = new Set();
  for (const scene of plan.scenes) for (const l of scene.lines) if (!blank(l.text)) speaking.add(l.character);

  const body = { projectId, format: plan.format, resolution: plan.resolution };
  if (model) body.modelId = model.id;
  if (scenes.styled) {
    body.subtitles = plan.subtitles;
    body.style = plan.style ?? null;
  }
  body.characters = [...pictured.values()].map(({ c, place, assetId }) => ({
    id: c.key,
    note: blank(c.name) ? t('create:scenes.character', { name: letterOf(place) }) : c.name.trim(),
    assetId,
  }));
  body.speakers = plan.characters
    .map((c, place) => ({ c, place }))
    .filter(({ c }) => speaking.has(c.key))
    .map(({ c, place }) => ({
      id: c.key,
      name: blank(c.name) ? letterOf(place) : c.name.trim(),
      voice: { source: 'runware', voiceId: c.voice ?? voiceOf(place), language: plan.language ?? language },
    }));
  body.scenes = plan.scenes.map((scene, i) => {
    const own = ownRefs(scene, chained);
    const room = Math.max(0, Math.min(MAX_SCENE_REFS, limits.maxRefs) - scene.cast.length - scene.sheets.length);
    const references = [];
    if (own.length) {
      let pictures = 0;
      let videos = 0;
      for (const ref of own) {
        const image = isPicture(ref.file);
        const n = image ? ++pictures : ++videos;
        const fallback = t(image ? 'create:scenes.refImage' : 'create:scenes.refVideo', { n });
        const note = blank(ref.note) ? fallback : ref.note.trim();
        references.push({ assetId: assetOf(ref.file), kind: image ? 'image' : 'video', note });
      }
    } else {
      for (const assetId of shared.slice(0, room)) references.push({ assetId, kind: 'image', note: '' });
    }
    for (const sheet of scene.sheets) {
      if (sheetReady(sheet) && sheet.assetId) {
        references.push({ assetId: sheet.assetId, kind: 'image', note: text(sheet.name) });
      }
    }
    const out = { durationSec: scene.durationSec, prompt: blank(scene.prompt) ? composerText : scene.prompt.trim() };
    if (chained && i === 0 && scene.firstFrame) out.firstFrame = { assetId: assetOf(scene.firstFrame) };
    if (chained && scene.lastFrame) out.lastFrame = { assetId: assetOf(scene.lastFrame) };
    out.characterIds = scene.cast.filter((key) => pictured.has(key));
    out.references = references;
    out.lines = scene.lines
      .filter((l) => !blank(l.text))
      .map((l) => ({ speakerId: l.character, text: l.text.trim() }));
    return out;
  });
  return body;
}

// The request ids of paid creations: one per kind while the body stays the same, dropped on any answer.
export function createRequestIds(uuid) {
  const kept = new Map();
  return {
    idFor(kind, body) {
      const key = JSON.stringify(body);
      const had = kept.get(kind);
      if (had && had.key === key) return had.id;
      const id = uuid();
      kept.set(kind, { key, id });
      return id;
    },
    forget(kind) {
      kept.delete(kind);
    },
  };
}

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// Credits still missing, from the quote or the problem; null when unknown.
export function creditsNeeded(quote, problem, credits) {
  if (quote && finite(quote.neededCredits)) return quote.neededCredits;
  const price = problem?.credits?.price;
  if (finite(price)) return Math.max(0, price - (finite(problem.credits.balance) ? problem.credits.balance : 0));
  const usd = finite(quote?.neededUsd) ? quote.neededUsd : problem?.neededUsd;
  return finite(usd) ? credits(usd) : null;
}

// The quote's total in credits; null when unknown.
export function quoteTotal(quote, credits) {
  if (finite(quote?.totalCredits)) return quote.totalCredits;
  return finite(quote?.totalUsd) ? credits(quote.totalUsd) : null;
}

// Whether the plan may be launched: a scene at least, each with a prompt of 2 characters (or the composer's).
export function scenesReady(plan, { prompt, makerOpen = false, sheetPending = () => false }) {
  if (makerOpen || !plan.scenes.length) return false;
  if (plan.characters.some((c) => sheetPending(c.sheet))) return false;
  const composerText = text(prompt).trim();
  return plan.scenes.every((s) => (blank(s.prompt) ? composerText : s.prompt.trim()).length >= 2);
}

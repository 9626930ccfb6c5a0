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

// --- The settings bar ------------------------------------------------------------------------------

const LOGOS = [
  ['wan', 'alibaba'],
  ['seedance', 'bytedance'],
  ['minimax', 'minimax'],
  ['kling', 'kling'],
  ['p-video', 'prunaai'],
  ['avatar', 'prunaai'],
];

// The maker's logo of a model, by the start of its id; null when none matches.
export function modelLogo(id) {
  const found = LOGOS.find(([prefix]) => text(id).startsWith(prefix));
  return found ? found[1] : null;
}

// A hue from 0 to 359 drawn from a text, for the tiles without a picture.
export function hueOf(value) {
  let hue = 0;
  for (const ch of text(value)) hue = (hue * 31 + ch.codePointAt(0)) % 360;
  return hue;
}

// The offered video models (not avatar models).
export const offeredModels = offered;

// Whether a model makes a quality: a model that lists none makes every one.
export function makesQuality(model, quality) {
  const made = qualitiesOf(model);
  return !made.length || made.includes(quality);
}

// The qualities some offered model makes (all of them without any model).
export function madeQualities(scenes) {
  const list = offered(scenes);
  if (!list.length) return [...SCENE_QUALITIES];
  return SCENE_QUALITIES.filter((q) => list.some((m) => makesQuality(m, q)));
}

// The quality the plan's style fixes: its own `resolution`, else "480p" for the chained styles; null for none.
export function styleQuality(scenes) {
  const id = scenes.plan.style;
  if (!id) return null;
  const style = scenes.styles.find((s) => s.id === id);
  if (style && !blank(style.resolution)) return text(style.resolution);
  return CHAINED_STYLES.includes(id) ? '480p' : null;
}

// Sets the plan's quality; a model that does not make it gives way to the first offered (featured first)
// model that does, fitting the plan to it.
export function setSceneQuality(scenes, quality) {
  scenes.plan.resolution = quality;
  const model = sceneModel(scenes);
  if (!model || makesQuality(model, quality)) return;
  const list = offered(scenes).filter((m) => qualitiesOf(m).includes(quality));
  const next = list.find((m) => m.featured) ?? list[0];
  if (next) fitScenePlan(scenes, next);
}

export function setSceneModel(scenes, model) {
  scenes.plan.resolution = qualityFor(model, scenes.plan.resolution);
  fitScenePlan(scenes, model);
}

export function setSceneStyle(scenes, id) {
  scenes.plan.style = id ?? null;
  const fixed = styleQuality(scenes);
  if (fixed) setSceneQuality(scenes, fixed);
}

// --- Scene blocks ----------------------------------------------------------------------------------

export const PICTURE_TYPES = Object.freeze(['image/jpeg', 'image/png', 'image/webp']);
export const VIDEO_TYPES = Object.freeze(['video/mp4', 'video/quicktime', 'video/webm']);

// Pictures a scene may still take: min(4, maxRefs) less its cast, its references and its pinned sheets.
export const pictureRoom = (scene, limits) =>
  Math.min(MAX_SCENE_REFS, limits.maxRefs) - scene.cast.length - scene.images.length - scene.sheets.length;

// The files a scene keeps of the ones added: by type (no videos when frames chain), as many as its room.
export function keptRefs(scene, files, limits, chained) {
  const types = chained ? PICTURE_TYPES : [...PICTURE_TYPES, ...VIDEO_TYPES];
  const fit = [...files].filter((f) => types.includes(text(f?.type)));
  return fit.slice(0, Math.max(0, pictureRoom(scene, limits)));
}

// Who may speak in a scene: its cast, or every character when the cast is empty.
export const speakersOf = (plan, scene) =>
  scene.cast.length
    ? scene.cast.filter((key) => plan.characters.some((c) => c.key === key))
    : plan.characters.map((c) => c.key);

// The speaker of a new line: the one after the last line's speaker, wrapping (the first otherwise).
export function nextSpeaker(plan, scene) {
  const speakers = speakersOf(plan, scene);
  const at = speakers.indexOf(scene.lines.at(-1)?.character);
  return speakers[at < 0 ? 0 : (at + 1) % speakers.length] ?? null;
}

// A character leaves a scene's cast, and the plan too when no scene casts it or gives it a line any more
// and it is not the plan's last character.
export function leaveScene(plan, scene, key) {
  scene.cast = scene.cast.filter((k) => k !== key);
  const used = plan.scenes.some((s) => s.cast.includes(key) || s.lines.some((l) => l.character === key));
  if (!used && plan.characters.length > 1) plan.characters = plan.characters.filter((c) => c.key !== key);
}

// A character joins a scene: appended, or the whole cast with an avatar model, whose face then needs room
// (the scene's references and pins go when they would leave none).
export function joinScene(scene, key, limits, avatar) {
  if (avatar) {
    scene.cast = [key];
    if (pictureRoom(scene, limits) < 0) {
      scene.images = [];
      scene.sheets = [];
    }
  } else if (!scene.cast.includes(key)) scene.cast.push(key);
}

// A character takes a sheet (its photo let go, its name from the sheet when it had none).
export function takeSheet(character, sheet) {
  character.sheet = sheet;
  character.file = null;
  if (blank(character.name)) character.name = text(sheet?.name).slice(0, 40);
}

// The voice a character has among the catalogue's, moved by a step (wrapping): its position, else the first.
export function stepVoice(voices, current, step) {
  if (!voices.length) return null;
  const at = Math.max(0, voices.indexOf(current));
  return voices[(at + step + voices.length) % voices.length];
}

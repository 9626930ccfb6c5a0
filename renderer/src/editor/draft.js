// A clip's draft: its members and their limits (checked with zod, refusals in French as the editor shows
// them), the checks against the clip itself (limits in the source, transcript words, decisions, sounds), the
// normalisation of an accepted draft, and the default draft of a clip description. Pure: no DOM, no I/O.
import { z } from 'zod';
import { describedSegments, isObject, round3 } from './clip.js';

export { describedSegments, isObject, round3 };

export const MIN_PASSAGE_SEC = 0.3;
export const MIN_CLIP_SEC = 5;
export const MAX_CLIP_SEC = 90;
export const MAX_PASSAGES = 30;
export const MIN_TITLE_SEC = 0.3;

// The draft members the editor sends, in the order they are checked.
export const DRAFT_MEMBERS = [
  'segments', 'words', 'addedWords', 'reframe', 'anchor', 'layers', 'removed', 'audio', 'originalVolume', 'sfx',
  'subtitles', 'spotlight', 'titles', 'opening',
];

export const SUBTITLE_STYLE_IDS = [
  'sub-kinetic', 'sub-clean-line', 'sub-karaoke-highlight', 'sub-word-pop', 'sub-group-pop', 'sub-blur-reveal',
  'sub-highlight-band', 'sub-caps-impact', 'sub-neon-glow', 'sub-typewriter', 'sub-terminal', 'sub-outline-fill',
  'sub-two-line-accent', 'sub-italic-quote',
];
export const SUBTITLE_FONTS = ['Poppins ExtraBold', 'Anton', 'DM Serif Display', 'IBM Plex Mono', 'Arial'];
export const TITLE_POSITIONS = ['top', 'center', 'bottom'];

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// Control and format characters become spaces, runs of white space one space, and the ends are trimmed.
export function cleanText(text) {
  return String(text).replace(/[\p{Cc}\p{Cf}]/gu, ' ').replace(/\s+/gu, ' ').trim();
}

// A text cut to `max` UTF-16 units without leaving half of a surrogate pair at the end.
function cutText(text, max) {
  if (text.length <= max) return text;
  const cut = text.slice(0, max);
  return /[\uD800-\uDBFF]$/.test(cut) ? cut.slice(0, -1) : cut;
}

// ---- Member schemas ------------------------------------------------------------------------------------

const says = (message) => ({ error: message });
// A message for a value of the wrong type only: limits without a message of their own keep zod's words.
const typed = (message) => ({ error: (issue) => (issue.code === 'invalid_type' ? message : undefined) });

// A time of the source or of the clip: 0 to 86400 s, refused with the field's label.
const time = (label) => {
  const message = says(`${label} invalide.`);
  return z.number(message).min(0, message).max(86400, message);
};

const volume = z.number(typed('Volume invalide.')).min(0, says('Volume : de 0 à 2.')).max(2, says('Volume : de 0 à 2.'));

// A list: its type, then its length, then its entries in order (the entries are checked only once the list
// itself is acceptable, so "too many" is reported before a fault in one of the entries).
function list(entry, { type, max, tooMany, min, tooFew }) {
  let counted = z.array(z.unknown(), type ? typed(type) : undefined);
  if (min) counted = counted.min(min, says(tooFew));
  counted = counted.max(max, tooMany ? says(tooMany) : undefined);
  return counted.pipe(z.array(entry));
}

// A cleaned text whose cleaned form must hold min..max UTF-16 units.
function cleaned({ type, min, empty, max, long }) {
  let after = z.string();
  if (min) after = after.min(min, empty ? says(empty) : undefined);
  after = after.max(max, long ? says(long) : undefined);
  return z.string(type ? typed(type) : undefined).transform(cleanText).pipe(after);
}

const segment = z.object({ start: time('Début'), end: time('Fin') }, says('Passages invalides.'));

const wordFix = z.object(
  {
    start: z.number(typed('Mot invalide.')),
    text: cleaned({ type: 'Texte invalide.', max: 40, long: 'Un mot corrigé fait au plus 40 caractères.' }).optional(),
    newStart: time('Début de mot').optional(),
    newEnd: time('Fin de mot').optional(),
    removed: z.boolean(typed('Mot invalide.')).optional(),
  },
  says('Mot invalide.'),
);

const addedWord = z.object(
  {
    text: cleaned({ type: 'Texte invalide.', min: 1, empty: 'Un mot ajouté ne peut pas être vide.', max: 40 }),
    start: time('Début de mot'),
    end: time('Fin de mot'),
  },
  says('Mots ajoutés invalides.'),
);

const reframe = z.object(
  { from: time('Début'), to: time('Fin'), x: z.number(typed('Position invalide.')).min(0).max(1) },
  says('Cadrage invalide.'),
);

const anchor = z.object(
  {
    t: time("Début de l'ancrage"),
    x: z.number(typed('Ancrage invalide.')).min(0).max(1),
    y: z.number(typed('Ancrage invalide.')).min(0).max(1),
  },
  says('Ancrage invalide.'),
);

// Boxes of a frame: a part of the source picture (src) and its place in the 9:16 picture (dst).
const frameFault = says('Cadre invalide.');
const coordinate = (min, max) => z.number(frameFault).min(min, frameFault).max(max, frameFault);
const side = z.number(frameFault).min(0.02, says('Cadre trop petit.')).max(1, frameFault);
const outside = says("Un cadre doit rester dans l'image.");
const sourceBox = z
  .object({ x: coordinate(0, 1), y: coordinate(0, 1), w: side, h: side }, frameFault)
  .refine((b) => b.x + b.w <= 1.001 && b.y + b.h <= 1.001, outside);
const placeBox = z
  .object({ x: coordinate(-1, 1), y: coordinate(-1, 1), w: side, h: side }, frameFault)
  .refine((b) => b.x + b.w >= 0.02 && b.x <= 0.98 && b.y + b.h >= 0.02 && b.y <= 0.98, outside);

const frame = z.object(
  {
    id: z.string(frameFault).min(1, frameFault).max(20, frameFault),
    kind: z.enum(['main', 'auto', 'manual'], frameFault),
    src: sourceBox,
    dst: placeBox,
    z: z.number(frameFault).int(frameFault).min(0, frameFault).max(9, frameFault),
    from: time('Début du cadre').optional(),
    to: time('Fin du cadre').optional(),
    follow: z.boolean(frameFault).optional(),
  },
  frameFault,
);

const decisionId = z.string(typed('Effet inconnu.')).regex(/^d\d{1,3}$/, says('Effet inconnu.'));

const trackFault = says('Piste invalide.');
const trackType = typed('Piste invalide.');
const lanes = says('15 pistes au plus.');
const track = z.object(
  {
    audioId: z.string(trackType).max(100),
    at: time('Position'),
    from: time('Début dans le fichier').default(0),
    length: z.number(trackType).positive().max(600).optional(),
    volume: volume.default(1),
    fadeIn: z.number(trackType).min(0).max(10).default(0),
    fadeOut: z.number(trackType).min(0).max(10).default(0),
    duck: z.boolean(trackType).default(false),
    lane: z.number(trackType).int(trackFault).min(0, lanes).max(14, lanes).optional(),
  },
  trackFault,
);

const soundFault = says('Son invalide.');
const soundType = typed('Son invalide.');
const sound = z.object(
  {
    userSoundId: z.string(soundType).max(100).optional(),
    soundId: z.string(soundType).max(100).optional(),
    at: time('Position du son'),
    volume: volume.default(1),
    length: z
      .number(says('Durée du son invalide.'))
      .min(0.1, says('Un son dure au moins 0,1 s.'))
      .max(60, says('Un son dure au plus 60 s.'))
      .optional(),
    lane: z.number(soundType).int(soundFault).min(0).max(14).optional(),
  },
  soundFault,
);

const colour = z.string(typed('Couleur invalide (format #RRGGBB).')).regex(/^#[0-9a-fA-F]{6}$/, says('Couleur invalide (format #RRGGBB).'));
const lookPlace = says('Position : de 5 à 95 %.');
const look = z.strictObject(
  {
    font: z.enum(SUBTITLE_FONTS, says('Police inconnue.')).optional(),
    textColor: colour.optional(),
    activeWordColor: colour.optional(),
    sizeFactor: z.number(typed('Taille : de 0,6 à 1,6.')).min(0.6, says('Taille : de 0,6 à 1,6.')).max(1.6, says('Taille : de 0,6 à 1,6.')).optional(),
    position: z.enum(['top', 'center', 'lower_third', 'bottom'], says('Position inconnue.')).optional(),
    outline: z.boolean().optional(),
    box: z.boolean().optional(),
    emojis: z.boolean().optional(),
    x: z.number(lookPlace).min(0.05, lookPlace).max(0.95, lookPlace).optional(),
    y: z.number(lookPlace).min(0.05, lookPlace).max(0.95, lookPlace).optional(),
    transition: z.enum(['auto', 'fade', 'pop', 'slide', 'none'], says('Transition inconnue.')).optional(),
  },
  says('Apparence des sous-titres invalide.'),
);

const between = (min, max, message) => z.number(typed(message)).min(min, says(message)).max(max, says(message));
const captionSettings = z
  .strictObject(
    {
      display: z.enum(['word', 'group', 'sentence'], says('Affichage inconnu.')).optional(),
      maxWords: z.number().int().min(1).max(12).optional(),
      density: z.enum(['less', 'standard', 'more', 'single'], says('Densité inconnue.')).optional(),
      silenceSec: between(0.2, 2, 'Silence : 0,2 à 2 s.').optional(),
      minSec: between(0.3, 3, 'Durée minimale : 0,3 à 3 s.').optional(),
      maxSec: between(0.8, 8, 'Durée maximale : 0,8 à 8 s.').optional(),
      case: z.enum(['none', 'lower', 'upper', 'title'], says('Casse inconnue.')).optional(),
      removePunctuation: z.boolean().optional(),
      censor: list(z.string().trim().min(1).max(40), { max: 50, tooMany: '50 mots censurés au plus.' }).optional(),
      censorStyle: z.enum(['middle', 'whole'], says('Censure inconnue.')).optional(),
      highlight: z.boolean().optional(),
      entry: z.enum(['auto', 'fade', 'pop', 'slide', 'blur', 'none'], says('Animation inconnue.')).optional(),
    },
    says('Réglages des sous-titres invalides.'),
  )
  .refine((c) => c.minSec === undefined || c.maxSec === undefined || c.minSec <= c.maxSec, says('La durée minimale dépasse la maximale.'));

const wordCount = z.number(typed('Nombre de mots invalide.')).int(says('Nombre de mots invalide.')).min(1, says('De 1 à 12 mots.')).max(12, says('De 1 à 12 mots.'));
export const subtitleSettings = z.strictObject(
  {
    styleId: z.enum(SUBTITLE_STYLE_IDS, says('Style de sous-titres inconnu.')).optional(),
    display: z.enum(['word', 'group', 'sentence'], says('Affichage des sous-titres inconnu.')).optional(),
    maxWords: wordCount.optional(),
    captions: captionSettings.optional(),
    look: look.optional(),
  },
  says('Sous-titres invalides.'),
);

const spotlight = z.object(
  {
    layer: z.number(typed('Élément invalide.')).int(says('Élément invalide.')).min(0).max(31),
    x: z.number(typed('Position invalide.')).min(0).max(1),
    y: z.number(typed('Position invalide.')).min(0).max(1),
    scale: z.number(typed('Taille invalide.')).min(0.1).max(0.96),
    hidden: z.boolean(typed('Affichage invalide.')).default(false),
  },
  says('Élément mis en avant invalide.'),
);

const title = z.object(
  {
    text: cleaned({
      type: 'Titre invalide.',
      min: 1,
      empty: 'Un titre ne peut pas être vide.',
      max: 80,
      long: 'Un titre fait au plus 80 caractères.',
    }),
    start: time('Début du titre'),
    end: time('Fin du titre'),
    position: z.enum(TITLE_POSITIONS, says('Position du titre invalide.')).default('center'),
    suggestions: z
      .array(z.string(typed('Titre invalide.')), typed('Titre invalide.'))
      .max(3, says('3 propositions au plus.'))
      .transform((texts) => texts.map((s) => cutText(cleanText(s), 80)).filter((s) => s !== ''))
      .optional(),
  },
  says('Titre invalide.'),
);

const openingFault = "Titre d'ouverture invalide.";
const opening = z.object(
  {
    hidden: z.boolean(typed(openingFault)).optional(),
    text: cleaned({ type: openingFault, min: 1, empty: openingFault, max: 80, long: openingFault }).optional(),
    y: between(0.05, 0.95, 'Position invalide.').optional(),
  },
  says(openingFault),
);

export const draftSchema = z.object(
  {
    segments: list(segment, {
      type: 'Passages invalides.',
      min: 1,
      tooFew: 'Gardez au moins un passage.',
      max: MAX_PASSAGES,
      tooMany: `${MAX_PASSAGES} passages au plus.`,
    }),
    words: list(wordFix, { type: 'Mots invalides.', max: 300, tooMany: 'Au plus 300 mots corrigés par clip.' }).default([]),
    addedWords: list(addedWord, { type: 'Mots ajoutés invalides.', max: 50, tooMany: '50 mots ajoutés au plus.' }).default([]),
    reframe: list(reframe, { type: 'Cadrage invalide.', max: 50, tooMany: '50 changements de cadre au plus.' }).default([]),
    anchor: anchor.nullable().optional(),
    layers: list(frame, { type: 'Cadres invalides.', max: 6, tooMany: '6 cadres au plus.' }).default([]),
    removed: list(decisionId, { type: 'Effets invalides.', max: 200 }).default([]),
    audio: list(track, { type: 'Pistes audio invalides.', max: 60, tooMany: 'Trop de pistes audio.' }).default([]),
    originalVolume: volume.default(1),
    sfx: list(sound, { type: 'Sons invalides.', max: 30, tooMany: '30 sons au plus.' }).default([]),
    subtitles: subtitleSettings.nullable().default(null),
    spotlight: list(spotlight, {
      type: 'Éléments mis en avant invalides.',
      max: 32,
      tooMany: '32 éléments mis en avant au plus.',
    }).default([]),
    titles: list(title, { type: 'Titres invalides.', max: 10, tooMany: '10 titres au plus.' }).default([]),
    opening: opening.nullable().default(null),
  },
  says('Édition invalide.'),
);

// ---- Normalisation -------------------------------------------------------------------------------------

// Subtitle settings with only the members given, colours in upper case; null when nothing is left.
export function normaliseSubtitles(settings) {
  if (!isObject(settings)) return null;
  const out = {};
  for (const [key, value] of Object.entries(settings)) {
    if (value === undefined) continue;
    if (key === 'look' || key === 'captions') {
      const inner = {};
      for (const [k, v] of Object.entries(value)) {
        if (v === undefined) continue;
        inner[k] = k === 'textColor' || k === 'activeWordColor' ? v.toUpperCase() : v;
      }
      if (Object.keys(inner).length > 0) out[key] = inner;
    } else {
      out[key] = value;
    }
  }
  return Object.keys(out).length > 0 ? out : null;
}

// The clip a draft is checked against:
//   limits {min, max}: where the clip may lie in the source, in seconds;
//   wordStarts: starts of the transcript words (source seconds);
//   decisions: ids of the clip's automatic effects;
//   audioFiles: Map of uploaded audio id → duration in seconds;
//   sounds: ids of the account's sounds;
//   spotlightCount: how many elements the clip can put forward.
const sortBy = (items, key) => items.map((item, i) => [item, i]).sort((a, b) => a[0][key] - b[0][key] || a[1] - b[1]).map(([item]) => item);

function refuse(error) {
  return { ok: false, error };
}

// Checks a candidate draft and answers {ok: true, draft, lengthSec} or {ok: false, error} with the first
// problem's message.
export function checkDraft(candidate, clip) {
  const parsed = draftSchema.safeParse(candidate);
  if (!parsed.success) return refuse(parsed.error.issues[0]?.message || 'Édition invalide.');
  const d = parsed.data;
  const { min, max } = clip.limits;

  // Passages: clamped to the limits, long enough, in order; then the limits themselves and the length.
  const segments = d.segments.map((s) => ({ start: Math.max(s.start, min), end: Math.min(s.end, max) }));
  for (let i = 0; i < segments.length; i += 1) {
    const s = segments[i];
    if (round3(s.end - s.start) < MIN_PASSAGE_SEC) return refuse('Un passage gardé dure au moins 0,3 s.');
    if (i > 0 && s.start < segments[i - 1].end - 0.001) return refuse('Les passages doivent se suivre sans se chevaucher.');
  }
  for (const s of d.segments) {
    if (s.start < min - 0.001 || s.end > max + 0.001) {
      return refuse(`Le clip doit rester entre ${min.toFixed(1)} s et ${max.toFixed(1)} s de la vidéo.`);
    }
  }
  const lengthSec = round3(segments.reduce((sum, s) => sum + (s.end - s.start), 0));
  if (lengthSec < MIN_CLIP_SEC || lengthSec > MAX_CLIP_SEC) {
    return refuse(`Un clip dure de ${MIN_CLIP_SEC} à ${MAX_CLIP_SEC} secondes.`);
  }

  // Words: corrections of transcript words, and added words inside the limits.
  const starts = new Set((clip.wordStarts || []).map(round3));
  for (const w of d.words) if (!starts.has(round3(w.start))) return refuse('Une correction ne correspond à aucun mot.');
  for (const w of d.words) {
    if (w.newStart !== undefined && w.newEnd !== undefined && w.newEnd <= w.newStart) return refuse('Un mot doit finir après son début.');
  }
  for (const w of d.addedWords) if (w.end <= w.start) return refuse('Un mot doit finir après son début.');
  for (const w of d.addedWords) {
    if (w.start < min - 0.001 || w.end > max + 0.001) return refuse('Un mot ajouté doit tenir dans le clip.');
  }
  const addedWords = sortBy(d.addedWords, 'start');

  // Framing.
  for (const r of d.reframe) {
    if (r.to <= r.from || r.from > lengthSec + 0.001) return refuse('Un changement de cadre doit tenir dans le clip.');
  }
  const ids = new Set();
  for (const layer of d.layers) {
    if (ids.has(layer.id)) return refuse('Deux cadres portent le même nom.');
    ids.add(layer.id);
  }
  for (const layer of d.layers) {
    const from = layer.from ?? 0;
    const to = layer.to ?? lengthSec;
    if (from > lengthSec + 0.001 || to <= from) return refuse('Un cadre doit tenir dans le clip.');
  }

  // Effects and elements put forward.
  const decisions = new Set(clip.decisions || []);
  for (const id of d.removed) if (!decisions.has(id)) return refuse("Un effet retiré n'existe pas sur ce clip.");
  const placed = new Set();
  for (const s of d.spotlight) {
    if (placed.has(s.layer)) return refuse('Un élément mis en avant est placé deux fois.');
    placed.add(s.layer);
  }
  const spotlightCount = clip.spotlightCount ?? 0;
  for (const s of d.spotlight) if (s.layer >= spotlightCount) return refuse("Un élément mis en avant n'existe pas sur ce clip.");

  // Audio tracks and sound effects.
  const files = clip.audioFiles instanceof Map ? clip.audioFiles : new Map();
  const audio = [];
  for (const t of d.audio) {
    if (!files.has(t.audioId)) return refuse('Une piste audio n\'existe plus : importez-la de nouveau.');
    const fileSec = files.get(t.audioId);
    if (t.at >= lengthSec) return refuse('Une piste audio commence après la fin du clip.');
    if (t.from >= fileSec) return refuse('Une piste audio commence après la fin de son fichier.');
    const room = Math.min(fileSec - t.from, lengthSec - t.at);
    audio.push({ ...t, length: round3(t.length === undefined ? room : Math.min(t.length, room)) });
  }
  const sounds = new Set(clip.sounds || []);
  const kept = d.sfx.filter((s) => typeof s.userSoundId === 'string');
  for (const s of kept) {
    if (!sounds.has(s.userSoundId)) return refuse("Un son du brouillon n'est pas dans vos sons : importez-le de nouveau.");
    if (s.at >= lengthSec) return refuse('Un son est placé après la fin du clip.');
  }
  const sfx = sortBy(kept, 'at').map(({ soundId, ...s }) => ({ ...s, at: round3(s.at) }));

  // Titles.
  const titles = [];
  for (const t of d.titles) {
    if (t.end <= t.start) return refuse('Un titre doit finir après son début.');
    if (t.start >= lengthSec) return refuse('Un titre commence après la fin du clip.');
    const end = Math.min(t.end, lengthSec);
    if (end - t.start < MIN_TITLE_SEC - 0.0005) return refuse('Un titre dure au moins 0,3 s.');
    titles.push({ ...t, start: round3(t.start), end: round3(end) });
  }

  const draft = {
    segments: segments.map((s) => ({ start: round3(s.start), end: round3(s.end) })),
    words: d.words,
    addedWords,
    reframe: d.reframe,
    ...(d.anchor !== undefined ? { anchor: d.anchor } : {}),
    layers: d.layers,
    removed: d.removed,
    audio,
    originalVolume: d.originalVolume,
    sfx,
    subtitles: normaliseSubtitles(d.subtitles),
    spotlight: d.spotlight,
    titles: sortBy(titles, 'start'),
    opening: d.opening,
  };
  return { ok: true, draft, lengthSec };
}

// ---- Default draft -------------------------------------------------------------------------------------

// The draft of a clip nobody has edited (version 0).
export function defaultDraft(desc) {
  const d = isObject(desc) ? desc : {};
  return {
    version: 0,
    segments: describedSegments(d),
    words: [],
    addedWords: [],
    reframe: [],
    anchor: d.anchor ?? null,
    layers: Array.isArray(d.layers) ? d.layers : [],
    removed: [],
    audio: [],
    originalVolume: 1,
    sfx: Array.isArray(d.sfx) ? d.sfx : [],
    subtitles: d.subtitles ?? null,
    spotlight: [],
  };
}

// The draft the editor starts from: the default draft with the newest known draft's members laid over it.
export function startingDraft(desc, newest) {
  const base = defaultDraft(desc);
  if (!isObject(newest)) return base;
  const draft = { ...base, ...newest };
  draft.version = finite(newest.version) ? newest.version : 0;
  return draft;
}

// The body the editor sends for a draft: every member, absent lists as [], absent objects as null.
export function draftBody(draft) {
  const d = isObject(draft) ? draft : {};
  const body = {};
  for (const key of DRAFT_MEMBERS) {
    if (key === 'originalVolume') body[key] = finite(d[key]) ? d[key] : 1;
    else if (key === 'subtitles' || key === 'opening' || key === 'anchor') body[key] = d[key] ?? null;
    else body[key] = Array.isArray(d[key]) ? d[key] : [];
  }
  return body;
}

// The total length of a draft's passages (speed 1 unless a passage says otherwise).
export function draftLength(draft) {
  const segments = isObject(draft) && Array.isArray(draft.segments) ? draft.segments : [];
  let total = 0;
  for (const s of segments) {
    if (!isObject(s) || !finite(s.start) || !finite(s.end)) continue;
    const speed = finite(s.speed) && s.speed > 0 ? s.speed : 1;
    total += Math.max(0, s.end - s.start) / speed;
  }
  return round3(total);
}

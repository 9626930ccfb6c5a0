// A clip's draft: the member checks with their French refusals, the checks against the clip, the
// normalisation of an accepted draft and the default draft of a clip description.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { checkDraft, defaultDraft, startingDraft, draftBody } from '../../renderer/src/editor/draft.js';
import { clipLimits } from '../../renderer/src/editor/local-api.js';

// A clip kept from 10 to 40 s of a source it may take from 0 to 100 s, with two transcript words.
const CLIP = {
  limits: { min: 0, max: 100 },
  wordStarts: [12, 12.5],
  decisions: ['d1'],
  audioFiles: new Map(),
  sounds: ['s1'],
  spotlightCount: 0,
};
const base = (extra = {}) => ({ segments: [{ start: 10, end: 40 }], ...extra });
const refusal = (candidate, clip = CLIP) => {
  const answer = checkDraft(candidate, clip);
  return answer.ok ? 'accepted' : answer.error;
};
const many = (n, make) => Array.from({ length: n }, (_, i) => make(i));
const frame = (extra = {}) => ({ id: 'f1', kind: 'manual', src: { x: 0, y: 0, w: 0.5, h: 0.5 }, dst: { x: 0, y: 0, w: 1, h: 1 }, z: 1, ...extra });

test('member checks: the first problem in the members’ order, with its message', () => {
  const cases = [
    ['not an object', 5, 'Édition invalide.'],
    ['a list', [], 'Édition invalide.'],
    ['no passages', {}, 'Passages invalides.'],
    ['an empty list of passages', { segments: [] }, 'Gardez au moins un passage.'],
    ['31 passages', { segments: many(31, (i) => ({ start: i, end: i + 0.5 })) }, '30 passages au plus.'],
    ['31 passages, one broken: the count first', { segments: [{ start: 'x' }, ...many(30, (i) => ({ start: i, end: i + 1 }))] }, '30 passages au plus.'],
    ['a start that is text', { segments: [{ start: '1', end: 20 }] }, 'Début invalide.'],
    ['an end below 0', { segments: [{ start: 10, end: -1 }] }, 'Fin invalide.'],
    ['a start past a day', { segments: [{ start: 86401, end: 86402 }] }, 'Début invalide.'],
    ['a passage that is not an object', { segments: [7] }, 'Passages invalides.'],
    ['passages before words', { segments: [{ start: 'x', end: 1 }], words: 5 }, 'Début invalide.'],
    ['words not a list', base({ words: {} }), 'Mots invalides.'],
    ['301 corrections', base({ words: many(301, (i) => ({ start: i })) }), 'Au plus 300 mots corrigés par clip.'],
    ['a correction without a start', base({ words: [{ text: 'a' }] }), 'Mot invalide.'],
    ['a corrected text that is a number', base({ words: [{ start: 12, text: 5 }] }), 'Texte invalide.'],
    ['a corrected word of 41 characters', base({ words: [{ start: 12, text: 'a'.repeat(41) }] }), 'Un mot corrigé fait au plus 40 caractères.'],
    ['a correction’s new start that is text', base({ words: [{ start: 12, newStart: 'x' }] }), 'Début de mot invalide.'],
    ['a removal that is not a boolean', base({ words: [{ start: 12, removed: 1 }] }), 'Mot invalide.'],
    ['an added word of blanks', base({ addedWords: [{ text: ' \t ', start: 12, end: 13 }] }), 'Un mot ajouté ne peut pas être vide.'],
    ['51 added words', base({ addedWords: many(51, (i) => ({ text: 'a', start: i, end: i + 1 })) }), '50 mots ajoutés au plus.'],
    ['an added word’s end that is text', base({ addedWords: [{ text: 'a', start: 12, end: 'x' }] }), 'Fin de mot invalide.'],
    ['a reframe position that is text', base({ reframe: [{ from: 0, to: 1, x: 'a' }] }), 'Position invalide.'],
    ['a reframe position above 1 (zod’s own words)', base({ reframe: [{ from: 0, to: 1, x: 2 }] }), 'Too big: expected number to be <=1'],
    ['51 reframe changes', base({ reframe: many(51, (i) => ({ from: i, to: i + 1, x: 0.5 })) }), '50 changements de cadre au plus.'],
    ['an anchor that is a number', base({ anchor: 5 }), 'Ancrage invalide.'],
    ['an anchor’s start that is text', base({ anchor: { t: 'x', x: 0.5, y: 0.5 } }), "Début de l'ancrage invalide."],
    ['7 frames', base({ layers: many(7, (i) => frame({ id: `f${i}` })) }), '6 cadres au plus.'],
    ['a frame of an unknown kind', base({ layers: [frame({ kind: 'big' })] }), 'Cadre invalide.'],
    ['a source box under 0.02', base({ layers: [frame({ src: { x: 0, y: 0, w: 0.01, h: 0.5 } })] }), 'Cadre trop petit.'],
    ['a source box past the picture', base({ layers: [frame({ src: { x: 0.9, y: 0, w: 0.5, h: 0.5 } })] }), "Un cadre doit rester dans l'image."],
    ['a placement off the picture', base({ layers: [frame({ dst: { x: 0.99, y: 0, w: 0.5, h: 0.5 } })] }), "Un cadre doit rester dans l'image."],
    ['a frame id of 21 characters', base({ layers: [frame({ id: 'x'.repeat(21) })] }), 'Cadre invalide.'],
    ['a frame’s end that is text', base({ layers: [frame({ to: 'x' })] }), 'Fin du cadre invalide.'],
    ['an effect id of another form', base({ removed: ['x1'] }), 'Effet inconnu.'],
    ['201 effect ids (zod’s own words)', base({ removed: many(201, () => 'd1') }), 'Too big: expected array to have <=200 items'],
    ['61 audio tracks', base({ audio: many(61, () => ({ audioId: 'a', at: 0 })) }), 'Trop de pistes audio.'],
    ['an audio lane of 15', base({ audio: [{ audioId: 'a', at: 0, lane: 15 }] }), '15 pistes au plus.'],
    ['an audio track that is text', base({ audio: ['a'] }), 'Piste invalide.'],
    ['a volume of 3', base({ originalVolume: 3 }), 'Volume : de 0 à 2.'],
    ['a volume that is text', base({ originalVolume: '1' }), 'Volume invalide.'],
    ['31 sounds', base({ sfx: many(31, () => ({ userSoundId: 's1', at: 0 })) }), '30 sons au plus.'],
    ['a sound of 0.05 s', base({ sfx: [{ userSoundId: 's1', at: 0, length: 0.05 }] }), 'Un son dure au moins 0,1 s.'],
    ['a sound of 61 s', base({ sfx: [{ userSoundId: 's1', at: 0, length: 61 }] }), 'Un son dure au plus 60 s.'],
    ['a sound length that is text', base({ sfx: [{ userSoundId: 's1', at: 0, length: 'x' }] }), 'Durée du son invalide.'],
    ['a sound position that is text', base({ sfx: [{ userSoundId: 's1', at: 'x' }] }), 'Position du son invalide.'],
    ['an unknown member in subtitles', base({ subtitles: { size: 2 } }), 'Sous-titres invalides.'],
    ['an unknown subtitle style', base({ subtitles: { styleId: 'sub-x' } }), 'Style de sous-titres inconnu.'],
    ['an unknown display', base({ subtitles: { display: 'line' } }), 'Affichage des sous-titres inconnu.'],
    ['13 words on screen', base({ subtitles: { maxWords: 13 } }), 'De 1 à 12 mots.'],
    ['words on screen as text', base({ subtitles: { maxWords: '3' } }), 'Nombre de mots invalide.'],
    ['an unknown member in look', base({ subtitles: { look: { glow: true } } }), 'Apparence des sous-titres invalide.'],
    ['a colour by name', base({ subtitles: { look: { textColor: 'red' } } }), 'Couleur invalide (format #RRGGBB).'],
    ['an unknown font', base({ subtitles: { look: { font: 'Comic' } } }), 'Police inconnue.'],
    ['a size factor of 2', base({ subtitles: { look: { sizeFactor: 2 } } }), 'Taille : de 0,6 à 1,6.'],
    ['a look position of 0.99', base({ subtitles: { look: { x: 0.99 } } }), 'Position : de 5 à 95 %.'],
    ['an unknown member in captions', base({ subtitles: { captions: { speed: 1 } } }), 'Réglages des sous-titres invalides.'],
    ['a caption minimum over its maximum', base({ subtitles: { captions: { minSec: 2, maxSec: 1 } } }), 'La durée minimale dépasse la maximale.'],
    ['51 censored words', base({ subtitles: { captions: { censor: many(51, () => 'x') } } }), '50 mots censurés au plus.'],
    ['33 elements put forward', base({ spotlight: many(33, (i) => ({ layer: 0, x: 0, y: 0, scale: 0.5 })) }), '32 éléments mis en avant au plus.'],
    ['an element’s scale that is text', base({ spotlight: [{ layer: 0, x: 0, y: 0, scale: 'x' }] }), 'Taille invalide.'],
    ['an empty title', base({ titles: [{ text: '  ', start: 0, end: 2 }] }), 'Un titre ne peut pas être vide.'],
    ['a title of 81 characters', base({ titles: [{ text: 'a'.repeat(81), start: 0, end: 2 }] }), 'Un titre fait au plus 80 caractères.'],
    ['a title on the left', base({ titles: [{ text: 'a', start: 0, end: 2, position: 'left' }] }), 'Position du titre invalide.'],
    ['four suggestions', base({ titles: [{ text: 'a', start: 0, end: 2, suggestions: ['a', 'b', 'c', 'd'] }] }), '3 propositions au plus.'],
    ['11 titles', base({ titles: many(11, (i) => ({ text: 'a', start: i, end: i + 1 })) }), '10 titres au plus.'],
    ['an empty opening title', base({ opening: { text: '' } }), "Titre d'ouverture invalide."],
    ['an opening title at 0.99', base({ opening: { y: 0.99 } }), 'Position invalide.'],
  ];
  for (const [name, candidate, message] of cases) assert.equal(refusal(candidate), message, name);
});

test('checks against the clip: passages, length, limits, words, frames, effects, sounds and titles', () => {
  const wide = { ...CLIP, limits: { min: 0, max: 200 } };
  const cases = [
    ['a passage of 0.29 s', { segments: [{ start: 10, end: 40 }, { start: 50, end: 50.29 }] }, CLIP, 'Un passage gardé dure au moins 0,3 s.'],
    ['two passages touching end to start', { segments: [{ start: 10, end: 20 }, { start: 20, end: 30 }] }, CLIP, 'accepted'],
    ['two passages overlapping by 0.002 s', { segments: [{ start: 10, end: 20 }, { start: 19.998, end: 30 }] }, CLIP, 'Les passages doivent se suivre sans se chevaucher.'],
    ['exactly 5 s', { segments: [{ start: 10.1, end: 15.1 }] }, CLIP, 'accepted'],
    ['exactly 90 s', { segments: [{ start: 10, end: 100 }] }, CLIP, 'accepted'],
    ['4.999 s', { segments: [{ start: 10, end: 14.999 }] }, CLIP, 'Un clip dure de 5 à 90 secondes.'],
    ['90.001 s', { segments: [{ start: 10, end: 100.001 }] }, wide, 'Un clip dure de 5 à 90 secondes.'],
    ['a correction of no word', base({ words: [{ start: 13, text: 'x' }] }), CLIP, 'Une correction ne correspond à aucun mot.'],
    ['a correction matched at the millisecond', base({ words: [{ start: 12.0004, text: 'x' }] }), CLIP, 'accepted'],
    ['a corrected word ending before it starts', base({ words: [{ start: 12, newStart: 12.4, newEnd: 12.4 }] }), CLIP, 'Un mot doit finir après son début.'],
    ['an added word ending before it starts', base({ addedWords: [{ text: 'a', start: 20, end: 19 }] }), CLIP, 'Un mot doit finir après son début.'],
    ['an added word past the limits', base({ addedWords: [{ text: 'a', start: 99.5, end: 100.5 }] }), CLIP, 'Un mot ajouté doit tenir dans le clip.'],
    ['a reframe change past the clip', base({ reframe: [{ from: 31, to: 32, x: 0.5 }] }), CLIP, 'Un changement de cadre doit tenir dans le clip.'],
    ['a reframe change ending at its start', base({ reframe: [{ from: 3, to: 3, x: 0.5 }] }), CLIP, 'Un changement de cadre doit tenir dans le clip.'],
    ['two frames of one name', base({ layers: [frame(), frame()] }), CLIP, 'Deux cadres portent le même nom.'],
    ['a frame starting past the clip', base({ layers: [frame({ from: 31 })] }), CLIP, 'Un cadre doit tenir dans le clip.'],
    ['an effect the clip does not have', base({ removed: ['d2'] }), CLIP, "Un effet retiré n'existe pas sur ce clip."],
    ['an element put forward twice', base({ spotlight: [0, 0].map((layer) => ({ layer, x: 0, y: 0, scale: 0.5 })) }), CLIP, 'Un élément mis en avant est placé deux fois.'],
    ['an element the clip does not have', base({ spotlight: [{ layer: 0, x: 0, y: 0, scale: 0.5 }] }), CLIP, "Un élément mis en avant n'existe pas sur ce clip."],
    ['an audio track (no uploaded file here)', base({ audio: [{ audioId: 'a1', at: 0 }] }), CLIP, "Une piste audio n'existe plus : importez-la de nouveau."],
    ['a track after the clip', base({ audio: [{ audioId: 'a1', at: 30 }] }), { ...CLIP, audioFiles: new Map([['a1', 10]]) }, 'Une piste audio commence après la fin du clip.'],
    ['a track after its file', base({ audio: [{ audioId: 'a1', at: 0, from: 10 }] }), { ...CLIP, audioFiles: new Map([['a1', 10]]) }, 'Une piste audio commence après la fin de son fichier.'],
    ['a sound not in the account', base({ sfx: [{ userSoundId: 's9', at: 1 }] }), CLIP, "Un son du brouillon n'est pas dans vos sons : importez-le de nouveau."],
    ['a sound at the clip’s end', base({ sfx: [{ userSoundId: 's1', at: 30 }] }), CLIP, 'Un son est placé après la fin du clip.'],
    ['a title ending at its start', base({ titles: [{ text: 'a', start: 3, end: 3 }] }), CLIP, 'Un titre doit finir après son début.'],
    ['a title starting at the clip’s end', base({ titles: [{ text: 'a', start: 30, end: 31 }] }), CLIP, 'Un titre commence après la fin du clip.'],
    ['a title cut to 0.2 s', { segments: [{ start: 10, end: 21 }], titles: [{ text: 'a', start: 10.8, end: 12 }] }, CLIP, 'Un titre dure au moins 0,3 s.'],
  ];
  for (const [name, candidate, clip, message] of cases) assert.equal(refusal(candidate, clip), message, name);
});

test('a passage 70 s before the stored start names both limits with one decimal', () => {
  const limits = clipLimits({ startSec: 72.3, endSec: 92 }, null);
  assert.deepEqual(limits, { min: 12.3, max: 152, minLength: 5, maxLength: 90 });
  assert.equal(
    refusal({ segments: [{ start: 2.3, end: 20 }] }, { ...CLIP, limits }),
    'Le clip doit rester entre 12.3 s et 152.0 s de la vidéo.',
  );
  assert.deepEqual(clipLimits({ startSec: 30, endSec: 50 }, 80), { min: 0, max: 80, minLength: 5, maxLength: 90 }, 'capped at the source');
});

test('an accepted draft: cleaned texts, sorted lists, dropped members, normalised subtitles and length', () => {
  const answer = checkDraft(
    {
      segments: [{ start: 10, end: 20 }, { start: 25, end: 35.0004 }],
      words: [{ start: 12, text: ' un\tmot\ncorrigé ', removed: false, extra: 1 }],
      addedWords: [{ text: 'b', start: 30, end: 31 }, { text: 'a', start: 11, end: 12 }],
      sfx: [
        { userSoundId: 's1', at: 7.00049, soundId: 'old' },
        { userSoundId: 's1', at: 2 },
        { soundId: 'library-only', at: 1 },
      ],
      titles: [
        { text: 'Deux', start: 10, end: 12 },
        { text: '  Un  ', start: 1, end: 3, suggestions: ['  ', ` ${'é'.repeat(90)} `] },
      ],
      subtitles: { styleId: 'sub-kinetic', look: { textColor: '#ffaa00', activeWordColor: '#00ff00' }, captions: {} },
      version: 9,
      unknown: true,
    },
    { ...CLIP, limits: { min: 0, max: 100 } },
  );
  assert.equal(answer.ok, true, answer.error);
  const { draft, lengthSec } = answer;
  assert.equal(lengthSec, 20);
  assert.deepEqual(draft.segments, [{ start: 10, end: 20 }, { start: 25, end: 35 }]);
  assert.deepEqual(draft.words, [{ start: 12, text: 'un mot corrigé', removed: false }]);
  assert.deepEqual(draft.addedWords.map((w) => w.text), ['a', 'b']);
  assert.deepEqual(draft.sfx, [
    { userSoundId: 's1', at: 2, volume: 1 },
    { userSoundId: 's1', at: 7, volume: 1 },
  ]);
  assert.deepEqual(draft.titles.map((x) => [x.text, x.start, x.end, x.position]), [['Un', 1, 3, 'center'], ['Deux', 10, 12, 'center']]);
  assert.deepEqual(draft.titles[0].suggestions, ['é'.repeat(80)]);
  assert.deepEqual(draft.subtitles, { styleId: 'sub-kinetic', look: { textColor: '#FFAA00', activeWordColor: '#00FF00' } });
  assert.equal('version' in draft, false);
  assert.equal('unknown' in draft, false);
  assert.equal('anchor' in draft, false, 'an absent anchor stays absent');
  assert.deepEqual(
    [draft.reframe, draft.layers, draft.removed, draft.audio, draft.spotlight, draft.originalVolume, draft.opening],
    [[], [], [], [], [], 1, null],
  );

  const shortClip = checkDraft({ segments: [{ start: 10, end: 21 }], titles: [{ text: 'a', start: 10, end: 12 }] }, CLIP);
  assert.deepEqual(shortClip.draft.titles, [{ text: 'a', start: 10, end: 11, position: 'center' }], 'cut to the clip’s length');

  assert.deepEqual(checkDraft(base({ subtitles: {} }), CLIP).draft.subtitles, null, 'empty subtitles become null');
  assert.deepEqual(checkDraft(base({ sfx: [{ soundId: 'x', at: 1 }] }), CLIP).draft.sfx, [], 'only account sounds are kept');
  const limited = { ...CLIP, audioFiles: new Map([['a1', 10]]) };
  assert.equal(checkDraft(base({ audio: [{ audioId: 'a1', at: 25, from: 2 }] }), limited).draft.audio[0].length, 5, 'within clip and file');
  const from5 = { ...CLIP, limits: { min: 5, max: 100 } };
  assert.deepEqual(checkDraft(base({ segments: [{ start: 4.9995, end: 40 }] }), from5).draft.segments, [{ start: 5, end: 40 }], 'clamped');
});

test('the default draft of a description, the starting draft and the body sent', () => {
  const one = { startSec: 12, endSec: 40, segments: [{ startSec: 12, endSec: 40 }], layers: [{ id: 'x' }], sfx: 'no', anchor: { t: 0, x: 0.3, y: 0.5 } };
  assert.deepEqual(defaultDraft(one), {
    version: 0,
    segments: [{ start: 12, end: 40 }],
    words: [],
    addedWords: [],
    reframe: [],
    anchor: { t: 0, x: 0.3, y: 0.5 },
    layers: [{ id: 'x' }],
    removed: [],
    audio: [],
    originalVolume: 1,
    sfx: [],
    subtitles: null,
    spotlight: [],
  });
  const two = { startSec: 1, endSec: 9, segments: [{ startSec: 1, endSec: 4 }, { startSec: 6, endSec: 9 }] };
  assert.deepEqual(defaultDraft(two).segments, [{ start: 1, end: 4 }, { start: 6, end: 9 }]);
  const start = startingDraft(two, { segments: [{ start: 2, end: 9 }], titles: [], version: 4 });
  assert.equal(start.version, 4);
  assert.deepEqual(start.segments, [{ start: 2, end: 9 }]);
  assert.equal(start.originalVolume, 1, 'members the draft lacks come from the default');
  assert.equal(startingDraft(two, null).version, 0);
  const body = draftBody({ segments: [{ start: 1, end: 9 }], version: 3 });
  assert.deepEqual(Object.keys(body), ['segments', 'words', 'addedWords', 'reframe', 'anchor', 'layers', 'removed', 'audio', 'originalVolume', 'sfx', 'subtitles', 'spotlight', 'titles', 'opening']);
  assert.deepEqual([body.anchor, body.subtitles, body.opening, body.titles], [null, null, null, []]);
});

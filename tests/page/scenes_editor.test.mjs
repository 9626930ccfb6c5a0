// The AI mode's plan editor as the user works it: the settings bar's choices reaching the quote, the cast
// with its face box and the rotation of speakers, chained frames, the picture room of a scene and of the
// composer, fields that keep their focus while typed in, and the lock while a generation runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { aiScreen, settle, uploadReplies } from './scenes_env.mjs';

const catalog = {
  models: {
    ok: true,
    data: {
      sceneModels: [
        { id: 'kling-2', name: 'Kling 2', featured: true, sceneTierLabel: 'Pro', sceneResolutions: ['720p', '1080p'], sceneUsdPerSec: { '720p': 0.1, '1080p': 0.2 } },
        { id: 'wan-1', name: 'Wan', sceneResolutions: ['480p', '720p'], sceneUsdPerSec: { '480p': 0.05, '720p': 0.08 } },
        { id: 'veo-3', name: 'Veo 3 fast', sceneFormats: ['1:1'], sceneUsdPerSec: { '1080p': 0.3 } },
        { id: 'avatar-1', name: 'Avatar', portrait: true },
        { id: 'off-1', name: 'Off', available: false },
      ],
    },
  },
  voices: { ok: true, data: { voices: [{ id: 'v1', languages: ['fr', 'en'] }, { id: 'v2' }, { id: 'v3' }], limits: { styles: [] } } },
  styles: { ok: true, data: { styles: [{ id: 'ps1', label: 'PlayStation' }, { id: 'cine', label: 'Cinéma <b>', resolution: '1080p' }] } },
};
const quote = { ok: true, data: { payable: true, totalUsd: 1 } };

// `sheets`: the project's sheets as the service lists them.
async function opened({ sheets = [], ...options } = {}) {
  const replies = { sceneCatalog: catalog, sceneQuote: quote, characterList: { ok: true, data: { sheets } }, ...uploadReplies() };
  const h = aiScreen({ ...options, replies: { ...replies, ...options.replies } });
  await settle();
  h.$('scenes-write').click();
  await settle();
  return h;
}

// Presses Lancer and gives back the body of the quote it asked.
async function quoted(h, text = 'Un chat qui danse') {
  if (h.$('scenes-ask').value !== text) h.type(h.$('scenes-ask'), text);
  h.$('scenes-run').click();
  await settle();
  return h.of('sceneQuote').at(-1).args[0];
}

const chip = (h, name) => h.$('scenes-bar').querySelector(`[data-chip="${name}"]`);
function choose(h, name, attr, value) {
  chip(h, name).click();
  const item = h.$('scenes-bar').querySelector(`[${attr}="${value}"]`);
  assert.ok(item, `${name}: ${value} listed`);
  item.click();
}

test('each choice of the settings bar reaches the plan sent for a quote', async () => {
  const cases = [
    ['format', [['format', 'data-format', '16:9']], { format: '16:9', modelId: 'kling-2', resolution: '720p' }],
    ['a model takes the nearest quality it makes', [['quality', 'data-quality', '1080p'], ['model', 'data-model', 'wan-1']], { modelId: 'wan-1', resolution: '720p' }],
    ['a quality the model lacks moves to a model that makes it', [['quality', 'data-quality', '480p']], { modelId: 'wan-1', resolution: '480p' }],
    ['a square-only model sets the format', [['model', 'data-model', 'veo-3']], { modelId: 'veo-3', format: '1:1', resolution: '1080p' }],
    ['a style with its own quality', [['style', 'data-style', 'cine']], { style: 'cine', subtitles: true, resolution: '1080p', modelId: 'kling-2' }],
    ['a chained style is made at 480p', [['style', 'data-style', 'ps1']], { style: 'ps1', resolution: '480p', modelId: 'wan-1' }],
    ['captions off', [['subtitles']], { subtitles: false, style: null }],
  ];
  for (const [name, steps, expected] of cases) {
    const h = await opened();
    for (const [chipName, attr, value] of steps) {
      if (attr) choose(h, chipName, attr, value);
      else chip(h, chipName).click();
      assert.equal(h.$('scenes-bar').querySelector('.scenes-list'), null, `${name}: the list closes on a choice`);
    }
    const body = await quoted(h);
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(body[key], value, `${name}: ${key}`);
    assert.deepEqual(Object.keys(body), ['projectId', 'format', 'resolution', 'modelId', 'subtitles', 'style', 'characters', 'speakers', 'scenes'], name);
  }
});

test('the bar shows the model with its logo, price and tiles; one list at a time; a chained style hides the quality', async () => {
  const h = await opened();
  const model = chip(h, 'model');
  assert.equal(model.querySelector('img').getAttribute('src'), 'providers/kling.svg');
  // 0.1 $ a second at 720p, 30 s, 36.5 credits a dollar, rounded up.
  assert.equal(model.title, 'Kling 2 · Pro, ≈ 110 crédits / 30 s');
  model.click();
  const tiles = [...h.$('scenes-bar').querySelectorAll('[data-model]')];
  assert.deepEqual(tiles.map((el) => el.dataset.model), ['kling-2', 'wan-1', 'veo-3', 'off-1'], 'no avatar model among the tiles');
  assert.deepEqual(tiles.map((el) => el.disabled), [false, false, false, true]);
  const veo = tiles[2].querySelector('.hue-tile');
  assert.equal(veo.textContent, 'Veo');
  assert.match(veo.getAttribute('style'), /hsl\(\d+ /);
  assert.equal(tiles[0].querySelector('.scenes-tier').textContent, 'Pro');
  chip(h, 'quality').click();
  assert.equal(h.$('scenes-bar').querySelectorAll('.scenes-list').length, 1, 'one list at a time');
  const k2 = h.$('scenes-bar').querySelector('[data-quality="2K"]');
  assert.equal(k2.disabled, true);
  assert.equal(k2.title, '2K : aucun modèle vidéo ne le propose');
  h.window.document.dispatchEvent(new h.window.KeyboardEvent('keydown', { key: 'Escape' }));
  assert.equal(h.$('scenes-bar').querySelector('.scenes-list'), null, 'Escape closes the list');
  chip(h, 'style').click();
  assert.equal(h.$('scenes-bar').querySelector('b'), null, 'style labels are escaped');
  assert.match(h.$('scenes-bar').querySelector('[data-style="cine"]').textContent, /Cinéma <b>/);
  h.$('scenes-bar').querySelector('[data-style="ps1"]').click();
  assert.equal(chip(h, 'quality'), null, 'the style fixes the quality');
  assert.equal(h.scenes().plan.resolution, '480p');
  assert.equal(chip(h, 'style').title, 'Direction artistique : PlayStation');
  h.shell.composer.setMode('clip');
  assert.equal(h.$('scenes-bar').hidden, true, 'no bar in the clip mode');
});

test('cast pills, face box and the speaker rotation reach the plan body', async () => {
  const sheets = [
    { id: 'sh1', name: 'Max', status: 'ready', assetId: 'asset-sh1', imageUrl: 'https://cdn.test/sh1.png' },
    { id: 'sh2', name: 'Lou', status: 'generating' },
    { id: 'sh3', name: 'Raté', status: 'failed' },
    { id: 'pl1', name: 'Plage', kind: 'location', status: 'ready', assetId: 'asset-pl1', imageUrl: 'https://cdn.test/pl1.png' },
  ];
  const h = await opened({ sheets });
  const [a, b] = h.scenes().plan.characters.map((c) => c.key);
  // The two characters of the plan are offered, with a new one.
  h.q('[data-add-cast]').click();
  assert.deepEqual(h.qa('.scene-menu [role="menuitem"]').map((el) => el.textContent), ['Personnage A', 'Personnage B', 'Nouveau personnage']);
  h.q(`[data-join="${a}"]`).click();
  h.q('[data-add-cast]').click();
  h.q(`[data-join="${b}"]`).click();
  assert.deepEqual(h.qa('[data-pill]').map((el) => el.textContent), ['Personnage A', 'Personnage B']);
  for (let i = 0; i < 3; i += 1) h.q('[data-add-line]').click();
  const speakers = () => h.qa('[data-speaker]').map((el) => el.selectedOptions[0].textContent);
  assert.deepEqual(speakers(), ['Personnage A', 'Personnage B', 'Personnage A']);

  // A's face box: name, voice, language; the project's sheets load once asked.
  h.q(`[data-pill="${a}"]`).click();
  assert.equal(h.q('.scene-face-tile.is-loading').textContent, 'Chargement…');
  await settle();
  const box = h.q('.scene-facebox');
  assert.ok(box);
  assert.deepEqual([...box.querySelectorAll('[data-face-sheet]')].map((el) => [el.title, el.disabled]), [['Max', false], ['Lou', true]], 'no failed sheet, no place');
  h.type(box.querySelector('[data-name]'), 'Léa');
  assert.equal(h.q('[data-name]'), box.querySelector('[data-name]'), 'the name field stays');
  h.q('[data-voice-step="1"]').click();
  assert.equal(h.q('.scene-voice').textContent, 'Voix 2');
  const language = h.q('[data-voice-language]');
  language.value = 'en';
  h.fire(language, 'change');
  // B takes the ready sheet, and its name.
  h.q(`[data-pill="${b}"]`).click();
  h.q('[data-face-sheet="sh1"]').click();
  assert.equal(h.q('.scene-facebox'), null, 'choosing a sheet closes the box');
  assert.deepEqual(h.qa('[data-pill]').map((el) => el.textContent), ['Léa', 'Max']);
  h.qa('[data-line]').forEach((el, i) => h.type(el, ['Salut', 'Bonjour', 'On y va'][i]));

  const body = await quoted(h);
  assert.deepEqual(body.characters, [{ id: b, note: 'Max', assetId: 'asset-sh1' }]);
  assert.deepEqual(body.speakers, [
    { id: a, name: 'Léa', voice: { source: 'runware', voiceId: 'v2', language: 'en' } },
    { id: b, name: 'Max', voice: { source: 'runware', voiceId: 'voice-02', language: 'en' } },
  ]);
  assert.deepEqual(body.scenes[0].characterIds, [b]);
  assert.deepEqual(body.scenes[0].lines.map((l) => l.speakerId), [a, b, a]);

  // Léa leaves the scene but keeps her lines, so she stays in the plan; a fresh, unused one goes entirely.
  h.q(`[data-pill="${a}"]`).click();
  h.q('[data-leave]').click();
  assert.deepEqual(h.scenes().plan.scenes[0].cast, [b]);
  assert.equal(h.scenes().plan.characters.length, 2);
  h.q('[data-add-cast]').click();
  h.q('[data-join-new]').click();
  const fresh = h.scenes().plan.characters[2].key;
  assert.ok(h.q(`[data-pill="${fresh}"][aria-expanded="true"]`), 'a new character opens its face box');
  h.q('[data-leave]').click();
  assert.equal(h.scenes().plan.characters.length, 2);
});

test('without a project a pill asks for a photo at once', async () => {
  const h = await opened({ project: null });
  h.q('[data-add-cast]').click();
  h.q('[data-join]').click();
  h.q('[data-pill]').click();
  assert.equal(h.q('.scene-facebox'), null);
  assert.deepEqual(h.chooser.at(-1), { accept: 'image/jpeg,image/png,image/webp', multiple: false });
  const photo = h.file('lea.png');
  h.choose(photo);
  assert.equal(h.scenes().plan.characters[0].file, photo);
  assert.ok(h.q('[data-pill] img'), 'the pill shows the photo');
});

test('a chained style puts frame slots between the scenes; their pictures go to the plan once uploaded', async () => {
  const h = await opened();
  choose(h, 'style', 'data-style', 'ps1');
  h.$('scenes-add').click();
  const labels = () => h.qa('[data-pick-frame]').map((el) => el.getAttribute('aria-label'));
  assert.deepEqual(labels(), [
    'Première image · scène 1 : générée, touche pour mettre la tienne',
    'Image entre la scène 1 et la 2 : générée, touche pour mettre la tienne',
    'Dernière image · scène 2 : générée, touche pour mettre la tienne',
  ]);
  const order = h.qa('.scene-card, .scene-frame').map((el) => (el.matches('.scene-frame') ? 'frame' : 'card'));
  assert.deepEqual(order, ['frame', 'card', 'frame', 'card', 'frame']);
  h.qa('[data-pick-frame]')[1].click();
  assert.deepEqual(h.chooser.at(-1), { accept: 'image/jpeg,image/png,image/webp', multiple: false });
  h.choose(h.file('between.png'));
  h.qa('[data-pick-frame]')[0].click();
  h.choose(h.file('first.webp', 'image/webp'));
  assert.equal(labels()[1], 'Image entre la scène 1 et la 2 : ton image, touche pour la changer');
  // Videos are refused while frames chain; the add button asks for one picture.
  h.drop(h.qa('.scene-card')[1], [h.file('clip.mp4', 'video/mp4'), h.file('ref.jpg', 'image/jpeg')]);
  assert.equal(h.scenes().plan.scenes[1].images.length, 1);
  h.qa('[data-add-ref]')[0].click();
  assert.deepEqual(h.chooser.at(-1), { accept: 'image/jpeg,image/png,image/webp', multiple: false });

  const body = await quoted(h);
  assert.deepEqual(h.of('sceneUpload').map((c) => c.args[1]), ['ref.jpg', 'first.webp', 'between.png']);
  assert.deepEqual(body.scenes[0].firstFrame, { assetId: 'as2' });
  assert.deepEqual(body.scenes[0].lastFrame, { assetId: 'as3' });
  assert.equal(body.scenes[1].lastFrame, undefined);
  assert.deepEqual(body.scenes[1].references, [{ assetId: 'as1', kind: 'image', note: 'Image 1' }]);
  // A cleared slot goes back to the generated frame.
  h.qa('[data-clear-frame]')[0].click();
  assert.equal(h.scenes().plan.scenes[0].firstFrame, null);
  h.$('scenes-run').click();
  await settle();
  assert.equal(h.of('sceneUpload').length, 3, 'each file is uploaded once');
});

test('a scene takes at most four pictures with its faces and pins; the composer keeps three shared ones', async () => {
  const sheets = [{ id: 'pl1', name: 'Plage', kind: 'location', status: 'ready', assetId: 'asset-pl1', imageUrl: 'https://cdn.test/pl1.png' }];
  const h = await opened({ sheets });
  h.q('[data-add-cast]').click();
  h.qa('[data-join]')[0].click();
  h.q('[data-add-cast]').click();
  h.qa('[data-join]')[0].click();
  h.q('[data-pin]').click();
  await settle();
  const item = h.q('[data-shelf="pl1"]');
  assert.equal(item.getAttribute('aria-checked'), 'false');
  item.click();
  assert.deepEqual(h.scenes().plan.scenes[0].sheets.map((s) => s.id), ['pl1']);
  // Two faces and a pin leave room for one: of three dropped pictures the first stays.
  const dropped = ['a.png', 'b.png', 'c.png'].map((n) => h.file(n));
  h.drop(h.q('.scene-card'), dropped);
  assert.deepEqual(h.scenes().plan.scenes[0].images.map((r) => r.file), [dropped[0]]);
  assert.equal(h.q('[data-add-ref]'), null, 'no room, no add button');
  assert.equal(h.q('[data-add-cast]'), null, 'no room, no new face');
  assert.ok(h.q('[data-pin]'), 'pins can still be taken off');
  // A note on the reference.
  h.q('[data-ref]').click();
  h.type(h.q('[data-note]'), 'la lumière');

  // The composer's pictures: three at most, pictures only.
  h.$('scenes-refs-add').click();
  assert.deepEqual(h.chooser.at(-1), { accept: 'image/jpeg,image/png,image/webp', multiple: true });
  h.choose(h.file('s1.png'), h.file('v.mp4', 'video/mp4'), h.file('s2.png'), h.file('s3.png'), h.file('s4.png'));
  assert.equal(h.$('scenes-refs').querySelectorAll('.ref-tile').length, 3);
  assert.equal(h.$('scenes-refs-add'), null);
  assert.equal(h.$('scenes-notice').textContent, '3 images de référence au plus.');
  h.$('scenes-add').click();

  const body = await quoted(h);
  assert.deepEqual(body.scenes[0].references, [
    { assetId: 'as1', kind: 'image', note: 'la lumière' },
    { assetId: 'asset-pl1', kind: 'image', note: 'Plage' },
  ]);
  assert.deepEqual(body.scenes[1].references.map((r) => [r.assetId, r.note]), [['as2', ''], ['as3', ''], ['as4', '']], 'a scene without its own gets the shared ones');
  h.$('scenes-refs').querySelector('[data-remove-shared="0"]').click();
  assert.equal(h.$('scenes-refs').querySelectorAll('.ref-tile').length, 2);
});

test('typing in a prompt, a line, a name or a note keeps the field and its focus', async () => {
  const h = await opened();
  h.q('[data-add-cast]').click();
  h.qa('[data-join]')[0].click();
  h.q('[data-add-line]').click();
  h.drop(h.q('.scene-card'), [h.file('a.png')]);
  h.q('[data-ref]').click();
  h.q('[data-pill]').click();
  const plan = () => h.scenes().plan;
  const cases = [
    ['[data-prompt]', 'Une plage', () => plan().scenes[0].prompt],
    ['[data-line]', 'Bonjour', () => plan().scenes[0].lines[0].text],
    ['[data-name]', 'Léa', () => plan().characters[0].name],
    ['[data-note]', 'le ciel', () => plan().scenes[0].images[0].note],
  ];
  for (const [selector, value, read] of cases) {
    const field = h.q(selector);
    field.focus();
    h.type(field, value);
    assert.equal(h.q(selector), field, `${selector}: not drawn again`);
    assert.equal(h.window.document.activeElement, field, `${selector}: focus kept`);
    assert.equal(read(), value, selector);
  }
  // A press on the prompt closes the face box; the prompt keeps its focus.
  const prompt = h.q('[data-prompt]');
  prompt.focus();
  h.press(prompt);
  assert.equal(h.q('.scene-facebox'), null);
  assert.equal(h.q('[data-prompt]'), prompt);
  assert.equal(h.window.document.activeElement, prompt);
});

test('while a generation runs every control of the blocks and the bar is locked', async () => {
  const h = await opened({
    replies: {
      sceneCreate: { ok: true, data: { id: 'gen1', status: 'QUEUED' } },
      sceneGet: { ok: true, data: { status: 'SCENES' } },
    },
  });
  h.$('scenes-add').click();
  await quoted(h);
  h.$('scenes-run').click();
  await settle();
  assert.equal(h.of('sceneCreate').length, 1);
  const controls = h.qa('button, input, textarea, select');
  assert.ok(controls.length > 8);
  assert.deepEqual(controls.filter((el) => !el.disabled).map((el) => el.outerHTML.slice(0, 60)), []);
  assert.ok([...h.$('scenes-bar').querySelectorAll('[data-chip]')].every((el) => el.disabled));
  assert.equal(h.$('scenes-refs-add').disabled, true);
  const before = JSON.stringify(h.scenes().plan);
  h.$('scenes-add').click();
  h.q('[data-add-cast]').click();
  h.drop(h.q('.scene-card'), [h.file('a.png')]);
  assert.equal(JSON.stringify(h.scenes().plan), before, 'nothing changes the plan');
});

test('a character whose sheet is still drawn holds the launch until the polling brings it ready', async () => {
  let status = 'generating';
  const h = await opened({
    replies: {
      characterGet: () => ({
        ok: true,
        data: { sheet: { id: 'new1', name: 'Nina', status, ...(status === 'ready' ? { assetId: 'asset-n', imageUrl: 'https://cdn.test/n.png' } : {}) } },
      }),
    },
  });
  const [c] = h.scenes().plan.characters;
  h.shell.composer.scenes.sceneEdit(() => {
    c.sheet = { id: 'new1', name: 'Nina', status: 'generating' };
    c.name = 'Nina';
    h.scenes().plan.scenes[0].cast = [c.key];
  });
  h.shell.sheets.watchSheets();
  assert.ok(h.q('[data-pill] .is-pending'), 'the face shows the sheet being drawn');
  h.type(h.$('scenes-ask'), 'Nina danse');
  assert.equal(h.$('scenes-run').disabled, true, 'a sheet still drawn holds the launch');
  status = 'ready';
  h.clock.advance(3000);
  await settle();
  h.type(h.$('scenes-ask'), 'Nina danse !');
  assert.equal(h.$('scenes-run').disabled, false);
  const body = await quoted(h, 'Nina danse !');
  assert.deepEqual(body.characters, [{ id: c.key, note: 'Nina', assetId: 'asset-n' }]);
});

test('what the bar offers follows the catalogue: one model, or none at all', async () => {
  const one = {
    ...catalog,
    models: { ok: true, data: { sceneModels: [{ id: 'wan-1', name: 'Wan', sceneResolutions: ['720p'] }, { id: 'avatar-1', name: 'Avatar', portrait: true }] } },
  };
  const cases = [
    // [catalogue answer, chips shown, model chip disabled, voice row in the face box]
    ['one offered model', () => one, ['format', 'subtitles', 'style', 'model'], true, true],
    ['catalogue refused', () => Promise.reject(new Error('offline')), ['format', 'quality', 'subtitles'], null, false],
  ];
  for (const [name, answer, chips, modelOff, voices] of cases) {
    const h = await opened({ replies: { sceneCatalog: answer } });
    const shown = [...h.$('scenes-bar').querySelectorAll('[data-chip]')].map((el) => el.dataset.chip);
    assert.deepEqual(shown, chips, name);
    assert.equal(chip(h, 'model')?.disabled ?? null, modelOff, name);
    h.q('[data-add-cast]').click();
    h.q('[data-join]').click();
    h.q('[data-pill]').click();
    assert.equal(Boolean(h.q('.scene-voices')), voices, name);
  }
});

// A deferred answer: the test says when the service answers.
function later() {
  let answer;
  const promise = new Promise((resolve) => {
    answer = resolve;
  });
  return { promise, answer };
}

test('the face box\'s AI tile draws a sheet for its character, who takes it and has it watched until drawn', async () => {
  const withImages = { ...catalog, models: { ok: true, data: { ...catalog.models.data, sceneImageModels: [{ id: 'img-1', name: 'Flux', usd: 0.1, usdPerInputImage: 0.05 }] } } };
  const answers = [];
  let status = 'generating';
  const h = await opened({
    replies: {
      sceneCatalog: withImages,
      characterCreate: () => {
        const next = later();
        answers.push(next);
        return next.promise;
      },
      characterGet: (id) => ({ ok: true, data: { sheet: { id, name: 'Léa', status, ...(status === 'ready' ? { assetId: 'asset-lea', imageUrl: 'https://cdn.test/lea.png' } : {}) } } }),
    },
  });
  h.q('[data-add-cast]').click();
  h.qa('[data-join]')[0].click();
  const a = h.scenes().plan.characters[0].key;
  h.q(`[data-pill="${a}"]`).click();
  await settle();
  h.type(h.q('[data-name]'), 'Léa');
  const tile = h.q('[data-face-make]');
  assert.equal(tile?.textContent, 'Créer un personnage par IA');
  h.press(tile);

  // The maker replaces the tiles inside the box, named after the character.
  const box = h.q('.scene-facebox');
  const maker = box.querySelector('[data-face-maker]');
  assert.ok(maker, 'the maker is in the box');
  assert.equal(box.querySelector('[data-face-photo], [data-face-make]'), null, 'no tiles beside it');
  const part = (name) => h.q(`[data-face-maker] [data-part="${name}"]`);
  assert.equal(part('name').value, 'Léa');
  assert.equal(part('prompt').placeholder, 'Décris ton personnage : visage, style, tenue');
  assert.equal(part('make').textContent, 'Créer · 4 crédits', 'one drawing of 0.1 $ at 36.5 credits a dollar');
  assert.equal(part('make').disabled, true, 'no description yet');
  h.type(part('prompt'), 'Une aviatrice');
  assert.equal(part('make').disabled, false);
  const input = part('ref-file');
  Object.defineProperty(input, 'files', { value: [h.file('lea.png'), h.file('clip.mp4', 'video/mp4')], configurable: true });
  h.fire(input, 'change');
  assert.equal(h.qa('[data-face-maker] .sheet-ref').length, 1, 'pictures only');
  assert.equal(part('make').textContent, 'Créer · 6 crédits', '0.1 + 0.05 for the picture');

  // A refusal stays in the box; the next press sends the same record with the same request id.
  h.press(part('make'));
  await settle();
  assert.equal(part('make').disabled, true, 'busy while the service answers');
  answers[0].answer({ ok: false, status: 422, error: { message: 'Description <refusée>' } });
  await settle();
  assert.equal(h.q('[data-face-maker] [role="alert"]').textContent, 'Description <refusée>');
  assert.equal(h.q('.scene-facebox [data-face-maker]') !== null, true, 'the box stays on the maker');
  h.press(part('make'));
  await settle();
  answers[1].answer({ ok: true, data: { sheet: { id: 'new1', name: 'Léa', status: 'queued' } } });
  await settle();
  const [first, second] = h.of('characterCreate').map((c) => c.args);
  assert.deepEqual(first[0], { projectId: 'proj1', name: 'Léa', prompt: 'Une aviatrice', imageModelId: 'img-1', referenceAssetIds: ['as1'] });
  assert.match(first[1], /^[0-9a-f-]{36}$/);
  assert.notEqual(first[1], second[1], 'a refusal is an answer: the next creation is a new one');
  assert.deepEqual(second[0], first[0]);
  assert.deepEqual(h.of('sceneUpload').map((c) => c.args[1]), ['lea.png'], 'the picture is sent once');

  // The character takes the sheet, the box closes, and the sheet is watched until drawn.
  assert.equal(h.q('.scene-facebox'), null);
  assert.equal(h.scenes().plan.characters[0].sheet.id, 'new1');
  assert.ok(h.q(`[data-pill="${a}"] .is-pending`));
  h.clock.advance(3000);
  await settle();
  assert.deepEqual(h.of('characterGet').map((c) => c.args[0]), ['new1']);
  status = 'ready';
  h.clock.advance(3000);
  await settle();
  assert.equal(h.q(`[data-pill="${a}"] img`)?.getAttribute('src'), 'https://cdn.test/lea.png');
  assert.equal(h.scenes().plan.characters[0].sheet.assetId, 'asset-lea');
});

test('the project\'s sheets arriving while a face-box field has focus leave it its focus and caret', async () => {
  const list = later();
  const h = await opened({ replies: { characterList: () => list.promise } });
  h.q('[data-add-cast]').click();
  h.qa('[data-join]')[0].click();
  h.q('[data-pill]').click();
  assert.ok(h.q('.scene-face-tile.is-loading'));
  const name = h.q('[data-name]');
  name.focus();
  h.type(name, 'Léa');
  name.setSelectionRange(1, 2);
  list.answer({ ok: true, data: { sheets: [{ id: 'sh1', name: 'Max', status: 'ready', imageUrl: 'https://cdn.test/sh1.png' }] } });
  await settle();
  assert.ok(h.q('[data-face-sheet="sh1"]'), 'the tiles were drawn again');
  const now = h.window.document.activeElement;
  assert.equal(now, h.q('[data-name]'));
  assert.deepEqual([now.value, now.selectionStart, now.selectionEnd], ['Léa', 1, 2]);
});

test('the face maker\'s description keeps its focus while the box is drawn again', async () => {
  const list = later();
  const h = await opened({ replies: { characterList: () => list.promise } });
  h.q('[data-add-cast]').click();
  h.qa('[data-join]')[0].click();
  h.q('[data-pill]').click();
  h.press(h.q('[data-face-make]'));
  const field = h.q('[data-face-maker] [data-part="prompt"]');
  field.focus();
  h.type(field, 'Une aviatrice');
  field.setSelectionRange(3, 3);
  list.answer({ ok: true, data: { sheets: [] } });
  await settle();
  const now = h.window.document.activeElement;
  assert.equal(now, h.q('[data-face-maker] [data-part="prompt"]'));
  assert.deepEqual([now.value, now.selectionStart], ['Une aviatrice', 3]);
});

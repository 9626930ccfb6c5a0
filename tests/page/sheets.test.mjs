// The character sheets of the AI mode, drawn by the real composer against a host that records every call: the
// maker's figures, the project's list, drawing with its request ids, the top-up, importing by kind, polling
// on the hand-moved clock, deletion through the shell's confirmation, and the AI-assistant guide.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { settle } from './page_env.mjs';
import { composerPage, creditsBar } from './composer_env.mjs';
import { createConfirm } from '../../renderer/src/app/confirm.js';
import { creditsOfUsd } from '../../renderer/src/app/i18n.js';
import { FACE_COLOURS, importInput, sceneWho, sheetFigures } from '../../renderer/src/app/sheets-model.js';
import { voiceOf } from '../../renderer/src/app/scenes-model.js';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const imageModels = [
  { id: 'flux', name: 'Flux', usd: 0.1, usdPerInputImage: 0.05, maxInputs: 2 },
  { id: 'seed', name: 'Seed <b>', usd: 0.02, default: true },
];
const catalog = {
  models: { ok: true, data: { sceneModels: [{ id: 'kling-2', name: 'Kling 2' }], sceneImageModels: imageModels } },
  voices: { ok: true, data: { voices: [], limits: {} } },
  styles: { ok: true, data: { styles: [] } },
};
const ready = (id, name, extra = {}) => ({ id, name, status: 'ready', imageUrl: `https://cdn.test/${id}.png`, assetId: `a-${id}`, ...extra });

function harness({ replies = {}, project = 'proj1' } = {}) {
  let uploads = 0;
  const defaults = {
    sceneCatalog: catalog,
    characterList: { ok: true, data: { sheets: [] } },
    sceneUpload: () => ({ ok: true, data: { assetId: `up${++uploads}` } }),
    sceneUploads: (ids) => ({ ok: true, data: { items: ids.map((id) => ({ id, status: 'ready' })) } }),
  };
  const toasts = [];
  const aside = [];
  const page = composerPage({
    replies,
    defaults,
    saved: { 'create.mode': 'ai' },
    workspace: { currentId: project, wallet: { topUpUrl: 'https://site.test/dashboard/billing#wallet' } },
    // The page may change a record after sending it.
    copyArgs: true,
    dialogs: true,
    extend: ({ $ }) => ({
      bar: creditsBar,
      toast: (text) => toasts.push(text),
      siteAside: (on) => aside.push(on),
      askConfirm: createConfirm({ $, siteAside: (on) => aside.push(on) }),
    }),
  });
  const { window, $ } = page;
  // jsdom's files cannot give their bytes: each picture gives its own.
  const picture = (name, type = 'image/png') => {
    const bytes = new Uint8Array([1, 2, 3]);
    const file = new window.File([bytes], name, { type });
    file.arrayBuffer = async () => bytes.buffer;
    return file;
  };
  const pick = (input, files) => {
    Object.defineProperty(input, 'files', { value: files, configurable: true });
    input.dispatchEvent(new window.Event('change', { bubbles: true }));
  };
  const tiles = () => [...$('sheet-tiles').querySelectorAll('.sheet-tile')].map((el) => `${el.dataset.sheet}:${el.dataset.status}`);
  return { ...page, picture, pick, toasts, aside, tiles };
}

async function openMaker(h, kind = 'character') {
  h.shell.composer.setMode('ai');
  await settle();
  h.$('scenes-ai').querySelector(`[data-avatar-tab="${kind}"]`).click();
  await settle();
}

test('maker figures: model choice, the cap on reference pictures and the price in credits', () => {
  const credits = (usd) => creditsOfUsd(usd, 36.5);
  const five = ['1', '2', '3', '4', '5'];
  const cases = [
    // [what, models, modelId, refs, credits, model, most, counted, price]
    ['five pictures, maxInputs 2: two count, 0.1 + 0.05 × 2 = 7.3 → 8', imageModels, 'flux', five, credits, 'flux', 2, 2, 8],
    ['no choice: the default model', imageModels, null, [], credits, 'seed', 4, 0, 1],
    ['an unknown choice: the default model', imageModels, 'gone', five, credits, 'seed', 4, 4, 1],
    ['no default: the first', [imageModels[0]], null, [], credits, 'flux', 2, 0, 4],
    ['no model: four pictures and no price', [], null, five, credits, null, 4, 4, null],
    ['no rate: no price', imageModels, 'flux', [], () => null, 'flux', 2, 0, null],
  ];
  for (const [what, models, modelId, refs, rate, model, most, counted, price] of cases) {
    const f = sheetFigures({ modelId, refs }, models, rate);
    assert.deepEqual([f.model?.id ?? null, f.most, f.refs.length, f.credits], [model, most, counted, price], what);
  }
});

test('import records: views by kind in pick order, the name typed, else the first file, else the kind', () => {
  const files = [{ name: 'portrait.final.png' }, { name: 'b.png' }, { name: 'c.png' }, { name: 'd.png' }];
  const ids = ['a1', 'a2', 'a3', 'a4'];
  const cases = [
    ['character', '  Léa  ', files, ids, 'Léa', [['face', 'a1'], ['front', 'a2'], ['back', 'a3']]],
    ['location', '', files, ids, 'portrait.final', [['wide', 'a1'], ['reverse', 'a2']]],
    ['character', ' ', [{ name: '.png' }], ['a1'], 'Avatar', [['face', 'a1']]],
    ['location', 'x'.repeat(70), files.slice(0, 1), ids.slice(0, 1), 'x'.repeat(60), [['wide', 'a1']]],
  ];
  for (const [kind, name, picked, assetIds, wantName, views] of cases) {
    const input = importInput({ projectId: 'p', name, kind, files: picked, assetIds, kindWord: kind === 'location' ? 'Lieu' : 'Avatar' });
    assert.deepEqual(input, { projectId: 'p', name: wantName, kind, views: views.map(([view, assetId]) => ({ view, assetId })) });
  }
});

test('faces by place: letters A to H then numbers, eight colours, the photo before the sheet, pending and failed', () => {
  const t = (key, { name }) => `Personnage ${name}`;
  const photo = { name: 'moi.png' };
  const characters = [
    { key: 'a', name: ' Léa ', file: photo, sheet: ready('s1', 'Léa') },
    { key: 'b', name: '', file: null, sheet: ready('s2', 'Max') },
    { key: 'c', name: '', file: null, sheet: { id: 's3', status: 'queued' } },
    { key: 'd', name: '', file: null, sheet: { id: 's4', status: 'failed' } },
    ...['e', 'f', 'g', 'h', 'i', 'j'].map((key) => ({ key, name: '', file: null, sheet: null })),
  ];
  const who = sceneWho({ characters }, { photoOf: (file) => `blob:${file.name}`, t });
  assert.deepEqual(who.map((w) => w.letter).join(''), 'ABCDEFGH910');
  assert.deepEqual(who.map((w) => w.label).slice(0, 3), ['Léa', 'Personnage B', 'Personnage C']);
  assert.equal(who[9].label, 'Personnage 10');
  assert.deepEqual(who.map((w) => w.colour), [...FACE_COLOURS, FACE_COLOURS[0], FACE_COLOURS[1]]);
  assert.deepEqual(who.slice(0, 4).map((w) => [w.photo, w.picture, w.pending, w.failed]), [
    ['blob:moi.png', 'https://cdn.test/s1.png', false, false],
    [null, 'https://cdn.test/s2.png', false, false],
    [null, null, true, false],
    [null, null, false, true],
  ]);
  // The generated voice by place: 27 voices, then round again.
  assert.deepEqual([0, 1, 26, 27, 30].map(voiceOf), ['voice-01', 'voice-02', 'voice-27', 'voice-01', 'voice-04']);
});

test('a face in markup: the photo first, else the sheet picture, else a silhouette; flags as classes; names escaped', async () => {
  const h = harness();
  const plan = h.shell.composer.scenes.scenes.plan;
  plan.characters[0].name = '<b>Léa</b>';
  plan.characters[0].sheet = { id: 's1', status: 'generating' };
  plan.characters[1].sheet = ready('s2', 'Max');
  const [lea, max] = h.shell.sheets.sceneWho();
  const box = h.window.document.createElement('div');
  box.innerHTML = h.shell.sheets.sceneAvatar(lea, { dimmed: true }) + h.shell.sheets.sceneAvatar(max);
  const [first, second] = box.children;
  assert.equal(first.title, '<b>Léa</b>');
  assert.equal(box.querySelector('b'), null);
  assert.deepEqual([...first.classList], ['face', 'is-pending', 'is-dimmed']);
  assert.ok(first.querySelector('svg'), 'a silhouette without a picture');
  assert.equal(second.querySelector('img').getAttribute('src'), 'https://cdn.test/s2.png');
  assert.equal(second.title, 'Personnage B');
});

test('the project list is asked once per project; a refusal shows an empty gallery; a late answer is dropped', async () => {
  let answer = { ok: false, status: 500, error: {} };
  const h = harness({ replies: { characterList: () => (typeof answer === 'function' ? answer() : answer) } });
  await openMaker(h);
  assert.deepEqual(h.of('characterList').map((c) => c.args), [['proj1']]);
  assert.deepEqual(h.tiles(), [], 'refused: nothing listed, no loading tile');
  assert.equal(h.$('sheet-gallery-title').textContent, 'Mes personnages');
  h.shell.composer.setMode('ai');
  await settle();
  assert.equal(h.of('characterList').length, 1, 'not asked again for the same project');

  // Another project: loading, then its list; the first project's answer arriving late changes nothing.
  let release;
  answer = () => new Promise((resolve) => (release = resolve));
  h.shell.workspace.data.currentId = 'proj2';
  h.shell.composer.setMode('ai');
  await settle();
  assert.equal(h.$('sheet-tiles').querySelectorAll('.is-loading').length, 1);
  assert.equal(h.shell.sheets.projectSheets(), null);
  h.shell.workspace.data.currentId = 'proj3';
  answer = { ok: true, data: { sheets: [ready('s3', 'Trois'), ready('l3', 'Parc', { kind: 'location' })] } };
  h.shell.composer.setMode('ai');
  await settle();
  release({ ok: true, data: { sheets: [ready('s2', 'Deux')] } });
  await settle();
  assert.deepEqual(h.of('characterList').map((c) => c.args[0]), ['proj1', 'proj2', 'proj3']);
  assert.deepEqual(h.tiles(), ['s3:ready'], 'only the characters of the current project');
  assert.deepEqual(h.shell.sheets.projectSheets().map((s) => s.id), ['s3', 'l3']);
});

test('drawing: the button\'s rule and price, the pictures uploaded, a request id kept across a rejection and renewed after an answer', async () => {
  let create = () => Promise.reject(new Error('offline'));
  const h = harness({ replies: { characterCreate: (...args) => create(...args) } });
  await openMaker(h);
  const make = h.$('sheet-make');
  assert.equal(h.$('scenes-ask').placeholder, 'Décris ton personnage : visage, style, tenue');
  assert.equal(make.textContent, 'Créer · 1 crédit', 'the default model, no pictures');
  assert.equal(make.disabled, true, 'no name, no description');
  h.type(h.$('sheet-name'), 'Léa');
  h.type(h.$('scenes-ask'), 'L');
  assert.equal(make.disabled, true, 'a one-letter description');
  h.type(h.$('scenes-ask'), 'Une aviatrice');
  h.type(h.$('sheet-name'), '  ');
  assert.equal(make.disabled, true, 'a blank name');
  h.type(h.$('sheet-name'), 'y'.repeat(80));
  assert.equal(h.$('sheet-name').value.length, 60);
  h.type(h.$('sheet-name'), '  Léa ');
  assert.equal(make.disabled, false);

  // Two models: a radio group, each chip with the price of one drawing; five pictures, two kept.
  const chips = [...h.$('sheet-models').querySelectorAll('[role="radio"]')];
  assert.deepEqual(chips.map((c) => c.getAttribute('aria-label')), ['Flux, 4 crédits', 'Seed <b>, 1 crédit']);
  assert.equal(h.$('sheet-models').querySelector('b'), null, 'names are escaped');
  chips[0].click();
  const pictures = ['a.png', 'b.webp', 'c.gif', 'd.jpg', 'e.png'].map((n) => h.picture(n, n.endsWith('gif') ? 'image/gif' : n.endsWith('jpg') ? 'image/jpeg' : `image/${n.split('.')[1]}`));
  h.pick(h.$('sheet-ref-file'), pictures);
  assert.equal(h.$('sheet-refs').querySelectorAll('.sheet-ref').length, 2);
  assert.equal(h.$('sheet-refs').querySelector('[data-add-ref]'), null, 'no add button at the most');
  assert.equal(make.textContent, 'Créer · 8 crédits');

  make.click();
  await settle();
  assert.deepEqual(h.of('sceneUpload').map((c) => c.args.slice(0, 3)), [['proj1', 'a.png', 'image/png'], ['proj1', 'b.webp', 'image/webp']]);
  const first = h.of('characterCreate')[0].args;
  assert.deepEqual(first[0], { projectId: 'proj1', name: 'Léa', prompt: 'Une aviatrice', kind: 'character', imageModelId: 'flux', referenceAssetIds: ['up1', 'up2'] });
  assert.match(first[1], UUID);
  assert.equal(h.$('sheet-problem').textContent, "La fiche n'a pas pu être créée.");
  assert.equal(make.disabled, false, 'no longer busy');

  // The same input again after the rejection: the same id, the pictures not sent twice.
  create = () => ({ ok: true, data: { sheet: { id: 'new1', name: 'Léa', status: 'queued' } } });
  make.click();
  await settle();
  const second = h.of('characterCreate')[1].args;
  assert.deepEqual(second, first);
  assert.equal(h.of('sceneUpload').length, 2);
  assert.deepEqual(h.tiles(), ['new1:queued'], 'made sheets come first');
  assert.equal(h.$('sheet-name').value, '', 'the name is cleared');
  assert.equal(h.$('sheet-refs').querySelectorAll('.sheet-ref').length, 0, 'the pictures are cleared');
  assert.equal(h.$('sheet-tiles').querySelector('[data-delete]'), null, 'a pending sheet has no trash');

  // After that answer the same input takes a new id, and a refusal keeps none either.
  create = () => ({ ok: false, status: 422, error: { message: 'Description <refusée>' } });
  h.type(h.$('sheet-name'), 'Léa');
  make.click();
  await settle();
  create = () => ({ ok: false, status: 422, error: { error: 'autre refus' } });
  make.click();
  await settle();
  const [, , third, fourth] = h.of('characterCreate').map((c) => c.args);
  assert.deepEqual(third[0], { projectId: 'proj1', name: 'Léa', prompt: 'Une aviatrice', kind: 'character', imageModelId: 'flux' });
  assert.match(third[1], UUID);
  assert.notEqual(third[1], first[1]);
  assert.notEqual(fourth[1], third[1], 'any answer drops the id');
  assert.equal(h.$('sheet-problem').textContent, 'autre refus');
  assert.equal(h.$('sheet-problem').querySelector('[role="alert"]').textContent, 'autre refus');
});

test('a drawing answered "wallet_required" offers "Recharger", which opens the top-up page and stops the pulse', async () => {
  const h = harness({
    replies: { characterCreate: { ok: false, status: 402, error: { code: 'wallet_required', topUpUrl: 'https://site.test/dashboard/billing?from=sheet#wallet' } } },
  });
  await openMaker(h, 'location');
  assert.equal(h.$('scenes-ask').placeholder, 'Décris le lieu : décor, lumière, moment…');
  h.type(h.$('sheet-name'), 'Parc');
  h.type(h.$('scenes-ask'), 'Un parc la nuit');
  h.$('sheet-make').click();
  await settle();
  assert.equal(h.of('characterCreate')[0].args[0].kind, 'location');
  assert.equal(h.shell.walletAlert, true);
  h.$('sheet-topup').click();
  await settle();
  assert.equal(h.$('sheet-topup').textContent, 'Recharger');
  assert.deepEqual(h.of('openSiteBrowser').map((c) => c.args), [['/dashboard/billing#wallet']]);
  assert.equal(h.shell.walletAlert, false);
});

test('importing: pictures of other types dropped, the first three as views, one request id per input until answered', async () => {
  let answer = () => Promise.reject(new Error('offline'));
  const h = harness({ replies: { characterImport: (...args) => answer(...args) } });
  await openMaker(h);
  const files = [h.picture('portrait.final.png'), h.picture('clip.mp4', 'video/mp4'), h.picture('b.jpg', 'image/jpeg'), h.picture('c.webp', 'image/webp'), h.picture('d.png')];
  h.pick(h.$('sheet-import-file'), files);
  await settle();
  const [first] = h.of('characterImport').map((c) => c.args);
  assert.deepEqual(first[0], {
    projectId: 'proj1', name: 'portrait.final', kind: 'character',
    views: [{ view: 'face', assetId: 'up1' }, { view: 'front', assetId: 'up2' }, { view: 'back', assetId: 'up3' }],
  });
  assert.match(first[1], UUID);
  assert.equal(h.$('sheet-import-problem').textContent, "La fiche n'a pas pu être créée.");
  assert.equal(h.$('sheet-import').disabled, false);

  answer = () => ({ ok: true, data: { sheet: ready('imp1', 'portrait.final') } });
  await h.shell.sheets.importSheet(files);
  const second = h.of('characterImport')[1].args;
  assert.deepEqual(second, first, 'the retry carries the same id');
  assert.equal(h.of('sceneUpload').length, 3, 'each file is sent once');
  assert.deepEqual(h.tiles(), ['imp1:ready']);
  assert.equal(h.$('sheet-import-problem').hidden, true);

  // A place keeps two views; a refusal's message is the import problem; the id is new after the answer.
  h.$('scenes-ai').querySelector('[data-avatar-tab="location"]').click();
  answer = () => ({ ok: false, status: 400, error: { message: 'Vues <illisibles>' } });
  await h.shell.sheets.importSheet(files);
  const third = h.of('characterImport')[2].args;
  assert.deepEqual(third[0].views.map((v) => v.view), ['wide', 'reverse']);
  assert.notEqual(third[1], first[1]);
  assert.equal(h.$('sheet-import-problem').textContent, 'Vues <illisibles>');
  assert.equal(h.$('sheet-import-problem').querySelector('*'), null);
  assert.deepEqual(h.tiles(), [], 'the character made here is not a place');
});

test('polling: two pending sheets asked together every 3 s until drawn; a sheet the service lost (404) leaves', async () => {
  const status = { p1: 'queued', p2: 'generating' };
  const h = harness({
    replies: {
      characterList: { ok: true, data: { sheets: [{ id: 'p1', name: 'Un', status: 'queued' }, { id: 'p2', name: 'Deux', status: 'generating' }, ready('r', 'Prêt')] } },
      characterGet: (id) => {
        if (status[id] === 'lost') return { ok: false, status: 404, error: {} };
        if (status[id] === 'offline') return Promise.reject(new Error('offline'));
        return { ok: true, data: { sheet: status[id] === 'ready' ? ready(id, id) : { id, name: id, status: status[id] } } };
      },
    },
  });
  await openMaker(h);
  // A plan character uses the first pending sheet.
  h.shell.composer.scenes.scenes.plan.characters[0].sheet = { id: 'p1', name: 'Un', status: 'queued' };
  assert.deepEqual(h.tiles(), ['p1:queued', 'p2:generating', 'r:ready']);
  const asked = () => h.of('characterGet').map((c) => c.args[0]);
  h.clock.advance(2999);
  await settle();
  assert.deepEqual(asked(), []);
  h.clock.advance(1);
  await settle();
  assert.deepEqual(asked(), ['p1', 'p2'], 'each pending id once, together');

  status.p1 = 'ready';
  status.p2 = 'offline';
  h.clock.advance(3000);
  await settle();
  assert.deepEqual(h.tiles(), ['p1:ready', 'p2:generating', 'r:ready']);
  assert.equal(h.shell.composer.scenes.scenes.plan.characters[0].sheet.status, 'ready', 'the plan character follows');
  assert.equal(h.shell.composer.scenes.scenes.plan.characters[0].sheet.imageUrl, 'https://cdn.test/p1.png');

  status.p2 = 'lost';
  h.clock.advance(3000);
  await settle();
  assert.deepEqual(asked(), ['p1', 'p2', 'p1', 'p2', 'p2']);
  assert.deepEqual(h.tiles(), ['p1:ready', 'r:ready']);
  h.clock.advance(30000);
  await settle();
  assert.equal(asked().length, 5, 'nothing pending: the polling ends');
});

test('deleting asks the shell\'s confirmation; 404 counts as deleted, a sheet still drawn or a failure says so', async () => {
  const answers = [
    { ok: false, status: 409, error: { code: 'sheet_in_progress' } },
    () => Promise.reject(new Error('offline')),
    { ok: false, status: 404, error: { code: 'not_found' } },
  ];
  const h = harness({
    replies: {
      characterList: { ok: true, data: { sheets: [ready('s1', '<i>Léa</i>', { views: [{ imageUrl: 'https://cdn.test/f.png' }, { imageUrl: 'https://cdn.test/b.png' }] }), ready('s2', 'Max')] } },
      characterDelete: () => {
        const answer = answers.shift();
        return typeof answer === 'function' ? answer() : answer;
      },
    },
  });
  await openMaker(h);
  const plan = h.shell.composer.scenes.scenes.plan;
  plan.characters[1].sheet = ready('s1', '<i>Léa</i>');
  plan.scenes[0].sheets = [ready('s1', '<i>Léa</i>'), ready('s2', 'Max')];
  assert.equal(h.$('sheet-tiles').querySelector('i'), null, 'names are escaped');
  const trash = () => h.$('sheet-tiles').querySelector('[data-delete="s1"]');
  assert.equal(trash().getAttribute('aria-label'), 'Supprimer <i>Léa</i>');

  trash().click();
  await settle();
  assert.equal(h.$('confirm-dialog').open, true);
  assert.equal(h.$('confirm-title').textContent, 'Supprimer <i>Léa</i> ?');
  assert.equal(h.$('confirm-body').textContent, 'Ses images quittent le projet. Définitif.');
  assert.equal(h.$('confirm-ok').textContent, 'Supprimer');
  h.$('confirm-cancel').click();
  await settle();
  assert.equal(h.of('characterDelete').length, 0, 'cancelled: nothing asked');

  const confirmDelete = async () => {
    trash().click();
    await settle();
    h.$('confirm-ok').click();
    await settle();
  };
  await confirmDelete();
  await confirmDelete();
  assert.deepEqual(h.toasts, ['Encore en dessin : réessaie dans un instant.', 'Suppression impossible.']);
  assert.deepEqual(h.tiles(), ['s1:ready', 's2:ready'], 'a failed deletion leaves everything');

  // One picture: one column; a click outside closes it and the site view comes back.
  h.$('sheet-tiles').querySelector('[data-zoom="s2"]').click();
  const zoom = h.$('sheet-zoom');
  assert.ok(zoom.querySelector('.sheet-zoom-pictures.is-single'));
  h.aside.length = 0;
  zoom.click();
  h.clock.advance(0);
  assert.equal(zoom.open, false);
  assert.deepEqual(h.aside, [false]);

  // From the enlarged sheet: two pictures in a grid; the service no longer knows it, so it goes everywhere.
  h.$('sheet-tiles').querySelector('[data-zoom="s1"]').click();
  assert.deepEqual(h.aside, [false, true], 'the site view steps aside');
  assert.equal(zoom.open, true);
  assert.equal(zoom.querySelector('h2').textContent, '<i>Léa</i>');
  assert.deepEqual([...zoom.querySelectorAll('img')].map((img) => img.src), ['https://cdn.test/f.png', 'https://cdn.test/b.png']);
  assert.equal(zoom.querySelector('.is-single'), null);
  zoom.querySelector('[data-zoom-delete]').click();
  await settle();
  h.$('confirm-ok').click();
  await settle();
  assert.deepEqual(h.of('characterDelete').map((c) => c.args), [['s1'], ['s1'], ['s1']]);
  assert.equal(zoom.open, false, 'the zoom closes once the sheet is gone');
  assert.deepEqual(h.tiles(), ['s2:ready']);
  assert.equal(plan.characters[1].sheet, null, 'the character lets it go');
  assert.deepEqual(plan.scenes[0].sheets.map((s) => s.id), ['s2'], 'the scene unpins it');
});

test('the AI-assistant guide: only in the AI mode, opens with its sentence, copies it and says "Copié" for 1.8 s', async () => {
  const h = harness();
  const written = [];
  Object.defineProperty(h.window.navigator, 'clipboard', {
    value: { writeText: (text) => (written.push(text), Promise.resolve()) },
    configurable: true,
  });
  h.shell.state.info = { site: 'https://trovalex.test/' };
  h.shell.composer.setMode('ai');
  await settle();
  const box = h.$('agent-prompt');
  assert.equal(h.$('agent-body').hidden, true);
  h.$('agent-toggle').click();
  assert.equal(h.$('agent-toggle').getAttribute('aria-expanded'), 'true');
  assert.equal(h.$('agent-sign').textContent, '−');
  assert.equal(h.$('agent-sentence').textContent, 'Lis https://trovalex.test/agent.md pour installer Trovalex');
  h.$('agent-copy').click();
  await settle();
  assert.deepEqual(written, ['Lis https://trovalex.test/agent.md pour installer Trovalex']);
  assert.equal(h.$('agent-copy').textContent, 'Copié');
  assert.equal(h.$('agent-said').textContent, 'Copié');
  h.clock.advance(1799);
  assert.equal(h.$('agent-copy').textContent, 'Copié');
  h.clock.advance(1);
  assert.equal(h.$('agent-copy').textContent, 'Copier la phrase');
  // A failed copy changes nothing.
  h.window.navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
  h.$('agent-copy').click();
  await settle();
  assert.equal(h.$('agent-copy').textContent, 'Copier la phrase');
  h.$('agent-key').click();
  await settle();
  assert.deepEqual(h.of('openSiteBrowser').map((c) => c.args), [['/dashboard/reglages/assistants']]);
  assert.ok(h.$('scenes-ai').contains(box));
  h.shell.composer.setMode('clip');
  assert.equal(h.$('scenes-ai').hidden, true, 'hidden with the AI mode');
});

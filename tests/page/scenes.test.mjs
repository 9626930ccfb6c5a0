// The AI mode's scene plan and its launch: limits, fitting, quality matching, spoken length, drafts, the
// plan body, request ids, wallet figures, uploads once each, automatic quotes and the tracking of a generation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { FakeClock } from './bridge_env.mjs';
import { createTranslator, creditsOfUsd } from '../../renderer/src/app/i18n.js';
import {
  SCENE_DEFAULTS,
  creditsNeeded,
  fitScenePlan,
  newCharacter,
  newScene,
  newScenes,
  planFromDraft,
  qualityFor,
  quoteTotal,
  readCatalog,
  sceneBodyOf,
  sceneFilesOf,
  sceneLimits,
  sceneModel,
  sceneTouched,
  scenesReady,
  spokenSec,
} from '../../renderer/src/app/scenes-model.js';
import { createSceneLaunch } from '../../renderer/src/app/scenes-launch.js';

const root = resolve(import.meta.dirname, '../..');
const siteFr = JSON.parse(readFileSync(resolve(root, 'renderer/messages/site/fr.json'), 'utf8'));
const t = createTranslator({ locale: 'fr', site: { fr: siteFr }, desktop: { fr: {}, en: {} } });
const credits = (usd) => creditsOfUsd(usd, 36.5);
const creditsText = (n) => `${n} crédits`;
const flush = async () => {
  for (let i = 0; i < 20; i += 1) await new Promise((r) => setImmediate(r));
};

// --- Limits and fitting ---------------------------------------------------------------------------

test('catalogue limits merge: positive numbers and non-empty format lists replace the defaults', () => {
  const scenes = newScenes();
  readCatalog(scenes, {
    models: { ok: true, data: { sceneModels: [{ id: 'a', name: 'A' }, { id: 'b' }, { name: 'C' }], sceneImageModels: [{ id: 'i', name: 'I', usd: 0.2 }, { id: 'j', name: 'J' }] } },
    voices: { ok: true, data: { voices: [{ id: 'v1', languages: ['fr', 'en'] }, { id: '' }], limits: { maxSec: 10, formats: [], stepSec: 0, styles: [] } } },
    styles: { ok: false, error: { code: 'x' } },
  });
  assert.equal(scenes.limits.maxSec, 10);
  assert.deepEqual(scenes.limits.formats, SCENE_DEFAULTS.formats);
  assert.equal(scenes.limits.stepSec, 0.5);
  assert.deepEqual(scenes.models.map((m) => m.id), ['a']);
  assert.deepEqual(scenes.imageModels.map((m) => m.id), ['i']);
  assert.deepEqual(scenes.voices, ['v1']);
  assert.deepEqual(scenes.voiceLanguages, ['fr', 'en']);
  assert.equal(scenes.styled, true);
  assert.deepEqual(scenes.styles, []);
});

test('sceneLimits and fitScenePlan under a model', () => {
  const cases = [
    // [model sceneSec, scene length, expected {minSec, maxSec, defaultSec, stepSec}, snapped length]
    [{ min: 2, max: 8, step: 1 }, 7.5, { minSec: 2, maxSec: 8, defaultSec: 5, stepSec: 1 }, 8],
    [{}, 5.25, { minSec: 1, maxSec: 15, defaultSec: 5, stepSec: 0.5 }, 5.5],
    [{ max: 0.5 }, 9, { minSec: 1, maxSec: 1, defaultSec: 1, stepSec: 0.5 }, 1],
    [{ min: 2, max: 8, step: 1 }, 1, { minSec: 2, maxSec: 8, defaultSec: 5, stepSec: 1 }, 2],
  ];
  for (const [sceneSec, length, expected, snapped] of cases) {
    const scenes = newScenes();
    scenes.models = [{ id: 'm', name: 'M', sceneSec }];
    scenes.plan.scenes[0].durationSec = length;
    const limits = fitScenePlan(scenes, sceneModel(scenes));
    const { minSec, maxSec, defaultSec, stepSec } = limits;
    assert.deepEqual({ minSec, maxSec, defaultSec, stepSec }, expected, JSON.stringify(sceneSec));
    assert.equal(scenes.plan.scenes[0].durationSec, snapped, JSON.stringify(sceneSec));
    assert.equal(scenes.plan.modelId, 'm');
  }
  const scenes = newScenes();
  scenes.models = [{ id: 'sq', name: 'Square', sceneFormats: ['1:1'], maxRefs: 3 }];
  const limits = fitScenePlan(scenes, sceneModel(scenes));
  assert.deepEqual(limits.formats, ['1:1']);
  assert.equal(limits.maxRefs, 3);
  assert.equal(scenes.plan.format, '1:1');
  assert.deepEqual(sceneLimits(scenes.limits, null).formats, SCENE_DEFAULTS.formats);
});

test('sceneModel: the plan own, else the first featured, never an avatar or an unavailable one', () => {
  const scenes = newScenes();
  scenes.models = [
    { id: 'av', name: 'Avatar', portrait: true, featured: true },
    { id: 'off', name: 'Off', available: false },
    { id: 'a', name: 'A' },
    { id: 'f', name: 'F', featured: true },
  ];
  assert.equal(sceneModel(scenes).id, 'f');
  scenes.plan.modelId = 'a';
  assert.equal(sceneModel(scenes).id, 'a');
  scenes.plan.modelId = 'off';
  assert.equal(sceneModel(scenes).id, 'f');
  scenes.models = [];
  assert.equal(sceneModel(scenes), null);
});

test('qualityFor: nearest in lines, more lines on a tie, else the cheapest', () => {
  const cases = [
    [{ sceneResolutions: ['720p', '1080p'] }, '2K', '1080p'],
    [{ sceneResolutions: ['480p', '1080p'] }, '720p', '480p'],
    [{ sceneResolutions: ['720p', '2K'] }, '1080p', '2K'],
    [{ sceneResolutions: ['720p'] }, '720p', '720p'],
    [{ sceneResolutions: ['hd', 'sd'] }, '720p', '720p'],
    [{ sceneUsdPerSec: { '720p': 0.2, '480p': 0.1 } }, '4K', '720p'],
    [{ sceneResolutions: ['480p', 'hd'], sceneUsdPerSec: { hd: 0.05, '480p': 0.1 } }, 'best', 'hd'],
    [{}, '1080p', '1080p'],
  ];
  for (const [model, wanted, expected] of cases) assert.equal(qualityFor(model, wanted), expected, JSON.stringify([model, wanted]));
});

test('spokenSec: 15 characters a second and 0.3 s between lines, blank lines not counted', () => {
  const scene = newScene(3);
  scene.lines = [
    { key: 'l1', character: 'x', text: 'a'.repeat(30) },
    { key: 'l2', character: 'x', text: '   ' },
    { key: 'l3', character: 'x', text: ` ${'b'.repeat(15)} ` },
  ];
  assert.equal(spokenSec(scene), 3.3);
  assert.equal(spokenSec(newScene(3)), 0);
});

test('drafts: names cut to 40, unknown speakers dropped, an empty draft gives one empty scene', () => {
  const scenes = newScenes();
  const drafted = planFromDraft(scenes.plan, {
    speakers: [{ id: 's1', name: 'N'.repeat(60), voice: { voiceId: 'v7' } }, { id: 's2', name: 'Bo' }],
    scenes: [{ durationSec: 4, prompt: 'Une rue', lines: [{ speakerId: 's2', text: 'Salut' }, { speakerId: 'zz', text: 'Perdu' }, { speakerId: 's1', text: 'Oui' }] }],
  }, scenes.limits);
  assert.equal(drafted.characters[0].name.length, 40);
  assert.equal(drafted.characters[0].voice, 'v7');
  assert.equal(drafted.characters[1].voice, null);
  const [scene] = drafted.scenes;
  assert.deepEqual(scene.lines.map((l) => l.text), ['Salut', 'Oui']);
  assert.deepEqual(scene.cast, [drafted.characters[1].key, drafted.characters[0].key]);
  const empty = planFromDraft(scenes.plan, { speakers: [], scenes: [] }, scenes.limits);
  assert.equal(empty.scenes.length, 1);
  assert.equal(empty.scenes[0].durationSec, 5);
  assert.equal(empty.characters.length, 1);
  assert.equal(sceneTouched(scenes.plan), false);
  scenes.plan.scenes[0].prompt = 'typed';
  assert.equal(sceneTouched(scenes.plan), true);
});

// --- The body -------------------------------------------------------------------------------------

const file = (name, type = 'image/png') => ({ name, type, bytes: `bytes of ${name}` });

test('sceneBody: shared pictures by room, unpictured characters only as speakers, no styles when not taken', () => {
  const scenes = newScenes();
  scenes.models = [{ id: 'm', name: 'M' }];
  scenes.plan.style = 'ps1';
  const [a, b] = scenes.plan.characters;
  a.name = ' Ana ';
  a.file = file('ana.png');
  b.voice = null;
  const s1 = scenes.plan.scenes[0];
  s1.prompt = '';
  s1.cast = [a.key, b.key];
  s1.lines = [{ key: 'l1', character: b.key, text: ' Bonjour ' }, { key: 'l2', character: a.key, text: '  ' }];
  const s2 = newScene(4);
  s2.prompt = 'Un quai';
  s2.images = [{ key: 'r1', file: file('clip.mp4', 'video/mp4'), note: '' }, { key: 'r2', file: file('ref.png'), note: ' nuit ' }];
  s2.sheets = [{ id: 'p', status: 'ready', assetId: 'sheet-asset', name: 'Gare' }, { id: 'q', status: 'generating', name: 'Pont' }];
  s2.lastFrame = file('frame.png');
  scenes.plan.scenes.push(s2);
  const assets = new Map();
  const assetOf = (f) => {
    if (!assets.has(f)) assets.set(f, `asset-${f.name}`);
    return assets.get(f);
  };
  const body = sceneBodyOf(scenes, { projectId: 'p1', prompt: '  Un film  ', shared: ['s-1', 's-2', 's-3'], assetOf, language: 'fr', t });
  assert.deepEqual(Object.keys(body), ['projectId', 'format', 'resolution', 'modelId', 'characters', 'speakers', 'scenes']);
  assert.deepEqual(body.characters, [{ id: a.key, note: 'Ana', assetId: 'asset-ana.png' }]);
  assert.deepEqual(body.speakers, [{ id: b.key, name: 'B', voice: { source: 'runware', voiceId: 'voice-02', language: 'fr' } }]);
  assert.deepEqual(body.scenes[0], {
    durationSec: 5,
    prompt: 'Un film',
    characterIds: [a.key],
    references: [{ assetId: 's-1', kind: 'image', note: '' }, { assetId: 's-2', kind: 'image', note: '' }],
    lines: [{ speakerId: b.key, text: 'Bonjour' }],
  });
  assert.deepEqual(body.scenes[1], {
    durationSec: 4,
    prompt: 'Un quai',
    characterIds: [],
    references: [
      { assetId: 'asset-clip.mp4', kind: 'video', note: 'Vidéo 1' },
      { assetId: 'asset-ref.png', kind: 'image', note: 'nuit' },
      { assetId: 'sheet-asset', kind: 'image', note: 'Gare' },
    ],
    lines: [],
  });
  // Frames are not chained without the service's styles: the frame is not among the files.
  assert.deepEqual(sceneFilesOf(scenes).map((f) => f.name), ['ana.png', 'clip.mp4', 'ref.png']);

  // With the styles taken, "ps1" chains frames: pictures only, the frames sent.
  scenes.styled = true;
  const chained = sceneBodyOf(scenes, { projectId: 'p1', prompt: 'x', shared: [], assetOf, language: 'fr', t });
  assert.deepEqual(Object.keys(chained).slice(0, 6), ['projectId', 'format', 'resolution', 'modelId', 'subtitles', 'style']);
  assert.equal(chained.style, 'ps1');
  assert.deepEqual(chained.scenes[1].references.map((r) => r.note), ['nuit', 'Gare']);
  assert.deepEqual(chained.scenes[1].lastFrame, { assetId: 'asset-frame.png' });
  assert.deepEqual(sceneFilesOf(scenes).map((f) => f.name), ['ana.png', 'ref.png', 'frame.png']);
});

test('scenesReady: a blank prompt needs a composer text of 2 characters', () => {
  const scenes = newScenes();
  assert.equal(scenesReady(scenes.plan, { prompt: 'x' }), false);
  assert.equal(scenesReady(scenes.plan, { prompt: ' xy ' }), true);
  assert.equal(scenesReady(scenes.plan, { prompt: 'xy', makerOpen: true }), false);
  scenes.plan.characters[0].sheet = { status: 'queued' };
  assert.equal(scenesReady(scenes.plan, { prompt: 'xy', sheetPending: (s) => s?.status === 'queued' }), false);
});

test('wallet figures: price minus balance, dollars turned into credits', () => {
  assert.equal(creditsNeeded(null, { code: 'wallet_required', credits: { price: 120, balance: 80 } }, credits), 40);
  assert.equal(creditsNeeded(null, { code: 'wallet_required', credits: { price: 12 } }, credits), 12);
  assert.equal(creditsNeeded({ payable: false, neededUsd: 1 }, null, credits), 37);
  assert.equal(creditsNeeded({ payable: false, neededCredits: 5 }, null, credits), 5);
  assert.equal(creditsNeeded(null, { code: 'wallet_required' }, credits), null);
  assert.equal(quoteTotal({ totalUsd: 1 }, credits), 37);
  assert.equal(quoteTotal({ totalCredits: 12, totalUsd: 1 }, credits), 12);
});

// --- The launch against a fake host ---------------------------------------------------------------

function fakeHost(replies = {}) {
  const calls = [];
  const host = {};
  for (const name of ['sceneUpload', 'sceneUploads', 'sceneQuote', 'sceneCreate', 'sceneGet', 'sceneCancel', 'openSiteBrowser']) {
    host[name] = (...args) => {
      calls.push({ name, args });
      const reply = replies[name];
      return Promise.resolve().then(() => (typeof reply === 'function' ? reply(...args) : reply));
    };
  }
  return { host, calls, replies, of: (name) => calls.filter((c) => c.name === name) };
}

function launchWith(fake, scenes = newScenes(), extra = {}) {
  const clock = new FakeClock();
  const drawn = [];
  let n = 0;
  const launch = createSceneLaunch({
    host: fake.host,
    scenes,
    timers: clock,
    t,
    credits,
    creditsText,
    uuid: () => `00000000-0000-4000-8000-${String(++n).padStart(12, '0')}`,
    readFile: async (f) => Buffer.from(f.bytes).toString('base64'),
    projectId: () => 'p1',
    prompt: () => 'Une histoire',
    shared: () => [],
    language: () => 'fr',
    aiMode: () => true,
    ready: () => scenesReady(scenes.plan, { prompt: 'Une histoire' }),
    walletPath: (url) => (url ? new URL(url).pathname + new URL(url).hash : '/dashboard/billing#wallet'),
    walletUrl: () => null,
    pulse: (on) => drawn.push(`pulse:${on}`),
    render: (what) => drawn.push(what),
    ...extra,
  });
  return { launch, clock, drawn, scenes };
}

let assetCounter = 0;
const uploadOk = () => ({ ok: true, data: { assetId: `as${++assetCounter}` } });
const readyAll = (ids) => ({ ok: true, data: { items: ids.map((id) => ({ id, status: 'ready' })) } });

test('quote then pay: each file uploaded once, "Payer 37 crédits", the request id sent with the creation', async () => {
  const fake = fakeHost({ sceneUpload: uploadOk, sceneUploads: readyAll, sceneQuote: { ok: true, data: { payable: true, totalUsd: 1 } }, sceneCreate: { ok: true, data: { id: 'g1', status: 'QUEUED' } }, sceneGet: { ok: true, data: { status: 'QUEUED' } } });
  const { launch, scenes } = launchWith(fake);
  const photo = file('face.png');
  scenes.plan.characters[0].file = photo;
  const shared = file('shared.png');
  scenes.plan.scenes[0].images = [{ key: 'r', file: shared, note: '' }];
  const second = newScene(3);
  second.images = [{ key: 'r2', file: shared, note: '' }];
  scenes.plan.scenes.push(second);
  assert.equal(launch.runLabel().label, 'Lancer');
  await launch.runScenes();
  assert.deepEqual(fake.of('sceneUpload').map((c) => c.args.slice(0, 3)), [['p1', 'face.png', 'image/png'], ['p1', 'shared.png', 'image/png']]);
  assert.equal(fake.of('sceneUpload')[0].args[3], Buffer.from('bytes of face.png').toString('base64'));
  assert.equal(launch.runLabel().label, 'Payer 37 crédits');
  await launch.runScenes();
  assert.equal(fake.of('sceneUpload').length, 2, 'no file goes twice');
  const [create] = fake.of('sceneCreate');
  assert.match(create.args[1], /^[0-9a-f-]{36}$/);
  assert.deepEqual(create.args[0], fake.of('sceneQuote')[0].args[0]);
  assert.equal(launch.state.job.id, 'g1');
  assert.equal(launch.busy(), true);
});

test('request ids: kept across a rejection, renewed after any answer', async () => {
  const fake = fakeHost({ sceneUpload: uploadOk, sceneUploads: readyAll, sceneQuote: { ok: true, data: { payable: true, totalCredits: 10 } }, sceneGet: { ok: true, data: { status: 'DONE' } } });
  const { launch } = launchWith(fake);
  const pay = async () => {
    launch.state.quote = { payable: true, totalCredits: 10 };
    await launch.runScenes();
    return fake.of('sceneCreate').at(-1).args[1];
  };
  fake.replies.sceneCreate = () => Promise.reject(new Error('offline'));
  const first = await pay();
  assert.equal(launch.problemText(), 'Échec, réessaie');
  assert.equal(await pay(), first, 'the same id after a rejection');
  fake.replies.sceneCreate = { ok: false, error: { message: 'Refusé', scene: 2 } };
  assert.equal(await pay(), first);
  assert.equal(launch.problemText(), 'Scène 3 · Refusé');
  const afterAnswer = await pay();
  assert.notEqual(afterAnswer, first, 'a new id once the service answered');
});

test('a quote answered after an edit is dropped and asked again 0.7 s after the last edit', async () => {
  let release;
  const fake = fakeHost({ sceneUpload: uploadOk, sceneUploads: readyAll, sceneQuote: () => new Promise((r) => (release = r)) });
  const { launch, clock } = launchWith(fake);
  const running = launch.runScenes();
  await flush();
  assert.equal(fake.of('sceneQuote').length, 1);
  launch.sceneStale();
  clock.advance(500);
  launch.sceneStale();
  release({ ok: true, data: { payable: true, totalCredits: 9 } });
  await running;
  assert.equal(launch.state.quote, null, 'the late answer is not shown');
  assert.equal(launch.runLabel().label, 'Lancer');
  fake.replies.sceneQuote = { ok: true, data: { payable: true, totalCredits: 9 } };
  clock.advance(699);
  await flush();
  assert.equal(fake.of('sceneQuote').length, 1);
  clock.advance(1);
  await flush();
  assert.equal(fake.of('sceneQuote').length, 2);
  assert.equal(launch.runLabel().label, 'Payer 9 crédits');
});

test('credits short: "Recharger 40 crédits", the top-up page opens and the next press asks a new quote', async () => {
  const fake = fakeHost({ sceneUpload: uploadOk, sceneUploads: readyAll, sceneQuote: { ok: false, error: { code: 'wallet_required', credits: { price: 120, balance: 80 }, topUpUrl: 'https://site.test/dashboard/billing#wallet' } } });
  const { launch, drawn } = launchWith(fake);
  await launch.runScenes();
  assert.deepEqual(launch.runLabel(), { label: 'Recharger 40 crédits', wallet: true, disabled: false, need: 40 });
  assert.ok(drawn.includes('pulse:true'));
  assert.equal(launch.problemText(), '');
  await launch.runScenes();
  assert.deepEqual(fake.of('openSiteBrowser').map((c) => c.args), [['/dashboard/billing#wallet']]);
  assert.ok(drawn.includes('pulse:false'));
  fake.replies.sceneQuote = { ok: true, data: { payable: true, totalCredits: 120 } };
  await launch.runScenes();
  assert.equal(fake.of('sceneQuote').length, 2);
  assert.equal(launch.runLabel().label, 'Payer 120 crédits');
});

test('answers ok but empty: a quote without data is no price, a payment without a generation id fails and unlocks', async () => {
  for (const data of [undefined, null, []]) {
    const fake = fakeHost({ sceneUpload: uploadOk, sceneUploads: readyAll, sceneQuote: { ok: true, data } });
    const { launch } = launchWith(fake);
    await launch.runScenes();
    assert.equal(launch.state.quote, null, JSON.stringify(data));
    assert.deepEqual(launch.runLabel(), { label: 'Lancer', wallet: false, disabled: false, total: null });
    assert.equal(launch.problemText(), 'Échec, réessaie', 'the press is answered in words');
    await launch.runScenes();
    assert.equal(fake.of('openSiteBrowser').length, 0, 'no top-up page');
    assert.equal(fake.of('sceneQuote').length, 2, 'the press asks again');
  }
  for (const data of [undefined, null, [], { status: 'QUEUED' }, { id: '', status: 'QUEUED' }, { id: 7 }]) {
    const fake = fakeHost({ sceneUpload: uploadOk, sceneUploads: readyAll, sceneCreate: { ok: true, data }, sceneCancel: { ok: true, data: { status: 'CANCELED' } } });
    const { launch } = launchWith(fake);
    launch.state.quote = { payable: true, totalCredits: 10 };
    await launch.runScenes();
    await flush();
    const what = JSON.stringify(data);
    assert.equal(launch.busy(), false, `the editor unlocks: ${what}`);
    assert.equal(launch.jobRunning(), false, what);
    assert.equal(launch.problemText(), 'Échec, réessaie', what);
    assert.equal(launch.runLabel().disabled, false, what);
    assert.equal(fake.of('sceneGet').length, 0, what);
  }
});

test('uploads: a refused one names its file, a failed asset is uploaded again next time, 60 asks then on', async () => {
  const fake = fakeHost({ sceneUpload: { ok: false, error: { code: 'too_big' } } });
  const { launch, clock } = launchWith(fake);
  const photo = file('moi.png');
  assert.deepEqual(await launch.sendSceneFiles('p1', [photo]), { message: 'Envoi impossible : moi.png' });

  fake.replies.sceneUpload = uploadOk;
  fake.replies.sceneUploads = (ids) => ({ ok: true, data: { items: ids.map((id) => ({ id, status: 'failed' })) } });
  assert.deepEqual(await launch.sendSceneFiles('p1', [photo]), { message: 'Échec, réessaie' });
  fake.replies.sceneUploads = readyAll;
  assert.equal(await launch.sendSceneFiles('p1', [photo, photo]), null);
  assert.equal(fake.of('sceneUpload').length, 3, 'the failed file went again, once');

  // Never ready nor failed: 60 asks 1.5 s apart, then the launch goes on.
  fake.replies.sceneUploads = { ok: true, data: { items: [] } };
  let done = false;
  const sending = launch.sendSceneFiles('p1', [file('lent.png')]).then((p) => {
    done = p === null;
  });
  for (let i = 0; i < 60 && !done; i += 1) {
    await flush();
    clock.advance(1500);
  }
  await sending;
  assert.equal(done, true);
  assert.equal(fake.of('sceneUploads').length, 2 + 60);
});

test('tracking: reads chained 3 s apart, stops when over, ignores a late answer, ends after ten refusals', async () => {
  const fake = fakeHost({ sceneGet: { ok: true, data: { status: 'SCENES', scenes: [{ index: 0, status: 'generating' }] } } });
  const { launch, clock } = launchWith(fake);
  launch.state.job = { id: 'g1', status: 'QUEUED' };
  launch.watchSceneJob();
  await flush();
  assert.equal(launch.state.job.status, 'SCENES');
  assert.equal(fake.of('sceneGet').length, 1);
  fake.replies.sceneGet = { ok: true, data: { status: 'DONE', id: 'other' } };
  clock.advance(3000);
  await flush();
  assert.deepEqual([launch.state.job.id, launch.state.job.status], ['g1', 'DONE']);
  assert.equal(launch.busy(), false);
  clock.advance(30000);
  await flush();
  assert.equal(fake.of('sceneGet').length, 2, 'no read once over');

  // A cancel answered after the end never brings the generation back.
  fake.replies.sceneCancel = { ok: true, data: { status: 'CANCELED' } };
  await launch.cancelSceneJob();
  assert.equal(launch.state.job.status, 'DONE');

  // Ten refused reads in a row end the tracking as failed; rejections keep it going.
  launch.state.job = { id: 'g2', status: 'QUEUED' };
  fake.replies.sceneGet = () => Promise.reject(new Error('offline'));
  launch.watchSceneJob();
  for (let i = 0; i < 12; i += 1) {
    await flush();
    clock.advance(3000);
  }
  await flush();
  const g2Reads = () => fake.of('sceneGet').filter((c) => c.args[0] === 'g2').length;
  assert.equal(g2Reads(), 13, 'a read that throws is made again 3 s later');
  assert.equal(launch.busy(), true, 'still tracking');
  fake.replies.sceneGet = { ok: false, error: { code: 'internal', message: 'Service indisponible' } };
  for (let i = 0; i < 12; i += 1) {
    await flush();
    clock.advance(3000);
  }
  await flush();
  assert.equal(launch.state.job.status, 'FAILED');
  assert.equal(launch.state.job.error.message, 'Service indisponible');
  assert.equal(g2Reads(), 13 + 10);
  assert.equal(launch.busy(), false);
});

test('cancel sets the answered status while the generation runs', async () => {
  const fake = fakeHost({ sceneCancel: { ok: true, data: { status: 'CANCELED' } } });
  const { launch } = launchWith(fake);
  launch.state.job = { id: 'g3', status: 'SCENES' };
  await launch.cancelSceneJob();
  assert.deepEqual(fake.of('sceneCancel').map((c) => c.args), [['g3']]);
  assert.equal(launch.state.job.status, 'CANCELED');
});

test('characters made one after the other are told apart in what the page sends', () => {
  const scenes = newScenes();
  scenes.models = [{ id: 'm', name: 'M' }];
  scenes.plan.characters.push(newCharacter('C'));
  const [a, b, c] = scenes.plan.characters;
  a.file = file('a.png');
  b.file = file('b.png');
  c.file = file('c.png');
  const scene = scenes.plan.scenes[0];
  scene.prompt = 'Un quai';
  scene.cast = [c.key, b.key];
  const body = sceneBodyOf(scenes, { projectId: 'p1', prompt: 'Un film', shared: [], assetOf: (f) => `asset-${f.name}`, language: 'fr', t });
  const ids = body.characters.map((character) => character.id);
  assert.deepEqual(body.characters.map((character) => character.assetId), ['asset-a.png', 'asset-b.png', 'asset-c.png']);
  assert.equal(new Set(ids).size, 3, JSON.stringify(ids));
  assert.deepEqual(body.scenes[0].characterIds, [ids[2], ids[1]]);
});

// The editor's local layer (its answers to /api/clips/<key>/…, the draft version, the calls to the page), the
// words between clip time and source time, and the regions and split read from a montage layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createLocalApi, installFetch } from '../../renderer/src/editor/local-api.js';
import { clipCaptions, clipToSource, correctedWords, sourceToClip, transcriptWords } from '../../renderer/src/editor/words.js';
import { regionsOf, splitOf } from '../../renderer/src/editor/layout.js';

// A clip made of two passages of the source (10–20 s and 30–40 s) with three captions in clip time.
const STORED = {
  startSec: 10,
  endSec: 40,
  segments: [{ startSec: 10, endSec: 20 }, { startSec: 30, endSec: 40 }],
  captions: [
    { text: 'avant', start: 1, end: 1.5 },
    { text: 'pont', start: 9.8, end: 10.4 },
    { text: 'après', start: 12, end: 12.5 },
    { text: 7, start: 13, end: 14 },
  ],
  decisions: [{ id: 'd1' }, 'd2'],
  layout: { kind: 'stack', cam: { x: 0.7, y: 0, w: 0.3, h: 0.3 }, game: { x: 0, y: 0.1, w: 1, h: 0.9 }, camShare: 0.3 },
  draft: { segments: [{ start: 10, end: 20 }, { start: 30, end: 40 }], words: [{ start: 32, text: 'APRÈS' }], version: 2 },
};

function setup(clip = {}, calls = []) {
  const options = {
    clip: {
      id: 'p1-3',
      title: 'Le clip',
      status: 'READY',
      stored: STORED,
      sourceUrl: 'http://127.0.0.1:1/v',
      sourceDurationSec: 45,
      sounds: [{ id: 's1', name: 'Ding', ext: 'WAV', sizeBytes: 10, durationSec: 1.2, url: 'https://x/s1' }, { id: 's2', name: 'Bip', ext: 'flac' }],
      ...clip,
    },
    onSave: (draft) => calls.push(['save', draft]),
    onRender: (draft, words) => calls.push(['render', draft, words]),
    plan: clip.plan,
  };
  return { api: createLocalApi(options), calls };
}
const read = async (promise) => {
  const response = await promise;
  return { status: response.status, body: await response.json() };
};
const put = (api, body) => read(api.answer('/api/clips/p1-3/editor', { method: 'put', body: JSON.stringify(body) }));

test('the editor state: limits, words in source time with their corrections, sounds, regions and the draft', async () => {
  const { api } = setup();
  const { status, body } = await read(api.answer('https://app.invalid/api/clips/p1-3/editor?x=1'));
  assert.equal(status, 200);
  assert.deepEqual(body.clip, { id: 'p1-3', title: 'Le clip', aspect: '9:16', durationSec: 30, status: 'READY' });
  assert.deepEqual(body.limits, { min: 0, max: 45, minLength: 5, maxLength: 90 });
  assert.deepEqual(body.words, [
    { start: 11, end: 11.5, text: 'avant', original: 'avant' },
    { start: 19.8, end: 30.4, text: 'pont', original: 'pont' },
    { start: 32, end: 32.5, text: 'APRÈS', original: 'après' },
  ]);
  assert.deepEqual(body.sounds, [
    { id: 's1', name: 'Ding', filename: 'Ding.wav', contentType: 'audio/wav', sizeBytes: 10, durationSec: 1.2, createdAt: '', url: 'https://x/s1' },
    { id: 's2', name: 'Bip', filename: 'Bip.flac', contentType: 'audio/mpeg', sizeBytes: undefined, durationSec: undefined, createdAt: '', url: undefined },
  ].map((s) => JSON.parse(JSON.stringify(s))));
  assert.deepEqual(body.regions.map((r) => [r.kind, r.importance]), [['facecam', 1], ['content', 0.8]]);
  assert.deepEqual(body.split, { kind: 'split-face-top', share: 0.7, face: STORED.layout.cam, content: STORED.layout.game });
  assert.equal(body.edit.version, 2);
  assert.equal(body.lengthSec, 20);
  assert.deepEqual(body.rendered, { version: null, upToDate: false });
  assert.deepEqual([body.audio, body.maxCostMin, body.costRule, body.rejectedAudio, body.chargedSec], [[], 0, '', [], 30]);
  assert.deepEqual(body.preview, { status: 'none', url: null, version: null });
});

test('a refused save changes nothing; an accepted one counts up and calls the page, save first', async () => {
  const { api, calls } = setup();
  const refused = await put(api, { segments: [{ start: 10, end: 12 }] });
  assert.deepEqual(refused, { status: 400, body: { error: 'Un clip dure de 5 à 90 secondes.' } });
  const junk = await read(api.answer('/api/clips/p1-3/editor', { method: 'PUT', body: '{not json' }));
  assert.deepEqual(junk, { status: 400, body: { error: 'Édition invalide.' } });
  assert.deepEqual(calls, [], 'neither onSave nor onRender');
  assert.equal((await read(api.answer('/api/clips/p1-3/editor'))).body.edit.version, 2, 'the current draft stays');

  const accepted = await put(api, { segments: [{ start: 10, end: 20 }, { start: 30, end: 41 }], words: [{ start: 11, removed: true }] });
  assert.equal(accepted.status, 200);
  assert.equal(accepted.body.version, 3);
  assert.equal(accepted.body.lengthSec, 21);
  assert.equal(accepted.body.maxCostMin, 0);
  assert.deepEqual(accepted.body.edit.segments, [{ start: 10, end: 20 }, { start: 30, end: 41 }]);
  assert.deepEqual(calls.map((c) => c[0]), ['save', 'render']);
  assert.equal(calls[0][1], calls[1][1], 'the same draft to both');
  assert.equal(calls[0][1].version, 3);
  assert.deepEqual(calls[1][2].map((w) => [w.text, w.start]), [['avant', 11], ['pont', 19.8], ['après', 32]], 'transcript words in source time');

  // A request object is read too.
  const request = new Request('https://app.invalid/api/clips/p1-3/editor', { method: 'PUT', body: JSON.stringify({ segments: [{ start: 10, end: 30 }] }) });
  assert.equal((await read(api.answer(request))).body.version, 4);
});

test('the plan route, the other routes under /api/, and the page’s fetch put back', async () => {
  const plan = { version: 1, previewPlan: { duration: 20 }, liveBase: null, proxy: { url: 'u', width: 1, height: 2, offsetSec: 0 }, files: { a: 'b' }, busy: false };
  let answer = null;
  const { api } = setup({ plan: async () => answer });
  const ask = () => read(api.answer('/api/clips/p1-3/editor/plan', { method: 'POST' }));
  assert.deepEqual(await ask(), { status: 404, body: { status: 'missing' } });
  answer = { ...plan, busy: true };
  assert.deepEqual(await ask(), { status: 200, body: { id: 'p1-3', status: 'rendering', version: 1 } });
  answer = plan;
  assert.equal((await ask()).body.version, 2, 'the larger of the plan’s and the draft’s versions');
  answer = { ...plan, version: 5, busy: true };
  assert.equal((await ask()).body.version, 5, 'busy, not older: the plan’s own');
  answer = { ...plan, liveBase: { version: 1 }, busy: true };
  const live = await ask();
  assert.deepEqual(live.body, { id: 'p1-3', status: 'ready', planHash: null, version: 2, previewPlan: { duration: 20 }, liveBase: { version: 1 }, proxy: plan.proxy, files: { a: 'b' } });

  for (const path of ['/api/sounds', '/api/sounds/upload']) assert.deepEqual(await read(api.answer(path, { method: 'POST' })), { status: 404, body: {} });
  for (const path of ['/api/clips/p1-3/editor/hud', '/api/subtitle-styles', '/api/clips/p9-1/editor', '/api/clips/p1-3/audio/a1']) {
    assert.deepEqual(await read(api.answer(path, { method: 'DELETE' })), { status: 404, body: { error: '' } }, path);
  }
  assert.equal(api.answer('https://fonts.example/x.woff2'), null, 'other addresses are not answered');

  const win = { fetch: async (input) => `network ${input}` };
  const own = win.fetch;
  const restore = installFetch(win, api);
  assert.equal((await win.fetch('/api/clips/p1-3/editor')).status, 200);
  assert.equal(await win.fetch('https://fonts.example/x'), 'network https://fonts.example/x');
  restore();
  assert.equal(win.fetch, own);
});

test('words between clip time and source time, corrections, and captions for a new cut', () => {
  const cut = [{ start: 10, end: 20 }, { start: 30, end: 40, speed: 2 }];
  assert.equal(clipToSource(0, cut), 10);
  assert.equal(clipToSource(10, cut), 20, 'the first passage that reaches the time');
  assert.equal(clipToSource(12, cut), 34, 'twice as fast in the second');
  assert.equal(clipToSource(99, cut), 40, 'past the end: the last end');
  assert.deepEqual(sourceToClip(34, cut), { time: 12, index: 1 });
  assert.equal(sourceToClip(25, cut), null);

  assert.deepEqual(transcriptWords({ captions: [{ text: 'a', start: 12, end: 13 }, { text: null, start: 1, end: 2 }] }, cut), [{ text: 'a', start: 34, end: 36 }]);

  const words = [
    { text: 'un', start: 11, end: 11.4 },
    { text: 'deux', start: 12, end: 12.5 },
    { text: 'trois', start: 19.8, end: 21 },
    { text: 'quatre', start: 25, end: 25.5 },
  ];
  const draft = { words: [{ start: 11.0004, text: '  UN ' }, { start: 12, removed: true }, { start: 19.8, newEnd: 19.95 }, { start: 25, text: ' ' }] };
  const corrected = correctedWords(words, draft);
  assert.deepEqual(corrected, [
    { text: 'UN', start: 11, end: 11.4 },
    { text: 'trois', start: 19.8, end: 19.95 },
  ]);
  assert.deepEqual(clipCaptions(corrected, [{ start: 10, end: 20 }, { start: 30, end: 40 }]), [
    { text: 'UN', start: 1, end: 1.4 },
    { text: 'trois', start: 9.8, end: 9.95 },
  ]);
  assert.deepEqual(clipCaptions([{ text: 'x', start: 19.5, end: 31 }], [{ start: 10, end: 20 }, { start: 30, end: 40 }]), [{ text: 'x', start: 9.5, end: 10 }], 'cut at its passage’s end');
  // Round trip: stored captions → source time → captions of the same cut.
  const stored = [{ text: 'a', start: 1, end: 1.5 }, { text: 'b', start: 12, end: 12.5 }];
  const same = [{ start: 10, end: 20 }, { start: 30, end: 40 }];
  assert.deepEqual(clipCaptions(transcriptWords({ captions: stored }, same), same), stored);
});

test('regions and split of a montage layout', () => {
  const box = (x, y, w, h) => ({ x, y, w, h });
  assert.deepEqual(regionsOf(null), []);
  assert.equal(splitOf({ kind: 'stack', cam: box(0, 0, 0.3, 0.3) }), null, 'no content, no split');
  assert.equal(splitOf({ kind: 'stack', cam: box(0, 0, 0.3, 0.3), game: box(0, 0, 1, 1), camShare: 0.9 }).share, 0.615, 'a share out of range');

  const views = {
    kind: 'views',
    cam: box(0.7, 0, 0.3, 0.3),
    peopleFaces: [box(0.1, 0.1, 0.1, 0.1), box(0.1, 0.1, 0.1, 0.1), { x: 1, y: 1, w: 0, h: 1 }],
    boxes: [box(0, 0, 0.5, 1)],
    zone: box(0, 0, 0.123456, 1),
    face: box(0.6, 0.05, 0.2, 0.2),
    views: [
      { kind: 'split-face-top#2', start: 0, end: 10 },
      { kind: 'split-face-top', start: 10, end: 14 },
      { kind: 'card:split2', start: 14, end: 20 },
      { kind: 'wide', start: 20, end: 50 },
    ],
  };
  assert.deepEqual(regionsOf(views).map((r) => r.kind), ['facecam', 'face', 'person', 'content'], 'duplicates and empty boxes skipped');
  assert.equal(regionsOf(views)[3].box.w, 0.1235, 'four decimals');
  const split = splitOf(views);
  assert.deepEqual(split, { kind: 'split-face-top', share: 0.615, face: views.face, content: { x: 0, y: 0, w: 0.1235, h: 1 } });
  assert.equal(splitOf({ ...views, views: [...views.views, { kind: 'wide', start: 60, end: 200 }] }), null, 'under a quarter of the time');
  assert.equal(splitOf({ ...views, people: [] }), null, 'people and no content-top split');
  const card = splitOf({ ...views, top: box(0, 0, 1, 0.5), views: [{ kind: 'card:split2', duration: 5 }] });
  assert.deepEqual(card, { kind: 'split-content-top', share: 0.5, face: views.face, content: box(0, 0, 1, 0.5) });
  const cells = splitOf({
    kind: 'views',
    views: [{ kind: 'cells:small-big', start: 0, end: 9 }],
    cells: [{ kind: 'cells:small-big', start: 0, end: 9, cells: [{ x: 0.8, y: 0.2, s: 0.3 }, { x: 0.5, y: 0.5, s: 1 }] }],
  });
  assert.equal(cells.kind, 'split-face-top');
  assert.equal(cells.share, 0.62);
  assert.ok(cells.face.w * cells.face.h < cells.content.w * cells.content.h, 'the smaller cell is the face');
});

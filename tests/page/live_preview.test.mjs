// The built editor bundle with a preview plan: the live preview takes the plain preview's place, is rebuilt
// from the accepted draft when the clip's preview has a live base (an added word becomes a subtitle track),
// and draws the draft's titles itself over a pipeline plan made for none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { pageFile } from './page_env.mjs';

const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const waitFor = async (check, ms = 5000) => {
  for (const end = Date.now() + ms; Date.now() < end; await wait(20)) if (check()) return true;
  return check();
};

const previewPlan = {
  size: { width: 720, height: 1280 },
  duration: 20,
  segments: [{ part: 0, from: 0, to: 20, at: 0, end: 20, rate: 1 }],
  audio: { volume: 1, tracks: [] },
};
const liveBase = { version: 1, context: { words: [], language: 'fr' }, cut: [{ start: 10, end: 30 }], sourceRatio: 16 / 9 };

// `shown`: what the editor shows once mounted (the live preview when the plan is at hand).
async function mountWithPlan(plan, clip = {}, shown = '.live-preview') {
  const dom = new JSDOM('<!doctype html><div id="app"></div>', { runScripts: 'outside-only', url: 'https://app.invalid/index.html', pretendToBeVisual: true });
  const { window } = dom;
  window.eval(pageFile('i18n.js'));
  window.fetch = async () => {
    throw new Error('no network in this test');
  };
  window.Response = Response;
  const media = window.HTMLMediaElement.prototype;
  media.pause = () => {};
  media.play = () => Promise.resolve();
  media.load = () => {};
  window.HTMLCanvasElement.prototype.getContext = () => null;
  window.eval(pageFile('editor.js'));
  const unmount = window.TROVALEX_EDITOR.mount(window.document.getElementById('app'), {
    locale: 'fr',
    clip: {
      id: 'p1-1',
      title: 'Clip',
      status: 'READY',
      stored: { startSec: 10, endSec: 30, captions: [] },
      sourceUrl: 'http://127.0.0.1:9/source.mp4',
      sourceDurationSec: 100,
      sounds: null,
      ...clip,
    },
    backHref: '#videos',
    onSave: () => {},
    onRender: () => {},
    plan: async () => plan,
  });
  const doc = window.document;
  const button = (text) => [...doc.querySelectorAll('button')].find((b) => b.textContent.includes(text));
  const close = () => {
    unmount();
    window.close();
  };
  await waitFor(() => doc.querySelector(shown));
  return { window, doc, unmount, close, button };
}

function typeInto(window, input, value) {
  const setter = Object.getOwnPropertyDescriptor(window.HTMLInputElement.prototype, 'value').set;
  setter.call(input, value);
  input.dispatchEvent(new window.Event('input', { bubbles: true }));
}

const proxy = { url: 'http://127.0.0.1:9/proxy.mp4', width: 640, height: 360, offsetSec: 0 };

test('with a live base the preview is rebuilt from each accepted draft', async (t) => {
  const { window, doc, unmount, close, button } = await mountWithPlan({ version: 0, previewPlan, liveBase, proxy, files: {}, busy: false });
  t.after(close);
  const stage = doc.querySelector('.live-preview');
  assert.ok(stage, 'the live preview stands in the plain one');
  assert.ok(await waitFor(() => stage.dataset.live === '1'), 'the plan rebuilt in the page');
  assert.equal(doc.querySelector('video.ed-video'), null);
  const videos = [...stage.querySelectorAll('video')];
  assert.deepEqual(videos.map((v) => [v.crossOrigin, v.getAttribute('src')]), [['anonymous', proxy.url], ['anonymous', proxy.url]]);
  assert.equal(stage.querySelector('.subtitle-captions'), null, 'no words, no subtitle track');

  doc.querySelector('[data-tab="words"]').click();
  await waitFor(() => doc.querySelector('#ed-tabpanel input[type=text]'));
  typeInto(window, doc.querySelector('#ed-tabpanel input[type=text]'), 'Bonjour');
  await waitFor(() => !button('Ajouter le mot').disabled);
  button('Ajouter le mot').click();
  await wait(500);
  assert.equal(stage.querySelector('.subtitle-captions'), null, 'not before the draft is accepted');
  assert.ok(await waitFor(() => stage.querySelector('.subtitle-captions')), 'the added word is a subtitle track once the draft is accepted');
  unmount();
  assert.equal(doc.querySelectorAll('video').length, 0, 'the player goes with the editor');
});

test('a plan made by the pipeline for other titles: the editor draws the draft’s titles', async (t) => {
  const { doc, close, button } = await mountWithPlan({ version: 0, previewPlan, liveBase: null, proxy, files: {}, busy: false });
  t.after(close);
  assert.ok(await waitFor(() => doc.querySelector('.live-preview').dataset.live === '0'));
  doc.querySelector('[data-tab="titles"]').click();
  await waitFor(() => button('Ajouter un titre'));
  button('Ajouter un titre').click();
  assert.ok(await waitFor(() => doc.querySelector('.live-preview .ed-title-over')));
  assert.deepEqual([...doc.querySelectorAll('.live-preview .ed-title-over')].map((p) => p.textContent), ['Nouveau titre']);
});

test('while the preview is being made, the clip as it was made holds the stage, not the unframed source', async (t) => {
  const thumbnail = { kind: 'image', url: 'http://127.0.0.1:9/thumb.jpg' };
  const pictureOf = (doc) => doc.querySelector('.ed-preview .ed-first-picture');
  const pending = (value) => {
    let resolve;
    const promise = new Promise((ok) => (resolve = ok));
    return { promise, resolve: () => resolve(value) };
  };

  // The plan comes: its player has drawn nothing yet (no frame in this DOM), so the picture stays over it.
  const coming = pending({ version: 0, previewPlan, liveBase, proxy, files: {}, busy: false });
  const a = await mountWithPlan(coming.promise, { picture: thumbnail }, '.ed-preview');
  t.after(a.close);
  assert.ok(await waitFor(() => pictureOf(a.doc)), 'the picture while the plan is on its way');
  assert.equal(pictureOf(a.doc).tagName, 'IMG');
  assert.equal(pictureOf(a.doc).getAttribute('src'), thumbnail.url);
  assert.equal(a.doc.querySelector('.live-preview'), null);
  coming.resolve();
  assert.ok(await waitFor(() => a.doc.querySelector('.live-preview')));
  assert.equal(pictureOf(a.doc)?.getAttribute('src'), thumbnail.url, 'until the live preview draws');

  // No plan after all: the plain preview of the source shows; a clip without a thumbnail shows its video.
  const none = pending(null);
  const b = await mountWithPlan(none.promise, { picture: { kind: 'video', url: 'http://127.0.0.1:9/clip.mp4' } }, '.ed-preview');
  t.after(b.close);
  assert.ok(await waitFor(() => pictureOf(b.doc)));
  assert.equal(pictureOf(b.doc).tagName, 'VIDEO');
  assert.equal(pictureOf(b.doc).getAttribute('src'), 'http://127.0.0.1:9/clip.mp4');
  none.resolve();
  assert.ok(await waitFor(() => !pictureOf(b.doc)), 'the source once no plan comes');
  assert.ok(b.doc.querySelector('video.ed-video'));
});

test('Play pressed while the preview is being made: its sign stands with no moment without it as the plan comes, and while the stage has not played', async (t) => {
  let give;
  const coming = new Promise((ok) => (give = () => ok({ version: 0, previewPlan, liveBase, proxy, files: {}, busy: false })));
  const { window, doc, close } = await mountWithPlan(coming, {}, '.ed-preview');
  t.after(close);
  const sign = () => doc.querySelector('.ed-preview .ed-play-waiting');
  doc.querySelector('.ed-play').click();
  assert.ok(await waitFor(sign), 'the press is kept');
  // Every change of the page is looked at once it is made (before the page is drawn again).
  const gaps = [];
  const watch = new window.MutationObserver(() => {
    if (!sign()) gaps.push(doc.querySelector('.live-stage')?.dataset.state ?? 'no stage');
  });
  watch.observe(doc.body, { childList: true, subtree: true });
  give();
  assert.ok(await waitFor(() => doc.querySelector('.live-stage')), 'the stage takes the plan');
  // The stage's video gives no frame in this DOM: the play waits for it.
  await wait(300);
  watch.disconnect();
  assert.deepEqual(gaps, [], 'the sign was gone a moment');
  assert.ok(sign());
  assert.equal(doc.querySelector('.live-stage').dataset.state, 'starting');
});

// The built editor bundle (editor.js) in a DOM: it mounts with the page's options, reads its state from the
// local layer, saves 800 ms after the last change, shows a refusal in its save indicator, undoes, saves a
// waiting change when it is removed, and puts the page's fetch back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { readFileSync } from 'node:fs';
import { pageFile } from './page_env.mjs';

const desktopTable = (lang) => JSON.parse(readFileSync(new URL(`../../renderer/messages/desktop/${lang}.json`, import.meta.url), 'utf8'));

const wait = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits until check() holds, for at most 10 s (a loaded machine may be slow; never a reason to fail).
const until = async (check) => {
  for (let waited = 0; !check() && waited < 10000; waited += 20) await wait(20);
};

async function mountEditor(locale = 'fr', title = 'Mon <clip>', captions = [{ text: 'bonjour', start: 1, end: 1.5 }], plan = async () => null, stored = {}) {
  const dom = new JSDOM('<!doctype html><div id="app"></div>', { runScripts: 'outside-only', url: 'https://app.invalid/index.html', pretendToBeVisual: true });
  const { window } = dom;
  window.eval(pageFile('i18n.js'));
  // The application's texts as the interface script leaves them for the editor: the catalogue script's
  // languages, with French and English (which travel inside the interface script).
  window.eval(pageFile('desktop-messages.js'));
  window.DESKTOP_MESSAGES = { ...window.DESKTOP_MESSAGES, fr: desktopTable('fr'), en: desktopTable('en') };
  const ownFetch = async () => {
    throw new Error('no network in this test');
  };
  window.fetch = ownFetch;
  window.Response = Response;
  const played = [];
  // A video's state as its engine gives it: loaded, not seeking, unless a test says otherwise; playing once
  // asked to (its time moves only when the test moves it).
  const paused = new WeakMap();
  Object.defineProperty(window.HTMLMediaElement.prototype, 'readyState', { configurable: true, get: () => 4 });
  Object.defineProperty(window.HTMLMediaElement.prototype, 'seeking', { configurable: true, get: () => false });
  Object.defineProperty(window.HTMLMediaElement.prototype, 'paused', {
    configurable: true,
    get() {
      return paused.get(this) ?? true;
    },
  });
  window.HTMLMediaElement.prototype.pause = function pause() {
    paused.set(this, true);
  };
  window.HTMLMediaElement.prototype.play = function play() {
    played.push(this);
    paused.set(this, false);
    return Promise.resolve();
  };
  window.eval(pageFile('editor.js'));
  const calls = [];
  const unmount = window.TROVALEX_EDITOR.mount(window.document.getElementById('app'), {
    locale,
    clip: {
      id: 'p1-1',
      title,
      status: 'READY',
      stored: { startSec: 10, endSec: 30, captions, ...stored },
      sourceUrl: 'http://127.0.0.1:9/v.mp4',
      sourceDurationSec: 100,
      sounds: null,
    },
    backHref: '#videos',
    onSave: (draft) => calls.push(['save', JSON.parse(JSON.stringify(draft))]),
    onRender: (draft) => calls.push(['render', JSON.parse(JSON.stringify(draft))]),
    plan,
  });
  const doc = window.document;
  // The editor reads its state from the local layer before it draws: wait for it, however busy the machine.
  await until(() => doc.querySelector('.ed-clip-title'));
  const button = (text) => [...doc.querySelectorAll('button')].find((b) => b.textContent.includes(text));
  const saveText = () => doc.querySelector('.ed-save').textContent;
  return { window, doc, calls, unmount, ownFetch, button, saveText, played };
}

// Types into a field the editor takes on leaving it.
function typeInto(window, input, value) {
  const setter = Object.getOwnPropertyDescriptor(window.HTMLInputElement.prototype, 'value').set;
  input.dispatchEvent(new window.FocusEvent('focusin', { bubbles: true }));
  setter.call(input, value);
  input.dispatchEvent(new window.Event('input', { bubbles: true }));
  input.dispatchEvent(new window.FocusEvent('focusout', { bubbles: true }));
}

test('the editor: its tabs, a change saved 800 ms later, a refusal shown, undo, and a waiting save on leaving', async () => {
  const { window, doc, calls, unmount, ownFetch, button, saveText } = await mountEditor();
  assert.equal(doc.querySelector('.ed-clip-title').textContent, 'Mon <clip>', 'texts set as text');
  assert.deepEqual([...doc.querySelectorAll('[role=tab]')].map((b) => b.textContent), ['Découpe', 'Mots', 'Titres', 'Cadrage', 'Effets', 'Audio', 'Sons']);
  assert.equal(doc.querySelector('.ed-back').getAttribute('href'), '#videos');

  doc.querySelector('[data-tab="titles"]').click();
  await until(() => button('Ajouter un titre'));
  button('Ajouter un titre').click();
  await wait(400);
  assert.equal(calls.length, 0, 'not before 800 ms');
  await until(() => calls.length >= 2);
  assert.deepEqual(calls.map((c) => c[0]), ['save', 'render']);
  assert.deepEqual(calls[0][1].titles, [{ text: 'Nouveau titre', start: 0, end: 2, position: 'center' }]);
  assert.equal(calls[0][1].version, 1);
  await until(() => saveText() === 'Modifications enregistrées');
  assert.equal(saveText(), 'Modifications enregistrées');

  doc.querySelector('[data-tab="cut"]').click();
  await until(() => doc.querySelectorAll('.ed-list .ed-number input').length > 1);
  const end = doc.querySelectorAll('.ed-list .ed-number input')[1];
  typeInto(window, end, '12');
  await until(() => saveText() === 'Un clip dure de 5 à 90 secondes.');
  assert.equal(saveText(), 'Un clip dure de 5 à 90 secondes.', 'the refusal as the local layer words it');
  assert.equal(calls.length, 2, 'a refused draft reaches nobody');

  doc.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'z', ctrlKey: true, bubbles: true }));
  await until(() => calls.length >= 4);
  assert.equal(calls.length, 4, 'undo saves the restored draft');
  assert.deepEqual(calls[2][1].segments, [{ start: 10, end: 30 }]);
  assert.equal(calls[2][1].version, 2);

  doc.querySelector('[data-tab="titles"]').click();
  await until(() => button('Ajouter un titre'));
  const titleFields = () => doc.querySelectorAll('#ed-tabpanel input[type=text]').length;
  const fieldsBefore = titleFields();
  button('Ajouter un titre').click();
  // The new title is drawn: the change waits for its save.
  await until(() => titleFields() > fieldsBefore);
  assert.ok(titleFields() > fieldsBefore, 'the new title is drawn');
  assert.equal(calls.length, 4, 'not saved yet');
  unmount();
  assert.equal(calls.length, 6, 'the waiting change is saved as the editor goes');
  assert.equal(calls[5][0], 'render');
  assert.equal(window.fetch, ownFetch, 'the page’s fetch is back');
  assert.equal(doc.getElementById('app').innerHTML, '');
});

test("the player's time carries the unit of the editor's language", async () => {
  for (const [locale, unit] of [['fr', ' s'], ['ar', ' ث']]) {
    const { doc, unmount } = await mountEditor(locale);
    assert.equal(doc.querySelector('.ed-time').textContent, `0.0 / 20.0${unit}`, locale);
    unmount();
  }
});

test("in Arabic the clip's title keeps its own direction, and the anchor slider runs from the right as the page's others while the point goes where the hand goes", async () => {
  const title = 'A painter in Florence.';
  const { window, doc, unmount, calls } = await mountEditor('ar', title);
  const heading = doc.querySelector('.ed-clip-title');
  assert.deepEqual([heading.textContent, heading.getAttribute('dir'), heading.getAttribute('title')], [title, 'auto', title]);
  doc.querySelector('[data-tab="frame"]').click();
  await until(() => doc.querySelectorAll('.ed-slider input[type=range]').length === 2);
  const [across, down] = doc.querySelectorAll('.ed-slider input[type=range]');
  // Both follow the page's direction: they fill from the same side as every slider of the page.
  assert.deepEqual([across.getAttribute('dir'), down.getAttribute('dir')], [null, null]);
  // The thumb 20 % from the right edge (where a right-to-left slider starts) puts the anchor 80 % from the
  // picture's left edge: the hand to the right moves the point to the right.
  const setter = Object.getOwnPropertyDescriptor(window.HTMLInputElement.prototype, 'value').set;
  setter.call(across, '0.2');
  across.dispatchEvent(new window.Event('input', { bubbles: true }));
  await until(() => calls.some((c) => c[0] === 'save'));
  assert.equal(calls.find((c) => c[0] === 'save')[1].anchor.x, 0.8);
  assert.equal(across.closest('.ed-slider').querySelector('.ed-value').textContent, '80 %');
  unmount();

  // In a left-to-right page the value is the place from the left edge.
  const fr = await mountEditor('fr');
  fr.doc.querySelector('[data-tab="frame"]').click();
  await until(() => fr.doc.querySelectorAll('.ed-slider input[type=range]').length === 2);
  const frAcross = fr.doc.querySelector('.ed-slider input[type=range]');
  setter.call(frAcross, '0.3');
  frAcross.dispatchEvent(new fr.window.Event('input', { bubbles: true }));
  await until(() => fr.calls.some((c) => c[0] === 'save'));
  assert.equal(fr.calls.find((c) => c[0] === 'save')[1].anchor.x, 0.3);
  fr.unmount();
});

test("a transcript's words run in their own script's direction, whatever the page's, each word isolated", async () => {
  const said = (words) => words.map((text, i) => ({ text, start: 1 + i, end: 1.5 + i }));
  const cases = [
    ['ar', ['3', 'mr', 'john', 'then'], 'ltr'],
    ['fr', ['مرحبا', 'بكم', 'hello'], 'rtl'],
    ['ar', ['١٢', 'שלום', 'עולם'], 'rtl'],
    ['fr', ['bonjour', 'à', 'tous'], 'ltr'],
  ];
  for (const [locale, words, dir] of cases) {
    const { doc, unmount } = await mountEditor(locale, 'Clip', said(words));
    doc.querySelector('[data-tab="words"]').click();
    await until(() => doc.querySelectorAll('.ed-word').length === words.length);
    const panel = doc.querySelector('.ed-words');
    assert.equal(panel.getAttribute('dir'), dir, `${locale}: ${words.join(' ')}`);
    assert.deepEqual([...panel.querySelectorAll('.ed-word')].map((w) => [w.textContent, w.getAttribute('dir')]), words.map((w) => [w, 'auto']));
    unmount();
  }
});

test('Play pressed while the preview is on its way is kept, says so in the editor’s language until the picture plays, and plays once the preview is settled', async () => {
  const gettingReady = {
    fr: 'Préparation de la lecture…',
    en: 'Getting playback ready…',
    es: 'Preparando la reproducción…',
    de: 'Wiedergabe wird vorbereitet…',
    it: 'Preparazione della riproduzione…',
    ru: 'Готовим воспроизведение…',
    tr: 'Oynatma hazırlanıyor…',
    ja: '再生を準備しています…',
    zh: '正在准备播放…',
    ar: 'جارٍ تجهيز التشغيل…',
  };
  for (const [locale, text] of Object.entries(gettingReady)) {
    let answer;
    const { doc, unmount, played } = await mountEditor(locale, 'Clip', [], () => new Promise((resolve) => (answer = resolve)));
    try {
      await until(() => answer);
      const play = doc.querySelector('.ed-play');
      const sign = () => doc.querySelector('.ed-preview .ed-play-waiting')?.textContent ?? null;
      const playTitle = play.getAttribute('title');
      play.click();
      await until(() => sign() !== null);
      assert.equal(sign(), text, locale);
      assert.deepEqual([play.getAttribute('title'), play.getAttribute('aria-busy')], [text, 'true'], locale);
      assert.equal(played.length, 0, `${locale}: nothing plays before the preview`);
      if (locale === 'fr') {
        play.click();
        await until(() => sign() === null);
        assert.deepEqual([sign(), play.getAttribute('title'), play.getAttribute('aria-busy')], [null, playTitle, null], 'a second press takes it back');
        play.click();
        await until(() => sign() !== null);
      }
      // No preview can be made for this clip: the press is honoured with the plain picture, and the sign
      // stands until its video runs.
      answer(null);
      await until(() => played.length > 0);
      assert.equal(played.length, 1, `${locale}: it plays with no other press`);
      await wait(100);
      assert.equal(sign(), text, `${locale}: the video has not moved yet`);
      const video = played[0];
      video.currentTime += 0.5;
      await until(() => sign() === null);
      assert.equal(sign(), null, locale);
      assert.equal(play.getAttribute('aria-busy'), null);
      assert.notEqual(play.getAttribute('title'), playTitle, `${locale}: the button now pauses`);
    } finally {
      unmount();
    }
  }
});

test('the plain picture plays once its video has a picture and has ended its seek, never given a seek and a play together', async () => {
  const { window, doc, unmount, played } = await mountEditor('fr', 'Clip', [], async () => null);
  try {
    const video = await (async () => {
      await until(() => doc.querySelector('.ed-preview video'));
      return doc.querySelector('.ed-preview video');
    })();
    // Its load has not ended, and a seek is under way.
    const engine = { ready: 1, seeking: true };
    Object.defineProperty(video, 'readyState', { get: () => engine.ready });
    Object.defineProperty(video, 'seeking', { get: () => engine.seeking });
    doc.querySelector('.ed-play').click();
    await wait(100);
    assert.equal(played.length, 0, 'before the first picture');
    engine.ready = 4;
    video.dispatchEvent(new window.Event('loadeddata'));
    await wait(100);
    assert.equal(played.length, 0, 'while it seeks');
    engine.seeking = false;
    video.dispatchEvent(new window.Event('seeked'));
    await until(() => played.length > 0);
    assert.deepEqual(played, [video]);
  } finally {
    unmount();
  }
});

test('a plain picture whose video takes the play and stands, its time not moving, is sought a millisecond on and then plays', async () => {
  const { window, doc, unmount, played } = await mountEditor('fr', 'Clip', [], async () => null);
  try {
    await until(() => doc.querySelector('.ed-preview video'));
    const video = doc.querySelector('.ed-preview video');
    await until(() => !doc.querySelector('.ed-preview .ed-first-picture') && video.currentTime === 10);
    await wait(200);
    const seeks = [];
    const time = Object.getOwnPropertyDescriptor(window.HTMLMediaElement.prototype, 'currentTime');
    Object.defineProperty(video, 'currentTime', {
      configurable: true,
      get() {
        return time.get.call(this);
      },
      set(value) {
        seeks.push(value);
        time.set.call(this, value);
      },
    });
    doc.querySelector('.ed-play').click();
    await until(() => played.length > 0);
    // The video plays and its time stands (this test's engine moves it only when told).
    await wait(1500);
    assert.deepEqual(seeks, [], 'left alone while it may only be slow');
    await until(() => seeks.length > 0);
    assert.ok(Math.abs(seeks[0] - 10.001) < 1e-6, `sought from where it stood: ${seeks}`);
    assert.ok(doc.querySelector('.ed-play-waiting'), 'the sign stands while the picture does');
    video.currentTime = 10.2;
    await until(() => !doc.querySelector('.ed-play-waiting'));
    assert.equal(doc.querySelector('.ed-play-waiting'), null, 'the picture moves: the play no longer waits');
  } finally {
    unmount();
  }
});

test('a press on a plain picture whose video failed ends at once: no sign left standing, the button plays again', async () => {
  const { doc, unmount, played } = await mountEditor('fr', 'Clip', [], async () => null);
  try {
    await until(() => doc.querySelector('.ed-preview video'));
    const video = doc.querySelector('.ed-preview video');
    // Its source could not be read: no picture will come.
    Object.defineProperty(video, 'readyState', { get: () => 0 });
    Object.defineProperty(video, 'error', { get: () => ({ code: 2, message: 'network' }) });
    const play = doc.querySelector('.ed-play');
    const playTitle = play.getAttribute('title');
    play.click();
    await wait(200);
    assert.deepEqual(
      [doc.querySelector('.ed-play-waiting'), play.getAttribute('title'), play.getAttribute('aria-busy'), played.length],
      [null, playTitle, null, 0],
    );
  } finally {
    unmount();
  }
});

test('a play of the plain picture that starts at a passage’s end waits for the video to run in the next passage', async () => {
  const passages = { segments: [{ startSec: 10, endSec: 15 }, { startSec: 20, endSec: 30 }] };
  const { doc, unmount, played } = await mountEditor('fr', 'Clip', [], async () => null, passages);
  try {
    await until(() => doc.querySelector('.ed-preview video'));
    const video = doc.querySelector('.ed-preview video');
    // The picture has settled at the clip's start (the plan is known not to come); the video then stands
    // just before the first passage's end.
    await until(() => !doc.querySelector('.ed-preview .ed-first-picture') && video.currentTime === 10);
    await wait(200);
    video.currentTime = 14.99;
    doc.querySelector('.ed-play').click();
    await until(() => played.length > 0 && video.currentTime === 20);
    assert.equal(video.currentTime, 20, 'the cut is jumped over');
    await wait(150);
    assert.ok(doc.querySelector('.ed-play-waiting'), 'the picture has not moved since the jump');
    video.currentTime = 20.5;
    await until(() => !doc.querySelector('.ed-play-waiting'));
    assert.equal(doc.querySelector('.ed-play-waiting'), null);
  } finally {
    unmount();
  }
});

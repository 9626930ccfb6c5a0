// Captions outside the Latin script in the editor's live preview. Words in Devanagari, Japanese, Chinese,
// Arabic, Russian, Hebrew and emoji are added to a clip made by the pipeline, one at a time, and the
// subtitle canvas is read while the word shows. A script the page has no font for is drawn as empty boxes,
// so two different words of as many characters give the same picture (checked on Ethiopic, which the page
// does not carry); with the page's fonts they differ.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { makeClip, makeVideo, screenshot, startApp, waitFor } from './harness.mjs';
import { editorPage } from './editor_page.mjs';

describe('captions in other scripts in the live preview', { timeout: 600000 }, () => {
  let app;
  let clip;
  let projectId;
  const { js, find, attr, addWord } = editorPage(() => app);
  // The subtitle canvas's inked pixels (alpha above half) as a list of their indices.
  const inked = () =>
    js(`const c = document.querySelector('.live-subtitles canvas.subtitle-captions');
        if (!c || !c.width || !c.height) return [];
        const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const out = [];
        for (let i = 3; i < data.length; i += 4) if (data[i] > 128) out.push((i - 3) / 4);
        return out;`);

  // Adds a word at the playhead, reads its picture once it is drawn and steady, then removes it.
  async function pictureOf(word) {
    await js(
      `const el = arguments[0];
       el.focus();
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[1]);
       el.dispatchEvent(new Event('input', { bubbles: true }));`,
      await find('#edit-app input[type=text]'),
      word,
    );
    await addWord(word);
    let last = [];
    let steady = 0;
    const drawn = await waitFor(async () => {
      const now = await inked();
      steady = now.length > 100 && now.length === last.length && now.every((v, i) => v === last[i]) ? steady + 1 : 0;
      last = now;
      return steady >= 3;
    }, 30000, 300);
    if (!drawn) {
      await screenshot(app, `live-preview-script-${word}-not-drawn`);
      const state = await js(`const c = document.querySelector('.live-subtitles canvas.subtitle-captions');
        return { live: document.querySelector('.live-preview')?.getAttribute('data-live'), canvas: c ? [c.width, c.height] : null,
          time: document.querySelector('#edit-app video')?.currentTime };`);
      assert.fail(`"${word}" is not drawn (${last.length} pixels; ${JSON.stringify(state)})`);
    }
    await screenshot(app, `live-preview-script-${word}`);
    await js("document.querySelector('#edit-app .ed-list .ed-item button').click()");
    assert.ok(await waitFor(async () => (await inked()).length === 0, 20000, 250), `"${word}" stays on screen`);
    return new Set(last);
  }
  const differing = (a, b) => [...a].filter((i) => !b.has(i)).length + [...b].filter((i) => !a.has(i)).length;

  before(async () => {
    app = await startApp({ token: 'e2e-token', env: { LANGUAGE: 'fr' } });
    const source = join(app.home, 'entretien.mp4');
    makeVideo(source, 30);
    ({ projectId, clip } = await makeClip(app, source, { clipLength: 12 }));
  });
  after(async () => {
    await app?.stop();
  });

  it('draws Devanagari, Japanese, Chinese, Arabic, Russian, Hebrew words and emoji with the page’s fonts', async () => {
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(projectId)}/${clip.index}`);
    assert.ok(await waitFor(() => js("return !!document.querySelector('#edit-app .ed-clip-title')"), 20000), 'no editor');
    assert.ok(await waitFor(async () => (await attr('.live-preview', 'data-live')) === '1', 120000, 500), 'no live preview');
    await (await find('[data-tab="words"]')).click();

    const report = {};
    for (const [a, b] of [['ሰላም', 'ቤትና'], ['नमस्ते', 'धन्यवा'], ['今日は', '明日だ'], ['我们去', '你好吗'], ['سلام', 'كتاب'], ['Привет', 'Спасибо'], ['שלום', 'תודה'], ['🔥🎉', '👍😀']]) {
      report[`${a}/${b}`] = differing(await pictureOf(a), await pictureOf(b));
    }
    console.log(`pixels that differ between the two words: ${JSON.stringify(report)}`);
    const [boxes, ...scripts] = Object.values(report);
    // The caption is small in the window (three characters cover a few hundred pixels): boxes differ by
    // nothing, glyphs by about a hundred pixels and more.
    assert.ok(boxes <= 10, `the words without a font are not alike boxes: ${boxes}`);
    for (const [pair, n] of Object.entries(report).slice(1)) assert.ok(n >= 50, `${pair} drawn as boxes: ${n}`);
    assert.equal(scripts.length, 7);
  });
});

// What a new user meets in the real window at its first size (1120 px wide): the clip card's menu button
// (which holds "Supprimer") inside the card and usable, in French and in Arabic; in Arabic, the editor's tabs
// all inside their panel, the player's time in the language's unit, a running job's Latin title on the
// page's side, the frame's sliders filled from the page's side and an English transcript's words in their
// own order; and the composer's video and settings still there after the page is reloaded.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { dragFilesOntoWindow, makeClip, makeVideo, screenshot, startApp, waitFor } from './harness.mjs';

// The boxes of every clip card's menu button and of its card, and what the window shows at the button's
// middle (the button itself when nothing covers it).
const MENU_BOXES = `
  // Cards are built as they come on screen: the built ones are those with a menu.
  return [...document.querySelectorAll('#view-videos .cards-card')].filter((card) => card.querySelector('.cards-card-menu-dot')).map((card) => {
    const dot = card.querySelector('.cards-card-menu-dot');
    const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    const b = box(dot);
    dot.scrollIntoView({ block: 'center' });
    const r = dot.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { card: box(card), dot: b, reachable: !!hit && dot.contains(hit) };
  });`;

// The window's picture as it is drawn: its width, height and RGB bytes.
async function windowPixels(app) {
  await app.driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));');
  const png = Buffer.from(await app.driver.takeScreenshot(), 'base64');
  const probe = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', '-i', 'pipe:0'], { input: png });
  const [width, height] = String(probe).trim().split(',').map(Number);
  const rgb = execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'png_pipe', '-i', 'pipe:0', '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'], { input: png, maxBuffer: 64 << 20 });
  return { width, height, at: (x, y) => [...rgb.subarray((Math.round(y) * width + Math.round(x)) * 3, (Math.round(y) * width + Math.round(x)) * 3 + 3)] };
}
// The accent yellow (#ffe500) of a slider's filled part.
const isAccent = ([r, g, b]) => r > 200 && g > 180 && b < 90;

// An English transcript, long enough to take more than one row of the words panel.
const SENTENCE = 'mr john then went down to the garden at leisure and the old gardener showed him every rose he had grown that year'.split(' ');

const inside = (inner, outer) =>
  inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;

describe('the window at its first size', { timeout: 420000 }, () => {
  let app;
  let home;
  let source;
  let made;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);

  before(async () => {
    app = await startApp({ token: 'e2e-token', env: { LANGUAGE: 'fr', LANG: 'fr_FR.UTF-8' } });
    home = app.home;
    source = join(home, 'entretien.mp4');
    makeVideo(source, 60);
    made = await makeClip(app, source);
  });
  after(async () => {
    await app?.stop();
  });

  const checkCardMenus = async (lang) => {
    assert.equal(await js('return window.innerWidth'), 1120, 'the window opens 1120 px wide');
    await js("location.hash = '#videos'");
    assert.ok(await waitFor(() => js("return document.querySelectorAll('#view-videos .cards-card .cards-card-menu-dot').length > 0"), 20000), 'no clip card');
    const cards = await js(MENU_BOXES);
    for (const { card, dot, reachable } of cards) {
      assert.ok(inside(dot, card), `${lang}: the menu button ${JSON.stringify(dot)} runs out of its card ${JSON.stringify(card)}`);
      assert.ok(reachable, `${lang}: the menu button is covered`);
    }
    // The menu opens and its "Supprimer" can be pressed where it is drawn.
    await js("document.querySelector('#view-videos .cards-card-menu-dot').click()");
    const item = await js(`
      const el = document.querySelector('#view-videos .cards-card-menu-danger');
      if (!el || el.closest('[hidden]')) return null;
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { inView: r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 && r.bottom <= window.innerHeight, reachable: !!hit && el.contains(hit) };`);
    assert.deepEqual(item, { inView: true, reachable: true }, `${lang}: "Supprimer" cannot be pressed`);
    await screenshot(app, `videos-card-menu-${lang}`);
    await js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
  };

  it('keeps the clip card menu inside its card, in French', async () => {
    await checkCardMenus('fr');
  });

  it('keeps the video and the settings of the composer across a reload of the page', async () => {
    await js("location.hash = '#creer'");
    await dragFilesOntoWindow([source]);
    assert.ok(await waitFor(() => js("return document.getElementById('composer-source').textContent.includes('entretien')"), 10000), 'the dropped video is not the source');
    // A minute is a short video, cleaned up whole by default: the switch asks for clips instead.
    assert.ok(await waitFor(() => js("return !document.getElementById('composer-single').hidden"), 10000), 'no preview of the video');
    await js("document.getElementById('composer-single').click()");
    assert.ok(await waitFor(() => js("return !!document.getElementById('pill-count')"), 10000), 'no clip count');
    await js("document.getElementById('pill-count').click()");
    await js("document.querySelector('[data-count=\"3\"]').click()");
    await js(`const ask = document.getElementById('ask'); ask.value = 'les moments forts';
      ask.dispatchEvent(new Event('input', { bubbles: true }));`);
    const pills = await js("return document.getElementById('pill-count').textContent");

    await app.driver.navigate().refresh();
    assert.ok(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden && !!document.getElementById('composer')"), 20000), 'the page did not come back');
    await js("location.hash = '#creer'");
    assert.ok(await waitFor(() => js("return document.getElementById('composer-source').textContent.includes('entretien')"), 10000), 'the video is gone after the reload');
    assert.equal(await js("return document.getElementById('ask').value"), 'les moments forts');
    assert.ok(await waitFor(async () => (await js("return document.getElementById('pill-count')?.textContent")) === pills, 10000),
      'the clip count is not the one chosen');
    assert.equal(await js("return document.getElementById('run').disabled"), false, 'the launch is offered again');
    await screenshot(app, 'create-after-reload');
  });

  it('in Arabic: the card menu inside its card, every editor tab in its panel, the time in seconds of the language', async () => {
    await app.stop({ keepHome: true });
    // The clip's transcript: an English sentence (the test video's tone has no words of its own).
    const clipFile = join(home, 'data', 'com.trovalex.desktop', 'projects', made.projectId, 'media', `clip-${String(made.clip.index).padStart(2, '0')}.json`);
    const stored = JSON.parse(readFileSync(clipFile, 'utf8'));
    stored.captions = SENTENCE.map((text, i) => ({ text, start: 1 + i * 0.6, end: 1.5 + i * 0.6 }));
    writeFileSync(clipFile, JSON.stringify(stored, null, 2));
    app = await startApp({ home, token: 'e2e-token', env: { LANGUAGE: 'ar', LANG: 'ar_EG.UTF-8' } });
    assert.ok(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 20000), 'the application did not open');
    assert.equal(await js('return document.documentElement.dir'), 'rtl');
    await checkCardMenus('ar');

    // A running job's Latin title starts on the page's side (the right), far from the stop button.
    await js("location.hash = '#creer'");
    if (!(await js("return document.getElementById('composer-source').textContent.includes('entretien')"))) await dragFilesOntoWindow([source]);
    assert.ok(await waitFor(() => js("return document.getElementById('composer-source').textContent.includes('entretien') && !document.getElementById('run').disabled"), 20000), 'no video to cut');
    await app.collect('job:message');
    await js("document.getElementById('run').click()");
    assert.ok(await waitFor(() => js("const el = document.getElementById('job'); return !!el && !el.hidden && document.getElementById('job-title').textContent.includes('entretien')"), 20000), 'no running card');
    const title = await js(`
      const el = document.getElementById('job-title');
      const range = document.createRange();
      range.selectNodeContents(el);
      const text = range.getBoundingClientRect(), box = el.getBoundingClientRect();
      return { text: { left: text.left, right: text.right }, box: { left: box.left, right: box.right } };`);
    assert.ok(title.text.right > title.box.right - 2 && title.text.left > title.box.left + 20,
      `the title ${JSON.stringify(title.text)} does not start on the right of its card ${JSON.stringify(title.box)}`);
    await screenshot(app, 'job-card-ar');
    await js("document.getElementById('cancel').click()");
    const ended = async () => (await app.collected('job:message')).some((m) => m && m.type === 'exit');
    assert.ok(await waitFor(ended, 60000, 500), 'the job did not stop');

    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(made.projectId)}/${made.clip.index}`);
    assert.ok(await waitFor(() => js("return document.querySelectorAll('#edit-app [role=tab]').length === 7"), 30000), 'no editor');
    const tabs = await js(`
      const panel = document.querySelector('#edit-app .ed-panel').getBoundingClientRect();
      return [...document.querySelectorAll('#edit-app [role=tab]')].map((tab) => {
        const r = tab.getBoundingClientRect();
        return { tab: tab.dataset.tab, inside: r.left >= panel.left - 0.5 && r.right <= panel.right + 0.5 && r.width > 0 };
      });`);
    assert.deepEqual(tabs.filter((t) => !t.inside), [], 'tabs cut off');

    // The frame's sliders fill as every slider of the page does: from the page's start (the right) up to
    // the thumb.
    await js("document.querySelector('#edit-app [role=tab][data-tab=frame]').click()");
    assert.ok(await waitFor(() => js("return document.querySelectorAll('#edit-app .ed-slider input[type=range]').length === 2"), 10000), 'no frame sliders');
    await screenshot(app, 'editor-frame-ar');
    const pixels = await windowPixels(app);
    const sliders = await js(`
      return [...document.querySelectorAll('#edit-app .ed-slider input[type=range]')].map((input) => {
        const r = input.getBoundingClientRect();
        return { dir: getComputedStyle(input).direction, value: Number(input.value), left: r.left, right: r.right, middle: (r.top + r.bottom) / 2 };
      });`);
    assert.equal(pixels.width, await js('return innerWidth'), 'the picture is at the page scale');
    for (const slider of sliders) {
      assert.equal(slider.value, 0.5, 'the sliders start in the middle');
      // The accent pixels of the rows around the slider's middle: the filled part, from one end to the thumb.
      const xs = [];
      for (let y = slider.middle - 5; y <= slider.middle + 5; y++) {
        for (let x = Math.ceil(slider.left); x < slider.right; x++) if (isAccent(pixels.at(x, y))) xs.push(x);
      }
      assert.ok(xs.length > 0, `the ${slider.dir} slider shows no filled part: ${JSON.stringify(slider)}`);
      const fill = { from: Math.min(...xs) - slider.left, to: slider.right - Math.max(...xs) };
      const width = slider.right - slider.left;
      assert.ok(fill.to < 10 && fill.from > width / 3, `a ${slider.dir} slider is filled from the left: ${JSON.stringify({ ...fill, width })}`);
    }
    assert.ok(await waitFor(() => js("return /\\/ \\d+\\.\\d ث$/.test(document.querySelector('#edit-app .ed-time').textContent)"), 10000),
      `the time reads ${await js("return document.querySelector('#edit-app .ed-time').textContent")}`);
    await screenshot(app, 'editor-ar');

    // The English words read left to right as they were said, row after row, inside the right-to-left page.
    await js("document.querySelector('#edit-app [role=tab][data-tab=words]').click()");
    assert.ok(await waitFor(() => js(`return document.querySelectorAll('#edit-app .ed-word').length === ${SENTENCE.length}`), 10000), 'no words');
    const read = await js(`
      const words = [...document.querySelectorAll('#edit-app .ed-word')].map((el) => {
        const r = el.getBoundingClientRect();
        return { text: el.textContent, left: r.left, middle: (r.top + r.bottom) / 2 };
      });
      const rows = [];
      for (const word of words) {
        const row = rows.find((r) => Math.abs(r.middle - word.middle) < 4);
        if (row) row.words.push(word);
        else rows.push({ middle: word.middle, words: [word] });
      }
      rows.sort((a, b) => a.middle - b.middle);
      return rows.map((r) => r.words.sort((a, b) => a.left - b.left).map((w) => w.text).join(' ')).join(' ');`);
    assert.equal(read, SENTENCE.join(' '), 'the words read in another order');
    await screenshot(app, 'editor-words-ar');
  });
});

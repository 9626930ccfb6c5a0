// The editor's first Play on a fresh home. Opened for the first time, the editor shows the clip as it was
// made while the pipeline makes its preview (the proxy video and the plan the picture plays from: seconds,
// tens of seconds on a busy machine). Play pressed once, as soon as the picture shows, is kept: the button
// says that playback is getting ready, and the clip then plays with no other press, the stage's video
// running and the picture on screen moving.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { makeClip, makeVideo, screenPixels, screenShare, screenshot, startApp, waitFor } from './harness.mjs';
import { editorPage } from './editor_page.mjs';

// What the button says while it waits, in the French the program is started in.
const GETTING_READY = 'Préparation de la lecture…';

describe('the first Play in a fresh home', { timeout: 600000 }, () => {
  let app;
  let clip;
  let projectId;
  const { js, attr } = editorPage(() => app);

  before(async () => {
    app = await startApp({ token: 'e2e-token', env: { LANGUAGE: 'fr' } });
    const source = join(app.home, 'entretien.mp4');
    makeVideo(source, 60);
    ({ projectId, clip } = await makeClip(app, source));
  });
  after(async () => {
    await app?.stop();
  });

  it('keeps a press made while the preview is being made, says so, and then plays', async () => {
    await js("location.hash = '#videos'");
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(projectId)}/${clip.index}`);
    // The picture shows: the clip as it was made (its thumbnail) over the stage, or the stage's own picture.
    const pictureShown = () =>
      js(`const img = document.querySelector('#edit-app img.ed-first-picture');
          return Boolean((img && img.complete && img.naturalWidth > 0) || document.querySelector('#edit-app .live-stage[data-compositor]'));`);
    assert.ok(await waitFor(pictureShown, 120000, 50), 'the editor showed no picture');

    // One press, as a user would at once. What the editor shows right after it (once the page has drawn the
    // press) is read in one go: unless the stage already plays, the button must say that it is getting ready.
    const pressed = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const button = document.querySelector('#edit-app .ed-play');
      button.click();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const stage = document.querySelector('#edit-app .live-stage');
        done({
          plan: Boolean(stage),
          state: stage ? stage.dataset.state ?? null : null,
          busy: button.getAttribute('aria-busy'),
          title: button.getAttribute('title'),
          sign: document.querySelector('#edit-app .ed-play-waiting')?.textContent ?? null,
        });
      }));`);
    console.log(`# right after the press: ${JSON.stringify(pressed)}`);
    if (pressed.state !== 'playing') {
      assert.equal(pressed.sign, GETTING_READY, 'no sign that playback is getting ready');
      assert.equal(pressed.busy, 'true');
      assert.equal(pressed.title, GETTING_READY);
      await screenshot(app, 'editor-first-play-getting-ready');
    }

    // Then it plays, with no other press: the stage plays, its output time runs...
    const outputTime = async () => Number(await attr('.live-stage', 'data-time')) || 0;
    const playing = () => js("return document.querySelector('#edit-app .live-stage')?.dataset.state === 'playing'");
    if (!(await waitFor(async () => (await playing()) && (await outputTime()) >= 1, 300000, 250))) {
      await screenshot(app, 'editor-first-play-not-played');
      const state = await js(`return { time: document.querySelector('#edit-app .ed-time')?.textContent,
        sign: document.querySelector('#edit-app .ed-play-waiting')?.textContent ?? null,
        stage: document.querySelector('#edit-app .live-stage')?.dataset.state ?? null,
        ducker: document.querySelector('#edit-app .live-stage')?.dataset.ducker ?? null,
        meta: [...document.querySelectorAll('#edit-app .ed-meta')].map((e) => e.textContent),
        videos: [...document.querySelectorAll('#edit-app video')].map((v) => ({ ready: v.readyState, network: v.networkState, at: v.currentTime, paused: v.paused, muted: v.muted, error: v.error && v.error.code })) };`);
      assert.fail(`the clip did not play after one press: ${JSON.stringify(state)}`);
    }
    assert.equal(await js("return document.querySelector('#edit-app .ed-play-waiting')"), null, 'the sign stays while playing');

    // ... the stage's video itself runs (not a clock over a still picture)...
    const videoTime = () =>
      js(`const v = [...document.querySelectorAll('#edit-app .live-stage video')].find((e) => !e.paused);
          return v ? v.currentTime : null;`);
    let first = null;
    assert.ok(await waitFor(async () => (first = await videoTime()) !== null, 60000, 100), 'no video of the stage plays');
    assert.ok(await waitFor(async () => ((await videoTime()) ?? first) >= first + 1, 60000, 100), `the stage's video stays at ${first} s`);

    // ... and the picture on screen moves: the colour bars' counter and their moving square change it.
    const rect = await js(
      "const r = document.querySelector('#edit-app .live-canvas').getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }",
    );
    const before = await screenPixels(app);
    let changed = 0;
    const moved = async () => {
      const now = await screenPixels(app);
      changed = screenShare(now, rect, (p, x, y) => {
        const q = before.at(x, y);
        return Math.abs(p[0] - q[0]) + Math.abs(p[1] - q[1]) + Math.abs(p[2] - q[2]) > 60;
      });
      return changed > 0.01;
    };
    assert.ok(await waitFor(moved, 30000, 500), `the picture on screen does not move (${(changed * 100).toFixed(2)} % of it changed)`);
    await screenshot(app, 'editor-first-play-playing');
  });
});

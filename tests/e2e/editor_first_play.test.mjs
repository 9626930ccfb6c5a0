// The editor's first Play on a fresh home. Opened for the first time, the editor shows the clip as it was
// made while the pipeline makes its preview (the proxy video and the plan the picture plays from: seconds,
// tens of seconds on a busy machine). Play pressed once with the mouse in the real window, as soon as the
// picture shows, is kept: a sign over the picture says that playback is getting ready, at every frame of the
// page until the picture on screen plays, and the clip then plays with no other press, the stage's video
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
  const { js, attr, pressAt } = editorPage(() => app);

  before(async () => {
    app = await startApp({ token: 'e2e-token', env: { LANGUAGE: 'fr' } });
    const source = join(app.home, 'entretien.mp4');
    makeVideo(source, 60);
    ({ projectId, clip } = await makeClip(app, source));
  });
  after(async () => {
    await app?.stop();
  });

  it('keeps a press made while the preview is being made, says so until the picture plays, and then plays', async () => {
    await js("location.hash = '#videos'");
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(projectId)}/${clip.index}`);
    // The picture shows: the clip as it was made (its thumbnail) over the stage, or the stage's own picture.
    const pictureShown = () =>
      js(`const img = document.querySelector('#edit-app img.ed-first-picture');
          return Boolean((img && img.complete && img.naturalWidth > 0) || document.querySelector('#edit-app .live-stage[data-compositor]'));`);
    assert.ok(await waitFor(pictureShown, 120000, 50), 'the editor showed no picture');

    // From now on the page notes, at each of its frames, whether the sign shows and what the stage does, and
    // when the press reached the Play button.
    await js(`window.__frames = [];
      window.__press = null;
      window.addEventListener('click', (e) => {
        if (!window.__press) window.__press = { at: performance.now(), play: Boolean(e.target.closest && e.target.closest('#edit-app .ed-play')) };
      }, true);
      const note = () => {
        const stage = document.querySelector('#edit-app .live-stage');
        window.__frames.push({
          at: performance.now(),
          sign: document.querySelector('#edit-app .ed-play-waiting')?.textContent ?? null,
          state: stage ? stage.dataset.state ?? null : null,
          time: stage ? stage.dataset.time ?? null : null,
        });
        if (window.__frames.length < 20000) requestAnimationFrame(note);
      };
      requestAnimationFrame(note);`);

    // One press of the mouse on Play, as a user makes it as soon as the picture shows.
    await pressAt('#edit-app .ed-play');
    assert.ok(await waitFor(() => js('return window.__press'), 20000, 50), 'the press did not reach the page');
    const press = await js('return window.__press');
    assert.ok(press.play, 'the press did not reach the Play button');

    // The picture on screen, above the sign (which stands over its foot), screenshot after screenshot: the
    // page's time just before each one is noted. It plays once it has changed three times in a row (the
    // clip's picture handing over to the stage's still changes it once; a still the play seeks to, once).
    const rect = await js(`const r = document.querySelector('#edit-app .ed-preview').getBoundingClientRect();
      return { left: r.left + 4, top: r.top + 4, right: r.right - 4, bottom: r.bottom - 80 };`);
    const differs = (a, b) =>
      screenShare(a, rect, (p, x, y) => {
        const q = b.at(x, y);
        return Math.abs(p[0] - q[0]) + Math.abs(p[1] - q[1]) + Math.abs(p[2] - q[2]) > 60;
      }) > 0.01;
    const shots = [];
    let run = 0;
    const end = Date.now() + 300000;
    while (run < 3 && Date.now() < end) {
      const at = await js('return performance.now()');
      const pixels = await screenPixels(app);
      const changed = shots.length > 0 && differs(pixels, shots.at(-1).pixels);
      shots.push({ at, pixels, changed });
      run = changed ? run + 1 : 0;
    }
    const frames = await js('return window.__frames');
    const summary = (list) => JSON.stringify(list.map((f) => [Math.round(f.at - press.at), f.sign ? 1 : 0, f.state, f.time]));
    if (run < 3) {
      await screenshot(app, 'editor-first-play-not-played');
      assert.fail(`the picture on screen did not play after one press: ${summary(frames.slice(-40))}`);
    }
    // The last screenshot before the picture moved: until then the sign stands, at every frame of the page.
    const still = shots.at(-4).at;
    const waited = frames.filter((f) => f.at > press.at && f.at <= still);
    assert.ok(waited.length > 0, 'no frame of the page between the press and the picture playing');
    const gap = waited.find((f) => f.sign !== GETTING_READY);
    assert.ok(
      !gap,
      `the sign was gone ${Math.round(gap?.at - press.at)} ms after the press, while the picture stood still until ${Math.round(still - press.at)} ms: ${summary(waited.filter((f) => f.at >= gap?.at - 200).slice(0, 40))}`,
    );
    console.log(`# the sign stood ${waited.length} frames, ${Math.round(still - press.at)} ms after the press, until the picture played`);

    // It plays with no other press: the stage plays, its output time runs, the sign has gone...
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

    // ... and the picture on screen goes on moving: the colour bars' counter and their moving square change it.
    const before = await screenPixels(app);
    assert.ok(await waitFor(async () => differs(await screenPixels(app), before), 30000, 500), 'the picture on screen does not move');
    await screenshot(app, 'editor-first-play-playing');
  });
});

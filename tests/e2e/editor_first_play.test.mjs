// The editor's first Play on a fresh home. Opened for the first time, the editor shows the clip as it was
// made while the pipeline makes its preview (the proxy video and the plan the picture plays from: seconds,
// tens of seconds on a busy machine). Play pressed once with the mouse in the real window, as soon as the
// picture shows, is kept: a sign over the picture says that playback is getting ready, at every frame of the
// page until the picture on screen plays, and the clip then plays with no other press, the stage's video
// running and the picture on screen moving. Then, with the preview made, while the next clip job renders
// beside a busy load: the editor opened again and Play pressed as soon as the picture shows begins about as
// soon as a plain video of the same file pressed the same way, before and after it, the stage's video played
// as soon as it has a picture and no seek under way.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { makeClip, makeVideo, screenPixels, screenShare, screenshot, startApp, startBusyLoad, waitFor } from './harness.mjs';
import { editorPage, heldBeforePlay } from './editor_page.mjs';

// What the button says while it waits, in the French the program is started in.
const GETTING_READY = 'Préparation de la lecture…';

describe('the first Play in a fresh home', { timeout: 600000 }, () => {
  let app;
  let clip;
  let projectId;
  let source;
  const { js, pressAt, plainPlay, firstPlay } = editorPage(() => app);

  before(async () => {
    app = await startApp({ token: 'e2e-token', env: { LANGUAGE: 'fr' } });
    source = join(app.home, 'entretien.mp4');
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

    // From now on the page notes, at each of its frames, whether the sign shows and what the stage does (its
    // state, its output time, its videos' times), and when the press reached the Play button.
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
          videos: [...document.querySelectorAll('#edit-app .live-stage video, #edit-app video.ed-video')].map((v) => [v.currentTime, v.paused, v.seeking]),
        });
        if (window.__frames.length < 50000) requestAnimationFrame(note);
      };
      requestAnimationFrame(note);`);

    // One press of the mouse on Play, as a user makes it as soon as the picture shows.
    await pressAt('#edit-app .ed-play');
    assert.ok(await waitFor(() => js('return window.__press'), 20000, 50), 'the press did not reach the page');
    const press = await js('return window.__press');
    assert.ok(press.play, 'the press did not reach the Play button');

    // The picture on screen, above the sign (which stands over its foot), screenshot after screenshot, with
    // the page's time just before each one and the stage's state, until the two last ones each show it
    // changed while the stage says it plays (the clip's picture handing over to the stage's still changes it
    // too, and so does a still the play seeks to).
    const rect = await js(`const r = document.querySelector('#edit-app .ed-preview').getBoundingClientRect();
      return { left: r.left + 4, top: r.top + 4, right: r.right - 4, bottom: r.bottom - 80 };`);
    const differs = (a, b) =>
      screenShare(a, rect, (p, x, y) => {
        const q = b.at(x, y);
        return Math.abs(p[0] - q[0]) + Math.abs(p[1] - q[1]) + Math.abs(p[2] - q[2]) > 60;
      }) > 0.01;
    const stageNow = () =>
      js(`const stage = document.querySelector('#edit-app .live-stage');
          const v = [...document.querySelectorAll('#edit-app .live-stage video')].find((e) => !e.paused);
          return { at: performance.now(), state: stage?.dataset.state ?? null, time: Number(stage?.dataset.time ?? NaN), video: v ? v.currentTime : null,
                   sign: document.querySelector('#edit-app .ed-play-waiting')?.textContent ?? null };`);
    const shots = [];
    let run = 0;
    const played = () => run >= 2 && shots.slice(-2).every((s) => s.state === 'playing');
    const end = Date.now() + 300000;
    while (!played() && Date.now() < end) {
      const seen = await stageNow();
      const pixels = await screenPixels(app);
      const changed = shots.length > 0 && differs(pixels, shots.at(-1).pixels);
      shots.push({ ...seen, pixels, changed });
      run = changed ? run + 1 : 0;
    }
    const frames = await js('return window.__frames');
    const summary = (list) => JSON.stringify(list.map((f) => [Math.round(f.at - press.at), f.sign ? 1 : 0, f.state, f.time, f.videos]));
    if (!played()) {
      await screenshot(app, 'editor-first-play-not-played');
      assert.fail(`the picture on screen did not play after one press: ${summary(frames.slice(-40))}`);
    }

    // Until the picture plays the sign stands, at every frame of the page: until the last screenshot that
    // showed the picture as the one before it did (the picture then stood still) ahead of the changes that
    // went on to the end, and until the frame before the one in which a video of the stage first ran on
    // (playing at both frames, not seeking, its time gone forward).
    const ran = frames.findIndex(
      (f, i) => i > 0 && f.at > press.at && f.videos.some(([t, paused, seeking], k) => {
        const before = frames[i - 1].videos[k];
        return before && !paused && !seeking && !before[1] && t > before[0] + 0.001;
      }),
    );
    const unchanged = shots.length - 1 - run;
    const still = Math.max(unchanged >= 1 ? shots[unchanged].at : -Infinity, ran > 0 ? frames[ran - 1].at : -Infinity);
    const waited = frames.filter((f) => f.at > press.at && f.at <= still);
    assert.ok(waited.length > 0, 'no frame of the page between the press and the picture playing');
    const gap = waited.find((f) => f.sign !== GETTING_READY);
    assert.ok(
      !gap,
      `the sign was gone ${Math.round(gap?.at - press.at)} ms after the press, while the picture stood still until ${Math.round(still - press.at)} ms: ${summary(waited.filter((f) => f.at >= gap?.at - 200).slice(0, 40))}`,
    );
    console.log(`# the sign stood ${waited.length} frames, ${Math.round(still - press.at)} ms after the press, until the picture played`);

    // Then it plays with no other press, as the two last screenshots saw it: the stage plays, the sign has
    // gone, the output time and the stage's video run from one to the next.
    const playingShots = shots.slice(-2);
    const seen = JSON.stringify(playingShots.map(({ state, time, video, sign }) => ({ state, time, video, sign })));
    assert.ok(
      playingShots.at(-1).state === 'playing' && playingShots.at(-1).sign === null,
      `the stage does not say it plays, or the sign stays: ${seen}`,
    );
    const runs = (key) => playingShots.every((s, i) => i === 0 || (s[key] !== null && s[key] > playingShots[i - 1][key]));
    assert.ok(runs('time') && runs('video'), `the output time or the stage's video stands: ${seen}`);
    await screenshot(app, 'editor-first-play-playing');
  });

  it('while the next clip job renders, beside a busy load, a first Play begins about as soon as a plain video of the same file, its video played as soon as it can be', async () => {
    // The file the stage plays (the preview made for the first case).
    const file = await js("return document.querySelector('#edit-app .live-stage video')?.src ?? null");
    assert.ok(file, 'the stage has no video');
    await js("location.hash = '#videos'");
    // The user edits while the next job renders.
    const exits = async () => (await app.collected('job:message')).filter((m) => m && m.type === 'exit').length;
    const ended = await exits();
    const job = await app.call('job_start', { request: { sourcePath: source, clips: 3, clipLength: 15 } });
    assert.ok(job.ok, `job_start: ${job.error}`);
    const stopLoad = startBusyLoad();
    try {
      const before = await plainPlay(file);
      const ours = await firstPlay(projectId, clip.index);
      const held = heldBeforePlay(ours);
      await js("location.hash = '#videos'");
      const after = await plainPlay(file);
      const rendering = (await exits()) === ended;
      console.log(
        `# first Play beside a busy load: ${Math.round(ours.ms)} ms (its video held ${Math.round(held)} ms); ` +
          `a plain video ${Math.round(before)} and ${Math.round(after)} ms; the job ${rendering ? 'still renders' : 'had ended'}`,
      );
      const plainMs = Math.max(before, after);
      assert.ok(plainMs < Infinity, 'the plain video did not play');
      // A bound wide enough for a stalled video brought on twice on a two-core machine; how near it comes
      // to a plain video is measured by the first Play bench.
      assert.ok(
        ours.ms <= 3 * plainMs + 8000,
        `the editor's first Play began ${Math.round(ours.ms)} ms after the press, a plain video of the same file ${Math.round(before)} and ${Math.round(after)} ms`,
      );
      // The play waits for nothing a plain video does not: its video is played as soon as it has a picture
      // and its seek has ended (a page's task or so later, however busy the machine).
      const seen = JSON.stringify(ours.events.map(([at, ...e]) => [Math.round(at - ours.press), ...e]));
      assert.ok(held < 500, `the stage's video could have played ${Math.round(held)} ms before it was: ${seen}`);
    } finally {
      stopLoad();
    }
  });
});

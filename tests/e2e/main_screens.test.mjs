// A user's road through the main screens in the real program: sign in through the gate, drop a video on
// the window, ask for three clips, follow the job card to its end, then find the clips in My videos and
// play them. Screenshots go to build-test/screenshots (or $TROVALEX_SCREENSHOTS).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';

import { dragFilesOntoWindow, makeVideo, screenshot, startApp, useFakeBrowser, waitFor } from './harness.mjs';

describe('from the gate to playing clips', { timeout: 420000 }, () => {
  let app;
  let source;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const shown = (id) => js('const el = document.getElementById(arguments[0]); return !!el && !el.hidden && el.offsetParent !== null', id);
  const click = (selector) => js('document.querySelector(arguments[0]).click()', selector);

  before(async () => {
    app = await startApp({ env: { LANGUAGE: 'fr' } });
    source = join(app.home, 'Réunion d’équipe.mp4');
    makeVideo(source, 120);
  });
  after(async () => {
    await app?.stop();
  });

  it('signs in through the gate', async () => {
    useFakeBrowser(app);
    assert.ok(await waitFor(() => shown('login'), 15000), 'no gate');
    await click('#login');
    assert.ok(await waitFor(() => shown('app'), 20000), 'the application did not open');
    assert.equal(await shown('gate'), false);
    assert.ok(await waitFor(() => js("return !!document.getElementById('composer')"), 30000), await js("return location.hash + ' | ' + document.getElementById('view-creer').outerHTML.slice(0, 300) + ' | ' + document.getElementById('log').textContent"));
  });

  it('takes a dropped video as the source and asks for three short clips', async () => {
    await dragFilesOntoWindow([source]);
    assert.ok(
      await waitFor(() => js("return document.getElementById('composer-source').textContent.includes('Réunion')"), 30000),
      'the dropped video is not the source',
    );
    // Two minutes is a short video, which is cleaned up whole by default: the switch asks for clips instead.
    assert.ok(await waitFor(() => shown('composer-single'), 90000), 'no preview of the dropped video');
    await click('#composer-single');
    await click('#pill-length');
    await click('[data-length="short"]');
    await click('#pill-count');
    await click('[data-count="3"]');
    const pills = await js("return document.getElementById('clip-pills').textContent");
    assert.match(pills, /3/);
    await screenshot(app, 'create-source');
  });

  it('launches the job and follows its card to the end', async () => {
    await app.collect('job:message');
    await click('#run');
    assert.ok(await waitFor(() => shown('job'), 30000), 'no job card');
    assert.equal(await js("return document.getElementById('run').getAttribute('aria-busy')"), 'true');
    // My videos shows the job's running card meanwhile.
    await js("location.hash = '#videos'");
    assert.ok(await waitFor(() => js("return !!document.querySelector('#view-videos .run-box')"), 15000), 'no running card');
    await screenshot(app, 'videos-running');
    await js("location.hash = '#creer'");
    assert.ok(await waitFor(() => shown('job-see'), 300000, 500), 'the job did not finish');
    assert.equal(await js("return document.getElementById('job-stage').textContent"), 'Clips prêts.');
    await screenshot(app, 'create-done');
    const start = (await app.collected('job:message')).find((m) => m && m.type === 'done');
    assert.equal(start.clips.length, 3);
  });

  it('shows the three clips in My videos, and they play', async () => {
    await click('#job-see');
    assert.ok(await waitFor(() => js("return document.querySelectorAll('#view-videos .cards-card .play-button').length === 3"), 15000),
      'three clip cards');
    assert.equal(await js("return document.querySelectorAll('#view-videos video').length"), 0, 'pictures until a clip plays');
    await screenshot(app, 'videos');
    const playing = [];
    const buttons = await app.driver.findElements(By.css('#view-videos .cards-card .play-button'));
    for (let i = 0; i < 3; i++) {
      await buttons[i].click();
      const advanced = await waitFor(
        () =>
          js(
            "const v = document.querySelectorAll('#view-videos .cards-card')[arguments[0]].querySelector('video'); return !!v && v.currentTime > 0.3 && !v.error",
            i,
          ),
        20000,
        200,
      );
      playing.push(advanced);
    }
    const states = await js(`return [...document.querySelectorAll('#view-videos .cards-card video')].map((v) => ({
      t: v.currentTime, paused: v.paused, ready: v.readyState, net: v.networkState, error: v.error && v.error.code,
      src: v.currentSrc })).concat([document.getElementById('log').textContent.slice(-800)])`);
    assert.deepEqual(playing, [true, true, true], JSON.stringify(states));
    assert.equal(states.length - 1, 1, 'one player at a time');
    await screenshot(app, 'videos-playing');
  });
});

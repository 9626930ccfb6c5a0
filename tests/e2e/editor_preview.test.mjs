// The editor's live preview in the real program. A clip is made by the pipeline; opened in the editor, it
// gets its preview from the pipeline's preview mode (clip_preview_make): a light copy of the source as
// proxy and the live base (the clip's context), and plays it through the live player. A word added in the
// editor (the pipeline has no speech recogniser here, so the clip has no words of its own) rebuilds the
// plan in the page, and JASSUB draws it as a subtitle over the picture; leaving the editor exports the
// clip, whose video then holds the word at the same place. Screenshots go to $TROVALEX_SCREENSHOTS (or
// build-test/screenshots).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { makeClip, makeVideo, screenPixels, screenShare as share, screenshot, startApp, waitFor, webProcesses } from './harness.mjs';
import { editorPage } from './editor_page.mjs';

describe('the live preview: the pipeline’s preview played, then subtitles drawn from the draft', { timeout: 480000 }, () => {
  let app;
  let clip;
  let projectId;
  let source;
  const { js, find, attr, setValue: typeInto, inked, addWord } = editorPage(() => app);
  const mediaDir = () => join(app.dataDir, 'projects', projectId, 'media');
  const nn = () => String(clip.index).padStart(2, '0');
  const openEditor = async () => {
    await js("location.hash = '#videos'");
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(projectId)}/${clip.index}`);
    assert.ok(await waitFor(() => js("return !!document.querySelector('#edit-app .ed-clip-title')"), 20000), 'no editor');
  };
  // The play button is pressed from the page: WebDriver's pointer click fails now and then without a
  // message on a loaded machine while the editor lays itself out.
  const press = () => js("document.querySelector('#edit-app .ed-play').click()");
  // Plays until the stage's output time has moved on by `sec` seconds.
  const outputTime = async () => Number(await attr('.live-stage', 'data-time')) || 0;
  const playFor = async (sec) => {
    const from = await outputTime();
    await press();
    assert.ok(await waitFor(async () => (await attr('.live-stage', 'data-state')) === 'playing', 30000), 'the player did not start');
    assert.ok(await waitFor(async () => (await outputTime()) >= from + sec, 60000), `the output time did not pass ${from + sec} s`);
  };
  const pause = async () => {
    await press();
    assert.ok(await waitFor(async () => (await attr('.live-stage', 'data-state')) === 'paused', 30000), 'the player did not pause');
  };

  before(async () => {
    app = await startApp({ token: 'e2e-token', env: { LANGUAGE: 'fr' } });
    source = join(app.home, 'entretien.mp4');
    makeVideo(source, 60);
    ({ projectId, clip } = await makeClip(app, source));
  });
  after(async () => {
    await app?.stop();
  });

  it('plays the preview the pipeline made', async () => {
    await openEditor();
    const previewFile = join(mediaDir(), `clip-${nn()}.preview.json`);
    assert.ok(await waitFor(() => existsSync(previewFile), 120000, 500), 'clip_preview_make wrote no preview');
    assert.ok(await waitFor(() => js("return !!document.querySelector('#edit-app .live-preview .live-canvas')"), 20000), 'no live preview');
    assert.ok(await waitFor(async () => (await attr('.live-preview', 'data-live')) === '1', 20000), 'the pipeline’s preview has no live base');
    const videos = await js("return [...document.querySelectorAll('.live-stage video')].map((v) => [v.crossOrigin, v.src])");
    assert.equal(videos.length, 2);
    assert.ok(videos.every(([cors, src]) => cors === 'anonymous' && src.startsWith('http://127.0.0.1:')), JSON.stringify(videos));
    assert.ok(
      await waitFor(() => js("return document.querySelector('.live-stage video').readyState >= 2"), 20000),
      `the proxy did not load: ${await js("const v = document.querySelector('.live-stage video'); return v.error && v.error.code")}`,
    );

    await playFor(1.2);
    const time = Number(await attr('.live-stage', 'data-time'));
    assert.ok(time > 1, `output time ${time}`);
    assert.ok(await waitFor(async () => (await attr('.live-stage', 'data-picture')) === 'picture', 10000, 100), 'the picture is drawn while playing');
    await screenshot(app, 'live-preview-pipeline');
    await pause();
    console.log(`compositor: ${await attr('.live-stage', 'data-compositor')}, sound: ${(await attr('.live-stage', 'data-ducker')) ?? 'the videos’ own'}`);
  });

  it('draws the subtitles of a word added in the editor over the picture', async () => {
    await openEditor();
    assert.ok(await waitFor(async () => (await attr('.live-preview', 'data-live')) === '1', 20000), 'the plan was not rebuilt in the page');
    await (await find('[data-tab="words"]')).click();
    await typeInto(await find('#edit-app input[type=text]'), 'Bonjour');
    await addWord('Bonjour');

    // The word shows from the clip's start for 0.8 s: the poster frame (0.6 s) holds it.
    if (!(await waitFor(async () => (await inked()) > 200, 90000, 250))) {
      await screenshot(app, 'live-preview-subtitles-not-drawn');
      const state = await js(`const c = document.querySelector('.live-subtitles canvas.subtitle-captions');
        return { live: document.querySelector('.live-preview')?.getAttribute('data-live'), canvas: c ? [c.width, c.height] : null,
          tracks: [...document.querySelectorAll('.live-subtitles canvas')].map((e) => e.className),
          time: document.querySelector('.live-stage')?.getAttribute('data-time'), state: document.querySelector('.live-stage')?.getAttribute('data-state'),
          notes: [...document.querySelectorAll('#edit-app .ed-meta')].map((e) => e.textContent) };`);
      console.log(app.log().split('\n').filter((l) => /CONSOLE|error|jassub/i.test(l)).slice(-60).join('\n'));
      assert.fail(`no subtitle drawn (${await inked()} pixels; ${JSON.stringify(state)})`);
    }
    assert.ok(await waitFor(() => js("return document.querySelector('.live-stage video').readyState >= 2"), 20000), 'the source proxy did not load');
    // On screen: the picture fills the frame and the word is white text in its lower part. The screen is read
    // again until both show: on a loaded machine the first frames can reach the screen late.
    const rect = await js("const r = document.querySelector('.live-preview').getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }");
    const upper = { ...rect, bottom: rect.top + (rect.bottom - rect.top) * 0.5 };
    const band = { ...rect, top: rect.top + (rect.bottom - rect.top) * 0.62, bottom: rect.top + (rect.bottom - rect.top) * 0.8 };
    let seen = { picture: 0, subtitle: 0 };
    const onScreen = async () => {
      const pixels = await screenPixels(app);
      seen = {
        picture: share(pixels, upper, ([r, g, b]) => r + g + b > 120),
        subtitle: share(pixels, band, ([r, g, b]) => r > 235 && g > 235 && b > 235),
      };
      return seen.picture > 0.5 && seen.subtitle > 0.002;
    };
    assert.ok(await waitFor(onScreen, 30000, 500), `the picture and its subtitle are not on screen: ${JSON.stringify(seen)}`);
    await screenshot(app, 'live-preview-subtitles');

    await playFor(1);
    assert.ok(await waitFor(async () => (await attr('.live-stage', 'data-picture')) === 'picture', 10000, 100), 'the picture is drawn while playing');
    await pause();

    // Leaving the editor exports the draft: the clip's video holds the word, white, in the same band.
    const exits = async () => (await app.collected('job:message')).filter((m) => m && m.type === 'exit').length;
    const before = await exits();
    await js("location.hash = '#videos'");
    assert.ok(await waitFor(async () => (await exits()) > before, 180000, 500), 'the clip was not exported');
    const output = join(mediaDir(), `clip-${nn()}.mp4`);
    const frame = execFileSync('ffmpeg', ['-loglevel', 'error', '-ss', '0.6', '-i', output, '-frames:v', '1', '-vf', 'scale=180:320', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 24 });
    const exported = { at: (x, y) => [...frame.subarray((y * 180 + x) * 3, (y * 180 + x) * 3 + 3)] };
    const white = ([r, g, b]) => r > 235 && g > 235 && b > 235;
    assert.ok(share(exported, { left: 0, right: 180, top: 320 * 0.62, bottom: 320 * 0.8 }, white) > 0.002, 'the exported video has no subtitle');
  });

  it('gives its players back when closed: no media left behind, the web process threads flat over cycles', async () => {
    const threads = () => webProcesses(app.pid()).reduce((sum, p) => sum + p.threads, 0);
    const cycle = async (played) => {
      await openEditor();
      assert.ok(
        await waitFor(() => js("return [...document.querySelectorAll('#edit-app video')].some((v) => v.readyState >= 2)"), 30000),
        'the preview did not load',
      );
      if (played) {
        await playFor(0.5);
        await pause();
      }
      await js("location.hash = '#videos'");
      assert.ok(
        await waitFor(() => js("return document.querySelectorAll('#edit-app video, #edit-app audio, #edit-app canvas').length === 0"), 10000),
        'media left in the closed editor',
      );
      const loaded = await js("return [...document.querySelectorAll('video, audio')].filter((m) => m.getAttribute('src')).length");
      assert.equal(loaded, 0, 'no media element of the page keeps a source');
    };
    await cycle(true);
    await cycle(false);
    // The count after two cycles (the first also makes the preview), once it stops moving.
    let first = threads();
    await waitFor(() => {
      const now = threads();
      const still = now === first;
      first = now;
      return still;
    }, 10000, 1000);
    for (let i = 0; i < 7; i += 1) await cycle(i % 2 === 0);
    // Players left behind add their threads at each cycle (some 60 over these seven); a generous margin for
    // the pools that grow and shrink on their own.
    assert.ok(await waitFor(() => threads() <= first + 25, 30000, 500), `web process threads ${first} after two cycles, ${threads()} after nine`);
  });
});

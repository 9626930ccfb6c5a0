// The composer's source in the real program: a video dropped on the window, then a video chosen through the
// system's file dialog, each shown with its preview (a frame of the video and its length). Screenshots go to
// build-test/screenshots (or $TROVALEX_SCREENSHOTS).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { answerFileDialog, dragFilesOntoWindow, makeVideo, screenshot, startApp, waitFor } from './harness.mjs';

describe('the composer\'s source', { timeout: 300000 }, () => {
  let app;
  let dropped;
  let picked;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);

  // The attachment as the page shows it: its name, its detail line and its picture's address.
  const source = () =>
    js(`const box = document.getElementById('composer-source');
        const img = box.querySelector('img.source-picture');
        return { name: box.querySelector('.source-name')?.textContent ?? '',
                 detail: box.querySelector('.source-detail')?.textContent ?? '',
                 picture: img ? img.getAttribute('src').slice(0, 23) : null,
                 width: img ? img.naturalWidth : 0 };`);
  const previewOf = async (name, detail) => {
    let last;
    const ok = await waitFor(async () => {
      last = await source();
      return last.name === name && last.detail === detail && last.picture === 'data:image/jpeg;base64,' && last.width > 0;
    }, 60000, 200);
    assert.ok(ok, JSON.stringify(last));
  };

  before(async () => {
    app = await startApp({ env: { LANGUAGE: 'fr' }, token: 'e2e-token' });
    dropped = join(app.home, 'Été à la plage.mp4');
    makeVideo(dropped, 20);
    mkdirSync(join(app.home, 'Vidéos'));
    picked = join(app.home, 'Vidéos', 'entretien long.mp4');
    makeVideo(picked, 200);
    assert.ok(await waitFor(() => js("return !!document.getElementById('composer') && !document.getElementById('app').hidden"), 20000),
      'the signed-in application did not open');
  });
  after(async () => {
    await app?.stop();
  });

  it('takes a dropped video with its picture and length', async () => {
    await dragFilesOntoWindow([dropped]);
    await previewOf('Été à la plage.mp4', '0:20 · Vidéo');
    assert.equal(await js("return document.getElementById('composer').classList.contains('ring-2')"), false,
      'no highlight left after the drop');
    // Twenty seconds make a short video: cleaned up whole, with the switch to cut it.
    assert.equal(await js("return document.getElementById('composer-single').hidden"), false);
    await screenshot(app, 'sources-dropped');
  });

  it('takes a video chosen in the file dialog in place of the dropped one', async () => {
    const report = async (attempt, closed) =>
      console.log(`file dialog, try ${attempt}: ${closed ? 'closed' : 'still open'}; source ${JSON.stringify(await source())}`);
    assert.ok(await answerFileDialog(() => js("document.getElementById('pick').click()"), picked, { location: true, onTry: report }), 'no file dialog');
    await previewOf('entretien long.mp4', '3:20 · Vidéo');
    assert.equal(await js("return document.querySelectorAll('#composer-source .batch-tile').length"), 0,
      'a long video replaces the attachment');
    // A long video is cut: its part can be narrowed.
    assert.equal(await js("return document.getElementById('source-range').hidden"), false);
    await screenshot(app, 'sources-picked');
  });
});

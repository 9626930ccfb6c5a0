// The clip editor in the real program: a clip made by the pipeline is opened in the editor, cut shorter,
// given a word and a title; the draft reaches the disk; leaving the editor re-exports the clip, whose file
// then has the new length. Screenshots go to build-test/screenshots (or $TROVALEX_SCREENSHOTS).
//
// The pipeline stand-in has no speech recogniser unless whisper is installed: its clips have no words, so
// the word is added (the editor's "Mots ajoutés") rather than corrected.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';

import { makeClip, makeVideo, screenshot, startApp, waitFor } from './harness.mjs';
import { editorPage } from './editor_page.mjs';

const durationOf = (path) =>
  Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'default=nw=1:nk=1', path]).toString());

describe('editing a clip: cut, word, title, then the re-export', { timeout: 420000 }, () => {
  let app;
  let clip;
  let projectId;
  const { js, find, buttonWith, setValue: typeInto } = editorPage(() => app);
  const text = (css) => js('const el = document.querySelector(arguments[0]); return el ? el.textContent : null', css);
  const exits = async () => (await app.collected('job:message')).filter((m) => m && m.type === 'exit');
  const mediaDir = () => join(app.dataDir, 'projects', projectId, 'media');
  const nn = () => String(clip.index).padStart(2, '0');

  before(async () => {
    app = await startApp({ token: 'e2e-token', env: { LANGUAGE: 'fr' } });
    const source = join(app.home, 'entretien.mp4');
    makeVideo(source, 60);
    ({ projectId, clip } = await makeClip(app, source));
  });
  after(async () => {
    await app?.stop();
  });

  it('opens the clip in the editor', async () => {
    await js("location.hash = '#videos'");
    assert.ok(await waitFor(() => js("return document.querySelectorAll('#view-videos .cards-card').length > 0"), 15000), 'no clip card');
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(projectId)}/${clip.index}`);
    assert.ok(await waitFor(() => text('.ed-clip-title'), 20000), `no editor: ${await text('#view-edit')}`);
    assert.equal(await js("return document.querySelectorAll('script[src=\"editor.js\"]').length"), 1);
    assert.deepEqual(
      await js("return [...document.querySelectorAll('#edit-app [role=tab]')].map((b) => b.dataset.tab)"),
      ['cut', 'words', 'titles', 'frame', 'effects', 'audio', 'sfx'],
    );
    // The picture plays the source's kept passage.
    assert.ok(
      await waitFor(() => js("const v = document.querySelector('#edit-app video'); return !!v && v.readyState >= 1 && !v.error"), 15000),
      'the source video did not load',
    );
    await screenshot(app, 'editor-open');
  });

  it('cuts the clip shorter, adds a word and a title, and keeps the draft on disk', async () => {
    const state = await app.call('clip_edit_state', { projectId, clipIndex: clip.index });
    const start = Number(state.value.clip.startSec);
    const end = Number(state.value.clip.endSec);
    assert.ok(end - start > 14, `a clip of ${end - start} s`);
    clip.newEnd = Math.round((start + 12) * 1000) / 1000;
    clip.start = start;

    const endField = (await app.driver.findElements(By.css('#edit-app .ed-list .ed-number input')))[1];
    await typeInto(endField, String(clip.newEnd).replace('.', ','));
    assert.ok(await waitFor(async () => (await text('.ed-time'))?.endsWith('/ 12.0 s'), 30000), await text('.ed-time'));

    await (await find('[data-tab="words"]')).click();
    assert.equal(await text('#edit-app .ed-meta'), 'Aucun mot détecté dans ce clip.');
    const word = await find('#edit-app input[type=text]');
    await typeInto(word, 'Bonjour');
    await (await buttonWith('Ajouter le mot')).click();

    await (await find('[data-tab="titles"]')).click();
    await (await buttonWith('Ajouter un titre')).click();
    const title = await find('#edit-app .ed-box input[type=text]');
    await typeInto(title, 'Le bon moment');

    assert.ok(await waitFor(async () => (await text('.ed-save')) === 'Modifications enregistrées', 10000), await text('.ed-save'));
    const draftFile = join(mediaDir(), `clip-${nn()}.draft.json`);
    assert.ok(await waitFor(() => existsSync(draftFile) && JSON.parse(readFileSync(draftFile, 'utf8')).titles?.length === 1, 30000));
    const draft = JSON.parse(readFileSync(draftFile, 'utf8'));
    assert.deepEqual(draft.segments, [{ start, end: clip.newEnd }]);
    assert.deepEqual(draft.titles.map((x) => x.text), ['Le bon moment']);
    assert.deepEqual(draft.addedWords.map((w) => w.text), ['Bonjour']);
    assert.ok(draft.version >= 1);
    clip.draftVersion = draft.version;
    assert.equal((await exits()).length, 1, 'nothing is rendered while editing');
    await screenshot(app, 'editor-titles');
  });

  it('leaving the editor re-exports the clip to its new length', async () => {
    const before = durationOf(clip.output);
    assert.ok(before > 14, `before: ${before}`);
    const card = () => js("return document.getElementById('job').outerHTML");
    const cardBefore = await card();
    await (await find('#edit-app .ed-back')).click();
    assert.ok(await waitFor(() => js("return location.hash === '#videos'"), 30000));
    assert.ok(await waitFor(async () => (await exits()).length === 2, 120000, 500), 'the re-export did not end');
    const messages = await app.collected('job:message');
    const done = messages.filter((m) => m && m.type === 'done').at(-1);
    assert.equal(done.code, 0, JSON.stringify(done));
    const after = durationOf(clip.output);
    assert.ok(Math.abs(after - 12) < 0.5, `after: ${after}`);

    const desc = JSON.parse(readFileSync(join(mediaDir(), `clip-${nn()}.json`), 'utf8'));
    assert.equal(desc.draftVersion, clip.draftVersion, 'the clip records the exported draft');
    assert.deepEqual(desc.titles.map((x) => x.text), ['Le bon moment']);
    assert.equal(await js("return document.getElementById('run').getAttribute('aria-busy')"), null, 'the composer is free again');
    assert.equal(await card(), cardBefore, 'the job card did not take the re-export');
    assert.ok(await waitFor(() => js("return document.querySelectorAll('#view-videos .cards-card').length > 0"), 15000));

    // The clip's title made from its times (it has no words) follows its new passage, and My videos shows
    // its new picture under an address that names the entry's last change, never the one the web view kept.
    const mmss = (sec) => `${Math.floor(sec / 60)}:${String(Math.floor(sec % 60)).padStart(2, '0')}`;
    clip.newTitle = `entretien · ${mmss(clip.start)}–${mmss(clip.newEnd)}`;
    const entry = (await app.call('library_list')).value.find((e) => e.id === projectId);
    assert.equal(entry.clips.find((c) => c.index === clip.index).title, clip.newTitle);
    const poster = () =>
      js(`const card = [...document.querySelectorAll('#view-videos .cards-card')].find((c) => c.querySelector('.cards-card-title').getAttribute('href').endsWith('/' + arguments[0]));
          return card?.querySelector('.player-poster')?.getAttribute('src') ?? null;`, clip.index);
    const version = `?v=${encodeURIComponent(entry.updatedAt)}`;
    assert.ok(await waitFor(async () => (await poster())?.endsWith(version), 10000), `${await poster()} does not end with ${version}`);
    await screenshot(app, 'editor-after-export');

    // Opened again, the editor starts from the exported draft, under the clip's new title, and queues nothing.
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(projectId)}/${clip.index}`);
    assert.ok(await waitFor(async () => (await text('.ed-time'))?.endsWith('/ 12.0 s'), 20000), await text('#view-edit'));
    assert.equal(await text('.ed-clip-title'), clip.newTitle);
    // Leaving takes the editor down and sends what it queued to export in the same step: once its view is
    // empty, a queued export would already hold the composer.
    await js("location.hash = '#videos'");
    const left = () => js("return document.getElementById('edit-app').childElementCount === 0 && !document.getElementById('view-videos').hidden");
    assert.ok(await waitFor(left, 10000), 'the editor did not close');
    assert.equal(await js("return document.getElementById('run').getAttribute('aria-busy')"), null, 'no second export');
    assert.equal((await exits()).length, 2, 'no second export');
  });
});

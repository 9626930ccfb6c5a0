// The character sheets of the AI mode in the real program against the fake service on loopback: the avatar
// maker draws a sheet (its request carries an x-request-id), the gallery shows it pending, then its picture
// once the polling finds it drawn; deleting it asks first and takes it off the gallery. The AI-assistant guide
// names the service's agent guide.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { screenshot, startAppOn, waitFor } from './harness.mjs';
import { startWorkspaceService } from './workspace_fake.mjs';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

describe('the character sheets', { timeout: 300000 }, () => {
  let service;
  let app;
  let folder;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const click = (selector) => js('document.querySelector(arguments[0]).click()', selector);
  const type = (selector, value) =>
    js(`const el = document.querySelector(arguments[0]);
      el.value = arguments[1];
      el.dispatchEvent(new Event('input', { bubbles: true }));`, selector, value);
  const shown = (selector) =>
    js('const el = document.querySelector(arguments[0]); return !!el && !el.hidden && el.offsetParent !== null', selector);
  const requests = (method, path) => service.seen.filter((r) => r.method === method && r.path === path);

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'trovalex-sheets-'));
    service = await startWorkspaceService(folder);
    // A portrait picture for the drawn sheet, made by ffmpeg.
    service.sheetPicture = join(folder, 'sheet.png');
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=200x300', '-frames:v', '1', service.sheetPicture]);
    app = await startAppOn(service);
  });
  after(async () => {
    await app?.stop();
    service?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  it('draws an avatar: pending in the gallery, then its picture', async () => {
    assert.ok(await waitFor(() => js("return !!document.getElementById('project-button')"), 30000), 'the workspace shows');
    await click('[data-mode="ai"]');
    assert.ok(await waitFor(() => shown('[data-avatar-tab="character"]'), 20000), 'the avatar tab shows with a project');
    await click('[data-avatar-tab="character"]');
    assert.ok(await waitFor(() => shown('#sheet-name'), 30000));
    assert.ok(await waitFor(() => requests('GET', '/api/desktop/v1/characters').length === 1, 30000));
    assert.equal(requests('GET', '/api/desktop/v1/characters')[0].search, '?projectId=p-alpha');
    assert.equal(await js("return document.getElementById('scenes-ask').placeholder"), 'Décris ton personnage : visage, style, tenue');

    await type('#sheet-name', 'Léa');
    await type('#scenes-ask', 'Une aviatrice aux cheveux courts');
    assert.equal(await js("return document.getElementById('sheet-make').disabled"), false);
    await click('#sheet-make');
    assert.ok(await waitFor(() => requests('POST', '/api/desktop/v1/characters').length === 1, 20000));
    const [made] = requests('POST', '/api/desktop/v1/characters');
    assert.deepEqual(JSON.parse(made.body), { projectId: 'p-alpha', name: 'Léa', prompt: 'Une aviatrice aux cheveux courts', kind: 'character' });
    assert.match(made.headers['x-request-id'], UUID);

    const status = () => js("const tile = document.querySelector('[data-sheet=\"sheet_1\"]'); return tile ? tile.dataset.status : null");
    assert.ok(await waitFor(async () => (await status()) === 'generating', 30000), 'pending first');
    assert.equal(await js("return document.getElementById('sheet-name').value"), '', 'the name field is cleared');
    const drawn = () =>
      js("const img = document.querySelector('[data-sheet=\"sheet_1\"] img'); return !!img && img.complete && img.naturalWidth === 200");
    const tile = () => js("const tile = document.querySelector('[data-sheet=\"sheet_1\"]'); return tile ? tile.outerHTML : 'none'");
    const picture = () => js("const img = document.querySelector('[data-sheet=\"sheet_1\"] img'); return img ? [img.complete, img.naturalWidth] : null");
    assert.ok(await waitFor(drawn, 30000), `the picture shows once drawn: ${await tile()} ${JSON.stringify(await picture())}`);
    assert.ok(requests('GET', '/api/desktop/v1/characters/sheet_1').length >= 2, 'asked until drawn');
    await screenshot(app, 'sheets-maker');

    // Deleting asks first, then the sheet leaves the gallery.
    await click('[data-delete="sheet_1"]');
    assert.ok(await waitFor(() => js("return document.getElementById('confirm-dialog').open"), 30000));
    assert.equal(await js("return document.getElementById('confirm-title').textContent"), 'Supprimer Léa ?');
    await click('#confirm-ok');
    assert.ok(await waitFor(() => requests('DELETE', '/api/desktop/v1/characters/sheet_1').length === 1, 30000));
    assert.ok(await waitFor(async () => (await status()) === null, 30000));

    // The AI-assistant guide opens with the sentence naming the service's agent guide.
    await click('#agent-toggle');
    assert.ok(await waitFor(() => shown('#agent-sentence'), 30000));
    assert.equal(await js("return document.getElementById('agent-sentence').textContent"), `Lis ${service.base}/agent.md pour installer Trovalex`);
    await screenshot(app, 'sheets-guide');
  });

  it('draws a face from a scene\'s face box: the character takes the sheet and shows its picture once drawn', async () => {
    await click('[data-avatar-tab="character"]');
    assert.ok(await waitFor(async () => !(await shown('#sheet-name')), 30000), 'the avatar maker closes');
    await type('#scenes-ask', '');
    await click('#scenes-write');
    assert.ok(await waitFor(() => shown('[data-add-cast]'), 30000), 'the scene blocks show');
    await click('[data-add-cast]');
    await click('[data-join]');
    await click('[data-pill]');
    assert.ok(await waitFor(() => shown('[data-face-make]'), 30000), 'the AI tile shows in the face box');
    await click('[data-face-make]');
    const maker = (name) => `.scene-facebox [data-face-maker] [data-part="${name}"]`;
    assert.ok(await waitFor(() => shown(maker('prompt')), 30000), 'the maker replaces the tiles');
    await type(maker('name'), 'Max');
    await type(maker('prompt'), 'Un pilote moustachu');
    await screenshot(app, 'sheets-face-maker');
    await click(maker('make'));
    assert.ok(await waitFor(() => requests('POST', '/api/desktop/v1/characters').length === 2, 20000));
    const made = requests('POST', '/api/desktop/v1/characters')[1];
    assert.deepEqual(JSON.parse(made.body), { projectId: 'p-alpha', name: 'Max', prompt: 'Un pilote moustachu' });
    assert.match(made.headers['x-request-id'], UUID);
    assert.ok(await waitFor(async () => !(await shown('.scene-facebox')), 30000), 'the box closes');
    const drawn = () => js("const img = document.querySelector('[data-pill] img'); return !!img && img.complete && img.naturalWidth === 200");
    assert.ok(await waitFor(drawn, 30000), 'the pill shows the sheet once drawn');
    assert.equal(await js("return document.querySelector('[data-pill]').textContent"), 'Max');
  });
});

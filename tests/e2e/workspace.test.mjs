// The online workspace in the real program against a fake service on loopback: the top bar shows the
// service's projects, switching and renaming reach the service, the top-up button opens the browser at the
// wallet, cloud mode sends a clip made by the real pipeline to storage byte for byte, and a service video is
// saved through the system's save dialog once the service has rendered it.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { answerFileDialog, dragFilesOntoWindow, makeVideo, screenshot, startAppOn, useFakeBrowser, waitFor } from './harness.mjs';
import { SERVICE_VIDEO, startWorkspaceService } from './workspace_fake.mjs';

describe('the online workspace', { timeout: 600000 }, () => {
  let service;
  let app;
  let browserLog;
  let folder;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const click = (selector) => js('document.querySelector(arguments[0]).click()', selector);
  const exists = (selector) => js('return !!document.querySelector(arguments[0])', selector);
  const shown = (id) =>
    js('const el = document.getElementById(arguments[0]); return !!el && !el.hidden && el.offsetParent !== null', id);
  const requests = (method, path) => service.seen.filter((r) => r.method === method && r.path === path);

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'trovalex-workspace-'));
    service = await startWorkspaceService(folder);
    app = await startAppOn(service);
    browserLog = useFakeBrowser(app);
  });
  after(async () => {
    await app?.stop();
    service?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  it("shows the service's projects; switching and renaming reach the service", async () => {
    const label = () => js("const b = document.getElementById('project-button'); return b ? b.getAttribute('aria-label') : ''");
    assert.ok(await waitFor(async () => (await label()) === 'Projet : Alpha. Changer de projet', 20000), await label());
    assert.equal(requests('GET', '/api/desktop/v1/espace')[0].search, '?locale=fr');
    await screenshot(app, 'workspace-bar');

    await click('#project-button');
    assert.ok(await shown('project-menu'));
    await click('[data-project="p-beta"]');
    assert.ok(await waitFor(async () => (await label()) === 'Projet : Beta. Changer de projet', 10000));
    // The label follows the choice at once; the workspace read for the new project may come just after it.
    assert.ok(
      await waitFor(
        () => requests('GET', '/api/desktop/v1/espace').some((r) => r.search === '?locale=fr&projectId=p-beta'),
        30000,
      ),
    );
    assert.equal(await js("return localStorage.getItem('trovalex.project')"), '"p-beta"');

    // The switch closes the menus once the new project is read; open the menu again until the rename field
    // shows, so a close that lands after this click doesn't take the field away.
    let renaming = false;
    for (let attempt = 0; attempt < 5 && !renaming; attempt++) {
      if (!(await shown('project-menu'))) await click('#project-button');
      if (await exists('[data-rename="p-beta"]')) await click('[data-rename="p-beta"]');
      renaming = await waitFor(() => exists('#project-rename-input'), 5000);
    }
    assert.ok(renaming, 'the rename field shows');
    await js(`const input = document.getElementById('project-rename-input');
      input.value = '  Bêta 2 ';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));`);
    assert.ok(await waitFor(() => requests('PATCH', '/api/desktop/v1/espace/projets/p-beta').length === 1, 10000));
    assert.equal(requests('PATCH', '/api/desktop/v1/espace/projets/p-beta')[0].body, '{"name":"Bêta 2"}');
    assert.ok(await waitFor(async () => (await label()) === 'Projet : Bêta 2. Changer de projet', 10000));
  });

  it('the top-up button opens the wallet in the browser', async () => {
    assert.ok(await waitFor(() => exists('#gauge-add'), 10000));
    await click('#gauge-add');
    const wanted = `${service.base}/dashboard/billing#wallet`;
    assert.ok(
      await waitFor(() => existsSync(browserLog) && readFileSync(browserLog, 'utf8').includes(wanted), 20000),
      existsSync(browserLog) ? readFileSync(browserLog, 'utf8') : 'no browser',
    );
    // The query of the service's top-up address is dropped.
    assert.ok(!readFileSync(browserLog, 'utf8').includes('from=desktop'));
    assert.equal(await js("return document.getElementById('gauge-add').classList.contains('is-pulsing')"), false);
  });

  it('cloud mode sends a clip made by the pipeline to storage byte for byte', async () => {
    assert.ok(await waitFor(() => exists('#cloud-switch'), 10000), 'no cloud switch');
    assert.equal(await js("return document.getElementById('cloud-switch').getAttribute('aria-checked')"), 'false');
    await click('#cloud-switch');
    assert.ok(await waitFor(() => requests('PUT', '/api/desktop/v1/cloud').length === 1, 10000));
    assert.equal(requests('PUT', '/api/desktop/v1/cloud')[0].body, '{"enabled":true}');
    const cloudFile = join(app.dataDir, 'cloud.json');
    assert.ok(await waitFor(() => existsSync(cloudFile) && JSON.parse(readFileSync(cloudFile, 'utf8')).enabled === true, 10000));
    assert.equal(await js("return document.getElementById('cloud-switch').getAttribute('aria-checked')"), 'true');

    const source = join(app.home, 'cloud-source.mp4');
    makeVideo(source, 30);
    await app.collect('job:message');
    await dragFilesOntoWindow([source]);
    assert.ok(await waitFor(() => shown('composer-single'), 20000), 'the dropped video is not the source');
    await click('#composer-single');
    await click('#run');
    const ended = async () => (await app.collected('job:message')).some((m) => m && m.type === 'exit');
    assert.ok(await waitFor(ended, 300000, 500), 'the clip job did not end');
    const entry = (await app.call('library_list')).value.find((e) => (e.clips || []).some((c) => c.status === 'done'));
    assert.ok(entry, 'no clip made');
    const clip = entry.clips.find((c) => c.status === 'done');
    const storagePath = `/storage/clips/cloud-${entry.id}-${clip.index}`;
    assert.ok(await waitFor(() => service.stored.has(storagePath), 60000, 250), [...service.stored.keys()].join(', '));
    assert.ok(service.stored.get(storagePath).equals(readFileSync(clip.output)), 'the stored bytes differ');
    const key = `${entry.id}:${clip.index}`;
    assert.ok(await waitFor(() => JSON.parse(readFileSync(cloudFile, 'utf8')).sent?.[key]?.clipId === `cloud-${entry.id}-${clip.index}`, 20000));
    const recorded = JSON.parse(readFileSync(cloudFile, 'utf8')).sent[key];
    assert.equal(recorded.videoId, `video-cloud-${entry.id}-${clip.index}`);
    const slot = requests('POST', '/api/desktop/v1/cloud/clips').find((r) => JSON.parse(r.body).jobId === entry.id);
    assert.equal(JSON.parse(slot.body).size, readFileSync(clip.output).length);
    assert.ok(await waitFor(() => js("return document.getElementById('cloud-switch').title.includes('1 clips dans le cloud')"), 20000));
  });

  it('saves a service video through the save dialog after one render wait', async () => {
    await js("window.location.hash = '#videos'");
    const button = 'button[title][aria-label*="Clip: du site?"]';
    assert.ok(await waitFor(() => exists(button), 20000), 'no service video in My videos');
    const target = join(app.home, 'enregistré.mp4');
    assert.ok(await answerFileDialog(() => click(button), target), 'no save dialog');
    assert.ok(await waitFor(() => existsSync(target) && readFileSync(target).equals(SERVICE_VIDEO), 60000, 250), 'not saved');
    const links = requests('GET', '/api/desktop/v1/espace/videos/out-1/telechargement');
    assert.equal(links.length, 2);
    assert.equal(links[0].search, '?type=clip');
    const fetched = service.seen.filter((r) => r.path === '/storage/videos/out-1.mp4');
    assert.equal(fetched.length, 1);
    assert.equal(fetched[0].headers.authorization, undefined);
  });
});

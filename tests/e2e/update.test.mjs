// Updating the real program: a packed tree of this build (A) is unpacked in a temporary folder and started
// from there; a fake update host on loopback (HTTPS with a certificate made here) serves the manifest and
// the signed package of the next version (B, the same objects with version 0.5.169). Through the page's
// host object: a check, a prefetch with its background events, a clip job running, then the install: the
// same process runs B, the tree holds B, nothing else is left. A tampered package is refused and leaves A.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, it } from 'node:test';

import { makeVideo, waitFor } from './harness.mjs';
import { assertCameBackAsNext, processesOn, treeDigest, useUpdateHost } from './update_host.mjs';

describe('updating the program', { timeout: 600000 }, () => {
  let updates;
  let app;
  useUpdateHost((started) => {
    updates = started;
  }, () => app);

  it('checks, prefetches and installs while a clip job runs, then runs the new version in the same process', async () => {
    const tree = updates.unpackA('apps');
    app = await updates.startFrom(tree, 'e2e-token');
    const shown = () => app.driver.executeScript("const el = document.getElementById('app'); return !!el && !el.hidden");
    assert.ok(await waitFor(shown, 30000), 'the application did not open');
    const pid = app.pid();

    const checked = await app.call('update_check');
    assert.equal(checked.ok, true, checked.error);
    assert.equal(checked.value.available, true, JSON.stringify(checked.value));
    assert.equal(checked.value.current, '0.5.168');
    assert.equal(checked.value.version, '0.5.169');
    assert.equal(checked.value.package, 'appimage');

    await app.collect('update:progress');
    const prefetched = await app.call('update_prefetch');
    assert.deepEqual(prefetched, { ok: true, value: { ready: true, version: '0.5.169' } });
    assert.ok(await waitFor(async () => (await app.collected('update:progress')).length > 0, 10000));
    const events = await app.collected('update:progress');
    assert.ok(events.every((e) => e.background === true && e.total === updates.served.length), JSON.stringify(events.slice(0, 3)));
    assert.equal(events.at(-1).downloaded, updates.served.length);
    const updateFolder = join(app.home, 'cache', 'com.trovalex.desktop', 'update');
    assert.deepEqual(readdirSync(updateFolder), ['trovalex-0.5.169.pkg']);

    const source = join(app.home, 'long source.mp4');
    makeVideo(source, 120);
    const started = await app.call('job_start', { request: { sourcePath: source, clips: 3, clipLength: 20 } });
    assert.equal(started.ok, true, started.error);
    assert.ok(await waitFor(() => processesOn(source).length > 0, 60000, 50), 'the pipeline never started');

    const before = updates.seen.length;
    // The install never answers: the process becomes the new version.
    await app.driver.executeScript("window.__TROVALEX_IPC__.invoke('update_install', {}); return true;");
    await assertCameBackAsNext(updates, { tree, pid, since: before, log: app.log });
    assert.ok(
      updates.seen.slice(before).every((r) => !r.path.startsWith('/paquets/')),
      'the stored package should have served',
    );
    assert.ok(await waitFor(() => processesOn(source).length === 0, 30000), 'a pipeline process outlived the restart');
    assert.ok(!existsSync(updateFolder) || readdirSync(updateFolder).length === 0);
    // The restart itself cancelled the job: the new start found nothing interrupted to repair.
    const library = JSON.parse(readFileSync(join(app.dataDir, 'library.json'), 'utf8'));
    assert.equal(library.projects.find((p) => p.id === started.value.projectId)?.status, 'cancelled');
    const logs = join(app.dataDir, 'logs');
    const texts = existsSync(logs) ? readdirSync(logs).filter((n) => n.endsWith('.txt')).map((n) => readFileSync(join(logs, n), 'utf8')) : [];
    assert.ok(!texts.some((t) => t.includes('job_interrupted')), texts.join('\n---\n'));
    await app.stop();
    app = undefined;
  });

  it('refuses a tampered package and leaves the tree as it was', async () => {
    updates.tamper();
    const tree = updates.unpackA('tampered');
    const beforeDigest = treeDigest(tree);
    app = await updates.startFrom(tree, 'e2e-token');
    const checked = await app.call('update_check');
    assert.equal(checked.value?.available, true, JSON.stringify(checked));
    const installed = await app.call('update_install');
    assert.equal(installed.ok, false);
    assert.equal(installed.error, 'mise à jour impossible (appimage) : signature du paquet invalide : le fichier a été modifié');
    assert.deepEqual(treeDigest(tree), beforeDigest);
    assert.deepEqual(readdirSync(join(updates.work, 'tampered')), ['trovalex']);
    const logs = join(app.dataDir, 'logs');
    const reports = readdirSync(logs).filter((n) => n.startsWith('rapport-')).map((n) => readFileSync(join(logs, n), 'utf8'));
    assert.ok(reports.some((text) => text.includes('update_failed') && text.includes('update.appimage')), reports.join('\n---\n'));
    await app.stop();
    app = undefined;
  });

  it('removes at start the folder a killed install left beside the tree, and nothing that only looks like one', async () => {
    const tree = updates.unpackA('killed');
    const parent = join(updates.work, 'killed');
    const put = (relativePath, text) => {
      mkdirSync(dirname(join(parent, relativePath)), { recursive: true });
      writeFileSync(join(parent, relativePath), text);
    };
    put('.trovalex.update-K1lLed/runtime/pipeline/pipeline.mjs', 'half unpacked');
    put('.trovalex.update-abc12/kept', 'five letters: not an install folder');
    put('.other.update-abc123/kept', "another tree's");
    put('outside/kept', 'behind a link');
    symlinkSync(join(parent, 'outside'), join(parent, '.trovalex.update-Link01'));
    const beforeDigest = treeDigest(tree);
    app = await updates.startFrom(tree, 'e2e-token');
    assert.ok(await waitFor(() => !existsSync(join(parent, '.trovalex.update-K1lLed')), 30000), `the leftover stayed\n${app.log()}`);
    assert.deepEqual(readdirSync(parent).sort(), ['.other.update-abc123', '.trovalex.update-Link01', '.trovalex.update-abc12', 'outside', 'trovalex']);
    assert.equal(readFileSync(join(parent, 'outside', 'kept'), 'utf8'), 'behind a link');
    assert.deepEqual(treeDigest(tree), beforeDigest);
    const checked = await app.call('update_check');
    assert.equal(checked.value?.available, true, JSON.stringify(checked));
  });
});

// The main view's web process runs our extension (it gives back the memory a closed editor's players left
// behind), found beside the executable: in the build tree, and in a tree laid out as the install makes it.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, describe, it } from 'node:test';

import { binary, childrenOf, makeVideo, startApp, startAppOn, waitFor, webProcesses } from './harness.mjs';
import { startWorkspaceService } from './workspace_fake.mjs';

const MODULE = 'libtrovalex-web-process.so';

const mapped = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/maps`, 'utf8').includes(`/${MODULE}`);
  } catch {
    return false;
  }
};

describe("the main view's web process", { timeout: 300000 }, () => {
  let app;
  let install;
  after(async () => {
    await app?.stop();
    if (install) rmSync(install, { recursive: true, force: true });
  });

  const places = [
    ['the build tree', () => binary],
    [
      'an installed tree',
      () => {
        install = mkdtempSync(join(tmpdir(), 'trovalex-install-'));
        mkdirSync(join(install, 'web-extensions'));
        copyFileSync(binary, join(install, 'trovalex-desktop'));
        copyFileSync(join(dirname(binary), 'web-extensions', MODULE), join(install, 'web-extensions', MODULE));
        return join(install, 'trovalex-desktop');
      },
    ],
  ];
  for (const [place, program] of places) {
    it(`loads the extension from ${place}`, async () => {
      app = await startApp({ program: program(), token: 'e2e-token' });
      const shown = () => app.driver.executeScript("const el = document.getElementById('app'); return !!el && !el.hidden");
      assert.ok(await waitFor(shown, 30000), 'the application did not open');
      const carried = () => webProcesses(app.pid()).some((p) => mapped(p.pid));
      assert.ok(await waitFor(carried, 30000), `no web process maps ${MODULE}\n${app.log()}`);
      await app.stop();
      app = undefined;
    });
  }

  // On a user's first run the media framework has no plugin registry yet. Made by the page's process at its
  // first video (the editor's picture), it froze the page for as long as a helper took to load every plugin:
  // on a busy machine longer than the watchdog waits. The program makes it at start, so the page's first
  // video starts no such helper.
  it('finds the media registry made at start when it plays its first video', async () => {
    app = await startApp({ token: 'e2e-token' });
    const shown = () => app.driver.executeScript("const el = document.getElementById('app'); return !!el && !el.hidden");
    assert.ok(await waitFor(shown, 30000), 'the application did not open');
    const registry = join(app.home, 'cache', 'gstreamer-1.0', `registry.${process.arch === 'x64' ? 'x86_64' : process.arch}.bin`);
    assert.ok(await waitFor(() => existsSync(registry), 120000, 250), `no media registry at ${registry}`);

    const video = join(app.dataDir, 'projects', 'p1', 'media', 'first.mp4');
    mkdirSync(dirname(video), { recursive: true });
    makeVideo(video, 2);
    const scanner = () =>
      webProcesses(app.pid()).some(({ pid }) =>
        childrenOf(pid).some((child) => {
          try {
            return readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('gst-plugin-scanner');
          } catch {
            return false;
          }
        }),
      );
    await app.driver.executeScript(
      `const v = document.createElement('video');
       v.id = 'first-video';
       v.muted = true;
       v.src = window.__TROVALEX_IPC__.convertFileSrc(arguments[0]);
       document.body.append(v);`,
      video,
    );
    let scanned = false;
    const loaded = async () => {
      scanned ||= scanner();
      return app.driver.executeScript("const v = document.getElementById('first-video'); return v.readyState >= 1 || !!v.error");
    };
    assert.ok(await waitFor(loaded, 120000, 50), 'the video did not load');
    assert.equal(await app.driver.executeScript("return document.getElementById('first-video').error"), null);
    assert.equal(scanned, false, "the page's process listed the media plugins itself");
    await app.stop();
    app = undefined;
  });

  // The page's process dies (a crash): the page comes back in the project the user was in, not on a fresh
  // start.
  it('brings the page back in the same project after its process crashed', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'trovalex-workspace-'));
    const service = await startWorkspaceService(folder);
    try {
      app = await startAppOn(service);
      const js = (script, ...args) => app.driver.executeScript(script, ...args);
      const label = () => js("const b = document.getElementById('project-button'); return b ? b.getAttribute('aria-label') : ''");
      assert.ok(await waitFor(async () => (await label()) === 'Projet : Alpha. Changer de projet', 90000), await label());
      await js("document.getElementById('project-button').click()");
      // The project list is drawn once the menu has opened: the choice is clicked as soon as it is there.
      const chosen = () => js("const b = document.querySelector('[data-project=\"p-beta\"]'); if (b) b.click(); return !!b");
      assert.ok(await waitFor(chosen, 30000), 'no project Beta in the menu');
      assert.ok(await waitFor(async () => (await label()) === 'Projet : Beta. Changer de projet', 30000), await label());
      await js("location.hash = '#videos'");
      assert.ok(await waitFor(() => js("return !document.getElementById('view-videos').hidden"), 30000), 'My videos is not shown');

      const [web] = webProcesses(app.pid());
      assert.ok(web, 'no web process');
      const reads = () => service.seen.filter((r) => r.method === 'GET' && r.path === '/api/desktop/v1/espace').length;
      const before = reads();
      process.kill(web.pid, 'SIGABRT');
      // The page that comes back reads the workspace of the project the user was in.
      const projectRead = () =>
        service.seen
          .filter((r) => r.method === 'GET' && r.path === '/api/desktop/v1/espace')
          .slice(before)
          .some((r) => r.search === '?locale=fr&projectId=p-beta');
      assert.ok(await waitFor(projectRead, 120000, 500), `the page did not come back in its project\n${app.log()}`);
      assert.match(app.log(), /processus web de la vue arrêté : plantage/);
    } finally {
      await app?.stop();
      app = undefined;
      service.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });
});

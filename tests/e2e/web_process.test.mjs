// The main view's web process runs our extension (it gives back the memory a closed editor's players left
// behind), found beside the executable: in the build tree, and in a tree laid out as the install makes it.
// A page whose process crashed comes back at once; one whose process stopped answering comes back too,
// in a process of its own, when the watchdog finds it silent, also on a machine so busy that the new process
// does not answer for a while as it starts.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, describe, it } from 'node:test';

import { binary, childrenOf, makeVideo, startApp, startAppOn, waitFor, webProcesses } from './harness.mjs';
import { startWorkspaceService } from './workspace_fake.mjs';

const MODULE = 'libtrovalex-web-process.so';

// The whole X screen the program shows on, as RGB bytes.
const grabScreen = () =>
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-i', process.env.DISPLAY, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], {
    maxBuffer: 64 * 1024 * 1024,
  });
const differingPixels = (a, b) => {
  if (a.length !== b.length) return Infinity;
  let n = 0;
  for (let i = 0; i < a.length; i += 3) if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) n += 1;
  return n;
};

const mapped = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/maps`, 'utf8').includes(`/${MODULE}`);
  } catch {
    return false;
  }
};

describe("the main view's web process", { timeout: 1200000 }, () => {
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
    app = await startApp({ token: 'e2e-token', env: { GST_REGISTRY: undefined } });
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

  // The page's process dies (a crash): the page comes back at once, on the screen and in the project the user
  // was in, not on a fresh start and not only once the watchdog finds it silent. The driver's session ends
  // with the page's process, so the page that comes back is judged on the screen itself and at the service.
  it('brings the page back at once on the same screen and project after its process crashed', async () => {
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
      // What the user sees, once two looks in a row agree.
      let shown = grabScreen();
      const settled = () => {
        const next = grabScreen();
        const same = differingPixels(shown, next) === 0;
        shown = next;
        return same;
      };
      assert.ok(await waitFor(settled, 30000, 500), 'the screen did not settle');
      // The view keeps showing a dead page's last picture: a mark drawn over the page now tells that picture
      // from a page drawn again.
      await js(`const mark = document.createElement('div');
        mark.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:300px;background:#f0f;z-index:2147483647';
        document.body.append(mark);`);
      assert.ok(await waitFor(() => differingPixels(shown, grabScreen()) > 50000, 30000, 250), 'the mark is not on the screen');

      const [web] = webProcesses(app.pid());
      assert.ok(web, 'no web process');
      // Without a render node the page's process paints on its own main thread: its GPU painting threads
      // over the software renderer are what crashed it now and then.
      const renderNode = existsSync('/dev/dri') && readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
      if (!renderNode) {
        const environment = readFileSync(`/proc/${web.pid}/environ`, 'utf8').split('\0');
        assert.ok(environment.includes('WEBKIT_SKIA_GPU_PAINTING_THREADS=0'), 'the page paints on GPU painting threads');
      }
      const reads = () => service.seen.filter((r) => r.method === 'GET' && r.path === '/api/desktop/v1/espace').length;
      const before = reads();
      process.kill(web.pid, 'SIGABRT');
      // The page that comes back reads the workspace of the project the user was in, and shows what it
      // showed: My videos, under the project's name.
      const projectRead = () =>
        service.seen
          .filter((r) => r.method === 'GET' && r.path === '/api/desktop/v1/espace')
          .slice(before)
          .some((r) => r.search === '?locale=fr&projectId=p-beta');
      assert.ok(await waitFor(projectRead, 120000, 500), `the page did not come back in its project\n${app.log()}`);
      let last = Infinity;
      const sameScreen = () => {
        last = differingPixels(shown, grabScreen());
        return last <= 16;
      };
      assert.ok(await waitFor(sameScreen, 60000, 500), `${last} pixels differ from the screen before the crash\n${app.log()}`);
      // Reloaded by the program when it learnt of the crash, not by the watchdog after the page's silence.
      const log = app.log();
      const crashed = log.indexOf('[app] processus web de la vue arrêté : plantage');
      const reloaded = log.indexOf("[app] vue rechargée après l'arrêt de son processus web");
      assert.ok(crashed >= 0 && reloaded > crashed, `no reload at the crash\n${log}`);
      const silent = log.indexOf('vue muette');
      assert.ok(silent < 0 || silent > reloaded, `the watchdog reloaded the page first\n${log}`);
    } finally {
      await app?.stop();
      app = undefined;
      service.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it('brings back a page whose process stopped answering, in a new process, when the watchdog finds it silent', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'trovalex-workspace-'));
    const service = await startWorkspaceService(folder);
    let stopped = null;
    try {
      app = await startAppOn(service);
      const js = (script, ...args) => app.driver.executeScript(script, ...args);
      assert.ok(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 90000), 'the application did not open');
      const reads = () => service.seen.filter((r) => r.method === 'GET' && r.path === '/api/desktop/v1/espace').length;
      assert.ok(await waitFor(() => reads() > 0, 60000, 250), 'the page never read the workspace');
      const [web] = webProcesses(app.pid());
      assert.ok(web, 'no web process');
      // The page's process hangs: it takes nothing more, answers nothing, draws nothing.
      stopped = web.pid;
      const before = reads();
      process.kill(stopped, 'SIGSTOP');
      // The page that comes back starts again: it reads the workspace anew, from a process that runs. (The
      // driver's session ends with the process it drove: the page is watched from the service's side.)
      const back = () => reads() > before && webProcesses(app.pid()).some((p) => p.pid !== stopped);
      assert.ok(await waitFor(back, 240000, 1000), `the page did not come back\n${app.log()}`);
      const log = app.log();
      const silent = log.indexOf('[app] vue muette depuis plus de 30 s : rechargement');
      const replaced = log.indexOf('[app] processus web de la vue sans réponse : remplacé');
      assert.ok(silent >= 0 && replaced > silent, `brought back by the watchdog\n${log}`);
    } finally {
      if (stopped) {
        try {
          process.kill(stopped, 'SIGKILL');
        } catch {
          // ended by the program
        }
      }
      await app?.stop();
      app = undefined;
      service.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });

  // A page stuck in a script loop on a busy machine. Its process is replaced; the new one, on such a machine,
  // makes little progress for a while as it starts (the test gives every new process of the page the share
  // of the processor it gets on a machine at a load of 100 or so, for its first 20 s), while the user clicks
  // in the window that does not answer. The new process is given the time a page needs to start: the page comes back, its process
  // replaced once, not each new one ended in turn while starting.
  it('brings back a page stuck in a script loop on a busy machine, ending its process once', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'trovalex-workspace-'));
    const service = await startWorkspaceService(folder);
    const held = new Map(); // pid -> when the test caught it, or 0 once it runs freely
    let watching = true;
    let watcher = null;
    try {
      app = await startAppOn(service);
      const js = (script, ...args) => app.driver.executeScript(script, ...args);
      assert.ok(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 90000), 'the application did not open');
      const reads = () => service.seen.filter((r) => r.method === 'GET' && r.path === '/api/desktop/v1/espace').length;
      assert.ok(await waitFor(() => reads() > 0, 60000, 250), 'the page never read the workspace');
      const [first] = webProcesses(app.pid());
      assert.ok(first, 'no web process');
      const pid = app.pid();
      // Each new web process of the program is caught as it appears (read from /proc every few
      // milliseconds, before it could load the page) and, for its first 20 s, given the processor 10 ms of
      // every 200, its share on a machine at a load of 100 or so.
      const seen = new Set(readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number));
      const stat = (of) => {
        try {
          const text = readFileSync(`/proc/${of}/stat`, 'utf8');
          return { name: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')), parent: Number(text.slice(text.lastIndexOf(')') + 2).split(' ')[1]) };
        } catch {
          return null;
        }
      };
      const underProgram = (of) => {
        for (let at = stat(of)?.parent, depth = 0; at && depth < 6; at = stat(at)?.parent, depth += 1) if (at === pid) return true;
        return false;
      };
      const running = new Set();
      let pressing = false;
      let pressed = 0;
      watcher = (async () => {
        while (watching) {
          for (const name of readdirSync('/proc')) {
            if (!/^\d+$/.test(name) || seen.has(Number(name))) continue;
            const found = Number(name);
            if (!underProgram(found)) {
              seen.add(found);
              continue;
            }
            // A child not yet become a web process is looked at again on the next pass.
            if (!stat(found)?.name.startsWith('WebKitWebProc')) continue;
            seen.add(found);
            try {
              process.kill(found, 'SIGSTOP');
              held.set(found, Date.now());
            } catch {
              // already gone
            }
          }
          // The user, meanwhile, clicks in the window now and then (in a corner where the page has nothing):
          // the engine waits for the page's process to take the click, and finds it not answering.
          if ([...held.values()].some((at) => at !== 0) && !pressing && Date.now() - pressed > 1000) {
            pressing = true;
            pressed = Date.now();
            execFile('xdotool', ['mousemove', '1390', '990', 'click', '1'], () => {
              pressing = false;
            });
          }
          for (const [slowed, at] of held) {
            if (at === 0) continue;
            const age = Date.now() - at;
            // 10 ms of every 200 for its first 20 s, then all it wants.
            const runs = age >= 20000 || age % 200 < 10;
            if (runs !== running.has(slowed)) {
              try {
                process.kill(slowed, runs ? 'SIGCONT' : 'SIGSTOP');
              } catch {
                // ended by the program
              }
              if (runs) running.add(slowed);
              else running.delete(slowed);
            }
            if (age >= 20000) held.set(slowed, 0);
          }
          await new Promise((r) => setTimeout(r, 2));
        }
      })();
      // The page gets stuck a moment after the script's answer; the answer may not come back all the same
      // (the page may be stuck first): its process being replaced below tells that the page got stuck.
      await js('setTimeout(() => { for (;;) {} }, 0)').catch(() => {});
      const replacedLine = '[app] processus web de la vue sans réponse : remplacé';
      assert.ok(await waitFor(() => app.log().includes(replacedLine), 240000, 500), `the stuck page's process was not replaced\n${app.log()}`);
      // The page that comes back reads the workspace anew, from a process that runs again. (The driver's
      // session ends with the process it drove: the page is watched from the service's side.)
      const before = reads();
      const back = () => reads() > before && webProcesses(pid).some((p) => held.get(p.pid) === 0);
      assert.ok(await waitFor(back, 240000, 1000), `the page did not come back\n${app.log()}`);
      const replaced = app.log().split('\n').filter((line) => line.includes(replacedLine));
      assert.equal(replaced.length, 1, `the page's process was ended ${replaced.length} times\n${app.log()}`);
    } finally {
      watching = false;
      await watcher;
      for (const stopped of held.keys()) {
        try {
          process.kill(stopped, 'SIGCONT');
        } catch {
          // ended
        }
      }
      await app?.stop();
      app = undefined;
      service.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });
});

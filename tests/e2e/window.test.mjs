import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { alive, binary, childrenOf, helper, removeHome, startApp, waitFor } from './harness.mjs';

const windowShown = () => {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Trovalex$']);
  return found.status === 0 && found.stdout.toString().trim() !== '';
};
const closeWindow = () => execFileSync(helper, ['close-window', 'Trovalex']);
// The window in which a start that cannot run says why.
const REFUSAL_TITLE = 'Trovalex Desktop';
const refusalShown = () => {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${REFUSAL_TITLE}$`]);
  return found.status === 0 && found.stdout.toString().trim() !== '';
};

// Starts the program again with `env` and follows it to its end: {status, signal, stderr, window}, where
// `window` tells whether it showed the window that says why it cannot start (closed here, as a user would).
const startAgain = async (env) => {
  const start = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  start.stderr.on('data', (chunk) => (stderr += chunk));
  const ended = new Promise((resolve) => start.once('exit', (status, signal) => resolve({ status, signal })));
  let over = false;
  ended.then(() => (over = true));
  let window = false;
  try {
    await waitFor(() => over || refusalShown(), 60000);
    if (!over && refusalShown()) {
      window = true;
      execFileSync(helper, ['close-window', REFUSAL_TITLE]);
    }
    if (!(await waitFor(() => over, 20000))) start.kill('SIGKILL');
    const { status, signal } = await ended;
    return { status, signal, stderr, window };
  } finally {
    if (!over) start.kill('SIGKILL');
  }
};

// A StatusNotifierWatcher on the session bus while `fn` runs.
const withTrayHost = async (fn) => {
  const host = spawn(helper, ['tray-host'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((ok, fail) => {
    host.stdout.once('data', ok);
    host.once('exit', () => fail(new Error('tray host ended')));
  });
  try {
    await fn();
  } finally {
    host.kill();
  }
};

describe('window, tray and quit', () => {
  it('closing the window without a tray quits', async () => {
    const app = await startApp();
    try {
      const info = await app.call('app_info');
      assert.equal(info.value.background, false);
      const pid = app.pid();
      assert.ok(pid);
      assert.ok(windowShown());
      closeWindow();
      assert.ok(await waitFor(() => !alive(pid)), 'the program did not exit');
    } finally {
      await app.stop();
    }
  });

  it('closing the window with a tray hides it; a second start brings it back and exits 0', async () => {
    await withTrayHost(async () => {
      const app = await startApp();
      try {
        const info = await app.call('app_info');
        assert.equal(info.value.background, true);
        const pid = app.pid();
        closeWindow();
        assert.ok(await waitFor(() => !windowShown()), 'the window stayed on screen');
        assert.ok(alive(pid));

        const second = spawnSync(binary, [], { env: app.env, timeout: 20000 });
        assert.equal(second.status, 0, second.stderr.toString());
        assert.match(second.stderr.toString(), /\[app\] déjà ouvert : la fenêtre de l'instance en cours est mise en avant/);
        assert.ok(await waitFor(() => windowShown()), 'the first window did not come back');
        assert.ok(alive(pid));
        assert.equal((await app.call('app_info')).ok, true);
      } finally {
        await app.stop();
      }
    });
  });

  it('a second start against a frozen first one says so in a window, in the user\'s language; a dead holder\'s lock is taken over', async () => {
    const app = await startApp();
    let successor;
    try {
      const pid = app.pid();
      assert.equal((await app.call('app_info')).ok, true);
      process.kill(pid, 'SIGSTOP');
      try {
        const second = await startAgain({ ...app.env, LANGUAGE: 'de' });
        assert.equal(second.signal, null, 'the second start had to be killed');
        assert.equal(second.status, 1, second.stderr);
        assert.equal(second.window, true, `no window said why the start ended: ${second.stderr}`);
        assert.match(second.stderr, /\[app\] instance unique : l'instance principale ne répond pas/);
        // What the window said: the running program's process, and how to stop it.
        assert.match(second.stderr, /Trovalex Desktop konnte nicht gestartet werden/);
        assert.match(second.stderr, new RegExp(`bereits geöffnet \\(Prozess ${pid}\\b[^)]*\\), reagiert aber nicht`));
        assert.match(second.stderr, new RegExp(`Zum Beenden: kill ${pid}\\b`));
      } finally {
        process.kill(pid, 'SIGCONT');
      }
      assert.equal((await app.call('app_info')).ok, true);

      // Killed outright, the first instance leaves its lock file; the next start takes it over.
      process.kill(pid, 'SIGKILL');
      assert.ok(await waitFor(() => !alive(pid) && !windowShown()));
      successor = spawn(binary, [], { env: app.env, stdio: 'ignore' });
      assert.ok(await waitFor(() => windowShown(), 20000), 'the next start did not open its window');
      assert.equal(successor.exitCode, null, 'the next start ended instead of taking the lock');
    } finally {
      if (successor && successor.exitCode === null) successor.kill('SIGKILL');
      await app.stop();
    }
  });

  it('one instance whatever the runtime folder; a lock file replaced under the running instance still sends a second start to it; a full folder there with none running fails the start in a window', async () => {
    const app = await startApp();
    let home;
    try {
      const pid = app.pid();
      assert.equal((await app.call('app_info')).ok, true);
      // The lock guards the data folder and lives there: a start without a runtime folder, or with one it
      // cannot use, is a second start of the running one.
      const { XDG_RUNTIME_DIR: _runtime, ...withoutRuntime } = app.env;
      const notAFolder = join(app.home, 'not-a-folder');
      writeFileSync(notAFolder, '');
      for (const [what, env] of Object.entries({
        'no runtime folder': withoutRuntime,
        'a runtime folder that is a file': { ...app.env, XDG_RUNTIME_DIR: notAFolder },
      })) {
        const second = spawnSync(binary, [], { env, timeout: 20000 });
        assert.equal(second.status, 0, `${what}: ${second.stderr}`);
        assert.match(second.stderr.toString(), /\[app\] déjà ouvert : la fenêtre de l'instance en cours est mise en avant/, what);
      }
      const lock = join(app.dataDir, 'instance.lock');
      const replacements = {
        link: () => symlinkSync(join(app.home, 'elsewhere'), lock),
        'folder with a file': () => {
          mkdirSync(lock);
          writeFileSync(join(lock, 'something'), 'x');
        },
      };
      for (const [what, replace] of Object.entries(replacements)) {
        rmSync(lock, { recursive: true, force: true });
        replace();
        const second = spawnSync(binary, [], { env: app.env, timeout: 20000 });
        assert.equal(second.status, 0, `${what}: ${second.stderr}`);
        assert.match(second.stderr.toString(), /\[app\] déjà ouvert : la fenêtre de l'instance en cours est mise en avant/, what);
        assert.ok(alive(pid));
      }
      home = app.home;
      await app.stop({ keepHome: true });

      // Nothing runs now, and the folder holds something: the start says in a window what stands in its way
      // and ends once the window is closed.
      const alone = await startAgain(app.env);
      assert.equal(alone.signal, null, 'the start ran on as the first instance');
      assert.equal(alone.status, 1, alone.stderr);
      assert.equal(alone.window, true, `no window said why the start ended: ${alone.stderr}`);
      assert.match(alone.stderr, /\[app\] instance unique : .*instance\.lock est un dossier, qui n'est pas vide : retirez-le pour démarrer/);
      assert.ok(alone.stderr.includes(`Trovalex Desktop n'a pas pu démarrer\nLe dossier «\u00a0${lock}\u00a0» se trouve là où`), alone.stderr);
    } finally {
      if (home) removeHome(home);
      else await app.stop();
    }
  });

  it('quitting leaves no process behind', async () => {
    const app = await startApp();
    try {
      const pid = app.pid();
      // The page is up, so its web process is too.
      assert.ok(await waitFor(() => childrenOf(pid).length > 0, 10000), 'the web view runs in processes of its own');
      const family = [pid, ...childrenOf(pid)];
      await app.driver.executeScript('setTimeout(() => window.trovalex.appQuit(), 200); return true;');
      assert.ok(await waitFor(() => family.every((p) => !alive(p)), 10000), `left: ${family.filter(alive)}`);
    } finally {
      await app.stop();
    }
  });

  it('a page that stops beating is reloaded', { timeout: 90000 }, async () => {
    const app = await startApp();
    try {
      await app.driver.executeScript(`
        window.__sameLoad = true;
        for (let id = 1; id < 10000; id++) clearInterval(id);`);
      const reloaded = await waitFor(
        async () => !(await app.driver.executeScript('return window.__sameLoad === true')),
        60000,
        1000,
      );
      assert.ok(reloaded, 'the silent page was not reloaded');
      assert.equal((await app.call('app_info')).ok, true);
    } finally {
      await app.stop();
    }
  });
});

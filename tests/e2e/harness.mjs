// Starts the test build of the program under WebKitWebDriver, each test with its own driver and its own
// XDG folders, and drives the main view.
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, fstatSync, mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpsServer } from 'node:https';
import { createServer, connect } from 'node:net';
import { availableParallelism, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

import { DOUBLE_CLICK_TIME_MS } from '../../renderer/src/app/presses.js';

export const root = resolve(import.meta.dirname, '../..');
export const binary = process.env.TROVALEX_BINARY || join(root, 'build-test/src/trovalex-desktop');
export const helper = process.env.TROVALEX_TEST_HELPER || join(root, 'build-test/tests/trovalex-test-helper');
// What the program logs when the page's process crashed.
const WEB_PROCESS_CRASHED = '[app] processus web de la vue arrêté : plantage';

// The process ids of `pid`'s children.
export const childrenOf = (pid) => {
  try {
    return execFileSync('pgrep', ['-P', String(pid)]).toString().split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
};
// The web processes under `pid` (those of its web views), each {pid, rssKb, threads, ticks}: resident memory,
// threads and CPU time in clock ticks, read from /proc.
export function webProcesses(pid) {
  const found = [];
  const walk = (parent, depth) => {
    for (const child of childrenOf(parent)) {
      try {
        const status = readFileSync(`/proc/${child}/status`, 'utf8');
        if (/^Name:\s*WebKitWebProces/m.test(status)) {
          const stat = readFileSync(`/proc/${child}/stat`, 'utf8');
          const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
          found.push({
            pid: child,
            rssKb: Number(/^VmRSS:\s*(\d+)/m.exec(status)?.[1] ?? 0),
            threads: Number(/^Threads:\s*(\d+)/m.exec(status)?.[1] ?? 0),
            ticks: Number(fields[11]) + Number(fields[12]),
          });
        }
      } catch {
        continue;
      }
      if (depth < 4) walk(child, depth + 1);
    }
  };
  if (pid) walk(pid, 0);
  return found;
}

export const alive = (pid) => {
  try {
    process.kill(pid, 0);
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.split(') ')[1]?.[0] !== 'Z';
  } catch {
    return false;
  }
};
// Removes the folders of a stopped program. The web view's helper processes, and the children the program
// had started (ended with it, but not at once), may still write there for a moment after it ended.
export function removeHome(home) {
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
  } catch (err) {
    console.error(`left ${home}: ${err.message}`);
  }
}
// Polls `check` until it holds; false once `timeoutMs` has passed. The default leaves a loaded machine room.
export const waitFor = async (check, timeoutMs = 30000, stepMs = 100) => {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, stepMs));
  }
};

const freePort = () =>
  new Promise((ok, fail) => {
    const server = createServer();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });

const waitForPort = async (port, deadlineMs = 15000) => {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    const up = await new Promise((ok) => {
      const socket = connect(port, '127.0.0.1');
      socket.on('connect', () => {
        socket.destroy();
        ok(true);
      });
      socket.on('error', () => ok(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
};

// Starts one program with fresh folders. `env` adds variables for the program (a variable given as undefined
// is taken away: `GST_REGISTRY: undefined` gives the program the media registry of a user's first run, in
// its own cache folder, instead of the one the run shares); `token` signs it in;
// `home` starts it again in the folders of an earlier program (stopped with `stop({ keepHome: true })`);
// `program` is the program to start (the test build's by default) and `args` its arguments;
// `prepare(folders)` fills the folders before the program starts: the XDG variables, `home` and `dataDir`.
export async function startApp({ env = {}, token, home: earlierHome, program = binary, args = [], prepare } = {}) {
  const home = earlierHome ?? mkdtempSync(join(tmpdir(), 'trovalex-e2e-'));
  const xdg = {
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: join(home, 'run'),
  };
  for (const dir of Object.values(xdg)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  if (token) {
    mkdirSync(join(xdg.XDG_CONFIG_HOME, 'Trovalex'), { recursive: true, mode: 0o700 });
    writeFileSync(join(xdg.XDG_CONFIG_HOME, 'Trovalex', 'session.tok'), token, { mode: 0o600 });
  }
  const dataDir = join(xdg.XDG_DATA_HOME, 'com.trovalex.desktop');
  if (prepare) await prepare({ ...xdg, home, dataDir });
  // No test talks to the real service: reports go to a port where nothing listens.
  const closed = await freePort();
  const port = await freePort();
  const appEnv = {
    ...process.env,
    ...xdg,
    TROVALEX_TEST_AUTOMATION: '1',
    TROVALEX_TEST_SERVICE_URL: `https://127.0.0.1:${closed}`,
    ...env,
  };
  for (const [name, value] of Object.entries(appEnv)) if (value === undefined) delete appEnv[name];
  // The driver and the program write to a file: a process left behind can never hold the test runner. A
  // start in the folders of an earlier one appends to its file; this start's log is what follows.
  const logPath = join(home, 'driver.log');
  const logFd = openSync(logPath, 'a');
  const logStart = fstatSync(logFd).size;
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env: appEnv, stdio: ['ignore', logFd, logFd] });
  closeSync(logFd);
  const readLog = () => {
    try {
      return readFileSync(logPath).subarray(logStart).toString('utf8');
    } catch {
      return '';
    }
  };
  await waitForPort(port);
  const caps = new Capabilities();
  caps.set('webkitgtk:browserOptions', { binary: program, args });
  const programPid = () =>
    childrenOf(driverProcess.pid).find((p) => {
      try {
        return readFileSync(`/proc/${p}/cmdline`, 'utf8').startsWith(program);
      } catch {
        return false;
      }
    });
  let driver;
  // The driver waits for the program's automation session without a limit: a program that exits while
  // starting (no display, a bad argument) fails the start here, with the driver's log, instead of holding
  // the test until its outer limit.
  let watch;
  let seen;
  const exited = new Promise((resolve, reject) => {
    const startedAt = Date.now();
    watch = setInterval(() => {
      // Gone is judged on the process itself: a listing of the driver's children that fails on a loaded
      // machine says nothing of the program.
      if (!seen) seen = programPid();
      else if (!alive(seen)) reject(new Error('the program exited before its session started'));
      if (Date.now() - startedAt > 300_000) reject(new Error('no session after 300 s'));
    }, 250);
  });
  try {
    const executor = new Executor(new HttpClient(`http://127.0.0.1:${port}`));
    driver = WebDriver.createSession(executor, caps);
    await Promise.race([driver.getSession(), exited]);
  } catch (err) {
    driverProcess.kill('SIGKILL');
    throw new Error(`${err.message}\n${readLog()}`);
  } finally {
    clearInterval(watch);
  }
  seen ??= programPid();
  const app = {
    driver,
    home,
    dataDir,
    env: appEnv,
    // The program's process id (WebKitWebDriver started it).
    pid: programPid,
    log: readLog,
    // Calls a command through the page's host object; resolves {ok, value} or {ok: false, error}.
    async call(command, args) {
      return driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__TROVALEX_IPC__.invoke(arguments[0], arguments[1]).then(
           (value) => done({ ok: true, value }),
           (error) => done({ ok: false, error: typeof error === 'string' ? error : String(error) }));`,
        command,
        args ?? {},
      );
    },
    // Starts collecting the payloads of an event in the page.
    async collect(event) {
      await driver.executeScript(
        `const name = arguments[0];
         window.__events = window.__events || {};
         window.__events[name] = [];
         window.__TROVALEX_IPC__.listen(name, (e) => window.__events[name].push(e.payload));`,
        event,
      );
    },
    async collected(event) {
      return driver.executeScript('return (window.__events && window.__events[arguments[0]]) || []', event);
    },
    async stop({ keepHome = false } = {}) {
      // The program as the driver's children show it now, and as it started: one listing that fails on a
      // loaded machine must not leave it running.
      const pids = [...new Set([app.pid(), seen].filter(Boolean))];
      try {
        await driver.quit();
      } catch {
        // the program may have exited already
      }
      for (const pid of pids.filter(alive)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // ended meanwhile
        }
      }
      // A later start in the same folders would meet this one's instance lock and hand over to it.
      const outlived = !(await waitFor(() => !pids.some(alive), 30000, 50));
      driverProcess.kill('SIGTERM');
      await new Promise((r) => (driverProcess.exitCode !== null ? r() : driverProcess.once('exit', r)));
      // The page's process crashing (it does now and then on a loaded machine without GPU, see run.sh) is
      // noted for tests/e2e/run.sh, which runs a failed file once more after such a crash.
      const crashes = process.env.TROVALEX_E2E_CRASHES;
      if (crashes && readLog().includes(WEB_PROCESS_CRASHED)) writeFileSync(join(crashes, `${process.pid}-${port}`), `${home}\n`);
      if (outlived) throw new Error(`the program (${pids.join(', ')}) outlived its stop`);
      if (!keepHome) removeHome(home);
    },
  };
  return app;
}

// An HTTPS server on the loopback address under a self-signed certificate made in `folder` (a fresh one by
// default), which the program trusts through TROVALEX_TEST_CA_FILE (see startAppOn). `handle(req, res, body,
// url)` answers each request once its body (a Buffer) has arrived; `url` is its whole address. Resolves
// {base, cert, folder, close}; close() also ends the connections kept open.
export function startHttpsFake(handle, folder = mkdtempSync(join(tmpdir(), 'trovalex-fake-'))) {
  const key = join(folder, 'key.pem');
  const cert = join(folder, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
  ], { stdio: 'ignore' });
  const fake = { base: '', cert, folder, close: null };
  const server = createHttpsServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => handle(req, res, Buffer.concat(chunks), new URL(req.url, fake.base)));
  });
  fake.close = () => {
    server.close();
    server.closeAllConnections();
  };
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => {
      fake.base = `https://127.0.0.1:${server.address().port}`;
      ok(fake);
    });
  });
}

// Answers a fake's request with `value` as JSON.
export function sendJson(res, value, status = 200) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

// Starts the program signed in and in French, with the HTTPS fake `service` as its service.
export function startAppOn(service, { env = {}, ...options } = {}) {
  return startApp({
    token: 'e2e-token',
    ...options,
    env: { LANGUAGE: 'fr', TROVALEX_TEST_SERVICE_URL: service.base, TROVALEX_TEST_CA_FILE: service.cert, ...env },
  });
}

// Drags `files` from a helper window at the bottom right of the screen onto the middle of the program's
// window, as a user would with the mouse (X drag and drop through xdotool). Each step waits for the helper
// to say the last one landed: its window is up before the button goes down, the drag has begun before the
// pointer travels, the program's window took the drag before the button is released, and the drag has
// ended before this returns. A drop no window took fails here, not in the caller's later wait.
export async function dragFilesOntoWindow(files) {
  const source = spawn(helper, ['drag-source', '1220', '860', ...files], { stdio: ['ignore', 'pipe', 'ignore'] });
  const said = new Set();
  let pending = '';
  source.stdout.on('data', (chunk) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) said.add(line.trim());
  });
  const hear = async (word, what) => {
    if (!(await waitFor(() => said.has(word), 60000, 20))) throw new Error(`drag and drop: ${what} (heard ${[...said].join(', ') || 'nothing'})`);
  };
  try {
    await hear('shown', 'the source window did not show');
    xdotool('mousemove', '--sync', 1290, 900);
    xdotool('mousedown', 1);
    // Past GTK's drag threshold with the button down.
    xdotool('mousemove', '--sync', 1270, 890);
    await hear('begun', 'the drag did not begin');
    for (let i = 1; i <= 12; i++) xdotool('mousemove', '--sync', 1290 - i * 70, 900 - i * 40);
    await hear('accepted', "the program's window did not take the drag");
    xdotool('mouseup', 1);
    await hear('ended', 'the drag did not end');
    if (said.has('failed')) throw new Error('drag and drop: the drop was not taken');
  } finally {
    source.kill();
  }
}

const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString().trim();

// The windows shown on the X screen.
const visibleWindows = () => {
  try {
    return xdotool('search', '--onlyvisible', '--name', '.*').split('\n').filter(Boolean);
  } catch {
    return [];
  }
};

// xdotool's answer, or `otherwise` when it fails (the window is gone, nothing has the focus).
const xdotoolOr = (otherwise, ...args) => {
  try {
    return xdotool(...args);
  } catch {
    return otherwise;
  }
};

// A window's width times its height in pixels; 0 once it is gone.
const windowArea = (id) => {
  try {
    const m = /Geometry: (\d+)x(\d+)/.exec(xdotool('getwindowgeometry', id));
    return m ? Number(m[1]) * Number(m[2]) : 0;
  } catch {
    return 0;
  }
};

// Waits for the file dialog `open()` brings up (a window not shown before), pastes `path` into it and presses
// Return, as a user would: in the location field of an open dialog (`location`), else in the name field of a
// save dialog. The path is pasted, not typed: typing lets xdotool map a spare key to each letter the keyboard
// lacks (the accents of a French folder), and a loaded machine can read such a key before its new meaning.
// No window manager under Xvfb: the keys go to the window given the focus by hand. On a loaded machine keys
// sent before the field is up can be lost: the dialog then stays, and the path is pasted again over what the
// field holds (five tries, slower each time). `onTry(attempt, closed)` hears each try; a try that leaves the
// dialog open also says which windows are shown. False when no dialog came.
export async function answerFileDialog(open, path, { location = false, onTry = () => {} } = {}) {
  const before = new Set(visibleWindows());
  await open();
  let dialog;
  // The dialog, not a tooltip of the button clicked to open it (a small window that may show first on a
  // loaded machine, and be gone by the time keys are sent to it).
  const shown = await waitFor(() => {
    dialog = visibleWindows().find((id) => !before.has(id) && windowArea(id) >= 200 * 150);
    return Boolean(dialog);
  }, 15000, 200);
  if (!shown) return false;
  const holder = spawn(helper, ['clipboard', path], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    let said = '';
    holder.stdout.on('data', (chunk) => { said += chunk; });
    if (!(await waitFor(() => said.includes('ready'), 30000, 50))) throw new Error('the clipboard did not take the path');
    await sleep(1000);
    for (let attempt = 1; attempt <= 5; attempt += 1) {
      xdotool('windowfocus', '--sync', dialog);
      await sleep(300 * attempt);
      if (location) {
        xdotool('key', '--clearmodifiers', 'ctrl+l');
        await sleep(500 * attempt);
      }
      xdotool('key', '--clearmodifiers', 'ctrl+a');
      await sleep(300 * attempt);
      xdotool('key', '--clearmodifiers', 'ctrl+v');
      await sleep(700 * attempt);
      xdotool('key', 'Return');
      const closed = await waitFor(() => !visibleWindows().includes(dialog), 15000, 200);
      await onTry(attempt, closed);
      if (closed) break;
      const windows = visibleWindows().map((id) => `${id} "${xdotoolOr('', 'getwindowname', id)}" ${windowArea(id)} px`);
      console.log(`# windows shown: ${windows.join('; ')}; focus on ${xdotoolOr('nothing', 'getwindowfocus')}`);
    }
  } finally {
    holder.kill();
  }
  return true;
}

// Registers the stand-in browser (fake_browser.mjs) as the https handler of the program's session, so a
// sign-in opens it and it calls the program back with a token (only notes the address with `noteOnly`);
// returns the path of its log.
export function useFakeBrowser(app, { noteOnly = false } = {}) {
  const data = join(app.home, 'data', 'applications');
  mkdirSync(data, { recursive: true });
  const browser = join(import.meta.dirname, 'fake_browser.mjs');
  const log = join(app.home, 'browser.log');
  writeFileSync(join(data, 'fake-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Fake Browser',
    `Exec=env FAKE_BROWSER_LOG=${log} FAKE_BROWSER_NOTE_ONLY=${noteOnly ? 1 : 0} ${process.execPath} ${browser} %u`,
    'MimeType=x-scheme-handler/https;x-scheme-handler/http;', '',
  ].join('\n'));
  writeFileSync(join(app.home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/http=fake-browser.desktop\n');
  return log;
}

// A test video: colour bars and a tone, H.264 and AAC.
export const makeVideo = (path, seconds) =>
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=duration=${seconds}:size=640x360:rate=25`,
    '-f', 'lavfi', '-i', `sine=frequency=330:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', path,
  ]);

// Waits until the page takes a press again at the spot just pressed, as a user does who reads what the press
// brought before pressing there again: the page has drawn it (two frames), and a double-click's time has
// passed since.
export async function pastDoubleClick(app) {
  await app.driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  await sleep(DOUBLE_CLICK_TIME_MS);
}

// Saves a screenshot of the main view as <name>.png in build-test/screenshots (or $TROVALEX_SCREENSHOTS),
// once the last change has reached the screen.
export async function screenshot(app, name) {
  const folder = process.env.TROVALEX_SCREENSHOTS || join(root, 'build-test', 'screenshots');
  mkdirSync(folder, { recursive: true });
  await app.driver.executeAsyncScript(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));',
  );
  writeFileSync(join(folder, `${name}.png`), await app.driver.takeScreenshot(), 'base64');
}

// The main view as the user sees it, as rows of RGB bytes: {width, height, at(x, y) → [r, g, b]}.
export async function screenPixels(app) {
  const png = Buffer.from(await app.driver.takeScreenshot(), 'base64');
  const file = join(app.home, 'screen.png');
  writeFileSync(file, png);
  const size = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file]).toString().trim();
  const [width, height] = size.split(',').map(Number);
  const data = execFileSync('ffmpeg', ['-loglevel', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 64 * 1024 * 1024 });
  return { width, height, at: (x, y) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

// Share of the pixels of a rectangle of the screen (every other one) that pass a test.
export function screenShare(pixels, rect, test) {
  let hit = 0;
  let all = 0;
  for (let y = Math.round(rect.top); y < Math.round(rect.bottom); y += 2) {
    for (let x = Math.round(rect.left); x < Math.round(rect.right); x += 2) {
      all += 1;
      if (test(pixels.at(x, y), x, y)) hit += 1;
    }
  }
  return all ? hit / all : 0;
}

// Makes one clip of `source` with the real pipeline, once the signed-in application is shown; the page
// keeps collecting "job:message" afterwards. Resolves {projectId, clip} (the first finished clip).
export async function makeClip(app, source, { clips = 1, clipLength = 20 } = {}) {
  const shown = () => app.driver.executeScript("const el = document.getElementById('app'); return !!el && !el.hidden");
  if (!(await waitFor(shown, 20000))) throw new Error('the application did not open');
  await app.collect('job:message');
  const started = await app.call('job_start', { request: { sourcePath: source, clips, clipLength } });
  if (!started.ok) throw new Error(`job_start: ${started.error}`);
  const { projectId } = started.value;
  const ended = async () => (await app.collected('job:message')).some((m) => m && m.type === 'exit');
  if (!(await waitFor(ended, 240000, 500))) throw new Error('the clip job did not end');
  const list = await app.call('library_list');
  const clip = list.value.find((e) => e.id === projectId).clips.find((c) => c.status === 'done');
  if (!clip) throw new Error('no clip made');
  return { projectId, clip };
}

// A workspace view of about `bytes` of JSON, members in byte order (as the core passes them on), names in
// several scripts with the characters JSON escapes.
export function workspaceView(bytes) {
  const names = ["Projet d'été à Montréal", '旅行ビデオ 2026', 'Clips "best of" 🎬', 'Über\\Straße\n«Été»', 'Нові ролики', 'مقاطع قصيرة'];
  const projects = [];
  for (let i = 0, size = 0; size < bytes; i++) {
    const project = { color: '#A0B1C2', id: `p-${i}`, logoUrl: `https://cdn.example.com/logos/p-${i}.png`, name: `${names[i % names.length]} ${i}`, videos: i % 50 };
    size += JSON.stringify(project).length + 1;
    projects.push(project);
  }
  return {
    brand: 'Trovalex', currentId: 'p-0', dorvane: false, gauge: { button: 'Vos crédits', label: '1 234 crédits', ratio: 62.5 },
    projects, references: true, wallet: { topUpUrl: 'https://pay.example/billing?from=desktop' },
  };
}

// A bounded busy load beside the program: a busy process for every two cores, each ending by itself after
// ten minutes, all stopped by the returned function.
export function startBusyLoad() {
  const count = Math.max(2, Math.floor(availableParallelism() / 2));
  const busy = 'const end = Date.now() + 600000; while (Date.now() < end) {}';
  const children = Array.from({ length: count }, () => spawn(process.execPath, ['-e', busy], { stdio: 'ignore' }));
  return () => {
    for (const child of children) child.kill('SIGKILL');
  };
}

// Presses in the real window, made with the mouse through the X server, as one table of press sequences and
// what the user must find after them. A double-click's second press (GTK's own: 400 ms and 5 px) is kept
// from a control the first press brought under the pointer, and from what a dialog closed by the first press
// uncovered: the sign-in stays one sign-in, the stop question's "Se déconnecter" does not start a sign-in, a
// card menu's "Supprimer" does not confirm its own question, the sorter deletes or keeps one clip, "Publier"
// leaves the publishing panel open, "Supprimer le titre" takes one title of three alike, the AI mode's
// "Lancer" shows its price without paying, the update's pill waits for the clip being made, and the sorter's
// "×", the publishing panel's "×" and the waiting platform's "Compris" close their dialog and press nothing
// under it. Every press made on purpose acts: two neighbouring buttons pressed one after the other, the mode
// switch pressed back where it was, a stepper, an adder or an account's checkbox pressed again quickly, the
// sorter's choices and its arrow keys at the user's pace (each on the clip then shown, judged by the clips
// kept and deleted), "Publier" pressed once after the form changed. The whole table runs calm
// (double_click.test.mjs), then beside a busy load the test starts and stops (double_click_loaded.test.mjs).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { get } from 'node:http';
import { availableParallelism, tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';

import { dragFilesOntoWindow, makeClip, makeVideo, pastDoubleClick, screenshot, startApp, startAppOn, useFakeBrowser, waitFor } from './harness.mjs';
import { useUpdateHost } from './update_host.mjs';
import { startWorkspaceService } from './workspace_fake.mjs';

// The presses are made as a hand makes them, whatever the load: a real X server stamps its input on a thread
// of its own, while xdotool and Xvfb are processes a busy machine can hold back between a double-click's two
// presses (a 300 ms pair once came 511 ms apart). As root they run ahead of the load.
const AHEAD = process.getuid?.() === 0 ? ['nice', '-n', '-10'] : [];
const xdotool = (...args) => execFileSync(AHEAD[0] ?? 'xdotool', [...AHEAD.slice(1), ...(AHEAD.length ? ['xdotool'] : []), ...args.map(String)]).toString().trim();

// The program's window: its client area's place on the screen.
function windowOrigin() {
  const ids = xdotool('search', '--onlyvisible', '--name', '^Trovalex$').split('\n');
  const shell = xdotool('getwindowgeometry', '--shell', ids[0]);
  const read = (name) => Number(new RegExp(`^${name}=(-?\\d+)`, 'm').exec(shell)[1]);
  return { x: read('X'), y: read('Y') };
}

// Presses a key in the program's window, as the user does at the keyboard.
function pressKey(key) {
  const ids = xdotool('search', '--onlyvisible', '--name', '^Trovalex$').split('\n');
  xdotool('windowfocus', '--sync', ids[0]);
  xdotool('key', '--clearmodifiers', key);
}

// Ways of pressing, as lists of [page point, pause before the press in ms]; 'X' for the pause makes the
// X server's own double-click there (two presses 150 ms apart through xdotool's repeat). A key's name
// (xdotool's) in place of the point presses that key.
const once = (point) => [[point, 0]];
const twice = (point, gap) => [[point, 0], [point, gap]];
const xDouble = (point) => [[point, 'X']];
const DOUBLE_CLICKS = {
  'two clicks 150 ms apart': (point) => twice(point, 150),
  'two clicks 300 ms apart': (point) => twice(point, 300),
  'an X double-click': xDouble,
};

// Makes the presses in one run of X events (a click's own delay, 100 ms unless given, would lengthen the
// pauses), then moves the pointer to the window's corner and waits for the page to see it get there: the
// presses have then reached the page, whatever they did.
async function pressInTurn(app, presses) {
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  await js(`window.__pointerAt = null;
    window.__presses = [];
    if (!window.__pointerWatched) {
      window.__pointerWatched = true;
      document.addEventListener('pointermove', (e) => { window.__pointerAt = [e.clientX, e.clientY]; }, true);
      window.addEventListener('pointerdown', (e) => {
        window.__presses.push([Math.round(e.timeStamp), Math.round(performance.now()), e.clientX, e.clientY, e.target.textContent.slice(0, 30)]);
      }, true);
    }`);
  const origin = windowOrigin();
  const onScreen = (point) => [Math.round(origin.x + point.x), Math.round(origin.y + point.y)];
  const args = [];
  for (const [point, pause] of presses) {
    if (pause === 'X') {
      args.push('mousemove', ...onScreen(point), 'click', '--repeat', 2, '--delay', 150, 1);
      continue;
    }
    if (pause > 0) args.push('sleep', pause / 1000);
    if (typeof point === 'string') args.push('key', '--clearmodifiers', point);
    else args.push('mousemove', ...onScreen(point), 'click', '--delay', 0, 1);
  }
  const first = presses.find(([point]) => typeof point !== 'string');
  // Keys alone: the pointer starts aside from the corner, so that its move there is seen.
  xdotool('mousemove', '--sync', ...(first ? onScreen(first[0]) : [origin.x + 20, origin.y + 20]));
  if (presses.some(([point]) => typeof point === 'string')) {
    xdotool('windowfocus', '--sync', xdotool('search', '--onlyvisible', '--name', '^Trovalex$').split('\n')[0]);
  }
  xdotool(...args, 'mousemove', origin.x + 3, origin.y + 3);
  const arrived = () => js('const at = window.__pointerAt; return !!at && at[0] <= 4 && at[1] <= 4');
  assert.ok(await waitFor(arrived, 30000, 50), 'the pointer did not reach the corner');
}

// The presses of the last sequence that the page let through, for a failure's message: when made and when
// met (ms), where, and on what.
const pressesSeen = async (app) => JSON.stringify(await app.driver.executeScript('return window.__presses'));

// The box of the element `selector` finds in the page, with its middle.
const boxOf = (app, selector) =>
  app.driver.executeScript(
    `const el = ${selector};
     if (!el) return null;
     const r = el.getBoundingClientRect();
     return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
  );

// Checks that the element `selector` finds lies under the middle of `box` (where a press on a dialog's
// control lands once the dialog is gone): a row that presses there then proves something.
async function underneath(ctx, box, selector) {
  const under = await boxOf(ctx.app, selector);
  assert.ok(under && under.left < box.x && box.x < under.right && under.top < box.y && box.y < under.bottom,
    `${selector} ${JSON.stringify(under)} is not under ${JSON.stringify(box)}`);
}

// A bounded busy load beside the program: a busy process for every two cores, each ending by itself after
// ten minutes, all stopped by the returned function.
function startBusyLoad() {
  const count = Math.max(2, Math.floor(availableParallelism() / 2));
  const busy = 'const end = Date.now() + 600000; while (Date.now() < end) {}';
  const children = Array.from({ length: count }, () => spawn(process.execPath, ['-e', busy], { stdio: 'ignore' }));
  return () => {
    for (const child of children) child.kill('SIGKILL');
  };
}

// Answers the sign-in's callback the way the site sends the browser back: the status of the answer, 0 when
// nothing listens on the port any more.
function callBack(address) {
  const url = new URL(address);
  const path = `/callback?state=${url.searchParams.get('state')}&token=signed+in`;
  return new Promise((ok) => {
    get({ host: '127.0.0.1', port: url.searchParams.get('port'), path }, (res) => {
      res.resume();
      res.on('end', () => ok(res.statusCode));
    }).on('error', () => ok(0));
  });
}

const OPENING = {
  fr: 'Navigateur ouvert : connectez-vous, puis revenez ici.',
  de: 'Browser geöffnet: Melde dich an und komm dann hierher zurück.',
};

// Starts a clip job whose ffmpeg never ends (the program's PATH finds `bin` first): a video dropped on the
// window, then "Lancer".
async function startEndlessJob(ctx) {
  const source = join(ctx.app.home, `tournage-${Date.now()}.mp4`);
  makeVideo(source, 10);
  await ctx.js("location.hash = '#creer'");
  await dragFilesOntoWindow([source]);
  assert.ok(await waitFor(() => ctx.shown('composer-single'), 90000), 'the dropped video is not the source');
  await ctx.js("document.getElementById('composer-single').click(); document.getElementById('run').click(); return true");
  assert.ok(await waitFor(() => ctx.js("return document.getElementById('run').getAttribute('aria-busy') === 'true'"), 30000), 'no job runs');
}

const endlessFfmpeg = (folder) => {
  const bin = join(folder, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'ffmpeg'), '#!/bin/sh\nexec sleep 600\n');
  chmodSync(join(bin, 'ffmpeg'), 0o755);
  return bin;
};

// ---- The table ------------------------------------------------------------------------------------------
// Each row: `aim` brings its screen to where it starts and returns the presses (at the places the user
// sees before the first), `outcome` checks what the user finds after them.

// The sign-in gate, signed out, in the group's language; the stand-in browser notes the addresses it gets.
const signInRows = [
  ...Object.entries(DOUBLE_CLICKS).map(([way, presses]) => ({
    name: `"Se connecter", ${way}: the browser opens once, the sign-in keeps listening and signs the user in`,
    async aim(ctx) {
      writeFileSync(ctx.browserLog, '');
      assert.ok(await waitFor(() => ctx.shown('login'), 30000), 'no sign-in gate');
      assert.ok(await waitFor(() => ctx.js("return !document.getElementById('login').disabled"), 30000), 'the sign-in button is busy');
      return presses(await boxOf(ctx.app, "document.getElementById('login')"));
    },
    async outcome(ctx) {
      assert.ok(await waitFor(() => ctx.opened().length > 0, 30000), `the browser was not opened; presses seen: ${await pressesSeen(ctx.app)}`);
      const status = await ctx.js("const el = document.getElementById('login-status'); return el.hidden ? '' : el.textContent");
      assert.equal(status, OPENING[ctx.lang]);
      assert.equal(await ctx.shown('login-cancel'), true, 'the sign-in no longer waits');
      await screenshot(ctx.app, `double-click-sign-in-${ctx.lang}`);
      // The user signs in at the site: the program still listens, and the application opens.
      assert.equal(await callBack(ctx.opened()[0]), 200);
      assert.ok(await waitFor(() => ctx.shown('app'), 30000), 'the application did not open');
      assert.equal(ctx.opened().length, 1, 'one sign-in');
      // Signed out again for the next row.
      await ctx.js("document.getElementById('account-button').click(); document.querySelector('[data-menu=\"logout\"]').click(); return true");
      assert.ok(await waitFor(() => ctx.shown('login'), 30000), 'not signed out');
    },
  })),
  {
    // Signing out while a clip is being made asks first; the gate's "Se connecter" then comes where the
    // question's "Se déconnecter" was.
    name: 'the stop question\'s "Se déconnecter", two clicks 300 ms apart: signed out, no sign-in started',
    async aim(ctx) {
      assert.ok(await waitFor(() => ctx.shown('login'), 30000), 'no sign-in gate');
      const login = await boxOf(ctx.app, "document.getElementById('login')");
      writeFileSync(ctx.browserLog, '');
      await ctx.js("document.getElementById('login').click(); return true");
      assert.ok(await waitFor(() => ctx.opened().length > 0, 30000), 'the browser was not opened');
      assert.equal(await callBack(ctx.opened()[0]), 200);
      assert.ok(await waitFor(() => ctx.shown('app'), 30000), 'the application did not open');
      await startEndlessJob(ctx);
      const ask = async () => {
        await ctx.js("document.getElementById('account-button').click(); document.querySelector('[data-menu=\"logout\"]').click(); return true");
        assert.ok(await waitFor(() => ctx.js("return document.getElementById('confirm-dialog').open"), 10000), 'no stop question');
      };
      await ask();
      const ok = await boxOf(ctx.app, "document.getElementById('confirm-ok')");
      const spot = {
        left: Math.max(login.left, ok.left) + 3,
        right: Math.min(login.right, ok.right) - 3,
        top: Math.max(login.top, ok.top) + 3,
        bottom: Math.min(login.bottom, ok.bottom) - 3,
      };
      assert.ok(spot.left < spot.right && spot.top < spot.bottom, `"Se connecter" ${JSON.stringify(login)} is not under "Se déconnecter" ${JSON.stringify(ok)}`);
      writeFileSync(ctx.browserLog, '');
      return twice({ x: (spot.left + spot.right) / 2, y: (spot.top + spot.bottom) / 2 }, 300);
    },
    async outcome(ctx) {
      assert.ok(await waitFor(() => ctx.shown('login'), 30000), 'not signed out');
      assert.ok(await waitFor(() => ctx.js("return !document.getElementById('login').disabled"), 10000), 'a sign-in started');
      assert.equal(await ctx.shown('login-cancel'), false, `a sign-in started; presses seen: ${await pressesSeen(ctx.app)}`);
      assert.deepEqual(ctx.opened(), [], 'the browser was opened');
    },
  },
];

// My videos, the clip editor and the Create screen, signed in on the fake service: "Tournage" has nine clips
// to sort, "Entretien" two kept clips; three publishing accounts, Facebook's still waiting for the platform.
const CARD = (project, index) =>
  `[...document.querySelectorAll('#view-videos .cards-card')].find((card) => card.querySelector('a[href="#edit/${project}/${index}"]'))`;
const clipsOf = async (ctx, id) => (await ctx.app.call('library_list')).value.find((e) => e.id === id)?.clips ?? [];
const dialogOpen = (ctx, id) => ctx.js('return document.getElementById(arguments[0]).open', id);
// The sorter's count of clips left.
const sorterLeft = (ctx) =>
  ctx.js(`const d = document.getElementById('sort-dialog');
      if (!d.open) return null;
      const left = d.querySelector('.videos-sort-left');
      return left ? left.textContent : d.querySelector('.videos-sort-done') ? 'done' : null;`);
// What the library holds of "Tournage" once the saves have reached it: each clip with whether it is kept.
const sortedAs = async (ctx, expected) => {
  const sorted = async () => (await clipsOf(ctx, 'p-sort')).map((c) => [c.index, c.kept === true]);
  await waitFor(async () => JSON.stringify(await sorted()) === JSON.stringify(expected), 20000);
  return sorted();
};
// Holds the library's lock as another writer does (a clip job saving its clips), until the returned function
// lets it go.
async function holdLibrary(ctx) {
  const lock = join(ctx.app.dataDir, 'library.json.lock');
  const holder = spawn('flock', ['-x', lock, 'sh', '-c', 'echo held; exec cat'], { stdio: ['pipe', 'pipe', 'ignore'] });
  await new Promise((held, failed) => {
    holder.stdout.once('data', held);
    holder.once('exit', () => failed(new Error('the library lock could not be held')));
  });
  holder.removeAllListeners('exit');
  ctx.cleanup.push(() => holder.kill('SIGKILL'));
  return () =>
    new Promise((done) => {
      if (holder.exitCode !== null) return done();
      holder.once('exit', done);
      holder.stdin.end();
    });
}
// "Tournage" as it should be after choices made, in order, on the clips still to sort: `true` keeps, `false`
// deletes.
const afterChoices = (before, choices) => {
  const unsorted = before.filter((c) => c.kept !== true).map((c) => c.index);
  const chosen = new Map(choices.map((keep, n) => [unsorted[n], keep]));
  return before.filter((c) => chosen.get(c.index) !== false).map((c) => [c.index, c.kept === true || chosen.get(c.index) === true]);
};
const openSorter = async (ctx) => {
  await ctx.js("location.hash = '#videos'");
  if (!(await dialogOpen(ctx, 'sort-dialog'))) {
    assert.ok(await waitFor(() => ctx.js("return !!document.querySelector('#view-videos .videos-sort-button')"), 20000), 'no sorter button');
    await ctx.js("document.querySelector('#view-videos .videos-sort-button').click(); return true");
  }
  assert.ok(await waitFor(async () => (await sorterLeft(ctx)) !== null, 20000), 'no sorter');
};
const closeDialogs = (ctx) =>
  ctx.js("for (const d of document.querySelectorAll('dialog[open]')) d.close(); return true");
const modeOn = (ctx) => ctx.js("return document.querySelector('#create-mode [aria-checked=\"true\"]')?.dataset.mode ?? null");
const toCreate = async (ctx, mode) => {
  await closeDialogs(ctx);
  await ctx.js("location.hash = '#creer'");
  assert.ok(await waitFor(() => ctx.js("return !!document.getElementById('create-mode') && !document.getElementById('view-creer')?.hidden"), 20000), 'no Create screen');
  if ((await modeOn(ctx)) !== mode) await ctx.js('document.querySelector(`#create-mode [data-mode="${arguments[0]}"]`).click(); return true', mode);
  assert.ok(await waitFor(async () => (await modeOn(ctx)) === mode, 10000));
  await ctx.js('window.scrollTo(0, 0); return true');
};
const sceneText = (ctx, css) => ctx.js('return document.querySelector(arguments[0])?.textContent ?? null', css);
// The plan's blocks in the AI mode, written once.
const writePlan = async (ctx) => {
  await toCreate(ctx, 'ai');
  if (await ctx.js("return document.getElementById('scenes-blocks').hidden")) {
    await ctx.js("document.getElementById('scenes-write').click(); return true");
  }
  assert.ok(await waitFor(() => ctx.js("return !document.getElementById('scenes-blocks').hidden && !!document.querySelector('#scenes-blocks [data-longer]')"), 30000), 'no plan');
};
const titleRows = (ctx) => ctx.js("return document.querySelectorAll('#edit-app .ed-tab-body ul.ed-list > li').length");
const ADD_TITLE = "[...document.querySelectorAll('#edit-app button')].find((b) => b.textContent.includes(arguments[0]))";
const openTitles = async (ctx) => {
  await closeDialogs(ctx);
  await ctx.js('location.hash = arguments[0]', ctx.editHash);
  assert.ok(await waitFor(() => ctx.js("return !!document.querySelector('#edit-app [data-tab=\"titles\"]')"), 30000),
    'no editor');
  await ctx.js("document.querySelector('#edit-app [data-tab=\"titles\"]').click(); return true");
  assert.ok(await waitFor(() => ctx.js(`return !!${ADD_TITLE}`, ctx.texts.addTitle), 20000), 'no titles tab');
};
// The publishing panel of the kept clip `index`, at its form ("Publier maintenant" for YouTube), where
// Instagram is still to tick.
const openPublishForm = async (ctx, index) => {
  await closeDialogs(ctx);
  await ctx.js("location.hash = '#videos'");
  const publish = `${CARD('p-kept', index)}?.querySelector('button.cards-card-publish')`;
  assert.ok(await waitFor(() => ctx.js(`return !!${publish}`), 20000), 'no "Publier" on the kept clip');
  await ctx.js(`${publish}.click(); return true`);
  assert.ok(await waitFor(() => dialogOpen(ctx, 'publish-dialog'), 10000), 'no publishing panel');
  const tick = '#publish-dialog input[data-pub-tick="acc-ig"]';
  if (!(await ctx.js('return !!document.querySelector(arguments[0])', tick))) {
    await ctx.js("document.querySelector('#publish-dialog [data-pub=\"publishNow\"][data-account=\"acc-yt\"]').click(); return true");
  }
  assert.ok(await waitFor(() => ctx.js('return !!document.querySelector(arguments[0])', tick), 20000), `no account to tick\n${await ctx.js("return document.getElementById('publish-dialog').innerHTML")}`);
  return tick;
};
// Scrolls the element `scroller` to its end with the mouse's wheel, the pointer at `point`, as a user does.
async function wheelToEnd(ctx, point, scroller) {
  const origin = windowOrigin();
  xdotool('mousemove', '--sync', Math.round(origin.x + point.x), Math.round(origin.y + point.y));
  const place = () =>
    ctx.js('const el = document.querySelector(arguments[0]); return [el.scrollTop, el.scrollHeight - el.clientHeight]', scroller);
  for (let turn = 0; turn < 10; turn += 1) {
    const [top, end] = await place();
    if (top >= end) return;
    xdotool('click', '--repeat', 5, '--delay', 40, 5);
    // The wheel's scrolling glides a while.
    let before = null;
    await waitFor(async () => {
      const now = JSON.stringify(await place());
      const still = now === before;
      before = now;
      return still;
    }, 10000, 300);
  }
  assert.fail(`${scroller} did not scroll to its end`);
}

// The publishing panel of the kept clip `index`, at its accounts.
const openAccounts = async (ctx, index) => {
  await closeDialogs(ctx);
  await ctx.js("location.hash = '#videos'");
  const publish = `${CARD('p-kept', index)}?.querySelector('button.cards-card-publish')`;
  assert.ok(await waitFor(() => ctx.js(`return !!${publish}`), 20000), 'no "Publier" on the kept clip');
  await ctx.js(`${publish}.click(); return true`);
  assert.ok(await waitFor(() => ctx.js("return !!document.querySelector('#publish-dialog [data-account=\"acc-fb\"]')"), 20000), 'no accounts');
};

const tickRow = {
  name: "an account's checkbox ticked and unticked 300 ms apart: unticked; \"Publier\" pressed once 2 s later sends",
  async aim(ctx) {
    const tick = await openPublishForm(ctx, 0);
    assert.equal(await ctx.js('return document.querySelector(arguments[0]).checked', tick), false);
    ctx.tick = tick;
    ctx.tickBox = await boxOf(ctx.app, `document.querySelector('${tick}')`);
    return twice(ctx.tickBox, 300);
  },
  async outcome(ctx) {
    const ticked = () => ctx.js('return document.querySelector(arguments[0])?.checked', ctx.tick);
    assert.equal(await ticked(), false, `the account stays ticked; presses seen: ${await pressesSeen(ctx.app)}`);
    await screenshot(ctx.app, `double-click-publish-untick-${ctx.lang}`);
    // Two seconds on, the user scrolls the panel to "Publier" and presses it once: YouTube's post is sent.
    await new Promise((ok) => setTimeout(ok, 2000));
    const posts = () => ctx.service.seen.filter((r) => r.method === 'POST' && r.path === '/api/desktop/v1/publication/posts');
    const sent = posts().length;
    await wheelToEnd(ctx, ctx.tickBox, '#publish-dialog');
    const submit = await boxOf(ctx.app, "document.querySelector('#publish-dialog [data-pub=\"submit\"]')");
    assert.ok(submit.bottom <= (await ctx.js('return innerHeight')), `"Publier" is out of sight: ${JSON.stringify(submit)}`);
    await pressInTurn(ctx.app, once(submit));
    assert.ok(await waitFor(() => posts().length > sent, 20000), `"Publier" sent nothing; presses seen: ${await pressesSeen(ctx.app)}`);
    assert.equal(posts().length, sent + 1);
    assert.deepEqual(JSON.parse(posts().at(-1).body).accountIds, ['acc-yt']);
    pressKey('Escape');
    assert.ok(await waitFor(async () => !(await dialogOpen(ctx, 'publish-dialog')), 10000), 'Escape did not close the panel');
  },
};

const workspaceRows = [
  {
    name: '"Depuis une vidéo", then "Avec l\'IA" just inside its edge 350 ms later: the AI mode',
    async aim(ctx) {
      await toCreate(ctx, 'clip');
      const clip = await boxOf(ctx.app, "document.querySelector('#create-mode [data-mode=\"clip\"]')");
      const ai = await boxOf(ctx.app, "document.querySelector('#create-mode [data-mode=\"ai\"]')");
      return [[clip, 0], [{ x: ai.left + 2, y: ai.y }, 350]];
    },
    async outcome(ctx) {
      assert.ok(await waitFor(async () => (await modeOn(ctx)) === 'ai', 10000), `still the clip mode; presses seen: ${await pressesSeen(ctx.app)}`);
    },
  },
  {
    name: '"Avec l\'IA", then "Depuis une vidéo" where it was 600 ms later: back to the clip mode, nothing else opened',
    async aim(ctx) {
      await toCreate(ctx, 'clip');
      const clip = await boxOf(ctx.app, "document.querySelector('#create-mode [data-mode=\"clip\"]')");
      const ai = await boxOf(ctx.app, "document.querySelector('#create-mode [data-mode=\"ai\"]')");
      return [[ai, 0], [clip, 600]];
    },
    async outcome(ctx) {
      assert.ok(await waitFor(async () => (await modeOn(ctx)) === 'clip', 10000), `not back in the clip mode; presses seen: ${await pressesSeen(ctx.app)}`);
      assert.equal(await ctx.js("return !!document.querySelector('#scenes-bar .scenes-list')"), false, 'a list of the settings bar opened');
    },
  },
  {
    name: 'a scene\'s length "+" pressed three times 250 ms apart: three steps',
    async aim(ctx) {
      await writePlan(ctx);
      ctx.length = await sceneText(ctx, '#scenes-blocks .scene-length');
      const plus = await boxOf(ctx.app, "document.querySelector('#scenes-blocks [data-longer]')");
      return [[plus, 0], [plus, 250], [plus, 250]];
    },
    async outcome(ctx) {
      const seconds = (text) => Number(text.replace(/[^\d,.]/g, '').replace(',', '.'));
      const expected = seconds(ctx.length) + 3 * 0.5;
      assert.ok(await waitFor(async () => seconds(await sceneText(ctx, '#scenes-blocks .scene-length')) === expected, 10000),
        `from ${ctx.length} to ${await sceneText(ctx, '#scenes-blocks .scene-length')}; presses seen: ${await pressesSeen(ctx.app)}`);
    },
  },
  {
    name: 'the voice\'s "›" pressed three times 250 ms apart: three voices on',
    async aim(ctx) {
      await writePlan(ctx);
      if (!(await ctx.js("return !!document.querySelector('#scenes-blocks [data-voice-step=\"1\"]')"))) {
        for (const css of ['[data-add-cast]', '[data-join]', '[data-pill]']) {
          assert.ok(await waitFor(() => ctx.js('return !!document.querySelector(arguments[0])', `#scenes-blocks ${css}`), 15000), css);
          await ctx.app.driver.findElement(By.css(`#scenes-blocks ${css}`)).click();
        }
      }
      const drawn = () =>
        ctx.js("const box = document.querySelector('#scenes-blocks .scene-facebox'); return !!box?.querySelector('[data-face-photo]') && !box.querySelector('.is-loading')");
      assert.ok(await waitFor(drawn, 15000), 'the face box did not open with the sheets');
      assert.equal(await sceneText(ctx, '#scenes-blocks .scene-voice'), 'Voix 1');
      const next = await boxOf(ctx.app, "document.querySelector('#scenes-blocks [data-voice-step=\"1\"]')");
      return [[next, 0], [next, 250], [next, 250]];
    },
    async outcome(ctx) {
      assert.ok(await waitFor(async () => (await sceneText(ctx, '#scenes-blocks .scene-voice')) === 'Voix 4', 10000),
        `${await sceneText(ctx, '#scenes-blocks .scene-voice')}; presses seen: ${await pressesSeen(ctx.app)}`);
      await ctx.app.driver.findElement(By.css('#scenes-blocks [data-prompt]')).click();
      assert.ok(await waitFor(() => ctx.js("return !document.querySelector('#scenes-blocks .scene-facebox')"), 30000), 'the face box stays');
    },
  },
  {
    name: '"Lancer" in the AI mode, two clicks 300 ms apart: the price shows, nothing is paid',
    async aim(ctx) {
      await writePlan(ctx);
      await ctx.js("document.querySelector('#scenes-blocks [data-prompt]').value = 'Un chat sur un toit'; document.querySelector('#scenes-blocks [data-prompt]').dispatchEvent(new Event('input', { bubbles: true })); return true");
      await ctx.js("document.getElementById('scenes-run').scrollIntoView({ block: 'center' }); return true");
      assert.equal(await sceneText(ctx, '#scenes-run'), 'Lancer');
      ctx.paidBefore = ctx.service.seen.filter((r) => r.method === 'POST' && r.path === '/api/desktop/v1/scene-clips').length;
      return twice(await boxOf(ctx.app, "document.getElementById('scenes-run')"), 300);
    },
    async outcome(ctx) {
      assert.ok(await waitFor(async () => /^Payer \d+ crédits$/.test(await sceneText(ctx, '#scenes-run')), 30000),
        `no price: ${await sceneText(ctx, '#scenes-run')}; presses seen: ${await pressesSeen(ctx.app)}`);
      const paid = ctx.service.seen.filter((r) => r.method === 'POST' && r.path === '/api/desktop/v1/scene-clips').length;
      assert.equal(paid - ctx.paidBefore, 0, `paid; presses seen: ${await pressesSeen(ctx.app)}`);
      assert.equal(await ctx.js("return document.getElementById('scenes-job').hidden"), true, 'a generation is followed');
    },
  },
  {
    name: 'a card menu\'s "Supprimer", two clicks 150 ms apart over the question\'s own: the question stays to answer',
    async aim(ctx) {
      await closeDialogs(ctx);
      await ctx.js("location.hash = '#videos'");
      assert.ok(await waitFor(() => ctx.js(`return !!${CARD('p-kept', 1)}`), 20000), 'no card');
      // Where the confirmation's "Supprimer" shows: the card's menu is brought right there, as a user may
      // have scrolled it.
      const menuItem = `${CARD('p-kept', 1)}.querySelector('[role=menuitem]:last-child')`;
      await ctx.js(`${CARD('p-kept', 1)}.querySelector('[data-card-menu]').click(); ${menuItem}.click(); return true`);
      assert.ok(await waitFor(() => dialogOpen(ctx, 'confirm-dialog'), 10000), 'no confirmation');
      const ok = await boxOf(ctx.app, "document.getElementById('confirm-ok')");
      await ctx.js("document.getElementById('confirm-cancel').click(); return true");
      assert.ok(await waitFor(async () => !(await dialogOpen(ctx, 'confirm-dialog')), 10000));
      await ctx.js(`${CARD('p-kept', 1)}.querySelector('[data-card-menu]').click(); return true`);
      await ctx.js(`const item = ${menuItem};
        let box = item.parentElement;
        while (box && box.scrollHeight <= box.clientHeight + 1) box = box.parentElement;
        const r = item.getBoundingClientRect();
        (box || document.scrollingElement).scrollTop += r.top + r.height / 2 - arguments[0];`, ok.y);
      const item = await boxOf(ctx.app, menuItem);
      assert.ok(Math.abs(item.y - ok.y) < 2, `the menu's "Supprimer" at ${item.y}, the confirmation's at ${ok.y}`);
      const x = (Math.max(item.left, ok.left) + Math.min(item.right, ok.right)) / 2;
      assert.ok(x > ok.left + 4 && x < ok.right - 4 && x > item.left + 4 && x < item.right - 4, 'the two buttons do not overlap');
      return twice({ x, y: item.y }, 150);
    },
    async outcome(ctx) {
      assert.equal(await dialogOpen(ctx, 'confirm-dialog'), true, `the question was answered by the second press; presses seen: ${await pressesSeen(ctx.app)}`);
      assert.equal(await ctx.js("return document.getElementById('confirm-title').textContent"), 'Supprimer ce clip ?');
      assert.deepEqual((await clipsOf(ctx, 'p-kept')).map((c) => c.index), [0, 1]);
      // The keyboard answers at once: Enter on the focused "Annuler" keeps the clip.
      pressKey('Return');
      assert.ok(await waitFor(async () => !(await dialogOpen(ctx, 'confirm-dialog')), 10000), 'Enter did not answer');
      assert.deepEqual((await clipsOf(ctx, 'p-kept')).map((c) => c.index), [0, 1]);
    },
  },
  // The sorter shows "Tournage"'s clips in order.
  ...[
    ['reject', 'Supprimer', '8 clips à trier'],
    ['keep', 'Garder', '7 clips à trier'],
  ].map(([choice, label, left]) => ({
    name: `the sorter's "${label}", two clicks 300 ms apart: the clip shown only, the next one still to see`,
    async aim(ctx) {
      await openSorter(ctx);
      ctx.before = await clipsOf(ctx, 'p-sort');
      return twice(await boxOf(ctx.app, `document.querySelector('#sort-dialog [data-sort=${choice}]')`), 300);
    },
    async outcome(ctx) {
      const expected = afterChoices(ctx.before, [choice === 'keep']);
      assert.deepEqual(await sortedAs(ctx, expected), expected, `presses seen: ${await pressesSeen(ctx.app)}`);
      assert.equal(await sorterLeft(ctx), left);
    },
  })),
  {
    // At the user's pace: each press on the clip then shown, without waiting for the last one to be saved.
    // The saves wait meanwhile, as on a busy machine or while a clip job writes the library.
    name: 'the sorter\'s "Garder", "Garder", "Supprimer" 450 ms apart: the first two clips kept, the third deleted',
    async aim(ctx) {
      await openSorter(ctx);
      ctx.before = await clipsOf(ctx, 'p-sort');
      const keep = await boxOf(ctx.app, "document.querySelector('#sort-dialog [data-sort=keep]')");
      const reject = await boxOf(ctx.app, "document.querySelector('#sort-dialog [data-sort=reject]')");
      ctx.release = await holdLibrary(ctx);
      return [[keep, 0], [keep, 450], [reject, 450]];
    },
    async outcome(ctx) {
      await ctx.release();
      const expected = afterChoices(ctx.before, [true, true, false]);
      assert.deepEqual(await sortedAs(ctx, expected), expected, `presses seen: ${await pressesSeen(ctx.app)}`);
      assert.equal(await sorterLeft(ctx), '4 clips à trier');
    },
  },
  {
    name: 'the sorter\'s arrow keys →, →, ← 300 ms apart: the first two clips kept, the third deleted',
    async aim(ctx) {
      await openSorter(ctx);
      ctx.before = await clipsOf(ctx, 'p-sort');
      ctx.release = await holdLibrary(ctx);
      return [['Right', 0], ['Right', 300], ['Left', 300]];
    },
    async outcome(ctx) {
      await ctx.release();
      const expected = afterChoices(ctx.before, [true, true, false]);
      assert.deepEqual(await sortedAs(ctx, expected), expected);
      assert.equal(await sorterLeft(ctx), '1 clip à trier');
    },
  },
  {
    // The sorter's "×" lies over the bar's "Trier mes clips", which opens the site's sort page.
    name: 'the sorter\'s "×", two clicks 300 ms apart: the sorter closes, nothing opens under it',
    async aim(ctx) {
      await openSorter(ctx);
      const close = await boxOf(ctx.app, "document.querySelector('#sort-dialog .videos-sort-close')");
      await underneath(ctx, close, "document.querySelector('.tool-sort')");
      return twice(close, 300);
    },
    async outcome(ctx) {
      assert.ok(await waitFor(async () => !(await dialogOpen(ctx, 'sort-dialog')), 10000), 'the sorter stays open');
      assert.equal(await ctx.js('return location.hash'), '#videos', `presses seen: ${await pressesSeen(ctx.app)}`);
      assert.deepEqual((await clipsOf(ctx, 'p-sort')).filter((c) => c.kept !== true).length, 1);
    },
  },
  {
    name: '"Publier" on a kept clip, two clicks 300 ms apart: the publishing panel opens and stays open',
    async aim(ctx) {
      await closeDialogs(ctx);
      await ctx.js("location.hash = '#videos'");
      const publish = `${CARD('p-kept', 0)}?.querySelector('button.cards-card-publish')`;
      assert.ok(await waitFor(() => ctx.js(`return !!${publish}`), 20000), 'no "Publier" on the kept clip');
      await ctx.js(`${publish}.scrollIntoView({ block: 'center' }); return true`);
      return twice(await boxOf(ctx.app, publish), 300);
    },
    async outcome(ctx) {
      assert.ok(await waitFor(() => dialogOpen(ctx, 'publish-dialog'), 10000), 'no publishing panel');
      assert.equal(await dialogOpen(ctx, 'publish-dialog'), true, `the panel closed at once; presses seen: ${await pressesSeen(ctx.app)}`);
      assert.equal(await ctx.js("return document.querySelector('#publish-dialog .publish-title')?.textContent ?? ''"), 'Publier la vidéo');
      // Escape closes it, as ever.
      pressKey('Escape');
      assert.ok(await waitFor(async () => !(await dialogOpen(ctx, 'publish-dialog')), 10000), 'Escape did not close the panel');
    },
  },
  {
    // The panel's "×" lies over the bar's account button.
    name: 'the publishing panel\'s "×", two clicks 300 ms apart: the panel closes, the account menu stays shut',
    async aim(ctx) {
      await openAccounts(ctx, 1);
      const close = await boxOf(ctx.app, "document.querySelector('#publish-dialog [data-pub=close]')");
      await underneath(ctx, close, "document.getElementById('account-button')");
      return twice(close, 300);
    },
    async outcome(ctx) {
      assert.ok(await waitFor(async () => !(await dialogOpen(ctx, 'publish-dialog')), 10000), 'the panel stays open');
      assert.equal(await ctx.js("return document.getElementById('account-menu').hidden"), true,
        `the account menu opened; presses seen: ${await pressesSeen(ctx.app)}`);
    },
  },
  {
    // Facebook still waits for the platform: its "Publier maintenant" says so in a dialog whose "Compris"
    // lies over that same button.
    name: 'the waiting platform\'s "Compris", two clicks 300 ms apart: the dialog closes and stays closed',
    async aim(ctx) {
      await openAccounts(ctx, 1);
      const publishNow = "document.querySelector('#publish-dialog [data-pub=pending][data-account=\"acc-fb\"]')";
      await ctx.js(`${publishNow}.click(); return true`);
      assert.ok(await waitFor(() => dialogOpen(ctx, 'pending-dialog'), 10000), 'no dialog for the waiting platform');
      const understood = await boxOf(ctx.app, "document.querySelector('#pending-dialog [data-pending]')");
      await underneath(ctx, understood, publishNow);
      return twice(understood, 300);
    },
    async outcome(ctx) {
      assert.ok(await waitFor(async () => !(await dialogOpen(ctx, 'pending-dialog')), 10000), 'the dialog stays open');
      await pastDoubleClick(ctx.app);
      assert.equal(await dialogOpen(ctx, 'pending-dialog'), false, `the dialog opened again; presses seen: ${await pressesSeen(ctx.app)}`);
      assert.equal(await ctx.js("return !!document.querySelector('#publish-dialog .publish-markform')"), false, 'a mark form opened');
      pressKey('Escape');
      assert.ok(await waitFor(async () => !(await dialogOpen(ctx, 'publish-dialog')), 10000), 'Escape did not close the panel');
    },
  },
  tickRow,
  {
    name: '"Ajouter un titre" pressed twice 300 ms apart: two titles',
    async aim(ctx) {
      await openTitles(ctx);
      assert.equal(await titleRows(ctx), 0);
      return twice(await boxOf(ctx.app, ADD_TITLE.replace('arguments[0]', JSON.stringify(ctx.texts.addTitle))), 300);
    },
    async outcome(ctx) {
      assert.ok(await waitFor(async () => (await titleRows(ctx)) === 2, 10000), `${await titleRows(ctx)} titles; presses seen: ${await pressesSeen(ctx.app)}`);
    },
  },
  {
    name: '"Supprimer le titre" on the first of three titles alike, two clicks 150 ms apart: that one only',
    async aim(ctx) {
      await openTitles(ctx);
      while ((await titleRows(ctx)) < 3) {
        const rows = await titleRows(ctx);
        await ctx.js(`${ADD_TITLE}.click(); return true`, ctx.texts.addTitle);
        assert.ok(await waitFor(async () => (await titleRows(ctx)) === rows + 1, 10000), `${rows + 1} titles`);
      }
      // The list scrolled to its top: the rows below the first move up in its place when it goes.
      const remove = "document.querySelector('#edit-app .ed-tab-body ul.ed-list > li').querySelector('.ed-row:last-child button:last-child')";
      assert.equal(await ctx.js(`return ${remove}.textContent`), 'Supprimer le titre');
      await ctx.js(`for (let el = ${remove}.parentElement; el; el = el.parentElement) el.scrollTop = 0; return true`);
      return twice(await boxOf(ctx.app, remove), 150);
    },
    async outcome(ctx) {
      assert.ok(await waitFor(async () => (await titleRows(ctx)) < 3, 10000), 'no title removed');
      assert.equal(await titleRows(ctx), 2, `presses seen: ${await pressesSeen(ctx.app)}`);
    },
  },
];

// While a clip is being made, the update's pill asks to wait for it; "Maintenant" slides under the pill.
const updateRows = [
  {
    name: 'the update pill, an X double-click while a clip is being made: the pill waits with its hourglass, the job goes on',
    async aim(ctx) {
      assert.ok(await waitFor(() => ctx.shown('update-pill'), 30000), `no pill\n${ctx.app.log()}`);
      await startEndlessJob(ctx);
      return xDouble(await boxOf(ctx.app, "document.getElementById('update-pill')"));
    },
    async outcome(ctx) {
      const seen = await ctx.js(`const el = (id) => document.getElementById(id);
        return { wait: !el('update-pill-wait').hidden, now: !el('update-now').hidden, nowText: el('update-now').textContent,
                 label: el('update-pill').title, running: el('run').getAttribute('aria-busy') === 'true' };`);
      assert.deepEqual(seen, { wait: true, now: true, nowText: 'Maintenant', label: 'Mise à jour après le rendu', running: true },
        `presses seen: ${await pressesSeen(ctx.app)}`);
      await screenshot(ctx.app, 'double-click-update-pill');
    },
  },
];

// ---- The groups: a program started for a part of the table ------------------------------------------------

// The library of the My videos rows.
function prepareLibrary({ dataDir }) {
  const project = (id, title, day, kept, count) => {
    const folder = join(dataDir, 'projects', id);
    mkdirSync(folder, { recursive: true });
    const clips = [];
    for (let index = 0; index < count; index += 1) {
      const output = join(folder, `clip-${index}.mp4`);
      // One video made, the others its copies.
      if (index === 0) makeVideo(output, 2);
      else copyFileSync(join(folder, 'clip-0.mp4'), output);
      clips.push({ index, status: 'done', output, title: `${title} ${index + 1}`, ...(kept ? { kept: true } : {}) });
    }
    const at = `2026-12-0${day}T10:00:00Z`;
    return { id, title, status: 'done', createdAt: at, updatedAt: at, clipsRequested: count, source: join(folder, 'source.mp4'), clips };
  };
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'library.json'), JSON.stringify({
    schemaVersion: 1,
    projects: [project('p-sort', 'Tournage', 1, false, 9), project('p-kept', 'Entretien', 2, true, 2)],
  }));
}

const ACCOUNTS = {
  available: { youtube: true, tiktok: true, instagram: true, facebook: true },
  platformApproved: { youtube: true, tiktok: true, instagram: true, facebook: false },
  connectUrls: {},
  accounts: [
    { id: 'acc-yt', platform: 'youtube', handle: 'zoe-chaine', displayName: 'Zoé', connected: true },
    { id: 'acc-ig', platform: 'instagram', handle: 'zoe.insta', displayName: 'Zoé', connected: true },
    { id: 'acc-fb', platform: 'facebook', handle: 'zoe.page', displayName: 'Zoé', connected: true },
  ],
};

// The fake service with its publishing accounts, for a group signed in on it; closed with the group.
async function startService(ctx) {
  const folder = mkdtempSync(join(tmpdir(), 'trovalex-double-'));
  ctx.service = await startWorkspaceService(folder);
  ctx.cleanup.push(() => {
    ctx.service.close();
    rmSync(folder, { recursive: true, force: true });
  });
  ctx.service.accounts = ACCOUNTS;
}

const GROUPS = [
  ...['fr', 'de'].map((lang) => ({
    name: `the sign-in (${lang})`,
    rows: signInRows,
    async start(ctx) {
      const folder = mkdtempSync(join(tmpdir(), 'trovalex-double-'));
      ctx.cleanup.push(() => rmSync(folder, { recursive: true, force: true }));
      ctx.lang = lang;
      ctx.app = await startApp({ env: { LANGUAGE: lang, PATH: `${endlessFfmpeg(folder)}:${process.env.PATH}` } });
      ctx.browserLog = useFakeBrowser(ctx.app, { noteOnly: true });
      ctx.opened = () => readFileSync(ctx.browserLog, 'utf8').split('\n').filter((line) => line.includes('/desktop/connexion?'));
    },
  })),
  {
    name: 'My videos, the editor and Create (fr)',
    rows: workspaceRows,
    async start(ctx) {
      await startService(ctx);
      ctx.service.scenes.voices = ['01', '02', '03', '04', '05'].map((n) => ({ id: `voice-${n}` }));
      ctx.lang = 'fr';
      ctx.texts = { addTitle: 'Ajouter un titre' };
      ctx.app = await startAppOn(ctx.service, { prepare: prepareLibrary });
      assert.ok(await waitFor(() => ctx.shown('app'), 30000), 'the application did not open');
      // A clip made here, for the editor's rows.
      const source = join(ctx.app.home, 'entretien.mp4');
      makeVideo(source, 40);
      const { projectId, clip } = await makeClip(ctx.app, source, { clipLength: 12 });
      ctx.editHash = `#edit/${encodeURIComponent(projectId)}/${clip.index}`;
    },
  },
  {
    name: 'the publishing panel in German, in the smallest window',
    rows: [tickRow],
    async start(ctx) {
      await startService(ctx);
      ctx.lang = 'de';
      ctx.app = await startAppOn(ctx.service, { prepare: prepareLibrary, env: { LANGUAGE: 'de' } });
      assert.ok(await waitFor(() => ctx.shown('app'), 30000), 'the application did not open');
      await ctx.app.driver.manage().window().setRect({ width: 900, height: 640 });
      assert.ok(await waitFor(async () => (await ctx.js('return innerWidth')) === 900, 10000), 'the window did not shrink');
    },
  },
];

// The whole table, calm or beside a busy load; each run is a test file of its own (double_click*.test.mjs).
export function pressTable(load, busy) {
  for (const group of GROUPS) {
    describe(`presses in ${group.name}, ${load}`, { timeout: 900000 }, () => {
      const ctx = { cleanup: [] };
      ctx.js = (script, ...args) => ctx.app.driver.executeScript(script, ...args);
      ctx.shown = (id) => ctx.js('const el = document.getElementById(arguments[0]); return !!el && !el.hidden && el.offsetParent !== null', id);
      let stopLoad = null;
      before(async () => {
        if (busy) stopLoad = startBusyLoad();
        await group.start(ctx);
      });
      after(async () => {
        stopLoad?.();
        await ctx.app?.stop();
        for (const step of ctx.cleanup) step();
      });
      for (const row of group.rows) {
        it(row.name, async () => {
          // The last row's presses are a double-click's time behind: these start a sequence of their own.
          await pastDoubleClick(ctx.app);
          await pressInTurn(ctx.app, await row.aim(ctx));
          await row.outcome(ctx);
        });
      }
    });
  }

  describe(`presses on the update pill, ${load}`, { timeout: 900000 }, () => {
    let updates;
    const ctx = { cleanup: [] };
    ctx.js = (script, ...args) => ctx.app.driver.executeScript(script, ...args);
    ctx.shown = (id) => ctx.js('const el = document.getElementById(arguments[0]); return !!el && !el.hidden && el.offsetParent !== null', id);
    let stopLoad = null;
    useUpdateHost((started) => {
      updates = started;
    }, () => ctx.app);
    before(async () => {
      if (busy) stopLoad = startBusyLoad();
      // A packed install of this build, offered the next version; its clip job's ffmpeg never ends.
      const tree = updates.unpackA(`double-click-${busy ? 'busy' : 'calm'}`);
      ctx.app = await startApp({
        token: 'e2e-token',
        program: join(tree, 'trovalex-desktop'),
        env: {
          LANGUAGE: 'fr', TROVALEX_TEST_SERVICE_URL: updates.base, TROVALEX_TEST_CA_FILE: updates.cert,
          PATH: `${endlessFfmpeg(updates.work)}:${process.env.PATH}`,
        },
      });
    });
    after(() => {
      stopLoad?.();
    });
    for (const row of updateRows) {
      it(row.name, async () => {
        await pressInTurn(ctx.app, await row.aim(ctx));
        await row.outcome(ctx);
      });
    }
  });
}

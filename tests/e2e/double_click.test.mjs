// Double-clicks in the real window, as many users press every button: two presses of the mouse at one spot
// 150 ms or 400 ms apart, and the X server's own double-click (xdotool's repeat). The first press acts; what
// the page then puts under the pointer must not take the second. On the sign-in screen, in French and in
// German, the sign-in keeps listening (its status line says the browser opened, and the site's callback
// signs the user in); in My videos a card menu's "Supprimer" does not confirm its own question, the sorter
// deletes or keeps one clip, not the next one too, and "Publier" leaves the publishing panel open; in the
// clip editor "Supprimer le titre" takes one title of three alike; while a clip is being made, the update's
// pill waits for the end of the job rather than install at once.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { get } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { dragFilesOntoWindow, makeClip, makeVideo, screenshot, startApp, useFakeBrowser, waitFor } from './harness.mjs';
import { useUpdateHost } from './update_host.mjs';

const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString().trim();

// The ways of pressing twice, as xdotool commands after the pointer has reached the spot (a click's own
// delay, 100 ms unless given, would lengthen the pause).
const DOUBLE_CLICKS = {
  'two clicks 150 ms apart': ['click', '--delay', 0, 1, 'sleep', 0.15, 'click', '--delay', 0, 1],
  'two clicks 400 ms apart': ['click', '--delay', 0, 1, 'sleep', 0.4, 'click', '--delay', 0, 1],
  'an X double-click': ['click', '--repeat', 2, '--delay', 150, 1],
};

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

// Double-clicks `way` at the page's point {x, y}, then moves the pointer to the window's corner and waits
// for the page to see it get there: the two presses have then reached the page, whatever they did.
async function doubleClickAt(app, point, way) {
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
  const x = Math.round(origin.x + point.x);
  const y = Math.round(origin.y + point.y);
  xdotool('mousemove', '--sync', x, y);
  xdotool(...DOUBLE_CLICKS[way], 'mousemove', origin.x + 3, origin.y + 3);
  const arrived = () => js('const at = window.__pointerAt; return !!at && at[0] <= 4 && at[1] <= 4');
  assert.ok(await waitFor(arrived, 20000, 50), 'the pointer did not reach the corner');
}

// The presses of the last double-click that the page let through, for a failure's message: when made and
// when met (ms), where, and on what.
const pressesSeen = async (app) => JSON.stringify(await app.driver.executeScript('return window.__presses'));

// The middle of the element `selector` finds, in the page.
const middleOf = (app, selector) =>
  app.driver.executeScript(
    `const el = ${selector};
     if (!el) return null;
     const r = el.getBoundingClientRect();
     return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
  );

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

for (const lang of ['fr', 'de']) {
  describe(`a double-click on the sign-in button (${lang})`, { timeout: 300000 }, () => {
    let app;
    let browserLog;
    const js = (script, ...args) => app.driver.executeScript(script, ...args);
    const shown = (id) => js('const el = document.getElementById(arguments[0]); return !!el && !el.hidden && el.offsetParent !== null', id);

    before(async () => {
      app = await startApp({ env: { LANGUAGE: lang } });
      browserLog = useFakeBrowser(app, { noteOnly: true });
    });
    after(async () => {
      await app?.stop();
    });

    for (const way of Object.keys(DOUBLE_CLICKS)) {
      it(`${way}: the browser opens, the sign-in keeps listening and signs the user in`, async () => {
        writeFileSync(browserLog, '');
        assert.ok(await waitFor(() => shown('login'), 30000), 'no sign-in gate');
        assert.ok(await waitFor(() => js("return !document.getElementById('login').disabled"), 30000), 'the sign-in button is busy');
        await doubleClickAt(app, await middleOf(app, "document.getElementById('login')"), way);

        const opened = () => readFileSync(browserLog, 'utf8').split('\n').filter((line) => line.includes('/desktop/connexion?'));
        assert.ok(await waitFor(() => opened().length > 0, 30000), `the browser was not opened; presses seen: ${await pressesSeen(app)}`);
        const status = await js("const el = document.getElementById('login-status'); return el.hidden ? '' : el.textContent");
        assert.equal(status, OPENING[lang]);
        assert.equal(await shown('login-cancel'), true, 'the sign-in no longer waits');
        await screenshot(app, `double-click-sign-in-${lang}`);

        // The user signs in at the site: the program still listens, and the application opens.
        assert.equal(await callBack(opened()[0]), 200);
        assert.ok(await waitFor(() => shown('app'), 30000), 'the application did not open');
        assert.equal(opened().length, 1, 'one sign-in');

        // Signed out again for the next way of pressing.
        await js("document.getElementById('account-button').click(); document.querySelector('[data-menu=\"logout\"]').click(); return true");
      });
    }
  });
}

describe('a double-click in My videos', { timeout: 400000 }, () => {
  let app;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const clipsOf = async (id) => (await app.call('library_list')).value.find((e) => e.id === id)?.clips ?? [];
  const dialogOpen = (id) => js('return document.getElementById(arguments[0]).open', id);
  // The sorter's count of clips left, once no choice is pending.
  const sorterLeft = () =>
    js(`const d = document.getElementById('sort-dialog');
        if (!d.open || d.querySelector('[data-sort][disabled]')) return null;
        const left = d.querySelector('.videos-sort-left');
        return left ? left.textContent : d.querySelector('.videos-sort-done') ? 'done' : null;`);

  before(async () => {
    // Two finished projects: "Tournage" with three clips to sort, "Entretien" with two kept clips.
    app = await startApp({
      token: 'e2e-token',
      env: { LANGUAGE: 'fr' },
      prepare: ({ dataDir }) => {
        const project = (id, title, day, kept, count) => {
          const folder = join(dataDir, 'projects', id);
          mkdirSync(folder, { recursive: true });
          const clips = [];
          for (let index = 0; index < count; index += 1) {
            const output = join(folder, `clip-${index}.mp4`);
            makeVideo(output, 2);
            clips.push({ index, status: 'done', output, title: `${title} ${index + 1}`, ...(kept ? { kept: true } : {}) });
          }
          const at = `2026-12-0${day}T10:00:00Z`;
          return { id, title, status: 'done', createdAt: at, updatedAt: at, clipsRequested: count, source: join(folder, 'source.mp4'), clips };
        };
        mkdirSync(dataDir, { recursive: true });
        writeFileSync(join(dataDir, 'library.json'), JSON.stringify({
          schemaVersion: 1,
          projects: [project('p-sort', 'Tournage', 1, false, 3), project('p-kept', 'Entretien', 2, true, 2)],
        }));
      },
    });
    assert.ok(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 30000), 'the application did not open');
    await js("location.hash = '#videos'");
    assert.ok(await waitFor(() => js("return document.querySelectorAll('#view-videos .cards-card').length === 5"), 30000), 'five clip cards');
  });
  after(async () => {
    await app?.stop();
  });

  // A card of the kept project: the one whose menu opens over the confirmation's buttons.
  const keptCard = (index) =>
    `[...document.querySelectorAll('#view-videos .cards-card')].find((card) => card.querySelector('a[href="#edit/p-kept/${index}"]'))`;

  it("a card menu's \"Supprimer\" asks, and the question is still there to answer", async () => {
    // Where the confirmation's "Supprimer" shows: the card's menu is brought right there, as a user may have
    // scrolled it, and its "Supprimer" double-clicked.
    const menuItem = `${keptCard(1)}.querySelector('[role=menuitem]:last-child')`;
    await js(`${keptCard(1)}.querySelector('[data-card-menu]').click(); ${menuItem}.click(); return true`);
    assert.ok(await waitFor(() => dialogOpen('confirm-dialog'), 10000), 'no confirmation');
    const ok = await js(`const r = document.getElementById('confirm-ok').getBoundingClientRect();
      return { left: r.left, right: r.right, y: r.top + r.height / 2 };`);
    await js("document.getElementById('confirm-cancel').click(); return true");
    assert.ok(await waitFor(async () => !(await dialogOpen('confirm-dialog')), 10000));
    await js(`${keptCard(1)}.querySelector('[data-card-menu]').click(); return true`);
    await js(`const item = ${menuItem};
      let box = item.parentElement;
      while (box && box.scrollHeight <= box.clientHeight + 1) box = box.parentElement;
      const r = item.getBoundingClientRect();
      (box || document.scrollingElement).scrollTop += r.top + r.height / 2 - arguments[0];`, ok.y);
    const item = await js(`const r = ${menuItem}.getBoundingClientRect(); return { left: r.left, right: r.right, y: r.top + r.height / 2 }`);
    assert.ok(Math.abs(item.y - ok.y) < 2, `the menu's "Supprimer" at ${item.y}, the confirmation's at ${ok.y}`);
    const x = (Math.max(item.left, ok.left) + Math.min(item.right, ok.right)) / 2;
    assert.ok(x > ok.left + 4 && x < ok.right - 4 && x > item.left + 4 && x < item.right - 4, 'the two buttons do not overlap');

    await doubleClickAt(app, { x, y: item.y }, 'two clicks 150 ms apart');
    assert.equal(await dialogOpen('confirm-dialog'), true, `the question was answered by the second press; presses seen: ${await pressesSeen(app)}`);
    assert.equal(await js("return document.getElementById('confirm-title').textContent"), 'Supprimer ce clip ?');
    assert.deepEqual((await clipsOf('p-kept')).map((c) => c.index), [0, 1]);
    await screenshot(app, 'double-click-delete-question');
    // The keyboard answers at once: Enter on the focused "Annuler" keeps the clip.
    pressKey('Return');
    assert.ok(await waitFor(async () => !(await dialogOpen('confirm-dialog')), 10000), 'Enter did not answer');
    assert.deepEqual((await clipsOf('p-kept')).map((c) => c.index), [0, 1]);
  });

  // The sorter shows "Tournage"'s clips in order; a choice double-clicked takes the clip shown, and the next
  // clip is still there to be seen and chosen.
  for (const [choice, label, way, left] of [
    ['reject', 'Supprimer', 'two clicks 400 ms apart', '2 clips à trier'],
    ['keep', 'Garder', 'two clicks 400 ms apart', '1 clip à trier'],
  ]) {
    it(`the sorter's "${label}" (${way}) takes the clip shown, not the next one`, async () => {
      if (!(await dialogOpen('sort-dialog'))) await js("document.querySelector('#view-videos .videos-sort-button').click(); return true");
      assert.ok(await waitFor(async () => (await sorterLeft()) !== null, 20000), 'no sorter');
      const before = await clipsOf('p-sort');
      const shownClip = before.find((c) => c.kept !== true);
      await doubleClickAt(app, await middleOf(app, `document.querySelector('#sort-dialog [data-sort=${choice}]')`), way);
      assert.ok(await waitFor(async () => (await sorterLeft()) !== null, 20000), 'the choice did not end');
      assert.equal(await sorterLeft(), left, `presses seen: ${await pressesSeen(app)}`);
      const expected = choice === 'keep'
        ? before.map((c) => [c.index, c.kept === true || c.index === shownClip.index])
        : before.filter((c) => c.index !== shownClip.index).map((c) => [c.index, c.kept === true]);
      assert.deepEqual((await clipsOf('p-sort')).map((c) => [c.index, c.kept === true]), expected);
    });
  }

  it('"Publier" on a kept clip: the publishing panel opens and stays open', async () => {
    if (await dialogOpen('sort-dialog')) await js("document.getElementById('sort-dialog').close(); return true");
    const publish = `${keptCard(0)}?.querySelector('button[aria-label^="Publier "]')`;
    assert.ok(await waitFor(() => js(`return !!${publish}`), 20000), 'no "Publier" on the kept clip');
    await js(`${publish}.scrollIntoView({ block: 'center' }); return true`);
    await doubleClickAt(app, await middleOf(app, publish), 'two clicks 400 ms apart');
    assert.equal(await dialogOpen('publish-dialog'), true, `the panel closed at once; presses seen: ${await pressesSeen(app)}`);
    assert.equal(await js("return document.querySelector('#publish-dialog .publish-title')?.textContent ?? ''"), 'Publier la vidéo');
    await screenshot(app, 'double-click-publish');
    // Escape closes it, as ever.
    pressKey('Escape');
    assert.ok(await waitFor(async () => !(await dialogOpen('publish-dialog')), 10000), 'Escape did not close the panel');
  });
});

describe('a double-click in the clip editor', { timeout: 600000 }, () => {
  let app;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const titleRows = () => js("return document.querySelectorAll('#edit-app .ed-tab-body ul.ed-list > li').length");

  before(async () => {
    app = await startApp({ token: 'e2e-token', env: { LANGUAGE: 'fr' } });
    const source = join(app.home, 'entretien.mp4');
    makeVideo(source, 40);
    const { projectId, clip } = await makeClip(app, source, { clipLength: 12 });
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(projectId)}/${clip.index}`);
    assert.ok(await waitFor(() => js("return !!document.querySelector('#edit-app .ed-clip-title')"), 30000), 'no editor');
  });
  after(async () => {
    await app?.stop();
  });

  it('"Supprimer le titre" on the first of three titles alike takes that one only', async () => {
    await js("document.querySelector('#edit-app [data-tab=\"titles\"]').click(); return true");
    const add = "[...document.querySelectorAll('#edit-app button')].find((b) => b.textContent.includes('Ajouter un titre'))";
    assert.ok(await waitFor(() => js(`return !!${add}`), 20000), 'no titles tab');
    for (let n = 1; n <= 3; n += 1) {
      await js(`${add}.click(); return true`);
      assert.ok(await waitFor(async () => (await titleRows()) === n, 10000), `${n} titles`);
    }
    // The list scrolled to its top: the rows below the first move up in its place when it goes.
    const remove =
      "document.querySelector('#edit-app .ed-tab-body ul.ed-list > li').querySelector('.ed-row:last-child button:last-child')";
    assert.equal(await js(`return ${remove}.textContent`), 'Supprimer le titre');
    await js(`for (let el = ${remove}.parentElement; el; el = el.parentElement) el.scrollTop = 0; return true`);
    await doubleClickAt(app, await middleOf(app, remove), 'two clicks 150 ms apart');
    assert.ok(await waitFor(async () => (await titleRows()) < 3, 10000), 'no title removed');
    assert.equal(await titleRows(), 2, `presses seen: ${await pressesSeen(app)}`);
  });
});

describe('a double-click on the update pill while a clip is being made', { timeout: 400000 }, () => {
  let updates;
  let app;
  useUpdateHost((started) => {
    updates = started;
  }, () => app);
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const shown = (id) => js('const el = document.getElementById(arguments[0]); return !!el && !el.hidden && el.offsetParent !== null', id);

  it('the pill waits for the job with its hourglass, "Maintenant" is still offered, the job goes on', async () => {
    // A packed install of this build, offered the next version; its clip job's ffmpeg never ends.
    const tree = updates.unpackA('double-click');
    const bin = join(updates.work, 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, 'ffmpeg'), '#!/bin/sh\nexec sleep 600\n');
    chmodSync(join(bin, 'ffmpeg'), 0o755);
    app = await startApp({
      token: 'e2e-token',
      program: join(tree, 'trovalex-desktop'),
      env: { LANGUAGE: 'fr', TROVALEX_TEST_SERVICE_URL: updates.base, TROVALEX_TEST_CA_FILE: updates.cert, PATH: `${bin}:${process.env.PATH}` },
    });
    assert.ok(await waitFor(() => shown('update-pill'), 30000), `no pill\n${app.log()}`);
    const source = join(app.home, 'tournage.mp4');
    makeVideo(source, 10);
    await dragFilesOntoWindow([source]);
    assert.ok(await waitFor(() => shown('composer-single'), 90000), 'the dropped video is not the source');
    await js("document.getElementById('composer-single').click(); document.getElementById('run').click(); return true");
    assert.equal(await js("return document.getElementById('run').getAttribute('aria-busy')"), 'true', 'no job runs');

    await doubleClickAt(app, await middleOf(app, "document.getElementById('update-pill')"), 'an X double-click');
    const seen = await js(`const el = (id) => document.getElementById(id);
      return { wait: !el('update-pill-wait').hidden, now: !el('update-now').hidden, nowText: el('update-now').textContent,
               label: el('update-pill').title, running: el('run').getAttribute('aria-busy') === 'true' };`);
    assert.deepEqual(seen, { wait: true, now: true, nowText: 'Maintenant', label: 'Mise à jour après le rendu', running: true },
      `presses seen: ${await pressesSeen(app)}`);
    await screenshot(app, 'double-click-update-pill');
  });
});

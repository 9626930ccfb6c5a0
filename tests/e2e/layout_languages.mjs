// Every screen a new user walks through, in each of the ten languages, in the real window at its first size
// (1120 × 780) and at its smallest width: My videos with a kept clip and one to sort, the sorter, the
// publishing panel (its accounts and its form with TikTok), each tab of the editor, Settings and the Create
// view with the live panel, each under the top bar, with an update on offer and a project whose name is
// long. No two visible controls may overlap, no control may run out of its region (side bar, top bar, main
// column, card, dialog), no button's text may wrap onto a second line, no label may show only in part (its
// text wider than the box that hides the rest, or cut by a container) and no text may show outside its
// region. The Create view's AI mode, also at 1000 px, with its settings bar's lists closed and open in turn:
// nothing of it past the main column's sides, and neither the column nor the window scrolls across. In
// Arabic, every number of My videos and the sorter is written in one set of digits. The German,
// Russian and Arabic views are photographed where the harness keeps screenshots (docs/screenshots holds
// copies, taken with TROVALEX_SCREENSHOTS=docs/screenshots).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { makeClip, makeVideo, removeHome, screenshot, startApp, waitFor } from './harness.mjs';
import { startWorkspaceService } from './workspace_fake.mjs';

const LONG_PROJECT = 'Documentaire sur les artisans de Florence et leurs ateliers de restauration';

// The faults of the page as it is drawn, as sentences. A control is visible when it has a box of its own
// that its scrolling containers show; its region is the closest of its card, the side bar, the top bar and
// the main column. Text is checked where it shows: a text cut by a container that hides its overflow only
// counts for the part that container shows. With a modal dialog open, only the dialog is looked at (the
// page under it is out of reach).
const FAULTS = `
  const CONTROLS = 'button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=tab], [role=switch], [role=slider], [role=menuitem]';
  const REGIONS = '.cards-card, #sidebar, header.bar, #views, dialog';
  const scope = document.querySelector('dialog[open]:modal') || document.body;
  const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
  const cut = (a, b) => ({ left: Math.max(a.left, b.left), right: Math.min(a.right, b.right), top: Math.max(a.top, b.top), bottom: Math.min(a.bottom, b.bottom) });
  const empty = (r) => r.right - r.left < 1 || r.bottom - r.top < 1;
  const viewport = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  // The part of a box that the containers hiding their overflow let show; \`across\` only counts the
  // containers that cut across (a column scrolled down is no fault, a row cut short is).
  const shownPart = (el, r, across = false) => {
    let part = cut(box(r), viewport);
    for (let up = el.parentElement; up && !empty(part); up = up.parentElement) {
      const style = getComputedStyle(up);
      if (style.overflowX !== 'visible' || (!across && style.overflowY !== 'visible')) {
        const b = box(up.getBoundingClientRect());
        part = cut(part, across ? { ...b, top: part.top, bottom: part.bottom } : b);
      }
    }
    return part;
  };
  // Hidden from sight on purpose (words for screen readers only).
  const unseen = (el) => {
    for (let up = el; up; up = up.parentElement) if (getComputedStyle(up).clip !== 'auto') return true;
    return false;
  };
  const drawn = (el) => {
    if (el.closest('[hidden], [inert], dialog:not([open])') || unseen(el)) return false;
    const style = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    return style.visibility === 'visible' && Number(style.opacity) > 0 && r.width >= 1 && r.height >= 1;
  };
  const visible = (el) => {
    if (!drawn(el)) return null;
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible' || Number(style.opacity) === 0) return null;
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return null;
    const part = shownPart(el, r);
    return empty(part) ? null : part;
  };
  const name = (el) => {
    const text = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('title') || '').replace(/\\s+/g, ' ').trim().slice(0, 40);
    return el.tagName.toLowerCase() + (el.id ? '#' + el.id : el.classList.length ? '.' + [...el.classList].join('.') : '') + (text ? ' "' + text + '"' : '');
  };
  const round = (r) => '[' + [r.left, r.right, r.top, r.bottom].map((v) => Math.round(v)).join(' ') + ']';
  const faults = [];
  const controls = [...scope.querySelectorAll(CONTROLS)].map((el) => ({ el, part: visible(el) })).filter((c) => c.part);
  for (let i = 0; i < controls.length; i++) {
    for (let j = i + 1; j < controls.length; j++) {
      const a = controls[i], b = controls[j];
      if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
      const both = cut(a.part, b.part);
      if (both.right - both.left > 1 && both.bottom - both.top > 1) {
        faults.push(name(a.el) + ' ' + round(a.part) + ' and ' + name(b.el) + ' ' + round(b.part) + ' overlap');
      }
    }
  }
  // A control that a row too short for it hides wholly or in part.
  for (const el of scope.querySelectorAll(CONTROLS)) {
    if (!drawn(el)) continue;
    const r = el.getBoundingClientRect();
    const part = shownPart(el, r, true);
    if (part.right - part.left < r.width - 1) faults.push(name(el) + ' ' + round(r) + ' is cut off (' + Math.round(Math.max(0, part.right - part.left)) + ' px show)');
  }
  for (const { el } of controls) {
    const region = el.parentElement && el.parentElement.closest(REGIONS);
    if (!region) continue;
    const r = el.getBoundingClientRect(), outer = region.getBoundingClientRect();
    const across = r.left < outer.left - 0.5 || r.right > outer.right + 0.5;
    // A column that scrolls (the main one, a side sheet) holds what lies under its fold.
    const scrolls = region.matches('#views') || ['auto', 'scroll'].includes(getComputedStyle(region).overflowY);
    const down = !scrolls && (r.top < outer.top - 0.5 || r.bottom > outer.bottom + 0.5);
    if (across || down) faults.push(name(el) + ' ' + round(r) + ' runs out of ' + name(region) + ' ' + round(outer));
    // A button's text keeps one line: lines are the distinct rows of the boxes of its text.
    if (el.matches('button, [role=button], [role=tab], [role=switch]')) {
      const rows = [];
      const texts = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = texts.nextNode(); node; node = texts.nextNode()) {
        if (!node.textContent.trim() || !drawn(node.parentElement)) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const line of range.getClientRects()) {
          if (line.width < 1 || line.height < 1) continue;
          // Glyph boxes of lines set tight overlap: a line is a new row when its middle is outside every row.
          const middle = (line.top + line.bottom) / 2;
          if (!rows.some((row) => middle > row.top && middle < row.bottom)) rows.push({ top: line.top, bottom: line.bottom });
        }
      }
      if (rows.length > 1 && el.textContent.trim()) faults.push(name(el) + ' wraps onto ' + rows.length + ' lines');
    }
  }
  // A label shown in part, anywhere: a box holding text that hides what runs past it (an ellipsis, a
  // clamp, a clipped stub) while its text is wider or taller than it, or a text that a container hiding its
  // overflow cuts across. A label hidden whole (an icon named on hover, words for screen readers) is no
  // fault, nor is the user's own text (a title, a name: set in its own direction) shortened to its room.
  const ownText = (el) => el.closest('[dir=auto]');
  for (const el of scope.querySelectorAll('*')) {
    if (!drawn(el) || ownText(el)) continue;
    const texts = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    if (texts.length === 0) continue;
    const style = getComputedStyle(el);
    const label = name(el.closest(CONTROLS) || el);
    if (style.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1) {
      faults.push(label + ' shows its label cut (' + el.clientWidth + ' of ' + el.scrollWidth + ' px)');
      continue;
    }
    if (style.overflowY !== 'visible' && style.overflowY !== 'auto' && style.overflowY !== 'scroll' && el.scrollHeight > el.clientHeight + 1) {
      faults.push(label + ' shows its label cut short (' + el.clientHeight + ' of ' + el.scrollHeight + ' px high)');
      continue;
    }
    for (const node of texts) {
      const range = document.createRange();
      range.selectNodeContents(node);
      const r = range.getBoundingClientRect();
      if (r.width < 1) continue;
      const part = shownPart(node, r, true);
      if (part.right - part.left < r.width - 1) {
        faults.push(label + ' shows its label cut by a container (' + Math.round(Math.max(0, part.right - part.left)) + ' of ' + Math.round(r.width) + ' px)');
        break;
      }
    }
  }
  // A card's actions keep one row.
  for (const row of scope.querySelectorAll('.cards-card-actions')) {
    const boxes = [...row.children].filter(drawn).map((el) => el.getBoundingClientRect());
    const apart = boxes.some((a) => boxes.some((b) => a.bottom <= b.top + 1));
    if (apart) faults.push('the actions of the card "' + (row.closest('.cards-card')?.querySelector('.cards-card-title')?.textContent ?? '').slice(0, 40) + '" take more than one row');
  }
  // Text shown outside its region.
  const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim() || !node.parentElement) continue;
    const region = node.parentElement.closest(REGIONS);
    if (!region || unseen(node.parentElement) || !visible(node.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const part = shownPart(node, range.getBoundingClientRect());
    if (empty(part)) continue;
    const outer = region.getBoundingClientRect();
    if (part.left < outer.left - 0.5 || part.right > outer.right + 0.5) {
      faults.push('the text "' + node.textContent.trim().slice(0, 40) + '" ' + round(part) + ' shows outside ' + name(region) + ' ' + round(outer));
    }
  }
  return [...new Set(faults)];`;

// What of the Create screen runs past the main column's sides (and so past the window's edge, or under the
// side bar), and whether the column or the window scrolls across: measured with a settings list open too,
// which the walk above does not look at (an open list covers the card under it on purpose).
const ACROSS = `
  const views = document.getElementById('views');
  const column = views.getBoundingClientRect();
  const left = Math.max(0, column.left), right = Math.min(innerWidth, column.right);
  const faults = [];
  if (views.scrollWidth > views.clientWidth + 1) faults.push('the main column scrolls across (' + views.scrollWidth + ' px in ' + views.clientWidth + ')');
  if (document.documentElement.scrollWidth > innerWidth + 1) faults.push('the window scrolls across (' + document.documentElement.scrollWidth + ' px in ' + innerWidth + ')');
  for (const el of document.querySelectorAll('#view-creer *')) {
    if (el.closest('[hidden]')) continue;
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1 || getComputedStyle(el).visibility !== 'visible') continue;
    if (r.left < left - 0.5 || r.right > right + 0.5) {
      const text = (el.getAttribute('aria-label') || el.textContent || '').replace(/\\s+/g, ' ').trim().slice(0, 30);
      faults.push(el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\\s+/).join('.') : '') +
        (text ? ' "' + text + '"' : '') + ' [' + Math.round(r.left) + ' ' + Math.round(r.right) + '] runs past the column [' + Math.round(left) + ' ' + Math.round(right) + ']');
    }
  }
  return faults;`;

// The AI mode's settings bar: the chips whose lists are measured open.
const AI_LISTS = ['format', 'quality', 'style', 'model'];

// The walk for the languages given; the ten languages are split over two test files so that each stays well
// inside its time on a two-processor machine.
export function layoutInLanguages(languages) {
  describe(`every screen in ${languages.join(', ')}`, { timeout: 840000 }, () => {
    let service;
    let folder;
    let home;
    let app;
    let made;
    const js = (script, ...args) => app.driver.executeScript(script, ...args);
    const failures = [];

    before(async () => {
      folder = mkdtempSync(join(tmpdir(), 'trovalex-layout-'));
      service = await startWorkspaceService(folder);
      service.projects[0].name = LONG_PROJECT;
      service.videos.all[0].title = 'A painter in Florence.';
      service.videos.all[0].videos[0].title = 'A painter in Florence, his workshop and the light of the morning.';
      service.manifest = {
        version: '0.5.169',
        notes: 'Corrections',
        pub_date: '2026-12-01T00:00:00Z',
        platforms: { 'linux-x86_64': { url: `${service.base}/paquets/trovalex-0.5.169.zip`, signature: 'c2ln' } },
      };
      // The publishing panel's accounts: TikTok (whose creator allows Direct Post), YouTube and Instagram
      // connected, Facebook not.
      service.accounts = {
        available: { youtube: true, tiktok: true, instagram: true, facebook: true },
        platformApproved: { youtube: true, tiktok: true, instagram: true, facebook: true },
        connectUrls: {},
        accounts: [
          { id: 'acc-tt', platform: 'tiktok', handle: 'atelier.florence', displayName: 'Atelier', connected: true },
          { id: 'acc-yt', platform: 'youtube', handle: 'atelier-florence-restauration', displayName: 'Atelier', connected: true },
          { id: 'acc-ig', platform: 'instagram', handle: 'atelier.florence', displayName: 'Atelier', connected: true },
          { id: 'acc-fb', platform: 'facebook', handle: 'Atelier de Florence', displayName: 'Atelier', connected: false },
        ],
      };
      // A third art direction: the style list's last tile, at the far end of the list.
      service.scenes.styles = [...service.scenes.styles, { id: 'film', label: 'Film' }];
      service.creators['acc-tt'] = {
        directPost: true,
        creator: {
          nickname: 'Atelier', username: 'atelier.florence', avatarUrl: null, maxVideoPostDurationSec: 600,
          privacyLevelOptions: ['PUBLIC_TO_EVERYONE', 'MUTUAL_FOLLOW_FRIENDS', 'FOLLOWER_OF_CREATOR', 'SELF_ONLY'],
        },
      };
      // Two clips made once, for the editor and the cards of every language: the first kept (its card offers
      // "Publier"), the second still to sort.
      app = await startApp({ token: 'e2e-token', env: serviceEnv('fr') });
      home = app.home;
      const source = join(home, 'atelier.mp4');
      makeVideo(source, 60);
      made = await makeClip(app, source, { clips: 2, clipLength: 15 });
      const clips = (await app.call('library_list')).value.find((e) => e.id === made.projectId).clips.filter((c) => c.status === 'done');
      assert.equal(clips.length, 2, 'two clips made');
      assert.ok((await app.call('library_keep_clip', { id: made.projectId, index: made.clip.index })).ok, 'the first clip is kept');
      await app.stop({ keepHome: true });
      app = undefined;
    });
    after(async () => {
      await app?.stop();
      if (home) removeHome(home);
      service?.close();
      rmSync(folder, { recursive: true, force: true });
    });

    const serviceEnv = (lang) => ({
      LANGUAGE: lang,
      LANG: `${lang}.UTF-8`,
      TROVALEX_TEST_SERVICE_URL: service.base,
      TROVALEX_TEST_CA_FILE: service.cert,
    });

    // The local clip cards of My videos: the kept one offers "Publier" (named with its title), the other "Trier".
    const LOCAL_CARD = (kept) => `return [...document.querySelectorAll('#view-videos .cards-card')].find((card) =>
      card.querySelector('a.cards-card-title[href^="#edit/"]') && card.querySelector('button.cards-card-publish${kept ? '[aria-label]' : ':not([aria-label])'}'))`;
    const TABS = ['cut', 'words', 'titles', 'frame', 'effects', 'audio', 'sfx'];
    const dialogOpen = (id) => `return !!document.getElementById('${id}')?.open`;
    const closeDialog = (id, button) => async () => {
      await js(`document.querySelector('#${id} ${button}')?.click()`);
      assert.ok(await waitFor(async () => !(await js(dialogOpen(id))), 10000), `${id} stays open`);
    };

    // Each screen: its address, what shows once it is drawn, what opens it from there and what closes it.
    const screens = () => [
      { name: 'videos', hash: '#videos', drawn: `const kept = (() => { ${LOCAL_CARD(true)} })(), sort = (() => { ${LOCAL_CARD(false)} })();
        return !!kept && !!sort && document.querySelectorAll('#view-videos .cards-card .cards-card-menu-dot').length >= 3` },
      { name: 'sorter', hash: '#videos',
        open: `(() => { ${LOCAL_CARD(false)} })().querySelector('.cards-card-publish').click()`,
        drawn: `${dialogOpen('sort-dialog')} && !!document.querySelector('#sort-dialog [data-sort=keep]')`,
        close: closeDialog('sort-dialog', '.videos-sort-close') },
      { name: 'publish', hash: '#videos',
        open: `(() => { ${LOCAL_CARD(true)} })().querySelector('.cards-card-publish').click()`,
        drawn: `${dialogOpen('publish-dialog')} && document.querySelectorAll('#publish-dialog [data-account-row]').length === 4` },
      // The form from TikTok's row, YouTube ticked too: the TikTok choices, the caption, YouTube's title.
      { name: 'publish-form', hash: '#videos',
        open: `document.querySelector('#publish-dialog [data-pub=publishNow][data-account=acc-tt]').click()`,
        drawn: `const yt = document.querySelector('#publish-dialog [data-pub-tick=acc-yt]');
          if (yt && !yt.checked) yt.click();
          return !!document.querySelector('#publish-dialog [data-pub-field=youtubeTitle]') && !!document.querySelector('#publish-dialog select:not([data-pub-field=privacy])')`,
        close: closeDialog('publish-dialog', '[data-pub=close]') },
      ...TABS.map((tab) => ({
        name: `editor-${tab}`,
        photo: tab === 'cut' ? 'editor' : null,
        hash: `#edit/${encodeURIComponent(made.projectId)}/${made.clip.index}`,
        open: `document.querySelector('#edit-app [role=tab][data-tab=${tab}]').click()`,
        drawn: `const tab = document.querySelector('#edit-app [role=tab][data-tab=${tab}]');
          return document.querySelectorAll('#edit-app [role=tab]').length === 7 && tab.getAttribute('aria-selected') === 'true'`,
      })),
      { name: 'settings', hash: '#reglages', drawn: "const el = document.getElementById('update-status'); return !!el && el.textContent.includes('0.5.169')" },
      { name: 'create', hash: '#creer', drawn: "return !!document.getElementById('composer') && !!document.getElementById('run') && !!document.getElementById('live-form')" },
      // The AI mode, its settings bar beside the switch (under it at 900 px) with the catalogue's styles and
      // models; each of its lists is measured open. The clip mode comes back for the next walk.
      { name: 'create-ai', hash: '#creer', lists: AI_LISTS,
        open: "document.querySelector('#create-mode [data-mode=ai]').click()",
        drawn: "return !document.getElementById('scenes-bar').hidden && !!document.querySelector('#scenes-bar [data-chip=style]') && !!document.querySelector('#scenes-bar [data-chip=model]')",
        close: async () => {
          await js("document.querySelector('#create-mode [data-mode=clip]').click()");
          assert.ok(await waitFor(() => js("return document.getElementById('scenes-bar').hidden"), 10000), 'the clip mode does not come back');
        } },
    ];

    // The digits of the page's own numbers on My videos and in the sorter: Western, Arabic-Indic or both.
    const DIGIT_SYSTEMS = `
      const text = [...document.querySelectorAll('#view-videos, #sort-dialog[open]')].map((el) => el.innerText).join(' ');
      return [/[0-9]/.test(text) && 'western', /[\u0660-\u0669\u06f0-\u06f9]/.test(text) && 'arabic-indic'].filter(Boolean);`;

    // Each list of the AI mode's bar open in turn: nothing of the screen across the column's sides.
    const openLists = async (lang, size, screen, lists) => {
      for (const list of lists) {
        const chip = `#scenes-bar [data-chip=${list}]`;
        if (!(await js(`return !!document.querySelector('${chip}')`))) continue;
        await js(`document.querySelector('${chip}').click()`);
        assert.ok(await waitFor(() => js(`return !!document.querySelector('#scenes-bar .scenes-list-${list} .scenes-choice')`), 10000), `${lang}: the ${list} list does not open`);
        for (const fault of await js(ACROSS)) failures.push(`${lang} ${size} ${screen} ${list} list: ${fault}`);
        await js(`document.querySelector('${chip}').click()`);
        assert.ok(await waitFor(() => js("return !document.querySelector('#scenes-bar .scenes-list')"), 10000), `${lang}: the ${list} list does not close`);
      }
    };

    const walk = async (lang, size, only = null) => {
      for (const { name: screen, hash, drawn, open, close, lists, photo = screen } of screens()) {
        if (only && !only.includes(screen)) continue;
        if ((await js('return location.hash')) !== hash) await js('location.hash = arguments[0]', hash);
        if (open) {
          // What opens the screen is drawn once the address is.
          assert.ok(await waitFor(async () => {
            try {
              await js(open);
              return true;
            } catch {
              return false;
            }
          }, 30000, 250), `${lang}: ${screen} cannot be opened`);
        }
        assert.ok(await waitFor(() => js(drawn), 30000), `${lang}: ${screen} is not drawn`);
        // The long project name and the update on offer are in the top bar before anything is measured.
        assert.ok(await waitFor(() => js("return !document.getElementById('update-pill').hidden && document.getElementById('side-project').textContent.includes('Florence') && /\\d/.test(document.getElementById('gauge-box').textContent)"), 20000),
          `${lang}: no update pill, project name or credits`);
        const faults = await js(lists ? ACROSS : FAULTS);
        for (const fault of faults) failures.push(`${lang} ${size} ${screen}: ${fault}`);
        if (lists) await openLists(lang, size, screen, lists);
        if (lang === 'ar' && (screen === 'videos' || screen === 'sorter')) {
          const systems = await js(DIGIT_SYSTEMS);
          if (systems.length > 1) failures.push(`${lang} ${size} ${screen}: numbers in ${systems.join(' and ')} digits`);
        }
        if ((lang === 'ar' || lang === 'de') && size === '1120' && photo) {
          await screenshot(app, `layout-${photo}-${lang}`);
        }
        // The top bar with every tool of My videos, the update on offer and the credits; the kept clip's card.
        if (screen === 'videos') {
          await screenshot(app, `topbar-${lang}-${size}`);
          if (lang === 'de' || lang === 'ru') {
            await js(`(() => { ${LOCAL_CARD(true)} })().scrollIntoView({ block: 'end' })`);
            await screenshot(app, `videos-kept-card-${lang}-${size}`);
          }
        }
        if (close) await close();
      }
    };

    for (const lang of languages) {
      it(`draws every screen without overlaps in ${lang}`, async () => {
        try {
          app = await startApp({ home, token: 'e2e-token', env: serviceEnv(lang) });
          assert.ok(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 30000), 'the application did not open');
          assert.equal(await js('return document.documentElement.lang'), lang);
          assert.deepEqual(await js('return [innerWidth, innerHeight]'), [1120, 780]);
          const before = failures.length;
          await walk(lang, '1120');
          // A width between, where the AI mode's bar still stands beside the switch.
          await app.driver.manage().window().setRect({ width: 1000, height: 780 });
          assert.ok(await waitFor(async () => (await js('return innerWidth')) === 1000, 10000), 'the window did not shrink');
          await walk(lang, '1000', ['create-ai']);
          // The smallest the window allows.
          await app.driver.manage().window().setRect({ width: 900, height: 640 });
          assert.ok(await waitFor(async () => (await js('return innerWidth')) === 900, 10000), 'the window did not shrink');
          await walk(lang, '900');
          assert.deepEqual(failures.slice(before), []);
        } finally {
          await app?.stop({ keepHome: true });
          app = undefined;
        }
      });
    }
  });
}

// Every screen a new user walks through, in each of the ten languages, in the real window at its first size
// (1120 × 780) and at its smallest width: My videos, the editor, Settings and the Create view, each under the
// top bar, with an update on offer and a project whose name is long. No two visible controls may overlap, no
// control may run out of its region (side bar, top bar, main column, card), no button's text may wrap onto a
// second line, and no text may show outside its region. The German and Arabic views are photographed where
// the harness keeps screenshots (docs/screenshots holds copies, taken with TROVALEX_SCREENSHOTS=docs/screenshots).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { makeClip, makeVideo, removeHome, screenshot, startApp, waitFor } from './harness.mjs';
import { startWorkspaceService } from './workspace_fake.mjs';

const LANGUAGES = ['fr', 'en', 'de', 'es', 'it', 'ru', 'tr', 'ar', 'ja', 'zh'];
const LONG_PROJECT = 'Documentaire sur les artisans de Florence et leurs ateliers de restauration';

// The faults of the page as it is drawn, as sentences. A control is visible when it has a box of its own
// that its scrolling containers show; its region is the closest of its card, the side bar, the top bar and
// the main column. Text is checked where it shows: a text cut by a container that hides its overflow only
// counts for the part that container shows.
const FAULTS = `
  const CONTROLS = 'button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=tab], [role=switch], [role=slider], [role=menuitem]';
  const REGIONS = '.cards-card, #sidebar, header.bar, #views';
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
  const controls = [...document.querySelectorAll(CONTROLS)].map((el) => ({ el, part: visible(el) })).filter((c) => c.part);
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
  for (const el of document.querySelectorAll(CONTROLS)) {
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
    const down = !region.matches('#views') && (r.top < outer.top - 0.5 || r.bottom > outer.bottom + 0.5);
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
  // A label of the top bar shown in part: a box inside a control that hides what runs past it (an
  // ellipsis, a clipped stub) and whose text is wider than it. A label hidden whole (an icon named on
  // hover) is no fault.
  for (const el of document.querySelectorAll('header.bar *')) {
    const control = el.closest(CONTROLS);
    if (!control || !drawn(el) || getComputedStyle(el).overflowX === 'visible') continue;
    if (el.scrollWidth > el.clientWidth + 1) faults.push(name(control) + ' shows its label cut (' + el.clientWidth + ' of ' + el.scrollWidth + ' px)');
  }
  // A card's actions keep one row.
  for (const row of document.querySelectorAll('.cards-card-actions')) {
    const boxes = [...row.children].filter(drawn).map((el) => el.getBoundingClientRect());
    const apart = boxes.some((a) => boxes.some((b) => a.bottom <= b.top + 1));
    if (apart) faults.push('the actions of the card "' + (row.closest('.cards-card')?.querySelector('.cards-card-title')?.textContent ?? '').slice(0, 40) + '" take more than one row');
  }
  // Text shown outside its region.
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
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

describe('every screen in the ten languages', { timeout: 840000 }, () => {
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
    // One clip made once, for the editor and the cards of every language.
    app = await startApp({ token: 'e2e-token', env: serviceEnv('fr') });
    home = app.home;
    const source = join(home, 'atelier.mp4');
    makeVideo(source, 40);
    made = await makeClip(app, source);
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

  // Each screen: its address and what shows once it is drawn.
  const screens = () => [
    ['videos', '#videos', "return document.querySelectorAll('#view-videos .cards-card .cards-card-menu-dot').length >= 2"],
    ['editor', `#edit/${encodeURIComponent(made.projectId)}/${made.clip.index}`, "return document.querySelectorAll('#edit-app [role=tab]').length === 7"],
    ['settings', '#reglages', "const el = document.getElementById('update-status'); return !!el && el.textContent.includes('0.5.169')"],
    ['create', '#creer', "return !!document.getElementById('composer') && !!document.getElementById('run')"],
  ];

  const walk = async (lang, size) => {
    for (const [screen, hash, drawn] of screens()) {
      await js('location.hash = arguments[0]', hash);
      assert.ok(await waitFor(() => js(drawn), 30000), `${lang}: ${screen} is not drawn`);
      // The long project name and the update on offer are in the top bar before anything is measured.
      assert.ok(await waitFor(() => js("return !document.getElementById('update-pill').hidden && document.getElementById('side-project').textContent.includes('Florence') && /\\d/.test(document.getElementById('gauge-box').textContent)"), 20000),
        `${lang}: no update pill, project name or credits`);
      const faults = await js(FAULTS);
      for (const fault of faults) failures.push(`${lang} ${size} ${screen}: ${fault}`);
      if ((lang === 'ar' || lang === 'de') && size === '1120') {
        await screenshot(app, `layout-${screen}-${lang}`);
      }
      // The top bar with every tool of My videos, the update on offer and the credits.
      if (screen === 'videos') await screenshot(app, `topbar-${lang}-${size}`);
    }
  };

  for (const lang of LANGUAGES) {
    it(`draws every screen without overlaps in ${lang}`, async () => {
      try {
        app = await startApp({ home, token: 'e2e-token', env: serviceEnv(lang) });
        assert.ok(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 30000), 'the application did not open');
        assert.equal(await js('return document.documentElement.lang'), lang);
        assert.deepEqual(await js('return [innerWidth, innerHeight]'), [1120, 780]);
        const before = failures.length;
        await walk(lang, '1120');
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

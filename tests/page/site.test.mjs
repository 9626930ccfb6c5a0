// The site pages in the interface: where the site view goes, how it makes room for the bar's menus on each
// platform, how it keeps its place, and the messages that come from it (an address to copy, a download).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { addDialogMethods, loadPage, pageFile, settle } from './page_env.mjs';
import { createSiteView, installSite, platformModes } from '../../renderer/src/app/site.js';

const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
const WINDOWS = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Edg/131.0.0.0';
const OTHER = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)';

const rect = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height });

// The page's markup with a frame at (80, 56, 1000 × 600) and the bar's menus laid out as the test says.
function dom({ userAgent = OTHER, projectId = null } = {}) {
  const html = pageFile('index.html').replace(/<script[^>]*><\/script>/g, '');
  const { window } = new JSDOM(html, { url: 'https://app.invalid/index.html' });
  Object.defineProperty(window.navigator, 'userAgent', { value: userAgent, configurable: true });
  addDialogMethods(window);
  const $ = (id) => window.document.getElementById(id);
  $('site-frame').getBoundingClientRect = () => rect(80, 56, 1000, 600);
  $('project-box').innerHTML = '<div id="project-menu" hidden></div>';
  $('gauge-box').innerHTML = '<div id="gauge-menu" hidden></div>';
  let observe = null;
  window.ResizeObserver = class {
    constructor(cb) {
      observe = cb;
    }
    observe() {}
  };
  const calls = [];
  let relayout = null;
  const host = {
    siteShow: (...args) => calls.push(['siteShow', ...args]),
    siteHide: () => calls.push(['siteHide']),
    siteBounds: (bounds) => calls.push(['siteBounds', bounds]),
    siteClip: (hole) => calls.push(['siteClip', hole]),
    onWindowRelayout: (cb) => {
      relayout = cb;
    },
  };
  const logs = [];
  const view = createSiteView({ $, host, log: (l) => logs.push(l), currentProjectId: () => projectId });
  return { window, $, calls, logs, view, resized: () => observe(), relayout: () => relayout() };
}

// Lays a menu out: its box on screen, and its offsets through one offset parent at (1000, 40).
function layMenu($, id, box) {
  const menu = $(id);
  menu.hidden = false;
  menu.getBoundingClientRect = () => box;
  const parent = { offsetLeft: 1000, offsetTop: 40, offsetParent: null };
  Object.defineProperties(menu, {
    offsetLeft: { value: box.left - 1000, configurable: true },
    offsetTop: { value: box.top - 40, configurable: true },
    offsetWidth: { value: box.width, configurable: true },
    offsetHeight: { value: box.height, configurable: true },
    offsetParent: { value: parent, configurable: true },
  });
}

test('the platform modes come from the user agent', () => {
  assert.deepEqual(platformModes(LINUX), { viewsInColumn: true, viewHoles: false });
  assert.deepEqual(platformModes(WINDOWS), { viewsInColumn: false, viewHoles: true });
  assert.deepEqual(platformModes(OTHER), { viewsInColumn: false, viewHoles: false });
  assert.deepEqual(platformModes('jsdom (linux)'), { viewsInColumn: false, viewHoles: false });
});

test('site paths: named pages with the current project, paths as they are', () => {
  const { view } = dom({ projectId: 'p 1' });
  assert.equal(view.sitePath('projet'), '/dashboard/videos/projet?projectId=p%201');
  assert.equal(view.sitePath('nouveau'), '/dashboard/projets/nouveau');
  assert.equal(view.sitePath('/dashboard/videos/x?jobId=1'), '/dashboard/videos/x?jobId=1');
  assert.equal(dom().view.sitePath('compte'), '/dashboard/reglages');
});

test('showing and leaving a site page: one site_hide when leaving, nothing between screens of the page', () => {
  const { $, calls, view } = dom();
  view.showSite(null);
  view.showSite(null);
  assert.deepEqual(calls, []);
  $('site-loading').hidden = true;
  view.showSite('compte');
  assert.equal($('views').hidden, true);
  assert.equal($('site-frame').hidden, false);
  assert.equal($('site-loading').hidden, false, 'the loading text shows until the view covers it');
  assert.deepEqual(calls, [['siteShow', '/dashboard/reglages', { x: 80, y: 56, width: 1000, height: 600 }]]);
  view.showSite(null);
  view.showSite(null);
  assert.deepEqual(calls.slice(1), [['siteHide']]);
  assert.equal($('views').hidden, false);
  assert.equal($('site-frame').hidden, true);
});

test('a refused site_show is written to the log', async () => {
  const html = pageFile('index.html').replace(/<script[^>]*><\/script>/g, '');
  const { window } = new JSDOM(html);
  const logs = [];
  const view = createSiteView({
    $: (id) => window.document.getElementById(id),
    host: { siteShow: () => Promise.reject('adresse refusée') },
    log: (l) => logs.push(l),
  });
  view.showSite('/x');
  await settle();
  assert.deepEqual(logs, ['page du site : adresse refusée']);
});

test('views that overlap without holes leave the open menu a column', () => {
  const { $, calls, view } = dom();
  view.showSite('compte');
  calls.length = 0;
  // A menu right of the frame's centre: the view ends 16 px before it.
  layMenu($, 'account-menu', rect(900, 60, 240, 300));
  view.siteMakeRoom(true);
  assert.deepEqual(calls, [['siteBounds', { x: 80, y: 56, width: 804, height: 600 }]]);
  // A menu on the left: the view starts 16 px after it; never a negative width.
  $('account-menu').hidden = true;
  layMenu($, 'project-menu', rect(100, 60, 300, 200));
  assert.deepEqual(view.siteBounds(), { x: 416, y: 56, width: 664, height: 600 });
  layMenu($, 'project-menu', rect(10, 60, 1200, 200));
  assert.equal(view.siteBounds().width, 0);
  $('project-menu').hidden = true;
  view.siteMakeRoom(false);
  assert.deepEqual(calls.at(-1), ['siteBounds', { x: 80, y: 56, width: 1000, height: 600 }]);
});

test('Windows: the menu is cut out of the view, whose bounds stay; a resize cuts it again', () => {
  const { $, calls, view, resized, relayout } = dom({ userAgent: WINDOWS });
  view.siteMakeRoom(true);
  assert.deepEqual(calls, [], 'nothing without a site page');
  view.showSite('compte');
  calls.length = 0;
  layMenu($, 'gauge-menu', rect(900, 60, 240, 300));
  view.siteMakeRoom(true);
  assert.deepEqual(calls, [['siteClip', { x: 820, y: 4, width: 240, height: 300 }]]);
  assert.deepEqual(view.siteBounds(), { x: 80, y: 56, width: 1000, height: 600 }, 'the bounds do not change');

  calls.length = 0;
  resized();
  assert.deepEqual(calls, [
    ['siteBounds', { x: 80, y: 56, width: 1000, height: 600 }],
    ['siteClip', { x: 820, y: 4, width: 240, height: 300 }],
  ]);
  $('gauge-menu').hidden = true;
  calls.length = 0;
  view.siteMakeRoom(false);
  relayout();
  assert.deepEqual(calls, [['siteClip', null], ['siteBounds', { x: 80, y: 56, width: 1000, height: 600 }]]);
});

test('Linux: the view steps aside under a menu and comes back on the page it was left on', () => {
  const { $, calls, view } = dom({ userAgent: LINUX });
  view.siteMakeRoom(true);
  assert.deepEqual(calls, []);
  view.showSite('projet');
  calls.length = 0;
  layMenu($, 'account-menu', rect(900, 60, 240, 300));
  view.siteMakeRoom(true);
  assert.equal($('site-loading').hidden, true);
  $('account-menu').hidden = true;
  view.siteMakeRoom(false);
  assert.equal($('site-loading').hidden, false);
  assert.deepEqual(calls, [['siteHide'], ['siteShow', null, { x: 80, y: 56, width: 1000, height: 600 }]]);
});

test('keeping the place: the frame observer and "window:relayout" only while a site page shows', () => {
  const { calls, view, resized, relayout } = dom();
  resized();
  relayout();
  assert.deepEqual(calls, []);
  view.showSite('compte');
  calls.length = 0;
  resized();
  relayout();
  assert.deepEqual(calls.map((c) => c[0]), ['siteBounds', 'siteBounds']);
});

const signedIn = { connected: true, reason: 'connecté', online: true, device: 'd', profile: { name: 'Zoé' }, admin: false };

async function startPage(options = {}) {
  const page = loadPage({
    reply: (cmd) => Promise.resolve(cmd === 'session_refresh' ? signedIn : null),
    ...options,
  });
  await settle(10);
  return { ...page, $: (id) => page.document.getElementById(id) };
}

test('the browser could not open an address: a dialog to copy it, one at a time', async () => {
  const page = await startPage();
  const { $, emit, window } = page;
  emit('browser:failed', { step: 'site.external' });
  assert.equal($('browser-dialog').open, false, 'no address, no dialog');
  assert.equal($('browser-title').textContent, 'Ouvrez ce lien');
  assert.equal($('browser-close').getAttribute('aria-label'), 'Fermer');

  let selected = 0;
  $('browser-link').select = () => {
    selected += 1;
  };
  emit('browser:failed', { url: 'https://a.example/<b>', step: 'site.external' });
  assert.equal($('browser-dialog').open, true);
  assert.equal($('browser-link').value, 'https://a.example/<b>');
  assert.equal(selected, 1);
  emit('browser:failed', { url: 'https://b.example/', step: 'site.popup' });
  assert.equal($('browser-link').value, 'https://b.example/', 'the address is replaced');
  assert.equal(page.document.querySelectorAll('dialog[open]').length, 1);

  // No clipboard and no copy command: the address stays selected for a manual copy.
  $('browser-copy').click();
  await settle();
  assert.equal(selected, 3);
  assert.equal($('browser-copy').getAttribute('aria-label'), 'Copier');
  assert.equal($('browser-copy').title, 'Copier');

  const copied = [];
  Object.defineProperty(window.navigator, 'clipboard', {
    value: { writeText: async (text) => copied.push(text) },
    configurable: true,
  });
  $('browser-copy').click();
  await settle();
  assert.deepEqual(copied, ['https://b.example/']);
  assert.equal($('browser-copy').getAttribute('aria-label'), 'Lien copié');
  emit('browser:failed', { url: 'https://c.example/', step: 'site.popup' });
  assert.equal($('browser-copy').getAttribute('aria-label'), 'Copier', 'a new address is not copied yet');

  $('browser-close').click();
  assert.equal($('browser-dialog').open, false);
});

test('the dialog puts the site view aside while it is open', async () => {
  const page = await startPage();
  const { $, emit, calls, clock } = page;
  page.window.location.hash = '#compte';
  clock.advance(0);
  await settle();
  assert.ok(calls.some((c) => c.cmd === 'site_show' && c.args.path === '/dashboard/reglages'));
  calls.length = 0;
  emit('browser:failed', { url: 'https://a.example/', step: 'site.external' });
  $('browser-close').click();
  clock.advance(0);
  assert.deepEqual(
    calls.map((c) => [c.cmd, c.args?.path]),
    [
      ['site_hide', undefined],
      ['site_show', null],
    ],
  );
});

test('a finished site download shows its passing message at the top', async () => {
  const page = await startPage();
  const { $, emit, clock } = page;
  page.window.location.hash = '#compte';
  clock.advance(0);
  emit('site:download', { ok: true, name: 'Clip 1.mp4' });
  assert.equal($('toast').textContent, 'Clip enregistré.');
  assert.equal($('toast').classList.contains('toast-top'), true);
  emit('site:download', { ok: false, name: null });
  assert.equal($('toast').textContent, "Le clip n'a pas pu être enregistré. Réessayez.");
});

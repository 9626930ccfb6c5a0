// Navigation: what each hash shows, the router's calls to the site view and the screens, the editor's
// origin and the back-link history rule, side bar / tab bar / top bar content, bar menus, the project
// selector's move across 640 px, and the assistant-connection dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { communityEntries, placeOf, replacementOf, screenOf } from '../../renderer/src/app/nav-routes.js';
import { assistantAddress } from '../../renderer/src/app/nav-assistant.js';
import { LINUX_AGENT, navPage, settle } from './nav_env.mjs';

const enc = encodeURIComponent;

test('the screen of each hash', () => {
  const cases = [
    ['', { view: 'creer', sitePage: null }],
    ['videos', { view: 'videos', sitePage: null }],
    ['reglages', { view: 'reglages', sitePage: null }],
    ['nimporte', { view: 'creer', sitePage: null }],
    ['edit', { view: 'creer', sitePage: null }],
    ['edit/p1', { view: 'creer', sitePage: null }],
    ['edit/p1/3/4', { view: 'creer', sitePage: null }],
    ['edit/p1/x', { view: 'creer', sitePage: null }],
    ['edit/%E0%A4%A/1', { view: 'creer', sitePage: null }],
    ['projet', { view: 'videos', sitePage: 'projet' }],
    ['trier', { view: 'videos', sitePage: 'trier' }],
    ['dorvane', { view: 'dorvane', sitePage: 'dorvane' }],
    ['compte', { view: 'reglages', sitePage: 'compte' }],
    ['site/%2Fdashboard%2Fvideos%2Fx%3FjobId%3D1', { view: 'videos', sitePage: '/dashboard/videos/x?jobId=1' }],
    [`site/${enc('/dashboard/dorvane/gains')}`, { view: 'videos', sitePage: '/dashboard/dorvane/gains' }],
    [`site/${enc('/dashboard/a b')}`, { view: 'creer', sitePage: null }],
    [`site/${enc('/admin/x')}`, { view: 'creer', sitePage: null }],
    [`site/${enc('/dashboard/')}`, { view: 'creer', sitePage: null }],
    [`site/${enc('/dashboard/x?a=<b>')}`, { view: 'creer', sitePage: null }],
    [`site/${enc(`/dashboard/${'a'.repeat(200)}`)}`, { view: 'videos', sitePage: `/dashboard/${'a'.repeat(200)}` }],
    [`site/${enc(`/dashboard/${'a'.repeat(201)}`)}`, { view: 'creer', sitePage: null }],
    ['site/%E0%A4%A', { view: 'creer', sitePage: null }],
    ['site/', { view: 'creer', sitePage: null }],
  ];
  for (const [hash, want] of cases) {
    const got = screenOf(hash);
    assert.deepEqual({ view: got.view, sitePage: got.sitePage }, want, hash);
  }
  assert.deepEqual(screenOf('edit/p%201/3').edit, { projectId: 'p 1', clipIndex: 3 });

  assert.equal(replacementOf('clip/p1/3'), '#edit/p1/3');
  assert.equal(replacementOf('live'), '#creer');
  for (const hash of ['clip/p1', 'clip/p1/x', 'clip/a/b/1', 'edit/p1/3', 'creer']) assert.equal(replacementOf(hash), null, hash);
});

test('the side bar place of each screen', () => {
  const cases = [
    ['dorvane', '#videos', 'dorvane'],
    [`site/${enc('/dashboard/dorvane/campagnes/12')}`, '#videos', 'dorvane'],
    [`site/${enc('/dashboard/dorvanex')}`, '#videos', 'videos'],
    ['calendrier', '#videos', 'calendar'],
    ['projet', '#videos', 'project'],
    ['nouveau', '#videos', 'project'],
    ['compte', '#videos', null],
    ['trier', '#videos', 'videos'],
    ['reglages', '#videos', null],
    ['edit/p/1', '#creer', 'creer'],
    ['edit/p/1', '#reglages', 'videos'],
    ['videos', '#creer', 'videos'],
    ['', '#creer', 'creer'],
  ];
  for (const [hash, origin, want] of cases) assert.equal(placeOf(screenOf(hash), origin), want, `${hash} from ${origin}`);

  const current = (brand, path) =>
    communityEntries({ brand, path })
      .filter((e) => e.current)
      .map((e) => e.key);
  assert.deepEqual(communityEntries({ brand: false, path: null }).map((e) => e.key), ['discover', 'dashboard']);
  assert.deepEqual(current(true, '/dashboard/dorvane'), ['dashboard']);
  assert.deepEqual(current(true, '/dashboard/dorvane/soumissions/4'), ['dashboard']);
  assert.deepEqual(current(true, '/dashboard/dorvane/createurs'), ['campaigns']);
  assert.deepEqual(current(true, '/dashboard/dorvane/decouvrir'), ['discover']);
  assert.deepEqual(current(true, '/dashboard/dorvane/autre'), []);
  assert.equal(communityEntries({ brand: true })[0].href, '#site/%2Fdashboard%2Fdorvane%2Fdecouvrir');
});

test('routing: shorthand hashes, site pages, views, tools and the screens drawn', async () => {
  const page = navPage({ hash: '#clip/p1/3' });
  const { window, $, names, shown, drawn, go, calls } = page;
  const entries = window.history.length;
  page.signIn();
  assert.equal(window.location.hash, '#edit/p1/3', 'replaced in place');
  assert.equal(window.history.length, entries, 'no new history entry');
  assert.deepEqual(shown(), ['edit']);
  assert.equal($('bar-filters').innerHTML, '', 'no tools on the editor');

  await go('#live');
  assert.equal(window.location.hash, '#creer');
  assert.deepEqual(shown(), ['creer']);
  assert.ok(drawn.includes('composer'));
  assert.equal($('bar-filters').querySelectorAll('.tool-place').length, 2, "Create's tools: the two top places");
  assert.equal($('bar-filters').querySelector('[data-filter]'), null);

  calls.length = 0;
  await go('#site/%2Fdashboard%2Fvideos%2Fx%3FjobId%3D1');
  assert.deepEqual(shown(), [], 'every view hidden under a site page');
  assert.equal($('views').hidden, true);
  assert.equal($('site-frame').hidden, false);
  assert.deepEqual(calls.find((c) => c.name === 'siteShow').args[0], '/dashboard/videos/x?jobId=1');
  assert.equal($('bar-filters').querySelectorAll('[data-filter]').length, 2, "My clips' tools");
  assert.ok($('bar-filters').querySelector('.tool-sort.is-accent'));
  assert.equal($('bar-filters-m').innerHTML, $('bar-filters').innerHTML, 'the same tools on the phone row');

  calls.length = 0;
  await go('#videos');
  await go('#creer');
  assert.deepEqual(names().filter((n) => n.startsWith('site')), ['siteHide'], 'leaving the site page hides it once');
  await go('#trier');
  assert.ok($('bar-filters').querySelector('.tool-sort.is-current'), 'the sort link is filled on its own screen');
  assert.equal($('bar-filters').querySelector('.tool-sort.is-accent'), null);
});

test('a malformed hash shows Create instead of failing', async () => {
  for (const hash of ['#site/%E0%A4%A', '#edit/%E0%A4%A/1', '#site/%']) {
    const page = navPage({ hash });
    assert.doesNotThrow(() => page.signIn(), hash);
    assert.deepEqual(page.shown(), ['creer'], hash);
    assert.equal(page.calls.some((c) => c.name === 'siteShow'), false, hash);
  }
});

test('settings: the version, the filled account button; nothing routes before sign-in', async () => {
  const page = navPage();
  const { $, go, shown, drawn } = page;
  await go('#reglages');
  assert.deepEqual(drawn, [], 'signed out: the hash changes nothing');
  page.signIn();
  assert.deepEqual(shown(), ['reglages']);
  assert.equal($('app-version').textContent, 'Version 0.5.168');
  assert.equal($('account-button').classList.contains('is-filled'), true);
  await go('#compte');
  assert.equal($('account-button').classList.contains('is-filled'), true, 'the account page lights the settings');
  await go('#videos');
  assert.equal($('account-button').classList.contains('is-filled'), false);

  const unknown = navPage({ info: null, hash: '#reglages' });
  unknown.signIn();
  assert.equal(unknown.$('app-version').textContent, '');
});

test("the editor's origin and the back link's history rule", async () => {
  const page = navPage({ hash: '#videos' });
  const { window, document, shell, go } = page;
  page.signIn();
  await go('#edit/p/1');
  assert.equal(shell.nav.editorOrigin(), '#videos');
  await go('#creer');
  await go('#edit/p/1');
  await go('#edit/p/2');
  assert.equal(shell.nav.editorOrigin(), '#creer', 'moving between clips keeps the origin');
  assert.equal(shell.nav.place(), 'creer');
  await go('#reglages');
  await go('#edit/p/3');
  assert.equal(shell.nav.editorOrigin(), '#reglages');

  let backs = 0;
  window.history.back = () => {
    backs += 1;
  };
  document.body.insertAdjacentHTML('beforeend', `${shell.nav.backButton('#reglages')}${shell.nav.backButton('#videos')}`);
  const [toPrevious, toOther] = document.querySelectorAll('a[data-back]');
  const click = (link, init = {}) => {
    const event = new window.MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    link.dispatchEvent(event);
    return event.defaultPrevented;
  };
  assert.equal(click(toPrevious, { ctrlKey: true }), false, 'a Ctrl-click is left to the browser');
  assert.equal(backs, 0);
  assert.equal(click(toOther), false, 'another target: the link goes there');
  assert.equal(backs, 0);
  assert.equal(click(toPrevious), true, 'the previous page: back in the history');
  assert.equal(backs, 1);

  // A first page has no previous page to go back to.
  const fresh = navPage({ hash: '#videos' });
  fresh.signIn();
  fresh.document.body.insertAdjacentHTML('beforeend', fresh.shell.nav.backButton('#videos'));
  const link = fresh.document.querySelector('a[data-back]');
  const event = new fresh.window.MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
  link.dispatchEvent(event);
  assert.equal(event.defaultPrevented, false);
});

test('page trail: back link to the parent, escaped crumbs, separators', () => {
  const { document, shell } = navPage();
  const row = document.createElement('div');
  row.innerHTML = shell.nav.pageTrail(
    [
      { href: '#videos', label: 'Mes vidéos' },
      { href: '#site/%2Fdashboard%2Fvideos%2Fp', label: '<img src=x onerror=alert(1)>' },
    ],
    'Clip <2>',
    '<span id="extra"></span>',
  );
  assert.equal(row.querySelector('.chrome-back').getAttribute('href'), '#site/%2Fdashboard%2Fvideos%2Fp');
  assert.equal(row.querySelector('.chrome-back').getAttribute('aria-label'), 'Retour');
  assert.equal(row.querySelector('.chrome-trail').getAttribute('aria-label'), "Fil d'Ariane");
  assert.equal(row.querySelector('img'), null);
  assert.equal(row.querySelectorAll('.chrome-crumb')[1].textContent, '<img src=x onerror=alert(1)>');
  assert.equal(row.querySelectorAll('.trail-sep').length, 2, 'each crumb is followed by › before a current page');
  assert.equal(row.querySelector('.chrome-crumb-current').textContent, 'Clip <2>');
  assert.ok(row.querySelector('#extra'));

  row.innerHTML = shell.nav.pageTrail([{ href: '#videos', label: 'Mes vidéos' }], '');
  assert.equal(row.querySelectorAll('.trail-sep').length, 0, 'no › after the last crumb without a current page');
  assert.equal(row.querySelector('.chrome-crumb-current'), null);
  row.innerHTML = shell.nav.pageTrail([], 'Seul');
  assert.equal(row.querySelector('.chrome-back').getAttribute('href'), '#creer');
});

test('side bar, tab bar and top bar places follow the workspace and the place', async () => {
  const page = navPage({ userAgent: LINUX_AGENT, hash: '#calendrier' });
  const { $, shell, go } = page;
  page.signIn();
  const hrefs = (el, sel = 'a') => [...el.querySelectorAll(sel)].map((a) => a.getAttribute('href'));
  assert.deepEqual(hrefs($('side-nav')), ['#calendrier'], 'no workspace: no project, no community');
  assert.deepEqual(hrefs($('tabbar')), ['#creer', '#videos', '#calendrier']);
  assert.equal($('side-nav').querySelector('[aria-current="page"]').getAttribute('href'), '#calendrier');
  assert.deepEqual(hrefs($('bar-places')), ['#calendrier'], 'Linux, site page shown: the side places in the bar');

  shell.workspace.data = { currentId: 'p1', dorvane: true, brand: false };
  await go('#dorvane');
  assert.deepEqual(hrefs($('side-nav')), ['#calendrier', '#projet', '#site/%2Fdashboard%2Fdorvane%2Fdecouvrir', '#dorvane']);
  const toggle = $('side-nav').querySelector('[data-community-toggle]');
  assert.equal(toggle.getAttribute('aria-expanded'), 'true', 'the section unfolds on its own place');
  assert.equal($('side-nav').querySelector('[aria-current="page"]').getAttribute('href'), '#dorvane');
  toggle.click();
  assert.deepEqual(hrefs($('side-nav')), ['#calendrier', '#projet'], 'folded');

  shell.workspace.data.brand = true;
  await go('#videos');
  assert.deepEqual(hrefs($('bar-places')), [], 'no site page: no places in the bar');
  $('side-nav').querySelector('[data-community-toggle]').click();
  assert.equal(hrefs($('side-nav')).at(-1), '#site/%2Fdashboard%2Fdorvane%2Fcampagnes', 'campaigns for a brand');
  assert.equal($('tabbar').querySelector('[aria-current="page"]').getAttribute('href'), '#videos');

  // The community tab opens its sheet; a press outside, Escape or an entry closes it.
  const sheet = () => $('tabbar').querySelector('.tab-sheet');
  const openSheet = () => $('tabbar').querySelector('[data-community-sheet]').click();
  openSheet();
  assert.equal(sheet().hidden, false);
  assert.equal(sheet().querySelectorAll('a').length, 3);
  sheet().dispatchEvent(new page.window.Event('pointerdown', { bubbles: true }));
  assert.equal(sheet().hidden, false, 'a press inside keeps it');
  $('views').dispatchEvent(new page.window.Event('pointerdown', { bubbles: true }));
  assert.equal(sheet().hidden, true);
  openSheet();
  page.document.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal(sheet().hidden, true);
  openSheet();
  sheet().querySelector('a').click();
  assert.equal(sheet().hidden, true);

  const windows = navPage({ hash: '#calendrier' });
  windows.signIn();
  assert.equal(windows.$('bar-places').innerHTML, '', 'elsewhere than Linux the bar keeps no places');
});

test('filters: all and running set the filter and redraw My clips', async () => {
  const page = navPage({ hash: '#videos' });
  const { $, state, drawn, go } = page;
  page.signIn();
  drawn.length = 0;
  $('bar-filters').querySelector('[data-filter="running"]').click();
  assert.equal(state.filter, 'running');
  assert.deepEqual(drawn, ['library']);
  assert.equal($('bar-filters').querySelector('[data-filter="running"]').getAttribute('aria-current'), 'true');
  $('bar-filters').querySelector('[data-filter="all"]').click();
  assert.equal(state.filter, null);

  await go('#trier');
  drawn.length = 0;
  $('bar-filters').querySelector('[data-filter="running"]').click();
  assert.equal(state.filter, 'running');
  assert.deepEqual(drawn, [], 'elsewhere the link leads to My clips, which draws itself');
});

test('the project selector moves across 640 px', () => {
  const page = navPage({ wide: 700 });
  const { $, resize } = page;
  assert.equal($('project-box').parentElement, $('side-project'), 'in the rail at 700 px');
  resize(600);
  assert.equal($('project-box').previousElementSibling, $('bar-logo'), 'after the logo at 600 px');
  resize(1300);
  assert.equal($('project-box').parentElement, $('side-project'));
});

test('bar menus: one open at a time, outside press, Escape, and room made over a site page', async () => {
  const page = navPage({ userAgent: LINUX_AGENT, hash: '#projet' });
  const { window, document, $, names, calls, shell } = page;
  page.signIn();
  // The workspace panel draws these; here they stand for it.
  $('project-box').innerHTML = '<button id="project-button" type="button">P</button><div id="project-menu" hidden></div>';
  $('gauge-box').innerHTML = '<button id="gauge-button" type="button">G</button><div id="gauge-menu" hidden></div>';
  calls.length = 0;

  $('project-button').click();
  assert.equal($('project-menu').hidden, false);
  assert.equal($('project-button').getAttribute('aria-expanded'), 'true');
  assert.deepEqual(names(), ['siteHide'], 'on Linux the site view steps aside');
  $('gauge-button').click();
  assert.equal($('project-menu').hidden, true);
  assert.equal($('gauge-menu').hidden, false);
  $('account-button').click();
  assert.equal($('gauge-menu').hidden, true, 'the account menu closes the bar menus');
  assert.equal($('account-menu').hidden, false);
  $('project-button').click();
  assert.equal($('account-menu').hidden, true, 'a bar menu closes the account menu');
  assert.equal(names().includes('siteShow'), false, 'the view stays aside while some menu is open');

  $('project-button').click();
  assert.equal($('project-menu').hidden, true, 'the open one closes');
  assert.equal(names().at(-1), 'siteShow');

  $('gauge-button').click();
  $('gauge-menu').dispatchEvent(new window.Event('pointerdown', { bubbles: true }));
  assert.equal($('gauge-menu').hidden, false);
  $('views').dispatchEvent(new window.Event('pointerdown', { bubbles: true }));
  assert.equal($('gauge-menu').hidden, true);

  $('gauge-button').click();
  document.body.focus();
  document.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal($('gauge-menu').hidden, true);
  assert.equal(document.activeElement, $('gauge-button'));

  $('project-button').click();
  window.dispatchEvent(new window.Event('blur'));
  assert.equal($('project-menu').hidden, true, 'focus lost to the site view closes the menus');
  assert.equal(shell.nav.anyMenuOpen(), false);
});

test('assistant dialog: address, copy, fallback when the clipboard refuses, more', async () => {
  assert.equal(assistantAddress({ site: 'https://svc.example/' }), 'https://svc.example/api/mcp');
  assert.equal(assistantAddress(null), 'https://trovalex.com/api/mcp');
  assert.equal(assistantAddress({ site: '' }), 'https://trovalex.com/api/mcp');

  const page = navPage({ userAgent: LINUX_AGENT, hash: '#compte' });
  const { window, document, $, clock, names, calls } = page;
  page.signIn();
  const copied = [];
  Object.defineProperty(window.navigator, 'clipboard', {
    value: { writeText: async (text) => copied.push(text) },
    configurable: true,
  });
  calls.length = 0;
  $('mcp-open').click();
  assert.equal($('mcp-dialog').open, true);
  assert.equal($('mcp-url').value, 'https://svc.example/api/mcp');
  assert.deepEqual(names(), ['siteHide'], 'the site view steps aside under the dialog');
  assert.equal($('mcp-copy').getAttribute('aria-label'), 'Copier la phrase');

  $('mcp-copy').click();
  await settle();
  assert.deepEqual(copied, ['https://svc.example/api/mcp']);
  assert.equal($('mcp-copy').getAttribute('aria-label'), 'Copié');
  assert.ok($('mcp-copy').innerHTML.includes('M20 6 9 17'), 'a check');
  clock.advance(1999);
  assert.equal($('mcp-copy').getAttribute('aria-label'), 'Copié');
  clock.advance(1);
  assert.equal($('mcp-copy').getAttribute('aria-label'), 'Copier la phrase');

  Object.defineProperty(window.navigator, 'clipboard', {
    value: { writeText: async () => Promise.reject(new Error('refusé')) },
    configurable: true,
  });
  let selected = false;
  $('mcp-url').select = () => {
    selected = true;
  };
  $('mcp-copy').click();
  await settle();
  assert.equal(selected, true, 'the address stays selected for a manual copy');
  assert.equal(document.activeElement, $('mcp-url'));
  assert.equal($('mcp-copy').getAttribute('aria-label'), 'Copier la phrase');

  // A click inside the content keeps the dialog; a click on the backdrop (the dialog itself) closes it.
  $('mcp-url').click();
  assert.equal($('mcp-dialog').open, true);
  $('mcp-dialog').click();
  assert.equal($('mcp-dialog').open, false);
  clock.advance(0);
  assert.equal(names().at(-1), 'siteShow', 'the site view comes back');

  $('mcp-open').click();
  calls.length = 0;
  $('mcp-more').click();
  clock.advance(0);
  assert.equal($('mcp-dialog').open, false);
  assert.deepEqual(calls.find((c) => c.name === 'openSiteBrowser').args, ['/dashboard/reglages/assistants']);
});

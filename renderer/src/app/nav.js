// Navigation: the router that shows the screen of the address's hash, and the furniture that leads to the
// screens (side bar, tab bar and its community sheet, top bar places and tools, the bar menus, back links
// and page trails, the assistant-connection dialog).
import { chrome } from '../core/chrome.js';
import { isView, placeOf, replacementOf, screenOf } from './nav-routes.js';
import { createNavMarkup } from './nav-bars.js';
import { wireAssistantDialog } from './nav-assistant.js';

// The bar's menus of the online workspace: the menu, the button that opens it, the box that holds both.
const BAR_MENUS = [
  { menu: 'project-menu', button: 'project-button', box: 'project-box' },
  { menu: 'gauge-menu', button: 'gauge-button', box: 'gauge-box' },
];
const NOT_A_PHONE = '(min-width: 640px)';

export function installNav(shell, win = globalThis.window) {
  const { $, state, t, icon, escapeHtml } = shell;
  const doc = win.document;
  const markup = createNavMarkup({ t, icon, escapeHtml });
  // On Linux the side places also show as icons in the top bar while a site page is shown.
  const onLinux = String(win.navigator.userAgent || '').includes('Linux');

  const nav = {
    pagesSeen: 0,
    lastHash: null,
    previousHash: null,
    editOrigin: '#videos',
    place: 'creer',
    screen: { view: 'creer', sitePage: null, edit: null },
    communityOpen: false,
    sheetOpen: false,
  };

  const currentHash = () => win.location.hash.replace(/^#/, '');
  const isOpen = (id) => {
    const el = $(id);
    return Boolean(el) && !el.hidden;
  };

  // ---- Furniture -------------------------------------------------------------------------------------

  // Side bar, tab bar and the top bar's place icons, from the navigation state and the workspace.
  function drawNav() {
    const view = {
      workspace: shell.workspace.data,
      place: nav.place,
      sitePage: nav.screen.sitePage,
      communityOpen: nav.communityOpen,
      sheetOpen: nav.sheetOpen,
    };
    $('side-nav').innerHTML = markup.side(view);
    $('tabbar').innerHTML = markup.tabs(view);
    $('bar-places').innerHTML = onLinux && shell.site.page ? markup.places(view) : '';
  }

  // The top bar's tools for the screen shown: Create's on "creer", My clips' on "videos" and its site pages.
  function drawTools() {
    const { view, sitePage } = nav.screen;
    const kind = view === 'creer' || view === 'videos' ? view : null;
    const html = markup.tools({
      kind,
      place: nav.place,
      filter: state.filter,
      onVideos: view === 'videos' && !sitePage,
      sitePage,
    });
    $('bar-filters').innerHTML = html;
    $('bar-filters-m').innerHTML = html;
    fitTools();
  }

  // The tools keep their whole labels: when they do not fit in the bar's row beside its end (an update on
  // offer, the credits, long words), they take a row of their own below it.
  function fitTools() {
    const bar = doc.querySelector('header.bar');
    const filters = $('bar-filters');
    if (!bar || !filters) return;
    bar.classList.remove('is-stacked');
    if (!filters.childElementCount || !filters.getClientRects().length) return;
    const short = filters.scrollWidth > filters.clientWidth + 1 || bar.scrollWidth > bar.clientWidth + 1;
    bar.classList.toggle('is-stacked', short);
  }
  const bar = doc.querySelector('header.bar');
  if (bar && typeof win.ResizeObserver === 'function') {
    // The bar's width follows the window; its end's width follows the update on offer and the credits.
    const observer = new win.ResizeObserver(() => fitTools());
    observer.observe(bar);
    for (const el of bar.querySelectorAll('.bar-end, .project-box')) observer.observe(el);
  }
  doc.fonts?.ready?.then(fitTools, () => {});

  function closeSheet() {
    if (!nav.sheetOpen) return;
    nav.sheetOpen = false;
    const sheet = $('tabbar').querySelector('.tab-sheet');
    if (sheet) sheet.hidden = true;
    const tab = $('tabbar').querySelector('[data-community-sheet]');
    if (tab) tab.setAttribute('aria-expanded', 'false');
  }

  // ---- Bar menus -------------------------------------------------------------------------------------

  // Whether any menu of the bar (account menu included) is open: the site view keeps out of its way.
  const anyMenuOpen = () => isOpen('account-menu') || BAR_MENUS.some((m) => isOpen(m.menu));

  function setBarMenu(entry, open) {
    $(entry.menu).hidden = !open;
    const button = $(entry.button);
    if (button) button.setAttribute('aria-expanded', String(open));
  }

  // Opens a bar menu (closing the account menu and the other one), or closes it when it is open.
  function toggleBarMenu(menuId) {
    const entry = BAR_MENUS.find((m) => m.menu === menuId);
    if (!entry || !$(menuId)) return;
    const opening = $(menuId).hidden;
    for (const other of BAR_MENUS) if ($(other.menu)) setBarMenu(other, other === entry && opening);
    if (opening) shell.session.closeMenu();
    shell.bar?.endRename?.();
    shell.siteMakeRoom(opening);
  }

  // Closes the open bar menu; answers whether one was open.
  function closeBarMenus() {
    let closed = false;
    for (const entry of BAR_MENUS) {
      if (!isOpen(entry.menu)) continue;
      setBarMenu(entry, false);
      closed = true;
    }
    if (closed) shell.bar?.endRename?.();
    if (closed && !anyMenuOpen()) shell.siteMakeRoom(false);
    return closed;
  }

  // ---- Router ----------------------------------------------------------------------------------------

  function drawScreen({ view, edit }) {
    if (view === 'edit') shell.editor?.open?.(edit.projectId, edit.clipIndex);
    else shell.editor?.close?.();
    if (view === 'creer') {
      shell.composer?.renderComposer?.();
      shell.live?.render?.();
    } else if (view === 'videos') {
      shell.videos?.renderLibrary?.();
    } else if (view === 'reglages') {
      const version = state.info && state.info.version;
      $('app-version').textContent = version ? t('desktop:settings.version', { version }) : '';
      shell.composer?.renderDownloadTool?.();
    }
  }

  // Shows the screen of the current hash.
  function route() {
    const hash = currentHash();
    const replacement = replacementOf(hash);
    if (replacement) {
      win.history.replaceState(win.history.state, '', replacement);
      route();
      return;
    }
    if (hash !== nav.lastHash) {
      const fromEditor = typeof nav.lastHash === 'string' && nav.lastHash.startsWith('edit/');
      if (hash.startsWith('edit/') && !fromEditor) nav.editOrigin = isView(nav.lastHash) ? `#${nav.lastHash}` : '#videos';
      nav.previousHash = nav.lastHash;
      nav.lastHash = hash;
      nav.pagesSeen += 1;
    }

    const screen = screenOf(hash);
    nav.screen = screen;
    for (const section of $('views').querySelectorAll('.view')) {
      section.hidden = Boolean(screen.sitePage) || section.dataset.view !== screen.view;
    }
    shell.showSite(screen.sitePage);

    nav.place = placeOf(screen, nav.editOrigin);
    nav.sheetOpen = false;
    if (nav.place === 'dorvane') nav.communityOpen = true;
    drawNav();

    $('account-button').classList.toggle('is-filled', screen.view === 'reglages');
    shell.session.closeMenu();
    closeBarMenus();
    shell.bar?.renderBar?.();
    shell.bar?.loadWorkspace?.();
    drawTools();
    drawScreen(screen);

    $('views').scrollTop = 0;
    if (doc.scrollingElement) doc.scrollingElement.scrollTop = 0;
  }

  // ---- Back links and page trails ---------------------------------------------------------------------

  function backButton(fallback) {
    const label = escapeHtml(t('common:back'));
    return (
      `<a href="${escapeHtml(fallback)}" class="${chrome.BACK}" aria-label="${label}" title="${label}" data-back>` +
      `${icon('back', 'size-5 rtl-flip')}</a>`
    );
  }

  // A detail page's navigation row: back link to the parent, breadcrumb, the page's own name, extra markup.
  function pageTrail(trail, current, extra = '') {
    const links = Array.isArray(trail) ? trail : [];
    const parent = links.length ? links[links.length - 1].href : '#creer';
    const hasCurrent = Boolean(current);
    const crumbs = links
      .map(({ href, label }, i) => {
        const separator = i < links.length - 1 || hasCurrent ? '<span class="trail-sep" aria-hidden="true">›</span>' : '';
        return (
          `<span class="trail-step"><a href="${escapeHtml(href)}" class="${chrome.CRUMB}">${escapeHtml(label)}</a>` +
          `${separator}</span>`
        );
      })
      .join('');
    return (
      `<div class="${chrome.TRAIL_ROW}">${backButton(parent)}` +
      `<nav class="${chrome.TRAIL}" aria-label="${escapeHtml(t('common:breadcrumb'))}">${crumbs}</nav>` +
      (hasCurrent ? `<span class="${chrome.CRUMB_CURRENT}" aria-current="page">${escapeHtml(current)}</span>` : '') +
      `${extra}</div>`
    );
  }

  // A plain left click on a back link goes back in the history when the previous page is its target.
  function onBackClick(event, link) {
    if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
    const target = link.getAttribute('href');
    if (nav.pagesSeen > 1 && nav.previousHash !== null && `#${nav.previousHash}` === target) {
      event.preventDefault();
      win.history.back();
    }
  }

  // ---- Events -----------------------------------------------------------------------------------------

  function chooseFilter(event, link) {
    state.filter = link.dataset.filter === 'running' ? 'running' : null;
    if (currentHash() === 'videos') {
      event.preventDefault();
      drawTools();
      shell.videos?.renderLibrary?.();
    }
  }

  // The element an event happened on (a text node's parent for a text node).
  const elementOf = (target) => {
    if (target instanceof win.Element) return target;
    return target instanceof win.Node ? target.parentElement : null;
  };

  doc.addEventListener('click', (event) => {
    const el = elementOf(event.target);
    if (!el) return;
    const back = el.closest('a[data-back]');
    if (back) return onBackClick(event, back);
    const filter = el.closest('a[data-filter]');
    if (filter) return chooseFilter(event, filter);
    if (el.closest('[data-community-toggle]')) {
      nav.communityOpen = !nav.communityOpen;
      return drawNav();
    }
    if (el.closest('[data-community-sheet]')) {
      nav.sheetOpen = !nav.sheetOpen;
      return drawNav();
    }
    if (el.closest('.tab-sheet a')) return closeSheet();
    const barButton = BAR_MENUS.find((m) => el.closest(`#${m.button}`));
    if (barButton) toggleBarMenu(barButton.menu);
    return undefined;
  });

  doc.addEventListener('pointerdown', (event) => {
    const el = elementOf(event.target);
    const inside = (selector) => Boolean(el && el.closest(selector));
    if (nav.sheetOpen && !inside('.tab-community')) closeSheet();
    if (BAR_MENUS.some((m) => isOpen(m.menu)) && !BAR_MENUS.some((m) => inside(`#${m.box}`))) closeBarMenus();
  });

  doc.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    if (nav.sheetOpen) {
      closeSheet();
      return;
    }
    const open = BAR_MENUS.find((m) => isOpen(m.menu));
    if (open) {
      closeBarMenus();
      const button = $(open.button);
      if (button) button.focus();
    }
  });

  // The project selector sits in the side bar from 640 px, after the logo in the top bar below.
  function placeProjectBox() {
    const box = $('project-box');
    const side = $('side-project');
    const wide = win.matchMedia ? win.matchMedia(NOT_A_PHONE).matches : win.innerWidth >= 640;
    if (wide && box.parentElement !== side) side.append(box);
    else if (!wide && box.parentElement === side) $('bar-logo').after(box);
  }
  win.addEventListener('resize', placeProjectBox);
  placeProjectBox();

  // The page routes only once signed in; the first route runs among the steps after sign-in.
  win.addEventListener('hashchange', () => {
    if (state.session && state.session.connected) route();
  });
  // The workspace is reloaded each time the window gains the focus (at most once every 5 s).
  win.addEventListener('focus', () => shell.bar?.loadWorkspace?.());

  wireAssistantDialog({ $, host: shell.host, state, t, icon, log: shell.log, siteAside: shell.siteAside, win });

  shell.nav = {
    route,
    pageTrail,
    backButton,
    closeBarMenus,
    toggleBarMenu,
    anyMenuOpen,
    drawNav,
    drawTools,
    editorOrigin: () => nav.editOrigin,
    place: () => nav.place,
    screen: () => nav.screen,
  };
  shell.afterSignInSteps.push(route);
  return shell.nav;
}

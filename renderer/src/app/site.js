// The page side of the site view: which site page is shown over the frame under the bar, where the view
// goes, how it makes room for the bar's menus and steps aside under dialogs, and the messages that come
// from it (an address the browser could not open, a finished download).
import { icon } from './icons.js';

// Site pages by name, and their paths on the site.
export const SITE_PAGES = {
  compte: '/dashboard/reglages',
  projet: '/dashboard/videos/projet',
  nouveau: '/dashboard/projets/nouveau',
  dorvane: '/dashboard/dorvane',
  bibliotheque: '/dashboard/videos',
  calendrier: '/dashboard/videos/calendrier',
  trier: '/dashboard/videos/trier',
};

// The bar's menus, in the order they are looked at.
const BAR_MENUS = ['account-menu', 'project-menu', 'gauge-menu'];
// The room left between a menu and the site view beside it.
const MENU_GAP = 16;

// How the two web views of the window get along, from the page's user agent: on Linux they cannot
// overlap, so the site view steps aside under a menu; on Windows the core cuts the menu out of it;
// elsewhere the view moves beside the menu.
export function platformModes(userAgent) {
  const agent = String(userAgent ?? '');
  return { viewsInColumn: agent.includes('Linux'), viewHoles: agent.includes('Windows') };
}

export function createSiteView({ $, host, log, currentProjectId = () => null, userAgent }) {
  const site = { page: null, path: null };
  const win = $('site-frame')?.ownerDocument?.defaultView ?? globalThis;
  const { viewsInColumn, viewHoles } = platformModes(userAgent ?? win.navigator?.userAgent);
  const report = (call) => Promise.resolve(call).catch((err) => log(`page du site : ${err}`));

  // The open bar menu, or null.
  function barMenu() {
    for (const id of BAR_MENUS) {
      const menu = $(id);
      if (menu && !menu.hidden) return menu;
    }
    return null;
  }

  function frameRect() {
    const frame = $('site-frame');
    return frame ? frame.getBoundingClientRect() : { left: 0, top: 0, width: 0, height: 0, right: 0 };
  }

  // The rectangle the core lays the view on, in CSS pixels of the window (the core's logical pixels).
  function siteBounds() {
    const r = frameRect();
    const menu = barMenu();
    if (viewsInColumn || viewHoles || !menu) return { x: r.left, y: r.top, width: r.width, height: r.height };
    // Views that overlap without holes: the view leaves the menu a column.
    const m = menu.getBoundingClientRect();
    if ((m.left + m.right) / 2 > (r.left + r.right) / 2) {
      return { x: r.left, y: r.top, width: Math.max(0, m.left - MENU_GAP - r.left), height: r.height };
    }
    return { x: m.right + MENU_GAP, y: r.top, width: Math.max(0, r.right - m.right - MENU_GAP), height: r.height };
  }

  // The open menu's laid-out box relative to the frame (its opening animation's scale left out), or null.
  function menuHole() {
    const menu = barMenu();
    if (!menu) return null;
    let x = 0;
    let y = 0;
    for (let el = menu; el; el = el.offsetParent) {
      x += el.offsetLeft;
      y += el.offsetTop;
    }
    const r = frameRect();
    return { x: x - r.left, y: y - r.top, width: menu.offsetWidth, height: menu.offsetHeight };
  }

  function sitePath(page) {
    if (page.startsWith('/')) return page;
    let path = SITE_PAGES[page] ?? SITE_PAGES.compte;
    const projectId = currentProjectId();
    if (projectId && page !== 'nouveau') path += `?projectId=${encodeURIComponent(projectId)}`;
    return path;
  }

  function showLoading(visible) {
    const loading = $('site-loading');
    if (loading) loading.hidden = !visible;
  }

  // page: a site page's name or a path, or null to go back to the page's own screens.
  function showSite(page) {
    const main = $('views');
    const frame = $('site-frame');
    if (main) main.hidden = Boolean(page);
    if (frame) frame.hidden = !page;
    if (!page) {
      if (site.page) report(host.siteHide());
      site.page = null;
      site.path = null;
      return;
    }
    site.page = page;
    site.path = sitePath(page);
    showLoading(true);
    report(host.siteShow(site.path, siteBounds()));
  }

  // aside true hides the view; false shows it again at the frame's place, on the page it was left on.
  // Nothing happens while no site page shows.
  function siteAside(aside) {
    if (!site.page) return;
    showLoading(!aside);
    report(aside ? host.siteHide() : host.siteShow(null, siteBounds()));
  }

  // A bar menu opened or closed over the frame.
  function siteMakeRoom(open) {
    if (viewsInColumn) {
      siteAside(open);
      return;
    }
    if (!site.page) return;
    if (viewHoles) {
      if (typeof host.siteClip === 'function') report(host.siteClip(open ? menuHole() : null));
      return;
    }
    report(host.siteBounds(siteBounds()));
  }

  // The view keeps to the frame: when the frame's size changes, and when the window changes size or
  // screen scale (the frame keeps its CSS size then, so its observer stays silent).
  function keepPlace() {
    if (!site.page) return;
    report(host.siteBounds(siteBounds()));
  }
  const observed = $('site-frame');
  if (observed && typeof win.ResizeObserver === 'function') {
    new win.ResizeObserver(() => {
      keepPlace();
      if (site.page && viewHoles && barMenu()) siteMakeRoom(true);
    }).observe(observed);
  }
  if (typeof host.onWindowRelayout === 'function') {
    Promise.resolve(host.onWindowRelayout(keepPlace)).catch(() => {});
  }

  return { site, showSite, siteAside, siteMakeRoom, siteBounds, sitePath, menuHole };
}

// The messages of the site view: the dialog with an address the browser could not open, and the
// passing message at the end of a download.
export function installSite(shell) {
  const { $, host, t, toast, siteAside } = shell;
  const win = $('browser-dialog')?.ownerDocument?.defaultView ?? globalThis;
  const dialog = $('browser-dialog');
  const field = $('browser-link');
  const copy = $('browser-copy');

  function drawCopy(copied) {
    const label = t(copied ? 'desktop:browser.copied' : 'desktop:browser.copy');
    copy.innerHTML = icon(copied ? 'check' : 'copy');
    copy.title = label;
    copy.setAttribute('aria-label', label);
  }

  function showAddress(url) {
    field.value = url;
    drawCopy(false);
    if (!dialog.open) {
      // The site view would cover the dialog: it steps aside until the dialog closes.
      siteAside(true);
      dialog.showModal();
    }
    field.select();
  }

  async function copyAddress() {
    let copied;
    try {
      await win.navigator.clipboard.writeText(field.value);
      copied = true;
    } catch {
      // No clipboard: the address stays selected, for the document's copy or a manual one.
      field.focus();
      field.select();
      const doc = field.ownerDocument;
      copied = typeof doc.execCommand === 'function' ? Boolean(doc.execCommand('copy')) : false;
    }
    drawCopy(copied);
  }

  if (dialog && field && copy) {
    dialog.setAttribute('aria-labelledby', 'browser-title');
    copy.addEventListener('click', () => {
      copyAddress();
    });
    $('browser-close')?.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => siteAside(false));
    drawCopy(false);
    Promise.resolve(
      host.onBrowserFailed((payload) => {
        const url = payload && typeof payload.url === 'string' ? payload.url : '';
        if (url) showAddress(url);
      }),
    ).catch(() => {});
  }

  Promise.resolve(
    host.onSiteDownload((payload) => {
      toast(t(payload && payload.ok === true ? 'desktop:videos.savedShort' : 'desktop:error.export_failed'));
    }),
  ).catch(() => {});

  return { showAddress, copyAddress };
}

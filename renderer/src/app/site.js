// The page side of the site view: which site page is shown over the frame under the bar, where the view
// goes, and stepping it aside while a dialog or menu covers it. On Linux the two web views cannot overlap,
// so the site view steps aside whenever a bar menu opens.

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

export function createSiteView({ $, host, log, currentProjectId = () => null }) {
  const site = { page: null, path: null };

  function siteBounds() {
    const frame = $('site-frame');
    const r = frame ? frame.getBoundingClientRect() : { left: 0, top: 0, width: 0, height: 0 };
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
  }

  function sitePath(page) {
    if (page.startsWith('/')) return page;
    let path = SITE_PAGES[page] ?? SITE_PAGES.compte;
    const projectId = currentProjectId();
    if (projectId && page !== 'nouveau') path += `?projectId=${encodeURIComponent(projectId)}`;
    return path;
  }

  const report = (call) => Promise.resolve(call).catch((err) => log(`page du site : ${err}`));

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
    const loading = $('site-loading');
    if (loading) loading.hidden = false;
    report(host.siteShow(site.path, siteBounds()));
  }

  // aside true hides the view, false shows the same page again; nothing happens while no site page shows.
  function siteAside(aside) {
    if (!site.page) return;
    const loading = $('site-loading');
    if (loading) loading.hidden = Boolean(aside);
    report(aside ? host.siteHide() : host.siteShow(site.path, siteBounds()));
  }

  // A bar menu opened or closed over the frame.
  const siteMakeRoom = (open) => siteAside(open);

  return { site, showSite, siteAside, siteMakeRoom, siteBounds, sitePath };
}

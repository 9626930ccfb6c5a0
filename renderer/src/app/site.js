// What the shell needs of the site view: which site page is shown, and stepping the view aside while a
// dialog or menu covers it.
export function createSiteView({ $, host, log }) {
  const site = { page: null, path: null };

  function bounds() {
    const frame = $('site-frame');
    const r = frame ? frame.getBoundingClientRect() : { left: 0, top: 0, width: 0, height: 0 };
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
  }

  // aside true hides the view, false shows the same page again; nothing happens while no site page shows.
  function siteAside(aside) {
    if (!site.page) return;
    const loading = $('site-loading');
    if (loading) loading.hidden = Boolean(aside);
    const call = aside ? host.siteHide() : host.siteShow(site.path, bounds());
    Promise.resolve(call).catch((err) => log(`page du site : ${err}`));
  }

  return { site, siteAside, bounds };
}

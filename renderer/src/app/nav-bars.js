// The markup of the navigation furniture: side bar (rail or named column), tab bar with the community
// sheet, the top bar's place icons and the top bar's tools. Each function returns markup from the
// navigation state; the router puts it in place.
import { communityEntries, shownPath } from './nav-routes.js';

// The places of the side bar; the first two are the top places (top bar and tab bar only).
export const PLACES = [
  { key: 'creer', href: '#creer', label: 'settings:nav.create', icon: 'create', top: true },
  { key: 'videos', href: '#videos', label: 'settings:nav.videos', icon: 'library', top: true },
  { key: 'calendar', href: '#calendrier', label: 'settings:nav.calendar', icon: 'calendar' },
  { key: 'project', href: '#projet', label: 'settings:nav.myProject', icon: 'folderNav', needsWorkspace: true },
];

export function createNavMarkup({ t, icon, escapeHtml }) {
  const current = (yes) => (yes ? ' aria-current="page"' : '');
  const text = (key) => escapeHtml(t(key));

  // The places offered: My project only while a workspace is loaded.
  const placesFor = (workspace, { top }) =>
    PLACES.filter((p) => (top || !p.top) && (!p.needsWorkspace || Boolean(workspace)));

  // What the workspace says of the community section.
  const community = (workspace) => ({
    shown: Boolean(workspace && workspace.dorvane === true),
    brand: Boolean(workspace && workspace.brand),
  });

  const entriesFor = (workspace, sitePage) =>
    communityEntries({ brand: community(workspace).brand, path: shownPath(sitePage) });

  const sideRow = (href, label, glyph, isCurrent, cls = '') =>
    `<a href="${escapeHtml(href)}" class="side-item${cls}" title="${text(label)}"${current(isCurrent)}>` +
    `${icon(glyph, 'size-5')}<span class="side-label">${text(label)}</span></a>`;

  // Side bar: the places that are not top places, then the community section's toggle and entries.
  function side({ workspace, place, sitePage, communityOpen }) {
    let html = placesFor(workspace, { top: false })
      .map((p) => sideRow(p.href, p.label, p.icon, p.key === place))
      .join('');
    if (community(workspace).shown) {
      html +=
        `<div class="side-community${communityOpen ? ' is-open' : ''}">` +
        `<button type="button" class="side-item side-toggle" data-community-toggle aria-expanded="${communityOpen}"` +
        ` title="${text('settings:nav.dorvane')}"${place === 'dorvane' ? ' data-current="true"' : ''}>` +
        `${icon('dorvane', 'size-5')}<span class="side-label">${text('settings:nav.dorvane')}</span>` +
        `${icon('chevron', 'size-4 side-chevron')}</button>`;
      if (communityOpen) {
        html +=
          '<div class="side-entries">' +
          entriesFor(workspace, sitePage)
            .map((e) => sideRow(e.href, e.label, e.icon, e.current, ' side-sub'))
            .join('') +
          '</div>';
      }
      html += '</div>';
    }
    return html;
  }

  // Tab bar (phones): every place, then the community section's tab and its sheet.
  function tabs({ workspace, place, sitePage, sheetOpen }) {
    let html = placesFor(workspace, { top: true })
      .map(
        (p) =>
          `<a href="${p.href}" class="tab"${current(p.key === place)}>${icon(p.icon, 'size-5')}` +
          `<span class="tab-label">${text(p.label)}</span></a>`,
      )
      .join('');
    if (community(workspace).shown) {
      html +=
        '<div class="tab-community">' +
        `<button type="button" class="tab" data-community-sheet aria-haspopup="menu" aria-expanded="${sheetOpen}"` +
        `${place === 'dorvane' ? ' data-current="true"' : ''}>${icon('dorvane', 'size-5')}` +
        `<span class="tab-label">${text('settings:nav.dorvane')}</span></button>` +
        `<div class="tab-sheet" role="menu"${sheetOpen ? '' : ' hidden'}>` +
        entriesFor(workspace, sitePage)
          .map(
            (e) =>
              `<a href="${escapeHtml(e.href)}" class="sheet-item" role="menuitem"${current(e.current)}>` +
              `${icon(e.icon, 'size-5')}<span>${text(e.label)}</span></a>`,
          )
          .join('') +
        '</div></div>';
    }
    return html;
  }

  // The side places as icons in the top bar (shown while a site page covers the screen on Linux).
  function places({ workspace, place }) {
    return placesFor(workspace, { top: false })
      .map(
        (p) =>
          `<a href="${p.href}" class="bar-place" title="${text(p.label)}" aria-label="${text(p.label)}"` +
          `${current(p.key === place)}>${icon(p.icon, 'size-5')}</a>`,
      )
      .join('');
  }

  // The top bar's tools: the top places, and on the clips screens the filters and the sort link.
  function tools({ kind, place, filter, onVideos, sitePage }) {
    if (!kind) return '';
    let html = PLACES.filter((p) => p.top)
      .map(
        (p) =>
          `<a href="${p.href}" class="tool tool-place${p.key === place ? ' is-current' : ''}"` +
          ` title="${text(p.label)}"${current(p.key === place)}>${icon(p.icon)}` +
          `<span class="tool-label">${text(p.label)}</span></a>`,
      )
      .join('');
    if (kind === 'videos') {
      const filterLink = (value, glyph, label) => {
        const chosen = onVideos && (filter ?? null) === value;
        return (
          `<a href="#videos" class="tool tool-filter${chosen ? ' is-current' : ''}" data-filter="${value ?? 'all'}" title="${text(label)}"` +
          `${chosen ? ' aria-current="true"' : ''}>${icon(glyph)}<span>${text(label)}</span></a>`
        );
      };
      const sorting = sitePage === 'trier';
      html +=
        '<span class="tool-gap" aria-hidden="true"></span>' +
        filterLink(null, 'grid', 'videos:jobs.all') +
        filterLink('running', 'clock', 'videos:jobs.running') +
        `<a href="#trier" class="tool tool-sort${sorting ? ' is-current' : ' is-accent'}" title="${text('videos:sort.launch')}"${current(sorting)}>` +
        `${icon('swipe')}<span>${text('videos:sort.launch')}</span></a>`;
    }
    return html;
  }

  return { side, tabs, places, tools };
}

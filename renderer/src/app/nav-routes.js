// What a hash of the page's address shows: the screen (view), the site page, the clip to edit, and the side
// bar's place of that screen. Pure functions, shared by the router and its tests.
import { SITE_PAGES } from './site.js';

// The page's own screens reachable by name; the editor ("edit") is reached only by its own hash.
export const VIEWS = ['creer', 'videos', 'reglages'];
export const COMMUNITY_ROOT = '/dashboard/dorvane';

// Named site pages shown in the My clips tab; "dorvane" lights its own tab; any other lights the settings.
const VIDEOS_TAB_PAGES = new Set(['projet', 'nouveau', 'bibliotheque', 'calendrier', 'trier']);
// A site page reachable by "#site/<encoded path>": only the dashboard, with plain characters.
const SITE_PATH = /^\/dashboard\/[A-Za-z0-9_/-]{1,200}(?:\?[A-Za-z0-9_=&%.-]{1,200})?$/;
const CLIP_HASH = /^clip\/([^/]+)\/(\d+)$/;
const EDIT_HASH = /^edit\/([^/]+)\/([^/]+)$/;

export const isView = (hash) => VIEWS.includes(hash);

// decodeURIComponent that answers null for a malformed percent-encoding instead of throwing.
function decoded(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// The link to a site path shown inside the application.
export const siteHash = (path) => `#site/${encodeURIComponent(path)}`;

// The hash that stands for a shorthand one ("clip/<id>/<n>", "live"), or null.
export function replacementOf(hash) {
  const clip = CLIP_HASH.exec(hash);
  if (clip) return `#edit/${clip[1]}/${clip[2]}`;
  if (hash === 'live') return '#creer';
  return null;
}

// A named site page, a checked dashboard path, or null.
export function sitePageOf(hash) {
  if (Object.prototype.hasOwnProperty.call(SITE_PAGES, hash)) return hash;
  if (!hash.startsWith('site/')) return null;
  const path = decoded(hash.slice('site/'.length));
  return path !== null && SITE_PATH.test(path) ? path : null;
}

// {projectId, clipIndex} for "edit/<encoded id>/<index>", or null when the hash is not a well-formed one.
export function editTargetOf(hash) {
  const parts = EDIT_HASH.exec(hash);
  if (!parts) return null;
  const projectId = decoded(parts[1]);
  if (!projectId || !/^\d+$/.test(parts[2])) return null;
  return { projectId, clipIndex: Number(parts[2]) };
}

// The screen of a hash (without its "#"): {view, sitePage, edit}.
export function screenOf(hash) {
  const sitePage = sitePageOf(hash);
  if (sitePage) {
    let view = 'reglages';
    if (sitePage.startsWith('/') || VIDEOS_TAB_PAGES.has(sitePage)) view = 'videos';
    else if (sitePage === 'dorvane') view = 'dorvane';
    return { view, sitePage, edit: null };
  }
  const edit = editTargetOf(hash);
  if (edit) return { view: 'edit', sitePage: null, edit };
  return { view: isView(hash) ? hash : 'creer', sitePage: null, edit: null };
}

// The site path a site page shows, without its query.
export function shownPath(sitePage) {
  if (!sitePage) return null;
  const path = sitePage.startsWith('/') ? sitePage : SITE_PAGES[sitePage];
  return path ? path.split('?')[0] : null;
}

export const isAtOrBelow = (path, base) => path === base || path.startsWith(`${base}/`);

// The side bar's place of a screen: "creer", "videos", "calendar", "project", "dorvane" or null.
export function placeOf(screen, editOrigin) {
  const { sitePage, view } = screen;
  if (sitePage) {
    if (isAtOrBelow(shownPath(sitePage), COMMUNITY_ROOT)) return 'dorvane';
    if (sitePage === 'calendrier') return 'calendar';
    if (sitePage === 'projet' || sitePage === 'nouveau') return 'project';
    if (sitePage === 'compte') return null;
    return 'videos';
  }
  if (view === 'reglages') return null;
  if (view === 'edit') return editOrigin === '#creer' ? 'creer' : 'videos';
  if (view === 'videos') return 'videos';
  return 'creer';
}

// The community section's entries; `current` tells whether one is the page shown (the path or below it).
export function communityEntries({ brand, path }) {
  const entries = [
    {
      key: 'discover',
      href: siteHash(`${COMMUNITY_ROOT}/decouvrir`),
      label: 'dorvane:subnav.discover',
      icon: 'compass',
      bases: [`${COMMUNITY_ROOT}/decouvrir`],
    },
    {
      key: 'dashboard',
      href: '#dorvane',
      label: 'dorvane:subnav.dashboard',
      icon: 'chart',
      exact: COMMUNITY_ROOT,
      bases: ['gains', 'soumissions', 'profil'].map((page) => `${COMMUNITY_ROOT}/${page}`),
    },
  ];
  if (brand) {
    entries.push({
      key: 'campaigns',
      href: siteHash(`${COMMUNITY_ROOT}/campagnes`),
      label: 'dorvane:subnav.campaigns',
      icon: 'megaphone',
      bases: ['campagnes', 'createurs'].map((page) => `${COMMUNITY_ROOT}/${page}`),
    });
  }
  return entries.map(({ bases, exact, ...entry }) => ({
    ...entry,
    current: Boolean(path) && (path === exact || bases.some((base) => isAtOrBelow(path, base))),
  }));
}

// The interface script: builds the shell (text lookup, state, shared pieces) and starts the page.
import desktopFr from '../../messages/desktop/fr.json';
import desktopEn from '../../messages/desktop/en.json';
import { chooseLocale, createFormatters, createTranslator, translateTree } from './i18n.js';
import { escapeHtml, taggedHtml } from './text.js';
import { createState } from './state.js';
import { createLog } from './log.js';
import { createToast } from './toast.js';
import { createConfirm } from './confirm.js';
import { icon, placeIcons } from './icons.js';
import { createPlayButton, posterTag, timecode, videoTag, watchSeekFrames } from './players.js';
import { refuseKeysAndMenus } from './keys.js';
import { guardDoublePresses } from './presses.js';
import { createSiteView, installSite } from './site.js';
import { createSession } from './session.js';
import { loadSaved, saveChoice } from './storage.js';
import { installNav } from './nav.js';
import { installComposer } from './composer.js';
import { installVideos } from './videos.js';
import { installEditor } from './editor-host.js';
import { installLive } from './live.js';
import { installWorkspaceBar } from './workspace-bar.js';
import { installUpdates } from './updates.js';
import { installPublish } from './publish.js';

const host = window.trovalex;
const boot = window.trovalexBoot;
const $ = (id) => document.getElementById(id);
// Before any screen listens to the pointer: the second press of a double-click is looked at first.
guardDoublePresses(window);

const SITE = window.SITE_MESSAGES ?? { fr: {} };
const DESKTOP = { ...(window.DESKTOP_MESSAGES ?? {}), fr: desktopFr, en: desktopEn };
// The clip editor's bundle takes the application's texts from here, in all ten languages.
window.DESKTOP_MESSAGES = DESKTOP;
const preferred = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
const locale = chooseLocale(preferred, SITE);
document.documentElement.lang = locale;
if (locale === 'ar') document.documentElement.dir = 'rtl';

const t = createTranslator({ locale, site: SITE, desktop: DESKTOP });
const formatters = createFormatters(locale);
const state = createState(globalThis.localStorage);
const log = createLog({ region: () => $('log') });
const workspace = { data: null };
const { site, showSite, siteAside, siteMakeRoom, siteBounds, sitePath } = createSiteView({
  $,
  host,
  log,
  currentProjectId: () => (workspace.data && workspace.data.currentId) || null,
});
const toast = createToast({ region: () => $('toast'), sitePageShown: () => site.page !== null });
const askConfirm = createConfirm({ $, siteAside });
const playButton = createPlayButton(t);
const seekFrames = watchSeekFrames(document);
const translatePage = () => translateTree(document, t);

// Steps that screens add: at start (before the session is known) and after each sign-in.
const startSteps = [];
const afterSignInSteps = [];
async function afterSignIn() {
  for (const step of afterSignInSteps) {
    try {
      await step();
    } catch (err) {
      log(`après connexion : ${err && err.message ? err.message : err}`);
    }
  }
}

// The session reaches the other screens (navigation, job card, workspace) through the shell at call time.
const session = createSession({
  $,
  state,
  host,
  t,
  log,
  boot,
  afterSignIn,
  askConfirm,
  siteMakeRoom,
  getShell: () => shell,
});

// What every screen shares.
export const shell = {
  $,
  host,
  state,
  site,
  showSite,
  siteMakeRoom,
  siteBounds,
  sitePath,
  workspace,
  t,
  locale,
  formatters,
  n: formatters.n,
  escapeHtml,
  taggedHtml,
  log,
  toast,
  askConfirm,
  siteAside,
  icon,
  timecode,
  videoTag,
  posterTag,
  playButton,
  seekFrames,
  translatePage,
  loadSaved,
  saveChoice,
  session,
  startSteps,
  afterSignInSteps,
};

// The screens, each adding its part to the shell (shell.nav, shell.composer, shell.jobs, shell.videos,
// shell.editor, shell.live, shell.publish, shell.updates; updates read the other screens' work, so they come
// last).
installNav(shell);
installWorkspaceBar(shell);
installComposer(shell);
installVideos(shell);
installSite(shell);
installEditor(shell);
installLive(shell);
installPublish(shell);
installUpdates(shell);

async function start() {
  translatePage();
  placeIcons(document);
  refuseKeysAndMenus(document);
  for (const step of startSteps) step();

  try {
    state.info = await host.appInfo();
  } catch {
    state.info = null;
  }
  Promise.resolve(host.trayLabels(t('desktop:tray.open'), t('desktop:tray.quit'))).catch(() => {});
  shell.updates.check();

  let record;
  try {
    record = await host.sessionRefresh();
  } catch {
    record = await host.sessionState();
  }
  session.wire(window);
  if (session.applySession(record)) await afterSignIn();
  else session.showSignedOutReason(record);
}

// A close while a video is being made asks first.
host.onCloseRequested(async () => {
  const quit = await askConfirm({
    title: t('desktop:confirm.stopTitle'),
    body: t('desktop:confirm.quitBody'),
    confirm: t('desktop:confirm.quit'),
    danger: true,
    glyph: 'stop',
  });
  if (quit) Promise.resolve(host.appQuit()).catch((err) => log(`quitter : ${err}`));
});

start().catch((err) => boot.fail(err));

// The navigation and the account menu on the built page's markup, with the page's own modules and a fake
// host that records each member called: the tests reach the shell (state, workspace, other screens) that the
// whole page keeps to itself.
import { JSDOM } from 'jsdom';
import desktopFr from '../../renderer/messages/desktop/fr.json' with { type: 'json' };
import desktopEn from '../../renderer/messages/desktop/en.json' with { type: 'json' };
import { FakeClock } from './bridge_env.mjs';
import { addDialogMethods, pageFile } from './page_env.mjs';
import { createTranslator, translateTree } from '../../renderer/src/app/i18n.js';
import { icon, placeIcons } from '../../renderer/src/app/icons.js';
import { escapeHtml } from '../../renderer/src/app/text.js';
import { createState } from '../../renderer/src/app/state.js';
import { createSiteView } from '../../renderer/src/app/site.js';
import { createConfirm } from '../../renderer/src/app/confirm.js';
import { createSession } from '../../renderer/src/app/session.js';
import { installNav } from '../../renderer/src/app/nav.js';

export const LINUX_AGENT = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
export const WINDOWS_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Edg/130.0';

export { settle } from './page_env.mjs';

// reply(name, args) answers a host member's call; by default every call resolves null.
export function navPage({
  userAgent = WINDOWS_AGENT,
  wide = true,
  workspace = null,
  info = { version: '0.5.168', site: 'https://svc.example' },
  reply,
  hash = '',
} = {}) {
  const html = pageFile('index.html').replace(/<script[^>]*><\/script>/g, '');
  const dom = new JSDOM(html, {
    url: `https://app.invalid/index.html${hash}`,
    runScripts: 'outside-only',
    pretendToBeVisual: true,
  });
  const { window } = dom;
  const { document } = window;
  Object.defineProperty(window.navigator, 'userAgent', { value: userAgent, configurable: true });
  addDialogMethods(window);
  const clock = new FakeClock();
  Object.assign(window, {
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
  });
  // The width the page's media query sees; `resize(w)` changes it and tells the page.
  let width = wide === true ? 1200 : wide === false ? 500 : wide;
  window.matchMedia = (query) => ({ matches: width >= Number(/min-width:\s*(\d+)px/.exec(query)[1]) });
  const resize = (w) => {
    width = w;
    window.dispatchEvent(new window.Event('resize'));
  };

  window.eval(pageFile('i18n.js'));
  const t = createTranslator({ locale: 'fr', site: window.SITE_MESSAGES, desktop: { fr: desktopFr, en: desktopEn } });
  translateTree(document, t);
  placeIcons(document);

  const calls = [];
  const host = new Proxy(
    {},
    {
      get: (_, name) =>
        (...args) => {
          calls.push({ name, args });
          return reply ? reply(name, ...args) : Promise.resolve(null);
        },
    },
  );
  const logs = [];
  const log = (line) => logs.push(line);
  const $ = (id) => document.getElementById(id);
  const state = createState({ getItem: () => null });
  state.info = info;
  const ws = { data: workspace };
  const site = createSiteView({ $, host, log, currentProjectId: () => ws.data?.currentId ?? null });
  const askConfirm = createConfirm({ $, siteAside: site.siteAside });
  const drawn = [];
  const shell = {
    $,
    host,
    state,
    ...site,
    workspace: ws,
    t,
    icon,
    escapeHtml,
    log,
    askConfirm,
    afterSignInSteps: [],
    composer: { renderComposer: () => drawn.push('composer') },
    videos: { renderLibrary: () => drawn.push('library') },
    jobs: { job: null },
  };
  shell.session = createSession({
    $,
    state,
    host,
    t,
    log,
    boot: null,
    afterSignIn: async () => {},
    askConfirm,
    siteMakeRoom: site.siteMakeRoom,
    getShell: () => shell,
    clock,
  });
  shell.session.wire(window);
  installNav(shell, window);

  // Signs in (the first route runs as an after-sign-in step).
  const signIn = (profile = { name: 'Zoé', email: 'zoe@example.com' }) => {
    shell.session.applySession({ connected: true, reason: 'connecté', profile });
    for (const step of shell.afterSignInSteps) step();
  };
  // Moves to a hash; the page learns of it on its (hand-moved) timers, as from the browser.
  const go = async (to) => {
    window.location.hash = to;
    clock.advance(0);
  };
  const names = () => calls.map((c) => c.name);
  const shown = () => [...document.querySelectorAll('#views > .view')].filter((v) => !v.hidden).map((v) => v.dataset.view);

  return { window, document, $, shell, state, calls, names, logs, clock, drawn, signIn, go, shown, resize, t };
}

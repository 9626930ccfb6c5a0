// The Create screen drawn by the real composer in a page of its own (jsdom), against a host that records every
// call and answers from a table, with a shell of the test's own: French texts, a hand-moved clock and saved
// choices kept in a Map.
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { FakeClock } from './bridge_env.mjs';
import { addDialogMethods, pageFile } from './page_env.mjs';
import { installComposer } from '../../renderer/src/app/composer.js';
import { createFormatters, createTranslator, creditsOfUsd } from '../../renderer/src/app/i18n.js';
import { escapeHtml, taggedHtml } from '../../renderer/src/app/text.js';
import { icon } from '../../renderer/src/app/icons.js';
import { timecode } from '../../renderer/src/app/players.js';
import { createState } from '../../renderer/src/app/state.js';

export const signedIn = { connected: true, reason: 'connecté', online: true, device: 'd', profile: { name: 'Zoé' }, admin: false };

// The credits bar at the service's rate of 36.5 credits to the dollar.
export const creditsBar = {
  creditsOfUsd: (usd) => creditsOfUsd(usd, 36.5),
  creditsText: (n) => (n === 1 ? `${n} crédit` : `${n} crédits`),
  renderBar: () => {},
};

// `replies` (then `defaults`) answer each host call by name: a value, or a function of the call's arguments.
// `saved` holds the saved choices as values; `workspace` is the workspace's data. `copyArgs` records a copy
// of each call's arguments, for pages that change a record after sending it. `extend({ window, $ })` gives
// the shell's further members.
export function composerPage({
  replies = {},
  defaults = {},
  saved = {},
  workspace = {},
  copyArgs = false,
  dialogs = false,
  extend = () => ({}),
} = {}) {
  const html = pageFile('index.html').replace(/<script[^>]*><\/script>/g, '');
  const { window } = new JSDOM(html, { runScripts: 'outside-only', url: 'https://app.invalid/index.html', pretendToBeVisual: true });
  if (dialogs) addDialogMethods(window);
  const clock = new FakeClock();
  Object.assign(window, { setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout });
  for (const name of ['i18n.js', 'desktop-messages.js', 'core.js']) window.eval(pageFile(name));
  const calls = [];
  const listeners = [];
  const call = (name) => (...args) => {
    let recorded = args;
    if (copyArgs) {
      try {
        recorded = structuredClone(args);
      } catch {
        // listeners and the like are kept as they are
      }
    }
    calls.push({ name, args: recorded });
    const answer = replies[name] ?? defaults[name];
    return Promise.resolve(typeof answer === 'function' ? answer(...args) : answer ?? null);
  };
  const host = new Proxy({}, {
    get: (_, name) => {
      if (name === 'onJobMessage') return (cb) => listeners.push(cb);
      if (name === 'onFileDrop') return () => {};
      return call(name);
    },
  });
  const storage = new Map(Object.entries(saved).map(([k, v]) => [k, JSON.stringify(v)]));
  const store = { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) };
  const desktopFr = JSON.parse(readFileSync(new URL('../../renderer/messages/desktop/fr.json', import.meta.url), 'utf8'));
  const t = createTranslator({ locale: 'fr', site: window.SITE_MESSAGES, desktop: { ...window.DESKTOP_MESSAGES, fr: desktopFr } });
  const formatters = createFormatters('fr');
  const $ = (id) => window.document.getElementById(id);
  const shell = {
    $,
    host,
    state: createState(store),
    workspace: { data: workspace },
    t,
    locale: 'fr',
    formatters,
    n: formatters.n,
    escapeHtml,
    taggedHtml,
    log: () => {},
    icon,
    timecode,
    loadSaved: (k, f) => (storage.has(k) ? JSON.parse(storage.get(k)) : f),
    saveChoice: (k, v) => storage.set(k, JSON.stringify(v)),
    session: { refreshSession: () => {} },
    videos: {},
    startSteps: [],
    afterSignInSteps: [],
    ...extend({ window, $ }),
  };
  shell.state.session = signedIn;
  installComposer(shell);
  for (const step of shell.startSteps) step();
  const type = (el, value) => {
    el.value = value;
    el.dispatchEvent(new window.Event('input', { bubbles: true }));
  };
  return {
    window,
    shell,
    calls,
    clock,
    storage,
    $,
    type,
    of: (name) => calls.filter((c) => c.name === name),
    emit: (message) => listeners.forEach((cb) => cb(message)),
  };
}

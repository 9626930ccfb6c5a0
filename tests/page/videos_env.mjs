// My videos on a page of its own, as app.js sets it up, in French: the real bridge over a fake host that
// `reply(cmd, args)` answers, the page's core modules, and the shell the screen's modules are installed
// into. `page` collects what the shell logs and toasts; `storage` is the local storage the shell keeps its
// choices in (the window's by default); `shell` replaces or adds members.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { loadBridge } from './bridge_env.mjs';
import { addDialogMethods } from './page_env.mjs';
import { createFormatters, createTranslator } from '../../renderer/src/app/i18n.js';
import { escapeHtml, taggedHtml } from '../../renderer/src/app/text.js';
import { createState } from '../../renderer/src/app/state.js';
import { icon } from '../../renderer/src/app/icons.js';
import { createPlayButton, posterTag, timecode, videoTag } from '../../renderer/src/app/players.js';
import { loadSaved, saveChoice } from '../../renderer/src/app/storage.js';
import { cards } from '../../renderer/src/core/cards.js';
import { chrome } from '../../renderer/src/core/chrome.js';
import { classes, launchedOn, runFigures, runPhrase } from '../../renderer/src/core/running.js';

const root = resolve(import.meta.dirname, '../..');
const json = (path) => JSON.parse(readFileSync(resolve(root, path), 'utf8'));
// The page's texts in French, the English desktop texts behind them.
export const t = createTranslator({
  locale: 'fr',
  site: { fr: json('renderer/messages/site/fr.json') },
  desktop: { fr: json('renderer/messages/desktop/fr.json'), en: json('renderer/messages/desktop/en.json') },
});

export function videosScreen({ reply, page, t, storage, hash = '#videos', height = 20000, shell: members = {} }) {
  const bridge = loadBridge({ reply, convertFileSrc: (path) => `file-addr:${path}` });
  const { window } = bridge;
  window.innerHeight = height;
  addDialogMethods(window);
  window.CORE = { cards, chrome, running: { ...classes, runFigures, runPhrase, launchedOn } };
  window.location.hash = hash;
  const store = storage ?? window.localStorage;
  const state = createState(store);
  const formatters = createFormatters('fr');
  const shell = {
    $: (id) => window.document.getElementById(id),
    host: window.trovalex,
    state,
    site: { page: null, path: null },
    workspace: { data: null },
    t,
    locale: 'fr',
    formatters,
    n: formatters.n,
    escapeHtml,
    taggedHtml,
    log: (line) => page.logs.push(line),
    toast: (text) => page.toasts.push(text),
    askConfirm: () => Promise.resolve(true),
    siteAside: () => {},
    icon,
    timecode,
    videoTag,
    posterTag,
    playButton: createPlayButton(t),
    seekFrames: { scan: () => {} },
    loadSaved: (key, fallback) => loadSaved(key, fallback, store),
    saveChoice: (key, value) => saveChoice(key, value, store),
    startSteps: [],
    afterSignInSteps: [],
    ...members,
  };
  return { bridge, window, state, shell };
}

// The Create screen drawn by the real composer in the AI mode, against a host that records every call and
// answers from a table; files are given to the page's file input as a user's chooser would.
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { FakeClock } from './bridge_env.mjs';
import { pageFile } from './page_env.mjs';
import { installComposer } from '../../renderer/src/app/composer.js';
import { createFormatters, createTranslator, creditsOfUsd } from '../../renderer/src/app/i18n.js';
import { escapeHtml, taggedHtml } from '../../renderer/src/app/text.js';
import { icon } from '../../renderer/src/app/icons.js';
import { timecode } from '../../renderer/src/app/players.js';
import { createState } from '../../renderer/src/app/state.js';

const signedIn = { connected: true, reason: 'connecté', online: true, device: 'd', profile: { name: 'Zoé' }, admin: false };

export const settle = async () => {
  for (let i = 0; i < 30; i += 1) await new Promise((r) => setImmediate(r));
};

// Uploads answer with one asset per file, ready at once.
export const uploadReplies = () => {
  let n = 0;
  return {
    sceneUpload: () => ({ ok: true, data: { assetId: `as${++n}` } }),
    sceneUploads: (ids) => ({ ok: true, data: { items: ids.map((id) => ({ id, status: 'ready' })) } }),
  };
};

export function aiScreen({ replies = {}, project = 'proj1' } = {}) {
  const html = pageFile('index.html').replace(/<script[^>]*><\/script>/g, '');
  const { window } = new JSDOM(html, { runScripts: 'outside-only', url: 'https://app.invalid/index.html', pretendToBeVisual: true });
  const clock = new FakeClock();
  Object.assign(window, { setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout });
  window.URL.createObjectURL = (file) => `blob:${file.name}`;
  for (const name of ['i18n.js', 'desktop-messages.js', 'core.js']) window.eval(pageFile(name));
  const calls = [];
  const host = new Proxy({}, {
    get: (_, name) => {
      if (name === 'onJobMessage' || name === 'onFileDrop') return () => {};
      return (...args) => {
        calls.push({ name, args });
        const answer = replies[name];
        return Promise.resolve(typeof answer === 'function' ? answer(...args) : answer ?? null);
      };
    },
  });
  const storage = new Map([['create.mode', '"ai"']]);
  const store = { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) };
  const desktopFr = JSON.parse(readFileSync(new URL('../../renderer/messages/desktop/fr.json', import.meta.url), 'utf8'));
  const t = createTranslator({ locale: 'fr', site: window.SITE_MESSAGES, desktop: { ...window.DESKTOP_MESSAGES, fr: desktopFr } });
  const formatters = createFormatters('fr');
  const shell = {
    $: (id) => window.document.getElementById(id),
    host,
    state: createState(store),
    workspace: { data: { currentId: project, wallet: { topUpUrl: 'https://site.test/dashboard/billing#wallet' } } },
    bar: { creditsOfUsd: (usd) => creditsOfUsd(usd, 36.5), creditsText: (n) => `${n} crédits`, renderBar: () => {} },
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
  };
  shell.state.session = signedIn;
  installComposer(shell);
  for (const step of shell.startSteps) step();
  const $ = shell.$;
  const fire = (el, type) => el.dispatchEvent(new window.Event(type, { bubbles: true }));
  const type = (el, value) => {
    el.value = value;
    fire(el, 'input');
  };
  // jsdom's files cannot give their bytes; these hold theirs as the web view's do.
  const file = (name, typeName = 'image/png') => {
    const bytes = new Uint8Array([1, 2, 3]);
    const made = new window.File([bytes], name, { type: typeName });
    made.arrayBuffer = async () => bytes.buffer;
    return made;
  };
  // The page's chooser: what it asked for, then the files "chosen".
  const chooser = [];
  $('scenes-file').click = function click() {
    chooser.push({ accept: this.accept, multiple: this.multiple });
  };
  const choose = (...files) => {
    const input = $('scenes-file');
    Object.defineProperty(input, 'files', { value: files, configurable: true });
    fire(input, 'change');
  };
  const drop = (el, files) => {
    const event = new window.Event('drop', { bubbles: true, cancelable: true });
    event.dataTransfer = { files };
    el.dispatchEvent(event);
  };
  const blocks = () => $('scenes-blocks');
  const q = (sel) => blocks().querySelector(sel);
  const qa = (sel) => [...blocks().querySelectorAll(sel)];
  const scenes = () => shell.composer.scenes.scenes;
  return {
    window, shell, calls, clock, $, type, fire, file, chooser, choose, drop, blocks, q, qa, scenes,
    of: (name) => calls.filter((c) => c.name === name),
    press: (el) => {
      el.dispatchEvent(new window.Event('pointerdown', { bubbles: true }));
      el.click();
    },
  };
}

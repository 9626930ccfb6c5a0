// Loads the built page (its five scripts in order) into a fresh DOM with a fake host, a hand-moved clock and
// the dialog methods jsdom lacks.
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { JSDOM } from 'jsdom';
import { installFakeHost } from './bridge_env.mjs';

const root = resolve(import.meta.dirname, '../..');
export const pageDir = process.env.TROVALEX_PAGE_DIR || resolve(root, 'build-test/page');
if (!existsSync(resolve(pageDir, 'index.html'))) {
  throw new Error(`no built page in ${pageDir}: build first or set TROVALEX_PAGE_DIR`);
}
export const pageFile = (name) => readFileSync(resolve(pageDir, name), 'utf8');
const SCRIPTS = ['i18n.js', 'desktop-messages.js', 'core.js', 'host-bridge.js', 'app.js'];

// <dialog> as the browser does it: showModal opens, close() closes and posts a "close" event.
export function addDialogMethods(window) {
  const proto = window.HTMLDialogElement.prototype;
  if (typeof proto.showModal === 'function') return;
  proto.showModal = function showModal() {
    this.setAttribute('open', '');
  };
  proto.show = proto.showModal;
  proto.close = function close() {
    if (!this.hasAttribute('open')) return;
    this.removeAttribute('open');
    window.setTimeout(() => this.dispatchEvent(new window.Event('close')), 0);
  };
  Object.defineProperty(proto, 'open', {
    get() {
      return this.hasAttribute('open');
    },
    configurable: true,
  });
}

// The page's timers run on the fake clock; a dialog's closing notice is sent with `clock.advance(0)`.
// `storage` and `session` stand for the local and session storages (a reload keeps both).
export function loadPage({ languages = ['fr-FR'], reply, scripts = SCRIPTS, storage, session } = {}) {
  const html = pageFile('index.html').replace(/<script[^>]*><\/script>/g, '');
  const dom = new JSDOM(html, { runScripts: 'outside-only', url: 'https://app.invalid/index.html', pretendToBeVisual: true });
  const { window } = dom;
  if (storage) Object.defineProperty(window, 'localStorage', { value: storage, configurable: true });
  if (session) Object.defineProperty(window, 'sessionStorage', { value: session, configurable: true });
  addDialogMethods(window);
  const fake = installFakeHost(window, { languages, reply });
  for (const name of scripts) window.eval(pageFile(name));
  return { window, document: window.document, ...fake };
}

// Lets the page run what it has queued (promise reactions, work set for the next turn), a few turns deep.
export const settle = async (times = 5) => {
  for (let i = 0; i < times; i += 1) await new Promise((r) => setImmediate(r));
};


// A failed call of the service as the host's call hands it to the page: an Error holding the core's text,
// with the machine code of what happened beside it.
export const serviceFailure = (text, code) => Object.assign(new Error(text), { code, toString: () => text });

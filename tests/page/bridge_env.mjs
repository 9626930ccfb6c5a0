// Loads the page's bridge script into a fresh DOM with a fake host and a clock the test moves by hand.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { JSDOM } from 'jsdom';

const root = resolve(import.meta.dirname, '../..');
const bridgeSource = readFileSync(resolve(root, 'renderer/public/host-bridge.js'), 'utf8');
const indexHtml = readFileSync(resolve(root, 'renderer/src/index.html'), 'utf8').replace(/<script[^>]*><\/script>/g, '');

// A clock for setTimeout / setInterval: advance(ms) runs what falls due, in order.
export class FakeClock {
  now = 0;
  #timers = new Map();
  #next = 1;
  setTimeout = (fn, ms = 0) => this.#add(fn, ms, false);
  setInterval = (fn, ms = 0) => this.#add(fn, ms, true);
  clearTimeout = (id) => this.#timers.delete(id);
  clearInterval = (id) => this.#timers.delete(id);
  #add(fn, ms, repeat) {
    const id = this.#next++;
    this.#timers.set(id, { fn, at: this.now + ms, every: repeat ? ms : 0 });
    return id;
  }
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      let due = null;
      for (const [id, t] of this.#timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
      if (!due) break;
      const [id, t] = due;
      this.now = t.at;
      if (t.every) t.at += t.every;
      else this.#timers.delete(id);
      t.fn();
    }
    this.now = end;
  }
}

// Gives a page's window the user's languages, the hand-moved clock and a fake host that records every
// command and can send events; `convertFileSrc`, when given, is the host's local-file address conversion.
export function installFakeHost(window, { languages = ['fr-FR'], reply, convertFileSrc } = {}) {
  Object.defineProperty(window.navigator, 'languages', { value: languages, configurable: true });
  Object.defineProperty(window.navigator, 'language', { value: languages[0], configurable: true });
  const clock = new FakeClock();
  Object.assign(window, {
    setTimeout: clock.setTimeout,
    setInterval: clock.setInterval,
    clearTimeout: clock.clearTimeout,
    clearInterval: clock.clearInterval,
  });
  const calls = [];
  const listeners = new Map();
  window.__TROVALEX_IPC__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      return reply ? reply(cmd, args) : Promise.resolve(null);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {});
    },
  };
  if (convertFileSrc) window.__TROVALEX_IPC__.convertFileSrc = convertFileSrc;
  const errors = [];
  window.console.error = (...args) => errors.push(args);
  const emit = (event, payload) => {
    for (const handler of listeners.get(event) || []) handler({ event, payload });
  };
  return { calls, emit, clock, errors };
}

export function loadBridge(options = {}) {
  const dom = new JSDOM(indexHtml, { runScripts: 'outside-only', url: 'https://app.invalid/index.html' });
  const { window } = dom;
  const fake = installFakeHost(window, options);
  window.eval(bridgeSource);
  return { window, ...fake, host: window.trovalex, boot: window.trovalexBoot };
}

export const flush = () => new Promise((r) => setImmediate(r));

// A page's local storage in memory, for the models that keep records there.
export class MemoryStorage {
  items = new Map();
  getItem(k) {
    return this.items.has(k) ? this.items.get(k) : null;
  }
  setItem(k, v) {
    this.items.set(k, String(v));
  }
  removeItem(k) {
    this.items.delete(k);
  }
}

// A promise the test settles by hand: {promise, resolve, reject}.
export function later() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

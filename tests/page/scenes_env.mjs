// The Create screen drawn by the real composer in the AI mode, against a host that records every call and
// answers from a table; files are given to the page's file input as a user's chooser would.
import { composerPage, creditsBar } from './composer_env.mjs';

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
  const page = composerPage({
    replies,
    saved: { 'create.mode': 'ai' },
    workspace: { currentId: project, wallet: { topUpUrl: 'https://site.test/dashboard/billing#wallet' } },
    extend: () => ({ bar: creditsBar }),
  });
  const { window, shell, calls, clock, $, type } = page;
  window.URL.createObjectURL = (file) => `blob:${file.name}`;
  const fire = (el, eventType) => el.dispatchEvent(new window.Event(eventType, { bubbles: true }));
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
    of: page.of,
    press: (el) => {
      el.dispatchEvent(new window.Event('pointerdown', { bubbles: true }));
      el.click();
    },
  };
}

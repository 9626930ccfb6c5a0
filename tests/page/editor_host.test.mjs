// The clip editor's host in the whole built page: the edit route, the bundle loaded on demand, the clip's
// state gathered and the options the editor is mounted with, refusals, draft recovery, drafts saved and
// exported on leaving (the job's events going to the editor, not the job card), previews, and a download
// that waits for the export. The bundle here is a stand-in that records what the page gives it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle } from './page_env.mjs';

const signedIn = { connected: true, reason: 'connecté', online: true, device: 'd', profile: { name: 'Zoé' }, admin: false };
const STORED = { startSec: 10, endSec: 40, title: 'Le clip', captions: [{ text: 'salut', start: 1, end: 1.4 }] };
const LIBRARY = [
  {
    id: 'p1',
    title: 'Réunion',
    status: 'done',
    source: '/videos/src.mp4',
    clips: [
      { index: 1, status: 'done', title: 'Le clip', output: '/data/p1/clip-01.mp4' },
      { index: 2, status: 'rendering', title: 'En cours' },
    ],
  },
];

function editorPage({ state = {}, table = {} } = {}) {
  const world = {
    library: structuredClone(LIBRARY),
    state: { clip: STORED, source: '/videos/src.mp4', draft: null, preview: null, layout: null, planned: false, ...state },
    mounts: [],
    unmounts: 0,
    table,
  };
  const reply = (cmd, args) => {
    if (cmd in world.table) {
      const answer = world.table[cmd];
      if (answer instanceof Error) return Promise.reject(answer.message);
      return typeof answer === 'function' ? answer(args) : Promise.resolve(answer);
    }
    switch (cmd) {
      case 'session_refresh':
        return Promise.resolve(signedIn);
      case 'library_list':
        return Promise.resolve(structuredClone(world.library));
      case 'clip_edit_state':
        return Promise.resolve(structuredClone(world.state));
      case 'account_sounds':
        return Promise.reject('Command account_sounds not found');
      case 'job_start':
        return Promise.resolve({ projectId: args.request.projectId });
      default:
        return Promise.resolve(null);
    }
  };
  const page = loadPage({ reply });
  const { window, clock } = page;
  window.__TROVALEX_IPC__.convertFileSrc = (path) => `file-addr:${path}`;
  // The page's clock reading follows the hand-moved timers.
  window.Date.now = () => 1.7e12 + clock.now;
  const $ = (id) => window.document.getElementById(id);
  const bundle = () => {
    window.TROVALEX_EDITOR = {
      mount(element, options) {
        world.mounts.push(options);
        element.textContent = 'éditeur';
        return () => {
          world.unmounts += 1;
        };
      },
    };
  };
  const go = async (hash) => {
    window.location.hash = hash;
    clock.advance(0);
    await settle(10);
  };
  // Opens an edit route with the bundle present and lets the duration probe give up.
  const open = async (hash) => {
    await go(hash);
    clock.advance(5000);
    await settle(10);
  };
  const commands = (name) => page.calls.filter((c) => c.cmd === name);
  return { ...page, world, $, bundle, go, open, commands };
}

test('the bundle loads on demand, once, and a failed load is tried again', async () => {
  const page = editorPage();
  const { window, $, world } = page;
  await settle(10);
  await page.go('#clip/p1/1');
  assert.equal(window.location.hash, '#edit/p1/1', 'the old clip link becomes the edit route');
  let scripts = window.document.querySelectorAll('script[src="editor.js"]');
  assert.equal(scripts.length, 1);
  scripts[0].dispatchEvent(new window.Event('error'));
  await settle(10);
  assert.match($('view-edit').textContent, /Ce clip ne peut pas être modifié\./);
  assert.equal(window.document.querySelectorAll('script[src="editor.js"]').length, 0, 'the failed script is removed');

  await page.go('#videos');
  await page.go('#edit/p1/1');
  scripts = window.document.querySelectorAll('script[src="editor.js"]');
  assert.equal(scripts.length, 1, 'a new attempt');
  page.bundle();
  scripts[0].dispatchEvent(new window.Event('load'));
  await settle(10);
  page.clock.advance(5000);
  await settle(10);
  assert.equal(world.mounts.length, 1);
  assert.equal($('edit-app').textContent, 'éditeur');
});

test('the options the editor is mounted with', async () => {
  const newest = { segments: [{ start: 10, end: 30 }], version: 2 };
  const page = editorPage({ state: { draft: newest, layout: { kind: 'stack' }, clip: { ...STORED, draft: { version: 1 }, draftVersion: 2 } } });
  // The clip as it was made: its thumbnail, addressed anew whenever the project changes.
  Object.assign(page.world.library[0], { updatedAt: '2026-12-01T10:00:00Z' });
  Object.assign(page.world.library[0].clips[0], { thumbnail: '/data/p1/clip-01.jpg' });
  page.bundle();
  await settle(10);
  await page.go('#videos');
  await page.open('#edit/p1/1');
  const [options] = page.world.mounts;
  assert.equal(options.locale, 'fr');
  assert.deepEqual(JSON.parse(JSON.stringify(options.clip)), {
    id: 'p1-1',
    title: 'Le clip',
    status: 'READY',
    stored: { ...STORED, draft: newest, draftVersion: 2, layout: { kind: 'stack' } },
    sourceUrl: 'file-addr:/videos/src.mp4',
    sourceDurationSec: null,
    sounds: null,
    picture: { kind: 'image', url: 'file-addr:/data/p1/clip-01.jpg?v=2026-12-01T10%3A00%3A00Z' },
  });
  assert.equal(options.backHref, '#videos');
  for (const name of ['onSave', 'onRender', 'onDownload', 'onPublish', 'onDelete', 'plan']) assert.equal(typeof options[name], 'function', name);
  const { $ } = page;
  assert.ok($('edit-app') && $('edit-status'));
  assert.equal($('edit-preparing').hidden, true);
  assert.equal($('edit-pill').hidden, true);
  assert.equal($('edit-preparing').textContent, 'Chargement du clip…');
  assert.deepEqual(page.commands('clip_edit_state').at(-1).args, { projectId: 'p1', clipIndex: 1 });
  assert.equal(page.commands('job_start').length, 0, 'draft 2 is the one the clip shows: nothing to recover');
});

test('refusals: a clip being made, no bounds, no source, an unknown clip', async () => {
  const page = editorPage();
  page.bundle();
  await settle(10);
  await page.go('#creer');
  await page.open('#edit/p1/2');
  assert.match(page.$('view-edit').textContent, /Modifier le clip/);
  assert.match(page.$('view-edit').textContent, /encore en cours de création/);
  assert.ok(page.$('view-edit').querySelector('a[data-back][href="#creer"]'), 'the trail back to where the editor was entered from');

  page.world.state.clip = { startSec: 'x', endSec: 40 };
  await page.open('#edit/p1/1');
  assert.match(page.$('view-edit').textContent, /Ce clip ne peut pas être modifié\./);

  page.world.state = { clip: STORED, source: null };
  await page.go('#videos');
  await page.open('#edit/p1/1');
  assert.match(page.$('view-edit').textContent, /Vidéo introuvable/);

  page.world.table.clip_edit_state = new Error('edit_unavailable');
  await page.go('#videos');
  await page.open('#edit/p1/1');
  assert.match(page.$('view-edit').textContent, /Ce clip ne peut pas être modifié\./);

  await page.go('#edit/p9/1');
  assert.equal(page.window.location.hash, '#videos');
  assert.equal(page.world.mounts.length, 0);
});

test('drafts saved and exported on leaving; the job’s events go to the editor, not to the job card', async () => {
  const page = editorPage();
  page.bundle();
  await settle(10);
  await page.open('#edit/p1/1');
  const options = page.world.mounts[0];
  const draft1 = { segments: [{ start: 10, end: 30 }], words: [{ start: 11, text: 'Salut' }], titles: [], version: 1 };
  const draft2 = { ...draft1, version: 2 };
  options.onSave(draft1);
  options.onRender(draft1, [{ text: 'salut', start: 11, end: 11.4 }]);
  options.onSave(draft2);
  options.onRender(draft2, [{ text: 'salut', start: 11, end: 11.4 }]);
  await settle(10);
  assert.deepEqual(page.commands('clip_draft_save').map((c) => c.args.draft.version), [1, 2]);
  assert.equal(page.commands('job_start').length, 0, 'nothing is rendered while editing');

  await page.go('#videos');
  assert.equal(page.world.unmounts, 1);
  const starts = page.commands('job_start');
  assert.equal(starts.length, 1, 'one export for two saves');
  const { request } = starts[0].args;
  assert.deepEqual(Object.keys(request), ['projectId', 'sourcePath', 'editClip', 'edit']);
  assert.deepEqual([request.projectId, request.sourcePath, request.editClip], ['p1', '/videos/src.mp4', 1]);
  assert.equal(request.edit.draft.version, 2);
  assert.deepEqual([request.edit.startSec, request.edit.endSec], [10, 30]);
  assert.equal(page.window.document.getElementById('run').getAttribute('aria-busy'), 'true', 'the composer waits');

  page.emit('job:message', { type: 'stage', step: 'render', ratio: 0.5 });
  page.emit('job:message', { type: 'error', code: 'disk_full', message: 'plein' });
  page.emit('job:message', { type: 'exit', code: 1 });
  await settle(10);
  assert.equal(page.$('job').hidden, true, 'the job card saw nothing');
  assert.equal(page.window.document.getElementById('run').getAttribute('aria-busy'), null);

  // Reopened later: the saved draft is what the editor starts from.
  await page.open('#edit/p1/1');
  assert.equal(page.world.mounts[1].clip.stored.draft.version, 2);
});

test('a draft of an earlier session is exported on leaving only when the clip does not show it yet', async () => {
  for (const [made, exported] of [[3, 1], [4, 0]]) {
    const page = editorPage({ state: { draft: { segments: [{ start: 10, end: 40 }], version: 4 }, clip: { ...STORED, draft: { version: made }, draftVersion: made } } });
    page.bundle();
    await settle(10);
    await page.open('#edit/p1/1');
    await page.go('#videos');
    assert.equal(page.commands('job_start').length, exported, `clip at draft ${made}`);
    if (exported) {
      const { edit } = page.commands('job_start')[0].args.request;
      assert.deepEqual(edit.captions, [{ text: 'salut', start: 1, end: 1.4 }], 'the stored captions, in the clip’s time');
    }
  }
});

test('previews: asked once a page run with one present, again after a minute without one', async () => {
  const page = editorPage({ state: { planned: true } });
  page.bundle();
  await settle(10);
  await page.open('#edit/p1/1');
  const { plan } = page.world.mounts[0];
  let made = 0;
  page.world.table.clip_preview_make = () => {
    made += 1;
    return Promise.reject('preview_failed (exit code: 1)');
  };
  assert.equal(await plan(), null);
  assert.equal(made, 1);
  page.clock.advance(1000);
  assert.ok(page.$('log').textContent.includes('aperçu : preview_failed (exit code: 1)'), 'logged');
  assert.equal(page.$('edit-preparing').hidden, true);
  await plan();
  assert.equal(made, 1, 'not again within a minute');
  page.clock.advance(60001);
  await plan();
  assert.equal(made, 2);

  const preview = { version: 3, source: '/p/clip-01.preview.mp4', files: ['/p/clip-01.preview.mp4', 7], plan: { duration: 20, proxy: { width: 360, height: 640 } } };
  page.world.table.clip_preview_make = () => {
    made += 1;
    page.world.state.preview = preview;
    return Promise.resolve(null);
  };
  page.clock.advance(60001);
  assert.deepEqual(JSON.parse(JSON.stringify(await plan())), {
    version: 3,
    previewPlan: preview.plan,
    liveBase: null,
    proxy: { url: 'file-addr:/p/clip-01.preview.mp4', width: 360, height: 640, offsetSec: 0 },
    files: { '/p/clip-01.preview.mp4': 'file-addr:/p/clip-01.preview.mp4' },
    busy: false,
  });
  assert.equal(made, 3);
  page.clock.advance(60001);
  await plan();
  assert.equal(made, 3, 'a preview without a live base is made once a page run');
});

test('a download from the editor first exports the pending draft, then saves the new video', async () => {
  const page = editorPage({ table: { export_file: '/home/u/Le clip.mp4' } });
  page.bundle();
  await settle(10);
  await page.open('#edit/p1/1');
  const options = page.world.mounts[0];
  options.onRender({ segments: [{ start: 10, end: 25 }], version: 1 }, []);
  const downloading = options.onDownload();
  await settle(10);
  assert.equal(page.commands('job_start').length, 1);
  assert.equal(page.$('edit-pill').hidden, false, 'the pill over the preview');
  page.emit('job:message', { type: 'stage', ratio: 0.25 });
  assert.match(page.$('edit-pill').textContent, /25 %/);
  assert.equal(page.commands('export_file').length, 0);
  page.emit('job:message', { type: 'done', code: 0, status: 'done' });
  page.emit('job:message', { type: 'exit', code: 0 });
  await downloading;
  await settle(10);
  assert.equal(page.$('edit-pill').hidden, true);
  assert.deepEqual(page.commands('export_file')[0].args, { from: '/data/p1/clip-01.mp4', name: 'Le clip', label: 'Vidéo' });
});

// The clip editor's re-export queue: one re-export at a time and none beside a clip job, the request it
// sends, the job events it takes while it runs, and the waiters of a download or publish.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createEditQueue, editRequest } from '../../renderer/src/app/editor-queue.js';
import { createTranslator } from '../../renderer/src/app/i18n.js';
import { notDrawnText } from '../../renderer/src/app/not-drawn.js';
import { settle } from './page_env.mjs';
import desktopFr from '../../renderer/messages/desktop/fr.json' with { type: 'json' };
import desktopEn from '../../renderer/messages/desktop/en.json' with { type: 'json' };
import desktopJa from '../../renderer/messages/desktop/ja.json' with { type: 'json' };

const RUN = { key: 'p1-2', projectId: 'p1', index: 2, sourcePath: '/v.mp4', startSec: 10, endSec: 40, href: '#edit/p1/2' };
const OTHER = { ...RUN, key: 'p1-3', index: 3, href: '#edit/p1/3' };
const draft = (extra = {}) => ({ segments: [{ start: 10, end: 40 }], version: 1, ...extra });

function harness({ refuse = null, hash = '#edit/p1/2' } = {}) {
  const world = { running: false, hash, jobs: [], lines: [], status: null, pill: null, refreshed: 0, redrawn: 0, runningMarks: [] };
  const queue = createEditQueue({
    host: {
      editJob: (...args) => {
        world.jobs.push(args);
        return refuse ? Promise.reject(refuse) : Promise.resolve({ projectId: args[0] });
      },
    },
    log: (line) => world.lines.push(line),
    jobRunning: () => world.running,
    setRunning: (on) => {
      world.running = on;
      world.runningMarks.push(on);
    },
    onRoute: (href) => href === world.hash,
    showStatus: (text, alert) => {
      world.status = text ? { text, alert } : null;
    },
    showPill: (percent) => {
      world.pill = percent;
    },
    errorText: (code) => ({ disk_full: 'Disque plein.', edit_failed: 'Pas mis à jour.', session_required: 'Reconnectez-vous.' })[code] ?? null,
    savedFailedText: () => 'Le clip n’a pas pu être mis à jour.',
    refreshSession: () => {
      world.refreshed += 1;
    },
    onVideos: () => world.hash === '#videos',
    redrawLibrary: () => {
      world.redrawn += 1;
    },
  });
  const end = (done) => {
    if (done) queue.onJobMessage(done);
    queue.onJobMessage({ type: 'exit', code: 0 });
  };
  return { queue, world, end };
}

test('the request: the stored cut with corrected captions in clip time, or the new cut without them', () => {
  const words = [
    { text: 'un', start: 11, end: 11.5 },
    { text: 'deux', start: 12, end: 12.5 },
    { text: 'trois', start: 13, end: 13.5 },
  ];
  const same = draft({ segments: [{ start: 10.005, end: 39.992 }], words: [{ start: 11, text: 'UN' }, { start: 12, removed: true }], titles: [] });
  assert.deepEqual(editRequest(RUN, same, words), {
    startSec: 10,
    endSec: 40,
    captions: [
      { text: 'UN', start: 0.995, end: 1.495 },
      { text: 'trois', start: 2.995, end: 3.495 },
    ],
    layers: [],
    sfx: [],
    subtitles: null,
    titles: [],
    draft: same,
  });
  const longer = draft({ segments: [{ start: 8, end: 40 }], anchor: null, layers: [{ id: 'f' }], subtitles: { styleId: 'sub-kinetic' } });
  const request = editRequest(RUN, longer, words);
  assert.deepEqual(Object.keys(request), ['startSec', 'endSec', 'layers', 'sfx', 'subtitles', 'anchor', 'draft']);
  assert.deepEqual([request.startSec, request.endSec, request.anchor], [8, 40, null]);
});

test('the request names where the export finds the placed sounds: the account sound\'s address', () => {
  const sounds = [{ id: 's1', name: 'Gong', url: 'https://files.example/s1.wav' }, { id: 's2', name: 'Clap', url: 'https://files.example/s2.wav' }];
  const placed = draft({ sfx: [{ userSoundId: 's1', at: 2, volume: 1 }, { userSoundId: 'gone', at: 3, volume: 1 }] });
  const request = editRequest({ ...RUN, sounds }, placed, []);
  assert.deepEqual(request.files, { 'user-sound:s1': 'https://files.example/s1.wav' });
  assert.equal(request.sfx, placed.sfx);
  // Without the account's sounds (offline when the editor opened) nothing can be named.
  assert.equal('files' in editRequest({ ...RUN, sounds: null }, placed, []), false);
});

test('what the export leaves out is said on the clip\'s editor in the interface\'s language', async () => {
  const desktop = { fr: desktopFr, en: desktopEn, ja: desktopJa };
  const text = (locale, members) => notDrawnText(createTranslator({ locale, site: {}, desktop }), locale, members);
  assert.equal(text('fr', ['spotlight', 'sfx']), 'Le clip exporté ne contient pas : les éléments mis en avant et des sons introuvables.');
  assert.equal(text('en', ['sfx', 'audio', 'frames']), 'The exported clip leaves out: sounds that cannot be found, audio tracks that cannot be found, and elements the program cannot draw.');
  assert.equal(text('ja', ['spotlight']), '書き出したクリップに含まれないもの：強調表示の要素。');

  const lines = [];
  const seen = [];
  const noticed = createEditQueue({
    host: { editJob: () => Promise.resolve({}) },
    log: (line) => lines.push(line),
    jobRunning: () => false,
    setRunning: () => {},
    onRoute: (href) => href === RUN.href,
    showStatus: (shown, alert) => seen.push([shown, alert]),
    showPill: () => {},
    errorText: () => null,
    noticeText: (m) => (m.code === 'not_drawn' ? text('fr', m.members) : null),
    savedFailedText: () => 'échec',
    refreshSession: () => {},
    onVideos: () => false,
    redrawLibrary: () => {},
  });
  noticed.queueEdit('p1-2', { run: RUN, draft: draft(), words: [] });
  noticed.flushEdit();
  await settle();
  noticed.onJobMessage({ type: 'notice', code: 'fonts_missing' });
  noticed.onJobMessage({ type: 'notice', code: 'not_drawn', members: ['sfx'] });
  assert.deepEqual(seen.at(-1), ['Le clip exporté ne contient pas : des sons introuvables.', false]);
  assert.ok(lines.includes('Le clip exporté ne contient pas : des sons introuvables.'));
  noticed.onJobMessage({ type: 'done', code: 0, status: 'done' });
  noticed.onJobMessage({ type: 'exit', code: 0 });
  assert.deepEqual(seen.at(-1), ['Le clip exporté ne contient pas : des sons introuvables.', false], 'the notice stays after the export');
});

test('two quick saves leave one pending export with the later draft; leaving runs it; its end settles', async () => {
  const { queue, world, end } = harness();
  queue.queueEdit('p1-2', { run: RUN, draft: draft({ version: 1 }), words: [] });
  queue.queueEdit('p1-2', { run: RUN, draft: draft({ version: 2 }), words: [] });
  assert.equal(queue.pending.size, 1);
  queue.flushEdit();
  await settle();
  assert.equal(world.jobs.length, 1);
  const [projectId, sourcePath, index, edit] = world.jobs[0];
  assert.deepEqual([projectId, sourcePath, index, edit.draft.version], ['p1', '/v.mp4', 2, 2]);
  assert.deepEqual([world.running, world.pill, queue.takesJobEvents()], [true, 0, true]);
  assert.ok(world.lines.includes('ré-export : p1 clip 2'));

  queue.onJobMessage({ type: 'stage', step: 'render', ratio: 0.426 });
  assert.equal(world.pill, 43);
  world.hash = '#videos';
  queue.onJobMessage({ type: 'stage', ratio: 0.9 });
  assert.equal(world.pill, 43, 'the pill moves only on the clip’s route');
  queue.onJobMessage({ type: 'stderr', line: 'ffmpeg: hello' });
  queue.onJobMessage({ type: 'raw', line: 'plain' });
  end({ type: 'done', code: 0, status: 'done' });
  assert.deepEqual([world.running, world.pill, queue.takesJobEvents(), world.redrawn], [false, null, false, 1]);
  assert.ok(world.lines.includes('stderr : ffmpeg: hello') && world.lines.includes('plain'));
  assert.equal(await queue.clipExported('p1-2'), true, 'nothing left for the clip');
});

test('nothing goes beside a clip job: leaving exports once the job has ended', async () => {
  const { queue, world } = harness();
  world.running = true;
  queue.queueEdit('p1-2', { run: RUN, draft: draft(), words: [] });
  queue.flushEdit();
  assert.equal(world.jobs.length, 0);
  world.running = false;
  queue.jobEnded();
  await settle();
  assert.equal(world.jobs.length, 1);
});

test('a download waits for the pending export and learns whether it succeeded', async () => {
  const { queue, world, end } = harness();
  queue.queueEdit('p1-2', { run: RUN, draft: draft(), words: [] });
  let answer = null;
  queue.clipExported('p1-2').then((ok) => {
    answer = ok;
  });
  await settle();
  assert.equal(world.jobs.length, 1, 'waiting starts the export');
  queue.onJobMessage({ type: 'stage', ratio: 0.5 });
  await settle();
  assert.equal(answer, null);
  // A newer draft arrives meanwhile: a success of the older one keeps the download waiting.
  queue.queueEdit('p1-2', { run: RUN, draft: draft({ version: 2 }), words: [] });
  end({ type: 'done', code: 0 });
  await settle();
  assert.equal(answer, null);
  assert.equal(world.jobs.length, 2, 'the newer draft runs next');
  end({ type: 'done', code: 0 });
  await settle();
  assert.equal(answer, true);
});

test('a failed or cancelled export is kept: the download says no, and the next one exports again', async () => {
  const { queue, world, end } = harness();
  queue.queueEdit('p1-2', { run: RUN, draft: draft(), words: [] });
  const first = queue.clipExported('p1-2');
  await settle();
  queue.onJobMessage({ type: 'error', code: 'disk_full', message: 'no space' });
  end({ type: 'done', code: 1, status: 'failed' });
  assert.equal(await first, false);
  assert.deepEqual(world.status, { text: 'Disque plein.', alert: true });
  assert.ok(world.lines.includes('erreur disk_full : no space'));
  assert.equal(queue.failed.has('p1-2'), true);
  queue.flushEdit();
  await settle();
  assert.equal(world.jobs.length, 1, 'a failure is not retried on its own');

  const second = queue.clipExported('p1-2');
  await settle();
  assert.equal(world.jobs.length, 2, 'the draft goes again instead of the old video');
  end({ type: 'done', cancelled: true, code: 130 });
  assert.equal(await second, false, 'cancelled');

  const third = queue.clipExported('p1-2');
  await settle();
  end({ type: 'done', code: 0 });
  assert.equal(await third, true);
  assert.equal(queue.failed.size, 0);
});

test('a refused launch, an end without outcome, an unknown code and a session to renew', async () => {
  const refused = harness({ refuse: 'busy' });
  refused.queue.queueEdit('p1-2', { run: RUN, draft: draft(), words: [] });
  refused.queue.queueEdit('p1-3', { run: OTHER, draft: draft(), words: [] });
  const waiting = refused.queue.clipExported('p1-2');
  assert.equal(await waiting, false);
  await settle();
  assert.ok(refused.world.lines.includes('erreur : busy'));
  assert.deepEqual(refused.world.status, null, 'the next export empties the status line');
  assert.equal(refused.world.jobs.length, 2, 'the queue goes on with the next clip');
  assert.deepEqual(refused.world.runningMarks, [true, false, true, false]);

  const silent = harness();
  silent.queue.queueEdit('p1-2', { run: RUN, draft: draft(), words: [] });
  silent.queue.flushEdit();
  await settle();
  silent.end(null);
  assert.deepEqual(silent.world.status, { text: 'Le clip n’a pas pu être mis à jour.', alert: true });

  const unknown = harness();
  unknown.queue.queueEdit('p1-2', { run: RUN, draft: draft(), words: [] });
  unknown.queue.flushEdit();
  await settle();
  unknown.queue.onJobMessage({ type: 'error', code: 'Weird-Code' });
  assert.equal(unknown.world.status.text, 'Pas mis à jour.');
  unknown.queue.onJobMessage({ type: 'error', code: 'session_required' });
  assert.equal(unknown.world.refreshed, 1);
});

test('a draft without passages, and a deleted clip, leave no waiter behind', async () => {
  const { queue, world } = harness();
  queue.queueEdit('p1-2', { run: RUN, draft: { version: 3 }, words: [] });
  assert.equal(await queue.clipExported('p1-2'), false);
  assert.equal(world.jobs.length, 0);

  world.running = true;
  queue.queueEdit('p1-3', { run: OTHER, draft: draft(), words: [] });
  const waiting = queue.clipExported('p1-3');
  queue.forget('p1-3');
  assert.equal(await waiting, false);
  assert.equal(queue.pending.size, 0);
});

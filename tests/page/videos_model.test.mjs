// My videos' rules without the page: titles and addresses, saved choices, the sorter's queue, what each
// card, running card and group shows and offers, the list's blocks and keys, the automations and the
// "+ Clips" references; then the arithmetic of the list's window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { createTranslator } from '../../renderer/src/app/i18n.js';
import {
  EXPORTED_KEEP,
  automationId,
  batchGroupView,
  clipCardView,
  clipHref,
  clipTitle,
  currentProjectOf,
  emotionMark,
  emptyKey,
  expiryLabel,
  exportedOf,
  inCurrentProject,
  isActiveAuto,
  jobWorksOn,
  keepsLastClip,
  libraryAutos,
  libraryBlocks,
  libraryEntries,
  localIdsOf,
  localRunState,
  mediaUrl,
  offersReferences,
  pickReferences,
  planLibrary,
  projectGroupView,
  projectTitle,
  referenceSections,
  savedClipOf,
  siteCardView,
  siteHref,
  siteRunView,
  siteTaskView,
  sortPathOf,
  sortQueue,
  uniqueKey,
  versioned,
  withExported,
} from '../../renderer/src/app/videos-model.js';
import {
  BLOCK_GUESS,
  createHeights,
  listPlan,
  windowPadding,
  windowRange,
} from '../../renderer/src/app/videos-window.js';

const root = resolve(import.meta.dirname, '../..');
const json = (path) => JSON.parse(readFileSync(resolve(root, path), 'utf8'));
const t = createTranslator({
  locale: 'fr',
  site: { fr: json('renderer/messages/site/fr.json') },
  desktop: { fr: json('renderer/messages/desktop/fr.json'), en: json('renderer/messages/desktop/en.json') },
});
const tv = (key, vars) => t(`videos:${key}`, vars);

const NOW = Date.parse('2026-03-10T12:00:00Z');
const HOUR = 3600000;

const clip = (index, extra = {}) => ({ index, status: 'done', output: `/data/clip-${index}.mp4`, ...extra });
const entry = (id, extra = {}) => ({
  id,
  status: 'done',
  title: id,
  createdAt: '2026-03-01T10:00:00Z',
  updatedAt: '2026-03-01T10:30:00Z',
  clips: [],
  ...extra,
});

// ---- Titles and addresses ------------------------------------------------------------------------------

test('titles: the entry and clip titles trimmed, else the source file name, else "Vidéo"; any script or length whole', () => {
  const long = 'Un très long titre '.repeat(20).trim();
  // [entry, project title]
  const cases = [
    [entry('a', { title: '  Mon direct  ' }), 'Mon direct'],
    [entry('a', { title: '   ', source: '/home/u/Vidéos/match.final.mp4' }), 'match.final'],
    [entry('a', { title: undefined, source: { path: 'C:\\Users\\u\\Videos\\cours.webm' } }), 'cours'],
    [entry('a', { title: 42, source: '/v/archive.backup' }), 'archive.backup', 'an extension of more than 5 characters stays'],
    [entry('a', { title: '', source: '/v/' }), 'Vidéo'],
    [entry('a', { title: '', source: 7 }), 'Vidéo'],
    [{ id: 'a' }, 'Vidéo'],
    [null, 'Vidéo'],
    [entry('a', { title: 'حلقة النقاش الأولى' }), 'حلقة النقاش الأولى'],
    [entry('a', { title: long }), long],
  ];
  for (const [e, expected, why] of cases) assert.equal(projectTitle(e, t), expected, why ?? JSON.stringify(e));

  const e = entry('Match', { title: ' Match ' });
  assert.equal(clipTitle(e, clip(2, { title: '  Le but  ' }), t), 'Le but');
  assert.equal(clipTitle(e, clip(2, { title: ' ' }), t), 'Match · clip 2');
  assert.equal(clipTitle(e, clip(3, { title: null }), t), 'Match · clip 3');
  assert.equal(clipTitle(entry('x', { title: '' }), null, t), 'Vidéo · clip ');
});

test('addresses: the editor, media through the media base, versions, site pages and the sorting page', () => {
  assert.equal(clipHref({ id: 'mon projet/#1' }, clip(3)), '#edit/mon%20projet%2F%231/3');
  assert.equal(clipHref({ id: 'p' }, undefined), '#edit/p/');

  const fileSrc = (path) => `file:${path}`;
  assert.equal(mediaUrl('/a b.mp4', { mediaBase: 'http://127.0.0.1:9/m' }, fileSrc), 'http://127.0.0.1:9/m?p=%2Fa%20b.mp4');
  assert.equal(mediaUrl('/a.mp4', { mediaBase: 7 }, fileSrc), 'file:/a.mp4');
  assert.equal(mediaUrl('/a.mp4', null, fileSrc), 'file:/a.mp4');
  assert.equal(mediaUrl('', { mediaBase: 'http://m' }, fileSrc), '');
  assert.equal(mediaUrl(undefined, null, fileSrc), '');

  const e = { updatedAt: '2026-03-01T10:30:00+01:00' };
  assert.equal(versioned('file:/a.jpg', e), 'file:/a.jpg?v=2026-03-01T10%3A30%3A00%2B01%3A00');
  assert.equal(versioned('http://m?p=x', e), 'http://m?p=x&v=2026-03-01T10%3A30%3A00%2B01%3A00');
  assert.equal(versioned('', e), '');
  assert.equal(versioned('file:/a.jpg', {}), 'file:/a.jpg');
  assert.equal(versioned('file:/a.jpg', null), 'file:/a.jpg');

  assert.equal(siteHref('/dashboard/videos?x=1'), '#site/%2Fdashboard%2Fvideos%3Fx%3D1');
  assert.equal(siteHref(''), '');
  assert.equal(siteHref(undefined), '');
  assert.equal(sortPathOf('job 1&2'), '/dashboard/videos/trier?jobId=job%201%262');
  assert.equal(sortPathOf(''), '/dashboard/videos/trier');
  assert.equal(sortPathOf(12), '/dashboard/videos/trier');
});

// ---- Saved choices and the library's answer ---------------------------------------------------------------

test('saved outputs: texts only, a saved one moves last, the newest 500 kept of thousands', () => {
  assert.deepEqual([...exportedOf(null)], []);
  assert.deepEqual([...exportedOf({ a: 1 })], []);
  assert.deepEqual([...exportedOf(['/a', 3, null, '/b', '/a'])], ['/a', '/b']);
  assert.deepEqual(withExported(exportedOf(['/a', '/b', '/c']), '/a'), ['/b', '/c', '/a']);
  assert.deepEqual(withExported(new Set(), '/a'), ['/a']);

  const many = Array.from({ length: 3000 }, (_, i) => `/clip-${i}.mp4`);
  const kept = withExported(exportedOf(many), '/new.mp4');
  assert.equal(kept.length, EXPORTED_KEEP);
  assert.equal(kept[kept.length - 1], '/new.mp4');
  assert.equal(kept[0], `/clip-${3000 - EXPORTED_KEEP + 1}.mp4`, 'the oldest go first');
});

test('the library: entries with an id, the current project, and the local projects it holds', () => {
  assert.deepEqual(libraryEntries(null), []);
  assert.deepEqual(libraryEntries([{ id: 'a' }, { id: 3 }, null, [], 'b', { title: 'x' }]), [{ id: 'a' }]);
  assert.equal(currentProjectOf({ currentId: 'p1' }), 'p1');
  for (const data of [null, {}, { currentId: '' }, { currentId: 3 }, []]) assert.equal(currentProjectOf(data), null);

  const entries = [{ id: 'mapped-p2' }, { id: 'mapped-p1' }, { id: 'unmapped' }];
  const saved = { 'mapped-p2': 'p2', 'mapped-p1': 'p1' };
  const data = (currentId, projects = [{ id: 'p1' }, { id: 'p2' }]) => ({ currentId, projects });
  // [service data, saved map, ids shown]
  const cases = [
    [null, saved, ['mapped-p2', 'mapped-p1', 'unmapped'], 'no service data: all'],
    [data('p1', []), saved, ['mapped-p2', 'mapped-p1', 'unmapped'], 'no service project: all'],
    [data('p1'), saved, ['mapped-p1', 'unmapped'], 'one not saved belongs to the first project'],
    [data('p2'), saved, ['mapped-p2']],
    [data('p3'), saved, []],
    [data('p1'), null, ['mapped-p2', 'mapped-p1', 'unmapped'], 'an unreadable map: all go to the first'],
    [data('p1', ['p1', { id: 'p2' }]), saved, ['mapped-p1'], 'a first project of another shape owns nothing'],
    [data('p1'), { toString: 'p2' }, ['mapped-p2', 'mapped-p1', 'unmapped'], 'only the map own keys count'],
  ];
  for (const [d, map, ids, why] of cases) {
    assert.deepEqual(inCurrentProject(entries, d, map).map((e) => e.id), ids, why ?? JSON.stringify(d));
  }
  assert.deepEqual(inCurrentProject([], data('p1'), saved), []);
});

test("the page's job, the last clip of a running entry, the clip a save writes", () => {
  assert.equal(jobWorksOn({ running: true, job: { projectId: 'a' } }, 'a'), true);
  assert.equal(jobWorksOn({ running: false, job: { projectId: 'a' } }, 'a'), false);
  assert.equal(jobWorksOn({ running: true, job: null }, 'a'), false);
  assert.equal(jobWorksOn({ running: true, job: { projectId: 'b' } }, 'a'), false);

  const going = entry('g', { status: 'rendering', clips: [clip(1), clip(2, { status: 'rendering' })] });
  // [entry, index, kept]
  const cases = [
    [going, 1, true, 'the only finished clip of a running entry'],
    [going, 2, false],
    [{ ...going, clips: [clip(1), clip(2)] }, 1, false],
    [{ ...going, status: 'queued', clips: [] }, 1, true, 'no finished clip: removing any empties it'],
    [{ ...going, status: 'done' }, 1, false, 'a finished entry may lose its last clip'],
    [{ ...going, status: 'failed' }, 1, false],
  ];
  for (const [e, index, kept, why] of cases) assert.equal(keepsLastClip(e, index), kept, why ?? `${e.status} ${index}`);

  const list = [null, entry('a', { clips: [clip(1), clip(2, { output: '' }), null, clip(3, { output: 5 })] })];
  assert.equal(savedClipOf(list, 'a', 1).clip.output, '/data/clip-1.mp4');
  assert.equal(savedClipOf(list, 'a', 1).entry.id, 'a');
  for (const [l, id, index] of [
    [list, 'a', 2],
    [list, 'a', 3],
    [list, 'a', 9],
    [list, 'b', 1],
    [null, 'a', 1],
    [[{ id: 'a', clips: 'x' }], 'a', 1],
  ]) {
    assert.equal(savedClipOf(l, id, index), null, `${id} ${index}`);
  }
});

test("the sorter's queue: unsorted clips in the order of the ids, the chosen clip first", () => {
  const projects = [
    entry('a', { clips: [clip(1), clip(2, { kept: true }), clip(3), clip(4, { status: 'failed' }), clip(5, { output: '' })] }),
    entry('b', { clips: [clip(1), clip(2)] }),
    entry('empty'),
  ];
  const queue = (...args) => sortQueue(projects, ...args).map((item) => `${item.entry.id}${item.clip.index}`);
  assert.deepEqual(queue(['a', 'b']), ['a1', 'a3', 'b1', 'b2'], 'kept, unfinished and fileless clips are not sorted');
  assert.deepEqual(queue(['b', 'a']), ['b1', 'b2', 'a1', 'a3']);
  assert.deepEqual(queue('a'), ['a1', 'a3'], 'one id');
  assert.deepEqual(queue(['gone', 'empty']), []);
  assert.deepEqual(queue([]), []);
  assert.deepEqual(queue(['a', 'b'], 3), ['a3', 'a1', 'b1', 'b2'], 'a clip of the first id by default');
  assert.deepEqual(queue(['a', 'b'], 1, 'b'), ['b1', 'a1', 'a3', 'b2'], 'the same index of another entry');
  assert.deepEqual(queue(['a', 'b'], 2), ['a1', 'a3', 'b1', 'b2'], 'a kept clip is not brought');
  assert.deepEqual(queue(['a', 'b'], 0), ['a1', 'a3', 'b1', 'b2']);
  assert.deepEqual(queue(['a', 'b'], null, 'b'), ['a1', 'a3', 'b1', 'b2']);
});

// ---- Cards ------------------------------------------------------------------------------------------------

test("clip cards: title, newness, the main action, the menu and the expiry of what is not kept", () => {
  const e = entry('Match', { title: 'Match' });
  const exported = exportedOf(['/data/clip-2.mp4']);
  // [clip, single, title, isNew, main, menu, expiry]
  const cases = [
    [clip(1), false, 'Match · clip 1', true, 'sort', ['delete'], true],
    [clip(2), false, 'Match · clip 2', false, 'sort', ['delete'], true],
    [clip(3, { kept: true, title: 'Le but' }), false, 'Le but', true, 'publish', ['delete'], false],
    [clip(3, { kept: 'yes' }), false, 'Match · clip 3', true, 'sort', ['delete'], true],
    [clip(4, { title: 'Le but' }), true, 'Match', true, 'sort', ['relaunch', 'delete'], true],
    [clip(5, { output: undefined }), false, 'Match · clip 5', false, 'sort', ['delete'], true],
  ];
  for (const [c, single, title, isNew, main, menu, expiry] of cases) {
    const view = clipCardView(e, c, { exported, single }, t);
    assert.deepEqual(
      { title: view.title, isNew: view.isNew, main: view.main, menu: view.menu, expiry: view.expiry },
      { title, isNew, main, menu, expiry },
      JSON.stringify(c),
    );
    assert.equal(view.key, `clip:Match:${c.index}`);
    assert.equal(view.href, `#edit/Match/${c.index}`);
  }
});

test('service cards: sort on the site while not kept, else publish; the page that customizes; missing fields', () => {
  const video = { id: 'v1', type: 'clip', title: 'Le but', href: '/v/1', thumb: '/t.jpg', src: '/s.mp4', jobId: 'j1' };
  const unsorted = siteCardView({ ...video, kept: false, isNew: true });
  assert.equal(unsorted.main, 'sort');
  assert.equal(unsorted.sortHref, '#site/%2Fdashboard%2Fvideos%2Ftrier%3FjobId%3Dj1');
  assert.equal(unsorted.isNew, true);
  assert.equal(unsorted.customize, '#site/%2Fv%2F1', 'without its own page, the video page');

  const kept = siteCardView({ ...video, kept: true, customizeHref: '/edit/1' });
  assert.deepEqual(
    { key: kept.key, main: kept.main, sortHref: kept.sortHref, customize: kept.customize, isNew: kept.isNew },
    { key: 'video:clip:v1', main: 'publish', sortHref: '', customize: '#site/%2Fedit%2F1', isNew: false },
  );
  assert.equal(siteCardView(video).main, 'publish', 'a video that does not say is not sorted on the site');

  assert.deepEqual(siteCardView({ kept: false }), {
    key: 'video::',
    title: '',
    page: '',
    thumb: '',
    src: '',
    isNew: false,
    main: 'sort',
    sortHref: '#site/%2Fdashboard%2Fvideos%2Ftrier',
    customize: '',
    expiry: true,
  });
  assert.equal(kept.expiry, false, 'a kept video is not deleted: no countdown');
});

test('emotions and expiry: known emotions only, the time left in days, hours or minutes, urgent within a day', () => {
  assert.equal(emotionMark('laugh'), '😂');
  for (const other of ['toString', '__proto__', 'LAUGH', '', null, 3]) assert.equal(emotionMark(other), null, String(other));

  const at = (ms) => new Date(NOW + ms).toISOString();
  // [expiresAt, text, urgent]
  const cases = [
    [at(3 * 24 * HOUR + 5 * HOUR), 'Clip supprimé dans 3 jours', false],
    [at(24 * HOUR), 'Clip supprimé dans 1 jour', true],
    [at(23 * HOUR + 59 * 60000), 'Clip supprimé dans 23 heures', true],
    [at(HOUR), 'Clip supprimé dans 1 heure', true],
    [at(59 * 60000), 'Clip supprimé dans 59 minutes', true],
    [at(10000), 'Clip supprimé dans 1 minute', true],
    [at(-HOUR), 'Clip supprimé dans 1 minute', true],
  ];
  for (const [expiresAt, text, urgent] of cases) assert.deepEqual(expiryLabel(expiresAt, NOW, tv), { text, urgent }, expiresAt);
  for (const none of ['', 'demain', undefined, 17]) assert.equal(expiryLabel(none, NOW, tv), null, String(none));
});

// ---- Running cards ----------------------------------------------------------------------------------------

test("a local entry's running card: the step and progress of the page's job, other entries, stopped ones", () => {
  const going = (extra = {}) => entry('g', { status: 'rendering', clipsRequested: 3, prompt: '  les buts ', ...extra });
  const job = (step, ratio) => ({ step, ratio });
  // [entry, mine, job, step, progress, canStop]
  const cases = [
    [going(), true, job('download', 0.25), 'upload', 0.25, true],
    [going(), true, job('transcribe', 0.5), 'analysis', 0.5, true],
    [going(), true, job('select', Number.NaN), 'analysis', null, true],
    [going(), true, job('frame', '0.5'), 'analysis', null, true],
    [going(), true, job('render', 0.9), 'clips', { done: 0, total: 3 }, true],
    [going(), true, job('prepare', 0.1), null, 0.1, true],
    [going(), true, null, null, null, true],
    [going({ clips: [clip(1), clip(2)] }), true, job('transcribe', 0.5), 'clips', { done: 2, total: 3 }, true],
    [going(), false, job('download', 0.25), null, null, false],
    [going({ clips: [clip(1), clip(2)], clipsRequested: undefined }), false, null, 'clips', { done: 2, total: 2 }, false],
    [going({ clipsRequested: 'x' }), true, job('render', 0), 'clips', { done: 0, total: 1 }, true],
    [going({ status: 'failed' }), true, job('download', 0.25), null, null, false],
  ];
  for (const [e, mine, j, step, progress, canStop] of cases) {
    const run = localRunState(e, mine, j);
    const label = `${e.status} ${mine} ${JSON.stringify(j)} ${e.clips.length}`;
    assert.equal(run.step, step, label);
    assert.deepEqual(run.progress, progress, label);
    assert.equal(run.canStop, canStop, label);
    assert.equal(run.going, e.status === 'rendering', label);
  }

  const run = localRunState(going({ cleanup: true, clips: [clip(1), clip(2, { thumbnail: '/t2.jpg' })] }), false, null);
  assert.deepEqual(
    { kind: run.kind, date: run.date, dated: run.dated, ask: run.ask, thumb: run.thumb.clip.index },
    { kind: 'cleanup', date: '2026-03-01T10:00:00Z', dated: true, ask: 'les buts', thumb: 2 },
  );
  const bare = localRunState({ id: 'x', status: 'queued' }, false, null);
  assert.deepEqual(
    { kind: bare.kind, date: bare.date, dated: bare.dated, ask: bare.ask, thumb: bare.thumb, step: bare.step },
    { kind: 'video', date: '', dated: false, ask: '', thumb: null, step: null },
  );
  assert.equal(localRunState({ id: 'x', createdAt: 'hier' }, false, null).dated, false);
  assert.equal(t(localRunState({ id: 'x', status: 'failed' }, false, null).failedKey), 'La création a échoué.');
  assert.equal(t(localRunState({ id: 'x', status: 'cancelled' }, false, null).failedKey), 'Annulé.');
});

test("a service creation's running card: the kind in words when known, the percentage, stuck, failed", () => {
  const view = (run, task = {}) => siteRunView({ title: 'La tâche', ...task, run }, t);
  // [pct given, pct shown]
  for (const [given, shown] of [
    [42, 42],
    [42.5, 42.5],
    ['37', 37],
    [0, 0],
    ['', null],
    [null, null],
    [undefined, null],
    ['abc', null],
    [Number.POSITIVE_INFINITY, null],
  ]) {
    assert.equal(view({ pct: given }).pct, shown, String(given));
  }
  assert.equal(view({ kind: 'cleanup' }).kind, 'Clips retouchés');
  assert.equal(view({ kind: 'unknown-kind' }).kind, 'unknown-kind', 'an unknown kind as the service wrote it');
  assert.equal(view({}).kind, '');

  const going = view({ title: '', ask: '  les buts ', phrase: 'Analyse', canRelaunch: true });
  assert.deepEqual(
    { title: going.title, ask: going.ask, going: going.going, canCancel: going.canCancel, canRelaunch: going.canRelaunch, stuck: going.stuck },
    { title: 'La tâche', ask: 'les buts', going: true, canCancel: true, canRelaunch: true, stuck: null },
  );
  const failed = view({ failed: true, noCharge: true, title: 'Run' });
  assert.deepEqual(
    { title: failed.title, going: failed.going, canCancel: failed.canCancel, failedText: failed.failedText, noCharge: failed.noCharge },
    { title: 'Run', going: false, canCancel: false, failedText: 'La création a échoué.', noCharge: true },
  );
  assert.equal(view({ failed: true, error: 'Vidéo trop longue' }).failedText, 'Vidéo trop longue');

  assert.deepEqual(view({ stuck: true }).stuck, { body: '', actions: [{ label: 'Relancer', primary: true }] });
  assert.deepEqual(
    view({ stuck: true, stuckBody: 'Bloqué', stuckActions: [{ label: 'Écrire', primary: 'yes' }, null, { label: 3 }] }).stuck,
    { body: 'Bloqué', actions: [{ label: 'Écrire', primary: false }, { label: '', primary: false }] },
  );
});

// ---- Groups and the list ----------------------------------------------------------------------------------

test('a project group offers "Relancer" when stopped short and "+ Clips" when the service allows more', () => {
  const two = [clip(1), clip(2, { kept: true })];
  // [entry, relaunch, more]
  const cases = [
    [entry('a', { clips: two, clipsRequested: 2 }), false, false],
    [entry('a', { clips: two, canMore: true }), false, true],
    [entry('a', { status: 'partial', clips: two, clipsRequested: 3, canMore: true }), true, true],
    [entry('a', { status: 'failed', clips: two, clipsRequested: 3, canMore: true }), true, false],
    [entry('a', { status: 'cancelled', clips: two, clipsRequested: 2 }), false, false],
    [entry('a', { status: 'cancelled', clips: two, clipsRequested: 5 }), true, false],
    [entry('a', { status: 'failed', clips: two }), false, false, 'one clip asked when the entry does not say'],
    [entry('a', { clips: [], canMore: true }), false, false],
    [entry('a', { clips: two, canMore: 'true' }), false, false],
  ];
  for (const [e, relaunch, more, why] of cases) {
    const group = projectGroupView(e);
    const label = why ?? `${e.status} ${e.clipsRequested} ${e.canMore}`;
    assert.equal(group.relaunch, relaunch, label);
    assert.equal(group.more, more, label);
  }
  const group = projectGroupView(entry('a', { clips: [...two, clip(3, { status: 'failed' })] }));
  assert.deepEqual(
    { ids: group.ids, clips: group.clips.map((c) => c.index), unsorted: group.unsorted, date: group.date },
    { ids: ['a'], clips: [1, 2], unsorted: 1, date: '2026-03-01T10:00:00Z' },
  );

  const batch = batchGroupView([
    entry('b1', { createdAt: '', clips: [clip(1), clip(2, { kept: true })] }),
    entry('b2', { clips: [clip(1), clip(2, { status: 'rendering' })] }),
  ]);
  assert.deepEqual(batch, { ids: ['b1', 'b2'], clipCount: 3, unsorted: 2, date: '2026-03-01T10:30:00Z' });
  assert.deepEqual(localIdsOf([{ local: true, entry: { id: 'a' } }, { local: false, video: {} }, { local: true, entry: { id: 'b' } }]), ['a', 'b']);
});

test('a service creation: a running card, one line, or a group with its shortfall and its videos to sort', () => {
  const videos = [{ id: 'v1', kept: true }, { id: 'v2', kept: false, type: 'pub', jobId: 'jp' }, { id: 'v3', kept: false, jobId: 'j3' }];
  const view = (task) => siteTaskView({ id: 't1', href: '/t/1', ...task });
  assert.equal(view({ run: {}, videos }).layout, 'run');
  assert.equal(view({ run: {}, running: true }).layout, 'run');
  assert.equal(view({ running: true, videos }).layout, 'line');
  assert.equal(view({}).layout, 'line');
  assert.equal(view({ videos: 'x' }).layout, 'line');
  assert.equal(view({ videos: [null, 3] }).layout, 'line', 'videos of another shape are none');
  assert.equal(view({}).page, '#site/%2Ft%2F1');

  const group = view({ videos, failed: true, clipsShort: { delivered: 2, asked: '5' } });
  assert.deepEqual(
    { layout: group.layout, short: group.short, unsorted: group.unsorted, sortJobId: group.sortJobId, failed: group.failed },
    { layout: 'group', short: { delivered: 2, asked: 5 }, unsorted: 1, sortJobId: 'j3', failed: true },
  );
  assert.equal(view({ videos: [{ id: 'v', kept: false }] }).sortJobId, 't1', "without its own job, the creation's");
  for (const clipsShort of [{ delivered: 5, asked: 5 }, { delivered: 6, asked: 5 }, { delivered: 'x', asked: 5 }, { asked: 5 }, 'short', null]) {
    assert.equal(view({ videos, clipsShort }).short, null, JSON.stringify(clipsShort));
  }
  assert.deepEqual([view({ videos: [{ kept: true }] }).unsorted, view({ videos: [{ kept: true }] }).sortJobId], [0, '']);
});

test("the list's blocks: rows, then ready groups newest first, keys stable and unique, from empty to thousands", () => {
  const keys = (entries, service = null, filter = null) => libraryBlocks(planLibrary(entries, service, filter)).map((b) => b.key);
  const day = (d) => ({ createdAt: `2026-03-${d}T10:00:00Z` });
  assert.deepEqual(keys([]), []);
  assert.deepEqual(keys([], { all: 'x' }), []);
  assert.deepEqual(keys([entry('solo', { ...day('05'), clipsRequested: 1, clips: [clip(1)] })]), ['others']);
  assert.deepEqual(keys([entry('p', { clips: [clip(1), clip(2)] })]), ['project:p']);
  assert.deepEqual(keys([entry('p', { clipsRequested: 3, clips: [clip(1)] })]), ['project:p'], 'one clip of three asked');

  const library = [
    entry('old', { ...day('01'), clips: [clip(1), clip(2)] }),
    entry('run', { ...day('02'), status: 'rendering', clips: [clip(1)] }),
    entry('lotA', { ...day('03'), batch: 'b', clips: [clip(1)] }),
    entry('lotB', { ...day('09'), batch: 'b', clips: [clip(1)] }),
    entry('failed', { ...day('04'), status: 'failed', clipsRequested: 2 }),
    entry('dup', { ...day('05'), clips: [clip(1), clip(2)] }),
    entry('dup', { ...day('06'), clips: [clip(1), clip(2)] }),
    entry('one', { ...day('07'), clips: [clip(1)] }),
  ];
  const service = {
    all: [
      { id: 's1', at: '2026-03-08T10:00:00Z', videos: [{ id: 'v' }] },
      { id: 's2', running: true },
      {
        id: 's3',
        single: true,
        at: '2026-03-05T12:00:00Z',
        videos: [{ id: 'w1', at: '2026-03-07T12:00:00Z' }, { id: 'w2' }],
      },
      { at: '2026-03-01T09:00:00Z' },
      { at: '2026-03-01T08:00:00Z' },
      null,
    ],
  };
  assert.deepEqual(keys(library, service), [
    'run:run',
    'run:failed',
    'site:s2',
    'batch:b',
    'site:s1',
    'others',
    'project:dup',
    'others#2',
    'project:dup#2',
    'project:old',
    'site:',
    'site:#2',
  ]);
  assert.deepEqual(keys(library, service, 'running'), ['run:run', 'site:s2'], 'the filter "running": running rows only');
  const others = libraryBlocks(planLibrary(library, service, null)).find((b) => b.key === 'others');
  assert.deepEqual(others.item.items.map((s) => (s.local ? s.entry.id : s.video.id)), ['one', 'w1'], 'the local ones first');

  const thousands = Array.from({ length: 3000 }, (_, i) =>
    entry(`p${i}`, { createdAt: new Date(Date.UTC(2026, 0, 1) + i * 60000).toISOString(), clips: [clip(1), clip(2)] }),
  );
  const many = keys(thousands);
  assert.equal(many.length, 3000);
  assert.equal(new Set(many).size, 3000);
  assert.deepEqual(many.slice(0, 2), ['project:p2999', 'project:p2998']);
  assert.equal(many[2999], 'project:p0');

  assert.equal(uniqueKey('k', () => false), 'k');
  const taken = new Set(['k', 'k#2', 'k#3']);
  assert.equal(uniqueKey('k', (key) => taken.has(key)), 'k#4');
  assert.equal(t(emptyKey('running')), 'Rien en cours.');
  assert.equal(t(emptyKey(null)), "Aucune vidéo pour l'instant.");
});

test('automations and "+ Clips" references', () => {
  const service = { autos: [{ id: 'auto:1', status: 'active' }, null, { id: '2', active: true }, { id: 'auto:3', active: 'yes' }] };
  assert.deepEqual(libraryAutos(service, null).map(automationId), ['1', '2', '3']);
  assert.deepEqual(libraryAutos(service, null).map(isActiveAuto), [true, true, false]);
  assert.deepEqual(libraryAutos(service, 'running'), []);
  assert.deepEqual(libraryAutos(null, null), []);
  assert.deepEqual(libraryAutos({ autos: {} }, null), []);
  assert.equal(automationId({}), '');
  assert.equal(automationId({ id: 'auto:auto:x' }), 'auto:x', 'the prefix once');

  const file = (name, type) => ({ name, type });
  const first = pickReferences([], [file('a.jpg', 'image/jpeg'), file('b.gif', 'image/gif'), file('c.png', 'image/png')]);
  assert.deepEqual(first.map((f) => f.name), ['a.jpg', 'c.png']);
  const second = pickReferences(first, [file('d.webp', 'image/webp'), file('e.jpg', 'image/jpeg')]);
  assert.deepEqual(second.map((f) => f.name), ['a.jpg', 'c.png', 'd.webp'], 'three at most in all');
  assert.deepEqual(pickReferences(second, [file('f.png', 'image/png')]).length, 3);
  assert.deepEqual(pickReferences([], []), []);

  assert.equal(offersReferences({ siteProject: 'sp' }, { references: true }), true);
  assert.equal(offersReferences({ siteProject: 'sp' }, { references: 'true' }), false);
  assert.equal(offersReferences({ siteProject: '' }, { references: true }), false);
  assert.equal(offersReferences({}, { references: true }), false);
  assert.equal(offersReferences(null, { references: true }), false);
  assert.equal(offersReferences({ siteProject: 'sp' }, null), false);

  assert.equal(referenceSections([]), undefined);
  assert.deepEqual(referenceSections(['r1', 'r2', 'r3', 'r4']), [{ from: 1, to: null, referenceIds: ['r1', 'r2', 'r3'] }]);
});

// ---- The list's window -------------------------------------------------------------------------------------

test('heights: a guess before any is known, then the mean of those measured; a resize forgets them', () => {
  const heights = createHeights();
  assert.equal(heights.of('a'), BLOCK_GUESS);
  assert.equal(heights.set('a', 300), true);
  assert.equal(heights.set('b', 500), true);
  assert.equal(heights.set('b', 500), false, 'the same height changes nothing');
  assert.equal(heights.of('a'), 300);
  assert.equal(heights.of('never'), 400);
  assert.equal(heights.set('a', 100), true);
  assert.equal(heights.of('never'), 300, 'a new height replaces the old one in the mean');
  heights.clear();
  assert.equal(heights.of('a'), BLOCK_GUESS);
  heights.set('c', 80);
  assert.equal(heights.of('never'), 80);
});

test("the window: blocks near the screen, at most 80, stretched to a block kept drawn; the list's padding", () => {
  const range = (count, height, offset, screen, keeps = () => false) => {
    const { tops } = listPlan(count, () => height, 0);
    return windowRange({ tops, heightOf: () => height, offset, screen, keeps });
  };
  assert.deepEqual(listPlan(0, () => 100, 16), { tops: [], total: 0 });
  assert.deepEqual(listPlan(3, (i) => [100, 200, 50][i], 10), { tops: [0, 110, 320], total: 370 });

  // [count, height, offset, screen, window]
  const cases = [
    [0, 500, 0, 1000, [0, -1], 'an empty list'],
    [1, 500, 0, 1000, [0, 0]],
    [1000, 500, 0, 1000, [0, 4], 'the screen and a screen below'],
    [1000, 500, 100000, 1000, [197, 204], 'a screen above and below'],
    [1000, 500, 100000, 300, [198, 201], 'a margin of 600 at least'],
    [1000, 500, 10_000_000, 1000, [999, 999], 'scrolled past the end'],
    [1000, 10, 5000, 1000, [479, 558], 'small blocks: 80, a quarter of them above the screen'],
  ];
  for (const [count, height, offset, screen, expected, why] of cases) {
    assert.deepEqual(range(count, height, offset, screen), expected, why);
  }

  const keeping = (...held) => (i) => held.includes(i);
  assert.deepEqual(range(1000, 500, 0, 1000, keeping(44)), [0, 44], 'a kept block 40 blocks below');
  assert.deepEqual(range(1000, 500, 0, 1000, keeping(45)), [0, 4], 'one further is let go');
  assert.deepEqual(range(1000, 500, 0, 1000, keeping(44, 80)), [0, 80], 'each within reach of the last');
  assert.deepEqual(range(1000, 500, 100000, 1000, keeping(157)), [157, 204]);
  assert.deepEqual(range(1000, 500, 100000, 1000, keeping(156)), [197, 204]);
  assert.deepEqual(range(1000, 500, 100000, 1000, keeping(200)), [197, 204]);

  const plan = listPlan(10, () => 100.4, 10);
  assert.deepEqual(windowPadding(plan, 2, 4, () => 100.4), { top: 221, bottom: 552 });
  assert.deepEqual(windowPadding(listPlan(10, () => 100, 10), 0, 9, () => 100), { top: null, bottom: null }, 'the whole list held');
  assert.deepEqual(windowPadding(listPlan(0, () => 0, 0), 0, -1, () => 0), { top: null, bottom: null });
});

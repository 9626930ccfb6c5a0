// My videos: grouping and order of the local library (and of the service's creations), clip cards, running
// cards, deletions (with the running job), the sorter, saving, relaunching and escaping of library texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { serviceFailure, settle } from './page_env.mjs';
import { t, videosScreen } from './videos_env.mjs';
import { icon } from '../../renderer/src/app/icons.js';
import { createTranslator } from '../../renderer/src/app/i18n.js';
import { loadSaved, saveChoice } from '../../renderer/src/app/storage.js';
import { cards } from '../../renderer/src/core/cards.js';
import { installVideos } from '../../renderer/src/app/videos.js';
import { makeLibrary } from '../fixtures/library/make_library.mjs';

const root = resolve(import.meta.dirname, '../..');
const json = (path) => JSON.parse(readFileSync(resolve(root, path), 'utf8'));

const NOW = Date.parse('2026-03-10T12:00:00Z');
const HOUR = 3600000;

// A screen with the real bridge over a fake host; `table` answers commands (an Error rejects with its
// message, a function gets the arguments); library_list answers `library` by default. The window is tall
// enough to hold every block of these libraries unless `height` says otherwise.
function setup({ library = [], table = {}, workspace = null, info = null, hash = '#videos', height = 20000, translate = t } = {}) {
  const page = { library, table, asks: [], answers: [], toasts: [], logs: [], shown: [], notes: [] };
  const { bridge, window, state, shell } = videosScreen({
    reply: (cmd, args) => {
      const answer = page.table[cmd];
      if (answer instanceof Error) return Promise.reject(answer.code ? answer : answer.message);
      if (typeof answer === 'function') return answer(args);
      if (cmd in page.table) return Promise.resolve(answer);
      if (cmd === 'library_list') return Promise.resolve(structuredClone(page.library));
      return Promise.resolve(null);
    },
    page,
    t: translate,
    hash,
    height,
    shell: {
      workspace: { data: workspace },
      askConfirm: (question) => {
        page.asks.push(question);
        if (page.onAsk) page.onAsk(question);
        return Promise.resolve(page.answers.length ? page.answers.shift() : true);
      },
      jobs: {
        job: { outcome: null, notes: ['old'], step: 'prepare', ratio: 0 },
        setRunning: (running) => {
          state.running = running;
        },
        showJob: (fields) => page.shown.push(fields),
        addNote: (text) => page.notes.push(text),
        knownError: (value) => (/^[a-z_]+$/.test(String(value)) ? String(value) : 'unknown'),
        errorText: (code) => `texte:${code}`,
      },
    },
  });
  state.info = info;
  installVideos(shell, { win: window, now: () => NOW });
  const $ = shell.$;
  return Object.assign(page, {
    ...bridge,
    shell,
    state,
    $,
    videos: shell.videos,
    commands: () => bridge.calls.map((c) => c.cmd).filter((c) => c !== 'renderer_alive'),
    argsOf: (cmd) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    // Each drawn row or group: its kind and its title.
    outline: () =>
      [...$('groups').children].map((el) => {
        if (el.classList.contains('videos-run-row')) return `run:${el.querySelector('.run-title').textContent}`;
        if (el.classList.contains('videos-line')) return `line:${el.querySelector('.videos-line-title').textContent}`;
        return `group:${el.querySelector('.cards-group-title').textContent}`;
      }),
    groupOf: (title) =>
      [...$('groups').children].find((el) => (el.querySelector('.cards-group-title, .run-title') || {}).textContent === title),
    click: async (el) => {
      assert.ok(el, 'element to click');
      el.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
      await settle(10);
    },
  });
}

const buttonNamed = (root, text) => [...root.querySelectorAll('button, a')].find((b) => b.textContent.trim() === text);

const clip = (id, index, extra = {}) => ({
  index,
  status: 'done',
  output: `/data/projects/${id}/media/clip-0${index}.mp4`,
  ...extra,
});
const entry = (id, day, extra = {}) => ({
  id,
  status: 'done',
  title: id,
  source: `/videos/${id}.mp4`,
  createdAt: `2026-03-${day}T10:00:00Z`,
  updatedAt: `2026-03-${day}T10:30:00Z`,
  clips: [],
  ...extra,
});

const LIBRARY = [
  entry('Un seul', '06', { clipsRequested: 1, clips: [clip('Un seul', 1)] }),
  entry('En cours', '10', {
    status: 'rendering',
    clipsRequested: 3,
    prompt: 'les moments drôles',
    clips: [clip('En cours', 1), { index: 2, status: 'rendering' }],
  }),
  entry('Raté', '09', { status: 'failed', clipsRequested: 3, source: { path: '/imports/rate.mp4' } }),
  entry('Presque', '08', { status: 'failed', clipsRequested: 3, clips: [clip('Presque', 1), clip('Presque', 2)] }),
  entry('Complet', '07', { status: 'partial', clipsRequested: 2, canMore: true, clips: [clip('Complet', 1), clip('Complet', 2)] }),
  entry('Autre seul', '05', { clips: [clip('Autre seul', 1)] }),
  entry('Lot A1', '04', { batch: 'b1', cleanup: true, clipsRequested: 2, clips: [clip('Lot A1', 1), clip('Lot A1', 2)] }),
  entry('Lot A2', '03', { batch: 'b1', cleanup: true, clipsRequested: 2, clips: [clip('Lot A2', 1)] }),
  entry('Lot B', '02', { batch: 'b2', clipsRequested: 2, clips: [clip('Lot B', 1), clip('Lot B', 2)] }),
  entry('Dernier seul', '01', { clips: [clip('Dernier seul', 1, { title: 'Le clip' })] }),
  entry('Vide', '11', { status: 'done', clips: [] }),
];

test('the library in rows and groups: running and failed rows, groups, batches and "Autres créations"', async () => {
  const page = setup({ library: LIBRARY });
  await page.videos.renderLibrary();
  assert.deepEqual(page.outline(), [
    'run:En cours',
    'run:Raté',
    'group:Presque',
    'group:Complet',
    'group:Autres créations',
    'group:Clips retouchés',
    'group:Lot B',
    'group:Autres créations',
  ]);
  const others = page.$('groups').children[4];
  assert.deepEqual(
    [...others.querySelectorAll('.cards-card-title')].map((a) => a.textContent),
    ['Un seul', 'Autre seul'],
    'single items carry the project title',
  );
  assert.ok(buttonNamed(page.groupOf('Presque'), 'Relancer'), 'failed with 2 of 3: a group with "Relancer"');
  assert.equal(buttonNamed(page.groupOf('Complet'), 'Relancer'), undefined, 'partial with all asked clips: no "Relancer"');
  assert.ok(buttonNamed(page.groupOf('Complet'), '+ Clips'));
  const batch = page.groupOf('Clips retouchés');
  assert.equal(batch.querySelectorAll('.cards-card').length, 3);
  assert.equal(batch.querySelector('.cards-group-meta').textContent, '3 vidéos · 4 mars');
  assert.equal(page.groupOf('Presque').querySelector('.cards-group-meta').textContent, '2 vidéos · 8 mars');
  assert.equal(page.groupOf('Presque').querySelector('.cards-group-title').getAttribute('href'), '#edit/Presque/1');
  const running = page.groupOf('En cours').closest('.videos-run-row');
  assert.equal(running.querySelectorAll('.cards-card').length, 1, 'the running row holds its finished clip');
  assert.equal(page.$('library-empty').hidden, true);
  assert.deepEqual(page.state.projects.map((e) => e.id).sort(), LIBRARY.map((e) => e.id).sort());

  page.state.filter = 'running';
  await page.videos.renderLibrary();
  assert.deepEqual(page.outline(), ['run:En cours'], 'under "running": no failed entries, no groups');

  page.library = [entry('Fini', '01', { clips: [clip('Fini', 1)] })];
  await page.videos.renderLibrary();
  assert.equal(page.$('library-empty').hidden, false);
  assert.equal(page.$('library-empty').textContent, 'Rien en cours.');
  page.state.filter = null;
  page.table.library_list = new Error('bibliothèque illisible');
  await page.videos.renderLibrary();
  assert.equal(page.$('library-empty').textContent, 'Aucune vidéo pour l\'instant.', 'a failing list draws an empty library');
  assert.ok(page.logs.some((l) => l.includes('bibliothèque illisible')));
});

test('clip cards: publish or sort, "new" until saved, emotion, expiry and the addresses of the files', async () => {
  const out = '/data/projects/p/media/clip 01.mp4';
  const library = [
    entry('p', '05', {
      clipsRequested: 4,
      clips: [
        clip('p', 1, { output: out, kept: true, thumbnail: '/data/projects/p/media/t1.jpg', emotion: 'laugh', emotionAsked: true, expiresAt: new Date(NOW + 50 * HOUR).toISOString() }),
        clip('p', 2, { emotion: 'anger', expiresAt: new Date(NOW + 3.5 * HOUR).toISOString() }),
        clip('p', 3, { expiresAt: new Date(NOW + 20 * 1000).toISOString(), emotion: 'nonsense' }),
        clip('p', 4, { expiresAt: 'pas une date' }),
        clip('p', 5, { expiresAt: new Date(NOW + 50 * HOUR).toISOString() }),
      ],
    }),
  ];
  const page = setup({ library });
  page.shell.saveChoice('trovalex:exported', ['/data/projects/p/media/clip-04.mp4']);
  await page.videos.renderLibrary();
  const [c1, c2, c3, c4, c5] = page.$('groups').querySelectorAll('.cards-card');
  assert.equal(c1.querySelector('.cards-card-publish').textContent, 'Publier');
  assert.equal(c2.querySelector('.cards-card-publish').textContent, 'Trier');
  assert.equal(c1.querySelector('.cards-card-title').textContent, 'p · clip 1');
  assert.equal(c1.querySelector('.cards-card-customize').getAttribute('href'), '#edit/p/1');
  // The addresses carry the entry's last change, so a re-exported clip is never shown from the cache.
  const version = `v=${encodeURIComponent('2026-03-05T10:30:00Z')}`;
  assert.equal(c1.querySelector('video'), null, 'with a picture, no player before play');
  assert.equal(c1.querySelector('.videos-player').dataset.src, `file-addr:${out}?${version}`);
  assert.equal(c1.querySelector('.player-poster').getAttribute('src'), `file-addr:/data/projects/p/media/t1.jpg?${version}`);
  assert.equal(page.groupOf('p').querySelector('.cards-group-thumb').getAttribute('src'), `file-addr:/data/projects/p/media/t1.jpg?${version}`);
  assert.match(c2.querySelector('video').getAttribute('src'), /#t=0\.5$/, 'no picture: the frame at 0.5 s');
  assert.equal(c1.querySelector('.cards-card-new').textContent, 'Nouveau');
  assert.equal(c4.querySelector('.cards-card-new'), null, 'a saved clip is no longer new');
  assert.equal(c1.querySelector('.videos-emotion').textContent, '😂Drôle');
  assert.ok(c1.querySelector('.videos-emotion-asked'));
  assert.equal(c2.querySelector('.videos-emotion-asked'), null);
  assert.equal(c3.querySelector('.videos-emotion'), null, 'an unknown emotion has no badge');
  const pill = (card) => card.querySelector('.videos-expiry');
  assert.equal(pill(c1), null, 'a kept clip stays: no countdown');
  assert.equal(pill(c5).textContent, 'Clip supprimé dans 2 jours');
  assert.equal(pill(c5).classList.contains('videos-expiry-urgent'), false);
  assert.equal(pill(c2).textContent, 'Clip supprimé dans 3 heures');
  assert.ok(pill(c2).classList.contains('videos-expiry-urgent'));
  assert.equal(pill(c3).textContent, 'Clip supprimé dans 1 minute');
  assert.equal(pill(c4), null);

  // With a media base, videos play from it; pictures still come from the local-file address.
  page.state.info = { mediaBase: 'http://127.0.0.1:4100/m' };
  await page.videos.renderLibrary();
  const first = page.$('groups').querySelector('.cards-card');
  await page.click(first.querySelector('.play-button'));
  assert.equal(first.querySelector('video').getAttribute('src'), `http://127.0.0.1:4100/m?p=${encodeURIComponent(out)}&${version}`);
  assert.equal(first.querySelector('.player-poster').getAttribute('src'), `file-addr:/data/projects/p/media/t1.jpg?${version}`);
  assert.equal(page.videos.videoUrl(''), '');
});

test('the running card: figures of the page job, other running entries, failed and cancelled entries', async () => {
  const library = [
    entry('mine', '10', { status: 'rendering', clipsRequested: 3, createdAt: '2026-03-10T11:00:00Z', clips: [clip('mine', 1)] }),
    entry('other', '09', { status: 'queued', clipsRequested: 2 }),
    entry('ko', '08', { status: 'failed', prompt: 'un résumé' }),
    entry('stop', '07', { status: 'cancelled', cleanup: true }),
  ];
  const page = setup({ library });
  page.state.running = true;
  page.state.job = { projectId: 'mine', sourcePath: '/videos/mine.mp4' };
  page.shell.jobs.job.step = 'render';
  await page.videos.renderLibrary();
  const card = (title) => page.groupOf(title).closest('.videos-run-row').querySelector('.run-box');
  const mine = card('mine');
  assert.equal(mine.querySelector('.run-kind').textContent, "Clips d'une vidéo");
  assert.equal(mine.querySelector('.run-phrase').textContent, 'Montage des clips… 1/3');
  assert.equal(mine.querySelector('.run-percent').textContent, '42 %', '(1 + 0.25) / 3 clips');
  assert.equal(mine.querySelector('.run-left').textContent, 'Environ 84 minutes restantes');
  assert.match(mine.querySelector('.run-meta').textContent, /^Lancé le 10 mars à \d\d:00$/);
  assert.ok(buttonNamed(mine, 'Arrêter'), 'the page job has its stop button');
  assert.ok(buttonNamed(mine, 'Supprimer'));

  const other = card('other');
  assert.equal(other.querySelector('.run-phrase').textContent, 'Préparation…');
  assert.equal(other.querySelector('.run-percent'), null);
  assert.equal(other.querySelector('.run-fill').hasAttribute('style'), false, 'no percent: an indeterminate bar');
  assert.equal(buttonNamed(other, 'Arrêter'), undefined, 'not the page job: no stop');

  // The page job while transcribing: the analysis phrase and the job's ratio.
  page.library = [entry('mine', '10', { status: 'rendering', clipsRequested: 3 })];
  page.shell.jobs.job.step = 'transcribe';
  page.shell.jobs.job.ratio = 0.4;
  await page.videos.renderLibrary();
  assert.equal(card('mine').querySelector('.run-phrase').textContent, 'Recherche des meilleurs moments…');
  assert.equal(card('mine').querySelector('.run-percent').textContent, '40 %');
  assert.equal(card('mine').querySelector('.run-fill').getAttribute('style'), 'width: 40%');

  page.library = library;
  await page.videos.renderLibrary();
  assert.equal(card('ko').querySelector('.run-failed').textContent, 'La création a échoué.');
  assert.equal(card('ko').querySelector('.run-ask').textContent, '« un résumé »');
  assert.ok(buttonNamed(card('ko'), 'Relancer'));
  assert.equal(card('ko').querySelector('.run-phrase'), null);
  // A stopped entry without a picture shows the failure mark, never the hourglass of a running one.
  const drawn = (name) => {
    const box = page.window.document.createElement('div');
    box.innerHTML = icon(name);
    return box.innerHTML;
  };
  const mark = (title) => card(title).querySelector('.run-thumb-wait').innerHTML;
  for (const title of ['ko', 'stop']) assert.equal(mark(title), drawn('alert'), title);
  assert.equal(mark('other'), drawn('hourglass'));
  assert.equal(card('stop').querySelector('.run-failed').textContent, 'Annulé.');
  assert.equal(card('stop').querySelector('.run-kind').textContent, 'Clips retouchés');
});

test('deleting a clip and a project: confirmation, the host calls, failures', async () => {
  const library = [
    entry('p', '05', { clipsRequested: 2, clips: [clip('p', 1), clip('p', 2)] }),
    entry('Raté', '04', { status: 'failed', clipsRequested: 2 }),
  ];
  const page = setup({ library });
  await page.videos.renderLibrary();
  const openMenu = async (card) => {
    await page.click(card.querySelector('[data-card-menu]'));
    return card.querySelector('[role="menu"]');
  };
  const card = page.groupOf('p').querySelectorAll('.cards-card')[1];
  let menu = await openMenu(card);
  assert.equal(menu.hidden, false);
  assert.deepEqual([...menu.children].map((b) => b.textContent), ['Supprimer'], 'a group card has no "Relancer"');
  const lists = page.commands().filter((c) => c === 'library_list').length;
  await page.click(buttonNamed(menu, 'Supprimer'));
  assert.deepEqual(page.asks.at(-1), {
    title: 'Supprimer ce clip ?',
    body: 'Cette action est définitive.',
    confirm: 'Supprimer',
    danger: true,
  });
  assert.deepEqual(page.argsOf('library_remove_clip'), [{ id: 'p', index: 2 }]);
  assert.equal(page.commands().filter((c) => c === 'library_list').length, lists + 1, 'redrawn');

  page.table.library_remove_clip = new Error('clip introuvable');
  menu = await openMenu(page.groupOf('p').querySelectorAll('.cards-card')[0]);
  await page.click(buttonNamed(menu, 'Supprimer'));
  assert.equal(page.toasts.at(-1), 'Suppression impossible. Réessayez.');
  assert.ok(page.logs.some((l) => l.includes('clip introuvable')));

  page.answers.push(false);
  await page.click(buttonNamed(page.groupOf('Raté').closest('.videos-run-row'), 'Supprimer'));
  assert.equal(page.argsOf('library_remove').length, 0, 'a refused confirmation deletes nothing');
  await page.click(buttonNamed(page.groupOf('Raté').closest('.videos-run-row'), 'Supprimer'));
  assert.equal(page.asks.at(-1).title, 'Supprimer « Raté » ?');
  assert.deepEqual(page.argsOf('library_remove'), [{ id: 'Raté' }]);
  assert.equal(page.commands().includes('job_cancel'), false, 'no job runs on it: nothing to stop');

  // A rejected removal shows nothing and leaves the screen as it is.
  page.table.library_remove = new Error('disque plein');
  const before = page.commands().filter((c) => c === 'library_list').length;
  await page.click(buttonNamed(page.groupOf('Raté').closest('.videos-run-row'), 'Supprimer'));
  assert.equal(page.commands().filter((c) => c === 'library_list').length, before);
  assert.ok(page.logs.some((l) => l.includes('disque plein')));
});

test('deleting the project of the running job stops it and removes it only once the job has ended', async () => {
  const library = [entry('run', '05', { status: 'rendering', clipsRequested: 2, clips: [clip('run', 1)] })];
  const page = setup({ library });
  page.state.running = true;
  page.state.job = { projectId: 'run', sourcePath: '/videos/run.mp4' };
  await page.videos.renderLibrary();
  const row = () => page.groupOf('run').closest('.videos-run-row');
  await page.click(buttonNamed(row().querySelector('.run-box'), 'Supprimer'));
  assert.equal(page.shell.jobs.job.outcome, 'cancelled');
  assert.ok(page.commands().includes('job_cancel'));
  page.clock.advance(500);
  await settle(10);
  assert.equal(page.argsOf('library_remove').length, 0, 'not removed while the job runs');
  page.emit('job:message', { type: 'exit', code: 1 });
  page.clock.advance(100);
  await settle(10);
  assert.deepEqual(page.argsOf('library_remove'), [{ id: 'run' }]);
  const order = page.commands();
  assert.ok(order.indexOf('job_cancel') < order.indexOf('library_remove'));

  // A job that does not end within 3 s: the project stays and the user is told.
  const stuck = setup({ library });
  stuck.state.running = true;
  stuck.state.job = { projectId: 'run', sourcePath: '/videos/run.mp4' };
  await stuck.videos.renderLibrary();
  await stuck.click(buttonNamed(stuck.groupOf('run').closest('.videos-run-row').querySelector('.run-box'), 'Supprimer'));
  for (let i = 0; i < 31; i += 1) {
    stuck.clock.advance(100);
    await settle(3);
  }
  await settle(10);
  assert.equal(stuck.argsOf('library_remove').length, 0);
  assert.equal(stuck.toasts.at(-1), "La création n'a pas pu être arrêtée. Réessayez.");

  // The job ends through the page's own record (running over): removed without waiting for an event.
  const ends = setup({ library });
  ends.state.running = true;
  ends.state.job = { projectId: 'run', sourcePath: '/videos/run.mp4' };
  ends.table.job_cancel = () => {
    ends.state.running = false;
    return Promise.resolve(null);
  };
  await ends.videos.renderLibrary();
  await ends.click(buttonNamed(ends.groupOf('run').closest('.videos-run-row').querySelector('.run-box'), 'Supprimer'));
  assert.deepEqual(ends.argsOf('library_remove'), [{ id: 'run' }]);

  // The last finished clip of a running entry: removing it would remove the project under the job.
  const last = setup({ library });
  await last.videos.renderLibrary();
  const card = last.groupOf('run').closest('.videos-run-row').querySelector('.cards-card');
  await last.click(card.querySelector('[data-card-menu]'));
  await last.click(buttonNamed(card.querySelector('[role="menu"]'), 'Supprimer'));
  assert.equal(last.argsOf('library_remove_clip').length, 0);
  assert.equal(last.toasts.at(-1), 'Suppression impossible. Réessayez.');
});

test('texts from the library are shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="alert(1)">';
  const library = [
    entry('e1', '05', { status: 'failed', title: evil, prompt: '</p><script>alert(2)</script>', clipsRequested: 2 }),
    entry('e2', '04', { title: `${evil}"'`, clipsRequested: 2, clips: [clip('e2', 1, { title: '"><b>gras</b>' }), clip('e2', 2)] }),
    entry('e"3', '03', { title: '', source: 'C:\\vidéos\\<img src=y>nom.mkv', clips: [clip('e3', 1)] }),
  ];
  const page = setup({ library });
  await page.videos.renderLibrary();
  const groups = page.$('groups');
  assert.equal(groups.querySelectorAll('img[src="x"], img[src="y"], script, b').length, 0);
  assert.equal(groups.querySelector('.run-title').textContent, evil);
  assert.equal(groups.querySelector('.run-ask').textContent, '« </p><script>alert(2)</script> »');
  assert.equal(page.groupOf(`${evil}"'`).querySelector('.cards-card-title').textContent, '"><b>gras</b>');
  assert.equal(page.groupOf(`${evil}"'`).querySelectorAll('.cards-card-title')[1].textContent, `${evil}"' · clip 2`);
  const single = [...groups.querySelectorAll('.cards-card-title')].find((a) => a.textContent === '<img src=y>nom');
  assert.ok(single, 'title from the source file name, without its extension');
  assert.equal(single.getAttribute('href'), '#edit/e%223/1');
});

test('the sorter: keep and delete in turn, a refused keep stays, arrows choose, closing redraws', async () => {
  const library = [
    entry('s', '05', {
      clipsRequested: 3,
      clips: [clip('s', 1), clip('s', 2, { kept: true }), clip('s', 3), { index: 4, status: 'done' }],
    }),
  ];
  const page = setup({ library });
  await page.videos.renderLibrary();
  const group = page.groupOf('s');
  const sortButton = group.querySelector('.videos-sort-button');
  assert.equal(sortButton.querySelector('.videos-count').textContent, '2', 'kept clips and clips without a file are not to sort');
  await page.click(sortButton);
  const dialog = page.$('sort-dialog');
  assert.equal(dialog.open, true);
  assert.equal(dialog.querySelector('.videos-sort-left').textContent, '2 clips à trier');
  assert.match(dialog.querySelector('video').getAttribute('src'), /clip-01\.mp4$/);

  page.table.library_keep_clip = new Error('clip introuvable');
  await page.click(buttonNamed(dialog, 'Garder'));
  assert.equal(dialog.querySelector('.videos-sort-error').textContent, 'Choix non enregistré');
  assert.match(dialog.querySelector('video').getAttribute('src'), /clip-01\.mp4$/, 'still on the same clip');

  delete page.table.library_keep_clip;
  dialog.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
  await settle(10);
  assert.deepEqual(page.argsOf('library_keep_clip').at(-1), { id: 's', index: 1 });
  assert.equal(dialog.querySelector('.videos-sort-left').textContent, '1 clip à trier');
  assert.equal(dialog.querySelector('.videos-sort-error').textContent, '');
  dialog.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true }));
  await settle(10);
  assert.deepEqual(page.argsOf('library_remove_clip'), [{ id: 's', index: 3 }]);
  assert.equal(dialog.querySelector('.videos-sort-title').textContent, 'Tout est trié');

  const lists = page.commands().filter((c) => c === 'library_list').length;
  await page.click(buttonNamed(dialog, 'Retour à mes vidéos'));
  page.clock.advance(0);
  await settle(10);
  assert.equal(dialog.open, false);
  assert.equal(dialog.children.length, 0, 'closing empties the dialog');
  assert.equal(page.commands().filter((c) => c === 'library_list').length, lists + 1);

  // Opened from a card, that clip comes first.
  await page.click(page.groupOf('s').querySelectorAll('.cards-card')[2].querySelector('.cards-card-publish'));
  assert.match(dialog.querySelector('video').getAttribute('src'), /clip-03\.mp4$/);
});

// Saves the sorter asks for, answered when the test says: `answer(n, error)` settles the n-th.
function heldSaves(page) {
  const held = [];
  const hold = (cmd) => (args) =>
    new Promise((resolve, reject) => {
      held.push({ cmd, index: args.index, answer: (error) => (error ? reject(error) : resolve(null)) });
    });
  page.table.library_keep_clip = hold('keep');
  page.table.library_remove_clip = hold('remove');
  return held;
}

test('the sorter moves on at each choice; saves go one by one in order; a failed one brings its clip back', async () => {
  const library = [entry('s', '05', { clipsRequested: 5, clips: [1, 2, 3, 4, 5].map((n) => clip('s', n)) })];
  const page = setup({ library });
  await page.videos.renderLibrary();
  await page.click(page.groupOf('s').querySelector('.videos-sort-button'));
  const dialog = page.$('sort-dialog');
  const held = heldSaves(page);
  const shown = () => /clip-0(\d)\.mp4$/.exec(dialog.querySelector('video').getAttribute('src'))[1];
  const left = () => dialog.querySelector('.videos-sort-left').textContent;
  const key = (name) => dialog.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: name, bubbles: true }));

  // "Garder", →, "Supprimer" before any save has answered: each on the clip shown.
  await page.click(buttonNamed(dialog, 'Garder'));
  assert.deepEqual([shown(), left()], ['2', '4 clips à trier']);
  key('ArrowRight');
  await settle(10);
  assert.deepEqual([shown(), left()], ['3', '3 clips à trier']);
  await page.click(buttonNamed(dialog, 'Supprimer'));
  assert.deepEqual([shown(), left()], ['4', '2 clips à trier']);
  assert.deepEqual(held.map((h) => [h.cmd, h.index]), [['keep', 1]], 'one save at a time');
  held[0].answer();
  await settle(10);
  assert.deepEqual(held.map((h) => [h.cmd, h.index]), [['keep', 1], ['keep', 2]]);

  // A press goes down on "Supprimer" for clip 4; before it comes up, clip 2's save fails and clip 2 comes
  // back: the press still deletes clip 4, and clip 2 waits with its words.
  const reject = buttonNamed(dialog, 'Supprimer');
  reject.dispatchEvent(new page.window.PointerEvent('pointerdown', { bubbles: true, button: 0 }));
  held[1].answer(new Error('clip introuvable'));
  await settle(10);
  assert.deepEqual([shown(), left(), dialog.querySelector('.videos-sort-error').textContent], ['2', '3 clips à trier', 'Choix non enregistré']);
  assert.equal(buttonNamed(dialog, 'Supprimer'), reject, 'the press comes up on the button it went down on');
  reject.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true, detail: 1 }));
  await settle(10);
  assert.deepEqual([shown(), left()], ['2', '2 clips à trier']);
  assert.deepEqual(held.map((h) => [h.cmd, h.index]), [['keep', 1], ['keep', 2], ['remove', 3]]);
  held[2].answer();
  await settle(10);
  assert.deepEqual(held.slice(3).map((h) => [h.cmd, h.index]), [['remove', 4]]);

  // Clip 2 again, then clip 5, with the keys; a key held down chooses once.
  key('ArrowRight');
  dialog.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'ArrowRight', repeat: true, bubbles: true }));
  await settle(10);
  assert.deepEqual([shown(), left(), dialog.querySelector('.videos-sort-error').textContent], ['5', '1 clip à trier', '']);
  key('ArrowLeft');
  await settle(10);
  assert.equal(dialog.querySelector('.videos-sort-title').textContent, 'Tout est trié');
  for (let n = 3; n < 6; n += 1) {
    held[n].answer();
    await settle(10);
  }
  assert.deepEqual(held.map((h) => [h.cmd, h.index]), [['keep', 1], ['keep', 2], ['remove', 3], ['remove', 4], ['keep', 2], ['remove', 5]]);
});

test('the sorter closed while saves go on: My videos is drawn after them, a failure is said; their clips are not sorted again', async () => {
  const library = [entry('s', '05', { clipsRequested: 3, clips: [1, 2, 3].map((n) => clip('s', n)) })];
  const page = setup({ library });
  await page.videos.renderLibrary();
  const dialog = page.$('sort-dialog');
  await page.click(page.groupOf('s').querySelector('.videos-sort-button'));
  const held = heldSaves(page);
  await page.click(buttonNamed(dialog, 'Supprimer'));
  await page.click(buttonNamed(dialog, 'Garder'));
  const lists = () => page.commands().filter((c) => c === 'library_list').length;
  const before = lists();
  await page.click(dialog.querySelector('[data-sort="close"]'));
  page.clock.advance(0);
  await settle(10);
  assert.equal(dialog.open, false);
  assert.equal(lists(), before, 'not drawn before the saves');

  // Opened again meanwhile: only the clip no choice was made for.
  await page.click(page.groupOf('s').querySelector('.videos-sort-button'));
  assert.equal(dialog.querySelector('.videos-sort-left').textContent, '1 clip à trier');
  assert.match(dialog.querySelector('video').getAttribute('src'), /clip-03\.mp4$/);
  await page.click(dialog.querySelector('[data-sort="close"]'));
  page.clock.advance(0);
  await settle(10);
  assert.equal(lists(), before);

  held[0].answer();
  await settle(10);
  held[1].answer(new Error('bibliothèque occupée'));
  await settle(10);
  assert.deepEqual(page.toasts, ['Choix non enregistré']);
  assert.ok(lists() > before, 'drawn once the saves are over');
});

test('the sorter on a project still being made: its last finished clip is not deleted, though the others were', async () => {
  const library = [
    entry('r', '05', { status: 'rendering', clipsRequested: 3, clips: [clip('r', 1), clip('r', 2), { index: 3, status: 'rendering' }] }),
  ];
  const page = setup({ library });
  await page.videos.renderLibrary();
  await page.videos.openLocalSort(['r']);
  const dialog = page.$('sort-dialog');
  await page.click(buttonNamed(dialog, 'Supprimer'));
  await page.click(buttonNamed(dialog, 'Supprimer'));
  assert.deepEqual(page.argsOf('library_remove_clip'), [{ id: 'r', index: 1 }], 'the core would remove the project under its job');
  assert.match(dialog.querySelector('video').getAttribute('src'), /clip-02\.mp4$/);
  assert.equal(dialog.querySelector('.videos-sort-error').textContent, 'Choix non enregistré');
});

test('redraw soon: once within a second, later while a clip plays, never off the screen', async () => {
  const page = setup({ library: [entry('p', '05', { clips: [clip('p', 1)], clipsRequested: 2 })] });
  await page.videos.renderLibrary();
  const count = () => page.commands().filter((c) => c === 'library_list').length;
  const start = count();
  page.videos.refreshLibrarySoon();
  page.videos.refreshLibrarySoon();
  page.clock.advance(999);
  await settle();
  assert.equal(count(), start);
  page.clock.advance(1);
  await settle(10);
  assert.equal(count(), start + 1, 'one redraw for two asks');

  const video = page.$('groups').querySelector('video');
  Object.defineProperty(video, 'paused', { value: false, configurable: true });
  page.videos.refreshLibrarySoon();
  page.clock.advance(2000);
  await settle(10);
  assert.equal(count(), start + 1, 'not while a clip plays');
  Object.defineProperty(video, 'paused', { value: true, configurable: true });
  page.clock.advance(1000);
  await settle(10);
  assert.equal(count(), start + 2);

  page.window.location.hash = '#creer';
  page.videos.refreshLibrarySoon();
  page.clock.advance(2000);
  await settle(10);
  assert.equal(count(), start + 2);
});

test('service creations: the project filter, a failing service, running views, groups, singles and automations', async () => {
  const workspace = { currentId: 'sp1', projects: [{ id: 'sp1' }, { id: 'sp2' }], references: false };
  const library = [
    entry('ici', '05', { clips: [clip('ici', 1)] }),
    entry('ailleurs', '06', { clips: [clip('ailleurs', 1)] }),
    entry('premier', '04', { clips: [clip('premier', 1)], clipsRequested: 2 }),
  ];
  const page = setup({ library, workspace, table: { workspace_videos: new Error('Command workspace_videos not found') } });
  page.shell.saveChoice('trovalex.projectOf', { ici: 'sp1', ailleurs: 'sp2' });
  await page.videos.renderLibrary();
  assert.deepEqual(page.argsOf('workspace_videos'), [{ locale: 'fr', projectId: 'sp1' }]);
  assert.ok(page.logs.some((l) => l.includes('Command workspace_videos not found')));
  assert.deepEqual(page.outline(), ['group:Autres créations', 'group:premier'], 'unfiled projects belong to the first project');
  assert.equal(page.$('autos').hidden, true);
  assert.equal(page.$('site-all').hidden, true);

  page.table.workspace_videos = {
    more: true,
    autos: [{ id: 'auto:a1', title: 'Chaque lundi', meta: 'YouTube', ask: 'les buts', active: true }],
    all: [
      {
        id: 't-run',
        title: 'Sur le site',
        href: '/dashboard/videos/t-run',
        running: true,
        at: '2026-03-09T00:00:00Z',
        run: { kind: 'video', title: 'Sur le site', phrase: 'Montage…', pct: 50, stuck: true, stuckBody: 'Bloquée <b>', videos: [] },
        videos: [],
      },
      { id: 't-line', title: 'Sans vidéo', meta: 'Échec', failed: true, href: '/dashboard/videos/t-line', at: '2026-03-08T00:00:00Z', videos: [] },
      {
        id: 't-group',
        title: 'Groupe du site',
        href: '/dashboard/videos/t-group',
        at: '2026-03-07T00:00:00Z',
        clipsShort: { delivered: 2, asked: 3 },
        more: 'Voir les 5 autres',
        videos: [
          { id: 'v1', type: 'clip', title: 'V1', href: '/dashboard/videos/v1', src: 'https://cdn.example/v1.mp4', kept: false, jobId: 'j 1', isNew: true, expiresAt: new Date(NOW + 13 * 24 * HOUR).toISOString() },
          { id: 'v2', type: 'pub', title: 'Pub', href: '/dashboard/videos/v2', kept: false, thumb: 'https://cdn.example/p.jpg' },
        ],
      },
      { id: 't-single', single: true, at: '2026-03-05T00:00:00Z', videos: [{ id: 'v3', title: 'Seule du site', kept: true, at: '2026-03-05T01:00:00Z', expiresAt: new Date(NOW + 13 * 24 * HOUR).toISOString() }] },
    ],
  };
  await page.videos.renderLibrary();
  assert.deepEqual(page.outline(), [
    'run:Sur le site',
    'line:Sans vidéo',
    'group:Groupe du site',
    'group:Autres créations',
    'group:premier',
  ]);
  const stuckBox = page.groupOf('Sur le site').closest('.videos-run-row').querySelector('.run-stuck');
  assert.equal(stuckBox.querySelector('.run-stuck-body').textContent, 'Bloquée <b>');
  assert.equal(buttonNamed(stuckBox, 'Relancer').getAttribute('href'), `#site/${encodeURIComponent('/dashboard/videos/t-run')}`);
  assert.ok(page.$('groups').querySelector('.videos-line .cards-group-failed'));
  const group = page.groupOf('Groupe du site');
  assert.equal(group.querySelector('.videos-short').textContent, '2/3');
  const sort = group.querySelector('.videos-sort-button');
  assert.equal(sort.querySelector('.videos-count').textContent, '1', 'advertisements are not sorted');
  assert.equal(sort.getAttribute('href'), `#site/${encodeURIComponent('/dashboard/videos/trier?jobId=j%201')}`);
  assert.equal(group.querySelector('.cards-card-more').textContent, 'Voir les 5 autres');
  const [v1, v2] = group.querySelectorAll('.cards-card');
  assert.equal(v1.querySelector('video').getAttribute('src'), 'https://cdn.example/v1.mp4#t=0.5');
  assert.ok(v1.querySelector('.cards-card-new'));
  assert.equal(v2.querySelector('video'), null, 'without a file the card links to its page');
  assert.equal(v2.querySelector('a.videos-player').getAttribute('href'), `#site/${encodeURIComponent('/dashboard/videos/v2')}`);
  const others = page.groupOf('Autres créations');
  assert.deepEqual([...others.querySelectorAll('.cards-card-title')].map((a) => a.textContent), ['ici', 'Seule du site'], 'local first');
  // As for a local clip, a kept video is not deleted: only the one still to sort counts down.
  assert.match(v1.querySelector('.videos-expiry')?.textContent ?? '', /^Clip supprimé dans \d+ jours$/);
  assert.equal(others.querySelectorAll('.cards-card')[1].querySelector('.videos-expiry'), null, 'a kept video shows no countdown');
  assert.equal(page.$('site-all').hidden, false);

  // The automation switch shows its new state at once and goes back when the service refuses.
  const sw = page.$('autos').querySelector('[role="switch"]');
  assert.equal(sw.getAttribute('aria-checked'), 'true');
  let answer;
  page.table.workspace_automation = () => new Promise((_, reject) => (answer = reject));
  sw.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
  await settle();
  assert.equal(sw.getAttribute('aria-checked'), 'false');
  assert.equal(sw.disabled, true);
  assert.deepEqual(page.argsOf('workspace_automation'), [{ id: 'a1', active: false }]);
  answer('offline');
  await settle(10);
  assert.equal(sw.getAttribute('aria-checked'), 'true');
  assert.equal(sw.disabled, false);
  assert.equal(page.toasts.at(-1), "L'automatisation n'a pas pu être modifiée. Réessayez.");

  // Saving a service video: "offline" has its own words.
  page.table.workspace_video_save = new Error('offline');
  await page.click(v1.querySelector('.cards-card-download'));
  assert.deepEqual(page.argsOf('workspace_video_save'), [{ outputId: 'v1', kind: 'clip', name: 'V1', label: 'Vidéo' }]);
  assert.equal(page.toasts.at(-1), 'Pas de connexion internet. Reconnectez-vous, puis réessayez.');
  // With the core's code, the words say what happened: a service out of reach is no network fault.
  page.table.workspace_video_save = serviceFailure('offline', 'unreachable');
  await page.click(v1.querySelector('.cards-card-download'));
  assert.equal(page.toasts.at(-1), 'Le service Trovalex est injoignable. Réessayez dans quelques minutes.');
});

test("saving a service video: the toast follows the core's code of what happened, in French and German", async () => {
  const words = {
    fr: {
      large: 'La réponse du service Trovalex est trop volumineuse pour être lue. Réessayez dans quelques minutes.',
      refused: "Connexion Trovalex refusée : reconnectez l'application.",
      unreachable: 'Le service Trovalex est injoignable. Réessayez dans quelques minutes.',
      failed: "Le clip n'a pas pu être enregistré. Réessayez.",
    },
    de: {
      large: 'Die Antwort des Trovalex-Dienstes ist zu groß, um gelesen zu werden. Versuch es in ein paar Minuten noch mal.',
      refused: 'Trovalex-Verbindung abgelehnt: Verbinde die App neu.',
      unreachable: 'Der Trovalex-Dienst ist nicht erreichbar. Versuch es in ein paar Minuten noch mal.',
      failed: 'Der Clip konnte nicht gespeichert werden. Versuch es noch mal.',
    },
  };
  // The core's rejection of the save: its code for the page, and the machine code beside it.
  const cases = [
    [serviceFailure('offline', 'too_large'), 'large'],
    [serviceFailure('server_error', 'refused'), 'refused'],
    [serviceFailure('offline', 'unreachable'), 'unreachable'],
    [serviceFailure('server_error', 'failing'), 'failed'],
    [serviceFailure('gone', 'failing'), 'failed'],
    [serviceFailure('export_failed', ''), 'failed'],
  ];
  for (const locale of ['fr', 'de']) {
    const translate = createTranslator({
      locale,
      site: { [locale]: json(`renderer/messages/site/${locale}.json`) },
      desktop: { [locale]: json(`renderer/messages/desktop/${locale}.json`), en: json('renderer/messages/desktop/en.json') },
    });
    const workspace = { currentId: 'sp1', projects: [{ id: 'sp1' }], references: false };
    const video = { id: 'v1', type: 'clip', title: 'V1', href: '/dashboard/videos/v1', src: 'https://cdn.example/v1.mp4', kept: true };
    const page = setup({
      workspace,
      translate,
      table: { workspace_videos: { all: [{ id: 't', title: 'Groupe', href: '/dashboard/videos/t', at: '2026-03-07T00:00:00Z', videos: [video] }] } },
    });
    await page.videos.renderLibrary();
    const save = page.groupOf('Groupe').querySelector('.cards-card-download');
    for (const [failure, said] of cases) {
      page.table.workspace_video_save = failure;
      await page.click(save);
      assert.equal(page.toasts.at(-1), words[locale][said], `${locale}: ${failure.message} (${failure.code})`);
    }
  }
});

test("the save dialog's file filter is named in the page's language", async () => {
  for (const [locale, label] of [['de', 'Video'], ['ar', 'فيديو'], ['ja', '動画']]) {
    const translate = createTranslator({
      locale,
      site: { [locale]: json(`renderer/messages/site/${locale}.json`) },
      desktop: { [locale]: json(`renderer/messages/desktop/${locale}.json`), en: json('renderer/messages/desktop/en.json') },
    });
    const library = [entry('p', '05', { clipsRequested: 2, clips: [clip('p', 1, { title: 'Le moment' }), clip('p', 2)] })];
    const page = setup({ library, translate, table: { export_file: null } });
    await page.videos.renderLibrary();
    await page.click(page.groupOf('p').querySelector('.cards-card-download'));
    assert.equal(page.argsOf('export_file')[0]?.label, label, locale);
  }
});

test('saving a clip: the export failure, the saved clip that is no longer new, a cancelled dialog', async () => {
  const library = [entry('p', '05', { clipsRequested: 2, clips: [clip('p', 1, { title: 'Le moment' }), clip('p', 2)] })];
  const page = setup({ library, table: { export_file: new Error('Command export_file not found') } });
  await page.videos.renderLibrary();
  const save = () => page.click(page.groupOf('p').querySelector('.cards-card-download'));
  await save();
  assert.deepEqual(page.argsOf('export_file'), [{ from: '/data/projects/p/media/clip-01.mp4', name: 'Le moment', label: 'Vidéo' }]);
  assert.equal(page.toasts.at(-1), "Le clip n'a pas pu être enregistré. Réessayez.");

  page.table.export_file = null;
  await save();
  assert.equal(page.toasts.length, 1, 'a cancelled dialog says nothing');

  page.table.export_file = '/home/u/Vidéos/Le moment.mp4';
  await save();
  assert.equal(page.toasts.at(-1), 'Clip enregistré.');
  assert.deepEqual(page.shell.loadSaved('trovalex:exported', null), ['/data/projects/p/media/clip-01.mp4']);
  const [c1, c2] = page.groupOf('p').querySelectorAll('.cards-card');
  assert.equal(c1.querySelector('.cards-card-new'), null);
  assert.ok(c2.querySelector('.cards-card-new'));

  // After a re-export the library holds the clip's new title and a new change time: the card shows both,
  // and a save without a title given (the editor's) offers the new name.
  page.library = [
    entry('p', '05', { updatedAt: '2026-03-05T11:00:00Z', clipsRequested: 2, clips: [clip('p', 1, { title: 'p · 0:42–0:55', thumbnail: '/t/1.jpg' }), clip('p', 2)] }),
  ];
  await page.videos.renderLibrary();
  const redone = page.groupOf('p').querySelector('.cards-card');
  assert.equal(redone.querySelector('.cards-card-title').textContent, 'p · 0:42–0:55');
  assert.equal(redone.querySelector('.player-poster').getAttribute('src'), `file-addr:/t/1.jpg?v=${encodeURIComponent('2026-03-05T11:00:00Z')}`);
  await page.videos.downloadClip('p', 1, null);
  assert.equal(page.argsOf('export_file').at(-1).name, 'p · 0:42–0:55');

  page.shell.saveChoice('trovalex:exported', Array.from({ length: 500 }, (_, i) => `/x/${i}.mp4`));
  await save();
  const kept = page.shell.loadSaved('trovalex:exported', null);
  assert.equal(kept.length, 500, 'the 500 last saved');
  assert.equal(kept[0], '/x/1.mp4');
  assert.equal(kept.at(-1), '/data/projects/p/media/clip-01.mp4');

  page.library = [entry('p', '05', { clips: [{ index: 1, status: 'done' }] })];
  await page.videos.downloadClip('p', 1, 'x');
  assert.equal(page.toasts.at(-1), "Le clip n'a pas pu être enregistré. Réessayez.", 'no file to save');
});

test('relaunching and more clips: the job card, the host request, refusals and failures', async () => {
  const library = [
    entry('Raté', '05', { status: 'failed', clipsRequested: 2, source: { path: '/imports/rate.mp4' } }),
    entry('Plus', '04', { status: 'done', canMore: true, clipsRequested: 2, clips: [clip('Plus', 1), clip('Plus', 2)] }),
  ];
  const page = setup({ library, table: { job_start: new Error('source_missing') } });
  await page.videos.renderLibrary();
  await page.click(buttonNamed(page.groupOf('Raté').closest('.videos-run-row'), 'Relancer'));
  assert.equal(page.asks.at(-1).title, 'Relancer cette création ?');
  assert.deepEqual(page.argsOf('job_start'), [{ request: { projectId: 'Raté', sourcePath: '/imports/rate.mp4', resume: true } }]);
  assert.deepEqual(page.shown[0], {
    title: 'Raté',
    ratio: 0,
    stage: 'Démarrage…',
    error: null,
    notes: null,
    done: false,
    failed: false,
  });
  assert.deepEqual(page.shell.jobs.job.notes, []);
  assert.deepEqual(page.shown.at(-1), { stage: "La création n'a pas abouti.", error: 'texte:source_missing' });
  assert.equal(page.state.running, false);
  assert.equal(page.toasts.at(-1), "La création n'a pas pu être relancée. Réessayez.");

  page.table.job_start = { projectId: 'Plus' };
  await page.click(buttonNamed(page.groupOf('Plus'), '+ Clips'));
  assert.equal(page.asks.at(-1).title, "Créer d'autres clips à partir de cette vidéo");
  assert.deepEqual(page.argsOf('job_start').at(-1), { request: { projectId: 'Plus', sourcePath: '/videos/Plus.mp4', more: 2 } });
  assert.equal(page.state.running, true);
  assert.deepEqual(page.state.job, { projectId: 'Plus', sourcePath: '/videos/Plus.mp4' }, 'the relaunched job is the page job');

  // While a job runs, no second launch takes over its card.
  const starts = page.argsOf('job_start').length;
  const shown = page.shown.length;
  await page.videos.resume('Raté');
  assert.equal(page.argsOf('job_start').length, starts);
  assert.equal(page.shown.length, shown);
  assert.equal(page.toasts.at(-1), 'Une création est déjà en cours.');
});

test('"+ Clips" with reference pictures: sent to the service project first, a failed one noted, the rest as one section', async () => {
  const library = [
    entry('Plus', '04', { siteProject: 'sp1', canMore: true, clipsRequested: 2, clips: [clip('Plus', 1), clip('Plus', 2)] }),
  ];
  let uploads = 0;
  const page = setup({
    library,
    workspace: { currentId: 'sp1', projects: [{ id: 'sp1' }], references: true },
    table: {
      workspace_videos: { all: [] },
      edit_reference_upload: () => {
        uploads += 1;
        return uploads === 2 ? Promise.reject('server_error') : Promise.resolve({ id: `ref${uploads}`, status: 'ready' });
      },
      job_start: { projectId: 'Plus' },
    },
  });
  await page.videos.renderLibrary();
  page.onAsk = (question) => {
    assert.equal(question.extra, true);
    const input = page.$('confirm-extra').querySelector('input[type="file"]');
    const file = (name, type) => new page.window.File([new Uint8Array([1, 2, 3])], name, { type });
    const picked = [file('a.jpg', 'image/jpeg'), file('b.gif', 'image/gif'), file('c.png', 'image/png'), file('d.webp', 'image/webp'), file('e.jpg', 'image/jpeg')];
    Object.defineProperty(input, 'files', { value: picked, configurable: true });
    input.dispatchEvent(new page.window.Event('change'));
    assert.deepEqual([...page.$('confirm-extra').querySelectorAll('li')].map((li) => li.textContent), ['a.jpg', 'c.png', 'd.webp']);
  };
  await page.click(buttonNamed(page.groupOf('Plus'), '+ Clips'));
  await settle(20);
  assert.deepEqual(
    page.argsOf('edit_reference_upload').map((a) => [a.projectId, a.contentType, a.data]),
    [
      ['sp1', 'image/jpeg', 'AQID'],
      ['sp1', 'image/png', 'AQID'],
      ['sp1', 'image/webp', 'AQID'],
    ],
  );
  assert.deepEqual(page.notes, ["Une image de référence n'a pas pu être envoyée : la création continue sans elle."]);
  assert.deepEqual(page.argsOf('job_start'), [
    {
      request: {
        projectId: 'Plus',
        sourcePath: '/videos/Plus.mp4',
        more: 2,
        clips: 2,
        sections: [{ from: 1, to: null, referenceIds: ['ref1', 'ref3'] }],
      },
    },
  ]);
  const order = page.commands();
  assert.ok(order.lastIndexOf('edit_reference_upload') < order.indexOf('job_start'), 'pictures before the launch');
});

test('a library of 1,000 projects: the page holds the groups on screen only, a player only on play', async () => {
  const page = setup({ library: makeLibrary(1000), height: 1000 });
  page.$('view-videos').hidden = false;
  await page.videos.renderLibrary();
  const groups = page.$('groups');
  const views = page.$('views');
  const cardsOf = () => [...groups.querySelectorAll('.cards-card')];
  const titles = () => [...groups.children].map((el) => el.querySelector('.cards-group-title').textContent);
  const scrollTo = (y) => {
    views.scrollTop = y;
    views.dispatchEvent(new page.window.Event('scroll'));
  };
  // Unmeasured, a group counts 560 px: a screen of 1,000 px and a screen of margin below it hold four.
  assert.deepEqual(titles(), ['Projet 0', 'Projet 1', 'Projet 2', 'Projet 3']);
  assert.equal(cardsOf().length, 12);
  assert.ok(cardsOf().every((card) => card.childElementCount > 0), 'every card held is built');
  assert.ok(page.$('view-videos').querySelectorAll('*').length < 600, 'a bounded page');
  assert.equal(groups.style.paddingBottom, `${996 * 560}px`, 'the rest of the list stands as padding');
  assert.equal(page.$('view-videos').querySelectorAll('video').length, 0, 'pictures, no players');
  assert.equal(cardsOf()[0].querySelector('.player-poster').getAttribute('src'),
    `file-addr:/data/projects/projet-0000/media/clip-01.jpg?v=${encodeURIComponent('2026-03-01T10:00:00.000Z')}`);

  // Playing a clip makes its player; playing another lets the first one go.
  const [one, two] = cardsOf();
  await page.click(one.querySelector('.play-button'));
  assert.equal(page.$('view-videos').querySelectorAll('video').length, 1);
  assert.equal(one.querySelector('video').getAttribute('src'),
    `file-addr:/data/projects/projet-0000/media/clip-01.mp4?v=${encodeURIComponent('2026-03-01T10:00:00.000Z')}`);
  await page.click(two.querySelector('.play-button'));
  assert.deepEqual([...page.$('view-videos').querySelectorAll('video')].map((v) => v.closest('.cards-card')), [two]);

  // Scrolled to the end: the last groups only, the first ones gone with their player; the last card's
  // actions work.
  scrollTo(1000 * 560 - 1000);
  assert.deepEqual(titles(), ['Projet 996', 'Projet 997', 'Projet 998', 'Projet 999']);
  assert.equal(groups.style.paddingTop, `${996 * 560}px`);
  assert.equal(groups.style.paddingBottom, '');
  assert.equal(page.$('view-videos').querySelectorAll('video').length, 0);
  const last = cardsOf().at(-1);
  assert.equal(last.querySelector('.cards-card-title').textContent, 'Clip 3 de projet-0999');
  page.answers.push(false);
  await page.click(buttonNamed(last, 'Supprimer'));
  assert.equal(page.asks.length, 1, 'the delete of the last card asks first');

  // The group holding the focus stays while it is near; far away it goes.
  scrollTo(500 * 560);
  assert.deepEqual(titles(), ['Projet 498', 'Projet 499', 'Projet 500', 'Projet 501', 'Projet 502', 'Projet 503']);
  const focused = buttonNamed(groups.children[2], 'Personnaliser') || groups.children[2].querySelector('a, button');
  focused.focus();
  assert.equal(page.window.document.activeElement, focused);
  scrollTo(510 * 560);
  assert.deepEqual([titles()[0], titles().at(-1), titles().length], ['Projet 500', 'Projet 513', 14]);
  assert.equal(page.window.document.activeElement, focused, 'the focus stays where it was');
  scrollTo(600 * 560);
  assert.deepEqual(titles(), ['Projet 598', 'Projet 599', 'Projet 600', 'Projet 601', 'Projet 602', 'Projet 603']);

  // A redraw with the same library keeps the place and every node: nothing in the list changes.
  const held = [...groups.children];
  const watch = new page.window.MutationObserver(() => {});
  watch.observe(groups, { subtree: true, childList: true, attributes: true, characterData: true });
  page.videos.refreshLibrarySoon();
  page.clock.advance(1000);
  await settle(10);
  assert.deepEqual(watch.takeRecords(), []);
  watch.disconnect();
  assert.deepEqual([...groups.children], held);
  assert.equal(views.scrollTop, 600 * 560);

  // Below the screen's title the list starts lower than the scroller's top: the window counts from the
  // list's own place.
  Object.defineProperty(groups, 'offsetTop', { configurable: true, get: () => 2 * 560 });
  scrollTo(500 * 560);
  assert.deepEqual(titles(), ['Projet 496', 'Projet 497', 'Projet 498', 'Projet 499', 'Projet 500', 'Projet 501']);

  // A screen tall enough for the whole list still gets a bounded page, around what is shown.
  page.window.innerHeight = 1000 * 560;
  scrollTo(500 * 560);
  assert.equal(titles().length, 80);
  assert.deepEqual([titles()[0], titles().at(-1)], ['Projet 477', 'Projet 556']);
});

test('a job message redraws only what changed: the other cards keep their nodes', async () => {
  const library = makeLibrary(40);
  library.unshift(entry('En cours', '10', { status: 'rendering', clipsRequested: 3, clips: [clip('En cours', 1)] }));
  const page = setup({ library });
  await page.videos.renderLibrary();
  const groups = page.$('groups');
  const before = [...groups.querySelectorAll('.cards-card')];
  const blocks = [...groups.children];
  assert.equal(before.length, 121);

  // The job finishes its second clip: the library and the page's job move on.
  page.library[0].clips.push(clip('En cours', 2));
  const changed = [];
  const watch = new page.window.MutationObserver((records) => changed.push(...records.map((r) => r.target)));
  watch.observe(groups, { subtree: true, childList: true, attributes: true, characterData: true });
  page.videos.refreshLibrarySoon();
  page.clock.advance(1000);
  await settle(10);
  changed.push(...watch.takeRecords().map((r) => r.target));
  watch.disconnect();

  const after = [...groups.querySelectorAll('.cards-card')];
  assert.equal(after.length, 122);
  assert.deepEqual(after.slice(2), before.slice(1), 'the other projects keep their card nodes');
  assert.equal(after[0], before[0], "the running project's first card keeps its node");
  assert.deepEqual([...groups.children].slice(1), blocks.slice(1), 'the other groups keep their nodes');
  const row = groups.children[0];
  assert.equal(row.querySelector('.run-title').textContent, 'En cours');
  assert.ok(changed.length > 0);
  assert.ok(
    changed.every((node) => node === groups || row.contains(node) || blocks[0].contains(node)),
    'only the running row changed',
  );

  // The same answer again changes nothing at all.
  const again = new page.window.MutationObserver(() => {});
  again.observe(groups, { subtree: true, childList: true, attributes: true, characterData: true });
  page.videos.refreshLibrarySoon();
  page.clock.advance(1000);
  await settle(10);
  assert.deepEqual(again.takeRecords(), []);
  again.disconnect();
});

test('titles from the user and the service keep their own direction and show whole in a tooltip', async () => {
  const latin = 'A painter in Florence.';
  const arabic = 'رسام في فلورنسا.';
  const workspace = { currentId: 'sp1', projects: [{ id: 'sp1' }], references: false };
  const library = [
    entry('e1', '05', { title: latin, clips: [clip('e1', 1, { title: arabic })], clipsRequested: 2 }),
    entry('e2', '04', { status: 'running', title: latin }),
  ];
  const page = setup({ library, workspace, table: { workspace_videos: { more: false, autos: [{ id: 'auto:a1', title: latin, meta: 'YouTube', active: true }], all: [
    { id: 't-group', title: latin, href: '/dashboard/videos/t-group', at: '2026-03-07T00:00:00Z', videos: [{ id: 'v1', type: 'clip', title: latin, kept: true }] },
    { id: 't-line', title: arabic, meta: 'Échec', failed: true, href: '/dashboard/videos/t-line', at: '2026-03-08T00:00:00Z', videos: [] },
  ] } } });
  await page.videos.renderLibrary();
  const shown = [...page.$('groups').querySelectorAll('.cards-card-title, .cards-group-title, .run-title, .videos-line-title')]
    .concat([...page.$('autos').querySelectorAll('.cards-auto-title')])
    .filter((el) => el.textContent === latin || el.textContent === arabic);
  // Each kind of place a title is shown: a local and a service card, a group, a running card, a row, an automation.
  assert.ok(shown.length >= 6, `${shown.length} titles found`);
  for (const el of shown) assert.equal(el.getAttribute('dir'), 'auto', `${el.className} "${el.textContent}"`);
  for (const card of page.$('groups').querySelectorAll('.cards-card-title')) {
    assert.equal(card.getAttribute('title'), card.textContent, 'a card title cut short shows whole as its tooltip');
  }
});

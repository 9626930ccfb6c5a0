// The composer: its rules (styles, subtitle display, clip ranges, ceiling), what a launch sends, cleanup or
// cut, the part of the video, batches, cancel, file drops and montage references.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle } from './page_env.mjs';
import { composerPage, signedIn } from './composer_env.mjs';
import {
  canAddRange,
  addRange,
  ceilingOf,
  chainRanges,
  pickStyle,
  readStyle,
  readSubtitles,
  wordsMode,
} from '../../renderer/src/app/composer-model.js';

// --- Rules ---------------------------------------------------------------------------------------------

test('readStyle: ids, colours, switches and words at once', () => {
  const cases = [
    [null, { id: 'classic', accentColor: '#FFE500', emojis: false, keywords: false, maxWords: null }],
    [{ id: 'nope' }, { id: 'classic', accentColor: '#FFE500', emojis: false, keywords: false, maxWords: null }],
    [{ id: 'Classic', accentColor: '#ffe500' }, { id: 'classic', accentColor: '#FFE500', emojis: false, keywords: false, maxWords: null }],
    [{ id: 'karaoke-pop' }, { id: 'karaoke-pop', accentColor: '#22D3EE', emojis: true, keywords: true, maxWords: null }],
    [{ id: 'boxed', accentColor: '#abc' }, { id: 'boxed', accentColor: '#7C3AED', emojis: false, keywords: false, maxWords: null }],
    [{ id: 'impact', accentColor: 'red', emojis: 'yes', keywords: false, maxWords: 2 },
      { id: 'impact', accentColor: '#FFE500', emojis: true, keywords: false, maxWords: 2 }],
    [{ maxWords: 0 }, { id: 'classic', accentColor: '#FFE500', emojis: false, keywords: false, maxWords: null }],
    [{ maxWords: 13 }, { id: 'classic', accentColor: '#FFE500', emojis: false, keywords: false, maxWords: null }],
    [{ maxWords: 5.5 }, { id: 'classic', accentColor: '#FFE500', emojis: false, keywords: false, maxWords: null }],
    [{ maxWords: 12, accentColor: '#1a2B3c' }, { id: 'classic', accentColor: '#1A2B3C', emojis: false, keywords: false, maxWords: 12 }],
    ['classic', { id: 'classic', accentColor: '#FFE500', emojis: false, keywords: false, maxWords: null }],
  ];
  for (const [value, expected] of cases) assert.deepEqual(readStyle(value), expected, JSON.stringify(value));
});

test('readSubtitles and wordsMode', () => {
  const subtitles = [
    [null, null],
    [{ display: 'auto' }, null],
    [{ display: 'word' }, { display: 'word' }],
    [{ display: 'WORD', look: { position: 'middle' } }, null],
    [{ look: { position: 'lower_third' } }, { look: { position: 'lower_third' } }],
    [{ display: 'sentence', look: { position: 'top', size: 3 }, other: 1 }, { display: 'sentence', look: { position: 'top' } }],
  ];
  for (const [value, expected] of subtitles) assert.deepEqual(readSubtitles(value), expected, JSON.stringify(value));

  const modes = [
    [{ maxWords: null }, null, 'auto'],
    [{ maxWords: 1 }, null, 'word'],
    [{ maxWords: 12 }, null, 'sentence'],
    [{ maxWords: 4 }, null, 'group'],
    [{ maxWords: 1 }, { display: 'group' }, 'group'],
  ];
  for (const [style, subs, expected] of modes) assert.equal(wordsMode(style, subs), expected);
});

test('picking a style keeps the options set by hand', () => {
  const touched = new Set(['emojis']);
  const start = readStyle({ id: 'classic', emojis: false, maxWords: 12 });
  assert.deepEqual(pickStyle(start, 'karaoke-pop', touched), {
    id: 'karaoke-pop', accentColor: '#22D3EE', emojis: false, keywords: true, maxWords: 12,
  });
  assert.deepEqual(pickStyle(readStyle({ accentColor: '#123456' }), 'boxed', new Set(['accentColor'])).accentColor, '#123456');
});

test('chainRanges: starts, ends, room for later ranges, the last open-ended', () => {
  const r = (to, subtitleLanguage = '') => ({ to, subtitleLanguage });
  const cases = [
    [[], 10, []],
    [[r(null)], 10, [{ from: 1, to: null, subtitleLanguage: '' }]],
    [[r(10), r(10), r(null)], 5, [{ from: 1, to: 3, subtitleLanguage: '' }, { from: 4, to: 4, subtitleLanguage: '' }, { from: 5, to: null, subtitleLanguage: '' }]],
    // No wanted end: the range ends at its start; a wanted end before its start is raised to it.
    [[r(null), r(0, 'en'), r(null)], 10, [{ from: 1, to: 1, subtitleLanguage: '' }, { from: 2, to: 2, subtitleLanguage: 'en' }, { from: 3, to: null, subtitleLanguage: '' }]],
    // More ranges than clips: only `ceiling` are kept.
    [[r(1), r(2), r(3), r(4)], 2, [{ from: 1, to: 1, subtitleLanguage: '' }, { from: 2, to: null, subtitleLanguage: '' }]],
    [[r(3), r(7), r(9)], 10, [{ from: 1, to: 3, subtitleLanguage: '' }, { from: 4, to: 7, subtitleLanguage: '' }, { from: 8, to: null, subtitleLanguage: '' }]],
  ];
  for (const [ranges, ceiling, expected] of cases) assert.deepEqual(chainRanges(ranges, ceiling), expected);

  // Adding: the first add makes two ranges; adding is offered while the last range starts before clip 5.
  let ranges = chainRanges(addRange([], 5), 5);
  assert.deepEqual(ranges.map((x) => [x.from, x.to]), [[1, 3], [4, null]]);
  assert.equal(canAddRange(ranges, 5), true);
  ranges = chainRanges(addRange(ranges, 5), 5);
  assert.deepEqual(ranges.map((x) => [x.from, x.to]), [[1, 3], [4, 4], [5, null]]);
  assert.equal(canAddRange(ranges, 5), false);
  assert.deepEqual(chainRanges(addRange([], 2), 2).map((x) => [x.from, x.to]), [[1, 1], [2, null]]);
});

test('clip ceiling: the workspace limit capped at 20, else 10', () => {
  const cases = [
    [null, 10], [{}, 10], [{ create: null }, 10], [{ create: { maxClips: 30 } }, 20], [{ create: { maxClips: 4 } }, 4],
    [{ create: { maxClips: 0 } }, 10], [{ create: { maxClips: 2.5 } }, 10], [{ create: { maxClips: '5' } }, 10],
  ];
  for (const [data, expected] of cases) assert.equal(ceilingOf(data), expected, JSON.stringify(data));
});

// --- The page ------------------------------------------------------------------------------------------


// A page signed in, whose fake host answers file dialogs and previews from the tables the test fills.
// `preview(path)`, when given, answers the file previews in place of `durations`.
async function openPage({ durations = {}, storage, session = signedIn, startJob, sessionStore, languages, preview } = {}) {
  const host = { picked: [], durations, projects: 0 };
  const reply = (cmd, args) => {
    switch (cmd) {
      case 'session_refresh':
        return Promise.resolve(session);
      case 'pick_sources':
      case 'pick_source':
        return Promise.resolve(host.picked);
      case 'file_preview': {
        if (preview) return preview(args.path);
        const d = host.durations[args.path];
        return Promise.resolve(d === undefined ? { ok: false, code: 'preview_failed' } : { ok: true, image: null, durationSec: d, title: 'x' });
      }
      case 'job_start':
        if (startJob) return startJob(args);
        host.projects += 1;
        return Promise.resolve({ projectId: `local-${host.projects}` });
      default:
        return Promise.resolve(null);
    }
  };
  const page = loadPage({ reply, storage, session: sessionStore, languages });
  await settle(10);
  const $ = (id) => page.document.getElementById(id);
  const jobStarts = () => page.calls.filter((c) => c.cmd === 'job_start').map((c) => c.args.request);
  const attach = async (...paths) => {
    host.picked = paths;
    $('pick').click();
    await settle(10);
  };
  const launch = async () => {
    $('run').click();
    await settle(10);
  };
  const jobEvent = async (payload) => {
    page.emit('job:message', payload);
    await settle(10);
  };
  return { ...page, host, $, jobStarts, attach, launch, jobEvent };
}

test('the create view: the composer before the live channels, nothing attached, launch disabled', async () => {
  const { $ } = await openPage();
  const view = $('view-creer');
  assert.equal(view.lastElementChild.id, 'creer-live', 'the live channels stay last');
  assert.ok(view.contains($('composer')));
  assert.equal($('run').disabled, true);
  assert.equal($('clip-settings').hidden, true, 'no settings without a video');
  assert.equal($('composer-plan').textContent, 'Joignez une vidéo ou collez un lien pour commencer.');
  $('ask').value = 'les moments drôles';
  const { Event } = $('ask').ownerDocument.defaultView;
  $('ask').dispatchEvent(new Event('input'));
  assert.equal($('composer-notice').textContent, 'Joignez une vidéo pour lancer la création.');
});

test('a long video is cut: the launch sends the settings, the part of the video and the prompt', async () => {
  const { $, attach, launch, jobStarts, calls } = await openPage({ durations: { '/v/long.mp4': 600 } });
  await attach('/v/long.mp4');
  assert.deepEqual(calls.find((c) => c.cmd === 'pick_sources').args, { label: 'Vidéo' });
  assert.match($('composer-source').textContent, /long\.mp4/);
  assert.match($('composer-source').textContent, /10:00 · Vidéo/);
  assert.equal($('composer-plan').querySelector('b').textContent, 'Des clips tirés de votre vidéo');
  assert.equal($('composer-single').hidden, true, 'no switch for a long video');
  assert.deepEqual([...$('clip-pills').children].map((p) => p.dataset.panel), ['length', 'count', 'subtitles', 'language', 'more']);

  // The part of the video: the end handle never comes closer than 30 s to the start.
  const win = $('run').ownerDocument.defaultView;
  const slide = (id, value) => {
    $(id).value = String(value);
    $(id).dispatchEvent(new win.Event('input'));
  };
  slide('range-start', 100);
  slide('range-end', 110);
  assert.equal($('range-end').value, '130');
  assert.equal($('range-label').textContent, '1:40 → 2:10 · 0:30');
  $('ask').value = '  les moments drôles  ';
  await launch();
  const [request] = jobStarts();
  assert.deepEqual(request, {
    rangeStartSec: 100,
    rangeEndSec: 130,
    sourcePath: '/v/long.mp4',
    clips: 10,
    clipLength: 90,
    clipLengthKey: 'auto',
    prompt: 'les moments drôles',
    style: { id: 'classic', accentColor: '#FFE500', emojis: false, keywords: false, maxWords: null },
    subtitles: null,
    sections: null,
    subtitleLanguage: null,
    siteProjectId: null,
    cleanup: false,
    aiBroll: null,
    passage: false,
    batchId: null,
    montageFrom: null,
  });
  assert.equal($('run').getAttribute('aria-busy'), 'true');
  assert.equal($('cancel').hidden, false);
  assert.equal($('pick').disabled, true);
  assert.equal($('ask').disabled, true);
  assert.equal($('job-title').textContent, 'long.mp4');
  // The prompt and the video's name keep their own direction inside the page's.
  assert.deepEqual([$('ask').getAttribute('dir'), $('job-title').getAttribute('dir')], ['auto', 'auto']);
  assert.equal($('job-stage').textContent, 'Démarrage…');
});

test('the part of the video: none under 31 s, all of it sends no range', async () => {
  const { $, attach, launch, jobStarts, jobEvent } = await openPage({
    durations: { '/v/a.mp4': 30, '/v/b.mp4': 31.9, '/v/c.mp4': 400 },
  });
  await attach('/v/a.mp4');
  $('composer-single').click(); // cut the short video instead of cleaning it up
  assert.equal($('source-range').hidden, true, '30 s leave no part to choose');
  await attach('/v/b.mp4');
  $('composer-single').click();
  assert.equal($('source-range').hidden, false, '31 s do');
  assert.equal($('range-end').max, '31');
  await attach('/v/c.mp4');
  const win = $('run').ownerDocument.defaultView;
  $('range-start').value = '50';
  $('range-start').dispatchEvent(new win.Event('input'));
  $('range-start').value = '0';
  $('range-start').dispatchEvent(new win.Event('input'));
  assert.equal($('range-whole').hidden, true, 'back to all of the video');
  await launch();
  assert.equal(jobStarts()[0].rangeStartSec, null);
  assert.equal(jobStarts()[0].rangeEndSec, null);
  await jobEvent({ type: 'exit', code: 0 });
});

test('cleanup or cut: 180 s is cleaned up whole, the switch cuts it, 181 s is cut', async () => {
  const { $, attach, launch, jobStarts, jobEvent } = await openPage({ durations: { '/v/short.mov': 180, '/v/181.mp4': 181 } });
  await attach('/v/short.mov');
  assert.equal($('composer-plan').querySelector('b').textContent, 'Retouche de votre vidéo courte');
  assert.equal($('composer-single').textContent, 'Découper en plusieurs clips');
  assert.deepEqual([...$('clip-pills').children].map((p) => p.dataset.panel), ['subtitles', 'language']);
  assert.equal($('source-range').hidden, true);
  await launch();
  let [request] = jobStarts();
  assert.equal(request.cleanup, true);
  assert.equal(request.clips, 1);
  assert.equal(request.rangeStartSec, null);
  assert.equal(request.sections, null);
  await jobEvent({ type: 'exit', code: 0 });

  $('composer-single').click();
  assert.equal($('composer-single').textContent, 'Retoucher sans découper');
  await launch();
  request = jobStarts()[1];
  assert.equal(request.cleanup, false);
  assert.equal(request.clips, 10);
  await jobEvent({ type: 'exit', code: 0 });

  await attach('/v/181.mp4');
  assert.equal($('composer-single').hidden, true);
  await launch();
  assert.equal(jobStarts()[2].cleanup, false);
});

test('"Lancer" before the length is known: the card says what the job does, though the length then comes', async () => {
  const words = {
    fr: { cut: 'Des clips tirés de votre vidéo', whole: 'Retouche de votre vidéo courte', kept: /Chaque vidéo reste entière/ },
    de: { cut: 'Clips aus deinem Video', whole: 'Aufbereitung deines kurzen Videos', kept: /Jedes Video bleibt vollständig/ },
  };
  for (const [locale, said] of Object.entries(words)) {
    let answer;
    const { $, attach, launch, jobStarts, jobEvent } = await openPage({
      languages: [locale],
      preview: () => new Promise((resolve) => (answer = resolve)),
    });
    const plan = () => $('composer-plan');
    await attach('/v/talk.mp4');
    assert.equal(plan().querySelector('b').textContent, said.cut, `${locale}: a length not known yet is cut`);
    await launch();
    assert.equal(jobStarts()[0].cleanup, false, `${locale}: the job cuts the video into clips`);
    assert.equal(jobStarts()[0].clips, 10);
    // The length comes while the job runs: a minute, a video that would be cleaned up whole had it been known.
    answer({ ok: true, image: null, durationSec: 60, title: 'talk' });
    await settle(10);
    assert.equal($('composer-source').querySelector('.source-detail').textContent.startsWith('1:00'), true);
    assert.equal(plan().querySelector('b').textContent, said.cut, locale);
    assert.doesNotMatch(plan().textContent, said.kept, locale);
    // Once the job has ended, the next launch cleans the short video up whole, and the card says so.
    await jobEvent({ type: 'exit', code: 0 });
    assert.equal(plan().querySelector('b').textContent, said.whole, locale);
    assert.match(plan().textContent, said.kept, locale);
    await launch();
    assert.equal(jobStarts()[1].cleanup, true, locale);
    assert.match(plan().textContent, said.kept, locale);
  }
});

test('a link whose length comes with its fetch is cut as launched, and the card says so', async () => {
  const { shell, calls, $ } = harness({
    workspace: null,
    replies: { linkFetch: { ok: true, path: '/data/dl/short.mp4', title: 'Court', durationSec: 45 }, startJob: { projectId: 'local-1' } },
  });
  shell.composer.setLink('https://www.youtube.com/watch?v=abcdefgh');
  await settle();
  $('run').click();
  await settle(10);
  assert.equal(calls.find((c) => c.name === 'startJob').args[0].cleanup, false);
  // The composer is drawn again while the job runs (as any change of the screen does).
  shell.composer.renderComposer();
  assert.equal($('composer-source').querySelector('.source-detail').textContent.startsWith('0:45'), true, 'the length is known now');
  assert.equal($('composer-plan').querySelector('b').textContent, 'Des clips tirés de votre vidéo');
  assert.doesNotMatch($('composer-plan').textContent, /reste entière/);
  shell.composer.finishJob();
  assert.equal($('composer-plan').querySelector('b').textContent, 'Retouche de votre vidéo courte');
});

test('settings panels: length, count up to the ceiling, subtitle display, language, ranges', async () => {
  const saved = new Map([
    ['trovalex.style', JSON.stringify({ id: 'boxed', accentColor: '#ffe500', emojis: true })],
    ['trovalex.subtitleLanguage', '"xx"'],
    ['trovalex.clipLength', '"huge"'],
  ]);
  const storage = {
    getItem: (k) => (saved.has(k) ? saved.get(k) : null),
    setItem: (k, v) => saved.set(k, String(v)),
    removeItem: (k) => saved.delete(k),
  };
  const { $, attach, launch, jobStarts, document } = await openPage({ durations: { '/v/l.mp4': 900 }, storage });
  await attach('/v/l.mp4');
  const pill = (name) => $(`pill-${name}`);
  const press = (selector) => $('clip-panel').querySelector(selector).click();

  assert.equal(pill('language').textContent, 'Langue du projet', 'a saved code outside the list reads as the project\'s');
  assert.equal(pill('length').textContent, 'AutoDurée auto', 'an unknown saved length reads as auto');
  pill('length').click();
  assert.equal($('clip-panel').hidden, false);
  assert.equal(pill('length').getAttribute('aria-expanded'), 'true');
  press('[data-length="medium"]');
  assert.equal($('clip-panel').hidden, true, 'a choice closes the panel');
  assert.equal(document.activeElement, pill('length'), 'the focus goes back to the pill');
  assert.match(pill('length').textContent, /30–60 s/);
  assert.equal(saved.get('trovalex.clipLength'), '"medium"');

  pill('count').click();
  const counts = [...$('clip-panel').querySelectorAll('[data-count]')].map((b) => b.dataset.count);
  assert.deepEqual(counts, ['auto', '1', '2', '3', '4', '5', '6', '7', '8', '9', '10']);
  press('[data-count="4"]');
  assert.match(pill('count').textContent, /4/);

  pill('subtitles').click();
  assert.equal($('clip-panel').querySelector('[data-style="boxed"]').getAttribute('aria-pressed'), 'true');
  press('[data-mode="sentence"]');
  press('[data-position="top"]');
  assert.equal($('clip-panel').querySelector('.caption-line').style.top, '15%');
  assert.match(pill('subtitles').textContent, /Encadré, En haut · Phrase/);
  // Escape closes the panel.
  document.dispatchEvent(new document.defaultView.KeyboardEvent('keydown', { key: 'Escape' }));
  assert.equal($('clip-panel').hidden, true);

  pill('language').click();
  const languages = [...$('clip-panel').querySelectorAll('[data-language]')];
  assert.equal(languages[0].textContent, 'Langue du projet');
  assert.equal(languages.length, 100);
  assert.ok(languages.some((b) => b.textContent === 'Allemand'), 'names in the interface language, capitalised');
  press('[data-language="de"]');
  assert.equal(pill('language').textContent, 'Langue : Allemand');

  await launch();
  const request = jobStarts()[0];
  assert.equal(request.clips, 4);
  assert.equal(request.clipLength, 60);
  assert.equal(request.clipLengthKey, 'medium');
  assert.deepEqual(request.style, { id: 'boxed', accentColor: '#FFE500', emojis: true, keywords: false, maxWords: 12 });
  assert.deepEqual(request.subtitles, { display: 'sentence', look: { position: 'top' } });
  assert.equal(request.subtitleLanguage, 'de');
  assert.equal('language' in request, false, 'the captions\' language is not the spoken one');
  assert.deepEqual(JSON.parse(saved.get('trovalex.subtitles')), { display: 'sentence', look: { position: 'top' } });
  assert.equal(pill('count').disabled, true, 'pills are disabled while a job runs');
});

test('the subtitle language chosen is the captions\' one: the job is given no spoken language', async () => {
  for (const code of ['fr', 'es', 'ar']) {
    const { $, attach, launch, jobStarts } = await openPage({ durations: { '/v/talk.mp4': 600 } });
    await attach('/v/talk.mp4');
    $('pill-language').click();
    $('clip-panel').querySelector(`[data-language="${code}"]`).click();
    await launch();
    const [request] = jobStarts();
    assert.equal(request.subtitleLanguage, code);
    // An English talk with French captions chosen is still heard as the talk it is.
    assert.equal('language' in request, false, `${code}: ${JSON.stringify(request)}`);
  }
});

test('display auto removes the display choice and sends no words at once; ranges become sections', async () => {
  const { $, attach, launch, jobStarts } = await openPage({ durations: { '/v/l.mp4': 900 } });
  await attach('/v/l.mp4');
  $('pill-subtitles').click();
  $('clip-panel').querySelector('[data-mode="word"]').click();
  $('clip-panel').querySelector('[data-mode="auto"]').click();
  $('pill-more').click();
  assert.equal($('clip-panel-body').textContent.includes('Tous les clips ont les mêmes réglages.'), true);
  $('clip-panel').querySelector('[data-range-add]').click();
  const select = $('clip-panel').querySelector('[data-range-language="1"]');
  select.value = 'en';
  select.dispatchEvent(new select.ownerDocument.defaultView.Event('change', { bubbles: true }));
  assert.deepEqual([...$('clip-pills').children].map((p) => p.dataset.panel), ['length', 'subtitles', 'language', 'more'],
    'no count while ranges exist');
  assert.equal($('pill-more').textContent, '2 groupes de clips');
  await launch();
  const request = jobStarts()[0];
  assert.equal(request.style.maxWords, null);
  assert.equal(request.subtitles, null);
  assert.deepEqual(request.sections, [
    { from: 1, to: 3, referenceIds: [] },
    { from: 4, to: null, referenceIds: [], subtitleLanguage: 'en' },
  ]);
});

test('a batch of four with one too long: three jobs in a row, one batch id, montage from the earlier ones', async () => {
  const { $, attach, launch, jobStarts, jobEvent } = await openPage({
    durations: { '/b/1.mp4': 60, '/b/2.mp4': 200, '/b/3.mkv': 45, '/b/4.webm': 120 },
  });
  await attach('/b/1.mp4');
  assert.ok($('add-sources'), 'a short video offers the + tile');
  await attach('/b/1.mp4', '/b/2.mp4', '/b/3.mkv', '/b/4.webm', '/b/notes.txt');
  assert.equal($('composer-source').querySelectorAll('.batch-tile').length, 4);
  assert.equal($('composer-source').querySelectorAll('.batch-too-long').length, 1);
  assert.match($('composer-source').querySelector('.batch-too-long').textContent, /Trop longue : 3 min max/);
  $('ask').value = 'montage nerveux';
  await launch();
  let starts = jobStarts();
  assert.equal(starts.length, 1);
  const { batchId } = starts[0];
  assert.match(batchId, /^[0-9a-f]{32}$/);
  assert.equal(starts[0].sourcePath, '/b/1.mp4');
  assert.equal(starts[0].cleanup, true);
  assert.equal(starts[0].clips, 1);
  assert.equal(starts[0].prompt, 'montage nerveux');
  assert.equal(starts[0].montageFrom, null);
  assert.equal($('job-title').textContent, '1.mp4 · 1/3');
  assert.equal($('composer-source').querySelectorAll('.batch-tile').length, 0, 'the card shows only the video being made');

  await jobEvent({ type: 'done', status: 'done', clips: [{}], code: 0 });
  await jobEvent({ type: 'exit', code: 0 });
  starts = jobStarts();
  assert.equal(starts.length, 2);
  assert.equal(starts[1].sourcePath, '/b/3.mkv');
  assert.equal(starts[1].batchId, batchId);
  assert.equal(starts[1].prompt, 'montage nerveux', 'the batch keeps its prompt after the field is emptied');
  assert.deepEqual(starts[1].montageFrom, ['local-1']);
  assert.equal($('job-title').textContent, '3.mkv · 2/3');

  await jobEvent({ type: 'error', code: 'render_failed', message: 'x' });
  await jobEvent({ type: 'exit', code: 1 });
  starts = jobStarts();
  assert.equal(starts.length, 3, 'a failed video does not stop the batch');
  assert.equal(starts[2].sourcePath, '/b/4.webm');
  assert.deepEqual(starts[2].montageFrom, ['local-2', 'local-1']);
  await jobEvent({ type: 'done', status: 'done', clips: [{}], code: 0 });
  await jobEvent({ type: 'exit', code: 0 });
  assert.equal(jobStarts().length, 3, 'the batch ends with its queue');
  assert.equal($('run').getAttribute('aria-busy'), null);
});

test('the + tile adds without replacing; duplicates are dropped; ten videos at most', async () => {
  const paths = Array.from({ length: 12 }, (_, i) => `/c/${i}.mp4`);
  const durations = Object.fromEntries(paths.map((p) => [p, 30]));
  const { $, host, attach, document } = await openPage({ durations });
  await attach(...paths);
  assert.equal(document.querySelectorAll('.batch-tile').length, 10);
  assert.equal($('composer-notice').textContent, '10 vidéos au plus à la fois.');
  assert.equal($('add-sources'), null, 'no + tile once the card holds ten videos');
  // Removing the first video makes the next one the attachment and keeps the others.
  document.querySelector('[data-remove-batch="0"]').click();
  await settle(10);
  assert.equal(document.querySelectorAll('.batch-tile').length, 9);
  host.picked = paths.slice(0, 3);
  $('add-sources').click();
  await settle(10);
  assert.equal(document.querySelectorAll('.batch-tile').length, 10, 'only the removed video came back');
});

test('a batch where every video is too long starts nothing', async () => {
  const { $, attach, launch, jobStarts } = await openPage({ durations: { '/l/1.mp4': 100, '/l/2.mp4': 500, '/l/3.mp4': 400 } });
  await attach('/l/1.mp4', '/l/2.mp4', '/l/3.mp4');
  $('composer-source').querySelector('[data-remove-batch="0"]').click();
  await settle(10);
  await launch();
  assert.equal(jobStarts().length, 0);
  assert.equal($('composer-notice').textContent, 'Trop longue : 3 min max');
});

test('cancel during a batch ends it after the current job', async () => {
  const { $, attach, launch, jobStarts, jobEvent, calls } = await openPage({ durations: { '/b/1.mp4': 60, '/b/2.mp4': 60, '/b/3.mp4': 60 } });
  await attach('/b/1.mp4', '/b/2.mp4', '/b/3.mp4');
  await launch();
  $('cancel').click();
  await settle();
  assert.ok(calls.some((c) => c.cmd === 'job_cancel'));
  await jobEvent({ type: 'exit', code: 1 });
  assert.equal(jobStarts().length, 1);
  assert.equal($('job-stage').textContent, 'Annulé.');
  assert.equal($('cancel').hidden, true);
});

test('a rejected start: the batch goes on with its next video, except after session_required', async () => {
  const answers = ['état du job verrouillé', null];
  const page = await openPage({
    durations: { '/b/1.mp4': 60, '/b/2.mp4': 60 },
    startJob: () => {
      const answer = answers.shift();
      return answer ? Promise.reject(answer) : Promise.resolve({ projectId: 'local-2' });
    },
  });
  await page.attach('/b/1.mp4', '/b/2.mp4');
  await page.launch();
  assert.deepEqual(page.jobStarts().map((r) => r.sourcePath), ['/b/1.mp4', '/b/2.mp4']);
  assert.equal(page.$('job-title').textContent, '2.mp4 · 2/2');
  assert.equal(page.$('run').getAttribute('aria-busy'), 'true');

  const refused = await openPage({ durations: { '/b/1.mp4': 60, '/b/2.mp4': 60 }, startJob: () => Promise.reject('session_required') });
  await refused.attach('/b/1.mp4', '/b/2.mp4');
  await refused.launch();
  assert.equal(refused.jobStarts().length, 1);
  assert.equal(refused.$('job-error').textContent, 'Reconnectez-vous à votre compte pour créer des clips.');
  assert.equal(refused.$('run').getAttribute('aria-busy'), null);
});

test('file drops: highlight and take only when signed in, idle and without a dialog', async () => {
  const { $, emit, document } = await openPage({ durations: { '/d/short.mp4': 90, '/d/long.mp4': 900, '/d/two.mp4': 60 } });
  const drop = async (type, paths = []) => {
    emit(`drag:${type}`, { paths });
    await settle(10);
  };
  await drop('enter', ['/d/short.mp4']);
  assert.equal($('composer').classList.contains('ring-accent'), true);
  await drop('drop', ['/d/short.mp4']);
  assert.equal($('composer').classList.contains('ring-2'), false);
  assert.match($('composer-source').textContent, /short\.mp4/);
  await drop('drop', ['/d/two.mp4']);
  assert.equal(document.querySelectorAll('.batch-tile').length, 2, 'a drop onto a short video makes a batch');
  await drop('drop', ['/d/folder', '/d/image.png']);
  assert.equal($('composer-notice').textContent, 'Seules les vidéos peuvent être jointes ici.');
  assert.equal(document.querySelectorAll('.batch-tile').length, 2, 'the attachment stays');

  // A dialog open: nothing.
  $('confirm-dialog').showModal();
  await drop('enter', ['/d/long.mp4']);
  assert.equal($('composer').classList.contains('ring-2'), false);
  await drop('drop', ['/d/long.mp4']);
  assert.equal(document.querySelectorAll('.batch-tile').length, 2);
  $('confirm-dialog').close();

  await drop('drop', ['/d/long.mp4']);
  assert.equal(document.querySelectorAll('.batch-tile').length, 3, 'a batch takes further videos');
});

test('file drops: a long attachment is replaced; signed out or running, nothing happens', async () => {
  const page = await openPage({ durations: { '/d/long.mp4': 900, '/d/other.mp4': 60 } });
  const drop = async (p, type, paths) => {
    p.emit(`drag:${type}`, { paths });
    await settle(10);
  };
  await drop(page, 'drop', ['/d/long.mp4']);
  await drop(page, 'drop', ['/d/other.mp4']);
  assert.match(page.$('composer-source').textContent, /other\.mp4/);
  assert.doesNotMatch(page.$('composer-source').textContent, /long\.mp4/);
  await page.launch();
  await drop(page, 'enter', ['/d/long.mp4']);
  assert.equal(page.$('composer').classList.contains('ring-2'), false, 'no highlight while a job runs');
  await drop(page, 'drop', ['/d/long.mp4']);
  assert.match(page.$('composer-source').textContent, /other\.mp4/);

  const out = await openPage({ session: { connected: false, reason: 'signed_out' } });
  await drop(out, 'enter', ['/d/long.mp4']);
  assert.equal(out.$('composer').classList.contains('ring-2'), false);
  await drop(out, 'drop', ['/d/long.mp4']);
  assert.equal(out.$('composer-source').textContent, '');
});

test('a failing file dialog counts as a cancel; names are shown as text', async () => {
  const page = loadPage({
    reply: (cmd) => {
      if (cmd === 'session_refresh') return Promise.resolve(signedIn);
      if (cmd === 'pick_sources') return Promise.reject('Command pick_sources not found');
      return Promise.resolve(null);
    },
  });
  await settle(10);
  const $ = (id) => page.document.getElementById(id);
  $('pick').click();
  await settle(10);
  assert.equal($('composer-source').textContent, '');
  assert.equal($('composer-notice').textContent, '');
  page.emit('drag:drop', { paths: ['/v/<img src=x onerror=alert(1)>.mp4'] });
  await settle(10);
  assert.equal($('composer-source').querySelector('.source-name').textContent, '<img src=x onerror=alert(1)>.mp4');
  assert.equal($('composer-source').querySelectorAll('img[src="x"]').length, 0);
});

// --- Montage references and the workspace's limit, with a shell of the test's own ------------------

function harness({ workspace, replies = {} }) {
  return composerPage({ workspace, replies });
}

test('the count offers the workspace limit, at most 20; Auto sends the ceiling', async () => {
  const { shell, $, calls } = harness({ workspace: { create: { maxClips: 30 } }, replies: { startJob: { projectId: 'p' } } });
  assert.equal(shell.composer.clipCeiling(), 20);
  shell.composer.setSource('/v/x.mp4');
  await settle();
  $('pill-count').click();
  assert.equal($('clip-panel').querySelectorAll('[data-count]').length, 21);
  $('run').click();
  await settle();
  assert.equal(calls.find((c) => c.name === 'startJob').args[0].clips, 20);
});

test('montage references: sent at once, read, three images on two ranges give both sections the same ids', async () => {
  let uploads = 0;
  const { window, shell, calls, clock, $ } = harness({
    workspace: { currentId: 'proj1', references: true },
    replies: {
      editReferenceUpload: () => {
        uploads += 1;
        return Promise.resolve(uploads === 2 ? { id: `r${uploads}`, status: 'analyzing' } : { id: `r${uploads}`, status: 'ready' });
      },
      editReferenceGet: () => Promise.resolve({ status: 'ready', reading: { layout: { type: 'split_screen' }, subtitles: { position: 'top' } } }),
      startJob: { projectId: 'local-9' },
    },
  });
  // Pictures are scaled through a canvas: stand-ins for what jsdom lacks.
  window.createImageBitmap = async () => ({ width: 4000, height: 1000, close() {} });
  const drawn = [];
  window.HTMLCanvasElement.prototype.getContext = function getContext() {
    return { drawImage: (_, x, y, w, h) => drawn.push([w, h]) };
  };
  window.HTMLCanvasElement.prototype.toDataURL = () => 'data:image/jpeg;base64,QUJD';
  window.URL.createObjectURL = () => 'blob:x';
  window.URL.revokeObjectURL = () => {};
  const image = () => new window.Blob(['x'], { type: 'image/png' });

  shell.composer.setSource('/v/long.mp4');
  await settle();
  assert.equal($('ref-images').hidden, false);
  shell.composer.addImages([image(), image(), new window.Blob(['x'], { type: 'image/gif' }), image(), image()]);
  await settle(10);
  assert.equal(shell.state.refImages.length, 3);
  assert.equal($('composer-notice').textContent, '3 images de référence au plus.');
  assert.deepEqual(drawn[0], [1920, 480], 'the longer side is brought down to 1920 pixels');
  assert.deepEqual(calls.find((c) => c.name === 'editReferenceUpload').args, ['proj1', 'image/jpeg', 'QUJD']);
  clock.advance(3000);
  await settle(10);
  assert.equal(shell.state.refImages[1].status, 'ready');
  assert.match($('ref-images').textContent, /Écran partagé/);

  $('pill-more').click();
  $('clip-panel').querySelector('[data-range-add]').click();
  $('run').click();
  await settle(20);
  const request = calls.find((c) => c.name === 'startJob').args[0];
  assert.deepEqual(request.sections, [
    { from: 1, to: 3, referenceIds: ['r1', 'r2', 'r3'] },
    { from: 4, to: null, referenceIds: ['r1', 'r2', 'r3'] },
  ]);
  assert.equal(request.siteProjectId, 'proj1');
  assert.equal(shell.state.refImages.length, 0, 'the next launch starts without them');
});

test('montage references that cannot be sent: a note, once, and the launch goes on', async () => {
  const { window, shell, calls, $ } = harness({
    workspace: { currentId: 'proj1', references: true },
    replies: { editReferenceUpload: () => Promise.reject('offline'), startJob: { projectId: 'p' } },
  });
  window.createImageBitmap = async () => ({ width: 10, height: 10 });
  window.HTMLCanvasElement.prototype.getContext = () => ({ drawImage() {} });
  window.HTMLCanvasElement.prototype.toDataURL = () => 'data:image/jpeg;base64,QQ==';
  window.URL.createObjectURL = () => 'blob:x';
  window.URL.revokeObjectURL = () => {};
  shell.composer.setSource('/v/long.mp4');
  shell.composer.addImages([new window.Blob(['x'], { type: 'image/jpeg' }), new window.Blob(['y'], { type: 'image/webp' })]);
  await settle(10);
  $('run').click();
  await settle(20);
  const request = calls.find((c) => c.name === 'startJob').args[0];
  assert.equal(request.sections, null);
  assert.equal($('job-notes').textContent, "Une image de référence n'a pas pu être envoyée : la création continue sans elle.");
});

test('a link is fetched once for its job; a cancelled or failed fetch ends the launch', async () => {
  let fetchAnswer = () => Promise.resolve({ ok: true, path: '/data/dl/abc.mp4', title: 'Talk', durationSec: 1200 });
  const { shell, calls, $ } = harness({
    workspace: null,
    replies: { linkFetch: () => fetchAnswer(), startJob: { projectId: 'local-1' } },
  });
  const url = 'https://www.youtube.com/watch?v=abcdefgh';
  shell.composer.setLink(url);
  await settle();
  assert.equal($('composer-source').querySelector('.source-name').textContent, 'Lien YouTube');
  assert.equal($('composer-source').querySelector('img').getAttribute('src'), 'https://i.ytimg.com/vi/abcdefgh/hqdefault.jpg');
  $('run').click();
  await settle(10);
  assert.equal($('job-title').textContent, 'Lien YouTube');
  assert.equal(calls.find((c) => c.name === 'startJob').args[0].sourcePath, '/data/dl/abc.mp4');
  shell.jobs.wireJobMessages();
  shell.composer.finishJob();
  $('run').click();
  await settle(10);
  assert.equal(calls.filter((c) => c.name === 'linkFetch').length, 1, 'the fetched file is reused');
  assert.equal(calls.filter((c) => c.name === 'startJob').length, 2);
  shell.composer.finishJob();

  // Cancelled while fetching: "Annulé." and the page is no longer running (no job will end).
  const other = 'https://vimeo.example/v/1';
  shell.composer.setLink(other);
  let release;
  fetchAnswer = () => new Promise((r) => (release = r));
  $('run').click();
  await settle();
  assert.equal($('job-stage').textContent, 'Téléchargement de la vidéo…');
  $('cancel').click();
  release({ ok: false, code: 'cancelled', message: '' });
  await settle(10);
  assert.equal($('job-stage').textContent, 'Annulé.');
  assert.equal(shell.state.running, false);
  assert.equal($('run').disabled, false);

  // A fetch that throws counts as an unavailable link.
  fetchAnswer = () => Promise.reject('Command link_fetch not found');
  $('run').click();
  await settle(10);
  assert.equal($('job-stage').textContent, 'Échec · Téléchargement de la vidéo');
  assert.equal($('job-error').textContent, "Impossible de récupérer cette vidéo pour l'instant. Réessayez plus tard ou joignez le fichier.");
  assert.equal(shell.state.running, false);
  assert.equal(calls.filter((c) => c.name === 'startJob').length, 2);
});

// A storage that outlives one page, as the session storage does across a reload.
const memoryStorage = () => {
  const saved = new Map();
  return {
    saved,
    getItem: (k) => (saved.has(k) ? saved.get(k) : null),
    setItem: (k, v) => saved.set(k, String(v)),
    removeItem: (k) => saved.delete(k),
  };
};

test('a reload gives back the video, the batch, the part, the count, the ranges and the instruction, until a launch', async () => {
  const sessionStore = memoryStorage();
  const durations = { '/v/long.mp4': 600, '/v/a.mp4': 60, '/v/b.mp4': 60 };
  const first = await openPage({ durations, sessionStore });
  await first.attach('/v/long.mp4');
  const win = first.$('run').ownerDocument.defaultView;
  first.$('range-start').value = '100';
  first.$('range-start').dispatchEvent(new win.Event('input', { bubbles: true }));
  first.$('pill-count').click();
  first.$('clip-panel').querySelector('[data-count="4"]').click();
  first.$('ask').value = 'les moments drôles';
  first.$('ask').dispatchEvent(new win.Event('input', { bubbles: true }));
  first.clock.advance(0);

  // The page is loaded again, as the watchdog's reload does: same session storage, new page.
  const second = await openPage({ durations, sessionStore });
  assert.match(second.$('composer-source').textContent, /long\.mp4.*10:00 · Vidéo/);
  assert.equal(second.$('ask').value, 'les moments drôles');
  assert.equal(second.$('range-start').value, '100', 'the part comes back once the length is known');
  assert.match(second.$('pill-count').textContent, /4/);
  await second.launch();
  const [request] = second.jobStarts();
  assert.equal(request.sourcePath, '/v/long.mp4');
  assert.equal(request.rangeStartSec, 100);
  assert.equal(request.clips, 4);
  assert.equal(request.prompt, 'les moments drôles');
  assert.equal(sessionStore.saved.size, 0, 'the running job took the set-up');
  const during = await openPage({ durations, sessionStore });
  assert.equal(during.$('composer-source').textContent, '', 'a reload while the job runs starts empty');
  // Once the job has ended, the composer keeps what it shows again.
  await second.jobEvent({ type: 'exit', code: 0 });
  assert.match(JSON.parse(sessionStore.saved.get('trovalex.composer')).attachment.path, /long\.mp4$/);

  // A batch comes back whole.
  const batch = await openPage({ durations, sessionStore });
  await batch.attach('/v/a.mp4', '/v/b.mp4');
  const again = await openPage({ durations, sessionStore });
  assert.equal(again.$('composer-source').querySelectorAll('.batch-tile').length, 2);
  assert.equal(again.$('composer-plan').querySelector('b').textContent, batch.$('composer-plan').querySelector('b').textContent);

  // A damaged entry is ignored.
  sessionStore.saved.set('trovalex.composer', '{not json');
  const damaged = await openPage({ durations, sessionStore });
  assert.equal(damaged.$('composer-source').textContent, '');
  assert.equal(damaged.errors.length, 0);
});

test('a file that is no video, or is gone, is refused as it is attached; the batch keeps its videos', async () => {
  const page = await openPage({ durations: { '/v/a.mp4': 60, '/v/b.mp4': 60 } });
  await page.attach('/v/notes.mp4');
  assert.equal(page.$('composer-source').textContent, '');
  assert.equal(page.$('composer-notice').textContent, 'Cette vidéo ne se lit pas. Essayez un autre fichier.');
  assert.equal(page.$('run').disabled, true);

  // In a batch: the unreadable one leaves, the others stay.
  await page.attach('/v/a.mp4', '/v/broken.mp4', '/v/b.mp4');
  assert.equal(page.$('composer-source').querySelectorAll('.batch-tile').length, 2);
  assert.equal(page.$('composer-notice').textContent, 'Cette vidéo ne se lit pas. Essayez un autre fichier.');
  await page.launch();
  assert.deepEqual(page.jobStarts().map((r) => r.sourcePath), ['/v/a.mp4']);
});

// The job card: what the job messages make of it (steps, notes, the end, failures and their causes),
// cancel, retry, and the cleaned-up report copied for the support.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle } from './page_env.mjs';
import { knownError, maskReport } from '../../renderer/src/app/jobcard.js';

const signedIn = { connected: true, reason: 'connecté', online: true, device: 'd', profile: { name: 'Zoé' }, admin: false };
const INFO = { version: '0.5.168', platform: 'windows', mediaBase: null };

async function running({ path = '/v/film.mp4', startJob, prompt = '', count = null, languages } = {}) {
  const reply = (cmd) => {
    if (cmd === 'session_refresh') return Promise.resolve(signedIn);
    if (cmd === 'app_info') return Promise.resolve(INFO);
    if (cmd === 'pick_sources') return Promise.resolve([path]);
    if (cmd === 'file_preview') return Promise.resolve({ ok: true, image: null, durationSec: 900, title: 'film' });
    if (cmd === 'job_start') return startJob ? startJob() : Promise.resolve({ projectId: 'local-1' });
    return Promise.resolve(null);
  };
  const page = loadPage({ reply, languages });
  await settle(10);
  const $ = (id) => page.document.getElementById(id);
  $('pick').click();
  await settle(10);
  $('ask').value = prompt;
  if (count !== null) {
    $('pill-count').click();
    $('clip-panel').querySelector(`[data-count="${count}"]`).click();
  }
  $('run').click();
  await settle(10);
  const send = async (...messages) => {
    for (const m of messages) page.emit('job:message', m);
    await settle(10);
  };
  const starts = () => page.calls.filter((c) => c.cmd === 'job_start');
  return { ...page, $, send, starts };
}

const card = ($) => ({
  stage: $('job-stage').textContent,
  error: $('job-error').textContent,
  see: !$('job-see').hidden,
  failed: !$('job-failed').hidden,
});

test('knownError keeps lower-case codes only', () => {
  const cases = [['disk_full', 'disk_full'], ['Disk_full', 'unknown'], ['link-refused', 'unknown'], ['état du job verrouillé', 'unknown'],
    ['', 'unknown'], [null, 'unknown'], [42, 'unknown'], [new Error('busy'), 'busy']];
  for (const [value, expected] of cases) assert.equal(knownError(value), expected, String(value));
});

test('the launch shows the card; stage events move it', async () => {
  const { $, send } = await running();
  assert.equal($('job').hidden, false);
  assert.equal($('job-bar').style.width, '4%');
  await send({ type: 'stage', step: 'transcribe', ratio: 0.5 });
  assert.equal($('job-stage').textContent, 'Transcription');
  assert.equal($('job-bar').style.width, '50%');
  await send({ type: 'stage', step: 'render', ratio: 0.9, clipIndex: 2 });
  assert.equal($('job-stage').textContent, 'Montage des clips · clip 2');
  await send({ type: 'stage', step: 'polish' });
  assert.equal($('job-stage').textContent, '…', 'a step without a name');
  assert.equal($('job-bar').style.width, '4%', 'no ratio counts as 0');
});

test('failures: the step and the cause in words, a code that is not one falls back to the step', async () => {
  let page = await running();
  await page.send({ type: 'stage', step: 'render', ratio: 0.3 }, { type: 'error', code: 'disk_full', message: 'ENOSPC' });
  assert.deepEqual(card(page.$), {
    stage: 'Échec · Montage des clips',
    error: "Plus assez d'espace disque. Libérez de la place, puis réessayez.",
    see: false,
    failed: true,
  });
  page = await running();
  await page.send({ type: 'stage', step: 'render' }, { type: 'error', code: 'Disk-Full' });
  assert.equal(page.$('job-error').textContent, "Le montage n'a pas abouti. Réessayez.");
  // A code without a sentence of its own is not told as the step's fault: the neutral sentence, whatever
  // the step (the video is not blamed); the event's stage still becomes the step.
  for (const [step, code] of [['select', 'weird_code'], ['prepare', 'internal'], ['render', 'internal']]) {
    page = await running();
    await page.send({ type: 'error', code, stage: step });
    assert.equal(page.$('job-stage').textContent, `Échec · ${{ select: 'Choix des meilleurs moments', prepare: 'Préparation de la vidéo', render: 'Montage des clips' }[step]}`);
    assert.equal(page.$('job-error').textContent, "La création n'a pas abouti. Réessayez.", `${code} during ${step}`);
  }
});

test('the library: its failures in words that name it, and a library set aside said once where it went, in French and German', async () => {
  const said = {
    fr: {
      failed: "La création n'a pas abouti.",
      library_unreadable: "La bibliothèque de vos vidéos ne peut pas être lue : library.json, dans le dossier de données de Trovalex, n'est pas un fichier lisible. Déplacez-le, puis réessayez.",
      library_locked: "La bibliothèque de vos vidéos est verrouillée (library.json.lock) : la création n'a pas pu y être enregistrée. Réessayez dans un instant ; si cela persiste, vérifiez library.json.lock dans le dossier de données de Trovalex.",
      library_unwritable: "La bibliothèque de vos vidéos (library.json) n'a pas pu être enregistrée : vérifiez que le dossier de données de Trovalex est accessible en écriture, puis réessayez.",
      aside: 'Votre bibliothèque de vidéos (library.json) était illisible : elle a été mise de côté dans /d/library.json.unreadable-20260301-101500 et une nouvelle bibliothèque a été commencée.',
    },
    de: {
      failed: 'Die Erstellung wurde nicht abgeschlossen.',
      library_unreadable: 'Deine Videobibliothek kann nicht gelesen werden: library.json im Datenordner von Trovalex ist keine lesbare Datei. Verschiebe sie und versuch es dann noch mal.',
      library_locked: 'Deine Videobibliothek ist gesperrt (library.json.lock): Die Erstellung konnte darin nicht gespeichert werden. Versuch es gleich noch mal; wenn es so bleibt, prüfe library.json.lock im Datenordner von Trovalex.',
      library_unwritable: 'Deine Videobibliothek (library.json) konnte nicht gespeichert werden: Prüfe, ob in den Datenordner von Trovalex geschrieben werden kann, und versuch es dann noch mal.',
      aside: 'Deine Videobibliothek (library.json) war unlesbar: Sie wurde als /d/library.json.unreadable-20260301-101500 beiseitegelegt und eine neue Bibliothek wurde angelegt.',
    },
  };
  for (const [locale, words] of Object.entries(said)) {
    // The stage line does not blame the step the job was at (the video, the editing): the library failed. A
    // lock is also met at the end, when the made clips are recorded.
    const cases = [['library_unreadable', 'prepare'], ['library_locked', 'prepare'], ['library_unwritable', 'prepare'], ['library_locked', 'render']];
    for (const [code, step] of cases) {
      const { $, send } = await running({ languages: [locale] });
      await send({ type: 'stage', step, ratio: 0 }, { type: 'error', code, message: 'x' }, { type: 'exit', code: 1 });
      assert.deepEqual(card($), { stage: words.failed, error: words[code], see: false, failed: true }, `${locale} ${code} ${step}`);
    }
    const aside = { type: 'notice', code: 'library_set_aside', file: '/d/library.json.unreadable-20260301-101500' };
    const { $, send } = await running({ languages: [locale] });
    await send(aside, { type: 'stage', step: 'prepare', ratio: 0.5 }, aside, { type: 'done', status: 'done', clips: [{ index: 1 }], clipsRequested: 1, code: 0 });
    assert.equal($('job-notes').textContent, words.aside, locale);
  }
});

test('while the job waits for the library its stage line says so, and no more once the wait ends, in French and German', async () => {
  const waiting = { type: 'notice', code: 'library_wait', waiting: true };
  const waited = { type: 'notice', code: 'library_wait', waiting: false };
  for (const [locale, start, prepare, render, sentence] of [
    ['fr', 'Démarrage…', 'Préparation de la vidéo', 'Montage des clips · clip 2', 'En attente de la bibliothèque de vos vidéos…'],
    ['de', 'Wird gestartet…', 'Vorbereitung des Videos', 'Schnitt der Clips · Clip 2', 'Wartet auf deine Videobibliothek…'],
  ]) {
    const { $, send } = await running({ languages: [locale] });
    const initial = $('job-stage').textContent;
    assert.equal(initial, start, locale);
    // The first wait comes before any stage (the job opens its entry first).
    await send(waiting);
    assert.equal($('job-stage').textContent, `${start} · ${sentence}`, locale);
    await send(waited, { type: 'stage', step: 'prepare', ratio: 0.2 });
    assert.equal($('job-stage').textContent, prepare, locale);
    // A stage that comes during a wait keeps the sentence after it; told twice, it is shown once.
    await send(waiting, waiting, { type: 'stage', step: 'render', ratio: 0.5, clipIndex: 2 });
    assert.equal($('job-stage').textContent, `${render} · ${sentence}`, locale);
    assert.equal($('job-notes').textContent, '', locale);
    await send(waited);
    assert.equal($('job-stage').textContent, render, locale);
    // A job that fails while it waits says why, not that it waits.
    await send(waiting, { type: 'error', code: 'library_locked', message: 'x' });
    assert.doesNotMatch($('job-stage').textContent, new RegExp(sentence), locale);
  }
});

test('retryAfter: minutes rounded up, at least one', async () => {
  for (const [after, minutes] of [[90, 2], [30, 1], [0, 1], [600, 10]]) {
    const { $, send } = await running();
    await send({ type: 'error', code: 'transcription_quota', retryAfter: after });
    assert.equal($('job-error').textContent, `Trop de transcriptions en ce moment. Réessayez dans ${minutes} min.`);
  }
});

test('done: ready, partial with the link to My videos; the source and the instruction are cleared', async () => {
  let page = await running({ prompt: 'drôle' });
  await page.send({ type: 'done', status: 'partial', clips: [{}, {}], clipsRequested: 3, code: 0 });
  assert.deepEqual(card(page.$), { stage: '2 clips prêts sur 3.', error: '', see: true, failed: false });
  assert.equal(page.$('job-bar').style.width, '100%');
  assert.equal(page.$('job-see').getAttribute('href'), '#videos');
  assert.equal(page.$('composer-source').textContent, '', 'the source is cleared');
  assert.equal(page.$('ask').value, '');
  await page.send({ type: 'exit', code: 0 });
  assert.equal(page.$('job-stage').textContent, '2 clips prêts sur 3.', 'the end of the process changes nothing');
  assert.equal(page.$('run').getAttribute('aria-busy'), null);

  page = await running();
  await page.send({ type: 'done', clips: [{}], code: 0 });
  assert.deepEqual(card(page.$), { stage: 'Clips prêts.', error: '', see: true, failed: false });
});

test('done failed without clips shows the failure; the following exit changes nothing', async () => {
  const { $, send } = await running();
  await send({ type: 'stage', step: 'select' }, { type: 'done', status: 'failed', clips: [], error: 'no_clip_found', report: 'r' });
  const shown = card($);
  assert.equal(shown.stage, 'Échec · Choix des meilleurs moments');
  assert.match(shown.error, /^Aucun moment de cette vidéo/);
  assert.equal(shown.failed, true);
  await send({ type: 'exit', code: 1 });
  assert.deepEqual(card($), shown);
  assert.equal($('cancel').hidden, true, 'the job is over');
});

test('an exit without any end shows the step\'s fallback cause', async () => {
  const { $, send } = await running();
  await send({ type: 'stage', step: 'transcribe', ratio: 0.2 }, { type: 'exit', code: 3 });
  assert.equal($('job-stage').textContent, 'Échec · Transcription');
  assert.equal($('job-error').textContent, "La transcription n'a pas abouti. Réessayez.");
});

test('a job cancelled by the user ends with "Annulé." whatever its exit code', async () => {
  let page = await running();
  page.$('cancel').click();
  await settle();
  assert.ok(page.calls.some((c) => c.cmd === 'job_cancel'));
  await page.send({ type: 'exit', code: 1 });
  assert.deepEqual(card(page.$), { stage: 'Annulé.', error: '', see: false, failed: false });
  // The pipeline's own cancelled end, then an exit code 130.
  page = await running();
  await page.send({ type: 'done', cancelled: true }, { type: 'exit', code: 130 });
  assert.equal(page.$('job-stage').textContent, 'Annulé.');
});

test('notes: each once, the quote cut to 60 characters, all shown as text', async () => {
  const { $, send } = await running({ count: 3 });
  const query = `<b>${'x'.repeat(80)}`;
  await send(
    { type: 'notice', code: 'no_speech' },
    { type: 'notice', code: 'no_speech' },
    { type: 'notice', code: 'speech_unavailable', language: 'fr' },
    { type: 'notice', code: 'fewer_clips' },
    { type: 'notice', code: 'fewer_clips', requested: 3, planned: 1, reason: 'no_room' },
    { type: 'notice', code: 'framing_unavailable' },
    { type: 'notice', code: 'not_drawn', members: ['audio'] },
    { type: 'notice', code: 'quote_not_found', query },
    { type: 'clip-failed', code: 'render_failed', clipIndex: 3 },
    { type: 'clip-failed', code: 'render_failed', clipIndex: 3 },
    42,
    null,
  );
  assert.equal(
    $('job-notes').textContent,
    "Sans parole : pas de sous-titres Pas de reconnaissance de la parole pour cette langue : les clips n'ont pas de sous-titres. " +
      'Moins de clips que demandé : la vidéo (ou la partie choisie) est trop courte pour plus de clips de cette durée. ' +
      'Choisissez une durée plus courte ou moins de clips. ' +
      "Cadrage sur les visages indisponible : les clips gardent le centre de l'image. " +
      'Le clip exporté ne contient pas : des pistes audio introuvables. ' +
      `Phrase introuvable : « ${query.slice(0, 60)} » Le clip 3 n'a pas pu être créé.`,
  );
  assert.equal($('job-notes').querySelector('b'), null);
});

test('speech the recogniser could not read has its own note; no speech keeps "Sans parole", in French and German', async () => {
  const notes = {
    fr: {
      speech_unread: 'Parole non reconnue (langue non prise en charge ou son peu clair) : pas de sous-titres',
      no_speech: 'Sans parole : pas de sous-titres',
    },
    de: {
      speech_unread: 'Sprache nicht erkannt (nicht unterstützte Sprache oder undeutlicher Ton): keine Untertitel',
      no_speech: 'Keine Sprache: keine Untertitel',
    },
  };
  for (const [locale, said] of Object.entries(notes)) {
    for (const code of ['speech_unread', 'no_speech']) {
      const { $, send } = await running({ languages: [locale] });
      await send({ type: 'notice', code }, { type: 'done', status: 'done', clips: [{ index: 1 }], clipsRequested: 1, code: 0 });
      assert.equal($('job-notes').textContent, said[code], `${locale} ${code}`);
    }
  }
});

test('notes about the source: a damaged file, and a clip cut short where its picture or its sound ends', async () => {
  const cases = [
    { notices: [{ type: 'notice', code: 'source_damaged' }, { type: 'notice', code: 'source_damaged', detail: 'x' }], note: 'Ce fichier vidéo est endommagé (tronqué ou corrompu) : téléchargez-le ou exportez-le de nouveau, puis joignez le nouveau fichier.' },
    { notices: [{ type: 'notice', code: 'clip_shortened', by: 'sound', endSec: 30 }], note: "Clip plus court que demandé : le son de la vidéo s'arrête avant la fin de la partie choisie." },
    { notices: [{ type: 'notice', code: 'clip_shortened', by: 'picture', endSec: 30 }], note: "Clip plus court que demandé : l'image de la vidéo s'arrête avant la fin de la partie choisie." },
  ];
  for (const { notices, note } of cases) {
    const { $, send } = await running();
    await send(...notices, { type: 'done', status: 'done', clips: [{ index: 1 }], clipsRequested: 1, code: 0 });
    assert.equal($('job-notes').textContent, note);
  }
});

test('"fewer than asked" only when the user chose the number of clips', async () => {
  const fewer = { type: 'notice', code: 'fewer_clips', requested: 10, planned: 3, reason: 'few_moments' };
  const chosen = await running({ count: 10 });
  await chosen.send(fewer);
  assert.equal(chosen.$('job-notes').textContent, 'Moins de clips que demandé : les autres moments de la vidéo ne se démarquent pas.');
  const automatic = await running();
  await automatic.send(fewer);
  assert.equal(automatic.$('job-notes').textContent, '', 'the count was automatic: nobody asked for ten');
  assert.equal(automatic.starts()[0].args.request.clips, 10, 'the job still asked its ceiling');
});

test('a start the core refuses with a text that is no code shows the step\'s cause; retry launches again', async () => {
  let refuse = true;
  const { $, starts, send } = await running({
    prompt: 'les meilleurs moments',
    startJob: () => (refuse ? Promise.reject('état du job verrouillé') : Promise.resolve({ projectId: 'local-2' })),
  });
  assert.equal($('job-stage').textContent, 'Échec · Préparation de la vidéo');
  assert.equal($('job-error').textContent, "La vidéo n'a pas pu être préparée. Vérifiez qu'elle se lit, puis réessayez.");
  assert.equal($('run').getAttribute('aria-busy'), null);
  refuse = false;
  $('job-retry').click();
  await settle(10);
  const all = starts();
  assert.equal(all.length, 2);
  assert.equal(all[1].args.request.sourcePath, '/v/film.mp4');
  assert.equal(all[1].args.request.prompt, 'les meilleurs moments');
  assert.equal($('job-failed').hidden, true);
  assert.equal($('job-stage').textContent, 'Démarrage…');
  await send({ type: 'error', code: 'session_required' });
  assert.equal($('job-error').textContent, 'Reconnectez-vous à votre compte pour créer des clips.');
});

test('maskReport: links, user folders on Linux and Windows, e-mail addresses', () => {
  const cases = [
    ['see https://cdn.example.com/a?token=1 now', 'see [lien] now'],
    ['file:///home/ann/x.mp4', '[lien]'],
    ['/home/ann/Vidéos/film.mp4', '~/Vidéos/film.mp4'],
    ['C:\\Users\\Jean Dupont\\AppData\\Local\\x', '~\\AppData\\Local\\x'],
    ['D:/Users/bob/clip.mov', '~/clip.mov'],
    ['C:\\Documents and Settings\\bob\\x', '~\\x'],
    ['open "/home/ann"', 'open "~"'],
    ['write to ann.lee+clips@mail.example.org failed', 'write to [e-mail] failed'],
    ['/usr/lib/x and /tmp/y stay', '/usr/lib/x and /tmp/y stay'],
  ];
  for (const [text, expected] of cases) assert.equal(maskReport(text), expected, text);
});

test('the copied report: head lines, an empty line, the masked report; then the last lines without one', async () => {
  const { $, send, window } = await running({ path: '/home/ann/Vidéos/Film.MP4' });
  let copied = null;
  let refuse = false;
  Object.defineProperty(window.navigator, 'clipboard', {
    value: { writeText: (text) => (refuse ? Promise.reject(new Error('no')) : ((copied = text), Promise.resolve())) },
    configurable: true,
  });
  await send(
    { type: 'stage', step: 'render' },
    { type: 'error', code: 'render_failed', report: 'ffmpeg failed on /home/ann/Vidéos/Film.MP4\nsee https://x.example/a\nmail ann@example.com' },
  );
  $('job-copy').click();
  await settle();
  const lines = copied.split('\n');
  assert.deepEqual(lines.slice(0, 4), ['code: render_failed', 'step: render', 'version: 0.5.168', 'os: windows']);
  assert.match(lines[4], /^date: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal(lines[5], 'source: fichier .mp4');
  assert.deepEqual(lines.slice(6), ['', 'ffmpeg failed on ~/Vidéos/Film.MP4', 'see [lien]', 'mail [e-mail]']);
  assert.equal($('job-copied').textContent, 'Détail copié : collez-le dans votre message au support.');
  assert.match($('job-copy').textContent, /Détail copié/);

  refuse = true;
  $('job-copy').click();
  await settle();
  assert.equal($('job-copied').textContent, "La création n'a pas abouti. Réessayez.");

  // Without a report: the last 30 diagnostic lines.
  const other = await running();
  let text = null;
  Object.defineProperty(other.window.navigator, 'clipboard', { value: { writeText: async (v) => { text = v; } }, configurable: true });
  const errors = Array.from({ length: 40 }, (_, i) => ({ type: 'stderr', line: `line ${i} /home/zoe/x` }));
  await other.send(...errors, { type: 'exit', code: 2 });
  assert.equal(other.$('job-copied').textContent, '', 'a new failure resets the copy');
  other.$('job-copy').click();
  await settle();
  const body = text.split('\n\n')[1].split('\n');
  assert.equal(body.length, 30);
  assert.equal(body[0], 'line 10 ~/x');
  assert.equal(text.split('\n')[0], 'code: unknown');
});

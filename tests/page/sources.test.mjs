// What the composer cuts, beyond the dialog and the drops: links typed or pasted in the request box, files
// pasted there, the previews and their late answers, the progress of a link fetched for a job, and the
// administrators' download tool of the settings page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { later } from './bridge_env.mjs';
import { loadPage, settle } from './page_env.mjs';
import { percentOf } from '../../renderer/src/app/download-tool.js';

const signedIn = { connected: true, reason: 'connecté', online: true, device: 'd', profile: { name: 'Zoé' }, admin: false };
const admin = { ...signedIn, admin: true };


// A signed-in page; `answers` maps a command to a value or to a function of its arguments.
async function openPage({ session = signedIn, answers = {}, storage } = {}) {
  const reply = (cmd, args) => {
    if (cmd === 'session_refresh') return Promise.resolve(session);
    const answer = answers[cmd];
    if (typeof answer === 'function') return answer(args);
    return Promise.resolve(answer ?? null);
  };
  const page = loadPage({ reply, storage });
  await settle(10);
  const { window, document } = page;
  const $ = (id) => document.getElementById(id);
  const type = async (text, inputType = 'insertText') => {
    $('ask').value = text;
    $('ask').dispatchEvent(new window.InputEvent('input', { bubbles: true, inputType }));
    await settle(10);
  };
  const paste = async (files) => {
    const event = new window.Event('paste', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'clipboardData', { value: { files, items: [] } });
    $('ask').dispatchEvent(event);
    await settle(10);
    return event;
  };
  const sourceText = () => $('composer-source').textContent;
  const commands = (name) => page.calls.filter((c) => c.cmd === name);
  return { ...page, $, type, paste, sourceText, commands };
}

test('an address typed letter by letter is taken once a space follows it, or when the box is left', async () => {
  const info = { ok: true, title: 'Conférence <b>annuelle</b>', durationSec: 3725, thumbnail: null, image: null };
  const page = await openPage({ answers: { link_info: info } });
  const { $, type, sourceText } = page;
  const url = 'https://www.youtube.com/watch?v=abcdefgh';
  for (const end of [8, 20, url.length]) await type(`les moments forts ${url.slice(0, end)}`);
  assert.equal(sourceText(), '', 'an address being typed is not taken');
  await type(`les moments forts ${url} `);
  assert.equal($('ask').value, 'les moments forts ');
  assert.deepEqual(page.commands('link_info').map((c) => c.args), [{ url }]);
  assert.equal($('composer-source').querySelector('.source-name').textContent, 'Lien YouTube');
  // The title is the service's text, shown as text; the picture is the link's own thumbnail.
  assert.equal($('composer-source').querySelector('.source-detail').textContent, '1:02:05 · Conférence <b>annuelle</b>');
  assert.equal($('composer-source').querySelector('b'), null);
  assert.equal($('composer-source').querySelector('img').getAttribute('src'), 'https://i.ytimg.com/vi/abcdefgh/hqdefault.jpg');

  await type('coupe https://example.org/talk.mp4');
  assert.match(sourceText(), /Lien YouTube/, 'still typing');
  $('ask').dispatchEvent(new page.window.FocusEvent('blur'));
  await settle(10);
  assert.equal($('ask').value, 'coupe ');
  assert.match(sourceText(), /example\.org/);
});

test('a pasted address is taken at once and replaces a batch; none is taken while a job runs', async () => {
  const page = await openPage({
    answers: {
      pick_sources: ['/v/a.mp4', '/v/b.mp4'],
      file_preview: { ok: true, image: null, durationSec: 40, title: 'a' },
      link_info: { ok: false, code: 'link_unavailable' },
      job_start: { projectId: 'local-1' },
    },
  });
  const { $, type, sourceText } = page;
  $('pick').click();
  await settle(10);
  assert.equal(page.document.querySelectorAll('.batch-tile').length, 2);
  await type('https://vimeo.example/v/1', 'insertFromPaste');
  assert.equal($('ask').value, '');
  assert.equal(page.document.querySelectorAll('.batch-tile').length, 0, 'a link is one source');
  assert.match(sourceText(), /vimeo\.example/);
  assert.match(sourceText(), /https:\/\/vimeo\.example\/v\/1/, 'a failed preview leaves the address as the detail');

  // Launching disables the box, which may take the focus out of it: nothing is taken then.
  $('pick').click();
  await settle(10);
  $('ask').value = 'voir https://example.org/x ';
  $('run').click();
  await settle(10);
  $('ask').dispatchEvent(new page.window.FocusEvent('blur'));
  await settle(10);
  assert.equal(page.commands('link_info').length, 1, 'the running job\'s source stays attached');
  assert.doesNotMatch(sourceText(), /example\.org/);
});

test('files pasted in the request box', async () => {
  const saved = new Map([['create.mode', '"ai"']]);
  const storage = { getItem: (k) => saved.get(k) ?? null, setItem: (k, v) => saved.set(k, v), removeItem: (k) => saved.delete(k) };
  const clip = await openPage();
  const file = (name, type) => new clip.window.File(['x'], name, { type });

  let event = await clip.paste([file('clip.mp4', 'video/mp4'), file('a.png', 'image/png')]);
  assert.equal(event.defaultPrevented, true);
  assert.equal(clip.$('composer-notice').textContent, 'Une vidéo collée ne peut pas être utilisée : joignez le fichier ou glissez-le ici.');
  await clip.paste([file('a.png', 'image/png')]);
  assert.equal(clip.$('composer-notice').textContent, 'Seules les vidéos peuvent être jointes ici.',
    'the clip mode without montage references takes no picture');
  event = await clip.paste([]);
  assert.equal(event.defaultPrevented, false, 'a text paste goes on as usual');

  // The AI mode takes pictures; a document among them is left out.
  const ai = await openPage({ storage });
  ai.window.URL.createObjectURL = () => 'blob:x';
  const aiFile = (name, type) => new ai.window.File(['x'], name, { type });
  await ai.paste([aiFile('a.png', 'image/png'), aiFile('notes.pdf', 'application/pdf')]);
  assert.equal(ai.$('composer-notice').textContent, '');
  await ai.paste([aiFile('notes.pdf', 'application/pdf')]);
  assert.equal(ai.$('composer-notice').textContent, 'Seules les vidéos peuvent être jointes ici.');
});

test('the attach button in the AI mode: its image input when the screen has one, else the file dialog', async () => {
  const saved = new Map([['create.mode', '"ai"']]);
  const storage = { getItem: (k) => saved.get(k) ?? null, setItem: (k, v) => saved.set(k, v), removeItem: (k) => saved.delete(k) };
  const page = await openPage({ storage, answers: { pick_sources: [] } });
  page.$('pick').click();
  await settle(10);
  assert.equal(page.commands('pick_sources').length, 1);
  page.document.body.insertAdjacentHTML('beforeend', '<input id="pick-image" type="file" hidden>');
  let clicked = 0;
  page.$('pick-image').addEventListener('click', () => (clicked += 1));
  page.$('pick').click();
  await settle(10);
  assert.equal(clicked, 1);
  assert.equal(page.commands('pick_sources').length, 1);
});

test('previews: a late answer for an earlier source is never shown on a newer one', async () => {
  const waits = new Map();
  const page = await openPage({
    answers: {
      pick_sources: () => Promise.resolve(page.next),
      file_preview: ({ path }) => {
        const w = later();
        waits.set(path, w);
        return w.promise;
      },
      link_info: () => {
        const w = later();
        waits.set('link', w);
        return w.promise;
      },
    },
  });
  const { $, type, sourceText } = page;
  await type('https://example.org/slow', 'insertFromPaste');
  page.next = ['/v/b.mp4'];
  $('pick').click();
  await settle(10);
  waits.get('link').resolve({ ok: true, title: 'Vieux lien', durationSec: 10, image: 'https://img.example/x.jpg' });
  await settle(10);
  assert.equal(sourceText(), 'b.mp4Vidéo', 'the link\'s answer came too late');
  assert.equal($('composer-source').querySelector('img'), null);

  waits.get('/v/b.mp4').resolve({ ok: true, image: 'data:image/jpeg;base64,QUJD', durationSec: 4000.4, title: 'b' });
  await settle(10);
  assert.equal(sourceText(), 'b.mp4' + '1:06:40 · Vidéo');
  assert.equal($('composer-source').querySelector('img').getAttribute('src'), 'data:image/jpeg;base64,QUJD');

  // A rejected preview is silent.
  page.next = ['/v/c.mp4'];
  $('pick').click();
  await settle(10);
  waits.get('/v/c.mp4').reject('Command file_preview not found');
  await settle(10);
  assert.equal(sourceText(), 'c.mp4Vidéo');
  assert.equal(page.errors.length, 0);
});

test('a link being fetched fills the first fifth of the job card\'s bar', async () => {
  const fetch = later();
  const page = await openPage({ answers: { link_fetch: () => fetch.promise, job_start: { projectId: 'local-1' } } });
  const { $, type, emit } = page;
  emit('link:progress', { downloaded: 10, total: 100 });
  await settle();
  assert.equal($('job').hidden, true, 'no fetch, no progress');
  await type('https://example.org/talk', 'insertFromPaste');
  $('run').click();
  await settle(10);
  const cases = [
    [{ downloaded: 42, total: 100 }, 'Téléchargement de la vidéo… 42 %', '8%'],
    [{ downloaded: 150, total: 100 }, 'Téléchargement de la vidéo… 100 %', '20%'],
    [{ downloaded: 5000, total: 0 }, 'Téléchargement de la vidéo…', '20%'],
  ];
  for (const [progress, stage, width] of cases) {
    emit('link:progress', progress);
    await settle();
    assert.equal($('job-stage').textContent, stage);
    assert.equal($('job-bar').style.width, width);
  }
  fetch.resolve({ ok: true, path: '/data/imports/talk.mp4', title: 'Talk', durationSec: 600 });
  await settle(10);
  assert.equal(page.commands('job_start')[0].args.request.sourcePath, '/data/imports/talk.mp4');
  emit('link:progress', { downloaded: 1, total: 100 });
  await settle();
  assert.equal($('job-bar').style.width, '20%', 'progress after the fetch is ignored');
});

test('no video downloader: a link is refused as it is attached, and a launch says what is missing', async () => {
  const missing = { ok: false, code: 'downloader_missing' };
  const text = "Le téléchargeur de vidéos (yt-dlp) n'est pas installé : les liens ne peuvent pas être importés. Installez-le ou joignez le fichier.";
  const page = await openPage({ answers: { link_info: missing } });
  const { $, type, sourceText } = page;
  await type('https://www.youtube.com/watch?v=abcdefgh', 'insertFromPaste');
  assert.equal(sourceText(), '');
  assert.equal($('composer-notice').textContent, text);
  assert.equal($('run').disabled, true);

  // The downloader goes missing after the attachment: the launch fails with the same words.
  const late = await openPage({ answers: { link_info: { ok: false, code: 'link_unavailable' }, link_fetch: missing } });
  await late.type('https://www.youtube.com/watch?v=abcdefgh', 'insertFromPaste');
  assert.match(late.sourceText(), /youtube/, 'an unanswered preview keeps the link');
  late.$('run').click();
  await settle(10);
  assert.equal(late.$('job-error').textContent, text);
  assert.equal(late.commands('job_start').length, 0);
});

test('percentOf: whole percents, at most 100, none without a size', () => {
  const cases = [
    [{ downloaded: 1, total: 3 }, 33], [{ downloaded: 2, total: 3 }, 67], [{ downloaded: 9, total: 3 }, 100],
    [{ downloaded: 5, total: 0 }, null], [{}, null], [null, null], [{ downloaded: 'x', total: 3 }, null],
  ];
  for (const [progress, expected] of cases) assert.equal(percentOf(progress), expected, JSON.stringify(progress));
});

test('the download tool: administrators only, one download at a time, its name or its error', async () => {
  const runs = [];
  const page = await openPage({
    session: admin,
    answers: {
      video_download: ({ url }) => {
        const w = later();
        runs.push({ url, ...w });
        return w.promise;
      },
      downloads_open: () => Promise.reject('aucun dossier'),
    },
  });
  const { $, window, emit } = page;
  window.location.hash = '#reglages';
  await settle(10);
  assert.equal($('download-tool').hidden, false);
  const submit = async () => {
    $('download-form').dispatchEvent(new window.Event('submit', { cancelable: true }));
    await settle(10);
  };

  $('download-url').value = '   ';
  await submit();
  assert.equal(runs.length, 0, 'an empty address does nothing');

  $('download-url').value = '  https://www.youtube.com/watch?v=abcdefgh  ';
  await submit();
  assert.deepEqual(runs.map((r) => r.url), ['https://www.youtube.com/watch?v=abcdefgh']);
  assert.equal($('download-url').disabled, true);
  assert.equal($('download-start').disabled, true);
  assert.equal($('download-progress').hidden, false);
  await submit();
  assert.equal(runs.length, 1, 'a second submit while one runs does nothing');
  emit('download:progress', { downloaded: 30, total: 40 });
  assert.equal($('download-bar').style.width, '75%');
  emit('download:progress', { downloaded: 30, total: 0 });
  assert.equal($('download-bar').style.width, '0%');

  runs[0].resolve({ ok: true, path: 'C:\\Users\\z\\Downloads\\<img src=x onerror=alert(1)>.mp4', title: 'Talk', durationSec: 60 });
  await settle(10);
  assert.equal($('download-progress').hidden, true);
  assert.equal($('download-done').hidden, false);
  assert.equal($('download-name').textContent, '<img src=x onerror=alert(1)>.mp4');
  assert.equal($('download-done').querySelector('img'), null);
  assert.equal($('download-url').value, '');
  assert.equal($('download-url').disabled, false);

  // Failures: the code's own text, the general text for a code without one, a success without a path.
  const failures = [
    [(r) => r.resolve({ ok: false, code: 'link_unavailable', message: '' }),
      "Impossible de récupérer cette vidéo pour l'instant. Réessayez plus tard ou joignez le fichier."],
    [(r) => r.reject('not_admin'), "La création n'a pas abouti. Réessayez."],
    [(r) => r.resolve({ ok: true }), "La création n'a pas abouti. Réessayez."],
  ];
  for (const [settleRun, text] of failures) {
    $('download-url').value = 'https://example.org/v';
    await submit();
    assert.equal($('download-done').hidden, true, 'the last result goes with the next submit');
    settleRun(runs.at(-1));
    await settle(10);
    assert.equal($('download-error').textContent, text);
    assert.equal($('download-url').value, 'https://example.org/v', 'the address stays after a failure');
  }

  $('download-open').click();
  await settle(10);
  page.clock.advance(1000);
  assert.ok(page.commands('downloads_open').length === 1);
  assert.match($('log').textContent, /dossier : aucun dossier/);
});

test('the download tool is hidden without an administrator\'s session', async () => {
  const page = await openPage({ session: signedIn });
  page.window.location.hash = '#reglages';
  await settle(10);
  assert.equal(page.$('download-tool').hidden, true);
  assert.equal(page.$('download-url'), null);
});

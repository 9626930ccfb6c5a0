// The guided brief: the request the Create view sends, the thread of questions (choices, free text, the send
// button), the answers sent, and the local launch that ends it or replaces it when the service fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { later } from './bridge_env.mjs';
import { loadPage, serviceFailure, settle } from './page_env.mjs';
import {
  briefAnswers,
  briefRequest,
  sendButton,
  toggleChoice,
  visibleTurns,
} from '../../renderer/src/app/brief-model.js';

// --- Rules ---------------------------------------------------------------------------------------------

test('the request: cut lengths, the source name, the chosen part or the preview, ranges against count', () => {
  const base = {
    text: '  trois moments drôles  ',
    projectId: null,
    attachment: { kind: 'file', path: '/home/zoé/vidéos/talk.mp4' },
    part: null,
    durationSec: 600.4,
    subtitleLanguage: '',
    clipLengthKey: 'auto',
    clipCount: null,
    subtitles: null,
    sections: null,
  };
  const sections = [{ from: 1, to: 3, referenceIds: [] }, { from: 4, to: null, referenceIds: [], subtitleLanguage: 'en' }];
  const cases = [
    [{}, { text: 'trois moments drôles', options: { clipLength: 'auto' }, source: { name: 'talk.mp4', durationSec: 600 } }],
    // The first 2000 characters of the request, the first 200 of the name; a Windows path splits at "\".
    [{ text: `${'é'.repeat(2500)}`, attachment: { kind: 'file', path: `C:\\v\\${'n'.repeat(300)}.mp4` } },
      { text: 'é'.repeat(2000), options: { clipLength: 'auto' }, source: { name: 'n'.repeat(200), durationSec: 600 } }],
    // A link is named by itself; the chosen part's length wins over the preview's.
    [{ attachment: { kind: 'link', url: 'https://youtu.be/abc' }, part: { start: 100, end: 130.6 } },
      { text: 'trois moments drôles', options: { clipLength: 'auto' }, source: { name: 'https://youtu.be/abc', durationSec: 31 } }],
    // No known length, or one that rounds to nothing: no durationSec.
    [{ durationSec: null }, { text: 'trois moments drôles', options: { clipLength: 'auto' }, source: { name: 'talk.mp4' } }],
    [{ durationSec: 0.3 }, { text: 'trois moments drôles', options: { clipLength: 'auto' }, source: { name: 'talk.mp4' } }],
    // Every setting chosen, a count and no ranges.
    [{ projectId: 'proj_1', subtitleLanguage: 'es', clipLengthKey: 'short', clipCount: 4, subtitles: { display: 'word' } },
      { text: 'trois moments drôles', projectId: 'proj_1',
        options: { subtitleLanguage: 'es', clipLength: 'short', clipCount: 4, subtitles: { display: 'word' } },
        source: { name: 'talk.mp4', durationSec: 600 } }],
    // Ranges set: the sections and never the count.
    [{ clipCount: 4, sections }, { text: 'trois moments drôles', options: { clipLength: 'auto', sections }, source: { name: 'talk.mp4', durationSec: 600 } }],
  ];
  for (const [change, expected] of cases) {
    const body = briefRequest({ ...base, ...change });
    assert.deepEqual(body, expected, JSON.stringify(change).slice(0, 80));
    assert.deepEqual(Object.keys(body.options).filter((k) => k === 'clipCount' || k === 'sections').length <= 1, true);
  }
});

test('choices toggle: one for a single question, several for multi or components', () => {
  const single = { id: 'q' };
  const cases = [
    [single, [], 'a', ['a']],
    [single, ['a'], 'b', ['b']],
    [single, ['a'], 'a', []],
    [{ multi: true }, ['a'], 'b', ['a', 'b']],
    [{ kind: 'multi' }, ['a', 'b'], 'a', ['b']],
    [{ kind: 'components' }, [], 'c', ['c']],
    [{ multi: false, kind: 'single' }, ['a'], 'c', ['c']],
  ];
  for (const [question, chosen, id, expected] of cases) {
    assert.deepEqual(toggleChoice(question, chosen, id), expected, JSON.stringify([question, chosen, id]));
  }
});

test('answers: in the order of the questions, blank ones left out, text trimmed', () => {
  const view = { questions: [{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }] };
  const answers = {
    d: { choiceIds: [], text: ' la fin ' },
    c: { choiceIds: [], text: '    ' },
    a: { choiceIds: ['x', 'y'], text: ' ' },
    b: { choiceIds: ['z'], text: 'aussi' },
    gone: { choiceIds: ['old'], text: '' },
  };
  assert.deepEqual(briefAnswers(view, answers), {
    answers: [
      { questionId: 'a', choiceIds: ['x', 'y'] },
      { questionId: 'b', choiceIds: ['z'], text: 'aussi' },
      { questionId: 'd', text: 'la fin' },
    ],
  });
  assert.deepEqual(briefAnswers(view, {}), { answers: [] });
});

test('the send button: Passer, Continuer, Envoi…, and the required questions in its title', () => {
  const q = (id, required) => ({ id, question: `Q ${id} ?`, required });
  const some = { questions: [q('a', true), q('b', false), q('c', true)] };
  const all = { questions: [q('a', true), q('b', true)] };
  const none = { questions: [q('a', false), q('b', false)] };
  const on = { choiceIds: ['x'], text: '' };
  const blank = { choiceIds: [], text: '  ' };
  const cases = [
    [none, {}, null, { label: 'create:brief.skip', disabled: false, missing: [] }],
    [none, { a: blank }, null, { label: 'create:brief.skip', disabled: false, missing: [] }],
    [none, { b: on }, null, { label: 'create:brief.continue', disabled: false, missing: [] }],
    [some, { b: on }, null, { label: 'create:brief.continue', disabled: true, missing: ['Q a ?', 'Q c ?'] }],
    [some, { a: on, c: { choiceIds: [], text: 'ok' } }, null, { label: 'create:brief.continue', disabled: false, missing: [] }],
    [all, {}, null, { label: 'create:brief.skip', disabled: true, missing: ['Q a ?', 'Q b ?'] }],
    [none, { b: on }, 'answer', { label: 'create:brief.sending', disabled: true, missing: [] }],
    [none, {}, 'start', { label: 'create:brief.skip', disabled: true, missing: [] }],
  ];
  for (const [view, answers, pending, expected] of cases) {
    assert.deepEqual(sendButton(view, answers, pending), expected, JSON.stringify([answers, pending]));
  }
});

test('the thread: a service turn of a question still open is left out, a user turn without text too', () => {
  const messages = [
    { role: 'user', text: 'trois clips' },
    { role: 'user', text: '' },
    { role: 'assistant', text: 'Quelle durée ?', question: { id: 'q1' } },
    { role: 'assistant', text: 'Quel ton ?', question: { id: 'q2' } },
    { role: 'assistant', text: 'Noté.' },
  ];
  assert.deepEqual(visibleTurns({ messages, questions: [{ id: 'q1' }] }).map((m) => m.text), ['trois clips', 'Quel ton ?', 'Noté.']);
  assert.deepEqual(visibleTurns({ messages, questions: [] }).map((m) => m.text), ['trois clips', 'Quelle durée ?', 'Quel ton ?', 'Noté.']);
  assert.deepEqual(visibleTurns({ questions: [] }), []);
});

// --- The page ------------------------------------------------------------------------------------------

const signedIn = { connected: true, reason: 'connecté', online: true, device: 'd', profile: { name: 'Zoé' }, admin: false };

// A signed-in page in the project proj_1 whose brief calls are answered by the test (`brief.start` and
// `brief.answer` hold the pending promises).
async function openPage({ session = signedIn, durations = { '/v/talk.mp4': 600 } } = {}) {
  const brief = { start: null, answer: null };
  const host = { picked: [] };
  const reply = (cmd, args) => {
    switch (cmd) {
      case 'session_refresh':
        return Promise.resolve(session);
      case 'workspace_get':
        return Promise.resolve({ projects: [{ id: 'proj_1', name: 'Chaîne' }], currentId: 'proj_1' });
      case 'pick_sources':
      case 'pick_source':
        return Promise.resolve(host.picked);
      case 'file_preview': {
        const d = durations[args.path];
        return Promise.resolve(d === undefined ? { ok: false, code: 'preview_failed' } : { ok: true, image: null, durationSec: d, title: 'x' });
      }
      case 'job_start':
        return Promise.resolve({ projectId: 'local-1' });
      case 'brief_start':
        brief.start = later();
        return brief.start.promise;
      case 'brief_answer':
        brief.answer = later();
        return brief.answer.promise;
      default:
        return Promise.resolve(null);
    }
  };
  const page = loadPage({ reply });
  await settle(10);
  const $ = (id) => page.document.getElementById(id);
  const { Event, KeyboardEvent } = page.window;
  const commands = (name) => page.calls.filter((c) => c.cmd === name).map((c) => c.args);
  const jobStarts = () => commands('job_start').map((a) => a.request);
  const attach = async (path) => {
    host.picked = [path];
    $('pick').click();
    await settle(10);
  };
  const type = (el, value) => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const launch = async (text) => {
    type($('ask'), text);
    $('run').click();
    await settle(10);
  };
  const press = (selector) => $('brief').querySelector(selector).click();
  return { ...page, $, brief, host, commands, jobStarts, attach, type, launch, press, Event, KeyboardEvent };
}

const VIEW = {
  id: 'brief_42',
  ready: false,
  messages: [
    { role: 'user', text: 'trois clips\nbien rythmés' },
    { role: 'assistant', text: 'Pour quel réseau ?', question: { id: 'net' } },
    { role: 'assistant', text: 'J’ai compris <b>trois</b> clips.' },
  ],
  questions: [
    { id: 'net', question: 'Pour quel réseau ?', required: true, choices: [
      { id: 'tiktok', label: 'TikTok', hint: '9:16, court' }, { id: 'yt', label: 'YouTube <Shorts>' },
    ] },
    { id: 'parts', question: 'Quels passages ?', required: false, kind: 'components', allowText: true, choices: [
      { id: 'intro', label: 'Intro' }, { id: 'fin', label: 'Fin' },
    ] },
    { id: 'ton', question: 'Un ton <particulier> ?', required: false },
  ],
};

test('Lancer reads the request first: what it sends, the busy button, then the questions in place of the settings', async () => {
  const p = await openPage();
  const { $, brief } = p;
  await p.attach('/v/talk.mp4');
  p.$('pill-count').click();
  p.$('clip-panel').querySelector('[data-count="4"]').click();
  await p.launch('  trois clips bien rythmés  ');

  assert.deepEqual(p.commands('brief_start'), [{
    body: {
      text: 'trois clips bien rythmés',
      projectId: 'proj_1',
      options: { clipLength: 'auto', clipCount: 4 },
      source: { name: 'talk.mp4', durationSec: 600 },
    },
  }]);
  assert.equal($('run').textContent, 'Lecture de votre demande…');
  assert.equal($('run').disabled, true);
  $('run').click();
  await settle(10);
  assert.equal(p.commands('brief_start').length, 1, 'one brief call at a time');
  assert.equal(p.jobStarts().length, 0);

  brief.start.resolve(VIEW);
  await settle(10);
  assert.equal($('brief').hidden, false);
  assert.equal($('brief-title').textContent, 'Votre demande, précisée avec Trovalex');
  assert.equal($('run').hidden, true, 'the launch button gives way to the thread');
  assert.equal($('clip-settings').hidden, true, 'so do the settings');
  const bubbles = [...$('brief').querySelectorAll('.brief-bubble')];
  assert.deepEqual(bubbles.map((b) => [b.className, b.textContent]), [
    ['brief-bubble brief-user', 'trois clips\nbien rythmés'],
    ['brief-bubble brief-service', 'J’ai compris <b>trois</b> clips.'],
  ], 'the open question\'s turn is left out; service texts stay text');
  assert.equal($('brief').querySelector('b'), null);
  const asks = [...$('brief').querySelectorAll('.brief-ask')].map((q) => q.textContent);
  assert.deepEqual(asks, ['Pour quel réseau ?', 'Quels passages ? (facultatif)', 'Un ton <particulier> ? (facultatif)']);
  const tiktok = $('brief').querySelector('[data-q="0"][data-c="0"]');
  assert.equal(tiktok.title, '9:16, court');
  assert.equal($('brief').querySelector('[data-q="0"][data-c="1"]').textContent, 'YouTube <Shorts>');
  // Free text: beside the choices when allowed, alone without choices, never for a closed question.
  assert.equal($('brief').querySelector('[data-text="0"]'), null);
  assert.equal($('brief').querySelector('[data-text="1"]').placeholder, 'Ou écrivez-le');
  const free = $('brief').querySelector('[data-text="2"]');
  assert.equal(free.placeholder, 'Votre réponse');
  assert.equal(free.getAttribute('aria-label'), 'Un ton <particulier> ? : réponse libre');
  assert.equal(free.maxLength, 500);
  assert.equal($('brief-send').textContent, 'Passer');
  assert.equal($('brief-send').disabled, true, 'a required question is unanswered');
  assert.equal($('brief-send').title, "Répondez d'abord à : Pour quel réseau ?");
});

test('with ranges the request carries sections and no count; the chosen part gives the length', async () => {
  const p = await openPage();
  await p.attach('/v/talk.mp4');
  p.$('pill-count').click();
  p.$('clip-panel').querySelector('[data-count="4"]').click();
  p.$('pill-more').click();
  p.$('clip-panel').querySelector('[data-range-add]').click();
  const slide = (id, value) => {
    p.$(id).value = String(value);
    p.$(id).dispatchEvent(new p.Event('input'));
  };
  slide('range-start', 100);
  slide('range-end', 160);
  await p.launch('deux groupes');
  const [{ body }] = p.commands('brief_start');
  assert.deepEqual(body.options, {
    clipLength: 'auto',
    sections: [{ from: 1, to: 3, referenceIds: [] }, { from: 4, to: null, referenceIds: [] }],
  });
  assert.deepEqual(body.source, { name: 'talk.mp4', durationSec: 60 });
});

test('answering: choices toggle, blank text is no answer, the answers sent, a rejection keeps them', async () => {
  const p = await openPage();
  const { $, brief, press } = p;
  await p.attach('/v/talk.mp4');
  await p.launch('trois clips');
  brief.start.resolve(VIEW);
  await settle(10);
  const pressed = () => [...$('brief').querySelectorAll('[data-c]')].filter((b) => b.getAttribute('aria-pressed') === 'true')
    .map((b) => b.textContent);

  press('[data-q="0"][data-c="0"]');
  press('[data-q="0"][data-c="1"]');
  assert.deepEqual(pressed(), ['YouTube <Shorts>'], 'a second choice replaces the first');
  press('[data-q="0"][data-c="1"]');
  assert.deepEqual(pressed(), [], 'the chosen one again clears it');
  press('[data-q="0"][data-c="0"]');
  press('[data-q="1"][data-c="0"]');
  press('[data-q="1"][data-c="1"]');
  assert.deepEqual(pressed(), ['TikTok', 'Intro', 'Fin'], 'several for components');
  press('[data-q="1"][data-c="0"]');
  assert.deepEqual(pressed(), ['TikTok', 'Fin']);
  assert.equal($('brief-send').textContent, 'Continuer');
  assert.equal($('brief-send').disabled, false);
  assert.equal($('brief-send').hasAttribute('title'), false);

  p.type($('brief').querySelector('[data-text="2"]'), '   ');
  p.type($('brief').querySelector('[data-text="1"]'), ' et la pause ');
  // Enter in a free text sends.
  $('brief').querySelector('[data-text="1"]').dispatchEvent(new p.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  await settle(10);
  assert.deepEqual(p.commands('brief_answer'), [{
    id: 'brief_42',
    body: { answers: [{ questionId: 'net', choiceIds: ['tiktok'] }, { questionId: 'parts', choiceIds: ['fin'], text: 'et la pause' }] },
  }]);
  assert.equal($('brief-send').textContent, 'Envoi…');
  assert.equal($('brief-send').disabled, true);

  brief.answer.reject('offline');
  await settle(10);
  assert.equal($('brief-error').textContent, 'Pas de connexion internet. Reconnectez-vous, puis réessayez.');
  assert.deepEqual(pressed(), ['TikTok', 'Fin'], 'the answers stay');
  assert.equal($('brief').querySelector('[data-text="1"]').value, ' et la pause ');
  assert.equal($('brief-send').textContent, 'Continuer');

  // A service out of reach while the network works is said so, from the core's code, not its "offline".
  press('#brief-send');
  await settle(10);
  brief.answer.reject(serviceFailure('offline', 'unreachable'));
  await settle(10);
  assert.equal($('brief-error').textContent, 'Le service Trovalex est injoignable. Réessayez dans quelques minutes.');

  // Another refusal shows its own text; an answer that is no view is unreadable.
  press('#brief-send');
  await settle(10);
  brief.answer.reject('connexion Trovalex refusée : reconnectez l\'application');
  await settle(10);
  assert.equal($('brief-error').textContent, 'connexion Trovalex refusée : reconnectez l\'application');
  press('#brief-send');
  await settle(10);
  brief.answer.resolve('ok');
  await settle(10);
  assert.equal($('brief-error').textContent, 'réponse illisible du serveur');
  assert.deepEqual(pressed(), ['TikTok', 'Fin']);
  assert.equal(p.commands('brief_answer').length, 4);
  assert.equal(p.jobStarts().length, 0);

  // The service answers ready with questions still open: they are asked; the question now answered shows as a turn.
  press('#brief-send');
  await settle(10);
  brief.answer.resolve({ ...VIEW, ready: true, questions: [VIEW.questions[2]] });
  await settle(10);
  assert.equal($('brief-error'), null);
  assert.equal($('brief').querySelectorAll('.brief-question').length, 1);
  assert.match($('brief').textContent, /Pour quel réseau \?/);
  assert.equal($('brief-send').textContent, 'Passer', 'the answers start afresh');
  assert.equal(p.jobStarts().length, 0);

  // Ready without questions: the local job starts with the fields read.
  press('#brief-send');
  await settle(10);
  assert.deepEqual(p.commands('brief_answer')[5].body, { answers: [] });
  brief.answer.resolve({ id: 'brief_42', ready: true, questions: [], fields: { clipCount: 3, clipLength: 'short', subtitleLanguage: 'es', subtitles: { display: 'word' } } });
  await settle(10);
  assert.equal($('brief').hidden, true);
  const [job] = p.jobStarts();
  assert.equal(job.clips, 3);
  assert.equal(job.clipLength, 30);
  assert.equal(job.clipLengthKey, 'short');
  assert.equal(job.subtitleLanguage, 'es');
  assert.equal('language' in job, false, 'the captions\' language is not the spoken one');
  assert.deepEqual(job.subtitles, { display: 'word' });
  assert.equal(job.prompt, 'trois clips');
  assert.equal($('run').hidden, false);
});

test('a start that fails or answers no view launches locally at once, silently, with the view\'s settings', async () => {
  for (const outcome of [(d) => d.reject('connexion Trovalex refusée : reconnectez l\'application'), (d) => d.reject('offline'),
    (d) => d.resolve(null), (d) => d.resolve([1, 2])]) {
    const p = await openPage();
    await p.attach('/v/talk.mp4');
    p.$('pill-length').click();
    p.$('clip-panel').querySelector('[data-length="medium"]').click();
    await p.launch('des clips');
    assert.equal(p.jobStarts().length, 0);
    outcome(p.brief.start);
    await settle(10);
    const [job] = p.jobStarts();
    assert.ok(job, 'the local job starts');
    assert.equal(job.clipLengthKey, 'medium');
    assert.equal(job.prompt, 'des clips');
    assert.equal(p.$('brief').hidden, true, 'no message');
    assert.notEqual(p.$('run').textContent, 'Lecture de votre demande…');
  }
});

test('no brief without words, in clean-only mode or signed out; the ready view at once; Abandonner', async () => {
  // No words, and a short video cleaned up whole.
  let p = await openPage({ durations: { '/v/talk.mp4': 600, '/v/short.mp4': 40 } });
  await p.attach('/v/talk.mp4');
  await p.launch('   ');
  assert.equal(p.commands('brief_start').length, 0);
  assert.equal(p.jobStarts().length, 1);
  p = await openPage({ durations: { '/v/short.mp4': 40 } });
  await p.attach('/v/short.mp4');
  await p.launch('plus lumineux');
  assert.equal(p.commands('brief_start').length, 0);
  assert.equal(p.jobStarts()[0].cleanup, true);

  // A ready view without questions launches with its fields at once.
  p = await openPage();
  await p.attach('/v/talk.mp4');
  await p.launch('deux clips');
  p.brief.start.resolve({ id: 'b', ready: true, fields: { clipCount: 2, clipLength: 'long', subtitleLanguage: 'spoken' } });
  await settle(10);
  const [job] = p.jobStarts();
  assert.equal(job.clips, 2);
  assert.equal(job.clipLength, 90);
  assert.equal(job.subtitleLanguage, null, '"spoken" means none');
  assert.equal('language' in job, false, 'the spoken language is not known');

  // Abandonner gives back the settings and the launch button; a launch then asks again.
  p = await openPage();
  await p.attach('/v/talk.mp4');
  await p.launch('deux clips');
  p.brief.start.resolve(VIEW);
  await settle(10);
  p.press('#brief-drop');
  await settle(10);
  assert.equal(p.$('brief').hidden, true);
  assert.equal(p.$('run').hidden, false);
  assert.equal(p.$('run').textContent, 'Lancer');
  assert.equal(p.$('clip-settings').hidden, false);
  assert.equal(p.jobStarts().length, 0);
  p.$('run').click();
  await settle(10);
  assert.equal(p.commands('brief_start').length, 2);
});

test('signed out, the launch is local', async () => {
  const p = await openPage({ session: { ...signedIn, connected: false } });
  // The page shows its sign-in screen; the composer's launch still decides without the brief.
  p.window.document.getElementById('ask').value = 'trois clips';
  p.host.picked = ['/v/talk.mp4'];
  p.$('pick').click();
  await settle(10);
  p.$('run').click();
  await settle(10);
  assert.equal(p.commands('brief_start').length, 0);
  assert.equal(p.jobStarts().length, 1);
});

test('a dropped brief ignores the answers still on their way: Abandonner, another video', async () => {
  const readyView = { id: 'brief_42', ready: true, questions: [], fields: { clipCount: 2 } };

  // Abandonner while the answer is pending: neither a job nor the thread comes back with it.
  let p = await openPage();
  await p.attach('/v/talk.mp4');
  await p.launch('trois clips');
  p.brief.start.resolve({ ...VIEW, questions: [VIEW.questions[2]] });
  await settle(10);
  p.press('#brief-send');
  await settle(10);
  assert.equal(p.$('brief-send').textContent, 'Envoi…');
  p.press('#brief-drop');
  await settle(10);
  p.brief.answer.resolve(readyView);
  await settle(10);
  assert.equal(p.jobStarts().length, 0, 'the job given up does not start');
  assert.equal(p.$('brief').hidden, true);
  assert.equal(p.$('run').hidden, false);
  // A later question, or a failure, is not drawn either.
  p.$('run').click();
  await settle(10);
  p.brief.start.resolve(VIEW);
  await settle(10);
  p.press('#brief-send');
  p.press('#brief-drop');
  p.brief.answer.reject('offline');
  await settle(10);
  assert.equal(p.$('brief').hidden, true);
  assert.equal(p.$('brief-error'), null);

  // Another video attached while the service reads the request (answer or failure): nothing launches, and
  // the new video's launch asks again.
  for (const outcome of [(d) => d.resolve(readyView), (d) => d.resolve(VIEW), (d) => d.reject('offline')]) {
    p = await openPage({ durations: { '/v/talk.mp4': 600, '/v/other.mp4': 300 } });
    await p.attach('/v/talk.mp4');
    await p.launch('trois clips');
    const first = p.brief.start;
    await p.attach('/v/other.mp4');
    assert.equal(p.$('run').disabled, false);
    assert.equal(p.$('run').textContent, 'Lancer');
    outcome(first);
    await settle(10);
    assert.equal(p.jobStarts().length, 0);
    assert.equal(p.$('brief').hidden, true);
    p.$('run').click();
    await settle(10);
    assert.equal(p.commands('brief_start').length, 2);
    assert.equal(p.commands('brief_start')[1].body.source.name, 'other.mp4');
  }
});

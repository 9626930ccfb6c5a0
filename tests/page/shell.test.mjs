// The interface shell's shared pieces: technical log, passing message, confirmation dialog, icons, text
// escaping, clip players, refused keys, the double-click rule and saved choices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { FakeClock } from './bridge_env.mjs';
import { addDialogMethods, pageFile } from './page_env.mjs';
import { createLog } from '../../renderer/src/app/log.js';
import { createToast } from '../../renderer/src/app/toast.js';
import { createConfirm } from '../../renderer/src/app/confirm.js';
import { ICON_NAMES, icon, placeIcons } from '../../renderer/src/app/icons.js';
import { escapeHtml, taggedHtml } from '../../renderer/src/app/text.js';
import { createPlayButton, timecode, videoTag } from '../../renderer/src/app/players.js';
import { refuseKeysAndMenus } from '../../renderer/src/app/keys.js';
import { guardDoublePresses } from '../../renderer/src/app/presses.js';
import { createState } from '../../renderer/src/app/state.js';
import { loadSaved, saveChoice } from '../../renderer/src/app/storage.js';

function dom() {
  const html = pageFile('index.html').replace(/<script[^>]*><\/script>/g, '');
  const { window } = new JSDOM(html, { url: 'https://app.invalid/index.html' });
  const clock = new FakeClock();
  Object.assign(window, { setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout });
  addDialogMethods(window);
  return { window, document: window.document, $: (id) => window.document.getElementById(id), clock };
}

test('the log keeps 400 lines of at most 500 characters and writes them at most once a second', () => {
  const { $, clock } = dom();
  const log = createLog({ region: () => $('log'), timers: clock, now: () => new Date(2026, 0, 1, 9, 5, 7) });
  log('first');
  assert.equal($('log').textContent, '', 'nothing written before the second is over');
  clock.advance(999);
  log('second');
  assert.equal($('log').textContent, '');
  clock.advance(1);
  assert.equal($('log').textContent, '09:05:07  first\n09:05:07  second');
  for (let i = 0; i < 398; i += 1) log(`line ${i}`);
  log('x'.repeat(600));
  const lines = log.lines();
  assert.equal(lines.length, 400);
  assert.equal(lines[0], '09:05:07  second', 'the 401st line drops the first');
  assert.equal(lines.at(-1), `09:05:07  ${'x'.repeat(500)}`);
  clock.advance(1000);
  assert.equal($('log').textContent.split('\n').length, 400);
});

test('the passing message stays 4 s after the last one, at the top over a site page', () => {
  const { $, clock } = dom();
  let sitePage = false;
  const toast = createToast({ region: () => $('toast'), sitePageShown: () => sitePage, timers: clock });
  toast('one');
  clock.advance(3000);
  toast('two');
  clock.advance(3999);
  assert.equal($('toast').hidden, false);
  assert.equal($('toast').textContent, 'two');
  assert.equal($('toast').classList.contains('toast-top'), false);
  clock.advance(1);
  assert.equal($('toast').hidden, true);
  sitePage = true;
  toast('<b>three</b>');
  assert.equal($('toast').classList.contains('toast-top'), true);
  assert.equal($('toast').innerHTML, '&lt;b&gt;three&lt;/b&gt;', 'set as text');
});

test('confirmation: buttons, Escape, a late closing notice, a second question', async () => {
  const { window, $, clock } = dom();
  const aside = [];
  const askConfirm = createConfirm({ $, siteAside: (v) => aside.push(v) });

  let answer = askConfirm({ title: 'Supprimer ?', body: '', confirm: 'Supprimer', danger: true });
  assert.equal($('confirm-dialog').open, true);
  assert.equal($('confirm-body').hidden, true, 'an empty body is hidden');
  assert.equal($('confirm-ok').classList.contains('btn-danger'), true);
  assert.equal(window.document.activeElement, $('confirm-cancel'));
  $('confirm-ok').click();
  assert.equal(await answer, true);
  assert.deepEqual(aside, [true, false]);
  clock.advance(0);

  // Escape: the dialog closes itself and its closing notice answers false.
  answer = askConfirm({ title: 'A', body: 'b', confirm: 'ok' });
  $('confirm-dialog').close();
  clock.advance(0);
  assert.equal(await answer, false);

  // Escape, then a new question before the notice arrives: the notice is ignored.
  answer = askConfirm({ title: 'B', confirm: 'ok' });
  $('confirm-dialog').close();
  const again = askConfirm({ title: 'C', confirm: 'ok' });
  clock.advance(0);
  assert.equal(await answer, false);
  $('confirm-ok').click();
  assert.equal(await again, true);
  clock.advance(0);

  // A second question while the first is open answers the first with false.
  const first = askConfirm({ title: 'D', confirm: 'ok' });
  const second = askConfirm({ title: 'E', confirm: 'ok', glyph: 'stop', body: 'pourquoi' });
  assert.equal(await first, false);
  assert.equal($('confirm-title').textContent, 'E');
  assert.ok($('confirm-icon').querySelector('svg'));
  assert.equal($('confirm-body').classList.contains('sr-only'), true);
  assert.equal($('confirm-title').getAttribute('title'), 'pourquoi');
  $('confirm-cancel').click();
  assert.equal(await second, false);
  assert.equal($('confirm-dialog').open, false);
});

test('icons: the shared table, unknown names and placeholders', () => {
  for (const name of ['clock', 'dorvane', 'chevronEnd', 'play', 'copy', 'hourglass', 'alert', 'lightning']) {
    assert.ok(ICON_NAMES.includes(name), name);
  }
  assert.equal(ICON_NAMES.length, 41);
  assert.match(icon('plus'), /^<svg class="shrink-0 size-4" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"/);
  assert.match(icon('plus', 'size-6 x'), /class="shrink-0 size-6 x"/);
  assert.match(icon('plus'), /aria-hidden="true"/);
  assert.equal(icon('nope'), '');
  assert.equal(icon('toString'), '');
  const { document } = dom();
  document.body.insertAdjacentHTML('beforeend', '<p id="p"><span data-icon="check" class="accent"></span><i data-icon="nope"></i></p>');
  placeIcons(document.getElementById('p'));
  assert.equal(document.getElementById('p').innerHTML.includes('class="shrink-0 size-4 accent"'), true);
  assert.equal(document.querySelectorAll('#p [data-icon]').length, 0);
});

test('escaping, and the two tags only after escaping', () => {
  assert.equal(escapeHtml(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(undefined), '');
  assert.equal(escapeHtml(0), '0');
  assert.equal(taggedHtml('Clips : <b>3</b> <muted>· 2 min</muted>'), 'Clips : <b>3</b> <span class="muted">· 2 min</span>');
  assert.equal(taggedHtml('<img src=x onerror=alert(1)> <b>ok</b>'), '&lt;img src=x onerror=alert(1)&gt; <b>ok</b>');
  assert.equal(taggedHtml('<b onclick="x">no</b>'), '&lt;b onclick=&quot;x&quot;&gt;no</b>');
});

test('clip players', () => {
  const cases = [[0, '0:00'], [59.9, '0:59'], [61, '1:01'], [600, '10:00'], [3600, '1:00:00'], [3725, '1:02:05'], [-5, '0:00'], [NaN, '0:00']];
  for (const [sec, want] of cases) assert.equal(timecode(sec), want, String(sec));
  const withPicture = videoTag({ src: 'http://127.0.0.1:1/s/a.mp4', thumbnail: 'trovalex-file://local/a.jpg' });
  assert.match(withPicture, /preload="none"/);
  assert.match(withPicture, /<img class="player-poster" src="trovalex-file:\/\/local\/a.jpg"/);
  assert.doesNotMatch(withPicture, /#t=0.5/);
  const bare = videoTag({ src: 'http://127.0.0.1:1/s/"a".mp4' });
  assert.match(bare, /src="http:\/\/127.0.0.1:1\/s\/&quot;a&quot;.mp4#t=0.5"/);
  assert.match(bare, /data-seek="0.5"/);
  const play = createPlayButton((key, vars) => `${key}:${vars.title}`)('<Mon clip>');
  assert.match(play, /aria-label="videos:library.playOf:&lt;Mon clip&gt;"/);
});

test('F5 and Ctrl+R are swallowed; the context menu only opens in text fields', () => {
  const { window, document } = dom();
  refuseKeysAndMenus(document);
  const key = (init) => {
    const e = new window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  };
  assert.equal(key({ key: 'F5' }), true);
  assert.equal(key({ key: 'r', ctrlKey: true }), true);
  assert.equal(key({ key: 'R', metaKey: true }), true);
  assert.equal(key({ key: 'r' }), false);
  document.body.insertAdjacentHTML('beforeend', '<input id="f"><textarea id="a"></textarea><p id="q">x</p>');
  const menu = (id) => {
    const e = new window.MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.getElementById(id).dispatchEvent(e);
    return e.defaultPrevented;
  };
  assert.equal(menu('f'), false);
  assert.equal(menu('a'), false);
  assert.equal(menu('q'), true);
});

// Presses of the mouse on a page with the double-click rule: `press(el, x, y)` sends what a press and its
// release send to `el` at the page's point (x, y), made at the time `at(ms)` set. Each element's box is set
// with `place`; `clicks` counts the clicks each control (or opted-in element) received.
function pressDom(body) {
  const { window } = new JSDOM(`<body>${body}</body>`);
  let time = 0;
  guardDoublePresses(window, { pressedAt: () => time });
  const $ = (id) => window.document.getElementById(id);
  const clicks = new Map();
  window.document.addEventListener('click', (e) => {
    const hit = e.target.closest('button, input, [data-hold-double]');
    if (hit) clicks.set(hit, (clicks.get(hit) ?? 0) + 1);
  });
  const place = (el, left, top, width = 200, height = 44) => {
    el.getBoundingClientRect = () => ({ left, top, right: left + width, bottom: top + height, width, height });
  };
  const press = (el, x, y) => {
    const at = { bubbles: true, cancelable: true, button: 0, clientX: x, clientY: y };
    el.dispatchEvent(new window.PointerEvent('pointerdown', at));
    el.dispatchEvent(new window.MouseEvent('mousedown', { ...at, detail: 1 }));
    el.dispatchEvent(new window.MouseEvent('mouseup', { ...at, detail: 1 }));
    el.dispatchEvent(new window.MouseEvent('click', { ...at, detail: 1 }));
  };
  return { window, $, clicks, place, press, at: (ms) => { time = ms; } };
}

test("a double-click's second press: refused by an opted-in control the first press brought there, taken by any other", () => {
  // The sign-in button's press brings `brought` where it was; the second press comes `after` ms later,
  // `dx` pixels aside (GTK's double-click: 400 ms, 5 px).
  for (const [name, brought, after, dx, taken] of [
    ['the cancel button (opted in), 150 ms', 'cancel', 150, 2, 0],
    ['the cancel button, 400 ms', 'cancel', 400, 0, 0],
    ['the cancel button, 401 ms: a press of its own', 'cancel', 401, 0, 1],
    ['the cancel button, 6 px aside: a press of its own', 'cancel', 150, 6, 1],
    ['a backdrop (opted in) pressed itself', 'backdrop', 150, 0, 0],
    ['an ordinary button', 'plain', 150, 0, 1],
    ['an ordinary button, 40 ms', 'plain', 40, 1, 1],
  ]) {
    const { $, clicks, place, press, at } = pressDom(
      '<button id="login" data-hold-double>Se connecter</button><button id="cancel" data-hold-double hidden>Annuler</button>' +
        '<button id="plain" hidden>Ajouter</button><div id="backdrop" data-hold-double hidden><p id="words">Publier</p></div>',
    );
    place($('login'), 100, 100);
    $('login').addEventListener('click', () => {
      $(brought).hidden = false;
      place($(brought), 100, 100);
    });
    at(1000);
    press($('login'), 200, 120);
    at(1000 + after);
    press($(brought), 200 + dx, 120);
    assert.equal(clicks.get($('login')), 1, name);
    assert.equal(clicks.get($(brought)) ?? 0, taken, name);
  }
});

test('a run of quick presses counts as one double-click; keys pass whatever the pointer did', () => {
  const { window, $, clicks, place, press, at } = pressDom(
    '<button id="login" data-hold-double>Se connecter</button><button id="cancel" data-hold-double>Annuler</button>',
  );
  place($('login'), 100, 100);
  place($('cancel'), 100, 100);
  let escapes = 0;
  window.document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') escapes += 1;
  });
  press($('login'), 200, 120);
  at(300);
  press($('cancel'), 200, 120);
  at(600);
  press($('cancel'), 201, 121);
  assert.equal(clicks.get($('cancel')), undefined, 'a third quick press');
  // Enter on a focused button: a click that carries no count of presses; Escape.
  $('cancel').dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true, detail: 0 }));
  window.document.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal(clicks.get($('cancel')), 1);
  assert.equal(escapes, 1);
  at(1001);
  press($('cancel'), 200, 120);
  assert.equal(clicks.get($('cancel')), 2, 'past the double-click time from the last press');
});

test('a double-click on a row redrawn in place: the next row under the pointer takes no press', () => {
  const { window, $, clicks, place, press, at } = pressDom(
    '<ul><li><span>Clip 1</span><input value="0:04"><button id="remove" data-hold-double title="Supprimer">×</button></li>' +
      '<li><span>Clip 2</span><input value="0:09"><button data-hold-double title="Supprimer">×</button></li>' +
      '<li id="third"><span>Clip 2</span><input value="0:09"><button data-hold-double title="Supprimer">×</button></li></ul>',
  );
  place($('remove'), 400, 100, 44);
  // The list is drawn again with the same elements: the first row's button now stands for the next clip,
  // then for a clip alike.
  const rows = () => [...window.document.querySelectorAll('li')];
  $('remove').addEventListener('click', () => {
    const [first, second] = rows();
    first.querySelector('span').textContent = second.querySelector('span').textContent;
    first.querySelector('input').value = second.querySelector('input').value;
    rows().at(-1).remove();
  });
  press($('remove'), 420, 120);
  at(150);
  press($('remove'), 420, 120);
  assert.equal(clicks.get($('remove')), 1, 'the next clip, another name');
  at(1000);
  press($('remove'), 420, 120);
  assert.equal(clicks.get($('remove')), 2);
  at(1150);
  press($('remove'), 420, 120);
  assert.equal(clicks.get($('remove')), 2, 'a clip alike, in a shorter list');
  assert.deepEqual(rows().map((li) => li.querySelector('span').textContent), ['Clip 2']);
});

test('a control that stays in place while what it acts on changes: the next one takes no second press', () => {
  // The sorter's "Garder": the same button from clip to clip, naming the clip it stands for.
  const { $, clicks, place, press, at } = pressDom(
    '<div><button id="reject" data-hold-double data-hold-for="p#1">Supprimer</button>' +
      '<button id="keep" data-hold-double data-hold-for="p#1">Garder</button></div>',
  );
  place($('keep'), 300, 100);
  let clip = 1;
  $('keep').addEventListener('click', () => {
    clip += 1;
    for (const id of ['reject', 'keep']) $(id).setAttribute('data-hold-for', `p#${clip}`);
  });
  press($('keep'), 400, 120);
  at(300);
  press($('keep'), 400, 120);
  assert.equal(clicks.get($('keep')), 1, "the next clip's choice");
  at(750);
  press($('keep'), 400, 120);
  assert.equal(clicks.get($('keep')), 2, 'a press of its own');
  assert.equal(clip, 3);
});

test("a double-click that closes a dialog: what the closing uncovers takes no second press; other presses act", () => {
  // `close` closes its dialog at its click; `under` is the page's control beneath it (the site's sort link
  // under the sorter's "×", the account menu under the panel's "×", "Publier maintenant" under "Compris").
  // The second press comes `after` ms later, `dx` pixels aside, on `second`.
  const page =
    '<button id="under">Compte</button>' +
    '<dialog id="dialog" open><button id="x" data-hold-double aria-label="Fermer">×</button>' +
    '<label><input id="tick" type="checkbox"> YouTube</label><button id="back" data-hold-double>Retour</button></dialog>' +
    '<div id="panel" role="dialog"><button id="done">OK</button></div>' +
    '<div id="backdrop" data-hold-double></div>';
  for (const [name, first, second, after, dx, taken] of [
    ['the dialog\'s "×", 150 ms', 'x', 'under', 150, 0, 0],
    ['the dialog\'s "×", 400 ms', 'x', 'under', 400, 2, 0],
    ['a panel of role dialog hidden by its "OK"', 'done', 'under', 300, 0, 0],
    ['a backdrop that hides itself', 'backdrop', 'under', 300, 0, 0],
    ['the dialog\'s "×", 401 ms: a press of its own', 'x', 'under', 401, 0, 1],
    ['the dialog\'s "×", 6 px aside: a press of its own', 'x', 'under', 150, 6, 1],
    ['a checkbox of a dialog that stays open, pressed again', 'tick', 'tick', 150, 0, 2],
    ['a button of a dialog that stays open, then what it drew there', 'back', 'under', 150, 0, 1],
  ]) {
    const { $, clicks, place, press, at } = pressDom(page);
    for (const id of ['under', 'x', 'done', 'backdrop', 'tick', 'back']) place($(id), 100, 100);
    $('x').addEventListener('click', () => $('dialog').removeAttribute('open'));
    $('done').addEventListener('click', () => {
      $('panel').hidden = true;
    });
    $('backdrop').addEventListener('click', () => {
      $('backdrop').hidden = true;
    });
    at(1000);
    press($(first), 200, 120);
    at(1000 + after);
    press($(second), 200 + dx, 120);
    assert.equal(clicks.get($(second)) ?? 0, taken, name);
    if (taken === 0) {
      // A third quick press is held too; one past the double-click acts.
      at(1000 + after + 300);
      press($(second), 200, 120);
      assert.equal(clicks.get($(second)) ?? 0, 0, name);
      at(1000 + after + 800);
      press($(second), 200, 120);
      assert.equal(clicks.get($(second)), 1, name);
    }
  }
});

test('a control that stays the same control takes every press though its form is drawn again', () => {
  // A stepper's "+" and an account's checkbox, drawn anew on each change (new elements, another value
  // beside them), pressed at one spot faster than a double-click.
  const { window, $, place, press, at } = pressDom('<form id="form"></form>');
  let length = 5;
  let ticked = false;
  const draw = () => {
    $('form').innerHTML =
      `<div><button type="button" id="more">+</button><span>${length} s</span></div>` +
      `<label><input type="checkbox" id="tick"${ticked ? ' checked' : ''}> YouTube</label>`;
    place($('more'), 100, 100, 32, 32);
    place($('tick'), 100, 200, 16, 16);
    $('more').addEventListener('click', () => {
      length += 1;
      draw();
    });
    $('tick').addEventListener('change', (e) => {
      ticked = e.target.checked;
      draw();
    });
  };
  draw();
  for (let n = 0; n < 3; n += 1) {
    at(n * 150);
    press($('more'), 116, 116);
  }
  assert.equal(length, 8, 'three steps');
  at(2000);
  press($('tick'), 108, 208);
  at(2150);
  press($('tick'), 108, 208);
  assert.equal(ticked, false, 'ticked and unticked');
  assert.equal(window.document.getElementById('tick').checked, false);
});

test('a field pressed again takes the press though its value changed: a number and its arrows, a slider', () => {
  const { $, place, press, at } = pressDom(
    '<ul><li><span>Clips</span><input id="count" type="number" value="3"></li>' +
      '<li><input id="start" type="range" min="0" max="60" value="10"></li></ul>',
  );
  for (const [id, step] of [['count', 1], ['start', 5]]) {
    const field = $(id);
    place(field, 100, 100, 120, 30);
    let pressed = 0;
    field.addEventListener('click', () => {
      pressed += 1;
      field.value = String(Number(field.value) + step);
    });
    const before = Number(field.value);
    at(10000 * (step + 1));
    press(field, 200, 110);
    at(10000 * (step + 1) + 150);
    press(field, 201, 111);
    assert.equal(pressed, 2, id);
    assert.equal(Number(field.value), before + 2 * step, id);
  }
});

test('saved choices: defaults when the storage fails, the state from what is saved', () => {
  const blocked = {
    getItem() {
      throw new Error('SecurityError');
    },
    setItem() {
      throw new Error('QuotaExceededError');
    },
  };
  assert.equal(loadSaved('trovalex.style', 'd', blocked), 'd');
  assert.doesNotThrow(() => saveChoice('trovalex.style', 'x', blocked));
  assert.equal(createState(blocked).mode, 'clip');

  const map = new Map([
    ['create.mode', '"ai"'],
    ['trovalex.clipLength', '"long"'],
    ['trovalex.style', '{"id":"sub-neon-glow"}'],
    ['trovalex.subtitleLanguage', 'not json'],
  ]);
  const store = { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, v) };
  const state = createState(store);
  assert.equal(state.mode, 'ai');
  assert.equal(state.clipLengthKey, 'long');
  assert.deepEqual(state.style, { id: 'sub-neon-glow' });
  assert.equal(state.subtitleLanguage, '');
  assert.equal(state.clipLength, 90);
  map.set('trovalex.clipLength', '"huge"');
  assert.equal(createState(store).clipLengthKey, 'auto');
  saveChoice('trovalex.style', null, store);
  assert.equal(map.get('trovalex.style'), 'null');
});

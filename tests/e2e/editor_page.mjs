// How the editor's end-to-end files work the page: scripts, elements, the editor's buttons and fields. Each
// file starts its program in `before`, so the helpers reach it through `appOf()`.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { By } from 'selenium-webdriver';

import { waitFor } from './harness.mjs';

export function editorPage(appOf) {
  const js = (script, ...args) => appOf().driver.executeScript(script, ...args);
  const find = (css) => appOf().driver.findElement(By.css(css));
  const attr = (css, name) =>
    js('const el = document.querySelector(arguments[0]); return el ? el.getAttribute(arguments[1]) : null', css, name);
  // The editor's button whose text holds `label`.
  const buttonWith = async (label) => {
    for (const b of await appOf().driver.findElements(By.css('#edit-app button'))) if ((await b.getText()).includes(label)) return b;
    throw new Error(`no button "${label}"`);
  };
  // Sets a form control's value as a user would, so that React sees it: the field's text changes, `event` is
  // sent ("input" by default), then the field is left. Keys sent through the driver do not reach the
  // unfocused window under Xvfb.
  const setValue = (element, value, event = 'input') =>
    js(
      `const el = arguments[0];
       const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
       el.focus();
       Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
       el.dispatchEvent(new Event(arguments[2], { bubbles: true }));
       el.blur();`,
      element,
      value,
      event,
    );
  // How many pixels of the subtitle canvas are inked (alpha above half).
  const inked = () =>
    js(`const c = document.querySelector('.live-subtitles canvas.subtitle-captions');
        if (!c || !c.width || !c.height) return 0;
        const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i] > 128) n += 1;
        return n;`);
  // Adds the word typed in the words tab: the button is enabled once the page has taken the text, and the
  // word is added once it is in the list.
  const addWord = async (word) => {
    const add = await buttonWith('Ajouter le mot');
    assert.ok(await waitFor(() => add.isEnabled(), 10000, 100), `"${word}" cannot be added`);
    await add.click();
    const listed = () => js("return [...document.querySelectorAll('#edit-app .ed-list .ed-item-name')].map((e) => e.textContent)");
    assert.ok(await waitFor(async () => (await listed()).includes(word), 10000, 200), `"${word}" is not in the list: ${JSON.stringify(await listed())}`);
  };
  // Presses the mouse's button in the real window at the middle of the editor's element `css`, as a user
  // does: the pointer goes there through the X server, then one click. Resolves the page's point pressed.
  const pressAt = async (css) => {
    const point = await js(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
      css,
    );
    const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString().trim();
    const id = xdotool('search', '--onlyvisible', '--name', '^Trovalex$').split('\n')[0];
    const shell = xdotool('getwindowgeometry', '--shell', id);
    const read = (name) => Number(new RegExp(`^${name}=(-?\\d+)`, 'm').exec(shell)[1]);
    xdotool('mousemove', '--sync', Math.round(read('X') + point.x), Math.round(read('Y') + point.y));
    xdotool('click', 1);
    return point;
  };
  // From now on the page notes the next press in the window and, for each video `selector` finds, what it
  // does: its seeks, when it has a picture and no seek under way while paused (it could be played), when it
  // is played, and the moment one has run 0.1 s (playing, not seeking, with a picture).
  const watchPlay = (selector) =>
    js(
      `const selector = arguments[0];
       const w = { press: null, began: null, events: [] };
       window.__watch = w;
       window.addEventListener('click', () => { w.press ??= performance.now(); }, { capture: true, once: true });
       const seen = new WeakSet();
       const note = (v, type) => w.events.push([performance.now(), v.__n, type, v.paused, v.seeking, v.readyState]);
       const from = new Map();
       const look = () => {
         if (w.began !== null) return;
         for (const v of document.querySelectorAll(selector)) {
           if (!seen.has(v)) {
             seen.add(v);
             v.__n = w.events.length;
             note(v, 'seen');
             for (const type of ['seeking', 'seeked', 'loadeddata', 'canplay', 'play']) v.addEventListener(type, () => note(v, type));
           }
           if (v.paused || v.seeking || v.readyState < 2 || w.press === null) { from.delete(v); continue; }
           if (!from.has(v)) from.set(v, v.currentTime);
           else if (v.currentTime - from.get(v) >= 0.1) { w.began = performance.now(); clearInterval(w.timer); return; }
         }
       };
       w.timer = setInterval(look, 20);
       look();`,
      selector,
    );
  // What the watch saw once a video has run (60 s at most): {press, began, events, ms}, ms from the press to
  // the run (Infinity when none ran).
  const playWatched = async (what) => {
    await waitFor(() => js('return window.__watch.began !== null'), 60000, 100);
    const w = await js('clearInterval(window.__watch.timer); return window.__watch');
    assert.ok(w.press !== null, `${what}: the press did not reach the page`);
    return { ...w, ms: w.began === null ? Infinity : w.began - w.press };
  };
  const pointerAway = () => execFileSync('xdotool', ['mousemove', '0', '0']);
  // A plain video of the file at `url`, made and played by a press on a button over the page (as the editor's
  // stage makes its own once opened): the ms from the press until it has run 0.1 s (Infinity: never).
  const plainPlay = async (url) => {
    await js(
      `const b = document.createElement('button');
       b.id = 'plain-play';
       b.textContent = 'Lire';
       b.style.cssText = 'position:fixed;left:20px;top:calc(60vh + 40px);width:120px;height:40px;z-index:9999';
       b.addEventListener('click', () => {
         const v = document.createElement('video');
         v.id = 'plain-video';
         v.src = arguments[0];
         v.preload = 'auto';
         v.playsInline = true;
         v.style.cssText = 'position:fixed;left:20px;top:20px;width:40vw;height:60vh;z-index:9998;background:#000';
         document.body.append(v);
         v.play();
       }, { once: true });
       document.body.append(b);`,
      url,
    );
    await watchPlay('#plain-video');
    await pressAt('#plain-play');
    pointerAway();
    const { ms } = await playWatched('the plain video');
    await js(
      `const v = document.getElementById('plain-video');
       v?.pause(); v?.removeAttribute('src'); v?.load(); v?.remove();
       document.getElementById('plain-play').remove();`,
    );
    return ms;
  };
  // The editor opened on a clip, and its Play pressed in the window as soon as its picture shows: what the
  // watch of the stage's videos saw (see playWatched), the editor left open.
  const firstPlay = async (projectId, index) => {
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(projectId)}/${index}`);
    const pictureShown = () =>
      js(`const img = document.querySelector('#edit-app img.ed-first-picture');
          return Boolean((img && img.complete && img.naturalWidth > 0) || document.querySelector('#edit-app .live-stage[data-compositor]'));`);
    assert.ok(await waitFor(pictureShown, 120000, 50), 'the editor showed no picture');
    await watchPlay('#edit-app .live-stage video');
    await pressAt('#edit-app .ed-play');
    pointerAway();
    return playWatched('the editor');
  };
  return { js, find, attr, buttonWith, setValue, inked, addWord, pressAt, plainPlay, firstPlay };
}

// How long the watched video that played first stood paused with a picture and no seek under way, from
// the moment it came to that after the press, before its play (see watchPlay): the time a player held a
// video it could have played. A video that was so at the press and was played on it counts nothing here
// (the page's reaction to a press is in the time to the run).
export function heldBeforePlay({ press, events }) {
  const play = events.find(([at, , type]) => type === 'play' && at >= press);
  if (!play) return null;
  let since = null;
  for (const event of events) {
    if (event === play) break;
    const [at, n, type, paused, seeking, ready] = event;
    if (n !== play[1]) continue;
    if (type === 'seeking' || type === 'play') since = null;
    else if (at >= press && paused && !seeking && ready >= 2) since ??= at;
  }
  return since === null ? 0 : play[0] - since;
}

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
  return { js, find, attr, buttonWith, setValue, inked, addWord, pressAt };
}

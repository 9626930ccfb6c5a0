import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { dragFilesOntoWindow, startApp, waitFor } from './harness.mjs';


describe('files dropped on the window', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  it('reach the page as drop events with full paths, not as a page drop', async () => {
    const files = ['Été à Paris.mp4', 'second clip.mov'].map((name) => join(app.home, name));
    for (const f of files) writeFileSync(f, 'x');
    await app.driver.executeScript(`
      window.__drops = [];
      window.__pageDrops = 0;
      for (const type of ['enter', 'over', 'drop', 'leave']) {
        window.__TROVALEX_IPC__.listen('drag:' + type, (e) => window.__drops.push({ type, paths: e.payload.paths }));
      }
      document.addEventListener('drop', () => window.__pageDrops++, true);`);

    await dragFilesOntoWindow(files);

    // The drop ended on the X side once the program took it; its event reaches the page after.
    const dropped = () => app.driver.executeScript("return window.__drops.some((d) => d.type === 'drop')");
    assert.ok(await waitFor(dropped, 20000), 'no drop event');
    const drops = await app.driver.executeScript('return window.__drops');
    const types = drops.map((d) => d.type);
    assert.equal(types[0], 'enter', JSON.stringify(types));
    assert.ok(types.includes('over'));
    assert.equal(types.at(-1), 'drop');
    assert.deepEqual(drops.at(-1).paths, files);
    assert.equal(await app.driver.executeScript('return window.__pageDrops'), 0);
  });
});

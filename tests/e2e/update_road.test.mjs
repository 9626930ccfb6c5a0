// The install road in the real window: a packed tree of this build (0.5.168) started from a temporary folder
// and signed in, a fake update host on loopback (HTTPS) offering 0.5.169. A video dropped on the window, the
// clip job launched and the pill clicked while it runs: the pill turns to the hourglass and "Maintenant"
// shows. Once the job has ended the install runs, the bar reaches "Installation, puis redémarrage…", and the
// same process comes back as 0.5.169 with the job's clips kept.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { dragFilesOntoWindow, makeVideo, screenshot, waitFor } from './harness.mjs';
import { assertCameBackAsNext, useUpdateHost } from './update_host.mjs';

describe('installing an update after the clip job', { timeout: 840000 }, () => {
  let updates;
  let app;
  useUpdateHost((started) => {
    updates = started;
  }, () => app);

  const read = (script) => app.driver.executeScript(script);
  const shown = (id) => read(`const el = document.getElementById('${id}'); return !!el && !el.hidden`);

  it('a click during a clip job waits with the hourglass; the job ends, the install runs, the program comes back as 0.5.169', async () => {
    const tree = updates.unpackA('road');
    app = await updates.startFrom(tree, 'e2e-token');
    assert.ok(await waitFor(() => shown('update-pill'), 30000), `no pill\n${app.log()}`);
    const pid = app.pid();
    // The page goes with the restart: every change of the pill, "Maintenant" and the bar, and the job's end,
    // are written to the program's output as they happen (the web view's console goes there).
    await read(`
      const el = (id) => document.getElementById(id);
      const say = (what) => console.log('update-road ' + JSON.stringify(what));
      let last = '';
      const look = () => {
        const seen = {
          wait: !el('update-pill-wait')?.hidden,
          text: el('update-pill-text')?.hidden ? null : el('update-pill-text')?.textContent ?? null,
          now: !el('update-now').hidden,
          bar: el('update-progress')?.hidden ? null : el('update-bar')?.style.width ?? null,
        };
        const key = JSON.stringify(seen);
        if (key !== last) say(seen);
        last = key;
      };
      const watch = new MutationObserver(look);
      for (const id of ['update-pill', 'update-now', 'updates']) watch.observe(el(id), { subtree: true, childList: true, characterData: true, attributes: true });
      window.__TROVALEX_IPC__.listen('job:message', (e) => { if (e.payload && e.payload.type === 'exit') say({ jobEnded: true }); });
      look();
      return true;`);

    const source = join(app.home, 'road.mp4');
    makeVideo(source, 40);
    await dragFilesOntoWindow([source]);
    const visible = (id) => read(`const el = document.getElementById('${id}'); return !!el && !el.hidden && el.offsetParent !== null`);
    assert.ok(await waitFor(() => visible('composer-single'), 90000), 'the dropped video is not the source');
    await read("document.getElementById('composer-single').click(); return true");
    const since = updates.seen.length;
    // The launch and the click in one go: the job runs when the pill is clicked.
    const clicked = await read(`
      const el = (id) => document.getElementById(id);
      el('run').click();
      const running = el('run').getAttribute('aria-busy') === 'true';
      el('update-pill').click();
      return { running, wait: !el('update-pill-wait').hidden, text: el('update-pill-text').hidden, dot: el('update-pill').querySelector('.update-dot').hidden,
               disabled: el('update-pill').disabled, label: el('update-pill').title, now: !el('update-now').hidden, nowText: el('update-now').textContent };`);
    assert.deepEqual(clicked, {
      running: true, wait: true, text: true, dot: true, disabled: true, label: 'Mise à jour après le rendu', now: true, nowText: 'Maintenant',
    });
    await screenshot(app, 'update-waiting');

    assert.ok(await waitFor(() => app.log().includes('update-road {"jobEnded":true}'), 360000, 500), 'the clip job did not end');
    // A retry 15 s after the job's end at most, then the install.
    await assertCameBackAsNext(updates, { tree, pid, since, log: app.log });
    const road = app
      .log()
      .split('\n')
      .map((line) => /update-road (\{.*\})/.exec(line)?.[1])
      .filter(Boolean)
      .map((json) => JSON.parse(json));
    const said = JSON.stringify(road, null, 1);
    const waited = road.findIndex((s) => s.wait && s.now);
    const ended = road.findIndex((s) => s.jobEnded);
    const installing = road.findIndex((s) => typeof s.text === 'string' && s.text !== 'Mettre à jour');
    assert.ok(waited >= 0 && ended > waited, `the hourglass and "Maintenant" before the job's end\n${said}`);
    assert.ok(road.slice(waited, ended).every((s) => s.jobEnded || (s.wait && s.now)), `the hourglass until the job ended\n${said}`);
    assert.ok(installing > ended, `the install after the job's end\n${said}`);
    assert.ok(road.slice(installing).every((s) => s.jobEnded || (!s.wait && !s.now)), said);
    assert.ok(
      road.some((s) => s.text === 'Installation, puis redémarrage…' && s.bar === '100%'),
      `the bar never reached the install\n${said}`,
    );
    // The job was not lost to the restart: it finished.
    const library = JSON.parse(readFileSync(join(app.dataDir, 'library.json'), 'utf8'));
    assert.equal(library.projects.length, 1);
    assert.ok(['done', 'partial'].includes(library.projects[0].status), JSON.stringify(library.projects[0]));
    assert.ok((library.projects[0].clips ?? []).some((c) => c.status === 'done'), JSON.stringify(library.projects[0]));
  });
});

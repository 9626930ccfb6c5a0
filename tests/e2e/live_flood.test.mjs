// A live clipper that prints lines as fast as it can: the page keeps answering commands and beating to the
// watchdog, every line but a stale counter or clip progress reaches it in order, the last of each does, and
// the live log counts what was left out. The program runs from a copy beside a runtime folder whose live
// clipper is a flooding stand-in (tests/support).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { binary, root, startApp, waitFor } from './harness.mjs';

describe('a live clipper that floods its output', { timeout: 300000 }, () => {
  let app;
  let install;
  let live;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);

  before(async () => {
    install = mkdtempSync(join(tmpdir(), 'trovalex-install-'));
    const program = join(install, 'trovalex-desktop');
    copyFileSync(binary, program);
    const folder = join(install, 'runtime', 'pipeline');
    mkdirSync(folder, { recursive: true });
    const pipeline = join(folder, 'pipeline.mjs');
    writeFileSync(pipeline, '// the pipeline\n');
    live = join(folder, 'live.mjs');
    copyFileSync(join(root, 'tests', 'support', 'flooding_live.mjs'), live);
    const digest = createHash('sha256').update(readFileSync(pipeline)).digest('hex');
    app = await startApp({ program, token: 'e2e-token', env: { LANGUAGE: 'fr', TROVALEX_TEST_PIPELINE_DIGEST: digest } });
  });
  after(async () => {
    await app?.stop();
    if (install) rmSync(install, { recursive: true, force: true });
  });

  it('answers app_info at once throughout and loses nothing but stale progress', async () => {
    assert.ok(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 20000), 'the application did not open');
    // The page starts the clipper once signed in; its "ready" has reached the page when the live section is
    // started, which the clipper's replies to the section's first reads complete.
    assert.ok(await waitFor(async () => (await app.call('live_send', { command: { cmd: 'ping' } })).ok === true, 30000), 'the clipper did not start');
    await js(`window.__stayed = true;
      const seen = window.__seen = { skipped: 0, outOfOrder: 0, progress: 0, stats: {}, times: [], marks: [], probing: true };
      window.__TROVALEX_IPC__.listen('live:message', (e) => {
        const m = e.payload || {};
        if (m.type === 'skipped') {
          if (m.seq !== seen.skipped + 1) seen.outOfOrder += 1;
          seen.skipped = m.seq;
        } else if (m.type === 'stats') {
          seen.progress += 1;
          seen.stats[m.channelId] = m.messages;
        } else if (m.type === 'clip') {
          seen.progress += 1;
        }
      });
      (async () => {
        while (seen.probing) {
          const asked = performance.now();
          await window.__TROVALEX_IPC__.invoke('app_info', {});
          seen.times.push(performance.now() - asked);
          seen.marks.push(seen.skipped);
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
      })();`);
    const quiet = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      (async () => {
        const times = [];
        for (let i = 0; i < 20; i += 1) {
          const asked = performance.now();
          await window.__TROVALEX_IPC__.invoke('app_info', {});
          times.push(performance.now() - asked);
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        done(times.sort((a, b) => a - b));
      })();`);
    console.log(`app_info before the flood: median ${quiet[10].toFixed(1)} ms, slowest ${quiet[19].toFixed(1)} ms`);
    writeFileSync(`${live}.go`, '');

    const count = `${live}.count`;
    // The driver's own scripts wait behind the page's work: a failed poll only means "not yet".
    const poll = async (script) => {
      try {
        return await js(script);
      } catch {
        return null;
      }
    };
    assert.ok(await waitFor(() => existsSync(count), 60000, 500), 'the flood did not end');
    const printed = JSON.parse(readFileSync(count, 'utf8'));
    assert.ok(printed.printed > 5000, `only ${printed.printed} lines printed`);
    const all = (seen) => seen && seen.skipped === printed.skipped && ['a', 'b', 'c'].every((c) => seen.stats[c] === printed.stats[c]);
    assert.ok(await waitFor(async () => all(await poll('return window.__stayed === true && window.__seen')), 30000, 500),
      `not every line reached the same page: ${JSON.stringify(await poll('return window.__seen && { ...window.__seen, times: undefined, marks: undefined }'))}`);
    const seen = await js('window.__seen.probing = false; return window.__seen');
    assert.doesNotMatch(app.log(), /vue muette/, 'the watchdog reloaded the page');
    assert.equal(seen.outOfOrder, 0);

    const times = seen.times.slice().sort((a, b) => a - b);
    console.log(`app_info during the flood: ${times.length} answers, median ${times[times.length >> 1].toFixed(1)} ms, ` +
      `90th ${times[Math.floor(times.length * 0.9)].toFixed(1)} ms, ` +
      `slowest ${times[times.length - 1].toFixed(1)} ms; ${printed.printed} lines printed, ${seen.progress} of ${printed.progress} progress lines shown`);
    // Answers all through the flood, counted in the flood's own lines rather than in time, which a loaded
    // machine stretches for the page and the flood alike: the page is never more than a batch of lines
    // behind, so an answer waits for little, and the numbered lines that reach it between two answers are a
    // small share of the flood. A page starved by the flood answered a few times in all, each after
    // thousands of lines.
    const marks = [0, ...seen.marks.filter((m) => m < printed.skipped), printed.skipped];
    const widest = Math.max(...marks.slice(1).map((m, i) => m - marks[i]));
    assert.ok(widest <= printed.skipped / 8,
      `${widest} of the flood's ${printed.skipped} numbered lines reached the page between two app_info answers (${seen.marks.length} answers)`);
    console.log(`numbered lines between two answers: at most ${widest} of ${printed.skipped}`);

    const dropped = printed.progress - seen.progress;
    const logged = () => [...readFileSync(join(app.dataDir, 'logs', 'live.log'), 'utf8').matchAll(/lignes de progression écartées : (\d+)/g)]
      .reduce((sum, m) => sum + Number(m[1]), 0);
    assert.ok(await waitFor(() => logged() === dropped, 10000), `the live log counts ${logged()} lines left out, not ${dropped}`);
  });
});

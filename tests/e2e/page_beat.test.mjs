// The page keeps beating while a job's child prints lines as fast as it can: the watchdog never finds it
// silent (a reload would lose what the user set up), and every line still reaches the page. The program
// runs from a copy beside a runtime folder whose pipeline is a chatty stand-in (tests/support).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { binary, root, startApp, waitFor } from './harness.mjs';

describe('a job that floods its output', { timeout: 300000 }, () => {
  let app;
  let install;
  let pipeline;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);

  before(async () => {
    install = mkdtempSync(join(tmpdir(), 'trovalex-install-'));
    const program = join(install, 'trovalex-desktop');
    copyFileSync(binary, program);
    pipeline = join(install, 'runtime', 'pipeline', 'pipeline.mjs');
    mkdirSync(join(install, 'runtime', 'pipeline'), { recursive: true });
    copyFileSync(join(root, 'tests', 'support', 'chatty_pipeline.mjs'), pipeline);
    const digest = createHash('sha256').update(readFileSync(pipeline)).digest('hex');
    app = await startApp({ program, token: 'e2e-token', env: { LANGUAGE: 'fr', TROVALEX_TEST_PIPELINE_DIGEST: digest } });
  });
  after(async () => {
    await app?.stop();
    if (install) rmSync(install, { recursive: true, force: true });
  });

  it('is never reloaded by the watchdog and gets every line', async () => {
    assert.ok(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 20000), 'the application did not open');
    // A mark that a reload of the page would take away, and a count of the lines that reach it.
    await js(`window.__stayed = true; window.__lines = 0; window.__exit = null;
      window.__TROVALEX_IPC__.listen('job:message', (e) => {
        if (e.payload && e.payload.type === 'stderr') window.__lines += 1;
        if (e.payload && e.payload.type === 'exit') window.__exit = e.payload.code;
      });`);
    const started = await app.call('job_start', { request: { sourcePath: pipeline, clips: 1, clipLength: 10 } });
    assert.equal(started.ok, true, started.error);

    // The driver's own scripts wait behind the page's work: a failed poll only means "not yet".
    const exited = async () => {
      try {
        return (await js('return window.__stayed === true && window.__exit !== null')) === true;
      } catch {
        return false;
      }
    };
    assert.ok(await waitFor(exited, 240000, 1000), `the job did not end in the same page\n${app.log()}`);
    assert.doesNotMatch(app.log(), /vue muette/, 'the watchdog reloaded the page');
    const printed = Number(readFileSync(`${pipeline}.count`, 'utf8'));
    assert.ok(printed > 10000, `only ${printed} lines printed`);
    assert.ok(await waitFor(async () => (await js('return window.__lines')) === printed, 30000),
      `${await js('return window.__lines')} of ${printed} lines reached the page`);
  });
});

// A service answer just under the answer cap in the real window: a workspace view of 30 MiB. While the call
// is in flight the page's synchronous calls keep being answered; the answer, too large for a call's reply,
// reaches the page by a fetch, and the page gets the service's data byte for byte.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { sendJson, startAppOn, startHttpsFake, waitFor, workspaceView } from './harness.mjs';

describe('a service answer just under the cap', { timeout: 600000 }, () => {
  let folder;
  let service;
  let app;
  const view = workspaceView(30 * 1024 * 1024);
  const viewText = JSON.stringify(view);
  const served = `{"data":${viewText}}`;
  // The large answer's reply, held until the test lets it go.
  let held = null;

  before(async () => {
    assert.ok(Buffer.byteLength(served) < 32 * 1024 * 1024);
    folder = mkdtempSync(join(tmpdir(), 'trovalex-large-'));
    service = await startHttpsFake((req, res, raw, url) => {
      if (url.pathname === '/api/desktop/v1/espace' && url.searchParams.get('projectId') === 'p-large') {
        held = () => {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(served);
        };
        return undefined;
      }
      if (url.pathname === '/api/desktop/v1/espace') {
        return sendJson(res, { data: { projects: [{ id: 'p-0', name: 'Alpha', videos: 0 }], currentId: 'p-0' } });
      }
      return sendJson(res, { data: null });
    }, folder);
    app = await startAppOn(service);
  });
  after(async () => {
    await app?.stop();
    service?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('keeps app_info answered while it is in flight, and arrives whole', async () => {
    // The driver's scripts wait behind the page's work: a failed read only means "not yet".
    const read = async (script) => {
      try {
        return await app.driver.executeScript(script);
      } catch {
        return undefined;
      }
    };
    assert.ok(await waitFor(() => read("const el = document.getElementById('app'); return !!el && !el.hidden"), 60000), 'the application did not open');
    // The page asks app_info again and again while workspace_get is in flight.
    await app.driver.executeScript(`
      const ipc = window.__TROVALEX_IPC__;
      const large = (window.__large = { answered: 0, wrong: 0, result: null });
      (async () => {
        while (!large.result) {
          const info = await ipc.invoke('app_info');
          if (typeof info.version !== 'string') large.wrong += 1;
          large.answered += 1;
        }
      })();
      ipc.invoke('workspace_get', { locale: 'fr', projectId: 'p-large' }).then(
        async (value) => {
          const text = JSON.stringify(value);
          const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
          const hex = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
          large.result = { ok: true, projects: value.projects.length, last: value.projects.at(-1).name, hex };
        },
        (error) => {
          large.result = { ok: false, error: String(error) };
        });
    `);
    // The request is at the service: app_info goes on being answered.
    assert.ok(await waitFor(() => held !== null, 60000), 'the workspace was not asked for');
    const before = await read('return window.__large.answered');
    assert.ok(await waitFor(async () => (await read('return window.__large.answered')) > before, 60000), 'app_info was not answered while workspace_get was in flight');
    held();
    assert.ok(await waitFor(() => read('return window.__large.result !== null'), 300000, 500), 'no answer to workspace_get');

    const large = await read('return window.__large');
    assert.equal(large.result.ok, true, large.result.error);
    assert.equal(large.result.projects, view.projects.length);
    assert.equal(large.result.last, view.projects.at(-1).name);
    assert.equal(large.result.hex, createHash('sha256').update(viewText).digest('hex'), 'the data reached the page changed');
    assert.equal(large.wrong, 0);
  });
});

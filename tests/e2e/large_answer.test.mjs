// A service answer just under the answer cap in the real window: a workspace view of 30 MiB. While the call
// is in flight the page's synchronous calls keep being answered; while the answer is handed over to the page
// and taken in, the window keeps answering (a window manager's pings, which its main loop answers, never wait
// behind a long piece of its work); the page gets the service's data byte for byte. The answer, too large for
// a call's reply, waits in the program until the page fetches it, once: fetched again, or under a name the
// program never gave, it is not found.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';

import { helper, sendJson, startAppOn, startHttpsFake, waitFor, workspaceView } from './harness.mjs';

// The most processor time the window's main loop may spend on one piece of work while a ping waits: past
// it the window is frozen by the program's own work, not by a busy machine (a wait for the processor uses
// none). Handing a 30 MiB answer to the page in one piece took 300-500 ms of it.
const BUSY_LIMIT_MS = 150;

describe('a service answer just under the cap', { timeout: 600000 }, () => {
  let folder;
  let service;
  let app;
  const view = workspaceView(30 * 1024 * 1024);
  const viewText = JSON.stringify(view);
  const served = `{"data":${viewText}}`;
  // The large answer's reply, held until the test lets it go, when the next one is to be held.
  let held = null;
  let holdNext = false;

  before(async () => {
    assert.ok(Buffer.byteLength(served) < 32 * 1024 * 1024);
    folder = mkdtempSync(join(tmpdir(), 'trovalex-large-'));
    service = await startHttpsFake((req, res, raw, url) => {
      if (url.pathname === '/api/desktop/v1/espace' && url.searchParams.get('projectId') === 'p-large') {
        const answer = () => {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(served);
        };
        // Held until the test lets it go when the test says so; else it goes at once.
        if (holdNext) {
          holdNext = false;
          held = answer;
          return undefined;
        }
        return answer();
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

  let pinger;
  after(() => pinger?.kill());

  it('keeps app_info answered while it is in flight, the window answering while it is handed over, and arrives whole', async () => {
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
    holdNext = true;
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
    // The window's main loop is pinged from now until the page has the answer.
    pinger = spawn(helper, ['ping-window', 'Trovalex', String(app.pid())], { env: app.env, stdio: ['ignore', 'pipe', 'inherit'] });
    const pings = [];
    let pinging = false;
    createInterface({ input: pinger.stdout }).on('line', (line) => {
      if (!pinging) return;
      const [waited, busy] = line.split(' ').map(Number);
      pings.push({ waited, busy });
    });
    const answered = async () => {
      const before = pings.length;
      pinging = true;
      return waitFor(() => pings.length > before, 60000, 50);
    };
    assert.ok(await answered(), 'the window answered no ping');
    held();
    assert.ok(await waitFor(() => read('return window.__large.result !== null'), 300000, 500), 'no answer to workspace_get');
    pinging = false;
    const longest = pings.reduce((most, p) => (p.busy > most.busy ? p : most), { busy: -1, waited: 0 });
    assert.ok(longest.busy < BUSY_LIMIT_MS,
      `the window did not answer for ${longest.waited} ms while its main loop worked ${longest.busy} ms on the answer`);

    const large = await read('return window.__large');
    assert.equal(large.result.ok, true, large.result.error);
    assert.equal(large.result.projects, view.projects.length);
    assert.equal(large.result.last, view.projects.at(-1).name);
    assert.equal(large.result.hex, createHash('sha256').update(viewText).digest('hex'), 'the data reached the page changed');
    assert.equal(large.wrong, 0);
  });

  it('answers a name that is not waiting as not found', async () => {
    // The page's next large answer: its name, as the page fetched it.
    await app.driver.manage().setTimeouts({ script: 300000 });
    const outcome = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const ipc = window.__TROVALEX_IPC__;
      const fetched = [];
      const original = window.fetch;
      window.fetch = (url, ...rest) => {
        fetched.push(String(url));
        return original(url, ...rest);
      };
      const status = async (url) => {
        const response = await original(url);
        return { status: response.status, text: (await response.text()).slice(0, 40) };
      };
      ipc.invoke('workspace_get', { locale: 'fr', projectId: 'p-large' }).then(
        async (value) => {
          window.fetch = original;
          const name = fetched.find((url) => url.startsWith('/.answer/'));
          done({
            projects: value.projects.length,
            name,
            again: name ? await status(name) : null,
            guessed: await status('/.answer/00112233445566778899aabbccddeeff'),
            bare: await status('/.answer/'),
          });
        },
        (error) => done({ error: String(error) }));
    `);
    assert.equal(outcome.error, undefined, outcome.error);
    assert.equal(outcome.projects, view.projects.length);
    assert.ok(outcome.name, 'the answer was not fetched');
    for (const what of ['again', 'guessed', 'bare']) {
      assert.equal(outcome[what].status, 404, `${what}: ${JSON.stringify(outcome[what])}`);
      assert.doesNotMatch(outcome[what].text, /<!doctype|<html/i, what);
    }
  });
});

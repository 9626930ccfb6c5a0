// A service answer just under the answer cap through the real window, under Xvfb:
//   node bench/large_answer.mjs <program> [<baseline program>] [--runs 3] [--mib 30]
// Each run starts the program against a loopback fake whose workspace view is about 30 MiB of JSON (the
// end-to-end tests' workspaceView) and, while the page's workspace_get is in flight, measures:
// - the call's time, from the page's call to its value;
// - app_info: the longest wait of the page's app_info, asked again and again (both the window's main loop
//   and the page's thread must be free to answer it);
// - window: the longest wait for the window to answer a window manager's ping (_NET_WM_PING, sent by
//   tests/support's helper every 5 ms), which its main loop answers: how long the window froze;
// - page: the longest pause of a 10 ms timer in the page (its own thread);
// - the window process's memory at the start, at its peak (sampled every 50 ms) and 5 s after the answer.
// With a baseline program the runs alternate between the two.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { join } from 'node:path';

import { helper, sendJson, startAppOn, startHttpsFake, waitFor, workspaceView } from '../tests/e2e/harness.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at < 0 ? fallback : args.splice(at, 2)[1];
};
const runs = Number(option('--runs', '3'));
const mib = Number(option('--mib', '30'));
const programs = args;
if (programs.length === 0) throw new Error('usage: node bench/large_answer.mjs <program> [<baseline>] [--runs 3] [--mib 30]');

const served = `{"data":${JSON.stringify(workspaceView(mib * 1024 * 1024))}}`;

const rssOf = (pid) => {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
  } catch {
    return NaN;
  }
};

async function run(program) {
  const folder = mkdtempSync(join(tmpdir(), 'trovalex-bench-large-'));
  const service = await startHttpsFake((req, res, raw, url) => {
    if (url.pathname === '/api/desktop/v1/espace' && url.searchParams.get('projectId') === 'p-large') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(served);
    }
    if (url.pathname === '/api/desktop/v1/espace') {
      return sendJson(res, { data: { projects: [{ id: 'p-0', name: 'Alpha', videos: 0 }], currentId: 'p-0' } });
    }
    return sendJson(res, { data: null });
  }, folder);
  const app = await startAppOn(service, { program });
  let pinger;
  try {
    const read = async (script) => {
      try {
        return await app.driver.executeScript(script);
      } catch {
        return undefined;
      }
    };
    await waitFor(() => read("const el = document.getElementById('app'); return !!el && !el.hidden"), 60000);
    await new Promise((r) => setTimeout(r, 3000));
    pinger = spawn(helper, ['ping-window', 'Trovalex'], { env: app.env, stdio: ['ignore', 'pipe', 'inherit'] });
    const pid = app.pid();
    const start = rssOf(pid);
    let peak = start;
    const sampler = setInterval(() => {
      peak = Math.max(peak, rssOf(pid));
    }, 50);
    await app.driver.executeScript(`
      const ipc = window.__TROVALEX_IPC__;
      const m = (window.__bench = { info: 0, page: 0, took: 0, done: false, error: null });
      let last = performance.now();
      const beat = setInterval(() => {
        const now = performance.now();
        m.page = Math.max(m.page, now - last);
        last = now;
      }, 10);
      (async () => {
        while (!m.done) {
          const t = performance.now();
          await ipc.invoke('app_info');
          m.info = Math.max(m.info, performance.now() - t);
        }
        clearInterval(beat);
      })();
      const t0 = performance.now();
      ipc.invoke('workspace_get', { locale: 'fr', projectId: 'p-large' }).then(
        (value) => { m.took = performance.now() - t0; m.projects = value.projects.length; m.done = true; },
        (error) => { m.error = String(error); m.done = true; });
    `);
    // The window's main loop: each ping's answer that came while the call was in flight.
    let windowWait = 0;
    let pongs = 0;
    let pinging = true;
    createInterface({ input: pinger.stdout }).on('line', (line) => {
      if (!pinging) return;
      windowWait = Math.max(windowWait, Number(line));
      pongs += 1;
    });
    await waitFor(() => read('return window.__bench.done'), 300000, 200);
    pinging = false;
    if (pongs === 0) throw new Error('the window answered no ping');
    const m = await read('return window.__bench');
    await new Promise((r) => setTimeout(r, 5000));
    clearInterval(sampler);
    if (m.error) throw new Error(m.error);
    return { took: m.took, info: m.info, window: windowWait, page: m.page, start, peak, after: rssOf(pid) };
  } finally {
    pinger?.kill();
    await app.stop();
    service.close();
    rmSync(folder, { recursive: true, force: true });
  }
}

const results = programs.map(() => []);
for (let i = 0; i < runs; i++) {
  for (const [p, program] of programs.entries()) results[p].push(await run(program));
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log(`workspace_get of ${(Buffer.byteLength(served) / 1048576).toFixed(1)} MiB, medians of ${runs} runs`);
console.log('program | call | app_info longest wait | window longest freeze | page longest pause | memory start / peak / 5 s after');
for (const [p, program] of programs.entries()) {
  const r = results[p];
  const ms = (key) => `${Math.round(median(r.map((x) => x[key])))} ms`;
  const mb = (key) => `${Math.round(median(r.map((x) => x[key])))}`;
  console.log(`${program} | ${ms('took')} | ${ms('info')} | ${ms('window')} | ${ms('page')} | ${mb('start')} / ${mb('peak')} / ${mb('after')} MB`);
}

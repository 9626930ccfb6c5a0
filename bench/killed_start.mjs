// Start-up after a kill -9, against a normal start in the same run, under Xvfb:
//   node bench/killed_start.mjs <trovalex-desktop of the test build>
// Three states of the data folder, started in turn (interleaved), each in fresh folders:
//   normal  - a library with one finished project;
//   killed  - the same plus a project left "rendering" and the library lock file whose holder was
//             killed with -9 while it held the lock;
//   folder  - the same "rendering" project and the lock folder that an earlier version, killed while it
//             wrote the library, leaves behind.
// Each start is timed from the program's process start (/proc, 10 ms steps) to the page's first paint,
// and to the answer of the first library_list after it (which adds a WebDriver round trip).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The harness reads the program's path when it is loaded: set it first.
if (process.argv[2]) process.env.TROVALEX_BINARY = process.argv[2];
const { binary, startApp } = await import('../tests/e2e/harness.mjs');
console.log(`program: ${binary}`);

const runs = 5;
const finished = { id: 'done-1', status: 'done', updatedAt: '2026-01-01T00:00:00.000Z', clips: [] };
const cut = { id: 'cut-1', status: 'rendering', updatedAt: '2026-01-02T00:00:00.000Z', clips: [{ index: 1, status: 'rendering' }] };

async function prepare(kind) {
  const home = mkdtempSync(join(tmpdir(), 'trovalex-bench-'));
  const dataDir = join(home, 'data', 'com.trovalex.desktop');
  mkdirSync(dataDir, { recursive: true });
  const projects = kind === 'normal' ? [finished] : [finished, cut];
  writeFileSync(join(dataDir, 'library.json'), JSON.stringify({ schemaVersion: 1, projects }, null, 2));
  const lock = join(dataDir, 'library.json.lock');
  if (kind === 'folder') mkdirSync(lock);
  if (kind === 'killed') {
    const holder = spawn('flock', ['--exclusive', '--no-fork', lock, 'sh', '-c', 'echo locked; exec sleep 600'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    await new Promise((resolve) => holder.stdout.once('data', resolve));
    holder.kill('SIGKILL');
    await new Promise((resolve) => holder.once('close', resolve));
  }
  return home;
}

// When the process started, in milliseconds since 1970: its age (the kernel counts in ticks of 10 ms since
// boot) taken from now.
function processStartMs(pid) {
  const now = Date.now();
  const uptimeMs = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return now - (uptimeMs - Number(fields[19]) * 10);
}

async function timeStart(kind) {
  const home = await prepare(kind);
  const app = await startApp({ home });
  try {
    const asked = processStartMs(app.pid());
    const paint = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const read = () => {
        const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-paint' || e.name === 'first-contentful-paint');
        if (p) done(performance.timeOrigin + p.startTime); else requestAnimationFrame(read);
      };
      read();`);
    const list = await app.call('library_list');
    const listed = Date.now();
    if (!list.ok) throw new Error(`library_list: ${list.error}`);
    const status = list.value.find((e) => e.id === 'cut-1')?.status ?? '-';
    return { paint: Math.round(paint - asked), listed: listed - asked, status };
  } finally {
    await app.stop();
  }
}

const kinds = ['normal', 'killed', 'folder'];
const results = Object.fromEntries(kinds.map((k) => [k, []]));
for (let i = 0; i < runs; i++) {
  for (const kind of kinds) results[kind].push(await timeStart(kind));
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const base = median(results.normal.map((r) => r.listed));
for (const kind of kinds) {
  const paint = median(results[kind].map((r) => r.paint));
  const listed = median(results[kind].map((r) => r.listed));
  const statuses = [...new Set(results[kind].map((r) => r.status))].join(', ');
  console.log(
    `start ${kind.padEnd(6)}: first paint ${paint} ms, library listed ${listed} ms ` +
      `(${(listed / base).toFixed(2)}x normal, ${listed - base >= 0 ? '+' : ''}${listed - base} ms); ` +
      `interrupted entry: ${statuses}; median of ${runs}`,
  );
}

// Start-up and the page's command round trip of the real program, under Xvfb:
//   node bench/startup.mjs <program> [--runs 5] [--baseline <other program>]
// Times run from the program's own process start (read from /proc, so neither the driver's start nor its
// port polling counts) to the page's first paint, and to the moment the program's automation session is
// ready. Baseline: WebKitGTK's MiniBrowser (or --baseline), started the same way in turn with the program,
// to its session being ready: the ratio tells what the program adds to a bare web view's start.
// The round trip of app_info through the page is timed against a message the page posts to itself, the two
// interleaved in one loop.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { startApp } from '../tests/e2e/harness.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at < 0 ? fallback : args.splice(at, 2)[1];
};
const runs = Number(option('--runs', '5'));
const baseline = option('--baseline', '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser');
const [program] = args;
if (!program) throw new Error('usage: node bench/startup.mjs <program> [--runs 5] [--baseline <program>]');

const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
const BOOT_MS = Number(/^btime (\d+)/m.exec(readFileSync('/proc/stat', 'utf8'))[1]) * 1000;

// When the process started, in wall-clock milliseconds (to a clock tick).
function startedAt(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return BOOT_MS + (Number(fields[19]) / TICK) * 1000;
}

const FIRST_PAINT = `
  const done = arguments[arguments.length - 1];
  const read = () => {
    const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-paint' || e.name === 'first-contentful-paint');
    if (p) done(performance.timeOrigin + p.startTime); else requestAnimationFrame(read);
  };
  read();`;

const ROUND_TRIPS = `
  const done = arguments[arguments.length - 1];
  (async () => {
    const echo = () => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(1);
    });
    for (let i = 0; i < 20; i++) { await window.trovalex.appInfo(); await echo(); }
    const n = 500;
    let host = 0, page = 0;
    for (let i = 0; i < n; i++) {
      let t0 = performance.now();
      await window.trovalex.appInfo();
      host += performance.now() - t0;
      t0 = performance.now();
      await echo();
      page += performance.now() - t0;
    }
    done({ host: host / n, page: page / n });
  })();`;

async function start(binary, { page, args = [] }) {
  const app = await startApp({ program: binary, args });
  try {
    const ready = Date.now();
    const pid = app.pid();
    if (!pid) throw new Error(`no process of ${binary}`);
    const began = startedAt(pid);
    const result = { ready: ready - began };
    if (page) {
      result.paint = (await app.driver.executeAsyncScript(FIRST_PAINT)) - began;
      if (page === 'trips') result.trips = await app.driver.executeAsyncScript(ROUND_TRIPS);
    }
    return result;
  } finally {
    await app.stop();
  }
}

const mine = [];
const base = [];
for (let i = 0; i < runs; i++) {
  // Interleaved, the order turned each run.
  const pair = [
    async () => mine.push(await start(program, { page: i === runs - 1 ? 'trips' : 'paint' })),
    async () => base.push(await start(baseline, { page: null, args: baseline.endsWith('MiniBrowser') ? ['--automation'] : [] })),
  ];
  if (i % 2) pair.reverse();
  for (const step of pair) await step();
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const spread = (list) => `median ${median(list).toFixed(0)} ms (min ${Math.min(...list).toFixed(0)}, max ${Math.max(...list).toFixed(0)})`;
console.log(`over ${runs} runs each, from the process start:`);
console.log(`  program first paint: ${spread(mine.map((r) => r.paint))}`);
console.log(`  program session ready: ${spread(mine.map((r) => r.ready))}`);
console.log(`  baseline (${baseline.split('/').pop()}) session ready: ${spread(base.map((r) => r.ready))}`);
console.log(`  ratio program / baseline, session ready: ${(median(mine.map((r) => r.ready)) / median(base.map((r) => r.ready))).toFixed(2)}`);
const trips = mine.at(-1).trips;
console.log(
  `app_info round trip through the page ${trips.host.toFixed(3)} ms; baseline, a message the page posts to itself ` +
    `${trips.page.toFixed(3)} ms; ratio ${(trips.host / trips.page).toFixed(1)}`,
);

// My videos at scale, in the real program under Xvfb: libraries of 10, 100 and 1,000 projects (three clips
// each, with their files and pictures), each opened in a fresh program. For each: the first draw (from the
// page's switch to My videos to the first frame with a clip card drawn), the main thread's longest block
// (the largest gap of a heartbeat timer, from the switch to 2 s after the draw), then, with the heartbeat
// stopped, the web processes' CPU use over 5 s of idle and their memory and threads at its end.
//   node bench/library.mjs <program> [<baseline program>] [--sizes 10,100,1000] [--runs 1]
// With a baseline program (the same program built from other page code), each size runs both programs in
// turn, interleaved, and reports the ratio of each figure to the baseline's.
import { execFileSync } from 'node:child_process';
import { linkSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeLibrary } from '../tests/fixtures/library/make_library.mjs';
import { startApp, waitFor, webProcesses } from '../tests/e2e/harness.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  if (at < 0) return fallback;
  const [value] = args.splice(at, 2).slice(1);
  return value;
};
const sizes = option('--sizes', '10,100,1000').split(',').map(Number);
const runs = Number(option('--runs', '1'));
const [program, baseline] = args;
if (!program) throw new Error('usage: node bench/library.mjs <program> [<baseline program>]');

const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
const IDLE_MS = 5000;

// One clip file and one picture at the size of a full frame (as clips had them), linked under every clip's
// name so that each card has its own addresses.
function prepareLibrary(count) {
  return ({ dataDir, home }) => {
    const clipFile = join(home, 'clip.mp4');
    const picture = join(home, 'picture.jpg');
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=duration=4:size=720x1280:rate=30',
      '-f', 'lavfi', '-i', 'sine=duration=4', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', clipFile]);
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1080x1920', '-frames:v', '1', '-q:v', '3', picture]);
    const projects = makeLibrary(count, { root: join(dataDir, 'projects') });
    for (const entry of projects) {
      mkdirSync(join(dataDir, 'projects', entry.id, 'media'), { recursive: true });
      for (const clip of entry.clips) {
        linkSync(clipFile, clip.output);
        linkSync(picture, clip.thumbnail);
      }
    }
    writeFileSync(join(dataDir, 'library.json'), JSON.stringify({ schemaVersion: 1, projects }));
  };
}

const sum = (list, key) => list.reduce((total, p) => total + p[key], 0);

async function measure(binary, count) {
  const app = await startApp({ program: binary, token: 'bench-token', env: { LANGUAGE: 'fr' }, prepare: prepareLibrary(count) });
  try {
    await app.driver.manage().setTimeouts({ script: 300000 });
    const js = (script, ...rest) => app.driver.executeScript(script, ...rest);
    if (!(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 30000))) {
      throw new Error('the application did not open');
    }
    await new Promise((r) => setTimeout(r, 2000));
    const pid = app.pid();
    const before = webProcesses(pid);
    const draw = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const beat = { max: 0, last: performance.now() };
      window.__beat = beat;
      const tick = () => {
        const now = performance.now();
        beat.max = Math.max(beat.max, now - beat.last);
        beat.last = now;
        beat.timer = setTimeout(tick, 10);
      };
      tick();
      const t0 = performance.now();
      location.hash = '#videos';
      const check = () => {
        if (document.querySelector('#groups .cards-card .cards-card-foot')) {
          requestAnimationFrame(() => done({ firstDraw: performance.now() - t0, cards: document.querySelectorAll('#groups .cards-card').length }));
        } else if (performance.now() - t0 > 240000) done({ firstDraw: null, cards: 0 });
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);`);
    await new Promise((r) => setTimeout(r, 2000));
    // Without its heartbeat the page was loaded again: the program's watchdog found it frozen.
    const longest = await js('if (!window.__beat) return null; clearTimeout(window.__beat.timer); return window.__beat.max');
    const idleStart = webProcesses(pid);
    await new Promise((r) => setTimeout(r, IDLE_MS));
    const after = webProcesses(pid);
    const videos = await js("return document.querySelectorAll('#view-videos video').length");
    return {
      reloaded: longest === null,
      firstDraw: draw.firstDraw,
      longest,
      cards: draw.cards,
      videos,
      rssBefore: sum(before, 'rssKb') / 1024,
      rss: sum(after, 'rssKb') / 1024,
      threads: sum(after, 'threads'),
      cpu: ((sum(after, 'ticks') - sum(idleStart, 'ticks')) / TICK / (IDLE_MS / 1000)) * 100,
    };
  } finally {
    await app.stop();
  }
}

const shown = (value) => (value === null || value === undefined || Number.isNaN(value) ? 'n/a' : value.toFixed(0));
const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const FIGURES = [
  ['firstDraw', 'first draw', 'ms'],
  ['longest', 'longest block', 'ms'],
  ['rss', 'web memory', 'MB'],
  ['threads', 'web threads', ''],
  ['cpu', 'idle CPU', '%'],
];

const programs = baseline ? [['baseline', baseline], ['program', program]] : [['program', program]];
for (const count of sizes) {
  const results = Object.fromEntries(programs.map(([name]) => [name, []]));
  for (let run = 0; run < runs; run += 1) {
    // Interleaved, the order turned each run.
    const order = run % 2 === 0 ? programs : [...programs].reverse();
    for (const [name, binary] of order) results[name].push(await measure(binary, count));
  }
  console.log(`\n${count} projects (${count * 3} clips), ${runs} run(s) each, medians:`);
  for (const [name] of programs) {
    const r = results[name];
    const startRss = median(r.map((x) => x.rssBefore));
    console.log(
      `  ${name.padEnd(8)} ` +
        FIGURES.map(([key, label, unit]) => `${label} ${shown(median(r.map((x) => x[key])))} ${unit}`.trim()).join(', ') +
        ` (memory at start ${startRss.toFixed(0)} MB; ${r[0].cards} cards, ${r[0].videos} video elements` +
        `${r.some((x) => x.reloaded) ? '; the page froze and was reloaded by the watchdog' : ''})`,
    );
  }
  if (baseline) {
    const ratio = (key) => {
      const base = median(results.baseline.map((x) => x[key]));
      const mine = median(results.program.map((x) => x[key]));
      return base && mine !== null && mine !== undefined ? (mine / base).toFixed(2) : 'n/a';
    };
    console.log(`  ratio program / baseline: ${FIGURES.map(([key, label]) => `${label} ${ratio(key)}`).join(', ')}`);
  }
}

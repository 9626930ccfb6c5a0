// The clip editor opened and closed ten times in the real program under Xvfb: after each close, the web
// processes' memory and threads, sampled twice: 3 s after the close, and once the page has settled (15 s
// after the close: the JavaScript heap may collect what the editor left only some 10 s after it goes). A clip
// is made once by the real pipeline; each program then starts with a copy of that library. The figures of
// the last cycle are given against the first (a closed editor should give back what it took: within 10 %).
// With --probe the page also counts, after each close, what the editor could leave behind: workers not
// terminated (and made in all), audio contexts not closed (and made), media elements, canvases, intervals,
// listeners on window and document, object addresses not revoked. With --play the first cycle adds a word to
// the clip (the French interface's "Ajouter le mot"), so that its captions are drawn from then on, and each
// cycle plays the clip for two seconds from the editor's play button, then pauses it (the audio graph and the
// subtitle workers run).
//   node bench/editor.mjs <program> [<baseline program>] [--cycles 10] [--runs 3] [--probe] [--play]
// With a baseline program, the two run in turn (baseline first in odd runs, second in even runs), and the
// medians over the runs of each are compared.
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { makeClip, makeVideo, startApp, waitFor, webProcesses } from '../tests/e2e/harness.mjs';
import { copyInto, keepHome } from './home_template.mjs';

const args = process.argv.slice(2);
const at = args.indexOf('--cycles');
const cycles = at >= 0 ? Number(args.splice(at, 2)[1]) : 10;
const runsAt = args.indexOf('--runs');
const runs = runsAt >= 0 ? Number(args.splice(runsAt, 2)[1]) : 3;
const probeAt = args.indexOf('--probe');
const probe = probeAt >= 0 && Boolean(args.splice(probeAt, 1));
const playAt = args.indexOf('--play');
const play = playAt >= 0 && Boolean(args.splice(playAt, 1));
const [program, baseline] = args;
if (!program) throw new Error('usage: node bench/editor.mjs <program> [<baseline program>]');
const SETTLE_MS = 3000;
const SETTLED_MS = 15000;

// Counters the page keeps from the moment it is installed (before the first open): live workers, open audio
// contexts, object addresses, intervals and the listeners on window and document.
const PROBE = `
  if (window.__leakProbe) return;
  const p = { workers: 0, workersMade: 0, contexts: 0, contextsMade: 0, urls: 0, intervals: new Set(), listeners: new Set() };
  window.__leakProbe = p;
  const W = window.Worker;
  window.Worker = function (...a) {
    const w = new W(...a);
    p.workers += 1;
    p.workersMade += 1;
    const end = w.terminate.bind(w);
    let ended = false;
    w.terminate = () => { if (!ended) { ended = true; p.workers -= 1; } end(); };
    return w;
  };
  window.Worker.prototype = W.prototype;
  for (const name of ['AudioContext', 'webkitAudioContext']) {
    const C = window[name];
    if (typeof C !== 'function') continue;
    window[name] = function (...a) {
      const c = new C(...a);
      p.contexts += 1;
      p.contextsMade += 1;
      const close = c.close.bind(c);
      let closed = false;
      c.close = () => { if (!closed) { closed = true; p.contexts -= 1; } return close(); };
      return c;
    };
    window[name].prototype = C.prototype;
  }
  const mk = URL.createObjectURL.bind(URL);
  const rv = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (o) => { p.urls += 1; return mk(o); };
  URL.revokeObjectURL = (u) => { p.urls -= 1; return rv(u); };
  const si = window.setInterval.bind(window);
  const ci = window.clearInterval.bind(window);
  window.setInterval = (...a) => { const id = si(...a); p.intervals.add(id); return id; };
  window.clearInterval = (id) => { p.intervals.delete(id); return ci(id); };
  const add = EventTarget.prototype.addEventListener;
  const remove = EventTarget.prototype.removeEventListener;
  const mine = (t) => t === window || t === document;
  const capture = (o) => Boolean(o === true || (o && o.capture));
  const same = (l, t, type, fn, o) => l.t === t && l.type === type && l.fn === fn && l.c === capture(o);
  EventTarget.prototype.addEventListener = function (type, fn, o) {
    if (mine(this) && fn && ![...p.listeners].some((l) => same(l, this, type, fn, o))) {
      p.listeners.add({ t: this, type, fn, c: capture(o) });
    }
    return add.call(this, type, fn, o);
  };
  EventTarget.prototype.removeEventListener = function (type, fn, o) {
    if (mine(this)) for (const l of p.listeners) if (same(l, this, type, fn, o)) p.listeners.delete(l);
    return remove.call(this, type, fn, o);
  };
`;
const PROBE_READ = `
  const p = window.__leakProbe;
  return {
    workers: p.workers,
    workersMade: p.workersMade,
    contexts: p.contexts,
    contextsMade: p.contextsMade,
    urls: p.urls,
    intervals: p.intervals.size,
    listeners: p.listeners.size,
    kinds: [...p.listeners].map((l) => (l.t === window ? 'w:' : 'd:') + l.type).sort().join(' '),
    media: document.querySelectorAll('video, audio').length,
    canvases: document.querySelectorAll('canvas').length,
  };
`;

// A library with one finished clip, kept in a folder of its own with the home it was made in.
async function makeTemplate() {
  const app = await startApp({ program, token: 'bench-token', env: { LANGUAGE: 'fr' } });
  try {
    const source = join(app.home, 'entretien.mp4');
    makeVideo(source, 60);
    const made = await makeClip(app, source);
    const kept = keepHome(app, source, 'trovalex-bench-editor-');
    return { ...kept, ...made };
  } finally {
    await app.stop();
  }
}

async function cyclesOf(binary, template) {
  const app = await startApp({ program: binary, token: 'bench-token', env: { LANGUAGE: 'fr' }, prepare: ({ home }) => copyInto(template, home) });
  try {
    const js = (script, ...rest) => app.driver.executeScript(script, ...rest);
    if (!(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 30000))) {
      throw new Error('the application did not open');
    }
    await js("location.hash = '#videos'");
    if (probe) await js(PROBE);
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const pid = app.pid();
    const sample = () => {
      const list = webProcesses(pid);
      return { rssMb: list.reduce((s, p) => s + p.rssKb, 0) / 1024, threads: list.reduce((s, p) => s + p.threads, 0) };
    };
    const early = sample();
    await new Promise((r) => setTimeout(r, SETTLED_MS - SETTLE_MS));
    const settled = sample();
    const rows = [{ cycle: 0, ...early, settledMb: settled.rssMb, settledThreads: settled.threads, ...(probe ? { probe: await js(PROBE_READ) } : {}) }];
    for (let cycle = 1; cycle <= cycles; cycle += 1) {
      await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(template.projectId)}/${template.clip.index}`);
      const ready = await waitFor(
        () => js("return [...document.querySelectorAll('#edit-app video')].some((v) => v.readyState >= 2)"),
        180000,
        200,
      );
      if (!ready) throw new Error(`cycle ${cycle}: the editor's player did not load`);
      await new Promise((r) => setTimeout(r, 1000));
      if (play) {
        // Played for two seconds from the page's own button (the audio graph and the subtitle workers start).
        const state = () => js("const el = document.querySelector('.live-stage'); return el ? el.getAttribute('data-state') : null");
        const press = () => js("document.querySelector('#edit-app .ed-play').click()");
        // The live player comes once the clip's preview is made (at the first open, by the pipeline).
        const live = "return !!document.querySelector('#edit-app .live-preview .live-canvas') && !!document.querySelector('#edit-app .ed-play')";
        if (!(await waitFor(() => js(live), 180000, 200))) throw new Error(`cycle ${cycle}: no live player`);
        if (cycle === 1) {
          // A word added to the clip's words: from then on its draft has captions, drawn by the subtitle workers.
          await js(`document.querySelector('[data-tab="words"]').click();`);
          if (!(await waitFor(() => js("return !!document.querySelector('#edit-app input[type=text]')"), 20000))) throw new Error('no word field');
          await js(`const el = document.querySelector('#edit-app input[type=text]');
            el.focus();
            Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, 'Bonjour');
            el.dispatchEvent(new Event('input', { bubbles: true }));
            el.blur();
            [...document.querySelectorAll('#edit-app button')].find((b) => b.textContent.includes('Ajouter le mot')).click();`);
        }
        const captions = "return !!document.querySelector('.live-subtitles canvas.subtitle-captions')";
        if (!(await waitFor(() => js(captions), 90000, 250))) throw new Error(`cycle ${cycle}: no caption layer`);
        await press();
        if (!(await waitFor(async () => (await state()) === 'playing', 20000, 100))) throw new Error(`cycle ${cycle}: the player did not start`);
        await new Promise((r) => setTimeout(r, 2000));
        await press();
        if (!(await waitFor(async () => (await state()) === 'paused', 20000, 100))) throw new Error(`cycle ${cycle}: the player did not pause`);
      }
      await js("location.hash = '#videos'");
      await waitFor(() => js("return document.querySelectorAll('#edit-app video').length === 0"), 20000);
      await new Promise((r) => setTimeout(r, SETTLE_MS));
      const after = sample();
      await new Promise((r) => setTimeout(r, SETTLED_MS - SETTLE_MS));
      const later = sample();
      rows.push({ cycle, ...after, settledMb: later.rssMb, settledThreads: later.threads, ...(probe ? { probe: await js(PROBE_READ) } : {}) });
    }
    return rows;
  } finally {
    await app.stop();
  }
}

const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// The medians over the runs of each cycle's figures, and of the last / first ratios.
function summary(name, results) {
  const rowsAt = (cycle) => results.map((rows) => rows[cycle]);
  const fig = (cycle, key) => median(rowsAt(cycle).map((r) => r[key]));
  const ratio = (key) => median(results.map((rows) => rows.at(-1)[key] / rows[1][key]));
  console.log(`\n${name}: web processes after each close, medians of ${results.length} run(s) (cycle 0: My videos before the first open)`);
  console.log('  cycle | 3 s after: memory, threads | 15 s after: memory, threads');
  for (let cycle = 0; cycle <= cycles; cycle += 1) {
    const probeText = rowsAt(cycle)[0].probe ? `  ${JSON.stringify(rowsAt(cycle).at(-1).probe)}` : '';
    console.log(
      `  ${String(cycle).padStart(5)} | ${fig(cycle, 'rssMb').toFixed(0).padStart(5)} MB, ${String(fig(cycle, 'threads')).padStart(3)}` +
        `          | ${fig(cycle, 'settledMb').toFixed(0).padStart(5)} MB, ${String(fig(cycle, 'settledThreads')).padStart(3)}${probeText}`,
    );
  }
  const out = { early: ratio('rssMb'), earlyThreads: ratio('threads'), settled: ratio('settledMb'), settledThreads: ratio('settledThreads') };
  console.log(
    `  last / first cycle: 3 s after: memory ${out.early.toFixed(2)}, threads ${out.earlyThreads.toFixed(2)};` +
      ` 15 s after: memory ${out.settled.toFixed(2)}, threads ${out.settledThreads.toFixed(2)}`,
  );
  out.last = fig(cycles, 'rssMb');
  out.lastSettled = fig(cycles, 'settledMb');
  return out;
}

const template = await makeTemplate();
try {
  const programs = baseline ? [['baseline', baseline], ['program', program]] : [['program', program]];
  const results = Object.fromEntries(programs.map(([name]) => [name, []]));
  for (let run = 0; run < runs; run += 1) {
    const order = run % 2 ? [...programs].reverse() : programs;
    for (const [name, binary] of order) {
      const rows = await cyclesOf(binary, template);
      results[name].push(rows);
      console.log(`run ${run + 1} ${name}: ` + rows.map((r) => `${r.rssMb.toFixed(0)}/${r.settledMb.toFixed(0)}`).join(' ') + ' MB (3 s/15 s)');
    }
  }
  const figures = Object.fromEntries(programs.map(([name]) => [name, summary(name, results[name])]));
  if (baseline) {
    const [b, p] = [figures.baseline, figures.program];
    console.log(
      `\nprogram / baseline, last cycle: memory 3 s after ${(p.last / b.last).toFixed(2)}, 15 s after ${(p.lastSettled / b.lastSettled).toFixed(2)};` +
        ` last / first ratios 3 s after ${p.early.toFixed(2)} against ${b.early.toFixed(2)}, 15 s after ${p.settled.toFixed(2)} against ${b.settled.toFixed(2)}`,
    );
  }
} finally {
  rmSync(template.folder, { recursive: true, force: true });
}

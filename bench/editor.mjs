// The clip editor opened and closed ten times in the real program under Xvfb: after each close, the web
// processes' memory and threads. A clip is made once by the real pipeline; each program then starts with a
// copy of that library. The figures of the last cycle are given against the first (a closed editor should
// give back what it took: within 10 %).
//   node bench/editor.mjs <program> [<baseline program>] [--cycles 10]
// With a baseline program, both run in the same session one after the other and their ratios are compared.
import { cpSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeClip, makeVideo, startApp, waitFor, webProcesses } from '../tests/e2e/harness.mjs';

const args = process.argv.slice(2);
const at = args.indexOf('--cycles');
const cycles = at >= 0 ? Number(args.splice(at, 2)[1]) : 10;
const [program, baseline] = args;
if (!program) throw new Error('usage: node bench/editor.mjs <program> [<baseline program>]');
const SETTLE_MS = 3000;

// A library with one finished clip, kept in a folder of its own with the home it was made in.
async function makeTemplate() {
  const app = await startApp({ program, token: 'bench-token', env: { LANGUAGE: 'fr' } });
  try {
    const source = join(app.home, 'entretien.mp4');
    makeVideo(source, 60);
    const made = await makeClip(app, source);
    const folder = mkdtempSync(join(tmpdir(), 'trovalex-bench-editor-'));
    cpSync(join(app.home, 'data'), join(folder, 'data'), { recursive: true });
    cpSync(source, join(folder, 'entretien.mp4'));
    return { folder, home: app.home, ...made };
  } finally {
    await app.stop();
  }
}

// Copies the template into a new home, its paths moved to that home.
function copyInto(template, home) {
  cpSync(join(template.folder, 'data'), join(home, 'data'), { recursive: true });
  cpSync(join(template.folder, 'entretien.mp4'), join(home, 'entretien.mp4'));
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (name.endsWith('.json')) writeFileSync(path, readFileSync(path, 'utf8').split(template.home).join(home));
    }
  };
  walk(join(home, 'data'));
}

async function cyclesOf(binary, template) {
  const app = await startApp({ program: binary, token: 'bench-token', env: { LANGUAGE: 'fr' }, prepare: ({ home }) => copyInto(template, home) });
  try {
    const js = (script, ...rest) => app.driver.executeScript(script, ...rest);
    if (!(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 30000))) {
      throw new Error('the application did not open');
    }
    await js("location.hash = '#videos'");
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const pid = app.pid();
    const sample = () => {
      const list = webProcesses(pid);
      return { rssMb: list.reduce((s, p) => s + p.rssKb, 0) / 1024, threads: list.reduce((s, p) => s + p.threads, 0) };
    };
    const rows = [{ cycle: 0, ...sample() }];
    for (let cycle = 1; cycle <= cycles; cycle += 1) {
      await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(template.projectId)}/${template.clip.index}`);
      const ready = await waitFor(
        () => js("return [...document.querySelectorAll('#edit-app video')].some((v) => v.readyState >= 2)"),
        180000,
        200,
      );
      if (!ready) throw new Error(`cycle ${cycle}: the editor's player did not load`);
      await new Promise((r) => setTimeout(r, 1000));
      await js("location.hash = '#videos'");
      await waitFor(() => js("return document.querySelectorAll('#edit-app video').length === 0"), 20000);
      await new Promise((r) => setTimeout(r, SETTLE_MS));
      rows.push({ cycle, ...sample() });
    }
    return rows;
  } finally {
    await app.stop();
  }
}

const template = await makeTemplate();
try {
  const programs = baseline ? [['baseline', baseline], ['program', program]] : [['program', program]];
  for (const [name, binary] of programs) {
    const rows = await cyclesOf(binary, template);
    const first = rows[1];
    const last = rows.at(-1);
    console.log(`\n${name}: web processes after each close (cycle 0: My videos before the first open)`);
    for (const row of rows) console.log(`  cycle ${String(row.cycle).padStart(2)}: ${row.rssMb.toFixed(0)} MB, ${row.threads} threads`);
    console.log(
      `  last / first cycle: memory ${(last.rssMb / first.rssMb).toFixed(2)}, threads ${(last.threads / first.threads).toFixed(2)}` +
        ` (growth ${(last.rssMb - first.rssMb).toFixed(0)} MB, ${last.threads - first.threads} threads over ${cycles - 1} cycles)`,
    );
  }
} finally {
  rmSync(template.folder, { recursive: true, force: true });
}

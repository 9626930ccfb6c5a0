// The editor's first Play beside a clip job rendering, side by side with a plain video of the same file, in
// the real program under Xvfb. A clip is made once by the real pipeline and the editor opened once so that
// its preview is made; each program then starts with a copy of that library and a clip job rendering clips
// of a longer video (a new one starts whenever it ends). Each run opens the editor, presses Play in the
// window as soon as the picture shows and times the press until the stage's video has run 0.1 s; it is
// paired with a press on a button that makes and plays a plain <video> of the file the stage plays, timed
// the same way, the two taken in turn (ours first in even runs). Also given: how long the stage's video
// stood ready (a picture, no seek under way) without being played, which is the player's own wait.
//   node bench/first_play.mjs <program> [<baseline program>] [--runs 10] [--busy 0]
// --busy adds that many busy processes beside the job. With a baseline program, the two start in turn, each
// for all its runs.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { makeClip, makeVideo, startApp, waitFor } from '../tests/e2e/harness.mjs';
import { editorPage, heldBeforePlay } from '../tests/e2e/editor_page.mjs';
import { copyInto, keepHome } from './home_template.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args.splice(at, 2)[1]) : fallback;
};
const runs = option('--runs', 10);
const busy = option('--busy', 0);
const [program, baseline] = args;
if (!program) throw new Error('usage: node bench/first_play.mjs <program> [<baseline program>] [--runs 10] [--busy 0]');

const showing = (js) =>
  js(`const stage = document.querySelector('#edit-app .live-stage[data-compositor]');
      return Boolean(stage && [...stage.querySelectorAll('video')].some((v) => v.readyState >= 2));`);

// A library with one finished clip whose preview is made, kept in a folder of its own with the home it was
// made in, and the longer video the jobs beside the runs cut.
async function makeTemplate() {
  const app = await startApp({ program, token: 'bench-token', env: { LANGUAGE: 'fr' } });
  const { js } = editorPage(() => app);
  try {
    const source = join(app.home, 'entretien.mp4');
    makeVideo(source, 60);
    const made = await makeClip(app, source);
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(made.projectId)}/${made.clip.index}`);
    if (!(await waitFor(() => showing(js), 300000, 200))) throw new Error('the editor did not make its preview');
    await js("location.hash = '#videos'");
    const kept = keepHome(app, source, 'trovalex-bench-play-');
    const long = join(kept.folder, 'long.mp4');
    execFileSync('ffmpeg', [
      '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', 'testsrc=duration=300:size=1280x720:rate=30',
      '-f', 'lavfi', '-i', 'sine=frequency=330:duration=300',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', long,
    ]);
    return { ...kept, long, ...made };
  } finally {
    await app.stop();
  }
}

async function runsOf(binary, template) {
  const app = await startApp({ program: binary, token: 'bench-token', env: { LANGUAGE: 'fr' }, prepare: ({ home }) => copyInto(template, home) });
  const { js, plainPlay, firstPlay } = editorPage(() => app);
  const spin = 'const end = Date.now() + 3600000; while (Date.now() < end) {}';
  const busyOnes = Array.from({ length: busy }, () => spawn(process.execPath, ['-e', spin], { stdio: 'ignore' }));
  try {
    if (!(await waitFor(() => js("const el = document.getElementById('app'); return !!el && !el.hidden"), 30000))) {
      throw new Error('the application did not open');
    }
    // The file the stage plays.
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(template.projectId)}/${template.clip.index}`);
    if (!(await waitFor(() => showing(js), 120000, 200))) throw new Error('the editor showed no preview');
    const file = await js("return document.querySelector('#edit-app .live-stage video').src");
    await js("location.hash = '#videos'");
    // A clip job renders throughout.
    await app.collect('job:message');
    const exits = async () => (await app.collected('job:message')).filter((m) => m && m.type === 'exit').length;
    let jobs = 0;
    const rendering = async () => {
      if ((await exits()) < jobs) return true;
      const started = await app.call('job_start', { request: { sourcePath: template.long, clips: 5, clipLength: 30 } });
      if (!started.ok) throw new Error(`job_start: ${started.error}`);
      jobs += 1;
      return false;
    };
    await rendering();
    await new Promise((r) => setTimeout(r, 5000));

    const rows = [];
    for (let run = 0; run < runs; run += 1) {
      const steady = await rendering();
      const plainFirst = run % 2 === 1;
      const row = { run, steady };
      if (plainFirst) row.plain = await plainPlay(file);
      const ours = await firstPlay(template.projectId, template.clip.index);
      row.ours = ours.ms;
      row.held = heldBeforePlay(ours);
      await js("location.hash = '#videos'");
      await waitFor(() => js("return document.querySelectorAll('#edit-app video').length === 0"), 20000);
      if (!plainFirst) row.plain = await plainPlay(file);
      row.rendered = (await exits()) < jobs;
      rows.push(row);
      const ms = (v) => (v === Infinity ? 'not begun in 60 s' : `${Math.round(v)} ms`);
      console.log(
        `  run ${run + 1}: ours ${ms(row.ours)} (its video held ${Math.round(row.held ?? NaN)} ms), plain ${ms(row.plain)}` +
          `${row.steady && row.rendered ? '' : ' (a job ended or started meanwhile)'}`,
      );
      await new Promise((r) => setTimeout(r, 1000));
    }
    return rows;
  } finally {
    for (const child of busyOnes) child.kill('SIGKILL');
    await app.stop();
  }
}

const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function summary(name, rows) {
  const text = (v) => (v === Infinity ? 'not begun' : `${(v / 1000).toFixed(2)} s`);
  const of = (key) => rows.map((r) => r[key]);
  const ratios = rows.filter((r) => r.plain < Infinity).map((r) => r.ours / r.plain);
  console.log(`\n${name}: press to play over ${rows.length} runs beside a clip job rendering${busy ? ` and ${busy} busy processes` : ''}`);
  console.log(`  ours:  median ${text(median(of('ours')))}, worst ${text(Math.max(...of('ours')))}, not begun ${of('ours').filter((v) => v === Infinity).length}`);
  console.log(`  plain: median ${text(median(of('plain')))}, worst ${text(Math.max(...of('plain')))}, not begun ${of('plain').filter((v) => v === Infinity).length}`);
  console.log(`  ours / plain of each run: median ${median(ratios).toFixed(2)}, worst ${Math.max(...ratios).toFixed(2)}`);
  console.log(`  the stage's video held ready and unplayed: median ${Math.round(median(of('held').map((v) => v ?? 0)))} ms, worst ${Math.round(Math.max(...of('held').map((v) => v ?? 0)))} ms`);
}

console.log(`load before the runs: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
const template = await makeTemplate();
try {
  const programs = baseline ? [['baseline', baseline], ['program', program]] : [['program', program]];
  for (const [name, binary] of programs) {
    console.log(`${name}: ${binary}`);
    const rows = await runsOf(binary, template);
    summary(name, rows);
    console.log(`load after: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
  }
} finally {
  rmSync(template.folder, { recursive: true, force: true });
}

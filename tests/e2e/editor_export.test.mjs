// What the editor shows is what the clip file holds. A clip made by the real pipeline is edited in the real
// window (a caption style and an added word, a title, the framing moved to the left), its live preview is
// photographed while paused at several times, and the clip exported on leaving the editor is compared,
// frame by frame at the same times, with those pictures: ffmpeg's SSIM over the whole frame, and the rows
// where the text (white) lies. Then titles and captions in Arabic, Hebrew, CJK, Devanagari, emoji and mixed
// with Latin, compared by their ink: the text's pixels of each exported frame against the preview's.
// Screenshots go to $TROVALEX_SCREENSHOTS (or build-test/screenshots).
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';

import { makeClip, root, screenshot, startApp, waitFor } from './harness.mjs';
import { editorPage } from './editor_page.mjs';

const round3 = (x) => Math.round(x * 1000) / 1000;
const W = 180;
const H = 320;
// Lowest SSIM (ffmpeg's "All", 0–1) accepted between the preview and the exported frame.
const SSIM_FLOOR = 0.85;

const rgb = (file) => execFileSync('ffmpeg', ['-loglevel', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 24 });

// Rows (of H) holding at least a few light pixels (every channel above 170, so that white text keeps
// counting where the video's 4:2:0 colour bleeds the background into it): where captions and titles are.
function textRows(data) {
  const rows = [];
  for (let y = 0; y < H; y += 1) {
    let n = 0;
    for (let x = 0; x < W; x += 1) {
      const i = (y * W + x) * 3;
      if (data[i] > 170 && data[i + 1] > 170 && data[i + 2] > 170) n += 1;
    }
    if (n >= 3) rows.push(y);
  }
  return rows;
}

// Rows of `a` that have a row of `b` within `slack`, as a share of a's rows (1 when a has none).
function rowsMatched(a, b, slack = 8) {
  if (!a.length) return 1;
  return a.filter((y) => b.some((z) => Math.abs(z - y) <= slack)).length / a.length;
}

// A picture with fewer than a tenth of its pixels above the darkest shades.
function black(data) {
  let lit = 0;
  for (let i = 0; i < data.length; i += 3) if (Math.max(data[i], data[i + 1], data[i + 2]) > 40) lit += 1;
  return lit < (data.length / 3) * 0.1;
}

function ssim(a, b) {
  const run = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-i', a, '-i', b, '-lavfi', 'ssim', '-f', 'null', '-'], { encoding: 'utf8' });
  const m = /All:([\d.]+)/.exec(run.stderr);
  assert.ok(m, run.stderr);
  return Number(m[1]);
}

// The ink of text in a picture of w×h: its light pixels (white and the accent yellow alike, luma above 180;
// the source has none), as a set of indices.
function ink(data, w, h) {
  const out = new Set();
  for (let i = 0; i < w * h; i += 1) {
    const [r, g, b] = [data[i * 3], data[i * 3 + 1], data[i * 3 + 2]];
    if (0.299 * r + 0.587 * g + 0.114 * b > 180) out.add(i);
  }
  return out;
}

// The share of a's ink with no ink of b at most one pixel away: a glyph of another font, a box in place of a
// glyph, words moved together or apart leave ink unmatched.
function unmatched(a, b, w) {
  if (!a.size) return 0;
  let lone = 0;
  for (const i of a) {
    const x = i % w;
    let near = false;
    for (let dy = -1; dy <= 1 && !near; dy += 1) {
      for (let dx = -1; dx <= 1 && !near; dx += 1) if (x + dx >= 0 && x + dx < w && b.has(i + dy * w + dx)) near = true;
    }
    if (!near) lone += 1;
  }
  return lone / a.size;
}

// Titles and captions in other scripts (and the opening title of the clip in Arabic with Latin): the word is
// added at the playhead and shown for 0.8 s, the title for 2 s.
const SCRIPTS = [
  { name: 'arabic', at: 1, word: 'مرحبا', opening: 'صيف في Paris 2026' },
  { name: 'hebrew', at: 3, word: 'שלום', title: 'קיץ בפריז 2026' },
  { name: 'cjk', at: 5, word: '東京', title: '東京の夏 서울 여름' },
  { name: 'devanagari', at: 7, word: 'नमस्ते', title: 'पेरिस में गर्मी' },
  { name: 'emoji', at: 9, word: '🔥', title: '🎉 Fête 👍🏽 ❤️' },
  { name: 'mixed', at: 11, word: 'Paris東京', title: 'Paris القاهرة ירושלים 東京' },
];
// The pictures compared for the scripts, at w×h, and the most unmatched ink accepted: the same font at the
// same place leaves a few edge pixels (the preview is drawn at the window's size, the clip at its own; 5 %
// at most seen), Hebrew in DejaVu Sans in place of Liberation Sans leaves about 20 %, an emoji box in place
// of its glyph 25 %.
const SW = 270;
const SH = 480;
const UNMATCHED_MAX = 0.1;

describe('the export matches the live preview', { timeout: 600000 }, () => {
  let app;
  let clip;
  let projectId;
  const { js, find, attr, buttonWith, setValue, inked } = editorPage(() => app);
  const mediaDir = () => join(app.dataDir, 'projects', projectId, 'media');
  const nn = () => String(clip.index).padStart(2, '0');

  // Leaving the editor exports the draft: the exported clip's path, once its job has ended.
  async function exportByLeaving() {
    const exits = async () => (await app.collected('job:message')).filter((m) => m && m.type === 'exit').length;
    const before = await exits();
    await js("location.hash = '#videos'");
    assert.ok(await waitFor(async () => (await exits()) > before, 240000, 500), 'the clip was not exported');
    return join(mediaDir(), `clip-${nn()}.mp4`);
  }

  // What the stage holds when its picture stays black: each video's state and the mean of its current
  // frame drawn on a canvas of the test's own, and the picture canvas.
  const stillState = () =>
    js(`const frameMean = (v) => {
          const c = document.createElement('canvas');
          c.width = 32;
          c.height = 32;
          const g = c.getContext('2d');
          g.drawImage(v, 0, 0, 32, 32);
          const d = g.getImageData(0, 0, 32, 32).data;
          let sum = 0;
          for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
          return Math.round(sum / (d.length / 4) / 3);
        };
        const stage = document.querySelector('.live-stage');
        const canvas = stage && stage.querySelector('canvas.live-canvas');
        return JSON.stringify({
          stage: stage && { ...stage.dataset },
          canvas: canvas && [canvas.width, canvas.height],
          videos: [...document.querySelectorAll('.live-stage video')].map((v) => ({
            player: v.dataset.player, readyState: v.readyState, seeking: v.seeking, paused: v.paused,
            time: Number(v.currentTime.toFixed(3)), size: [v.videoWidth, v.videoHeight], frame: frameMean(v),
          })),
        });`);
  // Moves the playhead to `at` (source seconds) on the cut tab's timeline as a click there does; resolves the
  // playhead's time (a click lands on a whole pixel).
  async function seekTo(at) {
    await (await find('[data-tab="cut"]')).click();
    const offset = await js(
      `const el = document.querySelector('#edit-app .ed-timeline');
       const box = el.getBoundingClientRect();
       const min = Number(el.getAttribute('aria-valuemin'));
       const max = Number(el.getAttribute('aria-valuemax'));
       return Math.round(((arguments[0] - min) / (max - min) - 0.5) * box.width);`,
      at,
    );
    // WebDriver's pointer actions fail now and then without a message on a loaded machine while the
    // editor lays itself out: the click, which only moves the playhead, is given again.
    for (let tries = 1; ; tries += 1) {
      try {
        const timeline = await find('#edit-app .ed-timeline');
        await app.driver.actions().move({ origin: timeline, x: offset, y: 0 }).press().release().perform();
        break;
      } catch (err) {
        if (tries >= 3 || err.message) throw err;
        await app.driver.actions().clear();
      }
    }
    let now = NaN;
    assert.ok(await waitFor(async () => Math.abs((now = Number(await attr('#edit-app .ed-timeline', 'aria-valuenow'))) - at) < 0.3, 30000), `no seek to ${at} (${now})`);
    return now;
  }
  // Waits for the stage to come to rest after a seek: no video seeking, and the same state (each video's time
  // and the mean of its frame) read twice in a row, then for the drawing of that state to reach the screen.
  // On a loaded machine a seek takes longer than any fixed wait, and the stage would be photographed before.
  async function settle(shown) {
    let last = null;
    const rest = await waitFor(async () => {
      const state = await stillState();
      const same = state === last && JSON.parse(state).videos.every((v) => !v.seeking);
      last = state;
      return same;
    }, 60000, 300);
    assert.ok(rest, `the preview did not come to rest at ${shown} s: ${last}`);
    await app.driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));');
  }
  // The paused preview photographed at w×h once it is drawn: a seek on a loaded machine can take longer than
  // a wait, and the stage is black until the video has the frame. Resolves the picture's file.
  async function photograph(name, shown, w, h) {
    const rect = await js("const r = document.querySelector('.live-preview').getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round)");
    const screen = join(app.home, `${name}-screen.png`);
    const file = join(app.home, `${name}.png`);
    // Taken again until two pictures in a row are the same: the captions are drawn by workers of their own,
    // which a loaded machine may leave behind the video.
    let previous = null;
    const take = async () => {
      writeFileSync(screen, Buffer.from(await app.driver.takeScreenshot(), 'base64'));
      execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', screen, '-vf', `crop=${rect[2]}:${rect[3]}:${rect[0]}:${rect[1]},scale=${w}:${h}`, file]);
      const picture = rgb(file);
      const same = previous !== null && picture.equals(previous);
      previous = picture;
      return same && !black(picture);
    };
    if (!(await waitFor(take, 60000, 500))) assert.fail(`the preview stayed black or kept changing at ${shown} s: ${await stillState()}`);
    await screenshot(app, name);
    return file;
  }
  // The exported clip's frame at `t` seconds, at w×h, beside the preview's picture in the screenshots.
  function exportedFrame(output, name, t, preview, w, h) {
    const frame = join(app.home, `${name}-export.png`);
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-ss', t.toFixed(3), '-i', output, '-frames:v', '1', '-vf', `scale=${w}:${h}`, frame]);
    const folder = process.env.TROVALEX_SCREENSHOTS || join(root, 'build-test', 'screenshots');
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', preview, '-i', frame, '-filter_complex', 'hstack', join(folder, `${name}-vs-export.png`)]);
    return frame;
  }

  before(async () => {
    app = await startApp({ token: 'e2e-token', env: { LANGUAGE: 'fr' } });
    // Three dark stripes (no white, so that white is text) and a grey block crossing them, with a tone.
    const source = join(app.home, 'plateau.mp4');
    const picture =
      'color=c=0x203050:s=640x360:r=25:d=40,drawbox=x=0:y=0:w=213:h=360:color=0x802020:t=fill,' +
      "drawbox=x=427:y=0:w=213:h=360:color=0x208020:t=fill,drawbox=x='mod(t*60,600)':y=120:w=40:h=120:color=0x909090:t=fill";
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', picture, '-f', 'lavfi', '-i', 'sine=frequency=330:duration=40',
      '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', source]);
    ({ projectId, clip } = await makeClip(app, source, { clipLength: 12 }));
  });
  after(async () => {
    await app?.stop();
  });

  it('shows in the exported clip what the preview showed: framing, captions in their style, title', async () => {
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(projectId)}/${clip.index}`);
    assert.ok(await waitFor(() => js("return !!document.querySelector('#edit-app .ed-clip-title')"), 20000), 'no editor');
    assert.ok(await waitFor(() => existsSync(join(mediaDir(), `clip-${nn()}.preview.json`)), 120000, 500), 'no preview made');
    assert.ok(await waitFor(async () => (await attr('.live-preview', 'data-live')) === '1', 30000), 'no live preview');

    // Words: a caption style and a word at the playhead (the clip's start, shown for 0.8 s).
    await (await find('[data-tab="words"]')).click();
    await setValue(await app.driver.findElement(By.xpath("//label[span[normalize-space()='Style de sous-titres']]/select")), 'sub-caps-impact', 'change');
    await setValue(await find('#edit-app input[type=text]'), 'Bonjour', 'input');
    await (await buttonWith('Ajouter le mot')).click();
    // Titles: a new title from the playhead for 2 s, in the middle.
    await (await find('[data-tab="titles"]')).click();
    await (await buttonWith('Ajouter un titre')).click();
    // Framing: the picture's anchor moved to a fifth of the width.
    await (await find('[data-tab="frame"]')).click();
    await setValue(await app.driver.findElement(By.xpath("//label[span[contains(., 'Déplacer')]]/input[@type='range']")), '0.2', 'input');

    assert.ok(await waitFor(() => js("return document.querySelector('.live-stage video').readyState >= 2"), 20000), 'the proxy did not load');
    assert.ok(await waitFor(async () => (await inked()) > 200, 30000, 250), 'no caption drawn');

    // The preview still at chosen output times, set on the cut tab's timeline as a click there does
    // (the clip is one passage: source time = clip start + output time).
    await (await find('[data-tab="cut"]')).click();
    const shots = [];
    for (const [k, t] of [[1, 0.7], [2, 1.5], [3, 4]]) {
      const shown = round3((await seekTo(clip.startSec + t)) - clip.startSec);
      const name = `export-preview-${k}`;
      await settle(shown);
      shots.push({ name, t: shown, file: await photograph(name, shown, W, H) });
    }

    const output = await exportByLeaving();

    const report = [];
    for (const shot of shots) {
      const frame = exportedFrame(output, shot.name, shot.t, shot.file, W, H);
      const similarity = ssim(shot.file, frame);
      const shown = textRows(rgb(shot.file));
      const drawn = textRows(rgb(frame));
      report.push({ t: shot.t, ssim: similarity, previewTextRows: shown.length, exportTextRows: drawn.length, matched: [rowsMatched(shown, drawn), rowsMatched(drawn, shown)] });
    }
    console.log(`preview vs export: ${JSON.stringify(report)}`);
    for (const r of report) {
      assert.ok(r.ssim >= SSIM_FLOOR, `SSIM ${r.ssim} at ${r.t} s`);
      assert.ok(r.matched.every((m) => m >= 0.8), `text rows differ at ${r.t} s: ${JSON.stringify(r)}`);
    }
    // The first picture holds the title (and the word when it paused within its 0.8 s), in both.
    assert.ok(report[0].previewTextRows > 5 && report[0].exportTextRows > 5, JSON.stringify(report[0]));
  });

  it('draws titles and captions in every script in the exported clip as the preview drew them', async () => {
    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(projectId)}/${clip.index}`);
    assert.ok(await waitFor(() => js("return !!document.querySelector('#edit-app .ed-clip-title')"), 20000), 'no editor');
    assert.ok(await waitFor(async () => (await attr('.live-preview', 'data-live')) === '1', 60000, 500), 'no live preview');
    const texts = () => js("return [...document.querySelectorAll('#edit-app .ed-tab-body label:not(.ed-number) > input[type=text]')]");
    for (const s of SCRIPTS) {
      s.placed = round3((await seekTo(clip.startSec + s.at)) - clip.startSec);
      await (await find('[data-tab="words"]')).click();
      await setValue(await find('#edit-app input[type=text]'), s.word, 'input');
      await (await buttonWith('Ajouter le mot')).click();
      await (await find('[data-tab="titles"]')).click();
      if (s.opening) {
        await setValue((await texts()).at(-1), s.opening, 'input');
      } else {
        const before = (await texts()).length;
        await (await buttonWith('Ajouter un titre')).click();
        assert.ok(await waitFor(async () => (await texts()).length > before, 30000), `no title for ${s.name}`);
        // The new title's text field comes before the opening title's.
        await setValue((await texts()).at(-2), s.title, 'input');
      }
    }
    const draftFile = join(mediaDir(), `clip-${nn()}.draft.json`);
    const saved = () => {
      const draft = existsSync(draftFile) ? JSON.parse(readFileSync(draftFile, 'utf8')) : {};
      const words = (draft.addedWords ?? []).map((w) => w.text);
      const titles = (draft.titles ?? []).map((x) => x.text);
      return SCRIPTS.every((s) => words.includes(s.word) && (s.opening ? draft.opening?.text === s.opening : titles.includes(s.title)));
    };
    assert.ok(await waitFor(saved, 15000, 250), `the draft does not hold the scripts: ${existsSync(draftFile) && readFileSync(draftFile, 'utf8')}`);

    // Each script photographed while its word and title show (the title has faded in, the word not yet out),
    // once the captions' picture is steady (their fonts are loaded as the track names them).
    const shots = [];
    for (const s of SCRIPTS) {
      const shown = round3((await seekTo(clip.startSec + s.placed + 0.45)) - clip.startSec);
      // Within the still part: after the title's fade-in (0.2 s), before the word's fade-out (0.7 s).
      assert.ok(shown - s.placed > 0.25 && shown - s.placed < 0.65, `${s.name}: the playhead at ${shown} s, the word at ${s.placed} s`);
      let last = -1;
      let steady = 0;
      await waitFor(async () => {
        const now = await inked();
        steady = now > 0 && now === last ? steady + 1 : 0;
        last = now;
        return steady >= 3;
      }, 20000, 400);
      const name = `export-script-${s.name}`;
      shots.push({ ...s, name, t: shown, file: await photograph(name, shown, SW, SH) });
    }

    const output = await exportByLeaving();

    const report = [];
    for (const shot of shots) {
      const frame = exportedFrame(output, shot.name, shot.t, shot.file, SW, SH);
      const shown = ink(rgb(shot.file), SW, SH);
      const drawn = ink(rgb(frame), SW, SH);
      report.push({ script: shot.name, t: shot.t, previewInk: shown.size, exportInk: drawn.size,
        unmatched: [round3(unmatched(shown, drawn, SW)), round3(unmatched(drawn, shown, SW))] });
    }
    console.log(`preview vs export by script: ${JSON.stringify(report)}`);
    for (const r of report) {
      assert.ok(r.previewInk > 150 && r.exportInk > 150, `no text at ${r.t} s: ${JSON.stringify(r)}`);
      assert.ok(r.unmatched.every((u) => u <= UNMATCHED_MAX), `the export's text differs from the preview's: ${JSON.stringify(r)}`);
    }
  });
});

// The caption track drawn by real libass (ffmpeg's ass filter) with the page's own subtitle fonts: text
// appears where the document places it, and the karaoke band in the accent colour behind the spoken word.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pageDir } from './page_env.mjs';
import { captionTrack } from '../../renderer/src/editor/captions/index.js';
import { rendererTrack } from '../../renderer/src/editor/preview/subtitles.js';
import { fontconfigFile } from '../../runtime/pipeline/render-export.mjs';

const W = 1080;
const H = 1920;
const hasFfmpeg = spawnSync('ffmpeg', ['-version']).status === 0;

// One frame at `at` seconds of the document drawn over black, as raw pixels.
function render(ass, at, pixFmt) {
  const dir = mkdtempSync(join(tmpdir(), 'captions-libass-'));
  try {
    const file = join(dir, 'track.ass');
    writeFileSync(file, rendererTrack(ass));
    const fonts = resolve(pageDir, 'fonts/ass');
    return execFileSync(
      'ffmpeg',
      ['-v', 'error', '-f', 'lavfi', '-i', `color=black:s=${W}x${H}:d=3`, '-vf', `ass=${file}:fontsdir=${fonts}`, '-ss', String(at),
        '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', pixFmt, 'pipe:1'],
      { maxBuffer: 64 * 1024 * 1024 },
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Bright pixels of a grey frame within rows [y0, y1): their count and mean x.
function bright(gray, y0, y1) {
  let count = 0;
  let sumX = 0;
  for (let y = y0; y < y1; y += 1) {
    for (let x = 0; x < W; x += 1) {
      if (gray[y * W + x] > 200) {
        count += 1;
        sumX += x;
      }
    }
  }
  return { count, meanX: count ? sumX / count : null };
}

const words = [
  { text: 'Bonjour', start: 0, end: 0.5 },
  { text: 'tout', start: 0.55, end: 0.8 },
  { text: 'le', start: 0.85, end: 0.95 },
  { text: 'monde.', start: 1, end: 1.5 },
];

test('libass draws the caption line above the bottom margin and the title at the top', { skip: !hasFfmpeg && 'ffmpeg is not installed' }, () => {
  const track = captionTrack({
    words,
    clip: { start: 0, end: 3 },
    subtitles: { styleId: 'sub-clean-line', captions: { highlight: false } },
    titles: [{ text: 'Titre du clip', start: 0, end: 2, position: 'top' }],
  });
  assert.match(track.ass, /Style: Caption,Arial,/);
  const gray = render(track.ass, 0.6, 'gray');
  assert.equal(gray.length, W * H);
  const base = H - 520;
  const caption = bright(gray, base - track.size, base + 10);
  assert.ok(caption.count > 2000, `caption pixels: ${caption.count}`);
  assert.ok(Math.abs(caption.meanX - W / 2) < 60, `caption centred: ${caption.meanX}`);
  const titleY = Math.round(H * 0.15);
  const title = bright(gray, titleY - 60, titleY + 60);
  assert.ok(title.count > 1000, `title pixels: ${title.count}`);
  assert.equal(bright(gray, 500, 1200).count, 0, 'nothing between them');
  assert.equal(bright(gray, base + 40, H).count, 0, 'nothing under the caption line');
});

test('libass draws the karaoke band in the accent colour behind the spoken word', { skip: !hasFfmpeg && 'ffmpeg is not installed' }, () => {
  const track = captionTrack({
    words,
    clip: { start: 0, end: 3 },
    subtitles: { styleId: 'sub-karaoke-highlight', look: { font: 'Arial' } },
    captionStyle: { id: 'karaoke-pop', accentColor: '#22D3EE' },
  });
  // "tout" is spoken from 0.55 s to 0.8 s.
  const rgb = render(track.ass, 0.7, 'rgb24');
  const base = H - 520;
  let band = 0;
  let minX = W;
  let maxX = 0;
  for (let y = base - track.size; y < base; y += 1) {
    for (let x = 0; x < W; x += 1) {
      const o = (y * W + x) * 3;
      if (Math.abs(rgb[o] - 0x22) < 30 && Math.abs(rgb[o + 1] - 0xd3) < 30 && Math.abs(rgb[o + 2] - 0xee) < 30) {
        band += 1;
        minX = Math.min(minX, x);
        maxX = Math.max(maxX, x);
      }
    }
  }
  assert.ok(band > 3000, `band pixels: ${band}`);
  assert.ok(maxX - minX < 300, `one word wide: ${minX}–${maxX}`);
  assert.ok(minX > 300 && maxX < 800, 'behind a word of the middle of the line');
});

// Captions in Chinese, Japanese, Arabic and Russian drawn by libass with no font but the page's own
// (fontconfig limited to its /fonts/ass/ folder): where a font lacks a script, every character is the same
// empty box, so two different texts of as many characters give the same picture. With the page's fonts
// they differ.
test("the page's fonts draw captions in Chinese, Japanese, Arabic and Russian", { skip: !hasFfmpeg && 'ffmpeg is not installed' }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'captions-scripts-'));
  try {
    const conf = join(dir, 'fonts.conf');
    writeFileSync(conf, `<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "fonts.dtd"><fontconfig><dir>${resolve(pageDir, 'fonts/ass')}</dir><cachedir>${join(dir, 'cache')}</cachedir></fontconfig>`);
    const picture = (text) => {
      const file = join(dir, 'track.ass');
      writeFileSync(file, [
        '[Script Info]', 'PlayResX: 540', 'PlayResY: 960', '', '[V4+ Styles]', 'Format: Name, Fontname, Fontsize, PrimaryColour, Bold',
        'Style: Caption,Liberation Sans,60,&H00FFFFFF,1', '', '[Events]', 'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text',
        `Dialogue: 0,0:00:00.00,0:00:02.00,Caption,,0,0,200,,${text}`, '',
      ].join('\n'));
      return execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=black:s=540x960:d=1', '-vf', `ass=${file}`, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'gray', 'pipe:1'],
        { env: { ...process.env, FONTCONFIG_FILE: conf }, maxBuffer: 16 << 20 });
    };
    const differing = (a, b) => a.reduce((n, v, i) => n + (Math.abs(v - b[i]) > 100 ? 1 : 0), 0);
    for (const [a, b] of [['今日は天気', '明日は雨だ'], ['我们去学习', '你好朋友们'], ['مرحبا', 'شكرًا'], ['Привет', 'Спасибо']]) {
      const [pa, pb] = [picture(a), picture(b)];
      assert.ok(differing(pa, pb) > 1500, `"${a}" and "${b}" look alike: ${differing(pa, pb)} pixels differ`);
    }
    // The measure itself: characters no page font has (Ethiopic) are boxes that look alike.
    assert.ok(differing(picture('ሰላም'), picture('ቤትና')) < 200, 'boxes differ');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The export's libass knows no font of the system (its fontconfig set-up holds only Liberation Sans) and
// finds every other font by the name the track gives it, in the same files as the preview: titles and
// captions in every script, in a Latin caption style, are drawn with their glyphs, not as boxes.
test('the export’s fonts draw titles and captions in every script with a Latin caption style', { skip: !hasFfmpeg && 'ffmpeg is not installed' }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'captions-export-scripts-'));
  try {
    const fonts = resolve(pageDir, 'fonts/ass');
    const conf = fontconfigFile(join(dir, 'fonts.conf'), fonts);
    const picture = (text) => {
      const track = captionTrack({
        words: [{ text, start: 0, end: 1 }],
        clip: { start: 0, end: 2 },
        subtitles: { styleId: 'sub-caps-impact', captions: { highlight: false } },
        titles: [{ text: `${text} 2026`, start: 0, end: 2, position: 'top' }],
      });
      const file = join(dir, 'track.ass');
      writeFileSync(file, rendererTrack(track.ass));
      return execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `color=black:s=${W}x${H}:d=1`, '-vf', `ass=${file}:fontsdir=${fonts}`, '-ss', '0.5',
        '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'gray', 'pipe:1'], { env: { ...process.env, FONTCONFIG_FILE: conf }, maxBuffer: 64 << 20 });
    };
    const differing = (a, b) => a.reduce((n, v, i) => n + (Math.abs(v - b[i]) > 100 ? 1 : 0), 0);
    const pairs = [['صيف', 'شمس'], ['שלום', 'תודה'], ['東京', '大阪'], ['서울', '부산'], ['नमस्ते', 'धन्यवा'], ['🔥', '🎉'], ['Привет', 'Спасибо']];
    for (const [a, b] of pairs) {
      const n = differing(picture(a), picture(b));
      assert.ok(n > 3000, `"${a}" and "${b}" look alike: ${n} pixels differ`);
    }
    assert.ok(differing(picture('ሰላም'), picture('ቤትና')) < 300, 'a script no shipped font has is drawn as alike boxes');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The export of a clip from its draft: the draft a clip starts with, the draft of an edit request, where
// added sounds and the caption fonts are found, and the files an export needs beside ffmpeg's arguments.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { keptPassages } from '../../renderer/src/editor/live-plan.js';
import { rendererTrack } from '../../renderer/src/editor/preview/subtitles.js';
import {
  CAPTION_FONT_FILES,
  CAPTION_FONT_PACKAGES,
  LIBERATION_DIRS,
  LIBERATION_FILES,
  MADE_FONT_FILES,
} from '../../renderer/src/editor/captions/fonts.js';
import { previewFonts } from '../../renderer/tools/preview-fonts.mjs';
import { draftPlan, undrawnMembers } from './render-plan.mjs';
import { outputFps, planArguments, planVoiced } from './render-ffmpeg.mjs';
import { fetchHttpsFile } from './transfer.mjs';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/**
 * Copies the caption fonts into `out`: the npm packages' files (under `modules`), Liberation Sans, the
 * script fonts made from Debian's (the CJK part cut once and kept in `cache`), the licences. Returns the
 * problems (texts), none when every font is there.
 */
export function collectFonts(out, modules, cache) {
  fs.mkdirSync(out, { recursive: true });
  for (const [pkg, file] of CAPTION_FONT_FILES) fs.copyFileSync(path.join(modules, pkg, 'files', file), path.join(out, file));
  const problems = [];
  const liberation = LIBERATION_DIRS.find((dir) => LIBERATION_FILES.every((f) => fs.existsSync(path.join(dir, f))));
  if (liberation) for (const file of LIBERATION_FILES) fs.copyFileSync(path.join(liberation, file), path.join(out, file));
  else problems.push('Liberation Sans not found: install the fonts-liberation2 package (scripts/setup.sh)');
  problems.push(...previewFonts(out, cache, modules));
  const licences = CAPTION_FONT_PACKAGES.map((pkg) => `${pkg}\n\n${fs.readFileSync(path.join(modules, pkg, 'LICENSE'), 'utf8')}`);
  fs.writeFileSync(path.join(out, 'OFL.txt'), licences.join('\n\n'));
  for (const [pkg, name] of [['fonts-liberation2', 'LICENSE-Liberation.txt'], ['fonts-noto-cjk', 'LICENSE-NotoSansCJK.txt'], ['fonts-dejavu-core', 'LICENSE-DejaVu.txt']]) {
    const copyright = `/usr/share/doc/${pkg}/copyright`;
    if (fs.existsSync(copyright)) fs.copyFileSync(copyright, path.join(out, name));
  }
  return problems;
}

// Every file the export draws captions with.
const FONT_FILES = [...CAPTION_FONT_FILES.map(([, file]) => file), ...MADE_FONT_FILES.map(([file]) => file), ...LIBERATION_FILES];

let fontsDir;

/**
 * The folder of the caption fonts: the runtime's fonts folder beside the pipeline, or, when the pipeline
 * runs from the source tree, a private copy of the packages' and Debian's files (removed by `cleanup`).
 * null when the fonts cannot be found (captions then fall back to the system's fonts).
 */
export function captionFontsDir(cleanup) {
  if (fontsDir !== undefined) return fontsDir;
  const shipped = fileURLToPath(new URL('../fonts/', import.meta.url));
  if (FONT_FILES.every((file) => fs.existsSync(path.join(shipped, file)))) return (fontsDir = shipped);
  const modules = fileURLToPath(new URL('../../node_modules/', import.meta.url));
  if (!CAPTION_FONT_FILES.every(([pkg, file]) => fs.existsSync(path.join(modules, pkg, 'files', file)))) return (fontsDir = null);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovalex-fonts-'));
  cleanup(dir);
  const problems = collectFonts(dir, modules, path.join(modules, '.cache', 'trovalex-fonts'));
  return (fontsDir = problems.length ? null : dir);
}

const xml = (text) => String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

/**
 * The fontconfig set-up of an export's libass (its FONTCONFIG_FILE, written to `file`): no font of the
 * system, only the caption fonts' Liberation Sans, which is then the fallback of any character that no
 * font the track names has, as it is the live preview's. The other caption fonts reach libass through
 * the filter's fonts folder, by the names the track gives them. Font caches go to `file` + ".cache".
 */
export function fontconfigFile(file, dir) {
  const folder = path.resolve(dir);
  fs.writeFileSync(
    file,
    [
      '<?xml version="1.0"?>',
      '<!DOCTYPE fontconfig SYSTEM "fonts.dtd">',
      '<fontconfig>',
      `  <dir>${xml(folder)}</dir>`,
      `  <cachedir>${xml(path.resolve(`${file}.cache`))}</cachedir>`,
      '  <selectfont>',
      '    <rejectfont><glob>*</glob></rejectfont>',
      ...LIBERATION_FILES.map((f) => `    <acceptfont><glob>${xml(path.join(folder, f))}</glob></acceptfont>`),
      '  </selectfont>',
      '</fontconfig>',
      '',
    ].join('\n'),
  );
  return file;
}

/**
 * Where the sound of a track key is: the edit request's `files` map (key → local path) first, else a key
 * that is itself the path of a readable file. null when neither holds.
 */
export function soundFinder(files) {
  return (key) => {
    if (typeof key !== 'string' || !key) return null;
    const named = isObject(files) && typeof files[key] === 'string' ? files[key] : key.startsWith('user-sound:') ? null : key;
    if (!named || !path.isAbsolute(named)) return null;
    try {
      return fs.statSync(named).isFile() ? named : null;
    } catch {
      return null;
    }
  };
}

// Limits of a sound fetched from the service for an export.
export const SOUND_MAX_BYTES = 64 * 1024 * 1024;
export const SOUND_FETCH_MS = 60000;

/**
 * The edit request's sound files made local: each address of `files` (track key → path or address) that
 * is an https link (an account sound kept by the service) is fetched (https only, through the
 * environment's proxy, within the limits above) into a fresh temporary file made by
 * tempFile(suffix); local paths stay as they are. A sound that cannot be fetched is left out (and so named
 * as not drawn); log(line) says why.
 */
export async function localSoundFiles(files, { tempFile, log, maxBytes = SOUND_MAX_BYTES, timeoutMs = SOUND_FETCH_MS }) {
  const local = {};
  if (!isObject(files)) return local;
  for (const [key, address] of Object.entries(files)) {
    if (typeof address !== 'string' || !address) continue;
    if (!/^https:\/\//i.test(address)) {
      local[key] = address;
      continue;
    }
    const file = tempFile('.sound');
    try {
      await fetchHttpsFile(address, file, { maxBytes, timeoutMs });
      local[key] = file;
    } catch (err) {
      fs.rmSync(file, { force: true });
      log(`the sound ${key} could not be fetched: ${err.message}`);
    }
  }
  return local;
}

/** The draft of an edit request: its `draft` member, else one made from its older members. */
export function editDraft(edit, passages, volume) {
  if (isObject(edit.draft) && keptPassages(edit.draft.segments).length) return { ...edit.draft, segments: passages };
  const draft = { segments: passages, originalVolume: volume };
  if (Array.isArray(edit.titles)) draft.titles = edit.titles;
  if (isObject(edit.anchor)) draft.anchor = edit.anchor;
  if (isObject(edit.subtitles)) draft.subtitles = edit.subtitles;
  if (Array.isArray(edit.sfx)) draft.sfx = edit.sfx;
  if (Array.isArray(edit.layers)) draft.layers = edit.layers;
  return draft;
}

/** The draft a new clip is made with: its passages and the subtitle settings the job was asked with. */
export const firstDraft = (passages, subtitles) => ({ segments: passages, subtitles: isObject(subtitles) ? subtitles : null });

/**
 * What an export encodes: {plan, captions (the ASS file written, or null), env (variables ffmpeg is run with, or
 * null), undrawn (member names), duration, fps (of the clip written), voiced (whether it has
 * sound), args(out, thumbnail?)}.
 * tempFile(suffix) makes a fresh empty temporary file (created exclusively, under a name no one knows
 * beforehand) and names it; the caller removes it.
 */
export function prepareExport({ source, probe, liveBase, draft, size, quality, soundFile, tempFile, cleanup, follow }) {
  const plan = draftPlan({ liveBase, draft, size });
  if (!plan) return null;
  let captions = null;
  const text = plan.ass?.captions;
  if (typeof text === 'string' && text.trim()) {
    captions = tempFile('.ass');
    // Font names as the live preview's renderer reads them ("Arial" drawn with Liberation Sans).
    fs.writeFileSync(captions, rendererTrack(text));
  }
  const fonts = captionFontsDir(cleanup);
  let env = null;
  if (captions && fonts) {
    const conf = fontconfigFile(tempFile('.fonts.conf'), fonts);
    // The caches' folder is made here, beside the file made for this export, so that fontconfig writes
    // into no folder it finds at that name.
    fs.mkdirSync(`${conf}.cache`, { mode: 0o700 });
    cleanup(`${conf}.cache`);
    env = { FONTCONFIG_FILE: conf };
  }
  return {
    plan,
    captions,
    env,
    fontsMissing: captions !== null && fonts === null,
    undrawn: undrawnMembers(draft, soundFile),
    duration: plan.duration,
    fps: outputFps(probe),
    voiced: planVoiced(plan, probe, soundFile),
    args: (out, thumbnail) => planArguments({ source, probe, plan, captions, fontsDir: fonts, soundFile, out, thumbnail, quality, follow }),
  };
}

export const planSegments = (plan) => plan.segments.map((s) => ({ start: s.from, end: s.to }));

// Builds the page into one folder whose files the asset embedder compiles into the executable: the page,
// its five scripts, its style sheet and its fonts. The message tables are checked first.
// Usage: node renderer/build.mjs --out <folder> --config <config/app.json>
import { copyFileSync, cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import * as esbuild from 'esbuild';
import { checkCatalogues } from './tools/check-messages.mjs';
import { CAPTION_FONT_FILES, CAPTION_FONT_PACKAGES } from './src/editor/captions/fonts.js';
import { previewFonts } from './tools/preview-fonts.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { values } = parseArgs({
  options: { out: { type: 'string' }, config: { type: 'string' } },
});
if (!values.out || !values.config) {
  console.error('usage: build.mjs --out <folder> --config <app.json>');
  process.exit(2);
}

const problems = checkCatalogues(join(here, 'messages'));
if (problems.length) {
  for (const p of problems) console.error(p);
  console.error(`${problems.length} problem(s) in the message tables`);
  process.exit(1);
}

const config = JSON.parse(readFileSync(values.config, 'utf8'));
const csp = config.csp.map(([name, sources]) => `${name} ${sources}`).join('; ');
const out = values.out;

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'fonts'), { recursive: true });
cpSync(join(here, 'public'), out, { recursive: true });

// Scripts: each a self-contained classic script, in the order the page loads them.
const scripts = [
  ['src/i18n/index.js', 'i18n.js'],
  ['src/i18n/desktop.js', 'desktop-messages.js'],
  ['src/core/index.js', 'core.js'],
  ['src/app/main.js', 'app.js'],
  // The clip editor, loaded by the page only when an editor opens.
  ['src/editor/index.jsx', 'editor.js'],
];
await Promise.all(
  scripts.map(([entry, file]) =>
    esbuild.build({
      entryPoints: [join(here, entry)],
      outfile: join(out, file),
      bundle: true,
      format: 'iife',
      target: 'es2022',
      minify: true,
      legalComments: 'none',
      charset: 'utf8',
      logLevel: 'warning',
    }),
  ),
);
await esbuild.build({
  entryPoints: [join(here, 'src/styles/app.css')],
  outfile: join(out, 'app.css'),
  bundle: true,
  minify: true,
  external: ['/fonts/*'],
  logLevel: 'warning',
});

// Fonts: the Latin and Latin Extended cuts of the three families, under their page names.
const fontFiles = [
  ['@fontsource-variable/onest', 'onest-latin-wght-normal.woff2', 'onest-latin.woff2'],
  ['@fontsource-variable/onest', 'onest-latin-ext-wght-normal.woff2', 'onest-latin-ext.woff2'],
  ['@fontsource/anton', 'anton-latin-400-normal.woff2', 'anton-latin.woff2'],
  ['@fontsource/anton', 'anton-latin-ext-400-normal.woff2', 'anton-latin-ext.woff2'],
  ['@fontsource/poppins', 'poppins-latin-800-normal.woff2', 'poppins-800-latin.woff2'],
  ['@fontsource/poppins', 'poppins-latin-ext-800-normal.woff2', 'poppins-800-latin-ext.woff2'],
];
const packageDir = (name) => dirname(require.resolve(`${name}/package.json`));
for (const [pkg, from, to] of fontFiles) copyFileSync(join(packageDir(pkg), 'files', from), join(out, 'fonts', to));
const licences = ['@fontsource-variable/onest', '@fontsource/anton', '@fontsource/poppins'].map((pkg) => {
  const name = pkg.split('/')[1];
  return `${name}\n${'='.repeat(name.length)}\n\n${readFileSync(join(packageDir(pkg), 'LICENSE'), 'utf8').trim()}\n`;
});
writeFileSync(join(out, 'fonts', 'OFL.txt'), licences.join('\n\n'));

// --- Subtitle renderer and subtitle fonts (the clip editor's live preview) ---------------------------------
// JASSUB's worker, its two WebAssembly builds, its default font and notices under /jassub/, and the Liberation
// Sans files the subtitles are drawn with under /fonts/ass/ (Debian's fonts-liberation2, else fonts-liberation).
{
  const jassubDist = join(packageDir('jassub'), 'dist');
  mkdirSync(join(out, 'jassub'), { recursive: true });
  for (const file of ['jassub-worker.js', 'jassub-worker.wasm', 'jassub-worker-modern.wasm', 'default.woff2', 'COPYRIGHT']) {
    copyFileSync(join(jassubDist, file), join(out, 'jassub', file));
  }
  const liberationDirs = ['/usr/share/fonts/truetype/liberation2', '/usr/share/fonts/truetype/liberation'];
  const liberation = liberationDirs.find((dir) => existsSync(join(dir, 'LiberationSans-Regular.ttf')));
  if (!liberation) {
    console.error('Liberation Sans not found: install the fonts-liberation2 package (scripts/setup.sh)');
    process.exit(1);
  }
  mkdirSync(join(out, 'fonts', 'ass'), { recursive: true });
  for (const file of ['LiberationSans-Regular.ttf', 'LiberationSans-Bold.ttf']) {
    copyFileSync(join(liberation, file), join(out, 'fonts', 'ass', file));
  }
  // The caption styles' fonts, the same files the pipeline's export draws with.
  for (const [pkg, file] of CAPTION_FONT_FILES) copyFileSync(join(packageDir(pkg), 'files', file), join(out, 'fonts', 'ass', file));
  writeFileSync(
    join(out, 'fonts', 'ass', 'OFL.txt'),
    CAPTION_FONT_PACKAGES.map((pkg) => `${pkg}\n\n${readFileSync(join(packageDir(pkg), 'LICENSE'), 'utf8')}`).join('\n\n'),
  );
  const licence = ['/usr/share/doc/fonts-liberation2/copyright', '/usr/share/doc/fonts-liberation/copyright'].find((f) => existsSync(f));
  writeFileSync(
    join(out, 'fonts', 'ass', 'LICENSE-Liberation.txt'),
    licence ? readFileSync(licence, 'utf8') : 'Liberation Sans fonts: SIL Open Font License 1.1.\n',
  );
  // Chinese, Japanese, Korean, Arabic and emoji captions: a common-character part of Noto Sans CJK, DejaVu Sans, Noto Emoji.
  const fontProblems = previewFonts(join(out, 'fonts', 'ass'), `${out}-fonts`, dirname(packageDir('jassub')));
  if (fontProblems.length) {
    for (const p of fontProblems) console.error(p);
    process.exit(1);
  }
  for (const [pkg, name] of [['fonts-noto-cjk', 'LICENSE-NotoSansCJK.txt'], ['fonts-dejavu-core', 'LICENSE-DejaVu.txt']]) {
    const copyright = `/usr/share/doc/${pkg}/copyright`;
    if (existsSync(copyright)) copyFileSync(copyright, join(out, 'fonts', 'ass', name));
  }
}

// The page's policy meta element carries the same text the host sends as a header.
const html = readFileSync(join(here, 'src/index.html'), 'utf8');
if (!html.includes('%CONTENT_SECURITY_POLICY%')) {
  console.error('index.html has no %CONTENT_SECURITY_POLICY% placeholder');
  process.exit(1);
}
writeFileSync(join(out, 'index.html'), html.replaceAll('%CONTENT_SECURITY_POLICY%', csp));

// The caption fonts for scripts outside Latin made from Debian's fonts when the program is built (for the
// page's preview and the export's fonts folder alike):
//   - a part of Noto Sans CJK Bold (fonts-noto-cjk) holding the kana, the common Chinese characters (GB 2312
//     level 1), the common kanji (JIS X 0208 level 1) and the common Hangul syllables (KS X 1001), with
//     Latin, CJK punctuation and full-width forms: the whole collection is 20 MB, this part about 4 MB;
//   - DejaVu Sans Bold (fonts-dejavu-core) for Arabic;
//   - Noto Emoji Bold (@fontsource/noto-emoji) with its full Unicode character map alone.
// The part and the emoji font are made with fontTools (python3-fonttools) once and kept in a cache folder.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ARABIC_FILE, CJK_FILE, EMOJI_FILE, EMOJI_SOURCE } from '../src/editor/captions/fonts.js';

export const CJK_SOURCE = '/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc';
export const ARABIC_SOURCE = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf';
// File names under /fonts/ass/ and in the runtime's fonts folder.
export { ARABIC_FILE, CJK_FILE, EMOJI_FILE };
const CJK_RANGES = 'U+0020-007E,U+00A0-00FF,U+2000-206F,U+3000-30FF,U+3130-318F,U+31F0-31FF,U+FF00-FFEF';

// The characters of rows `from` to `to` (lead bytes) of a two-byte EUC encoding.
function rows(encoding, from, to) {
  const decoder = new TextDecoder(encoding, { fatal: true });
  let text = '';
  for (let hi = from; hi <= to; hi += 1) {
    for (let lo = 0xa1; lo <= 0xfe; lo += 1) {
      try {
        text += decoder.decode(Uint8Array.of(hi, lo));
      } catch {
        // a hole in the table
      }
    }
  }
  return text;
}

const python = () => (existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3');

// The emoji font with only its (platform 3, encoding 10) character map.
const FULL_MAP_ONLY = `import sys
from fontTools.ttLib import TTFont
font = TTFont(sys.argv[1])
font['cmap'].tables = [t for t in font['cmap'].tables if (t.platformID, t.platEncID) == (3, 10)]
assert font['cmap'].tables, 'no full Unicode character map'
font.flavor = 'woff2'
font.save(sys.argv[2])
`;

// Makes `target` with `make(file)` once, keyed by `key`, in the cache folder: later calls copy it. Runs of the
// pipeline from the source tree go side by side and share the cache, so each makes its own temporary file and
// renames it into place: a reader sees a whole file or none.
function cachedFile(cache, name, key, make) {
  const cached = join(cache, `${name}-${key}`);
  if (!existsSync(cached)) {
    mkdirSync(cache, { recursive: true });
    const part = `${cached}.${process.pid}.part`;
    try {
      make(part);
      renameSync(part, cached);
    } finally {
      rmSync(part, { force: true });
    }
  }
  return cached;
}

const keyOf = (file, ...more) => {
  const { size, mtimeMs } = statSync(file);
  return createHash('sha256').update([size, mtimeMs, ...more].join(':')).digest('hex').slice(0, 16);
};

const failure = (err) => String(err.stderr ?? err.message).trim();

// Writes the three files into `dir`; `cache` keeps the made fonts between builds and runs, `modules` is the npm
// packages' folder. Returns the problems (texts).
export function previewFonts(dir, cache, modules) {
  const problems = [];
  if (!existsSync(CJK_SOURCE)) problems.push(`${CJK_SOURCE} not found: install fonts-noto-cjk (scripts/setup.sh)`);
  if (!existsSync(ARABIC_SOURCE)) problems.push(`${ARABIC_SOURCE} not found: install fonts-dejavu-core (scripts/setup.sh)`);
  if (problems.length) return problems;
  const text = [...new Set(rows('gb2312', 0xb0, 0xd7) + rows('euc-jp', 0xb0, 0xcf) + rows('euc-kr', 0xb0, 0xc8))].join('');
  let cjk;
  try {
    cjk = cachedFile(cache, 'cjk', `${keyOf(CJK_SOURCE, CJK_RANGES, text)}.otf`, (part) => {
      const chars = `${part}.txt`;
      writeFileSync(chars, text);
      try {
        execFileSync(python(), ['-m', 'fontTools.subset', CJK_SOURCE, '--font-number=0', `--text-file=${chars}`, `--unicodes=${CJK_RANGES}`,
          '--layout-features=*', `--output-file=${part}`], { stdio: ['ignore', 'ignore', 'pipe'] });
      } finally {
        rmSync(chars, { force: true });
      }
    });
  } catch (err) {
    return [`the CJK font could not be cut (python3-fonttools, scripts/setup.sh): ${failure(err)}`];
  }
  copyFileSync(cjk, join(dir, CJK_FILE));
  copyFileSync(ARABIC_SOURCE, join(dir, ARABIC_FILE));
  const emojiSource = join(modules, ...EMOJI_SOURCE.slice(0, 1), 'files', EMOJI_SOURCE[1]);
  let emoji;
  try {
    emoji = cachedFile(cache, 'emoji', `${keyOf(emojiSource, FULL_MAP_ONLY)}.woff2`, (part) =>
      execFileSync(python(), ['-c', FULL_MAP_ONLY, emojiSource, part], { stdio: ['ignore', 'ignore', 'pipe'] }));
  } catch (err) {
    return [`the emoji font could not be made (python3-fonttools, python3-brotli): ${failure(err)}`];
  }
  copyFileSync(emoji, join(dir, EMOJI_FILE));
  return [];
}

// The caption fonts for scripts outside Latin made from Debian's fonts when the program is built (for the
// page's preview and the export's fonts folder alike):
//   - a part of Noto Sans CJK Bold (fonts-noto-cjk) holding the kana, the common Chinese characters (GB 2312
//     level 1), the common kanji (JIS X 0208 level 1) and the common Hangul syllables (KS X 1001), with
//     Latin, CJK punctuation and full-width forms: the whole collection is 20 MB, this part about 4 MB;
//   - DejaVu Sans Bold (fonts-dejavu-core) for Arabic;
//   - Noto Emoji Bold (@fontsource/noto-emoji) with its full Unicode character map alone.
// The part is cut with fontTools (python3-fonttools) once and kept in a cache folder beside the output.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, statSync, writeFileSync } from 'node:fs';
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

// Writes the three files into `dir`; `cache` keeps the CJK part between builds, `modules` is the npm
// packages' folder. Returns the problems (texts).
export function previewFonts(dir, cache, modules) {
  const problems = [];
  if (!existsSync(CJK_SOURCE)) problems.push(`${CJK_SOURCE} not found: install fonts-noto-cjk (scripts/setup.sh)`);
  if (!existsSync(ARABIC_SOURCE)) problems.push(`${ARABIC_SOURCE} not found: install fonts-dejavu-core (scripts/setup.sh)`);
  if (problems.length) return problems;
  const text = [...new Set(rows('gb2312', 0xb0, 0xd7) + rows('euc-jp', 0xb0, 0xcf) + rows('euc-kr', 0xb0, 0xc8))].join('');
  const { size, mtimeMs } = statSync(CJK_SOURCE);
  const key = createHash('sha256').update(`${size}:${mtimeMs}:${CJK_RANGES}:${text}`).digest('hex').slice(0, 16);
  const cached = join(cache, `cjk-${key}.otf`);
  if (!existsSync(cached)) {
    mkdirSync(cache, { recursive: true });
    const chars = join(cache, 'cjk-chars.txt');
    writeFileSync(chars, text);
    try {
      execFileSync(python(), ['-m', 'fontTools.subset', CJK_SOURCE, '--font-number=0', `--text-file=${chars}`, `--unicodes=${CJK_RANGES}`,
        '--layout-features=*', `--output-file=${cached}.part`], { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (err) {
      return [`the CJK font could not be cut (python3-fonttools, scripts/setup.sh): ${String(err.stderr ?? err.message).trim()}`];
    }
    copyFileSync(`${cached}.part`, cached);
  }
  copyFileSync(cached, join(dir, CJK_FILE));
  copyFileSync(ARABIC_SOURCE, join(dir, ARABIC_FILE));
  try {
    execFileSync(python(), ['-c', FULL_MAP_ONLY, join(modules, ...EMOJI_SOURCE.slice(0, 1), 'files', EMOJI_SOURCE[1]), join(dir, EMOJI_FILE)],
      { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    return [`the emoji font could not be made (python3-fonttools, python3-brotli): ${String(err.stderr ?? err.message).trim()}`];
  }
  return [];
}

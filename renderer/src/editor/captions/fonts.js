// The font files the caption styles draw with, shipped with the program: the npm font packages' files
// (package, file in its files/ folder, family as the caption track names it) and Debian's Liberation Sans,
// the interface's fallback for "Arial". The live preview (JASSUB) loads them from the page's /fonts/ass/
// folder, the export (libass) from the runtime's fonts folder: both draw with these same files.
export const CAPTION_FONT_FILES = Object.freeze([
  ['@fontsource/poppins', 'poppins-latin-800-normal.woff2', 'poppins extrabold'],
  ['@fontsource/poppins', 'poppins-latin-ext-800-normal.woff2', 'poppins extrabold'],
  ['@fontsource/anton', 'anton-latin-400-normal.woff2', 'anton'],
  ['@fontsource/anton', 'anton-latin-ext-400-normal.woff2', 'anton'],
  ['@fontsource/dm-serif-display', 'dm-serif-display-latin-400-normal.woff2', 'dm serif display'],
  ['@fontsource/dm-serif-display', 'dm-serif-display-latin-ext-400-normal.woff2', 'dm serif display'],
  ['@fontsource/ibm-plex-mono', 'ibm-plex-mono-latin-700-normal.woff2', 'ibm plex mono'],
  ['@fontsource/ibm-plex-mono', 'ibm-plex-mono-latin-ext-700-normal.woff2', 'ibm plex mono'],
  // Scripts the styles' fonts lack (see SCRIPT_FONTS).
  ['@fontsource/noto-sans-devanagari', 'noto-sans-devanagari-devanagari-700-normal.woff2', 'noto sans devanagari'],
]);

// Debian's Liberation Sans (fonts-liberation2, else fonts-liberation).
export const LIBERATION_DIRS = Object.freeze(['/usr/share/fonts/truetype/liberation2', '/usr/share/fonts/truetype/liberation']);
export const LIBERATION_FILES = Object.freeze(['LiberationSans-Regular.ttf', 'LiberationSans-Bold.ttf']);

// Fonts made when the program is built (renderer/tools/preview-fonts.mjs): a common-character part of
// Debian's Noto Sans CJK Bold (Chinese, Japanese, Korean), Debian's DejaVu Sans Bold (Arabic) and the
// npm package's Noto Emoji Bold with only its full Unicode character map (a subtitle renderer takes the
// first Unicode map it finds, and the package's first one stops at U+FFFF). File and family.
export const CJK_FILE = 'NotoSansCJKjp-Bold-common.otf';
export const ARABIC_FILE = 'DejaVuSans-Bold.ttf';
export const EMOJI_FILE = 'NotoEmoji-Bold.woff2';
export const EMOJI_SOURCE = Object.freeze(['@fontsource/noto-emoji', 'noto-emoji-emoji-700-normal.woff2']);
export const MADE_FONT_FILES = Object.freeze([
  [CJK_FILE, 'noto sans cjk jp'],
  [ARABIC_FILE, 'dejavu sans'],
  [EMOJI_FILE, 'noto emoji'],
]);

// The font that draws each script the styles' own fonts (Latin only) lack, as the caption track names it:
// every run of such characters is given its font by name, so that the preview and the export, with the
// same files, draw it alike. In order: the first whose test takes a character draws it.
const ARABIC = /\p{scx=Arabic}/u;
const IN_LIBERATION = /[\p{scx=Hebrew}\p{scx=Greek}\p{scx=Cyrillic}]/u;
const CJK = /[\p{scx=Han}\p{scx=Hiragana}\p{scx=Katakana}\p{scx=Bopomofo}\p{scx=Hangul}\u3000-\u303f\uff00-\uffef]/u;
const DEVANAGARI = /\p{scx=Devanagari}/u;
const EMOJI = /[\p{Extended_Pictographic}\p{Emoji_Modifier}\p{Regional_Indicator}]/u;
export const SCRIPT_FONTS = Object.freeze([
  Object.freeze({ family: 'DejaVu Sans', test: (ch) => ARABIC.test(ch) }),
  Object.freeze({ family: 'Liberation Sans', test: (ch) => IN_LIBERATION.test(ch) }),
  Object.freeze({ family: 'Noto Sans CJK JP', test: (ch) => CJK.test(ch) }),
  Object.freeze({ family: 'Noto Sans Devanagari', test: (ch) => DEVANAGARI.test(ch) }),
  // Pictographs from the arrows on (the Latin fonts keep ©, ® and ™).
  Object.freeze({ family: 'Noto Emoji', test: (ch) => ch.codePointAt(0) >= 0x2190 && EMOJI.test(ch) }),
]);

// The packages whose licences go with the files.
export const CAPTION_FONT_PACKAGES = Object.freeze([...new Set([...CAPTION_FONT_FILES.map(([pkg]) => pkg), EMOJI_SOURCE[0]])]);

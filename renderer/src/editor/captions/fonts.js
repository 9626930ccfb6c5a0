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
]);

// Debian's Liberation Sans (fonts-liberation2, else fonts-liberation).
export const LIBERATION_DIRS = Object.freeze(['/usr/share/fonts/truetype/liberation2', '/usr/share/fonts/truetype/liberation']);
export const LIBERATION_FILES = Object.freeze(['LiberationSans-Regular.ttf', 'LiberationSans-Bold.ttf']);

// The packages whose licences go with the files.
export const CAPTION_FONT_PACKAGES = Object.freeze([...new Set(CAPTION_FONT_FILES.map(([pkg]) => pkg))]);

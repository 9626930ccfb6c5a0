// Copies the caption fonts (renderer/src/editor/captions/fonts.js) into one folder: the runtime's fonts
// folder beside the built pipeline, which the export hands to libass.
//
//   node runtime/pipeline/collect-fonts.mjs --out <folder>
import { fileURLToPath } from 'node:url';
import { collectFonts } from './render-export.mjs';

const args = process.argv.slice(2);
const at = args.indexOf('--out');
if (at < 0 || !args[at + 1]) {
  console.error('usage: node collect-fonts.mjs --out <folder>');
  process.exit(2);
}
if (!collectFonts(args[at + 1], fileURLToPath(new URL('../../node_modules/', import.meta.url)))) {
  console.error('Liberation Sans not found: install the fonts-liberation2 package (scripts/setup.sh)');
  process.exit(1);
}

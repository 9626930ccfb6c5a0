// Copies the caption fonts (renderer/src/editor/captions/fonts.js) into one folder: the runtime's fonts
// folder beside the built pipeline, which the export hands to libass. The CJK part is cut once and kept in
// a cache folder beside it.
//
//   node runtime/pipeline/collect-fonts.mjs --out <folder>
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { collectFonts } from './render-export.mjs';

const args = process.argv.slice(2);
const at = args.indexOf('--out');
if (at < 0 || !args[at + 1]) {
  console.error('usage: node collect-fonts.mjs --out <folder>');
  process.exit(2);
}
const out = path.resolve(args[at + 1]);
const problems = collectFonts(out, fileURLToPath(new URL('../../node_modules/', import.meta.url)), `${out}-cache`);
if (problems.length) {
  for (const problem of problems) console.error(problem);
  process.exit(1);
}

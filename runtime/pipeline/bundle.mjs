// Builds the shipped pipeline: runtime/pipeline/pipeline.mjs with the modules it imports (its own render
// modules and the clip editor's caption, plan and sound code under renderer/src/editor/) joined by esbuild
// into one script, whose digest the program checks before running it.
//
//   node runtime/pipeline/bundle.mjs --out <file>
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const at = args.indexOf('--out');
if (at < 0 || !args[at + 1]) {
  console.error('usage: node bundle.mjs --out <file>');
  process.exit(2);
}

await build({
  entryPoints: [fileURLToPath(new URL('./pipeline.mjs', import.meta.url))],
  outfile: args[at + 1],
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  charset: 'utf8',
  legalComments: 'none',
  logLevel: 'warning',
});

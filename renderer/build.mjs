// Builds the page into one folder whose files the asset embedder compiles into the executable.
// Usage: node renderer/build.mjs --out <folder> --config <config/app.json>
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: { out: { type: 'string' }, config: { type: 'string' } },
});
if (!values.out || !values.config) {
  console.error('usage: build.mjs --out <folder> --config <app.json>');
  process.exit(2);
}

const config = JSON.parse(readFileSync(values.config, 'utf8'));
const csp = config.csp.map(([name, sources]) => `${name} ${sources}`).join('; ');

rmSync(values.out, { recursive: true, force: true });
mkdirSync(values.out, { recursive: true });
cpSync(join(here, 'public'), values.out, { recursive: true });

// The page's policy meta element carries the same text the host sends as a header.
const indexPath = join(values.out, 'index.html');
const html = readFileSync(indexPath, 'utf8');
if (!html.includes('%CONTENT_SECURITY_POLICY%')) {
  console.error('index.html has no %CONTENT_SECURITY_POLICY% placeholder');
  process.exit(1);
}
writeFileSync(indexPath, html.replaceAll('%CONTENT_SECURITY_POLICY%', csp));

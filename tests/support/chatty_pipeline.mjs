// A pipeline stand-in that prints lines on its error output as fast as it can for 45 s (longer than the
// page's allowed silence), writes how many it printed to "<this file>.count", then reports a finished job.
import { writeFileSync } from 'node:fs';

const end = Date.now() + 45000;
let printed = 0;
function burst() {
  if (Date.now() >= end) {
    writeFileSync(`${process.argv[1]}.count`, String(printed));
    process.stdout.write(`${JSON.stringify({ type: 'done', status: 'failed', clips: [], cancelled: false, code: 1 })}\n`);
    return;
  }
  let chunk = '';
  for (let i = 0; i < 200; i += 1) chunk += `[pipeline] line ${++printed}\n`;
  process.stderr.write(chunk, () => setImmediate(burst));
}
process.stdout.write(`${JSON.stringify({ type: 'stage', step: 'prepare', ratio: 0 })}\n`);
burst();

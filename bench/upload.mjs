// The material upload of the real program against a plain client, on the same loopback storage in the same
// run: scene_upload of a 48 MB file whose base64 text the page hands to the host object (its slot, its PUT
// and its completion), timed in the page from the call to its answer; then `curl -T` of the same bytes to
// the same storage. Runs alternate; medians and their ratio are printed.
//   node bench/upload.mjs <program> [--runs 5]
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp } from '../tests/e2e/harness.mjs';
import { startWorkspaceService } from '../tests/e2e/workspace_fake.mjs';

const args = process.argv.slice(2);
const at = args.indexOf('--runs');
const runs = at < 0 ? 5 : Number(args.splice(at, 2)[1]);
const [program] = args;
if (!program) throw new Error('usage: node bench/upload.mjs <program> [--runs 5]');

const SIZE = 48 * 1024 * 1024;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const folder = mkdtempSync(join(tmpdir(), 'trovalex-upload-bench-'));
const service = await startWorkspaceService(folder);
const file = join(folder, 'material.mp4');
const bytes = randomBytes(SIZE);
writeFileSync(file, bytes);
const sha256 = (data) => createHash('sha256').update(data ?? '').digest('hex');
const digest = sha256(bytes);
const base64 = bytes.toString('base64');

const app = await startApp({
  program,
  token: 'bench-token',
  env: { TROVALEX_TEST_SERVICE_URL: service.base, TROVALEX_TEST_CA_FILE: service.cert },
});
const program_ms = [];
const curl_ms = [];
try {
  const UPLOAD = `
    const done = arguments[arguments.length - 1];
    const t0 = performance.now();
    window.trovalex.sceneUpload('p-alpha', 'material.mp4', 'video/mp4', arguments[0]).then(
      (value) => done({ ms: performance.now() - t0, value }), (error) => done({ error: String(error) }));`;
  for (let i = 0; i < runs; i++) {
    const answer = await app.driver.executeAsyncScript(UPLOAD, base64);
    if (!answer.value || answer.value.ok !== true) throw new Error(`scene_upload: ${JSON.stringify(answer)}`);
    const stored = service.stored.get(`/storage/material/${answer.value.data.assetId}`);
    if (sha256(stored) !== digest) throw new Error('the storage did not receive the same bytes');
    program_ms.push(answer.ms);

    const t0 = performance.now();
    // The storage lives in this process: curl runs beside it, never blocking it.
    await promisify(execFile)('curl', ['-sS', '--fail', '--cacert', service.cert, '-H', 'Content-Type: video/mp4', '-T', file,
      `${service.base}/storage/material/curl-${i}`]);
    curl_ms.push(performance.now() - t0);
    if (sha256(service.stored.get(`/storage/material/curl-${i}`)) !== digest) throw new Error('curl did not send the same bytes');
  }
} finally {
  await app.stop();
  service.close();
  rmSync(folder, { recursive: true, force: true });
}
const p = median(program_ms);
const c = median(curl_ms);
console.log(`material upload, 48 MiB, ${runs} runs each, alternating`);
console.log(`  scene_upload through the page: median ${p.toFixed(0)} ms (${program_ms.map((v) => v.toFixed(0)).join(', ')})`);
console.log(`  curl -T:                       median ${c.toFixed(0)} ms (${curl_ms.map((v) => v.toFixed(0)).join(', ')})`);
console.log(`  ratio: ${(p / c).toFixed(2)}`);

// What the update tests share: the packages of this build (A, 0.5.168) and of the next version (B, the
// same objects with version 0.5.169, signed with the test key), a fake update host on loopback (HTTPS with a
// certificate made here) serving B's manifest and package and signing the program in, and the proof that a
// program came back as B.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { after, before } from 'node:test';

import { alive, binary, root, startApp, startHttpsFake, waitFor } from './harness.mjs';

const buildDir = dirname(dirname(binary));
const nextBinary = join(buildDir, 'src', 'trovalex-desktop-next');
const secretKey = join(buildDir, 'update-key', 'test.key');

export const NEXT_VERSION = '0.5.169';

function pack(out, urlBase, extra = []) {
  const printed = execFileSync(
    'bash',
    [join(root, 'scripts/package.sh'), '--build', buildDir, '--key', secretKey, '--url-base', urlBase, '--out', out, ...extra],
    { encoding: 'utf8' },
  );
  return printed.trim().split('\n').pop();
}

// Every file of a tree with its digest and mode.
export function treeDigest(folder) {
  const out = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const st = statSync(path, { throwIfNoEntry: false });
      if (st?.isDirectory()) walk(path);
      else out[relative(folder, path)] = createHash('sha256').update(readFileSync(path)).digest('hex') + ':' + (st?.mode ?? 0).toString(8);
    }
  };
  walk(folder);
  return out;
}

// The processes whose command line names `text`.
export const processesOn = (text) =>
  spawnSync('pgrep', ['-f', '--', text]).stdout.toString().split('\n').filter(Boolean).map(Number);

// Starts the fake update host and packs A and B (B with `notes` as its release notes). The host records
// every request as {method, path, version} (the X-App-Version header) in `seen`; `tamper()` makes it serve
// B's package with one byte changed, `serveIntact()` B as signed.
export async function startUpdateHost({ notes } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'trovalex-update-'));
  const seen = [];
  let served = Buffer.alloc(0);
  let manifest = Buffer.alloc(0);
  const server = await startHttpsFake((req, res) => {
    seen.push({ method: req.method, path: req.url.split('?')[0], version: req.headers['x-app-version'] ?? '' });
    if (req.url === '/desktop/latest.json') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(manifest);
    }
    if (req.url === `/paquets/trovalex-${NEXT_VERSION}.zip`) {
      res.writeHead(200, { 'content-type': 'application/zip', 'content-length': served.length });
      return res.end(served);
    }
    if (req.method === 'POST' && req.url === '/api/desktop/v1/session') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ data: { token: 'e2e-token', profile: { name: 'Zoé', email: 'zoe@example.com' } } }));
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end('{"data":null}');
  }, work);
  const { base, cert } = server;

  const zipA = pack(join(work, 'a'), `${base}/paquets`);
  const packageB = pack(join(work, 'b'), `${base}/paquets`, [
    '--version', NEXT_VERSION, '--program', nextBinary, ...(notes ? ['--notes', notes] : []),
  ]);
  served = readFileSync(packageB);
  manifest = readFileSync(join(work, 'b', 'latest.json'));

  const host = {
    work,
    base,
    cert,
    seen,
    packageB,
    get served() {
      return served;
    },
    serveIntact() {
      served = readFileSync(packageB);
    },
    tamper() {
      served = Buffer.from(readFileSync(packageB));
      served[Math.floor(served.length / 2)] ^= 0xff;
    },
    // A's tree unpacked in <work>/<name>/trovalex, as an install of A.
    unpackA(name) {
      const tree = join(work, name, 'trovalex');
      mkdirSync(tree, { recursive: true });
      execFileSync('unzip', ['-q', zipA, '-d', tree]);
      return tree;
    },
    // Starts the program of `tree` against this host; `token` signs it in.
    startFrom(tree, token) {
      return startApp({
        token,
        program: join(tree, 'trovalex-desktop'),
        env: { TROVALEX_TEST_SERVICE_URL: base, TROVALEX_TEST_CA_FILE: cert },
      });
    },
    async close() {
      server.close();
      rmSync(work, { recursive: true, force: true });
    },
  };
  return host;
}

// Starts the update host before a file's cases (handed to `started`) and stops it after them, with the
// program the cases left (`appOf()`).
export function useUpdateHost(started, appOf) {
  let updates;
  before(async () => {
    updates = await startUpdateHost();
    started(updates);
  });
  after(async () => {
    await appOf()?.stop();
    await updates?.close();
  });
}

// Waits for the program `pid`, started from `tree`, to come back as B: a request of the service made by B
// after `since` (an index into `seen`), from the same process, whose tree now holds B's files and nothing
// is left beside it. `within` is how long the restart may take to come.
export async function assertCameBackAsNext(host, { tree, pid, since, within = 120000, log = () => '' }) {
  const newVersionAsked = () =>
    host.seen.slice(since).some((r) => r.path.startsWith('/api/') && r.version === NEXT_VERSION);
  assert.ok(await waitFor(newVersionAsked, within, 100), `no request from ${NEXT_VERSION}\n${log()}`);
  assert.ok(alive(pid), 'the process ended instead of running the new version');
  assert.ok(readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith(join(tree, 'trovalex-desktop')));
  const unpackedB = mkdtempSync(join(host.work, 'b-unpacked-'));
  execFileSync('unzip', ['-q', host.packageB, '-d', unpackedB]);
  assert.deepEqual(treeDigest(tree), treeDigest(unpackedB));
  assert.deepEqual(readdirSync(dirname(tree)), ['trovalex']);
}

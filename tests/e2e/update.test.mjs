// Updating the real program: a packed tree of this build (A) is unpacked in a temporary folder and started
// from there; a fake update host on loopback (HTTPS with a certificate made here) serves the manifest and
// the signed package of the next version (B, the same objects with version 0.5.169). Through the page's
// host object: a check, a prefetch with its background events, a clip job running, then the install: the
// same process runs B, the tree holds B, nothing else is left. A tampered package is refused and leaves A.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { alive, binary, makeVideo, root, startApp, waitFor } from './harness.mjs';

const buildDir = dirname(dirname(binary));
const nextBinary = join(buildDir, 'src', 'trovalex-desktop-next');
const secretKey = join(buildDir, 'update-key', 'test.key');

function pack(out, urlBase, extra = []) {
  const printed = execFileSync(
    'bash',
    [join(root, 'scripts/package.sh'), '--build', buildDir, '--key', secretKey, '--url-base', urlBase, '--out', out, ...extra],
    { encoding: 'utf8' },
  );
  return printed.trim().split('\n').pop();
}

// Every file of a tree with its digest, links with their targets.
function treeDigest(folder) {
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

const processesOn = (text) =>
  spawnSync('pgrep', ['-f', '--', text]).stdout.toString().split('\n').filter(Boolean).map(Number);

describe('updating the program', { timeout: 600000 }, () => {
  const work = mkdtempSync(join(tmpdir(), 'trovalex-update-'));
  const seen = [];
  let base = '';
  let packageB;
  let served;
  let manifest;
  let server;
  let app;

  before(async () => {
    const key = join(work, 'key.pem');
    const cert = join(work, 'cert.pem');
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
      '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    ], { stdio: 'ignore' });
    server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
      req.resume();
      req.on('end', () => {
        seen.push({ method: req.method, path: req.url.split('?')[0], version: req.headers['x-app-version'] ?? '' });
        if (req.url === '/desktop/latest.json') {
          res.writeHead(200, { 'content-type': 'application/json' });
          return res.end(manifest);
        }
        if (req.url === '/paquets/trovalex-0.5.169.zip') {
          res.writeHead(200, { 'content-type': 'application/zip', 'content-length': served.length });
          return res.end(served);
        }
        if (req.method === 'POST' && req.url === '/api/desktop/v1/session') {
          res.writeHead(200, { 'content-type': 'application/json' });
          return res.end(JSON.stringify({ data: { token: 'e2e-token', profile: { name: 'Zoé', email: 'zoe@example.com' } } }));
        }
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end('{"data":null}');
      });
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    base = `https://127.0.0.1:${server.address().port}`;
    server.cert = cert;

    const zipA = pack(join(work, 'a'), `${base}/paquets`);
    packageB = pack(join(work, 'b'), `${base}/paquets`, ['--version', '0.5.169', '--program', nextBinary]);
    served = readFileSync(packageB);
    manifest = readFileSync(join(work, 'b', 'latest.json'));
    server.zipA = zipA;
  });

  after(async () => {
    await app?.stop();
    server?.close();
    rmSync(work, { recursive: true, force: true });
  });

  const unpackA = (name) => {
    const tree = join(work, name, 'trovalex');
    mkdirSync(tree, { recursive: true });
    execFileSync('unzip', ['-q', server.zipA, '-d', tree]);
    return tree;
  };
  const startFrom = (tree) =>
    startApp({
      token: 'e2e-token',
      program: join(tree, 'trovalex-desktop'),
      env: { TROVALEX_TEST_SERVICE_URL: base, TROVALEX_TEST_CA_FILE: server.cert },
    });

  it('checks, prefetches and installs while a clip job runs, then runs the new version in the same process', async () => {
    const tree = unpackA('apps');
    app = await startFrom(tree);
    const shown = () => app.driver.executeScript("const el = document.getElementById('app'); return !!el && !el.hidden");
    assert.ok(await waitFor(shown, 30000), 'the application did not open');
    const pid = app.pid();

    const checked = await app.call('update_check');
    assert.equal(checked.ok, true, checked.error);
    assert.equal(checked.value.available, true, JSON.stringify(checked.value));
    assert.equal(checked.value.current, '0.5.168');
    assert.equal(checked.value.version, '0.5.169');
    assert.equal(checked.value.package, 'appimage');

    await app.collect('update:progress');
    const prefetched = await app.call('update_prefetch');
    assert.deepEqual(prefetched, { ok: true, value: { ready: true, version: '0.5.169' } });
    assert.ok(await waitFor(async () => (await app.collected('update:progress')).length > 0, 10000));
    const events = await app.collected('update:progress');
    assert.ok(events.every((e) => e.background === true && e.total === served.length), JSON.stringify(events.slice(0, 3)));
    assert.equal(events.at(-1).downloaded, served.length);
    const updateFolder = join(app.home, 'cache', 'com.trovalex.desktop', 'update');
    assert.deepEqual(readdirSync(updateFolder), ['trovalex-0.5.169.pkg']);

    const source = join(app.home, 'long source.mp4');
    makeVideo(source, 120);
    const started = await app.call('job_start', { request: { sourcePath: source, clips: 3, clipLength: 20 } });
    assert.equal(started.ok, true, started.error);
    assert.ok(await waitFor(() => processesOn(source).length > 0, 60000, 50), 'the pipeline never started');

    const before = seen.length;
    // The install never answers: the process becomes the new version.
    await app.driver.executeScript("window.__TROVALEX_IPC__.invoke('update_install', {}); return true;");
    const newVersionAsked = () => seen.slice(before).some((r) => r.path.startsWith('/api/') && r.version === '0.5.169');
    assert.ok(await waitFor(newVersionAsked, 120000, 100), `no request from 0.5.169\n${app.log()}`);
    assert.ok(alive(pid));
    assert.ok(readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith(join(tree, 'trovalex-desktop')));
    assert.ok(
      seen.slice(before).every((r) => !r.path.startsWith('/paquets/')),
      'the stored package should have served',
    );

    const unpackedB = join(work, 'b-unpacked');
    mkdirSync(unpackedB);
    execFileSync('unzip', ['-q', packageB, '-d', unpackedB]);
    assert.deepEqual(treeDigest(tree), treeDigest(unpackedB));
    assert.deepEqual(readdirSync(join(work, 'apps')), ['trovalex']);
    assert.ok(await waitFor(() => processesOn(source).length === 0, 30000), 'a pipeline process outlived the restart');
    assert.ok(!existsSync(updateFolder) || readdirSync(updateFolder).length === 0);
    // The restart itself cancelled the job: the new start found nothing interrupted to repair.
    const library = JSON.parse(readFileSync(join(app.dataDir, 'library.json'), 'utf8'));
    assert.equal(library.projects.find((p) => p.id === started.value.projectId)?.status, 'cancelled');
    const logs = join(app.dataDir, 'logs');
    const texts = existsSync(logs) ? readdirSync(logs).filter((n) => n.endsWith('.txt')).map((n) => readFileSync(join(logs, n), 'utf8')) : [];
    assert.ok(!texts.some((t) => t.includes('job_interrupted')), texts.join('\n---\n'));
    await app.stop();
    app = undefined;
  });

  it('refuses a tampered package and leaves the tree as it was', async () => {
    served = Buffer.from(readFileSync(packageB));
    served[Math.floor(served.length / 2)] ^= 0xff;
    const tree = unpackA('tampered');
    const beforeDigest = treeDigest(tree);
    app = await startFrom(tree);
    const checked = await app.call('update_check');
    assert.equal(checked.value?.available, true, JSON.stringify(checked));
    const installed = await app.call('update_install');
    assert.equal(installed.ok, false);
    assert.equal(installed.error, 'mise à jour impossible (appimage) : signature du paquet invalide : le fichier a été modifié');
    assert.deepEqual(treeDigest(tree), beforeDigest);
    assert.deepEqual(readdirSync(join(work, 'tampered')), ['trovalex']);
    const logs = join(app.dataDir, 'logs');
    const reports = readdirSync(logs).filter((n) => n.startsWith('rapport-')).map((n) => readFileSync(join(logs, n), 'utf8'));
    assert.ok(reports.some((text) => text.includes('update_failed') && text.includes('update.appimage')), reports.join('\n---\n'));
  });
});

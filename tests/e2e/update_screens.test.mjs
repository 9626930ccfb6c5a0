// The update screens in the real window: a packed tree of this build (0.5.168) started from a temporary
// folder, a fake update host on loopback (HTTPS) offering 0.5.169 with release notes. Signed out the banner
// shows the new version; signed in the pill shows and Settings gives both versions with the notes in the
// status tooltip; a tampered package makes the install fail, the panel reads "Mise à jour auto impossible",
// its button "Télécharger", and a click opens the download page in the stand-in browser.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { binary, root, screenshot, startApp, useFakeBrowser, waitFor } from './harness.mjs';

const buildDir = dirname(dirname(binary));
const nextBinary = join(buildDir, 'src', 'trovalex-desktop-next');
const secretKey = join(buildDir, 'update-key', 'test.key');
const NOTES = 'Corrections <b>diverses</b>';

function pack(out, urlBase, extra = []) {
  const printed = execFileSync(
    'bash',
    [join(root, 'scripts/package.sh'), '--build', buildDir, '--key', secretKey, '--url-base', urlBase, '--out', out, ...extra],
    { encoding: 'utf8' },
  );
  return printed.trim().split('\n').pop();
}

describe('the update screens', { timeout: 600000 }, () => {
  const work = mkdtempSync(join(tmpdir(), 'trovalex-update-screens-'));
  let base = '';
  let served;
  let manifest;
  let server;
  let zipA;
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
    zipA = pack(join(work, 'a'), `${base}/paquets`);
    const packageB = pack(join(work, 'b'), `${base}/paquets`, ['--version', '0.5.169', '--program', nextBinary, '--notes', NOTES]);
    // The package is tampered with: the install refuses it.
    served = Buffer.from(readFileSync(packageB));
    served[Math.floor(served.length / 2)] ^= 0xff;
    manifest = readFileSync(join(work, 'b', 'latest.json'));
  });

  after(async () => {
    await app?.stop();
    server?.close();
    rmSync(work, { recursive: true, force: true });
  });

  const startFrom = (name, token) => {
    const tree = join(work, name, 'trovalex');
    mkdirSync(tree, { recursive: true });
    execFileSync('unzip', ['-q', zipA, '-d', tree]);
    return startApp({
      token,
      program: join(tree, 'trovalex-desktop'),
      env: { TROVALEX_TEST_SERVICE_URL: base, TROVALEX_TEST_CA_FILE: server.cert },
    });
  };
  const read = (script) => app.driver.executeScript(script);
  const shown = (id) => read(`const el = document.getElementById('${id}'); return !!el && !el.hidden`);
  const text = (id) => read(`const el = document.getElementById('${id}'); return el ? el.textContent : null`);

  it('signed out: the banner with the new version, no pill', async () => {
    app = await startFrom('out');
    assert.ok(await waitFor(() => shown('update-banner'), 30000), `no banner\n${app.log()}`);
    assert.equal(await text('update-banner-text'), 'Trovalex 0.5.169');
    assert.equal(await read("return document.getElementById('update-banner').title"), 'Une nouvelle version de Trovalex (0.5.169) est prête.');
    assert.equal(await shown('gate'), true);
    assert.equal(await shown('update-pill'), false);
    await screenshot(app, 'update-banner');
    await app.stop();
    app = undefined;
  });

  it('signed in: the pill, the Settings panel; a refused install offers the download page', async () => {
    app = await startFrom('in', 'e2e-token');
    assert.ok(await waitFor(() => shown('update-pill'), 30000), `no pill\n${app.log()}`);
    assert.equal(await shown('update-banner'), false);
    assert.equal(await text('update-pill-text'), 'Mettre à jour');
    await screenshot(app, 'update-pill');

    await read("location.hash = '#reglages'; return true");
    assert.ok(await waitFor(() => shown('view-reglages'), 10000));
    const status = () => read("const el = document.getElementById('update-status'); return [el.querySelector('.update-versions')?.textContent ?? '', el.title]");
    const [versions, tooltip] = await status();
    assert.equal(versions, '0.5.168 → 0.5.169');
    assert.equal(tooltip, `Trovalex 0.5.169 est disponible (vous avez la 0.5.168).\n\n${NOTES}`);
    assert.equal(await shown('app-version'), false);
    await screenshot(app, 'update-settings');

    const browserLog = useFakeBrowser(app);
    await read("document.getElementById('update-install').click(); return true");
    const failed = async () => (await status())[1] === `Mise à jour auto impossible\n\n${NOTES}`;
    assert.ok(await waitFor(failed, 120000, 100), `no failure shown\n${JSON.stringify(await status())}\n${app.log()}`);
    assert.equal(await text('update-install'), 'Télécharger');
    assert.equal(await shown('update-progress'), false);
    await read("document.getElementById('update-install').click(); return true");
    // The package address when it lies on the official downloads host, else the service's download page.
    const opened = () =>
      existsSync(browserLog) &&
      [`${base}/paquets/trovalex-0.5.169.zip`, `${base}/download`].some((url) => readFileSync(browserLog, 'utf8').includes(url));
    assert.ok(await waitFor(opened, 30000, 100), `the download page did not open\n${existsSync(browserLog) ? readFileSync(browserLog, 'utf8') : ''}`);
  });
});

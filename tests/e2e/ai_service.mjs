// A stand-in for the service's AI calls over HTTPS on loopback, with a certificate made here that the program
// is told to trust: the session, the workspace, the guided brief (played from a script the test sets), the
// material uploads with their storage, and the statuses of uploaded files. Every request is recorded.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';

export async function startAiService(folder) {
  const key = join(folder, 'service-key.pem');
  const cert = join(folder, 'service-cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
  ], { stdio: 'ignore' });
  const seen = [];
  // The brief's replies, one per call, in order: {status, body}.
  const brief = [];
  // Stored files by asset id: {sha256, size, contentType, completed}.
  const assets = new Map();
  let base = '';
  let nextAsset = 1;

  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const bytes = Buffer.concat(chunks);
      const url = new URL(req.url, base);
      const isStorage = url.pathname.startsWith('/storage/');
      seen.push({
        method: req.method, path: url.pathname, search: url.search, headers: req.headers,
        body: isStorage ? '' : bytes.toString('utf8'), size: bytes.length,
      });
      const send = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(value === undefined ? '' : JSON.stringify(value));
      };
      const api = url.pathname.startsWith('/api/desktop/v1') ? url.pathname.slice('/api/desktop/v1'.length) : null;
      if (req.method === 'POST' && api === '/session') {
        return send(200, { data: { token: 'e2e-token', profile: { name: 'Zoé', email: 'zoe@example.com' } } });
      }
      if (req.method === 'GET' && api === '/espace') {
        return send(200, { data: { projects: [{ id: 'proj_e2e', name: 'Chaîne' }], currentId: 'proj_e2e' } });
      }
      if (req.method === 'POST' && (api === '/brief' || /^\/brief\/[\w-]+\/answer$/.test(api ?? ''))) {
        const next = brief.shift() ?? { status: 500, body: { error: { message: 'plus de réponse' } } };
        return send(next.status, next.body);
      }
      if (req.method === 'POST' && api === '/uploads') {
        const slot = JSON.parse(bytes.toString('utf8'));
        const assetId = `asset_${nextAsset++}`;
        assets.set(assetId, { slot, completed: false, sha256: null, size: 0, contentType: null });
        return send(200, { data: { assetId, uploadUrl: `${base}/storage/${assetId}?signature=xyz` } });
      }
      if (req.method === 'PUT' && isStorage) {
        const name = url.pathname.slice('/storage/'.length);
        // A name the service never gave out is kept too, so a plain client can be compared with the program.
        if (!assets.has(name)) assets.set(name, { slot: null, completed: false, sha256: null, size: 0, contentType: null });
        const asset = assets.get(name);
        asset.sha256 = createHash('sha256').update(bytes).digest('hex');
        asset.size = bytes.length;
        asset.contentType = req.headers['content-type'];
        res.writeHead(200);
        return res.end();
      }
      if (req.method === 'POST' && api === '/uploads/complete') {
        const { assetId } = JSON.parse(bytes.toString('utf8'));
        const asset = assets.get(assetId);
        if (!asset || asset.sha256 === null) return send(409, { error: { code: 'upload_missing' } });
        asset.completed = true;
        return send(200, { data: { assetId } });
      }
      if (req.method === 'GET' && api === '/uploads') {
        const ids = (url.searchParams.get('ids') ?? '').split(',');
        const items = ids.filter((id) => assets.has(id))
          .map((id) => ({ id, status: assets.get(id).completed ? 'ready' : 'pending' }));
        return send(200, { data: { items } });
      }
      if (req.method === 'POST') return send(200, { data: null });
      send(404, { error: { code: 'not_found' } });
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  base = `https://127.0.0.1:${server.address().port}`;
  return {
    base,
    cert,
    seen,
    brief,
    assets,
    // The variables that point the test build at this service.
    env: { TROVALEX_TEST_SERVICE_URL: base, TROVALEX_TEST_CA_FILE: cert },
    close: () => new Promise((ok) => {
      server.close(ok);
      server.closeAllConnections();
    }),
  };
}

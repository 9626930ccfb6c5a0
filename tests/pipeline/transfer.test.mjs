// The sounds a re-export fetches: https only (redirects too), certificates checked, the environment's proxy
// (a local CONNECT proxy here), the answer cap and the deadline. Each fetch runs in a process of its own,
// with the environment it is given, as the pipeline runs.
// Run with: node --test tests/pipeline/

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

const EXPORT = new URL('../../runtime/pipeline/render-export.mjs', import.meta.url).href;
const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-transfer-'));
const SOUND = Buffer.from(Array.from({ length: 50_000 }, (_, k) => (k * 7) % 251));

const seen = { https: [], http: [], proxy: [] };
const servers = [];
let ports;

before(async () => {
  const key = path.join(TMP, 'key.pem');
  const cert = path.join(TMP, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const plain = http.createServer((req, res) => {
    seen.http.push(req.url);
    res.end(SOUND);
  });
  const secure = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    seen.https.push(req.url);
    if (req.url === '/sound') res.end(SOUND);
    else if (req.url === '/short') res.end(SOUND.subarray(0, 5000));
    else if (req.url === '/to-https') res.writeHead(302, { Location: '/sound' }).end();
    else if (req.url === '/to-http') res.writeHead(301, { Location: `http://127.0.0.1:${ports.http}/sound` }).end();
    else if (req.url === '/loop') res.writeHead(302, { Location: '/loop' }).end();
    else if (req.url === '/chunked') {
      res.writeHead(200, { 'Transfer-Encoding': 'chunked' });
      res.write(SOUND);
      res.end(SOUND);
    } else if (req.url === '/stall') res.writeHead(200, { 'Content-Length': String(SOUND.length) }).write(SOUND.subarray(0, 1000));
    else if (req.url === '/no-content') res.writeHead(204).end();
    else if (req.url === '/part') res.writeHead(206, { 'Content-Range': `bytes 0-999/${SOUND.length}` }).end(SOUND.subarray(0, 1000));
    else res.writeHead(404).end();
  });
  // A CONNECT proxy that wants the user "trovalex" with the password "mot de passe" when it is asked with
  // credentials at all.
  const proxy = http.createServer((req, res) => res.writeHead(405).end());
  proxy.on('connect', (req, client, head) => {
    const auth = req.headers['proxy-authorization'];
    seen.proxy.push({ target: req.url, auth });
    if (auth && auth !== `Basic ${Buffer.from('trovalex:mot de passe').toString('base64')}`) {
      client.end('HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const [host, port] = req.url.split(':');
    const upstream = net.connect(Number(port), host, () => {
      client.write('HTTP/1.1 200 Connection established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
  });
  for (const server of [plain, secure, proxy]) {
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    servers.push(server);
  }
  ports = { http: plain.address().port, https: secure.address().port, proxy: proxy.address().port, cert };
});
after(() => {
  for (const server of servers) server.closeAllConnections?.(), server.close();
  fs.rmSync(TMP, { recursive: true, force: true });
});

/**
 * localSoundFiles on {'user-sound:s1': address} in a node of its own: {bytes (the file kept, or null), logs}.
 * `fileSize` runs that node under a limit on the size of the files it writes; `linkTo` puts a link to that
 * file at the temporary file's name beforehand.
 */
async function fetchSound(address, env, limits = {}, { fileSize, linkTo } = {}) {
  const file = path.join(TMP, `sound-${Math.random().toString(36).slice(2)}.sound`);
  if (linkTo) fs.symlinkSync(linkTo, file);
  const script = `import { localSoundFiles } from ${JSON.stringify(EXPORT)};
    const logs = [];
    const local = await localSoundFiles({ 'user-sound:s1': ${JSON.stringify(address)} }, { tempFile: () => ${JSON.stringify(file)}, log: (l) => logs.push(l), ...${JSON.stringify(limits)} });
    console.log(JSON.stringify({ local, logs }));`;
  const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(https?|all|no)_proxy$/i.test(k) && k !== 'NODE_EXTRA_CA_CERTS'));
  const node = [process.execPath, '--input-type=module', '-e', script];
  const [program, ...args] = fileSize ? ['prlimit', `--fsize=${fileSize}`, ...node] : node;
  const child = spawn(program, args, { env: { ...clean, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const code = await new Promise((resolve) => child.on('close', resolve));
  assert.equal(code, 0, err);
  const { local, logs } = JSON.parse(out);
  return { bytes: local['user-sound:s1'] ? fs.readFileSync(local['user-sound:s1']) : null, kept: fs.existsSync(file) || isLink(file), logs: logs.join('\n') };
}

function isLink(file) {
  try {
    return fs.lstatSync(file).isSymbolicLink();
  } catch {
    return false;
  }
}

test('a sound is fetched over https only, its certificate checked, through the proxy the environment names', async () => {
  const base = () => `https://127.0.0.1:${ports.https}`;
  const proxy = () => `http://127.0.0.1:${ports.proxy}`;
  const trusted = () => ({ NODE_EXTRA_CA_CERTS: ports.cert });
  // [what, path, environment, fetched?, what the servers saw (https paths, http paths, proxy targets), log]
  const cases = [
    ['direct', '/sound', () => trusted(), true, ['/sound'], [], []],
    ['a redirect to https', '/to-https', () => trusted(), true, ['/to-https', '/sound'], [], []],
    ['a redirect to plain http', '/to-http', () => trusted(), false, ['/to-http'], [], [], /not https: refused/],
    ['endless redirects', '/loop', () => trusted(), false, Array(6).fill('/loop'), [], [], /more than 5 redirects/],
    ['an untrusted certificate', '/sound', () => ({}), false, [], [], [], /self.signed/i],
    ['HTTPS_PROXY', '/sound', () => ({ ...trusted(), HTTPS_PROXY: proxy() }), true, ['/sound'], [], ['tunnel']],
    ['https_proxy without a scheme', '/sound', () => ({ ...trusted(), https_proxy: `127.0.0.1:${ports.proxy}` }), true, ['/sound'], [], ['tunnel']],
    ['ALL_PROXY', '/to-https', () => ({ ...trusted(), ALL_PROXY: proxy() }), true, ['/to-https', '/sound'], [], ['tunnel', 'tunnel']],
    ['credentials for the proxy', '/sound', () => ({ ...trusted(), HTTPS_PROXY: `http://trovalex:mot%20de%20passe@127.0.0.1:${ports.proxy}` }), true, ['/sound'], [], ['tunnel']],
    ['a proxy that refuses', '/sound', () => ({ ...trusted(), HTTPS_PROXY: `http://trovalex:faux@127.0.0.1:${ports.proxy}` }), false, [], [], ['tunnel'], /proxy refused the tunnel .* 407/],
    ['no_proxy naming the host', '/sound', () => ({ ...trusted(), HTTPS_PROXY: proxy(), no_proxy: 'example.org, 127.0.0.1' }), true, ['/sound'], [], []],
    ['NO_PROXY naming another host', '/sound', () => ({ ...trusted(), HTTPS_PROXY: proxy(), NO_PROXY: '.example.org,10.0.0.0/8' }), true, ['/sound'], [], ['tunnel']],
    ['a SOCKS proxy', '/sound', () => ({ ...trusted(), HTTPS_PROXY: 'socks5://127.0.0.1:9' }), false, [], [], [], /socks5:\/\/ is not supported/],
  ];
  for (const [what, where, env, fetched, httpsSeen, httpSeen, proxySeen, said] of cases) {
    seen.https.length = 0;
    seen.http.length = 0;
    seen.proxy.length = 0;
    const { bytes, logs } = await fetchSound(`${base()}${where}`, env());
    assert.equal(bytes !== null, fetched, `${what}: ${logs}`);
    if (fetched) assert.ok(bytes.equals(SOUND), `${what}: other bytes`);
    assert.deepEqual(seen.https, httpsSeen, what);
    assert.deepEqual(seen.http, httpSeen, `${what}: the plain address was asked`);
    assert.deepEqual(seen.proxy.map((p) => p.target), proxySeen.map(() => `127.0.0.1:${ports.https}`), what);
    if (said) assert.match(logs, said, what);
  }
});

test('a sound larger than the cap, slower than the deadline, or not answered whole, is not kept', async () => {
  const trusted = { NODE_EXTRA_CA_CERTS: ports.cert };
  const cases = [
    ['announced larger', '/sound', { maxBytes: 10_000 }, /announces 50000 bytes, more than 10000/],
    ['sent larger', '/chunked', { maxBytes: 60_000 }, /larger than 60000 bytes/],
    ['stalled', '/stall', { timeoutMs: 2000 }, /no whole answer within 2 s/],
    ['no content', '/no-content', {}, /HTTP 204/],
    ['a part of it', '/part', {}, /HTTP 206/],
  ];
  for (const [what, where, limits, said] of cases) {
    const { bytes, kept, logs } = await fetchSound(`https://127.0.0.1:${ports.https}${where}`, trusted, limits);
    assert.equal(bytes, null, what);
    assert.equal(kept, false, `${what}: a part was left`);
    assert.match(logs, said, what);
  }
});

test('a sound whose file cannot be written whole is not kept, and what it wrote is removed', async () => {
  const trusted = { NODE_EXTRA_CA_CERTS: ports.cert };
  const address = `https://127.0.0.1:${ports.https}/short`;
  // Under a file size limit of 1,000 bytes: the answer is cut at the limit as it is written, whether it
  // comes in one piece or in many.
  for (const where of ['/short', '/sound']) {
    const { bytes, kept, logs } = await fetchSound(`https://127.0.0.1:${ports.https}${where}`, trusted, { maxBytes: 200_000 }, { fileSize: 1000 });
    assert.equal(bytes, null, `${where}: ${logs}`);
    assert.equal(kept, false, `${where}: a part was left`);
    assert.match(logs, /could not be fetched: .*(EFBIG|too large)/i, where);
  }
  // A link at the file's name, to a file of someone else's: not written through, and the fetch fails.
  const other = path.join(TMP, 'other-file');
  fs.writeFileSync(other, 'kept as it was');
  const { bytes, kept, logs } = await fetchSound(address, trusted, {}, { linkTo: other });
  assert.equal(bytes, null, logs);
  assert.equal(kept, false, 'the link was left');
  assert.match(logs, /could not be fetched: .*ELOOP/, logs);
  assert.equal(fs.readFileSync(other, 'utf8'), 'kept as it was');
  // A limit above the sound's size leaves it whole.
  const small = await fetchSound(address, trusted, {}, { fileSize: 6000 });
  assert.ok(small.bytes?.equals(SOUND.subarray(0, 5000)), small.logs);
});

// The loopback HTTPS server of the transfer benchmark: the service's calls that the cloud upload and the
// video save make, a storage that counts what it receives and serves one file. Prints "READY <port> <ca> <pid>".
import { execFileSync } from 'node:child_process';
import { createReadStream, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';

const [folder, file] = process.argv.slice(2);
const key = join(folder, 'key.pem');
const cert = join(folder, 'cert.pem');
execFileSync('openssl', [
  'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
  '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
], { stdio: 'ignore' });
let base = '';
let received = 0;
const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
  const json = (value) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  if (req.method === 'PUT' && req.url.startsWith('/storage/')) {
    let count = 0;
    req.on('data', (chunk) => (count += chunk.length));
    req.on('end', () => {
      received = count;
      res.writeHead(200);
      res.end();
    });
    return;
  }
  req.resume();
  req.on('end', () => {
    if (req.url === '/received') return json({ received });
    if (req.url === '/api/desktop/v1/cloud/clips') return json({ data: { clipId: 'c0', uploadUrl: `${base}/storage/c0` } });
    if (req.url === '/api/desktop/v1/cloud/clips/complete') return json({ data: { videoId: 'v0' } });
    if (req.url.endsWith('/telechargement')) return json({ data: { url: `${base}/storage/video.mp4` } });
    if (req.url === '/storage/video.mp4') {
      res.writeHead(200, { 'content-type': 'video/mp4', 'content-length': statSync(file).size });
      return createReadStream(file).pipe(res);
    }
    return json({ data: null });
  });
});
server.listen(0, '127.0.0.1', () => {
  base = `https://127.0.0.1:${server.address().port}`;
  process.stdout.write(`READY ${server.address().port} ${cert} ${process.pid}\n`);
});

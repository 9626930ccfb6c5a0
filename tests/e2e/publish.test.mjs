// Publishing a clip in the real program: a clip made by the pipeline and kept goes through the page's
// publishClip to a fake service (HTTPS on loopback, certificate made here) that opens a YouTube, a TikTok and
// an Instagram post uploading to itself; every upload rebuilds the clip file, the page follows the posts
// through "publish:progress" until they are published, and publishStatus reads a post.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { makeClip, makeVideo, startApp } from './harness.mjs';

const API = '/api/desktop/v1/publication';

function startService(folder) {
  const key = join(folder, 'key.pem');
  const cert = join(folder, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
  ], { stdio: 'ignore' });
  const seen = [];
  const uploads = new Map(); // post id -> Buffer rebuilt from what arrived
  const ended = new Set();
  let base = '';
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, base);
      seen.push({ method: req.method, path: url.pathname, search: url.search, headers: req.headers, size: body.length,
        text: req.method === 'PUT' ? '' : body.toString() });
      const json = (value, status = 200) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'POST' && url.pathname === '/api/desktop/v1/session') {
        return json({ data: { token: 'e2e-token', profile: { name: 'Zoé', email: 'zoe@example.com' } } });
      }
      if (req.method === 'POST' && url.pathname === `${API}/posts`) {
        const upload = (id) => ({ url: `${base}/upload/${id}` });
        return json({ data: { posts: [
          { id: 'yt1', platform: 'youtube', status: 'queued', upload: upload('yt1') },
          { id: 'tt1', platform: 'tiktok', status: 'queued', upload: upload('tt1') },
          { id: 'ig1', platform: 'instagram', status: 'queued', upload: upload('ig1') },
        ] } });
      }
      if (req.method === 'PUT' && url.pathname.startsWith('/upload/')) {
        const id = url.pathname.slice('/upload/'.length);
        const held = uploads.get(id) ?? Buffer.alloc(0);
        const range = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(req.headers['content-range'] ?? '');
        if (id === 'ig1') {
          uploads.set(id, body);
          return json({});
        }
        if (!range) return json({ error: 'range' }, 400);
        const [first, total] = [Number(range[1]), Number(range[3])];
        const now = first === held.length ? Buffer.concat([held, body]) : held;
        uploads.set(id, now);
        if (id === 'tt1') return json({});
        if (now.length < total) {
          res.writeHead(308, { range: `bytes=0-${now.length - 1}` });
          return res.end();
        }
        return json({ id: 'yt-video-1', kind: 'youtube#video' });
      }
      const done = /^\/api\/desktop\/v1\/publication\/posts\/([\w-]+)\/termine$/.exec(url.pathname);
      if (req.method === 'POST' && done) {
        ended.add(done[1]);
        return json({ data: {} });
      }
      if (req.method === 'GET' && url.pathname === `${API}/posts`) {
        const id = url.searchParams.get('ids');
        const status = ended.has(id) ? 'published' : 'uploading';
        return json({ data: { posts: [{ id, status, url: `https://videos.example/${id}` }] } });
      }
      if (req.method === 'POST') return json({ data: null });
      res.writeHead(404);
      res.end();
    });
  });
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => {
      base = `https://127.0.0.1:${server.address().port}`;
      ok({ base, cert, seen, uploads, close: () => server.close() });
    });
  });
}

describe('publishing a local clip', { timeout: 420000 }, () => {
  let service;
  let app;
  let projectId;
  let clip;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);

  before(async () => {
    const folder = execFileSync('mktemp', ['-d']).toString().trim();
    service = await startService(folder);
    app = await startApp({
      env: { LANGUAGE: 'fr', TROVALEX_TEST_SERVICE_URL: service.base, TROVALEX_TEST_CA_FILE: service.cert },
      token: 'e2e-token',
    });
    const source = join(app.home, 'entretien.mp4');
    makeVideo(source, 40);
    ({ projectId, clip } = await makeClip(app, source, { clipLength: 12 }));
    const kept = await app.call('library_keep_clip', { id: projectId, index: clip.index });
    assert.ok(kept.ok, kept.error);
  });
  after(async () => {
    await app?.stop();
    service?.close();
  });

  it('uploads the clip to three platforms and follows the posts until they are published', async () => {
    await js(`window.__progress = [];
              window.trovalex.onPublishProgress((p) => window.__progress.push(p));`);
    const reply = await app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.trovalex.publishClip(arguments[0]).then((value) => done({ ok: true, value }),
         (error) => done({ ok: false, error: String(error) }));`,
      { projectId, clipIndex: clip.index, accountIds: ['acc-yt', 'acc-tt', 'acc-ig'], caption: 'Mon clip',
        youtubeTitle: 'Titre', youtubePrivacy: 'unlisted', tiktok: { mode: 'inbox' } },
    );
    assert.ok(reply.ok, reply.error);
    const posts = reply.value.posts;
    assert.deepEqual(posts.map((p) => [p.postId, p.platform, p.accountId, p.state, p.ratio, p.url]), [
      ['yt1', 'youtube', 'acc-yt', 'published', 1, 'https://videos.example/yt1'],
      ['tt1', 'tiktok', 'acc-tt', 'published', 1, 'https://videos.example/tt1'],
      ['ig1', 'instagram', 'acc-ig', 'published', 1, 'https://videos.example/ig1'],
    ]);

    // What reached the platforms is the clip file, byte for byte.
    const file = readFileSync(clip.output);
    const digest = (b) => createHash('sha256').update(b).digest('hex');
    for (const id of ['yt1', 'tt1', 'ig1']) {
      assert.equal(digest(service.uploads.get(id) ?? Buffer.alloc(0)), digest(file), `upload of ${id}`);
    }
    const puts = service.seen.filter((r) => r.method === 'PUT');
    assert.ok(puts.length >= 3);
    for (const put of puts) {
      for (const name of ['authorization', 'x-device-id', 'x-app-version']) assert.equal(put.headers[name], undefined, name);
      assert.equal(put.headers['content-type'], 'video/mp4');
    }
    const created = service.seen.find((r) => r.method === 'POST' && r.path === `${API}/posts`);
    assert.equal(created.headers.authorization, 'Bearer e2e-token');
    const body = JSON.parse(created.text);
    assert.deepEqual(body, {
      accountIds: ['acc-yt', 'acc-tt', 'acc-ig'], caption: 'Mon clip', durationSec: body.durationSec,
      privacy: 'unlisted', size: file.length, tiktok: { mode: 'inbox' }, title: 'Titre',
    });
    assert.ok(body.durationSec > 0 && body.durationSec <= 600, String(body.durationSec));
    const ends = service.seen.filter((r) => r.path.endsWith('/termine')).map((r) => [r.path, JSON.parse(r.text)]);
    assert.deepEqual(ends, [
      [`${API}/posts/yt1/termine`, { ok: true, videoId: 'yt-video-1' }],
      [`${API}/posts/tt1/termine`, { ok: true }],
      [`${API}/posts/ig1/termine`, { ok: true }],
    ]);

    // The page saw each post go from uploading to published, in order.
    const progress = await js('return window.__progress');
    for (const id of ['yt1', 'tt1', 'ig1']) {
      const states = progress.filter((p) => p.postId === id).map((p) => `${p.state}:${p.ratio}`);
      assert.deepEqual(states, ['uploading:0', 'uploading:1', 'processing:1', 'published:1', 'published:1'], id);
    }
    // The members as the page received them, in their order (read in the page: the driver's copy of an object
    // does not keep it).
    const orders = await js("return [...new Set(window.__progress.map((p) => Object.keys(p).join(',')))]");
    assert.deepEqual(orders, ['projectId,clipIndex,postId,platform,accountId,state,ratio,url,error,tiktokPrivacy,tiktokFallback']);

    const status = await app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.trovalex.publishStatus('tt1').then((value) => done({ ok: true, value }),
         (error) => done({ ok: false, error: String(error) }));`,
    );
    assert.deepEqual(status, { ok: true, value: { id: 'tt1', status: 'published', url: 'https://videos.example/tt1' } });
    const unknown = await app.call('publish_status', { postId: '../x' });
    assert.deepEqual(unknown, { ok: false, error: 'publication inconnue' });
  });
});

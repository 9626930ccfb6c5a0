// Connecting a platform account in the real program: the page's publishConnect('tiktok') asks a fake service
// (HTTPS on loopback, certificate made here) to start TikTok's consent, the stand-in browser follows the
// consent page's redirect_uri back to the program's callback server with a code, and the program hands the
// code to the service and answers the page with the account. YouTube opens the site's linked-accounts page.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { sendJson, startAppOn, startHttpsFake, useFakeBrowser, waitFor } from './harness.mjs';

const API = '/api/desktop/v1/publication';
const STATE = 'st+é/1 x';

async function startService() {
  const seen = [];
  const service = await startHttpsFake((req, res, raw, url) => {
    const { base } = service;
    const text = raw.toString();
    seen.push({ method: req.method, path: url.pathname, headers: req.headers, text });
    const json = (value, status = 200) => sendJson(res, value, status);
    if (req.method === 'POST' && url.pathname === `${API}/tiktok/debut`) {
      const { codeChallenge, redirectUri } = JSON.parse(text);
      const consent = new URL('https://www.tiktok.com/v2/auth/authorize/');
      for (const [name, value] of [['client_key', 'ck'], ['scope', 'user.info.basic'], ['response_type', 'code'],
        ['redirect_uri', redirectUri], ['state', STATE], ['code_challenge', codeChallenge],
        ['code_challenge_method', 'S256']]) consent.searchParams.set(name, value);
      return json({ data: { authorizeUrl: consent.href, state: STATE } });
    }
    if (req.method === 'POST' && url.pathname === `${API}/tiktok/echange`) {
      return json({ data: { account: { id: 'tt-acc', platform: 'tiktok', handle: '@zoe' } } });
    }
    if (req.method === 'GET' && url.pathname === `${API}/comptes`) {
      return json({ data: { accounts: [], connectUrls: { youtube: `${base}/connect/youtube` } } });
    }
    if (req.method === 'POST' && url.pathname === '/api/desktop/v1/session/web') {
      return json({ data: { url: `${base}/s/linked-accounts` } });
    }
    if (req.method === 'POST') return json({ data: null });
    res.writeHead(404);
    res.end();
  });
  return Object.assign(service, { seen });
}

describe('connecting a platform account', { timeout: 180000 }, () => {
  let service;
  let app;
  let log;
  const page = (script) => app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     ${script}.then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
  );

  before(async () => {
    service = await startService();
    app = await startAppOn(service);
    log = useFakeBrowser(app);
  });
  after(async () => {
    await app?.stop();
    service?.close();
  });

  it('TikTok: the browser follows the consent page back to the program, which returns the account', async () => {
    const reply = await page("window.trovalex.publishConnect('tiktok', { done: 'Relié <ok>' })");
    assert.deepEqual(reply, { ok: true, value: { account: { handle: '@zoe', id: 'tt-acc', platform: 'tiktok' } } });

    assert.ok(await waitFor(() => readFileSync(log, 'utf8').trim().split('\n').length >= 3, 20000));
    const [consent, statuses, body] = readFileSync(log, 'utf8').trim().split('\n');
    const start = service.seen.find((r) => r.path === `${API}/tiktok/debut`);
    const exchange = service.seen.find((r) => r.path === `${API}/tiktok/echange`);
    assert.ok(start && exchange);
    const { codeChallenge, redirectUri } = JSON.parse(start.text);
    assert.match(redirectUri, /^http:\/\/localhost:\d+\/callback\/$/);
    assert.equal(new URL(consent).searchParams.get('code_challenge'), codeChallenge);
    assert.equal(statuses, '404 400 200');
    assert.match(JSON.parse(body), /<h1 style="font-size:1.5rem">Relié &lt;ok&gt;<\/h1>/);

    const sent = JSON.parse(exchange.text);
    assert.deepEqual(Object.keys(sent), ['code', 'codeVerifier', 'redirectUri', 'state']);
    assert.equal(sent.code, 'tiktok-code');
    assert.equal(sent.redirectUri, redirectUri);
    assert.equal(sent.state, STATE);
    assert.match(sent.codeVerifier, /^[0-9a-f]{96}$/);
    assert.equal(createHash('sha256').update(sent.codeVerifier).digest('hex'), codeChallenge);
    assert.equal(exchange.headers.authorization, 'Bearer e2e-token');

    // The callback port is closed once the command has answered.
    const port = Number(new URL(redirectUri).port);
    const refused = await new Promise((ok) => {
      import('node:net').then(({ connect }) => {
        const socket = connect({ host: '127.0.0.1', port }, () => {
          socket.destroy();
          ok(false);
        });
        socket.on('error', () => ok(true));
      });
    });
    assert.ok(refused, `port ${port} still open`);
  });

  it('YouTube: opens the linked-accounts page signed in and answers at once', async () => {
    const reply = await page("window.trovalex.publishConnect('youtube')");
    assert.deepEqual(reply, { ok: true, value: { opened: true } });
    assert.ok(await waitFor(() => readFileSync(log, 'utf8').includes(`${service.base}/s/linked-accounts\n`), 20000));
    const web = service.seen.find((r) => r.path === '/api/desktop/v1/session/web');
    assert.deepEqual(JSON.parse(web.text), { path: '/dashboard/reglages/comptes-lies' });
  });
});

// The site view in the real program, against a fake site on loopback (HTTPS with a certificate made here):
// a dashboard page opens signed in over the page's frame, exactly at its place; its pages can call no
// command; a link to another site goes to the browser; a download lands in the Downloads folder and the
// page says so.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { sendJson, startAppOn, startHttpsFake, useFakeBrowser, waitFor } from './harness.mjs';

const MAGENTA = [255, 0, 255];
const CLIP_BYTES = Buffer.from('not really a video, but bytes all the same\n'.repeat(64));

// The fake site: the service's session calls, the web-session sign-in, a dashboard page and a download.
async function startSite() {
  const seen = [];
  const reports = [];
  const dashboard = `<!doctype html><html><head><style>
      html, body { margin: 0; height: 100%; background: #ff00ff; }
      a { position: fixed; left: 20px; width: 260px; height: 120px; background: #00ff00; display: block; }
    </style></head><body>
      <a id="out" href="https://outside.example/page" style="top: 20px">out</a>
      <a id="dl" href="/files/clip?response-content-disposition=${encodeURIComponent('attachment; filename="Clip 1.mp4"')}"
         style="top: 180px">download</a>
      <script>
        const report = () => { new Image().src = '/report?' + new URLSearchParams({
          w: innerWidth, h: innerHeight, agent: navigator.userAgent, ipc: typeof window.__TROVALEX_IPC__,
          bridge: typeof window.trovalex,
          handler: String(!!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trovalex)),
        }); };
        addEventListener('load', report);
        addEventListener('resize', report);
      </script></body></html>`;
  const service = await startHttpsFake((req, res, raw, url) => {
    const { base } = service;
    const body = raw.toString();
    seen.push({ method: req.method, path: url.pathname, search: url.search, cookie: req.headers.cookie || '', body });
    const json = (value) => sendJson(res, value);
    if (req.method === 'POST' && url.pathname === '/api/desktop/v1/session') {
      return json({ data: { token: 'e2e-token', profile: { name: 'Zoé', email: 'zoe@example.com' } } });
    }
    if (req.method === 'POST' && url.pathname === '/api/desktop/v1/session/web') {
      const { path } = JSON.parse(body || '{}');
      return json({ data: { url: `${base}/auth/web?next=${encodeURIComponent(path)}` } });
    }
    if (url.pathname === '/auth/web') {
      res.writeHead(302, { location: url.searchParams.get('next'), 'set-cookie': 'sid=signed-in; Path=/; Secure' });
      return res.end();
    }
    if (url.pathname.startsWith('/dashboard')) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(dashboard);
    }
    if (url.pathname === '/report') {
      reports.push(Object.fromEntries(url.searchParams));
      res.writeHead(204);
      return res.end();
    }
    if (url.pathname === '/files/clip') {
      res.writeHead(200, {
        'content-type': 'video/mp4',
        'content-disposition': 'attachment; filename="server-name.mp4"',
        'content-length': CLIP_BYTES.length,
      });
      return res.end(CLIP_BYTES);
    }
    if (req.method === 'POST') return json({ data: null });
    res.writeHead(404);
    res.end();
  });
  return Object.assign(service, { seen, reports });
}

// One frame of the X screen as RGB bytes.
function grabScreen(width, height) {
  const raw = execFileSync('ffmpeg', [
    '-loglevel', 'error', '-f', 'x11grab', '-video_size', `${width}x${height}`, '-i', process.env.DISPLAY,
    '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-',
  ], { maxBuffer: width * height * 3 + 1024 });
  return (x, y) => {
    const i = (Math.round(y) * width + Math.round(x)) * 3;
    return [raw[i], raw[i + 1], raw[i + 2]];
  };
}

// The program's window: its client area's place on the screen.
function windowOrigin() {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Trovalex$']).toString().trim().split('\n');
  const shell = execFileSync('xdotool', ['getwindowgeometry', '--shell', ids[0]]).toString();
  const read = (name) => Number(new RegExp(`^${name}=(-?\\d+)`, 'm').exec(shell)[1]);
  return { x: read('X'), y: read('Y') };
}

describe('the site view', { timeout: 180000 }, () => {
  let site;
  let app;
  let browserLog;
  let downloads;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);

  before(async () => {
    site = await startSite();
    app = await startAppOn(site);
    browserLog = useFakeBrowser(app);
    downloads = join(app.home, 'Téléchargements');
    mkdirSync(downloads, { recursive: true });
    writeFileSync(join(app.home, 'config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Téléchargements"\n');
    // The site view's folders as an earlier run may have left them: readable by everyone.
    for (const folder of siteFolders()) {
      mkdirSync(folder, { recursive: true });
      chmodSync(folder, 0o755);
    }
  });
  const siteFolders = () => [join(app.dataDir, 'siteview'), join(app.home, 'cache', 'com.trovalex.desktop', 'siteview')];
  after(async () => {
    await app?.stop();
    site?.close();
  });

  it('shows the dashboard signed in, exactly over the frame, without access to the commands', async () => {
    assert.ok(await waitFor(() => js("return !document.getElementById('app').hidden"), 20000), 'not signed in');
    await js("location.hash = '#compte'");
    assert.ok(
      await waitFor(() => site.seen.some((r) => r.path === '/dashboard/reglages' && r.cookie.includes('sid=signed-in')), 20000),
      `the dashboard was not asked for signed in: ${JSON.stringify(site.seen.map((r) => r.path))}`,
    );
    const web = site.seen.find((r) => r.path === '/api/desktop/v1/session/web');
    assert.deepEqual(JSON.parse(web.body), { path: '/dashboard/reglages' });

    const frame = await js(
      "const r = document.getElementById('site-frame').getBoundingClientRect(); return {x: r.left, y: r.top, width: r.width, height: r.height};",
    );
    assert.ok(frame.width > 300 && frame.height > 300, JSON.stringify(frame));
    const sized = () =>
      site.reports.find((r) => Number(r.w) === Math.round(frame.width) && Number(r.h) === Math.round(frame.height));
    assert.ok(await waitFor(() => Boolean(sized()), 15000), `reports: ${JSON.stringify(site.reports)}`);
    const report = sized();
    assert.match(report.agent, /Edg\/131\.0\.0\.0 TrovalexDesktop\/0\.5\.168$/);
    assert.equal(report.ipc, 'undefined', 'no command channel in the site view');
    assert.equal(report.bridge, 'undefined');
    assert.equal(report.handler, 'false');

    // On the screen: the site's colour fills the frame and stops at its edges.
    const origin = windowOrigin();
    const at = (x, y) => [origin.x + frame.x + x, origin.y + frame.y + y];
    let pixel;
    const painted = await waitFor(() => {
      pixel = grabScreen(1400, 1000);
      return String(pixel(...at(frame.width / 2, frame.height - 20))) === String(MAGENTA);
    }, 30000, 250);
    assert.ok(painted, `frame centre is ${pixel(...at(frame.width / 2, frame.height / 2))}`);
    for (const [x, y] of [[frame.width - 3, 3], [frame.width - 3, frame.height - 3], [2, frame.height - 3]]) {
      assert.deepEqual(pixel(...at(x, y)), MAGENTA, `inside at ${x},${y}`);
    }
    for (const [x, y] of [[frame.width / 2, -4], [-4, frame.height / 2]]) {
      assert.notDeepEqual(pixel(...at(x, y)), MAGENTA, `outside at ${x},${y}`);
    }
  });

  it('keeps the site’s cookies and cache in folders of the user’s own', async () => {
    const cookies = join(app.dataDir, 'siteview', 'cookies.sqlite');
    assert.ok(await waitFor(() => existsSync(cookies), 15000), 'no cookie file');
    for (const folder of siteFolders()) assert.equal(statSync(folder).mode & 0o777, 0o700, folder);
  });

  it('cuts a hole in the view where the page asks, and closes it again', async () => {
    const frame = await js(
      "const r = document.getElementById('site-frame').getBoundingClientRect(); return {x: r.left, y: r.top, width: r.width, height: r.height};",
    );
    const origin = windowOrigin();
    const at = (x, y) => [origin.x + frame.x + x, origin.y + frame.y + y];
    const hole = { x: 400, y: 200, width: 200, height: 150 };
    assert.deepEqual(await app.call('site_clip', { hole }), { ok: true, value: null });
    let pixel;
    assert.ok(
      await waitFor(() => {
        pixel = grabScreen(1400, 1000);
        return String(pixel(...at(500, 275))) !== String(MAGENTA);
      }, 30000, 250),
      'the hole does not show the interface',
    );
    // The hole's rounded corner keeps the view; just outside the hole is the view too.
    assert.deepEqual(pixel(...at(401, 201)), MAGENTA);
    assert.notDeepEqual(pixel(...at(420, 275)), MAGENTA);
    assert.deepEqual(pixel(...at(395, 275)), MAGENTA);
    assert.deepEqual(pixel(...at(500, 355)), MAGENTA);
    assert.deepEqual(await app.call('site_clip', { hole: null }), { ok: true, value: null });
    assert.ok(
      await waitFor(() => String(grabScreen(1400, 1000)(...at(500, 275))) === String(MAGENTA), 30000, 250),
      'the view is not whole again',
    );
  });

  it('sends a link to another site to the browser; the view stays on its page', async () => {
    const origin = windowOrigin();
    const frame = await js("const r = document.getElementById('site-frame').getBoundingClientRect(); return {x: r.left, y: r.top};");
    const pages = site.seen.filter((r) => r.path.startsWith('/dashboard')).length;
    execFileSync('xdotool', ['mousemove', origin.x + frame.x + 100, origin.y + frame.y + 60, 'click', '1']);
    assert.ok(
      await waitFor(() => existsSync(browserLog) && readFileSync(browserLog, 'utf8').includes('https://outside.example/page'), 15000),
      'the browser was not asked',
    );
    assert.equal(readFileSync(browserLog, 'utf8').split('\n')[0], 'https://outside.example/page');
    assert.equal(site.seen.filter((r) => r.path.startsWith('/dashboard')).length, pages, 'no new page in the view');
  });

  it('saves a download in the Downloads folder under the link’s name and says so', async () => {
    const origin = windowOrigin();
    const frame = await js("const r = document.getElementById('site-frame').getBoundingClientRect(); return {x: r.left, y: r.top};");
    execFileSync('xdotool', ['mousemove', origin.x + frame.x + 100, origin.y + frame.y + 240, 'click', '1']);
    const saved = join(downloads, 'Clip 1.mp4');
    assert.ok(await waitFor(() => existsSync(saved) && readFileSync(saved).equals(CLIP_BYTES), 15000), 'nothing saved');
    assert.ok(
      await waitFor(() => js("return document.getElementById('toast').textContent === 'Clip enregistré.'"), 10000),
      'no message',
    );
    assert.equal(await js("return document.getElementById('toast').classList.contains('toast-top')"), true);
  });
});

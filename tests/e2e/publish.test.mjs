// Publishing a clip in the real program: a clip made by the pipeline and kept goes through the page's
// publishClip to a fake service (HTTPS on loopback, certificate made here) that opens a YouTube, a TikTok and
// an Instagram post uploading to itself; every upload rebuilds the clip file, the page follows the posts
// through "publish:progress" until they are published, and publishStatus reads a post. Then the same through
// the publishing panel: the card's "Publier", YouTube and TikTok ticked with a TikTok visibility, the rows
// until "Publiée le …", "Voir la vidéo" in the stand-in browser, "Marquer comme publiée" and the rows again
// after a reload; and a service video of the workspace from its card to the TikTok inbox.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';

import { makeClip, makeVideo, screenshot, sendJson, startAppOn, startHttpsFake, useFakeBrowser, waitFor } from './harness.mjs';

const API = '/api/desktop/v1/publication';
const PLATFORM_OF = { yt: 'youtube', tt: 'tiktok', ig: 'instagram' };
const POST_URL = { yt: 'https://www.youtube.com/shorts/', tt: 'https://www.tiktok.com/@zoe/video/', ig: 'https://www.instagram.com/reel/' };
const ACCOUNTS = {
  available: { youtube: true, tiktok: true, instagram: true, facebook: true },
  platformApproved: { youtube: true, tiktok: true, instagram: true, facebook: true },
  connectUrls: {},
  accounts: [
    { id: 'acc-yt', platform: 'youtube', handle: 'zoe-chaine', displayName: 'Zoé', connected: true },
    { id: 'acc-tt', platform: 'tiktok', handle: 'zoe', displayName: 'Zoé', connected: true },
    { id: 'acc-ig', platform: 'instagram', handle: 'zoe.insta', displayName: 'Zoé', connected: true },
  ],
};
// The workspace lists one service video of its one project; YouTube published it already.
const WORKSPACE = {
  projects: [{ id: 'p-alpha', name: 'Alpha', videos: 1, color: '#ABCDEF' }],
  currentId: 'p-alpha',
  gauge: { button: 'Vos crédits', label: '1 234 crédits', ratio: 62, alert: false, left: '1 234 crédits restants', plan: 'Créateur', unlimited: false },
  wallet: { topUpUrl: 'https://pay.example/dashboard/billing?from=desktop#wallet' },
  references: false,
};
const SITE_VIDEOS = {
  all: [{
    id: 'task-1', title: 'Vidéo du site', at: '2026-12-01T10:00:00Z', single: true,
    videos: [{ id: 'out-1', type: 'clip', title: 'Clip du site', at: '2026-12-01T10:00:00Z', kept: true }],
  }],
  autos: [],
  more: false,
};
const OLD_POST = {
  id: 'yt-old', accountId: 'acc-yt', platform: 'youtube', status: 'published', video: { id: 'out-1' },
  createdAt: '2026-12-01T11:00:00Z', doneAt: '2026-12-01T12:00:00Z', url: 'https://www.youtube.com/shorts/yt-old',
};
const CREATOR = {
  directPost: true,
  creator: {
    nickname: 'Zoé', username: 'zoe', avatarUrl: null, maxVideoPostDurationSec: 600,
    privacyLevelOptions: ['PUBLIC_TO_EVERYONE', 'MUTUAL_FOLLOW_FRIENDS', 'FOLLOWER_OF_CREATOR', 'SELF_ONLY'],
  },
};

// The fake service. `created` holds the ids of the posts of each creation, in order: a case reads the ids of
// its own creation there instead of counting those of the cases before it.
async function startService() {
  const seen = [];
  const uploads = new Map(); // post id -> Buffer rebuilt from what arrived
  const ended = new Set();
  const created = [];
  let posted = 0;
  const service = await startHttpsFake((req, res, body, url) => {
    const { base } = service;
    seen.push({ method: req.method, path: url.pathname, search: url.search, headers: req.headers, size: body.length,
      text: req.method === 'PUT' ? '' : body.toString() });
    const json = (value, status = 200) => sendJson(res, value, status);
    if (req.method === 'POST' && url.pathname === '/api/desktop/v1/session') {
      return json({ data: { token: 'e2e-token', profile: { name: 'Zoé', email: 'zoe@example.com' } } });
    }
    if (req.method === 'GET' && url.pathname === '/api/desktop/v1/espace') return json({ data: WORKSPACE });
    if (req.method === 'GET' && url.pathname === '/api/desktop/v1/espace/videos') return json({ data: SITE_VIDEOS });
    if (req.method === 'GET' && url.pathname === `${API}/posts` && url.searchParams.has('accountId')) {
      return json({ data: { posts: url.searchParams.get('accountId') === 'acc-yt' ? [OLD_POST] : [] } });
    }
    if (req.method === 'GET' && url.pathname === `${API}/comptes`) return json({ data: ACCOUNTS });
    if (req.method === 'GET' && url.pathname === `${API}/comptes/acc-tt/createur`) return json({ data: CREATOR });
    const mark = /^\/api\/desktop\/v1\/publication\/comptes\/([\w-]+)\/publications$/.exec(url.pathname);
    if (req.method === 'POST' && mark) return json({ data: { publication: { id: `pub-${mark[1]}`, at: JSON.parse(body.toString()).at } } });
    if (req.method === 'POST' && url.pathname === `${API}/posts`) {
      // One post per account asked for, numbered by call: yt1, tt1, ig1 for the first.
      posted += 1;
      const upload = (id) => ({ url: `${base}/upload/${id}` });
      const asked = JSON.parse(body.toString());
      const posts = asked.accountIds.map((account) => {
        const short = account.slice('acc-'.length);
        // A service video goes out from the service's storage: nothing to upload from here.
        if (asked.videoId) {
          const id = `${short}-site-${posted}`;
          return {
            id, accountId: account, platform: PLATFORM_OF[short], status: 'queued', video: { id: asked.videoId },
            createdAt: new Date().toISOString(),
          };
        }
        const id = `${short}${posted}`;
        return { id, platform: PLATFORM_OF[short], status: 'queued', upload: upload(id) };
      });
      created.push(posts.map((p) => p.id));
      return json({ data: { posts } });
    }
    if (req.method === 'PUT' && url.pathname.startsWith('/upload/')) {
      const id = url.pathname.slice('/upload/'.length);
      const held = uploads.get(id) ?? Buffer.alloc(0);
      const range = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(req.headers['content-range'] ?? '');
      if (id.startsWith('ig')) {
        uploads.set(id, body);
        return json({});
      }
      if (!range) return json({ error: 'range' }, 400);
      const [first, total] = [Number(range[1]), Number(range[3])];
      const now = first === held.length ? Buffer.concat([held, body]) : held;
      uploads.set(id, now);
      if (id.startsWith('tt')) return json({});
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
      const status = ended.has(id) || id.includes('-site-') ? 'published' : 'uploading';
      return json({ data: { posts: [{ id, status, url: `${POST_URL[id.slice(0, 2)]}${id}` }] } });
    }
    if (req.method === 'POST') return json({ data: null });
    res.writeHead(404);
    res.end();
  });
  return Object.assign(service, { seen, uploads, created });
}

describe('publishing a local clip', { timeout: 900000 }, () => {
  let service;
  let app;
  let projectId;
  let clip;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const find = (css) => app.driver.findElement(By.css(css));
  const digest = (b) => createHash('sha256').update(b ?? Buffer.alloc(0)).digest('hex');
  // The texts of an account's row in the publishing panel, or null when it is not drawn.
  const rowText = (id) =>
    js(
      `const row = document.querySelector('#publish-dialog [data-account-row="' + arguments[0] + '"]');
       return row ? [...row.querySelectorAll('.publish-line, .publish-sub')].map((p) => p.textContent) : null;`,
      id,
    );
  const buttonIn = async (css, text) => {
    for (const button of await app.driver.findElements(By.css(`${css} button`))) {
      if ((await button.getText()).trim() === text) return button;
    }
    return null;
  };
  // The ids of the posts the last creation made, by platform's short name ("yt", "tt", "ig").
  const lastCreated = () => Object.fromEntries(service.created.at(-1).map((id) => [id.slice(0, 2), id]));
  // Each case starts on My videos with the publishing panel closed, whatever the case before left.
  const fromMyVideos = async () => {
    await js("const close = document.querySelector('#publish-dialog [data-pub=\"close\"]'); if (close) close.click();");
    await js("location.hash = '#videos'");
  };

  before(async () => {
    service = await startService();
    app = await startAppOn(service);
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
    await fromMyVideos();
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
    const { yt, tt, ig } = lastCreated();
    const posts = reply.value.posts;
    assert.deepEqual(posts.map((p) => [p.postId, p.platform, p.accountId, p.state, p.ratio, p.url]), [
      [yt, 'youtube', 'acc-yt', 'published', 1, `https://www.youtube.com/shorts/${yt}`],
      [tt, 'tiktok', 'acc-tt', 'published', 1, `https://www.tiktok.com/@zoe/video/${tt}`],
      [ig, 'instagram', 'acc-ig', 'published', 1, `https://www.instagram.com/reel/${ig}`],
    ]);

    // What reached the platforms is the clip file, byte for byte.
    const file = readFileSync(clip.output);
    for (const id of [yt, tt, ig]) assert.equal(digest(service.uploads.get(id)), digest(file), `upload of ${id}`);
    const puts = service.seen.filter((r) => r.method === 'PUT' && [yt, tt, ig].some((id) => r.path === `/upload/${id}`));
    assert.ok(puts.length >= 3);
    for (const put of puts) {
      for (const name of ['authorization', 'x-device-id', 'x-app-version']) assert.equal(put.headers[name], undefined, name);
      assert.equal(put.headers['content-type'], 'video/mp4');
    }
    const created = service.seen.filter((r) => r.method === 'POST' && r.path === `${API}/posts`).at(-1);
    assert.equal(created.headers.authorization, 'Bearer e2e-token');
    const body = JSON.parse(created.text);
    assert.deepEqual(body, {
      accountIds: ['acc-yt', 'acc-tt', 'acc-ig'], caption: 'Mon clip', durationSec: body.durationSec,
      privacy: 'unlisted', size: file.length, tiktok: { mode: 'inbox' }, title: 'Titre',
    });
    assert.ok(body.durationSec > 0 && body.durationSec <= 600, String(body.durationSec));
    const ends = service.seen
      .filter((r) => [yt, tt, ig].some((id) => r.path === `${API}/posts/${id}/termine`))
      .map((r) => [r.path, JSON.parse(r.text)]);
    assert.deepEqual(ends, [
      [`${API}/posts/${yt}/termine`, { ok: true, videoId: 'yt-video-1' }],
      [`${API}/posts/${tt}/termine`, { ok: true }],
      [`${API}/posts/${ig}/termine`, { ok: true }],
    ]);

    // The page saw each post go from uploading to published, in order.
    const progress = await js('return window.__progress');
    for (const id of [yt, tt, ig]) {
      const states = progress.filter((p) => p.postId === id).map((p) => `${p.state}:${p.ratio}`);
      assert.deepEqual(states, ['uploading:0', 'uploading:1', 'processing:1', 'published:1', 'published:1'], id);
    }
    // The members as the page received them, in their order (read in the page: the driver's copy of an object
    // does not keep it).
    const orders = await js("return [...new Set(window.__progress.map((p) => Object.keys(p).join(',')))]");
    assert.deepEqual(orders, ['projectId,clipIndex,postId,platform,accountId,state,ratio,url,error,tiktokPrivacy,tiktokFallback']);

    const status = await app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.trovalex.publishStatus(arguments[0]).then((value) => done({ ok: true, value }),
         (error) => done({ ok: false, error: String(error) }));`,
      tt,
    );
    assert.deepEqual(status, { ok: true, value: { id: tt, status: 'published', url: `https://www.tiktok.com/@zoe/video/${tt}` } });
    const unknown = await app.call('publish_status', { postId: '../x' });
    assert.deepEqual(unknown, { ok: false, error: 'publication inconnue' });
  });
  it('publishes from the panel: the card, the form, the rows, the browser, the mark and the history', async () => {
    const browserLog = useFakeBrowser(app);
    const openPanel = async () => {
      await fromMyVideos();
      const card = '#view-videos button[aria-label^="Publier "]:not([aria-label="Publier Clip du site"])';
      assert.ok(await waitFor(async () => (await app.driver.findElements(By.css(card))).length > 0, 30000), 'the clip card');
      await (await find(card)).click();
      assert.ok(await waitFor(() => js("return document.getElementById('publish-dialog').open"), 10000), 'the panel opens');
      assert.ok(await waitFor(async () => (await rowText('acc-yt')) !== null, 20000), 'the accounts are drawn');
    };

    await openPanel();
    assert.deepEqual(await rowText('acc-yt'), ['Pas encore publiée']);
    await (await buttonIn('[data-account-row="acc-yt"]', 'Publier maintenant')).click();
    await (await find('#publish-dialog [data-pub-tick="acc-tt"]')).click();
    assert.ok(
      await waitFor(async () => (await app.driver.findElements(By.css('#publish-dialog [data-pub-tt="privacy"]'))).length > 0, 20000),
      'the TikTok choices once the creator is read',
    );
    // The visibility list: chosen as the list's own change does it (a driver's click on an option is not a
    // pick on every WebKit).
    await js(`const list = document.querySelector('#publish-dialog [data-pub-tt="privacy"]');
              list.value = 'MUTUAL_FOLLOW_FRIENDS';
              list.dispatchEvent(new Event('change', { bubbles: true }));`);
    // The clip's picture reaches the player seconds after the form on a busy machine: the controls below it
    // stay where they were (a click aimed at the box before it came must land on the box).
    const allowComment = '#publish-dialog [data-pub-tt="allowComment"]';
    const boxTop = () => js('return Math.round(document.querySelector(arguments[0]).getBoundingClientRect().top)', allowComment);
    const before = await boxTop();
    assert.ok(
      await waitFor(() => js("return document.querySelector('#publish-dialog .publish-player video').readyState >= 1"), 120000, 250),
      "the clip's picture in the player",
    );
    assert.equal(await boxTop(), before, 'the box did not move when the picture came');
    await (await find(allowComment)).click();
    assert.ok(await waitFor(() => js('return document.querySelector(arguments[0]).checked', allowComment), 10000), 'comments allowed');
    const caption = await find('#publish-dialog [data-pub-field="caption"]');
    await caption.clear();
    await caption.sendKeys('Regardez ça');
    assert.ok(await waitFor(async () => (await find('#publish-dialog [data-pub="submit"]')).isEnabled(), 10000), 'ready to send');
    await screenshot(app, 'publish-form');
    await (await find('#publish-dialog [data-pub="submit"]')).click();

    const published = async () => {
      const yt = await rowText('acc-yt');
      const tt = await rowText('acc-tt');
      return Boolean(yt && tt && /^Publiée le \d+/.test(yt[0]) && /^Publiée le \d+/.test(tt[0]));
    };
    assert.ok(await waitFor(published, 180000, 500), `rows: ${JSON.stringify([await rowText('acc-yt'), await rowText('acc-tt')])}`);
    const creation = service.seen.filter((r) => r.method === 'POST' && r.path === `${API}/posts`).at(-1);
    const sent = JSON.parse(creation.text);
    assert.deepEqual([sent.accountIds, sent.caption, sent.title.length > 0, sent.privacy], [['acc-yt', 'acc-tt'], 'Regardez ça', true, 'public']);
    assert.deepEqual(sent.tiktok, {
      allowComment: true, allowDuet: false, allowStitch: false, mode: 'direct', musicConsent: true, privacyLevel: 'MUTUAL_FOLLOW_FRIENDS',
    });
    const { yt, tt } = lastCreated();
    const file = readFileSync(clip.output);
    assert.equal(digest(service.uploads.get(yt)), digest(file), 'the clip reached YouTube');
    assert.equal(digest(service.uploads.get(tt)), digest(file), 'the clip reached TikTok');
    await screenshot(app, 'publish-accounts');

    // "Voir la vidéo" hands the post's address to the browser.
    await (await buttonIn('[data-account-row="acc-yt"]', 'Voir la vidéo')).click();
    const opened = () => {
      try {
        return readFileSync(browserLog, 'utf8').includes(`https://www.youtube.com/shorts/${yt}`);
      } catch {
        return false;
      }
    };
    assert.ok(await waitFor(opened, 30000, 200), 'the browser got the video address');

    // "Marquer comme publiée" on Instagram, which was not ticked.
    await (await buttonIn('[data-account-row="acc-ig"]', 'Marquer comme publiée')).click();
    await (await buttonIn('[data-account-row="acc-ig"]', 'Enregistrer')).click();
    assert.ok(await waitFor(async () => JSON.stringify(await rowText('acc-ig')) === '["Marquée comme publiée"]', 20000));
    const marked = service.seen.find((r) => r.method === 'POST' && r.path === `${API}/comptes/acc-ig/publications`);
    const markBody = JSON.parse(marked.text);
    assert.deepEqual(Object.keys(markBody), ['at', 'projectId']);
    assert.ok(!Number.isNaN(Date.parse(markBody.at)), markBody.at);

    // After a reload the panel shows the same states from the page's history.
    // The old page is marked: a script that meets it unloading, or meets it still there, is not the new page.
    await js('window.__beforeReload = true; location.reload()');
    const reloaded = () =>
      js("const el = document.getElementById('app'); return !window.__beforeReload && !!el && !el.hidden").catch(() => false);
    assert.ok(await waitFor(reloaded, 30000), 'the page again');
    await openPanel();
    assert.match((await rowText('acc-yt'))[0], /^Publiée le \d+/);
    assert.match((await rowText('acc-tt'))[0], /^Publiée le \d+/);
    assert.deepEqual(await rowText('acc-ig'), ['Marquée comme publiée']);
  });
  it('publishes a service video from its card to the TikTok inbox', async () => {
    await fromMyVideos();
    const card = '#view-videos button[aria-label="Publier Clip du site"]';
    assert.ok(await waitFor(async () => (await app.driver.findElements(By.css(card))).length > 0, 30000), 'the service video card');
    await (await app.driver.findElement(By.css(card))).click();
    const shown = async () => /^Publiée le 1 déc/.test(((await rowText('acc-yt')) ?? [''])[0]);
    assert.ok(await waitFor(shown, 30000), `youtube row: ${JSON.stringify(await rowText('acc-yt'))}`);
    assert.deepEqual(await rowText('acc-tt'), ['Pas encore publiée']);
    assert.ok(await buttonIn('[data-account-row="acc-tt"]', 'Programmer'));
    await (await buttonIn('[data-account-row="acc-tt"]', 'Finir dans TikTok')).click();
    const published = async () => /^Publiée le \d+/.test(((await rowText('acc-tt')) ?? [''])[0]);
    assert.ok(await waitFor(published, 60000, 500), `tiktok row: ${JSON.stringify(await rowText('acc-tt'))}`);
    const creation = service.seen.filter((r) => r.method === 'POST' && r.path === `${API}/posts`).at(-1);
    assert.equal(
      creation.text,
      '{"accountIds":["acc-tt"],"caption":"","privacy":"public","tiktok":{"mode":"inbox"},"title":"Clip du site","videoId":"out-1","videoType":"clip"}',
    );
    assert.ok(service.seen.some((r) => r.method === 'GET' && r.path === `${API}/posts` && r.search === '?accountId=acc-tt'));
  });
});

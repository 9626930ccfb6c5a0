// A fake of the service's online workspace on loopback (HTTPS with one self-signed certificate that both
// the core and the page trust): sessions, the workspace view and its videos, project renames, the cloud
// switch, upload slots and their storage, the signed download of a service video, the guided brief (its
// replies played in order from `brief`), material uploads with their statuses, character sheets and the
// scene clips; it can also be out of reach or failing. Every request is recorded; what storage received is
// kept by path.
import { readFileSync } from 'node:fs';

import { sendJson, startHttpsFake } from './harness.mjs';

export const SERVICE_VIDEO = Buffer.from('a video of the service, byte for byte\n'.repeat(4096));

export async function startWorkspaceService(folder) {
  const seen = [];
  const stored = new Map();
  const projects = [
    { id: 'p-alpha', name: 'Alpha', videos: 3, color: '#ABCDEF' },
    { id: 'p-beta', name: 'Beta', videos: 1, color: '#202020' },
  ];
  // brief: the replies of the brief's calls, {status, body}, one per call; materials: asset id → {slot,
  // completed}.
  const fake = {
    base: '', cert: '', seen, stored, projects, renderNeeded: 1, cloudEnabled: false, close: null,
    brief: [], materials: new Map(), sheets: [], sheetReads: 2, sheetPicture: null,
    // The update manifest served at /desktop/latest.json (none when null).
    manifest: null,
    // down: every connection is dropped without an answer; failing: every call of the desktop interface
    // is answered with this status and no body; refused: the workspace view alone is answered so (a
    // session the service refuses there); accounts: the publication accounts' data (none when null);
    // creators: a TikTok account's creator data by account id.
    down: false,
    failing: null,
    refused: null,
    accounts: null,
    creators: {},
    scenes: {
      models: [
        { id: 'kling-2', name: 'Kling 2', featured: true, sceneResolutions: ['720p', '1080p'], sceneUsdPerSec: { '720p': 0.1, '1080p': 0.2 } },
        { id: 'seedance-lite', name: 'Seedance Lite', sceneTierLabel: 'Lite', sceneResolutions: ['480p', '720p'], sceneUsdPerSec: { '480p': 0.04, '720p': 0.06 } },
        { id: 'veo-3', name: 'Veo 3', sceneUsdPerSec: { '1080p': 0.3 } },
      ],
      styles: [{ id: 'ps1', label: 'PlayStation' }, { id: 'anime', label: 'Anime' }],
      voices: [{ id: 'voice-01', languages: ['fr', 'en'] }, { id: 'voice-02' }],
      draft: { error: 'pas de brouillon' },
      quotes: [{ status: 200, body: { data: { payable: true, totalUsd: 1 } } }],
      statuses: ['QUEUED', 'SCENES', 'SCENES', 'DONE'],
      created: null,
    },
  };

  const view = (projectId) => ({
    projects,
    currentId: projects.some((p) => p.id === projectId) ? projectId : projects[0].id,
    gauge: { button: 'Vos crédits', label: '1 234 crédits', ratio: 62, alert: false, left: '1 234 crédits restants', plan: 'Créateur', unlimited: false },
    wallet: { topUpUrl: 'https://pay.example/dashboard/billing?from=desktop#wallet' },
    references: false,
  });
  const videos = {
    all: [{
      id: 'task-1', title: 'Vidéo du site', at: '2026-12-01T10:00:00Z', single: true,
      videos: [{ id: 'out-1', type: 'clip', title: 'Clip: du site?', at: '2026-12-01T10:00:00Z', kept: true }],
    }],
    autos: [],
    more: false,
  };
  fake.videos = videos;

  const server = await startHttpsFake((req, res, raw, url) => {
    const path = url.pathname;
    seen.push({ method: req.method, path, search: url.search, headers: req.headers, body: raw.toString('utf8') });
    if (fake.down) return req.socket.destroy();
    if (fake.failing && path.startsWith('/api/')) {
      res.writeHead(fake.failing);
      return res.end();
    }
    if (fake.refused && path === '/api/desktop/v1/espace') {
      res.writeHead(fake.refused);
      return res.end();
    }
    const json = (value, status = 200) => sendJson(res, value, status);
    const body = () => {
      try {
        return JSON.parse(raw.toString('utf8'));
      } catch {
        return {};
      }
    };
    const api = '/api/desktop/v1';
    if (req.method === 'POST' && path === `${api}/session`) {
      return json({ data: { token: 'e2e-token', profile: { name: 'Zoé', email: 'zoe@example.com' } } });
    }
    if (req.method === 'POST' && path === `${api}/session/web`) {
      return json({ data: { url: `${fake.base}/auth/web?next=${encodeURIComponent(body().path ?? '/')}` } });
    }
    if (req.method === 'GET' && path === '/desktop/latest.json' && fake.manifest) return json(fake.manifest);
    if (req.method === 'GET' && path === `${api}/espace`) return json({ data: view(url.searchParams.get('projectId')) });
    if (req.method === 'GET' && path === `${api}/publication/comptes` && fake.accounts) return json({ data: fake.accounts });
    const creator = /^\/api\/desktop\/v1\/publication\/comptes\/([\w-]+)\/createur$/.exec(path);
    if (req.method === 'GET' && creator && fake.creators[creator[1]]) return json({ data: fake.creators[creator[1]] });
    if (req.method === 'GET' && path === `${api}/espace/videos`) return json({ data: videos });
    const rename = /^\/api\/desktop\/v1\/espace\/projets\/([\w-]+)$/.exec(path);
    if (req.method === 'PATCH' && rename) {
      const project = projects.find((p) => p.id === rename[1]);
      if (!project) return json({ error: { code: 'not_found', message: 'projet inconnu' } }, 404);
      project.name = body().name;
      return json({ data: { id: project.id, name: project.name } });
    }
    if (req.method === 'PUT' && path === `${api}/cloud`) {
      fake.cloudEnabled = body().enabled === true;
      return json({ data: { enabled: fake.cloudEnabled } });
    }
    if (req.method === 'POST' && path === `${api}/cloud/clips`) {
      const clipId = `cloud-${body().jobId}-${body().clipId}`;
      return json({ data: { clipId, uploadUrl: `${fake.base}/storage/clips/${clipId}` } });
    }
    if (req.method === 'POST' && path === `${api}/cloud/clips/complete`) {
      return json({ data: { videoId: `video-${body().clipId}` } });
    }
    if (req.method === 'GET' && path === `${api}/espace/videos/out-1/telechargement`) {
      if (fake.renderNeeded > 0) {
        fake.renderNeeded -= 1;
        return json({ error: { code: 'render_needed', retryAfter: 1 } }, 409);
      }
      return json({ data: { url: `${fake.base}/storage/videos/out-1.mp4?sig=abc` } });
    }
    if (req.method === 'POST' && (path === `${api}/brief` || /^\/api\/desktop\/v1\/brief\/[\w-]+\/answer$/.test(path))) {
      const next = fake.brief.shift() ?? { status: 500, body: { error: { message: 'plus de réponse' } } };
      res.writeHead(next.status, { 'content-type': 'application/json' });
      return res.end(next.body === undefined ? '' : JSON.stringify(next.body));
    }
    if (req.method === 'POST' && path === `${api}/uploads`) {
      const assetId = `asset_${fake.materials.size + 1}`;
      fake.materials.set(assetId, { slot: body(), completed: false });
      return json({ data: { assetId, uploadUrl: `${fake.base}/storage/material/${assetId}?signature=xyz` } });
    }
    if (req.method === 'POST' && path === `${api}/uploads/complete`) {
      const material = fake.materials.get(body().assetId);
      if (!material || !stored.has(`/storage/material/${body().assetId}`)) return json({ error: { code: 'upload_missing' } }, 409);
      material.completed = true;
      return json({ data: { assetId: body().assetId } });
    }
    if (req.method === 'GET' && path === `${api}/uploads`) {
      const items = (url.searchParams.get('ids') ?? '').split(',').filter((id) => fake.materials.has(id))
        .map((id) => ({ id, status: fake.materials.get(id).completed ? 'ready' : 'processing' }));
      return json({ data: { items } });
    }
    // Character sheets, kept newest first: a drawn one stays "generating" for its first `sheetReads` reads,
    // then is ready with the picture file `sheetPicture` (as a data address: the page's view does not trust
    // this fake's certificate, as it trusts a real picture host's); an imported one is ready at once.
    const sheetRoute = /^\/api\/desktop\/v1\/characters(?:\/([\w-]+))?$/.exec(path);
    if (sheetRoute) {
      const picture = () =>
        fake.sheetPicture ? `data:image/png;base64,${readFileSync(fake.sheetPicture).toString('base64')}` : undefined;
      const shown = (sheet) => ({
        id: sheet.id, name: sheet.name, kind: sheet.kind, status: sheet.reads > 0 ? 'generating' : 'ready',
        ...(sheet.reads > 0 ? {} : { imageUrl: picture(), assetId: `asset_${sheet.id}` }),
      });
      const [, id] = sheetRoute;
      if (req.method === 'GET' && !id) {
        return json({ data: { sheets: fake.sheets.filter((s) => s.projectId === url.searchParams.get('projectId')).map(shown) } });
      }
      if (req.method === 'POST' && (!id || id === 'import')) {
        const input = body();
        const sheet = {
          id: `sheet_${fake.sheets.length + 1}`, projectId: input.projectId, name: input.name,
          kind: input.kind ?? 'character', reads: id ? 0 : fake.sheetReads,
        };
        fake.sheets.unshift(sheet);
        return json({ data: { sheet: shown(sheet) } }, 201);
      }
      const sheet = fake.sheets.find((s) => s.id === id);
      if (!sheet) return json({ error: { code: 'not_found', message: 'fiche inconnue' } }, 404);
      if (req.method === 'DELETE') {
        fake.sheets.splice(fake.sheets.indexOf(sheet), 1);
        return json({ data: { id } });
      }
      if (sheet.reads > 0) sheet.reads -= 1;
      return json({ data: { sheet: shown(sheet) } });
    }
    if (req.method === 'PUT' && path.startsWith('/storage/')) {
      stored.set(path, raw);
      res.writeHead(200);
      return res.end();
    }
    if (req.method === 'GET' && path === '/storage/videos/out-1.mp4') {
      res.writeHead(200, { 'content-type': 'video/mp4', 'content-length': SERVICE_VIDEO.length });
      return res.end(SERVICE_VIDEO);
    }
    if (path === '/auth/web') {
      res.writeHead(302, { location: url.searchParams.get('next'), 'set-cookie': 'sid=signed-in; Path=/; Secure' });
      return res.end();
    }
    if (path.startsWith('/dashboard')) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end('<!doctype html><title>Trovalex</title><body>tableau de bord</body>');
    }
    // Scene clips: the catalogue, drafts, quotes, the creation and its tracking (`scenes.statuses` are the
    // statuses of the successive reads, the last one kept), cancellation.
    if (req.method === 'GET' && path === `${api}/ai-models`) return json({ data: { sceneModels: fake.scenes.models } });
    if (req.method === 'GET' && path === `${api}/scene-clips/voices`) {
      return json({ data: { voices: fake.scenes.voices, limits: { styles: [] } } });
    }
    if (req.method === 'GET' && path === `${api}/art-styles`) return json({ data: { styles: fake.scenes.styles } });
    if (req.method === 'POST' && path === `${api}/scene-clips/draft`) return json({ data: fake.scenes.draft });
    if (req.method === 'POST' && path === `${api}/scene-clips/quote`) {
      const next = fake.scenes.quotes.length > 1 ? fake.scenes.quotes.shift() : fake.scenes.quotes[0];
      res.writeHead(next.status, { 'content-type': 'application/json' });
      return res.end(JSON.stringify(next.body));
    }
    if (req.method === 'POST' && path === `${api}/scene-clips`) {
      const scenes = Array.isArray(body().scenes) ? body().scenes : [];
      fake.scenes.created = { id: 'gen-1', status: 'QUEUED', scenes: scenes.map((_, index) => ({ index, status: 'pending' })) };
      return json({ data: { id: 'gen-1', status: 'QUEUED' } });
    }
    if (req.method === 'GET' && path === `${api}/scene-clips/gen-1` && fake.scenes.created) {
      const created = fake.scenes.created;
      if (!['DONE', 'FAILED', 'CANCELED'].includes(created.status) && fake.scenes.statuses.length) {
        created.status = fake.scenes.statuses.shift();
      }
      const sceneStatus = created.status === 'DONE' ? 'ready' : created.status === 'SCENES' ? 'generating' : 'pending';
      return json({ data: { ...created, scenes: created.scenes.map((sc) => ({ ...sc, status: sceneStatus })) } });
    }
    if (req.method === 'POST' && path === `${api}/scene-clips/gen-1/cancel` && fake.scenes.created) {
      fake.scenes.created.status = 'CANCELED';
      return json({ data: { status: 'CANCELED' } });
    }
    if (req.method === 'POST') return json({ data: null });
    res.writeHead(404);
    res.end();
  }, folder);
  return Object.assign(fake, { base: server.base, cert: server.cert, close: server.close });
}

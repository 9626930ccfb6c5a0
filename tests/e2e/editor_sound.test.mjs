// A sound effect placed in the real editor is in the exported clip. The account's sounds come from the
// service (a fake one on loopback, HTTPS with a certificate made here): the editor lists them, the user
// places one at 3 s, and on leaving the editor the clip is exported with it, the pipeline fetching the
// sound from the address the service gave. The clip file's sound is measured around the effect's pitch.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';

import { makeClip, sendJson, startAppOn, startHttpsFake, waitFor } from './harness.mjs';
import { editorPage } from './editor_page.mjs';

// The fake service: the session calls, the account's sounds and the sound file behind its link.
async function startService(folder, sound) {
  const seen = [];
  const service = await startHttpsFake((req, res, raw, url) => {
    const { base } = service;
    seen.push(`${req.method} ${url.pathname}${url.search}`);
    const json = (value) => sendJson(res, value);
    if (req.method === 'POST' && url.pathname === '/api/desktop/v1/session') {
      return json({ data: { token: 'e2e-token', profile: { name: 'Zoé', email: 'zoe@example.com' } } });
    }
    if (req.method === 'GET' && url.pathname === '/api/desktop/v1/sons') {
      const bytes = readFileSync(sound);
      return json({
        data: {
          sounds: [{ id: 'gong', name: 'Gong', ext: 'wav', sizeBytes: bytes.length, durationSec: 0.6, url: `${base}/files/gong.wav?signature=e2e` }],
          expiresAt: new Date(Date.now() + 3600000).toISOString(),
        },
      });
    }
    if (url.pathname === '/files/gong.wav' && url.searchParams.get('signature') === 'e2e') {
      res.writeHead(200, { 'content-type': 'audio/wav' });
      return res.end(readFileSync(sound));
    }
    if (req.method === 'POST') return json({ data: null });
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end('{}');
  }, folder);
  return Object.assign(service, { seen });
}

// Mean level (dB) of `file`'s sound from t for d seconds around a frequency.
function bandLevel(file, t, d, frequency) {
  const run = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-ss', String(t), '-t', String(d), '-i', file, '-af',
    `bandpass=f=${frequency}:width_type=q:w=8,bandpass=f=${frequency}:width_type=q:w=8,volumedetect`, '-f', 'null', '-'], { encoding: 'utf8' });
  const m = /mean_volume: (-?[\d.]+) dB/.exec(run.stderr);
  assert.ok(m, run.stderr);
  return Number(m[1]);
}

describe('a sound effect placed in the editor', { timeout: 600000 }, () => {
  let app;
  let service;
  let clip;
  let projectId;
  const { js, find, buttonWith } = editorPage(() => app);

  before(async () => {
    const folder = mkdtempSync(join(tmpdir(), 'e2e-sound-'));
    const gong = join(folder, 'gong.wav');
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=2500:duration=0.6', gong]);
    service = await startService(folder, gong);
    app = await startAppOn(service, { env: { NODE_EXTRA_CA_CERTS: service.cert } });
    const source = join(app.home, 'plateau.mp4');
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=640x360:r=25:d=30', '-f', 'lavfi', '-i', 'sine=frequency=330:duration=30',
      '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', source]);
    ({ projectId, clip } = await makeClip(app, source, { clipLength: 12 }));
  });
  after(async () => {
    await app?.stop();
    service?.close();
  });

  it('is in the exported clip at its time', async () => {
    // The account's sounds come through the core's account_sounds.
    const listed = await app.call('account_sounds');
    assert.ok(listed.ok, listed.error);
    assert.equal(listed.value.sounds[0].id, 'gong');

    await js('location.hash = arguments[0]', `#edit/${encodeURIComponent(projectId)}/${clip.index}`);
    assert.ok(await waitFor(() => js("return !!document.querySelector('#edit-app .ed-clip-title')"), 20000), 'no editor');
    await (await find('[data-tab="sfx"]')).click();
    assert.ok(await waitFor(async () => (await app.driver.findElements(By.xpath("//*[@id='edit-app']//*[normalize-space()='Gong']"))).length > 0, 10000), 'the sound is not listed');
    await (await buttonWith('Placer à la tête de lecture')).click();
    const at = await app.driver.findElement(By.xpath("//label[span[normalize-space()='Position (s)']]/input"));
    await js(
      `const el = arguments[0];
       el.focus();
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '3');
       el.dispatchEvent(new Event('input', { bubbles: true }));`,
      at,
    );
    await js('arguments[0].blur()', at);
    const draftFile = join(app.dataDir, 'projects', projectId, 'media', `clip-${String(clip.index).padStart(2, '0')}.draft.json`);
    const placed = () => {
      try {
        const draft = JSON.parse(readFileSync(draftFile, 'utf8'));
        return draft.sfx?.length === 1 && draft.sfx[0].at === 3;
      } catch {
        return false;
      }
    };
    assert.ok(await waitFor(placed, 20000, 250), 'the draft with the sound was not saved');

    // Leaving the editor exports the draft.
    const exits = async () => (await app.collected('job:message')).filter((m) => m && m.type === 'exit').length;
    const before = await exits();
    await js("location.hash = '#videos'");
    assert.ok(await waitFor(async () => (await exits()) > before, 240000, 500), 'the clip was not exported');
    const done = (await app.collected('job:message')).filter((m) => m && m.type === 'done').at(-1);
    assert.equal(done?.status, 'done', JSON.stringify(done));
    assert.ok(service.seen.includes('GET /files/gong.wav?signature=e2e'), `the sound was not fetched: ${service.seen.join(', ')}`);
    const output = join(app.dataDir, 'projects', projectId, 'media', `clip-${String(clip.index).padStart(2, '0')}.mp4`);
    assert.ok(existsSync(output));
    const effect = bandLevel(output, 3.05, 0.5, 2500);
    const elsewhere = bandLevel(output, 6, 1, 2500);
    console.log(`around 2.5 kHz: ${effect} dB at the effect, ${elsewhere} dB elsewhere`);
    assert.ok(effect - elsewhere > 20, `no sound effect at 3 s (${effect} dB, elsewhere ${elsewhere} dB)`);
  });
});

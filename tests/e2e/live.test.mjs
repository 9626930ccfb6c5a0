// Live clipping in the real window: ffmpeg publishes an HLS live on the loopback address and a downloader
// first on the program's PATH maps one Twitch address to it. "Suivre" → "En live" → a card after the loud
// burst, whose clip is a 9:16 MP4 of the passage's length in the library; deleting it removes its project
// only; an unreachable channel shows its state and files its report; "Tout arrêter" leaves no recorder; quitting
// leaves nothing of the clipper's process group.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startHlsLive, writeFakeDownloader } from '../support/hls_live.mjs';
import { alive, childrenOf, screenshot, startApp, waitFor } from './harness.mjs';

const CHANNEL = 'https://www.twitch.tv/testeur';

const groupMembers = (pgid) => {
  try {
    return execFileSync('pgrep', ['-g', String(pgid)]).toString().split('\n').filter(Boolean).map(Number).filter(alive);
  } catch {
    return [];
  }
};
const cmdline = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
  } catch {
    return '';
  }
};
const processesNaming = (text) => {
  try {
    return execFileSync('pgrep', ['-f', '--', text]).toString().split('\n').filter(Boolean).map(Number).filter(alive);
  } catch {
    return [];
  }
};

describe('live clipping', { timeout: 600000 }, () => {
  let app;
  let live;
  let bin;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const text = (selector) => js('const el = document.querySelector(arguments[0]); return el ? el.textContent : null', selector);
  const follow = (url) =>
    js(
      `const field = document.getElementById('live-link');
       field.value = arguments[0];
       document.getElementById('live-follow').click();`,
      url,
    );
  const messages = async (type) => (await app.collected('live:message')).filter((m) => m && m.type === type);

  before(async () => {
    bin = join(process.env.TMPDIR || '/tmp', `trovalex-live-bin-${process.pid}`);
    mkdirSync(bin, { recursive: true });
    app = await startApp({
      token: 'e2e-token',
      env: { LANGUAGE: 'fr', PATH: `${bin}:${process.env.PATH}` },
      prepare: ({ dataDir }) => {
        mkdirSync(join(dataDir, 'projects', 'autre-projet'), { recursive: true });
        writeFileSync(join(dataDir, 'projects', 'autre-projet', 'garde.txt'), 'x');
      },
    });
    assert.ok(await waitFor(() => js("return !!document.getElementById('live-form')"), 30000), 'no live section');
    await app.collect('live:message');
    live = await startHlsLive(join(app.home, 'hls'), { burstAtSec: 22 });
    writeFakeDownloader(join(bin, 'yt-dlp'), CHANNEL, live.url);
  });
  after(async () => {
    await app?.stop();
    await live?.stop();
  });

  it('follows a channel and shows the clip of its loud moment', async () => {
    await follow(CHANNEL);
    assert.ok(await waitFor(async () => (await text('.live-form-added')) === 'testeur suivie', 20000), 'the follow was not confirmed');
    assert.ok(await waitFor(async () => (await text('.live-channel .live-state')) === 'En live', 60000), 'the channel is not live');
    assert.ok(await waitFor(() => js("return !!document.querySelector('.live-card')"), 300000, 500), 'no card');
    const [ready] = await messages('clip-ready');
    const [passage] = await messages('passage');
    assert.ok(ready && passage, 'no clip-ready or passage message');
    assert.equal(await js("return document.querySelector('.live-card').dataset.clipId"), ready.clipId);
    assert.equal(await js("return document.querySelector('.live-card-title').getAttribute('href')"), `#edit/${ready.projectId}/1`);

    const library = await app.call('library_list');
    const entry = library.value.find((e) => e.id === ready.projectId);
    assert.ok(entry, 'the clip is not in the library');
    const clip = entry.clips.find((c) => c.status === 'done');
    const probe = JSON.parse(
      execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height:format=duration', '-of', 'json', clip.output], { encoding: 'utf8' }),
    );
    const video = probe.streams.find((s) => s.width);
    assert.deepEqual([video.width, video.height], [720, 1280]);
    assert.ok(Math.abs(Number(probe.format.duration) - passage.durationSec) < 2, `${probe.format.duration} s for a ${passage.durationSec} s passage`);
    const records = JSON.parse(await js("return localStorage.getItem('trovalex.liveClips')"));
    assert.equal(records[0].id, `${ready.projectId}#1`);

    await js("document.querySelector('.live-cards').scrollIntoView({ block: 'end' })");
    await screenshot(app, 'live');
  });

  it('deletes the clip and its project only', async () => {
    const [ready] = await messages('clip-ready');
    await js("document.querySelector('.live-delete').click()");
    assert.ok(await waitFor(() => js("return document.getElementById('confirm-dialog').open"), 10000), 'no confirmation');
    await js("document.getElementById('confirm-ok').click()");
    assert.ok(await waitFor(() => js("return !document.querySelector('.live-card')"), 20000), 'the card stays');
    // The card goes as soon as the clipper forgets the clip; the page removes the project from the library
    // right after, and its folder last.
    const inLibrary = async () => (await app.call('library_list')).value.some((e) => e.id === ready.projectId);
    assert.ok(await waitFor(async () => !(await inLibrary()), 20000), 'the project stays in the library');
    assert.ok(await waitFor(() => !existsSync(join(app.dataDir, 'projects', ready.projectId)), 20000), 'the project folder stays');
    assert.ok(existsSync(join(app.dataDir, 'projects', 'autre-projet', 'garde.txt')), 'another project went too');
    assert.equal(await js("return localStorage.getItem('trovalex.liveClips')"), '[]');
  });

  it('shows an unreachable channel offline and files its report', async () => {
    await follow('https://www.twitch.tv/absent');
    const row = "document.querySelector('.live-channel[data-channel-id=\"twitch-absent\"] .live-state')";
    assert.ok(await waitFor(async () => (await js(`const el = ${row}; return el ? el.textContent : null`)) === 'Hors ligne', 60000), 'not offline');
    const reports = () =>
      readdirSync(join(app.dataDir, 'logs'))
        .filter((n) => n.startsWith('rapport-'))
        .map((n) => readFileSync(join(app.dataDir, 'logs', n), 'utf8'));
    assert.ok(
      await waitFor(() => reports().some((r) => r.includes('Étape : live.watch\nCode : stream_offline')), 20000),
      `no live.watch report: ${reports().join('\n---\n')}`,
    );
  });

  it('"Tout arrêter" stops every recorder, and quitting leaves nothing of the clipper', async () => {
    const port = new URL(live.url).port;
    assert.ok(processesNaming(`127.0.0.1:${port}`).length > 0, 'no recorder runs');
    await js("document.querySelector('.live-stop-all').click()");
    assert.ok(await waitFor(async () => (await text('.live-all-stopped')) === "Tout est à l'arrêt : aucun live n'est suivi.", 20000));
    assert.ok(await waitFor(() => processesNaming(`127.0.0.1:${port}`).length === 0, 20000), 'a recorder is left');
    assert.equal(await text('.live-stop-all'), 'Tout reprendre');

    const clipper = childrenOf(app.pid()).find((pid) => cmdline(pid).includes('live.mjs'));
    assert.ok(clipper, 'no clipper process');
    const pgid = Number(execFileSync('ps', ['-o', 'pgid=', '-p', String(clipper)]).toString().trim());
    const program = app.pid();
    app.call('app_quit').catch(() => {});
    assert.ok(await waitFor(() => !alive(program), 30000, 100), 'the program did not quit');
    assert.ok(await waitFor(() => groupMembers(pgid).length === 0, 10000, 100), `left: ${groupMembers(pgid)}`);
  });
});

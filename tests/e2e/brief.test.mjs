// The guided brief in the real window against the fake service: a written request is read first, one
// question is answered, and the local clip job starts with the settings the service read; a refused start
// launches locally at once. Then a video given to the material upload through the page's host object
// arrives whole at the service's storage.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';

import { dragFilesOntoWindow, makeVideo, screenshot, startAppOn, waitFor } from './harness.mjs';
import { startWorkspaceService } from './workspace_fake.mjs';

describe('the guided brief', { timeout: 600000 }, () => {
  let folder;
  let service;
  let app;
  let source;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const find = (css) => app.driver.findElement(By.css(css));
  const shown = (id) =>
    js('const el = document.getElementById(arguments[0]); return !!el && !el.hidden && el.offsetParent !== null', id);
  const briefCalls = () => service.seen.filter((r) => r.path.startsWith('/api/desktop/v1/brief'));

  // The options of the job the pipeline started, once it has written its job.json.
  const jobOptions = async (projectId) => {
    const file = join(app.dataDir, 'projects', projectId, 'job.json');
    let options = null;
    const written = await waitFor(() => {
      try {
        options = JSON.parse(readFileSync(file, 'utf8')).options ?? null;
      } catch {
        options = null;
      }
      return options !== null;
    }, 120000, 250);
    assert.ok(written, `no job.json for ${projectId}`);
    return options;
  };
  // The project of the job started since the last call.
  const known = new Set();
  const newProject = async () => {
    let id = null;
    await waitFor(async () => {
      const list = await app.call('library_list');
      id = list.ok ? list.value.find((e) => !known.has(e.id))?.id ?? null : null;
      return id !== null;
    }, 60000, 250);
    if (id) known.add(id);
    return id;
  };
  // Stops the job and waits until the composer can launch again.
  const stopJob = async () => {
    await app.call('job_cancel');
    assert.ok(await waitFor(async () => (await app.collected('job:message')).some((m) => m && m.type === 'exit'), 60000, 250),
      'the job did not end');
    assert.ok(await waitFor(() => js("return !document.getElementById('run').getAttribute('aria-busy')"), 20000));
  };
  const ask = async (text) => {
    const field = await find('#ask');
    await field.clear();
    await field.sendKeys(text);
  };

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'trovalex-brief-'));
    service = await startWorkspaceService(folder);
    app = await startAppOn(service);
    source = join(app.home, 'entretien.mp4');
    makeVideo(source, 200);
    assert.ok(await waitFor(() => js("return !!document.getElementById('composer') && !document.getElementById('app').hidden"), 30000),
      'the signed-in application did not open');
    const isSource = () => js("return document.querySelector('#composer-source .source-name')?.textContent === 'entretien.mp4'");
    await dragFilesOntoWindow([source]);
    assert.ok(await waitFor(isSource, 20000), 'the dropped video is not the source');
    // The preview's length is known before the request is sent.
    assert.ok(await waitFor(() => js("return /3:20/.test(document.querySelector('#composer-source .source-detail')?.textContent ?? '')"), 30000));
  });
  after(async () => {
    await app?.stop();
    service?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  it('reads the request, asks one question, then starts the local job with what it read', async () => {
    service.brief.push(
      { status: 200, body: { data: {
        id: 'brief_e2e', ready: false,
        messages: [{ role: 'user', text: 'deux clips courts' }, { role: 'assistant', text: 'Pour quel réseau ?', question: { id: 'net' } }],
        questions: [{ id: 'net', question: 'Pour quel réseau ?', required: true,
          choices: [{ id: 'tiktok', label: 'TikTok' }, { id: 'yt', label: 'YouTube' }] }],
      } } },
      { status: 200, body: { data: {
        id: 'brief_e2e', ready: true, questions: [],
        fields: { clipCount: 2, clipLength: 'short', subtitleLanguage: 'spoken' },
      } } },
    );
    await app.collect('job:message');
    await ask('deux clips courts');
    await (await find('#run')).click();

    assert.ok(await waitFor(() => shown('brief-send'), 20000), 'no question shown');
    assert.equal(await js("return document.getElementById('run').hidden"), true);
    const [start] = briefCalls();
    assert.equal(start.method, 'POST');
    assert.equal(start.headers.authorization, 'Bearer e2e-token');
    assert.deepEqual(JSON.parse(start.body), {
      text: 'deux clips courts',
      projectId: 'p-alpha',
      options: { clipLength: 'auto' },
      source: { name: 'entretien.mp4', durationSec: 200 },
    });
    assert.equal(await (await find('#brief-send')).getText(), 'Passer');
    assert.equal(await (await find('#brief-send')).isEnabled(), false, 'the required question is unanswered');
    await screenshot(app, 'brief-question');

    await (await find('#brief [data-q="0"][data-c="0"]')).click();
    assert.ok(await waitFor(async () => (await (await find('#brief-send')).getText()) === 'Continuer', 30000));
    await (await find('#brief-send')).click();

    const projectId = await newProject();
    assert.ok(projectId, 'no local job started');
    const answer = briefCalls()[1];
    assert.equal(answer.path, '/api/desktop/v1/brief/brief_e2e/answer');
    assert.deepEqual(JSON.parse(answer.body), { answers: [{ questionId: 'net', choiceIds: ['tiktok'] }] });
    const options = await jobOptions(projectId);
    assert.equal(options.clips, 2);
    assert.equal(options.clipLength, 'short');
    assert.equal(await js("return document.getElementById('brief').hidden"), true);
    await stopJob();
  });

  it('a refused start launches locally at once with the view\'s own settings', async () => {
    service.brief.push({ status: 403, body: undefined });
    await app.collect('job:message');
    const before = briefCalls().length;
    await ask('un seul clip');
    await (await find('#run')).click();
    const projectId = await newProject();
    assert.ok(projectId, 'no local job started');
    assert.equal(briefCalls().length, before + 1);
    const options = await jobOptions(projectId);
    assert.equal(options.clipLength, 'auto', 'the Create view\'s own length');
    assert.equal(options.clips, 10, 'and its automatic count');
    assert.equal(await js("return document.getElementById('brief').hidden"), true, 'nothing is said');
    await stopJob();
  });

  it('a video given to the material upload arrives whole at the storage and is listed', async () => {
    const video = join(app.home, 'plan.mp4');
    execFileSync('ffmpeg', [
      '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25', '-t', '10',
      '-vf', 'noise=alls=20:allf=t', '-c:v', 'libx264', '-preset', 'ultrafast', '-b:v', '21M', '-maxrate', '21M',
      '-bufsize', '4M', '-pix_fmt', 'yuv420p', video,
    ]);
    const bytes = readFileSync(video);
    assert.ok(bytes.length >= 19e6, `only ${bytes.length} bytes`);
    // The page hands the core 27 MB of base64 and waits for the whole upload: far past WebDriver's default 30 s
    // for a script on a loaded machine.
    await app.driver.manage().setTimeouts({ script: 300000 });
    const uploaded = await app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.trovalex.sceneUpload('p-alpha', 'plan.mp4', 'video/mp4', arguments[0]).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
      bytes.toString('base64'),
    );
    assert.equal(uploaded.ok, true, uploaded.error);
    assert.equal(uploaded.value.ok, true, JSON.stringify(uploaded.value));
    const { assetId } = uploaded.value.data;
    const stored = service.stored.get(`/storage/material/${assetId}`);
    assert.ok(stored, `nothing stored for ${assetId}`);
    assert.equal(stored.length, bytes.length);
    assert.equal(createHash('sha256').update(stored).digest('hex'), createHash('sha256').update(bytes).digest('hex'));
    const slot = service.seen.find((r) => r.method === 'POST' && r.path === '/api/desktop/v1/uploads');
    assert.equal(slot.body, JSON.stringify({ contentType: 'video/mp4', filename: 'plan.mp4', projectId: 'p-alpha', role: 'material', size: bytes.length }));
    const put = service.seen.find((r) => r.method === 'PUT' && r.path === `/storage/material/${assetId}`);
    assert.equal(put.headers['content-type'], 'video/mp4');
    assert.equal(put.headers.authorization, undefined, 'the storage gets no bearer token');
    assert.equal(service.materials.get(assetId).completed, true);

    const listed = await app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.trovalex.sceneUploads([arguments[0]]).then(done, (error) => done({ error: String(error) }));`,
      assetId,
    );
    assert.deepEqual(listed, { ok: true, data: { items: [{ id: assetId, status: 'ready' }] } });
  });
});

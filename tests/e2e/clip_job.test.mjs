import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { helper, makeVideo, startApp, waitFor } from './harness.mjs';

const probe = (path) => {
  const out = execFileSync('ffprobe', [
    '-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=codec_name,width,height:format=duration',
    '-of', 'json', path,
  ]);
  const info = JSON.parse(out);
  return { ...info.streams[0], duration: Number(info.format.duration) };
};

// The processes working on `source`: the pipeline and its ffmpeg children.
const processesOn = (source) => {
  const found = spawnSync('pgrep', ['-f', '--', source]);
  return found.stdout.toString().split('\n').filter(Boolean);
};

describe('a clip job from a video to clips', { timeout: 300000 }, () => {
  let app;
  let source;
  let made;
  before(async () => {
    app = await startApp({ token: 'e2e-token' });
    source = join(app.home, 'source video.mp4');
    makeVideo(source, 60);
    await app.collect('job:message');
  });
  after(async () => {
    await app?.stop();
  });

  const exitOf = async () => (await app.collected('job:message')).find((m) => m && m.type === 'exit');

  it('makes the clips the page asked for', async () => {
    const started = await app.call('job_start', { request: { sourcePath: source, clips: 2, clipLength: 10 } });
    assert.equal(started.ok, true, started.error);
    const { projectId } = started.value;
    assert.match(projectId, /^local-\d+$/);

    // One job at a time.
    const second = await app.call('job_start', { request: { sourcePath: source } });
    assert.deepEqual(second, { ok: false, error: 'busy' });

    assert.ok(await waitFor(exitOf, 240000, 500), 'the job did not end');
    const messages = await app.collected('job:message');
    const steps = new Set(messages.filter((m) => m.type === 'stage').map((m) => m.step));
    for (const step of ['prepare', 'select', 'render']) assert.ok(steps.has(step), `no ${step} stage`);
    const done = messages.find((m) => m.type === 'done');
    assert.ok(done, 'no done event');
    assert.equal(done.status, 'done');
    assert.equal((await exitOf()).code, 0);

    const list = await app.call('library_list');
    const entry = list.value.find((e) => e.id === projectId);
    assert.ok(entry, 'the project is not listed');
    assert.equal(entry.status, 'done');
    const clips = entry.clips.filter((c) => c.status === 'done');
    assert.equal(clips.length, 2);
    for (const clip of clips) {
      const info = probe(clip.output);
      assert.equal(info.codec_name, 'h264');
      assert.equal(info.width * 16, info.height * 9, `${info.width}x${info.height} is not 9:16`);
      assert.ok(info.duration > 7 && info.duration < 12, `duration ${info.duration}`);
    }
    const kept = await app.call('library_keep_clip', { id: projectId, index: clips[0].index });
    assert.equal(kept.ok, true, kept.error);
    made = { projectId, clip: clips[0], entry };
  });

  it('edits a made clip: its state, a draft read back, a preview, a phrase found', async () => {
    const { projectId, clip } = made;
    const state = await app.call('clip_edit_state', { projectId, clipIndex: clip.index });
    assert.equal(state.ok, true, state.error);
    assert.equal(state.value.source, source);
    assert.equal(typeof state.value.clip, 'object');
    assert.equal(state.value.draft, null);

    const start = Number(state.value.clip.startSec);
    const draft = { segments: [{ start, end: start + 5 }], titles: [{ text: 'Le bon moment', start, end: start + 2 }] };
    const saved = await app.call('clip_draft_save', { projectId, clipIndex: clip.index, draft });
    assert.equal(saved.ok, true, saved.error);
    const again = await app.call('clip_edit_state', { projectId, clipIndex: clip.index });
    assert.deepEqual(again.value.draft, draft);

    const preview = await app.call('clip_preview_make', { projectId, clipIndex: clip.index });
    assert.equal(preview.ok, true, preview.error);
    const withPreview = await app.call('clip_edit_state', { projectId, clipIndex: clip.index });
    assert.ok(withPreview.value.preview, 'no preview after clip_preview_make');
    assert.ok(withPreview.value.preview.plan.proxy.width > 0);
    // The page may now load the preview's video.
    const proxy = withPreview.value.preview.source;
    const loaded = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const video = document.createElement('video');
      video.muted = true;
      video.onloadedmetadata = () => done(video.duration);
      video.onerror = () => done('error ' + (video.error && video.error.code));
      video.src = window.__TROVALEX_IPC__.convertFileSrc(arguments[0]);`, proxy);
    assert.equal(typeof loaded, 'number', String(loaded));
    assert.ok(loaded > 0);

    // Without a speech recogniser the pipeline's transcript is empty: give the project the words a
    // recogniser would have found, then search them.
    const words = ['bonjour', 'à', 'tous', 'voici', 'le', 'bon', 'moment', 'du', 'jour'].map((text, i) => ({
      text, start: start + i * 0.5, end: start + i * 0.5 + 0.4,
    }));
    writeFileSync(join(app.dataDir, 'projects', projectId, 'media', 'transcript.json'), JSON.stringify({ engine: 'fixture', words }));
    const found = await app.call('quote_find', { projectId, query: 'le bon moment' });
    assert.equal(found.ok, true, found.error);
    assert.equal(found.value.ok, true);
    assert.equal(found.value.found, true);
    assert.equal(found.value.matches[0].start, start + 2);
    assert.equal(found.value.source, source);
  });

  it('a close while a job runs asks the page, and a cancelled job leaves no process', async () => {
    await app.collect('app:close-requested');
    await app.collect('job:message');
    const started = await app.call('job_start', { request: { sourcePath: source, clips: 3, clipLength: 15 } });
    assert.equal(started.ok, true, started.error);
    assert.ok(await waitFor(async () => (await app.collected('job:message')).some((m) => m.type === 'stage'), 60000, 200));
    assert.ok(processesOn(source).length > 0, 'the pipeline runs');

    execFileSync(helper, ['close-window', 'Trovalex']);
    assert.ok(await waitFor(async () => (await app.collected('app:close-requested')).length === 1, 10000));

    const cancelled = await app.call('job_cancel');
    assert.equal(cancelled.ok, true);
    assert.ok(await waitFor(exitOf, 30000, 200), 'the cancelled job did not end');
    assert.ok(await waitFor(() => processesOn(source).length === 0, 10000), 'a pipeline process is left');
    const list = await app.call('library_list');
    const entry = list.value.find((e) => e.id === started.value.projectId);
    assert.equal(entry.status, 'cancelled');
  });
});

// A library.json that is not the library's JSON: the job sets it aside, says so once through the program to
// the page, and records itself in a new library that the program lists.
describe('a clip job on a library.json that is not the library\'s JSON', { timeout: 300000 }, () => {
  let app;
  after(async () => {
    await app?.stop();
  });

  it('keeps the old bytes aside, tells where, and lists the new project', async () => {
    const broken = '{"projects":{"local-1":{"title":"Vacances"}}}';
    app = await startApp({
      token: 'e2e-token',
      prepare: ({ dataDir }) => {
        mkdirSync(dataDir, { recursive: true });
        writeFileSync(join(dataDir, 'library.json'), broken);
      },
    });
    const source = join(app.home, 'short video.mp4');
    makeVideo(source, 20);
    await app.collect('job:message');
    const started = await app.call('job_start', { request: { sourcePath: source, clips: 1, clipLength: 10 } });
    assert.equal(started.ok, true, started.error);
    assert.ok(await waitFor(async () => (await app.collected('job:message')).some((m) => m && m.type === 'exit'), 240000, 500), 'the job did not end');
    const messages = await app.collected('job:message');
    assert.equal(messages.find((m) => m.type === 'done')?.status, 'done');
    const told = messages.filter((m) => m.type === 'notice' && m.code === 'library_set_aside');
    assert.equal(told.length, 1, JSON.stringify(messages.filter((m) => m.type === 'notice')));
    assert.match(told[0].file, /\/library\.json\.unreadable-\d{8}-\d{6}$/);
    assert.equal(readFileSync(told[0].file, 'utf8'), broken);
    const list = await app.call('library_list');
    assert.deepEqual(list.value.map((e) => [e.id, e.status]), [[started.value.projectId, 'done']]);
  });
});

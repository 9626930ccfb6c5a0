import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { flush, loadBridge } from './bridge_env.mjs';

const lastCall = (env) => env.calls.at(-1);
// Values made in the page's realm, as plain data of this one.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

describe('command wrappers', () => {
  const cases = [
    ['moreClips', ['p', 's'], 'job_start', { request: { projectId: 'p', sourcePath: 's', more: 2 } }],
    ['moreClips', ['p', 's', 50], 'job_start', { request: { projectId: 'p', sourcePath: 's', more: 20 } }],
    ['moreClips', ['p', 's', 0], 'job_start', { request: { projectId: 'p', sourcePath: 's', more: 2 } }],
    ['moreClips', ['p', 's', -4], 'job_start', { request: { projectId: 'p', sourcePath: 's', more: 1 } }],
    ['moreClips', ['p', 's', 3, [{ a: 1 }]], 'job_start',
      { request: { projectId: 'p', sourcePath: 's', more: 3, clips: 3, sections: [{ a: 1 }] } }],
    ['moreClips', ['p', 's', 3, []], 'job_start', { request: { projectId: 'p', sourcePath: 's', more: 3 } }],
    ['editJob', ['p', 's', 2, { cut: 1 }], 'job_start',
      { request: { projectId: 'p', sourcePath: 's', editClip: 2, edit: { cut: 1 } } }],
    ['resumeJob', ['p', 's'], 'job_start', { request: { projectId: 'p', sourcePath: 's', resume: true } }],
    ['cancelJob', [], 'job_cancel', undefined],
    ['siteShow', [undefined, { x: 1 }], 'site_show', { path: null, bounds: { x: 1 } }],
    ['pickSource', [], 'pick_source', { label: null }],
    ['exportFile', ['/a.mp4'], 'export_file', { from: '/a.mp4', name: null, label: null }],
    ['workspace', ['fr'], 'workspace_get', { locale: 'fr', projectId: null }],
    ['workspaceVideos', ['fr', 'x'], 'workspace_videos', { locale: 'fr', projectId: 'x' }],
    ['siteVideoSave', ['o1'], 'workspace_video_save', { outputId: 'o1', kind: null, name: null, label: null }],
    ['siteVideoDelete', ['o1', 'clip'], 'workspace_video_delete', { outputId: 'o1', kind: 'clip' }],
    ['automationSet', ['a1', 'yes'], 'workspace_automation', { id: 'a1', active: true }],
    ['automationSet', ['a1', 0], 'workspace_automation', { id: 'a1', active: false }],
    ['accountPosts', ['acc'], 'publish_account_posts', { accountId: 'acc' }],
    ['publishConnect', ['tiktok'], 'publish_connect', { platform: 'tiktok', pages: null }],
    ['publishMark', ['acc'], 'publish_mark', { accountId: 'acc', at: null, projectId: null }],
    ['tiktokStats', ['acc'], 'tiktok_stats', { accountId: 'acc', refresh: false }],
    ['tiktokVideos', ['acc'], 'tiktok_videos', { accountId: 'acc', cursor: null }],
    ['liveReport', ['boom'], 'live_report', { code: 'boom', detail: null, step: null }],
    ['trayLabels', ['Ouvrir', 'Quitter'], 'tray_labels', { open: 'Ouvrir', quit: 'Quitter' }],
    ['clipEditState', ['p', 3], 'clip_edit_state', { projectId: 'p', clipIndex: 3 }],
    ['appInfo', [], 'app_info', undefined],
  ];
  for (const [member, args, cmd, expected] of cases) {
    it(`${member}(${args.map((a) => JSON.stringify(a)).join(', ')})`, async () => {
      const env = loadBridge();
      await env.host[member](...args);
      assert.deepEqual(lastCall(env), { cmd, args: expected });
    });
  }

  it('startJob cleans its fields', async () => {
    const env = loadBridge();
    const montage = Array.from({ length: 12 }, (_, i) => `m${i}`);
    await env.host.startJob({ sourcePath: '/v.mp4', clips: '3', clipLength: 'x', rangeStartSec: 5, rangeEndSec: NaN,
      clipLengthKey: 7, aiBroll: 'gif', montageFrom: montage, cleanup: 1, batchId: 'b1', prompt: 'drôle' });
    const { request } = lastCall(env).args;
    assert.equal(request.clips, 3);
    assert.equal(request.clipLength, 30);
    assert.equal(request.rangeStartSec, 5);
    assert.equal(request.rangeEndSec, null);
    assert.equal(request.clipLengthKey, null);
    assert.equal(request.aiBroll, null);
    assert.deepEqual(request.montageFrom, montage.slice(0, 10));
    assert.equal(request.cleanup, true);
    assert.equal(request.passage, false);
    assert.equal(request.batchId, 'b1');
    assert.equal(request.siteProjectId, null);
    assert.equal(request.prompt, 'drôle');
    await env.host.startJob({ sourcePath: '/v.mp4', montageFrom: [], aiBroll: 'video', clips: 0 });
    assert.equal(lastCall(env).args.request.montageFrom, null);
    assert.equal(lastCall(env).args.request.aiBroll, 'video');
    assert.equal(lastCall(env).args.request.clips, 1);
  });

  it('pickSources resolves with a list whatever the reply', async () => {
    const env = loadBridge({ reply: (cmd) => Promise.resolve(cmd === 'pick_sources' ? null : 0) });
    assert.deepEqual(plain(await env.host.pickSources('Vidéos')), []);
  });

  it('passes rejections through unchanged', async () => {
    const env = loadBridge({ reply: () => Promise.reject('busy') });
    await assert.rejects(env.host.libraryList(), (e) => e === 'busy');
  });
});

describe('live commands', () => {
  const liveEnv = () => loadBridge({ reply: () => Promise.resolve(null) });
  const sentIds = (env) => env.calls.filter((c) => c.cmd === 'live_send').map((c) => c.args.command.id);

  it('resolve each command by its own reply whatever the order', async () => {
    const env = liveEnv();
    const list = env.host.liveList();
    const add = env.host.liveAdd({ url: 'u' });
    const [listId, addId] = sentIds(env);
    assert.notEqual(listId, addId);
    assert.match(listId, /^c.+-1$/);
    assert.match(addId, /^c.+-2$/);
    assert.deepEqual(env.calls.find((c) => c.args?.command?.cmd === 'add').args.command, { cmd: 'add', id: addId, channel: { url: 'u' } });
    env.emit('live:message', { type: 'reply', id: addId, ok: true, channel: { id: 'ch2' } });
    env.emit('live:message', { type: 'reply', id: listId, ok: true });
    assert.deepEqual(plain(await add), { id: 'ch2' });
    assert.deepEqual(plain(await list), []);
  });

  it('reject a reply that is not ok, with "failed" when it has no code', async () => {
    const env = liveEnv();
    const pause = env.host.livePause('ch');
    env.emit('live:message', { type: 'reply', id: sentIds(env)[0], ok: false });
    await assert.rejects(pause, (e) => e.message === 'failed' && e.detail === null);
    const remove = env.host.liveRemove('ch');
    env.emit('live:message', { type: 'reply', id: sentIds(env)[1], ok: false, code: 'not_found', detail: 'x' });
    await assert.rejects(remove, (e) => e.message === 'not_found' && e.detail === 'x');
  });

  it('time out after 15 s; the late reply then goes to the listeners', async () => {
    const env = liveEnv();
    const seen = [];
    env.host.onLiveMessage((m) => seen.push(m));
    const status = env.host.liveStatus();
    env.clock.advance(14999);
    env.emit('live:message', { type: 'clip', id: 'x' });
    env.clock.advance(1);
    await assert.rejects(status, (e) => e.message === 'timeout');
    const late = { type: 'reply', id: sentIds(env)[0], ok: true };
    env.emit('live:message', late);
    assert.deepEqual(plain(seen), [{ type: 'clip', id: 'x' }, late]);
  });

  it('fail at once when live_send itself fails', async () => {
    const env = loadBridge({ reply: (cmd) => (cmd === 'live_send' ? Promise.reject('not_running') : Promise.resolve(null)) });
    await assert.rejects(env.host.liveSuspend(), (e) => e instanceof env.window.Error || e instanceof Error);
  });

  it('never take a reply meant for an earlier page load', async () => {
    const first = liveEnv();
    first.host.liveList();
    const second = liveEnv();
    const list = second.host.liveList();
    const seen = [];
    second.host.onLiveMessage((m) => seen.push(m));
    assert.notEqual(sentIds(first)[0], sentIds(second)[0]);
    second.emit('live:message', { type: 'reply', id: sentIds(first)[0], ok: true, channels: ['old'] });
    assert.equal(seen.length, 1);
    second.emit('live:message', { type: 'reply', id: sentIds(second)[0], ok: true, channels: ['new'] });
    assert.deepEqual(plain(await list), ['new']);
  });
});

describe('events', () => {
  it('fan out job messages and hand an empty object for a bare cloud message', () => {
    const env = loadBridge();
    const a = [];
    const b = [];
    const removeA = env.host.onJobMessage((m) => a.push(m));
    env.host.onJobMessage((m) => b.push(m));
    env.emit('job:message', { type: 'progress' });
    removeA();
    env.emit('job:message', { type: 'done' });
    assert.deepEqual(plain(a), [{ type: 'progress' }]);
    assert.deepEqual(plain(b), [{ type: 'progress' }, { type: 'done' }]);
    const cloud = [];
    env.host.onCloudMessage((m) => cloud.push(m));
    env.emit('cloud:message', undefined);
    assert.deepEqual(plain(cloud), [{}]);
  });

  it('report file drops as {type, paths}', () => {
    const env = loadBridge();
    const drops = [];
    env.host.onFileDrop((d) => drops.push(d));
    env.emit('drag:enter', { paths: ['/a.mp4'], position: { x: 1, y: 2 } });
    env.emit('drag:leave', {});
    assert.deepEqual(plain(drops), [{ type: 'enter', paths: ['/a.mp4'] }, { type: 'leave', paths: [] }]);
  });
});

describe('beat', () => {
  it('tells the core at load and every 5 s that the page lives', async () => {
    const env = loadBridge({ reply: () => Promise.reject('down') });
    const beats = () => env.calls.filter((c) => c.cmd === 'renderer_alive').length;
    assert.equal(beats(), 1);
    env.clock.advance(5000);
    env.clock.advance(5000);
    await flush();
    assert.equal(beats(), 3);
  });
});

describe('start screen', () => {
  const text = (env) => env.window.document.getElementById('boot-text').textContent;
  const cases = [
    [['pt-BR', 'de-AT'], 'Trovalex wird geöffnet…'],
    [['pt-BR'], 'Ouverture de Trovalex…'],
    [['EN-gb'], 'Opening Trovalex…'],
    [['zh-Hans-CN', 'en'], '正在打开 Trovalex…'],
  ];
  for (const [languages, opening] of cases) {
    it(`speaks ${opening} for ${languages.join(', ')}`, () => {
      assert.equal(text(loadBridge({ languages })), opening);
    });
  }

  it('shows the failure with retry and reset before done, and nothing after', () => {
    const env = loadBridge({ languages: ['en-US'] });
    env.boot.fail(new Error('boom'));
    const doc = env.window.document;
    assert.equal(text(env), 'Trovalex could not be displayed.');
    assert.equal(doc.getElementById('boot-actions').hidden, false);
    assert.equal(doc.getElementById('boot-retry-text').textContent, 'Try again');
    assert.match(doc.getElementById('boot-reset').title, /^Reset the display\nYour videos/);
    assert.equal(doc.getElementById('boot-reset').getAttribute('aria-label'), doc.getElementById('boot-reset').title);

    const later = loadBridge({ languages: ['en-US'] });
    later.boot.done();
    assert.equal(later.window.document.getElementById('boot').hidden, true);
    later.boot.fail(new Error('after'));
    later.clock.advance(30000);
    assert.equal(text(later), 'Opening Trovalex…');
    assert.equal(later.window.document.getElementById('boot-actions').hidden, true);
  });

  it('fails by itself 30 s after load when the interface never says done', () => {
    const env = loadBridge();
    env.clock.advance(29999);
    assert.equal(text(env), 'Ouverture de Trovalex…');
    env.clock.advance(1);
    assert.equal(text(env), "Trovalex n'a pas pu s'afficher.");
  });
});

// Page logic shared with the site: links, class tables and the figures of a running job.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageFile } from './page_env.mjs';

const page = {};
vm.runInNewContext(pageFile('core.js'), { window: page, URL, Date, Math, Number, Object, String });
const { links, chrome, cards, running } = page.CORE;

test('links are classified by scheme and domain', () => {
  const cases = [
    ['http://www.tiktok.com/@a/video/1', 'invalid'],
    ['https://www.tiktok.com/@a/video/1', 'social'],
    ['https://help.instagram.com/x', 'social'],
    ['  https://youtu.be/abcdef  ', 'social'],
    ['https://fb.watch/xyz', 'social'],
    ['not an address', 'invalid'],
    ['ftp://example.com/a.mp4', 'invalid'],
    ['https://x.com/a/status/1', 'unsupported'],
    ['https://mobile.twitter.com/a', 'unsupported'],
    ['https://docs.google.com/d/1', 'unsupported'],
    ['https://www.icloud.com/photos', 'unsupported'],
    ['https://vimeo.com/123', 'unsupported'],
    ['https://www.vimeo.com/123', 'unsupported'],
    ['https://player.vimeo.com/video/123', 'unsupported'],
    ['https://player.vimeo.com/other/123', 'ok'],
    ['https://notvimeo.com/123', 'ok'],
    ['https://www.twitch.tv/videos/1', 'ok'],
    ['https://example.com/video.mp4', 'ok'],
  ];
  for (const [value, want] of cases) assert.equal(links.classifyLink(value), want, value);
});

test('platform, desktop-only links and source names', () => {
  assert.equal(links.socialPlatform('http://www.youtube.com/watch?v=abcdef'), 'youtube');
  assert.equal(links.socialPlatform('https://m.facebook.com/x'), 'facebook');
  assert.equal(links.socialPlatform('https://example.com'), null);
  assert.equal(links.socialPlatform('nope'), null);
  assert.equal(links.desktopOnlyLink('https://clips.twitch.tv/abc'), true);
  assert.equal(links.desktopOnlyLink('https://kick.com/chan'), true);
  assert.equal(links.desktopOnlyLink('https://kick.community/x'), false);
  assert.equal(links.desktopOnlyLink('kick.com'), false);
  const sources = [
    ['https://www.tiktok.com/@a', 'TikTok'],
    ['twitch-clip:AbcDef', 'Twitch'],
    ['un texte quelconque', 'un texte quelconque'],
    ['https://www.Example.org/a', 'example.org'],
    ['https://www.twitch.tv/videos/1', 'Twitch'],
    ['https://kick.com/a', 'Kick'],
    ['https://drive.google.com/file/d/1', 'Google Drive'],
    ['https://drive.usercontent.google.com/download?id=1', 'Google Drive'],
    ['https://www.dropbox.com/s/a', 'Dropbox'],
    ['https://dl.dropboxusercontent.com/a', 'Dropbox'],
    ['https://we.tl/t-1', 'WeTransfer'],
    ['https://acme.wetransfer.com/downloads/1', 'WeTransfer'],
  ];
  for (const [value, want] of sources) assert.equal(links.linkSource(value), want, value);
  assert.deepEqual({ ...links.SOCIAL_PLATFORM_NAMES }, { tiktok: 'TikTok', instagram: 'Instagram', youtube: 'YouTube', facebook: 'Facebook' });
});

test('takeLink takes the first complete link out of the text', () => {
  const text = 'see https://example.com/a). ok';
  assert.deepEqual({ ...links.takeLink(text, false) }, { url: 'https://example.com/a', rest: 'see ok' });
  assert.equal(links.takeLink('see https://example.com/a', false), null);
  assert.deepEqual({ ...links.takeLink('see https://example.com/a', true) }, { url: 'https://example.com/a', rest: 'see ' });
  assert.deepEqual({ ...links.takeLink('  HTTP://A.com/x»\tand   more ', false) }, { url: 'HTTP://A.com/x', rest: 'and more ' });
  assert.deepEqual({ ...links.takeLink('<https://a.com/x> y', true) }, { url: 'https://a.com/x', rest: '<> y' });
  assert.equal(links.takeLink('no link here ', true), null);
  assert.equal(links.takeLink('https://a.com/<x', false), null, 'a run cut by "<" is not followed by white space');
});

test('YouTube thumbnails', () => {
  const cases = [
    ['https://www.youtube.com/shorts/abcDEF_12-x', 'https://i.ytimg.com/vi/abcDEF_12-x/hqdefault.jpg'],
    ['https://youtu.be/abcdef?t=3', 'https://i.ytimg.com/vi/abcdef/hqdefault.jpg'],
    ['https://m.youtube.com/watch?v=abcdefg', 'https://i.ytimg.com/vi/abcdefg/hqdefault.jpg'],
    ['https://music.youtube.com/watch?v=abcdefg', 'https://i.ytimg.com/vi/abcdefg/hqdefault.jpg'],
    ['https://www.youtube.com/embed/abcdefg', 'https://i.ytimg.com/vi/abcdefg/hqdefault.jpg'],
    ['https://www.youtube.com/live/abcdefg?si=1', 'https://i.ytimg.com/vi/abcdefg/hqdefault.jpg'],
    ['https://youtu.be/abcde', null],
    ['https://www.youtube.com/watch?v=abc%20def', null],
    ['https://www.youtube.com/channel/abcdefgh', null],
    ['https://vimeo.com/abcdefgh', null],
    ['youtube', null],
  ];
  for (const [value, want] of cases) assert.equal(links.youtubeThumbnail(value), want, value);
});

test('class tables carry every name and the arrow-key selector', () => {
  for (const name of ['BAR_ROW', 'PAGE', 'BACK', 'TRAIL_ROW', 'TRAIL', 'CRUMB', 'CRUMB_CURRENT', 'STEPPER', 'STEP', 'STEP_OFF', 'STEP_POSITION']) {
    assert.equal(typeof chrome[name], 'string', name);
  }
  assert.equal(chrome.ARROW_KEYS_TAKEN, 'input, textarea, select, video, audio, [role=slider], [role=textbox], [role=listbox], [role=tablist]');
  assert.equal(Object.keys(cards).length, 34);
  assert.ok(Object.values(cards).every((v) => typeof v === 'string' && v));
  assert.equal(Object.keys(running).filter((k) => k.startsWith('RUN_')).length, 31);
});

// A translator that shows the key and its variables.
const t = (key, vars) => (vars ? `${key} ${JSON.stringify(vars)}` : key);
const MIN = 60000;

test('what a job is doing', () => {
  const cases = [
    ['ad', 'assets', null, 'runningJob.phrase.adMedia'],
    ['ad', 'voice', null, 'runningJob.phrase.adVoice'],
    ['ad', 'edit', null, 'runningJob.phrase.adEdit'],
    ['ad', 'render', null, 'runningJob.phrase.adEdit'],
    ['ad', 'upload', null, 'runningJob.phrase.adScript'],
    ['video', 'upload', null, 'runningJob.phrase.upload'],
    ['cleanup', 'analysis', null, 'runningJob.phrase.cleanup'],
    ['video', 'analysis', null, 'runningJob.phrase.analysis'],
    ['video', 'render', { done: 1, total: 3 }, 'runningJob.phrase.clipsCount {"done":1,"total":3}'],
    ['video', 'clips', { total: 3 }, 'runningJob.phrase.clipsCount {"done":0,"total":3}'],
    ['video', 'editing', null, 'runningJob.phrase.clips'],
    ['video', null, null, 'runningJob.phrase.preparing'],
  ];
  for (const [kind, step, counts, want] of cases) assert.equal(running.runPhrase(t, kind, step, counts), want);
});

test('running figures: percent, time left, stuck', () => {
  const start = Date.UTC(2026, 0, 1, 10, 0, 0);
  const montage = (done, total, extra = {}) => ({ kind: 'video', step: 'clips', progress: { done, total }, stepStartedAt: start, ...extra });
  let f = running.runFigures(montage(0, 4), t, start + 30000);
  assert.equal(f.pct, 6.25);
  assert.equal(f.left, '');
  assert.equal(f.total, 4);
  assert.equal(running.runFigures(montage(4, 4), t, start).pct, 99);

  const ratio = (r, elapsed) => running.runFigures({ kind: 'video', step: 'analysis', progressRatio: r, startedAt: new Date(start).toISOString() }, t, start + elapsed);
  assert.equal(ratio(0.08, 30000).left, 'runningJob.minutesLeft {"count":6}');
  assert.equal(ratio(0.5, 30000).left, 'runningJob.lessThanMinute');
  assert.equal(ratio(0.079, 30000).left, '');
  assert.equal(ratio(0.5, 20000).left, '', 'not before 20 s');
  assert.equal(ratio(1, 30000).left, '');
  assert.equal(running.runFigures({ kind: 'video', progress: 1.7 }, t, null).pct, 100);
  assert.equal(running.runFigures({ kind: 'video', phase: { ratio: -0.5 } }, t, null).pct, 0);
  assert.equal(running.runFigures({ kind: 'video', step: 'render', phase: { clipsTotal: 2, clipsReady: 1 } }, t, null).pct, 62.5);
  assert.equal(running.runFigures({ kind: 'cleanup', stage: { key: 'render', done: 1, total: 2 } }, t, null).pct, 62.5);

  // A montage with nothing to make shows no figure rather than NaN.
  f = running.runFigures(montage(0, 0), t, start + 30000);
  assert.equal(f.pct, null);
  assert.equal(f.left, '');

  const stalled = (status) => running.runFigures({ ...montage(1, 4), stalled: true, status }, t, start + 61 * MIN);
  f = stalled('running');
  assert.equal(f.stuck, true);
  assert.equal(f.left, '');
  f = stalled('failed');
  assert.equal(f.stuck, false);
  assert.equal(f.left, 'runningJob.slow');
  assert.equal(running.runFigures({ ...montage(1, 4), stalled: true }, t, start + 59 * MIN).stuck, false);
  assert.equal(running.runFigures({ ...montage(1, 4), stalled: true }, t, null).stuck, false);
});

test('launched on a date at a time', () => {
  const formatters = { date: new Intl.DateTimeFormat('fr', { day: 'numeric', month: 'short' }) };
  const iso = new Date(2026, 2, 5, 9, 7).toISOString();
  assert.equal(running.launchedOn(t, formatters, iso), 'runningJob.launchedOn {"date":"5 mars","time":"09:07"}');
});

// The publishing panel's per-clip history in local storage: one entry per account, only ids and states,
// the earlier date kept for the same post, at most 400 clips (the oldest dropped), and a storage that is
// unreadable or refuses writes never stops the panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MemoryStorage } from './bridge_env.mjs';
import {
  CLIP_POSTS_KEY,
  CLIP_POSTS_MAX,
  clipHistory,
  rememberClipPosts,
} from '../../renderer/src/app/publish-history.js';


const stored = (storage) => JSON.parse(storage.getItem(CLIP_POSTS_KEY));

test('entries keep ids and states only, one per account, with the earlier date of the same post', () => {
  const storage = new MemoryStorage();
  const now = () => '2026-12-14T01:00:00.000Z';
  rememberClipPosts(
    'p1',
    3,
    [
      {
        postId: 'post-1',
        accountId: 'yt',
        platform: 'youtube',
        state: 'uploading',
        url: null,
        caption: 'secret words',
        accessToken: 'tok',
        tiktokPrivacy: null,
        error: null,
        later: true,
      },
      { postId: '', accountId: 'tt', platform: 'tiktok', state: 'failed', error: 'refus', at: '2026-01-01T00:00:00Z' },
      { postId: 'x', state: 'published' },
      { postId: 'y', accountId: 'ig', state: null },
    ],
    storage,
    now,
  );
  assert.deepEqual(stored(storage), {
    'p1#3': [
      { postId: 'post-1', accountId: 'yt', platform: 'youtube', state: 'uploading', at: now() },
      { postId: '', accountId: 'tt', platform: 'tiktok', state: 'failed', error: 'refus', at: '2026-01-01T00:00:00Z' },
    ],
  });

  // Later: the same YouTube post is published (its first date stays); TikTok gets a new post (a new date).
  const later = () => '2026-12-14T02:00:00.000Z';
  rememberClipPosts(
    'p1',
    3,
    [
      { postId: 'post-1', accountId: 'yt', platform: 'youtube', state: 'published', url: 'https://youtube.com/s/1' },
      { postId: 'post-2', accountId: 'tt', platform: 'tiktok', state: 'sent', publicationId: 'pub-9' },
    ],
    storage,
    later,
  );
  assert.deepEqual(clipHistory('p1', 3, storage), [
    {
      postId: 'post-1',
      accountId: 'yt',
      platform: 'youtube',
      state: 'published',
      url: 'https://youtube.com/s/1',
      at: now(),
    },
    { postId: 'post-2', accountId: 'tt', platform: 'tiktok', state: 'sent', at: later(), publicationId: 'pub-9' },
  ]);
  assert.deepEqual(clipHistory('p1', 4, storage), []);
  assert.deepEqual(clipHistory('p2', 3, storage), []);
});

test('the history holds 400 clips: a clip written goes to the end and the oldest goes out', () => {
  const storage = new MemoryStorage();
  const all = {};
  for (let i = 0; i < CLIP_POSTS_MAX; i += 1) all[`p#${i}`] = [{ accountId: 'a', state: 'published' }];
  storage.setItem(CLIP_POSTS_KEY, JSON.stringify(all));

  // Rewriting a clip already there moves it to the end and drops nothing.
  rememberClipPosts('p', 0, [{ postId: 'n', accountId: 'a', state: 'queued' }], storage);
  let keys = Object.keys(stored(storage));
  assert.equal(keys.length, CLIP_POSTS_MAX);
  assert.equal(keys[0], 'p#1');
  assert.equal(keys.at(-1), 'p#0');

  rememberClipPosts('q', 7, [{ postId: 'n', accountId: 'a', state: 'queued' }], storage);
  keys = Object.keys(stored(storage));
  assert.equal(keys.length, CLIP_POSTS_MAX);
  assert.equal(keys[0], 'p#2');
  assert.ok(!keys.includes('p#1'));
  assert.deepEqual(keys.slice(-2), ['p#0', 'q#7']);
});

test('unreadable storage counts as empty, unreadable entries are skipped and a refused write is ignored', () => {
  for (const raw of ['{', '[]', '"x"', 'null', '42']) {
    const storage = new MemoryStorage();
    storage.setItem(CLIP_POSTS_KEY, raw);
    assert.deepEqual(clipHistory('p', 1, storage), [], raw);
    rememberClipPosts('p', 1, [{ postId: 'a1', accountId: 'a', state: 'queued', at: 'then' }], storage);
    assert.deepEqual(stored(storage), { 'p#1': [{ postId: 'a1', accountId: 'a', state: 'queued', at: 'then' }] }, raw);
  }

  const storage = new MemoryStorage();
  storage.setItem(
    CLIP_POSTS_KEY,
    JSON.stringify({
      'p#1': [null, 'x', { accountId: 1, state: 'queued' }, { accountId: 'a' }, { accountId: 'b', state: 'failed' }],
      'p#2': { accountId: 'b', state: 'failed' },
    }),
  );
  assert.deepEqual(clipHistory('p', 1, storage), [{ accountId: 'b', state: 'failed' }]);
  assert.deepEqual(clipHistory('p', 2, storage), []);

  const blocked = {
    getItem() {
      throw new Error('blocked');
    },
    setItem() {
      throw new Error('full');
    },
  };
  assert.deepEqual(clipHistory('p', 1, blocked), []);
  assert.doesNotThrow(() => rememberClipPosts('p', 1, [{ accountId: 'a', state: 'queued' }], blocked));
});

// The last state of each local clip on each publishing account, kept in the page's local storage so that
// the publishing panel shows it again after a restart. Ids and states only: never a token, never a text
// the user wrote.
import { loadSaved, saveChoice } from './storage.js';

export const CLIP_POSTS_KEY = 'trovalex.clipPosts';
export const CLIP_POSTS_MAX = 400;

const KEPT = [
  'postId',
  'accountId',
  'platform',
  'state',
  'url',
  'tiktokPrivacy',
  'tiktokFallback',
  'error',
  'at',
  'publicationId',
];

const clipKey = (projectId, clipIndex) => `${projectId}#${clipIndex}`;

function readAll(storage) {
  const all = loadSaved(CLIP_POSTS_KEY, {}, storage);
  return all && typeof all === 'object' && !Array.isArray(all) ? all : {};
}

function kept(post) {
  const entry = {};
  for (const name of KEPT) {
    if (post[name] !== null && post[name] !== undefined) entry[name] = post[name];
  }
  return entry;
}

const readable = (entry) =>
  Boolean(entry) && typeof entry === 'object' && typeof entry.accountId === 'string' && typeof entry.state === 'string';

// The clip's entries, one per account; anything unreadable counts as none.
export function clipHistory(projectId, clipIndex, storage = globalThis.localStorage) {
  const entries = readAll(storage)[clipKey(projectId, clipIndex)];
  return Array.isArray(entries) ? entries.filter(readable).map(kept) : [];
}

// Writes the clip's posts, one entry per account in place of the account's earlier one. "at" is the post's
// own, else the earlier entry's for the same post, else now. The clip goes to the end; the oldest clips
// beyond the limit are dropped. A storage that refuses the write is left as it was.
export function rememberClipPosts(
  projectId,
  clipIndex,
  posts,
  storage = globalThis.localStorage,
  now = () => new Date().toISOString(),
) {
  const all = readAll(storage);
  const key = clipKey(projectId, clipIndex);
  const byAccount = new Map(clipHistory(projectId, clipIndex, storage).map((entry) => [entry.accountId, entry]));
  for (const post of posts || []) {
    if (!readable(post)) continue;
    const earlier = byAccount.get(post.accountId);
    const entry = kept(post);
    if (entry.at === undefined) {
      entry.at = earlier && earlier.at !== undefined && earlier.postId === entry.postId ? earlier.at : now();
    }
    byAccount.set(post.accountId, entry);
  }
  delete all[key];
  all[key] = [...byAccount.values()];
  const keys = Object.keys(all);
  for (const old of keys.slice(0, Math.max(0, keys.length - CLIP_POSTS_MAX))) delete all[old];
  saveChoice(CLIP_POSTS_KEY, all, storage);
}

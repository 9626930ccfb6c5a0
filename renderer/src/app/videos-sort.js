// The clip sorter ("sort-dialog"): one unsorted clip at a time, kept or deleted, the arrow keys choosing
// delete (left) and keep (right). Closing it empties it and redraws My videos. Opened to publish a clip
// not yet kept, keeping that clip closes it and goes on to what the user asked for (`onKept`).
//
// Each choice acts on the clip shown when it was made, and the sorter moves on to the next clip at once:
// a user sorts at the pace of the presses, not of the saves. The saves go on behind, one after another in
// the order of the choices (shared by every opening of the sorter, so that a clip still being saved is
// not offered again). A save that fails brings its clip back in front with "Choix non enregistré"; after
// the sorter was closed, the words are shown in a passing message, and My videos, drawn once the saves
// are over, shows the clip still to sort.
//
// The choices stay the same two buttons from clip to clip, so a press that goes down while the sorter
// moves on (a failed save bringing a clip back) still comes up on the button it went down on; such a
// press acts on the clip shown when it went down. Each button names the clip it stands for
// (`HOLD_FOR`), so a double-click's second press, which meets the next clip's choices, is held back
// (presses.js).
import { sortQueue } from './videos-model.js';
import { releaseMedia } from './media.js';
import { HOLD_FOR } from './presses.js';

const itemKey = (item) => `${item.entry.id}#${item.clip.index}`;

export function createLocalSort({ shell, win, pieces }) {
  const { $, host, state, t, escapeHtml, log, icon, siteAside, toast } = shell;
  const { videoUrl, expiryPillHtml, removeClip, redraw } = pieces;

  let localSort = null;
  let wired = false;
  // The saves, in the order of the choices, and the clips they are for.
  let saves = Promise.resolve();
  const saving = new Set();
  // The clip a pointer press on a choice went down for, until its click.
  let pressedFor = null;

  // The first clip not chosen yet: a failed save makes its clip the first again.
  const current = () => (localSort ? localSort.items.find((item) => !item.chosen) ?? null : null);
  const left = () => localSort.items.filter((item) => !item.chosen).length;

  function closeButton() {
    return `<button type="button" class="btn-ghost videos-sort-close" data-hold-double data-sort="close" aria-label="${escapeHtml(
      t('common:close'),
    )}">${icon('close')}</button>`;
  }

  function drawDone(dialog) {
    if (dialog.querySelector('.videos-sort-done')) return;
    releaseMedia(dialog);
    dialog.innerHTML =
      `${closeButton()}<div class="videos-sort-done"><p class="videos-sort-title">${escapeHtml(t('videos:sort.done'))}</p>` +
      `<button type="button" class="btn" data-hold-double data-sort="close">${escapeHtml(t('videos:sort.back'))}</button></div>`;
  }

  // The clip view is built once; moving on changes its picture, its words and what the choices stand for.
  function drawClip(dialog, item) {
    if (!dialog.querySelector('.videos-sort-choices')) {
      releaseMedia(dialog);
      dialog.innerHTML =
        `${closeButton()}<div class="videos-sort-stage"></div>` +
        `<p class="videos-sort-left meta"></p>` +
        `<p class="videos-sort-error" role="status"></p>` +
        `<div class="videos-sort-choices">` +
        `<button type="button" class="btn-danger" data-hold-double data-sort="reject">${icon('trash')}<span>${escapeHtml(
          t('videos:sort.reject'),
        )}</span></button>` +
        `<button type="button" class="btn" data-hold-double data-sort="keep">${icon('check')}<span>${escapeHtml(
          t('videos:sort.keep'),
        )}</span></button></div>`;
    }
    const key = itemKey(item);
    const stage = dialog.querySelector('.videos-sort-stage');
    if (stage.dataset.clip !== key) {
      releaseMedia(stage);
      stage.dataset.clip = key;
      stage.innerHTML =
        `<video class="videos-sort-video" src="${escapeHtml(videoUrl(item.clip.output))}" autoplay loop playsinline></video>` +
        expiryPillHtml(item.clip.expiresAt);
      const video = stage.querySelector('video');
      try {
        const playing = video && video.play();
        if (playing && typeof playing.catch === 'function') playing.catch(() => {});
      } catch {
        // a player that cannot start stays on its first frame
      }
    }
    dialog.querySelector('.videos-sort-left').textContent = t('videos:sort.remaining', { count: left() });
    dialog.querySelector('.videos-sort-error').textContent = localSort.error ?? '';
    for (const button of dialog.querySelectorAll('.videos-sort-choices [data-sort]')) button.setAttribute(HOLD_FOR, key);
  }

  function draw() {
    const dialog = $('sort-dialog');
    if (!dialog || !localSort) return;
    const item = current();
    if (item) drawClip(dialog, item);
    else drawDone(dialog);
  }

  async function save(sort, item, keep) {
    const key = itemKey(item);
    try {
      if (keep) await host.libraryKeepClip(item.entry.id, item.clip.index);
      else await removeClip(item.entry, item.clip.index);
      // The page's library follows what was saved until My videos reads it again: a sorter opened
      // meanwhile offers neither clip, and the last clip of a project being made stays.
      if (keep) item.clip.kept = true;
      else if (Array.isArray(item.entry.clips)) item.entry.clips = item.entry.clips.filter((clip) => clip !== item.clip);
    } catch (err) {
      log(`tri : ${err && err.message ? err.message : err}`);
      item.chosen = false;
      sort.error = t('videos:sort.failed');
      if (localSort === sort) draw();
      else if (toast) toast(sort.error);
      return;
    } finally {
      saving.delete(key);
    }
    if (keep && localSort === sort && sort.onKept && item === sort.target) {
      sort.afterClose = sort.onKept;
      closeDialog();
    }
  }

  // Chooses for `item` (the clip shown) and moves on; the save waits for the saves of earlier choices.
  function choose(keep, item = current()) {
    const sort = localSort;
    if (!sort || !item || item.chosen || !sort.items.includes(item)) return;
    item.chosen = true;
    sort.error = null;
    saving.add(itemKey(item));
    draw();
    saves = saves
      .then(() => save(sort, item, keep))
      .catch((err) => log(`tri : ${err && err.message ? err.message : err}`));
  }

  function closeDialog() {
    const dialog = $('sort-dialog');
    if (dialog && dialog.open) dialog.close();
  }

  function wire() {
    if (wired) return;
    wired = true;
    const dialog = $('sort-dialog');
    dialog.addEventListener('pointerdown', (event) => {
      const button = event.target.closest('[data-sort="keep"], [data-sort="reject"]');
      pressedFor = button && event.button === 0 ? { item: current(), what: button.dataset.sort } : null;
    });
    dialog.addEventListener('click', (event) => {
      const button = event.target.closest('[data-sort]');
      const pressed = pressedFor;
      pressedFor = null;
      if (!button || button.disabled) return;
      const what = button.dataset.sort;
      if (what === 'close') {
        closeDialog();
        return;
      }
      // A click from the pointer acts on the clip its press went down for; one from a key, on the clip shown.
      const item = pressed && event.detail !== 0 && pressed.what === what ? pressed.item : current();
      choose(what === 'keep', item);
    });
    dialog.addEventListener('keydown', (event) => {
      if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
      const taken = win.CORE && win.CORE.chrome ? win.CORE.chrome.ARROW_KEYS_TAKEN : null;
      if (taken && event.target && event.target.closest && event.target.closest(taken)) return;
      event.preventDefault();
      // A key held down repeats: each clip is chosen by a press of its own.
      if (event.repeat) return;
      choose(event.key === 'ArrowRight');
    });
    dialog.addEventListener('close', () => {
      if (dialog.open || !localSort) return;
      const afterClose = localSort.afterClose;
      localSort = null;
      pressedFor = null;
      releaseMedia(dialog);
      dialog.replaceChildren();
      siteAside(false);
      // My videos once the choices made are saved: a clip whose save failed is shown still to sort.
      saves.then(() => redraw());
      // After the sorter is gone, so that what opens next is not closed with it.
      if (afterClose) afterClose();
    });
  }

  // projectIds: the entries whose clips are sorted, in that order; clipIndex (with clipProjectId, the
  // entry of the card it was opened from) brings that clip to the front. onKept: called, once the sorter
  // has closed, when that clip is kept; deleting it goes on to the next clip as usual.
  function openLocalSort(projectIds, clipIndex, clipProjectId, onKept = null) {
    const dialog = $('sort-dialog');
    if (!dialog) return;
    wire();
    const items = sortQueue(state.projects, projectIds, clipIndex, clipProjectId)
      .filter((item) => !saving.has(itemKey(item)))
      .map((item) => ({ ...item, chosen: false }));
    const owner = clipProjectId ?? (Array.isArray(projectIds) ? projectIds[0] : projectIds);
    const target = items.find((item) => item.clip.index === clipIndex && item.entry.id === owner) ?? null;
    localSort = { items, error: null, target, onKept: typeof onKept === 'function' ? onKept : null, afterClose: null };
    draw();
    if (!dialog.open) {
      siteAside(true);
      dialog.showModal();
    }
  }

  return { openLocalSort, sortState: () => localSort };
}

// The clip sorter ("sort-dialog"): one unsorted clip at a time, kept or deleted, the arrow keys choosing
// delete (left) and keep (right). Closing it empties it and redraws My videos. Opened to publish a clip
// not yet kept, keeping that clip closes it and goes on to what the user asked for (`onKept`).
import { sortQueue } from './videos-model.js';
import { releaseMedia } from './media.js';

export function createLocalSort({ shell, win, pieces }) {
  const { $, host, state, t, escapeHtml, log, icon, siteAside } = shell;
  const { videoUrl, expiryPillHtml, removeClip, redraw } = pieces;

  let localSort = null;
  let wired = false;

  const current = () => (localSort && localSort.at < localSort.items.length ? localSort.items[localSort.at] : null);

  function draw() {
    const dialog = $('sort-dialog');
    if (!dialog || !localSort) return;
    const item = current();
    releaseMedia(dialog);
    const close = `<button type="button" class="btn-ghost videos-sort-close" data-hold-double data-sort="close" aria-label="${escapeHtml(
      t('common:close'),
    )}">${icon('close')}</button>`;
    if (!item) {
      dialog.innerHTML =
        `${close}<div class="videos-sort-done"><p class="videos-sort-title">${escapeHtml(t('videos:sort.done'))}</p>` +
        `<button type="button" class="btn" data-hold-double data-sort="close">${escapeHtml(t('videos:sort.back'))}</button></div>`;
      return;
    }
    const left = localSort.items.length - localSort.at;
    const busy = localSort.busy ? ' disabled' : '';
    dialog.innerHTML =
      `${close}<div class="videos-sort-stage">` +
      `<video class="videos-sort-video" src="${escapeHtml(videoUrl(item.clip.output))}" autoplay loop playsinline></video>` +
      `${expiryPillHtml(item.clip.expiresAt)}</div>` +
      `<p class="videos-sort-left meta">${escapeHtml(t('videos:sort.remaining', { count: left }))}</p>` +
      `<p class="videos-sort-error" role="status">${localSort.error ? escapeHtml(localSort.error) : ''}</p>` +
      `<div class="videos-sort-choices">` +
      `<button type="button" class="btn-danger" data-hold-double data-sort="reject"${busy}>${icon('trash')}<span>${escapeHtml(
        t('videos:sort.reject'),
      )}</span></button>` +
      `<button type="button" class="btn" data-hold-double data-sort="keep"${busy}>${icon('check')}<span>${escapeHtml(
        t('videos:sort.keep'),
      )}</span></button></div>`;
    const video = dialog.querySelector('video');
    try {
      const playing = video && video.play();
      if (playing && typeof playing.catch === 'function') playing.catch(() => {});
    } catch {
      // a player that cannot start stays on its first frame
    }
  }

  // A choice while another is pending is ignored.
  async function choose(keep) {
    const item = current();
    if (!item || localSort.busy) return;
    const sort = localSort;
    sort.busy = true;
    sort.error = null;
    draw();
    try {
      if (keep) await host.libraryKeepClip(item.entry.id, item.clip.index);
      else await removeClip(item.entry, item.clip.index);
      if (keep) item.clip.kept = true;
      sort.at += 1;
    } catch (err) {
      log(`tri : ${err && err.message ? err.message : err}`);
      sort.error = t('videos:sort.failed');
    }
    sort.busy = false;
    if (localSort !== sort) return;
    if (keep && item.clip.kept === true && sort.onKept && item === sort.target) {
      sort.afterClose = sort.onKept;
      closeDialog();
      return;
    }
    draw();
  }

  function closeDialog() {
    const dialog = $('sort-dialog');
    if (dialog && dialog.open) dialog.close();
  }

  function wire() {
    if (wired) return;
    wired = true;
    const dialog = $('sort-dialog');
    dialog.addEventListener('click', (event) => {
      const button = event.target.closest('[data-sort]');
      if (!button || button.disabled) return;
      const what = button.dataset.sort;
      if (what === 'close') closeDialog();
      else choose(what === 'keep');
    });
    dialog.addEventListener('keydown', (event) => {
      if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
      const taken = win.CORE && win.CORE.chrome ? win.CORE.chrome.ARROW_KEYS_TAKEN : null;
      if (taken && event.target && event.target.closest && event.target.closest(taken)) return;
      event.preventDefault();
      choose(event.key === 'ArrowRight');
    });
    dialog.addEventListener('close', () => {
      if (dialog.open || !localSort) return;
      const afterClose = localSort.afterClose;
      localSort = null;
      releaseMedia(dialog);
      dialog.replaceChildren();
      siteAside(false);
      redraw();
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
    const items = sortQueue(state.projects, projectIds, clipIndex, clipProjectId);
    const owner = clipProjectId ?? (Array.isArray(projectIds) ? projectIds[0] : projectIds);
    const target = items.find((item) => item.clip.index === clipIndex && item.entry.id === owner) ?? null;
    localSort = { items, at: 0, busy: false, error: null, target, onKept: typeof onKept === 'function' ? onKept : null, afterClose: null };
    draw();
    if (!dialog.open) {
      siteAside(true);
      dialog.showModal();
    }
  }

  return { openLocalSort, sortState: () => localSort };
}

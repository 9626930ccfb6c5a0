// The one confirmation dialog. Each question resolves true (confirm) or false (cancel, Escape, or a newer
// question asked before this one was answered).
import { icon } from './icons.js';

export function createConfirm({ $, siteAside }) {
  let answer = null;
  let wired = false;

  function finish(value) {
    const resolve = answer;
    answer = null;
    const dialog = $('confirm-dialog');
    if (dialog.open) dialog.close();
    siteAside(false);
    if (resolve) resolve(value);
  }

  function wire() {
    if (wired) return;
    wired = true;
    const dialog = $('confirm-dialog');
    $('confirm-ok').addEventListener('click', () => finish(true));
    $('confirm-cancel').addEventListener('click', () => finish(false));
    // Escape closes the dialog by itself. A closing notice that arrives after the dialog was opened again
    // belongs to an earlier question and is ignored.
    dialog.addEventListener('close', () => {
      if (!dialog.open && answer) finish(false);
    });
  }

  return function askConfirm({ title, body, confirm, danger, extra, glyph } = {}) {
    wire();
    if (answer) {
      const earlier = answer;
      answer = null;
      earlier(false);
    }
    const dialog = $('confirm-dialog');
    const titleEl = $('confirm-title');
    const bodyEl = $('confirm-body');
    const iconEl = $('confirm-icon');
    titleEl.textContent = title ?? '';
    bodyEl.textContent = body ?? '';
    const glyphMarkup = glyph ? icon(glyph, 'size-6') : '';
    iconEl.innerHTML = glyphMarkup;
    iconEl.hidden = !glyphMarkup;
    if (glyphMarkup) {
      bodyEl.hidden = false;
      bodyEl.classList.add('sr-only');
      if (body) titleEl.setAttribute('title', body);
      else titleEl.removeAttribute('title');
    } else {
      bodyEl.classList.remove('sr-only');
      bodyEl.hidden = !body;
      titleEl.removeAttribute('title');
    }
    const extraEl = $('confirm-extra');
    if (extra) {
      extraEl.hidden = false;
    } else {
      extraEl.replaceChildren();
      extraEl.hidden = true;
    }
    const ok = $('confirm-ok');
    ok.textContent = confirm ?? '';
    ok.classList.toggle('btn-danger', Boolean(danger));
    ok.classList.toggle('btn', !danger);

    return new Promise((resolve) => {
      answer = resolve;
      siteAside(true);
      if (!dialog.open) dialog.showModal();
      $('confirm-cancel').focus();
    });
  };
}

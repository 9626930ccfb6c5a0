// The passing message: shown for 4 s after the last message, at the top of the window while a site page
// covers its lower part, at the bottom otherwise.

const SHOW_MS = 4000;

export function createToast({ region, sitePageShown, timers = globalThis }) {
  let timer = null;
  return function toast(text) {
    const el = region();
    if (!el) return;
    el.textContent = String(text ?? '');
    el.classList.toggle('toast-top', Boolean(sitePageShown()));
    el.hidden = false;
    el.classList.add('toast-shown');
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(() => {
      timer = null;
      el.classList.remove('toast-shown');
      el.hidden = true;
    }, SHOW_MS);
  };
}

// The update screens: checks at start, every hour and when the window comes back, downloads a found
// update in the background when nothing competes with it, and offers it in the sign-in banner, the top
// bar's pill and the Settings panel. An install waits for work that a restart would lose unless the user
// presses "Maintenant"; after a failed install every update button opens the download page.
import {
  FOCUS_GAP_MS,
  NARROW_BELOW_PX,
  PREFETCH_AFTER_MS,
  RETRY_EVERY_MS,
  TICK_EVERY_MS,
  isAvailable,
  progressPercent,
  statusLine,
  workBlocksDownload,
  workRestartWouldLose,
} from './updates-model.js';

const errorText = (err) => (err && err.message ? err.message : String(err));

// `readWork()` returns what the screens are doing (see updates-model.js); `clock` gives setTimeout,
// setInterval and now(); `win` receives the focus and resize listeners.
export function createUpdates({ $, host, state, t, log, icon, escapeHtml, readWork, clock, win, toast = () => {} }) {
  const update = { info: null, busy: false, error: null, ready: null, prefetching: false, waiting: false };
  const now = () => clock.now();
  let lastFocusCheck = now();
  let progress = { shown: false, percent: 0 };

  const signedIn = () => Boolean(state.session && state.session.connected);
  const current = () => (update.info && update.info.current) || (state.info && state.info.version) || null;
  const narrow = () => (win.innerWidth || 0) < NARROW_BELOW_PX;

  // ---- Drawing --------------------------------------------------------------------------------------

  function renderPill(available, message) {
    const pill = $('update-pill');
    const nowButton = $('update-now');
    const shown = available && signedIn();
    pill.hidden = !shown;
    nowButton.hidden = !(update.waiting && !update.busy && signedIn());
    const nowLabel = t('desktop:update.now');
    nowButton.innerHTML = narrow() ? `${icon('lightning')}<span class="sr-only">${escapeHtml(nowLabel)}</span>` : escapeHtml(nowLabel);
    nowButton.title = nowLabel;
    if (!shown) return;
    // After a failed install the pill opens the download page: it says so rather than invite the same try.
    const failed = Boolean(update.error) && !update.busy;
    pill.classList.toggle('is-alert', failed);
    if (failed) {
      pill.title = t('desktop:update.manual');
      pill.removeAttribute('aria-label');
    } else {
      const label = update.waiting
        ? t('desktop:update.waiting')
        : t('desktop:update.available', { version: update.info.version, current: current() ?? '' });
      pill.title = label;
      pill.setAttribute('aria-label', label);
    }
    pill.disabled = Boolean(update.busy || update.waiting);
    const onlyHourglass = update.waiting && !update.busy;
    const text =
      update.busy === 'installing' && message ? message : t(failed ? 'desktop:update.download' : 'desktop:update.pill');
    pill.innerHTML =
      `<span class="update-dot${update.busy ? ' is-pulsing' : ''}"${onlyHourglass ? ' hidden' : ''}></span>` +
      (narrow() && !onlyHourglass ? icon('download', 'size-4 update-arrow') : '') +
      `<span id="update-pill-text"${onlyHourglass ? ' hidden' : ''}>${escapeHtml(text)}</span>` +
      `<span id="update-pill-wait"${onlyHourglass ? '' : ' hidden'}>${icon('hourglass')}</span>`;
  }

  // The banner says what Settings' status line says, and only that: the version is offered, not ready,
  // until it is; a failure and the progress of an install are written out, not left to the colour.
  function renderBanner(available, message) {
    const banner = $('update-banner');
    banner.hidden = !(available && !signedIn());
    if (banner.hidden) return;
    const line = statusLine(update, current(), t);
    const installing = update.busy === 'installing' && message;
    const sentence = installing ? message : line ? line.sentence : '';
    const alert = !installing && Boolean(line && line.alert);
    const written = installing || alert;
    banner.setAttribute('role', 'status');
    banner.classList.toggle('is-alert', alert);
    banner.title = installing || !line ? sentence : line.tooltip;
    banner.innerHTML =
      `<span class="update-dot"></span>` +
      (written
        ? `<span id="update-banner-text" class="update-banner-sentence">${escapeHtml(sentence)}</span>`
        : `<span id="update-banner-text" dir="ltr" aria-hidden="true">${escapeHtml(`Trovalex ${update.info.version}`)}</span>` +
          `<span class="sr-only">${escapeHtml(sentence)}</span>`) +
      `<button id="update-banner-button" type="button" class="btn update-banner-button"${update.busy ? ' disabled' : ''}>` +
      `${escapeHtml(t(update.error ? 'desktop:update.download' : 'desktop:update.install'))}</button>`;
  }

  function panel() {
    const box = $('updates');
    if (!box.querySelector('#update-status')) {
      const checkLabel = t('desktop:update.check');
      box.innerHTML =
        `<h2 class="updates-title">${escapeHtml(t('desktop:update.title'))}</h2>` +
        `<div class="updates-row"><p id="update-status" class="update-status"></p>` +
        `<button id="update-check" type="button" class="btn-ghost update-check" aria-label="${escapeHtml(checkLabel)}" ` +
        `title="${escapeHtml(checkLabel)}">${icon('refresh')}</button>` +
        `<button id="update-install" type="button" class="btn" hidden></button></div>` +
        `<div id="update-progress" class="update-progress" hidden><div id="update-bar" class="update-bar"></div></div>` +
        `<p id="update-notes" class="sr-only"></p>`;
    }
    return box;
  }

  function renderPanel(available, message) {
    panel();
    const install = $('update-install');
    install.hidden = !available;
    install.textContent = t(update.error ? 'desktop:update.download' : 'desktop:update.install');
    install.disabled = Boolean(update.busy);
    $('update-check').disabled = Boolean(update.busy);
    $('update-notes').textContent = available && typeof update.info.notes === 'string' ? update.info.notes : '';
    $('update-progress').hidden = !progress.shown;
    $('update-bar').style.width = `${progress.percent}%`;
    const status = $('update-status');
    const versionLine = $('app-version');
    if (message) {
      versionLine.hidden = false;
      status.classList.remove('is-alert');
      status.removeAttribute('title');
      status.textContent = message;
      return;
    }
    const line = statusLine(update, current(), t);
    versionLine.hidden = Boolean(current());
    if (!line) {
      status.textContent = '';
      status.removeAttribute('title');
      status.classList.remove('is-alert');
      return;
    }
    status.classList.toggle('is-alert', line.alert);
    status.title = line.tooltip;
    status.innerHTML =
      `<span class="update-status-icon">${icon(line.icon)}</span>` +
      // A sentence that names the version already (no update key in this build) stands alone.
      `<span class="update-versions" dir="ltr" aria-hidden="true">${escapeHtml(line.alert && line.sentence.includes(line.versions) ? '' : line.versions)}</span>` +
      // A failure is said in words, not only in the alert colour; otherwise the versions speak for themselves.
      `<span class="${line.alert ? 'update-sentence' : 'sr-only'}">${escapeHtml(line.sentence)}</span>`;
  }

  function renderUpdate(message) {
    const available = isAvailable(update.info);
    renderPill(available, message);
    renderBanner(available, message);
    renderPanel(available, message);
  }

  // ---- Check, prefetch, install --------------------------------------------------------------------

  async function check() {
    update.busy = 'checking';
    renderUpdate(t('desktop:update.checking'));
    try {
      update.info = await host.updateCheck();
    } catch (err) {
      update.info = { available: false, error: errorText(err) };
    }
    update.busy = false;
    renderUpdate();
    if (update.info && update.info.error) log(`mise à jour : ${update.info.error}`);
    clock.setTimeout(() => {
      prefetch();
    }, PREFETCH_AFTER_MS);
  }

  async function prefetch() {
    const info = update.info;
    if (!isAvailable(info) || update.ready === info.version || update.prefetching) return;
    if (workBlocksDownload(readWork())) return;
    update.prefetching = true;
    try {
      const reply = await host.updatePrefetch();
      if (reply && reply.ready === true) update.ready = reply.version;
      log(`mise à jour ${info.version} téléchargée en avance : ${reply && reply.ready === true ? 'prête' : 'non'}`);
    } catch (err) {
      log(`mise à jour : ${errorText(err)}`);
    } finally {
      update.prefetching = false;
    }
  }

  async function install() {
    update.busy = 'installing';
    update.error = null;
    progress = { shown: true, percent: 0 };
    renderUpdate(t('desktop:update.downloading', { percent: 0 }));
    try {
      await host.updateInstall();
    } catch (err) {
      const text = errorText(err);
      progress = { shown: false, percent: 0 };
      log(`mise à jour : ${text}`);
      update.ready = null;
      try {
        update.info = await host.updateCheck();
      } catch {
        // The previous offer stays.
      }
      update.busy = false;
      update.error = text;
      renderUpdate();
      toast(t('desktop:update.failed'));
    }
  }

  function request() {
    if (update.error) {
      Promise.resolve(host.updateDownload()).catch((err) => log(`téléchargement : ${errorText(err)}`));
      return;
    }
    if (update.busy || update.waiting) return;
    if (!workRestartWouldLose(readWork())) {
      install();
      return;
    }
    update.waiting = true;
    log(`mise à jour à la fin du travail en cours : ${current() ?? ''} → ${update.info ? update.info.version : ''}`);
    renderUpdate();
  }

  function retryWaiting() {
    if (!update.waiting || update.busy || workRestartWouldLose(readWork())) return;
    update.waiting = false;
    install();
  }

  function installNow() {
    if (update.busy) return;
    update.waiting = false;
    log('mise à jour forcée (« Maintenant »)');
    install();
  }

  function onProgress(event) {
    if (!event || typeof event !== 'object') return;
    if (event.background === true && update.busy !== 'installing') return;
    const percent = progressPercent(event);
    progress = { shown: true, percent };
    renderUpdate(event.stage === 'installing' ? t('desktop:update.installing') : t('desktop:update.downloading', { percent }));
  }

  function tick() {
    if (!update.busy && !isAvailable(update.info)) check();
    else prefetch();
  }

  function onFocus() {
    if (now() - lastFocusCheck < FOCUS_GAP_MS) return;
    lastFocusCheck = now();
    tick();
  }

  // Listeners and timers; the first check is started by the page's start sequence.
  function wire() {
    $('update-pill').addEventListener('click', request);
    $('update-now').addEventListener('click', installNow);
    $('update-banner').addEventListener('click', (e) => {
      if (e.target.closest('#update-banner-button')) request();
    });
    panel().addEventListener('click', (e) => {
      if (e.target.closest('#update-install')) request();
      else if (e.target.closest('#update-check') && !update.busy) check();
    });
    host.onUpdateProgress(onProgress);
    clock.setInterval(tick, TICK_EVERY_MS);
    clock.setInterval(retryWaiting, RETRY_EVERY_MS);
    win.addEventListener('focus', onFocus);
    win.addEventListener('resize', () => renderUpdate());
  }

  return { update, renderUpdate, check, prefetch, install, request, installNow, onProgress, onFocus, tick, wire };
}

// What the page's screens are doing, read from each screen's own state. A live clip left "publishing" by
// an earlier run (its record outlives restarts) holds nothing: only publications of this page's life count.
export function screenWork(shell) {
  const watch = shell.live && shell.live.liveWatch;
  const heldAtLoad = new Set(
    watch ? watch.clips.filter((r) => r.status === 'publishing').map((r) => r.id) : [],
  );
  return () => {
    const { state } = shell;
    const queue = shell.editor && shell.editor.queue;
    const cloud = shell.bar && shell.bar.cloud;
    const made = watch ? Object.values(watch.made) : [];
    const channels = watch ? watch.channels : [];
    return {
      job: Boolean(state.running),
      editorOpen: Boolean(shell.editor && shell.editor.isOpen && shell.editor.isOpen()),
      editsWaiting: Boolean(queue && (queue.pending.size > 0 || queue.editing.active)),
      liveMaking: made.some((m) => m.inProgress.length > 0),
      livePublishing: Boolean(watch && watch.clips.some((r) => r.status === 'publishing' && !heldAtLoad.has(r.id))),
      postSending: Boolean(shell.publish && shell.publish.sending),
      cloudSending: Boolean(cloud && cloud.enabled && cloud.sending),
      adminDownload: Boolean(state.downloadBusy),
      channelWatching: Boolean(
        watch &&
          channels.some((c) => {
            const s = (watch.status[c.id] && watch.status[c.id].state) || c.state;
            return s === 'watching' || s === 'connecting';
          }),
      ),
    };
  };
}

export function installUpdates(shell, { clock, win } = {}) {
  const w = win ?? globalThis.window;
  const c = clock ?? { setTimeout: (f, ms) => w.setTimeout(f, ms), setInterval: (f, ms) => w.setInterval(f, ms), now: () => Date.now() };
  const updates = createUpdates({
    $: shell.$,
    host: shell.host,
    state: shell.state,
    t: shell.t,
    log: shell.log,
    icon: shell.icon,
    escapeHtml: shell.escapeHtml,
    readWork: screenWork(shell),
    clock: c,
    win: w,
    toast: shell.toast,
  });
  shell.updates = updates;
  shell.startSteps.push(() => updates.wire());
  return updates;
}

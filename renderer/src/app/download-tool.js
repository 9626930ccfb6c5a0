// The administrators' download tool of the settings page: a video address saved by the core into the
// Downloads folder, with its progress, then the saved file's name or the reason it failed, and a button
// that opens the folder. Only an administrator's session shows it; the core refuses anyone else anyway.
import { fileName } from './composer-model.js';

// The share of a download as a whole percent, at most 100; null when the size is unknown.
export function percentOf(progress) {
  const downloaded = Number(progress && progress.downloaded);
  const total = Number(progress && progress.total);
  if (!Number.isFinite(total) || total <= 0 || !Number.isFinite(downloaded)) return null;
  return Math.min(100, Math.max(0, Math.round((downloaded / total) * 100)));
}

export function createDownloadTool(shell) {
  const { $, state, host, t, escapeHtml: esc, log } = shell;
  if (typeof state.downloadBusy !== 'boolean') state.downloadBusy = false;
  let built = false;

  function markup() {
    return (
      `<form id="download-form" class="download-form" novalidate>` +
      `<h2 class="download-title">${esc(t('desktop:download.title'))}</h2>` +
      `<div class="download-row">` +
      `<label for="download-url" class="sr-only">${esc(t('desktop:download.link'))}</label>` +
      `<input id="download-url" class="field download-url" type="url" dir="ltr" autocomplete="off" spellcheck="false" ` +
      `placeholder="${esc(t('desktop:download.link'))}">` +
      `<button id="download-start" type="submit" class="btn">${shell.icon('download')}` +
      `<span>${esc(t('videos:library.download'))}</span></button></div>` +
      `<div id="download-progress" class="run-bar download-progress" hidden>` +
      `<div id="download-bar" class="run-fill" style="width: 0%"></div></div>` +
      `<p id="download-done" class="download-done" role="status" hidden>${shell.icon('check')}` +
      `<span>${esc(t('create:page.stateDownloaded'))}</span> <span id="download-name" class="download-name"></span></p>` +
      `<p id="download-error" class="download-error" role="alert"></p>` +
      `<button id="download-open" type="button" class="btn-ghost download-open">${shell.icon('folder')}` +
      `<span>${esc(t('desktop:download.open'))}</span></button>` +
      `</form>`
    );
  }

  function build(box) {
    box.innerHTML = markup();
    $('download-form').addEventListener('submit', (event) => {
      event.preventDefault();
      submit();
    });
    $('download-open').addEventListener('click', () => {
      Promise.resolve()
        .then(() => host.downloadsOpen())
        .catch((err) => log(`dossier : ${err}`));
    });
    built = true;
  }

  function render() {
    const box = $('download-tool');
    if (!box) return;
    const admin = Boolean(state.session && state.session.admin === true);
    box.hidden = !admin;
    if (!admin) return;
    if (!built) build(box);
    const busy = Boolean(state.downloadBusy);
    $('download-url').disabled = busy;
    $('download-start').disabled = busy;
    if (busy) $('download-start').setAttribute('aria-busy', 'true');
    else $('download-start').removeAttribute('aria-busy');
  }

  async function submit() {
    const input = $('download-url');
    const url = input.value.trim();
    if (!url || state.downloadBusy) return;
    state.downloadBusy = true;
    $('download-error').textContent = '';
    $('download-done').hidden = true;
    $('download-bar').style.width = '0%';
    $('download-progress').hidden = false;
    render();

    const { knownError, errorText } = shell.jobs;
    let answer;
    try {
      answer = await host.videoDownload(url);
    } catch (err) {
      answer = { ok: false, code: knownError(err) };
    }
    state.downloadBusy = false;
    $('download-progress').hidden = true;
    const path = answer && answer.ok === true && typeof answer.path === 'string' ? answer.path : '';
    if (path) {
      $('download-name').textContent = fileName(path);
      $('download-done').hidden = false;
      input.value = '';
    } else {
      // A success without the saved file's path is no success.
      $('download-error').textContent = errorText(knownError(answer && answer.ok === false ? answer.code : 'unknown'));
    }
    render();
  }

  function onProgress(progress) {
    const bar = $('download-bar');
    if (bar) bar.style.width = `${percentOf(progress) ?? 0}%`;
  }

  function wire() {
    Promise.resolve(host.onDownloadProgress(onProgress)).catch(() => {});
  }

  return { render, submit, wire };
}

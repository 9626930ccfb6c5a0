// The top bar of the online workspace: the project switcher (choose, rename, new project, project
// settings), the credit gauge with its panel and top-up button, and the cloud switch; with the workspace
// view that every screen works in, the filing of local videos under a project and the cloud mode's state.
import { creditsOfUsd as creditsAtRate } from './i18n.js';
import { noAnswerKey, problemKey, serviceProblem } from './service-model.js';
import { loadSaved, saveChoice } from './storage.js';

const PROJECT_KEY = 'trovalex.project';
const PROJECT_OF_KEY = 'trovalex.projectOf';
const THROTTLE_MS = 5000;
const FALLBACK_COLOR = '#3a3733';
const BILLING_PATH = '/dashboard/billing#wallet';
const NOT_A_PHONE = '(min-width: 640px)';

// The path (and fragment) of the site to open for a top-up; the billing page when the address is not
// absolute.
export function walletPath(topUpUrl) {
  if (typeof topUpUrl === 'string' && /^[a-z][a-z0-9+.-]*:\/\//i.test(topUpUrl)) {
    try {
      const url = new URL(topUpUrl);
      return `${url.pathname}${url.hash}`;
    } catch {
      // malformed: the billing page
    }
  }
  return BILLING_PATH;
}

// A project's colour when it is "#" and six hexadecimal digits, else the bar's own.
export function avatarColor(color) {
  return typeof color === 'string' && /^#[0-9a-f]{6}$/i.test(color) ? color : FALLBACK_COLOR;
}

// Whether the letter on a colour is dark (a light colour) or white.
export function letterIsDark(color) {
  const hex = avatarColor(color);
  const r = parseInt(hex.slice(1, 3), 16);
  const g = parseInt(hex.slice(3, 5), 16);
  const b = parseInt(hex.slice(5, 7), 16);
  return 0.299 * r + 0.587 * g + 0.114 * b > 150;
}

// The first character of the trimmed name, upper-cased.
export function initialOf(name) {
  const first = Array.from(String(name ?? '').trim())[0];
  return first ? first.toLocaleUpperCase() : '';
}

// The number of a gauge label on a phone: its first run of digits, spaces, dots, commas and no-break
// spaces that ends in a digit, trimmed; the whole label when there is none.
export function gaugeNumber(label) {
  const text = String(label ?? '');
  const found = /[0-9][0-9 .,\u00a0\u202f]*/.exec(text);
  if (!found) return text;
  const run = found[0].replace(/[^0-9]+$/, '');
  return run.trim() || text;
}

// Reads the map of local clip jobs to service projects; unreadable text counts as empty.
function projectOfMap(storage) {
  const map = loadSaved(PROJECT_OF_KEY, {}, storage);
  return map && typeof map === 'object' && !Array.isArray(map) ? map : {};
}

export function installWorkspaceBar(
  shell,
  win = globalThis.window,
  { storage = globalThis.localStorage, now = () => Date.now() } = {},
) {
  const { $, host, t, escapeHtml, icon, log } = shell;
  const doc = win.document;
  const workspace = shell.workspace;
  // problem: how the last workspace read failed (see service-model.js: "offline", "unreachable", "slow",
  // "large", "refused" or "failing"), else null.
  Object.assign(workspace, { loadedAt: 0, known: null, open: null, renaming: null, switching: null, problem: null });
  const cloud = { enabled: false, sent: 0, sending: false, loaded: false, warned: false, pending: false };
  // Only the latest load started is applied, so a late answer never undoes a switch.
  let loadSerial = 0;

  const signedIn = () => Boolean(shell.state.session && shell.state.session.connected);
  const errorText = (err) => (err && err.message ? err.message : String(err));
  const onCommunity = () => shell.nav?.place?.() === 'dorvane';
  const wide = () => (win.matchMedia ? win.matchMedia(NOT_A_PHONE).matches : win.innerWidth >= 640);
  const storedProject = () => {
    const value = loadSaved(PROJECT_KEY, null, storage);
    return typeof value === 'string' && value ? value : null;
  };
  const projects = () => (workspace.data && Array.isArray(workspace.data.projects) ? workspace.data.projects : []);
  const currentProject = () => projects().find((p) => p && p.id === workspace.data.currentId) ?? null;
  const isShown = (id) => {
    const el = $(id);
    return Boolean(el) && !el.hidden;
  };

  // ---- Credits ----------------------------------------------------------------------------------------

  const creditsOfUsd = (amount) => creditsAtRate(amount, win.CREDITS_PER_USD ?? globalThis.CREDITS_PER_USD) ?? undefined;
  const plural = new Intl.PluralRules(shell.locale || 'fr');
  function creditsText(n) {
    if (typeof n !== 'number' || !Number.isFinite(n)) return null;
    const formatted = shell.formatters ? shell.formatters.number.format(n) : String(n);
    const key = plural.select(n) === 'one' ? 'desktop:bar.creditOne' : 'desktop:bar.creditOther';
    return t(key, { n: formatted });
  }

  // ---- Drawing ----------------------------------------------------------------------------------------

  function avatar(project, size = 'avatar') {
    if (project && typeof project.logoUrl === 'string' && project.logoUrl) {
      return `<img class="${size}" src="${escapeHtml(project.logoUrl)}" alt="" referrerpolicy="no-referrer" />`;
    }
    const color = avatarColor(project && project.color);
    const ink = letterIsDark(color) ? 'is-dark' : 'is-light';
    return (
      `<span class="${size} ${ink}" style="background-color:${color}" aria-hidden="true">` +
      `${escapeHtml(initialOf(project && project.name))}</span>`
    );
  }

  function projectRow(project) {
    const id = String(project.id);
    const name = String(project.name ?? '');
    const current = workspace.data.currentId === project.id;
    const busy = workspace.switching !== null;
    if (workspace.renaming && workspace.renaming.id === id) {
      const { pending, error } = workspace.renaming;
      const under = pending
        ? `<p class="project-rename-note">${escapeHtml(t('project:editor.saving'))}</p>`
        : error
          ? `<p class="project-rename-error" role="alert">${escapeHtml(error)}</p>`
          : `<p class="project-rename-hint">${escapeHtml(t('project:switcher.renameHint'))}</p>`;
      return (
        `<div class="project-row is-renaming">${avatar(project)}` +
        `<div class="project-rename"><input id="project-rename-input" type="text" maxlength="80" required ` +
        `aria-label="${escapeHtml(t('project:editor.rename.name'))}" value="${escapeHtml(workspace.renaming.name)}"` +
        `${pending ? ' disabled' : ''} />${under}</div></div>`
      );
    }
    const meta =
      workspace.switching === id ? t('project:switcher.opening') : t('project:switcher.videos', { count: Number(project.videos) || 0 });
    const renameLabel = t('project:switcher.rename', { name });
    return (
      `<div class="project-row">` +
      `<button type="button" class="project-choice" role="menuitemradio" aria-checked="${current}" ` +
      `data-project="${escapeHtml(id)}"${busy ? ' disabled' : ''}>${avatar(project)}` +
      `<span class="project-text"><span class="project-name" dir="auto" title="${escapeHtml(name)}">${escapeHtml(name)}</span>` +
      `<span class="project-meta meta">${escapeHtml(meta)}</span></span>` +
      `${current ? `<span class="project-check">${icon('check', 'size-4')}</span>` : ''}</button>` +
      `<button type="button" class="project-rename-button" data-rename="${escapeHtml(id)}" ` +
      `aria-label="${escapeHtml(renameLabel)}" title="${escapeHtml(t('project:editor.rename.button'))}"` +
      `${busy ? ' disabled' : ''}>${icon('edit', 'size-4')}</button></div>`
    );
  }

  function drawProjects() {
    const box = $('project-box');
    if (!box) return;
    const current = workspace.data ? currentProject() : null;
    if (!workspace.data || !current) {
      box.innerHTML = '';
      return;
    }
    const name = String(current.name ?? '');
    const open = workspace.open === 'projects';
    box.innerHTML =
      `<button id="project-button" type="button" class="project-button" aria-haspopup="menu" aria-expanded="${open}" ` +
      `aria-label="${escapeHtml(t('project:switcher.button', { name }))}">${avatar(current)}` +
      `<span class="project-button-name" dir="auto" title="${escapeHtml(name)}">${escapeHtml(name)}</span></button>` +
      `<div id="project-menu" class="menu project-menu" role="menu"${open ? '' : ' hidden'}>` +
      `<p class="menu-heading">${escapeHtml(t('project:switcher.yourProjects'))}</p>` +
      projects()
        .filter((p) => p && typeof p.id === 'string')
        .map(projectRow)
        .join('') +
      `<div class="menu-separator" role="separator"></div>` +
      `<a href="#nouveau" class="menu-item" role="menuitem" data-bar-link>${icon('plus', 'size-4')}` +
      `<span>${escapeHtml(t('project:switcher.newProject'))}</span></a>` +
      `<a href="#projet" class="menu-item" role="menuitem" data-bar-link>${icon('settings', 'size-4')}` +
      `<span>${escapeHtml(t('project:switcher.settings', { name }))}</span></a></div>`;
  }

  function bar(ratio) {
    const width = typeof ratio === 'number' && Number.isFinite(ratio) ? Math.min(100, Math.max(0, ratio)) : 0;
    return `<span class="gauge-track"><span class="gauge-fill" style="width:${width}%"></span></span>`;
  }

  function drawGauge() {
    const box = $('gauge-box');
    if (!box) return;
    const gauge = workspace.data && workspace.data.gauge;
    if (!gauge || typeof gauge !== 'object' || onCommunity()) {
      box.innerHTML = '';
      return;
    }
    const open = workspace.open === 'gauge';
    const text = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));
    const label = wide() ? text(gauge.label) : gaugeNumber(text(gauge.label));
    const dot = '<span class="gauge-dot" aria-hidden="true"></span>';
    const add =
      gauge.unlimited === true
        ? ''
        : `<button id="gauge-add" type="button" class="gauge-add${shell.walletAlert ? ' is-pulsing' : ''}" ` +
          `aria-label="${escapeHtml(t('settings:gauge.addMinutes'))}" title="${escapeHtml(t('settings:gauge.addMinutes'))}">` +
          `${icon('plus', 'size-4')}</button>`;
    box.innerHTML =
      `<div class="gauge-pill"><button id="gauge-button" type="button" class="gauge-button" aria-haspopup="dialog" ` +
      `aria-expanded="${open}" aria-label="${escapeHtml(text(gauge.button))}" title="${escapeHtml(text(gauge.button))}">` +
      `${bar(gauge.ratio)}<span class="gauge-label" dir="auto">${escapeHtml(label)}</span>${gauge.alert === true ? dot : ''}</button>` +
      `${add}</div>` +
      `<div id="gauge-menu" class="menu gauge-menu" role="dialog" aria-label="${escapeHtml(t('settings:gauge.dialog'))}"` +
      `${open ? '' : ' hidden'}>` +
      `<p class="gauge-left" dir="auto">${escapeHtml(text(gauge.left))}</p><p class="gauge-plan meta" dir="auto">${escapeHtml(text(gauge.plan))}</p>` +
      `${bar(gauge.ratio)}` +
      `${gauge.period ? `<p class="gauge-period meta">${escapeHtml(text(gauge.period))}</p>` : ''}` +
      `${gauge.notice ? `<p class="gauge-notice">${dot}${escapeHtml(text(gauge.notice))}</p>` : ''}</div>`;
  }

  function cloudTitle() {
    if (cloud.enabled && cloud.sending) return t('desktop:cloud.sending');
    if (cloud.enabled && cloud.sent > 0) return [t('desktop:cloud.on'), t('desktop:cloud.sent', { count: cloud.sent })].join(' · ');
    return cloud.enabled ? t('desktop:cloud.on') : t('desktop:cloud.off');
  }

  function drawCloud() {
    const box = $('cloud-box');
    if (!box) return;
    if (!cloud.loaded || !signedIn() || onCommunity()) {
      box.innerHTML = '';
      return;
    }
    const title = escapeHtml(cloudTitle());
    box.innerHTML =
      `<button id="cloud-switch" type="button" role="switch" class="cloud-switch${cloud.enabled && cloud.sending ? ' is-pulsing' : ''}" ` +
      `aria-checked="${cloud.enabled}" aria-label="${escapeHtml(t('desktop:cloud.label'))}" title="${title}"` +
      `${cloud.pending ? ' disabled' : ''}>${icon('cloud', 'size-5')}` +
      `<span class="cloud-knob" aria-hidden="true"></span></button>`;
  }

  // A service that cannot be reached or that fails is said under the bar, across the main column, with a
  // button that reads the workspace again; the switcher and the bar's tabs keep their places. The sentence
  // is written again only when it changes, so that readers of the status hear it once.
  let retrying = false;
  function drawNotice() {
    const box = $('service-notice');
    if (!box) return;
    const key = signedIn() ? problemKey(workspace.problem) : null;
    if (!key) {
      box.hidden = true;
      box.replaceChildren();
      delete box.dataset.problem;
      return;
    }
    if (box.dataset.problem !== workspace.problem || !$('service-retry')) {
      box.dataset.problem = workspace.problem;
      // A refused session is not mended by asking again: the button signs in anew.
      const action = workspace.problem === 'refused' ? ['user', 'desktop:service.reconnect'] : ['refresh', 'desktop:service.retry'];
      box.innerHTML =
        `<span class="service-notice-icon" aria-hidden="true">${icon('alert', 'size-5')}</span>` +
        `<p id="service-notice-text" class="service-notice-text">${escapeHtml(t(key))}</p>` +
        `<button id="service-retry" type="button" class="btn-soft service-retry">${icon(action[0], 'size-4')}` +
        `<span>${escapeHtml(t(action[1]))}</span></button>`;
    }
    const again = $('service-retry');
    again.disabled = retrying;
    if (retrying) again.setAttribute('aria-busy', 'true');
    else again.removeAttribute('aria-busy');
    box.hidden = false;
  }

  function renderBar() {
    // A menu opened by the navigation stays open across a redraw.
    workspace.open = isShown('project-menu') ? 'projects' : isShown('gauge-menu') ? 'gauge' : null;
    const logo = $('bar-logo');
    if (logo) logo.classList.toggle('has-view', Boolean(workspace.data));
    drawProjects();
    drawGauge();
    drawCloud();
    drawNotice();
    if (workspace.renaming && !workspace.renaming.pending) {
      const input = $('project-rename-input');
      if (input && doc.activeElement !== input) {
        input.focus();
        if (workspace.renaming.select) {
          input.select();
          workspace.renaming.select = false;
        }
      }
    }
  }

  // ---- Loading ----------------------------------------------------------------------------------------

  async function loadWorkspace(force = false) {
    if (!signedIn()) return;
    if (!force && now() - workspace.loadedAt < THROTTLE_MS) return;
    workspace.loadedAt = now();
    loadSerial += 1;
    const serial = loadSerial;
    let view;
    try {
      view = await host.workspace(shell.locale, storedProject());
    } catch (err) {
      log(`espace : ${errorText(err)}`);
      // The last view stays, and the switcher with it; the notice says what the service did.
      if (serial === loadSerial && signedIn()) {
        workspace.problem = serviceProblem(err);
        renderBar();
      }
      return;
    }
    if (serial !== loadSerial || !signedIn()) return;
    // The service answered: a notice goes, and the session is confirmed again, which reads what the
    // failure had left empty (accounts, cloud state).
    if (workspace.problem !== null) {
      workspace.problem = null;
      drawNotice();
      shell.session?.refreshSession?.(true);
    }
    if (!view || typeof view !== 'object' || !Array.isArray(view.projects) || view.projects.length === 0) return;
    const ids = view.projects.filter((p) => p && typeof p.id === 'string').map((p) => p.id);
    if (workspace.known) {
      const fresh = ids.find((id) => !workspace.known.has(id));
      if (fresh !== undefined) view.currentId = fresh;
    }
    workspace.known = new Set(ids);
    const changed = !workspace.data || workspace.data.currentId !== view.currentId;
    workspace.data = view;
    if (typeof view.currentId === 'string') saveChoice(PROJECT_KEY, view.currentId, storage);
    renderBar();
    shell.nav?.drawNav?.();
    if (changed && shell.nav?.screen?.().view === 'videos' && !shell.site.page) shell.videos?.renderLibrary?.();
  }

  function fileUnderProject(localId) {
    if (!workspace.data || !localId || typeof workspace.data.currentId !== 'string') return;
    const map = projectOfMap(storage);
    map[localId] = workspace.data.currentId;
    saveChoice(PROJECT_OF_KEY, map, storage);
  }

  function inProject(list) {
    if (!workspace.data || !Array.isArray(list)) return list;
    const map = projectOfMap(storage);
    const first = projects()[0] ? projects()[0].id : undefined;
    return list.filter((entry) => {
      const filed = entry && Object.prototype.hasOwnProperty.call(map, entry.id) ? map[entry.id] : first;
      return filed === workspace.data.currentId;
    });
  }

  async function retry() {
    if (retrying) return;
    if (workspace.problem === 'refused') {
      shell.session?.reconnect?.();
      return;
    }
    retrying = true;
    drawNotice();
    await loadWorkspace(true);
    retrying = false;
    drawNotice();
  }

  // ---- Switching and renaming -------------------------------------------------------------------------

  async function chooseProject(id) {
    if (workspace.switching !== null || !workspace.data) return;
    if (id === workspace.data.currentId) {
      shell.nav?.closeBarMenus?.();
      return;
    }
    workspace.switching = id;
    workspace.data.currentId = id;
    saveChoice(PROJECT_KEY, id, storage);
    renderBar();
    try {
      await loadWorkspace(true);
    } catch (err) {
      log(`projet : ${errorText(err)}`);
    }
    workspace.switching = null;
    shell.nav?.closeBarMenus?.();
    renderBar();
    // Move as the site does.
    const page = shell.site.page;
    const view = shell.nav?.screen?.().view;
    if (page === 'projet' || page === 'nouveau') {
      if (win.location.hash === '#projet') shell.showSite('projet');
      else win.location.hash = '#projet';
    } else if (view === 'edit' || view === 'clip') {
      win.location.hash = '#videos';
    } else if (shell.nav?.place?.() === 'dorvane') {
      win.location.hash = '#creer';
    } else if (view === 'videos') {
      shell.videos?.renderLibrary?.();
    }
  }

  function startRename(id) {
    const project = projects().find((p) => p && p.id === id);
    if (!project || workspace.switching !== null) return;
    workspace.renaming = { id, name: String(project.name ?? ''), pending: false, error: null, select: true };
    renderBar();
  }

  function endRename(focusButton = false) {
    if (!workspace.renaming) return;
    workspace.renaming = null;
    renderBar();
    if (focusButton) $('project-button')?.focus();
  }

  async function submitRename() {
    const edit = workspace.renaming;
    if (!edit || edit.pending) return;
    const project = projects().find((p) => p && p.id === edit.id);
    const name = edit.name.trim();
    if (!name || !project || name === project.name) {
      endRename();
      return;
    }
    edit.pending = true;
    edit.error = null;
    renderBar();
    try {
      await host.workspaceRename(edit.id, name);
    } catch (err) {
      if (workspace.renaming !== edit) return;
      edit.pending = false;
      const key = noAnswerKey(err);
      edit.error = key ? t(key) : errorText(err) || t('project:editor.saveFailed');
      renderBar();
      $('project-rename-input')?.focus();
      return;
    }
    if (workspace.renaming === edit) workspace.renaming = null;
    renderBar();
    await loadWorkspace(true);
    if (shell.site.page === 'projet') shell.showSite('projet');
  }

  // ---- Cloud mode -------------------------------------------------------------------------------------

  function takeCloudState(status) {
    if (!status || typeof status !== 'object') return;
    cloud.enabled = status.enabled === true;
    cloud.sent = typeof status.sent === 'number' && Number.isFinite(status.sent) ? status.sent : 0;
    cloud.sending = status.sending === true;
    cloud.loaded = true;
  }

  function syncCloud() {
    if (!cloud.enabled) return;
    Promise.resolve()
      .then(() => host.cloudSync())
      .catch((err) => log(`cloud : ${errorText(err)}`));
  }

  async function loadCloud() {
    let status;
    try {
      status = await host.cloudState();
    } catch (err) {
      log(`cloud : ${errorText(err)}`);
      return;
    }
    takeCloudState(status);
    drawCloud();
    syncCloud();
  }

  // The switch waits for its answer before it can be pressed again, so cloud.json keeps the last choice.
  async function toggleCloud() {
    if (cloud.pending) return;
    cloud.enabled = !cloud.enabled;
    cloud.pending = true;
    drawCloud();
    try {
      takeCloudState(await host.cloudSet(cloud.enabled));
    } catch (err) {
      log(`cloud : ${errorText(err)}`);
    }
    cloud.pending = false;
    drawCloud();
  }

  function onCloudMessage(message) {
    const m = message && typeof message === 'object' ? message : {};
    switch (m.type) {
      case 'sending':
        cloud.sending = true;
        break;
      case 'sent':
        cloud.sent += 1;
        break;
      case 'failed':
        log(`cloud : ${m.clip && m.clip.localId} ${m.code}`);
        if (!cloud.warned) {
          cloud.warned = true;
          shell.toast?.(t('desktop:cloud.failed'));
        }
        break;
      case 'stopped':
        log(`cloud : arrêt ${m.code}`);
        if (m.code === 'plan_required') cloud.enabled = false;
        break;
      case 'idle':
        cloud.warned = false;
        takeCloudState(m.state);
        break;
      default:
        break;
    }
    drawCloud();
  }
  if (typeof host.onCloudMessage === 'function') Promise.resolve(host.onCloudMessage(onCloudMessage)).catch(() => {});

  // ---- Events -----------------------------------------------------------------------------------------

  function topUp() {
    shell.walletAlert = false;
    shell.nav?.closeBarMenus?.();
    const wallet = workspace.data && workspace.data.wallet;
    const path = walletPath(wallet && wallet.topUpUrl);
    Promise.resolve()
      .then(() => host.openSiteBrowser(path))
      .catch((err) => log(`portefeuille : ${errorText(err)}`));
    renderBar();
  }

  const elementOf = (target) => {
    if (target instanceof win.Element) return target;
    return target instanceof win.Node ? target.parentElement : null;
  };

  doc.addEventListener('click', (event) => {
    const el = elementOf(event.target);
    if (!el) return;
    const choice = el.closest('[data-project]');
    if (choice && !choice.disabled) {
      chooseProject(choice.dataset.project);
      return;
    }
    const rename = el.closest('[data-rename]');
    if (rename && !rename.disabled) {
      startRename(rename.dataset.rename);
      return;
    }
    if (el.closest('[data-bar-link]')) {
      shell.nav?.closeBarMenus?.();
      return;
    }
    if (el.closest('#gauge-add')) {
      topUp();
      return;
    }
    if (el.closest('#service-retry')) {
      retry();
      return;
    }
    if (el.closest('#cloud-switch')) toggleCloud();
  });

  doc.addEventListener('input', (event) => {
    if (event.target && event.target.id === 'project-rename-input' && workspace.renaming) {
      workspace.renaming.name = event.target.value;
      if (workspace.renaming.error) {
        workspace.renaming.error = null;
        const error = doc.querySelector('.project-rename-error');
        if (error) error.outerHTML = `<p class="project-rename-hint">${escapeHtml(t('project:switcher.renameHint'))}</p>`;
      }
    }
  });

  doc.addEventListener(
    'keydown',
    (event) => {
      if (!event.target || event.target.id !== 'project-rename-input' || !workspace.renaming) return;
      if (event.key === 'Enter') {
        event.preventDefault();
        submitRename();
      } else if (event.key === 'Escape') {
        // Leaves the edit, not the menu.
        event.preventDefault();
        event.stopPropagation();
        endRename(true);
      }
    },
    true,
  );

  win.addEventListener('resize', () => {
    if (workspace.data) renderBar();
  });

  // A session that ends clears the view; one that begins loads the view and the cloud state.
  function signedOut() {
    workspace.data = null;
    workspace.known = null;
    workspace.renaming = null;
    workspace.switching = null;
    workspace.problem = null;
    cloud.loaded = false;
    loadSerial += 1;
    renderBar();
  }

  Object.assign(workspace, { loadWorkspace, fileUnderProject, inProject });
  shell.walletAlert = false;
  shell.bar = {
    renderBar,
    loadWorkspace,
    loadCloud,
    syncCloud,
    signedOut,
    endRename: () => endRename(false),
    flagGauge: () => {
      shell.walletAlert = true;
      renderBar();
    },
    walletPath,
    creditsOfUsd,
    creditsText,
    chooseProject,
    cloud,
  };
  // Other screens read `shell.cloud.sending` while a cloud upload runs.
  Object.assign(cloud, { syncCloud, loadCloud });
  shell.cloud = cloud;
  return shell.bar;
}

// The sign-in gate and the account menu: shows the gate or the application for a session record, explains
// why a session ended, runs the sign-in button, keeps the session fresh, and draws the account button and
// its menu (account settings, settings, sign-out).

import { DOUBLE_CLICK_TIME_MS } from './presses.js';

const REFRESH_EVERY_MS = 600000;
const REFRESH_GAP_MS = 60000;

export function createSession({
  $,
  state,
  host,
  t,
  log,
  boot,
  afterSignIn,
  askConfirm,
  siteMakeRoom = () => {},
  getShell = () => ({}),
  clock = globalThis,
}) {
  let lastRefresh = Date.now();
  let pictureLoad = 0;

  function applySession(record) {
    state.session = record ?? null;
    const shell = getShell();
    shell.composer?.renderDownloadTool?.();
    const connected = Boolean(record && record.connected);
    if (boot && typeof boot.done === 'function') boot.done();
    $('gate').hidden = connected;
    $('app').hidden = !connected;
    // The update notice moves between the gate's banner and the bar's pill.
    shell.updates?.renderUpdate?.();
    if (!connected) {
      // A site page shown over the frame would stay over the gate: it goes, and the menus close.
      shell.showSite?.(null);
      closeMenu();
      shell.nav?.closeBarMenus?.();
      if (shell.workspace) {
        shell.workspace.data = null;
        if (shell.workspace.known && typeof shell.workspace.known.clear === 'function') shell.workspace.known.clear();
      }
      shell.bar?.signedOut?.();
      return false;
    }
    showProfile(record.profile ?? null);
    shell.bar?.loadWorkspace?.(true);
    shell.bar?.loadCloud?.();
    return true;
  }

  // ---- Account button and menu ----------------------------------------------------------------------

  // The first letter or digit of the name, then of the address, upper-cased; empty when there is none.
  function initialOf(name, email) {
    for (const ch of `${name} ${email}`) {
      if (/[\p{L}\p{N}]/u.test(ch)) return ch.toLocaleUpperCase();
    }
    return '';
  }

  function showProfile(profile) {
    const name = profile && typeof profile.name === 'string' ? profile.name.trim() : '';
    const email = profile && typeof profile.email === 'string' ? profile.email.trim() : '';
    const initial = initialOf(name, email);
    const picture = $('account-avatar');
    const initialEl = $('account-initial');
    const glyph = $('account-glyph');

    const fallback = () => {
      picture.hidden = true;
      initialEl.textContent = initial;
      initialEl.hidden = !initial;
      glyph.hidden = Boolean(initial);
    };
    // A picture that arrives after a newer profile was shown is ignored.
    const load = ++pictureLoad;
    const image = profile && typeof profile.image === 'string' ? profile.image.trim() : '';
    picture.onload = null;
    picture.onerror = null;
    if (image && image === picture.getAttribute('src') && !picture.hidden) {
      // The same picture is already shown.
    } else if (image) {
      picture.onload = () => {
        if (load !== pictureLoad) return;
        picture.hidden = false;
        initialEl.hidden = true;
        glyph.hidden = true;
      };
      picture.onerror = () => {
        if (load === pictureLoad) fallback();
      };
      picture.src = image;
      // Until the picture has loaded, the initial or the glyph holds its place.
      fallback();
    } else {
      picture.removeAttribute('src');
      fallback();
    }

    $('account-name').textContent = name || email || t('desktop:menu.title');
    $('account-email').textContent = name && email ? email : '';
    $('account-email').hidden = !(name && email);
    $('account-button').setAttribute('aria-label', t('settings:menu.account', { name: name || email || 'Trovalex' }));
  }

  const menuEntries = () => [...$('account-menu').querySelectorAll('[data-menu]')];

  function closeMenu() {
    const menu = $('account-menu');
    const wasOpen = !menu.hidden;
    menu.hidden = true;
    $('account-button').setAttribute('aria-expanded', 'false');
    const nav = getShell().nav;
    const otherOpen = Boolean(nav && typeof nav.anyMenuOpen === 'function' && nav.anyMenuOpen());
    if (wasOpen && !otherOpen) siteMakeRoom(false);
  }

  function toggleMenu() {
    const menu = $('account-menu');
    if (!menu.hidden) {
      closeMenu();
      return;
    }
    menu.hidden = false;
    $('account-button').setAttribute('aria-expanded', 'true');
    getShell().nav?.closeBarMenus?.();
    const first = menuEntries()[0];
    if (first) first.focus();
    siteMakeRoom(true);
  }

  // Escape closes the menu; the arrows move between its entries, wrapping around.
  function onMenuKey(event) {
    if ($('account-menu').hidden) return;
    if (event.key === 'Escape') {
      closeMenu();
      $('account-button').focus();
      return;
    }
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    const entries = menuEntries();
    if (!entries.length) return;
    const at = entries.indexOf($('account-menu').ownerDocument.activeElement);
    const step = event.key === 'ArrowDown' ? 1 : -1;
    const next = at < 0 ? (step > 0 ? 0 : entries.length - 1) : (at + step + entries.length) % entries.length;
    entries[next].focus();
  }

  async function signOut() {
    if (state.running) {
      const confirmed = await askConfirm({
        title: t('desktop:confirm.stopTitle'),
        body: t('desktop:confirm.stopBody'),
        confirm: t('settings:menu.signOut'),
        danger: true,
        glyph: 'stop',
      });
      if (!confirmed) return;
      const job = getShell().jobs?.job;
      if (job && typeof job === 'object') job.outcome = 'cancelled';
      try {
        await host.cancelJob();
      } catch (err) {
        log(`arrêt : ${err}`);
      }
    }
    let record;
    try {
      record = await host.sessionLogout();
    } catch (err) {
      // The session could not be ended: the page stays as it is rather than pretend it did.
      log(`déconnexion : ${err}`);
      return;
    }
    applySession(record);
  }

  function chooseEntry(name) {
    closeMenu();
    const location = $('app').ownerDocument.defaultView.location;
    if (name === 'account') {
      if (location.hash === '#compte') getShell().showSite?.('compte');
      else location.hash = '#compte';
    } else if (name === 'settings') {
      location.hash = '#reglages';
    } else if (name === 'logout') {
      signOut();
    }
  }

  const status = (text) => {
    const line = $('login-status');
    line.textContent = text;
    line.hidden = !text;
  };

  function showSignedOutReason(record) {
    const key = `desktop:gate.reason.${(record && record.reason) || ''}`;
    status(t.has(key) ? t(key) : '');
  }

  function loginText(code) {
    const whole = String(code ?? '');
    if (whole === 'login_cancelled') return '';
    const site = whole.startsWith('login_refused:') ? whole.slice('login_refused:'.length) : whole;
    for (const key of [`login.${site}`, `gate.reason.${site}`, `login.${whole}`, `gate.reason.${whole}`]) {
      if (t.has(`desktop:${key}`)) return t(`desktop:${key}`);
    }
    return t('desktop:login.login_refused');
  }

  // Whether a sign-in waits for its callback: a browser that could not be opened for it is said then.
  let signingIn = false;
  // Until when a key on "Annuler" is still the key that started the sign-in: a key held down (its repeats) or
  // pressed twice in a double-click's time would otherwise cancel what it has just started.
  let keysStartedUntil = 0;

  // `started`: the event that started the sign-in (its click, which Enter on the button makes).
  async function signIn(started) {
    const button = $('login');
    const cancel = $('login-cancel');
    const doc = button.ownerDocument;
    // The button turns disabled while the sign-in waits: a focus left on it (Enter, a press) would fall to
    // the page's body, so it goes to "Annuler", and comes back once the sign-in has ended.
    const hadFocus = doc.activeElement === button;
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    cancel.hidden = false;
    if (hadFocus) {
      cancel.focus();
      keysStartedUntil = (started ? started.timeStamp : 0) + DOUBLE_CLICK_TIME_MS;
    }
    status(t('desktop:gate.opening'));
    signingIn = true;
    try {
      const record = await host.sessionLogin();
      if (applySession(record)) {
        log('connecté');
        status('');
        await afterSignIn();
      } else {
        status(loginText(record && record.reason));
      }
    } catch (err) {
      log(`connexion : ${err}`);
      status(loginText(err));
    } finally {
      signingIn = false;
      const onCancel = doc.activeElement === cancel;
      button.disabled = false;
      button.removeAttribute('aria-busy');
      if (onCancel && !$('gate').hidden) button.focus();
      cancel.hidden = true;
    }
  }

  // The sign-in page could not be opened in a browser: the dialog shows its link (site.js), and the status
  // line says so rather than that the browser opened.
  function browserFailed(payload) {
    if (signingIn && payload && payload.step === 'login.open') status(t('desktop:gate.notOpened'));
  }

  // The service refused the session: the stored one is ended and a new sign-in starts from the gate.
  async function reconnect() {
    await signOut();
    if (!(state.session && state.session.connected)) await signIn();
  }

  async function refreshSession(force) {
    if (!(state.session && state.session.connected)) return;
    if (!force && Date.now() - lastRefresh < REFRESH_GAP_MS) return;
    lastRefresh = Date.now();
    let record;
    try {
      record = await host.sessionRefresh();
    } catch {
      return;
    }
    if (applySession(record)) {
      // A restored session reads the publishing accounts again.
      getShell().publish?.loadPosting?.();
    } else {
      showSignedOutReason(record);
    }
  }

  function wire(win) {
    $('login').addEventListener('click', (event) => {
      signIn(event);
    });
    $('login-cancel').addEventListener('click', () => {
      Promise.resolve(host.sessionLoginCancel()).catch(() => {});
      status('');
    });
    $('login-cancel').addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      if (event.repeat || event.timeStamp < keysStartedUntil) event.preventDefault();
    });
    if (typeof host.onBrowserFailed === 'function') Promise.resolve(host.onBrowserFailed(browserFailed)).catch(() => {});
    clock.setInterval(() => {
      refreshSession(true);
    }, REFRESH_EVERY_MS);
    win.addEventListener('focus', () => {
      refreshSession(false);
    });

    $('account-button').addEventListener('click', toggleMenu);
    $('account-menu').addEventListener('click', (event) => {
      const entry = event.target instanceof win.Element ? event.target.closest('[data-menu]') : null;
      if (entry) chooseEntry(entry.dataset.menu);
    });
    win.document.addEventListener('keydown', onMenuKey);
    win.document.addEventListener('pointerdown', (event) => {
      const target = event.target;
      if (!$('account-menu').hidden && !(target instanceof win.Node && $('account-box').contains(target))) closeMenu();
    });
    // A click into the site view beside a menu takes the focus from the page: the menus close.
    win.addEventListener('blur', () => {
      closeMenu();
      getShell().nav?.closeBarMenus?.();
    });
  }

  return {
    applySession,
    showSignedOutReason,
    showProfile,
    loginText,
    signIn,
    signOut,
    reconnect,
    refreshSession,
    closeMenu,
    wire,
  };
}

// The sign-in gate: shows the gate or the application for a session record, explains why a session
// ended, runs the sign-in button, and keeps the session fresh.

const REFRESH_EVERY_MS = 600000;
const REFRESH_GAP_MS = 60000;

export function createSession({ $, state, host, t, log, boot, afterSignIn, onSignedOut, clock = globalThis }) {
  let lastRefresh = Date.now();

  function applySession(record) {
    state.session = record ?? null;
    const connected = Boolean(record && record.connected);
    if (boot && typeof boot.done === 'function') boot.done();
    $('gate').hidden = connected;
    $('app').hidden = !connected;
    if (!connected && onSignedOut) onSignedOut();
    return connected;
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

  async function signIn() {
    const button = $('login');
    const cancel = $('login-cancel');
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    cancel.hidden = false;
    status(t('desktop:gate.opening'));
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
      button.disabled = false;
      button.removeAttribute('aria-busy');
      cancel.hidden = true;
    }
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
    if (!applySession(record)) showSignedOutReason(record);
  }

  function wire(win) {
    $('login').addEventListener('click', () => {
      signIn();
    });
    $('login-cancel').addEventListener('click', () => {
      Promise.resolve(host.sessionLoginCancel()).catch(() => {});
      status('');
    });
    clock.setInterval(() => {
      refreshSession(true);
    }, REFRESH_EVERY_MS);
    win.addEventListener('focus', () => {
      refreshSession(false);
    });
  }

  return { applySession, showSignedOutReason, loginText, signIn, refreshSession, wire };
}

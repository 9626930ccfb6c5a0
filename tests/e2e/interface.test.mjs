// The interface in the real program: the gate or the application, in French and in English, with a
// screenshot of each kept in build-test/screenshots (or $TROVALEX_SCREENSHOTS).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { screenshot, startApp, waitFor } from './harness.mjs';

const languages = {
  fr: { env: { LANGUAGE: 'fr', LANG: 'fr_FR.UTF-8' }, title: 'Connectez votre compte Trovalex', signIn: 'Se connecter' },
  en: { env: { LANGUAGE: 'en', LANG: 'en_US.UTF-8' }, title: 'Connect your Trovalex account', signIn: 'Log in' },
};

async function shown(app, id) {
  return app.driver.executeScript('const el = document.getElementById(arguments[0]); return !!el && !el.hidden', id);
}

describe('the interface in French and in English', () => {
  for (const [lang, want] of Object.entries(languages)) {
    it(`shows the sign-in gate in ${lang}`, async () => {
      const app = await startApp({ env: want.env });
      try {
        await waitFor(() => shown(app, 'gate'), 15000);
        const page = await app.driver.executeScript(`return {
          lang: document.documentElement.lang,
          title: document.getElementById('gate-title').textContent,
          signIn: document.getElementById('login').textContent.trim(),
          app: !document.getElementById('app').hidden,
          boot: !document.getElementById('boot').hidden,
          font: getComputedStyle(document.body).fontFamily,
          fontLoaded: document.fonts.check('16px Onest'),
        }`);
        assert.equal(page.lang, lang);
        assert.equal(page.title, want.title);
        assert.equal(page.signIn, want.signIn);
        assert.equal(page.app, false);
        assert.equal(page.boot, false);
        assert.match(page.font, /^Onest/);
        await screenshot(app, `gate-${lang}`);
      } finally {
        await app.stop();
      }
    });

    it(`shows the application in ${lang} when a session is stored`, async () => {
      const app = await startApp({ env: want.env, token: 'tok-e2e' });
      try {
        await waitFor(() => shown(app, 'app'), 20000);
        assert.equal(await shown(app, 'gate'), false);
        assert.equal(await app.driver.executeScript('return document.documentElement.lang'), lang);
        await screenshot(app, `app-${lang}`);
      } finally {
        await app.stop();
      }
    });
  }
});

// The main view's web process runs our extension (it gives back the memory a closed editor's players left
// behind), found beside the executable: in the build tree, and in a tree laid out as the install makes it.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, describe, it } from 'node:test';

import { binary, startApp, waitFor, webProcesses } from './harness.mjs';

const MODULE = 'libtrovalex-web-process.so';

const mapped = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/maps`, 'utf8').includes(`/${MODULE}`);
  } catch {
    return false;
  }
};

describe("the main view's web process", { timeout: 300000 }, () => {
  let app;
  let install;
  after(async () => {
    await app?.stop();
    if (install) rmSync(install, { recursive: true, force: true });
  });

  const places = [
    ['the build tree', () => binary],
    [
      'an installed tree',
      () => {
        install = mkdtempSync(join(tmpdir(), 'trovalex-install-'));
        mkdirSync(join(install, 'web-extensions'));
        copyFileSync(binary, join(install, 'trovalex-desktop'));
        copyFileSync(join(dirname(binary), 'web-extensions', MODULE), join(install, 'web-extensions', MODULE));
        return join(install, 'trovalex-desktop');
      },
    ],
  ];
  for (const [place, program] of places) {
    it(`loads the extension from ${place}`, async () => {
      app = await startApp({ program: program(), token: 'e2e-token' });
      const shown = () => app.driver.executeScript("const el = document.getElementById('app'); return !!el && !el.hidden");
      assert.ok(await waitFor(shown, 30000), 'the application did not open');
      const carried = () => webProcesses(app.pid()).some((p) => mapped(p.pid));
      assert.ok(await waitFor(carried, 30000), `no web process maps ${MODULE}\n${app.log()}`);
      await app.stop();
      app = undefined;
    });
  }
});

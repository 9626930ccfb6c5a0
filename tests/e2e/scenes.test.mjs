// The AI mode in the real window against the fake service: the catalogue's models reach the settings bar,
// a plan of two scenes is written, "Lancer" asks a quote shown as "Payer 37 crédits", paying sends the plan
// with a request id, and the tracking strip follows the generation to "Ouvrir" while the editor stays locked.
// Screenshots go to build-test/screenshots (or $TROVALEX_SCREENSHOTS).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';

import { screenshot, startApp, waitFor } from './harness.mjs';
import { startWorkspaceService } from './workspace_fake.mjs';

describe('the AI scene editor', { timeout: 600000 }, () => {
  let folder;
  let service;
  let app;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const find = (css) => app.driver.findElement(By.css(css));
  const sceneCalls = (path) => service.seen.filter((r) => r.path === `/api/desktop/v1${path}`);
  const text = (css) => js('return document.querySelector(arguments[0])?.textContent ?? null', css);

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'trovalex-scenes-'));
    service = await startWorkspaceService(folder);
    app = await startApp({
      token: 'e2e-token',
      env: { LANGUAGE: 'fr', TROVALEX_TEST_SERVICE_URL: service.base, TROVALEX_TEST_CA_FILE: service.cert },
    });
    assert.ok(await waitFor(() => js("return !!document.getElementById('create-mode') && !document.getElementById('app').hidden"), 30000),
      'the signed-in application did not open');
  });
  after(async () => {
    await app?.stop();
    service?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  it('writes a plan, pays for it and follows it to the end', async () => {
    await (await find('#create-mode [data-mode="ai"]')).click();
    // The catalogue's featured model, with its maker's logo, and a current project from the workspace.
    assert.ok(await waitFor(() => js("return document.querySelector('#scenes-bar [data-chip=\"model\"]')?.textContent === 'Kling 2'"), 30000),
      "the fake service's models did not reach the bar");
    assert.equal(await js("return document.querySelector('#scenes-bar [data-chip=\"model\"] img').getAttribute('src')"), 'providers/kling.svg');
    assert.ok(await waitFor(() => js("return document.querySelector('#scenes-bar [data-chip=\"model\"] img').naturalWidth > 0"), 10000),
      'the logo is served by the program');
    assert.equal(sceneCalls('/art-styles')[0]?.search, '?lang=fr');

    // The model list, then the square format.
    await (await find('#scenes-bar [data-chip="model"]')).click();
    assert.deepEqual(await js("return [...document.querySelectorAll('#scenes-bar [data-model]')].map((el) => el.dataset.model)"),
      ['kling-2', 'seedance-lite', 'veo-3']);
    await screenshot(app, 'scenes-models');
    await (await find('#scenes-bar [data-chip="format"]')).click();
    await (await find('#scenes-bar [data-format="1:1"]')).click();

    // Two scenes, a line each.
    await (await find('#scenes-write')).click();
    assert.ok(await waitFor(() => js("return !document.getElementById('scenes-blocks').hidden"), 5000));
    await (await find('#scenes-blocks [data-prompt]')).sendKeys('Un chat sur un toit au coucher du soleil');
    await (await find('#scenes-blocks [data-add-line]')).click();
    const line = await find('#scenes-blocks [data-line]');
    assert.equal(await js('return document.activeElement === arguments[0]', line), true, 'the new line takes the focus');
    await line.sendKeys('Quelle vue !');
    assert.equal(await js('return document.activeElement === arguments[0]', line), true, 'typing keeps the focus');
    await (await find('#scenes-add')).click();
    const prompts = await app.driver.findElements(By.css('#scenes-blocks [data-prompt]'));
    assert.equal(prompts.length, 2);
    await prompts[1].sendKeys('Le chat saute sur la lune');
    await (await find('#scenes-ask')).sendKeys('Un chat rêveur');
    await js('window.scrollTo(0, 0)');
    await screenshot(app, 'scenes-editor');
    // A character joins the first scene; its face box offers a photo and the catalogue's voices.
    await (await find('#scenes-blocks [data-add-cast]')).click();
    await (await find('#scenes-blocks [data-join]')).click();
    await (await find('#scenes-blocks [data-pill]')).click();
    assert.ok(await waitFor(() => js("return !!document.querySelector('#scenes-blocks .scene-facebox [data-face-photo]')"), 5000));
    await (await find('#scenes-blocks [data-voice-step="1"]')).click();
    assert.equal(await text('#scenes-blocks .scene-voice'), 'Voix 2');
    await js("document.querySelector('#scenes-blocks .scene-facebox').scrollIntoView({ block: 'center' })");
    await screenshot(app, 'scenes-facebox');
    await (await find('#scenes-blocks [data-prompt]')).click();
    assert.ok(await waitFor(() => js("return !document.querySelector('#scenes-blocks .scene-facebox')"), 5000), 'a press outside closes the box');

    await (await find('#scenes-run')).click();
    assert.ok(await waitFor(async () => (await text('#scenes-run')) === 'Payer 37 crédits', 30000), 'no price shown');
    const [quote] = sceneCalls('/scene-clips/quote');
    const plan = JSON.parse(quote.body);
    assert.equal(plan.projectId, 'p-alpha');
    assert.equal(plan.format, '1:1');
    assert.equal(plan.modelId, 'kling-2');
    assert.deepEqual(plan.scenes.map((s) => s.prompt), ['Un chat sur un toit au coucher du soleil', 'Le chat saute sur la lune']);
    assert.deepEqual(plan.scenes[0].lines.map((l) => l.text), ['Quelle vue !']);
    assert.deepEqual(plan.speakers.map((sp) => sp.voice), [{ source: 'runware', voiceId: 'voice-02', language: 'fr' }]);

    await (await find('#scenes-run')).click();
    assert.ok(await waitFor(() => js("return !document.getElementById('scenes-job').hidden"), 30000), 'no tracking strip');
    const [create] = sceneCalls('/scene-clips');
    assert.equal(create.method, 'POST');
    assert.deepEqual(JSON.parse(create.body), plan);
    assert.match(create.headers['x-request-id'], /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.equal(await js("return document.querySelector('#scenes-blocks [data-prompt]').disabled"), true, 'the editor is locked');
    assert.equal(await js("return document.querySelector('#scenes-bar [data-chip=\"format\"]').disabled"), true, 'the bar is locked');
    assert.ok(await waitFor(async () => (await text('.scenes-job-status')) === 'Scènes en cours', 30000), 'the strip did not follow');
    await js("document.getElementById('scenes-job').scrollIntoView({ block: 'center' })");
    await screenshot(app, 'scenes-tracking');
    assert.ok(await waitFor(async () => (await text('#scenes-open')) === 'Ouvrir', 60000), 'no "Ouvrir" at the end');
    assert.equal(await js("return document.querySelector('#scenes-blocks [data-prompt]').disabled"), false, 'the editor unlocks');
    assert.equal(await text('#scenes-run'), 'Lancer');
    await js("document.getElementById('scenes-job').scrollIntoView({ block: 'center' })");
    await screenshot(app, 'scenes-done');
  });
});

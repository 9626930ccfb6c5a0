// The AI mode in the real window against the fake service: the catalogue's models reach the settings bar,
// a plan of two scenes is written, "Lancer" asks a quote shown as "Payer 37 crédits", paying sends the plan
// with a request id, and the tracking strip follows the generation to "Ouvrir" while the editor stays locked.
// Then a typed text is drafted into scenes, a character gets a photo and the plan a shared picture through the
// page's file input, and both files reach the fake storage once each, byte for byte, before the price shows; a
// plan the wallet cannot pay offers "Recharger", which opens the wallet in the browser.
// Screenshots go to build-test/screenshots (or $TROVALEX_SCREENSHOTS).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';

import { pastDoubleClick, screenshot, startAppOn, useFakeBrowser, waitFor } from './harness.mjs';
import { startWorkspaceService } from './workspace_fake.mjs';

describe('the AI scene editor', { timeout: 600000 }, () => {
  let folder;
  let service;
  let app;
  let browserLog;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const find = (css) => app.driver.findElement(By.css(css));
  const sceneCalls = (path) => service.seen.filter((r) => r.path === `/api/desktop/v1${path}`);
  const text = (css) => js('return document.querySelector(arguments[0])?.textContent ?? null', css);
  // A press on what the page may draw again meanwhile (the sheets or a quote arriving): an element replaced
  // before the press is looked up again, the press having not happened.
  const press = async (css) => {
    for (let attempt = 0; ; attempt += 1) {
      try {
        return await (await find(css)).click();
      } catch (error) {
        if (error.name !== 'StaleElementReferenceError' || attempt === 20) throw error;
      }
    }
  };
  // The face box is drawn again once the project's sheets arrive: its buttons are pressed after that.
  const faceBoxDrawn = () =>
    js("const box = document.querySelector('#scenes-blocks .scene-facebox'); return !!box?.querySelector('[data-face-photo]') && !box.querySelector('.is-loading')");

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'trovalex-scenes-'));
    service = await startWorkspaceService(folder);
    app = await startAppOn(service);
    assert.ok(await waitFor(() => js("return !!document.getElementById('create-mode') && !document.getElementById('app').hidden"), 30000),
      'the signed-in application did not open');
    browserLog = useFakeBrowser(app);
  });
  after(async () => {
    await app?.stop();
    service?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  it('writes a plan, pays for it and follows it to the end', async () => {
    await press('#create-mode [data-mode="ai"]');
    // The catalogue's featured model, with its maker's logo, and a current project from the workspace.
    assert.ok(await waitFor(() => js("return document.querySelector('#scenes-bar [data-chip=\"model\"]')?.textContent === 'Kling 2'"), 30000),
      "the fake service's models did not reach the bar");
    assert.equal(await js("return document.querySelector('#scenes-bar [data-chip=\"model\"] img').getAttribute('src')"), 'providers/kling.svg');
    assert.ok(await waitFor(() => js("return document.querySelector('#scenes-bar [data-chip=\"model\"] img').naturalWidth > 0"), 10000),
      'the logo is served by the program');
    assert.equal(sceneCalls('/art-styles')[0]?.search, '?lang=fr');

    // The model list, then the square format.
    await press('#scenes-bar [data-chip="model"]');
    assert.deepEqual(await js("return [...document.querySelectorAll('#scenes-bar [data-model]')].map((el) => el.dataset.model)"),
      ['kling-2', 'seedance-lite', 'veo-3']);
    await screenshot(app, 'scenes-models');
    await press('#scenes-bar [data-chip="format"]');
    await press('#scenes-bar [data-format="1:1"]');

    // Two scenes, a line each.
    await press('#scenes-write');
    assert.ok(await waitFor(() => js("return !document.getElementById('scenes-blocks').hidden"), 30000));
    await (await find('#scenes-blocks [data-prompt]')).sendKeys('Un chat sur un toit au coucher du soleil');
    await press('#scenes-blocks [data-add-line]');
    const line = await find('#scenes-blocks [data-line]');
    assert.equal(await js('return document.activeElement === arguments[0]', line), true, 'the new line takes the focus');
    await line.sendKeys('Quelle vue !');
    assert.equal(await js('return document.activeElement === arguments[0]', line), true, 'typing keeps the focus');
    await press('#scenes-add');
    const prompts = await app.driver.findElements(By.css('#scenes-blocks [data-prompt]'));
    assert.equal(prompts.length, 2);
    await prompts[1].sendKeys('Le chat saute sur la lune');
    await (await find('#scenes-ask')).sendKeys('Un chat rêveur');
    await js('window.scrollTo(0, 0)');
    await screenshot(app, 'scenes-editor');
    // A character joins the first scene; its face box offers a photo and the catalogue's voices.
    await press('#scenes-blocks [data-add-cast]');
    await press('#scenes-blocks [data-join]');
    await press('#scenes-blocks [data-pill]');
    assert.ok(await waitFor(faceBoxDrawn, 15000), 'the face box did not open with the sheets');
    await press('#scenes-blocks [data-voice-step="1"]');
    assert.equal(await text('#scenes-blocks .scene-voice'), 'Voix 2');
    await js("document.querySelector('#scenes-blocks .scene-facebox').scrollIntoView({ block: 'center' })");
    await screenshot(app, 'scenes-facebox');
    await press('#scenes-blocks [data-prompt]');
    assert.ok(await waitFor(() => js("return !document.querySelector('#scenes-blocks .scene-facebox')"), 30000), 'a press outside closes the box');

    await press('#scenes-run');
    assert.ok(await waitFor(async () => (await text('#scenes-run')) === 'Payer 37 crédits', 30000), 'no price shown');
    const [quote] = sceneCalls('/scene-clips/quote');
    const plan = JSON.parse(quote.body);
    assert.equal(plan.projectId, 'p-alpha');
    assert.equal(plan.format, '1:1');
    assert.equal(plan.modelId, 'kling-2');
    assert.deepEqual(plan.scenes.map((s) => s.prompt), ['Un chat sur un toit au coucher du soleil', 'Le chat saute sur la lune']);
    assert.deepEqual(plan.scenes[0].lines.map((l) => l.text), ['Quelle vue !']);
    assert.deepEqual(plan.speakers.map((sp) => sp.voice), [{ source: 'runware', voiceId: 'voice-02', language: 'fr' }]);

    // The price came where "Lancer" was: the user reads it, then pays.
    await pastDoubleClick(app);
    await press('#scenes-run');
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
  it('drafts a typed text into scenes', async () => {
    service.scenes.draft = {
      plan: {
        speakers: [{ id: 'sp-1', name: 'Léa', voice: { voiceId: 'voice-01' } }, { id: 'sp-2', name: 'Malo' }],
        scenes: [
          { prompt: 'Léa et Malo au marché du matin', durationSec: 4, lines: [{ speakerId: 'sp-1', text: 'On part en mer ?' }] },
          { prompt: 'Un voilier quitte le port', durationSec: 6.5, lines: [{ speakerId: 'sp-2', text: 'Cap au large !' }] },
        ],
      },
    };
    const ask = await find('#scenes-ask');
    await ask.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    await ask.sendKeys('Deux amis se retrouvent au marché puis partent en mer');
    // The undo toast lasts a few seconds: whether it showed is noted as it happens.
    await js(`window.undoShown = false;
      const toast = document.getElementById('scenes-undo');
      new MutationObserver(() => { if (!toast.hidden) window.undoShown = true; }).observe(toast, { attributes: true });`);
    const spark = await find('#scenes-draft');
    assert.ok(await waitFor(() => spark.isEnabled(), 30000), 'the draft button stays disabled');
    await spark.click();
    const prompts = () => js("return [...document.querySelectorAll('#scenes-blocks [data-prompt]')].map((el) => el.value)");
    assert.ok(await waitFor(async () => (await prompts()).length === 2 && (await prompts())[0] === 'Léa et Malo au marché du matin', 30000),
      'the draft did not replace the scenes');
    assert.deepEqual(await prompts(), ['Léa et Malo au marché du matin', 'Un voilier quitte le port']);
    const [draft] = sceneCalls('/scene-clips/draft');
    assert.deepEqual(JSON.parse(draft.body), {
      projectId: 'p-alpha', prompt: 'Deux amis se retrouvent au marché puis partent en mer', format: '1:1', language: 'fr', modelId: 'kling-2',
    });
    assert.deepEqual(await js("return [...document.querySelectorAll('#scenes-blocks [data-line]')].map((el) => el.value)"),
      ['On part en mer ?', 'Cap au large !']);
    assert.deepEqual(await js("return [...document.querySelectorAll('#scenes-blocks [data-pill]')].map((el) => el.textContent.trim())"),
      ['Léa', 'Malo']);
    // A written plan was replaced: the undo toast showed, and goes by itself.
    assert.equal(await js('return window.undoShown'), true, 'no undo toast');
    assert.ok(await waitFor(() => js("return document.getElementById('scenes-undo').hidden"), 30000), 'the undo toast stays');
  });

  it('gives a character a photo and the plan a picture, each sent once before the price shows', async () => {
    const photo = join(folder, 'lea.png');
    const picture = join(folder, 'port.jpg');
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=96x96', '-frames:v', '1', photo]);
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'smptebars=size=160x90', '-frames:v', '1', picture]);
    // The page's one file input takes what the file dialog would give.
    const choose = async (opener, path) => {
      await press(opener);
      await (await find('#scenes-file')).sendKeys(path);
    };

    await press('#scenes-blocks [data-pill]');
    assert.ok(await waitFor(faceBoxDrawn, 15000), 'the face box did not open with the sheets');
    await choose('#scenes-blocks [data-face-photo]', photo);
    assert.ok(await waitFor(() => js("return document.querySelector('#scenes-blocks [data-pill] img')?.naturalWidth === 96"), 15000),
      "the photo does not show on the character's pill");
    await press('#scenes-blocks [data-prompt]');
    await choose('#scenes-refs-add', picture);
    assert.ok(await waitFor(() => js("return document.querySelector('#scenes-refs .ref-tile img')?.naturalWidth === 160"), 15000),
      'the shared picture does not show');
    await js('window.scrollTo(0, 0)');
    await screenshot(app, 'scenes-drafted');

    const quotesBefore = sceneCalls('/scene-clips/quote').length;
    await press('#scenes-run');
    assert.ok(await waitFor(async () => sceneCalls('/scene-clips/quote').length > quotesBefore && (await text('#scenes-run')) === 'Payer 37 crédits', 30000),
      'no price shown');
    // Each file went to storage once, whole, and was declared complete before the quote.
    const slots = sceneCalls('/uploads').filter((r) => r.method === 'POST').map((r) => JSON.parse(r.body));
    assert.deepEqual(slots.map((slot) => [slot.filename, slot.contentType, slot.role, slot.projectId]),
      [['lea.png', 'image/png', 'material', 'p-alpha'], ['port.jpg', 'image/jpeg', 'material', 'p-alpha']]);
    const puts = service.seen.filter((r) => r.method === 'PUT' && r.path.startsWith('/storage/material/'));
    assert.deepEqual(puts.map((r) => r.path), ['/storage/material/asset_1', '/storage/material/asset_2']);
    assert.ok(service.stored.get('/storage/material/asset_1').equals(readFileSync(photo)), 'the photo changed on its way');
    assert.ok(service.stored.get('/storage/material/asset_2').equals(readFileSync(picture)), 'the picture changed on its way');
    assert.deepEqual(slots.map((slot) => slot.size), [readFileSync(photo).length, readFileSync(picture).length]);
    assert.deepEqual(sceneCalls('/uploads/complete').map((r) => JSON.parse(r.body).assetId), ['asset_1', 'asset_2']);
    const plan = JSON.parse(sceneCalls('/scene-clips/quote').at(-1).body);
    const [lea, malo] = plan.speakers;
    assert.deepEqual(plan.characters, [{ id: lea.id, note: 'Léa', assetId: 'asset_1' }]);
    assert.deepEqual([lea.name, lea.voice.voiceId, malo.name], ['Léa', 'voice-01', 'Malo']);
    assert.deepEqual(plan.scenes.map((s) => [s.durationSec, s.characterIds, s.references, s.lines]), [
      [4, [lea.id], [{ assetId: 'asset_2', kind: 'image', note: '' }], [{ speakerId: lea.id, text: 'On part en mer ?' }]],
      [6.5, [], [{ assetId: 'asset_2', kind: 'image', note: '' }], [{ speakerId: malo.id, text: 'Cap au large !' }]],
    ]);

    // An edit asks the price again with the files already sent: nothing is uploaded twice. The page asks
    // 0.7 s after the last change: typed slowly (a loaded machine), the text may be asked for on its way too.
    await (await find('#scenes-blocks [data-prompt]')).sendKeys(' sous la pluie');
    const askedWhole = () => sceneCalls('/scene-clips/quote').slice(quotesBefore + 1).some((r) => JSON.parse(r.body).scenes[0].prompt.endsWith('sous la pluie'));
    assert.ok(await waitFor(async () => askedWhole() && (await text('#scenes-run')) === 'Payer 37 crédits', 30000),
      'the price was not asked again after the edit');
    const edited = await js("return document.querySelector('#scenes-blocks [data-prompt]').value");
    assert.match(edited, /sous la pluie/);
    assert.equal(JSON.parse(sceneCalls('/scene-clips/quote').at(-1).body).scenes[0].prompt, edited.trim());
    assert.equal(sceneCalls('/uploads').filter((r) => r.method === 'POST').length, 2);
    assert.equal(service.seen.filter((r) => r.method === 'PUT' && r.path.startsWith('/storage/material/')).length, 2);
  });

  it('a plan the wallet cannot pay offers "Recharger", which opens the wallet', async () => {
    service.scenes.quotes = [{
      status: 402,
      body: { error: { code: 'wallet_required', message: 'Crédits insuffisants', credits: { price: 120, balance: 80 } } },
    }];
    const quotesBefore = sceneCalls('/scene-clips/quote').length;
    await (await find('#scenes-blocks [data-prompt]')).sendKeys(' et le vent');
    assert.ok(await waitFor(async () => sceneCalls('/scene-clips/quote').length > quotesBefore && (await text('#scenes-run')) === 'Recharger 40 crédits', 30000),
      'no top-up offered');
    assert.equal(await js("return document.getElementById('scenes-run').classList.contains('is-wallet')"), true);
    assert.equal(await js("return document.getElementById('gauge-add').classList.contains('is-pulsing')"), true, 'the top-up button does not call');
    await js("document.getElementById('scenes-run').scrollIntoView({ block: 'center' })");
    await screenshot(app, 'scenes-wallet');

    await press('#scenes-run');
    const wanted = `${service.base}/dashboard/billing#wallet`;
    assert.ok(await waitFor(() => existsSync(browserLog) && readFileSync(browserLog, 'utf8').split('\n').includes(wanted), 30000),
      existsSync(browserLog) ? readFileSync(browserLog, 'utf8') : 'no browser');
    // The unpayable quote goes: the next press asks against the new balance.
    assert.ok(await waitFor(async () => (await text('#scenes-run')) === 'Lancer', 10000));
    assert.equal(await js("return document.getElementById('gauge-add').classList.contains('is-pulsing')"), false);
  });
});

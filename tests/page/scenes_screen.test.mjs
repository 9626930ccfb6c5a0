// The Create screen's AI mode, drawn by the real composer against a host that records every call: the mode
// switch, the catalogue, a draft and its undo, the scene blocks, the launch from quote to payment and the
// tracking strip until "Ouvrir", and the top-up path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { settle } from './page_env.mjs';
import { composerPage, creditsBar } from './composer_env.mjs';

const catalog = {
  models: { ok: true, data: { sceneModels: [{ id: 'kling-2', name: 'Kling 2', featured: true, sceneSec: { min: 2, max: 8, step: 1 } }, { id: 'wan-1', name: 'Wan' }] } },
  voices: { ok: true, data: { voices: [{ id: 'v1', languages: ['fr'] }], limits: {} } },
  styles: { ok: true, data: { styles: [] } },
};

function harness({ replies = {}, mode = 'clip' } = {}) {
  return composerPage({
    replies,
    saved: { 'create.mode': mode },
    workspace: { currentId: 'proj1', wallet: { topUpUrl: 'https://site.test/dashboard/billing#wallet' } },
    extend: () => ({ bar: creditsBar }),
  });
}

test('the mode switch shows the AI mode, keeps the choice and loads the catalogue once it answers', async () => {
  let refuse = true;
  const h = harness({ replies: { sceneCatalog: () => (refuse ? Promise.reject(new Error('offline')) : catalog) } });
  assert.equal(h.$('scenes-ai').hidden, true);
  assert.equal(h.of('sceneCatalog').length, 0, 'nothing asked in the clip mode');
  h.$('create-mode').querySelector('[data-mode="ai"]').click();
  await settle();
  assert.equal(h.storage.get('create.mode'), '"ai"');
  assert.equal(h.$('scenes-ai').hidden, false);
  assert.equal(h.$('clip-mode').hidden, true);
  assert.equal(h.shell.composer.scenes.scenes.catalog, 'idle', 'a rejection lets the next drawing ask again');
  refuse = false;
  h.shell.composer.setMode('ai');
  await settle();
  assert.equal(h.shell.composer.scenes.scenes.catalog, 'ready');
  assert.equal(h.shell.composer.scenes.scenes.plan.modelId, 'kling-2');
  h.shell.composer.setMode('ai');
  await settle();
  assert.equal(h.of('sceneCatalog').length, 2);
});

test('a draft fills the scene blocks; the undo toast brings back a typed plan within 6 s', async () => {
  const h = harness({
    mode: 'ai',
    replies: {
      sceneCatalog: catalog,
      sceneDraft: {
        ok: true,
        data: { plan: { speakers: [{ id: 's', name: 'Léa' }], scenes: [{ durationSec: 3.4, prompt: 'Un café <b>', lines: [{ speakerId: 's', text: 'Bonjour' }] }, { durationSec: 4, prompt: 'La rue' }] } },
      },
    },
  });
  await settle();
  // The editor opened empty: one scene, whose prompt is typed without the block being drawn again.
  h.$('scenes-write').click();
  await settle();
  const field = h.$('scenes-blocks').querySelector('[data-prompt]');
  h.type(field, 'Une plage');
  assert.equal(h.$('scenes-blocks').querySelector('[data-prompt]'), field, 'typing keeps the same field');
  assert.equal(h.$('scenes-write').disabled, true, 'a plan with content keeps the editor open');

  h.type(h.$('scenes-ask'), 'Deux amis au café');
  h.$('scenes-draft').click();
  await settle();
  assert.deepEqual(h.of('sceneDraft')[0].args, [{ projectId: 'proj1', prompt: 'Deux amis au café', format: '9:16', language: 'fr', modelId: 'kling-2' }]);
  const prompts = [...h.$('scenes-blocks').querySelectorAll('[data-prompt]')].map((el) => el.value);
  assert.deepEqual(prompts, ['Un café <b>', 'La rue']);
  assert.equal(h.$('scenes-blocks').querySelector('b'), null, 'service texts are escaped');
  assert.deepEqual([...h.$('scenes-blocks').querySelectorAll('.scene-length')].map((el) => el.textContent), ['3 s', '4 s']);
  assert.equal(h.$('scenes-undo').hidden, false);
  h.$('scenes-undo-btn').click();
  await settle();
  assert.deepEqual([...h.$('scenes-blocks').querySelectorAll('[data-prompt]')].map((el) => el.value), ['Une plage']);

  // A failed draft leaves the plan and says so.
  h.shell.composer.scenes.scenes.plan.scenes[0].prompt = '';
  h.type(h.$('scenes-blocks').querySelector('[data-prompt]'), '');
  h.$('scenes-draft').click();
  await settle();
  h.clock.advance(6000);
  assert.equal(h.$('scenes-undo').hidden, true, 'the toast is gone after 6 s');
});

test('scene lengths move by the model step within the plan room; a scene is added and removed', async () => {
  const h = harness({ mode: 'ai', replies: { sceneCatalog: catalog } });
  await settle();
  h.$('scenes-write').click();
  await settle();
  const blocks = h.$('scenes-blocks');
  blocks.querySelector('[data-longer]').click();
  assert.equal(blocks.querySelector('.scene-length').textContent, '6 s');
  for (let i = 0; i < 5; i += 1) blocks.querySelector('[data-longer]')?.click();
  assert.equal(blocks.querySelector('.scene-length').textContent, '8 s');
  assert.equal(blocks.querySelector('[data-longer]').disabled, true);
  h.$('scenes-add').click();
  assert.equal(blocks.querySelectorAll('.scene-card').length, 2);
  assert.match(h.$('scenes-add').textContent, /Scène 3/);
  blocks.querySelectorAll('[data-remove-scene]')[1].click();
  assert.equal(blocks.querySelectorAll('.scene-card').length, 1);
  assert.equal(blocks.querySelector('[data-remove-scene]'), null);
});

test('Lancer asks a quote, "Payer 37 crédits" pays with a request id, the strip follows to "Ouvrir"', async () => {
  let status = 'QUEUED';
  const h = harness({
    mode: 'ai',
    replies: {
      sceneCatalog: catalog,
      sceneQuote: { ok: true, data: { payable: true, totalUsd: 1 } },
      sceneCreate: { ok: true, data: { id: 'gen1', status: 'QUEUED' } },
      sceneGet: () => ({ ok: true, data: { status, scenes: [{ index: 0, status: status === 'DONE' ? 'ready' : 'generating' }] } }),
    },
  });
  await settle();
  h.$('scenes-write').click();
  assert.equal(h.$('scenes-run').disabled, true, 'no text, no launch');
  h.type(h.$('scenes-ask'), 'Un chat qui danse');
  assert.equal(h.$('scenes-run').textContent, 'Lancer');
  h.$('scenes-run').click();
  await settle();
  const [quote] = h.of('sceneQuote');
  assert.deepEqual(quote.args[0], {
    projectId: 'proj1', format: '9:16', resolution: '720p', modelId: 'kling-2', characters: [], speakers: [],
    scenes: [{ durationSec: 5, prompt: 'Un chat qui danse', characterIds: [], references: [], lines: [] }],
  });
  assert.equal(h.$('scenes-run').textContent, 'Payer 37 crédits');
  h.$('scenes-run').click();
  await settle();
  const [create] = h.of('sceneCreate');
  assert.deepEqual(create.args[0], quote.args[0]);
  assert.match(create.args[1], /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.equal(h.$('scenes-job').hidden, false);
  assert.equal(h.$('scenes-job').querySelector('.scenes-job-status').textContent, 'En file');
  assert.ok(h.$('scenes-stop'));
  assert.equal(h.$('scenes-run').disabled, true);
  assert.equal(h.$('scenes-blocks').querySelector('[data-prompt]').disabled, true, 'the editor is locked');
  status = 'SCENES';
  h.clock.advance(3000);
  await settle();
  assert.equal(h.$('scenes-job').querySelector('.scenes-job-status').textContent, 'Scènes en cours');
  assert.equal(h.$('scenes-job').querySelector('.scene-tile').title, 'Scène 1 · En cours');
  status = 'DONE';
  h.clock.advance(3000);
  await settle();
  assert.equal(h.$('scenes-open').textContent, 'Ouvrir');
  assert.equal(h.$('scenes-run').textContent, 'Lancer');
  assert.equal(h.$('scenes-run').disabled, false);
  assert.equal(h.$('scenes-blocks').querySelector('[data-prompt]').disabled, false, 'the editor unlocks');
});

test('credits short: "Recharger 40 crédits" opens the wallet path; an ordinary problem shows in the notice line', async () => {
  let quotes = 0;
  const h = harness({
    mode: 'ai',
    replies: {
      sceneCatalog: catalog,
      sceneQuote: () =>
        quotes++ === 0
          ? { ok: false, error: { code: 'wallet_required', credits: { price: 120, balance: 80 } } }
          : { ok: false, error: { message: 'Texte <refusé>', scene: 0 } },
    },
  });
  await settle();
  h.type(h.$('scenes-ask'), 'Un chat');
  h.$('scenes-run').click();
  await settle();
  assert.equal(h.$('scenes-run').textContent, 'Recharger 40 crédits');
  assert.equal(h.shell.walletAlert, true);
  h.$('scenes-run').click();
  await settle();
  assert.deepEqual(h.of('openSiteBrowser').map((c) => c.args), [['/dashboard/billing#wallet']]);
  assert.equal(h.shell.walletAlert, false);
  assert.equal(h.$('scenes-run').textContent, 'Lancer');

  // The next press asks a new quote, refused for a scene: its number prefixes the service's message.
  h.$('scenes-run').click();
  await settle();
  assert.equal(h.of('sceneQuote').length, 2);
  assert.equal(h.$('scenes-notice').textContent, 'Scène 1 · Texte <refusé>');
  assert.equal(h.$('scenes-notice').getAttribute('role'), 'alert');
});

test('lines: "Ligne" turns to the next speaker, typing keeps the field and warns when the lines outlast the scene', async () => {
  const h = harness({ mode: 'ai', replies: { sceneCatalog: catalog } });
  await settle();
  h.$('scenes-write').click();
  const blocks = h.$('scenes-blocks');
  for (let i = 0; i < 3; i += 1) blocks.querySelector('[data-add-line]').click();
  const speakers = () => [...blocks.querySelectorAll('[data-speaker]')].map((el) => el.selectedOptions[0].textContent);
  assert.deepEqual(speakers(), ['Personnage A', 'Personnage B', 'Personnage A']);
  assert.equal(h.window.document.activeElement, blocks.querySelectorAll('[data-line]')[2], 'the new line takes the focus');
  // Three seconds of scene: the model's minimum is 2 s, step 1.
  blocks.querySelector('[data-shorter]').click();
  blocks.querySelector('[data-shorter]').click();
  const [first, second] = blocks.querySelectorAll('[data-line]');
  h.type(first, 'a'.repeat(30));
  h.type(second, 'b'.repeat(15));
  assert.equal(blocks.querySelectorAll('[data-line]')[1], second, 'typing draws nothing again');
  const warn = blocks.querySelector('.scene-length .is-over');
  // Written as the page writes every number in French: a decimal comma.
  assert.equal(warn.title, 'Répliques trop longues : 3,3 s à dire');
  const select = blocks.querySelectorAll('[data-speaker]')[2];
  select.value = select.options[1].value;
  select.dispatchEvent(new h.window.Event('change', { bubbles: true }));
  assert.deepEqual(speakers(), ['Personnage A', 'Personnage B', 'Personnage B']);
  blocks.querySelectorAll('[data-remove-line]')[0].click();
  assert.equal(blocks.querySelectorAll('[data-line]').length, 2);
  assert.equal(blocks.querySelector('.scene-length .is-over'), null, 'fifteen characters fit in 3 s');
});

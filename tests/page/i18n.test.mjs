// Text lookup: language choice, fallbacks, plural forms and placeholders, on the built catalogues.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { chooseLocale, createTranslator, creditsOfUsd, fill } from '../../renderer/src/app/i18n.js';
import { pageFile } from './page_env.mjs';
import desktopFr from '../../renderer/messages/desktop/fr.json' with { type: 'json' };
import desktopEn from '../../renderer/messages/desktop/en.json' with { type: 'json' };

// The globals the two catalogue scripts of the page define.
const page = {};
vm.runInNewContext(pageFile('i18n.js'), { window: page });
vm.runInNewContext(pageFile('desktop-messages.js'), { window: page });
const SITE = page.SITE_MESSAGES;
const DESKTOP = { ...page.DESKTOP_MESSAGES, fr: desktopFr, en: desktopEn };
const tr = (locale) => createTranslator({ locale, site: SITE, desktop: DESKTOP });

test('the language is the first preferred one with texts, else French', () => {
  const cases = [
    [['pt-BR'], 'fr'],
    [['de-CH'], 'de'],
    [['pt-BR', 'es-MX', 'en'], 'es'],
    [['EN-gb'], 'en'],
    [['zh-Hans-CN'], 'zh'],
    [[], 'fr'],
    [[''], 'fr'],
  ];
  for (const [preferred, want] of cases) assert.equal(chooseLocale(preferred, SITE), want, preferred.join());
});

test('plural forms follow the language', () => {
  const cases = [
    ['ar', 'videos:sort.remaining', 2, 'مقطعان للفرز'],
    ['ru', 'videos:sort.remaining', 3, '3 клипа на сортировку'],
    ['ru', 'videos:sort.remaining', 5, '5 клипов на сортировку'],
    ['ja', 'videos:runningJob.minutes', 1, '1分'],
    ['fr', 'videos:sort.remaining', 1, '1 clip à trier'],
    ['fr', 'videos:sort.remaining', 0, '0 clip à trier'],
    ['en', 'videos:sort.remaining', 0, '0 clips to sort'],
  ];
  for (const [locale, key, count, want] of cases) assert.equal(tr(locale)(key, { count }), want, `${locale} ${key} ${count}`);
  // No count: the form for 0.
  assert.equal(tr('en')('videos:sort.remaining'), '{count} clips to sort');
});

test('site texts fall back to French only; application texts to English, then French', () => {
  const site = { fr: { 'a:x': 'fr x', 'a:y': 'fr y' }, en: { 'a:x': 'en x', 'a:z': 'en z' }, de: {} };
  const desktop = { fr: { one: 'fr one', two: 'fr two' }, en: { one: 'en one' }, de: {} };
  const t = createTranslator({ locale: 'de', site, desktop });
  assert.equal(t('a:x'), 'fr x');
  assert.equal(t('a:z'), 'z', 'never the English site text');
  assert.equal(t('desktop:one'), 'en one');
  assert.equal(t('desktop:two'), 'fr two');
  const noTable = createTranslator({ locale: 'it', site: { fr: {} }, desktop });
  assert.equal(noTable('desktop:one'), 'en one', 'a language without an application table reads English');
});

test('an absent text shows its path; placeholders are filled unless given nothing', () => {
  const t = tr('fr');
  assert.equal(t('nowhere:some.path'), 'some.path');
  assert.equal(t('no-colon'), 'no-colon');
  assert.equal(t('desktop:create.failedAt'), DESKTOP.fr['create.failedAt']);
  assert.match(t('desktop:create.failedAt'), /\{step\}/);
  const cases = [
    [{ name: 0 }, 'Compte de 0'],
    [{ name: '' }, 'Compte de '],
    [{ name: null }, 'Compte de {name}'],
    [{ name: undefined }, 'Compte de {name}'],
    [{}, 'Compte de {name}'],
    [{ name: '<b>Zoé</b>' }, 'Compte de <b>Zoé</b>'],
  ];
  for (const [vars, want] of cases) assert.equal(t('settings:menu.account', vars), want, JSON.stringify(vars));
  assert.equal(fill('{a}{a} {b_2}', { a: 1, b_2: 'x' }), '11 x');
  assert.equal(fill('{a-b} {toString}', { 'a-b': 1 }), '{a-b} {toString}');
});

test('credits are never negative and never "-0"', () => {
  const cases = [
    [1, 36.5, 37],
    [2, 36.5, 73],
    [0, 36.5, 0],
    [-3, 36.5, 0],
    [0.01, 36.5, 1],
    [Number.NaN, 36.5, null],
    [Infinity, 36.5, null],
    [undefined, 36.5, null],
    [1, 0, null],
  ];
  for (const [amount, rate, want] of cases) {
    const got = creditsOfUsd(amount, rate);
    assert.ok(Object.is(got, want), `${amount} → ${got}`);
  }
  assert.equal(page.CREDITS_PER_USD, 36.5);
  assert.deepEqual({ ...page.AI_BROLL_CREDITS }, { images: 8, videoShot: 40 });
  assert.equal(page.SUBTITLE_LANGUAGES.length, 99);
  assert.equal(page.SUBTITLE_LANGUAGES[0], 'fr');
  assert.equal(page.SUBTITLE_LANGUAGES.at(-1), 'yue');
  assert.equal(page.SUBTITLE_STYLES.defaultStyleId, 'sub-clean-line');
});

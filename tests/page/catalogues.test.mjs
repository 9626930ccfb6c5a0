// The message tables: every language holds the French keys, placeholders, plural categories and tags.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import {
  LANGUAGES,
  TAGGED_SITE_KEYS,
  checkCatalogues,
  checkTables,
  loadCatalogue,
} from '../../renderer/tools/check-messages.mjs';

const messages = resolve(import.meta.dirname, '../../renderer/messages');
const site = loadCatalogue(resolve(messages, 'site'));
const desktop = loadCatalogue(resolve(messages, 'desktop'));

test('the shipped tables pass the checker', () => {
  assert.deepEqual(checkCatalogues(messages), []);
});

test('ten languages; 826 site keys over nine namespaces and 237 application texts', () => {
  assert.deepEqual(Object.keys(site).sort(), LANGUAGES);
  assert.deepEqual(Object.keys(desktop).sort(), LANGUAGES);
  const keys = Object.keys(site.fr);
  assert.equal(keys.length, 826);
  const namespaces = {};
  for (const key of keys) {
    const ns = key.slice(0, key.indexOf(':'));
    namespaces[ns] = (namespaces[ns] ?? 0) + 1;
  }
  assert.deepEqual(namespaces, {
    settings: 26, create: 222, videos: 191, project: 264, upload: 44, editor: 70, dorvane: 3, common: 5, auth: 1,
  });
  assert.equal(Object.keys(desktop.fr).length, 237);
  for (const lang of LANGUAGES) {
    assert.ok(Object.values(desktop[lang]).every((v) => typeof v === 'string'), `${lang}: application texts are plain`);
  }
});

test('every subtitle style has its name and hint, the kinetic style included', async () => {
  const { SUBTITLE_STYLES } = await import('../../renderer/src/i18n/subtitles.js');
  assert.equal(SUBTITLE_STYLES.styles.length, 14);
  for (const { id } of SUBTITLE_STYLES.styles) {
    for (const lang of LANGUAGES) {
      assert.ok(site[lang][`project:subStyles.${id}.name`], `${lang} ${id} name`);
      assert.ok(site[lang][`project:subStyles.${id}.hint`], `${lang} ${id} hint`);
    }
  }
});

test('texts the rest of the system quotes stand as written', () => {
  const cases = [
    [desktop.fr, 'gate.title', 'Connectez votre compte Trovalex'],
    [desktop.en, 'gate.title', 'Connect your Trovalex account'],
    [desktop.fr, 'step.download', 'Téléchargement de la vidéo'],
    [desktop.en, 'error.no_clip_found', 'No moment in this video makes a complete clip at the length you asked for: try another clip length or another video.'],
    [desktop.fr, 'error.retryIn', 'Réessayez dans {minutes} min.'],
    [desktop.fr, 'confirm.stopTitle', 'Arrêter la création ?'],
    [site.fr, 'auth:form.signIn', 'Se connecter'],
    [site.en, 'auth:form.signIn', 'Log in'],
    [site.fr, 'settings:menu.account', 'Compte de {name}'],
  ];
  for (const [table, key, text] of cases) assert.equal(table[key], text, key);
  assert.equal(site.ar['videos:sort.remaining'].two, 'مقطعان للفرز');
  assert.equal(site.ru['videos:sort.remaining'].few, '{count} клипа на сортировку');
  assert.equal(site.ru['videos:sort.remaining'].many, '{count} клипов на сортировку');
  assert.equal(site.ja['videos:runningJob.minutes'].other, '{count}分');
});

test('the checker finds each kind of fault', () => {
  const base = () => ({
    fr: { 'a:x': 'Bonjour {name}', 'a:n': { one: '{count} clip', other: '{count} clips' }, 'a:tag': 'Un <b>mot</b>' },
  });
  const good = {
    ar: { zero: 'لا مقاطع', one: 'مقطع واحد', two: 'مقطعان', few: '{count} مقاطع', many: '{count} مقطعًا', other: '{count} مقطع' },
    ru: { one: '{count} клип', few: '{count} клипа', many: '{count} клипов', other: '{count} клипа' },
    es: { one: '{count} clip', many: 'de {count} clips', other: '{count} clips' },
    it: { one: '{count} clip', other: '{count} clip' },
    ja: { other: '{count}件' },
    zh: { other: '{count}个' },
  };
  const full = () => {
    const tables = base();
    for (const lang of LANGUAGES.filter((l) => l !== 'fr')) {
      tables[lang] = { 'a:x': `Hi {name}`, 'a:n': good[lang] ?? { one: '{count} clip', other: '{count} clips' }, 'a:tag': 'A <b>word</b>' };
    }
    return tables;
  };
  assert.deepEqual(checkTables(full(), { taggedKeys: ['a:tag'] }), []);

  const faults = [
    ['missing key', (t) => delete t.de['a:x'], 'de: missing a:x'],
    ['unknown key', (t) => (t.de['a:y'] = 'y'), 'de: unknown key a:y'],
    ['renamed placeholder', (t) => (t.de['a:x'] = 'Hallo {nom}'), 'de: a:x: placeholders not in French: nom'],
    ['dropped placeholder', (t) => (t.tr['a:x'] = 'Merhaba'), 'tr: a:x: placeholders missing: name'],
    ['missing plural category', (t) => delete t.ru['a:n'].few, 'ru: a:n: no "few" form'],
    ['foreign plural category', (t) => (t.ja['a:n'] = { one: '1件', other: '{count}件' }), 'ja: a:n: "one" is not a plural category of ja'],
    ['text for plural', (t) => (t.de['a:n'] = '{count} Clips'), 'de: a:n: a text where French has plural forms'],
    ['count dropped from a many form', (t) => (t.ar['a:n'].many = 'مقاطع'), 'ar: a:n (many): placeholders missing: count'],
    ['tag lost', (t) => (t.it['a:tag'] = 'Una parola'), 'it: a:tag: tags differ from French'],
    ['unknown tag', (t) => (t.it['a:tag'] = 'Una <i>parola</i> <b>x</b>'), 'it: a:tag: unknown tag <i>'],
    ['empty text', (t) => (t.zh['a:x'] = '  '), 'zh: a:x: empty or non-text form'],
  ];
  for (const [name, spoil, expected] of faults) {
    const tables = full();
    spoil(tables);
    assert.ok(checkTables(tables, { taggedKeys: ['a:tag'] }).includes(expected), name);
  }
  assert.ok(checkTables(full(), { taggedKeys: [] }).includes('fr: a:tag: tags in a text that takes none'));
  assert.ok(checkTables(full(), { plurals: false, taggedKeys: ['a:tag'] }).some((p) => p.includes('plural forms in a catalogue of plain texts')));
});

test('only the three tagged texts carry tags, in every language', () => {
  for (const lang of LANGUAGES) {
    for (const [key, value] of Object.entries(site[lang])) {
      const text = typeof value === 'string' ? value : Object.values(value).join(' ');
      assert.equal(/<\/?(b|muted)>/.test(text), TAGGED_SITE_KEYS.includes(key), `${lang} ${key}`);
    }
  }
});

// Holds every message table to the French one: the same keys, the same placeholders, the plural categories
// of its language, and inline tags only where the French text has them.
// Usage: node renderer/tools/check-messages.mjs  (prints the problems, exits 1 when there are any)
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

// The only texts whose callers turn <b> and <muted> into markup.
export const TAGGED_SITE_KEYS = ['upload:uploader.summary', 'editor:clipEditor.extended', 'editor:clipEditor.extended@credits'];

export const LANGUAGES = ['ar', 'de', 'en', 'es', 'fr', 'it', 'ja', 'ru', 'tr', 'zh'];

// The plural categories each language's texts must carry.
export const PLURAL_CATEGORIES = {
  ar: ['zero', 'one', 'two', 'few', 'many', 'other'],
  ru: ['one', 'few', 'many', 'other'],
  es: ['one', 'many', 'other'],
  it: ['one', 'many', 'other'],
  de: ['one', 'other'],
  en: ['one', 'other'],
  fr: ['one', 'other'],
  tr: ['one', 'other'],
  ja: ['other'],
  zh: ['other'],
};
// Categories a language may leave out of a plural text (the form for "other" covers them).
const OPTIONAL_CATEGORIES = { es: ['many'], it: ['many'] };
// Plural categories that hold a single number in a language (Arabic 0, 1 and 2; 1 elsewhere).
const SINGLE_NUMBER_FORMS = { ar: ['zero', 'one', 'two'], de: ['one'], en: ['one'], es: ['one'], it: ['one'], tr: ['one'] };
const ALL_CATEGORIES = ['zero', 'one', 'two', 'few', 'many', 'other'];

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const TAG = /<\/?([A-Za-z]+)>/g;
const ALLOWED_TAGS = ['b', 'muted'];

const placeholders = (text) => [...new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]))].sort();
const formsOf = (value) => (typeof value === 'string' ? [value] : Object.values(value));
const sameList = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

function tagProblems(text) {
  const problems = [];
  const stack = [];
  for (const m of text.matchAll(TAG)) {
    const name = m[1];
    if (!ALLOWED_TAGS.includes(name)) {
      problems.push(`unknown tag <${name}>`);
      continue;
    }
    if (m[0].startsWith('</')) {
      if (stack.pop() !== name) problems.push(`unbalanced </${name}>`);
    } else stack.push(name);
  }
  if (stack.length) problems.push(`unclosed <${stack.join('>, <')}>`);
  return problems;
}

function tagsOf(text) {
  return [...text.matchAll(TAG)].map((m) => m[0]);
}

// tables: {lang: {key: value}}; reference is the French table.
export function checkTables(tables, { plurals = true, taggedKeys = [] } = {}) {
  const problems = [];
  const fr = tables.fr;
  if (!fr) return ['no French table'];
  const frKeys = Object.keys(fr);
  for (const key of frKeys) {
    const value = fr[key];
    if (value === null || (typeof value !== 'string' && typeof value !== 'object')) continue;
    const tagged = formsOf(value).some((f) => typeof f === 'string' && tagsOf(f).length > 0);
    if (tagged !== taggedKeys.includes(key)) problems.push(`fr: ${key}: ${tagged ? 'tags in a text that takes none' : 'no tags'}`);
  }
  for (const lang of LANGUAGES) {
    const table = tables[lang];
    if (!table) {
      problems.push(`${lang}: no table`);
      continue;
    }
    for (const key of frKeys) if (!(key in table)) problems.push(`${lang}: missing ${key}`);
    for (const key of Object.keys(table)) if (!(key in fr)) problems.push(`${lang}: unknown key ${key}`);
    for (const key of frKeys) {
      if (!(key in table)) continue;
      const value = table[key];
      const ref = fr[key];
      const where = `${lang}: ${key}`;
      if (typeof value !== 'string' && (value === null || typeof value !== 'object' || Array.isArray(value))) {
        problems.push(`${where}: neither a text nor plural forms`);
        continue;
      }
      if (typeof value === 'object' && !plurals) {
        problems.push(`${where}: plural forms in a catalogue of plain texts`);
        continue;
      }
      if ((typeof ref === 'string') !== (typeof value === 'string')) {
        problems.push(`${where}: ${typeof ref === 'string' ? 'plural forms where French has a text' : 'a text where French has plural forms'}`);
        continue;
      }
      const forms = formsOf(value);
      if (forms.some((f) => typeof f !== 'string' || f.trim() === '')) {
        problems.push(`${where}: empty or non-text form`);
        continue;
      }
      if (typeof value === 'object') {
        const otherOnly = sameList(Object.keys(ref), ['other']);
        const wanted = otherOnly ? ['other'] : PLURAL_CATEGORIES[lang];
        const optional = otherOnly ? [] : OPTIONAL_CATEGORIES[lang] ?? [];
        const have = Object.keys(value);
        for (const c of wanted) if (!have.includes(c) && !optional.includes(c)) problems.push(`${where}: no "${c}" form`);
        for (const c of have) {
          if (!ALL_CATEGORIES.includes(c)) problems.push(`${where}: "${c}" is no plural category`);
          else if (!wanted.includes(c)) problems.push(`${where}: "${c}" is not a plural category of ${lang}`);
        }
      }
      // Every form carries the French placeholders; a form that stands for exactly one number may say
      // that number in words instead of {count}.
      const refNames = [...new Set(formsOf(ref).flatMap(placeholders))].sort();
      for (const [category, form] of typeof value === 'object' ? Object.entries(value) : [['', value]]) {
        const names = placeholders(form);
        const unknown = names.filter((n) => !refNames.includes(n));
        const dropped = refNames.filter((n) => !names.includes(n) && !(n === 'count' && (SINGLE_NUMBER_FORMS[lang] ?? []).includes(category)));
        if (unknown.length) problems.push(`${where}${category ? ` (${category})` : ''}: placeholders not in French: ${unknown.join(', ')}`);
        if (dropped.length) problems.push(`${where}${category ? ` (${category})` : ''}: placeholders missing: ${dropped.join(', ')}`);
      }
      const refTags = tagsOf(typeof ref === 'string' ? ref : ref.other ?? '').sort();
      for (const form of forms) {
        for (const p of tagProblems(form)) problems.push(`${where}: ${p}`);
        if (!sameList(tagsOf(form).sort(), refTags)) problems.push(`${where}: tags differ from French`);
      }
    }
  }
  return problems;
}

export function loadCatalogue(dir) {
  const tables = {};
  for (const file of readdirSync(dir)) {
    if (!file.endsWith('.json')) continue;
    tables[file.slice(0, -5)] = JSON.parse(readFileSync(join(dir, file), 'utf8'));
  }
  return tables;
}

export function checkCatalogues(messagesDir) {
  return [
    ...checkTables(loadCatalogue(join(messagesDir, 'site')), { taggedKeys: TAGGED_SITE_KEYS }).map((p) => `site ${p}`),
    ...checkTables(loadCatalogue(join(messagesDir, 'desktop')), { plurals: false }).map((p) => `desktop ${p}`),
  ];
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2] ?? join(fileURLToPath(new URL('.', import.meta.url)), '..', 'messages');
  const problems = checkCatalogues(dir);
  for (const p of problems) console.error(p);
  process.exit(problems.length ? 1 : 0);
}

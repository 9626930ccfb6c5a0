// Text lookup over the site's catalogue and the application's own, in the interface's language.

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// The interface's language: the first preferred language whose base code has a site table, else French.
export function chooseLocale(preferred, site) {
  for (const tag of preferred) {
    const base = String(tag ?? '')
      .toLowerCase()
      .split('-')[0];
    if (base && Object.prototype.hasOwnProperty.call(site, base)) return base;
  }
  return 'fr';
}

// `number` writes a number value (the language's digits); texts go in as they are.
export function fill(text, vars, number = String) {
  if (!vars) return text;
  return text.replace(PLACEHOLDER, (whole, name) => {
    const value = Object.prototype.hasOwnProperty.call(vars, name) ? vars[name] : undefined;
    if (value === null || value === undefined) return whole;
    return typeof value === 'number' && Number.isFinite(value) ? number(value) : String(value);
  });
}

const own = (table, key) =>
  table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

// The locale the page writes numbers and dates in: the language with the digits its catalogue texts are
// written in (Western digits in all ten, Arabic included: "90 ث"). Left to the locale's default, Arabic
// dates and counts would come out in Arabic-Indic digits beside the catalogue's own Western ones, and which
// one is the default changes with the ICU the web view was built with.
export const numberLocale = (locale) => `${locale}-u-nu-latn`;

// site: {lang: {"ns:path": text | plural forms}}; desktop: {lang: {path: text}}. A number put in a text is
// written as every other number of the page (`createFormatters`), so one language shows one set of digits.
export function createTranslator({ locale, site, desktop }) {
  const rules = new Intl.PluralRules(locale);
  const numbers = new Intl.NumberFormat(numberLocale(locale));
  const number = (value) => numbers.format(value);
  const desktopTable = desktop[locale] ?? desktop.en;

  function lookup(key) {
    const colon = key.indexOf(':');
    const namespace = colon < 0 ? '' : key.slice(0, colon);
    const rest = colon < 0 ? key : key.slice(colon + 1);
    if (namespace === 'desktop') {
      return { rest, value: own(desktopTable, rest) ?? own(desktop.en, rest) ?? own(desktop.fr, rest) };
    }
    return { rest, value: own(site[locale], key) ?? own(site.fr, key) };
  }

  function t(key, vars) {
    const { rest, value: found } = lookup(String(key));
    let value = found;
    if (value !== null && typeof value === 'object') {
      const count = Number(vars && vars.count !== undefined && vars.count !== null ? vars.count : 0);
      value = own(value, rules.select(Number.isFinite(count) ? count : 0)) ?? value.other;
    }
    if (typeof value !== 'string') value = rest;
    return fill(value, vars, number);
  }

  // Whether the catalogue has a text for the key (in any of the fallbacks).
  t.has = (key) => typeof lookup(String(key)).value !== 'undefined';
  return t;
}

export function createFormatters(locale) {
  const tag = numberLocale(locale);
  const number = new Intl.NumberFormat(tag);
  return {
    date: new Intl.DateTimeFormat(tag, { day: 'numeric', month: 'short' }),
    dateTime: new Intl.DateTimeFormat(tag, {
      day: 'numeric',
      month: 'short',
      hour: '2-digit',
      minute: '2-digit',
    }),
    time: new Intl.DateTimeFormat(tag, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }),
    number,
    n: (value) =>
      value === null || value === undefined || (typeof value === 'number' && Number.isNaN(value))
        ? '—'
        : number.format(value),
  };
}

// Credits for an amount in dollars: never negative, never "-0"; null without a usable rate or amount.
export function creditsOfUsd(amount, rate) {
  if (!(typeof rate === 'number' && rate > 0) || typeof amount !== 'number' || !Number.isFinite(amount)) return null;
  const credits = Math.ceil(Math.max(0, amount) * rate - 0.000000001);
  return credits > 0 ? credits : 0;
}

// Fills the texts of elements that name their catalogue keys.
export function translateTree(root, t) {
  for (const el of root.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of root.querySelectorAll('[data-t-label]')) el.setAttribute('aria-label', t(el.dataset.tLabel));
  for (const el of root.querySelectorAll('[data-t-title]')) el.setAttribute('title', t(el.dataset.tTitle));
}

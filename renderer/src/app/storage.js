// Per-computer choices in the page's local storage, as JSON. A blocked, full or damaged storage never
// stops the page: reads give the default, writes are dropped.

export function loadSaved(key, fallback, storage = globalThis.localStorage) {
  try {
    const raw = storage.getItem(key);
    return raw === null ? fallback : JSON.parse(raw);
  } catch {
    return fallback;
  }
}

export function saveChoice(key, value, storage = globalThis.localStorage) {
  try {
    storage.setItem(key, JSON.stringify(value));
  } catch {
    // dropped on purpose
  }
}

// The page's state: one object for the life of the page, started from the saved choices.
import { loadSaved } from './storage.js';

const LENGTH_KEYS = ['auto', 'short', 'medium', 'long'];

export function createState(storage) {
  const mode = loadSaved('create.mode', null, storage);
  const lengthKey = loadSaved('trovalex.clipLength', null, storage);
  const subtitleLanguage = loadSaved('trovalex.subtitleLanguage', '', storage);
  return {
    session: null,
    info: null,
    attachment: null,
    batch: [],
    refImages: [],
    aiImages: [],
    range: null,
    cleanup: false,
    preview: null,
    notice: null,
    fetching: false,
    mode: mode === 'ai' ? 'ai' : 'clip',
    job: null,
    running: false,
    clips: null,
    clipCount: null,
    clipLengthKey: LENGTH_KEYS.includes(lengthKey) ? lengthKey : 'auto',
    clipLength: 90,
    styleTouched: new Set(),
    style: loadSaved('trovalex.style', null, storage),
    subtitleLanguage: typeof subtitleLanguage === 'string' ? subtitleLanguage : '',
    ranges: [],
    projects: [],
    filter: null,
    // The publishing accounts: null until their first read has answered.
    posting: null,
  };
}

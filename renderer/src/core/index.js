// window.CORE: page logic shared with the site. Pure functions and class names, no state.
import * as links from './links.js';
import { chrome } from './chrome.js';
import { cards } from './cards.js';
import { classes, launchedOn, runFigures, runPhrase } from './running.js';

window.CORE = Object.freeze({
  links: Object.freeze({ ...links }),
  chrome: Object.freeze(chrome),
  cards: Object.freeze(cards),
  running: Object.freeze({ ...classes, runPhrase, runFigures, launchedOn }),
});

// The site's catalogue in the ten interface languages, with the subtitle lists and credit constants.
import ar from '../../messages/site/ar.json';
import de from '../../messages/site/de.json';
import en from '../../messages/site/en.json';
import es from '../../messages/site/es.json';
import fr from '../../messages/site/fr.json';
import it from '../../messages/site/it.json';
import ja from '../../messages/site/ja.json';
import ru from '../../messages/site/ru.json';
import tr from '../../messages/site/tr.json';
import zh from '../../messages/site/zh.json';
import { AI_BROLL_CREDITS, CREDITS_PER_USD, SUBTITLE_LANGUAGES, SUBTITLE_STYLES } from './subtitles.js';

window.SITE_MESSAGES = { ar, de, en, es, fr, it, ja, ru, tr, zh };
window.SUBTITLE_LANGUAGES = SUBTITLE_LANGUAGES;
window.SUBTITLE_STYLES = SUBTITLE_STYLES;
window.AI_BROLL_CREDITS = AI_BROLL_CREDITS;
window.CREDITS_PER_USD = CREDITS_PER_USD;

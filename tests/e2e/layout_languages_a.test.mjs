// Every screen in French, English, German, Spanish and Italian (the walk is in layout_languages.mjs).
import { layoutInLanguages } from './layout_languages.mjs';

layoutInLanguages(['fr', 'en', 'de', 'es', 'it']);

// Every screen in Russian, Turkish, Arabic, Japanese and Chinese (the walk is in layout_languages.mjs).
import { layoutInLanguages } from './layout_languages.mjs';

layoutInLanguages(['ru', 'tr', 'ar', 'ja', 'zh']);

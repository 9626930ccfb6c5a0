// The application's own texts in the eight languages beyond French and English (those two travel inside
// the interface script).
import ar from '../../messages/desktop/ar.json';
import de from '../../messages/desktop/de.json';
import es from '../../messages/desktop/es.json';
import it from '../../messages/desktop/it.json';
import ja from '../../messages/desktop/ja.json';
import ru from '../../messages/desktop/ru.json';
import tr from '../../messages/desktop/tr.json';
import zh from '../../messages/desktop/zh.json';

window.DESKTOP_MESSAGES = { ar, de, es, it, ja, ru, tr, zh };

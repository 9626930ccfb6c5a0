// The editor's texts: its own keys (below, in the ten interface languages) and, for keys with a namespace
// ("editor:…", "upload:…"), the site catalogue the page already carries (window.SITE_MESSAGES); keys of the
// "desktop:" namespace come from the application's own catalogue (window.DESKTOP_MESSAGES, completed by the
// interface script), in the locale, else English, else French, as the page looks them up. The page's
// locale is used when the catalogue has it, else French.
export const LANGUAGES = ['ar', 'de', 'en', 'es', 'fr', 'it', 'ja', 'ru', 'tr', 'zh'];

const KEYS = [
  'tab.cut', 'tab.words', 'tab.effects', 'tab.audio', 'tab.sfx', 'loadError', 'saveError', 'saved', 'previewRetry',
  'previewWaiting', 'undo', 'redo', 'length', 'seconds', 'passage', 'split', 'removePassage', 'removeSelection',
  'markHelp', 'removeWord', 'restoreWord', 'addWord', 'wordHere', 'addedWords', 'remove', 'subtitles', 'display',
  'display.word', 'display.group', 'display.sentence', 'lowerThird', 'hideOpening', 'height', 'noEffects',
  'originalVolume', 'noSounds', 'placeSound', 'placedSounds', 'at', 'volume',
];

// One row per language, in the order of KEYS.
const ROWS = {
  fr: [
    'Découpe', 'Mots', 'Effets', 'Audio', 'Sons', "L'éditeur n'a pas pu charger ce clip.", "L'enregistrement a échoué. Réessayez.",
    'Modifications enregistrées', "Relancer l'aperçu", 'Aperçu en préparation…', 'Annuler', 'Rétablir', 'Durée : {value} s',
    '{value} s', 'Passage {n}', 'Couper ici', 'Retirer ce passage', 'Retirer la sélection',
    'S : marquer le début puis la fin d’un passage ; Suppr : le retirer.', 'Retirer des sous-titres', 'Remettre dans les sous-titres',
    'Ajouter le mot', 'Mot à ajouter à la tête de lecture', 'Mots ajoutés', 'Retirer', 'Sous-titres', 'Affichage', 'Mot par mot',
    'Par groupes', 'Par phrases', 'Tiers inférieur', "Masquer le titre d'ouverture", 'Hauteur', 'Aucun effet automatique sur ce clip.',
    "Volume du son d'origine", 'Aucun son dans votre compte.', 'Placer à la tête de lecture', 'Sons placés', 'Position (s)', 'Volume',
  ],
  en: [
    'Cut', 'Words', 'Effects', 'Audio', 'Sounds', 'The editor could not load this clip.', 'Saving failed. Try again.',
    'Changes saved', 'Retry the preview', 'Preparing the preview…', 'Undo', 'Redo', 'Length: {value} s', '{value} s',
    'Passage {n}', 'Split here', 'Remove this passage', 'Remove the selection',
    'S: mark the start then the end of a passage; Delete: remove it.', 'Remove from subtitles', 'Put back in subtitles',
    'Add the word', 'Word to add at the playhead', 'Added words', 'Remove', 'Subtitles', 'Display', 'Word by word', 'In groups',
    'By sentence', 'Lower third', 'Hide the opening title', 'Height', 'No automatic effect on this clip.', 'Original sound volume',
    'No sounds in your account.', 'Place at the playhead', 'Placed sounds', 'Position (s)', 'Volume',
  ],
  es: [
    'Corte', 'Palabras', 'Efectos', 'Audio', 'Sonidos', 'El editor no pudo cargar este clip.', 'No se pudo guardar. Inténtalo de nuevo.',
    'Cambios guardados', 'Reintentar la vista previa', 'Preparando la vista previa…', 'Deshacer', 'Rehacer', 'Duración: {value} s',
    '{value} s', 'Fragmento {n}', 'Cortar aquí', 'Quitar este fragmento', 'Quitar la selección',
    'S: marca el inicio y luego el final de un fragmento; Supr: quitarlo.', 'Quitar de los subtítulos', 'Volver a los subtítulos',
    'Añadir la palabra', 'Palabra que añadir en el cabezal', 'Palabras añadidas', 'Quitar', 'Subtítulos', 'Visualización',
    'Palabra a palabra', 'Por grupos', 'Por frases', 'Tercio inferior', 'Ocultar el título inicial', 'Altura',
    'Ningún efecto automático en este clip.', 'Volumen del sonido original', 'No hay sonidos en tu cuenta.', 'Colocar en el cabezal',
    'Sonidos colocados', 'Posición (s)', 'Volumen',
  ],
  de: [
    'Schnitt', 'Wörter', 'Effekte', 'Audio', 'Sounds', 'Der Editor konnte diesen Clip nicht laden.',
    'Speichern fehlgeschlagen. Versuche es erneut.', 'Änderungen gespeichert', 'Vorschau erneut laden', 'Vorschau wird vorbereitet…',
    'Rückgängig', 'Wiederholen', 'Dauer: {value} s', '{value} s', 'Abschnitt {n}', 'Hier teilen', 'Diesen Abschnitt entfernen',
    'Auswahl entfernen', 'S: Anfang, dann Ende eines Abschnitts markieren; Entf: ihn entfernen.', 'Aus den Untertiteln entfernen',
    'Wieder in die Untertitel', 'Wort hinzufügen', 'Wort für die Abspielposition', 'Hinzugefügte Wörter', 'Entfernen', 'Untertitel',
    'Anzeige', 'Wort für Wort', 'In Gruppen', 'Satzweise', 'Unteres Drittel', 'Eröffnungstitel ausblenden', 'Höhe',
    'Kein automatischer Effekt in diesem Clip.', 'Lautstärke des Originaltons', 'Keine Sounds in deinem Konto.',
    'An der Abspielposition platzieren', 'Platzierte Sounds', 'Position (s)', 'Lautstärke',
  ],
  it: [
    'Taglio', 'Parole', 'Effetti', 'Audio', 'Suoni', "L'editor non è riuscito a caricare questa clip.",
    'Salvataggio non riuscito. Riprova.', 'Modifiche salvate', "Riprova l'anteprima", 'Anteprima in preparazione…', 'Annulla',
    'Ripristina', 'Durata: {value} s', '{value} s', 'Passaggio {n}', 'Taglia qui', 'Rimuovi questo passaggio', 'Rimuovi la selezione',
    "S: segna l'inizio e poi la fine di un passaggio; Canc: rimuoverlo.", 'Togli dai sottotitoli', 'Rimetti nei sottotitoli',
    'Aggiungi la parola', 'Parola da aggiungere alla testina', 'Parole aggiunte', 'Rimuovi', 'Sottotitoli', 'Visualizzazione',
    'Parola per parola', 'A gruppi', 'Per frasi', 'Terzo inferiore', 'Nascondi il titolo iniziale', 'Altezza',
    'Nessun effetto automatico in questa clip.', "Volume dell'audio originale", 'Nessun suono nel tuo account.',
    'Posiziona alla testina', 'Suoni posizionati', 'Posizione (s)', 'Volume',
  ],
  ru: [
    'Нарезка', 'Слова', 'Эффекты', 'Аудио', 'Звуки', 'Редактору не удалось загрузить этот клип.',
    'Не удалось сохранить. Попробуйте ещё раз.', 'Изменения сохранены', 'Повторить предпросмотр', 'Готовим предпросмотр…',
    'Отменить', 'Повторить', 'Длительность: {value} с', '{value} с', 'Фрагмент {n}', 'Разрезать здесь', 'Убрать этот фрагмент',
    'Убрать выделение', 'S: отметьте начало, затем конец фрагмента; Delete: уберите его.', 'Убрать из субтитров',
    'Вернуть в субтитры', 'Добавить слово', 'Слово для позиции воспроизведения', 'Добавленные слова', 'Убрать', 'Субтитры',
    'Отображение', 'По словам', 'Группами', 'По фразам', 'Нижняя треть', 'Скрыть начальный заголовок', 'Высота',
    'В этом клипе нет автоматических эффектов.', 'Громкость исходного звука', 'В вашем аккаунте нет звуков.',
    'Поставить на позицию воспроизведения', 'Добавленные звуки', 'Позиция (с)', 'Громкость',
  ],
  tr: [
    'Kesim', 'Kelimeler', 'Efektler', 'Ses', 'Sesler', 'Düzenleyici bu klibi yükleyemedi.', 'Kaydedilemedi. Tekrar dene.',
    'Değişiklikler kaydedildi', 'Önizlemeyi yeniden dene', 'Önizleme hazırlanıyor…', 'Geri al', 'Yinele', 'Süre: {value} sn',
    '{value} sn', 'Bölüm {n}', 'Burada böl', 'Bu bölümü kaldır', 'Seçimi kaldır',
    'S: bir bölümün başını, sonra sonunu işaretle; Sil: onu kaldır.', 'Altyazılardan kaldır', 'Altyazılara geri koy',
    'Kelimeyi ekle', 'Oynatma konumuna eklenecek kelime', 'Eklenen kelimeler', 'Kaldır', 'Altyazılar', 'Görünüm',
    'Kelime kelime', 'Gruplar halinde', 'Cümle cümle', 'Alt üçte bir', 'Açılış başlığını gizle', 'Yükseklik',
    'Bu klipte otomatik efekt yok.', 'Orijinal sesin düzeyi', 'Hesabında ses yok.', 'Oynatma konumuna yerleştir',
    'Yerleştirilen sesler', 'Konum (sn)', 'Ses düzeyi',
  ],
  ja: [
    'カット', '単語', 'エフェクト', 'オーディオ', 'サウンド', 'このクリップをエディターで読み込めませんでした。', '保存できませんでした。もう一度お試しください。',
    '変更を保存しました', 'プレビューを再試行', 'プレビューを準備中…', '元に戻す', 'やり直す', '長さ: {value} 秒', '{value} 秒', '区間 {n}',
    'ここで分割', 'この区間を削除', '選択範囲を削除', 'S: 区間の始まり、次に終わりをマーク。Delete: 削除。', '字幕から外す', '字幕に戻す',
    '単語を追加', '再生位置に追加する単語', '追加した単語', '削除', '字幕', '表示', '単語ごと', 'グループごと', '文ごと', '下部 3 分の 1',
    'オープニングタイトルを隠す', '高さ', 'このクリップには自動エフェクトがありません。', '元の音声の音量', 'アカウントにサウンドがありません。',
    '再生位置に配置', '配置したサウンド', '位置 (秒)', '音量',
  ],
  zh: [
    '剪辑', '字词', '效果', '音频', '音效', '编辑器无法加载此片段。', '保存失败，请重试。', '修改已保存', '重试预览', '正在准备预览…', '撤销',
    '重做', '时长：{value} 秒', '{value} 秒', '片段 {n}', '在此分割', '删除此片段', '删除所选内容', 'S：先标记片段的开头，再标记结尾；Delete：删除它。',
    '从字幕中移除', '放回字幕', '添加词语', '要添加到播放头的词语', '已添加的词语', '移除', '字幕', '显示方式', '逐词', '按组', '按句',
    '下三分之一', '隐藏开场标题', '高度', '此片段没有自动效果。', '原声音量', '您的账户中没有音效。', '放到播放头位置', '已放置的音效',
    '位置（秒）', '音量',
  ],
  ar: [
    'القص', 'الكلمات', 'المؤثرات', 'الصوت', 'المؤثرات الصوتية', 'تعذّر على المحرر تحميل هذا المقطع.', 'تعذّر الحفظ. حاول مرة أخرى.',
    'تم حفظ التعديلات', 'إعادة محاولة المعاينة', 'جارٍ تجهيز المعاينة…', 'تراجع', 'إعادة', 'المدة: {value} ث', '{value} ث', 'المقطع {n}',
    'قصّ هنا', 'إزالة هذا المقطع', 'إزالة التحديد', 'S: حدّد بداية المقطع ثم نهايته؛ Delete: أزله.', 'إزالة من الترجمة',
    'إعادة إلى الترجمة', 'إضافة الكلمة', 'كلمة تُضاف عند مؤشر التشغيل', 'الكلمات المضافة', 'إزالة', 'الترجمة', 'طريقة العرض',
    'كلمة بكلمة', 'على شكل مجموعات', 'جملة بجملة', 'الثلث السفلي', 'إخفاء عنوان البداية', 'الارتفاع', 'لا توجد مؤثرات تلقائية في هذا المقطع.',
    'مستوى الصوت الأصلي', 'لا توجد أصوات في حسابك.', 'ضعه عند مؤشر التشغيل', 'الأصوات الموضوعة', 'الموضع (ث)', 'مستوى الصوت',
  ],
};

export const OWN = Object.fromEntries(
  Object.entries(ROWS).map(([lang, row]) => [lang, Object.fromEntries(KEYS.map((key, i) => [`finalEditor.${key}`, row[i]]))]),
);

const fill = (text, vars) =>
  vars ? String(text).replace(/\{(\w+)\}/g, (whole, name) => (vars[name] === undefined ? whole : String(vars[name]))) : String(text);

const DESKTOP_PREFIX = 'desktop:';

// t(key, vars): own keys ("finalEditor.…") from the table above, "desktop:" keys from the application's
// catalogue, other namespaced keys from the site catalogue.
export function createTexts(
  locale,
  site = globalThis.window ? globalThis.window.SITE_MESSAGES : null,
  desktop = globalThis.window ? globalThis.window.DESKTOP_MESSAGES : null,
) {
  const lang = LANGUAGES.includes(locale) ? locale : 'fr';
  const catalogue = site || {};
  const own = desktop || {};
  return function t(key, vars) {
    let text;
    if (key.startsWith(DESKTOP_PREFIX)) {
      const rest = key.slice(DESKTOP_PREFIX.length);
      text = (own[lang] && own[lang][rest]) ?? (own.en && own.en[rest]) ?? (own.fr && own.fr[rest]);
    } else if (key.includes(':')) text = (catalogue[lang] && catalogue[lang][key]) ?? (catalogue.fr && catalogue.fr[key]);
    else text = OWN[lang][key] ?? OWN.fr[key];
    return typeof text === 'string' ? fill(text, vars) : key;
  };
}

// The page cannot be reloaded from the keyboard, and the context menu shows only in text fields.
export function refuseKeysAndMenus(doc) {
  doc.addEventListener(
    'keydown',
    (e) => {
      const key = e.key;
      if (key === 'F5' || ((e.ctrlKey || e.metaKey) && (key === 'r' || key === 'R'))) {
        e.preventDefault();
        e.stopPropagation();
      }
    },
    true,
  );
  doc.addEventListener('contextmenu', (e) => {
    const target = e.target;
    const inField = target && typeof target.closest === 'function' && target.closest('input, textarea');
    if (!inField) e.preventDefault();
  });
}

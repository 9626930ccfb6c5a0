// The sentence of the pipeline's "not_drawn" notice: what the exported clip leaves out of the draft
// (its `members`), each named in the interface's language and joined as a list of that language.
const NAMED = ['spotlight', 'audio', 'sfx'];

export function notDrawnText(t, locale, members) {
  const names = [];
  for (const member of Array.isArray(members) ? members : []) {
    const name = t(`desktop:notDrawn.${NAMED.includes(member) ? member : 'other'}`);
    if (!names.includes(name)) names.push(name);
  }
  if (!names.length) names.push(t('desktop:notDrawn.other'));
  let list;
  try {
    list = new Intl.ListFormat(locale, { style: 'long', type: 'conjunction' }).format(names);
  } catch {
    list = names.join(', ');
  }
  return t('desktop:create.notDrawn', { members: list });
}

// Text placed into markup, and the two inline tags some catalogue texts carry.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value) {
  return value === null || value === undefined ? '' : String(value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

// Escapes the whole text first, then turns only the escaped forms of <b>, </b>, <muted> and </muted> into
// markup; anything else that looked like a tag stays visible text.
export function taggedHtml(text) {
  return escapeHtml(text)
    .replace(/&lt;b&gt;/g, '<b>')
    .replace(/&lt;\/b&gt;/g, '</b>')
    .replace(/&lt;muted&gt;/g, '<span class="muted">')
    .replace(/&lt;\/muted&gt;/g, '</span>');
}

// pocketsphinx-testdata's English recordings and what is said in each, for the word benches; and the
// word-level edit distance they are scored with.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export const DATA = '/usr/share/pocketsphinx/test/data/librivox';

/** Each recording's name, with the words of its transcription in lower case, in the transcription's order. */
export function readReferences() {
  const references = new Map();
  for (const line of readFileSync(join(DATA, 'transcription'), 'utf8').split('\n')) {
    const m = /^<s>\s*(.*?)\s*<\/s>\s*\((.+)\)\s*$/.exec(line.trim());
    if (m) references.set(m[2], m[1].toLowerCase().split(/\s+/).filter(Boolean));
  }
  return references;
}

/** Word-level edit distance. */
export function editDistance(a, b) {
  const row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    let diagonal = row[0];
    row[0] = i;
    for (let j = 1; j <= b.length; j++) {
      const above = row[j];
      row[j] = Math.min(row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] === b[j - 1] ? 0 : 1));
      diagonal = above;
    }
  }
  return row[b.length];
}

// Media elements of the page and of the clip editor.

// Lets go of the media of the element and of those within it: a media element keeps its decoder and its
// threads until its source is taken away.
export function releaseMedia(root) {
  if (!root) return;
  const list = root.matches && root.matches('video, audio') ? [root] : [...root.querySelectorAll('video, audio')];
  for (const media of list) {
    try {
      media.pause();
    } catch {
      // not playing
    }
    if (!media.hasAttribute('src') && !media.querySelector('source')) continue;
    media.removeAttribute('src');
    for (const source of media.querySelectorAll('source')) source.remove();
    try {
      media.load();
    } catch {
      // nothing loaded
    }
  }
}

// Pieces of the clip players: time codes, video and poster tags, the round play button.
import { escapeHtml } from './text.js';
import { icon } from './icons.js';

const two = (n) => String(n).padStart(2, '0');

export function timecode(sec) {
  const total = Math.max(0, Math.floor(Number(sec) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function posterTag(src) {
  return `<img class="player-poster" src="${escapeHtml(src)}" alt="" decoding="async" loading="lazy" draggable="false">`;
}

// clip: {src, thumbnail}. Nothing loads before play; without a picture the frame at 0.5 s shows once the
// player is on screen.
export function videoTag(clip) {
  const src = String(clip?.src ?? '');
  if (clip?.thumbnail) {
    return (
      `<div class="player-media"><video class="player-video" preload="none" playsinline src="${escapeHtml(src)}"></video>` +
      `${posterTag(clip.thumbnail)}</div>`
    );
  }
  return (
    `<div class="player-media"><video class="player-video" preload="none" playsinline data-seek="0.5" ` +
    `src="${escapeHtml(`${src}#t=0.5`)}"></video></div>`
  );
}

export function createPlayButton(t) {
  return (title) => {
    const label = escapeHtml(t('videos:library.playOf', { title: title ?? '' }));
    return `<button type="button" class="play-button" aria-label="${label}" title="${label}">${icon('play', 'size-6')}</button>`;
  };
}

// Videos marked to show their frame at 0.5 s start loading their first data when they come on screen.
export function watchSeekFrames(root, Observer = globalThis.IntersectionObserver) {
  const wake = (video) => {
    if (!video.dataset.seek) return;
    const at = Number(video.dataset.seek);
    delete video.dataset.seek;
    video.preload = 'metadata';
    video.addEventListener(
      'loadedmetadata',
      () => {
        if (video.currentTime < at) video.currentTime = at;
      },
      { once: true },
    );
  };
  if (typeof Observer !== 'function') {
    return { scan: () => root.querySelectorAll('video[data-seek]').forEach(wake) };
  }
  const observer = new Observer((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      observer.unobserve(entry.target);
      wake(entry.target);
    }
  });
  return { scan: () => root.querySelectorAll('video[data-seek]').forEach((v) => observer.observe(v)) };
}

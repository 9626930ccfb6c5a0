// The black-picture check: every 1500 ms the player samples its picture at 16 × 16 pixels; two black
// samples in a row while the video plays are reported once, as a player diagnostic.

export const BLACK_CHECK_MS = 1500;
export const BLACK_SAMPLE_SIZE = 16;
export const BLACK_PICTURE_KIND = 'black-picture';
export const BLACK_PICTURE_MESSAGE = 'black picture while the video plays';

// The picture (a canvas or video) reduced to 16 × 16 RGBA bytes; null when it cannot be read.
export function samplePicture(source, scratch) {
  try {
    scratch.width = BLACK_SAMPLE_SIZE;
    scratch.height = BLACK_SAMPLE_SIZE;
    const ctx = scratch.getContext('2d', { willReadFrequently: true });
    ctx.clearRect(0, 0, BLACK_SAMPLE_SIZE, BLACK_SAMPLE_SIZE);
    ctx.drawImage(source, 0, 0, BLACK_SAMPLE_SIZE, BLACK_SAMPLE_SIZE);
    return ctx.getImageData(0, 0, BLACK_SAMPLE_SIZE, BLACK_SAMPLE_SIZE).data;
  } catch {
    return null;
  }
}

// A sample (RGBA bytes) looks black when nearly all its pixels are dark: at most 2 % of them reach a
// luma of 24 and the mean luma stays under 10. Transparent pixels count as black.
export function looksBlack(data) {
  const pixels = Math.floor((data?.length ?? 0) / 4);
  if (!pixels) return false;
  let bright = 0;
  let sum = 0;
  for (let i = 0; i < pixels; i += 1) {
    const o = i * 4;
    const alpha = data[o + 3] / 255;
    const luma = (0.2126 * data[o] + 0.7152 * data[o + 1] + 0.0722 * data[o + 2]) * alpha;
    sum += luma;
    if (luma >= 24) bright += 1;
  }
  return bright <= pixels * 0.02 && sum / pixels < 10;
}

// Follows the samples of one clip's player: sample(data, playing) returns true the one time the
// diagnostic is due.
export function createBlackWatch() {
  let run = 0;
  let reported = false;
  return {
    sample(data, playing) {
      if (!playing || !looksBlack(data)) {
        run = 0;
        return false;
      }
      run += 1;
      if (run >= 2 && !reported) {
        reported = true;
        return true;
      }
      return false;
    },
    get reported() {
      return reported;
    },
  };
}

// Player diagnostics: posted to /api/clips/<clip key>/player-error at most once per kind and clip.
// fetch is the page's (the editor's local layer answers it inside the page).
export function createPlayerDiagnostics({ clipKey, fetch, userAgent = '' }) {
  const sent = new Set();
  return function report(kind, message, detail = '') {
    const k = String(kind);
    if (sent.has(k)) return false;
    sent.add(k);
    const body = {
      kind: k,
      message: String(message ?? '').slice(0, 500),
      detail: String(detail ?? '').slice(0, 2000),
      userAgent: String(userAgent ?? ''),
    };
    Promise.resolve()
      .then(() =>
        fetch(`/api/clips/${encodeURIComponent(clipKey)}/player-error`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        }),
      )
      .catch(() => {});
    return true;
  };
}

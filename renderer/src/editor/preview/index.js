// The clip editor's live preview pieces: timeline mapping, proxy player decisions, sound scheduling and
// graph, the ducker, the subtitle tracks, the picture compositor and the black-picture check.
export * from './timeline.js';
export * from './playback.js';
export * from './sound.js';
export * from './ducker.js';
export * from './black.js';
export * from './subtitles.js';
export * from './compositor.js';

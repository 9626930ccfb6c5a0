import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, symlinkSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startApp } from './harness.mjs';

const makeVideo = (path) => {
  mkdirSync(dirname(path), { recursive: true });
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc=duration=3:size=320x240:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=3',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', path,
  ]);
};

// Plays a local file in a <video>, seeks to 2 s and tells what happened.
const playAndSeek = (driver, path) =>
  driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const v = document.createElement('video');
     v.muted = true;
     v.addEventListener('error', () => done({ error: v.error ? v.error.code : -1 }));
     v.addEventListener('loadedmetadata', () => { v.currentTime = 2; });
     v.addEventListener('seeked', () => done({ duration: v.duration, time: v.currentTime }));
     v.src = window.__TROVALEX_IPC__.convertFileSrc(arguments[0]);
     document.body.appendChild(v);`,
    path,
  );

const loadImage = (driver, path) =>
  driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const img = new Image();
     img.onload = () => done({ width: img.naturalWidth });
     img.onerror = () => done({ error: true });
     img.src = window.__TROVALEX_IPC__.convertFileSrc(arguments[0]);`,
    path,
  );

describe('local files', () => {
  let app;
  const root = resolve(import.meta.dirname, '../..');
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  it('plays and seeks a project video', async () => {
    const video = join(app.dataDir, 'projects/p1/media/clip 01.mp4');
    makeVideo(video);
    const result = await playAndSeek(app.driver, video);
    assert.equal(result.error, undefined, `media error ${result.error}`);
    assert.ok(Math.abs(result.duration - 3) < 0.2, `duration ${result.duration}`);
    assert.ok(Math.abs(result.time - 2) < 0.2, `time ${result.time}`);
  });

  it('refuses a video outside the projects folder, also through a symlink', async () => {
    const outside = join(app.home, 'elsewhere/clip.mp4');
    makeVideo(outside);
    assert.ok((await playAndSeek(app.driver, outside)).error > 0);
    symlinkSync(dirname(outside), join(app.dataDir, 'projects/link'));
    assert.ok((await playAndSeek(app.driver, join(app.dataDir, 'projects/link/clip.mp4'))).error > 0);
  });

  it('serves other files through the local-file scheme within the scope', async () => {
    const inside = join(app.dataDir, 'projects/p1/thumb.png');
    copyFileSync(join(root, 'icons/32x32.png'), inside);
    assert.deepEqual(await loadImage(app.driver, inside), { width: 32 });
    const outside = join(app.home, 'thumb.png');
    copyFileSync(join(root, 'icons/32x32.png'), outside);
    assert.deepEqual(await loadImage(app.driver, outside), { error: true });
  });
});

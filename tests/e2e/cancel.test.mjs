// Cancelling a clip job from its card while the pipeline analyses the video, renders a clip or takes its
// thumbnail: each time no partial file and no process of the job are left, and the project is "cancelled".
// An ffmpeg in front of the real one marks which work started and does the work to cancel at its own pace, so
// the cancel lands inside that work.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { dragFilesOntoWindow, makeVideo, startApp, waitFor } from './harness.mjs';

const realFfmpeg = spawnSync('sh', ['-c', 'command -v ffmpeg']).stdout.toString().trim();

const slowFfmpeg = (marks) => `#!/bin/sh
# Marks the work that starts. The work named in the file "slow" beside the marks, the one to cancel, goes at
# its own pace: an encode or an analysis reads the video at its own speed, a thumbnail waits first; the rest
# runs as ever.
kind=other
for a in "$@"; do
  case "$a" in
    *.part.jpg) kind=thumbnail ;;
    *.part) [ "$kind" = thumbnail ] || kind=render ;;
  esac
done
if [ "$kind" = other ]; then
  for a in "$@"; do case "$a" in *cancel-source.mp4) kind=analysis ;; esac; done
fi
touch "${marks}/$kind"
slow=$(cat "${marks}/../slow" 2>/dev/null)
if [ "$kind" = "$slow" ]; then
  if [ "$kind" = thumbnail ]; then sleep 60; fi
  if [ "$kind" = analysis ] || [ "$kind" = render ]; then exec "${realFfmpeg}" -readrate 1 "$@"; fi
fi
exec "${realFfmpeg}" "$@"
`;

// Processes whose command line names `text` (the pipeline and the tools it runs on the source).
const processesOn = (text) =>
  spawnSync('pgrep', ['-f', '--', text]).stdout.toString().split('\n').filter(Boolean);

describe('cancelling a clip job from its card', { timeout: 600000 }, () => {
  let app;
  let source;
  let marks;
  const js = (script, ...args) => app.driver.executeScript(script, ...args);
  const shown = (id) =>
    js('const el = document.getElementById(arguments[0]); return !!el && !el.hidden && el.offsetParent !== null', id);
  const click = (selector) => js('document.querySelector(arguments[0]).click()', selector);

  before(async () => {
    const bin = join(process.env.TMPDIR || '/tmp', `trovalex-slow-ffmpeg-${process.pid}`);
    marks = join(bin, 'marks');
    mkdirSync(marks, { recursive: true });
    writeFileSync(join(bin, 'ffmpeg'), slowFfmpeg(marks));
    chmodSync(join(bin, 'ffmpeg'), 0o755);
    app = await startApp({ token: 'e2e-token', env: { LANGUAGE: 'fr', PATH: `${bin}:${process.env.PATH}` } });
    source = join(app.home, 'cancel-source.mp4');
    makeVideo(source, 40);
    // A drop before the signed-in page is up lands nowhere.
    assert.ok(await waitFor(() => js("return !!document.getElementById('composer') && !document.getElementById('app').hidden"), 30000),
      'the signed-in application did not open');
    await dragFilesOntoWindow([source]);
    assert.ok(await waitFor(() => shown('composer-single'), 90000), 'the dropped video is not the source');
    await click('#composer-single');
  });
  after(async () => {
    await app?.stop();
    rmSync(join(marks, '..'), { recursive: true, force: true });
  });

  for (const stage of ['analysis', 'render', 'thumbnail']) {
    it(`during ${stage}`, async () => {
      for (const name of readdirSync(marks)) rmSync(join(marks, name));
      writeFileSync(join(marks, '..', 'slow'), stage);
      await app.collect('job:message');
      await click('#run');
      assert.ok(await waitFor(() => shown('job'), 10000), 'no job card');
      assert.ok(await waitFor(() => existsSync(join(marks, stage)), 240000, 200), `the job never reached ${stage}`);
      // The source is also read while it is probed, before its project is listed as running.
      let projectId;
      await waitFor(async () => (projectId = (await app.call('library_list')).value.find((e) => e.status === 'rendering')?.id), 30000, 200);
      const messages = await app.collected('job:message');
      assert.ok(projectId, `no running project: ${JSON.stringify(messages.slice(-3))}`);

      assert.ok(await waitFor(() => shown('cancel'), 30000), 'no cancel button');
      await click('#cancel');
      assert.ok(
        await waitFor(async () => (await app.collected('job:message')).some((m) => m && m.type === 'exit'), 30000, 200),
        'the cancelled job did not end',
      );
      assert.ok(await waitFor(() => processesOn(source).length === 0, 10000), `left: ${processesOn(source)}`);
      assert.ok(await waitFor(() => processesOn(app.home).length === 0, 10000), `left: ${processesOn(app.home)}`);
      const folder = join(app.dataDir, 'projects', projectId);
      const left = existsSync(folder) ? readdirSync(folder, { recursive: true }).filter((n) => /\.part/.test(n)) : [];
      assert.deepEqual(left, []);
      const entry = (await app.call('library_list')).value.find((e) => e.id === projectId);
      assert.equal(entry.status, 'cancelled');
      assert.ok(await waitFor(() => js("return !document.getElementById('run').getAttribute('aria-busy') || document.getElementById('run').getAttribute('aria-busy') === 'false'"), 10000),
        'the composer is still busy');
    });
  }
});

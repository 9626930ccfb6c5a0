// Nothing the program started outlives it: SIGTERM (which stops the children as quitting does) and kill -9,
// each during a clip job and during a link import whose downloader has started a child of its own. The
// processes are followed both by parent chain and by process group.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { alive, childrenOf, makeVideo, startApp, waitFor } from './harness.mjs';

// Every process below `pid`, by parent chain.
const descendants = (pid) => {
  const out = [];
  for (const child of childrenOf(pid)) out.push(child, ...descendants(child));
  return out;
};
const groupOf = (pid) => {
  try {
    return Number(execFileSync('ps', ['-o', 'pgid=', '-p', String(pid)]).toString().trim());
  } catch {
    return null;
  }
};
const groupMembers = (pgid) => {
  try {
    return execFileSync('pgrep', ['-g', String(pgid)]).toString().split('\n').filter(Boolean).map(Number).filter(alive);
  } catch {
    return [];
  }
};

// A downloader that starts a child of its own and then waits, as yt-dlp does with ffmpeg.
const hangingDownloader = (marker) => `#!/bin/sh
if [ "$1" = --version ]; then echo 2025.11.12; exit 0; fi
sleep 300 &
echo "$!" > "${marker}"
wait
`;

// The program's tree while `work` runs, then after `end(pid)`: none of it may be left.
async function endsWithNothingLeft(app, busy, end) {
  const pid = app.pid();
  assert.ok(pid, 'no program');
  const work = await busy();
  // A snapshot of the tree can miss a process on a loaded machine (a pgrep that fails is read as no
  // children): taken again while the work is still alive.
  let family = [];
  await waitFor(() => {
    family = descendants(pid);
    return family.includes(work) || !alive(work);
  }, 30000, 100);
  assert.ok(family.includes(work), 'the work is not in the program\'s tree');
  // The groups the program made for its children (its own group is the driver's).
  const groups = [...new Set(family.map(groupOf).filter((g) => g && g !== groupOf(pid)))];
  end(pid);
  const left = () => [...family.filter(alive), ...groups.flatMap(groupMembers)];
  assert.ok(await waitFor(() => left().length === 0, 60000, 100), `left behind: ${left()}`);
}

for (const [how, end] of [
  ['SIGTERM', (pid) => process.kill(pid, 'SIGTERM')],
  ['kill -9', (pid) => process.kill(pid, 'SIGKILL')],
]) {
  describe(`after ${how}`, { timeout: 180000 }, () => {
    it('during a clip job', async () => {
      const app = await startApp({ token: 'e2e-token' });
      try {
        const source = join(app.home, 'orphans.mp4');
        makeVideo(source, 60);
        await app.collect('job:message');
        await endsWithNothingLeft(
          app,
          async () => {
            const started = await app.call('job_start', { request: { sourcePath: source, clips: 2, clipLength: 10 } });
            assert.equal(started.ok, true, started.error);
            assert.ok(await waitFor(async () => (await app.collected('job:message')).some((m) => m && m.type === 'stage'), 60000, 200));
            const pipeline = execFileSync('pgrep', ['-f', '--', 'pipeline.mjs.*--project']).toString().split('\n')
              .filter(Boolean).map(Number).find((p) => descendants(app.pid()).includes(p));
            assert.ok(pipeline, 'no pipeline in the program\'s tree');
            return pipeline;
          },
          end,
        );
      } finally {
        await app.stop();
      }
    });

    it('during a link import whose downloader started a child', async () => {
      const app = await startApp({ token: 'e2e-token' });
      try {
        const bin = join(app.dataDir, 'bin');
        mkdirSync(bin, { recursive: true });
        const marker = join(app.home, 'downloader-child');
        writeFileSync(join(bin, 'yt-dlp'), hangingDownloader(marker));
        chmodSync(join(bin, 'yt-dlp'), 0o755);
        await endsWithNothingLeft(
          app,
          async () => {
            app.call('link_fetch', { url: 'https://video.example/watch?v=1' }).catch(() => {});
            let child = 0;
            assert.ok(await waitFor(() => {
              try {
                child = Number(execFileSync('cat', [marker]).toString().trim());
              } catch {
                child = 0;
              }
              return child > 0;
            }, 30000, 100), 'the downloader did not start its child');
            return child;
          },
          end,
        );
      } finally {
        await app.stop();
      }
    });
  });
}

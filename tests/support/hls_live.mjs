// A live stream on the loopback address: ffmpeg publishes HLS (a test picture and a quiet tone that turns
// loud for a few seconds at `burstAtSec`) into a folder that a small HTTP server serves while it grows.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

export async function startHlsLive(dir, { burstAtSec = 20, burstSec = 4 } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const publisher = spawn(
    'ffmpeg',
    [
      '-hide_banner', '-loglevel', 'error', '-nostdin', '-re',
      '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
      '-filter:a', `volume='if(between(t,${burstAtSec},${burstAtSec + burstSec}),1.0,0.01)':eval=frame`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '50', '-keyint_min', '50', '-sc_threshold', '0', '-pix_fmt', 'yuv420p',
      '-c:a', 'aac', '-b:a', '96k',
      '-f', 'hls', '-hls_time', '2', '-hls_list_size', '15', '-hls_flags', 'delete_segments+omit_endlist',
      path.join(dir, 'live.m3u8'),
    ],
    { stdio: ['ignore', 'ignore', 'inherit'] },
  );
  const server = http.createServer((req, res) => {
    const name = path.basename(new URL(req.url, 'http://x').pathname);
    fs.readFile(path.join(dir, name), (err, body) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': name.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t' });
      res.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/live.m3u8`;
  // The playlist exists once the first pieces are out.
  const deadline = Date.now() + 60000;
  while (!fs.existsSync(path.join(dir, 'live.m3u8'))) {
    if (Date.now() > deadline) throw new Error('the HLS publisher wrote no playlist');
    await new Promise((r) => setTimeout(r, 200));
  }
  return {
    url,
    stop: async () => {
      publisher.kill('SIGKILL');
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A video downloader for tests: prints a title and the stream address for `channelUrl`, fails for any
// other address as yt-dlp does for an offline channel.
export function writeFakeDownloader(file, channelUrl, streamUrl, title = 'Live de test') {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(
    file,
    `#!/bin/sh\nfor last; do :; done\nif [ "$last" = '${channelUrl}' ]; then\n  printf '%s\\n%s\\n' '${title}' '${streamUrl}'\n  exit 0\nfi\necho "ERROR: [twitch:stream] \${last##*/}: The channel is not currently live" >&2\nexit 1\n`,
  );
  fs.chmodSync(file, 0o755);
}

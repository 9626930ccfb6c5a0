// Running the real pipeline script on small generated videos, for the pipeline's tests: the script run as
// the core runs it, the streams of the files it writes, and the checks every finished clip must pass.

import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const SCRIPT = fileURLToPath(new URL('../../runtime/pipeline/pipeline.mjs', import.meta.url));

export const ffmpeg = (...args) => promisify(execFile)('ffmpeg', ['-v', 'error', '-y', ...args]);

export const H264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '35'];
export const AAC = ['-c:a', 'aac', '-b:a', '48k'];

/**
 * Runs the pipeline script with `args` on the data folder `dataDir`: {code, stderr, events}. No speech
 * recogniser (German, no whisper) and no face finder: the runs are about the picture and the sound.
 * `env`: variables on top; `prefix`: a command the script is run under (taskset …).
 */
export function run(args, dataDir, { env: extra = {}, prefix = [] } = {}) {
  const env = { ...process.env, WHISPER_BIN: '', TROVALEX_FACES_BIN: path.join(dataDir, 'no-face-finder'), PATH: '/usr/bin:/bin', DESKTOP_DATA_DIR: dataDir, ...extra };
  const command = [...prefix, process.execPath, SCRIPT, ...args];
  const child = spawn(command[0], command.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  return new Promise((resolve) => {
    child.on('close', (code) => resolve({ code, stderr, events: stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line)) }));
  });
}

/** The first picture and sound streams of `file`, as ffprobe describes them. */
export function probe(file) {
  const info = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_streams', file]));
  return { video: info.streams.find((s) => s.codec_type === 'video'), audio: info.streams.find((s) => s.codec_type === 'audio') };
}

/** Checks a finished run and its clip files; returns the done event. */
export function assertClips({ code, events, stderr }, { full = false, sound = true }) {
  const failures = events.filter((e) => e.type === 'error' || e.type === 'clip-failed');
  assert.deepEqual(failures, [], stderr);
  assert.equal(code, 0, stderr);
  const done = events.find((e) => e.type === 'done');
  assert.equal(done?.status, 'done', stderr);
  assert.ok(done.clips.length > 0);
  for (const clip of done.clips) {
    const { video, audio } = probe(clip.output);
    assert.deepEqual([video.codec_name, video.pix_fmt, video.width, video.height], ['h264', 'yuv420p', ...(full ? [1080, 1920] : [720, 1280])]);
    assert.equal(audio?.codec_name, sound ? 'aac' : undefined);
    for (const stream of [video, audio].filter(Boolean)) {
      assert.ok(Math.abs(Number(stream.duration) - clip.duration) <= 0.1, `${stream.codec_type} lasts ${stream.duration} s, the clip ${clip.duration} s`);
    }
  }
  return done;
}

/**
 * An ffmpeg and an ffprobe in `dir` that run the real ones and write a line to `dir`/runs.log as each run
 * starts and ends ("start|end ffmpeg|ffprobe PID ARGS…"), and each run's error output to `dir`/PID.err (what
 * ffmpeg says it read and decoded). With `hold` {args, until} (extended regular expressions): a run whose
 * arguments match `args` waits before it starts until the log has a line matching `until`, at most 45 s
 * (room for a busy machine to start the awaited run, inside the 60 s the pipeline gives a read-back).
 * Gives the environment that has the pipeline run them, and the log's lines.
 */
export function tracedTools(dir, hold) {
  fs.mkdirSync(dir, { recursive: true });
  const runs = path.join(dir, 'runs.log');
  fs.writeFileSync(runs, '');
  const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;
  for (const tool of ['ffmpeg', 'ffprobe']) {
    const real = execFileSync('sh', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).trim();
    const waiting = hold
      ? `held=${quote(hold.args)}\nif [[ "$*" =~ $held ]]; then\n  until grep -qE ${quote(hold.until)} "$log" || ((SECONDS >= 45)); do sleep 0.1; done\nfi\n`
      : '';
    const script = `#!/bin/bash\nlog=${quote(runs)}\n${waiting}echo "start ${tool} $$ $*" >> "$log"\n${quote(real)} "$@" 2> >(tee ${quote(dir)}/$$.err >&2)\nrc=$?\necho "end ${tool} $$ $*" >> "$log"\nexit $rc\n`;
    fs.writeFileSync(path.join(dir, tool), script, { mode: 0o755 });
  }
  return {
    env: { FFMPEG_PATH: path.join(dir, 'ffmpeg') },
    tools: { ffmpeg: path.join(dir, 'ffmpeg'), ffprobe: path.join(dir, 'ffprobe') },
    lines: () => fs.readFileSync(runs, 'utf8').split('\n').filter(Boolean),
    errorOutput: (pid) => fs.readFileSync(path.join(dir, `${pid}.err`), 'utf8'),
  };
}

// What the passes around the encodes cost, told by the runs of ffmpeg and ffprobe a job starts and what
// ffmpeg says it decoded: the loudness of several sound tracks, the search for black bars and the check
// of each clip written.
// Run with: node --test tests/pipeline/tool-runs.test.mjs

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { probeSource } from '../../runtime/pipeline/probe.mjs';
import { AAC, assertClips, ffmpeg, H264, run, tracedTools } from './clip-run.mjs';

const TMP = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-runs-'));
after(() => fs.rmSync(TMP, { recursive: true, force: true }));

/** The runs of the log, each {tool, pid, args} as it started. */
const started = (lines) =>
  lines.filter((l) => l.startsWith('start ')).map((l) => {
    const [, tool, pid, ...args] = l.split(' ');
    return { tool, pid, args: args.join(' ') };
  });

// The search for black bars decodes small grey frames spread over the source.
const isBarSearch = (r) => r.tool === 'ffmpeg' && r.args.includes('flags=area,format=gray');

describe('the passes around the encodes', () => {
  test('the loudness of several sound tracks decodes their sound and not the picture', async () => {
    const src = path.join(TMP, 'two-tracks.mp4');
    await ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=20', '-f', 'lavfi', '-i', 'anullsrc=r=48000:cl=stereo', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=20',
      '-map', '0:v', '-map', '1:a', '-map', '2:a', '-t', '20', ...H264, ...AAC, src);
    const traced = tracedTools(path.join(TMP, 'loudness'));
    const probe = await probeSource(traced.tools, src);
    assert.equal(probe.soundTrack, 1, 'the silent first track gives way to the tone');
    const measured = started(traced.lines()).filter((r) => r.args.includes('volumedetect'));
    assert.equal(measured.length, 1);
    // ffmpeg lists each stream it reads and decodes, and where it goes, under "Stream mapping".
    const mapping = /Stream mapping:\n((?: {2}.*\n)+)/.exec(traced.errorOutput(measured[0].pid))?.[1];
    assert.ok(mapping, traced.errorOutput(measured[0].pid));
    assert.deepEqual(mapping.split('\n').filter((l) => /h264/.test(l)), [], `the picture is decoded:\n${mapping}`);
    assert.equal(mapping.split('\n').filter((l) => /Stream #0:[12] \(aac\)/.test(l)).length, 2, mapping);
  });

  test('black bars are looked for once per source: not again by more clips, the preview or a re-export, again once the file changes', async () => {
    const src = path.join(TMP, 'letterbox.mp4');
    await ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=640x268:rate=25:duration=20', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=20',
      '-vf', 'pad=640:360:0:46:black', ...H264, ...AAC, src);
    const dataDir = path.join(TMP, 'once');
    const traced = tracedTools(path.join(TMP, 'once-tools'));
    const searches = () => started(traced.lines()).filter(isBarSearch).length;
    const options = { env: traced.env };
    const first = assertClips(await run(['--source', src, '--project', 'bars', '--clips', '1', '--clip-length', '5', '--language', 'de'], dataDir, options), {});
    assert.equal(searches(), 1, 'the first job');
    const edit = path.join(TMP, 'once-edit.json');
    fs.writeFileSync(edit, JSON.stringify({ segments: [{ startSec: 1, endSec: 4 }, { startSec: 6, endSec: 8 }] }));
    const later = [
      ['more clips', ['--source', src, '--project', 'bars', '--more', '1', '--clip-length', '5', '--language', 'de']],
      ['preview', ['--project', 'bars', '--edit', '1', '--preview-only', '--edit-file', edit]],
      ['re-export', ['--project', 'bars', '--edit', '1', '--edit-file', edit]],
    ];
    for (const [name, args] of later) {
      const result = await run(args, dataDir, options);
      assert.equal(result.code, 0, `${name}: ${result.stderr}`);
      assert.equal(searches(), 1, name);
    }
    // Each of them framed the picture the first job found: no black rows at the top or bottom.
    const proxy = JSON.parse(fs.readFileSync(path.join(dataDir, 'projects', 'bars', 'media', 'clip-01.preview.json'))).source;
    for (const file of [first.clips[0].output, proxy]) {
      const [w, h] = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim().split(',').map(Number);
      const frame = execFileSync('ffmpeg', ['-v', 'error', '-ss', '1', '-i', file, '-frames:v', '1', '-vf', 'format=gray', '-f', 'rawvideo', 'pipe:1']);
      for (const y of [0, h - 1]) assert.ok(Math.max(...frame.subarray(y * w, (y + 1) * w)) >= 24, `${path.basename(file)}: row ${y} is black`);
    }
    // The source replaced by another file: looked for again.
    const changed = new Date(Date.now() + 5000);
    fs.utimesSync(src, changed, changed);
    const again = await run(['--project', 'bars', '--edit', '1', '--preview-only', '--edit-file', edit], dataDir, options);
    assert.equal(again.code, 0, again.stderr);
    assert.equal(searches(), 2, 'after the source changed');
  });

  test('the next clip is encoded while the one before is read back', async () => {
    const src = path.join(TMP, 'two-clips.mp4');
    await ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=24', '-f', 'lavfi', '-i', "sine=frequency=300:duration=24,volume='if(between(t,3,8)+between(t,15,20),1,0.1)':eval=frame",
      ...H264, ...AAC, src);
    // The read-back of the first clip waits until the second clip's encode has started (for ever, on the
    // way it was: the encode waited for it), on one core where one clip is encoded at a time.
    const traced = tracedTools(path.join(TMP, 'turns-tools'), { args: 'stream=codec_type,duration .*clip-01\\.mp4', until: '^start ffmpeg .*clip-02\\.mp4\\.' });
    const result = await run(['--source', src, '--project', 'turns', '--clips', '2', '--clip-length', '5', '--language', 'de'], path.join(TMP, 'turns'), { env: traced.env, prefix: ['taskset', '-c', '0'] });
    const done = assertClips(result, {});
    assert.deepEqual(done.clips.map((c) => c.index), [1, 2]);
    const runs = started(traced.lines());
    const readBack = runs.findIndex((r) => r.tool === 'ffprobe' && /stream=codec_type,duration .*clip-01\.mp4/.test(r.args));
    const secondEncode = runs.findIndex((r) => r.tool === 'ffmpeg' && /clip-02\.mp4\./.test(r.args));
    assert.ok(readBack >= 0 && secondEncode >= 0, traced.lines().join('\n'));
    assert.ok(secondEncode < readBack, `the second encode started after the first clip was read back:\n${traced.lines().join('\n')}`);
  });
});

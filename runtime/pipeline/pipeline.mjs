// Trovalex clip pipeline: turns a long video into short vertical clips with ffmpeg.
//
// Started by the desktop core as `node pipeline.mjs <arguments>` in one of three modes:
//
//   clip job      --source PATH --project ID --clips N --clip-length N|auto|short|medium|long [options]
//                 also --resume, --more N, and --edit N --edit-file PATH (re-export of one edited clip)
//   edit preview  --project ID --edit N --preview-only --edit-file PATH
//   phrase search --project ID --find-quote QUERY
//
// Standard output carries one JSON object per line and nothing else; diagnostics go to standard
// error, prefixed "[pipeline] ". Standard input is never read.
//
// Environment: DESKTOP_DATA_DIR (required: projects live in <dir>/projects/<id>/, the library is
// <dir>/library.json), FFMPEG_PATH (ffmpeg shipped with the program; ffprobe lies beside it;
// otherwise both come from PATH), WHISPER_BIN and WHISPER_MODEL_PATH (whisper.cpp, optional; without it
// English is read by pocketsphinx_continuous from PATH with the model of Debian's pocketsphinx-en-us),
// TROVALEX_FACES_BIN (the face finder; else trovalex-faces beside this script or on PATH).
// The session, device and gateway variables are not used: everything here runs on this computer, but for
// the account's sounds a re-export places, fetched from the https addresses the edit request gives (through
// the proxy that https_proxy, HTTPS_PROXY, all_proxy or ALL_PROXY names, unless no_proxy leaves it out).
//
// Exit codes: 0 normal end, 1 failure, 2 bad command line, 130 cancelled (SIGTERM or SIGINT).
//
// Moments are picked from the sound and the speech: loudness is measured every 100 ms from the audio
// stream and scene changes from the key frames; every window of the clip length is scored and the
// best windows that do not overlap are chosen, then the speech around them is transcribed (and their
// faces looked for, at the same time) and their bounds are moved to pauses between words (or to
// silences without words). The rest of the source is transcribed when something needs every word: a
// prompt, a clean-up or a passage (at once), phrase search, or the editor around a clip (when asked).
// Clips are a 9:16 crop that follows the main face (the centre without one), scaled to 720x1280,
// H.264 + AAC in MP4 with the index at the front.
//
// This file reads the options and runs the mode; each concern has a module of its own beside it:
//   options     the command line               children    child processes and temporary files
//   output      events and diagnostics         errors      errors, exit codes, the cancel state
//   signals     cancellation by signal         util        small helpers, whole-file writes
//   probe       tools and the source probe     analysis    loudness, cuts, silences
//   scoring     windows scored and picked      moments     clip bounds moved to pauses
//   transcript  the words heard, saved         speech      pocketsphinx
//   faces       the face track and crop path   framing     the face finder run over a span
//   render      crop, encode, thumbnail        render-*    the draft's plan drawn by ffmpeg
//   library     library.json and its lock      project     a project's files and job.json
//   settings    a job's settings and range     job         the clip job from start to end
//   choose      a job's moments                making      a job's clips made side by side
//   edit        re-export of an edited clip    preview     the editor's live preview proxy
//   search      phrase search (--find-quote)   transfer    https fetches (the sounds of a re-export)
// bundle.mjs joins them (with the clip editor's plan and caption code) into the one shipped script.

import { runEdit } from './edit.mjs';
import { cancel, CancelledError, EXIT_FAILED, noRoomToWrite, PipelineError } from './errors.mjs';
import { runClipJob } from './job.mjs';
import { readOptions, splitArguments } from './options.mjs';
import { emit, log, print, startCancellingOnBrokenOutput } from './output.mjs';
import { runPreview } from './preview.mjs';
import { runFindQuote } from './search.mjs';
import { installSignalHandlers } from './signals.mjs';

async function main(argv) {
  let opts;
  try {
    opts = readOptions(splitArguments(argv));
  } catch (err) {
    if (!(err instanceof PipelineError)) throw err;
    log(err.message);
    if (argv.includes('--find-quote')) print({ ok: false, found: false, query: argv[argv.indexOf('--find-quote') + 1] ?? '', matches: [], code: 'bad_argument', message: err.message });
    else emit({ type: 'error', code: err.code, message: err.message });
    return err.exitCode;
  }
  if (opts.mode === 'find-quote') {
    try {
      return await runFindQuote(opts);
    } catch (err) {
      return print({ ok: false, found: false, query: opts.query, matches: [], code: err.code ?? 'error', message: err.message });
    }
  }
  installSignalHandlers();
  startCancellingOnBrokenOutput();
  try {
    if (opts.mode === 'preview') return await runPreview(opts);
    if (opts.mode === 'edit') return await runEdit(opts);
    return await runClipJob(opts);
  } catch (err) {
    if (err instanceof CancelledError || cancel.requested) return new Promise(() => {}); // the signal handler exits
    const known = err instanceof PipelineError;
    if (!known) log(err.stack ?? String(err));
    // A file the pipeline writes itself (library, job, transcript) that finds no room: the disk full, a
    // quota or a file size limit reached.
    const code = known ? err.code : noRoomToWrite(err) ? 'disk_full' : 'internal';
    emit({ type: 'error', code, message: err.message });
    return known ? err.exitCode : EXIT_FAILED;
  }
}

main(process.argv.slice(2)).then(
  (code) => process.exit(code),
  (err) => {
    log(err.stack ?? String(err));
    process.exit(EXIT_FAILED);
  },
);

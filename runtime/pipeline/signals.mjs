// Cancellation by signal: SIGTERM or SIGINT stops the children, runs each mode's hook that puts the
// library right, and ends the process with the cancelled exit code.

import { killChildren, removeTempFiles, waitForChildren } from './children.mjs';
import { cancel, EXIT_CANCELLED } from './errors.mjs';
import { log } from './output.mjs';

/**
 * SIGTERM or SIGINT: the running ffmpeg is killed and waited for, each mode's hook puts the
 * library right (a clip job: entry and unfinished clips "cancelled"; a re-export: the clip back to
 * "done"), and the process exits with 130 without printing anything more. A second signal exits
 * at once. The core reads code 130 as a cancelled job.
 */
export function installSignalHandlers() {
  const onSignal = (signal) => {
    if (cancel.requested) {
      killChildren();
      process.exit(EXIT_CANCELLED);
    }
    cancel.requested = true;
    log(`${signal}: cancelling`);
    const force = setTimeout(() => process.exit(EXIT_CANCELLED), 15_000);
    (async () => {
      killChildren();
      await waitForChildren(3000);
      for (const hook of cancel.hooks) {
        try {
          await hook();
        } catch (err) {
          log(`cancellation step failed: ${err.message}`);
        }
      }
      clearTimeout(force);
      process.exit(EXIT_CANCELLED);
    })();
  };
  process.on('SIGTERM', () => onSignal('SIGTERM'));
  process.on('SIGINT', () => onSignal('SIGINT'));
  process.on('exit', () => {
    killChildren();
    removeTempFiles();
  });
}

// Exit codes, the pipeline's errors and the cancellation state every step checks.


export const EXIT_OK = 0;

export const EXIT_FAILED = 1;

const EXIT_USAGE = 2;

export const EXIT_CANCELLED = 130;

export const cancel = { requested: false, hooks: [] };

/** Whether a file error means there is no room to write: a full disk, a used-up quota or a file size limit. */
export const noRoomToWrite = (err) => ['ENOSPC', 'EDQUOT', 'EFBIG'].includes(err?.code);

export class PipelineError extends Error {
  constructor(code, message, exitCode = EXIT_FAILED) {
    super(message);
    this.code = code;
    this.exitCode = exitCode;
  }
}

export class UsageError extends PipelineError {
  constructor(message) {
    super('bad_argument', message, EXIT_USAGE);
  }
}

export class CancelledError extends Error {
  constructor() {
    super('cancelled');
  }
}

export function throwIfCancelled() {
  if (cancel.requested) throw new CancelledError();
}

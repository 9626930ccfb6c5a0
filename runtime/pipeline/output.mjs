// What the pipeline says: diagnostics on standard error, one JSON event a line on standard output, and
// the outboxes that keep a clip's events and library writes until its turn when clips are made side by
// side.

import { AsyncLocalStorage } from 'node:async_hooks';
import { cancel, EXIT_OK } from './errors.mjs';
import { clamp, round3 } from './util.mjs';

let stdoutBroken = false;

export function log(message) {
  process.stderr.write(`[pipeline] ${message}\n`);
}

/** Writes one event line. Nothing is written once the job is being cancelled. */
function writeEvent(event) {
  if (stdoutBroken || cancel.requested) return;
  process.stdout.write(`${JSON.stringify(event)}\n`);
}

/**
 * What a clip made beside others says and records, kept until its turn comes: the events and the
 * library writes of each clip then come out in the clips' order, as if they were made one by one.
 */
export class Outbox {
  constructor() {
    this.items = [];
    this.closed = false;
    this.wake = undefined;
  }

  put(action) {
    this.items.push(action);
    this.wake?.();
  }

  close() {
    this.closed = true;
    this.wake?.();
  }

  /** Runs the kept actions in order until the outbox is closed and empty. */
  async drain() {
    for (;;) {
      while (this.items.length) await this.items.shift()();
      if (this.closed) return;
      await new Promise((resolve) => (this.wake = resolve));
      this.wake = undefined;
    }
  }
}

export const outboxes = new AsyncLocalStorage();

/** Writes one event line, or keeps it in the outbox of the clip being made. */
export function emit(event, box = outboxes.getStore()) {
  if (box) box.put(() => writeEvent(event));
  else writeEvent(event);
}

/** Runs `action` now, or keeps it for its turn when called while a clip is made beside others. */
export function inTurn(action) {
  const box = outboxes.getStore();
  if (box) box.put(action);
  else return action();
}

export function emitStage(step, ratio, clipIndex, box) {
  const event = { type: 'stage', step, ratio: round3(clamp(ratio, 0, 1)) };
  if (clipIndex !== undefined) event.clipIndex = clipIndex;
  emit(event, box);
}

/** Emits stage events for one step, at most one per 2 % of progress. */
export function stageReporter(step, clipIndex) {
  let last = -1;
  const box = outboxes.getStore();
  return (ratio) => {
    if (ratio >= 1 || ratio - last >= 0.02) {
      last = ratio;
      emitStage(step, ratio, clipIndex, box);
    }
  };
}

export function print(answer) {
  process.stdout.write(`${JSON.stringify(answer)}\n`);
  return EXIT_OK;
}

export function startCancellingOnBrokenOutput() {
  process.stdout.on('error', (err) => {
    if (stdoutBroken) return;
    stdoutBroken = true;
    log(`standard output failed (${err.code}): the job is cancelled`);
    process.emit('SIGTERM', 'SIGTERM');
  });
}

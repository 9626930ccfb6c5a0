// Child processes: programs found on PATH, started without a shell and tied to this process's life,
// the temporary files of running encodes, and what a failed child said.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { cancel, CancelledError, PipelineError, throwIfCancelled } from './errors.mjs';
import { createTempFile, createTempFolder, isFile } from './util.mjs';

// Set when a failed job stops the clips still being made: no child is started after that.
let childrenRefused = false;

/** From now on no child is started: the job has failed and stops the clips still being made. */
export function refuseChildren() {
  childrenRefused = true;
}

const children = new Set();

let lastStartTurn = Promise.resolve();

/**
 * Resolves in a turn of the event loop after the previous caller's: children started one a turn leave
 * this process free between them to feed the children already running. Starting a child holds this
 * process for some milliseconds, tens with other children starting, while a recogniser has only a
 * pipe's worth of sound to read, a quarter of a second or so.
 */
export function startTurn() {
  const turn = lastStartTurn.then(() => new Promise((resolve) => setImmediate(resolve)));
  lastStartTurn = turn;
  return turn;
}

/** An executable file named by path, or found on PATH; undefined when there is none. */
export function findExecutable(name) {
  const usable = (file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return isFile(file);
    } catch {
      return false;
    }
  };
  if (name.includes('/') || name.includes(path.sep)) return usable(name) ? name : undefined;
  const exts = process.platform === 'win32' ? ['.exe', ''] : [''];
  for (const dir of (process.env.PATH ?? '').split(path.delimiter).filter(Boolean)) {
    for (const ext of exts) if (usable(path.join(dir, name + ext))) return path.join(dir, name + ext);
  }
  return undefined;
}

// On Linux every child is started through `setpriv --pdeathsig SIGKILL`, so that an encoder does
// not outlive this script when it is killed outright (ffmpeg ignores SIGPIPE and would go on).
let deathSignalWrapper;

function childCommand(program, args) {
  if (deathSignalWrapper === undefined) deathSignalWrapper = process.platform === 'linux' ? findExecutable('setpriv') ?? null : null;
  return deathSignalWrapper ? [deathSignalWrapper, ['--pdeathsig', 'SIGKILL', '--', program, ...args]] : [program, args];
}

/**
 * Runs a program (never through a shell). Resolves with {code, signal, stdout?}; rejects with a
 * PipelineError "ffmpeg_missing" when the program cannot be found. With pipeStdin, onChild gets the
 * child at once to write its standard input. `stdoutTo`, a pipe to another child's input, takes the
 * child's output there directly, without passing through this process. `behind` runs the child at a
 * lower priority, on the cores the others leave (work that has time, beside work that is waited for).
 * `env`: variables set for the child on top of this process's own.
 */
export function runProcess(program, args, { onStdoutData, onStdoutLine, onStderrLine, collectStdout = false, timeoutMs, pipeStdin = false, stdoutTo, onChild, behind = false, env } = {}) {
  return new Promise((resolve, reject) => {
    throwIfCancelled();
    if (childrenRefused) throw new Error('the job has stopped');
    const [command, commandArgs] = childCommand(program, args);
    const child = spawn(command, commandArgs, {
      stdio: [pipeStdin ? 'pipe' : 'ignore', stdoutTo ?? 'pipe', 'pipe'],
      windowsHide: true,
      ...(env ? { env: { ...process.env, ...env } } : {}),
    });
    children.add(child);
    // Set before the program has started its threads, which take the priority from it.
    if (behind && child.pid) setLowPriority(child.pid);
    onChild?.(child);
    const out = [];
    const tail = [];
    let timer;
    if (timeoutMs) timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);

    forEachLine(child.stderr, (line) => {
      tail.push(line);
      if (tail.length > 20) tail.shift();
      onStderrLine?.(line);
    });
    if (onStdoutLine) forEachLine(child.stdout, onStdoutLine);
    else if (child.stdout)
      child.stdout.on('data', (chunk) => {
        if (collectStdout) out.push(chunk);
        onStdoutData?.(chunk);
      });

    child.on('error', (err) => {
      clearTimeout(timer);
      children.delete(child);
      if (err.code === 'ENOENT' || err.code === 'EACCES') {
        reject(new PipelineError('ffmpeg_missing', `${path.basename(program)} cannot be started (${err.code}): ${program}`));
      } else reject(err);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      children.delete(child);
      if (cancel.requested) reject(new CancelledError());
      else resolve({ code, signal, stdout: collectStdout ? Buffer.concat(out) : undefined, stderrTail: tail });
    });
  });
}

const LOW_PRIORITY = 10; // a nice value: such a child gets about a tenth of a core beside a busy one

function setLowPriority(pid) {
  try {
    os.setPriority(pid, LOW_PRIORITY);
  } catch {
    // gone already: it has nothing left to run
  }
}

function forEachLine(stream, onLine) {
  let rest = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    const parts = (rest + chunk).split(/\r?\n|\r/);
    rest = parts.pop();
    for (const line of parts) onLine(line);
  });
  stream.on('end', () => {
    if (rest) onLine(rest);
  });
}

/** Temporary outputs of running encodes, removed when the process ends early. */
export const tempFiles = new Set();

/**
 * A temporary file of this run beside `file`, created exclusively under a name no one knows beforehand
 * (util's createTempFile), removed when the run ends.
 */
export function newTempFile(file, ending) {
  const made = createTempFile(file, ending);
  tempFiles.add(made);
  return made;
}

/** A folder of this run beside `file` (util's createTempFolder), for a tool that names its own outputs; removed when the run ends. */
export function newTempFolder(file, ending) {
  const made = createTempFolder(file, ending);
  tempFiles.add(made);
  return made;
}

/** Removes one temporary file now, and forgets it. */
export function removeTempFile(file) {
  fs.rmSync(file, { force: true, recursive: true });
  tempFiles.delete(file);
}

export function removeTempFiles() {
  for (const file of tempFiles) fs.rmSync(file, { force: true, recursive: true });
  tempFiles.clear();
}

export function killChildren() {
  for (const child of children) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
}

export async function waitForChildren(timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (children.size > 0 && Date.now() < deadline) await sleep(10);
}

export function failureDetail(result) {
  const how = result.signal ? `signal ${result.signal}` : `exit code ${result.code}`;
  const last = result.stderrTail.filter((l) => l.trim() && !/^\w+=/.test(l)).slice(-3).join(' | ');
  return last ? `${how}: ${last}` : how;
}

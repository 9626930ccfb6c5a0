// Small helpers: numbers, times, ids, and JSON files read safely and written whole.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const round3 = (x) => Math.round(x * 1000) / 1000;

export const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));

export const pad2 = (n) => String(n).padStart(2, '0');

export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

export const nowIso = () => new Date().toISOString();

export const secondsArg = (x) => Math.max(0, x).toFixed(3);

export function isValidId(text) {
  return typeof text === 'string' && /^[A-Za-z0-9_-]{1,80}$/.test(text);
}

export function isFile(p) {
  try {
    return fs.statSync(p).isFile();
  } catch {
    return false;
  }
}

// The most any JSON file of a project, or library.json, is read up to: far above the largest a long
// source's transcript reaches, the ceiling the program reads library.json with.
export const JSON_FILE_CEILING = 64 * 1024 * 1024;

/**
 * The whole content of one of our own files (a Buffer), read only when it is a regular file of at most
 * `ceiling` bytes. A named pipe would make an ordinary open wait for a writer, for ever: the file is opened
 * without waiting and looked at first. Throws ENOENT when nothing is there, EINVAL for anything but a
 * regular file, EFBIG past the ceiling (a file that grows past it while it is read included).
 */
export function readRegularFile(file, ceiling = JSON_FILE_CEILING) {
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK | fs.constants.O_NOCTTY);
  try {
    const info = fs.fstatSync(fd);
    if (!info.isFile()) throw Object.assign(new Error(`${file} is not a regular file`), { code: 'EINVAL' });
    const tooLarge = () => Object.assign(new Error(`${file} is larger than ${ceiling} bytes`), { code: 'EFBIG' });
    if (info.size > ceiling) throw tooLarge();
    // Its size now, and room to find its end (or that it grew past the ceiling) without a second buffer.
    let buffer = Buffer.allocUnsafe(Math.min(info.size, ceiling) + 4096);
    let done = 0;
    for (;;) {
      if (done === buffer.length) {
        if (done > ceiling) throw tooLarge();
        const grown = Buffer.allocUnsafe(Math.min(done * 2, ceiling + 4096));
        buffer.copy(grown, 0, 0, done);
        buffer = grown;
      }
      const n = fs.readSync(fd, buffer, done, buffer.length - done, null);
      if (n === 0) break;
      done += n;
    }
    if (done > ceiling) throw tooLarge();
    return buffer.subarray(0, done);
  } finally {
    fs.closeSync(fd);
  }
}

/** The parsed content of one of our own JSON files; undefined when it is missing, not a regular file, too large or not JSON. */
export function readJsonFile(file, ceiling = JSON_FILE_CEILING) {
  try {
    return JSON.parse(readRegularFile(file, ceiling).toString('utf8'));
  } catch {
    return undefined;
  }
}

/**
 * A name beside `file` that no one can know beforehand: `<file>.<12 hex digits>.<pid>` and `ending` (".part"
 * with the extension a tool reads the format from, or ".tmp"). The pid tells a later run's clean-up whether
 * the run that made it still goes on (removeOrphanedParts).
 */
export function tempName(file, ending = '.part') {
  return `${file}.${randomBytes(6).toString('hex')}.${process.pid}${ending}`;
}

const { O_CREAT, O_EXCL, O_NOCTTY, O_NOFOLLOW, O_WRONLY } = fs.constants;

/**
 * A fresh temporary file beside `file` (tempName), opened for writing: {file, fd}. It is created
 * exclusively, so nothing that stands at its name (a link, a named pipe, a file of someone else's) is ever
 * written into or followed.
 */
export function openTempFile(file, ending = '.part', mode = 0o666) {
  const name = tempName(file, ending);
  return { file: name, fd: fs.openSync(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode) };
}

/**
 * A fresh empty temporary file beside `file`, created exclusively (openTempFile) before any tool writes it:
 * a tool's output (ffmpeg's -y writes into it) then goes to no other file. Its modes are those the user's
 * umask gives a new file, as the clip or picture it becomes. Put in place with placeFile.
 */
export function createTempFile(file, ending = '.part') {
  const made = openTempFile(file, ending);
  fs.closeSync(made.fd);
  return made.file;
}

/** A fresh folder beside `file` (tempName) that only its owner can enter, for a tool whose output names are its own. */
export function createTempFolder(file, ending = '.part') {
  const name = tempName(file, ending);
  fs.mkdirSync(name, { mode: 0o700 }); // never through a link: a name taken fails
  return name;
}

/**
 * Renames the temporary `temp` over `file`, which is replaced whatever stands there (a link at `file` is
 * replaced, never followed). Only a regular file is put in place: a link at the temporary name is refused.
 */
export function placeFile(temp, file) {
  if (!fs.lstatSync(temp).isFile()) throw Object.assign(new Error(`${path.basename(temp)} is not the file written`), { code: 'EINVAL' });
  fs.renameSync(temp, file);
}

/**
 * Writes all of `bytes` to `fd`, again after each short write (a file size limit or a disk filling up lets
 * a write stop part way, silently); throws the error that stops it.
 */
export function writeAll(fd, bytes) {
  let done = 0;
  while (done < bytes.length) {
    const n = fs.writeSync(fd, bytes, done, bytes.length - done);
    if (n <= 0) throw Object.assign(new Error('the write stopped without an error'), { code: 'EIO' });
    done += n;
  }
}

/**
 * Writes a whole file through a unique temporary sibling, flushed to the disk, and a rename: the file is
 * replaced only by a complete copy. When it cannot be written whole (a full disk, a file size limit) the
 * temporary is removed, the old file stays, and the error (its code kept) names the file. `mayPlace`, when
 * given, is asked last, just before the rename: when it answers false the temporary is removed, the file
 * stays as it was, and the answer is false (true once the file is replaced).
 */
export function writeFileAtomic(file, text, mayPlace = undefined) {
  const bytes = typeof text === 'string' ? Buffer.from(text, 'utf8') : text;
  let tmp;
  try {
    const made = openTempFile(file, '.tmp');
    tmp = made.file;
    try {
      writeAll(made.fd, bytes);
      fs.fsyncSync(made.fd);
    } finally {
      fs.closeSync(made.fd);
    }
    if (mayPlace && !mayPlace()) {
      fs.rmSync(tmp, { force: true });
      return false;
    }
    placeFile(tmp, file);
    return true;
  } catch (err) {
    if (tmp) fs.rmSync(tmp, { force: true });
    throw Object.assign(new Error(`${path.basename(file)} could not be written whole (${bytes.length} bytes): ${err.message}`), { code: err.code, cause: err });
  }
}

export function writeJsonAtomic(file, value) {
  writeFileAtomic(file, JSON.stringify(value, null, 2));
}

export function mmss(sec) {
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s % 60)}` : `${m}:${pad2(s % 60)}`;
}

export function dropUndefined(obj) {
  return Object.fromEntries(Object.entries(obj).filter(([, v]) => v !== undefined));
}

/**
 * At most `count` tasks at once: limit(task) runs task(release) when a place is free, in the order asked,
 * and resolves or rejects as it does. The task gives its place to the next one when it ends, or earlier
 * by calling release() (work left that need not hold the place).
 */
export function limiter(count) {
  let free = count;
  const waiting = [];
  return async (task) => {
    if (free > 0) free--;
    else await new Promise((resolve) => waiting.push(resolve));
    let held = true;
    const release = () => {
      if (!held) return;
      held = false;
      const next = waiting.shift();
      if (next) next();
      else free++;
    };
    try {
      return await task(release);
    } finally {
      release();
    }
  };
}

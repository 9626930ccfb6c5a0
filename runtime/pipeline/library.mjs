// library.json, shared with the program: JSON that keeps what it does not know, sorted writing, and the
// shared lock under which every change is made.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { cancel, CancelledError, noRoomToWrite, PipelineError } from './errors.mjs';
import { emit, log } from './output.mjs';
import { dropUndefined, isObject, JSON_FILE_CEILING, nowIso, readRegularFile, writeFileAtomic } from './util.mjs';

// A busy library lock is waited for while its holders get on with the library, up to LOCK_WAIT_MAX_SEC in
// all; LOCK_STILL_SEC with no change to library.json means a holder that does not let go.
const LOCK_STILL_SEC = 10;
const LOCK_WAIT_MAX_SEC = 300;
// Each wait for the lock is this long, so that a cancelled job stops waiting at once.
const LOCK_SLICE_SEC = 1;
// How many times something put at the lock file's name is replaced by a file before giving up.
const LOCK_OPEN_ATTEMPTS = 20;

// The largest library.json read, as the program reads it.
const LIBRARY_CEILING = JSON_FILE_CEILING;

/** A number whose text would change if it went through a JavaScript number (1.0, 1e2, -0, big ints). */
class RawNumber {
  constructor(text) {
    this.text = text;
  }
  valueOf() {
    return Number(this.text);
  }
}

export const numberValue = (v) => (v instanceof RawNumber ? Number(v.text) : v);

/** Parses JSON text; numbers keep their exact text when a JavaScript number would not. */
function parseJsonKeepingNumbers(text) {
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
  const STRING = /"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/y;
  const fail = () => {
    throw new SyntaxError(`invalid JSON at offset ${i}`);
  };
  const space = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
  };
  const match = (re) => {
    re.lastIndex = i;
    const m = re.exec(text);
    if (!m) fail();
    i += m[0].length;
    return m[0];
  };
  const literal = (word, value) => {
    if (!text.startsWith(word, i)) fail();
    i += word.length;
    return value;
  };
  const value = (depth) => {
    if (depth > 512) fail();
    space();
    const c = text[i];
    if (c === '{') {
      i++;
      const obj = {};
      space();
      if (text[i] === '}') return i++, obj;
      for (;;) {
        space();
        if (text[i] !== '"') fail();
        const key = JSON.parse(match(STRING));
        space();
        if (text[i++] !== ':') fail();
        Object.defineProperty(obj, key, { value: value(depth + 1), enumerable: true, writable: true, configurable: true });
        space();
        if (text[i] === ',') i++;
        else if (text[i] === '}') return i++, obj;
        else fail();
      }
    }
    if (c === '[') {
      i++;
      const arr = [];
      space();
      if (text[i] === ']') return i++, arr;
      for (;;) {
        arr.push(value(depth + 1));
        space();
        if (text[i] === ',') i++;
        else if (text[i] === ']') return i++, arr;
        else fail();
      }
    }
    if (c === '"') return JSON.parse(match(STRING));
    if (c === 't') return literal('true', true);
    if (c === 'f') return literal('false', false);
    if (c === 'n') return literal('null', null);
    const raw = match(NUMBER);
    const n = Number(raw);
    return String(n) === raw ? n : new RawNumber(raw);
  };
  const result = value(0);
  space();
  if (i !== text.length) fail();
  return result;
}

function compareBytes(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

/** Two-space indented JSON with the keys of every object in ascending byte order, no final newline. */
function serializeSorted(value, indent = '') {
  if (value instanceof RawNumber) return value.text;
  if (value === null || typeof value !== 'object') {
    if (typeof value === 'number' && !Number.isFinite(value)) return 'null';
    return JSON.stringify(value) ?? 'null';
  }
  const inner = `${indent}  `;
  if (Array.isArray(value)) {
    if (value.length === 0) return '[]';
    return `[\n${value.map((v) => inner + serializeSorted(v, inner)).join(',\n')}\n${indent}]`;
  }
  const keys = Object.keys(value).filter((k) => value[k] !== undefined).sort(compareBytes);
  if (keys.length === 0) return '{}';
  return `{\n${keys.map((k) => `${inner}${JSON.stringify(k)}: ${serializeSorted(value[k], inner)}`).join(',\n')}\n${indent}}`;
}

/**
 * Opens library.json.lock, the file the program and this script lock, created when missing. Never through
 * another name: a link at its name (which would create or open the file it points at), a named pipe, a
 * socket or a device is removed and a fresh file takes its place. Earlier versions used an empty folder of
 * that name as the lock: it is removed too. A folder that cannot be removed (one with files in it) is an
 * error: the lock cannot be taken.
 */
function openLockFile(lockFile) {
  const { O_CREAT, O_NOCTTY, O_NOFOLLOW, O_NONBLOCK, O_RDWR } = fs.constants;
  for (let attempt = 0; ; attempt++) {
    let fd;
    try {
      fd = fs.openSync(lockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0o600);
    } catch (err) {
      if (!['EISDIR', 'ELOOP', 'ENXIO'].includes(err.code) || attempt >= LOCK_OPEN_ATTEMPTS) throw err;
    }
    if (fd !== undefined) {
      if (fs.fstatSync(fd).isFile()) return fd;
      fs.closeSync(fd);
      if (attempt >= LOCK_OPEN_ATTEMPTS) throw Object.assign(new Error(`${lockFile} is not a regular file`), { code: 'EINVAL' });
    }
    try {
      if (fs.lstatSync(lockFile).isDirectory()) {
        fs.rmdirSync(lockFile);
        log('replaced the lock folder of an earlier version');
      } else {
        fs.unlinkSync(lockFile);
        log('replaced what stood at the lock file\'s name by a file');
      }
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
  }
}

/**
 * Whether the lock file's name still leads to the file open at `fd`: something put at the name since (a
 * link, a pipe, another file) is what the next writer locks, so a lock on the file left behind excludes
 * no one.
 */
function lockStillNamed(fd, lockFile) {
  let named;
  try {
    named = fs.lstatSync(lockFile, { bigint: true });
  } catch {
    return false;
  }
  const held = fs.fstatSync(fd, { bigint: true });
  return named.isFile() && named.dev === held.dev && named.ino === held.ino;
}

/** What library.json is now (its file and last change), to see whether the lock's holders get on with it. */
function libraryState(file) {
  try {
    const info = fs.lstatSync(file, { bigint: true });
    return `${info.dev}:${info.ino}:${info.mtimeNs}:${info.size}`;
  } catch {
    return 'none';
  }
}

/** A tool of the system (util-linux) from its own folders: the PATH given to the script may not name them. */
function systemTool(name) {
  return ['/usr/bin', '/bin'].map((dir) => path.join(dir, name)).find((file) => fs.existsSync(file)) ?? name;
}

/**
 * One exclusive flock on `fd`, waiting up to `seconds`: true once held, false when still busy. Node has no
 * flock of its own, so util-linux's flock(1) takes it on this process's descriptor, handed to it as its fd
 * 3, and exits: the lock belongs to the open file that this process keeps, and the kernel releases it when
 * the descriptor is closed or this process ends, however it ends. The descriptor is close-on-exec, so
 * ffmpeg and the other children never hold it.
 */
async function flockFor(fd, seconds) {
  const ended = await new Promise((resolve, reject) => {
    // setpriv (util-linux too) makes a flock still waiting die with this process.
    const args = ['--pdeathsig', 'KILL', systemTool('flock'), '--exclusive', '--wait', String(seconds), '3'];
    const child = spawn(systemTool('setpriv'), args, { stdio: ['ignore', 'ignore', 'pipe', fd] });
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, stderr: stderr.trim() }));
  });
  if (ended.code === 0) return true;
  if (ended.code === 1) return false;
  throw new Error(`flock ended with ${ended.signal ?? `code ${ended.code}`}${ended.stderr ? `: ${ended.stderr}` : ''}`);
}

/**
 * Takes the library lock: an exclusive flock on library.json.lock, on the file its name leads to once
 * locked (taken again on the new file when the name was changed meanwhile). A busy lock is waited for as
 * long as its holders get on with the library (library.json changes), up to LOCK_WAIT_MAX_SEC in all, and
 * LOCK_STILL_SEC at most while nothing happens to it; a cancelled job stops waiting within a second, but
 * for the update that records the cancellation, which waits LOCK_STILL_SEC at most. Resolves with the
 * descriptor; a LibraryError "library_locked" when the lock cannot be taken.
 */
async function acquireLock(dataDir, { afterCancel = false } = {}) {
  const lockFile = path.join(dataDir, 'library.json.lock');
  const library = path.join(dataDir, 'library.json');
  const began = Date.now();
  const longest = (afterCancel ? LOCK_STILL_SEC : LOCK_WAIT_MAX_SEC) * 1000;
  let lastChange = began;
  let seen = libraryState(library);
  for (;;) {
    let fd;
    try {
      fd = openLockFile(lockFile);
    } catch (err) {
      throw new LibraryError('library_locked', `the library lock cannot be taken: ${err.message}`, err);
    }
    try {
      for (;;) {
        if (cancel.requested && !afterCancel) throw new CancelledError();
        const held = await flockFor(fd, LOCK_SLICE_SEC);
        // Locked, or waited on, through a name that now leads elsewhere: the lock is on the new file.
        if (!lockStillNamed(fd, lockFile)) break;
        if (held) return fd;
        const now = Date.now();
        const state = libraryState(library);
        if (state !== seen) [seen, lastChange] = [state, now];
        if (now - lastChange >= LOCK_STILL_SEC * 1000 || now - began >= longest) {
          throw new LibraryError('library_locked', `the library lock stayed busy for ${Math.round((now - began) / 1000)} s`);
        }
      }
    } catch (err) {
      fs.closeSync(fd);
      if (err instanceof LibraryError || err instanceof CancelledError) throw err;
      throw new LibraryError('library_locked', `the library lock cannot be taken: ${err.message}`, err);
    }
    fs.closeSync(fd);
    if (Date.now() - began >= longest) throw new LibraryError('library_locked', 'the library lock kept changing file');
    log('the library lock file was replaced while it was taken: taking it again');
  }
}

/** Closing this process's only descriptor of the lock file releases the lock. */
function releaseLock(fd) {
  fs.closeSync(fd);
}

/** Why the job cannot record its work: the library cannot be locked, read or written whole. */
export class LibraryError extends PipelineError {
  constructor(code, message, cause = undefined) {
    super(code, message);
    if (cause) this.cause = cause;
  }
}

/** A LibraryError for a write that failed: no room for it, or another cause. */
const writeFailure = (err) => new LibraryError(noRoomToWrite(err) ? 'disk_full' : 'library_unwritable', err.message, err);

/** library.json holds bytes that are not the library's JSON; the message says how. */
class NotLibrary extends Error {}

/**
 * The library: empty when library.json is missing. A file that is there but is not the library's JSON
 * (empty, cut short, not UTF-8, not an object with a "projects" array, larger than the program reads) is
 * a NotLibrary; anything else that cannot be read (a named pipe, a socket or a folder at its name, a file
 * this user cannot read) a LibraryError "library_unreadable".
 */
function readLibraryDocument(file) {
  let bytes;
  try {
    bytes = readRegularFile(file, LIBRARY_CEILING);
  } catch (err) {
    if (err.code === 'ENOENT') return { projects: [], schemaVersion: 1 };
    if (err.code === 'EFBIG') throw new NotLibrary(err.message);
    throw new LibraryError('library_unreadable', `library.json cannot be read: ${err.message}`, err);
  }
  let doc;
  try {
    doc = parseJsonKeepingNumbers(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch (err) {
    throw new NotLibrary(bytes.length === 0 ? 'it is empty' : err.message);
  }
  if (!isObject(doc)) throw new NotLibrary('it is not a JSON object');
  if (doc.projects === undefined) doc.projects = [];
  if (!Array.isArray(doc.projects)) throw new NotLibrary('it has a "projects" member that is not an array');
  return doc;
}

const stamp = (date) => date.toISOString().replace(/\.\d+Z$/, '').replaceAll('-', '').replaceAll(':', '').replace('T', '-');

/**
 * Moves library.json, which is not the library's JSON, to a name beside it that says so,
 * library.json.unreadable-YYYYMMDD-HHMMSS (UTC), with -2, -3… when that is taken: its bytes are kept as
 * they are, and nothing is ever replaced. Returns the new name.
 */
function setAside(file) {
  const base = `${file}.unreadable-${stamp(new Date())}`;
  for (let n = 1; ; n++) {
    const target = n === 1 ? base : `${base}-${n}`;
    try {
      // A second name, then the first one gone: a file already at the target makes the link fail.
      fs.linkSync(file, target);
      fs.unlinkSync(file);
      return target;
    } catch (err) {
      if (err.code === 'EEXIST') continue;
      if (!['EPERM', 'ENOTSUP', 'EOPNOTSUPP', 'EMLINK'].includes(err.code)) throw err;
    }
    // A file system without hard links: a rename to a name found free.
    if (fs.existsSync(target) || isLink(target)) continue;
    fs.renameSync(file, target);
    return target;
  }
}

function isLink(file) {
  try {
    return fs.lstatSync(file).isSymbolicLink();
  } catch {
    return false;
  }
}

let libraryTail = Promise.resolve();

/**
 * One read-modify-write of library.json under the lock. `mutate(doc)` changes the document in
 * place (returning false to skip the write). Updates of this process run one after another;
 * after a cancellation only updates marked afterCancel still run. A library.json that is not the
 * library's JSON is set aside (setAside), said once in a "library_set_aside" notice, and a new library
 * begins. The update fails with a LibraryError (the job cannot record its work) when the lock cannot be
 * taken, when what stands at library.json cannot be read (it is left there), and when library.json
 * cannot be written whole (it stays as it was). When the lock file's name leads to another file by the
 * time library.json would be replaced, the update is made again under the new lock.
 */
function updateLibrary(dataDir, mutate, { afterCancel = false } = {}) {
  const file = path.join(dataDir, 'library.json');
  const lockFile = path.join(dataDir, 'library.json.lock');
  const run = async () => {
    for (let attempt = 1; ; attempt++) {
      if (cancel.requested && !afterCancel) return false;
      try {
        fs.mkdirSync(dataDir, { recursive: true });
      } catch (err) {
        throw new LibraryError('library_unwritable', `the data folder cannot be made: ${err.message}`, err);
      }
      const lock = await acquireLock(dataDir, { afterCancel });
      try {
        let doc;
        try {
          doc = readLibraryDocument(file);
        } catch (err) {
          if (!(err instanceof NotLibrary)) throw err;
          let target;
          try {
            target = setAside(file);
          } catch (moveErr) {
            throw new LibraryError('library_unreadable', `library.json cannot be read (${err.message}) nor set aside: ${moveErr.message}`, moveErr);
          }
          log(`library.json cannot be read (${err.message}): set aside as ${path.basename(target)}, a new library begins`);
          emit({ type: 'notice', code: 'library_set_aside', file: target });
          doc = { projects: [], schemaVersion: 1 };
        }
        if (mutate(doc) === false) return false;
        let placed;
        try {
          placed = writeFileAtomic(file, serializeSorted(doc), () => lockStillNamed(lock, lockFile));
        } catch (err) {
          throw writeFailure(err);
        }
        if (placed) return true;
        if (attempt >= LOCK_OPEN_ATTEMPTS) throw new LibraryError('library_locked', 'the library lock kept changing file');
        log('the library lock file was replaced during the update: making it again');
      } finally {
        releaseLock(lock);
      }
    }
  };
  const done = libraryTail.then(run, run);
  libraryTail = done.catch(() => {});
  return done.catch((err) => {
    if (err instanceof CancelledError) return false;
    log(`library.json not updated: ${err.message}`);
    throw err;
  });
}

function findEntry(doc, id) {
  return doc.projects.find((e) => isObject(e) && e.id === id);
}

/** Changes the project's entry (creating it when missing) and stamps updatedAt. */
export function changeEntry(ctx, change, { create = false, afterCancel = false } = {}) {
  return updateLibrary(
    ctx.dataDir,
    (doc) => {
      let entry = findEntry(doc, ctx.id);
      if (!entry && !create) return false;
      if (!entry) {
        entry = { id: ctx.id, clips: [], createdAt: nowIso() };
        doc.projects.push(entry);
      }
      if (!Array.isArray(entry.clips)) entry.clips = [];
      if (change(entry) === false) return false;
      entry.updatedAt = nowIso();
      return true;
    },
    { afterCancel },
  );
}

/** Entry changes of a clip job, which (re)creates its entry when it is missing. */
export const changeJobEntry = (ctx, change, options = {}) => changeEntry(ctx, change, { ...options, create: true });

export function putLibraryClip(entry, clip) {
  const existing = entry.clips.find((c) => isObject(c) && numberValue(c.index) === clip.index);
  if (existing) Object.assign(existing, dropUndefined(clip));
  else entry.clips.push(dropUndefined(clip));
}

export async function highestLibraryIndex(ctx) {
  let highest = 0;
  await updateLibrary(ctx.dataDir, (doc) => {
    const entry = findEntry(doc, ctx.id);
    for (const c of Array.isArray(entry?.clips) ? entry.clips : []) {
      const n = numberValue(isObject(c) ? c.index : undefined);
      if (Number.isInteger(n)) highest = Math.max(highest, n);
    }
    return false;
  });
  return highest;
}

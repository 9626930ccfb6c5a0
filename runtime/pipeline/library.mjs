// library.json, shared with the program: JSON that keeps what it does not know, sorted writing, and the
// shared lock under which every change is made.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { cancel, CancelledError, noRoomToWrite, PipelineError } from './errors.mjs';
import { emit, log } from './output.mjs';
import { dropUndefined, isObject, JSON_FILE_CEILING, nowIso, readRegularFile, writeFileAtomic } from './util.mjs';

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

// How deeply arrays and objects may nest in library.json, counted from the document itself: as deep as the
// program reads any JSON.
const LIBRARY_DEPTH = 300;

/**
 * An element of "projects" that is JSON but not one this script or the program can read (text that is not
 * Unicode, such as a lone surrogate escape, or nesting past LIBRARY_DEPTH): kept as its text, in its place,
 * and otherwise left alone, so that the other projects are read and written as ever.
 */
class UnreadableEntry {
  constructor(text) {
    this.text = text;
  }
}

const SPACE = /[ \t\n\r]*/y;
const STRING = /"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/y;
const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
const LITERAL = /true|false|null/y;

const syntaxError = (at) => new SyntaxError(`invalid JSON at offset ${at}`);

function skipSpace(text, i) {
  SPACE.lastIndex = i;
  SPACE.exec(text);
  return SPACE.lastIndex;
}

/** The end of the token `re` matches at `i`; a SyntaxError when it does not match there. */
function tokenEnd(re, text, i) {
  re.lastIndex = i;
  const m = re.exec(text);
  if (!m) throw syntaxError(i);
  return i + m[0].length;
}

/** After an object's "{" or ",": the end of the member's key, its colon and the space before its value. */
function memberValueStart(text, i) {
  i = skipSpace(text, tokenEnd(STRING, text, i));
  if (text[i] !== ':') throw syntaxError(i);
  return skipSpace(text, i + 1);
}

/**
 * The end of the JSON value that starts at `i`, its grammar checked at any depth and without recursion;
 * what its strings mean and how deep it goes are for the reader of the value to judge.
 */
function valueEnd(text, i) {
  const open = [];
  for (;;) {
    const c = text[i];
    if (c === '{' || c === '[') {
      i = skipSpace(text, i + 1);
      if (text[i] === (c === '{' ? '}' : ']')) i++;
      else {
        open.push(c);
        if (c === '{') i = memberValueStart(text, i);
        continue;
      }
    } else if (c === '"') i = tokenEnd(STRING, text, i);
    else if (c === 't' || c === 'f' || c === 'n') i = tokenEnd(LITERAL, text, i);
    else i = tokenEnd(NUMBER, text, i);
    // After a value: the containers it ends, then the next member or element.
    for (;;) {
      if (open.length === 0) return i;
      i = skipSpace(text, i);
      const top = open[open.length - 1];
      if (text[i] === ',') {
        i = skipSpace(text, i + 1);
        if (top === '{') i = memberValueStart(text, i);
        break;
      }
      if (text[i] !== (top === '{' ? '}' : ']')) throw syntaxError(i);
      open.pop();
      i++;
    }
  }
}

/** A string token's text; a SyntaxError when it is not Unicode (a lone surrogate escape). */
function stringValue(token, at) {
  const value = JSON.parse(token);
  if (!value.isWellFormed()) throw new SyntaxError(`a text that is not Unicode at offset ${at}`);
  return value;
}

/**
 * Parses one JSON value (the whole of `text`), `levelsAbove` containers deep in the document; numbers keep
 * their exact text when a JavaScript number would not. A member given twice keeps its last value.
 */
function parseValue(text, levelsAbove) {
  let i = 0;
  const space = () => {
    i = skipSpace(text, i);
  };
  const match = (re) => {
    const from = i;
    i = tokenEnd(re, text, i);
    return text.slice(from, i);
  };
  const value = (depth) => {
    space();
    const c = text[i];
    if ((c === '{' || c === '[') && levelsAbove + depth >= LIBRARY_DEPTH) throw new SyntaxError(`nested more than ${LIBRARY_DEPTH} levels deep`);
    if (c === '{') {
      i++;
      const obj = {};
      space();
      if (text[i] === '}') return i++, obj;
      for (;;) {
        space();
        if (text[i] !== '"') throw syntaxError(i);
        const at = i;
        const key = stringValue(match(STRING), at);
        space();
        if (text[i++] !== ':') throw syntaxError(i - 1);
        Object.defineProperty(obj, key, { value: value(depth + 1), enumerable: true, writable: true, configurable: true });
        space();
        if (text[i] === ',') i++;
        else if (text[i] === '}') return i++, obj;
        else throw syntaxError(i);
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
        else throw syntaxError(i);
      }
    }
    if (c === '"') {
      const at = i;
      return stringValue(match(STRING), at);
    }
    if (c === 't' || c === 'f' || c === 'n') return JSON.parse(match(LITERAL));
    const raw = match(NUMBER);
    const n = Number(raw);
    return String(n) === raw ? n : new RawNumber(raw);
  };
  const result = value(0);
  space();
  if (i !== text.length) throw syntaxError(i);
  return result;
}

/** The elements of the "projects" array that spans text[from, to): each parsed, or kept as an UnreadableEntry. */
function parseEntries(text, from, to) {
  const entries = [];
  let i = skipSpace(text, from + 1);
  if (i === to - 1) return entries;
  for (;;) {
    const end = valueEnd(text, i);
    const entryText = text.slice(i, end);
    try {
      entries.push(parseValue(entryText, 2));
    } catch {
      entries.push(new UnreadableEntry(entryText));
    }
    i = skipSpace(text, end);
    if (text[i] === ']') return entries;
    i = skipSpace(text, i + 1);
  }
}

/**
 * library.json's text as the library: an object whose members are each given once; its "projects", when it
 * is an array, read entry by entry (parseEntries), every other member read whole. Throws a NotLibrary that
 * says why the text is not the library's JSON.
 */
function parseLibraryText(text) {
  let i = skipSpace(text, text.charCodeAt(0) === 0xfeff ? 1 : 0);
  const doc = {};
  try {
    if (text[i] !== '{') {
      parseValue(text.slice(i), 0);
      throw new NotLibrary('it is not a JSON object');
    }
    i = skipSpace(text, i + 1);
    if (text[i] === '}') i++;
    else {
      const seen = new Set();
      for (;;) {
        const keyAt = i;
        const key = stringValue(text.slice(keyAt, tokenEnd(STRING, text, keyAt)), keyAt);
        if (seen.has(key)) throw new NotLibrary(`it has the member ${JSON.stringify(key)} twice`);
        seen.add(key);
        const from = memberValueStart(text, keyAt);
        const to = valueEnd(text, from);
        const value = key === 'projects' && text[from] === '[' ? parseEntries(text, from, to) : parseValue(text.slice(from, to), 1);
        Object.defineProperty(doc, key, { value, enumerable: true, writable: true, configurable: true });
        i = skipSpace(text, to);
        if (text[i] === '}') {
          i++;
          break;
        }
        if (text[i] !== ',') throw syntaxError(i);
        i = skipSpace(text, i + 1);
      }
    }
    if (skipSpace(text, i) !== text.length) throw syntaxError(i);
  } catch (err) {
    if (err instanceof NotLibrary) throw err;
    throw new NotLibrary(err.message);
  }
  return doc;
}

function compareBytes(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

/**
 * Two-space indented JSON with the keys of every object in ascending byte order, no final newline. A text
 * that is not Unicode (a lone surrogate) is written with U+FFFD in its place, as the program writes it: no
 * entry this script writes is one that cannot be read. Entries kept as their text are written as they were.
 */
function serializeSorted(value, indent = '') {
  if (value instanceof RawNumber) return value.text;
  if (value instanceof UnreadableEntry) return value.text;
  if (value === null || typeof value !== 'object') {
    if (typeof value === 'number' && !Number.isFinite(value)) return 'null';
    if (typeof value === 'string') return JSON.stringify(value.toWellFormed());
    return JSON.stringify(value) ?? 'null';
  }
  const inner = `${indent}  `;
  if (Array.isArray(value)) {
    if (value.length === 0) return '[]';
    return `[\n${value.map((v) => inner + serializeSorted(v, inner)).join(',\n')}\n${indent}]`;
  }
  const keys = Object.keys(value).filter((k) => value[k] !== undefined).sort(compareBytes);
  if (keys.length === 0) return '{}';
  return `{\n${keys.map((k) => `${inner}${JSON.stringify(k.toWellFormed())}: ${serializeSorted(value[k], inner)}`).join(',\n')}\n${indent}}`;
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

/** A tool of the system (util-linux) from its own folders: the PATH given to the script may not name them. */
function systemTool(name) {
  return ['/usr/bin', '/bin'].map((dir) => path.join(dir, name)).find((file) => fs.existsSync(file)) ?? name;
}

/**
 * An exclusive flock on `fd`, waited for in the kernel (each release wakes every waiter, so writers that
 * take the lock in turn are met there as they come): {held, stop}, `held` resolving with true once the lock
 * is had. Node has no flock of its own, so util-linux's flock(1) takes it on this process's descriptor,
 * handed to it as its fd 3, and exits: the lock belongs to the open file that this process keeps, and the
 * kernel releases it when the descriptor is closed or this process ends, however it ends. The descriptor is
 * close-on-exec, so ffmpeg and the other children never hold it. `stop()` ends a wait still going (it
 * resolves once flock(1) is gone); a lock it had got by then is released with the descriptor.
 */
function flockInKernel(fd) {
  // setpriv (util-linux too) makes a flock still waiting die with this process.
  const args = ['--pdeathsig', 'KILL', systemTool('flock'), '--exclusive', '3'];
  const child = spawn(systemTool('setpriv'), args, { stdio: ['ignore', 'ignore', 'pipe', fd] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const ended = new Promise((resolve) => {
    child.on('error', (err) => resolve({ error: err }));
    child.on('close', (code, signal) => resolve({ code, signal }));
  });
  const held = ended.then(({ code, signal, error }) => {
    if (code === 0) return true;
    if (error) throw error;
    throw new Error(`flock ended with ${signal ?? `code ${code}`}${stderr.trim() ? `: ${stderr.trim()}` : ''}`);
  });
  held.catch(() => {});
  return {
    held,
    stop: async () => {
      child.kill('SIGKILL');
      await ended;
    },
  };
}

// The lock's holder says who it is in the lock file while it holds the lock, "<pid> <thread> <start> <hold>"
// (the thread's start time as the system counts it, and a token of this hold), so that whoever waits can
// judge the hold by its holder: see HolderWatch. The program writes the same record.
let ownStart;

/** A thread's state, processor time and start time, from /proc; undefined when it is not there. */
function threadActivity(pid, tid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'latin1');
  } catch {
    return undefined;
  }
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], cpu: `${fields[11]}:${fields[12]}`, start: fields[19] };
}

function holderRecord() {
  ownStart ??= threadActivity(process.pid, process.pid)?.start ?? '0';
  return `${process.pid} ${process.pid} ${ownStart} ${randomBytes(8).toString('hex')}\n`;
}

/** Writes this hold's record into the lock file; a record that cannot be written only leaves the holder unnamed. */
function nameHolder(fd) {
  try {
    const record = Buffer.from(holderRecord());
    fs.writeSync(fd, record, 0, record.length, 0);
    fs.ftruncateSync(fd, record.length);
  } catch (err) {
    log(`the library lock's holder record cannot be written: ${err.message}`);
  }
}

/** The record of the lock file open at `fd`: {pid, tid, start, token}, or undefined when there is none. */
function readHolder(fd) {
  const buffer = Buffer.alloc(128);
  let n;
  try {
    n = fs.readSync(fd, buffer, 0, buffer.length, 0);
  } catch {
    return undefined;
  }
  const m = /^(\d{1,9}) (\d{1,9}) (\d{1,20}) ([0-9a-f]{16})\n$/.exec(buffer.toString('latin1', 0, n));
  return m ? { pid: m[1], tid: m[2], start: m[3], token: m[4] } : undefined;
}

/**
 * Judges the lock's holder while the lock is waited for. One hold (one record's token) gets on with its work
 * while its thread runs, waits on the disk, or has used the processor since it was last looked at; a hold
 * that has done none of that for LOCK_STUCK_MS (asleep or stopped), or a holder that does not say who it is
 * (or is no longer there) and keeps the lock that long, has no end in sight. Another hold starts the count
 * afresh: writers taking the lock in turn are never a reason to give up.
 */
class HolderWatch {
  constructor() {
    this.token = undefined;
    this.quietSince = 0;
    this.cpu = undefined;
  }

  /** Whether the holder of the lock open at `fd` has had no end in sight for LOCK_STUCK_MS, at `now`. */
  stuck(fd, now) {
    const holder = readHolder(fd);
    const activity = holder && threadActivity(holder.pid, holder.tid);
    const known = activity && activity.start === holder.start;
    const token = known ? holder.token : '';
    if (token !== this.token) {
      [this.token, this.quietSince, this.cpu] = [token, now, activity?.cpu];
      return false;
    }
    if (known && (activity.state === 'R' || activity.state === 'D' || activity.cpu !== this.cpu)) {
      [this.quietSince, this.cpu] = [now, activity.cpu];
    }
    return now - this.quietSince >= lockTimings.stuckMs;
  }
}

/**
 * How long the lock is waited for. A busy lock is waited for as long as its holders get on with their work
 * (HolderWatch), waitMaxMs at most in all, retakes included; stuckMs without a sign of work from one holder is
 * a holder with no end in sight. A wait past tellMs is told to the job's card. A cancelled job records its
 * cancellation when the lock comes within cancelRecordMs, else leaves it to whoever takes the lock next.
 */
export const lockTimings = { waitMaxMs: 300_000, stuckMs: 10_000, lookMs: 250, tellMs: 2000, cancelRecordMs: 500 };

/** Says on the job's card that the job waits for the library, then that it waits no more. */
function waitTeller() {
  let told = false;
  return {
    waiting: () => {
      if (told) return;
      told = true;
      emit({ type: 'notice', code: 'library_wait', waiting: true }, null);
    },
    done: () => {
      if (told) emit({ type: 'notice', code: 'library_wait', waiting: false }, null);
      told = false;
    },
  };
}

/**
 * Takes the library lock before `deadline` (a Date.now() time): an exclusive flock on library.json.lock,
 * waited for in the kernel, on the file its name leads to once locked (taken again on the new file when the
 * name was changed meanwhile, within the same deadline). A busy lock is given up when its holder has no end
 * in sight (HolderWatch) or at the deadline; a cancelled job stops waiting at once, but for the updates made
 * after the cancellation. Once the lock is had, this process names itself its holder, and removes what
 * writers killed mid-write left and records the job ends left for it (takeOverLibrary). Resolves with the
 * descriptor; a LibraryError "library_locked" when the lock cannot be taken.
 */
async function acquireLock(dataDir, deadline, { afterCancel = false } = {}) {
  const lockFile = path.join(dataDir, 'library.json.lock');
  const began = Date.now();
  const teller = waitTeller();
  try {
    for (;;) {
      let fd;
      try {
        fd = openLockFile(lockFile);
      } catch (err) {
        throw new LibraryError('library_locked', `the library lock cannot be taken: ${err.message}`, err);
      }
      let outcome;
      try {
        outcome = await waitForLock(fd, lockFile, deadline, afterCancel, teller, began);
      } catch (err) {
        fs.closeSync(fd);
        if (err instanceof LibraryError || err instanceof CancelledError) throw err;
        // A cancellation signalled to the whole process group ends flock(1) too.
        if (cancel.requested && !afterCancel) throw new CancelledError();
        throw new LibraryError('library_locked', `the library lock cannot be taken: ${err.message}`, err);
      }
      if (outcome === 'held') {
        nameHolder(fd);
        takeOverLibrary(dataDir, fd, lockFile);
        return fd;
      }
      // Locked, or waited on, through a name that now leads elsewhere: the lock is on the new file.
      fs.closeSync(fd);
      if (Date.now() >= deadline) throw new LibraryError('library_locked', 'the library lock kept changing file');
      log('the library lock file was replaced while it was taken: taking it again');
    }
  } finally {
    teller.done();
  }
}

/** Waits on `fd` until the lock is had ("held") or the name leads elsewhere ("renamed"); throws when given up. */
async function waitForLock(fd, lockFile, deadline, afterCancel, teller, began) {
  const flock = flockInKernel(fd);
  const watch = new HolderWatch();
  let held = false;
  flock.held.then((v) => (held = v), () => {});
  try {
    for (;;) {
      const settled = await Promise.race([flock.held, new Promise((resolve) => setTimeout(resolve, lockTimings.lookMs))]);
      if (settled === true || held) return lockStillNamed(fd, lockFile) ? 'held' : 'renamed';
      if (cancel.requested && !afterCancel) throw new CancelledError();
      if (!lockStillNamed(fd, lockFile)) return 'renamed';
      const now = Date.now();
      if (now - began >= lockTimings.tellMs && !afterCancel) teller.waiting();
      if (watch.stuck(fd, now)) {
        throw new LibraryError('library_locked', `the library lock is held by a writer that has shown no sign of work for ${Math.round(lockTimings.stuckMs / 1000)} s`);
      }
      if (now >= deadline) throw new LibraryError('library_locked', `the library lock stayed busy for ${Math.round((now - began) / 1000)} s`);
    }
  } finally {
    if (!held) await flock.stop();
  }
}

/** Releases the lock: the holder's record goes first, then closing this process's only descriptor of the lock file. */
function releaseLock(fd) {
  try {
    fs.ftruncateSync(fd, 0);
  } catch {
    // the next holder writes its own record over it
  }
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
  if (bytes.length === 0) throw new NotLibrary('it is empty');
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch (err) {
    throw new NotLibrary(err.message);
  }
  const doc = parseLibraryText(text);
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
    // One deadline for the whole update, however often the lock has to be taken again.
    const deadline = Date.now() + (afterCancel ? lockTimings.cancelRecordMs : lockTimings.waitMaxMs);
    for (let attempt = 1; ; attempt++) {
      if (cancel.requested && !afterCancel) return false;
      try {
        fs.mkdirSync(dataDir, { recursive: true });
      } catch (err) {
        throw new LibraryError('library_unwritable', `the data folder cannot be made: ${err.message}`, err);
      }
      const lock = await acquireLock(dataDir, deadline, { afterCancel });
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

// The temporary files of library writes: the program's (".library.json.XXXXXX.tmp") and this script's
// (writeFileAtomic: "library.json.<12 hex digits>.<pid>.tmp"). Every writer makes one only while it holds
// the lock, so one found by the holder of the lock was left by a writer killed mid-write.
const LIBRARY_TEMPORARY = /^(?:\.library\.json\.[A-Za-z0-9]{6}\.tmp|library\.json\.[0-9a-f]{12}\.[0-9]+\.tmp)$/;

// The end of a job that could not be recorded when it came (the lock was busy as the job was cancelled) is
// left beside the library: library.json.end-<id>, holding the status its entry takes. Whoever takes the lock
// next records it, as the program repairs an entry after a job: an entry still queued or rendering takes
// that status with its unfinished clips; the unfinished clips of a finished entry that have their file are
// done. The program does the same with the ends it could not record.
const END_RECORD = /^library\.json\.end-([A-Za-z0-9_-]{1,80})$/;
const END_STATUSES = ['cancelled', 'failed'];

/** Leaves the end of the job of project `id` (status "cancelled" or "failed") for the next holder of the lock. */
export function leaveEndRecord(dataDir, id, status) {
  writeFileAtomic(path.join(dataDir, `library.json.end-${id}`), status);
}

/** The repair of one project's entries after its job ended with `status`: whether anything changed. */
function recordEnd(doc, id, status) {
  const pending = (value) => value === 'queued' || value === 'rendering';
  let changed = false;
  for (const entry of doc.projects) {
    if (!isObject(entry) || entry.id !== id) continue;
    const clips = Array.isArray(entry.clips) ? entry.clips.filter(isObject) : [];
    if (pending(entry.status)) {
      for (const clip of clips) if (pending(clip.status)) clip.status = status;
      entry.status = status;
      changed = true;
    } else {
      for (const clip of clips) {
        if (pending(clip.status) && typeof clip.output === 'string') {
          clip.status = 'done';
          changed = true;
        }
      }
    }
  }
  return changed;
}

/**
 * What the new holder of the lock (open at `fd`) puts right first: the temporaries of writers killed
 * mid-write go (a link as itself, never followed), and the job ends left for it are recorded. A library that
 * cannot be read keeps its ends waiting; the update that follows says why.
 */
function takeOverLibrary(dataDir, fd, lockFile) {
  let names;
  try {
    names = fs.readdirSync(dataDir);
  } catch {
    return;
  }
  const ends = [];
  for (const name of names) {
    const file = path.join(dataDir, name);
    const end = END_RECORD.exec(name);
    if (!LIBRARY_TEMPORARY.test(name) && !end) continue;
    try {
      const info = fs.lstatSync(file);
      if (end && info.isFile()) {
        const status = readRegularFile(file, 64).toString('utf8');
        if (END_STATUSES.includes(status)) {
          ends.push({ file, id: end[1], status });
          continue;
        }
      }
      if (info.isFile() || info.isSymbolicLink()) fs.unlinkSync(file);
    } catch {
      // gone meanwhile, or not ours to remove
    }
  }
  if (ends.length === 0) return;
  const file = path.join(dataDir, 'library.json');
  try {
    const doc = readLibraryDocument(file);
    let changed = false;
    for (const end of ends) changed = recordEnd(doc, end.id, end.status) || changed;
    if (changed && !writeFileAtomic(file, serializeSorted(doc), () => lockStillNamed(fd, lockFile))) return;
    for (const end of ends) fs.rmSync(end.file, { force: true });
    log(`recorded the end of ${ends.map((end) => `${end.id} (${end.status})`).join(', ')}`);
  } catch (err) {
    if (!(err instanceof NotLibrary)) log(`the ends of jobs left for the library are not recorded yet: ${err.message}`);
  }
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

/**
 * A change made after the job was cancelled (putting its entry right). When the lock does not come at
 * once, the job does not wait for it: its end is left for whoever takes the lock next (leaveEndRecord), and
 * the program's start-up repair records it at the latest.
 */
export async function changeEntryAfterCancel(ctx, change) {
  try {
    return await changeEntry(ctx, change, { afterCancel: true });
  } catch (err) {
    if (!(err instanceof LibraryError) || err.code !== 'library_locked') throw err;
    leaveEndRecord(ctx.dataDir, ctx.id, 'cancelled');
    log('the cancellation is left for the next holder of the library lock to record');
    return false;
  }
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

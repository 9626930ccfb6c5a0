// library.json, shared with the program: JSON that keeps what it does not know, sorted writing, and the
// shared lock under which every change is made.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { cancel } from './errors.mjs';
import { log } from './output.mjs';
import { dropUndefined, isObject, JSON_FILE_CEILING, nowIso, readRegularFile, writeFileAtomic } from './util.mjs';

const LOCK_TIMEOUT_SEC = 10;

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
 * that name as the lock: it is removed too.
 */
function openLockFile(lockFile) {
  const { O_CREAT, O_NOCTTY, O_NOFOLLOW, O_NONBLOCK, O_RDWR } = fs.constants;
  for (let attempt = 0; ; attempt++) {
    let fd;
    try {
      fd = fs.openSync(lockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0o600);
    } catch (err) {
      if (!['EISDIR', 'ELOOP', 'ENXIO'].includes(err.code) || attempt >= 2) throw err;
    }
    if (fd !== undefined) {
      if (fs.fstatSync(fd).isFile()) return fd;
      fs.closeSync(fd);
      if (attempt >= 2) throw Object.assign(new Error(`${lockFile} is not a regular file`), { code: 'EINVAL' });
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

/** A tool of the system (util-linux) from its own folders: the PATH given to the script may not name them. */
function systemTool(name) {
  return ['/usr/bin', '/bin'].map((dir) => path.join(dir, name)).find((file) => fs.existsSync(file)) ?? name;
}

/**
 * Takes the library lock: an exclusive flock on library.json.lock. Node has no flock of its own, so
 * util-linux's flock(1) takes it on this process's descriptor, handed to it as its fd 3, and exits: the
 * lock belongs to the open file that this process keeps, and the kernel releases it when the
 * descriptor is closed or this process ends, however it ends. The descriptor is close-on-exec, so
 * ffmpeg and the other children never hold it. Busy: waits up to 10 s. Resolves with the descriptor.
 */
async function acquireLock(lockFile) {
  const fd = openLockFile(lockFile);
  try {
    const ended = await new Promise((resolve, reject) => {
      // setpriv (util-linux too) makes a flock still waiting die with this process.
      const args = ['--pdeathsig', 'KILL', systemTool('flock'), '--exclusive', '--wait', String(LOCK_TIMEOUT_SEC), '3'];
      const child = spawn(systemTool('setpriv'), args, { stdio: ['ignore', 'ignore', 'pipe', fd] });
      let stderr = '';
      child.stderr.on('data', (chunk) => (stderr += chunk));
      child.on('error', reject);
      child.on('close', (code, signal) => resolve({ code, signal, stderr: stderr.trim() }));
    });
    if (ended.code === 0) return fd;
    if (ended.code === 1) throw new Error(`the library lock stayed busy for ${LOCK_TIMEOUT_SEC} s`);
    throw new Error(`flock ended with ${ended.signal ?? `code ${ended.code}`}${ended.stderr ? `: ${ended.stderr}` : ''}`);
  } catch (err) {
    fs.closeSync(fd);
    throw err;
  }
}

/** Closing this process's only descriptor of the lock file releases the lock. */
function releaseLock(fd) {
  fs.closeSync(fd);
}

/** Why the job cannot record its work: library.json exists but cannot be read, or cannot be written whole. */
class LibraryError extends Error {
  constructor(err, message = err.message) {
    super(message);
    this.code = err.code;
  }
}

/** The library: empty when library.json is missing; a LibraryError when it is there but cannot be read. */
function readLibraryDocument(file) {
  try {
    let bytes;
    try {
      bytes = readRegularFile(file, LIBRARY_CEILING);
    } catch (err) {
      if (err.code === 'ENOENT') return { projects: [], schemaVersion: 1 };
      throw err;
    }
    const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    const doc = parseJsonKeepingNumbers(text);
    if (!isObject(doc)) throw new Error('it is not a JSON object');
    if (doc.projects === undefined) doc.projects = [];
    if (!Array.isArray(doc.projects)) throw new Error('it has a "projects" member that is not an array');
    return doc;
  } catch (err) {
    throw new LibraryError(err, `library.json cannot be read: ${err.message}`);
  }
}

let libraryTail = Promise.resolve();

/**
 * One read-modify-write of library.json under the lock. `mutate(doc)` changes the document in
 * place (returning false to skip the write). Updates of this process run one after another;
 * after a cancellation only updates marked afterCancel still run. A library that cannot be locked is
 * noted on stderr. One that is there but cannot be read (not a regular file, not the library's JSON) is
 * never replaced, and one that cannot be written whole stays as it was: the update then fails with that
 * error (the job cannot record its work).
 */
function updateLibrary(dataDir, mutate, { afterCancel = false } = {}) {
  const run = async () => {
    if (cancel.requested && !afterCancel) return false;
    fs.mkdirSync(dataDir, { recursive: true });
    const lock = await acquireLock(path.join(dataDir, 'library.json.lock'));
    try {
      const file = path.join(dataDir, 'library.json');
      const doc = readLibraryDocument(file);
      if (mutate(doc) === false) return false;
      try {
        writeFileAtomic(file, serializeSorted(doc));
      } catch (err) {
        throw new LibraryError(err);
      }
      return true;
    } finally {
      releaseLock(lock);
    }
  };
  const done = libraryTail.then(run, run);
  libraryTail = done.catch(() => {});
  return done.catch((err) => {
    log(`library.json not updated: ${err.message}`);
    if (err instanceof LibraryError) throw err;
    return false;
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

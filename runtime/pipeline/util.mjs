// Small helpers: numbers, times, ids, and JSON files read safely and written whole.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';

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

export function readJsonFile(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return undefined;
  }
}

function uniqueTempName(file) {
  return `${file}.${process.pid}.${randomBytes(6).toString('hex')}.tmp`;
}

/** Writes a whole file through a unique temporary sibling and a rename. */
export function writeFileAtomic(file, text) {
  const tmp = uniqueTempName(file);
  try {
    const fd = fs.openSync(tmp, 'w');
    try {
      fs.writeSync(fd, text);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    throw err;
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

// The command line: the options of each mode, checked into one option object; clip lengths and limits.

import { UsageError } from './errors.mjs';
import { log } from './output.mjs';
import { isObject, isValidId } from './util.mjs';

export const LENGTH_KEYS = { auto: 30, short: 20, medium: 45, long: 75 };

// The shortest and longest clip of each length key; a clip ends at the pause nearest its key's length.
export const LENGTH_SPANS = { auto: [15, 90], short: [15, 30], medium: [30, 60], long: [61, 90] };

export const MIN_CLIP_SEC = 5;

const MAX_CLIPS = 20;

export const MAX_CLIP_INDEX = 99;

export const MAX_SOURCE_SEC = 86400;

const OPTIONS = {
  '--source': 'value',
  '--project': 'value',
  '--clips': 'value',
  '--clip-length': 'value',
  '--resume': 'flag',
  '--more': 'value',
  '--edit': 'value',
  '--edit-file': 'value',
  '--preview-only': 'flag',
  '--find-quote': 'value',
  '--prompt': 'value',
  '--site-project': 'value',
  '--cleanup': 'flag',
  '--passage': 'flag',
  '--from': 'value',
  '--to': 'value',
  '--ai-broll': 'value',
  '--language': 'value',
  '--style': 'value',
  '--subtitle-language': 'value',
  '--launch': 'value',
  '--batch': 'value',
  '--montage-from': 'value',
};

/** Splits the arguments into known options; unknown ones are ignored with a note. */
export function splitArguments(argv) {
  const raw = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const kind = OPTIONS[arg];
    if (!kind) {
      log(`ignoring unknown argument ${JSON.stringify(arg)}`);
      continue;
    }
    if (arg in raw) log(`${arg} given twice: the last one counts`);
    if (kind === 'flag') {
      raw[arg] = true;
      continue;
    }
    if (i + 1 >= argv.length) throw new UsageError(`${arg} needs a value`);
    raw[arg] = argv[++i];
  }
  return raw;
}

function parseInteger(raw, name, min, max) {
  if (raw === undefined) return undefined;
  if (!/^\d{1,9}$/.test(raw)) throw new UsageError(`${name} must be a whole number, got ${JSON.stringify(raw)}`);
  const n = Number(raw);
  if (n < min || n > max) throw new UsageError(`${name} must be from ${min} to ${max}, got ${n}`);
  return n;
}

function parseSeconds(raw, name) {
  if (raw === undefined) return undefined;
  if (!/^\d{1,6}(\.\d+)?$/.test(raw)) throw new UsageError(`${name} must be a number of seconds, got ${JSON.stringify(raw)}`);
  const n = Number(raw);
  if (n >= MAX_SOURCE_SEC) throw new UsageError(`${name} must be below ${MAX_SOURCE_SEC}`);
  return n;
}

function parseClipLength(raw) {
  if (raw === undefined) return LENGTH_KEYS.auto;
  if (Object.hasOwn(LENGTH_KEYS, raw)) return raw;
  if (!/^\d{1,3}(\.\d+)?$/.test(raw)) throw new UsageError(`--clip-length must be auto, short, medium, long or seconds, got ${JSON.stringify(raw)}`);
  const n = Number(raw);
  if (n < MIN_CLIP_SEC || n > 90) throw new UsageError(`--clip-length must be from ${MIN_CLIP_SEC} to 90 seconds, got ${n}`);
  return n;
}

function parseJsonObject(raw, name) {
  if (raw === undefined) return undefined;
  let value;
  try {
    value = JSON.parse(raw);
  } catch {
    throw new UsageError(`${name} must be a JSON object`);
  }
  if (!isObject(value)) throw new UsageError(`${name} must be a JSON object`);
  return value;
}

function parseLanguage(raw, name) {
  if (raw === undefined) return undefined;
  const code = raw.trim();
  if (!/^[A-Za-z0-9-]{2,8}$/.test(code)) throw new UsageError(`${name} must be a language code, got ${JSON.stringify(raw)}`);
  return code;
}

function parseId(raw, name, maxBytes = 80) {
  if (raw === undefined) return undefined;
  if (!isValidId(raw) || raw.length > maxBytes) throw new UsageError(`${name} must be 1 to ${maxBytes} letters, digits, "_" or "-"`);
  return raw;
}

function parseMode(raw) {
  if ('--find-quote' in raw) return 'find-quote';
  if (raw['--preview-only']) return 'preview';
  if ('--edit' in raw) return 'edit';
  return 'job';
}

/** Turns the raw options into a checked option object; bad values throw a UsageError. */
export function readOptions(raw) {
  const mode = parseMode(raw);
  if (raw['--project'] === undefined) throw new UsageError('--project is required');
  if (mode === 'find-quote') return { mode, project: raw['--project'], query: raw['--find-quote'] };
  const project = parseId(raw['--project'], '--project');

  const opts = { mode, project, source: raw['--source'] };
  if (mode === 'preview' || mode === 'edit') {
    if (raw['--edit'] === undefined) throw new UsageError('--preview-only needs --edit');
    opts.editIndex = parseInteger(raw['--edit'], '--edit', 1, MAX_CLIP_INDEX);
    if (!raw['--edit-file']) throw new UsageError('--edit needs --edit-file');
    opts.editFile = raw['--edit-file'];
    if (mode === 'preview') return opts;
  }

  opts.clips = parseInteger(raw['--clips'], '--clips', 1, MAX_CLIPS) ?? 1;
  opts.clipLength = parseClipLength(raw['--clip-length']);
  opts.resume = raw['--resume'] === true;
  opts.more = parseInteger(raw['--more'], '--more', 1, MAX_CLIPS);
  opts.cleanup = raw['--cleanup'] === true;
  opts.passage = raw['--passage'] === true && !opts.cleanup;
  if (raw['--passage'] && opts.cleanup) log('--passage is ignored together with --cleanup');
  opts.from = parseSeconds(raw['--from'], '--from');
  opts.to = parseSeconds(raw['--to'], '--to');
  if (opts.cleanup && (opts.from !== undefined || opts.to !== undefined)) {
    log('--from and --to are ignored together with --cleanup');
    opts.from = opts.to = undefined;
  }
  if (opts.passage) {
    if (opts.from === undefined || opts.to === undefined) throw new UsageError('--passage needs --from and --to');
    const length = opts.to - opts.from;
    if (length < 1 || length > 181) throw new UsageError('--passage must last from 1 to 181 seconds');
  } else if (opts.from !== undefined && opts.to !== undefined && opts.to <= opts.from) {
    throw new UsageError('--to must be after --from');
  }
  const prompt = raw['--prompt']?.trim();
  opts.prompt = prompt ? [...prompt].slice(0, 1000).join('') : undefined;
  opts.siteProject = parseId(raw['--site-project'], '--site-project');
  const aiBroll = raw['--ai-broll'];
  if (aiBroll !== undefined && aiBroll !== 'video' && aiBroll !== 'images') throw new UsageError('--ai-broll must be video or images');
  opts.aiBroll = aiBroll;
  opts.language = parseLanguage(raw['--language'], '--language');
  opts.subtitleLanguage = parseLanguage(raw['--subtitle-language'], '--subtitle-language');
  opts.style = parseJsonObject(raw['--style'], '--style');
  opts.launch = parseJsonObject(raw['--launch'], '--launch');
  opts.batch = parseId(raw['--batch'], '--batch', 40);
  opts.montageFrom = raw['--montage-from']?.split(',').map((id) => parseId(id, '--montage-from'));

  if (opts.resume && opts.more !== undefined) throw new UsageError('--resume and --more cannot be combined');
  if (mode === 'edit' && (opts.resume || opts.more !== undefined)) throw new UsageError('--edit cannot be combined with --resume or --more');
  if (mode === 'job' && !opts.source && !opts.resume && opts.more === undefined) throw new UsageError('--source is required');
  return opts;
}

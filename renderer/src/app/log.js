// The technical log: the last 400 lines, each the local time of day, two spaces and the text cut to 500
// characters, written into the hidden "log" region at most once a second.

const KEEP = 400;
const LINE_CHARS = 500;
const FLUSH_MS = 1000;

export function createLog({ region, timers = globalThis, now = () => new Date() }) {
  const lines = [];
  let timer = null;

  const stamp = (d) => [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');

  function flush() {
    timer = null;
    const el = region();
    if (el) el.textContent = lines.join('\n');
  }

  function log(text) {
    lines.push(`${stamp(now())}  ${String(text).slice(0, LINE_CHARS)}`);
    if (lines.length > KEEP) lines.splice(0, lines.length - KEEP);
    if (timer === null) timer = timers.setTimeout(flush, FLUSH_MS);
  }
  log.lines = () => lines.slice();
  return log;
}

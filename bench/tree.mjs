// Runs a command and measures its whole process tree: wall time, CPU time (user + system of the command
// and every descendant it waited for, from the shell that runs it), the peak of the tree's memory (the
// sum of its processes' proportional set sizes, sampled every 50 ms: a page shared by n processes, such
// as a library's, counts 1/n to each, so the tree counts it once), and a rough share of CPU by kind of child.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { basename } from 'node:path';

const TICK = 100; // clock ticks a second (USER_HZ on Linux)
const PAGE = 4096;

function readStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'latin1');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) / TICK, rss: Number(fields[21]) * PAGE };
  } catch {
    return undefined;
  }
}

/** The process's proportional set size in bytes, else its resident size from stat. */
function memoryOf(pid, stat) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1'));
    if (m) return Number(m[1]) * 1024;
  } catch {
    // gone, or not readable: the resident size
  }
  return stat.rss;
}

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').filter(Boolean);
  } catch {
    return [];
  }
}

/** What a child of the pipeline does, from its command line. */
export function kindOf(argv) {
  const args = argv[0] && basename(argv[0]) === 'setpriv' ? argv.slice(argv.indexOf('--') + 1) : argv;
  const name = basename(args[0] ?? '');
  const joined = args.join(' ');
  if (name === 'ffmpeg') {
    if (joined.includes('libx264')) return 'ffmpeg encode';
    // The search for black bars: small grey frames from seek points (one ffmpeg, or one a frame earlier).
    if (joined.includes('flags=area,format=gray')) return 'ffmpeg bars';
    if (joined.includes('-frames:v')) return 'ffmpeg thumbnail';
    if (joined.includes('nokey')) return 'ffmpeg key frames';
    if (joined.includes('format=gray')) return 'ffmpeg faces decode';
    if (joined.includes('s16le')) return 'ffmpeg sound';
    return 'ffmpeg other';
  }
  if (name === 'pocketsphinx_continuous') return 'pocketsphinx';
  if (name === 'trovalex-faces') return 'face finder';
  if (name === 'node') return 'node';
  return name || 'other';
}

/**
 * Runs `command args` and resolves with {status, stderr, secs, cpu, peakRss, byKind, peakByKind}. byKind
 * holds the CPU-s last seen of each descendant, summed by kind (a child that ends between two samples loses
 * up to 50 ms); peakByKind the memory of the descendants by kind at the tree's peak (the root, a shell, is
 * not counted there).
 */
export function runMeasured(command, args, { env } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    // The shell waits for the command, so its children's times hold the whole tree's.
    const child = spawn('sh', ['-c', '"$@"; status=$?; cat /proc/$$/stat >&3; exit $status', 'sh', command, ...args], {
      env,
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    let selfStat = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (c) => (stderr = (stderr + c).slice(-20000)));
    child.stdio[3].setEncoding('latin1');
    child.stdio[3].on('data', (c) => (selfStat += c));
    const seen = new Map();
    let peakRss = 0;
    let peakByKind = {};
    const sample = () => {
      const parents = new Map();
      const stats = new Map();
      for (const entry of readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        const stat = readStat(entry);
        if (!stat) continue;
        stats.set(Number(entry), stat);
        if (!parents.has(stat.ppid)) parents.set(stat.ppid, []);
        parents.get(stat.ppid).push(Number(entry));
      }
      let rss = 0;
      const rssByKind = {};
      const queue = [child.pid];
      while (queue.length) {
        const pid = queue.shift();
        const stat = stats.get(pid);
        if (stat) {
          const memory = memoryOf(pid, stat);
          rss += memory;
          if (pid !== child.pid) {
            // Read each time: a child forked by node shows node's command line until it execs.
            const known = seen.get(pid) ?? { kind: 'other', cpu: 0 };
            const argv = commandLine(pid);
            if (argv.length) known.kind = kindOf(argv);
            known.cpu = Math.max(known.cpu, stat.cpu);
            seen.set(pid, known);
            rssByKind[known.kind] = (rssByKind[known.kind] ?? 0) + memory;
          }
        }
        queue.push(...(parents.get(pid) ?? []));
      }
      if (rss > peakRss) {
        peakRss = rss;
        peakByKind = rssByKind;
      }
    };
    const timer = setInterval(sample, 50);
    child.on('error', (err) => {
      clearInterval(timer);
      reject(err);
    });
    child.on('close', (status) => {
      clearInterval(timer);
      const secs = (performance.now() - t0) / 1000;
      const fields = selfStat.slice(selfStat.lastIndexOf(')') + 2).split(' ');
      const cpu = (Number(fields[13]) + Number(fields[14])) / TICK;
      const byKind = {};
      for (const { kind, cpu: c } of seen.values()) byKind[kind] = (byKind[kind] ?? 0) + c;
      resolve({ status, stderr, secs, cpu, peakRss, byKind, peakByKind });
    });
  });
}

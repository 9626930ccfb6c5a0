// A live clipper stand-in that says it is ready, answers every command, and once "<this file>.go" exists
// prints lines as fast as its output takes them for 10 s: counters of three channels and the progress of a
// clip (lines a newer one makes stale) between numbered "skipped" lines (each one its own news). It then
// prints the last counters, writes what it printed to "<this file>.count" and waits for its input to end.
import { existsSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const script = process.argv[1];
const say = (value) => `${JSON.stringify(value)}\n`;

createInterface({ input: process.stdin }).on('line', (line) => {
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    return;
  }
  if (command && command.id) process.stdout.write(say({ type: 'reply', id: command.id, ok: true, channels: [], clips: {} }));
});
process.stdin.on('end', () => process.exit(0));

const counts = { printed: 0, progress: 0, skipped: 0, stats: { a: 0, b: 0, c: 0 } };
let end = 0;
function burst() {
  if (Date.now() >= end) {
    let last = '';
    for (const channel of ['a', 'b', 'c']) {
      counts.stats[channel] += 1;
      last += say({ type: 'stats', channelId: channel, messages: counts.stats[channel], kept: 0 });
      counts.printed += 1;
      counts.progress += 1;
    }
    process.stdout.write(last, () => writeFileSync(`${script}.count`, JSON.stringify(counts)));
    return;
  }
  let chunk = '';
  for (let i = 0; i < 200; i += 1) {
    counts.printed += 1;
    if (i % 4 === 0) {
      counts.skipped += 1;
      chunk += say({ type: 'skipped', channelId: 'a', reason: 'ad', seq: counts.skipped });
    } else if (i % 4 === 1) {
      counts.progress += 1;
      chunk += say({ type: 'clip', clip: { id: 'k1', channelId: 'a', status: 'rendering', ratio: (counts.printed % 100) / 100 } });
    } else {
      const channel = ['a', 'b', 'c'][counts.printed % 3];
      counts.stats[channel] += 1;
      counts.progress += 1;
      chunk += say({ type: 'stats', channelId: channel, messages: counts.stats[channel], kept: 0 });
    }
  }
  process.stdout.write(chunk, () => setImmediate(burst));
}

process.stdout.write(say({ type: 'ready', channels: [], suspended: false }));
const waiting = setInterval(() => {
  if (!existsSync(`${script}.go`)) return;
  clearInterval(waiting);
  end = Date.now() + 10000;
  burst();
}, 50);

// A home with a finished clip, made once by a bench and copied into each program's home so that every run
// starts from the same library.
import { cpSync, lstatSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';

// What belongs to the running program that made the home, not to its library: its instance lock and socket.
const ofTheRun = (path) => basename(path) === 'instance.lock' || lstatSync(path).isSocket();

// Keeps the data folder of `app`'s home (the program still running) and its source video (entretien.mp4) in
// a new folder named from `prefix`: the template, with the home it was made in.
export function keepHome(app, source, prefix) {
  const folder = mkdtempSync(join(tmpdir(), prefix));
  cpSync(join(app.home, 'data'), join(folder, 'data'), { recursive: true, filter: (path) => !ofTheRun(path) });
  cpSync(source, join(folder, 'entretien.mp4'));
  return { folder, home: app.home };
}

// Copies the template into a new home, its paths moved to that home.
export function copyInto(template, home) {
  cpSync(join(template.folder, 'data'), join(home, 'data'), { recursive: true });
  cpSync(join(template.folder, 'entretien.mp4'), join(home, 'entretien.mp4'));
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (name.endsWith('.json')) writeFileSync(path, readFileSync(path, 'utf8').split(template.home).join(home));
    }
  };
  walk(join(home, 'data'));
}

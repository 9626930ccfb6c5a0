// Create screen: filled in with the composer and job card.
export function installComposer(shell) {
  shell.composer = {};
  shell.jobs = {};
}

// Navigation: filled in with the router and side bar.
export function installNav(shell) {
  shell.nav = {};
}

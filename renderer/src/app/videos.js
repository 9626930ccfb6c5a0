// My videos: filled in with the library screen.
export function installVideos(shell) {
  shell.videos = {};
}

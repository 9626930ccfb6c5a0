'use strict';
// Start-up of the page: asks the host what it runs on and shows it.
(async () => {
  const status = document.getElementById('boot-status');
  if (!window.trovalex) {
    status.textContent = 'Pont hôte indisponible';
    return;
  }
  try {
    const info = await window.trovalex.appInfo();
    status.textContent = `Trovalex ${info.version}`;
  } catch (err) {
    status.textContent = String(err && err.message ? err.message : err);
  }
})();

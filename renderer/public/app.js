'use strict';
// Start of the interface: asks the host what it runs on, then hands over from the start screen.
(async () => {
  const app = document.getElementById('app');
  try {
    const info = await window.trovalex.appInfo();
    app.textContent = `Trovalex ${info.version}`;
    app.hidden = false;
    window.trovalexBoot.done();
  } catch (err) {
    window.trovalexBoot.fail(err);
  }
})();

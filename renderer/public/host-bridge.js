'use strict';
// The page's host object: commands by name returning promises, and event subscriptions.
(() => {
  const ipc = window.__TROVALEX_IPC__;
  const invoke = (cmd, args) => (ipc ? ipc.invoke(cmd, args) : Promise.reject('host unavailable'));
  const listen = (event, cb) => (ipc ? ipc.listen(event, (e) => cb(e.payload)) : Promise.resolve(() => {}));
  window.trovalex = Object.freeze({
    invoke,
    listen,
    appInfo: () => invoke('app_info'),
    appQuit: () => invoke('app_quit'),
    envCheck: () => invoke('env_check'),
  });
})();

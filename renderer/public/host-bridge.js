'use strict';
// Bridge between the page and the host: commands by name returning promises, events by name.
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trovalex;
  const invoke = async (cmd, args = {}) => {
    if (!handler) throw new Error('host unavailable');
    const reply = JSON.parse(await handler.postMessage(JSON.stringify({ cmd, args })));
    if (reply.ok) return reply.value;
    throw reply.error;
  };
  window.trovalex = Object.freeze({
    invoke,
    appInfo: () => invoke('app_info'),
  });
})();

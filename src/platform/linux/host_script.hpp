#pragma once

namespace trovalex::gtk {

// Placed by the host at the start of the main view's page, before any page script: the command call and
// the event channel that the page's bridge builds on.
inline constexpr const char* kHostScript = R"JS((() => {
  'use strict';
  if (window.__TROVALEX_IPC__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trovalex;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => {
    if (!channel) return Promise.reject('host unavailable');
    const text = `${String(cmd)}\n${args === undefined || args === null ? '{}' : JSON.stringify(args)}`;
    return channel.postMessage(text).then((raw) => {
      const reply = JSON.parse(raw);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  };
  const unlisten = (event, id) => {
    const set = listeners.get(event);
    if (set) set.delete(id);
  };
  const listen = (event, handler) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => unlisten(event, id));
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set.values()]) {
      try {
        handler({ event, payload });
      } catch (err) {
        console.error(err);
      }
    }
  };
  Object.defineProperty(window, '__TROVALEX_IPC__', {
    value: Object.freeze({ invoke, listen, unlisten, dispatch }),
    writable: false,
    configurable: false,
  });
})();)JS";

}  // namespace trovalex::gtk

#pragma once

#include <string>
#include <vector>

namespace trovalex::gtk {

// Placed by the host at the start of the main view's page, before any page script: the command call, the
// event channel that the page's bridge builds on, and the conversion of local paths into addresses the page
// can load (audio and video through the loopback media server, other files through the local-file scheme).
// A failed call rejects with its error text, or, when the failure carries a machine code, with an Error
// holding the text and the code. An answer too large for the call's reply waits in the host, which replies
// with the name under which the page fetches it from the application scheme. It runs in the top frame only.
// Every call carries the run's call key on its first line: the message handler is reachable from every frame
// of the view, and the host answers only calls that bring the key, which no other frame's script can read.
// @MEDIA_BASE@, @FILE_BASE@, @MEDIA_EXTENSIONS@ and @CALL_KEY@ are filled in by host_script().
inline constexpr const char* kHostScriptTemplate = R"JS((() => {
  'use strict';
  if (window.__TROVALEX_IPC__) return;
  const mediaBase = @MEDIA_BASE@;
  const fileBase = @FILE_BASE@;
  const mediaExtensions = new Set(@MEDIA_EXTENSIONS@);
  const encodePath = (path) => String(path).split('/').map(encodeURIComponent).join('/');
  const convertFileSrc = (path) => {
    const name = String(path).split('/').pop() || '';
    const dot = name.lastIndexOf('.');
    const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
    return (mediaBase && mediaExtensions.has(ext) ? mediaBase : fileBase) + encodePath(path);
  };
  const callKey = @CALL_KEY@;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trovalex;
  const post = channel ? channel.postMessage.bind(channel) : null;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => {
    if (!post) return Promise.reject('host unavailable');
    const text = `${callKey}\n${String(cmd)}\n${args === undefined || args === null ? '{}' : JSON.stringify(args)}`;
    return post(text)
      .then((raw) => {
        const reply = JSON.parse(raw);
        // A large answer waits in the host under a name: fetched, it comes in pieces between the window's
        // other work.
        if (typeof reply.fetch !== 'string') return reply;
        return fetch(`/.answer/${reply.fetch}`)
          .then((response) => response.text())
          .then((answer) => JSON.parse(answer));
      })
      .then((reply) => {
        if (reply.ok) return reply.value;
        if (typeof reply.code !== 'string') throw reply.error;
        // A failure with a machine code: an Error whose message (and text form) is the error's text as
        // before, with the code beside it.
        const failure = new Error(String(reply.error));
        failure.code = reply.code;
        failure.toString = () => failure.message;
        throw failure;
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
    value: Object.freeze({ invoke, listen, unlisten, dispatch, convertFileSrc }),
    writable: false,
    configurable: false,
  });
})();)JS";

// The host script with its addresses and the run's call key: `media_base` may be empty when the media
// server could not start.
std::string host_script(const std::string& media_base, const std::string& file_base,
                        const std::vector<std::string>& media_extensions, const std::string& call_key);

}  // namespace trovalex::gtk

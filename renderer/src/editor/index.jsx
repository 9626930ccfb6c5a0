// The clip editor bundle (editor.js): its one global, TROVALEX_EDITOR.mount(element, options), renders the
// editor into the element with the page's options and answers the function that removes it. While an
// editor is mounted the page's fetch goes first to the editor's local layer (local-api.js).
import React from 'react';
import { createRoot } from 'react-dom/client';
import { Editor } from './Editor.jsx';
import { createLocalApi, installFetch } from './local-api.js';

function mount(element, options) {
  const api = createLocalApi(options);
  const restoreFetch = installFetch(window, api);
  const controller = { flush: null };
  const root = createRoot(element);
  root.render(<Editor options={options} controller={controller} />);
  let mounted = true;
  return function unmount() {
    if (!mounted) return;
    mounted = false;
    // A change still waiting for its save is saved now, so that leaving the editor exports it.
    try {
      if (typeof controller.flush === 'function') controller.flush();
    } finally {
      root.unmount();
      restoreFetch();
    }
  };
}

window.TROVALEX_EDITOR = Object.freeze({ mount });

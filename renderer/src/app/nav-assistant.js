// The assistant-connection dialog at the foot of the side bar: the address of the service's MCP server to
// paste into an AI assistant, a copy button, and a link to the site's assistant settings.

// The service's address when the application information does not give it.
export const BUILT_IN_BASE = 'https://trovalex.com';
const COPIED_MS = 2000;
const ASSISTANTS_PAGE = '/dashboard/reglages/assistants';

export function assistantAddress(info) {
  const site = info && typeof info.site === 'string' ? info.site.trim().replace(/\/+$/, '') : '';
  return `${site || BUILT_IN_BASE}/api/mcp`;
}

export function wireAssistantDialog({ $, host, state, t, icon, log, siteAside, win }) {
  const dialog = $('mcp-dialog');
  const field = $('mcp-url');
  const copy = $('mcp-copy');
  let copiedTimer = null;

  function drawCopy(copied) {
    const label = t(copied ? 'create:agent.copied' : 'create:agent.copy');
    copy.innerHTML = icon(copied ? 'check' : 'copy');
    copy.setAttribute('aria-label', label);
    copy.title = label;
  }

  function open() {
    field.value = assistantAddress(state.info);
    win.clearTimeout(copiedTimer);
    drawCopy(false);
    if (!dialog.open) {
      // The site view would cover the dialog: it steps aside until the dialog closes.
      siteAside(true);
      dialog.showModal();
    }
  }

  async function copyAddress() {
    const address = field.value;
    try {
      await win.navigator.clipboard.writeText(address);
    } catch {
      // No clipboard: leave the address selected for a manual copy.
      field.focus();
      field.select();
      return;
    }
    drawCopy(true);
    win.clearTimeout(copiedTimer);
    copiedTimer = win.setTimeout(() => drawCopy(false), COPIED_MS);
  }

  $('mcp-open').addEventListener('click', open);
  $('mcp-close').addEventListener('click', () => dialog.close());
  copy.addEventListener('click', () => {
    copyAddress();
  });
  $('mcp-more').addEventListener('click', () => {
    dialog.close();
    Promise.resolve(host.openSiteBrowser(ASSISTANTS_PAGE)).catch((err) => log(`assistants : ${err}`));
  });
  // The dialog's content fills its box, so a click on the dialog itself is a click on the backdrop.
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) dialog.close();
  });
  dialog.addEventListener('close', () => siteAside(false));
  drawCopy(false);

  return { open, copyAddress };
}

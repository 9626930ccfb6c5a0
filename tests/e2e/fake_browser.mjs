// A stand-in browser registered as the https handler of a test's session: it notes the address it was
// given, then plays the site's sign-in: a request for an icon, a callback with a wrong state, then the
// callback with a token. Given TikTok's consent page, it plays TikTok instead: it follows the page's
// redirect_uri back to the program with a code and the page's state, after an icon request and a callback
// with a wrong state. With FAKE_BROWSER_NOTE_ONLY=1 it only notes the address, as a user who never signs in.
// Usage: node fake_browser.mjs <url> (the note goes to $FAKE_BROWSER_LOG).
import { appendFileSync } from 'node:fs';
import { get } from 'node:http';

const url = new URL(process.argv[2]);
appendFileSync(process.env.FAKE_BROWSER_LOG, `${process.argv[2]}\n`);
if (process.env.FAKE_BROWSER_NOTE_ONLY === '1') process.exit(0);
const fetchPage = (host, port, path) =>
  new Promise((ok) => {
    get({ host, port, path }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => ok({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    }).on('error', () => ok({ status: 0, body: '' }));
  });

if (url.host === 'www.tiktok.com') {
  const back = new URL(url.searchParams.get('redirect_uri'));
  const state = encodeURIComponent(url.searchParams.get('state'));
  const pages = [
    await fetchPage(back.hostname, back.port, '/favicon.ico'),
    await fetchPage(back.hostname, back.port, `${back.pathname}?state=wrong&code=x`),
    await fetchPage(back.hostname, back.port, `${back.pathname}?code=tiktok-code&state=${state}&scopes=user.info.basic`),
  ];
  appendFileSync(process.env.FAKE_BROWSER_LOG, `${pages.map((p) => p.status).join(' ')}\n`);
  appendFileSync(process.env.FAKE_BROWSER_LOG, `${JSON.stringify(pages.at(-1).body)}\n`);
} else {
  const port = url.searchParams.get('port');
  const state = url.searchParams.get('state');
  const fetchStatus = async (path) => (await fetchPage('127.0.0.1', port, path)).status;
  const statuses = [
    await fetchStatus('/favicon.ico'),
    await fetchStatus(`/callback?state=${'0'.repeat(48)}&token=wrong`),
    await fetchStatus(`/callback?state=${state}&token=signed+in`),
  ];
  appendFileSync(process.env.FAKE_BROWSER_LOG, `${statuses.join(' ')}\n`);
}

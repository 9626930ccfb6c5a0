// A stand-in browser registered as the https handler of a test's session: it notes the address it was
// given, then plays the site's sign-in: a request for an icon, a callback with a wrong state, then the
// callback with a token. Usage: node fake_browser.mjs <url> (the note goes to $FAKE_BROWSER_LOG).
import { appendFileSync } from 'node:fs';
import { get } from 'node:http';

const url = new URL(process.argv[2]);
appendFileSync(process.env.FAKE_BROWSER_LOG, `${process.argv[2]}\n`);
const port = url.searchParams.get('port');
const state = url.searchParams.get('state');
const fetchStatus = (path) =>
  new Promise((ok) => {
    get({ host: '127.0.0.1', port, path }, (res) => {
      res.resume();
      res.on('end', () => ok(res.statusCode));
    }).on('error', () => ok(0));
  });
const statuses = [
  await fetchStatus('/favicon.ico'),
  await fetchStatus(`/callback?state=${'0'.repeat(48)}&token=wrong`),
  await fetchStatus(`/callback?state=${state}&token=signed+in`),
];
appendFileSync(process.env.FAKE_BROWSER_LOG, `${statuses.join(' ')}\n`);

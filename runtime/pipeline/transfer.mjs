// The pipeline's one way to fetch a file from the network, held to the program's rules for every transfer:
// https only (every redirect too), certificates checked, the proxy the environment names (read as libcurl
// reads it), a cap on the answer and a deadline on the whole request. Node has no proxy client of its own:
// the tunnel through an http or https proxy (CONNECT) is made here, on node:http and node:tls.

import fs from 'node:fs';
import http from 'node:http';
import { isIP, connect as plainConnect } from 'node:net';
import tls from 'node:tls';

const REDIRECTS = new Set([301, 302, 303, 307, 308]);

/** The first of the environment's variables `names` that is set and not empty. */
const fromEnv = (env, names) => names.map((n) => env[n]).find((v) => typeof v === 'string' && v.trim() !== '')?.trim();

const bareHost = (host) => host.replace(/^\[|\]$/g, '').toLowerCase();

/** Whether an IPv4 `address` lies in `cidr` ("10.0.0.0/8"). */
function inIpv4Block(address, cidr) {
  const [base, bits] = cidr.split('/');
  const n = Number(bits);
  if (isIP(base) !== 4 || isIP(address) !== 4 || !Number.isInteger(n) || n < 0 || n > 32) return false;
  const value = (ip) => ip.split('.').reduce((a, b) => a * 256 + Number(b), 0);
  const size = 2 ** (32 - n);
  return Math.floor(value(address) / size) === Math.floor(value(base) / size);
}

/**
 * Whether `host` is left out of the proxy by no_proxy (as libcurl reads it): "*" leaves every host out; each
 * other entry (separated by commas or spaces) leaves out that host name and the names under it (a leading
 * dot is the same), or that address, or the IPv4 addresses of a block written with its prefix length.
 */
export function bypassesProxy(host, noProxy) {
  if (!noProxy) return false;
  const name = bareHost(host);
  return noProxy
    .split(/[\s,]+/)
    .map((e) => bareHost(e.trim()))
    .filter(Boolean)
    .some((entry) => {
      if (entry === '*') return true;
      if (entry.includes('/')) return inIpv4Block(name, entry);
      const bare = entry.replace(/^\./, '');
      return name === bare || (!isIP(name) && name.endsWith(`.${bare}`));
    });
}

/**
 * The proxy an https request to `host` goes through, from `env` as libcurl reads it: https_proxy, then
 * HTTPS_PROXY, then all_proxy and ALL_PROXY, unless no_proxy (or NO_PROXY) leaves the host out. A value
 * without a scheme is an http proxy. undefined for none; throws for a proxy this client cannot speak to
 * (a SOCKS one): the request is not made around it.
 */
export function proxyFor(host, env = process.env) {
  const value = fromEnv(env, ['https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']);
  if (!value || bypassesProxy(host, fromEnv(env, ['no_proxy', 'NO_PROXY']))) return undefined;
  let proxy;
  try {
    proxy = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(value) ? value : `http://${value}`);
  } catch {
    throw new Error(`the proxy address ${value} cannot be read`);
  }
  if (proxy.protocol !== 'http:' && proxy.protocol !== 'https:') throw new Error(`the proxy ${proxy.protocol}// is not supported`);
  const secure = proxy.protocol === 'https:';
  return {
    secure,
    host: bareHost(proxy.hostname),
    port: Number(proxy.port) || (secure ? 443 : 1080),
    auth: proxy.username ? `Basic ${Buffer.from(`${decodeURIComponent(proxy.username)}:${decodeURIComponent(proxy.password)}`).toString('base64')}` : undefined,
  };
}

/** A TLS connection to `host`, on `socket` when given, its certificate checked against the host's name. */
function tlsTo(host, port, socket) {
  return tls.connect({ host, port, socket, servername: isIP(host) ? undefined : host, ALPNProtocols: ['http/1.1'] });
}

const once = (emitter, ok, failures = ['error']) =>
  new Promise((resolve, reject) => {
    emitter.once(ok, resolve);
    for (const f of failures) emitter.once(f, reject);
  });

/** A TLS connection to the https address `url`, through the tunnel of `proxy` when there is one. */
async function connect(url, proxy, track) {
  const host = bareHost(url.hostname);
  const port = Number(url.port) || 443;
  if (!proxy) {
    const socket = track(tlsTo(host, port));
    await once(socket, 'secureConnect');
    return socket;
  }
  const toProxy = track(proxy.secure ? tlsTo(proxy.host, proxy.port) : plainConnect(proxy.port, proxy.host));
  await once(toProxy, proxy.secure ? 'secureConnect' : 'connect');
  const target = `${isIP(host) === 6 ? `[${host}]` : host}:${port}`;
  const headers = { Host: target };
  if (proxy.auth) headers['Proxy-Authorization'] = proxy.auth;
  const asked = http.request({ method: 'CONNECT', path: target, headers, createConnection: () => toProxy });
  track(asked);
  asked.end();
  const [answer, tunnel] = await new Promise((resolve, reject) => {
    asked.once('connect', (res, socket) => resolve([res, socket]));
    asked.once('response', (res) => resolve([res, undefined]));
    asked.once('error', reject);
  });
  if (!(answer.statusCode >= 200 && answer.statusCode <= 299) || !tunnel) {
    toProxy.destroy();
    throw new Error(`the proxy refused the tunnel to ${target} (HTTP ${answer.statusCode})`);
  }
  const socket = track(tlsTo(host, port, tunnel));
  await once(socket, 'secureConnect');
  return socket;
}

/** One GET of `url` on `socket`: resolves with the answer (its body not yet read). */
function get(url, socket, track) {
  const asked = http.request({
    method: 'GET',
    host: url.hostname,
    port: Number(url.port) || 443,
    path: `${url.pathname}${url.search}`,
    headers: { Host: url.host, 'Accept-Encoding': 'identity', Connection: 'close' },
    createConnection: () => socket,
  });
  track(asked);
  asked.end();
  return once(asked, 'response');
}

/**
 * Fetches the https address `address` into `file`: redirects followed (at most `redirects`, each to an
 * https address), through the environment's proxy, the answer refused when it announces more than
 * `maxBytes` and cut when it sends more, the whole of it within `timeoutMs`. Any answer but a whole 200
 * writes nothing. `file` is written in place, never through a link at its name. Throws with the reason;
 * `file` may then hold a part.
 */
export async function fetchHttpsFile(address, file, { maxBytes, timeoutMs, redirects = 5, env = process.env }) {
  const live = new Set();
  const track = (thing) => (live.add(thing), thing);
  let expired = false;
  const timer = setTimeout(() => {
    expired = true;
    for (const thing of live) thing.destroy(new Error(`no whole answer within ${Math.round(timeoutMs / 1000)} s`));
  }, timeoutMs);
  try {
    let url = new URL(address);
    for (let hop = 0; ; hop++) {
      if (url.protocol !== 'https:') throw new Error(`the address ${url.origin} is not https: refused`);
      const answer = await get(url, await connect(url, proxyFor(url.hostname, env), track), track);
      track(answer);
      const status = answer.statusCode;
      if (REDIRECTS.has(status)) {
        answer.resume();
        const location = answer.headers.location;
        if (!location) throw new Error(`HTTP ${status} without an address to go to`);
        if (hop >= redirects) throw new Error(`more than ${redirects} redirects`);
        url = new URL(location, url);
        continue;
      }
      // Only a whole answer is the file: no content (204) or a part of it (206) is none.
      if (status !== 200) {
        answer.resume();
        throw new Error(`HTTP ${status}`);
      }
      const announced = Number(answer.headers['content-length']);
      if (Number.isFinite(announced) && announced > maxBytes) throw new Error(`the answer announces ${announced} bytes, more than ${maxBytes}`);
      await writeBody(answer, file, maxBytes);
      return;
    }
  } catch (err) {
    if (expired) throw new Error(`no whole answer within ${Math.round(timeoutMs / 1000)} s`);
    throw err;
  } finally {
    clearTimeout(timer);
    for (const thing of live) thing.destroy();
  }
}

/** The answer's body into `file`, every byte written, failing past `maxBytes` or when the answer breaks off. */
function writeBody(answer, file, maxBytes) {
  return new Promise((resolve, reject) => {
    const { O_CREAT, O_NOFOLLOW, O_TRUNC, O_WRONLY } = fs.constants;
    const out = fs.createWriteStream(file, { flags: O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode: 0o600 });
    let bytes = 0;
    let failed = false;
    const fail = (err) => {
      if (failed) return;
      failed = true;
      answer.destroy();
      out.destroy();
      reject(err);
    };
    answer.on('data', (chunk) => {
      bytes += chunk.length;
      if (bytes > maxBytes) return fail(new Error(`the answer is larger than ${maxBytes} bytes`));
      if (!out.write(chunk)) answer.pause();
    });
    out.on('drain', () => answer.resume());
    answer.on('aborted', () => fail(new Error('the answer broke off')));
    answer.on('error', fail);
    out.on('error', fail);
    answer.on('end', () => {
      if (failed) return;
      if (!answer.complete) return fail(new Error('the answer broke off'));
      // The file is whole only once every byte is written: a write refused at the end (a full disk, a
      // file size limit, a name that could not be opened) comes to this callback, before any error event.
      out.end((err) => (err ? fail(err) : failed ? undefined : resolve()));
    });
  });
}

// The desktop program as the built page sees it, for browser tests: a server that serves app/dist
// with the program's content security policy, a small platform API on the same loopback server,
// and the bridge's commands answered in Node through the page's own native transport path.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';

// The system's browser, which Playwright drives as it is (it downloads none).
export const launchBrowser = () =>
  chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium' });

// A platform answer carrying `value` as JSON.
export const json = (value, status = 200) => ({ status, body: JSON.stringify(value) });

export const CSP =
  "default-src 'self' app:; style-src 'self' app: 'unsafe-inline'; img-src 'self' app: data: http: https:; " +
  "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

const readBody = (req) =>
  new Promise((ok, fail) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (body += c));
    req.on('end', () => ok(body));
    req.on('error', fail);
  });

export async function startServer(dist, platform) {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname.startsWith('/v1/')) {
      const reply = await platform(req, url, await readBody(req));
      res.writeHead(reply.status, {
        'Content-Type': 'application/json',
        'Content-Security-Policy': CSP,
        ...reply.headers,
      });
      // A streamed reply: its pieces written one by one, `delay` ms apart.
      for (const piece of reply.chunks ?? []) {
        await new Promise((ok) => setTimeout(ok, reply.delay ?? 0));
        res.write(piece);
      }
      res.end(reply.body ?? '');
      return;
    }
    const path = url.pathname === '/' ? '/index.html' : url.pathname;
    try {
      // Like the program's asset table: a path without a file gets the page document.
      const wanted = join(dist, normalize(path).replace(/^(\.\.[/\\])+/, ''));
      const file = await readFile(wanted).then(
        () => wanted,
        () => join(dist, 'index.html'),
      );
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'X-Content-Type-Options': 'nosniff',
      });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Security-Policy': CSP });
      res.end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// Answers the page's calls the way the program does, keeping state a test can look at.
export function createProgram({
  locales,
  commands = {},
  store = {},
  saveDialogPath = '/tmp/out.csv',
}) {
  const state = {
    store: new Map(Object.entries(store)),
    calls: [],
    written: [],
    theme: 'light',
    requests: new Map(),
    nextRid: 1,
  };
  const handlers = {
    'plugin:store|load': () => 1,
    'plugin:store|get': ({ key }) => [state.store.get(key) ?? null, state.store.has(key)],
    'plugin:store|set': ({ key, value }) => (state.store.set(key, value), null),
    'plugin:store|delete': ({ key }) => state.store.delete(key),
    'plugin:store|save': () => null,
    'plugin:path|resolve_directory': ({ path }) => `/resources/${path}`,
    'plugin:fs|read_text_file': ({ path }) => {
      const name = path.replace('/resources/locales/', '');
      if (!(name in locales)) throw `forbidden path: ${path}`;
      return locales[name];
    },
    'plugin:fs|write_text_file': ({ path, data }) => (state.written.push({ path, data }), null),
    'plugin:dialog|save': () => saveDialogPath,
    'plugin:locale|get_locale': () => 'en-US',
    'plugin:shell|open': () => null,
    'plugin:window|theme': () => state.theme,
    'plugin:window|set_theme': ({ value }) => {
      state.theme = value ?? 'light';
      return null;
    },
    // HTTP relayed through Node (the browser's own fetch of another origin would need CORS), the
    // body passed on chunk by chunk as it arrives, with the program's refusals of bad headers.
    'plugin:http|fetch': ({ clientConfig }) => {
      for (const [name, value] of clientConfig.headers ?? []) {
        if (!/^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/.test(name)) throw `invalid header name: ${name}`;
        if (/[\r\n\0]/.test(value)) throw `invalid header value of ${name}`;
      }
      const rid = state.nextRid++;
      state.requests.set(rid, { config: clientConfig });
      return rid;
    },
    'plugin:http|fetch_send': async ({ rid }) => {
      const exchange = state.requests.get(rid);
      if (!exchange || exchange.reader) throw `no request ${rid}`;
      const { url, method, headers, body } = exchange.config;
      const res = await fetch(url, {
        method,
        headers,
        body,
        signal: (exchange.abort = new AbortController()).signal,
      }).catch((err) => {
        state.requests.delete(rid);
        throw String(err?.cause?.message ?? err?.message ?? err);
      });
      exchange.reader = res.body ? res.body.getReader() : null;
      return {
        status: res.status,
        statusText: res.statusText,
        url,
        headers: [...res.headers],
        rid,
      };
    },
    'plugin:http|fetch_read_body': async ({ rid }) => {
      const exchange = state.requests.get(rid);
      if (!exchange || exchange.reader === undefined) throw `no response body ${rid}`;
      const part = exchange.reader ? await exchange.reader.read() : { done: true };
      if (part.done) {
        state.requests.delete(rid);
        return { done: true };
      }
      return { done: false, data: Buffer.from(part.value).toString('base64') };
    },
    'plugin:http|fetch_cancel': ({ rid }) => {
      state.requests.get(rid)?.abort?.abort();
      state.requests.delete(rid);
      return null;
    },
    'plugin:http|fetch_cancel_body': ({ rid }) => {
      state.requests.get(rid)?.abort?.abort();
      state.requests.delete(rid);
      return null;
    },
    ...commands,
  };
  state.answer = async (cmd, args) => {
    state.calls.push({ cmd, args });
    const handler = handlers[cmd];
    if (!handler) return { ok: false, error: `Command ${cmd} not found` };
    try {
      return { ok: true, value: (await handler(args ?? {})) ?? null };
    } catch (err) {
      return { ok: false, error: typeof err === 'string' ? err : String(err?.message ?? err) };
    }
  };
  return state;
}

// A fresh page on the fake program at 15 December 2026, 10:00, collecting the console's errors.
export async function newProgramPage(
  browser,
  program,
  contextOptions = { viewport: { width: 1024, height: 768 } },
) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.clock.install({ time: new Date(2026, 11, 15, 10, 0, 0) });
  await connect(page, program);
  return { page, errors };
}

// Installs the program's message handler in the page before its scripts run.
export async function connect(page, program) {
  await page.exposeFunction('__movraBridge', (message) =>
    program.answer(message.cmd, message.args),
  );
  await page.addInitScript(() => {
    window.webkit = {
      messageHandlers: { bridge: { postMessage: (m) => window.__movraBridge(m) } },
    };
  });
}

export const emit = (page, event, payload) =>
  page.evaluate(
    ([event, payload]) =>
      window.dispatchEvent(new CustomEvent('movra:event', { detail: { event, payload } })),
    [event, payload],
  );

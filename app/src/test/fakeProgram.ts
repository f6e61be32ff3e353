// A stand-in for the desktop program in unit tests: the plugin commands over an in-memory store,
// files and HTTP answers given per test, shell commands given per test.
import { setTransport } from '../../bridge/bridge.js';
import { createMockTransport, type MockTransport } from '../../bridge/mock.js';

export interface FakeHttpReply {
  status: number;
  body?: string;
  headers?: [string, string][];
}

export interface FakeProgramOptions {
  store?: Record<string, unknown>;
  files?: Record<string, string>;
  http?: (req: {
    url: string;
    method: string;
    headers: Record<string, string>;
    body?: string;
  }) => FakeHttpReply;
  commands?: Record<string, (args: Record<string, unknown>) => unknown>;
  saveDialogPath?: string | null;
  locale?: string | null;
  windowTheme?: 'light' | 'dark';
}

export interface FakeProgram {
  transport: MockTransport;
  store: Map<string, unknown>;
  saves: number;
  written: { path: string; data: string }[];
  requests: { url: string; method: string; headers: Record<string, string>; body?: string }[];
  windowTheme: 'light' | 'dark';
  setThemeCalls: (string | null)[];
}

export function installFakeProgram(opts: FakeProgramOptions = {}): FakeProgram {
  const state: FakeProgram = {
    transport: undefined as unknown as MockTransport,
    store: new Map(Object.entries(opts.store ?? {})),
    saves: 0,
    written: [],
    requests: [],
    windowTheme: opts.windowTheme ?? 'light',
    setThemeCalls: [],
  };
  const bodies = new Map<number, string[]>();
  const heads = new Map<number, FakeHttpReply & { url: string }>();
  let nextRid = 1;
  const store = state.store;
  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    'plugin:store|load': () => 1,
    'plugin:store|get': ({ key }) => [store.get(key as string) ?? null, store.has(key as string)],
    'plugin:store|set': ({ key, value }) => {
      store.set(key as string, value);
      return null;
    },
    'plugin:store|delete': ({ key }) => store.delete(key as string),
    'plugin:store|save': () => {
      state.saves++;
      return null;
    },
    'plugin:path|resolve_directory': ({ path }) => `/res/${path as string}`,
    'plugin:fs|read_text_file': ({ path }) => {
      const text = opts.files?.[path as string];
      if (text === undefined) throw `forbidden path: ${path as string}`;
      return text;
    },
    'plugin:fs|write_text_file': ({ path, data }) => {
      state.written.push({ path: path as string, data: data as string });
      return null;
    },
    'plugin:dialog|save': () =>
      opts.saveDialogPath === undefined ? '/home/u/Downloads/out.csv' : opts.saveDialogPath,
    'plugin:locale|get_locale': () => (opts.locale === undefined ? 'en-US' : opts.locale),
    'plugin:shell|open': () => null,
    'plugin:window|theme': () => state.windowTheme,
    'plugin:window|set_theme': ({ value }) => {
      state.setThemeCalls.push(value as string | null);
      if (value === 'light' || value === 'dark') state.windowTheme = value;
      return null;
    },
    'plugin:http|fetch': ({ clientConfig }) => {
      const c = clientConfig as {
        url: string;
        method: string;
        headers: [string, string][];
        body?: string;
      };
      const req = {
        url: c.url,
        method: c.method,
        headers: Object.fromEntries(c.headers),
        body: c.body,
      };
      state.requests.push(req);
      const reply = opts.http ? opts.http(req) : { status: 404, body: '' };
      const rid = nextRid++;
      heads.set(rid, { ...reply, url: c.url });
      const body = reply.body ?? '';
      bodies.set(
        rid,
        body === '' ? [] : [btoa(String.fromCharCode(...new TextEncoder().encode(body)))],
      );
      return rid;
    },
    'plugin:http|fetch_send': ({ rid }) => {
      const h = heads.get(rid as number)!;
      return { status: h.status, statusText: '', url: h.url, headers: h.headers ?? [], rid };
    },
    'plugin:http|fetch_read_body': ({ rid }) => {
      const chunks = bodies.get(rid as number)!;
      const data = chunks.shift();
      return data === undefined ? { done: true } : { done: false, data };
    },
    ...opts.commands,
  };
  state.transport = createMockTransport(handlers);
  setTransport(state.transport);
  return state;
}

// Thin wrappers over the desktop program's plugin commands, reached through the bridge.
import { invoke } from '../../bridge/bridge.js';
import { isRecord, optId, record, text } from './shape';

const call = <T>(plugin: string, cmd: string, args: Record<string, unknown> = {}) =>
  invoke<T>(`plugin:${plugin}|${cmd}`, args);

export const STORE_FILE = 'config.json';

// The settings store "config.json" (the only store the program keeps).
export interface Store {
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<boolean>;
  save(): Promise<void>;
}

export async function loadStore(path = STORE_FILE): Promise<Store> {
  await call('store', 'load', { path });
  return {
    // The answer is [value, exists]; any other shape is no value.
    async get<T>(key: string) {
      const answer = await call<unknown>('store', 'get', { key });
      return Array.isArray(answer) && answer[1] === true ? (answer[0] as T) : undefined;
    },
    async set(key, value) {
      await call('store', 'set', { key, value });
    },
    delete: (key) => call<boolean>('store', 'delete', { key }),
    async save() {
      await call('store', 'save');
    },
  };
}

export type BaseDirectory = 'Resource' | 'Download' | 'AppData';
export const resolveResource = (path: string) =>
  call<string>('path', 'resolve_directory', {
    directory: 'Resource' satisfies BaseDirectory,
    path,
  });

export const readTextFile = (path: string) => call<string>('fs', 'read_text_file', { path });
export const writeTextFile = (path: string, data: string) =>
  call<null>('fs', 'write_text_file', { path, data });

export interface SaveDialogOptions {
  defaultPath?: string;
  title?: string;
  filters?: { name: string; extensions: string[] }[];
}
export const saveDialog = (options: SaveDialogOptions) =>
  call<string | null>('dialog', 'save', { options });

export const getLocale = () => call<string | null>('locale', 'get_locale');
export const openUrl = (url: string) => call<null>('shell', 'open', { path: url });

export type WindowTheme = 'light' | 'dark';
export const windowTheme = () => call<WindowTheme>('window', 'theme');
export const setWindowTheme = (value: WindowTheme | null) =>
  call<null>('window', 'set_theme', { value });

// HTTP through the program (the page's own fetch would be refused by its content policy).
export interface FetchInit {
  method?: string;
  headers?: Record<string, string> | [string, string][];
  body?: string;
  connectTimeout?: number;
}

export interface HttpResponse {
  status: number;
  statusText: string;
  url: string;
  ok: boolean;
  headers: Headers;
  text(): Promise<string>;
  json<T = unknown>(): Promise<T>;
  // The body chunk by chunk as it arrives (instead of text or json).
  chunks(): AsyncGenerator<Uint8Array>;
}

function decodeBase64(data: string): Uint8Array {
  const bin = atob(data);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const malformed = (cmd: string) => `malformed answer to plugin:http|${cmd}`;

export async function httpFetch(url: string, init: FetchInit = {}): Promise<HttpResponse> {
  const clientConfig: Record<string, unknown> = {
    url,
    method: init.method ?? 'GET',
    headers: Array.isArray(init.headers) ? init.headers : Object.entries(init.headers ?? {}),
  };
  if (init.body !== undefined) clientConfig.body = init.body;
  if (init.connectTimeout !== undefined) clientConfig.connectTimeout = init.connectTimeout;
  const rid = optId(await call<unknown>('http', 'fetch', { clientConfig }));
  if (rid === undefined) throw new Error(malformed('fetch'));
  const head = record(await call<unknown>('http', 'fetch_send', { rid }));
  const status = optId(head.status);
  if (status === undefined) throw new Error(malformed('fetch_send'));
  const headers = new Headers();
  for (const pair of Array.isArray(head.headers) ? head.headers : []) {
    if (Array.isArray(pair) && typeof pair[0] === 'string' && typeof pair[1] === 'string')
      headers.append(pair[0], pair[1]);
  }
  const bodyRid = optId(head.rid) ?? rid;
  let consumed = false;
  // Each answer either ends the body or carries a chunk; anything else ends the reading with an
  // error rather than asking again, since the same question would get the same answer.
  async function* chunks() {
    if (consumed) throw new TypeError('body already read');
    consumed = true;
    for (;;) {
      const part = await call<unknown>('http', 'fetch_read_body', { rid: bodyRid });
      if (isRecord(part) && part.done === true) return;
      if (!isRecord(part) || part.done !== false || typeof part.data !== 'string')
        throw new Error(malformed('fetch_read_body'));
      if (part.data) yield decodeBase64(part.data);
    }
  }
  const readBody = async () => {
    const parts: Uint8Array[] = [];
    for await (const part of chunks()) parts.push(part);
    const size = parts.reduce((n, c) => n + c.length, 0);
    const all = new Uint8Array(size);
    let at = 0;
    for (const c of parts) {
      all.set(c, at);
      at += c.length;
    }
    return new TextDecoder().decode(all);
  };
  return {
    status,
    statusText: text(head.statusText),
    url: text(head.url, url),
    ok: status >= 200 && status < 300,
    headers,
    text: readBody,
    async json<T>() {
      return JSON.parse(await readBody()) as T;
    },
    chunks,
  };
}

// The page's own client of the platform API, with the session the program stored at sign-in.
import { DEFAULT_API_URL, DEV_ORIGIN, WEBSITE_BASE } from '../lib/config';
import { httpFetch, loadStore, type Store } from './plugins';

let storePromise: Promise<Store> | null = null;

// One store handle for the page's life; concurrent first calls share the same opening.
function clientStore(): Promise<Store> {
  if (!storePromise) {
    storePromise = loadStore().catch((err) => {
      storePromise = null;
      throw err;
    });
  }
  return storePromise;
}

export function resetPlatformClientForTests() {
  storePromise = null;
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const store = await clientStore();
  const apiUrl = await store.get<string>('api_url');
  const token = await store.get<string>('auth_token');
  if (!nonEmpty(token)) throw new Error('not signed in');
  const base = nonEmpty(apiUrl) ? apiUrl : DEFAULT_API_URL;
  const headers: Record<string, string> = { 'mov-auth': token, 'mov-client': 'hub' };
  let text: string | undefined;
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    text = JSON.stringify(body);
  }
  const res = await httpFetch(base + path, { method, headers, body: text });
  const raw = await res.text();
  let reply: unknown = undefined;
  if (raw !== '') {
    try {
      reply = JSON.parse(raw);
    } catch {
      reply = raw;
    }
  }
  if (res.status >= 400) throw new Error(errorText(reply, res.status));
  return reply as T;
}

export function errorText(reply: unknown, status: number): string {
  if (reply && typeof reply === 'object' && !Array.isArray(reply)) {
    // Only a message that is text (or a number) is shown; any other value is no message.
    const message = (reply as { message?: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
    if (typeof message === 'number' && Number.isFinite(message)) return String(message);
  }
  if (typeof reply === 'string' && reply !== '') return reply;
  return `HTTP ${status}`;
}

export const PlatformApiClient = {
  get: <T = unknown>(path: string) => request<T>('GET', path),
  post: <T = unknown>(path: string, body: unknown) => request<T>('POST', path, body),
  put: <T = unknown>(path: string, body: unknown) => request<T>('PUT', path, body),
  del: <T = unknown>(path: string) => request<T>('DELETE', path),
};

export function normalizeList<T = unknown>(reply: unknown): T[] {
  if (Array.isArray(reply)) return reply as T[];
  if (reply && typeof reply === 'object') {
    const r = reply as { items?: unknown; data?: unknown };
    if (Array.isArray(r.items)) return r.items as T[];
    if (Array.isArray(r.data)) return r.data as T[];
    if (
      r.data &&
      typeof r.data === 'object' &&
      Array.isArray((r.data as { items?: unknown }).items)
    )
      return (r.data as { items: T[] }).items;
  }
  return [];
}

export async function websiteBase(): Promise<string> {
  try {
    const store = await clientStore();
    const apiUrl = await store.get<string>('api_url');
    const base = nonEmpty(apiUrl) ? apiUrl : DEFAULT_API_URL;
    if (base.includes('127.0.0.1') || base.includes('localhost')) return DEV_ORIGIN;
    return WEBSITE_BASE;
  } catch {
    return WEBSITE_BASE;
  }
}

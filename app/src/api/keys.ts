// The account's access keys: the paged list, the month reset, a key's models and its secret.
import { invoke } from '../../bridge/bridge.js';
import { keysListPath, listTotal, PAGE_SIZE, type KeyFilter } from '../lib/access';
import type { KeyModelEntry } from '../lib/playground';
import { normalizeList, PlatformApiClient } from './platform';
import { optAmount, optId, optNum, optText, readList, text, texts, type Json } from './shape';

export interface AccessKey {
  id?: number;
  name: string;
  status: number;
  abilities: string[];
  access_key: string;
  last_used_at: number;
  month_used?: string | number;
  maximum?: string | number;
  total_used?: string | number;
}

export const readKey = (k: Json): AccessKey => ({
  id: optId(k.id),
  name: text(k.name),
  status: optNum(k.status) ?? 0,
  abilities: texts(k.abilities),
  access_key: text(k.access_key),
  last_used_at: optNum(k.last_used_at) ?? 0,
  month_used: optAmount(k.month_used),
  maximum: optAmount(k.maximum),
  total_used: optAmount(k.total_used),
});

export interface Page<T> {
  items: T[];
  total: number;
}

// One page: at most its ten items whatever the answer holds; the total as the answer gives it.
export async function readPage<T>(
  name: string,
  reply: unknown,
  read: (item: Json) => T | null,
): Promise<Page<T>> {
  const list = normalizeList(reply);
  return {
    items: readList(name, list.slice(0, PAGE_SIZE), read),
    total: listTotal(reply, list.length),
  };
}

export const listKeys = async (page: number, filter: KeyFilter, search: string) =>
  readPage('ai-key list', await PlatformApiClient.get(keysListPath(page, filter, search)), readKey);

export const resetKeyMonth = (id: number) =>
  PlatformApiClient.put(`/v1/ai-key/${id}`, { reset: true });

export const readModel = (m: Json): KeyModelEntry => ({
  id: optId(m.id),
  code: text(m.code),
  category: optText(m.category) ?? null,
  provider_id: optId(m.provider_id) ?? null,
  provider_name: text(m.provider_name),
  provider_format: text(m.provider_format),
  format: text(m.format),
  path: m.path,
});

export const keyModels = async (id: number) =>
  readList(
    'ai-key models',
    normalizeList(await PlatformApiClient.get(`/v1/ai-key/${id}/models`)),
    readModel,
  );

// The key's secret; an answer that is not text counts as none.
export async function keySecret(id: number): Promise<string> {
  const secret = await invoke('ai_key_secret', { id });
  return typeof secret === 'string' ? secret : '';
}

// The request playground's rules: model choice, default paths and bodies, headers, the streamed
// and plain answers, and the command line offered for copying.
import { gatewayUrl, withFilters } from './gatewayUrl';

export interface KeyModelEntry {
  id?: number;
  code?: string;
  category?: string | null;
  provider_id?: number | null;
  provider_name?: string;
  provider_format?: string;
  format?: string;
  path?: unknown;
}

export interface ProviderGroup {
  providerId: number;
  providerName: string;
  providerFormat: string;
  models: KeyModelEntry[];
}

export interface HeaderRow {
  id: number;
  key: string;
  value: string;
}

export const modelKey = (m: KeyModelEntry) => `${m.provider_id || 0}_${m.id || 0}_${m.code ?? ''}`;

const nonEmptyText = (v: unknown): v is string => typeof v === 'string' && v !== '';

function distinct(values: unknown[]): string[] {
  return [...new Set(values.filter(nonEmptyText))];
}

export function categoryList(models: KeyModelEntry[], abilities: unknown): string[] {
  if (models.length > 0) return distinct(models.map((m) => m.category));
  return Array.isArray(abilities) ? distinct(abilities) : [];
}

export function groupModels(models: KeyModelEntry[], category: string): ProviderGroup[] {
  if (category === '') return [];
  const groups = new Map<number, ProviderGroup>();
  for (const m of models) {
    if (nonEmptyText(m.category) && m.category !== category) continue;
    const providerId = m.provider_id || 0;
    let g = groups.get(providerId);
    if (!g) {
      g = {
        providerId,
        providerName: m.provider_name ?? '',
        providerFormat: m.provider_format || m.format || '',
        models: [],
      };
      groups.set(providerId, g);
    }
    g.models.push(m);
  }
  return [...groups.values()];
}

// A picker shows at most this many entries; a filter text reaches the others.
export const PICKER_LIMIT = 200;

const matches = (filter: string) => {
  const wanted = filter.trim().toLowerCase();
  return (text: string) => wanted === '' || text.toLowerCase().includes(wanted);
};

// The categories a picker shows: the first PICKER_LIMIT whose name or label holds the filter
// text, and the chosen one wherever it is, so the picker keeps showing its value.
export function shownCategories(
  categories: string[],
  filter: string,
  chosen: string,
  label: (category: string) => string = (c) => c,
): string[] {
  const match = matches(filter);
  let left = PICKER_LIMIT;
  return categories.filter((c) => {
    const hit = left > 0 && (match(c) || match(label(c)));
    if (hit) left--;
    return hit || c === chosen;
  });
}

// The same for models, by code, group by group.
export function shownGroups(
  groups: ProviderGroup[],
  filter: string,
  chosen: KeyModelEntry | null,
): ProviderGroup[] {
  const match = matches(filter);
  let left = PICKER_LIMIT;
  const out: ProviderGroup[] = [];
  for (const g of groups) {
    let models: KeyModelEntry[] | null = null;
    for (const m of g.models) {
      const hit = left > 0 && match(m.code ?? '');
      if (hit) left--;
      if (hit || m === chosen) (models ??= []).push(m);
    }
    if (models) out.push({ ...g, models });
  }
  return out;
}

// The model's `path`: an object of request path -> format, JSON text of one, or a list of formats.
function pathEntries(path: unknown): { paths: [string, unknown][]; list: unknown[] } {
  let value = path;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      value = null;
    }
  }
  if (Array.isArray(value)) return { paths: [], list: value };
  if (value && typeof value === 'object') return { paths: Object.entries(value), list: [] };
  return { paths: [], list: [] };
}

export function currentFormat(model: KeyModelEntry | null | undefined): string {
  if (!model) return 'openai';
  const { paths, list } = pathEntries(model.path);
  const values = paths.length ? paths.map(([, v]) => v) : list;
  for (const v of values) if (typeof v === 'string' && v.trim() !== '') return v.trim();
  return model.format || model.provider_format || 'openai';
}

export function formatPath(model: KeyModelEntry | null | undefined, format: string): string {
  if (!model) return '';
  const hit = pathEntries(model.path).paths.find(([, v]) => v === format);
  return hit ? hit[0] : '';
}

const CATEGORY_PATHS: Record<string, string> = {
  image: '/v1/images/generations',
  audio: '/v1/audio/transcriptions',
  tts: '/v1/audio/speech',
  video: '/v1/videos/generations',
  embedding: '/v1/embeddings',
};

export function defaultPath(fmtPath: string, category: string): string {
  if (fmtPath !== '') return fmtPath.startsWith('/') ? fmtPath : `/${fmtPath}`;
  return CATEGORY_PATHS[category] ?? '/v1/chat/completions';
}

export interface BaseUrlInput {
  proxyAddr: unknown;
  addFilters: boolean;
  providerId?: number | null;
  category: string;
  format: string;
}

export const baseUrl = ({ proxyAddr, addFilters, providerId, category, format }: BaseUrlInput) =>
  addFilters
    ? withFilters(gatewayUrl(proxyAddr), { providerId, category, format })
    : gatewayUrl(proxyAddr);

export function requestUrl(base: string, path: string): string {
  const p = path.trim();
  return base + (p.startsWith('/') ? p : `/${p}`);
}

export type DefaultTexts = Record<'message' | 'image' | 'tts' | 'video' | 'embedding', string>;

export function defaultBody(
  category: string,
  model: string,
  texts: DefaultTexts,
): Record<string, unknown> {
  const messages = [{ role: 'user', content: texts.message }];
  switch (category) {
    case 'chat':
      return {
        model,
        messages,
        thinking: { type: 'disabled' },
        reasoning_effort: 'low',
        stream: false,
      };
    case 'image':
      return { model, prompt: texts.image, n: 1, size: '1024x1024' };
    case 'audio':
      return { model, file: 'file-xxx' };
    case 'tts':
      return { model, input: texts.tts, voice: 'alloy' };
    case 'video':
      return { model, prompt: texts.video };
    case 'embedding':
      return { model, input: texts.embedding };
    default:
      return { model, messages };
  }
}

export const pretty = (value: unknown) => JSON.stringify(value, null, 2);

// After a model change: the edited body's `model` member follows when the body is a JSON object.
export function setBodyModel(body: string, code: string | undefined): string {
  if (!code) return body;
  try {
    const value = JSON.parse(body);
    if (!value || typeof value !== 'object' || Array.isArray(value)) return body;
    return pretty({ ...value, model: code });
  } catch {
    return body;
  }
}

// Fixed headers first; a custom row spelled like an earlier header replaces its value in place.
export function requestHeaders(credential: string, rows: HeaderRow[]): [string, string][] {
  const out: [string, string][] = [
    ['Authorization', `Bearer ${credential}`],
    ['Content-Type', 'application/json'],
  ];
  for (const row of rows) {
    const key = row.key.trim();
    if (key === '') continue;
    const at = out.findIndex(([k]) => k === key);
    if (at >= 0) out[at] = [key, row.value];
    else out.push([key, row.value]);
  }
  return out;
}

const present = (v: unknown) => v !== undefined && v !== null;

// The text one event payload contributes: a text (maybe empty), or null for "show it raw".
export function extractSseText(payload: string): string | null {
  try {
    const data = JSON.parse(payload);
    const choice = Array.isArray(data?.choices) ? data.choices[0] : undefined;
    const chatDelta = choice?.delta;
    if (chatDelta && typeof chatDelta === 'object') {
      const reasoning = nonEmptyText(chatDelta.reasoning_content)
        ? chatDelta.reasoning_content
        : '';
      const content = nonEmptyText(chatDelta.content) ? chatDelta.content : '';
      return reasoning + content;
    }
    const delta = data?.delta;
    if (data?.type === 'content_block_delta') return present(delta?.text) ? String(delta.text) : '';
    if (data?.type === 'message_start' || data?.type === 'message_delta') return '';
    if (present(delta?.text)) return String(delta.text);
    if (present(delta?.reasoning)) return String(delta.reasoning);
    if (present(data?.content_block?.text)) return String(data.content_block.text);
    return null;
  } catch {
    return null;
  }
}

// Collects a streamed answer: bytes in, complete events parsed, the shown text grows.
export class SseCollector {
  private decoder = new TextDecoder();
  private buffer = '';
  text = '';

  push(bytes: Uint8Array) {
    this.buffer += this.decoder.decode(bytes, { stream: true });
    const events = this.buffer.split('\n\n');
    this.buffer = events.pop() ?? '';
    for (const event of events) this.handle(event);
  }

  private handle(event: string) {
    const line = event.split('\n').find((l) => l.startsWith('data:'));
    if (line === undefined) return;
    const payload = line.slice(5).trim();
    if (payload === '' || payload === '[DONE]') return;
    const text = extractSseText(payload);
    this.text += text ?? `${payload}\n\n`;
  }
}

// Refreshes at the first chunk, then at most every `interval` ms; the end always refreshes.
export function throttle(interval: number, now: () => number = () => Date.now()) {
  let last: number | null = null;
  return (force = false) => {
    const t = now();
    if (force || last === null || t - last >= interval) {
      last = t;
      return true;
    }
    return false;
  };
}

const truthy = (v: unknown) => v !== undefined && v !== null && v !== false && v !== 0 && v !== '';

export function plainResultText(raw: string): string {
  if (raw === '') return raw;
  try {
    const value = JSON.parse(raw);
    const body =
      value && typeof value === 'object' && !Array.isArray(value)
        ? (value as { body?: unknown }).body
        : undefined;
    return pretty(truthy(body) ? body : value);
  } catch {
    return raw;
  }
}

// ---- the command line, quoted for a POSIX shell ----

// Inside single quotes nothing is special but the quote itself.
export const singleQuoted = (text: string) => `'${text.replace(/'/g, `'\\''`)}'`;
// Inside double quotes, \ " $ and ` keep a meaning; escaping them leaves the text literal.
export const doubleQuoted = (text: string) => `"${text.replace(/[\\"$`]/g, (c) => `\\${c}`)}"`;
export const shellUrl = (url: string) =>
  /^[A-Za-z0-9\-._~:/%]+$/.test(url) ? url : singleQuoted(url);

export function curlCommand(
  url: string,
  credential: string,
  rows: HeaderRow[],
  body: string,
): string {
  const lines = [
    `curl ${shellUrl(url)}`,
    `  -H ${doubleQuoted(`Authorization: Bearer ${credential}`)}`,
    `  -H ${doubleQuoted('Content-Type: application/json')}`,
  ];
  for (const row of rows) {
    const key = row.key.trim();
    if (key !== '') lines.push(`  -H ${doubleQuoted(`${key}: ${row.value}`)}`);
  }
  lines.push(`  -d ${singleQuoted(body)}`);
  return lines.join(' \\\n');
}

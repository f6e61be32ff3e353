// Rules of the authorised agents page: merging grants with the agent list, ratings, the set-up
// templates and the agent's start address.
import { WEBSITE_BASE } from './config';

export type Json = Record<string, unknown>;

export interface SetupRecord {
  type?: string;
  scripts?: { os: string; command: string }[];
  manual_steps?: string[];
  docs_url?: string;
}

export interface AgentRecord extends Json {
  id?: unknown;
  name?: string;
  logo_url?: string;
  version?: string;
  rating?: number;
  rating_count?: number;
  meta?: unknown;
  my_rating?: number;
  integration_type?: number;
  redirect_uris?: unknown;
  homepage_url?: string;
  doc_url?: string;
  setup?: SetupRecord;
}

export interface GrantKey extends Json {
  id?: number;
  access_key?: string;
  name?: string;
}

export interface GrantItem extends Json {
  agentId: unknown;
  agent: AgentRecord;
  ai_key: GrantKey;
  rating?: number;
  id: unknown;
  status: unknown;
  integration_type: number;
}

const present = (v: unknown) => v !== undefined && v !== null;
const record = (v: unknown): Json =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {};
const first = (...values: unknown[]) => values.find(present);
const asNumber = (v: unknown) => {
  if (!present(v)) return undefined;
  const n = Number(v);
  return Number.isFinite(n) ? n : undefined;
};
const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);

// Ids from the platform may be numbers or texts; 7 and "7" are the same agent.
export const sameId = (a: unknown, b: unknown) =>
  present(a) && present(b) && String(a) === String(b);

export function mergeGrant(grant: Json, agents: AgentRecord[]): GrantItem {
  const own = record(grant.agent) as AgentRecord;
  const agentId = first(grant.agent_id, own.id);
  const known = present(agentId) ? agents.find((a) => sameId(a?.id, agentId)) : undefined;
  const base = record(known) as AgentRecord;
  const agent: AgentRecord = {
    ...base,
    ...own,
    id: first(agentId, own.id, base.id),
    name:
      text(own.name) ?? text(base.name) ?? (present(agentId) ? `App #${String(agentId)}` : 'Agent'),
    rating: first(own.rating, base.rating) as number | undefined,
    rating_count: first(own.rating_count, base.rating_count) as number | undefined,
    meta: first(own.meta, base.meta),
  };
  const key = (
    present(grant.ai_key) ? record(grant.ai_key) : { id: grant.ai_key_id, access_key: '' }
  ) as GrantKey;
  const fromKey = (field: string) => (present(key[field]) ? key[field] : grant[field]);
  return {
    ...grant,
    agentId,
    agent,
    ai_key: key,
    rating: asNumber(first(grant.rating, grant.my_rating, agent.my_rating)),
    id: first(grant.id, `grant_${String(first(grant.ai_key_id, agentId))}`),
    created_at: first(grant.created_at, key.created_at),
    last_used_at: first(key.last_used_at, grant.last_used_at),
    month_used: fromKey('month_used'),
    total_used: fromKey('total_used'),
    maximum: fromKey('maximum'),
    status: first(grant.status, key.status, 2),
    integration_type: Number(grant.integration_type) || Number(agent.integration_type) || 1,
  };
}

// A rating given on one card holds for every grant of that agent.
export const applyRating = (grants: Json[], agentId: unknown, rating: number) =>
  grants.map((g) =>
    sameId(g.agent_id, agentId) || sameId(record(g.agent).id, agentId) ? { ...g, rating } : g,
  );

function parseRecord(v: unknown): Json {
  if (typeof v === 'string') {
    try {
      return record(JSON.parse(v));
    } catch {
      return {};
    }
  }
  return record(v);
}

export function agentRatingSummary(agent: AgentRecord | null | undefined) {
  if (!agent) return { rating: 0, ratingFormatted: '0.0', ratingCount: 0 };
  const meta = parseRecord(agent.meta);
  const num = (v: unknown) => asNumber(v) ?? 0;
  const n = num(meta.rating_count);
  const r = num(agent.rating_count);
  const a = num(meta.rating);
  const o = num(agent.rating);
  const count = r + n;
  const rating = count > 0 ? (o * r + a * n) / count : o > 0 ? o : a;
  return { rating, ratingFormatted: rating > 0 ? rating.toFixed(1) : '0.0', ratingCount: count };
}

export interface TemplateValues {
  gateUrl?: string;
  providerId?: string;
  accessKey?: string;
  accessSecret?: string;
}

export function fillSetupTemplate(template: string | null | undefined, v: TemplateValues): string {
  if (!template) return '';
  return template
    .split('{gate_url}')
    .join(v.gateUrl ?? '')
    .split('{provider_id}')
    .join(v.providerId ?? '')
    .split('{access_key}')
    .join(v.accessKey ?? '')
    .split('{access_secret}')
    .join(v.accessSecret ?? '');
}

// Shown in place of a secret until revealed; what is copied always holds the real one. Only a
// long secret keeps its ends visible, so a short one gives away neither its text nor its length.
export const maskSecret = (secret: string) =>
  secret === ''
    ? ''
    : secret.length >= 16
      ? `${secret.slice(0, 3)}${'•'.repeat(8)}${secret.slice(-4)}`
      : '•'.repeat(8);

export function withQueryParams(
  address: string,
  params: Record<string, string | null | undefined>,
): string {
  if (address === '') return '';
  try {
    const url = new URL(address, WEBSITE_BASE);
    for (const [name, value] of Object.entries(params))
      if (value !== undefined && value !== null && value !== '') url.searchParams.set(name, value);
    return url.toString();
  } catch {
    return address;
  }
}

export const nameInitials = (name: string) =>
  name
    .split(' ')
    .slice(0, 2)
    .map((w) => [...w][0] ?? '')
    .join('')
    .toUpperCase();

function redirectCandidates(uris: unknown): unknown[] {
  if (Array.isArray(uris)) return uris;
  if (typeof uris === 'string' && uris.trim() !== '') {
    try {
      const list = JSON.parse(uris);
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  }
  return [];
}

// The address an oauth agent starts at: a non-callback redirect address, else the first one, else
// its homepage; empty when it has none.
export function agentAddress(agent: AgentRecord): string {
  const candidates = redirectCandidates(agent.redirect_uris);
  const chosen =
    candidates.find(
      (c) => typeof c === 'string' && !c.includes('/callback') && !c.includes('/sign/callback'),
    ) ?? candidates[0];
  if (present(chosen) && String(chosen) !== '') return String(chosen);
  return typeof agent.homepage_url === 'string' && agent.homepage_url.trim() !== ''
    ? agent.homepage_url
    : '';
}

export interface SetupChoices {
  providers: { id: number; name: string }[];
  categories: string[];
}

export function setupChoices(
  models: { provider_id?: unknown; provider_name?: unknown; category?: unknown }[],
): SetupChoices {
  const providers: { id: number; name: string }[] = [];
  const categories: string[] = [];
  for (const m of models) {
    if (present(m.provider_id) && !providers.some((p) => p.id === Number(m.provider_id))) {
      const id = Number(m.provider_id);
      providers.push({ id, name: text(m.provider_name) ?? `#${id}` });
    }
    if (typeof m.category === 'string' && m.category !== '' && !categories.includes(m.category))
      categories.push(m.category);
  }
  return { providers, categories };
}

// Grants of agents to the account's keys, the agents the program knows, and ratings.
import { invoke } from '../../bridge/bridge.js';
import { grantsListPath, type GrantTab } from '../lib/access';
import type { AgentRecord, SetupRecord } from '../lib/agents';
import { readPage } from './keys';
import { PlatformApiClient } from './platform';
import {
  isRecord,
  optAmount,
  optId,
  optKey,
  optNum,
  optText,
  readList,
  record,
  text,
  type Json,
} from './shape';

function readSetup(v: unknown, name: string): SetupRecord | undefined {
  if (!isRecord(v)) return undefined;
  const steps = Array.isArray(v.manual_steps) ? v.manual_steps : [];
  const textSteps = steps.filter((s): s is string => typeof s === 'string');
  if (textSteps.length < steps.length)
    console.warn(
      `${name} manual_steps: ${steps.length - textSteps.length} item(s) that are not text dropped`,
    );
  return {
    type: text(v.type),
    scripts: readList(`${name} scripts`, v.scripts, (s) => ({
      os: text(s.os),
      command: text(s.command),
    })),
    manual_steps: textSteps,
    docs_url: optText(v.docs_url),
  };
}

// A version is shown only when it is text or a positive number.
const version = (v: unknown) =>
  typeof v === 'string' ? v : typeof v === 'number' && v > 0 ? String(v) : undefined;

export function readAgent(a: Json, name = 'agent'): AgentRecord {
  const meta = a.meta;
  return {
    id: optKey(a.id),
    name: optText(a.name),
    logo_url: optText(a.logo_url),
    version: version(a.version),
    rating: optNum(a.rating),
    rating_count: optNum(a.rating_count),
    meta: typeof meta === 'string' || isRecord(meta) ? meta : undefined,
    my_rating: optNum(a.my_rating),
    integration_type: optNum(a.integration_type),
    redirect_uris:
      Array.isArray(a.redirect_uris) || typeof a.redirect_uris === 'string'
        ? a.redirect_uris
        : undefined,
    homepage_url: optText(a.homepage_url),
    doc_url: optText(a.doc_url),
    setup: readSetup(a.setup, `${name} setup`),
  };
}

const readGrantKey = (k: Json): Json => ({
  id: optId(k.id),
  access_key: text(k.access_key),
  name: text(k.name),
  status: optNum(k.status),
  created_at: optNum(k.created_at),
  last_used_at: optNum(k.last_used_at),
  month_used: optAmount(k.month_used),
  total_used: optAmount(k.total_used),
  maximum: optAmount(k.maximum),
});

// Only the fields the page reads, each of its type; absent ones stay absent for the merge.
export function readGrant(g: Json): Json {
  const out: Json = {
    id: optKey(g.id),
    agent_id: optKey(g.agent_id),
    agent: isRecord(g.agent) ? readAgent(g.agent, 'grant agent') : undefined,
    ai_key: isRecord(g.ai_key) ? readGrantKey(g.ai_key) : undefined,
    ai_key_id: optId(g.ai_key_id),
    rating: optNum(g.rating),
    my_rating: optNum(g.my_rating),
    created_at: optNum(g.created_at),
    last_used_at: optNum(g.last_used_at),
    month_used: optAmount(g.month_used),
    total_used: optAmount(g.total_used),
    maximum: optAmount(g.maximum),
    status: optNum(g.status),
    integration_type: optNum(g.integration_type),
  };
  for (const k of Object.keys(out)) if (out[k] === undefined) delete out[k];
  return out;
}

export const listGrants = async (page: number, tab: GrantTab, search: string) =>
  readPage('grant list', await PlatformApiClient.get(grantsListPath(page, tab, search)), readGrant);

export async function fetchAgents(): Promise<AgentRecord[]> {
  const reply = record(await invoke('fetch_agents'));
  return readList('fetch_agents agents', reply.agents, (a) => readAgent(a));
}

export async function rateAgent(agentId: unknown, rating: number): Promise<unknown> {
  const reply = await PlatformApiClient.post('/v1/grant/rate', {
    agent_id: String(agentId),
    rating,
  });
  return isRecord(reply) ? reply.grant : undefined;
}

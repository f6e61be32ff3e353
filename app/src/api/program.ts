// The program's own commands (status, settings, session, server control), each answer read
// through the shape readers before a component sees it.
import { invoke } from '../../bridge/bridge.js';
import { bool, isRecord, optAmount, optKey, optNum, optText, record, text, texts } from './shape';

export interface AccountInfo {
  id: number | string;
  avatar?: string;
  name?: string;
}
export interface Balance {
  amount?: string | number;
}

export interface StatusRecord {
  running: boolean;
  proxy_addr: string;
  request_count: number;
  self_fee?: string | number;
  partner_fee?: string | number;
  started_at: number | null;
  key_count: number;
  engine_count: number;
  provider_count: number;
  model_count: number;
  balance?: Balance;
}

export interface ConfigRecord {
  proxy_addr?: string;
  refresh_interval_secs?: number;
  sync_max_sec?: number;
  log_level?: string;
}

export interface Session {
  token: string | null;
  account: AccountInfo | null;
  balance: Balance | null;
}

export const readBalance = (v: unknown): Balance | undefined =>
  isRecord(v) ? { amount: optAmount(v.amount) } : undefined;

export function readAccount(v: unknown): AccountInfo | null {
  if (!isRecord(v)) return null;
  return { id: optKey(v.id) ?? '', avatar: optText(v.avatar), name: optText(v.name) };
}

export function readStatus(v: unknown): StatusRecord {
  const s = record(v);
  return {
    running: bool(s.running),
    proxy_addr: text(s.proxy_addr),
    request_count: optNum(s.request_count) ?? 0,
    self_fee: optAmount(s.self_fee),
    partner_fee: optAmount(s.partner_fee),
    started_at: optNum(s.started_at) ?? null,
    key_count: optNum(s.key_count) ?? 0,
    engine_count: optNum(s.engine_count) ?? 0,
    provider_count: optNum(s.provider_count) ?? 0,
    model_count: optNum(s.model_count) ?? 0,
    balance: readBalance(s.balance),
  };
}

export const getStatus = async () => readStatus(await invoke('get_status'));

export async function getConfig(): Promise<ConfigRecord> {
  const c = record(await invoke('get_config'));
  return {
    proxy_addr: optText(c.proxy_addr),
    refresh_interval_secs: optNum(c.refresh_interval_secs),
    sync_max_sec: optNum(c.sync_max_sec),
    log_level: optText(c.log_level),
  };
}

export const getNetworkIps = async () => texts(await invoke('get_network_ips'));

export const updateSettings = (args: Record<string, unknown>) =>
  invoke('update_settings', { args });

export const startServer = () => invoke('start_server');
export const stopServer = () => invoke('stop_server');
export const resetStats = () => invoke('reset_stats');
export const refreshServer = () => invoke('refresh_server');
export const syncFee = () => invoke('sync_fee');
export const exitApp = () => invoke('exit_app');
export const updateTrayMenu = (lang: string) => invoke('update_tray_menu', { lang });

// None for an empty answer; the three session properties otherwise.
export async function restoreSession(): Promise<Session | null> {
  const reply = await invoke('restore_session');
  if (!isRecord(reply)) return null;
  return {
    token: optText(reply.token) ?? null,
    account: readAccount(reply.account),
    balance: readBalance(reply.balance) ?? null,
  };
}

export async function signIn(args: Record<string, unknown>) {
  const reply = record(await invoke('sign_in', args));
  return { token: optText(reply.token) ?? null, account: readAccount(reply.account) };
}

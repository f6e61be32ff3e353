// Rules of the access keys and grants pages: list paths, totals, the pager and the usage bars.

export const PAGE_SIZE = 10;

export type KeyFilter = 'all' | 'active' | 'revoked';
export type GrantTab = 'all' | 'extra' | 'oauth' | 'install';

const KEY_STATUS: Record<KeyFilter, string> = {
  all: '',
  active: '&status=2',
  revoked: '&status=3',
};
const GRANT_TYPE: Record<GrantTab, string> = {
  all: '',
  extra: '&integration_type=2',
  oauth: '&integration_type=1',
  install: '&integration_type=3',
};

const searchPart = (search: string) => {
  const text = search.trim();
  return text === '' ? '' : `&search=${encodeURIComponent(text)}`;
};

export const keysListPath = (page: number, filter: KeyFilter, search: string) =>
  `/v1/ai-key?kind=0&page=${page}&page_size=${PAGE_SIZE}${KEY_STATUS[filter]}${searchPart(search)}`;

export const grantsListPath = (page: number, tab: GrantTab, search: string) =>
  `/v1/grant?expand=agent&page=${page}&page_size=${PAGE_SIZE}${GRANT_TYPE[tab]}${searchPart(search)}`;

const present = (v: unknown) => v !== undefined && v !== null;
const record = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

// The first total the answer carries, else the number of items received. A total that is no
// count (negative, fractional, or past the integers a double holds exactly) reads as 0, like one
// that is no number at all.
export function listTotal(reply: unknown, received: number): number {
  const r = record(reply);
  const meta = record(r.meta);
  const alt = record(r._meta);
  const found = [meta.total_count, meta.total, alt.total_count].find(present);
  const n = Number(found ?? received);
  return Number.isSafeInteger(n) && n > 0 ? n : 0;
}

export const pageCount = (total: number, pageSize = PAGE_SIZE) =>
  total <= 0 ? 1 : Math.max(1, Math.ceil(total / pageSize));

// Page numbers with '…' where neighbours are more than one apart: the first, the last, and the
// current page with its neighbours, so the pager's size never depends on the number of pages.
export function pageItems(page: number, pages: number): (number | '…')[] {
  const numbers = [1, page - 1, page, page + 1, pages]
    .filter((n, i, all) => n >= 1 && n <= pages && all.indexOf(n) === i)
    .sort((a, b) => a - b);
  const out: (number | '…')[] = [];
  numbers.forEach((n, i) => {
    if (i > 0 && n - numbers[i - 1] > 1) out.push('…');
    out.push(n);
  });
  return out;
}

export const readNumber = (v: unknown) => {
  const n = typeof v === 'number' ? v : Number.parseFloat(String(v ?? ''));
  return Number.isFinite(n) ? n : 0;
};

export type BarColor = 'success' | 'warning' | 'danger';
export interface Usage {
  used: number;
  limit: number;
  percent: number;
  color: BarColor;
}

const roundHalfUp = (v: number) => Math.floor(v + 0.5);

// A key without a limit divides by 1 (so its bar shows usage, not share) and warns rather than alarms.
export function keyUsage(monthUsed: unknown, maximum: unknown): Usage {
  const used = readNumber(monthUsed);
  const limit = readNumber(maximum);
  const percent =
    used > 0 ? Math.min(100, roundHalfUp((used / (limit === 0 ? 1 : limit)) * 100)) : 0;
  const color: BarColor = percent < 85 ? 'success' : limit === 0 ? 'warning' : 'danger';
  return { used, limit, percent, color };
}

// A grant's bar only measures against a limit.
export function grantUsage(monthUsed: unknown, maximum: unknown): Usage {
  const used = readNumber(monthUsed);
  const limit = readNumber(maximum);
  const percent = used > 0 && limit > 0 ? Math.min(100, roundHalfUp((used / limit) * 100)) : 0;
  return { used, limit, percent, color: percent >= 85 ? 'danger' : 'success' };
}

// A key's name made safe as part of a file name.
export const csvSafeName = (name: unknown, id: unknown) => {
  const text = typeof name === 'string' && name !== '' ? name : String(id ?? '');
  return text.replace(/[\\/:*?"<>|]/g, '_');
};

// A platform time in the local format; "—" when it is no valid time.
export function localTime(secs: unknown): string {
  const d = new Date(Number(secs) * 1000);
  return Number.isNaN(d.getTime()) ? '\u2014' : d.toLocaleString();
}

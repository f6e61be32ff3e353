// The six-month list and the day rows of the usage charts.
import { feeText, formatAmount } from './decimal';

export interface MonthEntry {
  key: string;
  year: number;
  month: number; // 1..12
  label: string; // YYYY-MM
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function monthList(now: Date = new Date(), count = 6): MonthEntry[] {
  const out: MonthEntry[] = [];
  for (let i = 0; i < count; i++) {
    const d = new Date(now.getFullYear(), now.getMonth() - i, 1);
    out.push({
      key: String(i),
      year: d.getFullYear(),
      month: d.getMonth() + 1,
      label: `${d.getFullYear()}-${pad2(d.getMonth() + 1)}`,
    });
  }
  return out;
}

export const daysInMonth = (year: number, month: number) => new Date(year, month, 0).getDate();

export const FEE_KEYS = [
  'fee_gate',
  'fee_unify_order',
  'fee_unify_model',
  'fee_self_model',
] as const;
export type FeeKey = (typeof FEE_KEYS)[number];

export const FEE_COLORS: Record<FeeKey, string> = {
  fee_gate: '#1b9ff1',
  fee_unify_order: '#F7BA1E',
  fee_unify_model: '#00B42A',
  fee_self_model: '#a1b6d6',
};

export interface DayRow {
  label: string;
  day: number;
  values: Record<FeeKey, number>;
  texts: Record<FeeKey, string>;
}

export interface DailyEntry {
  created_at?: unknown;
  [fee: string]: unknown;
}

export function buildDayRows(entries: DailyEntry[], year: number, month: number): DayRow[] {
  const byDay = new Map<number, DailyEntry>();
  for (const e of entries) {
    const at = Number(e?.created_at);
    if (!Number.isFinite(at)) continue;
    const day = Math.trunc(at) % 100;
    if (!byDay.has(day)) byDay.set(day, e); // the first entry of a day counts
  }
  const rows: DayRow[] = [];
  for (let day = 1; day <= daysInMonth(year, month); day++) {
    const e = byDay.get(day);
    const values = {} as Record<FeeKey, number>;
    const texts = {} as Record<FeeKey, string>;
    for (const k of FEE_KEYS) {
      const text = feeText(e?.[k]);
      const v = Number.parseFloat(text);
      values[k] = Number.isFinite(v) ? v : 0;
      texts[k] = formatAmount(text);
    }
    rows.push({ label: String(day), day, values, texts });
  }
  return rows;
}

export const dayLabel = (m: { year: number; month: number }, day: number) =>
  `${m.year}-${pad2(m.month)}-${pad2(day)}`;
export const csvFileName = (prefix: string, m: { year: number; month: number }) =>
  `${prefix}${m.year}${pad2(m.month)}.csv`;

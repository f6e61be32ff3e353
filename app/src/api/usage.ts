// Daily fees of the account and of one key, for the usage charts.
import type { DailyEntry } from '../lib/months';
import { normalizeList, PlatformApiClient } from './platform';
import { optAmount, optNum, readList, type Json } from './shape';

const readEntry = (e: Json): DailyEntry => ({
  created_at: optNum(e.created_at),
  fee_gate: optAmount(e.fee_gate),
  fee_unify_order: optAmount(e.fee_unify_order),
  fee_unify_model: optAmount(e.fee_unify_model),
  fee_self_model: optAmount(e.fee_self_model),
});

export const accountUsage = async (year: number, month: number) =>
  readList(
    'usage total',
    normalizeList(await PlatformApiClient.get(`/v1/usage/total?year=${year}&month=${month}`)),
    readEntry,
  );

export const keyUsage = async (id: number, year: number, month: number) =>
  readList(
    'usage key',
    normalizeList(
      await PlatformApiClient.get(`/v1/usage/key?ai_key_id=${id}&year=${year}&month=${month}`),
    ),
    readEntry,
  );

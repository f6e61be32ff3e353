import { expect, test } from 'vitest';
import { TAB_SERIES } from './AccountUsageChart';
import { balanceText, startedAtText } from './DashboardPage';

test.each([
  [{ balance: { amount: '3.500' } }, { amount: '1' }, '3.5 t'],
  [{}, { amount: '12.50' }, '12.5 t'],
  [null, { amount: 7 }, '7 t'],
  [{}, null, '\u2014'],
  [{ balance: { amount: '' } }, null, '\u2014'],
])('balance of status %j and global %j', (status, global, want) => {
  expect(balanceText(status, global)).toBe(want);
});

test('counting start', () => {
  expect(startedAtText(1797000000)).toBe(new Date(1797000000 * 1000).toLocaleString());
  expect(startedAtText('soon')).toBe('\u2014');
});

test('tabs choose their series, stacked from the bottom', () => {
  expect(TAB_SERIES).toEqual({
    movra: ['fee_gate', 'fee_unify_order', 'fee_unify_model'],
    self: ['fee_self_model'],
  });
});

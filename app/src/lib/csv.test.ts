import { expect, test } from 'vitest';
import { buildCsv } from './csv';

const columns = [
  { key: 'date', label: 'Date' },
  { key: 'fee', label: 'Fee "x"' },
];

test('every cell is quoted, quotes doubled, missing fields empty, LF between lines', () => {
  expect(buildCsv(columns, [{ date: '2026-01-02', fee: 1.5 }, { date: 'a"b' }])).toBe(
    '"Date","Fee ""x"""\n"2026-01-02","1.5"\n"a""b",""',
  );
  expect(buildCsv(columns, [])).toBe('"Date","Fee ""x"""');
});

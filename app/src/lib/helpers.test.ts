import { describe, expect, test } from 'vitest';
import { initials, parseAvatar } from './avatar';
import {
  footerAddress,
  ipChoices,
  refreshHours,
  reportMinutes,
  splitProxyAddr,
  syncArgs,
  validPort,
} from './gateway';
import { latestOnly } from './latest';
import { buildDayRows, csvFileName, daysInMonth, monthList } from './months';
import { signInArgs, signInSchema } from './signIn';
import { clipText } from './text';

describe('avatar', () => {
  test.each([
    ['😀#ff00aa', { kind: 'emoji', emoji: '😀', color: '#ff00aa' }],
    ['ab#c#00FF00', { kind: 'emoji', emoji: 'ab#c', color: '#00FF00' }],
    ['😀#ff00a', { kind: 'none' }],
    ['#ff00aa', { kind: 'none' }],
    ['HTTPS://img.example/a.png', { kind: 'image', src: 'HTTPS://img.example/a.png' }],
    ['http://x/a', { kind: 'image', src: 'http://x/a' }],
    ['javascript:alert(1)', { kind: 'none' }],
    ['data:image/png;base64,AA', { kind: 'none' }],
    ['', { kind: 'none' }],
    [undefined, { kind: 'none' }],
  ])('parseAvatar(%j)', (text, want) => {
    expect(parseAvatar(text)).toEqual(want);
  });

  test.each([
    [{ name: 'Ada', id: 1 }, 'Ad'],
    [{ name: '', id: 42 }, '42'],
    [{ id: 7 }, '7'],
    [{ name: '' }, '?'],
    [null, '?'],
  ])('initials(%j) = %s', (account, want) => {
    expect(initials(account)).toBe(want);
  });
});

describe('months', () => {
  test('January lists the current month, then December back to August', () => {
    expect(monthList(new Date(2027, 0, 15)).map((m) => m.label)).toEqual([
      '2027-01',
      '2026-12',
      '2026-11',
      '2026-10',
      '2026-09',
      '2026-08',
    ]);
    expect(monthList(new Date(2027, 0, 15))[1]).toEqual({
      key: '1',
      year: 2026,
      month: 12,
      label: '2026-12',
    });
  });

  test.each([
    [2024, 2, 29],
    [2026, 2, 28],
    [2000, 2, 29],
    [2100, 2, 28],
    [2026, 4, 30],
    [2026, 12, 31],
  ])('%d-%d has %d days', (y, m, n) => {
    expect(daysInMonth(y, m)).toBe(n);
    expect(buildDayRows([], y, m)).toHaveLength(n);
  });

  test('day rows: first entry of a day, number fees as text, unreadable fees as zero', () => {
    const rows = buildDayRows(
      [
        { created_at: 20260203, fee_gate: '1.500', fee_self_model: 1e-7 },
        { created_at: 20260203, fee_gate: '9' },
        { created_at: 20260205, fee_gate: 'garbage', fee_unify_order: null },
        { created_at: 'x' },
      ],
      2026,
      2,
    );
    expect(rows[2].texts).toEqual({
      fee_gate: '1.5',
      fee_unify_order: '0',
      fee_unify_model: '0',
      fee_self_model: '0.0000001',
    });
    expect(rows[2].values.fee_gate).toBe(1.5);
    expect(rows[4].values.fee_gate).toBe(0);
    expect(rows[4].texts.fee_gate).toBe('garbage');
    expect(rows[0].label).toBe('1');
  });

  test('file name', () => {
    expect(csvFileName('usage_', { year: 2026, month: 12 })).toBe('usage_202612.csv');
    expect(csvFileName('usage_', { year: 2026, month: 3 })).toBe('usage_202603.csv');
  });
});

describe('gateway helpers', () => {
  test.each([
    ['0.0.0.0:8400', { ip: '0.0.0.0', port: 8400 }],
    ['127.0.0.1:8309', { ip: '127.0.0.1', port: 8309 }],
    ['::1:8309', { ip: '::1', port: 8309 }],
    ['host:0', { ip: 'host', port: 0 }],
    ['127.0.0.1', null],
    [':8309', null],
    ['', null],
    [undefined, null],
  ])('splitProxyAddr(%j)', (addr, want) => {
    expect(splitProxyAddr(addr)).toEqual(want);
  });

  test('footer address', () => {
    expect(footerAddress('0.0.0.0:8309')).toBe('http://0.0.0.0:8309');
    expect(footerAddress('')).toBe('\u2014');
  });

  test.each([
    [10800, 3],
    [5400, 2],
    [1799, 0],
    [undefined, 3],
  ])('refresh %j s -> %d h', (s, h) => expect(refreshHours(s)).toBe(h));

  test.each([
    [600, 10],
    [300, 10],
    [7200, 120],
    [1530, 26],
    [undefined, 10],
  ])('report %j s -> %d min', (s, m) => expect(reportMinutes(s)).toBe(m));

  test('sync arguments are clamped', () => {
    expect(syncArgs(3, 10)).toEqual({ refreshIntervalSecs: 10800, syncMaxSec: 600 });
    expect(syncArgs(0, 120)).toEqual({ refreshIntervalSecs: 3600, syncMaxSec: 3600 });
    expect(syncArgs(Number.NaN, Number.NaN)).toEqual({
      refreshIntervalSecs: 10800,
      syncMaxSec: 600,
    });
  });

  test('ports and IP choices', () => {
    expect([0, 1, 65535, 65536, 1.5, Number.NaN].map(validPort)).toEqual([
      false,
      true,
      true,
      false,
      false,
      false,
    ]);
    expect(ipChoices(['192.168.1.2', '127.0.0.1'], '10.0.0.9')).toEqual([
      '0.0.0.0',
      '127.0.0.1',
      '192.168.1.2',
      '10.0.0.9',
    ]);
    expect(ipChoices([], '127.0.0.1')).toEqual(['0.0.0.0', '127.0.0.1']);
  });
});

describe('sign-in identifier rules', () => {
  const check = (identifier: string, password = 'p', accepted = true) => {
    const r = signInSchema.safeParse({ identifier, password, accepted });
    return r.success ? 'ok' : r.error.issues.map((i) => i.message).join(',');
  };
  test.each([
    ['  ada@example.com  ', 'ok'],
    ['13812345678', 'ok'],
    ['1381234567', 'common.error.phoneInvalid'],
    ['138123456789', 'common.error.phoneInvalid'],
    ['12812345678', 'common.error.phoneInvalid'],
    ['+8613812345678', 'common.error.phoneInvalid'],
    ['ada@example', 'common.error.emailInvalid'],
    ['', 'common.error.required'],
    ['   ', 'common.error.required'],
  ])('%j -> %s', (identifier, want) => {
    expect(check(identifier)).toBe(want);
  });

  test('password of spaces passes, empty fails; agreement required', () => {
    expect(check('13812345678', '   ')).toBe('ok');
    expect(check('13812345678', '')).toBe('common.error.required');
    expect(check('13812345678', 'p', false)).toBe('common.error.agreeRequired');
  });

  test('arguments', () => {
    expect(signInArgs({ identifier: ' a@b.co ', password: ' x ' }, 'https://api')).toEqual({
      args: { apiUrl: 'https://api', identifier: 'a@b.co', type: 0, password: ' x ' },
    });
    expect(signInArgs({ identifier: '13812345678', password: 'x' }, 'u').args.type).toBe(1);
  });
});

test('latestOnly drops an older answer', () => {
  const guard = latestOnly();
  const first = guard.begin();
  const second = guard.begin();
  expect(first()).toBe(false);
  expect(second()).toBe(true);
  guard.cancel();
  expect(second()).toBe(false);
});

test('newestWins applies a slow answer unless a newer one already landed', async () => {
  const { newestWins } = await import('./latest');
  const polls = newestWins();
  const a = polls.begin();
  const b = polls.begin();
  const c = polls.begin();
  expect(b()).toBe(true);
  expect(a()).toBe(false);
  expect(c()).toBe(true);
});

describe('clipText', () => {
  const long = 'a'.repeat(1 << 20);
  test.each([
    ['a short text', 'abc', 5, 'abc'],
    ['a text of the limit', 'abcde', 5, 'abcde'],
    ['one over', 'abcdef', 5, 'abcd\u2026'],
    ['a megabyte', long, 300, `${'a'.repeat(299)}\u2026`],
    ['a pair of units at the cut', 'abc\u{1F600}def', 5, 'abc\u2026'],
  ])('%s', (_, text, max, want) => {
    expect(clipText(text, max)).toBe(want);
  });
});

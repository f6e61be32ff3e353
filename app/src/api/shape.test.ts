import { afterEach, describe, expect, test, vi } from 'vitest';
import { readAgent, readGrant } from './grants';
import { readKey, readModel, readPage } from './keys';
import { readStatus } from './program';
import { errorText, num, optId, readList, text } from './shape';

afterEach(() => vi.restoreAllMocks());

describe('readers', () => {
  test.each([
    ['a', 'a'],
    [7, '7'],
    [Number.NaN, ''],
    [{ a: 1 }, ''],
    [['x'], ''],
    [null, ''],
    [true, ''],
  ])('text(%j) is %j', (v, want) => expect(text(v)).toBe(want));

  test.each([
    [3, 3],
    ['4.5', 4.5],
    ['', 0],
    [' ', 0],
    ['x', 0],
    [{}, 0],
    [Infinity, 0],
  ])('num(%j) is %j', (v, want) => expect(num(v)).toBe(want));

  test.each([
    [7, 7],
    ['7', 7],
    ['x1', undefined],
    [1.5, undefined],
    [{}, undefined],
    [null, undefined],
  ])('optId(%j) is %j', (v, want) => expect(optId(v)).toBe(want));
});

test('readList drops items that are not records and warns once with the list and indexes, not the values', () => {
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  const out = readList('keys', [{ id: 1 }, null, 'secret-text', { id: 2 }, [3]], (k) => k.id);
  expect(out).toEqual([1, 2]);
  expect(warn).toHaveBeenCalledTimes(1);
  expect(warn.mock.calls[0].join(' ')).toBe('keys: 3 malformed item(s) dropped at index 1, 2, 4');
  expect(readList('keys', { items: [] }, () => 1)).toEqual([]);
});

test('a page holds at most ten items whatever the answer holds; the total is from the answer', async () => {
  const items = Array.from({ length: 10000 }, (_, i) => ({ id: i }));
  const page = await readPage('keys', { items }, (k) => k.id);
  expect(page.items).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  expect(page.total).toBe(10000);
});

test('a key of the wrong shape reads as its fallbacks', () => {
  expect(
    readKey({
      id: 'x',
      name: { a: 1 },
      status: '2',
      abilities: ['chat', 5, null],
      access_key: ['k'],
      last_used_at: {},
    }),
  ).toEqual({
    id: undefined,
    name: '',
    status: 2,
    abilities: ['chat'],
    access_key: '',
    last_used_at: 0,
    month_used: undefined,
    maximum: undefined,
    total_used: undefined,
  });
});

test('a model code that is an object is empty text', () => {
  expect(readModel({ id: 3, code: { x: 1 }, category: 'chat', provider_id: 2 })).toMatchObject({
    id: 3,
    code: '',
    category: 'chat',
    provider_id: 2,
  });
});

test('an agent: version only as text or a positive number, set-up items of the wrong type dropped', () => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  expect(readAgent({ version: {} }).version).toBeUndefined();
  expect(readAgent({ version: 0 }).version).toBeUndefined();
  expect(readAgent({ version: 2 }).version).toBe('2');
  const setup = readAgent({
    setup: {
      type: 'script',
      scripts: [null, { os: {}, command: 5 }, { os: 'Linux', command: 'x' }],
      manual_steps: [{}, 'a', 3],
    },
  }).setup;
  expect(setup).toEqual({
    type: 'script',
    scripts: [
      { os: '', command: '5' },
      { os: 'Linux', command: 'x' },
    ],
    manual_steps: ['a'],
    docs_url: undefined,
  });
});

test('a grant keeps only present fields of their type', () => {
  expect(
    readGrant({ id: 'g', agent: 'x', ai_key: null, ai_key_id: '7', status: {}, rating: '4' }),
  ).toEqual({ id: 'g', ai_key_id: 7, rating: 4 });
});

test('a status whose counts are objects reads as zeros', () => {
  expect(
    readStatus({
      request_count: { n: 1 },
      key_count: [2],
      proxy_addr: 5,
      running: 'yes',
      balance: 'x',
    }),
  ).toMatchObject({
    request_count: 0,
    key_count: 0,
    proxy_addr: '5',
    running: false,
    balance: undefined,
    started_at: null,
  });
});

test.each([
  ['plain', 'plain'],
  [new Error('boom'), 'boom'],
  [{ message: 'shell said' }, 'shell said'],
  [{ message: { a: 1 } }, '{"message":{"a":1}}'],
  [42, '42'],
])('errorText(%j) is %j, never [object Object]', (err, want) => expect(errorText(err)).toBe(want));

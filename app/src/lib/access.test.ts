import { describe, expect, test } from 'vitest';
import {
  csvSafeName,
  grantsListPath,
  grantUsage,
  keysListPath,
  keyUsage,
  listTotal,
  pageCount,
  pageItems,
} from './access';
import { filterSegment, gatewayUrl, withFilters } from './gatewayUrl';

describe('list paths', () => {
  test.each([
    [1, 'active', '', '/v1/ai-key?kind=0&page=1&page_size=10&status=2'],
    [2, 'revoked', '', '/v1/ai-key?kind=0&page=2&page_size=10&status=3'],
    [1, 'all', '   ', '/v1/ai-key?kind=0&page=1&page_size=10'],
    [1, 'all', ' a&b c ', '/v1/ai-key?kind=0&page=1&page_size=10&search=a%26b%20c'],
  ] as const)('keys page %d %s %j', (page, filter, search, want) => {
    expect(keysListPath(page, filter, search)).toBe(want);
  });

  test.each([
    ['all', '', '/v1/grant?expand=agent&page=1&page_size=10'],
    ['extra', '', '/v1/grant?expand=agent&page=1&page_size=10&integration_type=2'],
    ['oauth', 'x', '/v1/grant?expand=agent&page=1&page_size=10&integration_type=1&search=x'],
    ['install', '  ', '/v1/grant?expand=agent&page=1&page_size=10&integration_type=3'],
  ] as const)('grants tab %s %j', (tab, search, want) => {
    expect(grantsListPath(1, tab, search)).toBe(want);
  });
});

test.each([
  [{ meta: { total_count: 31, total: 5 } }, 2, 31],
  [{ meta: { total: '12' } }, 2, 12],
  [{ _meta: { total_count: 7 } }, 2, 7],
  [{ meta: { total_count: null }, _meta: { total_count: 4 } }, 2, 4],
  [{ items: [] }, 3, 3],
  [{ meta: { total: 'many' } }, 3, 0],
  [null, 0, 0],
])('listTotal(%j, %d) = %d', (reply, received, want) => {
  expect(listTotal(reply, received)).toBe(want);
});

// A total is a count: a non-negative safe integer (or a text of one); anything else reads as 0
// and shows no pager. The last page of the largest total still shows its neighbours.
test.each([
  [0, 0, 1, []],
  [1, 1, 1, []],
  [10, 10, 1, []],
  [11, 11, 2, [1, 2]],
  [20, 20, 2, [1, 2]],
  [21, 21, 3, [1, 2, 3]],
  ['9007199254740991', 2 ** 53 - 1, 900719925474100, [1, '…', 900719925474099, 900719925474100]],
  [2 ** 53, 0, 1, []],
  [9.1e16, 0, 1, []],
  [1e17, 0, 1, []],
  ['1e17', 0, 1, []],
  [1e300, 0, 1, []],
  [-1, 0, 1, []],
  [1.5, 0, 1, []],
  ['NaN', 0, 1, []],
  ['Infinity', 0, 1, []],
  ['-Infinity', 0, 1, []],
])(
  'a total of %j reads as %d: %d page(s), the last one shown as %j',
  (given, total, pages, last) => {
    expect(listTotal({ meta: { total_count: given } }, 10)).toBe(total);
    expect(pageCount(total)).toBe(pages);
    if (pages > 1) expect(pageItems(pages, pages)).toEqual(last);
  },
);

describe('pager', () => {
  test.each([
    [0, 1],
    [10, 1],
    [11, 2],
    [100, 10],
  ])('%d items make %d pages', (total, pages) => {
    expect(pageCount(total)).toBe(pages);
  });

  test.each([
    [1, 2, [1, 2]],
    [5, 10, [1, '…', 4, 5, 6, '…', 10]],
    [1, 10, [1, 2, '…', 10]],
    [10, 10, [1, '…', 9, 10]],
    [3, 10, [1, 2, 3, 4, '…', 10]],
    [2, 3, [1, 2, 3]],
  ])('page %d of %d', (page, pages, want) => {
    expect(pageItems(page, pages)).toEqual(want);
  });
});

describe('usage bars', () => {
  test.each([
    ['85', 100, 85, 'danger'],
    ['84.4', 100, 84, 'success'],
    ['84.5', '100', 85, 'danger'],
    ['0.5', 0, 50, 'success'],
    ['0.85', 0, 85, 'warning'],
    ['7', undefined, 100, 'warning'],
    ['0', 100, 0, 'success'],
    ['abc', 100, 0, 'success'],
    ['250', 100, 100, 'danger'],
  ])('key used %s of %j: %d%% %s', (used, max, percent, color) => {
    expect(keyUsage(used, max)).toMatchObject({ percent, color });
  });

  test.each([
    ['90', 100, 90, 'danger'],
    ['84', 100, 84, 'success'],
    ['90', 0, 0, 'success'],
    ['1000', undefined, 0, 'success'],
  ])('grant used %s of %j: %d%% %s', (used, max, percent, color) => {
    expect(grantUsage(used, max)).toMatchObject({ percent, color });
  });
});

test.each([
  ['a/b:c', 3, 'a_b_c'],
  ['\\*?"<>|x', 3, '_______x'],
  ['', 42, '42'],
  [undefined, 9, '9'],
])('csvSafeName(%j, %j) = %s', (name, id, want) => {
  expect(csvSafeName(name, id)).toBe(want);
});

describe('gateway URL', () => {
  test.each([
    ['0.0.0.0:8309', 'http://127.0.0.1:8309'],
    ['', 'http://127.0.0.1:8309'],
    [undefined, 'http://127.0.0.1:8309'],
    ['192.168.1.5:9000', 'http://192.168.1.5:9000'],
  ])('%j -> %s', (addr, want) => {
    expect(gatewayUrl(addr)).toBe(want);
  });

  test.each([
    [{ providerId: 12, category: 'chat', format: 'openai' }, 'p_12-c_chat-f_openai'],
    [{ providerId: 0, category: 'chat', format: 'openai' }, 'c_chat-f_openai'],
    [{ providerId: 12, format: 'anthropic' }, 'p_12-f_anthropic'],
    [{ category: '', format: null }, ''],
  ])('filter segment %j', (filters, want) => {
    expect(filterSegment(filters)).toBe(want);
    expect(withFilters('http://h', filters)).toBe(want ? `http://h/${want}` : 'http://h');
  });
});

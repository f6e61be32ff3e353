import { describe, expect, test } from 'vitest';
import { feeText, formatAmount, numberToDecimalText, sumDecimals } from './decimal';

describe('sumDecimals', () => {
  test.each([
    [['0.1', '0.2'], '0.3'],
    [['1.50', '2.5'], '4'],
    [['-1.25', '1'], '-0.25'],
    [['  3  '], '3'],
    [[], '0'],
    [['', '-', '.'], '0'],
    [['.5', '5.'], '5.5'],
    [[null, undefined, '2'], '2'],
    [['-1', '1'], '0'],
    [
      ['0.0000000000000000000000000001', '99999999999999999999999999999'],
      '99999999999999999999999999999.0000000000000000000000000001',
    ],
    [[1e-7, '0.0000001'], '0.0000002'],
    [[0.1, 0.2], '0.3'],
    [['abc', '1'], '1'],
    [['1e5', '1'], '1'],
  ] as const)('%j -> %s', (terms, want) => {
    expect(sumDecimals(...terms)).toBe(want);
  });
});

describe('formatAmount', () => {
  test.each([
    [null, -1, '\u2014'],
    [undefined, -1, '\u2014'],
    ['', -1, '\u2014'],
    [Number.NaN, -1, '\u2014'],
    [Number.POSITIVE_INFINITY, -1, '\u2014'],
    ['abc', -1, 'abc'],
    ['12.3400', -1, '12.34'],
    ['5.000', -1, '5'],
    ['0.000', -1, '0'],
    ['100', -1, '100'],
    ['-0.50', -1, '-0.5'],
    [3.1, -1, '3.1'],
    [2, 2, '2'],
    [1 / 3, 2, '0.33'],
    ['1.239xyz', 2, '1.24'],
    [1e-7, -1, '0.0000001'],
    [1.5e-10, -1, '0.00000000015'],
    [2e21, -1, '2000000000000000000000'],
    ['0.00000012345678901234567890', -1, '0.0000001234567890123456789'],
  ] as const)('%j (digits %d) -> %s', (value, digits, want) => {
    expect(formatAmount(value, digits)).toBe(want);
  });
});

test('numberToDecimalText and feeText', () => {
  expect(numberToDecimalText(-2.5e-3)).toBe('-0.0025');
  expect(numberToDecimalText(1.25e2)).toBe('125');
  expect(feeText(1e-7)).toBe('0.0000001');
  expect(feeText(undefined)).toBe('0');
  expect(feeText('  ')).toBe('0');
  expect(feeText(Number.NaN)).toBe('0');
  expect(feeText(' 1.500 ')).toBe('1.500');
});

// Amounts arrive as decimal texts (sometimes as JSON numbers); they are added as scaled BigInts so
// sums of tiny fees neither lose digits nor pick up floating-point noise.

type Term = string | number | null | undefined;

// A JSON number's plain decimal text: 1e-7 -> "0.0000001", 1.5e21 -> "1500000000000000000000".
export function numberToDecimalText(n: number): string {
  if (!Number.isFinite(n)) return '0';
  const text = String(n);
  const m = /^(-?)(\d+)(?:\.(\d+))?e([+-]\d+)$/i.exec(text);
  if (!m) return text;
  const [, sign, int, frac = '', expText] = m;
  const exp = Number(expText);
  const digits = int + frac;
  const point = int.length + exp; // position of the decimal point within digits
  let out: string;
  if (point <= 0) out = '0.' + '0'.repeat(-point) + digits;
  else if (point >= digits.length) out = digits + '0'.repeat(point - digits.length);
  else out = digits.slice(0, point) + '.' + digits.slice(point);
  return sign + out;
}

const DECIMAL = /^(-?)(\d*)(?:\.(\d*))?$/;

function parseTerm(term: Term): { neg: boolean; int: string; frac: string } {
  let text = typeof term === 'number' ? numberToDecimalText(term) : (term ?? '0').trim();
  if (text === '' || text === '-' || text === '.') text = '0';
  const m = DECIMAL.exec(text);
  // An unreadable amount counts as zero rather than breaking a total.
  if (!m) return { neg: false, int: '0', frac: '' };
  return { neg: m[1] === '-', int: m[2] || '0', frac: m[3] ?? '' };
}

export function sumDecimals(...terms: Term[]): string {
  const parsed = terms.map(parseTerm);
  const scale = parsed.reduce((s, t) => Math.max(s, t.frac.length), 0);
  const pow = 10n ** BigInt(scale);
  let sum = 0n;
  for (const t of parsed) {
    const v = BigInt(t.int) * pow + BigInt(t.frac.padEnd(scale, '0') || '0');
    sum += t.neg ? -v : v;
  }
  const neg = sum < 0n;
  const abs = neg ? -sum : sum;
  const intPart = (abs / pow).toString();
  const fracPart = scale ? (abs % pow).toString().padStart(scale, '0').replace(/0+$/, '') : '';
  return (neg ? '-' : '') + intPart + (fracPart ? '.' + fracPart : '');
}

function trimZeros(text: string): string {
  let out = text;
  if (out.includes('.')) out = out.replace(/0+$/, '').replace(/\.$/, '');
  if (/^0*$/.test(out)) return '0';
  return out;
}

const LEADING_NUMBER = /^\s*[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?/i;

export function formatAmount(value: Term, digits = -1): string {
  if (value === null || value === undefined || value === '') return '\u2014';
  if (typeof value === 'string') {
    const m = digits >= 0 ? LEADING_NUMBER.exec(value) : null;
    if (m) return formatAmount(Number(m[0]), digits);
    return trimZeros(value);
  }
  if (!Number.isFinite(value)) return '\u2014';
  if (digits >= 0) return trimZeros(value.toFixed(digits));
  // A number's shortest form may be exponent notation (1e-7); amounts are shown in plain digits.
  return trimZeros(numberToDecimalText(value));
}

// The text of a fee as the platform gives it: missing, empty or zero is "0"; a number is its
// plain decimal text.
export function feeText(value: unknown): string {
  if (typeof value === 'number') return Number.isFinite(value) ? numberToDecimalText(value) : '0';
  if (typeof value === 'string' && value.trim() !== '') return value.trim();
  return '0';
}

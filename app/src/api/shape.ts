// Shape readers for what the platform and the program answer. An answer is outside input: a
// field of the wrong type becomes its fallback (empty text, 0, none) and a list item that is not
// a record is dropped, so a malformed answer never reaches a component as a value it cannot show.
// A dropped item is reported once per list with its index, never with its value.

export type Json = Record<string, unknown>;

export const isRecord = (v: unknown): v is Json =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

export const record = (v: unknown): Json => (isRecord(v) ? v : {});

// Text; a finite number is taken as its text (platforms send ids and versions either way).
export function text(v: unknown, fallback = ''): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return fallback;
}

// Text or none: absent, null and values of another type give none.
export const optText = (v: unknown): string | undefined => {
  const out = text(v, '\0');
  return out === '\0' ? undefined : out;
};

// A finite number; a text that holds one is read as it.
export function num(v: unknown, fallback = 0): number {
  if (typeof v === 'number') return Number.isFinite(v) ? v : fallback;
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v);
    return Number.isFinite(n) ? n : fallback;
  }
  return fallback;
}

export const optNum = (v: unknown): number | undefined => {
  const n = num(v, Number.NaN);
  return Number.isNaN(n) ? undefined : n;
};

// A record id: a safe integer (or a text of one), else none.
export const optId = (v: unknown): number | undefined => {
  const n = optNum(v);
  return n !== undefined && Number.isSafeInteger(n) ? n : undefined;
};

// An id that may be a number or a text (agents), else none.
export const optKey = (v: unknown): number | string | undefined =>
  typeof v === 'string' ? (v === '' ? undefined : v) : optNum(v);

// An amount as the platform gives it: a decimal text or a finite number, else none.
export const optAmount = (v: unknown): string | number | undefined =>
  typeof v === 'string' || (typeof v === 'number' && Number.isFinite(v)) ? v : undefined;

export const bool = (v: unknown): boolean => v === true;

// Texts of a list; items of another type are left out.
export const texts = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];

// Reads every item of a list; items the reader refuses (null) are dropped and reported.
export function readList<T>(name: string, list: unknown, read: (item: Json) => T | null): T[] {
  if (!Array.isArray(list)) return [];
  const out: T[] = [];
  const dropped: number[] = [];
  list.forEach((item, i) => {
    const value = isRecord(item) ? read(item) : null;
    if (value === null) dropped.push(i);
    else out.push(value);
  });
  if (dropped.length > 0) {
    const shown = dropped.slice(0, 10).join(', ') + (dropped.length > 10 ? ', …' : '');
    console.warn(`${name}: ${dropped.length} malformed item(s) dropped at index ${shown}`);
  }
  return out;
}

// An error's text for the user: its message when it has one as text, else the error itself when
// it is text; never "[object Object]".
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (isRecord(err)) {
    const message = err.message;
    if (typeof message === 'string' && message !== '') return message;
    if (typeof message === 'number') return String(message);
    try {
      return JSON.stringify(err);
    } catch {
      return 'Error';
    }
  }
  return String(err);
}

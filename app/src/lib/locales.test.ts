// Every key the pages use is in both translation files.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';

const root = join(__dirname, '..', '..');
const load = (lang: string) =>
  JSON.parse(readFileSync(join(root, 'locales', `${lang}.json`), 'utf8'));

function flatten(obj: Record<string, unknown>, prefix = ''): string[] {
  return Object.entries(obj).flatMap(([k, v]) =>
    v && typeof v === 'object'
      ? flatten(v as Record<string, unknown>, `${prefix}${k}.`)
      : [`${prefix}${k}`],
  );
}

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !name.endsWith('.test.ts') ? [path] : [];
  });
}

// Keys written literally in t('...') calls and schema messages, plus the families built from lists.
function usedKeys(): string[] {
  const keys = new Set<string>();
  for (const file of sources(join(root, 'src'))) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(
      /['"`]((?:common|nav|sign|dashboard|usage|settings|access|ai_key|grant|agents)\.[A-Za-z_.]+[A-Za-z_])['"`]/g,
    ))
      keys.add(m[1]);
  }
  for (const v of ['light', 'dark', 'system']) keys.add(`common.theme.${v}`);
  for (const v of ['en', 'zh']) keys.add(`common.language.${v}`);
  for (const v of ['global', 'cn']) keys.add(`common.region.${v}`);
  for (const v of ['fee_gate', 'fee_unify_order', 'fee_unify_model', 'fee_self_model'])
    keys.add(`usage.${v}`);
  for (const n of [1, 2, 3, 4, 5]) keys.add(`agents.rating_level_${n}`);
  return [...keys].sort();
}

test.each(['en', 'zh'])('%s has every key the pages use', (lang) => {
  const have = new Set(flatten(load(lang)));
  const used = usedKeys();
  expect(used.length).toBeGreaterThan(80);
  expect(used.filter((k) => !have.has(k))).toEqual([]);
});

test('both files hold the same keys', () => {
  expect(flatten(load('zh')).sort()).toEqual(flatten(load('en')).sort());
});

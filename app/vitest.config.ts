import { defineConfig } from 'vitest/config';

// Node 20 lacks Map.groupBy, which the test runner's error report uses.
if (!(Map as unknown as { groupBy?: unknown }).groupBy) {
  (Map as unknown as { groupBy: unknown }).groupBy = <K, V>(
    items: Iterable<V>,
    key: (v: V, i: number) => K,
  ) => {
    const out = new Map<K, V[]>();
    let i = 0;
    for (const item of items) {
      const k = key(item, i++);
      const list = out.get(k);
      if (list) list.push(item);
      else out.set(k, [item]);
    }
    return out;
  };
}

export default defineConfig({
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
    // Generous: the suite runs beside the sanitizer builds' tests on machines with few cores.
    testTimeout: 30000,
  },
});

import { useEffect, useRef, useState } from 'react';
import { latestOnly } from '../lib/latest';
import type { DailyEntry } from '../lib/months';

// The daily entries of a usage chart: loaded again whenever `key` changes (none while `load` is
// none); none while loading, an empty list when the load failed. Only the newest load counts.
export function useDailyEntries(load: (() => Promise<DailyEntry[]>) | null, key: string) {
  const [entries, setEntries] = useState<DailyEntry[] | null>(null);
  const guard = useRef(latestOnly());
  const loadRef = useRef(load);
  loadRef.current = load;
  const active = load !== null;

  useEffect(() => {
    const run = loadRef.current;
    if (!active || !run) return;
    const current = guard.current.begin();
    const g = guard.current;
    setEntries(null);
    run()
      .then((list) => current() && setEntries(list))
      .catch(() => current() && setEntries([]));
    return () => g.cancel();
  }, [key, active]);

  return entries;
}

import { startTransition, useCallback, useEffect, useRef, useState } from 'react';
import type { Page } from '../api/keys';
import { refreshServer } from '../api/program';
import { errorText } from '../api/shape';
import { latestOnly } from '../lib/latest';
import { useDebouncedValue } from './useDebouncedValue';

// One paged, filtered and searchable platform list. Answers of a load that a newer load replaced
// are dropped, so a slow old page never overwrites the one asked for last.
export function useAccessList<F extends string, T>(
  initialFilter: F,
  loadPage: (page: number, filter: F, search: string) => Promise<Page<T>>,
) {
  const [filter, setFilterState] = useState<F>(initialFilter);
  const [search, setSearchState] = useState('');
  const settled = useDebouncedValue(search, 300);
  const [page, setPage] = useState(1);
  const [total, setTotal] = useState(0);
  const [items, setItems] = useState<T[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const guard = useRef(latestOnly());
  const loadRef = useRef(loadPage);
  loadRef.current = loadPage;

  const load = useCallback(async () => {
    const current = guard.current.begin();
    setError(null);
    try {
      const answer = await loadRef.current(page, filter, settled);
      if (!current()) return;
      // A page of cards renders in slices, so the page keeps answering input while it does.
      startTransition(() => {
        setItems(answer.items);
        setTotal(answer.total);
      });
    } catch (err) {
      if (!current()) return;
      setError(errorText(err));
      setItems([]);
    }
  }, [page, filter, settled]);

  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => () => guard.current.cancel(), []);

  const refresh = async () => {
    setRefreshing(true);
    try {
      await refreshServer();
    } catch {
      // the list is loaded all the same
    }
    await load();
    setRefreshing(false);
  };

  return {
    filter,
    setFilter: (f: F) => {
      setFilterState(f);
      setPage(1);
    },
    search,
    setSearch: (text: string) => {
      setSearchState(text);
      setPage(1);
    },
    page,
    setPage,
    total,
    items,
    setItems,
    error,
    refreshing,
    refresh,
    load,
  };
}

export type AccessList<F extends string, T> = ReturnType<typeof useAccessList<F, T>>;

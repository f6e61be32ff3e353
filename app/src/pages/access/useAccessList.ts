import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../../bridge/bridge.js';
import { listTotal } from '../../lib/access';
import { latestOnly } from '../../lib/latest';
import { normalizeList, PlatformApiClient } from '../../lib/platform';
import { useDebouncedValue } from '../../lib/useDebouncedValue';
import { errorText } from '../../lib/useStatus';

// One paged, filtered and searchable platform list. Answers of a load that a newer load replaced
// are dropped, so a slow old page never overwrites the one asked for last.
export function useAccessList<F extends string, T>(initialFilter: F, listPath: (page: number, filter: F, search: string) => string) {
  const [filter, setFilterState] = useState<F>(initialFilter);
  const [search, setSearchState] = useState('');
  const settled = useDebouncedValue(search, 300);
  const [page, setPage] = useState(1);
  const [total, setTotal] = useState(0);
  const [items, setItems] = useState<T[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const guard = useRef(latestOnly());
  const pathRef = useRef(listPath);
  pathRef.current = listPath;

  const load = useCallback(async () => {
    const current = guard.current.begin();
    setError(null);
    try {
      const reply = await PlatformApiClient.get(pathRef.current(page, filter, settled));
      if (!current()) return;
      const list = normalizeList<T>(reply);
      setItems(list);
      setTotal(listTotal(reply, list.length));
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
      await invoke('refresh_server');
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

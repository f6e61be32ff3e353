import { useCallback, useRef } from 'react';
import { openSettingsStore, type Store } from '../api/resources';

// A handle on "config.json", opened on first need and kept for the component's life.
export function useSettingsStore() {
  const ref = useRef<Promise<Store> | null>(null);
  const init = useCallback(() => {
    if (!ref.current) {
      ref.current = openSettingsStore().catch((err) => {
        ref.current = null;
        throw err;
      });
    }
    return ref.current;
  }, []);
  const get = useCallback(async <T = unknown>(key: string) => (await init()).get<T>(key), [init]);
  const set = useCallback(
    async (key: string, value: unknown) => {
      const store = await init();
      await store.set(key, value);
      await store.save();
    },
    [init],
  );
  return { init, get, set };
}

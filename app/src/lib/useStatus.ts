import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../bridge/bridge.js';
import { newestWins } from './latest';

export const STATUS_POLL_MS = 3000;

export const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

// Polls get_status every 3 seconds while the component is shown, without waiting for a load
// still under way. A failure keeps the last status and is held as the error until the next
// success.
export function useStatus<T>(onStatus?: (status: T) => void) {
  const [status, setStatus] = useState<T | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  const polls = useRef(newestWins());
  const onStatusRef = useRef(onStatus);
  onStatusRef.current = onStatus;

  const load = useCallback(async () => {
    setLoading(true);
    const fresh = polls.current.begin();
    try {
      const s = await invoke<T>('get_status');
      if (!alive.current || !fresh()) return;
      setStatus(s);
      onStatusRef.current?.(s);
      setError(null);
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    const timer = setInterval(() => void load(), STATUS_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [load]);

  return { status, loading, error, setError, load, alive };
}

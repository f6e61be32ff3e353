import { useCallback, useEffect, useRef, useState } from 'react';
import { getStatus, type StatusRecord } from '../api/program';
import { errorText } from '../api/shape';
import { newestWins } from '../lib/latest';

export const STATUS_POLL_MS = 3000;

// Polls get_status every 3 seconds while the component is shown, without waiting for a load
// still under way. A failure keeps the last status and is held as the error until the next
// success.
export function useStatus(onStatus?: (status: StatusRecord) => void) {
  const [status, setStatus] = useState<StatusRecord | null>(null);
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
      const s = await getStatus();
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

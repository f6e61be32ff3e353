export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  subscribe?(deliver: (message: { event: string; payload: unknown }) => void): () => void;
}
export function setTransport(next: Transport | null): void;
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
export function listen<T = unknown>(
  event: string,
  handler: (message: { event: string; payload: T }) => void,
): () => void;
export const THEME_CHANGED: 'window-theme-changed';

import type { Transport } from './bridge';
export interface MockTransport extends Transport {
  calls: { cmd: string; args: Record<string, unknown> }[];
  emit(event: string, payload?: unknown): void;
}
export function createMockTransport(
  handlers?: Record<string, (args: Record<string, unknown>) => unknown>,
): MockTransport;

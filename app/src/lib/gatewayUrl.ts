// The local gateway's URL as the playground and the agent set-up give it to clients.

export const DEFAULT_PROXY_ADDR = '127.0.0.1:8309';

export function gatewayUrl(proxyAddr: unknown): string {
  const addr = typeof proxyAddr === 'string' && proxyAddr !== '' ? proxyAddr : DEFAULT_PROXY_ADDR;
  return `http://${addr.replace('0.0.0.0', '127.0.0.1')}`;
}

export interface Filters {
  providerId?: number | null;
  category?: string | null;
  format?: string | null;
}

// "p_{id}-c_{category}-f_{format}", each item only when chosen; empty when none is.
export function filterSegment({ providerId, category, format }: Filters): string {
  const items: string[] = [];
  if (providerId) items.push(`p_${providerId}`);
  if (category) items.push(`c_${category}`);
  if (format) items.push(`f_${format}`);
  return items.join('-');
}

export function withFilters(base: string, filters: Filters): string {
  const segment = filterSegment(filters);
  return segment === '' ? base : `${base}/${segment}`;
}

// Gateway address and settings arithmetic shared by the footer and the settings page.

export function splitProxyAddr(addr: unknown): { ip: string; port: number } | null {
  if (typeof addr !== 'string' || addr === '') return null;
  const m = /^(.+?):(\d+)$/.exec(addr);
  if (!m) return null;
  // The IP is the text before the last ":" followed only by digits.
  const at = addr.lastIndexOf(':');
  return { ip: addr.slice(0, at), port: Number.parseInt(addr.slice(at + 1), 10) };
}

export const footerAddress = (proxyAddr: unknown) =>
  typeof proxyAddr === 'string' && proxyAddr !== '' ? `http://${proxyAddr}` : '\u2014';

// Rounds to the nearest whole number, halves upwards.
const roundHalfUp = (v: number) => Math.floor(v + 0.5);

export const refreshHours = (secs: unknown) =>
  roundHalfUp((typeof secs === 'number' ? secs : 10800) / 3600);
export const reportMinutes = (secs: unknown) =>
  Math.max(10, roundHalfUp((typeof secs === 'number' ? secs : 600) / 60));

export const clamp = (value: number, low: number, high: number) =>
  Math.min(high, Math.max(low, value));

export function syncArgs(hours: number, minutes: number) {
  const h = Number.isFinite(hours) ? hours : 3;
  const m = Number.isFinite(minutes) ? minutes : 10;
  return { refreshIntervalSecs: clamp(h, 1, 6) * 3600, syncMaxSec: clamp(m, 10, 60) * 60 };
}

export const validPort = (port: number) => Number.isInteger(port) && port >= 1 && port <= 65535;

export function ipChoices(machine: string[], current: string): string[] {
  const out = ['0.0.0.0', '127.0.0.1'];
  for (const ip of machine) if (!out.includes(ip)) out.push(ip);
  if (current !== '' && !out.includes(current)) out.push(current);
  return out;
}

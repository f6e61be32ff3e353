// Build-time settings (vite define, from the environment with these defaults).
declare const __MOVRA_API_URL__: string;
declare const __MOVRA_WEBSITE_BASE__: string;
declare const __MOVRA_DEV_ORIGIN__: string;

const strip = (url: string) => url.replace(/\/+$/, '');

// The platform API base the program is built with; sign-in always sends it. The desktop program's
// test hooks may replace it with a fake platform's address.
const testApiUrl = (globalThis as { movraTestApiUrl?: unknown }).movraTestApiUrl;
export const DEFAULT_API_URL = strip(
  typeof testApiUrl === 'string'
    ? testApiUrl
    : typeof __MOVRA_API_URL__ === 'string'
      ? __MOVRA_API_URL__
      : 'https://api.movra.ai',
);
export const WEBSITE_BASE = strip(
  typeof __MOVRA_WEBSITE_BASE__ === 'string' ? __MOVRA_WEBSITE_BASE__ : 'https://movra.ai',
);
export const DEV_ORIGIN = strip(
  typeof __MOVRA_DEV_ORIGIN__ === 'string' ? __MOVRA_DEV_ORIGIN__ : 'http://localhost:3000',
);

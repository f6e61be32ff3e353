import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// Build-time settings; the API base matches the desktop program's MOVRA_DEFAULT_API_URL.
const env = (name: string, fallback: string) => JSON.stringify(process.env[name] || fallback);

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    __MOVRA_API_URL__: env('MOVRA_DEFAULT_API_URL', 'https://api.movra.ai'),
    __MOVRA_WEBSITE_BASE__: env('MOVRA_WEBSITE_BASE', 'https://movra.ai'),
    __MOVRA_DEV_ORIGIN__: env('MOVRA_DEV_ORIGIN', 'http://localhost:3000'),
  },
  build: {
    // The program's content policy allows no inline script: no module-preload polyfill, and no
    // asset inlined as a data URL into a script.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
  },
  server: { port: 1420, strictPort: true },
});

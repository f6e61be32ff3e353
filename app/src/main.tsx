import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import './index.css';
import { listenWindowTheme } from './api/window';
import { applyRememberedTheme } from './lib/theme';

applyRememberedTheme();
try {
  listenWindowTheme();
} catch (err) {
  console.error('window theme listener failed', err);
}

// A part that fails to render shows its error card (ErrorBoundary); the failure is a warning in
// the console, without the value that caused it.
createRoot(document.getElementById('root')!, {
  onCaughtError: (error) =>
    console.warn('render failed:', error instanceof Error ? error.message : typeof error),
}).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

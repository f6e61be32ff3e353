import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import './index.css';
import { applyRememberedTheme, listenWindowTheme } from './lib/theme';

applyRememberedTheme();
try {
  listenWindowTheme();
} catch (err) {
  console.error('window theme listener failed', err);
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

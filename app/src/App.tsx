import { HashRouter } from 'react-router';
import { AppToasts } from './components/AppToasts';
import { ErrorBoundary } from './components/ErrorBoundary';
import { AppRoutes } from './frame/AppRoutes';
import { GlobalProvider } from './global/GlobalProvider';

export function App() {
  return (
    <GlobalProvider>
      {/* The last resort: inside the provider, so the quit shortcut outlives any failure. */}
      <ErrorBoundary>
        <HashRouter>
          <AppRoutes />
        </HashRouter>
      </ErrorBoundary>
      <AppToasts />
    </GlobalProvider>
  );
}

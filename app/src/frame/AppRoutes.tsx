import { Navigate, Outlet, Route, Routes, useLocation } from 'react-router';
import { ErrorBoundary } from '../components/ErrorBoundary';
import { useGlobal } from '../global/GlobalProvider';
import { AccessKeysPage } from '../pages/access/AccessKeysPage';
import { GrantsPage } from '../pages/access/GrantsPage';
import { DashboardPage } from '../pages/DashboardPage';
import { SettingsPage } from '../pages/SettingsPage';
import { SignInPage } from '../pages/SignInPage';
import { AppFooter } from './AppFooter';
import { AppHeader } from './AppHeader';

export function RequireAccount() {
  const { account } = useGlobal();
  return account ? <Outlet /> : <Navigate to="/sign-in" replace />;
}

// Header, page and footer fail apart: a page that cannot render shows its error card inside the
// frame, and the frame stays. Going to another route shows that page afresh.
export function AppLayout({ children }: { children: React.ReactNode }) {
  const { account } = useGlobal();
  const { pathname } = useLocation();
  return (
    <div className="flex h-screen flex-col">
      <ErrorBoundary>
        <AppHeader />
      </ErrorBoundary>
      <main className="min-h-0 min-w-0 flex-1 overflow-auto">
        <ErrorBoundary resetKey={pathname}>{children}</ErrorBoundary>
      </main>
      {account && (
        <ErrorBoundary>
          <AppFooter />
        </ErrorBoundary>
      )}
    </div>
  );
}

export function AppRoutes() {
  return (
    <AppLayout>
      <Routes>
        <Route path="/sign-in" element={<SignInPage />} />
        <Route element={<RequireAccount />}>
          <Route path="/" element={<DashboardPage />} />
          <Route path="/ai-key" element={<AccessKeysPage />} />
          <Route path="/grant" element={<GrantsPage />} />
          <Route path="/agents" element={<Navigate to="/grant" replace />} />
          <Route path="/settings" element={<SettingsPage />} />
        </Route>
      </Routes>
    </AppLayout>
  );
}

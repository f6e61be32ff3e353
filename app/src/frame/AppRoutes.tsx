import { Navigate, Outlet, Route, Routes } from 'react-router';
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

export function AppLayout({ children }: { children: React.ReactNode }) {
  const { account } = useGlobal();
  return (
    <div className="flex h-screen flex-col">
      <AppHeader />
      <main className="min-h-0 flex-1 overflow-auto">{children}</main>
      {account && <AppFooter />}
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

import { Toast } from '@heroui/react';
import { HashRouter } from 'react-router';
import { AppRoutes } from './frame/AppRoutes';
import { GlobalProvider } from './global/GlobalProvider';

export function App() {
  return (
    <GlobalProvider>
      <HashRouter>
        <AppRoutes />
      </HashRouter>
      <Toast.Provider placement="top" />
    </GlobalProvider>
  );
}

import { toast } from '@heroui/react';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, expect, test, vi } from 'vitest';
import { GlobalProvider } from '../global/GlobalProvider';
import { initI18n } from '../lib/i18n';
import { installFakeProgram } from '../test/fakeProgram';
import { AppFooter } from './AppFooter';
import { AppHeader } from './AppHeader';

const en = {
  common: {
    theme: { label: 'Theme' },
    language: { label: 'Language' },
    region: { global: 'Global', cn: 'China' },
  },
  dashboard: {
    running: 'Running',
    stopped: 'Stopped',
    actions: { startServer: 'Start', stopServer: 'Stop' },
    footer: { copy: 'Copy', copyFailed: 'Copy failed' },
  },
};

const realClipboard = Object.getOwnPropertyDescriptor(navigator, 'clipboard');

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  if (realClipboard) Object.defineProperty(navigator, 'clipboard', realClipboard);
  else delete (navigator as { clipboard?: unknown }).clipboard;
  delete (document as { execCommand?: unknown }).execCommand;
});

function noClipboard(copies: boolean) {
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: undefined });
  const command = vi.fn(() => copies);
  Object.defineProperty(document, 'execCommand', { configurable: true, value: command });
  return command;
}

test('before any status: red dot, stopped, the start button and a dash; copy does nothing', async () => {
  await initI18n('en', en, {});
  installFakeProgram({
    commands: {
      get_status: () => {
        throw 'no answer';
      },
    },
  });
  const command = noClipboard(true);
  const danger = vi.spyOn(toast, 'danger');
  render(<AppFooter />);
  await waitFor(() => expect(screen.getByTestId('footer-dot').className).toContain('bg-danger'));
  expect(screen.getByText('Stopped')).toBeTruthy();
  expect(screen.getByRole('button', { name: 'Start' })).toBeTruthy();
  expect(screen.getByTestId('gateway-address').textContent).toBe('\u2014');
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy' })));
  expect(command).not.toHaveBeenCalled();
  expect(danger).not.toHaveBeenCalled();
});

test('a copy that cannot reach the clipboard shows the failure toast', async () => {
  await initI18n('en', en, {});
  installFakeProgram({
    commands: { get_status: () => ({ running: true, proxy_addr: '0.0.0.0:8309' }) },
  });
  const command = noClipboard(false);
  const danger = vi.spyOn(toast, 'danger').mockImplementation(() => '');
  render(<AppFooter />);
  // The address is shown as the program gives it, with its 0.0.0.0.
  await waitFor(() =>
    expect(screen.getByTestId('gateway-address').textContent).toBe('http://0.0.0.0:8309'),
  );
  expect(screen.getByTestId('footer-dot').className).toContain('bg-success');
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy' })));
  expect(command).toHaveBeenCalledWith('copy');
  expect(danger).toHaveBeenCalledWith('Copy failed');
  expect(
    screen.getByRole('button', { name: 'Copy' }).querySelector('svg.lucide-copy'),
  ).toBeTruthy();
});

async function showHeader(choices: { lang: string; region: string }, session: unknown) {
  installFakeProgram({
    files: {
      '/res/locales/en.json': JSON.stringify(en),
      '/res/locales/zh.json': JSON.stringify(en),
    },
    store: { ...choices, theme: 'light' },
    commands: { update_tray_menu: () => null, restore_session: () => session },
  });
  render(
    <GlobalProvider>
      <MemoryRouter>
        <AppHeader />
      </MemoryRouter>
    </GlobalProvider>,
  );
  await screen.findByRole('button', { name: 'Theme' }, { timeout: 3000 });
}

test.each([
  ['en', 'global', true],
  ['en', 'cn', true],
  ['zh', 'global', true],
  ['zh', 'cn', false],
])(
  'signed out with language %s and region %s: region menu shown %s',
  async (lang, region, shown) => {
    await showHeader({ lang, region }, null);
    const names = screen.getAllByRole('button').map((b) => b.getAttribute('aria-label'));
    expect(names).toEqual([
      'Theme',
      'Language',
      ...(shown ? [region === 'cn' ? 'China' : 'Global'] : []),
    ]);
  },
);

test('signed in: no region menu, the avatar menu instead', async () => {
  await showHeader({ lang: 'en', region: 'global' }, { token: 't', account: { id: 42, name: '' } });
  expect(screen.queryByRole('button', { name: 'Global' })).toBeNull();
  expect(screen.getByRole('button', { name: '42' }).textContent).toBe('42');
});

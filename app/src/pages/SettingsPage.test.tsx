import { toast } from '@heroui/react';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';
import { GlobalProvider } from '../global/GlobalProvider';
import { installFakeProgram, type FakeProgramOptions } from '../test/fakeProgram';
import { SettingsPage } from './SettingsPage';

const en = {
  settings: { save: 'Save', saved: 'Saved', run: { portInvalid: 'Bad port', ipAny: 'any' } },
};

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function open(commands: FakeProgramOptions['commands']) {
  watchToasts();
  const fake = installFakeProgram({
    files: { '/res/locales/en.json': JSON.stringify(en), '/res/locales/zh.json': '{}' },
    store: { lang: 'en', region: 'global', theme: 'light' },
    commands: { update_tray_menu: () => null, restore_session: () => null, ...commands },
  });
  render(
    <GlobalProvider>
      <SettingsPage />
    </GlobalProvider>,
  );
  await screen.findByTestId('settings-run', {}, { timeout: 3000 });
  return fake;
}

const saveButton = (card: string) =>
  within(screen.getByTestId(card)).getByRole('button', { name: 'Save' });
const updates = (fake: ReturnType<typeof installFakeProgram>) =>
  fake.transport.calls.filter((c) => c.cmd === 'update_settings').map((c) => c.args);
// The texts handed to the toast area, as [kind, text].
let shown: [string, unknown][] = [];
function watchToasts() {
  shown = [];
  vi.spyOn(toast, 'success').mockImplementation((text) => (shown.push(['success', text]), ''));
  vi.spyOn(toast, 'danger').mockImplementation((text) => (shown.push(['danger', text]), ''));
}
const toasts = () => shown;

test('after a failed get_config both saves send the defaults, with log level "info"', async () => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  const fake = await open({
    get_config: () => {
      throw 'boom';
    },
    get_network_ips: () => 'not a list',
    update_settings: () => ({}),
  });
  await waitFor(() => expect(console.error).toHaveBeenCalledWith('get_config failed', 'boom'));
  await act(async () => fireEvent.click(saveButton('settings-run')));
  await act(async () => fireEvent.click(saveButton('settings-sync')));
  await waitFor(() => expect(updates(fake)).toHaveLength(2));
  expect(updates(fake)).toEqual([
    { args: { proxyAddr: '127.0.0.1:8309', logLevel: 'info' } },
    { args: { refreshIntervalSecs: 10800, syncMaxSec: 600 } },
  ]);
  await waitFor(() =>
    expect(toasts()).toEqual([
      ['success', 'Saved'],
      ['success', 'Saved'],
    ]),
  );
});

test('a port of 0 from the configuration is refused without a command; out-of-range hours and minutes are clamped', async () => {
  const fake = await open({
    get_config: () => ({
      proxy_addr: '10.1.2.3:0',
      refresh_interval_secs: 1700,
      sync_max_sec: 7200,
      log_level: 'warn',
    }),
    get_network_ips: () => ['192.168.0.5'],
    update_settings: () => ({}),
  });
  const run = screen.getByTestId('settings-run');
  await waitFor(() => expect(within(run).getAllByText('10.1.2.3').length).toBeGreaterThan(0));
  // The field shows the port it holds, so the refusal matches what the user sees.
  expect(within(run).getByRole('textbox')).toHaveProperty('value', '0');
  await act(async () => fireEvent.click(saveButton('settings-run')));
  await waitFor(() => expect(toasts()).toEqual([['danger', 'Bad port']]));
  expect(updates(fake)).toEqual([]);

  const sync = screen.getByTestId('settings-sync');
  // 0 hours and 120 minutes are shown at their bounds, which is what the save sends.
  expect(
    within(sync)
      .getAllByRole('textbox')
      .map((i) => (i as HTMLInputElement).value),
  ).toEqual(['1', '60']);
  await act(async () => fireEvent.click(saveButton('settings-sync')));
  await waitFor(() =>
    expect(updates(fake)).toEqual([{ args: { refreshIntervalSecs: 3600, syncMaxSec: 3600 } }]),
  );
});

test('a failed save shows the shell text as it is; while one save runs both buttons are pending', async () => {
  let finish: (v: unknown) => void = () => {};
  let calls = 0;
  const fake = await open({
    get_config: () => ({ proxy_addr: '0.0.0.0:8400' }),
    get_network_ips: () => [],
    update_settings: () => {
      calls++;
      if (calls === 1) throw 'invalid proxy address';
      return new Promise((res) => (finish = res));
    },
  });
  await waitFor(() =>
    expect(within(screen.getByTestId('settings-run')).getAllByText('any').length).toBeGreaterThan(
      0,
    ),
  );
  await act(async () => fireEvent.click(saveButton('settings-run')));
  await waitFor(() => expect(toasts()).toEqual([['danger', 'invalid proxy address']]));

  await act(async () => fireEvent.click(saveButton('settings-run')));
  await waitFor(() =>
    expect(saveButton('settings-sync').getAttribute('data-pending')).toBe('true'),
  );
  expect(saveButton('settings-run').getAttribute('data-pending')).toBe('true');
  await act(async () => fireEvent.click(saveButton('settings-sync')));
  expect(updates(fake)).toHaveLength(2);
  await act(async () => finish({}));
  await waitFor(() => expect(saveButton('settings-sync').getAttribute('data-pending')).toBeNull());
  expect(updates(fake)).toEqual([
    { args: { proxyAddr: '0.0.0.0:8400', logLevel: 'info' } },
    { args: { proxyAddr: '0.0.0.0:8400', logLevel: 'info' } },
  ]);
});

import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { installFakeProgram, type FakeProgramOptions } from '../test/fakeProgram';
import { applyThemeClass } from '../lib/theme';
import { GlobalProvider, useGlobal } from './GlobalProvider';

const files = {
  '/res/locales/en.json': JSON.stringify({ hello: 'Hello', only: { en: 'English only' } }),
  '/res/locales/zh.json': JSON.stringify({ hello: '你好' }),
};

function Probe() {
  const g = useGlobal();
  return (
    <div data-testid="probe">
      {JSON.stringify({ lang: g.lang, region: g.region, theme: g.theme, account: g.account })}
    </div>
  );
}

async function start(opts: FakeProgramOptions) {
  const fake = installFakeProgram({
    files,
    ...opts,
    commands: { update_tray_menu: () => null, restore_session: () => null, ...opts.commands },
  });
  render(
    <GlobalProvider>
      <Probe />
    </GlobalProvider>,
  );
  const probe = await screen.findByTestId('probe', {}, { timeout: 3000 });
  return { fake, state: JSON.parse(probe.textContent!) };
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('start-up', () => {
  test.each([
    ['zh-CN', 'zh', 'cn'],
    ['zh-Hant-TW', 'zh', 'cn'],
    ['en-GB', 'en', 'global'],
    ['fr-FR', 'en', 'global'],
    [null, 'en', 'global'],
  ])('locale %j without stored choices gives %s / %s, stored', async (locale, lang, region) => {
    const { fake, state } = await start({ locale });
    expect(state).toMatchObject({ lang, region, theme: 'system', account: null });
    expect(Object.fromEntries(fake.store)).toEqual({ lang, region, theme: 'system' });
    const names = fake.transport.calls.map((c) => c.cmd);
    expect(names.indexOf('plugin:fs|read_text_file')).toBeLessThan(
      names.indexOf('plugin:locale|get_locale'),
    );
    expect(names.indexOf('update_tray_menu')).toBeLessThan(names.indexOf('restore_session'));
    expect(fake.transport.calls.find((c) => c.cmd === 'update_tray_menu')!.args).toEqual({ lang });
  });

  test.each([
    ['1', 'cn', 'cn'],
    ['0', 'global', 'global'],
    ['mars', 'mars', 'mars'],
  ])('stored region %j reads %s and is stored as %s', async (stored, region, after) => {
    const { fake, state } = await start({ store: { lang: 'zh', region: stored, theme: 'dark' } });
    expect(state).toMatchObject({ lang: 'zh', region, theme: 'dark' });
    expect(fake.store.get('region')).toBe(after);
    expect(fake.transport.calls.some((c) => c.cmd === 'plugin:locale|get_locale')).toBe(false);
    expect(fake.transport.calls.find((c) => c.cmd === 'update_tray_menu')!.args).toEqual({
      lang: 'zh',
    });
  });

  test('a restored session sets the account; a failed restore is logged and the page opens', async () => {
    const account = { id: 7, name: 'Ada' };
    const { state } = await start({
      commands: { restore_session: () => ({ token: 't', account, balance: { amount: '1' } }) },
    });
    expect(state.account).toEqual(account);

    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    document.body.innerHTML = '';
    const failed = await start({
      commands: {
        restore_session: () => {
          throw 'UNAUTHORIZED: expired';
        },
      },
    });
    expect(failed.state.account).toBeNull();
    expect(errors).toHaveBeenCalledWith('restore session failed', 'UNAUTHORIZED: expired');
  });

  test('the splash stays at least 700 ms; Control-Q and Command-Shift-Q quit during it', async () => {
    const fake = installFakeProgram({
      files,
      commands: { update_tray_menu: () => null, restore_session: () => null, exit_app: () => null },
    });
    const t0 = performance.now();
    render(
      <GlobalProvider>
        <Probe />
      </GlobalProvider>,
    );
    expect(screen.getByTestId('splash')).toBeTruthy();
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'q', ctrlKey: true }));
      window.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Q', metaKey: true, shiftKey: true }),
      );
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'q' }));
    });
    await screen.findByTestId('probe', {}, { timeout: 3000 });
    expect(performance.now() - t0).toBeGreaterThanOrEqual(690);
    expect(fake.transport.calls.filter((c) => c.cmd === 'exit_app')).toHaveLength(2);
  });

  test('a missing translation file does not keep the page on the splash', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { state } = await start({ files: { '/res/locales/en.json': '{}' } });
    expect(state.lang).toBe('en');
  });
});

test('setLang stores, switches, then relabels the tray; a failed store write stops there', async () => {
  let api: ReturnType<typeof useGlobal> | null = null;
  function Grab() {
    api = useGlobal();
    return <span data-testid="probe">{api.lang}</span>;
  }
  const fake = installFakeProgram({
    files,
    store: { lang: 'en' },
    commands: { update_tray_menu: () => null, restore_session: () => null },
  });
  render(
    <GlobalProvider>
      <Grab />
    </GlobalProvider>,
  );
  await screen.findByTestId('probe', {}, { timeout: 3000 });
  await act(() => api!.setLang('zh'));
  expect(fake.store.get('lang')).toBe('zh');
  const tail = fake.transport.calls.slice(-3).map((c) => c.cmd);
  expect(tail).toEqual(['plugin:store|set', 'plugin:store|save', 'update_tray_menu']);
  await waitFor(() => expect(screen.getByTestId('probe').textContent).toBe('zh'));

  const { i18n } = await import('../lib/i18n');
  expect(i18n.t('hello')).toBe('你好');
  expect(i18n.t('only.en')).toBe('English only');
  expect(i18n.t('nowhere', 'fallback text')).toBe('fallback text');
  expect(i18n.t('nowhere.at.all')).toBe('nowhere.at.all');

  const before = fake.transport.calls.length;
  fake.transport.calls.length = 0;
  const failing = installFakeProgram({
    commands: {
      'plugin:store|save': () => {
        throw 'disk full';
      },
    },
  });
  // The provider keeps its store handle; its calls now reach the failing program.
  await expect(act(() => api!.setLang('en'))).rejects.toBe('disk full');
  expect(failing.transport.calls.some((c) => c.cmd === 'update_tray_menu')).toBe(false);
  expect(before).toBeGreaterThan(0);
});

test('useGlobal outside the provider fails', () => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  expect(() => render(<Probe />)).toThrow('useGlobal must be used within GlobalProvider');
});

test.each([
  ['light', 'dark', ['dark'], 'dark'],
  ['dark', 'light', ['light'], 'light'],
  ['light', '', ['light'], 'light'],
  ['light', null, ['light'], 'light'],
])('applyThemeClass from %s with %j', (start, name, classes, attr) => {
  const root = document.documentElement;
  root.className = '';
  applyThemeClass(start);
  applyThemeClass(name);
  expect([...root.classList]).toEqual(classes);
  expect(root.getAttribute('data-theme')).toBe(attr);
});

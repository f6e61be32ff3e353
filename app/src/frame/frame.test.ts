import { afterEach, expect, test, vi } from 'vitest';
import { installFakeProgram } from '../test/fakeProgram';
import { avatarLabel, selectedNav, signOut } from './AppHeader';

afterEach(() => vi.restoreAllMocks());

test.each([
  ['/', 'overview'],
  ['/ai-key', 'aiKey'],
  ['/grant', 'aiKey'],
  ['/agents', 'aiKey'],
  ['/grant/12', 'aiKey'],
  ['/grantx', 'overview'],
  ['/settings', 'settings'],
  ['/settings/x', 'overview'],
  ['/nowhere', 'overview'],
])('path %s selects %s', (path, key) => {
  expect(selectedNav(path)).toBe(key);
});

test.each([
  [{ id: 1, name: 'Ada Byron', avatar: '' }, 'Ad, Ada Byron'],
  [{ id: 1, name: 'Ada', avatar: 'https://img.example/a.png' }, 'Ad, Ada'],
  [{ id: 1, name: 'Ada', avatar: '🦊#ff8800' }, 'Ada'],
  [{ id: 42, name: '' }, '42'],
  [{ id: 4242 }, '42, 4242'],
])('the avatar button of %j is named %j', (account, want) => {
  expect(avatarLabel(account)).toBe(want);
});

const session = { auth_token: 't', expired_at: 1, account: { id: 1 }, lang: 'en' };

test.each([
  ['running gateway', {}, ['sync_fee', 'reset_stats'], 0],
  ['stopped gateway', { reset_stats: 'service not started' }, ['sync_fee', 'reset_stats'], 1],
  ['failed report', { sync_fee: 'boom' }, ['sync_fee'], 1],
])(
  'sign-out with a %s deletes the session keys and clears the account',
  async (_, failures: Record<string, string>, sent, logged) => {
    const fail = (name: string, answer: string) => () => {
      if (failures[name]) throw failures[name];
      return answer;
    };
    const fake = installFakeProgram({
      store: session,
      commands: {
        sync_fee: fail('sync_fee', 'synced'),
        reset_stats: fail('reset_stats', 'Usage stats reset'),
      },
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const setAccount = vi.fn();
    await signOut(setAccount);
    expect(fake.transport.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'))).toEqual(
      sent,
    );
    expect(Object.fromEntries(fake.store)).toEqual({ lang: 'en' });
    expect(fake.saves).toBe(1);
    expect(setAccount).toHaveBeenCalledWith(null);
    expect(errors).toHaveBeenCalledTimes(logged);
    if (logged) expect(errors.mock.calls[0][0]).toBe('sign out failed');
  },
);

test('sign-out clears the account even when the store cannot be opened', async () => {
  installFakeProgram({
    commands: {
      sync_fee: () => 'synced',
      reset_stats: () => 'ok',
      'plugin:store|load': () => {
        throw 'store broken';
      },
    },
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  const setAccount = vi.fn();
  await signOut(setAccount);
  expect(setAccount).toHaveBeenCalledWith(null);
});

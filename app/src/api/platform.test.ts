import { beforeEach, describe, expect, test } from 'vitest';
import { installFakeProgram } from '../test/fakeProgram';
import { DEFAULT_API_URL, DEV_ORIGIN, WEBSITE_BASE } from '../lib/config';
import {
  errorText,
  normalizeList,
  PlatformApiClient,
  resetPlatformClientForTests,
  websiteBase,
} from './platform';

beforeEach(() => resetPlatformClientForTests());

describe('PlatformApiClient', () => {
  test('without a token nothing is sent', async () => {
    const fake = installFakeProgram({ http: () => ({ status: 200, body: '{}' }) });
    await expect(PlatformApiClient.get('/v1/x')).rejects.toThrow('not signed in');
    fake.store.set('auth_token', '');
    await expect(PlatformApiClient.get('/v1/x')).rejects.toThrow('not signed in');
    expect(fake.requests).toEqual([]);
  });

  test('headers, base URL and body', async () => {
    const fake = installFakeProgram({
      store: { auth_token: 'tok', api_url: '' },
      http: () => ({ status: 200, body: '{"a":1}' }),
    });
    expect(await PlatformApiClient.get('/v1/usage/total?year=2026&month=1')).toEqual({ a: 1 });
    fake.store.set('api_url', 'https://other.example');
    await PlatformApiClient.post('/v1/grant/rate', { id: 1 });
    await PlatformApiClient.del('/v1/x');
    const [get, post, del] = fake.requests;
    expect(get.url).toBe(`${DEFAULT_API_URL}/v1/usage/total?year=2026&month=1`);
    expect(get.headers).toEqual({ 'mov-auth': 'tok', 'mov-client': 'hub' });
    expect(post.url).toBe('https://other.example/v1/grant/rate');
    expect(post.method).toBe('POST');
    expect(post.headers['Content-Type']).toBe('application/json');
    expect(post.body).toBe('{"id":1}');
    expect(del.method).toBe('DELETE');
    expect(del.headers['Content-Type']).toBeUndefined();
  });

  test.each([
    [200, '', undefined],
    [200, 'plain words', 'plain words'],
    [200, '[1,2]', [1, 2]],
  ])('status %d body %j gives %j', async (status, body, want) => {
    installFakeProgram({ store: { auth_token: 't' }, http: () => ({ status, body }) });
    expect(await PlatformApiClient.get('/p')).toEqual(want);
  });

  test.each([
    [404, '{"message":"no such key"}', 'no such key'],
    [500, 'upstream exploded', 'upstream exploded'],
    [502, '', 'HTTP 502'],
    [502, '{"code":7}', 'HTTP 502'],
    [400, '"bad thing"', 'bad thing'],
    [401, '{"message":""}', 'HTTP 401'],
    [503, '[1]', 'HTTP 503'],
    [500, '42', 'HTTP 500'],
    // A message that is not text is no message: never "[object Object]".
    [400, '{"message":{"a":1}}', 'HTTP 400'],
    [400, '{"message":["x"]}', 'HTTP 400'],
  ])('status %d body %j fails with %j', async (status, body, want) => {
    installFakeProgram({ store: { auth_token: 't' }, http: () => ({ status, body }) });
    await expect(PlatformApiClient.get('/p')).rejects.toThrow(want);
  });

  test('an HTTP plugin refusal passes through unchanged', async () => {
    installFakeProgram({
      store: { auth_token: 't' },
      http: () => {
        throw 'url not allowed on the configured scope: https://x';
      },
    });
    await expect(PlatformApiClient.get('/p')).rejects.toBe(
      'url not allowed on the configured scope: https://x',
    );
  });
});

test('errorText', () => {
  expect(errorText({ message: 5 }, 400)).toBe('5');
  expect(errorText(null, 418)).toBe('HTTP 418');
  expect(errorText({ message: { text: 'x' } }, 422)).toBe('HTTP 422');
});

test.each([
  [[1], [1]],
  [{ items: [1], data: [2] }, [1]],
  [{ data: [2] }, [2]],
  [{ data: { items: [3] } }, [3]],
  [{ data: { list: [3] } }, []],
  [null, []],
  [undefined, []],
  ['text', []],
  [{ items: 'x' }, []],
])('normalizeList(%j) = %j', (reply, want) => {
  expect(normalizeList(reply)).toEqual(want);
});

describe('websiteBase', () => {
  test.each([
    [undefined, WEBSITE_BASE],
    ['', WEBSITE_BASE],
    ['http://127.0.0.1:9000', DEV_ORIGIN],
    ['http://localhost:9000', DEV_ORIGIN],
    ['https://api.example', WEBSITE_BASE],
  ])('api_url %j', async (apiUrl, want) => {
    installFakeProgram({ store: apiUrl === undefined ? {} : { api_url: apiUrl } });
    expect(await websiteBase()).toBe(want);
  });

  test('an unreadable store gives the web site base', async () => {
    installFakeProgram({
      commands: {
        'plugin:store|load': () => {
          throw 'store broken';
        },
      },
    });
    expect(await websiteBase()).toBe(WEBSITE_BASE);
  });
});

import { describe, expect, test } from 'vitest';
import {
  agentAddress,
  agentRatingSummary,
  applyRating,
  fillSetupTemplate,
  maskSecret,
  mergeGrant,
  nameInitials,
  setupChoices,
  withQueryParams,
} from './agents';

describe('grant merge', () => {
  const agents = [
    {
      id: 5,
      name: 'Known',
      rating: 4,
      rating_count: 2,
      logo_url: 'l',
      integration_type: 2,
      my_rating: 3,
    },
    { id: '9', name: 'Nine' },
  ];

  test('the grant agent overlays the known agent of the same id', () => {
    const item = mergeGrant(
      {
        id: 1,
        agent: { id: 5, name: '', rating: null, version: '2' },
        ai_key: { id: 3, access_key: 'ak', month_used: '1', maximum: null },
        maximum: 9,
      },
      agents,
    );
    expect(item.agentId).toBe(5);
    expect(item.agent).toMatchObject({
      id: 5,
      name: 'Known',
      rating: 4,
      rating_count: 2,
      logo_url: 'l',
      version: '2',
    });
    expect(item.integration_type).toBe(2);
    expect(item.rating).toBe(3);
    expect(item).toMatchObject({ id: 1, status: 2, month_used: '1', maximum: 9 });
  });

  test('a grant with an agent id text finds the agent of that number', () => {
    expect(mergeGrant({ agent_id: 9 }, agents).agent.name).toBe('Nine');
  });

  test('a key id without a key becomes a key; the card id follows it', () => {
    const item = mergeGrant({ ai_key_id: 7, agent_id: 77 }, []);
    expect(item.ai_key).toEqual({ id: 7, access_key: '' });
    expect(item.id).toBe('grant_7');
    expect(item.agent.name).toBe('App #77');
    expect(item.integration_type).toBe(1);
  });

  test.each([
    [{}, 'Agent', 'grant_undefined'],
    [{ agent_id: 3 }, 'App #3', 'grant_3'],
  ])('names and ids without data: %j', (grant, name, id) => {
    const item = mergeGrant(grant, []);
    expect(item.agent.name).toBe(name);
    expect(item.id).toBe(id);
  });

  test.each([
    [{ status: 3, ai_key: { status: 2 } }, 3],
    [{ ai_key: { status: 3 } }, 3],
    [{}, 2],
  ])('status of %j', (grant, status) => {
    expect(mergeGrant(grant, []).status).toBe(status);
  });

  test.each([
    [{ rating: 2, my_rating: 4 }, 2],
    [{ my_rating: '4' }, 4],
    [{ agent: { my_rating: 1 } }, 1],
    [{}, undefined],
  ])('own rating of %j', (grant, rating) => {
    expect(mergeGrant(grant, []).rating).toBe(rating);
  });

  test('a rating reaches every grant of the agent', () => {
    const grants = [{ agent_id: 5 }, { agent: { id: '5' } }, { agent_id: 6 }];
    expect(applyRating(grants, 5, 4).map((g) => (g as { rating?: number }).rating)).toEqual([
      4,
      4,
      undefined,
    ]);
  });
});

test.each([
  [{ rating: 4, rating_count: 10, meta: { rating: 5, rating_count: 10 } }, 4.5, '4.5', 20],
  [{ rating: 0, meta: '{"rating":3}' }, 3, '3.0', 0],
  [{ rating: 4.25, meta: '{broken' }, 4.25, '4.3', 0],
  [{}, 0, '0.0', 0],
  [null, 0, '0.0', 0],
])('agentRatingSummary(%j)', (agent, rating, text, count) => {
  expect(agentRatingSummary(agent)).toEqual({ rating, ratingFormatted: text, ratingCount: count });
});

test.each([
  [
    '{gate_url}/x {provider_id} {access_key}:{access_secret} {gate_url}',
    'http://g/p_1/x 1 sk:sk http://g/p_1',
  ],
  ['{access_key} {unknown}', 'sk {unknown}'],
  [undefined, ''],
])('fillSetupTemplate(%j)', (template, want) => {
  expect(
    fillSetupTemplate(template, {
      gateUrl: 'http://g/p_1',
      providerId: '1',
      accessKey: 'sk',
      accessSecret: 'sk',
    }),
  ).toBe(want);
});

test.each([
  [
    'https://a.example/start?x=1',
    { from: 'movra', action: 'start' },
    'https://a.example/start?x=1&from=movra&action=start',
  ],
  ['https://a.example/?from=old', { from: 'movra', action: '' }, 'https://a.example/?from=movra'],
  ['/agents/3', { from: 'movra' }, 'https://movra.ai/agents/3?from=movra'],
  ['', { from: 'movra' }, ''],
  ['http://[bad', { from: 'movra' }, 'http://[bad'],
])('withQueryParams(%j)', (address, params, want) => {
  expect(withQueryParams(address, params)).toBe(want);
});

test.each([
  ['ada lovelace king', 'AL'],
  ['solo', 'S'],
  ['AP', 'A'],
  ['', ''],
])('nameInitials(%j) = %s', (name, want) => {
  expect(nameInitials(name)).toBe(want);
});

test.each([
  [{ redirect_uris: ['https://a/callback', 'https://a/home'] }, 'https://a/home'],
  [
    { redirect_uris: '["https://a/sign/callback"]', homepage_url: 'https://h' },
    'https://a/sign/callback',
  ],
  [{ redirect_uris: '{broken', homepage_url: ' https://h ' }, ' https://h '],
  [{ redirect_uris: '{"a":1}', homepage_url: '  ' }, ''],
  [{}, ''],
])('agentAddress(%j)', (agent, want) => {
  expect(agentAddress(agent)).toBe(want);
});

test('set-up choices: providers by first appearance, named or numbered; distinct categories', () => {
  expect(
    setupChoices([
      { provider_id: 12, provider_name: 'A', category: 'chat' },
      { provider_id: 12, provider_name: 'B', category: '' },
      { provider_id: 4, category: 'image' },
      { provider_id: null, category: 'chat' },
    ]),
  ).toEqual({
    providers: [
      { id: 12, name: 'A' },
      { id: 4, name: '#4' },
    ],
    categories: ['chat', 'image'],
  });
});

test.each([
  ['sk-secret-0123456789', 'sk-••••••••6789'],
  ['0123456789abcdef', '012••••••••cdef'],
  ['0123456789abcde', '••••••••'],
  ['ab', '••••••••'],
  ['', ''],
])('maskSecret(%j) = %s', (secret, want) => {
  expect(maskSecret(secret)).toBe(want);
  expect(maskSecret(secret)).not.toContain(secret.length > 0 ? secret : '\u0000');
});

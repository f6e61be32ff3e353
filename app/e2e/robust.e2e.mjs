// The built page in Chromium against a malformed platform and program: answers of the wrong
// shape, far more items than a page asks for, a 2 MB streamed answer, very long texts; and the
// colour-scheme preference while the theme is "system". Long tasks are measured with a
// PerformanceObserver; their bounds are the only time bounds here and have margin.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { createProgram, json, launchBrowser, newProgramPage, startServer } from './fakeProgram.mjs';

const app = join(dirname(fileURLToPath(import.meta.url)), '..');
const locales = {
  'en.json': readFileSync(join(app, 'locales/en.json'), 'utf8'),
  'zh.json': readFileSync(join(app, 'locales/zh.json'), 'utf8'),
};
const shots = process.env.MOVRA_SCREENSHOT_DIR || join(tmpdir(), 'movra-page-shots');
mkdirSync(shots, { recursive: true });
const en = JSON.parse(locales['en.json']);
const zh = JSON.parse(locales['zh.json']);

let browser;
let web;
let platform = () => ({ status: 404, body: '' });
const platformCalls = [];

before(async () => {
  web = await startServer(join(app, 'dist'), (req, url, body) => {
    platformCalls.push({ method: req.method, url: url.pathname + url.search, body });
    return platform(req, url, body);
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  web?.server.close();
});

const activeKey = {
  id: 1,
  name: 'k1',
  status: 2,
  abilities: ['chat'],
  access_key: 'ak-1',
  month_used: '0',
};

function signedIn(commands = {}, store = {}) {
  const program = createProgram({
    locales,
    store: { lang: 'en', region: 'global', theme: 'light', auth_token: 'tok-1', ...store },
    commands: {
      update_tray_menu: () => null,
      restore_session: () => ({
        token: 'tok-1',
        account: { id: 42, name: 'Ada', avatar: '' },
        balance: { amount: '1' },
      }),
      get_status: () => ({ running: true, proxy_addr: '127.0.0.1:8309' }),
      refresh_server: () => 'Caches refreshed',
      fetch_agents: () => ({ agents: [] }),
      ai_key_secret: () => 'sk-secret',
      get_config: () => ({ proxy_addr: '127.0.0.1:8309' }),
      get_network_ips: () => [],
      exit_app: () => null,
      ...commands,
    },
  });
  program.store.set('api_url', web.origin);
  return program;
}

async function openPage(program, route, viewport = { width: 1024, height: 768 }) {
  const { page, errors } = await newProgramPage(browser, program, {
    viewport,
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  const warnings = [];
  page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
  await page.goto(`${web.origin}/index.html#${route}`);
  await page.clock.fastForward(800);
  return { page, errors, warnings };
}

// The frame is whole: header with its tabs, the footer, and Ctrl+Q still asks the program to quit.
async function assertFrame(page, program) {
  await page.getByRole('tablist', { name: 'Navigation' }).waitFor();
  await page.getByTestId('footer').waitFor();
  const quits = program.calls.filter((c) => c.cmd === 'exit_app').length;
  await page.keyboard.press('Control+q');
  for (
    let i = 0;
    i < 100 && program.calls.filter((c) => c.cmd === 'exit_app').length === quits;
    i++
  )
    await page.waitForTimeout(20);
  assert.equal(
    program.calls.filter((c) => c.cmd === 'exit_app').length,
    quits + 1,
    'Ctrl+Q sends exit_app',
  );
}

// Starts collecting long tasks of the main thread; `longest` answers the longest one since.
const watchLongTasks = (page) =>
  page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) =>
      window.__longTasks.push(...list.getEntries().map((e) => e.duration)),
    ).observe({ type: 'longtask' });
  });
const longest = (page) => page.evaluate(() => Math.max(0, ...window.__longTasks));

// A long-task bound is checked on the best of up to three runs: a loaded machine only ever makes
// tasks longer, so one run within the bound shows the page's own work fits in it.
async function bestOf(bound, run) {
  const seen = [];
  for (let i = 0; i < 3; i++) {
    seen.push(await run());
    if (seen.at(-1) < bound) break;
  }
  return { best: Math.min(...seen), seen: seen.map((ms) => Math.round(ms)) };
}

const grantsAnswer = (items) => json({ items, meta: { total: items.length } });
const agentGrant = (agent) => ({
  id: 'g1',
  agent_id: 5,
  agent: { id: 5, name: 'Agent A', ...agent },
  ai_key: { id: 7, access_key: 'ak-7' },
  status: 2,
});

// Each answer is malformed in one way; the page shows the item's fallback (or its error card)
// and the frame keeps working.
const malformed = [
  {
    name: 'a keys list {"items":[null]}',
    route: '/ai-key',
    platform: (url) => url.pathname === '/v1/ai-key' && json({ items: [null] }),
    check: async (page) => {
      await page.getByText(en.common.label.empty).waitFor();
      assert.equal(await page.getByTestId('key-card').count(), 0);
    },
    warning: /ai-key list: 1 malformed item\(s\) dropped at index 0/,
  },
  {
    name: 'a key whose name and access_key are objects',
    route: '/ai-key',
    platform: (url) =>
      url.pathname === '/v1/ai-key' &&
      json({ items: [{ ...activeKey, name: { a: 1 }, access_key: { b: 2 } }] }),
    check: async (page) => assert.equal(await page.getByTestId('key-name').textContent(), '#1'),
  },
  {
    name: 'a grants list [null]',
    route: '/grant',
    platform: (url) => url.pathname === '/v1/grant' && json([null]),
    check: async (page) => {
      await page.getByText(en.grant.empty_filter).waitFor();
      assert.equal(await page.getByTestId('grant-card').count(), 0);
    },
    warning: /grant list: 1 malformed item\(s\) dropped at index 0/,
  },
  {
    name: 'an agent version {} and a version 0',
    route: '/grant',
    platform: (url) =>
      url.pathname === '/v1/grant' &&
      grantsAnswer([agentGrant({ version: {} }), { ...agentGrant({ version: 0 }), id: 'g2' }]),
    check: async (page) => {
      const cards = page.getByTestId('grant-card');
      await cards.nth(1).waitFor();
      for (const card of [cards.nth(0), cards.nth(1)]) {
        const chips = await card.locator('[data-slot=chip], .chip').allTextContents();
        assert.ok(!chips.some((c) => /^v/.test(c)), `no version chip: ${JSON.stringify(chips)}`);
        // Name, rating, integration and state, and nothing between them (no stray "0").
        const row = await card
          .getByTestId('agent-name')
          .evaluate((el) => el.parentElement.textContent);
        assert.equal(row, `Agent A0.0${en.grant.integration_type.oauth}${en.common.status.active}`);
      }
    },
  },
  {
    name: 'set-up scripts [null]',
    route: '/grant',
    platform: (url) =>
      url.pathname === '/v1/grant' &&
      grantsAnswer([
        agentGrant({ integration_type: 2, setup: { type: 'script', scripts: [null] } }),
      ]),
    check: async (page) => {
      await page.getByTestId('agent-action').click();
      await page.getByTestId('gateway-info').waitFor();
    },
  },
  {
    name: 'a script os that is an object, a command that is not text',
    route: '/grant',
    platform: (url) =>
      url.pathname === '/v1/grant' &&
      grantsAnswer([
        agentGrant({
          integration_type: 2,
          setup: {
            type: 'script',
            scripts: [
              { os: { x: 1 }, command: 'run {gate_url}' },
              { os: 'Linux', command: ['x'] },
            ],
          },
        }),
      ]),
    check: async (page) => {
      await page.getByTestId('agent-action').click();
      await page.getByTestId('setup-command').getByText('run http://127.0.0.1:8309').waitFor();
      await page.getByRole('tab', { name: 'Linux' }).click();
      await page.waitForFunction(
        () => document.querySelector('[data-testid=setup-command]')?.textContent === '',
      );
    },
  },
  {
    name: 'manual_steps items that are not text',
    route: '/grant',
    platform: (url) =>
      url.pathname === '/v1/grant' &&
      grantsAnswer([
        agentGrant({
          integration_type: 2,
          setup: { type: 'manual', manual_steps: [{ a: 1 }, 'open {gate_url}', 7] },
        }),
      ]),
    check: async (page) => {
      await page.getByTestId('agent-action').click();
      await page.getByTestId('setup-step').first().waitFor();
      assert.deepEqual(await page.getByTestId('setup-step').allTextContents(), [
        'open http://127.0.0.1:8309',
      ]);
    },
  },
  {
    name: 'a models answer [null]',
    route: '/ai-key',
    platform: (url) =>
      (url.pathname === '/v1/ai-key' && json({ items: [activeKey] })) ||
      (url.pathname === '/v1/ai-key/1/models' && json([null])),
    check: async (page) => {
      await page.getByTestId('playground-open').click();
      // No models: the categories come from the key's abilities, and no model can be chosen.
      await page.getByTestId('playground-category').waitFor();
      await page.waitForFunction(
        () => document.querySelector('[data-testid=playground-model]')?.disabled === true,
      );
    },
    warning: /ai-key models: 1 malformed item\(s\) dropped at index 0/,
  },
  {
    name: 'a model code that is an object',
    route: '/ai-key',
    platform: (url) =>
      (url.pathname === '/v1/ai-key' && json({ items: [activeKey] })) ||
      (url.pathname === '/v1/ai-key/1/models' &&
        json([{ id: 3, code: { x: 1 }, category: 'chat', provider_id: 2 }])),
    check: async (page) => {
      await page.getByTestId('playground-open').click();
      await page.waitForFunction(
        () => document.querySelector('[data-testid=playground-model]')?.value === '2_3_',
      );
      assert.equal(JSON.parse(await page.locator('#playground-body').inputValue()).model, '');
    },
  },
  {
    name: 'a key id that is not a number',
    route: '/ai-key',
    platform: (url) =>
      url.pathname === '/v1/ai-key' && json({ items: [{ ...activeKey, id: 'x1' }] }),
    check: async (page, program) => {
      const from = platformCalls.length;
      await page.getByTestId('playground-open').click();
      await page.getByTestId('playground').waitFor();
      await page.getByTestId('playground-category').waitFor();
      assert.equal(program.calls.filter((c) => c.cmd === 'ai_key_secret').length, 0);
      assert.ok(
        !platformCalls.slice(from).some((c) => /\/models/.test(c.url)),
        'no models request',
      );
    },
  },
  {
    name: 'get_status counts that are objects',
    route: '/',
    platform: (url) => url.pathname === '/v1/usage/total' && json([]),
    commands: {
      get_status: () => ({
        running: true,
        proxy_addr: '127.0.0.1:8309',
        request_count: { n: 1 },
        key_count: [2],
        self_fee: { a: 1 },
        balance: 'x',
      }),
    },
    check: async (page) => {
      const card = (label) => page.getByTestId('stat-card').filter({ hasText: label });
      await card(en.dashboard.stats.requests).getByText('0', { exact: true }).waitFor();
      await card(en.dashboard.stats.keyCount).getByText('0', { exact: true }).waitFor();
      await card(en.dashboard.stats.selfFee).getByText('0 t').waitFor();
    },
  },
  {
    name: 'an error message that is an object',
    route: '/ai-key',
    platform: (url) => url.pathname === '/v1/ai-key' && json({ message: { text: 'no' } }, 400),
    check: async (page) => {
      await page.getByTestId('list-error').getByText('HTTP 400').waitFor();
      assert.ok(!(await page.textContent('body')).includes('[object Object]'));
    },
  },
  {
    name: 'times out of range on key and grant cards',
    route: '/ai-key',
    platform: (url) =>
      url.pathname === '/v1/ai-key' && json({ items: [{ ...activeKey, last_used_at: 1e20 }] }),
    check: async (page) => {
      await page.getByTestId('key-card').getByText(`${en.ai_key.last_used}: \u2014`).waitFor();
      assert.ok(!(await page.textContent('body')).includes('Invalid Date'));
    },
  },
];

for (const c of malformed) {
  test(`malformed: ${c.name}`, async () => {
    platform = (req, url) => c.platform(url) || json([]);
    const program = signedIn(c.commands);
    const { page, errors, warnings } = await openPage(program, c.route);
    await c.check(page, program);
    await assertFrame(page, program);
    assert.equal(await page.getByTestId('error-card').count(), 0);
    if (c.warning)
      assert.ok(
        warnings.some((w) => c.warning.test(w)),
        `a warning like ${c.warning}: ${warnings}`,
      );
    assert.deepEqual(errors, []);
    await page.context().close();
  });
}

// A body answer of the wrong shape ends that reading with its error, shown once: the page asks
// for no more of that body, and a filter change starts no reading that keeps going.
const malformedBodies = [{}, 42, null, [], 'done', { done: 'true' }, { done: 1 }, { done: false }];
for (const answer of malformedBodies) {
  test(`malformed: a body answer ${JSON.stringify(answer)}`, async () => {
    platform = () => json({ items: [activeKey] });
    const program = signedIn({ 'plugin:http|fetch_read_body': () => answer });
    const count = (cmd) => program.calls.filter((c) => c.cmd === `plugin:http|${cmd}`).length;
    const { page, errors } = await openPage(program, '/ai-key');
    const error = page.getByTestId('list-error');
    await error.getByText('malformed answer to plugin:http|fetch_read_body').waitFor();
    await page.getByRole('tab', { name: en.ai_key.filter.all }).click();
    for (let i = 0; i < 100 && count('fetch') < 2; i++) await page.waitForTimeout(20);
    await page.waitForTimeout(500);
    const reads = count('fetch_read_body');
    await page.waitForTimeout(500);
    assert.equal(count('fetch_read_body'), reads, 'nothing reads on');
    assert.equal(reads, count('fetch'), `one read per request: ${reads} of ${count('fetch')}`);
    assert.ok(reads <= 4, `${reads} reads`);
    assert.equal(await error.count(), 1);
    assert.equal(await page.getByText(en.common.label.loading).count(), 0);
    await assertFrame(page, program);
    assert.deepEqual(errors, []);
    await page.context().close();
  });
}

// A store answer that is not [value, exists] is no value: start-up completes in the language
// the system's locale gives.
for (const answer of [42, true, {}, 'en', [], ['zh'], ['zh', 'yes'], null]) {
  test(`malformed: a store answer ${JSON.stringify(answer)}`, async () => {
    const program = createProgram({
      locales,
      commands: {
        'plugin:store|get': () => answer,
        update_tray_menu: () => null,
        restore_session: () => null,
        exit_app: () => null,
      },
    });
    const { page, errors } = await openPage(program, '/sign-in');
    await page.getByRole('heading', { name: en.sign.in.title }).waitFor();
    await page.getByRole('button', { name: en.common.region.global }).waitFor();
    assert.equal(program.store.get('lang'), 'en');
    assert.deepEqual(errors, []);
    await page.context().close();
  });
}

test('a stored region other than global or cn marks exactly one entry', async () => {
  const program = createProgram({
    locales,
    store: { lang: 'en', region: 'eu', theme: 'light' },
    commands: { update_tray_menu: () => null, restore_session: () => null },
  });
  const { page, errors } = await openPage(program, '/sign-in');
  await page.getByRole('button', { name: en.common.region.global }).click();
  const checked = await page
    .getByRole('menuitemradio')
    .evaluateAll((items) =>
      items.filter((i) => i.getAttribute('aria-checked') === 'true').map((i) => i.textContent),
    );
  assert.deepEqual(checked, [en.common.region.global]);
  assert.equal(program.store.get('region'), 'eu');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('10,000 keys or grants in one answer: ten cards, the pager from the total, no long task over 200 ms', async () => {
  const keys = Array.from({ length: 10000 }, (_, i) => ({
    ...activeKey,
    id: i + 1,
    name: `key ${i + 1}`,
    month_used: '1.5',
    maximum: 10,
  }));
  const grants = Array.from({ length: 10000 }, (_, i) => ({
    ...agentGrant({ name: `agent ${i}` }),
    id: `g${i}`,
    agent_id: i,
  }));
  // The first page of each list is small; the filters "all" and "extra" answer with 10,000 items.
  platform = (req, url) => {
    if (url.pathname === '/v1/ai-key' && url.searchParams.get('status') === null)
      return json({ items: keys, meta: { total_count: 10000 } });
    if (url.pathname === '/v1/ai-key')
      return json({ items: [activeKey], meta: { total_count: 1 } });
    if (url.pathname === '/v1/grant' && url.searchParams.get('integration_type') === '2')
      return json({ items: grants });
    if (url.pathname === '/v1/grant') return grantsAnswer([agentGrant({})]);
    return json([]);
  };
  const program = signedIn();
  const { page, errors } = await openPage(program, '/ai-key');
  await page.getByTestId('key-card').waitFor();

  // Only the answer's arrival is measured, not the mounting of the page.
  const keys10000 = await bestOf(200, async () => {
    await page.getByRole('tab', { name: en.ai_key.filter.active }).click();
    await page.getByTestId('page-nav').waitFor({ state: 'detached' });
    await watchLongTasks(page);
    await page.getByRole('tab', { name: en.ai_key.filter.all }).click();
    await page.getByTestId('page-nav').getByText('Page 1 · 10000 items').waitFor();
    assert.equal(await page.getByTestId('key-card').count(), 10);
    assert.deepEqual(await page.getByTestId('page-nav').getByRole('button').allTextContents(), [
      '',
      '1',
      '2',
      '1000',
      '',
    ]);
    await page.waitForTimeout(300);
    return longest(page);
  });

  await page.getByRole('tab', { name: en.ai_key.tabs.agents }).click();
  await page.getByTestId('grant-card').waitFor();
  const grants10000 = await bestOf(200, async () => {
    await page.getByRole('tab', { name: en.grant.tabs.all }).click();
    await page.getByTestId('page-nav').waitFor({ state: 'detached' });
    await watchLongTasks(page);
    await page.getByRole('tab', { name: en.grant.tabs.extra }).click();
    // No total in the answer: the number of items received counts.
    await page.getByTestId('page-nav').getByText('Page 1 · 10000 items').waitFor();
    assert.equal(await page.getByTestId('grant-card').count(), 10);
    await page.waitForTimeout(300);
    return longest(page);
  });
  console.log(`longest task (ms) per run: keys ${keys10000.seen}, grants ${grants10000.seen}`);
  assert.ok(keys10000.best < 200, `keys: tasks of ${keys10000.seen} ms`);
  assert.ok(grants10000.best < 200, `grants: tasks of ${grants10000.seen} ms`);
  await assertFrame(page, program);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a total past the exact integers shows no pager and the page stays alive; the largest total pages to its end', async () => {
  const keys = Array.from({ length: 10 }, (_, i) => ({
    ...activeKey,
    id: i + 1,
    name: `key ${i}`,
  }));
  // The first list is small; "all" answers a total of 1e17, "revoked" the largest exact one.
  const totals = { 2: 1, 3: 2 ** 53 - 1 };
  platform = (req, url) =>
    url.pathname === '/v1/ai-key'
      ? json({ items: keys, meta: { total_count: totals[url.searchParams.get('status')] ?? 1e17 } })
      : json([]);
  const program = signedIn();
  const { page, errors } = await openPage(program, '/ai-key');
  await page.getByTestId('key-card').nth(9).waitFor();
  const nav = page.getByTestId('page-nav');

  // Clicks and waits until the list it asks for (its path matching `asked`) has been answered.
  const clickFor = async (target, asked) => {
    const from = platformCalls.length;
    await target.click();
    while (!platformCalls.slice(from).some((c) => asked.test(c.url))) await page.waitForTimeout(20);
    await page.waitForTimeout(300);
  };

  const huge = await bestOf(200, async () => {
    await watchLongTasks(page);
    await clickFor(page.getByRole('tab', { name: en.ai_key.filter.all }), /&page_size=10$/);
    assert.equal(await nav.count(), 0, 'no pager for a total of 1e17');
    assert.equal(await page.getByTestId('key-card').count(), 10);
    const slowest = await longest(page);
    await clickFor(page.getByRole('tab', { name: en.ai_key.filter.active }), /&status=2$/);
    return slowest;
  });
  await assertFrame(page, program);

  await page.getByRole('tab', { name: en.ai_key.filter.revoked }).click();
  await nav.getByText('Page 1 · 9007199254740991 items').waitFor();
  const last = await bestOf(200, async () => {
    await watchLongTasks(page);
    await clickFor(
      nav.getByRole('button', { name: '900719925474100', exact: true }),
      /page=900719925474100&/,
    );
    await nav.getByText('Page 900719925474100 · 9007199254740991 items').waitFor();
    assert.deepEqual(await nav.getByRole('button').allTextContents(), [
      '',
      '1',
      '900719925474099',
      '900719925474100',
      '',
    ]);
    const slowest = await longest(page);
    await clickFor(nav.getByRole('button', { name: '1', exact: true }), /page=1&/);
    return slowest;
  });
  console.log(`longest task (ms) per run: total 1e17 ${huge.seen}, last of 2^53-1 ${last.seen}`);
  assert.ok(huge.best < 200 && last.best < 200, `tasks of ${huge.seen} and ${last.seen} ms`);
  await assertFrame(page, program);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a 2 MB streamed answer: shown whole, no main-thread task over 100 ms', async () => {
  // 20,000 events of about 100 bytes, sent in 200 pieces.
  const events = Array.from(
    { length: 20000 },
    (_, i) =>
      `data: {"choices":[{"delta":{"content":"w${String(i).padStart(5, '0')} ${'x'.repeat(46)} "}}]}\n\n`,
  );
  const pieces = [];
  for (let i = 0; i < events.length; i += 100) pieces.push(events.slice(i, i + 100).join(''));
  pieces.push('data: [DONE]\n\n');
  const size = pieces.reduce((n, p) => n + p.length, 0);
  assert.ok(size >= 2e6, `the stream holds ${size} bytes`);
  const expected = Array.from(
    { length: 20000 },
    (_, i) => `w${String(i).padStart(5, '0')} ${'x'.repeat(46)} `,
  ).join('');
  platform = (req, url) => {
    if (url.pathname === '/v1/chat/completions')
      return {
        status: 200,
        headers: { 'Content-Type': 'text/event-stream' },
        delay: 5,
        chunks: pieces,
      };
    if (url.pathname === '/v1/ai-key') return json({ items: [activeKey] });
    if (url.pathname === '/v1/ai-key/1/models')
      return json([{ id: 1, code: 'm-chat', category: 'chat', format: 'openai' }]);
    return json([]);
  };
  const proxyAddr = web.origin.replace('http://', '');
  const program = signedIn({ get_status: () => ({ running: true, proxy_addr: proxyAddr }) });
  const { page, errors } = await openPage(program, '/ai-key');
  await page.getByTestId('playground-open').click();
  await page.waitForFunction(
    () => document.querySelector('[data-testid=playground-model]')?.value === '0_1_m-chat',
  );
  await page.locator('#playground-body').fill('{"model":"m-chat","stream":true}');

  const stream = await bestOf(100, async () => {
    await watchLongTasks(page);
    await page.getByTestId('playground-send').click();
    // The end of the send, told by the button; the text is read only after the measurement,
    // since reading 1 MB of text is itself a task of the page.
    await page.getByTestId('playground-send').and(page.locator('[disabled]')).waitFor();
    await page
      .getByTestId('playground-send')
      .and(page.locator(':not([disabled])'))
      .waitFor({ timeout: 240000 });
    const slowest = await longest(page);
    assert.equal(await page.getByTestId('playground-result').textContent(), expected);
    return slowest;
  });
  console.log(`longest task (ms) per run while streaming 2 MB: ${stream.seen}`);
  assert.ok(stream.best < 100, `tasks of ${stream.seen} ms`);
  await assertFrame(page, program);
  assert.deepEqual(errors, []);
  await page.context().close();
});

// Answers of about 60 KB made of the smallest tokens: highlighted whole once the stream ends,
// in tasks the page can answer input between.
const denseAnswers = [
  {
    name: 'a list of numbers',
    text: `[${Array.from({ length: 30000 }, (_, i) => i % 10).join(',')}]`,
    spans: { number: 30000 },
  },
  {
    name: 'an object of one-letter members',
    text: `{${Array.from({ length: 10000 }, (_, i) => `"${'abcdefghij'[i % 10]}":${i % 10}`).join(',')}}`,
    spans: { attr: 10000, number: 10000 },
  },
];
for (const dense of denseAnswers) {
  test(`a dense 60 KB answer (${dense.name}): highlighted whole, no task over 50 ms`, async () => {
    assert.ok(dense.text.length >= 55000 && dense.text.length <= 64 * 1024, `${dense.text.length}`);
    const pieces = [];
    for (let at = 0; at < dense.text.length; at += 2000) {
      const delta = { choices: [{ delta: { content: dense.text.slice(at, at + 2000) } }] };
      pieces.push(`data: ${JSON.stringify(delta)}\n\n`);
    }
    pieces.push('data: [DONE]\n\n');
    platform = (req, url) => {
      if (url.pathname === '/v1/chat/completions')
        return {
          status: 200,
          headers: { 'Content-Type': 'text/event-stream' },
          delay: 5,
          chunks: pieces,
        };
      if (url.pathname === '/v1/ai-key') return json({ items: [activeKey] });
      if (url.pathname === '/v1/ai-key/1/models')
        return json([{ id: 1, code: 'm-chat', category: 'chat', format: 'openai' }]);
      return json([]);
    };
    const proxyAddr = web.origin.replace('http://', '');
    const program = signedIn({ get_status: () => ({ running: true, proxy_addr: proxyAddr }) });
    const { page, errors } = await openPage(program, '/ai-key');
    await page.getByTestId('playground-open').click();
    await page.waitForFunction(
      () => document.querySelector('[data-testid=playground-model]')?.value === '0_1_m-chat',
    );
    await page.locator('#playground-body').fill('{"model":"m-chat","stream":true}');
    const counts = () =>
      page.getByTestId('playground-result').evaluate((box, names) => {
        const out = {};
        for (const n of names) out[n] = box.querySelectorAll(`.hljs-${n}`).length;
        return out;
      }, Object.keys(dense.spans));

    const run = await bestOf(50, async () => {
      await watchLongTasks(page);
      await page.getByTestId('playground-send').click();
      await page.getByTestId('playground-send').and(page.locator('[disabled]')).waitFor();
      await page.getByTestId('playground-send').and(page.locator(':not([disabled])')).waitFor();
      for (let i = 0; i < 250 && (await counts()).number < dense.spans.number; i++)
        await page.waitForTimeout(20);
      await page.waitForTimeout(300);
      const slowest = await longest(page);
      assert.deepEqual(await counts(), dense.spans);
      assert.equal(await page.getByTestId('playground-result').textContent(), dense.text);
      return slowest;
    });
    console.log(`longest task (ms) per run, ${dense.name}: ${run.seen}`);
    assert.ok(run.best < 50, `tasks of ${run.seen} ms`);
    await assertFrame(page, program);
    assert.deepEqual(errors, []);
    await page.context().close();
  });
}

// 10,000 models: the pickers show a few hundred entries and a filter reaches any other one.
const manyModels = [
  {
    name: 'each of its own category',
    model: (i) => ({ id: i + 1, code: `m${i}`, category: `cat${i}`, provider_id: 1 }),
    pick: async (page) => {
      await page.getByTestId('playground-category-filter').fill('cat9999');
      await page.getByTestId('playground-category').selectOption('cat9999');
    },
    chosen: '1_10000_m9999',
  },
  {
    name: 'one category, each of its own provider',
    model: (i) => ({ id: i + 1, code: `m${i}`, category: 'chat', provider_id: i + 1 }),
    pick: async (page) => {
      await page.getByTestId('playground-model-filter').fill('m9999');
      await page.getByTestId('playground-model').selectOption('10000_10000_m9999');
    },
    chosen: '10000_10000_m9999',
  },
];
for (const many of manyModels) {
  test(`10,000 models, ${many.name}: no task over 200 ms, and the last one can be chosen`, async () => {
    const models = Array.from({ length: 10000 }, (_, i) => many.model(i));
    let release;
    platform = async (req, url) => {
      if (url.pathname === '/v1/ai-key') return json({ items: [activeKey] });
      if (url.pathname === '/v1/ai-key/1/models') {
        await new Promise((ok) => (release = ok));
        return json(models);
      }
      return json([]);
    };
    const program = signedIn();
    let opened;
    // Only the models' arrival is measured, not the opening of the playground.
    const arrival = await bestOf(200, async () => {
      await opened?.page.context().close();
      opened = await openPage(program, '/ai-key');
      release = undefined;
      await opened.page.getByTestId('playground-open').click();
      await opened.page.getByTestId('playground').waitFor();
      while (!release) await opened.page.waitForTimeout(20);
      await opened.page.waitForTimeout(300);
      await watchLongTasks(opened.page);
      release();
      await opened.page.waitForFunction(
        (key) => document.querySelector('[data-testid=playground-model]')?.value === key,
        `${models[0].provider_id}_1_m0`,
      );
      await opened.page.waitForTimeout(300);
      return longest(opened.page);
    });
    const { page, errors } = opened;
    const options = await page
      .locator('[data-testid=playground-category] option, [data-testid=playground-model] option')
      .count();
    console.log(`longest task (ms) per run, ${many.name}: ${arrival.seen}; ${options} options`);
    assert.ok(arrival.best < 200, `tasks of ${arrival.seen} ms`);
    assert.ok(options <= 500, `${options} options`);
    await many.pick(page);
    await page.waitForFunction(
      (key) => document.querySelector('[data-testid=playground-model]')?.value === key,
      many.chosen,
    );
    assert.equal(JSON.parse(await page.locator('#playground-body').inputValue()).model, 'm9999');
    await assertFrame(page, program);
    assert.deepEqual(errors, []);
    await page.context().close();
  });
}

test('long unbroken texts wrap or are cut, and nothing runs past the window', async () => {
  const long = 'n'.repeat(3000);
  let listAnswer = json({ items: [{ ...activeKey, name: long, access_key: 'a'.repeat(3000) }] });
  platform = (req, url) => {
    if (url.pathname === '/v1/ai-key') return listAnswer;
    if (url.pathname === '/v1/grant')
      return grantsAnswer([agentGrant({ name: long, version: 'v'.repeat(500) })]);
    if (url.pathname === '/v1/usage/total')
      return json([{ created_at: 20261203, fee_gate: '9'.repeat(400) }]);
    return json([]);
  };
  // A gateway address of 2,000 characters in the footer.
  const program = signedIn({
    get_status: () => ({ running: true, proxy_addr: `127.0.0.1:${'9'.repeat(2000)}` }),
  });
  const { page, errors } = await openPage(program, '/ai-key');
  const fits = () =>
    page.evaluate(() => {
      const main = document.querySelector('main');
      return (
        main.scrollWidth <= main.clientWidth &&
        document.documentElement.scrollWidth <= window.innerWidth
      );
    });

  // A 3,000-character key name stays inside its card and left of the playground button.
  const card = page.getByTestId('key-card');
  await card.waitFor();
  const name = await card.getByTestId('key-name').boundingBox();
  const open = await card.getByTestId('playground-open').boundingBox();
  const box = await card.boundingBox();
  assert.ok(name.x + name.width <= open.x, 'the name ends before the button');
  assert.ok(open.x + open.width <= box.x + box.width, 'the button stays in the card');
  assert.equal(await card.getByTestId('key-name').getAttribute('title'), long);
  assert.ok(await fits(), 'the keys page fits the window');
  // The footer cuts the long gateway address; its copy button stays on screen.
  const copy = await page.getByRole('button', { name: en.dashboard.footer.copy }).boundingBox();
  assert.ok(copy.x >= 0 && copy.x + copy.width <= 1024, `the copy button at ${copy.x}`);

  // A 20 KB error text.
  listAnswer = { status: 500, body: 'E'.repeat(20000) };
  await page.getByRole('tab', { name: en.ai_key.filter.all }).click();
  await page.getByTestId('list-error').waitFor();
  assert.ok(await fits(), 'the error card fits the window');

  // The agent's long name and version.
  await page.getByRole('tab', { name: en.ai_key.tabs.agents }).click();
  const grant = page.getByTestId('grant-card');
  await grant.waitFor();
  const action = await grant.getByTestId('agent-action').boundingBox();
  const gbox = await grant.boundingBox();
  assert.ok(action.x + action.width <= gbox.x + gbox.width, 'the action stays in the card');
  assert.ok(await fits(), 'the agents page fits the window');

  // A 400-digit chart total keeps the CSV button on screen.
  await page.getByRole('tab', { name: en.nav.hub.overview }).click();
  await page.getByTestId('usage-total').waitFor();
  const csv = await page.getByRole('button', { name: 'CSV' }).boundingBox();
  assert.ok(csv.x + csv.width <= 1024, `the CSV button at ${csv.x}`);
  assert.ok(await fits(), 'the dashboard fits the window');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('Chinese tab labels stay on one line; the add-filters box has a border', async () => {
  platform = (req, url) => {
    if (url.pathname === '/v1/ai-key') return json({ items: [activeKey] });
    return json([]);
  };
  const program = signedIn({}, { lang: 'zh', region: 'cn', theme: 'dark' });
  const { page, errors } = await openPage(program, '/ai-key');
  const tabs = page.getByRole('tablist', { name: 'Navigation' }).getByRole('tab');
  await tabs.first().waitFor();
  assert.deepEqual(await tabs.allTextContents(), [
    zh.nav.hub.overview,
    zh.nav.hub.aiKeys,
    zh.nav.hub.settings,
  ]);
  const lines = await tabs.evaluateAll((all) =>
    all.map((tab) => {
      const text = [...tab.childNodes].find(
        (n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '',
      );
      const range = document.createRange();
      range.selectNodeContents(text);
      const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      const t = tab.getBoundingClientRect();
      const inside = [...range.getClientRects()].every(
        (r) => r.left >= t.left - 1 && r.right <= t.right + 1,
      );
      return [tops.size, inside];
    }),
  );
  assert.deepEqual(lines, [
    [1, true],
    [1, true],
    [1, true],
  ]);

  await page.getByTestId('playground-open').click();
  const control = page
    .getByTestId('playground')
    .locator('[data-slot=checkbox-control], .checkbox__control')
    .first();
  await control.waitFor();
  const look = await control.evaluate((el) => {
    const s = getComputedStyle(el);
    const dialog = getComputedStyle(el.closest('[role=dialog]'));
    return { width: s.borderTopWidth, border: s.borderTopColor, dialog: dialog.backgroundColor };
  });
  assert.notEqual(look.width, '0px');
  assert.notEqual(look.border, look.dialog);
  await page.screenshot({ path: join(shots, 'playground-zh-dark.png'), animations: 'disabled' });
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('the "system" theme follows a change of the colour-scheme preference, a chosen one does not', async () => {
  const program = signedIn({}, { theme: 'system' });
  const { page, errors } = await openPage(program, '/settings');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.getByRole('heading', { name: en.nav.hub.settings }).waitFor();
  const mark = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');

  // Choosing "dark" in the menu: the preference no longer moves the page.
  await page.getByRole('button', { name: en.common.theme.label, exact: true }).click();
  await page.getByRole('menuitemradio', { name: en.common.theme.dark }).click();
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForTimeout(200);
  assert.equal(await mark(), 'dark');
  assert.deepEqual(errors, []);
  await page.context().close();
});

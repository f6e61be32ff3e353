// The access keys and agents pages of the built page in Chromium, over the fake program and
// platform: filters, search, pager, usage bars, month reset, the key chart's export, the
// playground streaming through the program's HTTP relay, header refusals, the copied command line,
// grants with ratings, set-up and start addresses; and one playground run through the real
// gateway (the harness named by MOVRA_GATEWAY_HARNESS) to the scripted upstream.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { createProgram, json, launchBrowser, newProgramPage, startServer } from './fakeProgram.mjs';

const app = join(dirname(fileURLToPath(import.meta.url)), '..');
const locales = {
  'en.json': readFileSync(join(app, 'locales/en.json'), 'utf8'),
  'zh.json': readFileSync(join(app, 'locales/zh.json'), 'utf8'),
};
const en = JSON.parse(locales['en.json']);

let browser;
let web;
let platform = () => ({ status: 404, body: '' });
const platformCalls = [];

before(async () => {
  web = await startServer(join(app, 'dist'), (req, url, body) => {
    platformCalls.push({
      method: req.method,
      url: url.pathname + url.search,
      body,
      auth: req.headers['mov-auth'],
      authorization: req.headers.authorization,
    });
    return platform(req, url, body);
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  web?.server.close();
});

const waitFor = async (check, what) => {
  for (let i = 0; i < 100; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
};

function signedIn(commands) {
  const program = createProgram({
    locales,
    store: { lang: 'en', region: 'global', theme: 'light', auth_token: 'tok-1' },
    commands: {
      update_tray_menu: () => null,
      restore_session: () => ({
        token: 'tok-1',
        account: { id: 42, name: 'Ada', avatar: '' },
        balance: { amount: '1' },
      }),
      refresh_server: () => 'Caches refreshed',
      ...commands,
    },
  });
  program.store.set('api_url', web.origin);
  return program;
}

async function openPage(program, route) {
  const { page, errors } = await newProgramPage(browser, program, {
    viewport: { width: 1200, height: 900 },
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  await page.goto(`${web.origin}/index.html#${route}`);
  await page.clock.fastForward(800);
  return { page, errors };
}

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
const lastCall = (program, cmd) => program.calls.filter((c) => c.cmd === cmd).at(-1);

test('access keys: filters, search, pager, bars, chart export, month reset, playground', async () => {
  const gatewayCalls = [];
  platform = (req, url, body) => {
    if (url.pathname === '/v1/chat/completions') {
      gatewayCalls.push({
        authorization: req.headers.authorization,
        trace: req.headers['x-trace'],
        body,
      });
      if (req.headers.authorization !== 'Bearer sk-secret')
        return json({ error: { message: 'bad key' } }, 401);
      if (JSON.parse(body).stream)
        return {
          status: 200,
          headers: { 'Content-Type': 'text/event-stream' },
          delay: 400,
          chunks: [
            'data: {"choices":[{"delta":{"content":"Hel"}}]}\n\n',
            'data: {"choices":[{"delta":{"reasoning_content":"lo"}}]}\n\nevent: ping\n\n',
            'data: [DONE]\n\n',
          ],
        };
      return json({ status: 200, body: { answer: 'plain' } });
    }
    if (req.headers['mov-auth'] !== 'tok-1') return json({ message: 'bad token' }, 401);
    if (url.pathname === '/v1/ai-key' && url.searchParams.get('status') === '3')
      return new Promise((ok) =>
        setTimeout(() => ok(json({ items: [{ id: 3, name: 'slow revoked', status: 3 }] })), 600),
      );
    if (url.pathname === '/v1/ai-key')
      return json({
        items: [
          {
            id: 1,
            name: 'a/b:c',
            status: 2,
            abilities: ['chat', 'rerank'],
            access_key: 'ak-one',
            last_used_at: 0,
            month_used: '85',
            maximum: 100,
            total_used: '120.50',
          },
          { id: 2, name: '', status: 3, access_key: 'ak-two', month_used: '0' },
        ],
        meta: { total_count: 25 },
      });
    if (url.pathname === '/v1/usage/key')
      return json({
        data: [
          { created_at: 20261203, fee_gate: '0.1', fee_unify_model: '0.2', fee_self_model: '0' },
        ],
      });
    if (url.pathname === '/v1/ai-key/1' && req.method === 'PUT') return json({});
    if (url.pathname === '/v1/ai-key/1/models')
      return json([
        {
          id: 1,
          code: 'm-chat',
          category: 'chat',
          provider_id: 12,
          provider_name: 'Prov',
          format: 'openai',
        },
        { id: 2, code: 'm-img', category: 'image', provider_id: 12, provider_name: 'Prov' },
      ]);
    return { status: 404, body: '' };
  };
  const proxyAddr = web.origin.replace('http://', '');
  const program = signedIn({
    get_status: () => ({ running: true, proxy_addr: proxyAddr }),
    ai_key_secret: ({ id }) => (id === 1 ? 'sk-secret' : ''),
  });
  const { page, errors } = await openPage(program, '/ai-key');
  const listCalls = () => platformCalls.filter((c) => c.url.startsWith('/v1/ai-key?'));
  const before = listCalls().length;

  // Opens on "active"; two cards, the pager of 25 keys.
  await page.getByTestId('key-card').first().waitFor();
  assert.equal(listCalls()[before].url, '/v1/ai-key?kind=0&page=1&page_size=10&status=2');
  assert.equal(await page.getByTestId('key-card').count(), 2);
  await page.getByTestId('page-nav').getByText('Page 1 · 25 items').waitFor();
  assert.deepEqual(await page.getByTestId('page-nav').getByRole('button').allTextContents(), [
    '',
    '1',
    '2',
    '3',
    '',
  ]);
  const first = page.getByTestId('key-card').first();
  assert.equal(await first.locator('[role=progressbar]').getAttribute('aria-valuenow'), '85');
  assert.equal(await first.locator('[role=progressbar]').getAttribute('data-color'), 'danger');
  await first.getByText('rerank').waitFor();
  await first.getByText(`${en.ai_key.month_used}: 85 / 100`).waitFor();
  // The revoked key offers no playground; the key without usage no reset.
  const second = page.getByTestId('key-card').nth(1);
  await second.getByText('#2').waitFor();
  assert.equal(await second.getByTestId('playground-open').count(), 0);
  assert.equal(await second.getByRole('button', { name: en.common.btn.reset }).count(), 0);

  // Three keystrokes, one request 300 ms after the last.
  const typed = listCalls().length;
  await page.getByRole('searchbox').pressSequentially('x&y');
  await page.clock.fastForward(299);
  assert.equal(listCalls().length, typed);
  await page.clock.fastForward(2);
  await waitFor(() => listCalls().length === typed + 1, 'the search request');
  assert.equal(
    listCalls().at(-1).url,
    '/v1/ai-key?kind=0&page=1&page_size=10&status=2&search=x%26y',
  );
  // A slow answer for "revoked" arrives after the one for "all" asked later: it is dropped.
  await page.getByRole('tab', { name: en.ai_key.filter.revoked }).click();
  await page.getByRole('tab', { name: en.ai_key.filter.all }).click();
  await waitFor(
    () => listCalls().at(-1).url === '/v1/ai-key?kind=0&page=1&page_size=10&search=x%26y',
    'the "all" request',
  );
  assert.equal(
    listCalls().at(-2).url,
    '/v1/ai-key?kind=0&page=1&page_size=10&status=3&search=x%26y',
  );
  await new Promise((r) => setTimeout(r, 900));
  assert.equal(await page.getByText('slow revoked').count(), 0);
  assert.equal(await page.getByTestId('key-card').count(), 2);
  // The clear button counts as typing.
  await page.getByRole('button', { name: /clear/i }).click();
  await page.clock.fastForward(301);
  await waitFor(
    () => listCalls().at(-1).url === '/v1/ai-key?kind=0&page=1&page_size=10',
    'the request without search',
  );

  // The key's chart and its export.
  await first.getByRole('button', { name: en.ai_key.usage_chart }).click();
  await page.getByTestId('key-usage-total').getByText('Total: 0.3 t').waitFor();
  assert.ok(platformCalls.some((c) => c.url === '/v1/usage/key?ai_key_id=1&year=2026&month=12'));
  await page.getByTestId('key-usage-chart').getByRole('button', { name: 'CSV' }).click();
  await waitFor(() => program.written.length === 1, 'the CSV file');
  assert.equal(
    lastCall(program, 'plugin:dialog|save').args.options.defaultPath,
    'key_a_b_c_202612.csv',
  );
  assert.equal(
    program.written[0].data,
    '\uFEFF"Date","Gateway fee","Unified model fee","Own model fee"\n"2026-12-03","0.1","0.2","0"',
  );
  await page.getByRole('dialog').getByRole('button', { name: /close/i }).click();

  // Month reset: the PUT, a notice, the list again.
  const lists = listCalls().length;
  await first.getByRole('button', { name: en.common.btn.reset }).click();
  await page.getByRole('dialog').getByRole('button', { name: en.common.btn.reset }).click();
  await page.getByText(en.ai_key.reset_done).waitFor();
  assert.deepEqual(
    platformCalls.filter((c) => c.method === 'PUT').map((c) => [c.url, c.body]),
    [['/v1/ai-key/1', '{"reset":true}']],
  );
  await waitFor(() => listCalls().length === lists + 1, 'the reload after a reset');

  // The playground: the first model of the first category, the secret as credential.
  await first.getByTestId('playground-open').click();

  const dialog = page.getByRole('dialog');
  await page.waitForFunction(
    () => document.querySelector('[data-testid=playground-model]')?.value === '12_1_m-chat',
  );
  await dialog.getByTestId('playground-base-url').getByText(web.origin).waitFor();
  assert.equal(await dialog.getByTestId('playground-path').inputValue(), '/v1/chat/completions');
  const editor = dialog.locator('#playground-body');
  assert.deepEqual(JSON.parse(await editor.inputValue()), {
    model: 'm-chat',
    messages: [{ role: 'user', content: en.ai_key.playground.default_message }],
    thinking: { type: 'disabled' },
    reasoning_effort: 'low',
    stream: false,
  });
  // Switching to images: its path and body.
  await dialog.getByTestId('playground-category').selectOption('image');
  assert.equal(await dialog.getByTestId('playground-path').inputValue(), '/v1/images/generations');
  await dialog.getByTestId('playground-category').selectOption('chat');

  // Streamed: the first piece shows while the stream is still open, then the whole text.
  const streamed = '{"model":"m-chat","messages":[{"role":"user","content":"hi"}],"stream":true}';
  await editor.fill(streamed);
  const result = dialog.getByTestId('playground-result');
  await page.evaluate(() => {
    const box = document.querySelector('[data-testid=playground-result]');
    window.__shown = [];
    new MutationObserver(() => window.__shown.push(box.textContent)).observe(box, {
      childList: true,
      subtree: true,
      characterData: true,
    });
  });
  await dialog.getByTestId('playground-send').click();
  await result.getByText('Hello', { exact: true }).waitFor();
  // "..." while waiting, empty once the stream opens, the first piece at once, the rest at the end.
  assert.deepEqual(await page.evaluate(() => window.__shown), ['...', '', 'Hel', 'Hello']);
  assert.deepEqual(gatewayCalls.at(-1), {
    authorization: 'Bearer sk-secret',
    trace: undefined,
    body: streamed,
  });

  // Plain: the answer's body member.
  await editor.fill('{"model":"m-chat","stream":false}');
  await dialog.getByTestId('playground-send').click();
  await page.waitForFunction(
    () =>
      document.querySelector('[data-testid=playground-result]')?.textContent ===
      '{\n  "answer": "plain"\n}',
  );

  // A custom header goes out; a name that is no token is refused by the program, shown as the result.
  await dialog.getByRole('button', { name: en.ai_key.playground.headers }).click();
  const editorBox = page.getByTestId('headers-editor');
  await editorBox.getByRole('button', { name: en.common.btn.add }).click();
  await editorBox.getByPlaceholder('Key').fill('X-Trace');
  await editorBox.getByPlaceholder('Value').fill("it's $(x)");
  await page.keyboard.press('Escape');
  await dialog.getByText(`${en.ai_key.playground.headers} (1)`).waitFor();
  await dialog.getByTestId('playground-send').click();
  await waitFor(() => gatewayCalls.at(-1).trace === "it's $(x)", 'the custom header');
  await dialog.getByRole('button', { name: en.ai_key.playground.headers }).click();
  await editorBox.getByPlaceholder('Key').fill('Bad Name');
  await page.keyboard.press('Escape');
  const sent = gatewayCalls.length;
  await dialog.getByTestId('playground-send').click();
  await result.getByText('invalid header name: Bad Name').waitFor();
  assert.equal(gatewayCalls.length, sent);

  // The command line copied, every argument quoted; the filter segment switched on.
  await dialog.getByTestId('copy-command').click();
  await page.getByText(en.common.btn.copied).first().waitFor();
  assert.equal(
    await clipboard(page),
    `curl ${web.origin}/v1/chat/completions \\\n  -H "Authorization: Bearer sk-secret" \\\n  -H "Content-Type: application/json" \\\n` +
      `  -H "Bad Name: it's \\$(x)" \\\n  -d '{"model":"m-chat","stream":false}'`,
  );
  await dialog.getByText(en.ai_key.playground.add_filters).click();
  await dialog
    .getByTestId('playground-base-url')
    .getByText(`${web.origin}/p_12-c_chat-f_openai`)
    .waitFor();

  assert.deepEqual(errors, []);
  await page.context().close();
});

test('agents: names as text, ratings, set-up with a masked secret, start address, run dialog', async () => {
  const pwn = '<img src=x onerror="window.__pwned=1">';
  platform = (req, url) => {
    if (req.headers['mov-auth'] !== 'tok-1') return json({ message: 'bad token' }, 401);
    if (url.pathname === '/v1/grant' && url.searchParams.get('integration_type') === '3')
      return json({ items: [], meta: { total: 5 } });
    if (url.pathname === '/v1/grant')
      return json({
        items: [
          {
            id: 'g1',
            agent_id: 5,
            agent: {
              id: 5,
              name: pwn,
              integration_type: 2,
              setup: {
                type: 'script',
                scripts: [
                  { os: 'Linux', command: 'export BASE={gate_url} KEY={access_key}' },
                  { os: 'Windows', command: 'set KEY={access_secret}' },
                ],
              },
            },
            ai_key: { id: 7, access_key: 'ak-7', month_used: '90', maximum: 100 },
            rating: 2,
            created_at: 1797000000,
          },
          { id: 'g2', agent_id: 6, ai_key_id: 8, integration_type: 1 },
          {
            id: 'g3',
            agent: { id: 9, name: 'Runner', integration_type: 3, version: '2.1' },
            ai_key: { id: 9 },
          },
        ],
        meta: { total: 3 },
      });
    if (url.pathname === '/v1/ai-key/7/models')
      return json({ data: [{ provider_id: 12, provider_name: 'Prov12', category: 'chat' }] });
    if (url.pathname === '/v1/grant/rate') return json({ grant: { id: 'g1' } });
    return { status: 404, body: '' };
  };
  const program = signedIn({
    get_status: () => ({ running: true, proxy_addr: '0.0.0.0:8400' }),
    fetch_agents: () => ({
      agents: [
        {
          id: 6,
          name: 'Oauth App',
          redirect_uris: ['https://app.example/callback', 'https://app.example/start?from=x'],
          rating: 4,
          rating_count: 10,
          meta: '{"rating":5,"rating_count":10}',
        },
      ],
      categories: [],
    }),
    ai_key_secret: ({ id }) => (id === 7 ? 'sk-secret-0123456789' : ''),
  });
  const { page, errors } = await openPage(program, '/grant');
  const cards = page.getByTestId('grant-card');
  await cards.first().waitFor();
  assert.ok(platformCalls.some((c) => c.url === '/v1/grant?expand=agent&page=1&page_size=10'));

  // Platform text is text.
  assert.equal(await cards.first().getByTestId('agent-name').textContent(), pwn);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('img[src=x]').count(), 0);
  // The merged agent and its rating summary; the grant bar against its limit.
  await cards.nth(1).getByText('Oauth App').waitFor();
  await cards.nth(1).getByText('4.5').waitFor();
  assert.equal(
    await cards.first().locator('[role=progressbar]').getAttribute('data-color'),
    'danger',
  );

  // A rating.
  await cards
    .first()
    .getByRole('button', { name: `4 star - ${en.agents.rating_level_4}` })
    .click();
  await page.getByText(en.agents.rate_success).waitFor();
  const rate = platformCalls.filter((c) => c.url === '/v1/grant/rate');
  assert.deepEqual(
    rate.map((c) => [c.method, JSON.parse(c.body)]),
    [['POST', { agent_id: '5', rating: 4 }]],
  );

  // An oauth agent opens its start page with from and action.
  await cards.nth(1).getByTestId('agent-action').click();
  await waitFor(() => lastCall(program, 'plugin:shell|open'), 'the opened address');
  assert.equal(
    lastCall(program, 'plugin:shell|open').args.path,
    'https://app.example/start?from=movra&action=start',
  );

  // The set-up: the secret masked until revealed, filters in the gateway URL, the copy in full.
  await cards.first().getByTestId('agent-action').click();
  const setup = page.getByTestId('agent-setup');
  const command = setup.getByTestId('setup-command');
  await command
    .getByText(`export BASE=http://127.0.0.1:8400 KEY=sk-${'•'.repeat(8)}6789`)
    .waitFor();
  assert.ok(!(await page.getByRole('dialog').textContent()).includes('sk-secret-0123456789'));
  assert.deepEqual(lastCall(program, 'ai_key_secret').args, { id: 7 });
  await setup.locator('select').nth(0).selectOption({ label: 'Prov12' });
  await setup.locator('select').nth(2).selectOption({ label: 'Anthropic' });
  await setup.getByRole('button', { name: 'show secret' }).click();
  await command
    .getByText('export BASE=http://127.0.0.1:8400/p_12-f_anthropic KEY=sk-secret-0123456789')
    .waitFor();
  await setup.getByRole('button', { name: 'hide secret' }).click();
  await setup.getByRole('button', { name: en.common.btn.copy }).click();
  await waitFor(() => true, '');
  await page.waitForFunction(() =>
    navigator.clipboard.readText().then((t) => t.includes('KEY=sk-secret-0123456789')),
  );
  await setup.getByRole('tab', { name: 'Windows' }).click();
  await command.getByText(`set KEY=sk-${'•'.repeat(8)}6789`).waitFor();
  await page.getByRole('dialog').getByRole('button', { name: /close/i }).click();

  // The run dialog starts nothing.
  const calls = program.calls.length;
  await cards.nth(2).getByTestId('agent-action').click();
  await page.getByTestId('agent-run').getByText(en.agents.agent_running_placeholder).waitFor();
  await page.getByTestId('agent-run').getByText('v2.1').waitFor();
  assert.deepEqual(
    program.calls.slice(calls).filter((c) => !['get_status', 'plugin:store|get'].includes(c.cmd)),
    [],
  );
  await page.getByRole('dialog').getByRole('button', { name: /close/i }).click();

  // A filter whose page is empty while grants exist.
  await page.getByRole('tab', { name: en.grant.tabs.install }).click();
  await page.getByText(en.grant.empty_filter).waitFor();
  assert.equal(
    platformCalls.filter((c) => c.url.startsWith('/v1/grant?')).at(-1).url,
    '/v1/grant?expand=agent&page=1&page_size=10&integration_type=3',
  );

  assert.deepEqual(errors, []);
  await page.context().close();
});

test(
  'the playground streams a real answer through the real gateway',
  { skip: !process.env.MOVRA_GATEWAY_HARNESS && 'no gateway harness' },
  async () => {
    const harness = spawn(process.env.MOVRA_GATEWAY_HARNESS, [], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    try {
      const gateway = (
        await createInterface({ input: harness.stdout })[Symbol.asyncIterator]().next()
      ).value;
      assert.match(gateway, /^http:\/\/127\.0\.0\.1:\d+$/);
      platform = (req, url) => {
        if (url.pathname === '/v1/ai-key')
          return json({ items: [{ id: 11, name: 'real', status: 2, access_key: 'ak-11' }] });
        if (url.pathname === '/v1/ai-key/11/models')
          return json([{ id: 1, code: 'm-a', category: 'chat', format: 'openai' }]);
        return { status: 404, body: '' };
      };
      const program = signedIn({
        get_status: () => ({ running: true, proxy_addr: gateway.replace('http://', '') }),
        ai_key_secret: () => 'sk-real-eleven',
      });
      const { page, errors } = await openPage(program, '/ai-key');
      await page.getByTestId('playground-open').click();
      await page.waitForFunction(
        () => document.querySelector('[data-testid=playground-model]')?.value === '0_1_m-a',
      );
      const editor = page.locator('#playground-body');
      const body = JSON.parse(await editor.inputValue());
      await editor.fill(JSON.stringify({ ...body, stream: true }));
      await page.getByTestId('playground-send').click();
      // The text pieces, then the final usage event (no text of its own) shown raw, as it came.
      await page.waitForFunction(() =>
        document.querySelector('[data-testid=playground-result]')?.textContent.endsWith('}\n\n'),
      );
      const shown = await page.getByTestId('playground-result').textContent();
      assert.match(
        shown,
        /^Hello world\{"id":"c1",.*"usage":\{"prompt_tokens":7,"completion_tokens":4,"total_tokens":11\}\}\n\n$/,
      );
      // Plain: the whole completion.
      await editor.fill(JSON.stringify({ ...body, stream: false }));
      await page.getByTestId('playground-send').click();
      await page.waitForFunction(() =>
        document
          .querySelector('[data-testid=playground-result]')
          ?.textContent.includes('"content": "Hello world"'),
      );
      const fetches = program.calls.filter(
        (c) => c.cmd === 'plugin:http|fetch' && c.args.clientConfig.url.startsWith(gateway),
      );
      assert.equal(fetches.length, 2);
      assert.equal(fetches[0].args.clientConfig.url, `${gateway}/v1/chat/completions`);
      assert.deepEqual(fetches[0].args.clientConfig.headers.slice(0, 2), [
        ['Authorization', 'Bearer sk-real-eleven'],
        ['Content-Type', 'application/json'],
      ]);
      assert.deepEqual(errors, []);
      await page.context().close();
    } finally {
      harness.stdin.end();
    }
  },
);

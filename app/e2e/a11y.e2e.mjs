// The built page in Chromium checked with axe-core: every view (the routes and the dialogs opened
// from them) in both themes and both languages has no serious or critical violation. Also the
// keyboard: focus after Send in the playground, Escape closing it, and the settings tab order.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { createProgram, json, launchBrowser, newProgramPage, startServer } from './fakeProgram.mjs';

const app = join(dirname(fileURLToPath(import.meta.url)), '..');
const axeSource = readFileSync(join(app, 'node_modules/axe-core/axe.min.js'), 'utf8');
const locales = {
  'en.json': readFileSync(join(app, 'locales/en.json'), 'utf8'),
  'zh.json': readFileSync(join(app, 'locales/zh.json'), 'utf8'),
};
const texts = { en: JSON.parse(locales['en.json']), zh: JSON.parse(locales['zh.json']) };

let browser;
let web;

const keys = {
  items: [
    {
      id: 1,
      name: 'Production key',
      status: 2,
      abilities: ['chat'],
      access_key: 'ak-9f3c',
      last_used_at: 1797000000,
      month_used: '85',
      maximum: 100,
      total_used: '120.5',
    },
  ],
  meta: { total_count: 1 },
};
const grants = {
  items: [
    {
      id: 'g1',
      agent_id: 5,
      agent: {
        id: 5,
        name: 'Writer Agent',
        integration_type: 2,
        version: '1.2.0',
        setup: { type: 'script', scripts: [{ os: 'Linux', command: 'export KEY={access_key}' }] },
      },
      ai_key: { id: 7, access_key: 'ak-7', month_used: '9', maximum: 10 },
      rating: 4,
      created_at: 1797000000,
    },
    // The other two kinds, whose action buttons have colours of their own.
    { id: 'g2', agent: { id: 6, name: 'Oauth App', integration_type: 1 }, ai_key: { id: 8 } },
    { id: 'g3', agent: { id: 9, name: 'Runner', integration_type: 3 }, ai_key: { id: 9 } },
  ],
  meta: { total: 3 },
};

before(async () => {
  web = await startServer(join(app, 'dist'), (req, url) => {
    if (url.pathname === '/v1/chat/completions') return json({ status: 200, body: { answer: 1 } });
    if (url.pathname === '/v1/usage/total' || url.pathname === '/v1/usage/key')
      return json([{ created_at: 20261203, fee_gate: '0.12', fee_unify_model: '1.5' }]);
    if (url.pathname === '/v1/ai-key') return json(keys);
    if (url.pathname === '/v1/grant') return json(grants);
    if (/^\/v1\/ai-key\/\d+\/models$/.test(url.pathname))
      return json([{ id: 1, code: 'm-chat', category: 'chat', provider_id: 12, format: 'openai' }]);
    return json([]);
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  web?.server.close();
});

function program(lang, theme, signedIn = true) {
  const p = createProgram({
    locales,
    store: { lang, region: lang === 'zh' ? 'cn' : 'global', theme, auth_token: 'tok-1' },
    commands: {
      update_tray_menu: () => null,
      restore_session: () =>
        signedIn
          ? {
              token: 'tok-1',
              account: { id: 42, name: 'Ada Byron', avatar: '' },
              balance: { amount: '12.5' },
            }
          : null,
      // The gateway is the fake platform's server, which answers the playground.
      get_status: () => ({ running: true, proxy_addr: web.origin.slice(7), request_count: 7 }),
      fetch_agents: () => ({ agents: [] }),
      ai_key_secret: () => 'sk-secret',
      get_config: () => ({ proxy_addr: '127.0.0.1:8309', log_level: 'info' }),
      get_network_ips: () => ['192.168.5.7'],
      update_settings: () => ({}),
    },
  });
  p.theme = theme;
  p.store.set('api_url', web.origin);
  return p;
}

async function open(lang, theme, route, signedIn = true) {
  const { page, errors } = await newProgramPage(browser, program(lang, theme, signedIn));
  await page.emulateMedia({ colorScheme: theme });
  await page.goto(`${web.origin}/index.html#${route}`);
  await page.clock.fastForward(800);
  await page.waitForFunction(
    (t) => document.documentElement.getAttribute('data-theme') === t,
    theme,
  );
  return { page, errors };
}

// axe over the whole document; the serious and critical violations, each with where it is.
async function violations(page) {
  // Transitions and entry animations at their end, so colours are the settled ones.
  await page.waitForTimeout(400);
  // Evaluated rather than added as a script element, which the content policy would refuse.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`),
    }));
  });
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

const go = async (page, route, ready) => {
  await page.evaluate((r) => (window.location.hash = r), route);
  await page.locator(ready).first().waitFor();
};

const closeDialog = async (page) => {
  await page.getByRole('dialog').getByRole('button', { name: /close/i }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
};

// Each view: how it is reached from the one before it on a signed-in page.
const views = [
  ['dashboard', (page) => page.locator('[data-testid=usage-card]').waitFor()],
  ['access keys', (page) => go(page, '/ai-key', '[data-testid=key-card]')],
  [
    "a key's usage",
    async (page, t) => {
      await page.getByRole('button', { name: t.ai_key.usage_chart }).first().click();
      await page.getByTestId('key-usage-total').waitFor();
    },
  ],
  [
    'playground',
    async (page) => {
      await closeDialog(page);
      await page.getByTestId('playground-open').click();
      await page.waitForFunction(
        () => document.querySelector('[data-testid=playground-model]')?.value === '12_1_m-chat',
      );
    },
  ],
  [
    'agents',
    async (page) => {
      await closeDialog(page);
      await go(page, '/grant', '[data-testid=grant-card]');
    },
  ],
  [
    "an agent's set-up",
    async (page) => {
      await page.getByTestId('agent-action').first().click();
      await page.getByTestId('setup-command').waitFor();
    },
  ],
  [
    'settings',
    async (page) => {
      await closeDialog(page);
      await go(page, '/settings', '[data-testid=settings-run]');
      await page.waitForFunction(
        () => document.querySelector('[data-testid=settings-run] input')?.value === '8309',
      );
    },
  ],
];

for (const lang of ['en', 'zh']) {
  for (const theme of ['light', 'dark']) {
    test(`no serious or critical axe violation in any view: ${lang}, ${theme}`, async () => {
      const t = texts[lang];
      const found = {};
      const signIn = await open(lang, theme, '/sign-in', false);
      await signIn.page.locator('form').waitFor();
      found['sign-in'] = await violations(signIn.page);
      await signIn.page.context().close();

      const { page, errors } = await open(lang, theme, '/');
      for (const [name, reach] of views) {
        await reach(page, t);
        found[name] = await violations(page);
      }
      const failing = Object.entries(found).filter(([, v]) => v.length > 0);
      assert.deepEqual(
        failing.map(([view]) => view),
        [],
        `axe violations:\n${JSON.stringify(Object.fromEntries(failing), null, 2)}`,
      );
      assert.deepEqual(errors, []);
      await page.context().close();
    });
  }
}

test('after Send the focus stays in the playground, and one Escape closes it', async () => {
  const { page, errors } = await open('en', 'light', '/ai-key');
  await page.getByTestId('playground-open').click();
  await page.waitForFunction(
    () => document.querySelector('[data-testid=playground-model]')?.value === '12_1_m-chat',
  );
  await page.getByTestId('playground-send').click();
  await page.getByTestId('playground-result').getByText('"answer": 1').waitFor();
  const focused = await page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
  await page.keyboard.press('Escape');
  const closed = await page
    .getByRole('dialog')
    .waitFor({ state: 'detached', timeout: 2000 })
    .then(
      () => true,
      () => false,
    );
  assert.deepEqual({ focused, closed }, { focused: 'playground-result', closed: true });
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("each settings card's fields come before its Save in the tab order", async () => {
  const { page, errors } = await open('en', 'light', '/settings');
  await page.waitForFunction(
    () => document.querySelector('[data-testid=settings-run] input')?.value === '8309',
  );
  // From the page's heading on, the card and kind of each stop the Tab key reaches.
  await page.getByRole('heading', { level: 1 }).click();
  const stops = [];
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(() => {
      const el = document.activeElement;
      const card = el?.closest('[data-testid^=settings-]')?.getAttribute('data-testid');
      return card && [card, el.textContent === 'Save' ? 'save' : 'field'];
    });
    if (!stop) break;
    stops.push(stop);
  }
  const order = (card) => stops.filter(([c]) => c === card).map(([, kind]) => kind);
  for (const card of ['settings-run', 'settings-sync']) {
    const kinds = order(card);
    assert.ok(kinds.includes('field'), `${card} has fields: ${kinds}`);
    assert.equal(kinds.indexOf('save'), kinds.length - 1, `${card}: ${kinds}`);
  }
  assert.deepEqual(errors, []);
  await page.context().close();
});

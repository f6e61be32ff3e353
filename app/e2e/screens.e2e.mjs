// Every page of the built page in Chromium at 1024×768, in both themes and both languages, with
// realistic data: each fits the window (nothing wider than it) and logs no error. The
// screenshots go to MOVRA_SCREENSHOT_DIR for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { createProgram, json, launchBrowser, newProgramPage, startServer } from './fakeProgram.mjs';

const app = join(dirname(fileURLToPath(import.meta.url)), '..');
const shots = process.env.MOVRA_SCREENSHOT_DIR || join(tmpdir(), 'movra-page-shots');
mkdirSync(shots, { recursive: true });
const locales = {
  'en.json': readFileSync(join(app, 'locales/en.json'), 'utf8'),
  'zh.json': readFileSync(join(app, 'locales/zh.json'), 'utf8'),
};

let browser;
let web;

before(async () => {
  web = await startServer(join(app, 'dist'), (req, url) => {
    if (url.pathname === '/v1/usage/total')
      return json([
        {
          created_at: 20261203,
          fee_gate: '0.12',
          fee_unify_order: '0.3',
          fee_unify_model: '1.5',
          fee_self_model: '2',
        },
        { created_at: 20261210, fee_gate: '0.4', fee_unify_model: '0.75' },
      ]);
    if (url.pathname === '/v1/ai-key')
      return json({
        items: [
          {
            id: 1,
            name: 'Production key',
            status: 2,
            abilities: ['chat', 'image'],
            access_key: 'ak-9f3c',
            last_used_at: 1797000000,
            month_used: '85',
            maximum: 100,
            total_used: '120.5',
          },
          {
            id: 2,
            name: 'Old key',
            status: 3,
            abilities: ['embedding'],
            access_key: 'ak-11aa',
            month_used: '0',
          },
        ],
        meta: { total_count: 25 },
      });
    if (url.pathname === '/v1/grant')
      return json({
        items: [
          {
            id: 'g1',
            agent_id: 5,
            agent: {
              id: 5,
              name: 'Writer Agent',
              integration_type: 2,
              version: '1.2.0',
              rating: 4,
              rating_count: 3,
            },
            ai_key: { id: 7, access_key: 'ak-7', month_used: '9', maximum: 10 },
            rating: 4,
            created_at: 1797000000,
          },
          {
            id: 'g2',
            agent_id: 6,
            agent: { id: 6, name: 'Oauth App' },
            ai_key_id: 8,
            integration_type: 1,
          },
        ],
        meta: { total: 2 },
      });
    return json([]);
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  web?.server.close();
});

const pages = [
  ['sign-in', '/sign-in', 'form'],
  ['dashboard', '/', '[data-testid=usage-card]'],
  ['keys', '/ai-key', '[data-testid=key-card]'],
  ['agents', '/grant', '[data-testid=grant-card]'],
  ['settings', '/settings', '[data-testid=settings-run]'],
];

for (const lang of ['en', 'zh']) {
  for (const theme of ['light', 'dark']) {
    test(`every page fits the window: ${lang}, ${theme}`, async () => {
      for (const [name, route, ready] of pages) {
        const signedIn = name !== 'sign-in';
        const program = createProgram({
          locales,
          store: { lang, region: lang === 'zh' ? 'cn' : 'global', theme, auth_token: 'tok-1' },
          commands: {
            update_tray_menu: () => null,
            restore_session: () =>
              signedIn
                ? {
                    token: 'tok-1',
                    account: { id: 42, name: 'Ada', avatar: '🦊#ff8800' },
                    balance: { amount: '12.5' },
                  }
                : null,
            get_status: () => ({
              running: true,
              proxy_addr: '127.0.0.1:8309',
              request_count: 7,
              self_fee: '1.23',
              partner_fee: '0.5',
              started_at: 1797000000,
              key_count: 2,
              engine_count: 3,
              provider_count: 4,
              model_count: 5,
            }),
            fetch_agents: () => ({ agents: [] }),
            get_config: () => ({
              proxy_addr: '127.0.0.1:8309',
              refresh_interval_secs: 10800,
              sync_max_sec: 600,
              log_level: 'info',
            }),
            get_network_ips: () => ['192.168.5.7'],
          },
        });
        program.theme = theme;
        program.store.set('api_url', web.origin);
        const { page, errors } = await newProgramPage(browser, program);
        await page.emulateMedia({ colorScheme: theme });
        await page.goto(`${web.origin}/index.html#${route}`);
        await page.clock.fastForward(800);
        await page.locator(ready).first().waitFor();
        await page.waitForFunction(
          (t) => document.documentElement.getAttribute('data-theme') === t,
          theme,
        );
        await page.screenshot({
          path: join(shots, `${name}-${lang}-${theme}.png`),
          animations: 'disabled',
        });
        const fits = await page.evaluate(() => {
          const main = document.querySelector('main');
          return (
            main.scrollWidth <= main.clientWidth &&
            document.documentElement.scrollWidth <= window.innerWidth
          );
        });
        assert.ok(fits, `${name} is wider than the window`);
        assert.deepEqual(errors, [], name);
        await page.context().close();
      }
    });
  }
}

// The built page in Chromium with very long texts from the program and the platform where they
// are shown: the page stays as wide as the window, texts wrap or are cut with the whole text in
// a tooltip, and a toast shows only the start of a 1 MB text. Screenshots go to
// MOVRA_SCREENSHOT_DIR.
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
const en = JSON.parse(locales['en.json']);

const digits = '9'.repeat(3000);
const errorBody = 'E'.repeat(20000);
const megabyte = 'x'.repeat(1 << 20);
const longIp = 'h'.repeat(20000);

let browser;
let web;

before(async () => {
  web = await startServer(join(app, 'dist'), (req, url) => {
    if (url.pathname === '/v1/grant')
      return json({
        items: [
          {
            id: 'g1',
            agent_id: 5,
            agent: { id: 5, name: 'Writer Agent', integration_type: 2 },
            ai_key: { id: 7, access_key: 'ak-7' },
            month_used: digits,
            maximum: digits,
            total_used: digits,
            created_at: 1797000000,
          },
        ],
        meta: { total: 1 },
      });
    return json([]);
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  web?.server.close();
});

function program(commands) {
  const p = createProgram({
    locales,
    store: { lang: 'en', region: 'global', theme: 'light', auth_token: 'tok-1' },
    commands: {
      update_tray_menu: () => null,
      restore_session: () => ({
        token: 'tok-1',
        account: { id: 42, name: 'Ada', avatar: '' },
        balance: { amount: '1' },
      }),
      get_status: () => ({ running: true, proxy_addr: '127.0.0.1:8309' }),
      fetch_agents: () => ({ agents: [] }),
      get_config: () => ({ proxy_addr: '127.0.0.1:8309' }),
      get_network_ips: () => [],
      ...commands,
    },
  });
  p.store.set('api_url', web.origin);
  return p;
}

const watchLongTasks = (page) =>
  page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) =>
      window.__longTasks.push(...list.getEntries().map((e) => e.duration)),
    ).observe({ type: 'longtask' });
  });

// Each place: the route, the commands that hand it the long text, what shows it, and the checks
// of that place beyond the page's width.
const places = [
  [
    'grant-card amounts',
    '/grant',
    {},
    async (page) => {
      await page.getByTestId('grant-card').getByTestId('month-usage').waitFor();
    },
  ],
  [
    "the dashboard's error box",
    '/',
    {
      get_status: () => {
        throw errorBody;
      },
    },
    async (page) => {
      const box = page.getByTestId('dashboard-error');
      await box.getByText(errorBody.slice(0, 100)).waitFor();
      await box.scrollIntoViewIfNeeded();
    },
  ],
  [
    'an error toast',
    '/',
    {
      stop_server: () => {
        throw megabyte;
      },
      refresh_server: () => megabyte,
    },
    async (page, program) => {
      await page.getByTestId('usage-card').waitFor();
      const stop = page.getByRole('button', { name: en.dashboard.actions.stopServer });
      const refresh = page.getByRole('button', { name: en.dashboard.actions.syncAccountTip });
      const titles = page.locator('[data-slot=toast-title]');
      const longest = () => page.evaluate(() => Math.max(0, ...window.__longTasks));
      const asked = (cmd) => program.calls.filter((c) => c.cmd === cmd).length;
      // Relaying a megabyte from the fake program is a long task of its own (100-300 ms here),
      // so each toast is measured against the relay of a megabyte the page ignores (the answer
      // of a refresh); laying out the whole text in the toast added 300-1400 ms. The best of up
      // to three pairs counts: a loaded machine only makes tasks longer.
      const seen = [];
      for (let i = 0; i < 3 && !(seen.at(-1)?.[1] - seen.at(-1)?.[0] < 100); i++) {
        await watchLongTasks(page);
        const refreshes = asked('refresh_server');
        await refresh.click();
        while (asked('refresh_server') === refreshes) await page.waitForTimeout(20);
        await refresh.and(page.locator(':not([data-pending])')).waitFor();
        await page.waitForTimeout(100);
        const relay = await longest();
        await watchLongTasks(page);
        await stop.click();
        await titles.nth(i).waitFor();
        await page.waitForTimeout(100);
        seen.push([relay, await longest()]);
      }
      const ms = seen.map((pair) => pair.map(Math.round).join(' / ')).join(', ');
      console.log(`longest task (ms), ignored megabyte / 1 MB toast: ${ms}`);
      const toast = titles.first();
      const shown = await toast.textContent();
      assert.ok(shown.length <= 300, `the toast shows ${shown.length} characters`);
      assert.equal(shown, `${megabyte.slice(0, shown.length - 1)}\u2026`, 'the start, cut');
      const box = await toast.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 1024, `the toast text at ${box.x}`);
      assert.ok(
        await toast.evaluate((el) => el.scrollWidth <= el.clientWidth),
        'the text stays inside the toast',
      );
      assert.ok(Math.min(...seen.map(([relay, toast]) => toast - relay)) < 100, ms);
    },
  ],
  [
    'the settings listening address',
    '/settings',
    { get_config: () => ({ proxy_addr: `${longIp}:8309` }) },
    async (page) => {
      const card = page.getByTestId('settings-run');
      await page.waitForFunction(
        () => document.querySelector('[data-testid=settings-run] input')?.value === '8309',
      );
      await card.getByText(longIp.slice(0, 50)).first().waitFor();
      const title = card.getByText(en.settings.run.title, { exact: true });
      const seen = await title.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return {
          inside: r.left >= 0 && r.right <= window.innerWidth && r.width > 0,
          whole: el.scrollWidth <= el.clientWidth,
        };
      });
      assert.deepEqual(seen, { inside: true, whole: true }, 'the card title is shown whole');
      assert.equal((await card.locator(`[title="${longIp}"]`).count()) > 0, true, 'its tooltip');
    },
  ],
];

for (const [name, route, commands, check] of places) {
  test(`a long text does not widen the page: ${name}`, async () => {
    const p = program(commands);
    const { page, errors } = await newProgramPage(browser, p);
    await page.goto(`${web.origin}/index.html#${route}`);
    await page.clock.fastForward(800);
    try {
      await check(page, p);
    } finally {
      await page.screenshot({
        path: join(shots, `long-${name.replace(/\W+/g, '-')}.png`),
        animations: 'disabled',
      });
    }
    // The page's own width and that of the scrolling area the views are shown in.
    const widths = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      main: document.querySelector('main').scrollWidth,
      window: window.innerWidth,
    }));
    console.log(`${name}: ${JSON.stringify(widths)}`);
    assert.ok(
      widths.page <= widths.window && widths.main <= widths.window,
      `the page is ${widths.page} px wide, its view ${widths.main} px`,
    );
    assert.deepEqual(
      errors.filter((e) => !e.includes('get_status')),
      [],
    );
    await page.context().close();
  });
}

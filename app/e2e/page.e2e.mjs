// The built page in Chromium (Debian's, no download), over the fake program and platform:
// start-up, sign-in, dashboard counters and chart, CSV export, settings save, language and theme
// switch, sign-out. Screenshots of each page in both themes go to MOVRA_SCREENSHOT_DIR.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { createProgram, emit, launchBrowser, newProgramPage, startServer } from './fakeProgram.mjs';

const app = join(dirname(fileURLToPath(import.meta.url)), '..');
const shots = process.env.MOVRA_SCREENSHOT_DIR || join(tmpdir(), 'movra-page-shots');
mkdirSync(shots, { recursive: true });
const locales = {
  'en.json': readFileSync(join(app, 'locales/en.json'), 'utf8'),
  'zh.json': readFileSync(join(app, 'locales/zh.json'), 'utf8'),
};
const en = JSON.parse(locales['en.json']);
const zh = JSON.parse(locales['zh.json']);

let browser;
let web;
const platformCalls = [];

before(async () => {
  web = await startServer(join(app, 'dist'), (req, url) => {
    platformCalls.push({
      url: url.pathname + url.search,
      auth: req.headers['mov-auth'],
      client: req.headers['mov-client'],
    });
    if (req.headers['mov-auth'] !== 'tok-1')
      return { status: 401, body: '{"message":"bad token"}' };
    if (url.pathname === '/v1/usage/total') {
      if (url.searchParams.get('month') !== '12')
        return { status: 200, body: '{"data":{"items":[]}}' };
      return {
        status: 200,
        body: JSON.stringify({
          data: {
            items: [
              {
                created_at: 20261203,
                fee_gate: '0.1',
                fee_unify_order: 0,
                fee_unify_model: '',
                fee_self_model: '2',
              },
              {
                created_at: 20261210,
                fee_gate: 0.2,
                fee_unify_order: 1e-7,
                fee_unify_model: '1.500',
                fee_self_model: null,
              },
              { created_at: 20261210, fee_gate: '99' },
            ],
          },
        }),
      };
    }
    return { status: 404, body: '' };
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  web?.server.close();
});

function statusAnswer(n) {
  return {
    running: true,
    proxy_addr: '127.0.0.1:8309',
    request_count: n,
    self_fee: '1.2300',
    partner_fee: 0.5,
    started_at: n ? 1797000000 : 0,
    key_count: 2,
    engine_count: 3,
    provider_count: 4,
    model_count: 5,
    balance: { amount: '12.50' },
  };
}

const newPage = (program) =>
  newProgramPage(browser, program, {
    viewport: { width: 1024, height: 768 },
    permissions: ['clipboard-read', 'clipboard-write'],
  });

// Transitions are run to their end first, so a theme switch is not caught half-way.
const shot = (page, name) =>
  page.screenshot({ path: join(shots, `${name}.png`), animations: 'disabled' });

test('sign in, dashboard, export, settings, language, theme, sign out', async () => {
  let requests = 0;
  const program = createProgram({
    locales,
    commands: {
      update_tray_menu: () => null,
      restore_session: () => null,
      sign_in: ({ args }) => {
        if (args.password !== 'secret') throw 'Sign-in failed (HTTP 401): bad password';
        program.store.set('auth_token', 'tok-1');
        program.store.set('api_url', web.origin);
        return { token: 'tok-1', account: { id: 42, name: 'Ada', avatar: '🦊#ff8800' } };
      },
      get_status: () => statusAnswer(requests),
      reset_stats: () => ((requests = 0), 'Usage stats reset'),
      refresh_server: () => 'Caches refreshed',
      sync_fee: () => 'synced',
      get_config: () => ({
        proxy_addr: '0.0.0.0:8400',
        refresh_interval_secs: 5400,
        sync_max_sec: 300,
        log_level: 'debug',
      }),
      get_network_ips: () => ['192.168.5.7'],
      update_settings: () => ({}),
      stop_server: () => 'stopped',
      start_server: () => 'service started',
      exit_app: () => null,
    },
  });
  const { page, errors } = await newPage(program);
  await page.goto(web.origin + '/index.html');

  // Start-up: the splash, then the sign-in page; the choices are stored.
  await page.getByTestId('splash').waitFor();
  const historyAtStart = await page.evaluate(() => history.length);
  await page.keyboard.press('Control+q');
  await page.clock.fastForward(800);
  await page.getByRole('heading', { name: en.sign.in.title }).waitFor();
  assert.ok(page.url().endsWith('#/sign-in'));
  // The guard replaced "/" rather than adding an entry after it.
  assert.equal(await page.evaluate(() => history.length), historyAtStart);
  assert.deepEqual(
    ['lang', 'region', 'theme'].map((k) => program.store.get(k)),
    ['en', 'global', 'system'],
  );
  const names = program.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'));
  assert.deepEqual(
    names.slice(0, 3).sort(),
    ['exit_app', 'restore_session', 'update_tray_menu'].sort(),
  );
  // The style sheet applied (a sheet served without its type under nosniff would stay empty).
  assert.ok(
    await page.evaluate(() =>
      [...document.styleSheets].some((s) => s.href?.includes('/assets/') && s.cssRules.length > 0),
    ),
  );
  await shot(page, 'sign-in-light');

  // Sign-in: invalid phone, then a refused password, then success.
  const identifier = page.getByRole('textbox', { name: en.sign.fields.identifierAuto });
  await identifier.fill('123');
  await identifier.blur();
  await page.getByText(en.common.error.phoneInvalid).waitFor();
  await identifier.fill('  ada@example.com ');
  await page.locator('input[name=password]').fill('wrong');
  const submit = page.getByRole('button', { name: en.sign.in.submit });
  await submit.click();
  await page.getByText(en.common.error.signInFailed).waitFor();
  await page.locator('input[name=password]').fill('secret');
  await submit.click();
  await page.getByText(en.dashboard.sections.liveUsage).waitFor();
  // The tab icons keep their 14 pixels beside the texts.
  assert.deepEqual(
    await page
      .locator('[role=tab] svg')
      .evaluateAll((icons) =>
        icons.map((i) => [i.getBoundingClientRect().width, i.getBoundingClientRect().height]),
      ),
    [
      [14, 14],
      [14, 14],
      [14, 14],
    ],
  );
  const signIn = program.calls.filter((c) => c.cmd === 'sign_in').at(-1);
  assert.deepEqual(signIn.args, {
    args: {
      apiUrl: 'https://api.movra.ai',
      identifier: 'ada@example.com',
      type: 0,
      password: 'secret',
    },
  });

  // Dashboard: counters, then the next poll three seconds on.
  const card = (label) => page.getByTestId('stat-card').filter({ hasText: label });
  await card(en.dashboard.stats.balance).getByText('12.5 t').waitFor();
  await card(en.dashboard.stats.selfFee).getByText('1.23 t').waitFor();
  await card(en.dashboard.stats.partnerFee).getByText('0.5 t').waitFor();
  await page.getByText(en.dashboard.stats.noRequests).waitFor();
  requests = 7;
  await page.clock.fastForward(3000);
  await card(en.dashboard.stats.requests).getByText('7', { exact: true }).waitFor();
  await page.getByText(`${en.dashboard.stats.startedAt}:`).waitFor();
  await page.getByTestId('gateway-address').getByText('http://127.0.0.1:8309').waitFor();

  // The chart of December: exact totals, first entry of a day only.
  await page.getByTestId('usage-total').getByText('Total: 1.8000001 t').waitFor();
  assert.ok(
    platformCalls.some(
      (c) =>
        c.url === '/v1/usage/total?year=2026&month=12' && c.auth === 'tok-1' && c.client === 'hub',
    ),
  );
  await page.getByRole('button', { name: 'CSV' }).click();
  await page.waitForFunction(() => true);
  for (let i = 0; i < 50 && program.written.length === 0; i++)
    await new Promise((r) => setTimeout(r, 50));
  assert.equal(program.written.length, 1);
  assert.equal(
    program.written[0].data,
    '\uFEFF"Date","Gateway fee","Unified order fee","Unified model fee","Own model fee"\n' +
      '"2026-12-03","0.1","0","0","2"\n"2026-12-10","0.2","0.0000001","1.5","0"',
  );
  assert.ok(
    program.calls.some(
      (c) => c.cmd === 'plugin:dialog|save' && c.args.options.defaultPath === 'usage_202612.csv',
    ),
  );

  // The hover box: the day's date, then the tab's series from the top of the stack down, each
  // value in its series colour, over the hover band.
  const hoverBox = async (day) => {
    const tick = page
      .getByTestId('daily-fee-chart')
      .locator('.recharts-xAxis-tick-labels .recharts-cartesian-axis-tick-label')
      .filter({ hasText: new RegExp(`^${day}$`) });
    const at = await tick.boundingBox();
    const chart = await page.getByTestId('daily-fee-chart').boundingBox();
    await page.mouse.move(at.x + at.width / 2, chart.y + chart.height / 2);
    const box = page.getByTestId('fee-hover-box');
    await box.waitFor();
    // The box of this day, settled: a box still shown from before a re-render (a tab switch)
    // can be caught midway, its lines run together and its colours not yet set.
    await page.waitForFunction(
      (d) => {
        const el = document.querySelector('[data-testid=fee-hover-box]');
        return el?.innerText.split('\n')[0].endsWith(`-${d}`) && el.querySelector('span') !== null;
      },
      String(day).padStart(2, '0'),
    );
    return box.evaluate((el) => ({
      lines: el.innerText.split('\n'),
      colours: [...el.querySelectorAll('span')].map((s) => getComputedStyle(s).color),
      band: document
        .querySelector('[data-testid=daily-fee-chart] .recharts-tooltip-cursor')
        ?.getAttribute('fill'),
    }));
  };
  assert.deepEqual(await hoverBox(10), {
    lines: [
      '2026-12-10',
      'Unified model fee: 1.5',
      'Unified order fee: 0.0000001',
      'Gateway fee: 0.2',
    ],
    colours: ['rgb(0, 180, 42)', 'rgb(247, 186, 30)', 'rgb(27, 159, 241)'],
    band: 'rgba(22, 93, 255, 0.06)',
  });
  assert.deepEqual((await hoverBox(4)).lines, [
    '2026-12-04',
    'Unified model fee: 0',
    'Unified order fee: 0',
    'Gateway fee: 0',
  ]);

  // The own-models tab: its one series and total; the export still carries every fee column.
  await page.getByRole('tab', { name: en.usage.from_self }).click();
  await page.getByTestId('usage-total').getByText('Total: 2 t').waitFor();
  assert.deepEqual(await hoverBox(3), {
    lines: ['2026-12-03', 'Own model fee: 2'],
    colours: ['rgb(161, 182, 214)'],
    band: 'rgba(22, 93, 255, 0.06)',
  });
  await page.getByRole('button', { name: 'CSV' }).click();
  for (let i = 0; i < 50 && program.written.length < 2; i++)
    await new Promise((r) => setTimeout(r, 50));
  assert.equal(program.written[1]?.data, program.written[0].data);
  await page.getByRole('tab', { name: en.usage.from_movra }).click();
  await page.mouse.move(0, 0);

  // Copying the gateway address: the clipboard holds it and the check mark shows for 1.5 s. The
  // page's clock is paused meanwhile, so a slow machine's real time does not run the mark out.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
  const copy = page.getByRole('button', { name: en.dashboard.footer.copy });
  await copy.click();
  await copy.locator('svg.lucide-check').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://127.0.0.1:8309');
  await page.clock.runFor(1400);
  assert.equal(await copy.locator('svg.lucide-check').count(), 1);
  await page.clock.runFor(200);
  await copy.locator('svg.lucide-copy').waitFor();
  await page.clock.resume();
  await shot(page, 'dashboard-light');

  // Settings: values read at entry, both saves.
  await page.getByRole('tab', { name: en.nav.hub.settings }).click();
  await page.getByRole('heading', { name: en.nav.hub.settings }).waitFor();
  const port = page.getByRole('textbox', { name: en.settings.run.port, exact: true });
  await page.waitForFunction(
    () => document.querySelector('[data-testid=settings-run] input')?.value === '8400',
  );
  await port.fill('8500');
  await port.blur();
  await page.getByTestId('settings-run').getByRole('button', { name: en.settings.save }).click();
  await page.getByText(en.settings.saved).first().waitFor();
  await page.getByTestId('settings-sync').getByRole('button', { name: en.settings.save }).click();
  for (
    let i = 0;
    i < 50 && program.calls.filter((c) => c.cmd === 'update_settings').length < 2;
    i++
  )
    await new Promise((r) => setTimeout(r, 50));
  const saves = program.calls.filter((c) => c.cmd === 'update_settings').map((c) => c.args);
  assert.deepEqual(saves, [
    { args: { proxyAddr: '0.0.0.0:8500', logLevel: 'debug' } },
    { args: { refreshIntervalSecs: 7200, syncMaxSec: 600 } },
  ]);
  await shot(page, 'settings-light');

  // Theme: dark through the window first, then the store; the window's own changes follow.
  await page
    .getByTestId('settings-basic')
    .getByRole('button', { name: en.settings.basic.theme })
    .click();
  await page.getByRole('option', { name: en.common.theme.dark }).click();
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
  assert.equal(program.theme, 'dark');
  assert.equal(program.store.get('theme'), 'dark');
  await shot(page, 'settings-dark');
  await page.getByRole('tab', { name: en.nav.hub.overview }).click();
  await page.getByTestId('usage-total').waitFor();
  await shot(page, 'dashboard-dark');
  await emit(page, 'window-theme-changed', 'light');
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
  await emit(page, 'window-theme-changed', 'dark');
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');

  // Language: Chinese texts, stored, the tray relabelled.
  await page.getByRole('button', { name: en.common.language.label }).click();
  await page
    .getByRole('menuitemradio', { name: en.common.language.zh })
    .or(page.getByRole('menuitem', { name: en.common.language.zh }))
    .click();
  await page.getByText(zh.dashboard.sections.liveUsage).waitFor();
  assert.equal(program.store.get('lang'), 'zh');
  assert.ok(program.calls.some((c) => c.cmd === 'update_tray_menu' && c.args.lang === 'zh'));

  // Sign-out: report, reset, the session keys gone, back to sign-in.
  program.store.set('expired_at', 1);
  program.store.set('account', { id: 42 });
  await page.getByRole('button', { name: 'Ada' }).click();
  const menu = page.getByRole('menu');
  assert.deepEqual(
    await menu.evaluate((el) =>
      [...el.querySelectorAll('[role=menuitem],[role=separator]')].map(
        (e) => e.getAttribute('role') + ':' + e.textContent,
      ),
    ),
    [`menuitem:${zh.common.site.website}`, 'separator:', `menuitem:${zh.common.btn.sign_out}`],
  );
  await page.getByRole('menuitem', { name: zh.common.btn.sign_out }).click();
  await page.getByRole('dialog').getByRole('button', { name: zh.common.btn.sign_out }).click();
  await page.getByRole('heading', { name: zh.sign.in.title, exact: true }).waitFor();
  const order = program.calls
    .map((c) => c.cmd)
    .filter((c) => ['sync_fee', 'reset_stats', 'plugin:store|delete'].includes(c));
  assert.deepEqual(order.slice(-5), [
    'sync_fee',
    'reset_stats',
    'plugin:store|delete',
    'plugin:store|delete',
    'plugin:store|delete',
  ]);
  assert.deepEqual(
    ['auth_token', 'expired_at', 'account'].map((k) => program.store.has(k)),
    [false, false, false],
  );
  await shot(page, 'sign-in-dark');

  // The content policy refused nothing, and nothing failed in the page's console.
  assert.deepEqual(
    errors.filter((e) => !e.includes('restore session')),
    [],
  );
  await page.context().close();
});

test('restored session: stopped gateway, start from the footer, reset failure, another month', async () => {
  let running = false;
  const program = createProgram({
    locales,
    store: { lang: 'en', region: '1', theme: 'light', auth_token: 'tok-1' },
    commands: {
      update_tray_menu: () => null,
      restore_session: () => ({
        token: 'tok-1',
        account: {
          id: 42,
          name: '',
          avatar: web.origin.replace('http:', 'HTTP:') + '/logo-static.svg',
        },
        balance: { amount: '3.000' },
      }),
      get_status: () =>
        running
          ? { ...statusAnswer(1), balance: undefined }
          : {
              running: false,
              proxy_addr: '127.0.0.1:8309',
              request_count: 0,
              self_fee: '0',
              partner_fee: '0',
              started_at: null,
            },
      start_server: () => ((running = true), 'service started'),
      stop_server: () => {
        throw 'service not started';
      },
      reset_stats: () => {
        throw 'service not started';
      },
    },
  });
  program.store.set('api_url', web.origin);
  const { page, errors } = await newPage(program);
  await page.goto(web.origin + '/index.html#/');
  await page.clock.fastForward(800);

  // Opened signed in at "/", region "1" read as cn, the balance from the restored session.
  await page.getByText(en.dashboard.sections.liveUsage).waitFor();
  assert.equal(program.store.get('region'), 'cn');
  await page
    .getByTestId('stat-card')
    .filter({ hasText: en.dashboard.stats.balance })
    .getByText('3 t')
    .waitFor();
  await page.getByText(en.dashboard.stopped).waitFor();
  await page.getByText(en.dashboard.stats.noRequests).waitFor();
  // The avatar's image (its scheme in capitals) from an http address.
  await page.waitForFunction(() =>
    [...document.images].some((i) => i.src.endsWith('/logo-static.svg') && i.closest('button')),
  );

  // Reset while stopped: the error box until a poll succeeds. The page's clock is paused
  // meanwhile, so on a slow machine no poll comes between the failure and the look at it.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
  await page.getByRole('button', { name: en.common.btn.reset }).click();
  await page.getByRole('dialog').getByRole('button', { name: en.common.btn.reset }).click();
  await page.getByTestId('dashboard-error').getByText('service not started').waitFor();
  await page.clock.fastForward(3000);
  await page.getByTestId('dashboard-error').waitFor({ state: 'detached' });
  await page.clock.resume();

  // Start from the footer.
  await page.getByRole('button', { name: en.dashboard.actions.startServer }).click();
  await page.getByText(en.dashboard.running, { exact: true }).waitFor();
  await page.getByRole('button', { name: en.dashboard.actions.stopServer }).waitFor();
  // The balance stays the restored one: this status carries none.
  await page
    .getByTestId('stat-card')
    .filter({ hasText: en.dashboard.stats.balance })
    .getByText('3 t')
    .waitFor();

  // A failed stop shows the shell's text as a danger toast.
  await page.getByRole('button', { name: en.dashboard.actions.stopServer }).click();
  await page.getByText('service not started').first().waitFor();

  // November has no entries: the empty text.
  await page.getByRole('button', { name: en.usage.title }).first().click();
  await page.getByRole('option', { name: '2026-11' }).click();
  await page.getByText(en.common.label.empty).waitFor();
  assert.ok(platformCalls.some((c) => c.url === '/v1/usage/total?year=2026&month=11'));
  await shot(page, 'dashboard-stopped-light');

  assert.deepEqual(errors, []);
  await page.context().close();
});

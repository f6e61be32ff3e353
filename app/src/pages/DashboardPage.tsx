import { Popover } from '@heroui/react';
import { Activity, Boxes, Cpu, KeyRound, Server } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { refreshServer, resetStats, type StatusRecord } from '../api/program';
import { errorText } from '../api/shape';
import { IconButton } from '../components/IconButton';
import { PageIcon } from '../components/PageIcons';
import { ResetConfirm } from '../components/ResetConfirm';
import { StatCard } from '../components/StatCard';
import { useGlobal, type Balance } from '../global/GlobalProvider';
import { useStatus } from '../hooks/useStatus';
import { formatAmount } from '../lib/decimal';
import { AccountUsageChart } from './AccountUsageChart';

const fee = (v: unknown) => `${formatAmount((v as string | number | undefined) ?? 0)} t`;

export function startedAtText(startedAt: unknown): string {
  const d = new Date(Number(startedAt) * 1000);
  return Number.isNaN(d.getTime()) ? '\u2014' : d.toLocaleString();
}

export function balanceText(
  status: Pick<StatusRecord, 'balance'> | null,
  global: Balance | null,
): string {
  const amount = status?.balance?.amount ?? global?.amount;
  if (amount === undefined || amount === null || amount === '') return '\u2014';
  return `${formatAmount(amount)} t`;
}

export function DashboardPage() {
  const { t } = useTranslation();
  const { balance, setBalance } = useGlobal();
  const { status, loading, error, setError, load, alive } = useStatus((s) => {
    if (s?.balance) setBalance(s.balance);
  });
  const [pendingAccount, setPendingAccount] = useState(false);
  const [pendingBasic, setPendingBasic] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);

  const command = async (run: () => Promise<unknown>) => {
    try {
      await run();
    } catch (err) {
      setError(errorText(err));
      return;
    }
    await load();
  };
  const refresh = async (setPending: (v: boolean) => void) => {
    setPending(true);
    try {
      await command(refreshServer);
    } finally {
      if (alive.current) setPending(false);
    }
  };

  const spin = loading && !status;
  const count = (v: number | undefined) => v ?? 0;
  const startedAt = status?.started_at;

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-6 p-6">
      <section className="flex flex-col gap-3">
        <div className="flex items-center justify-between">
          <div className="flex items-center gap-2">
            <h2 className="text-lg font-semibold">{t('dashboard.sections.liveUsage')}</h2>
            <Popover isOpen={resetOpen} onOpenChange={setResetOpen}>
              <IconButton
                icon={<PageIcon name="refresh" size={14} />}
                label={t('common.btn.reset')}
                tip={t('dashboard.actions.resetTip')}
              />
              <Popover.Content>
                <ResetConfirm
                  message={t('dashboard.stats.resetConfirm')}
                  onCancel={() => setResetOpen(false)}
                  onReset={() => {
                    setResetOpen(false);
                    void command(resetStats);
                  }}
                />
              </Popover.Content>
            </Popover>
          </div>
          <span className="text-sm text-muted" data-testid="started-at">
            {startedAt
              ? `${t('dashboard.stats.startedAt')}: ${startedAtText(startedAt)}`
              : t('dashboard.stats.noRequests')}
          </span>
        </div>
        <div className="flex gap-4">
          <StatCard
            icon={<Activity size={16} className="text-accent" />}
            label={t('dashboard.stats.requests')}
            value={count(status?.request_count)}
            loading={spin}
          />
          <StatCard
            icon={<PageIcon name="externalLink" size={16} className="text-warning" />}
            label={t('dashboard.stats.selfFee')}
            value={fee(status?.self_fee)}
            loading={spin}
          />
          <StatCard
            icon={<PageIcon name="verifiedCheckBold" size={16} className="text-success" />}
            label={t('dashboard.stats.partnerFee')}
            value={fee(status?.partner_fee)}
            loading={spin}
          />
        </div>
      </section>

      <AccountUsageChart />

      <section className="flex flex-col gap-3">
        <div className="flex items-center gap-2">
          <h2 className="text-lg font-semibold">{t('dashboard.sections.account')}</h2>
          <IconButton
            icon={<PageIcon name="refresh" size={14} />}
            label={t('dashboard.actions.syncAccountTip')}
            pending={pendingAccount}
            onPress={() => void refresh(setPendingAccount)}
          />
        </div>
        <div className="flex gap-4">
          <StatCard
            icon={<img src="/logo-static.svg" width={16} height={16} alt="" />}
            label={t('dashboard.stats.balance')}
            value={balanceText(status, balance)}
            loading={spin}
          />
          <StatCard
            icon={<KeyRound size={16} className="text-success" />}
            label={t('dashboard.stats.keyCount')}
            value={count(status?.key_count)}
            loading={spin}
          />
          <StatCard
            icon={<Cpu size={16} className="text-accent" />}
            label={t('dashboard.stats.engineCount')}
            value={count(status?.engine_count)}
            loading={spin}
          />
        </div>
      </section>

      <section className="flex flex-col gap-3">
        <div className="flex items-center gap-2">
          <h2 className="text-lg font-semibold">{t('dashboard.sections.basic')}</h2>
          <IconButton
            icon={<PageIcon name="refresh" size={14} />}
            label={t('dashboard.actions.syncTip')}
            pending={pendingBasic}
            onPress={() => void refresh(setPendingBasic)}
          />
        </div>
        <div className="flex gap-4">
          <StatCard
            icon={<Server size={16} className="text-success" />}
            label={t('dashboard.stats.providerCount')}
            value={count(status?.provider_count)}
            loading={spin}
          />
          <StatCard
            icon={<Boxes size={16} className="text-danger" />}
            label={t('dashboard.stats.modelCount')}
            value={count(status?.model_count)}
            loading={spin}
          />
        </div>
      </section>

      {error && (
        <div
          className="rounded-lg border border-danger p-4 text-danger"
          role="alert"
          data-testid="dashboard-error"
        >
          <div className="font-semibold">{t('dashboard.notReachable')}</div>
          {/* The program's text as it came: it wraps anywhere and a long one scrolls inside. */}
          <div className="max-h-80 overflow-auto text-sm wrap-anywhere">{error}</div>
        </div>
      )}
    </div>
  );
}

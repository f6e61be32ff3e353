import { useTranslation } from 'react-i18next';
import { localTime, type Usage } from '../../lib/access';
import { formatAmount } from '../../lib/decimal';
import { MonthResetButton } from './MonthResetButton';
import { UsageBar } from './StatusChip';

type Amount = string | number | undefined;

// What a key or grant card shows of its key's use: when it was last used, the month's usage
// against the limit (with its reset once there is any), and the total.
export function UsageFigures({
  lastUsedAt,
  monthUsed,
  maximum,
  totalUsed,
  usage,
  keyId,
  onReset,
}: {
  lastUsedAt: unknown;
  monthUsed: Amount;
  maximum: Amount;
  totalUsed: Amount;
  usage: Usage;
  keyId: number | undefined;
  onReset(): void;
}) {
  const { t } = useTranslation();
  return (
    <>
      <span>
        {t('ai_key.last_used')}: {lastUsedAt ? localTime(lastUsedAt) : t('ai_key.never')}
      </span>
      <span className="h-4 w-px bg-separator" />
      <div className="flex min-w-0 items-center gap-1">
        <div className="flex min-w-0 flex-col gap-1" data-testid="month-usage">
          <span className="wrap-anywhere">
            {t('ai_key.month_used')}: {formatAmount(monthUsed)} /{' '}
            {usage.limit > 0 ? formatAmount(maximum) : t('ai_key.no_limit')}
          </span>
          <UsageBar percent={usage.percent} color={usage.color} />
        </div>
        {usage.used > 0 && keyId !== undefined && (
          <MonthResetButton aiKeyId={keyId} onReset={onReset} />
        )}
      </div>
      <span className="h-4 w-px bg-separator" />
      <span className="wrap-anywhere">
        {t('ai_key.total_used')}: {formatAmount(totalUsed ?? 0)}
      </span>
    </>
  );
}

import { Chip } from '@heroui/react';
import { useTranslation } from 'react-i18next';
import type { BarColor } from '../../lib/access';

// A key's or grant's state: active (status 2) or disabled.
export function StatusChip({ active }: { active: boolean }) {
  const { t } = useTranslation();
  return active ? (
    <Chip size="sm" color="success">
      {t('common.status.active', '正常')}
    </Chip>
  ) : (
    <Chip size="sm" color="danger">
      {t('common.status.disabled', '已停用')}
    </Chip>
  );
}

const BAR_CLASS: Record<BarColor, string> = {
  success: 'bg-success',
  warning: 'bg-warning',
  danger: 'bg-danger',
};

// The month's usage against the limit; named like the text above it.
export function UsageBar({ percent, color }: { percent: number; color: BarColor }) {
  const { t } = useTranslation();
  return (
    <div
      className="h-1.5 w-40 overflow-hidden rounded-full bg-default"
      role="progressbar"
      aria-label={t('ai_key.month_used')}
      aria-valuenow={percent}
      aria-valuemin={0}
      aria-valuemax={100}
      data-color={color}
    >
      <div className={`h-full ${BAR_CLASS[color]}`} style={{ width: `${percent}%` }} />
    </div>
  );
}

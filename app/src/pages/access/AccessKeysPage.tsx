import { Card } from '@heroui/react';
import { useTranslation } from 'react-i18next';
import { keysListPath, keyUsage, localTime, type KeyFilter } from '../../lib/access';
import { formatAmount } from '../../lib/decimal';
import { AccessHeader, AccessListBody, AccessTabs, FilterRow, MonthResetButton, StatusChip, UsageBar } from './AccessShared';
import { ApiPlayground } from './ApiPlayground';
import { KeyUsageChart } from './KeyUsageChart';
import { useAccessList } from './useAccessList';

export interface AccessKey {
  id?: number;
  name?: string;
  status?: number;
  abilities?: unknown;
  access_key?: string;
  last_used_at?: number;
  month_used?: string | number;
  maximum?: string | number;
  total_used?: string | number;
}

export function AccessKeyCard({ item, onReset }: { item: AccessKey; onReset(): void }) {
  const { t } = useTranslation();
  const usage = keyUsage(item.month_used, item.maximum);
  const active = item.status === 2;
  const abilities = Array.isArray(item.abilities) ? item.abilities : [];
  const name = item.name || `#${String(item.id)}`;
  return (
    <Card className="flex flex-row gap-4 p-4" data-testid="key-card">
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        <div className="flex items-center gap-2">
          <span className="font-semibold" data-testid="key-name">
            {name}
          </span>
          <StatusChip active={active} />
        </div>
        <div className="flex flex-wrap items-center gap-2 text-xs">
          {abilities.map((a) => (
            <span key={String(a)} className="rounded bg-default px-1.5 py-0.5 uppercase">
              {t(`common.option.category.${String(a)}`, String(a))}
            </span>
          ))}
          <span className="font-mono text-muted">{item.access_key}</span>
        </div>
        <div className="flex flex-wrap items-center gap-3 text-sm">
          <span>
            {t('ai_key.last_used')}: {item.last_used_at ? localTime(item.last_used_at) : t('ai_key.never')}
          </span>
          <span className="h-4 w-px bg-separator" />
          <div className="flex items-center gap-1">
            <div className="flex flex-col gap-1" data-testid="month-usage">
              <span>
                {t('ai_key.month_used')}: {formatAmount(item.month_used)} / {usage.limit > 0 ? formatAmount(item.maximum) : t('ai_key.no_limit')}
              </span>
              <UsageBar percent={usage.percent} color={usage.color} />
            </div>
            {usage.used > 0 && <MonthResetButton aiKeyId={item.id} onReset={onReset} />}
          </div>
          <span className="h-4 w-px bg-separator" />
          <span>
            {t('ai_key.total_used')}: {formatAmount(item.total_used ?? 0)}
          </span>
          <KeyUsageChart aiKeyId={item.id} aiKeyName={item.name} />
        </div>
      </div>
      {active && (
        <div className="flex items-center">
          <ApiPlayground aiKey={item} />
        </div>
      )}
    </Card>
  );
}

export function AccessKeysPage() {
  const { t } = useTranslation();
  const list = useAccessList<KeyFilter, AccessKey>('active', keysListPath);
  const tabs: { id: KeyFilter; text: string }[] = [
    { id: 'all', text: t('ai_key.filter.all', '全部') },
    { id: 'active', text: t('ai_key.filter.active', '正常') },
    { id: 'revoked', text: t('ai_key.filter.revoked', '已停用') },
  ];
  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-4 p-6">
      <AccessHeader refreshing={list.refreshing} onRefresh={() => void list.refresh()} managePath="/hub/ai-key" />
      <AccessTabs />
      <FilterRow label="Key status filter" tabs={tabs} selected={list.filter} onSelect={list.setFilter} search={list.search} onSearch={list.setSearch} />
      <AccessListBody
        loading={list.items === null}
        error={list.error}
        empty={list.items?.length === 0}
        emptyText={t('common.label.empty')}
        page={list.page}
        total={list.total}
        onPageChange={list.setPage}
      >
        {list.items?.map((item, i) => (
          <AccessKeyCard key={String(item.id ?? `i${i}`)} item={item} onReset={() => void list.load()} />
        ))}
      </AccessListBody>
    </div>
  );
}

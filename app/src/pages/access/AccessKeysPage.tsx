import { Card } from '@heroui/react';
import { useTranslation } from 'react-i18next';
import { listKeys, type AccessKey } from '../../api/keys';
import { AccessListPage } from '../../components/access/AccessListPage';
import { StatusChip } from '../../components/access/StatusChip';
import { UsageFigures } from '../../components/access/UsageFigures';
import { useAccessList } from '../../hooks/useAccessList';
import { keyUsage, type KeyFilter } from '../../lib/access';
import { ApiPlayground } from './ApiPlayground';
import { KeyUsageChart } from './KeyUsageChart';

export type { AccessKey };

export function AccessKeyCard({ item, onReset }: { item: AccessKey; onReset(): void }) {
  const { t } = useTranslation();
  const usage = keyUsage(item.month_used, item.maximum);
  const active = item.status === 2;
  const name = item.name || `#${item.id ?? ''}`;
  return (
    <Card className="flex flex-row gap-4 p-4" data-testid="key-card">
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        <div className="flex min-w-0 items-center gap-2">
          <span className="min-w-0 truncate font-semibold" data-testid="key-name" title={name}>
            {name}
          </span>
          <StatusChip active={active} />
        </div>
        <div className="flex min-w-0 flex-wrap items-center gap-2 text-xs">
          {item.abilities.map((a, i) => (
            <span
              key={`${a}-${i}`}
              className="max-w-full truncate rounded bg-default px-1.5 py-0.5 uppercase"
              title={a}
            >
              {t(`common.option.category.${a}`, a)}
            </span>
          ))}
          <span className="min-w-0 font-mono text-muted wrap-anywhere">{item.access_key}</span>
        </div>
        <div className="flex flex-wrap items-center gap-3 text-sm">
          <UsageFigures
            lastUsedAt={item.last_used_at}
            monthUsed={item.month_used}
            maximum={item.maximum}
            totalUsed={item.total_used}
            usage={usage}
            keyId={item.id}
            onReset={onReset}
          />
          <KeyUsageChart aiKeyId={item.id} aiKeyName={item.name} />
        </div>
      </div>
      {active && (
        <div className="flex shrink-0 items-center">
          <ApiPlayground aiKey={item} />
        </div>
      )}
    </Card>
  );
}

export function AccessKeysPage() {
  const { t } = useTranslation();
  const list = useAccessList<KeyFilter, AccessKey>('active', listKeys);
  const tabs: { id: KeyFilter; text: string }[] = [
    { id: 'all', text: t('ai_key.filter.all', '全部') },
    { id: 'active', text: t('ai_key.filter.active', '正常') },
    { id: 'revoked', text: t('ai_key.filter.revoked', '已停用') },
  ];
  return (
    <AccessListPage
      list={list}
      managePath="/hub/ai-key"
      filterLabel="Key status filter"
      tabs={tabs}
      emptyText={t('common.label.empty')}
    >
      {list.items?.map((item, i) => (
        <AccessKeyCard key={`${item.id ?? ''}-${i}`} item={item} onReset={() => void list.load()} />
      ))}
    </AccessListPage>
  );
}

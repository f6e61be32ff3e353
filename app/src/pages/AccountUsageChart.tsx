import { Card, ListBox, Select, Spinner, Tabs } from '@heroui/react';
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { exportCsv } from '../api/files';
import { accountUsage } from '../api/usage';
import { DailyFeeChart, FeeTotal, type FeeSeries } from '../components/DailyFeeChart';
import { SwitchTab } from '../components/SwitchTab';
import { useDailyEntries } from '../hooks/useDailyEntries';
import { sumDecimals } from '../lib/decimal';
import {
  buildDayRows,
  csvFileName,
  dayLabel,
  FEE_KEYS,
  monthList,
  type FeeKey,
  type MonthEntry,
} from '../lib/months';

export const TAB_SERIES: Record<'movra' | 'self', FeeKey[]> = {
  movra: ['fee_gate', 'fee_unify_order', 'fee_unify_model'],
  self: ['fee_self_model'],
};

// The month select and the tab pair shared by the usage charts.
export function MonthAndTabs(props: {
  months: MonthEntry[];
  month: string;
  onMonth(key: string): void;
  tab: 'movra' | 'self';
  onTab(tab: 'movra' | 'self'): void;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-2">
      <Select
        aria-label={t('usage.title')}
        selectedKey={props.month}
        onSelectionChange={(k) => k !== null && props.onMonth(String(k))}
        className="w-32"
      >
        <Select.Trigger>
          <Select.Value />
          <Select.Indicator />
        </Select.Trigger>
        <Select.Popover>
          <ListBox>
            {props.months.map((m) => (
              <ListBox.Item key={m.key} id={m.key} textValue={m.label}>
                {m.label}
              </ListBox.Item>
            ))}
          </ListBox>
        </Select.Popover>
      </Select>
      <Tabs selectedKey={props.tab} onSelectionChange={(k) => props.onTab(k as 'movra' | 'self')}>
        <Tabs.ListContainer>
          <Tabs.List aria-label={t('usage.title')}>
            <SwitchTab id="movra" className="whitespace-nowrap">
              {t('usage.from_movra')}
              <Tabs.Indicator />
            </SwitchTab>
            <SwitchTab id="self" className="whitespace-nowrap">
              {t('usage.from_self')}
              <Tabs.Indicator />
            </SwitchTab>
          </Tabs.List>
        </Tabs.ListContainer>
      </Tabs>
    </div>
  );
}

export function AccountUsageChart() {
  const { t } = useTranslation();
  const [months] = useState(() => monthList());
  const [monthKey, setMonthKey] = useState('0');
  const [tab, setTab] = useState<'movra' | 'self'>('movra');
  const month = months.find((m) => m.key === monthKey) ?? months[0];
  const entries = useDailyEntries(
    () => accountUsage(month.year, month.month),
    `${month.year}-${month.month}`,
  );

  const rows = useMemo(
    () => buildDayRows(entries ?? [], month.year, month.month),
    [entries, month.year, month.month],
  );
  const series: FeeSeries[] = TAB_SERIES[tab].map((key) => ({ key, label: t(`usage.${key}`) }));
  const total = useMemo(
    () => sumDecimals('0', ...rows.flatMap((r) => TAB_SERIES[tab].map((k) => r.texts[k]))),
    [rows, tab],
  );

  const exportRows = () => {
    const columns = [
      { key: 'date', label: t('common.label.date') },
      ...FEE_KEYS.map((k) => ({ key: k, label: t(`usage.${k}`) })),
    ];
    const data = rows
      .filter((r) => FEE_KEYS.some((k) => r.values[k] > 0))
      .map((r) => ({ date: dayLabel(month, r.day), ...r.texts }));
    exportCsv(csvFileName('usage_', month), columns, data).catch((err) =>
      console.error('export csv failed', err),
    );
  };

  return (
    <section className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-lg font-semibold">{t('usage.title')}</h2>
        <MonthAndTabs
          months={months}
          month={month.key}
          onMonth={setMonthKey}
          tab={tab}
          onTab={setTab}
        />
      </div>
      <Card className="p-4" data-testid="usage-card">
        {entries === null ? (
          <Spinner />
        ) : entries.length === 0 ? (
          <div className="py-8 text-center text-muted">{t('common.label.empty')}</div>
        ) : (
          <>
            <FeeTotal total={total} onExport={exportRows} testId="usage-total" />
            <DailyFeeChart rows={rows} series={series} month={month} />
          </>
        )}
      </Card>
    </section>
  );
}

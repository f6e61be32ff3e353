import { Button, Modal, Spinner } from '@heroui/react';
import { BarChart3 } from 'lucide-react';
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { exportCsv } from '../../api/files';
import { keyUsage } from '../../api/usage';
import { DailyFeeChart, FeeTotal, type FeeSeries } from '../../components/DailyFeeChart';
import { useDailyEntries } from '../../hooks/useDailyEntries';
import { csvSafeName } from '../../lib/access';
import { sumDecimals } from '../../lib/decimal';
import {
  buildDayRows,
  csvFileName,
  dayLabel,
  FEE_COLORS,
  monthList,
  type FeeKey,
} from '../../lib/months';

const KEY_SERIES: FeeKey[] = ['fee_gate', 'fee_unify_model', 'fee_self_model'];

export const keyChartFileName = (name: unknown, id: unknown, m: { year: number; month: number }) =>
  csvFileName(`key_${csvSafeName(name, id)}_`, m);

export function KeyUsageChart({ aiKeyId, aiKeyName }: { aiKeyId?: number; aiKeyName?: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [months] = useState(() => monthList());
  const [monthKey, setMonthKey] = useState('0');
  const month = months.find((m) => m.key === monthKey) ?? months[0];
  const title = aiKeyName || `#${aiKeyId ?? ''}`;
  // Every opening loads again; a key without an id has no usage to ask for.
  const entries = useDailyEntries(
    open
      ? () =>
          aiKeyId === undefined ? Promise.resolve([]) : keyUsage(aiKeyId, month.year, month.month)
      : null,
    `${aiKeyId}-${month.year}-${month.month}`,
  );

  const rows = useMemo(
    () => buildDayRows(entries ?? [], month.year, month.month),
    [entries, month.year, month.month],
  );
  const series: FeeSeries[] = KEY_SERIES.map((key) => ({ key, label: t(`usage.${key}`) }));
  const total = useMemo(
    () => sumDecimals('0', ...rows.flatMap((r) => KEY_SERIES.map((k) => r.texts[k]))),
    [rows],
  );

  const exportRows = () => {
    const columns = [
      { key: 'date', label: t('common.label.date') },
      ...series.map((s) => ({ key: s.key, label: s.label })),
    ];
    const data = rows
      .filter((r) => KEY_SERIES.some((k) => r.values[k] > 0))
      .map((r) => ({ date: dayLabel(month, r.day), ...r.texts }));
    exportCsv(keyChartFileName(aiKeyName, aiKeyId, month), columns, data).catch((err) =>
      console.error('export csv failed', err),
    );
  };

  return (
    <>
      <Button
        isIconOnly
        size="sm"
        variant="ghost"
        aria-label={t('ai_key.usage_chart')}
        onPress={() => setOpen(true)}
      >
        <BarChart3 size={14} />
      </Button>
      <Modal.Backdrop isOpen={open} onOpenChange={setOpen} isDismissable={false}>
        <Modal.Container size="lg">
          <Modal.Dialog className="w-[48rem] max-w-full">
            <Modal.CloseTrigger />
            <Modal.Header>
              <Modal.Heading className="min-w-0 truncate" title={title}>
                {title} · {t('ai_key.usage_chart')}
              </Modal.Heading>
            </Modal.Header>
            <Modal.Body className="flex flex-col gap-3" data-testid="key-usage-chart">
              {entries && entries.length > 0 && (
                <FeeTotal total={total} onExport={exportRows} testId="key-usage-total" />
              )}
              <div className="flex items-center justify-between">
                <select
                  aria-label={t('ai_key.usage_month')}
                  className="rounded-md border border-separator bg-surface px-2 py-1 text-sm"
                  value={month.key}
                  onChange={(e) => setMonthKey(e.target.value)}
                >
                  {months.map((m) => (
                    <option key={m.key} value={m.key}>
                      {m.label}
                    </option>
                  ))}
                </select>
                <div className="flex gap-3 text-xs">
                  {series.map((s) => (
                    <span key={s.key} className="flex items-center gap-1">
                      <span
                        className="inline-block h-2.5 w-2.5 rounded-sm"
                        style={{ background: FEE_COLORS[s.key] }}
                      />
                      {s.label}
                    </span>
                  ))}
                </div>
              </div>
              {entries === null ? (
                <Spinner />
              ) : entries.length === 0 ? (
                <div className="py-8 text-center text-muted">{t('common.label.empty')}</div>
              ) : (
                <DailyFeeChart rows={rows} series={series} month={month} />
              )}
            </Modal.Body>
          </Modal.Dialog>
        </Modal.Container>
      </Modal.Backdrop>
    </>
  );
}

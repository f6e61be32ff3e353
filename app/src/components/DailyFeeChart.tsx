import { Button } from '@heroui/react';
import { Download } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import {
  Bar,
  BarChart,
  BarStack,
  CartesianGrid,
  ResponsiveContainer,
  Tooltip,
  XAxis,
  YAxis,
} from 'recharts';
import { formatAmount } from '../lib/decimal';
import { dayLabel, FEE_COLORS, type DayRow, type FeeKey, type MonthEntry } from '../lib/months';

export interface FeeSeries {
  key: FeeKey;
  label: string;
}

interface Props {
  rows: DayRow[];
  series: FeeSeries[];
  month: MonthEntry;
}

const AXIS_TEXT = '#86909C';
const GRID = '#E5E6EB';

export function DailyFeeChart({ rows, series, month }: Props) {
  const data = rows.map((r) => ({ label: r.label, day: r.day, ...r.values }));
  return (
    <div style={{ width: '100%', height: 280 }} data-testid="daily-fee-chart">
      <ResponsiveContainer width="100%" height={280}>
        <BarChart
          data={data}
          margin={{ top: 8, right: 8, bottom: 0, left: 0 }}
          barCategoryGap="68%"
        >
          <CartesianGrid strokeDasharray="3 3" stroke={GRID} vertical={false} />
          <XAxis
            dataKey="label"
            interval={0}
            minTickGap={8}
            tick={{ fontSize: 11, fill: AXIS_TEXT }}
            tickLine={false}
            axisLine={{ stroke: GRID }}
          />
          <YAxis
            tick={{ fontSize: 11, fill: AXIS_TEXT }}
            tickLine={false}
            axisLine={false}
            width="auto"
            allowDecimals
            tickMargin={4}
          />
          <Tooltip
            cursor={{ fill: 'rgba(22, 93, 255, 0.06)' }}
            content={({ active, label }) => {
              if (!active) return null;
              const row = rows.find((r) => r.label === label);
              if (!row) return null;
              return (
                <div
                  className="rounded-md border border-separator bg-overlay px-3 py-2 text-xs shadow"
                  data-testid="fee-hover-box"
                >
                  <div className="mb-1 font-medium">{dayLabel(month, row.day)}</div>
                  {[...series].reverse().map((s) => (
                    <div key={s.key}>
                      {s.label}:{' '}
                      <span style={{ color: FEE_COLORS[s.key] }}>{row.texts[s.key]}</span>
                    </div>
                  ))}
                </div>
              );
            }}
          />
          <BarStack radius={6}>
            {series.map((s) => (
              <Bar
                key={s.key}
                dataKey={s.key}
                name={s.label}
                fill={FEE_COLORS[s.key]}
                maxBarSize={16}
                isAnimationActive={false}
              />
            ))}
          </BarStack>
        </BarChart>
      </ResponsiveContainer>
    </div>
  );
}

// The month's total above a daily-fee chart, with the CSV export beside it.
export function FeeTotal({
  total,
  onExport,
  testId,
}: {
  total: string;
  onExport(): void;
  testId: string;
}) {
  const { t } = useTranslation();
  const summary = t('usage.summary', { total: formatAmount(total) });
  return (
    <div className="flex min-w-0 items-center gap-2">
      <span className="min-w-0 truncate" data-testid={testId} title={summary}>
        {summary}
      </span>
      <Button
        isIconOnly
        size="sm"
        variant="ghost"
        aria-label="CSV"
        onPress={onExport}
        className="shrink-0"
      >
        <Download size={14} />
      </Button>
    </div>
  );
}

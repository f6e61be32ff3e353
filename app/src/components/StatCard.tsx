import { Card, Spinner } from '@heroui/react';
import type { ReactNode } from 'react';

export interface StatCardProps {
  icon: ReactNode;
  label: string;
  value: string | number;
  loading?: boolean;
  action?: ReactNode;
}

export function StatCard({ icon, label, value, loading, action }: StatCardProps) {
  return (
    <Card className="min-w-0 flex-1 gap-2 p-4" data-testid="stat-card">
      <div className="flex items-center justify-between gap-2">
        <div className="flex min-w-0 items-center gap-2">
          <span className="shrink-0">{icon}</span>
          <span className="truncate text-xs uppercase tracking-wider text-muted" title={label}>
            {label}
          </span>
        </div>
        {action}
      </div>
      <div className="min-h-8">
        {loading ? (
          <Spinner size="sm" />
        ) : (
          <div className="truncate text-2xl font-semibold" title={String(value)}>
            {value}
          </div>
        )}
      </div>
    </Card>
  );
}

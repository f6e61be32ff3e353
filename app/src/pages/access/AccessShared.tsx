// Pieces the access keys and agents pages share: header, tabs, search, pager, status, usage bar,
// month reset.
import { Button, Card, Chip, Popover, SearchField, Spinner, Tabs, toast, Tooltip } from '@heroui/react';
import type { TFunction } from 'i18next';
import { Bot, ChevronLeft, ChevronRight, ExternalLink, KeyRound } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router';
import { PageIcon } from '../../components/PageIcons';
import { ResetConfirm } from '../../components/ResetConfirm';
import { pageCount, pageItems, PAGE_SIZE, type BarColor } from '../../lib/access';
import { WEBSITE_BASE } from '../../lib/config';
import { PlatformApiClient, websiteBase } from '../../lib/platform';
import { openUrl } from '../../lib/plugins';
import { errorText } from '../../lib/useStatus';

export async function openWebsite(path: string) {
  try {
    await openUrl((await websiteBase()) + path);
  } catch {
    openUrl(WEBSITE_BASE + path).catch(() => {});
  }
}

export function AccessHeader({ refreshing, onRefresh, managePath = '/hub/ai-key' }: { refreshing: boolean; onRefresh(): void; managePath?: string }) {
  const { t } = useTranslation();
  return (
    <div className="flex items-start justify-between gap-4">
      <div>
        <h1 className="text-xl font-semibold">{t('access.title', '访问控制')}</h1>
        <p className="text-sm text-muted">{t('access.subtitle', '管理 API 访问密钥与已授权的第三方应用。')}</p>
      </div>
      <div className="flex items-center gap-2">
        <Tooltip delay={0}>
          <Button isIconOnly size="sm" variant="ghost" aria-label={t('dashboard.actions.syncKeysTip')} isPending={refreshing} onPress={onRefresh}>
            {refreshing ? <Spinner size="sm" color="current" /> : <PageIcon name="refresh" size={14} />}
          </Button>
          <Tooltip.Content>{t('dashboard.actions.syncKeysTip')}</Tooltip.Content>
        </Tooltip>
        <Button size="sm" variant="primary" onPress={() => void openWebsite(managePath)}>
          <ExternalLink size={14} />
          {t('ai_key.manage', '管理')}
        </Button>
      </div>
    </div>
  );
}

export function AccessTabs() {
  const { t } = useTranslation();
  const location = useLocation();
  const navigate = useNavigate();
  const selected = location.pathname.startsWith('/grant') ? 'agents' : 'keys';
  return (
    <Tabs selectedKey={selected} onSelectionChange={(k) => k !== selected && navigate(k === 'agents' ? '/grant' : '/ai-key')}>
      <Tabs.ListContainer>
        <Tabs.List aria-label="Access control types">
          <Tabs.Tab id="keys" className="whitespace-nowrap">
            <KeyRound size={14} className="mr-1" />
            {t('ai_key.tabs.keys', '访问密钥')}
            <Tabs.Indicator />
          </Tabs.Tab>
          <Tabs.Tab id="agents" className="whitespace-nowrap">
            <Bot size={14} className="mr-1" />
            {t('ai_key.tabs.agents', '授权智能体')}
            <Tabs.Indicator />
          </Tabs.Tab>
        </Tabs.List>
      </Tabs.ListContainer>
    </Tabs>
  );
}

// A row of filter tabs with the search field on its right.
export function FilterRow<K extends string>(props: {
  label: string;
  tabs: { id: K; text: string }[];
  selected: K;
  onSelect(id: K): void;
  search: string;
  onSearch(text: string): void;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center justify-between gap-4">
      <Tabs selectedKey={props.selected} onSelectionChange={(k) => props.onSelect(k as K)}>
        <Tabs.ListContainer>
          <Tabs.List aria-label={props.label}>
            {props.tabs.map((tab) => (
              <Tabs.Tab key={tab.id} id={tab.id} className="whitespace-nowrap">
                {tab.text}
                <Tabs.Indicator />
              </Tabs.Tab>
            ))}
          </Tabs.List>
        </Tabs.ListContainer>
      </Tabs>
      <SearchField aria-label={t('common.label.search_placeholder', '搜索')} value={props.search} onChange={props.onSearch} className="w-64">
        <SearchField.Group>
          <SearchField.SearchIcon />
          <SearchField.Input placeholder={t('common.label.search_placeholder', '搜索...')} />
          <SearchField.ClearButton />
        </SearchField.Group>
      </SearchField>
    </div>
  );
}

export const MessageCard = ({ children, danger, testId }: { children: React.ReactNode; danger?: boolean; testId?: string }) => (
  <Card className={`p-8 text-center ${danger ? 'text-danger' : 'text-muted'}`} data-testid={testId}>
    {children}
  </Card>
);

// The list area of both access pages: a spinner while the first answer is awaited, then the
// error, the empty text, or the cards with the pager under them.
export function AccessListBody(props: {
  loading: boolean;
  error: string | null;
  empty: boolean;
  emptyText: React.ReactNode;
  page: number;
  total: number;
  onPageChange(p: number): void;
  children: React.ReactNode;
}) {
  const { t } = useTranslation();
  if (props.loading)
    return (
      <div className="flex items-center justify-center gap-2 p-8">
        <Spinner />
        {t('common.label.loading')}
      </div>
    );
  if (props.error)
    return (
      <MessageCard danger testId="list-error">
        {props.error}
      </MessageCard>
    );
  if (props.empty) return <MessageCard>{props.emptyText}</MessageCard>;
  return (
    <>
      {props.children}
      <PageNav page={props.page} total={props.total} onPageChange={props.onPageChange} t={t} />
    </>
  );
}

export function PageNav({ page, total, pageSize = PAGE_SIZE, onPageChange, t }: { page: number; total: number; pageSize?: number; onPageChange(p: number): void; t: TFunction }) {
  const pages = pageCount(total, pageSize);
  if (pages <= 1) return null;
  const info = t('common.label.page_info', { page, total });
  return (
    <nav className="flex items-center justify-between text-sm" aria-label="pages" data-testid="page-nav">
      <span className="text-muted">{info || ['第', page, '页 / 共', total, '项'].join(' ')}</span>
      <div className="flex items-center gap-1">
        <Button isIconOnly size="sm" variant="ghost" aria-label="previous" isDisabled={page <= 1} onPress={() => onPageChange(page - 1)}>
          <ChevronLeft size={14} />
        </Button>
        {pageItems(page, pages).map((n, i) =>
          n === '…' ? (
            <span key={`gap${i}`} className="px-1 text-muted">
              …
            </span>
          ) : (
            <Button key={n} size="sm" variant={n === page ? 'primary' : 'ghost'} aria-current={n === page ? 'page' : undefined} onPress={() => onPageChange(n)}>
              {n}
            </Button>
          ),
        )}
        <Button isIconOnly size="sm" variant="ghost" aria-label="next" isDisabled={page >= pages} onPress={() => onPageChange(page + 1)}>
          <ChevronRight size={14} />
        </Button>
      </div>
    </nav>
  );
}

const BAR_CLASS: Record<BarColor, string> = { success: 'bg-success', warning: 'bg-warning', danger: 'bg-danger' };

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

export const UsageBar = ({ percent, color }: { percent: number; color: BarColor }) => (
  <div className="h-1.5 w-40 overflow-hidden rounded-full bg-default" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100} data-color={color}>
    <div className={`h-full ${BAR_CLASS[color]}`} style={{ width: `${percent}%` }} />
  </div>
);

export function MonthResetButton({ aiKeyId, onReset }: { aiKeyId: unknown; onReset?(): void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [pending, setPending] = useState(false);
  const reset = async () => {
    setOpen(false);
    setPending(true);
    try {
      await PlatformApiClient.put(`/v1/ai-key/${String(aiKeyId)}`, { reset: true });
      toast.success(t('ai_key.reset_done'));
      onReset?.();
    } catch (err) {
      toast.danger(errorText(err) || 'Failed to reset');
    } finally {
      setPending(false);
    }
  };
  return (
    <Popover isOpen={open} onOpenChange={setOpen}>
      <Button isIconOnly size="sm" variant="ghost" aria-label={t('common.btn.reset')} isPending={pending}>
        {pending ? <Spinner size="sm" color="current" /> : <PageIcon name="refresh" size={14} />}
      </Button>
      <Popover.Content placement="bottom end">
        <ResetConfirm message={t('ai_key.reset_confirm')} onCancel={() => setOpen(false)} onReset={() => void reset()} />
      </Popover.Content>
    </Popover>
  );
}

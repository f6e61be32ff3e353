import { Button } from '@heroui/react';
import type { TFunction } from 'i18next';
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { pageCount, pageItems, PAGE_SIZE } from '../../lib/access';

export function PageNav({
  page,
  total,
  pageSize = PAGE_SIZE,
  onPageChange,
  t,
}: {
  page: number;
  total: number;
  pageSize?: number;
  onPageChange(p: number): void;
  t: TFunction;
}) {
  const pages = pageCount(total, pageSize);
  if (pages <= 1) return null;
  const info = t('common.label.page_info', { page, total });
  return (
    <nav
      className="flex items-center justify-between text-sm"
      aria-label="pages"
      data-testid="page-nav"
    >
      <span className="text-muted">{info || ['第', page, '页 / 共', total, '项'].join(' ')}</span>
      <div className="flex items-center gap-1">
        <Button
          isIconOnly
          size="sm"
          variant="ghost"
          aria-label="previous"
          isDisabled={page <= 1}
          onPress={() => onPageChange(page - 1)}
        >
          <ChevronLeft size={14} />
        </Button>
        {pageItems(page, pages).map((n, i) =>
          n === '…' ? (
            <span key={`gap${i}`} className="px-1 text-muted">
              …
            </span>
          ) : (
            <Button
              key={n}
              size="sm"
              variant={n === page ? 'primary' : 'ghost'}
              aria-current={n === page ? 'page' : undefined}
              onPress={() => onPageChange(n)}
            >
              {n}
            </Button>
          ),
        )}
        <Button
          isIconOnly
          size="sm"
          variant="ghost"
          aria-label="next"
          isDisabled={page >= pages}
          onPress={() => onPageChange(page + 1)}
        >
          <ChevronRight size={14} />
        </Button>
      </div>
    </nav>
  );
}

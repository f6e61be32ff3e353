import type { AccessList } from '../../hooks/useAccessList';
import { AccessHeader } from './AccessHeader';
import { AccessTabs } from './AccessTabs';
import { FilterRow } from './FilterRow';
import { AccessListBody } from './ListBody';

// The frame of both access pages around one paged list: the title with its buttons, the page
// tabs, the filter tabs and search, then the list's states or its cards with the pager.
export function AccessListPage<F extends string, T>({
  list,
  managePath,
  filterLabel,
  tabs,
  emptyText,
  children,
}: {
  list: AccessList<F, T>;
  managePath: string;
  filterLabel: string;
  tabs: { id: F; text: string }[];
  emptyText: React.ReactNode;
  children: React.ReactNode;
}) {
  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-4 p-6">
      <AccessHeader
        refreshing={list.refreshing}
        onRefresh={() => void list.refresh()}
        managePath={managePath}
      />
      <AccessTabs />
      <FilterRow
        label={filterLabel}
        tabs={tabs}
        selected={list.filter}
        onSelect={list.setFilter}
        search={list.search}
        onSearch={list.setSearch}
      />
      <AccessListBody
        loading={list.items === null}
        error={list.error}
        empty={list.items?.length === 0}
        emptyText={emptyText}
        page={list.page}
        total={list.total}
        onPageChange={list.setPage}
      >
        {children}
      </AccessListBody>
    </div>
  );
}

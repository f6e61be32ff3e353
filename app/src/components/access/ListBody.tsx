import { Card, Spinner } from '@heroui/react';
import { useTranslation } from 'react-i18next';
import { PageNav } from './PageNav';

// A card with a message; platform text in it wraps anywhere and a long one scrolls inside.
export const MessageCard = ({
  children,
  danger,
  testId,
}: {
  children: React.ReactNode;
  danger?: boolean;
  testId?: string;
}) => (
  <Card
    className={`max-h-80 overflow-auto p-8 text-center wrap-anywhere ${danger ? 'text-danger' : 'text-muted'}`}
    data-testid={testId}
  >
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

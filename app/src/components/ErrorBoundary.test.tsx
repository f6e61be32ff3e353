import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, expect, test } from 'vitest';
import { initI18n } from '../lib/i18n';
import { ErrorBoundary } from './ErrorBoundary';

beforeAll(() =>
  initI18n('en', { common: { btn: { retry: 'Retry' }, label: { page_failed: 'Failed' } } }, {}),
);
afterEach(cleanup);

let broken = false;
function Fragile() {
  if (broken) throw new Error('bad answer');
  return <p>page body</p>;
}

test('a part that fails shows the error card beside the rest, and retry shows it afresh', () => {
  broken = true;
  const view = render(
    <div>
      <header>frame</header>
      <ErrorBoundary resetKey="/a">
        <Fragile />
      </ErrorBoundary>
    </div>,
  );
  expect(screen.getByText('frame')).toBeTruthy();
  expect(screen.getByTestId('error-card').textContent).toContain('bad answer');
  expect(screen.queryByText('page body')).toBeNull();
  broken = false;
  act(() => fireEvent.click(screen.getByRole('button', { name: 'Retry' })));
  expect(screen.getByText('page body')).toBeTruthy();

  // Going to another route shows the page afresh too.
  broken = true;
  view.rerender(
    <div>
      <header>frame</header>
      <ErrorBoundary resetKey="/b">
        <Fragile />
      </ErrorBoundary>
    </div>,
  );
  expect(screen.getByTestId('error-card')).toBeTruthy();
  broken = false;
  view.rerender(
    <div>
      <header>frame</header>
      <ErrorBoundary resetKey="/c">
        <Fragile />
      </ErrorBoundary>
    </div>,
  );
  expect(screen.getByText('page body')).toBeTruthy();
  expect(screen.getByText('frame')).toBeTruthy();
});

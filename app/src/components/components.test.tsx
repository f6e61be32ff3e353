import { zodResolver } from '@hookform/resolvers/zod';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useForm } from 'react-hook-form';
import { afterEach, expect, test } from 'vitest';
import { z } from 'zod';
import { initI18n } from '../lib/i18n';
import { limitPhone } from '../pages/SignInPage';
import { FormTextField } from './FormFields';
import { StatCard } from './StatCard';

afterEach(cleanup);

test('StatCard shows the spinner instead of the value while loading; no action, no extra element', () => {
  const { rerender } = render(
    <StatCard icon={<i data-testid="icon" />} label="Requests" value={42} loading />,
  );
  expect(screen.queryByText('42')).toBeNull();
  rerender(<StatCard icon={<i data-testid="icon" />} label="Requests" value={42} />);
  expect(screen.getByText('42')).toBeTruthy();
  const titleRow = screen.getByText('Requests').parentElement!.parentElement!;
  expect(titleRow.children).toHaveLength(1);
  rerender(<StatCard icon={<i />} label="Requests" value={42} action={<button>act</button>} />);
  expect(screen.getByText('act')).toBeTruthy();
});

function Field() {
  const form = useForm<{ name: string }>({
    resolver: zodResolver(z.object({ name: z.string().min(1, 'common.error.required') })),
    mode: 'all',
    defaultValues: { name: 'x' },
  });
  return (
    <FormTextField
      control={form.control}
      name="name"
      label="Name"
      description="Your name"
      inputProps={{ placeholder: 'name' }}
    />
  );
}

test('FormTextField shows the error in place of the description while invalid', async () => {
  await initI18n('en', { common: { error: { required: 'Required!' } } }, {});
  render(<Field />);
  const input = screen.getByPlaceholderText('name');
  expect(screen.getByText('Your name')).toBeTruthy();
  await act(async () => {
    fireEvent.change(input, { target: { value: '' } });
    fireEvent.blur(input);
  });
  expect(await screen.findByText('Required!')).toBeTruthy();
  expect(screen.queryByText('Your name')).toBeNull();
  await act(async () => {
    fireEvent.change(input, { target: { value: 'Ada' } });
  });
  expect(await screen.findByText('Your name')).toBeTruthy();
  expect(screen.queryByText('Required!')).toBeNull();
});

test.each([
  ['1381234567890123', '', '138123456789012'],
  ['a.longer.address@example.com', '', 'a.longer.address@example.com'],
  ['', '', ''],
  ['1381234567890123', '138123456789012', '138123456789012'],
  ['a.longer.addressexample.com', 'a.longer.address@example.com', 'a.longer.addressexample.com'],
  ['a.longer.addressexample.comx', 'a.longer.addressexample.com', 'a.longer.addressexample.com'],
])('limitPhone(%j after %j)', (value, previous, want) => {
  expect(limitPhone(value, previous)).toBe(want);
});

import { expect, test } from 'vitest';
import { installFakeProgram } from '../test/fakeProgram';
import { exportCsv } from './files';

const columns = [
  { key: 'date', label: 'Date' },
  { key: 'fee', label: 'Fee "x"' },
];

test('exportCsv writes a byte order mark and the text to the chosen path', async () => {
  const fake = installFakeProgram({ saveDialogPath: '/tmp/usage_202612.csv' });
  await exportCsv('usage_202612.csv', columns, [{ date: 'd', fee: '2' }]);
  expect(fake.written).toEqual([
    { path: '/tmp/usage_202612.csv', data: '\uFEFF"Date","Fee ""x"""\n"d","2"' },
  ]);
  const dialog = fake.transport.calls.find((c) => c.cmd === 'plugin:dialog|save')!;
  expect(dialog.args).toEqual({
    options: { defaultPath: 'usage_202612.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] },
  });
});

test('a cancelled dialog writes nothing and is no failure', async () => {
  const fake = installFakeProgram({ saveDialogPath: null });
  await expect(exportCsv('x.csv', columns, [])).resolves.toBeUndefined();
  expect(fake.written).toEqual([]);
});

import { saveDialog, writeTextFile } from './plugins';

export interface CsvColumn {
  key: string;
  label: string;
}

const quote = (value: unknown) => `"${(value === undefined || value === null ? '' : String(value)).replace(/"/g, '""')}"`;

export function buildCsv(columns: CsvColumn[], rows: Record<string, unknown>[]): string {
  const lines = [columns.map((c) => quote(c.label)).join(',')];
  for (const row of rows) lines.push(columns.map((c) => quote(row[c.key])).join(','));
  return lines.join('\n');
}

// Offers the file through the save dialog; a cancelled dialog writes nothing and is no failure.
export async function exportCsv(fileName: string, columns: CsvColumn[], rows: Record<string, unknown>[]) {
  const text = buildCsv(columns, rows);
  const path = await saveDialog({ defaultPath: fileName, filters: [{ name: 'CSV', extensions: ['csv'] }] });
  if (!path) return;
  await writeTextFile(path, '\uFEFF' + text);
}

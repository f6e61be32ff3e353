export interface CsvColumn {
  key: string;
  label: string;
}

const quote = (value: unknown) =>
  `"${(value === undefined || value === null ? '' : String(value)).replace(/"/g, '""')}"`;

export function buildCsv(columns: CsvColumn[], rows: Record<string, unknown>[]): string {
  const lines = [columns.map((c) => quote(c.label)).join(',')];
  for (const row of rows) lines.push(columns.map((c) => quote(row[c.key])).join(','));
  return lines.join('\n');
}

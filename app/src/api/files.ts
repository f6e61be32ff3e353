// Files the user saves.
import { buildCsv, type CsvColumn } from '../lib/csv';
import { saveDialog, writeTextFile } from './plugins';

// Offers the file through the save dialog; a cancelled dialog writes nothing and is no failure.
export async function exportCsv(
  fileName: string,
  columns: CsvColumn[],
  rows: Record<string, unknown>[],
) {
  const text = buildCsv(columns, rows);
  const path = await saveDialog({
    defaultPath: fileName,
    filters: [{ name: 'CSV', extensions: ['csv'] }],
  });
  if (!path) return;
  await writeTextFile(path, '\uFEFF' + text);
}
